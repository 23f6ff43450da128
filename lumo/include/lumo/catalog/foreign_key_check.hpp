//===----------------------------------------------------------------------===//
// lumo: lumo_register_fk, which judges the data present at call time before it records a key
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/functions/function_util.hpp"

namespace lumo {

void RegisterForeignKey(duckdb::ClientContext &context, const RowArgs &args);

} // namespace lumo
