//===----------------------------------------------------------------------===//
// lumo: the model files the inference functions are given
//
// A model path is text without NUL characters naming a regular file (never a link, device or other special file) of
// at most 2 GiB, the most protobuf ONNX Runtime parses. A file that is not to be run is checked for the form of an
// ONNX model instead: a serialised ModelProto whose every top-level field is one the format defines, with its wire
// type, inside the file, an IR version the format has defined, a graph and, from IR version 3 on, an operator set.
//===----------------------------------------------------------------------===//
#pragma once

#include <string>

namespace lumo {
namespace onnx {

//! The bytes of the model file at `path`.
std::string ReadModelFile(const std::string &path, const std::string &context);

//! Refuses, with a "lumo: " error, a model file at `path` that is not an ONNX model; reads only its fields' heads.
void CheckModelFormat(const std::string &path, const std::string &context);

} // namespace onnx
} // namespace lumo
