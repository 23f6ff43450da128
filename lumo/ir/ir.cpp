// lumo: constructors and deep copy of IR expressions.
#include "lumo/ir/ir.hpp"

namespace lumo {
namespace ir {

std::unique_ptr<Expr> Expr::Column(size_t source, std::string column) {
	auto e = std::unique_ptr<Expr>(new Expr());
	e->type = ExprType::COLUMN;
	e->source = source;
	e->column = std::move(column);
	return e;
}

std::unique_ptr<Expr> Expr::Constant(std::string sql) {
	auto e = std::unique_ptr<Expr>(new Expr());
	e->type = ExprType::CONSTANT;
	e->text = std::move(sql);
	return e;
}

std::unique_ptr<Expr> Expr::Make(ExprType type, std::string text, std::unique_ptr<Expr> a, std::unique_ptr<Expr> b) {
	auto e = std::unique_ptr<Expr>(new Expr());
	e->type = type;
	e->text = std::move(text);
	if (a) {
		e->args.push_back(std::move(a));
	}
	if (b) {
		e->args.push_back(std::move(b));
	}
	return e;
}

static std::unique_ptr<Select> CopySelect(const Select &select);

std::unique_ptr<Expr> Expr::Copy() const {
	auto e = std::unique_ptr<Expr>(new Expr());
	e->type = type;
	e->text = text;
	e->source = source;
	e->outer = outer;
	e->column = column;
	e->negated = negated;
	for (auto &arg : args) {
		e->args.push_back(arg->Copy());
	}
	if (subquery) {
		e->subquery = CopySelect(*subquery);
	}
	return e;
}

static std::unique_ptr<Select> CopySelect(const Select &select) {
	auto out = std::unique_ptr<Select>(new Select());
	out->distinct = select.distinct;
	for (auto &src : select.sources) {
		Source copy;
		copy.alias = src.alias;
		copy.table = src.table;
		copy.derived_sql = src.derived_sql;
		copy.join = src.join;
		copy.on = src.on ? src.on->Copy() : nullptr;
		out->sources.push_back(std::move(copy));
	}
	for (auto &w : select.where) {
		out->where.push_back(w->Copy());
	}
	for (auto &p : select.projections) {
		out->projections.push_back({p.expr->Copy(), p.alias, p.has_alias});
	}
	for (auto &g : select.group_by) {
		out->group_by.push_back(g->Copy());
	}
	out->rollup = select.rollup;
	for (auto &h : select.having) {
		out->having.push_back(h->Copy());
	}
	for (auto &o : select.order_by) {
		out->order_by.push_back({o.expr->Copy(), o.descending});
	}
	out->limit = select.limit;
	return out;
}

} // namespace ir
} // namespace lumo
