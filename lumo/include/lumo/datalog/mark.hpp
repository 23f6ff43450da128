//===----------------------------------------------------------------------===//
// lumo: marks of tables read straight from DuckDB's storage, equal to what lumo_table_mark gives
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/datalog/rule.hpp"

#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/storage/data_table.hpp"
#include "duckdb/transaction/duck_transaction.hpp"

#include <functional>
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
//! Hands `take` the rows of `storage` that `transaction` sees in its row groups from row `from` on, chunk by chunk,
//! with the columns `ids` (of `types`); the scan starts at the row group that holds row `from`, so the rows of the
//! chunks before it are ones the caller may still have to skip by their row id. Rows of the transaction's own are not
//! in the row groups: the caller reads them elsewhere, or knows there are none.
void ScanStoredFrom(duckdb::DuckTransaction &transaction, duckdb::DataTable &storage,
                    const duckdb::vector<duckdb::StorageIndex> &ids, const duckdb::vector<duckdb::LogicalType> &types,
                    duckdb::idx_t from, const std::function<void(duckdb::DataChunk &)> &take);

//! Hands `take` the rows of `storage` that `transaction` (which has written nothing) sees, chunk by chunk with the
//! columns `ids` (of `types`), on up to `workers` threads, each chunk with its worker's number (0 is the calling
//! thread). Stops with DuckDB's interrupt error once the query is interrupted.
void ScanStoredInParallel(duckdb::ClientContext &context, duckdb::DuckTransaction &transaction,
                          duckdb::DataTable &storage, const duckdb::vector<duckdb::StorageIndex> &ids,
                          const duckdb::vector<duckdb::LogicalType> &types, duckdb::idx_t workers,
                          const std::function<void(duckdb::idx_t, duckdb::DataChunk &)> &take);

bool MarkStoredTables(duckdb::ClientContext &context, const std::vector<StoredMarkRequest> &requests,
                      std::vector<std::pair<TableMark, TableMark>> &out);

} // namespace datalog
} // namespace lumo
