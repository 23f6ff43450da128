//===----------------------------------------------------------------------===//
// lumo: betweenness by Brandes' dependency accumulation from seeded pivots
//
// Sources in a seeded order, blocks that make any thread count give one answer, scaling by n / pivots; one
// breadth-first search per source when unweighted, Dijkstra's when weighted.
//===----------------------------------------------------------------------===//
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace lumo {

//! Runs body(block, first, last) for each of `blocks` fixed ranges of 0..count, on up to `threads` threads.
template <class BODY>
void ForBlocks(size_t count, size_t blocks, int32_t threads, BODY &&body) {
	std::atomic<size_t> claimed {0};
	auto work = [&]() {
		for (size_t b; (b = claimed++) < blocks;) {
			body(b, count * b / blocks, count * (b + 1) / blocks);
		}
	};
	auto helpers = std::min<size_t>(static_cast<size_t>(std::max(threads, 1)), blocks) - 1;
	std::vector<std::thread> team;
	for (size_t t = 0; t < helpers; t++) {
		team.emplace_back(work);
	}
	work();
	for (auto &member : team) {
		member.join();
	}
}

//! Betweenness from `pivots` distinct sources, the first `pivots` places of a seeded shuffle of the nodes, summed
//! and scaled by n / pivots, halved when `undirected` (a pair counted once), into `out`, on compressed rows: the neighbours of u are other[start[u]] ..
//! other[start[u + 1] - 1], and weight[k] is the non-negative length of the edge behind other[k], or `weight` is
//! empty when every edge has length 1. Brandes' dependencies by one breadth-first search per source when
//! unweighted, by Dijkstra's when weighted; parallel edges are paths of their own. Lengths are compared exactly.
//! Dijkstra's search settles nodes in the order of (distance, index); an edge of length zero between two nodes at
//! the same distance counts only from the node settled first, so that every source's shortest paths form an
//! acyclic graph. Any number of threads gives the same sums. Returns false, leaving `out` as it was, when a path
//! count overflows; stops early when `cancelled` is set.
bool EstimateBetweenness(const std::vector<size_t> &start, const std::vector<uint32_t> &other,
                         const std::vector<double> &weight, size_t pivots, uint64_t seed, bool undirected,
                         int32_t threads, const std::atomic<bool> &cancelled, std::vector<double> &out);

} // namespace lumo
