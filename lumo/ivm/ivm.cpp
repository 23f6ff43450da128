// lumo: incremental views (see ivm.hpp for the model).
#include "lumo/ivm/ivm.hpp"
#include "lumo/ivm/select_view.hpp"
#include "lumo/ivm/view_store.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/state.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/common/types/value.hpp"
#include "duckdb/common/vector_operations/vector_operations.hpp"
#include "duckdb/main/appender.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/transaction/meta_transaction.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <queue>
#include <set>

namespace lumo {

using namespace duckdb;
using namespace ivm;

namespace {

// -- the functions -------------------------------------------------------------------------------------------

void CreateSelect(ClientContext &context, const RowArgs &args) {
	static const std::string fn = "lumo_create_incremental_view";
	auto &name = Required(fn, args, 0, "view name");
	auto &sql = Required(fn, args, 1, "SELECT");
	auto &semiring = Required(fn, args, 2, "semiring");
	if (name.empty() || name.find('\0') != std::string::npos) {
		ThrowInvalid(fn + ": the view name must be a non-empty name");
	}
	auto kind = Lower(semiring);
	if (kind != "boolean" && kind != "natural") {
		ThrowInvalid(fn + ": unknown semiring '" + semiring + "' (expected 'boolean' or 'natural')");
	}
	View view;
	view.name = name;
	view.kind = kind == "natural" ? Kind::NATURAL : Kind::BOOLEAN;
	try {
		view.select = BuildSelectView(context, fn, sql, view.kind == Kind::NATURAL);
	} catch (std::exception &ex) {
		ErrorData error(ex);
		if (error.RawMessage().compare(0, 6, "lumo: ") == 0) {
			throw;
		}
		ThrowInvalid(fn + ": " + error.RawMessage());
	}
	std::set<std::string> lowers;
	for (auto &table : view.select->tables) {
		view.base_tables[Lower(table.name)] = table.name;
		lowers.insert(Lower(table.name));
	}
	{
		// Which columns the query reads: one it never reads may leave its table later without harm to the view.
		Connection con(*context.db);
		NoteReadColumns(con, sql, view, lowers);
	}
	for (auto &column : view.select->columns) {
		view.keys.push_back({column.name, column.type});
	}
	view.stale = false;
	auto &store = Store(context);
	std::lock_guard<std::mutex> guard(store.lock);
	// Re-creating a view, in any letter case, resets it.
	for (auto it = store.views.begin(); it != store.views.end();) {
		if (Lower(it->first) == Lower(name)) {
			it = store.views.erase(it);
		} else {
			++it;
		}
	}
	FollowTables(context, view);
	view.id = store.next_id++;
	store.views[name] = std::move(view);
}

void CreateRecursive(ClientContext &context, const RowArgs &args) {
	static const std::string fn = "lumo_create_incremental_view_recursive";
	auto &name = Required(fn, args, 0, "view name");
	auto &schema = Required(fn, args, 1, "schema");
	auto &body = Required(fn, args, 2, "body SQL");
	auto &semiring = Required(fn, args, 3, "semiring");
	if (name.empty() || name.find('\0') != std::string::npos) {
		ThrowInvalid(fn + ": the view name must be a non-empty name");
	}
	View view;
	view.name = name;
	view.kind = ParseKind(fn, semiring);
	view.keys = ParseSchema(context, fn, schema);
	CheckSingleSelect(fn, body);
	if (view.kind == Kind::BOOLEAN) {
		view.body_sql = body;
		Connection con(*context.db);
		std::string defs;
		for (size_t i = 0; i < view.keys.size(); i++) {
			defs += (i ? ", " : "") + QuoteIdent(view.keys[i].name) + " " + view.keys[i].type.ToString();
		}
		RunChecked(con, fn, "CREATE TEMP TABLE " + QuoteIdent(name) + " (" + defs + ")");
		std::unordered_set<std::string> tables;
		try {
			tables = con.GetTableNames(body);
		} catch (std::exception &ex) {
			ErrorData error(ex);
			ThrowInvalid(fn + ": the body does not bind: " + error.RawMessage());
		}
		auto probe = con.Query("SELECT * FROM (" + body + ") AS r LIMIT 0");
		if (probe->HasError()) {
			ThrowInvalid(fn + ": the body does not bind: " + probe->GetError());
		}
		if (probe->ColumnCount() != view.keys.size()) {
			ThrowInvalid(fn + ": the body returns " + std::to_string(probe->ColumnCount()) +
			             " columns, the schema names " + std::to_string(view.keys.size()));
		}
		std::set<std::string> lowers;
		for (auto &t : tables) {
			if (Lower(t) != Lower(name)) {
				view.base_tables[Lower(t)] = t;
				lowers.insert(Lower(t));
			}
		}
		NoteReadColumns(con, body, view, lowers);
	} else {
		if (view.keys.size() != 1) {
			ThrowInvalid(fn + ": a weighted view has exactly one key column");
		}
		ParseWeightedBody(context, fn, view, body);
	}
	FollowTables(context, view);
	auto &store = Store(context);
	std::lock_guard<std::mutex> guard(store.lock);
	view.id = store.next_id++;
	store.views[name] = std::move(view);
}

void AddRule(ClientContext &context, const RowArgs &args) {
	static const std::string fn = "lumo_add_incremental_view_rule";
	auto &name = Required(fn, args, 0, "view name");
	auto &sql = Required(fn, args, 1, "rule SQL");
	CheckSingleSelect(fn, sql);
	std::map<std::string, std::string> tables;
	{
		auto &store = Store(context);
		std::lock_guard<std::mutex> guard(store.lock);
		auto &view = Find(fn, store, name);
		if (view.select) {
			ThrowInvalid(fn + ": \"" + name + "\" is a view over one SELECT and takes no further rules");
		}
		if (view.kind != Kind::BOOLEAN) {
			ThrowInvalid(fn + ": rules without a payload go into Boolean views only; \"" + name + "\" is weighted");
		}
	}
	Connection con(*context.db);
	auto probe = con.Query("SELECT * FROM (" + sql + ") AS r LIMIT 0");
	if (probe->HasError()) {
		ThrowInvalid(fn + ": the rule does not bind: " + probe->GetError());
	}
	for (auto &t : con.GetTableNames(sql)) {
		tables[Lower(t)] = t;
	}
	// The rule is bound outside the store's lock: it may read views itself.
	View reads;
	std::set<std::string> lowers;
	for (auto &t : tables) {
		reads.base_tables.insert(t);
		lowers.insert(t.first);
	}
	NoteReadColumns(con, sql, reads, lowers);
	auto &store = Store(context);
	std::lock_guard<std::mutex> guard(store.lock);
	auto &view = Find(fn, store, name);
	if (probe->ColumnCount() != view.keys.size()) {
		ThrowInvalid(fn + ": the rule returns " + std::to_string(probe->ColumnCount()) + " columns, the view has " +
		             std::to_string(view.keys.size()));
	}
	view.rules.push_back(sql);
	for (auto &t : tables) {
		view.base_tables.insert(t);
	}
	view.whole_tables.insert(reads.whole_tables.begin(), reads.whole_tables.end());
	for (auto &read : reads.read_columns) {
		view.read_columns[read.first].insert(read.second.begin(), read.second.end());
	}
	view.stale = true;
	view.scan.clear();
	FollowTables(context, view);
}

struct ViewData : public TableFunctionData {
	std::vector<std::shared_ptr<ColumnDataCollection>> parts;
	//! The rows the read shows otherwise than the parts hold them (see View::scan_patches), and how many rows of each
	//! part it shows.
	std::shared_ptr<const KeptPatches> patches;
	std::vector<idx_t> shown;
};

struct ViewScan : public GlobalTableFunctionState {
	idx_t part = 0;
	ColumnDataScanState state;
	//! The contents' columns the read takes and their places in its output; any other column it asks for (a row id)
	//! reads NULL. A read that takes none (count(*)) counts the rows shown without scanning them: `left` of the part.
	vector<column_t> columns;
	vector<idx_t> places;
	DataChunk chunk;
	idx_t left = 0;
	//! The place of the next row among all the parts' rows, the next patch at or after it, and where the payload lies
	//! among `columns` (past them when the read does not take it).
	idx_t offset = 0;
	idx_t patch = 0;
	idx_t payload = 0;

