// lumo: shared support of the libFuzzer targets: the database, the setup catalog, and the error contract.
#include "fuzz_support.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/main/extension/extension_loader.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern "C" void lumo_duckdb_cpp_init(duckdb::ExtensionLoader &loader);

namespace lumo {
namespace fuzz {

DatabaseState &Harness::State() {
	return GetDatabaseState(*con->context);
}

void Harness::RestoreBaseline() {
	auto &state = State();
	std::lock_guard<std::mutex> guard(state.lock);
	state.catalog = baseline;
	state.compile_cache.clear();
	state.compile_cache_bytes = 0;
	state.ivm.reset(); // incremental views, each with its own store, do not pile up across inputs
	state.Changed();
}

static void RunSetup(Harness &h) {
	const char *path = std::getenv("LUMO_FUZZ_SETUP");
	if (!path || !*path) {
		return;
	}
	std::ifstream in(path);
	if (!in) {
		std::fprintf(stderr, "lumo fuzz: cannot read the setup file %s\n", path);
		std::abort();
	}
	// One statement per record, records separated by a line holding only ";".
	std::string line, statement;
	size_t failed = 0, total = 0;
	auto run = [&]() {
		if (statement.find_first_not_of(" \n\t") == std::string::npos) {
			statement.clear();
			return;
		}
		total++;
		if (h.con->Query(statement)->HasError()) {
			failed++;
		}
		statement.clear();
	};
	while (std::getline(in, line)) {
		if (line == ";") {
			run();
		} else {
			statement += line + "\n";
		}
	}
	run();
	std::fprintf(stderr, "lumo fuzz: setup ran %zu statements (%zu refused)\n", total, failed);
}

Harness &GetHarness() {
	static Harness *harness = [] {
		auto h = new Harness();
		h->db = duckdb::make_uniq<duckdb::DuckDB>(nullptr);
		duckdb::ExtensionLoader loader(*h->db->instance, "lumo");
		lumo_duckdb_cpp_init(loader);
		h->con = duckdb::make_uniq<duckdb::Connection>(*h->db);
		RunSetup(*h);
		auto &state = h->State();
		std::lock_guard<std::mutex> guard(state.lock);
		h->baseline = state.catalog;
		return h;
	}();
	return *harness;
}

void CheckRefusal(const std::exception &ex) {
	duckdb::ErrorData error(ex);
	auto &message = error.RawMessage();
	bool internal = error.Type() == duckdb::ExceptionType::INTERNAL || error.Type() == duckdb::ExceptionType::FATAL;
	if (internal || message.compare(0, 6, "lumo: ") != 0) {
		std::fprintf(stderr, "lumo fuzz: refusal outside the contract (%s): %s\n",
		             duckdb::Exception::ExceptionTypeToString(error.Type()).c_str(), message.c_str());
		std::abort();
	}
}

} // namespace fuzz
} // namespace lumo
