//===----------------------------------------------------------------------===//
// lumo: helpers for the SQL function surface
//
// Registration-style functions take VARCHAR arguments and act once per input row (they are volatile), returning
// BOOLEAN true. RowWise runs a callback per row with the row's arguments decoded, so each function states only
// what it does with one call.
//===----------------------------------------------------------------------===//
#pragma once

#include "duckdb.hpp"

#include <functional>
#include <string>
#include <vector>

namespace lumo {

struct RowArgs {
	std::vector<std::string> values;
	std::vector<bool> is_null;

	const std::string &Get(size_t i) const {
		return values[i];
	}
	bool IsNull(size_t i) const {
		return is_null[i];
	}
};

using RowCallback = std::function<void(duckdb::ClientContext &context, const RowArgs &args)>;

//! A volatile scalar function of `arg_count` VARCHAR arguments returning BOOLEAN true per row.
duckdb::ScalarFunction MakeRowFunction(const std::string &name, size_t arg_count, RowCallback callback);

//! A value that must not be NULL: refused with "lumo: <function>: <what> must not be NULL".
const std::string &Required(const std::string &function, const RowArgs &args, size_t index, const char *what);

//! An aggregate's constant argument, cast to `type`; refused with "lumo: <function>: <what> must be a constant",
//! "... must not be NULL" or "... must be a <type>".
duckdb::Value ConstantArgument(duckdb::ClientContext &context, duckdb::Expression &expr, const std::string &function,
                               const duckdb::LogicalType &type, const char *what);

//! Every function list of functions/, walked by the load entry.
struct FunctionLists {
	std::vector<duckdb::ScalarFunction> scalars;
	std::vector<duckdb::TableFunction> tables;
	std::vector<duckdb::AggregateFunction> aggregates;
};
void AddCatalogFunctions(FunctionLists &lists);
void AddCompileFunctions(FunctionLists &lists);
void AddGraphFunctions(FunctionLists &lists);
void AddOnnxFunctions(FunctionLists &lists);
void AddPathFunctions(FunctionLists &lists);
void AddSolverFunctions(FunctionLists &lists);
//! lumo_solved: the parts of a kept solve result (called by AddSolverFunctions).
void AddSolvedFunction(FunctionLists &lists);
//! The solver's settings (the HiGHS library path).
void AddSolverSettings(duckdb::DBConfig &config);
void AddQuantileFunctions(FunctionLists &lists);
//! The rule engine's functions, with AddRelaxFunctions', AddClosureFunctions' and AddMarkFunctions'.
void AddDatalogFunctions(FunctionLists &lists);
//! lumo_datalog_relax, the rule engine's in-memory rounds of a min/max value relation (datalog/relax.cpp).
void AddRelaxFunctions(FunctionLists &lists);
//! lumo_closure_collect and lumo_closure_rows, the rule engine's in-memory walk of a linear closure
//! (datalog/closure.cpp).
void AddClosureFunctions(FunctionLists &lists);
//! lumo_table_mark, the rule engine's count and row hash sums of a table (datalog/mark.cpp).
void AddMarkFunctions(FunctionLists &lists);
//! lumo_commit_mark (commit_watch.cpp).
void AddCommitMarkFunctions(FunctionLists &lists);
void AddStringFunctions(FunctionLists &lists);
//! lumo_cardinality, the size of a list or a map, and lumo_join, a join whose form its first argument's type tells
//! (functions/collection_functions.cpp).
void AddCollectionFunctions(FunctionLists &lists);

} // namespace lumo
