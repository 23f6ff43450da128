// lumo: lumo_rpq_walk, the table function behind regular path queries and path traversals. Its arguments are
// constants in the compiled SQL: the pattern, selector, k, restrictor, and the SQL of the start nodes, the edges and
// the end nodes. It reads those relations on a short-lived connection to the same database (so it sees committed
// data), builds the graph, runs the path search and returns one row per path ("rpq") or per node of each path
// ("path").
#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/functions/function_util.hpp"
#include "lumo/paths/path_automaton.hpp"
#include "lumo/paths/path_search.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace lumo {

using namespace duckdb;

static const char *WALK = "lumo_rpq_walk";

namespace {

struct WalkBindData : public TableFunctionData {
	std::string regex;
	std::string selector;
	int64_t k = 0;
	std::string restrictor;
	std::string sources_sql;
	std::vector<std::string> start_values;
	std::string edges_sql;
	std::string end_sql;
	bool per_node = false;
	//! Node keys are read as BIGINT when every key column is an integer, else as VARCHAR.
	LogicalType key_type = LogicalType::VARCHAR;
};

//! The graph's node keys, sorted; a node's id is its position.
struct NodeKeys {
	bool integer = false;
	std::vector<int64_t> ints;
	std::vector<std::string> texts;

	size_t Size() const {
		return integer ? ints.size() : texts.size();
	}
	Value Get(uint32_t id) const {
		return integer ? Value::BIGINT(ints[id]) : Value(texts[id]);
	}
};

struct WalkGlobalState : public GlobalTableFunctionState {
	NodeKeys keys;
	std::vector<std::string> labels;
	//! Per edge: its label index and its value (when the relation carries one).
	std::vector<uint32_t> edge_labels;
	std::vector<Value> edge_values;
	std::vector<FoundPath> paths;
	size_t next_path = 0;
	size_t next_step = 0;
};

bool IsIntegerKey(const LogicalType &type) {
	switch (type.id()) {
	case LogicalTypeId::TINYINT:
	case LogicalTypeId::SMALLINT:
	case LogicalTypeId::INTEGER:
	case LogicalTypeId::BIGINT:
	case LogicalTypeId::UTINYINT:
	case LogicalTypeId::USMALLINT:
	case LogicalTypeId::UINTEGER:
		return true;
	default:
		return false;
	}
}

std::vector<LogicalType> PreparedTypes(Connection &con, const std::string &what, const std::string &sql) {
	CheckSingleSelect(std::string(WALK) + ": " + what, sql);
	auto prepared = con.Prepare(sql);
	if (prepared->HasError()) {
		ThrowInvalid(std::string(WALK) + ": " + what + ": " + prepared->GetError());
	}
	return prepared->GetTypes();
}

std::string ConstantText(const Value &value, const char *what) {
	if (value.IsNull()) {
		ThrowInvalid(std::string(WALK) + ": " + what + " must not be NULL");
	}
	return value.ToString();
}

unique_ptr<FunctionData> WalkBind(ClientContext &context, TableFunctionBindInput &input,
                                  vector<LogicalType> &return_types, vector<string> &names) {
	auto &in = input.inputs;
	if (in.size() != 9) {
		ThrowInvalid(std::string(WALK) + " takes 9 arguments (regex, selector, k, restrictor, sources_sql, " +
		             "start_values, edges_sql, end_sql, mode), got " + std::to_string(in.size()));
	}
	auto data = make_uniq<WalkBindData>();
	data->regex = ConstantText(in[0], "the pattern");
	data->selector = ConstantText(in[1], "the selector");
	data->k = in[2].IsNull() ? 0 : in[2].GetValue<int64_t>();
	data->restrictor = ConstantText(in[3], "the restrictor");
	data->sources_sql = in[4].IsNull() ? "" : in[4].ToString();
	if (!in[5].IsNull()) {
		for (auto &v : ListValue::GetChildren(in[5])) {
			data->start_values.push_back(ConstantText(v, "a start value"));
		}
	}
	data->edges_sql = in[6].IsNull() ? "" : in[6].ToString();
	data->end_sql = in[7].IsNull() ? "" : in[7].ToString();
	auto mode = ConstantText(in[8], "the mode");
	if (mode != "rpq" && mode != "path") {
		ThrowInvalid(std::string(WALK) + ": mode must be 'rpq' or 'path', got '" + Excerpt(mode) + "'");
	}
	data->per_node = mode == "path";
	// Check everything before any data is read.
	auto selector = ParsePathSelector(data->selector);
	ParsePathRestrictor(data->restrictor);
	bool uses_k = selector == PathSelector::ANY_K || selector == PathSelector::SHORTEST_K ||
	              selector == PathSelector::SHORTEST_K_GROUPS;
	if (uses_k && data->k < 1) {
		ThrowInvalid(std::string(WALK) + ": selector " + data->selector + " needs a positive k, got " +
		             std::to_string(data->k));
	}
	CompilePathPattern(data->regex);

	Connection con(*context.db);
	bool integer = true;
	bool any_typed = false;
	if (!data->edges_sql.empty()) {
		auto types = PreparedTypes(con, "edges_sql", data->edges_sql);
		if (types.size() != 4) {
			ThrowInvalid(std::string(WALK) + ": edges_sql must return (source, target, label, value), got " +
			             std::to_string(types.size()) + " columns");
		}
		integer = IsIntegerKey(types[0]) && IsIntegerKey(types[1]);
		any_typed = true;
	}
	for (auto *sql : {&data->sources_sql, &data->end_sql}) {
		if (sql->empty()) {
			continue;
		}
		auto types = PreparedTypes(con, sql == &data->sources_sql ? "sources_sql" : "end_sql", *sql);
		if (types.size() != 1) {
			ThrowInvalid(std::string(WALK) + ": the start and end queries must return one key column, got " +
			             std::to_string(types.size()));
		}
		integer = integer && IsIntegerKey(types[0]);
		any_typed = true;
	}
	if (!any_typed) {
		integer = false;
	}
	data->key_type = integer ? LogicalType::BIGINT : LogicalType::VARCHAR;
	auto key = data->key_type;
	if (data->per_node) {
		names = {"path_id", "step", "length", "node_id", "fidx", "field_1", "src", "dst"};
		return_types = {LogicalType::BIGINT, LogicalType::BIGINT, LogicalType::BIGINT, key,
		                LogicalType::BIGINT, LogicalType::VARCHAR, key,                key};
	} else {
		names = {"path_id", "length", "src", "dst", "nodes", "labels", "group_num", "rank_num"};
		return_types = {LogicalType::BIGINT, LogicalType::BIGINT, key, key, LogicalType::LIST(key),
		                LogicalType::LIST(LogicalType::VARCHAR), LogicalType::BIGINT, LogicalType::BIGINT};
	}
	return std::move(data);
}

//! Reads the rows of `sql` with its key columns cast to the key type; calls `row` with the chunk and row index.
template <class F>
void ReadRows(Connection &con, const std::string &what, const std::string &sql, F row) {
	auto result = RunChecked(con, std::string(WALK) + ": " + what, sql);
	for (auto &chunk : result->Collection().Chunks()) {
		chunk.Flatten();
		for (idx_t i = 0; i < chunk.size(); i++) {
			row(chunk, i);
		}
	}
}

struct KeyReader {
	bool integer;
	std::vector<int64_t> ints;
	std::vector<std::string> texts;

