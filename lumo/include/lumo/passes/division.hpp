//===----------------------------------------------------------------------===//
// lumo: the pass that reads "no row of a set lacks a matching row" as two counts
//
// NOT EXISTS (SELECT 1 FROM s WHERE c AND NOT EXISTS (SELECT 1 FROM r WHERE r.x = s.k AND d)) holds where every
// row of s meeting c has a row of r: the customers who bought every product of a set. DuckDB runs the form as
// written over each outer row paired with each row of s; with s.k a key never missing, it is the count of the keys
// of s meeting c compared with the count of those keys that some row of r meets, a count DuckDB computes for every
// outer row at once.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

namespace lumo {

void DivisionsAsCounts(ir::Select &root);

} // namespace lumo
