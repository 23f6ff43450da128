// lumo: lumo_rpq_walk, the table function behind regular path queries and path traversals. Its arguments are
// constants in the compiled SQL: the pattern, selector, k, restrictor, and the SQL of the start nodes, the edges and
// the end nodes. With `families := true` every key comes with the name of its concept family, and a node is a
// (family, key) pair: two concepts that share a key value are two nodes. It stands for a statement of its own (bind_replace): the inputs are read inside the caller's plan,
// so a walk sees what the caller's statement sees, its open transaction included; the aggregate
// lumo_rpq_walk_collect builds the graph from them and runs the path search, keeping the paths found with the
// connection for the length of the query, and the table in-out function lumo_rpq_walk_rows writes them out as one
// row per path ("rpq") or per node of each path ("path"), only the columns that the query reads.
#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/functions/function_util.hpp"
#include "lumo/paths/rpq_walk.hpp"

#include "duckdb/execution/expression_executor.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/parser/expression/cast_expression.hpp"
#include "duckdb/parser/expression/columnref_expression.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/statement/select_statement.hpp"
#include "duckdb/parser/tableref/subqueryref.hpp"
#include "duckdb/planner/binder.hpp"
#include "duckdb/planner/expression/bound_comparison_expression.hpp"

namespace lumo {
namespace rpq_walk {

std::string ConstantText(const char *fn, const Value &value, const char *what) {
	if (value.IsNull()) {
		ThrowInvalid(std::string(fn) + ": " + what + " must not be NULL");
	}
	return value.ToString();
}

void CheckWalk(const char *fn, const WalkArgs &args) {
	if (args.mode != "rpq" && args.mode != "path") {
		ThrowInvalid(std::string(fn) + ": mode must be 'rpq' or 'path', got '" + Excerpt(args.mode) + "'");
	}
	auto selector = ParsePathSelector(args.selector);
	ParsePathRestrictor(args.restrictor);
	bool uses_k = selector == PathSelector::ANY_K || selector == PathSelector::SHORTEST_K ||
	              selector == PathSelector::SHORTEST_K_GROUPS;
	if (uses_k && args.k < 1) {
		ThrowInvalid(std::string(fn) + ": selector " + args.selector + " needs a positive k, got " +
		             std::to_string(args.k));
	}
}

namespace {

//! Builds the walk's automaton once every other argument has been checked; the query's interrupt stops the build.
PathAutomaton CompileWalkPattern(ClientContext &context, const WalkArgs &args) {
	return CompilePathPattern(args.regex, [&context]() {
		if (context.interrupted) {
			throw InterruptException();
		}
	});
}

WalkArgs ParseWalkArgs(const vector<Value> &in, const named_parameter_map_t &named) {
	if (in.size() != 9) {
		ThrowInvalid(std::string(WALK) + " takes 9 arguments (regex, selector, k, restrictor, sources_sql, " +
		             "start_values, edges_sql, end_sql, mode), got " + std::to_string(in.size()));
	}
	WalkArgs args;
	args.regex = ConstantText(WALK, in[0], "the pattern");
	args.selector = ConstantText(WALK, in[1], "the selector");
	args.k = in[2].IsNull() ? 0 : in[2].GetValue<int64_t>();
	args.restrictor = ConstantText(WALK, in[3], "the restrictor");
	args.sources_sql = in[4].IsNull() ? "" : in[4].ToString();
	if (!in[5].IsNull()) {
		for (auto &v : ListValue::GetChildren(in[5])) {
			args.start_values.push_back(ConstantText(WALK, v, "a start value"));
		}
	}
	args.edges_sql = in[6].IsNull() ? "" : in[6].ToString();
	args.end_sql = in[7].IsNull() ? "" : in[7].ToString();
	args.mode = ConstantText(WALK, in[8], "the mode");
	auto families = named.find("families");
	args.families = families != named.end() && !families->second.IsNull() && families->second.GetValue<bool>();
	auto nodes = named.find("nodes");
	if (nodes != named.end() && !nodes->second.IsNull()) {
		args.nodes_sql = nodes->second.ToString();
	}
	auto checks = named.find("checks");
	if (checks != named.end() && !checks->second.IsNull()) {
		for (auto &v : ListValue::GetChildren(checks->second)) {
			args.checks.push_back(ConstantText(WALK, v, "a check's label or set"));
		}
	}
	if (args.checks.size() % 3 != 0) {
		ThrowInvalid(std::string(WALK) + ": checks must be triples (label, source set, target set), got " +
		             std::to_string(args.checks.size()) + " values");
	}
	// The walk's statement is SQL text, which ends at a NUL character.
	auto no_nul = [](const std::string &text, const char *what) {
		if (text.find('\0') != std::string::npos) {
			ThrowInvalid(std::string(WALK) + ": " + what + " must not hold a NUL character");
		}
	};
	for (auto &value : args.start_values) {
		no_nul(value, "a start value");
	}
	no_nul(args.regex, "the pattern");
	no_nul(args.selector, "the selector");
	no_nul(args.restrictor, "the restrictor");
	no_nul(args.mode, "the mode");
	no_nul(args.sources_sql, "sources_sql");
	no_nul(args.edges_sql, "edges_sql");
	no_nul(args.end_sql, "end_sql");
	no_nul(args.nodes_sql, "nodes");
	for (auto &value : args.checks) {
		no_nul(value, "a check's label or set");
	}
	CheckWalk(WALK, args);
	for (auto *sql : {&args.edges_sql, &args.sources_sql, &args.end_sql, &args.nodes_sql}) {
		if (!sql->empty()) {
			auto what = sql == &args.edges_sql     ? "edges_sql"
			            : sql == &args.sources_sql ? "sources_sql"
			            : sql == &args.end_sql     ? "end_sql"
			                                       : "nodes";
			CheckSingleSelect(std::string(WALK) + ": " + what, *sql);
		}
	}
	return args;
}

//! The statement the walk stands for: its inputs, tagged (0 edge, 1 start, 2 end, 3 node of a set), go through the caller's own plan
//! into one aggregate, whose paths the rows function writes out. Reading the inputs in the caller's
//! statement is what makes a walk see that statement's snapshot, its transaction's own writes included.
//! `source` and `target` are the edge ends as the walk reads them (see EndAs); `key`, where valid, is the type every
//! node of the walk is a value of, which its key columns answer in.
std::string WalkSql(const WalkArgs &args, const std::string &source, const std::string &target,
                    const LogicalType &key) {
	std::string input;
	auto add = [&](const std::string &part) {
		input += (input.empty() ? "" : " UNION ALL ") + part;
	};
	// Each input is checked to be one SELECT; the line breaks keep a trailing comment from reaching our text.
	auto family = [&](const char *column) {
		return args.families ? "CAST(" + std::string(column) + " AS VARCHAR)" : std::string("CAST(NULL AS VARCHAR)");
	};
	if (!args.edges_sql.empty()) {
		add("SELECT 0, " + source + ", " + target + ", CAST(l AS VARCHAR), CAST(v AS VARCHAR), " + family("sf") +
		    ", " + family("df") + " FROM (\n" + args.edges_sql + "\n) AS lumo_walk_edges(s, d, l, v" +
		    (args.families ? ", sf, df)" : ")"));
	}
	auto keys = [&](int tag, const std::string &sql, const char *alias) {
		add("SELECT " + std::to_string(tag) + ", k, k, CAST(NULL AS VARCHAR), CAST(NULL AS VARCHAR), " + family("f") +
		    ", " + family("f") + " FROM (\n" + sql + "\n) AS " + alias + (args.families ? "(k, f)" : "(k)"));
	};
	if (!args.sources_sql.empty()) {
		keys(1, args.sources_sql, "lumo_walk_starts");
	}
	if (!args.end_sql.empty()) {
		keys(2, args.end_sql, "lumo_walk_ends");
	}
	if (!args.nodes_sql.empty()) {
		// A node key's set travels in the label column.
		add("SELECT 3, k, k, CAST(c AS VARCHAR), CAST(NULL AS VARCHAR), " + family("f") + ", " + family("f") +
		    " FROM (\n" + args.nodes_sql + "\n) AS lumo_walk_nodes" + (args.families ? "(k, f, c)" : "(k, c)"));
	}
	if (input.empty()) {
		add("SELECT 0, CAST(NULL AS VARCHAR), CAST(NULL AS VARCHAR), CAST(NULL AS VARCHAR), CAST(NULL AS VARCHAR), "
		    "CAST(NULL AS VARCHAR), CAST(NULL AS VARCHAR) WHERE false");
	}
	std::string values = "CAST([";
	for (size_t i = 0; i < args.start_values.size(); i++) {
		values += (i ? ", " : "") + QuoteLiteral(args.start_values[i]);
	}
	values += "] AS VARCHAR[])";
	std::string checks = "CAST([";
	for (size_t i = 0; i < args.checks.size(); i++) {
		checks += (i ? ", " : "") + QuoteLiteral(args.checks[i]);
	}
	checks += "] AS VARCHAR[])";
	// The walk reads keys as integers or texts; a key of another type (a date, say) goes back to it.
	std::string columns = "*";
	if (key.id() != LogicalTypeId::INVALID && key != LogicalType::VARCHAR && key != LogicalType::BIGINT) {
		auto as_key = [&](const char *column, bool list) {
			auto type = list ? LogicalType::LIST(key) : key;
			return CastExpression(type, make_uniq<ColumnRefExpression>(column)).ToString() + " AS " + column;
		};
		columns = args.mode == "path" ? "* REPLACE (" + as_key("node_id", false) + ", " + as_key("src", false) + ", " +
		                                    as_key("dst", false) + ")"
		                              : "* REPLACE (" + as_key("src", false) + ", " + as_key("dst", false) + ", " +
		                                    as_key("nodes", true) + ")";
	}
	return "SELECT " + columns + " FROM " + std::string(ROWS) + "((SELECT " + COLLECT + "(" + QuoteLiteral(args.regex) + ", " +
	       QuoteLiteral(args.selector) + ", " + std::to_string(args.k) + ", " + QuoteLiteral(args.restrictor) + ", " +
	       values + ", " + QuoteLiteral(args.mode) + ", " + (args.end_sql.empty() ? "false" : "true") + ", " +
	       (args.sources_sql.empty() ? "false" : "true") + ", " + checks +
	       ", t, s, d, l, v, sf, df) FROM (" + input + ") AS lumo_walk_input(t, s, d, l, v, sf, df)), " +
	       QuoteLiteral(args.mode) + ")";
}

//! Refuses an input whose SELECT gives another number of columns than the walk reads from it, naming the argument
//! the caller gave; DuckDB's own message would name only the walk's alias for that input. The input is bound on a
//! child of the caller's binder, so it sees what the walk's statement will see (the caller's CTEs included), and
//! nothing runs.
//! Answers the input's column types.
vector<LogicalType> CheckInputWidth(ClientContext &context, optional_ptr<Binder> caller, const std::string &sql,
                                    const char *what, idx_t width, const char *columns) {
	Parser parser(context.GetParserOptions());
	parser.ParseQuery(sql);
	auto binder = Binder::CreateBinder(context, caller);
	auto bound = binder->Bind(*parser.statements[0]);
	if (bound.types.size() != width) {
		ThrowInvalid(std::string(WALK) + ": " + what + " gives " + std::to_string(bound.types.size()) +
		             (bound.types.size() == 1 ? " column" : " columns") + ", expected " + std::to_string(width) +
		             " (" + columns + ")");
	}
	return bound.types;
}

//! An edge end (the column `column`, of type `end`) as the walk reads it: in the node keys' type `key` where the
//! tables' join `node.key = bridge.end` would compare the two in that type (the text '007' meets the integer key 7),
//! by DuckDB's own cast, so that an end the cast refuses fails as the join does. Where the join compares them in a
//! wider type (an integer key and a DOUBLE end), an end meets the key it equals there, and one that equals no value
//! of the key's type (7.5) meets none: it is read as NULL, which no walk takes. Otherwise as it stands. `as_key`
//! says whether the end is read in the key's type.
std::string EndAs(ClientContext &context, const char *column, const LogicalType &end, const LogicalType &key,
                  bool &as_key) {
	ColumnRefExpression ref(column);
	as_key = key.id() != LogicalTypeId::INVALID && end == key;
	if (key.id() == LogicalTypeId::INVALID || end == key) {
		return ref.ToString();
	}
	LogicalType compared;
	if (!BoundComparisonExpression::TryBindComparison(context, key, end, compared, ExpressionType::COMPARE_EQUAL)) {
		return ref.ToString();
	}
	if (compared == key) {
		as_key = true;
		return CastExpression(key, make_uniq<ColumnRefExpression>(column)).ToString();
	}
	if (key.id() == LogicalTypeId::VARCHAR || compared != end) {
		return ref.ToString();
	}
	as_key = true;
	auto in_key = CastExpression(key, make_uniq<ColumnRefExpression>(column), true).ToString();
	auto back = CastExpression(compared, make_uniq<CastExpression>(key, make_uniq<ColumnRefExpression>(column), true));
	return "CASE WHEN " + back.ToString() + " = " + ref.ToString() + " THEN " + in_key + " END";
}

unique_ptr<TableRef> WalkBindReplace(ClientContext &context, TableFunctionBindInput &input) {
	auto args = ParseWalkArgs(input.inputs, input.named_parameters);
	vector<LogicalType> edge_types;
	if (!args.edges_sql.empty()) {
		edge_types = CheckInputWidth(context, input.binder, args.edges_sql, "edges_sql", args.families ? 6 : 4,
		                             args.families ? "source, target, label, value, source family, target family"
		                                           : "source, target, label, value");
	}
	// The node keys' type, where the start and end rows agree on one.
	LogicalType key = LogicalTypeId::INVALID;
	bool one_key_type = true;
	for (auto *sql : {&args.sources_sql, &args.end_sql, &args.nodes_sql}) {
		if (!sql->empty()) {
			bool nodes = sql == &args.nodes_sql;
			auto what = sql == &args.sources_sql ? "sources_sql" : nodes ? "nodes" : "end_sql";
			auto types = CheckInputWidth(context, input.binder, *sql, what, (args.families ? 2 : 1) + (nodes ? 1 : 0),
			                             nodes ? (args.families ? "key, family, set" : "key, set")
			                                   : (args.families ? "key, family" : "key"));
			one_key_type = one_key_type && (key.id() == LogicalTypeId::INVALID || key == types[0]);
			key = types[0];
		}
	}
	if (!one_key_type) {
		key = LogicalTypeId::INVALID;
	}
	bool source_as_key = true, target_as_key = true;
	auto source = edge_types.empty() ? std::string() : EndAs(context, "s", edge_types[0], key, source_as_key);
	auto target = edge_types.empty() ? std::string() : EndAs(context, "d", edge_types[1], key, target_as_key);
	Parser parser(context.GetParserOptions());
	// The walk's nodes are all values of the keys' type when both ends are read in it.
	auto nodes = source_as_key && target_as_key ? key : LogicalType(LogicalTypeId::INVALID);
	parser.ParseQuery(WalkSql(args, source, target, nodes));
	if (parser.statements.size() != 1 || parser.statements[0]->type != StatementType::SELECT_STATEMENT) {
		ThrowInvalid(std::string(WALK) + ": internal error: the walk's statement did not parse as one SELECT");
	}
	auto select = unique_ptr_cast<SQLStatement, SelectStatement>(std::move(parser.statements[0]));
	return make_uniq<SubqueryRef>(std::move(select));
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

Value ConstantArgument(ClientContext &context, Expression &expr, const char *what) {
	if (!expr.IsFoldable()) {
		ThrowInvalid(std::string(COLLECT) + ": " + what + " must be a constant");
	}
	return ExpressionExecutor::EvaluateScalar(context, expr);
}

} // namespace

unique_ptr<FunctionData> CollectBind(ClientContext &context, AggregateFunction &function,
                                     vector<unique_ptr<Expression>> &arguments) {
	if (arguments.size() != 16) {
		ThrowInvalid(std::string(COLLECT) + " takes 16 arguments, got " + std::to_string(arguments.size()));
	}
	auto data = make_uniq<CollectBindData>();
	auto &args = data->args;
	args.regex = ConstantText(COLLECT, ConstantArgument(context, *arguments[0], "the pattern"), "the pattern");
	args.selector = ConstantText(COLLECT, ConstantArgument(context, *arguments[1], "the selector"), "the selector");
	auto k = ConstantArgument(context, *arguments[2], "k");
	args.k = k.IsNull() ? 0 : k.GetValue<int64_t>();
	args.restrictor = ConstantText(COLLECT, ConstantArgument(context, *arguments[3], "the restrictor"), "the restrictor");
	auto starts = ConstantArgument(context, *arguments[4], "the start values");
	if (!starts.IsNull()) {
		for (auto &v : ListValue::GetChildren(starts)) {
			args.start_values.push_back(ConstantText(COLLECT, v, "a start value"));
		}
	}
	args.mode = ConstantText(COLLECT, ConstantArgument(context, *arguments[5], "the mode"), "the mode");
	auto ends = ConstantArgument(context, *arguments[6], "the end flag");
	data->restrict_ends = !ends.IsNull() && ends.GetValue<bool>();
	auto start_rows = ConstantArgument(context, *arguments[7], "the start rows flag");
	data->start_rows = !start_rows.IsNull() && start_rows.GetValue<bool>();
	auto checks = ConstantArgument(context, *arguments[8], "the checks");
	if (!checks.IsNull()) {
		for (auto &v : ListValue::GetChildren(checks)) {
			data->checks.push_back(ConstantText(COLLECT, v, "a check's label or set"));
		}
	}
	if (data->checks.size() % 3 != 0) {
		ThrowInvalid(std::string(COLLECT) + ": the checks must be triples (label, source set, target set)");
	}
	CheckWalk(COLLECT, args);
	data->context = &context;
	data->automaton = CompileWalkPattern(context, args);
	data->limits.max_paths = ReadLimit(context, "lumo_max_paths", data->limits.max_paths);
	data->limits.max_length = ReadLimit(context, "lumo_max_path_length", data->limits.max_length);
	// Node keys are read as BIGINT when every key column is an integer, else as VARCHAR.
	data->integer = IsIntegerKey(arguments[10]->return_type) && IsIntegerKey(arguments[11]->return_type);
	auto key = data->integer ? LogicalType::BIGINT : LogicalType::VARCHAR;
	// The constants stay arguments: two walks that differ only in them must remain two expressions to the
	// optimizer, which would otherwise compute one and use it for both.
	function.arguments.resize(9);
	function.arguments.insert(function.arguments.end(), {LogicalType::INTEGER, key, key, LogicalType::VARCHAR,
	                                                     LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR});
	function.return_type = HandleType(key);
	if (data->start_rows && !args.start_values.empty()) {
		// A value that is no key of this type is refused by the walk itself, which then reads every start row.
		auto named = std::make_shared<KeyTable>(data->integer, TOO_LARGE);
		bool all_keys = true;
		for (auto &text : args.start_values) {
			Value cast;
			std::string cast_error; // with no message to fill, a failed cast throws instead of answering false
			if (!Value(text).DefaultTryCastAs(key, cast, &cast_error) || cast.IsNull()) {
				all_keys = false;
				break;
			}
			if (data->integer) {
				named->Insert(KeyProbe::Of(cast.GetValue<int64_t>()));
			} else {
				auto value = cast.ToString();
				named->Insert(KeyProbe::Of(std::string_view(value)));
			}
		}
		if (all_keys) {
			data->named_starts = std::move(named);
		}
	}
	return std::move(data);
}

} // namespace rpq_walk

using namespace rpq_walk;

void AddPathFunctions(FunctionLists &lists) {
	TableFunction walk(WALK,
	                   {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::BIGINT, LogicalType::VARCHAR,
	                    LogicalType::VARCHAR, LogicalType::LIST(LogicalType::VARCHAR), LogicalType::VARCHAR,
	                    LogicalType::VARCHAR, LogicalType::VARCHAR},
	                   nullptr, nullptr);
	walk.bind_replace = WalkBindReplace;
	walk.named_parameters["families"] = LogicalType::BOOLEAN;
	walk.named_parameters["nodes"] = LogicalType::VARCHAR;
	walk.named_parameters["checks"] = LogicalType::LIST(LogicalType::VARCHAR);
	lists.tables.push_back(walk);
	lists.aggregates.push_back(CollectFunction());
	lists.tables.push_back(RowsFunction());
}

} // namespace lumo
