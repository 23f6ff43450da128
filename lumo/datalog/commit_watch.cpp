// lumo: lumo_commit_mark(), what a database holds as far as a caller can tell without reading a table.
//
// Every connection to a database carries a watch (a client context state) that counts the commits which changed
// something, in the database's lumo state. A watch is put on each connection opened after lumo is loaded, on those
// open when it loads, and on any connection that calls lumo_commit_mark(). A commit is counted when DuckDB reports
// it and again once its statement has ended, so that a reader never takes a count that the commit's rows are not
// visible under. The caller's own open transaction is described by its start and by the statements that may write
// which the caller's connection has run (counted as each runs, whatever it wrote).
// Two calls giving the same mark saw the same committed rows and the same changes of their own. The commits of the
// rule engine's own connection are counted apart (derived_commits): for the rules, a mark taken before an evaluation
// still holds after it unless something else changed; a reader of what they derive sees the write-back. lumo_change_count(), a C function of the library, gives without a statement a count that
// moves whenever any mark of the process may have (its derived_commits apart): a caller that finds it unchanged since
// its last mark needs none. A transaction's BEGIN, COMMIT and ROLLBACK move it too, since the mark names the open
// transaction.
// lumo_catalog_change_count(), another C function, moves whenever what a connection of the process sees of the
// catalog may have changed: a statement that may create, alter or drop something (or change which database and
// schema a name resolves in, or roll a transaction back), as it starts and as it ends, and the commit of a
// transaction that ran one; not the rule engine's own temporary tables and views, which only its short-lived
// connection sees. A cache of table definitions that finds it unchanged since it was filled is current;
// lumo_thread_catalog_change_count() tells which of those moves the calling thread's own statements made.
#include "lumo/functions/function_util.hpp"
#include "lumo/state.hpp"

#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/connection_manager.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/extension_callback_manager.hpp"
#include "duckdb/planner/extension_callback.hpp"
#include "duckdb/transaction/duck_transaction.hpp"
#include "duckdb/execution/physical_operator.hpp"
#include "duckdb/execution/physical_plan_generator.hpp"
#include "duckdb/main/prepared_statement_data.hpp"
#include "duckdb/execution/operator/persistent/physical_batch_insert.hpp"
#include "duckdb/execution/operator/persistent/physical_insert.hpp"
#include "duckdb/execution/operator/schema/physical_create_table.hpp"
#include "duckdb/execution/operator/schema/physical_create_view.hpp"
#include "duckdb/execution/operator/schema/physical_drop.hpp"
#include "duckdb/parser/statement/transaction_statement.hpp"
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/entry_lookup_info.hpp"
#include "duckdb/transaction/meta_transaction.hpp"
#include "duckdb/common/vector_operations/unary_executor.hpp"

#include <deque>
#include <mutex>

