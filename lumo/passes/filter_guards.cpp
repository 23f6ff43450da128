// lumo: IR pass; the presence guards of disjunction arms go where the WHERE clause makes them needless (see the header).
#include "lumo/passes/filter_guards.hpp"

#include "lumo/ir/visit.hpp"

namespace lumo {

using namespace ir;

namespace {

//! COALESCE(c, FALSE) as c, where only the truth of `e` counts.
void StripFalseDefaults(std::unique_ptr<Expr> &e) {
	while (e->type == ExprType::COALESCE && e->args.size() == 2 && e->args[1]->type == ExprType::CONSTANT &&
	       e->args[1]->text == "FALSE") {
		auto inner = std::move(e->args[0]);
		e = std::move(inner);
	}
	if (e->type == ExprType::AND || e->type == ExprType::OR) {
		for (auto &a : e->args) {
			StripFalseDefaults(a);
		}
	}
}

//! Whether `source.column` is compared by "=" with another value in the source's ON clause.
bool EquatedOnJoin(const Select &select, size_t source, const std::string &column) {
	auto &src = select.sources[source];
	if (!src.on) {
		return false;
	}
	bool equated = false;
	ForEachConjunct({src.on.get()}, [&](const Expr &c) {
		if (c.type == ExprType::COMPARISON && c.text == "=" && c.args.size() == 2) {
			for (auto &side : c.args) {
				equated = equated || (side->type == ExprType::COLUMN && side->outer == 0 && side->source == source &&
				                      side->column == column);
			}
		}
		return !equated;
	});
	return equated;
}

//! LEFT joins whose missing rows the WHERE clause, or an inner join's ON clause, rejects become inner joins.
void InnerJoinsWhereRowsAreNeeded(Select &select) {
	for (bool changed = true; changed;) {
		changed = false;
		for (size_t i = 0; i < select.sources.size(); i++) {
			if (select.sources[i].join != JoinType::LEFT) {
				continue;
			}
			bool needed = false;
			for (auto &w : select.where) {
				needed = needed || NeverTrueWithoutRow(*w, i);
			}
			for (size_t j = 0; j < select.sources.size() && !needed; j++) {
				auto &other = select.sources[j];
				needed = j != i && other.on && other.join == JoinType::INNER && NeverTrueWithoutRow(*other.on, i);
			}
			if (needed) {
				select.sources[i].join = JoinType::INNER;
				changed = true;
			}
		}
	}
}

bool AlwaysTrue(const Select &select, const Expr &e) {
	if (e.type != ExprType::IS_NOT_NULL || e.args.size() != 1) {
		return false;
	}
	auto &c = *e.args[0];
	if (c.type != ExprType::COLUMN || c.outer != 0 || c.source >= select.sources.size()) {
		return false;
	}
	auto join = select.sources[c.source].join;
	return (join == JoinType::INNER || join == JoinType::CROSS) && EquatedOnJoin(select, c.source, c.column);
}

//! Drops the conjuncts of AND nodes in `e` that always hold (a subquery's columns are its own select's).
void DropTrueConjuncts(const Select &select, std::unique_ptr<Expr> &e) {
	for (auto &a : e->args) {
		DropTrueConjuncts(select, a);
	}
	if (e->type == ExprType::AND) {
		std::vector<std::unique_ptr<Expr>> kept;
		for (auto &a : e->args) {
			if (!AlwaysTrue(select, *a)) {
				kept.push_back(std::move(a));
			}
		}
		if (kept.empty()) {
			e = Expr::Constant("TRUE");
		} else if (kept.size() == 1) {
			e = std::move(kept[0]);
		} else {
			e->args = std::move(kept);
		}
	}
}

void Simplify(Select &select) {
	for (auto &w : select.where) {
		StripFalseDefaults(w);
	}
	InnerJoinsWhereRowsAreNeeded(select);
	std::vector<std::unique_ptr<Expr>> kept;
	for (auto &w : select.where) {
		DropTrueConjuncts(select, w);
		if (!AlwaysTrue(select, *w) && !(w->type == ExprType::CONSTANT && w->text == "TRUE")) {
			kept.push_back(std::move(w));
		}
	}
	select.where = std::move(kept);
}

} // namespace

void DropNeedlessFilterGuards(Select &root) {
	// Each select after its inner ones; a set operation's own WHERE is its members'.
	VisitSelectParts<Select>(
	    root, 0,
	    [](Select &select, size_t) {
		    if (select.set_operator.empty()) {
			    Simplify(select);
		    }
	    },
	    [](Expr &, size_t) {});
}

} // namespace lumo
