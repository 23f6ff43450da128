//===----------------------------------------------------------------------===//
// lumo: a kept graph grown by the rows appended to its tables
//
// When a graph is kept, each of its tables' row count in storage is noted with it: the rows it read are those with
// row ids below that end, and a row appended later takes a row id from the end on. While the clock of writing
// commits shows its tables only appended to since (table_changes.hpp), a later statement reads the rows from each
// end on, straight from storage in its own transaction, and grows a copy of the graph by them: new node keys are
// numbered into the kept key table and the nodes numbered again in key order, new edges added, and new parts of
// edges joined with the parts kept (an edge row and its two ends may arrive in different commits). A checkpoint
// compacts the row ids of a table that holds deleted rows, moving rows appended since below an end; so where the
// graph read fewer rows below an end than the end counts, the rows below it are counted again first. A table whose
// only changes besides appends updated columns the graph does not read, in place (the clock tells per column), is
// taken as one only appended to; one with a column the graph reads updated is read in full. A table with rows
// deleted since that still holds as many rows below its end is read below it, and taken while those rows make the
// graph as they did (their mark): a row written and deleted again costs one read of that table's columns. A table
// whose rows moved past its end (a row deleted and written again, an update of an indexed column the graph does not
// read) is taken while all its rows together bear the mark. An edge table (edge rows, a bridge, or the one table of
// whole edges) whose read columns were updated, and that holds at most half the graph's rows, is read again whole
// from storage while the other tables' rows are taken as kept: its old rows leave the graph, its rows now join it,
// and the edges are made again from the parts. Anything else (a kept row deleted, the node table's keys updated)
// means reading every row.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/graph/edge_parts.hpp"
#include "lumo/graph/kept_numbering.hpp"

#include <cstring>
#include <memory>
#include <vector>

namespace lumo {

struct GraphGrowth {
	//! Per table (in the order of TablesStand::names): the row id past the rows the graph holds, and how many rows
	//! below it the graph read.
	std::vector<int64_t> ends;
	std::vector<int64_t> seen;
	//! Per table, the mark of the rows below its end that make the graph (rows with a NULL key make nothing). A
	//! table rewritten since, or one whose rows below its end a checkpoint may have moved, is taken while the rows
	//! below its end still bear this mark: they make the same graph, whatever else happened to the table.
	std::vector<RowsMark> marks;
	//! Whether the edge keys of edges in parts are integers (else texts), whether the graph reads weights, and the
	//! columns its row queries read (only a statement that names the same grows it).
	bool edge_integer = false;
	bool weighted = false;
	std::vector<std::vector<std::string>> columns;
	//! Edges in parts: the parts read so far, each chunk with the ids of the graph's keys for its node ids (empty:
	//! the same ids), and the parts of it left out since their table was read again whole (bit 1 << part).
	struct PartsChunk {
		std::shared_ptr<const EdgeParts> parts;
		std::vector<uint32_t> key_ids;
		uint8_t dropped = 0;
	};
	std::vector<std::shared_ptr<const PartsChunk>> chunks;
	//! Edges (whole, or joined from parts) with an end that is no node yet, as ids of the graph's keys.
	std::vector<uint32_t> loose_src, loose_dst;
	std::vector<double> loose_weight;
	//! How many times the graph grew since its tables were read in full.
	size_t grown = 0;

	size_t Bytes() const;
};

//! Notes in `growth` where a graph read in full at `stand` may grow from: each table's end, the rows read of it
//! (`seen`) and their mark. False where it may not: a key it met is no node (an edge waits for an end), or a table
//! gave more rows than its end counts.
bool NoteGrowth(const NumberedGraph &graph, const TablesStand &stand, const std::vector<int64_t> &seen,
                const std::vector<RowsMark> &marks, GraphGrowth &growth);

//! Whether the kept graph `graph` (kept at `kept_stand`) may grow to the tables as `decision.stand` shows them, the
//! columns `columns` read; if so, fills in the decision's `from`, `seen`, `marks`, `column_ids` and `column_types`.
bool MayGrow(duckdb::ClientContext &context, const NumberedGraph &graph, const TablesStand &kept_stand,
             const std::vector<std::vector<std::string>> &columns, KeepDecision &decision);

//! The graph `decision.kept` grown by the rows appended to its tables from `decision.from` on, read in the running
//! transaction; `weighted` reads the edges' weights. Null where no row stands there: the kept graph holds what the
//! tables hold (its ends and marks still describe them).
std::shared_ptr<NumberedGraph> GrowKeptGraph(duckdb::ClientContext &context, const KeepDecision &decision,
                                             bool weighted);

} // namespace lumo
