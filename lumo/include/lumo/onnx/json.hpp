//===----------------------------------------------------------------------===//
// lumo: a small JSON reader for the feature encoder's configuration
//
// Lenient where Python's json module is: the bare tokens NaN, Infinity and -Infinity are numbers.
//===----------------------------------------------------------------------===//
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumo {
namespace onnx {

struct JsonValue {
	enum class Kind { NULL_VALUE, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };
	Kind kind = Kind::NULL_VALUE;
	bool boolean = false;
	double number = 0;
	std::string text;
	std::vector<JsonValue> items;
	//! Members in document order.
	std::vector<std::pair<std::string, JsonValue>> members;

	const JsonValue *Find(const std::string &key) const;
};

//! Parses `text`; a malformed document is refused with a "lumo: <context>: ..." error.
JsonValue ParseJson(const std::string &text, const std::string &context);

} // namespace onnx
} // namespace lumo
