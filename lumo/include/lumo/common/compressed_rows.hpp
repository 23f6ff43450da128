//===----------------------------------------------------------------------===//
// lumo: adjacency in compressed rows
//
// Engines that walk out-edges keep them grouped by source: the edges leaving node u sit at positions start[u] ..
// start[u + 1] - 1, and order[position] names the edge (its index in the arrays read) placed there. Within a
// source, edges keep the order they were read in.
//===----------------------------------------------------------------------===//
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

//! Positions i grouped by first[i] (ids below n), in order of first[i]: group g holds first[i] == keys[g] at
//! order[starts[g] .. starts[g + 1]). A few positions are sorted; many are laid out over every id (BySource).
struct GroupedRows {
	std::vector<uint32_t> keys;
	std::vector<size_t> starts;
	std::vector<size_t> order;

	GroupedRows() = default;
	GroupedRows(const std::vector<uint32_t> &first, size_t n) {
		if (first.size() * 4 < n) {
			order.resize(first.size());
			for (size_t i = 0; i < order.size(); i++) {
				order[i] = i;
			}
			std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return first[x] < first[y]; });
		} else {
			order = CompressedRows::BySource(n, first).order;
		}
		for (size_t at = 0; at < order.size(); at++) {
			auto key = first[order[at]];
			if (keys.empty() || keys.back() != key) {
				keys.push_back(key);
				starts.push_back(at);
			}
		}
		starts.push_back(order.size());
	}
	//! The group of `key`, else keys.size().
	size_t Find(uint32_t key) const {
		auto at = std::lower_bound(keys.begin(), keys.end(), key);
		return at != keys.end() && *at == key ? static_cast<size_t>(at - keys.begin()) : keys.size();
	}
	//! Calls visit(i) for each position i of the group of `key`.
	template <class VISIT>
	void Each(uint32_t key, VISIT &&visit) const {
		auto group = Find(key);
		if (group < keys.size()) {
			for (auto at = starts[group]; at < starts[group + 1]; at++) {
				visit(order[at]);
			}
		}
	}
};

} // namespace lumo
