// lumo: lumo_rpq_walk_rows, the table in-out function that writes a walk's paths out as one row per path ("rpq")
// or per node of each path ("path"), only the columns that the query reads.
#include "lumo/common/error.hpp"
#include "lumo/paths/rpq_walk.hpp"

namespace lumo {
namespace rpq_walk {

// Writes the paths of a finished walk as table rows: one row per path, or one per node of each
// path. RowsBind fixes the columns from the mode and the key type in the input's struct, and
// RowsInOut then hands WriteAnswerRows two callbacks, one that resets the position and one that
// fills the output through WriteRow. The position is kept in RowsLocal, so a walk larger than one
// chunk resumes where it stopped. The column order given here is the numbering that the switches
// in WriteRow use, so the two must change together.
void WalkColumns(bool per_node, const LogicalType &key, vector<string> &names, vector<LogicalType> &types) {
	if (per_node) {
		names = {"path_id", "step", "length", "node_id", "fidx", "field_1", "src", "dst"};
		types = {LogicalType::BIGINT, LogicalType::BIGINT, LogicalType::BIGINT, key,
		         LogicalType::BIGINT, LogicalType::VARCHAR, key,                 key};
	} else {
		names = {"path_id", "length", "src", "dst", "nodes", "labels", "group_num", "rank_num"};
		types = {LogicalType::BIGINT,     LogicalType::BIGINT, key, key, LogicalType::LIST(key),
		         LogicalType::LIST(LogicalType::VARCHAR), LogicalType::BIGINT, LogicalType::BIGINT};
	}
}

// RowsBind checks its input against this shape, field names and order included. The type of "key"
// tells it at bind time which type the node columns have.
LogicalType HandleType(const LogicalType &key) {
	return LogicalType::STRUCT({{"walk", LogicalType::UBIGINT}, {"key", key}});
}

namespace {

struct RowsBindData : public TableFunctionData {
	bool per_node = false;
	bool integer = false;
};

unique_ptr<FunctionData> RowsBind(ClientContext &, TableFunctionBindInput &input, vector<LogicalType> &types,
                                  vector<string> &names) {
	auto refuse = [] {
		ThrowInvalid(std::string(ROWS) + " takes the walk that lumo_rpq_walk_collect gives, and the mode");
	};
	// The inputs hold a placeholder for the table argument, then the mode.
	if (input.input_table_types.size() != 1 || input.input_table_types[0].id() != LogicalTypeId::STRUCT ||
	    input.inputs.empty()) {
		refuse();
	}
	auto &fields = StructType::GetChildTypes(input.input_table_types[0]);
	// The field count is tested first, so that both fields exist when they are looked at.
	if (fields.size() != 2 || fields[0].first != "walk" || fields[0].second != LogicalType::UBIGINT ||
	    fields[1].first != "key" ||
	    (fields[1].second != LogicalType::BIGINT && fields[1].second != LogicalType::VARCHAR)) {
		refuse();
	}
	auto mode = ConstantText(ROWS, input.inputs.back(), "the mode");
	if (mode != "rpq" && mode != "path") {
		ThrowInvalid(std::string(ROWS) + ": mode must be 'rpq' or 'path', got '" + Excerpt(mode) + "'");
	}
	auto data = make_uniq<RowsBindData>();
	data->per_node = mode == "path";
	data->integer = fields[1].second == LogicalType::BIGINT;
	WalkColumns(data->per_node, fields[1].second, names, types);
	return std::move(data);
}

struct RowsLocal : public AnswerRowsLocal<WalkResult> {
	vector<column_t> column_ids;
	//! The next path of the walk and step to write.
	size_t path = 0;
	// Runs from 0 to the path's length when rows are per node, and stays 0 when they are per path.
	size_t step = 0;
	//! The nodes and edge ids of one path, read only when a column needs them.
	size_t read_path = NOT_READ;
	// A path of length 2 has three nodes and two edges: edges[i] leads to nodes[i + 1].
	std::vector<uint32_t> nodes;
	std::vector<uint32_t> edges;

	static constexpr size_t NOT_READ = ~size_t(0);

