//===----------------------------------------------------------------------===//
// lumo: the pass that counts rows where entities cannot repeat
//
// A count of entities is COUNT(DISTINCT key). Where the counted entity's rows cannot repeat in its select (its key is
// unique, and every other source is reached from it through equalities on unique keys of one column or several, or
// through the grouping), it is COUNT(*) when the key is also non-null, else COUNT(key): the same answer without the
// distinct aggregation. Likewise a SELECT DISTINCT (or DISTINCT ON) whose distinct values hold the whole key, unique
// and never null, of a source whose rows cannot repeat is a plain SELECT: its rows are distinct already.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

namespace lumo {

void CountRowsWhereEntitiesCannotRepeat(ir::Select &root);
void DropDistinctWhereRowsCannotRepeat(ir::Select &root);

} // namespace lumo
