//===----------------------------------------------------------------------===//
// lumo: open-addressing tables of integer or text keys
//
// Engines number the keys they read (node keys, instance keys, row ids) in flat tables of slots probed linearly and
// kept at most half full. A slot holds a key's 32-bit id, 24 bits of its hash, its length (255 for any longer key)
// and its first eight bytes (an integer key whole), so that a probe reads the key kept elsewhere only for a text
// longer than eight bytes whose hash bits, length and first bytes all match. Integer keys are hashed by an
// invertible mix, so sequential keys spread over the whole table.
//
// KeySlots holds only the slots: the caller keeps the keys and answers, for an id, its hash and whether it is the
// probed text. KeyTable keeps its keys too, numbers them as first met and renumbers them in key order. An aggregate
// that numbers a chunk's keys as it reads them makes their probes first (ProbeAt, into ChunkProbes), then inserts.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/common/error.hpp"
#include "lumo/common/interrupt_watch.hpp"

#include "duckdb/common/types/hash.hpp"
#include "duckdb/common/types/vector.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo {

//! The id of no key.
constexpr uint32_t NO_KEY = 0xFFFFFFFFu;

//! A key as probed: its hash, the slot bits it must match and, for a text, the text itself.
struct KeyProbe {
	uint64_t hash;
	//! 24 bits of the hash and the length, placed as a slot holds them.
	uint64_t head;
	//! An integer key, or a text's first eight bytes (zero-padded).
	uint64_t word;
	const char *data;
	size_t size;

	static uint64_t Mix(uint64_t h) {
		h ^= h >> 33;
		h *= 0xff51afd7ed558ccdULL;
		h ^= h >> 33;
		h *= 0xc4ceb9fe1a85ec53ULL;
		h ^= h >> 33;
		return h;
	}
	static uint64_t Head(uint64_t hash, size_t size) {
		return ((hash >> 40) << 40) | (static_cast<uint64_t>(std::min<size_t>(size, 255)) << 32);
	}
	static KeyProbe Of(int64_t key) {
		auto hash = Mix(static_cast<uint64_t>(key));
		return KeyProbe {hash, Head(hash, 0), static_cast<uint64_t>(key), nullptr, 0};
	}
	static KeyProbe Of(const char *data, size_t size) {
		uint64_t word = 0;
		std::memcpy(&word, data, std::min<size_t>(size, 8));
		return Of(data, size, word);
	}
	//! A text whose first eight bytes (zero-padded) are `word`. Inlined into the loops that probe every key read.
	__attribute__((always_inline)) static KeyProbe Of(const char *data, size_t size, uint64_t word) {
		// A key of at most eight bytes is its word and length; a longer one is hashed whole.
		auto hash = size <= 8 ? ShortHash(word, size) : Mix(duckdb::Hash(data, size));
		return KeyProbe {hash, Head(hash, size), word, data, size};
	}
	//! The hash of a text of at most eight bytes, whose bytes (zero-padded) are `word`.
	static uint64_t ShortHash(uint64_t word, size_t size) {
		return Mix(word ^ (static_cast<uint64_t>(size) << 59) ^ 0x9E3779B97F4A7C15ULL);
	}
	static KeyProbe Of(std::string_view text) {
		return Of(text.data(), text.size());
	}
	std::string_view Text() const {
		return std::string_view(data, size);
	}
};

//! A function called only within lumo, for every key read: hidden from the extension's symbol table, so that calls to
//! it are direct rather than through that table.
#define LUMO_WITHIN __attribute__((visibility("hidden")))

//! The slots of one table; the keys live with the caller.
class KeySlots {
public:
	explicit KeySlots(size_t initial = 16) : slots(Capacity(initial)) {
	}

	size_t Size() const {
		return count;
	}
	void Prefetch(const KeyProbe &p) const {
		__builtin_prefetch(&slots[static_cast<size_t>(p.hash) & (slots.size() - 1)]);
	}

