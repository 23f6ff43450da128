// lumo: a component's rounds to the fixpoint, each folded into the relations' state by its semiring.
#include "lumo/datalog/evaluator.hpp"
#include "lumo/common/error.hpp"

namespace lumo {
namespace datalog {
namespace evaluation {

using namespace duckdb;

static std::string Combine(const std::string &op, const std::string &a, const std::string &b) {
	if (op == "MIN") {
		return "LEAST(" + a + ", " + b + ")";
	}
	if (op == "MAX") {
		return "GREATEST(" + a + ", " + b + ")";
	}
	if (op == "OR") {
		return "(" + a + " OR " + b + ")";
	}
	if (op == "AND") {
		return "(" + a + " AND " + b + ")";
	}
	if (op == "SUM") {
		return "(" + a + " + " + b + ")";
	}
	return "(" + a + " * " + b + ")";
}

static std::string Aggregate(const std::string &op, const std::string &v) {
	if (op == "OR") {
		return "BOOL_OR(" + v + ")";
	}
	if (op == "AND") {
		return "BOOL_AND(" + v + ")";
	}
	return op + "(" + v + ")";
}

std::string UnionAll(const std::vector<std::string> &queries) {
	std::string sql;
	for (auto &q : queries) {
		sql += (sql.empty() ? "" : " UNION ALL ") + std::string("(") + q + ")";
	}
	return sql;
}

int64_t Evaluator::Merge(Relation &rel, const std::string &candidates_given, bool replace, const std::string &delta,
                         bool fold) {
	// Folds one round's candidate rows into the relation's state; writes the rows that changed into `delta` and
	// returns how many there are. Without `fold`, an idempotent addition only finds the rows that change.
	Remade(delta); // every road below makes `delta` anew, of the candidates' types
	auto candidate_sql = candidates_given;
	if (RefreshRestricts(rel)) {
		// Only the entities the appended rows touch are derived again.
		candidate_sql = "SELECT * FROM (" + candidates_given + ") AS r WHERE r." + Q(rel.key_columns[0]) + " IN " +
		                refresh_keys;
	}
	bool state_empty = rel.state_empty;
	rel.state_empty = false;
	std::string keys, on, keys_q;
	for (size_t i = 0; i < rel.key_columns.size(); i++) {
		auto k = Q(rel.key_columns[i]);
		keys += (i ? ", " : "") + k;
		keys_q += (i ? ", " : "") + std::string("c.") + k;
		on += (i ? " AND " : "") + std::string("s.") + k + " = c." + k;
	}
	if (rel.ref.kind == RelationRef::Kind::ENTITY) {
		auto candidates = Fresh("c");
		Sql("CREATE TEMP TABLE " + Q(candidates) + " AS " + candidate_sql);
		// New keys, with the rule that first derived each; rows go into the concept's stage.
		auto changed = Count("CREATE OR REPLACE TEMP TABLE " + Q(delta) + " AS SELECT k, min(r) AS r FROM " + Q(candidates) +
		    " c WHERE NOT EXISTS (SELECT 1 FROM " + Q(rel.entity_stage) + " s WHERE CAST(s." + Q(rel.entity_key) +
		    " AS VARCHAR) = c.k) GROUP BY k");
		if (changed) {
			auto cols = Sql("SELECT * FROM " + Q(candidates) + " LIMIT 0");
			std::string names, values;
			for (idx_t i = 2; i < cols->ColumnCount(); i++) {
				names += (i > 2 ? ", " : "") + Q(cols->names[i]);
				values += (i > 2 ? ", " : "") + std::string("min(c.") + Q(cols->names[i]) + ")";
			}
			Sql("INSERT INTO " + Q(rel.entity_stage) + " (" + names + ") SELECT " + values + " FROM " +
			    Q(candidates) + " c WHERE c.k IN (SELECT k FROM " + Q(delta) + ") GROUP BY c.k");
			Sql("INSERT INTO " + Q(rel.state) + " SELECT k, r FROM " + Q(delta));
		}
		// Every rule that derives an entity created here holds it too.
		Sql("INSERT INTO " + Q(rel.state) + " SELECT DISTINCT c.k, c.r FROM " + Q(candidates) +
		    " c WHERE c.k IN (SELECT k FROM " + Q(rel.state) + ") AND NOT EXISTS (SELECT 1 FROM " + Q(rel.state) +
		    " s WHERE s.k = c.k AND s.r = c.r)");
		Sql("DROP TABLE " + Q(candidates));
		return changed;
	}
	if (!rel.Keyed()) {
		// Set semantics: the new rows are those the state does not hold (an anti-join, one statement).
		auto changed = Count("CREATE OR REPLACE TEMP TABLE " + Q(delta) + " AS SELECT DISTINCT " + keys_q + " FROM (" + candidate_sql +
		    ") AS c WHERE NOT EXISTS (SELECT 1 FROM " + Q(rel.state) + " s WHERE " + on + ")");
		if (changed && !rel.state_is_view) { // a view's new rows come through `added`
			Sql("INSERT INTO " + Q(rel.state) + " (" + keys + ") SELECT " + keys + " FROM " + Q(delta));
		}
		return changed;
	}
	auto v = Q(rel.value_column);
	int64_t changed = 0;
	auto conflict_check = [&](const std::string &found, const std::string &both) {
		if (Sql("SELECT 1" + found)->RowCount()) {
			auto conflict = Sql("SELECT CAST(k AS VARCHAR), string_agg(DISTINCT CAST(v AS VARCHAR), ', ')" + both);
			ThrowInvalid("rules " + RuleList(rel) + " derive more than one value of " + rel.ref.name +
			             " for the entity with key " + QuoteLiteral(Excerpt(conflict->GetValue(0, 0).ToString())) +
			             " (" + Excerpt(conflict->GetValue(1, 0).ToString(), 0, 120) +
			             "): give the relation a semiring, or an aggregate in its rule");
		}
	};
	if (!rel.has_semiring && state_empty && !rel.state_is_view) {
		// Nothing held yet: every candidate is new, and a conflict lies within the candidates, found among their
		// distinct rows.
		changed = Count("CREATE OR REPLACE TEMP TABLE " + Q(delta) + " AS SELECT DISTINCT " + keys_q + ", c." + v +
		                " FROM (" + candidate_sql + ") AS c");
		if (changed) {
			// The rows are distinct: a key holds two values when it holds two rows of a value that is not null.
			auto rows = " FROM (SELECT " + keys + " AS k, " + v + " AS v FROM " + Q(delta) + ")";
			conflict_check(rows + " WHERE v IS NOT NULL GROUP BY k HAVING count(*) > 1 LIMIT 1",
			               rows + " GROUP BY k HAVING COUNT(DISTINCT v) > 1 LIMIT 1");
			Sql("INSERT INTO " + Q(rel.state) + " (" + keys + ", " + v + ") SELECT " + keys + ", " + v + " FROM " +
			    Q(delta));
		}
	} else if (!rel.has_semiring) {
		// One value per key: two different derived values are a conflict, not a choice.
		auto candidates = Fresh("c");
		Sql("CREATE TEMP TABLE " + Q(candidates) + " AS " + candidate_sql);
		// Asked first without the values as text, which only a conflict's message needs.
		auto both = " FROM (SELECT " + keys + " AS k, " + v + " AS v FROM " + Q(candidates) + " UNION ALL SELECT " +
		            keys + ", " + v + " FROM " + Q(rel.state) + ") GROUP BY k HAVING COUNT(DISTINCT v) > 1 LIMIT 1";
		conflict_check(both, both);
		changed = Count("CREATE OR REPLACE TEMP TABLE " + Q(delta) + " AS SELECT DISTINCT " + keys_q + ", c." + v +
		                " FROM " + Q(candidates) + " c WHERE NOT EXISTS (SELECT 1 FROM " + Q(rel.state) + " s WHERE " +
		                on + ")");
		Sql("DROP TABLE " + Q(candidates));
		if (changed && !rel.state_is_view) {
			Sql("INSERT INTO " + Q(rel.state) + " (" + keys + ", " + v + ") SELECT " + keys + ", " + v + " FROM " +
			    Q(delta));
		}
	} else if (!replace) {
		// Idempotent addition: combine with what is held; a key changes when the combination differs.
		auto &op = rel.semiring.add_op;
		// Candidates compete as the column stores them: a fraction fed to an integer column is rounded first, or
		// it would look better than its own stored value in every round.
		auto grouped = "SELECT " + keys + ", " + Aggregate(op, "CAST(" + v + " AS " + ValueType(rel) + ")") + " AS " +
		               v + " FROM (" + candidate_sql + ") AS g GROUP BY ALL";
		auto merged = Combine(op, "s." + v, "c." + v);
		changed = Count("CREATE OR REPLACE TEMP TABLE " + Q(delta) + " AS SELECT " + keys_q + ", CASE WHEN s." + v + " IS NULL THEN c." + v +
		    " ELSE " + merged + " END AS " + v + " FROM (" + grouped + ") c LEFT JOIN " + Q(rel.state) + " s ON " +
		    on + " WHERE c." + v + " IS NOT NULL AND (s." + v + " IS NULL OR " + merged + " IS DISTINCT FROM s." + v +
		    ")");
		if (changed && fold && !rel.state_is_view) {
			Sql("DELETE FROM " + Q(rel.state) + " s USING " + Q(delta) + " c WHERE " + on);
			Sql("INSERT INTO " + Q(rel.state) + " (" + keys + ", " + v + ") SELECT " + keys + ", " + v + " FROM " +
			    Q(delta));
		}
	} else {
		// A full round: the relation becomes the sum of this round's derivations; a change counts when it moves
		// a value by more than 1e-6 or adds or removes a key.
		auto &op = rel.semiring.add_op;
		auto next = Fresh("n");
		Sql("CREATE TEMP TABLE " + Q(next) + " AS SELECT " + keys + ", " + Aggregate(op, v) + " AS " + v + " FROM (" +
		    candidate_sql + ") AS g GROUP BY ALL");
		auto diff = "CASE WHEN s." + v + " IS NULL OR c." + v + " IS NULL THEN s." + v + " IS DISTINCT FROM c." + v +
		            " ELSE abs(CAST(s." + v + " AS DOUBLE) - CAST(c." + v + " AS DOUBLE)) > 1e-6 END";
		std::string full_on;
		for (size_t i = 0; i < rel.key_columns.size(); i++) {
			auto k = Q(rel.key_columns[i]);
			full_on += (i ? " AND " : "") + std::string("s.") + k + " = c." + k;
		}
		std::string coalesced;
		for (size_t i = 0; i < rel.key_columns.size(); i++) {
			auto k = Q(rel.key_columns[i]);
			coalesced += (i ? ", " : "") + std::string("coalesce(c.") + k + ", s." + k + ") AS " + k;
		}
		changed = Count("CREATE OR REPLACE TEMP TABLE " + Q(delta) + " AS SELECT " + coalesced + ", c." + v + " FROM " + Q(next) +
		    " c FULL OUTER JOIN " + Q(rel.state) + " s ON " + full_on + " WHERE " + diff);
		if (changed) {
			Sql("DELETE FROM " + Q(rel.state));
			Sql("INSERT INTO " + Q(rel.state) + " (" + keys + ", " + v + ") SELECT " + keys + ", " + v + " FROM " +
			    Q(next));
		}
		Sql("DROP TABLE " + Q(next));
		if (changed && rel.ref.kind == RelationRef::Kind::COLUMN && !rel.values_unstaged) {
			for (auto &carrier : rel.carriers) {
				UpdateColumn(carrier.first, rel.column, carrier.second, Q(delta), false);
			}
		}
		return changed;
	}
	if (changed && fold && rel.ref.kind == RelationRef::Kind::COLUMN && !rel.values_unstaged) {
		for (auto &carrier : rel.carriers) {
			UpdateColumn(carrier.first, rel.column, carrier.second, Q(delta), false);
		}
	}
	return changed;
}

bool Evaluator::CountsRunAway(const Component &component, int64_t round) {
	static const std::set<std::string> whole = {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT",
	                                           "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT"};
	// A count that changes in round r was reached by a chain of r derivations, each of one key of the
	// component. Counts never negative cannot cancel: when the keys held are fewer than the rounds, the chain
	// repeats a key, and that cycle adds to its own counts in every round after. Exact sums only: a sum of
	// fractions over a cycle may settle.
	int64_t keys = 0;
	for (auto &name : component.relations) {
		auto &rel = relations.at(name);
		if (!rel.has_semiring || rel.semiring.add_op != "SUM" || rel.semiring.mult_op != "*" || !rel.Keyed() ||
		    whole.count(StringUtil::Upper(ValueType(rel))) == 0) {
			return false;
		}
		auto held = Count("SELECT CASE WHEN bool_or(" + Q(rel.value_column) + " < 0) THEN -1 ELSE count(*) END FROM " +
		                  Q(rel.state));
		if (held < 0) {
			return false;
		}
		keys += held;
	}
	return keys < round;
}

const std::string &Evaluator::ValueType(Relation &rel) {
	if (rel.value_type.empty()) {
		// The state's value column has the type of the column it is written to.
		auto base = rel.ref.kind == RelationRef::Kind::COLUMN ? BaseOf(staged, rel.carriers[0].first)
		                                                      : BaseOf(staged, rel.state);
		auto column = rel.ref.kind == RelationRef::Kind::COLUMN ? rel.column : rel.value_column;
		rel.value_type = DeclaredType(base, column);
		if (rel.value_type.empty()) {
			rel.value_type = ColumnType(rel.state, rel.value_column);
		}
	}
	return rel.value_type;
}

bool Evaluator::PairsOfKeys(const Relation &rel) const {
	if (rel.ref.kind != RelationRef::Kind::BRIDGE || rel.Keyed() || rel.has_semiring) {
		return false;
	}
	auto &m = rel.entry->storage;
	return m.kind == StorageMapping::Kind::JT && m.index_columns.empty() && m.value_column.empty() &&
	       derived_columns.count(LowerAscii(rel.state));
}

void Evaluator::MakeDeltas(const Relation &rel) {
	// Each round makes the buffer it writes before a later round reads it: a buffer is made empty only when a
	// statement names it first.
	for (auto &delta : {rel.delta, rel.delta_other}) {
		Defer(delta, "CREATE TEMP TABLE " + Q(delta) + " AS SELECT * FROM " + Q(rel.state) + " LIMIT 0");
		Copied(delta, rel.state);
	}
}

bool Evaluator::StartComponent(const Component &component) {
	bool full_rounds = false;
	for (auto &name : component.relations) {
		auto &rel = relations.at(name);
		if (!rel.Idempotent()) {
			full_rounds = true;
		}
		if (incremental && rel.added.empty()) {
			// Made once a round adds to it.
			rel.added = Fresh("a");
			Defer(rel.added, "CREATE TEMP TABLE " + Q(rel.added) + " AS SELECT * FROM " + Q(rel.state) + " LIMIT 0");
			Copied(rel.added, rel.state);
		}
		rel.delta = Fresh("delta");
		rel.delta_other = Fresh("delta");
		if (incremental || rel.ref.kind != RelationRef::Kind::BRIDGE) {
			MakeDeltas(rel);
		}
	}
	return full_rounds;
}

std::map<std::string, Evaluator::RoundsPlan> Evaluator::PlanRounds(const Component &component, bool full_rounds,
                                                                   bool &every_semi_naive) {
	std::set<std::string> members(component.relations.begin(), component.relations.end());
	std::map<std::string, RoundsPlan> plans;
	Variant none;
	every_semi_naive = component.recursive && !full_rounds;
	prove_coverage = component.recursive;
	struct Restore {
		bool &flag;
		~Restore() {
			flag = true;
		}
	} restore {prove_coverage};
	for (auto index : component.rules) {
		auto &rule = rules[index];
		std::vector<Variant> variants[2];
		std::vector<std::pair<Occurrence, std::string>> changed_reads;
		if (incremental) {
			changed_reads = ChangedReads(rule, members);
		}
		bool semi_naive = component.recursive && !full_rounds;
		if (semi_naive) {
			for (auto &occ : Occurrences(rule, members)) {
				auto &rel = relations.at(occ.relation);
				Variant a, b;
				if (!MakeDeltaVariant(occ, a, rel.delta) || !MakeDeltaVariant(occ, b, rel.delta_other)) {
					semi_naive = false;
					every_semi_naive = false;
					break;
				}
				variants[0].push_back(std::move(a));
				variants[1].push_back(std::move(b));
			}
		}
		for (auto &head : rule.heads) {
			if (!members.count(head.relation.name)) {
				continue;
			}
			auto &rel = relations.at(head.relation.name);
			auto &plan = plans[head.relation.name];
			auto full = HeadSql(rule, head, none, rel);
			auto before = plan.first.size();
			if (!incremental) {
				plan.first.push_back(full);
			} else {
				// From the change, the first round derives only from what is new to this evaluation.
				for (auto &changed : changed_reads) {
					Variant variant;
					plan.first.push_back(MakeDeltaVariant(changed.first, variant, changed.second)
					                         ? HeadSql(rule, head, variant, rel)
					                         : full);
				}
			}
			if (incremental && Occurrences(rule, members).empty()) {
				plan.first_without_reads.insert(plan.first_without_reads.end(), plan.first.begin() + before,
				                                plan.first.end());
				for (auto at = before; at < plan.first.size(); at++) {
					plan.first_without_reads_by_rule.emplace_back(index, plan.first[at]);
				}
			}
			if (!component.recursive) {
				continue;
			}
			for (int buffer = 0; buffer < 2; buffer++) {
				if (!semi_naive) {
					plan.later[buffer].push_back(full);
					continue;
				}
				for (auto &variant : variants[buffer]) {
					plan.later[buffer].push_back(HeadSql(rule, head, variant, rel));
				}
			}
		}
	}
	return plans;
}

void Evaluator::EvaluateComponent(const Component &component) {
	bool full_rounds = StartComponent(component);
	bool every_semi_naive = false;
	auto plans = PlanRounds(component, full_rounds, every_semi_naive);
	// The iteration cap stops values that grow without end. Pairs of concept keys are finitely many: their
	// fixpoint is always reached, on every road.
	bool finite = true;
	for (auto &name : component.relations) {
		finite = finite && PairsOfKeys(relations.at(name));
	}
	std::string names, rule_names;
	for (auto &name : component.relations) {
		names += (names.empty() ? "" : ", ") + name;
	}
	for (auto index : component.rules) {
		rule_names += (rule_names.empty() ? "" : ", ") + rules[index].name;
	}
	auto over_cap = [&]() {
		ThrowInvalid("recursive rule did not converge within " + std::to_string(options.max_iterations) +
		             " iterations (lumo_datalog_max_iterations): rules " + rule_names + ", relations " + names);
	};
	// One relation whose rules read it once each: the rounds after the first run as one recursive CTE.
	std::vector<std::string> view_queries;
	bool one_statement = every_semi_naive && component.relations.size() == 1 &&
	                     RecursiveView(component, relations.at(component.relations[0]), view_queries);
	if (one_statement && !relations.at(component.relations[0]).Keyed()) {
		auto &rel = relations.at(component.relations[0]);
		PairsInOneStatement(rel, plans[component.relations[0]].first, view_queries, ClosureEdges(component, rel));
		return;
	}
	// From the change: whether a rule of another component reads the relation.
	if (incremental && component.relations.size() == 1) {
		auto &rel = relations.at(component.relations[0]);
		std::set<std::string> read = {rel.ref.name};
		for (size_t index = 0; index < rules.size(); index++) {
			if (std::find(component.rules.begin(), component.rules.end(), index) == component.rules.end()) {
				ComponentReads(rules[index], read,
				               [&](const AstNode *, const MemberEntry *) { rel.read_elsewhere = true; });
			}
		}
	}
	// From the change, a linear closure walks from the first round's pairs in memory.
	bool walk = every_semi_naive && PlanClosureFromChange(component, relations.at(component.relations[0]));
	// A bridge's deltas are named in the rounds' SQL but read only when the rounds run.
	for (auto &name : component.relations) {
		auto &rel = relations.at(name);
		if (!incremental && rel.ref.kind == RelationRef::Kind::BRIDGE) {
			MakeDeltas(rel);
		}
	}
	int64_t round = 0;
	while (true) {
		if (++round > options.max_iterations && !finite) {
			over_cap();
		}
		// Round 1 writes buffer 0; round r reads what round r - 1 wrote and writes the other buffer, so every
		// variant of a round reads the deltas of the round before, whatever order the relations fold in.
		int read = round % 2 == 0 ? 0 : 1;
		int64_t changed = 0;
		for (auto &name : component.relations) {
			auto &rel = relations.at(name);
			auto &plan = plans[name];
			auto &queries = round == 1 ? plan.first : plan.later[read];
			auto &next = round == 1 || read == 1 ? rel.delta : rel.delta_other;
			auto sql = UnionAll(queries);
			if (sql.empty()) {
				if (full_rounds && rel.Keyed() && !rel.Idempotent()) {
					// A full round with no rule for this relation leaves it empty.
					changed += Merge(rel, "SELECT * FROM " + Q(rel.state) + " LIMIT 0", true, next);
				} else {
					Remade(next);
					Sql("CREATE OR REPLACE TEMP TABLE " + Q(next) + " AS SELECT * FROM " + Q(rel.state) + " LIMIT 0");
					Copied(next, rel.state);
				}
			} else if (incremental && round == 1 && (walk || (one_statement && !rel.relax_feeds.empty()))) {
				// From the change, the walk or the relaxation takes the first round's rows as they come: it keeps
				// those that add to what the relation holds, and goes on from them.
				// The relaxation relaxes the edges it reads from the values held itself: only the rules that do not
				// read the relation need the first round's query.
				if (walk) {
					rel.added_rows += ClosureFromChange(rel, sql, plan.first_without_reads_by_rule);
				} else {
					ExtremaInOneStatement(rel, std::string(), view_queries, over_cap, UnionAll(plan.first_without_reads));
				}
			} else {
				// One statement takes the rounds after the first: it folds the first round's rows in with its own.
				auto merged = Merge(rel, sql, !rel.Idempotent(), next, !one_statement);
				if (incremental && merged && !one_statement) {
					auto cols = ColumnsOf(rel);
					Sql("INSERT INTO " + Q(rel.added) + " (" + cols + ") SELECT " + cols + " FROM " + Q(next));
					rel.added_rows += merged;
				}
				changed += merged;
				if (one_statement && merged) {
					ExtremaInOneStatement(rel, next, view_queries, over_cap);
					changed = 0;
				}
			}
		}
		if (!component.recursive || changed == 0 || walk) {
			break;
		}
		// Looked at after 32, 64, 128 ... rounds: a few statements in all.
		if (round >= 32 && (round & (round - 1)) == 0 && CountsRunAway(component, round)) {
			ThrowInvalid("recursive rule did not converge: after " + std::to_string(round) + " rounds the counts of " +
			             names + " still grow, though they hold fewer keys than rounds; a cycle of the rules adds to "
			             "its own counts without end: rules " + rule_names + ", relations " + names);
		}
	}
	if (one_statement || walk) {
		KeepGraph(relations.at(component.relations[0]));
	}
}

//! Later rounds as one recursive CTE. The first round stays a statement of its own, planned as any query (inside
//! a recursive CTE DuckDB leaves a body's join order as written, and a first round's cross join of concept scans
//! then grows with the square of the nodes); each later round's body reads the CTE where the rounds read the last
//! round's delta. Two shapes qualify, in a full evaluation: a set relation of concept-key pairs (the CTE's UNION
//! keeps each pair once), and a concept's value under a min or max semiring (USING KEY keeps each key's best
//! value). Every rule must read the relation at most once, so that the delta is the only read of it.
bool Evaluator::RecursiveView(const Component &component, Relation &rel, std::vector<std::string> &queries) {
	// From the change, pairs stay on the rounds: their deltas are small, and each round's plan builds its hash
	// tables on them, where a CTE's every iteration builds one on the whole edge table. A min/max value relation
	// takes the CTE from the change too (seeded from the first round's improvements, each candidate checked
	// against the value held before): the rounds from a change that improves much of a graph are as many as a
	// first evaluation's, each several statements.
	bool pairs = PairsOfKeys(rel) && !incremental;
	bool extremum = rel.ref.kind == RelationRef::Kind::COLUMN && rel.has_semiring &&
	                rel.carriers.size() == 1 &&
	                (rel.semiring.add_op == "MIN" || rel.semiring.add_op == "MAX") &&
	                !EqualsIgnoreCase(rel.carriers[0].second, rel.column);
	if (!pairs && !extremum) {
		return false;
	}
	std::set<std::string> members(component.relations.begin(), component.relations.end());
	// A CTE's name lives only in its statement: numbered for this evaluation, it shadows no table a body reads.
	rel.recursive_view = "lumo_x_rv" + std::to_string(++counter);
	for (auto index : component.rules) {
		auto &rule = rules[index];
		auto occurrences = Occurrences(rule, members);
		if (occurrences.size() > 1) {
			rel.recursive_view.clear();
			return false;
		}
		if (occurrences.empty()) {
			continue; // the rule derives in the first round only
		}
		auto &occ = occurrences[0];
		Variant variant;
		bool made = pairs ? !occ.by_variable && MakeDeltaVariant(occ, variant, rel.recursive_view)
		                  : occ.by_variable && MakeViewVariant(rule, occ, rel, rel.recursive_view, variant);
		if (!made) {
			rel.recursive_view.clear();
			return false;
		}
		for (auto &head : rule.heads) {
			if (head.relation.name == rel.ref.name) {
				queries.push_back(HeadSql(rule, head, variant, rel));
			}
		}
	}
	if (queries.empty()) {
		rel.recursive_view.clear();
		return false;
	}
	if (extremum) {
		PlanRelaxation(component, rel);
	}
	return true;
}

//! The variable that reads a value relation, read from the CTE (its key and value columns) instead of the
//! concept's table: false when the rule reads anything else of that variable's table.
bool Evaluator::MakeViewVariant(const Rule &rule, const Occurrence &occ, const Relation &rel, const std::string &view,
                                Variant &variant) {
	auto concept_entry = eval.FindConcept(occ.concept_name);
	if (!concept_entry || concept_entry->synthetic || concept_entry->keys.size() != 1 ||
	    !EqualsIgnoreCase(concept_entry->table, rel.carriers[0].first) ||
	    !EqualsIgnoreCase(KeyColumn(*concept_entry), rel.carriers[0].second)) {
		return false;
	}
	bool only_key_and_value = true;
	std::function<void(const AstNode &, size_t)> walk = [&](const AstNode &node, size_t depth) {
		if (depth > MAX_AST_DEPTH) {
			only_key_and_value = false;
			return;
		}
		if ((node.Is(NodeKind::MEMBER) || node.Is(NodeKind::MEMBERSHIP) || node.Is(NodeKind::VALUE_MEMBERSHIP)) &&
		    node.value == occ.alias) {
			// The relation itself, a bridge (joined on the key), or the key column.
			auto entry = ResolveMember(snapshot, rule, node.value, node.name);
			bool allowed = entry ? entry->storage.IsBridge() ||
			                           relations.find(entry->concept_name + "." + entry->member) ==
			                               relations.find(occ.relation)
			                     : EqualsIgnoreCase(node.name, rel.carriers[0].second);
			only_key_and_value = only_key_and_value && allowed;
		}
		for (auto &child : node.children) {
			walk(*child, depth + 1);
		}
	};
	ForEachRulePart(rule, [&](const AstNode &part) { walk(part, 0); });
	if (!only_key_and_value) {
		return false;
	}
	ReadThrough(occ, *concept_entry, view, variant);
	return true;
}

void Evaluator::PairsInOneStatement(Relation &rel, const std::vector<std::string> &first,
                                    const std::vector<std::string> &queries, const std::string &closure_edges) {
	if (first.empty()) {
		return; // no rule derives without the relation: it stays empty
	}
	auto cols = ColumnsOf(rel);
	// A relation that shares its table with another keeps that one's rows: only new pairs go in.
	std::string fresh_only;
	bool shared = false;
	for (auto &other : relations) {
		shared = shared || (&other.second != &rel && other.second.state == rel.state);
	}
	if (shared && Count("SELECT count(*) FROM (SELECT 1 FROM " + Q(rel.state) + " LIMIT 1)") != 0) {
		std::string on;
		for (auto &k : rel.key_columns) {
			on += (on.empty() ? "" : " AND ") + std::string("s.") + Q(k) + " = v." + Q(k);
		}
		fresh_only = " AS v WHERE NOT EXISTS (SELECT 1 FROM " + Q(rel.state) + " s WHERE " + on + ")";
	}
	if (!closure_edges.empty()) {
		// The first round's pairs seed the walk; each comes out once with every node it reaches. The walk's graph
		// is kept for the next evaluation when no rule writes its edges.
		auto &m = rel.entry->storage;
		rel.graph_kept = recording && !RulesWrite(closure_tables.first);
		auto rows = "SELECT 0 AS g, CAST(" + Q(m.source_key) + " AS BIGINT) AS f, CAST(" + Q(m.target_key) +
		            " AS BIGINT) AS t FROM (" + UnionAll(first) + ") AS s UNION ALL SELECT 1, f, t FROM (" +
		            closure_edges + ") AS e";
		// Alone in its table, the relation's pairs are those the walk writes: the graph keeps them too, and which
		// keys are nodes.
		auto keep_pairs = rel.graph_kept && !shared;
		if (keep_pairs) {
			rows += ClosureNodeRows();
		}
		auto collect = rel.graph_kept ? KeptGraphCall(rel, rows, keep_pairs ? KeptAnswer::WRITTEN : KeptAnswer::NONE)
		                              : "SELECT lumo_closure_collect(g, f, t) FROM (" + rows + ")";
		Sql("INSERT INTO " + Q(rel.state) + " (" + cols + ") SELECT " + cols + " FROM (SELECT source AS " +
		    Q(m.source_key) + ", target AS " + Q(m.target_key) + " FROM lumo_closure_rows((" + collect + ")))" +
		    fresh_only);
		KeepGraph(rel);
		return;
	}
	auto first_rows = Fresh("f");
	Sql("CREATE TEMP TABLE " + Q(first_rows) + " AS " + UnionAll(first));
	auto view = Q(rel.recursive_view);
	Sql("INSERT INTO " + Q(rel.state) + " (" + cols + ") SELECT " + cols + " FROM (WITH RECURSIVE " + view + "(" +
	    cols + ") AS (SELECT " + cols + " FROM " + Q(first_rows) + " UNION SELECT " + cols + " FROM (" +
	    UnionAll(queries) + ") AS c) SELECT " + cols + " FROM " + view + ")" + fresh_only);
}

void Evaluator::ExtremaInOneStatement(Relation &rel, const std::string &first_delta,
                                      const std::vector<std::string> &queries, const std::function<void()> &over_cap,
                                      const std::string &first_rows) {
	// The CTE's rows are the keys improved since the first round, each with its best value and the round that
	// gave it; a later round's candidates count when they beat the CTE's value. (The state still holds the values
	// from before the first round; the CTE starts from that round's rows.)
	auto view = Q(rel.recursive_view);
	auto key = Q(rel.carriers[0].second);
	auto value = Q(rel.column);
	bool min = rel.semiring.add_op == "MIN";
	auto aggregate = std::string(min ? "min" : "max") + "(CAST(c.v AS " + ValueType(rel) + "))";
	auto current = "any_value(b." + value + ")";
	// From the change the state holds every value from before, which a candidate must beat too when the CTE has
	// not improved its key yet.
	std::string held;
	if (incremental) {
		held = " LEFT JOIN " + Q(rel.state) + " AS h ON h.k = c.k";
		current = "coalesce(" + current + ", any_value(h.v))";
	}
	auto last_round = "(SELECT max(__lumo_round) FROM " + view + ")";
	auto result = Fresh("x");
	int64_t made = 0;
	// The last round that gave a value, when the relaxation says (else the result's rows say).
	int64_t deepest = -1;
	if (!rel.relax_feeds.empty()) {
		made = Count("CREATE TEMP TABLE " + Q(result) + " AS " +
		             RelaxedRounds(rel, first_delta, first_rows, first_delta.empty()));
		if (rel.graph_slot) {
			deepest = rel.graph_slot->Deepest();
		}
		KeepGraph(rel);
	} else {
		made = Count("CREATE TEMP TABLE " + Q(result) + " AS WITH RECURSIVE " + view + "(" + key + ", " + value +
		             ", __lumo_round) USING KEY (" + key + ") AS (SELECT k, v, CAST(1 AS BIGINT) FROM " +
		             Q(first_delta) + " UNION SELECT c.k, " + aggregate + ", " + last_round + " + 1 FROM (" +
		             UnionAll(queries) + ") AS c LEFT JOIN recurring." + view + " AS b ON b." + key + " = c.k" +
		             held + " WHERE c.v IS NOT NULL AND " + last_round + " < " +
		             std::to_string(options.max_iterations) + " GROUP BY c.k HAVING " + current + " IS NULL OR " +
		             aggregate + (min ? " < " : " > ") + current + ") SELECT " + key + " AS k, " + value +
		             " AS v, __lumo_round AS r FROM " + view);
	}
	rel.stage_behind = incremental && rel.state_is_view && !rel.read_elsewhere;
	if (made == 0) {
		return; // the first round improved nothing
	}
	if ((deepest >= 0 ? deepest : Count("SELECT coalesce(max(r), 0) FROM " + Q(result))) >= options.max_iterations) {
		over_cap();
	}
	// Every key of the result, the first round's too, takes its best value in one pass.
	auto rows = "(SELECT k, v FROM " + Q(result) + ")";
	if (!rel.state_is_view) {
		Sql("DELETE FROM " + Q(rel.state) + " s USING " + rows + " c WHERE s.k = c.k");
		Sql("INSERT INTO " + Q(rel.state) + " (k, v) SELECT k, v FROM " + rows);
	}
	// From the change, when no later rule reads the relation, its new values go only into `added`, which the
	// write-back reads: the stage is read no more.
	if (!rel.stage_behind && !rel.values_unstaged) {
		for (auto &carrier : rel.carriers) {
			UpdateColumn(carrier.first, rel.column, carrier.second, rows, false);
		}
	}
	if (incremental) {
		if (rel.stage_behind && rel.added_rows == 0) {
			// Only the write-back reads `added` now, by k and v: the result, a key once, serves as it is.
			rel.added = result;
			rel.added_once = true;
		} else {
			Sql("INSERT INTO " + Q(rel.added) + " (k, v) SELECT k, v FROM " + rows);
		}
		rel.added_rows += made;
	}
}

} // namespace evaluation
} // namespace datalog
} // namespace lumo
