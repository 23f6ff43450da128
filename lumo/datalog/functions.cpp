// lumo: the SQL surface of the rule engine: lumo_register_datalog_rule, lumo_evaluate_datalog_rules,
// lumo_datalog_step and lumo_datalog_dependencies.
#include "lumo/ast/node.hpp"
#include "lumo/common/error.hpp"
#include "lumo/datalog/evaluate.hpp"
#include "lumo/functions/function_util.hpp"
#include "lumo/ivm/view_store.hpp"
#include "lumo/state.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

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
	NoteRegistration();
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

//! What one evaluation reads of the database state, copied under its lock.
struct RuleSnapshot {
	Catalog catalog;
	std::vector<datalog::Rule> rules;
	datalog::Provenance provenance;
};

static RuleSnapshot TakeRuleSnapshot(DatabaseState &state) {
	RuleSnapshot snapshot;
	std::lock_guard<std::mutex> guard(state.lock);
	snapshot.catalog = state.catalog;
	snapshot.rules = state.rules.rules;
	snapshot.provenance = state.provenance;
	return snapshot;
}

//! One evaluation on lumo's own connection, owned by the thread that runs it. An interrupted caller returns at
//! once and leaves the evaluation to stop at its own next step; a step DuckDB cannot stop (building a large
//! relation's key index, a commit) ends by itself, and the evaluation then rolls back, or stands whole once
//! committed. The next evaluation waits for it.
struct EvaluationJob {
	shared_ptr<DatabaseInstance> db;
	datalog::EvaluateOptions options;
	//! The query AST of the one read the evaluation serves (lumo_evaluate_datalog_rules_for), else null.
	std::unique_ptr<AstNode> read;
	//! Whether every rule was brought up to date (false: groups the read cannot reach were left).
	bool complete = true;
	std::atomic<bool> stop {false};
	std::mutex lock;
	std::condition_variable finished;
	bool done = false;
	std::exception_ptr error;
};

static void RunEvaluation(const std::shared_ptr<EvaluationJob> &job) {
	std::exception_ptr error;
	try {
		auto &state = GetDatabaseStateOf(*job->db);
		// One evaluation at a time per database; the catalog lock is held only to take a snapshot, never while
		// statements run.
		std::lock_guard<std::mutex> evaluating(state.evaluation_lock);
		if (job->stop) {
			throw InterruptException();
		}
		auto snapshot = TakeRuleSnapshot(state);
		// Incremental views read tables that no read names: with any, every rule serves every read.
		bool views = false;
		if (state.ivm) {
			std::lock_guard<std::mutex> ivm_guard(state.ivm->lock);
			views = !state.ivm->views.empty();
		}
		job->options.read = views ? nullptr : job->read.get();
		job->options.complete = &job->complete;
		if (!snapshot.rules.empty()) {
			datalog::Evaluate(*job->db, snapshot.catalog, snapshot.rules, snapshot.provenance, job->options);
			std::lock_guard<std::mutex> guard(state.lock);
			state.provenance = std::move(snapshot.provenance);
		}
	} catch (...) {
		error = std::current_exception();
	}
	std::lock_guard<std::mutex> guard(job->lock);
	job->error = error;
	job->done = true;
	job->finished.notify_all();
}

//! Runs one evaluation on a thread of its own; true when every rule was brought up to date.
static bool RunJob(ClientContext &context, const std::shared_ptr<EvaluationJob> &job) {
	job->db = context.db;
	job->options.max_iterations = MaxIterations(context);
	job->options.interrupted = &job->stop;
	job->options.record = &GetDatabaseState(context).rule_record;
	std::thread worker([job]() { RunEvaluation(job); });
	std::unique_lock<std::mutex> guard(job->lock);
	while (!job->done) {
		job->finished.wait_for(guard, std::chrono::milliseconds(20));
		if (!job->done && context.interrupted.load()) {
			job->stop = true;
			guard.unlock();
			worker.detach();
			throw InterruptException();
		}
	}
	guard.unlock();
	worker.join();
	if (job->error) {
		std::rethrow_exception(job->error);
	}
	return job->complete;
}

static void EvaluateRules(ClientContext &context, const RowArgs &) {
	RunJob(context, std::make_shared<EvaluationJob>());
}

