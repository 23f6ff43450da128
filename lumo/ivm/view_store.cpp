// lumo: the incremental views' store, and the parsing of their schemas, bodies and row texts (see view_store.hpp).
#include "lumo/ivm/view_store.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/state.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/common/types/value.hpp"
#include "duckdb/main/appender.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/transaction/meta_transaction.hpp"

#include <charconv>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <queue>
#include <set>

namespace lumo {
namespace ivm {

using namespace duckdb;

// Folds ASCII letters for the name comparisons in this file. The cast to unsigned char is needed
// because std::tolower is undefined for negative char values, which the bytes of UTF-8 names can
// be.
std::string Lower(const std::string &s) {
	std::string out = s;
	for (auto &c : out) {
		c = (char)std::tolower((unsigned char)c);
	}
	return out;
}

// The store is made on first use, under the state's lock, so connections that ask at the same
// moment get the same one. The shared pointer lets a caller hold the store weakly.
std::shared_ptr<IvmStore> StorePointer(ClientContext &context) {
	auto &state = GetDatabaseState(context);
	std::lock_guard<std::mutex> guard(state.lock);
	if (!state.ivm) {
		state.ivm = std::make_shared<IvmStore>();
	}
	return state.ivm;
}

// The temporary shared pointer dies at the return; the reference stays valid because the database
// state keeps its own share.
IvmStore &Store(ClientContext &context) {
	return *StorePointer(context);
}

// An exact match wins before letter case is ignored. With views "Reach" and "reach", asking for
// "reach" finds that one, while "REACH" matches both and throws. The result refers into
// store.views, so it must not be used after that entry is erased.
View &Find(const std::string &fn, IvmStore &store, const std::string &name) {
	auto it = store.views.find(name);
	if (it != store.views.end()) {
		return it->second;
	}
	View *match = nullptr;
	for (auto &entry : store.views) {
		if (Lower(entry.first) == Lower(name)) {
			if (match) {
				ThrowInvalid(fn + ": the view name \"" + name + "\" matches views that differ only in letter case");
			}
			match = &entry.second;
		}
	}
	if (!match) {
		ThrowInvalid(fn + ": no incremental view named \"" + name + "\"");
	}
	return *match;
}

// -- tokens of the schema and the weighted body ------------------------------------------------------------

bool ScanSql(const std::string &sql, std::vector<Token> &out, std::string *why) {
	// `why` may be null when the caller needs only the verdict. After a failure `out` still holds
	// the tokens read before it.
	auto fail = [&](const char *reason) {
		if (why) {
			*why = reason;
		}
		return false;
	};
	size_t i = 0;
	while (i < sql.size()) {
		char c = sql[i];
		if (std::isspace((unsigned char)c)) {
			i++;
		} else if (c == '\'') {
			i++;
			while (true) {
				if (i >= sql.size()) {
					return fail("unterminated string literal");
				}
				if (sql[i] == '\'') {
					// A doubled quote is an escaped one: 'it''s' is a single literal, not two.
					if (i + 1 < sql.size() && sql[i + 1] == '\'') {
						i += 2;
						continue;
					}
					i++;
					break;
				}
				i++;
			}
			// The literal's content is dropped. A caller can see that a literal stood here, but
			// not what it said.
			out.push_back({"'", false});
		} else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
			while (i < sql.size() && sql[i] != '\n') {
				i++;
			}
		} else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
			auto end = sql.find("*/", i + 2);
			if (end == std::string::npos) {
				return fail("unterminated comment");
			}
			i = end + 2;
		} else if (c == '$') {
			return fail("dollar quoting is not read");
		} else if (c == '"') {
			std::string ident;
			i++;
			while (true) {
				if (i >= sql.size()) {
					return fail("unterminated quoted name");
				}
				if (sql[i] == '"') {
					if (i + 1 < sql.size() && sql[i + 1] == '"') {
						ident += '"';
						i += 2;
						continue;
					}
					i++;
					break;
				}
				ident += sql[i++];
			}
			// The flag keeps a name apart from syntax: a column called "," or "select" must not
			// pass for a separator or a keyword. Only a quoted token can have empty text.
			out.push_back({ident, true});
		} else if (std::isalnum((unsigned char)c) || c == '_') {
			size_t start = i;
			// Words may start with a digit, so the 18 in DECIMAL(18,3) is one token, while 1.5
			// becomes three.
			while (i < sql.size() && (std::isalnum((unsigned char)sql[i]) || sql[i] == '_')) {
				i++;
			}
			out.push_back({sql.substr(start, i - start), false});
		} else {
			out.push_back({std::string(1, c), false});
			i++;
		}
	}
	return true;
}

