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
			auto base = Q(BaseOf(staged, carrier.first));
			Sql("UPDATE " + base + " SET " + Q(rel.column) + " = NULL WHERE " + Q(rel.column) + " IS NOT NULL");
			Sql("UPDATE " + base + " SET " + Q(rel.column) + " = s.v FROM " + Q(rel.state) + " s WHERE " + base + "." +
			    Q(carrier.second) + " = s.k");
		}
	}
	for (auto &item : relations) {
		auto &rel = item.second;
		if (rel.ref.kind != RelationRef::Kind::BRIDGE) {
			continue;
		}
		auto base = Q(BaseOf(staged, rel.state));
		std::string cols;
		auto all = rel.key_columns;
		if (rel.Keyed()) {
			all.push_back(rel.value_column);
		}
		for (auto &c : all) {
			cols += (cols.empty() ? "" : ", ") + Q(c);
		}
		Sql("DELETE FROM " + base);
		Sql("INSERT INTO " + base + " (" + cols + ") SELECT " + cols + " FROM " + Q(rel.state));
	}
}

} // namespace evaluation
} // namespace datalog
} // namespace lumo
