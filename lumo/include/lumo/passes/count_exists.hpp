//===----------------------------------------------------------------------===//
// lumo: the pass that reads a count compared with zero as a test for a row
//
// `(SELECT COUNT(x) FROM ... WHERE c) > 0` holds exactly where some row meets c with x present: it is
// EXISTS (SELECT 1 FROM ... WHERE c AND x IS NOT NULL), which DuckDB runs as a semi join that stops at the first
// row, where the count would count every row of every key. `= 0` is NOT EXISTS alike.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

namespace lumo {

void CountsComparedWithZeroAsExists(ir::Select &root);

} // namespace lumo
