// lumo: IR pass; an arm of a filter's disjunction that alone reads a chain of lookups tests it as a semijoin (see the
// header).
#include "lumo/passes/or_semijoins.hpp"

#include "lumo/ir/visit.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace lumo {

using namespace ir;

namespace {

const size_t NONE = static_cast<size_t>(-1);

bool SameName(const std::string &a, const std::string &b) {
	return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
		       return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
	       });
}

bool OwnColumn(const Expr &e) {
	return e.type == ExprType::COLUMN && e.outer == 0;
}

//! The source a lookup hangs from: `i` is a stored table LEFT joined by its one unique key, equal to one column of
//! another source of the same select. NONE otherwise.
size_t LookupParent(const Select &select, size_t i) {
	auto &src = select.sources[i];
	if (src.join != JoinType::LEFT || src.table.empty() || src.derived_select || !src.derived_sql.empty() ||
	    !src.key_unique || src.key_columns.size() != 1 || !src.on) {
		return NONE;
	}
	auto &on = *src.on;
	if (on.type != ExprType::COMPARISON || on.text != "=" || on.args.size() != 2) {
		return NONE;
	}
	for (int k = 0; k < 2; k++) {
		auto &key = *on.args[k];
		auto &other = *on.args[1 - k];
		if (OwnColumn(key) && key.source == i && SameName(key.column, src.key_columns[0]) && OwnColumn(other) &&
		    other.source != i) {
			return other.source;
		}
	}
	return NONE;
}

//! Reads of each source of the select that `e` makes, `e` standing `depth` selects inside it.
void CountReads(const Expr &e, size_t depth, std::map<size_t, size_t> &reads) {
	VisitExprParts<const Select>(e, depth, [](const Select &, size_t) {}, [&](const Expr &x, size_t at) {
		if ((x.type == ExprType::COLUMN || x.entity_count) && x.outer == at) {
			reads[x.source]++;
		}
	});
}

//! `e`, a row-level condition of the select, in the terms of a select one further in whose sources are `inner`
//! (an old index to its new one); what `inner` does not hold is read from the select around.
void Reframe(Expr &e, const std::map<size_t, size_t> &inner) {
	if (e.type == ExprType::COLUMN) {
		if (e.outer > 0) {
			e.outer++;
		} else {
			auto at = inner.find(e.source);
			if (at == inner.end()) {
				e.outer = 1;
			} else {
				e.source = at->second;
			}
		}
	}
	for (auto &a : e.args) {
		Reframe(*a, inner);
	}
}

class ChainTester {
public:
	ChainTester(Select &select_p, const PlainNumberColumn &plain_number_p)
	    : select(select_p), plain_number(plain_number_p) {
	}

	//! Rewrites one arm; true when the select changed (its sources are then renumbered).
	bool RewriteOne() {
		for (auto &w : select.where) {
			if (Walk(w, false)) {
				return true;
			}
		}
		return false;
	}

private:
	Select &select;
	const PlainNumberColumn &plain_number;

	//! Whether `column` is one of the select's own stored table columns that holds plain numbers.
	bool PlainNumber(const Expr &column) const {
		if (!plain_number || column.type != ExprType::COLUMN || column.outer != 0 ||
		    column.source >= select.sources.size()) {
			return false;
		}
		auto &src = select.sources[column.source];
		return !src.table.empty() && src.derived_sql.empty() && !src.derived_select && plain_number(src.table, column.column);
	}

	//! `e` counts only for its truth, with no NOT above it; `arm`: `e` is an arm of a disjunction.
	bool Walk(std::unique_ptr<Expr> &e, bool arm) {
		if (arm && TryArm(e)) {
			return true;
		}
		if (e->type == ExprType::AND || e->type == ExprType::OR) {
			for (auto &a : e->args) {
				if (Walk(a, e->type == ExprType::OR)) {
					return true;
				}
			}
		}
		return false;
	}

