//===----------------------------------------------------------------------===//
// lumo: a graph kept from one rule evaluation to the next
//
// The in-memory rounds (a closure's walk, a min/max relaxation) read every edge of their rules, number the integer
// keys and group the edges by source. From the change, the same edges are there again, and only the rows appended
// since are new: the evaluation keeps the graph the last one built (in its record, so that it lives exactly as long
// as the marks that say which rows it was built from) and hands it to the aggregate with the new edges only. A
// graph is never changed once made: an evaluation that reads new edges makes one of its own, sharing the old one's
// core and carrying the new edges beside it until they are many.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/common/compressed_rows.hpp"
#include "lumo/common/key_table.hpp"

#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumo {

//! The keys numbered and the edges grouped by source when the graph was first read. Relaxations keep each edge's
//! operand and combine too; a closure's edges have none.
struct GraphCore {
	explicit GraphCore(const char *too_many) : keys(true, too_many) {
	}
	//! Key k is number k - base when dense, else the key table's.
	bool dense = false;
	int64_t base = 0;
	KeyTable keys;
	size_t size = 0;
	//! The edges leaving number u sit at start[u] .. start[u + 1] - 1.
	std::vector<size_t> start;
	std::vector<uint32_t> target;
	std::vector<double> operand;
	std::vector<uint8_t> how;
};

//! At most this many pairs, and keys, are kept with a closure's graph.
constexpr size_t MOST_KEPT_PAIRS = size_t(1) << 24;

//! A closure's pairs, as numbers of its graph's keys below `size`: the targets of source u at
//! targets[from_start[u] .. from_start[u + 1]), the sources of target v at sources[to_start[v] .. to_start[v + 1]).
//! They are never more than MOST_KEPT_PAIRS, nor their keys.
struct PairsCore {
	size_t size = 0;
	std::vector<uint32_t> from_start, to_start;
	std::vector<uint32_t> targets, sources;

	//! The pairs `each` gives (it calls its argument with a source and a target, and is called twice).
	template <class EACH>
	static std::shared_ptr<PairsCore> Of(size_t size, EACH &&each) {
		auto pairs = std::make_shared<PairsCore>();
		pairs->size = size;
		pairs->from_start.assign(size + 1, 0);
		pairs->to_start.assign(size + 1, 0);
		each([&](uint32_t s, uint32_t t) {
			pairs->from_start[s + 1]++;
			pairs->to_start[t + 1]++;
		});
		for (size_t u = 0; u < size; u++) {
			pairs->from_start[u + 1] += pairs->from_start[u];
			pairs->to_start[u + 1] += pairs->to_start[u];
		}
		pairs->targets.resize(pairs->from_start[size]);
		pairs->sources.resize(pairs->to_start[size]);
		std::vector<uint32_t> from_fill(pairs->from_start.begin(), pairs->from_start.end() - 1);
		std::vector<uint32_t> to_fill(pairs->to_start.begin(), pairs->to_start.end() - 1);
		each([&](uint32_t s, uint32_t t) {
			pairs->targets[from_fill[s]++] = t;
			pairs->sources[to_fill[t]++] = s;
		});
		return pairs;
	}
	size_t Count() const {
		return targets.size();
	}
	//! Whether the pairs are laid out, waiting for the thread that lays them out if one does.
	bool Ready() const {
		return !laid_out.valid() || laid_out.get();
	}
	//! The thread laying the pairs out, if one does (last: destroyed first, it waits for the thread).
	std::shared_future<bool> laid_out;
};

//! A value per number below value.size(), where `held` says the relation holds one for that key.
struct HeldValues {
	std::vector<double> value;
	std::vector<bool> held;
};

struct KeptGraph {
	std::shared_ptr<const GraphCore> core;
	//! Keys first met after the core was read, numbered from core->size on.
	std::vector<int64_t> more_keys;
	//! Edges read after the core, numbered alike (operand and how as the core keeps them).
	std::vector<uint32_t> source, target;
	std::vector<double> operand;
	std::vector<uint8_t> how;
	//! A closure's pairs, when its walk keeps them (see KeptAnswer): those of the core, and those added after it.
	std::shared_ptr<const PairsCore> pairs;
	std::vector<uint32_t> pair_source, pair_target;
	//! With a closure's pairs, or a relaxation's nodes (KeptNodes): which numbers are the concept's nodes
	//! (numbers past the end are not).
	std::shared_ptr<const std::vector<bool>> nodes;
	//! A relaxation's values, when its call keeps them (see KeptAnswer): what the relation holds once written.
	std::shared_ptr<const HeldValues> values;

