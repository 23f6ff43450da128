// lumo: a min/max value relation's later rounds relaxed in memory.
//
// A relation such as dist(b) = min(dist(a) + w) over edge(a, b, w) runs its later rounds as one recursive CTE
// (rounds.cpp), each iteration joining the last round's keys with the whole edge table. When every recursive rule
// reads the relation once, as one operand of +, *, least or greatest in its head, the rest of the body only names
// the edges, and the values are doubles, the rounds run here instead: the aggregate lumo_datalog_relax reads the
// first round's keys, the values held, and each rule's edges (a, b, the other operand) in one scan, keeps the
// edges in compressed rows by source, and plays the same rounds, each round's keys relaxing their out-edges and
// each key taking the best candidate that beats what it holds. Its answer is the CTE's: every key the rounds
// reached, with its last value and the round that gave it, so the cap and the write-back are the CTE's too.
// relax_rounds.cpp plays the rounds; relax_plan.cpp decides which relations fit and writes the call.
#include "lumo/common/collecting_aggregate.hpp"
#include "lumo/common/error.hpp"
#include "lumo/common/query_answers.hpp"
#include "lumo/common/sql_text.hpp"
#include "lumo/datalog/relax_rows.hpp"
#include "lumo/functions/function_util.hpp"

#include "duckdb/function/aggregate_function.hpp"
#include <algorithm>