	//! From now on the table's long steps (growing past millions of keys, taking in another table) stop with
	//! DuckDB's interrupted error once `flag` (the query's interrupt flag) is up; the table is left as it was. Only
	//! for a table that lives no longer than the query's connection.
	void StopOn(const std::atomic<bool> &flag) {
		interrupted = &flag;
	}
	//! The table stops on no flag any more: for a table kept past its query, which only finds keys from then on.
	void StopOnNothing() {
		interrupted = nullptr;
	}
	//! The bytes the slots take.
	size_t Bytes() const {
		return slots.capacity() * sizeof(Slot);
	}
	//! Step `step` of a long loop: looks at the interrupt flag every 65536 steps, if the table has one.
	void Poll(size_t step) const {
		if (interrupted) {
			ThrowIfInterrupted(*interrupted, step, 1 << 16);
		}
	}

	//! The id of the probed key, or NO_KEY. `same(id)` says whether the key numbered `id` is the probed text; it is
	//! asked only of a text longer than eight bytes whose hash bits, length and first bytes match.
	template <class SAME>
	LUMO_WITHIN uint32_t Find(const KeyProbe &p, SAME &&same) const {
		auto &slot = slots[Locate(p, same)];
		return slot.head == EMPTY ? NO_KEY : Id(slot.head);
	}

	//! The id of the probed key; a key not held yet is recorded as `id`. `hash_of(id)` gives the hash of a key held
	//! already when the table grows (before the probed key is placed, so the caller keeps a new key only after).
	template <class SAME, class HASH_OF>
	LUMO_WITHIN uint32_t Insert(const KeyProbe &p, uint32_t id, SAME &&same, HASH_OF &&hash_of) {
		if ((count + 1) * 2 > slots.size()) {
			Rehash(slots.size() * 2, hash_of);
		}
		auto at = Locate(p, same);
		if (slots[at].head != EMPTY) {
			return Id(slots[at].head);
		}
		slots[at] = Slot {p.head | id, p.word};
		count++;
		return id;
	}

	//! Empties the table and makes room for `keys` keys, in the memory it holds where that is enough: a caller that
	//! fills many small tables in turn takes its slots once.
	void Reset(size_t keys) {
		slots.assign(Capacity(keys), Slot {});
		count = 0;
	}

	//! Room for `keys` keys without growing.
	template <class HASH_OF>
	LUMO_WITHIN void Reserve(size_t keys, HASH_OF &&hash_of) {
		auto wanted = Capacity(keys);
		if (wanted > slots.size()) {
			Rehash(wanted, hash_of);
		}
	}

private:
	struct Slot {
		uint64_t head = EMPTY;
		uint64_t word = 0;
	};
	static constexpr uint64_t EMPTY = ~uint64_t(0);
	static constexpr uint64_t ID_BITS = 0xFFFFFFFFULL;

	static uint32_t Id(uint64_t head) {
		return static_cast<uint32_t>(head & ID_BITS);
	}
	//! A power of two of at least twice `keys`.
	static size_t Capacity(size_t keys) {
		size_t size = 16;
		while (size < 2 * keys) {
			size *= 2;
		}
		return size;
	}
	template <class SAME>
	LUMO_WITHIN size_t Locate(const KeyProbe &p, SAME &same) const {
		auto mask = slots.size() - 1;
		for (auto at = static_cast<size_t>(p.hash) & mask;; at = (at + 1) & mask) {
			auto &slot = slots[at];
			if (slot.head == EMPTY) {
				return at;
			}
			if ((slot.head & ~ID_BITS) == p.head && slot.word == p.word && (p.size <= 8 || same(Id(slot.head)))) {
				return at;
			}
		}
	}
	template <class HASH_OF>
	LUMO_WITHIN void Rehash(size_t size, HASH_OF &hash_of) {
		std::vector<Slot> bigger(size);
		auto mask = size - 1;
		for (size_t i = 0; i < slots.size(); i++) {
			Poll(i);
			auto &slot = slots[i];
			if (slot.head == EMPTY) {
				continue;
			}
			auto at = static_cast<size_t>(hash_of(Id(slot.head))) & mask;
			while (bigger[at].head != EMPTY) {
				at = (at + 1) & mask;
			}
			bigger[at] = slot;
		}
		slots.swap(bigger);
	}

	std::vector<Slot> slots;
	size_t count = 0;
	const std::atomic<bool> *interrupted = nullptr;
};

