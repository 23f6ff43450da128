// lumo: IR pass; per-partition aggregate windows become a join to the aggregate grouped by the partition keys.
#include "lumo/passes/window_join.hpp"
#include "lumo/passes/fresh_alias.hpp"
#include "lumo/passes/outer_reads.hpp"
#include "lumo/ir/visit.hpp"

#include <algorithm>
#include <map>
#include <set>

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

//! Each column of the first `own` sources that `select` reads, from its own level and from selects inside it
//! (correlated ones), apart from those sources' own join conditions: (source, column) in order of first read.
void ReadsOfOwnSources(const Select &select, size_t own, std::vector<std::pair<size_t, std::string>> &reads) {
	auto note = [&](const Expr &x, size_t depth) {
		if (x.type == ExprType::COLUMN && x.outer == depth && x.source < own &&
		    std::find(reads.begin(), reads.end(), std::make_pair(x.source, x.column)) == reads.end()) {
			reads.emplace_back(x.source, x.column);
		}
	};
	auto no_select = [](const Select &, size_t) {};
	for (size_t i = own; i < select.sources.size(); i++) {
		auto &src = select.sources[i];
		if (src.on) {
			VisitExprParts<const Select>(*src.on, 0, no_select, note);
		}
		if (src.derived_select) {
			VisitSelectParts<const Select>(*src.derived_select, 1, no_select, note);
		}
	}
	for (auto *list : {&select.distinct_on, &select.where, &select.group_by, &select.having, &select.qualify}) {
		for (auto &e : *list) {
			VisitExprParts<const Select>(*e, 0, no_select, note);
		}
	}
	for (auto &o : select.order_by) {
		VisitExprParts<const Select>(*o.expr, 0, no_select, note);
	}
	for (auto &p : select.projections) {
		VisitExprParts<const Select>(*p.expr, 0, no_select, note);
	}
}

class Rewriter {
public:
	explicit Rewriter(Select &root_p) : aliases(root_p), root(root_p) {
		VisitSelectParts<const Select>(
		    root, 0,
		    [&](const Select &select, size_t) {
			    for (auto &src : select.sources) {
				    tables.insert(Lower(src.table));
			    }
		    },
		    [](const Expr &, size_t) {});
	}

	//! Rewrites `root` and every select inside it, inner selects first.
	void VisitSelect(Select &root) {
		VisitSelectParts<Select>(root, 0, [this](Select &select, size_t) { Rewrite(select); }, [](Expr &, size_t) {});
	}

private:
	FreshAliases aliases;
	Select &root;
	//! The names of the tables the query reads (lower case), which a shared select's name must not hide.
	std::set<std::string> tables;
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
		ShareJoinedRows(select);
	}

	static std::string Lower(std::string s) {
		for (auto &c : s) {
			c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
		}
		return s;
	}

	//! The joined rows that the select and its grouped selects read alike are computed once: a shared select of
	//! the columns they read, which each reads in place of the joins.
	void ShareJoinedRows(Select &select) {
		if (made.empty() || own_sources < 2) {
			return;
		}
		std::vector<std::pair<size_t, std::string>> outer_reads;
		ReadsOfOwnSources(select, own_sources, outer_reads);
		std::vector<std::pair<size_t, std::string>> reads = outer_reads;
		for (auto at : made) {
			// A grouped select reads its own copies of the same sources, at the same places.
			std::vector<std::pair<size_t, std::string>> own;
			ReadsOfOwnSources(*select.sources[at].derived_select, own_sources, own);
			for (auto &r : own) {
				if (std::find(reads.begin(), reads.end(), r) == reads.end()) {
					reads.push_back(r);
				}
			}
		}
		auto rows = std::unique_ptr<Select>(new Select());
		std::map<std::pair<size_t, std::string>, std::string> names;
		std::set<std::string> taken;
		for (auto &r : reads) {
			auto name = r.second;
			for (size_t n = 2; !taken.insert(Lower(name)).second; n++) {
				name = r.second + "_" + std::to_string(n);
			}
			names[r] = name;
			rows->projections.push_back({Expr::Column(r.first, r.second), name, true});
		}
		if (rows->projections.empty()) {
			return;
		}
		std::string table;
		do {
			table = aliases.Next("joined_rows");
		} while (tables.count(Lower(table)));
		for (size_t i = 0; i < own_sources; i++) {
			rows->sources.push_back(std::move(select.sources[i]));
		}
		root.shared_selects.emplace_back(table, std::move(rows));
		// Reads of the joined sources become reads of the shared rows' columns; the grouped selects move up.
		auto read_shared = [&](Select &reader, size_t shift) {
			std::vector<Source> sources;
			Source shared;
			shared.alias = aliases.Next("joined");
			shared.table = table;
			sources.push_back(std::move(shared));
			for (size_t i = own_sources; i < reader.sources.size(); i++) {
				sources.push_back(std::move(reader.sources[i]));
			}
			reader.sources = std::move(sources);
			for (auto &p : reader.projections) {
				if (p.expr->type == ExprType::COLUMN && p.expr->outer == 0 && p.expr->source < own_sources &&
				    !p.has_alias) {
					p.alias = p.expr->column; // the column keeps the name it is shown by
					p.has_alias = true;
				}
			}
			VisitSelectExprs<Select>(reader, 0, [&](Expr &x, size_t depth) {
				if (x.type != ExprType::COLUMN || x.outer != depth) {
					return;
				}
				if (x.source < own_sources) {
					x.column = names.at({x.source, x.column});
					x.source = 0;
				} else {
					x.source = x.source - own_sources + shift;
				}
			});
		};
		for (auto at : made) {
			read_shared(*select.sources[at].derived_select, 1);
		}
		read_shared(select, 1);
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
