// lumo: the path search over the product of a graph and a path automaton. Three strategies:
// - WALK with a selector that keeps shortest paths or k length groups: a layered breadth-first search in which each
//   product state records at most k distinct lengths, with its predecessors per length;
// - WALK with ANY_K or SHORTEST_K: a breadth-first search of partial walks in which each product state is settled
//   at most k times (the k shortest walks of a state extend the k shortest of its predecessors);
// - TRAIL, SIMPLE and ACYCLIC: breadth-first enumeration of partial paths that obey the restrictor, then the
//   selector over the complete ones.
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

[[noreturn]] void TooManyPaths(const PathSearchLimits &limits) {
	ThrowInvalid("lumo_rpq_walk: the path search exceeded " + std::to_string(limits.max_paths) +
	             " paths; narrow the pattern, the start or the selector, or raise SET lumo_max_paths");
}

[[noreturn]] void TooLong(const PathSearchLimits &limits) {
	ThrowInvalid("lumo_rpq_walk: a path grew longer than " + std::to_string(limits.max_length) +
	             " edges; raise SET lumo_max_path_length");
}

bool PathLess(const FoundPath &a, const FoundPath &b) {
	if (a.edges.size() != b.edges.size()) {
		return a.edges.size() < b.edges.size();
	}
	if (a.nodes != b.nodes) {
		return a.nodes < b.nodes;
	}
	return a.edges < b.edges;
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

	std::vector<FoundPath> Run() {
		std::vector<FoundPath> out;
		if (request.restrictor == PathRestrictor::WALK) {
			if (request.selector == PathSelector::ALL) {
				ThrowInvalid("lumo_rpq_walk: every walk of a pattern is unbounded on cyclic graphs; use a restrictor");
			}
			size_t size = graph.node_count * states;
			last_entry.assign(size, NONE);
			settled.assign(size, 0);
		}
		for (auto source : request.sources) {
			if (request.restrictor != PathRestrictor::WALK) {
				Enumerate(source, out);
			} else if (request.selector == PathSelector::ANY_K || request.selector == PathSelector::SHORTEST_K) {
				SettleK(source, out);
			} else {
				Layered(source, out);
			}
			for (auto p : touched) {
				last_entry[p] = NONE;
				settled[p] = 0;
			}
			touched.clear();
		}
		return out;
	}

private:
	const PathGraph &graph;
	const PathAutomaton &automaton;
	const PathSearchRequest &request;
	size_t states;
	std::vector<uint32_t> last_entry;
	std::vector<uint32_t> settled;
	std::vector<size_t> touched;
	uint64_t found = 0;
	uint64_t steps = 0;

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

	void Emit(std::vector<FoundPath> &pair_paths, std::vector<FoundPath> &out) {
		std::sort(pair_paths.begin(), pair_paths.end(), PathLess);
		int64_t rank = 1;
		for (auto &p : pair_paths) {
			p.rank = rank++;
			if (++found > request.limits.max_paths) {
				TooManyPaths(request.limits);
			}
			out.push_back(std::move(p));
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
		//! The first predecessor (entry, edge id) inline; further ones (kept only when every path is wanted) after.
		std::pair<uint32_t, uint32_t> first;
		std::vector<std::pair<uint32_t, uint32_t>> more;

		size_t PredCount() const {
			return length == 0 ? 0 : 1 + more.size();
		}
		std::pair<uint32_t, uint32_t> Pred(size_t i) const {
			return i == 0 ? first : more[i - 1];
		}
	};

	void Layered(uint32_t source, std::vector<FoundPath> &out) {
		bool all_preds = request.selector == PathSelector::ALL_SHORTEST ||
		                 request.selector == PathSelector::SHORTEST_K_GROUPS;
		uint64_t keep = KeepLengths();
		std::vector<LayerEntry> entries;
		if (!automaton.live[automaton.start]) {
			return;
		}
		auto add = [&](uint32_t node, int32_t state, uint32_t length) {
			size_t p = static_cast<size_t>(node) * states + static_cast<size_t>(state);
			if (settled[p] == 0) {
				touched.push_back(p);
			}
			settled[p]++;
			last_entry[p] = static_cast<uint32_t>(entries.size());
			entries.push_back(LayerEntry {node, state, length, {NONE, NONE}, {}});
		};
		add(source, automaton.start, 0);
		size_t begin = 0, end = entries.size();
		uint32_t depth = 0;
		while (begin < end) {
			if (depth + 1 > request.limits.max_length) {
				TooLong(request.limits);
			}
			for (size_t e = begin; e < end; e++) {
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
					uint32_t last = last_entry[p2];
					if (last != NONE && entries[last].length == depth + 1) {
						if (all_preds) {
							entries[last].more.emplace_back(static_cast<uint32_t>(e), edge.id);
						}
						continue;
					}
					if (settled[p2] >= keep) {
						continue;
					}
					add(edge.target, q2, depth + 1);
					entries.back().first = std::make_pair(static_cast<uint32_t>(e), edge.id);
					if (entries.size() > request.limits.max_paths) {
						TooManyPaths(request.limits);
					}
				}
			}
			begin = end;
			end = entries.size();
			depth++;
		}
		// Accepting entries grouped by target, each group in order of length.
		std::vector<std::pair<uint32_t, uint32_t>> accepted;
		for (uint32_t e = 0; e < entries.size(); e++) {
			if (Wanted(entries[e].node, entries[e].state)) {
				accepted.emplace_back(entries[e].node, e);
			}
		}
		std::stable_sort(accepted.begin(), accepted.end(),
		                 [](const std::pair<uint32_t, uint32_t> &a, const std::pair<uint32_t, uint32_t> &b) {
			                 return a.first < b.first;
		                 });
		std::vector<FoundPath> pair_paths;
		for (size_t begin = 0, end = 0; begin < accepted.size(); begin = end) {
			end = begin;
			while (end < accepted.size() && accepted[end].first == accepted[begin].first) {
				end++;
			}
			if (!all_preds) {
				pair_paths.push_back(FirstPath(entries, accepted[begin].second, source));
				Emit(pair_paths, out);
				continue;
			}
			std::vector<uint32_t> lengths;
			for (size_t i = begin; i < end; i++) {
				auto e = accepted[i].second;
				auto len = entries[e].length;
				if (lengths.empty() || lengths.back() != len) {
					if (lengths.size() == keep) {
						break;
					}
					lengths.push_back(len);
				}
				AllPaths(entries, e, source, static_cast<int64_t>(lengths.size()), pair_paths);
			}
			Emit(pair_paths, out);
		}
	}

	FoundPath FirstPath(const std::vector<LayerEntry> &entries, uint32_t e, uint32_t source) const {
		FoundPath path;
		path.source = source;
		path.target = entries[e].node;
		while (true) {
			path.nodes.push_back(entries[e].node);
			if (entries[e].length == 0) {
				break;
			}
			path.edges.push_back(entries[e].first.second);
			e = entries[e].first.first;
		}
		std::reverse(path.nodes.begin(), path.nodes.end());
		std::reverse(path.edges.begin(), path.edges.end());
		return path;
	}

	void AllPaths(const std::vector<LayerEntry> &entries, uint32_t final_entry, uint32_t source, int64_t group,
	              std::vector<FoundPath> &pair_paths) {
		std::vector<std::pair<uint32_t, size_t>> stack;
		std::vector<uint32_t> nodes, edges;
		stack.emplace_back(final_entry, 0);
		nodes.push_back(entries[final_entry].node);
		while (!stack.empty()) {
			auto e = stack.back().first;
			auto &next = stack.back().second;
			if (entries[e].length == 0 || next >= entries[e].PredCount()) {
				if (entries[e].length == 0) {
					FoundPath path;
					path.source = source;
					path.target = entries[final_entry].node;
					path.nodes.assign(nodes.rbegin(), nodes.rend());
					path.edges.assign(edges.rbegin(), edges.rend());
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
			auto pred = entries[e].Pred(next++);
			edges.push_back(pred.second);
			nodes.push_back(entries[pred.first].node);
			stack.emplace_back(pred.first, 0);
		}
	}

	// --- partial paths ------------------------------------------------------------------------------------------
	FoundPath Reconstruct(const std::vector<PartialPath> &entries, uint32_t e, uint32_t source) const {
		FoundPath path;
		path.source = source;
		path.target = entries[e].node;
		while (e != NONE) {
			path.nodes.push_back(entries[e].node);
			if (entries[e].parent != NONE) {
				path.edges.push_back(entries[e].edge);
			}
			e = entries[e].parent;
		}
		std::reverse(path.nodes.begin(), path.nodes.end());
		std::reverse(path.edges.begin(), path.edges.end());
		return path;
	}

	void SettleK(uint32_t source, std::vector<FoundPath> &out) {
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
				entries.push_back(PartialPath {idx, edge.target, q2, edge.id, current.length + 1});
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
			Emit(pair_paths, out);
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

	void Enumerate(uint32_t source, std::vector<FoundPath> &out) {
		std::vector<PartialPath> entries;
		std::map<uint32_t, std::vector<uint32_t>> by_target;
		if (!automaton.live[automaton.start]) {
			return;
		}
		entries.push_back(PartialPath {NONE, source, automaton.start, NONE, 0});
		for (uint32_t idx = 0; idx < entries.size(); idx++) {
			auto current = entries[idx];
			Tick(1 + graph.offsets[current.node + 1] - graph.offsets[current.node]);
			if (Wanted(current.node, current.state)) {
				by_target[current.node].push_back(idx);
			}
			for (uint32_t i = graph.offsets[current.node]; i < graph.offsets[current.node + 1]; i++) {
				auto &edge = graph.edges[i];
				int32_t q2 = automaton.Next(current.state, edge.label);
				if (q2 < 0 || !automaton.live[q2] || !MayExtend(entries, idx, source, edge.target, edge.id)) {
					continue;
				}
				if (current.length + 1 > request.limits.max_length) {
					TooLong(request.limits);
				}
				entries.push_back(PartialPath {idx, edge.target, q2, edge.id, current.length + 1});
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
				pair_paths.push_back(std::move(path));
			}
			Emit(pair_paths, out);
		}
	}
};

} // namespace

std::vector<FoundPath> SearchPaths(const PathGraph &graph, const PathAutomaton &automaton,
                                   const PathSearchRequest &request) {
	Searcher searcher(graph, automaton, request);
	return searcher.Run();
}

} // namespace lumo
