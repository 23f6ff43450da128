// lumo: full evaluation of the incremental views, and their refresh before a read (see view_store.hpp).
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
#include <charconv>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <queue>
#include <set>
#include <unordered_map>
#include <vector>

namespace lumo {
namespace ivm {

using namespace duckdb;

// -- weighted evaluation -------------------------------------------------------------------------------------

double Best(const View &view, const std::string &key) {
	// INF stands for a key with neither a seed nor a derived value, so any finite candidate beats
	// it. With a seed of 3 and a derived value of 5 the result is 3.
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

// Lowers derived values outward from the queued (value, key) pairs, shortest first as long as the
// queue yields its smallest entry. The caller must already have stored the values it queues, since
// an entry is checked against Best when it is popped.
void Relax(View &view, RelaxQueue &queue) {
	while (!queue.empty()) {
		auto top = queue.top();
		queue.pop();
		// A key improved after it was queued leaves its older, larger entry behind. Skipping that
		// entry avoids walking the key's edges again with a worse value.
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
			// The derived value is recorded even when a seed beats it: with a seed of 3 and a
			// candidate of 5, derived becomes 5 but Best stays 3, so nothing is queued. That keeps
			// the right fallback in derived should the seed go away.
			if (d == view.derived.end() || cand < d->second) {
				// Must be read before SetDerived, which changes what Best returns for this key.
				double before = Best(view, edge.tgt);
				SetDerived(view, edge.tgt, cand);
				if (cand < before) {
					queue.push({cand, edge.tgt});
				}
			}
		}
	}
}

// Every single-key change to derived in Relax goes through here, so that the changed set names the
// keys whose kept rows no longer match. With an empty scan there is nothing to patch and the key
// is not recorded.
void SetDerived(View &view, const std::string &key, double value) {
	view.derived[key] = value;
	if (view.scan.empty()) {
		return;
	}
	view.changed.insert(key);
	// With 100 derived keys, 25 changed ones are still patched and the 26th drops the kept rows.
	// The division is of integers, so below four derived keys the first change already drops them.
	if (view.changed.size() > view.derived.size() / 4) {
		ClearKeptRows(view); // a copy of the whole costs about as much as patching this many
	}
}

namespace {

//! A tropical view's keys as dense ids: the sources of view.out take ids 0.. in its order, the other keys (targets
//! and seeds) the ids after them as first met; `texts` holds each id's key text. The arcs of source i, as (target id,
//! weight), are arcs[first[i], first[i + 1]).
struct DenseGraph {
	// These point at the key strings inside view.out and view.seeds, so the graph is valid only
	// while neither of the two is modified. RecomputeTropical writes view.derived alone.
	std::vector<const std::string *> texts;
	size_t sources = 0;
	std::vector<uint32_t> first;
	std::vector<std::pair<uint32_t, double>> arcs;
	std::vector<std::pair<uint32_t, double>> seeds;

	//! Builds the graph with `id_of`, which gives a key text's id (a new one for a key not met yet).
	template <class ID_OF>
	void Build(const View &view, ID_OF id_of) {
		// All sources are numbered before any target, so that the i-th entry of view.out has id i
		// and the offsets pushed into first below line up with the ids. This needs id_of to give
		// different ids to different source keys.
		for (auto &entry : view.out) {
			id_of(entry.first);
		}
		sources = texts.size();
		first.reserve(sources + 1);
		for (auto &entry : view.out) {
			first.push_back(uint32_t(arcs.size()));
			for (auto &edge : entry.second) {
				arcs.emplace_back(id_of(edge.tgt), edge.weight);
			}
		}
		// The closing bound, which lets the last source read first[i + 1] like the others.
		first.push_back(uint32_t(arcs.size()));
		for (auto &seed : view.seeds) {
			seeds.emplace_back(id_of(seed.first), seed.second);
		}
	}

