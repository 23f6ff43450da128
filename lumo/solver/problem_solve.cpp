// lumo: running a planned problem. The plan's queries run on a short-lived connection (committed data); their rows
// become the columns, rows and coefficients of one linear program, which HiGHS solves. Several solutions of a
// binary program are enumerated with no-good cuts; a conflict is an irreducible infeasible subset of the
// constraint rows, found by a deletion filter.
#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/solver/highs_library.hpp"
#include "lumo/solver/problem.hpp"

#include <chrono>
#include <cmath>
#include <unordered_map>

namespace lumo {

using namespace duckdb;

namespace {

//! Rows of the conflict search beyond this are not examined one by one (each costs a solve).
constexpr size_t MAX_CONFLICT_ROWS = 2000;

struct Row {
	size_t constraint;
	std::string key;
	double constant = 0; //!< the terms without a variable
	std::unordered_map<HighsInt, double> coefs;
};

struct Model {
	std::vector<double> col_lower, col_upper, col_cost;
	std::vector<HighsInt> integrality;
	std::vector<size_t> col_var;
	std::vector<std::string> col_key;
	std::vector<std::unordered_map<std::string, HighsInt>> var_columns;
	double offset = 0;
	std::vector<Row> rows;
	std::vector<double> row_lower, row_upper;
};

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
	//! A number; NULL (missing data) counts as 0.
	double Number(size_t c, idx_t r) const {
		auto &f = formats[c];
		auto idx = f.sel->get_index(r);
		return f.validity.RowIsValid(idx) ? UnifiedVectorFormat::GetData<double>(f)[idx] : 0.0;
	}
};

template <class F>
void ForEachRow(Connection &con, const std::string &context, const std::string &sql, F f) {
	auto result = RunChecked(con, context, sql);
	Rows rows;
	for (auto &chunk : result->Collection().Chunks()) {
		rows.formats.resize(chunk.ColumnCount());
		for (idx_t c = 0; c < chunk.ColumnCount(); c++) {
			chunk.data[c].ToUnifiedFormat(chunk.size(), rows.formats[c]);
		}
		for (idx_t r = 0; r < chunk.size(); r++) {
			f(rows, r);
		}
	}
}

std::string ScopeKey(const Rows &rows, idx_t r, size_t columns) {
	std::string key;
	for (size_t c = 0; c < columns; c++) {
		if (c) {
			key += '\x1f';
		}
		key += rows.IsNull(c, r) ? std::string("\x1e") : rows.Text(c, r);
	}
	return key;
}

//! Adds the query's terms into rows (or the objective when `rows` is null).
void ReadTerms(Connection &con, const PlannedQuery &q, Model &m, size_t constraint,
               std::unordered_map<std::string, size_t> *rows, bool create_rows) {
	ForEachRow(con, "lumo_solve_prescriptive", q.sql, [&](const Rows &chunk, idx_t r) {
		Row *row = nullptr;
		if (rows) {
			auto scope = ScopeKey(chunk, r, q.scope_columns);
			auto found = rows->find(scope);
			if (found == rows->end()) {
				if (!create_rows) {
					return; // a binding outside the constraint's scope
				}
				Row fresh;
				fresh.constraint = constraint;
				auto report = static_cast<size_t>(q.report_key);
				fresh.key = q.report_key >= 0 && !chunk.IsNull(report, r) ? chunk.Text(report, r) : "";
				found = rows->emplace(scope, m.rows.size()).first;
				m.rows.push_back(std::move(fresh));
			}
			row = &m.rows[found->second];
		}
		for (auto &t : q.terms) {
			double coef = chunk.Number(t.coef_column, r);
			if (t.var < 0) {
				if (row) {
					row->constant += coef;
				} else {
					m.offset += coef;
				}
				continue;
			}
			if (chunk.IsNull(t.key_column, r)) {
				continue;
			}
			auto &columns = m.var_columns[static_cast<size_t>(t.var)];
			auto col = columns.find(chunk.Text(t.key_column, r));
			if (col == columns.end()) {
				continue; // not an instance of the variable (its filters leave this row out)
			}
			if (row) {
				row->coefs[col->second] += coef;
			} else {
				m.col_cost[static_cast<size_t>(col->second)] += coef;
			}
		}
	});
}

std::string StatusText(HighsInt status) {
	switch (status) {
	case highs::OPTIMAL:
	case highs::MODEL_EMPTY:
		return "OPTIMAL";
	case highs::INFEASIBLE:
		return "INFEASIBLE";
	case highs::UNBOUNDED_OR_INFEASIBLE:
		return "INFEASIBLE_OR_UNBOUNDED";
	case highs::UNBOUNDED:
		return "UNBOUNDED";
	case highs::TIME_LIMIT:
		return "TIME_LIMIT";
	case highs::ITERATION_LIMIT:
		return "ITERATION_LIMIT";
	case highs::SOLUTION_LIMIT:
		return "SOLUTION_LIMIT";
	default:
		return "ERROR";
	}
}

const char *BasisText(HighsInt status) {
	switch (status) {
	case 0:
		return "AT_LOWER";
	case 1:
		return "BASIC";
	case 2:
		return "AT_UPPER";
	case 3:
		return "ZERO";
	default:
		return "NONBASIC";
	}
}

double Clean(double v) {
	return v == 0 ? 0.0 : v; // no negative zeros in results
}

struct Highs {
	const HighsLibrary &lib;
	void *h;
	explicit Highs(const HighsLibrary &lib_p) : lib(lib_p), h(lib_p.create()) {
		if (!h) {
			ThrowInvalid("lumo_solve_prescriptive: HiGHS could not create a solver instance");
		}
		lib.set_bool_option(h, "output_flag", 0);
	}
	~Highs() {
		lib.destroy(h);
	}
};

} // namespace

