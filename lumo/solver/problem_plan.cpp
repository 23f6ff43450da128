// lumo: planning a solve. The problem AST's constraint formulas are split into linear terms (a coefficient that is
// plain data, times a decision variable, or alone); each term becomes a column of a query over the constraint's
// scope, and sums over decision variables are flattened into their rows. Everything that reads the model goes
// through lumo's compiler, so members are read through their registered storage like in any query.
#include "lumo/solver/problem.hpp"

#include "lumo/ast/node.hpp"
#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/compile/compiler.hpp"

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

namespace lumo {

namespace {

const char *ONE = "[5,,1]";

bool IsAggregateCall(const AstNode &node) {
	static const std::set<std::string> names = {"count",  "sum",         "min",        "max",     "avg",
	                                            "product", "string_join", "median",     "mode",    "entropy",
	                                            "stddev_samp", "stddev_pop", "var_pop", "var_samp",
	                                            "approx_count_distinct", "all_different"};
	return node.Is(NodeKind::CALL) && names.count(node.name) > 0;
}

//! The value arguments of an aggregate call: its children other than the filter, grouping and option nodes.
std::vector<const AstNode *> AggregateArguments(const AstNode &agg) {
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

const AstNode *ChildOfKind(const AstNode &node, NodeKind kind) {
	for (auto &child : node.children) {
		if (child->Is(kind)) {
			return child.get();
		}
	}
	return nullptr;
}

std::string Field(const std::string &text) {
	std::string out;
	static const char *hex = "0123456789ABCDEF";
	for (unsigned char c : text) {
		if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
			out += static_cast<char>(c);
		} else {
			out += '%';
			out += hex[c >> 4];
			out += hex[c & 15];
		}
	}
	return out;
}

struct VarDecl {
	std::string name;
	std::string type;
	const AstNode *lower = nullptr;
	const AstNode *upper = nullptr;
	std::string base;
	std::string prop;
	const AstNode *filters = nullptr;
};

struct Term {
	int part = 0;
	int var = -1;
	std::string var_alias;
	std::string coef; //!< AST text of the coefficient
	const AstNode *aggregate = nullptr;
	//! The per(...) section of the sum this term sits in, when it groups by variables outside the scope.
	const AstNode *group = nullptr;
};

class Planner {
public:
	Planner(const Catalog &catalog_p) : catalog(catalog_p) {
	}

	PlannedProblem Plan(const std::string &ast_text);

private:
	const Catalog &catalog;
	std::unique_ptr<AstNode> root;
	std::map<std::string, const AstNode *> refs;
	std::vector<VarDecl> vars;
	std::string context; //!< what is being planned, for messages
	std::set<std::string> outer_aliases;

	[[noreturn]] void Fail(const std::string &what) const {
		ThrowInvalid("lumo_solve_prescriptive: " + what + (context.empty() ? "" : " in " + context));
	}

	int DecisionVariable(const AstNode &node) const;
	bool HasDecisionVariable(const AstNode &node) const;
	void CollectAliases(const AstNode &node, std::set<std::string> &out, bool skip_aggregates) const;
	void Linearize(const AstNode &node, const std::string &scale, const AstNode *aggregate, std::vector<Term> &out);
	std::string Concepts(const std::set<std::string> &aliases) const;
	std::string KeyOf(const std::string &alias) const;
	std::string Compile(const std::string &ast) const;
	std::vector<PlannedQuery> PlanTerms(const std::vector<Term> &terms, const std::set<std::string> &outer,
	                                    const std::string &filters, const std::vector<std::string> &keys,
	                                    bool &has_scope, bool *grouped);
	PlannedVariable PlanVariable(const VarDecl &var);
};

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

void Planner::CollectAliases(const AstNode &node, std::set<std::string> &out, bool skip_aggregates) const {
	if (skip_aggregates && IsAggregateCall(node)) {
		return;
	}
	if (node.Is(NodeKind::VARIABLE) && node.value != "Primitive") {
		out.insert(node.name);
	} else if (node.Is(NodeKind::MEMBER) && node.value.find('\x01') == std::string::npos) {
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

static std::string Mul(const std::string &scale, const std::string &x) {
	return scale.empty() ? x : "[2,%2A,," + scale + x + "]";
}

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
			Linearize(l, "[2,%2F,," + (scale.empty() ? std::string(ONE) : scale) + PrintAst(r) + "]", aggregate,
			          out);
			return;
		}
	}
	if (IsAggregateCall(node) && node.name == "sum") {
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
				grouped = grouped || !outer_aliases.count(alias);
			}
		}
		auto first = out.size();
		Linearize(*args[0], scale, &node, out);
		for (auto i = first; grouped && i < out.size(); i++) {
			out[i].group = per;
		}
		return;
	}
	Fail("nonlinear term (a function of a decision variable)");
}

