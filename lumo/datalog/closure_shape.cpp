// lumo: recognising a linear closure, R(a, c) :- R(a, b), E(b, c), whose fixpoint the in-memory walk of
// closure.cpp computes in one statement instead of a recursive CTE.
#include "lumo/datalog/evaluator.hpp"

namespace lumo {
namespace datalog {
namespace evaluation {

using namespace duckdb;

//! Whether `type` (as DuckDB names it) holds integers an int64 holds exactly.
static bool IntegerType(const std::string &type) {
	static const std::set<std::string> integers = {"TINYINT",  "SMALLINT",  "INTEGER", "BIGINT",
	                                               "UTINYINT", "USMALLINT", "UINTEGER"};
	return integers.count(type) != 0;
}

std::string Evaluator::ClosureEdges(const Component &component, Relation &rel, const std::string &edge_rows) {
	std::set<std::string> members(component.relations.begin(), component.relations.end());
	const Rule *step = nullptr;
	for (auto index : component.rules) {
		if (!Occurrences(rules[index], members).empty()) {
			if (step) {
				return std::string(); // two recursive rules
			}
			step = &rules[index];
		}
	}
	if (!step || step->has_semiring || step->heads.size() != 1) {
		return std::string();
	}
	auto &rule = *step;
	auto &head = rule.heads[0];
	if (head.kind != Head::Kind::MEMBERSHIP || head.relation.name != rel.ref.name || head.aggregated ||
	    !head.target || !head.target->Is(NodeKind::CONSTANT) || !head.target->children.empty() ||
	    !head.extra.empty()) {
		return std::string();
	}
	// The body: no projections, grouping, CTEs or options; two member reads; three variables of one concept.
	auto &body = *rule.body;
	if (!body.Is(NodeKind::QUERY)) {
		return std::string();
	}
	const AstNode *filters = nullptr, *concepts = nullptr;
	for (auto &child : body.children) {
		if (child->Is(NodeKind::FILTERS)) {
			filters = child.get();
		} else if (child->Is(NodeKind::CONCEPTS)) {
			concepts = child.get();
		} else if (!child->children.empty() || !(child->Is(NodeKind::PROJECTIONS) || child->Is(NodeKind::GROUPING) ||
		                                         child->Is(NodeKind::CTES) || child->Is(NodeKind::OPTIONS))) {
			return std::string();
		}
	}
	if (!filters || !concepts || filters->children.size() != 2 || concepts->children.size() != 3) {
		return std::string();
	}
	std::string concept_name;
	std::set<std::string> variables;
	for (auto &c : concepts->children) {
		if (!c->Is(NodeKind::VARIABLE) || !c->children.empty() || c->value.empty() ||
		    (!concept_name.empty() && c->value != concept_name)) {
			return std::string();
		}
		concept_name = c->value;
		variables.insert(c->name);
	}
	// A member read `alias.member = variable`.
	auto pair_read = [&](const AstNode &node, std::string &from, std::string &to) {
		if (!node.Is(NodeKind::MEMBERSHIP) || node.children.size() != 1) {
			return false;
		}
		auto &target = *node.children[0];
		if (!target.Is(NodeKind::CONSTANT) || !target.children.empty() || !variables.count(target.value) ||
		    !variables.count(node.value)) {
			return false;
		}
		from = node.value;
		to = target.value;
		return true;
	};
	std::string a, b, b2, c;
	const AstNode *recursive = nullptr, *edge = nullptr;
	for (auto &f : filters->children) {
		std::string from, to;
		if (!pair_read(*f, from, to)) {
			return std::string();
		}
		if (ResolveMember(snapshot, rule, f->value, f->name) == rel.entry) {
			recursive = f.get();
			a = from;
			b = to;
		} else {
			edge = f.get();
			b2 = from;
			c = to;
		}
	}
	if (!recursive || !edge || head.alias != a || head.target->value != c || b != b2 || variables.size() != 3 ||
	    a == b || a == c || b == c) {
		return std::string();
	}
	// The edges: a plain pair bridge that no rule of this component writes, read as this evaluation reads it.
	auto entry = ResolveMember(eval, rule, edge->value, edge->name);
	auto node = eval.FindConcept(concept_name);
	if (!entry || !node || node->synthetic || node->keys.size() != 1) {
		return std::string();
	}
	auto &storage = entry->storage;
	if (storage.kind != StorageMapping::Kind::JT || storage.source_qualified || storage.target_qualified ||
	    !storage.index_columns.empty() ||
	    members.count(entry->concept_name + "." + entry->member) || EqualsIgnoreCase(storage.table, rel.state)) {
		return std::string();
	}
	// Every pair the relation holds joins nodes of the concept: the walk needs no check on a seed's source.
	auto key = KeyColumn(*node);
	auto derived = derived_columns.find(LowerAscii(rel.state));
	auto keyed = concept_keys.find(LowerAscii(node->table));
	if (derived == derived_columns.end() || keyed == concept_keys.end() || !EqualsIgnoreCase(keyed->second, key)) {
		return std::string();
	}
	auto &m = rel.entry->storage;
	for (auto &column : {m.source_key, m.target_key}) {
		auto it = derived->second.find(LowerAscii(column));
		if (it == derived->second.end() || it->second.size() != 1 || *it->second.begin() != LowerAscii(node->table)) {
			return std::string();
		}
	}
	// The type as declared; else (a name such as an alias, which the definition leaves unresolved) as bound.
	auto integer = [&](const std::string &table, const std::string &column) {
		auto base = table;
		for (auto &item : staged) {
			if (EqualsIgnoreCase(item.second.second, table)) {
				base = item.second.first;
			}
		}
		return IntegerType(DeclaredType(base, column)) || IntegerType(ColumnType(table, column));
	};
	if (!integer(rel.state, m.source_key) || !integer(rel.state, m.target_key) ||
	    !integer(storage.table, storage.source_key) || !integer(storage.table, storage.target_key) ||
	    !integer(node->table, key)) {
		return std::string();
	}
	closure_tables = {storage.table, node->table};
	// An edge counts when both its ends are nodes of the concept.
	std::string sql = "SELECT CAST(e." + Q(storage.source_key) + " AS BIGINT) AS f, CAST(e." + Q(storage.target_key) +
	                  " AS BIGINT) AS t FROM " + Q(edge_rows.empty() ? storage.table : edge_rows) + " AS e WHERE e." +
	                  Q(storage.source_key) +
	                  " IS NOT NULL AND e." + Q(storage.target_key) + " IS NOT NULL";
	for (auto &column : {storage.source_key, storage.target_key}) {
		if (!edge_rows.empty() || !Covers(storage.table, column, node->table, key)) {
			sql += " AND e." + Q(column) + " IN (SELECT " + Q(key) + " FROM " + Q(node->table) + ")";
		}
	}
	return sql;
}

bool Evaluator::PlanClosureFromChange(const Component &component, Relation &rel) {
	if (!incremental || !recording || component.relations.size() != 1 || rel.Keyed() || !rel.state_is_view) {
		return false;
	}
	auto edges = ClosureEdges(component, rel);
	if (edges.empty()) {
		return false;
	}
	auto edge_table = closure_tables.first, node_table = closure_tables.second;
	if (RulesWrite(edge_table)) {
		return false; // edges rules derive change as the rules run, not as rows are appended
	}
	// The kept graph holds the edges whose ends were nodes then: new nodes may make old edges count.
	rel.graph_kept = true;
	rel.graph_later = {"SELECT 1 AS g, f, t FROM (" + edges + ") AS e"};
	auto kept = options.record->kept_graphs.find(rel.ref.name);
	if (kept != options.record->kept_graphs.end() && !kept->second->Worn() &&
	    !grown.count(LowerAscii(node_table))) {
		rel.graph_from = kept->second;
		rel.graph_later.clear();
		auto grew = grown_deltas.find(LowerAscii(edge_table));
		if (grew != grown_deltas.end()) {
			rel.graph_later.push_back("SELECT 1 AS g, f, t FROM (" + ClosureEdges(component, rel, grew->second) +
			                          ") AS e");
		}
	}
	return true;
}

int64_t Evaluator::ClosureFromChange(Relation &rel, const std::string &first_rows) {
	auto &m = rel.entry->storage;
	auto source = Q(m.source_key), target = Q(m.target_key);
	// The first round's pairs seed the walks; the pairs held before, from their sources, end them (a seed held
	// already among them).
	auto first = Q("lumo_x_fr" + std::to_string(++counter));
	std::string rows = "WITH " + first + " AS MATERIALIZED (" + first_rows + ") SELECT 0 AS g, CAST(" + source +
	                   " AS BIGINT) AS f, CAST(" + target + " AS BIGINT) AS t FROM " + first +
	                   " UNION ALL SELECT 2, CAST(" + source + " AS BIGINT), CAST(" + target + " AS BIGINT) FROM " +
	                   Q(BaseOf(staged, rel.state)) + " WHERE " + source + " IN (SELECT " + source + " FROM " + first +
	                   ")";
	for (auto &later : rel.graph_later) {
		rows += " UNION ALL " + later;
	}
	auto cols = ColumnsOf(rel);
	auto added = Count("INSERT INTO " + Q(rel.added) + " (" + cols + ") SELECT " + cols + " FROM (SELECT source AS " +
	                   source + ", target AS " + target + " FROM lumo_closure_rows((" + KeptGraphCall(rel, rows) +
	                   "))) AS w");
	KeepGraph(rel);
	rel.added_once = true; // the walk writes each pair once
	return added;
}

} // namespace evaluation
} // namespace datalog
} // namespace lumo
