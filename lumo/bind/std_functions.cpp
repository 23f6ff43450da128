// lumo: the standard library's function table and the binder of its calls. Arguments are bound by the caller's
// binder, so each is a checked literal or a compiled expression. The few arguments that shape the SQL itself (cast
// types, decimal precision and scale, date parts, encodings, struct and union member names, raw SQL) must be
// literals and are checked here before they are written.
#include "lumo/bind/std_functions.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"

#include "duckdb/parser/parsed_expression.hpp"
#include "duckdb/parser/parser.hpp"

#include <cctype>
#include <limits>
#include <map>
#include <set>

namespace lumo {

using namespace ir;

namespace {

enum class Form {
	CALL,             //!< sql(args...)
	INTEGER_CALL,     //!< sql(CAST(a0 AS INTEGER)), for DuckDB functions defined on INTEGER only
	INTEGER_TAIL,     //!< sql(a0, CAST(a1 AS INTEGER), ...), for DuckDB functions whose later arguments are INTEGER
	WHOLE_NUMBER,     //!< sql(CAST(a0 AS INTEGER)) for a whole a0; any other value is refused by the statement
	TRIM,             //!< sql(a0, a1), or sql(a0, <every whitespace character>) without a1
	CAST_TO,          //!< CAST(a0 AS sql)
	TRY_CAST_TO,      //!< TRY_CAST(a0 AS sql)
	CAST_CHECKED,     //!< CAST(a0 AS <a1, a checked type name>)
	TRY_CAST_CHECKED, //!< TRY_CAST(a0 AS <a1, a checked type name>)
	DECIMAL,          //!< CAST(a0 AS DECIMAL(p, s))
	TRY_DECIMAL,      //!< TRY_CAST(a0 AS DECIMAL(p, s))
	CLIP,             //!< least(greatest(v, lo), hi), NULL when v is
	PAIR_EXTREME,     //!< greatest(a, b) or least(a, b), NULL when either is (DuckDB's own skip NULLs)
	TIME_OF_DAY,      //!< CAST(get_current_time() AS TIME): a plain time, which every client can read
	CARDINALITY,      //!< len(list) for an argument known to be a list, else lumo_cardinality(map or list)
	ISCLOSE,          //!< abs(a - b) <= tol, or a and b the same infinity
	HAVERSINE,        //!< great-circle distance in kilometres between two points given in degrees
	DATE_PART,        //!< sql('<checked part>', args...)
	DECODE,           //!< decode(b); the encoding must be UTF-8
	REGEX_ANCHORED,   //!< regexp_matches(e, concat('^(?:', p, ')')), for a pattern that is one regex of its own
	REGEX_SUB,        //!< regexp_replace(e, p, r, 'g')
	NAMED_PAIRS,      //!< sql("n1" := v1, ...)
	KEY_VALUE_PAIRS,  //!< sql(k1, v1, ...), an even count
	RAW,              //!< (expression), the author's SQL parsed by DuckDB and written back as one expression
	LAMBDA,           //!< refused: the library has no AST form for a lambda yet
};

constexpr size_t ANY = std::numeric_limits<size_t>::max();

struct StdFunction {
	const char *name;
	size_t min_args;
	size_t max_args;
	Form form;
	//! The SQL function (or type, for the fixed casts). Operator functions are written quoted, as DuckDB names them.
	const char *sql;
};

// The one table. Names are the node names the library sends, in lower case; calls match them without regard to case.
const StdFunction STD_FUNCTIONS[] = {
    // math
    {"floor", 1, 1, Form::CALL, "floor"},
    {"ceil", 1, 1, Form::CALL, "ceil"},
    {"abs", 1, 1, Form::CALL, "abs"},
    {"sqrt", 1, 1, Form::CALL, "sqrt"},
    {"exp", 1, 1, Form::CALL, "exp"},
    {"sin", 1, 1, Form::CALL, "sin"},
    {"cos", 1, 1, Form::CALL, "cos"},
    {"tan", 1, 1, Form::CALL, "tan"},
    {"asin", 1, 1, Form::CALL, "asin"},
    {"acos", 1, 1, Form::CALL, "acos"},
    {"atan", 1, 1, Form::CALL, "atan"},
    {"sinh", 1, 1, Form::CALL, "sinh"},
    {"cosh", 1, 1, Form::CALL, "cosh"},
    {"tanh", 1, 1, Form::CALL, "tanh"},
    {"factorial", 1, 1, Form::WHOLE_NUMBER, "factorial"},
    {"isnan", 1, 1, Form::CALL, "isnan"},
    {"isinf", 1, 1, Form::CALL, "isinf"},
    {"log", 1, 1, Form::CALL, "ln"},
    {"ln", 1, 1, Form::CALL, "ln"},
    {"log10", 1, 1, Form::CALL, "log10"},
    {"log2", 1, 1, Form::CALL, "log2"},
    {"radians", 1, 1, Form::CALL, "radians"},
    {"degrees", 1, 1, Form::CALL, "degrees"},
    {"sign", 1, 1, Form::CALL, "sign"},
    {"acosh", 1, 1, Form::CALL, "acosh"},
    {"asinh", 1, 1, Form::CALL, "asinh"},
    {"atanh", 1, 1, Form::CALL, "atanh"},
    {"cbrt", 1, 1, Form::CALL, "cbrt"},
    {"cot", 1, 1, Form::CALL, "cot"},
    {"gamma", 1, 1, Form::CALL, "gamma"},
    {"lgamma", 1, 1, Form::CALL, "lgamma"},
    {"bitwise_not", 1, 1, Form::CALL, "\"~\""},
    {"clip", 3, 3, Form::CLIP, ""},
    {"round", 1, 2, Form::CALL, "round"},
    {"pow", 2, 2, Form::CALL, "pow"},
    {"maximum", 2, 2, Form::PAIR_EXTREME, "greatest"},
    {"minimum", 2, 2, Form::PAIR_EXTREME, "least"},
    {"modulo", 2, 2, Form::CALL, "\"%\""},
    {"coalesce", 1, ANY, Form::CALL, "coalesce"},
    {"haversine", 4, 4, Form::HAVERSINE, ""},
    {"isclose", 2, 3, Form::ISCLOSE, ""},
    {"pi", 0, 0, Form::CALL, "pi"},
    {"random", 0, 0, Form::CALL, "random"},
    {"urand", 0, 0, Form::CALL, "random"},
    {"bitwise_and", 2, 2, Form::CALL, "\"&\""},
    {"bitwise_or", 2, 2, Form::CALL, "\"|\""},
    {"bitwise_xor", 2, 2, Form::CALL, "xor"},
    {"bitwise_shift_left", 2, 2, Form::CALL, "\"<<\""},
    {"bitwise_shift_right", 2, 2, Form::CALL, "\">>\""},
    {"least", 1, ANY, Form::CALL, "least"},
    {"greatest", 1, ANY, Form::CALL, "greatest"},
    // numbers, casts and decimals
    {"hash", 1, 1, Form::CALL, "hash"},
    {"cast", 2, 2, Form::CAST_CHECKED, ""},
    {"try_cast", 2, 2, Form::TRY_CAST_CHECKED, ""},
    {"parse_uuid", 1, 1, Form::TRY_CAST_TO, "UUID"},
    {"uuid_to_string", 1, 1, Form::CAST_TO, "VARCHAR"},
    {"float", 1, 1, Form::CAST_TO, "DOUBLE"},
    {"parse_float", 1, 1, Form::TRY_CAST_TO, "DOUBLE"},
    {"parse_int64", 1, 1, Form::TRY_CAST_TO, "BIGINT"},
    {"parse_int128", 1, 1, Form::TRY_CAST_TO, "HUGEINT"},
    {"decimal", 3, 3, Form::DECIMAL, ""},
    {"parse_decimal", 3, 3, Form::TRY_DECIMAL, ""},
    {"raw_source", 1, 1, Form::RAW, ""},
    // date and time
    {"year", 1, 1, Form::CALL, "year"},
    {"month", 1, 1, Form::CALL, "month"},
    {"day", 1, 1, Form::CALL, "day"},
    {"days", 1, 1, Form::CALL, "to_days"},
    {"hours", 1, 1, Form::CALL, "to_hours"},
    {"minutes", 1, 1, Form::CALL, "to_minutes"},
    {"seconds", 1, 1, Form::CALL, "to_seconds"},
    {"milliseconds", 1, 1, Form::CALL, "to_milliseconds"},
    {"microseconds", 1, 1, Form::CALL, "to_microseconds"},
    {"weeks", 1, 1, Form::CALL, "to_weeks"},
    {"months", 1, 1, Form::CALL, "to_months"},
    {"years", 1, 1, Form::CALL, "to_years"},
    {"now", 0, 0, Form::CALL, "now"},
    {"current_date", 0, 0, Form::CALL, "current_date"},
    {"current_time", 0, 0, Form::TIME_OF_DAY, "get_current_time"},
    {"date_trunc", 2, 2, Form::DATE_PART, "date_trunc"},
    {"date_diff", 3, 3, Form::DATE_PART, "date_diff"},
    {"age", 1, 2, Form::CALL, "age"},
    {"epoch", 1, 1, Form::CALL, "epoch"},
    {"strftime", 2, 2, Form::CALL, "strftime"},
    {"strptime", 2, 2, Form::CALL, "strptime"},
    // lists
    {"list_value", 0, ANY, Form::CALL, "list_value"},
    {"list_append", 2, 2, Form::CALL, "list_append"},
    {"list_prepend", 2, 2, Form::CALL, "list_prepend"},
    {"list_concat", 2, 2, Form::CALL, "list_concat"},
    {"list_slice", 3, 3, Form::CALL, "list_slice"},
    {"list_sort", 1, 1, Form::CALL, "list_sort"},
    {"list_distinct", 1, 1, Form::CALL, "list_distinct"},
    {"list_contains", 2, 2, Form::CALL, "list_contains"},
    {"list_position", 2, 2, Form::CALL, "list_position"},
    {"list_reverse", 1, 1, Form::CALL, "list_reverse"},
    {"list_dot_product", 2, 2, Form::CALL, "list_dot_product"},
    {"list_inner_product", 2, 2, Form::CALL, "list_inner_product"},
    {"list_cosine_similarity", 2, 2, Form::CALL, "list_cosine_similarity"},
    {"list_distance", 2, 2, Form::CALL, "list_distance"},
    {"list_filter", 2, 2, Form::LAMBDA, ""},
    {"list_transform", 2, 2, Form::LAMBDA, ""},
    {"list_reduce", 2, 2, Form::LAMBDA, ""},
    // JSON and maps
    {"json_extract", 2, 2, Form::CALL, "json_extract"},
    {"json_extract_string", 2, 2, Form::CALL, "json_extract_string"},
    {"json_array", 0, ANY, Form::CALL, "json_array"},
    {"json_object", 0, ANY, Form::KEY_VALUE_PAIRS, "json_object"},
    {"json_valid", 1, 1, Form::CALL, "json_valid"},
    {"json_type", 1, 1, Form::CALL, "json_type"},
    {"json_structure", 1, 1, Form::CALL, "json_structure"},
    {"json_keys", 1, 1, Form::CALL, "json_keys"},
    {"map", 2, 2, Form::CALL, "map"},
    {"map_keys", 1, 1, Form::CALL, "map_keys"},
    {"map_values", 1, 1, Form::CALL, "map_values"},
    {"map_from_entries", 1, 1, Form::CALL, "map_from_entries"},
    {"map_entries", 1, 1, Form::CALL, "map_entries"},
    {"element_at", 2, 2, Form::CALL, "map_extract_value"},
    {"cardinality", 1, 1, Form::CARDINALITY, "lumo_cardinality"},
    // blobs
    {"encode", 1, 1, Form::CALL, "encode"},
    {"decode", 1, 2, Form::DECODE, "decode"},
    {"base64", 1, 1, Form::CALL, "to_base64"},
    {"from_base64", 1, 1, Form::CALL, "from_base64"},
    {"hex", 1, 1, Form::CALL, "hex"},
    {"unhex", 1, 1, Form::CALL, "unhex"},
    // geometry (DuckDB's spatial extension must be loaded in the connection that runs the query)
    {"st_point", 2, 2, Form::CALL, "st_point"},
    {"st_distance", 2, 2, Form::CALL, "st_distance"},
    {"st_area", 1, 1, Form::CALL, "st_area"},
    {"st_intersects", 2, 2, Form::CALL, "st_intersects"},
    {"st_centroid", 1, 1, Form::CALL, "st_centroid"},
    {"st_asgeojson", 1, 1, Form::CALL, "st_asgeojson"},
    {"st_astext", 1, 1, Form::CALL, "st_astext"},
    {"st_boundary", 1, 1, Form::CALL, "st_boundary"},
    {"st_buffer", 2, 2, Form::CALL, "st_buffer"},
    {"st_contains", 2, 2, Form::CALL, "st_contains"},
    {"st_equals", 2, 2, Form::CALL, "st_equals"},
    {"st_x", 1, 1, Form::CALL, "st_x"},
    {"st_y", 1, 1, Form::CALL, "st_y"},
    // bit strings and enums
    {"bit_count", 1, 1, Form::CALL, "bit_count"},
    {"bit_position", 2, 2, Form::CALL, "bit_position"},
    {"get_bit", 2, 2, Form::INTEGER_TAIL, "get_bit"},
    {"set_bit", 3, 3, Form::INTEGER_TAIL, "set_bit"},
    {"enum_range", 1, 1, Form::CALL, "enum_range"},
    {"enum_first", 1, 1, Form::CALL, "enum_first"},
    {"enum_last", 1, 1, Form::CALL, "enum_last"},
    {"enum_code", 1, 1, Form::CALL, "enum_code"},
    // strings
    {"length", 1, 1, Form::CALL, "length"},
    {"lower", 1, 1, Form::CALL, "lower"},
    {"upper", 1, 1, Form::CALL, "upper"},
    {"strip", 1, 1, Form::TRIM, "trim"},
    {"concat", 1, 2, Form::CALL, "concat"},
    // composite keys joined with a separator; the solver's own plan queries read keys this way
    {"concat_ws", 2, 1000, Form::CALL, "concat_ws"},
    {"replace", 3, 3, Form::CALL, "replace"},
    {"like", 2, 2, Form::CALL, "\"~~\""},
    {"ilike", 2, 2, Form::CALL, "\"~~*\""},
    {"glob", 2, 2, Form::CALL, "lumo_glob"},
    {"startswith", 2, 2, Form::CALL, "starts_with"},
    {"endswith", 2, 2, Form::CALL, "ends_with"},
    {"split_part", 3, 3, Form::CALL, "split_part"},
    {"contains", 2, 2, Form::CALL, "contains"},
    {"substring", 2, 3, Form::CALL, "substring"},
    {"levenshtein", 2, 2, Form::CALL, "lumo_levenshtein"},
    {"split", 2, 2, Form::CALL, "string_split"},
    {"regex_match", 2, 2, Form::CALL, "regexp_matches"},
    {"soundex", 1, 1, Form::CALL, "lumo_soundex"},
    {"instr", 2, 2, Form::CALL, "instr"},
    {"left", 2, 2, Form::CALL, "left"},
    {"right", 2, 2, Form::CALL, "right"},
    {"lpad", 3, 3, Form::CALL, "lpad"},
    {"rpad", 3, 3, Form::CALL, "rpad"},
    {"trim", 1, 2, Form::TRIM, "trim"},
    {"ltrim", 1, 2, Form::TRIM, "ltrim"},
    {"rtrim", 1, 2, Form::TRIM, "rtrim"},
    {"md5", 1, 1, Form::CALL, "md5"},
    {"sha256", 1, 1, Form::CALL, "sha256"},
    {"reverse", 1, 1, Form::CALL, "reverse"},
    {"repeat", 2, 2, Form::CALL, "repeat"},
    {"ascii", 1, 1, Form::CALL, "ascii"},
    {"chr", 1, 1, Form::INTEGER_CALL, "chr"},
    // regular expressions
    {"regex_match_anchored", 2, 2, Form::REGEX_ANCHORED, ""},
    {"regex_search", 2, 2, Form::CALL, "regexp_matches"},
    {"regex_fullmatch", 2, 2, Form::CALL, "regexp_full_match"},
    {"regex_findall", 2, 2, Form::CALL, "regexp_extract_all"},
    {"regex_sub", 3, 3, Form::REGEX_SUB, ""},
    {"regexp_extract", 2, 3, Form::CALL, "regexp_extract"},
    {"regexp_escape", 1, 1, Form::CALL, "regexp_escape"},
    {"regexp_split_to_array", 2, 2, Form::CALL, "regexp_split_to_array"},
    // structs, unions and the running system
    {"struct_pack", 2, ANY, Form::NAMED_PAIRS, "struct_pack"},
    {"struct_extract", 2, 2, Form::CALL, "struct_extract"},
    {"union_value", 2, 2, Form::NAMED_PAIRS, "union_value"},
    {"union_extract", 2, 2, Form::CALL, "union_extract"},
    {"union_tag", 1, 1, Form::CALL, "union_tag"},
    {"current_query", 0, 0, Form::CALL, "current_query"},
    {"current_schema", 0, 0, Form::CALL, "current_schema"},
    {"current_user", 0, 0, Form::CALL, "current_user"},
    {"version", 0, 0, Form::CALL, "version"},
    {"txid_current", 0, 0, Form::CALL, "txid_current"},
};

const std::map<std::string, const StdFunction *> &FunctionsByName() {
	static const std::map<std::string, const StdFunction *> by_name = [] {
		std::map<std::string, const StdFunction *> out;
		for (auto &entry : STD_FUNCTIONS) {
			out[entry.name] = &entry;
		}
		return out;
	}();
	return by_name;
}

std::string At(const AstNode &node) {
	return " at offset " + std::to_string(node.offset);
}

std::unique_ptr<Expr> Call(const std::string &sql_name, std::vector<std::unique_ptr<Expr>> args) {
	auto e = Expr::Make(ExprType::FUNCTION, sql_name);
	e->args = std::move(args);
	return e;
}

std::unique_ptr<Expr> Call1(const std::string &sql_name, std::unique_ptr<Expr> a) {
	std::vector<std::unique_ptr<Expr>> args;
	args.push_back(std::move(a));
	return Call(sql_name, std::move(args));
}

std::unique_ptr<Expr> Call2(const std::string &sql_name, std::unique_ptr<Expr> a, std::unique_ptr<Expr> b) {
	std::vector<std::unique_ptr<Expr>> args;
	args.push_back(std::move(a));
	args.push_back(std::move(b));
	return Call(sql_name, std::move(args));
}

std::unique_ptr<Expr> Arith(const std::string &op, std::unique_ptr<Expr> a, std::unique_ptr<Expr> b) {
	return Expr::Make(ExprType::ARITHMETIC, op, std::move(a), std::move(b));
}

std::unique_ptr<Expr> Cast(std::unique_ptr<Expr> value, const std::string &type, bool try_cast) {
	auto cast = Expr::Make(ExprType::CAST, type, std::move(value));
	// TRY_CAST gives NULL where the cast itself fails; an error of the value's own (factorial's refusal of a
	// fraction) still stops the statement. TRY(...) would swallow that error, and DuckDB refuses it over a value
	// that may raise one.
	cast->negated = try_cast;
	return cast;
}

// A literal argument that shapes the SQL: it must be a plain text constant.
std::string TextLiteral(const StdFunction &fn, const AstNode &arg, const std::string &what) {
	if (arg.Is(NodeKind::CONSTANT) && arg.name.empty()) {
		auto checked = CheckConstant(arg.value);
		if (checked.kind == CheckedConstant::Kind::TEXT) {
			return checked.value;
		}
	}
	ThrowBinder(std::string(fn.name) + " takes its " + what + " as a text literal" + At(arg));
}

int64_t IntegerLiteral(const StdFunction &fn, const AstNode &arg, const std::string &what) {
	if (arg.Is(NodeKind::CONSTANT) && arg.name.empty()) {
		auto checked = CheckConstant(arg.value);
		if (checked.kind == CheckedConstant::Kind::INTEGER && checked.value.size() <= 4) {
			return std::stoll(checked.value);
		}
	}
	ThrowBinder(std::string(fn.name) + " takes its " + what + " as an integer literal" + At(arg));
}

std::string UpperAscii(const std::string &text) {
	std::string out = text;
	for (auto &c : out) {
		if (c >= 'a' && c <= 'z') {
			c = static_cast<char>(c - 'a' + 'A');
		}
	}
	return out;
}

std::string CheckedDecimal(const StdFunction &fn, int64_t precision, int64_t scale, const AstNode &at) {
	if (precision < 1 || precision > 38 || scale < 0 || scale > precision) {
		ThrowBinder(std::string(fn.name) + ": DECIMAL precision must be 1 to 38 and scale 0 to the precision, got (" +
		            std::to_string(precision) + ", " + std::to_string(scale) + ")" + At(at));
	}
	return "DECIMAL(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
}

// A type name for cast/try_cast: a known type word (one or several words), an optional "(n)" or "(p,s)" where the
// type takes one, and an optional "[]". The SQL is rebuilt from the parsed parts, never copied from the input.
std::string CheckedTypeName(const StdFunction &fn, const std::string &text, const AstNode &at) {
	static const std::set<std::string> plain = {
	    "BOOLEAN", "BOOL", "TINYINT", "SMALLINT", "INTEGER", "INT", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
	    "UINTEGER", "UBIGINT", "UHUGEINT", "INT1", "INT2", "INT4", "INT8", "FLOAT", "FLOAT4", "FLOAT8", "REAL",
	    "DOUBLE", "DOUBLE PRECISION", "BLOB", "BYTEA", "VARBINARY", "DATE", "TIME", "TIMETZ", "TIME WITH TIME ZONE",
	    "TIMESTAMP", "DATETIME", "TIMESTAMPTZ", "TIMESTAMP WITH TIME ZONE", "TIMESTAMP_S", "TIMESTAMP_MS",
	    "TIMESTAMP_NS", "INTERVAL", "UUID", "JSON", "BIT", "BITSTRING", "VARINT", "BIGNUM"};
	static const std::set<std::string> with_length = {"VARCHAR", "CHAR", "BPCHAR", "TEXT", "STRING"};
	static const std::set<std::string> decimal = {"DECIMAL", "NUMERIC"};
	auto refuse = [&]() {
		ThrowBinder(std::string(fn.name) + ": \"" + Excerpt(text) + "\" is not a type name lumo accepts" + At(at));
	};
	// Split into words, an optional parenthesised parameter list and an optional array suffix.
	std::string upper = UpperAscii(text);
	size_t i = 0;
	auto skip_blanks = [&]() {
		while (i < upper.size() && (upper[i] == ' ' || upper[i] == '\t')) {
			i++;
		}
	};
	std::string words;
	skip_blanks();
	while (i < upper.size() && (std::isalnum(static_cast<unsigned char>(upper[i])) || upper[i] == '_')) {
		size_t start = i;
		while (i < upper.size() && (std::isalnum(static_cast<unsigned char>(upper[i])) || upper[i] == '_')) {
			i++;
		}
		words += (words.empty() ? "" : " ") + upper.substr(start, i - start);
		skip_blanks();
	}
	std::vector<int64_t> params;
	if (i < upper.size() && upper[i] == '(') {
		i++;
		while (true) {
			skip_blanks();
			size_t start = i;
			while (i < upper.size() && std::isdigit(static_cast<unsigned char>(upper[i]))) {
				i++;
			}
			if (i == start || i - start > 4) {
				refuse();
			}
			params.push_back(std::stoll(upper.substr(start, i - start)));
			skip_blanks();
			if (i < upper.size() && upper[i] == ',') {
				i++;
				continue;
			}
			if (i < upper.size() && upper[i] == ')') {
				i++;
				break;
			}
			refuse();
		}
		skip_blanks();
	}
	std::string suffix;
	if (i + 1 < upper.size() && upper[i] == '[' && upper[i + 1] == ']') {
		suffix = "[]";
		i += 2;
		skip_blanks();
	}
	if (i != upper.size() || words.empty()) {
		refuse();
	}
	if (plain.count(words) && params.empty()) {
		return words + suffix;
	}
	if (with_length.count(words) && params.size() <= 1) {
		return words + (params.empty() ? "" : "(" + std::to_string(params[0]) + ")") + suffix;
	}
	if (decimal.count(words) && params.size() <= 2) {
		if (params.empty()) {
			return "DECIMAL" + suffix;
		}
		return CheckedDecimal(fn, params[0], params.size() == 2 ? params[1] : 0, at) + suffix;
	}
	refuse();
	return std::string();
}

std::string CheckedDatePart(const StdFunction &fn, const AstNode &arg) {
	static const std::set<std::string> parts = {
	    "millennium", "millennia", "century", "centuries", "decade", "decades", "year", "years", "y", "yr", "yrs",
	    "quarter", "quarters", "month", "months", "mon", "mons", "week", "weeks", "w", "day", "days", "d",
	    "hour", "hours", "h", "hr", "hrs", "minute", "minutes", "m", "min", "mins", "second", "seconds", "s", "sec",
	    "secs", "millisecond", "milliseconds", "ms", "msec", "msecs", "microsecond", "microseconds", "us", "usec",
	    "usecs", "dow", "dayofweek", "weekday", "isodow", "doy", "dayofyear", "isoyear", "yearweek", "weekofyear",
	    "epoch", "era", "julian"};
	auto part = LowerAscii(TextLiteral(fn, arg, "date part"));
	if (!parts.count(part)) {
		ThrowBinder(std::string(fn.name) + ": \"" + Excerpt(part) + "\" is not a date part" + At(arg));
	}
	return QuoteLiteral(part);
}

// The author's SQL for raw_source: exactly one expression, parsed by DuckDB and written back in DuckDB's own
// rendering, so that the text can never end the expression it stands in.
std::string CheckedRawExpression(const StdFunction &fn, const AstNode &arg) {
	auto text = TextLiteral(fn, arg, "SQL text");
	duckdb::vector<duckdb::unique_ptr<duckdb::ParsedExpression>> parsed;
	try {
		parsed = duckdb::Parser::ParseExpressionList(text);
	} catch (std::exception &) {
		ThrowBinder("raw_source: \"" + Excerpt(text) + "\" is not one SQL expression" + At(arg));
	}
	if (parsed.size() != 1) {
		ThrowBinder("raw_source: \"" + Excerpt(text) + "\" is not one SQL expression" + At(arg));
	}
	return parsed[0]->ToString();
}

// DuckDB's cardinality takes maps only; a list literal or a std function that returns a list is measured by len, and
// any other argument by lumo_cardinality, which takes either.
bool IsListValued(const AstNode &node) {
	static const std::set<std::string> list_functions = {
	    "list_value", "list_append", "list_prepend", "list_concat", "list_slice", "list_sort", "list_distinct",
	    "list_reverse", "json_keys", "map_keys", "map_values", "map_entries", "enum_range", "split",
	    "regex_findall", "regexp_split_to_array"};
	return node.Is(NodeKind::VALUE_LIST) ||
	       (node.Is(NodeKind::CALL) && list_functions.count(LowerAscii(node.name)) > 0);
}

// DuckDB's trim takes only the blank by default; whitespace is every character the host language counts as such.
std::unique_ptr<Expr> WhitespaceCharacters() {
	static const int codes[] = {0x9,    0xa,    0xb,    0xc,    0xd,    0x1c,   0x1d,   0x1e,   0x1f,   0x20,
	                            0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
	                            0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
	std::vector<std::unique_ptr<Expr>> chars;
	for (auto code : codes) {
		chars.push_back(Call1("chr", Expr::Constant(std::to_string(code))));
	}
	return Call("concat", std::move(chars));
}

// factorial is defined on integers: a whole value is cast, any other stops the statement instead of being rounded.
std::unique_ptr<Expr> WholeNumberArgument(const StdFunction &fn, std::unique_ptr<Expr> value) {
	auto fractional = Expr::Make(ExprType::COMPARISON, "!=", value->Copy(), Call1("trunc", value->Copy()));
	auto message = Call2("concat", Expr::Constant(QuoteLiteral(std::string("lumo: ") + fn.name +
	                                                           " takes a whole number, got ")),
	                     Cast(value->Copy(), "VARCHAR", false));
	std::vector<std::unique_ptr<Expr>> branches;
	branches.push_back(std::move(fractional));
	branches.push_back(Call1("error", std::move(message)));
	branches.push_back(std::move(value));
	return Cast(Call("if", std::move(branches)), "INTEGER", false);
}

std::unique_ptr<Expr> Haversine(std::vector<std::unique_ptr<Expr>> a) {
	// 2 * 6371.0 * asin(sqrt(sin(dlat / 2)^2 + cos(lat1) * cos(lat2) * sin(dlon / 2)^2)), angles in radians
	auto rad = [](std::unique_ptr<Expr> e) { return Call1("radians", std::move(e)); };
	auto half_sin_squared = [&](std::unique_ptr<Expr> from, std::unique_ptr<Expr> to) {
		auto half = Arith("/", rad(Arith("-", std::move(to), std::move(from))), Expr::Constant("2"));
		return Call2("pow", Call1("sin", std::move(half)), Expr::Constant("2"));
	};
	auto lat = half_sin_squared(a[0]->Copy(), a[2]->Copy());
	auto lon = half_sin_squared(a[1]->Copy(), a[3]->Copy());
	auto cosines = Arith("*", Call1("cos", rad(a[0]->Copy())), Call1("cos", rad(a[2]->Copy())));
	auto inner = Arith("+", std::move(lat), Arith("*", std::move(cosines), std::move(lon)));
	return Arith("*", Expr::Constant("12742.0"), Call1("asin", Call1("sqrt", std::move(inner))));
}

//! a and b within `tolerance` of each other; an infinity is close only to itself (inf - inf is NaN, which no
//! tolerance holds).
std::unique_ptr<Expr> IsClose(std::unique_ptr<Expr> a, std::unique_ptr<Expr> b, std::unique_ptr<Expr> tolerance) {
	auto same_infinity = Expr::Make(ExprType::AND, "", Call1("isinf", a->Copy()),
	                                Expr::Make(ExprType::COMPARISON, "=", a->Copy(), b->Copy()));
	auto within = Expr::Make(ExprType::COMPARISON, "<=", Call1("abs", Arith("-", std::move(a), std::move(b))),
	                         std::move(tolerance));
	return Expr::Make(ExprType::OR, "", std::move(within), std::move(same_infinity));
}

//! Whether `pattern` matches `text` from its start. The pattern is first compiled on its own (an unbalanced one
//! such as "x)|(a" is refused as DuckDB refuses it in a search), so that inside the group it can never close the
//! group and leave a branch unanchored. A NULL pattern gives NULL: concat would drop it and leave an empty group,
//! which matches every text.
std::unique_ptr<Expr> RegexAnchored(std::unique_ptr<Expr> text, std::unique_ptr<Expr> pattern) {
	auto valid = Expr::Make(ExprType::IS_NOT_NULL, "",
	                        Call2("regexp_matches", Expr::Constant(QuoteLiteral("")), pattern->Copy()));
	std::vector<std::unique_ptr<Expr>> parts;
	parts.push_back(Expr::Constant(QuoteLiteral("^(?:")));
	parts.push_back(std::move(pattern));
	parts.push_back(Expr::Constant(QuoteLiteral(")")));
	return Expr::Make(ExprType::CASE_WHEN, "", std::move(valid),
	                  Call2("regexp_matches", std::move(text), Call("concat", std::move(parts))));
}

//! The standard function `call` names, refused when there is none or it takes another number of arguments.
const StdFunction &CheckedStdFunction(const AstNode &call) {
	auto &by_name = FunctionsByName();
	auto found = by_name.find(LowerAscii(call.name));
	if (found == by_name.end()) {
		ThrowBinder("unknown function \"" + Excerpt(call.name) + "\"" + At(call));
	}
	auto &fn = *found->second;
	size_t count = call.children.size();
	if (count < fn.min_args || count > fn.max_args) {
		std::string expected = fn.min_args == fn.max_args ? std::to_string(fn.min_args)
		                       : fn.max_args == ANY       ? "at least " + std::to_string(fn.min_args)
		                                                  : std::to_string(fn.min_args) + " to " +
		                                                        std::to_string(fn.max_args);
		ThrowBinder(std::string(fn.name) + " takes " + expected + " argument" + (expected == "1" ? "" : "s") +
		            ", got " + std::to_string(count) + At(call));
	}
	return fn;
}

} // namespace

std::unique_ptr<Expr> BindStdFunction(const AstNode &call, const StdArgumentBinder &bind_value) {
	auto &fn = CheckedStdFunction(call);
	size_t count = call.children.size();
	auto arg = [&](size_t i) -> std::unique_ptr<Expr> {
		auto &child = *call.children[i];
		if (child.Is(NodeKind::VALUE_LIST)) {
			// A list literal: its items in the order written.
			std::vector<std::unique_ptr<Expr>> items;
			for (auto &item : child.children) {
				items.push_back(bind_value(*item));
			}
			return Call("list_value", std::move(items));
		}
		return bind_value(child);
	};
	auto all_args = [&](size_t from) {
		std::vector<std::unique_ptr<Expr>> args;
		for (size_t i = from; i < count; i++) {
			args.push_back(arg(i));
		}
		return args;
	};
	switch (fn.form) {
	case Form::CALL:
		return Call(fn.sql, all_args(0));
	case Form::INTEGER_CALL:
		return Call1(fn.sql, Cast(arg(0), "INTEGER", false));
	case Form::INTEGER_TAIL: {
		auto args = all_args(0);
		for (size_t i = 1; i < args.size(); i++) {
			args[i] = Cast(std::move(args[i]), "INTEGER", false);
		}
		return Call(fn.sql, std::move(args));
	}
	case Form::WHOLE_NUMBER:
		return Call1(fn.sql, WholeNumberArgument(fn, arg(0)));
	case Form::TRIM:
		return Call2(fn.sql, arg(0), count == 2 ? arg(1) : WhitespaceCharacters());
	case Form::CAST_TO:
	case Form::TRY_CAST_TO:
		return Cast(arg(0), fn.sql, fn.form == Form::TRY_CAST_TO);
	case Form::CAST_CHECKED:
	case Form::TRY_CAST_CHECKED: {
		auto type = CheckedTypeName(fn, TextLiteral(fn, *call.children[1], "type name"), *call.children[1]);
		return Cast(arg(0), type, fn.form == Form::TRY_CAST_CHECKED);
	}
	case Form::DECIMAL:
	case Form::TRY_DECIMAL: {
		auto type = CheckedDecimal(fn, IntegerLiteral(fn, *call.children[1], "precision"),
		                           IntegerLiteral(fn, *call.children[2], "scale"), call);
		return Cast(arg(0), type, fn.form == Form::TRY_DECIMAL);
	}
	case Form::CLIP: {
		auto value = arg(0);
		auto present = Expr::Make(ExprType::IS_NOT_NULL, "", value->Copy());
		return Expr::Make(ExprType::CASE_WHEN, "", std::move(present),
		                  Call2("least", Call2("greatest", std::move(value), arg(1)), arg(2)));
	}
	case Form::PAIR_EXTREME: {
		auto a = arg(0);
		auto b = arg(1);
		auto present = Expr::Make(ExprType::AND, "", Expr::Make(ExprType::IS_NOT_NULL, "", a->Copy()),
		                          Expr::Make(ExprType::IS_NOT_NULL, "", b->Copy()));
		return Expr::Make(ExprType::CASE_WHEN, "", std::move(present), Call2(fn.sql, std::move(a), std::move(b)));
	}
	case Form::CARDINALITY:
		return Call1(IsListValued(*call.children[0]) ? "len" : fn.sql, arg(0));
	case Form::TIME_OF_DAY:
		return Cast(Call(fn.sql, {}), "TIME", false);
	case Form::ISCLOSE: {
		auto a = arg(0);
		auto b = arg(1);
		auto tolerance = count == 3 ? arg(2) : Expr::Constant("1e-09");
		return IsClose(std::move(a), std::move(b), std::move(tolerance));
	}
	case Form::HAVERSINE:
		return Haversine(all_args(0));
	case Form::DATE_PART: {
		auto args = all_args(1);
		args.insert(args.begin(), Expr::Constant(CheckedDatePart(fn, *call.children[0])));
		return Call(fn.sql, std::move(args));
	}
	case Form::DECODE:
		if (count == 2) {
			auto encoding = LowerAscii(TextLiteral(fn, *call.children[1], "encoding"));
			if (encoding != "utf-8" && encoding != "utf8") {
				ThrowBinder("decode supports only the utf-8 encoding, got \"" + Excerpt(encoding) + "\"" +
				            At(*call.children[1]));
			}
		}
		return Call1(fn.sql, arg(0));
	case Form::REGEX_ANCHORED: {
		auto pattern = arg(1);
		return RegexAnchored(arg(0), std::move(pattern));
	}
	case Form::REGEX_SUB: {
		auto args = all_args(0);
		args.push_back(Expr::Constant(QuoteLiteral("g")));
		return Call("regexp_replace", std::move(args));
	}
	case Form::NAMED_PAIRS:
	case Form::KEY_VALUE_PAIRS: {
		if (count % 2 != 0) {
			ThrowBinder(std::string(fn.name) + " takes names and values in pairs, got " + std::to_string(count) +
			            " arguments" + At(call));
		}
		if (fn.form == Form::KEY_VALUE_PAIRS) {
			return Call(fn.sql, all_args(0));
		}
		std::vector<std::unique_ptr<Expr>> pairs;
		for (size_t i = 0; i < count; i += 2) {
			auto name = TextLiteral(fn, *call.children[i], "member name");
			if (name.empty()) {
				ThrowBinder(std::string(fn.name) + ": a member name is empty" + At(*call.children[i]));
			}
			pairs.push_back(Arith(":=", Expr::Constant(QuoteIdent(name)), arg(i + 1)));
		}
		return Call(fn.sql, std::move(pairs));
	}
	case Form::RAW:
		// An empty function name renders as the parenthesised expression itself.
		return Call1("", Expr::Constant(CheckedRawExpression(fn, *call.children[0])));
	case Form::LAMBDA:
		ThrowBinder(std::string(fn.name) + " takes a lambda, which has no AST form yet" + At(call));
	}
	ThrowInvalid("internal error: unknown std function form");
}

} // namespace lumo
