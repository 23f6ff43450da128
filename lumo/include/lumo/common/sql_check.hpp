//===----------------------------------------------------------------------===//
// lumo: checks on SQL text handed to lumo, and the short-lived connection lumo runs its own statements on
//===----------------------------------------------------------------------===//
#pragma once

#include "duckdb.hpp"

#include <string>
#include <vector>

namespace lumo {

//! Refuses anything but exactly one SELECT statement (checked by DuckDB's parser).
void CheckSingleSelect(const std::string &context, const std::string &sql);

//! Run one statement with parameters on `con`; a failure becomes a "lumo: <context>: <error>" invalid-input error.
duckdb::unique_ptr<duckdb::MaterializedQueryResult> RunChecked(duckdb::Connection &con, const std::string &context,
                                                               const std::string &sql,
                                                               duckdb::vector<duckdb::Value> params = {});

} // namespace lumo
