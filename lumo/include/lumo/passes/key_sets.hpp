//===----------------------------------------------------------------------===//
// lumo: the pass that reads an embedded query's keys without confirming them in their own table
//
// An embedded query that gives an entity's key through a navigation (the customers of the large orders) joins the
// entity's table to confirm that the key names one: `c.cid = o.customer_id`, then `c.cid`. Compared with the key of
// a row of that same table (a customer's `cid IN (...)`, or an EXISTS that equates them, wherever the test stands), the confirmation is
// already made: the row itself is the entity. The embedded query then gives `o.customer_id`, where it is not NULL,
// without the join. Only where the joined table is read for nothing else and the embedded query's rows are neither
// grouped, numbered, nor cut.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

namespace lumo {

void EmbeddedKeysWithoutTheirTable(ir::Select &root);

} // namespace lumo
