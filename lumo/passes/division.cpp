// lumo: IR pass; "no row of a set lacks a matching row" (a division) as the count of the set's keys compared with
// the count of those that a matching row meets.
#include "lumo/passes/division.hpp"

#include "lumo/ir/visit.hpp"
#include "lumo/passes/fresh_alias.hpp"

#include <algorithm>

namespace lumo {

using namespace ir;

namespace {

//! A select of plain rows: stored tables joined inner, filtered, nothing grouped, cut or ordered.
bool PlainRows(const Select &s) {
	if (!s.members.empty() || s.sources.empty() || !s.group_by.empty() || s.rollup || !s.having.empty() ||
	    !s.qualify.empty() || !s.limit.empty() || s.distinct || !s.distinct_on.empty() || !s.order_by.empty()) {
		return false;
	}
	return std::all_of(s.sources.begin(), s.sources.end(), [](const Source &src) {
		return !src.derived_select && src.derived_sql.empty() && src.join != JoinType::LEFT;
	});
}

std::vector<std::unique_ptr<Expr>> ConjunctsOf(const std::vector<std::unique_ptr<Expr>> &where) {
	std::vector<std::unique_ptr<Expr>> out;
	for (auto &w : where) {
		TakeConjuncts(w->Copy(), out);
	}
	return out;
}

//! Whether `e`, standing in the select one inside `s`, reads `s` (the select just around it).
bool ReadsSelectAround(const Expr &e) {
	bool reads = false;
	VisitExprParts<const Select>(e, 0, [](const Select &, size_t) {}, [&](const Expr &x, size_t depth) {
		reads = reads || ((x.type == ExprType::COLUMN || x.entity_count) && x.outer == depth + 1);
	});
	return reads;
}

//! Points an expression of the inner select at the select it is merged into: its own columns at its sources
//! there (from `offset` on), the merged select's at that select itself, every select further out one nearer.
void Reseat(Expr &e, size_t offset) {
	VisitExprParts<Select>(e, 0, [](Select &, size_t) {}, [&](Expr &x, size_t depth) {
		if (x.type != ExprType::COLUMN && !x.entity_count) {
			return;
		}
		if (x.outer == depth) {
			x.source += offset;
		} else if (x.outer > depth) {
			x.outer--;
		}
	});
}

//! The one key column of `s` that a conjunct `r.x = s.k` of the inner select reads, as (source, column); the
//! conjunct's index in `conjuncts`, or SIZE_MAX when there is not exactly one such conjunct or another reads `s`.
size_t KeyEquality(const Select &s, const std::vector<std::unique_ptr<Expr>> &conjuncts, const Expr *&key) {
	size_t found = SIZE_MAX;
	for (size_t i = 0; i < conjuncts.size(); i++) {
		auto &c = *conjuncts[i];
		if (!ReadsSelectAround(c)) {
			continue;
		}
		if (found != SIZE_MAX || c.type != ExprType::COMPARISON || c.text != "=" || c.args.size() != 2) {
			return SIZE_MAX;
		}
		for (int side = 0; side < 2; side++) {
			auto &outer = *c.args[side];
			auto &own = *c.args[1 - side];
			if (outer.type != ExprType::COLUMN || outer.outer != 1 || outer.source >= s.sources.size() ||
			    own.type != ExprType::COLUMN || own.outer != 0) {
				continue;
			}
			auto &src = s.sources[outer.source];
			if (src.key_columns.size() == 1 && src.key_columns[0] == outer.column && src.key_not_null) {
				found = i;
				key = &outer;
			}
		}
		if (found != i) {
			return SIZE_MAX;
		}
	}
	return found;
}

//! Whether `s` reads any select around it, at any depth.
bool ReadsOutside(const Select &s) {
	bool reads = false;
	VisitSelectExprs<const Select>(s, 0, [&](const Expr &x, size_t depth) {
		reads = reads || ((x.type == ExprType::COLUMN || x.entity_count) && x.outer > depth);
	});
	return reads;
}

//! For `met`, whose one read of the select around it is the conjunct `own = outer` of its WHERE (a column of its
//! own equal to one of that select's), `outer IN (met grouped by own, keeping the groups whose count of `key`
//! equals `all`)`: the counts of every row of the select around at once, before any join; null otherwise.
std::unique_ptr<Expr> MatchedGroups(const Select &met, const Expr &key, const Select &all, FreshAliases &aliases) {
	if (ReadsOutside(all)) {
		return nullptr;
	}
	for (auto &src : met.sources) {
		if (src.on && ReadsSelectAround(*src.on)) {
			return nullptr;
		}
	}
	auto grouped = met.Copy();
	std::vector<std::unique_ptr<Expr>> conjuncts;
	for (auto &w : grouped->where) {
		TakeConjuncts(std::move(w), conjuncts);
	}
	grouped->where.clear();
	std::unique_ptr<Expr> own, outer;
	for (auto &c : conjuncts) {
		if (!ReadsSelectAround(*c)) {
			grouped->where.push_back(std::move(c));
			continue;
		}
		if (own || c->type != ExprType::COMPARISON || c->text != "=" || c->args.size() != 2) {
			return nullptr;
		}
		for (int side = 0; side < 2 && !own; side++) {
			auto &o = *c->args[side];
			auto &mine = *c->args[1 - side];
			if (o.type == ExprType::COLUMN && o.outer == 1 && mine.type == ExprType::COLUMN && mine.outer == 0) {
				outer = Expr::Column(o.source, o.column);
				own = mine.Copy();
			}
		}
		if (!own) {
			return nullptr;
		}
	}
	if (!own) {
		return nullptr;
	}
	auto count = Expr::Make(ExprType::AGGREGATE, "COUNT", Expr::Column(key.source, key.column));
	count->distinct = true;
	// The count of the set's keys again, under aliases of its own.
	auto again = all.Copy();
	for (auto &src : again->sources) {
		src.alias = aliases.Next(src.alias);
	}
	grouped->having.push_back(Expr::Make(ExprType::COMPARISON, "=", std::move(count),
	                                     Expr::Wrap(ExprType::SUBQUERY, std::move(again))));
	grouped->group_by.push_back(own->Copy());
	grouped->projections.clear();
	grouped->projections.push_back({std::move(own), "", false});
	auto in = Expr::Wrap(ExprType::IN_SUBQUERY, std::move(grouped));
	in->args.push_back(std::move(outer));
	return in;
}

//! COUNT(DISTINCT key) over `rows`, as a scalar subquery.
std::unique_ptr<Expr> CountOfKeys(std::unique_ptr<Select> rows, const Expr &key) {
	auto count = Expr::Make(ExprType::AGGREGATE, "COUNT", Expr::Column(key.source, key.column));
	count->distinct = true;
	rows->projections.clear();
	rows->projections.push_back({std::move(count), "", false});
	return Expr::Wrap(ExprType::SUBQUERY, std::move(rows));
}

//! `NOT EXISTS (s ... AND NOT EXISTS (r ...))` as `(count of the keys of s) = (count of those r meets)`, or null.
std::unique_ptr<Expr> AsCounts(const Expr &test, FreshAliases &aliases) {
	if (test.type != ExprType::EXISTS || !test.negated || !test.subquery || !PlainRows(*test.subquery)) {
		return nullptr;
	}
	auto &s = *test.subquery;
	auto own = ConjunctsOf(s.where);
	size_t lacking = SIZE_MAX;
	for (size_t i = 0; i < own.size(); i++) {
		auto &c = *own[i];
		if (c.type == ExprType::EXISTS && c.negated && c.subquery && PlainRows(*c.subquery)) {
			if (lacking != SIZE_MAX) {
				return nullptr;
			}
			lacking = i;
		}
	}
	if (lacking == SIZE_MAX) {
		return nullptr;
	}
	auto &r = *own[lacking]->subquery;
	for (auto &src : r.sources) {
		if (src.on && ReadsSelectAround(*src.on)) {
			return nullptr;
		}
	}
	auto matched = ConjunctsOf(r.where);
	const Expr *key = nullptr;
	if (KeyEquality(s, matched, key) == SIZE_MAX) {
		return nullptr;
	}
	auto key_read = Expr::Column(key->source, key->column);
	// The keys of s meeting c, its other conditions: under aliases of their own, beside the copy that joins r.
	auto all = s.Copy();
	all->where.clear();
	for (size_t i = 0; i < own.size(); i++) {
		if (i != lacking) {
			all->where.push_back(own[i]->Copy());
		}
	}
	auto met = all->Copy();
	for (auto &src : all->sources) {
		src.alias = aliases.Next(src.alias);
	}
	size_t offset = met->sources.size();
	for (auto &src : r.sources) {
		auto joined = src.Copy();
		if (joined.join == JoinType::FROM) {
			joined.join = JoinType::CROSS;
		}
		if (joined.on) {
			Reseat(*joined.on, offset);
		}
		met->sources.push_back(std::move(joined));
	}
	for (auto &c : matched) {
		Reseat(*c, offset);
		met->where.push_back(std::move(c));
	}
	auto counted = CountOfKeys(std::move(all), *key_read);
	if (auto in = MatchedGroups(*met, *key_read, *counted->subquery, aliases)) {
		// Those a matching row meets are among the set's keys: where the set is empty every row passes, else the
		// rows whose group meets them all.
		return Expr::Make(ExprType::OR,
		                  "", Expr::Make(ExprType::COMPARISON, "=", counted->Copy(), Expr::Constant("0")),
		                  std::move(in));
	}
	return Expr::Make(ExprType::COMPARISON, "=", std::move(counted), CountOfKeys(std::move(met), *key_read));
}

} // namespace

void DivisionsAsCounts(Select &root) {
	FreshAliases aliases(root);
	VisitSelectParts<Select>(
	    root, 0,
	    [&](Select &select, size_t) {
		    for (auto &w : select.where) {
			    if (auto counts = AsCounts(*w, aliases)) {
				    w = std::move(counts);
			    }
		    }
	    },
	    [](Expr &, size_t) {});
}

} // namespace lumo
