// lumo: solving a planned problem with HiGHS. Several solutions of a binary program are enumerated with no-good
// cuts; a conflict is an irreducible infeasible subset of the constraint rows, narrowed down by HiGHS's own
// infeasible subsystem and made irreducible by a deletion filter.
#include "lumo/common/error.hpp"
#include "lumo/common/interrupt_watch.hpp"
#include "lumo/solver/highs_library.hpp"
#include "lumo/solver/linear_program.hpp"
#include "lumo/solver/problem.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_context.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

namespace lumo {

using namespace duckdb;

namespace {

//! The conflict search's time budget when the solve has no time limit of its own.
constexpr double CONFLICT_SECONDS = 30;

//! What HiGHS's interrupt points read: DuckDB's interrupt flag, and a deadline for the calls that have no time limit
//! of their own (the infeasible subsystem).
struct StopSignal {
	const std::atomic<bool> *interrupted = nullptr;
	bool has_deadline = false;
	std::chrono::steady_clock::time_point deadline;
};

//! HiGHS asks at its interrupt points whether to stop: yes once DuckDB's interrupt flag is up or the deadline passed.
void InterruptCallback(int type, const char *, const void *, void *data_in, void *user) {
	if (type != highs::CALLBACK_SIMPLEX_INTERRUPT && type != highs::CALLBACK_IPM_INTERRUPT &&
	    type != highs::CALLBACK_MIP_INTERRUPT) {
		return;
	}
	auto &stop = *static_cast<const StopSignal *>(user);
	if (data_in && (stop.interrupted->load(std::memory_order_relaxed) ||
	                (stop.has_deadline && std::chrono::steady_clock::now() > stop.deadline))) {
		*static_cast<int *>(data_in) = 1; // the input record's user_interrupt
	}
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

double Clean(double v) {
	return v == 0 ? 0.0 : v; // no negative zeros in results
}

struct Highs {
	const HighsLibrary &lib;
	void *h;
	StopSignal stop;
	Highs(const HighsLibrary &lib_p, ClientContext &context) : lib(lib_p), h(lib_p.create()) {
		if (!h) {
			ThrowInvalid("lumo_solve_prescriptive: HiGHS could not create a solver instance");
		}
		stop.interrupted = &context.interrupted;
		lib.set_bool_option(h, "output_flag", 0);
		lib.set_callback(h, InterruptCallback, &stop);
		for (int type : {highs::CALLBACK_SIMPLEX_INTERRUPT, highs::CALLBACK_IPM_INTERRUPT,
		                 highs::CALLBACK_MIP_INTERRUPT}) {
			lib.start_callback(h, type);
		}
	}
	~Highs() {
		lib.destroy(h);
	}
};

//! Hands the program to HiGHS with the given row bounds, as a mixed-integer program when `integer`.
HighsInt PassProgram(const Highs &solver, const LinearProgram &m, HighsInt sense, bool integer,
                     const std::vector<double> &row_lower, const std::vector<double> &row_upper) {
	auto num_col = static_cast<HighsInt>(m.col_lower.size());
	auto num_row = static_cast<HighsInt>(m.row_lower.size());
	auto num_nz = static_cast<HighsInt>(m.a_index.size());
	if (integer) {
		return solver.lib.pass_mip(solver.h, num_col, num_row, num_nz, highs::COLWISE, sense, m.offset,
		                           m.col_cost.data(), m.col_lower.data(), m.col_upper.data(), row_lower.data(),
		                           row_upper.data(), m.a_start.data(), m.a_index.data(), m.a_value.data(),
		                           m.integrality.data());
	}
	return solver.lib.pass_lp(solver.h, num_col, num_row, num_nz, highs::COLWISE, sense, m.offset, m.col_cost.data(),
	                          m.col_lower.data(), m.col_upper.data(), row_lower.data(), row_upper.data(),
	                          m.a_start.data(), m.a_index.data(), m.a_value.data());
}

//! The conflict search's outcome: the constraint rows in the conflict, whether one was found, and whether the
//! search finished within its budget.
struct Conflict {
	std::vector<int32_t> in_conflict;
	bool found = false;
	bool searched = true;
};

//! Whether some variable's own bounds admit no value (an integer's rounded inward).
bool BoundsAdmitNoValue(const LinearProgram &m) {
	bool none = false;
	for (size_t c = 0; c < m.col_lower.size(); c++) {
		auto lo = m.col_lower[c], hi = m.col_upper[c];
		if (m.integrality[c] == highs::INTEGER) {
			lo = std::ceil(lo - 1e-9);
			hi = std::floor(hi + 1e-9);
		}
		none = none || lo > hi;
	}
	return none;
}

//! The first row that its columns' bounds cannot satisfy (the activity they allow misses the row's bounds), marked
//! in a vector over the rows; none marked when there is no such row.
std::vector<bool> RowBeyondItsActivity(const LinearProgram &m) {
	std::vector<double> act_lo(m.row_lower.size(), 0.0), act_hi(m.row_lower.size(), 0.0);
	for (size_t c = 0; c < m.col_lower.size(); c++) {
		for (auto k = m.a_start[c]; k < m.a_start[c + 1]; k++) {
			auto r = static_cast<size_t>(m.a_index[static_cast<size_t>(k)]);
			double v = m.a_value[static_cast<size_t>(k)];
			double l = v * m.col_lower[c], u = v * m.col_upper[c];
			act_lo[r] += std::min(l, u);
			act_hi[r] += std::max(l, u);
		}
	}
	std::vector<bool> keep(m.row_lower.size(), false);
	for (size_t r = 0; r < keep.size(); r++) {
		double tolerance = 1e-7 * std::max(1.0, std::max(std::abs(m.row_lower[r]), std::abs(m.row_upper[r])));
		if (m.row_lower[r] > act_hi[r] + tolerance || m.row_upper[r] < act_lo[r] - tolerance) {
			keep[r] = true;
			break;
		}
	}
	return keep;
}

// The conflict: an irreducible infeasible subset of the constraint rows. The rows are narrowed down first: to a
// row whose bounds the activity its columns' bounds allow cannot meet (alone, it is the conflict), else to the
// rows in the support of HiGHS's certificate of infeasibility (the dual ray of the LP, or of a program's LP
// relaxation). A deletion filter over those rows alone (every other row relaxed) then checks that they are
// infeasible and keeps only the rows each one needs: drop a row, and if the rest stays infeasible it is left
// out. When nothing narrows the rows down, the filter runs over every row. The search has a time budget (HiGHS's
// calls stop at its deadline); when it runs out the conflict is reported as not searched, never as absent.
Conflict FindConflict(ClientContext &context, const HighsLibrary &lib, const LinearProgram &m, HighsInt sense,
                      double inf, const SolveOptions &options) {
	Conflict conflict;
	conflict.in_conflict.assign(m.row_lower.size(), 0);
	auto &in_conflict = conflict.in_conflict;
	auto &conflict_found = conflict.found;
	auto &conflict_searched = conflict.searched;
	bool bounds_alone = BoundsAdmitNoValue(m);
	if (bounds_alone) {
		// A variable's own bounds admit no value: that is the conflict, and no constraint row is part of it.
		conflict_found = true;
	}
	double budget = options.time_limit_sec > 0 ? options.time_limit_sec : CONFLICT_SECONDS;
	auto started = std::chrono::steady_clock::now();
	auto remaining = [&]() {
		return budget - std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
	};
	Highs probe(lib, context);
	probe.stop.has_deadline = true;
	probe.stop.deadline =
	    started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(budget));
	lib.set_string_option(probe.h, "presolve", "off"); // so that an infeasible run leaves its certificate
	auto lower = m.row_lower, upper = m.row_upper;
	auto load = [&](bool integer) { return PassProgram(probe, m, sense, integer, lower, upper); };
	// Runs the probe within what is left of the budget: its status, or -1 when it could not tell in time.
	auto probe_status = [&]() -> HighsInt {
		ThrowIfInterrupted(context.interrupted);
		double left = remaining();
		if (left <= 0) {
			return -1;
		}
		// HiGHS's time limit counts its clock over every run of the instance.
		lib.set_double_option(probe.h, "time_limit", lib.get_run_time(probe.h) + left);
		lib.run(probe.h);
		ThrowIfInterrupted(context.interrupted);
		auto probed = lib.get_model_status(probe.h);
		if (probed != highs::INFEASIBLE && probed != highs::OPTIMAL && probed != highs::UNBOUNDED &&
		    probed != highs::UNBOUNDED_OR_INFEASIBLE && probed != highs::MODEL_EMPTY) {
			return -1; // out of time, or HiGHS could not tell
		}
		return probed;
	};
	std::vector<size_t> candidates;
	// Loads the rows kept (the others relaxed); true when they are infeasible on their own.
	auto narrow_to = [&](const std::vector<bool> &keep) {
		candidates.clear();
		for (size_t r = 0; r < keep.size(); r++) {
			lower[r] = keep[r] ? m.row_lower[r] : -inf;
			upper[r] = keep[r] ? m.row_upper[r] : inf;
			if (keep[r]) {
				candidates.push_back(r);
			}
		}
		if (!candidates.empty() && load(m.any_integer) != highs::STATUS_ERROR) {
			auto status = probe_status();
			if (status == highs::INFEASIBLE) {
				return true;
			}
			conflict_searched = conflict_searched && status >= 0;
		}
		candidates.clear();
		lower = m.row_lower;
		upper = m.row_upper;
		return false;
	};
	if (!bounds_alone) {
		auto keep = RowBeyondItsActivity(m);
		bool narrowed = narrow_to(keep);
		if (!narrowed && conflict_searched && load(false) != highs::STATUS_ERROR) {
			// The LP with every row: the support of its certificate of infeasibility.
			auto relaxed = probe_status();
			HighsInt has_ray = 0;
			std::vector<double> ray(m.row_lower.size(), 0.0);
			if (relaxed < 0) {
				conflict_searched = false;
			} else if (relaxed == highs::INFEASIBLE &&
			           lib.get_dual_ray(probe.h, &has_ray, ray.data()) != highs::STATUS_ERROR && has_ray) {
				ThrowIfInterrupted(context.interrupted);
				for (size_t r = 0; r < keep.size(); r++) {
					keep[r] = std::abs(ray[r]) > 1e-9;
				}
				narrowed = narrow_to(keep);
			}
		}
		if (!narrowed && conflict_searched) {
			for (size_t r = 0; r < m.row_lower.size(); r++) {
				candidates.push_back(r);
			}
			if (load(m.any_integer) == highs::STATUS_ERROR) {
				conflict_searched = false;
			}
		}
		for (size_t i = 0; conflict_searched && i < candidates.size(); i++) {
			auto r = candidates[i];
			lib.change_row_bounds(probe.h, static_cast<HighsInt>(r), -inf, inf);
			auto probed = probe_status();
			if (probed < 0) {
				conflict_searched = false;
				break;
			}
			if (probed != highs::INFEASIBLE) {
				// Needed for infeasibility: keep it.
				lib.change_row_bounds(probe.h, static_cast<HighsInt>(r), m.row_lower[r], m.row_upper[r]);
				in_conflict[r] = 1;
				conflict_found = true;
			}
		}
	}
	return conflict;
}

//! Reads the model's rows into the program, on lumo's own connections: their queries do not see the caller's
//! interrupt flag, so the flag is relayed to them.
LinearProgram ReadLinearProgram(ClientContext &context, const PlannedProblem &plan) {
	PlanQueries queries(*context.db);
	InterruptWatch relay(
	    context.interrupted, [&queries]() { queries.Interrupt(); }, std::chrono::milliseconds(10));
	try {
		return BuildLinearProgram(queries, plan);
	} catch (std::exception &) {
		ThrowIfInterrupted(context.interrupted); // the reading stopped because the caller's statement was interrupted
		throw;
	}
}

//! Infinite bounds as HiGHS spells them.
void ClampInfinities(LinearProgram &m, double inf) {
	for (auto *values : {&m.col_lower, &m.col_upper, &m.row_lower, &m.row_upper}) {
		for (auto &v : *values) {
			if (std::isinf(v)) {
				v = v > 0 ? inf : -inf;
			}
		}
	}
}

//! Runs HiGHS on what it holds: the model status, or -1 when the run failed.
HighsInt RunSolver(ClientContext &context, const Highs &solver) {
	auto result = solver.lib.run(solver.h);
	ThrowIfInterrupted(context.interrupted);
	if (result == highs::STATUS_ERROR) {
		return HighsInt(-1);
	}
	return solver.lib.get_model_status(solver.h);
}

//! What HiGHS's runs found: the status, the objective and gap, the variables' rows of every solution (solution 0
//! first) and the constraint rows' duals.
struct Solutions {
	HighsInt model_status = -1;
	std::string status;
	bool has_solution = false;
	double objective = 0;
	bool has_gap = false;
	double gap = 0;
	//! HiGHS's own clock over every run of this solve.
	double elapsed = 0;
	std::vector<SolveRow> variable_rows;
	std::vector<double> duals;
};

//! Reads HiGHS's current solution into variable rows; the buffers are kept across the solutions of one solve.
struct SolutionReader {
	std::vector<double> col_value, col_dual, row_value, row_dual;
	std::vector<HighsInt> col_basis, row_basis;

