// lumo: IR pass; a row-number cut sorts by a key that is never missing, which DuckDB computes as it reads.
#include "lumo/passes/top_rows.hpp"

#include "lumo/common/sql_text.hpp"
#include "lumo/ir/visit.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace lumo {

using namespace ir;

namespace {

//! The most rows a cut keeps per partition for DuckDB to keep them as it reads.
constexpr long kMostRowsKept = 10;

//! The row-number window that `c` cuts to each partition's first `rows` rows (`w <= n`, `w < n + 1`, `w = 1`, or
//! the same written the other way round) when the window sorts by one key of its own that may be missing; else null.
Expr *CutWindow(Expr &c, long &rows) {
	if (c.type != ExprType::COMPARISON || c.args.size() != 2) {
		return nullptr;
	}
	for (int side = 0; side < 2; side++) {
		auto &w = *c.args[side];
		if (w.type != ExprType::WINDOW || w.text != "row_number" || w.order.size() != 1 || w.order[0].never_null ||
		    !w.args.empty() || w.filter || !w.frame.empty() || c.args[1 - side]->type != ExprType::CONSTANT) {
			continue;
		}
		auto &op = c.text;
		auto &text = c.args[1 - side]->text;
		if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) {
			continue;
		}
		auto n = std::stol(text);
		if (op == "=" && n == 1) {
			rows = 1;
		} else if (op == (side == 0 ? "<=" : ">=")) {
			rows = n;
		} else if (op == (side == 0 ? "<" : ">")) {
			rows = n - 1;
		} else {
			continue;
		}
		if (rows >= 1 && rows <= kMostRowsKept) {
			return &w;
		}
	}
	return nullptr;
}

//! `row(k IS NULL, k)`: a key never missing that orders as `k` with missing values the greatest.
std::unique_ptr<Expr> KeyMissingGreatest(std::unique_ptr<Expr> k) {
	auto missing = Expr::Make(ExprType::NOT, "", Expr::Make(ExprType::IS_NOT_NULL, "", k->Copy()));
	return Expr::Make(ExprType::FUNCTION, "row", std::move(missing), std::move(k));
}

//! Whether `e` is a column of the select's own that is a key of its source, or that an equality of a join condition
//! or of WHERE sets equal to one (a navigation's column, the order's customer).
bool EntityColumn(const Select &select, const Expr &e) {
	auto is_key = [&](const Expr &x) {
		if (x.type != ExprType::COLUMN || x.outer != 0 || x.source >= select.sources.size()) {
			return false;
		}
		auto &keys = select.sources[x.source].key_columns;
		return std::find(keys.begin(), keys.end(), x.column) != keys.end();
	};
	if (e.type != ExprType::COLUMN || e.outer != 0) {
		return false;
	}
	if (is_key(e)) {
		return true;
	}
	std::vector<const Expr *> conditions;
	for (auto &src : select.sources) {
		if (src.on) {
			conditions.push_back(src.on.get());
		}
	}
	for (auto &w : select.where) {
		conditions.push_back(w.get());
	}
	bool equated = false;
	ForEachConjunct(conditions, [&](const Expr &c) {
		if (c.type == ExprType::COMPARISON && c.text == "=" && c.args.size() == 2) {
			for (int i = 0; i < 2; i++) {
				equated = equated || (SameExpr(*c.args[i], e) && is_key(*c.args[1 - i]));
			}
		}
		return !equated;
	});
	return equated;
}

//! Whether a cut of more than one row per partition is kept as DuckDB reads: it keeps a heap per partition, which
//! over many small partitions (the best three orders of each customer) is slower than sorting them, and over a few
//! large ones (the best two orders of each city) faster. A partition by an entity is taken for a small one.
bool FewRowsPerPartitionUnlikely(const Select &select, const Expr &w) {
	for (auto &p : w.partition) {
		if (EntityColumn(select, *p)) {
			return false;
		}
	}
	return !w.partition.empty();
}

//! The column a cut's key table gains: whether the key is missing on the row.
constexpr const char *kMissing = "top_cut_missing";
//! The alias of the cut rows, and the prefix of the columns they carry for the cut that follows.
constexpr const char *kCutRows = "top_cut";

