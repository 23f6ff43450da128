// lumo: numbered graphs kept per database, and each statement's decision to take one (see kept_numbering.hpp).
#include "lumo/graph/kept_numbering.hpp"
#include "lumo/graph/kept_growth.hpp"

#include "lumo/common/error.hpp"
#include "lumo/ivm/view_store.hpp"
#include "lumo/state.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/execution/expression_executor.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/planner/binder.hpp"
#include "duckdb/planner/expression/bound_constant_expression.hpp"
#include "duckdb/storage/data_table.hpp"
#include "duckdb/transaction/duck_transaction.hpp"
#include "duckdb/transaction/transaction_manager.hpp"

#include <list>
#include <mutex>
#include <unordered_map>

namespace lumo {

using namespace duckdb;

//! The graphs kept for one database, most recently used first.
struct KeptNumberings {
	struct Entry {
		std::string key;
		TablesStand stand;
		std::shared_ptr<const NumberedGraph> graph;
	};
	std::mutex lock;
	std::list<Entry> entries;
};

namespace {

//! The most graphs kept per database, and the most bytes they take together.
constexpr size_t MOST_KEPT = 2;
constexpr size_t MOST_KEPT_BYTES = size_t(1) << 30;

KeptNumberings &Kept(ClientContext &context) {
	auto &state = GetDatabaseState(context);
	std::shared_ptr<KeptNumberings> kept;
	{
		std::lock_guard<std::mutex> guard(state.lock);
		if (!state.kept_graphs) {
			state.kept_graphs = std::make_shared<KeptNumberings>();
		}
		kept = state.kept_graphs;
	}
	return *kept; // the database's state holds it as long as the database lives
}

//! The connection's decisions for the statement it runs.
struct KeepDecisions : public ClientContextState {
	static constexpr const char *KEY = "lumo_graph_keep";

	std::mutex lock;
	std::unordered_map<std::string, KeepDecision> decisions;