std::string Planner::Concepts(const std::set<std::string> &aliases) const {
	std::string out;
	for (auto &alias : aliases) {
		auto ref = refs.find(alias);
		if (ref != refs.end()) {
			out += PrintAst(*ref->second);
		}
	}
	return "[13,,," + out + "]";
}

std::string Planner::KeyOf(const std::string &alias) const {
	auto ref = refs.find(alias);
	if (ref == refs.end()) {
		Fail("unknown alias \"" + Excerpt(alias) + "\"");
	}
	auto concept_entry = catalog.FindConcept(ref->second->value);
	if (concept_entry && concept_entry->keys.size() > 1) {
		// A composite identity's key text, part by part (a bridge table adopted as a concept has no id column).
		std::string parts;
		for (auto &key : concept_entry->keys) {
			parts += "[6,replace,,[6,replace,,[6,concat,,[1," + Field(key) + "," + Field(alias) +
			         "]][5,,%27%5C%27][5,,%27%5C%5C%27]][5,,%27_%27][5,,%27%5C_%27]]";
		}
		return "[6,concat_ws,,[5,,%27_%27]" + parts + "]";
	}
	return "[0," + Field(alias) + "," + Field(ref->second->value) + "]";
}

std::string Planner::Compile(const std::string &ast) const {
	CompileOptions options;
	return CompileWithCatalog(catalog, ast, options).sql;
}

//! The compiled query with its columns cast for reading: key texts as VARCHAR, numbers as DOUBLE.
static std::string Typed(const std::string &sql, const std::vector<std::pair<std::string, bool>> &columns) {
	std::string select;
	for (auto &column : columns) {
		select += (select.empty() ? "" : ", ") + std::string("CAST(") + QuoteIdent(column.first) + " AS " +
		          (column.second ? "VARCHAR" : "DOUBLE") + ")";
	}
	return "SELECT " + select + " FROM (" + sql + ") AS lumo_solver_rows";
}

static bool TextHasAggregate(const AstNode &node) {
	if (IsAggregateCall(node)) {
		return true;
	}
	for (auto &child : node.children) {
		if (TextHasAggregate(*child)) {
			return true;
		}
	}
	return false;
}

