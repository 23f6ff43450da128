//===----------------------------------------------------------------------===//
// lumo: catalog mapping strings
//
// How a member is stored: a value column, FK:<col>, FKT:<col>, JT:<table>:<src>:<tgt>[!idx,...][#value][@flags] or
// JV:<table>:<src>:<value>[!idx,...]. Parsed and validated once, at registration.
//===----------------------------------------------------------------------===//
#pragma once

#include <string>
#include <vector>

namespace lumo {

struct StorageMapping {
	enum class Kind { COLUMN, FK, FKT, JT, JV };
	Kind kind = Kind::COLUMN;
	//! COLUMN/FK/FKT: the column. JT/JV: the bridge table.
	std::string column;
	std::string table;
	std::string source_key;
	//! JT: the target key column. JV: empty.
	std::string target_key;
	//! JT "#value" or JV's value column; empty when absent.
	std::string value_column;
	std::vector<std::string> index_columns;
	//! JT "@" flags: each end stores the hierarchy-qualified key text.
	bool source_qualified = false;
	bool target_qualified = false;

	bool IsBridge() const {
		return kind == Kind::JT || kind == Kind::JV;
	}
};

//! True when the text starts with one of the mapping prefixes (FK:, FKT:, JT:, JV:).
bool LooksLikeMapping(const std::string &text);
//! Parse a mapping string; refuses malformed ones with a "lumo: " error naming `context`.
StorageMapping ParseMapping(const std::string &text, const std::string &context);
//! A plain column name used as storage.
StorageMapping ColumnMapping(const std::string &column, const std::string &context);

} // namespace lumo