//! lumo_evaluate_datalog_rules_for(ast): the evaluation for one read, given as the query AST it compiles: only the
//! rules deriving what the read can reach are brought up to date. True when that was every rule.
static void EvaluateRulesFor(DataChunk &args, ExpressionState &state, Vector &result) {
	static const std::string fn = "lumo_evaluate_datalog_rules_for";
	auto &context = state.GetContext();
	for (idx_t row = 0; row < args.size(); row++) {
		auto text = args.GetValue(0, row);
		if (text.IsNull()) {
			ThrowInvalid(fn + ": the read's AST must not be NULL");
		}
		auto job = std::make_shared<EvaluationJob>();
		auto ast = StringValue::Get(text);
		job->read = ParseAst(ast);
		if (!job->read->Is(NodeKind::QUERY)) {
			ThrowInvalid(fn + ": the read's AST must be a query");
		}
		result.SetValue(row, Value::BOOLEAN(RunJob(context, job)));
	}
}

// -- evaluation inside the caller's transaction --------------------------------------------------------------
//
// A function cannot run statements on the connection that called it, which is busy running that very call. So the
// library drives an evaluation inside its transaction step by step: each lumo_datalog_step call hands back the
// next statement the evaluator wants run, the library runs it on its own connection (inside the open transaction)
// and passes the rows to the next call. The evaluator itself runs on a thread of its own that waits between
// statements; it touches no connection.

struct StepSession {
	std::mutex lock;
	std::condition_variable changed;
	//! Evaluator -> library: the next statement, or the end of the evaluation (with its error, if any).
	bool has_request = false;
	std::string request;
	bool done = false;
	std::string error;
	datalog::Provenance provenance;
	//! Library -> evaluator: the rows of the last statement, or its error.
	bool has_reply = false;
	datalog::Rows reply;
	std::string reply_error;
	bool abandoned = false;
};

static std::mutex sessions_lock;
static std::map<int64_t, std::shared_ptr<StepSession>> sessions;
static int64_t last_session = 0;

static std::shared_ptr<StepSession> FindSession(int64_t id) {
	std::lock_guard<std::mutex> guard(sessions_lock);
	auto it = sessions.find(id);
	if (it == sessions.end()) {
		ThrowInvalid("lumo_datalog_step: no evaluation " + std::to_string(id) + " is running");
	}
	return it->second;
}

static void RunSession(std::shared_ptr<StepSession> session, Catalog catalog, std::vector<datalog::Rule> rules,
                       datalog::Provenance provenance, datalog::EvaluateOptions options) {
	datalog::Runner run = [session](const std::string &sql) {
		std::unique_lock<std::mutex> guard(session->lock);
		if (session->abandoned) {
			ThrowInvalid("evaluating datalog rules: the evaluation was abandoned");
		}
		session->request = sql;
		session->has_request = true;
		session->changed.notify_all();
		session->changed.wait(guard, [&]() { return session->has_reply; });
		session->has_reply = false;
		if (!session->reply_error.empty()) {
			// No statement runs after a failed one: the library has stopped driving this evaluation.
			session->abandoned = true;
			auto message = session->reply_error;
			ThrowInvalid("evaluating datalog rules: " + message);
		}
		return std::move(session->reply);
	};
	std::string error;
	try {
		datalog::Evaluate(run, catalog, rules, provenance, options);
	} catch (std::exception &e) {
		error = ErrorData(e).RawMessage();
		if (error.empty()) {
			error = "lumo: evaluating datalog rules failed";
		}
	} catch (...) {
		error = "lumo: evaluating datalog rules failed";
	}
	std::lock_guard<std::mutex> guard(session->lock);
	session->error = error;
	session->provenance = std::move(provenance);
	session->done = true;
	session->changed.notify_all();
}

