//===----------------------------------------------------------------------===//
// lumo: the binder
//
// Reads a parsed query node against the catalog and builds the IR: one source per concept variable, joins for
// members stored outside the variable's row, filters, projections and their result names. Value variables are
// unified through top-level equalities. Dispatch is on the node kind; an unknown kind is refused by number.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ast/node.hpp"
#include "lumo/catalog/catalog.hpp"
#include "lumo/ir/ir.hpp"

#include <map>
#include <memory>
#include <string>

namespace lumo {

struct BindResult {
	std::unique_ptr<ir::Select> select;
	//! The query was proved empty (an always-false filter).
	bool contradiction = false;
};

//! Where a value node stands: it decides how "|" and bare reads are read.
enum class BindPosition { FILTER, PROJECTION, VALUE };

class Binder {
public:
	explicit Binder(const Catalog &catalog_p) : catalog(catalog_p) {
	}

	BindResult BindQuery(const AstNode &query);

private:
	struct Variable {
		std::string name;
		std::string concept_name;
		const ConceptEntry *concept_entry = nullptr;
		size_t source = 0;
		//! A typed value variable: stands for `binding` once unified.
		bool is_value = false;
		std::unique_ptr<ir::Expr> binding;
		//! A data-frame or plain relation: any column name is read as is.
		bool is_relation = false;
		//! Rows come from a CTE of the query: the key is col_0.
		bool cte_backed = false;
	};

	const Catalog &catalog;
	ir::Select *select = nullptr;
	std::map<std::string, Variable> variables;
	//! CTE section entries: name -> SQL.
	std::map<std::string, std::string> ctes;
	//! Joins already added for (variable, member), so repeated reads share one join.
	std::map<std::pair<std::string, std::string>, size_t> member_joins;
	bool contradiction = false;
	size_t depth = 0;

	void BindConcepts(const AstNode &section);
	void BindCtes(const AstNode &section);
	void UnifyValueVariables(std::vector<const AstNode *> &filters);
	size_t AddSource(const std::string &wanted_alias, const std::string &table, const std::string &derived_sql,
	                 ir::JoinType join, std::unique_ptr<ir::Expr> on);
	void AddVariable(const AstNode &node);
	Variable &LookUpVariable(const std::string &name, const AstNode &at);

	std::unique_ptr<ir::Expr> BindValue(const AstNode &node, BindPosition position);
	std::unique_ptr<ir::Expr> BindOperator(const AstNode &node, BindPosition position);
	std::unique_ptr<ir::Expr> BindCall(const AstNode &node, BindPosition position);
	std::unique_ptr<ir::Expr> BindConstant(const AstNode &node);
	std::unique_ptr<ir::Expr> BindMember(const AstNode &node);
	std::unique_ptr<ir::Expr> BindVariableValue(const AstNode &node);
	std::unique_ptr<ir::Expr> KeyOf(const Variable &var);
	std::string KeyColumnOf(const Variable &var) const;
	std::unique_ptr<ir::Expr> ReadMember(Variable &var, const std::string &member, const AstNode &at);
	std::unique_ptr<ir::Expr> ReadStorage(Variable &var, const MemberEntry &entry, const AstNode &at);
	std::unique_ptr<ir::Expr> NavigationTarget(const AstNode &path);

	void BindProjections(const AstNode &section);
	std::string ProjectionName(const AstNode &node, const std::map<std::string, int> &name_counts) const;
	std::string CandidateName(const AstNode &node) const;

	[[noreturn]] void Unsupported(const AstNode &node, const std::string &what) const;
};

} // namespace lumo
