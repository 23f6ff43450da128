// anofox_tabfm: a small tabular in-context model with the SQL surface the TabICL estimators call.
//
// tabfm_classify and tabfm_regress take a training view (the context: rows with a known target), a target column,
// a test view (the rows to predict), a model name, a feature list and an options map. Every test row is answered
// by distance-weighted k nearest neighbours over the context rows: numeric features are standardised with the
// context's mean and spread (a NULL sits at the mean), any other feature counts 0 when equal and 1 when not. The
// feature "__tabicl_rowid" is the row's identifier: it comes back with the answer and never enters a distance.
// "context_rows" samples the context down with the seeded generator, so answers are deterministic per seed.
#define DUCKDB_EXTENSION_MAIN
#include "duckdb.hpp"
#include "duckdb/function/table_function.hpp"
#include "duckdb/main/extension/extension_loader.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

namespace tabfm {

using namespace duckdb;

static const char *const kRowId = "__tabicl_rowid";
static const char *const kModel = "tabicl-v2";

[[noreturn]] static void Fail(const string &fn, const string &message) {
	throw InvalidInputException("anofox_tabfm: " + fn + ": " + message);
}

static string QuoteIdent(const string &name) {
	string out = "\"";
	for (char c : name) {
		out += c;
		if (c == '"') {
			out += '"';
		}
	}
	return out + "\"";
}

static bool IsNumericType(const LogicalType &type) {
	return type.IsNumeric() || type.id() == LogicalTypeId::BOOLEAN;
}

static int64_t ParseInteger(const string &fn, const string &key, const string &text) {
	if (text.empty()) {
		Fail(fn, "option '" + key + "' must be an integer");
	}
	size_t used = 0;
	long long value = 0;
	try {
		value = std::stoll(text, &used);
	} catch (std::exception &) {
		Fail(fn, "option '" + key + "' must be an integer, got '" + text + "'");
	}
	if (used != text.size()) {
		Fail(fn, "option '" + key + "' must be an integer, got '" + text + "'");
	}
	return value;
}

//! One feature over a set of rows: standardised numbers or category texts, NULL marked.
struct FeatureValues {
	vector<double> number;
	vector<string> text;
	vector<bool> null;
};

struct TabfmBindData : public TableFunctionData {
	bool classify = true;
	LogicalType target_type;
	vector<int64_t> rowids;
	vector<Value> yhat;
	vector<double> score;
	vector<Value> proba;
};

struct TabfmScanState : public GlobalTableFunctionState {
	idx_t offset = 0;
};

static unique_ptr<MaterializedQueryResult> RunQuery(Connection &con, const string &fn, const string &sql) {
	auto result = con.Query(sql);
	if (result->HasError()) {
		Fail(fn, result->GetError());
	}
	return result;
}

static void ReadFeature(MaterializedQueryResult &result, idx_t column, bool numeric, FeatureValues &out) {
	auto rows = result.RowCount();
	out.null.assign(rows, false);
	if (numeric) {
		out.number.assign(rows, 0.0);
	} else {
		out.text.assign(rows, string());
	}
	for (idx_t row = 0; row < rows; row++) {
		auto value = result.GetValue(column, row);
		if (value.IsNull()) {
			out.null[row] = true;
			continue;
		}
		if (numeric) {
			Value as_double;
			string error;
			if (value.DefaultTryCastAs(LogicalType::DOUBLE, as_double, &error) && !as_double.IsNull()) {
				auto number = as_double.GetValue<double>();
				if (std::isfinite(number)) {
					out.number[row] = number;
					continue;
				}
			}
			out.null[row] = true;
		} else {
			out.text[row] = value.ToString();
		}
	}
}

//! The arguments of one call, checked.
struct TabfmArguments {
	string train_view;
	string target;
	string test_view;
	//! The feature columns that enter a distance ("__tabicl_rowid" is not one).
	vector<string> inputs;
	int64_t seed = 42;
	int64_t context_rows = -1;
};

static TabfmArguments ReadArguments(const string &fn, TableFunctionBindInput &input) {
	TabfmArguments args;
	if (input.inputs.size() != 2 || input.inputs[0].IsNull() || input.inputs[1].IsNull()) {
		Fail(fn, "expected the training view and the target column as the first two arguments");
	}
	args.train_view = input.inputs[0].ToString();
	args.target = input.inputs[1].ToString();
	auto &target = args.target;
	auto &seed = args.seed;
	auto &context_rows = args.context_rows;
	string model = kModel;
	vector<string> features;
	bool have_features = false;
	for (auto &entry : input.named_parameters) {
		auto &key = entry.first;
		auto &value = entry.second;
		if (value.IsNull()) {
			Fail(fn, "parameter '" + key + "' must not be NULL");
		}
		if (key == "test") {
			args.test_view = value.ToString();
		} else if (key == "model") {
			model = value.ToString();
		} else if (key == "features") {
			have_features = true;
			for (auto &child : ListValue::GetChildren(value)) {
				if (child.IsNull()) {
					Fail(fn, "feature names must not be NULL");
				}
				features.push_back(child.ToString());
			}
		} else if (key == "opts") {
			for (auto &pair : ListValue::GetChildren(value)) {
				auto &kv = StructValue::GetChildren(pair);
				if (kv[0].IsNull() || kv[1].IsNull()) {
					Fail(fn, "option keys and values must not be NULL");
				}
				auto option = kv[0].ToString();
				auto text = kv[1].ToString();
				if (option == "seed") {
					seed = ParseInteger(fn, option, text);
				} else if (option == "context_rows") {
					context_rows = ParseInteger(fn, option, text);
					if (context_rows < 0) {
						Fail(fn, "option 'context_rows' must not be negative");
					}
				} else {
					Fail(fn, "unknown option '" + option + "'");
				}
			}
		}
	}
	if (model != kModel) {
		Fail(fn, "unknown model '" + model + "' (this build serves '" + string(kModel) + "')");
	}
	if (args.test_view.empty()) {
		Fail(fn, "the named parameter test := '<view>' is required");
	}
	if (!have_features) {
		Fail(fn, "the named parameter features := [...] is required");
	}
	bool have_rowid = false;
	for (auto &name : features) {
		if (name == kRowId) {
			have_rowid = true;
		} else if (name == target) {
			Fail(fn, "the target column '" + target + "' cannot also be a feature");
		} else {
			args.inputs.push_back(name);
		}
	}
	if (!have_rowid) {
		Fail(fn, "the feature list must hold \"__tabicl_rowid\", the identifier answers come back under");
	}
	return args;
}

//! The context: every labelled row, or a seeded sample of context_rows of them in their original order. A NaN or
//! infinite label is no label (as NULL is not): kept, it would turn every answer near it into NaN.
static vector<idx_t> ContextRows(const string &fn, MaterializedQueryResult &train, idx_t n_features,
                                 const LogicalType &target_type, const TabfmArguments &args) {
	idx_t n_train = train.RowCount();
	auto target_id = target_type.id();
	bool floating = target_id == LogicalTypeId::DOUBLE || target_id == LogicalTypeId::FLOAT;
	vector<idx_t> context_index;
	context_index.reserve(n_train);
	for (idx_t i = 0; i < n_train; i++) {
		if (floating && !std::isfinite(train.GetValue(n_features, i).GetValue<double>())) {
			continue;
		}
		context_index.push_back(i);
	}
	idx_t n_labelled = context_index.size();
	if (args.context_rows >= 0 && idx_t(args.context_rows) < n_labelled) {
		std::mt19937_64 generator(static_cast<uint64_t>(args.seed));
		for (idx_t i = 0; i < idx_t(args.context_rows); i++) {
			std::uniform_int_distribution<idx_t> pick(i, n_labelled - 1);
			std::swap(context_index[i], context_index[pick(generator)]);
		}
		context_index.resize(args.context_rows);
		std::sort(context_index.begin(), context_index.end());
	}
	if (context_index.empty()) {
		Fail(fn, "no labelled context rows to predict from");
	}
	return context_index;
}

//! The features of the context and the test rows, numeric ones standardised with the context's mean and spread.
struct Features {
	vector<bool> numeric;
	vector<FeatureValues> train_values, test_values;
	vector<double> mean, spread;

