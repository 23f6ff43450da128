//===----------------------------------------------------------------------===//
// lumo: aggregates that collect their rows whole
//
// An aggregate that must see all its rows before it can answer (a walk, a graph algorithm) gathers them into one
// object per state, made at the state's first row. DuckDB's threads each fill states of their own, which meet in
// Combine: an empty target takes the source's object as it is, else the caller's Merge adds the source's rows to
// the target's. The caller gives the reading of a chunk's rows (Rows) and the merge; the shells are the same, and so
// is the finalize's loop (Answer): each state's rows make one answer, or a clear error when they are too many.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/common/error.hpp"

#include "duckdb/function/aggregate_function.hpp"

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace lumo {

//! OPS gives `static void Rows(Vector inputs[], AggregateInputData &, idx_t count, STATE_OF state_of)`, which adds
//! each row i to the state `state_of(i)` returns, and `static void Merge(COLLECTED &target, COLLECTED &source)`.
template <class COLLECTED, class OPS>
struct CollectingAggregate {
	struct State {
		COLLECTED *collected;
	};

	//! The state's object, made from `args` at its first row. Asked once or twice per row: the making stays out of
	//! line, so that the test inlines into the caller's loop.
	template <class... ARGS>
	static COLLECTED &Of(State &state, ARGS &&...args) {
		if (__builtin_expect(!state.collected, 0)) {
			Make(state, std::forward<ARGS>(args)...);
		}
		return *state.collected;
	}

	template <class... ARGS>
	__attribute__((noinline)) static void Make(State &state, ARGS &&...args) {
		state.collected = new COLLECTED(std::forward<ARGS>(args)...);
	}
	static duckdb::idx_t Size(const duckdb::AggregateFunction &) {
		return sizeof(State);
	}
	static void Initialize(const duckdb::AggregateFunction &, duckdb::data_ptr_t state) {
		reinterpret_cast<State *>(state)->collected = nullptr;
	}
	static void Update(duckdb::Vector inputs[], duckdb::AggregateInputData &input_data, duckdb::idx_t,
	                   duckdb::Vector &states, duckdb::idx_t count) {
		duckdb::UnifiedVectorFormat sdata;
		states.ToUnifiedFormat(count, sdata);
		auto state_ptrs = duckdb::UnifiedVectorFormat::GetData<State *>(sdata);
		OPS::Rows(inputs, input_data, count,
		          [&](duckdb::idx_t i) -> State & { return *state_ptrs[sdata.sel->get_index(i)]; });
	}
	static void SimpleUpdate(duckdb::Vector inputs[], duckdb::AggregateInputData &input_data, duckdb::idx_t,
	                         duckdb::data_ptr_t state, duckdb::idx_t count) {
		auto &single = *reinterpret_cast<State *>(state);
		OPS::Rows(inputs, input_data, count, [&](duckdb::idx_t) -> State & { return single; });
	}
	static void Combine(duckdb::Vector &source, duckdb::Vector &target, duckdb::AggregateInputData &,
	                    duckdb::idx_t count) {
		auto sources = duckdb::FlatVector::GetData<State *>(source);
		auto targets = duckdb::FlatVector::GetData<State *>(target);
		for (duckdb::idx_t i = 0; i < count; i++) {
			auto from = sources[i]->collected;
			if (!from) {
				continue;
			}
			if (!targets[i]->collected) {
				targets[i]->collected = from;
				sources[i]->collected = nullptr;
				continue;
			}
			OPS::Merge(*targets[i]->collected, *from);
		}
	}
	static void Destroy(duckdb::Vector &states, duckdb::AggregateInputData &, duckdb::idx_t count) {
		auto state_ptrs = duckdb::FlatVector::GetData<State *>(states);
		for (duckdb::idx_t i = 0; i < count; i++) {
			delete state_ptrs[i]->collected;
			state_ptrs[i]->collected = nullptr;
		}
	}

	//! The finalize's loop over its `count` states: `run(collected)` computes a state's answer, from an empty object
	//! made from `args` where the state read no row, and `use(i, collected, answer)` writes it out as result row i.
	//! A run that cannot get the memory it needs is refused with `too_large`.
	template <class RUN, class USE, class... ARGS>
	static void Answer(duckdb::Vector &states, duckdb::idx_t count, const std::string &too_large, RUN run, USE use,
	                   const ARGS &...args) {
		duckdb::UnifiedVectorFormat sdata;
		states.ToUnifiedFormat(count, sdata);
		auto state_ptrs = duckdb::UnifiedVectorFormat::GetData<State *>(sdata);
		for (duckdb::idx_t i = 0; i < count; i++) {
			auto &state = *state_ptrs[sdata.sel->get_index(i)];
			// The empty object is made only for a state that read no row: making one may cost as much as a table's
			// first slots.
			std::unique_ptr<COLLECTED> empty;
			if (!state.collected) {
				empty.reset(new COLLECTED(args...));
			}
			auto &in = state.collected ? *state.collected : *empty;
			decltype(run(in)) answer;
			try {
				answer = run(in);
			} catch (std::length_error &) {
				ThrowInvalid(too_large);
			} catch (std::bad_alloc &) {
				ThrowInvalid(too_large);
			}
			use(i, in, answer);
		}
	}

	//! The aggregate, its NULLs handled by Rows.
	static duckdb::AggregateFunction Function(const std::string &name, const duckdb::vector<duckdb::LogicalType> &arguments,
	                                          const duckdb::LogicalType &return_type,
	                                          duckdb::aggregate_finalize_t finalize,
	                                          duckdb::bind_aggregate_function_t bind) {
		return duckdb::AggregateFunction(name, arguments, return_type, Size, Initialize,
		                                 Update, Combine, finalize, duckdb::FunctionNullHandling::SPECIAL_HANDLING,
		                                 SimpleUpdate, bind, Destroy);
	}
};

} // namespace lumo
