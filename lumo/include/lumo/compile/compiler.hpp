//===----------------------------------------------------------------------===//
// lumo: the compile driver
//
// AST text -> parse -> bind (typed IR) -> passes -> SQL, with the cache keyed by AST text and catalog version.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/bind/binder.hpp"
#include "lumo/passes/decimal_meet.hpp"
#include "lumo/state.hpp"

#include "duckdb/function/replacement_scan.hpp"

#include <functional>
#include <string>

namespace lumo {

//! True when every non-NULL value of child_table.child_column is a key of parent_table.parent_column, and always
//! will be: the key is registered with lumo_register_fk and DuckDB itself enforces it.
using EnforcedKeyLookup = std::function<bool(const std::string &child_table, const std::string &child_column,
                                             const std::string &parent_table, const std::string &parent_column)>;

struct CompileOptions {
	//! enable_lumo_join: drop the joins that only prove an entity exists, on an enforced foreign key or a graph
	//! relation's node column.
	bool enable_join = true;
	//! Key constraints of the compiling connection's tables (none known when unset).
	KeyFactsLookup key_facts;
	//! Foreign keys a join may rest on (none when unset). A key that lumo_register_fk checked once but DuckDB does
	//! not enforce is never among them: a later write may break it, and the compiled text is cached and replayed.
	//! So no compile rests on a merely asserted key, and lumo_no_asserted_key_elimination has nothing to turn off.
	EnforcedKeyLookup enforced_key;
	//! What the compiling connection's column types say of their numbers (nothing known when unset).
	ColumnNumberKind column_kind;
};

//! Compile under the database state's lock; records the connection's contradiction flag and key counter.
CompiledQuery CompileAstText(duckdb::ClientContext &context, const std::string &ast_text);
//! The same without touching connection state or the cache (the catalog must be locked by the caller).
CompiledQuery CompileWithCatalog(const Catalog &catalog, const std::string &ast_text, const CompileOptions &options);

//! Resolves table names that begin with "lumo_query_" by compiling the rest of the name.
duckdb::unique_ptr<duckdb::TableRef> LumoQueryReplacementScan(duckdb::ClientContext &context,
                                                              duckdb::ReplacementScanInput &input,
                                                              duckdb::optional_ptr<duckdb::ReplacementScanData> data);

} // namespace lumo
