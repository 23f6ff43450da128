// lumo: the key-only join elimination of rule bodies (see eliminate.hpp).
#include "lumo/datalog/eliminate.hpp"

#include "lumo/common/sql_text.hpp"

namespace lumo {
namespace datalog {

using namespace ir;

namespace {

//! Calls fn(expr, depth) for every expression of a select and of its subqueries; depth counts subquery levels.
void VisitSelect(Select &select, size_t depth, const std::function<void(std::unique_ptr<Expr> &, size_t)> &fn);

void VisitExpr(std::unique_ptr<Expr> &expr, size_t depth,
               const std::function<void(std::unique_ptr<Expr> &, size_t)> &fn) {
	if (!expr) {
		return;
	}
	fn(expr, depth);
	for (auto &a : expr->args) {
		VisitExpr(a, depth, fn);
	}
	VisitExpr(expr->filter, depth, fn);
	for (auto &p : expr->partition) {
		VisitExpr(p, depth, fn);
	}
	for (auto &o : expr->order) {
		VisitExpr(o.expr, depth, fn);
	}
	if (expr->subquery) {
		VisitSelect(*expr->subquery, depth + 1, fn);
	}
}

void VisitSelect(Select &select, size_t depth, const std::function<void(std::unique_ptr<Expr> &, size_t)> &fn) {
	for (auto &src : select.sources) {
		VisitExpr(src.on, depth, fn);
	}
	for (auto &e : select.where) {
		VisitExpr(e, depth, fn);
	}
	for (auto &p : select.projections) {
		VisitExpr(p.expr, depth, fn);
	}
	for (auto &e : select.group_by) {
		VisitExpr(e, depth, fn);
	}
	for (auto &e : select.having) {
		VisitExpr(e, depth, fn);
	}
	for (auto &e : select.qualify) {
		VisitExpr(e, depth, fn);
	}
	for (auto &o : select.order_by) {
		VisitExpr(o.expr, depth, fn);
	}
	for (auto &m : select.members) {
		VisitSelect(*m, depth, fn);
	}
}

bool IsColumnOf(const Expr &e, size_t source, size_t depth) {
	return e.type == ExprType::COLUMN && e.source == source && e.outer == depth;
}

//! The equality `S.key = X.col` among the conjuncts of `expr`, as a pointer to its slot.
std::unique_ptr<Expr> *FindEquality(std::unique_ptr<Expr> &expr, size_t s, const std::string &key, size_t &x,
                                    std::string &column) {
	if (!expr) {
		return nullptr;
	}
	if (expr->type == ExprType::AND) {
		for (auto &a : expr->args) {
			if (auto found = FindEquality(a, s, key, x, column)) {
				return found;
			}
		}
		return nullptr;
	}
	if (expr->type != ExprType::COMPARISON || expr->text != "=" || expr->args.size() != 2) {
		return nullptr;
	}
	for (int side = 0; side < 2; side++) {
		auto &mine = *expr->args[side];
		auto &other = *expr->args[1 - side];
		if (IsColumnOf(mine, s, 0) && EqualsIgnoreCase(mine.column, key) && other.type == ExprType::COLUMN &&
		    other.outer == 0 && other.source != s) {
			x = other.source;
			column = other.column;
			return &expr;
		}
	}
	return nullptr;
}

bool TryEliminate(Select &select, size_t s, const KeyOfTable &key_of, const Covers &covers) {
	auto &src = select.sources[s];
	if (!src.derived_sql.empty() || src.join == JoinType::LEFT) {
		return false;
	}
	auto key = key_of(src.table);
	if (key.empty()) {
		return false;
	}
	// Every read of the source must be its key.
	bool key_only = true;
	VisitSelect(select, 0, [&](std::unique_ptr<Expr> &e, size_t depth) {
		if (IsColumnOf(*e, s, depth) && !EqualsIgnoreCase(e->column, key)) {
			key_only = false;
		}
	});
	if (!key_only) {
		return false;
	}
	size_t x = 0;
	std::string column;
	std::unique_ptr<Expr> *equality = nullptr;
	for (auto &w : select.where) {
		if ((equality = FindEquality(w, s, key, x, column))) {
			break;
		}
	}
	for (size_t i = 0; !equality && i < select.sources.size(); i++) {
		if (select.sources[i].join == JoinType::INNER) {
			equality = FindEquality(select.sources[i].on, s, key, x, column);
		}
	}
	if (!equality) {
		return false;
	}
	auto &bridge = select.sources[x];
	if (!bridge.derived_sql.empty() || bridge.join == JoinType::LEFT || !covers(bridge.table, column, src.table, key)) {
		return false;
	}
	// Read the key from the bridge instead; the equality becomes the bridge value's presence.
	*equality = Expr::Make(ExprType::IS_NOT_NULL, "", Expr::Column(x, column));
	VisitSelect(select, 0, [&](std::unique_ptr<Expr> &e, size_t depth) {
		if (IsColumnOf(*e, s, depth)) {
			auto outer = e->outer;
			e = Expr::Column(x, column);
			e->outer = outer;
		}
	});
	auto on = std::move(src.on);
	select.sources.erase(select.sources.begin() + static_cast<std::ptrdiff_t>(s));
	VisitSelect(select, 0, [&](std::unique_ptr<Expr> &e, size_t depth) {
		if (e->type == ExprType::COLUMN && e->outer == depth && e->source > s) {
			e->source--;
		}
	});
	if (on) {
		// on was written before the renumbering walk; renumber it too.
		VisitExpr(on, 0, [&](std::unique_ptr<Expr> &e, size_t depth) {
			if (e->type == ExprType::COLUMN && e->outer == depth && e->source > s) {
				e->source--;
			}
		});
		select.where.push_back(std::move(on));
	}
	if (!select.sources.empty() && select.sources[0].join != JoinType::FROM) {
		if (select.sources[0].on) {
			select.where.push_back(std::move(select.sources[0].on));
		}
		select.sources[0].join = JoinType::FROM;
	}
	// The bridge may come after a join whose condition read the eliminated source: that condition now names a
	// source not yet in scope. An inner join's condition holds as well in WHERE.
	for (size_t i = 0; i < select.sources.size(); i++) {
		auto &joined = select.sources[i];
		if (joined.join != JoinType::INNER || !joined.on) {
			continue;
		}
		bool reads_later = false;
		VisitExpr(joined.on, 0, [&](std::unique_ptr<Expr> &e, size_t depth) {
			if (e->type == ExprType::COLUMN && e->outer == depth && e->source > i) {
				reads_later = true;
			}
		});
		if (reads_later) {
			select.where.push_back(std::move(joined.on));
			joined.on = nullptr;
		}
	}
	return true;
}

} // namespace

void EliminateKeyOnlyJoins(Select &select, const KeyOfTable &key_of, const Covers &covers) {
	if (!select.set_operator.empty()) {
		return;
	}
	bool changed = true;
	while (changed) {
		changed = false;
		for (size_t s = 0; s < select.sources.size() && !changed; s++) {
			changed = TryEliminate(select, s, key_of, covers);
		}
	}
}

} // namespace datalog
} // namespace lumo
