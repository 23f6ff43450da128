// lumo: the path search over the product of a graph and a path automaton. Three strategies:
// - WALK with a selector that keeps shortest paths or k length groups: a layered breadth-first search in which each
//   product state records at most k distinct lengths, with its predecessors per length;
// - WALK with ANY_K or SHORTEST_K: a breadth-first search of partial walks in which each product state is settled
//   at most k times (the k shortest walks of a state extend the k shortest of its predecessors);
// - TRAIL, SIMPLE and ACYCLIC: breadth-first enumeration of partial paths that obey the restrictor, then the
//   selector over the complete ones; a selector that keeps the first few paths of each end stops extending those
//   that can reach no end still short of them.
#include "lumo/paths/path_search.hpp"

#include "lumo/common/error.hpp"

#include <algorithm>
#include <map>

namespace lumo {

static constexpr uint32_t NONE = 0xFFFFFFFFu;

PathSelector ParsePathSelector(const std::string &name) {
	static const std::map<std::string, PathSelector> names = {
	    {"ANY", PathSelector::ANY},
	    {"ANY_SHORTEST", PathSelector::ANY_SHORTEST},
	    {"ALL_SHORTEST", PathSelector::ALL_SHORTEST},
	    {"ANY_K", PathSelector::ANY_K},
	    {"SHORTEST_K", PathSelector::SHORTEST_K},
	    {"SHORTEST_K_GROUPS", PathSelector::SHORTEST_K_GROUPS},
	    {"REACHABLE", PathSelector::REACHABLE},
	    {"ALL", PathSelector::ALL},
	};
	auto it = names.find(name);
	if (it == names.end()) {
		ThrowInvalid("unknown path selector \"" + Excerpt(name) +
		             "\" (expected ANY, ANY_SHORTEST, ALL_SHORTEST, ANY_K, SHORTEST_K, SHORTEST_K_GROUPS or REACHABLE)");
	}
	return it->second;
}

PathRestrictor ParsePathRestrictor(const std::string &name) {
	if (name == "WALK") {
		return PathRestrictor::WALK;
	}
	if (name == "TRAIL") {
		return PathRestrictor::TRAIL;
	}
	if (name == "SIMPLE") {
		return PathRestrictor::SIMPLE;
	}
	if (name == "ACYCLIC") {
		return PathRestrictor::ACYCLIC;
	}
	ThrowInvalid("unknown path restrictor \"" + Excerpt(name) + "\" (expected WALK, TRAIL, SIMPLE or ACYCLIC)");
}

namespace {

//! How many entries ahead a search fetches what it will read.
constexpr size_t AHEAD = 8;

//! Asks the processor to fetch `address` into the cache, where the compiler can.
inline void Prefetch(const void *address) {
#if defined(__GNUC__) || defined(__clang__)
	__builtin_prefetch(address);
#else
	(void)address;
#endif
}

[[noreturn]] void TooManyPaths(const PathSearchLimits &limits) {
	ThrowInvalid("lumo_rpq_walk: the path search exceeded " + std::to_string(limits.max_paths) +
	             " paths; narrow the pattern, the start or the selector, or raise SET lumo_max_paths");
}

[[noreturn]] void TooLong(const PathSearchLimits &limits) {
	ThrowInvalid("lumo_rpq_walk: a path grew longer than " + std::to_string(limits.max_length) +
	             " edges; raise SET lumo_max_path_length");
}

//! A partial path: its last node and automaton state, and the entry it extends.
struct PartialPath {
	uint32_t parent;
	uint32_t node;
	int32_t state;
	uint32_t edge;
	uint32_t length;
};

class Searcher {
public:
	Searcher(const PathGraph &graph_p, const PathAutomaton &automaton_p, const PathSearchRequest &request_p)
	    : graph(graph_p), automaton(automaton_p), request(request_p), states(automaton_p.StateCount()) {
	}

