// lumo: Boolean incremental views kept current by deltas (see view_store.hpp).
#include "lumo/ivm/view_store.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/state.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/common/types/value.hpp"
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

// -- the kept contents a delta reads ------------------------------------------------------------------------------

namespace {
thread_local KeptInUse *kept_in_use = nullptr;
} // namespace

KeptInUse::KeptInUse(const View &view_p, std::vector<std::shared_ptr<ColumnDataCollection>> parts_p)
    : view(view_p), parts(std::move(parts_p)), outer(kept_in_use) {
	kept_in_use = this;
}

KeptInUse::~KeptInUse() {
	kept_in_use = outer;
}

const std::vector<std::shared_ptr<ColumnDataCollection>> *KeptInUse::Find(const std::string &name, const View **view) {
	for (auto *in_use = kept_in_use; in_use; in_use = in_use->outer) {
		if (Lower(in_use->view.name) == Lower(name)) {
			*view = &in_use->view;
			return &in_use->parts;
		}
	}
	return nullptr;
}

// -- rows found by their values -------------------------------------------------------------------------------------

namespace {

//! A value's hash, read straight from the value for the common key types (Value::Hash builds vectors for each).
uint64_t ValueHash(const Value &value) {
	if (value.IsNull()) {
		return 0x5851F42D4C957F2DULL;
	}
	switch (value.type().id()) {
	case LogicalTypeId::BIGINT:
		return KeyProbe::Mix(static_cast<uint64_t>(value.GetValueUnsafe<int64_t>()));
	case LogicalTypeId::INTEGER:
		return KeyProbe::Mix(static_cast<uint64_t>(static_cast<int64_t>(value.GetValueUnsafe<int32_t>())));
	case LogicalTypeId::VARCHAR: {
		auto &text = StringValue::Get(value);
		return duckdb::Hash(text.data(), text.size());
	}
	default:
		return value.Hash();
	}
}

KeyProbe RowProbe(const Row &row) {
	uint64_t hash = 0x9E3779B97F4A7C15ULL;
	for (auto &value : row) {
		hash = KeyProbe::Mix(hash ^ ValueHash(value));
	}
	// A length past eight bytes: every probe whose hash bits match compares the rows themselves.
	return KeyProbe {hash, KeyProbe::Head(hash, 255), 0, nullptr, 255};
}

bool SameRow(const Row &a, const Row &b) {
	if (a.size() != b.size()) {
		return false;
	}
	for (size_t i = 0; i < a.size(); i++) {
		if (!Value::NotDistinctFrom(a[i], b[i])) {
			return false;
		}
	}
	return true;
}

} // namespace

void RowSlots::Follow(const std::vector<Row> &rows) {
	if (held > rows.size()) {
		Clear();
	}
	auto hash_of = [&](uint32_t id) { return RowProbe(rows[id]).hash; };
	slots.Reserve(rows.size(), hash_of);
	// The probes of a block of rows first, their slots fetched ahead, then the inserts.
	constexpr size_t BLOCK = 64;
	KeyProbe probes[BLOCK];
	while (held < rows.size()) {
		auto count = std::min(BLOCK, rows.size() - held);
		for (size_t i = 0; i < count; i++) {
			probes[i] = RowProbe(rows[held + i]);
			slots.Prefetch(probes[i]);
		}
		for (size_t i = 0; i < count; i++, held++) {
			slots.Insert(probes[i], static_cast<uint32_t>(held),
			             [&](uint32_t id) { return SameRow(rows[id], rows[held]); }, hash_of);
		}
	}
}

bool RowSlots::Holds(const std::vector<Row> &rows, const Row &row) const {
	return slots.Find(RowProbe(row), [&](uint32_t id) { return SameRow(rows[id], row); }) != NO_KEY;
}

void RowSlots::Clear() {
	slots = KeySlots();
	held = 0;
}

bool BodyLinearInView(ClientContext &context, Connection &con, const View &view) {
	auto view_lower = Lower(view.name);
	std::vector<Token> tokens;
	if (!ScanSql(view.body_sql, tokens) || !Monotone(tokens) || Mentions(tokens, view_lower) != 1) {
		return false;
	}
	for (auto &entry : view.base_tables) {
		if (entry.first == Lower(ALL_ROWS) || entry.first == Lower(NEXT_ROWS) ||
		    TableColumns(context, entry.second).empty()) {
			return false; // a working table's name, or a view of the database that may read the view again
		}
	}
	if (view_lower == Lower(ALL_ROWS) || view_lower == Lower(NEXT_ROWS)) {
		return false;
	}
	try {
		for (auto &name : con.GetTableNames(view.body_sql)) {
			auto lower = Lower(name);
			if (lower != view_lower && !view.base_tables.count(lower)) {
				return false;
			}
		}
	} catch (std::exception &) {
		return false;
	}
	return true;
}

