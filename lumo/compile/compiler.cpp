// lumo: the compile driver: parse, bind, generate, then a parse check of the generated SQL. Results are cached by
// AST text and catalog version; the contradiction flag and the SQL are recorded per connection on every compile.
#include "lumo/compile/compiler.hpp"

#include "lumo/bind/binder.hpp"
#include "lumo/common/error.hpp"
#include "lumo/common/query_answers.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/datalog/eliminate.hpp"
#include "lumo/ir/visit.hpp"
#include "lumo/passes/aggregate_threshold.hpp"
#include "lumo/passes/count_exists.hpp"
#include "lumo/passes/count_rows.hpp"
#include "lumo/passes/division.hpp"
#include "lumo/passes/distinct_source.hpp"
#include "lumo/passes/filter_guards.hpp"
#include "lumo/passes/grouped_join.hpp"
#include "lumo/passes/grouped_equal_keys.hpp"
#include "lumo/passes/grouped_outer_keys.hpp"
#include "lumo/passes/key_sets.hpp"
#include "lumo/passes/lookup_conditions.hpp"
#include "lumo/passes/or_semijoins.hpp"
#include "lumo/passes/window_join.hpp"
#include "lumo/passes/repeated_navigation.hpp"
#include "lumo/passes/shared_tables.hpp"
#include "lumo/passes/top_rows.hpp"
#include "lumo/sqlgen/sqlgen.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/catalog/catalog_entry/view_catalog_entry.hpp"
#include "duckdb/parser/constraints/foreign_key_constraint.hpp"
#include "duckdb/parser/constraints/not_null_constraint.hpp"
#include "duckdb/parser/constraints/unique_constraint.hpp"

#include "duckdb/parser/expression/constant_expression.hpp"
#include "duckdb/parser/expression/function_expression.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/statement/select_statement.hpp"
#include "duckdb/parser/tableref/subqueryref.hpp"

