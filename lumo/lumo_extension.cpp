// lumo: the load entry. Walks every function list of functions/, adds the settings, and installs the per-database
// state with the replacement scan that serves "lumo_query_<ast>".
#define DUCKDB_EXTENSION_MAIN
#include "lumo/common/error.hpp"
#include "lumo/functions/function_util.hpp"
#include "lumo/graph/graph_engine.hpp"
#include "lumo/ivm/ivm.hpp"
#include "lumo/onnx/access.hpp"
#include "lumo/state.hpp"

#include "duckdb/main/config.hpp"
#include "duckdb/main/extension/extension_loader.hpp"

using namespace duckdb;

//! The counts a setting may take: a NULL, zero, negative or absurd count is refused when it is set, not met later.
static constexpr int64_t MOST_COUNT = 1000000000;

// Shared range check behind the count settings. Both ends are allowed, so 1 and 1000000000 pass
// while 0, -5 and 1000000001 throw with the offending number in the message. NULL is tested before
// the value is read as an integer, so it gets a message of its own.
static void CheckCount(const char *name, const Value &parameter) {
	auto range = std::string(" takes a whole number from 1 to ") + std::to_string(MOST_COUNT);
	if (parameter.IsNull()) {
		lumo::ThrowInvalid(std::string(name) + range + ", got NULL");
	}
	auto n = parameter.GetValue<int64_t>();
	if (n < 1 || n > MOST_COUNT) {
		lumo::ThrowInvalid(std::string(name) + range + ", got " + std::to_string(n));
	}
}

// The callback's arguments carry the value but not the setting's name, so each count setting needs
// its own small wrapper to name itself in the error. Throwing here makes the SET statement fail.
static void CheckMaxPaths(ClientContext &, SetScope, Value &parameter) {
	CheckCount("lumo_max_paths", parameter);
}

static void CheckMaxPathLength(ClientContext &, SetScope, Value &parameter) {
	CheckCount("lumo_max_path_length", parameter);
}

static void CheckMaxIterations(ClientContext &, SetScope, Value &parameter) {
	CheckCount("lumo_datalog_max_iterations", parameter);
}

static void LoadLumo(ExtensionLoader &loader) {
	auto &db = loader.GetDatabaseInstance();
	lumo::InstallDatabaseState(db);
	lumo::InstallCommitWatch(db);
	auto &config = DBConfig::GetConfig(db);
	// Options belong to the database instance's configuration. This one name stands for the whole
	// block: where it already exists, the other two options are skipped as well, so an option
	// added inside the block depends on the same test.
	if (!config.HasExtensionOption("enable_lumo_join")) {
		config.AddExtensionOption("enable_lumo_join", "Let lumo's join optimiser rewrite compiled queries",
		                          LogicalType::BOOLEAN, Value::BOOLEAN(true));
		// lumo_gnn_infer copies this path into its bind data, so a change reaches only statements
		// bound after it.
		config.AddExtensionOption("lumo_onnxruntime_override_path",
		                          "Path of the ONNX Runtime library lumo opens on first use", LogicalType::VARCHAR,
		                          Value(""), lumo::onnx::CheckRuntimePathSetting);
		config.AddExtensionOption("lumo_no_asserted_key_elimination",
		                          "Never rest a compile on a foreign key that DuckDB does not enforce",
		                          LogicalType::BOOLEAN, Value::BOOLEAN(false));
	}
	// A separate guard, again with the first name standing for both options. The defaults of
	// 1000000 and 100000 lie inside the range that CheckCount accepts.
	if (!config.HasExtensionOption("lumo_max_paths")) {
		config.AddExtensionOption("lumo_max_paths", "Most paths (and partial paths) one path query may hold",
		                          LogicalType::BIGINT, Value::BIGINT(1000000), CheckMaxPaths);
		config.AddExtensionOption("lumo_max_path_length", "Most edges in one path of a path query",
		                          LogicalType::BIGINT, Value::BIGINT(100000), CheckMaxPathLength);
	}
	lumo::AddSolverSettings(config);
	if (!config.HasExtensionOption("lumo_datalog_max_iterations")) {
		config.AddExtensionOption("lumo_datalog_max_iterations",
		                          "Rounds a recursive rule component may take before its evaluation fails",
		                          LogicalType::BIGINT, Value::BIGINT(10000), CheckMaxIterations);
	}
	lumo::AddGraphSettings(config);
	// Functions are gathered here first and registered further down, so overloads of one name end
	// up in one set even when different Add calls supply them.
	lumo::FunctionLists lists;
	lumo::AddCatalogFunctions(lists);
	lumo::AddCompileFunctions(lists);
	lumo::AddGraphFunctions(lists);
	lumo::AddOnnxFunctions(lists);
	lumo::AddPathFunctions(lists);
	lumo::AddSolverFunctions(lists);
	lumo::AddQuantileFunctions(lists);
	lumo::AddDatalogFunctions(lists);
	lumo::AddIvmFunctions(lists);
	lumo::WatchWrites(db);
	lumo::AddStringFunctions(lists);
	lumo::AddCollectionFunctions(lists);
	// Scalars of one name are its overloads, registered as one set.
	std::vector<duckdb::ScalarFunctionSet> scalar_sets;
	for (auto &fun : lists.scalars) {
		// Names must match exactly. Entries f, g, f give two sets: f with two overloads and g with
		// one, in order of first appearance.
		auto same = std::find_if(scalar_sets.begin(), scalar_sets.end(),
		                         [&](const duckdb::ScalarFunctionSet &set) { return set.name == fun.name; });
		if (same == scalar_sets.end()) {
			scalar_sets.emplace_back(fun.name);
			// Growing the vector can move its elements and invalidates the end iterator held in
			// same, so it is taken again before use.
			same = scalar_sets.end() - 1;
		}
		same->AddFunction(fun);
	}
	for (auto &set : scalar_sets) {
		loader.RegisterFunction(set);
	}
	// Table functions are not grouped by name: each entry is registered by itself. lumo_gnn_infer
	// is a single entry with variable arguments, whose count and types its bind step checks.
	for (auto &fun : lists.tables) {
		loader.RegisterFunction(fun);
	}
	// Aggregates of one name are its overloads, registered as one set.
	std::vector<duckdb::AggregateFunctionSet> aggregate_sets;
	for (auto &fun : lists.aggregates) {
		auto same = std::find_if(aggregate_sets.begin(), aggregate_sets.end(),
		                         [&](const duckdb::AggregateFunctionSet &set) { return set.name == fun.name; });
		if (same == aggregate_sets.end()) {
			aggregate_sets.emplace_back(fun.name);
			// As with the scalars, the iterator must be renewed after the vector grows.
			same = aggregate_sets.end() - 1;
		}
		same->AddFunction(fun);
	}
	for (auto &set : aggregate_sets) {
		loader.RegisterFunction(set);
	}
	loader.SetDescription("lumo: semantic catalog and query compiler for dovra_duckdb");
}

extern "C" {
// The macro builds the exported entry symbol from the name lumo, and DuckDB looks that symbol up
// by the extension's name when loading, so the two must agree.
DUCKDB_CPP_EXTENSION_ENTRY(lumo, loader) {
	LoadLumo(loader);
}
}
