// lumo: the undo of an open transaction's propagations into the incremental views (see view_store.hpp).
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
namespace ivm {

using namespace duckdb;

// -- undo of a transaction's propagations --------------------------------------------------------------------

void EraseEdge(View &view, std::map<std::vector<std::string>, WeightedEdge>::iterator existing) {
	auto &list = view.out[existing->second.src];
	for (auto it = list.begin(); it != list.end(); ++it) {
		if (it->tgt == existing->second.tgt && it->weight == existing->second.weight) {
			list.erase(it);
			break;
		}
	}
	view.edges.erase(existing);
	view.stale = true;
}

//! A connection's record of what its open transaction propagated. Every change is applied to the views at once, so
//! reads see it; a commit drops the record, a rollback (also the one that ends a transaction a failed statement
//! aborted, or a connection closed mid-transaction) undoes the changes in reverse order. Statements in autocommit
//! mode commit at once and leave no record.
class IvmUndoLog : public ClientContextState {
public:
	static constexpr const char *KEY = "lumo_ivm_undo";

	void Record(ClientContext &context, const std::shared_ptr<IvmStore> &store, UndoEntry entry) {
		auto id = MetaTransaction::Get(context).global_transaction_id;
		std::lock_guard<std::mutex> guard(lock);
		if (transaction != id) {
			entries.clear();
			transaction = id;
		}
		this->store = store;
		entries.push_back(std::move(entry));
	}

	void TransactionCommit(MetaTransaction &, ClientContext &) override {
		std::lock_guard<std::mutex> guard(lock);
		entries.clear();
	}

	void TransactionRollback(MetaTransaction &meta, ClientContext &context) override {
		std::vector<UndoEntry> undo;
		std::shared_ptr<IvmStore> views;
		{
			std::lock_guard<std::mutex> guard(lock);
			if (transaction == meta.global_transaction_id) {
				undo = std::move(entries);
				views = store.lock();
			}
			entries.clear();
		}
		if (views && !undo.empty()) {
			Undo(*views, undo);
		}
	}

	void TransactionRollback(MetaTransaction &meta, ClientContext &context, optional_ptr<ErrorData>) override {
		TransactionRollback(meta, context);
	}

private:
	static void Undo(IvmStore &store, std::vector<UndoEntry> &undo);

	std::mutex lock;
	std::weak_ptr<IvmStore> store;
	transaction_t transaction = 0;
	std::vector<UndoEntry> entries;
};

bool Undoable(ClientContext &context) {
	return !context.transaction.IsAutoCommit() && context.transaction.HasActiveTransaction();
}

void RecordUndo(ClientContext &context, const std::shared_ptr<IvmStore> &store, UndoEntry entry) {
	if (!Undoable(context)) {
		return;
	}
	context.registered_state->GetOrCreate<IvmUndoLog>(IvmUndoLog::KEY)->Record(context, store, std::move(entry));
}

void IvmUndoLog::Undo(IvmStore &store, std::vector<UndoEntry> &undo) {
	static const std::string fn = "lumo_fivm_propagate";
	std::lock_guard<std::mutex> guard(store.lock);
	std::vector<std::shared_ptr<SelectView>> touched;
	for (auto entry = undo.rbegin(); entry != undo.rend(); ++entry) {
		auto found = store.views.find(entry->view);
		if (found == store.views.end() || found->second.id != entry->view_id) {
			continue; // the view was made again since: it starts afresh
		}
		auto &view = found->second;
		// What the transaction brought in by a confirmation is not in this log: the next read compares every table
		// with the view again.
		view.followed.clear();
		view.confirmed = false;
		ClearKeptRows(view);
		// Each change is taken back only while the view still holds it: a later change (another connection's) stays.
		try {
			switch (entry->kind) {
			case UndoEntry::Kind::OVERLAY: {
				auto table = view.overlay.find(entry->table);
				if (table == view.overlay.end()) {
					break;
				}
				auto mark = table->second.find(entry->texts);
				if (mark == table->second.end() || mark->second != entry->after) {
					break; // settled since: the committed table shows what the change said
				}
				if (entry->before == 0) {
					table->second.erase(mark);
				} else {
					mark->second = entry->before;
				}
				view.stale = true;
				break;
			}
			case UndoEntry::Kind::SEED: {
				auto seed = view.seeds.find(entry->key);
				bool holds = entry->has_after ? seed != view.seeds.end() && seed->second == entry->value_after
				                              : seed == view.seeds.end();
				if (!holds) {
					break;
				}
				if (entry->had_before) {
					view.seeds[entry->key] = entry->value_before;
				} else {
					view.seeds.erase(entry->key);
				}
				view.stale = true;
				break;
			}
			case UndoEntry::Kind::EDGE_ADDED: {
				auto existing = view.edges.find(entry->texts);
				if (existing != view.edges.end() && existing->second.weight == entry->edge.weight) {
					EraseEdge(view, existing);
				}
				break;
			}
			case UndoEntry::Kind::EDGE_REMOVED:
				if (!view.edges.count(entry->texts)) {
					view.edges[entry->texts] = entry->edge;
					view.out[entry->edge.src].push_back(entry->edge);
					view.stale = true;
				}
				break;
			case UndoEntry::Kind::SELECT_ROW:
				if (view.select) {
					if (std::find(touched.begin(), touched.end(), view.select) == touched.end()) {
						touched.push_back(view.select);
					}
					StageSelect(fn, *view.select, entry->table_index, -entry->sign, std::move(entry->row),
					            entry->count);
				}
				break;
			}
		} catch (std::exception &) {
			// A rollback cannot fail: a change that cannot be taken back stays.
		}
	}
	for (auto &select : touched) {
		try {
			FlushSelect(fn, *select);
		} catch (std::exception &) {
			// The rows are not applied; the next read re-evaluates the view from its copies.
			select->batch.clear();
			select->batch_keys.clear();
			select->stale = true;
		}
	}
}

} // namespace ivm
} // namespace lumo
