//===----------------------------------------------------------------------===//
// lumo: IR pass; an arm of a filter's disjunction that alone reads a chain of lookups tests it as a semijoin
//
// A navigation chain in one arm of an OR is joined as LEFT joins so that a row whose links are missing keeps its
// chance through the other arms; over a large table those outer joins cost far more than the test needs. When the
// tables of a chain (each joined by its unique key, so that no row is repeated) are read by that arm and by each
// other's join conditions alone, the arm becomes a test of the column the chain's first table is joined by: IN the
// keys of that table whose chain joins and holds the arm; the tables leave the query's joins. The arm must be never
// true on a row where the chain's last table joined none (so, where any of the chain is missing): there the test is
// false or NULL, and in a filter, with no NOT above it, a false or NULL arm of an OR is as good as the arm read over
// missing rows. Rows and their multiplicities stay as they were. The arm tests columns against constants whose type
// DuckDB settles as it binds; a column that `plain_number` says holds plain numbers may also be compared with a
// number or with another such column: neither casts a value that could fail on a row the query never needed.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

#include <functional>
#include <string>

namespace lumo {

//! `plain_number(table, column)`: whether the stored table's column holds numbers that widen without failing.
using PlainNumberColumn = std::function<bool(const std::string &table, const std::string &column)>;

void TestDisjunctionChainsAsSemijoins(ir::Select &root, const PlainNumberColumn &plain_number = nullptr);

} // namespace lumo
