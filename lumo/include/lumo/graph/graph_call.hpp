//===----------------------------------------------------------------------===//
// lumo: one graph-algorithm call, read from its AST node
//
// [14,<algo>,<arg1>,{[5,,<argN>]}[16,<algo>,,{[5,,<col>]}<graph description>{[5,param_<name>,<text>]}]]. The reader
// checks the algorithm, its result columns, the graph description and every parameter's form; the binder resolves
// the aliases and the catalog names.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ast/node.hpp"

#include <string>
#include <vector>

namespace lumo {

enum class GraphColumnType { NODE, BIGINT, DOUBLE, BOOLEAN };

struct GraphParameter {
	std::string name;
	//! The decoded text as sent.
	std::string text;
	//! A node-set parameter (of, from_, to, between, or full given an alias): the alias; else empty.
	std::string alias;
	//! A number or a flag, as a double.
	double number = 0;
};

struct GraphCall {
	std::string algorithm;
	std::vector<std::string> columns;
	std::vector<GraphColumnType> column_types;
	//! The call's arguments, one per result column: aliases of the query's variables, or literal texts.
	std::vector<std::string> arguments;
	std::string node_concept;
	std::string edge_concept;
	std::string src_concept;
	std::string dst_concept;
	std::string src_rel;
	std::string dst_rel;
	std::string weight_rel;
	bool directed = false;
	bool weighted = false;
	//! "", or one of SUM, MAX, MIN, AVG.
	std::string aggregate;
	std::vector<GraphParameter> parameters;

	const GraphParameter *Find(const std::string &name) const;
	//! A numeric parameter, or its default when absent.
	double Number(const std::string &name, double fallback) const;
};

//! True for a membership node that carries a graph-algorithm options child.
bool IsGraphAlgorithmNode(const AstNode &node);
//! Reads and checks the call; refuses a malformed one with a "lumo: " error.
GraphCall ReadGraphCall(const AstNode &node);

} // namespace lumo
