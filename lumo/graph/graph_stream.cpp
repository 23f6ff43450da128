// lumo: the streamed road of the graph engines. The aggregate lumo_graph_collect reads the node keys and the edges
// straight from the caller's plan (so the run sees what the caller's statement sees, its open transaction included),
// numbers the nodes itself, runs the algorithm and keeps the answer with the connection for the length of the query;
// the scalar lumo_graph_value then gives each node's value by its key. Each of DuckDB's threads numbers the keys of
// its own rows in a key table of its own; at the end the tables are numbered as one, part by part on a few threads,
// and the nodes in key order, so the engines see one graph whatever order the rows came in.
#include "lumo/common/collecting_aggregate.hpp"
#include "lumo/common/error.hpp"
#include "lumo/common/in_parallel.hpp"
#include "lumo/common/interrupt_watch.hpp"
#include "lumo/common/key_table.hpp"
#include "lumo/common/query_answers.hpp"
#include "lumo/functions/function_util.hpp"
#include "lumo/graph/edge_parts.hpp"
#include "lumo/graph/graph_engine.hpp"
#include "lumo/graph/kept_growth.hpp"
#include "lumo/graph/kept_numbering.hpp"

#include "duckdb/common/operator/cast_operators.hpp"
#include "duckdb/execution/expression_executor.hpp"
#include "duckdb/function/aggregate_function.hpp"
#include "duckdb/planner/expression/bound_cast_expression.hpp"
#include "duckdb/planner/expression/bound_comparison_expression.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/parallel/task_scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace lumo {

using namespace duckdb;

namespace {

const char *COLLECT = "lumo_graph_collect";
const char *NODES = "lumo_graph_nodes";
const char *VALUE = "lumo_graph_value";

const char *TOO_MANY_KEYS = "graph algorithms take at most 4294967294 distinct node keys";
const char *TOO_MANY_EDGES = "graph algorithms take at most 4294967294 edge rows";
//! Fewer keys or edges than this are numbered on the calling thread alone: starting threads would take longer.
constexpr size_t SMALL_GRAPH = 50000;
//! Fewer keys than this, read by several threads, are numbered as one by the largest table taking in the others on
//! one thread; more are split into parts that a few threads number at once (KeyTable::Merge).
constexpr size_t ABSORBED_KEYS = size_t(1) << 18;
//! The room a thread's own key table starts with, and the least room, for a table that stays empty.
constexpr size_t OWN_KEYS_ROOM = size_t(1) << 15;
constexpr size_t OWN_KEYS_UNUSED = 16;

//! The degree relations, counted here: no engine needed.
enum class DegreeKind { NONE, BOTH, IN, OUT, CENTRALITY };

struct CollectBindData : public FunctionData {
	//! The connection whose query runs the algorithm: its interrupt flag stops the run.
	ClientContext *context = nullptr;
	std::string algorithm;
	bool directed = false;
	std::vector<double> params;
	uint64_t seed = 0;
	bool weighted = false;
	bool integer = false;
	DegreeKind degree = DegreeKind::NONE;
	//! A degree relation that sums weights rather than counting edges.
	bool degree_weights = false;
	//! The edges come in parts (edge rows and the two bridges' rows), joined here by the edge key.
	bool parts = false;
	bool edge_integer = false;
	//! The node keys were numbered first, by lumo_graph_nodes, whose handle every row carries: a bridge row's end is
	//! found among them as it is read.
	bool numbered_nodes = false;
	//! The collection's name for the graphs kept between statements (empty: none is kept), what the statement
	//! decided for it, and whether its keys reach the aggregate as they are (a key cast to text could read
	//! otherwise under other settings, and is never kept).
	std::string keep_key;
	KeepDecision keep;
	bool plain_keys = false;
	//! The types the keys had before they were read as integers or texts: the node keys' (lumo_graph_nodes), and
	//! each bridge's end (lumo_graph_collect), for an end that meets node keys of another type.
	LogicalType key_type;
	LogicalType end_types[2];

