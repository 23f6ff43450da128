// lumo: error helpers. The only place that builds the "lumo: " prefix and picks DuckDB's exception type.
#include "lumo/common/error.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/exception/binder_exception.hpp"

namespace lumo {

void ThrowInvalid(const std::string &message) {
	throw duckdb::InvalidInputException("lumo: " + message);
}

void ThrowBinder(const std::string &message) {
	throw duckdb::BinderException("lumo: " + message);
}

std::string Excerpt(const std::string &text, size_t offset, size_t max_len) {
	if (offset > text.size()) {
		offset = text.size();
	}
	std::string out = text.substr(offset, max_len);
	// Never cut inside a UTF-8 sequence: drop trailing continuation bytes and their lead byte.
	if (offset + max_len < text.size()) {
		while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) {
			out.pop_back();
		}
		if (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80)) {
			out.pop_back();
		}
		out += "...";
	}
	return out;
}

} // namespace lumo
