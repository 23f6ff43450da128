// lumo fuzz target: the AST parser, binder and SQL writer over the setup catalog. Every input compiles to SQL that
// DuckDB parses, or is refused with a "lumo: " error.
#include "fuzz_support.hpp"

#include "lumo/compile/compiler.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// The database and its setup catalog are opened before the first input, so that no input is timed with them.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
	lumo::fuzz::GetHarness();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	auto &h = lumo::fuzz::GetHarness();
	std::string text(reinterpret_cast<const char *>(data), size);
	auto &state = h.State();
	std::lock_guard<std::mutex> guard(state.lock);
	try {
		auto compiled = lumo::CompileWithCatalog(state.catalog, text, lumo::CompileOptions());
		if (compiled.sql.find('\0') != std::string::npos) {
			std::fprintf(stderr, "lumo fuzz: a NUL byte in compiled SQL\n");
			std::abort();
		}
	} catch (std::exception &ex) {
		lumo::fuzz::CheckRefusal(ex);
	}
	return 0;
}