	unique_ptr<FunctionData> Copy() const override {
		return make_uniq<CollectBindData>(*this);
	}
	bool Equals(const FunctionData &other_p) const override {
		auto &other = other_p.Cast<CollectBindData>();
		return algorithm == other.algorithm && directed == other.directed && params == other.params &&
		       seed == other.seed && weighted == other.weighted && integer == other.integer && parts == other.parts &&
		       edge_integer == other.edge_integer && numbered_nodes == other.numbered_nodes &&
		       keep_key == other.keep_key && keep.kept == other.keep.kept && key_type == other.key_type &&
		       end_types[0] == other.end_types[0] && end_types[1] == other.end_types[1];
	}
};

//! The node keys lumo_graph_nodes numbered, in key order, and whether they reached it as they are (see plain_keys).
struct NodeSet {
	std::shared_ptr<const NumberedGraph> graph;
	bool plain = false;
	//! The node keys' type before they were read (see CollectBindData::key_type).
	LogicalType type;
	//! The node rows read, and the mark of those with a key (a kept graph notes them for the node table).
	int64_t seen = 0;
	RowsMark mark;
};

//! The node sets of the connection's running query, by handle.
QueryAnswers<NodeSet> &NodeStore(ClientContext &context) {
	return ConnectionAnswers<NodeSet>(context, "lumo_graph_nodes");
}

//! The node keys as a bridge end of another type meets them: each key in the type the two are compared in, as its
//! text, and the ids of the keys that equal it there.
struct CastKeys {
	LogicalType compared;
	std::unordered_map<std::string, std::vector<uint32_t>> ids;
	bool built = false;
	//! Integer keys compared as integers (`wide`: as BIGINT): a text end is read as one and found among the keys
	//! as they are.
	bool keys_as_read = false;
	bool wide = false;
	std::vector<uint32_t> found;
};

//! What one thread has read: its keys, the node rows and the edges as numbers of its dictionary.
struct Collected {
	//! Each thread's table starts with room for 32k keys (`room`). Growing it past millions of keys and numbering
	//! the threads' tables as one take a while: the query's interrupt stops them.
	Collected(bool integer, const std::atomic<bool> &interrupted, size_t room = OWN_KEYS_ROOM)
	    : keys(integer, TOO_MANY_KEYS, room) {
		keys.StopOn(interrupted);
	}
	KeyTable keys;
	std::vector<uint32_t> nodes;
	EdgeList edges;
	EdgeParts parts;
	//! The bridge rows' end keys, numbered once every thread's node keys are numbered as one.
	EdgeEnds ends;
	//! The node keys numbered before any edge row was read (lumo_graph_nodes), and how many bridge rows' ends were
	//! found among none of them.
	std::shared_ptr<const NodeSet> node_set;
	int64_t loose_ends = 0;
	//! Per bridge, the node keys as its ends meet them, where the two types differ (made at its first such row).
	std::unique_ptr<CastKeys> cast_keys[2];
	//! The rows read of each kind, by tag, and the mark of those that make the graph (a kept graph notes them for
	//! each of its tables).
	int64_t tagged[5] = {0, 0, 0, 0, 0};
	RowsMark marks[5];
	//! What other threads read, each numbered in a table of its own, kept as it is until the answer numbers all the
	//! tables' keys as one.
	std::vector<std::unique_ptr<Collected>> others;
};

//! One run's answer: its numbered graph (the keys and each key's node index, maybe kept from an earlier
//! statement) and a value per node.
struct GraphAnswer {
	std::shared_ptr<const NumberedGraph> graph;
	std::vector<double> values;
};

//! The answers of the connection's running query, by handle; dropped when the query ends.
QueryAnswers<GraphAnswer> &Store(ClientContext &context) {
	return ConnectionAnswers<GraphAnswer>(context, "lumo_graph_answers");
}

DegreeKind DegreeOf(const std::string &name, bool &weights) {
	weights = name.compare(0, 9, "weighted_") == 0;
	auto base = weights ? name.substr(9) : name;
	if (base == "degree") {
		return DegreeKind::BOTH;
	}
	if (base == "indegree") {
		return DegreeKind::IN;
	}
	if (base == "outdegree") {
		return DegreeKind::OUT;
	}
	if (name == "degree_centrality") {
		weights = false;
		return DegreeKind::CENTRALITY;
	}
	weights = false;
	return DegreeKind::NONE;
}

// Arguments: algorithm, directed, params, seed, weighted (constants), then per row: tag (1 a node, 0 an edge),
// source key (the node's key for a node row), target key, weight. With three more, the edge key as the edge rows,
// the source bridge and the target bridge hold it, the edges come in parts instead: tag 2 an edge row (its key and
// weight), 3 a source bridge row (edge key and source key), 4 a target bridge row (edge key and target key). One more,
// the handle lumo_graph_nodes gave for the node keys, numbers them first: a row of tag 1 then carries only the handle
// (one comes where no edge row does), and each bridge row's end is found among them as it is read. A last constant
// argument more names the collection for the graphs kept between statements (see kept_numbering.hpp).
unique_ptr<FunctionData> CollectBind(ClientContext &context, AggregateFunction &function,
                                     vector<unique_ptr<Expression>> &arguments) {
	auto data = make_uniq<CollectBindData>();
	// A last text constant names the collection; before it, a 13th argument of the edges in parts is the handle of
	// the node keys numbered first.
	auto size = arguments.size();
	if (size == 10 || size == 14 || (size == 13 && arguments.back()->return_type.id() == LogicalTypeId::VARCHAR)) {
		data->keep_key = ConstantArgument(context, *arguments.back(), COLLECT, LogicalType::VARCHAR,
		                                  "the collection's name").ToString();
		arguments.pop_back();
		function.arguments.pop_back();
	}
	if (arguments.size() == 13) {
		// The handle of the node keys lumo_graph_nodes numbered; every row carries it.
		if (arguments[12]->return_type != LogicalType::UBIGINT) {
			ThrowInvalid(std::string(COLLECT) + ": the node keys' handle must be a lumo_graph_nodes result");
		}
		data->numbered_nodes = true;
	}
	if (arguments.size() != 9 && arguments.size() != 12 && arguments.size() != 13) {
		ThrowInvalid(std::string(COLLECT) + " takes 9, 12 or 13 arguments, got " + std::to_string(arguments.size()));
	}
	data->algorithm = ConstantArgument(context, *arguments[0], COLLECT,
	                                   LogicalType::VARCHAR, "the algorithm").ToString();
	data->directed = ConstantArgument(context, *arguments[1], COLLECT,
	                                  LogicalType::BOOLEAN, "the directed flag").GetValue<bool>();
	auto params = ConstantArgument(context, *arguments[2], COLLECT,
	                               LogicalType::LIST(LogicalType::DOUBLE), "the parameters");
	for (auto &v : ListValue::GetChildren(params)) {
		if (v.IsNull()) {
			ThrowInvalid(std::string(COLLECT) + ": parameters must not be NULL");
		}
		data->params.push_back(v.GetValue<double>());
	}
	auto seed = ConstantArgument(context, *arguments[3], COLLECT, LogicalType::BIGINT, "the seed").GetValue<int64_t>();
	if (seed < 0) {
		ThrowInvalid(std::string(COLLECT) + ": the seed must not be negative");
	}
	data->seed = static_cast<uint64_t>(seed);
	data->weighted = ConstantArgument(context, *arguments[4], COLLECT,
	                                  LogicalType::BOOLEAN, "the weighted flag").GetValue<bool>();
	data->degree = DegreeOf(data->algorithm, data->degree_weights);
	if (data->degree == DegreeKind::NONE) {
		CheckGraphParameters(data->algorithm, data->params); // refuses an unknown algorithm too
	} else if (!data->params.empty()) {
		ThrowInvalid(data->algorithm + " takes no parameters");
	}
	data->context = &context;
	data->integer = IsIntegerKey(arguments[6]->return_type) && IsIntegerKey(arguments[7]->return_type);
	data->end_types[0] = arguments[6]->return_type;
	data->end_types[1] = arguments[7]->return_type;
	auto plain = [](const LogicalType &type) { return IsIntegerKey(type) || type == LogicalType::VARCHAR; };
	// Ends of two kinds (integers beside texts) are read in one: a graph made of them is not kept.
	data->plain_keys = plain(arguments[6]->return_type) && plain(arguments[7]->return_type) &&
	                   IsIntegerKey(arguments[6]->return_type) == IsIntegerKey(arguments[7]->return_type);
	if (arguments.size() >= 12) {
		for (idx_t i = 9; i < 12; i++) {
			data->plain_keys = data->plain_keys && plain(arguments[i]->return_type);
		}
	}
	auto key = data->integer ? LogicalType::BIGINT : LogicalType::VARCHAR;
	function.arguments[6] = key;
	function.arguments[7] = key;
	if (arguments.size() >= 12) {
		// Each bridge's edge key meets the edge rows' key as `edge.key = bridge.key` would: in the type DuckDB
		// compares the two in (a text '007' meets the integer 7), then all three in one type.
		data->parts = true;
		auto refuse = [&]() {
			ThrowInvalid(std::string(COLLECT) + ": edge keys of types " + arguments[9]->return_type.ToString() + ", " +
			             arguments[10]->return_type.ToString() + " and " + arguments[11]->return_type.ToString() +
			             " cannot be compared");
		};
		auto compared = [&](const LogicalType &a, const LogicalType &b) {
			LogicalType type;
			if (!BoundComparisonExpression::TryBindComparison(context, a, b, type, ExpressionType::COMPARE_EQUAL)) {
				refuse();
			}
			return type;
		};
		auto from_type = compared(arguments[9]->return_type, arguments[10]->return_type);
		auto to_type = compared(arguments[9]->return_type, arguments[11]->return_type);
		auto common = from_type == to_type ? from_type : compared(from_type, to_type);
		// A pair DuckDB has no cast for fails as the join would, when the cast runs.
		arguments[10] = BoundCastExpression::AddCastToType(context, std::move(arguments[10]), from_type);
		arguments[11] = BoundCastExpression::AddCastToType(context, std::move(arguments[11]), to_type);
		for (idx_t i = 9; i < 12; i++) {
			arguments[i] = BoundCastExpression::AddCastToType(context, std::move(arguments[i]), common);
		}
		data->edge_integer = IsIntegerKey(common);
		for (idx_t i = 9; i < 12; i++) {
			function.arguments[i] = data->edge_integer ? LogicalType::BIGINT : LogicalType::VARCHAR;
		}
	}
	function.return_type = LogicalType::UBIGINT;
	if (!data->keep_key.empty()) {
		// lumo_graph_kept has decided for the collection already, when the statement read it: both see one decision.
		data->keep = DecideKept(context, data->keep_key, nullptr);
		data->keep.keep = data->keep.keep && data->plain_keys;
	}
	return std::move(data);
}

//! Whether a bridge end of type `end` is found among node keys of type `node` as it is read: both integers, or
//! one type.
bool SameKeys(const LogicalType &node, const LogicalType &end) {
	return (IsIntegerKey(node) && IsIntegerKey(end)) || node == end;
}

//! A key as read (an integer or a text), back in its type `type`.
Value KeyValue(const KeyProbe &key, bool integer, const LogicalType &type) {
	auto value = integer ? Value::BIGINT(static_cast<int64_t>(key.word)) : Value(std::string(key.Text()));
	return value.DefaultCastAs(type);
}

//! The node keys a bridge end meets where their types differ, as `node.key = bridge.end` in the tables' join
//! would: both in the type DuckDB compares the two in (the text '007' meets the integer 7; the integer 7 meets
//! the node keys '7' and '07'). A value that cannot take that type fails as the join would.
const std::vector<uint32_t> &FindCastEnd(Collected &c, ClientContext &context, const NodeSet &nodes, idx_t bridge,
                                         const LogicalType &end_type, const KeyProbe &end, bool integer) {
	static const std::vector<uint32_t> none;
	auto &cast = c.cast_keys[bridge];
	if (!cast) {
		cast.reset(new CastKeys());
		if (!BoundComparisonExpression::TryBindComparison(context, nodes.type, end_type, cast->compared,
		                                                  ExpressionType::COMPARE_EQUAL)) {
			ThrowInvalid(std::string(COLLECT) + ": node keys of type " + nodes.type.ToString() +
			             " cannot be compared with bridge ends of type " + end_type.ToString());
		}
		auto &keys = nodes.graph->keys;
		cast->keys_as_read = keys.Integer() && IsIntegerKey(cast->compared) && IsIntegerKey(nodes.type);
		cast->wide = cast->compared.id() == LogicalTypeId::BIGINT;
	}
	if (!integer && cast->keys_as_read) {
		// A text end meets integer keys: DuckDB's own cast reads it, the keys' table finds it. A text the cast
		// refuses, or an integer out of the type's range, takes the road below, which fails as the join does.
		int64_t number;
		if (TryCast::Operation(string_t(end.data, static_cast<uint32_t>(end.size)), number, false) &&
		    (cast->wide || Value::BIGINT(number).DefaultTryCastAs(cast->compared, true))) {
			cast->found.clear();
			auto id = nodes.graph->keys.Find(KeyProbe::Of(number));
			if (id != NO_KEY) {
				cast->found.push_back(id);
			}
			return cast->found;
		}
	}
	if (!cast->built) {
		auto &keys = nodes.graph->keys;
		for (uint32_t id = 0; id < keys.Size(); id++) {
			auto value = KeyValue(keys.Probe(id), keys.Integer(), nodes.type).DefaultCastAs(cast->compared);
			cast->ids[value.ToString()].push_back(id);
		}
		cast->built = true;
	}
	auto value = KeyValue(end, integer, end_type).DefaultCastAs(cast->compared);
	auto found = cast->ids.find(value.ToString());
	return found == cast->ids.end() ? none : found->second;
}

struct CollectOps {
	//! The node keys numbered first, whose handle row `i` carries, taken into `c` at its first row.
	static void TakeNodes(Collected &c, const CollectBindData &bind, const UnifiedVectorFormat &handles, idx_t i) {
		auto at = handles.sel->get_index(i);
		std::shared_ptr<const NodeSet> found;
		if (handles.validity.RowIsValid(at)) {
			found = NodeStore(*bind.context).Find(UnifiedVectorFormat::GetData<uint64_t>(handles)[at]);
		}
		if (!found) {
			ThrowInvalid(std::string(COLLECT) + ": the node keys' handle is not one of this query's lumo_graph_nodes "
			                                    "results");
		}
		c.node_set = std::move(found);
	}

