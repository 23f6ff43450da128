//===----------------------------------------------------------------------===//
// lumo: the graph cache
//
// Edges of the relations stored in bridge tables, per database. Writes reach it through lumo_add_edge as hints:
// a hinted relation is marked stale, and graph work rebuilds a stale relation from its base table before use,
// because deletes and updates are never mirrored.
//===----------------------------------------------------------------------===//
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

namespace lumo {

struct EdgeRelation {
	std::set<std::pair<std::string, std::string>> edges;
	//! The base table changed since `edges` was built from it.
	bool stale = true;
};

struct EdgeCache {
	//! Keyed by the bridge table's name, lower-cased as DuckDB compares names.
	std::map<std::string, EdgeRelation> relations;
};

} // namespace lumo
