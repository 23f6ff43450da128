//===----------------------------------------------------------------------===//
// lumo: the graph engine's SQL surface
//
// lumo_graph_run, the volatile scalar function that compiled graph queries call for the iterative algorithms, and the
// settings that tell lumo where NetworKit and our bridge to it live. The bridge is opened on the first call.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/functions/function_util.hpp"

#include "duckdb/main/config.hpp"

#include <cstdint>
#include <vector>

namespace lumo {

//! The settings lumo_networkit_library, lumo_networkit_bridge and lumo_networkit_version (once per database).
void AddGraphSettings(duckdb::DBConfig &config);
//! Refuses a parameter of an engine algorithm outside its bounds, naming it (the compiler checks them early).
void CheckGraphParameters(const std::string &engine_name, const std::vector<double> &params);
//! Edges as node indexes (below the most nodes a run takes, so 32 bits hold them); `weight` empty when every edge
//! weighs 1.0, else one weight per edge.
struct GraphEdgeArrays {
	std::vector<uint32_t> src;
	std::vector<uint32_t> dst;
	std::vector<double> weight;
};
//! Runs the engine algorithm `engine_name` (as lumo_graph_run names it) on nodes 0..num_nodes-1 with the checks of
//! lumo_graph_run, off the calling thread and stopped by the query's interrupt. One value per node (one for
//! is_acyclic, two for the diameter).
std::vector<double> RunGraphAlgorithm(duckdb::ClientContext &context, const std::string &engine_name, int64_t num_nodes,
                                      bool directed, const std::vector<double> &params, uint64_t seed,
                                      GraphEdgeArrays edges);
//! lumo_graph_run(algorithm, node_count, edges, directed, params, seed) -> DOUBLE[], lumo_graph_distance and
//! lumo_graph_reachable, and the streamed road's functions.
void AddGraphEngineFunctions(FunctionLists &lists);
//! lumo_graph_collect(algorithm, directed, params, seed, weighted, tag, source, target, weight) -> UBIGINT, the
//! aggregate that numbers the nodes and runs the algorithm, and lumo_graph_value(handle, key) -> DOUBLE.
void AddGraphStreamFunctions(FunctionLists &lists);

} // namespace lumo
