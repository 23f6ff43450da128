//===----------------------------------------------------------------------===//
// lumo: evaluating Datalog rules
//
// Stratify the rules by their dependencies, then evaluate each strongly connected component to its fixpoint:
// semi-naively for set relations and idempotent semirings (one variant per recursive read, that read restricted to
// the rows the last round changed), by full rounds for the others. Every round is SQL that DuckDB runs; this code
// only drives the loop. All work happens in staging tables of a short-lived connection; one transaction then
// writes the rule-headed relations back, so a failure leaves every table as it was.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/datalog/rule.hpp"

#include "duckdb.hpp"

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace lumo {
namespace datalog {

struct Component {
	//! Relation names, and the rules heading them, in registration order.
	std::vector<std::string> relations;
	std::vector<size_t> rules;
	bool recursive = false;
};

//! Strongly connected components of the rule-headed relations, dependencies first. Refuses a cycle through
//! negation, or through an aggregation that no semiring covers.
std::vector<Component> Stratify(const std::vector<Rule> &rules);

struct EvaluateOptions {
	int64_t max_iterations = 10000;
	//! The calling query's interrupt flag: once it is up, the evaluation stops with DuckDB's interrupted error
	//! and writes nothing back. Null when nothing can interrupt it.
	const std::atomic<bool> *interrupted = nullptr;
	//! Read and replaced by an evaluation on its own connection: when it still describes the tables, the
	//! evaluation derives only what rows appended since add. Null: always a full evaluation, nothing recorded.
	EvaluationRecord *record = nullptr;
	//! Columns (table and column, lower case) that other rules derive and these rules never read: a mark leaves
	//! them out, so that another group's write-back does not send these rules down the full road.
	std::set<std::pair<std::string, std::string>> unhashed;
	//! The query AST of the one read the evaluation serves, when it serves one: when the read reaches some groups of
	//! rules, only those are brought up to date (see ReadReach in evaluate.cpp). Null: every group.
	const AstNode *read = nullptr;
	//! Set false when groups that the read cannot reach were left as they were.
	bool *complete = nullptr;
};

//! The rows a statement returned, with its column names.
struct Rows {
	Rows() = default;
	explicit Rows(duckdb::MaterializedQueryResult &result);
	std::vector<std::string> names;
	std::vector<std::vector<duckdb::Value>> rows;

	duckdb::idx_t RowCount() const {
		return rows.size();
	}
	duckdb::idx_t ColumnCount() const {
		return names.size();
	}
	duckdb::Value GetValue(duckdb::idx_t column, duckdb::idx_t row) const {
		auto &cells = rows.at(row);
		return column < cells.size() ? cells[column] : duckdb::Value();
	}
};

//! Runs one statement and returns its rows; throws a "lumo: " error when the statement fails.
using Runner = std::function<Rows(const std::string &sql)>;

//! Evaluate `rules` against the committed data of the database, on a short-lived connection of its own whose
//! write-back commits; `provenance` is read and updated.
void Evaluate(duckdb::DatabaseInstance &db, const Catalog &catalog, const std::vector<Rule> &rules,
              Provenance &provenance, const EvaluateOptions &options);

//! Evaluate `rules` through `run`, which runs each statement on the caller's connection inside its open
//! transaction: the evaluation reads what the transaction sees, and its write-back joins the transaction.
void Evaluate(const Runner &run, const Catalog &catalog, const std::vector<Rule> &rules, Provenance &provenance,
              const EvaluateOptions &options);

} // namespace datalog
} // namespace lumo
