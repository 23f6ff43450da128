// lumo fuzz target: the registration functions, called through SQL with hostile arguments, then a compile of
// each seed query against whatever the call left in the catalog.
//
// Input: the first byte chooses the function; the rest is its arguments separated by 0x1F, an argument that is
// exactly 0x1E standing for NULL. Arguments reach the call as literals. A refused call must leave the catalog version where it was; every input starts
// from the setup catalog.
#include "fuzz_support.hpp"

#include "lumo/compile/compiler.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Registration {
	const char *name;
	size_t arity;
};

const Registration REGISTRATIONS[] = {
    {"lumo_register_concept", 4},      {"lumo_mark_concept_synthetic", 1},
    {"lumo_register_property", 3},     {"lumo_register_relationship", 4},
    {"lumo_register_relationship_property", 2}, {"lumo_register_view", 2},
    {"lumo_register_constraint", 2},   {"lumo_register_fk", 4},
    {"lumo_create_incremental_view", 3},
};
constexpr size_t REGISTRATION_COUNT = sizeof(REGISTRATIONS) / sizeof(REGISTRATIONS[0]);

// Queries over the setup catalog's concepts, compiled after each call.
const char *PROBES[] = {
    "[9,,,[10,,,[1,name,p]][11,,,[2,%3E,,[1,age,p][5,,30]]][12,,,][13,,,[0,p,Person]][15,,,]]",
    "[9,,,[10,,,[7,n,,[6,count,,[0,p,Person][12,,,[1,city,p]]]]][11,,,][12,,,[1,city,p]][13,,,[0,p,Person]][15,,,]]",
    "[9,,,[10,,,[1,customer,o][1,amount,o]][11,,,][12,,,][13,,,[0,o,Order]][15,,,]]",
};

} // namespace

// The database and its setup catalog are opened before the first input, so that no input is timed with them.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
	lumo::fuzz::GetHarness();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	if (size == 0) {
		return 0;
	}
	auto &h = lumo::fuzz::GetHarness();
	auto &reg = REGISTRATIONS[data[0] % REGISTRATION_COUNT];
	std::string sql = std::string("SELECT ") + reg.name + "(";
	std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
	size_t start = 0;
	for (size_t i = 0; i < reg.arity; i++) {
		std::string field;
		size_t end = start <= rest.size() ? rest.find('\x1f', start) : std::string::npos;
		if (start <= rest.size()) {
			field = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
		}
		start = end == std::string::npos ? rest.size() + 1 : end + 1;
		if (!lumo::fuzz::IsText(field)) {
			return 0; // not valid UTF-8: no VARCHAR can carry it to lumo
		}
		sql += (i ? ", " : "") + (field == "\x1e" ? std::string("NULL::VARCHAR") : lumo::fuzz::Literal(field));
	}
	sql += ")";
	auto &state = h.State();
	uint64_t before;
	{
		std::lock_guard<std::mutex> guard(state.lock);
		before = state.version;
	}
	auto result = h.con->Query(sql);
	if (result->HasError()) {
		auto &error = result->GetErrorObject();
		if (error.Type() == duckdb::ExceptionType::INTERNAL || error.Type() == duckdb::ExceptionType::FATAL ||
		    error.RawMessage().compare(0, 6, "lumo: ") != 0) {
			std::fprintf(stderr, "lumo fuzz: %s refused outside the contract: %s\n", reg.name,
			             error.RawMessage().c_str());
			std::abort();
		}
		std::lock_guard<std::mutex> guard(state.lock);
		if (state.version != before) {
			std::fprintf(stderr, "lumo fuzz: a refused %s changed the catalog\n", reg.name);
			std::abort();
		}
	} else {
		std::lock_guard<std::mutex> guard(state.lock);
		for (auto *probe : PROBES) {
			try {
				lumo::CompileWithCatalog(state.catalog, probe, lumo::CompileOptions());
			} catch (std::exception &ex) {
				lumo::fuzz::CheckRefusal(ex);
			}
		}
	}
	h.RestoreBaseline();
	return 0;
}
