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
static constexpr uint32_t NO_VALUE = 0xFFFFFFFFu;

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
	//! Per edge: its label index and its value's index in `values` (NO_VALUE when the relation carries none).
	std::vector<uint32_t> edge_labels;
	std::vector<uint32_t> edge_values;
	std::vector<std::string> values;
	std::vector<FoundPath> paths;
	//! The walk's columns that the query reads, in output order (DuckDB pushes the projection down).
	std::vector<column_t> columns;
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
	state->columns = input.column_ids;
	auto automaton = CompilePathPattern(data.regex);
	bool integer = data.key_type.id() == LogicalTypeId::BIGINT;
	auto type_name = integer ? std::string("BIGINT") : std::string("VARCHAR");
	Connection con(*context.db);

	KeyReader edge_src {integer, {}, {}}, edge_dst {integer, {}, {}}, starts {integer, {}, {}},
	    ends {integer, {}, {}};
	std::vector<uint32_t> labels;
	std::vector<uint32_t> edge_value_ids;
	std::unordered_map<std::string, uint32_t> value_ids;
	auto &value_texts = state->values;
	if (!data.edges_sql.empty()) {
		auto sql = "select CAST(s AS " + type_name + "), CAST(d AS " + type_name +
		           "), CAST(l AS VARCHAR), CAST(v AS VARCHAR) from (" + data.edges_sql + ") AS e(s, d, l, v)";
		ReadRows(con, "edges_sql", sql, [&](DataChunk &chunk, idx_t row) {
			auto &label_vec = chunk.data[2];
			if (FlatVector::IsNull(label_vec, row) || FlatVector::IsNull(chunk.data[0], row) ||
			    FlatVector::IsNull(chunk.data[1], row)) {
				return;
			}
			// Labels are few: compare in place rather than building a string per edge.
			auto text = FlatVector::GetData<string_t>(label_vec)[row];
			int64_t label = -1;
			for (size_t i = 0; i < automaton.labels.size() && label < 0; i++) {
				auto &candidate = automaton.labels[i];
				if (candidate.size() == text.GetSize() &&
				    (candidate.empty() || memcmp(candidate.data(), text.GetData(), candidate.size()) == 0)) {
					label = static_cast<int64_t>(i);
				}
			}
			if (label < 0) {
				return; // a relation whose label the pattern does not use
			}
			edge_src.Add(chunk, 0, row);
			edge_dst.Add(chunk, 1, row);
			labels.push_back(static_cast<uint32_t>(label));
			auto &value_vec = chunk.data[3];
			uint32_t value_id = NO_VALUE;
			if (!FlatVector::IsNull(value_vec, row)) {
				auto value = FlatVector::GetData<string_t>(value_vec)[row].GetString();
				auto it = value_ids.find(value);
				if (it == value_ids.end()) {
					it = value_ids.emplace(value, static_cast<uint32_t>(value_texts.size())).first;
					value_texts.push_back(value);
				}
				value_id = it->second;
			}
			edge_value_ids.push_back(value_id);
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

	// Node ids in key order: keys are first numbered as met (one hash look-up each), then renumbered by sorting the
	// distinct keys alone.
	auto &keys = state->keys;
	keys.integer = integer;
	std::unordered_map<int64_t, uint32_t> int_ids;
	std::unordered_map<std::string, uint32_t> text_ids;
	for (auto *r : {&edge_src, &edge_dst, &starts}) {
		for (size_t i = 0; i < r->Size(); i++) {
			if (integer) {
				if (int_ids.emplace(r->ints[i], static_cast<uint32_t>(keys.ints.size())).second) {
					keys.ints.push_back(r->ints[i]);
				}
			} else if (text_ids.emplace(r->texts[i], static_cast<uint32_t>(keys.texts.size())).second) {
				keys.texts.push_back(r->texts[i]);
			}
		}
	}
	size_t node_count = keys.Size();
	if (node_count >= 0xFFFFFFF0u) {
		ThrowInvalid(std::string(WALK) + ": graph too large");
	}
	{
		std::vector<uint32_t> order(node_count);
		for (uint32_t i = 0; i < node_count; i++) {
			order[i] = i;
		}
		if (integer) {
			std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys.ints[a] < keys.ints[b]; });
			std::vector<int64_t> sorted(node_count);
			for (uint32_t i = 0; i < node_count; i++) {
				sorted[i] = keys.ints[order[i]];
				int_ids[sorted[i]] = i;
			}
			keys.ints.swap(sorted);
		} else {
			std::sort(order.begin(), order.end(),
			          [&](uint32_t a, uint32_t b) { return keys.texts[a] < keys.texts[b]; });
			std::vector<std::string> sorted(node_count);
			for (uint32_t i = 0; i < node_count; i++) {
				sorted[i] = keys.texts[order[i]];
				text_ids[sorted[i]] = i;
			}
			keys.texts.swap(sorted);
		}
	}
	auto id_of = [&](const KeyReader &reader, size_t i) {
		return integer ? int_ids.at(reader.ints[i]) : text_ids.at(reader.texts[i]);
	};

	// Edges by source (a counting sort), each node's list ordered by (label, target, value) without repeats.
	struct RawEdge {
		uint32_t label, dst, value;
	};
	std::vector<uint32_t> offsets(node_count + 1, 0);
	std::vector<uint32_t> sources(labels.size());
	for (size_t i = 0; i < labels.size(); i++) {
		sources[i] = id_of(edge_src, i);
		offsets[sources[i] + 1]++;
	}
	for (size_t u = 0; u < node_count; u++) {
		offsets[u + 1] += offsets[u];
	}
	std::vector<RawEdge> raw(labels.size());
	{
		std::vector<uint32_t> fill(offsets.begin(), offsets.end() - 1);
		for (size_t i = 0; i < labels.size(); i++) {
			raw[fill[sources[i]]++] = RawEdge {labels[i], id_of(edge_dst, i), edge_value_ids[i]};
		}
	}
	PathGraph graph;
	graph.node_count = node_count;
	graph.offsets.assign(node_count + 1, 0);
	graph.edges.reserve(raw.size());
	auto less = [](const RawEdge &a, const RawEdge &b) {
		return std::tie(a.label, a.dst, a.value) < std::tie(b.label, b.dst, b.value);
	};
	for (size_t u = 0; u < node_count; u++) {
		auto begin = raw.begin() + offsets[u], end = raw.begin() + offsets[u + 1];
		std::sort(begin, end, less);
		for (auto it = begin; it != end; ++it) {
			if (it != begin && !less(*(it - 1), *it)) {
				continue; // the same edge twice
			}
			auto id = static_cast<uint32_t>(graph.edges.size());
			graph.edges.push_back(PathGraph::Edge {it->dst, it->label, id});
			state->edge_labels.push_back(it->label);
			state->edge_values.push_back(it->value);
		}
		graph.offsets[u + 1] = static_cast<uint32_t>(graph.edges.size());
	}

	PathSearchRequest request;
	request.selector = ParsePathSelector(data.selector);
	request.restrictor = ParsePathRestrictor(data.restrictor);
	request.k = data.k;
	request.limits.max_paths = ReadLimit(context, "lumo_max_paths", request.limits.max_paths);
	request.limits.max_length = ReadLimit(context, "lumo_max_path_length", request.limits.max_length);
	for (size_t i = 0; i < starts.Size(); i++) {
		request.sources.push_back(id_of(starts, i));
	}
	std::sort(request.sources.begin(), request.sources.end());
	request.sources.erase(std::unique(request.sources.begin(), request.sources.end()), request.sources.end());
	if (restrict_ends) {
		request.targets.assign(node_count, false);
		for (size_t i = 0; i < ends.Size(); i++) {
			if (integer) {
				auto it = int_ids.find(ends.ints[i]);
				if (it != int_ids.end()) {
					request.targets[it->second] = true;
				}
			} else {
				auto it = text_ids.find(ends.texts[i]);
				if (it != text_ids.end()) {
					request.targets[it->second] = true;
				}
			}
		}
	}
	state->labels = automaton.labels;
	state->paths = SearchPaths(graph, automaton, request);
	return std::move(state);
}

