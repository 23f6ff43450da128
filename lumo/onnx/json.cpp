// lumo: a small JSON reader (see json.hpp).
#include "lumo/onnx/json.hpp"

#include "lumo/common/error.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace lumo {
namespace onnx {

// Parses JSON text into a tree of JsonValue and looks up members in it. ParseJson builds a Reader
// over the text; Document reads one value and rejects trailing text, while Value calls itself for
// nested arrays and objects and String decodes quoted text. The reading methods share one cursor,
// pos, and move it past what they consume, so they have to run in text order. Errors leave through
// Fail, which throws with the cursor's offset. Find scans in text order: of two members with the
// same name it returns the first, and nullptr when there is none.
const JsonValue *JsonValue::Find(const std::string &key) const {
	for (auto &member : members) {
		if (member.first == key) {
			return &member.second;
		}
	}
	return nullptr;
}

namespace {

class Reader {
public:
	Reader(const std::string &text_p, const std::string &context_p) : text(text_p), context(context_p) {
	}

	JsonValue Document() {
		auto value = Value(0);
		Space();
		if (pos != text.size()) {
			Fail("unexpected text after the document");
		}
		return value;
	}

private:
	// Both strings are held by reference, so they must outlive the Reader.
	const std::string &text;
	const std::string &context;
	size_t pos = 0;

	[[noreturn]] void Fail(const std::string &what) {
		ThrowInvalid(context + ": malformed JSON at offset " + std::to_string(pos) + ": " + what);
	}

	void Space() {
		while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
			pos++;
		}
	}

	// compare clamps n to what is left of the text, so a word cut off by the end just does not
	// match. pos moves only on a match, which lets Value try one word after another.
	bool Word(const char *word) {
		size_t n = std::char_traits<char>::length(word);
		if (text.compare(pos, n, word) == 0) {
			pos += n;
			return true;
		}
		return false;
	}

	JsonValue Value(int depth) {
		// Bounds the recursion, and with it the stack. The outermost value has depth 0; an array
		// at depth 64 may still be empty, but an item in it would have depth 65 and fails.
		if (depth > 64) {
			Fail("nested too deeply");
		}
		Space();
		if (pos >= text.size()) {
			Fail("unexpected end");
		}
		JsonValue value;
		char c = text[pos];
		if (c == '{') {
			value.kind = JsonValue::Kind::OBJECT;
			pos++;
			Space();
			if (pos < text.size() && text[pos] == '}') {
				pos++;
				return value;
			}
			while (true) {
				Space();
				if (pos >= text.size() || text[pos] != '"') {
					Fail("expected a member name");
				}
				auto key = String();
				Space();
				if (pos >= text.size() || text[pos] != ':') {
					Fail("expected ':'");
				}
				pos++;
				value.members.emplace_back(std::move(key), Value(depth + 1));
				Space();
				if (pos < text.size() && text[pos] == ',') {
					pos++;
					continue;
				}
				if (pos < text.size() && text[pos] == '}') {
					pos++;
					return value;
				}
				Fail("expected ',' or '}'");
			}
		}
		if (c == '[') {
			value.kind = JsonValue::Kind::ARRAY;
			pos++;
			Space();
			if (pos < text.size() && text[pos] == ']') {
				pos++;
				return value;
			}
			while (true) {
				// A comma must be followed by a value: in [1,] the bracket reaches the number scan
				// of Value and fails there.
				value.items.push_back(Value(depth + 1));
				Space();
				if (pos < text.size() && text[pos] == ',') {
					pos++;
					continue;
				}
				if (pos < text.size() && text[pos] == ']') {
					pos++;
					return value;
				}
				Fail("expected ',' or ']'");
			}
		}
		if (c == '"') {
			value.kind = JsonValue::Kind::STRING;
			value.text = String();
			return value;
		}
		if (Word("true") || Word("false")) {
			value.kind = JsonValue::Kind::BOOLEAN;
			// pos is already past the word, so its last two letters tell which one matched: true
			// ends in "ue", false in "se".
			value.boolean = text[pos - 1] == 'e' && text[pos - 2] == 'u';
			return value;
		}
		if (Word("null")) {
			return value;
		}
		value.kind = JsonValue::Kind::NUMBER;
		if (Word("NaN")) {
			value.number = std::numeric_limits<double>::quiet_NaN();
		} else if (Word("Infinity")) {
			value.number = std::numeric_limits<double>::infinity();
		} else if (Word("-Infinity")) {
			value.number = -std::numeric_limits<double>::infinity();
		} else {
			// Signed infinity has to be tried before this scan, which would take its minus sign
			// alone as a number.
			size_t start = pos;
			while (pos < text.size() && std::string("+-0123456789.eE").find(text[pos]) != std::string::npos) {
				pos++;
			}
			if (start == pos) {
				Fail("unexpected character");
			}
			auto token = text.substr(start, pos - start);
			char *end = nullptr;
			value.number = std::strtod(token.c_str(), &end);
			// strtod must have used the whole token: for 1.2.3 it stops before ".3", so end is not
			// at the terminator.
			if (!end || *end != '\0') {
				Fail("bad number");
			}
		}
		return value;
	}

