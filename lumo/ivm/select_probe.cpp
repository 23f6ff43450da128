// lumo: the one-row queries of a view over one SELECT: a VALUES row of parameters standing for a table, and the query
// of one row of each of two joined tables with no join left to plan, planned once and evaluated in process by
// DuckDB's expression executor, so that the delta of one row runs no statement (see select_view.hpp).
#include "lumo/ivm/select_view.hpp"

#include "lumo/common/sql_text.hpp"

#include "duckdb/common/string_util.hpp"
#include "duckdb/parser/expression/columnref_expression.hpp"
#include "duckdb/parser/expression/conjunction_expression.hpp"
#include "duckdb/parser/parsed_expression_iterator.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/query_node/select_node.hpp"
#include "duckdb/parser/statement/select_statement.hpp"
#include "duckdb/parser/tableref/basetableref.hpp"
#include "duckdb/parser/tableref/joinref.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/execution/expression_executor.hpp"
#include "duckdb/planner/expression/bound_columnref_expression.hpp"
#include "duckdb/planner/expression/bound_reference_expression.hpp"
#include "duckdb/planner/expression_iterator.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "duckdb/planner/planner.hpp"

namespace lumo {

using namespace duckdb;

namespace {

constexpr const char *PAIR = "lumo_pair";

//! The columns of the pair's one row: the first table's columns, then the second's.
struct PairColumns {
	const std::vector<std::string> &aliases;
	const std::vector<SelectTable> &tables;
	idx_t first;
	idx_t second;

