// lumo: a rule head compiled to the SQL of its candidate rows, and the semi-naive variants of a rule.
#include "lumo/datalog/evaluator.hpp"
#include "lumo/bind/binder.hpp"
#include "lumo/common/error.hpp"
#include "lumo/datalog/eliminate.hpp"
#include "lumo/passes/aggregate_threshold.hpp"
#include "lumo/passes/count_rows.hpp"
#include "lumo/sqlgen/sqlgen.hpp"

namespace lumo {
namespace datalog {
namespace evaluation {

using namespace duckdb;

//! `expr` with each column read replaced by the head field of that name; false when a column has no field.
static bool SubstituteFields(unique_ptr<ParsedExpression> &expr, const std::map<std::string, std::string> &fields) {
	// Columns are looked up by lower-cased name, and each match is rewritten in place to read from
	// "q", the alias HeadSql gives the compiled body. With field code at position 0, a key
	// expression lower(code) becomes lower(q.__lumo_f0).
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
	// The recursive call stands before "&& complete" so that the remaining children are still
	// visited after one has failed. A false result can leave the expression partly rewritten, so
	// the caller must pass a copy it can throw away.
	ParsedExpressionIterator::EnumerateChildren(
	    *expr, [&](unique_ptr<ParsedExpression> &child) { complete = SubstituteFields(child, fields) && complete; });
	return complete;
}

//! Rewrite a body or head subtree for a variant: aliases over another concept, member reads of another member.
static void ApplyVariant(AstNode &node, const Variant &v, size_t depth = 0) {
	if (depth > MAX_AST_DEPTH) {
		return;
	}
	// In a variable node the name is the alias and the value is the concept. Overrides are keyed
	// by alias, so of two variables over one concept just the overridden one changes its source.
	if (node.Is(NodeKind::VARIABLE) && node.value != "Primitive") {
		auto it = v.concept_override.find(node.name);
		if (it != v.concept_override.end()) {
			node.value = it->second;
		}
	}
	// Here the value is the alias and the name is the member. The replacement is a member name
	// that MakeDeltaVariant registered in eval, so the rewritten tree must be bound against eval
	// and not against the snapshot.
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

// A node without children. What name and value mean depends on the kind: alias and concept for
// VARIABLE, member and alias for MEMBER, output name and nothing for NAMED.
static std::unique_ptr<AstNode> Node(NodeKind kind, const std::string &name, const std::string &value) {
	auto node = std::unique_ptr<AstNode>(new AstNode());
	node->kind = static_cast<uint32_t>(kind);
	node->name = name;
	node->value = value;
	return node;
}

//! The head's projections over the body: the subject, target, index values and value, or an entity's fields. Their
//! names go into `outputs`.
static std::unique_ptr<AstNode> HeadProjections(const Rule &rule, const Head &head, const Variant &variant,
                                                std::vector<std::string> &outputs) {
	auto projections = Node(NodeKind::PROJECTIONS, "", "");
	auto project = [&](const std::string &name, std::unique_ptr<AstNode> value) {
		// The projected expressions are copied from the rule and not from the body, so they need
		// the variant applied here as well. Otherwise body and head would read an overridden alias
		// from different sources.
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
		// A target can arrive as an unnamed constant whose text is one of the rule's aliases. It
		// then means that variable, not a string.
		if (t.Is(NodeKind::CONSTANT) && t.name.empty() && rule.aliases.count(t.value)) {
			return variable(t.value);
		}
		return CopyAst(t);
	};
	// The output names are a contract with the candidate column builders: __lumo_s is the subject,
	// __lumo_t the target, __lumo_i0 and up the index values, __lumo_v the value, and __lumo_f0
	// and up an entity's fields in head order. Renaming one here means changing those builders,
	// HeadGrouping and the kept key in HeadSql.
	switch (head.kind) {
	case Head::Kind::VALUE:
		project("__lumo_s", variable(head.alias));
		for (size_t i = 0; i < head.extra.size(); i++) {
			project("__lumo_i" + std::to_string(i), CopyAst(*head.extra[i]));
		}
		project("__lumo_v", CopyAst(*head.value));
		break;
	case Head::Kind::MEMBERSHIP:
		project("__lumo_s", variable(head.alias));
		project("__lumo_t", target(*head.target));
		for (size_t i = 0; i < head.extra.size(); i++) {
			project("__lumo_i" + std::to_string(i), CopyAst(*head.extra[i]));
		}
		break;
	case Head::Kind::VALUE_MEMBERSHIP:
		project("__lumo_s", variable(head.alias));
		if (!head.target->value.empty()) {
			project("__lumo_t", target(*head.target));
		}
		// For this kind the first extra is the value itself and the index values follow it, hence
		// the shift by one. Extras [v, a, b] give __lumo_v = v, __lumo_i0 = a and __lumo_i1 = b.
		// The head must have at least one extra.
		for (size_t i = 1; i < head.extra.size(); i++) {
			project("__lumo_i" + std::to_string(i - 1), CopyAst(*head.extra[i]));
		}
		project("__lumo_v", CopyAst(*head.extra[0]));
		break;
	case Head::Kind::ENTITY:
		for (size_t i = 0; i < head.fields.size(); i++) {
			project("__lumo_f" + std::to_string(i), CopyAst(*head.fields[i].second));
		}
		break;
	}
	return projections;
}

//! An aggregated head aggregates per head key: everything projected but the value.
static std::vector<std::unique_ptr<AstNode>> HeadGrouping(const Head &head, const AstNode &projections) {
	// The keys are copied from the finished projections, so they already carry the variant. A head
	// projecting __lumo_s, __lumo_i0 and __lumo_v is grouped by the first two; a head that is not
	// aggregated returns an empty list.
	std::vector<std::unique_ptr<AstNode>> group;
	if (head.aggregated) {
		for (auto &p : projections.children) {
			if (p->name != "__lumo_v") {
				group.push_back(CopyAst(*p->children[0]));
			}
		}
	}
	return group;
}

//! A derived value that is absent (NULL) is no fact: a positive read of one binds nothing. Without this, SQL's
//! NULL-skipping functions (least, greatest) would derive values from facts that do not exist. A default is asked
//! for by name: reads under `|` or coalesce take it where the value is absent, as a query's projection does.
static void RequirePresentValues(AstNode &body, const AstNode &projections, const Catalog &snapshot, const Rule &rule,
                                 const std::map<std::string, Relation> &relations) {
	// Pairs of alias and member. The set makes repeated reads of one member add a single test.
	std::set<std::pair<std::string, std::string>> presence;
	std::function<void(const AstNode &, bool, size_t)> reads = [&](const AstNode &node, bool into_aggregates,
	                                                               size_t depth) {
		// Reads below these nodes get no test. A test added to the body's filters applies to the
		// whole row, so it would also drop a row that passes through the other branch of an OR, or
		// one for which coalesce supplies a default.
		if (depth > MAX_AST_DEPTH || node.Is(NodeKind::QUERY) || node.Is(NodeKind::SET_OPERATION) ||
		    node.Is(NodeKind::OR) ||
		    (node.Is(NodeKind::CALL) && (LowerAscii(node.name) == "not" || LowerAscii(node.name) == "coalesce"))) {
			return;
		}
		// The walk enters an aggregate's arguments in the head's projections but not in the body's
		// filters. A head value sum(o.amount) thus tests o.amount when that member is a derived
		// column, while a filter on the same sum adds no test for it.
		if (node.Is(NodeKind::CALL) && !into_aggregates) {
			static const std::set<std::string> aggregates = {"count", "sum", "min", "max", "avg", "product"};
			if (aggregates.count(LowerAscii(node.name))) {
				return;
			}
		}
		if (node.Is(NodeKind::MEMBER) && node.children.empty() && node.value.find('\x01') == std::string::npos) {
			// A test is added just for members that are themselves evaluated relations stored as a
			// column. Members that are absent from relations keep their NULLs as they are.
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
	for (auto &section : body.children) {
		if (section->Is(NodeKind::FILTERS)) {
			for (auto &f : section->children) {
				reads(*f, false, 0);
			}
		}
	}
	for (auto &p : projections.children) {
		reads(*p, true, 0);
	}
	if (!presence.empty()) {
		AstNode *filters = nullptr;
		for (auto &section : body.children) {
			if (section->Is(NodeKind::FILTERS)) {
				filters = section.get();
			}
		}
		// A body without filters gets a section for the tests. The pointer stays good while the
		// section list grows, because the list holds owning pointers and the nodes do not move.
		if (!filters) {
			body.children.push_back(Node(NodeKind::FILTERS, "", ""));
			filters = body.children.back().get();
		}
		for (auto &p : presence) {
			auto test = Node(NodeKind::IS_NOT_NULL, "", "");
			test->children.push_back(Node(NodeKind::MEMBER, p.second, p.first));
			filters->children.push_back(std::move(test));
		}
	}
}

//! The head's projections and grouping take the place of the body's own.
static void PlaceHeadSections(AstNode &body, std::unique_ptr<AstNode> projections,
                              std::vector<std::unique_ptr<AstNode>> group) {
	// The first projections section is swapped out in place, which keeps its position among the
	// sections; a body without one gets the new section at the end.
	bool placed = false;
	for (auto &section : body.children) {
		if (section->Is(NodeKind::PROJECTIONS)) {
			section = std::move(projections);
			placed = true;
			break;
		}
	}
	if (!placed) {
		body.children.push_back(std::move(projections));
	}
	// Unlike the projections, the group keys are appended to a grouping section the body already
	// has, so its own keys stay. An empty group leaves the body's grouping as it was.
	if (!group.empty()) {
		AstNode *grouping = nullptr;
		for (auto &section : body.children) {
			if (section->Is(NodeKind::GROUPING)) {
				grouping = section.get();
			}
		}
		if (!grouping) {
			body.children.push_back(Node(NodeKind::GROUPING, "", ""));
			grouping = body.children.back().get();
		}
		for (auto &g : group) {
			grouping->children.push_back(std::move(g));
		}
	}
}

// Valid just in the SELECT list and WHERE clause that are wrapped around a compiled body, where
// "q" is that body's alias.
static std::string CandidateColumn(const std::string &name) {
	return "q." + Q(name);
}

//! The candidate columns of a bridge relation, each from the head output it stores.
static void BridgeCandidateColumns(const Rule &rule, const Head &head, const Relation &rel,
                                   const std::vector<std::string> &outputs, std::vector<std::string> &exprs,
                                   std::vector<std::string> &not_null) {
	auto &m = rel.entry->storage;
	// A qualified key carries its concept in front: subject key 42 of concept Person is stored as
	// Person:42. An unqualified key passes through unchanged.
	auto qualify = [&](const std::string &expr, bool qualified, const std::string &concept_name) {
		return qualified ? "concat(" + QuoteLiteral(concept_name + ":") + ", " + expr + ")" : expr;
	};
	auto subject_concept = rule.aliases.count(head.alias) ? rule.aliases.at(head.alias) : rel.ref.concept_name;
	// Maps each lower-cased storage column to the expression that fills it. The relation's columns
	// are then looked up here, so the order of the insertions does not affect the output.
	std::map<std::string, std::string> by_column;
	by_column[LowerAscii(m.source_key)] = qualify(CandidateColumn("__lumo_s"), m.source_qualified, subject_concept);
	if (m.kind == StorageMapping::Kind::JT) {
		// The relation's declared target is the starting point when either side is qualified. A
		// head target that is one of the rule's variables overrides it with that variable's
		// concept.
		std::string target_concept = m.source_qualified || m.target_qualified ? rel.entry->target : "";
		if (head.target && rule.aliases.count(head.target->value)) {
			target_concept = rule.aliases.at(head.target->value);
		}
		if (std::find(outputs.begin(), outputs.end(), "__lumo_t") == outputs.end()) {
			ThrowInvalid("datalog rule " + rule.name + ": the head of " + rel.ref.name + " gives no target");
		}
		by_column[LowerAscii(m.target_key)] = qualify(CandidateColumn("__lumo_t"), m.target_qualified, target_concept);
	}
	// A head that projects no __lumo_v, such as a plain membership, stores its target in the value
	// column.
	if (!m.value_column.empty()) {
		bool has_value = std::find(outputs.begin(), outputs.end(), "__lumo_v") != outputs.end();
		by_column[LowerAscii(m.value_column)] = has_value ? CandidateColumn("__lumo_v") : CandidateColumn("__lumo_t");
	}
	// Index values are counted by their 8-character output prefix and must match the relation's
	// index columns exactly. A head giving one value for a relation with two index columns is
	// rejected here, before SQL is built with a column missing.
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
		by_column[LowerAscii(m.index_columns[i])] = CandidateColumn("__lumo_i" + std::to_string(i));
	}
	// Key columns come first and a keyed relation's value column last. This sets the order of the
	// candidate rows.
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
		// The bare expression is kept for the NULL test, because a WHERE clause tests the input of
		// the SELECT list and not its aliases.
		not_null.push_back(it->second);
	}
}

//! The candidate columns of an entity: the key from the fields when they give it, else the key the table computes
//! from them (a generated key column), else derived from the fields deterministically.
static void EntityCandidateColumns(const Rule &rule, const Head &head, const Relation &rel,
                                   std::vector<std::string> &exprs, std::vector<std::string> &not_null) {
	// Stays empty until one of the three sources supplies the key; each later source is tried just
	// when the ones before it gave none.
	std::string key;
	std::vector<std::string> field_exprs;
	std::map<std::string, std::string> field_columns;
	for (size_t i = 0; i < head.fields.size(); i++) {
		auto &field = head.fields[i].first;
		auto e = CandidateColumn("__lumo_f" + std::to_string(i));
		field_columns[LowerAscii(field)] = "__lumo_f" + std::to_string(i);
		// The key field is exempt from the column check below, and it is still emitted under its
		// own name with the other fields.
		if (EqualsIgnoreCase(field, rel.entity_key)) {
			key = e;
		} else if (!rel.entity_columns.count(LowerAscii(field))) {
			ThrowInvalid("datalog rule " + rule.name + ": concept " + rel.ref.concept_name +
			             " has no column \"" + Excerpt(field) + "\" for the entity it creates");
		}
		field_exprs.push_back(e + " AS " + Q(field));
	}
	if (key.empty() && rel.entity_key_expr) {
		// Substitution works in place and can fail halfway, so it runs on a copy and leaves the
		// relation's expression intact for other heads. If the expression needs a column the head
		// does not give, the key is derived by hashing instead.
		auto generated = rel.entity_key_expr->Copy();
		if (SubstituteFields(generated, field_columns)) {
			key = "(" + generated->ToString() + ")";
			field_exprs.push_back(key + " AS " + Q(rel.entity_key));
		}
	}
	if (key.empty()) {
		// The rule name leads the hashed text, so two rules with equal field values still get
		// different keys. Rule r1 with fields a and b hashes r1|a|b. Renaming the rule or
		// reordering its head fields therefore changes the keys it generates.
		std::string parts = QuoteLiteral(rule.name);
		for (size_t i = 0; i < head.fields.size(); i++) {
			parts += ", CAST(" + CandidateColumn("__lumo_f" + std::to_string(i)) + " AS VARCHAR)";
		}
		auto type = LowerAscii(rel.entity_key_type);
		if (type.find("char") != std::string::npos || type == "text" || type == "string") {
			key = "md5(concat_ws('|', " + parts + "))";
		} else if (type == "bigint" || type == "hugeint" || type == "ubigint") {
			// hash yields an unsigned 64-bit number. Shifting it right by 2 leaves at most 62
			// bits, so the cast to BIGINT cannot overflow and the key is never negative.
			key = "CAST(hash(concat_ws('|', " + parts + ")) >> 2 AS BIGINT)";
		} else {
			ThrowInvalid("datalog rule " + rule.name + ": the entities it creates need their key field \"" +
			             rel.entity_key + "\" (a " + rel.entity_key_type + " key cannot be generated)");
		}
		field_exprs.push_back(key + " AS " + Q(rel.entity_key));
	}
	// The key appears twice: as text under k, and in its own column among the fields. The column r
	// names the rule that made the row.
	exprs.push_back("CAST(" + key + " AS VARCHAR) AS k");
	exprs.push_back(QuoteLiteral(rule.name) + " AS r");
	for (auto &f : field_exprs) {
		exprs.push_back(f);
	}
	// Just the key has to be present; an entity whose other fields are NULL is still a candidate.
	not_null.push_back(key);
}

// Compiles one head under one variant. The rule's body takes the head's projections, grouping and
// presence tests, is bound and optimized, and is then wrapped in a SELECT that names the columns
// as the relation stores them and drops rows with a NULL in a required one. With body_only the
// inner query is returned unwrapped.
std::string Evaluator::HeadSql(const Rule &rule, const Head &head, const Variant &variant, const Relation &rel,
                               bool body_only) {
	// The rule's own body is shared by its heads and variants, so the edits go to a copy.
	auto body = CopyAst(*rule.body);
	ApplyVariant(*body, variant);
	std::vector<std::string> outputs;
	auto projections = HeadProjections(rule, head, variant, outputs);
	// Grouping and presence tests both read the projections, so they must come before
	// PlaceHeadSections takes ownership of them.
	auto group = HeadGrouping(head, *projections);
	RequirePresentValues(*body, *projections, snapshot, rule, relations);
	PlaceHeadSections(*body, std::move(projections), std::move(group));
	std::string compiled;
	try {
		// Binding uses eval, since that catalog holds the delta concepts and members a variant
		// refers to.
		Binder binder(eval);
		// A key DuckDB holds unique and never NULL (a stage has its table's rows; a copy or a delta is told none):
		// an entity counted over rows that cannot repeat it is counted by its rows, without a DISTINCT.
		binder.SetKeyFacts([this](const std::string &table, const std::vector<std::string> &columns) {
			KeyFacts facts;
			try {
				// Facts are claimed for single-column keys alone. If the lookup throws, the empty
				// answer stands: no uniqueness is assumed and the compilation goes on.
				if (columns.size() == 1 && Facts(Unstaged(table)).unique_keys.count(LowerAscii(columns[0]))) {
					facts.unique = facts.not_null = true;
				}
			} catch (std::exception &) {
			}
			return facts;
		});
		auto bound = binder.BindRoot(*body);
		EliminateKeyOnlyJoins(
		    *bound.select,
		    [&](const std::string &table) {
			    // A table without a known key answers with an empty string.
			    auto it = concept_keys.find(LowerAscii(table));
			    return it == concept_keys.end() ? std::string() : it->second;
		    },
		    [&](const std::string &bridge, const std::string &column, const std::string &table,
		        const std::string &key) { return Covers(bridge, column, table, key); });
		CountRowsWhereEntitiesCannotRepeat(*bound.select);
		// A condition on a per-entity aggregate (a customer's spend above a threshold) groups the aggregated rows
		// once and keeps the keys that pass, as a query's does, instead of a subquery correlated with each row.
		// A refresh of some entities keeps only their candidate rows (Merge): a threshold's groups are those keys'.
		KeptKeys kept {"__lumo_s", refresh_key_list};
		// Groups are limited to the refreshed keys just when the result is a full candidate query
		// and the relation allows it. A body_only caller gets the unrestricted thresholds.
		AggregateThresholdsAsSemijoins(*bound.select,
		                               !body_only && RefreshRestricts(rel) ? &kept : nullptr);
		if (!rel.recursive_view.empty()) {
			PlaceJoinConditions(*bound.select);
		}
		compiled = GenerateSql(*bound.select);
	} catch (std::exception &ex) {
		ErrorData error(ex);
		auto message = error.RawMessage();
		// Removes the 6-character prefix from an inner message, so it does not end up in the
		// middle of the new one that names the rule and head.
		if (message.compare(0, 6, "lumo: ") == 0) {
			message = message.substr(6);
		}
		ThrowInvalid("datalog rule " + rule.name + " (head " + rel.ref.name + "): " + message);
	}
	if (body_only) {
		return compiled;
	}
	// The candidate rows in the relation's own column order.
	std::vector<std::string> exprs;
	std::vector<std::string> not_null;
	// A column relation has two columns, the key k and the value v; for a membership head the
	// value is the target. The result reads SELECT q.__lumo_s AS k, q.__lumo_v AS v FROM (...) AS
	// q, with both tested for NULL.
	if (rel.ref.kind == RelationRef::Kind::COLUMN) {
		exprs.push_back(CandidateColumn("__lumo_s") + " AS k");
		auto v = head.kind == Head::Kind::MEMBERSHIP ? CandidateColumn("__lumo_t") : CandidateColumn("__lumo_v");
		exprs.push_back(v + " AS v");
		not_null = {CandidateColumn("__lumo_s"), v};
	} else if (rel.ref.kind == RelationRef::Kind::BRIDGE) {
		BridgeCandidateColumns(rule, head, rel, outputs, exprs, not_null);
	} else {
		EntityCandidateColumns(rule, head, rel, exprs, not_null);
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

// Builds a query for the keys of one variable that satisfy the given conditions, apart from the
// rule's other variables. An empty string means no such query could be made, and callers must
// check for it.
std::string Evaluator::NodeKeysSql(const Rule &rule, const std::string &variable,
                                   const std::vector<const AstNode *> &conditions) {
	auto concept_name = rule.aliases.find(variable);
	if (concept_name == rule.aliases.end()) {
		return std::string();
	}
	// The rule's body with the variable alone among its concepts, the conditions alone among its filters, and
	// the variable alone projected.
	auto body = CopyAst(*rule.body);
	// Clearing sections is harmless to the conditions even when they point into the rule's body,
	// because the body edited here is a copy.
	for (auto &section : body->children) {
		if (section->Is(NodeKind::FILTERS)) {
			section->children.clear();
			for (auto *condition : conditions) {
				section->children.push_back(CopyAst(*condition));
			}
		} else if (section->Is(NodeKind::CONCEPTS)) {
			section->children.clear();
			section->children.push_back(Node(NodeKind::VARIABLE, variable, concept_name->second));
		}
	}
	auto projections = Node(NodeKind::PROJECTIONS, "", "");
	auto named = Node(NodeKind::NAMED, "__lumo_n", "");
	named->children.push_back(Node(NodeKind::VARIABLE, variable, concept_name->second));
	projections->children.push_back(std::move(named));
	PlaceHeadSections(*body, std::move(projections), {});
	try {
		Binder binder(eval);
		auto bound = binder.BindRoot(*body);
		return "SELECT " + CandidateColumn("__lumo_n") + " FROM (" + GenerateSql(*bound.select) + ") AS q";
	} catch (std::exception &) {
		// A body that cannot be bound in this reduced form is not an error in the rule, so it is
		// reported as an empty string instead of thrown.
		return std::string();
	}
}

// Walks the parts of a rule and calls found for each read of a relation in the component: with an
// entry for a member, without one for a variable over a created concept.
void Evaluator::ComponentReads(const Rule &rule, const std::set<std::string> &component,
                               const std::function<void(const AstNode *, const MemberEntry *)> &found) {
	std::function<void(const AstNode &, size_t)> walk = [&](const AstNode &node, size_t depth) {
		if (depth > MAX_AST_DEPTH) {
			// Two nulls signal that the tree goes deeper than the walk follows, so reads below
			// this point are unknown. A callback must handle a null node.
			found(nullptr, nullptr);
			return;
		}
		if (node.Is(NodeKind::MEMBER) || node.Is(NodeKind::MEMBERSHIP) || node.Is(NodeKind::VALUE_MEMBERSHIP)) {
			auto entry = ResolveMember(snapshot, rule, node.value, node.name);
			// Component names have two forms: Concept.member for a member and the bare concept
			// name for its entities. The member form is built from the resolved entry, whose
			// concept can differ from the one the alias is declared with.
			if (entry && component.count(entry->concept_name + "." + entry->member)) {
				found(&node, entry);
			}
		} else if (node.Is(NodeKind::VARIABLE) && component.count(node.value)) {
			found(&node, nullptr);
		}
		for (auto &child : node.children) {
			walk(*child, depth + 1);
		}
	};
	ForEachRulePart(rule, [&](const AstNode &part) { walk(part, 0); });
}

std::vector<Occurrence> Evaluator::Occurrences(const Rule &rule, const std::set<std::string> &component) {
	std::vector<Occurrence> out;
	ComponentReads(rule, component, [&](const AstNode *node, const MemberEntry *entry) {
		if (!node) {
			return;
		}
		Occurrence occ;
		if (entry) {
			occ.relation = entry->concept_name + "." + entry->member;
			occ.alias = node->value;
			occ.concept_name = rule.aliases.at(node->value);
			// A bridge has a table of its own that a delta can replace. A column's value lives in
			// the concept's row, so its delta has to narrow the variable instead.
			if (entry->storage.IsBridge()) {
				occ.member = node->name;
			} else {
				occ.by_variable = true;
			}
		} else {
			occ.by_variable = true;
			occ.alias = node->name;
			occ.relation = node->value;
			occ.concept_name = node->value;
		}
		// One override already covers the repeated reads of a member under one alias, so repeats
		// are dropped. Two column members read through the same variable stay separate, since
		// their relations differ and so do their deltas.
		for (auto &o : out) {
			if (o.by_variable == occ.by_variable && o.alias == occ.alias && o.member == occ.member &&
			    o.relation == occ.relation) {
				return;
			}
		}
		out.push_back(std::move(occ));
	});
	return out;
}

// Points one occurrence at the delta table and leaves the variant's other reads alone. False means
// the occurrence cannot be narrowed; neither eval nor the variant has been changed by then.
bool Evaluator::MakeDeltaVariant(const Occurrence &occ, Variant &variant, const std::string &delta_table) {
	if (!occ.by_variable) {
		auto &entry = occ.entry ? *occ.entry : *relations.at(occ.relation).entry;
		// The delta member is the bridge's entry with another name and table, so delta_table must
		// have the bridge's column names. The counter keeps the names distinct across variants.
		MemberEntry delta = entry;
		delta.member = "__lumo_delta_" + std::to_string(++counter);
		delta.storage.table = delta_table;
		eval.members[{entry.concept_name, delta.member}] = delta;
		variant.member_override[{occ.alias, occ.member}] = delta.member;
		return true;
	}
	// Narrowing a variable needs a real concept entry, because the view below selects from its
	// table by its key column.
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
	auto key = Q(KeyColumn(*concept_entry));
	// If the two declared types are the same, say BIGINT and BIGINT, the keys are compared
	// directly. If they differ or the type is unknown, both sides are cast to text, so 42 matches
	// '42'.
	auto key_type = DeclaredType(concept_entry->table, KeyColumn(*concept_entry));
	// Keys of the concept's own type are compared as they are; others (created entities' text keys) as text.
	auto restriction = !key_type.empty() && key_type == DeclaredType(delta_table, "k")
	                       ? key + " IN (SELECT k FROM " + Q(delta_table) + ")"
	                       : "CAST(" + key + " AS VARCHAR) IN (SELECT CAST(k AS VARCHAR) FROM " + Q(delta_table) + ")";
	// The view keeps the concept's full rows but just for keys in the delta: with k holding 1 and
	// 2, the variable ranges over those two entities.
	Defer(view, "CREATE TEMP VIEW " + Q(view) + " AS SELECT * FROM " + Q(concept_entry->table) + " WHERE " + restriction);
	ReadThrough(occ, *concept_entry, view, variant);
	return true;
}

void Evaluator::ReadThrough(const Occurrence &occ, const ConceptEntry &concept_entry, const std::string &table,
                            Variant &variant) {
	ConceptEntry delta = concept_entry;
	delta.name = "__lumo_delta_" + std::to_string(++counter);
	delta.table = table;
	delta.parents = {occ.concept_name};
	eval.concepts[delta.name] = delta;
	variant.concept_override[occ.alias] = delta.name;
}

} // namespace evaluation
} // namespace datalog
} // namespace lumo
