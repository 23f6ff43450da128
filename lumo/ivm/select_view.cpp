// lumo: non-recursive incremental views over one SELECT (see select_view.hpp for the model).
#include "lumo/ivm/select_view.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/common/sql_text.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/appender.hpp"
#include "duckdb/parser/expression/columnref_expression.hpp"
#include "duckdb/parser/expression/comparison_expression.hpp"
#include "duckdb/parser/expression/conjunction_expression.hpp"
#include "duckdb/parser/expression/function_expression.hpp"
#include "duckdb/parser/expression/subquery_expression.hpp"
#include "duckdb/parser/parsed_expression_iterator.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/query_node/select_node.hpp"
#include "duckdb/parser/query_node/set_operation_node.hpp"
#include "duckdb/parser/result_modifier.hpp"
#include "duckdb/parser/statement/select_statement.hpp"
#include "duckdb/parser/tableref/basetableref.hpp"
#include "duckdb/parser/tableref/expressionlistref.hpp"
#include "duckdb/parser/tableref/joinref.hpp"
#include "duckdb/parser/tableref/subqueryref.hpp"

#include <cctype>
#include <cmath>

namespace lumo {

using namespace duckdb;

namespace {

constexpr int64_t MAX_ROW_COUNT = 1000000;

//! A row as a map key: each value's text, length-prefixed, NULL marked apart.
std::string RowKey(const std::vector<Value> &row) {
	std::string key;
	for (auto &v : row) {
		if (v.IsNull()) {
			key += "N;";
			continue;
		}
		auto text = v.ToString();
		key += std::to_string(text.size()) + ":" + text;
	}
	return key;
}

struct SelectShape {
	std::vector<BaseTableRef *> tables;
	//! Where each table reference hangs in the query (the delta of one row puts a VALUES list there).
	std::vector<unique_ptr<TableRef> *> slots;
	std::set<std::string> functions;
	bool incremental = true;
	bool distinct = false;
};

void WalkNode(const std::string &fn, QueryNode &node, SelectShape &shape, bool top);

void WalkExpression(const std::string &fn, ParsedExpression &expr, SelectShape &shape) {
	switch (expr.GetExpressionClass()) {
	case ExpressionClass::SUBQUERY:
		shape.incremental = false;
		WalkNode(fn, *expr.Cast<SubqueryExpression>().subquery->node, shape, false);
		break;
	case ExpressionClass::WINDOW:
		shape.incremental = false;
		break;
	case ExpressionClass::FUNCTION: {
		auto &function = expr.Cast<FunctionExpression>();
		shape.functions.insert(StringUtil::Lower(function.function_name));
		if (function.filter || function.order_bys || function.distinct) {
			shape.incremental = false;
		}
		break;
	}
	default:
		break;
	}
	ParsedExpressionIterator::EnumerateChildren(expr, [&](ParsedExpression &child) { WalkExpression(fn, child, shape); });
}

void WalkRef(const std::string &fn, unique_ptr<TableRef> &slot, SelectShape &shape) {
	auto &ref = *slot;
	if (ref.sample) {
		shape.incremental = false;
	}
	switch (ref.type) {
	case TableReferenceType::BASE_TABLE: {
		auto &table = ref.Cast<BaseTableRef>();
		if (table.at_clause) {
			ThrowInvalid(fn + ": the query may not read a table AT a version");
		}
		shape.tables.push_back(&table);
		shape.slots.push_back(&slot);
		break;
	}
	case TableReferenceType::JOIN: {
		auto &join = ref.Cast<JoinRef>();
		if (join.type != JoinType::INNER || (join.ref_type != JoinRefType::REGULAR &&
		                                     join.ref_type != JoinRefType::NATURAL && join.ref_type != JoinRefType::CROSS)) {
			shape.incremental = false;
		}
		WalkRef(fn, join.left, shape);
		WalkRef(fn, join.right, shape);
		if (join.condition) {
			WalkExpression(fn, *join.condition, shape);
		}
		break;
	}
	case TableReferenceType::SUBQUERY:
		shape.incremental = false;
		WalkNode(fn, *ref.Cast<SubqueryRef>().subquery->node, shape, false);
		break;
	case TableReferenceType::EXPRESSION_LIST:
		for (auto &values : ref.Cast<ExpressionListRef>().values) {
			for (auto &value : values) {
				WalkExpression(fn, *value, shape);
			}
		}
		break;
	case TableReferenceType::EMPTY_FROM:
		break;
	default:
		ThrowInvalid(fn + ": the query may read tables, joins, subqueries and VALUES lists only, not table functions");
	}
}

void WalkNode(const std::string &fn, QueryNode &node, SelectShape &shape, bool top) {
	if (!node.cte_map.map.empty()) {
		ThrowInvalid(fn + ": WITH is not supported in an incremental view's query");
	}
	for (auto &modifier : node.modifiers) {
		if (top && modifier->type == ResultModifierType::DISTINCT_MODIFIER &&
		    modifier->Cast<DistinctModifier>().distinct_on_targets.empty()) {
			shape.distinct = true;
		} else {
			shape.incremental = false;
		}
	}
	ParsedExpressionIterator::EnumerateQueryNodeModifiers(
	    node, [&](unique_ptr<ParsedExpression> &child) { WalkExpression(fn, *child, shape); });
	switch (node.type) {
	case QueryNodeType::SELECT_NODE: {
		auto &select = node.Cast<SelectNode>();
		if (!select.groups.group_expressions.empty() || !select.groups.grouping_sets.empty() || select.having ||
		    select.qualify || select.sample || select.aggregate_handling != AggregateHandling::STANDARD_HANDLING) {
			shape.incremental = false;
		}
		if (select.from_table) {
			WalkRef(fn, select.from_table, shape);
		}
		for (auto &expr : select.select_list) {
			WalkExpression(fn, *expr, shape);
		}
		for (auto &expr : select.groups.group_expressions) {
			WalkExpression(fn, *expr, shape);
		}
		for (auto *expr : {select.where_clause.get(), select.having.get(), select.qualify.get()}) {
			if (expr) {
				WalkExpression(fn, *expr, shape);
			}
		}
		break;
	}
	case QueryNodeType::SET_OPERATION_NODE:
		shape.incremental = false;
		for (auto &child : node.Cast<SetOperationNode>().children) {
			WalkNode(fn, *child, shape, false);
		}
		break;
	default:
		ThrowInvalid(fn + ": unsupported query form (WITH and recursive queries are not supported)");
	}
}

unique_ptr<MaterializedQueryResult> RunPrivate(Connection &con, const std::string &fn, const std::string &sql) {
	auto result = con.Query(sql);
	if (result->HasError()) {
		ThrowInvalid(fn + ": " + result->GetErrorObject().RawMessage());
	}
	return result;
}

std::string CountedQuery(const std::string &query, size_t width) {
	std::string names;
	for (size_t i = 0; i < width; i++) {
		names += (i ? ", " : "") + QuoteIdent("c" + std::to_string(i));
	}
	return "SELECT " + names + ", count(*) AS \"n\" FROM (" + query + ") AS \"q\"(" + names + ") GROUP BY ALL";
}

//! Adds `change` derivations of `row` to the view's contents.
void AddCount(SelectView &view, std::vector<Value> row, int64_t change) {
	auto &contents = view.contents;
	// A count is shown by a natural view without DISTINCT; a Boolean view shows only whether a row is there.
	bool counts_shown = view.natural && !view.distinct;
	auto key = RowKey(row);
	auto found = contents.find(key);
	if (found == contents.end()) {
		if (change > 0) {
			view.changed.insert(key);
			contents.emplace(std::move(key), std::make_pair(std::move(row), change));
		}
		return;
	}
	found->second.second += change;
	if (found->second.second <= 0) {
		view.changed.insert(key);
		contents.erase(found);
	} else if (counts_shown && change != 0) {
		view.changed.insert(key);
	}
}

//! After rows changed: a copy made afresh costs no more than very many rows changed since the last one.
void TrimChanged(SelectView &view) {
	if (view.changed.size() > view.contents.size() / 2 + STANDARD_VECTOR_SIZE) {
		view.changed.clear();
		view.generation++;
	}
}

//! Adds `sign` times the rows of `result` to `contents`: counted rows (the last column holds the count), or one
//! derivation per row.
void AddCounts(SelectView &view, MaterializedQueryResult &result, int64_t sign, bool counted = true) {
	auto width = result.ColumnCount() - (counted ? 1 : 0);
	for (idx_t r = 0; r < result.RowCount(); r++) {
		std::vector<Value> row;
		for (idx_t c = 0; c < width; c++) {
			row.push_back(result.GetValue(c, r));
		}
		int64_t count = counted ? result.GetValue(width, r).GetValue<int64_t>() : 1;
		AddCount(view, std::move(row), sign * count);
	}
	TrimChanged(view);
}

//! A VALUES list of one row of the table's columns, its values the parameters from `first` on, named as `alias`.
unique_ptr<TableRef> ParamRow(const SelectTable &table, const std::string &alias, idx_t first) {
	std::vector<std::string> names;
	for (auto &column : table.columns) {
		names.push_back(column.name);
	}
	return ValuesRow(table.columns, names, alias, first);
}

void Conjuncts(ParsedExpression &expr, std::vector<ParsedExpression *> &out) {
	if (expr.GetExpressionType() == ExpressionType::CONJUNCTION_AND) {
		for (auto &child : expr.Cast<ConjunctionExpression>().children) {
			Conjuncts(*child, out);
		}
		return;
	}
	out.push_back(&expr);
}

//! A column of one of the query's tables named `alias.column`; false for any other expression.
bool TableColumn(const ParsedExpression &expr, const SelectShape &shape, const SelectView &view, idx_t &table,
                 idx_t &column) {
	if (expr.GetExpressionClass() != ExpressionClass::COLUMN_REF) {
		return false;
	}
	auto &ref = expr.Cast<ColumnRefExpression>();
	if (ref.column_names.size() != 2) {
		return false;
	}
	for (table = 0; table < shape.tables.size(); table++) {
		if (StringUtil::CIEquals(shape.tables[table]->alias, ref.column_names[0])) {
			break;
		}
	}
	if (table == shape.tables.size()) {
		return false;
	}
	auto &columns = view.tables[table].columns;
	for (column = 0; column < columns.size(); column++) {
		if (StringUtil::CIEquals(columns[column].name, ref.column_names[1])) {
			return true;
		}
	}
	return false;
}

//! Whether equal values of the two types have equal texts and unequal values unequal ones.
bool TextEquality(const LogicalType &a, const LogicalType &b) {
	return (a.IsIntegral() && b.IsIntegral()) ||
	       (a.id() == LogicalTypeId::VARCHAR && b.id() == LogicalTypeId::VARCHAR && !a.HasAlias() && !b.HasAlias());
}

//! For a query over two tables whose top-level condition (an inner join's and the WHERE clause's conjuncts) equates
//! a column of each: which columns, for the one-row deltas of either table (see SelectTable::probe_sql).
void FindProbes(QueryNode &node, const SelectShape &shape, SelectView &view) {
	if (shape.tables.size() != 2 || node.type != QueryNodeType::SELECT_NODE) {
		return;
	}
	auto &select = node.Cast<SelectNode>();
	std::vector<ParsedExpression *> conjuncts;
	if (select.from_table && select.from_table->type == TableReferenceType::JOIN) {
		auto &join = select.from_table->Cast<JoinRef>();
		if (join.type != JoinType::INNER || join.left->type != TableReferenceType::BASE_TABLE ||
		    join.right->type != TableReferenceType::BASE_TABLE) {
			return;
		}
		if (join.condition) {
			Conjuncts(*join.condition, conjuncts);
		}
	}
	if (select.where_clause) {
		Conjuncts(*select.where_clause, conjuncts);
	}
	for (auto *conjunct : conjuncts) {
		if (conjunct->GetExpressionType() != ExpressionType::COMPARE_EQUAL) {
			continue;
		}
		auto &comparison = conjunct->Cast<ComparisonExpression>();
		idx_t left_table, left_column, right_table, right_column;
		if (!TableColumn(*comparison.left, shape, view, left_table, left_column) ||
		    !TableColumn(*comparison.right, shape, view, right_table, right_column) || left_table == right_table ||
		    !TextEquality(view.tables[left_table].columns[left_column].type,
		                  view.tables[right_table].columns[right_column].type)) {
			continue;
		}
		for (auto pair : {std::make_pair(left_table, left_column), std::make_pair(right_table, right_column)}) {
			auto &table = view.tables[pair.first];
			auto other = pair.first == left_table ? std::make_pair(right_table, right_column)
			                                      : std::make_pair(left_table, left_column);
			table.probe_table = other.first;
			table.probe_value = pair.second;
			view.tables[other.first].indexed = true;
			view.tables[other.first].index_column = other.second;
		}
		return;
	}
}

} // namespace

std::shared_ptr<SelectView> BuildSelectView(ClientContext &context, const std::string &fn, const std::string &sql,
                                            bool natural) {
	CheckSingleSelect(fn, sql);
	Parser parser;
	parser.ParseQuery(sql);
	auto &statement = parser.statements[0]->Cast<SelectStatement>();
	SelectShape shape;
	WalkNode(fn, *statement.node, shape, true);
	if (shape.tables.empty()) {
		ThrowInvalid(fn + ": the query reads no table");
	}
	auto view = std::make_shared<SelectView>();
	view->natural = natural;
	view->distinct = shape.distinct;
	std::set<std::string> seen;
	for (auto *ref : shape.tables) {
		if (!ref->catalog_name.empty() || (!ref->schema_name.empty() && StringUtil::Lower(ref->schema_name) != "main")) {
			ThrowInvalid(fn + ": table \"" + ref->table_name + "\" must be named without a database or schema");
		}
		if (!seen.insert(StringUtil::Lower(ref->table_name)).second) {
			ThrowInvalid(fn + ": the query names table \"" + ref->table_name +
			             "\" more than once; an incremental view reads each table once");
		}
		optional_ptr<TableCatalogEntry> entry;
		try {
			entry = duckdb::Catalog::GetEntry<TableCatalogEntry>(context, INVALID_CATALOG, INVALID_SCHEMA,
			                                                     ref->table_name, OnEntryNotFound::RETURN_NULL);
		} catch (std::exception &ex) {
			ErrorData error(ex);
			ThrowInvalid(fn + ": \"" + ref->table_name + "\" is not a table: " + error.RawMessage());
		}
		if (!entry) {
			ThrowInvalid(fn + ": table \"" + ref->table_name + "\" does not exist");
		}
		SelectTable table;
		table.name = entry->name;
		for (auto &column : entry->GetColumns().Logical()) {
			table.columns.push_back({column.Name(), column.Type()});
		}
		view->tables.push_back(std::move(table));
		// The copies live in the private database's main schema.
		ref->catalog_name.clear();
		ref->schema_name.clear();
		if (ref->alias.empty()) {
			ref->alias = ref->table_name;
		}
	}
	// The private database: no files, no extension downloads, one thread.
	DBConfig config;
	config.SetOptionByName("enable_external_access", Value::BOOLEAN(false));
	config.SetOptionByName("autoinstall_known_extensions", Value::BOOLEAN(false));
	config.SetOptionByName("autoload_known_extensions", Value::BOOLEAN(false));
	config.SetOptionByName("threads", Value::BIGINT(1));
	try {
		view->db = std::make_unique<DuckDB>(nullptr, &config);
		view->con = std::make_unique<Connection>(*view->db);
	} catch (std::exception &ex) {
		ErrorData error(ex);
		ThrowInvalid(fn + ": cannot open the view's store: " + error.RawMessage());
	}
	auto &con = *view->con;
	RunPrivate(con, fn, "CREATE SCHEMA \"lumo_delta\"");
	for (auto &table : view->tables) {
		std::string defs, match;
		for (size_t i = 0; i < table.columns.size(); i++) {
			auto &column = table.columns[i];
			auto type = column.type;
			type.SetAlias("");
			defs += (i ? ", " : "") + QuoteIdent(column.name) + " " + type.ToString();
			match += std::string(i ? " AND " : "") + "m." + QuoteIdent(column.name) + " IS NOT DISTINCT FROM d." +
			         QuoteIdent(column.name);
		}
		auto name = QuoteIdent(table.name);
		for (auto schema : {"main", "lumo_delta"}) {
			auto created = con.Query(std::string("CREATE TABLE \"") + schema + "\"." + name + " (" + defs + ")");
			if (created->HasError()) {
				ThrowInvalid(fn + ": table \"" + table.name + "\" has a column type an incremental view cannot hold: " +
				             created->GetErrorObject().RawMessage());
			}
		}
		table.add_sql = "INSERT INTO main." + name + " SELECT * FROM \"lumo_delta\"." + name;
		table.remove_sql = "DELETE FROM main." + name + " AS m USING (SELECT DISTINCT * FROM \"lumo_delta\"." + name +
		                   ") AS d WHERE " + match;
	}
	// Aggregate functions make the query non-linear.
	if (!shape.functions.empty()) {
		std::string names;
		for (auto &name : shape.functions) {
			names += (names.empty() ? "" : ", ") + QuoteLiteral(name);
		}
		auto aggregates = RunPrivate(con, fn,
		                             "SELECT count(*) FROM duckdb_functions() WHERE function_type = 'aggregate' AND "
		                             "lower(function_name) IN (" + names + ")");
		if (aggregates->GetValue(0, 0).GetValue<int64_t>() > 0) {
			shape.incremental = false;
		}
	}
	view->incremental = shape.incremental;
	auto full = statement.ToString();
	auto probe = con.Query("SELECT * FROM (" + full + ") AS \"q\" LIMIT 0");
	if (probe->HasError()) {
		ThrowInvalid(fn + ": the query does not bind: " + probe->GetErrorObject().RawMessage());
	}
	std::set<std::string> used {"payload"};
	for (idx_t c = 0; c < probe->ColumnCount(); c++) {
		auto name = probe->ColumnName(c);
		auto unique = name;
		for (int n = 1; used.count(StringUtil::Lower(unique)); n++) {
			unique = name + "_" + std::to_string(n);
		}
		used.insert(StringUtil::Lower(unique));
		view->columns.push_back({unique, probe->types[c]});
	}
	view->full_sql = CountedQuery(full, view->columns.size());
	if (view->incremental) {
		FindProbes(*statement.node, shape, *view);
		// The delta queries keep every derivation: DISTINCT applies when the view is read.
		std::vector<unique_ptr<ResultModifier>> modifiers;
		std::swap(modifiers, statement.node->modifiers);
		std::vector<std::string> aliases;
		for (auto *ref : shape.tables) {
			aliases.push_back(ref->alias);
		}
		for (size_t t = 0; t < shape.tables.size(); t++) {
			shape.tables[t]->schema_name = "lumo_delta";
			view->tables[t].delta_sql = CountedQuery(statement.ToString(), view->columns.size());
			shape.tables[t]->schema_name.clear();
			// The delta of one row: the table's reference becomes a VALUES list of the row's parameters.
			auto &table = view->tables[t];
			auto &slot = *shape.slots[t];
			auto original = std::move(slot);
			slot = ParamRow(table, shape.tables[t]->alias, 1);
			table.delta_one_sql = statement.ToString();
			if (view->tables[table.probe_table].indexed && table.probe_table != t) {
				// And the other table's too, for its rows that the probe finds, one at a time.
				auto &other_slot = *shape.slots[table.probe_table];
				auto other = std::move(other_slot);
				other_slot = ParamRow(view->tables[table.probe_table], shape.tables[table.probe_table]->alias,
				                      table.columns.size() + 1);
				table.probe_sql = statement.ToString();
				other_slot = std::move(other);
				// Better, where the query allows it: the two rows as one, which leaves no join to plan at each probe.
				auto pair_sql = PairQuery(statement.node->Cast<SelectNode>(), aliases, view->tables, t,
				                          table.probe_table);
				if (!pair_sql.empty()) {
					table.probe = con.Prepare(pair_sql);
					if (!table.probe->HasError()) {
						table.probe_sql = pair_sql;
						table.pair = PlanPairTable(con, *statement.node, aliases, *view, t);
					}
				}
				if (!table.probe || table.probe->HasError()) {
					table.probe = con.Prepare(table.probe_sql);
				}
				if (table.probe->HasError()) {
					table.probe.reset();
					table.probe_sql.clear(); // the general road keeps its deltas
				}
			}
			slot = std::move(original);
			auto check = con.Query(view->tables[t].delta_sql + " LIMIT 0");
			if (check->HasError()) {
				ThrowInvalid(fn + ": the query does not bind: " + check->GetErrorObject().RawMessage());
			}
		}
		std::swap(modifiers, statement.node->modifiers);
	}
	return view;
}

namespace {

using KeyedRows = std::vector<std::pair<std::string, std::pair<std::vector<Value>, int64_t>>>;

//! Replaces the staging twin's rows with `rows`, each as many times as its count.
template <class ROWS>
void StageRows(const std::string &fn, Connection &con, const SelectTable &table, const ROWS &rows) {
	RunPrivate(con, fn, "DELETE FROM \"lumo_delta\"." + QuoteIdent(table.name));
	try {
		Appender appender(con, "lumo_delta", table.name);
		for (auto &row : rows) {
			for (int64_t copy = 0; copy < row.second.second; copy++) {
				appender.BeginRow();
				for (auto &value : row.second.first) {
					appender.Append(value);
				}
				appender.EndRow();
			}
		}
		appender.Close();
	} catch (std::exception &ex) {
		ErrorData error(ex);
		ThrowInvalid(fn + ": cannot stage rows of \"" + table.name + "\": " + error.RawMessage());
	}
}

//! Writes the table's deferred one-row changes to its copy: the rows to take out first, then the rows to add.
void SyncCopy(const std::string &fn, Connection &con, SelectTable &table) {
	if (!table.copy_remove.empty()) {
		// Every copy of a row is taken out at once, so a row's count does not matter here.
		for (auto &row : table.copy_remove) {
			row.second.second = 1;
		}
		StageRows(fn, con, table, table.copy_remove);
		RunPrivate(con, fn, table.remove_sql);
		table.copy_remove.clear();
	}
	if (!table.copy_add.empty()) {
		StageRows(fn, con, table, table.copy_add);
		RunPrivate(con, fn, table.add_sql);
		table.copy_add.clear();
	}
}

void SyncCopies(const std::string &fn, SelectView &view, const SelectTable *except) {
	for (auto &table : view.tables) {
		if (&table != except) {
			SyncCopy(fn, *view.con, table);
		}
	}
}

//! A row taken into or out of a table's rows, with the table's index of them where another table probes it.
void KeepRow(SelectTable &table, std::string key, std::pair<std::vector<Value>, int64_t> row) {
	auto kept = table.rows.emplace(std::move(key), std::move(row));
	if (kept.second && table.indexed && !kept.first->second.first[table.index_column].IsNull()) {
		table.by_value.emplace(kept.first->second.first[table.index_column].ToString(), kept.first->first);
	}
}

void DropRow(SelectTable &table, const std::string &key) {
	auto found = table.rows.find(key);
	if (found == table.rows.end()) {
		return;
	}
	if (table.indexed && !found->second.first[table.index_column].IsNull()) {
		auto range = table.by_value.equal_range(found->second.first[table.index_column].ToString());
		for (auto it = range.first; it != range.second; ++it) {
			if (it->second == key) {
				table.by_value.erase(it);
				break;
			}
		}
	}
	table.rows.erase(found);
}

//! The delta of one row of `table` by its probe: the query over the row and each row of the other table that its
//! join condition lets meet it, one at a time (the query reads each table once, so the deltas add up). False, having
//! done nothing, when the rows found are too many to take one by one.
bool ProbeDelta(const std::string &fn, SelectView &view, SelectTable &table, const std::vector<Value> &row,
                int64_t times) {
	constexpr size_t MAX_PROBED = 8;
	auto &other = view.tables[table.probe_table];
	auto range = other.by_value.equal_range(row[table.probe_value].ToString());
	std::vector<const std::pair<std::vector<Value>, int64_t> *> matches;
	for (auto it = range.first; it != range.second; ++it) {
		auto found = other.rows.find(it->second);
		if (found != other.rows.end()) {
			if (matches.size() == MAX_PROBED) {
				return false;
			}
			matches.push_back(&found->second);
		}
	}
	for (auto *match : matches) {
		vector<Value> values(row.begin(), row.end());
		values.insert(values.end(), match->first.begin(), match->first.end());
		if (table.pair) {
			bool kept = false;
			std::vector<Value> output;
			try {
				output = EvaluatePair(*view.con, *table.pair, values, kept);
			} catch (std::exception &ex) {
				ErrorData error(ex);
				ThrowInvalid(fn + ": " + error.RawMessage());
			}
			if (kept) {
				AddCount(view, std::move(output), times * match->second);
				TrimChanged(view);
			}
			continue;
		}
		auto pending = table.probe->Execute(values, false);
		if (pending->HasError()) {
			ThrowInvalid(fn + ": " + pending->GetErrorObject().RawMessage());
		}
		AddCounts(view, pending->Cast<MaterializedQueryResult>(), times * match->second, false);
	}
	return true;
}

} // namespace

namespace {

//! Takes one row of `table` into the view: its values go in as parameters. The query reads the table once, so its
//! own copy is not read by its delta: the copy takes the row later, with the next change that reads it. `probed`
//! says the probe already took the row's delta.
void FlushOne(const std::string &fn, SelectView &view, SelectTable &table, int sign, std::string key,
              std::pair<std::vector<Value>, int64_t> row, bool probed) {
	auto &con = *view.con;
	if (probed) {
		// The other table's copy was not read: its rows that meet this one came from its index.
	} else if (view.incremental && row.second > 0) {
		SyncCopies(fn, view, &table);
		idx_t other_rows = 0;
		for (auto &other : view.tables) {
			other_rows += &other == &table ? 0 : other.rows.size();
		}
		if (!table.delta_one || other_rows > 2 * table.delta_one_rows + 64 ||
		    2 * other_rows + 64 < table.delta_one_rows) {
			table.delta_one = con.Prepare(table.delta_one_sql);
			table.delta_one_rows = other_rows;
			if (table.delta_one->HasError()) {
				auto message = table.delta_one->GetErrorObject().RawMessage();
				table.delta_one.reset();
				ThrowInvalid(fn + ": " + message);
			}
		}
		vector<Value> values(row.first.begin(), row.first.end());
		auto pending = table.delta_one->Execute(values, false);
		if (pending->HasError()) {
			ThrowInvalid(fn + ": " + pending->GetErrorObject().RawMessage());
		}
		auto &delta = pending->Cast<MaterializedQueryResult>();
		AddCounts(view, delta, sign * row.second, false);
	} else if (!view.incremental) {
		view.stale = true;
	}
	if (sign > 0) {
		table.copy_add.emplace(key, row);
		KeepRow(table, std::move(key), std::move(row));
	} else {
		if (!table.copy_add.erase(key)) {
			table.copy_remove.emplace(key, row);
		}
		DropRow(table, key);
	}
}

//! Whether the probe took the delta of the row (see ProbeDelta).
bool Probed(const std::string &fn, SelectView &view, SelectTable &table, int sign,
            const std::pair<std::vector<Value>, int64_t> &row) {
	return view.incremental && row.second > 0 && table.probe && !row.first[table.probe_value].IsNull() &&
	       ProbeDelta(fn, view, table, row.first, sign * row.second);
}

} // namespace

void FlushSelect(const std::string &fn, SelectView &view) {
	if (view.batch.empty()) {
		return;
	}
	auto batch = std::move(view.batch);
	view.batch.clear();
	view.batch_keys.clear();
	auto &table = view.tables[view.batch_table];
	auto sign = view.batch_sign;
	auto &con = *view.con;
	constexpr size_t FEW_PROBED = 64;
	if (batch.size() > 1 && batch.size() <= FEW_PROBED && view.incremental && table.probe) {
		// A few rows whose joined rows the probe finds are taken one by one, as a single row is: the batch's delta
		// would join them with the whole of the other table's copy. The rows it declines go on together.
		decltype(batch) rest;
		for (auto &entry : batch) {
			if (Probed(fn, view, table, sign, entry.second)) {
				FlushOne(fn, view, table, sign, std::move(entry.first), std::move(entry.second), true);
			} else {
				rest.push_back(std::move(entry));
			}
		}
		batch = std::move(rest);
		if (batch.empty()) {
			return;
		}
	}
	if (batch.size() == 1) {
		auto probed = Probed(fn, view, table, sign, batch[0].second);
		FlushOne(fn, view, table, sign, std::move(batch[0].first), std::move(batch[0].second), probed);
		return;
	}
	SyncCopies(fn, view, nullptr);
	StageRows(fn, con, table, batch);
	if (view.incremental) {
		auto delta = RunPrivate(con, fn, table.delta_sql);
		AddCounts(view, *delta, sign);
	} else {
		view.stale = true;
	}
	RunPrivate(con, fn, sign > 0 ? table.add_sql : table.remove_sql);
	for (auto &row : batch) {
		if (sign > 0) {
			KeepRow(table, std::move(row.first), std::move(row.second));
		} else {
			DropRow(table, row.first);
		}
	}
}

//! Queues one propagated row; rows of one table and one sign are applied together.
bool StageSelect(const std::string &fn, SelectView &view, idx_t table_index, int sign, std::vector<Value> row,
                 int64_t count, int64_t *queued) {
	if (!view.batch.empty() && (view.batch_table != table_index || view.batch_sign != sign)) {
		FlushSelect(fn, view);
	}
	auto &table = view.tables[table_index];
	auto key = RowKey(row);
	if (view.batch_keys.count(key)) {
		return false;
	}
	auto present = table.rows.find(key);
	if (sign > 0 && present != table.rows.end()) {
		return false; // set semantics: the row is already there
	}
	if (sign < 0) {
		if (present == table.rows.end()) {
			return false;
		}
		count = present->second.second;
	}
	view.batch_table = table_index;
	view.batch_sign = sign;
	view.batch_keys.insert(key);
	view.batch.emplace_back(std::move(key), std::make_pair(std::move(row), count));
	if (queued) {
		*queued = count;
	}
	return true;
}

void RefreshSelect(const std::string &fn, SelectView &view) {
	FlushSelect(fn, view);
	if (!view.stale) {
		return;
	}
	SyncCopies(fn, view, nullptr);
	auto result = RunPrivate(*view.con, fn, view.full_sql);
	view.contents.clear();
	view.changed.clear();
	view.generation++;
	AddCounts(view, *result, 1);
	view.stale = false;
}

std::string SelectRowKey(const std::vector<Value> &row) {
	return RowKey(row);
}

//! A natural view's payload: the row's count, 1 when the row carries none.
int64_t RowCount(const std::string &fn, const Value &payload) {
	if (payload.IsNull()) {
		return 1;
	}
	auto text = payload.ToString();
	if (text == "true" || text == "True" || text == "None" || text == "NULL") {
		return 1;
	}
	char *end = nullptr;
	double d = std::strtod(text.c_str(), &end);
	while (end && *end && std::isspace((unsigned char)*end)) {
		end++;
	}
	if (text.empty() || !end || *end != '\0' || !(d >= 0) || d > (double)MAX_ROW_COUNT || d != std::floor(d)) {
		ThrowInvalid(fn + ": a natural view's payload is the row's count, a whole number from 0 to " +
		             std::to_string(MAX_ROW_COUNT) + ", got '" + text + "'");
	}
	return (int64_t)d;
}

} // namespace lumo
