// lumo: IR pass; entity counts over selects where the counted rows cannot repeat become plain row counts.
#include "lumo/passes/count_rows.hpp"

#include "lumo/ir/visit.hpp"

#include <algorithm>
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

//! Every source is reached from `start`: each of its key's columns, a key DuckDB holds unique, is fixed by an
//! equality to a column of a reached source or to a value of no row of this select, or by the grouping (within one
//! group its keys are fixed values). Then one entity of `start` stands in at most one row of a group.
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
	std::set<std::pair<size_t, std::string>> grouped;
	if (!select.rollup) {
		for (auto &g : select.group_by) {
			if (g->type == ExprType::COLUMN && g->outer == 0) {
				grouped.emplace(g->source, g->column);
			}
		}
	}
	std::set<size_t> reached = {start};
	auto fixed = [&](size_t source, const std::string &column) {
		if (grouped.count({source, column})) {
			return true;
		}
		for (auto *c : conditions) {
			if (c->type != ExprType::COMPARISON || c->text != "=" || c->args.size() != 2) {
				continue;
			}
			for (int side = 0; side < 2; side++) {
				auto &key_side = *c->args[side];
				auto &other = *c->args[1 - side];
				if (key_side.type != ExprType::COLUMN || key_side.outer != 0 || key_side.source != source ||
				    key_side.column != column) {
					continue;
				}
				if (other.type == ExprType::COLUMN && other.outer == 0 ? reached.count(other.source) > 0
				                                                        : !ReadsThisSelect(other)) {
					return true;
				}
			}
		}
		return false;
	};
	bool progress = true;
	while (progress && reached.size() < select.sources.size()) {
		progress = false;
		for (size_t i = 0; i < select.sources.size(); i++) {
			auto &target = select.sources[i];
			if (reached.count(i) || !target.key_unique || target.key_columns.empty()) {
				continue;
			}
			bool all = true;
			for (auto &column : target.key_columns) {
				all = all && fixed(i, column);
			}
			if (all) {
				reached.insert(i);
				progress = true;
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
	// (a window's partition and sort keys hold subqueries too: each reads its rows as the same subquery elsewhere)
	for (auto &p : e.partition) {
		VisitSubqueries(*p);
	}
	for (auto &o : e.order) {
		VisitSubqueries(*o.expr);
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
	for (auto &p : e.partition) {
		VisitSubqueries(*p);
	}
	for (auto &o : e.order) {
		VisitSubqueries(*o.expr);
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
	// A key may hold a subquery too (a band of each row's count): it counts as the same subquery shown does.
	for (auto &g : select.group_by) {
		VisitSubqueries(*g);
	}
	for (auto &src : select.sources) {
		if (src.on) {
			VisitSubqueries(*src.on);
		}
	}
}

//! Whether the select's rows are distinct as they stand: its distinct values (DISTINCT ON's, else the projections)
//! hold every column of a source's key, unique and never null, as a plain column, and no other source can repeat that
//! source's rows (RowsCannotRepeat, with no grouping).
bool RowsAlreadyDistinct(const Select &select) {
	if (!select.members.empty() || !select.group_by.empty() || select.rollup || !select.having.empty()) {
		return false;
	}
	std::vector<const Expr *> values;
	if (select.distinct_on.empty()) {
		for (auto &p : select.projections) {
			values.push_back(p.expr.get());
		}
	} else {
		for (auto &e : select.distinct_on) {
			values.push_back(e.get());
		}
	}
	auto held = [&](size_t source, const std::string &column) {
		return std::any_of(values.begin(), values.end(), [&](const Expr *e) {
			return e->type == ExprType::COLUMN && e->outer == 0 && e->source == source && e->column == column;
		});
	};
	for (size_t i = 0; i < select.sources.size(); i++) {
		auto &src = select.sources[i];
		if (!src.key_unique || !src.key_not_null || src.key_columns.empty() || src.derived_select ||
		    !src.derived_sql.empty()) {
			continue;
		}
		bool all = true;
		for (auto &column : src.key_columns) {
			all = all && held(i, column);
		}
		if (all && RowsCannotRepeat(select, i)) {
			return true;
		}
	}
	return false;
}

} // namespace

void CountRowsWhereEntitiesCannotRepeat(Select &root) {
	VisitSelect(root);
}

void DropDistinctWhereRowsCannotRepeat(Select &root) {
	VisitSelectParts<Select>(
	    root, 0,
	    [](Select &select, size_t) {
		    if ((select.distinct || !select.distinct_on.empty()) && RowsAlreadyDistinct(select)) {
			    select.distinct = false;
			    select.distinct_on.clear();
		    }
	    },
	    [](Expr &, size_t) {});
}

} // namespace lumo
