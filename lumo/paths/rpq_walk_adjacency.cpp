// lumo: the walk's edges as adjacency lists. Each DuckDB thread's rows stay where that thread collected them; the
// edges are sorted by source with a counting sort that reads the parts on threads of their own, and the nodes'
// lists are then sorted and freed of repeats in stretches of about equal size, also in parallel.
#include "lumo/paths/rpq_walk.hpp"

#include <algorithm>
#include <tuple>

namespace lumo {
namespace rpq_walk {

std::vector<EdgePart> GatherKeys(Collected &in) {
	std::vector<EdgePart> parts;
	parts.push_back(EdgePart {&in, 0, 0, {}});
	size_t at = in.labels.size();
	for (auto &rows : in.parts) {
		EdgePart part {&rows, at, static_cast<uint32_t>(in.values.size()), {}};
		for (auto &name : rows.families) {
			part.families.push_back(in.Family(name.data(), name.size()));
		}
		in.starts.Append(rows.starts);
		in.ends.Append(rows.ends);
		auto family = [&part](uint32_t f) { return part.Family(f); };
		in.start_family.Append(rows.start_family, family);
		in.end_family.Append(rows.end_family, family);
		in.nodes.Append(rows.nodes);
		std::vector<uint32_t> sets;
		for (auto &name : rows.sets) {
			sets.push_back(in.Set(name.data(), name.size()));
		}
		in.node_family.Append(rows.node_family, family);
		in.node_set.Append(rows.node_set, [&sets](uint32_t set) { return sets[set]; });
		in.values.insert(in.values.end(), std::make_move_iterator(rows.values.begin()),
		                 std::make_move_iterator(rows.values.end()));
		rows.values.clear();
		at += rows.labels.size();
		parts.push_back(std::move(part));
	}
	return parts;
}

void GatherEdges(Collected &in, std::vector<EdgePart> &parts) {
	auto edges = parts.back().at + parts.back().rows->labels.size();
	bool integer = false;
	for (auto &part : parts) {
		integer = integer || !part.rows->edge_src.ints.empty();
	}
	for (auto *keys : {&in.edge_src, &in.edge_dst}) {
		if (integer) {
			keys->ints.reserve(edges);
		} else {
			keys->texts.reserve(edges);
		}
	}
	for (size_t p = 1; p < parts.size(); p++) {
		auto &part = parts[p];
		auto &rows = *part.rows;
		in.edge_src.Append(rows.edge_src);
		in.edge_dst.Append(rows.edge_dst);
		auto family = [&part](uint32_t f) { return part.Family(f); };
		in.edge_src_family.Append(rows.edge_src_family, family);
		in.edge_dst_family.Append(rows.edge_dst_family, family);
		in.value_index.Append(rows.value_index,
		                      [&part](uint32_t index) { return index == NO_VALUE ? NO_VALUE : index + part.value_shift; });
		in.labels.Append(rows.labels, [](uint32_t label) { return label; });
		rows = Collected();
	}
	parts.resize(1);
}

namespace {

//! An edge with a value, as its source's list sorts it: by label, then target, then value.
struct RawEdge {
	uint32_t label, dst, value;

