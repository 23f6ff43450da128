//===----------------------------------------------------------------------===//
// lumo: the pass that takes a SELECT DISTINCT's first table distinct before its outer joins
//
// A SELECT DISTINCT of a table's values beside what its LEFT JOINs bring (a value per group, the count of friends
// per city) reads one row of the table for each entity, to keep one per distinct value. The rows a LEFT JOIN adds to
// a row of the table depend only on the columns the join condition reads, so where the select reads nothing of the
// table but some of its columns (no aggregate, no window, no cut), taking those columns distinct first gives the
// same distinct rows, joined once per value instead of once per entity. Not where the columns hold the table's key.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

namespace lumo {

void DistinctTableBeforeOuterJoins(ir::Select &root);

} // namespace lumo
