//===----------------------------------------------------------------------===//
// lumo: SQL text primitives
//
// Identifier and literal quoting, and the checked forms of constants. sqlgen/ uses these to write SQL; nothing else
// concatenates user text into SQL.
//===----------------------------------------------------------------------===//
#pragma once

#include <string>
#include <vector>

namespace lumo {

//! "name" with inner double quotes doubled.
std::string QuoteIdent(const std::string &name);
//! 'text' with inner single quotes doubled.
std::string QuoteLiteral(const std::string &text);
//! ASCII lower case, for comparing names as DuckDB does.
std::string LowerAscii(const std::string &text);
bool EqualsIgnoreCase(const std::string &a, const std::string &b);
//! Split on a single character, keeping empty parts.
std::vector<std::string> SplitOn(const std::string &text, char sep);

//! A decoded constant, classified. `sql` is the SQL text to emit for it.
struct CheckedConstant {
	enum class Kind { TEXT, PARAMETER, INTEGER, REAL, BOOLEAN, NULL_VALUE, DATE, TIMESTAMP, TIMESTAMP_TZ, TIME, UUID };
	Kind kind;
	std::string sql;
	//! The value itself for TEXT (unquoted), INTEGER, BOOLEAN ("true"/"false"); the parameter name for PARAMETER.
	std::string value;
};

//! Classify a decoded constant text; refuses anything that is not one of the known forms.
CheckedConstant CheckConstant(const std::string &text);
//! True when `text` is exactly one single-quoted literal with every inner quote doubled.
bool IsQuotedLiteral(const std::string &text);
//! True for a parameter marker '__LUMO_PARAM_<name>__' (quotes included); sets `name`.
bool IsParameterMarker(const std::string &text, std::string *name = nullptr);

} // namespace lumo
