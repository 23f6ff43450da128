// lumo: Boolean incremental views kept current by deltas (see view_store.hpp).
#include "lumo/ivm/view_store.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/state.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/common/types/value.hpp"
#include "duckdb/main/appender.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/transaction/meta_transaction.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <queue>
#include <set>

namespace lumo {
namespace ivm {

using namespace duckdb;

// -- Boolean views kept by deltas ------------------------------------------------------------------------------


//! Whether more rows in the tables a rule reads can only add rows to its result: no negation, outer join, grouping,
//! aggregate, window, limit, CTE or scalar subquery.
bool Monotone(const std::vector<Token> &tokens) {
	static const std::set<std::string> refused {
	    "not",    "except",    "left",       "right",      "full",      "outer",     "anti",       "group",
	    "having", "limit",     "offset",     "over",       "qualify",   "window",    "with",       "order",
	    "count",  "sum",       "min",        "max",        "avg",       "mean",      "any_value",  "first",
	    "last",   "list",      "array_agg",  "string_agg", "bool_and",  "bool_or",   "arg_min",    "arg_max",
	    "argmin", "argmax",    "median",     "mode",       "quantile",  "histogram", "product",    "every",
	    "sample", "tablesample", "using",    "pivot",      "unpivot",   "recursive", "lateral",    "asof",
	    "positional", "random", "nextval",   "uuid",       "now",       "range",     "generate_series", "unnest",
	    "fsum",   "favg",      "sumkahan",   "kahan_sum",  "approx_count_distinct", "list_agg", "group_concat",
	    "listagg", "bit_and",  "bit_or",     "bit_xor",    "entropy",   "kurtosis",  "skewness",   "stddev",
	    "stddev_pop", "stddev_samp", "variance", "var_pop", "var_samp", "covar_pop", "covar_samp", "corr",
	    "regr_count", "mad",   "reservoir_quantile", "approx_quantile", "bitstring_agg", "max_by", "min_by",
	    "arbitrary", "geomean", "geometric_mean", "weighted_avg", "wavg", "bool_xor", "map_agg", "struct_agg"};
	for (size_t i = 0; i < tokens.size(); i++) {
		auto &t = tokens[i];
		if (t.quoted) {
			continue;
		}
		auto word = Lower(t.text);
		if (word == "not" && i > 0 && !tokens[i - 1].quoted && Lower(tokens[i - 1].text) == "is") {
			continue; // IS NOT NULL, IS NOT DISTINCT FROM: tests of one row
		}
		if (refused.count(word)) {
			return false;
		}
		if (word == "select" && i > 0 && !tokens[i - 1].quoted && tokens[i - 1].text == "(") {
			auto before = i > 1 && !tokens[i - 2].quoted ? Lower(tokens[i - 2].text) : std::string();
			if (before != "exists" && before != "in" && before != "from" && before != "join") {
				return false;
			}
		}
	}
	return true;
}

//! How often a rule names a table or view (any letter case); -1 when a mention is qualified by a schema or catalog,
//! which a shadowing view would not reach.
int Mentions(const std::vector<Token> &tokens, const std::string &lower) {
	int count = 0;
	for (size_t i = 0; i < tokens.size(); i++) {
		if (Lower(tokens[i].text) != lower) {
			continue;
		}
		if (i > 0 && !tokens[i - 1].quoted && tokens[i - 1].text == ".") {
			return -1;
		}
		count++;
	}
	return count;
}

//! Adds to a current Boolean view the rows that the pending +1 rows derive, by semi-naive evaluation: the seed is each
//! rule, and the recursive body over the current contents, with one changed table read as its new rows only; each
//! round then applies the body to the previous round's new rows. Exact when every rule and the body only grow with
//! their inputs and name each changed table, and the view, at most once (each rule is then a union over its one
//! mention). Returns false, changing nothing, where that does not hold or the SQL fails: the caller evaluates in full.
bool DeltaBoolean(ClientContext &context, View &view) {
	static const std::string ctx = "updating incremental view";
	static const std::string all_name = "__lumo_ivm_contents";
	static const std::string delta_name = "__lumo_ivm_delta";
	static const std::string next_name = "__lumo_ivm_next";
	auto view_lower = Lower(view.name);
	for (auto &name : {all_name, delta_name, next_name}) {
		if (view.base_tables.count(name) || view_lower == name) {
			return false;
		}
	}
	std::vector<std::vector<Token>> rule_tokens(view.rules.size());
	for (size_t i = 0; i < view.rules.size(); i++) {
		if (!ScanSql(view.rules[i], rule_tokens[i]) || !Monotone(rule_tokens[i]) ||
		    Mentions(rule_tokens[i], view_lower) != 0) {
			return false;
		}
	}
	std::vector<Token> body_tokens;
	if (!ScanSql(view.body_sql, body_tokens) || !Monotone(body_tokens)) {
		return false;
	}
	int self = Mentions(body_tokens, view_lower);
	if (self < 0 || self > 1) {
		return false;
	}
	for (auto &entry : view.base_tables) {
		if (TableColumns(context, entry.second).empty()) {
			return false; // a view or a table gone: only a full evaluation reads it as it is
		}
	}
	for (auto &entry : view.pending) {
		if (!view.base_tables.count(entry.first)) {
			return false;
		}
		for (auto &tokens : rule_tokens) {
			auto n = Mentions(tokens, entry.first);
			if (n < 0 || n > 1) {
				return false;
			}
		}
		auto n = Mentions(body_tokens, entry.first);
		if (n < 0 || n > 1) {
			return false;
		}
	}
	Connection con(*context.db);
	std::string key_defs;
	for (size_t i = 0; i < view.keys.size(); i++) {
		key_defs += (i ? ", " : "") + QuoteIdent(view.keys[i].name) + " " + view.keys[i].type.ToString();
	}
	auto catalog = QuoteIdent(RunChecked(con, ctx, "SELECT current_database()")->GetValue(0, 0).ToString());
	auto quoted_view = QuoteIdent(view.name);
	// A table read through a view of the database is not named in the rule itself: the tables each rule reads, as
	// the binder finds them, must be the ones it names.
	RunChecked(con, ctx, "CREATE TEMP TABLE " + quoted_view + " (" + key_defs + ")");
	for (size_t i = 0; i <= view.rules.size(); i++) {
		auto &tokens = i < view.rules.size() ? rule_tokens[i] : body_tokens;
		auto &sql = i < view.rules.size() ? view.rules[i] : view.body_sql;
		for (auto &name : con.GetTableNames(sql)) {
			auto lower = Lower(name);
			if (view.pending.count(lower) && Mentions(tokens, lower) != 1) {
				return false;
			}
		}
	}
	RunChecked(con, ctx, "DROP TABLE " + quoted_view);
	// Every base table reads as it is now (committed rows and overlay); a changed table in turn reads its new rows.
	std::map<std::string, std::string> current;
	for (auto &entry : view.base_tables) {
		auto shadow = ShadowSql(context, view, catalog, entry.first);
		if (shadow.empty()) {
			shadow = "SELECT * FROM " + catalog + ".main." + QuoteIdent(entry.second);
		}
		current[entry.first] = shadow;
		RunChecked(con, ctx, "CREATE TEMP VIEW " + QuoteIdent(entry.second) + " AS " + shadow);
	}
	auto all = QuoteIdent(all_name), delta = QuoteIdent(delta_name), next = QuoteIdent(next_name);
	for (auto &name : {delta, next}) {
		RunChecked(con, ctx, "CREATE TEMP TABLE " + name + " (" + key_defs + ")");
	}
	// The contents go in as the parts reads keep (keys and payload), chunk by chunk.
	std::string key_list;
	for (auto &key : view.keys) {
		key_list += (key_list.empty() ? "" : ", ") + QuoteIdent(key.name);
	}
	RunChecked(con, ctx, "CREATE TEMP TABLE " + all + " (" + key_defs + ", " + QuoteIdent(all_name + "_payload") +
	                         " BOOLEAN)");
	{
		auto description = con.TableInfo("temp", "main", all_name);
		if (!description) {
			return false;
		}
		for (auto &part : KeptRows(context, view)) {
			con.Append(*description, *part);
		}
	}
	auto all_keys = "SELECT " + key_list + " FROM " + all;
	RunChecked(con, ctx, "CREATE TEMP VIEW " + quoted_view + " AS " + all_keys);
	// The new rows of a round are few and the contents many: an anti-join that probes the contents with them costs
	// a scan of the contents, where EXCEPT would build a hash table of them each round. NULLs match as in EXCEPT.
	std::string matches;
	for (auto &key : view.keys) {
		matches += (matches.empty() ? "" : " AND ") + std::string("a.") + QuoteIdent(key.name) +
		           " IS NOT DISTINCT FROM n." + QuoteIdent(key.name);
	}
	auto not_kept = [&](const std::string &rows) {
		return "SELECT DISTINCT * FROM (" + rows + ") AS n(" + key_list + ") WHERE NOT EXISTS (SELECT 1 FROM " + all +
		       " AS a WHERE " + matches + ")";
	};
	for (auto &entry : view.pending) {
		auto &table = view.base_tables[entry.first];
		auto columns = TableColumns(context, table);
		std::string names, rows;
		for (auto &column : columns) {
			names += (names.empty() ? "" : ", ") + QuoteIdent(column.name);
		}
		for (auto &row : entry.second) {
			if (row.size() != columns.size()) {
				return false;
			}
			rows += (rows.empty() ? "" : ", ") + RowLiteral(row, columns);
		}
		RunChecked(con, ctx, "CREATE OR REPLACE TEMP VIEW " + QuoteIdent(table) + " AS SELECT * FROM (VALUES " + rows +
		                         ") AS d(" + names + ")");
		for (size_t i = 0; i <= view.rules.size(); i++) {
			auto &tokens = i < view.rules.size() ? rule_tokens[i] : body_tokens;
			auto &sql = i < view.rules.size() ? view.rules[i] : view.body_sql;
			if (Mentions(tokens, entry.first) == 1) {
				RunChecked(con, ctx, "INSERT INTO " + next + " SELECT * FROM (" + sql + ") AS r");
			}
		}
		RunChecked(con, ctx, "CREATE OR REPLACE TEMP VIEW " + QuoteIdent(table) + " AS " + current[entry.first]);
	}
	RunChecked(con, ctx, "INSERT INTO " + delta + " " + not_kept("SELECT * FROM " + next));
	RunChecked(con, ctx, "CREATE OR REPLACE TEMP VIEW " + quoted_view + " AS SELECT * FROM " + delta);
	std::vector<Row> added;
	auto max_iterations = MaxIterations(context);
	for (int64_t round = 0;; round++) {
		if (round >= max_iterations) {
			return false;
		}
		auto result = RunChecked(con, ctx, "SELECT * FROM " + delta);
		if (result->RowCount() == 0) {
			break;
		}
		for (idx_t r = 0; r < result->RowCount(); r++) {
			Row row;
			for (idx_t c = 0; c < view.keys.size(); c++) {
				row.push_back(result->GetValue(c, r));
			}
			added.push_back(std::move(row));
		}
		if (self == 0) {
			break;
		}
		RunChecked(con, ctx, "INSERT INTO " + all + " SELECT *, true FROM " + delta);
		RunChecked(con, ctx, "DELETE FROM " + next);
		RunChecked(con, ctx, "INSERT INTO " + next + " " + not_kept(view.body_sql));
		RunChecked(con, ctx, "DELETE FROM " + delta);
		RunChecked(con, ctx, "INSERT INTO " + delta + " SELECT * FROM " + next);
	}
	for (auto &row : added) {
		view.rows.push_back(std::move(row));
	}
	// Overlay rows of the changed tables that the committed tables now show are settled.
	for (auto &entry : view.pending) {
		auto overlay = view.overlay.find(entry.first);
		if (overlay == view.overlay.end()) {
			continue;
		}
		auto columns = TableColumns(context, view.base_tables[entry.first]);
		std::vector<const std::vector<std::string> *> rows;
		for (auto &row : entry.second) {
			auto mark = overlay->second.find(row);
			if (mark != overlay->second.end() && mark->second > 0) {
				rows.push_back(&row);
			}
		}
		auto shown = ShownRows(con, catalog, view.base_tables[entry.first], columns, rows);
		for (size_t i = 0; i < rows.size(); i++) {
			if (shown[i]) {
				overlay->second.erase(*rows[i]);
			}
		}
	}
	view.pending.clear();
	return true;
}

} // namespace ivm
} // namespace lumo