	//! Keys that are all integers within a span not much wider than their count: their ids by a plain array.
	bool BuildByNumber(const View &view) {
		// Every key is checked before Build runs, so a false return leaves the graph empty and
		// BuildByText can start on it.
		int64_t low = std::numeric_limits<int64_t>::max();
		int64_t high = std::numeric_limits<int64_t>::min();
		size_t count = 0;
		// The count is of mentions, not of distinct keys: a target with ten edges into it counts
		// ten times.
		auto take = [&](const std::string &text) {
			int64_t n;
			if (!DecimalKey(text, n)) {
				return false;
			}
			low = std::min(low, n);
			high = std::max(high, n);
			count++;
			return true;
		};
		for (auto &entry : view.out) {
			if (!take(entry.first)) {
				return false;
			}
			for (auto &edge : entry.second) {
				if (!take(edge.tgt)) {
					return false;
				}
			}
		}
		for (auto &seed : view.seeds) {
			if (!take(seed.first)) {
				return false;
			}
		}
		// The span is taken in unsigned arithmetic, as high - low could overflow a signed integer.
		// Edges 1 to 2 and 2 to 900 give four mentions, a limit of 1040 and a span of 899, so an
		// array of 900 slots is used; a key 5000 in place of 900 would be refused.
		if (count == 0 || uint64_t(high) - uint64_t(low) > 4 * uint64_t(count) + 1024) {
			return false;
		}
		std::vector<uint32_t> slot(size_t(uint64_t(high) - uint64_t(low)) + 1, UINT32_MAX);
		Build(view, [&](const std::string &text) {
			int64_t n;
			// The result needs no check, since take has already accepted each key that Build
			// passes in.
			DecimalKey(text, n);
			auto &id = slot[size_t(uint64_t(n) - uint64_t(low))];
			if (id == UINT32_MAX) {
				id = uint32_t(texts.size());
				texts.push_back(&text);
			}
			return id;
		});
		return true;
	}

	void BuildByText(const View &view) {
		std::unordered_map<std::string, uint32_t> ids;
		ids.reserve(view.out.size() + view.seeds.size());
		Build(view, [&](const std::string &text) {
			auto known = ids.find(text); // before emplace, which would copy the text for every edge
			if (known != ids.end()) {
				return known->second;
			}
			auto id = uint32_t(texts.size());
			ids.emplace(text, id);
			// The address is that of the view's own string, not of the copy held by ids, which is
			// gone when this method returns.
			texts.push_back(&text);
			return id;
		});
	}
};

} // namespace

void RecomputeTropical(View &view) {
	// The relaxation of Relax from every seed, over dense ids: a key text is looked up once per edge, or not at all
	// where the keys are integers.
	DenseGraph graph;
	if (!graph.BuildByNumber(view)) {
		graph.BuildByText(view);
	}
	auto &texts = graph.texts;
	auto &first = graph.first;
	auto &arcs = graph.arcs;
	auto sources = graph.sources;
	std::vector<double> best(texts.size(), INF);
	// Kept apart from best, which also takes in the seeds: view.derived may hold only what edges
	// derive, or a removed seed would live on as a derived value.
	std::vector<double> derived(texts.size(), INF);
	// Tells a key reached with a value of INF from one never reached; a comparison with derived
	// alone could not.
	std::vector<bool> reached(texts.size(), false);
	using Entry = std::pair<double, uint32_t>;
	std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
	for (auto &seed : graph.seeds) {
		best[seed.first] = std::min(best[seed.first], seed.second);
		queue.push({seed.second, seed.first});
	}
	// With seed a = 0 and edges a to b of 2, a to c of 5 and b to c of 1, c is first queued at 5.
	// Popping b at 2 lowers c to 3 and queues it again, and the entry (5, c) is later skipped
	// because 5 > 3.
	while (!queue.empty()) {
		auto top = queue.top();
		queue.pop();
		if (top.first > best[top.second] || top.second >= sources) {
			continue; // a stale entry, or a key with no edges out
		}
		for (auto a = first[top.second]; a < first[top.second + 1]; a++) {
			auto &arc = arcs[a];
			double cand = top.first + arc.second;
			if (!reached[arc.first] || cand < derived[arc.first]) {
				derived[arc.first] = cand;
				reached[arc.first] = true;
				if (cand < best[arc.first]) {
					best[arc.first] = cand;
					queue.push({cand, arc.first});
				}
			}
		}
	}
	std::vector<std::pair<const std::string *, double>> found;
	for (uint32_t id = 0; id < derived.size(); id++) {
		if (reached[id]) {
			found.emplace_back(texts[id], derived[id]);
		}
	}
	// Ids follow the order of first meeting, not of text. Sorting by text lets each insertion
	// below go straight to the end of the map through its hint.
	std::sort(found.begin(), found.end(), [](const std::pair<const std::string *, double> &a,
	                                         const std::pair<const std::string *, double> &b) {
		return *a.first < *b.first;
	});
	view.derived.clear();
	for (auto &entry : found) {
		view.derived.emplace_hint(view.derived.end(), *entry.first, entry.second);
	}
}

// Each round computes all values anew from the previous round's, so sums are never added twice.
// With seed a = 1 and edges a to b and b to c of 0.5 each, round 0 gives b = 0.5, round 1 adds c =
// 0.25, and round 2 repeats it and stops. The view keeps its old derived values if the limit is
// hit.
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
			// A source with no value yet contributes nothing, not even a zero, so that derived
			// holds no entry for a target that no seed reaches.
			if (s == view.seeds.end() && d == derived.end()) {
				continue;
			}
			next[e.tgt] += from * e.weight;
		}
		// Compares keys and doubles exactly. Without cycles the values stop changing once the
		// longest path has been walked, and the same sums in the same order repeat to the bit.
		if (next == derived) {
			break;
		}
		derived = std::move(next);
	}
	view.derived = std::move(derived);
}

