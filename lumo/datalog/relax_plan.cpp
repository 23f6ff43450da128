// lumo: planning a min/max value relation's relaxed rounds: whether its recursive rules fit lumo_datalog_relax
// (relax.cpp), the edges each feeds it, whether the graph is kept for the next evaluation, and the call's SQL.
#include "lumo/common/kept_graph.hpp"
#include "lumo/datalog/evaluator.hpp"

#include <algorithm>

namespace lumo {
namespace datalog {
namespace evaluation {

//! The key types lumo_datalog_relax numbers as the SQL rounds compare them: integers, or texts.
static bool RelaxKeyType(const std::string &type) {
	static const std::set<std::string> integers = {"TINYINT",  "SMALLINT",  "INTEGER", "BIGINT",
	                                               "UTINYINT", "USMALLINT", "UINTEGER"};
	return integers.count(type) || type == "VARCHAR";
}

//! The rows of a relaxation's nodes (tag -1): the `key` column of the table `keys`.
static std::string NodeRows(const std::string &keys, const std::string &key) {
	return "SELECT -1 AS t, CAST(" + Q(key) + " AS BIGINT) AS a, CAST(NULL AS BIGINT) AS b, CAST(NULL AS DOUBLE) AS x "
	       "FROM " + Q(keys);
}

//! The value of the head of `rule` (one head, of `rel`, reading the relation once at `read`) when a relaxation
//! takes it: `read` combined with another operand by +, *, least or greatest, else null. Sets `side` (which operand
//! `read` is) and `combine` (the combine as lumo_datalog_relax names it).
static const AstNode *RelaxedHeadValue(const Rule &rule, const Relation &rel, const AstNode &read, size_t &side,
                                       std::string &combine) {
	auto &head = rule.heads[0];
	if (head.kind != Head::Kind::VALUE || head.relation.name != rel.ref.name || !head.extra.empty() || !head.value) {
		return nullptr;
	}
	// An aggregate in the head is the semiring's own: min(a.dist + w) per head key is what the rounds take.
	auto *combined = head.value;
	if (head.aggregated) {
		if (!combined->Is(NodeKind::CALL) || !EqualsIgnoreCase(combined->name, rel.semiring.add_op) ||
		    combined->children.size() != 1) {
			return nullptr;
		}
		combined = combined->children[0].get();
	}
	auto &value = *combined;
	if (value.children.size() != 2) {
		return nullptr;
	}
	auto function = LowerAscii(value.name);
	bool arithmetic = value.Is(NodeKind::OPERATOR) && (value.name == "+" || value.name == "*");
	bool extremum = value.Is(NodeKind::CALL) && (function == "least" || function == "greatest");
	if (!arithmetic && !extremum) {
		return nullptr;
	}
	// The read is one operand, a member of a concept variable other than the head's subject.
	side = 2;
	for (size_t i = 0; i < 2; i++) {
		if (value.children[i].get() == &read) {
			side = i;
		}
	}
	if (side == 2 || !read.Is(NodeKind::MEMBER) || !read.children.empty() || read.value == head.alias ||
	    !rule.aliases.count(read.value) || rule.aliases.at(read.value) == "Primitive") {
		return nullptr;
	}
	combine = arithmetic ? value.name : function + (side == 0 ? "(v,w)" : "(w,v)");
	return combined;
}

void Evaluator::PlanRelaxation(const Component &component, Relation &rel) {
	rel.relax_feeds.clear();
	rel.relax_combines.clear();
	// The column's declared type is as written (a name, maybe quoted); the state's is DuckDB's.
	auto declared = ValueType(rel);
	declared.erase(std::remove(declared.begin(), declared.end(), '"'), declared.end());
	if (!EqualsIgnoreCase(declared, "DOUBLE") || ColumnType(rel.state, "v") != "DOUBLE") {
		return;
	}
	auto key_type = ColumnType(rel.state, "k");
	if (!RelaxKeyType(key_type)) {
		return;
	}
	bool integer_keys = key_type != "VARCHAR";
	// Texts compare byte by byte here; under a collation SQL's joins would match other texts.
	if (!integer_keys && Count("SELECT CASE WHEN current_setting('default_collation') <> '' OR EXISTS (SELECT 1 "
	                           "FROM duckdb_tables() WHERE sql ILIKE '%collate%') THEN 1 ELSE 0 END") != 0) {
		return;
	}
	std::set<std::string> members(component.relations.begin(), component.relations.end());
	Variant none;
	std::vector<std::string> feeds, combines;
	// The graph is kept for the next evaluation when its keys are integers and its edges come from tables no rule
	// writes: the marks then say which rows it was made from. From the change, the last one's graph is read with
	// the edges the new rows give (`later`) when it is still there and not worn.
	std::set<std::string> others;
	for (auto &item : relations) {
		if (!members.count(item.first)) {
			others.insert(item.first);
		}
	}
	bool keep = recording && integer_keys;
	bool typed = incremental && options.record->relax_typed.count(rel.ref.name);
	std::shared_ptr<const KeptGraph> from;
	if (keep && incremental) {
		auto kept = options.record->kept_graphs.find(rel.ref.name);
		if (kept != options.record->kept_graphs.end() && !kept->second->Worn()) {
			from = kept->second;
		}
	}
	std::vector<std::string> later;
	// The recursive rule, when there is one.
	const Rule *step = nullptr;
	const Head *step_head = nullptr;
	const AstNode *step_read = nullptr, *step_operand = nullptr;
	for (auto index : component.rules) {
		auto &rule = rules[index];
		// Every read of the relation in the rule: a rule without one derives in the first round only.
		std::vector<const AstNode *> reads;
		ComponentReads(rule, members, [&](const AstNode *node, const MemberEntry *) { reads.push_back(node); });
		if (reads.empty()) {
			continue;
		}
		ComponentReads(rule, others, [&](const AstNode *, const MemberEntry *) { keep = false; });
		if (reads.size() != 1 || !reads[0] || rule.heads.size() != 1) {
			return;
		}
		auto &head = rule.heads[0];
		auto &read = *reads[0];
		size_t side = 0;
		std::string combine;
		auto *combined = RelaxedHeadValue(rule, rel, read, side, combine);
		if (!combined) {
			return;
		}
		auto &value = *combined;
		combines.push_back(combine);
		// The edges: the rule's body with the other operand as the value and the read's variable as an index
		// value, so its key comes out beside the head's subject.
		AstNode source;
		source.kind = static_cast<uint32_t>(NodeKind::VARIABLE);
		source.name = read.value;
		source.value = rule.aliases.at(read.value);
		Head edges = head;
		edges.aggregated = false;
		edges.extra = {&source};
		edges.value = value.children[1 - side].get();
		auto body = HeadSql(rule, edges, none, rel, true);
		auto feed = "SELECT " + std::to_string(2 + feeds.size()) +
		            " AS t, q.__lumo_i0 AS a, q.__lumo_s AS b, q.__lumo_v AS x FROM (" + body + ") AS q";
		// From the change the record says whether the edges' types were right: the rules and the columns' types
		// are as they were then.
		if (!typed && !RelaxFeedTyped(feed, integer_keys)) {
			return;
		}
		if (keep && from) {
			for (auto &changed : ChangedReads(rule, members)) {
				Variant variant;
				if (!MakeDeltaVariant(changed.first, variant, changed.second)) {
					from = nullptr;
					break;
				}
				later.push_back("SELECT " + std::to_string(2 + feeds.size()) +
				                " AS t, q.__lumo_i0 AS a, q.__lumo_s AS b, q.__lumo_v AS x FROM (" +
				                HeadSql(rule, edges, variant, rel, true) + ") AS q");
			}
		}
		feeds.push_back(feed);
		step = &rule;
		step_head = &head;
		step_read = reads[0];
		step_operand = value.children[1 - side].get();
	}
	if (feeds.empty()) {
		return;
	}
	// A graph that knows the nodes takes the new rows of a plain bridge as they lie, and checks their ends itself.
	// It learns the nodes when read afresh, and the new ones when the concept's table grew (the bridge's rows
	// then come from SQL, which also finds the old rows the new nodes make edges).
	rel.relax_nodes_kept = KeptNodes::NONE;
	rel.relax_nodes.clear();
	if (keep && feeds.size() == 1) {
		PlanRelaxNodes(rel, *step, *step_head, *step_read, *step_operand, from.get(), later);
	}
	rel.relax_feeds = feeds;
	if (recording) {
		relax_typed.insert(rel.ref.name);
	}
	rel.graph_kept = keep;
	rel.graph_from = keep ? from : nullptr;
	rel.graph_later = keep && from ? later : std::vector<std::string>();
	for (auto &c : combines) {
		rel.relax_combines += (rel.relax_combines.empty() ? "" : ";") + c;
	}
}

bool Evaluator::RelaxFeedTyped(const std::string &feed, bool integer_keys) {
	auto described = Sql("DESCRIBE " + feed);
	static const std::set<std::string> operands = {"DOUBLE",  "FLOAT",    "TINYINT",   "SMALLINT", "INTEGER",
	                                               "BIGINT",  "UTINYINT", "USMALLINT", "UINTEGER"};
	if (described->RowCount() != 4) {
		return false;
	}
	for (idx_t row = 1; row < 3; row++) {
		auto type = described->GetValue(1, row).ToString();
		if (!RelaxKeyType(type) || (type != "VARCHAR") != integer_keys) {
			return false;
		}
	}
	return operands.count(described->GetValue(1, 3).ToString()) != 0;
}

void Evaluator::PlanRelaxNodes(Relation &rel, const Rule &step, const Head &head, const AstNode &read,
                               const AstNode &operand, const KeptGraph *from, std::vector<std::string> &later) {
	StoredEdges stored;
	if (!RelaxEdgesAsStored(step, head, read, operand, stored)) {
		return;
	}
	auto node_table = LowerAscii(stored.node_table), edge_table = LowerAscii(stored.edge_table);
	if (!from) {
		rel.relax_nodes_kept = KeptNodes::READ;
		rel.relax_nodes = NodeRows(stored.node_table, stored.node_key);
	} else if (from->nodes && !grown.count(node_table)) {
		rel.relax_nodes_kept = KeptNodes::CHECK;
		later.clear();
		if (grown.count(edge_table)) {
			later.push_back(stored.edges + "e.rowid >= " + std::to_string(grown.at(edge_table)) + " AND e.rowid < " +
			                std::to_string(start_marks.at(edge_table).end));
		}
	} else if (from->nodes && grown_deltas.count(node_table)) {
		rel.relax_nodes_kept = KeptNodes::READ;
		rel.relax_nodes = NodeRows(grown_deltas.at(node_table), "k");
	}
}

std::string Evaluator::RelaxedRounds(Relation &rel, const std::string &first_delta, const std::string &first_rows,
                                     bool from_held) {
	// What the call's graph keeps of the values: those the relation holds once the result is written, when it is
	// (not so for a call that only takes the new rows' edges into the graph). From the change, a graph that kept
	// them last time holds what the relation holds now: the marks say no one else wrote to it.
	auto kept = KeptAnswer::NONE;
	if (!first_delta.empty() || from_held) {
		kept = from_held && rel.graph_from && rel.graph_from->values ? KeptAnswer::HELD_AND_WRITTEN
		                                                             : KeptAnswer::WRITTEN;
	}
	std::string rows;
	if (!first_delta.empty()) {
		// A full evaluation: the first round's keys; nothing is held before it.
		rows = "SELECT 0 AS t, k AS a, NULL AS b, v AS x FROM " + Q(first_delta);
	} else if (from_held) {
		// From the change: the values held (unless the graph has them), and the first round's values of the rules
		// that do not read the relation (as the column stores them, each counting where it beats the value held).
		if (kept != KeptAnswer::HELD_AND_WRITTEN) {
			rows = "SELECT 1 AS t, k AS a, NULL AS b, v AS x FROM " + Q(rel.state);
		}
		if (!first_rows.empty()) {
			rows += std::string(rows.empty() ? "" : " UNION ALL ") + "SELECT 0 AS t, k AS a, NULL AS b, CAST(v AS " +
			        ValueType(rel) + ") AS x FROM (" + first_rows + ") AS c";
		}
	}
	for (auto &feed : rel.graph_from ? rel.graph_later : rel.relax_feeds) {
		rows += (rows.empty() ? "" : " UNION ALL ") + feed;
	}
	if (rel.graph_kept && !rel.relax_nodes.empty()) {
		rows += (rows.empty() ? "" : " UNION ALL ") + rel.relax_nodes;
	}
	if (rows.empty()) {
		rows = rel.graph_kept ? "SELECT 0 AS t, CAST(NULL AS BIGINT) AS a, CAST(NULL AS BIGINT) AS b, NULL AS x"
		                      : "SELECT 0 AS t, NULL AS a, NULL AS b, NULL AS x";
	}
	std::string handle;
	if (rel.graph_kept) {
		rel.graph_slot = std::make_shared<KeptGraphSlot>(KEPT_RELAX, rel.graph_from, kept, rel.relax_nodes_kept);
		handle = ", " + std::to_string(rel.graph_slot->Handle());
	}
	auto relaxed = "lumo_datalog_relax(" + QuoteLiteral(rel.semiring.add_op == "MIN" ? "min" : "max") + ", " +
	               QuoteLiteral(rel.relax_combines) + ", " + std::to_string(options.max_iterations) +
	               ", t, a, b, x" + handle + ")";
	return "SELECT unnest(relaxed, recursive := true) FROM (SELECT " + relaxed + " AS relaxed FROM (" + rows +
	       ") AS fed)";
}

bool Evaluator::RelaxEdgesAsStored(const Rule &rule, const Head &head, const AstNode &read, const AstNode &operand,
                                   StoredEdges &out) {
	// The body: one value membership a.E(b, w) between two variables of one concept, nothing else.
	const AstNode *filters = nullptr, *concepts = nullptr;
	std::string concept_name;
	std::set<std::string> variables;
	if (!PlainBody(rule, filters, concepts) || filters->children.size() != 1 || concepts->children.size() != 2 ||
	    !OneConcept(*concepts, concept_name, variables) || variables.size() != 2) {
		return false;
	}
	auto &edge = *filters->children[0];
	if (!edge.Is(NodeKind::VALUE_MEMBERSHIP) || edge.children.size() != 2 || edge.value != read.value ||
	    !variables.count(edge.value)) {
		return false;
	}
	// Its target is the head's subject, its value the operand the read combines with.
	auto &target = *edge.children[0];
	auto &value = *edge.children[1];
	if (!target.Is(NodeKind::CONSTANT) || !target.children.empty() || target.value != head.alias ||
	    target.value == edge.value || !variables.count(target.value) || !value.Is(NodeKind::VARIABLE) ||
	    value.value != "Primitive" || !value.children.empty() || variables.count(value.name) ||
	    !operand.Is(NodeKind::VARIABLE) || operand.value != "Primitive" || operand.name != value.name) {
		return false;
	}
	// A plain bridge with a value column that no rule writes, between integer keys.
	auto entry = ResolveMember(eval, rule, edge.value, edge.name);
	auto node = eval.FindConcept(concept_name);
	if (!entry || !node || node->synthetic || node->keys.size() != 1) {
		return false;
	}
	auto &storage = entry->storage;
	if (storage.kind != StorageMapping::Kind::JT || storage.source_qualified || storage.target_qualified ||
	    !storage.index_columns.empty() || storage.value_column.empty() || RulesWrite(storage.table)) {
		return false;
	}
	auto key = KeyColumn(*node);
	if (IntegerTypeOf(storage.table, storage.source_key).empty() ||
	    IntegerTypeOf(storage.table, storage.target_key).empty() || IntegerTypeOf(node->table, key).empty()) {
		return false;
	}
	out.edge_table = storage.table;
	out.node_table = Unstaged(node->table);
	out.node_key = key;
	out.edges = "SELECT 2 AS t, CAST(e." + Q(storage.source_key) + " AS BIGINT) AS a, CAST(e." + Q(storage.target_key) +
	            " AS BIGINT) AS b, e." + Q(storage.value_column) + " AS x FROM " + Q(storage.table) + " AS e WHERE ";
	return true;
}

} // namespace evaluation
} // namespace datalog
} // namespace lumo
