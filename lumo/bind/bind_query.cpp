// lumo: the binder's query node: its sections, where each variable is used, the sources the variables join as,
// value-variable unification, filters and grouping.
#include "lumo/bind/binder.hpp"

#include <algorithm>

#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/graph/graph_call.hpp"

namespace lumo {

using namespace ir;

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

static bool IsAggregateCall(const AstNode &node) {
	return node.Is(NodeKind::CALL) && (node.name == "count" || node.name == "sum" || node.name == "min" ||
	                                   node.name == "max" || node.name == "avg" || node.name == "product" ||
	                                   node.name == "string_join" || node.name == "median" || node.name == "mode" ||
	                                   node.name == "entropy" || node.name == "stddev_samp" ||
	                                   node.name == "stddev_pop" || node.name == "var_pop" ||
	                                   node.name == "var_samp" || node.name == "approx_count_distinct");
}

static bool ContainsAggregate(const AstNode &node, size_t depth = 0) {
	if (depth > MAX_AST_DEPTH) {
		return false;
	}
	if (node.Is(NodeKind::QUERY) || node.Is(NodeKind::SET_OPERATION)) {
		return false; // an embedded query aggregates on its own
	}
	if (IsAggregateCall(node)) {
		return true;
	}
	for (auto &child : node.children) {
		if (ContainsAggregate(*child, depth + 1)) {
			return true;
		}
	}
	return false;
}

// Whether `e` holds an expression of `type` of this query (a subquery's are its own).
static bool HasQueryLevel(const Expr &e, ExprType type) {
	return e.type == type || std::any_of(e.args.begin(), e.args.end(),
	                                     [&](const std::unique_ptr<Expr> &a) { return HasQueryLevel(*a, type); });
}

static bool HasQueryLevelAggregate(const Expr &e) {
	return HasQueryLevel(e, ExprType::AGGREGATE) || HasQueryLevel(e, ExprType::GROUPING);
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

Binder::QuerySections Binder::ReadQuerySections(const AstNode &query) const {
	QuerySections sections;
	auto &projections = sections.projections, &filters = sections.filters, &grouping = sections.grouping,
	     &concepts = sections.concepts, &cte_section = sections.ctes, &options = sections.options;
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
	return sections;
}

// Variables used outside aggregates get a source here; a variable met only inside an aggregate belongs to that
// aggregate's own subquery.
void Binder::CollectOuterUses(const QuerySections &sections) {
	auto *projections = sections.projections, *filters = sections.filters, *grouping = sections.grouping,
	     *options = sections.options;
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
}

void Binder::CollectCaseArmUses(const QuerySections &sections, std::set<std::string> &in_arm_values) {
	auto *projections = sections.projections, *concepts = sections.concepts;
	auto &uses = Current().outer_uses;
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

void Binder::CollectFilterUses(const QuerySections &sections) {
	auto *projections = sections.projections, *filters = sections.filters, *grouping = sections.grouping,
	     *concepts = sections.concepts, *options = sections.options;
	auto &uses = Current().outer_uses;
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

void Binder::PlaceConceptVariables(const QuerySections &sections, bool nested,
                                   const std::set<std::string> &in_arm_values) {
	auto *projections = sections.projections, *filters = sections.filters, *concepts = sections.concepts;
	auto &uses = Current().outer_uses;
	if (!nested) {
		// A CTE-backed query that the query only compares values with is no variable of the query's rows: each
		// comparison asks for some row of it (EXISTS), so its rows neither repeat nor drop the query's own.
		for (auto &c : concepts->children) {
			if (c->children.empty() && ctes.count(c->value) &&
			    OnlyComparedWith(c->name, {filters, projections, sections.grouping, sections.options}, *concepts)) {
				uses.erase(c->name);
			}
		}
	}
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

void Binder::DeclareSectionReads(const QuerySections &sections) {
	auto *projections = sections.projections, *filters = sections.filters, *grouping = sections.grouping,
	     *options = sections.options;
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
}

// Whether `node` reads a value of the query's rows outside its aggregates (and outside embedded queries) other than
// one of the query's grouping keys, which a grouped condition may read.
static bool ReadsRowsBesideAggregates(const AstNode &node, const std::set<std::string> &keys, size_t depth = 0) {
	if (depth > MAX_AST_DEPTH || node.Is(NodeKind::QUERY) || node.Is(NodeKind::SET_OPERATION) ||
	    IsAggregateCall(node) || (!keys.empty() && keys.count(PrintAst(node)))) {
		return false;
	}
	if (node.Is(NodeKind::VARIABLE) || node.Is(NodeKind::MEMBER)) {
		return true;
	}
	return std::any_of(node.children.begin(), node.children.end(), [&](const std::unique_ptr<AstNode> &c) {
		return ReadsRowsBesideAggregates(*c, keys, depth + 1);
	});
}

// A query that shows aggregates and compares its rows, in a filter, with an aggregate: the rows the filter keeps are
// folded by the shown aggregates, so the filter's aggregates cannot be of the query itself (a HAVING cannot read a
// row). Each is one value over the rows the plain conditions let through: all of them, or those sharing the row's
// value of the aggregate's own keys or of the query's grouping.
static bool FilterAggregatesBesideShownOnes(const AstNode *projections, const AstNode *grouping,
                                            const std::vector<const AstNode *> &conditions) {
	std::set<std::string> keys;
	if (grouping) {
		for (auto &k : grouping->children) {
			keys.insert(PrintAst(*k));
		}
	}
	return projections &&
	       std::any_of(projections->children.begin(), projections->children.end(),
	                   [](const std::unique_ptr<AstNode> &p) { return ContainsAggregate(*p); }) &&
	       std::any_of(conditions.begin(), conditions.end(),
	                   [&](const AstNode *f) { return ReadsRowsBesideAggregates(*f, keys); });
}

void Binder::BindQueryFilters(const QuerySections &sections) {
	auto *filters = sections.filters, *grouping = sections.grouping;
	std::vector<const AstNode *> filter_nodes;
	if (filters) {
		for (auto &f : filters->children) {
			FlattenAnd(*f, filter_nodes);
		}
	}
	UnifyValueVariables(filter_nodes);
	// Value memberships first (they bind value variables), then plain conditions, then those over aggregates and
	// the per-partition cuts, which may read what the plain ones joined.
	std::vector<const AstNode *> later, over_aggregates;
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
			over_aggregates.push_back(f);
		} else {
			BindFilter(*f);
		}
	}
	// Each filter's aggregates are over the rows of the plain conditions, not over those another such filter keeps.
	Current().plain_conditions = Current().select->where.size();
	Current().filter_aggregates_over_rows =
	    FilterAggregatesBesideShownOnes(sections.projections, grouping, over_aggregates);
	for (auto *f : later) {
		if (f->Is(NodeKind::CALL) && IsTopKName(f->name)) {
			BindGroupedTopK(*f);
		} else {
			BindFilter(*f);
		}
	}
	Current().plain_conditions = SIZE_MAX;
	Current().filter_aggregates_over_rows = false;
}

// A grouping whose aggregates all became subqueries only removes duplicate rows.
static void GroupingWithoutAggregatesToDistinct(Select &select) {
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
}

// Each aggregate of this query in `e` (none inside a subquery) computed over all of the query's rows.
static void AggregatesOverAllRows(Expr &e) {
	if (e.type == ExprType::AGGREGATE) {
		e.type = ExprType::WINDOW;
		return;
	}
	for (auto &a : e.args) {
		AggregatesOverAllRows(*a);
	}
}

// An ungrouped query that shows rows, not aggregates, and whose aggregates sit in its filters alone: each row its
// plain conditions let through is compared with the aggregates over all of those rows (the rows whose value is the
// largest, say). A HAVING would fold the rows into one; the aggregates become windows over the whole row set, and
// their conditions QUALIFY conditions. A window the query shows or sorts by, or a cut already in QUALIFY, would be
// computed over the rows before these conditions: such a query is left as it is.
static void FilterAggregatesOverShownRows(Select &select) {
	if (select.having.empty() || !select.group_by.empty() || select.rollup || !select.qualify.empty() ||
	    select.projections.empty()) {
		return;
	}
	bool shows_rows = false;
	for (auto &p : select.projections) {
		if (HasQueryLevelAggregate(*p.expr) || HasQueryLevel(*p.expr, ExprType::WINDOW)) {
			return;
		}
		shows_rows = shows_rows || p.expr->type != ExprType::CONSTANT;
	}
	for (auto &o : select.order_by) {
		if (HasQueryLevelAggregate(*o.expr) || HasQueryLevel(*o.expr, ExprType::WINDOW)) {
			return;
		}
	}
	for (auto &h : select.having) {
		if (HasQueryLevel(*h, ExprType::GROUPING)) {
			return;
		}
	}
	if (!shows_rows) {
		return;
	}
	for (auto &h : select.having) {
		AggregatesOverAllRows(*h);
		select.qualify.push_back(std::move(h));
	}
	select.having.clear();
}

std::unique_ptr<Select> Binder::BindQueryNode(const AstNode &query, bool nested) {
	if (!query.Is(NodeKind::QUERY)) {
		ThrowInvalid("malformed AST: expected a query node [9,...] at offset " + std::to_string(query.offset) +
		             ", found kind " + std::to_string(query.kind));
	}
	auto result = std::unique_ptr<Select>(new Select());
	PushFrame(result.get());
	auto sections = ReadQuerySections(query);
	Current().filters = sections.filters;
	if (sections.ctes) {
		BindCtes(*sections.ctes);
	}
	CollectOuterUses(sections);
	// Navigations read in a case arm's value and nowhere outside the arms: they join LEFT, so that a row they miss
	// finds the value missing and takes the next arm.
	std::set<std::string> in_arm_values;
	if (sections.projections && sections.concepts) {
		CollectCaseArmUses(sections, in_arm_values);
	}
	if (sections.filters) {
		CollectFilterUses(sections);
	}
	if (sections.concepts) {
		PlaceConceptVariables(sections, nested, in_arm_values);
	}
	DeclareSectionReads(sections);
	BindQueryFilters(sections);
	if (sections.projections) {
		BindProjections(*sections.projections);
	}
	if (sections.options) {
		BindOptions(*sections.options);
	}
	FilterAggregatesOverShownRows(*Current().select);
	GroupingWithoutAggregatesToDistinct(*Current().select);
	PopFrame();
	return result;
}

} // namespace lumo
