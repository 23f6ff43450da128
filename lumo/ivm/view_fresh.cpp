// lumo: a view confirmed against its base tables before a read (see view_store.hpp).
//
// The proxy reports the rows it saw written, but rows also arrive by roads it does not watch: the raw connection,
// cursors, relation methods, appenders, TRUNCATE, another connection. So a view keeps, per base table, the mark of
// the rows it has followed (count and two hash sums, as lumo_table_mark gives them): taken when the view is made and
// moved by each row the proxy reports. A read compares it with the table's mark in the reader's transaction; where
// they differ, a Boolean or natural view is brought to the table's rows. A weighted view's edges carry payloads that
// only its caller knows: lumo_fivm_follows_tables tells that caller when to build it again. DuckDB's last commit
// lets a read skip the marks when nothing was written since the last confirmation and the reader has written
// nothing: every connection of the database counts its commits that wrote (before and after the commit, so that a
// read never takes a commit in flight for one it has seen). The same count per table (table_changes.hpp) spares the
// marks of tables a commit did not write: since the last settled confirmation, a table unwritten keeps its mark, and a
// table only appended to is marked from the end of its confirmed rows on, so a read after a write costs what the
// write added, not what the tables hold. Where the view followed none of those appended rows (they came by a road
// that reported none), the read takes them into the view itself, by the road a reported row takes.
#include "lumo/ivm/view_store.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/key_table.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/functions/function_util.hpp"
#include "lumo/datalog/mark.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/duck_table_entry.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/common/vector_operations/vector_operations.hpp"
#include "duckdb/transaction/meta_transaction.hpp"
#include "duckdb/storage/data_table.hpp"
#include "duckdb/storage/table/scan_state.hpp"
#include "duckdb/transaction/duck_transaction.hpp"
#include "duckdb/transaction/duck_transaction_manager.hpp"

#include <algorithm>
#include <set>

namespace lumo {
namespace ivm {

using namespace duckdb;

namespace {

//! The DuckDB table behind a base table's name; null for a name that is no stored table of DuckDB's.
DuckTableEntry *StoredTable(ClientContext &context, const std::string &name) {
	auto entry = duckdb::Catalog::GetEntry<TableCatalogEntry>(context, INVALID_CATALOG, INVALID_SCHEMA, name,
	                                                  OnEntryNotFound::RETURN_NULL);
	if (!entry || !entry->IsDuckTable()) {
		return nullptr;
	}
	return &entry->Cast<DuckTableEntry>();
}

using Places = std::map<std::string, std::vector<idx_t>>;

//! The marks of the view's base tables in the running transaction, over the columns MarkedColumns names; false when
//! one cannot be marked. `places`, where given, takes where those columns lie in each table's rows.
bool MarkTables(ClientContext &context, const View &view, std::map<std::string, datalog::TableMark> &out,
                Places *places = nullptr) {
	std::vector<datalog::StoredMarkRequest> requests;
	std::vector<std::string> names;
	for (auto &table : view.base_tables) {
		auto entry = StoredTable(context, table.second);
		if (!entry) {
			return false;
		}
		datalog::StoredMarkRequest request;
		request.table = entry;
		request.columns = MarkedColumns(view, table.first, *entry, places ? &(*places)[table.first] : nullptr);
		request.end = 0;
		request.from = std::numeric_limits<int64_t>::min();
		requests.push_back(std::move(request));
		names.push_back(table.first);
	}
	std::vector<std::pair<datalog::TableMark, datalog::TableMark>> marks;
	if (!datalog::MarkStoredTables(context, requests, marks)) {
		return false;
	}
	out.clear();
	for (size_t i = 0; i < names.size(); i++) {
		out[names[i]] = marks[i].second;
	}
	return true;
}

void AddTerm(hugeint_t &sum, uint64_t term, int sign) {
	auto upper = static_cast<uint64_t>(sum.upper);
	if (sign > 0) {
		sum.lower += term;
		upper += sum.lower < term;
	} else {
		auto before = sum.lower;
		sum.lower -= term;
		upper -= before < term;
	}
	sum.upper = static_cast<int64_t>(upper);
}

//! The row's hash as the table mark takes it: the first column's hash with each further column combined in.
uint64_t RowHash(const std::vector<Value> &row) {
	vector<LogicalType> types;
	for (auto &value : row) {
		types.push_back(value.type());
	}
	DataChunk chunk;
	chunk.Initialize(Allocator::DefaultAllocator(), types);
	for (idx_t c = 0; c < row.size(); c++) {
		chunk.SetValue(c, 0, row[c]);
	}
	chunk.SetCardinality(1);
	Vector hashes(LogicalType::HASH, 1);
	VectorOperations::Hash(chunk.data[0], hashes, 1);
	for (idx_t c = 1; c < row.size(); c++) {
		VectorOperations::CombineHash(hashes, chunk.data[c], 1);
	}
	hashes.Flatten(1);
	return FlatVector::GetData<hash_t>(hashes)[0];
}

//! Adds a row (values of its table's column types) to a mark, or takes it out: its columns at `places`, where given
//! and all within the row, else all of them (a row of another shape then moves the mark off the table's).
void AddRow(datalog::TableMark &mark, const std::vector<Value> &row, int sign,
            const std::vector<idx_t> *places = nullptr) {
	uint64_t hash;
	if (places && places->size() != row.size() &&
	    std::all_of(places->begin(), places->end(), [&](idx_t place) { return place < row.size(); })) {
		std::vector<Value> marked;
		for (auto place : *places) {
			marked.push_back(row[place]);
		}
		hash = RowHash(marked);
	} else {
		hash = RowHash(row);
	}
	mark.count += sign > 0 ? 1 : -1;
	AddTerm(mark.sum1, hash, sign);
	AddTerm(mark.sum2, KeyProbe::Mix(hash), sign);
}

//! Per base table (lower case) that only had rows appended since the last confirmation: the row id they start at,
//! and the rows themselves where they were read already.
struct Appended {
	int64_t from = 0;
	bool read = false;
	std::vector<Row> rows;
};
using Appends = std::map<std::string, Appended>;
//! Appended rows up to this many are read for their mark; more are marked by DuckDB's scan, on several threads.
constexpr idx_t FEW_APPENDED = 16 * STANDARD_VECTOR_SIZE;

//! The scan of a stored table's columns: their storage ids and types, and for each column in the table's order its
//! place in the scanned chunk. A generated column is stored nowhere (its id would name the row id): it is not
//! scanned, and its rows hold NULL there, as the committed rows they are compared with do (see CommittedColumns).
struct StoredColumns {
	vector<StorageIndex> ids;
	vector<LogicalType> types;
	std::vector<std::pair<bool, idx_t>> places; //! (scanned, place in the chunk or index into `types` of the NULL)
	std::vector<LogicalType> logical;

