// lumo: the graph algorithms that run without NetworKit, on a job's numbered edges: the seeded edge order,
// compressed rows, eigenvector centrality, triangles and clustering, the betweenness estimate, PageRank, weakly
// connected components and label propagation.
#include "lumo/graph/block_team.hpp"
#include "lumo/graph/brandes.hpp"
#include "lumo/graph/graph_job.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

namespace lumo {
namespace graph {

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
	auto pass = [&](const std::vector<uint32_t> &key, const std::vector<size_t> &in, std::vector<size_t> &out) {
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
	std::vector<uint32_t> src(m), dst(m);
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


namespace {

//! Fewer edges than this are put in rows by one thread: more would cost more than they save.
constexpr size_t PARALLEL_EDGES = 50000;

//! How many ranges `m` edges over `n` nodes are split into for a team of `threads`: one per thread where the edges
//! are many, and the ranges' counts (one per node each) take no more room than the edges do.
size_t RangesOf(const BlockTeam *team, int32_t threads, size_t m, size_t n) {
	if (!team || threads <= 1 || m < PARALLEL_EDGES) {
		return 1;
	}
	auto ranges = static_cast<size_t>(threads);
	return n <= m / ranges ? ranges : 1;
}

//! Runs body(range, first, last) for each of `ranges` ranges of 0..m: on `team` when there are several, else here.
template <class BODY>
void ForRanges(BlockTeam *team, size_t m, size_t ranges, BODY &&body) {
	if (ranges == 1) {
		body(size_t(0), size_t(0), m);
		return;
	}
	team->Run(m, ranges, body);
}

} // namespace

Rows RowsOf(const GraphJob &job, bool inward, bool both, bool weights, BlockTeam *team, int32_t threads) {
	auto n = static_cast<size_t>(job.request.num_nodes);
	auto &from = inward ? job.dst : job.src;
	auto &to = inward ? job.src : job.dst;
	auto m = from.size();
	auto ranges = RangesOf(team, threads, m, n);
	// Per range of edges, how many neighbours it gives each node; then, laid out node by node and range by range,
	// where its next neighbour of each node goes.
	std::vector<std::vector<size_t>> fill(ranges, std::vector<size_t>(n, 0));
	ForRanges(team, m, ranges, [&](size_t r, size_t first, size_t last) {
		auto &count = fill[r];
		for (size_t i = first; i < last; i++) {
			count[static_cast<size_t>(from[i])]++;
			if (both && from[i] != to[i]) {
				count[static_cast<size_t>(to[i])]++;
			}
		}
	});
	Rows rows;
	rows.start.assign(n + 1, 0);
	size_t at = 0;
	for (size_t u = 0; u < n; u++) {
		rows.start[u] = at;
		for (size_t r = 0; r < ranges; r++) {
			auto count = fill[r][u];
			fill[r][u] = at;
			at += count;
		}
	}
	rows.start[n] = at;
	rows.other.resize(at);
	rows.weight.resize(weights ? at : 0);
	ForRanges(team, m, ranges, [&](size_t r, size_t first, size_t last) {
		auto &next = fill[r];
		auto put = [&](uint32_t node, uint32_t neighbour, size_t i) {
			auto k = next[static_cast<size_t>(node)]++;
			rows.other[k] = neighbour;
			if (weights) {
				rows.weight[k] = job.weighted ? job.weight[i] : 1.0;
			}
		};
		for (size_t i = first; i < last; i++) {
			put(from[i], to[i], i);
			if (both && from[i] != to[i]) {
				put(to[i], from[i], i);
			}
		}
	});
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
	BlockTeam team(threads);
	auto rows = RowsOf(job, true, both, job.weighted, &team, threads);
	auto &start = rows.start;
	// Each node's out-weight. Unweighted, it is the number of its out-edges (every edge both ways when undirected,
	// as its rows count them), whole numbers that any order of summing gives alike; weights are summed in the order
	// the edges were read.
	std::vector<double> out_weight(n, 0.0);
	if (job.weighted) {
		for (size_t i = 0; i < job.src.size(); i++) {
			auto s = static_cast<size_t>(job.src[i]), d = static_cast<size_t>(job.dst[i]);
			out_weight[s] += job.weight[i];
			if (both && s != d) {
				out_weight[d] += job.weight[i];
			}
		}
	} else if (both) {
		for (size_t u = 0; u < n; u++) {
			out_weight[u] = static_cast<double>(start[u + 1] - start[u]);
		}
	} else {
		auto m = job.src.size();
		auto ranges = RangesOf(&team, threads, m, n);
		std::vector<std::vector<uint32_t>> out_edges(ranges, std::vector<uint32_t>(n, 0));
		ForRanges(&team, m, ranges, [&](size_t r, size_t first, size_t last) {
			auto &count = out_edges[r];
			for (size_t i = first; i < last; i++) {
				count[static_cast<size_t>(job.src[i])]++;
			}
		});
		for (auto &count : out_edges) {
			for (size_t u = 0; u < n; u++) {
				out_weight[u] += count[u];
			}
		}
	}
	auto &from = rows.other;
	// A weighted in-edge carries its share of its source's out-weight.
	auto &share = rows.weight;
	for (size_t k = 0; k < share.size(); k++) {
		share[k] /= out_weight[from[k]];
	}
	// What each node sends along one unit of out-weight; sinks send nothing and spread instead. A round pulls what
	// the nodes sent and, block by block as it writes the new ranks, what they send next and the rank held in sinks,
	// so each round meets the team once.
	std::vector<double> rank(n, 1.0 / static_cast<double>(n)), sent(n), next(n), next_sent(n);
	const size_t blocks = std::min<size_t>(64, std::max<size_t>(1, n / 4096));
	std::vector<double> block_sink(blocks), block_change(blocks);
	auto send = [&](size_t b, size_t first, size_t last, const std::vector<double> &ranks, std::vector<double> &out) {
		double sink = 0;
		for (size_t u = first; u < last; u++) {
			if (out_weight[u] > 0) {
				out[u] = job.weighted ? ranks[u] : ranks[u] / out_weight[u];
			} else {
				out[u] = 0;
				sink += ranks[u];
			}
		}
		block_sink[b] = sink;
	};
	team.Run(n, blocks, [&](size_t b, size_t first, size_t last) { send(b, first, last, rank, sent); });
	for (int64_t round = 0; round < rounds && !job.cancelled; round++) {
		double sink = 0;
		for (auto part : block_sink) {
			sink += part;
		}
		double base = (1.0 - damping) / static_cast<double>(n) + damping * sink / static_cast<double>(n);
		team.Run(n, blocks, [&](size_t b, size_t first, size_t last) {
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
			send(b, first, last, next, next_sent);
		});
		rank.swap(next);
		sent.swap(next_sent);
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

} // namespace graph
} // namespace lumo
