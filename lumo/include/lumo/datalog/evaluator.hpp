//===----------------------------------------------------------------------===//
// lumo: the rule evaluator's working parts, shared by its files
//
// evaluate.cpp drives an evaluation (stage, components in order, write-back, clean-up); stage.cpp stages the
// tables rules write and makes the relations' state; table_facts.cpp reads catalog facts; covers.cpp answers the
// join elimination's coverage checks; head_sql.cpp compiles a rule head to the SQL of its candidate rows, and its
// semi-naive variants; rounds.cpp runs a component's rounds to the fixpoint and folds each round into the
// relations' state; write_back.cpp writes the derived relations back to their tables.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/datalog/evaluate.hpp"
#include "lumo/common/sql_text.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/parser/constraints/not_null_constraint.hpp"
#include "duckdb/parser/constraints/unique_constraint.hpp"
#include "duckdb/parser/expression/columnref_expression.hpp"
#include "duckdb/parser/parsed_expression_iterator.hpp"
#include "duckdb/parser/parsed_data/create_table_info.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/statement/create_statement.hpp"

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace lumo {
namespace datalog {
namespace evaluation {

using namespace duckdb;

inline std::string Q(const std::string &name) {
	return QuoteIdent(name);
}

//! The key column the binder reads for a concept (mirrors the binder's rule).
inline std::string KeyColumn(const ConceptEntry &entry) {
	if (entry.keys.size() == 1) {
		return entry.keys[0];
	}
	for (auto &k : entry.keys) {
		if (k == "id") {
			return entry.keys[0];
		}
	}
	return "id";
}

//! Every name a member read of `rules` could reach a column by, lower case: the member's, and its storage's columns.
std::set<std::string> ReadNames(const Catalog &catalog, const std::vector<Rule> &rules);

//! Every field of an AST (a read's, or a part of a rule), lower case, when each node is of a kind whose reads are
//! named in the AST itself; false for any other (rules, entity creations, problems, CTEs, kinds unknown here).
bool ReadFields(const AstNode &node, size_t depth, std::vector<std::string> &fields);

//! The table or view a statement on `context` naming `name` reads (inside a transaction), else null.
optional_ptr<CatalogEntry> ReadEntry(ClientContext &context, const std::string &name);

//! How a relation is held during evaluation.
struct Relation {
	RelationRef ref;
	//! COLUMN: the member entry; BRIDGE: the member entry; ENTITY: null.
	const MemberEntry *entry = nullptr;
	bool has_semiring = false;
	Semiring semiring;
	std::string semiring_rule;
	//! State table: COLUMN: (k, v); BRIDGE: the staged bridge; ENTITY: (k) of created keys.
	std::string state;
	//! Rows changed by a round, same columns as the state (COLUMN, BRIDGE) or (k) for ENTITY. Two buffers: a
	//! round reads the one the round before wrote, and writes the other.
	std::string delta;
	std::string delta_other;
	//! Key and value columns of state/delta (quoted-ready names); empty value for set relations.
	std::vector<std::string> key_columns;
	std::string value_column;
	//! The SQL type of the value column as stored (read once, when first needed).
	std::string value_type;
	//! COLUMN / ENTITY: the concept stage tables that carry the relation, with their key columns.
	std::vector<std::pair<std::string, std::string>> carriers;
	//! COLUMN: the member's column in the carriers.
	std::string column;
	//! ENTITY: the concept, its stage, key column and the key's SQL type.
	std::string entity_stage;
	std::string entity_key;
	std::string entity_key_type;
	std::set<std::string> entity_columns;
	//! ENTITY: the key column's generation expression when the table computes its key (a composite identity),
	//! else null. Created entities then take the key the table gives them.
	std::shared_ptr<ParsedExpression> entity_key_expr;
	//! ENTITY: keys that earlier evaluations created (k VARCHAR).
	std::string old_keys;
	std::vector<std::string> rules;
	//! From the change: every row this evaluation added or improved (the state's columns), and how many.
	std::string added;
	int64_t added_rows = 0;
	//! `added` holds each row once (a value relation's, each key once): the closure walk's, the relaxation's.
	bool added_once = false;
	//! From the change, a set relation alone in its table: the state is a view of the table's rows and `added`,
	//! and a round's new rows go into `added` only.
	bool state_is_view = false;
	//! Whether a rule of another component reads the relation; from the change, whether the stage was left
	//! without the last values (which `added` holds).
	bool read_elsewhere = false;
	bool stage_behind = false;
	//! A full evaluation of a column no rule reads: its stages stay views with the column empty, its values in
	//! the state, which the write-back reads.
	bool values_unstaged = false;
	//! The name a recursive CTE gives the rows of the last round, when the rounds after the first run as one
	//! statement (RecursiveView); its columns are the relation's.
	std::string recursive_view;
	//! A recursive view's rounds relaxed by lumo_datalog_relax instead: each recursive rule's edges (the SQL of
	//! their tagged rows) and how each combines ('+', '*', 'least(v,w)', ...; ';'-separated). Empty: the CTE.
	std::vector<std::string> relax_feeds;
	std::string relax_combines;
	//! When the rounds run in memory (a relaxation, a closure's walk): whether their graph is kept for the next
	//! evaluation; the last one's, which the call then reads with the edges of the rows appended since
	//! (`graph_later`, the SQL of their tagged rows; a closure from the change without a kept graph reads every
	//! edge there) instead of every edge; the slot of the call that runs.
	bool graph_kept = false;
	std::shared_ptr<const KeptGraph> graph_from;
	std::vector<std::string> graph_later;
	std::shared_ptr<KeptGraphSlot> graph_slot;
	//! A relaxation whose graph knows the concept's nodes: whether the call reads them (`relax_nodes`, the SQL of
	//! their tagged rows) or checks the new edges' ends against those kept (the edges then read as stored).
	KeptNodes relax_nodes_kept = KeptNodes::NONE;
	std::string relax_nodes;

	//! A value relation's state as a full evaluation makes it: nothing is in it until its first merge.
	bool state_empty = false;

	bool Keyed() const {
		return !value_column.empty();
	}
	bool Idempotent() const {
		return !has_semiring || semiring.Idempotent();
	}
};

//! A read of a recursive relation inside a rule: one semi-naive variant restricts it to the last round's changes.
struct Occurrence {
	bool by_variable = false;
	std::string alias;
	std::string member;
	std::string relation;
	std::string concept_name;
	//! A member read: the member's entry (of a relation or of a table the rules only read).
	const MemberEntry *entry = nullptr;
};

struct Variant {
	std::map<std::string, std::string> concept_override;
	std::map<std::pair<std::string, std::string>, std::string> member_override;
};

//! Calls `visit` on a rule's body and on every expression of its heads.
inline void ForEachRulePart(const Rule &rule, const std::function<void(const AstNode &)> &visit) {
	visit(*rule.body);
	for (auto &head : rule.heads) {
		for (auto *n : {head.value, head.target}) {
			if (n) {
				visit(*n);
			}
		}
		for (auto *n : head.extra) {
			visit(*n);
		}
		for (auto &f : head.fields) {
			visit(*f.second);
		}
	}
}

//! The base table a stage stands for.
std::string BaseOf(const std::map<std::string, std::pair<std::string, std::string>> &staged,
                   const std::string &stage);

//! The key and value columns of a relation's state, quoted and comma-separated.
inline std::string ColumnsOf(const Relation &rel) {
	std::string out;
	for (auto &k : rel.key_columns) {
		out += (out.empty() ? "" : ", ") + Q(k);
	}
	if (rel.Keyed()) {
		out += ", " + Q(rel.value_column);
	}
	return out;
}

//! The queries as one, each parenthesised, joined by UNION ALL.
std::string UnionAll(const std::vector<std::string> &queries);

class Evaluator {
public:
	Evaluator(const Runner &run_p, bool own_transaction_p, const Catalog &catalog_p, const std::vector<Rule> &rules_p,
	          Provenance &prov, const EvaluateOptions &options_p)
	    : run(run_p), own_transaction(own_transaction_p), snapshot(catalog_p), eval(catalog_p), rules(rules_p),
	      provenance(prov), options(options_p) {
	}

	void Run();
	//! The evaluation in phases, for groups of rules whose write-backs share one transaction on one connection:
	//! Derive (false: nothing to write), Write inside the caller's transaction, Finish after its commit.
	bool Derive();
	void Write();
	void Finish();
	//! The evaluation's own connection (the runner's), when it has one: catalog facts and where a table's row ids
	//! end are then read from DuckDB's catalog and storage directly. Null on the caller's connection, where they
	//! are read by statements inside its open transaction.
	ClientContext *own_context = nullptr;

private:
	const Runner &run;
	//! True when the write-back is a transaction of the runner's own; false when the runner is the caller's
	//! connection, whose open transaction the write-back joins.
	bool own_transaction;
	const Catalog &snapshot;
	Catalog eval;
	const std::vector<Rule> &rules;
	Provenance &provenance;
	EvaluateOptions options;
	std::map<std::string, Relation> relations;
	//! Base table (lower case) -> (base name, stage name).
	std::map<std::string, std::pair<std::string, std::string>> staged;
	//! Join elimination: concept tables (as the bodies read them) -> key column; answers of the coverage check.
	std::map<std::string, std::string> concept_keys;
	std::map<std::string, bool> covers_cache;
	//! Whether a join may be proved away by an anti-join over the tables: only while the rules planned run more
	//! than one round, where the join the proof removes would be paid again in every round.
	bool prove_coverage = true;
	//! Concept table and key column -> whether the key is unique and never NULL there.
	std::map<std::string, bool> unique_cache;
	//! Tables of derived bridges -> (column -> the concept tables its values come from).
	std::map<std::string, std::map<std::string, std::set<std::string>>> derived_columns;
	bool Covers(const std::string &bridge, const std::string &column, const std::string &table,
	            const std::string &key);
	void PrepareElimination();
	size_t counter = 0;

	//! Every name Fresh gave: on the caller's connection the tables are dropped when the evaluation ends.
	std::vector<std::string> made, made_views;
	std::string Fresh(const std::string &stem, bool view = false) {
		// Numbered across evaluations: a table an abandoned evaluation left on the caller's connection (until its
		// transaction ends) never meets a later one.
		static std::atomic<uint64_t> numbers {0};
		auto &names = view ? made_views : made;
		names.push_back("lumo_x_" + stem + std::to_string(++counter) + "_" + std::to_string(++numbers));
		return names.back();
	}
	//! Tables and views made only once a statement names them, each with the statement that makes it: a round's
	//! buffers and restricted reads, which rounds that end early never read.
	std::vector<std::pair<std::string, std::string>> deferred;
	bool Deferred(const std::string &name) const {
		for (auto &item : deferred) {
			if (item.first == name) {
				return true;
			}
		}
		return false;
	}
	void Defer(const std::string &name, const std::string &sql) {
		deferred.emplace_back(name, sql);
	}
	//! Makes the deferred tables and views `sql` names (and those they name) before it runs.
	void MakeNamed(const std::string &sql);
	//! `table` is made afresh by CREATE OR REPLACE: not deferred, and no copy any more.
	void Remade(const std::string &table);
	//! Forgets how to make `name` if it is deferred; whether it was.
	bool Undefer(const std::string &name);
	void RunInner();
	Provenance updated;
	bool settled = false;
	void DropMade();
	unique_ptr<Rows> Sql(const std::string &sql) {
		MakeNamed(sql);
		return make_uniq<Rows>(run(sql));
	}
	std::string ColumnType(const std::string &table, const std::string &column);
	struct TableFacts {
		ColumnList columns;
		//! Columns (lower case) declared unique on their own and never NULL.
		std::set<std::string> unique_keys;
		//! The catalog holds one table of this name: a statement naming it reads the table described here.
		bool sole = false;
		//! A unique or primary key constraint: DuckDB keeps an index of it, which rows in key order fill fastest.
		bool keyed = false;
	};
	//! A table this evaluation made by CREATE TABLE AS from plain reads of another's columns: the table read, and
	//! each column with the name it has there (empty: every column, as named there).
	struct Copy {
		std::string origin;
		std::vector<std::pair<std::string, std::string>> columns;
	};
	//! Made tables (lower case) -> what they copy. Their columns have the types of the columns copied and they
	//! declare nothing else, so their facts need no catalog read.
	std::map<std::string, Copy> copies;
	void Copied(const std::string &table, const std::string &origin,
	            std::vector<std::pair<std::string, std::string>> columns = {});
	//! The column of the table `table` copies that `column` comes from; false when `table` is no copy, or when
	//! the catalog may hold another table of the origin's name.
	bool CopiedColumn(const std::string &table, const std::string &column, std::string &origin,
	                  std::string &origin_column);
	//! The facts of a copy, from its origin's; false when a column is not known there as a stored one.
	bool CopyFacts(const std::string &table, TableFacts &facts);
	//! Stored column types as DuckDB spells them, per table of which the catalog holds one (lower case).
	std::map<std::string, std::map<std::string, std::string>> column_types;
	TableFacts ReadTableFacts(const std::string &table);
	TableFacts ParseTableFacts(const std::string &table, const Value &definition);
	//! Reads the definitions of these tables (lower case -> as named) at once.
	void PrefetchFacts(const std::map<std::string, std::string> &tables);
	//! On the own connection: every table and view of the attached databases whose name lower() makes one of
	//! `names`, each given to `found` inside one transaction: first those a statement naming them reads, then the
	//! main schemas', otherwise in the order duckdb_tables() lists them. False, with none given, when a name there
	//! or in `names` is not ASCII (lower() lowers its letters as Unicode does): a statement then reads them.
	bool ScanCatalog(const std::set<std::string> &names, const std::function<void(CatalogEntry &)> &found);
	//! On the own connection: the tables ScanCatalog finds, each with its name through lower() and its CREATE
	//! statement as duckdb_tables() gives it; false as ScanCatalog.
	bool Definitions(const std::set<std::string> &names, std::vector<std::pair<std::string, Value>> &out);
	bool ReadOnlyDatabase();
	//! Where the row ids of `table` end, read once the write-back committed (table_facts.cpp).
	int64_t RowIdEnd(const std::string &table);
	//! What a table's definition says, read once per evaluation (which changes no definition).
	const TableFacts &Facts(const std::string &table);
	const ColumnList &CachedColumns(const std::string &table);
	std::string DeclaredType(const std::string &table, const std::string &column);
	bool KeyUnique(const std::string &table, const std::string &key);
	const std::string &ValueType(Relation &rel);
	//! Whether a component of exact counts has run more rounds than it holds keys: then it never converges.
	bool CountsRunAway(const Component &component, int64_t round);
	void MakeDeltas(const Relation &rel);
	bool DenseKeysCover(const std::string &bridge, const std::vector<std::string> &columns, const std::string &table,
	                    const std::string &key, const std::string &key_type);
	std::map<std::string, TableFacts> facts_cache;
	std::shared_ptr<ParsedExpression> GeneratedKey(const std::string &table, const std::string &column);
	std::vector<std::string> WritableColumns(const std::string &table);
	void WriteBridge(const std::string &table, const std::vector<std::string> &columns, const std::string &state);
	int64_t Count(const std::string &sql) {
		auto r = Sql(sql);
		return r->GetValue(0, 0).IsNull() ? 0 : r->GetValue(0, 0).GetValue<int64_t>();
	}
	std::string Stage(const std::string &table, const std::string &columns = "*", const std::string &rows = "");
	//! The stage of a set relation from the change, when no other relation writes its table: a view of the
	//! table's rows and of the rows this evaluation adds (`rel.added`, made here), instead of a copy.
	bool StageAsView(Relation &rel);
	//! The stage of a concept table whose column a relation holds: a view of the table (its `columns`, as Stage
	//! takes them) until something writes the stage (WritingStage makes the copy then). From the change, a relation
	//! no later rule reads leaves its values in `added` and never writes it; in a full evaluation, one no rule reads
	//! keeps them in its state (`values_unstaged`).
	std::string StageOnWrite(const std::string &table, const std::string &columns = "*");
	void WritingStage(const std::string &stage);
	//! Stages still views -> the columns their copy takes.
	std::map<std::string, std::string> unwritten_stages;
	//! A full evaluation: whether no rule reads `rel`, nor any other relation that lives in a table carrying it,
	//! and only columns live there.
	bool ValuesUnread(const Relation &rel);
	bool RuleReads(const Relation &rel);
	//! Whether `table` carries the column relation `rel`.
	bool Carries(const std::string &table, const Relation &rel) const;
	//! The columns of a stage of `table` with every column the rules derive there empty.
	std::string Emptied(const std::string &table) const;
	void ReadStageFor(const std::string &table, const std::string &stage);
	//! The table `table` stands for: its base table when it is a stage, else itself.
	std::string Unstaged(const std::string &table) const;
	//! Whether a relation other than `besides` is stored in the bridge `table`.
	bool RulesWrite(const std::string &table, const Relation *besides = nullptr) const;
	void Prepare();
	//! With body_only, the compiled body with its projections (__lumo_s, __lumo_i<n>, __lumo_v) as they are.
	std::string HeadSql(const Rule &rule, const Head &head, const Variant &variant, const Relation &rel,
	                    bool body_only = false);
	//! Calls `found` with every node of the rule that reads a relation of `component`: a member read with its
	//! entry, or a variable of a concept the component derives with none; with nullptr past MAX_AST_DEPTH.
	void ComponentReads(const Rule &rule, const std::set<std::string> &component,
	                    const std::function<void(const AstNode *, const MemberEntry *)> &found);
	std::vector<Occurrence> Occurrences(const Rule &rule, const std::set<std::string> &component);
	bool MakeDeltaVariant(const Occurrence &occ, Variant &variant, const std::string &delta_table);
	//! The later rounds' SQL reading the recursive CTE `view`, or false when the component keeps to the rounds.
	bool RecursiveView(const Component &component, Relation &rel, std::vector<std::string> &queries);
	//! Points the occurrence's variable at `table`, read as the concept's own.
	void ReadThrough(const Occurrence &occ, const ConceptEntry &concept_entry, const std::string &table,
	                 Variant &variant);
	bool MakeViewVariant(const Rule &rule, const Occurrence &occ, const Relation &rel, const std::string &view,
	                     Variant &variant);
	//! A set relation of key pairs: its first round into a table, then the fixpoint in one statement (with
	//! `closure_edges`, the SQL of the edges a linear closure follows, computed in memory by lumo_closure_*).
	void PairsInOneStatement(Relation &rel, const std::vector<std::string> &first,
	                         const std::vector<std::string> &queries, const std::string &closure_edges);
	//! The edges (columns f, t) when the component's only recursive rule is R(a, c) :- R(a, b), E(b, c) over one
	//! concept with integer keys; empty otherwise. Those of `edge_rows` when given; with `appended` (a condition on
	//! the edge table's e.rowid), those of its rows that meet it, whose ends the reader checks are nodes.
	//! The step may also hold conditions on either end of an edge held in the nodes' own rows, each reading only
	//! that end's stored columns (R(a, c) :- R(a, b), E(b, c), P(b), Q(c)): then the edges are those that meet them.
	std::string ClosureEdges(const Component &component, Relation &rel, const std::string &edge_rows = "",
	                         const std::string &appended = "");
	//! Whether `node` reads only constants and `variable`'s own columns of `table` that no rule of this evaluation
	//! derives, under operators: a condition on one node's row.
	bool NodeRowCondition(const Rule &rule, const AstNode &node, const std::string &variable, const std::string &table,
	                      size_t depth = 0);
	//! The keys of `variable`'s concept whose rows meet `conditions` (conditions of `rule`), as a query of one
	//! column; empty when it does not compile.
	std::string NodeKeysSql(const Rule &rule, const std::string &variable,
	                        const std::vector<const AstNode *> &conditions);
	//! The integer type of `table`.`column` (as DuckDB names it), else empty.
	std::string IntegerTypeOf(const std::string &table, const std::string &column);
	//! When `rule` (a relaxation's only recursive rule, `head` reading `read` and combining it with `operand`)
	//! relaxes the rows of a plain bridge between two nodes of one concept with integer keys,
	//! `b.R(a.R + w) :- E(a, b, w)`: the tables, the concept's key, and how the bridge's rows read as edges (the
	//! SQL before a condition on e).
	struct StoredEdges {
		std::string edge_table, node_table, node_key;
		std::string edges;
	};
	bool RelaxEdgesAsStored(const Rule &rule, const Head &head, const AstNode &read, const AstNode &operand,
	                        StoredEdges &out);
	//! A min/max value relation after its first round (found, not yet folded in): the later rounds in one
	//! statement, then every key they and the first round changed folded in; throws past the iteration cap.
	//! Without `first_delta` (from the change), the relaxation takes the first round itself: `first_rows` (the query
	//! of the rules that do not read the relation, keys k and values v; may be empty) and the edges it reads
	//! relaxed from the values held.
	void ExtremaInOneStatement(Relation &rel, const std::string &first_delta, const std::vector<std::string> &queries,
	                           const std::function<void()> &over_cap, const std::string &first_rows = "");
	//! Fills the relation's feeds when its recursive rules take lumo_datalog_relax (relax_plan.cpp).
	void PlanRelaxation(const Component &component, Relation &rel);
	//! Whether the edges `feed` gives (rows t, a, b, x) have keys of the type the relation's keys are (integers
	//! with `integer_keys`, else texts) and a numeric operand.
	bool RelaxFeedTyped(const std::string &feed, bool integer_keys);
	//! With a kept graph: what the relaxation reads of the concept's nodes, when the one recursive rule `step`
	//! relaxes the rows of a plain bridge (RelaxEdgesAsStored); then, from the change, `later` (the new rows'
	//! edges) reads the bridge's appended rows where the graph `from` checks their ends itself.
	void PlanRelaxNodes(Relation &rel, const Rule &step, const Head &head, const AstNode &read, const AstNode &operand,
	                    const KeptGraph *from, std::vector<std::string> &later);
	//! After the rounds: the graph they leave for the next evaluation (reading the new rows' edges into the last
	//! one's when the rounds had nothing to do).
	void KeepGraph(Relation &rel);
	//! The statement that reads `rows` (tagged as the aggregate reads them) into the kept graph's aggregate, which
	//! keeps of the relation's pairs what `pairs` says.
	std::string KeptGraphCall(Relation &rel, const std::string &rows, KeptAnswer pairs = KeptAnswer::NONE);
	//! From the change, a linear closure over integer keys (ClosureEdges): the pairs the first round's pairs
	//! reach, walked in memory over the kept graph. False when the component keeps to the rounds.
	bool PlanClosureFromChange(const Component &component, Relation &rel);
	//! The edge table and node table the last ClosureEdges read, the node table's key, and the rule that makes
	//! every edge a pair (rules.size() when none does).
	std::pair<std::string, std::string> closure_tables;
	std::string closure_node_key;
	//! When the edges are a column of the nodes' own rows (the edge table is the node table): that column.
	std::string closure_row_column;
	size_t closure_copy_rule = 0;
	//! The node keys of the last ClosureEdges' concept as the walk reads them (tag 3), after a UNION ALL.
	std::string ClosureNodeRows();
	//! The pairs `first_rows` (the first round's query) and all they reach add, walked in memory; returns how many.
	//! When the kept graph keeps the pairs held, the walk joins them with the new edges itself and only
	//! `other_rows` (the first round of the rules that do not read the relation) comes from SQL.
	int64_t ClosureFromChange(Relation &rel, const std::string &first_rows,
	                          const std::vector<std::pair<size_t, std::string>> &other_rules);
	std::map<std::string, std::shared_ptr<const KeptGraph>> kept_made;
	//! The relations whose relaxation's edges were found of the types it takes (kept in the record: the same
	//! rules over columns of the same types give the same types).
	std::set<std::string> relax_typed;
	//! Whether this evaluation leaves a record for the next.
	bool recording = false;
	//! The SQL of the relaxed rounds from `first_delta`, or (`from_held`) from the values held, the edges read and
	//! `first_rows`: rows (k, v, r) as the recursive CTE gives them.
	std::string RelaxedRounds(Relation &rel, const std::string &first_delta, const std::string &first_rows = "",
	                          bool from_held = false);
	void EvaluateComponent(const Component &component);
	//! A component's relations made ready for its rounds (their deltas, and from the change what they add); whether
	//! a relation of it that is not idempotent makes every round a full one.
	bool StartComponent(const Component &component);
	//! The rounds' SQL, per relation: the first round, and the later rounds reading either delta buffer.
	struct RoundsPlan {
		std::vector<std::string> first;
		//! The first round's queries of the rules that read no relation of the component (and, by rule, for
		//! the closure's walk).
		std::vector<std::string> first_without_reads;
		std::vector<std::pair<size_t, std::string>> first_without_reads_by_rule;
		std::vector<std::string> later[2];
	};
	//! The rounds' SQL of each relation of `component`; `every_semi_naive` says whether every rule's later rounds
	//! read only the deltas.
	std::map<std::string, RoundsPlan> PlanRounds(const Component &component, bool full_rounds, bool &every_semi_naive);
	//! A set relation of pairs of concept keys that every rule names by variables: finitely many facts.
	bool PairsOfKeys(const Relation &rel) const;
	void CollectRelations();

	// From the change (incremental.cpp).
	bool incremental = false;
	std::string signature;
	//! The database's count of other connections' commits, read before the tables were first marked (when known).
	uint64_t data_version = 0;
	bool data_version_known = false;
	//! Whether no connection but the rule engine's committed since the record's tables were marked: they stand.
	bool RecordStands(const EvaluationRecord &previous, const std::map<std::string, std::string> &tables);
	//! Tables the rules read through concept variables, through bridge members, and tables they write (lower
	//! case -> as named); the tables that grew since the last evaluation (-> where their new row ids start) and
	//! the tables of those new rows.
	std::map<std::string, std::string> variable_tables, bridge_tables, written_tables;
	std::map<std::string, int64_t> grown;
	std::map<std::string, std::string> grown_deltas;
	std::map<std::string, TableMark> start_marks, written_marks;
	//! Tables the rules write that this evaluation left as they were (their start marks stand).
	std::set<std::string> unwritten;
	std::string Signature() const;
	//! A table to mark: its rows below row id `end` and all of them, hashing `columns` (empty: the table's own).
	struct MarkRequest {
		std::string table;
		int64_t end;
		//! The table whose stored columns are hashed (empty: `table`'s own).
		std::string columns_of;
		//! Rows whose row id is below it are left out.
		int64_t from = std::numeric_limits<int64_t>::min();
	};
	//! Per request, at one moment: count and hash sums of the rows below its end, and of all rows with where the
	//! table's row ids end. Read straight from storage on the own connection, else in one statement.
	std::vector<std::pair<TableMark, TableMark>> Marks(const std::vector<MarkRequest> &requests);
	bool StoredMarks(const std::vector<MarkRequest> &requests, std::vector<std::pair<TableMark, TableMark>> &out);
	std::string CopiedFrom(const std::string &table);
	//! `before` with the rows from row id before.end on added (inside the write-back, the rows it appended).
	TableMark MarkAppended(const std::string &table, const TableMark &before);
	std::vector<std::string> HashedColumns(const MarkRequest &request);
	//! The columns (lower case) of concept tables that these rules may read or write, else null when that cannot be
	//! told from their text: a mark hashes no other column of such a table, since no value of one reaches them.
	const std::set<std::string> *ReadColumns();
	bool read_columns_known = false;
	bool read_columns_all = false;
	std::set<std::string> read_columns;
	//! Every field of the rules' text, lower case: a column named in any is read.
	std::vector<std::string> read_fields;
	//! Bridge tables (lower case): every column of one is hashed.
	std::set<std::string> bridge_storage;
	bool CollectReads(bool &monotone);
	//! False when these rules always take the full road (nothing is then marked or recorded).
	bool PlanIncremental();
	//! Whether the rows appended to the tables that grew (`all`: every table marked, lower case -> name) let the
	//! evaluation start from the change.
	bool AppendedRowsFit(const std::map<std::string, std::string> &all);
	//! Rows only appended, to the rules of one value per entity grouped by that entity (an aggregate over the rows
	//! that name it): only the entities the new rows name, or that are new, may take another value. The full road
	//! then derives and writes back those alone: `refresh_keys`, their keys as an SQL list; empty otherwise.
	bool PlanKeyedRefresh(const std::map<std::string, std::string> &all);
	std::string refresh_keys;
	//! The same keys, one SQL constant each.
	std::vector<std::string> refresh_key_list;
	//! Whether a refresh of some entities restricts `rel`'s candidate rows to their keys.
	bool RefreshRestricts(const Relation &rel) const {
		return !refresh_keys.empty() && rel.ref.kind == RelationRef::Kind::COLUMN && rel.key_columns.size() == 1;
	}
	//! The tables of the rows appended to each table that grew (`grown_deltas`), made once a statement names them.
	void MakeGrownDeltas(const std::map<std::string, std::string> &all);
	std::vector<std::pair<Occurrence, std::string>> ChangedReads(const Rule &rule,
	                                                             const std::set<std::string> &component);
	void WriteBackChanges();
	void MarkWritten();
	void Record();
	int64_t Merge(Relation &rel, const std::string &candidate_sql, bool replace, const std::string &delta,
	              bool fold = true);
	void WriteBack();
	//! In place of the write-back where the database is open read-only: refuses when a relation's table holds
	//! other rows (or values) than the rules derive, and writes nothing.
	void VerifyStored();
	//! Sets `column` of `table` to v where its `key` equals k, for the (k, v) rows of `rows` (a table or a
	//! parenthesised query); with clear_others, every other row's value becomes NULL. `fresh`: the rows are those
	//! of a table one statement made, a key once.
	void UpdateColumn(const std::string &table, const std::string &column, const std::string &key,
	                  const std::string &rows, bool clear_others, bool fresh = false);
	std::string RuleList(const Relation &rel) const;
};

//! A rule's body of concept variables and member reads only: its filters and concepts (null when it has others).
bool PlainBody(const Rule &rule, const AstNode *&filters, const AstNode *&concepts);
//! The variables of `concepts` when all are plain variables of one concept (named into `concept_name`).
bool OneConcept(const AstNode &concepts, std::string &concept_name, std::set<std::string> &variables);

} // namespace evaluation
} // namespace datalog
} // namespace lumo
