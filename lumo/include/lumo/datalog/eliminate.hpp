//===----------------------------------------------------------------------===//
// lumo: dropping entity joins that a rule body does not need
//
// A variable that a rule body reads only through its key, and whose key equals a bridge column, joins its
// concept's table only to prove that the entity exists. When the caller vouches that every value of that bridge
// column is a key of that table (and that the key is unique), the join is dropped and the key read from the bridge.
// A derived table vouches for its own columns (ir::Source::keys_of), when DuckDB holds the table's key unique.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

#include <functional>
#include <string>

namespace lumo {
namespace datalog {

//! For a concept-table source: its key column, or empty when the table must keep its join.
using KeyOfTable = std::function<std::string(const std::string &table)>;
//! True when every non-NULL value of bridge_table.column is a key of concept_table.key_column (key unique).
using Covers = std::function<bool(const std::string &bridge_table, const std::string &column,
                                  const std::string &concept_table, const std::string &key_column)>;

void EliminateKeyOnlyJoins(ir::Select &select, const KeyOfTable &key_of, const Covers &covers);

//! Moves each equality of the WHERE clause between columns of two sources into the ON condition of the later
//! source, which becomes an inner join. The same rows; for bodies DuckDB runs inside a recursive CTE, whose
//! joins it plans as written (a cross join filtered by WHERE stays a cross join there).
void PlaceJoinConditions(ir::Select &select);

} // namespace datalog
} // namespace lumo
