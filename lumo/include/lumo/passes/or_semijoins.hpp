//===----------------------------------------------------------------------===//
// lumo: IR pass; an arm of a filter's disjunction that alone reads a chain of lookups tests it as a semijoin
//
// A navigation chain in one arm of an OR is joined as LEFT joins so that a row whose links are missing keeps its
// chance through the other arms; over a large table those outer joins cost far more than the test needs. When the
// tables of a chain (each joined by its unique key, so that no row is repeated) are read by that arm and by each
// other's join conditions alone, the arm becomes a test of the column the chain's first table is joined by: IN the
// keys of that table whose chain joins and holds the arm; the tables leave the query's joins. The arm must be never
// true on a row where the chain's last table joined none (so, where any of the chain is missing): there the test is
// false or NULL, and in a filter, with no NOT above it, a false or NULL arm of an OR is as good as the arm read over
// missing rows. Rows and their multiplicities stay as they were.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

namespace lumo {

void TestDisjunctionChainsAsSemijoins(ir::Select &root);

} // namespace lumo
