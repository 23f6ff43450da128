//===----------------------------------------------------------------------===//
// lumo: what lumo_datalog_relax's two halves share
//
// The call's settings, the rows one call read, and the rounds played over them: relax.cpp reads the rows and writes
// the answer, relax_rounds.cpp plays the rounds.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/common/kept_graph.hpp"
#include "lumo/common/key_table.hpp"

#include "duckdb/function/function.hpp"

#include <memory>
#include <string>
#include <vector>

namespace lumo {
namespace datalog {

constexpr const char *RELAX = "lumo_datalog_relax";
constexpr const char *TOO_MANY_RELAX_KEYS = "lumo_datalog_relax takes at most 4294967294 distinct keys";

//! How an edge's operand w meets the value v of its source, as the rule's head writes it.
enum class Combine : uint8_t { PLUS, TIMES, LEAST_VW, LEAST_WV, GREATEST_VW, GREATEST_WV };

struct RelaxBindData : public duckdb::FunctionData {
	duckdb::ClientContext *context = nullptr;
	bool min = true;
	int64_t max_rounds = 1;
	std::vector<Combine> combines;
	bool integer = false;
	//! The graph the evaluation opened for this call (KeptGraphSlot), or 0.
	int64_t handle = 0;

	duckdb::unique_ptr<duckdb::FunctionData> Copy() const override {
		return duckdb::make_uniq<RelaxBindData>(*this);
	}
	bool Equals(const duckdb::FunctionData &other_p) const override {
		auto &other = other_p.Cast<RelaxBindData>();
		return min == other.min && max_rounds == other.max_rounds && combines == other.combines &&
		       integer == other.integer && handle == other.handle;
	}
};

//! What one thread has read: the rows of values held (with whether each starts the rounds) and the edges. Text
//! keys are numbered in the thread's key table as they come; integer keys are kept as read, and numbered once all
//! are in (NumberKeys).
struct RelaxRows {
	explicit RelaxRows(bool integer) : keys(integer, TOO_MANY_RELAX_KEYS, integer ? 16 : 1 << 15) {
	}
	KeyTable keys;
	std::vector<int64_t> held_int, src_int, dst_int, node_int;
	std::vector<uint32_t> held_key, src, dst, node_key;
	std::vector<double> held_value;
	std::vector<bool> starts;
	std::vector<double> weight;
	//! Per edge: its combine, and whether its operand is NULL (bit 7).
	std::vector<uint8_t> how;
	//! Once numbered: how many numbers, and whether integer key k is number k - base (else the key table's).
	size_t size = 0;
	bool dense = false;
	int64_t base = 0;
};

//! An edge's `how`: the bit that says its operand is NULL, beside its combine.
constexpr uint8_t NULL_OPERAND = 0x80;

//! Per key: its value and the round that gave it (0 for a key the rounds never reached); the last round that gave
//! one.
struct Relaxed {
	std::vector<double> value;
	std::vector<int64_t> round;
	int64_t deepest = 0;
};

//! Plays the rounds over the rows `in` one call read: each key's last value and the round that gave it. `kept` says
//! where the values held come from (the rows read, or the graph `from` too) and whether the graph made keeps the
//! values once relaxed, which the relation then holds; `nodes` what it keeps of the nodes.
Relaxed RunRounds(const RelaxBindData &bind, RelaxRows &in, const KeptGraph *from, KeptAnswer kept, KeptNodes nodes,
                  std::shared_ptr<const KeptGraph> *made);

} // namespace datalog
} // namespace lumo
