// lumo: parser of the bracketed AST text. Iterative over the nesting so that deep input cannot exhaust the stack;
// every error names the byte offset and an excerpt of the text there.
#include "lumo/ast/node.hpp"

#include "lumo/common/error.hpp"

#include <cctype>

namespace lumo {

// Bounds-checked access for passes that expect a given shape. Child(2) on a node with two children
// throws and reports "expected at least 3". The returned node stays owned by this one.
const AstNode &AstNode::Child(size_t i) const {
	if (i >= children.size()) {
		ThrowInvalid("malformed AST: node of kind " + std::to_string(kind) + " at offset " + std::to_string(offset) +
		             " has " + std::to_string(children.size()) + " children, expected at least " +
		             std::to_string(i + 1));
	}
	return *children[i];
}

// Callers depend on this not returning: they read on as if the failed check had passed.
[[noreturn]] static void ParseError(const std::string &what, size_t pos, const std::string &text) {
	ThrowInvalid("malformed AST: " + what + " at offset " + std::to_string(pos) + " near \"" + Excerpt(text, pos) +
	             "\"");
}

// Accepts both cases and returns -1 for any other character, which PercentDecode tests for.
static int HexValue(char c) {
	if (c >= '0' && c <= '9') {
		return c - '0';
	}
	if (c >= 'A' && c <= 'F') {
		return c - 'A' + 10;
	}
	if (c >= 'a' && c <= 'f') {
		return c - 'a' + 10;
	}
	return -1;
}

// Decoded fields become names and literals in SQL and in messages: they must be well-formed UTF-8.
static bool IsValidUtf8(const std::string &s, bool allow_nul) {
	// No increment here: the body advances i by a whole sequence, so c is always a lead byte.
	for (size_t i = 0; i < s.size();) {
		auto c = static_cast<unsigned char>(s[i]);
		size_t extra;
		unsigned char low = 0x80, high = 0xBF; // allowed range of the first continuation byte
		if (c == 0 && !allow_nul) {
			return false; // a NUL byte would cut names short in C APIs
		} else if (c < 0x80) {
			extra = 0;
		} else if (c >= 0xC2 && c <= 0xDF) {
			// C0 and C1 are left out because they could only begin overlong two-byte forms.
			extra = 1;
		} else if (c >= 0xE0 && c <= 0xEF) {
			extra = 2;
			low = c == 0xE0 ? 0xA0 : 0x80; // no overlong forms
			high = c == 0xED ? 0x9F : 0xBF; // no surrogates
		} else if (c >= 0xF0 && c <= 0xF4) {
			extra = 3;
			low = c == 0xF0 ? 0x90 : 0x80;
			// F4 followed by more than 8F would lie beyond U+10FFFF, the last code point.
			high = c == 0xF4 ? 0x8F : 0xBF;
		} else {
			return false;
		}
		// i + extra is the index of the sequence's last byte, so a truncated sequence is refused
		// before s[i + k] is read.
		if (i + extra >= s.size() && extra > 0) {
			return false;
		}
		for (size_t k = 1; k <= extra; k++) {
			auto b = static_cast<unsigned char>(s[i + k]);
			if (k == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) {
				return false;
			}
		}
		i += extra + 1;
	}
	return true;
}

// Validation waits until the whole field is decoded, since one character may span several escapes:
// "%C3%A9" gives the bytes C3 A9, a single "é".
std::string PercentDecode(const std::string &field, size_t offset, const std::string &text, bool allow_nul) {
	std::string out;
	out.reserve(field.size());
	for (size_t i = 0; i < field.size(); i++) {
		if (field[i] != '%') {
			out += field[i];
			continue;
		}
		// An escape cut off by the end of the field, such as "%4", yields -1 here instead of
		// reading past it.
		int hi = i + 1 < field.size() ? HexValue(field[i + 1]) : -1;
		int lo = i + 2 < field.size() ? HexValue(field[i + 2]) : -1;
		if (hi < 0 || lo < 0) {
			ParseError("'%' not followed by two hex digits", offset + i, text);
		}
		out += static_cast<char>(hi * 16 + lo);
		// Together with the loop's own step this passes the whole escape, so output is not decoded
		// twice: "%2541" becomes "%41".
		i += 2;
	}
	if (!IsValidUtf8(out, allow_nul)) {
		ParseError(out.find('\0') != std::string::npos ? "a NUL byte in a name" : "field is not valid UTF-8 once decoded",
		           offset, text);
	}
	return out;
}

// Works on the still encoded text, so a comma or bracket inside a field must arrive escaped. An
// empty field returns pos unchanged.
static size_t ReadField(const std::string &text, size_t pos) {
	while (pos < text.size() && text[pos] != ',' && text[pos] != '[' && text[pos] != ']') {
		pos++;
	}
	return pos;
}

// The stack owns the open nodes, outermost first. In "[1,a,b[2,,]]" each '[' pushes a node with
// its fields; the first ']' moves node 2 into node 1's children, the second makes node 1 the root.
std::unique_ptr<AstNode> ParseAst(const std::string &text) {
	if (text.size() > MAX_AST_BYTES) {
		ThrowInvalid("AST text of " + std::to_string(text.size()) + " bytes exceeds the text length limit of " +
		             std::to_string(MAX_AST_BYTES) + " bytes");
	}
	std::vector<std::unique_ptr<AstNode>> stack;
	std::unique_ptr<AstNode> root;
	size_t pos = 0;
	size_t nodes = 0;
	while (true) {
		if (pos >= text.size()) {
			ParseError(stack.empty() ? "empty text" : "unexpected end of text (unclosed '[')", pos, text);
		}
		char c = text[pos];
		if (c == '[') {
			// This also bounds the recursion of Print and CopyAst over a parsed tree.
			if (stack.size() >= MAX_AST_DEPTH) {
				ParseError("nesting deeper than " + std::to_string(MAX_AST_DEPTH) + " levels", pos, text);
			}
			if (++nodes > MAX_AST_NODES) {
				ThrowInvalid("AST of more than " + std::to_string(MAX_AST_NODES) +
				             " nodes exceeds the node limit (at offset " + std::to_string(pos) + ")");
			}
			auto node = std::unique_ptr<AstNode>(new AstNode());
			node->offset = pos;
			pos++;
			size_t kind_start = pos;
			while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
				pos++;
			}
			if (pos == kind_start) {
				ParseError("expected a node kind", kind_start, text);
			}
			// "0" is a kind but "07" is not; at most four digits keeps std::stoul within range.
			if ((pos - kind_start > 1 && text[kind_start] == '0') || pos - kind_start > 4) {
				ParseError("invalid node kind", kind_start, text);
			}
			node->kind = static_cast<uint32_t>(std::stoul(text.substr(kind_start, pos - kind_start)));
			if (pos >= text.size() || text[pos] != ',') {
				ParseError("expected ',' after the node kind", pos, text);
			}
			pos++;
			size_t name_end = ReadField(text, pos);
			node->name = PercentDecode(text.substr(pos, name_end - pos), pos, text);
			pos = name_end;
			if (pos >= text.size() || text[pos] != ',') {
				ParseError("expected ',' after the name field", pos, text);
			}
			pos++;
			size_t value_end = ReadField(text, pos);
			// A constant's value may hold a NUL byte (a string value); the SQL writer spells it as chr(0).
			node->value = PercentDecode(text.substr(pos, value_end - pos), pos, text,
			                            node->kind == static_cast<uint32_t>(NodeKind::CONSTANT));
			pos = value_end;
			// The optional third comma is remembered so that printing reproduces it.
			if (pos < text.size() && text[pos] == ',') {
				node->comma = true;
				pos++;
			}
			stack.push_back(std::move(node));
			continue;
		}
		if (c == ']') {
			if (stack.empty()) {
				ParseError("unbalanced ']'", pos, text);
			}
			auto done = std::move(stack.back());
			stack.pop_back();
			pos++;
			// Closing the outermost node ends the loop, so anything after it, even a newline, is
			// trailing text.
			if (stack.empty()) {
				root = std::move(done);
				break;
			}
			stack.back()->children.push_back(std::move(done));
			continue;
		}
		ParseError(stack.empty() ? "expected '['" : "expected '[' or ']'", pos, text);
	}
	if (pos != text.size()) {
		ParseError("trailing text after the AST", pos, text);
	}
	return root;
}

