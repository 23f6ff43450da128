// lumo: assembling a planned problem into one linear program. The plan's queries run on a short-lived connection
// (committed data); their rows become columns, rows and coefficients. Constraint forms that are not linear rows
// (!=, implications, all_different, special ordered sets) become linear rows over added binary columns, with big-M
// constants from the decision variables' bounds.
#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/solver/linear_program.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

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
void ForEachRow(Connection &con, const std::string &context, const std::string &sql, F f,
                const std::function<void(idx_t)> &expect = nullptr,
                const std::function<void(const Rows &, idx_t)> &ahead = nullptr) {
	auto result = RunChecked(con, context, sql);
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

//! Adds the query's terms into rows (or the objective when `rows` is null).
void ReadTerms(Connection &con, const PlannedQuery &q, LinearProgram &m, size_t constraint,
               std::unordered_map<std::string, size_t> *rows, bool create_rows, const std::string &what) {
	ForEachRow(con, "lumo_solve_prescriptive", q.sql, [&](const Rows &chunk, idx_t r) {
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
				found = rows->emplace(scope, m.rows.size()).first;
				m.rows.push_back(std::move(fresh));
			}
			row = &m.rows[found->second];
		}
		AddTerms(chunk, r, q, m, row, what);
	}, [&](idx_t count) {
		if (rows && create_rows) {
			rows->reserve(rows->size() + count);
			m.rows.reserve(m.rows.size() + count);
		}
	}, FetchTermKeys(q, m));
}

