//===----------------------------------------------------------------------===//
// lumo: lumo_rpq_walk's parts, shared by its files
//
// The walk is read in four steps, one file each: its arguments are checked and bound (rpq_walk_function.cpp), the
// aggregate collects the edges, starts and ends (rpq_walk_collect.cpp), the graph is numbered and searched
// (rpq_walk_graph.cpp), and the paths found are written out as rows (rpq_walk_rows.cpp).
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/common/in_parallel.hpp"
#include "lumo/common/key_table.hpp"
#include "lumo/common/query_answers.hpp"
#include "lumo/paths/path_automaton.hpp"
#include "lumo/paths/path_search.hpp"

#include "duckdb/function/aggregate_function.hpp"
#include "duckdb/function/table_function.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace lumo {
namespace rpq_walk {

using namespace duckdb;

constexpr const char *WALK = "lumo_rpq_walk";
constexpr const char *COLLECT = "lumo_rpq_walk_collect";
constexpr const char *ROWS = "lumo_rpq_walk_rows";
constexpr uint32_t NO_VALUE = 0xFFFFFFFFu;
constexpr const char *TOO_LARGE = "lumo_rpq_walk: graph too large";

//! The walk's constant arguments, checked before any data is read.
struct WalkArgs {
	std::string regex;
	std::string selector;
	int64_t k = 0;
	std::string restrictor;
	std::string sources_sql;
	std::vector<std::string> start_values;
	std::string edges_sql;
	std::string end_sql;
	std::string mode;
	//! Each key read carries its family: edges give (s, d, l, v, sf, df), starts and ends (k, f).
	bool families = false;
	//! Node keys in named sets, (k, f, set) or without families (k, set), and the checks that read them: per
	//! triple (label, source set, target set), an edge of that label leads only from a node of the source set to
	//! one of the target set ("" checks nothing at that end). Several triples of one label admit either's nodes.
	std::string nodes_sql;
	std::vector<std::string> checks;
};

//! The text of a constant argument of the function `fn`; NULL is refused by name.
std::string ConstantText(const char *fn, const Value &value, const char *what);
//! Checks the walk's mode, selector, k and restrictor, naming the function `fn` that was given them.
void CheckWalk(const char *fn, const WalkArgs &args);

//! The graph's node keys, sorted; a node's id is its position.
struct NodeKeys {
	bool integer = false;
	std::vector<int64_t> ints;
	std::vector<std::string> texts;

	size_t Size() const {
		return integer ? ints.size() : texts.size();
	}
};

struct CollectBindData : public FunctionData {
	//! The connection whose query runs the walk: its interrupt flag stops the search.
	ClientContext *context = nullptr;
	WalkArgs args;
	bool restrict_ends = false;
	//! Start rows are read: start values choose among them.
	bool start_rows = false;
	bool integer = false;
	PathAutomaton automaton;
	PathSearchLimits limits;
	//! The start values as keys, when start rows are read and every value is a key of their type: a start row no
	//! value names is passed over as it is read.
	std::shared_ptr<const KeyTable> named_starts;
	//! The end checks, triples of (label, source set, target set) as WalkArgs::checks.
	std::vector<std::string> checks;

	unique_ptr<FunctionData> Copy() const override {
		return make_uniq<CollectBindData>(*this);
	}
	bool Equals(const FunctionData &other) const override {
		auto &o = other.Cast<CollectBindData>();
		return args.regex == o.args.regex && args.selector == o.args.selector && args.k == o.args.k &&
		       args.restrictor == o.args.restrictor && args.start_values == o.args.start_values &&
		       args.mode == o.args.mode && restrict_ends == o.restrict_ends && start_rows == o.start_rows &&
		       integer == o.integer && checks == o.checks &&
		       limits.max_paths == o.limits.max_paths && limits.max_length == o.limits.max_length;
	}
};

struct KeyReader {
	std::vector<int64_t> ints;
	std::vector<std::string> texts;