	// Keeps the last path read, so that the rows of one path, and several columns of one row,
	// share a single read.
	void Read(size_t path_index) {
		if (read_path != path_index) {
			answer->found.Read(answer->found.paths[path_index], nodes, edges);
			read_path = path_index;
		}
	}
};

unique_ptr<GlobalTableFunctionState> RowsInitGlobal(ClientContext &, TableFunctionInitInput &) {
	return make_uniq<GlobalTableFunctionState>();
}

unique_ptr<LocalTableFunctionState> RowsInitLocal(ExecutionContext &, TableFunctionInitInput &input,
                                                  GlobalTableFunctionState *) {
	auto local = make_uniq<RowsLocal>();
	// Output column c holds the declared column column_ids[c].
	local->column_ids = input.column_ids;
	return std::move(local);
}

void SetKey(const NodeKeys &keys, Vector &vec, idx_t row, uint32_t id) {
	if (keys.integer) {
		FlatVector::GetData<int64_t>(vec)[row] = keys.ints[id];
	} else {
		// AddString copies the text into the vector's own heap, so the row does not point into the
		// walk.
		FlatVector::GetData<string_t>(vec)[row] = StringVector::AddString(vec, keys.texts[id]);
	}
}

void SetBigint(Vector &vec, idx_t row, int64_t value) {
	FlatVector::GetData<int64_t>(vec)[row] = value;
}

//! The path's nodes (or the labels of its edges) as the list at `row` of `vec`.
void SetList(const WalkResult &walk, Vector &vec, idx_t row, const RowsLocal &local, bool labels) {
	// The lists of all rows lie one after another in a single child vector. With 5 entries there
	// already, a path of 3 nodes fills entries 5 to 7, and its row gets offset 5 and size 3.
	auto offset = ListVector::GetListSize(vec);
	idx_t size = labels ? local.edges.size() : local.nodes.size();
	ListVector::Reserve(vec, offset + size);
	auto &child = ListVector::GetEntry(vec);
	for (idx_t i = 0; i < size; i++) {
		if (labels) {
			// The data pointer is taken after Reserve, which may move the child's buffer.
			FlatVector::GetData<string_t>(child)[offset + i] =
			    StringVector::AddString(child, walk.labels[walk.graph.edges[local.edges[i]].label]);
		} else {
			SetKey(walk.keys, child, offset + i, local.nodes[i]);
		}
	}
	// The next row's list starts at this size, so it has to grow before another list is written.
	ListVector::SetListSize(vec, offset + size);
	FlatVector::GetData<list_entry_t>(vec)[row] = list_entry_t(offset, size);
}

//! Writes the walk's row for `path` (and `step`, one row per node) into the columns the query reads.
void WriteRow(const WalkResult &walk, RowsLocal &local, DataChunk &output, idx_t row, const FoundPath &path,
              size_t path_index, size_t step) {
	auto &column_ids = local.column_ids;
	auto path_id = static_cast<int64_t>(path_index + 1);
	auto length = static_cast<int64_t>(path.length);
	for (idx_t c = 0; c < column_ids.size(); c++) {
		auto &vec = output.data[c];
		auto id = column_ids[c];
		// Each case continues the column loop, so a row per path never reaches the second switch.
		if (!walk.per_node) {
			switch (id) {
			case 0:
				SetBigint(vec, row, path_id);
				continue;
			case 1:
				SetBigint(vec, row, length);
				continue;
			case 2:
				SetKey(walk.keys, vec, row, path.source);
				continue;
			case 3:
				SetKey(walk.keys, vec, row, path.target);
				continue;
			case 4:
				local.Read(path_index);
				SetList(walk, vec, row, local, false);
				continue;
			case 5:
				local.Read(path_index);
				SetList(walk, vec, row, local, true);
				continue;
			case 6:
				SetBigint(vec, row, path.group);
				continue;
			case 7:
				SetBigint(vec, row, path.rank);
				continue;
			default:
				// Covers column ids outside the declared ones, such as DuckDB's row id.
				FlatVector::SetNull(vec, row, true);
				continue;
			}
		}
		switch (id) {
		case 0:
			SetBigint(vec, row, path_id);
			continue;
		case 1:
			SetBigint(vec, row, static_cast<int64_t>(step));
			continue;
		case 2:
			SetBigint(vec, row, length);
			continue;
		case 3:
			local.Read(path_index);
			SetKey(walk.keys, vec, row, local.nodes[step]);
			continue;
		case 4:
			// Step 0 is the start node, which no edge led to.
			if (step == 0) {
				FlatVector::SetNull(vec, row, true);
			} else {
				SetBigint(vec, row, static_cast<int64_t>(step));
			}
			continue;
		case 5: {
			if (step > 0) {
				local.Read(path_index);
			}
			// The row of step 2 shows the value of edges[1], the edge that led to its node. The
			// start node, a walk without edge values and an edge without one give NULL.
			uint32_t value = step == 0 || walk.edge_values.empty() ? NO_VALUE : walk.edge_values[local.edges[step - 1]];
			if (value == NO_VALUE) {
				FlatVector::SetNull(vec, row, true);
			} else {
				FlatVector::GetData<string_t>(vec)[row] = StringVector::AddString(vec, walk.values[value]);
			}
			continue;
		}
		case 6:
			SetKey(walk.keys, vec, row, path.source);
			continue;
		case 7:
			SetKey(walk.keys, vec, row, path.target);
			continue;
		default:
			FlatVector::SetNull(vec, row, true);
			continue;
		}
	}
}

OperatorResultType RowsInOut(ExecutionContext &context, TableFunctionInput &data, DataChunk &input,
                             DataChunk &output) {
	auto start = [](RowsLocal &local) {
		local.path = 0;
		local.step = 0;
		// The cache is keyed by path index alone, so it must be emptied or path 0 of the next walk
		// could show the nodes of the previous one.
		local.read_path = RowsLocal::NOT_READ;
	};
	auto write = [&](RowsLocal &local, idx_t &out) {
		auto &walk = *local.answer;
		auto &paths = walk.found.paths;
		while (local.path < paths.size() && out < STANDARD_VECTOR_SIZE) {
			auto &path = paths[local.path];
			WriteRow(walk, local, output, out++, path, local.path, local.step);
			// A path of length 2 gives steps 0, 1 and 2, and one of length 0 a single row. Without
			// per_node the step is not advanced and each path ends after one row.
			if (walk.per_node && ++local.step <= path.length) {
				continue;
			}
			local.step = 0;
			local.path++;
		}
		// False means that the chunk filled up with paths left; a walk without paths is done at
		// once.
		return local.path >= paths.size();
	};
	return WriteAnswerRows(context.client, GetWalkStore, ROWS, "walk", data.local_state->Cast<RowsLocal>(), input,
	                       output, start, write);
}

} // namespace

TableFunction RowsFunction() {
	TableFunction rows(ROWS, {LogicalType::TABLE, LogicalType::VARCHAR}, nullptr, RowsBind, RowsInitGlobal,
	                   RowsInitLocal);
	rows.in_out_function = RowsInOut;
	// Makes column_ids list only the columns the query reads, which spares reading nodes and edges
	// where none needs them.
	rows.projection_pushdown = true;
	return rows;
}

} // namespace rpq_walk
} // namespace lumo
