//===----------------------------------------------------------------------===//
// lumo: the foreign-key store
//
// Keys registered with lumo_register_fk. They outlive lumo_clear_catalog(). A key is only asserted: later writes
// may break it, so nothing relies on one without checking.
//===----------------------------------------------------------------------===//
#pragma once

#include <map>
#include <string>
#include <utility>

namespace lumo {

struct ForeignKeyEntry {
	std::string child_table;
	std::string child_column;
	std::string parent_table;
	std::string parent_column;
	//! The child column was NOT NULL when the key was registered.
	bool total = false;
};

//! Keyed by (child table, child column), both lower-cased as DuckDB compares names.
using ForeignKeyStore = std::map<std::pair<std::string, std::string>, ForeignKeyEntry>;

} // namespace lumo
