// lumo: recognising a linear closure, R(a, c) :- R(a, b), E(b, c), whose fixpoint the in-memory walk of
// closure.cpp computes in one statement instead of a recursive CTE.
#include "lumo/datalog/evaluator.hpp"

#include <algorithm>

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

bool PlainBody(const Rule &rule, const AstNode *&filters, const AstNode *&concepts) {
	auto &body = *rule.body;
	filters = concepts = nullptr;
	if (!body.Is(NodeKind::QUERY)) {
		return false;
	}
	for (auto &child : body.children) {
		if (child->Is(NodeKind::FILTERS)) {
			filters = child.get();
		} else if (child->Is(NodeKind::CONCEPTS)) {
			concepts = child.get();
		} else if (!child->children.empty() || !(child->Is(NodeKind::PROJECTIONS) || child->Is(NodeKind::GROUPING) ||
		                                         child->Is(NodeKind::CTES) || child->Is(NodeKind::OPTIONS))) {
			return false;
		}
	}
	return filters && concepts;
}

bool OneConcept(const AstNode &concepts, std::string &concept_name, std::set<std::string> &variables) {
	for (auto &c : concepts.children) {
		if (!c->Is(NodeKind::VARIABLE) || !c->children.empty() || c->value.empty() ||
		    (!concept_name.empty() && c->value != concept_name)) {
			return false;
		}
		concept_name = c->value;
		variables.insert(c->name);
	}
	return true;
}

//! A member read `alias.member = variable` of two of `variables`.
static bool PairRead(const AstNode &node, const std::set<std::string> &variables, std::string &from, std::string &to) {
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
}

//! An equality `alias.member == variable` (either way round) of two of `variables`: the member a column of the
//! alias's own row holding the variable's key.
static bool ColumnRead(const AstNode &node, const std::set<std::string> &variables, std::string &from, std::string &to,
                       const AstNode *&member) {
	if (!node.Is(NodeKind::OPERATOR) || node.name != "=" || node.children.size() != 2) {
		return false;
	}
	for (size_t side = 0; side < 2; side++) {
		auto &read = *node.children[side];
		auto &other = *node.children[1 - side];
		if (read.Is(NodeKind::MEMBER) && read.children.empty() && variables.count(read.value) &&
		    other.Is(NodeKind::VARIABLE) && other.children.empty() && variables.count(other.name)) {
			from = read.value;
			to = other.name;
			member = &read;
			return true;
		}
	}
	return false;
}

//! The head of `rule` when it is its only one, a pair of `rel` from two variables.
static const Head *PairHead(const Rule &rule, const Relation &rel) {
	if (rule.has_semiring || rule.heads.size() != 1) {
		return nullptr;
	}
	auto &head = rule.heads[0];
	if (head.kind != Head::Kind::MEMBERSHIP || head.relation.name != rel.ref.name || head.aggregated ||
	    !head.target || !head.target->Is(NodeKind::CONSTANT) || !head.target->children.empty() ||
	    !head.extra.empty()) {
		return nullptr;
	}
	return &head;
}

bool Evaluator::NodeRowCondition(const Rule &rule, const AstNode &node, const std::string &variable,
                                 const std::string &table, size_t depth) {
	if (depth > 16) {
		return false;
	}
	if (node.Is(NodeKind::CONSTANT)) {
		return node.children.empty() && !rule.aliases.count(node.value);
	}
	if (node.Is(NodeKind::MEMBER)) {
		if (!node.children.empty() || node.value != variable) {
			return false;
		}
		auto entry = ResolveMember(eval, rule, node.value, node.name);
		auto owner = entry ? eval.FindConcept(entry->concept_name) : nullptr;
		return entry && owner &&
		       (entry->storage.kind == StorageMapping::Kind::COLUMN || entry->storage.kind == StorageMapping::Kind::FK) &&
		       EqualsIgnoreCase(owner->table, table) && !relations.count(entry->concept_name + "." + entry->member);
	}
	if (!node.Is(NodeKind::OPERATOR) || node.children.empty()) {
		return false;
	}
	for (auto &child : node.children) {
		if (!NodeRowCondition(rule, *child, variable, table, depth + 1)) {
			return false;
		}
	}
	return true;
}