namespace lumo {

using namespace duckdb;

namespace {

const char *WATCH = "lumo_commit_watch";

//! Moves whenever any watched connection of the process commits a change or runs a statement that may write.
std::atomic<uint64_t> process_changes {0};
//! Moves whenever what any connection of the process sees of the catalog may have changed.
std::atomic<uint64_t> catalog_changes {0};
//! Moves whenever a statement of any watched connection of the process may begin a transaction.
std::atomic<uint64_t> transaction_begins {0};
//! The moves of catalog_changes made by statements run on this thread.
thread_local uint64_t thread_catalog_changes = 0;

void CatalogMayHaveChanged() {
	catalog_changes++;
	thread_catalog_changes++;
}

//! Whether a prepared plan's last step makes, alters or drops a catalog entry, or attaches or detaches a database.
bool PlanMayChangeCatalog(PreparedStatementData &prepared) {
	if (!prepared.physical_plan) {
		return true;
	}
	switch (prepared.physical_plan->Root().type) {
	case PhysicalOperatorType::CREATE_TABLE:
	case PhysicalOperatorType::CREATE_TABLE_AS:
	case PhysicalOperatorType::BATCH_CREATE_TABLE_AS:
	case PhysicalOperatorType::CREATE_INDEX:
	case PhysicalOperatorType::ALTER:
	case PhysicalOperatorType::CREATE_SEQUENCE:
	case PhysicalOperatorType::CREATE_VIEW:
	case PhysicalOperatorType::CREATE_SCHEMA:
	case PhysicalOperatorType::CREATE_MACRO:
	case PhysicalOperatorType::DROP:
	case PhysicalOperatorType::CREATE_TYPE:
	case PhysicalOperatorType::ATTACH:
	case PhysicalOperatorType::DETACH:
		return true;
	default:
		return false;
	}
}

//! Whether a statement may change the catalog, or which objects a name reaches.
bool MayChangeCatalog(PreparedStatementData &prepared) {
	switch (prepared.statement_type) {
	case StatementType::SELECT_STATEMENT:
	case StatementType::INSERT_STATEMENT:
	case StatementType::UPDATE_STATEMENT:
	case StatementType::DELETE_STATEMENT:
	case StatementType::MERGE_INTO_STATEMENT:
	case StatementType::COPY_STATEMENT:
	case StatementType::EXPLAIN_STATEMENT:
	case StatementType::PREPARE_STATEMENT:
	case StatementType::EXECUTE_STATEMENT:
	case StatementType::ANALYZE_STATEMENT:
	case StatementType::VACUUM_STATEMENT:
	case StatementType::EXPORT_STATEMENT:
		return false;
	case StatementType::TRANSACTION_STATEMENT: {
		auto statement = prepared.unbound_statement.get();
		if (!statement || statement->type != StatementType::TRANSACTION_STATEMENT) {
			return true;
		}
		auto &info = statement->Cast<TransactionStatement>().info;
		return !info || info->type == TransactionType::ROLLBACK;
	}
	case StatementType::RELATION_STATEMENT:
	case StatementType::LOGICAL_PLAN_STATEMENT:
		// A relation that makes a view or table (a data frame registered under a name makes a temporary view, which
		// counts as no write): DuckDB keeps no unbound statement of a relation, its plan tells.
		return !prepared.properties.IsReadOnly() || PlanMayChangeCatalog(prepared);
	default:
		return true;
	}
}

class CommitWatch : public ClientContextState {
public:
	//! The statements this connection ran that may write (those of its open transaction, which no commit counts yet).
	std::atomic<uint64_t> writes {0};
	//! False on the rule engine's own connection: what an evaluation writes back is what the rules derive, counted
	//! apart (a reader of the derived tables, unlike the rules, must see it).
	bool counting = true;

