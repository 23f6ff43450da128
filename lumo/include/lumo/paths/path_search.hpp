//===----------------------------------------------------------------------===//
// lumo: the path search
//
// Breadth-first search over the product of a graph and a path automaton, for the selectors and restrictors of
// regular path queries. Every combination terminates on cyclic graphs: under WALK each product state is settled a
// bounded number of times; TRAIL, SIMPLE and ACYCLIC bound the paths themselves. Two caps turn a search that grows
// too large into a clear error instead of exhausting memory.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/paths/path_automaton.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lumo {

enum class PathSelector { ANY, ANY_SHORTEST, ALL_SHORTEST, ANY_K, SHORTEST_K, SHORTEST_K_GROUPS, REACHABLE, ALL };
enum class PathRestrictor { WALK, TRAIL, SIMPLE, ACYCLIC };

//! Parse the selector and restrictor names; refuses unknown names and a k that the selector cannot use.
PathSelector ParsePathSelector(const std::string &name);
PathRestrictor ParsePathRestrictor(const std::string &name);

//! Nodes are dense ids 0..node_count-1, ordered as their keys sort, so that every tie-break is deterministic.
struct PathGraph {
	size_t node_count = 0;
	//! CSR adjacency: the edges leaving node u are offsets[u] .. offsets[u+1] in `edges`, sorted by (label, target).
	//! An edge's id (in the paths found, for its label and value, and for TRAIL's edge identity) is its position.
	std::vector<uint32_t> offsets;
	struct Edge {
		uint32_t target;
		uint32_t label;
	};
	std::vector<Edge> edges;
};

struct FoundPath {
	uint32_t source;
	uint32_t target;
	//! The path's length in edges; it has one node more.
	uint32_t length;
	//! Whether the path is kept as a chain of steps (see FoundPaths) rather than as its nodes and edges.
	bool chained;
	//! Where its nodes and its edge ids begin in the FoundPaths' arrays; for a chained path, its last step.
	size_t nodes_at;
	size_t edges_at;
	int64_t group = 1;
	int64_t rank = 1;
};

//! Writes the nodes (nodes[0 .. length]) and edge ids (edges[0 .. length - 1]) of a path of `length` edges that
//! ends at `at`, following `previous` back to its start.
template <class AT, class NODE_OF, class EDGE_OF, class PREVIOUS_OF>
void FollowBack(uint32_t length, AT at, uint32_t *nodes, uint32_t *edges, NODE_OF node_of, EDGE_OF edge_of,
                PREVIOUS_OF previous_of) {
	for (uint32_t i = length;; i--) {
		nodes[i] = node_of(at);
		if (i == 0) {
			break;
		}
		edges[i - 1] = edge_of(at);
		at = previous_of(at);
	}
}

//! The paths found. A path's nodes and edge ids are held in two arrays shared by all paths, or, where one search
//! finds many paths that share their beginnings, as a chain of steps back to its start that the paths share.
struct FoundPaths {
	static constexpr size_t NO_STEP = ~size_t(0);
	struct Step {
		uint32_t node;
		//! The edge id taken to reach the node (unused at a path's start).
		uint32_t edge;
		size_t previous;
	};

	std::vector<FoundPath> paths;
	std::vector<uint32_t> nodes;
	std::vector<uint32_t> edges;
	std::vector<Step> steps;

	//! The path's nodes and edge ids, in order from its start.
	void Read(const FoundPath &path, std::vector<uint32_t> &path_nodes, std::vector<uint32_t> &path_edges) const {
		path_nodes.resize(path.length + 1);
		path_edges.resize(path.length);
		if (!path.chained) {
			std::copy(nodes.begin() + path.nodes_at, nodes.begin() + path.nodes_at + path.length + 1,
			          path_nodes.begin());
			std::copy(edges.begin() + path.edges_at, edges.begin() + path.edges_at + path.length, path_edges.begin());
			return;
		}
		FollowBack(
		    path.length, path.nodes_at, path_nodes.data(), path_edges.data(),
		    [this](size_t at) { return steps[at].node; }, [this](size_t at) { return steps[at].edge; },
		    [this](size_t at) { return steps[at].previous; });
	}
};

struct PathSearchLimits {
	//! Paths found, and partial paths held by an enumerating search.
	uint64_t max_paths = 1000000;
	uint64_t max_length = 100000;
};

struct PathSearchRequest {
	PathSelector selector = PathSelector::ANY_SHORTEST;
	PathRestrictor restrictor = PathRestrictor::WALK;
	int64_t k = 0;
	//! Sorted, without repeats.
	std::vector<uint32_t> sources;
	//! When not empty, only paths ending on these nodes are kept (one flag per node).
	std::vector<bool> targets;
	PathSearchLimits limits;
	//! Called every few thousand steps of the search; may throw to stop it (the query's interrupt).
	std::function<void()> check_interrupt;
};

//! The paths that the selector keeps per (source, target) pair, ordered by source, target, rank.
FoundPaths SearchPaths(const PathGraph &graph, const PathAutomaton &automaton, const PathSearchRequest &request);

} // namespace lumo
