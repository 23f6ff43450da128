//===----------------------------------------------------------------------===//
// lumo: the pass that lets a grouped select's subqueries read its grouping expressions
//
// A subquery of a grouped select may read the select's grouping keys, but DuckDB binds each column it reads from
// the select on its own: `(SELECT count(*) FROM t AS t1 WHERE t1.age / 4 = t.age / 4)` beside
// `GROUP BY t.age / 4` is refused, since t.age itself is not grouped. Such a read of a whole grouping expression is
// written `ANY_VALUE(t.age / 4)`, an aggregate of the select's group, which every row of the group shares.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

namespace lumo {

void GroupingExpressionsReadByAnyValue(ir::Select &root);

} // namespace lumo