	SolutionReader(size_t num_col, size_t num_row)
	    : col_value(num_col), col_dual(num_col), row_value(num_row), row_dual(num_row), col_basis(num_col),
	      row_basis(num_row) {
	}

	void Read(const Highs &solver, const LinearProgram &m, int32_t sol_index, std::vector<SolveRow> &out) {
		auto &lib = solver.lib;
		lib.get_solution(solver.h, col_value.data(), col_dual.data(), row_value.data(), row_dual.data());
		bool basis = !m.any_integer && sol_index == 0 && lib.get_basis(solver.h, col_basis.data(), row_basis.data()) == 0;
		for (size_t c = 0; c < col_value.size(); c++) {
			if (m.col_var[c] == AUXILIARY_COLUMN) {
				continue;
			}
			SolveRow row;
			row.type = SolveRowType::VARIABLE;
			row.name = static_cast<uint32_t>(m.col_var[c]);
			row.key = static_cast<uint32_t>(c);
			double v = col_value[c];
			if (m.integrality[c] == highs::INTEGER) {
				v = std::round(v);
			}
			row.value = Clean(v);
			row.reduced_cost = m.any_integer ? 0.0 : Clean(col_dual[c]);
			row.basis = basis ? static_cast<int8_t>(col_basis[c]) : -1;
			row.sol_index = sol_index;
			row.has_variable_fields = true;
			out.push_back(row);
		}
	}
};

//! Further solutions of a binary program: each one found is cut off and the program solved again, until the
//! solution limit. True when the limit was reached.
bool FindFurtherSolutions(ClientContext &context, const Highs &solver, const LinearProgram &m, double inf,
                             const SolveOptions &options, SolutionReader &reader, Solutions &found_rows) {
	std::vector<HighsInt> binaries;
	bool all_binary = true;
	for (size_t c = 0; c < m.col_lower.size(); c++) {
		if (m.col_var[c] == AUXILIARY_COLUMN) {
			continue;
		}
		if (m.integrality[c] == highs::INTEGER && m.col_lower[c] >= 0 && m.col_upper[c] <= 1) {
			binaries.push_back(static_cast<HighsInt>(c));
		} else {
			all_binary = false;
		}
	}
	if (options.solution_limit <= 1 || binaries.empty() || !all_binary) {
		return false;
	}
	int32_t found = 1;
	while (found < options.solution_limit) {
		std::vector<double> cut;
		double ones = 0;
		for (auto c : binaries) {
			bool one = std::round(reader.col_value[static_cast<size_t>(c)]) >= 1;
			cut.push_back(one ? -1.0 : 1.0);
			ones += one ? 1 : 0;
		}
		solver.lib.add_row(solver.h, 1 - ones, inf, static_cast<HighsInt>(binaries.size()), binaries.data(),
		                   cut.data());
		reader.col_value.resize(m.col_lower.size());
		reader.row_value.resize(reader.row_value.size() + 1);
		reader.row_dual.resize(reader.row_dual.size() + 1);
		auto next = RunSolver(context, solver);
		if (next != highs::OPTIMAL) {
			break;
		}
		reader.Read(solver, m, found++, found_rows.variable_rows);
	}
	return found == options.solution_limit;
}

//! Runs HiGHS on the program it holds, and on for further solutions when asked.
Solutions RunSolutions(ClientContext &context, const Highs &solver, const LinearProgram &m, double inf,
                       const SolveOptions &options) {
	auto &lib = solver.lib;
	if (options.time_limit_sec > 0) {
		lib.set_double_option(solver.h, "time_limit", options.time_limit_sec);
	}
	Solutions s;
	s.model_status = RunSolver(context, solver);
	s.status = s.model_status < 0 ? "ERROR" : StatusText(s.model_status);
	HighsInt primal_status = 0;
	lib.get_int_info(solver.h, "primal_solution_status", &primal_status);
	s.has_solution = s.model_status == highs::OPTIMAL || s.model_status == highs::MODEL_EMPTY ||
	                 ((s.model_status == highs::TIME_LIMIT || s.model_status == highs::ITERATION_LIMIT ||
	                   s.model_status == highs::SOLUTION_LIMIT) &&
	                  primal_status == highs::SOLUTION_FEASIBLE);
	s.objective = s.has_solution ? lib.get_objective_value(solver.h) : 0;
	s.has_gap = m.any_integer && s.has_solution && lib.get_double_info(solver.h, "mip_gap", &s.gap) == 0;

	SolutionReader reader(m.col_lower.size(), m.row_lower.size());
	s.variable_rows.reserve(m.col_lower.size());
	if (s.has_solution) {
		reader.Read(solver, m, 0, s.variable_rows);
		s.duals = m.any_integer ? std::vector<double>(reader.row_dual.size(), 0.0) : reader.row_dual;
		if (FindFurtherSolutions(context, solver, m, inf, options, reader, s)) {
			s.status = "SOLUTION_LIMIT";
		}
	}
	s.elapsed = lib.get_run_time(solver.h);
	return s;
}

//! The result rows: the summary rows (status first), then the variables' rows, then one per constraint instance.
SolveResult AssembleResult(const PlannedProblem &plan, LinearProgram &m, Solutions &s, Conflict &conflict) {
	SolveResult result;
	auto &out = result.rows;
	auto &in_conflict = conflict.in_conflict;
	if (!conflict.searched) {
		std::fill(in_conflict.begin(), in_conflict.end(), 0);
		conflict.found = false;
		SolveRow row;
		row.type = SolveRowType::CONFLICT_NOT_SEARCHED;
		out.push_back(row);
	}
	SolveRow status;
	status.type = SolveRowType::STATUS;
	status.value = s.has_solution ? Clean(s.objective) : 0;
	status.in_conflict = conflict.found ? 1 : 0;
	out.insert(out.begin(), status);
	if (s.has_gap) {
		SolveRow row;
		row.type = SolveRowType::MIP_GAP;
		row.value = Clean(s.gap);
		out.push_back(row);
	}
	SolveRow timing;
	timing.type = SolveRowType::SOLVE_TIME;
	timing.value = s.elapsed;
	out.push_back(timing);
	out.reserve(out.size() + s.variable_rows.size() + m.rows.size());
	out.insert(out.end(), s.variable_rows.begin(), s.variable_rows.end());
	result.names.reserve(plan.variables.size() + plan.constraints.size());
	for (auto &var : plan.variables) {
		result.names.push_back(var.name);
	}
	result.variable_count = plan.variables.size();
	result.distinct_keys = m.distinct_keys;
	for (auto &con_plan : plan.constraints) {
		result.names.push_back(con_plan.name);
	}
	result.keys = std::move(m.col_key);
	result.keys.reserve(result.keys.size() + m.rows.size());
	auto &duals = s.duals;
	for (size_t r = 0; r < m.rows.size(); r++) {
		SolveRow row;
		row.type = SolveRowType::CONSTRAINT;
		row.name = static_cast<uint32_t>(plan.variables.size() + m.rows[r].constraint);
		row.key = static_cast<uint32_t>(result.keys.size());
		row.key_null = m.rows[r].key_null;
		result.keys.push_back(std::move(m.rows[r].key));
		auto linear = m.rows[r].linear_row;
		row.value = linear >= 0 && static_cast<size_t>(linear) < duals.size() ? Clean(duals[static_cast<size_t>(linear)])
		                                                                       : 0.0;
		row.in_conflict = linear >= 0 ? in_conflict[static_cast<size_t>(linear)] : 0;
		out.push_back(row);
	}
	result.status = s.status;
	return result;
}

} // namespace

SolveResult SolveProblem(ClientContext &context, const PlannedProblem &plan, const SolveOptions &options) {
	auto &lib = OpenHighs(context);
	LinearProgram m = ReadLinearProgram(context, plan);
	ThrowIfInterrupted(context.interrupted);
	Highs solver(lib, context);
	double inf = lib.get_infinity(solver.h);
	ClampInfinities(m, inf);
	HighsInt sense = plan.maximize ? highs::MAXIMIZE : highs::MINIMIZE;
	if (PassProgram(solver, m, sense, m.any_integer, m.row_lower, m.row_upper) == highs::STATUS_ERROR) {
		SolveResult result;
		result.status = "ERROR";
		SolveRow row;
		row.type = SolveRowType::STATUS;
		result.rows.push_back(row);
		return result;
	}
	auto solutions = RunSolutions(context, solver, m, inf, options);
	Conflict conflict;
	if (options.conflict && solutions.model_status == highs::INFEASIBLE) {
		conflict = FindConflict(context, lib, m, sense, inf, options);
	} else {
		conflict.in_conflict.assign(m.row_lower.size(), 0);
	}
	return AssembleResult(plan, m, solutions, conflict);
}

} // namespace lumo
