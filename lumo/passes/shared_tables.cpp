// lumo: IR pass; a grouped derived table that the query reads more than once is computed once, as a named table.
#include "lumo/passes/shared_tables.hpp"

#include "lumo/common/sql_text.hpp"
#include "lumo/ir/visit.hpp"
#include "lumo/passes/fresh_alias.hpp"

#include "duckdb/parser/expression/columnref_expression.hpp"
#include "duckdb/parser/expression/star_expression.hpp"
#include "duckdb/parser/parsed_expression_iterator.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/query_node/select_node.hpp"
#include "duckdb/parser/statement/select_statement.hpp"
#include "duckdb/parser/tableref/basetableref.hpp"
#include "duckdb/parser/tableref/joinref.hpp"
#include "duckdb/parser/tableref/subqueryref.hpp"

#include <algorithm>
#include <map>

namespace lumo {

using namespace ir;

namespace {

namespace dd = duckdb;

//! Table aliases of the narrower text (lower case) to the wider text's aliases for the same tables.
using Renames = std::map<std::string, std::string>;

//! One distinct derived-table text of the query, with its reads and the grouped select that computes its rows.
struct Shape {
	std::string sql;
	std::vector<Source *> reads;
	dd::unique_ptr<dd::SQLStatement> statement;
	const dd::SelectNode *core = nullptr;
};

//! Whether `node` is `SELECT * FROM (<inner>)` and nothing more (as a set operation of one member is written).
const dd::QueryNode *PlainStarOver(const dd::QueryNode &node) {
	if (node.type != dd::QueryNodeType::SELECT_NODE || !node.modifiers.empty() || !node.cte_map.map.empty()) {
		return nullptr;
	}
	auto &select = node.Cast<dd::SelectNode>();
	if (select.select_list.size() != 1 || select.select_list[0]->GetExpressionClass() != dd::ExpressionClass::STAR ||
	    !select.from_table || select.from_table->type != dd::TableReferenceType::SUBQUERY || select.where_clause ||
	    !select.groups.group_expressions.empty() || !select.groups.grouping_sets.empty() || select.having ||
	    select.qualify || select.sample) {
		return nullptr;
	}
	auto &star = select.select_list[0]->Cast<dd::StarExpression>();
	if (!star.relation_name.empty() || !star.exclude_list.empty() || !star.replace_list.empty() ||
	    !star.rename_list.empty() || star.expr || star.columns) {
		return nullptr;
	}
	auto &sub = select.from_table->Cast<dd::SubqueryRef>();
	if (!sub.column_name_alias.empty() || sub.sample) {
		return nullptr;
	}
	return sub.subquery->node.get();
}

//! The grouped select that computes the rows of `sql` under plain `SELECT *` wrappers, or null. The statement
//! that owns it is kept in `statement`.
const dd::SelectNode *GroupedCore(const std::string &sql, dd::unique_ptr<dd::SQLStatement> &statement) {
	dd::Parser parser;
	try {
		parser.ParseQuery(sql);
	} catch (std::exception &) {
		return nullptr;
	}
	if (parser.statements.size() != 1 || parser.statements[0]->type != dd::StatementType::SELECT_STATEMENT) {
		return nullptr;
	}
	statement = std::move(parser.statements[0]);
	const dd::QueryNode *node = statement->Cast<dd::SelectStatement>().node.get();
	while (auto inner = PlainStarOver(*node)) {
		node = inner;
	}
	if (node->type != dd::QueryNodeType::SELECT_NODE || !node->cte_map.map.empty()) {
		return nullptr;
	}
	auto &core = node->Cast<dd::SelectNode>();
	return core.groups.group_expressions.empty() ? nullptr : &core;
}

//! `e` with its table aliases renamed and its own alias dropped; false in `ok` where a column is not qualified by
//! a renamed alias, or where the expression holds a subquery or a star (whose reads the renaming cannot follow).
void Rename(dd::ParsedExpression &e, const Renames &renames, bool &ok) {
	auto kind = e.GetExpressionClass();
	if (kind == dd::ExpressionClass::SUBQUERY || kind == dd::ExpressionClass::STAR ||
	    kind == dd::ExpressionClass::LAMBDA) {
		ok = false;
		return;
	}
	if (kind == dd::ExpressionClass::COLUMN_REF) {
		auto &ref = e.Cast<dd::ColumnRefExpression>();
		auto it = ref.column_names.size() == 2 ? renames.find(LowerAscii(ref.column_names[0])) : renames.end();
		if (it == renames.end()) {
			ok = false;
			return;
		}
		ref.column_names[0] = it->second;
	}
	dd::ParsedExpressionIterator::EnumerateChildren(e, [&](dd::ParsedExpression &child) { Rename(child, renames, ok); });
}

//! Whether `narrow`, its aliases renamed, is `wide` (ignoring the alias each is named by).
bool SameRenamed(const dd::ParsedExpression *wide, const dd::ParsedExpression *narrow, const Renames &renames) {
	if (!wide || !narrow) {
		return !wide && !narrow;
	}
	auto a = wide->Copy();
	auto b = narrow->Copy();
	bool ok = true;
	Rename(*b, renames, ok);
	a->alias.clear();
	b->alias.clear();
	return ok && dd::ParsedExpression::Equals(a, b);
}

//! Whether two FROM clauses read the same tables in the same plain joins; fills `renames` and collects the join
//! conditions to compare once every alias is known.
bool SameTables(const dd::TableRef &wide, const dd::TableRef &narrow, Renames &renames,
                std::vector<std::pair<const dd::ParsedExpression *, const dd::ParsedExpression *>> &conditions) {
	if (wide.type != narrow.type || wide.sample || narrow.sample || !wide.column_name_alias.empty() ||
	    !narrow.column_name_alias.empty()) {
		return false;
	}
	if (wide.type == dd::TableReferenceType::BASE_TABLE) {
		auto &a = wide.Cast<dd::BaseTableRef>();
		auto &b = narrow.Cast<dd::BaseTableRef>();
		if (a.at_clause || b.at_clause || !EqualsIgnoreCase(a.catalog_name, b.catalog_name) ||
		    !EqualsIgnoreCase(a.schema_name, b.schema_name) || !EqualsIgnoreCase(a.table_name, b.table_name)) {
			return false;
		}
		auto from = LowerAscii(b.alias.empty() ? b.table_name : b.alias);
		return renames.emplace(from, a.alias.empty() ? a.table_name : a.alias).second;
	}
	if (wide.type != dd::TableReferenceType::JOIN) {
		return false;
	}
	auto &a = wide.Cast<dd::JoinRef>();
	auto &b = narrow.Cast<dd::JoinRef>();
	if (a.type != b.type || a.ref_type != b.ref_type || !a.using_columns.empty() || !b.using_columns.empty() ||
	    !a.duplicate_eliminated_columns.empty() || !b.duplicate_eliminated_columns.empty()) {
		return false;
	}
	conditions.emplace_back(a.condition.get(), b.condition.get());
	return SameTables(*a.left, *b.left, renames, conditions) && SameTables(*a.right, *b.right, renames, conditions);
}

//! Whether the rows of `narrow` are those of `wide` with fewer columns: then `columns` names, for each column of
//! `narrow`, the column of `wide` that holds it.
bool Covers(const dd::SelectNode &wide, const dd::SelectNode &narrow, std::vector<std::string> &columns) {
	if (!wide.modifiers.empty() || !narrow.modifiers.empty() || wide.sample || narrow.sample ||
	    wide.aggregate_handling != narrow.aggregate_handling || !wide.from_table || !narrow.from_table ||
	    wide.groups.grouping_sets != narrow.groups.grouping_sets ||
	    wide.groups.group_expressions.size() != narrow.groups.group_expressions.size()) {
		return false;
	}
	Renames renames;
	std::vector<std::pair<const dd::ParsedExpression *, const dd::ParsedExpression *>> pairs;
	if (!SameTables(*wide.from_table, *narrow.from_table, renames, pairs)) {
		return false;
	}
	pairs.emplace_back(wide.where_clause.get(), narrow.where_clause.get());
	pairs.emplace_back(wide.having.get(), narrow.having.get());
	pairs.emplace_back(wide.qualify.get(), narrow.qualify.get());
	for (size_t i = 0; i < wide.groups.group_expressions.size(); i++) {
		pairs.emplace_back(wide.groups.group_expressions[i].get(), narrow.groups.group_expressions[i].get());
	}
	for (auto &pair : pairs) {
		if (!SameRenamed(pair.first, pair.second, renames)) {
			return false;
		}
	}
	// The wide side's columns are read by name: each must have one of its own.
	std::map<std::string, size_t> named;
	for (auto &item : wide.select_list) {
		if (item->alias.empty() || !named.emplace(LowerAscii(item->alias), 0).second) {
			return false;
		}
	}
	columns.clear();
	for (auto &item : narrow.select_list) {
		auto same = [&](const dd::unique_ptr<dd::ParsedExpression> &w) {
			return SameRenamed(w.get(), item.get(), renames);
		};
		auto match = std::find_if(wide.select_list.begin(), wide.select_list.end(), same);
		if (item->alias.empty() || match == wide.select_list.end()) {
			return false;
		}
		columns.push_back((*match)->alias);
	}
	return true;
}

//! A name for a shared table that no table, alias or derived text of the query already uses.
std::string SharedName(FreshAliases &fresh, const std::vector<Shape> &shapes, const std::vector<Source *> &reads) {
	for (;;) {
		auto name = fresh.Next("shared_rows");
		auto lower = LowerAscii(name);
		bool used = false;
		for (auto &shape : shapes) {
			used = used || LowerAscii(shape.sql).find(lower) != std::string::npos;
		}
		for (auto *read : reads) {
			used = used || EqualsIgnoreCase(read->table, name);
		}
		if (!used) {
			return name;
		}
	}
}

} // namespace

void ShareRepeatedGroupedTables(Select &root) {
	std::vector<Source *> reads;
	std::vector<Source *> all;
	VisitSelectParts<Select>(
	    root, 0,
	    [&](Select &select, size_t) {
		    for (auto &src : select.sources) {
			    all.push_back(&src);
			    if (!src.derived_sql.empty()) {
				    reads.push_back(&src);
			    }
		    }
	    },
	    [](Expr &, size_t) {});
	if (reads.size() < 2) {
		return;
	}
	std::vector<Shape> shapes;
	std::map<std::string, size_t> by_text;
	for (auto *read : reads) {
		auto at = by_text.emplace(read->derived_sql, shapes.size());
		if (at.second) {
			shapes.emplace_back();
			shapes.back().sql = read->derived_sql;
		}
		shapes[at.first->second].reads.push_back(read);
	}
	std::vector<size_t> order;
	for (size_t i = 0; i < shapes.size(); i++) {
		shapes[i].core = GroupedCore(shapes[i].sql, shapes[i].statement);
		if (shapes[i].core) {
			order.push_back(i);
		}
	}
	// The widest texts first: each text is read from the first wider-or-equal one that covers it.
	std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
		return shapes[a].core->select_list.size() > shapes[b].core->select_list.size();
	});
	const size_t none = static_cast<size_t>(-1);
	std::vector<size_t> owner(shapes.size(), none);
	std::vector<std::vector<std::string>> columns(shapes.size());
	std::vector<size_t> owners;
	for (auto i : order) {
		for (auto o : owners) {
			if (Covers(*shapes[o].core, *shapes[i].core, columns[i])) {
				owner[i] = o;
				break;
			}
		}
		if (owner[i] == none) {
			owner[i] = i;
			owners.push_back(i);
		}
	}
	FreshAliases fresh(root);
	for (auto o : owners) {
		size_t count = 0;
		for (size_t i = 0; i < shapes.size(); i++) {
			count += owner[i] == o ? shapes[i].reads.size() : 0;
		}
		if (count < 2) {
			continue;
		}
		auto name = SharedName(fresh, shapes, all);
		root.shared_tables.emplace_back(name, shapes[o].sql);
		for (size_t i = 0; i < shapes.size(); i++) {
			if (owner[i] != o) {
				continue;
			}
			for (auto *read : shapes[i].reads) {
				read->derived_sql.clear();
				if (i == o) {
					read->table = name;
					continue;
				}
				// SELECT "<wide column>" AS "<this text's column>", ... FROM "<shared>"
				auto rows = std::unique_ptr<Select>(new Select());
				Source shared;
				shared.alias = fresh.Next("shared_read");
				shared.table = name;
				rows->sources.push_back(std::move(shared));
				for (size_t c = 0; c < columns[i].size(); c++) {
					rows->projections.push_back(
					    {Expr::Column(0, columns[i][c]), shapes[i].core->select_list[c]->alias, true});
				}
				read->derived_select = std::move(rows);
			}
		}
	}
}

} // namespace lumo
