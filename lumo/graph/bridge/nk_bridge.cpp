// lumo: the NetworKit bridge. Builds a NetworKit graph from id arrays and runs one algorithm per call. This file
// includes NetworKit and nothing of DuckDB (NetworKit's logging macros would change DuckDB's inline code); lumo
// reaches it only through nk_bridge.h. Every exception stops here and becomes an error message.
#include "lumo/graph/nk_bridge.h"

#include <networkit/auxiliary/Log.hpp>
#include <networkit/auxiliary/Parallelism.hpp>
#include <networkit/auxiliary/Random.hpp>
#include <networkit/centrality/Betweenness.hpp>
#include <networkit/centrality/EstimateBetweenness.hpp>
#include <networkit/centrality/PageRank.hpp>
#include <networkit/components/ConnectedComponents.hpp>
#include <networkit/community/ParallelLeiden.hpp>
#include <networkit/distance/Eccentricity.hpp>
#include <networkit/graph/Graph.hpp>
#include <networkit/graph/TopologicalSort.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef LUMO_NK_VERSION
#define LUMO_NK_VERSION "unknown"
#endif

#define LUMO_NK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// NetworKit's seed and thread settings are process-wide (and shared with Python's networkit): one call at a time.
std::mutex run_lock;

NetworKit::Graph Build(const lumo_nk_request &r, bool directed, bool both_ways = false) {
	auto n = static_cast<NetworKit::count>(r.num_nodes);
	for (int64_t i = 0; i < r.num_edges; i++) {
		if (r.src[i] < 0 || r.src[i] >= r.num_nodes || r.dst[i] < 0 || r.dst[i] >= r.num_nodes) {
			throw std::invalid_argument("edge " + std::to_string(i) + " has a node id outside 0.." +
			                            std::to_string(r.num_nodes - 1));
		}
	}
	bool weighted = r.weight != nullptr;
	NetworKit::Graph g(n, weighted, directed);
	// An undirected graph as a directed one: every edge both ways (a self-loop once).
	both_ways = both_ways && directed;
	// Reserving each node's adjacency first halves the build time against growing it edge by edge.
	if (directed) {
		std::vector<size_t> out(n, 0), in(n, 0);
		for (int64_t i = 0; i < r.num_edges; i++) {
			out[r.src[i]]++;
			in[r.dst[i]]++;
			if (both_ways && r.src[i] != r.dst[i]) {
				out[r.dst[i]]++;
				in[r.src[i]]++;
			}
		}
		for (NetworKit::node u = 0; u < n; u++) {
			g.preallocateDirected(u, out[u], in[u]);
		}
	} else {
		std::vector<size_t> deg(n, 0);
		for (int64_t i = 0; i < r.num_edges; i++) {
			deg[r.src[i]]++;
			if (r.dst[i] != r.src[i]) {
				deg[r.dst[i]]++;
			}
		}
		for (NetworKit::node u = 0; u < n; u++) {
			g.preallocateUndirected(u, deg[u]);
		}
	}
	for (int64_t i = 0; i < r.num_edges; i++) {
		double w = weighted ? r.weight[i] : 1.0;
		g.addEdge(static_cast<NetworKit::node>(r.src[i]), static_cast<NetworKit::node>(r.dst[i]), w);
		if (both_ways && r.src[i] != r.dst[i]) {
			g.addEdge(static_cast<NetworKit::node>(r.dst[i]), static_cast<NetworKit::node>(r.src[i]), w);
		}
	}
	return g;
}

void CopyPartition(const NetworKit::Partition &p, double *out, NetworKit::count n) {
	for (NetworKit::node u = 0; u < n; u++) {
		out[u] = static_cast<double>(p[u]);
	}
}

void CopyScores(const std::vector<double> &scores, double *out, NetworKit::count n, double scale = 1.0) {
	for (NetworKit::node u = 0; u < n; u++) {
		out[u] = scores[u] * scale;
	}
}

NetworKit::count Count(double value, NetworKit::count at_least) {
	if (!(value >= static_cast<double>(at_least))) {
		return at_least;
	}
	if (value > 1e12) {
		return static_cast<NetworKit::count>(1e12);
	}
	return static_cast<NetworKit::count>(value);
}

int64_t ResultLength(const lumo_nk_request &r) {
	switch (r.algorithm) {
	case LUMO_NK_ACYCLIC:
		return 1;
	case LUMO_NK_DIAMETER:
		return 2;
	default:
		return r.num_nodes;
	}
}

