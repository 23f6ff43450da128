// lumo: the closure of integer key pairs under an edge relation, computed in memory. The aggregate
// lumo_closure_collect reads the seed pairs (a, b) (tag 0) and the edges (b, c) (tag 1) straight from the caller's
// plan, so it sees what the caller's statement sees, its open transaction included. It numbers the nodes, builds
// the edges' adjacency once and walks it breadth first from every seed source's targets together, keeping each
// answer with the connection for the length of the query; the table in-out function lumo_closure_rows writes the
// pairs (a, c) out, each once: c is reached from a seed (a, b) by zero or more edges.
// From the change, the pairs the relation held (tag 2) are neither walked from nor written, so a seed among them
// adds nothing, and the edges are a kept graph's (named by a handle, kept_graph.hpp) with the new rows' edges: only
// the pairs the change adds come out. A kept graph may keep the relation's pairs too (KeptAnswer): the walk then
// knows the pairs held itself, and seeds the recursive rule's first round from them and the new edges.
#include "lumo/common/collecting_aggregate.hpp"
#include "lumo/common/error.hpp"
#include "lumo/common/kept_graph.hpp"
#include "lumo/common/key_table.hpp"
#include "lumo/common/query_answers.hpp"
#include "lumo/functions/function_util.hpp"

#include "duckdb/function/aggregate_function.hpp"
#include "duckdb/parallel/task_scheduler.hpp"

#include <algorithm>
#include <memory>
#include <thread>
#include <atomic>
#include <exception>
#include <future>

namespace lumo {

using namespace duckdb;

namespace {

const char *COLLECT = "lumo_closure_collect";
const char *ROWS = "lumo_closure_rows";
const char *TOO_MANY_KEYS = "lumo_closure_collect: at most 4294967294 distinct node keys";

struct CollectBindData : public FunctionData {
	//! The connection whose query runs the walk: its interrupt flag stops it, and it keeps the answer.
	ClientContext *context = nullptr;
	//! The graph the evaluation opened for this call (KeptGraphSlot), or 0.
	int64_t handle = 0;

	unique_ptr<FunctionData> Copy() const override {
		return make_uniq<CollectBindData>(*this);
	}
	bool Equals(const FunctionData &other) const override {
		return handle == other.Cast<CollectBindData>().handle;
	}
};

//! The rows one state has read: seeds, pairs held, edges, node keys.
struct Collected {
	std::vector<int64_t> seed_from, seed_to, edge_from, edge_to, held_from, held_to, node_keys;

	void Append(Collected &other) {
		auto append = [](auto &into, const auto &more) { into.insert(into.end(), more.begin(), more.end()); };
		append(seed_from, other.seed_from);
		append(seed_to, other.seed_to);
		append(edge_from, other.edge_from);
		append(edge_to, other.edge_to);
		append(held_from, other.held_from);
		append(held_to, other.held_to);
		append(node_keys, other.node_keys);
	}
};

//! The closure: per seed source, the nodes it reaches, as ids of `nodes`.
//! The pairs of one stretch of the sources: source i reaches reached[ends[i - 1] .. ends[i]) (ids of the nodes).
struct ClosurePart {
	std::vector<int64_t> sources;
	std::vector<uint32_t> source_ids;
	std::vector<size_t> ends;
	std::vector<uint32_t> reached;
};

//! The closure: the node keys by id, and the pairs, its stretches of sources in order.
struct ClosureResult {
	std::vector<int64_t> nodes;
	std::vector<ClosurePart> parts;
	//! From the change: the kept graph numbers the nodes (and `nodes` is empty).
	std::shared_ptr<const KeptGraph> graph;

