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

//! The view of that name; a name that matches no view exactly matches one in another letter case, as table names do.
View &Find(const std::string &fn, IvmStore &store, const std::string &name) {
	auto it = store.views.find(name);
	if (it != store.views.end()) {
		return it->second;
	}
	View *match = nullptr;
	for (auto &entry : store.views) {
		if (Lower(entry.first) == Lower(name)) {
			if (match) {
				ThrowInvalid(fn + ": the view name \"" + name + "\" matches views that differ only in letter case");
			}
			match = &entry.second;
		}
	}
	if (!match) {
		ThrowInvalid(fn + ": no incremental view named \"" + name + "\"");
	}
	return *match;
}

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
	for (auto &table : view.select->tables) {
		view.base_tables[Lower(table.name)] = table.name;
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
		for (auto &t : tables) {
			if (Lower(t) != Lower(name)) {
				view.base_tables[Lower(t)] = t;
			}
		}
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
	view.stale = true;
	view.scan.clear();
	FollowTables(context, view);
}


//! The views over one SELECT that a propagate call queued rows for. Flush applies the rows; when the call fails
//! first, the rows queued before the failure are applied as the guard goes, and a further failure is dropped.
struct SelectBatches {
	const std::string &fn;
	IvmStore &store;
	std::vector<std::shared_ptr<SelectView>> views;

	~SelectBatches() {
		try {
			Flush();
		} catch (std::exception &) {
		}
	}
	void Add(const std::shared_ptr<SelectView> &view) {
		if (std::find(views.begin(), views.end(), view) == views.end()) {
			views.push_back(view);
		}
	}
	void Flush() {
		std::lock_guard<std::mutex> guard(store.lock);
		for (auto &view : views) {
			FlushSelect(fn, *view);
		}
		views.clear();
	}
};

//! One row of a propagate call: its view, table, multiplicity (1 or -1), row texts and payload.
struct RowChange {
	std::string view_name;
	std::string table;
	int64_t mult = 0;
	Value row;
	Value payload;
};

//! Row `r` of a propagate call's arguments, checked.
RowChange ReadChange(const std::string &fn, DataChunk &args, idx_t r) {
	auto view_v = args.GetValue(0, r);
	auto table_v = args.GetValue(1, r);
	auto mult_v = args.GetValue(2, r);
	auto row_v = args.GetValue(3, r);
	auto payload_v = args.GetValue(4, r);
	if (args.ColumnCount() > 5) {
		auto flag = args.GetValue(5, r);
		if (flag.IsNull() || flag.GetValue<bool>()) {
			ThrowInvalid(fn + ": not supported: the sixth argument must be false");
		}
	}
	if (view_v.IsNull() || table_v.IsNull() || mult_v.IsNull() || row_v.IsNull()) {
		ThrowInvalid(fn + ": view, table, multiplicity and row must not be NULL");
	}
	RowChange change;
	change.view_name = view_v.ToString();
	change.table = table_v.ToString();
	change.mult = mult_v.GetValue<int64_t>();
	if (change.mult != 1 && change.mult != -1) {
		ThrowInvalid(fn + ": the multiplicity must be 1 or -1, got " + std::to_string(change.mult));
	}
	change.row = std::move(row_v);
	change.payload = std::move(payload_v);
	return change;
}

//! What the phases of one propagate call share. `followed`: the rows are ones the proxy saw written, and move the
//! marks the view follows its tables by.
struct Propagation {
	const std::string &fn;
	ClientContext &context;
	std::shared_ptr<IvmStore> store_pointer;
	//! Changes are recorded for their undo inside an explicit transaction only: autocommit statements commit at once.
	bool undoable;
	bool followed;
	//! Views over one SELECT take the chunk's rows in batches, applied when the table or the sign changes and at the
	//! end of the chunk (also when a row is refused: the rows before it stay propagated).
	SelectBatches touched;

	UndoEntry Undo(View &view, UndoEntry::Kind kind) const {
		UndoEntry entry;
		entry.kind = kind;
		entry.view = view.name;
		entry.view_id = view.id;
		return entry;
	}
};

//! The row's texts as values of the given columns' types (a base table's or a SELECT view's table's columns).
template <class COLUMNS>
std::vector<Value> TypedRow(Propagation &p, const vector<Value> &row, const COLUMNS &columns) {
	std::vector<Value> values;
	for (idx_t c = 0; c < row.size(); c++) {
		Value v;
		std::string error;
		if (!ToValue(p.context, row[c], columns[c].type, v, error)) {
			ThrowInvalid(p.fn + ": column \"" + columns[c].name + "\": " +
			             (error.empty() ? "value cannot be converted" : error));
		}
		values.push_back(std::move(v));
	}
	return values;
}

