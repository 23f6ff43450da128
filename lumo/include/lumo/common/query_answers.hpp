//===----------------------------------------------------------------------===//
// lumo: answers one statement computes once and reads back row by row
//
// An aggregate computes a whole answer (a walk, a graph algorithm's values) and hands the statement a handle; a
// second function reads that answer row by row through the handle. The answers live with the connection and are
// dropped when the query ends, so a handle never outlives its statement and a forged one finds nothing.
//===----------------------------------------------------------------------===//
#pragma once

#include "duckdb/common/types.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_context_state.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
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
