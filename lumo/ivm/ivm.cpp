// lumo: incremental views (see ivm.hpp for the model).
#include "lumo/ivm/ivm.hpp"
#include "lumo/ivm/select_view.hpp"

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

using namespace duckdb;

namespace {

using Row = std::vector<Value>;

struct Column {
	std::string name;
	LogicalType type;
};

enum class Kind { BOOLEAN, TROPICAL, REAL, NATURAL };

struct WeightedEdge {
	std::string src;
	std::string tgt;
	double weight;
};

struct View {
	std::string name;
	//! Tells a view apart from a later one of the same name (undo entries apply to the view they were made on).
	uint64_t id = 0;
	Kind kind = Kind::BOOLEAN;
	std::vector<Column> keys;
	// Boolean: the recursive body and the non-recursive rules, and the tables they read (lower case -> as named).
	std::string body_sql;
	std::vector<std::string> rules;
	std::map<std::string, std::string> base_tables;
	// Boolean: propagated rows the committed tables may not show yet, per table (lower case): row texts -> +1/-1.
	std::map<std::string, std::map<std::vector<std::string>, int>> overlay;
	// Boolean: rows given +1 while the contents were current, per table (lower case); the next read derives what
	// they add (see DeltaBoolean), or evaluates in full when it cannot. The number of full evaluations so far.
	std::map<std::string, std::set<std::vector<std::string>>> pending;
	int64_t evaluations = 0;
	// Weighted: the edge table (lower case), its source and target column positions; the edges by full row.
	std::string edge_table;
	idx_t src_index = 0;
	idx_t tgt_index = 0;
	std::map<std::vector<std::string>, WeightedEdge> edges;
	std::map<std::string, std::vector<WeightedEdge>> out;
	std::map<std::string, double> seeds;
	// The contents: key texts -> payload (weighted: derived value; Boolean: the rows).
	bool stale = true;
	std::map<std::string, double> derived;
	std::vector<Row> rows;
	// A non-recursive view over one SELECT ('boolean' or 'natural'); set for those only.
	std::shared_ptr<SelectView> select;
};

std::string Lower(const std::string &s) {
	std::string out = s;
	for (auto &c : out) {
		c = (char)std::tolower((unsigned char)c);
	}
	return out;
}

} // namespace

struct IvmStore {
	std::mutex lock;
	std::map<std::string, View> views;
	uint64_t next_id = 1;
};

namespace {

std::shared_ptr<IvmStore> StorePointer(ClientContext &context) {
	auto &state = GetDatabaseState(context);
	std::lock_guard<std::mutex> guard(state.lock);
	if (!state.ivm) {
		state.ivm = std::make_shared<IvmStore>();
	}
	return state.ivm;
}

IvmStore &Store(ClientContext &context) {
	return *StorePointer(context);
}

// -- tokens of the schema and the weighted body ------------------------------------------------------------

struct Token {
	std::string text;
	bool quoted = false;
};

//! The words and symbols of a schema or a rule's SQL: string literals and comments dropped, quoted names
//! kept as names. False for text the scan does not follow (dollar quoting, an unterminated literal, quoted name or
//! comment), with the reason in `why`.
bool ScanSql(const std::string &sql, std::vector<Token> &out, std::string *why = nullptr) {
	auto fail = [&](const char *reason) {
		if (why) {
			*why = reason;
		}
		return false;
	};
	size_t i = 0;
	while (i < sql.size()) {
		char c = sql[i];
		if (std::isspace((unsigned char)c)) {
			i++;
		} else if (c == '\'') {
			i++;
			while (true) {
				if (i >= sql.size()) {
					return fail("unterminated string literal");
				}
				if (sql[i] == '\'') {
					if (i + 1 < sql.size() && sql[i + 1] == '\'') {
						i += 2;
						continue;
					}
					i++;
					break;
				}
				i++;
			}
			out.push_back({"'", false});
		} else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
			while (i < sql.size() && sql[i] != '\n') {
				i++;
			}
		} else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
			auto end = sql.find("*/", i + 2);
			if (end == std::string::npos) {
				return fail("unterminated comment");
			}
			i = end + 2;
		} else if (c == '$') {
			return fail("dollar quoting is not read");
		} else if (c == '"') {
			std::string ident;
			i++;
			while (true) {
				if (i >= sql.size()) {
					return fail("unterminated quoted name");
				}
				if (sql[i] == '"') {
					if (i + 1 < sql.size() && sql[i + 1] == '"') {
						ident += '"';
						i += 2;
						continue;
					}
					i++;
					break;
				}
				ident += sql[i++];
			}
			out.push_back({ident, true});
		} else if (std::isalnum((unsigned char)c) || c == '_') {
			size_t start = i;
			while (i < sql.size() && (std::isalnum((unsigned char)sql[i]) || sql[i] == '_')) {
				i++;
			}
			out.push_back({sql.substr(start, i - start), false});
		} else {
			out.push_back({std::string(1, c), false});
			i++;
		}
	}
	return true;
}

std::vector<Token> Tokenize(const std::string &fn, const std::string &text) {
	std::vector<Token> out;
	std::string why;
	if (!ScanSql(text, out, &why)) {
		ThrowInvalid(fn + ": " + why + " in " + Excerpt(text));
	}
	return out;
}

Kind ParseKind(const std::string &fn, const std::string &semiring) {
	auto s = Lower(semiring);
	if (s == "boolean") {
		return Kind::BOOLEAN;
	}
	if (s == "tropical") {
		return Kind::TROPICAL;
	}
	if (s == "real") {
		return Kind::REAL;
	}
	ThrowInvalid(fn + ": unknown semiring '" + semiring + "' (expected 'boolean', 'tropical' or 'real')");
}

//! `"a" TYPE, "b" TYPE`: quoted names, each followed by a type that DuckDB's type grammar accepts.
std::vector<Column> ParseSchema(ClientContext &context, const std::string &fn, const std::string &schema) {
	std::vector<Column> out;
	auto tokens = Tokenize(fn, schema);
	size_t i = 0;
	while (i < tokens.size()) {
		if (!tokens[i].quoted) {
			ThrowInvalid(fn + ": schema columns must be double-quoted names, got " + Excerpt(schema));
		}
		std::string name = tokens[i++].text;
		std::string type_text;
		int depth = 0;
		while (i < tokens.size() && !(depth == 0 && tokens[i].text == "," && !tokens[i].quoted)) {
			auto &t = tokens[i++];
			if (t.quoted) {
				ThrowInvalid(fn + ": bad type in schema " + Excerpt(schema));
			}
			if (t.text == "(") {
				depth++;
			} else if (t.text == ")") {
				depth--;
			}
			bool word = std::isalnum((unsigned char)t.text[0]) || t.text[0] == '_';
			if (!type_text.empty() && word && (std::isalnum((unsigned char)type_text.back()) ||
			                                   type_text.back() == '_')) {
				type_text += ' ';
			}
			type_text += t.text;
		}
		if (i < tokens.size()) {
			i++; // the comma
		}
		if (type_text.empty()) {
			ThrowInvalid(fn + ": schema column \"" + name + "\" has no type");
		}
		LogicalType type;
		try {
			type = TransformStringToLogicalType(type_text, context);
		} catch (std::exception &) {
			ThrowInvalid(fn + ": unknown type '" + type_text + "' in schema");
		}
		if (type.id() == LogicalTypeId::UNBOUND || type.id() == LogicalTypeId::INVALID ||
		    type.id() == LogicalTypeId::UNKNOWN || type.id() == LogicalTypeId::ANY) {
			ThrowInvalid(fn + ": unknown type '" + type_text + "' in schema");
		}
		if (type.id() == LogicalTypeId::BLOB || type.InternalType() == PhysicalType::LIST ||
		    type.InternalType() == PhysicalType::STRUCT) {
			ThrowInvalid(fn + ": unsupported key type '" + type_text + "' in schema");
		}
		for (auto &c : out) {
			if (Lower(c.name) == Lower(name)) {
				ThrowInvalid(fn + ": schema names column \"" + name + "\" twice");
			}
		}
		out.push_back({name, type});
	}
	if (out.empty()) {
		ThrowInvalid(fn + ": empty schema");
	}
	return out;
}

