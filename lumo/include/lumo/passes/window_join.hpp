//===----------------------------------------------------------------------===//
// lumo: the pass that joins per-group aggregates grouped instead of computing them as windows
//
// In a select that neither groups nor aggregates, `agg(v) OVER (PARTITION BY p1, p2)` (no ordering, no frame; agg
// one of SUM, AVG, MIN, MAX, COUNT) is `w.v` over
// `JOIN (SELECT p1 AS k1, p2 AS k2, agg(v) AS v FROM <the same sources> WHERE <the same conditions> GROUP BY p1, p2)
// AS w ON w.k1 IS NOT DISTINCT FROM p1 AND w.k2 IS NOT DISTINCT FROM p2`: the grouped select reads the rows the
// window reads, its groups are the partitions (NULL keys together, as a partition keeps them), so each row meets
// exactly one group and gets its partition's value. DuckDB groups and hash-joins faster than it partitions rows for a
// window. Windows over the same keys share one grouped select. Once no window is left in the select, its QUALIFY
// conditions are WHERE conditions; while one is (a rank, a running sum), they stay where they were, since that
// window is computed over the rows WHERE keeps.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

namespace lumo {

void PartitionAggregatesAsGroupedJoins(ir::Select &root);

} // namespace lumo
