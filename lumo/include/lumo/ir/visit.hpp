//===----------------------------------------------------------------------===//
// lumo: one walk over every part of a select
//
// VisitSelectParts reaches every select inside a select (subqueries of expressions and derived tables one select
// further in, set operations' members where the set operation stands) and every expression of each: join
// conditions, DISTINCT ON, WHERE, GROUP BY, HAVING, QUALIFY, ORDER BY and projections, and within an expression its
// arguments, aggregate filter, window partition and ordering. A pass that looks at or changes a select's parts
// walks them with it, so that none is missed.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

#include <cstddef>
#include <type_traits>
#include <vector>

namespace lumo {
namespace ir {

template <class S>
using ExprOf = typename std::conditional<std::is_const<S>::value, const Expr, Expr>::type;

template <class S, class OnSelect, class OnExpr>
void VisitSelectParts(S &select, size_t depth, OnSelect &&on_select, OnExpr &&on_expr);

//! Calls on_expr(e, depth), then visits the parts of `e`; a subquery is one select further in.
template <class S, class OnSelect, class OnExpr>
void VisitExprParts(ExprOf<S> &e, size_t depth, OnSelect &&on_select, OnExpr &&on_expr) {
	on_expr(e, depth);
	if (e.subquery) {
		VisitSelectParts<S>(*e.subquery, depth + 1, on_select, on_expr);
	}
	for (auto &a : e.args) {
		VisitExprParts<S>(*a, depth, on_select, on_expr);
	}
	if (e.filter) {
		VisitExprParts<S>(*e.filter, depth, on_select, on_expr);
	}
	for (auto &p : e.partition) {
		VisitExprParts<S>(*p, depth, on_select, on_expr);
	}
	for (auto &o : e.order) {
		VisitExprParts<S>(*o.expr, depth, on_select, on_expr);
	}
}

//! Visits every part of `select`, which stands `depth` selects in: on_expr(e, depth) for each expression before its
//! own parts, on_select(select, depth) for each select after all of its parts (so a pass may then rewrite the
//! select, its inner selects already done). Parts are visited in a fixed order: members, sources (join condition,
//! derived table), DISTINCT ON, WHERE, GROUP BY, HAVING, QUALIFY, ORDER BY, projections.
template <class S, class OnSelect, class OnExpr>
void VisitSelectParts(S &select, size_t depth, OnSelect &&on_select, OnExpr &&on_expr) {
	for (auto &m : select.members) {
		VisitSelectParts<S>(*m, depth, on_select, on_expr);
	}
	for (auto &src : select.sources) {
		if (src.on) {
			VisitExprParts<S>(*src.on, depth, on_select, on_expr);
		}
		if (src.derived_select) {
			VisitSelectParts<S>(*src.derived_select, depth + 1, on_select, on_expr);
		}
	}
	for (auto *list : {&select.distinct_on, &select.where, &select.group_by, &select.having, &select.qualify}) {
		for (auto &e : *list) {
			VisitExprParts<S>(*e, depth, on_select, on_expr);
		}
	}
	for (auto &o : select.order_by) {
		VisitExprParts<S>(*o.expr, depth, on_select, on_expr);
	}
	for (auto &p : select.projections) {
		VisitExprParts<S>(*p.expr, depth, on_select, on_expr);
	}
	on_select(select, depth);
}

//! VisitSelectParts with a callback for expressions alone.
template <class S, class OnExpr>
void VisitSelectExprs(S &select, size_t depth, OnExpr &&on_expr) {
	VisitSelectParts<S>(select, depth, [](S &, size_t) {}, on_expr);
}

//! Calls f(c) for each conjunct c of `conditions` (ANDs taken apart at any depth) until f returns false; whether
//! every call returned true.
template <class F>
bool ForEachConjunct(std::vector<const Expr *> conditions, F &&f) {
	while (!conditions.empty()) {
		auto *c = conditions.back();
		conditions.pop_back();
		if (c->type == ExprType::AND) {
			for (auto &a : c->args) {
				conditions.push_back(a.get());
			}
		} else if (!f(*c)) {
			return false;
		}
	}
	return true;
}

} // namespace ir
} // namespace lumo