std::vector<Column> TableColumns(ClientContext &context, const std::string &table) {
	auto entry = duckdb::Catalog::GetEntry<TableCatalogEntry>(context, INVALID_CATALOG, INVALID_SCHEMA, table,
	                                                  OnEntryNotFound::RETURN_NULL);
	std::vector<Column> out;
	if (!entry) {
		return out;
	}
	for (auto &col : entry->GetColumns().Logical()) {
		out.push_back({col.Name(), col.Type()});
	}
	return out;
}

idx_t ColumnIndex(const std::string &fn, const std::vector<Column> &columns, const std::string &table,
                  const std::string &name) {
	for (idx_t i = 0; i < columns.size(); i++) {
		if (Lower(columns[i].name) == Lower(name)) {
			return i;
		}
	}
	ThrowInvalid(fn + ": table \"" + table + "\" has no column \"" + name + "\"");
}

//! The weighted body `SELECT e."tgt" FROM "view" AS p1 JOIN "edge" AS e ON e."src" = p1."pk"`.
void ParseWeightedBody(ClientContext &context, const std::string &fn, View &view, const std::string &sql) {
	auto t = Tokenize(fn, sql);
	while (!t.empty() && t.back().text == ";" && !t.back().quoted) {
		t.pop_back();
	}
	auto refuse = [&]() {
		ThrowInvalid(fn + ": a weighted view's body must read SELECT e.\"<target>\" FROM \"" + view.name +
		             "\" AS p1 JOIN \"<edge table>\" AS e ON e.\"<source>\" = p1.\"<key>\", got " + Excerpt(sql));
	};
	auto kw = [&](size_t i, const char *word) {
		return i < t.size() && !t[i].quoted && Lower(t[i].text) == word;
	};
	auto sym = [&](size_t i, const char *s) {
		return i < t.size() && !t[i].quoted && t[i].text == s;
	};
	if (t.size() != 20 || !kw(0, "select") || !sym(2, ".") || !kw(4, "from") || !kw(6, "as") || !kw(8, "join") ||
	    !kw(10, "as") || !kw(12, "on") || !sym(14, ".") || !sym(16, "=") || !sym(18, ".")) {
		refuse();
	}
	std::string e = t[1].text, tgt = t[3].text, vname = t[5].text, p = t[7].text, edge = t[9].text;
	if (vname != view.name || t[11].text != e || e == p) {
		refuse();
	}
	std::string src, pk;
	if (t[13].text == e && t[17].text == p) {
		src = t[15].text;
		pk = t[19].text;
	} else if (t[13].text == p && t[17].text == e) {
		pk = t[15].text;
		src = t[19].text;
	} else {
		refuse();
	}
	if (Lower(pk) != Lower(view.keys[0].name)) {
		ThrowInvalid(fn + ": the body joins on \"" + pk + "\", which is not the view's key");
	}
	auto columns = TableColumns(context, edge);
	if (columns.empty()) {
		ThrowInvalid(fn + ": table \"" + edge + "\" does not exist");
	}
	view.src_index = ColumnIndex(fn, columns, edge, src);
	view.tgt_index = ColumnIndex(fn, columns, edge, tgt);
	view.edge_table = Lower(edge);
	view.base_tables[Lower(edge)] = edge;
}

// -- value texts ---------------------------------------------------------------------------------------------

//! A row text as a value of `type`; NULL for SQL NULL only (the texts "NULL" and "None" are values like any other).
bool ToValue(ClientContext &context, const Value &text, const LogicalType &type, Value &out, std::string &error) {
	if (text.IsNull()) {
		out = Value(type);
		return true;
	}
	auto s = text.ToString();
	if (type.id() == LogicalTypeId::BLOB || type.InternalType() == PhysicalType::LIST ||
	    type.InternalType() == PhysicalType::STRUCT || type.InternalType() == PhysicalType::ARRAY) {
		error = "values of type " + type.ToString() + " cannot be propagated";
		return false;
	}
	Value v(s);
	if (type.id() == LogicalTypeId::BOOLEAN) {
		if (s == "True" || s == "true") {
			out = Value::BOOLEAN(true);
			return true;
		}
		if (s == "False" || s == "false") {
			out = Value::BOOLEAN(false);
			return true;
		}
	}
	if (type.id() == LogicalTypeId::VARCHAR) {
		out = v;
		return true;
	}
	return v.TryCastAs(context, type, out, &error, true);
}

double ToPayload(const std::string &fn, const Value &payload) {
	if (payload.IsNull()) {
		ThrowInvalid(fn + ": a weighted view needs a payload");
	}
	auto s = payload.ToString();
	char *end = nullptr;
	double d = std::strtod(s.c_str(), &end);
	while (end && *end && std::isspace((unsigned char)*end)) {
		end++;
	}
	if (s.empty() || !end || *end != '\0' || std::isnan(d)) {
		ThrowInvalid(fn + ": payload '" + s + "' is not a number");
	}
	return d;
}

// -- weighted evaluation -------------------------------------------------------------------------------------

constexpr double INF = std::numeric_limits<double>::infinity();

double Best(const View &view, const std::string &key) {
	double best = INF;
	auto s = view.seeds.find(key);
	if (s != view.seeds.end()) {
		best = s->second;
	}
	auto d = view.derived.find(key);
	if (d != view.derived.end() && d->second < best) {
		best = d->second;
	}
	return best;
}

//! Tropical: relax out of the queued keys until no derived value drops (weights are never negative).
void Relax(View &view, std::priority_queue<std::pair<double, std::string>, std::vector<std::pair<double, std::string>>,
                                           std::greater<std::pair<double, std::string>>> &queue) {
	while (!queue.empty()) {
		auto top = queue.top();
		queue.pop();
		if (top.first > Best(view, top.second)) {
			continue;
		}
		auto it = view.out.find(top.second);
		if (it == view.out.end()) {
			continue;
		}
		for (auto &edge : it->second) {
			double cand = top.first + edge.weight;
			auto d = view.derived.find(edge.tgt);
			if (d == view.derived.end() || cand < d->second) {
				double before = Best(view, edge.tgt);
				view.derived[edge.tgt] = cand;
				if (cand < before) {
					queue.push({cand, edge.tgt});
				}
			}
		}
	}
}

