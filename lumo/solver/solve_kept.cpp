// lumo: lumo_solved(part, name) reads the result that the connection's last lumo_solve_prescriptive(..., keep => true)
// kept, laid out as the tables a write-back fills, so that each table is made straight from the solve:
//   'solution'   (sol_index INTEGER, key_id VARCHAR, val DOUBLE): every solution of decision variable `name`;
//   'variable'   (id VARCHAR, reduced_cost DOUBLE, basis_status VARCHAR, termination_status VARCHAR): its
//                instances in solution 0;
//   'constraint' (key VARCHAR, in_conflict INTEGER, shadow_price DOUBLE): constraint `name`'s rows, one per key (the
//                last row of a key wins: two scope bindings may report the same key), in_conflict NULL when out of
//                the conflict;
//   'count'      (variable_rows BIGINT, solutions INTEGER): the variables' rows over every solution, and the number of
//                solutions (`name` is not read).
// The result stays until the connection's transaction ends; outside a transaction that is the solve's own statement.
#include "lumo/common/error.hpp"
#include "lumo/common/key_table.hpp"
#include "lumo/functions/function_util.hpp"
#include "lumo/solver/problem.hpp"

#include "duckdb/main/client_context_state.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace lumo {

using namespace duckdb;

namespace {

const char *FN = "lumo_solved";

//! Constraint rows whose key no later row of the constraint reports again (a NULL key is a key of its own).
std::vector<uint32_t> LastPerKey(const SolveResult &result, const std::vector<uint32_t> &rows) {
	std::vector<uint32_t> kept;
	kept.reserve(rows.size());
	KeySlots seen(rows.size());
	auto text = [&](uint32_t key) { return std::string_view(result.keys[key]); };
	bool null_seen = false;
	for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
		auto &row = result.rows[*it];
		bool fresh;
		if (row.key_null) {
			fresh = !null_seen;
			null_seen = true;
		} else {
			auto probe = KeyProbe::Of(text(row.key));
			fresh = seen.Insert(probe, row.key, [&](uint32_t id) { return text(id) == probe.Text(); },
			                    [&](uint32_t id) { return KeyProbe::Of(text(id)).hash; }) == row.key;
		}
		if (fresh) {
			kept.push_back(*it);
		}
	}
	std::reverse(kept.begin(), kept.end());
	return kept;
}

class KeptSolve : public ClientContextState {
public:
	static constexpr const char *KEY = "lumo_kept_solve";

	void Keep(std::shared_ptr<const SolveResult> kept) {
		std::lock_guard<std::mutex> guard(lock);
		result = std::move(kept);
		constraint_rows.clear();
	}
	std::shared_ptr<const SolveResult> Get() {
		std::lock_guard<std::mutex> guard(lock);
		return result;
	}
	//! The rows constraint `name` (an index into the result's names) reports, one per key: found once per solve,
	//! since a write-back reads them more than once.
	std::shared_ptr<const std::vector<uint32_t>> ConstraintRows(const SolveResult &of, uint32_t name) {
		std::lock_guard<std::mutex> guard(lock);
		auto &rows = constraint_rows[name];
		if (!rows || result.get() != &of) {
			std::vector<uint32_t> all;
			for (size_t r = 0; r < of.rows.size(); r++) {
				if (of.rows[r].type == SolveRowType::CONSTRAINT && of.rows[r].name == name) {
					all.push_back(static_cast<uint32_t>(r));
				}
			}
			auto constraint = name - of.variable_count;
			bool distinct = constraint < of.distinct_keys.size() && of.distinct_keys[constraint];
			auto found = std::make_shared<const std::vector<uint32_t>>(distinct ? std::move(all) : LastPerKey(of, all));
			if (result.get() != &of) {
				return found; // a result no longer kept: not remembered
			}
			rows = std::move(found);
		}
		return rows;
	}
	void TransactionCommit(MetaTransaction &, ClientContext &) override {
		Keep(nullptr);
	}
	void TransactionRollback(MetaTransaction &, ClientContext &) override {
		Keep(nullptr);
	}

private:
	std::mutex lock;
	std::shared_ptr<const SolveResult> result;
	std::unordered_map<uint32_t, std::shared_ptr<const std::vector<uint32_t>>> constraint_rows;
};

enum class Part : uint8_t { SOLUTION, VARIABLE, CONSTRAINT, COUNT };

struct SolvedBindData : public TableFunctionData {
	Part part = Part::COUNT;
	std::string name;
};