namespace lumo {

using namespace duckdb;

//! Cached SQL beyond this many bytes clears the cache (ASTs can be large; a clear only costs recompiles).
static constexpr size_t COMPILE_CACHE_BUDGET = 32 * 1024 * 1024;

static std::string JsonEscape(const std::string &text) {
	std::string out;
	for (unsigned char c : text) {
		if (c == '"' || c == '\\') {
			out += '\\';
			out += static_cast<char>(c);
		} else if (c < 0x20) {
			static const char *hex = "0123456789abcdef";
			out += "\\u00";
			out += hex[c >> 4];
			out += hex[c & 15];
		} else {
			out += static_cast<char>(c);
		}
	}
	return out;
}

//! The key column of a concept table: the one key of every concept stored in it, or empty.
static std::string ConceptKeyOf(const Catalog &catalog, const std::string &table) {
	std::string key;
	for (auto &entry : catalog.concepts) {
		auto &concept_entry = entry.second;
		if (concept_entry.synthetic || !EqualsIgnoreCase(concept_entry.table, table)) {
			continue;
		}
		if (concept_entry.keys.size() != 1 || (!key.empty() && !EqualsIgnoreCase(key, concept_entry.keys[0]))) {
			return std::string();
		}
		key = concept_entry.keys[0];
	}
	return key;
}

//! Drops the join of an entity the query reads only through its key, when that key equals a column whose foreign
//! key is registered and enforced, or a graph relation's node column read from the entity's own table: the column
//! then names the entity, and the join adds no row and removes only the rows where the column is NULL (which an IS
//! NOT NULL test keeps out instead).
static void EliminateEnforcedKeyJoins(ir::Select &select, const Catalog &catalog, const CompileOptions &options) {
	if (!options.enable_join || !options.enforced_key) {
		return;
	}
	// The elimination's walk reads neither DISTINCT ON nor derived tables: leave a query that holds either, at any
	// depth, as it is.
	bool walkable = true;
	ir::VisitSelectParts<const ir::Select>(
	    select, 0,
	    [&](const ir::Select &part, size_t) {
		    walkable = walkable && part.distinct_on.empty();
		    for (auto &src : part.sources) {
			    walkable = walkable && !src.derived_select;
		    }
	    },
	    [](const ir::Expr &, size_t) {});
	if (!walkable) {
		return;
	}
	datalog::EliminateKeyOnlyJoins(
	    select, [&](const std::string &table) { return ConceptKeyOf(catalog, table); },
	    [&](const std::string &child_table, const std::string &column, const std::string &parent_table,
	        const std::string &key) { return options.enforced_key(child_table, column, parent_table, key); });
}

//! A query that shows distinct(a, b) beside an aggregate groups by that distinct node: its values are the keys, so
//! the grouping section lists a and b in its place (every query of the tree, subqueries and set members too).
static void SpreadDistinctGroupingKeys(AstNode &node) {
	if (node.Is(NodeKind::QUERY)) {
		for (auto &section : node.children) {
			if (!section->Is(NodeKind::GROUPING)) {
				continue;
			}
			std::vector<std::unique_ptr<AstNode>> keys;
			for (auto &key : section->children) {
				if (key->Is(NodeKind::CALL) && key->name == "distinct") {
					for (auto &part : key->children) {
						keys.push_back(std::move(part));
					}
				} else {
					keys.push_back(std::move(key));
				}
			}
			section->children = std::move(keys);
		}
	}
	for (auto &child : node.children) {
		SpreadDistinctGroupingKeys(*child);
	}
}

CompiledQuery CompileWithCatalog(const Catalog &catalog, const std::string &ast_text, const CompileOptions &options) {
	auto root = ParseAst(ast_text);
	SpreadDistinctGroupingKeys(*root);
	MergeRepeatedNavigations(*root, catalog);
	Binder binder(catalog);
	binder.SetKeyFacts(options.key_facts);
	auto bound = binder.BindRoot(*root);
	CastWhereDecimalsMeet(*bound.select, options.column_kind);
	EliminateEnforcedKeyJoins(*bound.select, catalog, options);
	DropNeedlessFilterGuards(*bound.select);
	CountsComparedWithZeroAsExists(*bound.select);
	DivisionsAsCounts(*bound.select);
	CountRowsWhereEntitiesCannotRepeat(*bound.select);
	DropDistinctWhereRowsCannotRepeat(*bound.select);
	AggregateThresholdsAsSemijoins(*bound.select);
	PartitionAggregatesAsGroupedJoins(*bound.select);
	PerRowAggregatesAsGroupedJoins(*bound.select);
	ShareRepeatedGroupedTables(*bound.select);
	TestDisjunctionChainsAsSemijoins(*bound.select, [&](const std::string &table, const std::string &column) {
		return options.key_facts && options.key_facts(table, {column}).plain_number;
	});
	TestLookupConditionsBeforeJoin(*bound.select);
	RowNumberCutsByKeysNeverMissing(*bound.select);
	DistinctTableBeforeOuterJoins(*bound.select);
	EmbeddedKeysWithoutTheirTable(*bound.select);
	ColumnsEqualToGroupingKeys(*bound.select);
	GroupingExpressionsReadByAnyValue(*bound.select);
	CompiledQuery compiled;
	compiled.sql = GenerateSql(*bound.select);
	compiled.contradiction = bound.contradiction;
	if (compiled.sql.find('\0') != std::string::npos) {
		// Only constants may carry one, and they are written as chr(0): anything else reached the SQL unchecked.
		ThrowInvalid("a NUL byte outside a string constant");
	}
	// The generated text must parse; if it does not, say so in the form callers recognise.
	Parser parser;
	try {
		parser.ParseQuery(compiled.sql);
	} catch (std::exception &ex) {
		ErrorData error(ex);
		auto position = error.ExtraInfo().find("position");
		ThrowBinder("Failed to bind dynamic query: {\"exception_message\": \"" + JsonEscape(error.RawMessage()) +
		            "\", \"position\": \"" +
		            (position == error.ExtraInfo().end() ? std::string() : position->second) + "\"}");
	}
	return compiled;
}

//! A number type that any other of them widens to or from without failing: DECIMAL and the 128-bit integers are
//! left out, as their common type with a number may not hold every value.
static bool IsPlainNumber(const LogicalType &type) {
	switch (type.id()) {
	case LogicalTypeId::TINYINT:
	case LogicalTypeId::SMALLINT:
	case LogicalTypeId::INTEGER:
	case LogicalTypeId::BIGINT:
	case LogicalTypeId::UTINYINT:
	case LogicalTypeId::USMALLINT:
	case LogicalTypeId::UINTEGER:
	case LogicalTypeId::FLOAT:
	case LogicalTypeId::DOUBLE:
		return true;
	default:
		return false;
	}
}

//! A column's number type as the decimal pass reads it; HUGEINT and other types are left unknown.
static NumberKind LookUpColumnNumberKind(ClientContext &context, const std::string &table, const std::string &column) {
	NumberKind kind;
	try {
		// Tables and views share one name space: a table lookup finds either.
		EntryLookupInfo lookup(CatalogType::TABLE_ENTRY, table);
		auto entry = duckdb::Catalog::GetEntry(context, INVALID_CATALOG, INVALID_SCHEMA, lookup,
		                                       OnEntryNotFound::RETURN_NULL);
		if (!entry) {
			return kind;
		}
		LogicalType type;
		bool found = false;
		if (entry->type == CatalogType::TABLE_ENTRY) {
			auto &list = entry->Cast<TableCatalogEntry>().GetColumns();
			auto name = column;
			if (list.ColumnExists(name)) {
				type = list.GetColumn(list.GetColumnIndex(name)).Type();
				found = true;
			}
		} else if (entry->type == CatalogType::VIEW_ENTRY) {
			// Only a view already bound knows its column types; binding one here is left to DuckDB.
			auto info = entry->Cast<ViewCatalogEntry>().GetColumnInfo();
			for (idx_t i = 0; info && i < info->names.size() && i < info->types.size(); i++) {
				if (EqualsIgnoreCase(info->names[i], column)) {
					type = info->types[i];
					found = true;
					break;
				}
			}
		}
		if (!found) {
			return kind;
		}
		switch (type.id()) {
		case LogicalTypeId::DECIMAL: {
			uint8_t width = 0;
			uint8_t scale = 0;
			type.GetDecimalProperties(width, scale);
			kind.kind = NumberKind::Kind::EXACT;
			kind.integer_digits = width - scale;
			kind.scale = scale;
			return kind;
		}
		case LogicalTypeId::TINYINT:
		case LogicalTypeId::UTINYINT:
			kind.integer_digits = 3;
			break;
		case LogicalTypeId::SMALLINT:
		case LogicalTypeId::USMALLINT:
			kind.integer_digits = 5;
			break;
		case LogicalTypeId::INTEGER:
		case LogicalTypeId::UINTEGER:
			kind.integer_digits = 10;
			break;
		case LogicalTypeId::BIGINT:
			kind.integer_digits = 19;
			break;
		case LogicalTypeId::UBIGINT:
			kind.integer_digits = 20;
			break;
		case LogicalTypeId::FLOAT:
		case LogicalTypeId::DOUBLE:
			kind.kind = NumberKind::Kind::APPROXIMATE;
			return kind;
		default:
			return kind;
		}
		kind.kind = NumberKind::Kind::EXACT;
		return kind;
	} catch (std::exception &) {
		return NumberKind();
	}
}

static KeyFacts LookUpKeyFacts(ClientContext &context, const std::string &table,
                               const std::vector<std::string> &columns) {
	// Only constraints DuckDB enforces count: a primary key or UNIQUE over exactly these columns, NOT NULL on each.
	KeyFacts facts;
	try {
		auto entry = duckdb::Catalog::GetEntry<TableCatalogEntry>(context, INVALID_CATALOG, INVALID_SCHEMA, table,
		                                                          OnEntryNotFound::RETURN_NULL);
		if (!entry) {
			return facts;
		}
		auto &list = entry->GetColumns();
		std::set<idx_t> wanted;
		for (auto &column : columns) {
			if (!list.ColumnExists(column)) {
				return facts;
			}
			auto name = column;
			wanted.insert(list.GetColumnIndex(name).index);
		}
		if (columns.size() == 1) {
			auto name = columns[0];
			auto &type = list.GetColumn(list.GetColumnIndex(name)).Type();
			facts.integer = IsIntegerKey(type);
			facts.plain_number = IsPlainNumber(type);
		}
		std::set<idx_t> not_null;
		for (auto &constraint : entry->GetConstraints()) {
			if (constraint->type == ConstraintType::NOT_NULL) {
				not_null.insert(constraint->Cast<NotNullConstraint>().index.index);
			} else if (constraint->type == ConstraintType::UNIQUE) {
				auto &unique = constraint->Cast<UniqueConstraint>();
				std::set<idx_t> over;
				for (auto &index : unique.GetLogicalIndexes(list)) {
					over.insert(index.index);
				}
				if (over == wanted) {
					facts.unique = true;
					if (unique.IsPrimaryKey()) {
						not_null.insert(over.begin(), over.end());
					}
				}
			}
		}
		facts.not_null = true;
		for (auto index : wanted) {
			facts.not_null = facts.not_null && not_null.count(index) > 0;
		}
	} catch (std::exception &) {
		return KeyFacts();
	}
	return facts;
}

static bool DuckDBEnforcesKey(ClientContext &context, const std::string &child_table, const std::string &column,
                              const std::string &parent_table, const std::string &key) {
	// A FOREIGN KEY of the child table over exactly this column, referencing exactly this key: DuckDB refuses any
	// write that would leave a child value without its parent row.
	try {
		auto entry = duckdb::Catalog::GetEntry<TableCatalogEntry>(context, INVALID_CATALOG, INVALID_SCHEMA,
		                                                          child_table, OnEntryNotFound::RETURN_NULL);
		if (!entry) {
			return false;
		}
		for (auto &constraint : entry->GetConstraints()) {
			if (constraint->type != ConstraintType::FOREIGN_KEY) {
				continue;
			}
			auto &fk = constraint->Cast<ForeignKeyConstraint>();
			if (fk.info.IsAppendConstraint() && fk.fk_columns.size() == 1 && fk.pk_columns.size() == 1 &&
			    EqualsIgnoreCase(fk.fk_columns[0], column) && EqualsIgnoreCase(fk.pk_columns[0], key) &&
			    EqualsIgnoreCase(fk.info.table, parent_table)) {
				return true;
			}
		}
	} catch (std::exception &) {
	}
	return false;
}

//! The compiling connection's options; the foreign-key store is read under the state's lock, as compiles run.
static CompileOptions ReadOptions(ClientContext &context, const DatabaseState &state) {
	CompileOptions options;
	options.key_facts = [&context](const std::string &table, const std::vector<std::string> &columns) {
		return LookUpKeyFacts(context, table, columns);
	};
	options.column_kind = [&context](const std::string &table, const std::string &column) {
		return LookUpColumnNumberKind(context, table, column);
	};
	options.enforced_key = [&context, &state](const std::string &child_table, const std::string &column,
	                                          const std::string &parent_table, const std::string &key) {
		auto registered = state.foreign_keys.find({LowerAscii(child_table), LowerAscii(column)});
		return registered != state.foreign_keys.end() &&
		       EqualsIgnoreCase(registered->second.parent_table, parent_table) &&
		       EqualsIgnoreCase(registered->second.parent_column, key) &&
		       DuckDBEnforcesKey(context, child_table, column, parent_table, key);
	};
	Value value;
	if (context.TryGetCurrentSetting("enable_lumo_join", value) && !value.IsNull()) {
		options.enable_join = value.GetValue<bool>();
	}
	return options;
}

CompiledQuery CompileAstText(ClientContext &context, const std::string &ast_text) {
	auto &conn = GetConnectionState(context);
	auto &state = GetDatabaseState(context);
	CompiledQuery compiled;
	conn.last_compiled_ast.clear();
	conn.last_compiled_sql.clear();
	{
		std::lock_guard<std::mutex> guard(state.lock);
		auto options = ReadOptions(context, state);
		// The join switch changes the text, so it is part of the cache's key.
		auto cache_key = (options.enable_join ? "j" : "-") + ast_text;
		auto cached = state.compile_cache.find(cache_key);
		if (cached != state.compile_cache.end() && cached->second.first == state.version) {
			compiled = cached->second.second;
		} else {
			conn.last_compile_was_contradiction = false;
			compiled = CompileWithCatalog(state.catalog, ast_text, options);
			size_t bytes = cache_key.size() + compiled.sql.size();
			if (state.compile_cache_bytes + bytes > COMPILE_CACHE_BUDGET) {
				state.compile_cache.clear();
				state.compile_cache_bytes = 0;
			}
			if (bytes <= COMPILE_CACHE_BUDGET) {
				auto &slot = state.compile_cache[cache_key];
				state.compile_cache_bytes += bytes;
				slot = {state.version, compiled};
			}
		}
	}
	conn.last_compile_was_contradiction = compiled.contradiction;
	conn.last_compiled_ast = ast_text;
	conn.last_compiled_sql = compiled.sql;
	return compiled;
}

unique_ptr<TableRef> LumoQueryReplacementScan(ClientContext &context, ReplacementScanInput &input,
                                              optional_ptr<ReplacementScanData>) {
	static const std::string prefix = "lumo_query_";
	auto &name = input.table_name;
	if (name.compare(0, prefix.size(), prefix) != 0) {
		return nullptr;
	}
	auto compiled = CompileAstText(context, name.substr(prefix.size()));
	// The parsed statement goes back to DuckDB as a subquery, bound in the caller's statement (so in its
	// connection and transaction). Handing the text to query(...) instead costs a second parse of every item and
	// grows with the square of a wide select list.
	Parser parser(context.GetParserOptions());
	parser.ParseQuery(compiled.sql);
	if (parser.statements.size() != 1 || parser.statements[0]->type != StatementType::SELECT_STATEMENT) {
		ThrowBinder("internal error: compiled SQL is not a single SELECT");
	}
	auto select = unique_ptr_cast<SQLStatement, SelectStatement>(std::move(parser.statements[0]));
	// A short alias: DuckDB hashes and compares the binding name for every column it binds, and the table name
	// here is the whole AST. An alias the caller writes still takes precedence.
	return make_uniq<SubqueryRef>(std::move(select), "lumo_query");
}

} // namespace lumo
