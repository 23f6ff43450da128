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

bool IsListType(const LogicalType &type) {
	return type.id() == LogicalTypeId::LIST || type.id() == LogicalTypeId::ARRAY;
}

//! lumo_join(a, b) is a join whose first argument's type decides its form: a list is joined with the separator b
//! (a join over a list-valued expression), any other value is the separator and b the one item (a join over a list
//! literal of one item). Both are written as text first, as concat_ws writes its arguments.
unique_ptr<FunctionData> JoinBind(ClientContext &, ScalarFunction &function, vector<unique_ptr<Expression>> &arguments) {
	auto list = IsListType(arguments[0]->return_type);
	function.arguments[0] = list ? LogicalType::LIST(LogicalType::VARCHAR) : LogicalType::VARCHAR;
	function.arguments[1] = LogicalType::VARCHAR;
	return nullptr;
}

//! The items that are there, with the separator between them, as a join over a list literal gives them: a missing
//! item is skipped, and a missing separator or list gives NULL.
void JoinFunction(DataChunk &args, ExpressionState &, Vector &result) {
	auto count = args.size();
	auto list = args.data[0].GetType().id() == LogicalTypeId::LIST;
	auto &separators = list ? args.data[1] : args.data[0];
	UnifiedVectorFormat first_format;
	UnifiedVectorFormat separator_format;
	UnifiedVectorFormat item_format;
	args.data[0].ToUnifiedFormat(count, first_format);
	separators.ToUnifiedFormat(count, separator_format);
	auto &items = list ? ListVector::GetEntry(args.data[0]) : args.data[1];
	items.ToUnifiedFormat(list ? ListVector::GetListSize(args.data[0]) : count, item_format);
	auto item_data = UnifiedVectorFormat::GetData<string_t>(item_format);
	auto separator_data = UnifiedVectorFormat::GetData<string_t>(separator_format);

	result.SetVectorType(VectorType::FLAT_VECTOR);
	auto out = FlatVector::GetData<string_t>(result);
	auto &validity = FlatVector::Validity(result);
	for (idx_t row = 0; row < count; row++) {
		auto first_index = first_format.sel->get_index(row);
		auto separator_index = separator_format.sel->get_index(row);
		if (!first_format.validity.RowIsValid(first_index) ||
		    !separator_format.validity.RowIsValid(separator_index)) {
			validity.SetInvalid(row);
			continue;
		}
		idx_t begin = row;
		idx_t end = row + 1;
		if (list) {
			auto entry = UnifiedVectorFormat::GetData<list_entry_t>(first_format)[first_index];
			begin = entry.offset;
			end = entry.offset + entry.length;
		}
		std::string text;
		bool any = false;
		for (idx_t i = begin; i < end; i++) {
			auto item_index = item_format.sel->get_index(i);
			if (!item_format.validity.RowIsValid(item_index)) {
				continue;
			}
			if (any) {
				text += separator_data[separator_index].GetString();
			}
			text += item_data[item_index].GetString();
			any = true;
		}
		out[row] = StringVector::AddString(result, text);
	}
	if (args.AllConstant()) {
		result.SetVectorType(VectorType::CONSTANT_VECTOR);
	}
}

} // namespace

void AddCollectionFunctions(FunctionLists &lists) {
	lists.scalars.emplace_back("lumo_cardinality", vector<LogicalType> {LogicalType::ANY}, LogicalType::BIGINT,
	                           CardinalityFunction, CardinalityBind);
	ScalarFunction join("lumo_join", {LogicalType::ANY, LogicalType::ANY}, LogicalType::VARCHAR, JoinFunction,
	                    JoinBind);
	join.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
	lists.scalars.push_back(std::move(join));
}

} // namespace lumo
