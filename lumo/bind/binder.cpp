// lumo: the binder's query level: frames, sections, variables and their sources, value-variable unification,
// filters, grouping, options and projections.
#include "lumo/bind/binder.hpp"

#include <algorithm>

#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/graph/graph_call.hpp"

namespace lumo {

using namespace ir;

void Binder::Unsupported(const AstNode &node, const std::string &what) const {
	ThrowBinder("unsupported " + what + " (kind " + std::to_string(node.kind) + ", name \"" + Excerpt(node.name) +
	            "\") at offset " + std::to_string(node.offset));
}

void Binder::PushFrame(Select *select) {
	if (frames.size() > MAX_AST_DEPTH) {
		ThrowInvalid("queries nested deeper than " + std::to_string(MAX_AST_DEPTH) + " levels");
	}
	CountQueryLevels(1);
	Frame frame;
	frame.select = select;
	frames.push_back(std::move(frame));
}

void Binder::CountQueryLevels(size_t added) {
	query_levels += added;
	if (query_levels > MAX_QUERY_LEVELS) {
		ThrowInvalid("the query needs more than " + std::to_string(MAX_QUERY_LEVELS) +
		             " query levels (subqueries and set-operation members), the limit of one compile");
	}
}

void Binder::PopFrame() {
	for (auto &name : frames.back().owned) {
		variables.erase(name);
	}
	frames.pop_back();
}

std::string Binder::UniqueAlias(const std::string &wanted) const {
	// DuckDB compares aliases without regard to case, also across correlated levels: a later alias that collides
	// with any visible one gets a numbered twin.
	auto taken = [&](const std::string &candidate) {
		for (auto &frame : frames) {
			for (auto &src : frame.select->sources) {
				if (EqualsIgnoreCase(src.alias, candidate)) {
					return true;
				}
			}
		}
		return false;
	};
	std::string alias = wanted;
	for (size_t n = 1; taken(alias); n++) {
		alias = wanted + "_" + std::to_string(n);
	}
	return alias;
}

size_t Binder::AddSource(const std::string &wanted_alias, const std::string &table, const std::string &derived_sql,
                         JoinType join, std::unique_ptr<Expr> on) {
	auto alias = UniqueAlias(wanted_alias);
	auto &select = *Current().select;
	Source src;
	src.alias = alias;
	src.table = table;
	src.derived_sql = derived_sql;
	src.join = select.sources.empty() ? JoinType::FROM : join;
	if (src.join == JoinType::FROM && on) {
		select.where.push_back(std::move(on));
	} else {
		src.on = std::move(on);
	}
	select.sources.push_back(std::move(src));
	return select.sources.size() - 1;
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

void Binder::DeclareVariable(const AstNode &node, bool add_source) {
	if (!node.Is(NodeKind::VARIABLE) || node.name.empty()) {
		ThrowInvalid("malformed AST: the concepts section holds only variables [0,<alias>,<concept>], found kind " +
		             std::to_string(node.kind) + " at offset " + std::to_string(node.offset));
	}
	if (variables.count(node.name)) {
		return; // listed twice, or shared with an enclosing query: one variable
	}
	Variable var;
	var.name = node.name;
	var.concept_name = node.value;
	var.node = &node;
	var.frame = frames.size() - 1;
	if (node.value == "Primitive") {
		var.is_value = true;
	} else {
		var.concept_entry = catalog.FindConcept(node.value);
		for (auto &child : node.children) {
			if (child->Is(NodeKind::CONSTANT) && child->name == "optional") {
				var.optional = child->value == "true" || child->value == "True";
			}
		}
	}
	auto &stored = variables.emplace(node.name, std::move(var)).first->second;
	Current().owned.push_back(node.name);
	if (add_source && !stored.is_value) {
		AddVariableSource(stored);
	}
}

void Binder::AddVariableSource(Variable &var) {
	auto &node = *var.node;
	const AstNode *path = nullptr;
	for (auto &child : node.children) {
		if (child->Is(NodeKind::CONSTANT) && child->name == "optional") {
			continue;
		}
		if (child->Is(NodeKind::OPTIONS)) {
			AddWalkSource(var, *child);
			return;
		}
		if (path) {
			Unsupported(*child, "second path child of a variable");
		}
		path = child.get();
	}
	std::string table;
	std::string derived;
	auto cte = ctes.find(node.value);
	auto view = catalog.views.find(node.value);
	if (cte != ctes.end()) {
		derived = cte->second;
		var.cte_backed = true;
	} else if (view != catalog.views.end()) {
		derived = view->second;
		// A view whose select list names no key column has no identity: each of its rows is a member.
		auto named = catalog.view_columns.find(node.value);
		if (named != catalog.view_columns.end()) {
			for (auto &key : EntityKeyColumns(var)) {
				if (std::find(named->second.begin(), named->second.end(), LowerAscii(key)) ==
				    named->second.end()) {
					var.keyless = true;
				}
			}
		}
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
	var.frame = frames.size() - 1;
	auto join = var.optional ? JoinType::LEFT : JoinType::CROSS;
	auto describe = [&]() {
		if (var.concept_entry && !var.cte_backed && !var.is_relation && derived.empty()) {
			DescribeKey(Current().select->sources[var.source], *var.concept_entry);
		}
	};
	if (!path) {
		var.source = AddSource(node.name, table, derived, join, nullptr);
		describe();
		if (var.optional) {
			Current().select->sources[var.source].on = Expr::Constant("TRUE");
		}
		return;
	}
	// Navigation: read the member first (it may add joins), then join this entity on its key.
	auto target_key = NavigationTarget(*path);
	var.source = AddSource(node.name, table, derived, var.optional ? JoinType::LEFT : JoinType::INNER, nullptr);
	describe();
	auto on = Expr::Make(ExprType::COMPARISON, "=", KeyOf(var), std::move(target_key));
	auto &src = Current().select->sources[var.source];
	if (src.join == JoinType::FROM) {
		Current().select->where.push_back(std::move(on));
	} else {
		src.on = std::move(on);
	}
}

Binder::Variable &Binder::LookUpVariable(const std::string &name, const AstNode &at) {
	auto it = variables.find(name);
	if (it == variables.end()) {
		// A column read of a CTE-backed query that the concepts section does not list brings that CTE into scope.
		if (ctes.count(name)) {
			auto node = std::unique_ptr<AstNode>(new AstNode());
			node->kind = static_cast<uint32_t>(NodeKind::VARIABLE);
			node->name = name;
			node->value = name;
			node->offset = at.offset;
			DeclareVariable(*node, true);
			implied_nodes.push_back(std::move(node));
			return variables.at(name);
		}
		ThrowBinder("unknown variable \"" + Excerpt(name) + "\" at offset " + std::to_string(at.offset));
	}
	if (it->second.deferred) {
		ThrowBinder("variable \"" + Excerpt(name) + "\" is read before the optional membership that reaches it (offset " +
		            std::to_string(at.offset) + ")");
	}
	if (it->second.pending) {
		ThrowBinder("variable \"" + Excerpt(name) + "\" is used only inside an aggregate but read outside it at offset " +
		            std::to_string(at.offset));
	}
	return it->second;
}

static bool IsEquality(const AstNode &node) {
	return node.Is(NodeKind::OPERATOR) && (node.name == "=" || node.name == "==") && node.children.size() == 2;
}

static void FlattenAnd(const AstNode &node, std::vector<const AstNode *> &out) {
	if (node.Is(NodeKind::AND) && node.children.size() == 2) {
		FlattenAnd(*node.children[0], out);
		FlattenAnd(*node.children[1], out);
	} else {
		out.push_back(&node);
	}
}

std::vector<const AstNode *> Binder::UnifiedConjuncts(const AstNode &condition) {
	std::vector<const AstNode *> conjuncts;
	FlattenAnd(condition, conjuncts);
	UnifyValueVariables(conjuncts);
	return conjuncts;
}

std::vector<const AstNode *> Binder::UnifiedConditions(const AstNode &filters) {
	std::vector<const AstNode *> conditions;
	for (auto &f : filters.children) {
		FlattenAnd(*f, conditions);
	}
	UnifyValueVariables(conditions);
	return conditions;
}

void Binder::CollectMemberReads(const AstNode &node, std::set<std::pair<std::string, std::string>> &out,
                                bool in_filter, std::set<std::pair<std::string, std::string>> *arm_out) const {
	if (node.Is(NodeKind::QUERY) || node.Is(NodeKind::SET_OPERATION)) {
		return;
	}
	if (node.Is(NodeKind::CALL) && node.name == "NOT") {
		return;
	}
	if (in_filter && node.Is(NodeKind::OR)) {
		return;
	}
	if (node.Is(NodeKind::CALL) && node.name.empty() && arm_out) {
		// A case arm: its conditions quantify the bridges only they read; its value joins them LEFT.
		for (auto &child : node.children) {
			if (!child->Is(NodeKind::FILTERS)) {
				CollectMemberReads(*child, *arm_out, in_filter, arm_out);
			}
		}
		return;
	}
	if (in_filter && IsEquality(node)) {
		// An equality that binds a value variable to a bridge member reads a join of that variable's own.
		for (int side = 0; side < 2; side++) {
			auto &var = *node.children[side];
			if (var.Is(NodeKind::VARIABLE) && var.value == "Primitive" && ReadsBridge(*node.children[1 - side])) {
				return;
			}
		}
	}
	if (node.Is(NodeKind::MEMBER)) {
		out.emplace(node.value, node.name);
	}
	for (auto &child : node.children) {
		CollectMemberReads(*child, out, in_filter, arm_out);
	}
}

bool Binder::ReadsBridge(const AstNode &member) const {
	if (!member.Is(NodeKind::MEMBER)) {
		return false;
	}
	auto it = variables.find(member.value);
	if (it == variables.end() || it->second.is_value || !it->second.concept_entry || it->second.is_relation ||
	    it->second.cte_backed) {
		return false;
	}
	auto entry = catalog.FindMember(it->second.concept_name, member.name);
	return entry && (entry->storage.kind == StorageMapping::Kind::JT || entry->storage.kind == StorageMapping::Kind::JV);
}

bool Binder::ReadsUnsharedBridge(const AstNode &condition) const {
	if (condition.Is(NodeKind::QUERY) || condition.Is(NodeKind::SET_OPERATION)) {
		return false;
	}
	if (condition.Is(NodeKind::MEMBER)) {
		auto it = variables.find(condition.value);
		if (it != variables.end() && !it->second.pending && !it->second.is_value && it->second.concept_entry &&
		    !it->second.is_relation && !it->second.cte_backed && it->second.frame == frames.size() - 1 &&
		    !frames.back().outer_member_reads.count({condition.value, condition.name})) {
			auto entry = catalog.FindMember(it->second.concept_name, condition.name);
			if (entry && (entry->storage.kind == StorageMapping::Kind::JT ||
			              entry->storage.kind == StorageMapping::Kind::JV)) {
				return true;
			}
		}
	}
	for (auto &child : condition.children) {
		if (ReadsUnsharedBridge(*child)) {
			return true;
		}
	}
	return false;
}

void Binder::UnifyValueVariables(std::vector<const AstNode *> &filters) {
	// A value variable is bound by the first top-level equality whose other side does not mention an unbound value
	// variable; that equality is consumed. Disjunctions and negations never bind.
	bool progress = true;
	while (progress) {
		progress = false;
		for (size_t i = 0; i < filters.size() && !progress; i++) {
			auto &f = *filters[i];
			if (!IsEquality(f)) {
				continue;
			}
			for (int side = 0; side < 2 && !progress; side++) {
				auto &var_node = *f.children[side];
				auto &other = *f.children[1 - side];
				if (!var_node.Is(NodeKind::VARIABLE) || var_node.value != "Primitive") {
					continue;
				}
				auto &var = LookUpVariable(var_node.name, var_node);
				if (var.binding) {
					continue;
				}
				std::set<std::string> used;
				CollectVariables(other, used, false);
				bool ready = true;
				for (auto &name : used) {
					auto it = variables.find(name);
					if (it != variables.end() && it->second.is_value && !it->second.binding) {
						ready = false;
					}
				}
				if (!ready) {
					continue;
				}
				// A variable bound to a bridge member stands for a value of its own: a join of its own, apart from
				// the member's plain reads and from other variables (and from the values a membership test names).
				bool bridge = ReadsBridge(other);
				fresh_bridge_joins = bridge;
				var.binding = BindValue(other, BindPosition::VALUE);
				fresh_bridge_joins = false;
				var.binding_frame = frames.size() - 1;
				if (bridge) {
					// The bridge's own join holds a row only where the value is there.
					filters.erase(filters.begin() + static_cast<std::ptrdiff_t>(i));
				} else if (other.Is(NodeKind::MEMBER)) {
					// A missing value binds nothing: the equality still asks that the member has a value.
					auto presence = std::unique_ptr<AstNode>(new AstNode());
					presence->kind = static_cast<uint32_t>(NodeKind::IS_NOT_NULL);
					presence->name = "IS NOT NULL";
					presence->offset = other.offset;
					presence->children.push_back(CopyAst(other));
					filters[i] = presence.get();
					implied_nodes.push_back(std::move(presence));
				} else {
					filters.erase(filters.begin() + static_cast<std::ptrdiff_t>(i));
				}
				progress = true;
			}
		}
	}
}

static bool ContainsAggregate(const AstNode &node, size_t depth = 0) {
	if (depth > MAX_AST_DEPTH) {
		return false;
	}
	if (node.Is(NodeKind::QUERY) || node.Is(NodeKind::SET_OPERATION)) {
		return false; // an embedded query aggregates on its own
	}
	if (node.Is(NodeKind::CALL) && (node.name == "count" || node.name == "sum" || node.name == "min" ||
	                                node.name == "max" || node.name == "avg" || node.name == "product" ||
	                                node.name == "string_join" || node.name == "median" || node.name == "mode" ||
	                                node.name == "entropy" || node.name == "stddev_samp" ||
	                                node.name == "stddev_pop" || node.name == "var_pop" || node.name == "var_samp" ||
	                                node.name == "approx_count_distinct")) {
		return true;
	}
	for (auto &child : node.children) {
		if (ContainsAggregate(*child, depth + 1)) {
			return true;
		}
	}
	return false;
}

static bool HasQueryLevelAggregate(const Expr &e) {
	if (e.type == ExprType::AGGREGATE || e.type == ExprType::GROUPING) {
		return true;
	}
	for (auto &a : e.args) {
		if (HasQueryLevelAggregate(*a)) {
			return true;
		}
	}
	return false; // a subquery aggregates on its own
}

static bool IsExistsTest(const AstNode &node) {
	return node.Is(NodeKind::OPERATOR) && (node.name == "!=" || node.name == "==") && node.children.size() == 2 &&
	       node.children[0]->Is(NodeKind::CALL) && node.children[0]->name == "count" &&
	       node.children[1]->Is(NodeKind::CONSTANT) && node.children[1]->value == "0";
}

void Binder::BindFilter(const AstNode &filter) {
	auto &select = *Current().select;
	size_t sources_before = select.sources.size();
	auto bound = BindValue(filter, BindPosition::FILTER);
	if (bound->type == ExprType::CONSTANT && bound->text == "TRUE") {
		return; // the always-true placeholder of an ungrouped top-k
	}
	// A condition on an optional variable belongs to its LEFT JOIN; joins it needed become LEFT joins too.
	std::set<std::string> used;
	CollectVariables(filter, used, true);
	size_t target = 0;
	bool optional = false;
	for (auto &name : used) {
		auto it = variables.find(name);
		if (it != variables.end() && it->second.optional && it->second.frame == frames.size() - 1) {
			optional = true;
			target = std::max(target, it->second.source);
		}
	}
	if (optional) {
		for (size_t i = sources_before; i < select.sources.size(); i++) {
			select.sources[i].join = JoinType::LEFT;
			target = std::max(target, i);
		}
		auto &src = select.sources[target];
		if (src.join != JoinType::FROM) {
			src.on = src.on ? Expr::Make(ExprType::AND, "", std::move(src.on), std::move(bound)) : std::move(bound);
			return;
		}
		// Nothing stands before the optional variable: its condition filters the rows like any other.
	}
	// Only an aggregate of this query makes a HAVING condition; one bound as a (correlated) scalar subquery is a
	// value of each row like any other.
	if (ContainsAggregate(filter) && !IsExistsTest(filter) && HasQueryLevelAggregate(*bound)) {
		select.having.push_back(std::move(bound));
	} else {
		select.where.push_back(std::move(bound));
	}
}

void Binder::BindGrouping(const AstNode &section) {
	auto &select = *Current().select;
	select.rollup = section.name == "rollup";
	for (auto &key : section.children) {
		// DuckDB reads a constant key as a position, and a key holding an aggregate cannot group.
		if (key->Is(NodeKind::CONSTANT) || ContainsAggregate(*key)) {
			continue;
		}
		select.group_by.push_back(BindValue(*key, BindPosition::VALUE));
	}
	Current().grouped = !select.group_by.empty() || select.rollup;
	Current().grouping = &section;
}

bool Binder::NavigatesThroughKey(const AstNode &variable) const {
	if (variable.children.size() != 1) {
		return false;
	}
	const AstNode *read = variable.children[0].get();
	if (read->Is(NodeKind::NAMED) && read->children.size() == 1) {
		read = read->children[0].get();
	}
	auto from = read->Is(NodeKind::MEMBER) ? variables.find(read->value) : variables.end();
	if (from == variables.end() || !from->second.concept_entry || from->second.is_relation ||
	    from->second.cte_backed) {
		return false;
	}
	auto entry = catalog.FindMember(from->second.concept_name, read->name);
	return entry &&
	       (entry->storage.kind == StorageMapping::Kind::FK || entry->storage.kind == StorageMapping::Kind::COLUMN);
}

void Binder::ReachedByNavigation(const AstNode *concepts, std::set<std::string> &names, bool skip_aggregates) const {
	// A variable reached by navigation from another (its path child reads that one) is mentioned wherever the
	// navigated variable is: add the variables the paths of `names` read, until nothing new comes.
	if (!concepts) {
		return;
	}
	for (bool grew = true; grew;) {
		grew = false;
		for (auto &c : concepts->children) {
			if (!names.count(c->name)) {
				continue;
			}
			for (auto &child : c->children) {
				auto before = names.size();
				CollectVariables(*child, names, skip_aggregates);
				grew = grew || names.size() != before;
			}
		}
	}
}

std::unique_ptr<Select> Binder::BindQueryNode(const AstNode &query, bool nested) {
	if (!query.Is(NodeKind::QUERY)) {
		ThrowInvalid("malformed AST: expected a query node [9,...] at offset " + std::to_string(query.offset) +
		             ", found kind " + std::to_string(query.kind));
	}
	auto result = std::unique_ptr<Select>(new Select());
	PushFrame(result.get());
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
	Current().filters = filters;
	if (cte_section) {
		BindCtes(*cte_section);
	}
	// Variables used outside aggregates get a source here; a variable met only inside an aggregate belongs to
	// that aggregate's own subquery.
	auto &uses = Current().outer_uses;
	if (filters) {
		for (auto &f : filters->children) {
			CollectFilterVariables(*f, uses);
		}
	}
	for (auto *section : {projections, grouping, options}) {
		if (section) {
			CollectVariables(*section, uses, true, true);
		}
	}
	// Navigations read in a case arm's value and nowhere outside the arms: they join LEFT, so that a row they miss
	// finds the value missing and takes the next arm.
	std::set<std::string> in_arm_values;
	if (projections && concepts) {
		// A case arm quantifies (in its conditions) or joins LEFT (in its value) only the navigations that nothing
		// else reads; a plain variable it reads is the query's own, as anywhere in a projection.
		std::set<std::string> in_arms;
		std::function<void(const AstNode &)> arms = [&](const AstNode &node) {
			if (node.Is(NodeKind::CALL) && node.name.empty()) {
				for (auto &child : node.children) {
					CollectVariables(*child, in_arms, true, true);
					if (!child->Is(NodeKind::FILTERS)) {
						CollectVariables(*child, in_arm_values, true, true);
					}
				}
			}
			for (auto &child : node.children) {
				arms(*child);
			}
		};
		arms(*projections);
		for (auto &c : concepts->children) {
			if (c->children.empty() && in_arms.count(c->name)) {
				uses.insert(c->name);
			}
		}
		ReachedByNavigation(concepts, in_arm_values, true);
	}
	if (filters) {
		// A variable that a filter tests only under "|" or a negation is quantified there, unless an aggregate
		// reads it too: then it is a variable of the query, and the filter restricts the rows aggregated.
		std::set<std::string> in_aggregates;
		// An exists test quantifies what only it mentions, as a negation does; what an aggregate of the query reads
		// as well is a variable of the query, whose rows the test restricts.
		std::set<std::string> in_exists_tests, in_query_aggregates;
		// count() without an argument counts the query's rows: it reads every variable the filters test.
		bool counts_rows = false;
		const AstNode *section = nullptr;
		std::function<void(const AstNode &, bool)> scan = [&](const AstNode &node, bool in_exists) {
			if (IsExistsTest(node)) {
				if (section == filters) {
					CollectVariables(node, in_exists_tests, false);
				}
				in_exists = true;
			}
			if (node.Is(NodeKind::CALL) && IsAggregateName(node.name)) {
				bool has_argument = false;
				for (auto &child : node.children) {
					if (!child->Is(NodeKind::GROUPING)) {
						CollectVariables(*child, in_aggregates, false);
						if (!in_exists) {
							CollectVariables(*child, in_query_aggregates, false);
						}
					}
					has_argument = has_argument || !(child->Is(NodeKind::GROUPING) || child->Is(NodeKind::FILTERS) ||
					                                 child->Is(NodeKind::CONSTANT));
				}
				counts_rows = counts_rows || (node.name == "count" && !has_argument);
				return;
			}
			for (auto &child : node.children) {
				scan(*child, in_exists);
			}
		};
		for (auto *scanned : {filters, projections, grouping, options}) {
			section = scanned;
			if (section) {
				scan(*section, false);
			}
		}
		for (auto &name : in_exists_tests) {
			if (in_query_aggregates.count(name)) {
				uses.insert(name);
			}
		}
		std::set<std::string> in_filters;
		for (auto &f : filters->children) {
			CollectVariables(*f, in_filters, true, false);
		}
		// A navigation a filter reads tests the variable it starts from.
		ReachedByNavigation(concepts, in_filters, false);
		if (counts_rows) {
			// Not those met only under a negation: "no such row" never adds rows to count.
			std::set<std::string> outside_negations;
			for (auto &f : filters->children) {
				CollectVariables(*f, outside_negations, true, true);
			}
			// Navigations keep their own scope in each disjunct.
			if (concepts) {
				for (auto &c : concepts->children) {
					if (c->children.empty() && outside_negations.count(c->name)) {
						uses.insert(c->name);
					}
				}
			}
		}
		for (auto &name : in_filters) {
			if (in_aggregates.count(name)) {
				uses.insert(name);
			}
		}
	}
	if (concepts) {
		// A variable reached by navigation from another (its path child reads that one) is used wherever the
		// navigated variable is.
		ReachedByNavigation(concepts, uses, true);
		for (auto &c : concepts->children) {
			DeclareVariable(*c, false);
		}
		std::set<std::string> all_uses;
		for (auto *section : {filters, projections}) {
			if (section) {
				CollectVariables(*section, all_uses, false);
			}
		}
		// As for `uses`: a variable reached by navigation from another is mentioned wherever the navigated one is.
		ReachedByNavigation(concepts, all_uses, false);
		// The target of an optional membership is LEFT JOINed when that membership binds.
		std::set<std::string> optional_targets;
		if (filters) {
			for (auto &f : filters->children) {
				if (f->Is(NodeKind::MEMBERSHIP) && f->children.size() > 1 && f->children[1]->name == "optional" &&
				    f->children[0]->Is(NodeKind::CONSTANT)) {
					optional_targets.insert(f->children[0]->value);
				}
			}
		}
		// An optional variable cannot open the FROM list: a LEFT JOIN keeps the rows of what stands before it, so
		// optional variables met before any other source join after the rest.
		std::vector<Variable *> delayed;
		// A variable reached by navigation joins on the key its path reads, so the variables that path reads are
		// placed first, whatever order the concepts section lists them in.
		std::map<std::string, const AstNode *> listed;
		for (auto &c : concepts->children) {
			listed.emplace(c->name, c.get());
		}
		std::set<std::string> placed;
		std::set<std::string> placing;
		std::function<void(const AstNode &)> place = [&](const AstNode &c) {
			if (placed.count(c.name)) {
				return;
			}
			if (placing.count(c.name)) {
				ThrowBinder("variable \"" + Excerpt(c.name) + "\" is reached by navigation from itself (offset " +
				            std::to_string(c.offset) + ")");
			}
			auto &var = variables.at(c.name);
			if (var.is_value || var.frame != frames.size() - 1 || var.node != &c) {
				placed.insert(c.name);
				return; // a value variable, or one shared with an enclosing query
			}
			if (placing.size() >= MAX_AST_DEPTH) {
				ThrowBinder("navigation between variables nests deeper than " + std::to_string(MAX_AST_DEPTH) +
				            " levels (offset " + std::to_string(c.offset) + ")");
			}
			placing.insert(c.name);
			std::set<std::string> reads;
			for (auto &child : c.children) {
				CollectVariables(*child, reads, false);
			}
			for (auto &name : reads) {
				auto it = listed.find(name);
				if (name != c.name && it != listed.end()) {
					place(*it->second);
				}
			}
			placing.erase(c.name);
			placed.insert(c.name);
			// A navigation from a variable of the query is a value of the query's rows, even when only aggregates
			// read it: it joins here, LEFT so that the rows it misses stay for the other projections.
			bool navigates_from_query = !reads.empty();
			for (auto &name : reads) {
				auto it = variables.find(name);
				navigates_from_query = navigates_from_query && name != c.name && it != variables.end() &&
				                       !it->second.is_value && !it->second.pending && !it->second.deferred &&
				                       !it->second.walk && it->second.frame == frames.size() - 1 &&
				                       placed.count(name);
			}
			// Only a navigation through a key column of the source's own row reaches at most one entity; one
			// through a bridge may reach several, and stays quantified where it is read.
			bool functional = NavigatesThroughKey(c);
			bool arm_value = in_arm_values.count(c.name) > 0;
			if (!nested && !uses.count(c.name) && all_uses.count(c.name) && navigates_from_query &&
			    (functional || arm_value) && !Current().select->sources.empty()) {
				// Joined LEFT, yet not optional: conditions on it filter the rows, in WHERE. A case arm's value may
				// reach several entities through a bridge; the bridge then joins LEFT too.
				var.optional = true;
				left_bridge_joins = arm_value && !functional;
				AddVariableSource(var);
				left_bridge_joins = false;
				var.optional = false;
			} else if (!nested && !uses.count(c.name) && all_uses.count(c.name)) {
				var.pending = true;
			} else if (optional_targets.count(c.name) && c.children.empty()) {
				var.optional = true;
				var.deferred = true;
			} else if (var.optional && Current().select->sources.empty()) {
				delayed.push_back(&var);
			} else {
				AddVariableSource(var);
			}
		};
		for (auto &c : concepts->children) {
			place(*c);
		}
		for (auto *var : delayed) {
			AddVariableSource(*var);
		}
		BindWalkLinks();
	}
	for (auto *section : {filters, projections, grouping, options}) {
		if (section) {
			CollectMemberReads(*section, Current().outer_member_reads, section == filters,
			                   &Current().arm_member_reads);
		}
	}
	// Typed value variables are not listed among the concepts: they are declared where they are first met.
	std::function<void(const AstNode &)> declare_values = [&](const AstNode &node) {
		if (node.Is(NodeKind::VARIABLE) && node.value == "Primitive") {
			DeclareVariable(node, false);
			return;
		}
		if (node.Is(NodeKind::QUERY) || node.Is(NodeKind::SET_OPERATION)) {
			return; // an embedded query declares its own
		}
		for (auto &child : node.children) {
			declare_values(*child);
		}
	};
	for (auto *section : {filters, projections, grouping, options}) {
		if (section) {
			declare_values(*section);
		}
	}
	std::vector<const AstNode *> filter_nodes;
	if (filters) {
		for (auto &f : filters->children) {
			FlattenAnd(*f, filter_nodes);
		}
	}
	UnifyValueVariables(filter_nodes);
	// Value memberships first (they bind value variables), then plain conditions, then those over aggregates and
	// the per-partition cuts, which may read what the plain ones joined.
	std::vector<const AstNode *> later;
	// Graph-algorithm calls bind with them: they bind the value variables of their result columns, which the
	// grouping may then use (component sizes, degree histograms).
	for (auto *f : filter_nodes) {
		if (f->Is(NodeKind::VALUE_MEMBERSHIP) || IsGraphAlgorithmNode(*f)) {
			BindFilter(*f);
		}
	}
	if (grouping) {
		BindGrouping(*grouping);
	}
	for (auto *f : filter_nodes) {
		if (f->Is(NodeKind::MEMBERSHIP) && f->children.size() > 1 && f->children[1]->name == "optional") {
			BindFilter(*f);
		}
	}
	for (auto *f : filter_nodes) {
		if (f->Is(NodeKind::VALUE_MEMBERSHIP) || IsGraphAlgorithmNode(*f) ||
		    (f->Is(NodeKind::MEMBERSHIP) && f->children.size() > 1 && f->children[1]->name == "optional")) {
			continue;
		}
		if (f->Is(NodeKind::CALL) && IsTopKName(f->name)) {
			later.push_back(f);
		} else if (ContainsAggregate(*f) && !IsExistsTest(*f)) {
			later.push_back(f);
		} else {
			BindFilter(*f);
		}
	}
	for (auto *f : later) {
		if (f->Is(NodeKind::CALL) && IsTopKName(f->name)) {
			BindGroupedTopK(*f);
		} else {
			BindFilter(*f);
		}
	}
	if (projections) {
		BindProjections(*projections);
	}
	if (options) {
		BindOptions(*options);
	}
	// A grouping whose aggregates all became subqueries only removes duplicate rows.
	auto &select = *Current().select;
	if (!select.group_by.empty() && !select.rollup) {
		bool has_aggregate = !select.having.empty();
		std::function<void(const Expr &)> scan = [&](const Expr &e) {
			if (e.type == ExprType::AGGREGATE || e.type == ExprType::GROUPING) {
				has_aggregate = true;
			}
			for (auto &a : e.args) {
				scan(*a);
			}
		};
		for (auto &p : select.projections) {
			scan(*p.expr);
		}
		for (auto &o : select.order_by) {
			scan(*o.expr);
		}
		if (!has_aggregate) {
			// One row per group: a key that no projection shows (an entity of which only a member is shown)
			// still tells rows apart, so it joins the projected values in DISTINCT ON.
			bool keys_shown = true;
			for (auto &key : select.group_by) {
				bool shown = false;
				for (auto &p : select.projections) {
					auto &e = *p.expr;
					shown = shown || (key->type == ExprType::COLUMN && e.type == ExprType::COLUMN &&
					                  e.source == key->source && e.outer == key->outer && e.column == key->column);
				}
				keys_shown = keys_shown && shown;
			}
			// A distinct the query itself asks for is over the values shown, whatever the keys.
			if (!keys_shown && !select.distinct) {
				for (auto &p : select.projections) {
					if (p.expr->type != ExprType::CONSTANT && p.expr->type != ExprType::WINDOW) {
						select.group_by.push_back(p.expr->Copy());
					}
				}
				select.distinct_on = std::move(select.group_by);
			}
			select.group_by.clear();
			select.distinct = true;
		}
	}
	PopFrame();
	return result;
}

std::unique_ptr<Select> Binder::BindSetOperation(const AstNode &node) {
	static const std::set<std::string> operators = {"UNION", "UNION ALL", "INTERSECT", "EXCEPT"};
	if (!operators.count(node.value)) {
		ThrowInvalid("malformed AST: unknown set operation \"" + Excerpt(node.value) + "\" at offset " +
		             std::to_string(node.offset));
	}
	auto result = std::unique_ptr<Select>(new Select());
	result->set_operator = node.value;
	for (auto &member : node.children) {
		if (member->Is(NodeKind::PROJECTIONS)) {
			continue; // names come from the first member
		}
		// Members are independent queries: their aliases do not see each other.
		auto saved = std::move(variables);
		auto saved_ctes = ctes;
		variables.clear();
		auto frames_saved = std::move(frames);
		frames.clear();
		if (member->Is(NodeKind::SET_OPERATION)) {
			result->members.push_back(BindSetOperation(*member));
		} else {
			result->members.push_back(BindQueryNode(*member, false));
		}
		frames = std::move(frames_saved);
		variables = std::move(saved);
		ctes = saved_ctes;
	}
	if (result->members.empty()) {
		ThrowInvalid("malformed AST: a set operation needs at least one member at offset " +
		             std::to_string(node.offset));
	}
	return result;
}

BindResult Binder::BindRoot(const AstNode &root) {
	BindResult result;
	if (root.Is(NodeKind::SET_OPERATION)) {
		result.select = BindSetOperation(root);
	} else {
		result.select = BindQueryNode(root, false);
	}
	result.contradiction = contradiction;
	return result;
}

// --- options: the ungrouped top-k cut and ordering ---

void Binder::BindOptions(const AstNode &section) {
	auto &select = *Current().select;
	std::string kind = "top";
	std::string limit;
	bool has_limit = false;
	std::vector<const AstNode *> keys;
	for (auto &option : section.children) {
		if (option->Is(NodeKind::CONSTANT) && option->name == "limit") {
			limit = BindLimit(option->value, *option);
			has_limit = true;
		} else if (option->Is(NodeKind::CONSTANT) && option->name == "limit_kind") {
			kind = option->value;
		} else if (option->Is(NodeKind::CALL) &&
		           (option->name == "sort_key_ASC" || option->name == "sort_key_DESC")) {
			keys.push_back(option.get());
		} else {
			Unsupported(*option, "query option");
		}
	}
	if (kind != "top" && kind != "bottom" && kind != "top_distinct" && kind != "bottom_distinct") {
		ThrowInvalid("malformed AST: unknown limit_kind \"" + Excerpt(kind) + "\"");
	}
	bool reverse = kind == "bottom" || kind == "bottom_distinct";
	if (kind == "top_distinct" || kind == "bottom_distinct") {
		select.distinct = true;
	}
	std::vector<OrderKey> order;
	for (auto *key : keys) {
		if (key->children.size() != 1) {
			ThrowInvalid("malformed AST: a sort key takes one expression at offset " + std::to_string(key->offset));
		}
		if (key->children[0]->Is(NodeKind::CONSTANT)) {
			continue; // a constant key orders nothing, and must never read as a column position
		}
		bool desc = key->name == "sort_key_DESC";
		order.push_back({BindValue(*key->children[0], BindPosition::VALUE), desc != reverse});
	}
	// The cut's own ordering governs the rows; ordering from rank projections follows it.
	for (auto &o : select.order_by) {
		order.push_back(std::move(o));
	}
	select.order_by = std::move(order);
	if (has_limit) {
		select.limit = limit;
	}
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

bool Binder::FixedByGroupingEntity(const AstNode &value) const {
	// A member held in an entity's own row has one value per group when the query groups by that entity, or by an
	// entity that reaches it through single-valued members only (per(p) beside p.employer.name): the grouped
	// entity's identity fixes every row such a chain leads to. A many-valued step (a bridge) fixes nothing.
	auto &frame = frames.back();
	if (!frame.grouping || frame.select->rollup || !value.Is(NodeKind::MEMBER)) {
		return false;
	}
	auto plain_entity = [&](const std::string &name) -> const Variable * {
		auto it = variables.find(name);
		if (it == variables.end() || !it->second.concept_entry || it->second.is_value || it->second.is_relation ||
		    it->second.cte_backed || it->second.walk) {
			return nullptr;
		}
		return &it->second;
	};
	auto *var = plain_entity(value.value);
	if (!var) {
		return false;
	}
	auto entry = catalog.FindMember(var->concept_name, value.name);
	if (!entry || entry->storage.IsBridge()) {
		return false;
	}
	// Walk back from the member's entity along functional navigations; each entity on the way, and the key path
	// that reaches it (per(p.dept) beside p.dept.name), may be what the query groups by.
	std::string name = value.value;
	for (std::set<std::string> seen; var && seen.insert(name).second;) {
		auto *node = var->node;
		bool functional = node && NavigatesThroughKey(*node);
		auto path = functional ? PrintAst(*node->children[0]) : std::string();
		for (auto &key : frame.grouping->children) {
			if ((key->Is(NodeKind::VARIABLE) && key->name == name) || (!path.empty() && PrintAst(*key) == path)) {
				return true;
			}
		}
		if (!functional) {
			return false;
		}
		auto *read = node->children[0].get();
		if (read->Is(NodeKind::NAMED) && read->children.size() == 1) {
			read = read->children[0].get();
		}
		name = read->value;
		var = plain_entity(name);
	}
	return false;
}

void Binder::BindProjections(const AstNode &section) {
	auto &select = *Current().select;
	std::vector<const AstNode *> items;
	for (auto &p : section.children) {
		// DISTINCT over one or more values: SELECT DISTINCT with each value a column.
		if (p->Is(NodeKind::CALL) && p->name == "distinct") {
			select.distinct = true;
			for (auto &child : p->children) {
				items.push_back(child.get());
			}
		} else {
			items.push_back(p.get());
		}
	}
	std::map<std::string, int> name_counts;
	for (auto *p : items) {
		// An alias takes its name too: an unaliased read of the same name is told apart by its variable.
		name_counts[p->Is(NodeKind::NAMED) ? p->name : CandidateName(*p)]++;
	}
	bool single = items.size() == 1;
	for (size_t i = 0; i < items.size(); i++) {
		auto &p = *items[i];
		Projection proj;
		if (p.Is(NodeKind::NAMED)) {
			if (p.children.size() != 1) {
				ThrowInvalid("malformed AST: a named value [7,...] takes exactly one child at offset " +
				             std::to_string(p.offset));
			}
			proj.expr = BindValue(*p.children[0], BindPosition::PROJECTION);
			proj.alias = p.name;
			proj.has_alias = true;
		} else {
			proj.expr = BindValue(p, BindPosition::PROJECTION);
			bool value_variable = p.Is(NodeKind::VARIABLE) && p.value == "Primitive";
			bool rank = p.Is(NodeKind::CALL) && (p.name == "rank" || p.name == "dense_rank" ||
			                                     p.name == "percent_rank" || p.name == "cume_dist" ||
			                                     p.name == "row_number");
			if (rank) {
				proj.alias = "rank_" + std::to_string(i);
				proj.has_alias = true;
			} else if (!single || value_variable) {
				// A lone unaliased projection keeps DuckDB's own name: callers cut its expression out of the text.
				auto name = CandidateName(p);
				bool entity = p.Is(NodeKind::MEMBER) || (p.Is(NodeKind::VARIABLE) && p.value != "Primitive");
				if (entity && name_counts[name] > 1) {
					name = (p.Is(NodeKind::MEMBER) ? p.value : p.name) + "_" + name;
				}
				proj.alias = name;
				proj.has_alias = true;
			}
		}
		if (FixedByGroupingEntity(p.Is(NodeKind::NAMED) ? *p.children[0] : p)) {
			// Grouping by it as well keeps every group as it is.
			auto &e = *proj.expr;
			bool listed = false;
			for (auto &key : select.group_by) {
				listed = listed || (e.type == ExprType::COLUMN && key->type == ExprType::COLUMN &&
				                    key->source == e.source && key->outer == e.outer && key->column == e.column);
			}
			if (!listed) {
				select.group_by.push_back(e.Copy());
			}
		}
		select.projections.push_back(std::move(proj));
	}
	// A name the compiler chose never repeats another column's name (DuckDB compares them without regard to
	// case): the later one takes the first free suffix, as a data frame names a repeated column.
	size_t base = select.projections.size() - items.size();
	std::set<std::string> taken;
	for (auto &proj : select.projections) {
		if (proj.has_alias) {
			taken.insert(LowerAscii(proj.alias));
		}
	}
	std::set<std::string> seen;
	for (size_t i = 0; i < items.size(); i++) {
		auto &proj = select.projections[base + i];
		if (!proj.has_alias) {
			continue;
		}
		auto lower = LowerAscii(proj.alias);
		if (seen.insert(lower).second) {
			continue;
		}
		if (items[i]->Is(NodeKind::NAMED)) {
			continue; // the user's own name stands as written
		}
		for (size_t n = 1;; n++) {
			auto candidate = proj.alias + "_" + std::to_string(n);
			if (!taken.count(LowerAscii(candidate))) {
				proj.alias = candidate;
				taken.insert(LowerAscii(candidate));
				seen.insert(LowerAscii(candidate));
				break;
			}
		}
	}
}

} // namespace lumo