	FoundPaths Run() {
		if (request.restrictor == PathRestrictor::WALK) {
			if (request.selector == PathSelector::ALL) {
				ThrowInvalid("lumo_rpq_walk: every walk of a pattern is unbounded on cyclic graphs; use a restrictor");
			}
			size_t size = graph.node_count * states;
			// A search that keeps one predecessor per state needs only its bits.
			auto selector = request.selector;
			counted = selector == PathSelector::ALL_SHORTEST || selector == PathSelector::SHORTEST_K_GROUPS ||
			          selector == PathSelector::ANY_K || selector == PathSelector::SHORTEST_K;
			if (counted) {
				last_entry.assign(size, NONE);
				settled.assign(size, 0);
			}
			met.assign(size / 64 + 1, 0);
		}
		for (auto source : request.sources) {
			if (request.restrictor != PathRestrictor::WALK) {
				Enumerate(source);
			} else if (request.selector == PathSelector::ANY_K || request.selector == PathSelector::SHORTEST_K) {
				SettleK(source);
			} else {
				Layered(source);
			}
			for (auto p : touched) {
				if (counted) {
					last_entry[p] = NONE;
					settled[p] = 0;
				}
				met[p / 64] = 0;
			}
			touched.clear();
		}
		return std::move(result);
	}

private:
	const PathGraph &graph;
	const PathAutomaton &automaton;
	const PathSearchRequest &request;
	size_t states;
	std::vector<uint32_t> last_entry;
	std::vector<uint32_t> settled;
	std::vector<size_t> touched;
	//! One bit per (node, state) a shortest-path search has met, when it keeps one predecessor each: a bit array
	//! stays in the cache where `last_entry` would not.
	std::vector<uint64_t> met;
	//! The graph's edges by target, each as (source, label), built when a search first needs them.
	std::vector<uint32_t> reverse_offsets;
	std::vector<PathGraph::Edge> reverse_edges;
	//! Whether the search counts the ways it meets each state (last_entry and settled).
	bool counted = false;
	uint64_t found = 0;
	uint64_t steps = 0;
	FoundPaths result;
	std::vector<uint32_t> pending;

	//! A path of `length` edges with room for its nodes and edges at the end of the shared arrays.
	FoundPath NewPath(uint32_t source, uint32_t target, uint32_t length) {
		FoundPath path {source, target, length, false, result.nodes.size(), result.edges.size()};
		result.nodes.resize(result.nodes.size() + length + 1);
		result.edges.resize(result.edges.size() + length);
		return path;
	}

	//! Shorter paths first, then by their nodes, then by their edges. Only paths held in the shared arrays meet here:
	//! a chained path is its pair's only one.
	bool PathLess(const FoundPath &a, const FoundPath &b) const {
		if (a.length != b.length) {
			return a.length < b.length;
		}
		auto nodes = result.nodes.begin();
		auto a_nodes = nodes + a.nodes_at, b_nodes = nodes + b.nodes_at;
		auto mismatch = std::mismatch(a_nodes, a_nodes + a.length + 1, b_nodes);
		if (mismatch.first != a_nodes + a.length + 1) {
			return *mismatch.first < *mismatch.second;
		}
		auto edges = result.edges.begin();
		return std::lexicographical_compare(edges + a.edges_at, edges + a.edges_at + a.length, edges + b.edges_at,
		                                    edges + b.edges_at + b.length);
	}

	//! Counts search steps; every 4096 of them the request's interrupt check runs.
	void Tick(uint64_t n = 1) {
		steps += n;
		if (steps >= 4096) {
			steps = 0;
			if (request.check_interrupt) {
				request.check_interrupt();
			}
		}
	}

	bool Wanted(uint32_t node, int32_t state) const {
		return automaton.accepting[state] && (request.targets.empty() || request.targets[node]);
	}

	void Emit(std::vector<FoundPath> &pair_paths) {
		if (pair_paths.size() > 1) {
			std::sort(pair_paths.begin(), pair_paths.end(),
			          [this](const FoundPath &a, const FoundPath &b) { return PathLess(a, b); });
		}
		int64_t rank = 1;
		for (auto &p : pair_paths) {
			p.rank = rank++;
			if (++found > request.limits.max_paths) {
				TooManyPaths(request.limits);
			}
			result.paths.push_back(p);
		}
		pair_paths.clear();
	}

