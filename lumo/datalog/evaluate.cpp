// lumo: the fixpoint driver. See evaluate.hpp for the shape of an evaluation.
#include "lumo/datalog/evaluate.hpp"

#include "lumo/bind/binder.hpp"
#include "lumo/datalog/eliminate.hpp"
#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/sqlgen/sqlgen.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/parser/expression/columnref_expression.hpp"
#include "duckdb/parser/parsed_expression_iterator.hpp"
#include "duckdb/parser/parsed_data/create_table_info.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/statement/create_statement.hpp"

#include <atomic>
#include <functional>

namespace lumo {
namespace datalog {

using namespace duckdb;

namespace {

std::string Q(const std::string &name) {
	return QuoteIdent(name);
}

//! The key column the binder reads for a concept (mirrors the binder's rule).
std::string KeyColumn(const ConceptEntry &entry) {
	if (entry.keys.size() == 1) {
		return entry.keys[0];
	}
	for (auto &k : entry.keys) {
		if (k == "id") {
			return entry.keys[0];
		}
	}
	return "id";
}

//! How a relation is held during evaluation.
struct Relation {
	RelationRef ref;
	//! COLUMN: the member entry; BRIDGE: the member entry; ENTITY: null.
	const MemberEntry *entry = nullptr;
	bool has_semiring = false;
	Semiring semiring;
	std::string semiring_rule;
	//! State table: COLUMN: (k, v); BRIDGE: the staged bridge; ENTITY: (k) of created keys.
	std::string state;
	//! Rows changed by a round, same columns as the state (COLUMN, BRIDGE) or (k) for ENTITY. Two buffers: a
	//! round reads the one the round before wrote, and writes the other.
	std::string delta;
	std::string delta_other;
	//! Key and value columns of state/delta (quoted-ready names); empty value for set relations.
	std::vector<std::string> key_columns;
	std::string value_column;
	//! COLUMN / ENTITY: the concept stage tables that carry the relation, with their key columns.
	std::vector<std::pair<std::string, std::string>> carriers;
	//! COLUMN: the member's column in the carriers.
	std::string column;
	//! ENTITY: the concept, its stage, key column and the key's SQL type.
	std::string entity_stage;
	std::string entity_key;
	std::string entity_key_type;
	std::set<std::string> entity_columns;
	//! ENTITY: the key column's generation expression when the table computes its key (a composite identity),
	//! else null. Created entities then take the key the table gives them.
	std::shared_ptr<ParsedExpression> entity_key_expr;
	//! ENTITY: keys that earlier evaluations created (k VARCHAR).
	std::string old_keys;
	std::vector<std::string> rules;

	bool Keyed() const {
		return !value_column.empty();
	}
	bool Idempotent() const {
		return !has_semiring || semiring.Idempotent();
	}
};

//! A read of a recursive relation inside a rule: one semi-naive variant restricts it to the last round's changes.
struct Occurrence {
	bool by_variable = false;
	std::string alias;
	std::string member;
	std::string relation;
	std::string concept_name;
};

struct Variant {
	std::map<std::string, std::string> concept_override;
	std::map<std::pair<std::string, std::string>, std::string> member_override;
};

class Evaluator {
public:
	Evaluator(const Runner &run_p, bool own_transaction_p, const Catalog &catalog_p, const std::vector<Rule> &rules_p,
	          Provenance &prov, const EvaluateOptions &options_p)
	    : run(run_p), own_transaction(own_transaction_p), snapshot(catalog_p), eval(catalog_p), rules(rules_p),
	      provenance(prov), options(options_p) {
	}

	void Run();

private:
	const Runner &run;
	//! True when the write-back is a transaction of the runner's own; false when the runner is the caller's
	//! connection, whose open transaction the write-back joins.
	bool own_transaction;
	const Catalog &snapshot;
	Catalog eval;
	const std::vector<Rule> &rules;
	Provenance &provenance;
	EvaluateOptions options;
	std::map<std::string, Relation> relations;
	//! Base table (lower case) -> (base name, stage name).
	std::map<std::string, std::pair<std::string, std::string>> staged;
	//! Join elimination: concept tables (as the bodies read them) -> key column; answers of the coverage check.
	std::map<std::string, std::string> concept_keys;
	std::map<std::string, bool> covers_cache;
	//! Tables of derived bridges -> (column -> the concept tables its values come from).
	std::map<std::string, std::map<std::string, std::set<std::string>>> derived_columns;
	bool Covers(const std::string &bridge, const std::string &column, const std::string &table,
	            const std::string &key);
	void PrepareElimination();
	size_t counter = 0;

