// lumo: the binder's query level: sections, variables and their sources, value-variable unification, projections.
#include "lumo/bind/binder.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/common/sql_text.hpp"

#include <set>

namespace lumo {

using namespace ir;

void Binder::Unsupported(const AstNode &node, const std::string &what) const {
	ThrowBinder("unsupported " + what + " (kind " + std::to_string(node.kind) + ", name \"" + Excerpt(node.name) +
	            "\") at offset " + std::to_string(node.offset));
}

size_t Binder::AddSource(const std::string &wanted_alias, const std::string &table, const std::string &derived_sql,
                         JoinType join, std::unique_ptr<Expr> on) {
	// DuckDB compares aliases without regard to case: a later alias that collides gets a numbered twin.
	std::string alias = wanted_alias;
	auto taken = [&](const std::string &candidate) {
		for (auto &src : select->sources) {
			if (EqualsIgnoreCase(src.alias, candidate)) {
				return true;
			}
		}
		return false;
	};
	for (size_t n = 1; taken(alias); n++) {
		alias = wanted_alias + "_" + std::to_string(n);
	}
	Source src;
	src.alias = alias;
	src.table = table;
	src.derived_sql = derived_sql;
	src.join = select->sources.empty() ? JoinType::FROM : join;
	src.on = std::move(on);
	select->sources.push_back(std::move(src));
	return select->sources.size() - 1;
}

void Binder::BindCtes(const AstNode &section) {
	for (auto &entry : section.children) {
		if (!entry->Is(NodeKind::CONSTANT) || entry->name.empty()) {
			ThrowInvalid("malformed AST: a CTE entry must be [5,<name>,<SQL>] at offset " +
			             std::to_string(entry->offset));
		}
		CheckSingleSelect("CTE \"" + Excerpt(entry->name) + "\"", entry->value);
		ctes[entry->name] = entry->value;
	}
}

void Binder::AddVariable(const AstNode &node) {
	if (!node.Is(NodeKind::VARIABLE) || node.name.empty()) {
		ThrowInvalid("malformed AST: the concepts section holds only variables [0,<alias>,<concept>], found kind " +
		             std::to_string(node.kind) + " at offset " + std::to_string(node.offset));
	}
	if (variables.count(node.name)) {
		return; // listed twice: one variable
	}
	Variable var;
	var.name = node.name;
	var.concept_name = node.value;
	if (node.value == "Primitive") {
		var.is_value = true;
		variables.emplace(node.name, std::move(var));
		return;
	}
	const AstNode *path = nullptr;
	for (auto &child : node.children) {
		if (child->Is(NodeKind::CONSTANT) && child->name == "optional") {
			Unsupported(*child, "optional variable");
		} else if (!path) {
			path = child.get();
		} else {
			Unsupported(*child, "variable child");
		}
	}
	std::string table;
	std::string derived;
	auto cte = ctes.find(node.value);
	auto view = catalog.views.find(node.value);
	var.concept_entry = catalog.FindConcept(node.value);
	if (cte != ctes.end()) {
		derived = cte->second;
		var.cte_backed = true;
	} else if (view != catalog.views.end()) {
		derived = view->second;
	} else if (var.concept_entry) {
		// A synthetic concept outside a CTE (a union concept) is read from its view.
		table = var.concept_entry->table;
	} else if (node.value == node.name) {
		// A registered data frame, range table or plain relation read under its own name.
		table = node.value;
		var.is_relation = true;
	} else {
		ThrowBinder("unknown concept \"" + Excerpt(node.value) + "\" (variable \"" + Excerpt(node.name) + "\")");
	}
	if (!path) {
		var.source = AddSource(node.name, table, derived, JoinType::CROSS, nullptr);
		variables.emplace(node.name, std::move(var));
		return;
	}
	// Navigation: read the member first (it may add joins), then join this entity on its key.
	auto target_key = NavigationTarget(*path);
	var.source = AddSource(node.name, table, derived, JoinType::INNER, nullptr);
	auto &stored = variables.emplace(node.name, std::move(var)).first->second;
	auto on = Expr::Make(ExprType::COMPARISON, "=", KeyOf(stored), std::move(target_key));
	if (stored.source == 0) {
		select->where.push_back(std::move(on));
	} else {
		select->sources[stored.source].on = std::move(on);
	}
}

void Binder::BindConcepts(const AstNode &section) {
	for (auto &child : section.children) {
		AddVariable(*child);
	}
}

Binder::Variable &Binder::LookUpVariable(const std::string &name, const AstNode &at) {
	auto it = variables.find(name);
	if (it == variables.end()) {
		ThrowBinder("unknown variable \"" + Excerpt(name) + "\" at offset " + std::to_string(at.offset));
	}
	return it->second;
}

static bool IsEquality(const AstNode &node) {
	return node.Is(NodeKind::OPERATOR) && (node.name == "=" || node.name == "==") && node.children.size() == 2;
}

static void FlattenAnd(const AstNode &node, std::vector<const AstNode *> &out) {
	if (node.Is(NodeKind::AND)) {
		for (auto &child : node.children) {
			FlattenAnd(*child, out);
		}
	} else {
		out.push_back(&node);
	}
}

void Binder::UnifyValueVariables(std::vector<const AstNode *> &filters) {
	// A value variable is bound by the first top-level equality with a side that does not mention an unbound value
	// variable; that equality is consumed. Disjunctions and negations never bind.
	bool progress = true;
	while (progress) {
		progress = false;
		for (size_t i = 0; i < filters.size(); i++) {
			auto &f = *filters[i];
			if (!IsEquality(f)) {
				continue;
			}
			for (int side = 0; side < 2; side++) {
				auto &var_node = *f.children[side];
				auto &other = *f.children[1 - side];
				if (!var_node.Is(NodeKind::VARIABLE) || var_node.value != "Primitive") {
					continue;
				}
				auto &var = LookUpVariable(var_node.name, var_node);
				if (var.binding) {
					continue;
				}
				if (other.Is(NodeKind::VARIABLE) && other.value == "Primitive" &&
				    !LookUpVariable(other.name, other).binding) {
					continue;
				}
				var.binding = BindValue(other, BindPosition::VALUE);
				filters.erase(filters.begin() + static_cast<std::ptrdiff_t>(i));
				progress = true;
				break;
			}
			if (progress) {
				break;
			}
		}
	}
}

BindResult Binder::BindQuery(const AstNode &query) {
	if (!query.Is(NodeKind::QUERY)) {
		ThrowInvalid("malformed AST: expected a query node [9,...] at offset " + std::to_string(query.offset) +
		             ", found kind " + std::to_string(query.kind));
	}
	auto result_select = std::unique_ptr<Select>(new Select());
	select = result_select.get();
	const AstNode *projections = nullptr, *filters = nullptr, *grouping = nullptr, *concepts = nullptr,
	              *cte_section = nullptr, *options = nullptr;
	for (auto &section : query.children) {
		const AstNode **slot = nullptr;
		switch (static_cast<NodeKind>(section->kind)) {
		case NodeKind::PROJECTIONS:
			slot = &projections;
			break;
		case NodeKind::FILTERS:
			slot = &filters;
			break;
		case NodeKind::GROUPING:
			slot = &grouping;
			break;
		case NodeKind::CONCEPTS:
			slot = &concepts;
			break;
		case NodeKind::CTES:
			slot = &cte_section;
			break;
		case NodeKind::OPTIONS:
			slot = &options;
			break;
		default:
			ThrowInvalid("malformed AST: unexpected section of kind " + std::to_string(section->kind) +
			             " in a query at offset " + std::to_string(section->offset));
		}
		if (*slot) {
			ThrowInvalid("malformed AST: repeated section of kind " + std::to_string(section->kind) +
			             " at offset " + std::to_string(section->offset));
		}
		*slot = section.get();
	}
	if (cte_section) {
		BindCtes(*cte_section);
	}
	if (concepts) {
		BindConcepts(*concepts);
	}
	std::vector<const AstNode *> filter_nodes;
	if (filters) {
		for (auto &f : filters->children) {
			FlattenAnd(*f, filter_nodes);
		}
	}
	UnifyValueVariables(filter_nodes);
	for (auto *f : filter_nodes) {
		auto bound = BindValue(*f, BindPosition::FILTER);
		if (bound->type == ExprType::CONSTANT && bound->text == "TRUE") {
			continue; // the always-true placeholder
		}
		select->where.push_back(std::move(bound));
	}
	if (grouping && !grouping->children.empty()) {
		Unsupported(*grouping, "grouping section");
	}
	if (grouping && grouping->name == "rollup") {
		Unsupported(*grouping, "rollup");
	}
	if (options && !options->children.empty()) {
		Unsupported(*options, "query options");
	}
	if (projections) {
		BindProjections(*projections);
	}
	BindResult result;
	result.select = std::move(result_select);
	result.contradiction = contradiction;
	return result;
}

// --- projections and their result names ---

std::string Binder::CandidateName(const AstNode &node) const {
	if (node.Is(NodeKind::MEMBER)) {
		return node.name;
	}
	if (node.Is(NodeKind::VARIABLE)) {
		if (node.value == "Primitive") {
			return node.name;
		}
		auto it = variables.find(node.name);
		return it == variables.end() ? "val" : KeyColumnOf(it->second);
	}
	return "val";
}

std::string Binder::ProjectionName(const AstNode &node, const std::map<std::string, int> &name_counts) const {
	auto name = CandidateName(node);
	if ((node.Is(NodeKind::MEMBER) || (node.Is(NodeKind::VARIABLE) && node.value != "Primitive")) &&
	    name_counts.at(name) > 1) {
		return (node.Is(NodeKind::MEMBER) ? node.value : node.name) + "_" + name;
	}
	return name;
}

void Binder::BindProjections(const AstNode &section) {
	std::map<std::string, int> name_counts;
	for (auto &p : section.children) {
		if (!p->Is(NodeKind::NAMED)) {
			name_counts[CandidateName(*p)]++;
		}
	}
	bool single = section.children.size() == 1;
	for (auto &p : section.children) {
		Projection proj;
		if (p->Is(NodeKind::NAMED)) {
			if (p->children.size() != 1) {
				ThrowInvalid("malformed AST: a named value [7,...] takes exactly one child at offset " +
				             std::to_string(p->offset));
			}
			proj.expr = BindValue(*p->children[0], BindPosition::PROJECTION);
			proj.alias = p->name;
			proj.has_alias = true;
		} else {
			proj.expr = BindValue(*p, BindPosition::PROJECTION);
			bool value_variable = p->Is(NodeKind::VARIABLE) && p->value == "Primitive";
			// A lone unaliased projection keeps DuckDB's own name: callers cut its expression out of the text.
			if (!single || value_variable) {
				proj.alias = ProjectionName(*p, name_counts);
				proj.has_alias = true;
			}
		}
		select->projections.push_back(std::move(proj));
	}
}

} // namespace lumo