//! Adds to a current Boolean view the rows that the pending +1 rows derive, by semi-naive evaluation: the seed is each
//! rule, and the recursive body over the current contents, with one changed table read as its new rows only; each
//! round then applies the body to the previous round's new rows. Exact when every rule and the body only grow with
//! their inputs and name each changed table, and the view, at most once (each rule is then a union over its one
//! mention). Returns false, changing nothing, where that does not hold or the SQL fails: the caller evaluates in full.
bool DeltaBoolean(ClientContext &context, View &view) {
	static const std::string ctx = "updating incremental view";
	static const std::string delta_name = "__lumo_ivm_delta";
	static const std::string next_name = NEXT_ROWS;
	auto view_lower = Lower(view.name);
	for (auto &name : {delta_name, next_name}) {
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
		auto shadow = ShadowSql(context, con, view, catalog, entry.first);
		if (shadow.empty()) {
			shadow = "SELECT * FROM " + catalog + ".main." + QuoteIdent(entry.second);
		}
		current[entry.first] = shadow;
		RunChecked(con, ctx, "CREATE TEMP VIEW " + QuoteIdent(entry.second) + " AS " + shadow);
	}
	auto delta = QuoteIdent(delta_name), next = QuoteIdent(next_name);
	for (auto &name : {delta, next}) {
		RunChecked(con, ctx, "CREATE TEMP TABLE " + name + " (" + key_defs + ")");
	}
	// The contents are read where they are kept: the first round's body reads them as they stand (lumo_fivm_view
	// gives this thread's delta the kept parts), and each round's new rows are told from the rows the view holds by
	// its row slots.
	std::string key_list;
	for (auto &key : view.keys) {
		key_list += (key_list.empty() ? "" : ", ") + QuoteIdent(key.name);
	}
	KeptInUse in_use(view, KeptRows(context, view));
	RunChecked(con, ctx, "CREATE TEMP VIEW " + quoted_view + " AS SELECT " + key_list + " FROM lumo_fivm_view(" +
	                         QuoteLiteral(view.name) + ")");
	if (view.slots_evaluations != view.evaluations) {
		view.row_slots.Clear();
		view.slots_evaluations = view.evaluations;
	}
	view.row_slots.Follow(view.rows);
	std::vector<Row> added;
	RowSlots added_slots;
	// The rows of `next` that neither the view nor an earlier round holds, taken into `added`; how many.
	auto take_new = [&]() {
		auto result = RunChecked(con, ctx, "SELECT * FROM " + next);
		auto before = added.size();
		for (idx_t r = 0; r < result->RowCount(); r++) {
			Row row;
			for (idx_t c = 0; c < view.keys.size(); c++) {
				row.push_back(result->GetValue(c, r));
			}
			if (view.row_slots.Holds(view.rows, row) || added_slots.Holds(added, row)) {
				continue;
			}
			added.push_back(std::move(row));
			added_slots.Follow(added);
		}
		return added.size() - before;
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
		for (size_t i = 0; i < view.rules.size(); i++) {
			if (Mentions(rule_tokens[i], entry.first) == 1) {
				RunChecked(con, ctx, "INSERT INTO " + next + " SELECT * FROM (" + view.rules[i] + ") AS r");
			}
		}
		// The body reads the whole contents against the table's new rows.
		if (Mentions(body_tokens, entry.first) == 1) {
			RunChecked(con, ctx, "INSERT INTO " + next + " SELECT * FROM (" + view.body_sql + ") AS r");
		}
		RunChecked(con, ctx, "CREATE OR REPLACE TEMP VIEW " + QuoteIdent(table) + " AS " + current[entry.first]);
	}
	// From here on the body reads the view as the previous round's new rows.
	RunChecked(con, ctx, "CREATE OR REPLACE TEMP VIEW " + quoted_view + " AS SELECT * FROM " + delta);
	auto description = con.TableInfo("temp", "main", delta_name);
	if (!description) {
		return false;
	}
	vector<LogicalType> key_types;
	for (auto &key : view.keys) {
		key_types.push_back(key.type);
	}
	auto max_iterations = MaxIterations(context);
	for (int64_t round = 0;; round++) {
		if (round >= max_iterations) {
			return false;
		}
		auto first = added.size();
		if (take_new() == 0 || self == 0) {
			break;
		}
		RunChecked(con, ctx, "DELETE FROM " + delta);
		ColumnDataCollection rows(Allocator::DefaultAllocator(), key_types);
		RowSink sink(rows, key_types);
		for (size_t i = first; i < added.size(); i++) {
			sink.Add(added[i]);
		}
		sink.Flush();
		con.Append(*description, rows);
		RunChecked(con, ctx, "DELETE FROM " + next);
		RunChecked(con, ctx, "INSERT INTO " + next + " SELECT * FROM (" + view.body_sql + ") AS r");
	}
	for (auto &row : added) {
		view.rows.push_back(std::move(row));
	}
	// Overlay rows of the changed tables that the committed tables now show are settled, a table's all at once when
	// they are many (one scan of the table for them all): until then they stand beside the table's own rows, and the
	// table reads as the union of both, which they do not change.
	constexpr size_t SETTLE_AT = 64;
	for (auto &entry : view.pending) {
		auto overlay = view.overlay.find(entry.first);
		if (overlay == view.overlay.end() || overlay->second.size() < SETTLE_AT) {
			continue;
		}
		auto columns = TableColumns(context, view.base_tables[entry.first]);
		std::vector<const std::vector<std::string> *> rows;
		for (auto &mark : overlay->second) {
			if (mark.second > 0 && mark.first.size() == columns.size()) {
				rows.push_back(&mark.first);
			}
		}
		auto shown = ShownRows(context, con, catalog, view.base_tables[entry.first], columns, rows);
		std::vector<std::vector<std::string>> settled;
		for (size_t i = 0; i < shown.size(); i++) {
			if (shown[i]) {
				settled.push_back(*rows[i]);
			}
		}
		for (auto &row : settled) {
			overlay->second.erase(row);
		}
	}
	view.pending.clear();
	return true;
}

} // namespace ivm
} // namespace lumo