// A setting that is missing, NULL or below 1 falls back to 10000, so callers can rely on at least
// one round.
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
	// Each text is quoted and cast, leaving it to DuckDB to parse it as the column's type. There
	// must be no more texts than columns, as columns[i] is not checked.
	std::string out = "(";
	for (size_t i = 0; i < texts.size(); i++) {
		if (i) {
			out += ", ";
		}
		// The leading control character tells a NULL from the ordinary text "NULL". The cast gives
		// the NULL a type, so a VALUES column made only of NULLs still has the column's type.
		if (texts[i] == "\x01NULL") {
			out += "CAST(NULL AS " + columns[i].type.ToString() + ")";
		} else {
			out += "CAST(" + QuoteLiteral(texts[i]) + " AS " + columns[i].type.ToString() + ")";
		}
	}
	return out + ")";
}

namespace {

//! The generated columns' expressions of a base table as the running transaction sees it, in its column order (empty
//! for a stored column).
std::vector<std::string> GeneratedExpressions(ClientContext &context, const std::string &table) {
	std::vector<std::string> out;
	auto entry = duckdb::Catalog::GetEntry<TableCatalogEntry>(context, INVALID_CATALOG, INVALID_SCHEMA, table,
	                                                          OnEntryNotFound::RETURN_NULL);
	if (entry) {
		for (auto &column : entry->GetColumns().Logical()) {
			out.push_back(column.Generated() ? column.GeneratedExpression().ToString() : std::string());
		}
	}
	return out;
}

} // namespace

// Compares two sights of one table: context sees the running transaction's columns, while con, a
// connection of its own, sees the committed ones. Returns a select list when names and types
// agree, and an empty string when the table is missing on either side or differs.
std::string CommittedColumns(ClientContext &context, Connection &con, const std::string &catalog,
                             const std::string &table) {
	auto columns = TableColumns(context, table);
	auto generated = GeneratedExpressions(context, table);
	if (columns.empty() || generated.size() != columns.size()) {
		return std::string();
	}
	std::string list;
	for (size_t i = 0; i < columns.size(); i++) {
		auto name = QuoteIdent(columns[i].name);
		list += (i ? ", " : "") +
		        (generated[i].empty() ? name : "CAST(NULL AS " + columns[i].type.ToString() + ") AS " + name);
	}
	// LIMIT 0 has the names and types bound without fetching rows. Plain Query is used because an
	// error, such as an unknown table or column, is an answer here and not a failure.
	auto probe = con.Query("SELECT " + list + " FROM " + catalog + ".main." + QuoteIdent(table) + " LIMIT 0");
	if (probe->HasError() || probe->types.size() != columns.size()) {
		return std::string();
	}
	for (size_t i = 0; i < columns.size(); i++) {
		if (probe->types[i] != columns[i].type) {
			return std::string();
		}
	}
	return list;
}

