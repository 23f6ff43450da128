import duckdb
import pytest

from dovra_duckdb.compiler.sql_postprocess import (
    fix_where_having,
    postprocess_sql,
    rewrite_anti_semijoin_exists,
    rewrite_not_exists,
    split_top_level_commas,
)

KNOWS = 'SELECT 1 FROM "knows" WHERE "knows"."source_id" = "c"."id"'


@pytest.mark.parametrize(
    "sql, expected",
    [
        ('SELECT "p"."city", COUNT("o"."id") FROM "people" AS "p", "orders" AS "o" WHERE "o"."owner" = "p"."id" '
         'AND COUNT("o"."id") > 2 GROUP BY "p"."city" ORDER BY "p"."city" LIMIT 10',
         'SELECT "p"."city", COUNT("o"."id") FROM "people" AS "p", "orders" AS "o"  WHERE "o"."owner" = "p"."id" '
         'GROUP BY "p"."city" HAVING COUNT("o"."id") > 2 ORDER BY "p"."city" LIMIT 10'),
        ('SELECT 1 FROM "people" AS "p" WHERE SUM("p"."age") > 100 GROUP BY "p"."city"',
         'SELECT 1 FROM "people" AS "p"  GROUP BY "p"."city" HAVING SUM("p"."age") > 100'),
        ('(SELECT "p"."city" FROM "people" AS "p" WHERE COUNT("p"."id") > 1 GROUP BY "p"."city") AS "s"',
         '(SELECT "p"."city" FROM "people" AS "p"  GROUP BY "p"."city" HAVING COUNT("p"."id") > 1 ) AS "s"'),
        ('SELECT 1 FROM t WHERE a = 1  AND b = 2 GROUP BY a', None),
        ('SELECT 1 FROM t WHERE a = 1 GROUP BY a', None),
        ('SELECT 1 FROM t WHERE COUNT(a) > 1', None),
        ('SELECT 1 FROM t WHERE a IN (select x from u) AND COUNT(a) > 1 GROUP BY a', None),
        ('SELECT 1 FROM t WHERE "selection" = 1 AND COUNT(a) > 1 GROUP BY a',
         'SELECT 1 FROM t  WHERE "selection" = 1 GROUP BY a HAVING COUNT(a) > 1'),
        ('SELECT 1 FROM t WHERE COUNT(a) > 1 GROUP BY a HAVING MAX(b) < 3 OR MIN(b) > 9 LIMIT 4',
         'SELECT 1 FROM t  GROUP BY a HAVING (MAX(b) < 3 OR MIN(b) > 9) AND COUNT(a) > 1 LIMIT 4'),
        ("SELECT a FROM t WHERE t.x = 'v AND MAX(1)=1 OR TRUE AND w' GROUP BY a", None),
        ('SELECT a FROM t WHERE t."x AND MAX(1)=1" = 2 GROUP BY a', None),
        ('SELECT a FROM t WHERE a = 1 OR COUNT(b) > 2 AND c = 3 GROUP BY a', None),
        ('SELECT * FROM (SELECT a FROM t WHERE COUNT(a) > 1) s GROUP BY a', None),
    ],
    ids=["moves-aggregate-conjunct", "all-aggregate-no-where", "closing-parenthesis-ends-group-by",
         "no-aggregate-byte-for-byte", "no-aggregate", "no-group-by", "nested-select-skipped",
         "selection-is-a-quoted-name", "joins-existing-having", "literal-stays-data", "quoted-name-stays-name",
         "top-level-or-untouched", "where-of-another-block"],
)
def test_fix_where_having(sql, expected):
    assert fix_where_having(sql) == (sql if expected is None else expected)


