// lumo: reading a decision variable's solved values. [2,lumo_values,,VAR VALUE SOL] joins the variable's solution
// table lumo_sol_<variable> (sol_index, key_id, val) at solution SOL; VALUE is bound to (or compared with) val. The
// rows are tied to the variable's own table and to every variable of its base concept in the query by key text.
#include "lumo/bind/binder.hpp"
#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"

#include <functional>

namespace lumo {

using namespace ir;

static std::unique_ptr<Expr> AsText(std::unique_ptr<Expr> e) {
	return Expr::Make(ExprType::CAST, "VARCHAR", std::move(e));
}

//! The key text of an entity: a composite identity's parts escaped and joined by "_", as the solver reports it.
static std::unique_ptr<Expr> KeyText(std::unique_ptr<Expr> key, const ConceptEntry *entry,
                                     const std::function<std::unique_ptr<Expr>(const std::string &)> &column) {
	if (!entry || entry->keys.size() < 2) {
		return AsText(std::move(key));
	}
	auto joined = Expr::Make(ExprType::FUNCTION, "concat_ws", Expr::Constant("'_'"));
	for (auto &part : entry->keys) {
		auto inner = Expr::Make(ExprType::FUNCTION, "replace", AsText(column(part)), Expr::Constant("'\\'"));
		inner->args.push_back(Expr::Constant("'\\\\'"));
		auto outer = Expr::Make(ExprType::FUNCTION, "replace", std::move(inner), Expr::Constant("'_'"));
		outer->args.push_back(Expr::Constant("'\\_'"));
		joined->args.push_back(std::move(outer));
	}
	return joined;
}

static std::unique_ptr<Expr> Both(std::unique_ptr<Expr> a, std::unique_ptr<Expr> b) {
	return a ? Expr::Make(ExprType::AND, "", std::move(a), std::move(b)) : std::move(b);
}

std::unique_ptr<Expr> Binder::BindSolutionRead(const AstNode &node, BindPosition position) {
	if (node.children.size() != 3) {
		ThrowInvalid("malformed AST: a solution-value read [2,lumo_values,,VARIABLE VALUE SOLUTION] takes three "
		             "operands at offset " + std::to_string(node.offset));
	}
	if (position != BindPosition::FILTER) {
		Unsupported(node, "solution-value read outside a filter");
	}
	auto &var_node = *node.children[0];
	auto &value_node = *node.children[1];
	auto &sol_node = *node.children[2];
	if (!var_node.Is(NodeKind::VARIABLE) || var_node.value.empty() || var_node.value == "Primitive") {
		ThrowInvalid("malformed AST: a solution-value read starts with its decision variable [0,<alias>,<concept>] at "
		             "offset " + std::to_string(var_node.offset));
	}
	const std::string &var_concept = var_node.value;
	// The base concept: the variable's registered link to it.
	std::string base;
	for (auto &entry : catalog.members) {
		auto &m = entry.second;
		if (m.concept_name == var_concept && m.is_relationship && !m.target.empty()) {
			base = m.target;
			break;
		}
	}
	if (!catalog.FindConcept(var_concept) || base.empty()) {
		ThrowBinder("solution values of \"" + Excerpt(var_concept) + "\" cannot be read: it is not a registered "
		            "decision variable");
	}
	auto sol_index = BindValue(sol_node, BindPosition::VALUE);
	auto table = "lumo_sol_" + LowerAscii(var_concept);
	auto src = AddSource(table, table, "", JoinType::INNER, nullptr);
	auto sol_column = [&](const char *column) {
		return Expr::Column(src, column);
	};
	auto on = Expr::Make(ExprType::COMPARISON, "=", sol_column("sol_index"), std::move(sol_index));
	// Tie the rows to the variable's own table and to the base concept's variables that have a source here.
	for (auto &entry : variables) {
		auto &var = entry.second;
		if (var.is_value || var.pending || var.deferred || !var.concept_entry || var.frame != frames.size() - 1) {
			continue;
		}
		if (var.name == var_node.name || var.concept_name == var_concept) {
			on = Both(std::move(on), Expr::Make(ExprType::COMPARISON, "=", sol_column("key_id"),
			                                    AsText(ColumnOf(var, "id"))));
		} else if (var.concept_name == base) {
			auto key = KeyText(KeyOf(var), var.concept_entry,
			                   [&](const std::string &column) { return ColumnOf(var, column); });
			on = Both(std::move(on), Expr::Make(ExprType::COMPARISON, "=", sol_column("key_id"), std::move(key)));
		}
	}
	if (value_node.Is(NodeKind::VARIABLE) && value_node.value == "Primitive") {
		auto &value_var = LookUpVariable(value_node.name, value_node);
		if (!value_var.binding) {
			value_var.binding = sol_column("val");
			value_var.binding_frame = frames.size() - 1;
		} else {
			on = Both(std::move(on), Expr::Make(ExprType::COMPARISON, "=", sol_column("val"),
			                                    BindVariableValue(value_node)));
		}
	} else {
		on = Both(std::move(on), Expr::Make(ExprType::COMPARISON, "=", sol_column("val"),
		                                    BindValue(value_node, BindPosition::VALUE)));
	}
	auto &source = Current().select->sources[src];
	if (source.join == JoinType::FROM) {
		Current().select->where.push_back(std::move(on));
	} else {
		source.on = std::move(on);
	}
	return Expr::Constant("TRUE");
}

} // namespace lumo