std::vector<PlannedQuery> Planner::PlanTerms(const std::vector<Term> &terms, const std::set<std::string> &outer,
                                             const std::string &filters, const std::vector<std::string> &keys,
                                             bool &has_scope, bool *grouped) {
	// One grouping at most: every grouped sum of a constraint must group by the same keys.
	const AstNode *group = nullptr;
	std::string group_text;
	for (auto &term : terms) {
		if (!term.group || !grouped) {
			continue;
		}
		auto text = PrintAst(*term.group);
		if (group && text != group_text) {
			Fail("sums grouped by different per(...) keys");
		}
		group = term.group;
		group_text = text;
	}
	if (grouped) {
		*grouped = group != nullptr;
	}
	std::vector<PlannedQuery> queries;
	std::string scope_keys;
	std::vector<std::pair<std::string, bool>> key_columns;
	size_t i = 0;
	for (auto &alias : outer) {
		key_columns.emplace_back("__r" + std::to_string(i), true);
		scope_keys += "[7,__r" + std::to_string(i++) + ",," + KeyOf(alias) + "]";
	}
	int report_key = -1;
	if (!keys.empty()) {
		int index = 0;
		for (auto &alias : outer) {
			auto ref = refs.find(alias);
			if (EqualsIgnoreCase(alias, keys[0]) ||
			    (ref != refs.end() && EqualsIgnoreCase(ref->second->value, keys[0]))) {
				report_key = index;
				break;
			}
			index++;
		}
	}
	std::string group_keys;
	std::vector<std::pair<std::string, bool>> group_columns;
	int group_report_key = -1;
	if (group) {
		for (size_t g = 0; g < group->children.size(); g++) {
			auto &node = *group->children[g];
			group_columns.emplace_back("__g" + std::to_string(g), true);
			group_keys += "[7,__g" + std::to_string(g) + ",," +
			              (node.Is(NodeKind::VARIABLE) ? KeyOf(node.name) : PrintAst(node)) + "]";
			bool named = (node.Is(NodeKind::MEMBER) && EqualsIgnoreCase(node.name, keys.empty() ? "" : keys[0])) ||
			             (node.Is(NodeKind::VARIABLE) && !keys.empty() &&
			              (EqualsIgnoreCase(node.name, keys[0]) || EqualsIgnoreCase(node.value, keys[0])));
			if (named && report_key < 0 && group_report_key < 0) {
				group_report_key = static_cast<int>(outer.size() + g);
			}
		}
	}
	auto base_query = [&]() {
		PlannedQuery q;
		q.scope_columns = outer.size();
		q.report_key = report_key;
		return q;
	};

	// The scope: one row per binding, carrying every term that needs no aggregation.
	PlannedQuery scope = base_query();
	std::string projections = scope_keys;
	auto scope_columns = key_columns;
	size_t column = outer.size();
	std::vector<const Term *> separate;
	for (auto &term : terms) {
		if (term.aggregate) {
			separate.push_back(&term);
			continue;
		}
		auto coef = ParseAst(term.coef);
		if (TextHasAggregate(*coef)) {
			separate.push_back(&term);
			continue;
		}
		PlannedQuery::Term t;
		t.var = term.var;
		t.part = term.part;
		if (term.var >= 0) {
			t.key_column = column++;
			scope_columns.emplace_back("__v" + std::to_string(t.key_column), true);
			projections += "[7,__v" + std::to_string(t.key_column) + ",," + KeyOf(term.var_alias) + "]";
		}
		t.coef_column = column++;
		scope_columns.emplace_back("__c" + std::to_string(t.coef_column), false);
		projections += "[7,__c" + std::to_string(t.coef_column) + ",," + term.coef + "]";
		scope.terms.push_back(t);
	}
	has_scope = !outer.empty() || !scope.terms.empty();
	if (has_scope) {
		if (projections.empty()) {
			projections = "[7,__c0,,[5,,0]]";
			scope_columns.emplace_back("__c0", false);
		}
		scope.sql = Typed(Compile("[9,,,[10,,," + projections + "][11,,," + filters + "]" + Concepts(outer) + "]"),
		                  scope_columns);
		// Rows in key order, so that equal problems give HiGHS equal models.
		for (size_t k = 0; k < key_columns.size(); k++) {
			scope.sql += (k ? ", " : " ORDER BY ") + std::string("lumo_solver_rows.") + QuoteIdent(key_columns[k].first);
		}
		queries.push_back(std::move(scope));
	}
	for (auto *term : separate) {
		PlannedQuery q = base_query();
		std::set<std::string> aliases = outer;
		std::string term_filters = filters;
		std::string grouping;
		std::string proj = scope_keys;
		auto columns = key_columns;
		size_t col = outer.size();
		if (term->group && grouped) {
			proj += group_keys;
			columns.insert(columns.end(), group_columns.begin(), group_columns.end());
			col += group_columns.size();
			q.scope_columns += group_columns.size();
			q.group_columns = group_columns.size();
			if (group_report_key >= 0) {
				q.report_key = group_report_key;
			}
		}
		PlannedQuery::Term t;
		t.var = term->var;
		t.part = term->part;
		if (term->aggregate) {
			// A sum over rows: its rows are flattened into the scope, and its own filters join them.
			CollectAliases(*term->aggregate, aliases, false);
			if (auto own = ChildOfKind(*term->aggregate, NodeKind::FILTERS)) {
				for (auto &f : own->children) {
					term_filters += PrintAst(*f);
				}
			}
		} else {
			// Data aggregated in its own right: one value per scope binding.
			CollectAliases(*ParseAst(term->coef), aliases, false);
			if (!outer.empty()) {
				grouping = "[12,,," + scope_keys + "]";
			}
		}
		if (term->var >= 0) {
			t.key_column = col++;
			columns.emplace_back("__v", true);
			proj += "[7,__v,," + KeyOf(term->var_alias) + "]";
		}
		t.coef_column = col++;
		columns.emplace_back("__c", false);
		proj += "[7,__c,," + term->coef + "]";
		q.terms.push_back(t);
		q.sql = Typed(Compile("[9,,,[10,,," + proj + "][11,,," + term_filters + "]" + grouping + Concepts(aliases) +
		                      "]"),
		              columns);
		queries.push_back(std::move(q));
	}
	return queries;
}

