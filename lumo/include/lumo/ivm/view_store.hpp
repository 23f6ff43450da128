//===----------------------------------------------------------------------===//
// lumo: the incremental views' store, shared by the files of lumo/ivm
//
// ivm.cpp holds the SQL functions; propagate.cpp the propagation of rows into the views; view_store.cpp the store
// and the parsing of schemas, bodies and row texts; view_evaluate.cpp the full evaluation of a view (weighted and
// Boolean) and the refresh before a read; view_delta.cpp the delta road that keeps a Boolean view current from its
// pending rows; kept_rows.cpp the contents kept for reads between changes; undo_log.cpp the record of what an open transaction propagated, taken back on rollback. The model is
// described in ivm.hpp.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ivm/ivm.hpp"
#include "lumo/ivm/select_view.hpp"
#include "lumo/ivm/table_changes.hpp"
#include "lumo/common/key_table.hpp"
#include "lumo/datalog/rule.hpp"

#include "duckdb.hpp"
#include "duckdb/common/types/column/column_data_collection.hpp"

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumo {
namespace ivm {

using Row = std::vector<duckdb::Value>;

struct Column {
	std::string name;
	duckdb::LogicalType type;
};

enum class Kind { BOOLEAN, TROPICAL, REAL, NATURAL };

struct WeightedEdge {
	std::string src;
	std::string tgt;
	double weight;
};

//! Rows of a vector found by their values: the slots of their positions, probed by a hash of the values (NULLs
//! equal). The rows are taken in as the vector grows; the caller clears it when the vector is filled anew.
class RowSlots {
public:
	//! Takes in the rows of `rows` from the first one not held yet.
	void Follow(const std::vector<Row> &rows);
	//! Whether `rows`, as followed, holds `row`.
	bool Holds(const std::vector<Row> &rows, const Row &row) const;
	void Clear();

private:
	KeySlots slots;
	size_t held = 0;
};

//! A row of a view's kept parts (by its place among all their rows) that a read shows otherwise: with another
//! payload, or not at all.
struct KeptPatch {
	duckdb::idx_t place;
	duckdb::Value payload;
	bool gone;
};
//! Patches in the order of their places.
using KeptPatches = std::vector<KeptPatch>;

struct View {
	std::string name;
	//! Tells a view apart from a later one of the same name (undo entries apply to the view they were made on).
	uint64_t id = 0;
	Kind kind = Kind::BOOLEAN;
	std::vector<Column> keys;
	// Boolean: the recursive body and the non-recursive rules, and the tables they read (lower case -> as named).
	std::string body_sql;
	std::vector<std::string> rules;
	std::map<std::string, std::string> base_tables;
	// Boolean: propagated rows the committed tables may not show yet, per table (lower case): row texts -> +1/-1.
	std::map<std::string, std::map<std::vector<std::string>, int>> overlay;
	// Boolean: rows given +1 while the contents were current, per table (lower case); the next read derives what
	// they add (see DeltaBoolean), or evaluates in full when it cannot. The number of full evaluations so far.
	std::map<std::string, std::set<std::vector<std::string>>> pending;
	int64_t evaluations = 0;
	//! Boolean: `rows` found by their values (see RowSlots), as of the full evaluation `slots_evaluations`; a delta
	//! keeps out the rows the view holds already by them.
	RowSlots row_slots;
	int64_t slots_evaluations = -1;
	// Weighted: the edge table (lower case), its source and target column positions; the edges by full row.
	std::string edge_table;
	duckdb::idx_t src_index = 0;
	duckdb::idx_t tgt_index = 0;
	std::map<std::vector<std::string>, WeightedEdge> edges;
	std::map<std::string, std::vector<WeightedEdge>> out;
	std::map<std::string, double> seeds;
	// The contents: key texts -> payload (weighted: derived value; Boolean: the rows).
	bool stale = true;
	std::map<std::string, double> derived;
	std::vector<Row> rows;
	// A non-recursive view over one SELECT ('boolean' or 'natural'); set for those only.
	std::shared_ptr<SelectView> select;
	// Per base table (lower case), the mark of the rows the view has followed, when every table could be marked;
	// whether a read confirmed them when the database's count of writing commits stood at `confirmed_writes` (see
	// view_fresh.cpp).
	std::map<std::string, datalog::TableMark> followed;
	bool followed_known = false;
	//! Boolean recursive: per base table (lower case), the columns its rules read (lower case), and the tables they
	//! read whole or in a way the plan does not tell; a mark covers the columns read (see read_columns.cpp).
	std::map<std::string, std::set<std::string>> read_columns;
	std::set<std::string> whole_tables;
	//! Per base table (lower case), the places of the marked columns in its rows, as of the last full mark.
	std::map<std::string, std::vector<duckdb::idx_t>> marked_places;
	bool confirmed = false;
	uint64_t confirmed_writes = 0;
	//! Per base table (lower case), what that confirmation found: the table, where it stood on the clock of writing
	//! commits and how many row slots it had (both read before its rows), and its mark; and where every table stood.
	//! A later read marks only the rows appended since, where the clock shows nothing but appends.
	struct Confirmed {
		const duckdb::DataTable *table = nullptr;
		TableChange change;
		duckdb::idx_t slots = 0;
		datalog::TableMark mark;
	};
	std::map<std::string, Confirmed> confirmed_tables;
	uint64_t confirmed_everything = 0;
	//! The connections whose open transactions propagated rows into the view since a read last brought it to its
	//! tables. Another connection's rows move the marks it follows by that transaction's rows, which can leave them
	//! equal to a reader's while the contents hold rows the reader does not see (a row deleted that the reader never
	//! saw, and written again): a reader on any other connection takes the view to its tables as it sees them.
	std::set<duckdb::connection_t> propagated_in;
	//! The contents as a read returns them (keys and payload), kept for the reads that follow: a view over one SELECT
	//! keeps the rows added since as one more part and drops them at any other change; a Boolean recursive view's
	//! rows only grow between full evaluations (`scan_evaluations`), and the next read keeps the rows added since
	//! `scan_rows` as one more part; a weighted view's values change key by key between full evaluations, and the
	//! next read takes the keys whose value changed (`changed`) in as patches by place, a new key as one more part.
	std::vector<std::shared_ptr<duckdb::ColumnDataCollection>> scan;
	size_t scan_rows = 0;
	int64_t scan_evaluations = -1;
	//! Weighted and over one SELECT: the place of each key (a weighted view's key text, a SELECT view's row key) among
	//! the kept parts' rows, and the rows a read shows otherwise than the parts hold them.
	std::unordered_map<std::string, duckdb::idx_t> scan_places;
	std::shared_ptr<const KeptPatches> scan_patches;
	//! Weighted: the keys whose derived value changed since the last read.
	std::set<std::string> changed;
};

std::string Lower(const std::string &s);

} // namespace ivm

struct IvmStore {
	std::mutex lock;
	std::map<std::string, ivm::View> views;
	uint64_t next_id = 1;
	//! The commits that wrote, on any connection of the database, each counted before and after it is done.
	std::atomic<uint64_t> writes {0};
	//! The same commits per table (see table_changes.hpp).
	ivm::TableChanges changes;
};

namespace ivm {

// -- the store, schemas, bodies and row texts (view_store.cpp) -------------------------------------------------

//! Whether the running transaction sees every commit and has written nothing: then the committed tables are what
//! it reads, and a confirmation made now holds until the next commit. `last` takes the last commit.
bool SeesAllCommitted(duckdb::ClientContext &context, duckdb::transaction_t &last);
std::shared_ptr<IvmStore> StorePointer(duckdb::ClientContext &context);
IvmStore &Store(duckdb::ClientContext &context);
//! The view of that name; a name that matches no view exactly matches one in another letter case, as table names do.
View &Find(const std::string &fn, IvmStore &store, const std::string &name);

struct Token {
	std::string text;
	bool quoted = false;
};

//! The words and symbols of a schema or a rule's SQL: string literals and comments dropped, quoted names
//! kept as names. False for text the scan does not follow (dollar quoting, an unterminated literal, quoted name or
//! comment), with the reason in `why`.
bool ScanSql(const std::string &sql, std::vector<Token> &out, std::string *why = nullptr);
Kind ParseKind(const std::string &fn, const std::string &semiring);
//! `"a" TYPE, "b" TYPE`: quoted names, each followed by a type that DuckDB's type grammar accepts.
std::vector<Column> ParseSchema(duckdb::ClientContext &context, const std::string &fn, const std::string &schema);
std::vector<Column> TableColumns(duckdb::ClientContext &context, const std::string &table);
//! Where each column of the copy that a view over one SELECT keeps of `table` stands among the table's `live`
//! columns, found by name and type; DConstants::INVALID_INDEX for a column the table no longer holds so that the
//! view's query never reads (NULL in the copy). One it reads, or may read, is refused: the view must be made again.
std::vector<duckdb::idx_t> CopyPlaces(const View &view, const SelectTable &table, const std::vector<Column> &live);
//! The weighted body `SELECT e."tgt" FROM "view" AS p1 JOIN "edge" AS e ON e."src" = p1."pk"`.
void ParseWeightedBody(duckdb::ClientContext &context, const std::string &fn, View &view, const std::string &sql);
//! A row text as a value of `type`; NULL for SQL NULL only (the texts "NULL" and "None" are values like any other).
bool ToValue(duckdb::ClientContext &context, const duckdb::Value &text, const duckdb::LogicalType &type,
             duckdb::Value &out, std::string &error);
//! The text of a non-NULL value as Value::ToString writes it; a VARCHAR's own string without a cast.
std::string ValueString(const duckdb::Value &v);
double ToPayload(const std::string &fn, const duckdb::Value &payload);
//! The integer a key text writes in its one decimal form (no sign on zero, no leading zeros): texts and integers of
//! that form are one to one. False for any other text.
bool DecimalKey(const std::string &text, int64_t &out);

// -- evaluation (view_evaluate.cpp, view_delta.cpp) -------------------------------------------------------------

constexpr double INF = std::numeric_limits<double>::infinity();
using RelaxQueue = std::priority_queue<std::pair<double, std::string>, std::vector<std::pair<double, std::string>>,
                                       std::greater<std::pair<double, std::string>>>;

double Best(const View &view, const std::string &key);
//! Tropical: relax out of the queued keys until no derived value drops (weights are never negative).
void Relax(View &view, RelaxQueue &queue);
int64_t MaxIterations(duckdb::ClientContext &context);
std::string RowLiteral(const std::vector<std::string> &texts, const std::vector<Column> &columns);
//! The rows a base table holds for the view: its committed rows, with the rows propagated inside a still-open
//! transaction added or taken out (only the overlay's rows where the transaction made the table again with other
//! columns). Empty when the overlay holds nothing for the table.
std::string ShadowSql(duckdb::ClientContext &context, duckdb::Connection &con, View &view, const std::string &catalog,
                      const std::string &lower);
//! The select list that reads base table `table`'s committed rows on `con` in the shape the running transaction sees
//! it: its stored columns by name, a typed NULL for a generated one. Empty when the committed table cannot give that
//! shape (the transaction made the table again with other columns).
std::string CommittedColumns(duckdb::ClientContext &context, duckdb::Connection &con, const std::string &catalog,
                             const std::string &table);
//! For each row, whether the committed table holds it (NULLs equal), in one query; none where the committed table
//! is not the one the running transaction sees (made again with other columns).
std::vector<bool> ShownRows(duckdb::ClientContext &context, duckdb::Connection &con, const std::string &catalog,
                            const std::string &table, const std::vector<Column> &columns,
                            const std::vector<const std::vector<std::string> *> &rows);
//! While a delta of `view` runs on this thread (it holds the store's lock), lumo_fivm_view reads the view from the
//! kept parts it was handed, as they stand, without taking the lock.
struct KeptInUse {
	KeptInUse(const View &view, std::vector<std::shared_ptr<duckdb::ColumnDataCollection>> parts);
	~KeptInUse();
	//! The parts in use on this thread for a view of that name (any letter case); null when there are none.
	static const std::vector<std::shared_ptr<duckdb::ColumnDataCollection>> *Find(const std::string &name,
	                                                                              const View **view);

	const View &view;
	std::vector<std::shared_ptr<duckdb::ColumnDataCollection>> parts;
	KeptInUse *outer;
};
//! Adds to a current Boolean view the rows that its pending +1 rows derive; false, changing nothing, where the delta
//! road does not apply (the caller then evaluates in full).
bool DeltaBoolean(duckdb::ClientContext &context, View &view);
//! The names of the working tables of a Boolean view's evaluation and delta: every row so far, and a round's new ones.
constexpr const char *ALL_ROWS = "__lumo_ivm_all";
constexpr const char *NEXT_ROWS = "__lumo_ivm_next";
//! Whether a Boolean view's body grows with its inputs and reads the view exactly once, by name, and nothing else but
//! its base tables (all of them stored tables): a round may then read the rows the last one added alone. `con` binds
//! the body with the view as a temp table of its keys.
bool BodyLinearInView(duckdb::ClientContext &context, duckdb::Connection &con, const View &view);
//! Brings the view's contents up to date before a read.
void Refresh(duckdb::ClientContext &context, View &view);
//! Appends rows to a collection a chunk at a time.
struct RowSink {
	duckdb::ColumnDataCollection &rows;
	duckdb::DataChunk chunk;

	RowSink(duckdb::ColumnDataCollection &rows_p, const duckdb::vector<duckdb::LogicalType> &types) : rows(rows_p) {
		chunk.Initialize(duckdb::Allocator::DefaultAllocator(), types);
	}
	//! A row, and its payload in the column after its values where one is given.
	void Add(const Row &row, const duckdb::Value *payload = nullptr) {
		auto at = chunk.size();
		for (duckdb::idx_t c = 0; c < row.size(); c++) {
			chunk.SetValue(c, at, row[c]);
		}
		if (payload) {
			chunk.SetValue(row.size(), at, *payload);
		}
		chunk.SetCardinality(at + 1);
		if (chunk.size() == STANDARD_VECTOR_SIZE) {
			Flush();
		}
	}
	void Add(const Row &row, const duckdb::Value &payload) {
		Add(row, &payload);
	}
	void Flush() {
		if (chunk.size()) {
			rows.Append(chunk);
			chunk.Reset();
		}
	}
};
//! Sets a weighted view's derived value of a key; the next read takes the change into its kept contents.
void SetDerived(View &view, const std::string &key, double value);

// -- the contents kept for reads (kept_rows.cpp) ----------------------------------------------------------------

//! The types of a read's columns: the keys, then the payload.
duckdb::vector<duckdb::LogicalType> ContentTypes(const View &view);
//! The view's contents as a read returns them: the parts kept for reads (see View::scan), which the read shows with
//! the patches of View::scan_patches; made or brought up to date where they do not hold the contents.
const std::vector<std::shared_ptr<duckdb::ColumnDataCollection>> &KeptRows(duckdb::ClientContext &context, View &view);
//! Drops the kept contents of a view whose change a read does not follow on its own (a weighted view evaluated
//! again).
void DropKeptRows(View &view);
//! Drops a view's kept contents, whatever its kind, and what a read would bring them up to date by.
void ClearKeptRows(View &view);

// -- propagation (propagate.cpp) --------------------------------------------------------------------------------

//! lumo_fivm_propagate(view, table, multiplicity, row, payload): applies each row to its view.
void Propagate(duckdb::DataChunk &args, duckdb::ExpressionState &state, duckdb::Vector &result);
//! The six-argument form, the connection proxy's: a refused row's message is its result instead of an error.
void PropagateReporting(duckdb::DataChunk &args, duckdb::ExpressionState &state, duckdb::Vector &result);

// -- confirmation against the base tables (view_fresh.cpp) ------------------------------------------------------

//! Takes into the view the columns of `tables` (its base tables, lower case) that `sql`, one of its rules, reads as
//! `con` binds it (read_columns.cpp).
void NoteReadColumns(duckdb::Connection &con, const std::string &sql, View &view, const std::set<std::string> &tables);
//! The columns of base table `lower` that the view's marks cover, in the table's order; `places`, where given, takes
//! their places in the table's rows.
std::vector<std::string> MarkedColumns(const View &view, const std::string &lower, duckdb::TableCatalogEntry &entry,
                                       std::vector<duckdb::idx_t> *places = nullptr);
//! Marks the view's base tables as they stand now: what the view follows from here on.
void FollowTables(duckdb::ClientContext &context, View &view);
//! Moves the followed mark of table `lower` by one row the proxy reports written (+1) or taken out (-1); the values
//! are of the table's column types.
void FollowRow(View &view, const std::string &lower, const std::vector<duckdb::Value> &row, int sign);
//! lumo_write_count, the count of writing commits that lets a kept answer skip confirming it (the read checks').
void AddWriteCountFunction(FunctionLists &lists);
//! Before a read: refuses a view one of whose base tables the reader's connection finds as a temporary table or view
//! (a registered frame) of its own, or in another schema or database than the main schema of the database opened
//! first, which a new connection reads (its search path or USE changed): the view's evaluation never reads those.
void RefuseShadowedTables(duckdb::ClientContext &context, const View &view, const std::string &name);
//! Before a read: brings the view to the rows of every base table whose mark is not the one it followed. A weighted
//! view is left as it is (its edges carry payloads only the propagating caller knows, see FollowsTables), and refused
//! to a reader whose transaction sees other rows than it followed.
void ConfirmFresh(duckdb::ClientContext &context, View &view);
//! Whether every base table holds the rows the view followed (rows it was given through the proxy's six-argument
//! form, or that stood when it was made); what lets a weighted view's owner rebuild it where it does not.
bool FollowsTables(duckdb::ClientContext &context, View &view);

// -- undo of a transaction's propagations (undo_log.cpp) ---------------------------------------------------------

//! One change that a propagation made to a view, with what it replaced.
struct UndoEntry {
	enum class Kind { OVERLAY, SEED, EDGE_ADDED, EDGE_REMOVED, SELECT_ROW };
	Kind kind = Kind::OVERLAY;
	std::string view;
	uint64_t view_id = 0;
	//! OVERLAY: the table (lower case) and the row; the overlay's mark before and after (0 none, 1 added, -1 removed).
	//! EDGE_*: the edge's row.
	std::string table;
	std::vector<std::string> texts;
	int before = 0;
	int after = 0;
	//! SEED: the key, its seed before (if any) and after (if any).
	std::string key;
	bool had_before = false;
	double value_before = 0;
	bool has_after = false;
	double value_after = 0;
	//! EDGE_*: the edge.
	WeightedEdge edge;
	//! SELECT_ROW: the table's position, the sign and the row taken, and its count.
	duckdb::idx_t table_index = 0;
	int sign = 0;
	std::vector<duckdb::Value> row;
	int64_t count = 0;
};

//! Takes an edge out of a weighted view (its row and its place in the adjacency lists).
void EraseEdge(View &view, std::map<std::vector<std::string>, WeightedEdge>::iterator existing);
//! Whether the connection is inside a transaction it may still roll back.
bool Undoable(duckdb::ClientContext &context);
//! Records a change for its undo when the connection is inside a transaction it may still roll back.
void RecordUndo(duckdb::ClientContext &context, const std::shared_ptr<IvmStore> &store, UndoEntry entry);

} // namespace ivm
} // namespace lumo
