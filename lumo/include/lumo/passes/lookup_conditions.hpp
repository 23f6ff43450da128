//===----------------------------------------------------------------------===//
// lumo: the pass that tests a LEFT-joined table's conditions before the join
//
// A navigation that may miss is a LEFT JOIN of its target, and a condition on the target's own columns (a LIKE on a
// name, a comparison of a size) is then tested on every joined row, after the join has carried those columns to it:
// DuckDB copies each tested string through the join's hash table. Where such a condition stands where only its truth
// counts (a WHERE conjunct, a CASE condition, an aggregate's FILTER, the first argument of COALESCE(c, FALSE), through
// AND and OR), it is computed in a derived table over the target instead, and the join carries one Boolean for it.
//
// The derived value equals the condition on every row that joins; on a row that joins none it is NULL, and the
// condition, read over the missing row's NULL columns, is never true there either (each such condition is checked
// to be so), so no row changes its answer. Only a column tested against constants whose type DuckDB settles when it
// binds (a comparison, an IN list, IS NOT NULL, a string predicate that gives NULL for a NULL argument), under NOT,
// AND and OR, is moved: nothing that could fail on a row that never joins.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

namespace lumo {

void TestLookupConditionsBeforeJoin(ir::Select &root);

} // namespace lumo
