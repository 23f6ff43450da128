// lumo: the key-only join elimination of rule bodies (see eliminate.hpp).
#include "lumo/datalog/eliminate.hpp"

#include "lumo/common/sql_text.hpp"

#include <algorithm>
#include <functional>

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
	if (bridge.join == JoinType::LEFT || bridge.derived_select) {
		return false;
	}
	if (!bridge.derived_sql.empty()) {
		// A derived table's column names the entity when it holds only keys of the source's table, each the key of
		// one row there.
		bool names = false;
		for (auto &keys : bridge.keys_of) {
			names = names || (EqualsIgnoreCase(keys.column, column) && EqualsIgnoreCase(keys.table, src.table) &&
			                  EqualsIgnoreCase(keys.key, key));
		}
		if (!names || !src.key_unique) {
			return false;
		}
	} else if (!covers(bridge.table, column, src.table, key)) {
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

void PlaceJoinConditions(Select &select) {
	if (!select.set_operator.empty() || select.sources.size() < 2) {
		return;
	}
	bool reorder = true;
	for (auto &src : select.sources) {
		reorder = reorder && src.join != JoinType::LEFT && !src.derived_select;
	}
	// Every inner condition, ON or WHERE, as one list of conjuncts.
	std::vector<std::unique_ptr<Expr>> conjuncts;
	std::function<void(std::unique_ptr<Expr> &)> flatten = [&](std::unique_ptr<Expr> &e) {
		if (e && e->type == ExprType::AND) {
			for (auto &a : e->args) {
				flatten(a);
			}
		} else if (e) {
			conjuncts.push_back(std::move(e));
		}
	};
	for (auto &w : select.where) {
		flatten(w);
	}
	select.where.clear();
	if (reorder) {
		for (auto &src : select.sources) {
			flatten(src.on);
			src.on = nullptr;
		}
	}
	// The two sources an equality of columns joins, or false.
	auto joins = [&](const Expr &c, size_t &a, size_t &b) {
		if (c.type != ExprType::COMPARISON || c.text != "=" || c.args.size() != 2) {
			return false;
		}
		auto &l = *c.args[0];
		auto &r = *c.args[1];
		if (l.type != ExprType::COLUMN || r.type != ExprType::COLUMN || l.outer != 0 || r.outer != 0 ||
		    l.source == r.source || l.source >= select.sources.size() || r.source >= select.sources.size()) {
			return false;
		}
		a = l.source;
		b = r.source;
		return true;
	};
	if (reorder) {
		// Each next source one that an equality joins to those before it, when there is one.
		size_t n = select.sources.size();
		std::vector<size_t> order = {0};
		std::vector<bool> placed(n, false);
		placed[0] = true;
		while (order.size() < n) {
			size_t next = n;
			for (size_t i = 1; i < n && next == n; i++) {
				if (placed[i]) {
					continue;
				}
				for (auto &c : conjuncts) {
					size_t a, b;
					if (joins(*c, a, b) && ((a == i && placed[b]) || (b == i && placed[a]))) {
						next = i;
						break;
					}
				}
			}
			for (size_t i = 1; i < n && next == n; i++) {
				next = placed[i] ? n : i;
			}
			placed[next] = true;
			order.push_back(next);
		}
		std::vector<size_t> new_index(n);
		std::vector<Source> sources;
		for (size_t i = 0; i < n; i++) {
			new_index[order[i]] = i;
			sources.push_back(std::move(select.sources[order[i]]));
		}
		select.sources = std::move(sources);
		auto renumber = [&](std::unique_ptr<Expr> &e, size_t depth) {
			if (e->type == ExprType::COLUMN && e->outer == depth && e->source < n) {
				e->source = new_index[e->source];
			}
		};
		VisitSelect(select, 0, renumber);
		for (auto &d : select.distinct_on) {
			VisitExpr(d, 0, renumber);
		}
		for (auto &c : conjuncts) {
			VisitExpr(c, 0, renumber);
		}
	}
	// Comma-separated sources would scope a later ON to the one table beside it: cross joins say the same rows.
	for (size_t i = 1; i < select.sources.size(); i++) {
		if (select.sources[i].join == JoinType::FROM || (reorder && select.sources[i].join == JoinType::INNER)) {
			select.sources[i].join = JoinType::CROSS;
		}
	}
	select.sources[0].join = JoinType::FROM;
	for (auto &c : conjuncts) {
		size_t a = 0, b = 0;
		if (!joins(*c, a, b) || select.sources[std::max(a, b)].join == JoinType::LEFT) {
			select.where.push_back(std::move(c));
			continue;
		}
		auto &target = select.sources[std::max(a, b)];
		if (target.on) {
			auto both = Expr::Make(ExprType::AND, "");
			both->args.push_back(std::move(target.on));
			both->args.push_back(std::move(c));
			target.on = std::move(both);
		} else {
			target.on = std::move(c);
		}
		target.join = JoinType::INNER;
	}
}

} // namespace datalog
} // namespace lumo
