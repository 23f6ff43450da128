// lumo: IR pass; per-partition aggregate windows become a join to the aggregate grouped by the partition keys.
#include "lumo/passes/window_join.hpp"
#include "lumo/passes/fresh_alias.hpp"
#include "lumo/passes/outer_reads.hpp"
#include "lumo/ir/visit.hpp"

namespace lumo {

using namespace ir;

namespace {

//! A select whose rows stay one for one through the join, and whose sources a derived table of its own can read
//! again: not grouped, not aggregated, reading nothing of the selects around it. Only where the window would
//! partition joined rows that no condition has thinned is the grouped join the faster: over one table DuckDB's
//! window is as fast, and a condition (a join's filter above all) that makes the window's rows few is paid twice by
//! the grouped select.
bool Joinable(const Select &select) {
	if (!select.members.empty() || select.sources.size() < 2 || !select.where.empty() || !select.group_by.empty() ||
	    select.rollup || !select.having.empty()) {
		return false;
	}
	for (auto &src : select.sources) {
		if ((src.on && OuterReads(*src.on, 0) > 0) || (src.derived_select && OuterReads(*src.derived_select, 1) > 0)) {
			return false;
		}
	}
	for (auto *list : {&select.distinct_on, &select.qualify}) {
		for (auto &e : *list) {
			if (HoldsOwnAggregate(*e)) {
				return false;
			}
		}
	}
	for (auto &o : select.order_by) {
		if (HoldsOwnAggregate(*o.expr)) {
			return false;
		}
	}
	for (auto &p : select.projections) {
		if (HoldsOwnAggregate(*p.expr)) {
			return false;
		}
	}
	return true;
}

//! Whether every column `e` reads of this select is of a source at `first_joinable` or later.
bool ReadsFrom(const Expr &e, size_t first_joinable) {
	bool from = true;
	VisitExprParts<const Select>(e, 0, [](const Select &, size_t) {}, [&](const Expr &x, size_t depth) {
		from = from && !(x.type == ExprType::COLUMN && x.outer == depth && x.source < first_joinable);
	});
	return from;
}

//! An aggregate over its whole partition, by keys, that a grouped select computes alike, joined on keys the last
//! join of the FROM list can see (the ones after its last comma).
bool Groupable(const Expr &e, size_t first_joinable) {
	if (e.type != ExprType::WINDOW || !e.order.empty() || !e.frame.empty() || e.partition.empty() ||
	    !(e.text == "SUM" || e.text == "AVG" || e.text == "MIN" || e.text == "MAX" || e.text == "COUNT")) {
		return false;
	}
	for (auto &a : e.args) {
		if (OuterReads(*a, 0) > 0 || HoldsOwn(*a, ExprType::WINDOW) || HoldsOwnAggregate(*a)) {
			return false;
		}
	}
	for (auto &p : e.partition) {
		if (OuterReads(*p, 0) > 0 || HoldsOwn(*p, ExprType::WINDOW) || HoldsOwnAggregate(*p) ||
		    !ReadsFrom(*p, first_joinable)) {
			return false;
		}
	}
	return !e.filter || (OuterReads(*e.filter, 0) == 0 && !HoldsOwn(*e.filter, ExprType::WINDOW));
}

class Rewriter {
public:
	explicit Rewriter(const Select &root) : aliases(root) {
	}

	//! Rewrites `root` and every select inside it, inner selects first.
	void VisitSelect(Select &root) {
		VisitSelectParts<Select>(root, 0, [this](Select &select, size_t) { Rewrite(select); }, [](Expr &, size_t) {});
	}

private:
	FreshAliases aliases;
	//! The grouped selects joined to the select being rewritten, by source index.
	std::vector<size_t> made;
	//! How many sources the select had before any grouped select joined it.
	size_t own_sources = 0;
	//! The first source the join's condition may read: the last one after a comma of the FROM list.
	size_t first_joinable = 0;

