// lumo: Louvain. With total = the sum of all node volumes (a node's volume is the weight of its edges, a self-loop
// twice), the modularity of a partition is  Q = sum_c in_c / total - sum_c (vol_c / total)^2,  where in_c counts
// each edge inside c from both ends. Moving node u (volume k_u) out of its community into d changes Q by
//   2 / total * (a(u, d) - k_u * vol_d / total),
// a(u, d) being the weight of u's edges into d and vol_d the volume of d without u, so a move compares only
// a(u, d) - k_u * vol_d / total across the candidates.
#include "lumo/graph/louvain.hpp"

#include <memory>
#include <random>
#include <stdexcept>

namespace lumo {

namespace {

constexpr uint32_t NONE = UINT32_MAX;

//! One level's graph: rows as in RunLouvain (no self-loops on coarse levels, whose internal weight lives on in the
//! volumes) and each node's volume. The first level reads the caller's rows; coarser levels own theirs.
struct Level {
	size_t size = 0;
	const size_t *start = nullptr;
	const uint32_t *other = nullptr;
	const double *weight = nullptr; // null: every weight is 1
	std::vector<double> volume;
	double total = 0;
	std::vector<size_t> own_start;
	std::vector<uint32_t> own_other;
	std::vector<double> own_weight;
};

void CheckCancelled(const std::atomic<bool> &cancelled) {
	if (cancelled.load(std::memory_order_relaxed)) {
		throw std::runtime_error("louvain was interrupted");
	}
}

//! The nodes in a seeded order: Fisher and Yates, position k swapped with the next output of the 64-bit Mersenne
//! twister modulo k + 1.
std::vector<uint32_t> Shuffled(size_t n, std::mt19937_64 &random) {
	std::vector<uint32_t> order(n);
	for (size_t u = 0; u < n; u++) {
		order[u] = static_cast<uint32_t>(u);
	}
	for (size_t k = n; k-- > 1;) {
		std::swap(order[k], order[random() % (k + 1)]);
	}
	return order;
}

//! How long nodes move: at most `sweeps` sweeps, and another one only while the sweep before gained at least
//! `tolerance` modularity.
struct Sweeps {
	int64_t sweeps;
	double tolerance;
};

//! Moves nodes between the communities of `community` (numbers below the level's size) in sweeps over the nodes
//! in a seeded order, each node to the neighbouring community of greatest gain; ties keep the node where it is, or
//! take the community met first along its row. Says whether any node moved.
template <bool WEIGHTED>
bool MoveNodes(const Level &g, std::vector<uint32_t> &community, Sweeps limit, std::mt19937_64 &random,
               const std::atomic<bool> &cancelled) {
	auto n = g.size;
	std::vector<double> community_volume(n, 0.0), affinity(n, 0.0);
	for (size_t u = 0; u < n; u++) {
		community_volume[community[u]] += g.volume[u];
	}
	auto order = Shuffled(n, random);
	// A node is looked at again only once a neighbour has left or joined it for another community.
	std::vector<char> active(n, 1);
	std::vector<uint32_t> touched;
	double inverse_total = 1.0 / g.total;
	bool any = false;
	for (int64_t sweep = 0; sweep < limit.sweeps; sweep++) {
		size_t moved = 0;
		double gain = 0;
		for (size_t i = 0; i < n; i++) {
			if ((i & 0xFFFF) == 0) {
				CheckCancelled(cancelled);
			}
			auto u = order[i];
			auto first = g.start[u], last = g.start[u + 1];
			if (!active[u] || first == last) {
				continue;
			}
			active[u] = 0;
			auto current = community[u];
			touched.clear();
			for (auto e = first; e < last; e++) {
				auto v = g.other[e];
				if (v == u) {
					continue;
				}
				auto d = community[v];
				if (affinity[d] == 0) {
					touched.push_back(d);
				}
				affinity[d] += WEIGHTED ? g.weight[e] : 1.0;
			}
			double k = g.volume[u] * inverse_total;
			community_volume[current] -= g.volume[u];
			auto best = current;
			double stay_score = affinity[current] - k * community_volume[current];
			double best_score = stay_score;
			for (auto d : touched) {
				double score = affinity[d] - k * community_volume[d];
				if (score > best_score) {
					best_score = score;
					best = d;
				}
				affinity[d] = 0;
			}
			community_volume[best] += g.volume[u];
			if (best != current) {
				gain += best_score - stay_score;
				community[u] = best;
				moved++;
				for (auto e = first; e < last; e++) {
					if (community[g.other[e]] != best) {
						active[g.other[e]] = 1;
					}
				}
			}
		}
		any = any || moved > 0;
		if (moved == 0 || 2 * gain * inverse_total < limit.tolerance) {
			break;
		}
	}
	return any;
}

bool MoveNodes(const Level &g, std::vector<uint32_t> &community, Sweeps sweeps, std::mt19937_64 &random,
               const std::atomic<bool> &cancelled) {
	return g.weight ? MoveNodes<true>(g, community, sweeps, random, cancelled)
	                : MoveNodes<false>(g, community, sweeps, random, cancelled);
}

//! The graph of the communities: coarse node numbers in order of each community's first node (`coarse` gives a
//! node's), edge weights between two communities summed, the weight inside one kept in its volume.
std::unique_ptr<Level> Coarsen(const Level &g, const std::vector<uint32_t> &community, std::vector<uint32_t> &coarse,
                               const std::atomic<bool> &cancelled) {
	auto n = g.size;
	std::vector<uint32_t> number(n, NONE);
	coarse.assign(n, 0);
	uint32_t k = 0;
	for (size_t u = 0; u < n; u++) {
		auto &id = number[community[u]];
		if (id == NONE) {
			id = k++;
		}
		coarse[u] = id;
	}
	// The members of each coarse node, in node order.
	std::vector<size_t> first(k + 1, 0);
	for (size_t u = 0; u < n; u++) {
		first[coarse[u] + 1]++;
	}
	for (size_t c = 0; c < k; c++) {
		first[c + 1] += first[c];
	}
	std::vector<uint32_t> members(n);
	{
		std::vector<size_t> fill(first.begin(), first.end() - 1);
		for (size_t u = 0; u < n; u++) {
			members[fill[coarse[u]]++] = static_cast<uint32_t>(u);
		}
	}
	auto level = std::unique_ptr<Level>(new Level());
	level->size = k;
	level->total = g.total;
	level->volume.assign(k, 0.0);
	level->own_start.assign(k + 1, 0);
	std::vector<double> affinity(k, 0.0);
	std::vector<uint32_t> touched;
	for (uint32_t c = 0; c < k; c++) {
		if ((c & 0xFFFF) == 0) {
			CheckCancelled(cancelled);
		}
		for (auto m = first[c]; m < first[c + 1]; m++) {
			auto u = members[m];
			level->volume[c] += g.volume[u];
			for (auto e = g.start[u]; e < g.start[u + 1]; e++) {
				auto d = coarse[g.other[e]];
				if (d == c) {
					continue;
				}
				if (affinity[d] == 0) {
					touched.push_back(d);
				}
				affinity[d] += g.weight ? g.weight[e] : 1.0;
			}
		}
		for (auto d : touched) {
			level->own_other.push_back(d);
			level->own_weight.push_back(affinity[d]);
			affinity[d] = 0;
		}
		touched.clear();
		level->own_start[c + 1] = level->own_other.size();
	}
	level->start = level->own_start.data();
	level->other = level->own_other.data();
	level->weight = level->own_weight.data();
	return level;
}

//! The whole multilevel method on one graph: move nodes, coarsen while any moved, then from the coarsest graph down
//! carry each partition to the finer graph and move its nodes again.
std::vector<uint32_t> Multilevel(const Level &top, Sweeps sweeps, std::mt19937_64 &random,
                                 const std::atomic<bool> &cancelled) {
	std::vector<std::unique_ptr<Level>> coarser;
	std::vector<std::vector<uint32_t>> partitions, maps;
	auto level_at = [&](size_t i) -> const Level & { return i == 0 ? top : *coarser[i - 1]; };
	auto singletons = [](size_t n) {
		std::vector<uint32_t> community(n);
		for (size_t u = 0; u < n; u++) {
			community[u] = static_cast<uint32_t>(u);
		}
		return community;
	};
	partitions.push_back(singletons(top.size));
	bool moved = MoveNodes(top, partitions.back(), sweeps, random, cancelled);
	while (moved) {
		auto &finer = level_at(partitions.size() - 1);
		maps.emplace_back();
		auto level = Coarsen(finer, partitions.back(), maps.back(), cancelled);
		if (level->size == finer.size) {
			maps.pop_back();
			break;
		}
		coarser.push_back(std::move(level));
		partitions.push_back(singletons(coarser.back()->size));
		moved = MoveNodes(*coarser.back(), partitions.back(), sweeps, random, cancelled);
	}
	for (size_t i = partitions.size() - 1; i-- > 0;) {
		auto &above = partitions[i + 1];
		auto &map = maps[i];
		auto &here = partitions[i];
		for (size_t u = 0; u < here.size(); u++) {
			here[u] = above[map[u]];
		}
		MoveNodes(level_at(i), here, sweeps, random, cancelled);
		partitions.pop_back();
	}
	return std::move(partitions[0]);
}

double Modularity(const Level &g, const std::vector<uint32_t> &community) {
	double inside = 0;
	std::vector<double> volume(g.size, 0.0);
	for (size_t u = 0; u < g.size; u++) {
		volume[community[u]] += g.volume[u];
		for (auto e = g.start[u]; e < g.start[u + 1]; e++) {
			auto v = g.other[e];
			if (community[v] == community[u]) {
				double w = g.weight ? g.weight[e] : 1.0;
				inside += v == u ? 2 * w : w;
			}
		}
	}
	double expected = 0;
	for (auto vol : volume) {
		expected += (vol / g.total) * (vol / g.total);
	}
	return inside / g.total - expected;
}

size_t Distinct(const std::vector<uint32_t> &community) {
	std::vector<bool> seen(community.size(), false);
	size_t count = 0;
	for (auto c : community) {
		if (!seen[c]) {
			seen[c] = true;
			count++;
		}
	}
	return count;
}

} // namespace

std::vector<int64_t> RunLouvain(const std::vector<size_t> &start, const std::vector<uint32_t> &other,
                                const std::vector<double> &weight, const LouvainSettings &settings,
                                const std::atomic<bool> &cancelled) {
	Level graph;
	graph.size = start.empty() ? 0 : start.size() - 1;
	graph.start = start.data();
	graph.other = other.data();
	graph.weight = weight.empty() ? nullptr : weight.data();
	graph.volume.assign(graph.size, 0.0);
	for (size_t u = 0; u < graph.size; u++) {
		double volume = 0;
		for (auto e = start[u]; e < start[u + 1]; e++) {
			double w = graph.weight ? weight[e] : 1.0;
			volume += other[e] == u ? 2 * w : w;
		}
		graph.volume[u] = volume;
		graph.total += volume;
	}
	std::vector<int64_t> out(graph.size);
	if (!(graph.total > 0)) {
		for (size_t u = 0; u < graph.size; u++) {
			out[u] = static_cast<int64_t>(u);
		}
		return out;
	}
	std::mt19937_64 random(settings.seed);
	Sweeps sweeps {settings.max_sweeps, settings.sweep_tolerance};
	auto found = Multilevel(graph, sweeps, random, cancelled);
	if (settings.max_levels > 1) {
		// Each further level runs the method again on the graph of the communities found, while the level before
		// gained at least level_tolerance.
		std::vector<uint32_t> alone(graph.size);
		for (size_t u = 0; u < graph.size; u++) {
			alone[u] = static_cast<uint32_t>(u);
		}
		double quality = Modularity(graph, found);
		double gain = quality - Modularity(graph, alone);
		for (int64_t level = 1; level < settings.max_levels && gain >= settings.level_tolerance; level++) {
			std::vector<uint32_t> map;
			auto coarse = Coarsen(graph, found, map, cancelled);
			auto merged = Multilevel(*coarse, sweeps, random, cancelled);
			if (Distinct(merged) == coarse->size) {
				break; // nothing merged: the level before is the answer
			}
			std::vector<uint32_t> finer(graph.size);
			for (size_t u = 0; u < graph.size; u++) {
				finer[u] = merged[map[u]];
			}
			double better = Modularity(graph, finer);
			gain = better - quality;
			if (gain <= 0) {
				break;
			}
			found.swap(finer);
			quality = better;
		}
	}
	for (size_t u = 0; u < graph.size; u++) {
		out[u] = static_cast<int64_t>(found[u]);
	}
	return out;
}

} // namespace lumo
