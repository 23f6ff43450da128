// lumo: the catalog facts an evaluation reads: tables' definitions, columns and types, and row-id ends.
#include "lumo/datalog/evaluator.hpp"
#include "lumo/common/error.hpp"

#include "duckdb/catalog/catalog_entry/schema_catalog_entry.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/storage/data_table.hpp"

#include <algorithm>

namespace lumo {
namespace datalog {
namespace evaluation {

using namespace duckdb;

//! Whether `text` is ASCII: lower() then lowers it as LowerAscii does (any other letter as Unicode does).
static bool IsAscii(const std::string &text) {
	for (auto c : text) {
		if (static_cast<unsigned char>(c) & 0x80) {
			return false;
		}
	}
	return true;
}

//! Orders rows of duckdb_tables() or duckdb_columns() as a statement naming the table looks for it: the
//! connection's temporary tables, its current schema, its database's main schema; then the other main schemas.
static const std::string READ_FIRST =
    " ORDER BY (database_name = 'temp' AND schema_name = 'main') DESC, (database_name = current_database() AND "
    "schema_name = current_schema()) DESC, (database_name = current_database() AND schema_name = 'main') DESC, "
    "(schema_name <> 'main')";

optional_ptr<CatalogEntry> ReadEntry(ClientContext &context, const std::string &name) {
	try {
		EntryLookupInfo lookup(CatalogType::TABLE_ENTRY, name);
		return duckdb::Catalog::GetEntry(context, INVALID_CATALOG, INVALID_SCHEMA, lookup,
		                                 OnEntryNotFound::RETURN_NULL);
	} catch (std::exception &) {
		return nullptr;
	}
}

bool Evaluator::ScanCatalog(const std::set<std::string> &names, const std::function<void(CatalogEntry &)> &found) {
	for (auto &name : names) {
		if (!IsAscii(name)) {
			return false;
		}
	}
	auto &context = *own_context;
	bool ascii = true;
	context.RunFunctionInTransaction([&]() {
		std::set<CatalogEntry *> read;
		for (auto &name : names) {
			if (auto entry = ReadEntry(context, name)) {
				read.insert(entry.get());
			}
		}
		// The schemas come sorted by database and name, as the catalog functions list them.
		std::vector<reference<CatalogEntry>> first, in_main, elsewhere;
		for (auto &schema : duckdb::Catalog::GetAllSchemas(context)) {
			auto &list = schema.get().name == DEFAULT_SCHEMA ? in_main : elsewhere;
			schema.get().Scan(context, CatalogType::TABLE_ENTRY, [&](CatalogEntry &entry) {
				ascii = ascii && IsAscii(entry.name);
				if (names.count(LowerAscii(entry.name))) {
					(read.count(&entry) ? first : list).push_back(entry);
				}
			});
		}
		if (!ascii) {
			return;
		}
		for (auto *list : {&first, &in_main, &elsewhere}) {
			for (auto &entry : *list) {
				found(entry.get());
			}
		}
	});
	return ascii;
}

int64_t Evaluator::RowIdEnd(const std::string &table) {
	// The table's row count in storage: row ids are positions there, so every row has one below it, and rows
	// appended later take theirs from it upwards. It exceeds max(rowid) + 1 only by rows deleted at the end or
	// appended by a commit not yet visible, whose ids a later row never takes unless a checkpoint compacts the
	// table: such a row then lies below the end, where the next evaluation finds rows its mark does not
	// describe, and takes the full road.
	int64_t end = -1;
	if (own_context) {
		auto &context = *own_context;
		context.RunFunctionInTransaction([&]() {
			auto entry = ReadEntry(context, table);
			if (entry && entry->type == CatalogType::TABLE_ENTRY && entry->Cast<TableCatalogEntry>().IsDuckTable()) {
				end = NumericCast<int64_t>(entry->Cast<TableCatalogEntry>().GetStorage().GetTotalRows());
			}
		});
	}
	return end >= 0 ? end : Count("SELECT coalesce(max(rowid) + 1, 0) FROM " + Q(table));
}

bool Evaluator::Definitions(const std::set<std::string> &names, std::vector<std::pair<std::string, Value>> &out) {
	return ScanCatalog(names, [&](CatalogEntry &entry) {
		if (entry.type != CatalogType::TABLE_ENTRY) {
			return;
		}
		auto info = entry.Cast<TableCatalogEntry>().GetInfo();
		info->catalog.clear();
		out.emplace_back(LowerAscii(entry.name), Value(info->ToString()));
	});
}

//! The columns of `table` as its CREATE statement declares them, and the columns it declares unique and never
//! NULL on their own (empty when there is no such table). On the caller's connection, read through the runner, so
//! a table made in its open transaction is seen too.
Evaluator::TableFacts Evaluator::ReadTableFacts(const std::string &table) {
	std::vector<Value> found;
	std::vector<std::pair<std::string, Value>> definitions;
	if (own_context && Definitions({LowerAscii(table)}, definitions)) {
		for (auto &definition : definitions) {
			found.push_back(std::move(definition.second));
		}
	} else {
		auto r = Sql("SELECT sql FROM duckdb_tables() WHERE lower(table_name) = lower(" + QuoteLiteral(table) +
		             ")" + READ_FIRST + " LIMIT 2");
		for (idx_t i = 0; i < r->RowCount(); i++) {
			found.push_back(r->GetValue(0, i));
		}
	}
	auto facts = ParseTableFacts(table, found.empty() ? Value() : found[0]);
	facts.sole = found.size() == 1;
	return facts;
}

void Evaluator::PrefetchFacts(const std::map<std::string, std::string> &tables) {
	std::string names;
	std::set<std::string> lowered;
	for (auto &item : tables) {
		if (!facts_cache.count(LowerAscii(item.first))) {
			names += (names.empty() ? "" : ", ") + QuoteLiteral(LowerAscii(item.first));
			lowered.insert(LowerAscii(item.first));
		}
	}
	if (names.empty()) {
		return;
	}
	std::vector<std::pair<std::string, Value>> rows;
	if (!own_context || !Definitions(lowered, rows)) {
		rows.clear();
		auto r = Sql("SELECT lower(table_name), sql FROM duckdb_tables() WHERE lower(table_name) IN (" + names +
		             ")" + READ_FIRST);
		for (idx_t i = 0; i < r->RowCount(); i++) {
			rows.emplace_back(r->GetValue(0, i).ToString(), r->GetValue(1, i));
		}
	}
	std::map<std::string, Value> definitions;
	std::map<std::string, idx_t> found_count;
	for (auto &row : rows) {
		definitions.emplace(row.first, row.second); // the first: the main schema's
		found_count[row.first]++;
	}
	for (auto &item : tables) {
		auto key = LowerAscii(item.first);
		if (!facts_cache.count(key)) {
			auto found = definitions.find(key);
			auto facts = ParseTableFacts(item.second, found == definitions.end() ? Value() : found->second);
			facts.sole = found_count[key] == 1;
			facts_cache.emplace(key, std::move(facts));
		}
	}
}

Evaluator::TableFacts Evaluator::ParseTableFacts(const std::string &table, const Value &definition) {
	TableFacts facts;
	if (definition.IsNull()) {
		return facts;
	}
	Parser parser;
	parser.ParseQuery(definition.ToString());
	if (parser.statements.size() != 1 || parser.statements[0]->type != StatementType::CREATE_STATEMENT) {
		ThrowInvalid("evaluating datalog rules: the definition of table " + Q(table) + " did not parse");
	}
	auto &info = parser.statements[0]->Cast<CreateStatement>().info;
	if (info->type != CatalogType::TABLE_ENTRY) {
		ThrowInvalid("evaluating datalog rules: " + Q(table) + " is not a table");
	}
	auto &create = info->Cast<CreateTableInfo>();
	facts.columns = create.columns.Copy();
	std::set<idx_t> not_null, unique;
	for (auto &constraint : create.constraints) {
		if (constraint->type == ConstraintType::NOT_NULL) {
			not_null.insert(constraint->Cast<NotNullConstraint>().index.index);
		} else if (constraint->type == ConstraintType::UNIQUE) {
			facts.keyed = true;
			auto &u = constraint->Cast<UniqueConstraint>();
			auto over = u.GetLogicalIndexes(facts.columns);
			if (over.size() == 1) {
				unique.insert(over[0].index);
				if (u.IsPrimaryKey()) {
					not_null.insert(over[0].index);
				}
			}
		}
	}
	for (auto index : unique) {
		if (not_null.count(index) && index < facts.columns.LogicalColumnCount()) {
			facts.unique_keys.insert(LowerAscii(facts.columns.GetColumn(LogicalIndex(index)).Name()));
		}
	}
	return facts;
}

const Evaluator::TableFacts &Evaluator::Facts(const std::string &table) {
	auto key = LowerAscii(table);
	auto it = facts_cache.find(key);
	if (it == facts_cache.end()) {
		TableFacts facts;
		if (!CopyFacts(table, facts)) {
			facts = ReadTableFacts(table);
		}
		it = facts_cache.emplace(key, std::move(facts)).first;
	}
	return it->second;
}

void Evaluator::Copied(const std::string &table, const std::string &origin,
                       std::vector<std::pair<std::string, std::string>> columns) {
	copies[LowerAscii(table)] = Copy {origin, std::move(columns)};
}

bool Evaluator::CopiedColumn(const std::string &table, const std::string &column, std::string &origin,
                             std::string &origin_column) {
	auto copy = copies.find(LowerAscii(table));
	if (copy == copies.end()) {
		return false;
	}
	origin = copy->second.origin;
	origin_column = copy->second.columns.empty() ? column : std::string();
	for (auto &c : copy->second.columns) {
		if (EqualsIgnoreCase(c.first, column)) {
			origin_column = c.second;
		}
	}
	auto &from = Facts(origin);
	bool known = false;
	for (auto &def : from.columns.Logical()) {
		known = known || EqualsIgnoreCase(def.Name(), origin_column);
	}
	return from.sole && known;
}

bool Evaluator::CopyFacts(const std::string &table, TableFacts &facts) {
	auto copy = copies.find(LowerAscii(table));
	if (copy == copies.end()) {
		return false;
	}
	auto columns = copy->second.columns;
	auto &from = Facts(copy->second.origin);
	if (!from.sole) {
		return false;
	}
	if (columns.empty()) {
		for (auto &def : from.columns.Logical()) {
			columns.emplace_back(def.Name(), def.Name());
		}
	}
	// CREATE TABLE AS keeps each column's type (collation included), and no default, constraint or generation:
	// the catalog's definition of the copy names the columns with their types alone.
	for (auto &c : columns) {
		const ColumnDefinition *def = nullptr;
		for (auto &d : from.columns.Logical()) {
			def = EqualsIgnoreCase(d.Name(), c.second) ? &d : def;
		}
		if (!def) {
			return false;
		}
		facts.columns.AddColumn(ColumnDefinition(c.first, def->Type()));
	}
	facts.sole = !columns.empty();
	return facts.sole;
}

const ColumnList &Evaluator::CachedColumns(const std::string &table) {
	return Facts(table).columns;
}

//! The type `table` declares for `column`, else empty.
std::string Evaluator::DeclaredType(const std::string &table, const std::string &column) {
	for (auto &def : CachedColumns(table).Logical()) {
		if (EqualsIgnoreCase(def.Name(), column)) {
			return def.Type().ToString();
		}
	}
	return std::string();
}

//! The generation expression of `table`.`column` when DuckDB computes that column, else null.
std::shared_ptr<ParsedExpression> Evaluator::GeneratedKey(const std::string &table, const std::string &column) {
	std::shared_ptr<ParsedExpression> out;
	auto &columns = CachedColumns(table);
	for (auto &def : columns.Logical()) {
		if (def.Generated() && EqualsIgnoreCase(def.Name(), column)) {
			out = std::shared_ptr<ParsedExpression>(def.GeneratedExpression().Copy());
		}
	}
	return out;
}

std::string Evaluator::ColumnType(const std::string &table, const std::string &column) {
	std::string origin, origin_column;
	if (CopiedColumn(table, column, origin, origin_column)) {
		return ColumnType(origin, origin_column);
	}
	// Only the catalog knows a view's columns: one not made yet is made now.
	if (Deferred(table)) {
		MakeNamed(table);
	}
	// On the own connection, the columns of the tables whose name lower() makes `name` as duckdb_columns() lists
	// them, the main schemas' first: (column name through lower(), type). False when a view has that name (only
	// binding it tells its columns) or where ScanCatalog leaves the read to a statement.
	auto listed = [&](const std::string &name, std::vector<std::pair<std::string, std::string>> &out) {
		bool read = true;
		bool scanned = ScanCatalog({name}, [&](CatalogEntry &entry) {
			if (entry.type != CatalogType::TABLE_ENTRY) {
				read = false;
				return;
			}
			for (auto &def : entry.Cast<TableCatalogEntry>().GetColumns().Logical()) {
				read = read && IsAscii(def.Name());
				out.emplace_back(LowerAscii(def.Name()), def.Type().ToString());
			}
		});
		return scanned && read;
	};
	auto key = LowerAscii(table);
	auto facts = facts_cache.find(key);
	if (facts != facts_cache.end() && facts->second.sole) {
		// The catalog writes a table's definition from the types it holds: a type of one word of DuckDB's own
		// reads there as the catalog's columns spell it.
		static const std::set<std::string> words = {
		    "BOOLEAN", "TINYINT",  "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
		    "UBIGINT", "UHUGEINT", "FLOAT",    "DOUBLE",  "VARCHAR", "DATE",   "TIME",     "TIMESTAMP", "INTERVAL",
		    "UUID",    "BLOB"};
		auto declared = DeclaredType(table, column);
		declared.erase(std::remove(declared.begin(), declared.end(), '"'), declared.end());
		if (words.count(declared)) {
			return declared;
		}
		// Any other: all the table's columns' types in one read.
		auto types = column_types.find(key);
		if (types == column_types.end()) {
			std::vector<std::pair<std::string, std::string>> columns;
			if (!own_context || !listed(key, columns)) {
				columns.clear();
				auto r = Sql("SELECT lower(column_name), data_type FROM duckdb_columns() WHERE lower(table_name) = " +
				             QuoteLiteral(key));
				for (idx_t i = 0; i < r->RowCount(); i++) {
					columns.emplace_back(r->GetValue(0, i).ToString(), r->GetValue(1, i).ToString());
				}
			}
			types = column_types.emplace(key, std::map<std::string, std::string>()).first;
			std::set<std::string> twice; // a view of the name elsewhere lists its columns too
			for (auto &column : columns) {
				if (!types->second.emplace(column.first, column.second).second) {
					twice.insert(column.first);
				}
			}
			for (auto &name : twice) {
				types->second.erase(name);
			}
		}
		auto type = types->second.find(LowerAscii(column));
		if (type != types->second.end()) {
			return type->second;
		}
	}
	std::vector<std::pair<std::string, std::string>> columns;
	if (own_context && IsAscii(column) && listed(LowerAscii(table), columns)) {
		auto name = LowerAscii(column);
		for (auto &c : columns) {
			if (c.first == name) {
				return c.second;
			}
		}
	} else {
		auto r = Sql("SELECT data_type FROM duckdb_columns() WHERE lower(table_name) = lower(" + QuoteLiteral(table) +
		             ") AND lower(column_name) = lower(" + QuoteLiteral(column) +
		             ")" + READ_FIRST + " LIMIT 1");
		if (r->RowCount() != 0) {
			return r->GetValue(0, 0).ToString();
		}
	}
	ThrowInvalid("evaluating datalog rules: column " + Q(table) + "." + Q(column) + " not found");
}

//! The columns of `table` an INSERT writes: generated columns (a composite identity's id) DuckDB computes itself.
std::vector<std::string> Evaluator::WritableColumns(const std::string &table) {
	std::vector<std::string> out;
	auto &columns = CachedColumns(table);
	for (auto &column : columns.Logical()) {
		if (!column.Generated()) {
			out.push_back(column.Name());
		}
	}
	return out;
}

} // namespace evaluation
} // namespace datalog
} // namespace lumo