void Run(const lumo_nk_request &r, double *out) {
	auto n = static_cast<NetworKit::count>(r.num_nodes);
	Aux::setNumberOfThreads(std::max(1, r.num_threads));
	Aux::Random::setSeed(r.seed, false);
	switch (r.algorithm) {
	case LUMO_NK_PAGERANK: {
		// On an undirected graph NetworKit leaves isolated nodes out of the dangling mass; walking every edge both
		// ways keeps the usual definition (each isolated node teleports).
		auto g = Build(r, true, r.directed == 0);
		NetworKit::PageRank pr(g, r.params[0], r.params[1], false, NetworKit::PageRank::SinkHandling::DISTRIBUTE_SINKS);
		pr.norm = NetworKit::PageRank::Norm::L1_NORM;
		pr.maxIterations = Count(r.params[2], 1);
		pr.run();
		CopyScores(pr.scores(), out, n);
		return;
	}
	case LUMO_NK_BETWEENNESS: {
		auto g = Build(r, r.directed != 0);
		auto pivots = Count(r.params[0], 1);
		// NetworKit counts an undirected pair from both ends; the relation counts it once.
		double scale = r.directed ? 1.0 : 0.5;
		if (pivots >= n) {
			NetworKit::Betweenness b(g, false);
			b.run();
			CopyScores(b.scores(), out, n, scale);
		} else {
			NetworKit::EstimateBetweenness b(g, pivots, false, false);
			b.run();
			CopyScores(b.scores(), out, n, scale);
		}
		return;
	}
	case LUMO_NK_LEIDEN: {
		auto g = Build(r, false);
		auto iterations = static_cast<int>(std::min<NetworKit::count>(Count(r.params[1], 1), 1000000));
		NetworKit::ParallelLeiden leiden(g, iterations, false, r.params[0]);
		leiden.run();
		CopyPartition(leiden.getPartition(), out, n);
		return;
	}
	case LUMO_NK_ACYCLIC: {
		for (int64_t i = 0; i < r.num_edges; i++) {
			if (r.src[i] == r.dst[i]) {
				out[0] = 0;
				return;
			}
		}
		if (r.directed) {
			auto g = Build(r, true);
			NetworKit::TopologicalSort sort(g);
			try {
				sort.run();
				out[0] = 1;
			} catch (const std::runtime_error &) {
				out[0] = 0; // the sort refuses a graph with a cycle
			}
			return;
		}
		// An undirected multigraph is a forest exactly when it has n - (number of components) edges.
		auto g = Build(r, false);
		NetworKit::ConnectedComponents cc(g);
		cc.run();
		out[0] = static_cast<NetworKit::count>(r.num_edges) + cc.numberOfComponents() == n ? 1 : 0;
		return;
	}
	case LUMO_NK_DIAMETER: {
		auto g = Build(r, r.directed != 0);
		if (n == 0) {
			out[0] = out[1] = 0;
			return;
		}
		if (n <= 10000) {
			NetworKit::count best = 0;
			for (NetworKit::node u = 0; u < n; u++) {
				best = std::max(best, NetworKit::Eccentricity::getValue(g, u).second);
			}
			out[0] = out[1] = static_cast<double>(best);
			return;
		}
		// Beyond that, a double sweep gives a lower bound; the upper bound is twice an eccentricity only on an
		// undirected connected graph, and the node count otherwise.
		auto first = NetworKit::Eccentricity::getValue(g, 0);
		auto second = NetworKit::Eccentricity::getValue(g, first.first);
		auto lower = std::max(first.second, second.second);
		NetworKit::ConnectedComponents cc(g);
		NetworKit::count upper = n - 1;
		if (!r.directed) {
			cc.run();
			if (cc.numberOfComponents() == 1) {
				upper = std::min(upper, 2 * first.second);
			}
		}
		out[0] = static_cast<double>(lower);
		out[1] = static_cast<double>(std::max(lower, upper));
		return;
	}
	default:
		throw std::invalid_argument("unknown algorithm code " + std::to_string(r.algorithm));
	}
}

void WriteError(char *error, size_t error_len, const std::string &message) {
	if (error && error_len > 0) {
		auto len = std::min(message.size(), error_len - 1);
		std::memcpy(error, message.data(), len);
		error[len] = '\0';
	}
}

} // namespace

LUMO_NK_EXPORT int32_t lumo_nk_bridge_abi(void) {
	return LUMO_NK_BRIDGE_ABI;
}

LUMO_NK_EXPORT const char *lumo_nk_version(void) {
	return LUMO_NK_VERSION;
}

LUMO_NK_EXPORT int32_t lumo_nk_run(const lumo_nk_request *request, double *out, int64_t out_len, char *error,
                                   size_t error_len) {
	try {
		if (!request || !out || request->num_nodes < 0 || request->num_edges < 0 ||
		    (request->num_edges > 0 && (!request->src || !request->dst))) {
			throw std::invalid_argument("malformed request");
		}
		if (out_len < ResultLength(*request)) {
			throw std::invalid_argument("result buffer too small");
		}
		std::lock_guard<std::mutex> guard(run_lock);
		// Quiet for the call (some algorithms log progress at INFO), then back to the level the process had.
		auto level = Aux::Log::getLogLevel();
		Aux::Log::setLogLevel("ERROR");
		try {
			Run(*request, out);
		} catch (...) {
			Aux::Log::setLogLevel(level);
			throw;
		}
		Aux::Log::setLogLevel(level);
		return 0;
	} catch (const std::exception &e) {
		WriteError(error, error_len, e.what());
	} catch (...) {
		WriteError(error, error_len, "unknown failure");
	}
	return 1;
}
