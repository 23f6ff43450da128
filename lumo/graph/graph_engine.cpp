// lumo: runs the iterative graph algorithms through the NetworKit bridge. The compiled query hands over the node
// count and the edge list as node indexes (0..n-1) and gets one value per node back; nothing of NetworKit is linked:
// NetworKit and the bridge are opened at the first call, from the paths the library sets after LOAD.
#include "lumo/graph/graph_engine.hpp"

#include "lumo/common/compressed_rows.hpp"
#include "lumo/common/error.hpp"
#include "lumo/common/interrupt_watch.hpp"
#include "lumo/common/library_loader.hpp"
#include "lumo/graph/brandes.hpp"
#include "lumo/graph/infomap.hpp"
#include "lumo/graph/louvain.hpp"
#include "lumo/graph/nk_bridge.h"

#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/parallel/task_scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <dlfcn.h>
#include <memory>
#include <random>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace lumo {

using namespace duckdb;

namespace {

struct Bridge {
	lumo_nk_run_fn run = nullptr;
	std::string version;
};

std::mutex bridge_lock;
Bridge bridge;

std::string LumoDirectory() {
	Dl_info info;
	if (dladdr(reinterpret_cast<void *>(&LumoDirectory), &info) && info.dli_fname) {
		std::string path = info.dli_fname;
		auto slash = path.rfind('/');
		if (slash != std::string::npos) {
			return path.substr(0, slash);
		}
	}
	return ".";
}

void CheckNetworkitLibrarySetting(ClientContext &context, SetScope, Value &parameter) {
	CheckLibraryPathSetting(context, "lumo_networkit_library", parameter);
}

void CheckNetworkitBridgeSetting(ClientContext &context, SetScope, Value &parameter) {
	CheckLibraryPathSetting(context, "lumo_networkit_bridge", parameter);
}

//! Opens NetworKit and the bridge once per process. A failure is not remembered: setting the right path afterwards
//! works in the same connection. Nothing is opened while external access is off.
lumo_nk_run_fn OpenBridge(ClientContext &context) {
	std::lock_guard<std::mutex> guard(bridge_lock);
	if (bridge.run) {
		return bridge.run;
	}
	if (!ExternalAccessEnabled(context)) {
		ThrowInvalid("graph algorithms need NetworKit, which is not opened while enable_external_access is false; run "
		             "one graph algorithm before turning external access off");
	}
	auto library = TextSetting(context, "lumo_networkit_library");
	if (!library.empty() && !IsRegularFile(library)) {
		ThrowInvalid("lumo_networkit_library \"" + Excerpt(library, 0, 200) + "\" is not a regular file");
	}
	void *networkit = nullptr;
	if (!library.empty()) {
		auto attempt = OpenLibrary(library);
		networkit = attempt.handle;
		if (!networkit) {
			ThrowInvalid("graph algorithms need NetworKit, which could not be opened from \"" + Excerpt(library, 0, 200) +
			             "\": " + attempt.failure + ". Install it with `pip install networkit`");
		}
	} else {
		// Already mapped when the process imported Python's networkit.
		networkit = MappedLibrary("libnetworkit.so");
		if (!networkit) {
			ThrowInvalid("graph algorithms need NetworKit, which could not be opened (no library path set and none "
			             "loaded in this process). Install it with `pip install networkit`, or SET "
			             "lumo_networkit_library to the path of libnetworkit.so");
		}
	}
	auto bridge_path = TextSetting(context, "lumo_networkit_bridge");
	if (bridge_path.empty()) {
		bridge_path = LumoDirectory() + "/liblumo_networkit.so";
	}
	if (!IsRegularFile(bridge_path)) {
		ThrowInvalid("graph algorithms need lumo's NetworKit bridge, which is not a regular file at \"" +
		             Excerpt(bridge_path, 0, 200) + "\". Build lumo with the networkit package installed (`pip install "
		             "networkit`), or SET lumo_networkit_bridge to the path of liblumo_networkit.so");
	}
	// The bridge has no run path: its libnetworkit.so is the one opened above, matched by name.
	auto bridge_library = OpenLibrary(bridge_path);
	auto handle = bridge_library.handle;
	if (!handle) {
		ThrowInvalid("graph algorithms need lumo's NetworKit bridge, which could not be opened from \"" +
		             Excerpt(bridge_path, 0, 200) + "\": " + bridge_library.failure +
		             ". Build lumo with the networkit package installed (`pip install networkit`), or SET "
		             "lumo_networkit_bridge to the path of liblumo_networkit.so");
	}
	auto abi = LibraryEntry<lumo_nk_abi_fn>(handle, "lumo_nk_bridge_abi");
	auto version = LibraryEntry<lumo_nk_version_fn>(handle, "lumo_nk_version");
	auto run = LibraryEntry<lumo_nk_run_fn>(handle, "lumo_nk_run");
	if (!abi || !version || !run) {
		ThrowInvalid("\"" + Excerpt(bridge_path, 0, 200) + "\" is not lumo's NetworKit bridge");
	}
	if (abi() != LUMO_NK_BRIDGE_ABI) {
		ThrowInvalid("the NetworKit bridge \"" + Excerpt(bridge_path, 0, 200) + "\" was built for another lumo version");
	}
	auto wanted = TextSetting(context, "lumo_networkit_version");
	std::string built = version();
	if (!wanted.empty() && wanted != built) {
		ThrowInvalid("the installed networkit is " + Excerpt(wanted) + " but lumo's bridge was built against " +
		             Excerpt(built) + "; install networkit==" + Excerpt(built) + " or rebuild lumo");
	}
	bridge.run = run;
	bridge.version = built;
	return run;
}

//! Opens NetworKit as OpenBridge does, with its OpenMP threads sleeping between parallel regions. They spin there
//! by default, and on a busy machine the spinning takes the processors the run itself needs (PageRank took twice as
//! long). The OpenMP runtime that NetworKit brings reads its wait policy once, when it is loaded: when NetworKit is
//! not loaded yet and the process sets no wait policy of its own, it is loaded with passive waiting, and the
//! environment is put back at once. A process that loaded NetworKit itself keeps the settings it has.
lumo_nk_run_fn OpenBridgeWaitingPassively(ClientContext &context) {
	static std::mutex environment_lock;
	std::lock_guard<std::mutex> guard(environment_lock);
	bool loaded = false;
	if (auto handle = dlopen("libnetworkit.so", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
		loaded = true;
		dlclose(handle);
	}
	bool passive = !loaded && !std::getenv("OMP_WAIT_POLICY") && !std::getenv("GOMP_SPINCOUNT");
	if (passive) {
		setenv("OMP_WAIT_POLICY", "passive", 0);
	}
	try {
		auto run = OpenBridge(context);
		if (passive) {
			unsetenv("OMP_WAIT_POLICY");
		}
		return run;
	} catch (...) {
		if (passive) {
			unsetenv("OMP_WAIT_POLICY");
		}
		throw;
	}
}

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

// Caps that keep every iteration finite; each one is named in the message that refuses it.
constexpr double MAX_ITERATIONS = 10000;
constexpr double MAX_PIVOTS = 1e12;
constexpr int64_t MAX_NODES = 100000000;
// Below this many nodes and edges more threads cost more than they save.
constexpr int64_t PARALLEL_SIZE = 50000;

const ParameterRule ITERATIONS = {"max_iter", 1, MAX_ITERATIONS, true};
const ParameterRule TOLERANCE = {"tolerance", 0, 1e300, false};
const ParameterRule LEVELS = {"max_levels", 1, MAX_ITERATIONS, true};
const ParameterRule SWEEPS = {"max_sweeps", 1, MAX_ITERATIONS, true};
const ParameterRule LEVEL_TOLERANCE = {"level_tolerance", 0, 1e300, false};
const ParameterRule SWEEP_TOLERANCE = {"sweep_tolerance", 0, 1e300, false};

struct AlgorithmEntry {
	const char *name;
	int32_t code;
	bool randomised;
	WeightUse weights;
	std::vector<ParameterRule> parameters;
};

const std::vector<AlgorithmEntry> &Algorithms() {
	static const std::vector<AlgorithmEntry> algorithms = {
	    {"pagerank", LUMO_NK_PAGERANK, false, WeightUse::STRENGTH,
	     {{"damping_factor", 0, 1, false}, TOLERANCE, ITERATIONS}},
	    {"eigenvector_centrality", LUMO_NK_EIGENVECTOR, false, WeightUse::STRENGTH, {TOLERANCE, ITERATIONS}},
	    {"betweenness_centrality", LUMO_NK_BETWEENNESS, true, WeightUse::LENGTH,
	     {{"num_pivots", 1, MAX_PIVOTS, true}}},
	    {"weakly_connected_component", LUMO_NK_COMPONENTS, false, WeightUse::NONE, {}},
	    {"louvain", LUMO_NK_LOUVAIN, true, WeightUse::STRENGTH, {LEVELS, SWEEPS, LEVEL_TOLERANCE, SWEEP_TOLERANCE}},
	    {"infomap", LUMO_NK_INFOMAP, true, WeightUse::STRENGTH,
	     {LEVELS, SWEEPS, LEVEL_TOLERANCE, SWEEP_TOLERANCE, {"teleportation_rate", 0, 1, false},
	      {"visit_rate_tolerance", 0, 1e300, false}}},
	    {"label_propagation", LUMO_NK_LABEL_PROPAGATION, true, WeightUse::STRENGTH, {SWEEPS, SWEEP_TOLERANCE}},
	    {"leiden", LUMO_NK_LEIDEN, true, WeightUse::STRENGTH, {{"resolution", 0, 1e12, false}, LEVELS}},
	    {"is_acyclic", LUMO_NK_ACYCLIC, false, WeightUse::NONE, {}},
	    {"diameter", LUMO_NK_DIAMETER, false, WeightUse::NONE, {}},
	    {"triangles", LUMO_NK_TRIANGLES, false, WeightUse::NONE, {}},
	    {"clustering", LUMO_NK_CLUSTERING, false, WeightUse::NONE, {}},
	};
	return algorithms;
}

const AlgorithmEntry &FindAlgorithm(const std::string &name) {
	for (auto &entry : Algorithms()) {
		if (name == entry.name) {
			return entry;
		}
	}
	ThrowInvalid("lumo_graph_run: unknown algorithm \"" + Excerpt(name) + "\"");
}

std::string Shown(double value) {
	char buffer[64];
	std::snprintf(buffer, sizeof(buffer), "%.17g", value);
	return buffer;
}

void CheckParameters(const AlgorithmEntry &algorithm, const std::vector<double> &params) {
	if (params.size() > algorithm.parameters.size()) {
		ThrowInvalid(std::string(algorithm.name) + " takes " + std::to_string(algorithm.parameters.size()) +
		             " parameters, found " + std::to_string(params.size()));
	}
	for (size_t i = 0; i < params.size(); i++) {
		auto &rule = algorithm.parameters[i];
		auto value = params[i];
		bool ok = std::isfinite(value) && value >= rule.low && value <= rule.high &&
		          (!rule.whole || value == std::floor(value));
		if (!ok) {
			ThrowInvalid(std::string(algorithm.name) + "(" + rule.name + "=" + Shown(value) + ") must be " +
			             (rule.whole ? "a whole number" : "a number") + " from " + Shown(rule.low) +
			             (rule.high >= 1e300 ? " up" : " to " + Shown(rule.high)));
		}
	}
}

//! One run's inputs and result, owned by the run itself: an interrupted query leaves the run to finish alone.
struct GraphJob {
	lumo_nk_request request;
	const AlgorithmEntry *algorithm = nullptr;
	std::vector<double> params;
	std::vector<int64_t> src, dst;
	std::vector<double> weight;
	bool weighted = false;
	std::vector<double> out;
	std::atomic<bool> cancelled {false};
};

//! Orders the edges by (source, target, weight), so that the engines see one order whatever order the query's
//! threads produced: randomised algorithms then give one answer per seed. It runs on the job's own thread (millions
//! of edges take seconds) and gives up once the job is abandoned.
void SortEdges(GraphJob &job) {
	auto m = job.src.size();
	auto n = static_cast<size_t>(job.request.num_nodes);
	std::vector<size_t> order(m), scratch(m), count(n + 1);
	// Two stable counting passes: by target, then by source.
	auto check = [&job](size_t step) {
		if ((step & 0xFFFFF) == 0 && job.cancelled) {
			throw std::runtime_error("the run was abandoned");
		}
	};
	auto pass = [&](const std::vector<int64_t> &key, const std::vector<size_t> &in, std::vector<size_t> &out) {
		std::fill(count.begin(), count.end(), 0);
		for (size_t i = 0; i < m; i++) {
			check(i);
			count[static_cast<size_t>(key[in[i]]) + 1]++;
		}
		for (size_t k = 0; k < n; k++) {
			count[k + 1] += count[k];
		}
		for (size_t i = 0; i < m; i++) {
			check(i);
			out[count[static_cast<size_t>(key[in[i]])]++] = in[i];
		}
	};
	for (size_t i = 0; i < m; i++) {
		scratch[i] = i;
	}
	pass(job.dst, scratch, order);
	pass(job.src, order, scratch);
	order.swap(scratch);
	if (job.weighted) {
		for (size_t i = 0; i < m;) {
			size_t j = i + 1;
			while (j < m && job.src[order[j]] == job.src[order[i]] && job.dst[order[j]] == job.dst[order[i]]) {
				j++;
			}
			if (j - i > 1) {
				std::sort(order.begin() + i, order.begin() + j,
				          [&](size_t a, size_t b) { return job.weight[a] < job.weight[b]; });
			}
			i = j;
		}
	}
	std::vector<int64_t> src(m), dst(m);
	std::vector<double> weight(job.weighted ? m : 0);
	for (size_t i = 0; i < m; i++) {
		src[i] = job.src[order[i]];
		dst[i] = job.dst[order[i]];
		if (job.weighted) {
			weight[i] = job.weight[order[i]];
		}
	}
	job.src.swap(src);
	job.dst.swap(dst);
	job.weight.swap(weight);
}

//! The job's edges in compressed rows: the neighbours of node u are other[start[u]] .. other[start[u + 1] - 1],
//! along its out-edges (its in-edges when `inward`) and, when `both`, along every edge both ways (a self-loop
//! once). With `weights`, weight[k] is the weight of the edge behind other[k] (1.0 on an unweighted job).
struct Rows {
	std::vector<size_t> start;
	std::vector<uint32_t> other;
	std::vector<double> weight;
};

Rows RowsOf(const GraphJob &job, bool inward, bool both, bool weights) {
	auto n = static_cast<size_t>(job.request.num_nodes);
	auto &from = inward ? job.dst : job.src;
	auto &to = inward ? job.src : job.dst;
	Rows rows;
	rows.start.assign(n + 1, 0);
	for (size_t i = 0; i < from.size(); i++) {
		rows.start[static_cast<size_t>(from[i]) + 1]++;
		if (both && from[i] != to[i]) {
			rows.start[static_cast<size_t>(to[i]) + 1]++;
		}
	}
	for (size_t u = 0; u < n; u++) {
		rows.start[u + 1] += rows.start[u];
	}
	rows.other.resize(rows.start[n]);
	rows.weight.resize(weights ? rows.start[n] : 0);
	std::vector<size_t> fill(rows.start.begin(), rows.start.end() - 1);
	auto put = [&](int64_t node, int64_t neighbour, size_t i) {
		auto k = fill[static_cast<size_t>(node)]++;
		rows.other[k] = static_cast<uint32_t>(neighbour);
		if (weights) {
			rows.weight[k] = job.weighted ? job.weight[i] : 1.0;
		}
	};
	for (size_t i = 0; i < from.size(); i++) {
		put(from[i], to[i], i);
		if (both && from[i] != to[i]) {
			put(to[i], from[i], i);
		}
	}
	return rows;
}

//! Eigenvector centrality by shifted power iteration, x <- (A^T + I) x scaled to unit length, from the uniform
//! vector: on in-edges when directed, on both directions otherwise. It ends when the L1 change falls below
//! n * tolerance, or after max_iter rounds with the last iterate. The shift makes it converge on bipartite and
//! acyclic graphs too, where the plain iteration oscillates or dies out.
void Eigenvector(GraphJob &job) {
	auto n = static_cast<size_t>(job.request.num_nodes);
	auto tolerance = job.params[0];
	auto rounds = static_cast<int64_t>(job.params[1]);
	bool both = job.request.directed == 0;
	std::vector<double> x(n, 1.0 / static_cast<double>(n)), last(n);
	for (int64_t round = 0; round < rounds && !job.cancelled; round++) {
		last = x;
		for (size_t i = 0; i < job.src.size(); i++) {
			auto s = static_cast<size_t>(job.src[i]);
			auto d = static_cast<size_t>(job.dst[i]);
			double w = job.weighted ? job.weight[i] : 1.0;
			x[d] += last[s] * w;
			if (both && s != d) {
				x[s] += last[d] * w;
			}
		}
		double norm = 0;
		for (auto v : x) {
			norm += v * v;
		}
		norm = norm > 0 ? std::sqrt(norm) : 1.0;
		double change = 0;
		for (size_t u = 0; u < n; u++) {
			x[u] /= norm;
			change += std::fabs(x[u] - last[u]);
		}
		if (change < static_cast<double>(n) * tolerance) {
			break;
		}
	}
	job.out = x;
}

//! Triangles through each node on the undirected simple view (no self-loops, parallel edges once), by the forward
//! method: each node keeps only its neighbours of higher (degree, index) rank, and every triangle is found once as
//! the intersection of two such lists. With `coefficient`, each count becomes 2t / (d (d - 1)), 0 below degree 2.
void Triangles(GraphJob &job, bool coefficient) {
	auto n = static_cast<size_t>(job.request.num_nodes);
	std::vector<size_t> start(n + 1, 0);
	for (size_t i = 0; i < job.src.size(); i++) {
		if (job.src[i] != job.dst[i]) {
			start[static_cast<size_t>(job.src[i]) + 1]++;
			start[static_cast<size_t>(job.dst[i]) + 1]++;
		}
	}
	for (size_t u = 0; u < n; u++) {
		start[u + 1] += start[u];
	}
	std::vector<int64_t> adjacency(start[n]);
	{
		std::vector<size_t> fill(start.begin(), start.end() - 1);
		for (size_t i = 0; i < job.src.size(); i++) {
			auto s = job.src[i], d = job.dst[i];
			if (s != d) {
				adjacency[fill[static_cast<size_t>(s)]++] = d;
				adjacency[fill[static_cast<size_t>(d)]++] = s;
			}
		}
	}
	// Sorted and without repeats: the simple view and its degrees.
	std::vector<size_t> degree(n);
	for (size_t u = 0; u < n; u++) {
		auto first = adjacency.begin() + static_cast<std::ptrdiff_t>(start[u]);
		auto last = adjacency.begin() + static_cast<std::ptrdiff_t>(start[u + 1]);
		std::sort(first, last);
		degree[u] = static_cast<size_t>(std::unique(first, last) - first);
	}
	auto above = [&](int64_t a, int64_t b) {
		auto da = degree[static_cast<size_t>(a)], db = degree[static_cast<size_t>(b)];
		return da != db ? da < db : a < b;
	};
	// Forward lists, kept in index order within each node's block.
	std::vector<size_t> forward_end(n);
	for (size_t u = 0; u < n; u++) {
		auto at = start[u];
		for (size_t k = start[u]; k < start[u] + degree[u]; k++) {
			if (above(static_cast<int64_t>(u), adjacency[k])) {
				adjacency[at++] = adjacency[k];
			}
		}
		forward_end[u] = at;
	}
	std::vector<double> count(n, 0.0);
	for (size_t u = 0; u < n && !job.cancelled; u++) {
		for (size_t k = start[u]; k < forward_end[u]; k++) {
			auto v = static_cast<size_t>(adjacency[k]);
			// Common forward neighbours of u and v.
			size_t i = start[u], j = start[v];
			while (i < forward_end[u] && j < forward_end[v]) {
				if (adjacency[i] < adjacency[j]) {
					i++;
				} else if (adjacency[j] < adjacency[i]) {
					j++;
				} else {
					count[u]++;
					count[v]++;
					count[static_cast<size_t>(adjacency[i])]++;
					i++;
					j++;
				}
			}
		}
	}
	if (coefficient) {
		for (size_t u = 0; u < n; u++) {
			auto d = static_cast<double>(degree[u]);
			count[u] = degree[u] < 2 ? 0.0 : 2.0 * count[u] / (d * (d - 1));
		}
	}
	job.out = count;
}

//! Betweenness estimated from `num_pivots` distinct sources in a seeded order (EstimateBetweenness of brandes.hpp).
//! Returns false, leaving the job as it was, when a path count overflows.
bool EstimateBetweenness(GraphJob &job, int32_t threads) {
	bool both = job.request.directed == 0;
	auto rows = RowsOf(job, false, both, job.weighted);
	auto pivots = std::min(static_cast<size_t>(job.params[0]), static_cast<size_t>(job.request.num_nodes));
	return lumo::EstimateBetweenness(rows.start, rows.other, rows.weight, pivots,
	                           job.request.seed, both, threads, job.cancelled, job.out);
}

//! Whether betweenness is ours: estimated from fewer pivots than nodes, exact from every node.
bool OwnEstimate(const GraphJob &job) {
	return job.request.algorithm == LUMO_NK_BETWEENNESS && job.request.num_nodes > 0;
}

//! PageRank by power iteration from the uniform vector, each node pulling along its in-edges: a node's rank
//! leaves along its out-edges in proportion to their weights, a node without out-edges spreads its rank over all
//! nodes, and every node keeps (1 - damping) / n. An undirected edge counts both ways (a self-loop once). It stops
//! when the L1 change is at most `tolerance`, or after max_iter rounds, and the ranks are scaled to sum to 1. The
//! sums run in a fixed order, so any thread count gives the same ranks.
void PageRank(GraphJob &job, int32_t threads) {
	auto n = static_cast<size_t>(job.request.num_nodes);
	auto damping = job.params[0];
	auto tolerance = job.params[1];
	auto rounds = static_cast<int64_t>(job.params[2]);
	bool both = job.request.directed == 0;
	std::vector<double> out_weight(n, 0.0);
	for (size_t i = 0; i < job.src.size(); i++) {
		auto s = static_cast<size_t>(job.src[i]), d = static_cast<size_t>(job.dst[i]);
		double w = job.weighted ? job.weight[i] : 1.0;
		out_weight[s] += w;
		if (both && s != d) {
			out_weight[d] += w;
		}
	}
	auto rows = RowsOf(job, true, both, job.weighted);
	auto &start = rows.start;
	auto &from = rows.other;
	// A weighted in-edge carries its share of its source's out-weight.
	auto &share = rows.weight;
	for (size_t k = 0; k < share.size(); k++) {
		share[k] /= out_weight[from[k]];
	}
	// What each node sends along one unit of out-weight; sinks send nothing and spread instead.
	std::vector<double> rank(n, 1.0 / static_cast<double>(n)), sent(n), next(n);
	const size_t blocks = std::min<size_t>(64, std::max<size_t>(1, n / 4096));
	std::vector<double> block_sink(blocks), block_change(blocks);
	for (int64_t round = 0; round < rounds && !job.cancelled; round++) {
		ForBlocks(n, blocks, threads, [&](size_t b, size_t first, size_t last) {
			double sink = 0;
			for (size_t u = first; u < last; u++) {
				if (out_weight[u] > 0) {
					sent[u] = job.weighted ? rank[u] : rank[u] / out_weight[u];
				} else {
					sent[u] = 0;
					sink += rank[u];
				}
			}
			block_sink[b] = sink;
		});
		double sink = 0;
		for (auto part : block_sink) {
			sink += part;
		}
		double base = (1.0 - damping) / static_cast<double>(n) + damping * sink / static_cast<double>(n);
		ForBlocks(n, blocks, threads, [&](size_t b, size_t first, size_t last) {
			double change = 0;
			for (size_t v = first; v < last; v++) {
				double pulled = 0;
				if (job.weighted) {
					for (auto e = start[v]; e < start[v + 1]; e++) {
						pulled += sent[from[e]] * share[e];
					}
				} else {
					for (auto e = start[v]; e < start[v + 1]; e++) {
						pulled += sent[from[e]];
					}
				}
				next[v] = base + damping * pulled;
				change += std::fabs(next[v] - rank[v]);
			}
			block_change[b] = change;
		});
		rank.swap(next);
		double change = 0;
		for (auto part : block_change) {
			change += part;
		}
		if (change <= tolerance) {
			break;
		}
	}
	double total = 0;
	for (auto r : rank) {
		total += r;
	}
	for (size_t u = 0; u < n; u++) {
		job.out[u] = total > 0 ? rank[u] / total : rank[u];
	}
}

//! Weakly connected components by union-find: each union hangs the larger root under the smaller, so every node
//! ends labelled with the least index of its component. No graph is built.
void Components(GraphJob &job) {
	auto n = static_cast<size_t>(job.request.num_nodes);
	std::vector<uint32_t> parent(n);
	for (size_t u = 0; u < n; u++) {
		parent[u] = static_cast<uint32_t>(u);
	}
	auto find = [&](uint32_t u) {
		while (parent[u] != u) {
			parent[u] = parent[parent[u]]; // path halving
			u = parent[u];
		}
		return u;
	};
	for (size_t i = 0; i < job.src.size(); i++) {
		if ((i & 0xFFFF) == 0 && job.cancelled) {
			return;
		}
		auto a = find(static_cast<uint32_t>(job.src[i]));
		auto b = find(static_cast<uint32_t>(job.dst[i]));
		if (a < b) {
			parent[b] = a;
		} else if (b < a) {
			parent[a] = b;
		}
	}
	for (size_t u = 0; u < n; u++) {
		job.out[u] = static_cast<double>(find(static_cast<uint32_t>(u)));
	}
}

//! Asynchronous label propagation: every node starts alone; in each sweep the nodes, in a seeded random order, take
//! the label of greatest edge weight among their neighbours, keeping their own when it is among the best and
//! otherwise choosing among the best at random. It stops when fewer than sweep_tolerance * n nodes changed (no node,
//! on graphs below 1 / sweep_tolerance nodes), or after max_sweeps sweeps. Keeping a label that is as good as any
//! stops one label from flooding the graph through ties.
void LabelPropagation(GraphJob &job) {
	auto n = static_cast<size_t>(job.request.num_nodes);
	auto sweeps = static_cast<int64_t>(job.params[0]);
	auto tolerance = job.params[1] * static_cast<double>(n);
	auto rows = RowsOf(job, false, true, true);
	auto &start = rows.start;
	auto &other = rows.other;
	auto &weight = rows.weight;
	std::vector<int64_t> label(n), order(n);
	for (size_t u = 0; u < n; u++) {
		label[u] = static_cast<int64_t>(u);
		order[u] = static_cast<int64_t>(u);
	}
	std::mt19937_64 random(job.request.seed);
	std::vector<double> score(n, 0.0);
	std::vector<int64_t> seen, best;
	for (int64_t sweep = 0; sweep < sweeps && !job.cancelled; sweep++) {
		std::shuffle(order.begin(), order.end(), random);
		size_t changed = 0;
		for (auto node : order) {
			auto u = static_cast<size_t>(node);
			seen.clear();
			for (auto e = start[u]; e < start[u + 1]; e++) {
				auto l = label[static_cast<size_t>(other[e])];
				if (score[static_cast<size_t>(l)] == 0) {
					seen.push_back(l);
				}
				score[static_cast<size_t>(l)] += weight[e];
			}
			if (seen.empty()) {
				continue;
			}
			double top = 0;
			for (auto l : seen) {
				top = std::max(top, score[static_cast<size_t>(l)]);
			}
			best.clear();
			bool keep = false;
			for (auto l : seen) {
				if (score[static_cast<size_t>(l)] == top) {
					best.push_back(l);
					keep = keep || l == label[u];
				}
				score[static_cast<size_t>(l)] = 0;
			}
			if (!keep && top > 0) {
				std::sort(best.begin(), best.end());
				label[u] = best[std::uniform_int_distribution<size_t>(0, best.size() - 1)(random)];
				changed++;
			}
		}
		if (static_cast<double>(changed) <= tolerance) {
			break;
		}
	}
	for (size_t u = 0; u < n; u++) {
		job.out[u] = static_cast<double>(label[u]);
	}
}

void RunJob(GraphJob &job) {
	auto &request = job.request;
	request.num_edges = static_cast<int64_t>(job.src.size());
	request.src = job.src.data();
	request.dst = job.dst.data();
	request.weight = job.weighted ? job.weight.data() : nullptr;
	for (size_t k = 0; k < 4; k++) {
		request.params[k] = k < job.params.size() ? job.params[k] : 0;
	}
	if (request.algorithm == LUMO_NK_EIGENVECTOR) {
		Eigenvector(job);
		return;
	}
	if (request.algorithm == LUMO_NK_LABEL_PROPAGATION) {
		LabelPropagation(job);
		return;
	}
	if (request.algorithm == LUMO_NK_COMPONENTS) {
		Components(job);
		return;
	}
	if (request.algorithm == LUMO_NK_LOUVAIN) {
		auto rows = RowsOf(job, false, true, job.weighted);
		auto communities = RunLouvain(rows.start, rows.other, rows.weight,
		                              {static_cast<int64_t>(job.params[0]), static_cast<int64_t>(job.params[1]),
		                               job.params[2], job.params[3], request.seed},
		                              job.cancelled);
		std::copy(communities.begin(), communities.end(), job.out.begin());
		return;
	}
	if (request.algorithm == LUMO_NK_PAGERANK && request.num_nodes > 0) {
		PageRank(job, request.num_threads);
		return;
	}
	if (OwnEstimate(job) && EstimateBetweenness(job, request.num_threads)) {
		return;
	}
	request.num_threads = request.algorithm == LUMO_NK_BETWEENNESS ? 1 : request.num_threads;
	if (request.algorithm == LUMO_NK_TRIANGLES || request.algorithm == LUMO_NK_CLUSTERING) {
		Triangles(job, request.algorithm == LUMO_NK_CLUSTERING);
		return;
	}
	if (request.algorithm == LUMO_NK_INFOMAP) {
		// Ours, without NetworKit.
		InfomapSettings settings;
		settings.max_levels = static_cast<int64_t>(job.params[0]);
		settings.max_sweeps = static_cast<int64_t>(job.params[1]);
		settings.level_tolerance = job.params[2];
		settings.sweep_tolerance = job.params[3];
		settings.teleportation_rate = job.params[4];
		settings.visit_rate_tolerance = job.params[5];
		settings.seed = request.seed;
		auto modules = RunInfomap(request.num_nodes, job.src, job.dst, job.weighted ? job.weight : std::vector<double>(),
		                          request.directed != 0, settings);
		for (size_t k = 0; k < modules.size(); k++) {
			job.out[k] = static_cast<double>(modules[k]);
		}
		return;
	}
	if (request.num_nodes == 0) {
		// The empty graph: no cycle, diameter 0, and no node to give a value.
		if (request.algorithm == LUMO_NK_ACYCLIC) {
			job.out[0] = 1;
		}
		return;
	}
	char error[512];
	error[0] = '\0';
	if (bridge.run(&request, job.out.data(), static_cast<int64_t>(job.out.size()), error, sizeof(error)) != 0) {
		throw std::runtime_error("NetworKit: " + std::string(error));
	}
}

//! Runs the job on a thread of its own while this one watches the query's interrupt flag: an interrupted query
//! stops at once with DuckDB's own error, and the abandoned run ends by itself and frees what it owns.
void RunInterruptible(ClientContext &context, std::shared_ptr<GraphJob> job) {
	struct Outcome {
		std::mutex lock;
		std::condition_variable done_signal;
		bool done = false;
		std::string error;
	};
	auto outcome = std::make_shared<Outcome>();
	std::thread worker([job, outcome]() {
		std::string error;
		try {
			if (job->algorithm->randomised) {
				SortEdges(*job);
			}
			RunJob(*job);
		} catch (std::exception &e) {
			error = e.what();
			if (error.empty()) {
				error = "unknown failure";
			}
		} catch (...) {
			error = "unknown failure";
		}
		std::lock_guard<std::mutex> guard(outcome->lock);
		outcome->error = error;
		outcome->done = true;
		outcome->done_signal.notify_all();
	});
	std::unique_lock<std::mutex> guard(outcome->lock);
	while (!outcome->done) {
		outcome->done_signal.wait_for(guard, std::chrono::milliseconds(20));
		if (!outcome->done && context.interrupted.load()) {
			job->cancelled = true;
			guard.unlock();
			worker.detach();
			throw InterruptException();
		}
	}
	guard.unlock();
	worker.join();
	if (!outcome->error.empty()) {
		ThrowInvalid(outcome->error);
	}
}

const char *WeightProblem(double w, WeightUse use) {
	if (!std::isfinite(w)) {
		return "finite";
	}
	if (w < 0 && use != WeightUse::NONE) {
		return "non-negative";
	}
	return nullptr;
}

std::string ShownName(const AlgorithmEntry &algorithm) {
	return algorithm.code == LUMO_NK_DIAMETER ? std::string("the diameter") : std::string(algorithm.name);
}

//! Runs a job whose node count, parameters and edges (one weight per edge) are in place: checks the weights
//! against what the algorithm needs, drops edges of no strength, orders the edges for seeded algorithms, chooses
//! the thread count and runs the algorithm off this thread, answering the query's interrupt.
void RunChecked(ClientContext &context, std::shared_ptr<GraphJob> job, int32_t threads) {
	auto &algorithm = *job->algorithm;
	auto &request = job->request;
	auto shown_name = ShownName(algorithm);
	size_t kept = 0;
	bool weighted = false;
	for (size_t i = 0; i < job->src.size(); i++) {
		ThrowIfInterrupted(context.interrupted, i, 1 << 16);
		auto value = job->weight[i];
		if (auto problem = WeightProblem(value, algorithm.weights)) {
			ThrowInvalid(shown_name + " needs " + problem + " edge weights, found " + Shown(value));
		}
		if (value == 0 && algorithm.weights == WeightUse::STRENGTH) {
			continue; // no strength: no edge
		}
		job->src[kept] = job->src[i];
		job->dst[kept] = job->dst[i];
		job->weight[kept] = value;
		weighted = weighted || value != 1.0;
		kept++;
	}
	job->src.resize(kept);
	job->dst.resize(kept);
	job->weight.resize(kept);
	job->weighted = weighted && algorithm.weights != WeightUse::NONE;
	if (!job->weighted) {
		job->weight.clear();
	}
	// Randomised algorithms are deterministic for a seed only on one thread; our betweenness estimate on any. Its
	// work is one search of the whole graph per source.
	double size = static_cast<double>(request.num_nodes) + static_cast<double>(job->src.size());
	if (OwnEstimate(*job)) {
		size *= std::min(job->params[0], static_cast<double>(request.num_nodes));
	}
	bool small = size < PARALLEL_SIZE;
	request.num_threads = (algorithm.randomised && !OwnEstimate(*job)) || small ? 1 : threads;
	int64_t out_len = algorithm.code == LUMO_NK_ACYCLIC ? 1 : algorithm.code == LUMO_NK_DIAMETER ? 2 : request.num_nodes;
	job->out.assign(static_cast<size_t>(out_len), 0.0);
	bool ours = algorithm.code == LUMO_NK_INFOMAP || algorithm.code == LUMO_NK_EIGENVECTOR ||
	            algorithm.code == LUMO_NK_LABEL_PROPAGATION || algorithm.code == LUMO_NK_TRIANGLES ||
	            algorithm.code == LUMO_NK_CLUSTERING || algorithm.code == LUMO_NK_COMPONENTS ||
	            algorithm.code == LUMO_NK_PAGERANK || algorithm.code == LUMO_NK_LOUVAIN;
	if (!ours && request.num_nodes > 0) {
		OpenBridgeWaitingPassively(context);
	}
	RunInterruptible(context, job);
}

//! Reads the edge lists of a LIST(STRUCT(s, d, w)) argument row by row, checking every index and weight.
class EdgeReader {
public:
	EdgeReader(Vector &edges, idx_t count, const std::atomic<bool> &interrupted)
	    : edges(edges), interrupted(interrupted) {
		edges.ToUnifiedFormat(count, list_data);
	}

	//! Calls take(from, to, weight) for each edge of the row that has both ends; NULL weights read 1.0.
	template <class TAKE>
	void Read(idx_t row, int64_t num_nodes, const std::string &name, WeightUse use, TAKE &&take) {
		auto li = list_data.sel->get_index(row);
		if (!list_data.validity.RowIsValid(li)) {
			return;
		}
		Prepare();
		auto entry = UnifiedVectorFormat::GetData<list_entry_t>(list_data)[li];
		auto s_values = UnifiedVectorFormat::GetData<int64_t>(s_data);
		auto d_values = UnifiedVectorFormat::GetData<int64_t>(d_data);
		auto w_values = UnifiedVectorFormat::GetData<double>(w_data);
		for (idx_t k = 0; k < entry.length; k++) {
			ThrowIfInterrupted(interrupted, k, 1 << 16);
			auto pos = entry.offset + k;
			auto s = s_data.sel->get_index(pos);
			auto d = d_data.sel->get_index(pos);
			auto w = w_data.sel->get_index(pos);
			if (!s_data.validity.RowIsValid(s) || !d_data.validity.RowIsValid(d)) {
				continue; // an edge without both ends is no edge
			}
			auto from = s_values[s], to = d_values[d];
			if (from < 0 || from >= num_nodes || to < 0 || to >= num_nodes) {
				ThrowInvalid("lumo_graph_run: edge " + std::to_string(k) + " has a node index outside 0.." +
				             std::to_string(num_nodes - 1));
			}
			double value = w_data.validity.RowIsValid(w) ? w_values[w] : 1.0;
			if (auto problem = WeightProblem(value, use)) {
				ThrowInvalid(name + " needs " + problem + " edge weights, found " + Shown(value));
			}
			take(from, to, value);
		}
	}

	idx_t Length(idx_t row) {
		auto li = list_data.sel->get_index(row);
		return list_data.validity.RowIsValid(li) ? UnifiedVectorFormat::GetData<list_entry_t>(list_data)[li].length : 0;
	}

private:
	void Prepare() {
		if (prepared) {
			return;
		}
		auto &edge_struct = ListVector::GetEntry(edges);
		auto edge_total = ListVector::GetListSize(edges);
		edge_struct.Flatten(edge_total);
		auto &fields = StructVector::GetEntries(edge_struct);
		fields[0]->ToUnifiedFormat(edge_total, s_data);
		fields[1]->ToUnifiedFormat(edge_total, d_data);
		fields[2]->ToUnifiedFormat(edge_total, w_data);
		prepared = true;
	}

	Vector &edges;
	const std::atomic<bool> &interrupted;
	UnifiedVectorFormat list_data, s_data, d_data, w_data;
	bool prepared = false;
};


//! A flag argument: true or false; NULL is refused rather than read as false.
static bool ReadFlag(const UnifiedVectorFormat &data, idx_t index, const std::string &function, const char *name) {
	if (!data.validity.RowIsValid(index)) {
		ThrowInvalid(function + ": " + name + " must be true or false, not NULL");
	}
	return UnifiedVectorFormat::GetData<bool>(data)[index];
}

void GraphRun(DataChunk &args, ExpressionState &state, Vector &result) {
	auto &context = state.GetContext();
	auto count = args.size();
	UnifiedVectorFormat algo_data, n_data, directed_data, params_data, seed_data;
	args.data[0].ToUnifiedFormat(count, algo_data);
	args.data[1].ToUnifiedFormat(count, n_data);
	args.data[3].ToUnifiedFormat(count, directed_data);
	args.data[4].ToUnifiedFormat(count, params_data);
	args.data[5].ToUnifiedFormat(count, seed_data);
	auto &param_child = ListVector::GetEntry(args.data[4]);
	auto param_total = ListVector::GetListSize(args.data[4]);
	UnifiedVectorFormat p_data;
	param_child.ToUnifiedFormat(param_total, p_data);

	result.SetVectorType(VectorType::FLAT_VECTOR);
	auto result_entries = FlatVector::GetData<list_entry_t>(result);
	auto &result_validity = FlatVector::Validity(result);
	idx_t result_size = 0;
	auto threads = static_cast<int32_t>(TaskScheduler::GetScheduler(context).NumberOfThreads());
	EdgeReader edges(args.data[2], count, context.interrupted);
	for (idx_t row = 0; row < count; row++) {
		auto ai = algo_data.sel->get_index(row);
		auto ni = n_data.sel->get_index(row);
		auto di = directed_data.sel->get_index(row);
		auto pi = params_data.sel->get_index(row);
		auto si = seed_data.sel->get_index(row);
		if (!algo_data.validity.RowIsValid(ai) || !n_data.validity.RowIsValid(ni)) {
			result_validity.SetInvalid(row);
			continue;
		}
		// Every argument is checked before anything is built from the edges.
		auto &algorithm = FindAlgorithm(UnifiedVectorFormat::GetData<string_t>(algo_data)[ai].GetString());
		auto job = std::make_shared<GraphJob>();
		job->algorithm = &algorithm;
		auto &request = job->request;
		request.algorithm = algorithm.code;
		request.num_nodes = UnifiedVectorFormat::GetData<int64_t>(n_data)[ni];
		if (request.num_nodes < 0) {
			ThrowInvalid("lumo_graph_run: the node count must not be negative");
		}
		if (request.num_nodes > MAX_NODES) {
			ThrowInvalid("lumo_graph_run: the node count " + std::to_string(request.num_nodes) +
			             " exceeds the limit of " + std::to_string(MAX_NODES) + " nodes");
		}
		request.directed = ReadFlag(directed_data, di, "lumo_graph_run", "directed");
		request.seed = seed_data.validity.RowIsValid(si)
		                   ? static_cast<uint64_t>(UnifiedVectorFormat::GetData<int64_t>(seed_data)[si])
		                   : 0;
		if (params_data.validity.RowIsValid(pi)) {
			auto entry = UnifiedVectorFormat::GetData<list_entry_t>(params_data)[pi];
			for (idx_t k = 0; k < entry.length; k++) {
				auto idx = p_data.sel->get_index(entry.offset + k);
				if (!p_data.validity.RowIsValid(idx)) {
					ThrowInvalid("lumo_graph_run: parameters must not be NULL");
				}
				job->params.push_back(UnifiedVectorFormat::GetData<double>(p_data)[idx]);
				if (job->params.size() > algorithm.parameters.size()) {
					break;
				}
			}
		}
		CheckParameters(algorithm, job->params);
		if (job->params.size() != algorithm.parameters.size()) {
			ThrowInvalid(std::string(algorithm.name) + " takes " + std::to_string(algorithm.parameters.size()) +
			             " parameters, found " + std::to_string(job->params.size()));
		}
		auto length = edges.Length(row);
		job->src.reserve(length);
		job->dst.reserve(length);
		job->weight.reserve(length);
		edges.Read(row, request.num_nodes, ShownName(algorithm), algorithm.weights, [&](int64_t from, int64_t to, double value) {
			job->src.push_back(from);
			job->dst.push_back(to);
			job->weight.push_back(value);
		});
		RunChecked(context, job, threads);
		auto &out = job->out;
		ListVector::Reserve(result, result_size + out.size());
		auto child = FlatVector::GetData<double>(ListVector::GetEntry(result));
		for (size_t k = 0; k < out.size(); k++) {
			child[result_size + k] = out[k];
		}
		result_entries[row].offset = result_size;
		result_entries[row].length = out.size();
		result_size += out.size();
		ListVector::SetListSize(result, result_size);
	}
	if (args.AllConstant()) {
		result.SetVectorType(VectorType::CONSTANT_VECTOR);
	}
}

// Most (source, target) pairs one distance or reachable call may give.
constexpr int64_t MAX_PAIRS = 50000000;

//! Shortest paths from each source: breadth-first by hops, or by priority queue on non-negative weights. Gives
//! every reachable (source, target, length), the source itself at 0. `reachable` takes no weighted flag, ignores
//! the weights and gives (source, target) only.
void GraphSearch(DataChunk &args, ExpressionState &state, Vector &result, bool reachable) {
	auto &context = state.GetContext();
	auto count = args.size();
	const std::string name = reachable ? "reachable" : "distance";
	const idx_t sources_arg = reachable ? 3 : 4;
	UnifiedVectorFormat n_data, directed_data, weighted_data, sources_data;
	args.data[0].ToUnifiedFormat(count, n_data);
	args.data[2].ToUnifiedFormat(count, directed_data);
	if (!reachable) {
		args.data[3].ToUnifiedFormat(count, weighted_data);
	}
	args.data[sources_arg].ToUnifiedFormat(count, sources_data);
	auto &source_child = ListVector::GetEntry(args.data[sources_arg]);
	UnifiedVectorFormat source_values;
	source_child.ToUnifiedFormat(ListVector::GetListSize(args.data[sources_arg]), source_values);
	EdgeReader edges(args.data[1], count, context.interrupted);
	result.SetVectorType(VectorType::FLAT_VECTOR);
	auto result_entries = FlatVector::GetData<list_entry_t>(result);
	auto &result_validity = FlatVector::Validity(result);
	idx_t result_size = 0;
	for (idx_t row = 0; row < count; row++) {
		auto ni = n_data.sel->get_index(row);
		if (!n_data.validity.RowIsValid(ni)) {
			result_validity.SetInvalid(row);
			continue;
		}
		auto n = UnifiedVectorFormat::GetData<int64_t>(n_data)[ni];
		if (n < 0 || n > MAX_NODES) {
			ThrowInvalid("lumo_graph_" + name + ": the node count " + std::to_string(n) + " is outside 0.." +
			             std::to_string(MAX_NODES));
		}
		auto di = directed_data.sel->get_index(row);
		bool directed = ReadFlag(directed_data, di, "lumo_graph_" + name, "directed");
		bool weighted = false;
		if (!reachable) {
			auto wi = weighted_data.sel->get_index(row);
			weighted = ReadFlag(weighted_data, wi, "lumo_graph_" + name, "weighted");
		}
		std::vector<int64_t> sources;
		auto si = sources_data.sel->get_index(row);
		if (sources_data.validity.RowIsValid(si)) {
			auto entry = UnifiedVectorFormat::GetData<list_entry_t>(sources_data)[si];
			for (idx_t k = 0; k < entry.length; k++) {
				auto idx = source_values.sel->get_index(entry.offset + k);
				if (!source_values.validity.RowIsValid(idx)) {
					continue;
				}
				auto u = UnifiedVectorFormat::GetData<int64_t>(source_values)[idx];
				if (u < 0 || u >= n) {
					ThrowInvalid("lumo_graph_" + name + ": source " + std::to_string(u) + " is outside 0.." +
					             std::to_string(n - 1));
				}
				sources.push_back(u);
			}
			std::sort(sources.begin(), sources.end());
			sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
		} else {
			for (int64_t u = 0; u < n; u++) {
				sources.push_back(u);
			}
		}
		// Adjacency in compressed rows: out-edges, both ways when undirected.
		std::vector<int64_t> from, to;
		std::vector<double> length;
		edges.Read(row, n, name, reachable ? WeightUse::NONE : WeightUse::LENGTH, [&](int64_t s, int64_t d, double w) {
			from.push_back(s);
			to.push_back(d);
			length.push_back(weighted ? w : 1.0);
			if (!directed && s != d) {
				from.push_back(d);
				to.push_back(s);
				length.push_back(weighted ? w : 1.0);
			}
		});
		auto nodes = static_cast<size_t>(n);
		auto rows = CompressedRows::BySource(nodes, from);
		auto &start = rows.start;
		std::vector<int64_t> target(from.size());
		std::vector<double> cost(from.size());
		for (size_t at = 0; at < rows.order.size(); at++) {
			target[at] = to[rows.order[at]];
			cost[at] = length[rows.order[at]];
		}
		std::vector<int64_t> out_u, out_v;
		std::vector<double> out_d;
		std::vector<double> best(nodes, -1.0);
		std::vector<int64_t> reached;
		std::vector<std::pair<double, int64_t>> heap;
		for (auto source : sources) {
			if (context.interrupted.load()) {
				throw InterruptException();
			}
			reached.clear();
			best[static_cast<size_t>(source)] = 0;
			reached.push_back(source);
			if (!weighted) {
				for (size_t head = 0; head < reached.size(); head++) {
					auto u = static_cast<size_t>(reached[head]);
					for (auto e = start[u]; e < start[u + 1]; e++) {
						auto v = static_cast<size_t>(target[e]);
						if (best[v] < 0) {
							best[v] = best[u] + 1;
							reached.push_back(target[e]);
						}
					}
				}
			} else {
				heap.clear();
				heap.emplace_back(0.0, source);
				auto later = [](const std::pair<double, int64_t> &a, const std::pair<double, int64_t> &b) {
					return a.first > b.first;
				};
				while (!heap.empty()) {
					std::pop_heap(heap.begin(), heap.end(), later);
					auto top = heap.back();
					heap.pop_back();
					auto u = static_cast<size_t>(top.second);
					if (top.first > best[u]) {
						continue; // a stale entry
					}
					for (auto e = start[u]; e < start[u + 1]; e++) {
						auto v = static_cast<size_t>(target[e]);
						double d = top.first + cost[e];
						if (best[v] < 0 || d < best[v]) {
							if (best[v] < 0) {
								reached.push_back(target[e]);
							}
							best[v] = d;
							heap.emplace_back(d, target[e]);
							std::push_heap(heap.begin(), heap.end(), later);
						}
					}
				}
			}
			if (static_cast<int64_t>(out_u.size() + reached.size()) > MAX_PAIRS) {
				ThrowInvalid(name + " would give more than " + std::to_string(MAX_PAIRS) +
				             " pairs; select fewer sources with from_= or between=");
			}
			for (auto v : reached) {
				out_u.push_back(source);
				out_v.push_back(v);
				if (!reachable) {
					out_d.push_back(best[static_cast<size_t>(v)]);
				}
				best[static_cast<size_t>(v)] = -1.0;
			}
		}
		ListVector::Reserve(result, result_size + out_u.size());
		auto &child = ListVector::GetEntry(result);
		auto &fields = StructVector::GetEntries(child);
		auto u_out = FlatVector::GetData<int64_t>(*fields[0]);
		auto v_out = FlatVector::GetData<int64_t>(*fields[1]);
		for (size_t k = 0; k < out_u.size(); k++) {
			u_out[result_size + k] = out_u[k];
			v_out[result_size + k] = out_v[k];
		}
		if (!reachable) {
			auto d_out = FlatVector::GetData<double>(*fields[2]);
			std::copy(out_d.begin(), out_d.end(), d_out + result_size);
		}
		result_entries[row].offset = result_size;
		result_entries[row].length = out_u.size();
		result_size += out_u.size();
		ListVector::SetListSize(result, result_size);
	}
	if (args.AllConstant()) {
		result.SetVectorType(VectorType::CONSTANT_VECTOR);
	}
}

void GraphDistance(DataChunk &args, ExpressionState &state, Vector &result) {
	GraphSearch(args, state, result, false);
}

void GraphReachable(DataChunk &args, ExpressionState &state, Vector &result) {
	GraphSearch(args, state, result, true);
}

} // namespace

std::vector<double> RunGraphAlgorithm(ClientContext &context, const std::string &engine_name, int64_t num_nodes,
                                      bool directed, const std::vector<double> &params, uint64_t seed,
                                      GraphEdgeArrays edges) {
	auto &algorithm = FindAlgorithm(engine_name);
	CheckParameters(algorithm, params);
	if (params.size() != algorithm.parameters.size()) {
		ThrowInvalid(std::string(algorithm.name) + " takes " + std::to_string(algorithm.parameters.size()) +
		             " parameters, found " + std::to_string(params.size()));
	}
	if (num_nodes < 0 || num_nodes > MAX_NODES) {
		ThrowInvalid("graph algorithm " + std::string(algorithm.name) + ": the node count " + std::to_string(num_nodes) +
		             " exceeds the limit of " + std::to_string(MAX_NODES) + " nodes");
	}
	auto job = std::make_shared<GraphJob>();
	job->algorithm = &algorithm;
	job->request.algorithm = algorithm.code;
	job->request.num_nodes = num_nodes;
	job->request.directed = directed ? 1 : 0;
	job->request.seed = seed;
	job->params = params;
	job->src = std::move(edges.src);
	job->dst = std::move(edges.dst);
	job->weight = std::move(edges.weight);
	if (job->weight.size() != job->src.size()) {
		job->weight.assign(job->src.size(), 1.0);
	}
	RunChecked(context, job, static_cast<int32_t>(TaskScheduler::GetScheduler(context).NumberOfThreads()));
	return std::move(job->out);
}

void CheckGraphParameters(const std::string &engine_name, const std::vector<double> &params) {
	auto &algorithm = FindAlgorithm(engine_name);
	CheckParameters(algorithm, params);
}

void AddGraphSettings(DBConfig &config) {
	if (config.HasExtensionOption("lumo_networkit_library")) {
		return;
	}
	config.AddExtensionOption("lumo_networkit_library", "Path of NetworKit's libnetworkit.so, opened on the first graph call",
	                          LogicalType::VARCHAR, Value(""), CheckNetworkitLibrarySetting);
	config.AddExtensionOption("lumo_networkit_bridge",
	                          "Path of lumo's NetworKit bridge (default: beside the extension)", LogicalType::VARCHAR,
	                          Value(""), CheckNetworkitBridgeSetting);
	config.AddExtensionOption("lumo_networkit_version", "Version of the installed networkit package, checked against "
	                          "the one the bridge was built with", LogicalType::VARCHAR, Value(""));
}

void AddGraphEngineFunctions(FunctionLists &lists) {
	child_list_t<LogicalType> edge_fields;
	edge_fields.emplace_back("s", LogicalType::BIGINT);
	edge_fields.emplace_back("d", LogicalType::BIGINT);
	edge_fields.emplace_back("w", LogicalType::DOUBLE);
	ScalarFunction fun("lumo_graph_run",
	                   {LogicalType::VARCHAR, LogicalType::BIGINT, LogicalType::LIST(LogicalType::STRUCT(edge_fields)),
	                    LogicalType::BOOLEAN, LogicalType::LIST(LogicalType::DOUBLE), LogicalType::BIGINT},
	                   LogicalType::LIST(LogicalType::DOUBLE), GraphRun);
	fun.SetStability(FunctionStability::VOLATILE);
	fun.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
	lists.scalars.push_back(fun);
	child_list_t<LogicalType> pair_fields;
	pair_fields.emplace_back("u", LogicalType::BIGINT);
	pair_fields.emplace_back("v", LogicalType::BIGINT);
	pair_fields.emplace_back("d", LogicalType::DOUBLE);
	ScalarFunction distance("lumo_graph_distance",
	                        {LogicalType::BIGINT, LogicalType::LIST(LogicalType::STRUCT(edge_fields)), LogicalType::BOOLEAN,
	                         LogicalType::BOOLEAN, LogicalType::LIST(LogicalType::BIGINT)},
	                        LogicalType::LIST(LogicalType::STRUCT(pair_fields)), GraphDistance);
	distance.SetStability(FunctionStability::VOLATILE);
	distance.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
	lists.scalars.push_back(distance);
	child_list_t<LogicalType> reach_fields;
	reach_fields.emplace_back("u", LogicalType::BIGINT);
	reach_fields.emplace_back("v", LogicalType::BIGINT);
	ScalarFunction reachable("lumo_graph_reachable",
	                         {LogicalType::BIGINT, LogicalType::LIST(LogicalType::STRUCT(edge_fields)),
	                          LogicalType::BOOLEAN, LogicalType::LIST(LogicalType::BIGINT)},
	                         LogicalType::LIST(LogicalType::STRUCT(reach_fields)), GraphReachable);
	reachable.SetStability(FunctionStability::VOLATILE);
	reachable.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
	lists.scalars.push_back(reachable);
	AddGraphStreamFunctions(lists);
}

} // namespace lumo