//! Writes node `id`'s key into row `row` of a flat vector of the key type.
void SetKey(const NodeKeys &keys, Vector &vec, idx_t row, uint32_t id) {
	if (keys.integer) {
		FlatVector::GetData<int64_t>(vec)[row] = keys.ints[id];
	} else {
		FlatVector::GetData<string_t>(vec)[row] = StringVector::AddString(vec, keys.texts[id]);
	}
}

void SetBigint(Vector &vec, idx_t row, int64_t value) {
	FlatVector::GetData<int64_t>(vec)[row] = value;
}

void SetList(const WalkGlobalState &state, Vector &vec, idx_t row, const FoundPath &path, bool labels) {
	auto offset = ListVector::GetListSize(vec);
	idx_t size = labels ? path.edges.size() : path.nodes.size();
	ListVector::Reserve(vec, offset + size);
	auto &child = ListVector::GetEntry(vec);
	for (idx_t i = 0; i < size; i++) {
		if (labels) {
			FlatVector::GetData<string_t>(child)[offset + i] =
			    StringVector::AddString(child, state.labels[state.edge_labels[path.edges[i]]]);
		} else {
			SetKey(state.keys, child, offset + i, path.nodes[i]);
		}
	}
	ListVector::SetListSize(vec, offset + size);
	FlatVector::GetData<list_entry_t>(vec)[row] = list_entry_t(offset, size);
}

