//===----------------------------------------------------------------------===//
// lumo: the typed intermediate form
//
// A select-shaped tree: sources with their joins, filters, projections, grouping, having, ordering and limit, over
// scalar expressions whose column references point at sources by index. The binder builds it; passes rewrite it;
// sqlgen/ renders it and is the only code that writes SQL text.
//===----------------------------------------------------------------------===//
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumo {
namespace ir {

struct Select;
struct Expr;

struct OrderKey {
	std::unique_ptr<Expr> expr;
	bool descending = false;
	//! The key is never missing: written without a place for missing values.
	bool never_null = false;
};

enum class ExprType {
	COLUMN,      //!< source.column
	CONSTANT,    //!< checked SQL text of a constant (text holds it)
	COMPARISON,  //!< args[0] text args[1]; text is one of = != < <= > >=
	ARITHMETIC,  //!< args[0] text args[1]; text is one of + - * /
	AND,         //!< all args
	OR,          //!< any arg
	NOT,         //!< NOT args[0]
	IS_NOT_NULL, //!< args[0] IS NOT NULL
	IN_LIST,     //!< args[0] [NOT] IN (args[1..]); `negated` for NOT IN
	COALESCE,    //!< COALESCE(args...)
	FUNCTION,    //!< text(args...), text already checked against the allowed names
	CAST,        //!< CAST(args[0] AS text), text a checked type name; `negated` for TRY_CAST
	EXISTS,      //!< [NOT] EXISTS (subquery)
	IN_SUBQUERY, //!< args[0] [NOT] IN (subquery)
	STAR,        //!< * (COUNT(*))
	AGGREGATE,   //!< text([DISTINCT] args) [FILTER (WHERE filter)]
	WINDOW,      //!< text(args) OVER (PARTITION BY partition ORDER BY order frame); `distinct` allowed
	SUBQUERY,    //!< (subquery), a scalar subquery
	GROUPING,    //!< text(args) for grouping / grouping_id
	CASE_WHEN,   //!< CASE WHEN args[0] THEN args[1] ELSE NULL END
};

struct Expr {
	ExprType type = ExprType::CONSTANT;
	std::string text;
	size_t source = 0;
	//! COLUMN: how many selects out the source lives (0: this select; 1: the enclosing one, for correlation).
	size_t outer = 0;
	std::string column;
	bool negated = false;
	//! AGGREGATE / WINDOW: DISTINCT over the arguments.
	bool distinct = false;
	//! AGGREGATE: a count of the entities of source `source`, written COUNT(DISTINCT key); a pass may count rows.
	bool entity_count = false;
	std::vector<std::unique_ptr<Expr>> args;
	std::unique_ptr<Select> subquery;
	//! AGGREGATE: FILTER (WHERE filter).
	std::unique_ptr<Expr> filter;
	//! WINDOW: the window.
	std::vector<std::unique_ptr<Expr>> partition;
	std::vector<OrderKey> order;
	std::string frame;

	static std::unique_ptr<Expr> Column(size_t source, std::string column);
	static std::unique_ptr<Expr> Constant(std::string sql);
	static std::unique_ptr<Expr> Make(ExprType type, std::string text, std::unique_ptr<Expr> a = nullptr,
	                                  std::unique_ptr<Expr> b = nullptr);
	//! A subquery expression: SUBQUERY (scalar), EXISTS or IN_SUBQUERY.
	static std::unique_ptr<Expr> Wrap(ExprType type, std::unique_ptr<Select> subquery, bool negated = false);
	std::unique_ptr<Expr> Copy() const;
};

enum class JoinType { FROM, CROSS, INNER, LEFT };

struct Source {
	//! The SQL alias, unique within the query without regard to case.
	std::string alias;
	//! A physical table or view, or a derived table when `derived_sql` is set.
	std::string table;
	std::string derived_sql;
	//! A derived table given as a select of this query (it may read the enclosing queries' columns).
	std::unique_ptr<Select> derived_select;
	JoinType join = JoinType::FROM;
	std::unique_ptr<Expr> on;
	//! A concept's own table: its key columns, and what DuckDB's constraints say of them.
	std::vector<std::string> key_columns;
	bool key_unique = false;
	bool key_not_null = false;
	//! A derived table's columns that hold only keys of a stored table, never NULL: per column, that table and its
	//! key column (a graph relation's node columns hold the keys its node rows were read from).
	struct KeysOf {
		std::string column;
		std::string table;
		std::string key;
	};
	std::vector<KeysOf> keys_of;

	Source Copy() const;
};

struct Projection {
	std::unique_ptr<Expr> expr;
	std::string alias;
	bool has_alias = false;
};

struct Select {
	bool distinct = false;
	//! DISTINCT ON (distinct_on): one row per distinct value of these, which need not all be projected.
	std::vector<std::unique_ptr<Expr>> distinct_on;
	std::vector<Source> sources;
	std::vector<std::unique_ptr<Expr>> where;
	std::vector<Projection> projections;
	std::vector<std::unique_ptr<Expr>> group_by;
	bool rollup = false;
	std::vector<std::unique_ptr<Expr>> having;
	std::vector<std::unique_ptr<Expr>> qualify;
	std::vector<OrderKey> order_by;
	//! Checked SQL text of the limit, or empty for none.
	std::string limit;
	//! A set operation: `text` of the operator ("UNION", "UNION ALL", ...) over `members`, left to right.
	std::string set_operator;
	std::vector<std::unique_ptr<Select>> members;
	//! The outermost select only: tables that several reads share, each computed once, written as
	//! WITH "name" AS MATERIALIZED (sql) before the select; sources read them by name.
	std::vector<std::pair<std::string, std::string>> shared_tables;
	//! The outermost select only: selects of this query that several reads share, each computed once, written as
	//! WITH "name" AS MATERIALIZED (select) before the shared tables; they read no select around them.
	std::vector<std::pair<std::string, std::unique_ptr<Select>>> shared_selects;

	std::unique_ptr<Select> Copy() const;
};

//! Whether two expressions are the same tree (the same SQL once rendered).
bool SameExpr(const Expr &a, const Expr &b);
//! Whether two selects are the same tree, their first `projections` projections compared (all when SIZE_MAX).
bool SameSelect(const Select &a, const Select &b, size_t projections = static_cast<size_t>(-1));
//! Whether `e` holds an expression of `type` at its own select's level: itself, its arguments, an aggregate's
//! filter, a window's partition and ordering; never inside a subquery, which is a select of its own.
bool HoldsOwn(const Expr &e, ExprType type);
//! Whether `e` holds an aggregate (or a grouping test) of its own select, as HoldsOwn looks.
bool HoldsOwnAggregate(const Expr &e);
//! Moves the conjuncts of `e` (ANDs taken apart at any depth) to the end of `out`.
void TakeConjuncts(std::unique_ptr<Expr> e, std::vector<std::unique_ptr<Expr>> &out);
//! Whether `name` is a string predicate (LIKE and its kin) that is NULL whenever an argument is.
bool NullStrictPredicate(const std::string &name);
//! Whether `e` is NULL on every row where source `source` of its own select joined none (all its columns NULL): one
//! of that source's columns, or a comparison, NOT, non-empty IN list or NullStrictPredicate over such a value.
bool NullWithoutRow(const Expr &e, size_t source);
//! Whether `e` is built only of columns that `column` accepts tested against constants whose type DuckDB settles when
//! it binds the query (a string, a typed date or timestamp, a truth value, NULL): comparisons, IN lists, IS NOT NULL
//! and NullStrictPredicate calls, under NOT, AND and OR. Such a condition cannot fail on any row it is computed on.
//! With `plain_number`, a column it accepts may also be compared with a number, or with another such column: widening
//! plain numbers never fails.
bool ColumnsTestedAgainstConstants(const Expr &e, const std::function<bool(const Expr &)> &column,
                                   const std::function<bool(const Expr &)> &plain_number = nullptr);
//! Whether `e`, as a condition, is never true on such a row: a value NullWithoutRow, an IS NOT NULL of one, a
//! conjunction with such a part, a disjunction of such arms.
bool NeverTrueWithoutRow(const Expr &e, size_t source);

} // namespace ir
} // namespace lumo
