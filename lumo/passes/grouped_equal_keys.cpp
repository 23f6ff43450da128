// lumo: IR pass; a grouped select's column that its conditions make equal to a grouping key is read as that key, and
// a column of a row whose key is (or equals) a grouping key groups with it.
#include "lumo/passes/grouped_equal_keys.hpp"
#include "lumo/ir/visit.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lumo {

using namespace ir;

namespace {

using Column = std::pair<size_t, std::string>;

bool OwnColumn(const Expr &e) {
	return e.type == ExprType::COLUMN && e.outer == 0;
}

//! Columns made equal by the select's conditions, as classes of one union-find.
class EqualColumns {
public:
	void Unite(const Expr &a, const Expr &b) {
		auto ra = Find({a.source, a.column});
		auto rb = Find({b.source, b.column});
		if (ra != rb) {
			parent[ra] = rb;
		}
	}

	Column Find(Column c) {
		auto it = parent.find(c);
		if (it == parent.end()) {
			parent.emplace(c, c);
			return c;
		}
		if (it->second == c) {
			return c;
		}
		auto root = Find(it->second);
		parent[c] = root;
		return root;
	}

	bool Empty() const {
		return parent.empty();
	}

private:
	std::map<Column, Column> parent;
};

void Rewrite(Select &select) {
	if (select.group_by.empty() || select.rollup || !select.members.empty()) {
		return;
	}
	// Equalities every row meets: the conditions of WHERE and of the inner joins (a LEFT join's may not hold).
	std::vector<const Expr *> conditions;
	for (auto &w : select.where) {
		conditions.push_back(w.get());
	}
	for (auto &src : select.sources) {
		if (src.on && src.join == JoinType::INNER) {
			conditions.push_back(src.on.get());
		}
	}
	EqualColumns equal;
	ForEachConjunct(conditions, [&](const Expr &c) {
		if (c.type == ExprType::COMPARISON && c.text == "=" && c.args.size() == 2 && OwnColumn(*c.args[0]) &&
		    OwnColumn(*c.args[1])) {
			equal.Unite(*c.args[0], *c.args[1]);
		}
		return true;
	});
	if (equal.Empty()) {
		return;
	}
	std::map<Column, const Expr *> key_of;
	for (auto &g : select.group_by) {
		if (OwnColumn(*g)) {
			key_of.emplace(equal.Find({g->source, g->column}), g.get());
		}
	}
	auto grouped = [&](const Expr &e) {
		for (auto &g : select.group_by) {
			if (SameExpr(*g, e)) {
				return true;
			}
		}
		return false;
	};
	// A column of an entity's row whose key its conditions make equal to a grouping key: the row is one per group,
	// and its column groups as the key does. (A row whose key is itself grouped is left as it was.)
	auto of_grouped_row = [&](const Expr &e) {
		auto &src = select.sources[e.source];
		if (src.key_columns.size() != 1 || !src.key_unique) {
			return false;
		}
		auto key = Expr::Column(e.source, src.key_columns[0]);
		return !grouped(*key) && key_of.count(equal.Find({e.source, src.key_columns[0]})) > 0;
	};
	std::vector<std::unique_ptr<Expr>> added;
	// The select's own reads outside its aggregates (and outside its subqueries, which read it as they stand).
	std::function<void(std::unique_ptr<Expr> &)> visit = [&](std::unique_ptr<Expr> &e) {
		if (e->type == ExprType::AGGREGATE || e->type == ExprType::GROUPING || e->subquery || grouped(*e)) {
			return;
		}
		if (OwnColumn(*e)) {
			auto key = key_of.find(equal.Find({e->source, e->column}));
			if (key != key_of.end()) {
				e = key->second->Copy();
			} else if (e->source < select.sources.size() && of_grouped_row(*e) &&
			           std::none_of(added.begin(), added.end(),
			                        [&](const std::unique_ptr<Expr> &a) { return SameExpr(*a, *e); })) {
				added.push_back(e->Copy());
			}
			return;
		}
		for (auto &a : e->args) {
			visit(a);
		}
		for (auto &p : e->partition) {
			visit(p);
		}
		for (auto &o : e->order) {
			visit(o.expr);
		}
	};
	for (auto &p : select.projections) {
		visit(p.expr);
	}
	for (auto &o : select.order_by) {
		visit(o.expr);
	}
	for (auto *list : {&select.having, &select.qualify}) {
		for (auto &e : *list) {
			visit(e);
		}
	}
	for (auto &a : added) {
		select.group_by.push_back(std::move(a));
	}
}

} // namespace

void ColumnsEqualToGroupingKeys(Select &root) {
	VisitSelectParts<Select>(root, 0, [](Select &select, size_t) { Rewrite(select); }, [](Expr &, size_t) {});
}

} // namespace lumo
