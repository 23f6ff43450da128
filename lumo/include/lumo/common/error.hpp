//===----------------------------------------------------------------------===//
// lumo: error helpers
//
// Every message a user can see begins "lumo: ". The helpers below choose the DuckDB exception type by the phase
// that found the fault, so the prefix and the type are decided in one place.
//===----------------------------------------------------------------------===//
#pragma once

#include <string>

namespace lumo {

//! A bad argument, malformed AST or mapping text: DuckDB's invalid-input error.
[[noreturn]] void ThrowInvalid(const std::string &message);
//! A fault found while binding a query against the catalog (unknown concept or member, unbound variable).
[[noreturn]] void ThrowBinder(const std::string &message);

//! At most `max_len` bytes of `text`, with an ellipsis when cut, so that a message never echoes megabytes.
std::string Excerpt(const std::string &text, size_t offset = 0, size_t max_len = 60);

} // namespace lumo
