// lumo: runs the iterative graph algorithms through the NetworKit bridge. The compiled query hands over the node
// count and the edge list as node indexes (0..n-1) and gets one value per node back; nothing of NetworKit is linked:
// NetworKit and the bridge are opened at the first call, from the paths the library sets after LOAD.
#include "lumo/graph/graph_engine.hpp"

#include "lumo/common/error.hpp"
#include "lumo/graph/infomap.hpp"
#include "lumo/graph/nk_bridge.h"

#include "duckdb/parallel/task_scheduler.hpp"

#include <dlfcn.h>
#include <mutex>

namespace lumo {

using namespace duckdb;

namespace {

struct Bridge {
	lumo_nk_run_fn run = nullptr;
	std::string version;
};

std::mutex bridge_lock;
Bridge bridge;

std::string Setting(ClientContext &context, const char *name) {
	Value value;
	if (context.TryGetCurrentSetting(name, value) && !value.IsNull()) {
		return value.ToString();
	}
	return "";
}

std::string LumoDirectory() {
	Dl_info info;
	if (dladdr(reinterpret_cast<void *>(&LumoDirectory), &info) && info.dli_fname) {
		std::string path = info.dli_fname;
		auto slash = path.rfind('/');
		if (slash != std::string::npos) {
			return path.substr(0, slash);
		}
	}
	return ".";
}

std::string DlError() {
	auto text = dlerror();
	return text ? text : "unknown error";
}

//! Opens NetworKit and the bridge once per process. A failure is not remembered: setting the right path afterwards
//! works in the same connection.
lumo_nk_run_fn OpenBridge(ClientContext &context) {
	std::lock_guard<std::mutex> guard(bridge_lock);
	if (bridge.run) {
		return bridge.run;
	}
	auto library = Setting(context, "lumo_networkit_library");
	void *networkit = nullptr;
	if (!library.empty()) {
		networkit = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
		if (!networkit) {
			ThrowInvalid("graph algorithms need NetworKit, which could not be opened from \"" + Excerpt(library, 0, 200) +
			             "\": " + DlError() + ". Install it with `pip install networkit`");
		}
	} else {
		// Already mapped when the process imported Python's networkit.
		networkit = dlopen("libnetworkit.so", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
		if (!networkit) {
			ThrowInvalid("graph algorithms need NetworKit, which could not be opened (no library path set and none "
			             "loaded in this process). Install it with `pip install networkit`, or SET "
			             "lumo_networkit_library to the path of libnetworkit.so");
		}
	}
	auto bridge_path = Setting(context, "lumo_networkit_bridge");
	if (bridge_path.empty()) {
		bridge_path = LumoDirectory() + "/liblumo_networkit.so";
	}
	// The bridge has no run path: its libnetworkit.so is the one opened above, matched by name.
	auto handle = dlopen(bridge_path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!handle) {
		ThrowInvalid("graph algorithms need lumo's NetworKit bridge, which could not be opened from \"" +
		             Excerpt(bridge_path, 0, 200) + "\": " + DlError() +
		             ". Build lumo with the networkit package installed (`pip install networkit`), or SET "
		             "lumo_networkit_bridge to the path of liblumo_networkit.so");
	}
	auto abi = reinterpret_cast<lumo_nk_abi_fn>(dlsym(handle, "lumo_nk_bridge_abi"));
	auto version = reinterpret_cast<lumo_nk_version_fn>(dlsym(handle, "lumo_nk_version"));
	auto run = reinterpret_cast<lumo_nk_run_fn>(dlsym(handle, "lumo_nk_run"));
	if (!abi || !version || !run) {
		ThrowInvalid("\"" + Excerpt(bridge_path, 0, 200) + "\" is not lumo's NetworKit bridge");
	}
	if (abi() != LUMO_NK_BRIDGE_ABI) {
		ThrowInvalid("the NetworKit bridge \"" + Excerpt(bridge_path, 0, 200) + "\" was built for another lumo version");
	}
	auto wanted = Setting(context, "lumo_networkit_version");
	std::string built = version();
	if (!wanted.empty() && wanted != built) {
		ThrowInvalid("the installed networkit is " + Excerpt(wanted) + " but lumo's bridge was built against " +
		             Excerpt(built) + "; install networkit==" + Excerpt(built) + " or rebuild lumo");
	}
	bridge.run = run;
	bridge.version = built;
	return run;
}

struct AlgorithmEntry {
	const char *name;
	int32_t code;
	bool randomised;
};

const AlgorithmEntry ALGORITHMS[] = {
    {"pagerank", LUMO_NK_PAGERANK, false},
    {"eigenvector_centrality", LUMO_NK_EIGENVECTOR, false},
    {"betweenness_centrality", LUMO_NK_BETWEENNESS, true},
    {"weakly_connected_component", LUMO_NK_COMPONENTS, false},
    {"louvain", LUMO_NK_LOUVAIN, true},
    {"infomap", LUMO_NK_INFOMAP, true},
    {"label_propagation", LUMO_NK_LABEL_PROPAGATION, true},
    {"leiden", LUMO_NK_LEIDEN, true},
    {"is_acyclic", LUMO_NK_ACYCLIC, false},
    {"diameter", LUMO_NK_DIAMETER, false},
};

const AlgorithmEntry &FindAlgorithm(const std::string &name) {
	for (auto &entry : ALGORITHMS) {
		if (name == entry.name) {
			return entry;
		}
	}
	ThrowInvalid("lumo_graph_run: unknown algorithm \"" + Excerpt(name) + "\"");
}

void GraphRun(DataChunk &args, ExpressionState &state, Vector &result) {
	auto &context = state.GetContext();
	auto count = args.size();
	UnifiedVectorFormat algo_data, n_data, edges_data, directed_data, params_data, seed_data;
	args.data[0].ToUnifiedFormat(count, algo_data);
	args.data[1].ToUnifiedFormat(count, n_data);
	args.data[2].ToUnifiedFormat(count, edges_data);
	args.data[3].ToUnifiedFormat(count, directed_data);
	args.data[4].ToUnifiedFormat(count, params_data);
	args.data[5].ToUnifiedFormat(count, seed_data);
	auto &edge_struct = ListVector::GetEntry(args.data[2]);
	auto edge_total = ListVector::GetListSize(args.data[2]);
	edge_struct.Flatten(edge_total);
	auto &fields = StructVector::GetEntries(edge_struct);
	UnifiedVectorFormat s_data, d_data, w_data;
	fields[0]->ToUnifiedFormat(edge_total, s_data);
	fields[1]->ToUnifiedFormat(edge_total, d_data);
	fields[2]->ToUnifiedFormat(edge_total, w_data);
	auto &param_child = ListVector::GetEntry(args.data[4]);
	auto param_total = ListVector::GetListSize(args.data[4]);
	UnifiedVectorFormat p_data;
	param_child.ToUnifiedFormat(param_total, p_data);

	result.SetVectorType(VectorType::FLAT_VECTOR);
	auto result_entries = FlatVector::GetData<list_entry_t>(result);
	auto &result_validity = FlatVector::Validity(result);
	idx_t result_size = 0;
	auto threads = static_cast<int32_t>(TaskScheduler::GetScheduler(context).NumberOfThreads());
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
		auto &algorithm = FindAlgorithm(UnifiedVectorFormat::GetData<string_t>(algo_data)[ai].GetString());
		lumo_nk_request request;
		request.algorithm = algorithm.code;
		request.num_nodes = UnifiedVectorFormat::GetData<int64_t>(n_data)[ni];
		if (request.num_nodes < 0) {
			ThrowInvalid("lumo_graph_run: the node count must not be negative");
		}
		request.directed = directed_data.validity.RowIsValid(di) && UnifiedVectorFormat::GetData<bool>(directed_data)[di];
		request.seed = seed_data.validity.RowIsValid(si)
		                   ? static_cast<uint64_t>(UnifiedVectorFormat::GetData<int64_t>(seed_data)[si])
		                   : 0;
		// Randomised algorithms are deterministic for a seed only on one thread.
		request.num_threads = algorithm.randomised ? 1 : threads;
		for (auto &p : request.params) {
			p = 0;
		}
		double extra_params[4] = {0, 0, 0, 0};
		if (params_data.validity.RowIsValid(pi)) {
			auto entry = UnifiedVectorFormat::GetData<list_entry_t>(params_data)[pi];
			for (idx_t k = 0; k < entry.length && k < 8; k++) {
				auto idx = p_data.sel->get_index(entry.offset + k);
				if (!p_data.validity.RowIsValid(idx)) {
					ThrowInvalid("lumo_graph_run: parameters must not be NULL");
				}
				auto value = UnifiedVectorFormat::GetData<double>(p_data)[idx];
				(k < 4 ? request.params[k] : extra_params[k - 4]) = value;
			}
		}
		std::vector<int64_t> src, dst;
		std::vector<double> weight;
		bool weighted = false;
		auto ei = edges_data.sel->get_index(row);
		if (edges_data.validity.RowIsValid(ei)) {
			auto entry = UnifiedVectorFormat::GetData<list_entry_t>(edges_data)[ei];
			src.reserve(entry.length);
			dst.reserve(entry.length);
			weight.reserve(entry.length);
			auto s_values = UnifiedVectorFormat::GetData<int64_t>(s_data);
			auto d_values = UnifiedVectorFormat::GetData<int64_t>(d_data);
			auto w_values = UnifiedVectorFormat::GetData<double>(w_data);
			for (idx_t k = 0; k < entry.length; k++) {
				auto pos = entry.offset + k;
				auto s = s_data.sel->get_index(pos);
				auto d = d_data.sel->get_index(pos);
				auto w = w_data.sel->get_index(pos);
				if (!s_data.validity.RowIsValid(s) || !d_data.validity.RowIsValid(d)) {
					continue; // an edge without both ends is no edge
				}
				src.push_back(s_values[s]);
				dst.push_back(d_values[d]);
				bool has_weight = w_data.validity.RowIsValid(w);
				weight.push_back(has_weight ? w_values[w] : 1.0);
				weighted = weighted || (has_weight && w_values[w] != 1.0);
			}
		}
		request.num_edges = static_cast<int64_t>(src.size());
		request.src = src.data();
		request.dst = dst.data();
		request.weight = weighted ? weight.data() : nullptr;
		int64_t out_len = algorithm.code == LUMO_NK_ACYCLIC ? 1 : algorithm.code == LUMO_NK_DIAMETER ? 2 : request.num_nodes;
		std::vector<double> out(static_cast<size_t>(out_len), 0.0);
		if (algorithm.code == LUMO_NK_INFOMAP) {
			// Ours, without NetworKit.
			InfomapSettings settings;
			settings.max_levels = static_cast<int64_t>(request.params[0]);
			settings.max_sweeps = static_cast<int64_t>(request.params[1]);
			settings.level_tolerance = request.params[2];
			settings.sweep_tolerance = request.params[3];
			settings.teleportation_rate = extra_params[0];
			settings.visit_rate_tolerance = extra_params[1];
			settings.seed = request.seed;
			auto modules = RunInfomap(request.num_nodes, src, dst, weighted ? weight : std::vector<double>(),
			                          request.directed != 0, settings);
			for (size_t k = 0; k < modules.size(); k++) {
				out[k] = static_cast<double>(modules[k]);
			}
		} else if (request.num_nodes == 0) {
			// The empty graph: no cycle, diameter 0, and no node to give a value.
			if (algorithm.code == LUMO_NK_ACYCLIC) {
				out[0] = 1;
			}
		} else {
			auto run = OpenBridge(context);
			char error[512];
			error[0] = '\0';
			if (run(&request, out.data(), out_len, error, sizeof(error)) != 0) {
				ThrowInvalid("NetworKit: " + std::string(error));
			}
		}
		ListVector::Reserve(result, result_size + out.size());
		auto child = FlatVector::GetData<double>(ListVector::GetEntry(result));
		for (size_t k = 0; k < out.size(); k++) {
			child[result_size + k] = out[k];
		}
		result_entries[row].offset = result_size;
		result_entries[row].length = out.size();
		result_size += out.size();
		ListVector::SetListSize(result, result_size);
	}
	if (args.AllConstant()) {
		result.SetVectorType(VectorType::CONSTANT_VECTOR);
	}
}

} // namespace

void AddGraphSettings(DBConfig &config) {
	if (config.HasExtensionOption("lumo_networkit_library")) {
		return;
	}
	config.AddExtensionOption("lumo_networkit_library", "Path of NetworKit's libnetworkit.so, opened on the first graph call",
	                          LogicalType::VARCHAR, Value(""));
	config.AddExtensionOption("lumo_networkit_bridge",
	                          "Path of lumo's NetworKit bridge (default: beside the extension)", LogicalType::VARCHAR,
	                          Value(""));
	config.AddExtensionOption("lumo_networkit_version", "Version of the installed networkit package, checked against "
	                          "the one the bridge was built with", LogicalType::VARCHAR, Value(""));
}

void AddGraphEngineFunctions(FunctionLists &lists) {
	child_list_t<LogicalType> edge_fields;
	edge_fields.emplace_back("s", LogicalType::BIGINT);
	edge_fields.emplace_back("d", LogicalType::BIGINT);
	edge_fields.emplace_back("w", LogicalType::DOUBLE);
	ScalarFunction fun("lumo_graph_run",
	                   {LogicalType::VARCHAR, LogicalType::BIGINT, LogicalType::LIST(LogicalType::STRUCT(edge_fields)),
	                    LogicalType::BOOLEAN, LogicalType::LIST(LogicalType::DOUBLE), LogicalType::BIGINT},
	                   LogicalType::LIST(LogicalType::DOUBLE), GraphRun);
	fun.SetStability(FunctionStability::VOLATILE);
	fun.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
	lists.scalars.push_back(fun);
}

} // namespace lumo
