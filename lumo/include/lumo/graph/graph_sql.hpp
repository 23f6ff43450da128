//===----------------------------------------------------------------------===//
// lumo: the SQL of one graph-algorithm call
//
// A derived table whose columns are the algorithm's result columns. What SQL expresses (counts, degrees, neighbours,
// similarities, triangles and reachability as joins and recursive CTEs) runs as such inside the caller's statement;
// the iterative algorithms call lumo_graph_run, and distances lumo_graph_distance, on the edge list. All names are quoted and all constants
// are checked numbers, so the text is deterministic and safe to cache.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/graph/graph_call.hpp"

#include <string>
#include <vector>

namespace lumo {

//! The edges in three parts, when each end is a relationship kept in a bridge table of its own: `rows_sql` yields
//! the edge rows' keys "e" and weights "w", `from_sql` and `to_sql` the bridges' rows, "e" an edge key and "k" the
//! node key of that end. The algorithms that number their nodes in lumo join them there.
struct GraphEdgeParts {
	std::string rows_sql;
	std::string from_sql;
	std::string to_sql;
};

//! The stored tables a graph call's row queries read, by name, when each reads plain tables only (`plain`): the
//! graph the streamed road numbers from them may then be kept for the next statement (kept_numbering.hpp).
struct GraphTables {
	std::vector<std::string> names;
	bool plain = true;
	//! Per row query, the columns of its one table it reads, in the order of its columns ("w" left out where it is
	//! the constant 1.0); `stored` when every row query reads one table's columns so and nothing else.
	std::vector<std::vector<std::string>> columns;
	bool stored = true;
};

//! `nodes_sql` yields the node keys as column "k"; `edges_sql` yields "s", "d" (endpoint keys) and "w" (weight).
//! `sources_sql`, when not empty, yields the keys of the only first ends a pairwise relation needs (one column).
std::string GraphRelationSql(const GraphCall &call, const std::string &nodes_sql, const std::string &edges_sql,
                             const std::string &sources_sql = "", const GraphEdgeParts &parts = {},
                             const GraphTables &tables = {{}, false, {}, false});

} // namespace lumo
