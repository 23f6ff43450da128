//===----------------------------------------------------------------------===//
// lumo: the binder
//
// Reads a parsed query (or set operation) against the catalog and builds the IR. Each query level is a frame with
// its own select; variables live in the frame whose FROM holds them, and a read from an inner frame becomes a
// correlated column reference. Dispatch is on the node kind; an unknown kind is refused by number.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ast/node.hpp"
#include "lumo/catalog/catalog.hpp"
#include "lumo/ir/ir.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace lumo {

//! What DuckDB's own constraints say of a set of columns of a table: a primary key or UNIQUE over exactly them,
//! and NOT NULL on each.
struct KeyFacts {
	bool unique = false;
	bool not_null = false;
	//! The one column is of an integer type.
	bool integer = false;
	//! The one column is of a number type that widens to any other of them without failing (integers up to
	//! BIGINT and UINTEGER, FLOAT, DOUBLE): compared with a number, or with another such column, it never fails.
	bool plain_number = false;
};
using KeyFactsLookup = std::function<KeyFacts(const std::string &table, const std::vector<std::string> &columns)>;

struct GraphCall;
struct GraphEdgeParts;
struct GraphTables;

struct BindResult {
	std::unique_ptr<ir::Select> select;
	//! The query was proved empty (an always-false filter).
	bool contradiction = false;
};

//! Where a value node stands: it decides how "|", memberships and bare reads are read.
enum class BindPosition { FILTER, PROJECTION, VALUE };

class Binder {
public:
	explicit Binder(const Catalog &catalog_p) : catalog(catalog_p) {
	}

	//! A query node (kind 9) or a set operation (kind 17).
	BindResult BindRoot(const AstNode &root);
	//! Where key constraints are looked up; without it no key is taken as unique or non-null.
	void SetKeyFacts(KeyFactsLookup lookup) {
		key_facts = std::move(lookup);
	}

private:
	struct Variable {
		std::string name;
		std::string concept_name;
		const ConceptEntry *concept_entry = nullptr;
		const AstNode *node = nullptr;
		size_t frame = 0;
		size_t source = 0;
		//! A typed value variable: stands for `binding` once unified.
		bool is_value = false;
		std::unique_ptr<ir::Expr> binding;
		size_t binding_frame = 0;
		//! A data-frame or plain relation: any column name is read as is.
		bool is_relation = false;
		//! Rows come from a CTE of the query: the key is col_0.
		bool cte_backed = false;
		bool optional = false;
		//! Used only inside aggregates: it gets a source in each aggregate's own subquery.
		bool pending = false;
		//! The target of an optional membership: its LEFT JOIN is added when that membership binds.
		bool deferred = false;
		//! An optional variable that a link has joined (its key held by the link's row, or its own row found
		//! from the link's other end): only that hop is optional, so the links it has further are required joins
		//! like any other.
		bool anchored = false;
		//! A navigation from a deferred variable: it joins when the variable it reads from does.
		std::string waits_on;
		//! Rows come from lumo_rpq_walk (a path traversal or an RPQ result); members are the walk's columns.
		bool walk = false;
		//! Rows come from a view that does not carry the concept's key: each row is a member.
		bool keyless = false;
	};
	//! A join of a walk's column to another variable's key, added once every variable of the frame has a source.
	struct WalkLink {
		std::string walk;
		std::string column;
		std::string other;
	};
	struct Frame {
		ir::Select *select = nullptr;
		//! Joins already added for (variable, member), shared by every read of that member in this frame.
		std::map<std::pair<std::string, std::string>, size_t> member_joins;
		//! Variables whose source lives in this frame (removed when the frame ends).
		std::vector<std::string> owned;
		//! Variables referenced outside aggregates at this query level.
		std::set<std::string> outer_uses;
		bool grouped = false;
		//! The query's grouping section, to tell an aggregate's own keys from the query's.
		const AstNode *grouping = nullptr;
		//! The query's filters section, where a walk looks for constant keys of its ends.
		const AstNode *filters = nullptr;
		//! The query's projections section, where an aggregate looks for the others beside it.
		const AstNode *projections = nullptr;
		//! (variable, member) pairs read outside negations and disjunctions: their bridge joins the query's rows.
		std::set<std::pair<std::string, std::string>> outer_member_reads;
		//! (variable, member) pairs read only in case arms' values: their bridge joins LEFT, the arm's own.
		std::set<std::pair<std::string, std::string>> arm_member_reads;
		//! (variable, member) pairs read only by aggregates: their bridge joins LEFT, so that a row without a value
		//! is still a row of the answer, with nothing to aggregate.
		std::set<std::pair<std::string, std::string>> aggregate_member_reads;
		//! Set while the filters over aggregates bind: how many WHERE conditions are the plain ones, the rows an
		//! aggregate of a filter is computed over (the conditions over aggregates come after them).
		size_t plain_conditions = SIZE_MAX;
		//! Set while the filters over aggregates bind, when one of them compares rows with an aggregate in a query
		//! that shows aggregates: each aggregate of a filter is a value of the row over the plain conditions' rows.
		bool filter_aggregates_over_rows = false;
		//! Every aggregate of the filters has exactly the query's grouping keys as its own, and none is shown.
		bool grouped_by_filter_aggregates = false;
		//! Set once a condition on a window function of this query stands in its QUALIFY.
		bool window_filters = false;
		//! Grouping keys (as printed) that hold aggregates over variables of their own, as bound: each is a value of
		//! the row (a correlated subquery), grouped by like any other value, and shown as the key reads it.
		std::map<std::string, std::unique_ptr<ir::Expr>> row_aggregate_keys;
		//! Set while one of those keys binds as a key: the entities its aggregates read add no keys of their own.
		bool binding_row_aggregate_key = false;
	};