	template <class STATE_OF>
	static void Rows(Vector inputs[], AggregateInputData &input_data, idx_t count, STATE_OF state_of) {
		auto &bind = input_data.bind_data->Cast<CollectBindData>();
		UnifiedVectorFormat tags, srcs, dsts, weights, edge_keys[3], handles;
		inputs[5].ToUnifiedFormat(count, tags);
		inputs[6].ToUnifiedFormat(count, srcs);
		inputs[7].ToUnifiedFormat(count, dsts);
		inputs[8].ToUnifiedFormat(count, weights);
		if (bind.parts) {
			for (idx_t p = 0; p < 3; p++) {
				inputs[9 + p].ToUnifiedFormat(count, edge_keys[p]);
			}
		}
		if (bind.numbered_nodes) {
			inputs[12].ToUnifiedFormat(count, handles);
		}
		auto tag_data = UnifiedVectorFormat::GetData<int32_t>(tags);
		auto weight_data = UnifiedVectorFormat::GetData<double>(weights);
		// Beside node keys numbered first a thread numbers no key of its own: its table starts at the least room
		// rather than with a megabyte of slots that nothing fills.
		auto room = bind.numbered_nodes ? OWN_KEYS_UNUSED : OWN_KEYS_ROOM;
		// A row's kind: 0 skipped, 1 a node, 2 an edge, 3 an edge row, 4 a source bridge row, 5 a target bridge row.
		// The buffers are the thread's own: read through plain pointers, which stay in registers across the calls
		// below, rather than through the thread-local object, whose address a library looks up again after each.
		auto &probes = ChunkProbes<uint8_t>::ForChunk(count, 0);
		auto *from = probes.from.data(), *to = probes.to.data();
		auto *kind = probes.kind.data();
		Collected *single = nullptr;
		// The node keys numbered first: one table for every row of the query, looked up once per chunk.
		const KeyTable *node_keys = nullptr;
		for (idx_t i = 0; i < count; i++) {
			auto t = tags.sel->get_index(i);
			if (!tags.validity.RowIsValid(t)) {
				continue;
			}
			auto tag = tag_data[t];
			if (bind.numbered_nodes && tag == 1) {
				// The one row that carries the node keys' handle even where no edge row comes.
				auto &c = CollectingAggregate<Collected, CollectOps>::Of(state_of(i), bind.integer,
				                                                         bind.context->interrupted, room);
				if (!c.node_set) {
					TakeNodes(c, bind, handles, i);
				}
				continue;
			}
			if (tag >= 0 && tag < 5) {
				CollectingAggregate<Collected, CollectOps>::Of(state_of(i), bind.integer, bind.context->interrupted,
				                                               room)
				    .tagged[tag]++;
			}
			auto s = srcs.sel->get_index(i);
			auto d = dsts.sel->get_index(i);
			if (bind.parts && tag >= 2 && tag <= 4) {
				// A part's row without its edge key, or a bridge row without its node key, joins nothing.
				auto &edges = edge_keys[tag - 2];
				auto e = edges.sel->get_index(i);
				if (!edges.validity.RowIsValid(e) || (tag == 3 && !srcs.validity.RowIsValid(s)) ||
				    (tag == 4 && !dsts.validity.RowIsValid(d))) {
					continue;
				}
				auto &c = CollectingAggregate<Collected, CollectOps>::Of(state_of(i), bind.integer,
				                                                         bind.context->interrupted, room);
				single = &c;
				if (tag == 3) {
					from[i] = ProbeAt(srcs, s, bind.integer);
				} else if (tag == 4) {
					from[i] = ProbeAt(dsts, d, bind.integer);
				}
				if (bind.numbered_nodes && tag != 2) {
					if (!node_keys) {
						if (!c.node_set) {
							TakeNodes(c, bind, handles, i);
						}
						node_keys = &c.node_set->graph->keys;
					}
					node_keys->Prefetch(from[i]);
				}
				to[i] = ProbeAt(edges, e, bind.edge_integer);
				kind[i] = static_cast<uint8_t>(tag + 1);
				continue;
			}
			if (bind.numbered_nodes && tag == 0) {
				ThrowInvalid(std::string(COLLECT) + ": whole edges (tag 0) cannot come beside node keys numbered first; "
				                                    "give their parts");
			}
			if (!srcs.validity.RowIsValid(s)) {
				continue; // a node without a key, or an edge without its source
			}
			auto &c = CollectingAggregate<Collected, CollectOps>::Of(state_of(i), bind.integer,
			                                                         bind.context->interrupted, room);
			single = &c;
			from[i] = ProbeAt(srcs, s, bind.integer);
			c.keys.Prefetch(from[i]);
			if (tag == 1) {
				kind[i] = 1;
				continue;
			}
			if (!dsts.validity.RowIsValid(d)) {
				continue;
			}
			to[i] = ProbeAt(dsts, d, bind.integer);
			c.keys.Prefetch(to[i]);
			kind[i] = 2;
		}
		if (!single) {
			return;
		}
		// Per bridge, whether its ends are found among the node keys as they are read (-1: not yet asked).
		int same_keys[2] = {-1, -1};
		for (idx_t i = 0; i < count; i++) {
			if (kind[i] == 0) {
				continue;
			}
			auto &c = *state_of(i).collected;
			double w = 1.0;
			if (bind.weighted && (kind[i] == 2 || kind[i] == 3)) {
				auto at = weights.sel->get_index(i);
				w = weights.validity.RowIsValid(at) ? weight_data[at] : 1.0;
			}
			// The row's mark, as a graph grown later marks the rows it reads from storage (see kept_growth.hpp).
			auto bits = bind.weighted ? RowsMark::Bits(w) : 0;
			switch (kind[i]) {
			case 1:
				c.marks[1].Add(RowsMark::Row(from[i].hash));
				break;
			case 2:
				c.marks[0].Add(RowsMark::Row(from[i].hash, to[i].hash, bits));
				break;
			case 3:
				c.marks[2].Add(RowsMark::Row(to[i].hash, bits));
				break;
			default:
				c.marks[kind[i] - 1].Add(RowsMark::Row(to[i].hash, from[i].hash));
				break;
			}
			if (kind[i] == 1) {
				c.nodes.push_back(c.keys.Insert(from[i]));
				continue;
			}
			if (kind[i] >= 3) {
				// A bridge row's edge key and end are kept as probed (texts only the thread's chunk holds are copied):
				// its end is numbered in the one table of every thread's node keys at the answer.
				if (kind[i] == 3) {
					if (c.parts.weight.size() >= NO_KEY) {
						ThrowInvalid(TOO_MANY_EDGES);
					}
					c.parts.Add(0, to[i], static_cast<uint32_t>(c.parts.weight.size()));
					if (bind.weighted) {
						c.parts.weight.push_back(w);
					}
				} else if (bind.numbered_nodes) {
					// The end is found among the node keys numbered first: the row keeps its id there (one row for
					// each key it meets, where an end of another type meets several).
					auto bridge = static_cast<idx_t>(kind[i] - 4);
					auto &end_type = bind.end_types[bridge];
					if (same_keys[bridge] < 0) {
						same_keys[bridge] =
						    SameKeys(c.node_set->type, end_type) && node_keys->Integer() == bind.integer ? 1 : 0;
					}
					if (same_keys[bridge] == 1) {
						auto id = node_keys->Find(from[i]);
						c.loose_ends += id == NO_KEY;
						c.parts.Add(kind[i] - 3, to[i], id);
						continue;
					}
					auto &ids = FindCastEnd(c, *bind.context, *c.node_set, bridge, end_type, from[i], bind.integer);
					c.loose_ends += ids.empty();
					if (ids.empty()) {
						c.parts.Add(kind[i] - 3, to[i], NO_KEY);
					}
					for (auto id : ids) {
						c.parts.Add(kind[i] - 3, to[i], id);
					}
				} else {
					c.ends.Add(c.parts, kind[i] - 3, to[i], from[i]);
				}
				continue;
			}
			c.edges.src.push_back(c.keys.Insert(from[i]));
			c.edges.dst.push_back(c.keys.Insert(to[i]));
			if (bind.weighted) {
				c.edges.weight.push_back(w);
			}
		}
	}
	//! Keeps what one thread read beside another's, to be numbered with it at the end.
	static void Merge(Collected &to, Collected &from) {
		for (auto &other : from.others) {
			to.others.push_back(std::move(other));
		}
		from.others.clear();
		to.others.push_back(std::unique_ptr<Collected>(new Collected(std::move(from))));
	}
};
using Collect = CollectingAggregate<Collected, CollectOps>;


std::string Shown(double value) {
	if (std::isnan(value)) {
		return "nan";
	}
	char buffer[64];
	std::snprintf(buffer, sizeof(buffer), "%.17g", value);
	return buffer;
}

//! The degree relations on the numbered edges: edge ends (a self-loop has two) or their weights, per node.
std::vector<double> Degrees(const CollectBindData &bind, int64_t num_nodes, const GraphEdgeArrays &edges) {
	std::vector<double> values(static_cast<size_t>(num_nodes), 0.0);
	bool in = bind.directed && bind.degree == DegreeKind::IN;
	bool out = bind.directed && bind.degree == DegreeKind::OUT;
	bool weights = bind.degree_weights && !edges.weight.empty();
	for (size_t e = 0; e < edges.src.size(); e++) {
		double w = weights ? edges.weight[e] : 1.0;
		if (!in) {
			values[static_cast<size_t>(edges.src[e])] += w;
		}
		if (!out) {
			values[static_cast<size_t>(edges.dst[e])] += w;
		}
	}
	if (bind.degree == DegreeKind::CENTRALITY) {
		for (auto &v : values) {
			v = num_nodes <= 1 ? 0.0 : v / static_cast<double>(num_nodes - 1);
		}
	}
	return values;
}

//! Whether the engine gives each node a community or component label rather than a value.
bool IsPartition(const std::string &engine) {
	return engine == "weakly_connected_component" || engine == "louvain" || engine == "infomap" ||
	       engine == "label_propagation" || engine == "leiden";
}

//! Numbers the labels 1, 2, ... in the order of each label's first node. Nodes are numbered in key order, so a
//! label's number is the rank of the least key it holds, whatever numbers the engine chose.
void NumberLabels(std::vector<double> &labels) {
	auto n = labels.size();
	bool dense = true;
	for (auto v : labels) {
		dense = dense && v >= 0 && v < static_cast<double>(n) && v == std::floor(v);
	}
	double next = 0;
	if (dense) {
		std::vector<double> number(n, 0.0);
		for (auto &v : labels) {
			auto &known = number[static_cast<size_t>(v)];
			if (known == 0) {
				known = ++next;
			}
			v = known;
		}
		return;
	}
	std::unordered_map<double, double> number;
	for (auto &v : labels) {
		auto found = number.emplace(v, next + 1);
		if (found.second) {
			next++;
		}
		v = found.first->second;
	}
}

//! Per thread's table, each id's node number: NO_KEY for an edge end that is no node.
using NodeNumbers = std::vector<std::vector<uint32_t>>;

//! Numbers every thread's keys as one, and the nodes in key order: the answer's keys and their node index, the node
//! numbers of each thread's ids, and how many nodes there are; `renumber` takes per thread its ids' ids in the one
//! table (empty where there was one thread). The ends of the bridge rows read get their ids in the one table.
std::shared_ptr<NumberedGraph> NumberNodes(const std::vector<Collected *> &all, size_t threads,
                                           const std::atomic<bool> &interrupted, NodeNumbers &numbers,
                                           std::vector<std::vector<uint32_t>> &renumber) {
	std::vector<size_t> sizes;
	for (auto c : all) {
		sizes.push_back(c->keys.Size());
	}
	std::shared_ptr<NumberedGraph> answer;
	size_t total = 0;
	for (auto size : sizes) {
		total += size;
	}
	if (all.size() == 1) {
		answer = std::make_shared<NumberedGraph>(std::move(all[0]->keys));
	} else if (total < ABSORBED_KEYS) {
		// The largest table takes in the others' keys: its own ids stay as they are.
		size_t largest = 0;
		for (size_t c = 1; c < all.size(); c++) {
			largest = sizes[c] > sizes[largest] ? c : largest;
		}
		std::vector<const KeyTable *> others;
		for (size_t c = 0; c < all.size(); c++) {
			if (c != largest) {
				others.push_back(&all[c]->keys);
			}
		}
		answer = std::make_shared<NumberedGraph>(std::move(all[largest]->keys));
		std::vector<std::vector<uint32_t>> absorbed;
		answer->keys.AbsorbAll(others, absorbed);
		renumber.assign(all.size(), {});
		for (size_t c = 0, o = 0; c < all.size(); c++) {
			if (c == largest) {
				renumber[c].resize(sizes[c]);
				for (uint32_t id = 0; id < sizes[c]; id++) {
					renumber[c][id] = id;
				}
			} else {
				renumber[c] = std::move(absorbed[o++]);
			}
		}
	} else {
		std::vector<const KeyTable *> tables;
		for (auto c : all) {
			tables.push_back(&c->keys);
		}
		answer = std::make_shared<NumberedGraph>(KeyTable::Merge(tables, threads, interrupted, renumber));
	}
	auto global = [&](size_t c, uint32_t id) { return renumber.empty() ? id : renumber[c][id]; };
	auto &keys = answer->keys;
	{
		std::vector<EdgeParts *> chunks;
		std::vector<EdgeEnds *> ends;
		for (auto c : all) {
			if (!c->ends.Empty()) {
				chunks.push_back(&c->parts);
				ends.push_back(&c->ends);
			}
		}
		if (!ends.empty()) {
			NumberEdgeEnds(chunks, ends, keys, static_cast<int32_t>(threads), interrupted);
		}
	}
	std::vector<uint32_t> order;
	{
		std::vector<bool> is_node(keys.Size(), false);
		for (size_t c = 0; c < all.size(); c++) {
			for (auto id : all[c]->nodes) {
				auto at = global(c, id);
				if (!is_node[at]) {
					is_node[at] = true;
					order.push_back(at);
				}
			}
		}
	}
	keys.SortIds(order);
	ThrowIfInterrupted(interrupted);
	answer->num_nodes = static_cast<int64_t>(order.size());
	auto &index = answer->index;
	index.assign(keys.Size(), -1);
	for (size_t position = 0; position < order.size(); position++) {
		index[order[position]] = static_cast<int64_t>(position);
	}
	numbers.assign(all.size(), {});
	InParallel(keys.Size() < SMALL_GRAPH ? 1 : threads, all.size(), [&](size_t c) {
		auto &mine = numbers[c];
		mine.resize(sizes[c]);
		for (uint32_t id = 0; id < mine.size(); id++) {
			ThrowIfInterrupted(interrupted, id, 1 << 16);
			auto at = index[global(c, id)];
			mine[id] = at < 0 ? NO_KEY : static_cast<uint32_t>(at);
		}
	});
	return answer;
}

//! Per thread, its edges between nodes, as node numbers.
std::vector<EdgeList> NodeEdges(const std::vector<Collected *> &all, const NodeNumbers &numbers, size_t threads,
                                const std::atomic<bool> &interrupted) {
	std::vector<EdgeList> lists(all.size());
	size_t total = 0;
	for (auto c : all) {
		total += c->edges.src.size();
	}
	InParallel(total < SMALL_GRAPH ? 1 : threads, all.size(), [&](size_t c) {
		auto &in = all[c]->edges;
		auto &out = lists[c];
		auto &number = numbers[c];
		for (size_t e = 0; e < in.src.size(); e++) {
			ThrowIfInterrupted(interrupted, e, 1 << 16);
			auto s = number[in.src[e]], d = number[in.dst[e]];
			if (s == NO_KEY || d == NO_KEY) {
				continue; // an edge to a key that is no node is no edge
			}
			out.src.push_back(s);
			out.dst.push_back(d);
			if (!in.weight.empty()) {
				out.weight.push_back(in.weight[e]);
			}
		}
		in = EdgeList();
	});
	return lists;
}

//! The node keys numbered first that the states `all` took (one is enough: every row carries the same).
std::shared_ptr<const NodeSet> NodesOf(const std::vector<Collected *> &all) {
	for (auto c : all) {
		if (c->node_set) {
			return c->node_set;
		}
	}
	ThrowInvalid(std::string(COLLECT) + ": no row carried the handle of the node keys");
	return nullptr;
}

//! Numbers the nodes in key order and keeps the edges whose two ends are nodes, as node numbers (`edges`); with
//! `keep`, the graph keeps them too, and with `growth` the parts of its edges (see kept_growth.hpp).
std::shared_ptr<NumberedGraph> NumberGraph(const CollectBindData &bind, Collected &in, bool keep,
                                           GraphEdgeArrays &edges, GraphGrowth *growth) {
	// Numbering and filtering tens of millions of edges takes a while before the algorithm starts: an interrupt of
	// the query stops it.
	auto &interrupted = bind.context->interrupted;
	ThrowIfInterrupted(interrupted);
	auto threads = TaskScheduler::GetScheduler(*bind.context).NumberOfThreads();
	std::vector<Collected *> all {&in};
	for (auto &other : in.others) {
		all.push_back(other.get());
	}
	std::shared_ptr<NumberedGraph> graph;
	std::vector<EdgeList> lists;
	if (bind.numbered_nodes) {
		// The node keys were numbered first; the graph takes a copy of them, and its edges all come in parts.
		auto set = NodesOf(all);
		graph = std::make_shared<NumberedGraph>(set->graph->keys);
		graph->index = set->graph->index;
		graph->num_nodes = set->graph->num_nodes;
	} else {
		NodeNumbers numbers;
		std::vector<std::vector<uint32_t>> renumber;
		graph = NumberNodes(all, static_cast<size_t>(threads), interrupted, numbers, renumber);
		// Whole edges, then the edges joined from parts.
		lists = NodeEdges(all, numbers, static_cast<size_t>(threads), interrupted);
	}
	if (bind.parts) {
		// The bridge rows' ends are ids of the one table: each id's node number, NO_KEY for a key that is no node.
		std::vector<uint32_t> node_of(graph->index.size());
		for (size_t id = 0; id < node_of.size(); id++) {
			node_of[id] = graph->index[id] < 0 ? NO_KEY : static_cast<uint32_t>(graph->index[id]);
		}
		std::vector<const EdgeParts *> chunks;
		std::vector<const std::vector<uint32_t> *> ends;
		for (size_t c = 0; c < all.size(); c++) {
			if (!all[c]->parts.Empty()) {
				chunks.push_back(&all[c]->parts);
				ends.push_back(&node_of);
			}
		}
		for (auto &list : JoinEdgeParts(chunks, ends, bind.weighted, static_cast<int32_t>(threads), interrupted)) {
			lists.push_back(std::move(list));
		}
		for (size_t c = 0; growth && c < all.size(); c++) {
			if (!all[c]->parts.Empty()) {
				auto chunk = std::make_shared<GraphGrowth::PartsChunk>();
				chunk->parts = std::make_shared<EdgeParts>(std::move(all[c]->parts));
				growth->chunks.push_back(std::move(chunk));
			}
		}
	}
	// The lists laid end to end, each at its offset, on the query's threads: the engine's arrays and, kept, the
	// graph's own.
	std::vector<size_t> offset(lists.size() + 1, 0);
	for (size_t l = 0; l < lists.size(); l++) {
		offset[l + 1] = offset[l] + lists[l].src.size();
	}
	auto total = offset.back();
	edges.src.resize(total);
	edges.dst.resize(total);
	if (bind.weighted) {
		edges.weight.resize(total);
	}
	if (keep) {
		graph->src.resize(total);
		graph->dst.resize(total);
	}
	std::atomic<bool> infinite {false};
	InParallel(total < SMALL_GRAPH ? 1 : static_cast<size_t>(threads), lists.size(), [&](size_t l) {
		ThrowIfInterrupted(interrupted);
		auto &list = lists[l];
		auto at = static_cast<std::ptrdiff_t>(offset[l]);
		std::copy(list.src.begin(), list.src.end(), edges.src.begin() + at);
		std::copy(list.dst.begin(), list.dst.end(), edges.dst.begin() + at);
		if (keep) {
			std::copy(list.src.begin(), list.src.end(), graph->src.begin() + at);
			std::copy(list.dst.begin(), list.dst.end(), graph->dst.begin() + at);
		}
		if (bind.weighted) {
			for (auto w : list.weight) {
				if (!std::isfinite(w)) {
					infinite = true;
				}
			}
			std::copy(list.weight.begin(), list.weight.end(), edges.weight.begin() + at);
		}
		list = EdgeList();
	});
	if (infinite) {
		for (auto w : edges.weight) {
			if (!std::isfinite(w)) {
				ThrowInvalid("graph edge weights must be finite numbers, found " + Shown(w));
			}
		}
	}
	if (keep) {
		graph->weight = edges.weight;
	}
	return graph;
}

//! The graph the statement reads (kept from an earlier one, grown by the rows appended since, or numbered from its
//! rows and kept when it may be), and the algorithm's values on it.
std::shared_ptr<GraphAnswer> Answer(const CollectBindData &bind, Collected &in) {
	auto answer = std::make_shared<GraphAnswer>();
	GraphEdgeArrays edges;
	if (bind.keep.kept) {
		if (!StillKept(*bind.context, bind.keep)) {
			ThrowInvalid("graph algorithm " + bind.algorithm + ": the graph's tables changed after the statement was "
			             "prepared; prepare it again");
		}
		answer->graph = bind.keep.kept;
		if (!bind.keep.from.empty()) {
			// The tables were only appended to since: the kept graph grows by their new rows.
			auto grown = GrowKeptGraph(*bind.context, bind.keep, bind.weighted);
			if (grown) {
				answer->graph = std::move(grown);
			}
			if (bind.keep.keep) {
				KeepNumbered(*bind.context, bind.keep_key, bind.keep.stand, answer->graph);
			}
		}
		auto &kept = *answer->graph;
		edges.src.assign(kept.src.begin(), kept.src.end());
		edges.dst.assign(kept.dst.begin(), kept.dst.end());
		edges.weight = kept.weight;
	} else {
		std::vector<Collected *> all {&in};
		for (auto &other : in.others) {
			all.push_back(other.get());
		}
		// Node keys numbered first are kept only where they reached lumo_graph_nodes as they are.
		std::shared_ptr<const NodeSet> nodes;
		int64_t loose_ends = 0;
		if (bind.numbered_nodes) {
			nodes = NodesOf(all);
			for (auto c : all) {
				loose_ends += c->loose_ends;
			}
		}
		bool keep = bind.keep.keep && (!nodes || nodes->plain);
		// A graph that may grow later notes its tables' ends and the rows it read below them, and keeps its parts.
		// Grown later, the ends of bridge rows are read as node keys: only where the bridges' ends are read as the
		// node keys are (integers or texts both), and every end read was a node's key.
		std::shared_ptr<GraphGrowth> growth;
		bool may_grow = !nodes || (loose_ends == 0 && nodes->graph->keys.Integer() == bind.integer);
		if (keep && may_grow && !bind.keep.columns.empty()) {
			growth = std::make_shared<GraphGrowth>();
			growth->edge_integer = bind.edge_integer;
			growth->weighted = bind.weighted;
			growth->columns = bind.keep.columns;
		}
		auto graph = NumberGraph(bind, in, keep, edges, growth.get());
		if (keep) {
			graph->keys.StopOnNothing();
			// Each table's rows read, by the tag of its rows: the node rows, then the edge rows, or the edge rows and
			// the two bridges' rows.
			static const int TAGS[2][4] = {{1, 0, -1, -1}, {1, 2, 3, 4}};
			std::vector<int64_t> seen(bind.parts ? 4 : 2, 0);
			std::vector<RowsMark> marks(seen.size());
			for (size_t t = 0; t < seen.size(); t++) {
				if (t == 0 && nodes) {
					// The node rows went to lumo_graph_nodes.
					seen[t] = nodes->seen;
					marks[t] = nodes->mark;
					continue;
				}
				for (auto c : all) {
					seen[t] += c->tagged[TAGS[bind.parts][t]];
					marks[t].Add(c->marks[TAGS[bind.parts][t]]);
				}
			}
			if (growth && NoteGrowth(*graph, bind.keep.stand, seen, marks, *growth)) {
				graph->growth = std::move(growth);
			}
			KeepNumbered(*bind.context, bind.keep_key, bind.keep.stand, graph);
		}
		answer->graph = std::move(graph);
	}
	auto num_nodes = answer->graph->num_nodes;
	if (bind.degree != DegreeKind::NONE) {
		answer->values = Degrees(bind, num_nodes, edges);
	} else {
		answer->values = RunGraphAlgorithm(*bind.context, bind.algorithm, num_nodes, bind.directed, bind.params,
		                                   bind.seed, std::move(edges));
		if (IsPartition(bind.algorithm)) {
			NumberLabels(answer->values);
		}
	}
	return answer;
}

//! lumo_graph_nodes(key): the node keys of a graph whose edges come in parts, numbered in key order before any edge
//! row is read, so that lumo_graph_collect finds each bridge row's end among them as it reads the row. Gives a
//! handle for the length of the query.
struct NodeOps {
	//! A thread's table of node keys starts small: read by one thread, it is the table a kept graph holds.
	static constexpr size_t NODE_ROOM = 16;

