// lumo: IR pass; an embedded query's navigated keys compared with keys of their own table skip that table's join.
#include "lumo/passes/key_sets.hpp"

#include "lumo/ir/visit.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace lumo {

using namespace ir;

namespace {

//! Whether `src` is a concept's own table whose one key column, unique, is `column`.
bool TableKeyedBy(const Source &src, const std::string &column) {
	return !src.table.empty() && !src.derived_select && src.derived_sql.empty() && src.key_unique &&
	       src.key_columns.size() == 1 && src.key_columns[0] == column;
}

//! Whether `select` holds an aggregate or a window of its own.
bool Aggregated(const Select &select) {
	bool found = false;
	VisitSelectExprs<const Select>(select, 0, [&](const Expr &e, size_t depth) {
		found = found || (depth == 0 && (e.type == ExprType::AGGREGATE || e.type == ExprType::WINDOW ||
		                                 e.type == ExprType::GROUPING));
	});
	return found;
}

//! How many times the parts of `select` read its source `source` (any depth within it).
size_t ReadsOfSource(const Select &select, size_t source) {
	size_t n = 0;
	VisitSelectExprs<const Select>(select, 0, [&](const Expr &e, size_t depth) {
		n += (e.type == ExprType::COLUMN || e.entity_count) && e.outer == depth && e.source == source ? 1 : 0;
	});
	return n;
}

//! In the embedded select `rows`, the projection named `name` (or the only one, where `name` is empty): where it is
//! the key of a table joined only to confirm a column of another source, it becomes that column, kept where not
//! NULL, and the join goes. `table` is the table whose key rows the embedded keys are compared with.
void ReadKeyWithoutItsTable(Select &rows, const std::string &name, const Source &table) {
	if (!rows.members.empty() || !rows.group_by.empty() || rows.rollup || !rows.having.empty() ||
	    !rows.qualify.empty() || !rows.limit.empty() || !rows.distinct_on.empty() || Aggregated(rows)) {
		return;
	}
	Projection *shown = nullptr;
	for (auto &p : rows.projections) {
		if (name.empty() ? rows.projections.size() == 1 : (p.has_alias && p.alias == name)) {
			shown = &p;
		}
	}
	if (!shown || shown->expr->type != ExprType::COLUMN || shown->expr->outer != 0) {
		return;
	}
	auto joined = shown->expr->source;
	if (joined == 0 || joined >= rows.sources.size()) {
		return;
	}
	auto &src = rows.sources[joined];
	if (src.join != JoinType::INNER || !src.on || !TableKeyedBy(src, shown->expr->column) || src.table != table.table) {
		return;
	}
	auto &on = *src.on;
	if (on.type != ExprType::COMPARISON || on.text != "=" || on.args.size() != 2) {
		return;
	}
	const Expr *other = nullptr;
	for (int i = 0; i < 2; i++) {
		auto &key = *on.args[i];
		auto &value = *on.args[1 - i];
		if (key.type == ExprType::COLUMN && key.outer == 0 && key.source == joined &&
		    key.column == shown->expr->column && value.type == ExprType::COLUMN && value.outer == 0 &&
		    value.source != joined && value.source < joined) {
			other = &value;
		}
	}
	// The table is read by the shown key and its join condition alone.
	if (!other || ReadsOfSource(rows, joined) != 2) {
		return;
	}
	auto value = other->Copy();
	rows.where.push_back(Expr::Make(ExprType::IS_NOT_NULL, "", value->Copy()));
	shown->expr = std::move(value);
	rows.sources.erase(rows.sources.begin() + static_cast<std::ptrdiff_t>(joined));
	VisitSelectExprs<Select>(rows, 0, [&](Expr &e, size_t depth) {
		if ((e.type == ExprType::COLUMN || e.entity_count) && e.outer == depth && e.source > joined) {
			e.source--;
		}
	});
}

//! The embedded select that `sub` reads its one column from: `sub` itself, or the derived table it only reads
//! through, with the name of the column it reads.
Select *EmbeddedRows(Select &sub, std::string &name) {
	name.clear();
	if (sub.sources.size() == 1 && sub.sources[0].derived_select && sub.projections.size() == 1 &&
	    sub.where.empty() && sub.group_by.empty() && sub.having.empty() && sub.qualify.empty() && sub.limit.empty() &&
	    sub.members.empty()) {
		auto &p = *sub.projections[0].expr;
		if (p.type == ExprType::COLUMN && p.outer == 0 && p.source == 0) {
			name = p.column;
			return sub.sources[0].derived_select.get();
		}
	}
	return &sub;
}

void Rewrite(Select &select) {
	// Wherever the test stands (under NOT, in a disjunction, shown), it gives the same answer for each row.
	std::vector<Expr *> tests;
	VisitSelectExprs<Select>(select, 0, [&](Expr &e, size_t depth) {
		if (depth == 0 && e.subquery && (e.type == ExprType::IN_SUBQUERY || e.type == ExprType::EXISTS)) {
			tests.push_back(&e);
		}
	});
	for (auto *c : tests) {
		auto &sub = *c->subquery;
		if (c->type == ExprType::IN_SUBQUERY && c->args.size() == 1) {
			auto &key = *c->args[0];
			if (key.type != ExprType::COLUMN || key.outer != 0 || key.source >= select.sources.size()) {
				continue;
			}
			auto &table = select.sources[key.source];
			// A row a LEFT JOIN leaves without the table has no key, where the two sets' NULL answers could differ.
			if (!TableKeyedBy(table, key.column) || !table.key_not_null || table.join == JoinType::LEFT) {
				continue;
			}
			std::string name;
			auto *rows = EmbeddedRows(sub, name);
			ReadKeyWithoutItsTable(*rows, name, table);
		} else if (c->type == ExprType::EXISTS && sub.sources.size() == 1 && sub.sources[0].derived_select &&
		           sub.members.empty()) {
			// EXISTS (SELECT 1 FROM (rows) WHERE key = rows.column AND ...): the rows' column meets the key.
			for (auto &w : sub.where) {
				if (w->type != ExprType::COMPARISON || w->text != "=" || w->args.size() != 2) {
					continue;
				}
				for (int i = 0; i < 2; i++) {
					auto &key = *w->args[i];
					auto &column = *w->args[1 - i];
					if (key.type != ExprType::COLUMN || key.outer != 1 || key.source >= select.sources.size() ||
					    column.type != ExprType::COLUMN || column.outer != 0 || column.source != 0) {
						continue;
					}
					auto &table = select.sources[key.source];
					if (TableKeyedBy(table, key.column) && table.key_not_null) {
						ReadKeyWithoutItsTable(*sub.sources[0].derived_select, column.column, table);
						break;
					}
				}
			}
		}
	}
}

} // namespace

void EmbeddedKeysWithoutTheirTable(Select &root) {
	VisitSelectParts<Select>(root, 0, [](Select &select, size_t) { Rewrite(select); }, [](Expr &, size_t) {});
}

} // namespace lumo
