// lumo: the aggregate functions of the bracketed AST, one list for the binder, the passes, the rule store and the
// solver, which each ask whether a call aggregates rows.
#include "lumo/ast/node.hpp"

#include <set>

namespace lumo {

bool IsAggregateName(const std::string &name) {
	static const std::set<std::string> names = {"count",       "sum",        "min",     "max",      "avg",
	                                            "product",     "string_join", "median", "mode",    "entropy",
	                                            "stddev_samp", "stddev_pop", "var_pop", "var_samp",
	                                            "approx_count_distinct"};
	return names.count(name) > 0;
}

bool IsAggregateCall(const AstNode &node) {
	return node.Is(NodeKind::CALL) && IsAggregateName(node.name);
}

} // namespace lumo
