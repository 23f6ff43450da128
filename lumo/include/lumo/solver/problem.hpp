//===----------------------------------------------------------------------===//
// lumo: the optimisation problem behind lumo_solve_prescriptive
//
// The problem AST names decision variables over concept members, constraints and an objective as ordinary
// expressions. PlanProblem reads it against the catalog and writes, for every part of the problem, one query over
// the model's rows (compiled by lumo's own compiler); BuildProblem runs those queries set-at-a-time on a short-lived
// connection and assembles the linear program that SolveProblem hands to HiGHS.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/catalog/catalog.hpp"

#include "duckdb.hpp"

#include <memory>
#include <string>
#include <vector>

namespace lumo {

//! What a query reads as numbers, checked before any query of the solve runs: a text property is neither cast to a
//! number silently nor refused by a bare cast error that names no property.
struct NumberCheck {
	//! The query before its columns are cast for reading.
	std::string uncast_sql;
	//! A member the column reads: its name as the model spells it (Concept.member), and a query of it alone.
	struct Read {
		std::string name;
		std::string probe_sql;
	};
	struct Column {
		size_t column = 0;
		std::vector<Read> reads;
	};
	std::vector<Column> columns;
};

//! One query of the plan and how to read its columns.
struct PlannedQuery {
	std::string sql;
	NumberCheck numbers;
	//! Which columns hold the row identity (the constraint scope's keys, then any group keys).
	size_t scope_columns = 0;
	//! The last group_columns of the identity are the per(...) keys of a grouped sum.
	size_t group_columns = 0;
	//! Column index of the reported key text among the scope columns, or -1 for "".
	int report_key = -1;
	//! Per term read from this query: the decision variable (or -1 for a constant) and its columns.
	struct Term {
		int var = -1;
		size_t key_column = 0;
		size_t coef_column = 0;
		//! 0: the constraint's own expression (an implication's consequent); 1: an implication's antecedent.
		int part = 0;
		//! The coefficient is an aggregate of data, whose NULL (no rows) is 0; any other NULL is missing data.
		bool null_is_zero = false;
	};
	std::vector<Term> terms;
};

struct PlannedVariable {
	std::string name;
	//! The concept member the variable stands for: variables over the same member (solve_for called again with
	//! other filters) share its reads in formulas, each over its own instances.
	std::string member;
	bool integer = false;
	bool binary = false;
	//! Instances: key text, then the lower and upper bound columns when `lower_column`/`upper_column` are set.
	std::string instance_sql;
	NumberCheck numbers;
	int lower_column = -1;
	int upper_column = -1;
	double lower_constant;
	double upper_constant;
};

struct PlannedConstraint {
	std::string name;
	//! "<=", ">=", "=", "<", ">" or "!=": the relation of (terms) to 0.
	std::string relation;
	//! "linear", "implies" (antecedent terms: an equality), "all_different", "sos1" or "sos2".
	std::string form = "linear";
	//! sos1 / sos2: the decision variable whose instances form the set.
	int var = -1;
	//! The scope query (every binding, with the terms outside aggregates), then one query per other term.
	std::vector<PlannedQuery> queries;
	bool has_scope = false;
	//! Rows are the groups of a sum's per(...) keys within each scope binding.
	bool grouped = false;
};

struct PlannedProblem {
	std::vector<PlannedVariable> variables;
	std::vector<PlannedConstraint> constraints;
	bool has_objective = false;
	bool maximize = false;
	std::vector<PlannedQuery> objective;
};

//! Reads the problem AST against the catalog (which the caller holds locked) and compiles every query.
PlannedProblem PlanProblem(const Catalog &catalog, const std::string &ast_text);

struct SolveOptions {
	bool conflict = false;
	int64_t solution_limit = 1;
	double time_limit_sec = -1;
};

//! What a result row of lumo_solve_prescriptive reports.
enum class SolveRowType : uint8_t { STATUS, MIP_GAP, SOLVE_TIME, CONFLICT_NOT_SEARCHED, VARIABLE, CONSTRAINT };

//! One result row of lumo_solve_prescriptive. Its texts are held once in the SolveResult: `name` and `key` index
//! its names and keys, `basis` is a HiGHS basis status (or -1 for none).
struct SolveRow {
	SolveRowType type = SolveRowType::STATUS;
	bool has_variable_fields = false;
	//! The instance key is NULL (a constraint's group over a property that holds NULL).
	bool key_null = false;
	int8_t basis = -1;
	int32_t in_conflict = 0;
	int32_t sol_index = 0;
	uint32_t name = 0;
	uint32_t key = 0;
	double value = 0;
	double reduced_cost = 0;
};

struct SolveResult {
	std::vector<SolveRow> rows;
	//! The decision variables' names, then the constraints'.
	std::vector<std::string> names;
	//! How many of the names are decision variables'.
	size_t variable_count = 0;
	//! Per constraint: no two of its rows report the same key.
	std::vector<bool> distinct_keys;
	//! The instance keys: the program's columns first, then the constraint rows'.
	std::vector<std::string> keys;
	//! The run's termination status, which every row carries.
	std::string status;
};

//! Runs the plan's queries on a short-lived connection of the caller's database and solves with HiGHS.
SolveResult SolveProblem(duckdb::ClientContext &context, const PlannedProblem &plan, const SolveOptions &options);

//! A HiGHS basis status (SolveRow::basis) as the result rows name it.
const char *BasisStatusText(int8_t status);

//! Keeps a solve's result on the connection until its transaction ends, for lumo_solved to read.
void KeepSolveResult(duckdb::ClientContext &context, std::shared_ptr<const SolveResult> result);

} // namespace lumo