void RecomputeTropical(View &view) {
	view.derived.clear();
	std::priority_queue<std::pair<double, std::string>, std::vector<std::pair<double, std::string>>,
	                    std::greater<std::pair<double, std::string>>>
	    queue;
	for (auto &seed : view.seeds) {
		queue.push({seed.second, seed.first});
	}
	Relax(view, queue);
}

void RecomputeReal(const std::string &fn, View &view, int64_t max_iterations) {
	// derived[v] = sum over edges (u, v, w) of (seed[u] + derived[u]) * w, iterated to its fixpoint.
	std::map<std::string, double> derived;
	for (int64_t round = 0;; round++) {
		if (round >= max_iterations) {
			ThrowInvalid(fn + ": the real-semiring view \"" + view.name + "\" does not converge after " +
			             std::to_string(max_iterations) + " rounds (a cycle of weights)");
		}
		std::map<std::string, double> next;
		for (auto &entry : view.edges) {
			auto &e = entry.second;
			double from = 0;
			auto s = view.seeds.find(e.src);
			if (s != view.seeds.end()) {
				from += s->second;
			}
			auto d = derived.find(e.src);
			if (d != derived.end()) {
				from += d->second;
			}
			if (s == view.seeds.end() && d == derived.end()) {
				continue;
			}
			next[e.tgt] += from * e.weight;
		}
		if (next == derived) {
			break;
		}
		derived = std::move(next);
	}
	view.derived = std::move(derived);
}

int64_t MaxIterations(ClientContext &context) {
	Value value;
	if (context.TryGetCurrentSetting("lumo_datalog_max_iterations", value) && !value.IsNull()) {
		auto n = value.GetValue<int64_t>();
		if (n >= 1) {
			return n;
		}
	}
	return 10000;
}

// -- Boolean evaluation --------------------------------------------------------------------------------------

std::string RowLiteral(const std::vector<std::string> &texts, const std::vector<Column> &columns) {
	std::string out = "(";
	for (size_t i = 0; i < texts.size(); i++) {
		if (i) {
			out += ", ";
		}
		if (texts[i] == "\x01NULL") {
			out += "CAST(NULL AS " + columns[i].type.ToString() + ")";
		} else {
			out += "CAST(" + QuoteLiteral(texts[i]) + " AS " + columns[i].type.ToString() + ")";
		}
	}
	return out + ")";
}

//! The rows a base table holds for the view: its committed rows, with the rows propagated inside a still-open
//! transaction added or taken out. Empty when the overlay holds nothing for the table.
std::string ShadowSql(ClientContext &context, View &view, const std::string &catalog, const std::string &lower) {
	auto overlay = view.overlay.find(lower);
	auto found = view.base_tables.find(lower);
	if (overlay == view.overlay.end() || found == view.base_tables.end() || overlay->second.empty()) {
		return std::string();
	}
	auto &table = found->second;
	auto columns = TableColumns(context, table);
	if (columns.empty()) {
		return std::string();
	}
	std::string added, removed;
	for (auto &row : overlay->second) {
		if (row.first.size() != columns.size()) {
			continue;
		}
		auto &target = row.second > 0 ? added : removed;
		target += (target.empty() ? "" : ", ") + RowLiteral(row.first, columns);
	}
	auto committed = "SELECT * FROM " + catalog + ".main." + QuoteIdent(table);
	std::string shadow = "(" + committed + ")";
	if (!removed.empty()) {
		shadow = "(" + shadow + " EXCEPT ALL SELECT * FROM (VALUES " + removed + "))";
	}
	if (!added.empty()) {
		shadow = "(" + shadow + " UNION SELECT * FROM (VALUES " + added + "))";
	}
	return "SELECT * FROM " + shadow + " AS s";
}

//! For each row, whether the committed table holds it (NULLs equal), in one query.
std::vector<bool> ShownRows(Connection &con, const std::string &catalog, const std::string &table,
                            const std::vector<Column> &columns, const std::vector<const std::vector<std::string> *> &rows) {
	std::vector<bool> shown(rows.size(), false);
	if (rows.empty()) {
		return shown;
	}
	std::string values, names = "\"__lumo_row\"", match;
	for (size_t c = 0; c < columns.size(); c++) {
		auto name = QuoteIdent("v" + std::to_string(c));
		names += ", " + name;
		match += std::string(c ? " AND " : "") + "t." + QuoteIdent(columns[c].name) + " IS NOT DISTINCT FROM v." + name;
	}
	for (size_t i = 0; i < rows.size(); i++) {
		values += std::string(i ? ", " : "") + "(" + std::to_string(i) + ", " + RowLiteral(*rows[i], columns).substr(1);
	}
	auto result = RunChecked(con, "settling incremental view",
	                         "SELECT v.\"__lumo_row\" FROM (VALUES " + values + ") AS v(" + names +
	                             ") WHERE EXISTS (SELECT 1 FROM " + catalog + ".main." + QuoteIdent(table) +
	                             " AS t WHERE " + match + ")");
	for (idx_t r = 0; r < result->RowCount(); r++) {
		auto i = result->GetValue(0, r).GetValue<int64_t>();
		if (i >= 0 && (size_t)i < shown.size()) {
			shown[i] = true;
		}
	}
	return shown;
}

