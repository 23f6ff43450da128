//===----------------------------------------------------------------------===//
// lumo: the pass that counts rows where entities cannot repeat
//
// A count of entities is COUNT(DISTINCT key). Where the counted entity's rows cannot repeat in its select (its key is
// unique, and every other source is reached from it through equalities on unique keys of one column or several, or
// through the grouping), it is COUNT(*) when the key is also non-null, else COUNT(key): the same answer without the
// distinct aggregation.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

namespace lumo {

void CountRowsWhereEntitiesCannotRepeat(ir::Select &root);

} // namespace lumo
