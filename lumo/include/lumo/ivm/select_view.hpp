//===----------------------------------------------------------------------===//
// lumo: non-recursive incremental views over one SELECT
//
// The view keeps its own copy of every base row propagated into it, in a private in-memory database that holds one
// table per base table (same name, same columns); the view's rows are kept beside it with their derivation counts.
// Because the query names each table once, it is linear in every table: the change that a set of rows of table T makes to the
// view is the query evaluated with T replaced by those rows (its twin in the schema lumo_delta), against the copies
// of the other tables. Queries that are not linear in their tables (outer, semi and anti joins, aggregates, windows,
// subqueries, set operations, LIMIT and ORDER BY) are re-evaluated over the copies at the next read after a change.
// Base rows have set semantics; in a 'natural' view a row's payload is its count (1 when it has none), and it stands
// in the copy that many times. Where two tables are joined by an equality of a column of each, each keeps its rows by
// that column too: the change of one row then meets the few rows of the other that its key names, not a scan of the
// other's copy.
//===----------------------------------------------------------------------===//
#pragma once

#include "duckdb.hpp"
#include "duckdb/execution/expression_executor.hpp"
#include "duckdb/parser/query_node/select_node.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumo {

struct SelectColumn {
	std::string name;
	duckdb::LogicalType type;
};

using CountedRows = std::map<std::string, std::pair<std::vector<duckdb::Value>, int64_t>>;

struct SelectTable {
	//! The table's name as the database spells it, and its columns in declared order.
	std::string name;
	std::vector<SelectColumn> columns;
	//! The propagated rows (by row key) and their counts.
	CountedRows rows;
	//! The view's query reading this table from its staging twin (queries kept by deltas).
	std::string delta_sql;
	//! The same with this table's reference a VALUES list of one row's parameters; prepared, and prepared again when
	//! the other tables have grown or shrunk much since (their sizes steer the plan).
	std::string delta_one_sql;
	duckdb::unique_ptr<duckdb::PreparedStatement> delta_one;
	duckdb::idx_t delta_one_rows = 0;
	//! Staged rows into the copy; the copy's rows equal to a staged row out of it.
	std::string add_sql;
	std::string remove_sql;
	//! One-row changes not yet written to the copy (a table's own delta never reads its copy): rows to take out
	//! first, then rows to add.
	CountedRows copy_remove;
	CountedRows copy_add;
	//! A query over this table and one other, joined at its top by `this.x = other.y` (both integer, or both text):
	//! the delta of one row reads only the other table's rows whose y is the row's x, staged in the other's twin.
	//! `probe_value` is x; `probe_table` the other table; `probe_sql` the query reading the row and the staged rows.
	std::string probe_sql;
	duckdb::unique_ptr<duckdb::PreparedStatement> probe;
	//! The probe's query over one row of both tables' columns, planned once and evaluated in process (no statement
	//! runs); null where its plan is not an output over conditions over that row (the prepared probe serves then).
	std::shared_ptr<struct PairPlan> pair;
	duckdb::idx_t probe_value = 0;
	duckdb::idx_t probe_table = 0;
	//! Where another table's deltas probe this one: the rows by the text of their value in `index_column` (NULLs
	//! left out: they equal nothing), as row keys.
	bool indexed = false;
	duckdb::idx_t index_column = 0;
	std::unordered_multimap<std::string, std::string> by_value;
};

struct SelectView {
	std::unique_ptr<duckdb::DuckDB> db;
	std::unique_ptr<duckdb::Connection> con;
	bool natural = false;
	//! SELECT DISTINCT: a present row counts once.
	bool distinct = false;
	//! Kept by deltas; otherwise re-evaluated at the next read after a change (`stale`).
	bool incremental = true;
	bool stale = false;
	//! The whole query, counted per output row.
	std::string full_sql;
	std::vector<SelectColumn> columns;
	std::vector<SelectTable> tables;
	//! The view: output rows (by row key) and their derivation counts.
	CountedRows contents;
	//! What a read's kept copy of the contents must follow: the rows added, taken out or shown with another count
	//! since the last read (by key), and a count that moves when the contents are made anew (a full evaluation, or
	//! more rows changed than a copy of the whole costs).
	std::set<std::string> changed;
	uint64_t generation = 0;
	//! Rows of one table and one sign waiting for the end of the propagate call's chunk.
	duckdb::idx_t batch_table = 0;
	int batch_sign = 0;
	std::vector<std::pair<std::string, std::pair<std::vector<duckdb::Value>, int64_t>>> batch;
	std::set<std::string> batch_keys;
};

