//===----------------------------------------------------------------------===//
// lumo: the pass that computes a grouped derived table once when the query reads it more than once
//
// An embedded query reaches the compiler as the SQL of a derived table. When the query reads the same grouped
// derived table twice (a report of revenue per supplier, and in a subquery the largest of those revenues), or reads
// one and also one that differs only in its aliases and in projecting fewer of the same columns, DuckDB would group
// the rows once per read. The pass names the widest of them once, WITH "name" AS MATERIALIZED (...), and each read
// takes its columns from that table by name. The rows are the same: both texts read the same tables under the same
// conditions and groups, and a read that projects fewer columns keeps one row per group all the same.
//
// Two texts are compared as DuckDB parses them: the same tables in the same joins, the same WHERE, GROUP BY, HAVING
// and QUALIFY once one side's table aliases are renamed to the other's, and every projection of the narrower one
// equal to a projection of the wider. A text read twice as it stands is shared when it groups; one whose shape the
// comparison does not read (unqualified columns, subqueries inside its expressions, joins other than plain ones) only
// then.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

namespace lumo {

void ShareRepeatedGroupedTables(ir::Select &root);

} // namespace lumo
