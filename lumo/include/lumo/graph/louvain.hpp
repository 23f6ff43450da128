//===----------------------------------------------------------------------===//
// lumo: Louvain communities, our own
//
// Sequential multilevel modularity optimisation over an undirected graph in compressed rows: nodes move, in a
// seeded order, to the neighbouring community of greatest modularity gain (sweeps end when no node moves, after
// max_sweeps, or when a sweep gained less than sweep_tolerance); the communities become the nodes of a coarser
// graph and the method repeats on it until no node moves; on the way back down the nodes of every finer graph move
// once more from the communities found above. Each further level up to max_levels runs the whole method again on
// the graph of the communities found, while the level before gained at least level_tolerance. One seed gives one
// answer at any thread count.
//===----------------------------------------------------------------------===//
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumo {

struct LouvainSettings {
	int64_t max_levels = 1;
	int64_t max_sweeps = 10;
	double level_tolerance = 0.01;
	double sweep_tolerance = 0.0001;
	uint64_t seed = 8675309;
};

//! A community number per node. The graph is undirected: the neighbours of u are other[start[u]] ..
//! other[start[u + 1] - 1] with every edge in both rows (a self-loop once, in its own row); `weight` holds one
//! positive weight per entry, or is empty when every weight is 1. Throws once `cancelled` is set.
std::vector<int64_t> RunLouvain(const std::vector<size_t> &start, const std::vector<uint32_t> &other,
                                const std::vector<double> &weight, const LouvainSettings &settings,
                                const std::atomic<bool> &cancelled);

} // namespace lumo
