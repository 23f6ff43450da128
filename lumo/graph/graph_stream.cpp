// lumo: the streamed road of the graph engines. The aggregate lumo_graph_collect reads the node keys and the edges
// straight from the caller's plan (so the run sees what the caller's statement sees, its open transaction included),
// numbers the nodes itself, runs the algorithm and keeps the answer with the connection for the length of the query;
// the scalar lumo_graph_value then gives each node's value by its key. Each of DuckDB's threads numbers the keys of
// its own rows in a dictionary of its own; the dictionaries meet once per thread, and the nodes are numbered in key
// order at the end, so the engines see one graph whatever order the rows came in.
#include "lumo/common/error.hpp"
#include "lumo/common/query_answers.hpp"
#include "lumo/functions/function_util.hpp"
#include "lumo/graph/graph_engine.hpp"

#include "duckdb/common/types/hash.hpp"
#include "duckdb/execution/expression_executor.hpp"
#include "duckdb/function/aggregate_function.hpp"
#include "duckdb/main/client_context_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace lumo {

using namespace duckdb;

namespace {

const char *COLLECT = "lumo_graph_collect";
const char *VALUE = "lumo_graph_value";
constexpr uint32_t NO_ID = 0xFFFFFFFFu;

//! Distinct keys, integers or texts, numbered in the order first seen; open addressing with linear probing. Each
//! slot holds the key's number, 24 bits of its hash, its length and its first eight bytes (an integer key whole), so
//! that most probes never read the stored key; Prefetch lets a batch of probes wait for memory together.
class KeyDictionary {
public:
	//! A key as probed: its hash, the slot word and the length byte it must match, and the text itself.
	struct Probe {
		uint64_t hash;
		uint64_t word;
		uint64_t head;
		const char *data;
		size_t size;
	};

	explicit KeyDictionary(bool integer) : integer(integer), slots(1 << 16) {
	}

	bool Integer() const {
		return integer;
	}
	size_t Size() const {
		return count;
	}

	static Probe Of(int64_t key) {
		Probe p;
		p.hash = Mix(static_cast<uint64_t>(key));
		p.word = static_cast<uint64_t>(key);
		p.head = Head(p.hash, 0);
		p.data = nullptr;
		p.size = 0;
		return p;
	}
	static Probe Of(const char *data, size_t size) {
		Probe p;
		p.word = 0;
		std::memcpy(&p.word, data, std::min<size_t>(size, 8));
		// A key of at most eight bytes is its word and length; a longer one is hashed whole.
		p.hash = Mix(size <= 8 ? p.word ^ (static_cast<uint64_t>(size) << 59) ^ 0x9E3779B97F4A7C15ULL
		                       : duckdb::Hash(data, size));
		p.head = Head(p.hash, size);
		p.data = data;
		p.size = size;
		return p;
	}
	void Prefetch(const Probe &p) const {
		__builtin_prefetch(&slots[static_cast<size_t>(p.hash) & (slots.size() - 1)]);
	}
	uint32_t Insert(const Probe &p) {
		auto slot = Find(p);
		if (slots[slot].head != EMPTY) {
			return Id(slots[slot].head);
		}
		if (count >= NO_ID - 1) {
			ThrowInvalid("graph algorithms take at most 4294967294 distinct node keys");
		}
		auto id = static_cast<uint32_t>(count++);
		if (integer) {
			ints.push_back(static_cast<int64_t>(p.word));
		} else {
			offsets.push_back(bytes.size());
			bytes.insert(bytes.end(), p.data, p.data + p.size);
		}
		hashes.push_back(p.hash);
		slots[slot] = {p.head | id, p.word};
		if (count * 2 > slots.size()) {
			Grow();
		}
		return id;
	}
	uint32_t Lookup(const Probe &p) const {
		auto &slot = slots[Find(p)];
		return slot.head == EMPTY ? NO_ID : Id(slot.head);
	}
	//! The key numbered `id` of another dictionary, as a probe of this one.
	Probe ProbeOf(const KeyDictionary &other, uint32_t id) const {
		if (other.integer) {
			return Of(other.ints[id]);
		}
		auto text = other.Text(id);
		return Of(text.first, text.second);
	}
	//! Whether the key numbered `a` sorts before the key numbered `b` (texts byte by byte, as DuckDB orders them).
	bool Before(uint32_t a, uint32_t b) const {
		if (integer) {
			return ints[a] < ints[b];
		}
		auto x = Text(a), y = Text(b);
		auto common = std::min(x.second, y.second);
		auto order = common == 0 ? 0 : std::memcmp(x.first, y.first, common);
		return order != 0 ? order < 0 : x.second < y.second;
	}

private:
	struct Slot {
		uint64_t head = EMPTY;
		uint64_t word = 0;
	};
	static constexpr uint64_t EMPTY = ~uint64_t(0);
	static constexpr uint64_t ID_BITS = 0xFFFFFFFFULL;