	const Catalog &catalog;
	KeyFactsLookup key_facts;
	//! A deque: binding a value may push a frame for an embedded query, and references to the enclosing frames
	//! (Current() taken before the push) must stay valid across it.
	std::deque<Frame> frames;
	std::map<std::string, Variable> variables;
	std::map<std::string, std::string> ctes;
	//! Variable nodes the text implies but does not write (a CTE read by column without a concepts entry).
	std::vector<std::unique_ptr<AstNode>> implied_nodes;
	bool contradiction = false;
	//! Set while a value variable binds to a bridge member another variable already stands for: its own join.
	bool fresh_bridge_joins = false;
	//! Set while a case arm's own navigation through a bridge joins: the bridge joins LEFT, apart from shared reads.
	bool left_bridge_joins = false;
	size_t depth = 0;
	//! The binding depth of the current frame's own conditions: a condition bound one level below it stands alone
	//! among the frame's conjuncts (a membership there joins the frame instead of testing a row of its own).
	size_t conjunct_depth = 0;
	//! Query levels made so far (frames pushed, and the subqueries a copied frame brings along).
	size_t query_levels = 0;
	void CountQueryLevels(size_t added);
	std::vector<WalkLink> walk_links;

	//! The sections of one query node, each present at most once.
	struct QuerySections {
		const AstNode *projections = nullptr;
		const AstNode *filters = nullptr;
		const AstNode *grouping = nullptr;
		const AstNode *concepts = nullptr;
		const AstNode *ctes = nullptr;
		const AstNode *options = nullptr;
	};

	// the query node, by phase (bind_query.cpp)
	std::unique_ptr<ir::Select> BindQueryNode(const AstNode &query, bool nested);
	QuerySections ReadQuerySections(const AstNode &query) const;
	//! The filters section with each `w.link == v` (w an optional variable of the query, v a required one) written
	//! as the link `link(w, v)`: the comparison is that link, and ties v to w's link as the call does, instead of
	//! standing in w's LEFT JOIN beside every v. The section itself where there is none.
	const AstNode *LinksOfOptionalEnds(const QuerySections &sections);
	//! Variables used outside aggregates (each gets a source at this level) go into the frame's outer uses.
	void CollectOuterUses(const QuerySections &sections);
	//! Navigations only case arms read: quantified in the arms' conditions, joined LEFT for their values.
	void CollectCaseArmUses(const QuerySections &sections, std::set<std::string> &in_arm_values);
	//! Variables filters test under a negation, "|" or an exists test, that the query's aggregates read too.
	void CollectFilterUses(const QuerySections &sections);
	//! When no variable is the query's own, the plain variables case arms test under a negation become its rows.
	void CollectNegatedCaseArmRows(const QuerySections &sections);
	//! Declares the listed variables and joins their sources, navigation targets after what they navigate from.
	void PlaceConceptVariables(const QuerySections &sections, bool nested,
	                           const std::set<std::string> &in_arm_values);
	//! Records the member reads of every section and declares the typed value variables met in them.
	void DeclareSectionReads(const QuerySections &sections);