//! A VALUES list of one row named `alias`(`names`), its values the parameters from `first` on cast to the columns'
//! types.
duckdb::unique_ptr<duckdb::TableRef> ValuesRow(const std::vector<SelectColumn> &columns,
                                               const std::vector<std::string> &names, const std::string &alias,
                                               duckdb::idx_t first);
//! The query `node` over tables `first` and `second` (named `aliases`, joined at its top) read from one row of both:
//! their columns are the parameters, the first's then the second's, and the join's condition joins the WHERE clause.
//! Empty where a column reference does not name a column of exactly one of the two, or the join is not a plain one.
//! With `table`, the row is that table of the private store's instead (its columns named as the pair's).
std::string PairQuery(const duckdb::SelectNode &node, const std::vector<std::string> &aliases,
                      const std::vector<SelectTable> &tables, duckdb::idx_t first, duckdb::idx_t second,
                      const std::string &table = "");
//! A query over one row, planned: its conditions and its output, as expressions over the row's columns.
struct PairPlan {
	duckdb::vector<duckdb::LogicalType> types;
	duckdb::vector<duckdb::unique_ptr<duckdb::Expression>> conditions;
	duckdb::vector<duckdb::unique_ptr<duckdb::Expression>> outputs;
	//! Made at the first evaluation on the store's connection and kept: setting an executor up costs more than
	//! evaluating the one row.
	duckdb::vector<duckdb::unique_ptr<duckdb::ExpressionExecutor>> condition_executors;
	duckdb::unique_ptr<duckdb::ExpressionExecutor> output_executor;
	duckdb::vector<duckdb::LogicalType> output_types;
};
//! Plans `sql`, a query over one table of the private store (a projection over a filter over the table's rows);
//! null for any other plan, or one that reads anything but the row's columns or calls a volatile function.
std::shared_ptr<PairPlan> PlanPair(duckdb::Connection &con, const std::string &sql);
//! The probe's query of table `first`'s rows (see PairQuery) over a table of the private store that holds one row of
//! both tables' columns, planned (see PlanPair); null where it cannot be.
std::shared_ptr<PairPlan> PlanPairTable(duckdb::Connection &con, duckdb::QueryNode &node,
                                        const std::vector<std::string> &aliases, const struct SelectView &view,
                                        duckdb::idx_t first);
//! The output of `plan` for one row of values (empty when the conditions drop it), evaluated on `con`'s context.
std::vector<duckdb::Value> EvaluatePair(duckdb::Connection &con, PairPlan &plan,
                                        const std::vector<duckdb::Value> &row, bool &kept);
//! Parses and checks the query and opens the view's private store; refuses with "lumo: <fn>: ..." errors.
std::shared_ptr<SelectView> BuildSelectView(duckdb::ClientContext &context, const std::string &fn,
                                            const std::string &sql, bool natural);
//! Queues one propagated row (values of the table's column types; `count` copies in a natural view). Returns false
//! when the row changes nothing (a present row added, an absent one taken out); `queued` takes the count queued.
bool StageSelect(const std::string &fn, SelectView &view, duckdb::idx_t table_index, int sign,
                 std::vector<duckdb::Value> row, int64_t count, int64_t *queued = nullptr);
//! Applies the queued rows to the copies and the view.
void FlushSelect(const std::string &fn, SelectView &view);
//! Applies the queued rows and re-evaluates a view that is not kept by deltas, when a change made it stale.
void RefreshSelect(const std::string &fn, SelectView &view);
//! A row's key among a table's copied rows.
std::string SelectRowKey(const std::vector<duckdb::Value> &row);
//! A natural view's payload: the row's count, 1 when the row carries none.
int64_t RowCount(const std::string &fn, const duckdb::Value &payload);

} // namespace lumo