//! `node` as text with the variables `names` renames under their new names: two conditions alike up to the names
//! of their variables give the same text.
static std::string Canonical(const AstNode &node, const std::map<std::string, std::string> &names, size_t depth = 0) {
	auto renamed = [&](const std::string &name) {
		auto it = names.find(name);
		return it == names.end() ? "=" + name : "~" + it->second;
	};
	auto name = node.Is(NodeKind::VARIABLE) ? renamed(node.name) : "=" + node.name;
	auto value = node.Is(NodeKind::MEMBER) || node.Is(NodeKind::CONSTANT) ? renamed(node.value) : "=" + node.value;
	auto out = std::to_string(node.kind) + ":" + std::to_string(name.size()) + name + std::to_string(value.size()) +
	           value + "(";
	for (auto &child : node.children) {
		out += depth > 16 ? std::string("?") : Canonical(*child, names, depth + 1);
	}
	return out + ")";
}

//! The conditions' texts with `from` and `to` renamed to the ends they stand for, in order.
static std::vector<std::string> EndConditions(const std::vector<const AstNode *> &conditions, const std::string &from,
                                              const std::string &to) {
	std::map<std::string, std::string> names = {{from, "from"}, {to, "to"}};
	std::vector<std::string> out;
	for (auto *condition : conditions) {
		out.push_back(Canonical(*condition, names));
	}
	std::sort(out.begin(), out.end());
	return out;
}

std::string Evaluator::IntegerTypeOf(const std::string &table, const std::string &column) {
	// The type as declared; else (a name such as an alias, which the definition leaves unresolved) as bound.
	auto declared = DeclaredType(Unstaged(table), column);
	if (IntegerType(declared)) {
		return declared;
	}
	auto bound = ColumnType(table, column);
	return IntegerType(bound) ? bound : std::string();
}

