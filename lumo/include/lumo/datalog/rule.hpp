//===----------------------------------------------------------------------===//
// lumo: Datalog rules
//
// A rule text `[22,<name>,,<heads...><body query><semiring>]` is parsed once, at registration, into a Rule: its
// heads (what it writes and where), its body (a query node the query binder compiles) and its semiring. The
// dependency extraction below is the one source of truth for lumo_datalog_dependencies() and for stratification.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ast/node.hpp"
#include "lumo/catalog/catalog.hpp"
#include "lumo/common/kept_graph.hpp"

#include "duckdb/common/hugeint.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace lumo {
namespace datalog {

//! How derivations of one head key combine (the semiring's addition), and whether repeating it changes nothing.
struct Semiring {
	std::string name;
	//! Upper case: MIN, MAX, SUM, PRODUCT, OR or AND.
	std::string add_op;
	std::string mult_op;
	std::string weight_prop;
	std::string zero_sql;
	std::string p_stable;
	bool absorptive = false;

	bool Idempotent() const {
		return add_op == "MIN" || add_op == "MAX" || add_op == "OR" || add_op == "AND";
	}
};

//! A relation that rules may write: a value member or FK column of a concept, a bridge, or a concept's entities.
struct RelationRef {
	enum class Kind { COLUMN, BRIDGE, ENTITY };
	Kind kind = Kind::COLUMN;
	//! Logical name: "Concept.member", or the bare concept name for entities.
	std::string name;
	//! The concept whose catalog entry holds the member (or whose entities are created).
	std::string concept_name;
	std::string member;
};

struct Head {
	enum class Kind { VALUE, MEMBERSHIP, VALUE_MEMBERSHIP, ENTITY };
	Kind kind = Kind::VALUE;
	RelationRef relation;
	//! The subject variable (VALUE, MEMBERSHIP, VALUE_MEMBERSHIP).
	std::string alias;
	//! VALUE: the value. MEMBERSHIP / VALUE_MEMBERSHIP: the target ([5,,<alias or constant>]). Owned by the rule.
	const AstNode *value = nullptr;
	const AstNode *target = nullptr;
	//! VALUE_MEMBERSHIP: the value and the index values; VALUE with an index: the index values.
	std::vector<const AstNode *> extra;
	//! ENTITY: (field, value) pairs.
	std::vector<std::pair<std::string, const AstNode *>> fields;
	//! The value holds an aggregate: the body is grouped by the head subject.
	bool aggregated = false;
};

//! One read of a relation by a rule, and how it is read.
struct Read {
	std::string relation;
	bool negated = false;
	bool aggregated = false;
	//! Read by the body (a filter), not only by a head's value.
	bool in_body = false;
};

struct Rule {
	std::string name;
	std::string text;
	std::shared_ptr<AstNode> root;
	const AstNode *body = nullptr;
	std::vector<Head> heads;
	bool has_semiring = false;
	Semiring semiring;
	//! alias -> concept, over every query level of the body.
	std::map<std::string, std::string> aliases;
	std::vector<Read> reads;
	std::set<std::string> writes;
};

//! Parse and resolve a rule against the catalog; refuses with a "lumo: " error naming the rule.
Rule ParseRule(const std::string &name, const std::string &text, const Catalog &catalog);

//! The relation a member read resolves to, or nullptr when the alias or member is unknown.
const MemberEntry *ResolveMember(const Catalog &catalog, const Rule &rule, const std::string &alias,
                                 const std::string &member);

//! Registered rules, in registration order; a repeated name replaces in place.
struct RuleStore {
	std::vector<Rule> rules;

	void Put(Rule rule);
	void Clear() {
		rules.clear();
	}
};

//! What one rule created as entities, per concept, kept across evaluations so a vanished source removes its entity.
using Provenance = std::map<std::string, std::map<std::string, std::set<std::string>>>;

//! A table as an evaluation left it: its row count and two exact sums of row hashes (of the rows below row id
//! `end` when read as the old part of a table), and where its row ids end.
struct TableMark {
	int64_t count = 0;
	duckdb::hugeint_t sum1 {0, 0};
	duckdb::hugeint_t sum2 {0, 0};
	int64_t end = 0;

	//! The same rows: count and sums equal.
	bool SameRows(const TableMark &other) const {
		return count == other.count && sum1 == other.sum1 && sum2 == other.sum2;
	}
};

//! What the last full-road evaluation left, so that the next can start from the change: its rules and catalog,
//! and every table it read or wrote (lower case), marked after its write-back.
struct EvaluationRecord {
	std::string signature;
	std::map<std::string, TableMark> tables;
	//! The database's count of commits by connections other than the rule engine's (lumo_commit_mark's
	//! `commits`), read before the tables were marked: while it stands, every table holds the rows marked here.
	uint64_t data_version = 0;
	bool data_version_known = false;
	//! Per relation whose rounds ran in memory: the graph its rules' edges made, as the marked rows give them.
	std::map<std::string, std::shared_ptr<const KeptGraph>> kept_graphs;
	//! The relations whose relaxed rounds read edges of the types they take.
	std::set<std::string> relax_typed;
	//! When the rules fall into groups that share no relation, each group's own record, by its rules' names.
	std::map<std::string, std::shared_ptr<EvaluationRecord>> groups;
};

} // namespace datalog
} // namespace lumo