	uint64_t KeepLengths() const {
		return request.selector == PathSelector::SHORTEST_K_GROUPS ? static_cast<uint64_t>(request.k) : 1;
	}

	// --- WALK, shortest paths and length groups -----------------------------------------------------------------
	struct LayerEntry {
		uint32_t node;
		int32_t state;
		uint32_t length;
		//! The first predecessor (entry, edge id); further ones, kept only when every path is wanted, are in a
		//! list of their own per entry.
		std::pair<uint32_t, uint32_t> first;
	};
	using MorePreds = std::vector<std::vector<std::pair<uint32_t, uint32_t>>>;
	std::vector<LayerEntry> layer;

	static size_t PredCount(const std::vector<LayerEntry> &entries, const MorePreds &more, uint32_t e) {
		return entries[e].length == 0 ? 0 : 1 + more[e].size();
	}
	static std::pair<uint32_t, uint32_t> Pred(const std::vector<LayerEntry> &entries, const MorePreds &more,
	                                          uint32_t e, size_t i) {
		return i == 0 ? entries[e].first : more[e][i - 1];
	}

	void Layered(uint32_t source) {
		bool all_preds = request.selector == PathSelector::ALL_SHORTEST ||
		                 request.selector == PathSelector::SHORTEST_K_GROUPS;
		uint64_t keep = KeepLengths();
		// The entries' room is kept from one source to the next.
		auto &entries = layer;
		entries.clear();
		MorePreds more;
		if (!automaton.live[automaton.start]) {
			return;
		}
		auto add = [&](uint32_t node, int32_t state, uint32_t length) {
			size_t p = static_cast<size_t>(node) * states + static_cast<size_t>(state);
			if (!all_preds) {
				// Without every predecessor a state is added once, which its bit tells; the entries tell which
				// bits to clear for the next source.
				met[p / 64] |= uint64_t(1) << (p % 64);
				entries.push_back(LayerEntry {node, state, length, {NONE, NONE}});
				return;
			}
			if (last_entry[p] == NONE) {
				touched.push_back(p);
			}
			settled[p]++;
			last_entry[p] = static_cast<uint32_t>(entries.size());
			entries.push_back(LayerEntry {node, state, length, {NONE, NONE}});
			more.emplace_back();
		};
		add(source, automaton.start, 0);
		size_t begin = 0, end = entries.size();
		uint32_t depth = 0;
		while (begin < end) {
			if (depth + 1 > request.limits.max_length) {
				TooLong(request.limits);
			}
			for (size_t e = begin; e < end; e++) {
				// The layer's nodes lie all over the graph: their edge lists are fetched a few entries ahead.
				if (e + 2 * AHEAD < end) {
					Prefetch(&graph.offsets[entries[e + 2 * AHEAD].node]);
				}
				if (e + AHEAD < end) {
					Prefetch(&graph.edges[graph.offsets[entries[e + AHEAD].node]]);
				}
				uint32_t u = entries[e].node;
				int32_t q = entries[e].state;
				Tick(1 + graph.offsets[u + 1] - graph.offsets[u]);
				for (uint32_t i = graph.offsets[u]; i < graph.offsets[u + 1]; i++) {
					auto &edge = graph.edges[i];
					int32_t q2 = automaton.Next(q, edge.label);
					if (q2 < 0 || !automaton.live[q2]) {
						continue;
					}
					size_t p2 = static_cast<size_t>(edge.target) * states + static_cast<size_t>(q2);
					if (!all_preds) {
						// One length, one predecessor: a state met before is done with.
						if (met[p2 / 64] & (uint64_t(1) << (p2 % 64))) {
							continue;
						}
					} else {
						uint32_t last = last_entry[p2];
						if (last != NONE && entries[last].length == depth + 1) {
							more[last].emplace_back(static_cast<uint32_t>(e), i);
							continue;
						}
						if (settled[p2] >= keep) {
							continue;
						}
					}
					add(edge.target, q2, depth + 1);
					entries.back().first = std::make_pair(static_cast<uint32_t>(e), i);
					if (entries.size() > request.limits.max_paths) {
						TooManyPaths(request.limits);
					}
				}
			}
			begin = end;
			end = entries.size();
			depth++;
		}
		if (!all_preds) {
			for (auto &entry : entries) {
				met[(static_cast<size_t>(entry.node) * states + static_cast<size_t>(entry.state)) / 64] = 0;
			}
		}
		// Accepting entries grouped by target, each group in order of length (entries are in order of length):
		// (target << 32 | entry) sorted.
		std::vector<uint64_t> accepted;
		for (uint32_t e = 0; e < entries.size(); e++) {
			if (Wanted(entries[e].node, entries[e].state)) {
				accepted.push_back(static_cast<uint64_t>(entries[e].node) << 32 | e);
			}
		}
		SortByTarget(accepted);
		auto target_of = [&](size_t i) {
			return static_cast<uint32_t>(accepted[i] >> 32);
		};
		auto entry_of = [&](size_t i) {
			return static_cast<uint32_t>(accepted[i]);
		};
		std::vector<FoundPath> pair_paths;
		// Without every predecessor each target has one path: kept as chains, they share their beginnings. When
		// most entries are wanted every entry becomes a step, in order; else only the wanted ones and what they
		// extend.
		std::vector<size_t> step_of;
		if (!all_preds) {
			result.paths.reserve(result.paths.size() + accepted.size());
			if (accepted.size() * 2 >= entries.size()) {
				result.steps.reserve(result.steps.size() + entries.size());
				step_of.resize(entries.size());
				for (uint32_t e = 0; e < entries.size(); e++) {
					step_of[e] = result.steps.size();
					auto previous = entries[e].length == 0 ? FoundPaths::NO_STEP : step_of[entries[e].first.first];
					result.steps.push_back(FoundPaths::Step {entries[e].node, entries[e].first.second, previous});
				}
			} else {
				step_of.assign(entries.size(), FoundPaths::NO_STEP);
			}
		}
		for (size_t begin = 0, end = 0; begin < accepted.size(); begin = end) {
			end = begin;
			while (end < accepted.size() && target_of(end) == target_of(begin)) {
				end++;
			}
			if (!all_preds) {
				if (begin + AHEAD < accepted.size()) {
					Prefetch(&entries[entry_of(begin + AHEAD)]);
					Prefetch(&step_of[entry_of(begin + AHEAD)]);
				}
				pair_paths.push_back(ChainPath(entries, entry_of(begin), source, step_of));
				Emit(pair_paths);
				continue;
			}
			std::vector<uint32_t> lengths;
			for (size_t i = begin; i < end; i++) {
				auto e = entry_of(i);
				auto len = entries[e].length;
				if (lengths.empty() || lengths.back() != len) {
					if (lengths.size() == keep) {
						break;
					}
					lengths.push_back(len);
				}
				AllPaths(entries, more, e, source, static_cast<int64_t>(lengths.size()), pair_paths);
			}
			Emit(pair_paths);
		}
	}

