// lumo fuzz target: path patterns and walks. An input whose first byte is even is a pattern handed to the path
// compiler alone; an odd one is a call of lumo_rpq_walk over small graphs of the target's own, its fields (split at
// 0x1F) the pattern, selector, k, restrictor, start query, start values, edge query, end query and mode. The queries
// are picked from a list (lumo refuses anything but one SELECT; what a valid SELECT reads is DuckDB's to judge).
#include "fuzz_support.hpp"

#include "lumo/paths/path_automaton.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

const std::vector<const char *> SOURCES = {
    "", "select 1", "select id from lumo_fz_n", "select 'b'", "select s from lumo_fz_e where s > 2",
    "select 1; drop table lumo_fz_e", "select 1 --",
};
const std::vector<const char *> EDGES = {
    "select s, d, 'f', NULL from lumo_fz_e",
    "select s, d, l, v from lumo_fz_le",
    "select cast(s as varchar), cast(d as varchar), 'f', cast(s as varchar) from lumo_fz_e",
    "",
    "select s, d, 'f', NULL from lumo_fz_e union all select d, s, 'g', 'x' from lumo_fz_e",
    "select s, d, NULL, NULL from lumo_fz_e",
    "select s, d, 'f', NULL from lumo_fz_e; select 1",
};
const std::vector<const char *> ENDS = {"", "select 3", "select id from lumo_fz_n where id % 2 = 0", "select 'c'"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
	auto &h = lumo::fuzz::GetHarness();
	lumo::fuzz::RunSetupStatements(
	    h, {"SET lumo_max_paths = 20000", "SET lumo_max_path_length = 200",
	        "CREATE TABLE lumo_fz_n AS SELECT range AS id FROM range(1, 9)",
	        "CREATE TABLE lumo_fz_e (s BIGINT, d BIGINT)",
	        "INSERT INTO lumo_fz_e VALUES (1, 2), (2, 3), (3, 1), (3, 4), (4, 5), (2, 5), (5, 2), (5, 5), (6, 7)",
	        "CREATE TABLE lumo_fz_le (s VARCHAR, d VARCHAR, l VARCHAR, v VARCHAR)",
	        "INSERT INTO lumo_fz_le VALUES ('a', 'b', 'f', '1'), ('b', 'c', 'g', NULL), ('c', 'a', 'f', '2'), "
	        "('b', 'b', 'g', '3'), ('c', 'd', 'h', NULL)"});
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	if (size == 0) {
		return 0;
	}
	auto &h = lumo::fuzz::GetHarness();
	std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
	if (data[0] % 2 == 0) {
		try {
			auto automaton = lumo::CompilePathPattern(rest);
			if (automaton.StateCount() == 0 || automaton.live.size() != automaton.StateCount() ||
			    automaton.next.size() != automaton.StateCount() * automaton.labels.size()) {
				std::fprintf(stderr, "lumo fuzz: an automaton of inconsistent size\n");
				std::abort();
			}
		} catch (std::exception &ex) {
			lumo::fuzz::CheckRefusal(ex);
		}
		return 0;
	}
	using lumo::fuzz::Field;
	using lumo::fuzz::Literal;
	auto fields = lumo::fuzz::SplitFields(rest);
	if (!lumo::fuzz::AllText(fields, {0, 1, 3, 5, 8})) {
		return 0; // not valid UTF-8: no VARCHAR can carry it to lumo
	}
	// Start values are separated by commas.
	std::string starts = "CAST([", value;
	auto &listed = Field(fields, 5);
	for (size_t i = 0; i <= listed.size(); i++) {
		if (i < listed.size() && listed[i] != ',') {
			value += listed[i];
			continue;
		}
		if (!listed.empty()) {
			starts += (starts.size() > 6 ? ", " : "") + Literal(value);
		}
		value.clear();
	}
	starts += "] AS VARCHAR[])";
	auto sql = "SELECT * FROM lumo_rpq_walk(" + Literal(Field(fields, 0)) + ", " + Literal(Field(fields, 1)) + ", " +
	           std::to_string(lumo::fuzz::IntegerOf(Field(fields, 2))) + ", " + Literal(Field(fields, 3)) + ", " +
	           Literal(lumo::fuzz::Choice(Field(fields, 4), SOURCES)) + ", " + starts + ", " +
	           Literal(lumo::fuzz::Choice(Field(fields, 6), EDGES)) + ", " +
	           Literal(lumo::fuzz::Choice(Field(fields, 7), ENDS)) + ", " + Literal(Field(fields, 8)) + ")";
	lumo::fuzz::RunCall(h, sql, "lumo_rpq_walk");
	return 0;
}
