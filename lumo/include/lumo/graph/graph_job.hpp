//===----------------------------------------------------------------------===//
// lumo: one run of a graph algorithm, inside the graph engine
//
// What the engine's three files share: graph_engine.cpp keeps the algorithm table, the checks, NetworKit's bridge
// and the run off the query's thread; graph_algorithms.cpp the algorithms that are ours; graph_run.cpp the SQL
// functions over edge lists (lumo_graph_run, lumo_graph_distance, lumo_graph_reachable). Only graph/ includes it.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/graph/nk_bridge.h"

#include "duckdb/main/client_context.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lumo {
class BlockTeam;
namespace graph {

//! How an algorithm reads edge weights: not at all, as non-negative lengths, or as non-negative strengths (where an
//! edge of weight 0 is no edge at all).
enum class WeightUse { NONE, LENGTH, STRENGTH };

//! Bounds of one numeric parameter; `whole` asks for an integer.
struct ParameterRule {
	const char *name;
	double low;
	double high;
	bool whole;
};


// The most nodes one run takes.
constexpr int64_t MAX_NODES = 100000000;

struct AlgorithmEntry {
	const char *name;
	int32_t code;
	bool randomised;
	WeightUse weights;
	std::vector<ParameterRule> parameters;
};

//! The algorithm lumo_graph_run calls `name`; an unknown name is refused.
const AlgorithmEntry &FindAlgorithm(const std::string &name);
//! A number as an error message shows it, to the last digit.
std::string Shown(double value);
//! Refuses more parameters than the algorithm takes, and any outside its bounds.
void CheckParameters(const AlgorithmEntry &algorithm, const std::vector<double> &params);

//! One run's inputs and result, owned by the run itself: an interrupted query leaves the run to finish alone.
struct GraphJob {
	lumo_nk_request request;
	const AlgorithmEntry *algorithm = nullptr;
	std::vector<double> params;
	//! Node indexes, below MAX_NODES.
	std::vector<uint32_t> src, dst;
	std::vector<double> weight;
	bool weighted = false;
	std::vector<double> out;
	std::atomic<bool> cancelled {false};
};

//! What is wrong with an edge weight for `use` ("finite", "non-negative"), or nullptr.
const char *WeightProblem(double w, WeightUse use);
//! The algorithm as error messages name it.
std::string ShownName(const AlgorithmEntry &algorithm);
//! Checks the weights, drops edges of no strength, chooses the threads and runs the job off this thread.
void RunChecked(duckdb::ClientContext &context, std::shared_ptr<GraphJob> job, int32_t threads);

// The algorithms that are ours (graph_algorithms.cpp).
void SortEdges(GraphJob &job);
//! The job's edges in compressed rows: the neighbours of node u are other[start[u]] .. other[start[u + 1] - 1],
//! along its out-edges (its in-edges when `inward`) and, when `both`, along every edge both ways (a self-loop
//! once). With `weights`, weight[k] is the weight of the edge behind other[k] (1.0 on an unweighted job).
struct Rows {
	std::vector<size_t> start;
	std::vector<uint32_t> other;
	std::vector<double> weight;
};
//! With a `team` of `threads`, the edges are counted and placed in ranges, one thread to a range: the rows come out
//! the same, each node's neighbours in the order the edges were read.
Rows RowsOf(const GraphJob &job, bool inward, bool both, bool weights, BlockTeam *team = nullptr,
            int32_t threads = 1);
void Eigenvector(GraphJob &job);
void Triangles(GraphJob &job, bool coefficient);
bool EstimateBetweenness(GraphJob &job, int32_t threads);
bool OwnEstimate(const GraphJob &job);
void PageRank(GraphJob &job, int32_t threads);
void Components(GraphJob &job);
void LabelPropagation(GraphJob &job);

} // namespace graph
} // namespace lumo