	template <class STATE_OF>
	static void Rows(Vector inputs[], AggregateInputData &input_data, idx_t count, STATE_OF state_of) {
		auto &bind = input_data.bind_data->Cast<CollectBindData>();
		UnifiedVectorFormat keys;
		inputs[0].ToUnifiedFormat(count, keys);
		for (idx_t i = 0; i < count; i++) {
			auto &c = CollectingAggregate<Collected, NodeOps>::Of(state_of(i), bind.integer, bind.context->interrupted,
			                                                      NODE_ROOM);
			c.tagged[1]++;
			auto k = keys.sel->get_index(i);
			if (!keys.validity.RowIsValid(k)) {
				continue;
			}
			auto probe = ProbeAt(keys, k, bind.integer);
			c.marks[1].Add(RowsMark::Row(probe.hash));
			c.nodes.push_back(c.keys.Insert(probe));
		}
	}
	static void Merge(Collected &to, Collected &from) {
		CollectOps::Merge(to, from);
	}
};
using CollectNodes = CollectingAggregate<Collected, NodeOps>;

unique_ptr<FunctionData> NodesBind(ClientContext &context, AggregateFunction &function,
                                   vector<unique_ptr<Expression>> &arguments) {
	auto data = make_uniq<CollectBindData>();
	data->algorithm = NODES;
	data->context = &context;
	auto &type = arguments[0]->return_type;
	data->key_type = type;
	data->integer = IsIntegerKey(type);
	data->plain_keys = data->integer || type == LogicalType::VARCHAR;
	function.arguments[0] = data->integer ? LogicalType::BIGINT : LogicalType::VARCHAR;
	function.return_type = LogicalType::UBIGINT;
	return std::move(data);
}

void NodesFinalize(Vector &states, AggregateInputData &input_data, Vector &result, idx_t count, idx_t offset) {
	auto &bind = input_data.bind_data->Cast<CollectBindData>();
	auto &store = NodeStore(*bind.context);
	auto handles = FlatVector::GetData<uint64_t>(result);
	auto threads = static_cast<size_t>(TaskScheduler::GetScheduler(*bind.context).NumberOfThreads());
	CollectNodes::Answer(
	    states, count, "graph algorithm: the graph's node keys are too many to hold in memory",
	    [&](Collected &in) {
		    ThrowIfInterrupted(bind.context->interrupted);
		    std::vector<Collected *> all {&in};
		    for (auto &other : in.others) {
			    all.push_back(other.get());
		    }
		    auto set = std::make_shared<NodeSet>();
		    for (auto c : all) {
			    set->seen += c->tagged[1];
			    set->mark.Add(c->marks[1]);
		    }
		    NodeNumbers numbers;
		    std::vector<std::vector<uint32_t>> renumber;
		    set->graph = NumberNodes(all, threads, bind.context->interrupted, numbers, renumber);
		    set->plain = bind.plain_keys;
		    set->type = bind.key_type;
		    return set;
	    },
	    [&](idx_t i, Collected &, std::shared_ptr<NodeSet> &set) { handles[offset + i] = store.Keep(std::move(set)); },
	    bind.integer, bind.context->interrupted, NodeOps::NODE_ROOM);
}

void CollectFinalize(Vector &states, AggregateInputData &input_data, Vector &result, idx_t count, idx_t offset) {
	auto &bind = input_data.bind_data->Cast<CollectBindData>();
	auto &store = Store(*bind.context);
	auto handles = FlatVector::GetData<uint64_t>(result);
	Collect::Answer(
	    states, count, "graph algorithm " + bind.algorithm + ": the graph is too large to hold in memory",
	    [&](Collected &in) { return Answer(bind, in); },
	    [&](idx_t i, Collected &, std::shared_ptr<GraphAnswer> &answer) {
		    handles[offset + i] = store.Keep(std::move(answer));
	    },
	    bind.integer, bind.context->interrupted);
}

unique_ptr<FunctionData> ValueBind(ClientContext &, ScalarFunction &function, vector<unique_ptr<Expression>> &arguments) {
	function.arguments[1] = IsIntegerKey(arguments[1]->return_type) ? LogicalType::BIGINT : LogicalType::VARCHAR;
	return nullptr;
}

//! lumo_graph_value(handle, key): the value of the node with that key in the run the handle names; NULL for a key
//! that is no node of it.
void GraphValue(DataChunk &args, ExpressionState &state, Vector &result) {
	auto &context = state.GetContext();
	auto count = args.size();
	UnifiedVectorFormat handle_data, key_data;
	args.data[0].ToUnifiedFormat(count, handle_data);
	args.data[1].ToUnifiedFormat(count, key_data);
	bool integer_keys = args.data[1].GetType().id() == LogicalTypeId::BIGINT;
	auto handles = UnifiedVectorFormat::GetData<uint64_t>(handle_data);
	result.SetVectorType(VectorType::FLAT_VECTOR);
	auto out = FlatVector::GetData<double>(result);
	auto &validity = FlatVector::Validity(result);
	std::shared_ptr<const GraphAnswer> answer;
	uint64_t current = 0;
	auto answer_of = [&](uint64_t handle) -> const GraphAnswer & {
		if (!answer || handle != current) {
			current = handle;
			answer = Store(context).Find(current);
			if (!answer) {
				ThrowInvalid(std::string(VALUE) + ": " + std::to_string(current) + " is not one of this query's runs");
			}
		}
		return *answer;
	};
	// A row's kind: 0 NULL, 1 a key to look up (its probe made and its slot fetched in a first pass).
	auto &probes = ChunkProbes<uint8_t>::ForChunk(count, 0);
	auto *from = probes.from.data();
	auto *kinds = probes.kind.data();
	for (idx_t row = 0; row < count; row++) {
		auto hi = handle_data.sel->get_index(row);
		auto ki = key_data.sel->get_index(row);
		if (!handle_data.validity.RowIsValid(hi) || !key_data.validity.RowIsValid(ki)) {
			continue;
		}
		auto &keys = answer_of(handles[hi]).graph->keys;
		auto &probe = from[row];
		if (integer_keys) {
			auto key = UnifiedVectorFormat::GetData<int64_t>(key_data)[ki];
			if (keys.Integer()) {
				probe = KeyProbe::Of(key);
			} else {
				// A text table is probed with the integer's text, which the second pass makes again.
				kinds[row] = 2;
				continue;
			}
		} else if (!keys.Integer()) {
			probe = ProbeAt(key_data, ki, false);
		} else {
			kinds[row] = 3; // a text key is no key of an integer table
			continue;
		}
		keys.Prefetch(probe);
		kinds[row] = 1;
	}
	for (idx_t row = 0; row < count; row++) {
		auto kind = kinds[row];
		if (kind == 0) {
			validity.SetInvalid(row);
			continue;
		}
		auto &found = answer_of(handles[handle_data.sel->get_index(row)]);
		uint32_t id = NO_KEY;
		if (kind == 1) {
			id = found.graph->keys.Find(from[row]);
		} else if (kind == 2) {
			auto text = std::to_string(UnifiedVectorFormat::GetData<int64_t>(key_data)[key_data.sel->get_index(row)]);
			id = found.graph->keys.Find(KeyProbe::Of(text.data(), text.size()));
		}
		auto at = id == NO_KEY ? -1 : found.graph->index[id];
		if (at < 0) {
			validity.SetInvalid(row);
			continue;
		}
		out[row] = found.values[static_cast<size_t>(at)];
	}
	if (count > 0 && args.AllConstant()) {
		result.SetVectorType(VectorType::CONSTANT_VECTOR);
	}
}

} // namespace

