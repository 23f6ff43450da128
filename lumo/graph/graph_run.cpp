// lumo: the graph engine's scalar functions over edge lists in SQL values: lumo_graph_run hands a LIST of
// (source, target, weight) node indexes to an algorithm, and lumo_graph_distance and lumo_graph_reachable search
// shortest paths on them here.
#include "lumo/common/compressed_rows.hpp"
#include "lumo/common/error.hpp"
#include "lumo/common/interrupt_watch.hpp"
#include "lumo/graph/graph_engine.hpp"
#include "lumo/graph/graph_job.hpp"
#include "lumo/graph/kept_numbering.hpp"

#include "duckdb/main/client_context.hpp"
#include "duckdb/parallel/task_scheduler.hpp"

#include <algorithm>

namespace lumo {

using namespace duckdb;
using namespace graph;

namespace {

//! Reads the edge lists of a LIST(STRUCT(s, d, w)) argument row by row, checking every index and weight.
class EdgeReader {
public:
	// Only the list level is read here; the struct fields wait for Prepare. The reader keeps
	// references to the vector and the interrupt flag, so both must outlive it.
	EdgeReader(Vector &edges, idx_t count, const std::atomic<bool> &interrupted)
	    : edges(edges), interrupted(interrupted) {
		edges.ToUnifiedFormat(count, list_data);
	}

	//! Calls take(from, to, weight) for each edge of the row that has both ends; NULL weights read 1.0.
	template <class TAKE>
	void Read(idx_t row, int64_t num_nodes, const std::string &name, WeightUse use, TAKE &&take) {
		// A NULL list takes no edges and raises no error, so such a row is a graph of isolated
		// nodes.
		auto li = list_data.sel->get_index(row);
		if (!list_data.validity.RowIsValid(li)) {
			return;
		}
		Prepare();
		auto entry = UnifiedVectorFormat::GetData<list_entry_t>(list_data)[li];
		auto s_values = UnifiedVectorFormat::GetData<int64_t>(s_data);
		auto d_values = UnifiedVectorFormat::GetData<int64_t>(d_data);
		auto w_values = UnifiedVectorFormat::GetData<double>(w_data);
		for (idx_t k = 0; k < entry.length; k++) {
			ThrowIfInterrupted(interrupted, k, 1 << 16);
			// List entries address the shared child vector, so edge k of this row sits at
			// entry.offset + k. Each field then maps that position through its own selection,
			// since the three may be laid out differently.
			auto pos = entry.offset + k;
			auto s = s_data.sel->get_index(pos);
			auto d = d_data.sel->get_index(pos);
			auto w = w_data.sel->get_index(pos);
			if (!s_data.validity.RowIsValid(s) || !d_data.validity.RowIsValid(d)) {
				continue; // an edge without both ends is no edge
			}
			auto from = s_values[s], to = d_values[d];
			// Callers index arrays by these values and narrow them to 32 bits, so the range is
			// settled before take sees them. With num_nodes = 3 the indexes 0, 1 and 2 pass; with
			// 0 nodes, an edge that has both ends is refused.
			if (from < 0 || from >= num_nodes || to < 0 || to >= num_nodes) {
				ThrowInvalid("lumo_graph_run: edge " + std::to_string(k) + " has a node index outside 0.." +
				             std::to_string(num_nodes - 1));
			}
			double value = w_data.validity.RowIsValid(w) ? w_values[w] : 1.0;
			// WeightProblem refuses infinite and NaN weights for every use, even NONE, but lets
			// negative ones through for NONE.
			if (auto problem = WeightProblem(value, use)) {
				ThrowInvalid(name + " needs " + problem + " edge weights, found " + Shown(value));
			}
			take(from, to, value);
		}
	}

