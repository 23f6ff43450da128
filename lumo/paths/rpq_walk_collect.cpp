// lumo: lumo_rpq_walk_collect, the aggregate that reads a walk's tagged input rows (edges, starts and ends) on
// DuckDB's threads, merges what each thread read, and runs the walk at its finalize.
#include "lumo/common/collecting_aggregate.hpp"
#include "lumo/common/error.hpp"
#include "lumo/paths/rpq_walk.hpp"

#include <algorithm>

namespace lumo {
namespace rpq_walk {

QueryAnswers<WalkResult> &GetWalkStore(ClientContext &context) {
	return ConnectionAnswers<WalkResult>(context, "lumo_rpq_walks");
}

namespace {

//! Whether a chunk holds edges alone, every one with both keys, the same label and families, and no value.
bool EdgesAlike(Vector inputs[], idx_t count, UnifiedVectorFormat &tags, UnifiedVectorFormat &srcs,
                UnifiedVectorFormat &dsts, UnifiedVectorFormat &lbls, UnifiedVectorFormat &vals) {
	if (count == 0) {
		return false;
	}
	for (idx_t column : {0, 3, 4, 5, 6}) {
		if (inputs[column].GetVectorType() != VectorType::CONSTANT_VECTOR) {
			return false;
		}
	}
	auto tag = tags.sel->get_index(0);
	return tags.validity.RowIsValid(tag) && UnifiedVectorFormat::GetData<int32_t>(tags)[tag] == 0 &&
	       lbls.validity.RowIsValid(lbls.sel->get_index(0)) && !vals.validity.RowIsValid(vals.sel->get_index(0)) &&
	       srcs.validity.AllValid() && dsts.validity.AllValid();
}

//! The tag of a chunk that holds keys alone (1 start, 2 end, 3 node of a set), every one present, with one family
//! and, for node keys, one set; else 0.
int32_t KeysAlike(Vector inputs[], idx_t count, UnifiedVectorFormat &tags, UnifiedVectorFormat &srcs,
                  UnifiedVectorFormat &lbls) {
	if (count == 0) {
		return 0;
	}
	for (idx_t column : {0, 3, 5}) {
		if (inputs[column].GetVectorType() != VectorType::CONSTANT_VECTOR) {
			return 0;
		}
	}
	auto at = tags.sel->get_index(0);
	if (!tags.validity.RowIsValid(at) || !srcs.validity.AllValid()) {
		return 0;
	}
	auto tag = UnifiedVectorFormat::GetData<int32_t>(tags)[at];
	if (tag < 1 || tag > 3 || (tag == 3 && !lbls.validity.RowIsValid(lbls.sel->get_index(0)))) {
		return 0;
	}
	return tag;
}

//! The aggregate's shells; the rows and the merge are the walk's own.
struct CollectOps {
	//! Adds the rows of `inputs` to the state each row's `state_of` gives.
	template <class STATE_OF>
	static void Rows(Vector all_inputs[], AggregateInputData &input_data, idx_t count, STATE_OF state_of) {
		auto inputs = all_inputs + 9; // the walk's constants come first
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
		// A column that holds one value for the whole chunk (a constant label or family, the usual case) is
		// looked up once: each lookup remembers the row it read, and the same row gives the same answer.
		struct Memo {
			const Collected *collected = nullptr;
			idx_t at = DConstants::INVALID_INDEX;
			int64_t id = -1;
		};
		Memo src_memo, dst_memo, label_memo, set_memo;
		auto family = [&](Collected &collected, UnifiedVectorFormat &format, idx_t i, Memo &memo) {
			auto at = format.sel->get_index(i);
			if (memo.collected == &collected && memo.at == at) {
				return static_cast<uint32_t>(memo.id);
			}
			uint32_t id;
			if (!format.validity.RowIsValid(at)) {
				id = collected.Family("", 0);
			} else {
				auto &name = UnifiedVectorFormat::GetData<string_t>(format)[at];
				id = collected.Family(name.GetData(), name.GetSize());
			}
			memo = Memo {&collected, at, id};
			return id;
		};
		auto push = [&](KeyReader &reader, UnifiedVectorFormat &format, idx_t index) {
			if (bind.integer) {
				reader.ints.push_back(UnifiedVectorFormat::GetData<int64_t>(format)[index]);
			} else {
				reader.texts.push_back(UnifiedVectorFormat::GetData<string_t>(format)[index].GetString());
			}
		};
		// Whether the start key at row `s` is one a start value names (every one, when start values name none).
		auto named_start = [&](idx_t s) {
			if (!bind.named_starts) {
				return true;
			}
			auto probe = bind.integer ? KeyProbe::Of(UnifiedVectorFormat::GetData<int64_t>(srcs)[s])
			                          : KeyProbe::Of(UnifiedVectorFormat::GetData<string_t>(srcs)[s].GetData(),
			                                         UnifiedVectorFormat::GetData<string_t>(srcs)[s].GetSize());
			return bind.named_starts->Find(probe) != NO_KEY;
		};
		// The pattern's label index of the label at row `l`, or -1.
		auto label_of = [&](idx_t l) {
			if (label_memo.at == l) {
				return label_memo.id;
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
			label_memo = Memo {nullptr, l, label};
			return label;
		};
		if (EdgesAlike(inputs, count, tags, srcs, dsts, lbls, vals)) {
			// Every row an edge into one state, with one label, one family at each end and no value (the usual
			// chunk): its keys are appended column by column.
			auto &state = state_of(0);
			bool one_state = true;
			for (idx_t i = 1; i < count && one_state; i++) {
				one_state = &state_of(i) == &state;
			}
			if (one_state) {
				auto label = label_of(lbls.sel->get_index(0));
				if (label < 0) {
					return; // a relation whose label the pattern does not use
				}
				auto &collected = CollectingAggregate<Collected, CollectOps>::Of(state);
				auto src_family = family(collected, src_families, 0, src_memo);
				auto dst_family = family(collected, dst_families, 0, dst_memo);
				if (bind.integer) {
					auto src = UnifiedVectorFormat::GetData<int64_t>(srcs);
					auto dst = UnifiedVectorFormat::GetData<int64_t>(dsts);
					auto &into_src = collected.edge_src.ints, &into_dst = collected.edge_dst.ints;
					bool first = into_src.empty();
					auto least = first ? src[srcs.sel->get_index(0)] : collected.least;
					auto most = first ? least : collected.most;
					for (idx_t i = 0; i < count; i++) {
						auto a = src[srcs.sel->get_index(i)], b = dst[dsts.sel->get_index(i)];
						into_src.push_back(a);
						into_dst.push_back(b);
						least = std::min(least, std::min(a, b));
						most = std::max(most, std::max(a, b));
					}
					collected.least = least;
					collected.most = most;
				} else {
					for (idx_t i = 0; i < count; i++) {
						push(collected.edge_src, srcs, srcs.sel->get_index(i));
						push(collected.edge_dst, dsts, dsts.sel->get_index(i));
					}
				}
				collected.edge_src_family.PushMany(count, src_family);
				collected.edge_dst_family.PushMany(count, dst_family);
				collected.labels.PushMany(count, static_cast<uint32_t>(label));
				collected.value_index.PushMany(count, NO_VALUE);
				return;
			}
		}
		if (auto tag = KeysAlike(inputs, count, tags, srcs, lbls)) {
			// Every row a key of one kind and family into one state (a concept's keys read whole): appended column
			// by column, a start only where a start value names it.
			auto &state = state_of(0);
			bool one_state = true;
			for (idx_t i = 1; i < count && one_state; i++) {
				one_state = &state_of(i) == &state;
			}
			if (one_state) {
				auto &collected = CollectingAggregate<Collected, CollectOps>::Of(state);
				auto key_family = family(collected, src_families, 0, src_memo);
				auto &into = tag == 1 ? collected.starts : tag == 2 ? collected.ends : collected.nodes;
				size_t before = into.Size(bind.integer);
				for (idx_t i = 0; i < count; i++) {
					auto s = srcs.sel->get_index(i);
					if (tag == 1 && !named_start(s)) {
						continue;
					}
					push(into, srcs, s);
				}
				auto added = into.Size(bind.integer) - before;
				if (tag == 3) {
					auto &name = label_data[lbls.sel->get_index(0)];
					collected.node_family.PushMany(added, key_family);
					collected.node_set.PushMany(added, collected.Set(name.GetData(), name.GetSize()));
				} else {
					(tag == 1 ? collected.start_family : collected.end_family).PushMany(added, key_family);
				}
				return;
			}
		}
		for (idx_t i = 0; i < count; i++) {
			auto t = tags.sel->get_index(i);
			auto s = srcs.sel->get_index(i);
			if (!tags.validity.RowIsValid(t) || !srcs.validity.RowIsValid(s)) {
				continue;
			}
			auto &collected = CollectingAggregate<Collected, CollectOps>::Of(state_of(i));
			auto tag = tag_data[t];
			if (tag == 1) {
				if (!named_start(s)) {
					continue;
				}
				push(collected.starts, srcs, s);
				collected.start_family.push_back(family(collected, src_families, i, src_memo));
				continue;
			}
			if (tag == 2) {
				push(collected.ends, srcs, s);
				collected.end_family.push_back(family(collected, src_families, i, src_memo));
				continue;
			}
			auto l = lbls.sel->get_index(i);
			if (tag == 3) {
				if (!lbls.validity.RowIsValid(l)) {
					continue;
				}
				if (set_memo.collected != &collected || set_memo.at != l) {
					auto &name = label_data[l];
					set_memo = Memo {&collected, l, collected.Set(name.GetData(), name.GetSize())};
				}
				push(collected.nodes, srcs, s);
				collected.node_family.push_back(family(collected, src_families, i, src_memo));
				collected.node_set.push_back(static_cast<uint32_t>(set_memo.id));
				continue;
			}
			auto d = dsts.sel->get_index(i);
			if (!dsts.validity.RowIsValid(d) || !lbls.validity.RowIsValid(l)) {
				continue;
			}
			auto label = label_of(l);
			if (label < 0) {
				continue; // a relation whose label the pattern does not use
			}
			push(collected.edge_src, srcs, s);
			push(collected.edge_dst, dsts, d);
			if (bind.integer) {
				auto a = collected.edge_src.ints.back(), b = collected.edge_dst.ints.back();
				bool first = collected.edge_src.ints.size() == 1;
				collected.least = std::min(first ? a : collected.least, std::min(a, b));
				collected.most = std::max(first ? a : collected.most, std::max(a, b));
			}
			collected.edge_src_family.push_back(family(collected, src_families, i, src_memo));
			collected.edge_dst_family.push_back(family(collected, dst_families, i, dst_memo));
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
		target.Take(source);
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

} // namespace

AggregateFunction CollectFunction() {
	return Collect::Function(
	    COLLECT,
	    {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::BIGINT, LogicalType::VARCHAR,
	     LogicalType::LIST(LogicalType::VARCHAR), LogicalType::VARCHAR, LogicalType::BOOLEAN, LogicalType::BOOLEAN,
	     LogicalType::LIST(LogicalType::VARCHAR), LogicalType::INTEGER,
	     LogicalType::ANY, LogicalType::ANY, LogicalType::ANY, LogicalType::ANY, LogicalType::ANY, LogicalType::ANY},
	    LogicalType::ANY, CollectFinalize, CollectBind);
}

} // namespace rpq_walk
} // namespace lumo
