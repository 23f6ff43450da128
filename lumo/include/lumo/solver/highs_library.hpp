//===----------------------------------------------------------------------===//
// lumo: the HiGHS library, opened at run time
//
// lumo never links HiGHS. The first solve opens the shared library that the `highspy` package ships, from the path
// in the setting lumo_highs_library (the Python library sets it after LOAD), or else the copy already mapped into
// the process. The entries below are our own declarations of HiGHS's documented C interface; HighsInt is 32 bits in
// the builds we accept, which the opener checks.
//===----------------------------------------------------------------------===//
#pragma once

#include <cstdint>
#include <string>

namespace duckdb {
class ClientContext;
class Value;
}

namespace lumo {

using HighsInt = int32_t;

struct HighsLibrary {
	void *(*create)();
	void (*destroy)(void *highs);
	HighsInt (*pass_mip)(void *highs, HighsInt num_col, HighsInt num_row, HighsInt num_nz, HighsInt a_format,
	                     HighsInt sense, double offset, const double *col_cost, const double *col_lower,
	                     const double *col_upper, const double *row_lower, const double *row_upper,
	                     const HighsInt *a_start, const HighsInt *a_index, const double *a_value,
	                     const HighsInt *integrality);
	HighsInt (*pass_lp)(void *highs, HighsInt num_col, HighsInt num_row, HighsInt num_nz, HighsInt a_format,
	                    HighsInt sense, double offset, const double *col_cost, const double *col_lower,
	                    const double *col_upper, const double *row_lower, const double *row_upper,
	                    const HighsInt *a_start, const HighsInt *a_index, const double *a_value);
	HighsInt (*run)(void *highs);
	HighsInt (*get_model_status)(const void *highs);
	HighsInt (*get_solution)(const void *highs, double *col_value, double *col_dual, double *row_value,
	                         double *row_dual);
	HighsInt (*get_basis)(const void *highs, HighsInt *col_status, HighsInt *row_status);
	double (*get_objective_value)(const void *highs);
	double (*get_run_time)(const void *highs);
	double (*get_infinity)(const void *highs);
	HighsInt (*get_sizeof_highs_int)(const void *highs);
	HighsInt (*set_bool_option)(void *highs, const char *option, HighsInt value);
	HighsInt (*set_int_option)(void *highs, const char *option, HighsInt value);
	HighsInt (*set_double_option)(void *highs, const char *option, double value);
	HighsInt (*set_string_option)(void *highs, const char *option, const char *value);
	HighsInt (*get_int_info)(const void *highs, const char *info, HighsInt *value);
	HighsInt (*get_double_info)(const void *highs, const char *info, double *value);
	HighsInt (*add_row)(void *highs, double lower, double upper, HighsInt num_new_nz, const HighsInt *index,
	                    const double *value);
	HighsInt (*change_row_bounds)(void *highs, HighsInt row, double lower, double upper);
	//! A certificate of the loaded LP's infeasibility, one value per row (its support is an infeasible subsystem).
	HighsInt (*get_dual_ray)(const void *highs, HighsInt *has_dual_ray, double *dual_ray_value);
	//! The callback's data_in points at HiGHS's input record, whose first field is `int user_interrupt`.
	using Callback = void (*)(int type, const char *message, const void *data_out, void *data_in, void *user);
	HighsInt (*set_callback)(void *highs, Callback callback, void *user);
	HighsInt (*start_callback)(void *highs, int type);
};

//! Documented constants of the C interface.
namespace highs {
constexpr HighsInt STATUS_ERROR = -1;
constexpr HighsInt COLWISE = 1;
constexpr HighsInt MINIMIZE = 1;
constexpr HighsInt MAXIMIZE = -1;
constexpr HighsInt CONTINUOUS = 0;
constexpr HighsInt INTEGER = 1;
constexpr HighsInt MODEL_EMPTY = 6;
constexpr HighsInt OPTIMAL = 7;
constexpr HighsInt INFEASIBLE = 8;
constexpr HighsInt UNBOUNDED_OR_INFEASIBLE = 9;
constexpr HighsInt UNBOUNDED = 10;
constexpr HighsInt TIME_LIMIT = 13;
constexpr HighsInt ITERATION_LIMIT = 14;
constexpr HighsInt SOLUTION_LIMIT = 16;
constexpr HighsInt INTERRUPT = 17;
constexpr HighsInt SOLUTION_FEASIBLE = 2;
//! Callback types at which HiGHS asks whether to stop: simplex, interior point and branch-and-bound.
constexpr int CALLBACK_SIMPLEX_INTERRUPT = 1;
constexpr int CALLBACK_IPM_INTERRUPT = 2;
constexpr int CALLBACK_MIP_INTERRUPT = 6;
} // namespace highs

//! The opened library; refuses with a "lumo: ..." error naming the highspy package when it cannot be opened.
const HighsLibrary &OpenHighs(duckdb::ClientContext &context);

} // namespace lumo
