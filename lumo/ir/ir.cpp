// lumo: constructors, deep copy and structural equality of IR expressions.
#include "lumo/ir/ir.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>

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
		e->order.push_back({o.expr->Copy(), o.descending, o.never_null});
	}
	e->frame = frame;
	return e;
}

Source Source::Copy() const {
	Source copy;
	copy.alias = alias;
	copy.table = table;
	copy.derived_sql = derived_sql;
	copy.derived_select = derived_select ? derived_select->Copy() : nullptr;
	copy.join = join;
	copy.on = on ? on->Copy() : nullptr;
	copy.key_columns = key_columns;
	copy.key_unique = key_unique;
	copy.key_not_null = key_not_null;
	copy.keys_of = keys_of;
	return copy;
}

std::unique_ptr<Select> Select::Copy() const {
	const Select &select = *this;
	auto out = std::unique_ptr<Select>(new Select());
	out->distinct = select.distinct;
	for (auto &d : select.distinct_on) {
		out->distinct_on.push_back(d->Copy());
	}
	for (auto &src : select.sources) {
		out->sources.push_back(src.Copy());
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
		out->order_by.push_back({o.expr->Copy(), o.descending, o.never_null});
	}
	out->limit = select.limit;
	out->set_operator = select.set_operator;
	out->shared_tables = select.shared_tables;
	for (auto &shared : select.shared_selects) {
		out->shared_selects.emplace_back(shared.first, shared.second->Copy());
	}
	for (auto &m : select.members) {
		out->members.push_back(m->Copy());
	}
	return out;
}

template <class T, class SAME>
static bool SameEach(const std::vector<T> &a, const std::vector<T> &b, SAME same) {
	if (a.size() != b.size()) {
		return false;
	}
	for (size_t i = 0; i < a.size(); i++) {
		if (!same(a[i], b[i])) {
			return false;
		}
	}
	return true;
}

static bool SameOptional(const std::unique_ptr<Expr> &a, const std::unique_ptr<Expr> &b) {
	return (!a && !b) || (a && b && SameExpr(*a, *b));
}

static bool SameExprs(const std::vector<std::unique_ptr<Expr>> &a, const std::vector<std::unique_ptr<Expr>> &b) {
	return SameEach(a, b, [](const std::unique_ptr<Expr> &x, const std::unique_ptr<Expr> &y) { return SameExpr(*x, *y); });
}

static bool SameOrder(const std::vector<OrderKey> &a, const std::vector<OrderKey> &b) {
	return SameEach(a, b, [](const OrderKey &x, const OrderKey &y) {
		return x.descending == y.descending && x.never_null == y.never_null && SameExpr(*x.expr, *y.expr);
	});
}

bool SameExpr(const Expr &a, const Expr &b) {
	if (a.type != b.type || a.text != b.text || a.source != b.source || a.outer != b.outer || a.column != b.column ||
	    a.negated != b.negated || a.distinct != b.distinct || a.entity_count != b.entity_count || a.frame != b.frame ||
	    !SameExprs(a.args, b.args) || !SameOptional(a.filter, b.filter) || !SameExprs(a.partition, b.partition) ||
	    !SameOrder(a.order, b.order) || !a.subquery != !b.subquery) {
		return false;
	}
	return !a.subquery || SameSelect(*a.subquery, *b.subquery);
}

void TakeConjuncts(std::unique_ptr<Expr> e, std::vector<std::unique_ptr<Expr>> &out) {
	if (e->type == ExprType::AND) {
		for (auto &a : e->args) {
			TakeConjuncts(std::move(a), out);
		}
	} else {
		out.push_back(std::move(e));
	}
}

