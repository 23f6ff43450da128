//===----------------------------------------------------------------------===//
// lumo: the linear program of one solve
//
// Columns are decision-variable instances (and binaries the non-linear forms add); each constraint instance keeps
// its own terms and, when it became one linear row, that row's index (for its dual and conflict flag). The matrix is
// column-wise, as HiGHS keeps it.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/common/key_table.hpp"
#include "lumo/solver/highs_library.hpp"
#include "lumo/solver/problem.hpp"

#include "duckdb.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumo {

//! col_var of a column that no decision variable owns.
constexpr size_t AUXILIARY_COLUMN = static_cast<size_t>(-1);

struct InstanceRow {
	size_t constraint = 0;
	std::string key;
	//! The reported key is NULL (a group over a property that holds NULL): reported as NULL, never as "".
	bool key_null = false;
	//! The terms without a variable.
	double constant = 0;
	//! The terms with one, (column, coefficient) in the order read; a column may come more than once, its
	//! coefficients add up.
	std::vector<std::pair<HighsInt, double>> coefs;
	//! An implication's antecedent (an equality), in the same form.
	double ante_constant = 0;
	std::vector<std::pair<HighsInt, double>> ante_coefs;
	//! The linear row this instance became, or -1.
	int64_t linear_row = -1;
	//! Where an infinite constant was read (what it reads and the row's key), or "": such a row is refused unless
	//! the infinity only lifts a bound.
	std::string infinite_read;
};

//! One decision variable's instance key texts to its columns. The texts themselves are the program's `col_key`,
//! which every call passes in.
class KeyIndex {
public:
	void Reserve(size_t count, const std::vector<std::string> &texts);
	//! The column whose key text is `key`, or -1.
	HighsInt Find(std::string_view key, const std::vector<std::string> &texts) const;
	//! Fetches the slot a look-up of `key` starts at into cache.
	void Prefetch(std::string_view key) const;
	//! Records `column`, whose key text is texts[column] and not recorded yet.
	void Insert(HighsInt column, const std::vector<std::string> &texts);

private:
	KeySlots slots;
};

struct LinearProgram {
	std::vector<double> col_lower, col_upper, col_cost;
	std::vector<HighsInt> integrality;
	std::vector<size_t> col_var;
	std::vector<std::string> col_key;
	//! Per decision variable: instance key text -> column.
	std::vector<KeyIndex> var_columns;
	//! Per decision variable: every variable over the same member, itself included.
	std::vector<std::vector<size_t>> var_siblings;
	double offset = 0;
	std::vector<InstanceRow> rows;
	//! Per constraint: no two of its rows report the same key (each row's key is its whole scope).
	std::vector<bool> distinct_keys;
	std::vector<double> row_lower, row_upper;
	//! The matrix by column: column c's entries are a_start[c] up to a_start[c + 1].
	std::vector<HighsInt> a_start, a_index;
	std::vector<double> a_value;
	bool any_integer = false;
};

//! Makes every constraint instance linear (the other forms over added binary columns), adds the special ordered
//! sets, and stores the matrix by column.
void LinearizeRows(const PlannedProblem &plan, LinearProgram &m);

//! The plan's queries, each on a short-lived connection of its own (committed data). A query starts a few queries
//! before the program reads its rows, so that the next ones run while the rows of the first are read; a query's rows
//! are held only from its start until they are read.
class PlanQueries {
public:
	explicit PlanQueries(duckdb::DatabaseInstance &db);
	~PlanQueries();
	//! The connection that checks what the queries read, before any of them starts.
	duckdb::Connection &Checks() {
		return checks;
	}
	//! How many threads read the program's rows at once: DuckDB's thread setting, up to four.
	size_t Readers() const {
		return readers;
	}
	//! The queries, in the order the program reads them.
	void Expect(const PlannedProblem &plan);
	//! The rows of query `sql`, once it has run (from any thread); a failure is the invalid-input error
	//! "lumo: <context>: <error>".
	duckdb::unique_ptr<duckdb::MaterializedQueryResult> Take(const std::string &context, const std::string &sql);
	//! Asks every query that runs to stop (from any thread).
	void Interrupt();

private:
	struct Started;
	void StartThrough(size_t last);

	duckdb::DatabaseInstance &db;
	size_t readers;
	duckdb::Connection checks;
	std::vector<std::string> expected;
	std::vector<std::unique_ptr<Started>> started;
	std::mutex lock;
};

//! Runs the plan's queries and assembles the program.
LinearProgram BuildLinearProgram(PlanQueries &queries, const PlannedProblem &plan);

} // namespace lumo
