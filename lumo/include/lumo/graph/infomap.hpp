//===----------------------------------------------------------------------===//
// lumo: Infomap, our own
//
// Two-level map-equation communities: random-walk flow (PageRank-style with teleportation on a directed graph,
// edge weights on an undirected one), then greedy local moving of nodes between modules in a seeded order, and,
// level by level, of whole modules. NetworKit has no directed-flow Infomap, so this one is ours; it uses no library.
//===----------------------------------------------------------------------===//
#pragma once

#include <cstdint>
#include <vector>

namespace lumo {

struct InfomapSettings {
	int64_t max_levels = 1;
	int64_t max_sweeps = 10;
	double level_tolerance = 0.01;
	double sweep_tolerance = 0.0001;
	double teleportation_rate = 0.15;
	double visit_rate_tolerance = 1e-15;
	uint64_t seed = 8675309;
};

//! A module number per node (not yet in any order). `weight` may be empty (every weight 1).
std::vector<int64_t> RunInfomap(int64_t num_nodes, const std::vector<uint32_t> &src, const std::vector<uint32_t> &dst,
                                const std::vector<double> &weight, bool directed, const InfomapSettings &settings);

} // namespace lumo
