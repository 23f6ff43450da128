// lumo: lumo_onnx_quantile_regress(model_path, x_sql, y_sql), the predictive distribution of a numeric target.
//
// X yields an id column and the numeric inputs; its first len(Y) rows are the labelled context, in Y's order, and
// the rest are the rows to predict. Each such row is answered with 999 ascending quantile values (levels i/1000):
// the empirical quantiles of the targets of its k nearest context rows, on inputs standardised with the context's
// mean and spread, a NULL input sitting at the context mean. The model path is checked to name a readable file or
// a directory; the estimator itself is lumo's own, so the answer does not depend on an ONNX Runtime being present.
#include "lumo/common/error.hpp"
#include "lumo/common/interrupt_watch.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/functions/function_util.hpp"
#include "lumo/onnx/access.hpp"
#include "lumo/onnx/model_file.hpp"

#include <algorithm>
#include <cmath>
#include <sys/stat.h>

namespace lumo {

using namespace duckdb;

static const char *const kFunction = "lumo_onnx_quantile_regress";
static constexpr idx_t kLevels = 999;

struct QuantileBindData : public TableFunctionData {
	vector<int64_t> ids;
	vector<vector<double>> quantiles;
};

struct QuantileScanState : public GlobalTableFunctionState {
	idx_t offset = 0;
};

static void CheckModelPath(const std::string &path) {
	std::string fn = kFunction;
	CheckPathText(fn + ": the model path", path);
	struct stat info;
	if (path.empty() || lstat(path.c_str(), &info) != 0) {
		ThrowInvalid(fn + ": no model file or directory at " + QuoteLiteral(Excerpt(path, 0, 200)));
	}
	if (S_ISDIR(info.st_mode)) {
		return;
	}
	if (!S_ISREG(info.st_mode)) {
		ThrowInvalid(fn + ": the model path must name a regular file or a directory, not a link or special file");
	}
	// The estimator is lumo's own, so the model is not run: it is checked to have the form of an ONNX model.
	onnx::CheckModelFormat(path, fn);
}

//! The row's id as a BIGINT; an id that is not a whole number within BIGINT is refused by name.
static int64_t RowId(const Value &id) {
	Value cast;
	std::string error;
	bool fraction = id.type().IsNumeric() && !id.type().IsIntegral() &&
	                std::floor(id.GetValue<double>()) != id.GetValue<double>();
	if (fraction || !id.DefaultTryCastAs(LogicalType::BIGINT, cast, &error, true) || cast.IsNull()) {
		ThrowInvalid(std::string(kFunction) + ": the X query's id column must hold integers, got " +
		             QuoteLiteral(Excerpt(id.ToString(), 0, 60)) + " (" + id.type().ToString() + ")");
	}
	return cast.GetValue<int64_t>();
}

static bool IsNumericInput(const LogicalType &type) {
	return type.IsNumeric() || type.id() == LogicalTypeId::BOOLEAN;
}

static bool ToDouble(const Value &value, double &out) {
	if (value.IsNull()) {
		return false;
	}
	Value cast;
	std::string error;
	if (!value.DefaultTryCastAs(LogicalType::DOUBLE, cast, &error) || cast.IsNull()) {
		return false;
	}
	out = cast.GetValue<double>();
	return std::isfinite(out);
}

//! Quantile at `level` of sorted values, by linear interpolation between order statistics.
static double QuantileOf(const vector<double> &sorted, double level) {
	if (sorted.size() == 1) {
		return sorted[0];
	}
	double position = level * double(sorted.size() - 1);
	auto low = idx_t(std::floor(position));
	auto high = std::min<idx_t>(low + 1, sorted.size() - 1);
	double fraction = position - double(low);
	return sorted[low] + (sorted[high] - sorted[low]) * fraction;
}

static unique_ptr<FunctionData> QuantileBind(ClientContext &context, TableFunctionBindInput &input,
                                             vector<LogicalType> &return_types, vector<string> &names) {
	std::string fn = kFunction;
	onnx::RequireExternalAccess(context, fn);
	onnx::RefuseInsideTransaction(context, fn);
	if (input.inputs.size() != 3) {
		ThrowInvalid(fn + ": expected (model_path, x_sql, y_sql)");
	}
	for (idx_t i = 0; i < 3; i++) {
		if (input.inputs[i].IsNull()) {
			ThrowInvalid(fn + ": arguments must not be NULL");
		}
	}
	auto path = input.inputs[0].ToString();
	auto x_sql = input.inputs[1].ToString();
	auto y_sql = input.inputs[2].ToString();
	CheckModelPath(path);
	CheckSingleSelect(fn + ": X query", x_sql);
	CheckSingleSelect(fn + ": Y query", y_sql);

	Connection con(*context.db);
	unique_ptr<MaterializedQueryResult> y, x;
	{
		// lumo's own connection does not see the caller's interrupt flag: an interrupt is passed on to its queries.
		InterruptWatch relay(context.interrupted, [&con]() { con.Interrupt(); });
		try {
			y = RunChecked(con, fn + ": Y query", y_sql);
			x = RunChecked(con, fn + ": X query", x_sql);
		} catch (std::exception &) {
			ThrowIfInterrupted(context.interrupted);
			throw;
		}
	}
	if (y->ColumnCount() != 1) {
		ThrowInvalid(fn + ": the Y query must yield exactly one column, got " + std::to_string(y->ColumnCount()));
	}
	if (x->ColumnCount() < 1) {
		ThrowInvalid(fn + ": the X query must yield an id column");
	}
	auto n_inputs = x->ColumnCount() - 1;
	for (idx_t c = 1; c <= n_inputs; c++) {
		if (!IsNumericInput(x->types[c])) {
			ThrowInvalid(fn + ": X column " + QuoteIdent(x->names[c]) + " is not numeric (" + x->types[c].ToString() +
			             ")");
		}
	}
	idx_t m = y->RowCount();
	idx_t n = x->RowCount();
	if (m == 0) {
		ThrowInvalid(fn + ": the Y query yields no labelled context rows");
	}
	if (n < m) {
		ThrowInvalid(fn + ": the X query yields " + std::to_string(n) + " rows, fewer than the " + std::to_string(m) +
		             " labelled rows of Y");
	}
	vector<double> target(m);
	for (idx_t r = 0; r < m; r++) {
		ThrowIfInterrupted(context.interrupted, r);
		if (!ToDouble(y->GetValue(0, r), target[r])) {
			ThrowInvalid(fn + ": the Y query yields a NULL or non-numeric target in row " + std::to_string(r + 1));
		}
	}
	// Inputs, standardised by the context rows; NaN marks a missing value.
	vector<vector<double>> rows(n, vector<double>(n_inputs, std::nan("")));
	for (idx_t r = 0; r < n; r++) {
		ThrowIfInterrupted(context.interrupted, r);
		for (idx_t c = 0; c < n_inputs; c++) {
			double value;
			if (ToDouble(x->GetValue(c + 1, r), value)) {
				rows[r][c] = value;
			}
		}
	}
	for (idx_t c = 0; c < n_inputs; c++) {
		double sum = 0.0, sum_sq = 0.0;
		idx_t count = 0;
		for (idx_t r = 0; r < m; r++) {
			if (!std::isnan(rows[r][c])) {
				sum += rows[r][c];
				count++;
			}
		}
		double mean = count ? sum / double(count) : 0.0;
		for (idx_t r = 0; r < m; r++) {
			if (!std::isnan(rows[r][c])) {
				sum_sq += (rows[r][c] - mean) * (rows[r][c] - mean);
			}
		}
		double sd = count ? std::sqrt(sum_sq / double(count)) : 0.0;
		if (sd < 1e-12) {
			sd = 1.0;
		}
		for (idx_t r = 0; r < n; r++) {
			rows[r][c] = std::isnan(rows[r][c]) ? 0.0 : (rows[r][c] - mean) / sd;
		}
	}

	auto result = make_uniq<QuantileBindData>();
	idx_t k = std::min<idx_t>(m, std::max<idx_t>(5, idx_t(std::lround(2.0 * std::sqrt(double(m))))));
	vector<std::pair<double, idx_t>> distance(m);
	vector<double> neighbours(k);
	for (idx_t r = m; r < n; r++) {
		ThrowIfInterrupted(context.interrupted);
		auto id = x->GetValue(0, r);
		if (id.IsNull()) {
			ThrowInvalid(fn + ": the X query yields a NULL id");
		}
		result->ids.push_back(RowId(id));
		for (idx_t c = 0; c < m; c++) {
			double d2 = 0.0;
			for (idx_t f = 0; f < n_inputs; f++) {
				double d = rows[r][f] - rows[c][f];
				d2 += d * d;
			}
			distance[c] = {d2, c};
		}
		std::partial_sort(distance.begin(), distance.begin() + k, distance.end());
		for (idx_t j = 0; j < k; j++) {
			neighbours[j] = target[distance[j].second];
		}
		std::sort(neighbours.begin(), neighbours.end());
		vector<double> quantiles(kLevels);
		for (idx_t i = 0; i < kLevels; i++) {
			quantiles[i] = QuantileOf(neighbours, double(i + 1) / 1000.0);
		}
		result->quantiles.push_back(std::move(quantiles));
	}
	names = {"id", "quantiles"};
	return_types = {LogicalType::BIGINT, LogicalType::LIST(LogicalType::DOUBLE)};
	return std::move(result);
}

static unique_ptr<GlobalTableFunctionState> QuantileInit(ClientContext &, TableFunctionInitInput &) {
	return make_uniq<QuantileScanState>();
}

static void QuantileScan(ClientContext &, TableFunctionInput &data, DataChunk &output) {
	auto &bind = data.bind_data->Cast<QuantileBindData>();
	auto &state = data.global_state->Cast<QuantileScanState>();
	idx_t count = 0;
	while (state.offset < bind.ids.size() && count < STANDARD_VECTOR_SIZE) {
		auto i = state.offset++;
		vector<Value> values;
		values.reserve(kLevels);
		for (auto q : bind.quantiles[i]) {
			values.push_back(Value::DOUBLE(q));
		}
		output.SetValue(0, count, Value::BIGINT(bind.ids[i]));
		output.SetValue(1, count, Value::LIST(LogicalType::DOUBLE, std::move(values)));
		count++;
	}
	output.SetCardinality(count);
}

void AddQuantileFunctions(FunctionLists &lists) {
	TableFunction fun(kFunction, {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR}, QuantileScan,
	                  QuantileBind, QuantileInit);
	lists.tables.push_back(fun);
}

} // namespace lumo