void EvaluateBoolean(ClientContext &context, View &view) {
	static const std::string ctx = "evaluating incremental view";
	view.evaluations++;
	Connection con(*context.db);
	std::string key_list;
	std::string key_defs;
	for (size_t i = 0; i < view.keys.size(); i++) {
		key_list += (i ? ", " : "") + QuoteIdent(view.keys[i].name);
		key_defs += (i ? ", " : "") + QuoteIdent(view.keys[i].name) + " " + view.keys[i].type.ToString();
	}
	auto catalog = QuoteIdent(RunChecked(con, ctx, "SELECT current_database()")->GetValue(0, 0).ToString());
	// Rows propagated inside a still-open transaction: shadow the table with its committed rows and the overlay,
	// computed once for all the rounds.
	for (auto &entry : view.overlay) {
		auto shadow = ShadowSql(context, view, catalog, entry.first);
		if (!shadow.empty()) {
			RunChecked(con, ctx, "CREATE TEMP TABLE " + QuoteIdent(view.base_tables[entry.first]) + " AS " + shadow);
		}
	}
	auto quoted_view = QuoteIdent(view.name);
	RunChecked(con, ctx, "CREATE TEMP TABLE " + quoted_view + " (" + key_defs + ")");
	for (auto &rule : view.rules) {
		RunChecked(con, ctx, "INSERT INTO " + quoted_view + " SELECT DISTINCT * FROM (" + rule + ") AS r");
	}
	auto step = "INSERT INTO " + quoted_view + " SELECT * FROM (" + view.body_sql + ") AS r EXCEPT SELECT * FROM " +
	            quoted_view;
	auto max_iterations = MaxIterations(context);
	for (int64_t round = 0;; round++) {
		if (round >= max_iterations) {
			ThrowInvalid("incremental view \"" + view.name + "\" did not reach its fixpoint");
		}
		auto result = RunChecked(con, ctx, step);
		if (result->GetValue(0, 0).GetValue<int64_t>() == 0) {
			break;
		}
	}
	auto result = RunChecked(con, ctx, "SELECT DISTINCT " + key_list + " FROM " + quoted_view);
	view.rows.clear();
	for (idx_t r = 0; r < result->RowCount(); r++) {
		Row row;
		for (idx_t c = 0; c < view.keys.size(); c++) {
			row.push_back(result->GetValue(c, r));
		}
		view.rows.push_back(std::move(row));
	}
	// Overlay rows that the committed tables now agree with are settled.
	for (auto &entry : view.overlay) {
		auto found = view.base_tables.find(entry.first);
		if (found == view.base_tables.end()) {
			continue;
		}
		auto columns = TableColumns(context, found->second);
		std::vector<const std::vector<std::string> *> rows;
		for (auto it = entry.second.begin(); it != entry.second.end();) {
			if (it->first.size() != columns.size()) {
				it = entry.second.erase(it);
				continue;
			}
			rows.push_back(&it->first);
			++it;
		}
		auto shown = ShownRows(con, catalog, found->second, columns, rows);
		for (size_t i = 0; i < rows.size(); i++) {
			auto mark = entry.second.find(*rows[i]);
			if (shown[i] == (mark->second > 0)) {
				entry.second.erase(mark);
			}
		}
	}
	view.pending.clear();
	view.stale = false;
}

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
	for (auto &name : {all, delta, next}) {
		RunChecked(con, ctx, "CREATE TEMP TABLE " + name + " (" + key_defs + ")");
	}
	{
		Appender appender(con, "temp", "main", all_name);
		for (auto &row : view.rows) {
			appender.BeginRow();
			for (auto &value : row) {
				appender.Append<Value>(value);
			}
			appender.EndRow();
		}
		appender.Close();
	}
	RunChecked(con, ctx, "CREATE TEMP VIEW " + quoted_view + " AS SELECT * FROM " + all);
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
	RunChecked(con, ctx, "INSERT INTO " + delta + " SELECT * FROM " + next + " EXCEPT SELECT * FROM " + all);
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
		RunChecked(con, ctx, "INSERT INTO " + all + " SELECT * FROM " + delta);
		RunChecked(con, ctx, "DELETE FROM " + next);
		RunChecked(con, ctx, "INSERT INTO " + next + " SELECT * FROM (" + view.body_sql + ") AS r EXCEPT SELECT * FROM " +
		                         all);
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

void Refresh(ClientContext &context, View &view) {
	if (view.select) {
		RefreshSelect("lumo_fivm_view", *view.select);
		return;
	}
	if (view.kind == Kind::BOOLEAN && !view.stale && !view.pending.empty()) {
		bool kept = false;
		try {
			kept = DeltaBoolean(context, view);
		} catch (std::exception &) {
			kept = false;
		}
		if (!kept) {
			view.stale = true;
		}
	}
	if (!view.stale) {
		return;
	}
	if (view.kind == Kind::BOOLEAN) {
		EvaluateBoolean(context, view);
		return;
	}
	if (view.kind == Kind::TROPICAL) {
		RecomputeTropical(view);
	} else {
		RecomputeReal("lumo_fivm_view", view, MaxIterations(context));
	}
	view.stale = false;
}

// -- the functions -------------------------------------------------------------------------------------------

//! The view of that name; a name that matches no view exactly matches one in another letter case, as table names do.
View &Find(const std::string &fn, IvmStore &store, const std::string &name) {
	auto it = store.views.find(name);
	if (it != store.views.end()) {
		return it->second;
	}
	View *match = nullptr;
	for (auto &entry : store.views) {
		if (Lower(entry.first) == Lower(name)) {
			if (match) {
				ThrowInvalid(fn + ": the view name \"" + name + "\" matches views that differ only in letter case");
			}
			match = &entry.second;
		}
	}
	if (!match) {
		ThrowInvalid(fn + ": no incremental view named \"" + name + "\"");
	}
	return *match;
}

void CreateSelect(ClientContext &context, const RowArgs &args) {
	static const std::string fn = "lumo_create_incremental_view";
	auto &name = Required(fn, args, 0, "view name");
	auto &sql = Required(fn, args, 1, "SELECT");
	auto &semiring = Required(fn, args, 2, "semiring");
	if (name.empty() || name.find('\0') != std::string::npos) {
		ThrowInvalid(fn + ": the view name must be a non-empty name");
	}
	auto kind = Lower(semiring);
	if (kind != "boolean" && kind != "natural") {
		ThrowInvalid(fn + ": unknown semiring '" + semiring + "' (expected 'boolean' or 'natural')");
	}
	View view;
	view.name = name;
	view.kind = kind == "natural" ? Kind::NATURAL : Kind::BOOLEAN;
	try {
		view.select = BuildSelectView(context, fn, sql, view.kind == Kind::NATURAL);
	} catch (std::exception &ex) {
		ErrorData error(ex);
		if (error.RawMessage().compare(0, 6, "lumo: ") == 0) {
			throw;
		}
		ThrowInvalid(fn + ": " + error.RawMessage());
	}
	for (auto &table : view.select->tables) {
		view.base_tables[Lower(table.name)] = table.name;
	}
	for (auto &column : view.select->columns) {
		view.keys.push_back({column.name, column.type});
	}
	view.stale = false;
	auto &store = Store(context);
	std::lock_guard<std::mutex> guard(store.lock);
	// Re-creating a view, in any letter case, resets it.
	for (auto it = store.views.begin(); it != store.views.end();) {
		if (Lower(it->first) == Lower(name)) {
			it = store.views.erase(it);
		} else {
			++it;
		}
	}
	view.id = store.next_id++;
	store.views[name] = std::move(view);
}

