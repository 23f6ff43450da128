//===----------------------------------------------------------------------===//
// lumo: the pass that joins per-row aggregates grouped instead of correlating them
//
// A select-list value `(SELECT agg(v) FROM s WHERE s.k = outer.x AND <uncorrelated>)` of a select that does not
// aggregate is `COALESCE(g.v, 0)` for COUNT (`g.v` for aggregates that are NULL over no rows) over
// `LEFT JOIN (SELECT s.k AS k1, agg(v) AS v FROM s WHERE <uncorrelated> GROUP BY s.k) AS g ON g.k1 = outer.x`:
// the aggregate runs once over its rows, grouped by the key. The keys are unique in `g`, so no row repeats; a key
// that matches nothing, NULL included (`=` never matches it), gets the value over no rows, as the subquery does.
// A key equality in an inner join's condition inside the subquery (a bridge joined on the outer row's key) is a key
// too. A select with conditions of its own would compute every group and drop most: when its rows are told apart by
// its tables' keys, the aggregate's keys read all of those (no two rows share its rows) and every such aggregate
// it holds reads the same rows, it joins those rows once instead,
// `LEFT JOIN (SELECT s.k AS k1, v AS c1 FROM s WHERE <uncorrelated>) AS j ON j.k1 = outer.x`, and groups by its
// tables' keys (and the columns it reads beside them) around `agg(j.c1)`, `agg2(j.c2)`, ... Otherwise it keeps the
// subquery.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

namespace lumo {

void PerRowAggregatesAsGroupedJoins(ir::Select &root);

} // namespace lumo
