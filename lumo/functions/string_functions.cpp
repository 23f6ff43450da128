// lumo: string functions the standard library needs and DuckDB does not have.
#include "lumo/functions/function_util.hpp"

#include "duckdb/common/vector_operations/binary_executor.hpp"
#include "duckdb/common/vector_operations/unary_executor.hpp"

#include <algorithm>
#include <vector>

namespace lumo {

using namespace duckdb;

namespace {

//! The American Soundex digit of an ASCII letter (lower case), '0' for the vowels and y, 0 for h and w, which
//! neither code nor separate.
char SoundexDigit(char c) {
	switch (c) {
	case 'b': case 'f': case 'p': case 'v':
		return '1';
	case 'c': case 'g': case 'j': case 'k': case 'q': case 's': case 'x': case 'z':
		return '2';
	case 'd': case 't':
		return '3';
	case 'l':
		return '4';
	case 'm': case 'n':
		return '5';
	case 'r':
		return '6';
	case 'h': case 'w':
		return 0;
	default:
		return '0';
	}
}

bool IsAsciiLetter(unsigned char c) {
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char Lower(unsigned char c) {
	return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
}

//! The four-character code: the first letter, then the digits of the letters after it, a run of one digit coded
//! once (also across h and w, and including the first letter), vowels separating runs; padded with zeros. Characters
//! other than ASCII letters are skipped; a text without letters gives the empty string.
std::string Soundex(const char *data, idx_t size) {
	std::string code;
	char last = 0;
	for (idx_t i = 0; i < size && code.size() < 4; i++) {
		auto c = static_cast<unsigned char>(data[i]);
		if (!IsAsciiLetter(c)) {
			continue;
		}
		auto lower = Lower(c);
		auto digit = SoundexDigit(lower);
		if (code.empty()) {
			code.push_back(char(lower - 'a' + 'A'));
			last = digit;
			continue;
		}
		if (digit == 0) {
			continue;
		}
		if (digit != '0' && digit != last) {
			code.push_back(digit);
		}
		last = digit;
	}
	if (!code.empty()) {
		code.resize(4, '0');
	}
	return code;
}

void SoundexFunction(DataChunk &args, ExpressionState &, Vector &result) {
	UnaryExecutor::Execute<string_t, string_t>(args.data[0], result, args.size(), [&](string_t input) {
		return StringVector::AddString(result, Soundex(input.GetData(), input.GetSize()));
	});
}

//! The code points of a UTF-8 text, which DuckDB guarantees valid: a lead byte tells how many bytes follow it.
std::vector<uint32_t> CodePoints(string_t text) {
	auto data = reinterpret_cast<const unsigned char *>(text.GetData());
	idx_t size = text.GetSize();
	std::vector<uint32_t> out;
	out.reserve(size);
	for (idx_t i = 0; i < size;) {
		unsigned char lead = data[i];
		idx_t extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
		uint32_t code = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
		for (idx_t k = 1; k <= extra && i + k < size; k++) {
			code = (code << 6) | (data[i + k] & 0x3F);
		}
		out.push_back(code);
		i += extra + 1;
	}
	return out;
}

//! The edit distance counted in characters: DuckDB's levenshtein counts bytes, so one accented letter would cost
//! two edits.
int64_t Levenshtein(string_t a_text, string_t b_text) {
	auto a = CodePoints(a_text);
	auto b = CodePoints(b_text);
	std::vector<int64_t> previous(b.size() + 1);
	std::vector<int64_t> current(b.size() + 1);
	for (idx_t j = 0; j <= b.size(); j++) {
		previous[j] = int64_t(j);
	}
	for (idx_t i = 1; i <= a.size(); i++) {
		current[0] = int64_t(i);
		for (idx_t j = 1; j <= b.size(); j++) {
			auto substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
			current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
		}
		std::swap(previous, current);
	}
	return previous[b.size()];
}

void LevenshteinFunction(DataChunk &args, ExpressionState &, Vector &result) {
	BinaryExecutor::Execute<string_t, string_t, int64_t>(args.data[0], args.data[1], result, args.size(),
	                                                     Levenshtein);
}

//! One token of a glob pattern that stands for one character, read at `at`: whether it admits `c`, and where the
//! next token begins. False in `well_formed` for a class left open or a backslash at the end, which admit nothing.
bool GlobToken(const std::vector<uint32_t> &p, idx_t at, uint32_t c, idx_t &next, bool &well_formed) {
	well_formed = true;
	if (p[at] == '?') {
		next = at + 1;
		return true;
	}
	if (p[at] == '\\') {
		if (at + 1 == p.size()) {
			well_formed = false;
			return false;
		}
		next = at + 2;
		return p[at + 1] == c;
	}
	if (p[at] != '[') {
		next = at + 1;
		return p[at] == c;
	}
	idx_t j = at + 1;
	bool negated = j < p.size() && p[j] == '!';
	j += negated ? 1 : 0;
	bool admitted = false;
	for (bool first = true;; first = false) {
		if (j >= p.size()) {
			well_formed = false;
			return false;
		}
		if (p[j] == ']' && !first) {
			next = j + 1;
			return admitted != negated;
		}
		if (j + 2 < p.size() && p[j + 1] == '-') {
			admitted = admitted || (p[j] <= c && c <= p[j + 2]);
			j += 3;
		} else {
			admitted = admitted || p[j] == c;
			j++;
		}
	}
}

//! GLOB counted in characters: DuckDB's own reads bytes, so "?" or a class never matches an accented letter. A star
//! matches any run; the other tokens one character each, so the last star is the only point to go back to.
bool Glob(string_t text_value, string_t pattern_value) {
	auto text = CodePoints(text_value);
	auto p = CodePoints(pattern_value);
	idx_t ti = 0, pi = 0, star = DConstants::INVALID_INDEX, star_ti = 0;
	while (ti < text.size()) {
		if (pi < p.size() && p[pi] == '*') {
			star = pi++;
			star_ti = ti;
			continue;
		}
		idx_t next = 0;
		bool well_formed = true;
		if (pi < p.size() && GlobToken(p, pi, text[ti], next, well_formed)) {
			pi = next;
			ti++;
			continue;
		}
		if (!well_formed || star == DConstants::INVALID_INDEX) {
			return false;
		}
		pi = star + 1;
		ti = ++star_ti;
	}
	while (pi < p.size() && p[pi] == '*') {
		pi++;
	}
	return pi == p.size();
}

void GlobFunction(DataChunk &args, ExpressionState &, Vector &result) {
	BinaryExecutor::Execute<string_t, string_t, bool>(args.data[0], args.data[1], result, args.size(), Glob);
}

} // namespace

void AddStringFunctions(FunctionLists &lists) {
	lists.scalars.emplace_back("lumo_glob", vector<LogicalType> {LogicalType::VARCHAR, LogicalType::VARCHAR},
	                           LogicalType::BOOLEAN, GlobFunction);
	lists.scalars.emplace_back("lumo_levenshtein", vector<LogicalType> {LogicalType::VARCHAR, LogicalType::VARCHAR},
	                           LogicalType::BIGINT, LevenshteinFunction);
	lists.scalars.emplace_back("lumo_soundex", vector<LogicalType> {LogicalType::VARCHAR}, LogicalType::VARCHAR,
	                           SoundexFunction);
}

} // namespace lumo
