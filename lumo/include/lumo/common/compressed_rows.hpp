//===----------------------------------------------------------------------===//
// lumo: adjacency in compressed rows
//
// Engines that walk out-edges keep them grouped by source: the edges leaving node u sit at positions start[u] ..
// start[u + 1] - 1, and order[position] names the edge (its index in the arrays read) placed there. Within a
// source, edges keep the order they were read in.
//===----------------------------------------------------------------------===//
#pragma once

#include <cstddef>
#include <vector>

namespace lumo {

struct CompressedRows {
	std::vector<size_t> start;
	std::vector<size_t> order;

	//! The rows of edges whose sources are `source` (node numbers below `nodes`).
	template <class INDEX>
	static CompressedRows BySource(size_t nodes, const std::vector<INDEX> &source) {
		CompressedRows rows;
		rows.start.assign(nodes + 1, 0);
		for (auto s : source) {
			rows.start[static_cast<size_t>(s) + 1]++;
		}
		for (size_t u = 0; u < nodes; u++) {
			rows.start[u + 1] += rows.start[u];
		}
		std::vector<size_t> fill(rows.start.begin(), rows.start.end() - 1);
		rows.order.resize(source.size());
		for (size_t e = 0; e < source.size(); e++) {
			rows.order[fill[static_cast<size_t>(source[e])]++] = e;
		}
		return rows;
	}
};

} // namespace lumo
