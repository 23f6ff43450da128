// lumo: a min/max value relation's later rounds relaxed in memory.
//
// A relation such as dist(b) = min(dist(a) + w) over edge(a, b, w) runs its later rounds as one recursive CTE
// (rounds.cpp), each iteration joining the last round's keys with the whole edge table. When every recursive rule
// reads the relation once, as one operand of +, *, least or greatest in its head, the rest of the body only names
// the edges, and the values are doubles, the rounds run here instead: the aggregate lumo_datalog_relax reads the
// first round's keys, the values held, and each rule's edges (a, b, the other operand) in one scan, keeps the
// edges in compressed rows by source, and plays the same rounds, each round's keys relaxing their out-edges and
// each key taking the best candidate that beats what it holds. Its answer is the CTE's: every key the rounds
// reached, with its last value and the round that gave it, so the cap and the write-back are the CTE's too.
#include "lumo/common/collecting_aggregate.hpp"
#include "lumo/common/compressed_rows.hpp"
#include "lumo/common/error.hpp"
#include "lumo/common/kept_graph.hpp"
#include "lumo/common/key_table.hpp"
#include "lumo/common/query_answers.hpp"
#include "lumo/datalog/evaluator.hpp"
#include "lumo/functions/function_util.hpp"

#include "duckdb/function/aggregate_function.hpp"
#include <algorithm>
#include <cmath>

namespace lumo {

using namespace duckdb;

namespace {

const char *RELAX = "lumo_datalog_relax";
const char *TOO_MANY_RELAX_KEYS = "lumo_datalog_relax takes at most 4294967294 distinct keys";

//! How an edge's operand w meets the value v of its source, as the rule's head writes it.
enum class Combine : uint8_t { PLUS, TIMES, LEAST_VW, LEAST_WV, GREATEST_VW, GREATEST_WV };

bool CombineNamed(const std::string &name, Combine &out) {
	static const std::pair<const char *, Combine> names[] = {
	    {"+", Combine::PLUS},
	    {"*", Combine::TIMES},
	    {"least(v,w)", Combine::LEAST_VW},
	    {"least(w,v)", Combine::LEAST_WV},
	    {"greatest(v,w)", Combine::GREATEST_VW},
	    {"greatest(w,v)", Combine::GREATEST_WV}};
	for (auto &n : names) {
		if (name == n.first) {
			out = n.second;
			return true;
		}
	}
	return false;
}

struct RelaxBindData : public FunctionData {
	ClientContext *context = nullptr;
	bool min = true;
	int64_t max_rounds = 1;
	std::vector<Combine> combines;
	bool integer = false;
	//! The graph the evaluation opened for this call (KeptGraphSlot), or 0.
	int64_t handle = 0;

