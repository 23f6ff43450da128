// lumo: IR pass; a subquery's count compared with zero (or one) becomes the test whether such a row exists.
#include "lumo/passes/count_exists.hpp"

#include <algorithm>
#include <functional>

namespace lumo {

using namespace ir;

namespace {

//! Which test `count op n` is, the count on the left: 1 "some row", 0 "no row", -1 neither.
int RowTest(const std::string &op, const std::string &n) {
	if (n == "0") {
		return op == ">" || op == "!=" ? 1 : op == "=" || op == "<=" ? 0 : -1;
	}
	if (n == "1") {
		return op == ">=" ? 1 : op == "<" ? 0 : -1;
	}
	return -1;
}

//! The operator with its sides swapped: `n op count` is `count Swapped(op) n`.
std::string Swapped(const std::string &op) {
	return op == "<" ? ">" : op == ">" ? "<" : op == "<=" ? ">=" : op == ">=" ? "<=" : op;
}

//! A scalar subquery of one row whose one value is its own COUNT.
bool CountsItsRows(const Select &sub) {
	if (!sub.members.empty() || sub.sources.empty() || sub.projections.size() != 1 || !sub.group_by.empty() ||
	    sub.rollup || !sub.having.empty() || !sub.qualify.empty() || !sub.limit.empty() || !sub.distinct_on.empty()) {
		return false;
	}
	auto &count = *sub.projections[0].expr;
	return count.type == ExprType::AGGREGATE && count.text == "COUNT" && count.outer == 0 &&
	       count.partition.empty() && count.order.empty();
}

//! Whether `x` is a key column that DuckDB holds non-null on every row of `sub`: of a source joined inner.
bool PresentOnEveryRow(const Expr &x, const Select &sub) {
	if (x.type != ExprType::COLUMN || x.outer != 0 || x.source >= sub.sources.size()) {
		return false;
	}
	auto &src = sub.sources[x.source];
	return src.key_not_null && src.join != JoinType::LEFT &&
	       std::find(src.key_columns.begin(), src.key_columns.end(), x.column) != src.key_columns.end();
}

//! `e` as EXISTS (or NOT EXISTS) over the subquery's rows, when it is a count of them compared with 0 or 1.
void Rewrite(std::unique_ptr<Expr> &e) {
	if (e->type != ExprType::COMPARISON || e->args.size() != 2) {
		return;
	}
	for (int side = 0; side < 2; side++) {
		auto &count = *e->args[side];
		auto &bound = *e->args[1 - side];
		if (count.type != ExprType::SUBQUERY || !count.subquery || bound.type != ExprType::CONSTANT ||
		    !CountsItsRows(*count.subquery)) {
			continue;
		}
		int test = RowTest(side == 0 ? e->text : Swapped(e->text), bound.text);
		if (test < 0) {
			return;
		}
		auto sub = std::move(count.subquery);
		auto aggregate = std::move(sub->projections[0].expr);
		// COUNT(x) counts the rows where x is present; COUNT(*) every row; a FILTER only the rows it keeps.
		for (auto &a : aggregate->args) {
			if (a->type != ExprType::STAR && !PresentOnEveryRow(*a, *sub)) {
				sub->where.push_back(Expr::Make(ExprType::IS_NOT_NULL, "", std::move(a)));
			}
		}
		if (aggregate->filter) {
			sub->where.push_back(std::move(aggregate->filter));
		}
		sub->projections.clear();
		sub->projections.push_back({Expr::Constant("1"), "", false});
		sub->order_by.clear();
		sub->distinct = false;
		e = Expr::Wrap(ExprType::EXISTS, std::move(sub), test == 0);
		return;
	}
}

} // namespace

void CountsComparedWithZeroAsExists(Select &root) {
	std::vector<std::unique_ptr<Expr> *> slots;
	// Every expression slot of the query; rewritten after the walk, innermost first, so the walk never sees a
	// replaced node.
	std::function<void(std::unique_ptr<Expr> &)> collect;
	std::function<void(Select &)> in_select = [&](Select &select) {
		for (auto &m : select.members) {
			in_select(*m);
		}
		for (auto &src : select.sources) {
			if (src.on) {
				collect(src.on);
			}
			if (src.derived_select) {
				in_select(*src.derived_select);
			}
		}
		for (auto *list : {&select.distinct_on, &select.where, &select.group_by, &select.having, &select.qualify}) {
			for (auto &x : *list) {
				collect(x);
			}
		}
		for (auto &o : select.order_by) {
			collect(o.expr);
		}
		for (auto &p : select.projections) {
			collect(p.expr);
		}
	};
	collect = [&](std::unique_ptr<Expr> &x) {
		if (x->subquery) {
			in_select(*x->subquery);
		}
		for (auto &a : x->args) {
			collect(a);
		}
		if (x->filter) {
			collect(x->filter);
		}
		for (auto &p : x->partition) {
			collect(p);
		}
		for (auto &o : x->order) {
			collect(o.expr);
		}
		slots.push_back(&x);
	};
	in_select(root);
	for (auto *slot : slots) {
		Rewrite(*slot);
	}
}

} // namespace lumo
