// lumo: the SQL surface of the rule engine: lumo_register_datalog_rule, lumo_evaluate_datalog_rules and
// lumo_datalog_dependencies.
#include "lumo/common/error.hpp"
#include "lumo/datalog/evaluate.hpp"
#include "lumo/functions/function_util.hpp"
#include "lumo/state.hpp"

namespace lumo {

using namespace duckdb;

static void RegisterRule(ClientContext &context, const RowArgs &args) {
	static const std::string fn = "lumo_register_datalog_rule";
	auto &name = Required(fn, args, 0, "rule name");
	auto &text = Required(fn, args, 1, "rule text");
	CheckName(fn, "rule name", name);
	auto &state = GetDatabaseState(context);
	std::lock_guard<std::mutex> guard(state.lock);
	auto rule = datalog::ParseRule(name, text, state.catalog);
	state.rules.Put(std::move(rule));
}

static int64_t MaxIterations(ClientContext &context) {
	Value value;
	if (!context.TryGetCurrentSetting("lumo_datalog_max_iterations", value) || value.IsNull()) {
		return 10000;
	}
	auto n = value.GetValue<int64_t>();
	if (n < 1) {
		ThrowInvalid("lumo_datalog_max_iterations must be at least 1, got " + std::to_string(n));
	}
	return n;
}

static void EvaluateRules(ClientContext &context, const RowArgs &) {
	auto &state = GetDatabaseState(context);
	datalog::EvaluateOptions options;
	options.max_iterations = MaxIterations(context);
	// One evaluation at a time per database; the catalog lock is held only to take a snapshot, never while
	// statements run.
	std::lock_guard<std::mutex> evaluating(state.evaluation_lock);
	Catalog catalog;
	std::vector<datalog::Rule> rules;
	datalog::Provenance provenance;
	{
		std::lock_guard<std::mutex> guard(state.lock);
		catalog = state.catalog;
		rules = state.rules.rules;
		provenance = state.provenance;
	}
	if (rules.empty()) {
		return;
	}
	datalog::Evaluate(*context.db, catalog, rules, provenance, options);
	std::lock_guard<std::mutex> guard(state.lock);
	state.provenance = std::move(provenance);
}

struct DependencyRow {
	std::string rule;
	std::string writes;
	std::string reads;
	bool reads_null = false;
};

struct DependencyData : public TableFunctionData {
	std::vector<DependencyRow> rows;
};

struct DependencyScan : public GlobalTableFunctionState {
	idx_t offset = 0;
};

static unique_ptr<FunctionData> BindDependencies(ClientContext &context, TableFunctionBindInput &input,
                                                 vector<LogicalType> &types, vector<string> &names) {
	if (!input.inputs.empty()) {
		ThrowInvalid("lumo_datalog_dependencies takes no arguments");
	}
	names = {"rule_name", "writes", "reads"};
	types = {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR};
	auto data = make_uniq<DependencyData>();
	auto &state = GetDatabaseState(context);
	std::lock_guard<std::mutex> guard(state.lock);
	for (auto &rule : state.rules.rules) {
		std::set<std::string> reads;
		for (auto &r : rule.reads) {
			reads.insert(r.relation);
		}
		for (auto &w : rule.writes) {
			if (reads.empty()) {
				data->rows.push_back({rule.name, w, "", true});
			}
			for (auto &r : reads) {
				data->rows.push_back({rule.name, w, r, false});
			}
		}
	}
	return std::move(data);
}

static unique_ptr<GlobalTableFunctionState> InitDependencies(ClientContext &, TableFunctionInitInput &) {
	return make_uniq<DependencyScan>();
}

static void ScanDependencies(ClientContext &, TableFunctionInput &input, DataChunk &output) {
	auto &data = input.bind_data->Cast<DependencyData>();
	auto &scan = input.global_state->Cast<DependencyScan>();
	idx_t count = 0;
	while (scan.offset < data.rows.size() && count < STANDARD_VECTOR_SIZE) {
		auto &row = data.rows[scan.offset++];
		output.SetValue(0, count, Value(row.rule));
		output.SetValue(1, count, Value(row.writes));
		output.SetValue(2, count, row.reads_null ? Value(LogicalType::VARCHAR) : Value(row.reads));
		count++;
	}
	output.SetCardinality(count);
}

void AddDatalogFunctions(FunctionLists &lists) {
	lists.scalars.push_back(MakeRowFunction("lumo_register_datalog_rule", 2, RegisterRule));
	lists.scalars.push_back(MakeRowFunction("lumo_evaluate_datalog_rules", 0, EvaluateRules));
	TableFunction dependencies("lumo_datalog_dependencies", {}, ScanDependencies, BindDependencies,
	                           InitDependencies);
	lists.tables.push_back(dependencies);
}

} // namespace lumo
