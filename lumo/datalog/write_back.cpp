// lumo: writing the derived relations back to their tables.
#include "lumo/datalog/evaluator.hpp"
#include "lumo/common/error.hpp"

namespace lumo {
namespace datalog {
namespace evaluation {

using namespace duckdb;

std::string BaseOf(const std::map<std::string, std::pair<std::string, std::string>> &staged,
                   const std::string &stage) {
	for (auto &item : staged) {
		if (item.second.second == stage) {
			return item.second.first;
		}
	}
	ThrowInvalid("evaluating datalog rules: internal error: no base table for a stage");
}

void Evaluator::UpdateColumn(const std::string &table, const std::string &column, const std::string &key,
                             const std::string &rows, bool clear_others, bool fresh) {
	WritingStage(table);
	auto t = Q(table);
	auto c = Q(column);
	// A refresh of some entities leaves the others' values as they are.
	auto only = clear_others && !refresh_keys.empty() ? " AND " + t + "." + Q(key) + " IN " + refresh_keys
	                                                  : std::string();
	bool rowid_column = false;
	for (auto &def : CachedColumns(table).Logical()) {
		rowid_column = rowid_column || EqualsIgnoreCase(def.Name(), "rowid");
	}
	// The table's rows are scanned in their order against the rows given when these are fewer, and counted right:
	// from a table one statement made, they are.
	if (rowid_column || fresh) {
		// (The table's own column may shadow the row id: join on the key.)
		if (clear_others) {
			Sql("UPDATE " + t + " SET " + c + " = NULL WHERE " + c + " IS NOT NULL" + only);
		}
		Sql("UPDATE " + t + " SET " + c + " = s.v FROM " + rows + " s WHERE " + t + "." + Q(key) + " = s.k");
		return;
	}
	// Else the new values reach the table in the order of its rows. DuckDB's UPDATE costs per input chunk and per
	// vector of the table each chunk touches: rows from a temporary table full of deleted rows (which DuckDB counts,
	// and then reads the table against them, in their order) cost it tens of times more.
	// Rows whose value stands as it is are left alone: after a small change most of them do, and DuckDB's UPDATE
	// (and the commit after it) costs per row written. The value is compared as the column will hold it.
	auto declared = DeclaredType(table, column);
	auto as_held = declared.empty() ? std::string("s.v") : "CAST(s.v AS " + declared + ")";
	if (!only.empty()) {
		only = " AND t." + Q(key) + " IN " + refresh_keys;
	}
	auto changed = clear_others ? " LEFT JOIN " + rows + " s ON t." + Q(key) + " = s.k WHERE (t." + c +
	                                  " IS NOT NULL OR s.k IS NOT NULL) AND t." + c + " IS DISTINCT FROM " + as_held +
	                                  only
	                            : " JOIN " + rows + " s ON t." + Q(key) + " = s.k";
	Sql("UPDATE " + t + " SET " + c + " = u.v FROM (SELECT t.rowid AS r, s.v FROM " + t + " t" + changed +
	    " ORDER BY r) u WHERE " + t + ".rowid = u.r");
}

void Evaluator::WriteBack() {
	for (auto &item : relations) {
		auto &rel = item.second;
		if (rel.ref.kind != RelationRef::Kind::ENTITY) {
			continue;
		}
		auto base = Q(BaseOf(staged, rel.entity_stage));
		auto key = "CAST(" + Q(rel.entity_key) + " AS VARCHAR)";
		// Entities created before and not derived now go; new ones come in with every column of their stage row.
		Sql("DELETE FROM " + base + " WHERE " + key + " IN (SELECT k FROM " + Q(rel.old_keys) + ") AND " + key +
		    " NOT IN (SELECT k FROM " + Q(rel.state) + ")");
		std::string columns;
		for (auto &column : WritableColumns(BaseOf(staged, rel.entity_stage))) {
			columns += (columns.empty() ? "" : ", ") + Q(column);
		}
		if (columns.empty()) {
			columns = "*";
		}
		auto target = columns == "*" ? base : base + " (" + columns + ")";
		Sql("INSERT INTO " + target + " SELECT " + columns + " FROM " + Q(rel.entity_stage) + " WHERE " + key +
		    " IN (SELECT k FROM " + Q(rel.state) + ") AND " + key + " NOT IN (SELECT " + key + " FROM " + base + ")");
	}
	for (auto &item : relations) {
		auto &rel = item.second;
		if (rel.ref.kind != RelationRef::Kind::COLUMN) {
			continue;
		}
		for (auto &carrier : rel.carriers) {
			UpdateColumn(BaseOf(staged, carrier.first), rel.column, carrier.second, Q(rel.state), true);
		}
	}
	for (auto &item : relations) {
		auto &rel = item.second;
		if (rel.ref.kind != RelationRef::Kind::BRIDGE) {
			continue;
		}
		auto all = rel.key_columns;
		if (rel.Keyed()) {
			all.push_back(rel.value_column);
		}
		WriteBridge(BaseOf(staged, rel.state), all, Q(rel.state));
	}
}

void Evaluator::VerifyStored() {
	std::vector<std::string> differ;
	for (auto &item : relations) {
		auto &rel = item.second;
		int64_t changes = 0;
		if (incremental) {
			// From a change of the inputs (the evaluation before this one wrote what it derived).
			changes = rel.added_rows;
		} else if (rel.ref.kind == RelationRef::Kind::ENTITY) {
			auto base = Q(BaseOf(staged, rel.entity_stage));
			auto key = "CAST(" + Q(rel.entity_key) + " AS VARCHAR)";
			changes = Count("SELECT count(*) FROM " + base + " WHERE " + key + " IN (SELECT k FROM " +
			                Q(rel.old_keys) + ") AND " + key + " NOT IN (SELECT k FROM " + Q(rel.state) + ")") +
			          Count("SELECT count(*) FROM " + Q(rel.entity_stage) + " WHERE " + key + " IN (SELECT k FROM " +
			                Q(rel.state) + ") AND " + key + " NOT IN (SELECT " + key + " FROM " + base + ")");
		} else if (rel.ref.kind == RelationRef::Kind::COLUMN) {
			for (auto &carrier : rel.carriers) {
				auto table = BaseOf(staged, carrier.first);
				auto c = Q(rel.column);
				auto declared = DeclaredType(table, rel.column);
				auto as_held = declared.empty() ? std::string("s.v") : "CAST(s.v AS " + declared + ")";
				auto only = refresh_keys.empty() ? std::string() : " AND t." + Q(carrier.second) + " IN " + refresh_keys;
				changes += Count("SELECT count(*) FROM " + Q(table) + " t LEFT JOIN " + Q(rel.state) + " s ON t." +
				                 Q(carrier.second) + " = s.k WHERE (t." + c + " IS NOT NULL OR s.k IS NOT NULL) AND t." +
				                 c + " IS DISTINCT FROM " + as_held + only);
			}
		} else if (rel.ref.kind == RelationRef::Kind::BRIDGE) {
			auto base = Q(BaseOf(staged, rel.state));
			auto state = Q(rel.state);
			auto all = rel.key_columns;
			if (rel.Keyed()) {
				all.push_back(rel.value_column);
			}
			std::string same;
			for (auto &column : all) {
				same += (same.empty() ? "" : " AND ") + std::string("s.") + Q(column) + " IS NOT DISTINCT FROM b." +
				        Q(column);
			}
			changes = Count("SELECT count(*) FROM " + base + " b WHERE NOT EXISTS (SELECT 1 FROM " + state +
			                " s WHERE " + same + ")") +
			          Count("SELECT count(*) FROM " + state + " s WHERE NOT EXISTS (SELECT 1 FROM " + base +
			                " b WHERE " + same + ")") +
			          Count("SELECT abs((SELECT count(*) FROM " + base + ") - (SELECT count(*) FROM " + state + "))");
		}
		if (changes > 0) {
			differ.push_back(item.first);
		}
	}
	if (differ.empty()) {
		return;
	}
	std::string names;
	for (auto &name : differ) {
		names += (names.empty() ? "" : ", ") + name;
	}
	ThrowInvalid("evaluating datalog rules: the database is open read-only, and what the rules derive differs from "
	             "what it stores (" + names + "): open it read-write to bring them up to date");
}

//! The bridge `base` made to hold the rows of `state` (which holds each row once): the rows it holds and `state`
//! lacks go, the rows `state` adds come in, so that a small change writes (and commits) a few rows instead of the
//! whole table. Should the table then hold some row twice, it is written whole.
void Evaluator::WriteBridge(const std::string &table, const std::vector<std::string> &columns,
                            const std::string &state) {
	auto base = Q(table);
	std::string cols, same;
	for (auto &column : columns) {
		auto c = Q(column);
		cols += (cols.empty() ? "" : ", ") + c;
		same += (same.empty() ? "" : " AND ") + std::string("s.") + c + " IS NOT DISTINCT FROM b." + c;
	}
	// Rows written whole into a table whose key DuckDB indexes come in key order: each insert into the index then
	// lands beside the one before, about twice as fast for millions of pairs as rows in the order the rounds left.
	bool keyed = false;
	try {
		keyed = Facts(table).keyed;
	} catch (std::exception &) {
	}
	auto whole = "INSERT INTO " + base + " (" + cols + ") SELECT " + cols + " FROM " + state +
	             (keyed ? " ORDER BY " + cols : std::string());
	if (Count("SELECT count(*) FROM (SELECT 1 FROM " + base + " LIMIT 1)") == 0) {
		// An empty table (a first evaluation) takes the rows as they are: no row of it to keep or to match.
		Sql(whole);
		return;
	}
	Sql("DELETE FROM " + base + " b WHERE NOT EXISTS (SELECT 1 FROM " + state + " s WHERE " + same + ")");
	Sql("INSERT INTO " + base + " (" + cols + ") SELECT " + cols + " FROM " + state +
	    " s WHERE NOT EXISTS (SELECT 1 FROM " + base + " b WHERE " + same + ")");
	if (Count("SELECT CASE WHEN (SELECT count(*) FROM " + base + ") = (SELECT count(*) FROM " + state +
	          ") THEN 0 ELSE 1 END") == 0) {
		return;
	}
	Sql("DELETE FROM " + base);
	Sql(whole);
}

} // namespace evaluation
} // namespace datalog
} // namespace lumo
