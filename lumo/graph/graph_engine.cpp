// lumo: runs the iterative graph algorithms through the NetworKit bridge. The compiled query hands over the node
// count and the edge list as node indexes (0..n-1) and gets one value per node back; nothing of NetworKit is linked:
// NetworKit and the bridge are opened at the first call, from the paths the library sets after LOAD.
#include "lumo/graph/graph_engine.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/interrupt_watch.hpp"
#include "lumo/common/library_loader.hpp"
#include "lumo/graph/graph_job.hpp"
#include "lumo/graph/infomap.hpp"
#include "lumo/graph/louvain.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/parallel/task_scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <dlfcn.h>
#include <mutex>
#include <thread>

namespace lumo {

using namespace duckdb;

namespace graph {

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
// Caps that keep every iteration finite; each one is named in the message that refuses it.
constexpr double MAX_ITERATIONS = 10000;
constexpr double MAX_PIVOTS = 1e12;
// Below this many nodes and edges more threads cost more than they save.
constexpr int64_t PARALLEL_SIZE = 50000;

const ParameterRule ITERATIONS = {"max_iter", 1, MAX_ITERATIONS, true};
const ParameterRule TOLERANCE = {"tolerance", 0, 1e300, false};
const ParameterRule LEVELS = {"max_levels", 1, MAX_ITERATIONS, true};
const ParameterRule SWEEPS = {"max_sweeps", 1, MAX_ITERATIONS, true};
const ParameterRule LEVEL_TOLERANCE = {"level_tolerance", 0, 1e300, false};
const ParameterRule SWEEP_TOLERANCE = {"sweep_tolerance", 0, 1e300, false};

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

} // namespace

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

namespace {

void RunJob(GraphJob &job) {
	auto &request = job.request;
	request.num_edges = static_cast<int64_t>(job.src.size());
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
	// NetworKit's bridge reads the node indexes as 64-bit integers.
	std::vector<int64_t> src(job.src.begin(), job.src.end()), dst(job.dst.begin(), job.dst.end());
	request.src = src.data();
	request.dst = dst.data();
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

} // namespace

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

//! Runs a job whose node count, parameters and edges (one weight per edge, or none when every edge weighs 1.0) are
//! in place: checks the weights against what the algorithm needs, drops edges of no strength, orders the edges for
//! seeded algorithms, chooses the thread count and runs the algorithm off this thread, answering the query's
//! interrupt.
void RunChecked(ClientContext &context, std::shared_ptr<GraphJob> job, int32_t threads) {
	auto &algorithm = *job->algorithm;
	auto &request = job->request;
	auto shown_name = ShownName(algorithm);
	size_t kept = job->weight.empty() ? job->src.size() : 0;
	bool weighted = false;
	for (size_t i = 0; i < job->weight.size(); i++) {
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
	if (!job->weight.empty()) {
		job->weight.resize(kept);
	}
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

} // namespace graph

using namespace graph;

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
	if (!job->weight.empty() && job->weight.size() != job->src.size()) {
		ThrowInvalid("internal error: graph edges with " + std::to_string(job->weight.size()) + " weights for " +
		             std::to_string(job->src.size()) + " edges");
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

} // namespace lumo
