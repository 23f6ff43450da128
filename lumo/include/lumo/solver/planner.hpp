//===----------------------------------------------------------------------===//
// lumo: the solver's planner
//
// Reads the problem AST against the catalog: declarations of variables, linear terms of every constraint and of the
// objective, and the queries (compiled by lumo's compiler) that read their rows. problem_plan.cpp splits formulas
// into terms; plan_queries.cpp writes the queries.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ast/node.hpp"
#include "lumo/catalog/catalog.hpp"
#include "lumo/common/error.hpp"
#include "lumo/solver/problem.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace lumo {
namespace plan {

//! The coefficient 1, as AST text.
extern const char *ONE;

//! A call of an aggregate of the model's text: one the query language knows, or all_different.
bool IsModelAggregateCall(const AstNode &node);
//! The value arguments of an aggregate call: its children other than the filter, grouping and option nodes.
std::vector<const AstNode *> AggregateArguments(const AstNode &agg);
const AstNode *ChildOfKind(const AstNode &node, NodeKind kind);
bool TextHasAggregate(const AstNode &node);

struct VarDecl {
	std::string name;
	std::string type;
	const AstNode *lower = nullptr;
	const AstNode *upper = nullptr;
	std::string base;
	std::string prop;
	const AstNode *filters = nullptr;
};

struct Term {
	int part = 0;
	int var = -1;
	std::string var_alias;
	std::string coef; //!< AST text of the coefficient
	const AstNode *aggregate = nullptr;
	//! The per(...) section of the sum this term sits in, when it groups by variables outside the scope.
	const AstNode *group = nullptr;
};

//! A column of a plan query: its name, whether it holds a key text (else a number), and the AST text it reads.
struct ReadColumn {
	ReadColumn(std::string name_p, bool key_p, std::string ast_p = std::string())
	    : name(std::move(name_p)), key(key_p), ast(std::move(ast_p)) {
	}
	std::string name;
	bool key;
	std::string ast;
};

class Planner {
public:
	explicit Planner(const Catalog &catalog_p) : catalog(catalog_p) {
	}

	PlannedProblem Plan(const std::string &ast_text);

private:
	const Catalog &catalog;
	std::unique_ptr<AstNode> root;
	std::map<std::string, const AstNode *> refs;
	//! The references' aliases in the order the problem lists them.
	std::vector<std::string> ref_order;
	std::vector<VarDecl> vars;
	std::string context; //!< what is being planned, for messages
	std::set<std::string> outer_aliases;

	[[noreturn]] void Fail(const std::string &what) const {
		ThrowInvalid("lumo_solve_prescriptive: " + what + (context.empty() ? "" : " in " + context));
	}

	//! The decision variable a member read [1,<prop>,<alias>] stands for, or -1 for data.
	int DecisionVariable(const AstNode &node) const;
	bool HasDecisionVariable(const AstNode &node) const;
	void CollectAliases(const AstNode &node, std::set<std::string> &out, bool skip_aggregates) const;
	//! Appends the linear terms of `node` times `scale` (AST text; empty for 1).
	void Linearize(const AstNode &node, const std::string &scale, const AstNode *aggregate, std::vector<Term> &out);
	//! The concepts section for the given aliases, from the problem's references.
	std::string Concepts(const std::set<std::string> &aliases) const;
	//! The key text of the entity an alias stands for, as a value node.
	std::string KeyOf(const std::string &alias) const;
	std::string Compile(const std::string &ast) const;
	//! The compiled query with its columns cast for reading (key texts as VARCHAR, numbers as DOUBLE); `check`
	//! receives what its number columns read.
	std::string Typed(const std::string &sql, const std::vector<ReadColumn> &columns, NumberCheck &check) const;
	//! The queries of one constraint (or of the objective): the scope query, then one per aggregated term.
	std::vector<PlannedQuery> PlanTerms(const std::vector<Term> &terms, const std::set<std::string> &outer,
	                                    const std::string &filters, const std::vector<std::string> &keys,
	                                    bool &has_scope, bool *grouped);
	PlannedVariable PlanVariable(const VarDecl &var);
};

} // namespace plan
} // namespace lumo
