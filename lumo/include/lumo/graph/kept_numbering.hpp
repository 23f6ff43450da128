//===----------------------------------------------------------------------===//
// lumo: numbered graphs kept from one graph query to the next
//
// Reading a graph costs more than most algorithms on it: every edge row and bridge row is handed over and hashed,
// every key numbered. The streamed road keeps what it numbered (the node keys, each key's node number, the edges as
// node numbers), per database, for the few most recent collections, and a later statement that reads the same rows
// takes it instead of reading the tables again. A collection is named by what it reads (the text of its row
// queries); its tables are named beside it, and the graph is taken only when each of them is the stored table it was
// read from and the database's clock of writing commits shows none of them written since (table_changes.hpp), and the
// running transaction has written nothing and sees every commit. The statement decides once, while it is bound: it
// then reads no row of those tables at all (the condition lumo_graph_kept gives is a constant, and DuckDB drops the
// scans under it), and a prepared statement is bound again before each execution.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/common/key_table.hpp"
#include "lumo/functions/function_util.hpp"

#include "duckdb/main/client_context.hpp"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace duckdb {
class DataTable;
}

namespace lumo {

struct EdgeParts;
struct GraphGrowth;

//! The rows of a table that make a graph, as a count and two sums of each row's hash over the columns the graph
//! reads (the same rows in any order give the same mark).
struct RowsMark {
	int64_t count = 0;
	uint64_t sum1 = 0;
	uint64_t sum2 = 0;

	//! A row's hash: its key hashes (as KeyProbe gives them) and its weight's bits, each in its place.
	static uint64_t Row(uint64_t first, uint64_t second = 0, uint64_t third = 0) {
		return KeyProbe::Mix(first ^ KeyProbe::Mix(second + 0x632be59bd9b4e019ULL) ^
		                     KeyProbe::Mix(third + 0x8cb92ba72f3d8dd7ULL));
	}
	static uint64_t Bits(double weight) {
		uint64_t bits;
		std::memcpy(&bits, &weight, sizeof(bits));
		return bits;
	}
	void Add(uint64_t row) {
		count++;
		sum1 += row;
		sum2 += KeyProbe::Mix(row ^ 0x9e3779b97f4a7c15ULL);
	}
	void Add(const RowsMark &other) {
		count += other.count;
		sum1 += other.sum1;
		sum2 += other.sum2;
	}
	bool operator==(const RowsMark &other) const {
		return count == other.count && sum1 == other.sum1 && sum2 == other.sum2;
	}
	bool operator!=(const RowsMark &other) const {
		return !(*this == other);
	}
};

//! A graph's node keys numbered in key order and its edges between nodes as node numbers.
struct NumberedGraph {
	explicit NumberedGraph(KeyTable keys_p) : keys(std::move(keys_p)) {
	}
	KeyTable keys;
	//! Per key id, its node number; -1 for an edge end that is no node.
	std::vector<int64_t> index;
	int64_t num_nodes = 0;
	//! The edges between nodes, in the order the collection joined them; one weight per edge when weighted.
	std::vector<uint32_t> src, dst;
	std::vector<double> weight;
	//! What lets a later statement grow the graph by the rows appended to its tables since (null: it reads them all).
	std::shared_ptr<const GraphGrowth> growth;

	size_t Bytes() const;
};

//! Where a collection's tables stood when a statement began to read them: the stored table behind each name, on
//! the clock of writing commits the last commit that wrote it, and the last commit that may have changed any table.
struct TablesStand {
	std::vector<std::string> names;
	std::vector<const duckdb::DataTable *> tables;
	std::vector<uint64_t> written;
	uint64_t everything = 0;
	//! Per table, the last commit that did more than append to it, and its row count in storage (row ids below it
	//! are taken; a row appended later takes one from it on).
	std::vector<uint64_t> rewritten;
	std::vector<uint64_t> updated;
	std::vector<int64_t> rows;
	//! Per table, the last commit that deleted rows or wrote rows anew, and per column the last that updated it in
	//! place (see table_changes.hpp).
	std::vector<uint64_t> removed;
	std::vector<std::map<uint64_t, uint64_t>> column_updates;

	bool operator==(const TablesStand &other) const {
		return names == other.names && tables == other.tables && written == other.written &&
		       everything == other.everything;
	}
};

//! What a statement decided for one collection: take `kept` (and read none of its rows), or read them, and keep
//! the graph it numbers at `stand` when `keep` says it may.
struct KeepDecision {
	std::shared_ptr<const NumberedGraph> kept;
	bool keep = false;
	TablesStand stand;
	//! The transaction that decided (its DuckDB id): the decision holds for as long as it runs.
	uint64_t transaction = 0;
	//! Where the statement names the stored columns its row queries read (per table, as lumo_graph_kept names
	//! them): the graph it reads may be grown later.
	std::vector<std::vector<std::string>> columns;
	//! Set when the statement grows `kept` by the rows appended since instead of taking it as it is: per table, the
	//! row id the new rows start at, and the storage ids and types of the columns it reads.
	std::vector<int64_t> from;
	//! Per table, whether it is read again whole (from row id 0; `from` says 0) rather than from its end.
	std::vector<bool> reread;
	//! Per table, the rows below `from` (all, and the mark of those that make the graph), as the decision found them.
	std::vector<int64_t> seen;
	std::vector<RowsMark> marks;
	std::vector<std::vector<uint64_t>> column_ids;
	std::vector<std::vector<duckdb::LogicalType>> column_types;
};

//! The running statement's decision for the collection named `key`, made at its first ask and the same at every
//! later one. The ask of lumo_graph_kept names the tables; an ask without them (`tables` null) decides to read the
//! rows and keep nothing.
KeepDecision DecideKept(duckdb::ClientContext &context, const std::string &key,
                        const std::vector<std::string> *tables,
                        const std::vector<std::vector<std::string>> *columns = nullptr);
//! Whether a graph taken while the statement was bound is still what its tables hold: always within the transaction
//! that bound it (whatever others commit meanwhile, it does not see); in another, while no commit wrote them.
bool StillKept(duckdb::ClientContext &context, const KeepDecision &decision);
//! Keeps a numbered graph for the collection `key`, read at `stand`, beside the most recent others.
void KeepNumbered(duckdb::ClientContext &context, const std::string &key, const TablesStand &stand,
                  std::shared_ptr<const NumberedGraph> graph);
//! The kept graphs' bytes in all (for the bench and the tests).
size_t KeptNumberedBytes(duckdb::ClientContext &context);

//! lumo_graph_kept(key, tables[, columns]) -> BOOLEAN, a constant once bound: false when the statement takes a kept
//! graph for the collection, as it is or grown by the rows appended since (its rows are then not read by the query),
//! true when it reads them. `columns` names, per table, the columns its row query reads (see GraphGrowth).
//! lumo_graph_kept_bytes() -> BIGINT.
void AddGraphKeepFunctions(FunctionLists &lists);

} // namespace lumo
