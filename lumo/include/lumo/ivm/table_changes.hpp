//===----------------------------------------------------------------------===//
// lumo: which stored tables the database's commits changed, and how (see write_watch.cpp)
//
// Every connection of the database notes, from the plan of each statement it runs that may write, the tables the
// statement writes and whether it only appends to them. When its transaction commits a change, the tables it noted
// move on the database's clock of writing commits, before the commit and again once its statement has ended (a
// reader that takes the record before a commit it sees cannot miss that commit's second count). A commit whose
// statements the plans do not account for (DDL, MERGE, an appender that runs no statement) moves every table. An
// UPDATE that changes its rows in place names the columns it sets: a reader of other columns may take the table's
// rows as it had them, while nothing else rewrote it.
//===----------------------------------------------------------------------===//
#pragma once

#include "duckdb.hpp"

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace duckdb {
class DataTable;
}

namespace lumo {
namespace ivm {

//! Where one table stands on the clock: the last commit that wrote it, the last that did more than append rows, and
//! the last that may have changed a row rather than only append or delete rows.
struct TableChange {
	uint64_t written = 0;
	uint64_t rewritten = 0;
	uint64_t updated = 0;
	//! The last commit that deleted rows or wrote rows anew (anything but appending rows and updating columns in
	//! place), and per column (its storage index) the last commit that updated it (in place or not).
	uint64_t removed = 0;
	std::map<uint64_t, uint64_t> columns;
};

//! The tables one commit changed otherwise than by appending rows: those whose rows it may have deleted or written
//! anew, and per table the columns it updated.
struct RowChanges {
	std::set<const duckdb::DataTable *> removed;
	std::map<const duckdb::DataTable *, std::set<uint64_t>> columns;
};

class TableChanges {
public:
	//! A commit that appended rows to `appended`, changed `rewritten` otherwise (the rows of `updated` among them
	//! maybe in place; `how` says which rows and columns), or (`unknown`) may have changed any table.
	void Count(const std::set<const duckdb::DataTable *> &appended,
	           const std::set<const duckdb::DataTable *> &rewritten, const std::set<const duckdb::DataTable *> &updated,
	           const RowChanges &how, bool unknown);
	//! The last commit that may have changed any table, and where each of `tables` stands, at one moment.
	uint64_t Read(const std::vector<const duckdb::DataTable *> &tables, std::vector<TableChange> &out);

private:
	std::mutex lock;
	uint64_t clock = 0;
	uint64_t everything = 0;
	std::unordered_map<const duckdb::DataTable *, TableChange> tables;
};

} // namespace ivm
} // namespace lumo