	//! Sorts (target << 32 | entry) pairs. When they are many for the graph's size, a counting sort by target does it
	//! in one pass: the pairs were made in order of entry, which it keeps within each target.
	void SortByTarget(std::vector<uint64_t> &accepted) {
		if (accepted.size() < 1024 || accepted.size() * 4 < graph.node_count) {
			std::sort(accepted.begin(), accepted.end());
			return;
		}
		std::vector<uint32_t> start(graph.node_count + 1, 0);
		for (auto pair : accepted) {
			start[(pair >> 32) + 1]++;
		}
		for (size_t u = 0; u < graph.node_count; u++) {
			start[u + 1] += start[u];
		}
		std::vector<uint64_t> sorted(accepted.size());
		for (auto pair : accepted) {
			sorted[start[pair >> 32]++] = pair;
		}
		accepted = std::move(sorted);
	}

	//! The path that follows each entry's first predecessor back to the source (a predecessor is one layer up), as
	//! a chain of steps; `step_of` gives the step of each entry already held, which the path then shares.
	FoundPath ChainPath(const std::vector<LayerEntry> &entries, uint32_t e, uint32_t source,
	                    std::vector<size_t> &step_of) {
		pending.clear();
		for (uint32_t at = e; step_of[at] == FoundPaths::NO_STEP; at = entries[at].first.first) {
			pending.push_back(at);
			if (entries[at].length == 0) {
				break;
			}
		}
		for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
			auto &entry = entries[*it];
			auto previous = entry.length == 0 ? FoundPaths::NO_STEP : step_of[entry.first.first];
			step_of[*it] = result.steps.size();
			result.steps.push_back(FoundPaths::Step {entry.node, entry.first.second, previous});
		}
		return FoundPath {source, entries[e].node, entries[e].length, true, step_of[e], 0};
	}

