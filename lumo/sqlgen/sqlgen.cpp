// lumo: renders the IR to DuckDB SQL. Aliases are the binder's (already unique), so equal IR gives equal text.
#include "lumo/sqlgen/sqlgen.hpp"

#include "lumo/common/error.hpp"
#include "lumo/common/sql_text.hpp"

namespace lumo {

using namespace ir;

// Turns a Select tree into SQL text by recursive concatenation: Render lays out the clauses of one
// select, RenderExpr writes one expression, and they call each other for subqueries and derived
// tables. The stack of selects being rendered is their shared state; through it a column
// reference, given as a depth and a source index, finds its alias. GenerateSql puts shared selects
// and tables in a WITH clause ahead of the main select, while GenerateNestedSql returns the bare
// select for embedding.
class SqlGenerator {
public:
	std::string Render(const Select &select, bool top_level) {
		// A set operation returns before a scope is pushed, so column depths counted inside a
		// member must skip it.
		if (!select.members.empty()) {
			return RenderSetOperation(select, top_level);
		}
		// Pushed before any clause is rendered and popped after the last, so everything nested in
		// this select, derived tables included, sees it at depth 1. An exception skips the pop,
		// which does no harm as long as the generator is then discarded.
		scopes.push_back(&select);
		std::string sql = "SELECT ";
		// DISTINCT ON wins when both forms are set.
		if (!select.distinct_on.empty()) {
			sql += "DISTINCT ON (";
			for (size_t i = 0; i < select.distinct_on.size(); i++) {
				sql += (i ? ", " : "") + RenderExpr(*select.distinct_on[i]);
			}
			sql += ") ";
		} else if (select.distinct) {
			sql += "DISTINCT ";
		}
		for (size_t i = 0; i < select.projections.size(); i++) {
			auto &p = select.projections[i];
			sql += (i ? ", " : "") + RenderExpr(*p.expr);
			if (p.has_alias) {
				sql += " AS " + QuoteIdent(p.alias);
			}
		}
		// SQL needs a select item, so an empty list becomes SELECT 1, which keeps the row count
		// and suits EXISTS.
		if (select.projections.empty()) {
			sql += "1";
		}
		if (!select.sources.empty()) {
			sql += top_level ? " FROM " : " from ";
			for (size_t i = 0; i < select.sources.size(); i++) {
				auto &src = select.sources[i];
				// The first source has to be of type FROM; another type would put its join keyword
				// straight after FROM.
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
				// A derived select takes precedence over derived SQL text, and that over a table
				// name. The derived text is inserted unchanged.
				if (src.derived_select) {
					sql += "(" + Render(*src.derived_select, false) + ") AS " + QuoteIdent(src.alias);
				} else if (!src.derived_sql.empty()) {
					sql += "(" + src.derived_sql + ") AS " + QuoteIdent(src.alias);
				} else {
					sql += QuoteIdent(src.table) + " AS " + QuoteIdent(src.alias);
				}
				if (src.join == JoinType::INNER || src.join == JoinType::LEFT) {
					// These joins need a condition; without one, TRUE pairs every left row with
					// every right row.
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
		if (!select.qualify.empty()) {
			sql += " QUALIFY " + JoinConditions(select.qualify);
		}
		sql += RenderOrderAndLimit(select);
		scopes.pop_back();
		return sql;
	}

private:
	// Innermost select last. The pointers do not own, so the tree must stay alive while it is
	// rendered.
	std::vector<const Select *> scopes;

	std::string RenderOrderAndLimit(const Select &select) {
		std::string sql;
		if (!select.order_by.empty()) {
			sql += " ORDER BY " + RenderOrder(select.order_by);
		}
		if (!select.limit.empty()) {
			sql += " LIMIT " + select.limit;
		}
		return sql;
	}

	std::string RenderOrder(const std::vector<OrderKey> &keys) {
		std::string sql;
		for (size_t i = 0; i < keys.size(); i++) {
			// A missing value sorts as the greatest: after every value ascending, before every value descending.
			auto nulls = keys[i].never_null ? "" : (keys[i].descending ? " NULLS FIRST" : " NULLS LAST");
			// The null order is spelled out because DuckDB's default depends on a setting. A
			// descending key x gives `x DESC NULLS FIRST`, or just `x DESC` when it is never null.
			sql += (i ? ", " : "") + RenderExpr(*keys[i].expr) + (keys[i].descending ? " DESC" : " ASC") + nulls;
		}
		return sql;
	}

	// Members are wrapped as derived tables, so each keeps its own ORDER BY/LIMIT and the text still begins with
	// "SELECT ". Column names come from the first member.
	std::string RenderSetOperation(const Select &select, bool top_level) {
		std::string sql = "SELECT * FROM (";
		for (size_t i = 0; i < select.members.size(); i++) {
			if (i) {
				sql += " " + select.set_operator + " ";
			}
			// Members A and B under UNION ALL become `SELECT * FROM (SELECT * from (A) UNION ALL
			// SELECT * from (B))`. The same operator stands between all members, so three under
			// EXCEPT group from the left.
			sql += "SELECT * from (" + Render(*select.members[i], false) + ")";
		}
		sql += ")";
		// The search finds the wrapper's own keyword at position 8, ahead of any member text, so
		// the members are not altered.
		if (!top_level) {
			// a nested select writes its from keyword in lower case
			sql.replace(sql.find(" FROM ("), 7, " from (");
		}
		return sql;
	}

	// Callers test for an empty list first, since it would leave a bare WHERE, HAVING or QUALIFY.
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
		case ExprType::SUBQUERY:
		case ExprType::GROUPING:
		case ExprType::AGGREGATE:
			return RenderExpr(e);
		// Types not listed above get parentheses, so a new one is grouped correctly by default: a
		// sum compared with b comes out as `(a + 1) > b`.
		default:
			return "(" + RenderExpr(e) + ")";
		}
	}

	std::string RenderColumn(const Expr &e) {
		if (e.outer >= scopes.size()) {
			ThrowInvalid("internal error: column reference to an enclosing query that does not exist");
		}
		// Depth 0 is the select being rendered and 1 the one around it: with three scopes, depth 1
		// gives index 3 - 1 - 1 = 1. The check above keeps this subtraction from wrapping.
		auto &select = *scopes[scopes.size() - 1 - e.outer];
		if (e.source >= select.sources.size()) {
			ThrowInvalid("internal error: column reference to a missing source");
		}
		return QuoteIdent(select.sources[e.source].alias) + "." + QuoteIdent(e.column);
	}

	// `from` skips leading arguments: IN_LIST passes 1 because its first argument is the tested
	// operand. Items need no parentheses, as commas separate them.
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
			// With no operands the neutral value is written, so the surrounding condition stays
			// valid and keeps its meaning.
			return sql.empty() ? (e.type == ExprType::AND ? "TRUE" : "FALSE") : sql;
		}
		case ExprType::NOT:
			return "NOT " + Wrap(*e.args[0]);
		case ExprType::IS_NOT_NULL:
			return Wrap(*e.args[0]) + " IS NOT NULL";
		case ExprType::IN_LIST:
			// One argument means the operand alone, with no list items. It is not rendered, so
			// even a NULL operand gives TRUE or FALSE, as SQL defines for an empty set.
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
			// For a cast, `negated` selects TRY_CAST, which yields NULL where CAST would raise an
			// error.
			return (e.negated ? "TRY_CAST(" : "CAST(") + RenderExpr(*e.args[0]) + " AS " + e.text + ")";
		case ExprType::EXISTS:
			return std::string(e.negated ? "NOT EXISTS (" : "EXISTS (") + Render(*e.subquery, false) + ")";
		case ExprType::IN_SUBQUERY:
			return Wrap(*e.args[0]) + (e.negated ? " NOT IN (" : " IN (") + Render(*e.subquery, false) + ")";
		case ExprType::SUBQUERY:
			return "(" + Render(*e.subquery, false) + ")";
		case ExprType::GROUPING:
			return e.text + "(" + RenderList(e.args, 0) + ")";
		case ExprType::CASE_WHEN:
			// Takes exactly a condition and a value; rows that fail the condition give NULL.
			return "CASE WHEN " + RenderExpr(*e.args[0]) + " THEN " + RenderExpr(*e.args[1]) + " ELSE NULL END";
		case ExprType::AGGREGATE: {
			std::string sql = e.text + "(" + (e.distinct ? "DISTINCT " : "") + RenderList(e.args, 0) + ")";
			if (e.filter) {
				sql += " FILTER (WHERE " + RenderExpr(*e.filter) + ")";
			}
			return sql;
		}
		case ExprType::WINDOW: {
			std::string sql = e.text + "(" + (e.distinct ? "DISTINCT " : "") + RenderList(e.args, 0) + ")";
			if (e.filter) {
				sql += " FILTER (WHERE " + RenderExpr(*e.filter) + ")";
			}
			sql += " OVER (";
			// Built apart so that spaces appear only between parts that exist; with none the
			// result is `OVER ()`. Partition, order and frame must keep this sequence, and the
			// frame text brings its own keywords.
			std::string inner;
			if (!e.partition.empty()) {
				inner += "PARTITION BY " + RenderList(e.partition, 0);
			}
			if (!e.order.empty()) {
				inner += (inner.empty() ? "" : " ") + std::string("ORDER BY ") + RenderOrder(e.order);
			}
			if (!e.frame.empty()) {
				inner += (inner.empty() ? "" : " ") + e.frame;
			}
			return sql + inner + ")";
		}
		}
		ThrowInvalid("internal error: unknown IR expression");
	}
};

std::string GenerateSql(const Select &select) {
	SqlGenerator generator;
	std::string with;
	// Rendered with no enclosing scope, so a shared select that refers to an outer query throws.
	// Each entry may use names defined before it, which lets shared tables read shared selects but
	// not the reverse. MATERIALIZED has DuckDB compute each one once.
	for (auto &shared : select.shared_selects) {
		with += (with.empty() ? "WITH " : ", ") + QuoteIdent(shared.first) + " AS MATERIALIZED (" +
		        generator.Render(*shared.second, false) + ")";
	}
	for (auto &shared : select.shared_tables) {
		with += (with.empty() ? "WITH " : ", ") + QuoteIdent(shared.first) + " AS MATERIALIZED (" + shared.second + ")";
	}
	return (with.empty() ? "" : with + " ") + generator.Render(select, true);
}

// Writes no WITH clause, so any shared name the select reads must be defined by the text around
// it.
std::string GenerateNestedSql(const Select &select) {
	SqlGenerator generator;
	return generator.Render(select, false);
}

} // namespace lumo