std::string Evaluator::ClosureEdges(const Component &component, Relation &rel, const std::string &edge_rows,
                                    const std::string &appended) {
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
	if (!step || !PairHead(*step, rel)) {
		return std::string();
	}
	auto &rule = *step;
	auto &head = rule.heads[0];
	// The body: no projections, grouping, CTEs or options; two member reads, and conditions on the edge's ends;
	// three variables of one concept.
	const AstNode *filters = nullptr, *concepts = nullptr;
	if (!PlainBody(rule, filters, concepts) || filters->children.size() < 2 || concepts->children.size() != 3) {
		return std::string();
	}
	std::string concept_name;
	std::set<std::string> variables;
	if (!OneConcept(*concepts, concept_name, variables)) {
		return std::string();
	}
	std::string a, b, b2, c;
	const AstNode *recursive = nullptr, *edge = nullptr;
	std::vector<const AstNode *> conditions;
	for (auto &f : filters->children) {
		std::string from, to;
		const AstNode *column_read = nullptr;
		if (PairRead(*f, variables, from, to) && ResolveMember(snapshot, rule, f->value, f->name) == rel.entry) {
			if (recursive) {
				return std::string();
			}
			recursive = f.get();
			a = from;
			b = to;
		} else if (!edge && (PairRead(*f, variables, from, to) || ColumnRead(*f, variables, from, to, column_read))) {
			edge = column_read ? column_read : f.get();
			b2 = from;
			c = to;
		} else {
			conditions.push_back(f.get());
		}
	}
	if (!recursive || !edge || head.alias != a || head.target->value != c || b != b2 || variables.size() != 3 ||
	    a == b || a == c || b == c) {
		return std::string();
	}
	// The edges, which no rule of this component writes, read as this evaluation reads them.
	auto entry = ResolveMember(eval, rule, edge->value, edge->name);
	auto node = eval.FindConcept(concept_name);
	if (!entry || !node || node->synthetic || node->keys.size() != 1) {
		return std::string();
	}
	auto &storage = entry->storage;
	// The edges: a plain pair bridge, or a column of the concept's own rows holding the key of the next node.
	auto owner = eval.FindConcept(entry->concept_name);
	bool on_row = edge->Is(NodeKind::MEMBER);
	if (on_row ? (storage.kind != StorageMapping::Kind::COLUMN && storage.kind != StorageMapping::Kind::FK) ||
	                 !owner || !EqualsIgnoreCase(owner->table, node->table)
	           : storage.kind != StorageMapping::Kind::JT || storage.source_qualified || storage.target_qualified ||
	                 !storage.index_columns.empty() || EqualsIgnoreCase(storage.table, rel.state)) {
		return std::string();
	}
	if (members.count(entry->concept_name + "." + entry->member)) {
		return std::string();
	}
	// Conditions on an edge's ends, when the edges lie in the nodes' own rows (whose marks then cover them): each
	// reads one end's row alone.
	std::vector<const AstNode *> from_conditions, to_conditions;
	for (auto *condition : conditions) {
		if (!on_row) {
			return std::string();
		}
		if (NodeRowCondition(rule, *condition, b2, node->table)) {
			from_conditions.push_back(condition);
		} else if (NodeRowCondition(rule, *condition, c, node->table)) {
			to_conditions.push_back(condition);
		} else {
			return std::string();
		}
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
	auto integer = [&](const std::string &table, const std::string &column) {
		return !IntegerTypeOf(table, column).empty();
	};
	// Where the edges lie: the bridge's rows, or the concept's own rows from their key to the column.
	auto edge_table = on_row ? node->table : storage.table;
	auto edge_from = on_row ? key : storage.source_key;
	auto edge_to = on_row ? storage.column : storage.target_key;
	if (!integer(rel.state, m.source_key) || !integer(rel.state, m.target_key) || !integer(edge_table, edge_from) ||
	    !integer(edge_table, edge_to) || !integer(node->table, key)) {
		return std::string();
	}
	closure_tables = {edge_table, node->table};
	closure_node_key = key;
	closure_row_column = on_row ? edge_to : std::string();
	// A rule that makes every edge between nodes a pair, R(x, y) :- E(x, y).
	closure_copy_rule = rules.size();
	for (auto index : component.rules) {
		auto &copy = rules[index];
		auto copy_head = &copy == step ? nullptr : PairHead(copy, rel);
		const AstNode *copy_filters = nullptr, *copy_concepts = nullptr;
		std::string copy_concept = concept_name, x, y;
		std::set<std::string> copy_variables;
		if (!copy_head || !PlainBody(copy, copy_filters, copy_concepts) ||
		    copy_filters->children.size() != 1 + conditions.size() || copy_concepts->children.size() != 2 ||
		    !OneConcept(*copy_concepts, copy_concept, copy_variables) || copy_variables.size() != 2) {
			continue;
		}
		// The edge's read, and the step's conditions on its ends (alike up to the variables' names).
		for (size_t at = 0; at < copy_filters->children.size(); at++) {
			auto &read = *copy_filters->children[at];
			const AstNode *copy_edge = nullptr;
			if (!(on_row ? ColumnRead(read, copy_variables, x, y, copy_edge) : PairRead(read, copy_variables, x, y))) {
				continue;
			}
			copy_edge = copy_edge ? copy_edge : &read;
			std::vector<const AstNode *> copy_conditions;
			for (size_t other = 0; other < copy_filters->children.size(); other++) {
				if (other != at) {
					copy_conditions.push_back(copy_filters->children[other].get());
				}
			}
			if (x != y && copy_head->alias == x && copy_head->target->value == y &&
			    ResolveMember(eval, copy, copy_edge->value, copy_edge->name) == entry &&
			    EndConditions(copy_conditions, x, y) == EndConditions(conditions, b2, c)) {
				closure_copy_rule = index;
			}
			break;
		}
	}
	// An edge counts when both its ends are nodes of the concept.
	std::string sql = "SELECT CAST(e." + Q(edge_from) + " AS BIGINT) AS f, CAST(e." + Q(edge_to) +
	                  " AS BIGINT) AS t FROM " + Q(edge_rows.empty() ? edge_table : edge_rows) + " AS e WHERE e." +
	                  Q(edge_from) + " IS NOT NULL AND e." + Q(edge_to) + " IS NOT NULL";
	for (auto end : {std::make_pair(&from_conditions, &b2), std::make_pair(&to_conditions, &c)}) {
		if (end.first->empty()) {
			continue;
		}
		auto keys = NodeKeysSql(rule, *end.second, *end.first);
		if (keys.empty()) {
			return std::string();
		}
		sql += " AND e." + Q(end.second == &b2 ? edge_from : edge_to) + " IN (" + keys + ")";
	}
	if (!appended.empty()) {
		return sql + " AND " + appended;
	}
	// (A row's own key is a node's: only the column's end needs the check.)
	for (auto &column : on_row ? std::vector<std::string> {edge_to} : std::vector<std::string> {edge_from, edge_to}) {
		if (!edge_rows.empty() || !Covers(edge_table, column, node->table, key)) {
			sql += " AND e." + Q(column) + " IN (SELECT " + Q(key) + " FROM " + Q(node->table) + ")";
		}
	}
	return sql;
}

std::string Evaluator::ClosureNodeRows() {
	auto key = Q(closure_node_key);
	return " UNION ALL SELECT 3, CAST(" + key + " AS BIGINT), CAST(" + key + " AS BIGINT) FROM " +
	       Q(closure_tables.second);
}

bool Evaluator::PlanClosureFromChange(const Component &component, Relation &rel) {
	if (!incremental || !recording || component.relations.size() != 1 || rel.Keyed() || !rel.state_is_view) {
		return false;
	}
	auto edges = ClosureEdges(component, rel);
	if (edges.empty()) {
		return false;
	}
	// The marks and the appended rows are the base tables' (a table a rule writes a column of is read as a stage).
	auto edge_table = Unstaged(closure_tables.first), node_table = Unstaged(closure_tables.second);
	if (RulesWrite(edge_table)) {
		return false; // edges rules derive change as the rules run, not as rows are appended
	}
	// The kept graph holds the edges whose ends were nodes then: new nodes may make old edges count.
	rel.graph_kept = true;
	rel.graph_later = {"SELECT 1 AS g, f, t FROM (" + edges + ") AS e"};
	auto kept = options.record->kept_graphs.find(rel.ref.name);
	if (kept == options.record->kept_graphs.end() || kept->second->Worn()) {
		return true;
	}
	auto node_grew = grown.find(LowerAscii(node_table));
	if (node_grew != grown.end() && !closure_row_column.empty() && kept->second->HasPairs()) {
		// Edges on the nodes' own rows, over a graph that knows its nodes: the appended rows are new nodes, and
		// their edges, and make the edges of older rows to them count. The walk checks every edge's ends.
		auto key = Q(closure_node_key), column = Q(closure_row_column), table = Q(node_table);
		auto appended = [&](const std::string &of) {
			return of + "rowid >= " + std::to_string(node_grew->second) + " AND " + of +
			       "rowid < " + std::to_string(start_marks.at(LowerAscii(node_table)).end);
		};
		rel.graph_from = kept->second;
		rel.graph_later = {
		    "SELECT 3 AS g, CAST(" + key + " AS BIGINT) AS f, CAST(" + key + " AS BIGINT) AS t FROM " + table +
		        " WHERE " + key + " IS NOT NULL AND " + appended(""),
		    "SELECT 1 AS g, f, t FROM (" + ClosureEdges(component, rel, "", appended("e.")) + ") AS e",
		    "SELECT 1 AS g, f, t FROM (" +
		        ClosureEdges(component, rel, "",
		                     "e.rowid < " + std::to_string(node_grew->second) + " AND e." + column + " IN (SELECT " +
		                         key + " FROM " + table + " WHERE " + appended("") + ")") +
		        ") AS e"};
		return true;
	}
	if (node_grew == grown.end()) {
		rel.graph_from = kept->second;
		rel.graph_later.clear();
		auto grew = grown_deltas.find(LowerAscii(edge_table));
		if (grew != grown_deltas.end()) {
			// A graph that keeps its pairs knows its nodes too, and checks the new edges' ends itself: the walk
			// reads the appended rows where they lie.
			auto edge_rows = kept->second->HasPairs()
			                     ? ClosureEdges(component, rel, "",
			                                    "e.rowid >= " + std::to_string(grown.at(LowerAscii(edge_table))) +
			                                        " AND e.rowid < " +
			                                        std::to_string(start_marks.at(LowerAscii(edge_table)).end))
			                     : ClosureEdges(component, rel, grew->second);
			rel.graph_later.push_back("SELECT 1 AS g, f, t FROM (" + edge_rows + ") AS e");
		}
	}
	return true;
}

int64_t Evaluator::ClosureFromChange(Relation &rel, const std::string &first_rows,
                                     const std::vector<std::pair<size_t, std::string>> &other_rules) {
	auto &m = rel.entry->storage;
	auto source = Q(m.source_key), target = Q(m.target_key);
	auto as_pairs = [&](const std::string &tag, const std::string &from) {
		return "SELECT " + tag + " AS g, CAST(" + source + " AS BIGINT) AS f, CAST(" + target + " AS BIGINT) AS t FROM " +
		       from;
	};
	std::string rows;
	auto pairs = rel.graph_from && rel.graph_from->HasPairs() ? KeptAnswer::HELD_AND_WRITTEN : KeptAnswer::NONE;
	if (pairs == KeptAnswer::HELD_AND_WRITTEN) {
		// The graph keeps the pairs held: the walk joins them with the new edges, and ends at them, itself; it
		// makes each new edge a pair itself too when a rule does that.
		std::vector<std::string> others;
		for (auto &other : other_rules) {
			if (other.first == closure_copy_rule) {
				pairs = KeptAnswer::HELD_WRITTEN_AND_EDGES;
			} else {
				others.push_back(other.second);
			}
		}
		if (!others.empty()) {
			rows = as_pairs("0", "(" + UnionAll(others) + ") AS o");
		}
	} else {
		// The first round's pairs seed the walks; the pairs held before, from their sources, end them (a seed held
		// already among them). A graph read afresh reads every pair held, and the nodes, to keep them again.
		auto first = Q("lumo_x_fr" + std::to_string(++counter));
		rows = "WITH " + first + " AS MATERIALIZED (" + first_rows + ") " + as_pairs("0", first) + " UNION ALL " +
		       as_pairs("2", Q(BaseOf(staged, rel.state)));
		if (rel.graph_from) {
			rows += " WHERE " + source + " IN (SELECT " + source + " FROM " + first + ")";
		} else {
			rows += ClosureNodeRows();
			pairs = KeptAnswer::WRITTEN;
		}
	}
	for (auto &later : rel.graph_later) {
		rows += (rows.empty() ? "" : " UNION ALL ") + later;
	}
	if (rows.empty()) {
		return 0; // nothing new: the graph is kept as it was
	}
	auto cols = ColumnsOf(rel);
	auto walked = "lumo_closure_rows((" + KeptGraphCall(rel, rows, pairs) + "))";
	// When the table holds the pair's columns only, `added` is made by the walk's statement, of their types (unless
	// the statement makes a table or view first, which might read it).
	auto table = BaseOf(staged, rel.state);
	auto &columns = CachedColumns(table);
	auto source_type = IntegerTypeOf(table, m.source_key), target_type = IntegerTypeOf(table, m.target_key);
	bool makes_first = false;
	for (auto &item : deferred) {
		makes_first = makes_first || rows.find(item.first) != std::string::npos;
	}
	int64_t added = 0;
	if (Deferred(rel.added) && !makes_first && columns.LogicalColumnCount() == 2 &&
	    EqualsIgnoreCase(columns.GetColumn(LogicalIndex(0)).Name(), m.source_key) &&
	    EqualsIgnoreCase(columns.GetColumn(LogicalIndex(1)).Name(), m.target_key) && !source_type.empty() &&
	    !target_type.empty()) {
		Remade(rel.added);
		added = Count("CREATE TEMP TABLE " + Q(rel.added) + " AS SELECT CAST(source AS " + source_type + ") AS " +
		              source + ", CAST(target AS " + target_type + ") AS " + target + " FROM " + walked);
		Copied(rel.added, table);
	} else {
		added = Count("INSERT INTO " + Q(rel.added) + " (" + cols + ") SELECT " + cols + " FROM (SELECT source AS " +
		              source + ", target AS " + target + " FROM " + walked + ") AS w");
	}
	KeepGraph(rel);
	rel.added_once = true; // the walk writes each pair once
	return added;
}

} // namespace evaluation
} // namespace datalog
} // namespace lumo