	// Counts the edges that Read will skip for a missing end too, so it is an upper bound, fit for
	// reserving space. A NULL list counts 0.
	idx_t Length(idx_t row) {
		auto li = list_data.sel->get_index(row);
		return list_data.validity.RowIsValid(li) ? UnifiedVectorFormat::GetData<list_entry_t>(list_data)[li].length : 0;
	}

private:
	// The child vector holds the edges of all rows together, so it is unpacked once for the whole
	// chunk, by the first Read that meets a list that is not NULL. Flattening the struct first
	// lets the fields be addressed directly by the positions that the list entries give.
	void Prepare() {
		if (prepared) {
			return;
		}
		auto &edge_struct = ListVector::GetEntry(edges);
		auto edge_total = ListVector::GetListSize(edges);
		edge_struct.Flatten(edge_total);
		auto &fields = StructVector::GetEntries(edge_struct);
		fields[0]->ToUnifiedFormat(edge_total, s_data);
		fields[1]->ToUnifiedFormat(edge_total, d_data);
		fields[2]->ToUnifiedFormat(edge_total, w_data);
		prepared = true;
	}

	Vector &edges;
	const std::atomic<bool> &interrupted;
	// list_data is filled by the constructor; the other three hold nothing usable until Prepare
	// has run.
	UnifiedVectorFormat list_data, s_data, d_data, w_data;
	bool prepared = false;
};


//! A flag argument: true or false; NULL is refused rather than read as false.
static bool ReadFlag(const UnifiedVectorFormat &data, idx_t index, const std::string &function, const char *name) {
	// The index must already have gone through the argument's selection vector; it is not a row
	// number.
	if (!data.validity.RowIsValid(index)) {
		ThrowInvalid(function + ": " + name + " must be true or false, not NULL");
	}
	return UnifiedVectorFormat::GetData<bool>(data)[index];
}

// Runs one algorithm per row and appends its values to the result's shared child vector. A NULL
// name or node count makes the row NULL, and NULL edges mean no edges. A NULL seed reads 0, and a
// NULL parameter list counts as empty, which only algorithms without parameters accept. A NULL
// directed flag is an error. A failing row throws and so ends the whole query, not just its own
// row.
void GraphRun(DataChunk &args, ExpressionState &state, Vector &result) {
	auto &context = state.GetContext();
	auto count = args.size();
	UnifiedVectorFormat algo_data, n_data, directed_data, params_data, seed_data;
	args.data[0].ToUnifiedFormat(count, algo_data);
	args.data[1].ToUnifiedFormat(count, n_data);
	args.data[3].ToUnifiedFormat(count, directed_data);
	args.data[4].ToUnifiedFormat(count, params_data);
	args.data[5].ToUnifiedFormat(count, seed_data);
	auto &param_child = ListVector::GetEntry(args.data[4]);
	auto param_total = ListVector::GetListSize(args.data[4]);
	UnifiedVectorFormat p_data;
	param_child.ToUnifiedFormat(param_total, p_data);

	result.SetVectorType(VectorType::FLAT_VECTOR);
	auto result_entries = FlatVector::GetData<list_entry_t>(result);
	auto &result_validity = FlatVector::Validity(result);
	idx_t result_size = 0;
	auto threads = static_cast<int32_t>(TaskScheduler::GetScheduler(context).NumberOfThreads());
	EdgeReader edges(args.data[2], count, context.interrupted);
	for (idx_t row = 0; row < count; row++) {
		auto ai = algo_data.sel->get_index(row);
		auto ni = n_data.sel->get_index(row);
		auto di = directed_data.sel->get_index(row);
		auto pi = params_data.sel->get_index(row);
		auto si = seed_data.sel->get_index(row);
		if (!algo_data.validity.RowIsValid(ai) || !n_data.validity.RowIsValid(ni)) {
			result_validity.SetInvalid(row);
			continue;
		}
		// Every argument is checked before anything is built from the edges.
		auto &algorithm = FindAlgorithm(UnifiedVectorFormat::GetData<string_t>(algo_data)[ai].GetString());
		// Each row gets a job of its own that holds copies of the input. On an interrupt
		// RunChecked leaves its worker thread running, and that thread's share of the pointer
		// keeps the job alive after this function and its chunk are gone. Nothing in the job may
		// therefore point into the arguments.
		auto job = std::make_shared<GraphJob>();
		job->algorithm = &algorithm;
		auto &request = job->request;
		request.algorithm = algorithm.code;
		request.num_nodes = UnifiedVectorFormat::GetData<int64_t>(n_data)[ni];
		if (request.num_nodes < 0) {
			ThrowInvalid("lumo_graph_run: the node count must not be negative");
		}
		if (request.num_nodes > MAX_NODES) {
			ThrowInvalid("lumo_graph_run: the node count " + std::to_string(request.num_nodes) +
			             " exceeds the limit of " + std::to_string(MAX_NODES) + " nodes");
		}
		request.directed = ReadFlag(directed_data, di, "lumo_graph_run", "directed");
		// A negative seed is not refused but wraps modulo 2^64: -1 becomes 18446744073709551615.
		request.seed = seed_data.validity.RowIsValid(si)
		                   ? static_cast<uint64_t>(UnifiedVectorFormat::GetData<int64_t>(seed_data)[si])
		                   : 0;
		if (params_data.validity.RowIsValid(pi)) {
			auto entry = UnifiedVectorFormat::GetData<list_entry_t>(params_data)[pi];
			for (idx_t k = 0; k < entry.length; k++) {
				auto idx = p_data.sel->get_index(entry.offset + k);
				if (!p_data.validity.RowIsValid(idx)) {
					ThrowInvalid("lumo_graph_run: parameters must not be NULL");
				}
				job->params.push_back(UnifiedVectorFormat::GetData<double>(p_data)[idx]);
				// One surplus value is enough for CheckParameters to refuse the row, so the rest
				// of a long list is not copied. For an algorithm with 3 parameters the copy stops
				// after the 4th.
				if (job->params.size() > algorithm.parameters.size()) {
					break;
				}
			}
		}
		CheckParameters(algorithm, job->params);
		// CheckParameters accepts a list that is too short, so the exact count is tested here.
		// RunJob reads parameters by fixed position, up to params[5] for infomap, and would run
		// past the end of a shorter list.
		if (job->params.size() != algorithm.parameters.size()) {
			ThrowInvalid(std::string(algorithm.name) + " takes " + std::to_string(algorithm.parameters.size()) +
			             " parameters, found " + std::to_string(job->params.size()));
		}
		auto length = edges.Length(row);
		job->src.reserve(length);
		job->dst.reserve(length);
		job->weight.reserve(length);
		// A weight is stored for every edge, even 1.0, because RunChecked compacts the three
		// arrays in step. It clears the weights itself when all the kept ones are 1.0.
		edges.Read(row, request.num_nodes, ShownName(algorithm), algorithm.weights, [&](int64_t from, int64_t to, double value) {
			job->src.push_back(static_cast<uint32_t>(from)); // Read keeps them below the node count
			job->dst.push_back(static_cast<uint32_t>(to));
			job->weight.push_back(value);
		});
		// Returns only when the run has finished, and throws if it failed or the query was
		// interrupted, so out is complete below.
		RunChecked(context, job, threads);
		auto &out = job->out;
		// The length comes from out, not from the node count: is_acyclic gives 1 value and
		// diameter 2, while the others give one per node. Reserve may move the child's data, so
		// the child pointer is fetched again after it for every row.
		ListVector::Reserve(result, result_size + out.size());
		auto child = FlatVector::GetData<double>(ListVector::GetEntry(result));
		for (size_t k = 0; k < out.size(); k++) {
			child[result_size + k] = out[k];
		}
		// Rows lie end to end in the child: after a row of 3 values, the next row starts at offset
		// 3.
		result_entries[row].offset = result_size;
		result_entries[row].length = out.size();
		result_size += out.size();
		ListVector::SetListSize(result, result_size);
	}
	// A constant vector is read at row 0 alone, so this may be set only when every argument is
	// constant. It comes after the loop because the entries are written as a flat vector.
	if (args.AllConstant()) {
		result.SetVectorType(VectorType::CONSTANT_VECTOR);
	}
}

// Most (source, target) pairs one distance or reachable call may give.
constexpr int64_t MAX_PAIRS = 50000000;

//! Shortest paths from each source: breadth-first by hops, or by priority queue on non-negative weights. Gives
//! every reachable (source, target, length), the source itself at 0. `reachable` takes no weighted flag, ignores
//! the weights and gives (source, target) only.
void GraphSearch(DataChunk &args, ExpressionState &state, Vector &result, bool reachable) {
	auto &context = state.GetContext();
	auto count = args.size();
	const std::string name = reachable ? "reachable" : "distance";
	// The weighted flag sits at position 3 for distance, which moves the sources to 4. For
	// reachable, weighted_data stays unfilled and must not be read.
	const idx_t sources_arg = reachable ? 3 : 4;
	UnifiedVectorFormat n_data, directed_data, weighted_data, sources_data;
	args.data[0].ToUnifiedFormat(count, n_data);
	args.data[2].ToUnifiedFormat(count, directed_data);
	if (!reachable) {
		args.data[3].ToUnifiedFormat(count, weighted_data);
	}
	args.data[sources_arg].ToUnifiedFormat(count, sources_data);
	auto &source_child = ListVector::GetEntry(args.data[sources_arg]);
	UnifiedVectorFormat source_values;
	source_child.ToUnifiedFormat(ListVector::GetListSize(args.data[sources_arg]), source_values);
	EdgeReader edges(args.data[1], count, context.interrupted);
	result.SetVectorType(VectorType::FLAT_VECTOR);
	auto result_entries = FlatVector::GetData<list_entry_t>(result);
	auto &result_validity = FlatVector::Validity(result);
	idx_t result_size = 0;
	for (idx_t row = 0; row < count; row++) {
		auto ni = n_data.sel->get_index(row);
		if (!n_data.validity.RowIsValid(ni)) {
			result_validity.SetInvalid(row);
			continue;
		}
		auto n = UnifiedVectorFormat::GetData<int64_t>(n_data)[ni];
		if (n < 0 || n > MAX_NODES) {
			ThrowInvalid("lumo_graph_" + name + ": the node count " + std::to_string(n) + " is outside 0.." +
			             std::to_string(MAX_NODES));
		}
		auto di = directed_data.sel->get_index(row);
		bool directed = ReadFlag(directed_data, di, "lumo_graph_" + name, "directed");
		bool weighted = false;
		if (!reachable) {
			auto wi = weighted_data.sel->get_index(row);
			weighted = ReadFlag(weighted_data, wi, "lumo_graph_" + name, "weighted");
		}
		std::vector<int64_t> sources;
		auto si = sources_data.sel->get_index(row);
		// A NULL source list means every node, while an empty list means none and gives an empty
		// result list. NULL elements within a list are skipped.
		if (sources_data.validity.RowIsValid(si)) {
			auto entry = UnifiedVectorFormat::GetData<list_entry_t>(sources_data)[si];
			for (idx_t k = 0; k < entry.length; k++) {
				auto idx = source_values.sel->get_index(entry.offset + k);
				if (!source_values.validity.RowIsValid(idx)) {
					continue;
				}
				auto u = UnifiedVectorFormat::GetData<int64_t>(source_values)[idx];
				if (u < 0 || u >= n) {
					ThrowInvalid("lumo_graph_" + name + ": source " + std::to_string(u) + " is outside 0.." +
					             std::to_string(n - 1));
				}
				sources.push_back(u);
			}
			// A repeated source would give its pairs twice. [2, 0, 2] becomes [0, 2], so the
			// results also come in ascending order of source.
			std::sort(sources.begin(), sources.end());
			sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
		} else {
			for (int64_t u = 0; u < n; u++) {
				sources.push_back(u);
			}
		}
		// Adjacency in compressed rows: out-edges, both ways when undirected.
		std::vector<int64_t> from, to;
		std::vector<double> length;
		// LENGTH refuses negative weights even when the weighted flag is false. An undirected edge
		// is stored in both directions, but a self-loop once, since its reverse is the same edge.
		edges.Read(row, n, name, reachable ? WeightUse::NONE : WeightUse::LENGTH, [&](int64_t s, int64_t d, double w) {
			from.push_back(s);
			to.push_back(d);
			length.push_back(weighted ? w : 1.0);
			if (!directed && s != d) {
				from.push_back(d);
				to.push_back(s);
				length.push_back(weighted ? w : 1.0);
			}
		});
		auto nodes = static_cast<size_t>(n);
		// Groups the edges by their source node: those leaving u take the places start[u] up to,
		// but not including, start[u + 1]. For 2 nodes and from = [1, 0, 1], start is [0, 1, 3].
		// The order array gives each place's original edge, by which targets and costs are
		// rearranged to match.
		auto rows = CompressedRows::BySource(nodes, from);
		auto &start = rows.start;
		std::vector<int64_t> target(from.size());
		std::vector<double> cost(from.size());
		for (size_t at = 0; at < rows.order.size(); at++) {
			target[at] = to[rows.order[at]];
			cost[at] = length[rows.order[at]];
		}
		std::vector<int64_t> out_u, out_v;
		std::vector<double> out_d;
		// -1 marks a node not reached yet, which works because no path length is negative. The
		// array is shared by all sources of the row: each search must find it all -1 and puts back
		// only the entries it changed, so a source costs what it reaches rather than n.
		std::vector<double> best(nodes, -1.0);
		std::vector<int64_t> reached;
		std::vector<std::pair<double, int64_t>> heap;
		for (auto source : sources) {
			if (context.interrupted.load()) {
				throw InterruptException();
			}
			reached.clear();
			best[static_cast<size_t>(source)] = 0;
			reached.push_back(source);
			if (!weighted) {
				// The reached list doubles as the breadth-first queue: head walks it while new
				// nodes are appended behind. It is indexed rather than iterated because push_back
				// may move its storage. On a path 0-1-2 searched from 0, the nodes enter with 0, 1
				// and 2 hops.
				for (size_t head = 0; head < reached.size(); head++) {
					auto u = static_cast<size_t>(reached[head]);
					for (auto e = start[u]; e < start[u + 1]; e++) {
						auto v = static_cast<size_t>(target[e]);
						if (best[v] < 0) {
							best[v] = best[u] + 1;
							reached.push_back(target[e]);
						}
					}
				}
			} else {
				heap.clear();
				heap.emplace_back(0.0, source);
				// The standard heap functions put the largest element in front, so the comparison
				// is reversed to bring out the shortest distance first.
				auto later = [](const std::pair<double, int64_t> &a, const std::pair<double, int64_t> &b) {
					return a.first > b.first;
				};
				while (!heap.empty()) {
					std::pop_heap(heap.begin(), heap.end(), later);
					auto top = heap.back();
					heap.pop_back();
					auto u = static_cast<size_t>(top.second);
					if (top.first > best[u]) {
						continue; // a stale entry
					}
					for (auto e = start[u]; e < start[u + 1]; e++) {
						auto v = static_cast<size_t>(target[e]);
						double d = top.first + cost[e];
						if (best[v] < 0 || d < best[v]) {
							// A node may enter the heap several times but must be listed in
							// reached once, or its pair would be given twice. This test has to
							// come before best[v] is overwritten.
							if (best[v] < 0) {
								reached.push_back(target[e]);
							}
							best[v] = d;
							// The older, longer entry stays in the heap rather than being updated.
							// If v is pushed at 5 and later at 3, the 3 is popped and expanded
							// first; the 5 then exceeds best[v] and is skipped.
							heap.emplace_back(d, target[e]);
							std::push_heap(heap.begin(), heap.end(), later);
						}
					}
				}
			}
			// The total covers this row's sources so far, each one's pair with itself included,
			// and is tested before the new pairs are copied.
			if (static_cast<int64_t>(out_u.size() + reached.size()) > MAX_PAIRS) {
				ThrowInvalid(name + " would give more than " + std::to_string(MAX_PAIRS) +
				             " pairs; select fewer sources with from_= or between=");
			}
			// Pairs come out in the order the nodes were first found, which in a weighted search
			// need not be the order of distance. Each length must be read before its entry is
			// reset for the next source.
			for (auto v : reached) {
				out_u.push_back(source);
				out_v.push_back(v);
				if (!reachable) {
					out_d.push_back(best[static_cast<size_t>(v)]);
				}
				best[static_cast<size_t>(v)] = -1.0;
			}
		}
		// The field pointers below are taken after Reserve, which may move the data they point to.
		ListVector::Reserve(result, result_size + out_u.size());
		auto &child = ListVector::GetEntry(result);
		auto &fields = StructVector::GetEntries(child);
		auto u_out = FlatVector::GetData<int64_t>(*fields[0]);
		auto v_out = FlatVector::GetData<int64_t>(*fields[1]);
		for (size_t k = 0; k < out_u.size(); k++) {
			u_out[result_size + k] = out_u[k];
			v_out[result_size + k] = out_v[k];
		}
		// The result struct of reachable has only the fields u and v, so there is no third one to
		// fill.
		if (!reachable) {
			auto d_out = FlatVector::GetData<double>(*fields[2]);
			std::copy(out_d.begin(), out_d.end(), d_out + result_size);
		}
		result_entries[row].offset = result_size;
		result_entries[row].length = out_u.size();
		result_size += out_u.size();
		ListVector::SetListSize(result, result_size);
	}
	if (args.AllConstant()) {
		result.SetVectorType(VectorType::CONSTANT_VECTOR);
	}
}

void GraphDistance(DataChunk &args, ExpressionState &state, Vector &result) {
	GraphSearch(args, state, result, false);
}

void GraphReachable(DataChunk &args, ExpressionState &state, Vector &result) {
	GraphSearch(args, state, result, true);
}

} // namespace

// Registers the scalar functions under their SQL names. The argument lists must keep the order in
// which GraphRun and GraphSearch read them, since both go by position, and the result structs must
// keep the order in which GraphSearch writes their fields.
void AddGraphEngineFunctions(FunctionLists &lists) {
	child_list_t<LogicalType> edge_fields;
	edge_fields.emplace_back("s", LogicalType::BIGINT);
	edge_fields.emplace_back("d", LogicalType::BIGINT);
	edge_fields.emplace_back("w", LogicalType::DOUBLE);
	ScalarFunction fun("lumo_graph_run",
	                   {LogicalType::VARCHAR, LogicalType::BIGINT, LogicalType::LIST(LogicalType::STRUCT(edge_fields)),
	                    LogicalType::BOOLEAN, LogicalType::LIST(LogicalType::DOUBLE), LogicalType::BIGINT},
	                   LogicalType::LIST(LogicalType::DOUBLE), GraphRun);
	// A volatile function is not folded into a constant while the query is planned, so even a call
	// with constant arguments runs during execution.
	fun.SetStability(FunctionStability::VOLATILE);
	// By default DuckDB answers NULL as soon as one argument is NULL. Special handling passes
	// NULLs on, so that a NULL seed or edge list keeps its own meaning and a NULL flag is refused.
	fun.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
	lists.scalars.push_back(fun);
	child_list_t<LogicalType> pair_fields;
	pair_fields.emplace_back("u", LogicalType::BIGINT);
	pair_fields.emplace_back("v", LogicalType::BIGINT);
	pair_fields.emplace_back("d", LogicalType::DOUBLE);
	ScalarFunction distance("lumo_graph_distance",
	                        {LogicalType::BIGINT, LogicalType::LIST(LogicalType::STRUCT(edge_fields)), LogicalType::BOOLEAN,
	                         LogicalType::BOOLEAN, LogicalType::LIST(LogicalType::BIGINT)},
	                        LogicalType::LIST(LogicalType::STRUCT(pair_fields)), GraphDistance);
	distance.SetStability(FunctionStability::VOLATILE);
	// Needed here above all for the sources, where NULL selects every node.
	distance.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
	lists.scalars.push_back(distance);
	child_list_t<LogicalType> reach_fields;
	reach_fields.emplace_back("u", LogicalType::BIGINT);
	reach_fields.emplace_back("v", LogicalType::BIGINT);
	ScalarFunction reachable("lumo_graph_reachable",
	                         {LogicalType::BIGINT, LogicalType::LIST(LogicalType::STRUCT(edge_fields)),
	                          LogicalType::BOOLEAN, LogicalType::LIST(LogicalType::BIGINT)},
	                         LogicalType::LIST(LogicalType::STRUCT(reach_fields)), GraphReachable);
	reachable.SetStability(FunctionStability::VOLATILE);
	reachable.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
	lists.scalars.push_back(reachable);
	AddGraphStreamFunctions(lists);
	AddGraphKeepFunctions(lists);
}


} // namespace lumo
