// lumo: functions of the SQL surface that are declared but not built yet. Each answers with a clear
// "lumo: <name> is not implemented yet" error when a statement binds it, never silently.
#include "lumo/common/error.hpp"
#include "lumo/functions/function_util.hpp"

namespace lumo {

using namespace duckdb;

static unique_ptr<FunctionData> RefuseScalar(ClientContext &, ScalarFunction &bound_function,
                                             vector<unique_ptr<Expression>> &) {
	ThrowNotImplemented(bound_function.name);
}

static void NeverRuns(DataChunk &, ExpressionState &, Vector &) {
	ThrowInvalid("internal error: a pending function ran");
}

static unique_ptr<FunctionData> RefuseTable(ClientContext &, TableFunctionBindInput &input, vector<LogicalType> &,
                                            vector<string> &) {
	ThrowNotImplemented(input.table_function.name);
}

static void NeverScans(ClientContext &, TableFunctionInput &, DataChunk &) {
	ThrowInvalid("internal error: a pending table function ran");
}

void AddPendingFunctions(FunctionLists &lists) {
	for (auto name : {"lumo_create_incremental_view", "lumo_has_onnxruntime"}) {
		ScalarFunction fun(name, {}, LogicalType::BOOLEAN, NeverRuns, RefuseScalar);
		fun.varargs = LogicalType::ANY;
		fun.SetStability(FunctionStability::VOLATILE);
		fun.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
		lists.scalars.push_back(fun);
	}
	for (auto name : {"lumo_rpq_walk", "lumo_solve_prescriptive",
	                  "lumo_gnn_infer", "lumo_onnx_quantile_regress"}) {
		TableFunction fun(name, {}, NeverScans, RefuseTable);
		fun.varargs = LogicalType::ANY;
		fun.named_parameters["time_limit_sec"] = LogicalType::DOUBLE;
		lists.tables.push_back(fun);
	}
}

} // namespace lumo