void AddGraphStreamFunctions(FunctionLists &lists) {
	vector<LogicalType> arguments {LogicalType::VARCHAR, LogicalType::BOOLEAN, LogicalType::LIST(LogicalType::DOUBLE),
	                               LogicalType::BIGINT,  LogicalType::BOOLEAN, LogicalType::INTEGER,
	                               LogicalType::ANY,     LogicalType::ANY,     LogicalType::DOUBLE};
	lists.aggregates.push_back(Collect::Function(COLLECT, arguments, LogicalType::UBIGINT, CollectFinalize, CollectBind));
	auto named = arguments;
	named.push_back(LogicalType::VARCHAR); // the collection's name, for the graphs kept between statements
	lists.aggregates.push_back(Collect::Function(COLLECT, named, LogicalType::UBIGINT, CollectFinalize, CollectBind));
	for (int part = 0; part < 3; part++) {
		arguments.push_back(LogicalType::ANY); // the edge key as the edge rows and each bridge hold it
	}
	lists.aggregates.push_back(Collect::Function(COLLECT, arguments, LogicalType::UBIGINT, CollectFinalize, CollectBind));
	auto numbered = arguments;
	arguments.push_back(LogicalType::VARCHAR);
	lists.aggregates.push_back(Collect::Function(COLLECT, arguments, LogicalType::UBIGINT, CollectFinalize, CollectBind));
	numbered.push_back(LogicalType::UBIGINT); // the handle of the node keys numbered first (lumo_graph_nodes)
	lists.aggregates.push_back(Collect::Function(COLLECT, numbered, LogicalType::UBIGINT, CollectFinalize, CollectBind));
	numbered.push_back(LogicalType::VARCHAR);
	lists.aggregates.push_back(Collect::Function(COLLECT, numbered, LogicalType::UBIGINT, CollectFinalize, CollectBind));
	lists.aggregates.push_back(
	    CollectNodes::Function(NODES, {LogicalType::ANY}, LogicalType::UBIGINT, NodesFinalize, NodesBind));
	ScalarFunction value(VALUE, {LogicalType::UBIGINT, LogicalType::ANY}, LogicalType::DOUBLE, GraphValue, ValueBind);
	value.SetStability(FunctionStability::VOLATILE);
	value.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
	lists.scalars.push_back(value);
}

} // namespace lumo
