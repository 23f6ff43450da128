//===----------------------------------------------------------------------===//
// lumo: what a subquery reads of the queries around it
//
// Passes that move a subquery (into a join, into a grouped semijoin) first ask whether it reads the query around it
// anywhere but where they expect. The answer looks everywhere: nested subqueries, derived tables (one select further
// in), set operations' members, DISTINCT ON, filters, windows and ordering.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

#include <cstddef>

namespace lumo {

size_t OuterReads(const ir::Select &s, size_t depth);

//! How many times `e`, standing `depth` selects inside the select in question, reads a select outside that select:
//! its columns, and counts of its entities.
inline size_t OuterReads(const ir::Expr &e, size_t depth) {
	size_t n = (e.type == ir::ExprType::COLUMN || e.entity_count) && e.outer > depth ? 1 : 0;
	for (auto &a : e.args) {
		n += OuterReads(*a, depth);
	}
	if (e.filter) {
		n += OuterReads(*e.filter, depth);
	}
	for (auto &p : e.partition) {
		n += OuterReads(*p, depth);
	}
	for (auto &o : e.order) {
		n += OuterReads(*o.expr, depth);
	}
	if (e.subquery) {
		n += OuterReads(*e.subquery, depth + 1);
	}
	return n;
}

//! The reads of selects outside the select in question by everything in `s`, which stands `depth` selects inside it.
inline size_t OuterReads(const ir::Select &s, size_t depth) {
	size_t n = 0;
	for (auto &src : s.sources) {
		if (src.on) {
			n += OuterReads(*src.on, depth);
		}
		if (src.derived_select) {
			n += OuterReads(*src.derived_select, depth + 1);
		}
	}
	for (auto *list : {&s.distinct_on, &s.where, &s.group_by, &s.having, &s.qualify}) {
		for (auto &e : *list) {
			n += OuterReads(*e, depth);
		}
	}
	for (auto &p : s.projections) {
		n += OuterReads(*p.expr, depth);
	}
	for (auto &o : s.order_by) {
		n += OuterReads(*o.expr, depth);
	}
	for (auto &m : s.members) {
		n += OuterReads(*m, depth);
	}
	return n;
}

} // namespace lumo
