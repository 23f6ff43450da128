// lumo: several key tables numbered as one, part by part on a few threads.
#include "lumo/common/key_table.hpp"

#include "lumo/common/in_parallel.hpp"

#include <algorithm>

namespace lumo {

namespace {

//! The parts keys are split into by the top bits of their hashes: enough for a few threads to share the work, few
//! enough that each part's slots stay in cache for a table of a few hundred thousand keys.
constexpr size_t PART_BITS = 6;
constexpr size_t PARTS = size_t(1) << PART_BITS;

//! Fewer keys than this are numbered on the calling thread alone.
constexpr size_t SMALL = 50000;

size_t PartOf(uint64_t hash) {
	return static_cast<size_t>(hash >> (64 - PART_BITS));
}

//! Fewer ids than this are sorted by comparison: a radix sort's passes would take longer.
constexpr size_t RADIX_SORTED = 4096;

//! Sorts `order` by its first members, keeping the order of equal ones: one pass per byte, least significant
//! first, each byte where the members differ (a byte all of them share moves nothing).
void RadixSortByHead(std::vector<std::pair<uint64_t, uint32_t>> &order) {
	using Entry = std::pair<uint64_t, uint32_t>;
	std::vector<size_t> counts(8 * 256, 0);
	for (auto &entry : order) {
		for (size_t b = 0; b < 8; b++) {
			counts[b * 256 + ((entry.first >> (8 * b)) & 0xFF)]++;
		}
	}
	std::vector<Entry> other(order.size());
	for (size_t b = 0; b < 8; b++) {
		auto count = counts.data() + b * 256;
		if (*std::max_element(count, count + 256) == order.size()) {
			continue;
		}
		size_t at = 0;
		for (size_t v = 0; v < 256; v++) {
			auto here = count[v];
			count[v] = at;
			at += here;
		}
		for (auto &entry : order) {
			other[count[(entry.first >> (8 * b)) & 0xFF]++] = entry;
		}
		order.swap(other);
	}
}

} // namespace

void KeyTable::SortIds(std::vector<uint32_t> &ids) const {
	// Sorting the keys beside their ids reads no key through an id: an integer whole, a text by its first eight
	// bytes as one number (byte order is number order), compared whole only where those are equal.
	std::vector<std::pair<uint64_t, uint32_t>> order;
	order.reserve(ids.size());
	for (auto id : ids) {
		uint64_t head = 0;
		if (integer) {
			head = static_cast<uint64_t>(ints[id]) ^ (uint64_t(1) << 63);
		} else {
			auto text = Text(id);
			for (size_t i = 0; i < 8 && i < text.size(); i++) {
				head |= static_cast<uint64_t>(static_cast<uint8_t>(text[i])) << (56 - 8 * i);
			}
		}
		order.emplace_back(head, id);
	}
	auto by_text = [&](const std::pair<uint64_t, uint32_t> &a, const std::pair<uint64_t, uint32_t> &b) {
		return a.first != b.first ? a.first < b.first : !integer && Text(a.second) < Text(b.second);
	};
	if (order.size() < RADIX_SORTED) {
		std::sort(order.begin(), order.end(), by_text);
	} else {
		RadixSortByHead(order);
		// Texts that share their first eight bytes are put in order whole.
		for (size_t start = 0; !integer && start < order.size();) {
			auto end = start + 1;
			while (end < order.size() && order[end].first == order[start].first) {
				end++;
			}
			if (end - start > 1) {
				std::sort(order.begin() + static_cast<std::ptrdiff_t>(start),
				          order.begin() + static_cast<std::ptrdiff_t>(end), by_text);
			}
			start = end;
		}
	}
	for (size_t i = 0; i < order.size(); i++) {
		ids[i] = order[i].second;
	}
}

void KeyTable::AbsorbAll(const std::vector<const KeyTable *> &tables, std::vector<std::vector<uint32_t>> &renumber) {
	size_t keys = Size(), text = 0;
	for (auto table : tables) {
		keys += table->Size();
		text += table->bytes.size();
	}
	Reserve(std::min<size_t>(keys, NO_KEY), text);
	constexpr size_t AHEAD = 8;
	renumber.assign(tables.size(), {});
	for (size_t t = 0; t < tables.size(); t++) {
		auto &other = *tables[t];
		auto size = static_cast<uint32_t>(other.Size());
		auto &ids = renumber[t];
		ids.resize(size);
		for (uint32_t id = 0; id < size; id++) {
			slots.Poll(id);
			if (id + AHEAD < size) {
				Prefetch(other.Probe(id + static_cast<uint32_t>(AHEAD)));
			}
			ids[id] = Insert(other.Probe(id));
		}
	}
}

KeyTable KeyTable::Merge(const std::vector<const KeyTable *> &tables, size_t threads,
                         const std::atomic<bool> &interrupted, std::vector<std::vector<uint32_t>> &renumber) {
	auto count = tables.size();
	size_t keys = 0;
	for (auto table : tables) {
		keys += table->Size();
	}
	if (keys < SMALL) {
		threads = 1; // starting threads would take longer than the work
	}
	// Each table's keys, read in order and dealt out by part: one list per table and part of their hashes, first
	// eight bytes, lengths and ids.
	struct Key {
		uint64_t hash;
		uint64_t word;
		uint32_t size;
		uint32_t id;
	};
	std::vector<std::vector<std::vector<Key>>> dealt(count);
	renumber.assign(count, {});
	InParallel(threads, count, [&](size_t t) {
		auto &table = *tables[t];
		auto size = static_cast<uint32_t>(table.Size());
		auto &parts = dealt[t];
		parts.resize(PARTS);
		for (auto &part : parts) {
			part.reserve(size / PARTS + size / (4 * PARTS) + 16);
		}
		for (uint32_t id = 0; id < size; id++) {
			ThrowIfInterrupted(interrupted, id, 1 << 16);
			auto probe = table.Probe(id);
			parts[PartOf(probe.hash)].push_back(Key {probe.hash, probe.word, static_cast<uint32_t>(probe.size), id});
		}
		renumber[t].resize(size);
	});
	// A dealt key of table t as a probe: its text is read from its table where it is longer than eight bytes, or
	// where the probe is to be inserted (`whole`).
	auto probe_of = [&](size_t t, const Key &key, bool whole) {
		auto data = !tables[t]->integer && (whole || key.size > 8) ? tables[t]->Text(key.id).data() : nullptr;
		return KeyProbe {key.hash, KeyProbe::Head(key.hash, key.size), key.word, data, key.size};
	};
	// Per part, its distinct keys as first met, numbered from 0 in the part; each key's number is written back to its
	// table's renumbering once the parts' offsets are known.
	struct Held {
		uint32_t table;
		const Key *key;
	};
	std::vector<std::vector<Held>> held(PARTS);
	std::vector<std::vector<uint32_t>> local(PARTS);
	InParallel(threads, PARTS, [&](size_t p) {
		size_t most = 0;
		size_t all = 0;
		for (size_t t = 0; t < count; t++) {
			most = std::max(most, dealt[t][p].size());
			all += dealt[t][p].size();
		}
		KeySlots slots(most);
		auto &keys = held[p];
		auto &numbers = local[p];
		numbers.reserve(all);
		auto hash_of = [&](uint32_t other) { return keys[other].key->hash; };
		size_t step = 0;
		for (uint32_t t = 0; t < count; t++) {
			for (auto &key : dealt[t][p]) {
				ThrowIfInterrupted(interrupted, step++, 1 << 16);
				auto probe = probe_of(t, key, false);
				auto same = [&](uint32_t other) {
					return tables[keys[other].table]->Text(keys[other].key->id) == probe.Text();
				};
				auto number = slots.Insert(probe, static_cast<uint32_t>(keys.size()), same, hash_of);
				if (number == keys.size()) {
					keys.push_back(Held {t, &key});
				}
				numbers.push_back(number);
			}
		}
	});
	std::vector<size_t> offset(PARTS + 1, 0);
	for (size_t p = 0; p < PARTS; p++) {
		offset[p + 1] = offset[p] + held[p].size();
	}
	auto &model = *tables[0];
	KeyTable merged(model.integer, model.too_many, std::min<size_t>(offset[PARTS], NO_KEY));
	merged.StopOn(interrupted);
	// The merged table's slots are far larger than a cache: each key's slot is fetched a few keys ahead.
	constexpr size_t AHEAD = 8;
	size_t step = 0;
	for (auto &keys : held) {
		for (size_t k = 0; k < keys.size(); k++) {
			ThrowIfInterrupted(interrupted, step++, 1 << 16);
			if (k + AHEAD < keys.size()) {
				merged.Prefetch(probe_of(keys[k + AHEAD].table, *keys[k + AHEAD].key, false));
			}
			merged.Insert(probe_of(keys[k].table, *keys[k].key, true));
		}
	}
	InParallel(threads, count, [&](size_t t) {
		for (size_t p = 0; p < PARTS; p++) {
			// The part's numbers follow its tables in turn: this table's begin after the earlier tables'.
			size_t at = 0;
			for (size_t earlier = 0; earlier < t; earlier++) {
				at += dealt[earlier][p].size();
			}
			auto add = static_cast<uint32_t>(offset[p]);
			for (auto &key : dealt[t][p]) {
				renumber[t][key.id] = local[p][at++] + add;
			}
		}
	});
	return merged;
}

} // namespace lumo
