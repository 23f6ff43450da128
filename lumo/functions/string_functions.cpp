// lumo: string functions the standard library needs and DuckDB does not have.
#include "lumo/functions/function_util.hpp"

#include "duckdb/common/vector_operations/unary_executor.hpp"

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

} // namespace

void AddStringFunctions(FunctionLists &lists) {
	lists.scalars.emplace_back("lumo_soundex", vector<LogicalType> {LogicalType::VARCHAR}, LogicalType::VARCHAR,
	                           SoundexFunction);
}

} // namespace lumo