void CreateRecursive(ClientContext &context, const RowArgs &args) {
	static const std::string fn = "lumo_create_incremental_view_recursive";
	auto &name = Required(fn, args, 0, "view name");
	auto &schema = Required(fn, args, 1, "schema");
	auto &body = Required(fn, args, 2, "body SQL");
	auto &semiring = Required(fn, args, 3, "semiring");
	if (name.empty() || name.find('\0') != std::string::npos) {
		ThrowInvalid(fn + ": the view name must be a non-empty name");
	}
	View view;
	view.name = name;
	view.kind = ParseKind(fn, semiring);
	view.keys = ParseSchema(context, fn, schema);
	CheckSingleSelect(fn, body);
	if (view.kind == Kind::BOOLEAN) {
		view.body_sql = body;
		Connection con(*context.db);
		std::string defs;
		for (size_t i = 0; i < view.keys.size(); i++) {
			defs += (i ? ", " : "") + QuoteIdent(view.keys[i].name) + " " + view.keys[i].type.ToString();
		}
		RunChecked(con, fn, "CREATE TEMP TABLE " + QuoteIdent(name) + " (" + defs + ")");
		std::unordered_set<std::string> tables;
		try {
			tables = con.GetTableNames(body);
		} catch (std::exception &ex) {
			ErrorData error(ex);
			ThrowInvalid(fn + ": the body does not bind: " + error.RawMessage());
		}
		auto probe = con.Query("SELECT * FROM (" + body + ") AS r LIMIT 0");
		if (probe->HasError()) {
			ThrowInvalid(fn + ": the body does not bind: " + probe->GetError());
		}
		if (probe->ColumnCount() != view.keys.size()) {
			ThrowInvalid(fn + ": the body returns " + std::to_string(probe->ColumnCount()) +
			             " columns, the schema names " + std::to_string(view.keys.size()));
		}
		for (auto &t : tables) {
			if (Lower(t) != Lower(name)) {
				view.base_tables[Lower(t)] = t;
			}
		}
	} else {
		if (view.keys.size() != 1) {
			ThrowInvalid(fn + ": a weighted view has exactly one key column");
		}
		ParseWeightedBody(context, fn, view, body);
	}
	auto &store = Store(context);
	std::lock_guard<std::mutex> guard(store.lock);
	view.id = store.next_id++;
	store.views[name] = std::move(view);
}

void AddRule(ClientContext &context, const RowArgs &args) {
	static const std::string fn = "lumo_add_incremental_view_rule";
	auto &name = Required(fn, args, 0, "view name");
	auto &sql = Required(fn, args, 1, "rule SQL");
	CheckSingleSelect(fn, sql);
	std::map<std::string, std::string> tables;
	{
		auto &store = Store(context);
		std::lock_guard<std::mutex> guard(store.lock);
		auto &view = Find(fn, store, name);
		if (view.select) {
			ThrowInvalid(fn + ": \"" + name + "\" is a view over one SELECT and takes no further rules");
		}
		if (view.kind != Kind::BOOLEAN) {
			ThrowInvalid(fn + ": rules without a payload go into Boolean views only; \"" + name + "\" is weighted");
		}
	}
	Connection con(*context.db);
	auto probe = con.Query("SELECT * FROM (" + sql + ") AS r LIMIT 0");
	if (probe->HasError()) {
		ThrowInvalid(fn + ": the rule does not bind: " + probe->GetError());
	}
	for (auto &t : con.GetTableNames(sql)) {
		tables[Lower(t)] = t;
	}
	auto &store = Store(context);
	std::lock_guard<std::mutex> guard(store.lock);
	auto &view = Find(fn, store, name);
	if (probe->ColumnCount() != view.keys.size()) {
		ThrowInvalid(fn + ": the rule returns " + std::to_string(probe->ColumnCount()) + " columns, the view has " +
		             std::to_string(view.keys.size()));
	}
	view.rules.push_back(sql);
	for (auto &t : tables) {
		view.base_tables.insert(t);
	}
	view.stale = true;
}

// -- undo of a transaction's propagations --------------------------------------------------------------------

//! Takes an edge out of a weighted view (its row and its place in the adjacency lists).
void EraseEdge(View &view, std::map<std::vector<std::string>, WeightedEdge>::iterator existing) {
	auto &list = view.out[existing->second.src];
	for (auto it = list.begin(); it != list.end(); ++it) {
		if (it->tgt == existing->second.tgt && it->weight == existing->second.weight) {
			list.erase(it);
			break;
		}
	}
	view.edges.erase(existing);
	view.stale = true;
}

//! One change that a propagation made to a view, with what it replaced.
struct UndoEntry {
	enum class Kind { OVERLAY, SEED, EDGE_ADDED, EDGE_REMOVED, SELECT_ROW };
	Kind kind = Kind::OVERLAY;
	std::string view;
	uint64_t view_id = 0;
	//! OVERLAY: the table (lower case) and the row; the overlay's mark before and after (0 none, 1 added, -1 removed).
	//! EDGE_*: the edge's row.
	std::string table;
	std::vector<std::string> texts;
	int before = 0;
	int after = 0;
	//! SEED: the key, its seed before (if any) and after (if any).
	std::string key;
	bool had_before = false;
	double value_before = 0;
	bool has_after = false;
	double value_after = 0;
	//! EDGE_*: the edge.
	WeightedEdge edge;
	//! SELECT_ROW: the table's position, the sign and the row taken, and its count.
	idx_t table_index = 0;
	int sign = 0;
	std::vector<Value> row;
	int64_t count = 0;
};

//! A connection's record of what its open transaction propagated. Every change is applied to the views at once, so
//! reads see it; a commit drops the record, a rollback (also the one that ends a transaction a failed statement
//! aborted, or a connection closed mid-transaction) undoes the changes in reverse order. Statements in autocommit
//! mode commit at once and leave no record.
class IvmUndoLog : public ClientContextState {
public:
	static constexpr const char *KEY = "lumo_ivm_undo";

	void Record(ClientContext &context, const std::shared_ptr<IvmStore> &store, UndoEntry entry) {
		auto id = MetaTransaction::Get(context).global_transaction_id;
		std::lock_guard<std::mutex> guard(lock);
		if (transaction != id) {
			entries.clear();
			transaction = id;
		}
		this->store = store;
		entries.push_back(std::move(entry));
	}

	void TransactionCommit(MetaTransaction &, ClientContext &) override {
		std::lock_guard<std::mutex> guard(lock);
		entries.clear();
	}

	void TransactionRollback(MetaTransaction &meta, ClientContext &context) override {
		std::vector<UndoEntry> undo;
		std::shared_ptr<IvmStore> views;
		{
			std::lock_guard<std::mutex> guard(lock);
			if (transaction == meta.global_transaction_id) {
				undo = std::move(entries);
				views = store.lock();
			}
			entries.clear();
		}
		if (views && !undo.empty()) {
			Undo(*views, undo);
		}
	}

	void TransactionRollback(MetaTransaction &meta, ClientContext &context, optional_ptr<ErrorData>) override {
		TransactionRollback(meta, context);
	}

private:
	static void Undo(IvmStore &store, std::vector<UndoEntry> &undo);

	std::mutex lock;
	std::weak_ptr<IvmStore> store;
	transaction_t transaction = 0;
	std::vector<UndoEntry> entries;
};

//! Whether the connection is inside a transaction it may still roll back.
bool Undoable(ClientContext &context) {
	return !context.transaction.IsAutoCommit() && context.transaction.HasActiveTransaction();
}

//! Records a change for its undo when the connection is inside a transaction it may still roll back.
void RecordUndo(ClientContext &context, const std::shared_ptr<IvmStore> &store, UndoEntry entry) {
	if (!Undoable(context)) {
		return;
	}
	context.registered_state->GetOrCreate<IvmUndoLog>(IvmUndoLog::KEY)->Record(context, store, std::move(entry));
}