	int64_t Key(uint32_t id) const {
		return graph ? graph->KeyOf(id) : nodes[id];
	}
};

QueryAnswers<ClosureResult> &GetClosureStore(ClientContext &context) {
	return ConnectionAnswers<ClosureResult>(context, "lumo_closures");
}

unique_ptr<FunctionData> CollectBind(ClientContext &context, AggregateFunction &,
                                     vector<unique_ptr<Expression>> &arguments) {
	auto data = make_uniq<CollectBindData>();
	data->context = &context;
	if (arguments.size() == 4) {
		data->handle =
		    ConstantArgument(context, *arguments[3], COLLECT, LogicalType::BIGINT, "the graph handle").GetValue<int64_t>();
		if (data->handle == 0) {
			ThrowInvalid(std::string(COLLECT) + ": no graph is open under handle 0");
		}
	}
	return std::move(data);
}

struct CollectOps {
	template <class STATE_OF>
	static void Rows(Vector inputs[], AggregateInputData &, idx_t count, STATE_OF state_of) {
		UnifiedVectorFormat tags, froms, tos;
		inputs[0].ToUnifiedFormat(count, tags);
		inputs[1].ToUnifiedFormat(count, froms);
		inputs[2].ToUnifiedFormat(count, tos);
		auto tag_data = UnifiedVectorFormat::GetData<int32_t>(tags);
		auto from_data = UnifiedVectorFormat::GetData<int64_t>(froms);
		auto to_data = UnifiedVectorFormat::GetData<int64_t>(tos);
		for (idx_t i = 0; i < count; i++) {
			auto t = tags.sel->get_index(i);
			auto f = froms.sel->get_index(i);
			auto d = tos.sel->get_index(i);
			// A pair with a NULL end joins nothing, as in SQL.
			if (!tags.validity.RowIsValid(t) || !froms.validity.RowIsValid(f) || !tos.validity.RowIsValid(d)) {
				continue;
			}
			auto &collected = CollectingAggregate<Collected, CollectOps>::Of(state_of(i));
			auto tag = tag_data[t];
			if (tag == 0) {
				collected.seed_from.push_back(from_data[f]);
				collected.seed_to.push_back(to_data[d]);
			} else if (tag == 1) {
				collected.edge_from.push_back(from_data[f]);
				collected.edge_to.push_back(to_data[d]);
			} else if (tag == 2) {
				collected.held_from.push_back(from_data[f]);
				collected.held_to.push_back(to_data[d]);
			} else if (tag == 3) {
				collected.node_keys.push_back(from_data[f]);
			} else {
				ThrowInvalid(std::string(COLLECT) +
				             ": the tag must be 0 (a seed pair), 1 (an edge), 2 (a pair held) or 3 (a node), got " +
				             std::to_string(tag));
			}
		}
	}
	static void Merge(Collected &target, Collected &source) {
		target.Append(source);
	}
};
using Collect = CollectingAggregate<Collected, CollectOps>;

//! Node ids for every key read: the key's offset from the least key when the keys lie in a range not much wider
//! than their number (an array then numbers them), else as first met in a key table. `nodes` gets the key of each id.
struct Numbering {
	bool dense = false;
	int64_t least = 0;
	KeyTable table {true, TOO_MANY_KEYS};
	std::vector<int64_t> nodes;

