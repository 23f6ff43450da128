//===----------------------------------------------------------------------===//
// lumo: the pass that sorts a row-number cut by a key that is never missing
//
// A missing value sorts as the greatest, so a sort key is written `k DESC NULLS FIRST` or `k ASC NULLS LAST`. DuckDB
// computes the best n rows of each partition, `row_number() OVER (PARTITION BY p ORDER BY k) <= n` in QUALIFY, by
// keeping n rows per partition as it reads them, but only for a key written without NULLS FIRST; otherwise it sorts
// every partition whole (ten times slower at a million rows). The cut's one key `k` becomes `row(k IS NULL, k)` in
// the same direction: never missing itself, it orders the rows as `k` does with missing values the greatest, so the
// same rows are kept, and DuckDB keeps them as it reads. Only where nothing else of the select reads a row number,
// which ties could then number otherwise.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

namespace lumo {

void RowNumberCutsByKeysNeverMissing(ir::Select &root);

} // namespace lumo