std::vector<Token> Tokenize(const std::string &fn, const std::string &text) {
	std::vector<Token> out;
	std::string why;
	if (!ScanSql(text, out, &why)) {
		ThrowInvalid(fn + ": " + why + " in " + Excerpt(text));
	}
	return out;
}

Kind ParseKind(const std::string &fn, const std::string &semiring) {
	auto s = Lower(semiring);
	if (s == "boolean") {
		return Kind::BOOLEAN;
	}
	if (s == "tropical") {
		return Kind::TROPICAL;
	}
	if (s == "real") {
		return Kind::REAL;
	}
	ThrowInvalid(fn + ": unknown semiring '" + semiring + "' (expected 'boolean', 'tropical' or 'real')");
}

// Reads pairs of a quoted name and a type, separated by commas, as in "id" BIGINT, "w"
// DECIMAL(18,3). A comma after the last pair is accepted, since the loop then finds no further
// token.
std::vector<Column> ParseSchema(ClientContext &context, const std::string &fn, const std::string &schema) {
	std::vector<Column> out;
	auto tokens = Tokenize(fn, schema);
	size_t i = 0;
	while (i < tokens.size()) {
		if (!tokens[i].quoted) {
			ThrowInvalid(fn + ": schema columns must be double-quoted names, got " + Excerpt(schema));
		}
		std::string name = tokens[i++].text;
		std::string type_text;
		int depth = 0;
		// Only a comma outside parentheses ends a column. In DECIMAL(18,3) depth is 1 at the
		// comma, so it stays in the type.
		while (i < tokens.size() && !(depth == 0 && tokens[i].text == "," && !tokens[i].quoted)) {
			auto &t = tokens[i++];
			if (t.quoted) {
				ThrowInvalid(fn + ": bad type in schema " + Excerpt(schema));
			}
			if (t.text == "(") {
				depth++;
			} else if (t.text == ")") {
				depth--;
			}
			// The type is rebuilt from its tokens, with a space only between two words: DOUBLE
			// PRECISION keeps its space and DECIMAL(18,3) gets none. Reading the first character
			// is valid because unquoted tokens are never empty.
			bool word = std::isalnum((unsigned char)t.text[0]) || t.text[0] == '_';
			if (!type_text.empty() && word && (std::isalnum((unsigned char)type_text.back()) ||
			                                   type_text.back() == '_')) {
				type_text += ' ';
			}
			type_text += t.text;
		}
		if (i < tokens.size()) {
			i++; // the comma
		}
		if (type_text.empty()) {
			ThrowInvalid(fn + ": schema column \"" + name + "\" has no type");
		}
		LogicalType type;
		try {
			type = TransformStringToLogicalType(type_text, context);
		} catch (std::exception &) {
			ThrowInvalid(fn + ": unknown type '" + type_text + "' in schema");
		}
		// A name can also resolve to a placeholder type without an exception; it is refused with
		// the same message.
		if (type.id() == LogicalTypeId::UNBOUND || type.id() == LogicalTypeId::INVALID ||
		    type.id() == LogicalTypeId::UNKNOWN || type.id() == LogicalTypeId::ANY) {
			ThrowInvalid(fn + ": unknown type '" + type_text + "' in schema");
		}
		// Testing the physical type also catches MAP, stored as a list, and UNION, stored as a
		// struct.
		if (type.id() == LogicalTypeId::BLOB || type.InternalType() == PhysicalType::LIST ||
		    type.InternalType() == PhysicalType::STRUCT) {
			ThrowInvalid(fn + ": unsupported key type '" + type_text + "' in schema");
		}
		// Names that differ only in case count as duplicates, because ColumnIndex ignores case and
		// would only ever find the first.
		for (auto &c : out) {
			if (Lower(c.name) == Lower(name)) {
				ThrowInvalid(fn + ": schema names column \"" + name + "\" twice");
			}
		}
		out.push_back({name, type});
	}
	if (out.empty()) {
		ThrowInvalid(fn + ": empty schema");
	}
	return out;
}

// An empty result means the table was not found, which ParseWeightedBody turns into its own error.
// With no catalog or schema given, the name is looked up along the connection's search path.
std::vector<Column> TableColumns(ClientContext &context, const std::string &table) {
	auto entry = duckdb::Catalog::GetEntry<TableCatalogEntry>(context, INVALID_CATALOG, INVALID_SCHEMA, table,
	                                                  OnEntryNotFound::RETURN_NULL);
	std::vector<Column> out;
	if (!entry) {
		return out;
	}
	for (auto &col : entry->GetColumns().Logical()) {
		out.push_back({col.Name(), col.Type()});
	}
	return out;
}

