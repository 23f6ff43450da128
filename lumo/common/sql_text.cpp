// lumo: SQL text primitives. Constants from the AST are spliced into SQL only after CheckConstant has
// recognised their form; everything else is refused.
#include "lumo/common/sql_text.hpp"

#include "lumo/common/error.hpp"

#include <cctype>

namespace lumo {

// Quotes text for SQL and turns constants into checked SQL fragments. CheckConstant tries one form
// after another and returns the first that fits: its kind, the SQL to splice in, and the bare
// value or parameter name. The recognisers it calls look only at characters, and some depend on an
// earlier one having passed, so the order of tests matters. Quoting doubles each embedded quote
// character: it's becomes 'it''s'.
static std::string Quote(const std::string &text, char quote) {
	std::string out(1, quote);
	for (char c : text) {
		out += c;
		if (c == quote) {
			out += quote;
		}
	}
	return out + quote;
}

std::string QuoteIdent(const std::string &name) {
	return Quote(name, '"');
}

std::string QuoteLiteral(const std::string &text) {
	return Quote(text, '\'');
}

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 characters stay as they are and
// the length is kept.
std::string LowerAscii(const std::string &text) {
	std::string out = text;
	for (auto &c : out) {
		if (c >= 'A' && c <= 'Z') {
			c = static_cast<char>(c - 'A' + 'a');
		}
	}
	return out;
}

bool EqualsIgnoreCase(const std::string &a, const std::string &b) {
	return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}

// Yields one part more than there are separators, empty parts included: "a,,b" gives "a", "" and
// "b", and empty text gives one empty part.
std::vector<std::string> SplitOn(const std::string &text, char sep) {
	std::vector<std::string> parts;
	std::string current;
	for (char c : text) {
		if (c == sep) {
			parts.push_back(current);
			current.clear();
		} else {
			current += c;
		}
	}
	parts.push_back(current);
	return parts;
}

bool IsQuotedLiteral(const std::string &text) {
	if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') {
		return false;
	}
	for (size_t i = 1; i + 1 < text.size(); i++) {
		if (text[i] == '\'') {
			// The second quote of a pair must lie before the closing one, hence i + 2. In '''
			// (three quotes) the middle one has only the closing quote after it, so the text is
			// refused.
			if (i + 2 < text.size() && text[i + 1] == '\'') {
				i++;
				continue;
			}
			return false;
		}
	}
	return true;
}

// Needs text that IsQuotedLiteral accepted: there each inner quote is the first of a pair, so the
// one after it can be skipped unread.
static std::string UnquoteLiteral(const std::string &text) {
	std::string out;
	for (size_t i = 1; i + 1 < text.size(); i++) {
		out += text[i];
		if (text[i] == '\'') {
			i++;
		}
	}
	return out;
}

bool IsParameterMarker(const std::string &text, std::string *name) {
	static const std::string prefix = "'__LUMO_PARAM_";
	static const std::string suffix = "__'";
	// Prefix and suffix include the literal's own quotes, 14 and 3 characters, so at least 18 are
	// needed. The size test comes first because it keeps the positions and lengths computed below
	// from wrapping under zero.
	if (text.size() <= prefix.size() + suffix.size() || text.compare(0, prefix.size(), prefix) != 0 ||
	    text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
		return false;
	}
	std::string inner = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
	if (inner.empty() || !(std::isalpha(static_cast<unsigned char>(inner[0])) || inner[0] == '_')) {
		return false;
	}
	for (char c : inner) {
		if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
			return false;
		}
	}
	if (name) {
		*name = inner;
	}
	return true;
}

static bool AllDigits(const std::string &s, size_t from, size_t to) {
	// An empty range is no number, which is how IsInteger refuses both "" and a lone "-".
	if (from >= to || to > s.size()) {
		return false;
	}
	for (size_t i = from; i < to; i++) {
		if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
			return false;
		}
	}
	return true;
}

static bool IsInteger(const std::string &s) {
	size_t start = (!s.empty() && s[0] == '-') ? 1 : 0;
	return AllDigits(s, start, s.size());
}

static bool IsReal(const std::string &s) {
	if (s == "inf" || s == "-inf" || s == "nan") {
		return true;
	}
	size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
	size_t digits_start = i;
	while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
		i++;
	}
	bool have_int = i > digits_start;
	bool have_frac = false;
	if (i < s.size() && s[i] == '.') {
		i++;
		size_t frac_start = i;
		while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
			i++;
		}
		have_frac = i > frac_start;
	}
	if (!have_int && !have_frac) {
		return false;
	}
	bool have_exp = false;
	if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
		i++;
		if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
			i++;
		}
		size_t exp_start = i;
		while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
			i++;
		}
		if (i == exp_start) {
			return false;
		}
		have_exp = true;
	}
	// A real needs fraction digits or an exponent: "1.5", ".5" and "1e5" pass, while "5" is left
	// to IsInteger and "5." is refused.
	return i == s.size() && (have_frac || have_exp);
}

