//===----------------------------------------------------------------------===//
// lumo: the pass that gives values of different decimal types a type that holds them all
//
// Where DuckDB takes one type for several values (COALESCE, greatest and least, the members of a set operation),
// it keeps the widest integer part and drops scale when both do not fit in 38 digits: a DECIMAL(38,0) beside 1.50
// gives DECIMAL(38,0), and 1.50 comes back as 2. This pass types the numbers that meet there and, where their
// integer digits and scale together pass 38, casts each to the type the result takes:
// - DECIMAL(38,S), S the largest scale, while that keeps at least 18 integer digits (every BIGINT): exact, and a
//   value beyond 38-S integer digits fails the cast with a clear error rather than losing digits;
// - DOUBLE past that.
// A value whose type the pass cannot tell leaves the meeting as DuckDB types it.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

#include <functional>
#include <string>

namespace lumo {

//! What a value's type says of the numbers it holds.
struct NumberKind {
	enum class Kind { UNKNOWN, EXACT, APPROXIMATE };
	Kind kind = Kind::UNKNOWN;
	//! EXACT: digits before and after the point (an integer type counts its largest value's digits).
	int integer_digits = 0;
	int scale = 0;
};

using ColumnNumberKind = std::function<NumberKind(const std::string &table, const std::string &column)>;

void CastWhereDecimalsMeet(ir::Select &root, const ColumnNumberKind &column_kind);

} // namespace lumo
