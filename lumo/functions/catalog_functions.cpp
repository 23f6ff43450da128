// lumo: the catalog functions. Each call validates its whole input first and then installs the entry under the
// database state's lock in one step, so a refused call leaves the catalog as it was.
#include "lumo/ast/node.hpp"
#include "lumo/catalog/catalog.hpp"
#include "lumo/catalog/mapping.hpp"
#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/functions/function_util.hpp"
#include "lumo/catalog/foreign_key_check.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/state.hpp"

#include "duckdb/parser/expression/columnref_expression.hpp"
#include "duckdb/parser/expression/subquery_expression.hpp"
#include "duckdb/parser/parsed_expression_iterator.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/query_node/cte_node.hpp"
#include "duckdb/parser/query_node/recursive_cte_node.hpp"
#include "duckdb/parser/query_node/select_node.hpp"
#include "duckdb/parser/query_node/set_operation_node.hpp"
#include "duckdb/parser/statement/select_statement.hpp"
#include "duckdb/parser/tableref/basetableref.hpp"
#include "duckdb/parser/tableref/joinref.hpp"
#include "duckdb/parser/tableref/subqueryref.hpp"

namespace lumo {

using namespace duckdb;

static void RegisterConcept(ClientContext &context, const RowArgs &args) {
	static const std::string fn = "lumo_register_concept";
	ConceptEntry entry;
	entry.name = Required(fn, args, 0, "concept");
	CheckName(fn, "concept", entry.name);
	entry.table = args.IsNull(1) || args.Get(1).empty() ? entry.name : args.Get(1);
	CheckName(fn, "table", entry.table);
	entry.keys = ParseNameList(fn, "keys", args.IsNull(2) || args.Get(2).empty() ? "id" : args.Get(2), false);
	entry.parents = ParseNameList(fn, "parents", args.IsNull(3) ? "" : args.Get(3), true);
	auto &state = GetDatabaseState(context);
	std::lock_guard<std::mutex> guard(state.lock);
	auto existing = state.catalog.concepts.find(entry.name);
	if (existing != state.catalog.concepts.end()) {
		// A re-registration keeps a synthetic mark made earlier in the same flush.
		entry.synthetic = existing->second.synthetic;
	}
	state.catalog.concepts[entry.name] = std::move(entry);
	state.Changed();
}

static void MarkSynthetic(ClientContext &context, const RowArgs &args) {
	static const std::string fn = "lumo_mark_concept_synthetic";
	auto &name = Required(fn, args, 0, "concept");
	CheckName(fn, "concept", name);
	auto &state = GetDatabaseState(context);
	std::lock_guard<std::mutex> guard(state.lock);
	auto &entry = state.catalog.concepts[name];
	if (entry.name.empty()) {
		// Marked before it was registered: a CTE-backed concept reads as its own name.
		entry.name = name;
		entry.table = name;
		entry.keys = {"id"};
	}
	entry.synthetic = true;
	state.Changed();
}

static void InstallMember(ClientContext &context, MemberEntry entry) {
	auto &state = GetDatabaseState(context);
	std::lock_guard<std::mutex> guard(state.lock);
	auto key = std::make_pair(entry.concept_name, entry.member);
	state.catalog.members[key] = std::move(entry);
	state.Changed();
}

static StorageMapping ParseStorage(const std::string &fn, const MemberEntry &entry, const std::string &text) {
	// A plain name is a column; anything that starts like a mapping string must parse as one.
	auto context_text = fn + "(" + entry.concept_name + "." + entry.member + ")";
	return LooksLikeMapping(text) ? ParseMapping(text, context_text) : ColumnMapping(text, context_text);
}

static void RegisterProperty(ClientContext &context, const RowArgs &args) {
	static const std::string fn = "lumo_register_property";
	MemberEntry entry;
	entry.concept_name = Required(fn, args, 0, "concept");
	entry.member = Required(fn, args, 1, "property");
	CheckName(fn, "concept", entry.concept_name);
	CheckName(fn, "property", entry.member);
	entry.storage = ParseStorage(fn, entry, Required(fn, args, 2, "column"));
	InstallMember(context, std::move(entry));
}

static void RegisterRelationship(ClientContext &context, const RowArgs &args) {
	static const std::string fn = "lumo_register_relationship";
	MemberEntry entry;
	entry.is_relationship = true;
	entry.concept_name = Required(fn, args, 0, "concept");
	entry.member = Required(fn, args, 1, "relationship");
	CheckName(fn, "concept", entry.concept_name);
	CheckName(fn, "relationship", entry.member);
	entry.target = args.IsNull(2) ? "" : args.Get(2);
	entry.storage = ParseStorage(fn, entry, Required(fn, args, 3, "mapping"));
	if (entry.storage.kind == StorageMapping::Kind::JV && !entry.target.empty()) {
		ThrowInvalid(fn + "(" + entry.concept_name + "." + entry.member +
		             "): a value bridge (JV:) has no target concept, got \"" + entry.target + "\"");
	}
	InstallMember(context, std::move(entry));
}

static void RegisterRelationshipProperty(ClientContext &context, const RowArgs &args) {
	static const std::string fn = "lumo_register_relationship_property";
	auto &member = Required(fn, args, 0, "relationship");
	auto &property = Required(fn, args, 1, "property");
	CheckName(fn, "relationship", member);
	CheckName(fn, "property", property);
	auto &state = GetDatabaseState(context);
	std::lock_guard<std::mutex> guard(state.lock);
	auto &list = state.catalog.relationship_properties[member];
	for (auto &existing : list) {
		if (existing == property) {
			return;
		}
	}
	list.push_back(property);
	state.Changed();
}

//! The output column names of a view's SQL (lower case) as its select list states them; false where the list does
//! not name them all (a star, for one). A set operation's columns are those of its first side.
static bool ViewColumns(const std::string &sql, std::vector<std::string> &out) {
	Parser parser;
	parser.ParseQuery(sql);
	const QueryNode *node = parser.statements[0]->Cast<SelectStatement>().node.get();
	while (node && node->type == QueryNodeType::SET_OPERATION_NODE) {
		auto &children = node->Cast<SetOperationNode>().children;
		node = children.empty() ? nullptr : children[0].get();
	}
	if (!node || node->type != QueryNodeType::SELECT_NODE) {
		return false;
	}
	for (auto &expr : node->Cast<SelectNode>().select_list) {
		std::string name;
		if (expr->HasAlias()) {
			name = expr->GetAlias();
		} else if (expr->GetExpressionClass() == ExpressionClass::COLUMN_REF) {
			name = expr->Cast<ColumnRefExpression>().GetColumnName();
		} else if (expr->GetExpressionClass() == ExpressionClass::STAR) {
			return false;
		} else {
			name = expr->ToString();
		}
		out.push_back(LowerAscii(name));
	}
	return true;
}

//! Collects the tables a query names in its FROM clauses (lower case), through joins, subqueries, CTEs and set
//! operations. False when it reads through anything else (a table function, VALUES with a subquery), or nests past
//! the depth limit: its tables are then not all known.
static bool NamedTables(QueryNode &node, std::set<std::string> &out, size_t depth);

static bool NamedTables(ParsedExpression &expr, std::set<std::string> &out, size_t depth) {
	if (depth > MAX_AST_DEPTH) {
		return false;
	}
	if (expr.GetExpressionClass() == ExpressionClass::SUBQUERY) {
		auto &sub = expr.Cast<SubqueryExpression>();
		if (!sub.subquery || !NamedTables(*sub.subquery->node, out, depth + 1)) {
			return false;
		}
	}
	bool ok = true;
	ParsedExpressionIterator::EnumerateChildren(
	    expr, [&](ParsedExpression &child) { ok = ok && NamedTables(child, out, depth + 1); });
	return ok;
}

static bool NamedTables(TableRef &ref, std::set<std::string> &out, size_t depth) {
	if (depth > MAX_AST_DEPTH) {
		return false;
	}
	switch (ref.type) {
	case TableReferenceType::BASE_TABLE:
		out.insert(LowerAscii(ref.Cast<BaseTableRef>().table_name));
		return true;
	case TableReferenceType::JOIN: {
		auto &join = ref.Cast<JoinRef>();
		return NamedTables(*join.left, out, depth + 1) && NamedTables(*join.right, out, depth + 1) &&
		       (!join.condition || NamedTables(*join.condition, out, depth + 1));
	}
	case TableReferenceType::SUBQUERY:
		return NamedTables(*ref.Cast<SubqueryRef>().subquery->node, out, depth + 1);
	case TableReferenceType::EMPTY_FROM:
		return true;
	default:
		return false;
	}
}

static bool NamedTables(QueryNode &node, std::set<std::string> &out, size_t depth) {
	if (depth > MAX_AST_DEPTH) {
		return false;
	}
	bool ok = true;
	for (auto &cte : node.cte_map.map) {
		ok = ok && cte.second->query && NamedTables(*cte.second->query->node, out, depth + 1);
	}
	auto expr = [&](unique_ptr<ParsedExpression> &child) { ok = ok && (!child || NamedTables(*child, out, depth + 1)); };
	ParsedExpressionIterator::EnumerateQueryNodeModifiers(node, expr);
	switch (node.type) {
	case QueryNodeType::SELECT_NODE: {
		auto &select = node.Cast<SelectNode>();
		for (auto &e : select.select_list) {
			expr(e);
		}
		for (auto &e : select.groups.group_expressions) {
			expr(e);
		}
		expr(select.where_clause);
		expr(select.having);
		expr(select.qualify);
		return ok && (!select.from_table || NamedTables(*select.from_table, out, depth + 1));
	}
	case QueryNodeType::SET_OPERATION_NODE:
		for (auto &child : node.Cast<SetOperationNode>().children) {
			ok = ok && NamedTables(*child, out, depth + 1);
		}
		return ok;
	case QueryNodeType::RECURSIVE_CTE_NODE: {
		auto &rec = node.Cast<RecursiveCTENode>();
		return ok && NamedTables(*rec.left, out, depth + 1) && NamedTables(*rec.right, out, depth + 1);
	}
	case QueryNodeType::CTE_NODE: {
		auto &cte = node.Cast<CTENode>();
		return ok && (!cte.query || NamedTables(*cte.query, out, depth + 1)) &&
		       (!cte.child || NamedTables(*cte.child, out, depth + 1));
	}
	default:
		return false;
	}
}

static void RegisterView(ClientContext &context, const RowArgs &args) {
	static const std::string fn = "lumo_register_view";
	auto &name = Required(fn, args, 0, "name");
	auto &sql = Required(fn, args, 1, "SQL");
	CheckName(fn, "name", name);
	CheckSingleSelect(fn + "(" + name + ")", sql);
	std::vector<std::string> columns;
	bool named = ViewColumns(sql, columns);
	// What the view reads: a rule over its concept depends on those tables' relations as if it read them itself.
	std::set<std::string> tables;
	bool known = false;
	try {
		Parser parser;
		parser.ParseQuery(sql);
		known = NamedTables(*parser.statements[0]->Cast<SelectStatement>().node, tables, 0);
	} catch (std::exception &) {
		known = false;
	}
	auto &state = GetDatabaseState(context);
	std::lock_guard<std::mutex> guard(state.lock);
	state.catalog.views[name] = sql;
	if (named) {
		state.catalog.view_columns[name] = std::move(columns);
	} else {
		state.catalog.view_columns.erase(name);
	}
	if (known) {
		state.catalog.view_tables[name] = std::move(tables);
	} else {
		state.catalog.view_tables.erase(name);
	}
	state.Changed();
}

static void RegisterConstraint(ClientContext &context, const RowArgs &args) {
	static const std::string fn = "lumo_register_constraint";
	auto &name = Required(fn, args, 0, "name");
	auto &sql = Required(fn, args, 1, "SQL");
	CheckName(fn, "name", name);
	CheckName(fn, "SQL", sql);
	auto &state = GetDatabaseState(context);
	std::lock_guard<std::mutex> guard(state.lock);
	for (auto &entry : state.catalog.constraints) {
		if (entry.name == name) {
			entry.sql = sql;
			state.Changed();
			return;
		}
	}
	state.catalog.constraints.push_back({name, sql});
	state.Changed();
}

static void ClearCatalog(ClientContext &context, const RowArgs &) {
	auto &state = GetDatabaseState(context);
	std::lock_guard<std::mutex> guard(state.lock);
	state.catalog.Clear();
	state.rules.Clear();
	state.compile_cache.clear();
	state.compile_cache_bytes = 0;
	state.Changed();
}

static std::string JsonString(const std::string &text) {
	static const char *hex = "0123456789abcdef";
	std::string out = "\"";
	for (unsigned char c : text) {
		switch (c) {
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\r':
			out += "\\r";
			break;
		case '\t':
			out += "\\t";
			break;
		default:
			if (c < 0x20) {
				out += "\\u00";
				out += hex[c >> 4];
				out += hex[c & 15];
			} else {
				out += static_cast<char>(c);
			}
		}
	}
	return out + "\"";
}

static void GetConstraints(DataChunk &args, ExpressionState &state_p, Vector &result) {
	auto &state = GetDatabaseState(state_p.GetContext());
	std::string json = "{";
	{
		std::lock_guard<std::mutex> guard(state.lock);
		bool first = true;
		for (auto &entry : state.catalog.constraints) {
			json += (first ? "" : ", ") + JsonString(entry.name) + ": " + JsonString(entry.sql);
			first = false;
		}
	}
	json += "}";
	result.SetVectorType(VectorType::CONSTANT_VECTOR);
	ConstantVector::GetData<string_t>(result)[0] = StringVector::AddString(result, json);
}

void AddCatalogFunctions(FunctionLists &lists) {
	lists.scalars.push_back(MakeRowFunction("lumo_register_concept", 4, RegisterConcept));
	lists.scalars.push_back(MakeRowFunction("lumo_mark_concept_synthetic", 1, MarkSynthetic));
	lists.scalars.push_back(MakeRowFunction("lumo_register_property", 3, RegisterProperty));
	lists.scalars.push_back(MakeRowFunction("lumo_register_relationship", 4, RegisterRelationship));
	lists.scalars.push_back(MakeRowFunction("lumo_register_relationship_property", 2, RegisterRelationshipProperty));
	lists.scalars.push_back(MakeRowFunction("lumo_register_view", 2, RegisterView));
	lists.scalars.push_back(MakeRowFunction("lumo_register_constraint", 2, RegisterConstraint));
	lists.scalars.push_back(MakeRowFunction("lumo_register_fk", 4, RegisterForeignKey));
	lists.scalars.push_back(MakeRowFunction("lumo_clear_catalog", 0, ClearCatalog));
	ScalarFunction constraints("lumo_get_constraints", {}, LogicalType::VARCHAR, GetConstraints);
	constraints.SetStability(FunctionStability::VOLATILE);
	lists.scalars.push_back(constraints);
}

} // namespace lumo
