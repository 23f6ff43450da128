// lumo: the binder's reads: variables as values (their keys), member reads through each storage form, and the
// joins those reads need. A join added for (variable, member) is shared by every read of that member.
#include "lumo/bind/binder.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"

namespace lumo {

using namespace ir;

std::string Binder::KeyColumnOf(const Variable &var) const {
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

std::unique_ptr<Expr> Binder::KeyOf(const Variable &var) {
	if (var.is_value) {
		if (!var.binding) {
			ThrowBinder("value variable " + var.name + " is not bound");
		}
		return var.binding->Copy();
	}
	return Expr::Column(var.source, KeyColumnOf(var));
}

std::unique_ptr<Expr> Binder::BindVariableValue(const AstNode &node) {
	if (node.value == "Primitive") {
		auto it = variables.find(node.name);
		if (it == variables.end() || !it->second.binding) {
			ThrowBinder("value variable " + node.name + " is not bound");
		}
		return it->second.binding->Copy();
	}
	auto &var = LookUpVariable(node.name, node);
	return KeyOf(var);
}

std::unique_ptr<Expr> Binder::BindMember(const AstNode &node) {
	if (!node.children.empty()) {
		Unsupported(node, "indexed member read");
	}
	if (node.value.find('\x01') != std::string::npos) {
		Unsupported(node, "relationship-property read");
	}
	auto &var = LookUpVariable(node.value, node);
	return ReadMember(var, node.name, node);
}

std::unique_ptr<Expr> Binder::ReadMember(Variable &var, const std::string &member, const AstNode &at) {
	if (var.is_value) {
		ThrowBinder("value variable " + var.name + " has no member \"" + Excerpt(member) + "\"");
	}
	if (var.is_relation || !var.concept_entry) {
		// Data frames, plain relations and CTE-backed relations: members are their columns.
		return Expr::Column(var.source, member);
	}
	if (auto entry = catalog.FindMember(var.concept_name, member)) {
		return ReadStorage(var, *entry, at);
	}
	for (auto &key : var.concept_entry->keys) {
		if (key == member) {
			return Expr::Column(var.source, member);
		}
	}
	if (member == "id" || var.concept_entry->synthetic) {
		return Expr::Column(var.source, member);
	}
	ThrowBinder("concept \"" + var.concept_name + "\" has no member \"" + Excerpt(member) + "\" (variable \"" +
	            var.name + "\", offset " + std::to_string(at.offset) + ")");
}

static std::unique_ptr<Expr> Qualified(const std::string &concept_name, std::unique_ptr<Expr> key) {
	// Identical to the library's text: concat('<Concept>:', key).
	auto e = Expr::Make(ExprType::FUNCTION, "concat", Expr::Constant(QuoteLiteral(concept_name + ":")), std::move(key));
	return e;
}

std::unique_ptr<Expr> Binder::ReadStorage(Variable &var, const MemberEntry &entry, const AstNode &at) {
	auto &m = entry.storage;
	switch (m.kind) {
	case StorageMapping::Kind::COLUMN:
	case StorageMapping::Kind::FK:
		return Expr::Column(var.source, m.column);
	case StorageMapping::Kind::FKT: {
		auto target = catalog.FindConcept(entry.target);
		if (!target) {
			ThrowBinder("relationship \"" + entry.member + "\" of concept \"" + var.concept_name +
			            "\" targets unknown concept \"" + entry.target + "\"");
		}
		auto key = std::make_pair(var.name, entry.member);
		auto found = member_joins.find(key);
		size_t src;
		if (found != member_joins.end()) {
			src = found->second;
		} else {
			auto on = Expr::Make(ExprType::COMPARISON, "=", nullptr, KeyOf(var));
			src = AddSource(var.name + "__" + entry.member, target->table, "", JoinType::INNER, nullptr);
			on->args.insert(on->args.begin(), Expr::Column(src, m.column));
			select->sources[src].on = std::move(on);
			member_joins[key] = src;
		}
		Variable tmp;
		tmp.concept_entry = target;
		tmp.concept_name = target->name;
		tmp.source = src;
		return Expr::Column(src, KeyColumnOf(tmp));
	}
	case StorageMapping::Kind::JT:
	case StorageMapping::Kind::JV: {
		auto key = std::make_pair(var.name, entry.member);
		auto found = member_joins.find(key);
		size_t src;
		if (found != member_joins.end()) {
			src = found->second;
		} else {
			auto source_key = KeyOf(var);
			if (m.source_qualified) {
				source_key = Qualified(var.concept_name, std::move(source_key));
			}
			src = AddSource(var.name + "__" + entry.member, m.table, "", JoinType::INNER, nullptr);
			select->sources[src].on =
			    Expr::Make(ExprType::COMPARISON, "=", Expr::Column(src, m.source_key), std::move(source_key));
			member_joins[key] = src;
		}
		if (m.kind == StorageMapping::Kind::JV) {
			return Expr::Column(src, m.value_column);
		}
		return Expr::Column(src, m.target_key);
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

} // namespace lumo
