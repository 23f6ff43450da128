//===----------------------------------------------------------------------===//
// lumo: shared support of the libFuzzer targets
//
// Each target runs inside one in-memory database with lumo loaded from this binary's own copy of its sources, and
// its catalog set up by the statements of a setup file (LUMO_FUZZ_SETUP, written by seeds.py from the SQL tests).
// Every input starts from that same catalog, so no input sees what an earlier one registered.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/state.hpp"

#include "duckdb.hpp"

#include <string>

namespace lumo {
namespace fuzz {

struct Harness {
	duckdb::unique_ptr<duckdb::DuckDB> db;
	duckdb::unique_ptr<duckdb::Connection> con;
	//! The catalog as the setup file left it, restored after every input.
	Catalog baseline;

	DatabaseState &State();
	void RestoreBaseline();
};

//! The harness of this process, opened (and the setup file run) on first use.
Harness &GetHarness();

//! Aborts (a finding) unless `message` is one of lumo's own errors and not an internal one.
void CheckRefusal(const std::exception &ex);

} // namespace fuzz
} // namespace lumo