	Features(MaterializedQueryResult &train, MaterializedQueryResult &test, idx_t n_features,
	         const vector<idx_t> &context_index)
	    : numeric(n_features), train_values(n_features), test_values(n_features), mean(n_features, 0.0),
	      spread(n_features, 1.0) {
		for (idx_t f = 0; f < n_features; f++) {
			numeric[f] = IsNumericType(train.types[f]) && IsNumericType(test.types[f]);
			ReadFeature(train, f, numeric[f], train_values[f]);
			ReadFeature(test, f, numeric[f], test_values[f]);
			if (!numeric[f]) {
				continue;
			}
			double sum = 0.0, sum_sq = 0.0;
			idx_t count = 0;
			for (auto i : context_index) {
				if (!train_values[f].null[i]) {
					sum += train_values[f].number[i];
					count++;
				}
			}
			if (count > 0) {
				mean[f] = sum / double(count);
				for (auto i : context_index) {
					if (!train_values[f].null[i]) {
						auto d = train_values[f].number[i] - mean[f];
						sum_sq += d * d;
					}
				}
				auto sd = std::sqrt(sum_sq / double(count));
				spread[f] = sd > 1e-12 ? sd : 1.0;
			}
		}
	}

	double Standard(const FeatureValues &values, idx_t f, idx_t row) const {
		return values.null[row] ? 0.0 : (values.number[row] - mean[f]) / spread[f];
	}

