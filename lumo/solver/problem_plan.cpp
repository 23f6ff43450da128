// lumo: planning a solve. The problem AST's constraint formulas are split into linear terms (a coefficient that is
// plain data, times a decision variable, or alone); each term becomes a column of a query over the constraint's
// scope, and sums over decision variables are flattened into their rows. Everything that reads the model goes
// through lumo's compiler, so members are read through their registered storage like in any query.
#include "lumo/solver/planner.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"

namespace lumo {
namespace plan {

// The constant 1 as AST text. Linearize uses it where an empty scale has to become a real node:
// the coefficient of a bare decision variable, or the numerator of a division.
const char *ONE = "[5,,1]";

// all_different counts as an aggregate here, so that CollectAliases, when told to skip aggregates,
// does not pull the instances it ranges over into the constraint's outer scope.
bool IsModelAggregateCall(const AstNode &node) {
	return lumo::IsAggregateCall(node) || (node.Is(NodeKind::CALL) && node.name == "all_different");
}

//! The value arguments of an aggregate call: its children other than the filter, grouping and option nodes.
std::vector<const AstNode *> AggregateArguments(const AstNode &agg) {
	// The pointers borrow from the tree of `agg` and hold only as long as that tree does.
	std::vector<const AstNode *> out;
	for (auto &child : agg.children) {
		if (child->Is(NodeKind::FILTERS) || child->Is(NodeKind::GROUPING) ||
		    (child->Is(NodeKind::CONSTANT) && !child->name.empty()) ||
		    (child->Is(NodeKind::CALL) && child->name == "string_join_sep")) {
			continue;
		}
		out.push_back(child.get());
	}
	return out;
}

// Looks at direct children only and returns the first match or null, so a filter or grouping that
// belongs to a nested aggregate is not taken for this node's own.
const AstNode *ChildOfKind(const AstNode &node, NodeKind kind) {
	for (auto &child : node.children) {
		if (child->Is(kind)) {
			return child.get();
		}
	}
	return nullptr;
}

// PlanTerms asks this of a coefficient: plain data becomes a column of the shared scope query,
// while a coefficient with an aggregate anywhere inside it gets a query of its own.
bool TextHasAggregate(const AstNode &node) {
	if (IsModelAggregateCall(node)) {
		return true;
	}
	for (auto &child : node.children) {
		if (TextHasAggregate(*child)) {
			return true;
		}
	}
	return false;
}

// Returns the index into `vars`, or -1. The match goes through the concept the alias refers to,
// not the alias itself, so two aliases of one concept lead to the same variable. Both `refs` and
// `vars` must be filled before the first call.
int Planner::DecisionVariable(const AstNode &node) const {
	if (!node.Is(NodeKind::MEMBER) || !node.children.empty()) {
		return -1;
	}
	auto ref = refs.find(node.value);
	if (ref == refs.end()) {
		return -1;
	}
	for (size_t i = 0; i < vars.size(); i++) {
		if (vars[i].base == ref->second->value && vars[i].prop == node.name) {
			return static_cast<int>(i);
		}
	}
	return -1;
}

bool Planner::HasDecisionVariable(const AstNode &node) const {
	if (DecisionVariable(node) >= 0) {
		return true;
	}
	for (auto &child : node.children) {
		if (HasDecisionVariable(*child)) {
			return true;
		}
	}
	return false;
}

// With `skip_aggregates`, an aggregate's whole subtree is passed over, which leaves the aliases
// that the formula itself ranges over: a.x <= sum(b.y) yields a but not b. Without it, aliases
// inside aggregates count too.
void Planner::CollectAliases(const AstNode &node, std::set<std::string> &out, bool skip_aggregates) const {
	if (skip_aggregates && IsModelAggregateCall(node)) {
		return;
	}
	if (node.Is(NodeKind::VARIABLE) && node.value != "Primitive") {
		out.insert(node.name);
	} else if (node.Is(NodeKind::MEMBER) && node.value.find('\x01') == std::string::npos) {
		// A value containing the \x01 character is not taken as an alias, but the node's children
		// are still walked for aliases of their own.
		out.insert(node.value);
	} else if (node.Is(NodeKind::MEMBERSHIP) || node.Is(NodeKind::VALUE_MEMBERSHIP)) {
		out.insert(node.value);
		if (!node.children.empty() && node.children[0]->Is(NodeKind::CONSTANT)) {
			out.insert(node.children[0]->value);
		}
	}
	for (auto &child : node.children) {
		CollectAliases(*child, out, skip_aggregates);
	}
}

// An empty scale stands for 1 and adds no node. Otherwise both factors go under a multiplication
// (%2A is an escaped "*"): "[5,,-1]" and "[5,,3]" give "[2,%2A,,[5,,-1][5,,3]]".
static std::string Mul(const std::string &scale, const std::string &x) {
	return scale.empty() ? x : "[2,%2A,," + scale + x + "]";
}

// Walks down the formula carrying the product of the data factors met so far in `scale`, and
// appends one Term per leaf. For 2 * (x - 3), the product passes scale 2 to the difference, x gets
// the coefficient 2, and 3 becomes a data term of 2 * -1 * 3, that is -6. `aggregate` is the
// enclosing sum, or null outside one.
void Planner::Linearize(const AstNode &node, const std::string &scale, const AstNode *aggregate,
                        std::vector<Term> &out) {
	if (node.Is(NodeKind::NAMED) && node.children.size() == 1) {
		Linearize(*node.children[0], scale, aggregate, out);
		return;
	}
	int var = DecisionVariable(node);
	if (var >= 0) {
		Term t;
		t.var = var;
		t.var_alias = node.value;
		t.coef = scale.empty() ? ONE : scale;
		t.aggregate = aggregate;
		out.push_back(std::move(t));
		return;
	}
	// A subtree without decision variables is kept whole as a single data term, whatever functions
	// or aggregates it uses. The cases below can therefore rely on at least one decision variable
	// being inside the node.
	if (!HasDecisionVariable(node)) {
		Term t;
		t.coef = Mul(scale, PrintAst(node));
		t.aggregate = aggregate;
		out.push_back(std::move(t));
		return;
	}
	if (node.Is(NodeKind::OPERATOR) && node.children.size() == 2) {
		auto &l = *node.children[0];
		auto &r = *node.children[1];
		if (node.name == "+") {
			Linearize(l, scale, aggregate, out);
			Linearize(r, scale, aggregate, out);
			return;
		}
		if (node.name == "-") {
			Linearize(l, scale, aggregate, out);
			Linearize(r, Mul(scale, "[5,,-1]"), aggregate, out);
			return;
		}
		// One factor must be plain data. It moves into the scale, and the walk goes on in the side
		// that holds the variable.
		if (node.name == "*") {
			bool lv = HasDecisionVariable(l), rv = HasDecisionVariable(r);
			if (lv && rv) {
				Fail("nonlinear term (a product of decision variables)");
			}
			if (lv) {
				Linearize(l, Mul(scale, PrintAst(r)), aggregate, out);
			} else {
				Linearize(r, Mul(scale, PrintAst(l)), aggregate, out);
			}
			return;
		}
		if (node.name == "/") {
			if (HasDecisionVariable(r)) {
				Fail("nonlinear term (a division by a decision variable)");
			}
			// The divisor joins the scale, so it reaches every term of the numerator: (x + y) / 4
			// gives x and y the coefficient 1 / 4 each.
			Linearize(l, "[2,%2F,," + (scale.empty() ? std::string(ONE) : scale) + PrintAst(r) + "]", aggregate,
			          out);
			return;
		}
	}
	if (IsModelAggregateCall(node) && node.name == "sum") {
		// Only a sum with a decision variable inside gets this far. A sum of plain data within
		// another sum was already taken as a coefficient above.
		if (aggregate) {
			Fail("nested sums over decision variables");
		}
		auto args = AggregateArguments(node);
		if (args.size() != 1) {
			Fail("a sum over decision variables takes one argument");
		}
		// Keys over the constraint's own scope variables are already the scope's bindings: flattening the sum's
		// rows into the scope takes it per binding. Keys over the sum's own variables make one row per group.
		auto per = ChildOfKind(node, NodeKind::GROUPING);
		bool grouped = false;
		if (per) {
			std::set<std::string> per_aliases;
			CollectAliases(*per, per_aliases, false);
			for (auto &alias : per_aliases) {
				// One key outside the outer scope is enough to make the sum a grouped one. This
				// reads `outer_aliases`, so Plan must have collected the scope before it calls
				// Linearize.
				grouped = grouped || !outer_aliases.count(alias);
			}
		}
		// `out` may already hold terms from other parts of the formula. Only those appended from
		// here on belong to this sum and may take its grouping.
		auto first = out.size();
		Linearize(*args[0], scale, &node, out);
		for (auto i = first; grouped && i < out.size(); i++) {
			out[i].group = per;
		}
		return;
	}
	// Reached by any other node that contains a decision variable, such as a function call on one,
	// an aggregate other than sum, or an operator that does not have exactly two operands.
	Fail("nonlinear term (a function of a decision variable)");
}

// Checks a node's kind before its children are read by position, and reports its offset in the AST
// text on a mismatch.
static void Expect(const AstNode &node, NodeKind kind, const char *what) {
	if (!node.Is(kind)) {
		ThrowInvalid(std::string("lumo_solve_prescriptive: malformed problem AST: expected ") + what + " at offset " +
		             std::to_string(node.offset));
	}
}

PlannedProblem Planner::Plan(const std::string &ast_text) {
	// The tree is kept in a member because `refs`, the variable declarations and the terms all
	// hold plain pointers into it while the queries are written.
	root = ParseAst(ast_text);
	Expect(*root, NodeKind::PROBLEM, "the problem root [18,...]");
	if (root->children.size() != 4) {
		Fail("malformed problem AST: the root holds variables, constraints, objectives and references");
	}
	auto &var_section = *root->children[0];
	auto &con_section = *root->children[1];
	auto &obj_section = *root->children[2];
	auto &ref_section = *root->children[3];
	Expect(var_section, NodeKind::PROBLEM_VARIABLES, "the variables section [19,...]");
	Expect(con_section, NodeKind::PROBLEM_CONSTRAINTS, "the constraints section [20,...]");
	Expect(obj_section, NodeKind::PROBLEM_OBJECTIVES, "the objectives section [21,...]");
	Expect(ref_section, NodeKind::GROUPING, "the references section [12,...]");
	for (auto &ref : ref_section.children) {
		Expect(*ref, NodeKind::VARIABLE, "a concept reference [0,<alias>,<concept>]");
		// If an alias is listed twice, the later reference replaces the earlier one but keeps its
		// place in `ref_order`, the order in which Concepts starts placing references.
		if (!refs.count(ref->name)) {
			ref_order.push_back(ref->name);
		}
		refs[ref->name] = ref.get();
	}
	std::set<std::string> var_names;
	for (auto &node : var_section.children) {
		Expect(*node, NodeKind::CALL, "a variable node [6,...]");
		// The lower bound, upper bound, base concept and property are required; a fifth child
		// holds the filters.
		if (node->children.size() < 4 || node->children.size() > 5) {
			Fail("malformed variable node at offset " + std::to_string(node->offset));
		}
		VarDecl v;
		v.name = node->name;
		v.type = node->value;
		if (v.type != "cont" && v.type != "int" && v.type != "bin") {
			Fail("unknown variable type \"" + Excerpt(v.type) + "\" of " + Excerpt(v.name));
		}
		if (!var_names.insert(v.name).second) {
			Fail("decision variable \"" + Excerpt(v.name) + "\" is declared twice");
		}
		v.lower = node->children[0].get();
		v.upper = node->children[1].get();
		Expect(*node->children[2], NodeKind::VARIABLE, "the base concept [0,<concept>,Concept]");
		Expect(*node->children[3], NodeKind::MEMBER, "the solved property [1,<property>,<concept>]");
		v.base = node->children[2]->name;
		v.prop = node->children[3]->name;
		if (node->children.size() == 5) {
			Expect(*node->children[4], NodeKind::FILTERS, "the variable's filters [11,...]");
			v.filters = node->children[4].get();
		}
		vars.push_back(v);
	}
	PlannedProblem plan;
	// Planning waits until every variable is declared: PlanVariable reaches DecisionVariable
	// through Typed, and that searches the whole of `vars`.
	for (auto &v : vars) {
		context = "variable " + v.name;
		plan.variables.push_back(PlanVariable(v));
	}
	std::set<std::string> con_names;
	for (auto &node : con_section.children) {
		Expect(*node, NodeKind::CALL, "a constraint node [6,...]");
		context = "constraint " + Excerpt(node->name);
		if (node->children.size() < 2 || node->children.size() > 3) {
			Fail("malformed constraint node");
		}
		// The children are the formula, optional filters and the key list, which always comes
		// last. With two children there are no filters.
		auto &formula = *node->children[0];
		const AstNode *filters = node->children.size() == 3 ? node->children[1].get() : nullptr;
		auto &key_list = *node->children.back();
		Expect(key_list, NodeKind::GROUPING, "the constraint's key list [12,...]");
		if (filters) {
			Expect(*filters, NodeKind::FILTERS, "the constraint's filters [11,...]");
		}
		std::vector<std::string> keys;
		for (auto &k : key_list.children) {
			keys.push_back(k->value);
		}
		PlannedConstraint con;
		con.name = node->name;
		if (!con_names.insert(con.name).second) {
			Fail("constraint name declared twice");
		}
		// Folds "==" into "=", so that later tests need only one spelling. Call `comparison`
		// before `relations.at`, which throws on an operator that is not listed.
		static const std::map<std::string, std::string> relations = {
		    {"<=", "<="}, {">=", ">="}, {"=", "="}, {"==", "="}, {"<", "<"}, {">", ">"}, {"!=", "!="}};
		auto comparison = [&](const AstNode &f) {
			return f.Is(NodeKind::OPERATOR) && f.children.size() == 2 && relations.count(f.name);
		};
		const AstNode *scope_node = &formula;
		std::vector<Term> terms;
		// The set is a member shared with Linearize, so it has to start empty for each constraint,
		// or aliases of the previous one would widen this scope.
		outer_aliases.clear();
		if (formula.Is(NodeKind::CALL) && (formula.name == "sos1" || formula.name == "sos2")) {
			con.form = formula.name;
			if (formula.children.size() != 1 || DecisionVariable(*formula.children[0]) < 0) {
				Fail("a special ordered set takes the member read of one decision variable");
			}
			// A special ordered set plans no query here. It only names a variable, whose instances
			// PlanVariable already reads in key order.
			con.var = DecisionVariable(*formula.children[0]);
			con.relation = "=";
			plan.constraints.push_back(std::move(con));
			continue;
		}
		if (formula.Is(NodeKind::CALL) && formula.name == "all_different") {
			con.form = "all_different";
			con.relation = "!=";
			auto args = AggregateArguments(formula);
			if (args.size() != 1 || DecisionVariable(*args[0]) < 0) {
				Fail("all_different takes the member read of one decision variable");
			}
		} else if (formula.Is(NodeKind::OPERATOR) && formula.name == "implies" && formula.children.size() == 2) {
			auto &antecedent = *formula.children[0];
			auto &consequent = *formula.children[1];
			// The checks run left to right: `relations.at` is reached only once the antecedent is
			// known to be a comparison. An accepted form is b = 1 implies x <= 5.
			if (!comparison(antecedent) || relations.at(antecedent.name) != "=" || !comparison(consequent)) {
				Fail("an implication takes an equality and a comparison");
			}
			con.form = "implies";
			con.relation = relations.at(consequent.name);
			if (con.relation == "!=") {
				Fail("unsupported implication of \"!=\"");
			}
		} else if (comparison(formula)) {
			con.relation = relations.at(formula.name);
		} else {
			std::string form = formula.Is(NodeKind::OPERATOR) ? "\"" + Excerpt(formula.name) + "\""
			                                                  : "\"" + Excerpt(formula.name) + "(...)\"";
			Fail("unsupported constraint form " + form +
			     " (the solver takes linear comparisons, implies, all_different and special ordered sets)");
		}
		// Must come before Linearize, which compares grouping keys with this scope. For
		// all_different the formula itself is an aggregate and adds nothing, so its scope comes
		// from the filters alone.
		CollectAliases(*scope_node, outer_aliases, true);
		std::string filter_text;
		if (filters) {
			for (auto &f : filters->children) {
				filter_text += PrintAst(*f);
				// Filter aliases join the scope even when they appear inside an aggregate, so an
				// alias used only in a filter still adds bindings to it.
				CollectAliases(*f, outer_aliases, false);
			}
		}
		if (con.form == "all_different") {
			// Flattened like a sum: every instance in the scope takes part.
			Term t;
			t.var = DecisionVariable(*AggregateArguments(formula)[0]);
			t.var_alias = AggregateArguments(formula)[0]->value;
			t.coef = ONE;
			t.aggregate = &formula;
			// all_different(...).per(keys): the instances differ within each group of the keys.
			if (auto per = ChildOfKind(formula, NodeKind::GROUPING)) {
				// The same rule as for sums: keys that lie wholly in the outer scope need no
				// grouping, as each binding is already a group of its own.
				std::set<std::string> per_aliases;
				CollectAliases(*per, per_aliases, false);
				for (auto &alias : per_aliases) {
					if (!outer_aliases.count(alias)) {
						t.group = per;
					}
				}
			}
			terms.push_back(std::move(t));
		} else {
			auto &own = con.form == "implies" ? *formula.children[1] : formula;
			// A constraint reads as (decision variables) relation (data): written the other way round (cap >= x),
			// it is turned (x <= cap), so that its shadow price does not depend on the side the data stands on.
			bool turned = con.form == "linear" && !HasDecisionVariable(*own.children[0]) &&
			              HasDecisionVariable(*own.children[1]);
			if (turned) {
				static const std::map<std::string, std::string> mirror = {
				    {"<=", ">="}, {">=", "<="}, {"<", ">"}, {">", "<"}, {"=", "="}, {"!=", "!="}};
				con.relation = mirror.at(con.relation);
			}
			// Both sides move to the left of the relation, the second one scaled by -1. For cap >=
			// x, turned to x <= cap, the terms are 1 * x and -1 * cap, read as x - cap <= 0.
			Linearize(*own.children[turned ? 1 : 0], "", nullptr, terms);
			Linearize(*own.children[turned ? 0 : 1], "[5,,-1]", nullptr, terms);
			if (con.form == "implies") {
				std::vector<Term> antecedent;
				Linearize(*formula.children[0]->children[0], "", nullptr, antecedent);
				Linearize(*formula.children[0]->children[1], "[5,,-1]", nullptr, antecedent);
				for (auto &t : antecedent) {
					// Part 1 marks the antecedent's terms. They share the queries with the
					// consequent's, and PlanTerms copies the part to each planned term so that the
					// two can be told apart.
					t.part = 1;
					terms.push_back(std::move(t));
				}
			}
		}
		con.queries = PlanTerms(terms, outer_aliases, filter_text, keys, con.has_scope, &con.grouped);
		plan.constraints.push_back(std::move(con));
	}
	if (obj_section.children.size() > 1) {
		Fail("a problem takes at most one objective");
	}
	for (auto &node : obj_section.children) {
		Expect(*node, NodeKind::CALL, "an objective node [6,...]");
		context = "the objective";
		if (node->name != "minimize" && node->name != "maximize") {
			Fail("unknown objective sense \"" + Excerpt(node->name) + "\"");
		}
		if (node->children.size() != 1) {
			Fail("malformed objective node");
		}
		plan.has_objective = true;
		plan.maximize = node->name == "maximize";
		outer_aliases.clear();
		// Aliases outside any aggregate make the objective range over their bindings, one row for
		// each.
		CollectAliases(*node->children[0], outer_aliases, true);
		std::vector<Term> terms;
		Linearize(*node->children[0], "", nullptr, terms);
		bool has_scope;
		// The null `grouped` makes PlanTerms ignore the terms' groupings, so a sum with per(...)
		// keys is read as plain rows, without group columns. With no keys given, the keyed_by
		// check is skipped too.
		plan.objective = PlanTerms(terms, outer_aliases, "", {}, has_scope, nullptr);
	}
	return plan;
}

} // namespace plan

PlannedProblem PlanProblem(const Catalog &catalog, const std::string &ast_text) {
	// A planner serves one problem: Plan adds to `refs` and `vars` without clearing them. The tree
	// goes away with the planner, and the plan is filled with names, indexes and query texts
	// rather than nodes.
	plan::Planner planner(catalog);
	return planner.Plan(ast_text);
}

} // namespace lumo