	// the query node's filters and grouping (bind_filters.cpp)
	//! Binds the filters in their order: value memberships, the grouping, optional memberships, plain conditions,
	//! then conditions over aggregates and the per-partition cuts.
	void BindQueryFilters(const QuerySections &sections);
	void BindFilter(const AstNode &filter);
	//! Binds the keys read over the query's rows (`over_query_rows`) or the others.
	void BindGrouping(const AstNode &section, bool over_query_rows);
	//! Whether a key of `section` is an aggregate read over the query's rows, bound after the plain conditions.
	bool GroupsOverQueryRows(const AstNode &section) const;
	//! The keys of a shown aggregate over variables of its own that the grouping leaves out group the query too.
	void GroupByShownAggregateKeys(const AstNode &projections, const AstNode *grouping);
	//! count(...) == 0 or != 0: a test that some row exists, not a condition over the query's aggregates.
	static bool IsExistsTest(const AstNode &node);
	//! Where a shown-rows query's filters alone aggregate: those aggregates become windows over its rows, in QUALIFY.
	static void FilterAggregatesOverShownRows(ir::Select &select);
	//! Where a shown-rows query groups only by its filters' aggregates' own keys: those aggregates become windows
	//! partitioned by the keys, in QUALIFY.
	static void FilterAggregatesPerRowKeys(ir::Select &select, bool grouped_by_filter_aggregates);
	//! A grouping whose aggregates all became subqueries becomes a DISTINCT (ON the unshown keys).
	static void GroupingWithoutAggregatesToDistinct(ir::Select &select);