//! Whether `select` (the outermost) is cut by `w` alone, where `w`'s one key is a column of a stored table, and
//! nothing of the select stops its rows from being read again by a select around it: no grouping, DISTINCT, limit,
//! set operation or shared table, and every projection named.
bool SplitFits(const Select &select, const Expr &w) {
	if (!select.group_by.empty() || !select.having.empty() || select.rollup || select.distinct ||
	    !select.distinct_on.empty() || !select.members.empty() || !select.limit.empty() ||
	    !select.shared_tables.empty() || !select.shared_selects.empty() || select.qualify.size() != 1 ||
	    select.projections.empty()) {
		return false;
	}
	auto &cut = *select.qualify[0];
	if (cut.type != ExprType::COMPARISON || (cut.args[0].get() != &w && cut.args[1].get() != &w)) {
		return false;
	}
	auto &key = *w.order[0].expr;
	if (key.type != ExprType::COLUMN || key.outer != 0 || key.source >= select.sources.size()) {
		return false;
	}
	auto &table = select.sources[key.source];
	if (table.table.empty() || !table.derived_sql.empty() || table.derived_select) {
		return false;
	}
	for (auto &p : select.projections) {
		if (!p.has_alias || HoldsOwnAggregate(*p.expr)) {
			return false;
		}
	}
	// The key table is read again through a select of the columns the select reads of it: no select inside may
	// read it from within.
	bool reads_from_within = false;
	VisitSelectExprs<const Select>(select, 0, [&](const Expr &e, size_t depth) {
		reads_from_within = reads_from_within || (e.type == ExprType::COLUMN && depth > 0 && e.outer >= depth);
	});
	return !reads_from_within;
}

//! The columns of source `source` that `select` reads at its own level, in the order first read.
std::vector<std::string> ColumnsRead(const Select &select, size_t source) {
	std::vector<std::string> columns;
	VisitSelectExprs<const Select>(select, 0, [&](const Expr &e, size_t depth) {
		if (e.type == ExprType::COLUMN && depth == 0 && e.outer == 0 && e.source == source &&
		    std::find(columns.begin(), columns.end(), e.column) == columns.end()) {
			columns.push_back(e.column);
		}
	});
	return columns;
}