void IvmUndoLog::Undo(IvmStore &store, std::vector<UndoEntry> &undo) {
	static const std::string fn = "lumo_fivm_propagate";
	std::lock_guard<std::mutex> guard(store.lock);
	std::vector<std::shared_ptr<SelectView>> touched;
	for (auto entry = undo.rbegin(); entry != undo.rend(); ++entry) {
		auto found = store.views.find(entry->view);
		if (found == store.views.end() || found->second.id != entry->view_id) {
			continue; // the view was made again since: it starts afresh
		}
		auto &view = found->second;
		// Each change is taken back only while the view still holds it: a later change (another connection's) stays.
		try {
			switch (entry->kind) {
			case UndoEntry::Kind::OVERLAY: {
				auto table = view.overlay.find(entry->table);
				if (table == view.overlay.end()) {
					break;
				}
				auto mark = table->second.find(entry->texts);
				if (mark == table->second.end() || mark->second != entry->after) {
					break; // settled since: the committed table shows what the change said
				}
				if (entry->before == 0) {
					table->second.erase(mark);
				} else {
					mark->second = entry->before;
				}
				view.stale = true;
				break;
			}
			case UndoEntry::Kind::SEED: {
				auto seed = view.seeds.find(entry->key);
				bool holds = entry->has_after ? seed != view.seeds.end() && seed->second == entry->value_after
				                              : seed == view.seeds.end();
				if (!holds) {
					break;
				}
				if (entry->had_before) {
					view.seeds[entry->key] = entry->value_before;
				} else {
					view.seeds.erase(entry->key);
				}
				view.stale = true;
				break;
			}
			case UndoEntry::Kind::EDGE_ADDED: {
				auto existing = view.edges.find(entry->texts);
				if (existing != view.edges.end() && existing->second.weight == entry->edge.weight) {
					EraseEdge(view, existing);
				}
				break;
			}
			case UndoEntry::Kind::EDGE_REMOVED:
				if (!view.edges.count(entry->texts)) {
					view.edges[entry->texts] = entry->edge;
					view.out[entry->edge.src].push_back(entry->edge);
					view.stale = true;
				}
				break;
			case UndoEntry::Kind::SELECT_ROW:
				if (view.select) {
					if (std::find(touched.begin(), touched.end(), view.select) == touched.end()) {
						touched.push_back(view.select);
					}
					StageSelect(fn, *view.select, entry->table_index, -entry->sign, std::move(entry->row),
					            entry->count);
				}
				break;
			}
		} catch (std::exception &) {
			// A rollback cannot fail: a change that cannot be taken back stays.
		}
	}
	for (auto &select : touched) {
		try {
			FlushSelect(fn, *select);
		} catch (std::exception &) {
			// The rows are not applied; the next read re-evaluates the view from its copies.
			select->batch.clear();
			select->batch_keys.clear();
			select->stale = true;
		}
	}
}

//! The views over one SELECT that a propagate call queued rows for. Flush applies the rows; when the call fails
//! first, the rows queued before the failure are applied as the guard goes, and a further failure is dropped.
struct SelectBatches {
	const std::string &fn;
	IvmStore &store;
	std::vector<std::shared_ptr<SelectView>> views;

	~SelectBatches() {
		try {
			Flush();
		} catch (std::exception &) {
		}
	}
	void Add(const std::shared_ptr<SelectView> &view) {
		if (std::find(views.begin(), views.end(), view) == views.end()) {
			views.push_back(view);
		}
	}
	void Flush() {
		std::lock_guard<std::mutex> guard(store.lock);
		for (auto &view : views) {
			FlushSelect(fn, *view);
		}
		views.clear();
	}
};