std::string EncodeAstField(const std::string &field) {
	static const char *hex = "0123456789ABCDEF";
	std::string out;
	// Unsigned bytes keep c >> 4 within 0 to 15 as an index; ',' (2C) becomes "%2C".
	for (unsigned char c : field) {
		if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
			out += static_cast<char>(c);
		} else {
			out += '%';
			out += hex[c >> 4];
			out += hex[c & 15];
		}
	}
	return out;
}

static void Print(const AstNode &node, std::string &out, size_t depth) {
	if (depth > MAX_AST_DEPTH) {
		ThrowInvalid("internal error: AST deeper than the parser allows");
	}
	out += "[" + std::to_string(node.kind) + "," + EncodeAstField(node.name) + "," + EncodeAstField(node.value);
	if (node.comma) {
		out += ",";
	}
	for (auto &child : node.children) {
		Print(*child, out, depth + 1);
	}
	out += "]";
}

// Deep copy that shares no nodes with the source. Offsets are kept, so errors on the copy still
// point into the parsed text.
std::unique_ptr<AstNode> CopyAst(const AstNode &node) {
	auto copy = std::unique_ptr<AstNode>(new AstNode());
	copy->kind = node.kind;
	copy->name = node.name;
	copy->value = node.value;
	copy->comma = node.comma;
	copy->offset = node.offset;
	for (auto &child : node.children) {
		copy->children.push_back(CopyAst(*child));
	}
	return copy;
}

// Offsets are not printed, so the same expression written in two places gives equal text; the
// binder compares grouping keys this way.
std::string PrintAst(const AstNode &node) {
	std::string out;
	Print(node, out, 0);
	return out;
}

} // namespace lumo
