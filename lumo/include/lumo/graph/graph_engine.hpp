//===----------------------------------------------------------------------===//
// lumo: the graph engine's SQL surface
//
// lumo_graph_run, the volatile scalar function that compiled graph queries call for the iterative algorithms, and the
// settings that tell lumo where NetworKit and our bridge to it live. The bridge is opened on the first call.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/functions/function_util.hpp"

#include "duckdb/main/config.hpp"

namespace lumo {

//! The settings lumo_networkit_library, lumo_networkit_bridge and lumo_networkit_version (once per database).
void AddGraphSettings(duckdb::DBConfig &config);
//! Refuses a parameter of an engine algorithm outside its bounds, naming it (the compiler checks them early).
void CheckGraphParameters(const std::string &engine_name, const std::vector<double> &params);
//! lumo_graph_run(algorithm, node_count, edges, directed, params, seed) -> DOUBLE[].
void AddGraphEngineFunctions(FunctionLists &lists);

} // namespace lumo
