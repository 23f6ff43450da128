// lumo: IR pass; correlated per-row aggregates in a select list become a LEFT JOIN to the aggregate grouped by key.
#include "lumo/passes/grouped_join.hpp"
#include "lumo/passes/fresh_alias.hpp"
#include "lumo/passes/outer_reads.hpp"
#include "lumo/ir/visit.hpp"

#include <functional>
#include <set>
#include <string>
#include <utility>

namespace lumo {

using namespace ir;

namespace {

//! Whether `x`, standing `depth` selects inside the candidate subquery, reads a select outside it.
template <class NODE>
bool ReadsOutside(const NODE &x, size_t depth) {
	return OuterReads(x, depth) > 0;
}

//! A value of the subquery's own rows that the grouped select can group by: a column, or a cast of one.
bool GroupableInner(const Expr &e) {
	if (e.type == ExprType::CAST) {
		return e.args.size() == 1 && GroupableInner(*e.args[0]);
	}
	return e.type == ExprType::COLUMN && e.outer == 0;
}

//! Aggregates whose value over no rows is known: COUNT is 0, these others NULL.
bool EmptyValueKnown(const std::string &aggregate) {
	return aggregate == "COUNT" || aggregate == "SUM" || aggregate == "MIN" || aggregate == "MAX" ||
	       aggregate == "AVG";
}

//! The key equality `inner = outer` of a conjunct: which side is the inner one, or -1.
int KeySide(const Expr &c) {
	// IS NOT DISTINCT FROM matches NULL keys with each other, as a grouped select's NULL group is joined back.
	if (c.type != ExprType::COMPARISON || (c.text != "=" && c.text != "IS NOT DISTINCT FROM") || c.args.size() != 2) {
		return -1;
	}
	for (int i = 0; i < 2; i++) {
		auto &outer = *c.args[1 - i];
		if (GroupableInner(*c.args[i]) && outer.type == ExprType::COLUMN && outer.outer == 1) {
			return i;
		}
	}
	return -1;
}

//! Whether the scalar subquery has the shape: one aggregate, correlated only by key equalities at the top of WHERE.
bool Eligible(const Select &sub, size_t first_joinable) {
	if (!sub.members.empty() || sub.sources.empty() || sub.projections.size() != 1 || !sub.group_by.empty() ||
	    sub.rollup || !sub.having.empty() || !sub.qualify.empty() || !sub.order_by.empty() || !sub.limit.empty() ||
	    sub.distinct || !sub.distinct_on.empty()) {
		return false;
	}
	auto &aggregate = *sub.projections[0].expr;
	if (aggregate.type != ExprType::AGGREGATE || aggregate.outer != 0 || !EmptyValueKnown(aggregate.text) ||
	    ReadsOutside(aggregate, 0)) {
		return false;
	}
	std::vector<const Expr *> pending;
	for (auto &src : sub.sources) {
		if (src.derived_select && ReadsOutside(*src.derived_select, 1)) {
			return false;
		}
		if (src.on && src.join == JoinType::INNER) {
			pending.push_back(src.on.get()); // an inner join's condition filters as WHERE would
		} else if (src.on && ReadsOutside(*src.on, 0)) {
			return false;
		}
	}
	size_t keys = 0;
	for (auto &w : sub.where) {
		pending.push_back(w.get());
	}
	bool correlated_by_keys = ForEachConjunct(pending, [&](const Expr &c) {
		int side = KeySide(c);
		if (side >= 0) {
			keys++;
			// The join's ON reads the outer column: it must be in scope after the last comma of the FROM list.
			return c.args[1 - side]->source >= first_joinable;
		}
		return !ReadsOutside(c, 0);
	});
	return correlated_by_keys && keys > 0;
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

	static size_t FirstJoinable(const Select &select) {
		size_t first_joinable = 0;
		for (size_t i = 0; i < select.sources.size(); i++) {
			if (select.sources[i].join == JoinType::FROM) {
				first_joinable = i;
			}
		}
		return first_joinable;
	}

	void Rewrite(Select &select) {
		made.clear();
		if (!Joinable(select)) {
			JoinAggregatesOfGroupingKeys(select);
			return;
		}
		size_t first_joinable = FirstJoinable(select);
		// A select that filters its rows gets no grouped join: that would compute every group and drop most of them.
		if (!select.where.empty()) {
			JoinRowsOfOnlyAggregate(select, first_joinable);
			return;
		}
		// Shown, and again as a sort key, a DISTINCT ON key or a window's filter: each reads the one grouped select.
		for (auto &p : select.projections) {
			Replace(select, p.expr, first_joinable);
		}
		for (auto *list : {&select.distinct_on, &select.qualify}) {
			for (auto &e : *list) {
				Replace(select, e, first_joinable);
			}
		}
		for (auto &o : select.order_by) {
			Replace(select, o.expr, first_joinable);
		}
	}

	//! A select grouped by a value each of its rows gets from an aggregate of rows of its own (each customer's
	//! spend, cut into bands) reads that aggregate once per row either way; joined grouped by its keys, its rows are
	//! read once, where each reading of the correlated form (the key, and every arm of a case that tests it) reads
	//! them again. The join keeps the select's rows one for one, so its own aggregates count as before; a shown value
	//! that is one of the keys reads the joined value as the key does.
	void JoinAggregatesOfGroupingKeys(Select &select) {
		if (!select.members.empty() || select.sources.empty() || select.group_by.empty() || select.rollup ||
		    !select.where.empty()) {
			return;
		}
		bool any = false;
		for (auto &key : select.group_by) {
			std::vector<std::unique_ptr<Expr> *> found;
			bool window = false;
			OwnSubqueries(key, found, window);
			if (window) {
				return;
			}
			any = any || !found.empty();
		}
		if (!any) {
			return;
		}
		std::vector<std::unique_ptr<Expr>> written;
		for (auto &key : select.group_by) {
			written.push_back(key->Copy());
		}
		size_t first_joinable = FirstJoinable(select);
		for (auto &key : select.group_by) {
			Replace(select, key, first_joinable);
		}
		// (also inside what a shown value computes of its group: a window's sort key, an aggregate of the key)
		std::function<void(std::unique_ptr<Expr> &)> as_key = [&](std::unique_ptr<Expr> &e) {
			for (size_t i = 0; i < written.size(); i++) {
				if (SameExpr(*e, *written[i])) {
					e = select.group_by[i]->Copy();
					return;
				}
			}
			if (e->subquery) {
				return;
			}
			for (auto &a : e->args) {
				as_key(a);
			}
			if (e->filter) {
				as_key(e->filter);
			}
			for (auto &p : e->partition) {
				as_key(p);
			}
			for (auto &o : e->order) {
				as_key(o.expr);
			}
		};
		for (auto &p : select.projections) {
			as_key(p.expr);
		}
		for (auto &o : select.order_by) {
			as_key(o.expr);
		}
	}

	//! Whether every row of `select` is told apart by the keys of its sources: each a table whose key DuckDB holds
	//! unique and not null. A left join's row that matched nothing is then the only one with NULL keys there.
	static bool RowsNamedByKeys(const Select &select) {
		for (auto &src : select.sources) {
			if (src.derived_select || !src.derived_sql.empty() || src.key_columns.empty() || !src.key_unique ||
			    !src.key_not_null) {
				return false;
			}
		}
		return true;
	}

	//! The subqueries of `e` at its own select's level, and whether it holds a window there.
	static void OwnSubqueries(std::unique_ptr<Expr> &e, std::vector<std::unique_ptr<Expr> *> &found, bool &window) {
		window = window || e->type == ExprType::WINDOW;
		if (e->subquery) {
			found.push_back(&e);
			return;
		}
		for (auto &a : e->args) {
			OwnSubqueries(a, found, window);
		}
		if (e->filter) {
			OwnSubqueries(e->filter, found, window);
		}
		for (auto &p : e->partition) {
			OwnSubqueries(p, found, window);
		}
		for (auto &o : e->order) {
			OwnSubqueries(o.expr, found, window);
		}
	}

	//! The filtered select's one per-row aggregate, when it has one alone, joins the rows it aggregates and the
	//! select groups by its rows' keys, as a join written by hand does: DuckDB then joins the kept rows to theirs
	//! directly, where the correlated form first gathers the kept keys and joins twice. The rows joined carry the
	//! key and the aggregate's values; a row that matches none gets one row of NULLs, over which each aggregate that
	//! EmptyValueKnown allows has its value over no rows (COUNT(*) counts the key, never NULL on a matched row).
	//! Several aggregates over the same rows (the latest date, the count and the sum of a customer's orders) read
	//! one join of those rows, a column each; aggregates over different rows would multiply each other's rows, so
	//! they stay correlated.
	void JoinRowsOfOnlyAggregate(Select &select, size_t first_joinable) {
		if (!select.distinct_on.empty() || !select.qualify.empty() || OuterReads(select, 0) > 0 ||
		    !RowsNamedByKeys(select)) {
			return;
		}
		std::vector<std::unique_ptr<Expr> *> found;
		bool window = false;
		for (auto &p : select.projections) {
			OwnSubqueries(p.expr, found, window);
		}
		for (auto &o : select.order_by) {
			OwnSubqueries(o.expr, found, window);
		}
		if (window || found.empty()) {
			return;
		}
		for (auto *f : found) {
			// The same rows: one select but for what it projects, the key equalities included.
			if ((*f)->type != ExprType::SUBQUERY || !Eligible(*(*f)->subquery, first_joinable) ||
			    !SameSelect(*(*found[0])->subquery, *(*f)->subquery, 0)) {
				return;
			}
		}
		// Each row joins the aggregate's rows of its own key alone: rows that share a key would each join them again,
		// where the correlated form computes each key once.
		std::set<std::pair<size_t, std::string>> keyed;
		ForEachKeyEquality(*(*found[0])->subquery, [&](const Expr &c, int side) {
			auto &outer = *c.args[1 - side];
			keyed.emplace(outer.source, outer.column);
		});
		for (size_t i = 0; i < select.sources.size(); i++) {
			for (auto &column : select.sources[i].key_columns) {
				if (!keyed.count({i, column})) {
					return;
				}
			}
		}
		bool nested = false;
		for (auto *f : found) {
			VisitExprParts<const Select>(
			    *(*f)->subquery->projections[0].expr, 0, [](const Select &, size_t) {},
			    [&](const Expr &e, size_t) { nested = nested || e.subquery || e.entity_count; });
		}
		if (nested) {
			return;
		}
		// A condition on an aggregate shown as well (a count of each customer's products, shown and cut by a
		// threshold) reads the joined value after grouping, where it would read the rows again before: each group
		// is one row of the select, so the condition keeps and drops the same rows from HAVING.
		std::vector<bool> cut(select.where.size(), false);
		std::vector<std::pair<std::unique_ptr<Expr> *, size_t>> cut_reads;
		for (size_t w = 0; w < select.where.size(); w++) {
			std::vector<std::unique_ptr<Expr> *> inside;
			bool in_window = false;
			OwnSubqueries(select.where[w], inside, in_window);
			std::vector<std::pair<std::unique_ptr<Expr> *, size_t>> reads;
			for (auto *e : inside) {
				for (size_t i = 0; i < found.size() && (*e)->type == ExprType::SUBQUERY; i++) {
					if (SameSelect(*(*e)->subquery, *(*found[i])->subquery)) {
						reads.emplace_back(e, i);
						break;
					}
				}
			}
			if (!in_window && !inside.empty() && reads.size() == inside.size()) {
				cut[w] = true;
				cut_reads.insert(cut_reads.end(), reads.begin(), reads.end());
			}
		}
		size_t index = select.sources.size();
		std::vector<std::unique_ptr<Expr>> values;
		for (auto *f : found) {
			values.push_back(std::move((*f)->subquery->projections[0].expr));
		}
		auto sub = std::move((*found[0])->subquery);
		std::vector<std::string> ops;
		auto outer_keys = KeysAsColumns(*sub, ops);
		sub->projections.erase(sub->projections.begin());
		for (size_t i = 0; i < found.size(); i++) {
			*found[i] = ReadJoinedRows(std::move(values[i]), *sub, index);
		}
		for (auto &read : cut_reads) {
			*read.first = (*found[read.second])->Copy();
		}
		std::vector<std::unique_ptr<Expr>> kept;
		for (size_t w = 0; w < select.where.size(); w++) {
			(cut[w] ? select.having : kept).push_back(std::move(select.where[w]));
		}
		select.where = std::move(kept);
		Source src;
		src.alias = aliases.Next("joined");
		src.on = JoinCondition(index, outer_keys, ops);
		src.derived_select = std::move(sub);
		src.join = JoinType::LEFT;
		for (size_t i = 0; i < index; i++) {
			for (auto &column : select.sources[i].key_columns) {
				AddGroupKey(select, Expr::Column(i, column));
			}
		}
		select.sources.push_back(std::move(src));
		// Columns read beside the aggregate are grouped too: the keys already name them, DuckDB asks for them.
		auto group_columns = [&](const Expr &e, size_t) {
			if (e.type == ExprType::COLUMN && e.outer == 0 && e.source < index) {
				AddGroupKey(select, e.Copy());
			}
		};
		for (auto &p : select.projections) {
			VisitExprParts<const Select>(*p.expr, 0, [](const Select &, size_t) {}, group_columns);
		}
		for (auto &o : select.order_by) {
			VisitExprParts<const Select>(*o.expr, 0, [](const Select &, size_t) {}, group_columns);
		}
		for (auto &h : select.having) {
			VisitExprParts<const Select>(*h, 0, [](const Select &, size_t) {}, group_columns);
		}
	}

	//! The aggregate `value` of the rows of `sub`, read from those rows joined as source `index`.
	static std::unique_ptr<Expr> ReadJoinedRows(std::unique_ptr<Expr> value, Select &sub, size_t index) {
		if (value->text == "COUNT" && (value->args.empty() || value->args[0]->type == ExprType::STAR)) {
			value->args.clear();
			value->args.push_back(Expr::Column(index, "k1"));
			return value;
		}
		ReadThroughJoin(*value, sub, index);
		// A value that is not NULL over the NULL row of a key that matches none (greatest(x, 25), a default) would be
		// aggregated there: the aggregate reads the matched rows alone.
		bool null_on_no_row = true;
		for (auto &a : value->args) {
			null_on_no_row = null_on_no_row && a->type == ExprType::COLUMN && a->outer == 0;
		}
		if (!null_on_no_row) {
			auto matched = Expr::Make(ExprType::IS_NOT_NULL, "", Expr::Column(index, "k1"));
			value->filter = value->filter ? Expr::Make(ExprType::AND, "", std::move(value->filter), std::move(matched))
			                              : std::move(matched);
		}
		return value;
	}

	//! Calls `f(condition, inner side)` for each key equality of the subquery: a conjunct of its WHERE or of an inner
	//! join's condition.
	template <class F>
	static void ForEachKeyEquality(const Select &sub, F &&f) {
		std::vector<const Expr *> pending;
		for (auto &w : sub.where) {
			pending.push_back(w.get());
		}
		for (auto &src : sub.sources) {
			if (src.on && src.join == JoinType::INNER) {
				pending.push_back(src.on.get());
			}
		}
		ForEachConjunct(pending, [&](const Expr &c) {
			if (KeySide(c) >= 0) {
				f(c, KeySide(c));
			}
			return true;
		});
	}

	static void AddGroupKey(Select &select, std::unique_ptr<Expr> key) {
		for (auto &g : select.group_by) {
			if (SameExpr(*g, *key)) {
				return;
			}
		}
		select.group_by.push_back(std::move(key));
	}

	//! Points the columns of `value`, read from the rows of `sub`, at columns that `sub` projects (a key, or c1, c2,
	//! ... added), for `sub` joined as source `index`.
	static void ReadThroughJoin(Expr &value, Select &sub, size_t index) {
		if (value.type == ExprType::COLUMN && value.outer == 0) {
			std::string name;
			for (auto &p : sub.projections) {
				if (SameExpr(*p.expr, value)) {
					name = p.alias;
				}
			}
			if (name.empty()) {
				name = "c" + std::to_string(sub.projections.size() + 1);
				sub.projections.push_back({value.Copy(), name, true});
			}
			value = std::move(*Expr::Column(index, name));
			return;
		}
		for (auto &a : value.args) {
			ReadThroughJoin(*a, sub, index);
		}
		if (value.filter) {
			ReadThroughJoin(*value.filter, sub, index);
		}
		for (auto &p : value.partition) {
			ReadThroughJoin(*p, sub, index);
		}
		for (auto &o : value.order) {
			ReadThroughJoin(*o.expr, sub, index);
		}
	}

	//! A select whose rows the join keeps one for one: neither grouped nor aggregated.
	static bool Joinable(const Select &select) {
		if (!select.members.empty() || select.sources.empty() || !select.group_by.empty() || select.rollup ||
		    !select.having.empty()) {
			return false;
		}
		for (auto &p : select.projections) {
			if (HoldsOwnAggregate(*p.expr)) {
				return false;
			}
		}
		for (auto &o : select.order_by) {
			if (HoldsOwnAggregate(*o.expr)) {
				return false;
			}
		}
		for (auto &q : select.qualify) {
			if (HoldsOwnAggregate(*q)) {
				return false;
			}
		}
		return true;
	}

	void Replace(Select &select, std::unique_ptr<Expr> &e, size_t first_joinable) {
		if (e->type == ExprType::SUBQUERY && e->subquery && Eligible(*e->subquery, first_joinable)) {
			e = JoinGrouped(select, std::move(e->subquery));
			return;
		}
		for (auto &a : e->args) {
			Replace(select, a, first_joinable);
		}
		for (auto &p : e->partition) {
			Replace(select, p, first_joinable);
		}
		for (auto &o : e->order) {
			Replace(select, o.expr, first_joinable);
		}
	}

	//! Takes the key equalities `inner = outer` out of the subquery's filters and its inner joins' conditions (a
	//! bridge joined on the outer row's key); the subquery projects each inner side after its aggregate, as k1,
	//! k2, ...; returns the outer sides, now columns of the select around it, and sets `ops` to their comparisons.
	static std::vector<std::unique_ptr<Expr>> KeysAsColumns(Select &sub, std::vector<std::string> &ops) {
		std::vector<std::unique_ptr<Expr>> conditions;
		for (auto &w : sub.where) {
			TakeConjuncts(std::move(w), conditions);
		}
		sub.where.clear();
		// The join's other conditions stay where they are.
		for (auto &src : sub.sources) {
			if (!src.on || src.join != JoinType::INNER) {
				continue;
			}
			std::vector<std::unique_ptr<Expr>> own;
			TakeConjuncts(std::move(src.on), own);
			std::vector<std::unique_ptr<Expr>> kept;
			for (auto &c : own) {
				(KeySide(*c) >= 0 ? conditions : kept).push_back(std::move(c));
			}
			if (kept.size() == 1) {
				src.on = std::move(kept[0]);
			} else if (!kept.empty()) {
				src.on = Expr::Make(ExprType::AND, "");
				src.on->args = std::move(kept);
			}
		}
		std::vector<std::unique_ptr<Expr>> outer_keys;
		for (auto &c : conditions) {
			int side = KeySide(*c);
			if (side < 0) {
				sub.where.push_back(std::move(c));
				continue;
			}
			auto name = "k" + std::to_string(outer_keys.size() + 1);
			ops.push_back(c->text);
			auto outer = std::move(c->args[1 - side]);
			outer->outer = 0;
			outer_keys.push_back(std::move(outer));
			sub.projections.push_back({std::move(c->args[side]), name, true});
		}
		return outer_keys;
	}

	std::unique_ptr<Expr> JoinGrouped(Select &select, std::unique_ptr<Select> sub) {
		std::vector<std::string> ops;
		auto outer_keys = KeysAsColumns(*sub, ops);
		for (size_t i = 1; i <= outer_keys.size(); i++) {
			sub->group_by.push_back(sub->projections[i].expr->Copy());
		}
		auto aggregate = std::move(sub->projections[0].expr);
		sub->projections.erase(sub->projections.begin());
		bool count = aggregate->text == "COUNT";
		// Aggregates over the same rows by the same keys (a sum and a count per customer, say) share one grouped
		// select, a column each, instead of reading those rows once for each.
		for (auto at : made) {
			auto &grouped = select.sources[at];
			auto on = JoinCondition(at, outer_keys, ops);
			if (SameSelect(*grouped.derived_select, *sub, outer_keys.size()) && SameExpr(*grouped.on, *on)) {
				auto &projections = grouped.derived_select->projections;
				for (size_t i = outer_keys.size(); i < projections.size(); i++) {
					if (SameExpr(*projections[i].expr, *aggregate)) {
						return GroupedValue(at, projections[i].alias, count);
					}
				}
				auto name = "v" + std::to_string(projections.size() - outer_keys.size() + 1);
				projections.push_back({std::move(aggregate), name, true});
				return GroupedValue(at, name, count);
			}
		}
		size_t index = select.sources.size();
		sub->projections.push_back({std::move(aggregate), "v", true});
		Source src;
		src.alias = aliases.Next("grouped");
		src.on = JoinCondition(index, outer_keys, ops);
		src.derived_select = std::move(sub);
		src.join = JoinType::LEFT;
		select.sources.push_back(std::move(src));
		made.push_back(index);
		return GroupedValue(index, "v", count);
	}

	//! The grouped select at `index` joined on its keys k1, k2, ... to these values of the select's rows, each by its
	//! comparison of `ops`.
	static std::unique_ptr<Expr> JoinCondition(size_t index, const std::vector<std::unique_ptr<Expr>> &outer_keys,
	                                           const std::vector<std::string> &ops) {
		auto on = Expr::Make(ExprType::AND, "");
		for (size_t i = 0; i < outer_keys.size(); i++) {
			on->args.push_back(Expr::Make(ExprType::COMPARISON, ops[i],
			                              Expr::Column(index, "k" + std::to_string(i + 1)), outer_keys[i]->Copy()));
		}
		return on->args.size() == 1 ? std::move(on->args[0]) : std::move(on);
	}

	static std::unique_ptr<Expr> GroupedValue(size_t index, const std::string &name, bool count) {
		auto value = Expr::Column(index, name);
		if (count) {
			// No matching rows: the count of nothing.
			return Expr::Make(ExprType::COALESCE, "", std::move(value), Expr::Constant("0"));
		}
		return value;
	}
};

} // namespace

void PerRowAggregatesAsGroupedJoins(Select &root) {
	Rewriter(root).VisitSelect(root);
}

} // namespace lumo
