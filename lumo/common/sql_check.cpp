// lumo: checks on SQL text and the helper that runs lumo's own statements on a short-lived connection.
#include "lumo/common/sql_check.hpp"

#include "lumo/common/error.hpp"

#include "duckdb/parser/parser.hpp"

namespace lumo {

using namespace duckdb;

// Holds two independent helpers that report every failure they detect through ThrowInvalid,
// prefixed with the caller's context. CheckSingleSelect only parses: it accepts text that yields
// exactly one SELECT and runs nothing. RunChecked executes a statement on the given connection and
// tests for an error after each stage, so the result it returns carries none.
void CheckSingleSelect(const std::string &context, const std::string &sql) {
	if (sql.find('\0') != std::string::npos) {
		ThrowInvalid(context + ": SQL contains a NUL byte");
	}
	Parser parser;
	try {
		parser.ParseQuery(sql);
	} catch (std::exception &ex) {
		ErrorData error(ex);
		ThrowInvalid(context + ": SQL does not parse: " + error.RawMessage());
	}
	if (parser.statements.size() != 1) {
		ThrowInvalid(context + ": expected exactly one SELECT statement, found " +
		             std::to_string(parser.statements.size()) + " statements");
	}
	if (parser.statements[0]->type != StatementType::SELECT_STATEMENT) {
		ThrowInvalid(context + ": expected a SELECT statement");
	}
}

unique_ptr<MaterializedQueryResult> RunChecked(Connection &con, const std::string &context, const std::string &sql,
                                               vector<Value> params) {
	unique_ptr<MaterializedQueryResult> result;
	if (params.empty()) {
		result = con.Query(sql);
	} else {
		auto prepared = con.Prepare(sql);
		if (prepared->HasError()) {
			ThrowInvalid(context + ": " + prepared->GetError());
		}
		// The false turns off streaming, so the result is materialized, which the cast below
		// relies on.
		auto pending = prepared->Execute(params, false);
		if (pending->HasError()) {
			ThrowInvalid(context + ": " + pending->GetError());
		}
		result = unique_ptr_cast<QueryResult, MaterializedQueryResult>(std::move(pending));
	}
	// Both paths meet here; for the direct query this is the only error test.
	if (result->HasError()) {
		ThrowInvalid(context + ": " + result->GetError());
	}
	return result;
}

} // namespace lumo
