// lumo: laying a program's constraint instances out as linear rows. Constraint forms that are not linear rows
// (!=, implications, all_different, special ordered sets) become linear rows over added binary columns, with big-M
// constants from the decision variables' bounds; the matrix is then stored by column, as HiGHS keeps it.
#include "lumo/common/error.hpp"
#include "lumo/solver/linear_program.hpp"

#include <algorithm>
#include <cmath>

namespace lumo {

using namespace duckdb;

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

void LinearizeRows(const PlannedProblem &plan, LinearProgram &m) {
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

} // namespace lumo