//! Distinct keys, integers or texts, numbered in the order first met (ids 0, 1, ...), kept with their slots.
class KeyTable {
public:
	//! `too_many` is the message refusing a 4,294,967,295th distinct key.
	KeyTable(bool integer, const char *too_many, size_t initial = 16)
	    : integer(integer), too_many(too_many), slots(initial) {
	}

	bool Integer() const {
		return integer;
	}
	size_t Size() const {
		return slots.Size();
	}
	void Prefetch(const KeyProbe &p) const {
		slots.Prefetch(p);
	}
	//! See KeySlots::StopOn.
	void StopOn(const std::atomic<bool> &flag) {
		slots.StopOn(flag);
	}
	void StopOnNothing() {
		slots.StopOnNothing();
	}
	//! The bytes the table takes, its keys and slots.
	size_t Bytes() const {
		return slots.Bytes() + ints.capacity() * sizeof(int64_t) + bytes.capacity() +
		       offsets.capacity() * sizeof(size_t) + hashes.capacity() * sizeof(uint64_t);
	}

	//! The probed key's id, numbering it when it is new.
	LUMO_WITHIN uint32_t Insert(const KeyProbe &p) {
		auto id = static_cast<uint32_t>(Size());
		if (id >= NO_KEY - 1) {
			auto found = Find(p);
			if (found == NO_KEY) {
				ThrowInvalid(too_many);
			}
			return found;
		}
		auto found = slots.Insert(
		    p, id, [&](uint32_t at) { return Text(at) == p.Text(); }, [this](uint32_t at) { return HashOf(at); });
		if (found == id) {
			if (integer) {
				ints.push_back(static_cast<int64_t>(p.word));
			} else {
				offsets.push_back(bytes.size());
				bytes.insert(bytes.end(), p.data, p.data + p.size);
				hashes.push_back(p.hash);
			}
		}
		return found;
	}
	//! The probed key's id, or NO_KEY.
	LUMO_WITHIN uint32_t Find(const KeyProbe &p) const {
		return slots.Find(p, [&](uint32_t at) { return Text(at) == p.Text(); });
	}

	int64_t Int(uint32_t id) const {
		return ints[id];
	}
	std::string_view Text(uint32_t id) const {
		auto start = offsets[id];
		auto end = id + 1 < offsets.size() ? offsets[id + 1] : bytes.size();
		return std::string_view(bytes.data() + start, end - start);
	}
	//! The key numbered `id`, as a probe of this table or another; a text's hash is the one kept, not made again.
	KeyProbe Probe(uint32_t id) const {
		if (integer) {
			return KeyProbe::Of(ints[id]);
		}
		auto text = Text(id);
		uint64_t word = 0;
		std::memcpy(&word, text.data(), std::min<size_t>(text.size(), 8));
		return KeyProbe {hashes[id], KeyProbe::Head(hashes[id], text.size()), word, text.data(), text.size()};
	}
	//! The key numbered `id` of another table, as a probe of this one.
	static KeyProbe ProbeOf(const KeyTable &other, uint32_t id) {
		return other.Probe(id);
	}
	//! Takes in another table's keys: per id there, the key's id here.
	std::vector<uint32_t> Absorb(const KeyTable &other) {
		std::vector<uint32_t> renumber(other.Size());
		for (uint32_t id = 0; id < renumber.size(); id++) {
			slots.Poll(id);
			renumber[id] = Insert(ProbeOf(other, id));
		}
		return renumber;
	}
	//! Room for `keys` keys in all without growing, and for `bytes` more bytes of text.
	void Reserve(size_t keys, size_t bytes) {
		slots.Reserve(keys, [this](uint32_t at) { return HashOf(at); });
		if (integer) {
			ints.reserve(keys);
		} else {
			offsets.reserve(keys);
			hashes.reserve(keys);
			this->bytes.reserve(this->bytes.size() + bytes);
		}
	}
	//! The bytes of text the table keeps.
	size_t TextBytes() const {
		return bytes.size();
	}
	//! Takes in the keys of `tables` (all of this table's kind) one table after another, on the calling thread, each
	//! key's slot fetched a few keys ahead: per table, its ids' ids here (`renumber`). For a few hundred thousand
	//! keys this is quicker than Merge, whose parts and threads pay off only on larger tables.
	void AbsorbAll(const std::vector<const KeyTable *> &tables, std::vector<std::vector<uint32_t>> &renumber);
	//! One table of the keys of `tables` (at least one, all of one kind, read by no one else meanwhile), and per
	//! table its ids' numbers there (`renumber`). The keys are split by hash into parts that up to `threads` threads
	//! number at once, each part in slots of its own; the merged table then takes the parts' keys in turn, so each
	//! distinct key is inserted there once. The merged table stops on `interrupted`, as its long steps do.
	static KeyTable Merge(const std::vector<const KeyTable *> &tables, size_t threads,
	                      const std::atomic<bool> &interrupted, std::vector<std::vector<uint32_t>> &renumber);
	//! Puts distinct ids in the order of their keys (texts byte by byte, as DuckDB orders them).
	void SortIds(std::vector<uint32_t> &ids) const;
	//! Per id, the key's position among all the keys in key order.
	std::vector<uint32_t> Ranks() const {
		std::vector<uint32_t> order(Size());
		for (uint32_t id = 0; id < order.size(); id++) {
			order[id] = id;
		}
		SortIds(order);
		std::vector<uint32_t> rank(Size());
		for (uint32_t i = 0; i < order.size(); i++) {
			rank[order[i]] = i;
		}
		return rank;
	}

private:
	uint64_t HashOf(uint32_t id) const {
		return integer ? KeyProbe::Mix(static_cast<uint64_t>(ints[id])) : hashes[id];
	}

