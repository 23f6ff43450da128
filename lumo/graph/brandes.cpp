// lumo: betweenness from seeded pivots, by breadth-first or Dijkstra searches summed in fixed blocks.
#include "lumo/graph/brandes.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <unordered_map>

namespace lumo {

namespace {

//! One source's search: adds the dependency of every node but the source on it to `sum`. False when a path count
//! overflows.
using SourceSearch = std::function<bool(uint32_t source, std::vector<double> &sum)>;

//! The sources fall into a fixed number of blocks; each block makes its own search with `make_search` (its working
//! memory) and sums its sources in order into a vector of its own, and the blocks are then added in order.
bool SumOverPivots(size_t n, size_t pivots, uint64_t seed, bool undirected, int32_t threads,
                   const std::atomic<bool> &cancelled, const std::function<SourceSearch()> &make_search,
                   std::vector<double> &out) {
	// The sources: the first `pivots` places of a seeded shuffle of the nodes (Fisher and Yates, position k
	// swapped with k + r mod (n - k) for the next output r of the 64-bit Mersenne twister), moved places kept aside.
	std::mt19937_64 random(seed);
	std::unordered_map<uint64_t, uint64_t> moved;
	auto at = [&](uint64_t k) {
		auto found = moved.find(k);
		return found == moved.end() ? k : found->second;
	};
	std::vector<uint32_t> sources(pivots);
	for (size_t k = 0; k < pivots; k++) {
		auto j = k + random() % (n - k);
		auto chosen = at(j);
		moved[j] = at(k);
		sources[k] = static_cast<uint32_t>(chosen);
	}
	// At most 16 blocks, and at most 2^25 partial sums held at once.
	auto blocks = std::max<size_t>(1, std::min<size_t>({pivots, 16, (size_t(1) << 25) / n}));
	std::vector<std::vector<double>> sums(blocks);
	std::atomic<bool> overflow {false};
	ForBlocks(pivots, blocks, threads, [&](size_t b, size_t first, size_t last) {
		auto search = make_search();
		auto &sum = sums[b];
		sum.assign(n, 0.0);
		for (size_t k = first; k < last; k++) {
			if (cancelled || overflow) {
				return;
			}
			if (!search(sources[k], sum)) {
				overflow = true;
			}
		}
	});
	if (overflow) {
		return false;
	}
	double scale = static_cast<double>(n) / static_cast<double>(pivots) * (undirected ? 0.5 : 1.0);
	for (size_t u = 0; u < n; u++) {
		double total = 0;
		for (auto &sum : sums) {
			total += sum.empty() ? 0.0 : sum[u];
		}
		out[u] = total * scale;
	}
	return true;
}

constexpr auto UNSETTLED = std::numeric_limits<uint32_t>::max();

//! What a search knows of one node, kept together so that following an edge touches one place.
struct NodeState {
	double length = std::numeric_limits<double>::infinity();
	double paths = 0.0;
	double dependency = 0.0;
	//! Where in the settling order the node stands.
	uint32_t place = UNSETTLED;
};

//! One search's working memory, reset after each source for the nodes it reached.
struct SearchState {
	explicit SearchState(size_t n) : nodes(n) {
		order.reserve(n);
	}
	std::vector<NodeState> nodes;
	//! The reached nodes in the order the search settled them.
	std::vector<uint32_t> order;

	//! Settles `u` next.
	void Settle(uint32_t u) {
		nodes[u].place = static_cast<uint32_t>(order.size());
		order.push_back(u);
	}