//! Cuts the outermost `select` by `w` in two steps, each kept by DuckDB as it reads: first the best rows of each
//! partition among the rows whose key is missing and, apart, among those where it is not, both by the key alone
//! (the key table reads whether it is missing as a column of its own); then, over those few rows, the best of each
//! partition with missing keys the greatest. The same rows are kept as by one cut with missing keys the greatest.
void SplitByMissing(Select &select, Expr &w) {
	std::set<std::string> taken;
	for (auto &p : select.projections) {
		taken.insert(LowerAscii(p.alias));
	}
	size_t next = 0;
	auto fresh = [&]() {
		std::string name;
		do {
			name = std::string(kCutRows) + "_" + std::to_string(next++);
		} while (taken.count(name));
		taken.insert(name);
		return name;
	};
	auto inner = std::unique_ptr<Select>(new Select(std::move(select)));
	select = Select();
	auto shown = inner->projections.size();
	// The inner select carries what the cut after it reads: the partition, the key and the order's keys.
	auto carry = [&](const Expr &e) {
		for (size_t i = shown; i < inner->projections.size(); i++) {
			if (SameExpr(*inner->projections[i].expr, e)) {
				return Expr::Column(0, inner->projections[i].alias);
			}
		}
		auto name = fresh();
		inner->projections.push_back({e.Copy(), name, true});
		return Expr::Column(0, name);
	};
	auto outer_window = Expr::Make(ExprType::WINDOW, w.text);
	for (auto &p : w.partition) {
		outer_window->partition.push_back(carry(*p));
	}
	auto &key = w.order[0];
	// The cut over the kept rows sorts by whether the key is missing, then the key: a key never missing, so DuckDB
	// keeps each partition's best rows as it reads them there too, instead of sorting every partition.
	outer_window->order.push_back({KeyMissingGreatest(carry(*key.expr)), key.descending, true});
	for (auto &o : inner->order_by) {
		select.order_by.push_back({carry(*o.expr), o.descending, o.never_null});
	}
	inner->order_by.clear();
	for (size_t i = 0; i < shown; i++) {
		auto &alias = inner->projections[i].alias;
		select.projections.push_back({Expr::Column(0, alias), alias, true});
	}
	// The key table is read as the columns the select reads of it and the column saying whether the key is missing,
	// which the first cut partitions by, under a name none of those columns has (a table may hold any name).
	auto &table = inner->sources[key.expr->source];
	auto flags = std::unique_ptr<Select>(new Select());
	Source stored;
	stored.alias = table.alias;
	stored.table = table.table;
	flags->sources.push_back(std::move(stored));
	std::set<std::string> read;
	for (auto &column : ColumnsRead(*inner, key.expr->source)) {
		read.insert(LowerAscii(column));
		flags->projections.push_back({Expr::Column(0, column), column, true});
	}
	std::string missing = kMissing;
	for (size_t n = 1; read.count(LowerAscii(missing)); n++) {
		missing = std::string(kMissing) + "_" + std::to_string(n);
	}
	flags->projections.push_back(
	    {Expr::Make(ExprType::NOT, "", Expr::Make(ExprType::IS_NOT_NULL, "", Expr::Column(0, key.expr->column))),
	     missing, true});
	table.derived_select = std::move(flags);
	w.partition.push_back(Expr::Column(key.expr->source, missing));
	key.never_null = true;
	auto cut = inner->qualify[0]->Copy();
	for (auto &arg : cut->args) {
		if (arg->type == ExprType::WINDOW) {
			arg = std::move(outer_window);
			break;
		}
	}
	select.qualify.push_back(std::move(cut));
	Source rows;
	rows.alias = kCutRows;
	rows.derived_select = std::move(inner);
	select.sources.push_back(std::move(rows));
}

void Rewrite(Select &select, bool outermost) {
	if (select.qualify.empty()) {
		return;
	}
	std::vector<Expr *> cuts;
	size_t settled = 0;
	std::vector<Expr *> pending;
	for (auto &q : select.qualify) {
		pending.push_back(q.get());
	}
	while (!pending.empty()) {
		auto *c = pending.back();
		pending.pop_back();
		if (c->type == ExprType::AND) {
			for (auto &a : c->args) {
				pending.push_back(a.get());
			}
		} else {
			long rows = 0;
			auto *w = CutWindow(*c, rows);
			if (w && !w->order[0].descending) {
				// Ascending, missing keys are already the greatest as DuckDB reads the key (NULLS LAST): it keeps
				// each partition's best rows as it reads them without help.
				settled++;
			} else if (w && (rows == 1 || FewRowsPerPartitionUnlikely(select, *w))) {
				cuts.push_back(w);
			} else if (w) {
				return;
			}
		}
	}
	if (cuts.empty()) {
		return;
	}
	// Every row number the select reads at its own level must be one of the cuts.
	size_t numbered = 0;
	VisitSelectParts<Select>(
	    select, 0, [](Select &, size_t) {},
	    [&](Expr &e, size_t depth) {
		    if (depth == 0 && e.type == ExprType::WINDOW && e.text == "row_number") {
			    numbered++;
		    }
	    });
	if (numbered != cuts.size() + settled) {
		return;
	}
	if (outermost && cuts.size() == 1 && SplitFits(select, *cuts[0])) {
		SplitByMissing(select, *cuts[0]);
		return;
	}
	for (auto *w : cuts) {
		auto &key = w->order[0];
		key.expr = KeyMissingGreatest(std::move(key.expr));
		key.never_null = true;
	}
}

} // namespace

void RowNumberCutsByKeysNeverMissing(Select &root) {
	VisitSelectParts<Select>(
	    root, 0, [&root](Select &select, size_t) { Rewrite(select, &select == &root); }, [](Expr &, size_t) {});
}

} // namespace lumo
