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
	//! A thread reading rows writes to one open block per part and group: 3 x 128 lines in flight stay in the nearest
	//! cache, where 3 x 256 had filled it, and a group of a million edges' keys still fits the next one.
	static constexpr size_t GROUP_BITS = 7;
	static constexpr size_t GROUPS = size_t(1) << GROUP_BITS;
	//! Sixteen bytes, so that four fill a cache line and none straddles two. A key's hash is made again from its
	//! word where the key is an integer or a text of at most eight bytes; a longer text keeps its hash in `text`,
	//! in the eight bytes before the text.
	struct Row {
		//! An integer key, a text of at most eight bytes (zero-padded), or a longer text's offset in `text`.
		uint64_t word;
		//! The text's length, or INTEGER.
		uint32_t size;
		//! A bridge row's node id; an edge row's place in `weight`.
		uint32_t node;
	};
	//! The size of a row whose key is an integer.
	static constexpr uint32_t INTEGER = 0xFFFFFFFFu;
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
		__attribute__((always_inline)) void push_back(const Row &row) {
			if ((count & (BLOCK - 1)) == 0) {
				Grow();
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
		__attribute__((noinline)) void Grow() {
			blocks.emplace_back(new Row[BLOCK]);
		}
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
		return static_cast<size_t>(hash >> (64 - GROUP_BITS));
	}
	//! Called for every bridge and edge row read: always inlined, since a call costs as much as the row.
	__attribute__((always_inline)) void Add(size_t part, const KeyProbe &p, uint32_t node) {
		rows[part][GroupOf(p.hash)].push_back(RowOf(p, node, text));
	}
	KeyProbe Probe(const Row &row) const {
		return ProbeOf(row, text);
	}
	uint64_t Hash(const Row &row) const {
		return HashOf(row, text);
	}
	//! A key as a row keeps it (`p` an integer where it has no text, as KeyProbe::Of makes it), a text longer than
	//! eight bytes appended to `into` after its hash.
	__attribute__((always_inline)) static Row RowOf(const KeyProbe &p, uint32_t node, std::vector<char> &into) {
		if (!p.data && p.size == 0) {
			return Row {p.word, INTEGER, node};
		}
		return Row {p.size > 8 ? Keep(p, into) : p.word, static_cast<uint32_t>(p.size), node};
	}
	//! A longer text appended to `into` after its hash; its offset there.
	__attribute__((noinline)) static uint64_t Keep(const KeyProbe &p, std::vector<char> &into) {
		auto hash = reinterpret_cast<const char *>(&p.hash);
		into.insert(into.end(), hash, hash + sizeof(p.hash));
		auto at = into.size();
		into.insert(into.end(), p.data, p.data + p.size);
		return at;
	}
	//! The hash of the key a row keeps, a longer text's in `from`.
	__attribute__((always_inline)) static uint64_t HashOf(const Row &row, const std::vector<char> &from) {
		if (row.size == INTEGER) {
			return KeyProbe::Mix(row.word);
		}
		if (row.size <= 8) {
			return KeyProbe::ShortHash(row.word, row.size);
		}
		uint64_t hash;
		std::memcpy(&hash, from.data() + row.word - sizeof(hash), sizeof(hash));
		return hash;
	}
	//! The key a row keeps, a longer text in `from`; a shorter one's text is the row's own word.
	__attribute__((always_inline)) static KeyProbe ProbeOf(const Row &row, const std::vector<char> &from) {
		return ProbeOf(row, from, HashOf(row, from));
	}
	//! The same, the key's hash `hash` (HashOf) made already.
	__attribute__((always_inline)) static KeyProbe ProbeOf(const Row &row, const std::vector<char> &from,
	                                                       uint64_t hash) {
		if (row.size == INTEGER) {
			return KeyProbe {hash, KeyProbe::Head(hash, 0), row.word, nullptr, 0};
		}
		auto head = KeyProbe::Head(hash, row.size);
		if (row.size <= 8) {
			return KeyProbe {hash, head, row.word, reinterpret_cast<const char *>(&row.word), row.size};
		}
		auto data = from.data() + row.word;
		uint64_t word;
		std::memcpy(&word, data, 8);
		return KeyProbe {hash, head, word, data, row.size};
	}
	//! The text of a row whose key is a text longer than eight bytes.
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
	//! Whether no group of any part of `parts` holds a row.
	template <class Parts>
	static bool NoRows(const Parts &parts) {
		for (auto &part : parts) {
			for (auto &group : part) {
				if (!group.empty()) {
					return false;
				}
			}
		}
		return true;
	}
	bool Empty() const {
		return NoRows(rows);
	}
};

//! The ends of bridge rows read before the graph's node keys are numbered: per bridge and group, each row's end key
//! beside its row of EdgeParts (the same place), kept apart from the parts, which a kept graph holds on to.
struct EdgeEnds {
	EdgeParts::Rows rows[2][EdgeParts::GROUPS];
	std::vector<char> text;

	//! A bridge row of `parts` (`part` 1 or 2) whose end, `end`, is numbered later by NumberEdgeEnds.
	void Add(EdgeParts &parts, size_t part, const KeyProbe &edge, const KeyProbe &end) {
		auto group = EdgeParts::GroupOf(edge.hash);
		parts.rows[part][group].push_back(EdgeParts::RowOf(edge, NO_KEY, parts.text));
		rows[part - 1][group].push_back(EdgeParts::RowOf(end, NO_KEY, text));
	}
	bool Empty() const {
		return EdgeParts::NoRows(rows);
	}
};

//! Edges as node ids of one key table; on a weighted graph one weight per edge.
struct EdgeList {
	std::vector<uint32_t> src, dst;
	std::vector<double> weight;

};


//! Gives each bridge row of `chunks[c]` its end's id in `keys` (the end `ends[c]` holds beside it), and empties
//! `ends`. The keys are found on up to `threads` threads at once, the table only read; the ends it lacks (no node's
//! key) are added after, group by group. Throws DuckDB's interrupt error once `interrupted` is up.
void NumberEdgeEnds(const std::vector<EdgeParts *> &chunks, const std::vector<EdgeEnds *> &ends, KeyTable &keys,
                    int32_t threads, const std::atomic<bool> &interrupted);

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
