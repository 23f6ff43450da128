//===----------------------------------------------------------------------===//
// lumo: marks of tables read straight from DuckDB's storage, equal to what lumo_table_mark gives
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/datalog/rule.hpp"

#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/main/client_context.hpp"

#include <string>
#include <utility>
#include <vector>

namespace lumo {
namespace datalog {

//! One table to mark: its columns hashed in this order, the row id `end` that splits off the rows below it, and
//! the row id `from` below which rows are left out.
struct StoredMarkRequest {
	duckdb::TableCatalogEntry *table;
	std::vector<std::string> columns;
	int64_t end;
	int64_t from;
};

//! Per request, in the running transaction of `context` (so at one moment for all): the count and hash sums of the
//! rows below its end (with that end), and of all its rows with where their row ids end, as lumo_table_mark gives
//! them. The tables are scanned side by side. False, with nothing read, when a table is not one DuckDB stores or a
//! column is not stored.
bool MarkStoredTables(duckdb::ClientContext &context, const std::vector<StoredMarkRequest> &requests,
                      std::vector<std::pair<TableMark, TableMark>> &out);

} // namespace datalog
} // namespace lumo
