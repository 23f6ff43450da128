//===----------------------------------------------------------------------===//
// lumo: what the inference and tabular functions may touch
//
// They read model files and open the ONNX Runtime library only while DuckDB's external access is on, and they read
// their input rows on a connection of their own, so inside an explicit transaction (whose uncommitted writes that
// connection cannot see) they refuse rather than answer from other data than the caller's statement would read.
// Both refusals come first while binding and are binder errors, which DuckDB does not let abort the caller's
// transaction: a refused call leaves it usable with its uncommitted work.
//===----------------------------------------------------------------------===//
#pragma once

#include "duckdb.hpp"
#include "lumo/common/error.hpp"
#include "lumo/common/library_loader.hpp"

#include <string>

namespace lumo {
namespace onnx {

using ::lumo::ExternalAccessEnabled;

//! Refuses, naming no path, when external access is off.
inline void RequireExternalAccess(duckdb::ClientContext &context, const std::string &fn) {
	if (!ExternalAccessEnabled(context)) {
		ThrowBinder(fn + " reads a model file, which is not allowed while enable_external_access is false");
	}
}

//! Refuses inside an explicit transaction: the inputs are read on a connection of the function's own.
inline void RefuseInsideTransaction(duckdb::ClientContext &context, const std::string &fn) {
	if (!context.transaction.IsAutoCommit()) {
		ThrowBinder(fn + " cannot run inside an open transaction: it reads its input on a connection of its own, "
		                 "which does not see the transaction's uncommitted writes; run it after COMMIT or ROLLBACK");
	}
}

//! The check of SET lumo_onnxruntime_override_path: a library path may be chosen only while external access is on
//! and the configuration unlocked, and it must name a regular file (empty: the default search).
inline void CheckRuntimePathSetting(duckdb::ClientContext &context, duckdb::SetScope, duckdb::Value &parameter) {
	CheckLibraryPathSetting(context, "lumo_onnxruntime_override_path", parameter);
}

} // namespace onnx
} // namespace lumo
