//===----------------------------------------------------------------------===//
// lumo: the pass that reads a grouped select's columns equal to its grouping keys as those keys
//
// A grouped select may show or sort by a column that a condition of its rows makes equal to one of its grouping
// keys: a department's head beside a string_join per person, where the head is the person. The column is then the
// key on every row of each group, but DuckDB binds it as a column of its own and refuses it as not grouped. Such a
// read outside the select's aggregates is written as the grouping key it equals.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

namespace lumo {

void ColumnsEqualToGroupingKeys(ir::Select &root);

} // namespace lumo
