//===----------------------------------------------------------------------===//
// lumo: the bracketed AST
//
// `[kind,name,value<children>]`, fields percent-decoded. The parser is the only reader of the text; the binder
// reads these nodes. A printer gives the canonical text back (used in messages and tests).
//===----------------------------------------------------------------------===//
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumo {

//! Node kinds that the library writes (its serialiser reads the same table, checked against this one by a test).
//! The binder dispatches on the query kinds and refuses any other number; the solver and the rule store read theirs.
enum class NodeKind : uint32_t {
	VARIABLE = 0,
	MEMBER = 1,
	OPERATOR = 2,
	AND = 3,
	OR = 4,
	CONSTANT = 5,
	CALL = 6,
	NAMED = 7,
	IS_NOT_NULL = 8,
	QUERY = 9,
	PROJECTIONS = 10,
	FILTERS = 11,
	GROUPING = 12,
	CONCEPTS = 13,
	MEMBERSHIP = 14,
	CTES = 15,
	OPTIONS = 16,
	SET_OPERATION = 17,
	PROBLEM = 18,
	PROBLEM_VARIABLES = 19,
	PROBLEM_CONSTRAINTS = 20,
	PROBLEM_OBJECTIVES = 21,
	RULE = 22,
	SEMIRING = 24,
	ENTITY_CREATION = 25,
	VALUE_LIST = 26,
	VALUE_MEMBERSHIP = 27,
};

struct AstNode {
	uint32_t kind = 0;
	std::string name;
	std::string value;
	//! Whether the optional comma after the value field was written (kept for the printer).
	bool comma = false;
	std::vector<std::unique_ptr<AstNode>> children;
	//! Byte offset of the node's "[" in the original text, for messages.
	size_t offset = 0;

	bool Is(NodeKind k) const {
		return kind == static_cast<uint32_t>(k);
	}
	const AstNode &Child(size_t i) const;
};

// Limits on one compile (each refused with a "lumo: " error naming it). They bound the work a single AST can cause:
// the parse and bind are linear in the text, but DuckDB's planning grows with the number of query levels.
//! Nesting deeper than this is refused, so that recursion over input is bounded everywhere downstream.
constexpr size_t MAX_AST_DEPTH = 256;
//! Texts longer than this are refused before parsing.
constexpr size_t MAX_AST_BYTES = 4 * 1024 * 1024;
//! Parsed nodes beyond this are refused.
constexpr size_t MAX_AST_NODES = 100000;
//! Query levels in the compiled SQL (the query, its set-operation members and every subquery) beyond this are
//! refused.
constexpr size_t MAX_QUERY_LEVELS = 256;

//! Parse one complete node; trailing text is an error. Errors are "lumo: " invalid-input errors with the offset.
std::unique_ptr<AstNode> ParseAst(const std::string &text);
//! Percent-decode one field; a "%" not followed by two hex digits is an error, and so is a NUL byte unless
//! `allow_nul` (a constant's value).
std::string PercentDecode(const std::string &field, size_t offset, const std::string &text, bool allow_nul = false);
//! The canonical text of a node (fields re-encoded).
std::string PrintAst(const AstNode &node);
//! One field of AST text, percent-encoded: every byte but letters, digits and "_.-~/" as "%XX".
std::string EncodeAstField(const std::string &field);
//! Whether `name` names one of the aggregate functions the library writes (in lower case, as it writes them).
bool IsAggregateName(const std::string &name);
//! Whether `node` is a call of one of those aggregates.
bool IsAggregateCall(const AstNode &node);
//! A deep copy of a node. Its depth is bounded by the parser's, so the recursion is too.
std::unique_ptr<AstNode> CopyAst(const AstNode &node);

} // namespace lumo