	// query level (binder.cpp)
	std::unique_ptr<ir::Select> BindSetOperation(const AstNode &node);
	void BindCtes(const AstNode &section);
	void DeclareVariable(const AstNode &node, bool add_source);
	void AddVariableSource(Variable &var);
	//! True when the variable node has a child other than its optional flag: a navigation path or a walk.
	static bool HasPath(const AstNode &variable);
	Variable &LookUpVariable(const std::string &name, const AstNode &at);
	//! `wanted`, or a numbered twin when a visible alias (or one of `also_taken`) already has that name.
	std::string UniqueAlias(const std::string &wanted, const std::vector<std::string> &also_taken = {}) const;
	size_t AddSource(const std::string &wanted_alias, const std::string &table, const std::string &derived_sql,
	                 ir::JoinType join, std::unique_ptr<ir::Expr> on);
	void PushFrame(ir::Select *select);
	void PopFrame();
	Frame &Current() {
		return frames.back();
	}
	void UnifyValueVariables(std::vector<const AstNode *> &filters);
	//! The conjuncts of an aggregate's or exists test's own conditions, with their value variables unified.
	std::vector<const AstNode *> UnifiedConditions(const AstNode &filters);
	std::vector<const AstNode *> UnifiedConjuncts(const AstNode &condition);
	std::set<std::string> UnboundValueVariables() const;
	bool BindsValueVariable(const AstNode &condition, const std::set<std::string> &unbound) const;
	void ReleaseValueBindings(const std::set<std::string> &names);
	//! True when `condition` reads a bridge member of this query level that nothing outside a negation or a
	//! disjunction reads: the bridge is then quantified inside the condition.
	bool ReadsUnsharedBridge(const AstNode &condition) const;
	//! True when `member` is a read of a bridge member (several values or entities per entity).
	bool ReadsBridge(const AstNode &member) const;
	//! True when an aggregate reads a many-valued member (a bridge, or a foreign key of the target's rows) that only
	//! the query's aggregates read, of an entity fixed by the group, and no variable but such entities: it
	//! aggregates that member's own rows of the group's entity, where every entity of the query's rows is fixed by the
	//! group. `fixed` gets the entities whose members the aggregate reads. Where some entity of the query's rows is not
	//! fixed by the group (several rows of one group), `per_row` is set: each of the query's rows reads the member's
	//! own rows of its entities, and the aggregate runs over all that the group's rows read.
	bool AggregatesOwnBridgeOfGroup(const AstNode &aggregate, std::set<std::string> &fixed, bool &per_row) const;
	//! True when an entity of the query's rows (but `locals`) is not fixed by the query's group: a group may then
	//! hold several rows (a navigation through a bridge, a group by a value).
	bool GroupHoldsSeveralRows(const std::set<std::string> &locals) const;
	//! True when the variable is reached by navigation through a key column of one entity's own row: it stands for
	//! at most one entity per row, where a navigation through a bridge may reach several.
	bool NavigatesThroughKey(const AstNode &variable) const;
	void ReachedByNavigation(const AstNode *concepts, std::set<std::string> &names, bool skip_aggregates) const;
	void CollectMemberReads(const AstNode &node, std::set<std::pair<std::string, std::string>> &out,
	                        bool in_filter, std::set<std::pair<std::string, std::string>> *arm_out = nullptr) const;
	void BindOptions(const AstNode &section);
	void BindProjections(const AstNode &section);
	//! True when `value` reads a column of the own row of an entity the query groups by: it has one value per group.
	bool FixedByGroupingEntity(const AstNode &value) const;
	//! True when the entity variable is one the query groups by, or one such an entity (or the key path the query
	//! groups by) reaches through single-valued members only: one entity per group.
	bool EntityFixedByGrouping(const std::string &name) const;
	//! Groups the current select by `key` as well, unless it is listed already.
	void AddGroupKey(std::unique_ptr<ir::Expr> key);
	std::string CandidateName(const AstNode &node) const;

	// path traversals and regular path queries (bind_path.cpp)
	void AddWalkSource(Variable &var, const AstNode &options);
	//! The variables a walk's row joins by its ends (a path's two bound ends, an RPQ's end), added to `out`; for a
	//! concept bound to a traversal's nodes, that traversal.
	static void WalkEndNames(const AstNode &variable, std::set<std::string> &out);
	//! Joins the walks' ends and, among `placed` (variables given their sources just now), the concepts bound to
	//! a traversal's nodes.
	void BindWalkLinks(const std::set<std::string> &placed);
	std::string ConceptKeysSql(const std::string &concept_name, const AstNode &at) const;
	std::string PinnedKeysSql(const std::string &concept_name, const std::string &alias, const AstNode &at) const;
	//! Whether a repetition of `member` from `start_concept`'s entities, of at least `min` steps, ends only at
	//! entities of `end_concept` (see bind_path.cpp).
	bool EndsAreEveryEntity(const MemberEntry &member, const std::string &start_concept, const std::string &end_concept,
	                        const std::string &min) const;
	//! The walk's edges over `hops`, each (label, source concept, relationship), stepping from `from_keys` (a query
	//! of keys) if given; with `checks`, also the walk's end checks of them (lumo_rpq_walk's `checks`) and the node
	//! keys of the sets they name (its `nodes`).
	std::string EdgesSql(const std::vector<std::vector<std::string>> &hops, const AstNode &at,
	                     const std::string &from_keys = "", std::vector<std::string> *checks = nullptr,
	                     std::string *nodes_sql = nullptr) const;