	bool operator<(const RawEdge &other) const {
		return std::tie(label, dst, value) < std::tie(other.label, other.dst, other.value);
	}
	bool operator==(const RawEdge &other) const {
		return label == other.label && dst == other.dst && value == other.value;
	}
};

// Without values an edge is one number, its label above its target, which sorts in the same order.
void MakeRaw(uint32_t label, uint32_t dst, uint32_t value, RawEdge &raw) {
	raw = RawEdge {label, dst, value};
}
void MakeRaw(uint32_t label, uint32_t dst, uint32_t, uint64_t &raw) {
	raw = static_cast<uint64_t>(label) << 32 | dst;
}
PathGraph::Edge EdgeOf(const RawEdge &raw) {
	return PathGraph::Edge {raw.dst, raw.label};
}
PathGraph::Edge EdgeOf(uint64_t raw) {
	return PathGraph::Edge {static_cast<uint32_t>(raw), static_cast<uint32_t>(raw >> 32)};
}
uint32_t ValueOf(const RawEdge &raw) {
	return raw.value;
}
uint32_t ValueOf(uint64_t) {
	return NO_VALUE;
}

//! BuildAdjacency with edges read as RAW: RawEdge when some edge has a value, else uint64_t.
template <class RAW>
void BuildLists(const std::vector<EdgePart> &parts, const std::vector<uint32_t> &sources,
                const std::vector<uint32_t> &targets, const std::vector<uint32_t> &value_rank, size_t workers,
                WalkResult &out) {
	size_t node_count = out.keys.Size();
	size_t edge_count = sources.size();
	// Edges by source: each part counts the edges leaving each node on a thread of its own, when the counts take
	// little room beside the edges; the running sum over (node, part) gives each part's place in each node's list.
	bool apart = parts.size() > 1 && workers > 1 && parts.size() * node_count <= 4 * edge_count;
	size_t pieces = apart ? parts.size() : 1;
	auto each_part = [&](size_t piece, auto visit) {
		for (size_t p = apart ? piece : 0; p < (apart ? piece + 1 : parts.size()); p++) {
			visit(parts[p]);
		}
	};
	std::vector<std::vector<uint32_t>> fill(pieces);
	InParallel(workers, pieces, [&](size_t piece) {
		auto &count = fill[piece];
		count.assign(node_count, 0);
		each_part(piece, [&](const EdgePart &part) {
			auto end = part.at + part.rows->labels.size();
			for (size_t e = part.at; e < end; e++) {
				count[sources[e]] += targets[e] != NO_VALUE;
			}
		});
	});
	std::vector<uint32_t> offsets(node_count + 1);
	uint32_t running = 0;
	for (size_t u = 0; u < node_count; u++) {
		offsets[u] = running;
		for (auto &count : fill) {
			auto edges = count[u];
			count[u] = running;
			running += edges;
		}
	}
	offsets[node_count] = running;
	// Only the edges kept count from here on.
	edge_count = running;
	std::vector<RAW> raw(edge_count);
	InParallel(workers, pieces, [&](size_t piece) {
		auto &place = fill[piece];
		each_part(piece, [&](const EdgePart &part) {
			auto &rows = *part.rows;
			for (size_t i = 0; i < rows.labels.size(); i++) {
				auto e = part.at + i;
				if (targets[e] == NO_VALUE) {
					continue;
				}
				uint32_t value = NO_VALUE;
				if (!value_rank.empty() && rows.value_index[i] != NO_VALUE) {
					value = value_rank[rows.value_index[i] + part.value_shift];
				}
				MakeRaw(rows.labels[i], targets[e], value, raw[place[sources[e]]++]);
			}
		});
	});
	fill.clear();

	// Stretches of nodes with about as many edges each: every node's list sorted and freed of repeats in place.
	size_t stretches = std::max<size_t>(1, std::min<size_t>(workers * 4, edge_count / 16384));
	std::vector<size_t> bounds = {0};
	for (size_t s = 1; s < stretches; s++) {
		auto edge = edge_count * s / stretches;
		auto node = static_cast<size_t>(std::lower_bound(offsets.begin(), offsets.end(), edge) - offsets.begin());
		bounds.push_back(std::max(bounds.back(), std::min(node, node_count)));
	}
	bounds.push_back(node_count);
	// Each list is written at its place before repeats were dropped; only when some were do the lists move up.
	auto &graph = out.graph;
	graph.node_count = node_count;
	graph.edges.resize(edge_count);
	bool with_values = !value_rank.empty();
	if (with_values) {
		out.edge_values.resize(edge_count);
	}
	std::vector<uint32_t> kept(node_count);
	InParallel(workers, stretches, [&](size_t s) {
		for (size_t u = bounds[s]; u < bounds[s + 1]; u++) {
			auto begin = raw.begin() + offsets[u], end = raw.begin() + offsets[u + 1];
			if (end - begin > 1) {
				std::sort(begin, end);
				end = std::unique(begin, end);
			}
			kept[u] = static_cast<uint32_t>(end - begin);
			for (uint32_t i = 0; i < kept[u]; i++) {
				graph.edges[offsets[u] + i] = EdgeOf(begin[i]);
				if (with_values) {
					out.edge_values[offsets[u] + i] = ValueOf(begin[i]);
				}
			}
		}
	});
	graph.offsets.assign(node_count + 1, 0);
	for (size_t u = 0; u < node_count; u++) {
		graph.offsets[u + 1] = graph.offsets[u] + kept[u];
	}
	if (graph.offsets[node_count] == edge_count) {
		return;
	}
	// A list moves to a place no later than its own, after the lists before it have moved.
	for (size_t u = 0; u < node_count; u++) {
		if (graph.offsets[u] == offsets[u]) {
			continue;
		}
		std::copy(graph.edges.begin() + offsets[u], graph.edges.begin() + offsets[u] + kept[u],
		          graph.edges.begin() + graph.offsets[u]);
		if (with_values) {
			std::copy(out.edge_values.begin() + offsets[u], out.edge_values.begin() + offsets[u] + kept[u],
			          out.edge_values.begin() + graph.offsets[u]);
		}
	}
	graph.edges.resize(graph.offsets[node_count]);
	if (with_values) {
		out.edge_values.resize(graph.edges.size());
	}
}

} // namespace

void BuildAdjacency(const std::vector<EdgePart> &parts, const std::vector<uint32_t> &sources,
                    const std::vector<uint32_t> &targets, const std::vector<uint32_t> &value_rank, size_t workers,
                    WalkResult &out) {
	if (value_rank.empty()) {
		BuildLists<uint64_t>(parts, sources, targets, value_rank, workers, out);
	} else {
		BuildLists<RawEdge>(parts, sources, targets, value_rank, workers, out);
	}
}

} // namespace rpq_walk
} // namespace lumo
