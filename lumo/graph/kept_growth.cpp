// lumo: grows a kept graph by the rows appended to its tables since it was kept (see kept_growth.hpp).
#include "lumo/graph/kept_growth.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/query_answers.hpp"
#include "lumo/datalog/mark.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/common/vector_operations/vector_operations.hpp"
#include "duckdb/parallel/task_scheduler.hpp"
#include "duckdb/storage/data_table.hpp"
#include "duckdb/transaction/duck_transaction.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <limits>
#include <string>
#include <unordered_set>

namespace lumo {

using namespace duckdb;

namespace {

//! A graph grows at most this many times before its tables are read again, and by at most this many rows a time
//! (or an eighth of its edges, if more): past that, reading every row costs little more.
constexpr size_t MOST_GROWN = 64;
constexpr int64_t FEW_ROWS = 4096;

//! What each column of a table's row query is: a node key, an edge key, or a weight.
enum class ColumnRole { NODE_KEY, EDGE_KEY, WEIGHT };

//! The roles of the columns the row queries read, per table: the node rows' key first; then the edge rows' ends
//! and weight, or (edges in parts, four tables) the edge rows' key and weight and each bridge's edge key and node key.
bool RolesOf(const std::vector<std::vector<std::string>> &columns, std::vector<std::vector<ColumnRole>> &roles) {
	roles.clear();
	auto sized = [&](size_t t, size_t least, size_t most) {
		return columns[t].size() >= least && columns[t].size() <= most;
	};
	if (columns.size() == 2 && sized(0, 1, 1) && sized(1, 2, 3)) {
		roles = {{ColumnRole::NODE_KEY}, {ColumnRole::NODE_KEY, ColumnRole::NODE_KEY, ColumnRole::WEIGHT}};
	} else if (columns.size() == 4 && sized(0, 1, 1) && sized(1, 1, 2) && sized(2, 2, 2) && sized(3, 2, 2)) {
		roles = {{ColumnRole::NODE_KEY},
		         {ColumnRole::EDGE_KEY, ColumnRole::WEIGHT},
		         {ColumnRole::EDGE_KEY, ColumnRole::NODE_KEY},
		         {ColumnRole::EDGE_KEY, ColumnRole::NODE_KEY}};
	} else {
		return false;
	}
	for (size_t t = 0; t < roles.size(); t++) {
		roles[t].resize(columns[t].size());
	}
	return true;
}

//! The storage columns `ids` of `types` to scan, the row id first.
void WithRowIds(const std::vector<uint64_t> &ids, const std::vector<LogicalType> &types, vector<StorageIndex> &scanned,
                vector<LogicalType> &scanned_types) {
	scanned = {StorageIndex(COLUMN_IDENTIFIER_ROW_ID)};
	scanned_types = {LogicalType::ROW_TYPE};
	for (size_t c = 0; c < ids.size(); c++) {
		scanned.emplace_back(ids[c]);
		scanned_types.push_back(types[c]);
	}
}

//! The rows of `storage` the running transaction sees with row ids from `from` on, chunk by chunk (the row id
//! first, then the columns `ids` of `types`), each with the selection of its rows from `from` on.
void ScanFrom(ClientContext &context, DataTable &storage, const std::vector<uint64_t> &ids,
              const std::vector<LogicalType> &types, int64_t from,
              const std::function<void(DataChunk &, const SelectionVector &, idx_t)> &take) {
	auto &transaction = DuckTransaction::Get(context, storage.GetAttached());
	vector<StorageIndex> columns;
	vector<LogicalType> scanned;
	WithRowIds(ids, types, columns, scanned);
	SelectionVector selection(STANDARD_VECTOR_SIZE);
	datalog::ScanStoredFrom(transaction, storage, columns, scanned, NumericCast<idx_t>(from), [&](DataChunk &chunk) {
		chunk.data[0].Flatten(chunk.size());
		auto rowids = FlatVector::GetData<row_t>(chunk.data[0]);
		idx_t count = 0;
		for (idx_t r = 0; r < chunk.size(); r++) {
			if (rowids[r] >= from) {
				selection.set_index(count++, r);
			}
		}
		if (count > 0) {
			take(chunk, selection, count);
		}
	});
}

//! The rows `storage` holds below row id `end` that the running transaction sees (their row ids alone are read);
//! `all` takes how many it holds in all.
int64_t CountBelow(ClientContext &context, DataTable &storage, int64_t end, int64_t *all = nullptr) {
	int64_t count = 0, total = 0;
	ScanFrom(context, storage, {}, {}, 0, [&](DataChunk &chunk, const SelectionVector &selection, idx_t rows) {
		auto rowids = FlatVector::GetData<row_t>(chunk.data[0]);
		total += static_cast<int64_t>(rows);
		for (idx_t r = 0; r < rows; r++) {
			count += rowids[selection.get_index(r)] < end;
		}
	});
	if (all) {
		*all = total;
	}
	return count;
}

std::string Shown(double value) {
	char buffer[64];
	std::snprintf(buffer, sizeof(buffer), "%.17g", value);
	return buffer;
}

//! The rows of one of a graph's tables read from storage, each column as the graph's query hands it over: keys as
//! BIGINT or VARCHAR (as the graph keeps them), weights as DOUBLE.
class StoredRows {
public:
	StoredRows(ClientContext &context_p, const std::vector<ColumnRole> &role_p, bool integer_p, bool edge_integer_p,
	           bool weighted_p)
	    : context(context_p), role(role_p), integer(integer_p), edge_integer(edge_integer_p), weighted(weighted_p),
	      formats(role_p.size()) {
	}
	//! Hands `visit` each row the running transaction sees with a row id from `from` to below `end` (its index in
	//! the chunk taken in), after `take` has been given each chunk's count.
	template <class VISIT>
	void Read(DataTable &storage, const std::vector<uint64_t> &ids, const std::vector<LogicalType> &types,
	          int64_t from, int64_t end, VISIT &&visit) {
		ScanFrom(context, storage, ids, types, from, [&](DataChunk &chunk, const SelectionVector &selection,
		                                                 idx_t count) {
			Take(chunk);
			auto rowids = FlatVector::GetData<row_t>(chunk.data[0]);
			for (idx_t i = 0; i < count; i++) {
				auto r = selection.get_index(i);
				if (rowids[r] < end) {
					visit(r);
				}
			}
		});
	}
	//! Makes a chunk read elsewhere (the row id first, then the columns) the one the rows are taken from.
	void Take(DataChunk &chunk) {
		cast.clear();
		for (size_t c = 0; c < role.size(); c++) {
			auto &source = chunk.data[c + 1];
			auto target = role[c] == ColumnRole::WEIGHT                                   ? LogicalType::DOUBLE
			              : (role[c] == ColumnRole::NODE_KEY ? integer : edge_integer) ? LogicalType::BIGINT
			                                                                            : LogicalType::VARCHAR;
			if (source.GetType() == target) {
				source.ToUnifiedFormat(chunk.size(), formats[c]);
				continue;
			}
			cast.push_back(make_uniq<Vector>(target, chunk.size()));
			VectorOperations::Cast(context, source, *cast.back(), chunk.size());
			cast.back()->ToUnifiedFormat(chunk.size(), formats[c]);
		}
	}
	bool Valid(size_t c, idx_t r) const {
		return formats[c].validity.RowIsValid(formats[c].sel->get_index(r));
	}
	KeyProbe Probe(size_t c, idx_t r) const {
		return ProbeAt(formats[c], formats[c].sel->get_index(r), role[c] == ColumnRole::NODE_KEY ? integer : edge_integer);
	}
	//! Column `c`'s weight (1.0 where it is NULL, or the graph reads none); a weight that is no finite number is
	//! refused, as the query refuses it.
	double Weight(size_t c, idx_t r) const {
		if (!weighted || c >= role.size() || !Valid(c, r)) {
			return 1.0;
		}
		auto w = UnifiedVectorFormat::GetData<double>(formats[c])[formats[c].sel->get_index(r)];
		if (!std::isfinite(w)) {
			ThrowInvalid("graph edge weights must be finite numbers, found " + Shown(w));
		}
		return w;
	}
	//! The hash of row `r` for the table's mark, or false where the row makes nothing of the graph; `table` is its
	//! place among the graph's tables, `in_parts` whether edges come in parts.
	bool MarkOf(size_t table, bool in_parts, idx_t r, uint64_t &hash) const {
		// The node rows need their key; whole edges both ends; edge rows their key; bridge rows both keys.
		bool both = table > 0 && (!in_parts || table > 1);
		if (!Valid(0, r) || (both && !Valid(1, r))) {
			return false;
		}
		if (table == 0) {
			hash = RowsMark::Row(Probe(0, r).hash);
		} else if (!in_parts) {
			hash = RowsMark::Row(Probe(0, r).hash, Probe(1, r).hash, weighted ? RowsMark::Bits(Weight(2, r)) : 0);
		} else if (table == 1) {
			hash = RowsMark::Row(Probe(0, r).hash, weighted ? RowsMark::Bits(Weight(1, r)) : 0);
		} else {
			hash = RowsMark::Row(Probe(0, r).hash, Probe(1, r).hash);
		}
		return true;
	}

private:
	ClientContext &context;
	const std::vector<ColumnRole> &role;
	bool integer, edge_integer, weighted;
	std::vector<UnifiedVectorFormat> formats;
	std::vector<unique_ptr<Vector>> cast;
};

//! The mark of the rows of the graph's table `t` (of `roles`) below row id `end`, read on the statement's threads
//! each worker marking its own, and how many rows there are below it.
void MarkStoredRows(ClientContext &context, DataTable &storage, const std::vector<std::vector<ColumnRole>> &roles,
                    size_t t, bool integer, const GraphGrowth &growth, const std::vector<uint64_t> &ids,
                    const std::vector<LogicalType> &types, int64_t end, RowsMark &mark, int64_t &all) {
	auto workers = static_cast<idx_t>(std::max<int32_t>(1, TaskScheduler::GetScheduler(context).NumberOfThreads()));
	std::vector<std::unique_ptr<StoredRows>> readers;
	std::vector<RowsMark> marks(workers);
	std::vector<int64_t> counts(workers, 0);
	for (idx_t w = 0; w < workers; w++) {
		readers.push_back(make_uniq<StoredRows>(context, roles[t], integer, growth.edge_integer, growth.weighted));
	}
	vector<StorageIndex> scanned;
	vector<LogicalType> scanned_types;
	WithRowIds(ids, types, scanned, scanned_types);
	datalog::ScanStoredInParallel(context, DuckTransaction::Get(context, storage.GetAttached()), storage, scanned,
	                              scanned_types, workers, [&](idx_t w, DataChunk &chunk) {
		                              auto &rows = *readers[w];
		                              rows.Take(chunk);
		                              chunk.data[0].Flatten(chunk.size());
		                              auto rowids = FlatVector::GetData<row_t>(chunk.data[0]);
		                              // Counted and marked apart, and added to the worker's own once a chunk: the
		                              // workers' slots lie side by side in memory.
		                              RowsMark chunk_mark;
		                              int64_t count = 0;
		                              for (idx_t r = 0; r < chunk.size(); r++) {
			                              if (rowids[r] >= end) {
				                              continue;
			                              }
			                              count++;
			                              uint64_t hash;
			                              if (rows.MarkOf(t, roles.size() == 4, r, hash)) {
				                              chunk_mark.Add(hash);
			                              }
		                              }
		                              marks[w].Add(chunk_mark);
		                              counts[w] += count;
	                              });
	mark = RowsMark();
	all = 0;
	for (idx_t w = 0; w < workers; w++) {
		mark.Add(marks[w]);
		all += counts[w];
	}
}

//! What one worker read of an edge table read again whole: its rows' parts of edges (or whole edges), their ends as
//! ids of the graph's keys, and the ends whose key the graph had not, to number once the workers are done.
struct RereadRows {
	EdgeParts parts;
	std::vector<uint32_t> src, dst;
	std::vector<double> weight;
	RowsMark mark;
	int64_t seen = 0;
	struct Missing {
		//! Where the id goes: a part's group and place in it, or (whole edges) the edge and which end.
		size_t part, group, at;
		bool integer;
		int64_t number;
		std::string text;
	};
	std::vector<Missing> missing;
};

//! Reads every row of the graph's edge table `t` again, on the statement's threads: each worker finds its rows'
//! node keys in `keys` without adding to them; the keys none found are numbered after, in the workers' order.
std::vector<std::unique_ptr<RereadRows>> ReadAgain(ClientContext &context, DataTable &storage,
                                                   const std::vector<std::vector<ColumnRole>> &roles, size_t t,
                                                   KeyTable &keys, const GraphGrowth &growth, bool weighted,
                                                   const std::vector<uint64_t> &ids,
                                                   const std::vector<LogicalType> &types) {
	bool in_parts = roles.size() == 4;
	auto workers = static_cast<idx_t>(std::max<int32_t>(1, TaskScheduler::GetScheduler(context).NumberOfThreads()));
	std::vector<std::unique_ptr<StoredRows>> readers;
	std::vector<std::unique_ptr<RereadRows>> read;
	for (idx_t w = 0; w < workers; w++) {
		readers.push_back(make_uniq<StoredRows>(context, roles[t], keys.Integer(), growth.edge_integer, weighted));
		read.push_back(make_uniq<RereadRows>());
	}
	vector<StorageIndex> scanned;
	vector<LogicalType> scanned_types;
	WithRowIds(ids, types, scanned, scanned_types);
	const KeyTable &found = keys;
	datalog::ScanStoredInParallel(
	    context, DuckTransaction::Get(context, storage.GetAttached()), storage, scanned, scanned_types, workers,
	    [&](idx_t w, DataChunk &chunk) {
		    auto &rows = *readers[w];
		    auto &out = *read[w];
		    rows.Take(chunk);
		    out.seen += static_cast<int64_t>(chunk.size());
		    // The id of a row's node key, or NO_KEY noted among the missing at the place `place` gives.
		    auto node = [&](idx_t r, size_t c, size_t part, size_t group, size_t at) {
			    auto probe = rows.Probe(c, r);
			    auto id = found.Find(probe);
			    if (id == NO_KEY) {
				    out.missing.push_back(RereadRows::Missing {part, group, at, found.Integer(),
				                                               static_cast<int64_t>(probe.word),
				                                               found.Integer() ? std::string()
				                                                               : std::string(probe.Text())});
			    }
			    return id;
		    };
		    for (idx_t r = 0; r < chunk.size(); r++) {
			    uint64_t hash;
			    if (!rows.MarkOf(t, in_parts, r, hash)) {
				    continue; // a row with a NULL key makes nothing
			    }
			    out.mark.Add(hash);
			    if (!in_parts) {
				    auto at = out.src.size();
				    out.src.push_back(node(r, 0, 0, 0, at));
				    out.dst.push_back(node(r, 1, 1, 0, at));
				    out.weight.push_back(rows.Weight(2, r));
			    } else if (t == 1) {
				    out.parts.Add(0, rows.Probe(0, r), static_cast<uint32_t>(out.parts.weight.size()));
				    out.parts.weight.push_back(rows.Weight(1, r));
			    } else {
				    auto edge = rows.Probe(0, r);
				    auto group = EdgeParts::GroupOf(edge.hash);
				    auto at = out.parts.rows[t - 1][group].size();
				    out.parts.Add(t - 1, edge, node(r, 1, t - 1, group, at));
			    }
		    }
	    });
	for (auto &out : read) {
		for (auto &miss : out->missing) {
			auto id = keys.Insert(miss.integer ? KeyProbe::Of(miss.number) : KeyProbe::Of(miss.text));
			if (!in_parts) {
				(miss.part == 0 ? out->src : out->dst)[miss.at] = id;
			} else {
				out->parts.rows[miss.part][miss.group].At(miss.at).node = id;
			}
		}
		out->missing.clear();
	}
	return read;
}

//! An edge key as the parts keep it, whole: its size and its eight bytes or its text.
std::string EdgeKeyOf(const EdgeParts &parts, const EdgeParts::Row &row) {
	std::string key(reinterpret_cast<const char *>(&row.size), sizeof(row.size));
	if (row.size <= 8 || row.size == EdgeParts::INTEGER) {
		key.append(reinterpret_cast<const char *>(&row.word), sizeof(row.word));
	} else {
		auto text = parts.Text(row);
		key.append(text.data(), text.size());
	}
	return key;
}

//! The parts of the edges with one key: weights of its edge rows, and the key ids of its two bridges' ends, kept
//! before and appended now.
struct KeyParts {
	std::vector<double> weight[2];
	std::vector<uint32_t> from[2], to[2];
};

//! The graph's nodes numbered again in key order after `added` (ids of keys that were no nodes) became nodes:
//! fills the grown graph's index and gives, per old node number, its new one (empty when none moved).
std::vector<uint32_t> NumberNodesAgain(const NumberedGraph &kept, NumberedGraph &graph, std::vector<uint32_t> added) {
	auto &keys = graph.keys;
	graph.index.assign(keys.Size(), -1);
	std::copy(kept.index.begin(), kept.index.end(), graph.index.begin());
	graph.num_nodes = kept.num_nodes;
	if (added.empty()) {
		return {};
	}
	keys.SortIds(added);
	std::vector<uint32_t> order(static_cast<size_t>(kept.num_nodes));
	for (uint32_t id = 0; id < kept.index.size(); id++) {
		if (kept.index[id] >= 0) {
			order[static_cast<size_t>(kept.index[id])] = id;
		}
	}
	auto less = [&](uint32_t a, uint32_t b) {
		return keys.Integer() ? keys.Int(a) < keys.Int(b) : keys.Text(a) < keys.Text(b);
	};
	graph.num_nodes = kept.num_nodes + static_cast<int64_t>(added.size());
	if (order.empty() || less(order.back(), added.front())) {
		// Every new key comes after the old ones: the old nodes keep their numbers.
		for (size_t i = 0; i < added.size(); i++) {
			graph.index[added[i]] = kept.num_nodes + static_cast<int64_t>(i);
		}
		return {};
	}
	std::vector<uint32_t> moved(order.size());
	size_t a = 0;
	int64_t position = 0;
	for (size_t o = 0; o < order.size(); o++) {
		while (a < added.size() && less(added[a], order[o])) {
			graph.index[added[a++]] = position++;
		}
		moved[o] = static_cast<uint32_t>(position);
		graph.index[order[o]] = position++;
	}
	while (a < added.size()) {
		graph.index[added[a++]] = position++;
	}
	return moved;
}

} // namespace

size_t GraphGrowth::Bytes() const {
	size_t bytes = sizeof(GraphGrowth) + (loose_src.capacity() + loose_dst.capacity()) * sizeof(uint32_t) +
	               loose_weight.capacity() * sizeof(double);
	for (auto &chunk : chunks) {
		bytes += chunk->key_ids.capacity() * sizeof(uint32_t) + chunk->parts->Bytes();
	}
	return bytes;
}

bool NoteGrowth(const NumberedGraph &graph, const TablesStand &stand, const std::vector<int64_t> &seen,
                const std::vector<RowsMark> &marks, GraphGrowth &growth) {
	if (static_cast<int64_t>(graph.keys.Size()) != graph.num_nodes || stand.rows.size() != seen.size()) {
		return false;
	}
	for (size_t t = 0; t < seen.size(); t++) {
		if (seen[t] > stand.rows[t]) {
			return false;
		}
	}
	growth.ends = stand.rows;
	growth.seen = seen;
	growth.marks = marks;
	return true;
}

bool MayGrow(ClientContext &context, const NumberedGraph &graph, const TablesStand &kept_stand,
             const std::vector<std::vector<std::string>> &columns, KeepDecision &decision) {
	if (!graph.growth) {
		return false;
	}
	auto &growth = *graph.growth;
	auto &now = decision.stand;
	std::vector<std::vector<ColumnRole>> roles;
	if (kept_stand.names != now.names || kept_stand.tables != now.tables ||
	    kept_stand.everything != now.everything || growth.ends.size() != now.tables.size() || growth.columns != columns ||
	    columns.size() != now.tables.size() || growth.grown >= MOST_GROWN || !RolesOf(columns, roles)) {
		return false;
	}
	int64_t more = 0;
	for (size_t t = 0; t < now.tables.size(); t++) {
		more += std::max<int64_t>(0, now.rows[t] - growth.ends[t]);
	}
	if (more > std::max<int64_t>(FEW_ROWS, static_cast<int64_t>(graph.src.size() / 8))) {
		return false;
	}
	// The stored columns, of the kinds the query would hand over: keys all integers or all texts, as the graph's.
	std::vector<std::vector<uint64_t>> ids(columns.size());
	std::vector<std::vector<LogicalType>> types(columns.size());
	for (size_t t = 0; t < columns.size(); t++) {
		auto entry = duckdb::Catalog::GetEntry<TableCatalogEntry>(context, INVALID_CATALOG, INVALID_SCHEMA,
		                                                         now.names[t], OnEntryNotFound::RETURN_NULL);
		if (!entry || !entry->IsDuckTable() || &entry->GetStorage() != now.tables[t]) {
			return false;
		}
		for (size_t c = 0; c < columns[t].size(); c++) {
			if (!entry->ColumnExists(columns[t][c])) {
				return false;
			}
			auto &column = entry->GetColumn(columns[t][c]);
			auto &type = column.Type();
			bool fits = roles[t][c] == ColumnRole::WEIGHT
			                ? type.IsNumeric()
			                : (roles[t][c] == ColumnRole::NODE_KEY ? graph.keys.Integer() : growth.edge_integer)
			                      ? IsIntegerKey(type)
			                      : type == LogicalType::VARCHAR;
			if (column.Generated() || !fits) {
				return false;
			}
			ids[t].push_back(column.StorageOid());
			types[t].push_back(type);
		}
	}
	// A table only appended to since, whose every row below its end the graph read, holds them still: nothing it
	// holds can have moved. One only appended to that held deleted rows may have had them compacted away by a
	// checkpoint, which moves rows appended since below its end: its rows below the end must be as many as the graph
	// read. So does one whose rows were since updated in place only in columns the graph does not read. A table
	// rewritten otherwise is read, and must make the graph still.
	decision.seen = growth.seen;
	decision.marks = growth.marks;
	decision.reread.assign(now.tables.size(), false);
	auto from = growth.ends;
	// Rows updated in place only in columns the graph does not read are, for the graph, rows not written. An update
	// of a column it reads seldom leaves the graph as it was: that table is read again whole, without looking first.
	// Where it is the node table (every node may be numbered anew), or the tables read again would hold more than
	// half the graph's rows, every row is read as on a first run, on all the statement's threads.
	int64_t all_rows = 0, reread_rows = 0;
	for (size_t t = 0; t < now.tables.size(); t++) {
		all_rows += now.rows[t];
		for (auto id : ids[t]) {
			auto found = now.column_updates[t].find(id);
			if (found != now.column_updates[t].end() && found->second > kept_stand.written[t]) {
				decision.reread[t] = true;
			}
		}
		if (decision.reread[t]) {
			if (t == 0) {
				return false;
			}
			reread_rows += now.rows[t];
		}
	}
	if (reread_rows * 2 > all_rows) {
		return false;
	}
	for (size_t t = 0; t < now.tables.size(); t++) {
		auto &storage = *const_cast<DataTable *>(now.tables[t]);
		if (decision.reread[t]) {
			// Its rows are all read again, from row id 0: none of those the graph read is taken.
			from[t] = 0;
			decision.seen[t] = 0;
			decision.marks[t] = RowsMark();
			continue;
		}
		if (now.rewritten[t] <= kept_stand.written[t] || now.removed[t] <= kept_stand.written[t]) {
			if (growth.seen[t] != growth.ends[t] && CountBelow(context, storage, growth.ends[t]) != growth.seen[t]) {
				return false;
			}
			continue;
		}
		// A table with rows deleted or written anew since is taken while its rows still make the graph as they did
		// (their mark over the columns the graph reads). Either the rows below the end are those the graph read
		// (rows appended since are grown by), or the whole table holds the rows the graph read (a row deleted and
		// written again, or an update of an indexed column the graph does not read, which writes the row again past
		// the end). Anything else means reading every row.
		int64_t all = 0;
		auto below = CountBelow(context, storage, growth.ends[t], &all);
		bool whole = below != growth.seen[t];
		if (whole && all != growth.seen[t]) {
			return false;
		}
		RowsMark mark;
		int64_t count = 0;
		MarkStoredRows(context, storage, roles, t, graph.keys.Integer(), growth, ids[t], types[t],
		               whole ? std::numeric_limits<int64_t>::max() : growth.ends[t], mark, count);
		if (mark != growth.marks[t]) {
			return false;
		}
		decision.seen[t] = count;
		if (whole) {
			from[t] = now.rows[t]; // the graph holds every row the table holds: none to grow by
		}
	}
	decision.from = std::move(from);
	decision.column_ids = std::move(ids);
	decision.column_types = std::move(types);
	return true;
}

std::shared_ptr<NumberedGraph> GrowKeptGraph(ClientContext &context, const KeepDecision &decision, bool weighted) {
	auto &kept = *decision.kept;
	auto &growth = *kept.growth;
	auto &stand = decision.stand;
	std::vector<std::vector<ColumnRole>> roles;
	if (!RolesOf(decision.columns, roles) || decision.from.size() != stand.tables.size()) {
		ThrowInvalid("internal error: a kept graph grows by tables it was not read from");
	}
	bool in_parts = roles.size() == 4;
	// A table read again whole takes its old rows out of the graph: its edges are made again from every table's rows,
	// none taken from the kept graph's edges.
	bool rebuild = std::find(decision.reread.begin(), decision.reread.end(), true) != decision.reread.end();
	// Rows appended and deleted again leave nothing to read: the kept graph is the graph, unless a table's end
	// moved (its rows written again past it), which a copy of the graph notes.
	bool any = decision.from != growth.ends || decision.seen != growth.seen;
	for (size_t t = 0; t < stand.tables.size() && !any; t++) {
		ScanFrom(context, *const_cast<DataTable *>(stand.tables[t]), {}, {}, decision.from[t],
		         [&](DataChunk &, const SelectionVector &, idx_t count) { any = any || count > 0; });
	}
	if (!any) {
		return nullptr;
	}
	auto graph = std::make_shared<NumberedGraph>(kept.keys);
	auto &keys = graph->keys;
	auto made = std::make_shared<GraphGrowth>();
	made->ends = stand.rows;
	made->seen = decision.seen;
	made->marks = decision.marks;
	made->edge_integer = growth.edge_integer;
	made->weighted = growth.weighted;
	made->columns = growth.columns;
	made->grown = growth.grown + 1;
	if (!rebuild) {
		made->chunks = growth.chunks;
	}
	for (size_t c = 0; rebuild && c < growth.chunks.size(); c++) {
		// The parts of the tables read again are left out of the chunks kept; a chunk left with none is dropped.
		auto chunk = std::make_shared<GraphGrowth::PartsChunk>(*growth.chunks[c]);
		bool live = false;
		for (size_t part = 0; part < 3; part++) {
			if (decision.reread[part + 1]) {
				chunk->dropped |= static_cast<uint8_t>(1 << part);
			}
			for (size_t g = 0; !(chunk->dropped >> part & 1) && !live && g < EdgeParts::GROUPS; g++) {
				live = !chunk->parts->rows[part][g].empty();
			}
		}
		if (live) {
			made->chunks.push_back(std::move(chunk));
		}
	}
	// The rows appended: node keys, whole edges (as key ids), and parts of edges; the tables read again whole are
	// read first, on the statement's threads.
	std::vector<uint32_t> nodes, whole_src, whole_dst;
	std::vector<double> whole_weight;
	auto fresh = std::make_shared<EdgeParts>();
	std::vector<std::shared_ptr<EdgeParts>> reread_parts;
	for (size_t t = 0; t < stand.tables.size(); t++) {
		if (!decision.reread[t]) {
			continue;
		}
		for (auto &out : ReadAgain(context, *const_cast<DataTable *>(stand.tables[t]), roles, t, keys, growth,
		                           weighted, decision.column_ids[t], decision.column_types[t])) {
			made->seen[t] += out->seen;
			made->marks[t].Add(out->mark);
			whole_src.insert(whole_src.end(), out->src.begin(), out->src.end());
			whole_dst.insert(whole_dst.end(), out->dst.begin(), out->dst.end());
			whole_weight.insert(whole_weight.end(), out->weight.begin(), out->weight.end());
			if (!out->parts.Empty()) {
				reread_parts.push_back(std::make_shared<EdgeParts>(std::move(out->parts)));
			}
		}
	}
	for (size_t t = 0; t < stand.tables.size(); t++) {
		if (decision.reread[t]) {
			continue;
		}
		StoredRows rows(context, roles[t], keys.Integer(), growth.edge_integer, weighted);
		auto &mark = made->marks[t];
		rows.Read(*const_cast<DataTable *>(stand.tables[t]), decision.column_ids[t], decision.column_types[t],
		          decision.from[t], std::numeric_limits<int64_t>::max(), [&](idx_t r) {
			          made->seen[t]++;
			          uint64_t hash;
			          if (!rows.MarkOf(t, in_parts, r, hash)) {
				          return; // a row with a NULL key makes nothing
			          }
			          mark.Add(hash);
			          if (t == 0) {
				          nodes.push_back(keys.Insert(rows.Probe(0, r)));
			          } else if (!in_parts) {
				          whole_src.push_back(keys.Insert(rows.Probe(0, r)));
				          whole_dst.push_back(keys.Insert(rows.Probe(1, r)));
				          whole_weight.push_back(rows.Weight(2, r));
			          } else if (t == 1) {
				          fresh->Add(0, rows.Probe(0, r), static_cast<uint32_t>(fresh->weight.size()));
				          fresh->weight.push_back(rows.Weight(1, r));
			          } else {
				          fresh->Add(t - 1, rows.Probe(0, r), keys.Insert(rows.Probe(1, r)));
			          }
		          });
	}
	// The keys that became nodes, and every node numbered again in key order.
	std::vector<uint32_t> added;
	{
		std::unordered_set<uint32_t> met;
		for (auto id : nodes) {
			if ((id >= kept.index.size() || kept.index[id] < 0) && met.insert(id).second) {
				added.push_back(id);
			}
		}
	}
	auto moved = NumberNodesAgain(kept, *graph, std::move(added));
	auto number = [&](uint32_t old) { return moved.empty() ? old : moved[old]; };
	graph->src.reserve(kept.src.size() + whole_src.size() + fresh->weight.size() + 16);
	graph->dst.reserve(graph->src.capacity());
	for (size_t e = 0; !rebuild && e < kept.src.size(); e++) {
		graph->src.push_back(number(kept.src[e]));
		graph->dst.push_back(number(kept.dst[e]));
	}
	if (!rebuild) {
		graph->weight = kept.weight;
	}
	// An edge between two nodes joins the graph; one with an end that is no node waits among the loose ones.
	auto edge = [&](uint32_t from, uint32_t to, double w) {
		auto s = graph->index[from], d = graph->index[to];
		if (s < 0 || d < 0) {
			made->loose_src.push_back(from);
			made->loose_dst.push_back(to);
			made->loose_weight.push_back(w);
			return;
		}
		graph->src.push_back(static_cast<uint32_t>(s));
		graph->dst.push_back(static_cast<uint32_t>(d));
		if (weighted) {
			graph->weight.push_back(w);
		}
	};
	// The loose edges kept came from the edge tables' rows: made again with the rest where one was read again.
	for (size_t e = 0; !rebuild && e < growth.loose_src.size(); e++) {
		edge(growth.loose_src[e], growth.loose_dst[e], growth.loose_weight[e]);
	}
	for (size_t e = 0; e < whole_src.size(); e++) {
		edge(whole_src[e], whole_dst[e], whole_weight[e]);
	}
	if (in_parts && rebuild) {
		// Every edge joined again from the parts: those kept, less the tables read again, and those read now. The
		// join gives ends as ids of the graph's keys, sorted here into edges and loose ones.
		std::vector<uint32_t> same(keys.Size());
		for (uint32_t id = 0; id < same.size(); id++) {
			same[id] = id;
		}
		std::vector<const EdgeParts *> chunks;
		std::vector<const std::vector<uint32_t> *> ids;
		std::vector<uint8_t> dropped;
		for (auto &chunk : made->chunks) {
			chunks.push_back(chunk->parts.get());
			ids.push_back(chunk->key_ids.empty() ? &same : &chunk->key_ids);
			dropped.push_back(chunk->dropped);
		}
		for (auto &parts : reread_parts) {
			auto chunk = std::make_shared<GraphGrowth::PartsChunk>();
			chunk->parts = std::move(parts);
			made->chunks.push_back(std::move(chunk));
			chunks.push_back(made->chunks.back()->parts.get());
			ids.push_back(&same);
			dropped.push_back(0);
		}
		if (!fresh->Empty()) {
			chunks.push_back(fresh.get());
			ids.push_back(&same);
			dropped.push_back(0);
		}
		auto threads = TaskScheduler::GetScheduler(context).NumberOfThreads();
		for (auto &list : JoinEdgeParts(chunks, ids, weighted, threads, context.interrupted, dropped)) {
			for (size_t e = 0; e < list.src.size(); e++) {
				edge(list.src[e], list.dst[e], weighted ? list.weight[e] : 1.0);
			}
		}
		if (!fresh->Empty()) {
			auto chunk = std::make_shared<GraphGrowth::PartsChunk>();
			chunk->parts = std::move(fresh);
			made->chunks.push_back(std::move(chunk));
		}
	} else if (in_parts && !fresh->Empty()) {
		// Per edge key among the new parts, its parts kept before and new; each pairing of an edge row with a row of
		// each bridge that takes a new part is a new edge (the pairings of parts kept before are in the graph).
		std::unordered_map<std::string, KeyParts> by_key;
		std::unordered_set<uint64_t> hashes;
		std::vector<bool> touched(EdgeParts::GROUPS, false);
		for (size_t part = 0; part < 3; part++) {
			for (size_t g = 0; g < EdgeParts::GROUPS; g++) {
				auto &rows = fresh->rows[part][g];
				for (size_t i = 0; i < rows.size(); i++) {
					auto &row = rows[i];
					auto &parts = by_key[EdgeKeyOf(*fresh, row)];
					if (part == 0) {
						parts.weight[1].push_back(fresh->weight[row.node]);
					} else {
						(part == 1 ? parts.from[1] : parts.to[1]).push_back(row.node);
					}
					hashes.insert(fresh->Hash(row));
					touched[g] = true;
				}
			}
		}
		for (auto &chunk : growth.chunks) {
			auto &old = *chunk->parts;
			for (size_t part = 0; part < 3; part++) {
				for (size_t g = 0; !(chunk->dropped >> part & 1) && g < EdgeParts::GROUPS; g++) {
					auto &rows = old.rows[part][g];
					for (size_t i = 0; touched[g] && i < rows.size(); i++) {
						auto &row = rows[i];
						if (!hashes.count(old.Hash(row))) {
							continue;
						}
						auto found = by_key.find(EdgeKeyOf(old, row));
						if (found == by_key.end()) {
							continue;
						}
						auto &parts = found->second;
						if (part == 0) {
							parts.weight[0].push_back(weighted ? old.weight[row.node] : 1.0);
						} else {
							auto id = chunk->key_ids.empty() ? row.node : chunk->key_ids[row.node];
							(part == 1 ? parts.from[0] : parts.to[0]).push_back(id);
						}
					}
				}
			}
		}
		for (auto &item : by_key) {
			auto &parts = item.second;
			for (size_t we = 0; we < 2; we++) {
				for (auto w : parts.weight[we]) {
					for (size_t fe = 0; fe < 2; fe++) {
						for (auto from : parts.from[fe]) {
							for (size_t te = 0; te < 2; te++) {
								for (auto to : parts.to[te]) {
									if (we + fe + te > 0) {
										edge(from, to, w);
									}
								}
							}
						}
					}
				}
			}
		}
		auto chunk = std::make_shared<GraphGrowth::PartsChunk>();
		chunk->parts = std::move(fresh);
		made->chunks.push_back(std::move(chunk));
	}
	graph->growth = std::move(made);
	return graph;
}

} // namespace lumo
