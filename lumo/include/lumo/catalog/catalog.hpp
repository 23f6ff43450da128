//===----------------------------------------------------------------------===//
// lumo: the semantic catalog of one database
//
// Concepts, their members and how each is stored, views, constraints. Entries are keyed so that a repeated
// registration replaces the earlier one. Every change moves `version`, which keys the compile cache.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/catalog/mapping.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace lumo {

struct ConceptEntry {
	std::string name;
	std::string table;
	std::vector<std::string> keys;
	std::vector<std::string> parents;
	//! CTE-backed: rows come from the CTE of the same name, never from a table.
	bool synthetic = false;
};

struct MemberEntry {
	std::string concept_name;
	std::string member;
	//! Registered through lumo_register_relationship (else a property).
	bool is_relationship = false;
	//! Target concept of a relationship; empty for a value member or a value bridge.
	std::string target;
	StorageMapping storage;
};

struct ConstraintEntry {
	std::string name;
	std::string sql;
};

struct Catalog {
	std::map<std::string, ConceptEntry> concepts;
	//! (concept, member) -> entry.
	std::map<std::pair<std::string, std::string>, MemberEntry> members;
	//! Relationship member name -> registered properties (bridge columns or algebraic words), in order.
	std::map<std::string, std::vector<std::string>> relationship_properties;
	std::map<std::string, std::string> views;
	//! View -> its output column names, lower case, where the SQL's own select list names them all.
	std::map<std::string, std::vector<std::string>> view_columns;
	//! View -> the tables (lower case, without schema) its SQL names in a FROM anywhere, CTEs and subqueries
	//! included; absent when its SQL reads through something else (a table function), whose tables are unknown.
	std::map<std::string, std::set<std::string>> view_tables;
	//! In registration order; a repeated name replaces in place.
	std::vector<ConstraintEntry> constraints;

	const ConceptEntry *FindConcept(const std::string &name) const;
	//! The member on the concept itself, else on its parents (depth first, declaration order).
	const MemberEntry *FindMember(const std::string &concept_name, const std::string &member) const;
	//! The member as the rules hold it: a value or foreign-key column that a supertype keyed alike holds under the
	//! same name is one member of every table of the hierarchy (the supertype's entry, up to the topmost), whichever
	//! concept a rule reaches it through. Bridges and other members are `FindMember`'s.
	const MemberEntry *FindRuleMember(const std::string &concept_name, const std::string &member) const;
	void Clear();
};

//! Checks shared by the registration functions: a name is non-empty and holds no NUL byte.
void CheckName(const std::string &function, const std::string &what, const std::string &value);
//! "a,b,c" -> {a,b,c}; empty parts are refused.
std::vector<std::string> ParseNameList(const std::string &function, const std::string &what, const std::string &text,
                                       bool allow_empty_list);

} // namespace lumo
