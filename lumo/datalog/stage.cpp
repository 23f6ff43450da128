// lumo: staging the tables rules write, and the catalog facts an evaluation reads.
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

std::string Evaluator::StageOnWrite(const std::string &table) {
	// Made once a statement names it: rounds that read the table's rows where they lie never do.
	auto name = Fresh("s", true);
	Defer(name, "CREATE TEMP VIEW " + Q(name) + " AS SELECT * FROM " + Q(table));
	Copied(name, table);
	ReadStageFor(table, name);
	unwritten_stages.insert(name);
	return name;
}

void Evaluator::WritingStage(const std::string &stage) {
	if (!unwritten_stages.erase(stage)) {
		return;
	}
	// Nothing has written the table since the view was made: the copy holds its rows as the rounds read them.
	if (!Undefer(stage)) { // else never made
		Sql("DROP VIEW " + Q(stage));
	}
	Sql("CREATE TEMP TABLE " + Q(stage) + " AS SELECT * FROM " + Q(BaseOf(staged, stage)));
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

//! The rule-headed relations and their semirings.
void Evaluator::CollectRelations() {
	for (auto &rule : rules) {
		for (auto &head : rule.heads) {
			auto &rel = relations[head.relation.name];
			if (rel.ref.name.empty()) {
				rel.ref = head.relation;
				if (rel.ref.kind != RelationRef::Kind::ENTITY) {
					rel.entry = snapshot.FindMember(rel.ref.concept_name, rel.ref.member);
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
			for (auto &c : snapshot.concepts) {
				if (c.second.synthetic || snapshot.FindMember(c.first, rel.ref.member) != rel.entry) {
					continue;
				}
				// A full evaluation derives the column afresh: a stage made here starts with it empty.
				bool fresh = !staged.count(LowerAscii(c.second.table));
				auto stage = incremental && fresh && !RulesWrite(c.second.table)
				                 ? StageOnWrite(c.second.table)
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
					if (!incremental && !fresh) {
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
	if (incremental) {
		return false; // rounds from the change read few rows: keeping a join costs less than proving it away
	}
	auto cache_key = lower_bridge + "\x01" + LowerAscii(column) + "\x01" + LowerAscii(table) + "\x01" + LowerAscii(key);
	auto cached = covers_cache.find(cache_key);
	if (cached != covers_cache.end()) {
		return cached->second;
	}
	bool ok = false;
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
	covers_cache[cache_key] = ok;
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