	//! Carries new edges beside the core (numbered as it numbers keys), with their operands and combines if any.
	void Carry(const std::vector<uint32_t> &from, const std::vector<uint32_t> &to,
	           const std::vector<double> *operands = nullptr, const std::vector<uint8_t> *hows = nullptr) {
		source.insert(source.end(), from.begin(), from.end());
		target.insert(target.end(), to.begin(), to.end());
		if (operands) {
			operand.insert(operand.end(), operands->begin(), operands->end());
			how.insert(how.end(), hows->begin(), hows->end());
		}
	}
	size_t Size() const {
		return core->size + more_keys.size();
	}
	int64_t KeyOf(uint32_t id) const {
		return id >= core->size ? more_keys[id - core->size]
		       : core->dense    ? static_cast<int64_t>(static_cast<uint64_t>(core->base) + id)
		                        : core->keys.Int(id);
	}
	//! Whether reading the graph afresh would cost little more than carrying its later edges on.
	bool Worn() const {
		return source.size() * 8 > core->target.size() + 1024 || more_keys.size() * 8 > core->size + 1024;
	}
	//! The later edges by source (few: sorted rather than laid out over every number).
	GroupedRows LaterEdges() const {
		return GroupedRows(source, Size());
	}
	//! Whether the graph keeps a closure's pairs, laid out and ready to read.
	bool HasPairs() const {
		return pairs && nodes && pairs->Ready();
	}
	//! Whether the pairs added after the core are many enough to fold into a core of their own.
	bool PairsWorn() const {
		return pair_source.size() * 8 > pairs->Count() + 1024;
	}
	//! Calls visit(t) for each pair (u, t) kept; `later` groups the later pairs by source.
	template <class VISIT>
	void EachPairFrom(uint32_t u, const GroupedRows &later, VISIT &&visit) const {
		EachPartner(u, pairs->from_start, pairs->targets, later, pair_target, visit);
	}
	//! Calls visit(s) for each pair (s, v) kept; `later` groups the later pairs by target.
	template <class VISIT>
	void EachPairTo(uint32_t v, const GroupedRows &later, VISIT &&visit) const {
		EachPartner(v, pairs->to_start, pairs->sources, later, pair_source, visit);
	}

private:
	//! The partners of `k`: in the core's rows (`start`, `partners`), then among the later pairs' (`later_partners`).
	template <class VISIT>
	void EachPartner(uint32_t k, const std::vector<uint32_t> &start, const std::vector<uint32_t> &partners,
	                 const GroupedRows &later, const std::vector<uint32_t> &later_partners, VISIT &visit) const {
		if (k < pairs->size) {
			for (auto at = start[k]; at < start[k + 1]; at++) {
				visit(partners[at]);
			}
		}
		later.Each(k, [&](size_t i) { visit(later_partners[i]); });
	}
};

//! What a call keeps of the relation it writes beside its graph: a closure's walk its pairs, a relaxation its
//! values.
//! - NONE: nothing (the graph keeps no pairs, or no values).
//! - WRITTEN: what it reads as held (a closure's pairs, tag 2; a relaxation's values, tag 1), which is all the
//!   relation holds, and what it writes; a closure also which keys are nodes (tag 3).
//! - HELD_AND_WRITTEN: what its graph kept and what it writes; nothing held is read. A closure's walk then also
//!   keeps only the new edges between nodes, and joins the pairs held with them itself (the recursive rule's first
//!   round).
//! - HELD_WRITTEN_AND_EDGES: that, and a rule makes each edge a pair, which the walk does for the new ones.
enum class KeptAnswer : uint8_t { NONE, WRITTEN, HELD_AND_WRITTEN, HELD_WRITTEN_AND_EDGES };

//! What a relaxation does with its graph's nodes (which numbers are the concept's keys).
//! - NONE: the graph keeps none.
//! - READ: it keeps those its graph kept (if any) and those it reads (tag -1).
//! - CHECK: it keeps those its graph kept, and takes only the new edges whose ends are among them.
enum class KeptNodes : uint8_t { NONE, READ, CHECK };

//! A copy of `from` that numbers each list of `keys` into its `ids` (keys it never met after its own, in the order
//! met) and carries `more` edges (numbered so) beside its core. `too_many` refuses a 4,294,967,295th key.
struct KeysToNumber {
	std::vector<int64_t> *keys;
	std::vector<uint32_t> *ids;
};
std::shared_ptr<KeptGraph> ExtendKeptGraph(const KeptGraph &from, const std::vector<KeysToNumber> &lists,
                                           const char *too_many);

//! The kinds of kept graph, by the aggregate that reads them.
constexpr const char *KEPT_RELAX = "relax";
constexpr const char *KEPT_CLOSURE = "closure";

//! One aggregate call's graph: what it starts from (none: it reads every edge) and what it leaves, met under a
//! handle the evaluation names in the call. Each kind of aggregate opens and finds its own kind only. Closing the
//! slot forgets the handle.
class KeptGraphSlot {
public:
	KeptGraphSlot(const std::string &kind, std::shared_ptr<const KeptGraph> from,
	              KeptAnswer kept = KeptAnswer::NONE, KeptNodes nodes = KeptNodes::NONE);
	~KeptGraphSlot();
	KeptGraphSlot(const KeptGraphSlot &) = delete;
	KeptGraphSlot &operator=(const KeptGraphSlot &) = delete;

	int64_t Handle() const {
		return handle;
	}
	//! What the call left, once it has run (null when it made none).
	std::shared_ptr<const KeptGraph> Made() const;

	//! For the aggregate: the graph open under `handle` for `kind` (throws a clear error when there is none) and
	//! what to keep beside it, and what it leaves there.
	static std::shared_ptr<const KeptGraph> From(const std::string &kind, int64_t handle, const std::string &who,
	                                             KeptAnswer *kept = nullptr, KeptNodes *nodes = nullptr);
	//! `deepest`: the last round the call ran, when it counts rounds.
	static void Leave(int64_t handle, std::shared_ptr<const KeptGraph> made, int64_t deepest = 0);
	//! The last round the call ran, once it has run.
	int64_t Deepest() const;

private:
	int64_t handle;
};

} // namespace lumo
