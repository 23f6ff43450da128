//===----------------------------------------------------------------------===//
// lumo: a relaxation's graph, kept from one evaluation to the next
//
// lumo_datalog_relax reads every edge of a min/max value relation's rules, numbers their integer keys and groups
// the edges by source. From the change, the same edges are there again, and only the rows appended since are new:
// the evaluation keeps the graph the last one built (in its record, so that it lives exactly as long as the marks
// that say which rows it was built from) and hands it to the aggregate with the new edges only. The graph is never
// changed once made: an evaluation that reads new edges makes a graph of its own, sharing the old one's core and
// carrying the new edges beside it until they are many.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/common/key_table.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace lumo {
namespace datalog {

//! The keys numbered and the edges grouped by source when the graph was first read.
struct RelaxCore {
	explicit RelaxCore(const char *too_many) : keys(true, too_many) {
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

struct RelaxGraph {
	std::shared_ptr<const RelaxCore> core;
	//! Keys first met after the core was read, numbered from core->size on.
	std::vector<int64_t> more_keys;
	//! Edges read after the core, numbered alike.
	std::vector<uint32_t> source, target;
	std::vector<double> operand;
	std::vector<uint8_t> how;

	//! Whether reading the graph afresh would cost little more than carrying its later edges on.
	bool Worn() const {
		return source.size() * 8 > core->target.size() + 1024 || more_keys.size() * 8 > core->size + 1024;
	}
};

//! One lumo_datalog_relax call's graph: what it starts from (none: it reads every edge) and what it leaves, met
//! under a handle the evaluation names in the call. Closing the slot forgets the handle.
class RelaxGraphSlot {
public:
	explicit RelaxGraphSlot(std::shared_ptr<const RelaxGraph> from);
	~RelaxGraphSlot();
	RelaxGraphSlot(const RelaxGraphSlot &) = delete;
	RelaxGraphSlot &operator=(const RelaxGraphSlot &) = delete;

	int64_t Handle() const {
		return handle;
	}
	//! What the call left, once it has run (null when it made none).
	std::shared_ptr<const RelaxGraph> Made() const;

private:
	int64_t handle;
};

} // namespace datalog
} // namespace lumo
