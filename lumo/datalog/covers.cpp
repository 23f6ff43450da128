// lumo: what the join elimination may take as given: which columns of a bridge hold only keys of a table.
#include "lumo/datalog/evaluator.hpp"

namespace lumo {
namespace datalog {
namespace evaluation {

using namespace duckdb;

void Evaluator::PrepareElimination() {
	std::set<std::string> entity_concepts;
	for (auto &item : relations) {
		if (item.second.ref.kind == RelationRef::Kind::ENTITY) {
			entity_concepts.insert(item.second.ref.concept_name);
		}
	}
	for (auto &c : eval.concepts) {
		if (c.second.synthetic || entity_concepts.count(c.first) || c.first.compare(0, 13, "__lumo_delta_") == 0 ||
		    eval.views.count(c.first)) {
			continue;
		}
		auto table = LowerAscii(c.second.table);
		auto key = KeyColumn(c.second);
		auto it = concept_keys.find(table);
		if (it != concept_keys.end() && !EqualsIgnoreCase(it->second, key)) {
			it->second.clear(); // two concepts read one table under different keys: keep their joins
		} else if (it == concept_keys.end()) {
			concept_keys[table] = key;
		}
	}
	// A derived bridge holds, in each key column, only keys of the variables its rules' heads name: when every
	// head names a variable there, the column's values come from those variables' tables.
	for (auto &item : relations) {
		auto &rel = item.second;
		if (rel.ref.kind != RelationRef::Kind::BRIDGE || rel.entry->storage.kind != StorageMapping::Kind::JT ||
		    rel.entry->storage.source_qualified || rel.entry->storage.target_qualified) {
			continue;
		}
		std::map<std::string, std::set<std::string>> columns;
		bool safe = true;
		for (auto &rule : rules) {
			for (auto &head : rule.heads) {
				if (head.relation.name != rel.ref.name) {
					continue;
				}
				auto source = rule.aliases.find(head.alias);
				auto target = head.target ? rule.aliases.find(head.target->value) : rule.aliases.end();
				if (source == rule.aliases.end() || target == rule.aliases.end()) {
					safe = false;
					continue;
				}
				auto source_concept = eval.FindConcept(source->second);
				auto target_concept = eval.FindConcept(target->second);
				if (!source_concept || !target_concept) {
					safe = false;
					continue;
				}
				columns[LowerAscii(rel.entry->storage.source_key)].insert(LowerAscii(source_concept->table));
				columns[LowerAscii(rel.entry->storage.target_key)].insert(LowerAscii(target_concept->table));
			}
		}
		if (safe) {
			derived_columns[LowerAscii(rel.state)] = columns;
		}
	}
}

bool Evaluator::Covers(const std::string &bridge, const std::string &column, const std::string &table,
                       const std::string &key) {
	auto lower_bridge = LowerAscii(bridge);
	for (auto &item : relations) {
		auto &rel = item.second;
		if (LowerAscii(rel.state) != lower_bridge && LowerAscii(rel.delta) != lower_bridge &&
		    LowerAscii(rel.delta_other) != lower_bridge &&
		    (rel.recursive_view.empty() || LowerAscii(rel.recursive_view) != lower_bridge)) {
			continue;
		}
		auto derived = derived_columns.find(LowerAscii(rel.state));
		if (derived == derived_columns.end()) {
			return false;
		}
		auto col = derived->second.find(LowerAscii(column));
		return col != derived->second.end() && col->second.size() == 1 && *col->second.begin() == LowerAscii(table);
	}
	for (auto &item : relations) {
		// Any other table that rules write is still being derived: no promise about its values.
		if (item.second.ref.kind == RelationRef::Kind::BRIDGE &&
		    EqualsIgnoreCase(item.second.entry->storage.table, bridge)) {
			return false;
		}
	}
	if (lower_bridge.compare(0, 7, "lumo_x_") == 0) {
		return false;
	}
	if (incremental || !refresh_keys.empty()) {
		// Rounds from the change, or a refresh of a few entities, read few rows: keeping a join costs less than
		// proving it away.
		return false;
	}
	auto cache_key = lower_bridge + "\x01" + LowerAscii(column) + "\x01" + LowerAscii(table) + "\x01" + LowerAscii(key);
	auto cached = covers_cache.find(cache_key);
	if (cached != covers_cache.end()) {
		return cached->second;
	}
	bool ok = false;
	// For a rule run once, only the cheap test: the anti-join that proves the rest costs as much as the join kept.
	bool skipped = false;
	try {
		auto key_type = DeclaredType(table, key);
		auto column_type = DeclaredType(bridge, column);
		if (key_type.empty() || column_type.empty()) {
			key_type = ColumnType(table, key);
			column_type = ColumnType(bridge, column);
		}
		if (column_type == key_type && KeyUnique(table, key)) {
			// The bridge's other key columns of the key's type are checked in the same pass: a relationship
			// between two nodes of one concept asks for both.
			std::vector<std::string> columns = {column};
			for (auto &m : snapshot.members) {
				auto &storage = m.second.storage;
				if (!storage.IsBridge() || !EqualsIgnoreCase(storage.table, bridge)) {
					continue;
				}
				for (auto &other : {storage.source_key, storage.target_key}) {
					auto other_key = lower_bridge + "\x01" + LowerAscii(other) + "\x01" + LowerAscii(table) + "\x01" +
					                 LowerAscii(key);
					bool listed = false;
					for (auto &c : columns) {
						listed = listed || EqualsIgnoreCase(c, other);
					}
					if (!other.empty() && !listed && !covers_cache.count(other_key) &&
					    DeclaredType(bridge, other) == key_type) {
						columns.push_back(other);
					}
				}
			}
			auto uncovered = [&](const std::vector<std::string> &cols) {
				if (DenseKeysCover(bridge, cols, table, key, key_type)) {
					return int64_t(0);
				}
				if (!prove_coverage) {
					skipped = true;
					return int64_t(1);
				}
				std::string values;
				for (auto &c : cols) {
					values += (values.empty() ? "" : " UNION ALL ") + std::string("SELECT ") + Q(c) + " AS v FROM " +
					          Q(bridge);
				}
				return Count("SELECT COUNT(*) FROM (" + values + ") b WHERE b.v IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " +
				             Q(table) + " c WHERE c." + Q(key) + " = b.v)");
			};
			if (uncovered(columns) == 0) {
				for (auto &c : columns) {
					covers_cache[lower_bridge + "\x01" + LowerAscii(c) + "\x01" + LowerAscii(table) + "\x01" +
					             LowerAscii(key)] = true;
				}
				ok = true;
			} else {
				ok = columns.size() > 1 && uncovered({column}) == 0;
			}
		}
	} catch (std::exception &) {
		ok = false;
	}
	if (ok || !skipped) {
		covers_cache[cache_key] = ok;
	}
	return ok;
}

//! Whether every value of the bridge's `columns` is a key of `table`, shown by a cheap sufficient test: a unique,
//! never-NULL integer key whose values fill the range from its least to its greatest (as many keys as the range
//! holds) covers exactly the values inside that range. False says only that the test did not show it.
bool Evaluator::DenseKeysCover(const std::string &bridge, const std::vector<std::string> &columns,
                               const std::string &table, const std::string &key, const std::string &key_type) {
	static const std::set<std::string> integers = {"TINYINT",  "SMALLINT",  "INTEGER",  "BIGINT",
	                                               "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT"};
	if (!integers.count(key_type)) {
		return false;
	}
	auto k = Q(key);
	std::string within;
	for (auto &c : columns) {
		// A column holding only NULLs has no least value: the comparison is NULL, and the test shows nothing.
		within += " AND coalesce((SELECT min(" + Q(c) + ") >= n.lo AND max(" + Q(c) + ") <= n.hi FROM " + Q(bridge) +
		          "), false)";
	}
	auto r = Sql("SELECT coalesce(n.c > 0 AND CAST(n.hi AS HUGEINT) - n.lo + 1 = n.c" + within +
	             ", false) FROM (SELECT min(" + k + ") AS lo, max(" + k + ") AS hi, count(" + k + ") AS c FROM " +
	             Q(table) + ") AS n");
	return r->RowCount() == 1 && !r->GetValue(0, 0).IsNull() && r->GetValue(0, 0).GetValue<bool>();
}

//! Whether `key` is unique and never NULL in `table`: declared so (a stage has its base table's rows), or seen.
bool Evaluator::KeyUnique(const std::string &table, const std::string &key) {
	auto declared = Unstaged(table);
	if (Facts(declared).unique_keys.count(LowerAscii(key))) {
		return true;
	}
	auto unique_key = LowerAscii(table) + "\x01" + LowerAscii(key);
	auto unique = unique_cache.find(unique_key);
	if (unique == unique_cache.end()) {
		auto k = Q(key);
		unique = unique_cache
		             .emplace(unique_key, Count("SELECT CASE WHEN COUNT(*) = COUNT(DISTINCT " + k + ") AND COUNT(" + k +
		                                        ") = COUNT(*) THEN 0 ELSE 1 END FROM " + Q(table)) == 0)
		             .first;
	}
	return unique->second;
}

} // namespace evaluation
} // namespace datalog
} // namespace lumo
