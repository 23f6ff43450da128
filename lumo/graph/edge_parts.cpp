// lumo: joins edges read in parts (the edge rows and the two bridges' rows) by edge key, group by group.
#include "lumo/graph/edge_parts.hpp"

#include "lumo/common/compressed_rows.hpp"
#include "lumo/common/interrupt_watch.hpp"
#include "lumo/graph/brandes.hpp"

#include <exception>

namespace lumo {

namespace {

//! Runs `body(g, scratch)` for each group of keys on up to `threads` threads (one where the rows are few), each
//! thread with a SCRATCH of its own that it hands every group it takes: what a group needs for a while is taken
//! once per thread rather than once per group. The first exception a group throws is thrown here once all are
//! done, and the query's interrupt after.
template <class SCRATCH, class BODY>
void ForGroupsWith(size_t rows, int32_t threads, const std::atomic<bool> &interrupted, BODY &&body) {
	std::atomic<bool> failed {false};
	std::atomic<size_t> next {0};
	std::exception_ptr failure;
	auto workers = static_cast<size_t>(rows < 50000 ? 1 : std::max(threads, 1));
	workers = std::min(workers, EdgeParts::GROUPS);
	ForBlocks(workers, workers, static_cast<int32_t>(workers), [&](size_t, size_t, size_t) {
		// Made at the thread's first group, where a failure to get its memory is caught as the group's.
		std::unique_ptr<SCRATCH> scratch;
		for (size_t g; (g = next++) < EdgeParts::GROUPS;) {
			if (failed || interrupted.load(std::memory_order_relaxed)) {
				return;
			}
			try {
				if (!scratch) {
					scratch.reset(new SCRATCH());
				}
				body(g, *scratch);
			} catch (...) {
				if (!failed.exchange(true)) {
					failure = std::current_exception();
				}
			}
		}
	});
	if (failure) {
		std::rethrow_exception(failure);
	}
	ThrowIfInterrupted(interrupted);
}

//! Runs `body(g)` for each group of keys, as ForGroupsWith does.
template <class BODY>
void ForGroups(size_t rows, int32_t threads, const std::atomic<bool> &interrupted, BODY &&body) {
	struct Nothing {};
	ForGroupsWith<Nothing>(rows, threads, interrupted, [&](size_t g, Nothing &) { body(g); });
}

//! A group's slots outgrow the nearest cache: each row's slot is fetched this many rows ahead.
constexpr size_t AHEAD = 8;
//! The hashes made ahead, kept until their rows are probed: a power of two above AHEAD.
constexpr size_t RING = 16;

} // namespace

void NumberEdgeEnds(const std::vector<EdgeParts *> &chunks, const std::vector<EdgeEnds *> &ends, KeyTable &keys,
                    int32_t threads, const std::atomic<bool> &interrupted) {
	constexpr size_t GROUPS = EdgeParts::GROUPS;
	// Per group, the places of the ends no key was found for: chunk, bridge and row.
	struct Missing {
		size_t chunk, part, at;
	};
	std::vector<std::vector<Missing>> missing(GROUPS);
	size_t rows = 0;
	for (auto chunk : ends) {
		for (auto &part : chunk->rows) {
			for (auto &group : part) {
				rows += group.size();
			}
		}
	}
	const KeyTable &found = keys;
	ForGroups(rows, threads, interrupted, [&](size_t g) {
		uint64_t step = 0;
		for (size_t c = 0; c < chunks.size(); c++) {
			for (size_t part = 0; part < 2; part++) {
				auto &from = ends[c]->rows[part][g];
				auto &to = chunks[c]->rows[part + 1][g];
				for (size_t i = 0; i < from.size(); i++) {
					if ((++step & 0xFFFF) == 0 && interrupted.load(std::memory_order_relaxed)) {
						return;
					}
					if (i + AHEAD < from.size()) {
						found.Prefetch(KeyProbe {EdgeParts::HashOf(from[i + AHEAD], ends[c]->text), 0, 0, nullptr, 0});
					}
					auto id = found.Find(EdgeParts::ProbeOf(from[i], ends[c]->text));
					if (id == NO_KEY) {
						missing[g].push_back(Missing {c, part, i});
					}
					to.At(i).node = id;
				}
			}
		}
	});
	for (auto &group : missing) {
		for (auto &miss : group) {
			auto &end = *ends[miss.chunk];
			auto g = static_cast<size_t>(&group - missing.data());
			chunks[miss.chunk]->rows[miss.part + 1][g].At(miss.at).node =
			    keys.Insert(EdgeParts::ProbeOf(end.rows[miss.part][g][miss.at], end.text));
		}
	}
	for (auto chunk : ends) {
		*chunk = EdgeEnds();
	}
}

std::vector<EdgeList> JoinEdgeParts(const std::vector<const EdgeParts *> &chunks,
                                    const std::vector<const std::vector<uint32_t> *> &numbers, bool weighted,
                                    int32_t threads, const std::atomic<bool> &interrupted,
                                    const std::vector<uint8_t> &dropped) {
	using Row = EdgeParts::Row;
	static const EdgeParts::Rows NO_ROWS;
	// A chunk's rows of one part in one group: none where the part is left out.
	auto rows_of = [&](size_t c, size_t part, size_t g) -> const EdgeParts::Rows & {
		return !dropped.empty() && (dropped[c] >> part & 1) ? NO_ROWS : chunks[c]->rows[part][g];
	};
	constexpr size_t GROUPS = EdgeParts::GROUPS;
	std::vector<EdgeList> joined(GROUPS);
	// What joining a group needs while it runs, kept by each thread from group to group.
	struct Scratch {
		//! The group's distinct edge keys, numbered as first met; each keeps its first row to compare texts with.
		struct First {
			const EdgeParts *chunk;
			const Row *row;
		};
		std::vector<First> first;
		std::vector<uint32_t> row_key;
		std::vector<double> row_weight;
		KeySlots slots;
		std::vector<uint32_t> one[2], ends[2], end_key[2];
	};
	auto join_group = [&](size_t g, Scratch &scratch) {
		auto &first = scratch.first;
		auto &row_key = scratch.row_key;
		auto &row_weight = scratch.row_weight;
		auto &slots = scratch.slots;
		first.clear();
		row_key.clear();
		row_weight.clear();
		size_t size = 0;
		for (size_t c = 0; c < chunks.size(); c++) {
			size += rows_of(c, 0, g).size();
		}
		slots.Reset(size);
		first.reserve(size);
		row_key.reserve(size);
		if (weighted) {
			row_weight.reserve(size);
		}
		// A group stops at the query's interrupt, looked at every 65k rows; the caller then throws.
		uint64_t step = 0;
		auto stopped = [&]() { return (++step & 0xFFFF) == 0 && interrupted.load(std::memory_order_relaxed); };
		auto hash_of = [&](uint32_t id) { return first[id].chunk->Hash(*first[id].row); };
		auto find = [&](const EdgeParts &chunk, const Row &row, uint64_t hash, bool add) {
			auto probe = EdgeParts::ProbeOf(row, chunk.text, hash);
			auto same = [&](uint32_t other) { return first[other].chunk->Text(*first[other].row) == probe.Text(); };
			if (!add) {
				return slots.Find(probe, same);
			}
			auto id = slots.Insert(probe, static_cast<uint32_t>(first.size()), same, hash_of);
			if (id == first.size()) {
				first.push_back(Scratch::First {&chunk, &row});
			}
			return id;
		};
		// Each row's hash is made once, AHEAD rows before its probe, when its slot is fetched.
		uint64_t ahead[RING];
		auto begin = [&](const EdgeParts &chunk, const EdgeParts::Rows &rows) {
			for (size_t i = 0; i < AHEAD && i < rows.size(); i++) {
				ahead[i] = chunk.Hash(rows[i]);
			}
		};
		auto fetch = [&](const EdgeParts &chunk, const EdgeParts::Rows &rows, size_t i) {
			if (i + AHEAD < rows.size()) {
				auto hash = chunk.Hash(rows[i + AHEAD]);
				ahead[(i + AHEAD) & (RING - 1)] = hash;
				slots.Prefetch(KeyProbe {hash, 0, 0, nullptr, 0});
			}
			return ahead[i & (RING - 1)];
		};
		for (size_t c = 0; c < chunks.size(); c++) {
			auto &chunk = *chunks[c];
			auto &rows = rows_of(c, 0, g);
			begin(chunk, rows);
			for (size_t i = 0; i < rows.size(); i++) {
				if (stopped()) {
					return;
				}
				auto hash = fetch(chunk, rows, i);
				auto &row = rows[i];
				row_key.push_back(find(chunk, row, hash, true));
				if (weighted) {
					row_weight.push_back(chunk.weight[row.node]);
				}
			}
		}
		auto keys = first.size();
		// While each key has one edge row and at most one row in each bridge (edges as a table of edges and two
		// functional relationships hold them), its ends are kept by key and the edges read off in key order, as
		// the general join below would give them; a key met twice sends the bridges' rows to the general join.
		auto &one = scratch.one;
		auto &ends = scratch.ends;
		auto &end_key = scratch.end_key;
		for (size_t side = 0; side < 2; side++) {
			ends[side].clear();
			end_key[side].clear();
		}
		bool halted = false;
		// Reads the bridges' rows into `one` (`general` false; false at a key met twice) or into `ends`.
		auto read_ends = [&](bool general) {
			for (size_t side = 0; side < 2; side++) {
				for (size_t c = 0; c < chunks.size(); c++) {
					auto &number = *numbers[c];
					auto &rows = rows_of(c, side + 1, g);
					begin(*chunks[c], rows);
					for (size_t i = 0; i < rows.size(); i++) {
						if (stopped()) {
							halted = true;
							return false;
						}
						auto hash = fetch(*chunks[c], rows, i);
						auto &row = rows[i];
						// An end found among no node keys numbered first has no id.
						auto node = row.node == NO_KEY ? NO_KEY : number[row.node];
						if (node == NO_KEY) {
							continue; // an end that is no node makes no edge
						}
						auto id = find(*chunks[c], row, hash, false);
						if (id == NO_KEY) {
							continue;
						}
						if (general) {
							ends[side].push_back(node);
							end_key[side].push_back(id);
						} else if (one[side][id] != NO_KEY) {
							return false;
						} else {
							one[side][id] = node;
						}
					}
				}
			}
			return true;
		};
		auto &out = joined[g];
		if (keys == row_key.size()) {
			one[0].assign(keys, NO_KEY);
			one[1].assign(keys, NO_KEY);
			if (read_ends(false)) {
				// At most one edge per key: the lists take their room once.
				out.src.reserve(keys);
				out.dst.reserve(keys);
				if (weighted) {
					out.weight.reserve(keys);
				}
				for (size_t id = 0; id < keys; id++) {
					if (one[0][id] != NO_KEY && one[1][id] != NO_KEY) {
						out.src.push_back(one[0][id]);
						out.dst.push_back(one[1][id]);
						if (weighted) {
							out.weight.push_back(row_weight[id]);
						}
					}
				}
				return;
			}
		}
		if (halted || !read_ends(true)) {
			return;
		}
		// Per key, its edge rows and its two bridges' rows; one edge per triple.
		auto by_row = CompressedRows::BySource(keys, row_key);
		auto by_source = CompressedRows::BySource(keys, end_key[0]);
		auto by_target = CompressedRows::BySource(keys, end_key[1]);
		for (size_t id = 0; id < keys; id++) {
			for (auto r = by_row.start[id]; r < by_row.start[id + 1]; r++) {
				for (auto s = by_source.start[id]; s < by_source.start[id + 1]; s++) {
					for (auto d = by_target.start[id]; d < by_target.start[id + 1]; d++) {
						if (stopped()) {
							return;
						}
						out.src.push_back(ends[0][by_source.order[s]]);
						out.dst.push_back(ends[1][by_target.order[d]]);
						if (weighted) {
							out.weight.push_back(row_weight[by_row.order[r]]);
						}
					}
				}
			}
		}
	};
	size_t rows = 0;
	for (size_t c = 0; c < chunks.size(); c++) {
		for (size_t g = 0; g < GROUPS; g++) {
			rows += rows_of(c, 0, g).size();
		}
	}
	ForGroupsWith<Scratch>(rows, threads, interrupted, join_group);
	return joined;
}

} // namespace lumo
