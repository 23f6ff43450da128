// lumo: the binder's value level: dispatch on node kind, operators, constants and calls.
#include "lumo/bind/binder.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"

namespace lumo {

using namespace ir;

namespace {

struct DepthGuard {
	explicit DepthGuard(size_t &depth_p) : depth(depth_p) {
		if (++depth > MAX_AST_DEPTH) {
			ThrowInvalid("expression nested deeper than " + std::to_string(MAX_AST_DEPTH) + " levels");
		}
	}
	~DepthGuard() {
		depth--;
	}
	size_t &depth;
};

const char *ComparisonOf(const std::string &op) {
	if (op == "=" || op == "==") {
		return "=";
	}
	if (op == "!=") {
		return "!=";
	}
	if (op == "<" || op == "<=" || op == ">" || op == ">=") {
		return op.c_str();
	}
	return nullptr;
}

bool IsArithmetic(const std::string &op) {
	return op == "+" || op == "-" || op == "*" || op == "/";
}

bool IsNullConstant(const AstNode &node) {
	return node.Is(NodeKind::CONSTANT) && node.name.empty() && node.value == "null";
}

} // namespace

std::unique_ptr<Expr> Binder::BindValue(const AstNode &node, BindPosition position) {
	DepthGuard guard(depth);
	switch (static_cast<NodeKind>(node.kind)) {
	case NodeKind::VARIABLE:
		return BindVariableValue(node);
	case NodeKind::MEMBER:
		return BindMember(node);
	case NodeKind::OPERATOR:
		return BindOperator(node, position);
	case NodeKind::AND: {
		auto e = Expr::Make(ExprType::AND, "");
		for (auto &child : node.children) {
			e->args.push_back(BindValue(*child, BindPosition::FILTER));
		}
		if (e->args.size() != 2) {
			ThrowInvalid("malformed AST: '&' takes two operands at offset " + std::to_string(node.offset));
		}
		return e;
	}
	case NodeKind::OR: {
		if (node.children.size() != 2) {
			ThrowInvalid("malformed AST: '|' takes two operands at offset " + std::to_string(node.offset));
		}
		// In a value position "|" is a default (COALESCE) unless its left side is itself a condition.
		auto &left = *node.children[0];
		bool logical = position == BindPosition::FILTER || left.Is(NodeKind::OPERATOR) || left.Is(NodeKind::AND) ||
		               left.Is(NodeKind::OR) || left.Is(NodeKind::IS_NOT_NULL) ||
		               (left.Is(NodeKind::CALL) && left.name == "NOT");
		auto inner = logical ? BindPosition::FILTER : position;
		auto e = Expr::Make(logical ? ExprType::OR : ExprType::COALESCE, "", BindValue(left, inner),
		                    BindValue(*node.children[1], inner));
		return e;
	}
	case NodeKind::CONSTANT: {
		auto e = BindConstant(node);
		if (position == BindPosition::FILTER && e->text == "FALSE") {
			contradiction = true;
		}
		return e;
	}
	case NodeKind::CALL:
		return BindCall(node, position);
	case NodeKind::NAMED:
		if (node.children.size() != 1) {
			ThrowInvalid("malformed AST: a named value [7,...] takes exactly one child at offset " +
			             std::to_string(node.offset));
		}
		return BindValue(*node.children[0], position);
	case NodeKind::IS_NOT_NULL:
		if (node.children.size() != 1) {
			ThrowInvalid("malformed AST: IS NOT NULL takes one operand at offset " + std::to_string(node.offset));
		}
		return Expr::Make(ExprType::IS_NOT_NULL, "", BindValue(*node.children[0], BindPosition::VALUE));
	default:
		Unsupported(node, "node");
	}
}

std::unique_ptr<Expr> Binder::BindConstant(const AstNode &node) {
	if (!node.name.empty()) {
		ThrowInvalid("malformed AST: keyed option \"" + Excerpt(node.name) + "\" used as a value at offset " +
		             std::to_string(node.offset));
	}
	auto checked = CheckConstant(node.value);
	return Expr::Constant(checked.sql);
}

std::unique_ptr<Expr> Binder::BindOperator(const AstNode &node, BindPosition position) {
	if (node.children.size() != 2) {
		ThrowInvalid("malformed AST: operator \"" + Excerpt(node.name) + "\" takes two operands at offset " +
		             std::to_string(node.offset));
	}
	auto &left = *node.children[0];
	auto &right = *node.children[1];
	const std::string &op = node.name;
	if (op == "in" || op == "not in") {
		auto e = Expr::Make(ExprType::IN_LIST, "", BindValue(left, BindPosition::VALUE));
		e->negated = op == "not in";
		if (!right.Is(NodeKind::VALUE_LIST)) {
			Unsupported(right, "right side of \"" + op + "\"");
		}
		for (auto &item : right.children) {
			e->args.push_back(BindValue(*item, BindPosition::VALUE));
		}
		if (e->args.size() == 1 && position == BindPosition::FILTER && !e->negated) {
			contradiction = true;
		}
		return e;
	}
	if (auto cmp = ComparisonOf(op)) {
		// A call without a target arrives as "= null": in a filter that is the presence test.
		if (std::string(cmp) == "=" && IsNullConstant(right)) {
			return Expr::Make(ExprType::IS_NOT_NULL, "", BindValue(left, BindPosition::VALUE));
		}
		// Two constants: decided here. The always-false form proves the query empty.
		if (left.Is(NodeKind::CONSTANT) && right.Is(NodeKind::CONSTANT) && std::string(cmp) == "=" &&
		    left.name.empty() && right.name.empty()) {
			auto l = CheckConstant(left.value);
			auto r = CheckConstant(right.value);
			if (l.kind != CheckedConstant::Kind::PARAMETER && r.kind != CheckedConstant::Kind::PARAMETER &&
			    l.kind == r.kind && l.kind != CheckedConstant::Kind::NULL_VALUE &&
			    l.kind != CheckedConstant::Kind::REAL) {
				bool equal = l.value == r.value;
				if (!equal && position == BindPosition::FILTER) {
					contradiction = true;
				}
				return Expr::Constant(equal ? "TRUE" : "FALSE");
			}
		}
		return Expr::Make(ExprType::COMPARISON, cmp, BindValue(left, BindPosition::VALUE),
		                  BindValue(right, BindPosition::VALUE));
	}
	if (IsArithmetic(op)) {
		return Expr::Make(ExprType::ARITHMETIC, op, BindValue(left, BindPosition::VALUE),
		                  BindValue(right, BindPosition::VALUE));
	}
	ThrowBinder("unsupported operator \"" + Excerpt(op) + "\" at offset " + std::to_string(node.offset));
}

std::unique_ptr<Expr> Binder::BindCall(const AstNode &node, BindPosition position) {
	if (node.name == "NOT") {
		if (node.children.size() != 1) {
			ThrowInvalid("malformed AST: NOT takes one operand at offset " + std::to_string(node.offset));
		}
		return Expr::Make(ExprType::NOT, "", BindValue(*node.children[0], BindPosition::FILTER));
	}
	if (node.name == "coalesce") {
		auto e = Expr::Make(ExprType::COALESCE, "");
		for (auto &child : node.children) {
			e->args.push_back(BindValue(*child, position == BindPosition::FILTER ? BindPosition::VALUE : position));
		}
		if (e->args.empty()) {
			ThrowInvalid("malformed AST: coalesce takes at least one argument at offset " +
			             std::to_string(node.offset));
		}
		return e;
	}
	Unsupported(node, "call \"" + node.name + "\"");
}

} // namespace lumo