// Builds the query that reads a base table as committed rows plus overlay. An empty string means
// that there is nothing to shadow and the table can be read directly, which is what both callers
// take it for.
std::string ShadowSql(ClientContext &context, Connection &con, View &view, const std::string &catalog,
                      const std::string &lower) {
	auto overlay = view.overlay.find(lower);
	auto found = view.base_tables.find(lower);
	if (overlay == view.overlay.end() || found == view.base_tables.end()) {
		return std::string();
	}
	auto &table = found->second;
	auto columns = TableColumns(context, table);
	if (columns.empty()) {
		return std::string();
	}
	auto list = CommittedColumns(context, con, catalog, table);
	// An empty overlay changes nothing only if the committed table has the same columns. If it
	// does not, the shadow is still needed, and reads as an empty table of the new shape.
	if (overlay->second.empty() && !list.empty()) {
		return std::string();
	}
	// A generated column reads as NULL in the rows compared and is computed again over the rows that result.
	auto generated = GeneratedExpressions(context, table);
	generated.resize(columns.size());
	std::string added, removed;
	for (auto &row : overlay->second) {
		if (row.first.size() != columns.size()) {
			continue;
		}
		auto texts = row.first;
		for (size_t i = 0; i < texts.size(); i++) {
			if (!generated[i].empty()) {
				texts[i] = "\x01NULL";
			}
		}
		// A positive mark is a row added by the transaction, any other a row removed.
		auto &target = row.second > 0 ? added : removed;
		target += (target.empty() ? "" : ", ") + RowLiteral(texts, columns);
	}
	std::string names, typed, computed;
	bool any_generated = false;
	for (size_t i = 0; i < columns.size(); i++) {
		auto name = QuoteIdent(columns[i].name);
		names += (i ? ", " : "") + name;
		typed += (i ? ", " : "") + std::string("CAST(NULL AS ") + columns[i].type.ToString() + ") AS " + name;
		computed += (i ? ", " : "") + (generated[i].empty() ? "s." + name : "(" + generated[i] + ") AS " + name);
		any_generated = any_generated || !generated[i].empty();
	}
	std::string shadow;
	if (list.empty()) {
		// The transaction made the table again with other columns: its rows are the overlay's alone.
		shadow = added.empty() ? "(SELECT " + typed + " LIMIT 0)"
		                       : "(SELECT * FROM (VALUES " + added + ") AS v(" + names + "))";
	} else {
		shadow = "(SELECT " + list + " FROM " + catalog + ".main." + QuoteIdent(table) + ")";
		// Removal comes before addition. Committed rows 1 and 2 with 2 removed and 3 added read as
		// 1 and 3. EXCEPT and UNION treat NULLs as equal, so the blanked generated columns do not
		// hinder a match, and both drop duplicates, so the table then reads as a set.
		if (!removed.empty()) {
			shadow = "(" + shadow + " EXCEPT SELECT * FROM (VALUES " + removed + "))";
		}
		if (!added.empty()) {
			shadow = "(" + shadow + " UNION SELECT * FROM (VALUES " + added + "))";
		}
	}
	return "SELECT " + (any_generated ? computed : std::string("*")) + " FROM " + shadow + " AS s";
}

