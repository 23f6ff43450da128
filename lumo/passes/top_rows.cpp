// lumo: IR pass; a row-number cut sorts by a key that is never missing, which DuckDB computes as it reads.
#include "lumo/passes/top_rows.hpp"

#include "lumo/ir/visit.hpp"

#include <algorithm>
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

void Rewrite(Select &select) {
	if (select.qualify.empty()) {
		return;
	}
	std::vector<Expr *> cuts;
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
			if (w && (rows == 1 || FewRowsPerPartitionUnlikely(select, *w))) {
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
	if (numbered != cuts.size()) {
		return;
	}
	for (auto *w : cuts) {
		auto &key = w->order[0];
		auto missing = Expr::Make(ExprType::NOT, "", Expr::Make(ExprType::IS_NOT_NULL, "", key.expr->Copy()));
		auto row = Expr::Make(ExprType::FUNCTION, "row", std::move(missing), std::move(key.expr));
		key.expr = std::move(row);
		key.never_null = true;
	}
}

} // namespace

void RowNumberCutsByKeysNeverMissing(Select &root) {
	VisitSelectParts<Select>(root, 0, [](Select &select, size_t) { Rewrite(select); }, [](Expr &, size_t) {});
}

} // namespace lumo
