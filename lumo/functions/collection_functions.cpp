// lumo: functions over lists and maps that the standard library needs and DuckDB does not have.
#include "lumo/functions/function_util.hpp"

#include "duckdb/common/vector_operations/unary_executor.hpp"

namespace lumo {

using namespace duckdb;

namespace {

//! lumo_cardinality takes a list or a map, whichever the argument turns out to be: DuckDB's cardinality takes maps
//! only and len lists only, and the library cannot always tell which one an expression gives.
unique_ptr<FunctionData> CardinalityBind(ClientContext &, ScalarFunction &function,
                                         vector<unique_ptr<Expression>> &arguments) {
	auto &type = arguments[0]->return_type;
	if (type.id() != LogicalTypeId::LIST && type.id() != LogicalTypeId::MAP) {
		throw BinderException("lumo: cardinality takes a map or a list, got %s", type.ToString());
	}
	function.arguments[0] = type;
	return nullptr;
}

//! A map is stored as a list of its entries, so both count the same way: the length of the row's list entry.
void CardinalityFunction(DataChunk &args, ExpressionState &, Vector &result) {
	UnaryExecutor::Execute<list_entry_t, int64_t>(args.data[0], result, args.size(), [](list_entry_t entry) {
		return static_cast<int64_t>(entry.length);
	});
}

} // namespace

void AddCollectionFunctions(FunctionLists &lists) {
	lists.scalars.emplace_back("lumo_cardinality", vector<LogicalType> {LogicalType::ANY}, LogicalType::BIGINT,
	                           CardinalityFunction, CardinalityBind);
}

} // namespace lumo
