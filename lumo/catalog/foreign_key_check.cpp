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

//! The child's and the parent's columns, each as the first schema holding it names it (main first), in one
//! statement; with the parent, how many single-column PRIMARY KEY or UNIQUE constraints it has.
struct FoundColumns {
	ColumnInfo child;
	ColumnInfo parent;
	int64_t parent_unique = 0;
};

static FoundColumns LookUpColumns(Connection &con, const std::string &fn, const std::string &child_table,
                                  const std::string &child_column, const std::string &parent_table,
                                  const std::string &parent_column) {
	// Table functions joined rather than correlated: DuckDB runs a correlated subquery over one as a join anyway,
	// at several times the cost.
	auto lookup = [](const char *table, const char *column) {
		return std::string("SELECT schema_name, table_name, column_name, is_nullable FROM duckdb_columns() "
		                   "WHERE lower(table_name) = lower(") +
		       table + ") AND lower(column_name) = lower(" + column +
		       ") ORDER BY (schema_name <> 'main'), schema_name LIMIT 1";
	};
	auto result = RunChecked(
	    con, fn,
	    "SELECT f.role, f.table_name, f.column_name, f.is_nullable, v.view_name IS NOT NULL, coalesce(k.n, 0) "
	    "FROM (SELECT 0 AS role, * FROM (" +
	        lookup("$1", "$2") + ") UNION ALL SELECT 1 AS role, * FROM (" + lookup("$3", "$4") +
	        ")) f "
	        "LEFT JOIN (SELECT schema_name, view_name FROM duckdb_views()) v "
	        "ON v.view_name = f.table_name AND v.schema_name = f.schema_name "
	        "LEFT JOIN (SELECT lower(table_name) AS lt, lower(constraint_column_names[1]) AS lc, count(*) AS n "
	        "FROM duckdb_constraints() WHERE constraint_type IN ('PRIMARY KEY', 'UNIQUE') "
	        "AND len(constraint_column_names) = 1 GROUP BY ALL) k "
	        "ON f.role = 1 AND k.lt = lower(f.table_name) AND k.lc = lower(f.column_name) "
	        "ORDER BY f.role",
	    {Value(child_table), Value(child_column), Value(parent_table), Value(parent_column)});
	FoundColumns out;
	bool found[2] = {false, false};
	for (idx_t row = 0; row < result->RowCount(); row++) {
		auto role = result->GetValue(0, row).GetValue<int32_t>();
		auto &info = role == 0 ? out.child : out.parent;
		found[role == 0 ? 0 : 1] = true;
		info.table = result->GetValue(1, row).ToString();
		info.column = result->GetValue(2, row).ToString();
		info.nullable = result->GetValue(3, row).GetValue<bool>();
		info.is_view = result->GetValue(4, row).GetValue<bool>();
		if (role == 1) {
			out.parent_unique = result->GetValue(5, row).GetValue<int64_t>();
		}
	}
	if (!found[0]) {
		ThrowInvalid(fn + ": child column " + QuoteIdent(child_table) + "." + QuoteIdent(child_column) + " not found");
	}
	if (!found[1]) {
		ThrowInvalid(fn + ": parent column " + QuoteIdent(parent_table) + "." + QuoteIdent(parent_column) +
		             " not found");
	}
	return out;
}

static void CheckParentUnique(Connection &con, const std::string &fn, const ColumnInfo &parent, int64_t unique) {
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
	if (unique == 0) {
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
	auto found = LookUpColumns(con, fn, child_table, child_column, parent_table, parent_column);
	auto &child = found.child;
	auto &parent = found.parent;
	CheckParentUnique(con, fn, parent, found.parent_unique);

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
