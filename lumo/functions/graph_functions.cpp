// lumo: lumo_add_edge, the write hint behind the graph cache. It never fails: a table or column that is not a
// relation's bridge is a silent no-op, so a hint can never doom the caller's transaction.
#include "lumo/common/sql_text.hpp"
#include "lumo/functions/function_util.hpp"
#include "lumo/graph/graph_engine.hpp"
#include "lumo/state.hpp"

namespace lumo {

using namespace duckdb;

static void AddEdge(ClientContext &context, const RowArgs &args) {
	for (size_t i = 0; i < 5; i++) {
		if (args.IsNull(i)) {
			return;
		}
	}
	auto &table = args.Get(0);
	auto &first_column = args.Get(1);
	auto &second_column = args.Get(2);
	auto &state = GetDatabaseState(context);
	std::lock_guard<std::mutex> guard(state.lock);
	for (auto &entry : state.catalog.members) {
		auto &m = entry.second.storage;
		if (m.kind != StorageMapping::Kind::JT || !EqualsIgnoreCase(m.table, table)) {
			continue;
		}
		// Either column order: the loaders and the proxy mirror writes in both directions.
		bool forward = EqualsIgnoreCase(m.source_key, first_column) && EqualsIgnoreCase(m.target_key, second_column);
		bool backward = EqualsIgnoreCase(m.source_key, second_column) && EqualsIgnoreCase(m.target_key, first_column);
		if (!forward && !backward) {
			continue;
		}
		auto &relation = state.edges.relations[LowerAscii(m.table)];
		relation.stale = true;
		if (forward) {
			relation.edges.emplace(args.Get(3), args.Get(4));
		} else {
			relation.edges.emplace(args.Get(4), args.Get(3));
		}
		return;
	}
}

void AddGraphFunctions(FunctionLists &lists) {
	lists.scalars.push_back(MakeRowFunction("lumo_add_edge", 5, AddEdge));
	AddGraphEngineFunctions(lists);
}

} // namespace lumo