//! Relaxes a tropical view's distances out of one key whose value dropped to `cost`.
void RelaxFrom(View &view, double cost, const std::string &key) {
	RelaxQueue queue;
	queue.push({cost, key});
	Relax(view, queue);
}

void PropagateSelectRow(Propagation &p, View &view, const RowChange &change) {
	auto &row = ListValue::GetChildren(change.row);
	auto &select = *view.select;
	auto lower = Lower(change.table);
	idx_t index = 0;
	while (index < select.tables.size() && Lower(select.tables[index].name) != lower) {
		index++;
	}
	if (index == select.tables.size()) {
		ThrowInvalid(p.fn + ": table \"" + change.table + "\" is not a base table of view \"" + view.name + "\"");
	}
	auto &columns = select.tables[index].columns;
	if (row.size() != columns.size()) {
		ThrowInvalid(p.fn + ": the row holds " + std::to_string(row.size()) + " values, table \"" + change.table +
		             "\" has " + std::to_string(columns.size()) + " columns");
	}
	auto values = TypedRow(p, row, columns);
	if (p.followed) {
		FollowRow(view, lower, values, change.mult > 0 ? 1 : -1);
	}
	int64_t count = select.natural && change.mult > 0 ? RowCount(p.fn, change.payload) : 1;
	if (count != 1) {
		// Its counts come from its caller from here on: the table's rows no longer tell what it holds.
		view.followed_known = false;
	}
	p.touched.Add(view.select);
	auto entry = p.Undo(view, UndoEntry::Kind::SELECT_ROW);
	entry.table_index = index;
	entry.sign = change.mult > 0 ? 1 : -1;
	if (p.undoable) {
		entry.row = values;
	}
	if (StageSelect(p.fn, select, index, entry.sign, std::move(values), count, &entry.count) && p.undoable) {
		RecordUndo(p.context, p.store_pointer, std::move(entry));
	}
}

//! A seed of the view's own key.
void PropagateSeed(Propagation &p, View &view, const RowChange &change) {
	auto &row = ListValue::GetChildren(change.row);
	if (view.kind == Kind::BOOLEAN) {
		ThrowInvalid(p.fn + ": a Boolean view takes no seeds");
	}
	if (row.size() != 1) {
		ThrowInvalid(p.fn + ": a seed row holds the view's one key, got " + std::to_string(row.size()) + " values");
	}
	Value key;
	std::string error;
	if (!ToValue(p.context, row[0], view.keys[0].type, key, error) || key.IsNull()) {
		ThrowInvalid(p.fn + ": the seed key " + (error.empty() ? "is NULL" : error));
	}
	auto payload = ToPayload(p.fn, change.payload);
	auto text = key.ToString();
	auto entry = p.Undo(view, UndoEntry::Kind::SEED);
	entry.key = text;
	auto prior = view.seeds.find(text);
	if (prior != view.seeds.end()) {
		entry.had_before = true;
		entry.value_before = prior->second;
	}
	if (change.mult < 0) {
		if (view.seeds.erase(text)) {
			RecordUndo(p.context, p.store_pointer, std::move(entry));
		}
		view.stale = true;
		return;
	}
	if (!entry.had_before || entry.value_before != payload) {
		entry.has_after = true;
		entry.value_after = payload;
		RecordUndo(p.context, p.store_pointer, std::move(entry));
	}
	if (view.kind == Kind::TROPICAL && !view.stale) {
		auto before = Best(view, text);
		auto s = view.seeds.find(text);
		if (s == view.seeds.end() || payload < s->second) {
			view.seeds[text] = payload;
			if (payload < before) {
				RelaxFrom(view, payload, text);
			}
		} else if (payload > s->second) {
			view.seeds[text] = payload;
			view.stale = true;
		}
	} else {
		view.seeds[text] = payload;
		view.stale = true;
	}
}

//! A base row of a Boolean recursive view: recorded in its overlay, and pending for a delta where it can be.
void PropagateOverlayRow(Propagation &p, View &view, const RowChange &change, const std::string &lower,
                         const std::vector<std::string> &texts, const std::vector<Value> &typed) {
	if (p.followed) {
		FollowRow(view, lower, typed, change.mult > 0 ? 1 : -1);
	}
	auto &overlay = view.overlay[lower];
	auto entry = p.Undo(view, UndoEntry::Kind::OVERLAY);
	auto prior = overlay.find(texts);
	entry.before = prior == overlay.end() ? 0 : prior->second;
	entry.after = change.mult > 0 ? 1 : -1;
	if (p.undoable && entry.before != entry.after) {
		entry.table = lower;
		entry.texts = texts;
		RecordUndo(p.context, p.store_pointer, std::move(entry));
	}
	overlay[texts] = change.mult > 0 ? 1 : -1;
	// A +1 outside a transaction while the contents are current is kept by a delta at the next read;
	// anything else is evaluated in full.
	if (change.mult > 0 && !view.stale && !p.undoable) {
		view.pending[lower].insert(texts);
	} else {
		view.stale = true;
		view.pending.clear();
	}
}

