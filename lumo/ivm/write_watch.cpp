// lumo: the watch on every connection that counts the database's writing commits for the incremental views, as a
// whole and per table (see table_changes.hpp).
//
// A statement's tables come from its physical plan, when it is prepared and at each execution of a prepared
// statement: the INSERT, DELETE and UPDATE operators name the table they write. An INSERT that appends (no conflict
// action but DO NOTHING) leaves the table's earlier rows as they were; anything else may have changed any row of its
// table. A statement that may write and whose plan names no table it writes (DDL, MERGE, COPY DATABASE, an
// extension's operator) moves every table, and so does a commit that changed the database while its statements named
// nothing (an appender writes without a statement).
#include "lumo/ivm/table_changes.hpp"
#include "lumo/ivm/view_store.hpp"

#include "duckdb/catalog/catalog_entry/duck_table_entry.hpp"
#include "duckdb/execution/operator/persistent/physical_batch_insert.hpp"
#include "duckdb/execution/operator/persistent/physical_delete.hpp"
#include "duckdb/execution/operator/persistent/physical_insert.hpp"
#include "duckdb/execution/operator/persistent/physical_update.hpp"
#include "duckdb/execution/physical_plan_generator.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/main/connection_manager.hpp"
#include "duckdb/main/extension_callback_manager.hpp"
#include "duckdb/main/prepared_statement_data.hpp"
#include "duckdb/planner/extension_callback.hpp"
#include "duckdb/transaction/meta_transaction.hpp"

namespace lumo {
namespace ivm {

using namespace duckdb;

void TableChanges::Count(const std::set<const DataTable *> &appended, const std::set<const DataTable *> &rewritten,
                         const std::set<const DataTable *> &updated, const RowChanges &how, bool unknown) {
	std::lock_guard<std::mutex> guard(lock);
	clock++;
	if (unknown) {
		everything = clock;
		return;
	}
	for (auto table : appended) {
		tables[table].written = clock;
	}
	for (auto table : rewritten) {
		auto &change = tables[table];
		change.written = clock;
		change.rewritten = clock;
	}
	for (auto table : updated) {
		tables[table].updated = clock;
	}
	for (auto table : how.removed) {
		tables[table].removed = clock;
	}
	for (auto &table : how.columns) {
		auto &change = tables[table.first];
		for (auto column : table.second) {
			change.columns[column] = clock;
		}
	}
}

uint64_t TableChanges::Read(const std::vector<const DataTable *> &wanted, std::vector<TableChange> &out) {
	std::lock_guard<std::mutex> guard(lock);
	out.clear();
	for (auto table : wanted) {
		auto found = tables.find(table);
		out.push_back(found == tables.end() ? TableChange() : found->second);
	}
	return everything;
}

namespace {

//! The storage of a table an operator writes (only its address is taken: the plan is read, never changed).
const DataTable &Storage(const TableCatalogEntry &entry) {
	return const_cast<TableCatalogEntry &>(entry).GetStorage();
}

//! The tables a plan writes, by appends alone or otherwise (`updated`: maybe changing rows in place); false when it
//! may write where the plan does not say.
bool PlanWrites(const PhysicalOperator &op, std::set<const DataTable *> &appended,
                std::set<const DataTable *> &rewritten, std::set<const DataTable *> &updated, RowChanges &how,
                bool &found) {
	switch (op.type) {
	case PhysicalOperatorType::INSERT: {
		auto &insert = op.Cast<PhysicalInsert>();
		if (!insert.insert_table || !insert.insert_table->IsDuckTable()) {
			return false; // CREATE TABLE AS, or a table another catalog stores
		}
		auto &table = Storage(*insert.insert_table);
		bool appends = insert.action_type == OnConflictAction::THROW || insert.action_type == OnConflictAction::NOTHING;
		(appends ? appended : rewritten).insert(&table);
		if (!appends) {
			updated.insert(&table);
			how.removed.insert(&table);
		}
		found = true;
		break;
	}
	case PhysicalOperatorType::BATCH_INSERT: {
		auto &insert = op.Cast<PhysicalBatchInsert>();
		if (!insert.insert_table || !insert.insert_table->IsDuckTable()) {
			return false;
		}
		appended.insert(&Storage(*insert.insert_table));
		found = true;
		break;
	}
	case PhysicalOperatorType::DELETE_OPERATOR:
		rewritten.insert(&op.Cast<PhysicalDelete>().table);
		how.removed.insert(&op.Cast<PhysicalDelete>().table);
		found = true;
		break;
	case PhysicalOperatorType::UPDATE: {
		auto &update = op.Cast<PhysicalUpdate>();
		rewritten.insert(&update.table);
		updated.insert(&update.table);
		// An update of an indexed column deletes each row and appends it again; any other sets its columns in place.
		if (update.update_is_del_and_insert) {
			how.removed.insert(&update.table);
		}
		auto &columns = how.columns[&update.table];
		for (auto &column : update.columns) {
			columns.insert(column.index);
		}
		found = true;
		break;
	}
	case PhysicalOperatorType::MERGE_INTO:
	case PhysicalOperatorType::CREATE_TABLE_AS:
	case PhysicalOperatorType::BATCH_CREATE_TABLE_AS:
	case PhysicalOperatorType::COPY_DATABASE:
	case PhysicalOperatorType::EXTENSION:
		return false;
	default:
		break;
	}
	for (auto &child : op.GetChildren()) {
		if (!PlanWrites(child.get(), appended, rewritten, updated, how, found)) {
			return false;
		}
	}
	return true;
}

//! Counts a connection's commits that wrote, in its database's view store: in all, and per table.
struct WriteWatch : public ClientContextState {
	static constexpr const char *KEY = "lumo_ivm_writes";
	std::weak_ptr<IvmStore> store;
	bool committing = false;
	//! What the statements of the open transaction wrote so far, as their plans tell it; `unknown` when one may have
	//! written a table its plan does not name.
	std::set<const DataTable *> appended;
	std::set<const DataTable *> rewritten;
	std::set<const DataTable *> updated;
	RowChanges how;
	bool unknown = false;