	void AllPaths(const std::vector<LayerEntry> &entries, const MorePreds &more, uint32_t final_entry, uint32_t source,
	              int64_t group, std::vector<FoundPath> &pair_paths) {
		std::vector<std::pair<uint32_t, size_t>> stack;
		std::vector<uint32_t> nodes, edges;
		stack.emplace_back(final_entry, 0);
		nodes.push_back(entries[final_entry].node);
		while (!stack.empty()) {
			auto e = stack.back().first;
			auto &next = stack.back().second;
			if (entries[e].length == 0 || next >= PredCount(entries, more, e)) {
				if (entries[e].length == 0) {
					auto path = NewPath(source, entries[final_entry].node, static_cast<uint32_t>(edges.size()));
					std::copy(nodes.rbegin(), nodes.rend(), result.nodes.begin() + path.nodes_at);
					std::copy(edges.rbegin(), edges.rend(), result.edges.begin() + path.edges_at);
					path.group = group;
					pair_paths.push_back(std::move(path));
					if (found + pair_paths.size() > request.limits.max_paths) {
						TooManyPaths(request.limits);
					}
				}
				stack.pop_back();
				nodes.pop_back();
				if (!stack.empty()) {
					edges.pop_back();
				}
				continue;
			}
			Tick();
			auto pred = Pred(entries, more, e, next++);
			edges.push_back(pred.second);
			nodes.push_back(entries[pred.first].node);
			stack.emplace_back(pred.first, 0);
		}
	}

	// --- partial paths ------------------------------------------------------------------------------------------
	//! The partial path `e` followed back through its parents (each one edge shorter).
	FoundPath Reconstruct(const std::vector<PartialPath> &entries, uint32_t e, uint32_t source) {
		auto path = NewPath(source, entries[e].node, entries[e].length);
		FollowBack(
		    path.length, e, result.nodes.data() + path.nodes_at, result.edges.data() + path.edges_at,
		    [&](uint32_t at) { return entries[at].node; }, [&](uint32_t at) { return entries[at].edge; },
		    [&](uint32_t at) { return entries[at].parent; });
		return path;
	}

	void SettleK(uint32_t source) {
		auto k = static_cast<uint64_t>(request.k);
		std::vector<PartialPath> entries;
		std::map<uint32_t, std::vector<uint32_t>> by_target;
		if (!automaton.live[automaton.start]) {
			return;
		}
		auto settle = [&](uint32_t node, int32_t state) {
			size_t p = static_cast<size_t>(node) * states + static_cast<size_t>(state);
			if (settled[p] >= k) {
				return false;
			}
			if (settled[p] == 0) {
				touched.push_back(p);
			}
			settled[p]++;
			return true;
		};
		settle(source, automaton.start);
		entries.push_back(PartialPath {NONE, source, automaton.start, NONE, 0});
		for (uint32_t idx = 0; idx < entries.size(); idx++) {
			auto current = entries[idx];
			Tick(1 + graph.offsets[current.node + 1] - graph.offsets[current.node]);
			if (Wanted(current.node, current.state)) {
				auto &list = by_target[current.node];
				if (list.size() < k) {
					list.push_back(idx);
				}
			}
			for (uint32_t i = graph.offsets[current.node]; i < graph.offsets[current.node + 1]; i++) {
				auto &edge = graph.edges[i];
				int32_t q2 = automaton.Next(current.state, edge.label);
				if (q2 < 0 || !automaton.live[q2] || !settle(edge.target, q2)) {
					continue;
				}
				if (current.length + 1 > request.limits.max_length) {
					TooLong(request.limits);
				}
				entries.push_back(PartialPath {idx, edge.target, q2, i, current.length + 1});
				if (entries.size() > request.limits.max_paths) {
					TooManyPaths(request.limits);
				}
			}
		}
		std::vector<FoundPath> pair_paths;
		for (auto &target : by_target) {
			for (auto e : target.second) {
				pair_paths.push_back(Reconstruct(entries, e, source));
			}
			Emit(pair_paths);
		}
	}

