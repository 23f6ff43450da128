// lumo: the fixpoint driver. See evaluate.hpp for the shape of an evaluation, evaluator.hpp for its parts.
#include "lumo/datalog/evaluate.hpp"

#include "lumo/common/interrupt_watch.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/datalog/evaluator.hpp"
#include "lumo/state.hpp"

#include <memory>

namespace lumo {
namespace datalog {
namespace evaluation {

using namespace duckdb;

std::string Evaluator::RuleList(const Relation &rel) const {
	std::string out;
	for (auto &r : rel.rules) {
		out += (out.empty() ? "" : ", ") + r;
	}
	return out;
}

void Evaluator::Run() {
	if (own_transaction) {
		RunInner(); // the connection and its temporary tables end with the call
		return;
	}
	try {
		RunInner();
	} catch (...) {
		DropMade();
		throw;
	}
	DropMade();
}

void Evaluator::MakeNamed(const std::string &sql) {
	// Fresh names are plain lower-case identifiers, numbered across evaluations: a name found in the text is the
	// object's (at worst, a longer name that begins with it makes the object early).
	for (size_t i = 0; i < deferred.size();) {
		if (sql.find(deferred[i].first) == std::string::npos) {
			i++;
			continue;
		}
		auto making = std::move(deferred[i].second);
		deferred.erase(deferred.begin() + i);
		Sql(making);
		i = 0;
	}
}

void Evaluator::Remade(const std::string &table) {
	copies.erase(LowerAscii(table));
	Undefer(table);
}

bool Evaluator::Undefer(const std::string &name) {
	for (size_t i = 0; i < deferred.size(); i++) {
		if (deferred[i].first == name) {
			deferred.erase(deferred.begin() + i);
			return true;
		}
	}
	return false;
}

void Evaluator::DropMade() {
	std::set<std::string> never_made;
	for (auto &item : deferred) {
		never_made.insert(item.first);
	}
	deferred.clear();
	try {
		for (auto &name : made_views) {
			if (!never_made.count(name)) {
				Sql("DROP VIEW IF EXISTS " + Q(name));
			}
		}
		for (auto &name : made) {
			if (!never_made.count(name)) {
				Sql("DROP TABLE IF EXISTS " + Q(name));
			}
		}
	} catch (...) {
		// The runner was abandoned after a failed statement: the tables go when its transaction ends.
	}
	made.clear();
	made_views.clear();
}

void Evaluator::RunInner() {
	auto components = Stratify(rules);
	CollectRelations();
	recording = own_transaction && options.record;
	if (recording) {
		recording = PlanIncremental();
		if (!recording) {
			*options.record = EvaluationRecord();
		}
		if (incremental && grown.empty()) {
			return; // nothing was appended: the relations are current
		}
	}
	// The rounds run on this connection's own temporary tables, statement by statement; only the write-back to
	// the relations' tables is one transaction. (Inside one long transaction, DuckDB 1.5 lost rows of a temporary
	// table grown past a row group from an anti-join's view, so the rounds never converged.)
	Prepare();
	PrepareElimination();
	for (auto &component : components) {
		EvaluateComponent(component);
	}
	Provenance updated;
	// From the change, nothing derived is nothing to write: no transaction.
	bool derived = !incremental;
	for (auto &item : relations) {
		derived = derived || item.second.added_rows > 0;
	}
	bool writing = own_transaction && derived;
	if (writing) {
		Sql("BEGIN TRANSACTION");
	}
	try {
		if (incremental) {
			WriteBackChanges();
		} else {
			WriteBack();
		}
		if (recording) {
			MarkWritten();
		}
		for (auto &item : relations) {
			auto &rel = item.second;
			if (rel.ref.kind != RelationRef::Kind::ENTITY) {
				continue;
			}
			for (auto &rule_name : rel.rules) {
				updated[rule_name][rel.ref.concept_name];
			}
			auto rows = Sql("SELECT DISTINCT k, r FROM " + Q(rel.state));
			for (idx_t i = 0; i < rows->RowCount(); i++) {
				updated[rows->GetValue(1, i).ToString()][rel.ref.concept_name].insert(rows->GetValue(0, i).ToString());
			}
		}
		if (writing) {
			Sql("COMMIT");
		}
	} catch (...) {
		if (writing) {
			try {
				Sql("ROLLBACK");
			} catch (...) {
			}
		}
		throw;
	}
	for (auto &item : updated) {
		for (auto &per_concept : item.second) {
			provenance[item.first][per_concept.first] = std::move(per_concept.second);
		}
	}
	if (recording) {
		Record();
	}
}

} // namespace evaluation

using namespace duckdb;
using evaluation::Evaluator;

Rows::Rows(MaterializedQueryResult &result) : names(result.names) {
	for (idx_t row = 0; row < result.RowCount(); row++) {
		std::vector<Value> cells;
		for (idx_t col = 0; col < result.ColumnCount(); col++) {
			cells.push_back(result.GetValue(col, row));
		}
		rows.push_back(std::move(cells));
	}
}

void Evaluate(DatabaseInstance &db, const Catalog &catalog, const std::vector<Rule> &rules, Provenance &provenance,
              const EvaluateOptions &options) {
	Connection con(db);
	LeaveCommitsUncounted(*con.context);
	auto interrupted = [&]() { return options.interrupted && options.interrupted->load(); };
	Runner run = [&](const std::string &sql) {
		// Once interrupted, only the write-back's ROLLBACK still runs.
		if (interrupted() && sql != "ROLLBACK") {
			throw InterruptException();
		}
		try {
			auto result = RunChecked(con, "evaluating datalog rules", sql);
			return Rows(*result);
		} catch (std::exception &) {
			if (interrupted()) {
				throw InterruptException();
			}
			throw;
		}
	};
	// The caller's interrupt is passed on to the evaluation's own connection while a statement runs there.
	std::unique_ptr<InterruptWatch> relay;
	if (options.interrupted) {
		relay.reset(new InterruptWatch(*options.interrupted, [&con]() { con.Interrupt(); }));
	}
	Evaluator evaluator(run, true, catalog, rules, provenance, options);
	evaluator.own_context = con.context.get();
	evaluator.Run();
}

void Evaluate(const Runner &run, const Catalog &catalog, const std::vector<Rule> &rules, Provenance &provenance,
              const EvaluateOptions &options) {
	Evaluator evaluator(run, false, catalog, rules, provenance, options);
	evaluator.Run();
}

} // namespace datalog
} // namespace lumo