	void Rewrite(Select &select) {
		made.clear();
		own_sources = select.sources.size();
		first_joinable = 0;
		for (size_t i = 0; i < own_sources; i++) {
			if (select.sources[i].join == JoinType::FROM) {
				first_joinable = i;
			}
		}
		if (!Joinable(select)) {
			return;
		}
		for (auto &q : select.qualify) {
			Replace(select, q);
		}
		for (auto &o : select.order_by) {
			Replace(select, o.expr);
		}
		for (auto &p : select.projections) {
			Replace(select, p.expr);
		}
		if (made.empty() || HasWindowLeft(select)) {
			return;
		}
		for (auto &q : select.qualify) {
			select.where.push_back(std::move(q));
		}
		select.qualify.clear();
	}

	static bool HasWindowLeft(const Select &select) {
		for (auto *list : {&select.distinct_on, &select.qualify}) {
			for (auto &e : *list) {
				if (HoldsOwn(*e, ExprType::WINDOW)) {
					return true;
				}
			}
		}
		for (auto &o : select.order_by) {
			if (HoldsOwn(*o.expr, ExprType::WINDOW)) {
				return true;
			}
		}
		for (auto &p : select.projections) {
			if (HoldsOwn(*p.expr, ExprType::WINDOW)) {
				return true;
			}
		}
		return false;
	}

	void Replace(Select &select, std::unique_ptr<Expr> &e) {
		if (Groupable(*e, first_joinable)) {
			e = JoinGrouped(select, *e);
			return;
		}
		if (e->type == ExprType::WINDOW || e->type == ExprType::SUBQUERY || e->type == ExprType::EXISTS ||
		    e->type == ExprType::IN_SUBQUERY) {
			return;
		}
		for (auto &a : e->args) {
			Replace(select, a);
		}
	}

	std::unique_ptr<Expr> JoinGrouped(Select &select, const Expr &window) {
		auto aggregate = window.Copy();
		aggregate->type = ExprType::AGGREGATE;
		aggregate->partition.clear();
		for (auto at : made) {
			auto &grouped = *select.sources[at].derived_select;
			if (SameKeys(grouped, window.partition)) {
				auto name = "v" + std::to_string(grouped.projections.size() - window.partition.size() + 1);
				grouped.projections.push_back({std::move(aggregate), name, true});
				return Expr::Column(at, name);
			}
		}
		// The grouped select reads the rows the window reads: the select's own sources (it has no WHERE).
		auto sub = std::unique_ptr<Select>(new Select());
		for (size_t i = 0; i < own_sources; i++) {
			sub->sources.push_back(select.sources[i].Copy());
		}
		size_t index = select.sources.size();
		auto on = Expr::Make(ExprType::AND, "");
		for (size_t i = 0; i < window.partition.size(); i++) {
			auto name = "k" + std::to_string(i + 1);
			sub->group_by.push_back(window.partition[i]->Copy());
			sub->projections.push_back({window.partition[i]->Copy(), name, true});
			on->args.push_back(Expr::Make(ExprType::COMPARISON, "IS NOT DISTINCT FROM", Expr::Column(index, name),
			                              window.partition[i]->Copy()));
		}
		sub->projections.push_back({std::move(aggregate), "v", true});
		Source src;
		src.alias = aliases.Next("partition");
		src.on = on->args.size() == 1 ? std::move(on->args[0]) : std::move(on);
		src.derived_select = std::move(sub);
		src.join = JoinType::INNER;
		select.sources.push_back(std::move(src));
		made.push_back(index);
		return Expr::Column(index, "v");
	}

	static bool SameKeys(const Select &grouped, const std::vector<std::unique_ptr<Expr>> &partition) {
		if (grouped.group_by.size() != partition.size()) {
			return false;
		}
		for (size_t i = 0; i < partition.size(); i++) {
			if (!SameExpr(*grouped.group_by[i], *partition[i])) {
				return false;
			}
		}
		return true;
	}
};

} // namespace

void PartitionAggregatesAsGroupedJoins(Select &root) {
	Rewriter(root).VisitSelect(root);
}

} // namespace lumo
