// lumo: assembling a planned problem into one linear program. The plan's queries run on short-lived connections
// (committed data, plan_reads.cpp); their rows become columns, rows and coefficients, which linear_rows.cpp then lays out as the
// program's linear rows.
#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/solver/linear_program.hpp"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <exception>
#include <functional>
#include <iterator>
#include <thread>

namespace lumo {

using namespace duckdb;

namespace {

//! One chunk of a plan query, whose columns are VARCHAR key texts and DOUBLE numbers (the plan casts them).
struct Rows {
	std::vector<UnifiedVectorFormat> formats;
	bool IsNull(size_t c, idx_t r) const {
		auto &f = formats[c];
		return !f.validity.RowIsValid(f.sel->get_index(r));
	}
	std::string Text(size_t c, idx_t r) const {
		auto &f = formats[c];
		return UnifiedVectorFormat::GetData<string_t>(f)[f.sel->get_index(r)].GetString();
	}
	//! The text in place (valid while the chunk is).
	std::string_view View(size_t c, idx_t r) const {
		auto &f = formats[c];
		auto &text = UnifiedVectorFormat::GetData<string_t>(f)[f.sel->get_index(r)];
		return std::string_view(text.GetData(), text.GetSize());
	}
	//! Appends the text to `out` (a buffer reused across rows, so that a look-up allocates nothing).
	void AppendText(size_t c, idx_t r, std::string &out) const {
		auto &f = formats[c];
		auto &text = UnifiedVectorFormat::GetData<string_t>(f)[f.sel->get_index(r)];
		out.append(text.GetData(), text.GetSize());
	}
	//! A number; NULL (missing data) counts as 0.
	double Number(size_t c, idx_t r) const {
		auto &f = formats[c];
		auto idx = f.sel->get_index(r);
		return f.validity.RowIsValid(idx) ? UnifiedVectorFormat::GetData<double>(f)[idx] : 0.0;
	}
};

//! How many rows ahead of the one read `ahead` is called: far enough for a fetched slot to arrive in time.
constexpr idx_t FETCH_AHEAD = 16;

//! Calls `f` for every row of the query; `expect` first learns how many rows there are (to size the maps filled),
//! and `ahead` sees each row a few rows before `f` does (to fetch what its look-ups will read).
template <class F>
void ForEachRow(PlanQueries &queries, const std::string &context, const std::string &sql, F f,
                const std::function<void(idx_t)> &expect = nullptr,
                const std::function<void(const Rows &, idx_t)> &ahead = nullptr) {
	auto result = queries.Take(context, sql);
	if (expect) {
		expect(result->RowCount());
	}
	Rows rows;
	for (auto &chunk : result->Collection().Chunks()) {
		rows.formats.resize(chunk.ColumnCount());
		for (idx_t c = 0; c < chunk.ColumnCount(); c++) {
			chunk.data[c].ToUnifiedFormat(chunk.size(), rows.formats[c]);
		}
		if (!ahead) {
			for (idx_t r = 0; r < chunk.size(); r++) {
				f(rows, r);
			}
			continue;
		}
		for (idx_t r = 0; r < std::min(FETCH_AHEAD, chunk.size()); r++) {
			ahead(rows, r);
		}
		for (idx_t r = 0; r < chunk.size(); r++) {
			if (r + FETCH_AHEAD < chunk.size()) {
				ahead(rows, r + FETCH_AHEAD);
			}
			f(rows, r);
		}
	}
}

//! A type the solver reads as a number (a flag reads as 0 or 1).
bool IsNumber(const LogicalType &type) {
	return type.IsNumeric() || type.id() == LogicalTypeId::BOOLEAN || type.id() == LogicalTypeId::SQLNULL;
}

//! Refuses a query whose number columns are not numbers, naming the properties that hold something else.
void CheckNumbers(Connection &con, const NumberCheck &check, const std::string &what) {
	if (check.uncast_sql.empty() || check.columns.empty()) {
		return;
	}
	auto prepared = con.Prepare(check.uncast_sql);
	std::string failure = prepared->HasError() ? prepared->GetError() : std::string();
	vector<LogicalType> types;
	if (failure.empty()) {
		types = prepared->GetTypes();
	}
	for (auto &column : check.columns) {
		if (failure.empty() && column.column < types.size() && IsNumber(types[column.column])) {
			continue;
		}
		std::string texts, names;
		for (auto &read : column.reads) {
			names += (names.empty() ? "" : ", ") + read.name;
			auto probe = con.Prepare(read.probe_sql);
			if (probe->HasError() || probe->GetTypes().empty() || IsNumber(probe->GetTypes()[0])) {
				continue;
			}
			texts += (texts.empty() ? "" : ", ") + read.name + " (" + probe->GetTypes()[0].ToString() + ")";
		}
		if (!texts.empty()) {
			ThrowInvalid("lumo_solve_prescriptive: " + what + " reads " + texts +
			             " as a number; the solver takes numbers only: declare the property as Float or Integer and "
			             "store numbers in it (text is not converted)");
		}
		if (failure.empty()) {
			ThrowInvalid("lumo_solve_prescriptive: " + what + " has a " + types[column.column].ToString() +
			             " value where a number belongs" + (names.empty() ? "" : " (it reads " + names + ")") +
			             "; the solver takes numbers only");
		}
	}
	if (!failure.empty()) {
		ThrowInvalid("lumo_solve_prescriptive: " + what + ": " + failure);
	}
}

const std::string &ScopeKey(const Rows &rows, idx_t r, size_t columns) {
	thread_local std::string key;
	key.clear();
	for (size_t c = 0; c < columns; c++) {
		if (c) {
			key += '\x1f';
		}
		if (rows.IsNull(c, r)) {
			key += '\x1e';
		} else {
			rows.AppendText(c, r, key);
		}
	}
	return key;
}

//! " (it reads Concept.member, ...)" for a number column of a query, or "" when the plan names no member for it.
std::string ReadsOf(const NumberCheck &check, size_t column) {
	std::string names;
	for (auto &number : check.columns) {
		if (number.column != column) {
			continue;
		}
		for (auto &read : number.reads) {
			names += (names.empty() ? "" : ", ") + read.name;
		}
	}
	return names.empty() ? names : " (it reads " + names + ")";
}

//! "NaN" or "an infinite" for a number that is not finite.
std::string NotFinite(double value) {
	return std::isnan(value) ? "a NaN" : "an infinite";
}

//! The row's scope key, as a message says it.
std::string WhereKeyed(const Rows &chunk, idx_t r, const PlannedQuery &q) {
	auto where = ScopeKey(chunk, r, q.scope_columns);
	std::replace(where.begin(), where.end(), '\x1f', ',');
	std::replace(where.begin(), where.end(), '\x1e', '?');
	return where.empty() ? std::string() : " for the row keyed " + where;
}

//! Adds the terms of one result row to `row`, or to the objective when `row` is null.
void AddTerms(const Rows &chunk, idx_t r, const PlannedQuery &q, LinearProgram &m, InstanceRow *row,
              const std::string &what) {
	for (auto &t : q.terms) {
		double coef = chunk.Number(t.coef_column, r);
		if (t.var >= 0 && !chunk.IsNull(t.key_column, r)) {
			// Missing data is not a coefficient of 0, and HiGHS takes finite coefficients only: say where it is
			// rather than solve a different model.
			if (chunk.IsNull(t.coef_column, r)) {
				ThrowInvalid("lumo_solve_prescriptive: " + what + " has a NULL coefficient for the decision variable "
				             "instance " + chunk.Text(t.key_column, r) + ReadsOf(q.numbers, t.coef_column) +
				             "; fill in the data or filter those rows out");
			}
			if (!std::isfinite(coef)) {
				ThrowInvalid("lumo_solve_prescriptive: " + what + " has " + NotFinite(coef) +
				             " coefficient for the decision variable instance " + chunk.Text(t.key_column, r) +
				             ReadsOf(q.numbers, t.coef_column) +
				             "; the solver takes finite numbers only: fix the data or filter those rows out");
			}
		}
		if (t.var < 0) {
			if (!t.null_is_zero && chunk.IsNull(t.coef_column, r)) {
				ThrowInvalid("lumo_solve_prescriptive: " + what + " reads a NULL value from its data" +
				             WhereKeyed(chunk, r, q) + ReadsOf(q.numbers, t.coef_column) +
				             "; fill in the data or filter those rows out");
			}
			// An infinite constant may lift a constraint's bound (x <= +inf); anything else about it, and NaN
			// always, is refused here or when the row is laid out.
			if (std::isnan(coef) || (!std::isfinite(coef) && !row)) {
				ThrowInvalid("lumo_solve_prescriptive: " + what + " reads " + NotFinite(coef) + " value from its data" +
				             WhereKeyed(chunk, r, q) + ReadsOf(q.numbers, t.coef_column) +
				             "; the solver takes finite numbers only: fix the data or filter those rows out");
			}
			if (!std::isfinite(coef) && row->infinite_read.empty()) {
				row->infinite_read = WhereKeyed(chunk, r, q) + ReadsOf(q.numbers, t.coef_column);
			}
			if (row) {
				(t.part ? row->ante_constant : row->constant) += coef;
			} else {
				m.offset += coef;
			}
			continue;
		}
		if (chunk.IsNull(t.key_column, r)) {
			continue;
		}
		auto key = chunk.View(t.key_column, r);
		HighsInt column = -1;
		for (auto v : m.var_siblings[static_cast<size_t>(t.var)]) {
			column = m.var_columns[v].Find(key, m.col_key);
			if (column >= 0) {
				break;
			}
		}
		if (column < 0) {
			continue; // not an instance of the variable (its filters leave this row out)
		}
		if (row) {
			(t.part ? row->ante_coefs : row->coefs).emplace_back(column, coef);
		} else {
			m.col_cost[static_cast<size_t>(column)] += coef;
		}
	}
}

//! Fetches ahead the index slots that AddTerms will look the row's variable keys up in.
std::function<void(const Rows &, idx_t)> FetchTermKeys(const PlannedQuery &q, const LinearProgram &m) {
	return [&q, &m](const Rows &chunk, idx_t r) {
		for (auto &t : q.terms) {
			if (t.var < 0 || chunk.IsNull(t.key_column, r)) {
				continue;
			}
			auto key = chunk.View(t.key_column, r);
			for (auto v : m.var_siblings[static_cast<size_t>(t.var)]) {
				m.var_columns[v].Prefetch(key);
			}
		}
	};
}

//! The reported key of a row: its text, and whether it is NULL (a NULL key is never the same as "").
std::pair<std::string, bool> ReportKey(const Rows &chunk, idx_t r, const PlannedQuery &q) {
	if (q.report_key < 0) {
		return {std::string(), false};
	}
	auto report = static_cast<size_t>(q.report_key);
	if (chunk.IsNull(report, r)) {
		return {std::string(), true};
	}
	return {chunk.Text(report, r), false};
}

void SetReportKey(InstanceRow &row, const Rows &chunk, idx_t r, const PlannedQuery &q) {
	auto key = ReportKey(chunk, r, q);
	row.key = std::move(key.first);
	row.key_null = key.second;
}

//! Adds the query's terms into rows, kept in `out` (or into the objective when `rows` is null).
void ReadTerms(PlanQueries &queries, const PlannedQuery &q, LinearProgram &m, std::vector<InstanceRow> &out,
               size_t constraint, std::unordered_map<std::string, size_t> *rows, bool create_rows,
               const std::string &what) {
	ForEachRow(queries, "lumo_solve_prescriptive", q.sql, [&](const Rows &chunk, idx_t r) {
		InstanceRow *row = nullptr;
		if (rows) {
			const auto &scope = ScopeKey(chunk, r, q.scope_columns);
			auto found = rows->find(scope);
			if (found == rows->end()) {
				if (!create_rows) {
					return; // a binding outside the constraint's scope
				}
				InstanceRow fresh;
				fresh.constraint = constraint;
				SetReportKey(fresh, chunk, r, q);
				found = rows->emplace(scope, out.size()).first;
				out.push_back(std::move(fresh));
			}
			row = &out[found->second];
		}
		AddTerms(chunk, r, q, m, row, what);
	}, [&](idx_t count) {
		if (rows && create_rows) {
			rows->reserve(rows->size() + count);
			out.reserve(out.size() + count);
		}
	}, FetchTermKeys(q, m));
}

//! A constraint over the groups of a sum's per(...) keys: one row per (scope binding, group) that has rows; the
//! terms outside the grouped sums are read per scope binding and belong to each of its groups.
void ReadGrouped(PlanQueries &queries, const PlannedConstraint &plan, LinearProgram &m, std::vector<InstanceRow> &out,
                 size_t constraint) {
	auto what = "constraint " + plan.name;
	std::unordered_map<std::string, InstanceRow> base;
	bool has_base = false;
	for (auto &q : plan.queries) {
		if (q.group_columns) {
			continue;
		}
		has_base = true;
		ForEachRow(queries, "lumo_solve_prescriptive", q.sql, [&](const Rows &chunk, idx_t r) {
			auto &row = base[ScopeKey(chunk, r, q.scope_columns)];
			row.constraint = constraint;
			AddTerms(chunk, r, q, m, &row, what);
		}, [&](idx_t count) { base.reserve(base.size() + count); }, FetchTermKeys(q, m));
	}
	std::unordered_map<std::string, size_t> rows;
	for (auto &q : plan.queries) {
		if (!q.group_columns) {
			continue;
		}
		ForEachRow(queries, "lumo_solve_prescriptive", q.sql, [&](const Rows &chunk, idx_t r) {
			auto found = rows.find(ScopeKey(chunk, r, q.scope_columns));
			if (found == rows.end()) {
				// Copied before the look-up of its binding reuses the key buffer.
				std::string identity = ScopeKey(chunk, r, q.scope_columns);
				InstanceRow fresh;
				if (has_base) {
					auto binding = base.find(ScopeKey(chunk, r, q.scope_columns - q.group_columns));
					if (binding == base.end()) {
						return; // a binding outside the constraint's scope
					}
					fresh = binding->second;
				}
				fresh.constraint = constraint;
				SetReportKey(fresh, chunk, r, q);
				found = rows.emplace(identity, out.size()).first;
				out.push_back(std::move(fresh));
			}
			AddTerms(chunk, r, q, m, &out[found->second], what);
		}, [&](idx_t count) { rows.reserve(rows.size() + count); }, FetchTermKeys(q, m));
	}
}

//! Runs read(0) ... read(count - 1) on up to `readers` threads (the caller's included); a failure is that of the
//! lowest index that failed, as when they run one after the other.
void ReadInOrder(size_t count, size_t readers, const std::function<void(size_t)> &read) {
	std::vector<std::exception_ptr> failures(count);
	std::atomic<size_t> next {0};
	auto work = [&]() {
		for (auto i = next++; i < count; i = next++) {
			try {
				read(i);
			} catch (...) {
				failures[i] = std::current_exception();
			}
		}
	};
	std::vector<std::thread> helpers;
	for (size_t t = 1; t < std::min(count, readers); t++) {
		helpers.emplace_back(work);
	}
	work();
	for (auto &helper : helpers) {
		helper.join();
	}
	for (auto &failure : failures) {
		if (failure) {
			std::rethrow_exception(failure);
		}
	}
}

} // namespace

namespace {

auto HashOfColumn(const std::vector<std::string> &texts) {
	return [&texts](uint32_t column) { return KeyProbe::Of(std::string_view(texts[column])).hash; };
}

} // namespace

void KeyIndex::Reserve(size_t wanted, const std::vector<std::string> &texts) {
	slots.Reserve(wanted, HashOfColumn(texts));
}

void KeyIndex::Prefetch(std::string_view key) const {
	slots.Prefetch(KeyProbe::Of(key));
}

HighsInt KeyIndex::Find(std::string_view key, const std::vector<std::string> &texts) const {
	auto column = slots.Find(KeyProbe::Of(key), [&](uint32_t id) { return texts[id] == key; });
	return column == NO_KEY ? -1 : static_cast<HighsInt>(column);
}

void KeyIndex::Insert(HighsInt column, const std::vector<std::string> &texts) {
	if (static_cast<uint64_t>(column) >= NO_KEY) {
		ThrowInvalid("lumo_solve_prescriptive: too many variable instances");
	}
	auto &key = texts[static_cast<size_t>(column)];
	slots.Insert(KeyProbe::Of(std::string_view(key)), static_cast<uint32_t>(column),
	             [&](uint32_t id) { return texts[id] == key; }, HashOfColumn(texts));
}

//! Reads the program: a column per variable instance (its bounds, type and key), the constraints' rows and the
//! objective's terms, each by its planned queries, once every number they read is checked.
static void ReadProgram(PlanQueries &queries, const PlannedProblem &plan, LinearProgram &m) {
	m.var_columns.resize(plan.variables.size());
	m.var_siblings.resize(plan.variables.size());
	for (size_t v = 0; v < plan.variables.size(); v++) {
		for (size_t w = 0; w < plan.variables.size(); w++) {
			if (plan.variables[w].member == plan.variables[v].member) {
				m.var_siblings[v].push_back(w);
			}
		}
	}
	// Every number the solve reads is checked before any of its queries runs.
	auto &con = queries.Checks();
	for (auto &var : plan.variables) {
		CheckNumbers(con, var.numbers, "variable " + var.name);
	}
	for (auto &con_plan : plan.constraints) {
		for (auto &q : con_plan.queries) {
			CheckNumbers(con, q.numbers, "constraint " + con_plan.name);
		}
	}
	for (auto &q : plan.objective) {
		CheckNumbers(con, q.numbers, "the objective");
	}
	queries.Expect(plan);
	for (auto &var : plan.variables) {
		if (std::isnan(var.lower_constant) || std::isnan(var.upper_constant) || var.lower_constant == INFINITY ||
		    var.upper_constant == -INFINITY) {
			ThrowInvalid("lumo_solve_prescriptive: variable " + var.name + " has a bound no value can meet (" +
			             std::to_string(var.lower_constant) + " to " + std::to_string(var.upper_constant) +
			             "); give a number or an open side (-inf below, inf above)");
		}
	}
	for (size_t v = 0; v < plan.variables.size(); v++) {
		auto &var = plan.variables[v];
		ForEachRow(queries, "lumo_solve_prescriptive: variable " + var.name, var.instance_sql, [&](const Rows &chunk,
		                                                                                      idx_t r) {
			if (chunk.IsNull(0, r)) {
				return;
			}
			auto text = chunk.View(0, r);
			if (m.var_columns[v].Find(text, m.col_key) >= 0) {
				return; // one variable per instance
			}
			for (auto w : m.var_siblings[v]) {
				if (w != v && m.var_columns[w].Find(text, m.col_key) >= 0) {
					ThrowInvalid("lumo_solve_prescriptive: variables " + plan.variables[w].name + " and " + var.name +
					             " are declared over the same property and both take its instance " +
					             std::string(text) + "; give their solve_for calls disjoint where= filters");
				}
			}
			double lower = var.lower_constant, upper = var.upper_constant;
			auto bound = [&](int column, const char *which) {
				auto c = static_cast<size_t>(column);
				if (chunk.IsNull(c, r)) {
					// A missing bound is not an infinite one: say where it is rather than solve a different model.
					ThrowInvalid("lumo_solve_prescriptive: variable " + var.name + " has a NULL " + which +
					             " bound for its instance " + std::string(text) +
					             "; fill in the data or filter those rows out");
				}
				double value = chunk.Number(c, r);
				// An infinite bound on its own side is no bound; NaN, or one that shuts out every value, is refused.
				bool open_side = std::string(which) == "lower" ? value == -INFINITY : value == INFINITY;
				if (!std::isfinite(value) && !open_side) {
					ThrowInvalid("lumo_solve_prescriptive: variable " + var.name + " has " + NotFinite(value) + " " +
					             which + " bound for its instance " + std::string(text) + ReadsOf(var.numbers, c) +
					             "; the solver takes a number or an open side (-inf below, inf above): fix the "
					             "data or filter those rows out");
				}
				return value;
			};
			if (var.lower_column >= 0) {
				lower = bound(var.lower_column, "lower");
			}
			if (var.upper_column >= 0) {
				upper = bound(var.upper_column, "upper");
			}
			if (var.binary) {
				lower = std::max(lower, 0.0);
				upper = std::min(upper, 1.0);
			}
			m.col_lower.push_back(lower);
			m.col_upper.push_back(upper);
			m.col_cost.push_back(0);
			m.integrality.push_back(var.integer ? highs::INTEGER : highs::CONTINUOUS);
			m.col_var.push_back(v);
			m.col_key.emplace_back(text);
			m.var_columns[v].Insert(static_cast<HighsInt>(m.col_key.size() - 1), m.col_key);
		}, [&](idx_t count) {
			m.var_columns[v].Reserve(count, m.col_key);
			auto total = m.col_lower.size() + count;
			for (auto *column : {&m.col_lower, &m.col_upper, &m.col_cost}) {
				column->reserve(total);
			}
			m.integrality.reserve(total);
			m.col_var.reserve(total);
			m.col_key.reserve(total);
		}, [&](const Rows &chunk, idx_t r) {
			if (!chunk.IsNull(0, r)) {
				m.var_columns[v].Prefetch(chunk.View(0, r));
			}
		});
	}
	// The constraints' rows and the objective's terms are read side by side, each constraint into rows of its own,
	// laid out in constraint order as one reading after the other would number them.
	std::vector<std::vector<InstanceRow>> parts(plan.constraints.size());
	m.distinct_keys.assign(plan.constraints.size(), false);
	for (size_t c = 0; c < plan.constraints.size(); c++) {
		// A row per scope binding, whose key is the binding's one column (or a single row): every key is its row's.
		auto &con_plan = plan.constraints[c];
		m.distinct_keys[c] = !con_plan.grouped && (!con_plan.has_scope || (!con_plan.queries.empty() &&
		                                                                     con_plan.queries[0].scope_columns == 1 &&
		                                                                     con_plan.queries[0].report_key == 0));
	}
	ReadInOrder(plan.constraints.size() + 1, queries.Readers(), [&](size_t c) {
		if (c == plan.constraints.size()) {
			std::vector<InstanceRow> no_rows; // the objective's terms go to the columns' costs
			for (auto &q : plan.objective) {
				ReadTerms(queries, q, m, no_rows, 0, nullptr, false, "the objective");
			}
			return;
		}
		auto &con_plan = plan.constraints[c];
		auto &out = parts[c];
		if (con_plan.grouped) {
			ReadGrouped(queries, con_plan, m, out, c);
			return;
		}
		std::unordered_map<std::string, size_t> rows;
		if (!con_plan.has_scope) {
			// No scope variables: exactly one row.
			InstanceRow row;
			row.constraint = c;
			rows.emplace("", out.size());
			out.push_back(std::move(row));
		}
		for (size_t q = 0; q < con_plan.queries.size(); q++) {
			ReadTerms(queries, con_plan.queries[q], m, out, c, &rows, q == 0, "constraint " + con_plan.name);
		}
	});
	size_t total = 0;
	for (auto &part : parts) {
		total += part.size();
	}
	m.rows.reserve(total);
	for (auto &part : parts) {
		std::move(part.begin(), part.end(), std::back_inserter(m.rows));
		part = std::vector<InstanceRow>();
	}
}

LinearProgram BuildLinearProgram(PlanQueries &queries, const PlannedProblem &plan) {
	LinearProgram m;
	ReadProgram(queries, plan, m);
	LinearizeRows(plan, m);
	return m;
}

} // namespace lumo