// Tells for each given row whether the committed table holds it, with one query for all of them.
// The result is either as long as rows or empty when the committed columns differ, so callers must
// loop over the result's size and then settle nothing.
std::vector<bool> ShownRows(ClientContext &context, Connection &con, const std::string &catalog,
                            const std::string &table, const std::vector<Column> &columns,
                            const std::vector<const std::vector<std::string> *> &rows) {
	if (CommittedColumns(context, con, catalog, table).empty()) {
		return std::vector<bool>(); // the committed table is not the one this transaction sees
	}
	std::vector<bool> shown(rows.size(), false);
	if (rows.empty()) {
		return shown;
	}
	// A generated column's value follows the others (a row compared holds NULL there).
	auto generated = GeneratedExpressions(context, table);
	generated.resize(columns.size());
	// Each row carries its index, so that the answer can be matched back to rows. The match starts
	// from "true" so that each term can begin with AND, and the names v0, v1 and so on are
	// independent of the table's column names.
	std::string values, names = "\"__lumo_row\"", match = "true";
	for (size_t c = 0; c < columns.size(); c++) {
		auto name = QuoteIdent("v" + std::to_string(c));
		names += ", " + name;
		if (generated[c].empty()) {
			match += " AND t." + QuoteIdent(columns[c].name) + " IS NOT DISTINCT FROM v." + name;
		}
	}
	for (size_t i = 0; i < rows.size(); i++) {
		// The literal's opening parenthesis is cut off so that the index joins the same tuple: a
		// row holding 7 at index 0 becomes (0, CAST('7' AS INTEGER)).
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
	// Tells DeltaBoolean that its row slots describe older contents. RowSlots::Follow by itself
	// notices only that the rows became fewer, not that they were replaced.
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
		auto shadow = ShadowSql(context, con, view, catalog, entry.first);
		if (!shadow.empty()) {
			// A temp table is found before the table of the same name in main, so the rules and
			// the body read the shadow with their SQL unchanged. Indexing base_tables adds no
			// entry, since ShadowSql returns an empty string for a name it lacks.
			RunChecked(con, ctx, "CREATE TEMP TABLE " + QuoteIdent(view.base_tables[entry.first]) + " AS " + shadow);
		}
	}
	auto quoted_view = QuoteIdent(view.name);
	RunChecked(con, ctx, "CREATE TEMP TABLE " + quoted_view + " (" + key_defs + ")");
	for (auto &rule : view.rules) {
		RunChecked(con, ctx, "INSERT INTO " + quoted_view + " SELECT DISTINCT * FROM (" + rule + ") AS r");
	}
	auto max_iterations = MaxIterations(context);
	auto fixpoint = [&](int64_t round) {
		if (round >= max_iterations) {
			ThrowInvalid("incremental view \"" + view.name + "\" did not reach its fixpoint");
		}
	};
	auto contents = quoted_view;
	if (BodyLinearInView(context, con, view)) {
		// Semi-naive: the body reads the view as the rows the last round added (the rules' rows first); the rows it
		// derives that the contents lack are the next round's.
		auto all = QuoteIdent(ALL_ROWS), next = QuoteIdent(NEXT_ROWS);
		for (auto &name : {all, next}) {
			RunChecked(con, ctx, "CREATE TEMP TABLE " + name + " (" + key_defs + ")");
		}
		RunChecked(con, ctx, "INSERT INTO " + all + " SELECT * FROM " + quoted_view);
		std::string matches;
		for (auto &key : view.keys) {
			matches += (matches.empty() ? "" : " AND ") + std::string("a.") + QuoteIdent(key.name) +
			           " IS NOT DISTINCT FROM n." + QuoteIdent(key.name);
		}
		// NULL keys must match here: with plain equality a derived row holding a NULL would count
		// as new in every round and the loop would run to its limit.
		auto step = "INSERT INTO " + next + " SELECT DISTINCT * FROM (" + view.body_sql + ") AS n(" + key_list +
		            ") WHERE NOT EXISTS (SELECT 1 FROM " + all + " AS a WHERE " + matches + ")";
		for (int64_t round = 0;; round++) {
			fixpoint(round);
			// An INSERT returns the number of rows it added, and a round that adds none is the
			// fixpoint.
			if (RunChecked(con, ctx, step)->GetValue(0, 0).GetValue<int64_t>() == 0) {
				break;
			}
			// The new rows must reach both tables before next is emptied. For paths over edges
			// 1-2, 2-3 and 3-4, the rules give three pairs, round 0 adds (1,3) and (2,4), round 1
			// adds (1,4) and round 2 adds nothing.
			RunChecked(con, ctx, "DELETE FROM " + quoted_view);
			RunChecked(con, ctx, "INSERT INTO " + quoted_view + " SELECT * FROM " + next);
			RunChecked(con, ctx, "INSERT INTO " + all + " SELECT * FROM " + next);
			RunChecked(con, ctx, "DELETE FROM " + next);
		}
		contents = all;
	} else {
		// Here the body reads the whole contents in each round, which holds for bodies that name
		// the view several times or are not monotone in form. EXCEPT drops the rows already held,
		// so the count still falls to zero at the fixpoint.
		auto step = "INSERT INTO " + quoted_view + " SELECT * FROM (" + view.body_sql +
		            ") AS r EXCEPT SELECT * FROM " + quoted_view;
		for (int64_t round = 0;; round++) {
			fixpoint(round);
			if (RunChecked(con, ctx, step)->GetValue(0, 0).GetValue<int64_t>() == 0) {
				break;
			}
		}
	}
	// Two rules may have inserted the same row, as their DISTINCT works within one rule only.
	auto result = RunChecked(con, ctx, "SELECT DISTINCT " + key_list + " FROM " + contents);
	// Replaced only after the evaluation's rounds are done, so an error in them leaves the earlier
	// rows in place.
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
				// A row of another width cannot be compared with the table as it now stands, and
				// ShadowSql passes over it as well.
				it = entry.second.erase(it);
				continue;
			}
			rows.push_back(&it->first);
			++it;
		}
		auto shown = ShownRows(context, con, catalog, found->second, columns, rows);
		for (size_t i = 0; i < shown.size(); i++) {
			auto mark = entry.second.find(*rows[i]);
			// An added row is settled once the table shows it, a removed one once the table no
			// longer does. A mark that still disagrees stays, because the next evaluation needs it
			// to shadow the table.
			if (shown[i] == (mark->second > 0)) {
				entry.second.erase(mark);
			}
		}
	}
	view.pending.clear();
	view.stale = false;
}

// Brings a view up to date before it is read, by the cheapest way that applies: a select view has
// its own refresh, a current Boolean view with pending rows tries the delta, and what is stale is
// evaluated in full.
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
			// An error in the delta is not reported, as the full evaluation that follows replaces
			// the rows and raises any error that persists.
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
	// The recomputation replaces derived as a whole without going through SetDerived, so no
	// changed keys are recorded from which the kept rows could be patched.
	ClearKeptRows(view);
	if (view.kind == Kind::TROPICAL) {
		RecomputeTropical(view);
	} else {
		RecomputeReal("lumo_fivm_view", view, MaxIterations(context));
	}
	// Cleared last: if RecomputeReal throws, the view stays stale and the next read tries again.
	view.stale = false;
}

} // namespace ivm
} // namespace lumo