	bool MayExtend(const std::vector<PartialPath> &entries, uint32_t e, uint32_t source, uint32_t target,
	               uint32_t edge_id) {
		auto restrictor = request.restrictor;
		if (restrictor == PathRestrictor::SIMPLE && entries[e].length > 0 && entries[e].node == source) {
			return false; // the path already returned to its start
		}
		for (uint32_t at = e; at != NONE; at = entries[at].parent) {
			Tick();
			auto &step = entries[at];
			if (restrictor == PathRestrictor::TRAIL) {
				if (step.parent != NONE && step.edge == edge_id) {
					return false;
				}
			} else if (step.node == target) {
				if (!(restrictor == PathRestrictor::SIMPLE && target == source)) {
					return false;
				}
			}
		}
		return true;
	}

	//! How many paths per end the selector keeps when it keeps the first ones met in order of length, else 0 (every
	//! path of the end must be seen first).
	uint64_t KeptPerEnd() const {
		switch (request.selector) {
		case PathSelector::ANY:
		case PathSelector::ANY_SHORTEST:
		case PathSelector::REACHABLE:
			return 1;
		case PathSelector::ANY_K:
		case PathSelector::SHORTEST_K:
			return static_cast<uint64_t>(request.k);
		default:
			return 0;
		}
	}

	//! Marks in `useful` (one flag per node and automaton state) the product states from which an end that still
	//! wants paths can be reached, edges taken as often as need be. A partial path elsewhere cannot lead to a path
	//! the selector keeps, under any restrictor.
	void FindUseful(const std::map<uint32_t, std::vector<uint32_t>> &by_target, uint64_t kept,
	                std::vector<bool> &useful) {
		if (reverse_offsets.empty()) {
			reverse_offsets.assign(graph.node_count + 2, 0);
			for (auto &edge : graph.edges) {
				reverse_offsets[edge.target + 2]++;
			}
			for (size_t v = 2; v < reverse_offsets.size(); v++) {
				reverse_offsets[v] += reverse_offsets[v - 1];
			}
			reverse_edges.resize(graph.edges.size());
			for (uint32_t u = 0; u < graph.node_count; u++) {
				for (uint32_t i = graph.offsets[u]; i < graph.offsets[u + 1]; i++) {
					reverse_edges[reverse_offsets[graph.edges[i].target + 1]++] = {u, graph.edges[i].label};
				}
			}
		}
		useful.assign(graph.node_count * states, false);
		std::vector<size_t> queue;
		for (uint32_t node = 0; node < graph.node_count; node++) {
			auto met = by_target.find(node);
			if (met != by_target.end() && met->second.size() >= kept) {
				continue;
			}
			for (size_t q = 0; q < states; q++) {
				if (Wanted(node, static_cast<int32_t>(q))) {
					useful[node * states + q] = true;
					queue.push_back(node * states + q);
				}
			}
		}
		while (!queue.empty()) {
			auto at = queue.back();
			queue.pop_back();
			auto node = at / states;
			auto state = static_cast<int32_t>(at % states);
			Tick(1 + reverse_offsets[node + 1] - reverse_offsets[node]);
			for (auto i = reverse_offsets[node]; i < reverse_offsets[node + 1]; i++) {
				auto &edge = reverse_edges[i];
				for (size_t p = 0; p < states; p++) {
					auto from = static_cast<size_t>(edge.target) * states + p;
					if (!useful[from] && automaton.Next(static_cast<int32_t>(p), edge.label) == state) {
						useful[from] = true;
						queue.push_back(from);
					}
				}
			}
		}
	}