	// scope analysis (scope.cpp; an aggregate's own sources in bind_aggregate_scope.cpp)
	void CollectVariables(const AstNode &node, std::set<std::string> &out, bool skip_aggregates,
	                      bool skip_negations = false) const;
	//! The variables a filter reads outside its negations and disjunctions, which quantify their own.
	void CollectFilterVariables(const AstNode &node, std::set<std::string> &out) const;
	std::set<std::string> AggregateLocals(const AstNode &aggregate) const;
	//! Whether every aggregate `key` holds is a value of each row: one over variables of its own under conditions of
	//! its own, or one over the query's own variables per keys of its own (which sets `reads_rows`).
	bool HoldsOnlyRowAggregates(const AstNode &key, size_t depth = 0, bool *reads_rows = nullptr) const;
	//! The pending variables among `inside`, with the pending ones their navigations start from.
	std::set<std::string> PendingLocals(const std::set<std::string> &inside) const;
	//! With `scope` (the conditions and values of the frame the locals join), a navigation joins LEFT and is required
	//! only where the scope reads it outside a disjunction or a negation, which quantify their own.
	void AddLocalSources(const std::set<std::string> &locals, const std::vector<const AstNode *> &scope = {});
	//! The locals that join the frame: without a scope all of them; with one, not the navigations through a bridge
	//! that only its negations and disjunctions read (those quantify them where they read them).
	std::set<std::string> JoinedLocals(const std::set<std::string> &locals, const std::set<std::string> &required,
	                                   bool scoped) const;
	//! The values and conditions an aggregate (or an exists test) reads over its own rows.
	static std::vector<const AstNode *> AggregateScope(const AstNode &aggregate);
	void ReleaseLocals(const std::set<std::string> &locals);

	// values (bind_expression.cpp)
	std::unique_ptr<ir::Expr> BindValue(const AstNode &node, BindPosition position);
	//! Binds the conjuncts of a frame whose rows only need to exist ([NOT] EXISTS): a membership among them joins
	//! that frame, since a link found twice cannot change whether a row exists.
	std::unique_ptr<ir::Expr> BindExistenceConjunct(const AstNode &condition);
	//! "value is there": a key test, or TRUE for an entity of a view without a key (each row is a member).
	std::unique_ptr<ir::Expr> BindPresence(const AstNode &value);
	std::unique_ptr<ir::Expr> BindOperator(const AstNode &node, BindPosition position);
	std::unique_ptr<ir::Expr> BindCall(const AstNode &node, BindPosition position);
	std::unique_ptr<ir::Expr> BindConstant(const AstNode &node);
	std::unique_ptr<ir::Expr> BindEmbeddedQuery(const AstNode &node, std::unique_ptr<ir::Expr> in_left, bool negated);
	//! value op <query>: EXISTS over the query's rows whose first column stands in that relation to the value.
	//! `as_conjunct`: the comparison is one of the conditions its frame's rows must meet.
	std::unique_ptr<ir::Expr> BindEmbeddedComparison(const AstNode &value, const std::string &comparison,
	                                                 const AstNode &query, bool as_conjunct = false);
	//! A query standing as a value (in a projection, or an operand of a value): its first column's one value.
	std::unique_ptr<ir::Expr> BindEmbeddedValue(const AstNode &query);
	//! A query node without projections: as a value it only tells whether it has rows.
	bool SelectsNothing(const AstNode &query) const;
	//! The rows of an embedded query bound as a query of its own, its first column named col_0; `what` names the
	//! use in the error for a query that selects nothing.
	std::unique_ptr<ir::Select> BindOwnRows(const AstNode &query, const char *what);
	//! A CTE-backed query's variable that the query only compares values with (pending until a comparison binds it).
	bool IsComparedRowsVariable(const AstNode &node) const;
	//! `value = rows`, a condition the frame's rows must meet, as IN over the rows' first column; nullptr where the
	//! value needs joins of its own or the condition other variables of its own.
	std::unique_ptr<ir::Expr> BindComparedRowsIn(const AstNode &condition, const AstNode &value, const AstNode &rows);
	//! Whether the query reads the CTE-backed variable `name` only as one side of comparisons, outside aggregates.
	bool OnlyComparedWith(const std::string &name, const std::vector<const AstNode *> &sections,
	                      const AstNode &concepts) const;
	std::unique_ptr<ir::Expr> BindEntityCreation(const AstNode &node);
	std::unique_ptr<ir::Expr> BindNegation(const AstNode &node);
	//! join: a list literal arrives as join(sep, items...), a list-valued expression as join(list, sep).
	std::unique_ptr<ir::Expr> BindJoin(const AstNode &node);
	//! A condition over variables that only it mentions: [NOT] EXISTS over their rows; nullptr when it has none.
	std::unique_ptr<ir::Expr> BindQuantified(const AstNode &condition, bool negated);

