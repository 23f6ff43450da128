// lumo: lumo_table_mark, the rule engine's mark of a table in one scan.
//
// lumo_table_mark(end, rowid, column, ...) hashes each row's columns as DuckDB's hash() does (the first column's
// hash, each further column combined in), and gives, for the rows whose row id is below the constant `end` and for
// all rows: their count and two exact sums over the row hashes, of the hash h itself and of a mix of it, plus where
// the row ids end (max + 1, 0 without rows). Equal multisets of rows give equal marks; any other change to the rows
// below `end` (a cell updated, values swapped between rows, a NULL set, a row deleted) changes both sums unless two
// 64-bit hashes collide. DuckDB's hash takes -0.0 and 0.0 for one value, and so does the mark.
#include "lumo/datalog/mark.hpp"
#include "lumo/common/error.hpp"
#include "lumo/common/key_table.hpp"
#include "lumo/functions/function_util.hpp"

#include "duckdb/common/types/hash.hpp"
#include "duckdb/common/vector_operations/vector_operations.hpp"
#include "duckdb/catalog/catalog_entry/duck_table_entry.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/function/aggregate_function.hpp"
#include "duckdb/parallel/task_scheduler.hpp"
#include "duckdb/planner/filter/constant_filter.hpp"
#include "duckdb/planner/table_filter.hpp"
#include "duckdb/storage/data_table.hpp"
#include "duckdb/storage/table/row_group_collection.hpp"
#include "duckdb/storage/table/scan_state.hpp"
#include "duckdb/transaction/duck_transaction.hpp"

#include <exception>
#include <limits>
#include <mutex>
#include <thread>

namespace lumo {

using namespace duckdb;

namespace {

const char *MARK = "lumo_table_mark";

//! An exact unsigned 128-bit sum of 64-bit terms: fewer than 2^63 rows never overflow it.
struct Sum128 {
	uint64_t low;
	uint64_t high;

	void Add(uint64_t term) {
		low += term;
		high += low < term;
	}
	void Add(const Sum128 &other) {
		low += other.low;
		high += other.high + (low < other.low);
	}
	Value ToValue() const {
		hugeint_t out;
		out.lower = low;
		out.upper = static_cast<int64_t>(high);
		return Value::HUGEINT(out);
	}
};

//! The second projection of a row hash: a multiply-xorshift mix, so that the two sums are not linear in each other.
inline uint64_t Mix(uint64_t h) {
	return KeyProbe::Mix(h);
}

//! Count and sums of some rows.
struct Part {
	int64_t count;
	Sum128 hashes;
	Sum128 mixed;

	void Add(uint64_t h, uint64_t mix) {
		count++;
		hashes.Add(h);
		mixed.Add(mix);
	}
	void Add(const Part &other) {
		count += other.count;
		hashes.Add(other.hashes);
		mixed.Add(other.mixed);
	}
};

struct MarkState {
	Part below;
	Part all;
	bool any;
	int64_t max_rowid;

	void Add(const MarkState &other) {
		below.Add(other.below);
		all.Add(other.all);
		if (other.any && (!any || other.max_rowid > max_rowid)) {
			max_rowid = other.max_rowid;
			any = true;
		}
	}
};

const MarkState EMPTY_MARK {Part {0, {0, 0}, {0, 0}}, Part {0, {0, 0}, {0, 0}}, false, 0};

struct MarkBindData : public FunctionData {
	int64_t end = 0;