	explicit Numbering(const Collected &in) {
		size_t count = 0;
		int64_t most = 0;
		bool any = false;
		for (auto *keys :
		     {&in.edge_from, &in.edge_to, &in.seed_from, &in.seed_to, &in.held_from, &in.held_to, &in.node_keys}) {
			count += keys->size();
			for (auto k : *keys) {
				least = any ? std::min(least, k) : k;
				most = any ? std::max(most, k) : k;
				any = true;
			}
		}
		auto span = any ? static_cast<uint64_t>(most) - static_cast<uint64_t>(least) : 0;
		dense = span < NO_KEY - 1 && span <= 2 * count + 1024;
		if (dense && any) {
			nodes.resize(span + 1);
			for (uint64_t id = 0; id <= span; id++) {
				nodes[id] = static_cast<int64_t>(static_cast<uint64_t>(least) + id);
			}
		}
	}
	uint32_t Id(int64_t key) {
		if (dense) {
			return static_cast<uint32_t>(static_cast<uint64_t>(key) - static_cast<uint64_t>(least));
		}
		auto id = table.Insert(KeyProbe::Of(key));
		if (id == nodes.size()) {
			nodes.push_back(key);
		}
		return id;
	}
	std::vector<uint32_t> Ids(const std::vector<int64_t> &keys) {
		std::vector<uint32_t> ids(keys.size());
		for (size_t i = 0; i < keys.size(); i++) {
			ids[i] = Id(keys[i]);
		}
		return ids;
	}
};

//! The graph's edges, the later ones too, in a core of their own, each key keeping its number.
void FoldLaterEdges(KeptGraph &graph) {
	auto &old = *graph.core;
	auto core = std::make_shared<GraphCore>(TOO_MANY_KEYS);
	core->size = graph.Size();
	core->dense = old.dense && graph.more_keys.empty();
	core->base = old.base;
	if (!core->dense) {
		if (old.dense) {
			for (uint32_t id = 0; id < old.size; id++) {
				core->keys.Insert(KeyProbe::Of(graph.KeyOf(id)));
			}
		} else {
			core->keys = old.keys;
		}
		for (auto k : graph.more_keys) {
			core->keys.Insert(KeyProbe::Of(k));
		}
	}
	core->start.assign(core->size + 1, 0);
	for (uint32_t u = 0; u < old.size; u++) {
		core->start[u + 1] = old.start[u + 1] - old.start[u];
	}
	for (auto u : graph.source) {
		core->start[u + 1]++;
	}
	for (size_t u = 0; u < core->size; u++) {
		core->start[u + 1] += core->start[u];
	}
	core->target.resize(core->start[core->size]);
	std::vector<size_t> fill(core->start.begin(), core->start.end() - 1);
	for (uint32_t u = 0; u < old.size; u++) {
		for (auto e = old.start[u]; e < old.start[u + 1]; e++) {
			core->target[fill[u]++] = old.target[e];
		}
	}
	for (size_t e = 0; e < graph.source.size(); e++) {
		core->target[fill[graph.source[e]]++] = graph.target[e];
	}
	graph.core = core;
	graph.more_keys.clear();
	graph.source.clear();
	graph.target.clear();
}

//! Calls pair(source, target) for each pair the walk wrote.
template <class PAIR>
void EachWritten(const std::vector<ClosurePart> &parts, PAIR &&pair) {
	for (auto &part : parts) {
		size_t at = 0;
		for (size_t i = 0; i < part.source_ids.size(); i++) {
			for (; at < part.ends[i]; at++) {
				pair(part.source_ids[i], part.reached[at]);
			}
		}
	}
}

//! The pairs held (tag 2) and those the walk wrote, over the graph's `n` keys.
std::shared_ptr<PairsCore> WrittenPairs(size_t n, const std::vector<ClosurePart> &parts,
                                        const std::vector<uint32_t> &held_from, const std::vector<uint32_t> &held_to) {
	return PairsCore::Of(n, [&](auto &&pair) {
		for (size_t i = 0; i < held_from.size(); i++) {
			pair(held_from[i], held_to[i]);
		}
		EachWritten(parts, pair);
	});
}

//! The pairs the graph keeps once the walk's are written (see KeptAnswer); none when they would be too many.
void KeepPairs(KeptGraph &graph, KeptAnswer keep, const std::shared_ptr<ClosureResult> &closure,
               const std::vector<uint32_t> &held_from, const std::vector<uint32_t> &held_to) {
	if (keep == KeptAnswer::NONE) {
		return;
	}
	auto &parts = closure->parts;
	size_t count = keep == KeptAnswer::WRITTEN ? held_from.size() : graph.pairs->Count() + graph.pair_source.size();
	for (auto &part : parts) {
		count += part.reached.size();
	}
	if (count > MOST_KEPT_PAIRS || graph.Size() > MOST_KEPT_PAIRS) {
		graph.pairs.reset();
		graph.pair_source.clear();
		graph.pair_target.clear();
		graph.nodes.reset();
	} else if (keep == KeptAnswer::WRITTEN && (!held_from.empty() || closure->graph)) {
		graph.pairs = WrittenPairs(graph.Size(), parts, held_from, held_to);
	} else if (keep == KeptAnswer::WRITTEN) {
		// The answer is written meanwhile; the next walk waits for the layout. (The thread shares the answer, which
		// then holds no graph that could hold these pairs.)
		auto pairs = std::make_shared<PairsCore>();
		auto layout = pairs.get();
		auto n = graph.Size();
		pairs->size = n;
		pairs->laid_out = std::async(std::launch::async, [layout, closure, n]() {
			                  try {
				                  auto laid = WrittenPairs(n, closure->parts, {}, {});
				                  layout->from_start = std::move(laid->from_start);
				                  layout->to_start = std::move(laid->to_start);
				                  layout->targets = std::move(laid->targets);
				                  layout->sources = std::move(laid->sources);
				                  return true;
			                  } catch (...) {
				                  return false;
			                  }
		                  }).share();
		graph.pairs = pairs;
	} else {
		EachWritten(parts, [&](uint32_t s, uint32_t t) {
			graph.pair_source.push_back(s);
			graph.pair_target.push_back(t);
		});
		if (graph.PairsWorn()) {
			auto &old = *graph.pairs;
			graph.pairs = PairsCore::Of(graph.Size(), [&](auto &&pair) {
				for (uint32_t u = 0; u < old.size; u++) {
					for (auto at = old.from_start[u]; at < old.from_start[u + 1]; at++) {
						pair(u, old.targets[at]);
					}
				}
				for (size_t i = 0; i < graph.pair_source.size(); i++) {
					pair(graph.pair_source[i], graph.pair_target[i]);
				}
			});
			graph.pair_source.clear();
			graph.pair_target.clear();
		}
	}
}

//! The rows read, numbered as the graph numbers their keys: edges, seeds, pairs held, node keys.
struct NumberedRows {
	std::vector<uint32_t> from, to, seed_from, seed_to, held_from, held_to, node_ids;
};

//! The graph the walk follows, with the rows read numbered into `ids`: the kept graph `kept` with the new edges
//! carried beside its core (when it keeps the pairs held, `held_kept`, only the edges between its nodes), else one
//! made of the edges read. `out` learns what numbers the nodes: the kept graph, or the keys read.
std::shared_ptr<KeptGraph> ClosureGraph(Collected &in, const KeptGraph *kept, bool held_kept, NumberedRows &ids,
                                        ClosureResult &out) {
	auto &from = ids.from, &to = ids.to;
	std::shared_ptr<KeptGraph> building;
	if (kept) {
		// Numbered as the kept graph numbers its keys; the new edges go beside its core.
		building = ExtendKeptGraph(*kept, {{&in.edge_from, &from}, {&in.edge_to, &to}, {&in.seed_from, &ids.seed_from},
		                                   {&in.seed_to, &ids.seed_to}, {&in.held_from, &ids.held_from},
		                                   {&in.held_to, &ids.held_to}, {&in.node_keys, &ids.node_ids}}, TOO_MANY_KEYS);
		if (held_kept) {
			// An edge counts when both its ends are nodes; keys first met now are none, unless read as nodes.
			if (!ids.node_ids.empty()) {
				auto more = std::make_shared<std::vector<bool>>(*kept->nodes);
				for (auto id : ids.node_ids) {
					if (id >= more->size()) {
						more->resize(id + 1, false);
					}
					(*more)[id] = true;
				}
				building->nodes = more;
			}
			auto &is_node = *building->nodes;
			auto node = [&](uint32_t id) { return id < is_node.size() && is_node[id]; };
			size_t kept_edges = 0;
			for (size_t e = 0; e < from.size(); e++) {
				if (node(from[e]) && node(to[e])) {
					from[kept_edges] = from[e];
					to[kept_edges++] = to[e];
				}
			}
			from.resize(kept_edges);
			to.resize(kept_edges);
		}
		building->Carry(from, to);
		out.graph = building;
	} else {
		Numbering numbering(in);
		from = numbering.Ids(in.edge_from);
		to = numbering.Ids(in.edge_to);
		ids.seed_from = numbering.Ids(in.seed_from);
		ids.seed_to = numbering.Ids(in.seed_to);
		ids.held_from = numbering.Ids(in.held_from);
		ids.held_to = numbering.Ids(in.held_to);
		ids.node_ids = numbering.Ids(in.node_keys);
		// Adjacency: the edges leaving node u end at targets[start[u] .. start[u + 1]).
		auto core = std::make_shared<GraphCore>(TOO_MANY_KEYS);
		core->size = numbering.nodes.size();
		auto rows = CompressedRows::BySource(core->size, from);
		core->start = std::move(rows.start);
		core->target.resize(rows.order.size());
		for (size_t at = 0; at < rows.order.size(); at++) {
			core->target[at] = to[rows.order[at]];
		}
		core->dense = numbering.dense;
		core->base = numbering.least;
		std::swap(core->keys, numbering.table);
		building = std::make_shared<KeptGraph>();
		building->core = core;
		out.nodes = std::move(numbering.nodes);
	}
	return building;
}

//! The walk: per seed source, from all its seeds' targets at once, every node it reaches that it does not hold
//! already (the pairs `held`, and with `held_kept` those the graph keeps), into `out`'s parts.
void WalkFromSeeds(ClientContext &context, const KeptGraph &graph, const NumberedRows &ids, const GroupedRows &held,
                   const GroupedRows &later_from, bool held_kept, ClosureResult &out) {
	auto n = graph.Size();
	auto &seed_to = ids.seed_to;
	auto &held_to = ids.held_to;
	auto &offsets = graph.core->start;
	auto &targets = graph.core->target;
	auto core_size = graph.core->size;
	auto later = graph.LaterEdges();
	// Seeds by source: one walk per source, from all its seeds' targets at once, reports each node once. The
	// sources are cut into stretches of about as many seeds each, walked on threads of their own.
	GroupedRows seeds(ids.seed_from, n);
	auto total = seeds.order.size();
	// Each thread marks the nodes it has seen in an array of its own: together at most about a gigabyte.
	size_t threads = std::min<size_t>({static_cast<size_t>(TaskScheduler::GetScheduler(context).NumberOfThreads()),
	                                   total / 20000, (size_t(1) << 28) / std::max<size_t>(n, 1)});
	threads = std::max<size_t>(threads, 1);
	std::vector<size_t> cuts = {0};
	for (size_t group = 0; group < seeds.keys.size() && cuts.size() < threads; group++) {
		if (seeds.starts[group + 1] * threads >= total * cuts.size()) {
			cuts.push_back(group + 1);
		}
	}
	cuts.push_back(seeds.keys.size());
	out.parts.resize(cuts.size() - 1);
	std::atomic<bool> stop {false};
	std::vector<std::exception_ptr> failures(out.parts.size());
	// Node ids follow their keys' order when the keys are numbered by their offset in a range.
	bool key_ordered = graph.core->dense && graph.more_keys.empty();
	auto walk = [&](size_t part_index) {
		auto &part = out.parts[part_index];
		std::vector<uint32_t> seen(n, 0);
		uint32_t mark = 0;
		auto &reached = part.reached;
		for (size_t group = cuts[part_index]; group < cuts[part_index + 1]; group++) {
			auto source = seeds.keys[group];
			if (++mark == 0) {
				std::fill(seen.begin(), seen.end(), 0);
				mark = 1;
			}
			auto start = reached.size();
			// Pairs held are reached already, with all they reach.
			held.Each(source, [&](size_t i) { seen[held_to[i]] = mark; });
			if (held_kept) {
				graph.EachPairFrom(source, later_from, [&](uint32_t t) { seen[t] = mark; });
			}
			auto visit = [&](uint32_t v) {
				if (seen[v] != mark) {
					seen[v] = mark;
					reached.push_back(v);
				}
			};
			for (auto i = seeds.starts[group]; i < seeds.starts[group + 1]; i++) {
				visit(seed_to[seeds.order[i]]);
			}
			// The walk's queue is the source's own stretch of `reached`.
			for (auto at = start; at < reached.size(); at++) {
				auto u = reached[at];
				if (u < core_size) {
					for (auto e = offsets[u]; e < offsets[u + 1]; e++) {
						visit(targets[e]);
					}
				}
				later.Each(u, [&](size_t e) { visit(graph.target[e]); });
			}
			// Each source's targets come out in key order: a keyed table takes the pairs into its index faster so.
			if (key_ordered) {
				std::sort(reached.begin() + static_cast<std::ptrdiff_t>(start), reached.end());
			} else {
				std::sort(reached.begin() + static_cast<std::ptrdiff_t>(start), reached.end(),
				          [&](uint32_t a, uint32_t b) { return out.Key(a) < out.Key(b); });
			}
			part.sources.push_back(out.Key(source));
			part.source_ids.push_back(source);
			part.ends.push_back(reached.size());
			if ((part.sources.size() & 1023) == 0 && (stop || context.interrupted)) {
				stop = true;
				return;
			}
		}
	};
	auto guarded = [&](size_t part_index) {
		try {
			walk(part_index);
		} catch (...) {
			failures[part_index] = std::current_exception();
			stop = true;
		}
	};
	std::vector<std::thread> workers;
	for (size_t i = 1; i < out.parts.size(); i++) {
		workers.emplace_back(guarded, i);
	}
	guarded(0);
	for (auto &worker : workers) {
		worker.join();
	}
	for (auto &failure : failures) {
		if (failure) {
			std::rethrow_exception(failure);
		}
	}
}

std::shared_ptr<ClosureResult> RunClosure(ClientContext &context, Collected &in, const KeptGraph *kept,
                                          KeptAnswer keep, std::shared_ptr<const KeptGraph> &made) {
	auto closure = std::make_shared<ClosureResult>();
	auto &out = *closure;
	auto check_interrupt = [&context]() {
		if (context.interrupted) {
			throw InterruptException();
		}
	};
	bool held_kept = keep == KeptAnswer::HELD_AND_WRITTEN || keep == KeptAnswer::HELD_WRITTEN_AND_EDGES;
	if (held_kept && !(kept && kept->HasPairs())) {
		ThrowInvalid(std::string(COLLECT) + ": the graph under this handle keeps no pairs");
	}
	NumberedRows ids;
	auto building = ClosureGraph(in, kept, held_kept, ids, out);
	made = building;
	if (!held_kept) {
		// Pairs kept before and not followed now would go stale.
		building->pairs.reset();
		building->pair_source.clear();
		building->pair_target.clear();
		building->nodes.reset();
	}
	auto &graph = *building;
	auto n = graph.Size();
	if (keep == KeptAnswer::WRITTEN) {
		auto is_node = std::make_shared<std::vector<bool>>(n, false);
		for (auto id : ids.node_ids) {
			(*is_node)[id] = true;
		}
		graph.nodes = is_node;
	}
	GroupedRows held(ids.held_from, n), later_from, later_to;
	if (held_kept) {
		later_from = GroupedRows(graph.pair_source, n);
		later_to = GroupedRows(graph.pair_target, n);
		// The recursive rule's first round: a pair (s, u) held and a new edge (u, v) give (s, v); the rule that
		// makes each edge a pair gives (u, v).
		for (size_t e = 0; e < ids.from.size(); e++) {
			graph.EachPairTo(ids.from[e], later_to, [&](uint32_t s) {
				ids.seed_from.push_back(s);
				ids.seed_to.push_back(ids.to[e]);
			});
			if (keep == KeptAnswer::HELD_WRITTEN_AND_EDGES) {
				ids.seed_from.push_back(ids.from[e]);
				ids.seed_to.push_back(ids.to[e]);
			}
		}
	}
	in = Collected();
	ids.from = std::vector<uint32_t>();
	ids.to = std::vector<uint32_t>();
	ids.node_ids = std::vector<uint32_t>();
	check_interrupt();
	WalkFromSeeds(context, graph, ids, held, later_from, held_kept, out);
	check_interrupt();
	KeepPairs(graph, keep, closure, ids.held_from, ids.held_to);
	if (graph.Worn()) {
		FoldLaterEdges(graph);
	}
	return closure;
}

LogicalType HandleType() {
	return LogicalType::STRUCT({{"closure", LogicalType::UBIGINT}});
}

void CollectFinalize(Vector &states, AggregateInputData &input_data, Vector &result, idx_t count, idx_t offset) {
	auto &bind = input_data.bind_data->Cast<CollectBindData>();
	auto &fields = StructVector::GetEntries(result);
	auto &store = GetClosureStore(*bind.context);
	std::shared_ptr<const KeptGraph> kept, made;
	auto keep = KeptAnswer::NONE;
	if (bind.handle != 0) {
		kept = KeptGraphSlot::From(KEPT_CLOSURE, bind.handle, COLLECT, &keep);
	}
	Collect::Answer(
	    states, count, std::string(COLLECT) + ": the closure is too large to hold in memory",
	    [&](Collected &in) { return RunClosure(*bind.context, in, kept.get(), keep, made); },
	    [&](idx_t i, Collected &, std::shared_ptr<ClosureResult> &closure) {
		    FlatVector::GetData<uint64_t>(*fields[0])[offset + i] = store.Keep(std::move(closure));
	    });
	if (bind.handle != 0) {
		KeptGraphSlot::Leave(bind.handle, made);
	}
}

// --- lumo_closure_rows: the pairs of a closure, as rows ----------------------------------------------------------

unique_ptr<FunctionData> RowsBind(ClientContext &, TableFunctionBindInput &input, vector<LogicalType> &types,
                                  vector<string> &names) {
	if (input.input_table_types.size() != 1 || input.input_table_types[0] != HandleType()) {
		ThrowInvalid(std::string(ROWS) + " takes the closure that lumo_closure_collect gives");
	}
	names = {"source", "target"};
	types = {LogicalType::BIGINT, LogicalType::BIGINT};
	return make_uniq<TableFunctionData>();
}

struct RowsLocal : public AnswerRowsLocal<ClosureResult> {
	//! The next part, source and pair of the closure to write.
	size_t part = 0;
	size_t source = 0;
	size_t pair = 0;
};

unique_ptr<GlobalTableFunctionState> RowsInitGlobal(ClientContext &, TableFunctionInitInput &) {
	return make_uniq<GlobalTableFunctionState>();
}

unique_ptr<LocalTableFunctionState> RowsInitLocal(ExecutionContext &, TableFunctionInitInput &,
                                                  GlobalTableFunctionState *) {
	return make_uniq<RowsLocal>();
}

OperatorResultType RowsInOut(ExecutionContext &context, TableFunctionInput &data, DataChunk &input,
                             DataChunk &output) {
	auto out_source = FlatVector::GetData<int64_t>(output.data[0]);
	auto out_target = FlatVector::GetData<int64_t>(output.data[1]);
	auto start = [](RowsLocal &local) {
		local.part = 0;
		local.source = 0;
		local.pair = 0;
	};
	auto write = [&](RowsLocal &local, idx_t &out) {
		auto &closure = *local.answer;
		auto &parts = closure.parts;
		while (local.part < parts.size() && out < STANDARD_VECTOR_SIZE) {
			auto &part = parts[local.part];
			if (local.source == part.sources.size()) {
				local.part++;
				local.source = 0;
				local.pair = 0;
				continue;
			}
			auto end = part.ends[local.source];
			auto from = part.sources[local.source];
			auto take = std::min<size_t>(end - local.pair, STANDARD_VECTOR_SIZE - out);
			for (size_t j = 0; j < take; j++) {
				out_source[out + j] = from;
				out_target[out + j] = closure.Key(part.reached[local.pair + j]);
			}
			out += take;
			local.pair += take;
			if (local.pair == end) {
				local.source++;
			}
		}
		return local.part >= parts.size();
	};
	return WriteAnswerRows(context.client, GetClosureStore, ROWS, "closure", data.local_state->Cast<RowsLocal>(),
	                       input, output, start, write);
}

} // namespace

void AddClosureFunctions(FunctionLists &lists) {
	vector<LogicalType> arguments = {LogicalType::INTEGER, LogicalType::BIGINT, LogicalType::BIGINT};
	lists.aggregates.push_back(Collect::Function(COLLECT, arguments, HandleType(), CollectFinalize, CollectBind));
	// With a last argument, the handle of the graph an evaluation opened for the call (KeptGraphSlot).
	arguments.push_back(LogicalType::BIGINT);
	lists.aggregates.push_back(Collect::Function(COLLECT, arguments, HandleType(), CollectFinalize, CollectBind));
	TableFunction rows(ROWS, {LogicalType::TABLE}, nullptr, RowsBind, RowsInitGlobal, RowsInitLocal);
	rows.in_out_function = RowsInOut;
	lists.tables.push_back(rows);
}

} // namespace lumo
