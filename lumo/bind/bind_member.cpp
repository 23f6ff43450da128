// lumo: the binder's reads: variables as values (their keys), member reads through each storage form, the joins
// those reads need, and memberships of pairs in relationships. A join added for (variable, member) in a frame is
// shared by every read of that member there.
#include "lumo/bind/binder.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/graph/graph_call.hpp"

namespace lumo {

using namespace ir;

std::unique_ptr<Expr> Binder::ColumnOf(const Variable &var, const std::string &column) const {
	auto e = Expr::Column(var.source, column);
	e->outer = frames.size() - 1 - var.frame;
	return e;
}

std::string Binder::KeyColumnOf(const Variable &var) const {
	if (var.walk) {
		return "path_id";
	}
	if (var.cte_backed) {
		return "col_0";
	}
	if (!var.concept_entry) {
		return "id";
	}
	auto &keys = var.concept_entry->keys;
	if (keys.size() == 1) {
		return keys[0];
	}
	for (auto &k : keys) {
		if (k == "id") {
			return keys[0];
		}
	}
	// Composite identities carry a generated "id" column that encodes all key parts.
	return "id";
}

std::vector<std::string> Binder::EntityKeyColumns(const Variable &var) const {
	if (var.concept_entry && !var.cte_backed && var.concept_entry->keys.size() > 1) {
		for (auto &k : var.concept_entry->keys) {
			if (k == "id") {
				return {KeyColumnOf(var)};
			}
		}
		// A table adopted with a composite identity need not carry the generated id column; its keys always exist.
		return var.concept_entry->keys;
	}
	return {KeyColumnOf(var)};
}

void Binder::DescribeKey(Source &src, const ConceptEntry &entry) {
	if (!src.derived_sql.empty() || entry.synthetic || entry.keys.empty()) {
		return;
	}
	src.key_columns = entry.keys;
	if (key_facts) {
		auto facts = key_facts(src.table, entry.keys);
		src.key_unique = facts.unique;
		src.key_not_null = facts.not_null;
	}
}

void Binder::DescribeBridgeKey(Source &src, const StorageMapping &storage) {
	// A bridge whose pair of ends DuckDB holds unique links each pair once: passes may count its rows.
	if (storage.kind != StorageMapping::Kind::JT || !key_facts) {
		return;
	}
	std::vector<std::string> pair = {storage.source_key, storage.target_key};
	auto facts = key_facts(src.table, pair);
	if (facts.unique) {
		src.key_columns = std::move(pair);
		src.key_unique = true;
		src.key_not_null = facts.not_null;
	}
}

std::unique_ptr<Expr> Binder::KeyOf(const Variable &var) {
	if (var.is_value) {
		if (!var.binding) {
			ThrowBinder("value variable " + var.name + " is not bound");
		}
		return var.binding->Copy();
	}
	if (var.keyless) {
		ThrowBinder("\"" + Excerpt(var.name) + "\" has no identity to read: view \"" + Excerpt(var.concept_name) +
		            "\" does not select its key column \"" + Excerpt(KeyColumnOf(var)) + "\"");
	}
	return ColumnOf(var, KeyColumnOf(var));
}

std::unique_ptr<Expr> Binder::BindVariableValue(const AstNode &node) {
	if (node.value == "Primitive") {
		auto it = variables.find(node.name);
		if (it == variables.end() || !it->second.binding) {
			ThrowBinder("value variable " + node.name + " is not bound");
		}
		auto copy = it->second.binding->Copy();
		// A binding made in an enclosing frame reads as a correlated reference from here.
		std::function<void(Expr &)> shift = [&](Expr &e) {
			if (e.type == ExprType::COLUMN) {
				e.outer += frames.size() - 1 - it->second.binding_frame;
			}
			for (auto &a : e.args) {
				shift(*a);
			}
		};
		shift(*copy);
		return copy;
	}
	auto &var = LookUpVariable(node.name, node);
	return KeyOf(var);
}

std::unique_ptr<Expr> Binder::BindMember(const AstNode &node) {
	if (node.value.find('\x01') != std::string::npos) {
		return BindRelationshipPropertyRead(node);
	}
	if (!node.children.empty()) {
		return BindIndexedRead(node);
	}
	auto &var = LookUpVariable(node.value, node);
	return ReadMember(var, node.name, node);
}

std::unique_ptr<Expr> Binder::ReadMember(Variable &var, const std::string &member, const AstNode &at) {
	if (var.is_value) {
		ThrowBinder("value variable " + var.name + " has no member \"" + Excerpt(member) + "\"");
	}
	if (var.walk) {
		// The walk's stub names two members apart from their columns.
		return ColumnOf(var, member == "group" ? "group_num" : member == "rank" ? "rank_num" : member);
	}
	if (var.is_relation || var.cte_backed || !var.concept_entry) {
		// Data frames, plain relations and CTE-backed relations: members are their columns.
		if (var.concept_entry) {
			if (auto entry = catalog.FindMember(var.concept_name, member)) {
				return ReadStorage(var, *entry, at);
			}
		}
		return ColumnOf(var, member);
	}
	if (auto entry = catalog.FindMember(var.concept_name, member)) {
		return ReadStorage(var, *entry, at);
	}
	for (auto &key : var.concept_entry->keys) {
		if (key == member) {
			return ColumnOf(var, member);
		}
	}
	if (member == "id" || var.concept_entry->synthetic) {
		return ColumnOf(var, member);
	}
	ThrowBinder("concept \"" + var.concept_name + "\" has no member \"" + Excerpt(member) + "\" (variable \"" +
	            var.name + "\", offset " + std::to_string(at.offset) + ")");
}

static std::unique_ptr<Expr> Qualified(const std::string &concept_name, std::unique_ptr<Expr> key) {
	// Identical to the library's text: concat('<Concept>:', key).
	return Expr::Make(ExprType::FUNCTION, "concat", Expr::Constant(QuoteLiteral(concept_name + ":")), std::move(key));
}

size_t Binder::BridgeJoin(Variable &var, const MemberEntry &entry, bool shared, bool left) {
	auto &frame = Current();
	auto key = std::make_pair(var.name, entry.member);
	if (shared) {
		auto found = frame.member_joins.find(key);
		if (found != frame.member_joins.end()) {
			return found->second;
		}
	}
	auto &m = entry.storage;
	auto source_key = KeyOf(var);
	std::unique_ptr<Expr> on;
	size_t src;
	auto join = left || (var.optional && !var.anchored && var.frame == frames.size() - 1) ? JoinType::LEFT
	                                                                                      : JoinType::INNER;
	if (m.kind == StorageMapping::Kind::FKT) {
		auto target = catalog.FindConcept(entry.target);
		if (!target) {
			ThrowBinder("relationship \"" + entry.member + "\" of concept \"" + var.concept_name +
			            "\" targets unknown concept \"" + entry.target + "\"");
		}
		src = AddSource(var.name + "__" + entry.member, target->table, "", join, nullptr);
		DescribeKey(frame.select->sources[src], *target);
		on = Expr::Make(ExprType::COMPARISON, "=", Expr::Column(src, m.column), std::move(source_key));
	} else {
		if (m.source_qualified) {
			source_key = Qualified(var.concept_name, std::move(source_key));
		}
		src = AddSource(var.name + "__" + entry.member, m.table, "", join, nullptr);
		DescribeBridgeKey(frame.select->sources[src], m);
		on = Expr::Make(ExprType::COMPARISON, "=", Expr::Column(src, m.source_key), std::move(source_key));
	}
	auto &source = frame.select->sources[src];
	if (source.join == JoinType::FROM) {
		frame.select->where.push_back(std::move(on));
	} else {
		source.on = std::move(on);
	}
	if (shared) {
		frame.member_joins[key] = src;
	}
	return src;
}

std::unique_ptr<Expr> Binder::BridgeTargetKey(size_t src, const MemberEntry &entry, const Variable *end) const {
	if (entry.storage.kind == StorageMapping::Kind::FKT) {
		Variable target;
		target.concept_entry = catalog.FindConcept(entry.target);
		target.concept_name = entry.target;
		return Expr::Column(src, KeyColumnOf(target));
	}
	if (entry.storage.target_qualified) {
		// The end is read as an entity of the concept it meets: the linked variable's own, else the member's target.
		auto concept_entry = end && end->concept_entry ? end->concept_entry : catalog.FindConcept(entry.target);
		auto key = BridgeEndKey(src, entry.storage, concept_entry);
		if (end && concept_entry && concept_entry->synthetic && !end->is_value &&
		    catalog.FindMember(concept_entry->name, "concept_type")) {
			// A union's row is the entity of one member concept, which its concept_type names: an end naming
			// another concept (a subtype's entity under the same key value) is not that row's entity. A bare end
			// is read as the key itself.
			auto stored = [&]() {
				return Expr::Make(ExprType::CAST, "VARCHAR", Expr::Column(src, entry.storage.target_key));
			};
			auto prefix =
			    Expr::Make(ExprType::FUNCTION, "concat", ColumnOf(*end, "concept_type"), Expr::Constant("':'"));
			auto own = Expr::Make(ExprType::FUNCTION, "starts_with", stored(), std::move(prefix));
			auto bare = Expr::Make(ExprType::NOT, "",
			                       Expr::Make(ExprType::FUNCTION, "contains", stored(), Expr::Constant("':'")));
			auto either = Expr::Make(ExprType::OR, "", std::move(own), std::move(bare));
			key = Expr::Make(ExprType::CASE_WHEN, "", std::move(either), std::move(key));
		}
		return key;
	}
	return Expr::Column(src, entry.storage.target_key);
}

bool Binder::IntegerKeyed(const ConceptEntry &entry) const {
	Variable probe;
	probe.concept_entry = &entry;
	return key_facts && !catalog.views.count(entry.name) && key_facts(entry.table, {KeyColumnOf(probe)}).integer;
}

std::unique_ptr<Expr> Binder::BridgeEndKey(size_t src, const StorageMapping &storage,
                                           const ConceptEntry *concept_entry) const {
	auto stored = [&]() { return Expr::Make(ExprType::CAST, "VARCHAR", Expr::Column(src, storage.target_key)); };
	std::unique_ptr<Expr> text =
	    Expr::Make(ExprType::FUNCTION, "regexp_replace", stored(), Expr::Constant("'^[^:]*:'"));
	text->args.push_back(Expr::Constant("''"));
	if (concept_entry && !concept_entry->synthetic && !catalog.views.count(concept_entry->name)) {
		// A concept's table holds its own entities: an end naming another concept of the hierarchy (a subtype's
		// entity under the same key value) is a different entity, which no row of this table is. A bare end (no
		// concept part) is read as the key itself.
		auto own = Expr::Make(ExprType::FUNCTION, "starts_with", stored(),
		                      Expr::Constant(QuoteLiteral(concept_entry->name + ":")));
		auto bare = Expr::Make(ExprType::NOT, "",
		                       Expr::Make(ExprType::FUNCTION, "contains", stored(), Expr::Constant("':'")));
		auto either = Expr::Make(ExprType::OR, "", std::move(own), std::move(bare));
		text = Expr::Make(ExprType::CASE_WHEN, "", std::move(either), std::move(text));
	}
	if (!concept_entry || !IntegerKeyed(*concept_entry)) {
		return text;
	}
	auto key = Expr::Make(ExprType::CAST, "BIGINT", std::move(text));
	key->negated = true;
	return key;
}

std::unique_ptr<Expr> Binder::ReadStorage(Variable &var, const MemberEntry &entry, const AstNode &at) {
	auto &m = entry.storage;
	switch (m.kind) {
	case StorageMapping::Kind::COLUMN:
	case StorageMapping::Kind::FK:
		return ColumnOf(var, m.column);
	case StorageMapping::Kind::FKT: {
		// Like a bridge: read only by the query's aggregates, the target's rows join LEFT, so that an entity without
		// any is still a row of the answer, with nothing to aggregate.
		bool aggregate_only = var.frame == frames.size() - 1 &&
		                      Current().aggregate_member_reads.count(std::make_pair(var.name, entry.member));
		auto src = BridgeJoin(var, entry, !left_bridge_joins, left_bridge_joins || aggregate_only);
		Variable target;
		target.concept_entry = catalog.FindConcept(entry.target);
		target.concept_name = entry.target;
		return Expr::Column(src, KeyColumnOf(target));
	}
	case StorageMapping::Kind::JT:
	case StorageMapping::Kind::JV: {
		// A bridge that only case arms' values read joins LEFT: a row without a value takes the next arm.
		auto key = std::make_pair(var.name, entry.member);
		bool arm_only = var.frame == frames.size() - 1 && Current().arm_member_reads.count(key) &&
		                !Current().outer_member_reads.count(key);
		// A bridge that only the query's aggregates read joins LEFT, shared by them: a row without a value is
		// still a row of the answer (no tags counts 0), with nothing for them to aggregate.
		bool aggregate_only = var.frame == frames.size() - 1 && Current().aggregate_member_reads.count(key);
		// Of an optional reference only the hop to its own row is optional: a row per value of its member, and
		// none without one, as for any variable.
		bool anchored = var.anchored;
		var.anchored = anchored || !(left_bridge_joins || arm_only || aggregate_only);
		auto src = BridgeJoin(var, entry, !fresh_bridge_joins && !left_bridge_joins,
		                      left_bridge_joins || arm_only || aggregate_only);
		var.anchored = anchored;
		return m.kind == StorageMapping::Kind::JV ? Expr::Column(src, m.value_column) : BridgeTargetKey(src, entry);
	}
	}
	Unsupported(at, "storage");
}

std::unique_ptr<Expr> Binder::NavigationTarget(const AstNode &path) {
	// [0,<alias>,<C>[1,<rel>,<src>]]: C is the entity that <src> reaches through <rel>.
	const AstNode *read = &path;
	if (path.Is(NodeKind::NAMED) && path.children.size() == 1) {
		read = path.children[0].get();
	}
	if (!read->Is(NodeKind::MEMBER)) {
		Unsupported(path, "navigation");
	}
	auto &from = LookUpVariable(read->value, *read);
	return ReadMember(from, read->name, *read);
}

static const AstNode &TargetConstant(const AstNode &node) {
	if (node.children.empty() || !node.children[0]->Is(NodeKind::CONSTANT)) {
		ThrowInvalid("malformed AST: a membership needs its target [5,,<alias>] at offset " +
		             std::to_string(node.offset));
	}
	return *node.children[0];
}

std::unique_ptr<Expr> Binder::BindMembershipWithFields(const AstNode &node, BindPosition position,
                                                       const std::vector<const AstNode *> &fields) {
	// [14,<rel>,<src>,[5,,<tgt>] f1...]: a bridge row with these ends and index values f1...
	auto &source = LookUpVariable(node.value, node);
	auto entry = source.concept_entry ? catalog.FindMember(source.concept_name, node.name) : nullptr;
	if (!entry || entry->storage.kind != StorageMapping::Kind::JT || !entry->storage.value_column.empty() ||
	    entry->storage.index_columns.size() != fields.size()) {
		ThrowBinder("relationship \"" + Excerpt(node.name) + "\" of concept \"" + source.concept_name + "\" takes " +
		            (entry && entry->storage.kind == StorageMapping::Kind::JT && entry->storage.value_column.empty()
		                 ? std::to_string(entry->storage.index_columns.size())
		                 : std::string("no")) +
		            " field(s) between its ends, the membership gives " + std::to_string(fields.size()) +
		            " (offset " + std::to_string(node.offset) + ")");
	}
	auto &m = entry->storage;
	auto &target = LookUpVariable(TargetConstant(node).value, node);
	bool as_join = position == BindPosition::FILTER && depth <= conjunct_depth + 1;
	std::unique_ptr<Select> sub;
	if (!as_join) {
		sub = std::unique_ptr<Select>(new Select());
		PushFrame(sub.get());
	}
	auto src = BridgeJoin(source, *entry, false);
	std::vector<std::unique_ptr<Expr>> conditions;
	conditions.push_back(Expr::Make(ExprType::COMPARISON, "=", KeyOf(target), BridgeTargetKey(src, *entry, &target)));
	for (size_t i = 0; i < fields.size(); i++) {
		BindBridgeField(*fields[i], src, m.index_columns[i], conditions);
	}
	auto all = Expr::Make(ExprType::AND, "");
	for (auto &c : conditions) {
		all->args.push_back(std::move(c));
	}
	if (as_join) {
		return all;
	}
	sub->where.push_back(std::move(all));
	PopFrame();
	return Expr::Wrap(ExprType::EXISTS, std::move(sub));
}

std::unique_ptr<Expr> Binder::BindMembership(const AstNode &node, BindPosition position) {
	// [14,<rel>,<src>,[5,,<tgt>]([5,optional,true])?]: the pair is linked through rel's storage. As a filter it
	// joins; anywhere else (under NOT, inside OR, as a value) it is an EXISTS over the storage.
	if (IsGraphAlgorithmNode(node)) {
		return BindGraphAlgorithm(node, position);
	}
	auto &target_alias = TargetConstant(node).value;
	bool optional = false;
	// The values of the bridge's index columns (a relationship over three concepts: the middle concept's key).
	std::vector<const AstNode *> fields;
	for (size_t i = 1; i < node.children.size(); i++) {
		auto &child = *node.children[i];
		if (child.Is(NodeKind::CONSTANT) && child.name == "optional") {
			optional = child.value == "true" || child.value == "True";
		} else {
			fields.push_back(&child);
		}
	}
	if (!fields.empty() && !optional && position == BindPosition::FILTER && depth <= 1 && HasWaitingRole(node)) {
		return JoinOptionalRoles(node, fields);
	}
	auto target_it = variables.find(target_alias);
	auto source_it = variables.find(node.value);
	if (fields.empty() && !optional && source_it != variables.end() && source_it->second.deferred &&
	    target_it != variables.end() && !target_it->second.deferred && position == BindPosition::FILTER &&
	    depth <= 1) {
		return JoinOptionalSource(node, source_it->second, LookUpVariable(target_alias, node));
	}
	auto &source = LookUpVariable(node.value, node);
	if (!fields.empty()) {
		return BindMembershipWithFields(node, position, fields);
	}
	if (target_it != variables.end() && target_it->second.deferred && position == BindPosition::FILTER &&
	    depth <= 1) {
		// An optional link: the storage joins LEFT, then the target joins LEFT on the key the link reaches. A link
		// to an optional variable joins its bridge as any link does: only the target's own row is optional.
		auto &target = target_it->second;
		auto entry = source.concept_entry ? catalog.FindMember(source.concept_name, node.name) : nullptr;
		if (!entry) {
			ThrowBinder("concept \"" + source.concept_name + "\" has no relationship \"" + Excerpt(node.name) +
			            "\" (offset " + std::to_string(node.offset) + ")");
		}
		std::unique_ptr<Expr> value;
		size_t src = 0;
		bool bridged = false;
		if (entry->storage.kind == StorageMapping::Kind::COLUMN || entry->storage.kind == StorageMapping::Kind::FK) {
			value = ReadStorage(source, *entry, node);
		} else {
			src = BridgeJoin(source, *entry, false, optional);
			bridged = true;
			Current().member_joins[std::make_pair(source.name, entry->member + '\x01' + target.name)] = src;
		}
		// Only the hop to the target (and, for an optional link, the link itself) is optional: the links the target
		// has further are required, so each joins as any required link does and a row without the target has none.
		target.anchored = true;
		target.deferred = false;
		AddVariableSource(target);
		if (bridged) {
			// (read once the target has its source: the end may be read against the target's own row)
			value = BridgeTargetKey(src, *entry, &target);
		}
		Current().select->sources[target.source].on =
		    Expr::Make(ExprType::COMPARISON, "=", KeyOf(target), std::move(value));
		JoinWaitingNavigations(target.name);
		return Expr::Constant("TRUE");
	}
	auto &target = LookUpVariable(target_alias, node);
	auto entry = source.concept_entry ? catalog.FindMember(source.concept_name, node.name) : nullptr;
	if (!entry) {
		ThrowBinder("concept \"" + source.concept_name + "\" has no relationship \"" + Excerpt(node.name) +
		            "\" (offset " + std::to_string(node.offset) + ")");
	}
	bool stored_on_source =
	    entry->storage.kind == StorageMapping::Kind::COLUMN || entry->storage.kind == StorageMapping::Kind::FK;
	if (position == BindPosition::FILTER && depth <= conjunct_depth + 1) {
		if (stored_on_source) {
			return Expr::Make(ExprType::COMPARISON, "=", KeyOf(target), ReadStorage(source, *entry, node));
		}
		// Each membership is a link of its own: two partners of one source need two bridge rows. A read of a
		// property of this very link finds the join under the pair's key.
		auto src = BridgeJoin(source, *entry, false);
		Current().member_joins[std::make_pair(source.name, entry->member + '\x01' + target.name)] = src;
		return Expr::Make(ExprType::COMPARISON, "=", KeyOf(target), BridgeTargetKey(src, *entry, &target));
	}
	auto sub = std::unique_ptr<Select>(new Select());
	PushFrame(sub.get());
	auto value = stored_on_source ? ReadStorage(source, *entry, node)
	                              : BridgeTargetKey(BridgeJoin(source, *entry, false), *entry, &target);
	sub->where.push_back(Expr::Make(ExprType::COMPARISON, "=", KeyOf(target), std::move(value)));
	PopFrame();
	return Expr::Wrap(ExprType::EXISTS, std::move(sub));
}

std::unique_ptr<Expr> Binder::JoinOptionalSource(const AstNode &node, Variable &source, Variable &target) {
	// A required link from an optional variable: the link's row is found from the target, which stands, and the
	// source joins LEFT on the end of that row.
	auto entry = source.concept_entry ? catalog.FindMember(source.concept_name, node.name) : nullptr;
	if (!entry) {
		ThrowBinder("concept \"" + source.concept_name + "\" has no relationship \"" + Excerpt(node.name) +
		            "\" (offset " + std::to_string(node.offset) + ")");
	}
	auto &m = entry->storage;
	source.deferred = false;
	if (m.kind == StorageMapping::Kind::COLUMN || m.kind == StorageMapping::Kind::FK) {
		// The link is a column of the source's own row: that row is the optional hop. Its key is read from that
		// row alone, so the links it has further are required joins like any other: a row without the source has
		// none of them.
		AddVariableSource(source);
		Current().select->sources[source.source].on =
		    Expr::Make(ExprType::COMPARISON, "=", KeyOf(target), ReadStorage(source, *entry, node));
		source.anchored = true;
		JoinWaitingNavigations(source.name);
		return Expr::Constant("TRUE");
	}
	std::unique_ptr<Expr> source_end;
	size_t src;
	if (m.kind == StorageMapping::Kind::FKT) {
		auto target_entry = catalog.FindConcept(entry->target);
		if (!target_entry) {
			ThrowBinder("relationship \"" + entry->member + "\" of concept \"" + source.concept_name +
			            "\" targets unknown concept \"" + entry->target + "\"");
		}
		src = AddSource(source.name + "__" + entry->member, target_entry->table, "", JoinType::INNER, nullptr);
		DescribeKey(Current().select->sources[src], *target_entry);
		source_end = Expr::Column(src, m.column);
	} else {
		src = AddSource(source.name + "__" + entry->member, m.table, "", JoinType::INNER, nullptr);
		DescribeBridgeKey(Current().select->sources[src], m);
		source_end = Expr::Column(src, m.source_key);
	}
	auto on = Expr::Make(ExprType::COMPARISON, "=", KeyOf(target), BridgeTargetKey(src, *entry, &target));
	auto &bridge = Current().select->sources[src];
	if (bridge.join == JoinType::FROM) {
		Current().select->where.push_back(std::move(on));
	} else {
		bridge.on = std::move(on);
	}
	Current().member_joins[std::make_pair(source.name, entry->member + '\x01' + target.name)] = src;
	AddVariableSource(source);
	auto source_key = KeyOf(source);
	if (m.kind != StorageMapping::Kind::FKT && m.source_qualified) {
		source_key = Qualified(source.concept_name, std::move(source_key));
	}
	Current().select->sources[source.source].on =
	    Expr::Make(ExprType::COMPARISON, "=", std::move(source_end), std::move(source_key));
	// The row found from the target holds the source's key: the links the source has further are required joins.
	source.anchored = true;
	JoinWaitingNavigations(source.name);
	return Expr::Constant("TRUE");
}

bool Binder::HasWaitingRole(const AstNode &node) {
	std::set<std::string> roles {node.value, TargetConstant(node).value};
	for (size_t i = 1; i < node.children.size(); i++) {
		CollectVariables(*node.children[i], roles, false);
	}
	for (auto &name : roles) {
		auto it = variables.find(name);
		if (it != variables.end() && it->second.deferred && it->second.frame == frames.size() - 1) {
			return true;
		}
	}
	return false;
}

std::unique_ptr<Expr> Binder::JoinOptionalRoles(const AstNode &node, const std::vector<const AstNode *> &fields) {
	auto source_it = variables.find(node.value);
	auto target_it = variables.find(TargetConstant(node).value);
	for (auto *name : {&node.value, &TargetConstant(node).value}) {
		if (!variables.count(*name)) {
			LookUpVariable(*name, node); // reports the unknown variable
		}
	}
	auto &source = source_it->second;
	auto &target = target_it->second;
	auto entry = source.concept_entry ? catalog.FindMember(source.concept_name, node.name) : nullptr;
	if (!entry || entry->storage.kind != StorageMapping::Kind::JT || !entry->storage.value_column.empty() ||
	    entry->storage.index_columns.size() != fields.size()) {
		// (the membership's own binding reports what is wrong with it)
		source.deferred = target.deferred = false;
		return BindMembershipWithFields(node, BindPosition::FILTER, fields);
	}
	auto &m = entry->storage;
	auto src = AddSource(source.name + "__" + entry->member, m.table, "", JoinType::INNER, nullptr);
	DescribeBridgeKey(Current().select->sources[src], m);
	std::vector<std::unique_ptr<Expr>> conditions;
	// A role whose reference waits joins LEFT on its end of the row; a standing role's end is a condition of the row.
	auto meet = [&](Variable &var, std::function<std::unique_ptr<Expr>()> end_of_row) {
		if (var.deferred) {
			var.deferred = false;
			var.anchored = true;
			AddVariableSource(var);
			Current().select->sources[var.source].on = end_of_row();
			JoinWaitingNavigations(var.name);
		} else {
			conditions.push_back(end_of_row());
		}
	};
	meet(source, [&]() {
		// A stored end that names its concept is compared with the qualified key.
		auto key = KeyOf(source);
		if (m.source_qualified) {
			key = Qualified(source.concept_name, std::move(key));
		}
		return Expr::Make(ExprType::COMPARISON, "=", Expr::Column(src, m.source_key), std::move(key));
	});
	meet(target, [&]() {
		return Expr::Make(ExprType::COMPARISON, "=", KeyOf(target), BridgeTargetKey(src, *entry, &target));
	});
	for (size_t i = 0; i < fields.size(); i++) {
		std::set<std::string> reads;
		CollectVariables(*fields[i], reads, false);
		Variable *waiting = nullptr;
		for (auto &name : reads) {
			auto it = variables.find(name);
			if (it != variables.end() && it->second.deferred && it->second.frame == frames.size() - 1) {
				waiting = &it->second;
			}
		}
		meet(waiting ? *waiting : source, [&]() {
			std::vector<std::unique_ptr<Expr>> own;
			BindBridgeField(*fields[i], src, m.index_columns[i], own);
			if (own.empty()) {
				return Expr::Constant("TRUE"); // (a value variable the row's field binds)
			}
			auto on = Expr::Make(ExprType::AND, "");
			for (auto &c : own) {
				on->args.push_back(std::move(c));
			}
			return on;
		});
	}
	auto all = Expr::Make(ExprType::AND, "");
	for (auto &c : conditions) {
		all->args.push_back(std::move(c));
	}
	auto &bridge = Current().select->sources[src];
	if (all->args.empty()) {
		return Expr::Constant("TRUE");
	}
	if (bridge.join == JoinType::FROM) {
		Current().select->where.push_back(std::move(all));
	} else {
		bridge.on = std::move(all);
	}
	return Expr::Constant("TRUE");
}

void Binder::JoinWaitingNavigations(const std::string &name) {
	std::vector<Variable *> waiting;
	for (auto &entry : variables) {
		if (entry.second.waits_on == name && entry.second.deferred && entry.second.frame == frames.size() - 1) {
			waiting.push_back(&entry.second);
		}
	}
	for (auto *var : waiting) {
		var->deferred = false;
		var->waits_on.clear();
		AddVariableSource(*var);
		JoinWaitingNavigations(var->name);
	}
}

void Binder::BindBridgeField(const AstNode &given, size_t src, const std::string &column,
                             std::vector<std::unique_ptr<Expr>> &conditions) {
	auto read = Expr::Column(src, column);
	if (given.Is(NodeKind::VARIABLE) && given.value == "Primitive" && !LookUpVariable(given.name, given).binding) {
		auto &var = LookUpVariable(given.name, given);
		var.binding = std::move(read);
		var.binding_frame = frames.size() - 1;
		return;
	}
	conditions.push_back(Expr::Make(ExprType::COMPARISON, "=", std::move(read), BindValue(given, BindPosition::VALUE)));
}

std::unique_ptr<Expr> Binder::BindValueMembership(const AstNode &node, BindPosition position) {
	// [27,<rel>,<src>,[5,,<tgt>] V idx...]: a bridge row with these ends, value and index values. An unbound value
	// variable as V is bound to the row's value.
	auto &target_alias = TargetConstant(node).value;
	if (node.children.size() < 2) {
		ThrowInvalid("malformed AST: a value membership needs a value at offset " + std::to_string(node.offset));
	}
	// (an optional source that waits for this row joins below)
	auto waiting = variables.find(node.value);
	auto &source = waiting != variables.end() && waiting->second.deferred && position == BindPosition::FILTER &&
	                       depth <= conjunct_depth + 1
	                   ? waiting->second
	                   : LookUpVariable(node.value, node);
	auto entry = source.concept_entry ? catalog.FindMember(source.concept_name, node.name) : nullptr;
	if (!entry || !entry->storage.IsBridge()) {
		ThrowBinder("concept \"" + source.concept_name + "\" has no bridge-stored relationship \"" +
		            Excerpt(node.name) + "\" (offset " + std::to_string(node.offset) + ")");
	}
	auto &m = entry->storage;
	if (m.value_column.empty()) {
		ThrowBinder("relationship \"" + node.name + "\" carries no value column");
	}
	bool as_join = position == BindPosition::FILTER && depth <= conjunct_depth + 1;
	std::unique_ptr<Select> sub;
	if (!as_join) {
		sub = std::unique_ptr<Select>(new Select());
		PushFrame(sub.get());
	}
	// An optional reference in a role of a required row joins LEFT on its end of that row, once the row stands.
	auto target_it = target_alias.empty() ? variables.end() : variables.find(target_alias);
	bool source_waits = as_join && source.deferred;
	bool target_waits = as_join && m.kind == StorageMapping::Kind::JT && target_it != variables.end() &&
	                    target_it->second.deferred && target_it->second.frame == frames.size() - 1;
	size_t src;
	if (source_waits) {
		src = AddSource(source.name + "__" + entry->member, m.table, "", JoinType::INNER, nullptr);
		DescribeBridgeKey(Current().select->sources[src], m);
		source.deferred = false;
		source.anchored = true;
		AddVariableSource(source);
		auto key = KeyOf(source);
		if (m.source_qualified) {
			key = Qualified(source.concept_name, std::move(key));
		}
		Current().select->sources[source.source].on =
		    Expr::Make(ExprType::COMPARISON, "=", Expr::Column(src, m.source_key), std::move(key));
		JoinWaitingNavigations(source.name);
	} else {
		src = BridgeJoin(source, *entry, false);
	}
	std::vector<std::unique_ptr<Expr>> conditions;
	if (m.kind == StorageMapping::Kind::JT && !target_alias.empty()) {
		auto &target = target_waits ? target_it->second : LookUpVariable(target_alias, node);
		if (target_waits) {
			target.deferred = false;
			target.anchored = true;
			AddVariableSource(target);
		}
		auto target_key = KeyOf(target);
		if (m.target_qualified) {
			target_key = Expr::Make(ExprType::FUNCTION, "concat", Expr::Constant(QuoteLiteral(target.concept_name + ":")),
			                        std::move(target_key));
		}
		auto meets = Expr::Make(ExprType::COMPARISON, "=", Expr::Column(src, m.target_key), std::move(target_key));
		if (target_waits) {
			Current().select->sources[target.source].on = std::move(meets);
			JoinWaitingNavigations(target.name);
		} else {
			conditions.push_back(std::move(meets));
		}
	}
	BindBridgeField(*node.children[1], src, m.value_column, conditions);
	for (size_t i = 2; i < node.children.size(); i++) {
		if (i - 2 >= m.index_columns.size()) {
			ThrowBinder("relationship \"" + node.name + "\" has " + std::to_string(m.index_columns.size()) +
			            " index column(s), the membership gives more");
		}
		BindBridgeField(*node.children[i], src, m.index_columns[i - 2], conditions);
	}
	auto all = Expr::Make(ExprType::AND, "");
	for (auto &c : conditions) {
		all->args.push_back(std::move(c));
	}
	if (all->args.empty()) {
		all = Expr::Constant("TRUE");
	}
	if (as_join && (source_waits || target_waits)) {
		// The row's own conditions: the optional reference's condition is its join, not the row's.
		auto &bridge = Current().select->sources[src];
		if (all->type == ExprType::CONSTANT) {
			return all;
		}
		if (bridge.join == JoinType::FROM) {
			Current().select->where.push_back(std::move(all));
		} else {
			bridge.on = bridge.on ? Expr::Make(ExprType::AND, "", std::move(bridge.on), std::move(all)) : std::move(all);
		}
		return Expr::Constant("TRUE");
	}
	if (as_join) {
		return all;
	}
	sub->where.push_back(std::move(all));
	PopFrame();
	return Expr::Wrap(ExprType::EXISTS, std::move(sub));
}

std::unique_ptr<Expr> Binder::BindRelationshipPropertyRead(const AstNode &node) {
	// [1,<prop>,jt_<src>\x01<member>\x01<alias>]: column <prop> of the bridge row of <member> linking src to alias.
	auto parts = SplitOn(node.value, '\x01');
	if (parts.size() != 3 || parts[0].compare(0, 3, "jt_") != 0) {
		ThrowInvalid("malformed AST: relationship-property read \"" + Excerpt(node.value) + "\" at offset " +
		             std::to_string(node.offset));
	}
	auto &source = LookUpVariable(parts[0].substr(3), node);
	auto &target = LookUpVariable(parts[2], node);
	auto entry = source.concept_entry ? catalog.FindMember(source.concept_name, parts[1]) : nullptr;
	if (!entry || entry->storage.kind != StorageMapping::Kind::JT) {
		ThrowBinder("relationship \"" + Excerpt(parts[1]) + "\" of concept \"" + source.concept_name +
		            "\" is not stored in a bridge table");
	}
	auto link = Current().member_joins.find(std::make_pair(source.name, entry->member + '\x01' + target.name));
	if (link != Current().member_joins.end()) {
		return Expr::Column(link->second, node.name);
	}
	auto key = std::make_pair(source.name, entry->member);
	bool existed = Current().member_joins.count(key) > 0;
	auto src = BridgeJoin(source, *entry, true);
	if (!existed) {
		Current().select->where.push_back(Expr::Make(ExprType::COMPARISON, "=",
		                                             Expr::Column(src, entry->storage.target_key), KeyOf(target)));
	}
	return Expr::Column(src, node.name);
}

std::unique_ptr<Expr> Binder::BindIndexedRead(const AstNode &node) {
	// [1,<m>,<alias>[i1][i2]...]: the bridge row whose index columns equal i1, i2...; its value column.
	auto &var = LookUpVariable(node.value, node);
	auto entry = var.concept_entry ? catalog.FindMember(var.concept_name, node.name) : nullptr;
	if (!entry || !entry->storage.IsBridge()) {
		ThrowBinder("member \"" + Excerpt(node.name) + "\" of concept \"" + var.concept_name +
		            "\" is not stored in a bridge table, so it takes no index");
	}
	auto &m = entry->storage;
	if (node.children.size() > m.index_columns.size()) {
		ThrowBinder("member \"" + node.name + "\" has " + std::to_string(m.index_columns.size()) +
		            " index column(s), the read gives " + std::to_string(node.children.size()));
	}
	auto src = BridgeJoin(var, *entry, false);
	for (size_t i = 0; i < node.children.size(); i++) {
		auto cond = Expr::Make(ExprType::COMPARISON, "=", Expr::Column(src, m.index_columns[i]),
		                       BindValue(*node.children[i], BindPosition::VALUE));
		// Looked up after binding the index value, which may have added sources (and moved the list).
		auto &source = Current().select->sources[src];
		if (source.join == JoinType::FROM) {
			Current().select->where.push_back(std::move(cond));
		} else {
			source.on = Expr::Make(ExprType::AND, "", std::move(source.on), std::move(cond));
		}
	}
	return Expr::Column(src, m.value_column.empty() ? m.target_key : m.value_column);
}

} // namespace lumo
