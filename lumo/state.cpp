// lumo: where the per-database and per-connection state live. The database state is owned by the replacement-scan
// entry lumo adds to the database's configuration, so it is destroyed with the database and never outlives it.
#include "lumo/state.hpp"

#include "lumo/compile/compiler.hpp"

#include "duckdb/function/replacement_scan.hpp"
#include "duckdb/main/config.hpp"

namespace lumo {

struct LumoScanData : public duckdb::ReplacementScanData {
	DatabaseState state;
};

static std::mutex install_lock;

static std::atomic<uint64_t> registrations {0};

void NoteRegistration() {
	registrations++;
}

void InstallDatabaseState(duckdb::DatabaseInstance &db) {
	std::lock_guard<std::mutex> guard(install_lock);
	auto &config = duckdb::DBConfig::GetConfig(db);
	for (auto &scan : config.replacement_scans) {
		if (scan.function == LumoQueryReplacementScan) {
			return; // loaded before into this database: keep its catalog
		}
	}
	config.replacement_scans.emplace_back(LumoQueryReplacementScan, duckdb::make_uniq<LumoScanData>());
}

DatabaseState &GetDatabaseState(duckdb::ClientContext &context) {
	return GetDatabaseStateOf(*context.db);
}

DatabaseState &GetDatabaseStateOf(duckdb::DatabaseInstance &db) {
	auto &config = duckdb::DBConfig::GetConfig(db);
	for (auto &scan : config.replacement_scans) {
		if (scan.function == LumoQueryReplacementScan && scan.data) {
			return static_cast<LumoScanData &>(*scan.data).state;
		}
	}
	throw duckdb::InvalidInputException("lumo: internal error: the extension's state is missing from this database");
}

ConnectionState &GetConnectionState(duckdb::ClientContext &context) {
	return *context.registered_state->GetOrCreate<ConnectionState>("lumo");
}

} // namespace lumo

//! Moves whenever a registration or a clear may have changed the semantic catalog or the rules of any database of the
//! process: a caller that registered its whole share and finds the count unchanged since knows the catalog still
//! holds exactly that.
extern "C" __attribute__((visibility("default"))) uint64_t lumo_registration_count() {
	return lumo::registrations.load();
}