// Fixed-shape checks for ISO dates, times and timestamps: digits where digits belong, separators exact.
static bool MatchShape(const std::string &s, size_t pos, const char *shape) {
	for (size_t k = 0; shape[k]; k++, pos++) {
		if (pos >= s.size()) {
			return false;
		}
		if (shape[k] == 'd') {
			if (!std::isdigit(static_cast<unsigned char>(s[pos]))) {
				return false;
			}
		} else if (s[pos] != shape[k]) {
			return false;
		}
	}
	return true;
}

// Sets *end just past the time, and only on success, so the caller can test what follows, such as
// a zone offset.
static bool MatchTime(const std::string &s, size_t pos, size_t *end) {
	if (!MatchShape(s, pos, "dd:dd:dd")) {
		return false;
	}
	pos += 8;
	if (pos < s.size() && s[pos] == '.') {
		size_t frac = pos + 1;
		pos = frac;
		while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
			pos++;
		}
		// A point must be followed by one to nine digits.
		if (pos == frac || pos - frac > 9) {
			return false;
		}
	}
	*end = pos;
	return true;
}

static bool IsUuid(const std::string &s) {
	if (s.size() != 36) {
		return false;
	}
	for (size_t i = 0; i < s.size(); i++) {
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (s[i] != '-') {
				return false;
			}
		} else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
			return false;
		}
	}
	return true;
}

CheckedConstant CheckConstant(const std::string &text) {
	using Kind = CheckedConstant::Kind;
	std::string param;
	// A marker is itself a well-formed quoted literal, so it must be tested before IsQuotedLiteral
	// or it would become plain text.
	if (IsParameterMarker(text, &param)) {
		return {Kind::PARAMETER, text, param};
	}
	if (IsQuotedLiteral(text)) {
		auto value = UnquoteLiteral(text);
		if (value.find('\0') == std::string::npos) {
			return {Kind::TEXT, text, value};
		}
		// A NUL byte would end the SQL text early wherever it is read as a C string: chr(0) between the pieces.
		std::string sql = "(";
		for (auto &piece : SplitOn(value, '\0')) {
			// The size tells the first piece from later ones, as sql starts as "(" alone. A value
			// of a, NUL, b becomes ('a' || chr(0) || 'b'); a NUL at either end gives an empty
			// piece ''.
			sql += (sql.size() > 1 ? " || chr(0) || " : "") + QuoteLiteral(piece);
		}
		return {Kind::TEXT, sql + ")", value};
	}
	if (IsInteger(text)) {
		// Digits as they are; a negative value in parentheses so that "x - -1" stays well-formed.
		return {Kind::INTEGER, text[0] == '-' ? "(" + text + ")" : text, text};
	}
	if (IsReal(text)) {
		// The cast encloses the sign, so a negative real needs no parentheses, and inf and nan go
		// the same way.
		return {Kind::REAL, "CAST(" + QuoteLiteral(text) + " AS DOUBLE)", text};
	}
	if (text == "True" || text == "true") {
		return {Kind::BOOLEAN, "TRUE", "true"};
	}
	if (text == "False" || text == "false") {
		return {Kind::BOOLEAN, "FALSE", "false"};
	}
	if (text == "null" || text == "None") {
		return {Kind::NULL_VALUE, "NULL", ""};
	}
	if (MatchShape(text, 0, "dddd-dd-dd")) {
		if (text.size() == 10) {
			return {Kind::DATE, "DATE " + QuoteLiteral(text), text};
		}
		size_t end = 0;
		// Index 10 exists: the date shape guarantees ten characters and a length of exactly ten
		// has returned.
		if ((text[10] == ' ' || text[10] == 'T') && MatchTime(text, 11, &end)) {
			if (end == text.size()) {
				return {Kind::TIMESTAMP, "TIMESTAMP " + QuoteLiteral(text), text};
			}
			// After the time, an offset takes exactly six characters, a sign and dd:dd, so end + 6
			// must be the whole length; "+02" alone is refused.
			if ((text[end] == '+' || text[end] == '-') && MatchShape(text, end + 1, "dd:dd") &&
			    end + 6 == text.size()) {
				return {Kind::TIMESTAMP_TZ, "TIMESTAMPTZ " + QuoteLiteral(text), text};
			}
		}
	}
	size_t end = 0;
	if (MatchTime(text, 0, &end) && end == text.size()) {
		return {Kind::TIME, "TIME " + QuoteLiteral(text), text};
	}
	if (IsUuid(text)) {
		return {Kind::UUID, QuoteLiteral(text) + "::UUID", text};
	}
	ThrowInvalid("unsupported constant " + Excerpt(text));
}

} // namespace lumo