	// Writes a code point as one to four bytes, six bits in each continuation byte: 0x20AC becomes
	// E2 82 AC.
	void AppendUtf8(std::string &out, uint32_t cp) {
		if (cp < 0x80) {
			out += static_cast<char>(cp);
		} else if (cp < 0x800) {
			out += static_cast<char>(0xC0 | (cp >> 6));
			out += static_cast<char>(0x80 | (cp & 0x3F));
		} else if (cp < 0x10000) {
			out += static_cast<char>(0xE0 | (cp >> 12));
			out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
			out += static_cast<char>(0x80 | (cp & 0x3F));
		} else {
			out += static_cast<char>(0xF0 | (cp >> 18));
			out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
			out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
			out += static_cast<char>(0x80 | (cp & 0x3F));
		}
	}

	uint32_t Hex4() {
		if (pos + 4 > text.size()) {
			Fail("short \\u escape");
		}
		uint32_t cp = 0;
		for (int i = 0; i < 4; i++) {
			char h = text[pos++];
			cp <<= 4;
			if (h >= '0' && h <= '9') {
				cp |= static_cast<uint32_t>(h - '0');
			} else if (h >= 'a' && h <= 'f') {
				cp |= static_cast<uint32_t>(h - 'a' + 10);
			} else if (h >= 'A' && h <= 'F') {
				cp |= static_cast<uint32_t>(h - 'A' + 10);
			} else {
				Fail("bad \\u escape");
			}
		}
		return cp;
	}

	std::string String() {
		pos++; // opening quote
		std::string out;
		while (true) {
			if (pos >= text.size()) {
				Fail("unterminated string");
			}
			char c = text[pos++];
			if (c == '"') {
				return out;
			}
			if (c != '\\') {
				out += c;
				continue;
			}
			if (pos >= text.size()) {
				Fail("unterminated escape");
			}
			char e = text[pos++];
			switch (e) {
			case '"':
			case '\\':
			case '/':
				out += e;
				break;
			case 'b':
				out += '\b';
				break;
			case 'f':
				out += '\f';
				break;
			case 'n':
				out += '\n';
				break;
			case 'r':
				out += '\r';
				break;
			case 't':
				out += '\t';
				break;
			case 'u': {
				uint32_t cp = Hex4();
				// Code points above 0xFFFF are written as two escapes. For D83D and DE00 the sum
				// below is 0x10000 + 0xF400 + 0x200 = 0x1F600. The length test leaves room for a
				// whole second escape before it is looked at.
				if (cp >= 0xD800 && cp < 0xDC00 && pos + 6 <= text.size() && text[pos] == '\\' && text[pos + 1] == 'u') {
					size_t save = pos;
					pos += 2;
					uint32_t low = Hex4();
					if (low >= 0xDC00 && low < 0xE000) {
						cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
					} else {
						// The second escape is not the other half of a pair: step back so that the
						// main loop decodes it on its own.
						pos = save;
					}
				}
				AppendUtf8(out, cp);
				break;
			}
			default:
				Fail("bad escape");
			}
		}
	}
};

} // namespace

JsonValue ParseJson(const std::string &text, const std::string &context) {
	Reader reader(text, context);
	return reader.Document();
}

} // namespace onnx
} // namespace lumo
