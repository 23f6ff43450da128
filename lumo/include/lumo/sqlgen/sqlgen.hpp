//===----------------------------------------------------------------------===//
// lumo: SQL generation from the IR
//
// The only writer of SQL text. The top-level select begins with exactly "SELECT " and uses an upper-case " FROM ";
// every nested select writes its from keyword in lower case, so the top-level FROM is the last upper-case one.
// Every identifier is quoted; constants arrive already checked.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

#include <string>

namespace lumo {

std::string GenerateSql(const ir::Select &select);
//! The text of a select that will stand nested inside another: its from keyword in lower case.
std::string GenerateNestedSql(const ir::Select &select);

} // namespace lumo