	//! The distance of test row `row` from context row `i`.
	double Distance(idx_t row, idx_t i) const {
		double d2 = 0.0;
		for (idx_t f = 0; f < numeric.size(); f++) {
			if (numeric[f]) {
				auto d = Standard(test_values[f], f, row) - Standard(train_values[f], f, i);
				d2 += d * d;
			} else {
				bool same = test_values[f].null[row] == train_values[f].null[i] &&
				            (test_values[f].null[row] || test_values[f].text[row] == train_values[f].text[i]);
				d2 += same ? 0.0 : 1.0;
			}
		}
		return std::sqrt(d2);
	}
};

//! Targets of the context rows: class texts (with one value of the target's type each), or numbers.
struct Targets {
	vector<string> class_of_row;
	vector<double> number;
	std::map<string, Value> classes;
	vector<string> class_names;

	Targets(MaterializedQueryResult &train, idx_t n_features, const vector<idx_t> &context_index, bool classify)
	    : class_of_row(train.RowCount()), number(train.RowCount(), 0.0) {
		for (auto i : context_index) {
			auto value = train.GetValue(n_features, i);
			if (classify) {
				class_of_row[i] = value.ToString();
				classes.emplace(class_of_row[i], value);
			} else {
				number[i] = value.DefaultCastAs(LogicalType::DOUBLE).GetValue<double>();
			}
		}
		for (auto &entry : classes) {
			class_names.push_back(entry.first);
		}
	}
};

//! A test row's identifier, which must be an integer.
static int64_t TestRowId(const string &fn, MaterializedQueryResult &test, idx_t n_features, idx_t row) {
	auto rowid_value = test.GetValue(n_features, row);
	if (rowid_value.IsNull()) {
		Fail(fn, "a test row has a NULL \"__tabicl_rowid\"");
	}
	Value rowid;
	string cast_error;
	auto type = rowid_value.type();
	bool fraction = type.IsNumeric() && !type.IsIntegral() &&
	                std::floor(rowid_value.GetValue<double>()) != rowid_value.GetValue<double>();
	if (fraction || !rowid_value.DefaultTryCastAs(LogicalType::BIGINT, rowid, &cast_error, true) || rowid.IsNull()) {
		Fail(fn, "\"__tabicl_rowid\" must hold integers, got '" + rowid_value.ToString().substr(0, 60) + "' (" +
		             type.ToString() + ")");
	}
	return rowid.GetValue<int64_t>();
}

//! The class of a test row by the weighted votes of its neighbours (context rows in `distance`'s first k).
static void Classify(TabfmBindData &result, const Targets &targets, const vector<idx_t> &context_index,
                     const vector<std::pair<double, idx_t>> &distance, const vector<double> &weights,
                     double weight_sum) {
	auto k = weights.size();
	std::map<string, double> votes;
	for (auto &name : targets.class_names) {
		votes[name] = 0.0;
	}
	for (idx_t j = 0; j < k; j++) {
		votes[targets.class_of_row[context_index[distance[j].second]]] += weights[j];
	}
	// A little smoothing, so that a class never seen among the neighbours keeps a small probability.
	double alpha = 1e-3 * weight_sum;
	double total = weight_sum + alpha * double(targets.class_names.size());
	vector<Value> keys, values;
	string best;
	double best_p = -1.0;
	for (auto &name : targets.class_names) {
		double p = (votes[name] + alpha) / total;
		keys.push_back(targets.classes.at(name));
		values.push_back(Value::DOUBLE(p));
		if (p > best_p) {
			best_p = p;
			best = name;
		}
	}
	result.yhat.push_back(targets.classes.at(best));
	result.score.push_back(best_p);
	result.proba.push_back(Value::MAP(result.target_type, LogicalType::DOUBLE, keys, values));
}

//! The weighted mean of a test row's neighbours, scored by their weighted spread.
static void Regress(TabfmBindData &result, const Targets &targets, const vector<idx_t> &context_index,
                    const vector<std::pair<double, idx_t>> &distance, const vector<double> &weights,
                    double weight_sum) {
	auto k = weights.size();
	double estimate = 0.0;
	for (idx_t j = 0; j < k; j++) {
		estimate += weights[j] * targets.number[context_index[distance[j].second]];
	}
	estimate /= weight_sum;
	double var = 0.0;
	for (idx_t j = 0; j < k; j++) {
		auto d = targets.number[context_index[distance[j].second]] - estimate;
		var += weights[j] * d * d;
	}
	result.yhat.push_back(Value::DOUBLE(estimate));
	result.score.push_back(1.0 / (1.0 + std::sqrt(var / weight_sum)));
}

static unique_ptr<FunctionData> TabfmBind(ClientContext &context, TableFunctionBindInput &input,
                                          vector<LogicalType> &return_types, vector<string> &names) {
	const string fn = input.table_function.name;
	// The views are read on a connection of this function's own, which cannot see an open transaction's
	// uncommitted writes: inside one the function refuses rather than answer from other rows than the caller's.
	// The refusal comes first and is a binder error, so the caller's transaction stays usable.
	if (!context.transaction.IsAutoCommit()) {
		throw BinderException("anofox_tabfm: " + fn + ": cannot run inside an open transaction: it reads its input "
		                      "on a connection of its own, which does not see the transaction's uncommitted writes; "
		                      "run it after COMMIT or ROLLBACK");
	}
	auto result = make_uniq<TabfmBindData>();
	result->classify = fn == "tabfm_classify";
	auto args = ReadArguments(fn, input);
	auto &inputs = args.inputs;
	auto &target = args.target;

	Connection con(*context.db);
	string select_inputs;
	for (auto &name : inputs) {
		select_inputs += QuoteIdent(name) + ", ";
	}
	auto train = RunQuery(con, fn,
	                      "SELECT " + select_inputs + QuoteIdent(target) + " FROM " + QuoteIdent(args.train_view) +
	                          " WHERE " + QuoteIdent(target) + " IS NOT NULL");
	auto test =
	    RunQuery(con, fn, "SELECT " + select_inputs + QuoteIdent(kRowId) + " FROM " + QuoteIdent(args.test_view));

	auto n_features = inputs.size();
	result->target_type = train->types[n_features];
	if (!result->classify && !IsNumericType(result->target_type)) {
		Fail(fn, "the target column '" + target + "' of a regression must be numeric, got " +
		             result->target_type.ToString());
	}
	auto context_index = ContextRows(fn, *train, n_features, result->target_type, args);
	auto n_context = context_index.size();
	Features features(*train, *test, n_features, context_index);
	Targets targets(*train, n_features, context_index, result->classify);

	idx_t k = std::max<idx_t>(1, std::min<idx_t>(15, idx_t(std::lround(std::sqrt(double(n_context))))));
	k = std::min(k, n_context);
	idx_t n_test = test->RowCount();
	vector<std::pair<double, idx_t>> distance(n_context);
	for (idx_t row = 0; row < n_test; row++) {
		result->rowids.push_back(TestRowId(fn, *test, n_features, row));
		for (idx_t c = 0; c < n_context; c++) {
			distance[c] = {features.Distance(row, context_index[c]), c};
		}
		std::partial_sort(distance.begin(), distance.begin() + k, distance.end());
		double weight_sum = 0.0;
		vector<double> weights(k);
		for (idx_t j = 0; j < k; j++) {
			weights[j] = 1.0 / (1e-3 + distance[j].first);
			weight_sum += weights[j];
		}
		if (result->classify) {
			Classify(*result, targets, context_index, distance, weights, weight_sum);
		} else {
			Regress(*result, targets, context_index, distance, weights, weight_sum);
		}
	}

	names = {kRowId, "yhat", "yhat_score"};
	return_types = {LogicalType::BIGINT, result->classify ? result->target_type : LogicalType::DOUBLE,
	                LogicalType::DOUBLE};
	if (result->classify) {
		names.push_back("proba");
		return_types.push_back(LogicalType::MAP(result->target_type, LogicalType::DOUBLE));
	}
	return std::move(result);
}

static unique_ptr<GlobalTableFunctionState> TabfmInit(ClientContext &, TableFunctionInitInput &) {
	return make_uniq<TabfmScanState>();
}

static void TabfmScan(ClientContext &, TableFunctionInput &data, DataChunk &output) {
	auto &bind = data.bind_data->Cast<TabfmBindData>();
	auto &state = data.global_state->Cast<TabfmScanState>();
	idx_t count = 0;
	while (state.offset < bind.rowids.size() && count < STANDARD_VECTOR_SIZE) {
		auto i = state.offset++;
		output.SetValue(0, count, Value::BIGINT(bind.rowids[i]));
		output.SetValue(1, count, bind.yhat[i]);
		output.SetValue(2, count, Value::DOUBLE(bind.score[i]));
		if (bind.classify) {
			output.SetValue(3, count, bind.proba[i]);
		}
		count++;
	}
	output.SetCardinality(count);
}

static void LoadTabfm(ExtensionLoader &loader) {
	for (auto name : {"tabfm_classify", "tabfm_regress"}) {
		TableFunction fun(name, {LogicalType::VARCHAR, LogicalType::VARCHAR}, TabfmScan, TabfmBind, TabfmInit);
		fun.named_parameters["test"] = LogicalType::VARCHAR;
		fun.named_parameters["model"] = LogicalType::VARCHAR;
		fun.named_parameters["features"] = LogicalType::LIST(LogicalType::VARCHAR);
		fun.named_parameters["opts"] = LogicalType::MAP(LogicalType::VARCHAR, LogicalType::VARCHAR);
		loader.RegisterFunction(fun);
	}
	loader.SetDescription("anofox_tabfm: tabular in-context prediction (project build)");
}

} // namespace tabfm

extern "C" {
DUCKDB_CPP_EXTENSION_ENTRY(anofox_tabfm, loader) {
	tabfm::LoadTabfm(loader);
}
}