idx_t ColumnIndex(const std::string &fn, const std::vector<Column> &columns, const std::string &table,
                  const std::string &name) {
	for (idx_t i = 0; i < columns.size(); i++) {
		if (Lower(columns[i].name) == Lower(name)) {
			return i;
		}
	}
	ThrowInvalid(fn + ": table \"" + table + "\" has no column \"" + name + "\"");
}

// Needs view.name and view.keys[0] to be set already, as the body is checked against both. It
// fills in the edge table and the positions of its source and target columns.
void ParseWeightedBody(ClientContext &context, const std::string &fn, View &view, const std::string &sql) {
	auto t = Tokenize(fn, sql);
	// Trailing semicolons would upset the exact token count below.
	while (!t.empty() && t.back().text == ";" && !t.back().quoted) {
		t.pop_back();
	}
	auto refuse = [&]() {
		ThrowInvalid(fn + ": a weighted view's body must read SELECT e.\"<target>\" FROM \"" + view.name +
		             "\" AS p1 JOIN \"<edge table>\" AS e ON e.\"<source>\" = p1.\"<key>\", got " + Excerpt(sql));
	};
	auto kw = [&](size_t i, const char *word) {
		return i < t.size() && !t[i].quoted && Lower(t[i].text) == word;
	};
	auto sym = [&](size_t i, const char *s) {
		return i < t.size() && !t[i].quoted && t[i].text == s;
	};
	// The accepted form has exactly 20 tokens: fixed words and symbols at the even positions,
	// names at the odd ones. Once this holds, the fixed indexes below are in range.
	if (t.size() != 20 || !kw(0, "select") || !sym(2, ".") || !kw(4, "from") || !kw(6, "as") || !kw(8, "join") ||
	    !kw(10, "as") || !kw(12, "on") || !sym(14, ".") || !sym(16, "=") || !sym(18, ".")) {
		refuse();
	}
	std::string e = t[1].text, tgt = t[3].text, vname = t[5].text, p = t[7].text, edge = t[9].text;
	// Equal aliases would leave the two sides of the ON condition indistinguishable. The view name
	// and aliases must match in case too, unlike the column names.
	if (vname != view.name || t[11].text != e || e == p) {
		refuse();
	}
	std::string src, pk;
	// The equality may be written either way round; the alias before each dot tells which side is
	// the edge's source.
	if (t[13].text == e && t[17].text == p) {
		src = t[15].text;
		pk = t[19].text;
	} else if (t[13].text == p && t[17].text == e) {
		pk = t[15].text;
		src = t[19].text;
	} else {
		refuse();
	}
	if (Lower(pk) != Lower(view.keys[0].name)) {
		ThrowInvalid(fn + ": the body joins on \"" + pk + "\", which is not the view's key");
	}
	auto columns = TableColumns(context, edge);
	if (columns.empty()) {
		ThrowInvalid(fn + ": table \"" + edge + "\" does not exist");
	}
	view.src_index = ColumnIndex(fn, columns, edge, src);
	view.tgt_index = ColumnIndex(fn, columns, edge, tgt);
	// The lowered name serves as the lookup key, while base_tables keeps the spelling from the
	// body as its value.
	view.edge_table = Lower(edge);
	view.base_tables[Lower(edge)] = edge;
}

// -- value texts ---------------------------------------------------------------------------------------------

bool DecimalKey(const std::string &text, int64_t &out) {
	if (text.empty()) {
		return false;
	}
	auto begin = text.data();
	auto end = begin + text.size();
	auto digits = text[0] == '-' ? begin + 1 : begin;
	// Each integer has one accepted text: "0" and "-7" pass, while "-", "007" and "-0" do not.
	if (digits == end || (*digits == '0' && (digits + 1 != end || digits != begin))) {
		return false;
	}
	auto read = std::from_chars(begin, end, out);
	// Trailing characters and overflow both fail: "12a" stops early and "9223372036854775808" is
	// out of range. `out` may have been written even then, so it counts only on true.
	return read.ec == std::errc() && read.ptr == end;
}