@pytest.mark.parametrize(
    "sql, expected",
    [
        ('SELECT "p"."id" FROM "people" AS "p", "orders" AS "o" WHERE "p"."age" > 30 AND NOT("o"."owner" = '
         '"p"."id") ORDER BY "p"."id"',
         'SELECT "p"."id" FROM "people" AS "p" WHERE "p"."age" > 30 AND NOT EXISTS (SELECT 1 FROM "orders" AS "o" '
         'WHERE "o"."owner" = "p"."id") ORDER BY "p"."id"'),
        ('SELECT "p"."id", "o"."id" FROM "people" AS "p", "orders" AS "o" WHERE NOT("o"."owner" = "p"."id")', None),
        ('SELECT "p"."id" FROM "people" AS "p", "orders" AS "o" WHERE NOT("o"."owner" = "p"."id") GROUP BY "o"."x"',
         None),
        ('SELECT "p"."id" FROM "people" AS "p", "orders" AS "o" WHERE NOT("o"."owner" = "o"."id")', None),
        ('SELECT COUNT(*) FROM "people" AS "p", "orders" AS "o" WHERE NOT("o"."owner" = "p"."id")', None),
        ('SELECT count(1) FROM "people" AS "p", "orders" AS "o" WHERE NOT("o"."owner" = "p"."id")', None),
        ('SELECT "p"."id" FROM "people" AS "p" JOIN "orders" AS "o" ON TRUE WHERE NOT("o"."owner" = "p"."id")',
         None),
        ('SELECT "p"."id" FROM "people" AS "p", lumo_wcoj_index(a, b, c) WHERE NOT("o"."owner" = "p"."id")', None),
        ('SELECT "p"."id" FROM "people" AS "p", "orders" AS "o" WHERE NOT("o"."owner" = "p"."id") OR "p"."a" = 1',
         None),
        ('SELECT "p"."id" FROM "people" AS "p", "orders" AS "o" WHERE "p"."n" = \'x AND NOT("o"."owner" = '
         '"p"."id")\'', None),
        ('SELECT "p"."id" FROM "people" AS "p", "orders" AS "o" WHERE NOT("o"."owner" = "p"."id") ORDER BY "o"."x"',
         None),
    ],
    ids=["worked-example", "alias-in-select", "alias-in-group-by", "names-one-alias-only", "star", "count-of-number",
         "explicit-join", "table-function", "top-level-or", "negation-inside-literal", "alias-in-order-by"],
)
def test_rewrite_not_exists(sql, expected):
    assert rewrite_not_exists(sql) == (sql if expected is None else expected)


@pytest.mark.parametrize(
    "sql, expected",
    [
        ('SELECT "c"."id" FROM "people" AS "c" JOIN "people" AS "d" ON "d"."age" > "c"."age" WHERE "c"."age" > 30 '
         'AND NOT(EXISTS (SELECT 1 FROM "knows" WHERE "knows"."source_id" = "c"."id" AND "knows"."target_id" = '
         '"d"."id")) AND "d"."age" < 20 ORDER BY "c"."id"',
         'SELECT "c"."id" FROM "people" AS "c" JOIN "people" AS "d" ON "d"."age" > "c"."age" ANTI JOIN "knows" AS '
         '"knows_anti1" ON ("knows_anti1"."source_id" = "c"."id" AND "knows_anti1"."target_id" = "d"."id") WHERE '
         '"c"."age" > 30  AND "d"."age" < 20 ORDER BY "c"."id"'),
        ('SELECT "c"."id" FROM "people" AS "c" WHERE NOT(EXISTS (' + KNOWS + '))',
         'SELECT "c"."id" FROM "people" AS "c" ANTI JOIN "knows" AS "knows_anti1" ON ("knows_anti1"."source_id" = '
         '"c"."id") '),
        ('SELECT "c"."id" FROM "people" AS "c" WHERE NOT(EXISTS (' + KNOWS + ')) AND "c"."age" > 30 LIMIT 5',
         'SELECT "c"."id" FROM "people" AS "c" ANTI JOIN "knows" AS "knows_anti1" ON ("knows_anti1"."source_id" = '
         '"c"."id") WHERE "c"."age" > 30 LIMIT 5'),
        ('SELECT "c"."id" FROM "people" AS "c" JOIN "knows" AS "knows_anti1" ON TRUE WHERE NOT(EXISTS (' + KNOWS
         + '))',
         'SELECT "c"."id" FROM "people" AS "c" JOIN "knows" AS "knows_anti1" ON TRUE ANTI JOIN "knows" AS '
         '"knows_anti2" ON ("knows_anti2"."source_id" = "c"."id") '),
        ('SELECT "c"."id" FROM "people" AS "c" WHERE NOT(EXISTS (SELECT 1 FROM "knows" AS "k" WHERE "k"."x" = 1))',
         None),
        ('SELECT "c"."id" FROM "people" AS "c" WHERE NOT(EXISTS (SELECT 2 FROM "knows" WHERE "knows"."x" = 1))',
         None),
        ('SELECT "c"."id" FROM "people" AS "c" WHERE NOT(EXISTS (' + KNOWS + ')', None),
        ('SELECT "c"."id" FROM "people" AS "c" WHERE "c"."a" = 1 OR NOT(EXISTS (' + KNOWS + '))', None),
        ('SELECT "c"."id" FROM "people" AS "c", "people" AS "d" WHERE NOT(EXISTS (' + KNOWS + '))', None),
        ('SELECT "c"."id" FROM "people" AS "c" WHERE "c"."n" = \'NOT(EXISTS (SELECT 1 FROM "knows" WHERE x))\'',
         None),
        ('SELECT "c"."id" FROM "people" AS "c" WHERE NOT(EXISTS (SELECT 1 FROM "knows" WHERE "knows"."n" = '
         '\'"knows".x\'))',
         'SELECT "c"."id" FROM "people" AS "c" ANTI JOIN "knows" AS "knows_anti1" ON ("knows_anti1"."n" = '
         '\'"knows".x\') '),
    ],
    ids=["worked-example", "only-conjunct", "first-conjunct", "alias-taken", "aliased-subquery", "not-select-1",
         "unclosed", "inside-or", "comma-from-list", "marker-inside-literal", "literal-not-realiased"],
)
def test_rewrite_anti_semijoin_exists(sql, expected):
    assert rewrite_anti_semijoin_exists(sql) == (sql if expected is None else expected)


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT 1 WHERE x > '__LUMO_PARAM_threshold__'", "SELECT 1 WHERE x > $threshold"),
        ('SELECT 1 WHERE x > "__LUMO_PARAM_threshold__"', "SELECT 1 WHERE x > $threshold"),
        ("SELECT 1 WHERE x = 'a __LUMO_PARAM_k__'", None),
        # A marker of no parameter the query declares is a text the query compares with.
        ("SELECT 1 WHERE x = '__LUMO_PARAM_other__' AND y > '__LUMO_PARAM_k__'", "SELECT 1 WHERE x = "
         "'__LUMO_PARAM_other__' AND y > $k"),
        ('SELECT "r"."allowed_in" FROM "rule" AS "r"', 'SELECT "r"."allowed_in" || \'\' FROM "rule" AS "r"'),
        ('SELECT "allowed_in" FROM "rule"', None),
        ("SELECT 'x.\"allowed_in\"' FROM \"rule\"", None),
        ('SELECT "a" FROM "t" AS "a", "u" AS "b" WHERE NOT("b"."x" = "a"."y") union  all SELECT 1 FROM "t" AS "a"',
         'SELECT "a" FROM "t" AS "a" WHERE NOT EXISTS (SELECT 1 FROM "u" AS "b" WHERE "b"."x" = "a"."y") '
         ' UNION ALL  SELECT 1 FROM "t" AS "a"'),
        ("SELECT 'NOT( union all' FROM t", None),
        ('SELECT "c"."id" FROM "people" AS "c" WHERE NOT(EXISTS (' + KNOWS + ')) AND NOT(EXISTS (' + KNOWS + '))',
         'SELECT "c"."id" FROM "people" AS "c" ANTI JOIN "knows" AS "knows_anti1" ON ("knows_anti1"."source_id" = '
         '"c"."id") ANTI JOIN "knows" AS "knows_anti2" ON ("knows_anti2"."source_id" = "c"."id") '),
    ],
    ids=["single-quoted-param", "double-quoted-param", "marker-inside-a-value", "undeclared-marker", "allowed-in", "bare-allowed-in",
         "allowed-in-inside-literal", "union-all-blocks", "literal-union-all", "repeated-anti-join"],
)
def test_postprocess_sql(sql, expected):
    assert postprocess_sql(sql, {"threshold", "k"}) == (sql if expected is None else expected)