namespace lumo {

using namespace duckdb;

namespace datalog {
namespace {

bool CombineNamed(const std::string &name, Combine &out) {
	static const std::pair<const char *, Combine> names[] = {
	    {"+", Combine::PLUS},
	    {"*", Combine::TIMES},
	    {"least(v,w)", Combine::LEAST_VW},
	    {"least(w,v)", Combine::LEAST_WV},
	    {"greatest(v,w)", Combine::GREATEST_VW},
	    {"greatest(w,v)", Combine::GREATEST_WV}};
	for (auto &n : names) {
		if (name == n.first) {
			out = n.second;
			return true;
		}
	}
	return false;
}

//! The kinds of a chunk's rows besides their tags: a row that counts for nothing, a node's key.
constexpr int32_t NO_ROW = -1;
constexpr int32_t NODE_ROW = -2;

// Arguments: extremum ('min' or 'max'), the combines (';'-separated), the round cap (constants), then per row:
// tag (0 a key of the first round, 1 a value held, 2 + j an edge of combine j, -1 a key that is a node: with a
// kept graph only), key or edge source, edge target, value or edge operand. The edges read are relaxed from the
// values held for the first round too; a first-round value starts the rounds where it beats the value held.
unique_ptr<FunctionData> RelaxBind(ClientContext &context, AggregateFunction &function,
                                   vector<unique_ptr<Expression>> &arguments) {
	if (arguments.size() != 7 && arguments.size() != 8) {
		ThrowInvalid(std::string(RELAX) + " takes 7 or 8 arguments, got " + std::to_string(arguments.size()));
	}
	auto data = make_uniq<RelaxBindData>();
	auto extremum = LowerAscii(ConstantArgument(context, *arguments[0], RELAX,
	                                            LogicalType::VARCHAR, "the extremum").ToString());
	if (extremum != "min" && extremum != "max") {
		ThrowInvalid(std::string(RELAX) + ": the extremum must be 'min' or 'max'");
	}
	data->min = extremum == "min";
	auto combines = ConstantArgument(context, *arguments[1], RELAX, LogicalType::VARCHAR, "the combines").ToString();
	size_t start = 0;
	while (start <= combines.size()) {
		auto end = combines.find(';', start);
		auto name = combines.substr(start, end == std::string::npos ? std::string::npos : end - start);
		Combine c;
		if (!CombineNamed(name, c)) {
			ThrowInvalid(std::string(RELAX) + ": unknown combine " + QuoteLiteral(Excerpt(name)) +
			             " (+, *, least(v,w), least(w,v), greatest(v,w) or greatest(w,v))");
		}
		if (data->combines.size() >= 100) {
			ThrowInvalid(std::string(RELAX) + ": at most 100 combines");
		}
		data->combines.push_back(c);
		if (end == std::string::npos) {
			break;
		}
		start = end + 1;
	}
	data->max_rounds = ConstantArgument(context, *arguments[2], RELAX,
	                                    LogicalType::BIGINT, "the round cap").GetValue<int64_t>();
	if (data->max_rounds < 1) {
		ThrowInvalid(std::string(RELAX) + ": the round cap must be at least 1");
	}
	if (arguments.size() == 8) {
		data->handle = ConstantArgument(context, *arguments[7], RELAX, LogicalType::BIGINT, "the graph handle")
		                   .GetValue<int64_t>();
		if (data->handle == 0) {
			ThrowInvalid(std::string(RELAX) + ": no graph is open under handle 0");
		}
	}
	data->context = &context;
	data->integer = IsIntegerKey(arguments[4]->return_type) && IsIntegerKey(arguments[5]->return_type);
	if (data->handle != 0 && !data->integer) {
		ThrowInvalid(std::string(RELAX) + ": a kept graph has integer keys");
	}
	auto key = data->integer ? LogicalType::BIGINT : LogicalType::VARCHAR;
	function.arguments[4] = key;
	function.arguments[5] = key;
	function.return_type = LogicalType::LIST(
	    LogicalType::STRUCT({{"k", key}, {"v", LogicalType::DOUBLE}, {"r", LogicalType::BIGINT}}));
	return std::move(data);
}

struct RelaxOps {
	template <class STATE_OF>
	static void Rows(Vector inputs[], AggregateInputData &input_data, idx_t count, STATE_OF state_of) {
		auto &bind = input_data.bind_data->Cast<RelaxBindData>();
		UnifiedVectorFormat tags, froms, tos, values;
		inputs[3].ToUnifiedFormat(count, tags);
		inputs[4].ToUnifiedFormat(count, froms);
		inputs[5].ToUnifiedFormat(count, tos);
		inputs[6].ToUnifiedFormat(count, values);
		auto tag_data = UnifiedVectorFormat::GetData<int32_t>(tags);
		auto value_data = UnifiedVectorFormat::GetData<double>(values);
		auto edges = static_cast<int64_t>(bind.combines.size());
		// Text keys are probed first and inserted after; integer keys are kept as read. A row's kind is its tag.
		auto &probes = ChunkProbes<int32_t>::ForChunk(count, NO_ROW);
		auto &from = probes.from, &to = probes.to;
		auto &kind = probes.kind;
		RelaxRows *single = nullptr;
		for (idx_t i = 0; i < count; i++) {
			auto t = tags.sel->get_index(i);
			auto f = froms.sel->get_index(i);
			if (!tags.validity.RowIsValid(t) || !froms.validity.RowIsValid(f)) {
				continue;
			}
			auto tag = tag_data[t];
			if (tag < -1 || tag >= 2 + edges || (tag == -1 && bind.handle == 0)) {
				ThrowInvalid(std::string(RELAX) + ": tag " + std::to_string(tag) + " is outside " +
				             (bind.handle == 0 ? "0" : "-1") + ".." + std::to_string(1 + edges));
			}
			if (tag == -1) {
				tag = NODE_ROW; // a node's key: the graph is kept, so keys are integers
			} else if (tag < 2 ? !values.validity.RowIsValid(values.sel->get_index(i)) // no value is held
			                   : !tos.validity.RowIsValid(tos.sel->get_index(i))) {
				continue;
			}
			auto &rows = CollectingAggregate<RelaxRows, RelaxOps>::Of(state_of(i), bind.integer);
			single = &rows;
			kind[i] = tag;
			if (bind.integer) {
				continue;
			}
			from[i] = ProbeAt(froms, f, false);
			rows.keys.Prefetch(from[i]);
			if (tag >= 2) {
				to[i] = ProbeAt(tos, tos.sel->get_index(i), false);
				rows.keys.Prefetch(to[i]);
			}
		}
		if (!single) {
			return;
		}
		auto ints = [](UnifiedVectorFormat &format, idx_t i) {
			return UnifiedVectorFormat::GetData<int64_t>(format)[format.sel->get_index(i)];
		};
		for (idx_t i = 0; i < count; i++) {
			auto tag = kind[i];
			if (tag == NO_ROW) {
				continue;
			}
			auto &rows = *state_of(i).collected;
			if (tag == NODE_ROW) {
				rows.node_int.push_back(ints(froms, i));
				continue;
			}
			auto x = values.sel->get_index(i);
			if (tag < 2) {
				if (bind.integer) {
					rows.held_int.push_back(ints(froms, i));
				} else {
					rows.held_key.push_back(rows.keys.Insert(from[i]));
				}
				rows.held_value.push_back(value_data[x]);
				rows.starts.push_back(tag == 0);
				continue;
			}
			if (bind.integer) {
				rows.src_int.push_back(ints(froms, i));
				rows.dst_int.push_back(ints(tos, i));
			} else {
				rows.src.push_back(rows.keys.Insert(from[i]));
				rows.dst.push_back(rows.keys.Insert(to[i]));
			}
			bool has_value = values.validity.RowIsValid(x);
			rows.weight.push_back(has_value ? value_data[x] : 0.0);
			rows.how.push_back(static_cast<uint8_t>(static_cast<uint8_t>(bind.combines[tag - 2]) |
			                                        (has_value ? 0 : NULL_OPERAND)));
		}
	}
	static void Merge(RelaxRows &to, RelaxRows &from) {
		auto append = [](auto &into, const auto &more) { into.insert(into.end(), more.begin(), more.end()); };
		if (to.keys.Integer()) {
			append(to.held_int, from.held_int);
			append(to.src_int, from.src_int);
			append(to.dst_int, from.dst_int);
			append(to.node_int, from.node_int);
		} else {
			auto renumber = to.keys.Absorb(from.keys);
			AppendRenumbered(to.held_key, from.held_key, renumber);
			AppendRenumbered(to.src, from.src, renumber);
			AppendRenumbered(to.dst, from.dst, renumber);
		}
		append(to.held_value, from.held_value);
		append(to.starts, from.starts);
		append(to.weight, from.weight);
		append(to.how, from.how);
	}
};
using Relax = CollectingAggregate<RelaxRows, RelaxOps>;

void RelaxFinalize(Vector &states, AggregateInputData &input_data, Vector &result, idx_t count, idx_t offset) {
	auto &bind = input_data.bind_data->Cast<RelaxBindData>();
	std::shared_ptr<const KeptGraph> from;
	auto kept = KeptAnswer::NONE;
	auto nodes = KeptNodes::NONE;
	if (bind.handle != 0) {
		from = KeptGraphSlot::From(KEPT_RELAX, bind.handle, RELAX, &kept, &nodes);
	}
	std::shared_ptr<const KeptGraph> made;
	const KeptGraph *graph = nullptr;
	int64_t deepest = 0;
	auto entries = FlatVector::GetData<list_entry_t>(result);
	auto write = [&](idx_t i, RelaxRows &in, Relaxed &relaxed) {
		idx_t reached = 0;
		for (auto r : relaxed.round) {
			reached += r > 0;
		}
		auto size = ListVector::GetListSize(result);
		ListVector::Reserve(result, size + reached);
		auto &child = ListVector::GetEntry(result);
		auto &fields = StructVector::GetEntries(child);
		auto keys = fields[0].get();
		auto values = FlatVector::GetData<double>(*fields[1]);
		auto rounds = FlatVector::GetData<int64_t>(*fields[2]);
		auto at = size;
		for (uint32_t k = 0; k < relaxed.round.size(); k++) {
			if (relaxed.round[k] == 0) {
				continue;
			}
			if (bind.integer) {
				FlatVector::GetData<int64_t>(*keys)[at] = graph->KeyOf(k);
			} else {
				auto text = in.keys.Text(k);
				FlatVector::GetData<string_t>(*keys)[at] =
				    StringVector::AddString(*keys, text.data(), text.size());
			}
			values[at] = relaxed.value[k];
			rounds[at] = relaxed.round[k];
			at++;
		}
		entries[offset + i] = list_entry_t(size, reached);
		ListVector::SetListSize(result, size + reached);
	};
	Relax::Answer(
	    states, count, std::string(RELAX) + ": the graph is too large to hold in memory",
	    [&](RelaxRows &in) {
		    auto relaxed = RunRounds(bind, in, from.get(), kept, nodes, &made);
		    graph = made.get();
		    deepest = std::max(deepest, relaxed.deepest);
		    return relaxed;
	    },
	    write, bind.integer);
	if (bind.handle != 0) {
		KeptGraphSlot::Leave(bind.handle, made, deepest);
	}
}

} // namespace
} // namespace datalog

void AddRelaxFunctions(FunctionLists &lists) {
	using datalog::Relax;
	vector<LogicalType> arguments = {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::BIGINT,
	                                 LogicalType::INTEGER,  LogicalType::ANY,     LogicalType::ANY,
	                                 LogicalType::DOUBLE};
	lists.aggregates.push_back(
	    Relax::Function(datalog::RELAX, arguments, LogicalType::LIST(LogicalType::DOUBLE), datalog::RelaxFinalize,
	                    datalog::RelaxBind));
	// With a last argument, the handle of the graph an evaluation opened for the call (RelaxGraphSlot).
	arguments.push_back(LogicalType::BIGINT);
	lists.aggregates.push_back(
	    Relax::Function(datalog::RELAX, arguments, LogicalType::LIST(LogicalType::DOUBLE), datalog::RelaxFinalize,
	                    datalog::RelaxBind));
}

} // namespace lumo