struct SolvedState : public GlobalTableFunctionState {
	//! The columns the query reads, by their place in the part's layout.
	vector<column_t> column_ids;
	std::shared_ptr<const SolveResult> result;
	//! The rows of the part, in the result's order.
	std::shared_ptr<const std::vector<uint32_t>> rows;
	size_t offset = 0;
	bool counted = false;
};

unique_ptr<FunctionData> SolvedBind(ClientContext &, TableFunctionBindInput &input, vector<LogicalType> &types,
                                    vector<string> &names) {
	if (input.inputs.size() != 2 || input.inputs[0].IsNull()) {
		ThrowInvalid(std::string(FN) + " takes (part, name): part 'solution', 'variable', 'constraint' or 'count'");
	}
	auto data = make_uniq<SolvedBindData>();
	auto part = input.inputs[0].ToString();
	if (part == "solution") {
		data->part = Part::SOLUTION;
		names = {"sol_index", "key_id", "val"};
		types = {LogicalType::INTEGER, LogicalType::VARCHAR, LogicalType::DOUBLE};
	} else if (part == "variable") {
		data->part = Part::VARIABLE;
		names = {"id", "reduced_cost", "basis_status", "termination_status"};
		types = {LogicalType::VARCHAR, LogicalType::DOUBLE, LogicalType::VARCHAR, LogicalType::VARCHAR};
	} else if (part == "constraint") {
		data->part = Part::CONSTRAINT;
		names = {"key", "in_conflict", "shadow_price"};
		types = {LogicalType::VARCHAR, LogicalType::INTEGER, LogicalType::DOUBLE};
	} else if (part == "count") {
		data->part = Part::COUNT;
		names = {"variable_rows", "solutions"};
		types = {LogicalType::BIGINT, LogicalType::INTEGER};
	} else {
		ThrowInvalid(std::string(FN) + ": unknown part '" + Excerpt(part) +
		             "'; the parts are 'solution', 'variable', 'constraint' and 'count'");
	}
	if (data->part != Part::COUNT) {
		if (input.inputs[1].IsNull()) {
			ThrowInvalid(std::string(FN) + ": the '" + part + "' part needs the name of a " +
			             (data->part == Part::CONSTRAINT ? "constraint" : "decision variable"));
		}
		data->name = input.inputs[1].ToString();
	}
	return std::move(data);
}

unique_ptr<GlobalTableFunctionState> SolvedInit(ClientContext &context, TableFunctionInitInput &input) {
	auto &data = input.bind_data->Cast<SolvedBindData>();
	auto state = make_uniq<SolvedState>();
	state->column_ids = input.column_ids;
	auto kept = context.registered_state->GetOrCreate<KeptSolve>(KeptSolve::KEY);
	state->result = kept->Get();
	if (!state->result) {
		ThrowInvalid(std::string(FN) + ": this transaction kept no solve; run lumo_solve_prescriptive(..., keep => "
		                               "true) in it first");
	}
	auto &result = *state->result;
	if (data.part == Part::COUNT) {
		return std::move(state);
	}
	bool constraint = data.part == Part::CONSTRAINT;
	size_t first = constraint ? result.variable_count : 0;
	size_t last = constraint ? result.names.size() : result.variable_count;
	auto named = std::find(result.names.begin() + first, result.names.begin() + last, data.name);
	if (named == result.names.begin() + last) {
		ThrowInvalid(std::string(FN) + ": the kept solve has no " +
		             (constraint ? "constraint " : "decision variable ") + Excerpt(data.name));
	}
	auto name = static_cast<uint32_t>(named - result.names.begin());
	if (constraint) {
		state->rows = kept->ConstraintRows(result, name);
		return std::move(state);
	}
	std::vector<uint32_t> rows;
	for (size_t r = 0; r < result.rows.size(); r++) {
		auto &row = result.rows[r];
		if (row.type == SolveRowType::VARIABLE && row.name == name &&
		    (data.part != Part::VARIABLE || row.sol_index == 0)) {
			rows.push_back(static_cast<uint32_t>(r));
		}
	}
	state->rows = std::make_shared<const std::vector<uint32_t>>(std::move(rows));
	return std::move(state);
}

