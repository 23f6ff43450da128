// lumo: the planner's queries. Every part of a problem becomes a query over the model's rows, written as a query AST
// and compiled by lumo's own compiler; its columns are then cast for reading (key texts as VARCHAR, numbers as
// DOUBLE). Composite identities get their key text part by part, as the write-back joins on it.
#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/compile/compiler.hpp"
#include "lumo/solver/planner.hpp"

#include <cmath>
#include <cstdlib>
#include <functional>

namespace lumo {
namespace plan {

//! The aliases that the path of reference `node` reads ([0,<alias>,<C>[1,<member>,<from>]] reads <from>).
static void PathSources(const AstNode &node, std::vector<std::string> &out, size_t depth = 0) {
	if (depth > MAX_AST_DEPTH) {
		return;
	}
	for (auto &child : node.children) {
		if (child->Is(NodeKind::MEMBER)) {
			out.push_back(child->value);
		} else if (child->Is(NodeKind::VARIABLE)) {
			out.push_back(child->name);
		}
		PathSources(*child, out, depth + 1);
	}
}

std::string Planner::Concepts(const std::set<std::string> &aliases) const {
	// A reference reached through a path comes after the references its path reads, and brings them along: the
	// compiler binds a path from an alias bound before it.
	std::set<std::string> placed;
	std::set<std::string> visiting;
	std::string out;
	std::function<void(const std::string &)> place = [&](const std::string &alias) {
		auto ref = refs.find(alias);
		if (ref == refs.end() || placed.count(alias) || visiting.count(alias)) {
			return;
		}
		visiting.insert(alias);
		std::vector<std::string> sources;
		PathSources(*ref->second, sources);
		for (auto &source : sources) {
			place(source);
		}
		visiting.erase(alias);
		placed.insert(alias);
		out += PrintAst(*ref->second);
	};
	for (auto &alias : ref_order) {
		if (aliases.count(alias)) {
			place(alias);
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
			parts += "[6,replace,,[6,replace,,[6,concat,,[1," + EncodeAstField(key) + "," + EncodeAstField(alias) +
			         "]][5,,%27%5C%27][5,,%27%5C%5C%27]][5,,%27_%27][5,,%27%5C_%27]]";
		}
		return "[6,concat_ws,,[5,,%27_%27]" + parts + "]";
	}
	return "[0," + EncodeAstField(alias) + "," + EncodeAstField(ref->second->value) + "]";
}

std::string Planner::Compile(const std::string &ast) const {
	CompileOptions options;
	return CompileWithCatalog(catalog, ast, options).sql;
}

//! The member reads of data in `node` ([1,<member>,<alias>]), outside the decision variables.
static void MemberReads(const AstNode &node, std::vector<const AstNode *> &out, size_t depth = 0) {
	if (depth > MAX_AST_DEPTH) {
		return;
	}
	if (node.Is(NodeKind::MEMBER)) {
		out.push_back(&node);
		return;
	}
	for (auto &child : node.children) {
		MemberReads(*child, out, depth + 1);
	}
}

std::string Planner::Typed(const std::string &sql, const std::vector<ReadColumn> &columns, NumberCheck &check) const {
	std::string select;
	check.uncast_sql = sql;
	check.columns.clear();
	for (size_t c = 0; c < columns.size(); c++) {
		auto &column = columns[c];
		select += (select.empty() ? "" : ", ") + std::string("CAST(") + QuoteIdent(column.name) + " AS " +
		          (column.key ? "VARCHAR" : "DOUBLE") + ")";
		if (column.key) {
			continue;
		}
		NumberCheck::Column number;
		number.column = c;
		if (!column.ast.empty()) {
			auto ast = ParseAst(column.ast);
			std::vector<const AstNode *> reads;
			MemberReads(*ast, reads);
			std::set<std::string> named;
			for (auto *read : reads) {
				auto ref = refs.find(read->value);
				if (ref == refs.end() || DecisionVariable(*read) >= 0) {
					continue;
				}
				auto name = ref->second->value + "." + read->name;
				if (!named.insert(name).second) {
					continue;
				}
				NumberCheck::Read entry;
				entry.name = name;
				try {
					entry.probe_sql = Compile("[9,,,[10,,,[7,__m,," + PrintAst(*read) + "]][11,,,]" +
					                          Concepts({read->value}) + "]");
				} catch (std::exception &) {
					continue; // a read the query itself compiles in its own context only: the column's check serves
				}
				number.reads.push_back(std::move(entry));
			}
		}
		check.columns.push_back(std::move(number));
	}
	return "SELECT " + select + " FROM (" + sql + ") AS lumo_solver_rows";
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
	std::vector<ReadColumn> key_columns;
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
	std::vector<ReadColumn> group_columns;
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
	if (!keys.empty() && (!outer.empty() || group) && report_key < 0 && group_report_key < 0) {
		// A key that names nothing would report every row under one empty key.
		Fail("keyed_by names \"" + Excerpt(keys[0]) +
		     "\", which is none of the concepts the constraint ranges over nor a key of its per(...)");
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
		scope_columns.emplace_back("__c" + std::to_string(t.coef_column), false, term.coef);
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
		                  scope_columns, scope.numbers);
		// Rows in key order, so that equal problems give HiGHS equal models.
		for (size_t k = 0; k < key_columns.size(); k++) {
			scope.sql += (k ? ", " : " ORDER BY ") + std::string("lumo_solver_rows.") + QuoteIdent(key_columns[k].name);
		}
		queries.push_back(std::move(scope));
	}
	if (group && outer.empty()) {
		// Groups of concepts: every instance is a group, those without members included (their sum is 0), so
		// that a sum that must reach a bound cannot pass by having no rows.
		std::set<std::string> group_aliases;
		bool concepts_only = true;
		for (auto &child : group->children) {
			concepts_only = concepts_only && child->Is(NodeKind::VARIABLE);
			group_aliases.insert(child->name);
		}
		if (concepts_only) {
			PlannedQuery q = base_query();
			q.scope_columns = group_columns.size();
			q.group_columns = group_columns.size();
			q.report_key = group_report_key;
			q.sql = Typed(Compile("[9,,,[10,,," + group_keys + "][11,,," + filters + "]" + Concepts(group_aliases) +
			                      "]"),
			              group_columns, q.numbers);
			queries.push_back(std::move(q));
		}
	}
	std::set<std::string> group_aliases;
	if (group) {
		CollectAliases(*group, group_aliases, false);
	}
	for (auto *term : separate) {
		PlannedQuery q = base_query();
		std::set<std::string> aliases = outer;
		std::string term_filters = filters;
		std::string grouping;
		std::string proj = scope_keys;
		auto columns = key_columns;
		size_t col = outer.size();
		// Data aggregated over the groups' own concepts (count(...).per(G) beside a sum grouped by G) is read per
		// group, like the sums beside it; data that does not range over them holds one value for every group.
		bool per_group = term->group != nullptr;
		if (!term->aggregate && group) {
			std::set<std::string> read;
			CollectAliases(*ParseAst(term->coef), read, false);
			per_group = !group_aliases.empty();
			for (auto &alias : group_aliases) {
				per_group = per_group && read.count(alias);
			}
		}
		if (per_group && grouped) {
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
			t.null_is_zero = true;
			CollectAliases(*ParseAst(term->coef), aliases, false);
			if (per_group && grouped) {
				grouping = "[12,,," + scope_keys + group_keys + "]";
			} else if (!outer.empty()) {
				grouping = "[12,,," + scope_keys + "]";
			}
		}
		if (term->var >= 0) {
			t.key_column = col++;
			columns.emplace_back("__v", true);
			proj += "[7,__v,," + KeyOf(term->var_alias) + "]";
		}
		t.coef_column = col++;
		columns.emplace_back("__c", false, term->coef);
		proj += "[7,__c,," + term->coef + "]";
		q.terms.push_back(t);
		q.sql = Typed(Compile("[9,,,[10,,," + proj + "][11,,," + term_filters + "]" + grouping + Concepts(aliases) +
		                      "]"),
		              columns, q.numbers);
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
	out.member = var.base + '\x1f' + var.prop;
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
		key = "[0," + EncodeAstField(concept_entry->table) + "," + EncodeAstField(var.base) + "]";
		concepts = key;
	} else {
		aliases.insert(base_alias);
		key = KeyOf(base_alias);
	}
	std::string projections = "[7,__k,," + key + "]";
	std::vector<ReadColumn> columns = {ReadColumn("__k", true)};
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
		columns.emplace_back("__lo", false, PrintAst(*var.lower));
		projections += "[7,__lo,," + PrintAst(*var.lower) + "]";
		CollectAliases(*var.lower, aliases, false);
	}
	out.upper_constant = ConstantBound(var.upper, out.binary ? 1.0 : inf, constant);
	if (!constant) {
		out.upper_column = column++;
		columns.emplace_back("__up", false, PrintAst(*var.upper));
		projections += "[7,__up,," + PrintAst(*var.upper) + "]";
		CollectAliases(*var.upper, aliases, false);
	}
	auto section = Concepts(aliases);
	section.insert(section.size() - 1, concepts);
	// Instances in key order: the order of the solver's columns (and of a special ordered set).
	out.instance_sql = Typed(Compile("[9,,,[10,,," + projections + "][11,,," + filters + "]" + section + "]"),
	                         columns, out.numbers) +
	                   " ORDER BY lumo_solver_rows.\"__k\"";
	return out;
}

} // namespace plan
} // namespace lumo
