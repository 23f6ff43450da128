//===----------------------------------------------------------------------===//
// lumo: extension state
//
// One DatabaseState per database instance, owned by the database's configuration (it rides on lumo's replacement
// scan entry), so it lives exactly as long as the database. One ConnectionState per client connection.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/catalog/catalog.hpp"
#include "lumo/catalog/foreign_keys.hpp"
#include "lumo/datalog/rule.hpp"

#include "duckdb.hpp"
#include "duckdb/main/client_context_state.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace lumo {

struct IvmStore;
struct KeptNumberings;

struct CompiledQuery {
	std::string sql;
	bool contradiction = false;
};

//! Counts every change of any database's semantic catalog or rules in the process (see lumo_registration_count()).
void NoteRegistration();

class DatabaseState {
public:
	//! Guards everything below. Compiles hold it while they read the catalog.
	std::mutex lock;
	Catalog catalog;
	ForeignKeyStore foreign_keys;
	//! Datalog rules, dropped by lumo_clear_catalog(). Provenance of rule-created entities outlives a clear: the
	//! library clears and registers again before every evaluation, and an entity whose source vanished must still go.
	datalog::RuleStore rules;
	datalog::Provenance provenance;
	//! What the last evaluation on lumo's own connection left, for the next to start from (under evaluation_lock).
	datalog::EvaluationRecord rule_record;
	//! Held for the length of one rule evaluation (never together with `lock` while statements run).
	std::mutex evaluation_lock;
	//! Incremental views; they survive lumo_clear_catalog().
	std::shared_ptr<IvmStore> ivm;
	//! The numbered graphs graph queries keep for the next (see kept_numbering.hpp).
	std::shared_ptr<KeptNumberings> kept_graphs;
	//! Counts the commits of any connection that changed something (see commit_watch.cpp).
	std::atomic<uint64_t> data_version {0};
	//! Counts the commits of the rule engine's own connection (its write-backs).
	std::atomic<uint64_t> derived_version {0};
	std::atomic<bool> commit_watch_installed {false};
	//! Moves on every catalog change; compiled SQL is cached per (AST text, version).
	uint64_t version = 1;

	//! Compile cache: the join switch and AST text -> (version, result). Bounded; cleared when full.
	std::unordered_map<std::string, std::pair<uint64_t, CompiledQuery>> compile_cache;
	size_t compile_cache_bytes = 0;

	void Changed() {
		version++;
		NoteRegistration();
	}
};

//! The state of the database that `context` belongs to.
DatabaseState &GetDatabaseState(duckdb::ClientContext &context);
DatabaseState &GetDatabaseStateOf(duckdb::DatabaseInstance &db);
//! Puts the commit watch on every connection to `db`, those opened later too (once per database).
void InstallCommitWatch(duckdb::DatabaseInstance &db);
//! The commits of `context` are counted as derived ones by lumo_commit_mark() (the rule engine's own connection).
void LeaveCommitsUncounted(duckdb::ClientContext &context);
//! Installs lumo's replacement scan (and with it the database state) once per database.
void InstallDatabaseState(duckdb::DatabaseInstance &db);

class ConnectionState : public duckdb::ClientContextState {
public:
	bool last_compile_was_contradiction = false;
	//! The AST text and SQL of the last successful compile on this connection, by either road; both empty after a
	//! failed one.
	std::string last_compiled_ast;
	std::string last_compiled_sql;
};

ConnectionState &GetConnectionState(duckdb::ClientContext &context);

} // namespace lumo