//! An edge of a weighted view, added or taken out; a tropical insert relaxes the distances from it.
void PropagateEdge(Propagation &p, View &view, const RowChange &change, const std::string &lower,
                   const std::vector<std::string> &texts, const std::vector<Value> &typed) {
	if (p.followed) {
		FollowRow(view, lower, typed, change.mult > 0 ? 1 : -1);
		if (change.mult > 0 && change.payload.IsNull()) {
			return; // written to the table, but lies on no weighted path (no weight, an end that is no node)
		}
	}
	auto payload = change.mult > 0 ? ToPayload(p.fn, change.payload) : 0.0;
	if (change.mult > 0 && view.kind == Kind::TROPICAL && payload < 0) {
		ThrowInvalid(p.fn + ": tropical weights must not be negative, got " + std::to_string(payload));
	}
	auto existing = view.edges.find(texts);
	if (change.mult < 0) {
		if (existing == view.edges.end()) {
			return;
		}
		auto entry = p.Undo(view, UndoEntry::Kind::EDGE_REMOVED);
		entry.texts = texts;
		entry.edge = existing->second;
		EraseEdge(view, existing);
		RecordUndo(p.context, p.store_pointer, std::move(entry));
		return;
	}
	if (existing != view.edges.end()) {
		return; // set semantics: the row is already there
	}
	if (texts[view.src_index] == "\x01NULL" || texts[view.tgt_index] == "\x01NULL") {
		return; // an edge with a NULL end joins nothing
	}
	WeightedEdge edge {texts[view.src_index], texts[view.tgt_index], payload};
	view.edges[texts] = edge;
	view.out[edge.src].push_back(edge);
	auto entry = p.Undo(view, UndoEntry::Kind::EDGE_ADDED);
	entry.texts = texts;
	entry.edge = edge;
	RecordUndo(p.context, p.store_pointer, std::move(entry));
	if (view.kind == Kind::TROPICAL && !view.stale) {
		auto from = Best(view, edge.src);
		if (from < INF) {
			auto cand = from + edge.weight;
			auto d = view.derived.find(edge.tgt);
			if (d == view.derived.end() || cand < d->second) {
				auto before = Best(view, edge.tgt);
				view.derived[edge.tgt] = cand;
				if (cand < before) {
					RelaxFrom(view, cand, edge.tgt);
				}
			}
		}
	} else {
		view.stale = true;
	}
}

//! A row of one of a recursive view's base tables, checked against the table's columns.
void PropagateBaseRow(Propagation &p, View &view, const RowChange &change) {
	auto &row = ListValue::GetChildren(change.row);
	auto lower = Lower(change.table);
	auto base = view.base_tables.find(lower);
	if (base == view.base_tables.end()) {
		ThrowInvalid(p.fn + ": table \"" + change.table + "\" is not a base table of view \"" + view.name + "\"");
	}
	auto columns = TableColumns(p.context, base->second);
	if (columns.empty()) {
		ThrowInvalid(p.fn + ": table \"" + change.table + "\" does not exist");
	}
	if (row.size() != columns.size()) {
		ThrowInvalid(p.fn + ": the row holds " + std::to_string(row.size()) + " values, table \"" + change.table +
		             "\" has " + std::to_string(columns.size()) + " columns");
	}
	auto typed = TypedRow(p, row, columns);
	std::vector<std::string> texts;
	for (auto &v : typed) {
		texts.push_back(v.IsNull() ? "\x01NULL" : v.ToString());
	}
	if (view.kind == Kind::BOOLEAN) {
		PropagateOverlayRow(p, view, change, lower, texts, typed);
	} else {
		PropagateEdge(p, view, change, lower, texts, typed);
	}
}

//! Sets every row of a propagate call's result to true.
void AllTaken(Vector &result, idx_t count) {
	result.SetVectorType(VectorType::CONSTANT_VECTOR);
	ConstantVector::GetData<bool>(result)[0] = true;
	if (count != 1) {
		result.SetVectorType(VectorType::FLAT_VECTOR);
		auto data = FlatVector::GetData<bool>(result);
		for (idx_t r = 0; r < count; r++) {
			data[r] = true;
		}
	}
}