	//! Appends the key at (column, row); false when it is NULL.
	bool Add(DataChunk &chunk, idx_t column, idx_t row) {
		auto &vec = chunk.data[column];
		if (FlatVector::IsNull(vec, row)) {
			return false;
		}
		if (integer) {
			ints.push_back(FlatVector::GetData<int64_t>(vec)[row]);
		} else {
			texts.push_back(FlatVector::GetData<string_t>(vec)[row].GetString());
		}
		return true;
	}
	size_t Size() const {
		return integer ? ints.size() : texts.size();
	}
};

uint32_t IdOf(const NodeKeys &keys, const KeyReader &reader, size_t i) {
	if (keys.integer) {
		return static_cast<uint32_t>(std::lower_bound(keys.ints.begin(), keys.ints.end(), reader.ints[i]) -
		                             keys.ints.begin());
	}
	return static_cast<uint32_t>(std::lower_bound(keys.texts.begin(), keys.texts.end(), reader.texts[i]) -
	                             keys.texts.begin());
}

uint64_t ReadLimit(ClientContext &context, const char *name, uint64_t fallback) {
	Value value;
	if (context.TryGetCurrentSetting(name, value) && !value.IsNull()) {
		auto v = value.GetValue<int64_t>();
		if (v > 0) {
			return static_cast<uint64_t>(v);
		}
	}
	return fallback;
}

unique_ptr<GlobalTableFunctionState> WalkInit(ClientContext &context, TableFunctionInitInput &input) {
	auto &data = input.bind_data->Cast<WalkBindData>();
	auto state = make_uniq<WalkGlobalState>();
	auto automaton = CompilePathPattern(data.regex);
	bool integer = data.key_type.id() == LogicalTypeId::BIGINT;
	auto type_name = integer ? std::string("BIGINT") : std::string("VARCHAR");
	Connection con(*context.db);

	KeyReader edge_src {integer, {}, {}}, edge_dst {integer, {}, {}}, starts {integer, {}, {}},
	    ends {integer, {}, {}};
	std::vector<uint32_t> labels;
	std::vector<Value> values;
	std::map<std::string, uint32_t> label_ids;
	for (size_t i = 0; i < automaton.labels.size(); i++) {
		label_ids[automaton.labels[i]] = static_cast<uint32_t>(i);
	}
	if (!data.edges_sql.empty()) {
		auto sql = "select CAST(s AS " + type_name + "), CAST(d AS " + type_name +
		           "), CAST(l AS VARCHAR), CAST(v AS VARCHAR) from (" + data.edges_sql + ") AS e(s, d, l, v)";
		ReadRows(con, "edges_sql", sql, [&](DataChunk &chunk, idx_t row) {
			auto &label_vec = chunk.data[2];
			if (FlatVector::IsNull(label_vec, row)) {
				return;
			}
			auto label = label_ids.find(FlatVector::GetData<string_t>(label_vec)[row].GetString());
			if (label == label_ids.end()) {
				return; // a relation whose label the pattern does not use
			}
			if (FlatVector::IsNull(chunk.data[0], row) || FlatVector::IsNull(chunk.data[1], row)) {
				return;
			}
			edge_src.Add(chunk, 0, row);
			edge_dst.Add(chunk, 1, row);
			labels.push_back(label->second);
			values.push_back(chunk.data[3].GetValue(row));
		});
	}
	auto read_keys = [&](const std::string &what, const std::string &body, KeyReader &reader) {
		auto sql = "select CAST(k AS " + type_name + ") from (" + body + ") AS q(k)";
		ReadRows(con, what, sql, [&](DataChunk &chunk, idx_t row) { reader.Add(chunk, 0, row); });
	};
	if (!data.sources_sql.empty()) {
		read_keys("sources_sql", data.sources_sql, starts);
	}
	for (auto &text : data.start_values) {
		Value cast;
		std::string error;
		if (!Value(text).DefaultTryCastAs(data.key_type, cast, &error)) {
			ThrowInvalid(std::string(WALK) + ": start value '" + Excerpt(text) + "' is not a " + type_name + " key");
		}
		if (integer) {
			starts.ints.push_back(cast.GetValue<int64_t>());
		} else {
			starts.texts.push_back(cast.ToString());
		}
	}
	bool restrict_ends = !data.end_sql.empty();
	if (restrict_ends) {
		read_keys("end_sql", data.end_sql, ends);
	}

	// Node ids in key order.
	auto &keys = state->keys;
	keys.integer = integer;
	if (integer) {
		for (auto *r : {&edge_src, &edge_dst, &starts}) {
			keys.ints.insert(keys.ints.end(), r->ints.begin(), r->ints.end());
		}
		std::sort(keys.ints.begin(), keys.ints.end());
		keys.ints.erase(std::unique(keys.ints.begin(), keys.ints.end()), keys.ints.end());
	} else {
		for (auto *r : {&edge_src, &edge_dst, &starts}) {
			keys.texts.insert(keys.texts.end(), r->texts.begin(), r->texts.end());
		}
		std::sort(keys.texts.begin(), keys.texts.end());
		keys.texts.erase(std::unique(keys.texts.begin(), keys.texts.end()), keys.texts.end());
	}
	size_t node_count = keys.Size();
	if (node_count >= 0xFFFFFFF0u) {
		ThrowInvalid(std::string(WALK) + ": graph too large");
	}

	// Edges, without repeats, in (source, label, target) order.
	struct RawEdge {
		uint32_t src, label, dst, value;
	};
	std::vector<RawEdge> raw;
	raw.reserve(labels.size());
	std::vector<Value> distinct_values;
	std::map<std::string, uint32_t> value_ids;
	for (size_t i = 0; i < labels.size(); i++) {
		uint32_t value_id = 0xFFFFFFFFu;
		if (!values[i].IsNull()) {
			auto text = values[i].ToString();
			auto it = value_ids.find(text);
			if (it == value_ids.end()) {
				it = value_ids.emplace(text, static_cast<uint32_t>(distinct_values.size())).first;
				distinct_values.push_back(values[i]);
			}
			value_id = it->second;
		}
		raw.push_back(RawEdge {IdOf(keys, edge_src, i), labels[i], IdOf(keys, edge_dst, i), value_id});
	}
	std::sort(raw.begin(), raw.end(), [](const RawEdge &a, const RawEdge &b) {
		return std::tie(a.src, a.label, a.dst, a.value) < std::tie(b.src, b.label, b.dst, b.value);
	});
	raw.erase(std::unique(raw.begin(), raw.end(),
	                      [](const RawEdge &a, const RawEdge &b) {
		                      return a.src == b.src && a.label == b.label && a.dst == b.dst && a.value == b.value;
	                      }),
	          raw.end());
	PathGraph graph;
	graph.node_count = node_count;
	graph.offsets.assign(node_count + 1, 0);
	graph.edges.reserve(raw.size());
	for (uint32_t i = 0; i < raw.size(); i++) {
		graph.offsets[raw[i].src + 1]++;
		graph.edges.push_back(PathGraph::Edge {raw[i].dst, raw[i].label, i});
		state->edge_labels.push_back(raw[i].label);
		state->edge_values.push_back(raw[i].value == 0xFFFFFFFFu ? Value(LogicalType::VARCHAR)
		                                                         : distinct_values[raw[i].value]);
	}
	for (size_t u = 0; u < node_count; u++) {
		graph.offsets[u + 1] += graph.offsets[u];
	}

	PathSearchRequest request;
	request.selector = ParsePathSelector(data.selector);
	request.restrictor = ParsePathRestrictor(data.restrictor);
	request.k = data.k;
	request.limits.max_paths = ReadLimit(context, "lumo_max_paths", request.limits.max_paths);
	request.limits.max_length = ReadLimit(context, "lumo_max_path_length", request.limits.max_length);
	for (size_t i = 0; i < starts.Size(); i++) {
		request.sources.push_back(IdOf(keys, starts, i));
	}
	std::sort(request.sources.begin(), request.sources.end());
	request.sources.erase(std::unique(request.sources.begin(), request.sources.end()), request.sources.end());
	if (restrict_ends) {
		request.targets.assign(node_count, false);
		for (size_t i = 0; i < ends.Size(); i++) {
			bool present = integer ? std::binary_search(keys.ints.begin(), keys.ints.end(), ends.ints[i])
			                       : std::binary_search(keys.texts.begin(), keys.texts.end(), ends.texts[i]);
			if (present) {
				request.targets[IdOf(keys, ends, i)] = true;
			}
		}
	}
	state->labels = automaton.labels;
	state->paths = SearchPaths(graph, automaton, request);
	return std::move(state);
}

void WalkScan(ClientContext &context, TableFunctionInput &input, DataChunk &output) {
	auto &data = input.bind_data->Cast<WalkBindData>();
	auto &state = input.global_state->Cast<WalkGlobalState>();
	idx_t count = 0;
	while (count < STANDARD_VECTOR_SIZE && state.next_path < state.paths.size()) {
		auto &path = state.paths[state.next_path];
		auto path_id = Value::BIGINT(static_cast<int64_t>(state.next_path + 1));
		auto length = Value::BIGINT(static_cast<int64_t>(path.edges.size()));
		auto src = state.keys.Get(path.source);
		auto dst = state.keys.Get(path.target);
		if (data.per_node) {
			auto step = state.next_step;
			output.SetValue(0, count, path_id);
			output.SetValue(1, count, Value::BIGINT(static_cast<int64_t>(step)));
			output.SetValue(2, count, length);
			output.SetValue(3, count, state.keys.Get(path.nodes[step]));
			output.SetValue(4, count, step == 0 ? Value(LogicalType::BIGINT) : Value::BIGINT(static_cast<int64_t>(step)));
			output.SetValue(5, count, step == 0 ? Value(LogicalType::VARCHAR) : state.edge_values[path.edges[step - 1]]);
			output.SetValue(6, count, src);
			output.SetValue(7, count, dst);
			count++;
			if (++state.next_step >= path.nodes.size()) {
				state.next_step = 0;
				state.next_path++;
			}
			continue;
		}
		vector<Value> nodes, labels;
		for (auto n : path.nodes) {
			nodes.push_back(state.keys.Get(n));
		}
		for (auto e : path.edges) {
			labels.push_back(Value(state.labels[state.edge_labels[e]]));
		}
		output.SetValue(0, count, path_id);
		output.SetValue(1, count, length);
		output.SetValue(2, count, src);
		output.SetValue(3, count, dst);
		output.SetValue(4, count, Value::LIST(data.key_type, std::move(nodes)));
		output.SetValue(5, count, Value::LIST(LogicalType::VARCHAR, std::move(labels)));
		output.SetValue(6, count, Value::BIGINT(path.group));
		output.SetValue(7, count, Value::BIGINT(path.rank));
		count++;
		state.next_path++;
	}
	output.SetCardinality(count);
}

} // namespace

void AddPathFunctions(FunctionLists &lists) {
	TableFunction walk(WALK,
	                   {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::BIGINT, LogicalType::VARCHAR,
	                    LogicalType::VARCHAR, LogicalType::LIST(LogicalType::VARCHAR), LogicalType::VARCHAR,
	                    LogicalType::VARCHAR, LogicalType::VARCHAR},
	                   WalkScan, WalkBind, WalkInit);
	lists.tables.push_back(walk);
}

} // namespace lumo
