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

void AddPendingFunctions(FunctionLists &lists) {
	static const std::vector<std::string> pending {};
	for (auto &name : pending) {
		ScalarFunction fun(name, {}, LogicalType::BOOLEAN, NeverRuns, RefuseScalar);
		fun.varargs = LogicalType::ANY;
		fun.SetStability(FunctionStability::VOLATILE);
		fun.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
		lists.scalars.push_back(fun);
	}
}

} // namespace lumo
