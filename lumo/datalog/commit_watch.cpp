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
// moves whenever any mark of the process may have: a caller that finds it unchanged since its last mark needs none.
#include "lumo/functions/function_util.hpp"
#include "lumo/state.hpp"

#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/connection_manager.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/main/extension_callback_manager.hpp"
#include "duckdb/planner/extension_callback.hpp"
#include "duckdb/transaction/duck_transaction.hpp"
#include "duckdb/main/prepared_statement_data.hpp"
#include "duckdb/transaction/meta_transaction.hpp"

namespace lumo {

using namespace duckdb;

namespace {

const char *WATCH = "lumo_commit_watch";

//! Moves whenever any watched connection of the process commits a change or runs a statement that may write.
std::atomic<uint64_t> process_changes {0};

class CommitWatch : public ClientContextState {
public:
	//! The statements this connection ran that may write (those of its open transaction, which no commit counts yet).
	std::atomic<uint64_t> writes {0};
	//! False on the rule engine's own connection: what an evaluation writes back is what the rules derive, counted
	//! apart (a reader of the derived tables, unlike the rules, must see it).
	bool counting = true;

	void TransactionCommit(MetaTransaction &transaction, ClientContext &context) override {
		if (transaction.ModifiedDatabase()) {
			Count(context);
			counted_once = true;
		}
	}
	//! DuckDB calls the two below only on a state that says it may ask for a rebind (this one never does).
	bool CanRequestRebind() override {
		return true;
	}
	RebindQueryInfo OnFinalizePrepare(ClientContext &, PreparedStatementData &prepared,
	                                  PreparedStatementMode) override {
		Ran(prepared);
		return RebindQueryInfo::DO_NOT_REBIND;
	}
	RebindQueryInfo OnExecutePrepared(ClientContext &, PreparedStatementCallbackInfo &info,
	                                  RebindQueryInfo current_rebind) override {
		Ran(info.prepared_statement);
		return current_rebind;
	}
	void QueryEnd(ClientContext &context) override {
		if (counted_once) {
			counted_once = false;
			Count(context);
		}
	}

private:
	void Ran(PreparedStatementData &prepared) {
		if (!prepared.properties.IsReadOnly()) {
			writes++;
			if (counting) {
				process_changes++;
			}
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
			values[1] = Value::UBIGINT(DuckTransaction::Get(context, *db).start_time);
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

} // namespace

extern "C" __attribute__((visibility("default"))) uint64_t lumo_change_count() {
	return process_changes.load();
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
}

} // namespace lumo