	unique_ptr<FunctionData> Copy() const override {
		return make_uniq<RelaxBindData>(*this);
	}
	bool Equals(const FunctionData &other_p) const override {
		auto &other = other_p.Cast<RelaxBindData>();
		return min == other.min && max_rounds == other.max_rounds && combines == other.combines &&
		       integer == other.integer && handle == other.handle;
	}
};

//! What one thread has read: the rows of values held (with whether each starts the rounds) and the edges. Text
//! keys are numbered in the thread's key table as they come; integer keys are kept as read, and numbered once all
//! are in (NumberKeys).
struct RelaxRows {
	explicit RelaxRows(bool integer) : keys(integer, TOO_MANY_RELAX_KEYS, integer ? 16 : 1 << 15) {
	}
	KeyTable keys;
	std::vector<int64_t> held_int, src_int, dst_int, node_int;
	std::vector<uint32_t> held_key, src, dst, node_key;
	std::vector<double> held_value;
	std::vector<bool> starts;
	std::vector<double> weight;
	//! Per edge: its combine, and whether its operand is NULL (bit 7).
	std::vector<uint8_t> how;
	//! Once numbered: how many numbers, and whether integer key k is number k - base (else the key table's).
	size_t size = 0;
	bool dense = false;
	int64_t base = 0;
};

constexpr uint8_t NULL_OPERAND = 0x80;
//! The kinds of a chunk's rows besides their tags: a row that counts for nothing, a node's key.
constexpr int32_t NO_ROW = -1;
constexpr int32_t NODE_ROW = -2;

// Arguments: extremum ('min' or 'max'), the combines (';'-separated), the round cap (constants), then per row:
// tag (0 a key of the first round, 1 a value held, 2 + j an edge of combine j, -1 a key that is a node: with a
// kept graph only), key or edge source, edge target, value or edge operand. The edges read are relaxed from the
// values held for the first round too; a first-round value starts the rounds where it beats the value held.
unique_ptr<FunctionData> RelaxBind(ClientContext &context, AggregateFunction &function,
                                   vector<unique_ptr<Expression>> &arguments) {
	if (arguments.size() != 7 && arguments.size() != 8) {
		ThrowInvalid(std::string(RELAX) + " takes 7 or 8 arguments, got " + std::to_string(arguments.size()));
	}
	auto data = make_uniq<RelaxBindData>();
	auto extremum = LowerAscii(ConstantArgument(context, *arguments[0], RELAX,
	                                            LogicalType::VARCHAR, "the extremum").ToString());
	if (extremum != "min" && extremum != "max") {
		ThrowInvalid(std::string(RELAX) + ": the extremum must be 'min' or 'max'");
	}
	data->min = extremum == "min";
	auto combines = ConstantArgument(context, *arguments[1], RELAX, LogicalType::VARCHAR, "the combines").ToString();
	size_t start = 0;
	while (start <= combines.size()) {
		auto end = combines.find(';', start);
		auto name = combines.substr(start, end == std::string::npos ? std::string::npos : end - start);
		Combine c;
		if (!CombineNamed(name, c)) {
			ThrowInvalid(std::string(RELAX) + ": unknown combine " + QuoteLiteral(Excerpt(name)) +
			             " (+, *, least(v,w), least(w,v), greatest(v,w) or greatest(w,v))");
		}
		if (data->combines.size() >= 100) {
			ThrowInvalid(std::string(RELAX) + ": at most 100 combines");
		}
		data->combines.push_back(c);
		if (end == std::string::npos) {
			break;
		}
		start = end + 1;
	}
	data->max_rounds = ConstantArgument(context, *arguments[2], RELAX,
	                                    LogicalType::BIGINT, "the round cap").GetValue<int64_t>();
	if (data->max_rounds < 1) {
		ThrowInvalid(std::string(RELAX) + ": the round cap must be at least 1");
	}
	if (arguments.size() == 8) {
		data->handle = ConstantArgument(context, *arguments[7], RELAX, LogicalType::BIGINT, "the graph handle")
		                   .GetValue<int64_t>();
		if (data->handle == 0) {
			ThrowInvalid(std::string(RELAX) + ": no graph is open under handle 0");
		}
	}
	data->context = &context;
	data->integer = IsIntegerKey(arguments[4]->return_type) && IsIntegerKey(arguments[5]->return_type);
	if (data->handle != 0 && !data->integer) {
		ThrowInvalid(std::string(RELAX) + ": a kept graph has integer keys");
	}
	auto key = data->integer ? LogicalType::BIGINT : LogicalType::VARCHAR;
	function.arguments[4] = key;
	function.arguments[5] = key;
	function.return_type = LogicalType::LIST(
	    LogicalType::STRUCT({{"k", key}, {"v", LogicalType::DOUBLE}, {"r", LogicalType::BIGINT}}));
	return std::move(data);
}

struct RelaxOps {
	template <class STATE_OF>
	static void Rows(Vector inputs[], AggregateInputData &input_data, idx_t count, STATE_OF state_of) {
		auto &bind = input_data.bind_data->Cast<RelaxBindData>();
		UnifiedVectorFormat tags, froms, tos, values;
		inputs[3].ToUnifiedFormat(count, tags);
		inputs[4].ToUnifiedFormat(count, froms);
		inputs[5].ToUnifiedFormat(count, tos);
		inputs[6].ToUnifiedFormat(count, values);
		auto tag_data = UnifiedVectorFormat::GetData<int32_t>(tags);
		auto value_data = UnifiedVectorFormat::GetData<double>(values);
		auto edges = static_cast<int64_t>(bind.combines.size());
		// Text keys are probed first and inserted after; integer keys are kept as read. A row's kind is its tag.
		auto &probes = ChunkProbes<int32_t>::ForChunk(count, NO_ROW);
		auto &from = probes.from, &to = probes.to;
		auto &kind = probes.kind;
		RelaxRows *single = nullptr;
		for (idx_t i = 0; i < count; i++) {
			auto t = tags.sel->get_index(i);
			auto f = froms.sel->get_index(i);
			if (!tags.validity.RowIsValid(t) || !froms.validity.RowIsValid(f)) {
				continue;
			}
			auto tag = tag_data[t];
			if (tag < -1 || tag >= 2 + edges || (tag == -1 && bind.handle == 0)) {
				ThrowInvalid(std::string(RELAX) + ": tag " + std::to_string(tag) + " is outside " +
				             (bind.handle == 0 ? "0" : "-1") + ".." + std::to_string(1 + edges));
			}
			if (tag == -1) {
				tag = NODE_ROW; // a node's key: the graph is kept, so keys are integers
			} else if (tag < 2 ? !values.validity.RowIsValid(values.sel->get_index(i)) // no value is held
			                   : !tos.validity.RowIsValid(tos.sel->get_index(i))) {
				continue;
			}
			auto &rows = CollectingAggregate<RelaxRows, RelaxOps>::Of(state_of(i), bind.integer);
			single = &rows;
			kind[i] = tag;
			if (bind.integer) {
				continue;
			}
			from[i] = ProbeAt(froms, f, false);
			rows.keys.Prefetch(from[i]);
			if (tag >= 2) {
				to[i] = ProbeAt(tos, tos.sel->get_index(i), false);
				rows.keys.Prefetch(to[i]);
			}
		}
		if (!single) {
			return;
		}
		auto ints = [](UnifiedVectorFormat &format, idx_t i) {
			return UnifiedVectorFormat::GetData<int64_t>(format)[format.sel->get_index(i)];
		};
		for (idx_t i = 0; i < count; i++) {
			auto tag = kind[i];
			if (tag == NO_ROW) {
				continue;
			}
			auto &rows = *state_of(i).collected;
			if (tag == NODE_ROW) {
				rows.node_int.push_back(ints(froms, i));
				continue;
			}
			auto x = values.sel->get_index(i);
			if (tag < 2) {
				if (bind.integer) {
					rows.held_int.push_back(ints(froms, i));
				} else {
					rows.held_key.push_back(rows.keys.Insert(from[i]));
				}
				rows.held_value.push_back(value_data[x]);
				rows.starts.push_back(tag == 0);
				continue;
			}
			if (bind.integer) {
				rows.src_int.push_back(ints(froms, i));
				rows.dst_int.push_back(ints(tos, i));
			} else {
				rows.src.push_back(rows.keys.Insert(from[i]));
				rows.dst.push_back(rows.keys.Insert(to[i]));
			}
			bool has_value = values.validity.RowIsValid(x);
			rows.weight.push_back(has_value ? value_data[x] : 0.0);
			rows.how.push_back(static_cast<uint8_t>(static_cast<uint8_t>(bind.combines[tag - 2]) |
			                                        (has_value ? 0 : NULL_OPERAND)));
		}
	}
	static void Merge(RelaxRows &to, RelaxRows &from) {
		auto append = [](auto &into, const auto &more) { into.insert(into.end(), more.begin(), more.end()); };
		if (to.keys.Integer()) {
			append(to.held_int, from.held_int);
			append(to.src_int, from.src_int);
			append(to.dst_int, from.dst_int);
			append(to.node_int, from.node_int);
		} else {
			auto renumber = to.keys.Absorb(from.keys);
			AppendRenumbered(to.held_key, from.held_key, renumber);
			AppendRenumbered(to.src, from.src, renumber);
			AppendRenumbered(to.dst, from.dst, renumber);
		}
		append(to.held_value, from.held_value);
		append(to.starts, from.starts);
		append(to.weight, from.weight);
		append(to.how, from.how);
	}
};
using Relax = CollectingAggregate<RelaxRows, RelaxOps>;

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

//! Per key: its value and the round that gave it (0 for a key the rounds never reached); the last round that gave
//! one.
struct Relaxed {
	std::vector<double> value;
	std::vector<int64_t> round;
	int64_t deepest = 0;
};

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

//! `kept` says where the values held come from (the rows read, or the graph `from` too) and whether the graph made
//! keeps the values once relaxed, which the relation then holds; `nodes` what it keeps of the nodes.
Relaxed RunRounds(const RelaxBindData &bind, RelaxRows &in, const KeptGraph *from, KeptAnswer kept, KeptNodes nodes,
                  std::shared_ptr<const KeptGraph> *made) {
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
	auto &core = *graph->core;
	auto n = in.size;
	auto better = [&](double a, double b) {
		return bind.min ? Below(a, b) : Above(a, b);
	};
	Relaxed out;
	out.value.assign(n, 0.0);
	out.round.assign(n, 0);
	// The values held first: those the graph kept, and those read.
	std::vector<bool> held(n, false);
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
		if (!in.starts[i] && (!held[k] || better(in.held_value[i], out.value[k]))) {
			out.value[k] = in.held_value[i];
			held[k] = true;
			any_held = true;
		}
	}
	// The first round: the values given for it, and what the edges read here give from the values held. (From the
	// change, these edges are the new rows', and the values held a fixpoint over the others: theirs are the first
	// round's values of the rules that read the relation.) Each starts the rounds from its key where it beats what
	// the key holds; a value no better than that changes nothing, as the SQL rounds' merge has it.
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
		if (from) {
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
		if (!held[k] || better(value.second, out.value[k])) {
			out.value[k] = value.second;
			held[k] = true;
			if (out.round[k] == 0) {
				out.round[k] = 1;
				out.deepest = 1;
				frontier.push_back(k);
			}
		}
	}
	// The later edges, grouped by source for this call.
	auto &later = *graph;
	auto later_edges = later.LaterEdges();
	// A round: every candidate from the last round's keys, the best per target, kept where it beats the value
	// held. The candidates all read the values of the round before, as the SQL rounds do. Per target: this
	// round's best candidate, and the round it was last met in.
	struct Best {
		double value;
		int64_t round;
	};
	std::vector<Best> candidate(n, Best {0.0, 0});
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
			} else if (better(c, best.value)) {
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
			later_edges.Each(a, [&](size_t e) { weigh(later.target[e], later.how[e], v, later.operand[e]); });
		}
		next.clear();
		for (auto b : touched) {
			if (!held[b] || better(candidate[b].value, out.value[b])) {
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

void RelaxFinalize(Vector &states, AggregateInputData &input_data, Vector &result, idx_t count, idx_t offset) {
	auto &bind = input_data.bind_data->Cast<RelaxBindData>();
	std::shared_ptr<const KeptGraph> from;
	auto kept = KeptAnswer::NONE;
	auto nodes = KeptNodes::NONE;
	if (bind.handle != 0) {
		from = KeptGraphSlot::From(KEPT_RELAX, bind.handle, RELAX, &kept, &nodes);
	}
	std::shared_ptr<const KeptGraph> made;
	const KeptGraph *graph = nullptr;
	int64_t deepest = 0;
	auto entries = FlatVector::GetData<list_entry_t>(result);
	auto write = [&](idx_t i, RelaxRows &in, Relaxed &relaxed) {
		idx_t reached = 0;
		for (auto r : relaxed.round) {
			reached += r > 0;
		}
		auto size = ListVector::GetListSize(result);
		ListVector::Reserve(result, size + reached);
		auto &child = ListVector::GetEntry(result);
		auto &fields = StructVector::GetEntries(child);
		auto keys = fields[0].get();
		auto values = FlatVector::GetData<double>(*fields[1]);
		auto rounds = FlatVector::GetData<int64_t>(*fields[2]);
		auto at = size;
		for (uint32_t k = 0; k < relaxed.round.size(); k++) {
			if (relaxed.round[k] == 0) {
				continue;
			}
			if (bind.integer) {
				FlatVector::GetData<int64_t>(*keys)[at] = graph->KeyOf(k);
			} else {
				auto text = in.keys.Text(k);
				FlatVector::GetData<string_t>(*keys)[at] =
				    StringVector::AddString(*keys, text.data(), text.size());
			}
			values[at] = relaxed.value[k];
			rounds[at] = relaxed.round[k];
			at++;
		}
		entries[offset + i] = list_entry_t(size, reached);
		ListVector::SetListSize(result, size + reached);
	};
	Relax::Answer(
	    states, count, std::string(RELAX) + ": the graph is too large to hold in memory",
	    [&](RelaxRows &in) {
		    auto relaxed = RunRounds(bind, in, from.get(), kept, nodes, &made);
		    graph = made.get();
		    deepest = std::max(deepest, relaxed.deepest);
		    return relaxed;
	    },
	    write, bind.integer);
	if (bind.handle != 0) {
		KeptGraphSlot::Leave(bind.handle, made, deepest);
	}
}

} // namespace


void AddRelaxFunctions(FunctionLists &lists) {
	vector<LogicalType> arguments = {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::BIGINT,
	                                 LogicalType::INTEGER,  LogicalType::ANY,     LogicalType::ANY,
	                                 LogicalType::DOUBLE};
	lists.aggregates.push_back(
	    Relax::Function(RELAX, arguments, LogicalType::LIST(LogicalType::DOUBLE), RelaxFinalize, RelaxBind));
	// With a last argument, the handle of the graph an evaluation opened for the call (RelaxGraphSlot).
	arguments.push_back(LogicalType::BIGINT);
	lists.aggregates.push_back(
	    Relax::Function(RELAX, arguments, LogicalType::LIST(LogicalType::DOUBLE), RelaxFinalize, RelaxBind));
}

namespace datalog {
namespace evaluation {

//! The key types lumo_datalog_relax numbers as the SQL rounds compare them: integers, or texts.
static bool RelaxKeyType(const std::string &type) {
	static const std::set<std::string> integers = {"TINYINT",  "SMALLINT",  "INTEGER", "BIGINT",
	                                               "UTINYINT", "USMALLINT", "UINTEGER"};
	return integers.count(type) || type == "VARCHAR";
}

//! The rows of a relaxation's nodes (tag -1): the `key` column of the table `keys`.
static std::string NodeRows(const std::string &keys, const std::string &key) {
	return "SELECT -1 AS t, CAST(" + Q(key) + " AS BIGINT) AS a, CAST(NULL AS BIGINT) AS b, CAST(NULL AS DOUBLE) AS x "
	       "FROM " + Q(keys);
}

void Evaluator::PlanRelaxation(const Component &component, Relation &rel) {
	rel.relax_feeds.clear();
	rel.relax_combines.clear();
	// The column's declared type is as written (a name, maybe quoted); the state's is DuckDB's.
	auto declared = ValueType(rel);
	declared.erase(std::remove(declared.begin(), declared.end(), '"'), declared.end());
	if (!EqualsIgnoreCase(declared, "DOUBLE") || ColumnType(rel.state, "v") != "DOUBLE") {
		return;
	}
	auto key_type = ColumnType(rel.state, "k");
	if (!RelaxKeyType(key_type)) {
		return;
	}
	bool integer_keys = key_type != "VARCHAR";
	// Texts compare byte by byte here; under a collation SQL's joins would match other texts.
	if (!integer_keys && Count("SELECT CASE WHEN current_setting('default_collation') <> '' OR EXISTS (SELECT 1 "
	                           "FROM duckdb_tables() WHERE sql ILIKE '%collate%') THEN 1 ELSE 0 END") != 0) {
		return;
	}
	std::set<std::string> members(component.relations.begin(), component.relations.end());
	Variant none;
	std::vector<std::string> feeds, combines;
	// The graph is kept for the next evaluation when its keys are integers and its edges come from tables no rule
	// writes: the marks then say which rows it was made from. From the change, the last one's graph is read with
	// the edges the new rows give (`later`) when it is still there and not worn.
	std::set<std::string> others;
	for (auto &item : relations) {
		if (!members.count(item.first)) {
			others.insert(item.first);
		}
	}
	bool keep = recording && integer_keys;
	bool typed = incremental && options.record->relax_typed.count(rel.ref.name);
	std::shared_ptr<const KeptGraph> from;
	if (keep && incremental) {
		auto kept = options.record->kept_graphs.find(rel.ref.name);
		if (kept != options.record->kept_graphs.end() && !kept->second->Worn()) {
			from = kept->second;
		}
	}
	std::vector<std::string> later;
	// The recursive rule, when there is one.
	const Rule *step = nullptr;
	const Head *step_head = nullptr;
	const AstNode *step_read = nullptr, *step_operand = nullptr;
	for (auto index : component.rules) {
		auto &rule = rules[index];
		// Every read of the relation in the rule: a rule without one derives in the first round only.
		std::vector<const AstNode *> reads;
		ComponentReads(rule, members, [&](const AstNode *node, const MemberEntry *) { reads.push_back(node); });
		if (reads.empty()) {
			continue;
		}
		ComponentReads(rule, others, [&](const AstNode *, const MemberEntry *) { keep = false; });
		if (reads.size() != 1 || !reads[0] || rule.heads.size() != 1) {
			return;
		}
		auto &head = rule.heads[0];
		if (head.kind != Head::Kind::VALUE || head.relation.name != rel.ref.name || !head.extra.empty() ||
		    !head.value) {
			return;
		}
		// An aggregate in the head is the semiring's own: min(a.dist + w) per head key is what the rounds take.
		auto *combined = head.value;
		if (head.aggregated) {
			if (!combined->Is(NodeKind::CALL) || !EqualsIgnoreCase(combined->name, rel.semiring.add_op) ||
			    combined->children.size() != 1) {
				return;
			}
			combined = combined->children[0].get();
		}
		auto &value = *combined;
		if (value.children.size() != 2) {
			return;
		}
		auto function = LowerAscii(value.name);
		bool arithmetic = value.Is(NodeKind::OPERATOR) && (value.name == "+" || value.name == "*");
		bool extremum = value.Is(NodeKind::CALL) && (function == "least" || function == "greatest");
		if (!arithmetic && !extremum) {
			return;
		}
		// The read is one operand, a member of a concept variable other than the head's subject.
		size_t side = 2;
		for (size_t i = 0; i < 2; i++) {
			if (value.children[i].get() == reads[0]) {
				side = i;
			}
		}
		auto &read = *reads[0];
		if (side == 2 || !read.Is(NodeKind::MEMBER) || !read.children.empty() || read.value == head.alias ||
		    !rule.aliases.count(read.value) || rule.aliases.at(read.value) == "Primitive") {
			return;
		}
		combines.push_back(arithmetic ? value.name : function + (side == 0 ? "(v,w)" : "(w,v)"));
		// The edges: the rule's body with the other operand as the value and the read's variable as an index
		// value, so its key comes out beside the head's subject.
		AstNode source;
		source.kind = static_cast<uint32_t>(NodeKind::VARIABLE);
		source.name = read.value;
		source.value = rule.aliases.at(read.value);
		Head edges = head;
		edges.aggregated = false;
		edges.extra = {&source};
		edges.value = value.children[1 - side].get();
		auto body = HeadSql(rule, edges, none, rel, true);
		auto feed = "SELECT " + std::to_string(2 + feeds.size()) +
		            " AS t, q.__lumo_i0 AS a, q.__lumo_s AS b, q.__lumo_v AS x FROM (" + body + ") AS q";
		// From the change the record says whether the edges' types were right: the rules and the columns' types
		// are as they were then.
		if (!typed) {
			auto described = Sql("DESCRIBE " + feed);
			static const std::set<std::string> operands = {"DOUBLE",  "FLOAT",    "TINYINT",   "SMALLINT", "INTEGER",
			                                               "BIGINT",  "UTINYINT", "USMALLINT", "UINTEGER"};
			if (described->RowCount() != 4) {
				return;
			}
			for (idx_t row = 1; row < 3; row++) {
				auto type = described->GetValue(1, row).ToString();
				if (!RelaxKeyType(type) || (type != "VARCHAR") != integer_keys) {
					return;
				}
			}
			if (!operands.count(described->GetValue(1, 3).ToString())) {
				return;
			}
		}
		if (keep && from) {
			for (auto &changed : ChangedReads(rule, members)) {
				Variant variant;
				if (!MakeDeltaVariant(changed.first, variant, changed.second)) {
					from = nullptr;
					break;
				}
				later.push_back("SELECT " + std::to_string(2 + feeds.size()) +
				                " AS t, q.__lumo_i0 AS a, q.__lumo_s AS b, q.__lumo_v AS x FROM (" +
				                HeadSql(rule, edges, variant, rel, true) + ") AS q");
			}
		}
		feeds.push_back(feed);
		step = &rule;
		step_head = &head;
		step_read = reads[0];
		step_operand = value.children[1 - side].get();
	}
	if (feeds.empty()) {
		return;
	}
	// A graph that knows the nodes takes the new rows of a plain bridge as they lie, and checks their ends itself.
	// It learns the nodes when read afresh, and the new ones when the concept's table grew (the bridge's rows
	// then come from SQL, which also finds the old rows the new nodes make edges).
	rel.relax_nodes_kept = KeptNodes::NONE;
	rel.relax_nodes.clear();
	StoredEdges stored;
	if (keep && feeds.size() == 1 && RelaxEdgesAsStored(*step, *step_head, *step_read, *step_operand, stored)) {
		auto node_table = LowerAscii(stored.node_table), edge_table = LowerAscii(stored.edge_table);
		if (!from) {
			rel.relax_nodes_kept = KeptNodes::READ;
			rel.relax_nodes = NodeRows(stored.node_table, stored.node_key);
		} else if (from->nodes && !grown.count(node_table)) {
			rel.relax_nodes_kept = KeptNodes::CHECK;
			later.clear();
			if (grown.count(edge_table)) {
				later.push_back(stored.edges + "e.rowid >= " + std::to_string(grown.at(edge_table)) +
				                " AND e.rowid < " + std::to_string(start_marks.at(edge_table).end));
			}
		} else if (from->nodes && grown_deltas.count(node_table)) {
			rel.relax_nodes_kept = KeptNodes::READ;
			rel.relax_nodes = NodeRows(grown_deltas.at(node_table), "k");
		}
	}
	rel.relax_feeds = feeds;
	if (recording) {
		relax_typed.insert(rel.ref.name);
	}
	rel.graph_kept = keep;
	rel.graph_from = keep ? from : nullptr;
	rel.graph_later = keep && from ? later : std::vector<std::string>();
	for (auto &c : combines) {
		rel.relax_combines += (rel.relax_combines.empty() ? "" : ";") + c;
	}
}

std::string Evaluator::RelaxedRounds(Relation &rel, const std::string &first_delta, const std::string &first_rows,
                                     bool from_held) {
	// What the call's graph keeps of the values: those the relation holds once the result is written, when it is
	// (not so for a call that only takes the new rows' edges into the graph). From the change, a graph that kept
	// them last time holds what the relation holds now: the marks say no one else wrote to it.
	auto kept = KeptAnswer::NONE;
	if (!first_delta.empty() || from_held) {
		kept = from_held && rel.graph_from && rel.graph_from->values ? KeptAnswer::HELD_AND_WRITTEN
		                                                             : KeptAnswer::WRITTEN;
	}
	std::string rows;
	if (!first_delta.empty()) {
		// A full evaluation: the first round's keys; nothing is held before it.
		rows = "SELECT 0 AS t, k AS a, NULL AS b, v AS x FROM " + Q(first_delta);
	} else if (from_held) {
		// From the change: the values held (unless the graph has them), and the first round's values of the rules
		// that do not read the relation (as the column stores them, each counting where it beats the value held).
		if (kept != KeptAnswer::HELD_AND_WRITTEN) {
			rows = "SELECT 1 AS t, k AS a, NULL AS b, v AS x FROM " + Q(rel.state);
		}
		if (!first_rows.empty()) {
			rows += std::string(rows.empty() ? "" : " UNION ALL ") + "SELECT 0 AS t, k AS a, NULL AS b, CAST(v AS " +
			        ValueType(rel) + ") AS x FROM (" + first_rows + ") AS c";
		}
	}
	for (auto &feed : rel.graph_from ? rel.graph_later : rel.relax_feeds) {
		rows += (rows.empty() ? "" : " UNION ALL ") + feed;
	}
	if (rel.graph_kept && !rel.relax_nodes.empty()) {
		rows += (rows.empty() ? "" : " UNION ALL ") + rel.relax_nodes;
	}
	if (rows.empty()) {
		rows = rel.graph_kept ? "SELECT 0 AS t, CAST(NULL AS BIGINT) AS a, CAST(NULL AS BIGINT) AS b, NULL AS x"
		                      : "SELECT 0 AS t, NULL AS a, NULL AS b, NULL AS x";
	}
	std::string handle;
	if (rel.graph_kept) {
		rel.graph_slot = std::make_shared<KeptGraphSlot>(KEPT_RELAX, rel.graph_from, kept, rel.relax_nodes_kept);
		handle = ", " + std::to_string(rel.graph_slot->Handle());
	}
	auto relaxed = "lumo_datalog_relax(" + QuoteLiteral(rel.semiring.add_op == "MIN" ? "min" : "max") + ", " +
	               QuoteLiteral(rel.relax_combines) + ", " + std::to_string(options.max_iterations) +
	               ", t, a, b, x" + handle + ")";
	return "SELECT unnest(relaxed, recursive := true) FROM (SELECT " + relaxed + " AS relaxed FROM (" + rows +
	       ") AS fed)";
}

bool Evaluator::RelaxEdgesAsStored(const Rule &rule, const Head &head, const AstNode &read, const AstNode &operand,
                                   StoredEdges &out) {
	// The body: one value membership a.E(b, w) between two variables of one concept, nothing else.
	const AstNode *filters = nullptr, *concepts = nullptr;
	std::string concept_name;
	std::set<std::string> variables;
	if (!PlainBody(rule, filters, concepts) || filters->children.size() != 1 || concepts->children.size() != 2 ||
	    !OneConcept(*concepts, concept_name, variables) || variables.size() != 2) {
		return false;
	}
	auto &edge = *filters->children[0];
	if (!edge.Is(NodeKind::VALUE_MEMBERSHIP) || edge.children.size() != 2 || edge.value != read.value ||
	    !variables.count(edge.value)) {
		return false;
	}
	// Its target is the head's subject, its value the operand the read combines with.
	auto &target = *edge.children[0];
	auto &value = *edge.children[1];
	if (!target.Is(NodeKind::CONSTANT) || !target.children.empty() || target.value != head.alias ||
	    target.value == edge.value || !variables.count(target.value) || !value.Is(NodeKind::VARIABLE) ||
	    value.value != "Primitive" || !value.children.empty() || variables.count(value.name) ||
	    !operand.Is(NodeKind::VARIABLE) || operand.value != "Primitive" || operand.name != value.name) {
		return false;
	}
	// A plain bridge with a value column that no rule writes, between integer keys.
	auto entry = ResolveMember(eval, rule, edge.value, edge.name);
	auto node = eval.FindConcept(concept_name);
	if (!entry || !node || node->synthetic || node->keys.size() != 1) {
		return false;
	}
	auto &storage = entry->storage;
	if (storage.kind != StorageMapping::Kind::JT || storage.source_qualified || storage.target_qualified ||
	    !storage.index_columns.empty() || storage.value_column.empty() || RulesWrite(storage.table)) {
		return false;
	}
	auto key = KeyColumn(*node);
	if (IntegerTypeOf(storage.table, storage.source_key).empty() ||
	    IntegerTypeOf(storage.table, storage.target_key).empty() || IntegerTypeOf(node->table, key).empty()) {
		return false;
	}
	out.edge_table = storage.table;
	out.node_table = Unstaged(node->table);
	out.node_key = key;
	out.edges = "SELECT 2 AS t, CAST(e." + Q(storage.source_key) + " AS BIGINT) AS a, CAST(e." + Q(storage.target_key) +
	            " AS BIGINT) AS b, e." + Q(storage.value_column) + " AS x FROM " + Q(storage.table) + " AS e WHERE ";
	return true;
}


} // namespace evaluation
} // namespace datalog
} // namespace lumo
