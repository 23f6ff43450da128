//===----------------------------------------------------------------------===//
// lumo: the compile driver
//
// AST text -> parse -> bind (typed IR) -> passes -> SQL, with the cache keyed by AST text and catalog version.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/bind/binder.hpp"
#include "lumo/state.hpp"

#include "duckdb/function/replacement_scan.hpp"

namespace lumo {

struct CompileOptions {
	//! lumo_no_asserted_key_elimination: never rest a compile on an unenforced key.
	bool no_asserted_key_elimination = false;
	bool enable_join = true;
	//! Key constraints of the compiling connection's tables (none known when unset).
	KeyFactsLookup key_facts;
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
