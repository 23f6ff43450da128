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

std::unique_ptr<Expr> Expr::Wrap(ExprType type, std::unique_ptr<Select> subquery, bool negated) {
	auto e = std::unique_ptr<Expr>(new Expr());
	e->type = type;
	e->negated = negated;
	e->subquery = std::move(subquery);
	return e;
}

std::unique_ptr<Expr> Expr::Copy() const {
	auto e = std::unique_ptr<Expr>(new Expr());
	e->type = type;
	e->text = text;
	e->source = source;
	e->outer = outer;
	e->column = column;
	e->negated = negated;
	e->distinct = distinct;
	e->entity_count = entity_count;
	for (auto &arg : args) {
		e->args.push_back(arg->Copy());
	}
	if (subquery) {
		e->subquery = subquery->Copy();
	}
	if (filter) {
		e->filter = filter->Copy();
	}
	for (auto &p : partition) {
		e->partition.push_back(p->Copy());
	}
	for (auto &o : order) {
		e->order.push_back({o.expr->Copy(), o.descending});
	}
	e->frame = frame;
	return e;
}

std::unique_ptr<Select> Select::Copy() const {
	const Select &select = *this;
	auto out = std::unique_ptr<Select>(new Select());
	out->distinct = select.distinct;
	for (auto &d : select.distinct_on) {
		out->distinct_on.push_back(d->Copy());
	}
	for (auto &src : select.sources) {
		Source copy;
		copy.alias = src.alias;
		copy.table = src.table;
		copy.derived_sql = src.derived_sql;
		copy.derived_select = src.derived_select ? src.derived_select->Copy() : nullptr;
		copy.join = src.join;
		copy.on = src.on ? src.on->Copy() : nullptr;
		copy.key_columns = src.key_columns;
		copy.key_unique = src.key_unique;
		copy.key_not_null = src.key_not_null;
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
	for (auto &q : select.qualify) {
		out->qualify.push_back(q->Copy());
	}
	for (auto &o : select.order_by) {
		out->order_by.push_back({o.expr->Copy(), o.descending});
	}
	out->limit = select.limit;
	out->set_operator = select.set_operator;
	for (auto &m : select.members) {
		out->members.push_back(m->Copy());
	}
	return out;
}

} // namespace ir
} // namespace lumo