	static uint64_t Mix(uint64_t h) {
		h ^= h >> 33;
		h *= 0xff51afd7ed558ccdULL;
		h ^= h >> 33;
		h *= 0xc4ceb9fe1a85ec53ULL;
		h ^= h >> 33;
		return h;
	}
	//! 24 bits of the hash and the length (255 for any longer key) above the 32 bits of the number.
	static uint64_t Head(uint64_t hash, size_t size) {
		return ((hash >> 40) << 40) | (static_cast<uint64_t>(std::min<size_t>(size, 255)) << 32);
	}
	static uint32_t Id(uint64_t head) {
		return static_cast<uint32_t>(head & ID_BITS);
	}
	std::pair<const char *, size_t> Text(uint32_t id) const {
		auto start = offsets[id];
		auto end = id + 1 < offsets.size() ? offsets[id + 1] : bytes.size();
		return {bytes.data() + start, end - start};
	}
	bool Same(const Slot &slot, const Probe &p) const {
		if ((slot.head & ~ID_BITS) != p.head || slot.word != p.word) {
			return false;
		}
		if (integer || p.size <= 8) {
			return true;
		}
		auto text = Text(Id(slot.head));
		return text.second == p.size && std::memcmp(text.first, p.data, p.size) == 0;
	}
	size_t Find(const Probe &p) const {
		auto mask = slots.size() - 1;
		for (auto at = static_cast<size_t>(p.hash) & mask;; at = (at + 1) & mask) {
			auto &slot = slots[at];
			if (slot.head == EMPTY || Same(slot, p)) {
				return at;
			}
		}
	}
	void Grow() {
		std::vector<Slot> bigger(slots.size() * 2);
		auto mask = bigger.size() - 1;
		for (auto &slot : slots) {
			if (slot.head == EMPTY) {
				continue;
			}
			auto at = static_cast<size_t>(hashes[Id(slot.head)]) & mask;
			while (bigger[at].head != EMPTY) {
				at = (at + 1) & mask;
			}
			bigger[at] = slot;
		}
		slots.swap(bigger);
	}

	bool integer;
	size_t count = 0;
	std::vector<int64_t> ints;
	//! Texts end to end; key `id` starts at offsets[id].
	std::vector<char> bytes;
	std::vector<size_t> offsets;
	std::vector<uint64_t> hashes;
	std::vector<Slot> slots;
};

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

	unique_ptr<FunctionData> Copy() const override {
		return make_uniq<CollectBindData>(*this);
	}
	bool Equals(const FunctionData &other_p) const override {
		auto &other = other_p.Cast<CollectBindData>();
		return algorithm == other.algorithm && directed == other.directed && params == other.params &&
		       seed == other.seed && weighted == other.weighted && integer == other.integer;
	}
};

//! What one thread has read: its keys, the node rows and the edges as numbers of its dictionary.
struct Collected {
	explicit Collected(bool integer) : keys(integer) {
	}
	KeyDictionary keys;
	std::vector<uint32_t> nodes;
	std::vector<uint32_t> src, dst;
	std::vector<double> weight;
};

struct CollectState {
	Collected *collected;
};

//! One run's answer: the keys, each key's node index (-1 for an edge end that is no node), a value per node.
struct GraphAnswer {
	explicit GraphAnswer(KeyDictionary keys) : keys(std::move(keys)) {
	}
	KeyDictionary keys;
	std::vector<int64_t> index;
	std::vector<double> values;
};

//! The answers of the connection's running query, by handle; dropped when the query ends.
QueryAnswers<GraphAnswer> &Store(ClientContext &context) {
	return ConnectionAnswers<GraphAnswer>(context, "lumo_graph_answers");
}

