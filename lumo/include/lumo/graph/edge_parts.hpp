//===----------------------------------------------------------------------===//
// lumo: edges read in parts, joined by edge key
//
// When each end of an edge is a relationship kept in a bridge table of its own, the streamed graph road reads the
// edge rows and the two bridges' rows apart and joins them here, by edge key, instead of in the query: one hash of
// each edge key, in groups small enough to stay in cache, on the query's threads. Only graph/ includes it.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/common/key_table.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace lumo {

//! The edges as they come in parts: per part (the edge rows, the source bridge's rows, the target bridge's rows)
//! each row's edge key as probed and, for a bridge row, the id of its end's node key. Rows are kept in groups by
//! their keys' hashes, so that the parts join group by group, each group's keys in a table that stays in cache.
struct EdgeParts {
	static constexpr size_t GROUPS = 256;
	struct Row {
		uint64_t hash;
		//! An integer key, a text of at most eight bytes (zero-padded), or a longer text's offset in `text`.
		uint64_t word;
		uint32_t size;
		//! A bridge row's node id; an edge row's place in `weight`.
		uint32_t node;
	};
	//! A group's rows, in blocks that are never moved: a group grows without copying its rows, and each block is
	//! small enough to come from memory the allocator has freed before rather than from fresh pages.
	class Rows {
	public:
		size_t size() const {
			return count;
		}
		const Row &operator[](size_t i) const {
			return blocks[i >> BLOCK_BITS][i & (BLOCK - 1)];
		}
		Row &At(size_t i) {
			return blocks[i >> BLOCK_BITS][i & (BLOCK - 1)];
		}
		void push_back(const Row &row) {
			if ((count & (BLOCK - 1)) == 0) {
				blocks.emplace_back(new Row[BLOCK]);
			}
			blocks.back()[count & (BLOCK - 1)] = row;
			count++;
		}
		bool empty() const {
			return count == 0;
		}
		size_t Bytes() const {
			return blocks.capacity() * sizeof(std::unique_ptr<Row[]>) + blocks.size() * BLOCK * sizeof(Row);
		}

	private:
		static constexpr size_t BLOCK_BITS = 10;
		static constexpr size_t BLOCK = size_t(1) << BLOCK_BITS;
		std::vector<std::unique_ptr<Row[]>> blocks;
		size_t count = 0;
	};
	Rows rows[3][GROUPS];
	//! The edge rows' weights (on a weighted graph).
	std::vector<double> weight;
	std::vector<char> text;

	static size_t GroupOf(uint64_t hash) {
		return static_cast<size_t>(hash >> 56);
	}
	void Add(size_t part, const KeyProbe &p, uint32_t node) {
		auto word = p.word;
		if (p.size > 8) {
			word = text.size();
			text.insert(text.end(), p.data, p.data + p.size);
		}
		rows[part][GroupOf(p.hash)].push_back(Row {p.hash, word, static_cast<uint32_t>(p.size), node});
	}
	KeyProbe Probe(const Row &row) const {
		auto head = KeyProbe::Head(row.hash, row.size);
		if (row.size <= 8) {
			return KeyProbe {row.hash, head, row.word, nullptr, row.size};
		}
		auto data = text.data() + row.word;
		uint64_t word;
		std::memcpy(&word, data, 8);
		return KeyProbe {row.hash, head, word, data, row.size};
	}
	std::string_view Text(const Row &row) const {
		return std::string_view(text.data() + row.word, row.size);
	}
	size_t Bytes() const {
		size_t bytes = sizeof(EdgeParts) + weight.capacity() * sizeof(double) + text.capacity();
		for (auto &part : rows) {
			for (auto &group : part) {
				bytes += group.Bytes();
			}
		}
		return bytes;
	}
	bool Empty() const {
		for (auto &part : rows) {
			for (auto &group : part) {
				if (!group.empty()) {
					return false;
				}
			}
		}
		return true;
	}
};

//! Edges as node ids of one key table; on a weighted graph one weight per edge.
struct EdgeList {
	std::vector<uint32_t> src, dst;
	std::vector<double> weight;

};


//! For each edge row of `chunks`, every pair of a source bridge row and a target bridge row with its key, as joining
//! the three tables gives, its ends as node numbers: `ends` gives per chunk the number of each of its node ids, or
//! NO_KEY for a key that is no node (the pair then makes no edge). Per group of keys, one list of edges. Runs on up
//! to `threads` threads and throws DuckDB's interrupt error once `interrupted` is up. `dropped` (empty, or one per
//! chunk) leaves out of the join each part p of a chunk whose bit 1 << p it sets.
std::vector<EdgeList> JoinEdgeParts(const std::vector<const EdgeParts *> &chunks,
                                    const std::vector<const std::vector<uint32_t> *> &ends, bool weighted,
                                    int32_t threads, const std::atomic<bool> &interrupted,
                                    const std::vector<uint8_t> &dropped = {});

} // namespace lumo
