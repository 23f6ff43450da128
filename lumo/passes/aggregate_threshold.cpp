// lumo: IR pass; thresholds on correlated per-key aggregates in WHERE become IN over a grouped subquery.
#include "lumo/passes/aggregate_threshold.hpp"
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

//! The rewrite of one WHERE conjunct, or null when it does not have the shape.
std::unique_ptr<Expr> Rewrite(Expr &condition) {
	if (condition.type != ExprType::COMPARISON || condition.args.size() != 2) {
		return nullptr;
	}
	int side = -1;
	for (int i = 0; i < 2; i++) {
		if (condition.args[i]->type == ExprType::SUBQUERY && condition.args[1 - i]->type == ExprType::CONSTANT) {
			side = i;
		}
	}
	if (side < 0) {
		return nullptr;
	}
	auto &sub = *condition.args[side]->subquery;
	if (!sub.members.empty() || sub.projections.size() != 1 || !sub.group_by.empty() || sub.rollup ||
	    !sub.having.empty() || !sub.qualify.empty() || !sub.order_by.empty() || !sub.limit.empty() || sub.distinct) {
		return nullptr;
	}
	auto &aggregate = *sub.projections[0].expr;
	if (aggregate.type != ExprType::AGGREGATE || aggregate.filter || aggregate.distinct || aggregate.entity_count ||
	    !(NullOverNoRows(aggregate.text) ||
	      (aggregate.text == "COUNT" && FalseForNoRows(condition.text, *condition.args[1 - side], side == 0)))) {
		return nullptr;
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
					return nullptr;
				}
				key_condition = c;
				inner_side = i;
			}
		}
	}
	if (!key_condition || OuterReads(sub, 0) != 1) {
		return nullptr;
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
	grouped->projections.push_back({std::move(inner_key), "", false});
	grouped->having.push_back(std::move(having));
	auto in = Expr::Wrap(ExprType::IN_SUBQUERY, std::move(grouped));
	in->args.push_back(std::move(outer_key));
	return in;
}

void VisitSelect(Select &select);

void VisitExpr(Expr &e) {
	if (e.subquery) {
		VisitSelect(*e.subquery);
	}
	for (auto &a : e.args) {
		VisitExpr(*a);
	}
	if (e.filter) {
		VisitExpr(*e.filter);
	}
}

void VisitSelect(Select &select) {
	for (auto &m : select.members) {
		VisitSelect(*m);
	}
	for (auto &w : select.where) {
		std::vector<std::unique_ptr<Expr> *> conditions;
		Conjuncts(w, conditions);
		for (auto *c : conditions) {
			if (auto rewritten = Rewrite(**c)) {
				*c = std::move(rewritten);
			}
		}
	}
	for (auto &w : select.where) {
		VisitExpr(*w);
	}
	for (auto &src : select.sources) {
		if (src.on) {
			VisitExpr(*src.on);
		}
	}
	for (auto &p : select.projections) {
		VisitExpr(*p.expr);
	}
	for (auto &h : select.having) {
		VisitExpr(*h);
	}
}

} // namespace

void AggregateThresholdsAsSemijoins(Select &root) {
	VisitSelect(root);
}

} // namespace lumo
