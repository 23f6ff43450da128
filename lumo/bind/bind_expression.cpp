// lumo: the binder's value level: dispatch on node kind, operators, constants, calls and embedded queries.
#include "lumo/bind/binder.hpp"
#include "lumo/bind/std_functions.hpp"

#include <algorithm>

#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"

namespace lumo {

using namespace ir;

namespace {

struct DepthGuard {
	explicit DepthGuard(size_t &depth_p) : depth(depth_p) {
		if (++depth > MAX_AST_DEPTH) {
			ThrowInvalid("expression nested deeper than " + std::to_string(MAX_AST_DEPTH) + " levels");
		}
	}
	~DepthGuard() {
		depth--;
	}
	size_t &depth;
};

const char *ComparisonOf(const std::string &op) {
	if (op == "=" || op == "==") {
		return "=";
	}
	if (op == "!=") {
		return "!=";
	}
	if (op == "<") {
		return "<";
	}
	if (op == "<=") {
		return "<=";
	}
	if (op == ">") {
		return ">";
	}
	if (op == ">=") {
		return ">=";
	}
	return nullptr;
}

bool IsArithmetic(const std::string &op) {
	return op == "+" || op == "-" || op == "*" || op == "/";
}

bool IsNullConstant(const AstNode &node) {
	return node.Is(NodeKind::CONSTANT) && node.name.empty() && node.value == "null";
}

bool IsQueryNode(const AstNode &node) {
	return node.Is(NodeKind::QUERY) || node.Is(NodeKind::SET_OPERATION);
}

std::string MirroredComparison(const std::string &comparison) {
	if (comparison == "<") {
		return ">";
	}
	if (comparison == ">") {
		return "<";
	}
	if (comparison == "<=") {
		return ">=";
	}
	if (comparison == ">=") {
		return "<=";
	}
	return comparison;
}

bool IsConditionNode(const AstNode &node) {
	// Arithmetic gives a value: "(a * 2) | 0" is a default, as "a | 0" is.
	return (node.Is(NodeKind::OPERATOR) && !IsArithmetic(node.name)) || node.Is(NodeKind::AND) ||
	       node.Is(NodeKind::OR) || node.Is(NodeKind::IS_NOT_NULL) || (node.Is(NodeKind::CALL) && node.name == "NOT");
}

} // namespace

std::unique_ptr<Expr> Binder::BindPresence(const AstNode &value) {
	if (value.Is(NodeKind::VARIABLE) && value.value != "Primitive") {
		auto &var = LookUpVariable(value.name, value);
		if (var.keyless) {
			// Its rows are its members: a row there is a member. Only a left join could leave one out.
			if (var.optional) {
				ThrowBinder("the membership of optional \"" + Excerpt(var.name) + "\" cannot be tested: view \"" +
				            Excerpt(var.concept_name) + "\" has no key column");
			}
			return Expr::Constant("TRUE");
		}
	}
	return Expr::Make(ExprType::IS_NOT_NULL, "", BindValue(value, BindPosition::VALUE));
}

std::unique_ptr<Expr> Binder::BindValue(const AstNode &node, BindPosition position) {
	DepthGuard guard(depth);
	switch (static_cast<NodeKind>(node.kind)) {
	case NodeKind::VARIABLE:
		return BindVariableValue(node);
	case NodeKind::MEMBER:
		return BindMember(node);
	case NodeKind::OPERATOR:
		return BindOperator(node, position);
	case NodeKind::AND: {
		if (node.children.size() != 2) {
			ThrowInvalid("malformed AST: '&' takes two operands at offset " + std::to_string(node.offset));
		}
		return Expr::Make(ExprType::AND, "", BindValue(*node.children[0], BindPosition::FILTER),
		                  BindValue(*node.children[1], BindPosition::FILTER));
	}
	case NodeKind::OR: {
		if (node.children.size() != 2) {
			ThrowInvalid("malformed AST: '|' takes two operands at offset " + std::to_string(node.offset));
		}
		// In a value position "|" is a default (COALESCE) unless its left side is itself a condition.
		auto &left = *node.children[0];
		bool logical = position == BindPosition::FILTER || IsConditionNode(left);
		auto inner = logical ? BindPosition::FILTER : position;
		if (logical) {
			auto arm = [&](const AstNode &side) {
				auto quantified = BindQuantified(side, false);
				return quantified ? std::move(quantified) : BindValue(side, BindPosition::FILTER);
			};
			auto bound_left = arm(left);
			return Expr::Make(ExprType::OR, "", std::move(bound_left), arm(*node.children[1]));
		}
		return Expr::Make(ExprType::COALESCE, "", BindValue(left, inner), BindValue(*node.children[1], inner));
	}
	case NodeKind::CONSTANT: {
		auto e = BindConstant(node);
		if (position == BindPosition::FILTER && e->text == "FALSE") {
			contradiction = true;
		}
		return e;
	}
	case NodeKind::CALL:
		return BindCall(node, position);
	case NodeKind::NAMED:
		if (node.children.size() != 1) {
			ThrowInvalid("malformed AST: a named value [7,...] takes exactly one child at offset " +
			             std::to_string(node.offset));
		}
		return BindValue(*node.children[0], position);
	case NodeKind::IS_NOT_NULL:
		if (node.children.size() != 1) {
			ThrowInvalid("malformed AST: IS NOT NULL takes one operand at offset " + std::to_string(node.offset));
		}
		return BindPresence(*node.children[0]);
	case NodeKind::QUERY:
	case NodeKind::SET_OPERATION:
		// A condition asks whether the query has rows, and so does a query that selects nothing; anywhere else the
		// query stands for its value.
		if (position == BindPosition::FILTER || SelectsNothing(node)) {
			return BindEmbeddedQuery(node, nullptr, false);
		}
		return BindEmbeddedValue(node);
	case NodeKind::MEMBERSHIP:
		return BindMembership(node, position);
	case NodeKind::VALUE_MEMBERSHIP:
		return BindValueMembership(node, position);
	case NodeKind::ENTITY_CREATION:
		return BindEntityCreation(node);
	case NodeKind::VALUE_LIST:
		Unsupported(node, "value list outside \"in\"");
	default:
		Unsupported(node, "node");
	}
}

std::unique_ptr<Expr> Binder::BindConstant(const AstNode &node) {
	if (!node.name.empty()) {
		ThrowInvalid("malformed AST: keyed option \"" + Excerpt(node.name) + "\" used as a value at offset " +
		             std::to_string(node.offset));
	}
	return Expr::Constant(CheckConstant(node.value).sql);
}

//! DuckDB's expression rewriter folds a comparison of date_trunc(part, x) with a constant no truncation gives to a
//! constant, TRUE or FALSE, whatever x, so a missing x would pass (or fail under NOT). The comparison is missing
//! wherever x is: it stands only where x is present.
static std::unique_ptr<Expr> GuardedTruncationComparison(std::unique_ptr<Expr> comparison) {
	std::unique_ptr<Expr> present;
	for (auto &side : comparison->args) {
		if (side->type == ExprType::FUNCTION && side->text == "date_trunc" && side->args.size() == 2) {
			auto test = Expr::Make(ExprType::IS_NOT_NULL, "", side->args[1]->Copy());
			present = present ? Expr::Make(ExprType::AND, "", std::move(present), std::move(test)) : std::move(test);
		}
	}
	if (!present) {
		return comparison;
	}
	return Expr::Make(ExprType::CASE_WHEN, "", std::move(present), std::move(comparison));
}

std::unique_ptr<Expr> Binder::BindOperator(const AstNode &node, BindPosition position) {
	if (node.name == "lumo_values") {
		return BindSolutionRead(node, position);
	}
	if (node.children.size() != 2) {
		ThrowInvalid("malformed AST: operator \"" + Excerpt(node.name) + "\" takes two operands at offset " +
		             std::to_string(node.offset));
	}
	auto &left = *node.children[0];
	auto &right = *node.children[1];
	const std::string &op = node.name;
	if (op == "in" || op == "not in") {
		bool negated = op == "not in";
		if (IsQueryNode(right)) {
			return BindEmbeddedQuery(right, BindValue(left, BindPosition::VALUE), negated);
		}
		if (!right.Is(NodeKind::VALUE_LIST)) {
			Unsupported(right, "right side of \"" + op + "\"");
		}
		auto e = Expr::Make(ExprType::IN_LIST, "", BindValue(left, BindPosition::VALUE));
		e->negated = negated;
		for (auto &item : right.children) {
			e->args.push_back(BindValue(*item, BindPosition::VALUE));
		}
		if (e->args.size() == 1 && position == BindPosition::FILTER && !negated) {
			contradiction = true;
		}
		return e;
	}
	if (left.Is(NodeKind::CALL) && left.name == "count" && right.Is(NodeKind::CONSTANT) && right.value == "0" &&
	    (op == "!=" || op == "==") && position == BindPosition::FILTER) {
		return BindExists(left, op == "==");
	}
	if (auto cmp = ComparisonOf(op)) {
		std::string comparison = cmp;
		// A call without a target arrives as "= null": the presence test.
		if (comparison == "=" && IsNullConstant(right)) {
			return BindPresence(left);
		}
		bool as_conjunct = position == BindPosition::FILTER && depth <= conjunct_depth + 1;
		if (IsQueryNode(right) && !IsQueryNode(left)) {
			return BindEmbeddedComparison(left, comparison, right, as_conjunct);
		}
		if (IsQueryNode(left) && !IsQueryNode(right)) {
			return BindEmbeddedComparison(right, MirroredComparison(comparison), left, as_conjunct);
		}
		// A query's rows compared as a value (a CTE-backed query that nothing else reads): some row of them.
		if (IsComparedRowsVariable(left) || IsComparedRowsVariable(right)) {
			if (as_conjunct && comparison == "=" && IsComparedRowsVariable(left) != IsComparedRowsVariable(right)) {
				bool rows_left = IsComparedRowsVariable(left);
				if (auto in = BindComparedRowsIn(node, rows_left ? right : left, rows_left ? left : right)) {
					return in;
				}
			}
			if (auto quantified = BindQuantified(node, false)) {
				return quantified;
			}
		}
		// Two constants are decided here; the always-false form proves the query empty.
		if (left.Is(NodeKind::CONSTANT) && right.Is(NodeKind::CONSTANT) && comparison == "=" && left.name.empty() &&
		    right.name.empty()) {
			auto l = CheckConstant(left.value);
			auto r = CheckConstant(right.value);
			using Kind = CheckedConstant::Kind;
			if (l.kind == r.kind && l.kind != Kind::PARAMETER && l.kind != Kind::NULL_VALUE && l.kind != Kind::REAL) {
				bool equal = l.value == r.value;
				if (!equal && position == BindPosition::FILTER) {
					contradiction = true;
				}
				return Expr::Constant(equal ? "TRUE" : "FALSE");
			}
		}
		return GuardedTruncationComparison(Expr::Make(ExprType::COMPARISON, comparison,
		                                              BindValue(left, BindPosition::VALUE),
		                                              BindValue(right, BindPosition::VALUE)));
	}
	if (IsArithmetic(op)) {
		return Expr::Make(ExprType::ARITHMETIC, op, BindValue(left, BindPosition::VALUE),
		                  BindValue(right, BindPosition::VALUE));
	}
	ThrowBinder("unsupported operator \"" + Excerpt(op) + "\" at offset " + std::to_string(node.offset));
}

std::unique_ptr<Expr> Binder::BindCall(const AstNode &node, BindPosition position) {
	const std::string &name = node.name;
	if (name == "NOT") {
		if (node.children.size() != 1) {
			ThrowInvalid("malformed AST: NOT takes one operand at offset " + std::to_string(node.offset));
		}
		return BindNegation(node);
	}
	if (name == "coalesce") {
		auto e = Expr::Make(ExprType::COALESCE, "");
		for (auto &child : node.children) {
			e->args.push_back(BindValue(*child, position == BindPosition::FILTER ? BindPosition::VALUE : position));
		}
		if (e->args.empty()) {
			ThrowInvalid("malformed AST: coalesce takes at least one argument at offset " +
			             std::to_string(node.offset));
		}
		return e;
	}
	if (name.empty()) {
		return BindCarrierArm(node, position);
	}
	if (IsAggregateName(name)) {
		return BindAggregate(node, position);
	}
	if (IsWindowName(name)) {
		return BindWindow(node);
	}
	if (name == "grouping" || name == "grouping_id") {
		auto e = Expr::Make(ExprType::GROUPING, name == "grouping" ? "GROUPING" : "GROUPING_ID");
		for (auto &child : node.children) {
			e->args.push_back(BindValue(*child, BindPosition::VALUE));
		}
		if (e->args.empty()) {
			ThrowInvalid("malformed AST: " + name + " takes at least one column at offset " +
			             std::to_string(node.offset));
		}
		return e;
	}
	if (name == "distinct") {
		Unsupported(node, "DISTINCT in this position");
	}
	if (name == "join") {
		return BindJoin(node);
	}
	if (IsTopKName(name)) {
		Unsupported(node, "top-k filter in this position");
	}
	// A std function: its name, argument count and form are checked against the one table of them.
	return BindStdFunction(node, [&](const AstNode &arg) { return BindValue(arg, BindPosition::VALUE); });
}

std::unique_ptr<Expr> Binder::BindJoin(const AstNode &node) {
	auto bind = [&](const AstNode &child) { return BindValue(child, BindPosition::VALUE); };
	// No items to join: the empty text, under a separator that is there.
	auto nothing = [](std::unique_ptr<Expr> separator) {
		auto present = Expr::Make(ExprType::IS_NOT_NULL, "", std::move(separator));
		return Expr::Make(ExprType::CASE_WHEN, "", std::move(present), Expr::Constant("''"));
	};
	auto &children = node.children;
	if (children.empty()) {
		ThrowInvalid("malformed AST: join takes a separator at offset " + std::to_string(node.offset));
	}
	auto &first = *children[0];
	if (first.Is(NodeKind::VALUE_LIST)) {
		// The items of a list in argument order, then the separator.
		if (children.size() != 2) {
			ThrowInvalid("malformed AST: join takes a list and a separator at offset " +
			             std::to_string(node.offset));
		}
		if (first.children.empty()) {
			return nothing(bind(*children[1]));
		}
		auto e = Expr::Make(ExprType::FUNCTION, "concat_ws", bind(*children[1]));
		for (auto &item : first.children) {
			e->args.push_back(bind(*item));
		}
		return e;
	}
	if (children.size() == 1) {
		return nothing(bind(first));
	}
	if (children.size() == 2 && !first.Is(NodeKind::CONSTANT)) {
		// A list-valued expression and the separator, or a separator and the one item of a list: only the first
		// argument's type tells them apart, and lumo_join reads it.
		return Expr::Make(ExprType::FUNCTION, "lumo_join", bind(first), bind(*children[1]));
	}
	// The separator, then the items of a list; concat_ws writes each item as text and skips missing ones.
	auto e = Expr::Make(ExprType::FUNCTION, "concat_ws");
	for (auto &child : children) {
		e->args.push_back(bind(*child));
	}
	return e;
}

std::unique_ptr<Expr> Binder::BindExistenceConjunct(const AstNode &condition) {
	auto outer = conjunct_depth;
	conjunct_depth = depth;
	try {
		auto bound = BindValue(condition, BindPosition::FILTER);
		conjunct_depth = outer;
		return bound;
	} catch (...) {
		conjunct_depth = outer;
		throw;
	}
}

std::unique_ptr<Expr> Binder::BindNegation(const AstNode &node) {
	if (auto quantified = BindQuantified(*node.children[0], true)) {
		return quantified;
	}
	return Expr::Make(ExprType::NOT, "", BindValue(*node.children[0], BindPosition::FILTER));
}

std::unique_ptr<Expr> Binder::BindQuantified(const AstNode &condition, bool negated) {
	// Variables that only a negation or one arm of a disjunction mentions are quantified there: [NOT] EXISTS over
	// their rows, so that they never multiply the query's own rows. A disjunction or a negation quantifies its own
	// parts: one EXISTS around "a | b(x)" would be false where no x exists, though a holds.
	if (condition.Is(NodeKind::OR) || (condition.Is(NodeKind::CALL) && condition.name == "NOT")) {
		return nullptr;
	}
	// An aggregate's own variables are the aggregate's (its own subquery), not the negation's or the arm's: only its
	// grouping keys are read outside it.
	std::set<std::string> inside;
	CollectVariables(condition, inside, true);
	auto locals = PendingLocals(inside);
	// A value variable that nothing outside has bound is one of the condition's own: p.tags(t) under a negation
	// asks for no tag at all.
	bool own_values = false;
	for (auto &name : inside) {
		auto it = variables.find(name);
		own_values = own_values || (it != variables.end() && it->second.is_value && !it->second.binding);
	}
	if (locals.empty() && !own_values && !ReadsUnsharedBridge(condition)) {
		return nullptr;
	}
	auto sub = std::unique_ptr<Select>(new Select());
	PushFrame(sub.get());
	AddLocalSources(locals, {&condition});
	auto unbound = UnboundValueVariables();
	for (auto *c : UnifiedConjuncts(condition)) {
		sub->where.push_back(BindExistenceConjunct(*c));
	}
	ReleaseValueBindings(unbound);
	ReleaseLocals(locals);
	frames.pop_back();
	return Expr::Wrap(ExprType::EXISTS, std::move(sub), negated);
}

std::unique_ptr<Expr> Binder::BindEmbeddedQuery(const AstNode &node, std::unique_ptr<Expr> in_left, bool negated) {
	// An embedded query shares aliases with this one: as a filter it is a correlated EXISTS; as the right side of
	// "=" or "in" it is IN (subquery) over its first column.
	std::unique_ptr<Select> sub;
	if (node.Is(NodeKind::SET_OPERATION)) {
		sub = BindSetOperation(node);
	} else {
		sub = BindQueryNode(node, true);
	}
	if (!in_left) {
		return Expr::Wrap(ExprType::EXISTS, std::move(sub), negated);
	}
	if (sub->members.empty() && sub->projections.empty()) {
		ThrowBinder("an embedded query on the right of \"in\" must select a value (offset " + std::to_string(node.offset) +
		            ")");
	}
	auto e = Expr::Wrap(ExprType::IN_SUBQUERY, std::move(sub), negated);
	e->args.push_back(std::move(in_left));
	return e;
}

//! Whether `e` reads columns of enclosing frames alone, and holds no subquery.
static bool ReadsOnlyEnclosing(const Expr &e) {
	if (e.subquery || e.filter || (e.type == ExprType::COLUMN && e.outer == 0) || e.entity_count) {
		return false;
	}
	return std::all_of(e.args.begin(), e.args.end(), [](const std::unique_ptr<Expr> &a) { return ReadsOnlyEnclosing(*a); });
}

//! The same reads, seen from the frame around the current one.
static void SeenFromEnclosing(Expr &e) {
	if (e.type == ExprType::COLUMN) {
		e.outer--;
	}
	for (auto &a : e.args) {
		SeenFromEnclosing(*a);
	}
}

std::unique_ptr<Expr> Binder::BindComparedRowsIn(const AstNode &condition, const AstNode &value, const AstNode &rows) {
	if (!value.Is(NodeKind::MEMBER) || ReadsUnsharedBridge(condition)) {
		return nullptr;
	}
	std::set<std::string> inside;
	CollectVariables(condition, inside, true);
	auto locals = PendingLocals(inside);
	if (locals.size() != 1 || !locals.count(rows.name)) {
		return nullptr;
	}
	for (auto &name : inside) {
		auto it = variables.find(name);
		if (it != variables.end() && it->second.is_value && !it->second.binding) {
			return nullptr;
		}
	}
	auto sub = std::unique_ptr<Select>(new Select());
	PushFrame(sub.get());
	AddLocalSources(locals, {&condition});
	auto bound = BindValue(value, BindPosition::VALUE);
	auto key = KeyOf(variables.at(rows.name));
	ReleaseLocals(locals);
	frames.pop_back();
	if (sub->sources.size() != 1 || !sub->where.empty() || !ReadsOnlyEnclosing(*bound)) {
		return nullptr;
	}
	// Equal to some row, as a condition the row must meet: IN over the rows, which DuckDB runs as a semi join.
	sub->projections.push_back({std::move(key), "", false});
	SeenFromEnclosing(*bound);
	auto in = Expr::Wrap(ExprType::IN_SUBQUERY, std::move(sub));
	in->args.push_back(std::move(bound));
	return in;
}

bool Binder::IsComparedRowsVariable(const AstNode &node) const {
	if (!node.Is(NodeKind::VARIABLE) || !node.children.empty()) {
		return false;
	}
	auto it = variables.find(node.name);
	return it != variables.end() && it->second.pending && ctes.count(it->second.concept_name) > 0;
}

bool Binder::SelectsNothing(const AstNode &query) const {
	if (!query.Is(NodeKind::QUERY)) {
		return false;
	}
	auto sections = ReadQuerySections(query);
	return !sections.projections || sections.projections->children.empty();
}

std::unique_ptr<Select> Binder::BindOwnRows(const AstNode &query, const char *what) {
	// The rows are those of a query of its own: a variable its concepts name is its own, even where a query around
	// it names one alike. Those of the queries around it are out of sight while it binds (set operations' members
	// see none of them already).
	std::vector<decltype(variables)::node_type> hidden;
	if (query.Is(NodeKind::QUERY)) {
		auto sections = ReadQuerySections(query);
		for (size_t i = 0; sections.concepts && i < sections.concepts->children.size(); i++) {
			auto it = variables.find(sections.concepts->children[i]->name);
			if (it != variables.end()) {
				hidden.push_back(variables.extract(it));
			}
		}
	}
	// Its own conditions are its own conjuncts: bound from here, each stands alone among them (a comparison with a
	// query embedded in it is then a semi join of its own rows, as at the top).
	auto outer_conjuncts = conjunct_depth;
	conjunct_depth = depth;
	std::unique_ptr<Select> rows;
	try {
		rows = query.Is(NodeKind::SET_OPERATION) ? BindSetOperation(query) : BindQueryNode(query, false);
	} catch (...) {
		conjunct_depth = outer_conjuncts;
		throw;
	}
	conjunct_depth = outer_conjuncts;
	for (auto &variable : hidden) {
		variables.insert(std::move(variable));
	}
	auto *first = rows.get();
	while (!first->members.empty()) {
		first = first->members[0].get();
	}
	if (first->projections.empty()) {
		ThrowBinder(std::string(what) + " must select a value (offset " + std::to_string(query.offset) + ")");
	}
	first->projections[0].alias = "col_0";
	first->projections[0].has_alias = true;
	return rows;
}

std::unique_ptr<Expr> Binder::BindEmbeddedComparison(const AstNode &value, const std::string &comparison,
                                                     const AstNode &query, bool as_conjunct) {
	// "x op <query>" holds when some row of the query's first column stands in that relation to x: an EXISTS over
	// its rows, so a value the query gives twice keeps the row once, and a negation asks for no such row at all.
	auto exists = std::unique_ptr<Select>(new Select());
	PushFrame(exists.get());
	auto rows = BindOwnRows(query, "an embedded query compared with a value");
	auto src = AddSource("embedded_rows", "", "", JoinType::FROM, nullptr);
	exists->sources[src].derived_select = std::move(rows);
	auto bound = BindValue(value, BindPosition::VALUE);
	frames.pop_back();
	if (as_conjunct && comparison == "=" && exists->sources.size() == 1 && exists->where.empty() &&
	    ReadsOnlyEnclosing(*bound)) {
		// Equal to some row, as a condition the row must meet: IN over the rows, which DuckDB runs as a semi join.
		// A missing value is then unknown rather than false, and either drops the row.
		exists->projections.push_back({Expr::Column(src, "col_0"), "", false});
		SeenFromEnclosing(*bound);
		auto in = Expr::Wrap(ExprType::IN_SUBQUERY, std::move(exists));
		in->args.push_back(std::move(bound));
		return in;
	}
	exists->where.push_back(Expr::Make(ExprType::COMPARISON, comparison, std::move(bound), Expr::Column(src, "col_0")));
	return Expr::Wrap(ExprType::EXISTS, std::move(exists));
}

std::unique_ptr<Expr> Binder::BindEmbeddedValue(const AstNode &query) {
	// A query standing as a value is the value of its first column: a scalar subquery over its rows, which are
	// those of a query of its own, as when a value is compared with it. More than one row is DuckDB's own error.
	auto value = std::unique_ptr<Select>(new Select());
	PushFrame(value.get());
	auto rows = BindOwnRows(query, "an embedded query used as a value");
	auto src = AddSource("embedded_rows", "", "", JoinType::FROM, nullptr);
	value->sources[src].derived_select = std::move(rows);
	value->projections.push_back({Expr::Column(src, "col_0"), "", false});
	frames.pop_back();
	return Expr::Wrap(ExprType::SUBQUERY, std::move(value));
}

std::unique_ptr<Expr> Binder::BindEntityCreation(const AstNode &node) {
	// The key of the entity with these field values.
	auto concept_entry = catalog.FindConcept(node.name);
	if (!concept_entry) {
		ThrowBinder("unknown concept \"" + Excerpt(node.name) + "\" in an entity creation at offset " +
		            std::to_string(node.offset));
	}
	std::vector<std::pair<std::string, const AstNode *>> fields;
	for (auto &child : node.children) {
		if (!child->Is(NodeKind::NAMED) || child->children.size() != 1) {
			ThrowInvalid("malformed AST: an entity creation holds [7,<field>,,<value>] nodes at offset " +
			             std::to_string(child->offset));
		}
		fields.emplace_back(child->name, child->children[0].get());
	}
	Variable probe;
	probe.concept_entry = concept_entry;
	probe.concept_name = concept_entry->name;
	auto key = KeyColumnOf(probe);
	for (auto &field : fields) {
		if (field.first == key) {
			return BindValue(*field.second, BindPosition::VALUE);
		}
	}
	auto sub = std::unique_ptr<Select>(new Select());
	PushFrame(sub.get());
	auto src = AddSource(concept_entry->name, concept_entry->table, "", JoinType::CROSS, nullptr);
	sub->projections.push_back({Expr::Column(src, key), "", false});
	for (auto &field : fields) {
		sub->where.push_back(Expr::Make(ExprType::COMPARISON, "=", Expr::Column(src, field.first),
		                                BindValue(*field.second, BindPosition::VALUE)));
	}
	PopFrame();
	return Expr::Wrap(ExprType::SUBQUERY, std::move(sub));
}

} // namespace lumo