	void Start(const ViewData &data) {
		if (part >= data.parts.size()) {
			return;
		}
		if (columns.empty()) {
			left = data.shown[part];
		} else {
			data.parts[part]->InitializeScan(state, columns);
		}
	}
};

unique_ptr<FunctionData> BindView(ClientContext &context, TableFunctionBindInput &input, vector<LogicalType> &types,
                                  vector<string> &names) {
	static const std::string fn = "lumo_fivm_view";
	if (input.inputs.size() != 1 || input.inputs[0].IsNull()) {
		ThrowInvalid(fn + " takes one view name");
	}
	auto name = input.inputs[0].ToString();
	auto data = make_uniq<ViewData>();
	auto read = [&](const View &view, const std::vector<std::shared_ptr<ColumnDataCollection>> &parts) {
		for (auto &key : view.keys) {
			names.push_back(key.name);
		}
		names.push_back("payload");
		types = ContentTypes(view);
		data->parts = parts;
		data->patches = view.scan_patches;
		// The rows of each part that no patch takes out.
		idx_t first = 0;
		auto patch = data->patches ? data->patches->begin() : KeptPatches::const_iterator();
		for (auto &part : parts) {
			idx_t shown = part->Count();
			for (; data->patches && patch != data->patches->end() && patch->place < first + part->Count(); ++patch) {
				shown -= patch->gone ? 1 : 0;
			}
			data->shown.push_back(shown);
			first += part->Count();
		}
		return std::move(data);
	};
	const View *in_delta = nullptr;
	if (auto parts = KeptInUse::Find(name, &in_delta)) {
		// A delta of the view on this thread reads its contents as they stand (it holds the store's lock).
		return read(*in_delta, *parts);
	}
	auto &store = Store(context);
	std::lock_guard<std::mutex> guard(store.lock);
	auto &view = Find(fn, store, name);
	RefuseShadowedTables(context, view, name);
	ConfirmFresh(context, view);
	if (view.stale || (view.select && (view.select->stale || !view.select->batch.empty()))) {
		DropKeptRows(view);
	}
	Refresh(context, view);
	return read(view, KeptRows(context, view));
}

//! The rows a read returns.
idx_t RowsShown(const ViewData &data) {
	idx_t rows = 0;
	for (auto shown : data.shown) {
		rows += shown;
	}
	return rows;
}

//! The exact count of the rows a read returns: what lets the planner put a view's few rows, not its many, into a
//! join's hash table.
unique_ptr<NodeStatistics> ViewCardinality(ClientContext &, const FunctionData *bind_data) {
	auto rows = RowsShown(bind_data->Cast<ViewData>());
	return make_uniq<NodeStatistics>(rows, rows);
}

//! The same count as the read's one partition: a count(*) of the view is answered from it without a scan.
vector<PartitionStatistics> ViewPartitionStats(ClientContext &, GetPartitionStatsInput &input) {
	PartitionStatistics stats;
	stats.row_start = 0;
	stats.count = RowsShown(input.bind_data->Cast<ViewData>());
	stats.count_type = CountType::COUNT_EXACT;
	return {stats};
}

unique_ptr<GlobalTableFunctionState> InitView(ClientContext &context, TableFunctionInitInput &input) {
	auto &data = input.bind_data->Cast<ViewData>();
	auto scan = make_uniq<ViewScan>();
	if (!data.parts.empty()) {
		auto &types = data.parts[0]->Types();
		scan->payload = input.column_ids.size();
		vector<LogicalType> taken;
		for (idx_t i = 0; i < input.column_ids.size(); i++) {
			if (input.column_ids[i] < types.size()) {
				if (input.column_ids[i] + 1 == types.size()) {
					scan->payload = scan->columns.size();
				}
				scan->columns.push_back(input.column_ids[i]);
				scan->places.push_back(i);
				taken.push_back(types[input.column_ids[i]]);
			}
		}
		if (!taken.empty()) {
			scan->chunk.Initialize(context, taken);
		}
	}
	scan->Start(data);
	return std::move(scan);
}

//! Applies the patches of the `rows` just scanned into the chunk: a patched payload shows in a copy of the payload
//! column (the parts stay as they are: other reads may be scanning them), a row gone is sliced out. Returns the rows
//! left.
idx_t PatchRows(const KeptPatches &patches, ViewScan &scan, idx_t rows) {
	auto end = scan.offset + rows;
	while (scan.patch < patches.size() && patches[scan.patch].place < scan.offset) {
		scan.patch++;
	}
	if (scan.patch == patches.size() || patches[scan.patch].place >= end) {
		return rows;
	}
	Vector *payload = scan.payload < scan.columns.size() ? &scan.chunk.data[scan.payload] : nullptr;
	unique_ptr<Vector> patched;
	SelectionVector kept(rows);
	idx_t count = 0;
	for (idx_t r = 0; r < rows; r++) {
		if (scan.patch < patches.size() && patches[scan.patch].place == scan.offset + r) {
			auto &patch = patches[scan.patch++];
			if (patch.gone) {
				continue;
			}
			if (payload) {
				if (!patched) {
					patched = make_uniq<Vector>(payload->GetType(), rows);
					VectorOperations::Copy(*payload, *patched, rows, 0, 0);
				}
				patched->SetValue(r, patch.payload);
			}
		}
		kept.set_index(count++, r);
	}
	if (patched) {
		payload->Reference(*patched);
	}
	if (count < rows) {
		scan.chunk.Slice(kept, count);
	}
	return count;
}

void ScanView(ClientContext &, TableFunctionInput &input, DataChunk &output) {
	auto &data = input.bind_data->Cast<ViewData>();
	auto &scan = input.global_state->Cast<ViewScan>();
	while (scan.part < data.parts.size()) {
		idx_t rows = 0;
		if (scan.columns.empty()) {
			rows = MinValue<idx_t>(scan.left, STANDARD_VECTOR_SIZE);
			scan.left -= rows;
		} else {
			scan.chunk.Reset();
			data.parts[scan.part]->Scan(scan.state, scan.chunk);
			auto scanned = scan.chunk.size();
			rows = data.patches && scanned ? PatchRows(*data.patches, scan, scanned) : scanned;
			scan.offset += scanned;
			if (scanned > 0 && rows == 0) {
				continue; // every row of the chunk is gone
			}
		}
		if (rows > 0) {
			for (idx_t c = 0; c < output.ColumnCount(); c++) {
				output.data[c].SetVectorType(VectorType::CONSTANT_VECTOR);
				ConstantVector::SetNull(output.data[c], true);
			}
			for (idx_t k = 0; k < scan.places.size(); k++) {
				output.data[scan.places[k]].Reference(scan.chunk.data[k]);
			}
			output.SetCardinality(rows);
			return;
		}
		scan.part++;
		scan.Start(data);
	}
	output.SetCardinality(0);
}

//! Which views a table's names list: every one, the Boolean ones, those that take a written row as it stands
//! (Boolean views and natural views over one SELECT, whose row counts 1), or those that take the rows appended to
//! their tables at their next read, reported or not (Boolean views that follow their tables' marks).
enum class Listed { ALL, BOOLEAN, ROWS, APPENDS };

void ViewsForTable(DataChunk &args, ExpressionState &state, Vector &result, Listed listed) {
	auto &context = state.GetContext();
	IvmStore *store = nullptr;
	{
		auto &db_state = GetDatabaseState(context);
		std::lock_guard<std::mutex> guard(db_state.lock);
		store = db_state.ivm.get();
	}
	for (idx_t r = 0; r < args.size(); r++) {
		vector<Value> names;
		auto table_v = args.GetValue(0, r);
		if (store && !table_v.IsNull()) {
			auto lower = Lower(table_v.ToString());
			std::lock_guard<std::mutex> guard(store->lock);
			for (auto &entry : store->views) {
				auto &view = entry.second;
				if (listed == Listed::BOOLEAN && view.kind != Kind::BOOLEAN) {
					continue;
				}
				if (listed == Listed::ROWS && view.kind != Kind::BOOLEAN && !view.select) {
					continue;
				}
				if (listed == Listed::APPENDS && (view.kind != Kind::BOOLEAN || !view.followed_known)) {
					continue;
				}
				if (view.base_tables.count(lower)) {
					names.push_back(Value(view.name));
				}
			}
		}
		result.SetValue(r, Value::LIST(LogicalType::VARCHAR, std::move(names)));
	}
}

//! How many times a Boolean recursive view was evaluated in full (reads that a delta kept do not count).
void EvaluationCount(DataChunk &args, ExpressionState &state, Vector &result) {
	static const std::string fn = "lumo_fivm_evaluation_count";
	auto &store = Store(state.GetContext());
	for (idx_t r = 0; r < args.size(); r++) {
		auto name = args.GetValue(0, r);
		if (name.IsNull()) {
			ThrowInvalid(fn + ": the view name must not be NULL");
		}
		std::lock_guard<std::mutex> guard(store.lock);
		auto &view = Find(fn, store, name.ToString());
		result.SetValue(r, Value::BIGINT(view.evaluations));
	}
}

void AllViewsForTable(DataChunk &args, ExpressionState &state, Vector &result) {
	ViewsForTable(args, state, result, Listed::ALL);
}

void BooleanViewsForTable(DataChunk &args, ExpressionState &state, Vector &result) {
	ViewsForTable(args, state, result, Listed::BOOLEAN);
}

void RowViewsForTable(DataChunk &args, ExpressionState &state, Vector &result) {
	ViewsForTable(args, state, result, Listed::ROWS);
}

void AppendingViewsForTable(DataChunk &args, ExpressionState &state, Vector &result) {
	ViewsForTable(args, state, result, Listed::APPENDS);
}

//! lumo_fivm_follows_tables(view): whether the view's base tables hold the rows it followed; a weighted view's owner
//! rebuilds it where they do not (rows written by a road that reported none of them).
void ViewFollowsTables(DataChunk &args, ExpressionState &state, Vector &result) {
	static const std::string fn = "lumo_fivm_follows_tables";
	auto &context = state.GetContext();
	auto &store = Store(context);
	for (idx_t r = 0; r < args.size(); r++) {
		auto name = args.GetValue(0, r);
		if (name.IsNull()) {
			ThrowInvalid(fn + ": the view name must not be NULL");
		}
		std::lock_guard<std::mutex> guard(store.lock);
		auto &view = Find(fn, store, name.ToString());
		result.SetValue(r, Value::BOOLEAN(FollowsTables(context, view)));
	}
}

} // namespace

void AddIvmFunctions(FunctionLists &lists) {
	lists.scalars.push_back(MakeRowFunction("lumo_create_incremental_view_recursive", 4, CreateRecursive));
	lists.scalars.push_back(MakeRowFunction("lumo_add_incremental_view_rule", 2, AddRule));
	lists.scalars.push_back(MakeRowFunction("lumo_create_incremental_view", 3, CreateSelect));
	auto row_type = LogicalType::LIST(LogicalType::VARCHAR);
	for (bool six : {false, true}) {
		vector<LogicalType> arguments {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::BIGINT, row_type,
		                               LogicalType::VARCHAR};
		if (six) {
			arguments.push_back(LogicalType::BOOLEAN);
		}
		ScalarFunction fun("lumo_fivm_propagate", arguments, six ? LogicalType::VARCHAR : LogicalType::BOOLEAN,
		                   six ? PropagateReporting : Propagate);
		fun.SetStability(FunctionStability::VOLATILE);
		fun.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
		lists.scalars.push_back(fun);
	}
	for (auto pair : {std::make_pair("lumo_fivm_views_for_table", AllViewsForTable),
	                  std::make_pair("lumo_fivm_boolean_views_for_table", BooleanViewsForTable),
	                  std::make_pair("lumo_fivm_row_views_for_table", RowViewsForTable),
	                  std::make_pair("lumo_fivm_appending_views_for_table", AppendingViewsForTable)}) {
		ScalarFunction fun(pair.first, {LogicalType::VARCHAR}, LogicalType::LIST(LogicalType::VARCHAR), pair.second);
		fun.SetStability(FunctionStability::VOLATILE);
		fun.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
		lists.scalars.push_back(fun);
	}
	ScalarFunction evaluations("lumo_fivm_evaluation_count", {LogicalType::VARCHAR}, LogicalType::BIGINT,
	                           EvaluationCount);
	evaluations.SetStability(FunctionStability::VOLATILE);
	evaluations.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
	lists.scalars.push_back(evaluations);
	ScalarFunction follows("lumo_fivm_follows_tables", {LogicalType::VARCHAR}, LogicalType::BOOLEAN, ViewFollowsTables);
	follows.SetStability(FunctionStability::VOLATILE);
	follows.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
	lists.scalars.push_back(follows);
	TableFunction view("lumo_fivm_view", {LogicalType::VARCHAR}, ScanView, BindView, InitView);
	view.cardinality = ViewCardinality;
	view.get_partition_stats = ViewPartitionStats;
	view.projection_pushdown = true;
	lists.tables.push_back(view);
	AddWriteCountFunction(lists);
}

} // namespace lumo
