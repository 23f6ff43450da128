// lumo: running a planned problem's queries a few at a time ahead of the program's reading of their rows. Each query
// runs on a thread and a connection of its own (and on DuckDB's workers, as any query does); the program's reading
// (from several threads at once) waits for the rows it needs while the next queries run.
#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/solver/linear_program.hpp"

#include "duckdb/main/database.hpp"
#include "duckdb/parallel/task_scheduler.hpp"

#include <algorithm>
#include <thread>

namespace lumo {

using namespace duckdb;

namespace {

//! At most how many threads read the rows (and how many queries run ahead of the ones read): enough to keep
//! DuckDB's workers busy, few enough that the rows held at once stay those of a handful of queries.
constexpr size_t MOST_READERS = 4;

} // namespace

struct PlanQueries::Started {
	std::string sql;
	unique_ptr<Connection> con;
	unique_ptr<MaterializedQueryResult> result;
	//! What stopped the query other than an error of its own result (none when empty).
	std::string failure;
	std::thread runner;
	bool taken = false;
};

PlanQueries::PlanQueries(DatabaseInstance &db_p)
    : db(db_p),
      readers(std::max<size_t>(1, std::min<size_t>(MOST_READERS, static_cast<size_t>(std::max<int32_t>(
                                                                     1, db_p.GetScheduler().NumberOfThreads()))))),
      checks(db_p) {
}

PlanQueries::~PlanQueries() {
	// Queries started but never read (an earlier one failed) stop rather than run on.
	Interrupt();
	for (auto &query : started) {
		if (query->runner.joinable()) {
			query->runner.join();
		}
	}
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
	// Called with the lock held.
	while (started.size() <= last && started.size() < expected.size()) {
		auto query = make_uniq<Started>();
		query->sql = expected[started.size()];
		query->con = make_uniq<Connection>(db);
		auto &run = *query;
		started.push_back(std::move(query));
		run.runner = std::thread([&run]() {
			try {
				run.result = run.con->Query(run.sql);
			} catch (std::exception &ex) {
				run.failure = ex.what();
			}
		});
	}
}

unique_ptr<MaterializedQueryResult> PlanQueries::Take(const std::string &context, const std::string &sql) {
	Started *query = nullptr;
	{
		std::lock_guard<std::mutex> guard(lock);
		// The first query of that text not read yet (two parts of a problem may read the same query).
		size_t index = 0;
		while (index < expected.size() &&
		       (expected[index] != sql || (index < started.size() && started[index]->taken))) {
			index++;
		}
		if (index < expected.size()) {
			// With one thread (DuckDB's setting) no query runs ahead of the one read.
			StartThrough(index + readers - 1);
			query = started[index].get();
			query->taken = true;
		}
	}
	if (!query) {
		// Not one of the plan's queries: run it on its own.
		Connection con(db);
		return RunChecked(con, context, sql);
	}
	query->runner.join();
	auto result = std::move(query->result);
	{
		std::lock_guard<std::mutex> guard(lock);
		query->con.reset();
	}
	if (!query->failure.empty() || !result) {
		ThrowInvalid(context + ": " + query->failure);
	}
	if (result->HasError()) {
		ThrowInvalid(context + ": " + result->GetError());
	}
	return result;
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