//! `followed`: the rows are ones the proxy saw written, and move the marks the view follows its tables by.
void PropagateRows(DataChunk &args, ExpressionState &state, Vector &result, bool followed) {
	static const std::string fn = "lumo_fivm_propagate";
	auto &context = state.GetContext();
	auto store_pointer = StorePointer(context);
	auto &store = *store_pointer;
	Propagation p {fn, context, store_pointer, Undoable(context), followed, SelectBatches {fn, store, {}}};
	for (idx_t r = 0; r < args.size(); r++) {
		auto change = ReadChange(fn, args, r);
		std::lock_guard<std::mutex> guard(store.lock);
		auto &view = Find(fn, store, change.view_name);
		DropKeptRows(view);
		if (view.select) {
			PropagateSelectRow(p, view, change);
		} else if (change.table == view.name) {
			PropagateSeed(p, view, change);
		} else {
			PropagateBaseRow(p, view, change);
		}
	}
	p.touched.Flush();
	AllTaken(result, args.size());
}

void Propagate(DataChunk &args, ExpressionState &state, Vector &result) {
	PropagateRows(args, state, result, false);
}

// The six-argument form is the connection proxy's: it runs inside the user's own statement sequence, where an error
// would doom an open transaction. Each row is propagated on its own, and a refusal comes back as the row's result
// (its "lumo: " message) instead of an error; NULL means the row was taken. A flag other than false is still an error.
void PropagateReporting(DataChunk &args, ExpressionState &state, Vector &result) {
	static const std::string fn = "lumo_fivm_propagate";
	result.SetVectorType(VectorType::FLAT_VECTOR);
	DataChunk one;
	one.Initialize(Allocator::DefaultAllocator(), args.GetTypes());
	Vector ignored(LogicalType::BOOLEAN);
	for (idx_t r = 0; r < args.size(); r++) {
		auto flag = args.GetValue(5, r);
		if (flag.IsNull() || flag.GetValue<bool>()) {
			ThrowInvalid(fn + ": not supported: the sixth argument must be false");
		}
		one.Reset();
		for (idx_t c = 0; c < args.ColumnCount(); c++) {
			one.SetValue(c, 0, args.GetValue(c, r));
		}
		one.SetCardinality(1);
		try {
			PropagateRows(one, state, ignored, true);
			FlatVector::SetNull(result, r, true);
		} catch (InvalidInputException &ex) {
			ErrorData error(ex);
			FlatVector::Validity(result).SetValid(r);
			FlatVector::GetData<string_t>(result)[r] = StringVector::AddString(result, error.RawMessage());
		}
	}
}

struct ViewData : public TableFunctionData {
	std::vector<std::shared_ptr<ColumnDataCollection>> parts;
};

struct ViewScan : public GlobalTableFunctionState {
	idx_t part = 0;
	ColumnDataScanState state;
	//! The contents' columns the read takes and their places in its output; any other column it asks for (a row id)
	//! reads NULL. A read that takes none (count(*)) counts the kept rows without scanning them: `left` of the part.
	vector<column_t> columns;
	vector<idx_t> places;
	DataChunk chunk;
	idx_t left = 0;

	void Start(const ViewData &data) {
		if (part >= data.parts.size()) {
			return;
		}
		if (columns.empty()) {
			left = data.parts[part]->Count();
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
	ConfirmFresh(context, view);
	if (view.stale || (view.select && (view.select->stale || !view.select->batch.empty()))) {
		DropKeptRows(view);
	}
	Refresh(context, view);
	return read(view, KeptRows(context, view));
}

//! The exact count of the rows a read returns: what lets the planner put a view's few rows, not its many, into a
//! join's hash table.
unique_ptr<NodeStatistics> ViewCardinality(ClientContext &, const FunctionData *bind_data) {
	idx_t rows = 0;
	for (auto &part : bind_data->Cast<ViewData>().parts) {
		rows += part->Count();
	}
	return make_uniq<NodeStatistics>(rows, rows);
}

unique_ptr<GlobalTableFunctionState> InitView(ClientContext &context, TableFunctionInitInput &input) {
	auto &data = input.bind_data->Cast<ViewData>();
	auto scan = make_uniq<ViewScan>();
	if (!data.parts.empty()) {
		auto &types = data.parts[0]->Types();
		vector<LogicalType> taken;
		for (idx_t i = 0; i < input.column_ids.size(); i++) {
			if (input.column_ids[i] < types.size()) {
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
			rows = scan.chunk.size();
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

//! Which views a table's names list: every one, the Boolean ones, or those that take a written row as it stands
//! (Boolean views and natural views over one SELECT, whose row counts 1).
enum class Listed { ALL, BOOLEAN, ROWS };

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
	                  std::make_pair("lumo_fivm_row_views_for_table", RowViewsForTable)}) {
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
	view.projection_pushdown = true;
	lists.tables.push_back(view);
	AddWriteCountFunction(lists);
}

} // namespace lumo
