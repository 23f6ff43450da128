// lumo: Infomap. The codelength of a two-level partition is
//   L = plogp(sum q) - 2 sum plogp(q_m) - sum plogp(p_u) + sum plogp(q_m + P_m),
// with p_u the visit rate of node u, P_m the visit rate of module m and q_m the flow leaving m along links. Moves only
// change the module terms, so the optimiser tracks q_m and P_m alone.
#include "lumo/graph/infomap.hpp"

#include "lumo/common/error.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <unordered_map>

namespace lumo {

namespace {

double Plogp(double p) {
	return p > 0 ? p * std::log2(p) : 0.0;
}

struct Arc {
	int64_t to;
	double flow;
};

//! A graph of flows: per node its visit rate, its out-arcs and in-arcs with the flow along each.
struct FlowGraph {
	std::vector<double> node_flow;
	std::vector<std::vector<Arc>> out;
	std::vector<std::vector<Arc>> in;
};

FlowGraph Flows(int64_t n, const std::vector<uint32_t> &src, const std::vector<uint32_t> &dst,
                const std::vector<double> &weight, bool directed, const InfomapSettings &settings) {
	FlowGraph g;
	auto count = static_cast<size_t>(n);
	g.node_flow.assign(count, 0.0);
	g.out.assign(count, {});
	g.in.assign(count, {});
	std::vector<double> strength(count, 0.0);
	double total = 0;
	for (size_t i = 0; i < src.size(); i++) {
		double w = weight.empty() ? 1.0 : weight[i];
		if (!(w > 0)) {
			continue; // a link without weight carries no flow
		}
		strength[src[i]] += w;
		if (!directed && src[i] != dst[i]) {
			strength[dst[i]] += w;
		}
		total += directed || src[i] == dst[i] ? w : 2 * w;
	}
	if (!directed) {
		// On an undirected graph the walk needs no teleportation: a node's rate is its share of the weight.
		for (size_t u = 0; u < count; u++) {
			g.node_flow[u] = total > 0 ? strength[u] / total : 1.0 / static_cast<double>(n);
		}
		for (size_t i = 0; i < src.size(); i++) {
			double w = weight.empty() ? 1.0 : weight[i];
			if (!(w > 0) || total <= 0) {
				continue;
			}
			auto u = src[i], v = dst[i];
			double f = w / total;
			g.out[u].push_back({v, f});
			g.in[v].push_back({u, f});
			if (u != v) {
				g.out[v].push_back({u, f});
				g.in[u].push_back({v, f});
			}
		}
		return g;
	}
	// Directed: visit rates of a walk that teleports uniformly with the given rate (and always from a dead end).
	double tau = std::min(std::max(settings.teleportation_rate, 0.0), 1.0);
	std::vector<double> rate(count, 1.0 / static_cast<double>(n)), next(count);
	for (int iteration = 0; iteration < 10000; iteration++) {
		double dangling = 0;
		for (size_t u = 0; u < count; u++) {
			if (strength[u] <= 0) {
				dangling += rate[u];
			}
		}
		double base = (tau * (1.0 - dangling) + dangling) / static_cast<double>(n);
		std::fill(next.begin(), next.end(), base);
		for (size_t i = 0; i < src.size(); i++) {
			double w = weight.empty() ? 1.0 : weight[i];
			if (w > 0) {
				next[dst[i]] += (1.0 - tau) * rate[src[i]] * w / strength[src[i]];
			}
		}
		double change = 0;
		for (size_t u = 0; u < count; u++) {
			change += std::fabs(next[u] - rate[u]);
		}
		rate.swap(next);
		if (change < settings.visit_rate_tolerance) {
			break;
		}
	}
	g.node_flow = rate;
	// Link flow counts the walk along links only; teleportation is not coded as leaving a module.
	for (size_t i = 0; i < src.size(); i++) {
		double w = weight.empty() ? 1.0 : weight[i];
		if (!(w > 0)) {
			continue;
		}
		auto u = src[i], v = dst[i];
		double f = (1.0 - tau) * rate[u] * w / strength[u];
		g.out[u].push_back({v, f});
		g.in[v].push_back({u, f});
	}
	return g;
}

//! The module part of the codelength.
double Codelength(const std::vector<double> &exit, const std::vector<double> &flow) {
	double total_exit = 0, sum = 0;
	for (size_t m = 0; m < exit.size(); m++) {
		total_exit += exit[m];
		sum += -2 * Plogp(exit[m]) + Plogp(exit[m] + flow[m]);
	}
	return Plogp(total_exit) + sum;
}

//! One level of greedy local moving on `g`; returns the module of each of its nodes.
std::vector<int64_t> MoveNodes(const FlowGraph &g, const InfomapSettings &settings, std::mt19937_64 &random) {
	auto n = g.node_flow.size();
	std::vector<int64_t> module(n);
	std::iota(module.begin(), module.end(), 0);
	std::vector<double> exit(n, 0.0), flow(g.node_flow), out_flow(n, 0.0), self_flow(n, 0.0);
	for (size_t u = 0; u < n; u++) {
		for (auto &arc : g.out[u]) {
			out_flow[u] += arc.flow;
			if (static_cast<size_t>(arc.to) == u) {
				self_flow[u] += arc.flow;
			}
		}
		exit[u] = out_flow[u] - self_flow[u];
	}
	double total_exit = std::accumulate(exit.begin(), exit.end(), 0.0);
	double length = Codelength(exit, flow);
	std::vector<size_t> order(n);
	std::iota(order.begin(), order.end(), 0);
	std::unordered_map<int64_t, std::pair<double, double>> links; // module -> (flow from u into it, flow from it to u)
	for (int64_t sweep = 0; sweep < std::max<int64_t>(settings.max_sweeps, 1); sweep++) {
		std::shuffle(order.begin(), order.end(), random);
		double before = length;
		for (auto u : order) {
			links.clear();
			for (auto &arc : g.out[u]) {
				if (static_cast<size_t>(arc.to) != u) {
					links[module[arc.to]].first += arc.flow;
				}
			}
			for (auto &arc : g.in[u]) {
				if (static_cast<size_t>(arc.to) != u) {
					links[module[arc.to]].second += arc.flow;
				}
			}
			auto from = module[u];
			auto &own = links[from];
			double leave = out_flow[u] - self_flow[u];
			// Module `from` without u, then each candidate with u.
			double exit_from = exit[from] - (leave - own.first) + own.second;
			double flow_from = flow[from] - g.node_flow[u];
			double base_total = total_exit - exit[from] + exit_from;
			double best_delta = 0;
			int64_t best = from;
			double best_exit = exit[from];
			for (auto &candidate : links) {
				auto to = candidate.first;
				if (to == from) {
					continue;
				}
				double exit_to = exit[to] + (leave - candidate.second.first) - candidate.second.second;
				double new_total = base_total - exit[to] + exit_to;
				double delta = Plogp(new_total) - Plogp(total_exit) - 2 * (Plogp(exit_from) + Plogp(exit_to)) +
				               2 * (Plogp(exit[from]) + Plogp(exit[to])) + Plogp(exit_from + flow_from) +
				               Plogp(exit_to + flow[to] + g.node_flow[u]) - Plogp(exit[from] + flow[from]) -
				               Plogp(exit[to] + flow[to]);
				if (delta < best_delta - 1e-12 || (delta < best_delta + 1e-12 && delta < -1e-12 && to < best)) {
					best_delta = delta;
					best = to;
					best_exit = exit_to;
				}
			}
			if (best != from) {
				total_exit = base_total - exit[best] + best_exit;
				exit[from] = exit_from;
				flow[from] = flow_from;
				exit[best] = best_exit;
				flow[best] += g.node_flow[u];
				module[u] = best;
				length += best_delta;
			}
		}
		if (before - length < settings.sweep_tolerance) {
			break;
		}
	}
	return module;
}

//! The graph of modules: module flows and the flow between modules (within a module, as a self-loop).
FlowGraph Aggregate(const FlowGraph &g, std::vector<int64_t> &module) {
	std::unordered_map<int64_t, int64_t> dense;
	for (auto &m : module) {
		auto it = dense.emplace(m, static_cast<int64_t>(dense.size())).first;
		m = it->second;
	}
	FlowGraph a;
	auto k = dense.size();
	a.node_flow.assign(k, 0.0);
	a.out.assign(k, {});
	a.in.assign(k, {});
	std::vector<std::unordered_map<int64_t, double>> arcs(k);
	for (size_t u = 0; u < g.node_flow.size(); u++) {
		a.node_flow[module[u]] += g.node_flow[u];
		for (auto &arc : g.out[u]) {
			arcs[module[u]][module[arc.to]] += arc.flow;
		}
	}
	for (size_t m = 0; m < k; m++) {
		std::vector<std::pair<int64_t, double>> sorted(arcs[m].begin(), arcs[m].end());
		std::sort(sorted.begin(), sorted.end());
		for (auto &entry : sorted) {
			a.out[m].push_back({entry.first, entry.second});
			a.in[entry.first].push_back({static_cast<int64_t>(m), entry.second});
		}
	}
	return a;
}

} // namespace

std::vector<int64_t> RunInfomap(int64_t num_nodes, const std::vector<uint32_t> &src, const std::vector<uint32_t> &dst,
                                const std::vector<double> &weight, bool directed, const InfomapSettings &settings) {
	for (size_t i = 0; i < src.size(); i++) {
		if (static_cast<int64_t>(src[i]) >= num_nodes || static_cast<int64_t>(dst[i]) >= num_nodes) {
			ThrowInvalid("infomap: edge " + std::to_string(i) + " has a node id outside 0.." +
			             std::to_string(num_nodes - 1));
		}
	}
	std::vector<int64_t> result(static_cast<size_t>(num_nodes));
	std::iota(result.begin(), result.end(), 0);
	if (num_nodes == 0) {
		return result;
	}
	std::mt19937_64 random(settings.seed);
	auto graph = Flows(num_nodes, src, dst, weight, directed, settings);
	for (int64_t level = 0; level < std::max<int64_t>(settings.max_levels, 1); level++) {
		auto module = MoveNodes(graph, settings, random);
		// The codelength before and after this level, to decide whether another level is worth it.
		auto codelength = [](const FlowGraph &g, const std::vector<int64_t> &of) {
			std::unordered_map<int64_t, std::pair<double, double>> modules;
			for (size_t u = 0; u < g.node_flow.size(); u++) {
				modules[of[u]].second += g.node_flow[u];
				for (auto &arc : g.out[u]) {
					if (of[arc.to] != of[u]) {
						modules[of[u]].first += arc.flow;
					}
				}
			}
			std::vector<double> exit, flow;
			for (auto &m : modules) {
				exit.push_back(m.second.first);
				flow.push_back(m.second.second);
			}
			return Codelength(exit, flow);
		};
		std::vector<int64_t> identity(graph.node_flow.size());
		std::iota(identity.begin(), identity.end(), 0);
		double gain = codelength(graph, identity) - codelength(graph, module);
		auto modules = std::set<int64_t>(module.begin(), module.end()).size();
		if (level + 1 >= settings.max_levels || modules == graph.node_flow.size() || gain < settings.level_tolerance) {
			for (auto &r : result) {
				r = module[r];
			}
			break;
		}
		// Aggregate numbers the modules densely (in `module` too): they are the next level's nodes.
		graph = Aggregate(graph, module);
		for (auto &r : result) {
			r = module[r];
		}
	}
	return result;
}

} // namespace lumo