//! A constraint over the groups of a sum's per(...) keys: one row per (scope binding, group) that has rows; the
//! terms outside the grouped sums are read per scope binding and belong to each of its groups.
void ReadGrouped(Connection &con, const PlannedConstraint &plan, LinearProgram &m, size_t constraint) {
	auto what = "constraint " + plan.name;
	std::unordered_map<std::string, InstanceRow> base;
	bool has_base = false;
	for (auto &q : plan.queries) {
		if (q.group_columns) {
			continue;
		}
		has_base = true;
		ForEachRow(con, "lumo_solve_prescriptive", q.sql, [&](const Rows &chunk, idx_t r) {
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
		ForEachRow(con, "lumo_solve_prescriptive", q.sql, [&](const Rows &chunk, idx_t r) {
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
				found = rows.emplace(identity, m.rows.size()).first;
				m.rows.push_back(std::move(fresh));
			}
			AddTerms(chunk, r, q, m, &m.rows[found->second], what);
		}, [&](idx_t count) { rows.reserve(rows.size() + count); }, FetchTermKeys(q, m));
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
static void ReadProgram(Connection &con, const PlannedProblem &plan, LinearProgram &m) {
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
		ForEachRow(con, "lumo_solve_prescriptive: variable " + var.name, var.instance_sql, [&](const Rows &chunk,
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
	for (size_t c = 0; c < plan.constraints.size(); c++) {
		auto &con_plan = plan.constraints[c];
		if (con_plan.grouped) {
			ReadGrouped(con, con_plan, m, c);
			continue;
		}
		std::unordered_map<std::string, size_t> rows;
		if (!con_plan.has_scope) {
			// No scope variables: exactly one row.
			InstanceRow row;
			row.constraint = c;
			rows.emplace("", m.rows.size());
			m.rows.push_back(std::move(row));
		}
		for (size_t q = 0; q < con_plan.queries.size(); q++) {
			ReadTerms(con, con_plan.queries[q], m, c, &rows, q == 0, "constraint " + con_plan.name);
		}
	}
	for (auto &q : plan.objective) {
		ReadTerms(con, q, m, 0, nullptr, false, "the objective");
	}
}

namespace {

using Terms = std::vector<std::pair<HighsInt, double>>;

//! Lays the constraint instances out as linear rows: terms + constant (relation) 0. The other forms become linear
//! rows over added binary columns, with big-M constants from the columns' bounds.
class Linearizer {
public:
	explicit Linearizer(LinearProgram &m_p) : m(m_p) {
	}

	HighsInt AddColumn(double lower, double upper, bool integer) {
		m.col_lower.push_back(lower);
		m.col_upper.push_back(upper);
		m.col_cost.push_back(0);
		m.integrality.push_back(integer ? highs::INTEGER : highs::CONTINUOUS);
		m.col_var.push_back(AUXILIARY_COLUMN);
		m.col_key.emplace_back();
		return static_cast<HighsInt>(m.col_lower.size() - 1);
	}

	//! A row of the matrix, kept by row until ToColumnWise.
	int64_t AddRow(Terms coefs, double lower, double upper) {
		if (!std::is_sorted(coefs.begin(), coefs.end())) {
			std::sort(coefs.begin(), coefs.end());
		}
		m.a_start.push_back(static_cast<HighsInt>(m.a_index.size()));
		for (auto &entry : coefs) {
			if (entry.second != 0) {
				m.a_index.push_back(entry.first);
				m.a_value.push_back(entry.second);
			}
		}
		m.row_lower.push_back(lower);
		m.row_upper.push_back(upper);
		return static_cast<int64_t>(m.row_lower.size() - 1);
	}

	bool Integral(const Terms &coefs, double rhs) const {
		bool all = rhs == std::floor(rhs);
		for (auto &entry : coefs) {
			all = all && m.integrality[static_cast<size_t>(entry.first)] == highs::INTEGER &&
			      entry.second == std::floor(entry.second);
		}
		return all;
	}

	//! Bounds of sum(coef * x) over the columns' bounds; big-M forms need them finite.
	std::pair<double, double> Activity(const Terms &coefs, const std::string &what) const {
		double lo = 0, hi = 0;
		for (auto &entry : coefs) {
			double l = m.col_lower[static_cast<size_t>(entry.first)] * entry.second;
			double u = m.col_upper[static_cast<size_t>(entry.first)] * entry.second;
			lo += std::min(l, u);
			hi += std::max(l, u);
		}
		if (!std::isfinite(lo) || !std::isfinite(hi)) {
			ThrowInvalid("lumo_solve_prescriptive: " + what +
			             " needs finite lower and upper bounds on its decision variables");
		}
		return std::make_pair(lo, hi);
	}

	//! The terms by column, each column's coefficients added up in the order read.
	static Terms SortedTerms(const Terms &coefs) {
		auto out = coefs;
		auto by_column = [](const std::pair<HighsInt, double> &a, const std::pair<HighsInt, double> &b) {
			return a.first < b.first;
		};
		// Terms read in column order (the usual case) need no sorting.
		if (!std::is_sorted(out.begin(), out.end(), by_column)) {
			std::stable_sort(out.begin(), out.end(), by_column);
		}
		size_t kept = 0;
		for (size_t i = 0; i < out.size(); i++) {
			if (kept && out[kept - 1].first == out[i].first) {
				out[kept - 1].second += out[i].second;
			} else {
				out[kept++] = out[i];
			}
		}
		out.resize(kept);
		return out;
	}

	//! a != b over terms: either below by a step or above by a step, chosen by a binary.
	void NotEqual(const Terms &coefs, double constant, const std::string &what) {
		double step = Integral(coefs, -constant) ? 1.0 : 1e-6;
		auto range = Activity(coefs, what);
		double lo = range.first + constant, hi = range.second + constant;
		auto y = AddColumn(0, 1, true);
		// terms + constant <= -step + (hi + step) * y ; terms + constant >= step - (step - lo) * (1 - y)
		auto below = coefs;
		below.emplace_back(y, -(hi + step));
		AddRow(below, -INFINITY, -step - constant);
		auto above = coefs;
		above.emplace_back(y, -(step - lo));
		AddRow(above, step - constant - (step - lo), INFINITY);
	}

	void LinearizeRow(const PlannedConstraint &con_plan, InstanceRow &row);
	void Implication(const std::string &what, const InstanceRow &row, const Terms &coefs, double lower, double upper);
	void OrderedSet(const PlannedConstraint &con_plan);
	void ToColumnWise();

private:
	LinearProgram &m;
};

void Linearizer::LinearizeRow(const PlannedConstraint &con_plan, InstanceRow &row) {
	auto what = con_plan.form + " constraint " + con_plan.name;
	auto &relation = con_plan.relation;
	auto coefs = SortedTerms(row.coefs);
	double rhs = -row.constant;
	// An infinite constant may only lift the bound of a linear row (x <= inf); HiGHS takes nothing else of it.
	auto refuse_infinite = [&]() {
		ThrowInvalid("lumo_solve_prescriptive: " + what + " reads an infinite value from its data" +
		             row.infinite_read + ", which the solver cannot take there (an infinite value may only lift "
		             "a bound, as in x <= inf): fix the data or filter those rows out");
	};
	if (!row.infinite_read.empty() && (con_plan.form != "linear" || relation == "!=" || std::isnan(rhs))) {
		refuse_infinite();
	}
	if (con_plan.form == "all_different") {
		for (size_t i = 0; i < coefs.size(); i++) {
			for (size_t j = i + 1; j < coefs.size(); j++) {
				NotEqual({{coefs[i].first, 1.0}, {coefs[j].first, -1.0}}, 0.0, what);
			}
		}
		return;
	}
	if (relation == "!=") {
		NotEqual(coefs, row.constant, what);
		return;
	}
	double step = Integral(coefs, rhs) ? 1.0 : 1e-6;
	double lower = -INFINITY, upper = INFINITY;
	if (relation == "<=") {
		upper = rhs;
	} else if (relation == ">=") {
		lower = rhs;
	} else if (relation == "=") {
		lower = upper = rhs;
	} else if (relation == "<") {
		upper = rhs - step;
	} else {
		lower = rhs + step;
	}
	if (lower == INFINITY || upper == -INFINITY) {
		refuse_infinite();
	}
	if (con_plan.form == "implies") {
		Implication(what, row, coefs, lower, upper);
		return;
	}
	row.linear_row = AddRow(std::move(coefs), lower, upper);
}

//! The antecedent is one 0/1 decision variable equal to 0 or 1; z is 1 exactly when it holds.
void Linearizer::Implication(const std::string &what, const InstanceRow &row, const Terms &coefs, double lower,
                             double upper) {
	auto ante = SortedTerms(row.ante_coefs);
	ante.erase(std::remove_if(ante.begin(), ante.end(), [](const std::pair<HighsInt, double> &e) {
		           return e.second == 0;
	           }),
	           ante.end());
	if (ante.size() != 1) {
		ThrowInvalid("lumo_solve_prescriptive: the condition of " + what +
		             " must be one decision variable compared with 0 or 1");
	}
	auto b = ante[0].first;
	double value = -row.ante_constant / ante[0].second;
	auto bi = static_cast<size_t>(b);
	if (m.integrality[bi] != highs::INTEGER || m.col_lower[bi] < 0 || m.col_upper[bi] > 1 ||
	    (value != 0 && value != 1)) {
		ThrowInvalid("lumo_solve_prescriptive: the condition of " + what +
		             " must be a binary decision variable compared with 0 or 1");
	}
	auto range = Activity(coefs, what);
	// terms <= upper when z = 1, else <= the terms' own bound: terms + (hi - upper) * z <= hi, z = b or 1 - b.
	if (std::isfinite(upper)) {
		double big = range.second - upper;
		if (big > 0) {
			auto with = coefs;
			if (value == 1) {
				with.emplace_back(b, big);
				AddRow(with, -INFINITY, range.second);
			} else {
				with.emplace_back(b, -big);
				AddRow(with, -INFINITY, upper);
			}
		}
	}
	if (std::isfinite(lower)) {
		double big = lower - range.first;
		if (big > 0) {
			auto with = coefs;
			if (value == 1) {
				with.emplace_back(b, -big);
				AddRow(with, range.first, INFINITY);
			} else {
				with.emplace_back(b, big);
				AddRow(with, lower, INFINITY);
			}
		}
	}
}

//! A special ordered set over a variable's instances, in key order.
void Linearizer::OrderedSet(const PlannedConstraint &con_plan) {
	auto what = con_plan.form + " constraint " + con_plan.name;
	std::vector<HighsInt> members;
	for (size_t c = 0; c < m.col_var.size(); c++) {
		if (m.col_var[c] == static_cast<size_t>(con_plan.var)) {
			members.push_back(static_cast<HighsInt>(c));
		}
	}
	Terms all;
	for (auto c : members) {
		Activity({{c, 1.0}}, what);
	}
	if (con_plan.form == "sos1") {
		// x_i within its bounds times z_i; at most one z_i.
		for (auto c : members) {
			auto z = AddColumn(0, 1, true);
			auto ci = static_cast<size_t>(c);
			AddRow({{c, 1.0}, {z, -std::max(m.col_upper[ci], 0.0)}}, -INFINITY, 0);
			AddRow({{c, 1.0}, {z, -std::min(m.col_lower[ci], 0.0)}}, 0, INFINITY);
			all.emplace_back(z, 1.0);
		}
	} else {
		// Segment k covers instances k and k + 1; x_i may be non-zero only in a chosen segment; at most one.
		std::vector<HighsInt> segments;
		for (size_t k = 0; k + 1 < members.size(); k++) {
			segments.push_back(AddColumn(0, 1, true));
			all.emplace_back(segments.back(), 1.0);
		}
		for (size_t i = 0; i < members.size(); i++) {
			auto c = members[i];
			auto ci = static_cast<size_t>(c);
			Terms up = {{c, 1.0}}, down = {{c, 1.0}};
			for (size_t k : {i - 1, i}) {
				if (k < segments.size()) {
					up.emplace_back(segments[k], -std::max(m.col_upper[ci], 0.0));
					down.emplace_back(segments[k], -std::min(m.col_lower[ci], 0.0));
				}
			}
			AddRow(up, -INFINITY, 0);
			AddRow(down, 0, INFINITY);
		}
	}
	if (!all.empty()) {
		AddRow(all, -INFINITY, 1);
	}
}

//! HiGHS keeps its matrix column-wise: the rows are handed over that way, so that its run does not convert first.
void Linearizer::ToColumnWise() {
	auto &a_start = m.a_start;
	auto &a_index = m.a_index;
	auto &a_value = m.a_value;
	a_start.push_back(static_cast<HighsInt>(a_index.size()));
	if (m.col_lower.size() > 0x7fffffff || a_index.size() > 0x7fffffff) {
		ThrowInvalid("lumo_solve_prescriptive: the problem is too large for HiGHS's 32-bit indices");
	}
	size_t num_rows = a_start.size() - 1;
	std::vector<HighsInt> col_start(m.col_lower.size() + 1, 0), col_index(a_index.size());
	std::vector<double> col_value(a_index.size());
	for (auto c : a_index) {
		col_start[static_cast<size_t>(c) + 1]++;
	}
	for (size_t c = 0; c < m.col_lower.size(); c++) {
		col_start[c + 1] += col_start[c];
	}
	std::vector<HighsInt> next(col_start.begin(), col_start.end() - 1);
	for (size_t r = 0; r < num_rows; r++) {
		for (auto k = a_start[r]; k < a_start[r + 1]; k++) {
			auto c = static_cast<size_t>(a_index[static_cast<size_t>(k)]);
			auto at = static_cast<size_t>(next[c]++);
			col_index[at] = static_cast<HighsInt>(r);
			col_value[at] = a_value[static_cast<size_t>(k)];
		}
	}
	// One start per column and the end of the last (HiGHS reads the starts only), so that column c's entries are
	// a_start[c] up to a_start[c + 1] for every column.
	a_start = std::move(col_start);
	a_index = std::move(col_index);
	a_value = std::move(col_value);
}

} // namespace

//! Makes every row linear (the other forms over added binary columns), adds the special ordered sets, and stores
//! the matrix by column.
static void LinearizeRows(const PlannedProblem &plan, LinearProgram &m) {
	Linearizer lin(m);
	for (auto &row : m.rows) {
		lin.LinearizeRow(plan.constraints[row.constraint], row);
	}
	for (auto &con_plan : plan.constraints) {
		if (con_plan.form == "sos1" || con_plan.form == "sos2") {
			lin.OrderedSet(con_plan);
		}
	}
	for (auto i : m.integrality) {
		m.any_integer = m.any_integer || i == highs::INTEGER;
	}
	lin.ToColumnWise();
}

LinearProgram BuildLinearProgram(Connection &con, const PlannedProblem &plan) {
	LinearProgram m;
	ReadProgram(con, plan, m);
	LinearizeRows(plan, m);
	return m;
}

} // namespace lumo
