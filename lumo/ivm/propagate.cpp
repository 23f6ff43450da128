// lumo: propagation into the incremental views, lumo_fivm_propagate: each row checked against its view and table,
// then applied to the view at once (see ivm.hpp for the model).
#include "lumo/ivm/select_view.hpp"
#include "lumo/ivm/view_store.hpp"

#include "lumo/common/error.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace lumo {
namespace ivm {

using namespace duckdb;

namespace {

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
	change.view_name = ValueString(view_v);
	change.table = ValueString(table_v);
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
	//! The columns of each base table a row of the call named (lower case): the catalog cannot change within it.
	std::map<std::string, std::vector<Column>> columns;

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

//! The text of a non-NULL value, as Value::ToString writes it; an integer's without a cast.
std::string ValueText(const Value &v) {
	auto &type = v.type();
	if (type == LogicalType::BIGINT) {
		return std::to_string(v.GetValue<int64_t>());
	}
	if (type == LogicalType::INTEGER) {
		return std::to_string(v.GetValue<int32_t>());
	}
	if (type == LogicalType::SMALLINT) {
		return std::to_string(v.GetValue<int16_t>());
	}
	return ValueString(v);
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
	auto live = p.columns.find(lower);
	if (live == p.columns.end()) {
		live = p.columns.emplace(lower, TableColumns(p.context, select.tables[index].name)).first;
	}
	if (row.size() != live->second.size() && row.size() != columns.size()) {
		ThrowInvalid(p.fn + ": the row holds " + std::to_string(row.size()) + " values, table \"" + change.table +
		             "\" has " + std::to_string(live->second.size()) + " columns");
	}
	// A row of the table's present width, other than the copy's (a column added or dropped since the view was
	// made), is taken into the copy's columns by name.
	bool reshaped = row.size() != columns.size();
	vector<Value> copied;
	if (reshaped) {
		for (auto place : CopyPlaces(view, select.tables[index], live->second)) {
			copied.push_back(place == DConstants::INVALID_INDEX ? Value() : row[place]);
		}
	}
	auto values = TypedRow(p, reshaped ? copied : row, columns);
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
	auto key = entry.sign < 0 ? SelectRowKey(values) : std::string();
	if (StageSelect(p.fn, select, index, entry.sign, std::move(values), count, &entry.count)) {
		if (p.undoable) {
			RecordUndo(p.context, p.store_pointer, std::move(entry));
		}
	} else if (entry.sign < 0 && !select.batch_keys.count(key)) {
		// A row taken out that the view never held came in by a road it did not follow: its marks no longer tell
		// what it holds, and the next read takes the table's rows as they are.
		view.followed.erase(lower);
		view.confirmed = false;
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
	auto existing = view.edges.lower_bound(texts);
	bool held = existing != view.edges.end() && existing->first == texts;
	if (change.mult < 0) {
		if (!held) {
			return;
		}
		auto entry = p.Undo(view, UndoEntry::Kind::EDGE_REMOVED);
		entry.texts = texts;
		entry.edge = existing->second;
		EraseEdge(view, existing);
		RecordUndo(p.context, p.store_pointer, std::move(entry));
		return;
	}
	if (held) {
		return; // set semantics: the row is already there
	}
	if (texts[view.src_index] == "\x01NULL" || texts[view.tgt_index] == "\x01NULL") {
		return; // an edge with a NULL end joins nothing
	}
	WeightedEdge edge {texts[view.src_index], texts[view.tgt_index], payload};
	view.edges.emplace_hint(existing, texts, edge);
	view.out[edge.src].push_back(edge);
	if (p.undoable) {
		auto entry = p.Undo(view, UndoEntry::Kind::EDGE_ADDED);
		entry.texts = texts;
		entry.edge = edge;
		RecordUndo(p.context, p.store_pointer, std::move(entry));
	}
	if (view.kind == Kind::TROPICAL && !view.stale) {
		auto from = Best(view, edge.src);
		if (from < INF) {
			auto cand = from + edge.weight;
			auto d = view.derived.find(edge.tgt);
			if (d == view.derived.end() || cand < d->second) {
				auto before = Best(view, edge.tgt);
				SetDerived(view, edge.tgt, cand);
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
	auto known = p.columns.find(lower);
	if (known == p.columns.end()) {
		known = p.columns.emplace(lower, TableColumns(p.context, base->second)).first;
	}
	auto &columns = known->second;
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
		texts.push_back(v.IsNull() ? "\x01NULL" : ValueText(v));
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
	Propagation p {fn, context, store_pointer, Undoable(context), followed, SelectBatches {fn, store, {}}, {}};
	for (idx_t r = 0; r < args.size(); r++) {
		auto change = ReadChange(fn, args, r);
		std::lock_guard<std::mutex> guard(store.lock);
		auto &view = Find(fn, store, change.view_name);
		if (p.undoable) {
			view.propagated_in.insert(context.GetConnectionId());
		}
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

} // namespace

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

} // namespace ivm
} // namespace lumo
