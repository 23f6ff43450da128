// lumo fuzz target: the solver's entry, lumo_solve_prescriptive, with a hostile problem text over a small catalog of
// the target's own. Fields (split at 0x1F): the problem AST, whether to check conflicts, the solution limit and the time
// limit in seconds (capped at a tenth of a second, so that every input runs within the fuzzer's time limit).
#include "fuzz_support.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
	auto &h = lumo::fuzz::GetHarness();
	lumo::fuzz::RunSetupStatements(
	    h, {"CREATE OR REPLACE TABLE item (code BIGINT PRIMARY KEY, cost DOUBLE, qty DOUBLE)",
	        "INSERT INTO item VALUES (1, 2, NULL), (2, 3, NULL), (3, -1, 4)",
	        "SELECT lumo_register_concept('Item', 'item', 'code', '')",
	        "SELECT lumo_register_property(c, m, col) FROM (VALUES ('Item', 'cost', 'cost'), ('Item', 'qty', 'qty')) "
	        "AS t(c, m, col)",
	        "SELECT lumo_register_concept('Variable_1', 'variable_1', 'id', '')",
	        "SELECT lumo_register_relationship('Variable_1', 'item', 'Item', 'FK:id')"});
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	auto &h = lumo::fuzz::GetHarness();
	auto fields = lumo::fuzz::SplitFields(std::string(reinterpret_cast<const char *>(data), size));
	using lumo::fuzz::Field;
	if (!lumo::fuzz::IsText(Field(fields, 0))) {
		return 0; // not valid UTF-8: no VARCHAR can carry it to lumo
	}
	auto conflicts = !Field(fields, 1).empty() && Field(fields, 1)[0] % 2 ? "true" : "false";
	auto limit = std::strtod(Field(fields, 3).c_str(), nullptr);
	auto seconds = limit > 0 && limit < 0.1 ? lumo::fuzz::DoubleLiteral(Field(fields, 3)) : std::string("0.1");
	auto sql = "SELECT * FROM lumo_solve_prescriptive(" + lumo::fuzz::Literal(Field(fields, 0)) + ", " + conflicts +
	           ", " + std::to_string(Field(fields, 2).empty() ? 1 : lumo::fuzz::IntegerOf(Field(fields, 2))) +
	           ", time_limit_sec := " + seconds + ")";
	lumo::fuzz::RunCall(h, sql, "lumo_solve_prescriptive");
	return 0;
}