	//! Every name Fresh gave: on the caller's connection the tables are dropped when the evaluation ends.
	std::vector<std::string> made, made_views;
	std::string Fresh(const std::string &stem, bool view = false) {
		// Numbered across evaluations: a table an abandoned evaluation left on the caller's connection (until its
		// transaction ends) never meets a later one.
		static std::atomic<uint64_t> numbers {0};
		auto &names = view ? made_views : made;
		names.push_back("lumo_x_" + stem + std::to_string(++counter) + "_" + std::to_string(++numbers));
		return names.back();
	}
	void RunInner();
	void DropMade();
	unique_ptr<Rows> Sql(const std::string &sql) {
		return make_uniq<Rows>(run(sql));
	}
	std::string ColumnType(const std::string &table, const std::string &column);
	ColumnList TableColumns(const std::string &table);
	std::shared_ptr<ParsedExpression> GeneratedKey(const std::string &table, const std::string &column);
	std::vector<std::string> WritableColumns(const std::string &table);
	int64_t Count(const std::string &sql) {
		auto r = Sql(sql);
		return r->GetValue(0, 0).IsNull() ? 0 : r->GetValue(0, 0).GetValue<int64_t>();
	}
	std::string Stage(const std::string &table);
	void Prepare();
	std::string HeadSql(const Rule &rule, const Head &head, const Variant &variant, const Relation &rel);
	std::vector<Occurrence> Occurrences(const Rule &rule, const std::set<std::string> &component);
	bool MakeDeltaVariant(const Occurrence &occ, Variant &variant, const std::string &delta_table);
	void EvaluateComponent(const Component &component);
	int64_t Merge(Relation &rel, const std::string &candidate_sql, bool replace, const std::string &delta);
	void WriteBack();
	std::string RuleList(const Relation &rel) const;
};

std::string Evaluator::RuleList(const Relation &rel) const {
	std::string out;
	for (auto &r : rel.rules) {
		out += (out.empty() ? "" : ", ") + r;
	}
	return out;
}

std::string Evaluator::Stage(const std::string &table) {
	auto key = LowerAscii(table);
	auto it = staged.find(key);
	if (it != staged.end()) {
		return it->second.second;
	}
	auto name = Fresh("s");
	Sql("CREATE TEMP TABLE " + Q(name) + " AS SELECT * FROM " + Q(table));
	staged[key] = {table, name};
	for (auto &c : eval.concepts) {
		if (EqualsIgnoreCase(c.second.table, table)) {
			c.second.table = name;
		}
	}
	for (auto &m : eval.members) {
		if (m.second.storage.IsBridge() && EqualsIgnoreCase(m.second.storage.table, table)) {
			m.second.storage.table = name;
		}
	}
	return name;
}

//! The columns of `table` as its CREATE statement declares them (empty when there is no such table). Read through
//! the runner, so a table made in the caller's open transaction is seen too.
ColumnList Evaluator::TableColumns(const std::string &table) {
	auto r = Sql("SELECT sql FROM duckdb_tables() WHERE lower(table_name) = lower(" + QuoteLiteral(table) +
	             ") ORDER BY (schema_name <> 'main') LIMIT 1");
	if (r->RowCount() == 0 || r->GetValue(0, 0).IsNull()) {
		return ColumnList();
	}
	Parser parser;
	parser.ParseQuery(r->GetValue(0, 0).ToString());
	if (parser.statements.size() != 1 || parser.statements[0]->type != StatementType::CREATE_STATEMENT) {
		ThrowInvalid("evaluating datalog rules: the definition of table " + Q(table) + " did not parse");
	}
	auto &info = parser.statements[0]->Cast<CreateStatement>().info;
	if (info->type != CatalogType::TABLE_ENTRY) {
		ThrowInvalid("evaluating datalog rules: " + Q(table) + " is not a table");
	}
	return info->Cast<CreateTableInfo>().columns.Copy();
}

//! The generation expression of `table`.`column` when DuckDB computes that column, else null.
std::shared_ptr<ParsedExpression> Evaluator::GeneratedKey(const std::string &table, const std::string &column) {
	std::shared_ptr<ParsedExpression> out;
	auto columns = TableColumns(table);
	for (auto &def : columns.Logical()) {
		if (def.Generated() && EqualsIgnoreCase(def.Name(), column)) {
			out = std::shared_ptr<ParsedExpression>(def.GeneratedExpression().Copy());
		}
	}
	return out;
}

//! `expr` with each column read replaced by the head field of that name; false when a column has no field.
static bool SubstituteFields(unique_ptr<ParsedExpression> &expr, const std::map<std::string, std::string> &fields) {
	if (expr->GetExpressionClass() == ExpressionClass::COLUMN_REF) {
		auto &ref = expr->Cast<ColumnRefExpression>();
		auto it = fields.find(LowerAscii(ref.GetColumnName()));
		if (it == fields.end()) {
			return false;
		}
		expr = make_uniq<ColumnRefExpression>(it->second, "q");
		return true;
	}
	bool complete = true;
	ParsedExpressionIterator::EnumerateChildren(
	    *expr, [&](unique_ptr<ParsedExpression> &child) { complete = SubstituteFields(child, fields) && complete; });
	return complete;
}

std::string Evaluator::ColumnType(const std::string &table, const std::string &column) {
	auto r = Sql("SELECT data_type FROM duckdb_columns() WHERE lower(table_name) = lower(" + QuoteLiteral(table) +
	             ") AND lower(column_name) = lower(" + QuoteLiteral(column) +
	             ") ORDER BY (schema_name <> 'main') LIMIT 1");
	if (r->RowCount() == 0) {
		ThrowInvalid("evaluating datalog rules: column " + Q(table) + "." + Q(column) + " not found");
	}
	return r->GetValue(0, 0).ToString();
}

void Evaluator::Prepare() {
	// Collect rule-headed relations and their semirings.
	for (auto &rule : rules) {
		for (auto &head : rule.heads) {
			auto &rel = relations[head.relation.name];
			if (rel.ref.name.empty()) {
				rel.ref = head.relation;
				if (rel.ref.kind != RelationRef::Kind::ENTITY) {
					rel.entry = snapshot.FindMember(rel.ref.concept_name, rel.ref.member);
					if (!rel.entry) {
						ThrowInvalid("datalog rule " + rule.name + ": relation " + rel.ref.name +
						             " is no longer in the catalog");
					}
				}
			}
			if (std::find(rel.rules.begin(), rel.rules.end(), rule.name) == rel.rules.end()) {
				rel.rules.push_back(rule.name);
			}
			if (rule.has_semiring) {
				if (rel.has_semiring && (rel.semiring.add_op != rule.semiring.add_op)) {
					ThrowInvalid("relation " + rel.ref.name + " has two semirings: \"" + rel.semiring.name +
					             "\" (rule " + rel.semiring_rule + ") and \"" + rule.semiring.name + "\" (rule " +
					             rule.name + ")");
				}
				rel.has_semiring = true;
				rel.semiring = rule.semiring;
				rel.semiring_rule = rule.name;
			}
		}
	}
	// Stage every table a relation lives in, and reset what the rules will recompute.
	for (auto &item : relations) {
		auto &rel = item.second;
		if (rel.ref.kind == RelationRef::Kind::BRIDGE) {
			auto &m = rel.entry->storage;
			rel.state = Stage(m.table);
			Sql("DELETE FROM " + Q(rel.state));
			rel.key_columns.push_back(m.source_key);
			if (m.kind == StorageMapping::Kind::JT) {
				rel.key_columns.push_back(m.target_key);
			}
			for (auto &idx : m.index_columns) {
				rel.key_columns.push_back(idx);
			}
			if (!m.value_column.empty()) {
				if (rel.has_semiring) {
					rel.value_column = m.value_column;
				} else {
					rel.key_columns.push_back(m.value_column);
				}
			}
		} else if (rel.ref.kind == RelationRef::Kind::COLUMN) {
			rel.column = rel.entry->storage.column;
			for (auto &c : snapshot.concepts) {
				if (c.second.synthetic || snapshot.FindMember(c.first, rel.ref.member) != rel.entry) {
					continue;
				}
				auto stage = Stage(c.second.table);
				bool seen = false;
				for (auto &carrier : rel.carriers) {
					seen = seen || carrier.first == stage;
				}
				if (!seen) {
					rel.carriers.emplace_back(stage, KeyColumn(c.second));
					Sql("UPDATE " + Q(stage) + " SET " + Q(rel.column) + " = NULL");
				}
			}
			if (rel.carriers.empty()) {
				ThrowInvalid("relation " + rel.ref.name + " has no table to write");
			}
			rel.state = Fresh("v");
			Sql("CREATE TEMP TABLE " + Q(rel.state) + " AS SELECT " + Q(rel.carriers[0].second) + " AS k, " +
			    Q(rel.column) + " AS v FROM " + Q(rel.carriers[0].first) + " LIMIT 0");
			rel.key_columns = {"k"};
			rel.value_column = "v";
		} else {
			auto entry = snapshot.FindConcept(rel.ref.concept_name);
			rel.entity_key_expr = GeneratedKey(entry->table, KeyColumn(*entry));
			rel.entity_stage = Stage(entry->table);
			rel.entity_key = KeyColumn(*entry);
			rel.entity_key_type = ColumnType(entry->table, rel.entity_key);
			rel.carriers.emplace_back(rel.entity_stage, rel.entity_key);
			auto cols = Sql("SELECT column_name FROM duckdb_columns() WHERE table_name = " +
			                QuoteLiteral(rel.entity_stage));
			for (idx_t i = 0; i < cols->RowCount(); i++) {
				rel.entity_columns.insert(LowerAscii(cols->GetValue(0, i).ToString()));
			}
			// Entities an earlier evaluation created are derived again or go.
			std::set<std::string> old_keys;
			for (auto &rule_name : rel.rules) {
				auto p = provenance.find(rule_name);
				if (p != provenance.end()) {
					auto keys = p->second.find(rel.ref.concept_name);
					if (keys != p->second.end()) {
						old_keys.insert(keys->second.begin(), keys->second.end());
					}
				}
			}
			auto old_table = Fresh("p");
			Sql("CREATE TEMP TABLE " + Q(old_table) + " (k VARCHAR)");
			std::string batch;
			size_t in_batch = 0;
			for (auto &k : old_keys) {
				batch += (in_batch ? ", (" : "(") + QuoteLiteral(k) + ")";
				if (++in_batch == 1000) {
					Sql("INSERT INTO " + Q(old_table) + " VALUES " + batch);
					batch.clear();
					in_batch = 0;
				}
			}
			if (in_batch) {
				Sql("INSERT INTO " + Q(old_table) + " VALUES " + batch);
			}
			Sql("DELETE FROM " + Q(rel.entity_stage) + " WHERE CAST(" + Q(rel.entity_key) +
			    " AS VARCHAR) IN (SELECT k FROM " + Q(old_table) + ")");
			rel.old_keys = old_table;
			rel.state = Fresh("e");
			Sql("CREATE TEMP TABLE " + Q(rel.state) + " (k VARCHAR, r VARCHAR)");
			rel.key_columns = {"k"};
		}
	}
}

//! Rewrite a body or head subtree for a variant: aliases over another concept, member reads of another member.
static void ApplyVariant(AstNode &node, const Variant &v, size_t depth = 0) {
	if (depth > MAX_AST_DEPTH) {
		return;
	}
	if (node.Is(NodeKind::VARIABLE) && node.value != "Primitive") {
		auto it = v.concept_override.find(node.name);
		if (it != v.concept_override.end()) {
			node.value = it->second;
		}
	}
	if (node.Is(NodeKind::MEMBER) || node.Is(NodeKind::MEMBERSHIP) || node.Is(NodeKind::VALUE_MEMBERSHIP)) {
		auto it = v.member_override.find({node.value, node.name});
		if (it != v.member_override.end()) {
			node.name = it->second;
		}
	}
	for (auto &child : node.children) {
		ApplyVariant(*child, v, depth + 1);
	}
}

static std::unique_ptr<AstNode> Node(NodeKind kind, const std::string &name, const std::string &value) {
	auto node = std::unique_ptr<AstNode>(new AstNode());
	node->kind = static_cast<uint32_t>(kind);
	node->name = name;
	node->value = value;
	return node;
}

std::string Evaluator::HeadSql(const Rule &rule, const Head &head, const Variant &variant, const Relation &rel) {
	auto body = CloneAst(*rule.body);
	ApplyVariant(*body, variant);
	auto projections = Node(NodeKind::PROJECTIONS, "", "");
	std::vector<std::string> outputs;
	auto project = [&](const std::string &name, std::unique_ptr<AstNode> value) {
		ApplyVariant(*value, variant);
		auto named = Node(NodeKind::NAMED, name, "");
		named->children.push_back(std::move(value));
		projections->children.push_back(std::move(named));
		outputs.push_back(name);
	};
	auto variable = [&](const std::string &alias) {
		auto it = rule.aliases.find(alias);
		return Node(NodeKind::VARIABLE, alias, it == rule.aliases.end() ? "" : it->second);
	};
	auto target = [&](const AstNode &t) {
		if (t.Is(NodeKind::CONSTANT) && t.name.empty() && rule.aliases.count(t.value)) {
			return variable(t.value);
		}
		return CloneAst(t);
	};
	std::vector<std::unique_ptr<AstNode>> group;
	switch (head.kind) {
	case Head::Kind::VALUE:
		project("__lumo_s", variable(head.alias));
		for (size_t i = 0; i < head.extra.size(); i++) {
			project("__lumo_i" + std::to_string(i), CloneAst(*head.extra[i]));
		}
		project("__lumo_v", CloneAst(*head.value));
		break;
	case Head::Kind::MEMBERSHIP:
		project("__lumo_s", variable(head.alias));
		project("__lumo_t", target(*head.target));
		break;
	case Head::Kind::VALUE_MEMBERSHIP:
		project("__lumo_s", variable(head.alias));
		if (!head.target->value.empty()) {
			project("__lumo_t", target(*head.target));
		}
		for (size_t i = 1; i < head.extra.size(); i++) {
			project("__lumo_i" + std::to_string(i - 1), CloneAst(*head.extra[i]));
		}
		project("__lumo_v", CloneAst(*head.extra[0]));
		break;
	case Head::Kind::ENTITY:
		for (size_t i = 0; i < head.fields.size(); i++) {
			project("__lumo_f" + std::to_string(i), CloneAst(*head.fields[i].second));
		}
		break;
	}
	if (head.aggregated) {
		// Aggregate per head key: everything projected but the value.
		for (auto &p : projections->children) {
			if (p->name != "__lumo_v") {
				group.push_back(CloneAst(*p->children[0]));
			}
		}
	}
	// A derived value that is absent (NULL) is no fact: a positive read of one binds nothing. Without this, SQL's
	// NULL-skipping functions (least, greatest, coalesce) would derive values from facts that do not exist.
	std::set<std::pair<std::string, std::string>> presence;
	std::function<void(const AstNode &, bool, size_t)> reads = [&](const AstNode &node, bool into_aggregates,
	                                                               size_t depth) {
		if (depth > MAX_AST_DEPTH || node.Is(NodeKind::QUERY) || node.Is(NodeKind::SET_OPERATION) ||
		    node.Is(NodeKind::OR) || (node.Is(NodeKind::CALL) && LowerAscii(node.name) == "not")) {
			return;
		}
		if (node.Is(NodeKind::CALL) && !into_aggregates) {
			static const std::set<std::string> aggregates = {"count", "sum", "min", "max", "avg", "product"};
			if (aggregates.count(LowerAscii(node.name))) {
				return;
			}
		}
		if (node.Is(NodeKind::MEMBER) && node.children.empty() && node.value.find('\x01') == std::string::npos) {
			auto entry = ResolveMember(snapshot, rule, node.value, node.name);
			if (entry && !entry->storage.IsBridge()) {
				auto it = relations.find(entry->concept_name + "." + entry->member);
				if (it != relations.end() && it->second.ref.kind == RelationRef::Kind::COLUMN) {
					presence.emplace(node.value, node.name);
				}
			}
		}
		for (auto &child : node.children) {
			reads(*child, into_aggregates, depth + 1);
		}
	};
	for (auto &section : body->children) {
		if (section->Is(NodeKind::FILTERS)) {
			for (auto &f : section->children) {
				reads(*f, false, 0);
			}
		}
	}
	for (auto &p : projections->children) {
		reads(*p, true, 0);
	}
	if (!presence.empty()) {
		AstNode *filters = nullptr;
		for (auto &section : body->children) {
			if (section->Is(NodeKind::FILTERS)) {
				filters = section.get();
			}
		}
		if (!filters) {
			body->children.push_back(Node(NodeKind::FILTERS, "", ""));
			filters = body->children.back().get();
		}
		for (auto &p : presence) {
			auto test = Node(NodeKind::IS_NOT_NULL, "", "");
			test->children.push_back(Node(NodeKind::MEMBER, p.second, p.first));
			filters->children.push_back(std::move(test));
		}
	}
	bool placed = false;
	for (auto &section : body->children) {
		if (section->Is(NodeKind::PROJECTIONS)) {
			section = std::move(projections);
			placed = true;
			break;
		}
	}
	if (!placed) {
		body->children.push_back(std::move(projections));
	}
	if (!group.empty()) {
		AstNode *grouping = nullptr;
		for (auto &section : body->children) {
			if (section->Is(NodeKind::GROUPING)) {
				grouping = section.get();
			}
		}
		if (!grouping) {
			body->children.push_back(Node(NodeKind::GROUPING, "", ""));
			grouping = body->children.back().get();
		}
		for (auto &g : group) {
			grouping->children.push_back(std::move(g));
		}
	}
	std::string compiled;
	try {
		Binder binder(eval);
		auto bound = binder.BindRoot(*body);
		EliminateKeyOnlyJoins(
		    *bound.select,
		    [&](const std::string &table) {
			    auto it = concept_keys.find(LowerAscii(table));
			    return it == concept_keys.end() ? std::string() : it->second;
		    },
		    [&](const std::string &bridge, const std::string &column, const std::string &table,
		        const std::string &key) { return Covers(bridge, column, table, key); });
		compiled = GenerateSql(*bound.select);
	} catch (std::exception &ex) {
		ErrorData error(ex);
		auto message = error.RawMessage();
		if (message.compare(0, 6, "lumo: ") == 0) {
			message = message.substr(6);
		}
		ThrowInvalid("datalog rule " + rule.name + " (head " + rel.ref.name + "): " + message);
	}
	// The candidate rows in the relation's own column order.
	auto col = [](const std::string &name) { return "q." + Q(name); };
	std::vector<std::string> exprs;
	std::vector<std::string> not_null;
	if (rel.ref.kind == RelationRef::Kind::COLUMN) {
		exprs.push_back(col("__lumo_s") + " AS k");
		auto v = head.kind == Head::Kind::MEMBERSHIP ? col("__lumo_t") : col("__lumo_v");
		exprs.push_back(v + " AS v");
		not_null = {col("__lumo_s"), v};
	} else if (rel.ref.kind == RelationRef::Kind::BRIDGE) {
		auto &m = rel.entry->storage;
		auto qualify = [&](const std::string &expr, bool qualified, const std::string &concept_name) {
			return qualified ? "concat(" + QuoteLiteral(concept_name + ":") + ", " + expr + ")" : expr;
		};
		auto subject_concept = rule.aliases.count(head.alias) ? rule.aliases.at(head.alias) : rel.ref.concept_name;
		std::map<std::string, std::string> by_column;
		by_column[LowerAscii(m.source_key)] = qualify(col("__lumo_s"), m.source_qualified, subject_concept);
		if (m.kind == StorageMapping::Kind::JT) {
			std::string target_concept = m.source_qualified || m.target_qualified ? rel.entry->target : "";
			if (head.target && rule.aliases.count(head.target->value)) {
				target_concept = rule.aliases.at(head.target->value);
			}
			if (std::find(outputs.begin(), outputs.end(), "__lumo_t") == outputs.end()) {
				ThrowInvalid("datalog rule " + rule.name + ": the head of " + rel.ref.name + " gives no target");
			}
			by_column[LowerAscii(m.target_key)] = qualify(col("__lumo_t"), m.target_qualified, target_concept);
		}
		if (!m.value_column.empty()) {
			bool has_value = std::find(outputs.begin(), outputs.end(), "__lumo_v") != outputs.end();
			by_column[LowerAscii(m.value_column)] = has_value ? col("__lumo_v") : col("__lumo_t");
		}
		size_t given = 0;
		for (auto &o : outputs) {
			given += o.compare(0, 8, "__lumo_i") == 0;
		}
		if (given != m.index_columns.size()) {
			ThrowInvalid("datalog rule " + rule.name + ": the head of " + rel.ref.name + " gives " +
			             std::to_string(given) + " index value(s), the relation has " +
			             std::to_string(m.index_columns.size()));
		}
		for (size_t i = 0; i < m.index_columns.size(); i++) {
			by_column[LowerAscii(m.index_columns[i])] = col("__lumo_i" + std::to_string(i));
		}
		auto all_columns = rel.key_columns;
		if (rel.Keyed()) {
			all_columns.push_back(rel.value_column);
		}
		for (auto &c : all_columns) {
			auto it = by_column.find(LowerAscii(c));
			if (it == by_column.end()) {
				ThrowInvalid("datalog rule " + rule.name + ": the head of " + rel.ref.name + " gives no value for " +
				             Q(c));
			}
			exprs.push_back(it->second + " AS " + Q(c));
			not_null.push_back(it->second);
		}
	} else {
		// Entities: the key from the fields when they give it, else the key the table computes from them (a
		// generated key column), else derived from the fields deterministically.
		std::string key;
		std::vector<std::string> field_exprs;
		std::map<std::string, std::string> field_columns;
		for (size_t i = 0; i < head.fields.size(); i++) {
			auto &field = head.fields[i].first;
			auto e = col("__lumo_f" + std::to_string(i));
			field_columns[LowerAscii(field)] = "__lumo_f" + std::to_string(i);
			if (EqualsIgnoreCase(field, rel.entity_key)) {
				key = e;
			} else if (!rel.entity_columns.count(LowerAscii(field))) {
				ThrowInvalid("datalog rule " + rule.name + ": concept " + rel.ref.concept_name +
				             " has no column \"" + Excerpt(field) + "\" for the entity it creates");
			}
			field_exprs.push_back(e + " AS " + Q(field));
		}
		if (key.empty() && rel.entity_key_expr) {
			auto generated = rel.entity_key_expr->Copy();
			if (SubstituteFields(generated, field_columns)) {
				key = "(" + generated->ToString() + ")";
				field_exprs.push_back(key + " AS " + Q(rel.entity_key));
			}
		}
		if (key.empty()) {
			std::string parts = QuoteLiteral(rule.name);
			for (size_t i = 0; i < head.fields.size(); i++) {
				parts += ", CAST(" + col("__lumo_f" + std::to_string(i)) + " AS VARCHAR)";
			}
			auto type = LowerAscii(rel.entity_key_type);
			if (type.find("char") != std::string::npos || type == "text" || type == "string") {
				key = "md5(concat_ws('|', " + parts + "))";
			} else if (type == "bigint" || type == "hugeint" || type == "ubigint") {
				key = "CAST(hash(concat_ws('|', " + parts + ")) >> 2 AS BIGINT)";
			} else {
				ThrowInvalid("datalog rule " + rule.name + ": the entities it creates need their key field \"" +
				             rel.entity_key + "\" (a " + rel.entity_key_type + " key cannot be generated)");
			}
			field_exprs.push_back(key + " AS " + Q(rel.entity_key));
		}
		exprs.push_back("CAST(" + key + " AS VARCHAR) AS k");
		exprs.push_back(QuoteLiteral(rule.name) + " AS r");
		for (auto &f : field_exprs) {
			exprs.push_back(f);
		}
		not_null.push_back(key);
	}
	std::string sql = "SELECT ";
	for (size_t i = 0; i < exprs.size(); i++) {
		sql += (i ? ", " : "") + exprs[i];
	}
	sql += " FROM (" + compiled + ") AS q";
	for (size_t i = 0; i < not_null.size(); i++) {
		sql += (i ? " AND " : " WHERE ") + not_null[i] + " IS NOT NULL";
	}
	return sql;
}

void Evaluator::PrepareElimination() {
	std::set<std::string> entity_concepts;
	for (auto &item : relations) {
		if (item.second.ref.kind == RelationRef::Kind::ENTITY) {
			entity_concepts.insert(item.second.ref.concept_name);
		}
	}
	for (auto &c : eval.concepts) {
		if (c.second.synthetic || entity_concepts.count(c.first) || c.first.compare(0, 13, "__lumo_delta_") == 0 ||
		    eval.views.count(c.first)) {
			continue;
		}
		auto table = LowerAscii(c.second.table);
		auto key = KeyColumn(c.second);
		auto it = concept_keys.find(table);
		if (it != concept_keys.end() && !EqualsIgnoreCase(it->second, key)) {
			it->second.clear(); // two concepts read one table under different keys: keep their joins
		} else if (it == concept_keys.end()) {
			concept_keys[table] = key;
		}
	}
	// A derived bridge holds, in each key column, only keys of the variables its rules' heads name: when every
	// head names a variable there, the column's values come from those variables' tables.
	for (auto &item : relations) {
		auto &rel = item.second;
		if (rel.ref.kind != RelationRef::Kind::BRIDGE || rel.entry->storage.kind != StorageMapping::Kind::JT ||
		    rel.entry->storage.source_qualified || rel.entry->storage.target_qualified) {
			continue;
		}
		std::map<std::string, std::set<std::string>> columns;
		bool safe = true;
		for (auto &rule : rules) {
			for (auto &head : rule.heads) {
				if (head.relation.name != rel.ref.name) {
					continue;
				}
				auto source = rule.aliases.find(head.alias);
				auto target = head.target ? rule.aliases.find(head.target->value) : rule.aliases.end();
				if (source == rule.aliases.end() || target == rule.aliases.end()) {
					safe = false;
					continue;
				}
				auto source_concept = eval.FindConcept(source->second);
				auto target_concept = eval.FindConcept(target->second);
				if (!source_concept || !target_concept) {
					safe = false;
					continue;
				}
				columns[LowerAscii(rel.entry->storage.source_key)].insert(LowerAscii(source_concept->table));
				columns[LowerAscii(rel.entry->storage.target_key)].insert(LowerAscii(target_concept->table));
			}
		}
		if (safe) {
			derived_columns[LowerAscii(rel.state)] = columns;
		}
	}
}

bool Evaluator::Covers(const std::string &bridge, const std::string &column, const std::string &table,
                       const std::string &key) {
	auto lower_bridge = LowerAscii(bridge);
	for (auto &item : relations) {
		auto &rel = item.second;
		if (LowerAscii(rel.state) != lower_bridge && LowerAscii(rel.delta) != lower_bridge &&
		    LowerAscii(rel.delta_other) != lower_bridge) {
			continue;
		}
		auto derived = derived_columns.find(LowerAscii(rel.state));
		if (derived == derived_columns.end()) {
			return false;
		}
		auto col = derived->second.find(LowerAscii(column));
		return col != derived->second.end() && col->second.size() == 1 && *col->second.begin() == LowerAscii(table);
	}
	for (auto &item : relations) {
		// Any other table that rules write is still being derived: no promise about its values.
		if (item.second.ref.kind == RelationRef::Kind::BRIDGE &&
		    EqualsIgnoreCase(item.second.entry->storage.table, bridge)) {
			return false;
		}
	}
	if (lower_bridge.compare(0, 7, "lumo_x_") == 0) {
		return false;
	}
	auto cache_key = lower_bridge + "\x01" + LowerAscii(column) + "\x01" + LowerAscii(table) + "\x01" + LowerAscii(key);
	auto cached = covers_cache.find(cache_key);
	if (cached != covers_cache.end()) {
		return cached->second;
	}
	bool ok = false;
	try {
		auto same_type = ColumnType(bridge, column) == ColumnType(table, key);
		if (same_type) {
			auto k = Q(key);
			ok = Count("SELECT CASE WHEN COUNT(*) = COUNT(DISTINCT " + k + ") AND COUNT(" + k +
			           ") = COUNT(*) THEN 0 ELSE 1 END FROM " + Q(table)) == 0 &&
			     Count("SELECT COUNT(*) FROM " + Q(bridge) + " b WHERE b." + Q(column) +
			           " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + Q(table) + " c WHERE c." + k + " = b." +
			           Q(column) + ")") == 0;
		}
	} catch (std::exception &) {
		ok = false;
	}
	covers_cache[cache_key] = ok;
	return ok;
}

std::vector<Occurrence> Evaluator::Occurrences(const Rule &rule, const std::set<std::string> &component) {
	std::vector<Occurrence> out;
	auto add = [&](Occurrence occ) {
		for (auto &o : out) {
			if (o.by_variable == occ.by_variable && o.alias == occ.alias && o.member == occ.member &&
			    o.relation == occ.relation) {
				return;
			}
		}
		out.push_back(std::move(occ));
	};
	std::function<void(const AstNode &, size_t)> walk = [&](const AstNode &node, size_t depth) {
		if (depth > MAX_AST_DEPTH) {
			return;
		}
		if (node.Is(NodeKind::MEMBER) || node.Is(NodeKind::MEMBERSHIP) || node.Is(NodeKind::VALUE_MEMBERSHIP)) {
			auto entry = ResolveMember(snapshot, rule, node.value, node.name);
			if (entry) {
				auto name = entry->concept_name + "." + entry->member;
				if (component.count(name)) {
					Occurrence occ;
					occ.relation = name;
					occ.alias = node.value;
					occ.concept_name = rule.aliases.at(node.value);
					if (entry->storage.IsBridge()) {
						occ.member = node.name;
					} else {
						occ.by_variable = true;
					}
					add(occ);
				}
			}
		} else if (node.Is(NodeKind::VARIABLE) && component.count(node.value)) {
			Occurrence occ;
			occ.by_variable = true;
			occ.alias = node.name;
			occ.relation = node.value;
			occ.concept_name = node.value;
			add(occ);
		}
		for (auto &child : node.children) {
			walk(*child, depth + 1);
		}
	};
	walk(*rule.body, 0);
	for (auto &head : rule.heads) {
		for (auto *n : {head.value, head.target}) {
			if (n) {
				walk(*n, 0);
			}
		}
		for (auto *n : head.extra) {
			walk(*n, 0);
		}
		for (auto &f : head.fields) {
			walk(*f.second, 0);
		}
	}
	return out;
}

bool Evaluator::MakeDeltaVariant(const Occurrence &occ, Variant &variant, const std::string &delta_table) {
	auto &rel = relations.at(occ.relation);
	if (!occ.by_variable) {
		auto &entry = *rel.entry;
		MemberEntry delta = entry;
		delta.member = "__lumo_delta_" + std::to_string(++counter);
		delta.storage.table = delta_table;
		eval.members[{entry.concept_name, delta.member}] = delta;
		variant.member_override[{occ.alias, occ.member}] = delta.member;
		return true;
	}
	auto concept_entry = eval.FindConcept(occ.concept_name);
	if (!concept_entry || concept_entry->synthetic) {
		return false;
	}
	// A restricted variable is read through a concept of another name: bridges that store qualified keys
	// ("<Concept>:<key>") would then be read under the wrong name, so such variables are not restricted.
	for (auto &m : eval.members) {
		if ((m.second.storage.source_qualified || m.second.storage.target_qualified)) {
			return false;
		}
	}
	auto view = Fresh("d", true);
	Sql("CREATE TEMP VIEW " + Q(view) + " AS SELECT * FROM " + Q(concept_entry->table) + " WHERE CAST(" +
	    Q(KeyColumn(*concept_entry)) + " AS VARCHAR) IN (SELECT CAST(k AS VARCHAR) FROM " + Q(delta_table) + ")");
	ConceptEntry delta = *concept_entry;
	delta.name = "__lumo_delta_" + std::to_string(++counter);
	delta.table = view;
	delta.parents = {occ.concept_name};
	eval.concepts[delta.name] = delta;
	variant.concept_override[occ.alias] = delta.name;
	return true;
}

static std::string Combine(const std::string &op, const std::string &a, const std::string &b) {
	if (op == "MIN") {
		return "LEAST(" + a + ", " + b + ")";
	}
	if (op == "MAX") {
		return "GREATEST(" + a + ", " + b + ")";
	}
	if (op == "OR") {
		return "(" + a + " OR " + b + ")";
	}
	if (op == "AND") {
		return "(" + a + " AND " + b + ")";
	}
	if (op == "SUM") {
		return "(" + a + " + " + b + ")";
	}
	return "(" + a + " * " + b + ")";
}

static std::string Aggregate(const std::string &op, const std::string &v) {
	if (op == "OR") {
		return "BOOL_OR(" + v + ")";
	}
	if (op == "AND") {
		return "BOOL_AND(" + v + ")";
	}
	return op + "(" + v + ")";
}

int64_t Evaluator::Merge(Relation &rel, const std::string &candidate_sql, bool replace, const std::string &delta) {
	// Folds one round's candidate rows into the relation's state; writes the rows that changed into `delta` and
	// returns how many there are.
	std::string keys, on, keys_q;
	for (size_t i = 0; i < rel.key_columns.size(); i++) {
		auto k = Q(rel.key_columns[i]);
		keys += (i ? ", " : "") + k;
		keys_q += (i ? ", " : "") + std::string("c.") + k;
		on += (i ? " AND " : "") + std::string("s.") + k + " = c." + k;
	}
	if (rel.ref.kind == RelationRef::Kind::ENTITY) {
		auto candidates = Fresh("c");
		Sql("CREATE TEMP TABLE " + Q(candidates) + " AS " + candidate_sql);
		// New keys, with the rule that first derived each; rows go into the concept's stage.
		auto changed = Count("CREATE OR REPLACE TEMP TABLE " + Q(delta) + " AS SELECT k, min(r) AS r FROM " + Q(candidates) +
		    " c WHERE NOT EXISTS (SELECT 1 FROM " + Q(rel.entity_stage) + " s WHERE CAST(s." + Q(rel.entity_key) +
		    " AS VARCHAR) = c.k) GROUP BY k");
		if (changed) {
			auto cols = Sql("SELECT * FROM " + Q(candidates) + " LIMIT 0");
			std::string names, values;
			for (idx_t i = 2; i < cols->ColumnCount(); i++) {
				names += (i > 2 ? ", " : "") + Q(cols->names[i]);
				values += (i > 2 ? ", " : "") + std::string("min(c.") + Q(cols->names[i]) + ")";
			}
			Sql("INSERT INTO " + Q(rel.entity_stage) + " (" + names + ") SELECT " + values + " FROM " +
			    Q(candidates) + " c WHERE c.k IN (SELECT k FROM " + Q(delta) + ") GROUP BY c.k");
			Sql("INSERT INTO " + Q(rel.state) + " SELECT k, r FROM " + Q(delta));
		}
		// Every rule that derives an entity created here holds it too.
		Sql("INSERT INTO " + Q(rel.state) + " SELECT DISTINCT c.k, c.r FROM " + Q(candidates) +
		    " c WHERE c.k IN (SELECT k FROM " + Q(rel.state) + ") AND NOT EXISTS (SELECT 1 FROM " + Q(rel.state) +
		    " s WHERE s.k = c.k AND s.r = c.r)");
		Sql("DROP TABLE " + Q(candidates));
		return changed;
	}
	if (!rel.Keyed()) {
		// Set semantics: the new rows are those the state does not hold (an anti-join, one statement).
		auto changed = Count("CREATE OR REPLACE TEMP TABLE " + Q(delta) + " AS SELECT DISTINCT " + keys_q + " FROM (" + candidate_sql +
		    ") AS c WHERE NOT EXISTS (SELECT 1 FROM " + Q(rel.state) + " s WHERE " + on + ")");
		if (changed) {
			Sql("INSERT INTO " + Q(rel.state) + " (" + keys + ") SELECT " + keys + " FROM " + Q(delta));
		}
		return changed;
	}
	auto v = Q(rel.value_column);
	int64_t changed = 0;
	if (!rel.has_semiring) {
		// One value per key: two different derived values are a conflict, not a choice.
		auto candidates = Fresh("c");
		Sql("CREATE TEMP TABLE " + Q(candidates) + " AS " + candidate_sql);
		auto conflict = Sql("SELECT CAST(k AS VARCHAR), string_agg(DISTINCT CAST(v AS VARCHAR), ', ') FROM (SELECT " +
		                    keys + " AS k, " + v + " AS v FROM " + Q(candidates) + " UNION SELECT " + keys + ", " +
		                    v + " FROM " + Q(rel.state) + ") GROUP BY k HAVING COUNT(DISTINCT v) > 1 LIMIT 1");
		if (conflict->RowCount()) {
			ThrowInvalid("rules " + RuleList(rel) + " derive more than one value of " + rel.ref.name +
			             " for the entity with key " + QuoteLiteral(Excerpt(conflict->GetValue(0, 0).ToString())) +
			             " (" + Excerpt(conflict->GetValue(1, 0).ToString(), 0, 120) +
			             "): give the relation a semiring, or an aggregate in its rule");
		}
		Sql("CREATE OR REPLACE TEMP TABLE " + Q(delta) + " AS SELECT DISTINCT " + keys_q + ", c." + v + " FROM " +
		    Q(candidates) + " c WHERE NOT EXISTS (SELECT 1 FROM " + Q(rel.state) + " s WHERE " + on + ")");
		Sql("DROP TABLE " + Q(candidates));
		changed = Count("SELECT COUNT(*) FROM " + Q(delta));
		if (changed) {
			Sql("INSERT INTO " + Q(rel.state) + " (" + keys + ", " + v + ") SELECT " + keys + ", " + v + " FROM " +
			    Q(delta));
		}
	} else if (!replace) {
		// Idempotent addition: combine with what is held; a key changes when the combination differs.
		auto &op = rel.semiring.add_op;
		auto grouped = "SELECT " + keys + ", " + Aggregate(op, v) + " AS " + v + " FROM (" + candidate_sql +
		               ") AS g GROUP BY ALL";
		auto merged = Combine(op, "s." + v, "c." + v);
		changed = Count("CREATE OR REPLACE TEMP TABLE " + Q(delta) + " AS SELECT " + keys_q + ", CASE WHEN s." + v + " IS NULL THEN c." + v +
		    " ELSE " + merged + " END AS " + v + " FROM (" + grouped + ") c LEFT JOIN " + Q(rel.state) + " s ON " +
		    on + " WHERE c." + v + " IS NOT NULL AND (s." + v + " IS NULL OR " + merged + " IS DISTINCT FROM s." + v +
		    ")");
		if (changed) {
			Sql("DELETE FROM " + Q(rel.state) + " s USING " + Q(delta) + " c WHERE " + on);
			Sql("INSERT INTO " + Q(rel.state) + " (" + keys + ", " + v + ") SELECT " + keys + ", " + v + " FROM " +
			    Q(delta));
		}
	} else {
		// A full round: the relation becomes the sum of this round's derivations; a change counts when it moves
		// a value by more than 1e-6 or adds or removes a key.
		auto &op = rel.semiring.add_op;
		auto next = Fresh("n");
		Sql("CREATE TEMP TABLE " + Q(next) + " AS SELECT " + keys + ", " + Aggregate(op, v) + " AS " + v + " FROM (" +
		    candidate_sql + ") AS g GROUP BY ALL");
		auto diff = "CASE WHEN s." + v + " IS NULL OR c." + v + " IS NULL THEN s." + v + " IS DISTINCT FROM c." + v +
		            " ELSE abs(CAST(s." + v + " AS DOUBLE) - CAST(c." + v + " AS DOUBLE)) > 1e-6 END";
		std::string full_on;
		for (size_t i = 0; i < rel.key_columns.size(); i++) {
			auto k = Q(rel.key_columns[i]);
			full_on += (i ? " AND " : "") + std::string("s.") + k + " = c." + k;
		}
		std::string coalesced;
		for (size_t i = 0; i < rel.key_columns.size(); i++) {
			auto k = Q(rel.key_columns[i]);
			coalesced += (i ? ", " : "") + std::string("coalesce(c.") + k + ", s." + k + ") AS " + k;
		}
		changed = Count("CREATE OR REPLACE TEMP TABLE " + Q(delta) + " AS SELECT " + coalesced + ", c." + v + " FROM " + Q(next) +
		    " c FULL OUTER JOIN " + Q(rel.state) + " s ON " + full_on + " WHERE " + diff);
		if (changed) {
			Sql("DELETE FROM " + Q(rel.state));
			Sql("INSERT INTO " + Q(rel.state) + " (" + keys + ", " + v + ") SELECT " + keys + ", " + v + " FROM " +
			    Q(next));
		}
		Sql("DROP TABLE " + Q(next));
		if (changed && rel.ref.kind == RelationRef::Kind::COLUMN) {
			for (auto &carrier : rel.carriers) {
				Sql("UPDATE " + Q(carrier.first) + " SET " + Q(rel.column) + " = d.v FROM " + Q(delta) +
				    " d WHERE " + Q(carrier.first) + "." + Q(carrier.second) + " = d.k");
			}
		}
		return changed;
	}
	if (changed && rel.ref.kind == RelationRef::Kind::COLUMN) {
		for (auto &carrier : rel.carriers) {
			Sql("UPDATE " + Q(carrier.first) + " SET " + Q(rel.column) + " = d.v FROM " + Q(delta) + " d WHERE " +
			    Q(carrier.first) + "." + Q(carrier.second) + " = d.k");
		}
	}
	return changed;
}

void Evaluator::EvaluateComponent(const Component &component) {
	std::set<std::string> members(component.relations.begin(), component.relations.end());
	bool full_rounds = false;
	for (auto &name : component.relations) {
		auto &rel = relations.at(name);
		if (!rel.Idempotent()) {
			full_rounds = true;
		}
		rel.delta = Fresh("delta");
		rel.delta_other = Fresh("delta");
		Sql("CREATE TEMP TABLE " + Q(rel.delta) + " AS SELECT * FROM " + Q(rel.state) + " LIMIT 0");
		Sql("CREATE TEMP TABLE " + Q(rel.delta_other) + " AS SELECT * FROM " + Q(rel.state) + " LIMIT 0");
	}
	// The rounds' SQL, per relation: the first round, and the later rounds reading either delta buffer.
	struct Plan {
		std::vector<std::string> first;
		std::vector<std::string> later[2];
	};
	std::map<std::string, Plan> plans;
	Variant none;
	for (auto index : component.rules) {
		auto &rule = rules[index];
		std::vector<Variant> variants[2];
		bool semi_naive = component.recursive && !full_rounds;
		if (semi_naive) {
			for (auto &occ : Occurrences(rule, members)) {
				auto &rel = relations.at(occ.relation);
				Variant a, b;
				if (!MakeDeltaVariant(occ, a, rel.delta) || !MakeDeltaVariant(occ, b, rel.delta_other)) {
					semi_naive = false;
					break;
				}
				variants[0].push_back(std::move(a));
				variants[1].push_back(std::move(b));
			}
		}
		for (auto &head : rule.heads) {
			if (!members.count(head.relation.name)) {
				continue;
			}
			auto &rel = relations.at(head.relation.name);
			auto &plan = plans[head.relation.name];
			auto full = HeadSql(rule, head, none, rel);
			plan.first.push_back(full);
			if (!component.recursive) {
				continue;
			}
			for (int buffer = 0; buffer < 2; buffer++) {
				if (!semi_naive) {
					plan.later[buffer].push_back(full);
					continue;
				}
				for (auto &variant : variants[buffer]) {
					plan.later[buffer].push_back(HeadSql(rule, head, variant, rel));
				}
			}
		}
	}
	int64_t round = 0;
	while (true) {
		if (++round > options.max_iterations) {
			std::string names, rule_names;
			for (auto &name : component.relations) {
				names += (names.empty() ? "" : ", ") + name;
			}
			for (auto index : component.rules) {
				rule_names += (rule_names.empty() ? "" : ", ") + rules[index].name;
			}
			ThrowInvalid("recursive rule did not converge within " + std::to_string(options.max_iterations) +
			             " iterations (lumo_datalog_max_iterations): rules " + rule_names + ", relations " + names);
		}
		// Round 1 writes buffer 0; round r reads what round r - 1 wrote and writes the other buffer, so every
		// variant of a round reads the deltas of the round before, whatever order the relations fold in.
		int read = round % 2 == 0 ? 0 : 1;
		int64_t changed = 0;
		for (auto &name : component.relations) {
			auto &rel = relations.at(name);
			auto &plan = plans[name];
			auto &queries = round == 1 ? plan.first : plan.later[read];
			auto &next = round == 1 || read == 1 ? rel.delta : rel.delta_other;
			std::string sql;
			for (auto &q : queries) {
				sql += (sql.empty() ? "" : " UNION ALL ") + std::string("(") + q + ")";
			}
			if (sql.empty()) {
				if (full_rounds && rel.Keyed() && !rel.Idempotent()) {
					// A full round with no rule for this relation leaves it empty.
					changed += Merge(rel, "SELECT * FROM " + Q(rel.state) + " LIMIT 0", true, next);
				} else {
					Sql("CREATE OR REPLACE TEMP TABLE " + Q(next) + " AS SELECT * FROM " + Q(rel.state) + " LIMIT 0");
				}
			} else {
				changed += Merge(rel, sql, !rel.Idempotent(), next);
			}
		}
		if (!component.recursive || changed == 0) {
			break;
		}
	}
}

std::string BaseOf(const std::map<std::string, std::pair<std::string, std::string>> &staged,
                   const std::string &stage) {
	for (auto &item : staged) {
		if (item.second.second == stage) {
			return item.second.first;
		}
	}
	ThrowInvalid("evaluating datalog rules: internal error: no base table for a stage");
}

//! The columns of `table` an INSERT writes: generated columns (a composite identity's id) DuckDB computes itself.
std::vector<std::string> Evaluator::WritableColumns(const std::string &table) {
	std::vector<std::string> out;
	auto columns = TableColumns(table);
	for (auto &column : columns.Logical()) {
		if (!column.Generated()) {
			out.push_back(column.Name());
		}
	}
	return out;
}

void Evaluator::WriteBack() {
	for (auto &item : relations) {
		auto &rel = item.second;
		if (rel.ref.kind != RelationRef::Kind::ENTITY) {
			continue;
		}
		auto base = Q(BaseOf(staged, rel.entity_stage));
		auto key = "CAST(" + Q(rel.entity_key) + " AS VARCHAR)";
		// Entities created before and not derived now go; new ones come in with every column of their stage row.
		Sql("DELETE FROM " + base + " WHERE " + key + " IN (SELECT k FROM " + Q(rel.old_keys) + ") AND " + key +
		    " NOT IN (SELECT k FROM " + Q(rel.state) + ")");
		std::string columns;
		for (auto &column : WritableColumns(BaseOf(staged, rel.entity_stage))) {
			columns += (columns.empty() ? "" : ", ") + Q(column);
		}
		if (columns.empty()) {
			columns = "*";
		}
		auto target = columns == "*" ? base : base + " (" + columns + ")";
		Sql("INSERT INTO " + target + " SELECT " + columns + " FROM " + Q(rel.entity_stage) + " WHERE " + key +
		    " IN (SELECT k FROM " + Q(rel.state) + ") AND " + key + " NOT IN (SELECT " + key + " FROM " + base + ")");
	}
	for (auto &item : relations) {
		auto &rel = item.second;
		if (rel.ref.kind != RelationRef::Kind::COLUMN) {
			continue;
		}
		for (auto &carrier : rel.carriers) {
			auto base = Q(BaseOf(staged, carrier.first));
			Sql("UPDATE " + base + " SET " + Q(rel.column) + " = NULL WHERE " + Q(rel.column) + " IS NOT NULL");
			Sql("UPDATE " + base + " SET " + Q(rel.column) + " = s.v FROM " + Q(rel.state) + " s WHERE " + base + "." +
			    Q(carrier.second) + " = s.k");
		}
	}
	for (auto &item : relations) {
		auto &rel = item.second;
		if (rel.ref.kind != RelationRef::Kind::BRIDGE) {
			continue;
		}
		auto base = Q(BaseOf(staged, rel.state));
		std::string cols;
		auto all = rel.key_columns;
		if (rel.Keyed()) {
			all.push_back(rel.value_column);
		}
		for (auto &c : all) {
			cols += (cols.empty() ? "" : ", ") + Q(c);
		}
		Sql("DELETE FROM " + base);
		Sql("INSERT INTO " + base + " (" + cols + ") SELECT " + cols + " FROM " + Q(rel.state));
	}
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

void Evaluator::DropMade() {
	try {
		for (auto &name : made_views) {
			Sql("DROP VIEW IF EXISTS " + Q(name));
		}
		for (auto &name : made) {
			Sql("DROP TABLE IF EXISTS " + Q(name));
		}
	} catch (...) {
		// The runner was abandoned after a failed statement: the tables go when its transaction ends.
	}
	made.clear();
	made_views.clear();
}

void Evaluator::RunInner() {
	auto components = Stratify(rules);
	// The rounds run on this connection's own temporary tables, statement by statement; only the write-back to
	// the relations' tables is one transaction. (Inside one long transaction, DuckDB 1.5 lost rows of a temporary
	// table grown past a row group from an anti-join's view, so the rounds never converged.)
	Prepare();
	PrepareElimination();
	for (auto &component : components) {
		EvaluateComponent(component);
	}
	Provenance updated;
	if (own_transaction) {
		Sql("BEGIN TRANSACTION");
	}
	try {
		WriteBack();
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
		if (own_transaction) {
			Sql("COMMIT");
		}
	} catch (...) {
		if (own_transaction) {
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
}

} // namespace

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
	Runner run = [&](const std::string &sql) {
		auto result = RunChecked(con, "evaluating datalog rules", sql);
		return Rows(*result);
	};
	Evaluator evaluator(run, true, catalog, rules, provenance, options);
	evaluator.Run();
}

void Evaluate(const Runner &run, const Catalog &catalog, const std::vector<Rule> &rules, Provenance &provenance,
              const EvaluateOptions &options) {
	Evaluator evaluator(run, false, catalog, rules, provenance, options);
	evaluator.Run();
}

} // namespace datalog
} // namespace lumo