//! Writes column `column` of the part for `count` of its rows.
void WriteColumn(Part part, column_t column, const SolveResult &result, const uint32_t *rows, idx_t count,
                 Vector &vec) {
	auto text = [&](idx_t i, const std::string &value) {
		FlatVector::GetData<string_t>(vec)[i] = StringVector::AddString(vec, value.data(), value.size());
	};
	auto numbers = [&](auto get) {
		auto out = FlatVector::GetData<decltype(get(result.rows[0]))>(vec);
		for (idx_t i = 0; i < count; i++) {
			out[i] = get(result.rows[rows[i]]);
		}
	};
	// (part, column): the part's layout, as the bind names it.
	switch (static_cast<int>(part) * 8 + static_cast<int>(column)) {
	case static_cast<int>(Part::SOLUTION) * 8 + 0:
		return numbers([](const SolveRow &row) { return int32_t(row.sol_index); });
	case static_cast<int>(Part::SOLUTION) * 8 + 2:
	case static_cast<int>(Part::CONSTRAINT) * 8 + 2:
		return numbers([](const SolveRow &row) { return row.value; });
	case static_cast<int>(Part::VARIABLE) * 8 + 1:
		return numbers([](const SolveRow &row) { return row.reduced_cost; });
	case static_cast<int>(Part::SOLUTION) * 8 + 1:
	case static_cast<int>(Part::VARIABLE) * 8 + 0:
	case static_cast<int>(Part::CONSTRAINT) * 8 + 0:
		for (idx_t i = 0; i < count; i++) {
			auto &row = result.rows[rows[i]];
			if (row.key_null) {
				FlatVector::SetNull(vec, i, true);
			} else {
				text(i, result.keys[row.key]);
			}
		}
		return;
	case static_cast<int>(Part::VARIABLE) * 8 + 2:
		for (idx_t i = 0; i < count; i++) {
			auto basis = BasisStatusText(result.rows[rows[i]].basis);
			FlatVector::GetData<string_t>(vec)[i] = StringVector::AddString(vec, basis);
		}
		return;
	case static_cast<int>(Part::VARIABLE) * 8 + 3:
		for (idx_t i = 0; i < count; i++) {
			text(i, result.status);
		}
		return;
	case static_cast<int>(Part::CONSTRAINT) * 8 + 1:
		for (idx_t i = 0; i < count; i++) {
			auto in_conflict = result.rows[rows[i]].in_conflict;
			FlatVector::GetData<int32_t>(vec)[i] = in_conflict;
			if (!in_conflict) {
				FlatVector::SetNull(vec, i, true);
			}
		}
		return;
	default:
		// A column the layout does not have (such as the row id): NULL.
		vec.SetVectorType(VectorType::CONSTANT_VECTOR);
		ConstantVector::SetNull(vec, true);
		return;
	}
}

void SolvedScan(ClientContext &, TableFunctionInput &input, DataChunk &output) {
	auto &data = input.bind_data->Cast<SolvedBindData>();
	auto &state = input.global_state->Cast<SolvedState>();
	auto &result = *state.result;
	if (data.part == Part::COUNT) {
		if (state.counted) {
			output.SetCardinality(0);
			return;
		}
		state.counted = true;
		int64_t variable_rows = 0;
		int32_t last_solution = -1;
		for (auto &row : result.rows) {
			if (row.type == SolveRowType::VARIABLE) {
				variable_rows++;
				last_solution = std::max(last_solution, row.sol_index);
			}
		}
		for (idx_t c = 0; c < state.column_ids.size(); c++) {
			auto column = state.column_ids[c];
			if (column == 0) {
				FlatVector::GetData<int64_t>(output.data[c])[0] = variable_rows;
			} else if (column == 1) {
				FlatVector::GetData<int32_t>(output.data[c])[0] = last_solution + 1;
			} else {
				FlatVector::SetNull(output.data[c], 0, true);
			}
		}
		output.SetCardinality(1);
		return;
	}
	auto &rows = *state.rows;
	auto count = std::min<idx_t>(STANDARD_VECTOR_SIZE, rows.size() - state.offset);
	for (idx_t c = 0; c < state.column_ids.size(); c++) {
		WriteColumn(data.part, state.column_ids[c], result, rows.data() + state.offset, count, output.data[c]);
	}
	state.offset += count;
	output.SetCardinality(count);
}

} // namespace

void KeepSolveResult(ClientContext &context, std::shared_ptr<const SolveResult> result) {
	context.registered_state->GetOrCreate<KeptSolve>(KeptSolve::KEY)->Keep(std::move(result));
}

void AddSolvedFunction(FunctionLists &lists) {
	TableFunction fun(FN, {LogicalType::VARCHAR, LogicalType::VARCHAR}, SolvedScan, SolvedBind, SolvedInit);
	fun.projection_pushdown = true;
	lists.tables.push_back(fun);
}

} // namespace lumo
