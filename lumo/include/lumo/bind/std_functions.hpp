//===----------------------------------------------------------------------===//
// lumo: the standard library's function names
//
// One table maps every std function name the library sends to the DuckDB SQL it compiles to, with its argument
// count and the form of its arguments. A name that is not in the table is refused.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ast/node.hpp"
#include "lumo/ir/ir.hpp"

#include <functional>
#include <memory>

namespace lumo {

//! Binds one argument node as a value (a checked literal or a compiled expression).
using StdArgumentBinder = std::function<std::unique_ptr<ir::Expr>(const AstNode &)>;

//! The IR of a call `[6,<name>,,args...]` of a std function; refuses unknown names, wrong argument counts and
//! arguments of the wrong form with a "lumo: " error.
std::unique_ptr<ir::Expr> BindStdFunction(const AstNode &call, const StdArgumentBinder &bind_value);

} // namespace lumo
