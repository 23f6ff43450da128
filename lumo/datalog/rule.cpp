// lumo: parsing a rule text into a Rule, resolving its heads against the catalog, and extracting what it reads.
#include "lumo/datalog/rule.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"

#include <functional>
#include <set>

namespace lumo {
namespace datalog {

void RuleStore::Put(Rule rule) {
	for (auto &existing : rules) {
		if (existing.name == rule.name) {
			existing = std::move(rule);
			return;
		}
	}
	rules.push_back(std::move(rule));
}

// Being noreturn, this lets callers use a pointer right after its null check, and lets ParseHead
// end without a return.
[[noreturn]] static void Refuse(const std::string &rule, const std::string &what) {
	ThrowInvalid("datalog rule " + rule + ": " + what);
}

// Rule text may spell an aggregate in any case.
static bool IsRuleAggregateCall(const AstNode &node) {
	return node.Is(NodeKind::CALL) && IsAggregateName(LowerAscii(node.name));
}

// The match is exact: the call stands on the left and the constant's text is "0". So count(x) == 0
// matches for "==", but 0 == count(x) does not, and its reads are then not marked as negated by
// this test.
static bool IsCountZero(const AstNode &node, const char *op) {
	return node.Is(NodeKind::OPERATOR) && node.name == op && node.children.size() == 2 &&
	       node.children[0]->Is(NodeKind::CALL) && LowerAscii(node.children[0]->name) == "count" &&
	       node.children[1]->Is(NodeKind::CONSTANT) && node.children[1]->value == "0";
}

// Maps variable name to concept over the whole subtree. emplace keeps the first entry, so if a
// name is declared twice, the concept met first in a parent-before-children walk wins. Variables
// without a name or a concept, and those over "Primitive", are left out, so members cannot be
// resolved through them.
static void CollectAliases(const AstNode &node, std::map<std::string, std::string> &out, size_t depth = 0) {
	if (depth > MAX_AST_DEPTH) {
		return;
	}
	if (node.Is(NodeKind::VARIABLE) && !node.name.empty() && node.value != "Primitive" && !node.value.empty()) {
		out.emplace(node.name, node.value);
	}
	for (auto &child : node.children) {
		CollectAliases(*child, out, depth + 1);
	}
}

// Returns null for an unknown alias or member, and CollectReads then records nothing for it.
// HeadMember does the same lookup for heads but refuses the rule instead.
const MemberEntry *ResolveMember(const Catalog &catalog, const Rule &rule, const std::string &alias,
                                 const std::string &member) {
	auto it = rule.aliases.find(alias);
	if (it == rule.aliases.end()) {
		return nullptr;
	}
	return catalog.FindRuleMember(it->second, member);
}

//! The relation a member node reads or writes: "Concept.member" with the concept that declares the member.
static std::string RelationName(const MemberEntry &entry) {
	return entry.concept_name + "." + entry.member;
}

//! The relations a concept defined by a select reads through its SQL: every concept and member stored in a table the
//! SQL names (a view it names in turn, through its own), or every one when the view's tables are not all known.
static void ViewReads(const Catalog &catalog, const std::string &view, const std::function<void(const std::string &)> &add,
                      std::set<std::string> &seen, size_t depth) {
	// Inserting into seen both marks the view and stops the recursion when views name each other
	// in a circle. The set is shared by one whole descent, so a view reached by two paths is
	// expanded once.
	if (depth > MAX_AST_DEPTH || !seen.insert(view).second) {
		return;
	}
	auto known = catalog.view_tables.find(view);
	// A view with no entry in view_tables counts as reading every table, which may add needless
	// dependencies but misses none. Only the table's name is lowered here, so the stored set has
	// to hold lower-case names to match.
	auto reads = [&](const std::string &table) {
		return known == catalog.view_tables.end() || known->second.count(LowerAscii(table)) > 0;
	};
	for (auto &entry : catalog.concepts) {
		if (entry.first != view && reads(entry.second.table)) {
			add(entry.first);
		}
	}
	for (auto &entry : catalog.members) {
		auto &member = entry.second;
		if (member.concept_name == view) {
			continue;
		}
		auto owner = catalog.FindConcept(member.concept_name);
		// A bridge member lives in its own table and any other member in the table of its concept.
		// If the concept is not found, its name stands in for the table.
		auto &table = member.storage.IsBridge() ? member.storage.table : (owner ? owner->table : member.concept_name);
		if (reads(table)) {
			// The name goes through FindRuleMember because heads are resolved that way too; a read
			// recorded under another name would not meet the rule that writes the relation.
			auto held = catalog.FindRuleMember(member.concept_name, member.member);
			add(RelationName(held ? *held : member));
		}
	}
	// A view can itself be named like a table in another view's SQL, so its name is tested with
	// the same check and its own reads are followed in turn.
	for (auto &other : catalog.views) {
		if (other.first != view && reads(other.first)) {
			ViewReads(catalog, other.first, add, seen, depth + 1);
		}
	}
}

//! Walk a value or condition, recording each relation read with its context (negation, aggregation).
static void CollectReads(const Catalog &catalog, Rule &rule, const AstNode &node, bool negated, bool aggregated,
                         size_t depth) {
	if (depth > MAX_AST_DEPTH) {
		return;
	}
	// Duplicates are judged on relation and context together. A relation read once plainly and
	// once under a negation gives two entries, so neither use hides the other.
	auto add = [&](const std::string &relation) {
		for (auto &r : rule.reads) {
			if (r.relation == relation && r.negated == negated && r.aggregated == aggregated) {
				return;
			}
		}
		rule.reads.push_back({relation, negated, aggregated});
	};
	// A member of a concept defined by a select reads what its select reads, in the member read's own context: a
	// column of such a concept tested under a negation (the variable ranging outside it) negates those reads too.
	auto add_member = [&](const MemberEntry &entry) {
		add(RelationName(entry));
		// A subtype reaches a relationship of its supertype through the supertype's bridge: the read depends on every
		// rule that writes that bridge, whichever concept's name its head goes by.
		if (entry.storage.IsBridge()) {
			auto table = LowerAscii(entry.storage.table);
			for (auto &other : catalog.members) {
				auto &shared = other.second;
				if (&shared != &entry && shared.member == entry.member && shared.storage.IsBridge() &&
				    LowerAscii(shared.storage.table) == table) {
					add(RelationName(shared));
				}
			}
		}
		if (catalog.views.count(entry.concept_name)) {
			std::set<std::string> seen;
			ViewReads(catalog, entry.concept_name, add, seen, 0);
		}
	};
	// The node itself is recorded with the context it was given; these two flags apply to its
	// children. They only ever turn from false to true on the way down, so a negation inside a
	// negation still counts as negated.
	bool child_negated = negated;
	bool child_aggregated = aggregated;
	if (node.Is(NodeKind::MEMBER) || node.Is(NodeKind::MEMBERSHIP) || node.Is(NodeKind::VALUE_MEMBERSHIP)) {
		auto alias = node.value;
		if (node.Is(NodeKind::MEMBER) && alias.find('\x01') != std::string::npos) {
			// a relationship-property read: jt_<src>\x01<member>\x01<alias>
			auto parts = SplitOn(alias, '\x01');
			// For parts jt_p, knows and k, the prefix is cut off and member knows is looked up on
			// variable p. The length test makes sure something is left after the three-character
			// prefix.
			if (parts.size() == 3 && parts[0].size() > 3) {
				if (auto entry = ResolveMember(catalog, rule, parts[0].substr(3), parts[1])) {
					add_member(*entry);
				}
			}
		} else if (auto entry = ResolveMember(catalog, rule, alias, node.name)) {
			add_member(*entry);
		}
	} else if (node.Is(NodeKind::VARIABLE) && node.value != "Primitive" && !node.value.empty()) {
		// Ranging over a concept reads its entities (a rule may create them); over a concept defined by a select,
		// what its select reads too.
		add(node.value);
		if (catalog.views.count(node.value)) {
			std::set<std::string> seen;
			ViewReads(catalog, node.value, add, seen, 0);
		}
	} else if (node.Is(NodeKind::CALL) && LowerAscii(node.name) == "not") {
		child_negated = true;
	} else if (IsCountZero(node, "==")) {
		child_negated = true; // not_exists
	} else if (IsCountZero(node, "!=")) {
		// exists: a positive test, not an aggregation
	} else if (IsRuleAggregateCall(node)) {
		child_aggregated = true;
	}
	for (auto &child : node.children) {
		CollectReads(catalog, rule, *child, child_negated, child_aggregated, depth + 1);
	}
}

// The search stops at a nested query, so an aggregate inside a subquery does not make the head an
// aggregated one.
static bool ContainsAggregate(const AstNode &node, size_t depth = 0) {
	if (depth > MAX_AST_DEPTH || node.Is(NodeKind::QUERY)) {
		return false;
	}
	if (IsRuleAggregateCall(node) && !IsCountZero(node, "==") && !IsCountZero(node, "!=")) {
		return true;
	}
	for (auto &child : node.children) {
		if (ContainsAggregate(*child, depth + 1)) {
			return true;
		}
	}
	return false;
}

static Semiring ParseSemiring(const std::string &rule, const AstNode &node) {
	Semiring s;
	s.name = node.name;
	s.add_op = node.value;
	for (auto &c : s.add_op) {
		c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
	}
	// Aliases are folded to one spelling, for example bool_or to BOOL_OR to OR. CollectRelations
	// compares add_op as text across rules, so two spellings of one addition would otherwise be
	// reported as two semirings.
	if (s.add_op == "BOOL_OR") {
		s.add_op = "OR";
	} else if (s.add_op == "BOOL_AND") {
		s.add_op = "AND";
	}
	static const std::set<std::string> known = {"MIN", "MAX", "SUM", "PRODUCT", "OR", "AND"};
	if (!known.count(s.add_op)) {
		Refuse(rule, "semiring \"" + Excerpt(s.name) + "\" has an addition \"" + Excerpt(node.value) +
		                 "\" that lumo cannot evaluate (expected MIN, MAX, SUM, PRODUCT, OR or AND)");
	}
	for (auto &child : node.children) {
		if (child->Is(NodeKind::CALL)) {
			s.mult_op = child->name;
			s.weight_prop = child->value;
		} else if (child->Is(NodeKind::CONSTANT) && child->name == "zero_literal") {
			s.zero_sql = child->value;
		} else if (child->Is(NodeKind::CONSTANT) && child->name == "p_stable") {
			// The value stays text and is never converted, so its length is not limited here. 12
			// passes, while -1 and 1.5 are refused. The cast is needed because isdigit is
			// undefined for negative char values.
			for (char c : child->value) {
				if (!isdigit(static_cast<unsigned char>(c))) {
					Refuse(rule, "semiring \"" + Excerpt(s.name) + "\": p_stable must be digits, got \"" +
					                 Excerpt(child->value) + "\"");
				}
			}
			s.p_stable = child->value;
		} else if (child->Is(NodeKind::CONSTANT) && child->name == "absorptive") {
			if (child->value != "0" && child->value != "1") {
				Refuse(rule, "semiring \"" + Excerpt(s.name) + "\": absorptive must be 0 or 1");
			}
			s.absorptive = child->value == "1";
		} else {
			// An unknown child is refused rather than skipped, so no part of a semiring is
			// silently dropped.
			Refuse(rule, "malformed semiring node: unexpected child of kind " + std::to_string(child->kind));
		}
	}
	return s;
}

// The concept comes from the catalog entry, not from the head's variable, so heads written through
// different concepts that resolve to one entry share one relation name. The evaluator groups rules
// by that name.
static RelationRef MemberRelation(const MemberEntry &entry) {
	RelationRef ref;
	ref.kind = entry.storage.IsBridge() ? RelationRef::Kind::BRIDGE : RelationRef::Kind::COLUMN;
	ref.concept_name = entry.concept_name;
	ref.member = entry.member;
	ref.name = RelationName(entry);
	return ref;
}

// The result refers to the catalog's own entry, so the catalog must outlive its use. It never
// returns for a subject or member it cannot resolve.
static const MemberEntry &HeadMember(const Catalog &catalog, const Rule &rule, const std::string &alias,
                                     const std::string &member) {
	auto it = rule.aliases.find(alias);
	if (it == rule.aliases.end()) {
		Refuse(rule.name, "the head's subject \"" + Excerpt(alias) + "\" is not a variable of the body");
	}
	auto entry = catalog.FindRuleMember(it->second, member);
	if (!entry) {
		Refuse(rule.name, "the head names no relation: concept \"" + Excerpt(it->second) + "\" has no member \"" +
		                      Excerpt(member) + "\"");
	}
	if (entry->storage.kind == StorageMapping::Kind::FKT) {
		Refuse(rule.name, "the head relation " + RelationName(*entry) +
		                      " is stored on its target's table (FKT:), which rules cannot write");
	}
	return *entry;
}

// Handles one kind of head per block, and each block either returns a finished head or refuses.
// The head points into the node's tree instead of copying it. The rule is const here, so targets
// the body does not bind are handed back through unbound_targets for ParseRule to add.
static Head ParseHead(const Catalog &catalog, const Rule &rule, const AstNode &node,
                      std::vector<std::pair<std::string, std::string>> &unbound_targets) {
	Head head;
	if (node.Is(NodeKind::OPERATOR) && (node.name == "=" || node.name == "==") && node.children.size() == 2) {
		const AstNode *left = node.children[0].get();
		if (left->Is(NodeKind::NAMED) && left->children.size() == 1) {
			left = left->children[0].get();
		}
		// The separator character marks a relationship-property read, which can be read in a body
		// but not set by a head.
		if (!left->Is(NodeKind::MEMBER) || left->value.find('\x01') != std::string::npos) {
			Refuse(rule.name, "a head equality must set a member of a body variable ([1,<member>,<alias>] on its "
			                  "left), found kind " + std::to_string(left->kind));
		}
		auto &value = *node.children[1];
		// Only a literal null is caught, in any letter case; an expression that may evaluate to
		// null is not examined here.
		if (value.Is(NodeKind::CONSTANT) && value.name.empty() && LowerAscii(value.value) == "null") {
			Refuse(rule.name, "a head cannot set " + Excerpt(left->name) + " to null");
		}
		auto &entry = HeadMember(catalog, rule, left->value, left->name);
		head.kind = Head::Kind::VALUE;
		head.relation = MemberRelation(entry);
		head.alias = left->value;
		head.value = &value;
		for (auto &idx : left->children) {
			head.extra.push_back(idx.get());
		}
		if (entry.storage.kind == StorageMapping::Kind::JT) {
			Refuse(rule.name, "the head sets " + head.relation.name +
			                      ", a relationship between concepts, as a value; write it as a membership");
		}
		// Index values are given all together or not at all: with two index columns, 0 or 2 values
		// pass and 1 is refused.
		if (!head.extra.empty() && head.extra.size() != entry.storage.index_columns.size()) {
			Refuse(rule.name, "the head gives " + std::to_string(head.extra.size()) + " index value(s) for " +
			                      head.relation.name + ", which has " +
			                      std::to_string(entry.storage.index_columns.size()));
		}
		head.aggregated = ContainsAggregate(value);
		return head;
	}
	if (node.Is(NodeKind::MEMBERSHIP) || node.Is(NodeKind::VALUE_MEMBERSHIP)) {
		if (node.children.empty() || !node.children[0]->Is(NodeKind::CONSTANT)) {
			Refuse(rule.name, "malformed membership head: it needs its target [5,,<alias>]");
		}
		auto &entry = HeadMember(catalog, rule, node.value, node.name);
		head.kind = node.Is(NodeKind::MEMBERSHIP) ? Head::Kind::MEMBERSHIP : Head::Kind::VALUE_MEMBERSHIP;
		head.relation = MemberRelation(entry);
		head.alias = node.value;
		head.target = node.children[0].get();
		auto &target = head.target->value;
		// A name that is neither a body variable nor a constant is taken for a new variable. This
		// needs the relation's target concept, since that is what the variable will range over.
		if (!target.empty() && !rule.aliases.count(target) && !entry.target.empty()) {
			bool constant = true;
			// CheckConstant serves as a probe: an exception means the text is not a constant, not
			// that the rule is broken.
			try {
				CheckConstant(target);
			} catch (std::exception &) {
				constant = false;
			}
			if (!constant && target.find('.') != std::string::npos) {
				// A navigation such as p.mentor is no variable: ranging it over every target entity would link
				// each subject to all of them.
				Refuse(rule.name, "the head's target \"" + Excerpt(target) +
				                      "\" reads through a navigation; bind it to a variable in the body");
			}
			if (!constant) {
				// A head variable the body never binds ranges over every entity of the relationship's target.
				unbound_targets.emplace_back(target, entry.target);
			}
		}
		// Child 0 is the target, so the fields start at 1. Markers named "optional" are dropped so
		// that they do not upset the field counts checked below.
		for (size_t i = 1; i < node.children.size(); i++) {
			auto &child = *node.children[i];
			if (child.Is(NodeKind::CONSTANT) && child.name == "optional") {
				continue;
			}
			head.extra.push_back(&child);
		}
		if (head.kind == Head::Kind::VALUE_MEMBERSHIP) {
			if (!entry.storage.IsBridge() || entry.storage.value_column.empty()) {
				Refuse(rule.name, "the head writes a value into " + head.relation.name + ", which stores none");
			}
			// The first field is the value and the rest are index values, so a relation with two
			// index columns needs exactly three fields.
			if (head.extra.empty() || head.extra.size() - 1 != entry.storage.index_columns.size()) {
				Refuse(rule.name, "the head gives the wrong number of values for " + head.relation.name);
			}
			head.aggregated = ContainsAggregate(*head.extra[0]);
		} else {
			// Beside its target, a membership head gives the values of its bridge's index columns (the middle
			// concept of a relationship over three), all of them.
			auto &m = entry.storage;
			// Only a JT bridge without a value column takes fields here: one index column asks for
			// one field. For other storage the count is 0, and a field given anyway is refused.
			size_t fields = m.kind == StorageMapping::Kind::JT && m.value_column.empty() ? m.index_columns.size() : 0;
			if (head.extra.size() != fields) {
				Refuse(rule.name, "a membership head of " + head.relation.name + " gives " +
				                      std::to_string(head.extra.size()) +
				                      " field(s) between its ends, the relation has " + std::to_string(fields));
			}
		}
		return head;
	}
	if (node.Is(NodeKind::ENTITY_CREATION)) {
		auto concept_entry = catalog.FindConcept(node.name);
		if (!concept_entry) {
			Refuse(rule.name, "the head creates entities of unknown concept \"" + Excerpt(node.name) + "\"");
		}
		if (concept_entry->synthetic) {
			Refuse(rule.name, "the head creates entities of \"" + Excerpt(node.name) +
			                      "\", a concept without a table of its own");
		}
		head.kind = Head::Kind::ENTITY;
		head.relation.kind = RelationRef::Kind::ENTITY;
		head.relation.concept_name = node.name;
		// An entity relation has the bare concept name, without a dot. CollectReads records the
		// same name when a variable ranges over the concept, which ties the reading rule to the
		// creating one.
		head.relation.name = node.name;
		for (auto &field : node.children) {
			if (!field->Is(NodeKind::NAMED) || field->children.size() != 1 || field->name.empty()) {
				Refuse(rule.name, "an entity head's fields must be [7,<field>,,<value>]");
			}
			auto &value = *field->children[0];
			if (ContainsAggregate(value)) {
				Refuse(rule.name, "an entity head's field \"" + Excerpt(field->name) + "\" cannot be an aggregate");
			}
			head.fields.emplace_back(field->name, &value);
		}
		return head;
	}
	if (node.Is(NodeKind::CONSTANT)) {
		Refuse(rule.name, "the head \"" + Excerpt(node.value) + "\" is a constant, not a relation rules can derive");
	}
	Refuse(rule.name, "unsupported head of kind " + std::to_string(node.kind));
}

Rule ParseRule(const std::string &name, const std::string &text, const Catalog &catalog) {
	Rule rule;
	rule.name = name;
	rule.text = text;
	auto parsed = ParseAst(text);
	// Shared ownership keeps the tree in place when a Rule is copied or moved, so the raw pointers
	// in body and heads stay valid as long as one copy lives.
	rule.root = std::shared_ptr<AstNode>(parsed.release());
	auto &root = *rule.root;
	if (!root.Is(NodeKind::RULE)) {
		Refuse(name, "malformed rule text: expected a rule node [22,...], found kind " + std::to_string(root.kind));
	}
	std::vector<const AstNode *> head_nodes;
	const AstNode *semiring = nullptr;
	for (auto &child : root.children) {
		if (child->Is(NodeKind::QUERY)) {
			if (rule.body) {
				Refuse(name, "malformed rule text: two body queries");
			}
			rule.body = child.get();
		} else if (child->Is(NodeKind::SEMIRING)) {
			// The accepted order is heads, then one body, then at most one semiring. Anything else
			// before the body is taken as a head and judged by ParseHead.
			if (!rule.body || semiring) {
				Refuse(name, "malformed rule text: the semiring node must follow the body, once");
			}
			semiring = child.get();
		} else {
			if (rule.body) {
				Refuse(name, "malformed rule text: a head of kind " + std::to_string(child->kind) +
				                 " follows the body");
			}
			head_nodes.push_back(child.get());
		}
	}
	if (!rule.body) {
		Refuse(name, "malformed rule text: the body query [9,...] is missing");
	}
	// This must run before the heads are parsed, since HeadMember finds a head's subject only
	// among these aliases.
	CollectAliases(*rule.body, rule.aliases);
	std::vector<std::pair<std::string, std::string>> unbound_targets;
	for (auto *node : head_nodes) {
		rule.heads.push_back(ParseHead(catalog, rule, *node, unbound_targets));
		rule.writes.insert(rule.heads.back().relation.name);
	}
	if (!unbound_targets.empty()) {
		// The body is held as a pointer to const, but the node belongs to the non-const tree under
		// rule.root, so changing it is allowed.
		auto &body = const_cast<AstNode &>(*rule.body);
		AstNode *concepts = nullptr;
		for (auto &section : body.children) {
			if (section->Is(NodeKind::CONCEPTS)) {
				concepts = section.get();
			}
		}
		if (!concepts) {
			body.children.push_back(std::unique_ptr<AstNode>(new AstNode()));
			concepts = body.children.back().get();
			concepts->kind = static_cast<uint32_t>(NodeKind::CONCEPTS);
		}
		for (auto &t : unbound_targets) {
			// Two heads may name the same unbound target. The insert succeeds only the first time,
			// so the variable is added to the body once, with the concept the first head gave it.
			if (rule.aliases.emplace(t.first, t.second).second) {
				auto var = std::unique_ptr<AstNode>(new AstNode());
				var->kind = static_cast<uint32_t>(NodeKind::VARIABLE);
				var->name = t.first;
				var->value = t.second;
				concepts->children.push_back(std::move(var));
			}
		}
	}
	if (semiring) {
		rule.has_semiring = true;
		rule.semiring = ParseSemiring(name, *semiring);
	}
	// What the rule reads: its body, and the values its heads compute (which may read members the body never
	// mentions, through a traversed variable).
	CollectReads(catalog, rule, *rule.body, false, false, 0);
	// Only the body has been walked so far, so every entry is a body read. If a head value later
	// reads the same relation in the same context, add finds this entry and it stays marked as in
	// the body.
	for (auto &read : rule.reads) {
		read.in_body = true;
	}
	// Each walk starts as neither negated nor aggregated; CollectReads sets the flags itself when
	// it meets an aggregate or a negation inside the value.
	for (auto &head : rule.heads) {
		bool agg = head.aggregated;
		if (head.value) {
			CollectReads(catalog, rule, *head.value, false, false, 0);
		}
		for (auto *e : head.extra) {
			CollectReads(catalog, rule, *e, false, false, 0);
		}
		for (auto &f : head.fields) {
			CollectReads(catalog, rule, *f.second, false, false, 0);
		}
		(void)agg;
	}
	return rule;
}

} // namespace datalog
} // namespace lumo
