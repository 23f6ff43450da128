// lumo: the columns of its base tables that a Boolean recursive view's rules read, as DuckDB binds them.
//
// A view's marks (view_fresh.cpp) tell whether its base tables still hold the rows it followed. A write to a column
// no rule reads (a derived property written back into a concept's table beside the key the rules join on) leaves
// the view's answer as it stands, so the marks of a Boolean recursive view cover the columns its rules read alone.
// Which those are is asked of DuckDB's binder: the unoptimised plan of each rule reads from each table exactly the
// columns the rule names (a star names them all). Where the plan cannot tell, the table is marked by all its columns.
#include "lumo/ivm/view_store.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/planner/expression_iterator.hpp"
#include "duckdb/planner/logical_operator_visitor.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "duckdb/planner/planner.hpp"

namespace lumo {
namespace ivm {

using namespace duckdb;

namespace {

//! What one rule's plan reads of the view's base tables.
struct PlanReads {
	const View &view;
	ClientContext &context;
	std::map<std::string, std::set<std::string>> columns;
	std::set<std::string> whole;
	bool known = true;

	void Walk(LogicalOperator &op) {
		LogicalOperatorVisitor::EnumerateExpressions(op, [&](unique_ptr<Expression> *child) { Check(**child); });
		if (op.type == LogicalOperatorType::LOGICAL_GET) {
			Read(op.Cast<LogicalGet>());
		}
		for (auto &child : op.children) {
			Walk(*child);
		}
	}

	//! A subquery left unplanned inside an expression reads tables the walk does not see.
	void Check(const Expression &expr) {
		if (expr.GetExpressionClass() == ExpressionClass::BOUND_SUBQUERY) {
			known = false;
			return;
		}
		ExpressionIterator::EnumerateChildren(expr, [&](const Expression &child) { Check(child); });
	}

	void Read(LogicalGet &get) {
		auto table = get.GetTable();
		if (!table) {
			return;
		}
		auto lower = Lower(table->name);
		auto base = view.base_tables.find(lower);
		if (base == view.base_tables.end()) {
			return; // the view itself
		}
		auto &read = columns[lower];
		// Another table of the same name (another schema's) reads as the base table: its columns are not told apart.
		auto entry = duckdb::Catalog::GetEntry<TableCatalogEntry>(context, INVALID_CATALOG, INVALID_SCHEMA,
		                                                          base->second, OnEntryNotFound::RETURN_NULL);
		if (entry.get() != table.get()) {
			whole.insert(lower);
			return;
		}
		auto &logical = table->GetColumns();
		for (auto &id : get.GetColumnIds()) {
			if (id.IsRowIdColumn() || id.IsVirtualColumn() || id.GetPrimaryIndex() >= logical.LogicalColumnCount()) {
				whole.insert(lower);
				return;
			}
			read.insert(Lower(logical.GetColumn(LogicalIndex(id.GetPrimaryIndex())).Name()));
		}
	}
};

} // namespace

void NoteReadColumns(Connection &con, const std::string &sql, View &view, const std::set<std::string> &tables) {
	PlanReads reads {view, *con.context, {}, {}, true};
	try {
		con.context->RunFunctionInTransaction([&]() {
			Parser parser;
			parser.ParseQuery(sql);
			if (parser.statements.size() != 1) {
				reads.known = false;
				return;
			}
			Planner planner(*con.context);
			planner.CreatePlan(std::move(parser.statements[0]));
			if (!planner.plan) {
				reads.known = false;
				return;
			}
			reads.Walk(*planner.plan);
		});
	} catch (std::exception &) {
		reads.known = false;
	}
	for (auto &table : tables) {
		auto read = reads.columns.find(table);
		if (!reads.known || reads.whole.count(table) || read == reads.columns.end() || read->second.empty()) {
			view.whole_tables.insert(table);
			continue;
		}
		view.read_columns[table].insert(read->second.begin(), read->second.end());
	}
}

std::vector<std::string> MarkedColumns(const View &view, const std::string &lower, TableCatalogEntry &entry,
                                       std::vector<idx_t> *places) {
	auto read = view.read_columns.find(lower);
	bool all = view.kind != Kind::BOOLEAN || view.select || view.whole_tables.count(lower) ||
	           read == view.read_columns.end();
	std::vector<std::string> names;
	std::vector<idx_t> at;
	// Where none of the columns it read is left, the table is marked whole (and reads as changed).
	for (int pass = 0; pass < 2 && names.empty(); pass++, all = true) {
		idx_t place = 0;
		for (auto &column : entry.GetColumns().Logical()) {
			// A generated column holds nothing of its own: its value follows the stored columns the mark covers.
			if (!column.Generated() && (all || read->second.count(Lower(column.Name())))) {
				names.push_back(column.Name());
				at.push_back(place);
			}
			place++;
		}
	}
	if (places) {
		*places = std::move(at);
	}
	return names;
}

} // namespace ivm
} // namespace lumo