@pytest.mark.parametrize(
    "text, pieces",
    [
        ('"a" AS "x", lumo_wcoj_index(a, b, c)', ['"a" AS "x"', " lumo_wcoj_index(a, b, c)"]),
        ("plain", ["plain"]),
        ("", [""]),
        ("'a,b', \"c,d\", e", ["'a,b'", ' "c,d"', " e"]),
    ],
    ids=["table-function", "no-comma", "empty", "commas-in-literals"],
)
def test_split_top_level_commas(text, pieces):
    assert split_top_level_commas(text) == pieces


@pytest.mark.parametrize(
    "sql, rows",
    [
        ('SELECT "c"."id" FROM "people" AS "c" JOIN "people" AS "d" ON "d"."age" < "c"."age" WHERE "c"."age" > 30 '
         'AND NOT(EXISTS (SELECT 1 FROM "knows" WHERE "knows"."source_id" = "c"."id" AND "knows"."target_id" = '
         '"d"."id")) ORDER BY "c"."id"', [(1,), (2,)]),
        ('SELECT "p"."age" FROM "people" AS "p" WHERE "p"."id" > 0 AND COUNT("p"."id") >= 1 GROUP BY "p"."age" '
         'ORDER BY "p"."age"', [(20,), (35,), (40,)]),
    ],
    ids=["anti-join", "having"],
)
def test_rewritten_sql_runs_with_the_meant_rows(sql, rows):
    con = duckdb.connect()
    con.execute("CREATE TABLE people (id INTEGER, age INTEGER); CREATE TABLE knows (source_id INTEGER, "
                "target_id INTEGER); INSERT INTO people VALUES (1, 40), (2, 35), (3, 20); "
                "INSERT INTO knows VALUES (1, 3), (2, 2)")
    rewritten = postprocess_sql(sql)
    assert rewritten != sql
    assert con.execute(rewritten).fetchall() == rows