	unique_ptr<FunctionData> Copy() const override {
		return make_uniq<MarkBindData>(*this);
	}
	bool Equals(const FunctionData &other) const override {
		return end == other.Cast<MarkBindData>().end;
	}
};

unique_ptr<FunctionData> MarkBind(ClientContext &context, AggregateFunction &function,
                                  vector<unique_ptr<Expression>> &arguments) {
	if (arguments.size() < 3) {
		ThrowInvalid(std::string(MARK) + " takes the end, the row id and at least one column, got " +
		             std::to_string(arguments.size()) + " arguments");
	}
	auto data = make_uniq<MarkBindData>();
	data->end = ConstantArgument(context, *arguments[0], MARK, LogicalType::BIGINT, "the end").GetValue<int64_t>();
	// The columns are hashed as they are: no cast.
	function.arguments = {LogicalType::BIGINT, LogicalType::BIGINT};
	for (idx_t i = 2; i < arguments.size(); i++) {
		function.arguments.push_back(arguments[i]->return_type);
	}
	return std::move(data);
}

LogicalType MarkType() {
	child_list_t<LogicalType> fields = {{"c", LogicalType::BIGINT},   {"s1", LogicalType::HUGEINT},
	                                    {"s2", LogicalType::HUGEINT}, {"ca", LogicalType::BIGINT},
	                                    {"s1a", LogicalType::HUGEINT}, {"s2a", LogicalType::HUGEINT},
	                                    {"e", LogicalType::BIGINT}};
	return LogicalType::STRUCT(fields);
}

idx_t MarkSize(const AggregateFunction &) {
	return sizeof(MarkState);
}

void MarkInitialize(const AggregateFunction &, data_ptr_t state) {
	*reinterpret_cast<MarkState *>(state) = EMPTY_MARK;
}

//! Adds row i of `count` rows to `state_of(i)`: its hash from the columns, its row id against the end. Rows whose
//! row id is below `from` are left out.
template <class STATE_OF>
void MarkChunk(Vector &rowid_vector, Vector columns[], idx_t column_count, idx_t count, int64_t end, int64_t from,
               STATE_OF state_of) {
	Vector hashes(LogicalType::HASH, count);
	VectorOperations::Hash(columns[0], hashes, count);
	for (idx_t c = 1; c < column_count; c++) {
		VectorOperations::CombineHash(hashes, columns[c], count);
	}
	UnifiedVectorFormat hdata, rdata;
	hashes.ToUnifiedFormat(count, hdata);
	rowid_vector.ToUnifiedFormat(count, rdata);
	auto h = UnifiedVectorFormat::GetData<hash_t>(hdata);
	auto rowids = UnifiedVectorFormat::GetData<int64_t>(rdata);
	for (idx_t i = 0; i < count; i++) {
		auto r = rdata.sel->get_index(i);
		if (!rdata.validity.RowIsValid(r)) {
			ThrowInvalid(std::string(MARK) + ": the row id must not be NULL");
		}
		auto rowid = rowids[r];
		if (rowid < from) {
			continue;
		}
		auto hash = h[hdata.sel->get_index(i)];
		auto mix = Mix(hash);
		MarkState &state = state_of(i);
		state.all.Add(hash, mix);
		if (rowid < end) {
			state.below.Add(hash, mix);
		}
		if (!state.any || rowid > state.max_rowid) {
			state.max_rowid = rowid;
			state.any = true;
		}
	}
}

template <class STATE_OF>
void MarkRows(Vector inputs[], AggregateInputData &input_data, idx_t input_count, idx_t count, STATE_OF state_of) {
	auto end = input_data.bind_data->Cast<MarkBindData>().end;
	MarkChunk(inputs[1], inputs + 2, input_count - 2, count, end, std::numeric_limits<int64_t>::min(), state_of);
}

void MarkUpdate(Vector inputs[], AggregateInputData &input_data, idx_t input_count, Vector &states, idx_t count) {
	UnifiedVectorFormat sdata;
	states.ToUnifiedFormat(count, sdata);
	auto state_ptrs = UnifiedVectorFormat::GetData<MarkState *>(sdata);
	MarkRows(inputs, input_data, input_count, count,
	         [&](idx_t i) -> MarkState & { return *state_ptrs[sdata.sel->get_index(i)]; });
}

void MarkSimpleUpdate(Vector inputs[], AggregateInputData &input_data, idx_t input_count, data_ptr_t state,
                      idx_t count) {
	// Summed in a local state, which the loop keeps in registers.
	auto &single = *reinterpret_cast<MarkState *>(state);
	auto local = single;
	MarkRows(inputs, input_data, input_count, count, [&](idx_t) -> MarkState & { return local; });
	single = local;
}

void MarkCombine(Vector &source, Vector &target, AggregateInputData &, idx_t count) {
	auto sources = FlatVector::GetData<MarkState *>(source);
	auto targets = FlatVector::GetData<MarkState *>(target);
	for (idx_t i = 0; i < count; i++) {
		targets[i]->Add(*sources[i]);
	}
}

void MarkFinalize(Vector &states, AggregateInputData &, Vector &result, idx_t count, idx_t offset) {
	UnifiedVectorFormat sdata;
	states.ToUnifiedFormat(count, sdata);
	auto state_ptrs = UnifiedVectorFormat::GetData<MarkState *>(sdata);
	auto &fields = StructVector::GetEntries(result);
	for (idx_t i = 0; i < count; i++) {
		auto &state = *state_ptrs[sdata.sel->get_index(i)];
		if (state.any && state.max_rowid == std::numeric_limits<int64_t>::max()) {
			ThrowInvalid(std::string(MARK) + ": a row id is too large");
		}
		auto row = offset + i;
		fields[0]->SetValue(row, Value::BIGINT(state.below.count));
		fields[1]->SetValue(row, state.below.hashes.ToValue());
		fields[2]->SetValue(row, state.below.mixed.ToValue());
		fields[3]->SetValue(row, Value::BIGINT(state.all.count));
		fields[4]->SetValue(row, state.all.hashes.ToValue());
		fields[5]->SetValue(row, state.all.mixed.ToValue());
		fields[6]->SetValue(row, Value::BIGINT(state.any ? state.max_rowid + 1 : 0));
	}
}

} // namespace

namespace datalog {

namespace {

//! A sum as a hugeint, as the aggregate's struct gives it.
hugeint_t SumValue(const Sum128 &sum) {
	hugeint_t out;
	out.lower = sum.low;
	out.upper = static_cast<int64_t>(sum.high);
	return out;
}

TableMark MarkOfPart(const Part &part, int64_t end) {
	TableMark mark;
	mark.count = part.count;
	mark.sum1 = SumValue(part.hashes);
	mark.sum2 = SumValue(part.mixed);
	mark.end = end;
	return mark;
}

//! One table's scan, shared by the workers that take its rows in turn.
struct StoredScan {
	DataTable *storage;
	DuckTransaction *transaction;
	vector<StorageIndex> ids;
	vector<LogicalType> types;
	int64_t end;
	int64_t from;
	//! Rows below `from` are not read: the row id's own zone maps skip whole row groups.
	unique_ptr<TableFilterSet> filters;
	ParallelTableScanState shared;
	MarkState total = EMPTY_MARK;
	std::mutex lock;
	//! Marked before the workers start (see ScanTail).
	bool done = false;
};

//! Marks the rows of `scan` that no other worker has taken.
void ScanShare(ClientContext &context, StoredScan &scan) {
	TableScanState state;
	state.Initialize(scan.ids, context, scan.filters.get());
	DataChunk chunk;
	chunk.Initialize(context, scan.types);
	auto local = EMPTY_MARK;
	while (scan.storage->NextParallelScan(context, scan.shared, state) > 0) {
		if (context.interrupted) {
			throw InterruptException();
		}
		while (true) {
			chunk.Reset();
			scan.storage->Scan(*scan.transaction, chunk, state);
			if (chunk.size() == 0) {
				break;
			}
			MarkChunk(chunk.data[0], &chunk.data[1], chunk.ColumnCount() - 1, chunk.size(), scan.end, scan.from,
			          [&](idx_t) -> MarkState & { return local; });
		}
	}
	std::lock_guard<std::mutex> guard(scan.lock);
	scan.total.Add(local);
}

//! Marks the rows of `scan` from its `from` on by one scan that starts at the rows' place (see ScanStoredFrom).
void ScanTail(StoredScan &scan) {
	auto local = EMPTY_MARK;
	ScanStoredFrom(*scan.transaction, *scan.storage, scan.ids, scan.types, NumericCast<idx_t>(scan.from),
	               [&](DataChunk &chunk) {
		               MarkChunk(chunk.data[0], &chunk.data[1], chunk.ColumnCount() - 1, chunk.size(), scan.end,
		                         scan.from, [&](idx_t) -> MarkState & { return local; });
	               });
	scan.total.Add(local);
}

} // namespace

//! At most this many rows past `from` are fetched by their row ids rather than scanned.
constexpr idx_t FEW_TAIL_ROWS = 64;

void ScanStoredFrom(DuckTransaction &transaction, DataTable &storage, const vector<StorageIndex> &ids,
                    const vector<LogicalType> &types, idx_t from, const std::function<void(DataChunk &)> &take) {
	auto total = storage.GetTotalRows();
	if (from >= total) {
		return;
	}
	if (total - from <= FEW_TAIL_ROWS) {
		// A few rows past `from`, as after a write of a row or two: fetched by their row ids, which skips what a scan
		// pays to set itself up and to read the whole vector that holds them. A fetch sees the rows a scan would (the
		// same check of each row's version against the transaction) and fills the row id column alike.
		Vector rowids(LogicalType::ROW_TYPE, FEW_TAIL_ROWS);
		auto data = FlatVector::GetData<row_t>(rowids);
		for (idx_t r = 0; r < total - from; r++) {
			data[r] = NumericCast<row_t>(from + r);
		}
		DataChunk chunk;
		chunk.Initialize(Allocator::DefaultAllocator(), types, FEW_TAIL_ROWS);
		ColumnFetchState fetch;
		storage.Fetch(transaction, chunk, ids, rowids, total - from, fetch);
		if (chunk.size() > 0) {
			take(chunk);
		}
		return;
	}
	TableScanState state;
	state.checkpoint_lock = transaction.SharedLockTable(*storage.GetDataTableInfo());
	state.Initialize(ids);
	storage.GetRowGroupCollection()->InitializeScanWithOffset(QueryContext(), state.table_state, ids, from, total);
	DataChunk chunk;
	chunk.Initialize(Allocator::DefaultAllocator(), types);
	while (true) {
		chunk.Reset();
		if (!state.table_state.Scan(transaction, chunk) || chunk.size() == 0) {
			break;
		}
		take(chunk);
	}
}

void ScanStoredInParallel(ClientContext &context, DuckTransaction &transaction, DataTable &storage,
                          const vector<StorageIndex> &ids, const vector<LogicalType> &types, idx_t workers,
                          const std::function<void(idx_t, DataChunk &)> &take) {
	ParallelTableScanState shared;
	storage.InitializeParallelScan(context, shared, {});
	std::exception_ptr failure;
	std::mutex failure_lock;
	auto work = [&](idx_t worker) {
		try {
			TableScanState state;
			state.Initialize(ids, context, nullptr);
			DataChunk chunk;
			chunk.Initialize(Allocator::DefaultAllocator(), types);
			while (storage.NextParallelScan(context, shared, state) > 0) {
				if (context.interrupted) {
					throw InterruptException();
				}
				while (true) {
					chunk.Reset();
					storage.Scan(transaction, chunk, state);
					if (chunk.size() == 0) {
						break;
					}
					take(worker, chunk);
				}
			}
		} catch (...) {
			std::lock_guard<std::mutex> guard(failure_lock);
			if (!failure) {
				failure = std::current_exception();
			}
		}
	};
	std::vector<std::thread> helpers;
	for (idx_t w = 1; w < workers; w++) {
		try {
			helpers.emplace_back(work, w);
		} catch (...) {
			break; // fewer workers take the rows
		}
	}
	work(0);
	for (auto &helper : helpers) {
		helper.join();
	}
	if (failure) {
		std::rethrow_exception(failure);
	}
}

bool MarkStoredTables(ClientContext &context, const std::vector<StoredMarkRequest> &requests,
                      std::vector<std::pair<TableMark, TableMark>> &out) {
	std::vector<std::unique_ptr<StoredScan>> scans;
	idx_t rows = 0;
	for (auto &request : requests) {
		auto &entry = *request.table;
		if (!entry.IsDuckTable() || request.columns.empty()) {
			return false;
		}
		auto scan = make_uniq<StoredScan>();
		scan->ids.emplace_back(COLUMN_IDENTIFIER_ROW_ID);
		scan->types.push_back(LogicalType::ROW_TYPE);
		for (auto &name : request.columns) {
			if (!entry.ColumnExists(name)) {
				return false;
			}
			auto &column = entry.GetColumn(name);
			if (column.Generated()) {
				return false;
			}
			scan->ids.emplace_back(column.StorageOid());
			scan->types.push_back(column.Type());
		}
		auto &duck = entry.Cast<DuckTableEntry>();
		scan->storage = &duck.GetStorage();
		scan->transaction = &DuckTransaction::Get(context, duck.catalog);
		scan->end = request.end;
		scan->from = request.from;
		if (request.from > std::numeric_limits<int64_t>::min()) {
			auto at_least = make_uniq<ConstantFilter>(ExpressionType::COMPARE_GREATERTHANOREQUALTO,
			                                          Value::BIGINT(request.from));
			scan->filters = make_uniq<TableFilterSet>();
			scan->filters->PushFilter(ColumnIndex(0), std::move(at_least));
		}
		// Only the rows from `from` on count towards the workers (row ids follow the rows' places).
		auto total = scan->storage->GetTotalRows();
		auto from_rows = request.from > 0 ? total - MinValue<idx_t>(total, NumericCast<idx_t>(request.from)) : total;
		if (request.from >= 0 && from_rows < 16 * STANDARD_VECTOR_SIZE && !scan->transaction->ChangesMade()) {
			// A few rows at the end, and no rows of this transaction's own elsewhere: one scan from their place, on
			// this thread (the row id's filter would still visit every row group before them).
			ScanTail(*scan);
			scan->done = true;
			scans.push_back(std::move(scan));
			continue;
		}
		scan->storage->InitializeParallelScan(context, scan->shared, {});
		rows += from_rows;
		scans.push_back(std::move(scan));
	}
	// A worker per 16 vectors of rows, up to DuckDB's thread count; this thread is one of them. The workers take
	// the rows a vector at a time (DuckDB's own scans take a row group, so a table under one row group would go to
	// one worker): verify_parallelism hands them out so, and changes nothing else a scan reads.
	auto threads = NumericCast<idx_t>(MaxValue<int32_t>(1, TaskScheduler::GetScheduler(context).NumberOfThreads()));
	idx_t workers = MinValue<idx_t>(MaxValue<idx_t>(rows / (16 * STANDARD_VECTOR_SIZE), 1), threads);
	auto &config = ClientConfig::GetConfig(context);
	struct Grain {
		ClientConfig &config;
		bool before;
		~Grain() {
			config.verify_parallelism = before;
		}
	} grain {config, config.verify_parallelism};
	config.verify_parallelism = workers > 1;
	std::exception_ptr failure;
	std::mutex failure_lock;
	auto work = [&](idx_t first) {
		try {
			// Each worker starts at another table and then helps with the rest.
			for (idx_t k = 0; k < scans.size(); k++) {
				auto &scan = *scans[(first + k) % scans.size()];
				if (!scan.done) {
					ScanShare(context, scan);
				}
			}
		} catch (...) {
			std::lock_guard<std::mutex> guard(failure_lock);
			if (!failure) {
				failure = std::current_exception();
			}
		}
	};
	std::vector<std::thread> helpers;
	for (idx_t w = 1; w < workers; w++) {
		try {
			helpers.emplace_back(work, w);
		} catch (...) {
			break; // fewer workers take the rows
		}
	}
	work(0);
	for (auto &helper : helpers) {
		helper.join();
	}
	if (failure) {
		std::rethrow_exception(failure);
	}
	out.clear();
	for (auto &scan : scans) {
		auto &state = scan->total;
		if (state.any && state.max_rowid == std::numeric_limits<int64_t>::max()) {
			ThrowInvalid(std::string(MARK) + ": a row id is too large");
		}
		out.emplace_back(MarkOfPart(state.below, scan->end),
		                 MarkOfPart(state.all, state.any ? state.max_rowid + 1 : 0));
	}
	return true;
}

} // namespace datalog

void AddMarkFunctions(FunctionLists &lists) {
	AggregateFunction mark(MARK, {LogicalType::BIGINT, LogicalType::BIGINT}, MarkType(), MarkSize, MarkInitialize,
	                       MarkUpdate, MarkCombine, MarkFinalize, FunctionNullHandling::SPECIAL_HANDLING,
	                       MarkSimpleUpdate, MarkBind);
	mark.varargs = LogicalType::ANY;
	mark.order_dependent = AggregateOrderDependent::NOT_ORDER_DEPENDENT;
	lists.aggregates.push_back(mark);
}

} // namespace lumo
