// lumo: lumo_rpq_walk, the table function behind regular path queries and path traversals. Its arguments are
// constants in the compiled SQL: the pattern, selector, k, restrictor, and the SQL of the start nodes, the edges and
// the end nodes. With `families := true` every key comes with the name of its concept family, and a node is a
// (family, key) pair: two concepts that share a key value are two nodes. It stands for a statement of its own (bind_replace): the inputs are read inside the caller's plan,
// so a walk sees what the caller's statement sees, its open transaction included; the aggregate
// lumo_rpq_walk_collect builds the graph from them and runs the path search, keeping the paths found with the
// connection for the length of the query, and the table in-out function lumo_rpq_walk_rows writes them out as one
// row per path ("rpq") or per node of each path ("path"), only the columns that the query reads.
#include "lumo/common/collecting_aggregate.hpp"
#include "lumo/common/error.hpp"
#include "lumo/common/key_table.hpp"
#include "lumo/common/query_answers.hpp"
#include "lumo/common/sql_check.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/functions/function_util.hpp"
#include "lumo/paths/path_automaton.hpp"
#include "lumo/paths/path_search.hpp"

#include "duckdb/execution/expression_executor.hpp"
#include "duckdb/function/aggregate_function.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/statement/select_statement.hpp"
#include "duckdb/parser/tableref/subqueryref.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>

namespace lumo {

using namespace duckdb;

static const char *WALK = "lumo_rpq_walk";
static const char *COLLECT = "lumo_rpq_walk_collect";
static const char *ROWS = "lumo_rpq_walk_rows";
static constexpr uint32_t NO_VALUE = 0xFFFFFFFFu;

namespace {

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
};

std::string ConstantText(const Value &value, const char *what) {
	if (value.IsNull()) {
		ThrowInvalid(std::string(WALK) + ": " + what + " must not be NULL");
	}
	return value.ToString();
}

void CheckWalk(const WalkArgs &args) {
	if (args.mode != "rpq" && args.mode != "path") {
		ThrowInvalid(std::string(WALK) + ": mode must be 'rpq' or 'path', got '" + Excerpt(args.mode) + "'");
	}
	auto selector = ParsePathSelector(args.selector);
	ParsePathRestrictor(args.restrictor);
	bool uses_k = selector == PathSelector::ANY_K || selector == PathSelector::SHORTEST_K ||
	              selector == PathSelector::SHORTEST_K_GROUPS;
	if (uses_k && args.k < 1) {
		ThrowInvalid(std::string(WALK) + ": selector " + args.selector + " needs a positive k, got " +
		             std::to_string(args.k));
	}
}

//! Builds the walk's automaton once every other argument has been checked; the query's interrupt stops the build.
PathAutomaton CompileWalkPattern(ClientContext &context, const WalkArgs &args) {
	return CompilePathPattern(args.regex, [&context]() {
		if (context.interrupted) {
			throw InterruptException();
		}
	});
}

WalkArgs ParseWalkArgs(const vector<Value> &in, const named_parameter_map_t &named) {
	if (in.size() != 9) {
		ThrowInvalid(std::string(WALK) + " takes 9 arguments (regex, selector, k, restrictor, sources_sql, " +
		             "start_values, edges_sql, end_sql, mode), got " + std::to_string(in.size()));
	}
	WalkArgs args;
	args.regex = ConstantText(in[0], "the pattern");
	args.selector = ConstantText(in[1], "the selector");
	args.k = in[2].IsNull() ? 0 : in[2].GetValue<int64_t>();
	args.restrictor = ConstantText(in[3], "the restrictor");
	args.sources_sql = in[4].IsNull() ? "" : in[4].ToString();
	if (!in[5].IsNull()) {
		for (auto &v : ListValue::GetChildren(in[5])) {
			args.start_values.push_back(ConstantText(v, "a start value"));
		}
	}
	args.edges_sql = in[6].IsNull() ? "" : in[6].ToString();
	args.end_sql = in[7].IsNull() ? "" : in[7].ToString();
	args.mode = ConstantText(in[8], "the mode");
	auto families = named.find("families");
	args.families = families != named.end() && !families->second.IsNull() && families->second.GetValue<bool>();
	// The walk's statement is SQL text, which ends at a NUL character.
	auto no_nul = [](const std::string &text, const char *what) {
		if (text.find('\0') != std::string::npos) {
			ThrowInvalid(std::string(WALK) + ": " + what + " must not hold a NUL character");
		}
	};
	for (auto &value : args.start_values) {
		no_nul(value, "a start value");
	}
	no_nul(args.regex, "the pattern");
	no_nul(args.selector, "the selector");
	no_nul(args.restrictor, "the restrictor");
	no_nul(args.mode, "the mode");
	no_nul(args.sources_sql, "sources_sql");
	no_nul(args.edges_sql, "edges_sql");
	no_nul(args.end_sql, "end_sql");
	CheckWalk(args);
	for (auto *sql : {&args.edges_sql, &args.sources_sql, &args.end_sql}) {
		if (!sql->empty()) {
			auto what = sql == &args.edges_sql ? "edges_sql" : sql == &args.sources_sql ? "sources_sql" : "end_sql";
			CheckSingleSelect(std::string(WALK) + ": " + what, *sql);
		}
	}
	return args;
}

//! The statement the walk stands for: its inputs, tagged (0 edge, 1 start, 2 end), go through the caller's own plan
//! into one aggregate, whose paths the rows function writes out. Reading the inputs in the caller's
//! statement is what makes a walk see that statement's snapshot, its transaction's own writes included.
std::string WalkSql(const WalkArgs &args) {
	std::string input;
	auto add = [&](const std::string &part) {
		input += (input.empty() ? "" : " UNION ALL ") + part;
	};
	// Each input is checked to be one SELECT; the line breaks keep a trailing comment from reaching our text.
	auto family = [&](const char *column) {
		return args.families ? "CAST(" + std::string(column) + " AS VARCHAR)" : std::string("CAST(NULL AS VARCHAR)");
	};
	if (!args.edges_sql.empty()) {
		add("SELECT 0, s, d, CAST(l AS VARCHAR), CAST(v AS VARCHAR), " + family("sf") + ", " + family("df") +
		    " FROM (\n" + args.edges_sql + "\n) AS lumo_walk_edges(s, d, l, v" + (args.families ? ", sf, df)" : ")"));
	}
	auto keys = [&](int tag, const std::string &sql, const char *alias) {
		add("SELECT " + std::to_string(tag) + ", k, k, CAST(NULL AS VARCHAR), CAST(NULL AS VARCHAR), " + family("f") +
		    ", " + family("f") + " FROM (\n" + sql + "\n) AS " + alias + (args.families ? "(k, f)" : "(k)"));
	};
	if (!args.sources_sql.empty()) {
		keys(1, args.sources_sql, "lumo_walk_starts");
	}
	if (!args.end_sql.empty()) {
		keys(2, args.end_sql, "lumo_walk_ends");
	}
	if (input.empty()) {
		add("SELECT 0, CAST(NULL AS VARCHAR), CAST(NULL AS VARCHAR), CAST(NULL AS VARCHAR), CAST(NULL AS VARCHAR), "
		    "CAST(NULL AS VARCHAR), CAST(NULL AS VARCHAR) WHERE false");
	}
	std::string values = "CAST([";
	for (size_t i = 0; i < args.start_values.size(); i++) {
		values += (i ? ", " : "") + QuoteLiteral(args.start_values[i]);
	}
	values += "] AS VARCHAR[])";
	return "SELECT * FROM " + std::string(ROWS) + "((SELECT " + COLLECT + "(" + QuoteLiteral(args.regex) + ", " +
	       QuoteLiteral(args.selector) + ", " + std::to_string(args.k) + ", " + QuoteLiteral(args.restrictor) + ", " +
	       values + ", " + QuoteLiteral(args.mode) + ", " + (args.end_sql.empty() ? "false" : "true") + ", " +
	       (args.sources_sql.empty() ? "false" : "true") +
	       ", t, s, d, l, v, sf, df) FROM (" + input + ") AS lumo_walk_input(t, s, d, l, v, sf, df)), " +
	       QuoteLiteral(args.mode) + ")";
}

unique_ptr<TableRef> WalkBindReplace(ClientContext &context, TableFunctionBindInput &input) {
	auto args = ParseWalkArgs(input.inputs, input.named_parameters);
	Parser parser(context.GetParserOptions());
	parser.ParseQuery(WalkSql(args));
	if (parser.statements.size() != 1 || parser.statements[0]->type != StatementType::SELECT_STATEMENT) {
		ThrowInvalid(std::string(WALK) + ": internal error: the walk's statement did not parse as one SELECT");
	}
	auto select = unique_ptr_cast<SQLStatement, SelectStatement>(std::move(parser.statements[0]));
	return make_uniq<SubqueryRef>(std::move(select));
}

//! The graph's node keys, sorted; a node's id is its position.
struct NodeKeys {
	bool integer = false;
	std::vector<int64_t> ints;
	std::vector<std::string> texts;