	bool integer;
	const char *too_many;
	KeySlots slots;
	std::vector<int64_t> ints;
	//! Texts end to end; key `id` starts at offsets[id].
	std::vector<char> bytes;
	std::vector<size_t> offsets;
	std::vector<uint64_t> hashes;
};

//! Appends `ids`, numbers of another table, to `into` as numbers of this one: `renumber` is what Absorb gave.
inline void AppendRenumbered(std::vector<uint32_t> &into, const std::vector<uint32_t> &ids,
                             const std::vector<uint32_t> &renumber) {
	for (auto id : ids) {
		into.push_back(renumber[id]);
	}
}

//! The probe of the key at `index` of a key column read as BIGINT (`integer`) or as VARCHAR. Made for every key of
//! every row read: always inlined, since a call (through the extension's symbol table) costs as much as the probe.
__attribute__((always_inline)) inline KeyProbe ProbeAt(const duckdb::UnifiedVectorFormat &format, duckdb::idx_t index, bool integer) {
	if (integer) {
		return KeyProbe::Of(duckdb::UnifiedVectorFormat::GetData<int64_t>(format)[index]);
	}
	auto &text = duckdb::UnifiedVectorFormat::GetData<duckdb::string_t>(format)[index];
	auto size = text.GetSize();
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	if (size <= duckdb::string_t::INLINE_LENGTH && duckdb::string_t::INLINE_LENGTH >= 8) {
		// An inlined text lies within the value: its first eight bytes are read whole and cut to its length.
		uint64_t word;
		std::memcpy(&word, text.GetData(), 8);
		if (size < 8) {
			word &= (uint64_t(1) << (8 * size)) - 1;
		}
		return KeyProbe::Of(text.GetData(), size, word);
	}
#endif
	return KeyProbe::Of(text.GetData(), size);
}

//! A chunk's keys, read in two passes: the first makes every key's probe and fetches its slot ahead, the second
//! inserts them, finding their slots in cache. Per row: the probes of its two keys and what the row is (`skipped`
//! for a row that adds nothing). The buffers stay with the thread from chunk to chunk.
template <class KIND>
struct ChunkProbes {
	std::vector<KeyProbe> from, to;
	std::vector<KIND> kind;

	//! This thread's buffers, ready for a chunk of `count` rows, each `skipped` until the first pass says.
	static ChunkProbes &ForChunk(duckdb::idx_t count, KIND skipped) {
		static thread_local ChunkProbes probes;
		if (probes.from.size() < count) {
			probes.from.resize(count);
			probes.to.resize(count);
		}
		probes.kind.assign(count, skipped);
		return probes;
	}
};

} // namespace lumo
