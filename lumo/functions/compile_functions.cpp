// lumo: the compile surface: lumo_compile_ast and the per-connection flags.
#include "lumo/compile/compiler.hpp"
#include "lumo/functions/function_util.hpp"

namespace lumo {

using namespace duckdb;

static void CompileAst(DataChunk &args, ExpressionState &state, Vector &result) {
	auto &context = state.GetContext();
	UnaryExecutor::ExecuteWithNulls<string_t, string_t>(
	    args.data[0], result, args.size(), [&](string_t text, ValidityMask &mask, idx_t idx) {
		    std::string sql;
		    try {
			    sql = CompileAstText(context, text.GetString()).sql;
		    } catch (std::exception &) {
			    // The answer on failure is the empty text; the table-name road reports the reason.
			    GetConnectionState(context).last_compile_was_contradiction = false;
			    sql.clear();
		    }
		    return StringVector::AddString(result, sql);
	    });
}

static void LastContradiction(DataChunk &, ExpressionState &state, Vector &result) {
	result.SetVectorType(VectorType::CONSTANT_VECTOR);
	ConstantVector::GetData<bool>(result)[0] = GetConnectionState(state.GetContext()).last_compile_was_contradiction;
}

static void LastCompiledSql(DataChunk &args, ExpressionState &state, Vector &result) {
	// The SQL the last compile on this connection made of exactly this AST text, or '' when it compiled another
	// (or failed): a caller who ran "lumo_query_<ast>" reads the text back without compiling it a second time, and
	// never gets the text of a compile that ran in between.
	auto &conn = GetConnectionState(state.GetContext());
	UnaryExecutor::Execute<string_t, string_t>(args.data[0], result, args.size(), [&](string_t ast) {
		bool same = !conn.last_compiled_sql.empty() && ast.GetSize() == conn.last_compiled_ast.size() &&
		            memcmp(ast.GetData(), conn.last_compiled_ast.data(), ast.GetSize()) == 0;
		return same ? StringVector::AddString(result, conn.last_compiled_sql) : string_t("");
	});
}

static void AssertedKeyCount(DataChunk &, ExpressionState &, Vector &result) {
	// Compiles that rested on a foreign key DuckDB does not enforce: none ever do (see CompileOptions), so the
	// count stays 0 and callers may cache every plan.
	result.SetVectorType(VectorType::CONSTANT_VECTOR);
	ConstantVector::GetData<int64_t>(result)[0] = 0;
}

void AddCompileFunctions(FunctionLists &lists) {
	ScalarFunction compile("lumo_compile_ast", {LogicalType::VARCHAR}, LogicalType::VARCHAR, CompileAst);
	compile.SetStability(FunctionStability::VOLATILE);
	lists.scalars.push_back(compile);
	ScalarFunction contradiction("lumo_last_compile_was_contradiction", {}, LogicalType::BOOLEAN, LastContradiction);
	contradiction.SetStability(FunctionStability::VOLATILE);
	lists.scalars.push_back(contradiction);
	ScalarFunction last_sql("lumo_last_compiled_sql", {LogicalType::VARCHAR}, LogicalType::VARCHAR, LastCompiledSql);
	last_sql.SetStability(FunctionStability::VOLATILE);
	lists.scalars.push_back(last_sql);
	ScalarFunction counter("lumo_asserted_key_compile_count", {}, LogicalType::BIGINT, AssertedKeyCount);
	counter.SetStability(FunctionStability::VOLATILE);
	lists.scalars.push_back(counter);
}

} // namespace lumo
