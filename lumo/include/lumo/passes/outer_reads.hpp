//===----------------------------------------------------------------------===//
// lumo: what a subquery reads of the queries around it
//
// Passes that move a subquery (into a join, into a grouped semijoin) first ask whether it reads the query around it
// anywhere but where they expect. The answer looks everywhere: nested subqueries, derived tables (one select further
// in), set operations' members, DISTINCT ON, filters, windows and ordering.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"
#include "lumo/ir/visit.hpp"

#include <cstddef>

namespace lumo {

//! Counts an expression's reads, from `depth` selects inside the select in question, of selects outside it: its
//! columns, and counts of its entities.
struct OuterReadCount {
	size_t n = 0;
	void operator()(const ir::Expr &e, size_t depth) {
		n += (e.type == ir::ExprType::COLUMN || e.entity_count) && e.outer > depth ? 1 : 0;
	}
};

//! How many times `e`, standing `depth` selects inside the select in question, reads a select outside that select.
inline size_t OuterReads(const ir::Expr &e, size_t depth) {
	OuterReadCount count;
	ir::VisitExprParts<const ir::Select>(e, depth, [](const ir::Select &, size_t) {}, count);
	return count.n;
}

//! The reads of selects outside the select in question by everything in `s`, which stands `depth` selects inside it.
inline size_t OuterReads(const ir::Select &s, size_t depth) {
	OuterReadCount count;
	ir::VisitSelectExprs<const ir::Select>(s, depth, count);
	return count.n;
}

} // namespace lumo
