// lumo fuzz target: the storage mapping strings (FK:, FKT:, JT:, JV:) and plain column names.
#include "fuzz_support.hpp"

#include "lumo/catalog/mapping.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	std::string text(reinterpret_cast<const char *>(data), size);
	try {
		if (lumo::LooksLikeMapping(text)) {
			lumo::ParseMapping(text, "fuzz");
		} else {
			lumo::ColumnMapping(text, "fuzz");
		}
	} catch (std::exception &ex) {
		lumo::fuzz::CheckRefusal(ex);
	}
	return 0;
}
