// lumo: graphs kept between rule evaluations, and the slots that hand them to the aggregates.
#include "lumo/common/kept_graph.hpp"
#include "lumo/common/error.hpp"

#include <mutex>
#include <random>

namespace lumo {

// Numbers keys against a kept graph and hands graphs between an evaluation and its aggregates.
// ExtendKeptGraph works on a copy, so the graph it starts from stays unchanged, and it turns each
// key list into a list of ids. A KeptGraphSlot opens an entry in a process-wide table under a
// random handle; From reads the input by that handle, Leave stores the result, and the slot reads
// it back until its destructor removes the entry. Access to the table is under open_lock.
std::shared_ptr<KeptGraph> ExtendKeptGraph(const KeptGraph &from, const std::vector<KeysToNumber> &lists,
                                           const char *too_many) {
	auto made = std::make_shared<KeptGraph>(from);
	auto &core = *from.core;
	std::unordered_map<int64_t, uint32_t> more;
	// Added keys are numbered after the core's: with a core of 100 and two added keys, those have
	// ids 100 and 101, and the next new key gets 102.
	for (size_t i = 0; i < made->more_keys.size(); i++) {
		more.emplace(made->more_keys[i], static_cast<uint32_t>(core.size + i));
	}
	for (auto &list : lists) {
		auto &keys = *list.keys;
		auto &ids = *list.ids;
		ids.resize(keys.size());
		for (size_t i = 0; i < keys.size(); i++) {
			auto k = keys[i];
			auto id = NO_KEY;
			if (core.dense) {
				// Unsigned subtraction makes a key below the base wrap to a huge offset, so one
				// comparison checks both ends. With base 10 and size 5, key 12 gives id 2 and key
				// 9 falls outside.
				auto offset = static_cast<uint64_t>(k) - static_cast<uint64_t>(core.base);
				id = offset < core.size ? static_cast<uint32_t>(offset) : NO_KEY;
			} else {
				id = core.keys.Find(KeyProbe::Of(k));
			}
			if (id == NO_KEY) {
				auto found = more.find(k);
				if (found == more.end()) {
					// Keeps new ids below NO_KEY, which would otherwise read as a missing key.
					if (core.size + made->more_keys.size() >= NO_KEY - 1) {
						ThrowInvalid(too_many);
					}
					found = more.emplace(k, static_cast<uint32_t>(core.size + made->more_keys.size())).first;
					made->more_keys.push_back(k);
				}
				id = found->second;
			}
			ids[i] = id;
		}
		// The swap frees the key list's memory at once, where clear() would keep its capacity; the
		// caller's list is empty afterwards.
		std::vector<int64_t>().swap(keys);
	}
	return made;
}

namespace {

struct OpenGraph {
	std::string kind;
	std::shared_ptr<const KeptGraph> from;
	std::shared_ptr<const KeptGraph> made;
	KeptAnswer kept;
	KeptNodes nodes;
	int64_t deepest;
};

std::mutex open_lock;
std::unordered_map<int64_t, OpenGraph> &OpenGraphs() {
	static std::unordered_map<int64_t, OpenGraph> graphs;
	return graphs;
}

} // namespace

KeptGraphSlot::KeptGraphSlot(const std::string &kind, std::shared_ptr<const KeptGraph> from, KeptAnswer kept,
                             KeptNodes nodes) {
	// Unguessable, so that no other statement can name a graph an evaluation has open.
	static std::mt19937_64 numbers = [] {
		std::random_device device;
		return std::mt19937_64((static_cast<uint64_t>(device()) << 32) ^ device());
	}();
	// Also guards the shared generator, which is drawn from below.
	std::lock_guard<std::mutex> guard(open_lock);
	auto &graphs = OpenGraphs();
	do {
		// The shift drops one bit so the handle is never negative; zero and handles still open are
		// drawn again.
		handle = static_cast<int64_t>(numbers() >> 1);
	} while (handle == 0 || graphs.count(handle));
	graphs[handle] = OpenGraph {kind, std::move(from), nullptr, kept, nodes, 0};
}

KeptGraphSlot::~KeptGraphSlot() {
	std::lock_guard<std::mutex> guard(open_lock);
	OpenGraphs().erase(handle);
}

std::shared_ptr<const KeptGraph> KeptGraphSlot::Made() const {
	std::lock_guard<std::mutex> guard(open_lock);
	auto &graphs = OpenGraphs();
	auto open = graphs.find(handle);
	return open == graphs.end() ? nullptr : open->second.made;
}

// The returned shared pointer keeps the graph alive even if its slot closes meanwhile.
std::shared_ptr<const KeptGraph> KeptGraphSlot::From(const std::string &kind, int64_t handle, const std::string &who,
                                                     KeptAnswer *kept, KeptNodes *nodes) {
	std::lock_guard<std::mutex> guard(open_lock);
	auto &graphs = OpenGraphs();
	auto open = graphs.find(handle);
	if (open == graphs.end() || open->second.kind != kind) {
		ThrowInvalid(who + ": no graph is open under handle " + std::to_string(handle));
	}
	if (kept) {
		*kept = open->second.kept;
	}
	if (nodes) {
		*nodes = open->second.nodes;
	}
	return open->second.from;
}

// Does nothing once the slot has closed; a repeated call replaces the earlier result.
void KeptGraphSlot::Leave(int64_t handle, std::shared_ptr<const KeptGraph> made, int64_t deepest) {
	std::lock_guard<std::mutex> guard(open_lock);
	auto &graphs = OpenGraphs();
	auto open = graphs.find(handle);
	if (open != graphs.end()) {
		open->second.made = std::move(made);
		open->second.deepest = deepest;
	}
}

int64_t KeptGraphSlot::Deepest() const {
	std::lock_guard<std::mutex> guard(open_lock);
	auto &graphs = OpenGraphs();
	auto open = graphs.find(handle);
	return open == graphs.end() ? 0 : open->second.deepest;
}

} // namespace lumo