	size_t Size(bool integer) const {
		return integer ? ints.size() : texts.size();
	}
	void Append(KeyReader &other) {
		ints.insert(ints.end(), other.ints.begin(), other.ints.end());
		texts.insert(texts.end(), std::make_move_iterator(other.texts.begin()),
		             std::make_move_iterator(other.texts.end()));
	}
};

//! A column of ids (families, labels, value indexes) that holds no array while every id is the same, as when a
//! walk reads one family, one label or no value.
class IdColumn {
public:
	size_t size() const {
		return count;
	}
	uint32_t operator[](size_t i) const {
		return ids.empty() ? only : ids[i];
	}
	void push_back(uint32_t id) {
		if (ids.empty()) {
			if (count == 0 || id == only) {
				only = id;
				count++;
				return;
			}
			ids.assign(count, only);
		}
		ids.push_back(id);
		count++;
	}
	//! `n` times `id` at the end.
	void PushMany(size_t n, uint32_t id) {
		if (ids.empty() && (count == 0 || id == only)) {
			only = id;
			count += n;
			return;
		}
		for (size_t i = 0; i < n; i++) {
			push_back(id);
		}
	}
	//! `other`'s ids at the end, each as `map` gives it: a column of one id is added at once.
	template <class MAP>
	void Append(const IdColumn &other, MAP map) {
		if (other.ids.empty()) {
			if (other.count) {
				PushMany(other.count, map(other.only));
			}
			return;
		}
		for (auto id : other.ids) {
			push_back(map(id));
		}
	}
	//! `n` times `id`, in place of what the column held.
	void Fill(size_t n, uint32_t id) {
		ids.clear();
		count = n;
		only = id;
	}

private:
	size_t count = 0;
	uint32_t only = 0;
	std::vector<uint32_t> ids;
};

//! What the aggregate collects: the edges whose label the pattern uses, the start and the end keys, and the node
//! keys of the end checks' sets, each key with the number of its family in `families` (one family, "", when the
//! walk reads none); a node key also with the number of its set in `sets`.
struct Collected {
	KeyReader edge_src, edge_dst, starts, ends, nodes;
	IdColumn edge_src_family, edge_dst_family, start_family, end_family, node_family, node_set;
	std::vector<std::string> families, sets;
	IdColumn labels;
	//! Per edge: the index of its value in `values`, or NO_VALUE; only the values present are held.
	IdColumn value_index;
	std::vector<std::string> values;
	//! The least and the greatest integer key of the edges read, when they are integers and there are any.
	int64_t least = 0, most = 0;
	//! The rows other threads collected, taken over whole when their states are combined: their edges are read
	//! where they are, by as many threads.
	std::vector<Collected> parts;

	uint32_t Family(const char *data, size_t size) {
		return NameId(families, data, size);
	}
	uint32_t Set(const char *data, size_t size) {
		return NameId(sets, data, size);
	}
	//! The number of the name in `names`, added when new; names are few.
	static uint32_t NameId(std::vector<std::string> &names, const char *data, size_t size) {
		for (uint32_t i = 0; i < names.size(); i++) {
			if (names[i].size() == size && (size == 0 || memcmp(names[i].data(), data, size) == 0)) {
				return i;
			}
		}
		names.emplace_back(data, size);
		return static_cast<uint32_t>(names.size() - 1);
	}
	//! Keeps `other`'s rows, its parts included, as parts of this.
	void Take(Collected &other) {
		for (auto &part : other.parts) {
			parts.push_back(std::move(part));
		}
		other.parts.clear();
		parts.push_back(std::move(other));
	}
};

//! The edges one thread collected: its rows, the position of its first edge among the walk's, and what its
//! family numbers and value indexes become in the walk's.
struct EdgePart {
	Collected *rows;
	size_t at;
	uint32_t value_shift;
	//! Per family number of `rows`, the walk's; empty for the walk's own rows.
	std::vector<uint32_t> families;

	uint32_t Family(uint32_t family) const {
		return families.empty() ? family : families[family];
	}
};

//! The walk's answer: the graph's keys and labels, and the paths found.
struct WalkResult {
	bool per_node = false;
	NodeKeys keys;
	std::vector<std::string> labels;
	//! The graph searched; an edge id is its position in `graph.edges`.
	PathGraph graph;
	//! Per edge id: the index of its value in `values`, or NO_VALUE; empty when no edge has a value.
	std::vector<uint32_t> edge_values;
	std::vector<std::string> values;
	FoundPaths found;
};

//! Moves the starts, ends, family names and values of `in`'s parts into `in`; their edges stay where they are, as
//! the parts returned, `in`'s own first.
std::vector<EdgePart> GatherKeys(Collected &in);
//! Appends the parts' edges to `in`'s as well, for the numberings that read them in one place; `parts` becomes
//! `in` alone.
void GatherEdges(Collected &in, std::vector<EdgePart> &parts);
//! The graph's adjacency lists from the edges of `parts`, whose ends have the node ids `sources` and `targets`
//! (an edge whose target is NO_VALUE is left out): each node's list in order of (label, target, value) without repeats, an edge's value index mapped through
//! `value_rank` (none when it is empty). Fills `out.graph` and `out.edge_values`.
void BuildAdjacency(const std::vector<EdgePart> &parts, const std::vector<uint32_t> &sources,
                    const std::vector<uint32_t> &targets, const std::vector<uint32_t> &value_rank, size_t workers,
                    WalkResult &out);
//! Numbers the collected graph and runs its path search.
std::shared_ptr<WalkResult> RunWalk(const CollectBindData &bind, Collected &in);
//! The walk's columns: one row per path, or one per node of each path.
void WalkColumns(bool per_node, const LogicalType &key, vector<string> &names, vector<LogicalType> &types);
//! The aggregate's value: a handle on the walk kept with the connection, and the key type (always NULL).
LogicalType HandleType(const LogicalType &key);
//! The walks of the connection's running query, by handle; dropped when the query ends.
QueryAnswers<WalkResult> &GetWalkStore(ClientContext &context);
unique_ptr<FunctionData> CollectBind(ClientContext &context, AggregateFunction &function,
                                     vector<unique_ptr<Expression>> &arguments);

//! lumo_rpq_walk_collect, the aggregate that reads the walk's inputs and runs it.
AggregateFunction CollectFunction();
//! lumo_rpq_walk_rows, which writes a walk's paths out as rows.
TableFunction RowsFunction();

} // namespace rpq_walk
} // namespace lumo