	size_t Size() const {
		return integer ? ints.size() : texts.size();
	}
};

uint64_t ReadLimit(ClientContext &context, const char *name, uint64_t fallback) {
	Value value;
	if (context.TryGetCurrentSetting(name, value) && !value.IsNull()) {
		auto v = value.GetValue<int64_t>();
		if (v > 0) {
			return static_cast<uint64_t>(v);
		}
	}
	return fallback;
}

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

	unique_ptr<FunctionData> Copy() const override {
		return make_uniq<CollectBindData>(*this);
	}
	bool Equals(const FunctionData &other) const override {
		auto &o = other.Cast<CollectBindData>();
		return args.regex == o.args.regex && args.selector == o.args.selector && args.k == o.args.k &&
		       args.restrictor == o.args.restrictor && args.start_values == o.args.start_values &&
		       args.mode == o.args.mode && restrict_ends == o.restrict_ends && start_rows == o.start_rows &&
		       integer == o.integer &&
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

//! What the aggregate collects: the edges whose label the pattern uses, the start and the end keys, each key with
//! the number of its family in `families` (one family, "", when the walk reads none).
struct Collected {
	KeyReader edge_src, edge_dst, starts, ends;
	std::vector<uint32_t> edge_src_family, edge_dst_family, start_family, end_family;
	std::vector<std::string> families;
	std::vector<uint32_t> labels;
	//! Per edge: the index of its value in `values`, or NO_VALUE; only the values present are held.
	std::vector<uint32_t> value_index;
	std::vector<std::string> values;

	uint32_t Family(const char *data, size_t size) {
		for (uint32_t i = 0; i < families.size(); i++) {
			if (families[i].size() == size && (size == 0 || memcmp(families[i].data(), data, size) == 0)) {
				return i;
			}
		}
		families.emplace_back(data, size);
		return static_cast<uint32_t>(families.size() - 1);
	}
	void Append(Collected &other) {
		edge_src.Append(other.edge_src);
		edge_dst.Append(other.edge_dst);
		starts.Append(other.starts);
		ends.Append(other.ends);
		std::vector<uint32_t> renumber;
		for (auto &name : other.families) {
			renumber.push_back(Family(name.data(), name.size()));
		}
		auto append = [&](std::vector<uint32_t> &into, const std::vector<uint32_t> &ids) {
			for (auto id : ids) {
				into.push_back(renumber[id]);
			}
		};
		append(edge_src_family, other.edge_src_family);
		append(edge_dst_family, other.edge_dst_family);
		append(start_family, other.start_family);
		append(end_family, other.end_family);
		labels.insert(labels.end(), other.labels.begin(), other.labels.end());
		auto shift = static_cast<uint32_t>(values.size());
		for (auto index : other.value_index) {
			value_index.push_back(index == NO_VALUE ? NO_VALUE : index + shift);
		}
		values.insert(values.end(), std::make_move_iterator(other.values.begin()),
		              std::make_move_iterator(other.values.end()));
	}
};

//! The walk's answer: the graph's keys and labels, and the paths found.
struct WalkResult {
	bool per_node = false;
	NodeKeys keys;
	std::vector<std::string> labels;
	std::vector<uint32_t> edge_labels;
	std::vector<uint32_t> edge_values;
	std::vector<std::string> values;
	FoundPaths found;
};

const char *TOO_LARGE = "lumo_rpq_walk: graph too large";

KeyProbe ProbeOf(int64_t key) {
	return KeyProbe::Of(key);
}
KeyProbe ProbeOf(const std::string &key) {
	return KeyProbe::Of(std::string_view(key));
}

//! Per id of `table`, the key's position in key order; `sorted` gets the distinct keys in that order.
template <class KEY>
std::vector<uint32_t> SortKeys(const KeyTable &table, std::vector<KEY> &sorted) {
	auto rank = table.Ranks();
	sorted.resize(rank.size());
	for (uint32_t id = 0; id < rank.size(); id++) {
		if constexpr (std::is_integral<KEY>::value) {
			sorted[rank[id]] = table.Int(id);
		} else {
			sorted[rank[id]] = std::string(table.Text(id));
		}
	}
	return rank;
}

//! Keys of one kind (edge sources, edge targets, starts or ends) with the family of each.
template <class KEY>
struct FamilyKeys {
	const std::vector<KEY> &keys;
	const std::vector<uint32_t> &families;
};

//! NumberNodes for integer keys of one family that lie in a range not much wider than their number: a mark per
//! value of the range, whose running count gives each key its rank, numbers them without hashing or sorting. The
//! ids are those NumberNodes gives (the distinct keys in order). False, numbering nothing, for other keys.
bool NumberDenseNodes(std::initializer_list<const std::vector<int64_t> *> numbered, const std::vector<int64_t> &ends,
                      std::vector<int64_t> &keys, std::initializer_list<std::vector<uint32_t> *> ids,
                      std::vector<bool> *targets) {
	size_t count = 0;
	int64_t least = 0, most = 0;
	for (auto *in : numbered) {
		for (auto k : *in) {
			least = count == 0 ? k : std::min(least, k);
			most = count == 0 ? k : std::max(most, k);
			count++;
		}
	}
	if (count == 0) {
		return false;
	}
	auto span = static_cast<uint64_t>(most) - static_cast<uint64_t>(least);
	if (span >= NO_VALUE - 1 || span > 2 * count + 1024) {
		return false;
	}
	auto offset = [&](int64_t k) { return static_cast<size_t>(static_cast<uint64_t>(k) - static_cast<uint64_t>(least)); };
	std::vector<uint32_t> rank(span + 2, 0);
	for (auto *in : numbered) {
		for (auto k : *in) {
			rank[offset(k) + 1] = 1;
		}
	}
	keys.clear();
	for (size_t at = 0; at <= span; at++) {
		if (rank[at + 1]) {
			keys.push_back(static_cast<int64_t>(static_cast<uint64_t>(least) + at));
		}
		rank[at + 1] += rank[at];
	}
	auto out = ids.begin();
	for (auto *in : numbered) {
		auto &into = **out++;
		into.resize(in->size());
		for (size_t i = 0; i < in->size(); i++) {
			into[i] = rank[offset((*in)[i])];
		}
	}
	if (targets) {
		targets->assign(keys.size(), false);
		for (auto k : ends) {
			if (k >= least && k <= most && rank[offset(k) + 1] != rank[offset(k)]) {
				(*targets)[rank[offset(k)]] = true;
			}
		}
	}
	return true;
}

//! The node ids of the graph's (family, key) pairs, in key order and then family order; gives the walk's keys and
//! each edge's ends and each start. Keys are numbered per family, so that a family's nodes never meet another's.
template <class KEY>
void NumberNodes(FamilyKeys<KEY> edge_src, FamilyKeys<KEY> edge_dst, FamilyKeys<KEY> starts, FamilyKeys<KEY> ends,
                 const std::vector<std::string> &family_names, std::vector<KEY> &keys, std::vector<uint32_t> &src_ids,
                 std::vector<uint32_t> &dst_ids, std::vector<uint32_t> &start_ids, std::vector<bool> *targets) {
	if constexpr (std::is_integral<KEY>::value) {
		if (family_names.size() <= 1 &&
		    NumberDenseNodes({&edge_src.keys, &edge_dst.keys, &starts.keys}, ends.keys, keys,
		                     {&src_ids, &dst_ids, &start_ids}, targets)) {
			return;
		}
	}
	std::vector<std::unique_ptr<KeyTable>> numbering;
	for (size_t f = 0; f < std::max<size_t>(family_names.size(), 1); f++) {
		numbering.push_back(std::unique_ptr<KeyTable>(new KeyTable(std::is_integral<KEY>::value, TOO_LARGE, 512)));
	}
	auto insert = [&](FamilyKeys<KEY> in, std::vector<uint32_t> &ids) {
		ids.resize(in.keys.size());
		for (size_t i = 0; i < in.keys.size(); i++) {
			ids[i] = numbering[in.families[i]]->Insert(ProbeOf(in.keys[i]));
		}
	};
	// Keys are first numbered as met (one look-up each), then renumbered by sorting the distinct nodes alone.
	insert(edge_src, src_ids);
	insert(edge_dst, dst_ids);
	insert(starts, start_ids);
	std::vector<uint32_t> end_ids, end_families;
	if (targets) {
		for (size_t i = 0; i < ends.keys.size(); i++) {
			auto id = numbering[ends.families[i]]->Find(ProbeOf(ends.keys[i]));
			if (id != NO_VALUE) {
				end_ids.push_back(id);
				end_families.push_back(ends.families[i]);
			}
		}
	}
	// Per family, each local id's node id.
	std::vector<std::vector<uint32_t>> node_of(numbering.size());
	if (numbering.size() == 1) {
		node_of[0] = SortKeys(*numbering[0], keys);
	} else {
		std::vector<std::pair<uint32_t, uint32_t>> order;
		for (uint32_t f = 0; f < numbering.size(); f++) {
			node_of[f].resize(numbering[f]->Size());
			for (uint32_t id = 0; id < numbering[f]->Size(); id++) {
				order.emplace_back(f, id);
			}
		}
		auto key_of = [&](const std::pair<uint32_t, uint32_t> &node) {
			if constexpr (std::is_integral<KEY>::value) {
				return numbering[node.first]->Int(node.second);
			} else {
				return numbering[node.first]->Text(node.second);
			}
		};
		std::sort(order.begin(), order.end(), [&](const std::pair<uint32_t, uint32_t> &a,
		                                          const std::pair<uint32_t, uint32_t> &b) {
			auto ka = key_of(a), kb = key_of(b);
			return ka < kb || (ka == kb && family_names[a.first] < family_names[b.first]);
		});
		keys.resize(order.size());
		for (uint32_t i = 0; i < order.size(); i++) {
			node_of[order[i].first][order[i].second] = i;
			keys[i] = KEY(key_of(order[i]));
		}
	}
	auto renumber = [&](std::vector<uint32_t> &ids, const std::vector<uint32_t> &families) {
		for (size_t i = 0; i < ids.size(); i++) {
			ids[i] = node_of[families[i]][ids[i]];
		}
	};
	renumber(src_ids, edge_src.families);
	renumber(dst_ids, edge_dst.families);
	renumber(start_ids, starts.families);
	renumber(end_ids, end_families);
	if (targets) {
		targets->assign(keys.size(), false);
		for (auto id : end_ids) {
			(*targets)[id] = true;
		}
	}
}

std::shared_ptr<WalkResult> RunWalk(const CollectBindData &bind, Collected &in) {
	auto walk = std::make_shared<WalkResult>();
	auto &out = *walk;
	bool integer = bind.integer;
	auto &automaton = bind.automaton;
	auto type_name = integer ? std::string("BIGINT") : std::string("VARCHAR");
	KeyReader values;
	for (auto &text : bind.args.start_values) {
		Value cast;
		std::string error;
		if (!Value(text).DefaultTryCastAs(integer ? LogicalType::BIGINT : LogicalType::VARCHAR, cast, &error)) {
			ThrowInvalid(std::string(WALK) + ": start value '" + Excerpt(text) + "' is not a " + type_name + " key");
		}
		if (integer) {
			values.ints.push_back(cast.GetValue<int64_t>());
		} else {
			values.texts.push_back(cast.ToString());
		}
	}
	if (!bind.args.start_values.empty()) {
		if (!bind.start_rows) {
			// Without start rows to choose from, each value names a node of its own.
			auto family = in.Family("", 0);
			in.starts = std::move(values);
			in.start_family.assign(in.starts.Size(integer), family);
		} else {
			// The start rows are the nodes the values may name: a value names each node with its key, in any
			// family, and a value naming none starts nothing.
			KeyTable named(integer, TOO_LARGE);
			for (size_t i = 0; i < values.Size(integer); i++) {
				named.Insert(integer ? KeyProbe::Of(values.ints[i]) : KeyProbe::Of(values.texts[i]));
			}
			KeyReader kept;
			std::vector<uint32_t> kept_family;
			for (size_t i = 0; i < in.starts.Size(integer); i++) {
				auto probe = integer ? KeyProbe::Of(in.starts.ints[i]) : KeyProbe::Of(in.starts.texts[i]);
				if (named.Find(probe) == NO_VALUE) {
					continue;
				}
				if (integer) {
					kept.ints.push_back(in.starts.ints[i]);
				} else {
					kept.texts.push_back(std::move(in.starts.texts[i]));
				}
				kept_family.push_back(in.start_family[i]);
			}
			in.starts = std::move(kept);
			in.start_family = std::move(kept_family);
		}
	}
	auto &labels = in.labels;
	if (labels.size() >= NO_VALUE - 1) {
		ThrowInvalid(std::string(WALK) + ": graph too large");
	}
	// Values are numbered in their sorted order, so that the graph does not depend on the order rows came in.
	std::vector<uint32_t> edge_value_ids(in.value_index);
	if (!in.values.empty()) {
		KeyTable numbering(false, TOO_LARGE, 512);
		std::vector<uint32_t> ids(in.values.size());
		for (size_t i = 0; i < in.values.size(); i++) {
			ids[i] = numbering.Insert(ProbeOf(in.values[i]));
		}
		std::vector<std::string> sorted;
		auto rank = SortKeys(numbering, sorted);
		for (auto &index : edge_value_ids) {
			if (index != NO_VALUE) {
				index = rank[ids[index]];
			}
		}
		out.values = std::move(sorted);
	}

	// Node ids in key order.
	auto &keys = out.keys;
	keys.integer = integer;
	std::vector<uint32_t> sources, targets, start_ids;
	PathSearchRequest request;
	auto *ends = bind.restrict_ends ? &request.targets : nullptr;
	if (integer) {
		NumberNodes<int64_t>({in.edge_src.ints, in.edge_src_family}, {in.edge_dst.ints, in.edge_dst_family},
		                     {in.starts.ints, in.start_family}, {in.ends.ints, in.end_family}, in.families, keys.ints,
		                     sources, targets, start_ids, ends);
	} else {
		NumberNodes<std::string>({in.edge_src.texts, in.edge_src_family}, {in.edge_dst.texts, in.edge_dst_family},
		                         {in.starts.texts, in.start_family}, {in.ends.texts, in.end_family}, in.families,
		                         keys.texts, sources, targets, start_ids, ends);
	}
	size_t node_count = keys.Size();

	// Edges by source (a counting sort), each node's list ordered by (label, target, value) without repeats.
	struct RawEdge {
		uint32_t label, dst, value;
	};
	std::vector<uint32_t> offsets(node_count + 1, 0);
	for (auto source : sources) {
		offsets[source + 1]++;
	}
	for (size_t u = 0; u < node_count; u++) {
		offsets[u + 1] += offsets[u];
	}
	std::vector<RawEdge> raw(labels.size());
	{
		std::vector<uint32_t> fill(offsets.begin(), offsets.end() - 1);
		for (size_t i = 0; i < labels.size(); i++) {
			raw[fill[sources[i]]++] = RawEdge {labels[i], targets[i], edge_value_ids[i]};
		}
	}
	PathGraph graph;
	graph.node_count = node_count;
	graph.offsets.assign(node_count + 1, 0);
	graph.edges.reserve(raw.size());
	out.edge_labels.reserve(raw.size());
	out.edge_values.reserve(raw.size());
	auto less = [](const RawEdge &a, const RawEdge &b) {
		return std::tie(a.label, a.dst, a.value) < std::tie(b.label, b.dst, b.value);
	};
	for (size_t u = 0; u < node_count; u++) {
		auto begin = raw.begin() + offsets[u], end = raw.begin() + offsets[u + 1];
		std::sort(begin, end, less);
		for (auto it = begin; it != end; ++it) {
			if (it != begin && !less(*(it - 1), *it)) {
				continue; // the same edge twice
			}
			auto id = static_cast<uint32_t>(graph.edges.size());
			graph.edges.push_back(PathGraph::Edge {it->dst, it->label, id});
			out.edge_labels.push_back(it->label);
			out.edge_values.push_back(it->value);
		}
		graph.offsets[u + 1] = static_cast<uint32_t>(graph.edges.size());
	}

	request.selector = ParsePathSelector(bind.args.selector);
	request.restrictor = ParsePathRestrictor(bind.args.restrictor);
	request.k = bind.args.k;
	request.limits = bind.limits;
	request.sources = std::move(start_ids);
	std::sort(request.sources.begin(), request.sources.end());
	request.sources.erase(std::unique(request.sources.begin(), request.sources.end()), request.sources.end());
	out.labels = automaton.labels;
	out.per_node = bind.args.mode == "path";
	auto &context = *bind.context;
	request.check_interrupt = [&context]() {
		if (context.interrupted) {
			throw InterruptException();
		}
	};
	request.check_interrupt();
	out.found = SearchPaths(graph, automaton, request);
	return walk;
}

//! The walk's columns: one row per path, or one per node of each path.
void WalkColumns(bool per_node, const LogicalType &key, vector<string> &names, vector<LogicalType> &types) {
	if (per_node) {
		names = {"path_id", "step", "length", "node_id", "fidx", "field_1", "src", "dst"};
		types = {LogicalType::BIGINT, LogicalType::BIGINT, LogicalType::BIGINT, key,
		         LogicalType::BIGINT, LogicalType::VARCHAR, key,                 key};
	} else {
		names = {"path_id", "length", "src", "dst", "nodes", "labels", "group_num", "rank_num"};
		types = {LogicalType::BIGINT,     LogicalType::BIGINT, key, key, LogicalType::LIST(key),
		         LogicalType::LIST(LogicalType::VARCHAR), LogicalType::BIGINT, LogicalType::BIGINT};
	}
}

//! The aggregate's value: a handle on the walk kept with the connection, and the key type (always NULL).
LogicalType HandleType(const LogicalType &key) {
	return LogicalType::STRUCT({{"walk", LogicalType::UBIGINT}, {"key", key}});
}

//! The walks of the connection's running query, by handle; dropped when the query ends.
QueryAnswers<WalkResult> &GetWalkStore(ClientContext &context) {
	return ConnectionAnswers<WalkResult>(context, "lumo_rpq_walks");
}

Value ConstantArgument(ClientContext &context, Expression &expr, const char *what) {
	if (!expr.IsFoldable()) {
		ThrowInvalid(std::string(COLLECT) + ": " + what + " must be a constant");
	}
	return ExpressionExecutor::EvaluateScalar(context, expr);
}

unique_ptr<FunctionData> CollectBind(ClientContext &context, AggregateFunction &function,
                                     vector<unique_ptr<Expression>> &arguments) {
	if (arguments.size() != 15) {
		ThrowInvalid(std::string(COLLECT) + " takes 15 arguments, got " + std::to_string(arguments.size()));
	}
	auto data = make_uniq<CollectBindData>();
	auto &args = data->args;
	args.regex = ConstantText(ConstantArgument(context, *arguments[0], "the pattern"), "the pattern");
	args.selector = ConstantText(ConstantArgument(context, *arguments[1], "the selector"), "the selector");
	auto k = ConstantArgument(context, *arguments[2], "k");
	args.k = k.IsNull() ? 0 : k.GetValue<int64_t>();
	args.restrictor = ConstantText(ConstantArgument(context, *arguments[3], "the restrictor"), "the restrictor");
	auto starts = ConstantArgument(context, *arguments[4], "the start values");
	if (!starts.IsNull()) {
		for (auto &v : ListValue::GetChildren(starts)) {
			args.start_values.push_back(ConstantText(v, "a start value"));
		}
	}
	args.mode = ConstantText(ConstantArgument(context, *arguments[5], "the mode"), "the mode");
	auto ends = ConstantArgument(context, *arguments[6], "the end flag");
	data->restrict_ends = !ends.IsNull() && ends.GetValue<bool>();
	auto start_rows = ConstantArgument(context, *arguments[7], "the start rows flag");
	data->start_rows = !start_rows.IsNull() && start_rows.GetValue<bool>();
	CheckWalk(args);
	data->context = &context;
	data->automaton = CompileWalkPattern(context, args);
	data->limits.max_paths = ReadLimit(context, "lumo_max_paths", data->limits.max_paths);
	data->limits.max_length = ReadLimit(context, "lumo_max_path_length", data->limits.max_length);
	// Node keys are read as BIGINT when every key column is an integer, else as VARCHAR.
	data->integer = IsIntegerKey(arguments[9]->return_type) && IsIntegerKey(arguments[10]->return_type);
	auto key = data->integer ? LogicalType::BIGINT : LogicalType::VARCHAR;
	// The constants stay arguments: two walks that differ only in them must remain two expressions to the
	// optimizer, which would otherwise compute one and use it for both.
	function.arguments.resize(8);
	function.arguments.insert(function.arguments.end(), {LogicalType::INTEGER, key, key, LogicalType::VARCHAR,
	                                                     LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR});
	function.return_type = HandleType(key);
	if (data->start_rows && !args.start_values.empty()) {
		// A value that is no key of this type is refused by the walk itself, which then reads every start row.
		auto named = std::make_shared<KeyTable>(data->integer, TOO_LARGE);
		bool all_keys = true;
		for (auto &text : args.start_values) {
			Value cast;
			std::string cast_error; // with no message to fill, a failed cast throws instead of answering false
			if (!Value(text).DefaultTryCastAs(key, cast, &cast_error) || cast.IsNull()) {
				all_keys = false;
				break;
			}
			if (data->integer) {
				named->Insert(KeyProbe::Of(cast.GetValue<int64_t>()));
			} else {
				auto value = cast.ToString();
				named->Insert(KeyProbe::Of(std::string_view(value)));
			}
		}
		if (all_keys) {
			data->named_starts = std::move(named);
		}
	}
	return std::move(data);
}

//! The aggregate's shells; the rows and the merge are the walk's own.
struct CollectOps {
	//! Adds the rows of `inputs` to the state each row's `state_of` gives.
	template <class STATE_OF>
	static void Rows(Vector all_inputs[], AggregateInputData &input_data, idx_t count, STATE_OF state_of) {
		auto inputs = all_inputs + 8; // the walk's constants come first
		auto &bind = input_data.bind_data->Cast<CollectBindData>();
		auto &labels = bind.automaton.labels;
		UnifiedVectorFormat tags, srcs, dsts, lbls, vals, src_families, dst_families;
		inputs[0].ToUnifiedFormat(count, tags);
		inputs[1].ToUnifiedFormat(count, srcs);
		inputs[2].ToUnifiedFormat(count, dsts);
		inputs[3].ToUnifiedFormat(count, lbls);
		inputs[4].ToUnifiedFormat(count, vals);
		inputs[5].ToUnifiedFormat(count, src_families);
		inputs[6].ToUnifiedFormat(count, dst_families);
		auto tag_data = UnifiedVectorFormat::GetData<int32_t>(tags);
		auto label_data = UnifiedVectorFormat::GetData<string_t>(lbls);
		auto value_data = UnifiedVectorFormat::GetData<string_t>(vals);
		auto family = [&](Collected &collected, UnifiedVectorFormat &format, idx_t i) {
			auto at = format.sel->get_index(i);
			if (!format.validity.RowIsValid(at)) {
				return collected.Family("", 0);
			}
			auto &name = UnifiedVectorFormat::GetData<string_t>(format)[at];
			return collected.Family(name.GetData(), name.GetSize());
		};
		auto push = [&](KeyReader &reader, UnifiedVectorFormat &format, idx_t index) {
			if (bind.integer) {
				reader.ints.push_back(UnifiedVectorFormat::GetData<int64_t>(format)[index]);
			} else {
				reader.texts.push_back(UnifiedVectorFormat::GetData<string_t>(format)[index].GetString());
			}
		};
		for (idx_t i = 0; i < count; i++) {
			auto t = tags.sel->get_index(i);
			auto s = srcs.sel->get_index(i);
			if (!tags.validity.RowIsValid(t) || !srcs.validity.RowIsValid(s)) {
				continue;
			}
			auto &collected = CollectingAggregate<Collected, CollectOps>::Of(state_of(i));
			auto tag = tag_data[t];
			if (tag == 1) {
				if (bind.named_starts) {
					auto probe = bind.integer
					                 ? KeyProbe::Of(UnifiedVectorFormat::GetData<int64_t>(srcs)[s])
					                 : KeyProbe::Of(UnifiedVectorFormat::GetData<string_t>(srcs)[s].GetData(),
					                                UnifiedVectorFormat::GetData<string_t>(srcs)[s].GetSize());
					if (bind.named_starts->Find(probe) == NO_KEY) {
						continue;
					}
				}
				push(collected.starts, srcs, s);
				collected.start_family.push_back(family(collected, src_families, i));
				continue;
			}
			if (tag == 2) {
				push(collected.ends, srcs, s);
				collected.end_family.push_back(family(collected, src_families, i));
				continue;
			}
			auto d = dsts.sel->get_index(i);
			auto l = lbls.sel->get_index(i);
			if (!dsts.validity.RowIsValid(d) || !lbls.validity.RowIsValid(l)) {
				continue;
			}
			// Labels are few: compare in place rather than building a string per edge.
			auto text = label_data[l];
			int64_t label = -1;
			for (size_t j = 0; j < labels.size() && label < 0; j++) {
				auto &candidate = labels[j];
				if (candidate.size() == text.GetSize() &&
				    (candidate.empty() || memcmp(candidate.data(), text.GetData(), candidate.size()) == 0)) {
					label = static_cast<int64_t>(j);
				}
			}
			if (label < 0) {
				continue; // a relation whose label the pattern does not use
			}
			push(collected.edge_src, srcs, s);
			push(collected.edge_dst, dsts, d);
			collected.edge_src_family.push_back(family(collected, src_families, i));
			collected.edge_dst_family.push_back(family(collected, dst_families, i));
			collected.labels.push_back(static_cast<uint32_t>(label));
			auto v = vals.sel->get_index(i);
			if (vals.validity.RowIsValid(v)) {
				collected.value_index.push_back(static_cast<uint32_t>(collected.values.size()));
				collected.values.push_back(value_data[v].GetString());
			} else {
				collected.value_index.push_back(NO_VALUE);
			}
		}
	}
	static void Merge(Collected &target, Collected &source) {
		target.Append(source);
	}
};
using Collect = CollectingAggregate<Collected, CollectOps>;


void CollectFinalize(Vector &states, AggregateInputData &input_data, Vector &result, idx_t count, idx_t offset) {
	auto &bind = input_data.bind_data->Cast<CollectBindData>();
	auto &fields = StructVector::GetEntries(result);
	auto &store = GetWalkStore(*bind.context);
	Collect::Answer(
	    states, count, std::string(WALK) + ": the graph or its paths are too large to hold in memory",
	    [&](Collected &in) { return RunWalk(bind, in); },
	    [&](idx_t i, Collected &, std::shared_ptr<WalkResult> &walk) {
		    FlatVector::GetData<uint64_t>(*fields[0])[offset + i] = store.Keep(std::move(walk));
		    FlatVector::SetNull(*fields[1], offset + i, true);
	    });
}


// --- lumo_rpq_walk_rows: the paths of a walk, as rows ------------------------------------------------------------

struct RowsBindData : public TableFunctionData {
	bool per_node = false;
	bool integer = false;
};

unique_ptr<FunctionData> RowsBind(ClientContext &, TableFunctionBindInput &input, vector<LogicalType> &types,
                                  vector<string> &names) {
	auto refuse = [] {
		ThrowInvalid(std::string(ROWS) + " takes the walk that lumo_rpq_walk_collect gives, and the mode");
	};
	// The inputs hold a placeholder for the table argument, then the mode.
	if (input.input_table_types.size() != 1 || input.input_table_types[0].id() != LogicalTypeId::STRUCT ||
	    input.inputs.empty()) {
		refuse();
	}
	auto &fields = StructType::GetChildTypes(input.input_table_types[0]);
	if (fields.size() != 2 || fields[0].first != "walk" || fields[0].second != LogicalType::UBIGINT ||
	    fields[1].first != "key" ||
	    (fields[1].second != LogicalType::BIGINT && fields[1].second != LogicalType::VARCHAR)) {
		refuse();
	}
	auto mode = ConstantText(input.inputs.back(), "the mode");
	if (mode != "rpq" && mode != "path") {
		ThrowInvalid(std::string(ROWS) + ": mode must be 'rpq' or 'path', got '" + Excerpt(mode) + "'");
	}
	auto data = make_uniq<RowsBindData>();
	data->per_node = mode == "path";
	data->integer = fields[1].second == LogicalType::BIGINT;
	WalkColumns(data->per_node, fields[1].second, names, types);
	return std::move(data);
}

struct RowsLocal : public AnswerRowsLocal<WalkResult> {
	vector<column_t> column_ids;
	//! The next path of the walk and step to write.
	size_t path = 0;
	size_t step = 0;
	//! The nodes and edge ids of one path, read only when a column needs them.
	size_t read_path = NOT_READ;
	std::vector<uint32_t> nodes;
	std::vector<uint32_t> edges;

	static constexpr size_t NOT_READ = ~size_t(0);

	void Read(size_t path_index) {
		if (read_path != path_index) {
			answer->found.Read(answer->found.paths[path_index], nodes, edges);
			read_path = path_index;
		}
	}
};

unique_ptr<GlobalTableFunctionState> RowsInitGlobal(ClientContext &, TableFunctionInitInput &) {
	return make_uniq<GlobalTableFunctionState>();
}

unique_ptr<LocalTableFunctionState> RowsInitLocal(ExecutionContext &, TableFunctionInitInput &input,
                                                  GlobalTableFunctionState *) {
	auto local = make_uniq<RowsLocal>();
	local->column_ids = input.column_ids;
	return std::move(local);
}

void SetKey(const NodeKeys &keys, Vector &vec, idx_t row, uint32_t id) {
	if (keys.integer) {
		FlatVector::GetData<int64_t>(vec)[row] = keys.ints[id];
	} else {
		FlatVector::GetData<string_t>(vec)[row] = StringVector::AddString(vec, keys.texts[id]);
	}
}

void SetBigint(Vector &vec, idx_t row, int64_t value) {
	FlatVector::GetData<int64_t>(vec)[row] = value;
}

//! The path's nodes (or the labels of its edges) as the list at `row` of `vec`.
void SetList(const WalkResult &walk, Vector &vec, idx_t row, const RowsLocal &local, bool labels) {
	auto offset = ListVector::GetListSize(vec);
	idx_t size = labels ? local.edges.size() : local.nodes.size();
	ListVector::Reserve(vec, offset + size);
	auto &child = ListVector::GetEntry(vec);
	for (idx_t i = 0; i < size; i++) {
		if (labels) {
			FlatVector::GetData<string_t>(child)[offset + i] =
			    StringVector::AddString(child, walk.labels[walk.edge_labels[local.edges[i]]]);
		} else {
			SetKey(walk.keys, child, offset + i, local.nodes[i]);
		}
	}
	ListVector::SetListSize(vec, offset + size);
	FlatVector::GetData<list_entry_t>(vec)[row] = list_entry_t(offset, size);
}

//! Writes the walk's row for `path` (and `step`, one row per node) into the columns the query reads.
void WriteRow(const WalkResult &walk, RowsLocal &local, DataChunk &output, idx_t row, const FoundPath &path,
              size_t path_index, size_t step) {
	auto &column_ids = local.column_ids;
	auto path_id = static_cast<int64_t>(path_index + 1);
	auto length = static_cast<int64_t>(path.length);
	for (idx_t c = 0; c < column_ids.size(); c++) {
		auto &vec = output.data[c];
		auto id = column_ids[c];
		if (!walk.per_node) {
			switch (id) {
			case 0:
				SetBigint(vec, row, path_id);
				continue;
			case 1:
				SetBigint(vec, row, length);
				continue;
			case 2:
				SetKey(walk.keys, vec, row, path.source);
				continue;
			case 3:
				SetKey(walk.keys, vec, row, path.target);
				continue;
			case 4:
				local.Read(path_index);
				SetList(walk, vec, row, local, false);
				continue;
			case 5:
				local.Read(path_index);
				SetList(walk, vec, row, local, true);
				continue;
			case 6:
				SetBigint(vec, row, path.group);
				continue;
			case 7:
				SetBigint(vec, row, path.rank);
				continue;
			default:
				FlatVector::SetNull(vec, row, true);
				continue;
			}
		}
		switch (id) {
		case 0:
			SetBigint(vec, row, path_id);
			continue;
		case 1:
			SetBigint(vec, row, static_cast<int64_t>(step));
			continue;
		case 2:
			SetBigint(vec, row, length);
			continue;
		case 3:
			local.Read(path_index);
			SetKey(walk.keys, vec, row, local.nodes[step]);
			continue;
		case 4:
			if (step == 0) {
				FlatVector::SetNull(vec, row, true);
			} else {
				SetBigint(vec, row, static_cast<int64_t>(step));
			}
			continue;
		case 5: {
			if (step > 0) {
				local.Read(path_index);
			}
			uint32_t value = step == 0 ? NO_VALUE : walk.edge_values[local.edges[step - 1]];
			if (value == NO_VALUE) {
				FlatVector::SetNull(vec, row, true);
			} else {
				FlatVector::GetData<string_t>(vec)[row] = StringVector::AddString(vec, walk.values[value]);
			}
			continue;
		}
		case 6:
			SetKey(walk.keys, vec, row, path.source);
			continue;
		case 7:
			SetKey(walk.keys, vec, row, path.target);
			continue;
		default:
			FlatVector::SetNull(vec, row, true);
			continue;
		}
	}
}

OperatorResultType RowsInOut(ExecutionContext &context, TableFunctionInput &data, DataChunk &input,
                             DataChunk &output) {
	auto start = [](RowsLocal &local) {
		local.path = 0;
		local.step = 0;
		local.read_path = RowsLocal::NOT_READ;
	};
	auto write = [&](RowsLocal &local, idx_t &out) {
		auto &walk = *local.answer;
		auto &paths = walk.found.paths;
		while (local.path < paths.size() && out < STANDARD_VECTOR_SIZE) {
			auto &path = paths[local.path];
			WriteRow(walk, local, output, out++, path, local.path, local.step);
			if (walk.per_node && ++local.step <= path.length) {
				continue;
			}
			local.step = 0;
			local.path++;
		}
		return local.path >= paths.size();
	};
	return WriteAnswerRows(context.client, GetWalkStore, ROWS, "walk", data.local_state->Cast<RowsLocal>(), input,
	                       output, start, write);
}

} // namespace

void AddPathFunctions(FunctionLists &lists) {
	TableFunction walk(WALK,
	                   {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::BIGINT, LogicalType::VARCHAR,
	                    LogicalType::VARCHAR, LogicalType::LIST(LogicalType::VARCHAR), LogicalType::VARCHAR,
	                    LogicalType::VARCHAR, LogicalType::VARCHAR},
	                   nullptr, nullptr);
	walk.bind_replace = WalkBindReplace;
	walk.named_parameters["families"] = LogicalType::BOOLEAN;
	lists.tables.push_back(walk);
	lists.aggregates.push_back(Collect::Function(
	    COLLECT,
	    {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::BIGINT, LogicalType::VARCHAR,
	     LogicalType::LIST(LogicalType::VARCHAR), LogicalType::VARCHAR, LogicalType::BOOLEAN, LogicalType::BOOLEAN,
	     LogicalType::INTEGER,
	     LogicalType::ANY, LogicalType::ANY, LogicalType::ANY, LogicalType::ANY, LogicalType::ANY, LogicalType::ANY},
	    LogicalType::ANY, CollectFinalize, CollectBind));
	TableFunction rows(ROWS, {LogicalType::TABLE, LogicalType::VARCHAR}, nullptr, RowsBind, RowsInitGlobal,
	                   RowsInitLocal);
	rows.in_out_function = RowsInOut;
	rows.projection_pushdown = true;
	lists.tables.push_back(rows);
}

} // namespace lumo