	std::string Name(idx_t table, idx_t column) const {
		return "c" + std::to_string(table == first ? column : tables[first].columns.size() + column);
	}
};

bool FindColumn(const SelectTable &table, const std::string &name, idx_t &column) {
	for (column = 0; column < table.columns.size(); column++) {
		if (StringUtil::CIEquals(table.columns[column].name, name)) {
			return true;
		}
	}
	return false;
}

//! Points every column reference at the pair's column; false where one does not name a column of exactly one of the
//! two tables (a star, a lambda's parameter, a select alias, a name both tables hold), which the pair cannot stand for.
bool Rename(ParsedExpression &expr, const PairColumns &pair) {
	switch (expr.GetExpressionClass()) {
	case ExpressionClass::COLUMN_REF: {
		auto &ref = expr.Cast<ColumnRefExpression>();
		idx_t found = 0, table = 0, column = 0;
		for (auto t : {pair.first, pair.second}) {
			idx_t c;
			bool named = ref.column_names.size() == 2 && StringUtil::CIEquals(pair.aliases[t], ref.column_names[0]) &&
			             FindColumn(pair.tables[t], ref.column_names[1], c);
			named = named || (ref.column_names.size() == 1 && FindColumn(pair.tables[t], ref.column_names[0], c));
			if (named) {
				found++;
				table = t;
				column = c;
			}
		}
		if (found != 1) {
			return false;
		}
		ref.column_names = {PAIR, pair.Name(table, column)};
		return true;
	}
	case ExpressionClass::STAR:
	case ExpressionClass::LAMBDA:
	case ExpressionClass::LAMBDA_REF:
	case ExpressionClass::POSITIONAL_REFERENCE:
	case ExpressionClass::SUBQUERY:
	case ExpressionClass::WINDOW:
		return false;
	default:
		break;
	}
	bool renamed = true;
	ParsedExpressionIterator::EnumerateChildren(
	    expr, [&](ParsedExpression &child) { renamed = renamed && Rename(child, pair); });
	return renamed;
}

} // namespace

unique_ptr<TableRef> ValuesRow(const std::vector<SelectColumn> &columns, const std::vector<std::string> &names,
                               const std::string &alias, idx_t first) {
	std::string casts, quoted;
	for (size_t i = 0; i < columns.size(); i++) {
		auto type = columns[i].type;
		type.SetAlias("");
		casts += (i ? ", " : "") + std::string("CAST($") + std::to_string(first + i) + " AS " + type.ToString() + ")";
		quoted += (i ? ", " : "") + QuoteIdent(names[i]);
	}
	Parser row_parser;
	row_parser.ParseQuery("SELECT * FROM (VALUES (" + casts + ")) AS " + QuoteIdent(alias) + "(" + quoted + ")");
	auto &row_select = row_parser.statements[0]->Cast<SelectStatement>().node->Cast<SelectNode>();
	return std::move(row_select.from_table);
}

std::string PairQuery(const SelectNode &node, const std::vector<std::string> &aliases,
                      const std::vector<SelectTable> &tables, idx_t first, idx_t second, const std::string &table) {
	if (!node.from_table || node.from_table->type != TableReferenceType::JOIN) {
		return "";
	}
	auto &join = node.from_table->Cast<JoinRef>();
	if (join.type != JoinType::INNER || !join.using_columns.empty() ||
	    (join.ref_type != JoinRefType::REGULAR && join.ref_type != JoinRefType::CROSS)) {
		return "";
	}
	auto copy = node.Copy();
	auto &select = copy->Cast<SelectNode>();
	auto condition = std::move(select.from_table->Cast<JoinRef>().condition);
	if (select.where_clause) {
		condition = condition ? make_uniq<ConjunctionExpression>(ExpressionType::CONJUNCTION_AND, std::move(condition),
		                                                         std::move(select.where_clause))
		                      : std::move(select.where_clause);
	}
	PairColumns pair {aliases, tables, first, second};
	for (auto &expr : select.select_list) {
		if (!Rename(*expr, pair)) {
			return "";
		}
	}
	if (condition && !Rename(*condition, pair)) {
		return "";
	}
	select.where_clause = std::move(condition);
	std::vector<SelectColumn> columns;
	std::vector<std::string> names;
	for (auto t : {first, second}) {
		for (idx_t c = 0; c < tables[t].columns.size(); c++) {
			columns.push_back(tables[t].columns[c]);
			names.push_back(pair.Name(t, c));
		}
	}
	if (table.empty()) {
		select.from_table = ValuesRow(columns, names, PAIR, 1);
	} else {
		auto ref = make_uniq<BaseTableRef>();
		ref->table_name = table;
		ref->alias = PAIR;
		select.from_table = std::move(ref);
	}
	return select.ToString();
}

namespace {

//! Points the plan's column references at the row's columns; false for a reference to anything else.
bool ResolveColumns(unique_ptr<Expression> &expr, const LogicalGet &get) {
	if (expr->GetExpressionClass() == ExpressionClass::BOUND_COLUMN_REF) {
		auto &ref = expr->Cast<BoundColumnRefExpression>();
		auto &ids = get.GetColumnIds();
		if (ref.binding.table_index != get.table_index || ref.binding.column_index >= ids.size() ||
		    ids[ref.binding.column_index].IsRowIdColumn()) {
			return false;
		}
		expr = make_uniq<BoundReferenceExpression>(ref.return_type, ids[ref.binding.column_index].GetPrimaryIndex());
		return true;
	}
	if (expr->GetExpressionClass() == ExpressionClass::BOUND_SUBQUERY || expr->IsVolatile()) {
		return false;
	}
	bool resolved = true;
	ExpressionIterator::EnumerateChildren(*expr, [&](unique_ptr<Expression> &child) {
		resolved = resolved && ResolveColumns(child, get);
	});
	return resolved;
}

} // namespace

std::shared_ptr<PairPlan> PlanPair(Connection &con, const std::string &sql) {
	std::shared_ptr<PairPlan> pair;
	try {
		con.context->RunFunctionInTransaction([&]() {
			Parser parser;
			parser.ParseQuery(sql);
			if (parser.statements.size() != 1) {
				return;
			}
			Planner planner(*con.context);
			planner.CreatePlan(std::move(parser.statements[0]));
			auto *op = planner.plan.get();
			if (!op || op->type != LogicalOperatorType::LOGICAL_PROJECTION || op->children.size() != 1) {
				return;
			}
			auto &projection = *op;
			op = op->children[0].get();
			LogicalOperator *filter = nullptr;
			if (op->type == LogicalOperatorType::LOGICAL_FILTER && op->children.size() == 1) {
				filter = op;
				op = op->children[0].get();
			}
			if (op->type != LogicalOperatorType::LOGICAL_GET || !op->children.empty()) {
				return;
			}
			auto &get = op->Cast<LogicalGet>();
			if (!get.table_filters.filters.empty() || get.function.name != "seq_scan" || !get.GetTable()) {
				return;
			}
			auto plan = std::make_shared<PairPlan>();
			for (auto &column : get.GetTable()->GetColumns().Logical()) {
				plan->types.push_back(column.Type());
			}
			for (auto &expr : projection.expressions) {
				plan->outputs.push_back(expr->Copy());
				if (!ResolveColumns(plan->outputs.back(), get)) {
					return;
				}
			}
			if (filter) {
				for (auto &expr : filter->expressions) {
					plan->conditions.push_back(expr->Copy());
					if (!ResolveColumns(plan->conditions.back(), get)) {
						return;
					}
				}
			}
			pair = std::move(plan);
		});
	} catch (std::exception &) {
		return nullptr; // the prepared query serves
	}
	return pair;
}

std::vector<Value> EvaluatePair(Connection &con, PairPlan &plan, const std::vector<Value> &row, bool &kept) {
	auto &context = *con.context;
	std::vector<Value> values;
	kept = false;
	// In a transaction of the store's own, as a statement would run: a function may read its context.
	context.RunFunctionInTransaction([&]() {
		if (!plan.output_executor) {
			// Kept only once all are made, so an executor that fails to set up leaves none behind.
			decltype(plan.condition_executors) conditions;
			for (auto &condition : plan.conditions) {
				conditions.push_back(make_uniq<ExpressionExecutor>(context, *condition));
			}
			vector<LogicalType> types;
			for (auto &output : plan.outputs) {
				types.push_back(output->return_type);
			}
			plan.output_executor = make_uniq<ExpressionExecutor>(context, plan.outputs);
			plan.condition_executors = std::move(conditions);
			plan.output_types = std::move(types);
		}
		DataChunk input;
		input.Initialize(context, plan.types, idx_t(1));
		for (idx_t c = 0; c < row.size(); c++) {
			input.SetValue(c, 0, row[c].DefaultCastAs(plan.types[c]));
		}
		input.SetCardinality(1);
		for (auto &executor : plan.condition_executors) {
			SelectionVector sel(1);
			if (executor->SelectExpression(input, sel) == 0) {
				return;
			}
		}
		DataChunk result;
		result.Initialize(context, plan.output_types, idx_t(1));
		plan.output_executor->Execute(input, result);
		for (idx_t c = 0; c < result.ColumnCount(); c++) {
			values.push_back(result.GetValue(c, 0));
		}
		kept = true;
	});
	return values;
}

//! The probe's query of table `first`'s rows over a table of the private store that holds one row of both tables'
//! columns, planned for evaluation in process (see PlanPair); null where it cannot be.
std::shared_ptr<PairPlan> PlanPairTable(Connection &con, QueryNode &node, const std::vector<std::string> &aliases,
                                        const SelectView &view, idx_t first) {
	auto &table = view.tables[first];
	auto name = "lumo_pair_" + std::to_string(first);
	std::string defs;
	idx_t c = 0;
	for (auto t : {first, table.probe_table}) {
		for (auto &column : view.tables[t].columns) {
			auto type = column.type;
			type.SetAlias("");
			defs += (c ? ", " : "") + QuoteIdent("c" + std::to_string(c)) + " " + type.ToString();
			c++;
		}
	}
	if (con.Query("CREATE TABLE " + QuoteIdent(name) + " (" + defs + ")")->HasError()) {
		return nullptr;
	}
	auto sql = PairQuery(node.Cast<SelectNode>(), aliases, view.tables, first, table.probe_table, name);
	return sql.empty() ? nullptr : PlanPair(con, sql);
}

} // namespace lumo
