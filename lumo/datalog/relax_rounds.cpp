// lumo: lumo_datalog_relax's rounds, played in memory over the rows one call read (relax.cpp reads them and writes
// the answer): the keys numbered, the edges grouped by source (or carried beside a kept graph's), the values held,
// the first round and the later ones, each round's keys relaxing their out-edges.
#include "lumo/common/compressed_rows.hpp"
#include "lumo/common/error.hpp"
#include "lumo/datalog/relax_rows.hpp"

#include "duckdb/main/client_context.hpp"
#include <algorithm>
#include <cmath>

namespace lumo {
namespace datalog {

using namespace duckdb;

namespace {

//! DuckDB's order of doubles: NaN above every number, and equal to itself.
inline bool Below(double a, double b) {
	return !std::isnan(a) && (std::isnan(b) || a < b);
}
inline bool Above(double a, double b) {
	return !std::isnan(b) && (std::isnan(a) || a > b);
}

//! The candidate an edge gives its target from its source's value `v`, with DuckDB's double arithmetic and
//! ordering (least and greatest skip a NULL operand and keep their first argument on a tie); false when the
//! candidate is NULL.
inline bool Candidate(uint8_t how, double v, double w, double &out) {
	bool null_operand = how & NULL_OPERAND;
	switch (static_cast<Combine>(how & ~NULL_OPERAND)) {
	case Combine::PLUS:
		out = v + w;
		return !null_operand;
	case Combine::TIMES:
		out = v * w;
		return !null_operand;
	case Combine::LEAST_VW:
		out = !null_operand && Below(w, v) ? w : v;
		return true;
	case Combine::LEAST_WV:
		out = null_operand || Below(v, w) ? v : w;
		return true;
	case Combine::GREATEST_VW:
		out = !null_operand && Above(w, v) ? w : v;
		return true;
	case Combine::GREATEST_WV:
		out = null_operand || Above(v, w) ? v : w;
		return true;
	}
	return false;
}

//! Numbers the integer keys read: by value when they span a range not much wider than the rows read (no hashing,
//! and neighbouring keys stay neighbours), else in a key table. Text keys are numbered already.
void NumberKeys(RelaxRows &in) {
	if (!in.keys.Integer()) {
		in.size = in.keys.Size();
		return;
	}
	size_t total = in.held_int.size() + in.src_int.size() + in.dst_int.size() + in.node_int.size();
	if (total == 0) {
		return;
	}
	int64_t low = !in.held_int.empty() ? in.held_int[0] : !in.src_int.empty() ? in.src_int[0] : in.node_int[0];
	int64_t high = low;
	for (auto *column : {&in.held_int, &in.src_int, &in.dst_int, &in.node_int}) {
		for (auto k : *column) {
			low = std::min(low, k);
			high = std::max(high, k);
		}
	}
	auto span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
	in.dense = span < std::max<uint64_t>(2 * total, 1 << 16) && span < NO_KEY - 1;
	in.base = low;
	auto number = [&](std::vector<int64_t> &keys, std::vector<uint32_t> &ids) {
		ids.resize(keys.size());
		for (size_t i = 0; i < keys.size(); i++) {
			ids[i] = in.dense ? static_cast<uint32_t>(static_cast<uint64_t>(keys[i]) - static_cast<uint64_t>(low))
			                  : in.keys.Insert(KeyProbe::Of(keys[i]));
		}
		std::vector<int64_t>().swap(keys);
	};
	number(in.held_int, in.held_key);
	number(in.src_int, in.src);
	number(in.dst_int, in.dst);
	number(in.node_int, in.node_key);
	in.size = in.dense ? static_cast<size_t>(span) + 1 : in.keys.Size();
}

//! The numbered edges read, grouped by source into a core (the rows' key numbering moves into it too when the
//! keys are integers).
std::shared_ptr<GraphCore> BuildCore(RelaxRows &in) {
	auto core = std::make_shared<GraphCore>(TOO_MANY_RELAX_KEYS);
	core->size = in.size;
	if (in.keys.Integer()) {
		core->dense = in.dense;
		core->base = in.base;
		std::swap(core->keys, in.keys);
	}
	auto rows = CompressedRows::BySource(in.size, in.src);
	core->start = std::move(rows.start);
	core->target.resize(in.src.size());
	core->operand.resize(in.src.size());
	core->how.resize(in.src.size());
	for (size_t at = 0; at < rows.order.size(); at++) {
		auto e = rows.order[at];
		core->target[at] = in.dst[e];
		core->operand[at] = in.weight[e];
		core->how[at] = in.how[e];
	}
	std::vector<uint32_t>().swap(in.src);
	std::vector<uint32_t>().swap(in.dst);
	std::vector<double>().swap(in.weight);
	std::vector<uint8_t>().swap(in.how);
	return core;
}

//! Keeps the edges whose ends are both among `nodes`.
void KeepEdgesBetween(RelaxRows &in, const std::vector<bool> &nodes) {
	auto node = [&](uint32_t k) { return k < nodes.size() && nodes[k]; };
	size_t kept = 0;
	for (size_t e = 0; e < in.src.size(); e++) {
		if (node(in.src[e]) && node(in.dst[e])) {
			in.src[kept] = in.src[e];
			in.dst[kept] = in.dst[e];
			in.weight[kept] = in.weight[e];
			in.how[kept] = in.how[e];
			kept++;
		}
	}
	in.src.resize(kept);
	in.dst.resize(kept);
	in.weight.resize(kept);
	in.how.resize(kept);
}

//! Whether `a` beats `b` for the extremum the rounds take (the least with `min`, else the greatest).
inline bool Better(bool min, double a, double b) {
	return min ? Below(a, b) : Above(a, b);
}

//! The graph the rounds walk: the kept graph `from` with the edges read carried beside its core, else one made of
//! the edges read; with the nodes `nodes` says it keeps. The keys read are numbered here (`in.size` is set).
std::shared_ptr<KeptGraph> RoundsGraph(RelaxRows &in, const KeptGraph *from, KeptNodes nodes) {
	std::shared_ptr<KeptGraph> graph;
	if (nodes == KeptNodes::CHECK && (!from || !from->nodes)) {
		ThrowInvalid(std::string(RELAX) + ": the graph open for this call knows no nodes");
	}
	if (from) {
		// The keys read are numbered as the kept graph numbers them, and the new edges carried beside its core.
		auto extended = ExtendKeptGraph(*from, {{&in.held_int, &in.held_key}, {&in.src_int, &in.src},
		                                        {&in.dst_int, &in.dst}, {&in.node_int, &in.node_key}},
		                                TOO_MANY_RELAX_KEYS);
		in.size = extended->Size();
		if (nodes == KeptNodes::CHECK) {
			KeepEdgesBetween(in, *from->nodes);
		}
		extended->Carry(in.src, in.dst, &in.weight, &in.how);
		graph = extended;
	} else {
		NumberKeys(in);
		auto fresh = std::make_shared<KeptGraph>();
		fresh->core = BuildCore(in);
		graph = fresh;
	}
	// The nodes: those kept, and those read.
	if (nodes == KeptNodes::READ) {
		auto known = std::make_shared<std::vector<bool>>(from && from->nodes ? *from->nodes : std::vector<bool>());
		known->resize(std::max(known->size(), in.size), false);
		for (auto k : in.node_key) {
			(*known)[k] = true;
		}
		graph->nodes = std::move(known);
	} else if (nodes == KeptNodes::NONE) {
		graph->nodes = nullptr;
	}
	return graph;
}

//! The values held before the first round, into `out` and `held`: those the graph `from` kept (when `kept` says
//! the call reads them there), and those read. Whether any key holds one.
bool HoldValues(const RelaxRows &in, const KeptGraph *from, KeptAnswer kept, bool min, Relaxed &out,
                std::vector<bool> &held) {
	bool any_held = false;
	if (kept == KeptAnswer::HELD_AND_WRITTEN) {
		if (!from || !from->values) {
			ThrowInvalid(std::string(RELAX) + ": the graph open for this call keeps no values");
		}
		auto &values = *from->values;
		std::copy(values.value.begin(), values.value.end(), out.value.begin());
		std::copy(values.held.begin(), values.held.end(), held.begin());
		any_held = std::find(values.held.begin(), values.held.end(), true) != values.held.end();
	}
	for (size_t i = 0; i < in.held_key.size(); i++) {
		auto k = in.held_key[i];
		if (!in.starts[i] && (!held[k] || Better(min, in.held_value[i], out.value[k]))) {
			out.value[k] = in.held_value[i];
			held[k] = true;
			any_held = true;
		}
	}
	return any_held;
}

//! The first round: the values given for it, and what the edges read give from the values held (those of `core`
//! when the graph was made of them, else the new edges carried beside a kept graph's core). Its keys, the later
//! rounds' frontier.
std::vector<uint32_t> FirstRound(const RelaxRows &in, const GraphCore &core, bool carried, bool any_held, bool min,
                                 Relaxed &out, std::vector<bool> &held) {
	// (From the change, these edges are the new rows', and the values held a fixpoint over the others: theirs are
	// the first round's values of the rules that read the relation.) Each starts the rounds from its key where it
	// beats what the key holds; a value no better than that changes nothing, as the SQL rounds' merge has it.
	std::vector<std::pair<uint32_t, double>> first;
	for (size_t i = 0; i < in.held_key.size(); i++) {
		if (in.starts[i]) {
			first.emplace_back(in.held_key[i], in.held_value[i]);
		}
	}
	if (any_held) {
		auto offer = [&](uint32_t a, uint32_t b, uint8_t how, double w) {
			double c;
			if (held[a] && Candidate(how, out.value[a], w, c)) {
				first.emplace_back(b, c);
			}
		};
		if (carried) {
			for (size_t e = 0; e < in.src.size(); e++) {
				offer(in.src[e], in.dst[e], in.how[e], in.weight[e]);
			}
		} else {
			for (uint32_t a = 0; a < core.size; a++) {
				for (auto at = core.start[a]; at < core.start[a + 1]; at++) {
					offer(a, core.target[at], core.how[at], core.operand[at]);
				}
			}
		}
	}
	std::vector<uint32_t> frontier;
	for (auto &value : first) {
		auto k = value.first;
		if (!held[k] || Better(min, value.second, out.value[k])) {
			out.value[k] = value.second;
			held[k] = true;
			if (out.round[k] == 0) {
				out.round[k] = 1;
				out.deepest = 1;
				frontier.push_back(k);
			}
		}
	}
	return frontier;
}

//! The later rounds over `graph` (its core and the edges carried beside it), from the first round's keys
//! `frontier` up to the round cap.
void LaterRounds(const RelaxBindData &bind, const KeptGraph &graph, std::vector<uint32_t> frontier, Relaxed &out,
                 std::vector<bool> &held) {
	auto &core = *graph.core;
	auto later_edges = graph.LaterEdges();
	// A round: every candidate from the last round's keys, the best per target, kept where it beats the value
	// held. The candidates all read the values of the round before, as the SQL rounds do. Per target: this
	// round's best candidate, and the round it was last met in.
	struct Best {
		double value;
		int64_t round;
	};
	std::vector<Best> candidate(out.value.size(), Best {0.0, 0});
	std::vector<uint32_t> touched, next;
	for (int64_t round = 1; !frontier.empty() && round < bind.max_rounds; round++) {
		if (bind.context->interrupted.load()) {
			throw InterruptException();
		}
		touched.clear();
		auto weigh = [&](uint32_t b, uint8_t how, double v, double w) {
			double c;
			if (!Candidate(how, v, w, c)) {
				return;
			}
			auto &best = candidate[b];
			if (best.round != round) {
				best = Best {c, round};
				touched.push_back(b);
			} else if (Better(bind.min, c, best.value)) {
				best.value = c;
			}
		};
		// The reads are scattered: a few keys ahead, their rows and values are fetched, and each key's targets
		// before its candidates are weighed.
		for (size_t i = 0; i < frontier.size(); i++) {
			if (i + 8 < frontier.size() && frontier[i + 8] < core.size) {
				__builtin_prefetch(&core.start[frontier[i + 8]]);
				__builtin_prefetch(&out.value[frontier[i + 8]]);
			}
			auto a = frontier[i];
			auto v = out.value[a];
			if (a < core.size) {
				for (auto at = core.start[a]; at < core.start[a + 1]; at++) {
					__builtin_prefetch(&candidate[core.target[at]]);
				}
				for (auto at = core.start[a]; at < core.start[a + 1]; at++) {
					weigh(core.target[at], core.how[at], v, core.operand[at]);
				}
			}
			later_edges.Each(a, [&](size_t e) { weigh(graph.target[e], graph.how[e], v, graph.operand[e]); });
		}
		next.clear();
		for (auto b : touched) {
			if (!held[b] || Better(bind.min, candidate[b].value, out.value[b])) {
				next.push_back(b);
			}
		}
		for (auto b : next) {
			out.value[b] = candidate[b].value;
			out.round[b] = round + 1;
			held[b] = true;
		}
		if (!next.empty()) {
			out.deepest = round + 1;
		}
		frontier.swap(next);
	}
}

} // namespace

Relaxed RunRounds(const RelaxBindData &bind, RelaxRows &in, const KeptGraph *from, KeptAnswer kept, KeptNodes nodes,
                  std::shared_ptr<const KeptGraph> *made) {
	auto graph = RoundsGraph(in, from, nodes);
	Relaxed out;
	out.value.assign(in.size, 0.0);
	out.round.assign(in.size, 0);
	std::vector<bool> held(in.size, false);
	bool any_held = HoldValues(in, from, kept, bind.min, out, held);
	auto frontier = FirstRound(in, *graph->core, from != nullptr, any_held, bind.min, out, held);
	LaterRounds(bind, *graph, std::move(frontier), out, held);
	graph->values = nullptr;
	if (kept != KeptAnswer::NONE) {
		auto values = std::make_shared<HeldValues>();
		values->value = out.value;
		values->held = std::move(held);
		graph->values = std::move(values);
	}
	if (made) {
		*made = std::move(graph);
	}
	return out;
}

} // namespace datalog
} // namespace lumo
