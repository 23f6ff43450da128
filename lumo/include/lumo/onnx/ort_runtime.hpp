//===----------------------------------------------------------------------===//
// lumo: ONNX Runtime, opened at run time
//
// lumo links no ONNX Runtime. The library of the installed onnxruntime package is opened on first use from the
// path the Python side sets after LOAD (lumo_onnxruntime_override_path), and reached through OrtGetApiBase. Only
// the frozen first version of the API table is requested, so any ONNX Runtime release serves. One environment
// lives for the whole process; every session runs on one thread, since DuckDB already runs queries in parallel.
//===----------------------------------------------------------------------===//
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace lumo {
namespace onnx {

//! True when an ONNX Runtime library can be opened from `path` (or the default search when empty) and offers the
//! API version lumo needs. Never throws.
bool RuntimeAvailable(const std::string &path);

//! A float32 tensor in row-major order.
struct FloatTensor {
	std::vector<int64_t> shape;
	std::vector<float> data;
};

//! Runs the model `model_bytes` on the named inputs x (FLOAT32 [rows, cols]) and edge_index (INT64 [2, E])
//! and returns its first output as float32. Throws a "lumo: " error for a missing runtime, an unreadable file or a
//! failed run; once `interrupted` (the caller's interrupt flag) is up, DuckDB's interrupted error is thrown at once
//! and the run, on a thread of its own that owns the inputs, is told to terminate and ends by itself.
FloatTensor RunGraphModel(const std::string &library_path, const std::string &model_bytes, const std::string &context,
                          std::vector<float> x, int64_t rows, int64_t cols, std::vector<int64_t> edge_index,
                          int64_t edge_count, const std::atomic<bool> &interrupted);

} // namespace onnx
} // namespace lumo