	StoredColumns(DuckTableEntry &entry, bool with_row_id) {
		if (with_row_id) {
			ids.emplace_back(COLUMN_IDENTIFIER_ROW_ID);
			types.push_back(LogicalType::ROW_TYPE);
		}
		for (auto &column : entry.GetColumns().Logical()) {
			logical.push_back(column.Type());
			if (column.Generated()) {
				places.emplace_back(false, logical.size() - 1);
				continue;
			}
			places.emplace_back(true, ids.size());
			ids.emplace_back(column.StorageOid());
			types.push_back(column.Type());
		}
	}

	Row Take(DataChunk &chunk, idx_t r) const {
		Row row;
		for (auto &place : places) {
			row.push_back(place.first ? chunk.GetValue(place.second, r) : Value(logical[place.second]));
		}
		return row;
	}
};

//! Every row of a stored table that the running transaction sees, its own writes included.
std::vector<Row> VisibleRows(ClientContext &context, DuckTableEntry &entry) {
	auto &storage = entry.GetStorage();
	auto &transaction = DuckTransaction::Get(context, entry.catalog);
	StoredColumns stored(entry, false);
	auto &ids = stored.ids;
	auto &types = stored.types;
	TableScanState state;
	storage.InitializeScan(context, transaction, state, ids);
	DataChunk chunk;
	chunk.Initialize(context, types);
	std::vector<Row> rows;
	while (true) {
		chunk.Reset();
		storage.Scan(transaction, chunk, state);
		if (chunk.size() == 0) {
			break;
		}
		for (idx_t r = 0; r < chunk.size(); r++) {
			rows.push_back(stored.Take(chunk, r));
		}
	}
	return rows;
}

//! The rows of a stored table from row id `from` on, for a transaction that has written nothing (all it sees is in
//! the table's row groups); `end` takes the row id past the last of them where there are any.
std::vector<Row> RowsFrom(ClientContext &context, DuckTableEntry &entry, int64_t from, int64_t &end) {
	auto &transaction = DuckTransaction::Get(context, entry.catalog);
	StoredColumns stored(entry, true);
	auto &ids = stored.ids;
	auto &types = stored.types;
	std::vector<Row> rows;
	datalog::ScanStoredFrom(transaction, entry.GetStorage(), ids, types, NumericCast<idx_t>(from), [&](DataChunk &chunk) {
		// The scan starts at the vector holding `from`: the row ids are read as they lie, and only the rows kept
		// become values.
		UnifiedVectorFormat rowids;
		chunk.data[0].ToUnifiedFormat(chunk.size(), rowids);
		auto ids = UnifiedVectorFormat::GetData<int64_t>(rowids);
		for (idx_t r = 0; r < chunk.size(); r++) {
			auto rowid = ids[rowids.sel->get_index(r)];
			if (rowid < from) {
				continue;
			}
			end = MaxValue(end, rowid + 1);
			rows.push_back(stored.Take(chunk, r));
		}
	});
	return rows;
}

//! A row as the overlay keys it.
std::vector<std::string> RowTexts(const Row &row) {
	std::vector<std::string> texts;
	for (auto &value : row) {
		texts.push_back(value.IsNull() ? "\x01NULL" : value.ToString());
	}
	return texts;
}

//! Makes the overlay of a table the difference between its committed rows and the rows the running transaction
//! sees: the rows it sees added, the committed rows it no longer sees taken out.
void OverlayVisible(ClientContext &context, View &view, const std::string &lower, DuckTableEntry &entry) {
	static const std::string ctx = "confirming incremental view";
	auto &overlay = view.overlay[lower];
	overlay.clear();
	std::set<std::vector<std::string>> seen;
	for (auto &row : VisibleRows(context, entry)) {
		seen.insert(RowTexts(row));
	}
	Connection con(*context.db);
	auto catalog = QuoteIdent(RunChecked(con, ctx, "SELECT current_database()")->GetValue(0, 0).ToString());
	// Where the transaction made the table again with other columns, no committed row is one of its rows.
	auto list = CommittedColumns(context, con, catalog, entry.name);
	std::set<std::vector<std::string>> held;
	if (!list.empty()) {
		auto committed = RunChecked(con, ctx, "SELECT " + list + " FROM " + catalog + ".main." + QuoteIdent(entry.name));
		for (idx_t r = 0; r < committed->RowCount(); r++) {
			Row row;
			for (idx_t c = 0; c < committed->ColumnCount(); c++) {
				row.push_back(committed->GetValue(c, r));
			}
			held.insert(RowTexts(row));
		}
	}
	// A row both hold is the committed table's own: the overlay carries only what differs.
	for (auto &texts : seen) {
		if (!held.count(texts)) {
			overlay[texts] = 1;
		}
	}
	for (auto &texts : held) {
		if (!seen.count(texts)) {
			overlay[texts] = -1;
		}
	}
}

} // namespace

bool SeesAllCommitted(ClientContext &context, transaction_t &last) {
	auto &catalog = duckdb::Catalog::GetCatalog(context, INVALID_CATALOG);
	if (catalog.IsSystemCatalog() || catalog.GetAttached().IsTemporary() ||
	    !catalog.GetAttached().GetTransactionManager().IsDuckTransactionManager()) {
		return false;
	}
	auto &manager = DuckTransactionManager::Get(catalog.GetAttached());
	auto &transaction = DuckTransaction::Get(context, catalog);
	last = manager.GetLastCommit();
	return !transaction.ChangesMade() && transaction.start_time > last;
}

std::vector<idx_t> CopyPlaces(const View &view, const SelectTable &table, const std::vector<Column> &live) {
	auto lower = Lower(table.name);
	auto read = view.read_columns.find(lower);
	std::vector<idx_t> places;
	for (auto &column : table.columns) {
		idx_t place = 0;
		while (place < live.size() && Lower(live[place].name) != Lower(column.name)) {
			place++;
		}
		if (place == live.size() || live[place].type != column.type) {
			if (view.whole_tables.count(lower) || read == view.read_columns.end() ||
			    read->second.count(Lower(column.name))) {
				ThrowInvalid("incremental view '" + view.name + "' reads column \"" + column.name + "\" " +
				             column.type.ToString() + " of table \"" + table.name +
				             "\", which the table no longer holds: create the view again");
			}
			// A column the query never reads, dropped (or changed) since: its copy holds NULL there.
			place = DConstants::INVALID_INDEX;
		}
		places.push_back(place);
	}
	return places;
}

namespace {

//! The place of base table `lower` among a view over one SELECT's tables; their count where it is none of them.
idx_t SelectTableIndex(const View &view, const std::string &lower) {
	idx_t index = 0;
	while (index < view.select->tables.size() && Lower(view.select->tables[index].name) != lower) {
		index++;
	}
	return index;
}

//! `rows` of base table `entry` as a view over one SELECT keeps them: the columns its copy of the table holds, found
//! by name, in the copy's order. A column added to the table since the view was made is no column of its query, and
//! is left out; a column of the copy that the table no longer holds with its type is NULL in the copy where the query
//! does not read it, and refused where it does (or where what it reads is not known).
//! Gives the rows (read with NULL in each generated column) the values of the generated columns at `places`, as
//! DuckDB computes them from each row's stored columns, a batch of rows to a query.
void ComputeGenerated(ClientContext &context, DuckTableEntry &entry, const std::vector<idx_t> &places,
                      std::vector<Row> &rows) {
	static const std::string ctx = "confirming incremental view";
	auto &columns = entry.GetColumns();
	std::vector<idx_t> generated;
	for (auto place : places) {
		if (place != DConstants::INVALID_INDEX && columns.GetColumn(LogicalIndex(place)).Generated()) {
			generated.push_back(place);
		}
	}
	if (generated.empty() || rows.empty()) {
		return;
	}
	std::string names = "\"__lumo_row\"", computed;
	std::vector<idx_t> stored;
	for (auto &column : columns.Logical()) {
		if (!column.Generated()) {
			names += ", " + QuoteIdent(column.Name());
			stored.push_back(column.Logical().index);
		}
	}
	for (auto place : generated) {
		auto &column = columns.GetColumn(LogicalIndex(place));
		computed += std::string(computed.empty() ? "" : ", ") + "CAST((" + column.GeneratedExpression().ToString() +
		            ") AS " + column.Type().ToString() + ")";
	}
	Connection con(*context.db);
	constexpr idx_t BATCH = 1024;
	for (idx_t from = 0; from < rows.size(); from += BATCH) {
		auto to = MinValue<idx_t>(rows.size(), from + BATCH);
		std::string values;
		for (idx_t r = from; r < to; r++) {
			values += std::string(r > from ? ", " : "") + "(" + std::to_string(r - from);
			for (auto place : stored) {
				auto &value = rows[r][place];
				values += ", CAST(" + value.ToSQLString() + " AS " + value.type().ToString() + ")";
			}
			values += ")";
		}
		auto result = RunChecked(con, ctx, "SELECT " + computed + " FROM (VALUES " + values + ") AS t(" + names +
		                                       ") ORDER BY \"__lumo_row\"");
		for (idx_t r = 0; r < result->RowCount() && from + r < to; r++) {
			for (idx_t g = 0; g < generated.size(); g++) {
				rows[from + r][generated[g]] = result->GetValue(g, r);
			}
		}
	}
}

std::vector<Row> AsCopied(ClientContext &context, const View &view, const SelectTable &table, DuckTableEntry &entry,
                          std::vector<Row> rows) {
	std::vector<Column> live;
	for (auto &column : entry.GetColumns().Logical()) {
		live.push_back({column.Name(), column.Type()});
	}
	auto places = CopyPlaces(view, table, live);
	bool same = live.size() == places.size();
	for (idx_t c = 0; c < places.size(); c++) {
		same = same && places[c] == c;
	}
	ComputeGenerated(context, entry, places, rows);
	if (same) {
		return rows;
	}
	for (auto &row : rows) {
		Row kept;
		for (idx_t c = 0; c < places.size(); c++) {
			kept.push_back(places[c] == DConstants::INVALID_INDEX ? Value(table.columns[c].type)
			                                                        : std::move(row[places[c]]));
		}
		row = std::move(kept);
	}
	return rows;
}

//! Brings a view over one SELECT to the rows its base table `index` holds: the rows it lacks go in, the rows the
//! table no longer holds go out, each by the view's own delta road.
void FollowSelectTable(ClientContext &context, View &view, idx_t index, DuckTableEntry &entry) {
	static const std::string fn = "lumo_fivm_view";
	auto &select = *view.select;
	std::map<std::string, Row> present;
	for (auto &row : AsCopied(context, view, select.tables[index], entry, VisibleRows(context, entry))) {
		auto key = SelectRowKey(row);
		present.emplace(std::move(key), std::move(row));
	}
	std::vector<Row> gone;
	for (auto &row : select.tables[index].rows) {
		if (!present.erase(row.first)) {
			gone.push_back(row.second.first);
		}
	}
	for (auto &row : gone) {
		StageSelect(fn, select, index, -1, std::move(row), 1, nullptr);
	}
	for (auto &row : present) {
		StageSelect(fn, select, index, 1, std::move(row.second), 1, nullptr);
	}
	FlushSelect(fn, select);
}

//! Takes into the view `rows`, appended to its base table `lower` since a confirmation that found the view following
//! the table: a view over one SELECT by its delta road, a Boolean recursive view as rows its next delta derives from
//! (they are committed, so its evaluation reads them anyway).
void FollowAppended(ClientContext &context, View &view, const std::string &lower, DuckTableEntry &entry,
                    std::vector<Row> rows) {
	static const std::string fn = "lumo_fivm_view";
	if (view.select) {
		auto index = SelectTableIndex(view, lower);
		if (index == view.select->tables.size()) {
			return;
		}
		for (auto &row : AsCopied(context, view, view.select->tables[index], entry, std::move(rows))) {
			StageSelect(fn, *view.select, index, 1, std::move(row), 1, nullptr);
		}
		FlushSelect(fn, *view.select);
		return;
	}
	auto overlay = view.overlay.find(lower);
	for (auto &row : rows) {
		auto texts = RowTexts(row);
		if (overlay != view.overlay.end()) {
			// A row propagated as taken out and now written again reads as the table's own.
			auto mark = overlay->second.find(texts);
			if (mark != overlay->second.end()) {
				mark->second = 1;
			}
		}
		if (!view.stale) {
			view.pending[lower].insert(std::move(texts));
		}
	}
}

//! Where the view's base tables stand before any of their rows is read: the count of writing commits, and on the
//! clock of writing commits every table and each base table, with its row slots. `known` is false when a base table
//! is no stored table. `entries` holds each base table's catalog entry as the running transaction sees it, for the
//! rest of the confirmation, which looks none up again.
struct TablesSeen {
	uint64_t writes = 0;
	uint64_t everything = 0;
	bool known = false;
	std::map<std::string, View::Confirmed> tables;
	std::map<std::string, DuckTableEntry *> entries;
};

//! The catalog entry of base table `lower` that `seen` found; looked up where `seen` holds none.
DuckTableEntry *SeenTable(ClientContext &context, const TablesSeen &seen, const std::string &lower,
                          const std::string &name) {
	auto found = seen.entries.find(lower);
	return found != seen.entries.end() ? found->second : StoredTable(context, name);
}

TablesSeen SeeTables(ClientContext &context, const View &view) {
	TablesSeen seen;
	auto &store = Store(context);
	seen.writes = store.writes.load();
	std::vector<const DataTable *> storages;
	std::vector<std::string> names;
	for (auto &table : view.base_tables) {
		auto entry = StoredTable(context, table.second);
		if (!entry) {
			return seen;
		}
		storages.push_back(&entry->GetStorage());
		names.push_back(table.first);
		seen.entries[table.first] = entry;
	}
	std::vector<TableChange> changes;
	seen.everything = store.changes.Read(storages, changes);
	for (size_t i = 0; i < names.size(); i++) {
		auto &table = seen.tables[names[i]];
		table.table = storages[i];
		table.change = changes[i];
		table.slots = storages[i]->GetTotalRows();
	}
	seen.known = true;
	return seen;
}

void AddSum(hugeint_t &sum, const hugeint_t &term) {
	auto lower = sum.lower + term.lower;
	auto upper = static_cast<uint64_t>(sum.upper) + static_cast<uint64_t>(term.upper) + (lower < term.lower);
	sum.lower = lower;
	sum.upper = static_cast<int64_t>(upper);
}

//! The marks of the base tables from the last settled confirmation, for a settled read: a table the clock shows
//! unwritten since keeps its mark, and one it shows only appended to adds the mark of its rows past the mark's end
//! (each commit appends after the rows committed before it, so the rows appended since lie there). False where a
//! table may have changed otherwise, or was replaced.
bool MarksSinceConfirmed(ClientContext &context, const View &view, const TablesSeen &seen,
                         std::map<std::string, datalog::TableMark> &out, Appends *appended) {
	if (!seen.known || view.confirmed_tables.empty() || seen.everything != view.confirmed_everything) {
		return false;
	}
	Appends found;
	std::map<std::string, datalog::TableMark> marks;
	std::vector<datalog::StoredMarkRequest> tails;
	std::vector<std::string> tail_names;
	for (auto &table : view.base_tables) {
		auto kept = view.confirmed_tables.find(table.first);
		auto now = seen.tables.find(table.first);
		if (kept == view.confirmed_tables.end() || now == seen.tables.end() || kept->second.table != now->second.table) {
			return false;
		}
		auto &before = kept->second;
		auto &after = now->second;
		marks[table.first] = before.mark;
		if (after.change.written == before.change.written && after.slots == before.slots) {
			continue;
		}
		if (after.change.rewritten != before.change.rewritten || after.slots < before.slots) {
			return false;
		}
		auto entry = SeenTable(context, seen, table.first, table.second);
		if (!entry || &entry->GetStorage() != before.table) {
			return false;
		}
		auto &tail = found[table.first];
		tail.from = before.mark.end;
		auto followed = view.followed.find(table.first);
		if (appended && followed != view.followed.end() && followed->second.SameRows(before.mark) &&
		    after.slots - before.slots < FEW_APPENDED) {
			// The view will take these rows in: read them once, for their mark too.
			auto &mark = marks[table.first];
			tail.rows = RowsFrom(context, *entry, tail.from, mark.end);
			tail.read = true;
			std::vector<idx_t> places;
			MarkedColumns(view, table.first, *entry, &places);
			for (auto &row : tail.rows) {
				AddRow(mark, row, 1, &places);
			}
			continue;
		}
		datalog::StoredMarkRequest request;
		request.table = entry;
		request.columns = MarkedColumns(view, table.first, *entry);
		request.end = 0;
		request.from = before.mark.end;
		tails.push_back(std::move(request));
		tail_names.push_back(table.first);
	}
	if (!tails.empty()) {
		std::vector<std::pair<datalog::TableMark, datalog::TableMark>> tail_marks;
		if (!datalog::MarkStoredTables(context, tails, tail_marks)) {
			return false;
		}
		for (size_t i = 0; i < tails.size(); i++) {
			auto &mark = marks[tail_names[i]];
			auto &tail = tail_marks[i].second;
			mark.count += tail.count;
			AddSum(mark.sum1, tail.sum1);
			AddSum(mark.sum2, tail.sum2);
			mark.end = MaxValue(mark.end, tail.end);
		}
	}
	out = std::move(marks);
	if (appended) {
		*appended = std::move(found);
	}
	return true;
}

//! The marks of the view's base tables in the running transaction: from the last confirmation where that holds (see
//! MarksSinceConfirmed), else read in full. `appended`, where given, takes the tables that only had rows appended
//! since the confirmation (none when the marks were read in full).
bool CurrentMarks(ClientContext &context, const View &view, const TablesSeen &seen, bool settled,
                  std::map<std::string, datalog::TableMark> &out, Appends *appended = nullptr,
                  Places *places = nullptr) {
	if (settled && MarksSinceConfirmed(context, view, seen, out, appended)) {
		return true;
	}
	if (appended) {
		appended->clear();
	}
	return MarkTables(context, view, out, places);
}

//! Records a confirmation: a settled one, with the marks of the tables it found, lets later reads start from them.
void Confirm(View &view, const TablesSeen &seen, bool settled, const std::map<std::string, datalog::TableMark> &now) {
	view.confirmed = settled;
	view.confirmed_writes = seen.writes;
	if (!settled || !seen.known) {
		return;
	}
	view.confirmed_tables = seen.tables;
	for (auto &table : view.confirmed_tables) {
		auto mark = now.find(table.first);
		if (mark == now.end()) {
			view.confirmed_tables.clear();
			return;
		}
		table.second.mark = mark->second;
	}
	view.confirmed_everything = seen.everything;
}

//! lumo_write_count(): the database's count of writing commits when the running transaction has written nothing and
//! sees every commit (so an answer kept at this count still holds while the count stands); NULL otherwise.
void WriteCount(DataChunk &args, ExpressionState &state, Vector &result) {
	auto &context = state.GetContext();
	auto writes = Store(context).writes.load();
	transaction_t last = 0;
	bool settled = SeesAllCommitted(context, last);
	result.SetVectorType(VectorType::CONSTANT_VECTOR);
	if (!settled) {
		ConstantVector::SetNull(result, true);
		return;
	}
	ConstantVector::GetData<int64_t>(result)[0] = static_cast<int64_t>(writes);
}

} // namespace

void AddWriteCountFunction(FunctionLists &lists) {
	ScalarFunction fun("lumo_write_count", {}, LogicalType::BIGINT, WriteCount);
	fun.SetStability(FunctionStability::VOLATILE);
	lists.scalars.push_back(fun);
}

void FollowTables(ClientContext &context, View &view) {
	view.confirmed = false;
	view.confirmed_tables.clear();
	auto seen = SeeTables(context, view);
	transaction_t last = 0;
	bool settled = SeesAllCommitted(context, last);
	Places places;
	view.followed_known = MarkTables(context, view, view.followed, &places);
	view.marked_places = std::move(places);
	if (view.followed_known && settled) {
		// What the tables hold now is what the view follows: a later read starts from these marks, so rows appended
		// before it are taken in without marking the tables in full.
		Confirm(view, seen, settled, view.followed);
	} else if (view.followed_known && view.kind == Kind::BOOLEAN && !view.select) {
		// Made inside a transaction that sees other rows than the committed tables hold (its own writes, or an older
		// snapshot): the evaluation reads the committed tables, and the overlay carries the difference.
		for (auto &table : view.base_tables) {
			auto entry = SeenTable(context, seen, table.first, table.second);
			if (entry) {
				OverlayVisible(context, view, table.first, *entry);
			}
		}
		view.pending.clear();
		ClearKeptRows(view);
		view.stale = true;
	}
}

void FollowRow(View &view, const std::string &lower, const std::vector<Value> &row, int sign) {
	view.confirmed = false;
	auto mark = view.followed.find(lower);
	if (!view.followed_known || mark == view.followed.end()) {
		return;
	}
	auto places = view.marked_places.find(lower);
	AddRow(mark->second, row, sign, places == view.marked_places.end() ? nullptr : &places->second);
}

bool FollowsTables(ClientContext &context, View &view) {
	if (!view.followed_known) {
		return false;
	}
	auto seen = SeeTables(context, view);
	transaction_t last = 0;
	bool settled = SeesAllCommitted(context, last);
	if (settled && view.confirmed && view.confirmed_writes == seen.writes) {
		return true;
	}
	std::map<std::string, datalog::TableMark> now;
	if (!CurrentMarks(context, view, seen, settled, now)) {
		return false;
	}
	for (auto &table : view.base_tables) {
		auto before = view.followed.find(table.first);
		auto after = now.find(table.first);
		if (before == view.followed.end() || after == now.end() || !before->second.SameRows(after->second)) {
			return false;
		}
	}
	Confirm(view, seen, settled, now);
	return true;
}

void RefuseShadowedTables(ClientContext &context, const View &view, const std::string &name) {
	for (auto &table : view.base_tables) {
		// A statement of the reader finds a temporary object of its connection before the stored table of that name;
		// the view follows and evaluates the stored one, and would answer for rows the reader does not see.
		EntryLookupInfo lookup(CatalogType::TABLE_ENTRY, table.second);
		auto entry = duckdb::Catalog::GetEntry(context, TEMP_CATALOG, DEFAULT_SCHEMA, lookup,
		                                       OnEntryNotFound::RETURN_NULL);
		if (entry) {
			// Refused while binding, before anything ran: the reader's open transaction stays usable.
			ThrowBinder("incremental view '" + name + "' reads '" + table.second + "', which is a temporary " +
			             (entry->type == CatalogType::VIEW_ENTRY ? "view" : "table") +
			             " of the reading connection; an incremental view reads stored tables only: drop it, or read "
			             "the view from another connection");
		}
		// Its search path or USE may lead the reader to a relation of that name elsewhere; the view reads (and
		// follows) the table of the main schema of the database a new connection reads.
		auto found = duckdb::Catalog::GetEntry(context, INVALID_CATALOG, INVALID_SCHEMA, lookup,
		                                       OnEntryNotFound::RETURN_NULL);
		if (!found) {
			continue; // dropped, perhaps on its way back: the read reports it
		}
		auto &catalog = found->ParentCatalog();
		auto &schema = found->ParentSchema().name;
		if (!catalog.GetAttached().IsInitialDatabase() || schema != DEFAULT_SCHEMA) {
			std::string home = "the first database";
			for (auto &database : DatabaseManager::Get(context).GetDatabases(context)) {
				if (database->IsInitialDatabase()) {
					home = database->GetName();
				}
			}
			ThrowBinder("incremental view '" + name + "' reads '" + table.second + "', which the reading connection "
			             "finds as " + catalog.GetName() + "." + schema + "." + found->name + " (its search path or "
			             "USE changed); an incremental view reads " + home + ".main." + table.second +
			             ": set the search path back, or read the view from another connection");
		}
	}
}

namespace {

//! A weighted view's edges carry payloads only its caller knows, so it cannot be evaluated again from the reader's
//! rows: a reader whose transaction sees other rows than the view followed (a commit made after it began, another
//! transaction's rows, its own rows the view was not told of) is refused. A reader that sees every commit and has
//! written nothing reads the committed tables: where they differ from the view, a write reached them by a road that
//! reported none of it, and the caller builds the view again (lumo_fivm_follows_tables).
void RefuseUnseenEdges(ClientContext &context, const View &view) {
	transaction_t last = 0;
	if (SeesAllCommitted(context, last)) {
		return;
	}
	std::map<std::string, datalog::TableMark> now;
	if (!MarkTables(context, view, now)) {
		return; // a base table was dropped or changed into one that cannot be marked: the read reports it
	}
	for (auto &table : view.base_tables) {
		auto before = view.followed.find(table.first);
		auto after = now.find(table.first);
		if (before == view.followed.end() || after == now.end() || before->second.SameRows(after->second)) {
			continue;
		}
		// Refused while binding, before anything ran: the reader's open transaction stays usable.
		ThrowBinder("incremental view '" + view.name + "' holds the rows of '" + table.second + "' as the last write "
		            "reported to it left them, which this transaction does not see (it began before a commit, or "
		            "wrote rows the view was not told of); a weighted view cannot be evaluated from one "
		            "transaction's rows: read it after this transaction ends");
	}
}

} // namespace

void ConfirmFresh(ClientContext &context, View &view) {
	if (!view.followed_known) {
		return;
	}
	if (view.kind != Kind::BOOLEAN && !view.select) {
		RefuseUnseenEdges(context, view);
		return;
	}
	// The counts first: a commit they do not hold yet counts again after it is done, and a commit they hold has its
	// commit time, which a reader that started before it sees past its own start.
	auto seen = SeeTables(context, view);
	transaction_t last = 0;
	bool settled = SeesAllCommitted(context, last);
	// Rows another connection's transaction propagated: the contents may hold rows this reader does not see, whatever
	// the marks say, and every table is taken as this transaction sees it.
	auto reader = context.GetConnectionId();
	bool foreign = std::any_of(view.propagated_in.begin(), view.propagated_in.end(),
	                           [&](connection_t id) { return id != reader; });
	if (settled && view.confirmed && view.confirmed_writes == seen.writes && !foreign) {
		return;
	}
	std::map<std::string, datalog::TableMark> now;
	Appends appended;
	Places places;
	if (!CurrentMarks(context, view, seen, settled, now, &appended, &places)) {
		return; // a base table was dropped or changed into one that cannot be marked: the read reports it
	}
	std::set<std::string> overlaid;
	for (auto &table : view.base_tables) {
		auto before = view.followed.find(table.first);
		auto after = now.find(table.first);
		if (!foreign && before != view.followed.end() && after != now.end() &&
		    before->second.SameRows(after->second)) {
			continue;
		}
		auto entry = SeenTable(context, seen, table.first, table.second);
		if (!entry) {
			return;
		}
		auto tail = appended.find(table.first);
		auto kept = view.confirmed_tables.find(table.first);
		if (!foreign && tail != appended.end() && kept != view.confirmed_tables.end() && before != view.followed.end() &&
		    before->second.SameRows(kept->second.mark)) {
			// Rows were only appended since the confirmation, and the view followed none of them: it takes them now.
			int64_t end = 0;
			FollowAppended(context, view, table.first, *entry,
			               tail->second.read ? std::move(tail->second.rows)
			                                 : RowsFrom(context, *entry, tail->second.from, end));
			continue;
		}
		if (view.select) {
			// Its deltas note the rows they change: the next read takes them into the kept contents.
			auto index = SelectTableIndex(view, table.first);
			if (index < view.select->tables.size()) {
				FollowSelectTable(context, view, index, *entry);
			}
			continue;
		}
		ClearKeptRows(view);
		// A recursive view reads its committed tables at its evaluation, and an open transaction's rows through the
		// overlay; what was propagated for a table that changed gives way to its rows as this transaction sees them.
		if (settled) {
			view.overlay.erase(table.first);
		} else {
			OverlayVisible(context, view, table.first, *entry);
			overlaid.insert(table.first);
		}
		view.pending.clear();
		view.stale = true;
	}
	if (settled && view.stale && !view.select) {
		// The evaluation to come reads the committed tables, which are what this reader sees: rows propagated for
		// them (another connection's open transaction's, or a change of rows that came by a road the view never
		// followed, whose marks can match the reader's once a later write takes them out) have no part in it.
		view.overlay.clear();
	}
	if (!settled && view.stale && !view.select) {
		// The evaluation to come reads the committed tables and this transaction's difference from them through
		// the overlay. A table whose rows the view follows may still differ from its committed rows (a commit the
		// view never took in, undone by this transaction's own write): its overlay is taken too.
		for (auto &table : view.base_tables) {
			if (overlaid.count(table.first)) {
				continue;
			}
			auto entry = SeenTable(context, seen, table.first, table.second);
			if (!entry) {
				return;
			}
			OverlayVisible(context, view, table.first, *entry);
		}
	}
	if (foreign) {
		// The contents are this transaction's now: the committed tables, and its own rows through the overlay.
		view.propagated_in.clear();
		if (!settled) {
			view.propagated_in.insert(reader);
		}
	}
	Confirm(view, seen, settled, now);
	view.followed = std::move(now);
	if (!places.empty()) {
		view.marked_places = std::move(places); // the marks were taken in full: the tables may have changed shape
	}
}

} // namespace ivm

} // namespace lumo
