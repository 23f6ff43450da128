//===----------------------------------------------------------------------===//
// lumo: the pass that drops guards a WHERE clause does not need
//
// An arm of a disjunction that reads a navigation is written `target.key IS NOT NULL AND COALESCE(condition,
// FALSE)`, over a LEFT JOIN of the target, so that it holds only where the navigation reaches an entity. Where the
// WHERE clause accepts only rows whose condition is true, the guards say nothing more and keep DuckDB from
// reading per-table filters out of the disjunction:
// - COALESCE(c, FALSE) reached from a WHERE conjunct through AND and OR only is c (a missing c fails the row as a
//   false one does);
// - a LEFT JOIN whose null-extended rows a WHERE conjunct rejects (an IS NOT NULL or a comparison on one of its
//   columns, or a disjunction each arm of which does so), or an inner join's ON clause rejects, is an inner join;
// - an IS NOT NULL on a column that an inner join's ON clause equates with another value is true.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

namespace lumo {

void DropNeedlessFilterGuards(ir::Select &root);

} // namespace lumo
