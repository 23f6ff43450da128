// lumo: IR pass; thresholds on correlated per-key aggregates in WHERE become IN over a grouped subquery.
#include "lumo/passes/aggregate_threshold.hpp"
#include "lumo/passes/fresh_alias.hpp"
#include "lumo/passes/outer_reads.hpp"

#include <cstdlib>

namespace lumo {

using namespace ir;

namespace {

void Conjuncts(std::unique_ptr<Expr> &e, std::vector<std::unique_ptr<Expr> *> &out) {
	if (e->type == ExprType::AND) {
		for (auto &a : e->args) {
			Conjuncts(a, out);
		}
	} else {
		out.push_back(&e);
	}
}

bool NullOverNoRows(const std::string &aggregate) {
	return aggregate == "SUM" || aggregate == "MIN" || aggregate == "MAX" || aggregate == "AVG";
}

//! Whether `count op constant` (`constant op count` when the count stands right) is false for a count of 0, so
//! that a key with no rows fails it as a key left out of the grouped rows does.
bool FalseForNoRows(const std::string &op, const Expr &constant, bool count_left) {
	const auto &text = constant.text;
	if (text.empty() || text.find_first_not_of("0123456789.-") != std::string::npos) {
		return false;
	}
	char *end = nullptr;
	double value = std::strtod(text.c_str(), &end);
	if (end != text.c_str() + text.size()) {
		return false;
	}
	auto flipped = op;
	if (!count_left) {
		flipped = op == "<" ? ">" : op == ">" ? "<" : op == "<=" ? ">=" : op == ">=" ? "<=" : op;
	}
	if (flipped == ">") {
		return !(0 > value);
	}
	if (flipped == ">=") {
		return !(0 >= value);
	}
	if (flipped == "<") {
		return !(0 < value);
	}
	if (flipped == "<=") {
		return !(0 <= value);
	}
	if (flipped == "=") {
		return value != 0;
	}
	return false;
}

//! The grouped select of keys passing the threshold, and this select's key it is matched with.
struct Passing {
	std::unique_ptr<Select> grouped;
	std::unique_ptr<Expr> outer_key;
};

//! The keys passing one WHERE conjunct's threshold, grouped (with the aggregate's value as column "v" beside the
//! key, "k1", when `with_value`); nothing when the conjunct does not have the shape.
Passing Rewrite(Expr &condition, bool with_value) {
	if (condition.type != ExprType::COMPARISON || condition.args.size() != 2) {
		return {};
	}
	int side = -1;
	for (int i = 0; i < 2; i++) {
		if (condition.args[i]->type == ExprType::SUBQUERY && condition.args[1 - i]->type == ExprType::CONSTANT) {
			side = i;
		}
	}
	if (side < 0) {
		return {};
	}
	auto &sub = *condition.args[side]->subquery;
	if (!sub.members.empty() || sub.projections.size() != 1 || !sub.group_by.empty() || sub.rollup ||
	    !sub.having.empty() || !sub.qualify.empty() || !sub.order_by.empty() || !sub.limit.empty() || sub.distinct) {
		return {};
	}
	auto &aggregate = *sub.projections[0].expr;
	if (aggregate.type != ExprType::AGGREGATE || aggregate.filter || aggregate.distinct || aggregate.entity_count ||
	    !(NullOverNoRows(aggregate.text) ||
	      (aggregate.text == "COUNT" && FalseForNoRows(condition.text, *condition.args[1 - side], side == 0)))) {
		return {};
	}
	// Exactly one correlation: an equality of a column of the subquery with one column of this select, in its
	// WHERE or in an inner join's condition (a bridge joined on the outer row's key), which filters as WHERE does.
	std::vector<std::unique_ptr<Expr> *> conditions;
	for (auto &w : sub.where) {
		Conjuncts(w, conditions);
	}
	for (auto &src : sub.sources) {
		if (src.on && src.join == JoinType::INNER) {
			Conjuncts(src.on, conditions);
		}
	}
	std::unique_ptr<Expr> *key_condition = nullptr;
	int inner_side = -1;
	for (auto *c : conditions) {
		auto &e = **c;
		if (e.type != ExprType::COMPARISON || e.text != "=" || e.args.size() != 2) {
			continue;
		}
		for (int i = 0; i < 2; i++) {
			auto &inner = *e.args[i];
			auto &outer = *e.args[1 - i];
			if (inner.type == ExprType::COLUMN && inner.outer == 0 && outer.type == ExprType::COLUMN &&
			    outer.outer == 1) {
				if (key_condition) {
					return {};
				}
				key_condition = c;
				inner_side = i;
			}
		}
	}
	if (!key_condition || OuterReads(sub, 0) != 1) {
		return {};
	}
	auto inner_key = (**key_condition).args[inner_side]->Copy();
	auto outer_key = (**key_condition).args[1 - inner_side]->Copy();
	outer_key->outer = 0;
	// The key's equality is dropped (a TRUE in its place keeps the conjunct lists well-formed).
	*key_condition = Expr::Constant("TRUE");
	auto grouped = std::unique_ptr<Select>(new Select());
	std::swap(grouped->sources, sub.sources);
	for (auto &w : sub.where) {
		if (!(w->type == ExprType::CONSTANT && w->text == "TRUE")) {
			grouped->where.push_back(std::move(w));
		}
	}
	auto having = Expr::Make(ExprType::COMPARISON, condition.text);
	auto bound = std::move(sub.projections[0].expr);
	auto constant = std::move(condition.args[1 - side]);
	if (side == 0) {
		having->args.push_back(std::move(bound));
		having->args.push_back(std::move(constant));
	} else {
		having->args.push_back(std::move(constant));
		having->args.push_back(std::move(bound));
	}
	grouped->group_by.push_back(inner_key->Copy());
	grouped->projections.push_back({std::move(inner_key), with_value ? "k1" : "", with_value});
	if (with_value) {
		grouped->projections.push_back({having->args[side == 0 ? 0 : 1]->Copy(), "v", true});
	}
	grouped->having.push_back(std::move(having));
	return {std::move(grouped), std::move(outer_key)};
}

//! Whether a source joined to `select` keeps its rows one for one and may be read by its values: the select neither
//! groups nor aggregates.
bool Joinable(const Select &select) {
	if (!select.members.empty() || select.sources.empty() || !select.group_by.empty() || select.rollup ||
	    !select.having.empty() || !select.distinct_on.empty()) {
		return false;
	}
	for (auto &p : select.projections) {
		if (HoldsOwnAggregate(*p.expr)) {
			return false;
		}
	}
	return true;
}

//! The projections of `select` that show, as they stand, the subquery that `condition` compares with a constant.
std::vector<size_t> ShownAlike(const Select &select, const Expr &condition) {
	std::vector<size_t> shown;
	if (condition.type != ExprType::COMPARISON || condition.args.size() != 2) {
		return shown;
	}
	for (auto &side : condition.args) {
		if (side->type != ExprType::SUBQUERY || !side->subquery) {
			continue;
		}
		for (size_t i = 0; i < select.projections.size(); i++) {
			auto &p = *select.projections[i].expr;
			if (p.type == ExprType::SUBQUERY && p.subquery && SameSelect(*p.subquery, *side->subquery)) {
				shown.push_back(i);
			}
		}
	}
	return shown;
}

void VisitSelect(Select &select, FreshAliases &aliases, const KeptKeys *kept = nullptr);

void VisitExpr(Expr &e, FreshAliases &aliases) {
	if (e.subquery) {
		VisitSelect(*e.subquery, aliases);
	}
	for (auto &a : e.args) {
		VisitExpr(*a, aliases);
	}
	if (e.filter) {
		VisitExpr(*e.filter, aliases);
	}
}

//! Whether `key` (a column of `select`'s own sources) is what the projection named `alias` shows.
bool ShownAs(const Select &select, const Expr &key, const std::string &alias) {
	for (auto &p : select.projections) {
		if (p.has_alias && p.alias == alias) {
			auto &e = *p.expr;
			return e.type == ExprType::COLUMN && e.outer == 0 && key.type == ExprType::COLUMN && key.outer == 0 &&
			       e.source == key.source && e.column == key.column;
		}
	}
	return false;
}

void VisitSelect(Select &select, FreshAliases &aliases, const KeptKeys *kept) {
	for (auto &m : select.members) {
		VisitSelect(*m, aliases);
	}
	// A join's condition may read the sources after the last comma of the FROM list.
	size_t first_joinable = 0;
	for (size_t i = 0; i < select.sources.size(); i++) {
		if (select.sources[i].join == JoinType::FROM) {
			first_joinable = i;
		}
	}
	bool joinable = Joinable(select);
	bool joined = false;
	for (auto &w : select.where) {
		std::vector<std::unique_ptr<Expr> *> conditions;
		Conjuncts(w, conditions);
		for (auto *c : conditions) {
			auto shown = joinable ? ShownAlike(select, **c) : std::vector<size_t>();
			auto passing = Rewrite(**c, !shown.empty());
			if (!passing.grouped) {
				continue;
			}
			if (kept && ShownAs(select, *passing.outer_key, kept->alias)) {
				// Only the kept keys' rows can pass: the others' groups are never read.
				auto in = Expr::Make(ExprType::IN_LIST, std::string(), passing.grouped->group_by[0]->Copy());
				for (auto &constant : kept->constants) {
					in->args.push_back(Expr::Constant(constant));
				}
				passing.grouped->where.push_back(std::move(in));
			}
			if (shown.empty() || passing.outer_key->source < first_joinable) {
				if (!shown.empty()) {
					// Not joinable after all: the keys alone, as a semijoin.
					passing.grouped->projections.pop_back();
					passing.grouped->projections[0].alias.clear();
					passing.grouped->projections[0].has_alias = false;
				}
				auto in = Expr::Wrap(ExprType::IN_SUBQUERY, std::move(passing.grouped));
				in->args.push_back(std::move(passing.outer_key));
				*c = std::move(in);
				continue;
			}
			// The value is shown too: the passing groups join the select's rows on the key, and the shown value
			// reads theirs, computed once.
			size_t index = select.sources.size();
			Source src;
			src.alias = aliases.Next("passing");
			src.join = JoinType::INNER;
			src.on = Expr::Make(ExprType::COMPARISON, "=", Expr::Column(index, "k1"), std::move(passing.outer_key));
			src.derived_select = std::move(passing.grouped);
			select.sources.push_back(std::move(src));
			for (auto i : shown) {
				select.projections[i].expr = Expr::Column(index, "v");
			}
			*c = Expr::Constant("TRUE");
			joined = true;
		}
	}
	if (joined) {
		std::vector<std::unique_ptr<Expr>> kept;
		for (auto &w : select.where) {
			if (!(w->type == ExprType::CONSTANT && w->text == "TRUE")) {
				kept.push_back(std::move(w));
			}
		}
		select.where = std::move(kept);
	}
	for (auto &w : select.where) {
		VisitExpr(*w, aliases);
	}
	for (auto &src : select.sources) {
		if (src.on) {
			VisitExpr(*src.on, aliases);
		}
	}
	for (auto &p : select.projections) {
		VisitExpr(*p.expr, aliases);
	}
	for (auto &h : select.having) {
		VisitExpr(*h, aliases);
	}
}

} // namespace

void AggregateThresholdsAsSemijoins(Select &root, const KeptKeys *kept) {
	FreshAliases aliases(root);
	VisitSelect(root, aliases, kept);
}

} // namespace lumo
