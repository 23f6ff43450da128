// lumo: shared support of the libFuzzer targets: the database, the setup catalog, and the error contract.
#include "fuzz_support.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/main/extension/extension_loader.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

// Gives the fuzz targets one shared in-memory database, turns raw input bytes into SQL text, and
// checks how calls fail. GetHarness loads lumo, runs the setup file and keeps a copy of the
// resulting catalog as the baseline. A target splits its input into fields, spells them as
// literals, and hands the statement to RunCall, which aborts the process on an error outside the
// contract and otherwise puts the baseline back. RunSetupStatements moves that baseline forward,
// so it belongs before the first input.
extern "C" void lumo_duckdb_cpp_init(duckdb::ExtensionLoader &loader);

namespace lumo {
namespace fuzz {

DatabaseState &Harness::State() {
	return GetDatabaseState(*con->context);
}

// Takes state.lock itself, and a std::mutex is not recursive, so a caller must release its own
// guard first. Only lumo's state is put back: rows and tables changed through SQL stay as they
// are.
void Harness::RestoreBaseline() {
	auto &state = State();
	std::lock_guard<std::mutex> guard(state.lock);
	state.catalog = baseline;
	state.compile_cache.clear();
	state.compile_cache_bytes = 0;
	state.ivm.reset(); // incremental views, each with its own store, do not pile up across inputs
	state.Changed();
}

static void RunSetup(Harness &h) {
	const char *path = std::getenv("LUMO_FUZZ_SETUP");
	if (!path || !*path) {
		return;
	}
	std::ifstream in(path);
	if (!in) {
		std::fprintf(stderr, "lumo fuzz: cannot read the setup file %s\n", path);
		std::abort();
	}
	// One statement per record, records separated by a line holding only ";".
	std::string line, statement;
	size_t failed = 0, total = 0;
	auto run = [&]() {
		if (statement.find_first_not_of(" \n\t") == std::string::npos) {
			statement.clear();
			return;
		}
		total++;
		// A refused record is counted and the run goes on, unlike in RunSetupStatements, where one
		// failure aborts.
		if (h.con->Query(statement)->HasError()) {
			failed++;
		}
		statement.clear();
	};
	while (std::getline(in, line)) {
		if (line == ";") {
			run();
		} else {
			statement += line + "\n";
		}
	}
	// The last record may end at the end of the file without a closing ";" line.
	run();
	std::fprintf(stderr, "lumo fuzz: setup ran %zu statements (%zu refused)\n", total, failed);
}

Harness &GetHarness() {
	// The harness is allocated once and never deleted, so no database teardown runs at process
	// exit.
	static Harness *harness = [] {
		auto h = new Harness();
		h->db = duckdb::make_uniq<duckdb::DuckDB>(nullptr);
		duckdb::ExtensionLoader loader(*h->db->instance, "lumo");
		lumo_duckdb_cpp_init(loader);
		h->con = duckdb::make_uniq<duckdb::Connection>(*h->db);
		RunSetup(*h);
		auto &state = h->State();
		std::lock_guard<std::mutex> guard(state.lock);
		h->baseline = state.catalog;
		return h;
	}();
	return *harness;
}

namespace {

// A refusal is lumo's own ("lumo: ..."), or DuckDB's own cast refusing a value of the rows read, as a join over those
// rows refuses it (a path walk reads each bridge end in the node keys' type); never an internal error.
bool WithinContract(duckdb::ExceptionType type, const std::string &message) {
	// Tested before the prefix, so an internal or fatal error fails even when its message starts
	// with "lumo: ".
	if (type == duckdb::ExceptionType::INTERNAL || type == duckdb::ExceptionType::FATAL) {
		return false;
	}
	return message.compare(0, 6, "lumo: ") == 0 || type == duckdb::ExceptionType::CONVERSION;
}

} // namespace

void CheckRefusal(const std::exception &ex) {
	duckdb::ErrorData error(ex);
	auto &message = error.RawMessage();
	if (!WithinContract(error.Type(), message)) {
		std::fprintf(stderr, "lumo fuzz: refusal outside the contract (%s): %s\n",
		             duckdb::Exception::ExceptionTypeToString(error.Type()).c_str(), message.c_str());
		std::abort();
	}
}

void RunSetupStatements(Harness &h, const std::vector<std::string> &statements) {
	for (auto &sql : statements) {
		auto result = h.con->Query(sql);
		if (result->HasError()) {
			std::fprintf(stderr, "lumo fuzz: a setup statement failed: %s\n%s\n", sql.c_str(),
			             result->GetError().c_str());
			std::abort();
		}
	}
	// The baseline is taken again here; otherwise the first RestoreBaseline would drop the
	// concepts these statements registered.
	auto &state = h.State();
	std::lock_guard<std::mutex> guard(state.lock);
	h.baseline = state.catalog;
}

void RunCall(Harness &h, const std::string &sql, const char *what) {
	auto result = h.con->Query(sql);
	if (result->HasError()) {
		auto &error = result->GetErrorObject();
		if (!WithinContract(error.Type(), error.RawMessage())) {
			std::fprintf(stderr, "lumo fuzz: %s refused outside the contract (%s): %s\nstatement: %s\n", what,
			             duckdb::Exception::ExceptionTypeToString(error.Type()).c_str(), error.RawMessage().c_str(),
			             sql.c_str());
			std::abort();
		}
	}
	h.RestoreBaseline();
}

// Empty fields are kept, so positions stay fixed: "a", 0x1F, 0x1F, "b" gives "a", "", "b", and an
// empty input gives one empty field.
std::vector<std::string> SplitFields(const std::string &input) {
	std::vector<std::string> fields;
	size_t start = 0;
	while (true) {
		auto end = input.find('\x1f', start);
		fields.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
		if (end == std::string::npos) {
			return fields;
		}
		start = end + 1;
	}
}

// A quote is doubled, and the parentheses keep the || chain one operand wherever it is placed: a,
// two NULs, b becomes ('a' || repeat(chr(0), 2) || 'b').
std::string Literal(const std::string &text) {
	std::string out = "('";
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		if (c == '\0') {
			// A run of NUL bytes is one repeat(), so that long runs stay one cheap expression.
			size_t run = 1;
			while (i + run < text.size() && text[i + run] == '\0') {
				run++;
			}
			out += "' || repeat(chr(0), " + std::to_string(run) + ") || '";
			// The loop's own i++ steps over the last NUL of the run.
			i += run - 1;
		} else {
			out += c;
			if (c == '\'') {
				out += '\'';
			}
		}
	}
	return out + "')";
}

bool IsText(const std::string &text) {
	try {
		// DuckDB's Value constructor throws on a string that is not valid UTF-8.
		duckdb::Value checked(text);
	} catch (std::exception &) {
		return false;
	}
	return true;
}

bool AllText(const std::vector<std::string> &fields, std::initializer_list<size_t> indexes) {
	for (auto i : indexes) {
		if (!IsText(Field(fields, i))) {
			return false;
		}
	}
	return true;
}

int64_t IntegerOf(const std::string &field) {
	// strtoll never clears errno, so a stale value would turn a good number into 0. "12x" gives
	// 12, and an out-of-range number gives 0.
	errno = 0;
	auto value = std::strtoll(field.c_str(), nullptr, 10);
	return errno ? 0 : static_cast<int64_t>(value);
}

std::string DoubleLiteral(const std::string &field) {
	auto value = std::strtod(field.c_str(), nullptr);
	if (std::isnan(value)) {
		return "CAST('nan' AS DOUBLE)";
	}
	if (std::isinf(value)) {
		return value > 0 ? "CAST('inf' AS DOUBLE)" : "CAST('-inf' AS DOUBLE)";
	}
	char text[64];
	// 17 significant digits are enough for a double to read back as the same value.
	std::snprintf(text, sizeof(text), "%.17g", value);
	return std::string("CAST(") + text + " AS DOUBLE)";
}

const std::string &Field(const std::vector<std::string> &fields, size_t i) {
	// Static, so that the reference returned for a missing field stays valid.
	static const std::string none;
	return i < fields.size() ? fields[i] : none;
}

const char *Choice(const std::string &field, const std::vector<const char *> &choices) {
	// Read as unsigned, so that a byte above 127 cannot give a negative index; byte 65 over seven
	// choices picks index 2. The list must not be empty.
	auto at = field.empty() ? 0 : static_cast<unsigned char>(field[0]);
	return choices[at % choices.size()];
}

} // namespace fuzz
} // namespace lumo