Value Constant(ClientContext &context, Expression &expr, const LogicalType &type, const char *what) {
	if (!expr.IsFoldable()) {
		ThrowInvalid(std::string(COLLECT) + ": " + what + " must be a constant");
	}
	auto value = ExpressionExecutor::EvaluateScalar(context, expr);
	if (value.IsNull()) {
		ThrowInvalid(std::string(COLLECT) + ": " + what + " must not be NULL");
	}
	Value cast;
	std::string error;
	if (!value.DefaultTryCastAs(type, cast, &error)) {
		ThrowInvalid(std::string(COLLECT) + ": " + what + " must be a " + type.ToString());
	}
	return cast;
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
// source key (the node's key for a node row), target key, weight.
unique_ptr<FunctionData> CollectBind(ClientContext &context, AggregateFunction &function,
                                     vector<unique_ptr<Expression>> &arguments) {
	if (arguments.size() != 9) {
		ThrowInvalid(std::string(COLLECT) + " takes 9 arguments, got " + std::to_string(arguments.size()));
	}
	auto data = make_uniq<CollectBindData>();
	data->algorithm = Constant(context, *arguments[0], LogicalType::VARCHAR, "the algorithm").ToString();
	data->directed = Constant(context, *arguments[1], LogicalType::BOOLEAN, "the directed flag").GetValue<bool>();
	auto params = Constant(context, *arguments[2], LogicalType::LIST(LogicalType::DOUBLE), "the parameters");
	for (auto &v : ListValue::GetChildren(params)) {
		if (v.IsNull()) {
			ThrowInvalid(std::string(COLLECT) + ": parameters must not be NULL");
		}
		data->params.push_back(v.GetValue<double>());
	}
	auto seed = Constant(context, *arguments[3], LogicalType::BIGINT, "the seed").GetValue<int64_t>();
	if (seed < 0) {
		ThrowInvalid(std::string(COLLECT) + ": the seed must not be negative");
	}
	data->seed = static_cast<uint64_t>(seed);
	data->weighted = Constant(context, *arguments[4], LogicalType::BOOLEAN, "the weighted flag").GetValue<bool>();
	data->degree = DegreeOf(data->algorithm, data->degree_weights);
	if (data->degree == DegreeKind::NONE) {
		CheckGraphParameters(data->algorithm, data->params); // refuses an unknown algorithm too
	} else if (!data->params.empty()) {
		ThrowInvalid(data->algorithm + " takes no parameters");
	}
	data->context = &context;
	data->integer = IsIntegerKey(arguments[6]->return_type) && IsIntegerKey(arguments[7]->return_type);
	auto key = data->integer ? LogicalType::BIGINT : LogicalType::VARCHAR;
	function.arguments[6] = key;
	function.arguments[7] = key;
	function.return_type = LogicalType::UBIGINT;
	return std::move(data);
}

idx_t CollectSize(const AggregateFunction &) {
	return sizeof(CollectState);
}

void CollectInitialize(const AggregateFunction &, data_ptr_t state) {
	reinterpret_cast<CollectState *>(state)->collected = nullptr;
}

Collected &Of(CollectState &state, bool integer) {
	if (!state.collected) {
		state.collected = new Collected(integer);
	}
	return *state.collected;
}

template <class STATE_OF>
void CollectRows(Vector inputs[], AggregateInputData &input_data, idx_t count, STATE_OF state_of) {
	auto &bind = input_data.bind_data->Cast<CollectBindData>();
	UnifiedVectorFormat tags, srcs, dsts, weights;
	inputs[5].ToUnifiedFormat(count, tags);
	inputs[6].ToUnifiedFormat(count, srcs);
	inputs[7].ToUnifiedFormat(count, dsts);
	inputs[8].ToUnifiedFormat(count, weights);
	auto tag_data = UnifiedVectorFormat::GetData<int32_t>(tags);
	auto weight_data = UnifiedVectorFormat::GetData<double>(weights);
	auto probe = [&](UnifiedVectorFormat &format, idx_t index) {
		if (bind.integer) {
			return KeyDictionary::Of(UnifiedVectorFormat::GetData<int64_t>(format)[index]);
		}
		auto &text = UnifiedVectorFormat::GetData<string_t>(format)[index];
		return KeyDictionary::Of(text.GetData(), text.GetSize());
	};
	// First every key's hash, with its slot fetched ahead; then the inserts, which find their slots in cache. The
	// buffers stay with the thread from chunk to chunk.
	static thread_local std::vector<KeyDictionary::Probe> from, to;
	static thread_local std::vector<uint8_t> kind; // 0 skipped, 1 a node, 2 an edge
	if (from.size() < count) {
		from.resize(count);
		to.resize(count);
	}
	kind.assign(count, 0);
	Collected *single = nullptr;
	for (idx_t i = 0; i < count; i++) {
		auto t = tags.sel->get_index(i);
		auto s = srcs.sel->get_index(i);
		if (!tags.validity.RowIsValid(t) || !srcs.validity.RowIsValid(s)) {
			continue; // a node without a key, or an edge without its source
		}
		auto &c = Of(state_of(i), bind.integer);
		single = &c;
		from[i] = probe(srcs, s);
		c.keys.Prefetch(from[i]);
		if (tag_data[t] == 1) {
			kind[i] = 1;
			continue;
		}
		auto d = dsts.sel->get_index(i);
		if (!dsts.validity.RowIsValid(d)) {
			continue;
		}
		to[i] = probe(dsts, d);
		c.keys.Prefetch(to[i]);
		kind[i] = 2;
	}
	if (!single) {
		return;
	}
	for (idx_t i = 0; i < count; i++) {
		if (kind[i] == 0) {
			continue;
		}
		auto &c = *state_of(i).collected;
		if (kind[i] == 1) {
			c.nodes.push_back(c.keys.Insert(from[i]));
			continue;
		}
		c.src.push_back(c.keys.Insert(from[i]));
		c.dst.push_back(c.keys.Insert(to[i]));
		if (bind.weighted) {
			auto w = weights.sel->get_index(i);
			c.weight.push_back(weights.validity.RowIsValid(w) ? weight_data[w] : 1.0);
		}
	}
}

void CollectUpdate(Vector inputs[], AggregateInputData &input_data, idx_t, Vector &states, idx_t count) {
	UnifiedVectorFormat sdata;
	states.ToUnifiedFormat(count, sdata);
	auto state_ptrs = UnifiedVectorFormat::GetData<CollectState *>(sdata);
	CollectRows(inputs, input_data, count,
	            [&](idx_t i) -> CollectState & { return *state_ptrs[sdata.sel->get_index(i)]; });
}

void CollectSimpleUpdate(Vector inputs[], AggregateInputData &input_data, idx_t, data_ptr_t state, idx_t count) {
	auto &single = *reinterpret_cast<CollectState *>(state);
	CollectRows(inputs, input_data, count, [&](idx_t) -> CollectState & { return single; });
}

void CollectCombine(Vector &source, Vector &target, AggregateInputData &, idx_t count) {
	auto sources = FlatVector::GetData<CollectState *>(source);
	auto targets = FlatVector::GetData<CollectState *>(target);
	for (idx_t i = 0; i < count; i++) {
		auto from = sources[i]->collected;
		if (!from) {
			continue;
		}
		if (!targets[i]->collected) {
			targets[i]->collected = from;
			sources[i]->collected = nullptr;
			continue;
		}
		auto &to = *targets[i]->collected;
		std::vector<uint32_t> renumber(from->keys.Size());
		for (uint32_t id = 0; id < renumber.size(); id++) {
			renumber[id] = to.keys.Insert(to.keys.ProbeOf(from->keys, id));
		}
		for (auto id : from->nodes) {
			to.nodes.push_back(renumber[id]);
		}
		to.src.reserve(to.src.size() + from->src.size());
		to.dst.reserve(to.dst.size() + from->dst.size());
		for (size_t e = 0; e < from->src.size(); e++) {
			to.src.push_back(renumber[from->src[e]]);
			to.dst.push_back(renumber[from->dst[e]]);
		}
		to.weight.insert(to.weight.end(), from->weight.begin(), from->weight.end());
	}
}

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

//! Numbers the nodes in key order, keeps the edges whose two ends are nodes, and runs the algorithm.
std::shared_ptr<GraphAnswer> Answer(const CollectBindData &bind, Collected &in) {
	auto answer = std::make_shared<GraphAnswer>(std::move(in.keys));
	auto &keys = answer->keys;
	std::vector<uint32_t> order;
	{
		std::vector<bool> is_node(keys.Size(), false);
		for (auto id : in.nodes) {
			if (!is_node[id]) {
				is_node[id] = true;
				order.push_back(id);
			}
		}
	}
	std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys.Before(a, b); });
	auto &index = answer->index;
	index.assign(keys.Size(), -1);
	for (size_t position = 0; position < order.size(); position++) {
		index[order[position]] = static_cast<int64_t>(position);
	}
	auto num_nodes = static_cast<int64_t>(order.size());
	GraphEdgeArrays edges;
	edges.src.reserve(in.src.size());
	edges.dst.reserve(in.src.size());
	for (size_t e = 0; e < in.src.size(); e++) {
		auto s = index[in.src[e]], d = index[in.dst[e]];
		if (s < 0 || d < 0) {
			continue; // an edge to a key that is no node is no edge
		}
		edges.src.push_back(s);
		edges.dst.push_back(d);
		if (bind.weighted) {
			auto w = in.weight[e];
			if (!std::isfinite(w)) {
				ThrowInvalid("graph edge weights must be finite numbers, found " + Shown(w));
			}
			edges.weight.push_back(w);
		}
	}
	std::vector<uint32_t>().swap(in.src);
	std::vector<uint32_t>().swap(in.dst);
	std::vector<double>().swap(in.weight);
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

