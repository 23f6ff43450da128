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

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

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

//! Runs statements once, before the first input (the target's own tables and registrations); aborts if one fails.
void RunSetupStatements(Harness &h, const std::vector<std::string> &statements);

//! Runs one SQL call built from an input: it answers, or is refused within the contract (a "lumo: " error that is
//! not internal); anything else aborts with `what` named.
void RunCall(Harness &h, const std::string &sql, const char *what);

//! The fields of an input, split at 0x1F.
std::vector<std::string> SplitFields(const std::string &input);

//! A field as a parenthesised SQL string literal, NUL bytes spelled chr(0) (statement text is read up to a NUL).
std::string Literal(const std::string &text);
//! Whether `text` can travel as a VARCHAR (valid UTF-8).
bool IsText(const std::string &text);
//! Whether each of the fields at `indexes` can travel as a VARCHAR.
bool AllText(const std::vector<std::string> &fields, std::initializer_list<size_t> indexes);
//! A field read as a whole number or a DOUBLE (0 when it holds none), written as SQL.
int64_t IntegerOf(const std::string &field);
std::string DoubleLiteral(const std::string &field);
//! The `i`th field, or "" past the end.
const std::string &Field(const std::vector<std::string> &fields, size_t i);
//! Picks one of `choices` by the field's first byte.
const char *Choice(const std::string &field, const std::vector<const char *> &choices);

} // namespace fuzz
} // namespace lumo
