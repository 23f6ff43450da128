//===----------------------------------------------------------------------===//
// lumo: answers one statement computes once and reads back row by row
//
// An aggregate computes a whole answer (a walk, a graph algorithm's values) and hands the statement a handle; a
// second function reads that answer row by row through the handle. The answers live with the connection and are
// dropped when the query ends, so a handle never outlives its statement and a forged one finds nothing. A table
// in-out function that writes answers out as rows shares one loop over its input's handles (WriteAnswerRows).
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/common/error.hpp"

#include "duckdb/common/types.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/function/table_function.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_context_state.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace lumo {

template <class ANSWER>
class QueryAnswers : public duckdb::ClientContextState {
public:
	uint64_t Keep(std::shared_ptr<const ANSWER> answer) {
		std::lock_guard<std::mutex> guard(lock);
		auto handle = ++last;
		answers.emplace(handle, std::move(answer));
		return handle;
	}

	//! The answer behind `handle`, or null when this query holds none by that handle.
	std::shared_ptr<const ANSWER> Find(uint64_t handle) {
		std::lock_guard<std::mutex> guard(lock);
		auto it = answers.find(handle);
		return it == answers.end() ? nullptr : it->second;
	}

	void QueryEnd(duckdb::ClientContext &) override {
		std::lock_guard<std::mutex> guard(lock);
		answers.clear();
	}

private:
	std::mutex lock;
	uint64_t last = 0;
	std::unordered_map<uint64_t, std::shared_ptr<const ANSWER>> answers;
};

//! The connection's answers of one kind, registered under `key` at first use.
template <class ANSWER>
QueryAnswers<ANSWER> &ConnectionAnswers(duckdb::ClientContext &context, const char *key) {
	return *context.registered_state->GetOrCreate<QueryAnswers<ANSWER>>(key);
}

//! What a table in-out function writing answers out as rows keeps from call to call: the input row whose answer
//! it is writing, and that answer (null between answers).
template <class ANSWER>
struct AnswerRowsLocal : public duckdb::LocalTableFunctionState {
	duckdb::idx_t input_row = 0;
	std::shared_ptr<const ANSWER> answer;
};

//! The in-out loop of such a function. The input's first column is a struct whose first field is the handle: a
//! NULL handle gives no rows, and one that names none of `store(context)`'s answers is refused as "name: noun N is
//! not one of this query's nouns". `start(local)` readies a new answer's first row; `write(local, out)` writes rows
//! from output row `out` on, advancing it no further than a full chunk, and says whether the answer is all written.
template <class ANSWER, class LOCAL, class START, class WRITE>
duckdb::OperatorResultType WriteAnswerRows(duckdb::ClientContext &context,
                                           QueryAnswers<ANSWER> &(*store)(duckdb::ClientContext &), const char *name,
                                           const char *noun, LOCAL &local, duckdb::DataChunk &input,
                                           duckdb::DataChunk &output, START start, WRITE write) {
	using namespace duckdb;
	input.Flatten();
	auto &handle_vec = input.data[0];
	auto &field = *StructVector::GetEntries(handle_vec)[0];
	auto handles = FlatVector::GetData<uint64_t>(field);
	idx_t out = 0;
	while (local.input_row < input.size() && out < STANDARD_VECTOR_SIZE) {
		auto r = local.input_row;
		if (!local.answer) {
			if (FlatVector::IsNull(handle_vec, r) || FlatVector::IsNull(field, r)) {
				local.input_row++;
				continue;
			}
			local.answer = store(context).Find(handles[r]);
			if (!local.answer) {
				ThrowInvalid(std::string(name) + ": " + noun + " " + std::to_string(handles[r]) +
				             " is not one of this query's " + noun + "s");
			}
			start(local);
		}
		if (write(local, out)) {
			local.answer.reset();
			local.input_row++;
		}
	}
	output.SetCardinality(out);
	if (local.input_row >= input.size()) {
		local.input_row = 0;
		return OperatorResultType::NEED_MORE_INPUT;
	}
	return OperatorResultType::HAVE_MORE_OUTPUT;
}

//! Whether keys of this type are integers that an int64 holds exactly (so they can be numbered by value).
inline bool IsIntegerKey(const duckdb::LogicalType &type) {
	switch (type.id()) {
	case duckdb::LogicalTypeId::TINYINT:
	case duckdb::LogicalTypeId::SMALLINT:
	case duckdb::LogicalTypeId::INTEGER:
	case duckdb::LogicalTypeId::BIGINT:
	case duckdb::LogicalTypeId::UTINYINT:
	case duckdb::LogicalTypeId::USMALLINT:
	case duckdb::LogicalTypeId::UINTEGER:
		return true;
	default:
		return false;
	}
}

} // namespace lumo
