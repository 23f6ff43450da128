// lumo: the walk's graph from what lumo_rpq_walk_collect read. Node keys get ids in key order (per family), the
// edges are sorted by source into adjacency lists, and the path search runs over them.
#include "lumo/common/error.hpp"
#include "lumo/paths/rpq_walk.hpp"

#include "duckdb/parallel/task_scheduler.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

namespace lumo {
namespace rpq_walk {

namespace {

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
	const IdColumn &families;
};

//! Integer keys to number, where their ids go, and their range when it is known already.
struct KeysToNumber {
	const std::vector<int64_t> *keys;
	uint32_t *ids;
	bool ranged = false;
	int64_t least = 0, most = 0;
};

//! NumberNodes for integer keys of one family that lie in a range not much wider than their number: a mark per
//! value of the range, whose running count gives each key its rank, numbers them without hashing or sorting. The
//! ids are those NumberNodes gives (the distinct keys in order); the lists are read on up to `workers` threads.
//! False, numbering nothing, for other keys. `looked` are keys to find among the numbered ones: `looked_ids` gets
//! each one's id, or NO_VALUE.
bool NumberDenseNodes(const std::vector<KeysToNumber> &numbered, const std::vector<int64_t> &ends,
                      const std::vector<int64_t> &looked, std::vector<int64_t> &keys, std::vector<bool> *targets,
                      std::vector<uint32_t> &looked_ids, size_t workers) {
	size_t count = 0;
	int64_t least = 0, most = 0;
	for (auto &in : numbered) {
		if (in.keys->empty()) {
			continue;
		}
		auto range = std::make_pair(in.least, in.most);
		if (!in.ranged) {
			auto bounds = std::minmax_element(in.keys->begin(), in.keys->end());
			range = std::make_pair(*bounds.first, *bounds.second);
		}
		least = count == 0 ? range.first : std::min(least, range.first);
		most = count == 0 ? range.second : std::max(most, range.second);
		count += in.keys->size();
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
	for (auto &in : numbered) {
		for (auto k : *in.keys) {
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
	InParallel(workers, numbered.size(), [&](size_t n) {
		auto &in = *numbered[n].keys;
		auto *into = numbered[n].ids;
		for (size_t i = 0; i < in.size(); i++) {
			into[i] = rank[offset(in[i])];
		}
	});
	auto id_of = [&](int64_t k) {
		return k >= least && k <= most && rank[offset(k) + 1] != rank[offset(k)] ? rank[offset(k)] : NO_VALUE;
	};
	if (targets) {
		targets->assign(keys.size(), false);
		for (auto k : ends) {
			auto id = id_of(k);
			if (id != NO_VALUE) {
				(*targets)[id] = true;
			}
		}
	}
	looked_ids.resize(looked.size());
	for (size_t i = 0; i < looked.size(); i++) {
		looked_ids[i] = id_of(looked[i]);
	}
	return true;
}

//! The node ids of the graph's (family, key) pairs, in key order and then family order; gives the walk's keys and
//! each edge's ends and each start. Keys are numbered per family, so that a family's nodes never meet another's.
//! `looked` are found among them, as NumberDenseNodes finds its.
template <class KEY>
void NumberNodes(FamilyKeys<KEY> edge_src, FamilyKeys<KEY> edge_dst, FamilyKeys<KEY> starts, FamilyKeys<KEY> ends,
                 FamilyKeys<KEY> looked, const std::vector<std::string> &family_names, std::vector<KEY> &keys,
                 std::vector<uint32_t> &src_ids, std::vector<uint32_t> &dst_ids, std::vector<uint32_t> &start_ids,
                 std::vector<bool> *targets, std::vector<uint32_t> &looked_ids) {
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
	looked_ids.resize(looked.keys.size());
	for (size_t i = 0; i < looked.keys.size(); i++) {
		looked_ids[i] = numbering[looked.families[i]]->Find(ProbeOf(looked.keys[i]));
	}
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
	auto renumber = [&](std::vector<uint32_t> &ids, const auto &families) {
		for (size_t i = 0; i < ids.size(); i++) {
			ids[i] = node_of[families[i]][ids[i]];
		}
	};
	renumber(src_ids, edge_src.families);
	renumber(dst_ids, edge_dst.families);
	renumber(start_ids, starts.families);
	renumber(end_ids, end_families);
	for (size_t i = 0; i < looked_ids.size(); i++) {
		if (looked_ids[i] != NO_VALUE) {
			looked_ids[i] = node_of[looked.families[i]][looked_ids[i]];
		}
	}
	if (targets) {
		targets->assign(keys.size(), false);
		for (auto id : end_ids) {
			(*targets)[id] = true;
		}
	}
}
//! Marks the edges that the walk's checks refuse, setting their target to NO_VALUE: an edge of a checked label
//! leads only from a node of the label's source set and to one of its target set (`node_ids` are the ids of the
//! sets' node keys, NO_VALUE for a key that no edge or start holds). A set no key came for holds no node.
void DropUnchecked(const CollectBindData &bind, const Collected &in, const std::vector<EdgePart> &parts,
                   const std::vector<uint32_t> &node_ids, size_t node_count, const std::vector<uint32_t> &sources,
                   std::vector<uint32_t> &targets) {
	auto &labels = bind.automaton.labels;
	// Per label and end (0 source, 1 target): the sets its triples name, or `open` when one names none.
	std::vector<std::array<std::vector<uint32_t>, 2>> sets(labels.size());
	std::vector<std::array<bool, 2>> open(labels.size(), {false, false});
	auto &checks = bind.checks;
	for (size_t t = 0; t + 2 < checks.size(); t += 3) {
		auto label = std::find(labels.begin(), labels.end(), checks[t]) - labels.begin();
		if (static_cast<size_t>(label) == labels.size()) {
			continue;
		}
		for (int end = 0; end < 2; end++) {
			auto &name = checks[t + 1 + end];
			if (name.empty()) {
				open[label][end] = true;
				continue;
			}
			auto set = std::find(in.sets.begin(), in.sets.end(), name) - in.sets.begin();
			sets[label][end].push_back(static_cast<uint32_t>(set)); // in.sets.size(): a set of no node
		}
	}
	// Per label and end, the nodes allowed there; empty where nothing is checked.
	std::vector<std::array<std::vector<uint8_t>, 2>> allowed(labels.size());
	bool any = false;
	for (size_t label = 0; label < labels.size(); label++) {
		for (int end = 0; end < 2; end++) {
			if (open[label][end] || sets[label][end].empty()) {
				continue;
			}
			any = true;
			auto &nodes = allowed[label][end];
			nodes.assign(node_count, 0);
			auto &wanted = sets[label][end];
			for (size_t i = 0; i < node_ids.size(); i++) {
				if (node_ids[i] != NO_VALUE && std::find(wanted.begin(), wanted.end(), in.node_set[i]) != wanted.end()) {
					nodes[node_ids[i]] = 1;
				}
			}
		}
	}
	if (!any) {
		return;
	}
	for (auto &part : parts) {
		auto &rows = *part.rows;
		for (size_t i = 0; i < rows.labels.size(); i++) {
			auto e = part.at + i;
			auto &ends = allowed[rows.labels[i]];
			if ((!ends[0].empty() && !ends[0][sources[e]]) || (!ends[1].empty() && !ends[1][targets[e]])) {
				targets[e] = NO_VALUE;
			}
		}
	}
}

} // namespace

std::shared_ptr<WalkResult> RunWalk(const CollectBindData &bind, Collected &in) {
	auto parts = GatherKeys(in);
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
			in.start_family.Fill(in.starts.Size(integer), family);
		} else {
			// The start rows are the nodes the values may name: a value names each node with its key, in any
			// family, and a value naming none starts nothing.
			KeyTable named(integer, TOO_LARGE);
			for (size_t i = 0; i < values.Size(integer); i++) {
				named.Insert(integer ? KeyProbe::Of(values.ints[i]) : KeyProbe::Of(values.texts[i]));
			}
			KeyReader kept;
			IdColumn kept_family;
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
	auto edge_count = parts.back().at + parts.back().rows->labels.size();
	if (edge_count >= NO_VALUE - 1) {
		ThrowInvalid(std::string(WALK) + ": graph too large");
	}
	// Large graphs are numbered and sorted on several threads, up to as many as the query may use: one for each
	// 131,072 edges, less being not worth a thread's start and its wait for the others.
	auto threads = static_cast<size_t>(std::max<int32_t>(1, TaskScheduler::GetScheduler(*bind.context).NumberOfThreads()));
	size_t workers = std::max<size_t>(1, std::min<size_t>(threads, edge_count / (size_t(1) << 17)));
	// Values are numbered in their sorted order, so that the graph does not depend on the order rows came in.
	// Only the rows per node of a traversal show them: a path of a regular path query is its nodes and labels, so
	// there two edges of one label between the same nodes are one edge, whatever values their relationships carry.
	std::vector<uint32_t> value_rank;
	if (!in.values.empty() && bind.args.mode == "path") {
		KeyTable numbering(false, TOO_LARGE, 512);
		std::vector<uint32_t> ids(in.values.size());
		for (size_t i = 0; i < in.values.size(); i++) {
			ids[i] = numbering.Insert(ProbeOf(in.values[i]));
		}
		std::vector<std::string> sorted;
		auto rank = SortKeys(numbering, sorted);
		value_rank.resize(ids.size());
		for (size_t i = 0; i < ids.size(); i++) {
			value_rank[i] = rank[ids[i]];
		}
		out.values = std::move(sorted);
	}

	// Node ids in key order.
	auto &keys = out.keys;
	keys.integer = integer;
	std::vector<uint32_t> sources, targets, start_ids;
	PathSearchRequest request;
	auto *ends = bind.restrict_ends ? &request.targets : nullptr;
	// Integer keys of one family in a narrow range are numbered where each thread collected them; other keys are
	// gathered first.
	bool numbered = false;
	std::vector<uint32_t> node_ids;
	if (integer && in.families.size() <= 1) {
		sources.resize(edge_count);
		targets.resize(edge_count);
		start_ids.resize(in.starts.ints.size());
		std::vector<KeysToNumber> lists;
		for (auto &part : parts) {
			auto &rows = *part.rows;
			lists.push_back(KeysToNumber {&rows.edge_src.ints, sources.data() + part.at, true, rows.least, rows.most});
			lists.push_back(KeysToNumber {&rows.edge_dst.ints, targets.data() + part.at, true, rows.least, rows.most});
		}
		lists.push_back(KeysToNumber {&in.starts.ints, start_ids.data()});
		numbered = NumberDenseNodes(lists, in.ends.ints, in.nodes.ints, keys.ints, ends, node_ids, workers);
	}
	if (!numbered) {
		GatherEdges(in, parts);
		if (integer) {
			NumberNodes<int64_t>({in.edge_src.ints, in.edge_src_family}, {in.edge_dst.ints, in.edge_dst_family},
			                     {in.starts.ints, in.start_family}, {in.ends.ints, in.end_family},
			                     {in.nodes.ints, in.node_family}, in.families, keys.ints, sources, targets, start_ids,
			                     ends, node_ids);
		} else {
			NumberNodes<std::string>({in.edge_src.texts, in.edge_src_family}, {in.edge_dst.texts, in.edge_dst_family},
			                         {in.starts.texts, in.start_family}, {in.ends.texts, in.end_family},
			                         {in.nodes.texts, in.node_family}, in.families, keys.texts, sources, targets,
			                         start_ids, ends, node_ids);
		}
	}
	DropUnchecked(bind, in, parts, node_ids, keys.Size(), sources, targets);
	BuildAdjacency(parts, sources, targets, value_rank, workers, out);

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
	out.found = SearchPaths(out.graph, automaton, request);
	return walk;
}
} // namespace rpq_walk
} // namespace lumo
