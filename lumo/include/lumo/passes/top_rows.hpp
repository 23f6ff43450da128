//===----------------------------------------------------------------------===//
// lumo: the pass that sorts a row-number cut by a key that is never missing
//
// A missing value sorts as the greatest, so a sort key is written `k DESC NULLS FIRST` or `k ASC NULLS LAST`. DuckDB
// computes the best row of each partition, `row_number() OVER (PARTITION BY p ORDER BY k) <= 1` in QUALIFY, by
// keeping one row per partition as it reads them, but only for a key whose missing values sort last; otherwise it
// sorts every partition whole (three times slower over a few large partitions at a million rows, as fast over many
// small ones). An ascending key, `k ASC NULLS LAST`, is kept so as written and left alone. The outermost select, where
// its key is a column of a stored table, is cut in two steps: first by `k` alone in partitions that also tell rows
// missing `k` from the others (its table reads `k IS NULL` as a column), which DuckDB keeps as it reads; then the few
// rows kept are cut again by `row(k IS NULL, k)`, missing values the greatest, which DuckDB keeps as it reads too
// (a sort of each partition's few rows costs more than the struct compared on them).
// Elsewhere the cut's one key `k` becomes `row(k IS NULL, k)` in the same direction: never missing itself, it orders
// the rows as `k` does with missing values the greatest, so the same rows are kept, and DuckDB keeps them as it
// reads, at the cost of comparing a struct per row. Only where nothing else of the select reads a row number, which
// ties could then number otherwise. A cut
// to more than one row (up to ten) only where the partition is by values, not by an entity: DuckDB keeps those rows
// in a heap per partition, faster than sorting a few large partitions, slower over many small ones.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

namespace lumo {

void RowNumberCutsByKeysNeverMissing(ir::Select &root);

} // namespace lumo
