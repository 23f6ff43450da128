// lumo: lumo_solve_prescriptive(ast, conflict, solution_limit[, time_limit_sec => seconds][, keep => true]). The solve
// runs when the table is scanned, never while a statement is planned, and its rows are then handed out chunk by
// chunk. With keep, the statement returns the summary rows only and the whole result stays on the connection until
// its transaction ends, for lumo_solved to read part by part.
#include "lumo/common/error.hpp"
#include "lumo/common/library_loader.hpp"
#include "lumo/functions/function_util.hpp"
#include "lumo/solver/highs_library.hpp"
#include "lumo/solver/problem.hpp"
#include "lumo/state.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/parallel/async_result.hpp"

#include <cmath>

namespace lumo {

using namespace duckdb;

namespace {

// Binding checks and casts the arguments into bind data, and the first scan call runs the solve,
// whose outcome lives in the global state that later calls read. When the executor takes async
// results, that first call hands out a task and returns no rows, and the next call picks up the
// result or the error the task left. Rows are then copied into output chunks from a running
// offset. With keep, the result is shared with the connection before a row is written. The rest
// registers the function and the setting for the library path.
struct SolveBindData : public TableFunctionData {
	std::string ast;
	SolveOptions options;
	bool keep = false;
};

// `solved` means that the solve was started, not that it succeeded; `result` stays null until
// Solve returns normally. The pointer is shared because a kept result outlives this state.
// `offset` is the index of the next result row to hand out.
struct SolveState : public GlobalTableFunctionState {
	bool solved = false;
	bool kept = false;
	std::shared_ptr<SolveResult> result;
	size_t offset = 0;
	//! A failure of a solve run as a task, thrown by the next scan.
	ErrorData error;
};

const char *FN = "lumo_solve_prescriptive";

const char *TypeText(SolveRowType type) {
	switch (type) {
	case SolveRowType::STATUS:
		return "status";
	case SolveRowType::MIP_GAP:
		return "mip_gap";
	case SolveRowType::SOLVE_TIME:
		return "solve_time";
	case SolveRowType::CONFLICT_NOT_SEARCHED:
		return "conflict_not_searched";
	case SolveRowType::VARIABLE:
		return "variable";
	// A row type added to the enum needs its own case above, or it would be reported as a
	// constraint.
	default:
		return "constraint";
	}
}

unique_ptr<FunctionData> SolveBind(ClientContext &, TableFunctionBindInput &input, vector<LogicalType> &types,
                                   vector<string> &names) {
	if (input.inputs.size() != 3) {
		ThrowInvalid(std::string(FN) + " takes (problem AST, conflict, solution_limit), got " +
		             std::to_string(input.inputs.size()) + " argument(s)");
	}
	for (size_t i = 0; i < 3; i++) {
		if (input.inputs[i].IsNull()) {
			ThrowInvalid(std::string(FN) + ": argument " + std::to_string(i + 1) + " must not be NULL");
		}
	}
	auto data = make_uniq<SolveBindData>();
	// The parameters are registered as ANY, so values arrive in their own types and are cast here:
	// the string '10' becomes the limit 10. A cast that fails ends in the one message about the
	// signature.
	try {
		data->ast = input.inputs[0].DefaultCastAs(LogicalType::VARCHAR).GetValue<string>();
		data->options.conflict = input.inputs[1].DefaultCastAs(LogicalType::BOOLEAN).GetValue<bool>();
		data->options.solution_limit = input.inputs[2].DefaultCastAs(LogicalType::BIGINT).GetValue<int64_t>();
	} catch (std::exception &) {
		ThrowInvalid(std::string(FN) + " takes (VARCHAR problem AST, BOOLEAN conflict, BIGINT solution_limit)");
	}
	if (data->options.solution_limit < 1) {
		ThrowInvalid(std::string(FN) + ": solution_limit must be at least 1");
	}
	auto limit = input.named_parameters.find("time_limit_sec");
	if (limit != input.named_parameters.end() && !limit->second.IsNull()) {
		double seconds = limit->second.GetValue<double>();
		// The negated comparison also catches NaN, for which `seconds > 0` is false; infinity
		// passes that test and needs its own.
		if (!(seconds > 0) || std::isinf(seconds)) {
			ThrowInvalid(std::string(FN) + ": time_limit_sec must be a positive number of seconds");
		}
		data->options.time_limit_sec = seconds;
	}
	auto keep = input.named_parameters.find("keep");
	data->keep = keep != input.named_parameters.end() && !keep->second.IsNull() && keep->second.GetValue<bool>();
	// SolveScan writes these columns by position and through raw typed pointers, so order and
	// types must change in both places together: column 3 is a DOUBLE here and is filled by
	// `number(3, ...)` there.
	names = {"element_type", "name", "key", "value", "in_conflict", "status", "reduced_cost", "basis_status",
	         "sol_index"};
	types = {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::DOUBLE,
	         LogicalType::INTEGER, LogicalType::VARCHAR, LogicalType::DOUBLE, LogicalType::VARCHAR,
	         LogicalType::INTEGER};
	return std::move(data);
}

unique_ptr<GlobalTableFunctionState> SolveInit(ClientContext &, TableFunctionInitInput &) {
	return make_uniq<SolveState>();
}

void Solve(ClientContext &context, const SolveBindData &data, SolveState &state) {
	PlannedProblem plan;
	{
		// The lock covers planning only, which reads the shared catalog. It is released before the
		// solve, so a long solve does not hold up other users of the database state.
		auto &db_state = GetDatabaseState(context);
		std::lock_guard<std::mutex> guard(db_state.lock);
		plan = PlanProblem(db_state.catalog, data.ast);
	}
	state.result = std::make_shared<SolveResult>(SolveProblem(context, plan, data.options));
}

//! The solve as a task of the query's executor: the scan blocks until it is done, so that the thread waiting for
//! the query's result waits rather than polls.
class SolveTask : public AsyncTask {
public:
	// The task borrows all three references, so the scan's bind data and global state must outlive
	// it.
	SolveTask(ClientContext &context_p, const SolveBindData &data_p, SolveState &state_p)
	    : context(context_p), data(data_p), state(state_p) {
	}
	void Execute() override {
		try {
			Solve(context, data, state);
		} catch (std::exception &ex) {
			// The error is parked rather than thrown from the task. `state.result` is still null
			// then, which is why SolveScan checks the error before it touches the result.
			state.error = ErrorData(ex);
		}
	}

private:
	ClientContext &context;
	const SolveBindData &data;
	SolveState &state;
};

void SolveScan(ClientContext &context, TableFunctionInput &input, DataChunk &output) {
	auto &data = input.bind_data->Cast<SolveBindData>();
	auto &state = input.global_state->Cast<SolveState>();
	if (!state.solved) {
		// Set before the solve begins, so that the call following the async one goes on to the
		// rows and does not start a second solve.
		state.solved = true;
		if (input.results_execution_mode == AsyncResultsExecutionMode::TASK_EXECUTOR) {
			vector<unique_ptr<AsyncTask>> tasks;
			tasks.push_back(make_uniq<SolveTask>(context, data, state));
			input.async_result = AsyncResult(std::move(tasks));
			// An empty chunk normally ends a scan; the async result set with it marks this one as
			// blocked instead.
			output.SetCardinality(0);
			return;
		}
		Solve(context, data, state);
	}
	if (state.error.HasError()) {
		state.error.Throw();
	}
	// The scan is called repeatedly, and `kept` makes the hand-over happen once.
	if (data.keep && !state.kept) {
		state.kept = true;
		KeepSolveResult(context, state.result);
	}
	idx_t count = 0;
	// With `valid` false the value is ignored and the cell becomes NULL, so callers may pass a
	// placeholder. AddString copies longer text into the vector, so the chunk does not point into
	// the result.
	auto text = [&](idx_t column, idx_t row, const auto &value, bool valid) {
		auto &vec = output.data[column];
		if (!valid) {
			FlatVector::SetNull(vec, row, true);
			return;
		}
		FlatVector::GetData<string_t>(vec)[row] = StringVector::AddString(vec, value);
	};
	auto number = [&](idx_t column, idx_t row, double value, bool valid) {
		if (!valid) {
			FlatVector::SetNull(output.data[column], row, true);
			return;
		}
		FlatVector::GetData<double>(output.data[column])[row] = value;
	};
	auto integer = [&](idx_t column, idx_t row, int32_t value, bool valid) {
		if (!valid) {
			FlatVector::SetNull(output.data[column], row, true);
			return;
		}
		FlatVector::GetData<int32_t>(output.data[column])[row] = value;
	};
	auto &result = *state.result;
	// One call fills at most one vector. With DuckDB's usual size of 2048, 5000 rows go out as
	// 2048, 2048 and 904, and the next, empty chunk ends the scan.
	while (state.offset < result.rows.size() && count < STANDARD_VECTOR_SIZE) {
		auto &row = result.rows[state.offset];
		bool element = row.type == SolveRowType::VARIABLE || row.type == SolveRowType::CONSTRAINT;
		// The break comes before the offset moves, so the next call stops at the same row with a
		// count of 0 and the scan ends. A summary row placed after an element row would not be
		// returned.
		if (element && data.keep) {
			break; // the summary rows come first; the kept result holds the rest
		}
		state.offset++;
		text(0, count, TypeText(row.type), true);
		// `row.name` and `row.key` are indexes into the result's string tables and are looked up
		// for element rows only.
		text(1, count, element ? result.names[row.name] : std::string(), element);
		text(2, count, element ? result.keys[row.key] : std::string(), element && !row.key_null);
		number(3, count, row.value, true);
		integer(4, count, row.in_conflict, true);
		text(5, count, result.status, true);
		number(6, count, row.reduced_cost, row.has_variable_fields);
		text(7, count, BasisStatusText(row.basis), row.has_variable_fields);
		integer(8, count, row.sol_index, row.has_variable_fields);
		count++;
	}
	output.SetCardinality(count);
}

} // namespace

// Outside the anonymous namespace because lumo_solved uses it too. Codes other than 0 to 3,
// negative ones included, read as NONBASIC.
const char *BasisStatusText(int8_t status) {
	switch (status) {
	case 0:
		return "AT_LOWER";
	case 1:
		return "BASIC";
	case 2:
		return "AT_UPPER";
	case 3:
		return "ZERO";
	default:
		return "NONBASIC";
	}
}

static void SetHighsLibrary(ClientContext &context, SetScope, Value &parameter) {
	CheckLibraryPathSetting(context, "lumo_highs_library", parameter);
}

void AddSolverFunctions(FunctionLists &lists) {
	// Projection pushdown stays off: SolveScan fills all nine columns at fixed positions and does
	// not look at which ones the query reads.
	TableFunction fun(FN, {LogicalType::ANY, LogicalType::ANY, LogicalType::ANY}, SolveScan, SolveBind, SolveInit);
	fun.named_parameters["time_limit_sec"] = LogicalType::DOUBLE;
	fun.named_parameters["keep"] = LogicalType::BOOLEAN;
	lists.tables.push_back(fun);
	AddSolvedFunction(lists);
}

void AddSolverSettings(DBConfig &config) {
	// A repeated call on the same config leaves the registered option as it is.
	if (!config.HasExtensionOption("lumo_highs_library")) {
		config.AddExtensionOption("lumo_highs_library", "Path of the HiGHS library (highspy's libhighs.so.1) lumo "
		                                                "opens on first solve",
		                          LogicalType::VARCHAR, Value(""), SetHighsLibrary);
	}
}

} // namespace lumo