	void QueryEnd(ClientContext &) override {
		std::lock_guard<std::mutex> guard(lock);
		decisions.clear();
	}
};

KeepDecisions &Decisions(ClientContext &context) {
	return *context.registered_state->GetOrCreate<KeepDecisions>(KeepDecisions::KEY);
}

//! Where the tables `names` stand for the running transaction; false when a graph read from them may not be kept or
//! taken: a name that is no stored table of the database's own catalog (a view, a temporary table or a registered
//! frame shadowing it, another attached database's table), or a transaction that has written or does not see
//! every commit. The tables are found and the clock read before the transaction is looked at: a commit in flight
//! is counted again once it is done.
bool ReadStand(ClientContext &context, const std::vector<std::string> &names, TablesStand &stand) {
	stand = TablesStand();
	stand.names = names;
	try {
		auto &catalog = duckdb::Catalog::GetCatalog(context, INVALID_CATALOG);
		for (auto &name : names) {
			EntryLookupInfo lookup(CatalogType::TABLE_ENTRY, name);
			auto entry = duckdb::Catalog::GetEntry(context, INVALID_CATALOG, INVALID_SCHEMA, lookup,
			                                       OnEntryNotFound::RETURN_NULL);
			if (!entry || entry->type != CatalogType::TABLE_ENTRY || &entry->ParentCatalog() != &catalog) {
				return false;
			}
			auto &table = entry->Cast<TableCatalogEntry>();
			if (!table.IsDuckTable() || table.temporary) {
				return false;
			}
			stand.tables.push_back(&table.GetStorage());
		}
	} catch (std::exception &) {
		return false; // the name is another kind of entry: the statement reads it and reports what it finds
	}
	std::vector<ivm::TableChange> changes;
	stand.everything = ivm::Store(context).changes.Read(stand.tables, changes);
	for (auto &change : changes) {
		stand.written.push_back(change.written);
		stand.rewritten.push_back(change.rewritten);
		stand.updated.push_back(change.updated);
		stand.removed.push_back(change.removed);
		stand.column_updates.push_back(change.columns);
	}
	for (auto table : stand.tables) {
		stand.rows.push_back(static_cast<int64_t>(const_cast<DataTable *>(table)->GetTotalRows()));
	}
	transaction_t last = 0;
	return ivm::SeesAllCommitted(context, last);
}

//! The DuckDB id of the running transaction in the database's own catalog; 0 where it has none.
uint64_t TransactionOf(ClientContext &context) {
	try {
		auto &catalog = duckdb::Catalog::GetCatalog(context, INVALID_CATALOG);
		if (!catalog.GetAttached().GetTransactionManager().IsDuckTransactionManager()) {
			return 0;
		}
		return DuckTransaction::Get(context, catalog).transaction_id;
	} catch (std::exception &) {
		return 0;
	}
}

std::shared_ptr<const NumberedGraph> FindKept(ClientContext &context, const std::string &key,
                                              const TablesStand &stand) {
	auto &kept = Kept(context);
	std::lock_guard<std::mutex> guard(kept.lock);
	for (auto at = kept.entries.begin(); at != kept.entries.end(); ++at) {
		if (at->key == key && at->stand == stand) {
			kept.entries.splice(kept.entries.begin(), kept.entries, at);
			return kept.entries.front().graph;
		}
	}
	return nullptr;
}

//! The graph kept for `key` whatever its stand, with the stand it was kept at.
std::shared_ptr<const NumberedGraph> FindAnyKept(ClientContext &context, const std::string &key, TablesStand &stand) {
	auto &kept = Kept(context);
	std::lock_guard<std::mutex> guard(kept.lock);
	for (auto &entry : kept.entries) {
		if (entry.key == key) {
			stand = entry.stand;
			return entry.graph;
		}
	}
	return nullptr;
}

} // namespace

size_t NumberedGraph::Bytes() const {
	return sizeof(NumberedGraph) + keys.Bytes() + index.capacity() * sizeof(int64_t) +
	       (src.capacity() + dst.capacity()) * sizeof(uint32_t) + weight.capacity() * sizeof(double) +
	       (growth ? growth->Bytes() : 0);
}

KeepDecision DecideKept(ClientContext &context, const std::string &key, const std::vector<std::string> *tables,
                        const std::vector<std::vector<std::string>> *columns) {
	auto &state = Decisions(context);
	{
		std::lock_guard<std::mutex> guard(state.lock);
		auto found = state.decisions.find(key);
		if (found != state.decisions.end()) {
			return found->second;
		}
	}
	KeepDecision decision;
	decision.transaction = TransactionOf(context);
	if (tables && ReadStand(context, *tables, decision.stand)) {
		decision.kept = FindKept(context, key, decision.stand);
		if (columns && columns->size() == tables->size()) {
			decision.columns = *columns;
			TablesStand kept_stand;
			auto grown = decision.kept ? nullptr : FindAnyKept(context, key, kept_stand);
			if (grown && MayGrow(context, *grown, kept_stand, *columns, decision)) {
				decision.kept = std::move(grown);
			}
		}
		decision.keep = !decision.kept || !decision.from.empty();
	}
	std::lock_guard<std::mutex> guard(state.lock);
	return state.decisions.emplace(key, std::move(decision)).first->second;
}

bool StillKept(ClientContext &context, const KeepDecision &decision) {
	if (decision.transaction != 0 && decision.transaction == TransactionOf(context)) {
		return true;
	}
	TablesStand now;
	if (!ReadStand(context, decision.stand.names, now)) {
		// The statement itself may have begun to write (an INSERT of its answer) or been prepared before a commit
		// it sees: what counts is that no commit wrote the tables since and this transaction has not.
		auto &transaction = DuckTransaction::Get(context, duckdb::Catalog::GetCatalog(context, INVALID_CATALOG));
		if (now.tables.size() != decision.stand.names.size() || transaction.ChangesMade()) {
			return false;
		}
	}
	return now == decision.stand;
}

void KeepNumbered(ClientContext &context, const std::string &key, const TablesStand &stand,
                  std::shared_ptr<const NumberedGraph> graph) {
	auto bytes = graph->Bytes();
	if (bytes > MOST_KEPT_BYTES) {
		return;
	}
	auto &kept = Kept(context);
	std::lock_guard<std::mutex> guard(kept.lock);
	for (auto at = kept.entries.begin(); at != kept.entries.end();) {
		at = at->key == key ? kept.entries.erase(at) : std::next(at);
	}
	kept.entries.push_front(KeptNumberings::Entry {key, stand, std::move(graph)});
	size_t total = 0;
	size_t count = 0;
	for (auto at = kept.entries.begin(); at != kept.entries.end();) {
		total += at->graph->Bytes();
		count++;
		at = count > MOST_KEPT || total > MOST_KEPT_BYTES ? kept.entries.erase(at) : std::next(at);
	}
}

size_t KeptNumberedBytes(ClientContext &context) {
	auto &kept = Kept(context);
	std::lock_guard<std::mutex> guard(kept.lock);
	size_t total = 0;
	for (auto &entry : kept.entries) {
		total += entry.graph->Bytes();
	}
	return total;
}

namespace {

const char *KEPT = "lumo_graph_kept";

//! The constant arguments: the collection's name, its tables' names, and (when given) per table the columns read.
void ReadKeptArguments(ClientContext &context, vector<unique_ptr<Expression>> &children, std::string &key,
                       std::vector<std::string> &tables, std::vector<std::vector<std::string>> &columns) {
	if (children.size() < 2 || children.size() > 3 || !children[0]->IsFoldable() || !children[1]->IsFoldable() ||
	    (children.size() == 3 && !children[2]->IsFoldable())) {
		ThrowInvalid(std::string(KEPT) + " takes a constant name and a constant list of table names");
	}
	if (children.size() == 3) {
		auto lists = ExpressionExecutor::EvaluateScalar(context, *children[2]);
		if (lists.IsNull()) {
			ThrowInvalid(std::string(KEPT) + ": the column names must not be NULL");
		}
		for (auto &list : ListValue::GetChildren(lists)) {
			if (list.IsNull()) {
				ThrowInvalid(std::string(KEPT) + ": the column names must not be NULL");
			}
			std::vector<std::string> names;
			for (auto &name : ListValue::GetChildren(list)) {
				if (name.IsNull()) {
					ThrowInvalid(std::string(KEPT) + ": the column names must not be NULL");
				}
				names.push_back(name.ToString());
			}
			columns.push_back(std::move(names));
		}
	}
	auto name = ExpressionExecutor::EvaluateScalar(context, *children[0]);
	auto list = ExpressionExecutor::EvaluateScalar(context, *children[1]);
	if (name.IsNull() || list.IsNull()) {
		ThrowInvalid(std::string(KEPT) + ": the name and the table names must not be NULL");
	}
	key = name.ToString();
	for (auto &table : ListValue::GetChildren(list)) {
		if (table.IsNull()) {
			ThrowInvalid(std::string(KEPT) + ": the table names must not be NULL");
		}
		tables.push_back(table.ToString());
	}
}

//! A statement that reads a graph is bound again before each execution of it prepared: its decision holds for the
//! tables as they stood when it was bound.
unique_ptr<FunctionData> KeptBind(ScalarFunctionBindInput &input, ScalarFunction &, vector<unique_ptr<Expression>> &) {
	input.binder.SetAlwaysRequireRebind();
	return nullptr;
}

unique_ptr<Expression> KeptBindExpression(FunctionBindExpressionInput &input) {
	std::string key;
	std::vector<std::string> tables;
	std::vector<std::vector<std::string>> columns;
	ReadKeptArguments(input.context, input.children, key, tables, columns);
	auto decision = DecideKept(input.context, key, &tables, input.children.size() == 3 ? &columns : nullptr);
	return make_uniq<BoundConstantExpression>(Value::BOOLEAN(!decision.kept));
}

//! Only reached where the call was not bound as a constant: the statement reads the rows.
void KeptFunction(DataChunk &, ExpressionState &, Vector &result) {
	result.SetVectorType(VectorType::CONSTANT_VECTOR);
	ConstantVector::GetData<bool>(result)[0] = true;
}

void KeptBytes(DataChunk &, ExpressionState &state, Vector &result) {
	result.SetVectorType(VectorType::CONSTANT_VECTOR);
	ConstantVector::GetData<int64_t>(result)[0] = static_cast<int64_t>(KeptNumberedBytes(state.GetContext()));
}

} // namespace

void AddGraphKeepFunctions(FunctionLists &lists) {
	ScalarFunction kept(KEPT, {LogicalType::VARCHAR, LogicalType::LIST(LogicalType::VARCHAR)}, LogicalType::BOOLEAN,
	                    KeptFunction);
	kept.SetBindExtendedCallback(KeptBind);
	kept.SetBindExpressionCallback(KeptBindExpression);
	kept.SetStability(FunctionStability::VOLATILE);
	kept.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
	lists.scalars.push_back(kept);
	kept.arguments.push_back(LogicalType::LIST(LogicalType::LIST(LogicalType::VARCHAR)));
	lists.scalars.push_back(kept);
	ScalarFunction bytes("lumo_graph_kept_bytes", {}, LogicalType::BIGINT, KeptBytes);
	bytes.SetStability(FunctionStability::VOLATILE);
	lists.scalars.push_back(bytes);
}

} // namespace lumo
