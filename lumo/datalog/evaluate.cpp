// lumo: the fixpoint driver. See evaluate.hpp for the shape of an evaluation, evaluator.hpp for its parts.
#include "lumo/datalog/evaluate.hpp"

#include "lumo/common/interrupt_watch.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/datalog/evaluator.hpp"
#include "lumo/state.hpp"

#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/database_manager.hpp"

#include <functional>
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

bool Evaluator::Derive() {
	auto components = Stratify(rules);
	CollectRelations();
	recording = own_transaction && options.record;
	if (recording) {
		recording = PlanIncremental();
		if (!recording) {
			*options.record = EvaluationRecord();
		}
		if (incremental && grown.empty()) {
			settled = true;
			return false; // nothing was appended: the relations are current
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
	// From the change, nothing derived is nothing to write: no transaction.
	bool derived = !incremental;
	for (auto &item : relations) {
		derived = derived || item.second.added_rows > 0;
	}
	return derived;
}

//! Whether the database the rules' tables live in is attached read-only: asked of DuckDB's database manager on the
//! evaluation's own connection, by a statement on the caller's.
bool Evaluator::ReadOnlyDatabase() {
	if (own_context) {
		auto &context = *own_context;
		int read_only = -1;
		context.RunFunctionInTransaction([&]() {
			auto db = DatabaseManager::Get(context).GetDatabase(context, DatabaseManager::GetDefaultDatabase(context));
			if (db) {
				read_only = db->IsReadOnly() ? 1 : 0;
			}
		});
		if (read_only >= 0) {
			return read_only == 1;
		}
	}
	return Count("SELECT count(*) FROM duckdb_databases() WHERE database_name = current_database() AND readonly") > 0;
}

void Evaluator::Write() {
	if (ReadOnlyDatabase()) {
		VerifyStored();
	} else if (incremental) {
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
}

void Evaluator::Finish() {
	if (settled) {
		return;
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

void Evaluator::RunInner() {
	bool writing = Derive() && own_transaction;
	if (settled) {
		return;
	}
	if (writing) {
		Sql("BEGIN TRANSACTION");
	}
	try {
		Write();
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
	Finish();
}

} // namespace evaluation

using namespace duckdb;
using evaluation::Evaluator;
using evaluation::ReadFields;
using evaluation::ReadNames;

Rows::Rows(MaterializedQueryResult &result) : names(result.names) {
	for (idx_t row = 0; row < result.RowCount(); row++) {
		std::vector<Value> cells;
		for (idx_t col = 0; col < result.ColumnCount(); col++) {
			cells.push_back(result.GetValue(col, row));
		}
		rows.push_back(std::move(cells));
	}
}

//! The rules in groups that share no relation (none reads or writes what another writes), each in registration
//! order, the groups by their first rule. One group when a rule creates entities: those reach every reader of the
//! concept's table.
static std::vector<std::vector<size_t>> Groups(const std::vector<Rule> &rules) {
	std::vector<size_t> parent(rules.size());
	for (size_t i = 0; i < rules.size(); i++) {
		parent[i] = i;
	}
	std::function<size_t(size_t)> find = [&](size_t i) {
		while (parent[i] != i) {
			i = parent[i] = parent[parent[i]];
		}
		return i;
	};
	bool entities = false;
	std::map<std::string, size_t> writer;
	for (size_t i = 0; i < rules.size(); i++) {
		for (auto &head : rules[i].heads) {
			entities = entities || head.kind == Head::Kind::ENTITY || head.relation.kind == RelationRef::Kind::ENTITY;
		}
		for (auto &w : rules[i].writes) {
			auto it = writer.emplace(w, i).first;
			parent[find(i)] = find(it->second);
		}
	}
	for (size_t i = 0; i < rules.size(); i++) {
		for (auto &r : rules[i].reads) {
			auto it = writer.find(r.relation);
			if (it != writer.end()) {
				parent[find(i)] = find(it->second);
			}
		}
	}
	std::vector<std::vector<size_t>> groups;
	std::map<size_t, size_t> group_of;
	for (size_t i = 0; i < rules.size(); i++) {
		auto root = entities ? 0 : find(i);
		auto it = group_of.emplace(root, groups.size()).first;
		if (it->second == groups.size()) {
			groups.emplace_back();
		}
		groups[it->second].push_back(i);
	}
	return groups;
}

std::set<std::string> evaluation::ReadNames(const Catalog &catalog, const std::vector<Rule> &rules) {
	std::set<std::string> names;
	std::function<void(const Rule &, const AstNode &, size_t)> walk = [&](const Rule &rule, const AstNode &node,
	                                                                   size_t depth) {
		if (depth > MAX_AST_DEPTH) {
			return;
		}
		if (node.Is(NodeKind::MEMBER) || node.Is(NodeKind::MEMBERSHIP) || node.Is(NodeKind::VALUE_MEMBERSHIP)) {
			names.insert(LowerAscii(node.name));
			for (auto &part : SplitOn(node.value, '\x01')) {
				names.insert(LowerAscii(part));
			}
			if (auto entry = ResolveMember(catalog, rule, node.value, node.name)) {
				auto &s = entry->storage;
				for (auto &column : {s.column, s.source_key, s.target_key, s.value_column}) {
					names.insert(LowerAscii(column));
				}
				for (auto &column : s.index_columns) {
					names.insert(LowerAscii(column));
				}
			}
		}
		for (auto &child : node.children) {
			walk(rule, *child, depth + 1);
		}
	};
	for (auto &rule : rules) {
		if (rule.root) {
			walk(rule, *rule.root, 0);
		}
	}
	return names;
}

//! The columns (table, column; lower case) the rules write in concept tables: each table carrying the member.
static std::set<std::pair<std::string, std::string>> DerivedColumns(const Catalog &catalog,
                                                                    const std::vector<Rule> &rules) {
	std::set<std::pair<std::string, std::string>> out;
	for (auto &rule : rules) {
		for (auto &head : rule.heads) {
			if (head.relation.kind != RelationRef::Kind::COLUMN) {
				continue;
			}
			auto entry = catalog.FindRuleMember(head.relation.concept_name, head.relation.member);
			if (!entry) {
				continue;
			}
			for (auto &c : catalog.concepts) {
				if (!c.second.synthetic && catalog.FindRuleMember(c.first, head.relation.member) == entry) {
					out.emplace(LowerAscii(c.second.table), LowerAscii(entry->storage.column));
				}
			}
		}
	}
	return out;
}

bool evaluation::ReadFields(const AstNode &node, size_t depth, std::vector<std::string> &fields) {
	if (depth > MAX_AST_DEPTH) {
		return false;
	}
	switch (static_cast<NodeKind>(node.kind)) {
	case NodeKind::VARIABLE:
	case NodeKind::MEMBER:
	case NodeKind::OPERATOR:
	case NodeKind::AND:
	case NodeKind::OR:
	case NodeKind::CONSTANT:
	case NodeKind::CALL:
	case NodeKind::NAMED:
	case NodeKind::IS_NOT_NULL:
	case NodeKind::QUERY:
	case NodeKind::PROJECTIONS:
	case NodeKind::FILTERS:
	case NodeKind::GROUPING:
	case NodeKind::CONCEPTS:
	case NodeKind::MEMBERSHIP:
	case NodeKind::OPTIONS:
	case NodeKind::SET_OPERATION:
	case NodeKind::VALUE_LIST:
	case NodeKind::VALUE_MEMBERSHIP:
		break;
	case NodeKind::CTES:
		if (!node.children.empty()) {
			return false;
		}
		break;
	default:
		return false;
	}
	fields.push_back(LowerAscii(node.name));
	fields.push_back(LowerAscii(node.value));
	for (auto &child : node.children) {
		if (!ReadFields(*child, depth + 1, fields)) {
			return false;
		}
	}
	return true;
}

//! Which groups a read reaches: a group whose rules create entities or head no relation always, else a group
//! heading a member that the read's AST names anywhere (in any field, as part of a path expression or a graph's
//! options too), or one stored in a column or bridge table that a member it names is stored in. Names are matched
//! as parts of fields, so a read reaches at least every group it could read: wherever a field holds the name with
//! no letter, digit or underscore next to it (a member "boss" is not named by a field "gold_boss").
struct ReadReach {
	bool everything = false;
	std::vector<std::string> fields;
	std::set<std::string> storage;

	static bool WordCharacter(char c) {
		return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
	}

	bool Mentions(const std::string &name) const {
		if (name.empty()) {
			return false;
		}
		auto lower = LowerAscii(name);
		for (auto &field : fields) {
			for (auto at = field.find(lower); at != std::string::npos; at = field.find(lower, at + 1)) {
				auto end = at + lower.size();
				if ((at == 0 || !WordCharacter(field[at - 1])) && (end == field.size() || !WordCharacter(field[end]))) {
					return true;
				}
			}
		}
		return false;
	}

	static void AddStorage(const MemberEntry &entry, std::set<std::string> &out) {
		auto &s = entry.storage;
		out.insert(LowerAscii(s.IsBridge() ? s.table : s.column));
		if (!s.value_column.empty()) {
			out.insert(LowerAscii(s.value_column));
		}
	}

	ReadReach(const Catalog &catalog, const AstNode &read) {
		// Views and constraints read tables that no read names.
		everything = !catalog.views.empty() || !catalog.constraints.empty() || !ReadFields(read, 0, fields);
		if (everything) {
			return;
		}
		std::set<std::string> named;
		for (auto &item : catalog.relationship_properties) {
			for (auto &property : item.second) {
				if (Mentions(property)) {
					named.insert(item.first);
				}
			}
		}
		for (auto &item : catalog.members) {
			if (named.count(item.second.member) || Mentions(item.second.member)) {
				AddStorage(item.second, storage);
			}
		}
	}

	bool Reaches(const Catalog &catalog, const std::vector<Rule> &rules) const {
		if (everything) {
			return true;
		}
		for (auto &rule : rules) {
			if (rule.heads.empty()) {
				return true;
			}
			for (auto &head : rule.heads) {
				if (head.kind == Head::Kind::ENTITY || head.relation.kind == RelationRef::Kind::ENTITY) {
					return true;
				}
				auto entry = catalog.FindRuleMember(head.relation.concept_name, head.relation.member);
				if (!entry || Mentions(head.relation.member)) {
					return true;
				}
				std::set<std::string> written;
				AddStorage(*entry, written);
				for (auto &name : written) {
					if (storage.count(name)) {
						return true;
					}
				}
			}
		}
		return false;
	}
};

//! Each part's rules, each with its options, evaluated on one connection of their own; their write-backs are one
//! transaction, so that a failure leaves every table as it was.
static void EvaluateOwn(DatabaseInstance &db, const Catalog &catalog, const std::vector<std::vector<Rule>> &parts,
                        Provenance &provenance, const std::vector<EvaluateOptions> &options) {
	Connection con(db);
	LeaveCommitsUncounted(*con.context);
	auto &first = options.front();
	auto interrupted = [&]() { return first.interrupted && first.interrupted->load(); };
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
	if (first.interrupted) {
		relay.reset(new InterruptWatch(*first.interrupted, [&con]() { con.Interrupt(); }));
	}
	if (parts.size() == 1) {
		Evaluator evaluator(run, true, catalog, parts[0], provenance, options[0]);
		evaluator.own_context = con.context.get();
		evaluator.Run();
		return;
	}
	std::vector<std::unique_ptr<Evaluator>> evaluators;
	bool writing = false;
	for (size_t i = 0; i < parts.size(); i++) {
		evaluators.emplace_back(new Evaluator(run, true, catalog, parts[i], provenance, options[i]));
		evaluators.back()->own_context = con.context.get();
		writing = evaluators.back()->Derive() || writing;
	}
	if (writing) {
		run("BEGIN TRANSACTION");
	}
	try {
		for (auto &evaluator : evaluators) {
			evaluator->Write();
		}
		if (writing) {
			run("COMMIT");
		}
	} catch (...) {
		if (writing) {
			try {
				run("ROLLBACK");
			} catch (...) {
			}
		}
		throw;
	}
	for (auto &evaluator : evaluators) {
		evaluator->Finish();
	}
}

void Evaluate(DatabaseInstance &db, const Catalog &catalog, const std::vector<Rule> &rules, Provenance &provenance,
              const EvaluateOptions &options) {
	auto groups = options.record ? Groups(rules) : std::vector<std::vector<size_t>>();
	if (groups.size() <= 1) {
		if (options.record) {
			options.record->groups.clear();
		}
		EvaluateOwn(db, catalog, {rules}, provenance, {options});
		return;
	}
	// Groups that share no relation are evaluated one after the other, each from its own record: a group none of
	// whose tables changed does nothing, and one whose rules must start afresh sends no other group there. What a
	// group derives depends on no other group's; their write-backs are one transaction.
	auto &record = *options.record;
	record.signature.clear();
	record.tables.clear();
	record.kept_graphs.clear();
	record.relax_typed.clear();
	std::vector<std::vector<Rule>> parts;
	std::vector<std::string> keys;
	for (auto &group : groups) {
		parts.emplace_back();
		std::string key;
		for (auto i : group) {
			parts.back().push_back(rules[i]);
			key += std::to_string(rules[i].name.size()) + ":" + rules[i].name;
		}
		keys.push_back(key);
	}
	std::map<std::string, std::shared_ptr<EvaluationRecord>> kept;
	for (size_t g = 0; g < parts.size(); g++) {
		auto it = record.groups.find(keys[g]);
		kept[keys[g]] = it != record.groups.end() ? it->second : std::make_shared<EvaluationRecord>();
	}
	record.groups = kept;
	// A read that reaches some groups brings only those up to date; a group it does not reach keeps its record for
	// a later evaluation, which starts from it. A read that reaches none settles every group, as a read of a program
	// of one group does. Refusals of the program as a whole reach every read.
	std::vector<bool> reaches(parts.size(), true);
	if (options.read) {
		Stratify(rules);
		ReadReach reach(catalog, *options.read);
		bool any = false;
		for (size_t g = 0; g < parts.size(); g++) {
			reaches[g] = reach.Reaches(catalog, parts[g]);
			any = any || reaches[g];
		}
		if (!any) {
			reaches.assign(parts.size(), true);
		}
	}
	std::vector<std::vector<Rule>> reached;
	std::vector<EvaluateOptions> part_options;
	for (size_t g = 0; g < parts.size(); g++) {
		if (!reaches[g]) {
			*options.complete = false;
			continue;
		}
		part_options.push_back(options);
		auto &part = part_options.back();
		part.record = kept[keys[g]].get();
		auto read = ReadNames(catalog, parts[g]);
		for (size_t other = 0; other < parts.size(); other++) {
			if (other == g) {
				continue;
			}
			for (auto &column : DerivedColumns(catalog, parts[other])) {
				if (!read.count(column.second)) {
					part.unhashed.insert(column);
				}
			}
		}
		reached.push_back(std::move(parts[g]));
	}
	EvaluateOwn(db, catalog, reached, provenance, part_options);
}

void Evaluate(const Runner &run, const Catalog &catalog, const std::vector<Rule> &rules, Provenance &provenance,
              const EvaluateOptions &options) {
	Evaluator evaluator(run, false, catalog, rules, provenance, options);
	evaluator.Run();
}

} // namespace datalog
} // namespace lumo