void WalkScan(ClientContext &context, TableFunctionInput &input, DataChunk &output) {
	auto &data = input.bind_data->Cast<WalkBindData>();
	auto &state = input.global_state->Cast<WalkGlobalState>();
	auto &keys = state.keys;
	idx_t count = 0;
	while (count < STANDARD_VECTOR_SIZE && state.next_path < state.paths.size()) {
		auto &path = state.paths[state.next_path];
		auto path_id = static_cast<int64_t>(state.next_path + 1);
		auto length = static_cast<int64_t>(path.edges.size());
		auto step = state.next_step;
		for (idx_t j = 0; j < state.columns.size() && j < output.ColumnCount(); j++) {
			auto &vec = output.data[j];
			auto column = state.columns[j];
			if (data.per_node) {
				// path_id, step, length, node_id, fidx, field_1, src, dst
				switch (column) {
				case 1:
					SetBigint(vec, count, static_cast<int64_t>(step));
					break;
				case 2:
					SetBigint(vec, count, length);
					break;
				case 3:
					SetKey(keys, vec, count, path.nodes[step]);
					break;
				case 4:
					if (step == 0) {
						FlatVector::SetNull(vec, count, true);
					} else {
						SetBigint(vec, count, static_cast<int64_t>(step));
					}
					break;
				case 5: {
					uint32_t value = step == 0 ? NO_VALUE : state.edge_values[path.edges[step - 1]];
					if (value == NO_VALUE) {
						FlatVector::SetNull(vec, count, true);
					} else {
						FlatVector::GetData<string_t>(vec)[count] = StringVector::AddString(vec, state.values[value]);
					}
					break;
				}
				case 6:
					SetKey(keys, vec, count, path.source);
					break;
				case 7:
					SetKey(keys, vec, count, path.target);
					break;
				default:
					SetBigint(vec, count, path_id); // path_id, or the row id DuckDB may ask for
				}
				continue;
			}
			// path_id, length, src, dst, nodes, labels, group_num, rank_num
			switch (column) {
			case 1:
				SetBigint(vec, count, length);
				break;
			case 2:
				SetKey(keys, vec, count, path.source);
				break;
			case 3:
				SetKey(keys, vec, count, path.target);
				break;
			case 4:
				SetList(state, vec, count, path, false);
				break;
			case 5:
				SetList(state, vec, count, path, true);
				break;
			case 6:
				SetBigint(vec, count, path.group);
				break;
			case 7:
				SetBigint(vec, count, path.rank);
				break;
			default:
				SetBigint(vec, count, path_id);
			}
		}
		count++;
		if (data.per_node && ++state.next_step < path.nodes.size()) {
			continue;
		}
		state.next_step = 0;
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
	walk.projection_pushdown = true;
	lists.tables.push_back(walk);
}

} // namespace lumo
