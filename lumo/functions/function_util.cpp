// lumo: the per-row driver behind the registration-style SQL functions.
#include "lumo/functions/function_util.hpp"

#include "lumo/common/error.hpp"

#include "duckdb/execution/expression_executor.hpp"
#include "duckdb/planner/expression/bound_function_expression.hpp"

namespace lumo {

using namespace duckdb;

struct RowFunctionInfo : public ScalarFunctionInfo {
	explicit RowFunctionInfo(RowCallback callback_p) : callback(std::move(callback_p)) {
	}
	RowCallback callback;
};

static void RunRows(DataChunk &args, ExpressionState &state, Vector &result) {
	auto &func = state.expr.Cast<BoundFunctionExpression>();
	auto &info = func.function.GetExtraFunctionInfo().Cast<RowFunctionInfo>();
	auto &context = state.GetContext();
	idx_t count = args.size();
	vector<UnifiedVectorFormat> formats(args.ColumnCount());
	for (idx_t c = 0; c < args.ColumnCount(); c++) {
		args.data[c].ToUnifiedFormat(count, formats[c]);
	}
	RowArgs row;
	row.values.resize(args.ColumnCount());
	row.is_null.resize(args.ColumnCount());
	for (idx_t r = 0; r < count; r++) {
		for (idx_t c = 0; c < args.ColumnCount(); c++) {
			auto idx = formats[c].sel->get_index(r);
			if (!formats[c].validity.RowIsValid(idx)) {
				row.is_null[c] = true;
				row.values[c].clear();
			} else {
				row.is_null[c] = false;
				row.values[c] = UnifiedVectorFormat::GetData<string_t>(formats[c])[idx].GetString();
			}
		}
		info.callback(context, row);
	}
	result.SetVectorType(VectorType::FLAT_VECTOR);
	auto data = FlatVector::GetData<bool>(result);
	for (idx_t r = 0; r < count; r++) {
		data[r] = true;
	}
	if (count == 1) {
		result.SetVectorType(VectorType::CONSTANT_VECTOR);
	}
}

ScalarFunction MakeRowFunction(const std::string &name, size_t arg_count, RowCallback callback) {
	vector<LogicalType> arguments(arg_count, LogicalType::VARCHAR);
	ScalarFunction fun(name, arguments, LogicalType::BOOLEAN, RunRows);
	fun.SetStability(FunctionStability::VOLATILE);
	fun.SetNullHandling(FunctionNullHandling::SPECIAL_HANDLING);
	fun.SetExtraFunctionInfo(make_shared_ptr<RowFunctionInfo>(std::move(callback)));
	return fun;
}

const std::string &Required(const std::string &function, const RowArgs &args, size_t index, const char *what) {
	if (args.IsNull(index)) {
		ThrowInvalid(function + ": " + what + " must not be NULL");
	}
	return args.Get(index);
}

Value ConstantArgument(ClientContext &context, Expression &expr, const std::string &function, const LogicalType &type,
                       const char *what) {
	if (!expr.IsFoldable()) {
		ThrowInvalid(function + ": " + what + " must be a constant");
	}
	auto value = ExpressionExecutor::EvaluateScalar(context, expr);
	if (value.IsNull()) {
		ThrowInvalid(function + ": " + what + " must not be NULL");
	}
	Value cast;
	std::string error;
	if (!value.DefaultTryCastAs(type, cast, &error)) {
		ThrowInvalid(function + ": " + what + " must be a " + type.ToString());
	}
	return cast;
}

} // namespace lumo
