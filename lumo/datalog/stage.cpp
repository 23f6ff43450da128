// lumo: staging the tables rules write, and the state of the relations the rules derive.
#include "lumo/datalog/evaluator.hpp"
#include "lumo/common/error.hpp"

#include <algorithm>

namespace lumo {
namespace datalog {
namespace evaluation {

using namespace duckdb;

//! The evaluation's copy of `table`, made on first use as `SELECT <columns> FROM table <rows>` (columns keep the
//! table's own: "*", or "* REPLACE (...)" to start a column empty; rows "LIMIT 0" starts with none).
std::string Evaluator::Stage(const std::string &table, const std::string &columns, const std::string &rows) {
	auto key = LowerAscii(table);
	auto it = staged.find(key);
	if (it != staged.end()) {
		return it->second.second;
	}
	auto name = Fresh("s");
	Sql("CREATE TEMP TABLE " + Q(name) + " AS SELECT " + columns + " FROM " + Q(table) + rows);
	Copied(name, table); // a column started empty as CASE WHEN false THEN it END keeps its type
	ReadStageFor(table, name);
	return name;
}

std::string Evaluator::StageOnWrite(const std::string &table, const std::string &columns) {
	// Made once a statement names it: rounds that read the table's rows where they lie never do.
	auto name = Fresh("s", true);
	Defer(name, "CREATE TEMP VIEW " + Q(name) + " AS SELECT " + columns + " FROM " + Q(table));
	Copied(name, table);
	ReadStageFor(table, name);
	unwritten_stages[name] = columns;
	return name;
}

void Evaluator::WritingStage(const std::string &stage) {
	auto it = unwritten_stages.find(stage);
	if (it == unwritten_stages.end()) {
		return;
	}
	auto columns = it->second;
	unwritten_stages.erase(it);
	// Nothing has written the table since the view was made: the copy holds its rows as the rounds read them.
	if (!Undefer(stage)) { // else never made
		Sql("DROP VIEW " + Q(stage));
	}
	Sql("CREATE TEMP TABLE " + Q(stage) + " AS SELECT " + columns + " FROM " + Q(BaseOf(staged, stage)));
	made_views.erase(std::remove(made_views.begin(), made_views.end(), stage), made_views.end());
	made.push_back(stage);
}

bool Evaluator::StageAsView(Relation &rel) {
	auto &table = rel.entry->storage.table;
	if (!incremental || staged.count(LowerAscii(table)) ||
	    (rel.has_semiring && !rel.entry->storage.value_column.empty())) {
		return false;
	}
	if (RulesWrite(table, &rel)) {
		return false;
	}
	// Both are made once a statement names them: a closure's walk reads neither, and a change that derives
	// nothing writes no `added`.
	rel.added = Fresh("a");
	Defer(rel.added, "CREATE TEMP TABLE " + Q(rel.added) + " AS SELECT * FROM " + Q(table) + " LIMIT 0");
	Copied(rel.added, table);
	auto name = Fresh("s", true);
	Defer(name, "CREATE TEMP VIEW " + Q(name) + " AS SELECT * FROM " + Q(table) + " UNION ALL SELECT * FROM " +
	                Q(rel.added));
	Copied(name, table);
	ReadStageFor(table, name);
	rel.state = name;
	rel.state_is_view = true;
	return true;
}

std::string Evaluator::Unstaged(const std::string &table) const {
	for (auto &item : staged) {
		if (EqualsIgnoreCase(item.second.second, table)) {
			return item.second.first;
		}
	}
	return table;
}

bool Evaluator::RulesWrite(const std::string &table, const Relation *besides) const {
	for (auto &item : relations) {
		if (&item.second != besides && item.second.ref.kind == RelationRef::Kind::BRIDGE &&
		    EqualsIgnoreCase(item.second.entry->storage.table, table)) {
			return true;
		}
	}
	return false;
}

bool Evaluator::RuleReads(const Relation &rel) {
	bool read = false;
	for (auto &rule : rules) {
		for (auto &r : rule.reads) {
			read = read || r.relation == rel.ref.name;
		}
		ComponentReads(rule, {rel.ref.name}, [&](const AstNode *, const MemberEntry *) { read = true; });
	}
	return read;
}

bool Evaluator::Carries(const std::string &table, const Relation &rel) const {
	if (rel.ref.kind != RelationRef::Kind::COLUMN) {
		return false;
	}
	for (auto &c : snapshot.concepts) {
		if (!c.second.synthetic && EqualsIgnoreCase(c.second.table, table) &&
		    snapshot.FindRuleMember(c.first, rel.ref.member) == rel.entry) {
			return true;
		}
	}
	return false;
}

bool Evaluator::ValuesUnread(const Relation &rel) {
	if (incremental || rel.ref.kind != RelationRef::Kind::COLUMN || RuleReads(rel)) {
		return false;
	}
	// Every other relation living in a table that carries the column is a column no rule reads either: the
	// table's stage is only ever read, never written.
	for (auto &c : snapshot.concepts) {
		if (!Carries(c.second.table, rel)) {
			continue;
		}
		if (RulesWrite(c.second.table)) {
			return false;
		}
		for (auto &item : relations) {
			auto &other = item.second;
			if (&other == &rel || other.ref.kind == RelationRef::Kind::BRIDGE) {
				continue;
			}
			if (other.ref.kind == RelationRef::Kind::ENTITY) {
				auto entry = snapshot.FindConcept(other.ref.concept_name);
				if (!entry || EqualsIgnoreCase(entry->table, c.second.table)) {
					return false;
				}
			} else if (Carries(c.second.table, other) && RuleReads(other)) {
				return false;
			}
		}
	}
	return true;
}

std::string Evaluator::Emptied(const std::string &table) const {
	std::set<std::string> seen;
	std::string out;
	for (auto &item : relations) {
		auto &rel = item.second;
		if (!Carries(table, rel) || !seen.insert(LowerAscii(rel.entry->storage.column)).second) {
			continue;
		}
		auto c = Q(rel.entry->storage.column);
		out += (out.empty() ? "" : ", ") + std::string("CASE WHEN false THEN ") + c + " END AS " + c;
	}
	return "* REPLACE (" + out + ")";
}

//! From now on the rules read `table` as `stage`.
void Evaluator::ReadStageFor(const std::string &table, const std::string &name) {
	staged[LowerAscii(table)] = {table, name};
	for (auto &c : eval.concepts) {
		if (EqualsIgnoreCase(c.second.table, table)) {
			c.second.table = name;
		}
	}
	for (auto &m : eval.members) {
		if (m.second.storage.IsBridge() && EqualsIgnoreCase(m.second.storage.table, table)) {
			m.second.storage.table = name;
		}
	}
}

//! The rule-headed relations and their semirings.
void Evaluator::CollectRelations() {
	for (auto &rule : rules) {
		for (auto &head : rule.heads) {
			auto &rel = relations[head.relation.name];
			if (rel.ref.name.empty()) {
				rel.ref = head.relation;
				if (rel.ref.kind != RelationRef::Kind::ENTITY) {
					rel.entry = snapshot.FindRuleMember(rel.ref.concept_name, rel.ref.member);
					if (!rel.entry) {
						ThrowInvalid("datalog rule " + rule.name + ": relation " + rel.ref.name +
						             " is no longer in the catalog");
					}
				}
			}
			if (std::find(rel.rules.begin(), rel.rules.end(), rule.name) == rel.rules.end()) {
				rel.rules.push_back(rule.name);
			}
			if (rule.has_semiring) {
				if (rel.has_semiring && (rel.semiring.add_op != rule.semiring.add_op)) {
					ThrowInvalid("relation " + rel.ref.name + " has two semirings: \"" + rel.semiring.name +
					             "\" (rule " + rel.semiring_rule + ") and \"" + rule.semiring.name + "\" (rule " +
					             rule.name + ")");
				}
				rel.has_semiring = true;
				rel.semiring = rule.semiring;
				rel.semiring_rule = rule.name;
			}
		}
	}
}

void Evaluator::Prepare() {
	// Stage every table a relation lives in, and reset what the rules will recompute (from the change: keep it).
	for (auto &item : relations) {
		auto &rel = item.second;
		if (rel.ref.kind == RelationRef::Kind::BRIDGE) {
			auto &m = rel.entry->storage;
			// A full evaluation derives the relation's rows afresh: a stage made here starts empty.
			bool fresh = !staged.count(LowerAscii(m.table));
			if (!StageAsView(rel)) {
				rel.state = Stage(m.table, "*", incremental ? "" : " LIMIT 0");
			}
			if (!incremental && !fresh) {
				Sql("DELETE FROM " + Q(rel.state));
			}
			rel.key_columns.push_back(m.source_key);
			if (m.kind == StorageMapping::Kind::JT) {
				rel.key_columns.push_back(m.target_key);
			}
			for (auto &idx : m.index_columns) {
				rel.key_columns.push_back(idx);
			}
			if (!m.value_column.empty()) {
				if (rel.has_semiring) {
					rel.value_column = m.value_column;
				} else {
					rel.key_columns.push_back(m.value_column);
				}
			}
		} else if (rel.ref.kind == RelationRef::Kind::COLUMN) {
			rel.column = rel.entry->storage.column;
			rel.values_unstaged = ValuesUnread(rel);
			for (auto &c : snapshot.concepts) {
				if (c.second.synthetic || snapshot.FindRuleMember(c.first, rel.ref.member) != rel.entry) {
					continue;
				}
				// A full evaluation derives the column afresh: a stage made here starts with it empty.
				bool fresh = !staged.count(LowerAscii(c.second.table));
				auto stage = incremental && fresh && !RulesWrite(c.second.table) ? StageOnWrite(c.second.table)
				             : rel.values_unstaged && fresh
				                 ? StageOnWrite(c.second.table, Emptied(c.second.table))
				                 : Stage(c.second.table, incremental ? "*"
				                                                     : "* REPLACE (CASE WHEN false THEN " +
				                                                           Q(rel.column) + " END AS " + Q(rel.column) +
				                                                           ")");
				bool seen = false;
				for (auto &carrier : rel.carriers) {
					seen = seen || carrier.first == stage;
				}
				if (!seen) {
					rel.carriers.emplace_back(stage, KeyColumn(c.second));
					// (A stage still a view left every column empty that the rules derive there.)
					if (!incremental && !fresh && !unwritten_stages.count(stage)) {
						Sql("UPDATE " + Q(stage) + " SET " + Q(rel.column) + " = NULL");
					}
				}
			}
			if (rel.carriers.empty()) {
				ThrowInvalid("relation " + rel.ref.name + " has no table to write");
			}
			auto &carrier = rel.carriers[0];
			if (incremental && rel.carriers.size() == 1 && !EqualsIgnoreCase(carrier.second, rel.column) &&
			    Facts(BaseOf(staged, carrier.first)).unique_keys.count(LowerAscii(carrier.second))) {
				// From the change, the stage holds every value so far and each round writes its column: the
				// state reads it there, made once a statement names it (a relaxation whose graph kept the values
				// reads none of it).
				rel.state = Fresh("v", true);
				rel.state_is_view = true;
				Defer(rel.state, "CREATE TEMP VIEW " + Q(rel.state) + " AS SELECT " + Q(carrier.second) + " AS k, " +
				                     Q(rel.column) + " AS v FROM " + Q(carrier.first) + " WHERE " + Q(rel.column) +
				                     " IS NOT NULL");
				Copied(rel.state, carrier.first, {{"k", carrier.second}, {"v", rel.column}});
				rel.key_columns = {"k"};
				rel.value_column = "v";
				continue;
			}
			rel.state = Fresh("v");
			Sql("CREATE TEMP TABLE " + Q(rel.state) + " AS SELECT " + Q(carrier.second) + " AS k, " +
			    Q(rel.column) + " AS v FROM " + Q(carrier.first) + " LIMIT 0");
			Copied(rel.state, carrier.first, {{"k", carrier.second}, {"v", rel.column}});
			rel.state_empty = !incremental;
			if (incremental) {
				for (auto &carrier : rel.carriers) {
					Sql("INSERT INTO " + Q(rel.state) + " SELECT DISTINCT " + Q(carrier.second) + ", " + Q(rel.column) +
					    " FROM " + Q(carrier.first) + " WHERE " + Q(rel.column) + " IS NOT NULL");
				}
			}
			rel.key_columns = {"k"};
			rel.value_column = "v";
		} else {
			auto entry = snapshot.FindConcept(rel.ref.concept_name);
			rel.entity_key_expr = GeneratedKey(entry->table, KeyColumn(*entry));
			rel.entity_stage = Stage(entry->table);
			rel.entity_key = KeyColumn(*entry);
			rel.entity_key_type = ColumnType(entry->table, rel.entity_key);
			rel.carriers.emplace_back(rel.entity_stage, rel.entity_key);
			auto cols = Sql("SELECT column_name FROM duckdb_columns() WHERE table_name = " +
			                QuoteLiteral(rel.entity_stage));
			for (idx_t i = 0; i < cols->RowCount(); i++) {
				rel.entity_columns.insert(LowerAscii(cols->GetValue(0, i).ToString()));
			}
			// Entities an earlier evaluation created are derived again or go.
			std::set<std::string> old_keys;
			for (auto &rule_name : rel.rules) {
				auto p = provenance.find(rule_name);
				if (p != provenance.end()) {
					auto keys = p->second.find(rel.ref.concept_name);
					if (keys != p->second.end()) {
						old_keys.insert(keys->second.begin(), keys->second.end());
					}
				}
			}
			auto old_table = Fresh("p");
			Sql("CREATE TEMP TABLE " + Q(old_table) + " (k VARCHAR)");
			std::string batch;
			size_t in_batch = 0;
			for (auto &k : old_keys) {
				batch += (in_batch ? ", (" : "(") + QuoteLiteral(k) + ")";
				if (++in_batch == 1000) {
					Sql("INSERT INTO " + Q(old_table) + " VALUES " + batch);
					batch.clear();
					in_batch = 0;
				}
			}
			if (in_batch) {
				Sql("INSERT INTO " + Q(old_table) + " VALUES " + batch);
			}
			Sql("DELETE FROM " + Q(rel.entity_stage) + " WHERE CAST(" + Q(rel.entity_key) +
			    " AS VARCHAR) IN (SELECT k FROM " + Q(old_table) + ")");
			rel.old_keys = old_table;
			rel.state = Fresh("e");
			Sql("CREATE TEMP TABLE " + Q(rel.state) + " (k VARCHAR, r VARCHAR)");
			rel.key_columns = {"k"};
		}
	}
}

} // namespace evaluation
} // namespace datalog
} // namespace lumo