bool SameSelect(const Select &a, const Select &b, size_t projections) {
	auto same_source = [](const Source &x, const Source &y) {
		return x.alias == y.alias && x.table == y.table && x.derived_sql == y.derived_sql && x.join == y.join &&
		       x.key_columns == y.key_columns && x.key_unique == y.key_unique && x.key_not_null == y.key_not_null &&
		       SameEach(x.keys_of, y.keys_of,
		                [](const Source::KeysOf &u, const Source::KeysOf &v) {
			                return u.column == v.column && u.table == v.table && u.key == v.key;
		                }) &&
		       SameOptional(x.on, y.on) && !x.derived_select == !y.derived_select &&
		       (!x.derived_select || SameSelect(*x.derived_select, *y.derived_select));
	};
	auto same_select = [](const std::unique_ptr<Select> &x, const std::unique_ptr<Select> &y) {
		return SameSelect(*x, *y);
	};
	size_t shown_a = std::min(projections, a.projections.size()), shown_b = std::min(projections, b.projections.size());
	if (shown_a != shown_b) {
		return false;
	}
	for (size_t i = 0; i < shown_a; i++) {
		auto &x = a.projections[i], &y = b.projections[i];
		if (x.alias != y.alias || x.has_alias != y.has_alias || !SameExpr(*x.expr, *y.expr)) {
			return false;
		}
	}
	auto same_shared = [](const std::pair<std::string, std::unique_ptr<Select>> &x,
	                      const std::pair<std::string, std::unique_ptr<Select>> &y) {
		return x.first == y.first && SameSelect(*x.second, *y.second);
	};
	return a.distinct == b.distinct && a.rollup == b.rollup && a.limit == b.limit &&
	       SameEach(a.shared_selects, b.shared_selects, same_shared) &&
	       a.set_operator == b.set_operator && a.shared_tables == b.shared_tables && SameExprs(a.distinct_on, b.distinct_on) &&
	       SameEach(a.sources, b.sources, same_source) && SameExprs(a.where, b.where) &&
	       SameExprs(a.group_by, b.group_by) && SameExprs(a.having, b.having) && SameExprs(a.qualify, b.qualify) &&
	       SameOrder(a.order_by, b.order_by) && SameEach(a.members, b.members, same_select);
}

bool HoldsOwn(const Expr &e, ExprType type) {
	if (e.type == type) {
		return true;
	}
	auto any = [&](const std::vector<std::unique_ptr<Expr>> &list) {
		return std::any_of(list.begin(), list.end(),
		                   [&](const std::unique_ptr<Expr> &x) { return HoldsOwn(*x, type); });
	};
	if (any(e.args) || any(e.partition) || (e.filter && HoldsOwn(*e.filter, type))) {
		return true;
	}
	return std::any_of(e.order.begin(), e.order.end(), [&](const OrderKey &o) { return HoldsOwn(*o.expr, type); });
}

bool HoldsOwnAggregate(const Expr &e) {
	return HoldsOwn(e, ExprType::AGGREGATE) || HoldsOwn(e, ExprType::GROUPING);
}

bool NullStrictPredicate(const std::string &name) {
	static const std::set<std::string> names = {"\"~~\"",    "\"~~*\"",  "\"~~~\"", "starts_with",
	                                            "ends_with", "contains", "prefix",  "suffix"};
	return names.count(name) > 0;
}

bool NullWithoutRow(const Expr &e, size_t source) {
	switch (e.type) {
	case ExprType::COLUMN:
		return e.outer == 0 && e.source == source;
	case ExprType::COMPARISON:
		return e.args.size() == 2 && (NullWithoutRow(*e.args[0], source) || NullWithoutRow(*e.args[1], source));
	case ExprType::FUNCTION:
		return NullStrictPredicate(e.text) &&
		       std::any_of(e.args.begin(), e.args.end(),
		                   [&](const std::unique_ptr<Expr> &a) { return NullWithoutRow(*a, source); });
	case ExprType::IN_LIST:
		// An empty list is written as a constant (FALSE, or TRUE for NOT IN).
		return e.args.size() > 1 && NullWithoutRow(*e.args[0], source);
	case ExprType::NOT:
		return e.args.size() == 1 && NullWithoutRow(*e.args[0], source);
	default:
		return false;
	}
}