std::vector<SolveRow> SolveProblem(ClientContext &context, const PlannedProblem &plan, const SolveOptions &options) {
	auto &lib = OpenHighs(context);
	Connection con(*context.db);
	Model m;
	m.var_columns.resize(plan.variables.size());
	for (size_t v = 0; v < plan.variables.size(); v++) {
		auto &var = plan.variables[v];
		ForEachRow(con, "lumo_solve_prescriptive: variable " + var.name, var.instance_sql, [&](const Rows &chunk,
		                                                                                      idx_t r) {
			if (chunk.IsNull(0, r)) {
				return;
			}
			auto text = chunk.Text(0, r);
			if (m.var_columns[v].count(text)) {
				return; // one variable per instance
			}
			double lower = var.lower_constant, upper = var.upper_constant;
			if (var.lower_column >= 0) {
				auto c = static_cast<size_t>(var.lower_column);
				lower = chunk.IsNull(c, r) ? -INFINITY : chunk.Number(c, r);
			}
			if (var.upper_column >= 0) {
				auto c = static_cast<size_t>(var.upper_column);
				upper = chunk.IsNull(c, r) ? INFINITY : chunk.Number(c, r);
			}
			if (var.binary) {
				lower = std::max(lower, 0.0);
				upper = std::min(upper, 1.0);
			}
			m.var_columns[v][text] = static_cast<HighsInt>(m.col_lower.size());
			m.col_lower.push_back(lower);
			m.col_upper.push_back(upper);
			m.col_cost.push_back(0);
			m.integrality.push_back(var.integer ? highs::INTEGER : highs::CONTINUOUS);
			m.col_var.push_back(v);
			m.col_key.push_back(std::move(text));
		});
	}
	for (size_t c = 0; c < plan.constraints.size(); c++) {
		auto &con_plan = plan.constraints[c];
		std::unordered_map<std::string, size_t> rows;
		if (!con_plan.has_scope) {
			// No scope variables: exactly one row.
			Row row;
			row.constraint = c;
			rows.emplace("", m.rows.size());
			m.rows.push_back(std::move(row));
		}
		for (size_t q = 0; q < con_plan.queries.size(); q++) {
			ReadTerms(con, con_plan.queries[q], m, c, &rows, q == 0);
		}
	}
	for (auto &q : plan.objective) {
		ReadTerms(con, q, m, 0, nullptr, false);
	}
	// Rows: terms + constant (relation) 0.
	bool any_integer = false;
	for (auto i : m.integrality) {
		any_integer = any_integer || i == highs::INTEGER;
	}
	std::vector<HighsInt> a_start, a_index;
	std::vector<double> a_value;
	for (auto &row : m.rows) {
		auto &relation = plan.constraints[row.constraint].relation;
		double rhs = -row.constant;
		bool integral = true;
		a_start.push_back(static_cast<HighsInt>(a_index.size()));
		std::vector<std::pair<HighsInt, double>> sorted(row.coefs.begin(), row.coefs.end());
		std::sort(sorted.begin(), sorted.end());
		for (auto &entry : sorted) {
			if (entry.second == 0) {
				continue;
			}
			a_index.push_back(entry.first);
			a_value.push_back(entry.second);
			integral = integral && m.integrality[static_cast<size_t>(entry.first)] == highs::INTEGER &&
			           entry.second == std::floor(entry.second);
		}
		double step = integral && rhs == std::floor(rhs) ? 1.0 : 1e-6;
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
		m.row_lower.push_back(lower);
		m.row_upper.push_back(upper);
	}
	a_start.push_back(static_cast<HighsInt>(a_index.size()));
	if (m.col_lower.size() > 0x7fffffff || a_index.size() > 0x7fffffff) {
		ThrowInvalid("lumo_solve_prescriptive: the problem is too large for HiGHS's 32-bit indices");
	}
	double inf = 0;
	Highs solver(lib);
	inf = lib.get_infinity(solver.h);
	auto clamp = [&](std::vector<double> &values) {
		for (auto &v : values) {
			if (std::isinf(v)) {
				v = v > 0 ? inf : -inf;
			}
		}
	};
	clamp(m.col_lower);
	clamp(m.col_upper);
	clamp(m.row_lower);
	clamp(m.row_upper);
	auto num_col = static_cast<HighsInt>(m.col_lower.size());
	auto num_row = static_cast<HighsInt>(m.rows.size());
	auto num_nz = static_cast<HighsInt>(a_index.size());
	HighsInt sense = plan.maximize ? highs::MAXIMIZE : highs::MINIMIZE;
	auto pass = [&]() {
		if (any_integer) {
			return lib.pass_mip(solver.h, num_col, num_row, num_nz, highs::ROWWISE, sense, m.offset,
			                    m.col_cost.data(), m.col_lower.data(), m.col_upper.data(), m.row_lower.data(),
			                    m.row_upper.data(), a_start.data(), a_index.data(), a_value.data(),
			                    m.integrality.data());
		}
		return lib.pass_lp(solver.h, num_col, num_row, num_nz, highs::ROWWISE, sense, m.offset, m.col_cost.data(),
		                   m.col_lower.data(), m.col_upper.data(), m.row_lower.data(), m.row_upper.data(),
		                   a_start.data(), a_index.data(), a_value.data());
	};
	std::vector<SolveRow> out;
	auto status_row = [&](const std::string &status, double objective, int conflict) {
		SolveRow row;
		row.element_type = "status";
		row.value = objective;
		row.in_conflict = conflict;
		row.status = status;
		out.insert(out.begin(), row);
	};
	if (pass() == highs::STATUS_ERROR) {
		status_row("ERROR", 0, 0);
		return out;
	}
	if (options.time_limit_sec > 0) {
		lib.set_double_option(solver.h, "time_limit", options.time_limit_sec);
	}
	auto started = std::chrono::steady_clock::now();
	auto run = [&]() {
		if (lib.run(solver.h) == highs::STATUS_ERROR) {
			return HighsInt(-1);
		}
		return lib.get_model_status(solver.h);
	};
	HighsInt model_status = run();
	std::string status = model_status < 0 ? "ERROR" : StatusText(model_status);
	HighsInt primal_status = 0;
	lib.get_int_info(solver.h, "primal_solution_status", &primal_status);
	bool has_solution = model_status == highs::OPTIMAL || model_status == highs::MODEL_EMPTY ||
	                    ((model_status == highs::TIME_LIMIT || model_status == highs::ITERATION_LIMIT ||
	                      model_status == highs::SOLUTION_LIMIT) &&
	                     primal_status == highs::SOLUTION_FEASIBLE);
	double objective = has_solution ? lib.get_objective_value(solver.h) : 0;
	double gap = 0;
	bool has_gap = any_integer && has_solution && lib.get_double_info(solver.h, "mip_gap", &gap) == 0;

	std::vector<double> col_value(static_cast<size_t>(num_col)), col_dual(static_cast<size_t>(num_col));
	std::vector<double> row_value(static_cast<size_t>(num_row)), row_dual(static_cast<size_t>(num_row));
	std::vector<HighsInt> col_basis(static_cast<size_t>(num_col)), row_basis(static_cast<size_t>(num_row));
	std::vector<SolveRow> variable_rows;
	auto emit_solution = [&](int32_t sol_index) {
		lib.get_solution(solver.h, col_value.data(), col_dual.data(), row_value.data(), row_dual.data());
		bool basis = !any_integer && sol_index == 0 && lib.get_basis(solver.h, col_basis.data(), row_basis.data()) == 0;
		for (size_t c = 0; c < col_value.size(); c++) {
			SolveRow row;
			row.element_type = "variable";
			row.name = plan.variables[m.col_var[c]].name;
			row.key = m.col_key[c];
			double v = col_value[c];
			if (m.integrality[c] == highs::INTEGER) {
				v = std::round(v);
			}
			row.value = Clean(v);
			row.reduced_cost = any_integer ? 0.0 : Clean(col_dual[c]);
			row.basis_status = basis ? BasisText(col_basis[c]) : "NONBASIC";
			row.sol_index = sol_index;
			row.has_variable_fields = true;
			variable_rows.push_back(std::move(row));
		}
	};
	std::vector<double> duals;
	if (has_solution) {
		emit_solution(0);
		duals = any_integer ? std::vector<double>(row_dual.size(), 0.0) : row_dual;
		// Further solutions of a binary program: cut off each one found and solve again.
		std::vector<HighsInt> binaries;
		for (size_t c = 0; c < m.col_lower.size(); c++) {
			if (m.integrality[c] == highs::INTEGER && m.col_lower[c] >= 0 && m.col_upper[c] <= 1) {
				binaries.push_back(static_cast<HighsInt>(c));
			}
		}
		int32_t found = 1;
		if (options.solution_limit > 1 && !binaries.empty() && binaries.size() == m.col_lower.size()) {
			while (found < options.solution_limit) {
				std::vector<double> cut;
				double ones = 0;
				for (auto c : binaries) {
					bool one = std::round(col_value[static_cast<size_t>(c)]) >= 1;
					cut.push_back(one ? -1.0 : 1.0);
					ones += one ? 1 : 0;
				}
				lib.add_row(solver.h, 1 - ones, inf, static_cast<HighsInt>(binaries.size()), binaries.data(),
				            cut.data());
				col_value.resize(m.col_lower.size());
				row_value.resize(row_value.size() + 1);
				row_dual.resize(row_dual.size() + 1);
				auto next = run();
				if (next != highs::OPTIMAL) {
					break;
				}
				emit_solution(found++);
			}
			if (found == options.solution_limit) {
				status = "SOLUTION_LIMIT";
			}
		}
	}
	double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

	// The conflict: drop each row in turn; a row whose removal makes the rest feasible belongs to the subset.
	std::vector<int32_t> in_conflict(m.rows.size(), 0);
	bool conflict_found = false;
	if (options.conflict && model_status == highs::INFEASIBLE && m.rows.size() <= MAX_CONFLICT_ROWS) {
		Highs probe(lib);
		auto lower = m.row_lower, upper = m.row_upper;
		auto load = [&]() {
			if (any_integer) {
				return lib.pass_mip(probe.h, num_col, num_row, num_nz, highs::ROWWISE, sense, m.offset,
				                    m.col_cost.data(), m.col_lower.data(), m.col_upper.data(), lower.data(),
				                    upper.data(), a_start.data(), a_index.data(), a_value.data(),
				                    m.integrality.data());
			}
			return lib.pass_lp(probe.h, num_col, num_row, num_nz, highs::ROWWISE, sense, m.offset,
			                   m.col_cost.data(), m.col_lower.data(), m.col_upper.data(), lower.data(), upper.data(),
			                   a_start.data(), a_index.data(), a_value.data());
		};
		if (load() != highs::STATUS_ERROR) {
			for (size_t r = 0; r < m.rows.size(); r++) {
				lib.change_row_bounds(probe.h, static_cast<HighsInt>(r), -inf, inf);
				lib.run(probe.h);
				if (lib.get_model_status(probe.h) != highs::INFEASIBLE) {
					// Needed for infeasibility: keep it.
					lib.change_row_bounds(probe.h, static_cast<HighsInt>(r), m.row_lower[r], m.row_upper[r]);
					in_conflict[r] = 1;
					conflict_found = true;
				}
			}
		}
	}

	status_row(status, has_solution ? Clean(objective) : 0, conflict_found ? 1 : 0);
	if (has_gap) {
		SolveRow row;
		row.element_type = "mip_gap";
		row.value = Clean(gap);
		out.push_back(row);
	}
	SolveRow timing;
	timing.element_type = "solve_time";
	timing.value = elapsed;
	out.push_back(timing);
	for (auto &row : variable_rows) {
		out.push_back(std::move(row));
	}
	for (size_t r = 0; r < m.rows.size(); r++) {
		SolveRow row;
		row.element_type = "constraint";
		row.name = plan.constraints[m.rows[r].constraint].name;
		row.key = m.rows[r].key;
		row.value = r < duals.size() ? Clean(duals[r]) : 0.0;
		row.in_conflict = in_conflict[r];
		out.push_back(std::move(row));
	}
	for (auto &row : out) {
		row.status = status;
	}
	return out;
}

} // namespace lumo