void Propagate(DataChunk &args, ExpressionState &state, Vector &result) {
	static const std::string fn = "lumo_fivm_propagate";
	auto &context = state.GetContext();
	auto store_pointer = StorePointer(context);
	auto &store = *store_pointer;
	// Changes are recorded for their undo inside an explicit transaction only: autocommit statements commit at once.
	const bool undoable = Undoable(context);
	auto undo = [&](View &view, UndoEntry::Kind kind) {
		UndoEntry entry;
		entry.kind = kind;
		entry.view = view.name;
		entry.view_id = view.id;
		return entry;
	};
	// Views over one SELECT take the chunk's rows in batches, applied when the table or the sign changes and at the
	// end of the chunk (also when a row is refused: the rows before it stay propagated).
	SelectBatches touched {fn, store};
	for (idx_t r = 0; r < args.size(); r++) {
		auto view_v = args.GetValue(0, r);
		auto table_v = args.GetValue(1, r);
		auto mult_v = args.GetValue(2, r);
		auto row_v = args.GetValue(3, r);
		auto payload_v = args.GetValue(4, r);
		if (args.ColumnCount() > 5) {
			auto flag = args.GetValue(5, r);
			if (flag.IsNull() || flag.GetValue<bool>()) {
				ThrowInvalid(fn + ": not supported: the sixth argument must be false");
			}
		}
		if (view_v.IsNull() || table_v.IsNull() || mult_v.IsNull() || row_v.IsNull()) {
			ThrowInvalid(fn + ": view, table, multiplicity and row must not be NULL");
		}
		auto view_name = view_v.ToString();
		auto table = table_v.ToString();
		auto mult = mult_v.GetValue<int64_t>();
		if (mult != 1 && mult != -1) {
			ThrowInvalid(fn + ": the multiplicity must be 1 or -1, got " + std::to_string(mult));
		}
		auto &row = ListValue::GetChildren(row_v);
		std::lock_guard<std::mutex> guard(store.lock);
		auto &view = Find(fn, store, view_name);
		if (view.select) {
			auto &select = *view.select;
			auto lower = Lower(table);
			idx_t index = 0;
			while (index < select.tables.size() && Lower(select.tables[index].name) != lower) {
				index++;
			}
			if (index == select.tables.size()) {
				ThrowInvalid(fn + ": table \"" + table + "\" is not a base table of view \"" + view.name + "\"");
			}
			auto &columns = select.tables[index].columns;
			if (row.size() != columns.size()) {
				ThrowInvalid(fn + ": the row holds " + std::to_string(row.size()) + " values, table \"" + table +
				             "\" has " + std::to_string(columns.size()) + " columns");
			}
			std::vector<Value> values;
			for (idx_t c = 0; c < row.size(); c++) {
				Value v;
				std::string error;
				if (!ToValue(context, row[c], columns[c].type, v, error)) {
					ThrowInvalid(fn + ": column \"" + columns[c].name + "\": " +
					             (error.empty() ? "value cannot be converted" : error));
				}
				values.push_back(std::move(v));
			}
			int64_t count = select.natural && mult > 0 ? RowCount(fn, payload_v) : 1;
			touched.Add(view.select);
			auto entry = undo(view, UndoEntry::Kind::SELECT_ROW);
			entry.table_index = index;
			entry.sign = mult > 0 ? 1 : -1;
			if (undoable) {
				entry.row = values;
			}
			if (StageSelect(fn, select, index, entry.sign, std::move(values), count, &entry.count) && undoable) {
				RecordUndo(context, store_pointer, std::move(entry));
			}
			continue;
		}
		if (table == view.name) {
			// A seed of the view's own key.
			if (view.kind == Kind::BOOLEAN) {
				ThrowInvalid(fn + ": a Boolean view takes no seeds");
			}
			if (row.size() != 1) {
				ThrowInvalid(fn + ": a seed row holds the view's one key, got " + std::to_string(row.size()) +
				             " values");
			}
			Value key;
			std::string error;
			if (!ToValue(context, row[0], view.keys[0].type, key, error) || key.IsNull()) {
				ThrowInvalid(fn + ": the seed key " + (error.empty() ? "is NULL" : error));
			}
			auto payload = ToPayload(fn, payload_v);
			auto text = key.ToString();
			auto entry = undo(view, UndoEntry::Kind::SEED);
			entry.key = text;
			auto prior = view.seeds.find(text);
			if (prior != view.seeds.end()) {
				entry.had_before = true;
				entry.value_before = prior->second;
			}
			if (mult < 0) {
				if (view.seeds.erase(text)) {
					RecordUndo(context, store_pointer, std::move(entry));
				}
				view.stale = true;
				continue;
			}
			if (!entry.had_before || entry.value_before != payload) {
				entry.has_after = true;
				entry.value_after = payload;
				RecordUndo(context, store_pointer, std::move(entry));
			}
			if (view.kind == Kind::TROPICAL && !view.stale) {
				auto before = Best(view, text);
				auto s = view.seeds.find(text);
				if (s == view.seeds.end() || payload < s->second) {
					view.seeds[text] = payload;
					if (payload < before) {
						std::priority_queue<std::pair<double, std::string>,
						                    std::vector<std::pair<double, std::string>>,
						                    std::greater<std::pair<double, std::string>>>
						    queue;
						queue.push({payload, text});
						Relax(view, queue);
					}
				} else if (payload > s->second) {
					view.seeds[text] = payload;
					view.stale = true;
				}
			} else {
				view.seeds[text] = payload;
				view.stale = true;
			}
			continue;
		}
		auto lower = Lower(table);
		auto base = view.base_tables.find(lower);
		if (base == view.base_tables.end()) {
			ThrowInvalid(fn + ": table \"" + table + "\" is not a base table of view \"" + view.name + "\"");
		}
		auto columns = TableColumns(context, base->second);
		if (columns.empty()) {
			ThrowInvalid(fn + ": table \"" + table + "\" does not exist");
		}
		if (row.size() != columns.size()) {
			ThrowInvalid(fn + ": the row holds " + std::to_string(row.size()) + " values, table \"" + table +
			             "\" has " + std::to_string(columns.size()) + " columns");
		}
		std::vector<std::string> texts;
		for (idx_t c = 0; c < row.size(); c++) {
			Value v;
			std::string error;
			if (!ToValue(context, row[c], columns[c].type, v, error)) {
				ThrowInvalid(fn + ": column \"" + columns[c].name + "\": " +
				             (error.empty() ? "value cannot be converted" : error));
			}
			texts.push_back(v.IsNull() ? "\x01NULL" : v.ToString());
		}
		if (view.kind == Kind::BOOLEAN) {
			auto &overlay = view.overlay[lower];
			auto entry = undo(view, UndoEntry::Kind::OVERLAY);
			auto prior = overlay.find(texts);
			entry.before = prior == overlay.end() ? 0 : prior->second;
			entry.after = mult > 0 ? 1 : -1;
			if (undoable && entry.before != entry.after) {
				entry.table = lower;
				entry.texts = texts;
				RecordUndo(context, store_pointer, std::move(entry));
			}
			overlay[texts] = mult > 0 ? 1 : -1;
			// A +1 outside a transaction while the contents are current is kept by a delta at the next read;
			// anything else is evaluated in full.
			if (mult > 0 && !view.stale && !undoable) {
				view.pending[lower].insert(texts);
			} else {
				view.stale = true;
				view.pending.clear();
			}
			continue;
		}
		auto payload = mult > 0 ? ToPayload(fn, payload_v) : 0.0;
		if (mult > 0 && view.kind == Kind::TROPICAL && payload < 0) {
			ThrowInvalid(fn + ": tropical weights must not be negative, got " + std::to_string(payload));
		}
		auto existing = view.edges.find(texts);
		if (mult < 0) {
			if (existing == view.edges.end()) {
				continue;
			}
			auto entry = undo(view, UndoEntry::Kind::EDGE_REMOVED);
			entry.texts = texts;
			entry.edge = existing->second;
			EraseEdge(view, existing);
			RecordUndo(context, store_pointer, std::move(entry));
			continue;
		}
		if (existing != view.edges.end()) {
			continue; // set semantics: the row is already there
		}
		if (texts[view.src_index] == "\x01NULL" || texts[view.tgt_index] == "\x01NULL") {
			continue; // an edge with a NULL end joins nothing
		}
		WeightedEdge edge {texts[view.src_index], texts[view.tgt_index], payload};
		view.edges[texts] = edge;
		view.out[edge.src].push_back(edge);
		auto entry = undo(view, UndoEntry::Kind::EDGE_ADDED);
		entry.texts = texts;
		entry.edge = edge;
		RecordUndo(context, store_pointer, std::move(entry));
		if (view.kind == Kind::TROPICAL && !view.stale) {
			auto from = Best(view, edge.src);
			if (from < INF) {
				auto cand = from + edge.weight;
				auto d = view.derived.find(edge.tgt);
				if (d == view.derived.end() || cand < d->second) {
					auto before = Best(view, edge.tgt);
					view.derived[edge.tgt] = cand;
					if (cand < before) {
						std::priority_queue<std::pair<double, std::string>,
						                    std::vector<std::pair<double, std::string>>,
						                    std::greater<std::pair<double, std::string>>>
						    queue;
						queue.push({cand, edge.tgt});
						Relax(view, queue);
					}
				}
			}
		} else {
			view.stale = true;
		}
	}
	touched.Flush();
	result.SetVectorType(VectorType::CONSTANT_VECTOR);
	ConstantVector::GetData<bool>(result)[0] = true;
	if (args.size() != 1) {
		result.SetVectorType(VectorType::FLAT_VECTOR);
		auto data = FlatVector::GetData<bool>(result);
		for (idx_t r = 0; r < args.size(); r++) {
			data[r] = true;
		}
	}
}

// The six-argument form is the connection proxy's: it runs inside the user's own statement sequence, where an error
// would doom an open transaction. Each row is propagated on its own, and a refusal comes back as the row's result
// (its "lumo: " message) instead of an error; NULL means the row was taken. A flag other than false is still an error.
void PropagateReporting(DataChunk &args, ExpressionState &state, Vector &result) {
	static const std::string fn = "lumo_fivm_propagate";
	result.SetVectorType(VectorType::FLAT_VECTOR);
	DataChunk one;
	one.Initialize(Allocator::DefaultAllocator(), args.GetTypes());
	Vector ignored(LogicalType::BOOLEAN);
	for (idx_t r = 0; r < args.size(); r++) {
		auto flag = args.GetValue(5, r);
		if (flag.IsNull() || flag.GetValue<bool>()) {
			ThrowInvalid(fn + ": not supported: the sixth argument must be false");
		}
		one.Reset();
		for (idx_t c = 0; c < args.ColumnCount(); c++) {
			one.SetValue(c, 0, args.GetValue(c, r));
		}
		one.SetCardinality(1);
		try {
			Propagate(one, state, ignored);
			FlatVector::SetNull(result, r, true);
		} catch (InvalidInputException &ex) {
			ErrorData error(ex);
			FlatVector::Validity(result).SetValid(r);
			FlatVector::GetData<string_t>(result)[r] = StringVector::AddString(result, error.RawMessage());
		}
	}
}

