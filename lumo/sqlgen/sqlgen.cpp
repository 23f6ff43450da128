// lumo: renders the IR to DuckDB SQL. Aliases are the binder's (already unique), so equal IR gives equal text.
#include "lumo/sqlgen/sqlgen.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"

namespace lumo {

using namespace ir;

class SqlGenerator {
public:
	std::string Render(const Select &select, bool top_level) {
		scopes.push_back(&select);
		std::string sql = "SELECT ";
		if (select.distinct) {
			sql += "DISTINCT ";
		}
		for (size_t i = 0; i < select.projections.size(); i++) {
			auto &p = select.projections[i];
			sql += (i ? ", " : "") + RenderExpr(*p.expr);
			if (p.has_alias) {
				sql += " AS " + QuoteIdent(p.alias);
			}
		}
		if (select.projections.empty()) {
			sql += "1";
		}
		if (!select.sources.empty()) {
			sql += top_level ? " FROM " : " from ";
			for (size_t i = 0; i < select.sources.size(); i++) {
				auto &src = select.sources[i];
				switch (src.join) {
				case JoinType::FROM:
					if (i) {
						sql += ", ";
					}
					break;
				case JoinType::CROSS:
					sql += " CROSS JOIN ";
					break;
				case JoinType::INNER:
					sql += " JOIN ";
					break;
				case JoinType::LEFT:
					sql += " LEFT JOIN ";
					break;
				}
				if (!src.derived_sql.empty()) {
					sql += "(" + src.derived_sql + ") AS " + QuoteIdent(src.alias);
				} else {
					sql += QuoteIdent(src.table) + " AS " + QuoteIdent(src.alias);
				}
				if (src.join == JoinType::INNER || src.join == JoinType::LEFT) {
					sql += " ON " + (src.on ? RenderExpr(*src.on) : std::string("TRUE"));
				}
			}
		}
		if (!select.where.empty()) {
			sql += " WHERE " + JoinConditions(select.where);
		}
		if (!select.group_by.empty() || select.rollup) {
			sql += " GROUP BY ";
			sql += select.rollup ? "ROLLUP (" : "";
			for (size_t i = 0; i < select.group_by.size(); i++) {
				sql += (i ? ", " : "") + RenderExpr(*select.group_by[i]);
			}
			sql += select.rollup ? ")" : "";
		}
		if (!select.having.empty()) {
			sql += " HAVING " + JoinConditions(select.having);
		}
		if (!select.order_by.empty()) {
			sql += " ORDER BY ";
			for (size_t i = 0; i < select.order_by.size(); i++) {
				sql += (i ? ", " : "") + RenderExpr(*select.order_by[i].expr) +
				       (select.order_by[i].descending ? " DESC" : " ASC");
			}
		}
		if (!select.limit.empty()) {
			sql += " LIMIT " + select.limit;
		}
		scopes.pop_back();
		return sql;
	}

private:
	std::vector<const Select *> scopes;

	std::string JoinConditions(const std::vector<std::unique_ptr<Expr>> &conditions) {
		std::string sql;
		for (size_t i = 0; i < conditions.size(); i++) {
			sql += (i ? " AND " : "") + Wrap(*conditions[i]);
		}
		return sql;
	}

	// Operands of operators are parenthesised unless they are atoms, so precedence never depends on SQL's rules.
	std::string Wrap(const Expr &e) {
		switch (e.type) {
		case ExprType::COLUMN:
		case ExprType::CONSTANT:
		case ExprType::FUNCTION:
		case ExprType::COALESCE:
		case ExprType::CAST:
		case ExprType::STAR:
			return RenderExpr(e);
		default:
			return "(" + RenderExpr(e) + ")";
		}
	}

	std::string RenderColumn(const Expr &e) {
		if (e.outer >= scopes.size()) {
			ThrowInvalid("internal error: column reference to an enclosing query that does not exist");
		}
		auto &select = *scopes[scopes.size() - 1 - e.outer];
		if (e.source >= select.sources.size()) {
			ThrowInvalid("internal error: column reference to a missing source");
		}
		return QuoteIdent(select.sources[e.source].alias) + "." + QuoteIdent(e.column);
	}

	std::string RenderList(const std::vector<std::unique_ptr<Expr>> &args, size_t from) {
		std::string sql;
		for (size_t i = from; i < args.size(); i++) {
			sql += (i > from ? ", " : "") + RenderExpr(*args[i]);
		}
		return sql;
	}

	std::string RenderExpr(const Expr &e) {
		switch (e.type) {
		case ExprType::COLUMN:
			return RenderColumn(e);
		case ExprType::CONSTANT:
			return e.text;
		case ExprType::STAR:
			return "*";
		case ExprType::COMPARISON:
		case ExprType::ARITHMETIC:
			return Wrap(*e.args[0]) + " " + e.text + " " + Wrap(*e.args[1]);
		case ExprType::AND:
		case ExprType::OR: {
			std::string sql;
			for (size_t i = 0; i < e.args.size(); i++) {
				sql += (i ? (e.type == ExprType::AND ? " AND " : " OR ") : "") + Wrap(*e.args[i]);
			}
			return sql.empty() ? (e.type == ExprType::AND ? "TRUE" : "FALSE") : sql;
		}
		case ExprType::NOT:
			return "NOT " + Wrap(*e.args[0]);
		case ExprType::IS_NOT_NULL:
			return Wrap(*e.args[0]) + " IS NOT NULL";
		case ExprType::IN_LIST:
			if (e.args.size() == 1) {
				// DuckDB rejects "IN ()": an empty list matches nothing (NOT IN: everything).
				return e.negated ? "TRUE" : "FALSE";
			}
			return Wrap(*e.args[0]) + (e.negated ? " NOT IN (" : " IN (") + RenderList(e.args, 1) + ")";
		case ExprType::COALESCE:
			return "COALESCE(" + RenderList(e.args, 0) + ")";
		case ExprType::FUNCTION:
			return e.text + "(" + RenderList(e.args, 0) + ")";
		case ExprType::CAST:
			return "CAST(" + RenderExpr(*e.args[0]) + " AS " + e.text + ")";
		case ExprType::EXISTS:
			return std::string(e.negated ? "NOT EXISTS (" : "EXISTS (") + Render(*e.subquery, false) + ")";
		case ExprType::IN_SUBQUERY:
			return Wrap(*e.args[0]) + (e.negated ? " NOT IN (" : " IN (") + Render(*e.subquery, false) + ")";
		}
		ThrowInvalid("internal error: unknown IR expression");
	}
};

std::string GenerateSql(const Select &select) {
	SqlGenerator generator;
	return generator.Render(select, true);
}

} // namespace lumo