	// reads (bind_member.cpp)
	std::unique_ptr<ir::Expr> ColumnOf(const Variable &var, const std::string &column) const;
	std::unique_ptr<ir::Expr> BindMember(const AstNode &node);
	std::unique_ptr<ir::Expr> BindVariableValue(const AstNode &node);
	std::unique_ptr<ir::Expr> KeyOf(const Variable &var);
	//! The test that the navigations an aggregate's argument reads under a default reach their entities, or null.
	//! Where `bound` (the bound form of `value`) holds a default: that the LEFT-joined navigations `value` reads are
	//! there.
	std::unique_ptr<ir::Expr> NavigationsReached(const AstNode *value, const ir::Expr &bound);
	std::string KeyColumnOf(const Variable &var) const;
	//! The columns that identify the entity: the key columns themselves, also for a composite identity.
	std::vector<std::string> EntityKeyColumns(const Variable &var) const;
	//! Records on a concept table's source its key columns and what the table's constraints say of them.
	void DescribeKey(ir::Source &src, const ConceptEntry &entry);
	//! A bridge's source: its pair of ends as its key, where DuckDB holds them unique.
	void DescribeBridgeKey(ir::Source &src, const StorageMapping &storage);
	std::unique_ptr<ir::Expr> ReadMember(Variable &var, const std::string &member, const AstNode &at);
	std::unique_ptr<ir::Expr> ReadStorage(Variable &var, const MemberEntry &entry, const AstNode &at);
	size_t BridgeJoin(Variable &var, const MemberEntry &entry, bool shared, bool left = false);
	std::unique_ptr<ir::Expr> JoinOptionalSource(const AstNode &node, Variable &source, Variable &target);
	//! A required membership over three or more concepts some of whose roles are optional references that wait
	//! for it: the bridge row joins as required, each waiting reference joins LEFT on its end of the row.
	std::unique_ptr<ir::Expr> JoinOptionalRoles(const AstNode &node, const std::vector<const AstNode *> &fields);
	//! The optional references of this query that wait for the membership `node` (over three or more concepts).
	bool HasWaitingRole(const AstNode &node);
	//! Joins the navigations that wait for `name`, now that it has its source.
	void JoinWaitingNavigations(const std::string &name);
	//! The target key that a bridge join of `entry` reaches, read as a key of `end`'s concept when given (the
	//! variable the link meets), else of the member's target.
	std::unique_ptr<ir::Expr> BridgeTargetKey(size_t src, const MemberEntry &entry,
	                                          const Variable *end = nullptr) const;
	//! Whether the concept's own key is an integer (so a key read from a qualified bridge end is typed BIGINT).
	bool IntegerKeyed(const ConceptEntry &entry) const;
	//! The key the hierarchy-qualified target end of bridge row `src` holds: the end stores "<Concept>:<key>",
	//! read here as the key part where the concept part names `concept_entry` (a table's concept; any concept part
	//! for a view), NULL where it names another concept, typed BIGINT where that concept's key is an integer.
	std::unique_ptr<ir::Expr> BridgeEndKey(size_t src, const StorageMapping &storage,
	                                       const ConceptEntry *concept_entry) const;
	std::unique_ptr<ir::Expr> NavigationTarget(const AstNode &path);
	std::unique_ptr<ir::Expr> BindMembership(const AstNode &node, BindPosition position);
	std::unique_ptr<ir::Expr> BindMembershipWithFields(const AstNode &node, BindPosition position,
	                                                   const std::vector<const AstNode *> &fields);
	std::unique_ptr<ir::Expr> BindValueMembership(const AstNode &node, BindPosition position);
	//! A field of bridge row `src` (its value or an index column) given by `given`: an unbound value variable is
	//! bound to the column, anything else is compared with it (the comparison goes into `conditions`).
	void BindBridgeField(const AstNode &given, size_t src, const std::string &column,
	                     std::vector<std::unique_ptr<ir::Expr>> &conditions);
	std::unique_ptr<ir::Expr> BindRelationshipPropertyRead(const AstNode &node);
	std::unique_ptr<ir::Expr> BindIndexedRead(const AstNode &node);

