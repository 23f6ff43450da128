// lumo: IR pass; a row-number cut sorts by a key that is never missing, which DuckDB computes as it reads.
#include "lumo/passes/top_rows.hpp"

#include "lumo/ir/visit.hpp"

#include <vector>

namespace lumo {

using namespace ir;

namespace {

//! The row-number window that `c` cuts to each partition's first row (`w <= 1`, `w < 2`, `w = 1`, or the same
//! written the other way round) when the window sorts by one key of its own that may be missing; else null.
//! Only the first row: for more, DuckDB keeps a heap per partition, which over many small partitions (the best
//! three orders of each customer) is slower than sorting them.
Expr *CutWindow(Expr &c) {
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
		auto &n = c.args[1 - side]->text;
		if ((op == "=" && n == "1") || (n == "1" && op == (side == 0 ? "<=" : ">=")) ||
		    (n == "2" && op == (side == 0 ? "<" : ">"))) {
			return &w;
		}
	}
	return nullptr;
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
		} else if (auto *w = CutWindow(*c)) {
			cuts.push_back(w);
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
