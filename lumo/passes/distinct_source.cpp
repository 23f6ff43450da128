// lumo: IR pass; a SELECT DISTINCT reads its first table's columns distinct before its outer joins (see the header).
#include "lumo/passes/distinct_source.hpp"

#include "lumo/ir/visit.hpp"
#include "lumo/passes/outer_reads.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace lumo {

using namespace ir;

namespace {

//! The select's own reads of its first source, from any depth within it: the columns, and whether it reads the
//! source otherwise (a count of its entities) or reads past the select itself.
struct FirstSourceReads {
	std::set<std::string> columns;
	bool other = false;
	bool outside = false;

	void operator()(const Expr &e, size_t depth) {
		if (e.type == ExprType::COLUMN || e.entity_count) {
			if (e.outer > depth) {
				outside = true;
			} else if (e.outer == depth && e.source == 0) {
				if (e.type == ExprType::COLUMN) {
					columns.insert(e.column);
				} else {
					other = true;
				}
			}
		}
	}
};

//! Whether `e` reads the select's sources other than its first, at any depth within it.
bool ReadsOtherSources(const Expr &e) {
	bool other = false;
	VisitExprParts<const Select>(e, 0, [](const Select &, size_t) {}, [&](const Expr &x, size_t depth) {
		other = other || ((x.type == ExprType::COLUMN || x.entity_count) && x.outer == depth && x.source != 0);
	});
	return other;
}

bool Eligible(const Select &select) {
	if (!select.distinct || !select.distinct_on.empty() || !select.members.empty() || !select.group_by.empty() ||
	    select.rollup || !select.having.empty() || !select.qualify.empty() || !select.limit.empty() ||
	    select.sources.size() < 2) {
		return false;
	}
	auto &first = select.sources[0];
	if (first.join != JoinType::FROM || first.table.empty() || first.derived_select || !first.derived_sql.empty()) {
		return false;
	}
	for (size_t i = 1; i < select.sources.size(); i++) {
		auto &src = select.sources[i];
		if (src.join != JoinType::LEFT || (src.derived_select && OuterReads(*src.derived_select, 1) > 0)) {
			return false;
		}
	}
	bool aggregated = false;
	VisitSelectExprs<const Select>(select, 0, [&](const Expr &e, size_t depth) {
		aggregated = aggregated || (depth == 0 && (e.type == ExprType::AGGREGATE || e.type == ExprType::WINDOW ||
		                                           e.type == ExprType::GROUPING));
	});
	return !aggregated;
}

void Rewrite(Select &select) {
	if (!Eligible(select)) {
		return;
	}
	// Conditions on the first table alone are tested before its rows are taken distinct; the others stay.
	std::vector<std::unique_ptr<Expr>> own;
	std::vector<std::unique_ptr<Expr>> rest;
	for (auto &c : select.where) {
		FirstSourceReads reads;
		VisitExprParts<const Select>(*c, 0, [](const Select &, size_t) {}, std::ref(reads));
		if (!reads.outside && !reads.other && !ReadsOtherSources(*c)) {
			own.push_back(std::move(c));
		} else {
			rest.push_back(std::move(c));
		}
	}
	select.where = std::move(rest);
	FirstSourceReads reads;
	for (auto &src : select.sources) {
		if (src.on) {
			VisitExprParts<const Select>(*src.on, 0, [](const Select &, size_t) {}, std::ref(reads));
		}
	}
	for (auto &e : select.where) {
		VisitExprParts<const Select>(*e, 0, [](const Select &, size_t) {}, std::ref(reads));
	}
	for (auto &o : select.order_by) {
		VisitExprParts<const Select>(*o.expr, 0, [](const Select &, size_t) {}, std::ref(reads));
	}
	for (auto &p : select.projections) {
		VisitExprParts<const Select>(*p.expr, 0, [](const Select &, size_t) {}, std::ref(reads));
	}
	auto &first = select.sources[0];
	bool holds_key = first.key_unique && !first.key_columns.empty() &&
	                 std::all_of(first.key_columns.begin(), first.key_columns.end(),
	                             [&](const std::string &k) { return reads.columns.count(k) > 0; });
	if (reads.other || reads.columns.empty() || holds_key) {
		for (auto &c : own) {
			select.where.push_back(std::move(c));
		}
		return;
	}
	auto inner = std::unique_ptr<Select>(new Select());
	inner->distinct = true;
	inner->where = std::move(own);
	for (auto &column : reads.columns) {
		Projection p;
		p.expr = Expr::Column(0, column);
		p.alias = column;
		p.has_alias = true;
		inner->projections.push_back(std::move(p));
	}
	Source table = std::move(first);
	Source distinct_rows;
	distinct_rows.alias = table.alias;
	distinct_rows.join = JoinType::FROM;
	table.join = JoinType::FROM;
	table.on.reset();
	inner->sources.push_back(std::move(table));
	distinct_rows.derived_select = std::move(inner);
	select.sources[0] = std::move(distinct_rows);
}

} // namespace

void DistinctTableBeforeOuterJoins(Select &root) {
	VisitSelectParts<Select>(root, 0, [](Select &select, size_t) { Rewrite(select); }, [](Expr &, size_t) {});
}

} // namespace lumo
