// lumo: the binder's query level: frames, variables and their sources, set operations and the root. The query
// node binds in bind_query.cpp, its filters and grouping in bind_filters.cpp, options and projections in
// bind_projection.cpp.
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

// Opens a query level that later calls reach through Current(). The frame holds a plain pointer,
// so the Select must outlive it, and each push needs a matching PopFrame to drop the variables
// declared in it.
void Binder::PushFrame(Select *select) {
	if (frames.size() > MAX_AST_DEPTH) {
		ThrowInvalid("queries nested deeper than " + std::to_string(MAX_AST_DEPTH) + " levels");
	}
	CountQueryLevels(1);
	Frame frame;
	frame.select = select;
	frames.push_back(std::move(frame));
}

// Unlike the depth check in PushFrame, this total does not go down when a frame is popped, so it
// bounds many sibling subqueries as well as nested ones.
void Binder::CountQueryLevels(size_t added) {
	query_levels += added;
	if (query_levels > MAX_QUERY_LEVELS) {
		ThrowInvalid("the query needs more than " + std::to_string(MAX_QUERY_LEVELS) +
		             " query levels (subqueries and set-operation members), the limit of one compile");
	}
}

void Binder::PopFrame() {
	// owned lists only names this frame added itself; a name shared with an enclosing query was
	// never recorded here and stays visible there.
	for (auto &name : frames.back().owned) {
		variables.erase(name);
	}
	frames.pop_back();
}

// The first free name wins: if "T" is visible, a wanted "t" becomes "t_1", and if that is taken
// too, "t_2". Names in also_taken are avoided although they belong to no source yet.
std::string Binder::UniqueAlias(const std::string &wanted, const std::vector<std::string> &also_taken) const {
	// DuckDB compares aliases without regard to case, also across correlated levels: a later alias that collides
	// with any visible one gets a numbered twin.
	auto taken = [&](const std::string &candidate) {
		for (auto &other : also_taken) {
			if (EqualsIgnoreCase(other, candidate)) {
				return true;
			}
		}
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

// Returns an index rather than a reference because sources is a vector and may move its elements
// when another source is added.
size_t Binder::AddSource(const std::string &wanted_alias, const std::string &table, const std::string &derived_sql,
                         JoinType join, std::unique_ptr<Expr> on) {
	auto alias = UniqueAlias(wanted_alias);
	auto &select = *Current().select;
	Source src;
	src.alias = alias;
	src.table = table;
	src.derived_sql = derived_sql;
	// The first source opens the FROM clause whatever join was asked for. It has no ON clause to
	// carry a condition, so the condition goes to WHERE instead.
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
		// Stored only after the text passed the single-SELECT check. A repeated name replaces the
		// earlier text.
		ctes[entry->name] = entry->value;
	}
}

// Registers a name in the current frame and, if add_source is set, puts its table into the query
// at once. With add_source false the variable exists without a source until AddVariableSource is
// called for it.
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
	// Only the address is kept, and AddVariableSource reads the children through it later, so the
	// node must live as long as the variable.
	var.node = &node;
	var.frame = frames.size() - 1;
	if (node.value == "Primitive") {
		// A Primitive stands for a plain value: it gets no catalog lookup and no source.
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

// The "optional" flag is stored as a child too, so a non-empty child list alone does not mean that
// the variable is reached through a path.
bool Binder::HasPath(const AstNode &variable) {
	for (auto &child : variable.children) {
		if (!(child->Is(NodeKind::CONSTANT) && child->name == "optional")) {
			return true;
		}
	}
	return false;
}

// Turns a declared variable into a FROM or JOIN entry. The concept is resolved in a fixed order:
// CTE, catalog view, concept table, then a relation read under its own name, so a CTE hides a view
// or concept of the same name.
void Binder::AddVariableSource(Variable &var) {
	auto &node = *var.node;
	const AstNode *path = nullptr;
	for (auto &child : node.children) {
		if (child->Is(NodeKind::CONSTANT) && child->name == "optional") {
			continue;
		}
		if (child->Is(NodeKind::OPTIONS)) {
			// An options child hands the whole job to AddWalkSource, and none of the lookup below
			// runs.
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
				// Only the key is lowercased, so view_columns has to hold lowercase names. One
				// missing key column is enough to mark the view keyless; a view without an entry
				// in view_columns is left unmarked.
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
	// Set again because the source may be added in a different frame from the one that declared
	// the variable, and var.source is an index into this frame's sources.
	var.frame = frames.size() - 1;
	auto join = var.optional ? JoinType::LEFT : JoinType::CROSS;
	auto describe = [&]() {
		// Key details come from the concept's own table, so they are attached only when the rows
		// are read from it and not from a CTE, view or plain relation.
		if (var.concept_entry && !var.cte_backed && !var.is_relation && derived.empty()) {
			DescribeKey(Current().select->sources[var.source], *var.concept_entry);
		}
	};
	if (!path) {
		var.source = AddSource(node.name, table, derived, join, nullptr);
		describe();
		if (var.optional) {
			// A LEFT JOIN needs an ON clause. TRUE pairs all rows and, if the source is empty,
			// still keeps each left row with nulls.
			Current().select->sources[var.source].on = Expr::Constant("TRUE");
		}
		return;
	}
	// Navigation: read the member first (it may add joins), then join this entity on its key.
	auto target_key = NavigationTarget(*path);
	// Added without a condition because KeyOf(var) needs the source to exist first. Binding the
	// path beforehand places the sources it reads earlier in the list, where the ON clause can
	// refer to them.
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
			// Name and value are the same, so AddVariableSource finds the CTE by the value and
			// uses the name as its alias.
			node->value = name;
			node->offset = at.offset;
			DeclareVariable(*node, true);
			// The variable points at this made-up node, so the binder takes ownership to keep it
			// alive. Moving the unique_ptr does not change the node's address.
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

// Binds each member with empty variables and frames, then restores the outer state. Two members
// can therefore both use the alias "t", while the count of query levels keeps running across them.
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
		// Copied, not moved: a member can still read the CTEs known so far, but those it adds
		// itself are dropped before the next member.
		auto saved_ctes = ctes;
		// A moved-from container has no guaranteed content, so it is cleared explicitly.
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
	// Checked after the loop because a node may have children and still no member, when it holds
	// projections only.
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
	// Read once the whole tree is bound, so it reflects what binding any part of it has set.
	result.contradiction = contradiction;
	return result;
}

} // namespace lumo
