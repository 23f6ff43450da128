//===----------------------------------------------------------------------===//
// lumo: the pass that reads "no row of a set lacks a matching row" as two counts
//
// NOT EXISTS (SELECT 1 FROM s WHERE c AND NOT EXISTS (SELECT 1 FROM r WHERE r.x = s.k AND d)) holds where every
// row of s meeting c has a row of r: the customers who bought every product of a set. DuckDB runs the form as
// written over each outer row paired with each row of s; with s.k a key never missing, it is the count of the keys
// of s meeting c compared with the count of those keys that some row of r meets, a count DuckDB computes for every
// outer row at once. Where the second count reads the outer row only through one equality `r.y = outer.z` and the
// first reads no outer row, the test is `(count of s) = 0 OR outer.z IN (SELECT r.y ... GROUP BY r.y HAVING
// COUNT(DISTINCT s.k) = (count of s))`: the matched keys are counted once per group, before any join to the outer
// rows; those matched are among the keys of s, so with s empty every row passes.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

namespace lumo {

void DivisionsAsCounts(ir::Select &root);

} // namespace lumo