void CollectFinalize(Vector &states, AggregateInputData &input_data, Vector &result, idx_t count, idx_t offset) {
	auto &bind = input_data.bind_data->Cast<CollectBindData>();
	UnifiedVectorFormat sdata;
	states.ToUnifiedFormat(count, sdata);
	auto state_ptrs = UnifiedVectorFormat::GetData<CollectState *>(sdata);
	auto &store = Store(*bind.context);
	auto handles = FlatVector::GetData<uint64_t>(result);
	for (idx_t i = 0; i < count; i++) {
		auto &state = *state_ptrs[sdata.sel->get_index(i)];
		Collected empty(bind.integer);
		std::shared_ptr<GraphAnswer> answer;
		try {
			answer = Answer(bind, state.collected ? *state.collected : empty);
		} catch (std::length_error &) {
			ThrowInvalid("graph algorithm " + bind.algorithm + ": the graph is too large to hold in memory");
		} catch (std::bad_alloc &) {
			ThrowInvalid("graph algorithm " + bind.algorithm + ": the graph is too large to hold in memory");
		}
		handles[offset + i] = store.Keep(std::move(answer));
	}
}

void CollectDestroy(Vector &states, AggregateInputData &, idx_t count) {
	auto state_ptrs = FlatVector::GetData<CollectState *>(states);
	for (idx_t i = 0; i < count; i++) {
		delete state_ptrs[i]->collected;
		state_ptrs[i]->collected = nullptr;
	}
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
	for (idx_t row = 0; row < count; row++) {
		auto hi = handle_data.sel->get_index(row);
		auto ki = key_data.sel->get_index(row);
		if (!handle_data.validity.RowIsValid(hi) || !key_data.validity.RowIsValid(ki)) {
			validity.SetInvalid(row);
			continue;
		}
		if (!answer || handles[hi] != current) {
			current = handles[hi];
			answer = Store(context).Find(current);
			if (!answer) {
				ThrowInvalid(std::string(VALUE) + ": " + std::to_string(current) + " is not one of this query's runs");
			}
		}
		auto &keys = answer->keys;
		uint32_t id = NO_ID;
		if (integer_keys) {
			auto key = UnifiedVectorFormat::GetData<int64_t>(key_data)[ki];
			if (keys.Integer()) {
				id = keys.Lookup(KeyDictionary::Of(key));
			} else {
				auto text = std::to_string(key);
				id = keys.Lookup(KeyDictionary::Of(text.data(), text.size()));
			}
		} else if (!keys.Integer()) {
			auto &text = UnifiedVectorFormat::GetData<string_t>(key_data)[ki];
			id = keys.Lookup(KeyDictionary::Of(text.GetData(), text.GetSize()));
		}
		auto at = id == NO_ID ? -1 : answer->index[id];
		if (at < 0) {
			validity.SetInvalid(row);
			continue;
		}
		out[row] = answer->values[static_cast<size_t>(at)];
	}
	if (count > 0 && args.AllConstant()) {
		result.SetVectorType(VectorType::CONSTANT_VECTOR);
	}
}

} // namespace

void AddGraphStreamFunctions(FunctionLists &lists) {
	AggregateFunction collect(COLLECT,
	                          {LogicalType::VARCHAR, LogicalType::BOOLEAN, LogicalType::LIST(LogicalType::DOUBLE),
	                           LogicalType::BIGINT, LogicalType::BOOLEAN, LogicalType::INTEGER, LogicalType::ANY,
	                           LogicalType::ANY, LogicalType::DOUBLE},
	                          LogicalType::UBIGINT, CollectSize, CollectInitialize, CollectUpdate, CollectCombine,
	                          CollectFinalize, FunctionNullHandling::SPECIAL_HANDLING, CollectSimpleUpdate, CollectBind,
	                          CollectDestroy);
	lists.aggregates.push_back(collect);
	ScalarFunction value(VALUE, {LogicalType::UBIGINT, LogicalType::ANY}, LogicalType::DOUBLE, GraphValue, ValueBind);
	value.SetStability(FunctionStability::VOLATILE);
	value.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
	lists.scalars.push_back(value);
}

} // namespace lumo
