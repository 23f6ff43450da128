// lumo: IR pass; a subquery's read of a grouping expression of the grouped select around it is ANY_VALUE of it.
#include "lumo/passes/grouped_outer_keys.hpp"
#include "lumo/ir/visit.hpp"

#include <memory>
#include <vector>

namespace lumo {

using namespace ir;

namespace {

//! Whether `e` reads only columns of the select `depth` selects out, at least one, with nothing of its own rows:
//! no aggregate, window or subquery.
bool ReadsOnlyOuter(const Expr &e, size_t depth, bool &any) {
	switch (e.type) {
	case ExprType::COLUMN:
		any = true;
		return e.outer == depth;
	case ExprType::AGGREGATE:
	case ExprType::WINDOW:
	case ExprType::GROUPING:
	case ExprType::STAR:
		return false;
	default:
		break;
	}
	if (e.subquery || e.filter || !e.partition.empty() || !e.order.empty()) {
		return false;
	}
	for (auto &a : e.args) {
		if (!ReadsOnlyOuter(*a, depth, any)) {
			return false;
		}
	}
	return true;
}

void ColumnsAtOwnLevel(Expr &e) {
	if (e.type == ExprType::COLUMN) {
		e.outer = 0;
	}
	for (auto &a : e.args) {
		ColumnsAtOwnLevel(*a);
	}
}

//! Whether every column of `e` is itself a grouping key of `grouped`: DuckDB then binds the read as it stands.
bool ColumnsGrouped(const Expr &e, const Select &grouped) {
	if (e.type == ExprType::COLUMN) {
		for (auto &g : grouped.group_by) {
			if (SameExpr(*g, e)) {
				return true;
			}
		}
		return false;
	}
	for (auto &a : e.args) {
		if (!ColumnsGrouped(*a, grouped)) {
			return false;
		}
	}
	return true;
}

class Rewriter {
public:
	explicit Rewriter(const Select &grouped_p) : grouped(grouped_p) {
	}

	//! Rewrites the subqueries of `e`, an expression of the grouped select itself.
	void OwnExpr(Expr &e) {
		if (e.subquery) {
			InSelect(*e.subquery, 1);
		}
		for (auto &a : e.args) {
			OwnExpr(*a);
		}
		if (e.filter) {
			OwnExpr(*e.filter);
		}
		for (auto &p : e.partition) {
			OwnExpr(*p);
		}
		for (auto &o : e.order) {
			OwnExpr(*o.expr);
		}
	}

private:
	const Select &grouped;

	void InSelect(Select &select, size_t depth) {
		for (auto &m : select.members) {
			InSelect(*m, depth);
		}
		for (auto &src : select.sources) {
			if (src.on) {
				InExpr(src.on, depth);
			}
			if (src.derived_select) {
				InSelect(*src.derived_select, depth + 1);
			}
		}
		for (auto *list : {&select.distinct_on, &select.where, &select.group_by, &select.having, &select.qualify}) {
			for (auto &e : *list) {
				InExpr(e, depth);
			}
		}
		for (auto &o : select.order_by) {
			InExpr(o.expr, depth);
		}
		for (auto &p : select.projections) {
			InExpr(p.expr, depth);
		}
	}

	void InExpr(std::unique_ptr<Expr> &e, size_t depth) {
		if (e->type != ExprType::COLUMN && IsGroupingExpression(*e, depth)) {
			e = Expr::Make(ExprType::AGGREGATE, "ANY_VALUE", std::move(e));
			return;
		}
		if (e->subquery) {
			InSelect(*e->subquery, depth + 1);
		}
		for (auto &a : e->args) {
			InExpr(a, depth);
		}
		if (e->filter) {
			InExpr(e->filter, depth);
		}
		for (auto &p : e->partition) {
			InExpr(p, depth);
		}
		for (auto &o : e->order) {
			InExpr(o.expr, depth);
		}
	}

	bool IsGroupingExpression(const Expr &e, size_t depth) const {
		bool any = false;
		if (!ReadsOnlyOuter(e, depth, any) || !any) {
			return false;
		}
		auto own = e.Copy();
		ColumnsAtOwnLevel(*own);
		if (ColumnsGrouped(*own, grouped)) {
			return false;
		}
		for (auto &g : grouped.group_by) {
			if (SameExpr(*g, *own)) {
				return true;
			}
		}
		return false;
	}
};

} // namespace

void GroupingExpressionsReadByAnyValue(Select &root) {
	VisitSelectParts<Select>(
	    root, 0,
	    [](Select &select, size_t) {
		    // A rollup's rows past a key have no value of it to read.
		    if (select.group_by.empty() || select.rollup) {
			    return;
		    }
		    Rewriter rewriter(select);
		    for (auto *list : {&select.having, &select.qualify}) {
			    for (auto &e : *list) {
				    rewriter.OwnExpr(*e);
			    }
		    }
		    for (auto &o : select.order_by) {
			    rewriter.OwnExpr(*o.expr);
		    }
		    for (auto &p : select.projections) {
			    rewriter.OwnExpr(*p.expr);
		    }
	    },
	    [](Expr &, size_t) {});
}

} // namespace lumo