	void TransactionCommit(MetaTransaction &transaction, ClientContext &context) override {
		{
			std::lock_guard<std::mutex> guard(marked_lock);
			if (marked_open && transaction.global_transaction_id == marked_id) {
				committed_marked.push_back(marked_start);
				if (committed_marked.size() > 64) {
					committed_marked.pop_front();
				}
			}
			marked_open = false;
		}
		if (catalog_in_transaction) {
			catalog_in_transaction = false;
			CatalogMayHaveChanged();
		}
		if (transaction.ModifiedDatabase()) {
			Count(context);
			counted_once = true;
		}
	}
	//! DuckDB calls the two below only on a state that says it may ask for a rebind (this one never does).
	bool CanRequestRebind() override {
		return true;
	}
	RebindQueryInfo OnFinalizePrepare(ClientContext &context, PreparedStatementData &prepared,
	                                  PreparedStatementMode) override {
		Ran(context, prepared);
		return RebindQueryInfo::DO_NOT_REBIND;
	}
	RebindQueryInfo OnExecutePrepared(ClientContext &context, PreparedStatementCallbackInfo &info,
	                                  RebindQueryInfo current_rebind) override {
		Ran(context, info.prepared_statement);
		return current_rebind;
	}
	void TransactionRollback(MetaTransaction &transaction, ClientContext &context) override {
		std::lock_guard<std::mutex> guard(marked_lock);
		marked_open = false;
	}
	void TransactionRollback(MetaTransaction &transaction, ClientContext &context, optional_ptr<ErrorData>) override {
		TransactionRollback(transaction, context);
	}
	//! The explicit transaction a mark was read in (its start as the mark gives it), watched until it ends.
	void Marked(ClientContext &context, uint64_t start) {
		std::lock_guard<std::mutex> guard(marked_lock);
		marked_id = context.transaction.ActiveTransaction().global_transaction_id;
		marked_start = start;
		marked_open = true;
	}
	//! Whether the explicit transaction of this connection that a mark gave `start` for committed: known for the
	//! last 64 such transactions that did.
	bool Committed(uint64_t start) {
		std::lock_guard<std::mutex> guard(marked_lock);
		for (auto &committed : committed_marked) {
			if (committed == start) {
				return true;
			}
		}
		return false;
	}
	void QueryEnd(ClientContext &context) override {
		if (catalog_pending) {
			catalog_pending = false;
			CatalogMayHaveChanged();
		}
		if (counted_once) {
			counted_once = false;
			Count(context);
		}
	}

private:
	//! On the rule engine's own connection, whether a statement makes or drops only an object of the connection's
	//! own temporary catalog, which no other connection sees (and which ends with the connection), or begins or
	//! ends one of its transactions (the engine makes nothing any other connection sees).
	bool OwnTemporaryObject(ClientContext &context, PreparedStatementData &prepared) const {
		if (counting) {
			return false;
		}
		if (prepared.statement_type == StatementType::TRANSACTION_STATEMENT) {
			return true;
		}
		if (!prepared.physical_plan) {
			return false;
		}
		auto temporary = [](optional_ptr<SchemaCatalogEntry> schema) {
			return schema && schema->ParentCatalog().GetName() == TEMP_CATALOG;
		};
		auto &root = prepared.physical_plan->Root();
		switch (root.type) {
		case PhysicalOperatorType::CREATE_TABLE:
			return temporary(&root.Cast<PhysicalCreateTable>().schema);
		case PhysicalOperatorType::CREATE_TABLE_AS:
			// An insert that makes its table: DuckDB plans a CREATE TABLE ... AS so.
			return temporary(static_cast<PhysicalInsert &>(root).schema);
		case PhysicalOperatorType::BATCH_CREATE_TABLE_AS:
			return temporary(static_cast<PhysicalBatchInsert &>(root).schema);
		case PhysicalOperatorType::CREATE_VIEW: {
			auto &info = root.Cast<PhysicalCreateView>().info;
			return info && (info->temporary || info->catalog == TEMP_CATALOG);
		}
		case PhysicalOperatorType::DROP: {
			auto &info = root.Cast<PhysicalDrop>().info;
			if (!info || (info->type != CatalogType::TABLE_ENTRY && info->type != CatalogType::VIEW_ENTRY)) {
				return false;
			}
			if (!info->catalog.empty()) {
				return info->catalog == TEMP_CATALOG;
			}
			if (!info->schema.empty() && info->schema != DEFAULT_SCHEMA) {
				return false;
			}
			try {
				// An unqualified name finds the temporary catalog's object first.
				return duckdb::Catalog::GetEntry(context, TEMP_CATALOG, DEFAULT_SCHEMA,
				                                 EntryLookupInfo(info->type, info->name),
				                                 OnEntryNotFound::RETURN_NULL) != nullptr;
			} catch (...) {
				return false;
			}
		}
		default:
			return false;
		}
	}
	void Ran(ClientContext &context, PreparedStatementData &prepared) {
		if (prepared.statement_type == StatementType::TRANSACTION_STATEMENT) {
			auto statement = prepared.unbound_statement.get();
			if (!statement || statement->type != StatementType::TRANSACTION_STATEMENT ||
			    !statement->Cast<TransactionStatement>().info ||
			    statement->Cast<TransactionStatement>().info->type == TransactionType::BEGIN_TRANSACTION) {
				transaction_begins++;
			}
		}
		if (MayChangeCatalog(prepared) && !OwnTemporaryObject(context, prepared)) {
			CatalogMayHaveChanged();
			catalog_pending = true;
			catalog_in_transaction = true;
		}
		if (!prepared.properties.IsReadOnly()) {
			writes++;
			if (counting) {
				process_changes++;
			}
		} else if (counting && prepared.statement_type == StatementType::TRANSACTION_STATEMENT) {
			// A transaction begun or ended changes which one the connection's mark names.
			process_changes++;
		}
	}
	void Count(ClientContext &context) const {
		if (counting) {
			process_changes++;
		}
		try {
			auto &state = GetDatabaseState(context);
			(counting ? state.data_version : state.derived_version)++;
		} catch (...) {
			// lumo's state is gone with its database: nothing is left to keep fresh
		}
	}
	bool counted_once = false;
	std::mutex marked_lock;
	transaction_t marked_id = 0;
	uint64_t marked_start = 0;
	bool marked_open = false;
	std::deque<uint64_t> committed_marked;
	//! A statement that may change the catalog ran: counted again at its end, and at its transaction's commit.
	bool catalog_pending = false;
	bool catalog_in_transaction = false;
};

CommitWatch &Watch(ClientContext &context) {
	return *context.registered_state->GetOrCreate<CommitWatch>(WATCH);
}

class WatchNewConnections : public ExtensionCallback {
public:
	void OnConnectionOpened(ClientContext &context) override {
		Watch(context);
	}
};

LogicalType CommitMarkType() {
	child_list_t<LogicalType> fields = {{"commits", LogicalType::UBIGINT},
	                                    {"transaction_start", LogicalType::UBIGINT},
	                                    {"writes", LogicalType::UBIGINT},
	                                    {"derived_commits", LogicalType::UBIGINT}};
	return LogicalType::STRUCT(std::move(fields));
}

void CommitMark(DataChunk &, ExpressionState &state, Vector &result) {
	auto &context = state.GetContext();
	auto &watch = Watch(context);
	vector<Value> values(4, Value::UBIGINT(0));
	values[0] = Value::UBIGINT(GetDatabaseState(context).data_version.load());
	values[3] = Value::UBIGINT(GetDatabaseState(context).derived_version.load());
	if (!context.transaction.IsAutoCommit()) {
		// Inside an explicit transaction: which one it is (its own changes go with it at its end).
		auto db = DatabaseManager::Get(context).GetDatabase(context, DatabaseManager::GetDefaultDatabase(context));
		if (db && !db->IsSystem() && db->GetTransactionManager().IsDuckTransactionManager()) {
			auto start = DuckTransaction::Get(context, *db).start_time;
			values[1] = Value::UBIGINT(start);
			watch.Marked(context, start);
		}
	}
	values[2] = Value::UBIGINT(watch.writes.load());
	child_list_t<Value> children = {{"commits", values[0]},
	                                {"transaction_start", values[1]},
	                                {"writes", values[2]},
	                                {"derived_commits", values[3]}};
	result.SetVectorType(VectorType::CONSTANT_VECTOR);
	result.SetValue(0, Value::STRUCT(std::move(children)));
}

//! lumo_transaction_committed(start): whether the explicit transaction this connection read a commit mark in, with
//! `start` as its transaction_start, has committed (false while it is open, once it rolled back, or for a start no
//! mark of this connection gave).
void TransactionCommitted(DataChunk &args, ExpressionState &state, Vector &result) {
	auto &watch = Watch(state.GetContext());
	UnaryExecutor::ExecuteWithNulls<uint64_t, bool>(args.data[0], result, args.size(),
	                                                [&](uint64_t start, ValidityMask &mask, idx_t row) {
		                                                if (!mask.RowIsValid(row)) {
			                                                return false;
		                                                }
		                                                return watch.Committed(start);
	                                                });
}

} // namespace

extern "C" __attribute__((visibility("default"))) uint64_t lumo_change_count() {
	return process_changes.load();
}

//! Unmoved since a caller read lumo_commit_mark(), no connection began a transaction: the mark's transaction_start
//! still tells which one the caller's connection is in, unless that one has ended since.
extern "C" __attribute__((visibility("default"))) uint64_t lumo_transaction_begin_count() {
	return transaction_begins.load();
}

extern "C" __attribute__((visibility("default"))) uint64_t lumo_catalog_change_count() {
	return catalog_changes.load();
}

//! The part of lumo_catalog_change_count() that statements run on the calling thread made: a caller that sees both
//! move alike across a statement of its own knows that no other thread changed the catalog meanwhile.
extern "C" __attribute__((visibility("default"))) uint64_t lumo_thread_catalog_change_count() {
	return thread_catalog_changes;
}

void InstallCommitWatch(DatabaseInstance &db) {
	auto &state = GetDatabaseStateOf(db);
	if (state.commit_watch_installed.exchange(true)) {
		return;
	}
	ExtensionCallbackManager::Get(db).Register(make_shared_ptr<WatchNewConnections>());
	for (auto &context : ConnectionManager::Get(db).GetConnectionList()) {
		Watch(*context);
	}
}

void LeaveCommitsUncounted(ClientContext &context) {
	Watch(context).counting = false;
}

void AddCommitMarkFunctions(FunctionLists &lists) {
	ScalarFunction mark("lumo_commit_mark", {}, CommitMarkType(), CommitMark);
	mark.SetStability(FunctionStability::VOLATILE);
	lists.scalars.push_back(mark);
	ScalarFunction committed("lumo_transaction_committed", {LogicalType::UBIGINT}, LogicalType::BOOLEAN,
	                         TransactionCommitted);
	committed.SetStability(FunctionStability::VOLATILE);
	lists.scalars.push_back(committed);
}

} // namespace lumo