	void Enumerate(uint32_t source) {
		std::vector<PartialPath> entries;
		std::map<uint32_t, std::vector<uint32_t>> by_target;
		if (!automaton.live[automaton.start]) {
			return;
		}
		// A selector that keeps the first few paths of each end stops extending partial paths that can reach no end
		// still short of them. Which states can is found again once an end has its paths and the search has grown by
		// the size of the product since, so the finding costs no more than the search.
		auto kept = KeptPerEnd();
		std::vector<bool> useful;
		bool ends_done = false;
		size_t searched_at = 0;
		size_t product = (graph.edges.size() + graph.node_count) * states;
		auto is_useful = [&](uint32_t node, int32_t state) {
			return useful.empty() || useful[static_cast<size_t>(node) * states + static_cast<size_t>(state)];
		};
		entries.push_back(PartialPath {NONE, source, automaton.start, NONE, 0});
		for (uint32_t idx = 0; idx < entries.size(); idx++) {
			auto current = entries[idx];
			if (ends_done && entries.size() - searched_at > product) {
				FindUseful(by_target, kept, useful);
				ends_done = false;
				searched_at = entries.size();
			}
			if (!is_useful(current.node, current.state)) {
				continue;
			}
			Tick(1 + graph.offsets[current.node + 1] - graph.offsets[current.node]);
			if (Wanted(current.node, current.state)) {
				auto &list = by_target[current.node];
				if (kept == 0 || list.size() < kept) {
					list.push_back(idx);
					ends_done = ends_done || list.size() == kept;
				}
			}
			for (uint32_t i = graph.offsets[current.node]; i < graph.offsets[current.node + 1]; i++) {
				auto &edge = graph.edges[i];
				int32_t q2 = automaton.Next(current.state, edge.label);
				if (q2 < 0 || !automaton.live[q2] || !is_useful(edge.target, q2) ||
				    !MayExtend(entries, idx, source, edge.target, i)) {
					continue;
				}
				if (current.length + 1 > request.limits.max_length) {
					TooLong(request.limits);
				}
				entries.push_back(PartialPath {idx, edge.target, q2, i, current.length + 1});
				if (entries.size() > request.limits.max_paths) {
					TooManyPaths(request.limits);
				}
			}
		}
		std::vector<FoundPath> pair_paths;
		for (auto &target : by_target) {
			auto &list = target.second; // in order of length
			uint32_t shortest = entries[list[0]].length;
			std::vector<uint32_t> lengths;
			for (size_t i = 0; i < list.size(); i++) {
				auto len = entries[list[i]].length;
				auto selector = request.selector;
				bool keep = false;
				int64_t group = 1;
				if (selector == PathSelector::ALL) {
					keep = true;
				} else if (selector == PathSelector::ANY || selector == PathSelector::ANY_SHORTEST ||
				           selector == PathSelector::REACHABLE) {
					keep = i == 0;
				} else if (selector == PathSelector::ALL_SHORTEST) {
					keep = len == shortest;
				} else if (selector == PathSelector::ANY_K || selector == PathSelector::SHORTEST_K) {
					keep = i < static_cast<uint64_t>(request.k);
				} else {
					if (lengths.empty() || lengths.back() != len) {
						lengths.push_back(len);
					}
					keep = lengths.size() <= static_cast<uint64_t>(request.k);
					group = static_cast<int64_t>(lengths.size());
				}
				if (!keep) {
					continue;
				}
				auto path = Reconstruct(entries, list[i], source);
				path.group = group;
				pair_paths.push_back(path);
			}
			Emit(pair_paths);
		}
	}
};

} // namespace

FoundPaths SearchPaths(const PathGraph &graph, const PathAutomaton &automaton, const PathSearchRequest &request) {
	Searcher searcher(graph, automaton, request);
	return searcher.Run();
}

} // namespace lumo