	explicit WriteWatch(std::weak_ptr<IvmStore> store_p) : store(std::move(store_p)) {
	}
	void Count() {
		if (auto shared = store.lock()) {
			shared->writes++;
			// A commit whose statements named no table wrote by a road no plan showed.
			shared->changes.Count(appended, rewritten, updated, how, unknown || (appended.empty() && rewritten.empty()));
		}
	}
	void Forget() {
		appended.clear();
		rewritten.clear();
		updated.clear();
		how = RowChanges();
		unknown = false;
	}
	void Note(PreparedStatementData &prepared) {
		if (prepared.properties.IsReadOnly()) {
			return;
		}
		bool found = false;
		if (!prepared.physical_plan ||
		    !PlanWrites(prepared.physical_plan->Root(), appended, rewritten, updated, how, found) ||
		    !found) {
			unknown = true;
		}
	}
	void TransactionCommit(MetaTransaction &transaction, ClientContext &) override {
		if (transaction.ModifiedDatabase()) {
			committing = true;
			Count();
		} else {
			Forget();
		}
	}
	void TransactionRollback(MetaTransaction &, ClientContext &) override {
		Forget();
	}
	void QueryEnd(ClientContext &) override {
		if (committing) {
			committing = false;
			Count();
			Forget();
		}
	}
	//! DuckDB calls the two below only on a state that says it may ask for a rebind (this one never does).
	bool CanRequestRebind() override {
		return true;
	}
	RebindQueryInfo OnFinalizePrepare(ClientContext &, PreparedStatementData &prepared,
	                                  PreparedStatementMode) override {
		Note(prepared);
		return RebindQueryInfo::DO_NOT_REBIND;
	}
	RebindQueryInfo OnExecutePrepared(ClientContext &, PreparedStatementCallbackInfo &info,
	                                  RebindQueryInfo current_rebind) override {
		Note(info.prepared_statement);
		return current_rebind;
	}
};

void Watch(ClientContext &context) {
	context.registered_state->GetOrCreate<WriteWatch>(WriteWatch::KEY, std::weak_ptr<IvmStore>(StorePointer(context)));
}

struct WatchConnections : public ExtensionCallback {
	void OnConnectionOpened(ClientContext &context) override {
		Watch(context);
	}
};

} // namespace

void WatchDatabase(DatabaseInstance &db) {
	ExtensionCallbackManager::Get(db).Register(make_shared_ptr<WatchConnections>());
	for (auto &context : db.GetConnectionManager().GetConnectionList()) {
		Watch(*context);
	}
}

} // namespace ivm

void WatchWrites(duckdb::DatabaseInstance &db) {
	ivm::WatchDatabase(db);
}

} // namespace lumo
