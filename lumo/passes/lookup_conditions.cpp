// lumo: IR pass; conditions on a LEFT-joined table's own columns are computed before the join (see the header).
#include "lumo/passes/lookup_conditions.hpp"

#include "lumo/common/sql_text.hpp"
#include "lumo/ir/visit.hpp"

#include <cctype>
#include <map>
#include <set>

namespace lumo {

using namespace ir;

namespace {

std::string Lower(const std::string &text) {
	std::string out = text;
	for (auto &c : out) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return out;
}

bool OwnColumn(const Expr &e, size_t source) {
	return e.type == ExprType::COLUMN && e.outer == 0 && e.source == source;
}

//! A column of `source` tested against settled constants, under NOT, AND and OR.
bool MovableShape(const Expr &e, size_t source) {
	return ColumnsTestedAgainstConstants(e, [&](const Expr &column) { return OwnColumn(column, source); });
}

bool ReadsOtherThan(const Expr &e, size_t source, const std::set<std::string> &keys) {
	if (OwnColumn(e, source) && !keys.count(Lower(e.column))) {
		return true;
	}
	for (auto &a : e.args) {
		if (ReadsOtherThan(*a, source, keys)) {
			return true;
		}
	}
	return false;
}

//! The columns of `source` of the select `depth` selects out that `e` or its subqueries read.
void ColumnsRead(const Expr &e, size_t source, size_t depth, std::map<std::string, std::string> &out) {
	VisitExprParts<const Select>(
	    e, depth, [](const Select &, size_t) {},
	    [&](const Expr &x, size_t at) {
		    if (x.type == ExprType::COLUMN && x.outer == at && x.source == source) {
			    out.emplace(Lower(x.column), x.column);
		    }
	    });
}

class ConditionMover {
public:
	ConditionMover(Select &select_p, size_t source_p) : select(select_p), source(source_p) {
		for (auto &p : select.projections) {
			grouped = grouped || HoldsOwnAggregate(*p.expr);
		}
		for (auto &h : select.having) {
			grouped = grouped || HoldsOwnAggregate(*h);
		}
		grouped = grouped || !select.group_by.empty() || select.rollup || !select.distinct_on.empty();
		if (select.sources[source].on) {
			ColumnsRead(*select.sources[source].on, source, 0, keys_read);
		}
		for (auto &k : keys_read) {
			keys.insert(k.first);
		}
		VisitSelectParts<const Select>(
		    select, 0, [](const Select &, size_t) {},
		    [&](const Expr &x, size_t at) {
			    if (x.type == ExprType::COLUMN && x.outer == at && x.source == source) {
				    taken.insert(Lower(x.column));
			    }
		    });
	}

	//! Moves what it can; true when the source became a derived table.
	bool Run() {
		for (auto &w : select.where) {
			Rewrite(w, true, true);
		}
		for (auto &p : select.projections) {
			Rewrite(p.expr, false, !grouped);
		}
		for (auto &h : select.having) {
			Rewrite(h, false, false);
		}
		if (moved.empty()) {
			return false;
		}
		BuildDerivedTable();
		return true;
	}

private:
	Select &select;
	size_t source;
	bool grouped = false;
	std::map<std::string, std::string> keys_read;
	std::set<std::string> keys;
	//! Every column of the source read anywhere: the moved conditions' names avoid them.
	std::set<std::string> taken;
	//! The moved conditions, in the derived table's own terms, and the names they are read by.
	std::vector<std::pair<std::unique_ptr<Expr>, std::string>> moved;

	//! `truth`: only whether `e` is true counts. `row_level`: `e` is computed on each joined row.
	void Rewrite(std::unique_ptr<Expr> &e, bool truth, bool row_level) {
		if (truth && row_level && MovableShape(*e, source) && ReadsOtherThan(*e, source, keys) &&
		    NeverTrueWithoutRow(*e, source)) {
			e = Expr::Column(source, NameFor(*e));
			return;
		}
		switch (e->type) {
		case ExprType::AND:
		case ExprType::OR:
			for (auto &a : e->args) {
				Rewrite(a, truth, row_level);
			}
			return;
		case ExprType::COALESCE:
			// COALESCE(c, FALSE) is true where c is, and false elsewhere.
			if (e->args.size() == 2 && e->args[1]->type == ExprType::CONSTANT && e->args[1]->text == "FALSE") {
				Rewrite(e->args[0], true, row_level);
				return;
			}
			for (auto &a : e->args) {
				Rewrite(a, false, row_level);
			}
			return;
		case ExprType::CASE_WHEN:
			Rewrite(e->args[0], true, row_level);
			Rewrite(e->args[1], false, row_level);
			return;
		case ExprType::AGGREGATE:
			for (auto &a : e->args) {
				Rewrite(a, false, true);
			}
			if (e->filter) {
				Rewrite(e->filter, true, true);
			}
			return;
		case ExprType::WINDOW:
			return; // computed over the rows after grouping: left as it is
		default:
			for (auto &a : e->args) {
				Rewrite(a, false, row_level);
			}
			return;
		}
	}

	std::string NameFor(const Expr &condition) {
		auto own = condition.Copy();
		Repoint(*own);
		for (auto &m : moved) {
			if (SameExpr(*m.first, *own)) {
				return m.second;
			}
		}
		std::string name;
		for (size_t n = moved.size() + 1; name.empty() || taken.count(name); n++) {
			name = "lumo_condition_" + std::to_string(n);
		}
		taken.insert(name);
		moved.emplace_back(std::move(own), name);
		return name;
	}

	void Repoint(Expr &e) {
		if (e.type == ExprType::COLUMN) {
			e.source = 0;
		}
		for (auto &a : e.args) {
			Repoint(*a);
		}
	}

	void BuildDerivedTable() {
		std::set<std::string> condition_names;
		for (auto &m : moved) {
			condition_names.insert(m.second);
		}
		// Every column still read of the source, here, in other joins' conditions and in correlated subqueries.
		std::map<std::string, std::string> carried;
		VisitSelectParts<const Select>(
		    select, 0, [](const Select &, size_t) {},
		    [&](const Expr &x, size_t at) {
			    if (x.type == ExprType::COLUMN && x.outer == at && x.source == source &&
			        !(at == 0 && condition_names.count(x.column))) {
				    carried.emplace(Lower(x.column), x.column);
			    }
		    });
		auto &src = select.sources[source];
		auto derived = std::unique_ptr<Select>(new Select());
		Source table;
		table.alias = src.alias;
		table.table = src.table;
		table.key_columns = src.key_columns;
		table.key_unique = src.key_unique;
		table.key_not_null = src.key_not_null;
		derived->sources.push_back(std::move(table));
		for (auto &c : carried) {
			derived->projections.push_back({Expr::Column(0, c.second), c.second, true});
		}
		for (auto &m : moved) {
			derived->projections.push_back({std::move(m.first), m.second, true});
		}
		src.derived_select = std::move(derived);
	}
};

void MoveConditions(Select &select) {
	if (!select.set_operator.empty()) {
		return;
	}
	for (size_t i = 0; i < select.sources.size(); i++) {
		auto &src = select.sources[i];
		if (src.join != JoinType::LEFT || src.table.empty() || src.derived_select || !src.derived_sql.empty()) {
			continue;
		}
		ConditionMover(select, i).Run();
	}
}

} // namespace

void TestLookupConditionsBeforeJoin(Select &root) {
	VisitSelectParts<Select>(root, 0, [](Select &select, size_t) { MoveConditions(select); }, [](Expr &, size_t) {});
}

} // namespace lumo