//! One step: [session id, next statement or NULL when done, error or NULL].
static Value Step(ClientContext &context, const Value &id_value, const Value &names, const Value &rows,
                  const Value &error) {
	std::shared_ptr<StepSession> session;
	int64_t id;
	if (id_value.IsNull()) {
		auto snapshot = TakeRuleSnapshot(GetDatabaseState(context));
		if (snapshot.rules.empty()) {
			return Value::LIST(LogicalType::VARCHAR, {Value("0"), Value(), Value()});
		}
		datalog::EvaluateOptions options;
		options.max_iterations = MaxIterations(context);
		session = std::make_shared<StepSession>();
		{
			std::lock_guard<std::mutex> guard(sessions_lock);
			id = ++last_session;
			sessions[id] = session;
		}
		std::thread(RunSession, session, std::move(snapshot.catalog), std::move(snapshot.rules),
		            std::move(snapshot.provenance), options)
		    .detach();
	} else {
		id = id_value.GetValue<int64_t>();
		session = FindSession(id);
		std::lock_guard<std::mutex> guard(session->lock);
		if (session->done || session->has_reply || !session->has_request) {
			ThrowInvalid("lumo_datalog_step: evaluation " + std::to_string(id) + " is not waiting for rows");
		}
		session->has_request = false;
		session->reply = datalog::Rows();
		session->reply_error = error.IsNull() ? std::string() : error.ToString();
		if (session->reply_error.empty() && !rows.IsNull()) {
			if (!names.IsNull()) {
				for (auto &name : ListValue::GetChildren(names)) {
					session->reply.names.push_back(name.IsNull() ? std::string() : name.ToString());
				}
			}
			for (auto &row : ListValue::GetChildren(rows)) {
				std::vector<Value> cells;
				if (!row.IsNull()) {
					for (auto &cell : ListValue::GetChildren(row)) {
						cells.push_back(cell);
					}
				}
				session->reply.rows.push_back(std::move(cells));
			}
		}
		session->has_reply = true;
		session->changed.notify_all();
	}
	std::unique_lock<std::mutex> guard(session->lock);
	while (!session->has_request && !session->done) {
		session->changed.wait_for(guard, std::chrono::milliseconds(20));
		if (!session->has_request && !session->done && context.interrupted.load()) {
			// The evaluator has written nothing yet: it stops at its next statement, whose reply is this error.
			session->abandoned = true;
			guard.unlock();
			{
				std::lock_guard<std::mutex> registry(sessions_lock);
				sessions.erase(id);
			}
			throw InterruptException();
		}
	}
	if (session->has_request) {
		return Value::LIST(LogicalType::VARCHAR, {Value(std::to_string(id)), Value(session->request), Value()});
	}
	{
		std::lock_guard<std::mutex> registry(sessions_lock);
		sessions.erase(id);
	}
	if (!session->error.empty()) {
		return Value::LIST(LogicalType::VARCHAR, {Value(std::to_string(id)), Value(), Value(session->error)});
	}
	// The derived entities an evaluation made inside a transaction may be undone with it: keep the keys of both
	// runs, so that a later evaluation removes whichever of them it no longer derives.
	auto &state = GetDatabaseState(context);
	std::lock_guard<std::mutex> state_guard(state.lock);
	for (auto &per_rule : session->provenance) {
		for (auto &per_concept : per_rule.second) {
			state.provenance[per_rule.first][per_concept.first].insert(per_concept.second.begin(),
			                                                            per_concept.second.end());
		}
	}
	return Value::LIST(LogicalType::VARCHAR, {Value(std::to_string(id)), Value(), Value()});
}

static void StepFunction(DataChunk &args, ExpressionState &state, Vector &result) {
	auto &context = state.GetContext();
	for (idx_t row = 0; row < args.size(); row++) {
		result.SetValue(row, Step(context, args.GetValue(0, row), args.GetValue(1, row), args.GetValue(2, row),
		                          args.GetValue(3, row)));
	}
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
	ScalarFunction evaluate_for("lumo_evaluate_datalog_rules_for", {LogicalType::VARCHAR}, LogicalType::BOOLEAN,
	                            EvaluateRulesFor);
	evaluate_for.SetStability(FunctionStability::VOLATILE);
	evaluate_for.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
	lists.scalars.push_back(evaluate_for);
	ScalarFunction step("lumo_datalog_step",
	                    {LogicalType::BIGINT, LogicalType::LIST(LogicalType::VARCHAR),
	                     LogicalType::LIST(LogicalType::LIST(LogicalType::VARCHAR)), LogicalType::VARCHAR},
	                    LogicalType::LIST(LogicalType::VARCHAR), StepFunction);
	step.SetStability(FunctionStability::VOLATILE);
	step.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
	lists.scalars.push_back(step);
	TableFunction dependencies("lumo_datalog_dependencies", {}, ScanDependencies, BindDependencies,
	                           InitDependencies);
	lists.tables.push_back(dependencies);
	AddRelaxFunctions(lists);
	AddClosureFunctions(lists);
	AddMarkFunctions(lists);
	AddCommitMarkFunctions(lists);
}

} // namespace lumo
