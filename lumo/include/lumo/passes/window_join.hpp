//===----------------------------------------------------------------------===//
// lumo: the pass that joins per-group aggregates grouped instead of computing them as windows
//
// In a select that neither groups nor aggregates, `agg(v) OVER (PARTITION BY p1, p2)` (no ordering, no frame; agg
// one of SUM, AVG, MIN, MAX, COUNT) is `w.v` over
// `JOIN (SELECT p1 AS k1, p2 AS k2, agg(v) AS v FROM <the same sources> GROUP BY p1, p2) AS w
// ON w.k1 IS NOT DISTINCT FROM p1 AND w.k2 IS NOT DISTINCT FROM p2`: the grouped select reads the rows the window
// reads, its groups are the partitions (NULL keys together, as a partition keeps them), so each row meets exactly one
// group and gets its partition's value. Windows over the same keys share one grouped select. Once no window is left
// in the select, its QUALIFY conditions are WHERE conditions; while one is (a rank, a running sum), they stay where
// they were, since that window is computed over all of the rows.
//
// DuckDB groups and hash-joins joined rows faster than it partitions them for a window (1.2 to 2 times at 10,000 to
// 1,000,000 rows); over a single table the two run alike, and where WHERE conditions thin the rows first (a filter
// on a joined table) the window is the faster, since the grouped select would read and filter the rows again. The
// pass therefore rewrites selects of several sources and no WHERE conditions, and leaves the window elsewhere.
// The joined rows are then computed once: a shared select of the columns read (WITH ... AS MATERIALIZED), which the
// select and each grouped select read in place of the joins, as a user writes the join once in a CTE.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

namespace lumo {

void PartitionAggregatesAsGroupedJoins(ir::Select &root);

} // namespace lumo
