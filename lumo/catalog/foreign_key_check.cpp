// lumo: lumo_register_fk. The checks run on a short-lived connection to the same database (committed data only),
// never on the caller's context, which is busy running this very statement. Only an orphan refusal says
// "does not reference": the library retries exactly those.
#include "lumo/catalog/foreign_key_check.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/state.hpp"

namespace lumo {

using namespace duckdb;

struct ColumnInfo {
	std::string table;
	std::string column;
	bool nullable = true;
	bool is_view = false;
};

static ColumnInfo LookUpColumn(Connection &con, const std::string &fn, const std::string &table,
                               const std::string &column, const char *role) {
	auto result = RunChecked(con, fn,
	                         "SELECT c.table_name, c.column_name, c.is_nullable, "
	                         "EXISTS (SELECT 1 FROM duckdb_views() v WHERE v.view_name = c.table_name "
	                         "AND v.schema_name = c.schema_name) "
	                         "FROM duckdb_columns() c WHERE lower(c.table_name) = lower($1) "
	                         "AND lower(c.column_name) = lower($2) ORDER BY (c.schema_name <> 'main'), c.schema_name "
	                         "LIMIT 1",
	                         {Value(table), Value(column)});
	if (result->RowCount() == 0) {
		ThrowInvalid(fn + ": " + role + " column " + QuoteIdent(table) + "." + QuoteIdent(column) + " not found");
	}
	ColumnInfo info;
	info.table = result->GetValue(0, 0).ToString();
	info.column = result->GetValue(1, 0).ToString();
	info.nullable = result->GetValue(2, 0).GetValue<bool>();
	info.is_view = result->GetValue(3, 0).GetValue<bool>();
	return info;
}

static void CheckParentUnique(Connection &con, const std::string &fn, const ColumnInfo &parent) {
	auto qualified = QuoteIdent(parent.table) + "." + QuoteIdent(parent.column);
	if (parent.is_view) {
		// A view has no constraints of its own: accept it when its values are unique now.
		auto result = RunChecked(con, fn,
		                         "SELECT COUNT(" + QuoteIdent(parent.column) + ") - COUNT(DISTINCT " +
		                             QuoteIdent(parent.column) + ") FROM " + QuoteIdent(parent.table));
		if (result->GetValue(0, 0).GetValue<int64_t>() != 0) {
			ThrowInvalid(fn + ": parent column " + qualified + " of a view holds repeated values");
		}
		return;
	}
	auto result = RunChecked(con, fn,
	                         "SELECT COUNT(*) FROM duckdb_constraints() WHERE lower(table_name) = lower($1) "
	                         "AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') "
	                         "AND len(constraint_column_names) = 1 "
	                         "AND lower(constraint_column_names[1]) = lower($2)",
	                         {Value(parent.table), Value(parent.column)});
	if (result->GetValue(0, 0).GetValue<int64_t>() == 0) {
		ThrowInvalid(fn + ": parent column " + qualified +
		             " has no single-column PRIMARY KEY or UNIQUE constraint of its own");
	}
}

void RegisterForeignKey(ClientContext &context, const RowArgs &args) {
	static const std::string fn = "lumo_register_fk";
	auto &child_table = Required(fn, args, 0, "child table");
	auto &child_column = Required(fn, args, 1, "child column");
	auto &parent_table = Required(fn, args, 2, "parent table");
	auto &parent_column = Required(fn, args, 3, "parent column");
	CheckName(fn, "child table", child_table);
	CheckName(fn, "child column", child_column);
	CheckName(fn, "parent table", parent_table);
	CheckName(fn, "parent column", parent_column);

	Connection con(*context.db);
	auto child = LookUpColumn(con, fn, child_table, child_column, "child");
	auto parent = LookUpColumn(con, fn, parent_table, parent_column, "parent");
	CheckParentUnique(con, fn, parent);

	// Keys of different types compare as text: a VARCHAR child holding '42' references a BIGINT key 42.
	auto c_col = "c." + QuoteIdent(child.column);
	auto orphan_sql = "SELECT COUNT(*), MIN(CAST(" + c_col + " AS VARCHAR)) FROM " + QuoteIdent(child.table) +
	                  " AS c WHERE " + c_col + " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " +
	                  QuoteIdent(parent.table) + " AS p WHERE CAST(p." + QuoteIdent(parent.column) +
	                  " AS VARCHAR) = CAST(" + c_col + " AS VARCHAR))";
	auto orphans = RunChecked(con, fn, orphan_sql);
	auto orphan_count = orphans->GetValue(0, 0).GetValue<int64_t>();
	if (orphan_count > 0) {
		ThrowInvalid(QuoteIdent(child.table) + "." + QuoteIdent(child.column) + " does not reference " +
		             QuoteIdent(parent.table) + "." + QuoteIdent(parent.column) + ": " +
		             std::to_string(orphan_count) + " child value(s) have no parent row (e.g. " +
		             QuoteLiteral(Excerpt(orphans->GetValue(1, 0).ToString())) + ")");
	}

	ForeignKeyEntry entry;
	entry.child_table = child.table;
	entry.child_column = child.column;
	entry.parent_table = parent.table;
	entry.parent_column = parent.column;
	entry.total = !child.nullable;
	auto &state = GetDatabaseState(context);
	std::lock_guard<std::mutex> guard(state.lock);
	state.foreign_keys[{LowerAscii(child.table), LowerAscii(child.column)}] = std::move(entry);
	state.Changed();
}

} // namespace lumo