namespace {

//! A constant whose type DuckDB settles when it binds the query: a string, a typed date or timestamp, a truth value
//! or NULL. A number compared with a text column would instead cast the column on every row, and could fail on a row
//! the query never needed.
bool SettledConstant(const Expr &e) {
	if (e.type != ExprType::CONSTANT) {
		return false;
	}
	auto &t = e.text;
	if (t == "NULL" || t == "TRUE" || t == "FALSE") {
		return true;
	}
	if (t.rfind("'__LUMO_PARAM_", 0) == 0) {
		return false; // becomes a parameter, typed by its value
	}
	return t.rfind("'", 0) == 0 || t.rfind("DATE '", 0) == 0 || t.rfind("TIMESTAMP '", 0) == 0;
}

//! A number written plainly: digits, a point, an exponent; a negative one in parentheses with its minus.
bool NumberConstant(const Expr &e) {
	if (e.type != ExprType::CONSTANT || e.text.empty()) {
		return false;
	}
	auto t = e.text;
	if (t.size() > 3 && t.front() == '(' && t[1] == '-' && t.back() == ')') {
		t = t.substr(2, t.size() - 3);
	}
	size_t i = 0;
	size_t digits = 0;
	for (; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); i++) {
		digits++;
	}
	if (i < t.size() && t[i] == '.') {
		for (i++; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); i++) {
			digits++;
		}
	}
	if (digits == 0) {
		return false;
	}
	if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
		i++;
		if (i < t.size() && (t[i] == '-' || t[i] == '+')) {
			i++;
		}
		size_t exponent = 0;
		for (; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); i++) {
			exponent++;
		}
		if (exponent == 0) {
			return false;
		}
	}
	return i == t.size();
}

} // namespace

bool ColumnsTestedAgainstConstants(const Expr &e, const std::function<bool(const Expr &)> &column,
                                   const std::function<bool(const Expr &)> &plain_number) {
	if (e.subquery || e.filter || !e.partition.empty() || !e.order.empty() || e.args.empty()) {
		return false;
	}
	auto number_column = [&](const Expr &x) { return plain_number && column(x) && plain_number(x); };
	auto tested = [&](size_t column_at) {
		if (!column(*e.args[column_at])) {
			return false;
		}
		bool number = number_column(*e.args[column_at]);
		for (size_t i = 0; i < e.args.size(); i++) {
			if (i != column_at && !SettledConstant(*e.args[i]) && !(number && NumberConstant(*e.args[i]))) {
				return false;
			}
		}
		return true;
	};
	switch (e.type) {
	case ExprType::COMPARISON:
		return e.args.size() == 2 &&
		       (tested(0) || tested(1) || (number_column(*e.args[0]) && number_column(*e.args[1])));
	case ExprType::FUNCTION:
		return NullStrictPredicate(e.text) && tested(0);
	case ExprType::IN_LIST:
	case ExprType::IS_NOT_NULL:
		return tested(0);
	case ExprType::NOT:
	case ExprType::AND:
	case ExprType::OR:
		for (auto &a : e.args) {
			if (!ColumnsTestedAgainstConstants(*a, column, plain_number)) {
				return false;
			}
		}
		return true;
	default:
		return false;
	}
}

bool NeverTrueWithoutRow(const Expr &e, size_t source) {
	switch (e.type) {
	case ExprType::IS_NOT_NULL:
		return e.args.size() == 1 && NullWithoutRow(*e.args[0], source);
	case ExprType::AND:
		return std::any_of(e.args.begin(), e.args.end(),
		                   [&](const std::unique_ptr<Expr> &a) { return NeverTrueWithoutRow(*a, source); });
	case ExprType::OR:
		return !e.args.empty() &&
		       std::all_of(e.args.begin(), e.args.end(),
		                   [&](const std::unique_ptr<Expr> &a) { return NeverTrueWithoutRow(*a, source); });
	default:
		return NullWithoutRow(e, source);
	}
}

} // namespace ir
} // namespace lumo