namespace {

//! `text` as a value of a plain integer type without a cast, where it is an integer in its one decimal form and in
//! the type's range (what the cast would make of it); false leaves it to the cast.
bool PlainInteger(const std::string &text, const LogicalType &type, Value &out) {
	int64_t low, high;
	if (type == LogicalType::BIGINT) {
		low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
	} else if (type == LogicalType::INTEGER) {
		low = std::numeric_limits<int32_t>::min(), high = std::numeric_limits<int32_t>::max();
	} else if (type == LogicalType::SMALLINT) {
		low = std::numeric_limits<int16_t>::min(), high = std::numeric_limits<int16_t>::max();
	} else {
		return false;
	}
	int64_t n;
	// A value outside the type's range, such as 40000 for SMALLINT, goes on to the cast in
	// ToValue, which reports the error.
	if (!DecimalKey(text, n) || n < low || n > high) {
		return false;
	}
	out = Value::Numeric(type, n);
	return true;
}

//! `text` as a DOUBLE without a cast, where it is a plain decimal number (digits with an optional sign, fraction and
//! exponent), which the cast would read to the same nearest double; false leaves it to the cast.
bool PlainDouble(const std::string &text, const LogicalType &type, Value &out) {
	if (type != LogicalType::DOUBLE) {
		return false;
	}
	// The shape is checked by hand because from_chars also takes "inf", "nan" and ".5", which are
	// left to the cast.
	size_t i = 0, n = text.size();
	auto digits = [&]() {
		auto from = i;
		while (i < n && text[i] >= '0' && text[i] <= '9') {
			i++;
		}
		return i > from;
	};
	if (i < n && text[i] == '-') {
		i++;
	}
	if (!digits()) {
		return false;
	}
	if (i < n && text[i] == '.') {
		i++;
		if (!digits()) {
			return false;
		}
	}
	if (i < n && (text[i] == 'e' || text[i] == 'E')) {
		i++;
		if (i < n && (text[i] == '-' || text[i] == '+')) {
			i++;
		}
		if (!digits()) {
			return false;
		}
	}
	double d;
	auto read = std::from_chars(text.data(), text.data() + n, d);
	// A number too large for a double, such as 1e999, fails here as well.
	if (i != n || read.ec != std::errc() || read.ptr != text.data() + n || !std::isfinite(d)) {
		return false;
	}
	out = Value::DOUBLE(d);
	return true;
}

} // namespace

std::string ValueString(const Value &v) {
	return v.type() == LogicalType::VARCHAR ? StringValue::Get(v) : v.ToString();
}

// Returns false with `error` set when the text does not fit the type. The direct conversions come
// first and fall through without an error when they do not apply.
bool ToValue(ClientContext &context, const Value &text, const LogicalType &type, Value &out, std::string &error) {
	if (text.IsNull()) {
		// A NULL keeps the target type instead of becoming an untyped NULL.
		out = Value(type);
		return true;
	}
	auto s = ValueString(text);
	if (PlainInteger(s, type, out) || PlainDouble(s, type, out)) {
		return true;
	}
	if (type.id() == LogicalTypeId::BLOB || type.InternalType() == PhysicalType::LIST ||
	    type.InternalType() == PhysicalType::STRUCT || type.InternalType() == PhysicalType::ARRAY) {
		error = "values of type " + type.ToString() + " cannot be propagated";
		return false;
	}
	Value v(s);
	if (type.id() == LogicalTypeId::BOOLEAN) {
		// Takes the capitalised spellings directly too; other spellings go to the cast.
		if (s == "True" || s == "true") {
			out = Value::BOOLEAN(true);
			return true;
		}
		if (s == "False" || s == "false") {
			out = Value::BOOLEAN(false);
			return true;
		}
	}
	if (type.id() == LogicalTypeId::VARCHAR) {
		out = v;
		return true;
	}
	// The last argument asks for a strict cast; a failure comes back as false and a message, not
	// as an exception.
	return v.TryCastAs(context, type, out, &error, true);
}

double ToPayload(const std::string &fn, const Value &payload) {
	if (payload.IsNull()) {
		ThrowInvalid(fn + ": a weighted view needs a payload");
	}
	auto s = ValueString(payload);
	char *end = nullptr;
	double d = std::strtod(s.c_str(), &end);
	// strtod skips leading space itself, so trailing space is skipped here to match: "2.5 " gives
	// 2.5, while "2.5x" throws. Infinities pass and NaN is refused.
	while (end && *end && std::isspace((unsigned char)*end)) {
		end++;
	}
	if (s.empty() || !end || *end != '\0' || std::isnan(d)) {
		ThrowInvalid(fn + ": payload '" + s + "' is not a number");
	}
	return d;
}

} // namespace ivm
} // namespace lumo
