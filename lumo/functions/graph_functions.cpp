// lumo: lumo_add_edge, the write hint the loaders and the connection proxy send after an edge write. Graph work
// builds every graph from the base tables when it runs, and a kept graph follows the database's commit count, so
// the hint has nothing to update: it accepts any five texts, NULLs included, and answers true for each row without
// keeping anything, so a long run of writes costs no memory and can never doom the caller's transaction.
#include "lumo/functions/function_util.hpp"
#include "lumo/graph/graph_engine.hpp"

namespace lumo {

using namespace duckdb;

static void AddEdge(DataChunk &, ExpressionState &, Vector &result) {
	result.Reference(Value::BOOLEAN(true));
}

void AddGraphFunctions(FunctionLists &lists) {
	vector<LogicalType> arguments(5, LogicalType::VARCHAR);
	ScalarFunction add_edge("lumo_add_edge", arguments, LogicalType::BOOLEAN, AddEdge);
	// Volatile: the set form calls it once per row of the write, never folded into one call.
	add_edge.SetStability(FunctionStability::VOLATILE);
	add_edge.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
	lists.scalars.push_back(add_edge);
	AddGraphEngineFunctions(lists);
}

} // namespace lumo