struct ViewData : public TableFunctionData {
	std::vector<Row> rows;
};

struct ViewScan : public GlobalTableFunctionState {
	idx_t offset = 0;
};

unique_ptr<FunctionData> BindView(ClientContext &context, TableFunctionBindInput &input, vector<LogicalType> &types,
                                  vector<string> &names) {
	static const std::string fn = "lumo_fivm_view";
	if (input.inputs.size() != 1 || input.inputs[0].IsNull()) {
		ThrowInvalid(fn + " takes one view name");
	}
	auto name = input.inputs[0].ToString();
	auto data = make_uniq<ViewData>();
	auto &store = Store(context);
	std::lock_guard<std::mutex> guard(store.lock);
	auto &view = Find(fn, store, name);
	Refresh(context, view);
	for (auto &key : view.keys) {
		names.push_back(key.name);
		types.push_back(key.type);
	}
	names.push_back("payload");
	if (view.select) {
		auto &select = *view.select;
		types.push_back(select.natural ? LogicalType::BIGINT : LogicalType::BOOLEAN);
		for (auto &entry : select.contents) {
			Row out = entry.second.first;
			if (select.natural) {
				out.push_back(Value::BIGINT(select.distinct ? 1 : entry.second.second));
			} else {
				out.push_back(Value::BOOLEAN(true));
			}
			data->rows.push_back(std::move(out));
		}
	} else if (view.kind == Kind::BOOLEAN) {
		types.push_back(LogicalType::BOOLEAN);
		for (auto &row : view.rows) {
			Row out = row;
			out.push_back(Value::BOOLEAN(true));
			data->rows.push_back(std::move(out));
		}
	} else {
		types.push_back(LogicalType::DOUBLE);
		for (auto &entry : view.derived) {
			Value key;
			std::string error;
			if (!ToValue(context, Value(entry.first), view.keys[0].type, key, error)) {
				continue;
			}
			data->rows.push_back({key, Value::DOUBLE(entry.second)});
		}
	}
	return std::move(data);
}

unique_ptr<GlobalTableFunctionState> InitView(ClientContext &, TableFunctionInitInput &) {
	return make_uniq<ViewScan>();
}

void ScanView(ClientContext &, TableFunctionInput &input, DataChunk &output) {
	auto &data = input.bind_data->Cast<ViewData>();
	auto &scan = input.global_state->Cast<ViewScan>();
	idx_t count = 0;
	while (scan.offset < data.rows.size() && count < STANDARD_VECTOR_SIZE) {
		auto &row = data.rows[scan.offset++];
		for (idx_t c = 0; c < row.size(); c++) {
			output.SetValue(c, count, row[c]);
		}
		count++;
	}
	output.SetCardinality(count);
}

void ViewsForTable(DataChunk &args, ExpressionState &state, Vector &result, bool boolean_only) {
	auto &context = state.GetContext();
	IvmStore *store = nullptr;
	{
		auto &db_state = GetDatabaseState(context);
		std::lock_guard<std::mutex> guard(db_state.lock);
		store = db_state.ivm.get();
	}
	for (idx_t r = 0; r < args.size(); r++) {
		vector<Value> names;
		auto table_v = args.GetValue(0, r);
		if (store && !table_v.IsNull()) {
			auto lower = Lower(table_v.ToString());
			std::lock_guard<std::mutex> guard(store->lock);
			for (auto &entry : store->views) {
				auto &view = entry.second;
				if (boolean_only && view.kind != Kind::BOOLEAN) {
					continue;
				}
				if (view.base_tables.count(lower)) {
					names.push_back(Value(view.name));
				}
			}
		}
		result.SetValue(r, Value::LIST(LogicalType::VARCHAR, std::move(names)));
	}
}

//! How many times a Boolean recursive view was evaluated in full (reads that a delta kept do not count).
void EvaluationCount(DataChunk &args, ExpressionState &state, Vector &result) {
	static const std::string fn = "lumo_fivm_evaluation_count";
	auto &store = Store(state.GetContext());
	for (idx_t r = 0; r < args.size(); r++) {
		auto name = args.GetValue(0, r);
		if (name.IsNull()) {
			ThrowInvalid(fn + ": the view name must not be NULL");
		}
		std::lock_guard<std::mutex> guard(store.lock);
		auto &view = Find(fn, store, name.ToString());
		result.SetValue(r, Value::BIGINT(view.evaluations));
	}
}

void AllViewsForTable(DataChunk &args, ExpressionState &state, Vector &result) {
	ViewsForTable(args, state, result, false);
}

void BooleanViewsForTable(DataChunk &args, ExpressionState &state, Vector &result) {
	ViewsForTable(args, state, result, true);
}

} // namespace

void AddIvmFunctions(FunctionLists &lists) {
	lists.scalars.push_back(MakeRowFunction("lumo_create_incremental_view_recursive", 4, CreateRecursive));
	lists.scalars.push_back(MakeRowFunction("lumo_add_incremental_view_rule", 2, AddRule));
	lists.scalars.push_back(MakeRowFunction("lumo_create_incremental_view", 3, CreateSelect));
	auto row_type = LogicalType::LIST(LogicalType::VARCHAR);
	for (bool six : {false, true}) {
		vector<LogicalType> arguments {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::BIGINT, row_type,
		                               LogicalType::VARCHAR};
		if (six) {
			arguments.push_back(LogicalType::BOOLEAN);
		}
		ScalarFunction fun("lumo_fivm_propagate", arguments, six ? LogicalType::VARCHAR : LogicalType::BOOLEAN,
		                   six ? PropagateReporting : Propagate);
		fun.SetStability(FunctionStability::VOLATILE);
		fun.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
		lists.scalars.push_back(fun);
	}
	for (auto pair : {std::make_pair("lumo_fivm_views_for_table", AllViewsForTable),
	                  std::make_pair("lumo_fivm_boolean_views_for_table", BooleanViewsForTable)}) {
		ScalarFunction fun(pair.first, {LogicalType::VARCHAR}, LogicalType::LIST(LogicalType::VARCHAR), pair.second);
		fun.SetStability(FunctionStability::VOLATILE);
		fun.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
		lists.scalars.push_back(fun);
	}
	ScalarFunction evaluations("lumo_fivm_evaluation_count", {LogicalType::VARCHAR}, LogicalType::BIGINT,
	                           EvaluationCount);
	evaluations.SetStability(FunctionStability::VOLATILE);
	evaluations.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
	lists.scalars.push_back(evaluations);
	TableFunction view("lumo_fivm_view", {LogicalType::VARCHAR}, ScanView, BindView, InitView);
	lists.tables.push_back(view);
}

} // namespace lumo
