//===----------------------------------------------------------------------===//
// lumo: incremental views
//
// A view is kept current as base rows are propagated into it, one row at a time, and never writes a base table.
//
// - Boolean recursive views hold a recursive rule (body SQL that names the view) and non-recursive rules. They are
//   evaluated from the committed contents of their base tables plus an overlay of propagated rows that the tables do
//   not show yet (a write inside an open transaction), so propagation only validates the row, records it in the
//   overlay and marks the view stale.
// - Weighted recursive views (tropical, real) take their edges and weights from propagation alone, and seeds from
//   propagation into the view itself. A tropical insert relaxes the stored distances from the new edge; every other
//   change marks the view stale and it is recomputed at the next read. The view shows, for every key, only the
//   contributions of paths of at least one edge: a seed is not counted in its own key.
// - Non-recursive views over one SELECT ('boolean', or 'natural' with derivation counts) hold only the rows propagated
//   into them, copied into a private in-memory database. The query names each table once, so it is linear in each
//   table: a change to table T changes the view by the query evaluated with T replaced by the changed rows. Queries
//   that are not linear in their tables are re-evaluated over the copies at the next read after a change.
// Base rows have set semantics: a +1 for a present row changes nothing, a -1 removes it.
// A propagation applies to the view at once (reads inside the transaction see it). Inside an explicit transaction
// every change is also recorded in the connection's undo log: a commit drops the log, a rollback (also of a
// transaction a failed statement aborted) takes the changes back in reverse order. The views are shared by the
// database's connections; each connection undoes only its own changes.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/functions/function_util.hpp"

namespace lumo {

struct IvmStore;

void AddIvmFunctions(FunctionLists &lists);
//! Has every connection of the database count its writing commits, which lets a view's read skip confirming its
//! base tables when nothing was written since it last did.
void WatchWrites(duckdb::DatabaseInstance &db);

} // namespace lumo
