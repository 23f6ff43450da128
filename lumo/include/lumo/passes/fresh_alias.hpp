//===----------------------------------------------------------------------===//
// lumo: fresh aliases for the sources a pass adds
//
// A pass that joins a new derived table to a select names it with an alias no select of the query uses yet (DuckDB
// compares aliases without regard to case).
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"
#include "lumo/ir/visit.hpp"

#include <set>
#include <string>

namespace lumo {

class FreshAliases {
public:
	//! Knows every alias of a source of `root` or of a select inside it.
	explicit FreshAliases(const ir::Select &root) {
		auto aliases = [&](const ir::Select &select, size_t) {
			for (auto &src : select.sources) {
				taken.insert(Lower(src.alias));
			}
		};
		ir::VisitSelectParts<const ir::Select>(root, 0, aliases, [](const ir::Expr &, size_t) {});
	}

	//! `prefix_1`, `prefix_2`, ...: the first one not taken, which is then taken.
	std::string Next(const std::string &prefix) {
		for (size_t i = 1;; i++) {
			auto alias = prefix + "_" + std::to_string(i);
			if (taken.insert(Lower(alias)).second) {
				return alias;
			}
		}
	}

private:
	std::set<std::string> taken;

	static std::string Lower(std::string s) {
		for (auto &c : s) {
			if (c >= 'A' && c <= 'Z') {
				c = static_cast<char>(c - 'A' + 'a');
			}
		}
		return s;
	}
};

} // namespace lumo
