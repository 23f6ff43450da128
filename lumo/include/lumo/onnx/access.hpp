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

#include <string>
#include <sys/stat.h>

namespace lumo {
namespace onnx {

inline bool BooleanSetting(duckdb::ClientContext &context, const char *name, bool fallback) {
	duckdb::Value value;
	if (!context.TryGetCurrentSetting(name, value) || value.IsNull()) {
		return fallback;
	}
	return value.GetValue<bool>();
}

//! Whether the caller's connection may read files and open libraries: DuckDB's enable_external_access.
inline bool ExternalAccessEnabled(duckdb::ClientContext &context) {
	return BooleanSetting(context, "enable_external_access", true);
}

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
	const std::string what = "lumo_onnxruntime_override_path";
	if (!ExternalAccessEnabled(context)) {
		ThrowInvalid(what + " cannot be set while enable_external_access is false");
	}
	if (BooleanSetting(context, "lock_configuration", false)) {
		ThrowInvalid(what + " cannot be set while the configuration is locked");
	}
	if (parameter.IsNull()) {
		return;
	}
	auto path = parameter.ToString();
	struct stat info;
	if (!path.empty() && (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))) {
		ThrowInvalid(what + " must name a regular file: " + Excerpt(path, 0, 200));
	}
}

} // namespace onnx
} // namespace lumo