	//! Brandes' backward pass over `order`, given the settled lengths: the edge e out of w to v lies on a shortest
	//! path when v was settled after w and lies exactly `step(e)` further away. Resets the nodes it reached. False
	//! when a path count overflowed.
	template <class STEP>
	bool Accumulate(const std::vector<size_t> &start, const std::vector<uint32_t> &other, uint32_t source,
	                std::vector<double> &sum, STEP &&step) {
		bool finite = true;
		for (size_t i = order.size(); i-- > 0;) {
			auto w = order[i];
			auto &at = nodes[w];
			double gathered = 0;
			for (auto e = start[w]; e < start[w + 1]; e++) {
				auto &next = nodes[other[e]];
				if (next.place > i && at.length + step(e) == next.length) {
					gathered += at.paths / next.paths * (1.0 + next.dependency);
				}
			}
			finite = finite && std::isfinite(at.paths);
			at.dependency = gathered;
			if (w != source) {
				sum[w] += gathered;
			}
		}
		for (auto u : order) {
			nodes[u] = NodeState();
		}
		return finite;
	}
};

//! The breadth-first search keeps its own arrays: hop counts are all it compares, and three plain arrays keep its
//! inner loops as tight as they can be.
SourceSearch BreadthFirst(const std::vector<size_t> &start, const std::vector<uint32_t> &other) {
	auto n = start.size() - 1;
	struct Arrays {
		explicit Arrays(size_t n) : dist(n, -1), paths(n, 0.0), dependency(n, 0.0) {
			order.reserve(n);
		}
		std::vector<int64_t> dist;
		std::vector<double> paths, dependency;
		std::vector<uint32_t> order;
	};
	auto arrays = std::make_shared<Arrays>(n);
	return [&start, &other, arrays](uint32_t source, std::vector<double> &sum) {
		auto &dist = arrays->dist;
		auto &paths = arrays->paths;
		auto &dependency = arrays->dependency;
		auto &order = arrays->order;
		order.clear();
		order.push_back(source);
		dist[source] = 0;
		paths[source] = 1.0;
		for (size_t head = 0; head < order.size(); head++) {
			auto u = order[head];
			auto reach = dist[u] + 1;
			for (auto e = start[u]; e < start[u + 1]; e++) {
				auto v = other[e];
				if (dist[v] < 0) {
					dist[v] = reach;
					order.push_back(v);
				}
				if (dist[v] == reach) {
					paths[v] += paths[u];
				}
			}
		}
		bool finite = true;
		for (size_t i = order.size(); i-- > 0;) {
			auto w = order[i];
			auto reach = dist[w] + 1;
			double gathered = 0;
			for (auto e = start[w]; e < start[w + 1]; e++) {
				auto v = other[e];
				if (dist[v] == reach) {
					gathered += paths[w] / paths[v] * (1.0 + dependency[v]);
				}
			}
			finite = finite && std::isfinite(paths[w]);
			dependency[w] = gathered;
			if (w != source) {
				sum[w] += gathered;
			}
		}
		for (auto u : order) {
			dist[u] = -1;
			paths[u] = 0.0;
			dependency[u] = 0.0;
		}
		return finite;
	};
}

SourceSearch Dijkstra(const std::vector<size_t> &start, const std::vector<uint32_t> &other,
                      const std::vector<double> &weight) {
	auto state = std::make_shared<SearchState>(start.size() - 1);
	auto heap = std::make_shared<std::vector<std::pair<double, uint32_t>>>();
	return [&start, &other, &weight, state, heap](uint32_t source, std::vector<double> &sum) {
		auto &nodes = state->nodes;
		auto &queue = *heap;
		// Least (distance, index) first.
		std::greater<std::pair<double, uint32_t>> after;
		state->order.clear();
		queue.clear();
		nodes[source].length = 0.0;
		nodes[source].paths = 1.0;
		queue.emplace_back(0.0, source);
		while (!queue.empty()) {
			std::pop_heap(queue.begin(), queue.end(), after);
			auto top = queue.back();
			queue.pop_back();
			auto u = top.second;
			if (nodes[u].place != UNSETTLED || top.first > nodes[u].length) {
				continue;
			}
			state->Settle(u);
			auto paths = nodes[u].paths;
			for (auto e = start[u]; e < start[u + 1]; e++) {
				auto v = other[e];
				auto &next = nodes[v];
				if (next.place != UNSETTLED) {
					continue;
				}
				auto reach = top.first + weight[e];
				if (reach < next.length) {
					next.length = reach;
					next.paths = paths;
					queue.emplace_back(reach, v);
					std::push_heap(queue.begin(), queue.end(), after);
				} else if (reach == next.length) {
					next.paths += paths;
				}
			}
		}
		return state->Accumulate(start, other, source, sum, [&](size_t e) { return weight[e]; });
	};
}

} // namespace

bool EstimateBetweenness(const std::vector<size_t> &start, const std::vector<uint32_t> &other,
                         const std::vector<double> &weight, size_t pivots, uint64_t seed, bool undirected,
                         int32_t threads, const std::atomic<bool> &cancelled, std::vector<double> &out) {
	auto n = start.size() - 1;
	std::function<SourceSearch()> make_search;
	if (weight.empty()) {
		make_search = [&]() { return BreadthFirst(start, other); };
	} else {
		make_search = [&]() { return Dijkstra(start, other, weight); };
	}
	return SumOverPivots(n, pivots, seed, undirected, threads, cancelled, make_search, out);
}

} // namespace lumo
