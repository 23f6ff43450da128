// lumo: running a planned problem's queries a few at a time ahead of the program's reading of their rows. Each query
// is handed to DuckDB as a pending query on a connection of its own, which schedules its work on DuckDB's workers at
// once; the program's reading then waits for the rows it needs while the next queries run.
#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/solver/linear_program.hpp"

#include "duckdb/main/pending_query_result.hpp"

#include <algorithm>

namespace lumo {

using namespace duckdb;

namespace {

//! How many queries run ahead of the one whose rows are read: enough to keep DuckDB's workers busy, few enough that
//! the rows held at once stay those of a handful of queries.
constexpr size_t QUERIES_AHEAD = 4;

} // namespace

struct PlanQueries::Started {
	std::string sql;
	unique_ptr<Connection> con;
	unique_ptr<PendingQueryResult> pending;
	bool taken = false;
};

PlanQueries::PlanQueries(DatabaseInstance &db_p) : db(db_p), checks(db_p) {
}

PlanQueries::~PlanQueries() {
	// Queries started but never read (an earlier one failed) stop rather than run on.
	Interrupt();
}

void PlanQueries::Expect(const PlannedProblem &plan) {
	for (auto &var : plan.variables) {
		expected.push_back(var.instance_sql);
	}
	for (auto &con_plan : plan.constraints) {
		for (auto &q : con_plan.queries) {
			expected.push_back(q.sql);
		}
	}
	for (auto &q : plan.objective) {
		expected.push_back(q.sql);
	}
}

void PlanQueries::StartThrough(size_t last) {
	while (started.size() <= last && started.size() < expected.size()) {
		auto query = make_uniq<Started>();
		query->sql = expected[started.size()];
		query->con = make_uniq<Connection>(db);
		query->pending = query->con->PendingQuery(query->sql, false);
		std::lock_guard<std::mutex> guard(lock);
		started.push_back(std::move(query));
	}
}

unique_ptr<MaterializedQueryResult> PlanQueries::Take(const std::string &context, const std::string &sql) {
	// The first query of that text not read yet (two parts of a problem may read the same query).
	size_t index = 0;
	while (index < expected.size() && (expected[index] != sql || (index < started.size() && started[index]->taken))) {
		index++;
	}
	if (index == expected.size()) {
		// Not one of the plan's queries: run it on its own.
		return RunChecked(checks, context, sql);
	}
	StartThrough(index + QUERIES_AHEAD);
	auto &query = *started[index];
	query.taken = true;
	auto pending = std::move(query.pending);
	if (pending->HasError()) {
		ThrowInvalid(context + ": " + pending->GetError());
	}
	auto result = pending->Execute();
	if (result->HasError()) {
		ThrowInvalid(context + ": " + result->GetError());
	}
	{
		std::lock_guard<std::mutex> guard(lock);
		query.con.reset();
	}
	return unique_ptr_cast<QueryResult, MaterializedQueryResult>(std::move(result));
}

void PlanQueries::Interrupt() {
	std::lock_guard<std::mutex> guard(lock);
	checks.Interrupt();
	for (auto &query : started) {
		if (query->con) {
			query->con->Interrupt();
		}
	}
}

} // namespace lumo
