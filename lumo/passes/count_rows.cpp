// lumo: IR pass; entity counts over selects where the counted rows cannot repeat become plain row counts.
#include "lumo/passes/count_rows.hpp"

#include <functional>
#include <set>

namespace lumo {

using namespace ir;

namespace {

void Conjuncts(const Expr &e, std::vector<const Expr *> &out) {
	if (e.type == ExprType::AND) {
		for (auto &a : e.args) {
			Conjuncts(*a, out);
		}
	} else {
		out.push_back(&e);
	}
}

bool ReadsThisSelect(const Expr &e) {
	if (e.type == ExprType::COLUMN && e.outer == 0) {
		return true;
	}
	if (e.subquery) {
		return true; // conservatively: a subquery may correlate with this select
	}
	for (auto &a : e.args) {
		if (ReadsThisSelect(*a)) {
			return true;
		}
	}
	return false;
}

//! Every source is reached from `start` through equalities that fix a unique single-column key.
bool RowsCannotRepeat(const Select &select, size_t start) {
	auto &own = select.sources[start];
	if (!own.key_unique || own.join == JoinType::LEFT) {
		return false;
	}
	std::vector<const Expr *> conditions;
	for (auto &w : select.where) {
		Conjuncts(*w, conditions);
	}
	for (auto &src : select.sources) {
		if (src.on && (src.join == JoinType::INNER || src.join == JoinType::LEFT)) {
			Conjuncts(*src.on, conditions);
		}
	}
	std::set<size_t> reached = {start};
	auto fixes = [&](const Expr &key_side, const Expr &other) {
		if (key_side.type != ExprType::COLUMN || key_side.outer != 0 || reached.count(key_side.source)) {
			return false;
		}
		auto &target = select.sources[key_side.source];
		if (!target.key_unique || target.key_columns.size() != 1 || target.key_columns[0] != key_side.column) {
			return false;
		}
		if (other.type == ExprType::COLUMN && other.outer == 0) {
			return reached.count(other.source) > 0;
		}
		return !ReadsThisSelect(other); // a constant or a value of an enclosing row: at most one row
	};
	bool progress = true;
	while (progress && reached.size() < select.sources.size()) {
		progress = false;
		for (auto *c : conditions) {
			if (c->type != ExprType::COMPARISON || c->text != "=" || c->args.size() != 2) {
				continue;
			}
			for (int side = 0; side < 2; side++) {
				auto &key_side = *c->args[side];
				if (fixes(key_side, *c->args[1 - side])) {
					reached.insert(key_side.source);
					progress = true;
				}
			}
		}
	}
	return reached.size() == select.sources.size();
}

void VisitSelect(Select &select);

void VisitSubqueries(Expr &e) {
	if (e.subquery) {
		VisitSelect(*e.subquery);
	}
	for (auto &a : e.args) {
		VisitSubqueries(*a);
	}
	if (e.filter) {
		VisitSubqueries(*e.filter);
	}
}

void Rewrite(Select &select, Expr &e) {
	if (e.type == ExprType::AGGREGATE && e.entity_count && e.outer == 0 && e.source < select.sources.size() &&
	    RowsCannotRepeat(select, e.source)) {
		auto &src = select.sources[e.source];
		if (src.key_not_null) {
			e.args.clear();
			e.args.push_back(Expr::Make(ExprType::STAR, ""));
			e.distinct = false;
		} else if (e.args.size() == 1 && e.args[0]->type == ExprType::COLUMN) {
			e.distinct = false;
		}
		e.entity_count = false;
	}
	for (auto &a : e.args) {
		Rewrite(select, *a);
	}
	if (e.subquery) {
		VisitSelect(*e.subquery);
	}
	if (e.filter) {
		VisitSubqueries(*e.filter);
	}
}

void VisitSelect(Select &select) {
	for (auto &m : select.members) {
		VisitSelect(*m);
	}
	for (auto &p : select.projections) {
		Rewrite(select, *p.expr);
	}
	for (auto &h : select.having) {
		Rewrite(select, *h);
	}
	for (auto &o : select.order_by) {
		Rewrite(select, *o.expr);
	}
	for (auto &q : select.qualify) {
		Rewrite(select, *q);
	}
	for (auto &w : select.where) {
		VisitSubqueries(*w);
	}
	for (auto &src : select.sources) {
		if (src.on) {
			VisitSubqueries(*src.on);
		}
	}
}

} // namespace

void CountRowsWhereEntitiesCannotRepeat(Select &root) {
	VisitSelect(root);
}

} // namespace lumo