	// aggregates (bind_aggregate.cpp)
	std::unique_ptr<ir::Expr> BindAggregate(const AstNode &node, BindPosition position);
	//! `own_select`: the aggregate is the only value of a subquery of its own, whose WHERE its conditions become.
	std::unique_ptr<ir::Expr> AggregateCall(const AstNode &node, const AstNode *arg, const std::string &func,
	                                        const AstNode *filters, const AstNode *separator,
	                                        bool own_select = false);
	//! Whether `condition` is a plain membership in a bridge that holds each pair of entities at most once.
	bool LinksEachPairOnce(const AstNode &condition);
	std::unique_ptr<ir::Expr> DistinctTuple(const AstNode &values);
	std::unique_ptr<ir::Expr> BindExists(const AstNode &count, bool negated);
	//! Keeps the current select's rows (a copy of `query`'s FROM and WHERE) to those of `query`'s groups that pass
	//! its HAVING, once that is bound.
	void KeepPassingGroups(const ir::Select &query, bool having_bound);
	std::unique_ptr<ir::Expr> BindOverQueryRows(const AstNode &node, const AstNode *per,
	                                           const AstNode *group_inner = nullptr);
	std::unique_ptr<ir::Expr> BindOverGroups(const AstNode &node, const AstNode &inner, bool over_all_rows = false);
	std::unique_ptr<ir::Expr> BindCarrierArm(const AstNode &node, BindPosition position);
	//! An aggregate over a many-valued member only aggregates read, where a group holds several of the query's rows:
	//! over the member's values that each row's entities hold, a value once for each row.
	std::unique_ptr<ir::Expr> BindOverOwnRowsOfEachRow(const AstNode &node, const AstNode *arg, const AstNode *filters,
	                                                   const AstNode *separator,
	                                                   const std::set<std::string> &locals = {});

	// windows and top-k (bind_window.cpp)
	static bool IsWindowName(const std::string &name);
	static bool IsTopKName(const std::string &name);
	std::unique_ptr<ir::Expr> BindWindow(const AstNode &node);
	void BindGroupedTopK(const AstNode &node);
	void BindSortKeys(const AstNode &keys, std::vector<ir::OrderKey> &out, bool reverse);
	std::string BindLimit(const std::string &text, const AstNode &at) const;

	// solution-value reads of the solver's results (solver/solution_read.cpp)
	std::unique_ptr<ir::Expr> BindSolutionRead(const AstNode &node, BindPosition position);

	// graph algorithms (graph/bind_graph.cpp)
	std::unique_ptr<ir::Expr> BindGraphAlgorithm(const AstNode &node, BindPosition position);
	//! `column` IN the keys of the variable's concept that pass the query's conditions on that variable alone.
	std::unique_ptr<ir::Expr> NodeSetMembers(const Variable &var, std::unique_ptr<ir::Expr> column);
	//! The keys of the variable's concept that pass the query's conditions on that variable alone.
	std::unique_ptr<ir::Select> NodeSetSelect(const Variable &var);
	//! The rows a graph call reads (graph_sql.hpp says their columns).
	enum class GraphRows { NODES, EDGES, EDGE_KEYS, SOURCE_BRIDGE, TARGET_BRIDGE };
	//! With `tables`, the tables the rows are read from are added to it (see GraphTables).
	std::string GraphRelationOf(const GraphCall &call, GraphRows rows, GraphTables *tables = nullptr);
	//! The edges in parts when both ends are bridge tables of their own; empty parts otherwise.
	GraphEdgeParts GraphEdgePartsOf(const GraphCall &call, GraphTables *tables = nullptr);

	[[noreturn]] void Unsupported(const AstNode &node, const std::string &what) const;
};

} // namespace lumo