static double ConstantBound(const AstNode *node, double missing, bool &is_constant) {
	is_constant = true;
	if (!node || (node->Is(NodeKind::CONSTANT) && node->name.empty() && node->value == "NULL")) {
		return missing;
	}
	if (node->Is(NodeKind::CONSTANT) && node->name.empty()) {
		auto checked = CheckConstant(node->value);
		if (checked.kind == CheckedConstant::Kind::INTEGER || checked.kind == CheckedConstant::Kind::REAL) {
			char *end = nullptr;
			auto text = node->value;
			double v = std::strtod(text.c_str(), &end);
			if (end && *end == '\0') {
				return v;
			}
		}
	}
	is_constant = false;
	return missing;
}

PlannedVariable Planner::PlanVariable(const VarDecl &var) {
	PlannedVariable out;
	out.name = var.name;
	out.integer = var.type == "int" || var.type == "bin";
	out.binary = var.type == "bin";
	auto concept_entry = catalog.FindConcept(var.base);
	if (!concept_entry) {
		Fail("unknown concept \"" + Excerpt(var.base) + "\"");
	}
	std::string base_alias;
	for (auto &ref : refs) {
		if (ref.second->value == var.base && EqualsIgnoreCase(ref.first, concept_entry->table)) {
			base_alias = ref.first;
		}
	}
	std::set<std::string> aliases;
	std::string concepts;
	std::string key;
	if (base_alias.empty()) {
		key = "[0," + Field(concept_entry->table) + "," + Field(var.base) + "]";
		concepts = key;
	} else {
		aliases.insert(base_alias);
		key = KeyOf(base_alias);
	}
	std::string projections = "[7,__k,," + key + "]";
	std::vector<std::pair<std::string, bool>> columns = {{"__k", true}};
	std::string filters;
	if (var.filters) {
		for (auto &f : var.filters->children) {
			filters += PrintAst(*f);
			CollectAliases(*f, aliases, false);
		}
	}
	bool constant;
	double inf = INFINITY;
	out.lower_constant = ConstantBound(var.lower, out.binary ? 0.0 : -inf, constant);
	int column = 1;
	if (!constant) {
		out.lower_column = column++;
		columns.emplace_back("__lo", false);
		projections += "[7,__lo,," + PrintAst(*var.lower) + "]";
		CollectAliases(*var.lower, aliases, false);
	}
	out.upper_constant = ConstantBound(var.upper, out.binary ? 1.0 : inf, constant);
	if (!constant) {
		out.upper_column = column++;
		columns.emplace_back("__up", false);
		projections += "[7,__up,," + PrintAst(*var.upper) + "]";
		CollectAliases(*var.upper, aliases, false);
	}
	auto section = Concepts(aliases);
	section.insert(section.size() - 1, concepts);
	// Instances in key order: the order of the solver's columns (and of a special ordered set).
	out.instance_sql = Typed(Compile("[9,,,[10,,," + projections + "][11,,," + filters + "]" + section + "]"),
	                         columns) +
	                   " ORDER BY lumo_solver_rows.\"__k\"";
	return out;
}

