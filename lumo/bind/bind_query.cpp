// lumo: the binder's query node: its sections, where each variable is used, the sources the variables join as and
// value-variable unification (its filters and grouping bind in bind_filters.cpp).
#include "lumo/bind/binder.hpp"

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

// The (variable, member) pairs that aggregates read (with `in_aggregate`), or that anything else reads.
static void MemberReadsBy(const AstNode &node, bool in_aggregate, std::set<std::pair<std::string, std::string>> &out,
                          bool inside = false, size_t depth = 0) {
	if (depth > MAX_AST_DEPTH || node.Is(NodeKind::QUERY) || node.Is(NodeKind::SET_OPERATION)) {
		return;
	}
	inside = inside || IsAggregateCall(node);
	if (node.Is(NodeKind::MEMBER) && inside == in_aggregate) {
		out.emplace(node.value, node.name);
	}
	for (auto &child : node.children) {
		MemberReadsBy(*child, in_aggregate, out, inside, depth + 1);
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

bool Binder::GroupHoldsSeveralRows(const std::set<std::string> &locals) const {
	auto &frame = frames.back();
	std::set<std::string> keys;
	if (frame.grouping) {
		for (auto &key : frame.grouping->children) {
			if (key->Is(NodeKind::VARIABLE) && key->children.empty()) {
				keys.insert(key->name);
			}
		}
	}
	for (auto &entry : variables) {
		auto &var = entry.second;
		if (var.frame == frames.size() - 1 && !var.pending && !var.is_value && !keys.count(entry.first) &&
		    !locals.count(entry.first) && !EntityFixedByGrouping(entry.first)) {
			return true;
		}
	}
	return false;
}

bool Binder::AggregatesOwnBridgeOfGroup(const AstNode &aggregate, std::set<std::string> &fixed, bool &per_row) const {
	auto &frame = frames.back();
	per_row = false;
	std::set<std::string> keys;
	if (frame.grouping) {
		for (auto &key : frame.grouping->children) {
			if (key->Is(NodeKind::VARIABLE) && key->children.empty()) {
				keys.insert(key->name);
			}
		}
	}
	// An entity the group fixes: one the query groups by, or one such an entity reaches through key columns.
	auto fixed_by_group = [&](const std::string &name) {
		if (keys.count(name)) {
			return true;
		}
		if (!EntityFixedByGrouping(name)) {
			return false;
		}
		fixed.insert(name);
		return true;
	};
	auto many_valued = [&](const AstNode &member) {
		if (ReadsBridge(member)) {
			return true;
		}
		auto &var = variables.at(member.value);
		auto entry = !var.is_value && var.concept_entry && !var.is_relation && !var.cte_backed
		                 ? catalog.FindMember(var.concept_name, member.name)
		                 : nullptr;
		return entry && entry->storage.kind == StorageMapping::Kind::FKT;
	};
	// An entity of the query's rows that the group does not fix (a navigation through a bridge, or a group by a
	// value) makes several rows of one group: the member's values count once for each of them, read by each row.
	per_row = GroupHoldsSeveralRows({});
	// A member that a navigation of the query's rows goes through is read by those rows (the navigation's target
	// and the member's value are one), not by the aggregate alone.
	auto navigated_by_rows = [&](const AstNode &member) {
		for (auto &entry : variables) {
			auto &var = entry.second;
			if (var.frame != frames.size() - 1 || !var.node || var.node->children.size() != 1 ||
			    !frame.outer_uses.count(entry.first)) {
				continue;
			}
			const AstNode *read = var.node->children[0].get();
			if (read->Is(NodeKind::NAMED) && read->children.size() == 1) {
				read = read->children[0].get();
			}
			if (read->Is(NodeKind::MEMBER) && read->value == member.value && read->name == member.name) {
				return true;
			}
		}
		return false;
	};
	bool own_bridge = false, other_variable = false;
	// Read row by row, the member's entity need only be one of the query's rows; the group need not fix it.
	auto of_group = [&](const std::string &name) {
		return fixed_by_group(name) ||
		       (per_row && variables.count(name) && variables.at(name).frame == frames.size() - 1);
	};
	std::function<void(const AstNode &, size_t)> visit = [&](const AstNode &node, size_t depth) {
		if (depth > MAX_AST_DEPTH || node.Is(NodeKind::QUERY) || node.Is(NodeKind::SET_OPERATION) ||
		    node.Is(NodeKind::GROUPING)) {
			other_variable = other_variable || depth > MAX_AST_DEPTH || !node.Is(NodeKind::GROUPING);
			return;
		}
		if (node.Is(NodeKind::VARIABLE) && node.value != "Primitive") {
			other_variable = other_variable || !of_group(node.name);
		} else if (node.Is(NodeKind::VARIABLE) || (node.Is(NodeKind::MEMBER) && !variables.count(node.value))) {
			other_variable = true;
		} else if (node.Is(NodeKind::MEMBER)) {
			auto &var = variables.at(node.value);
			other_variable = other_variable || var.frame != frames.size() - 1 || !of_group(node.value);
			own_bridge =
			    own_bridge || (many_valued(node) && frame.aggregate_member_reads.count({node.value, node.name}) &&
			                   !navigated_by_rows(node));
		}
		for (auto &child : node.children) {
			visit(*child, depth + 1);
		}
	};
	for (auto &child : aggregate.children) {
		visit(*child, 0);
	}
	return own_bridge && !other_variable;
}

bool Binder::ReadsUnsharedBridge(const AstNode &condition) const {
	if (condition.Is(NodeKind::QUERY) || condition.Is(NodeKind::SET_OPERATION)) {
		return false;
	}
	if (condition.Is(NodeKind::CALL) && IsAggregateName(condition.name)) {
		// An aggregate reads its bridges over its own rows (the tags of each group's people): only its grouping
		// keys are read where the condition stands.
		for (auto &child : condition.children) {
			if (child->Is(NodeKind::GROUPING) && ReadsUnsharedBridge(*child)) {
				return true;
			}
		}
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
	// variable and is not an embedded query; that equality is consumed. Disjunctions and negations never bind.
	// A value variable that a top-level relationship call gives its value is never bound to an entity of another
	// concept (the rows of an embedded query, x == <query>, read as a concept of their own): the equality tests it.
	std::set<std::string> given_by_relationship;
	for (auto *f : filters) {
		if (f->Is(NodeKind::VALUE_MEMBERSHIP)) {
			for (auto &child : f->children) {
				if (child->Is(NodeKind::VARIABLE) && child->value == "Primitive") {
					given_by_relationship.insert(child->name);
				}
			}
		}
	}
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
				// `x == <query>` asks whether x is among the query's values: it tests x, it never gives x a value.
				if (var.binding || other.Is(NodeKind::QUERY) || other.Is(NodeKind::SET_OPERATION)) {
					continue;
				}
				if (given_by_relationship.count(var_node.name) && other.Is(NodeKind::VARIABLE) &&
				    other.value != "Primitive") {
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
	// navigated variable is: add the variables the paths of `names` read, until nothing new comes. A walk's bound
	// ends are mentioned wherever the walk is.
	if (!concepts) {
		return;
	}
	for (bool grew = true; grew;) {
		grew = false;
		for (auto &c : concepts->children) {
			if (!names.count(c->name)) {
				continue;
			}
			auto before = names.size();
			for (auto &child : c->children) {
				CollectVariables(*child, names, skip_aggregates);
			}
			WalkEndNames(*c, names);
			grew = grew || names.size() != before;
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
	// A navigation an arm reads starts from a plain variable, which the arm reads as well: `where(p.dept.head.active)
	// .select(...)` tests each person's department head.
	ReachedByNavigation(concepts, in_arms, true);
	for (auto &c : concepts->children) {
		if (c->children.empty() && in_arms.count(c->name)) {
			uses.insert(c->name);
		}
	}
	ReachedByNavigation(concepts, in_arm_values, true);
}

void Binder::CollectNegatedCaseArmRows(const QuerySections &sections) {
	// Nothing else gives the query rows, yet a case arm's conditions test plain variables under a negation: those
	// are the query's rows, each of which the arm tests (`where(not_(p.age > 15)).select("young") | "old"` says
	// which people are young). Quantified as a whole inside the negation, the chain would answer one row of
	// nothing. Navigations stay quantified inside the negation.
	std::set<std::string> in_arms;
	std::function<void(const AstNode &)> arms = [&](const AstNode &node) {
		if (node.Is(NodeKind::CALL) && node.name.empty()) {
			for (auto &child : node.children) {
				CollectVariables(*child, in_arms, true, false);
			}
			return;
		}
		for (auto &child : node.children) {
			arms(*child);
		}
	};
	arms(*sections.projections);
	auto &uses = Current().outer_uses;
	for (auto &c : sections.concepts->children) {
		if (c->children.empty() && in_arms.count(c->name)) {
			uses.insert(c->name);
		}
	}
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
		// Those met outside negations; one that a negation alone tests counts only where nothing else gives the
		// query rows (below).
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
	// A navigation through a key that an aggregate reads is joined LEFT by itself (the rows it misses stay for
	// the rest): a filter that tests it only under "|" or a negation must not drop those rows as a join would.
	// (Variables are not declared yet: the key is read from the catalog through the concepts section.)
	std::set<std::string> left_joined_navigations;
	if (concepts) {
		std::map<std::string, std::string> concept_of;
		for (auto &c : concepts->children) {
			concept_of[c->name] = c->value;
		}
		for (auto &c : concepts->children) {
			const AstNode *read = c->children.size() == 1 ? c->children[0].get() : nullptr;
			if (read && read->Is(NodeKind::NAMED) && read->children.size() == 1) {
				read = read->children[0].get();
			}
			if (!read || !read->Is(NodeKind::MEMBER) || uses.count(c->name) || !concept_of.count(read->value)) {
				continue;
			}
			auto entry = catalog.FindMember(concept_of[read->value], read->name);
			if (entry && (entry->storage.kind == StorageMapping::Kind::FK ||
			              entry->storage.kind == StorageMapping::Kind::COLUMN)) {
				left_joined_navigations.insert(c->name);
			}
		}
	}
	// An aggregate that reads through a navigation reads the variable the navigation starts from as well
	// (max(p.dept.budget) reads the people): a filter that tests that variable only under "|" or a negation
	// restricts the rows aggregated, as it does where the aggregate reads the variable itself.
	std::set<std::string> reached_by_aggregates = in_aggregates;
	ReachedByNavigation(concepts, reached_by_aggregates, false);
	if (concepts) {
		for (auto &c : concepts->children) {
			if (c->children.empty() && reached_by_aggregates.count(c->name)) {
				in_aggregates.insert(c->name);
			}
		}
	}
	for (auto &name : in_filters) {
		if (in_aggregates.count(name) && !left_joined_navigations.count(name)) {
			uses.insert(name);
		}
	}
	if (counts_rows && uses.empty() && concepts) {
		// Nothing outside the aggregates names a variable: the rows count() counts are those the other aggregates
		// read, so their variables are the query's own (one FROM), not each aggregate's subquery. An aggregate
		// that reads through a navigation reads the variable the navigation starts from (max(p.dept.title) reads
		// the people); the navigation itself stays the aggregate's.
		std::set<std::string> read_by_aggregates = in_query_aggregates;
		ReachedByNavigation(concepts, read_by_aggregates, false);
		for (auto &c : concepts->children) {
			if (c->children.empty() && read_by_aggregates.count(c->name)) {
				uses.insert(c->name);
			}
		}
	}
	if (counts_rows && uses.empty() && concepts) {
		// Still none: the variables the filters test under their negations alone (and those their navigations
		// start from) are the query's rows, which each negation keeps or drops one by one; the navigations stay
		// quantified inside it. Quantified there as a whole, count() would count one row of nothing. (An exists
		// test quantifies its own: it is an aggregate.)
		for (auto &c : concepts->children) {
			if (c->children.empty() && in_filters.count(c->name)) {
				uses.insert(c->name);
			}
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
	// Sort keys are read as the projections are: a sort key's aggregate reads its navigations as the same
	// aggregate shown does.
	std::set<std::string> all_uses;
	for (auto *section : {filters, projections, sections.options}) {
		if (section) {
			CollectVariables(*section, all_uses, false);
		}
	}
	// As for `uses`: a variable reached by navigation from another is mentioned wherever the navigated one is.
	ReachedByNavigation(concepts, all_uses, false);
	// The target of an optional membership is LEFT JOINed when that membership binds, and so is an optional
	// variable that a membership reaches: only the hop from the link to its own row is optional then.
	std::set<std::string> optional_targets, link_targets;
	std::map<std::string, std::set<std::string>> link_sources;
	// The roles of the required memberships over three or more concepts: an optional reference among them joins
	// where that membership binds, on its end of the row.
	std::set<std::string> nary_roles;
	if (filters) {
		for (auto &f : filters->children) {
			if (f->Is(NodeKind::VALUE_MEMBERSHIP) && !f->children.empty() && f->children[0]->Is(NodeKind::CONSTANT)) {
				// A row with value fields: its ends are roles of a required row as well.
				nary_roles.insert(f->value);
				nary_roles.insert(f->children[0]->value);
				continue;
			}
			if (!f->Is(NodeKind::MEMBERSHIP) || f->children.empty() || !f->children[0]->Is(NodeKind::CONSTANT) ||
			    IsGraphAlgorithmNode(*f)) {
				continue;
			}
			bool optional_flag = false;
			for (size_t i = 1; i < f->children.size(); i++) {
				optional_flag = optional_flag || (f->children[i]->Is(NodeKind::CONSTANT) &&
				                                  f->children[i]->name == "optional");
			}
			if (f->children.size() > 1 && !optional_flag) {
				nary_roles.insert(f->value);
				nary_roles.insert(f->children[0]->value);
				for (size_t i = 1; i < f->children.size(); i++) {
					CollectVariables(*f->children[i], nary_roles, false);
				}
				continue;
			}
			if (f->children.size() > 1 && f->children[1]->name == "optional") {
				optional_targets.insert(f->children[0]->value);
			} else if (f->children.size() == 1) {
				link_targets.insert(f->children[0]->value);
				link_sources[f->value].insert(f->children[0]->value);
			}
		}
	}
	// An optional variable that a link leaves for a required variable of this query joins where that link binds: the
	// link's row is found from the required end, and only the hop from it to the optional one's own row is optional.
	// So does one that a link leaves for another such optional variable (the chain's rows are found from its
	// required end); a navigation from either joins once it has joined.
	std::set<std::string> visiting;
	std::function<bool(const std::string &)> leaves_for_required = [&](const std::string &name) {
		auto found = link_sources.find(name);
		if (found == link_sources.end() || !visiting.insert(name).second) {
			return false;
		}
		bool leaves = false;
		for (auto &target : found->second) {
			auto it = variables.find(target);
			if (leaves || target == name || it == variables.end() || it->second.is_value ||
			    it->second.frame != frames.size() - 1 || optional_targets.count(target)) {
				continue;
			}
			leaves = !it->second.optional || leaves_for_required(target);
		}
		visiting.erase(name);
		return leaves;
	};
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
	// The deferred variable of this query a navigation reads from, if any: the navigation joins when it does.
	auto waits_on = [&](const std::set<std::string> &reads) -> const std::string * {
		for (auto &name : reads) {
			auto it = variables.find(name);
			if (it != variables.end() && it->second.deferred && it->second.frame == frames.size() - 1) {
				return &it->first;
			}
		}
		return nullptr;
	};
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
		} else if ((optional_targets.count(c.name) || (var.optional && link_targets.count(c.name))) && !HasPath(c)) {
			var.optional = true;
			var.deferred = true;
		} else if (var.optional && !HasPath(c) && (leaves_for_required(c.name) || nary_roles.count(c.name))) {
			var.deferred = true;
		} else if (waits_on(reads)) {
			var.deferred = true;
			var.waits_on = *waits_on(reads);
		} else if (var.optional && Current().select->sources.empty()) {
			delayed.push_back(&var);
		} else if (std::any_of(reads.begin(), reads.end(), [&](const std::string &name) {
			           return std::any_of(delayed.begin(), delayed.end(),
			                              [&](const Variable *d) { return d->name == name; });
		           })) {
			// A navigation from a variable that joins after the rest joins after it.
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
	BindWalkLinks(std::set<std::string>(Current().owned.begin(), Current().owned.end()));
}

void Binder::DeclareSectionReads(const QuerySections &sections) {
	auto *projections = sections.projections, *filters = sections.filters, *grouping = sections.grouping,
	     *options = sections.options;
	std::set<std::pair<std::string, std::string>> elsewhere;
	for (auto *section : {filters, projections, grouping, options}) {
		if (section) {
			CollectMemberReads(*section, Current().outer_member_reads, section == filters,
			                   &Current().arm_member_reads);
			MemberReadsBy(*section, true, Current().aggregate_member_reads);
			MemberReadsBy(*section, false, elsewhere);
		}
	}
	for (auto &read : elsewhere) {
		Current().aggregate_member_reads.erase(read);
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

std::unique_ptr<Select> Binder::BindQueryNode(const AstNode &query, bool nested) {
	if (!query.Is(NodeKind::QUERY)) {
		ThrowInvalid("malformed AST: expected a query node [9,...] at offset " + std::to_string(query.offset) +
		             ", found kind " + std::to_string(query.kind));
	}
	auto result = std::unique_ptr<Select>(new Select());
	PushFrame(result.get());
	auto sections = ReadQuerySections(query);
	sections.filters = LinksOfOptionalEnds(sections);
	Current().filters = sections.filters;
	Current().projections = sections.projections;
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
	if (sections.projections && sections.concepts && Current().outer_uses.empty()) {
		CollectNegatedCaseArmRows(sections);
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
	FilterAggregatesPerRowKeys(*Current().select, Current().grouped_by_filter_aggregates);
	FilterAggregatesOverShownRows(*Current().select);
	GroupingWithoutAggregatesToDistinct(*Current().select);
	PopFrame();
	return result;
}

} // namespace lumo
