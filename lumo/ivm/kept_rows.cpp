// lumo: the contents of the incremental views kept for reads (see view_store.hpp).
//
// A read returns a view's contents from column collections kept between reads, so that a read of an unchanged view
// copies nothing. After a change the next read brings them up to date at the cost of what changed: rows new to the
// view go in as one more part, and a row the parts hold that now shows another payload (a lower distance, another
// count) or is gone comes out of the read's scan as a patch by its place among the parts' rows. The parts are never
// written once made: a read that holds them keeps what it bound. Past a bound on the patches or the parts, the next
// read copies the contents afresh.
#include "lumo/ivm/view_store.hpp"

#include <algorithm>
#include <functional>

namespace lumo {
namespace ivm {

using namespace duckdb;

namespace {

//! A part of the kept contents holding a Boolean recursive view's rows from `from` on.
std::shared_ptr<ColumnDataCollection> RowsFrom(const View &view, size_t from, const vector<LogicalType> &types) {
	auto part = std::make_shared<ColumnDataCollection>(Allocator::DefaultAllocator(), types);
	RowSink sink(*part, types);
	for (size_t i = from; i < view.rows.size(); i++) {
		sink.Add(view.rows[i], Value::BOOLEAN(true));
	}
	sink.Flush();
	return part;
}

//! Parts a view's kept contents may grow to before a read joins the later ones into one.
constexpr size_t MAX_KEPT_PARTS = 64;

//! Joins the kept parts after the first (those added since the contents were copied in full) into one, copying their
//! rows in order (the rows keep their places): a read may still hold the parts. False, changing nothing, once they
//! hold more rows than half the first part: a copy of the whole contents then costs about as much.
bool JoinLaterParts(std::vector<std::shared_ptr<ColumnDataCollection>> &parts, const vector<LogicalType> &types) {
	idx_t later = 0;
	for (size_t i = 1; i < parts.size(); i++) {
		later += parts[i]->Count();
	}
	if (parts.empty() || later > parts[0]->Count() / 2) {
		return false;
	}
	auto joined = std::make_shared<ColumnDataCollection>(Allocator::DefaultAllocator(), types);
	for (size_t i = 1; i < parts.size(); i++) {
		for (auto &chunk : parts[i]->Chunks()) {
			joined->Append(chunk);
		}
	}
	parts.resize(1);
	parts.push_back(std::move(joined));
	return true;
}

//! The payload a view over one SELECT shows for a row of `count` derivations.
Value SelectPayload(const SelectView &select, int64_t count) {
	return select.natural ? Value::BIGINT(select.distinct ? 1 : count) : Value::BOOLEAN(true);
}

//! What a read shows for a key now: false where the view does not hold it; else its payload, and its row where
//! `row` is given.
using ShowKey = std::function<bool(const std::string &key, Value &payload, Row *row)>;

//! Brings the kept parts of a weighted view or a view over one SELECT up to date with the keys that changed since the
//! last read: a key the parts hold is patched at its place (its payload now, or gone), a key they lack goes into one
//! more part. False, changing nothing, where the patches would outgrow an eighth of the rows: a copy of the whole
//! then costs about as much.
bool PatchKeptRows(View &view, const vector<LogicalType> &types, const std::set<std::string> &changed,
                   const ShowKey &show) {
	if (changed.empty()) {
		return true;
	}
	idx_t rows = 0;
	for (auto &part : view.scan) {
		rows += part->Count();
	}
	KeptPatches fresh;
	std::vector<const std::string *> added, gone;
	for (auto &key : changed) {
		Value payload;
		bool shown = show(key, payload, nullptr);
		auto place = view.scan_places.find(key);
		if (place != view.scan_places.end()) {
			fresh.push_back({place->second, std::move(payload), !shown});
			if (!shown) {
				gone.push_back(&key);
			}
		} else if (shown) {
			added.push_back(&key);
		}
	}
	std::sort(fresh.begin(), fresh.end(), [](const KeptPatch &a, const KeptPatch &b) { return a.place < b.place; });
	// The earlier patches and the fresh ones, by place; a fresh one replaces an earlier one of its place.
	auto patches = std::make_shared<KeptPatches>();
	static const KeptPatches none;
	auto &earlier = view.scan_patches ? *view.scan_patches : none;
	patches->reserve(earlier.size() + fresh.size());
	auto later = fresh.begin();
	for (auto &patch : earlier) {
		for (; later != fresh.end() && later->place < patch.place; ++later) {
			patches->push_back(*later);
		}
		if (later == fresh.end() || later->place != patch.place) {
			patches->push_back(patch);
		}
	}
	patches->insert(patches->end(), later, fresh.end());
	if (patches->size() > rows / 8) {
		return false;
	}
	for (auto key : gone) {
		view.scan_places.erase(*key); // its place stays gone: should the key come back, it comes as a new row
	}
	if (!added.empty()) {
		auto part = std::make_shared<ColumnDataCollection>(Allocator::DefaultAllocator(), types);
		RowSink sink(*part, types);
		for (auto key : added) {
			Value payload;
			Row row;
			if (show(*key, payload, &row)) {
				view.scan_places[*key] = rows++;
				sink.Add(row, payload);
			}
		}
		sink.Flush();
		view.scan.push_back(std::move(part));
	}
	view.scan_patches = patches->empty() ? nullptr : std::move(patches);
	return true;
}

} // namespace

vector<LogicalType> ContentTypes(const View &view) {
	vector<LogicalType> types;
	for (auto &key : view.keys) {
		types.push_back(key.type);
	}
	if (view.select) {
		types.push_back(view.select->natural ? LogicalType::BIGINT : LogicalType::BOOLEAN);
	} else if (view.kind == Kind::BOOLEAN) {
		types.push_back(LogicalType::BOOLEAN);
	} else {
		types.push_back(LogicalType::DOUBLE);
	}
	return types;
}

void DropKeptRows(View &view) {
	if (!view.select && view.kind != Kind::BOOLEAN) {
		ClearKeptRows(view);
	}
}

void ClearKeptRows(View &view) {
	view.scan.clear();
	view.scan_places.clear();
	view.scan_patches.reset();
	view.changed.clear();
}

const std::vector<std::shared_ptr<ColumnDataCollection>> &KeptRows(ClientContext &context, View &view) {
	auto types = ContentTypes(view);
	if (!view.select && view.kind == Kind::BOOLEAN) {
		// A Boolean recursive view's rows only grow between full evaluations: the rows added since go in as a part.
		if (view.scan_evaluations != view.evaluations || view.scan_rows > view.rows.size() ||
		    (view.scan.size() >= MAX_KEPT_PARTS && !JoinLaterParts(view.scan, types))) {
			view.scan.clear();
		}
		if (view.scan.empty() || view.scan_rows < view.rows.size()) {
			view.scan.push_back(RowsFrom(view, view.scan.empty() ? 0 : view.scan_rows, types));
			view.scan_rows = view.rows.size();
			view.scan_evaluations = view.evaluations;
		}
		return view.scan;
	}
	ShowKey show;
	std::set<std::string> *changed;
	if (view.select) {
		auto &select = *view.select;
		if (view.scan_evaluations != static_cast<int64_t>(select.generation)) {
			ClearKeptRows(view);
		}
		changed = &select.changed;
		show = [&select](const std::string &key, Value &payload, Row *row) {
			auto entry = select.contents.find(key);
			if (entry == select.contents.end()) {
				return false;
			}
			payload = SelectPayload(select, entry->second.second);
			if (row) {
				*row = entry->second.first;
			}
			return true;
		};
	} else {
		changed = &view.changed;
		show = [&view, &context](const std::string &key, Value &payload, Row *row) {
			auto entry = view.derived.find(key);
			if (entry == view.derived.end()) {
				return false;
			}
			payload = Value::DOUBLE(entry->second);
			if (row) {
				// The key as a value of its column; a text that is none is left out, as the copy of the whole leaves it.
				Value value;
				std::string error;
				if (!ToValue(context, Value(key), view.keys[0].type, value, error)) {
					return false;
				}
				*row = {std::move(value)};
			}
			return true;
		};
	}
	if (!view.scan.empty() && (view.scan.size() < MAX_KEPT_PARTS || JoinLaterParts(view.scan, types)) &&
	    PatchKeptRows(view, types, *changed, show)) {
		changed->clear();
		return view.scan;
	}
	// A copy of the whole contents, each row's place noted for the patches of the reads that follow.
	ClearKeptRows(view);
	changed->clear();
	auto rows = std::make_shared<ColumnDataCollection>(Allocator::DefaultAllocator(), types);
	RowSink sink(*rows, types);
	if (view.select) {
		auto &select = *view.select;
		view.scan_places.reserve(select.contents.size());
		for (auto &entry : select.contents) {
			view.scan_places.emplace(entry.first, view.scan_places.size());
			sink.Add(entry.second.first, SelectPayload(select, entry.second.second));
		}
		view.scan_evaluations = static_cast<int64_t>(select.generation);
	} else {
		view.scan_places.reserve(view.derived.size());
		for (auto &entry : view.derived) {
			Value key;
			std::string error;
			if (ToValue(context, Value(entry.first), view.keys[0].type, key, error)) {
				view.scan_places.emplace(entry.first, view.scan_places.size());
				sink.Add({key}, Value::DOUBLE(entry.second));
			}
		}
	}
	sink.Flush();
	view.scan.push_back(rows);
	return view.scan;
}

} // namespace ivm
} // namespace lumo