	bool TryArm(std::unique_ptr<Expr> &arm) {
		// Only columns tested against constants: a test that cannot fail on the chain's rows no row reaches.
		auto is_column = [](const Expr &column) { return column.type == ExprType::COLUMN; };
		if (!ColumnsTestedAgainstConstants(*arm, is_column, [this](const Expr &column) { return PlainNumber(column); })) {
			return false;
		}
		std::map<size_t, size_t> arm_reads;
		CountReads(*arm, 0, arm_reads);
		std::vector<size_t> parent(select.sources.size(), NONE);
		for (size_t i = 1; i < select.sources.size(); i++) {
			parent[i] = LookupParent(select, i);
		}
		// The lookups the arm reads, and the lookups they hang from.
		std::set<size_t> chain;
		for (auto &r : arm_reads) {
			if (r.first < parent.size() && parent[r.first] != NONE) {
				chain.insert(r.first);
			}
		}
		for (bool grown = true; grown;) {
			grown = false;
			for (auto m : std::set<size_t>(chain)) {
				auto p = parent[m];
				if (p < parent.size() && parent[p] != NONE && chain.insert(p).second) {
					grown = true;
				}
			}
		}
		// Keep only the tables nothing else reads: not the projections, grouping, other filters, nor other joins.
		std::map<size_t, size_t> all_reads;
		VisitSelectExprs<const Select>(select, 0, [&](const Expr &x, size_t at) {
			if ((x.type == ExprType::COLUMN || x.entity_count) && x.outer == at) {
				all_reads[x.source]++;
			}
		});
		for (bool shrunk = true; shrunk;) {
			shrunk = false;
			std::map<size_t, size_t> inside = arm_reads;
			for (auto m : chain) {
				CountReads(*select.sources[m].on, 0, inside);
			}
			for (auto m : std::set<size_t>(chain)) {
				if (all_reads[m] != inside[m]) {
					chain.erase(m);
					shrunk = true;
				}
			}
		}
		size_t root = NONE;
		for (auto m : chain) {
			if (!chain.count(parent[m])) {
				if (root != NONE) {
					return false;
				}
				root = m;
			}
		}
		if (root == NONE) {
			return false;
		}
		// Where any table of the chain is missing, so is a last one: the arm must be never true there.
		for (auto m : chain) {
			bool last = true;
			for (auto c : chain) {
				last = last && parent[c] != m;
			}
			if (last && !NeverTrueWithoutRow(*arm, m)) {
				return false;
			}
		}
		std::map<size_t, size_t> inner;
		for (auto m : chain) {
			inner.emplace(m, inner.size());
		}
		// The root's join column IN (its keys that the chain joins and the arm holds for): a NULL where a plain
		// test would say false changes nothing, the arm counting only for its truth.
		auto test = std::unique_ptr<Select>(new Select());
		std::unique_ptr<Expr> joined_by;
		for (auto m : chain) {
			auto src = select.sources[m].Copy();
			auto on = std::move(src.on);
			if (m == root) {
				src.join = JoinType::FROM;
				for (int k = 0; k < 2; k++) {
					if (on->args[k]->source != m) {
						joined_by = on->args[k]->Copy();
					} else {
						test->projections.push_back({Expr::Column(inner.at(m), on->args[k]->column), "", false});
					}
				}
			} else {
				Reframe(*on, inner);
				src.join = JoinType::INNER;
				src.on = std::move(on);
			}
			test->sources.push_back(std::move(src));
		}
		auto condition = std::move(arm);
		Reframe(*condition, inner);
		test->where.push_back(std::move(condition));
		arm = Expr::Wrap(ExprType::IN_SUBQUERY, std::move(test));
		arm->args.push_back(std::move(joined_by));
		// The chain leaves the select's joins; the sources after it move down.
		std::vector<size_t> renumber(select.sources.size(), NONE);
		std::vector<Source> kept;
		for (size_t i = 0; i < select.sources.size(); i++) {
			if (!chain.count(i)) {
				renumber[i] = kept.size();
				kept.push_back(std::move(select.sources[i]));
			}
		}
		select.sources = std::move(kept);
		VisitSelectExprs<Select>(select, 0, [&](Expr &x, size_t at) {
			if ((x.type == ExprType::COLUMN || x.entity_count) && x.outer == at) {
				x.source = renumber[x.source];
			}
		});
		return true;
	}
};

} // namespace

void TestDisjunctionChainsAsSemijoins(Select &root, const PlainNumberColumn &plain_number) {
	VisitSelectParts<Select>(
	    root, 0,
	    [&](Select &select, size_t) {
		    if (!select.set_operator.empty() || select.sources.size() < 2) {
			    return;
		    }
		    ChainTester tester(select, plain_number);
		    while (tester.RewriteOne()) {
		    }
	    },
	    [](Expr &, size_t) {});
}

} // namespace lumo