static void Expect(const AstNode &node, NodeKind kind, const char *what) {
	if (!node.Is(kind)) {
		ThrowInvalid(std::string("lumo_solve_prescriptive: malformed problem AST: expected ") + what + " at offset " +
		             std::to_string(node.offset));
	}
}

PlannedProblem Planner::Plan(const std::string &ast_text) {
	root = ParseAst(ast_text);
	Expect(*root, static_cast<NodeKind>(18), "the problem root [18,...]");
	if (root->children.size() != 4) {
		Fail("malformed problem AST: the root holds variables, constraints, objectives and references");
	}
	auto &var_section = *root->children[0];
	auto &con_section = *root->children[1];
	auto &obj_section = *root->children[2];
	auto &ref_section = *root->children[3];
	Expect(var_section, static_cast<NodeKind>(19), "the variables section [19,...]");
	Expect(con_section, static_cast<NodeKind>(20), "the constraints section [20,...]");
	Expect(obj_section, static_cast<NodeKind>(21), "the objectives section [21,...]");
	Expect(ref_section, NodeKind::GROUPING, "the references section [12,...]");
	for (auto &ref : ref_section.children) {
		Expect(*ref, NodeKind::VARIABLE, "a concept reference [0,<alias>,<concept>]");
		refs[ref->name] = ref.get();
	}
	std::set<std::string> var_names;
	for (auto &node : var_section.children) {
		Expect(*node, NodeKind::CALL, "a variable node [6,...]");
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
		static const std::map<std::string, std::string> relations = {
		    {"<=", "<="}, {">=", ">="}, {"=", "="}, {"==", "="}, {"<", "<"}, {">", ">"}, {"!=", "!="}};
		auto comparison = [&](const AstNode &f) {
			return f.Is(NodeKind::OPERATOR) && f.children.size() == 2 && relations.count(f.name);
		};
		const AstNode *scope_node = &formula;
		std::vector<Term> terms;
		outer_aliases.clear();
		if (formula.Is(NodeKind::CALL) && (formula.name == "sos1" || formula.name == "sos2")) {
			con.form = formula.name;
			if (formula.children.size() != 1 || DecisionVariable(*formula.children[0]) < 0) {
				Fail("a special ordered set takes the member read of one decision variable");
			}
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
		CollectAliases(*scope_node, outer_aliases, true);
		std::string filter_text;
		if (filters) {
			for (auto &f : filters->children) {
				filter_text += PrintAst(*f);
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
			terms.push_back(std::move(t));
		} else {
			auto &own = con.form == "implies" ? *formula.children[1] : formula;
			Linearize(*own.children[0], "", nullptr, terms);
			Linearize(*own.children[1], "[5,,-1]", nullptr, terms);
			if (con.form == "implies") {
				std::vector<Term> antecedent;
				Linearize(*formula.children[0]->children[0], "", nullptr, antecedent);
				Linearize(*formula.children[0]->children[1], "[5,,-1]", nullptr, antecedent);
				for (auto &t : antecedent) {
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
		CollectAliases(*node->children[0], outer_aliases, true);
		std::vector<Term> terms;
		Linearize(*node->children[0], "", nullptr, terms);
		bool has_scope;
		plan.objective = PlanTerms(terms, outer_aliases, "", {}, has_scope, nullptr);
	}
	return plan;
}

} // namespace

PlannedProblem PlanProblem(const Catalog &catalog, const std::string &ast_text) {
	Planner planner(catalog);
	return planner.Plan(ast_text);
}

} // namespace lumo
