"""The quote-aware SQL lexer and the statement tests built on it."""
import re

import pytest

from dovra_duckdb.proxy_lexer import (
    _has_comment_or_returning_outside_literals,
    _is_schema_only_ddl,
    _matches_outside_literals,
    _scan_outside_literals,
    _skip_literal,
    _split_sql_tuple,
    _split_statements,
    _split_top_level_commas,
    _split_top_level_where,
    _strip_leading_ctes,
    _unquote_sql_literal,
    _word_at,
)


@pytest.mark.parametrize(
    "sql, i, expected",
    [
        ("'it''s' x", 0, (7, True)),
        ("E'a\\'b' x", 1, (7, True)),
        ("xE'a\\'b' x", 2, (6, True)),  # a word character before E: plain string, closed by the escaped quote
        ("$$it's$$ x", 0, (8, True)),
        ("$tag$a$$b$tag$ x", 0, (14, True)),  # $$ inside a tagged dollar quote is text
        ("$TAG$a$tag$", 0, (11, False)),  # the closing delimiter must match letter case
        ("$1 + 2", 0, None),
        ("'abc", 0, (4, False)),
        ('"a""b" x', 0, (6, True)),
        ("x", 0, None),
    ],
    ids=["doubled-quote", "escape-string", "not-escape-after-word", "dollar", "tagged-dollar", "tag-case",
         "positional-param", "unterminated", "quoted-ident", "no-literal"],
)
def test_skip_literal(sql, i, expected):
    assert _skip_literal(sql, i) == expected


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("CREATE TABLE t (a VARCHAR DEFAULT 'x;y'); INSERT INTO t VALUES ('z')",
         ["CREATE TABLE t (a VARCHAR DEFAULT 'x;y')", " INSERT INTO t VALUES ('z')"]),
        ("a;b;", ["a", "b", ""]),
        ("SELECT $$a;b$$; SELECT 2", ["SELECT $$a;b$$", " SELECT 2"]),
        ("SELECT 'x;", ["SELECT 'x;"]),
        ("f(a;b);c", ["f(a;b)", "c"]),
        (");a;b", [");a;b"]),
        ("SELECT 1 -- c;\nSELECT 2", ["SELECT 1 -- c", "\nSELECT 2"]),
        ("SELECT E'\\';' ; x", ["SELECT E'\\';' ", " x"]),
        ('SELECT "a;b"; x', ['SELECT "a;b"', " x"]),
    ],
    ids=["quoted-default", "trailing", "dollar", "unterminated", "parens", "negative-depth", "comment-splits",
         "escape-string", "quoted-ident"],
)
def test_split_statements(sql, expected):
    assert _split_statements(sql) == expected


@pytest.mark.parametrize(
    "stmt, expected",
    [
        ("(a)", ([(0, 1), (1, 1), (2, 0)], True)),
        (")(", ([(0, -1), (1, 0)], True)),
        ("SELECT 'a", ([(i, 0) for i in range(7)], False)),
        ("SELECT 'a'", ([(i, 0) for i in range(7)], True)),
        ("E'x'y", ([(0, 0), (4, 0)], True)),
    ],
    ids=["parens", "surplus-close", "unterminated", "ends-after-literal", "escape-prefix-has-position"],
)
def test_scan_outside_literals(stmt, expected):
    assert _scan_outside_literals(stmt) == expected


_FROM = re.compile(r"\bfrom\b", re.I)


@pytest.mark.parametrize(
    "stmt, count",
    [
        ("UPDATE t SET note='from me', x=1", 0),
        ("UPDATE t SET a=s.a FROM s", 1),
        ("UPDATE t SET a = $q$ from $q$ FROM s", 1),
        ("UPDATE t SET a='x from y", 1),  # unreadable: every match counts
    ],
    ids=["in-string", "real", "in-dollar", "unterminated"],
)
def test_matches_outside_literals(stmt, count):
    assert len(list(_matches_outside_literals(_FROM, stmt))) == count


@pytest.mark.parametrize(
    "stmt, i, expected",
    [("UPDATE t", 0, True), ("a.update", 2, True), ("xupdate", 1, False), ("update_x", 0, False), ("upd", 0, False)],
    ids=["start", "after-dot", "word-before", "underscore-after", "short-text"],
)
def test_word_at(stmt, i, expected):
    assert _word_at(stmt, i, "update") is expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("", [""]),
        ("a, b", ["a", " b"]),
        ("a,,b", ["a", "", "b"]),
        ("x = 'p,q', y = 2", ["x = 'p,q'", " y = 2"]),
        ("f(a, b), c", ["f(a, b)", " c"]),
        ("$$a,b$$", ["$$a", "b$$"]),  # this family does not know dollar quotes
    ],
    ids=["empty", "two", "empty-piece", "quoted-comma", "nested", "dollar-not-known"],
)
def test_split_top_level_commas(text, expected):
    assert _split_top_level_commas(text) == expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("('a,b', 10)", ["'a,b'", " 10"]),
        ("('c)d', 10)", ["'c)d'", " 10"]),
        ("(list_value(1, 2), 3)", ["list_value(1, 2)", " 3"]),
        ("()", []),
        ("(  )", []),
        ("(1,)", ["1", ""]),
        ("(1, 2), (3, 4)", ["1", " 2"]),
        ("(a", None),
        ("('a, 1)", None),
        ("x (a)", None),
        ("", None),
    ],
    ids=["comma-in-string", "paren-in-string", "nested-call", "empty", "blank", "trailing-comma", "first-tuple",
         "unclosed", "unterminated-string", "not-a-tuple", "empty-text"],
)
def test_split_sql_tuple(text, expected):
    assert _split_sql_tuple(text) == expected


@pytest.mark.parametrize(
    "token, expected",
    [
        ("'it''s'", "it's"),
        ('"a""b"', 'a"b'),
        ("''", ""),
        ("'abc", "'abc"),
        ("'", "'"),
        ("  42 ", "42"),
        ("NULL", "NULL"),
        ("E'x'", "E'x'"),
    ],
    ids=["string", "identifier", "empty", "one-sided", "lone-quote", "number", "null", "escape-string"],
)
def test_unquote_sql_literal(token, expected):
    assert _unquote_sql_literal(token) == expected


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("ALTER TABLE t ADD COLUMN c BIGINT", True),
        ("ALTER TABLE t ADD c BIGINT", True),
        ("ALTER TABLE t$1 ADD COLUMN c$ INT", True),
        ('alter table if exists "T x" add column if not exists "c y" int', True),
        ("   CREATE TABLE IF NOT EXISTS t (id BIGINT)", True),
        ("CREATE OR REPLACE TEMP TABLE t(a INT)", True),
        ("ALTER TABLE t ADD COLUMN c INT; SELECT 1", True),
        ("ALTER TABLE main.t ADD COLUMN c BIGINT", False),
        ("ALTER TABLE t DROP COLUMN c", False),
        ("CREATE TABLE t AS SELECT 1", False),
        ("CREATE GLOBAL TABLE t (x INT)", False),
        ("CREATE VIEW v AS SELECT 1", False),
        ("CREATE TABLE 1t (x INT)", False),
        ("BEGIN", False),
        ('CREATE TABLE "a""b" (x INT)', False),
    ],
    ids=["add-column", "add", "dollar-names", "quoted-if", "create-blanks", "temp", "only-start-counts",
         "qualified", "drop-column", "ctas", "global", "view", "digit-name", "begin", "doubled-quote-name"],
)
def test_is_schema_only_ddl(sql, expected):
    assert _is_schema_only_ddl(sql) is expected


@pytest.mark.parametrize(
    "stmt, expected",
    [
        ("UPDATE t SET x = 1 WHERE note <> '--'", False),
        ("UPDATE t SET x = 1 WHERE note <> 'returning'", False),
        ("UPDATE t SET returning_x = 1", False),
        ("UPDATE t SET x = $$--$$", False),
        ("SELECT a-b, c/d", False),
        ("UPDATE t SET x = 1 -- c", True),
        ("DELETE FROM t /* c */", True),
        ("INSERT INTO t VALUES (1) RETURNING id", True),
        ("UPDATE t SET x = 'a", True),
    ],
    ids=["dashes-in-string", "word-in-string", "longer-name", "dollar", "operators", "line-comment",
         "block-comment", "returning", "unreadable"],
)
def test_has_comment_or_returning(stmt, expected):
    assert _has_comment_or_returning_outside_literals(stmt) is expected


@pytest.mark.parametrize(
    "stmt, expected",
    [
        ("WITH doomed AS (SELECT 1) DELETE FROM t WHERE id IN (SELECT * FROM doomed)",
         "DELETE FROM t WHERE id IN (SELECT * FROM doomed)"),
        ("WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", "INSERT INTO t SELECT * FROM x"),
        ("WITH inserted AS (SELECT 1) UPDATE t SET a = 1", "UPDATE t SET a = 1"),
        ("WITH RECURSIVE r AS (SELECT 1) MERGE INTO t USING r ON true", "MERGE INTO t USING r ON true"),
        ("  with x as (delete from t returning *) select * from x",
         "  with x as (delete from t returning *) select * from x"),
        ("WITH x AS (SELECT 'update') SELECT * FROM x", "WITH x AS (SELECT 'update') SELECT * FROM x"),
        ("WITH x AS (SELECT 'a) DELETE FROM t", "WITH x AS (SELECT 'a) DELETE FROM t"),
        ("   DELETE FROM t", "   DELETE FROM t"),
        ("WITHOUT update", "update"),
    ],
    ids=["delete", "insert", "cte-named-like-dml", "merge", "dml-inside-cte", "word-in-string", "unterminated",
         "no-with", "first-four-letters"],
)
def test_strip_leading_ctes(stmt, expected):
    assert _strip_leading_ctes(stmt) == expected


@pytest.mark.parametrize(
    "stmt, expected",
    [
        ("UPDATE t SET a = ?, b = 'where' WHERE id = ?", ("UPDATE t SET a = ?, b = 'where' ", " id = ?", 1)),
        ("UPDATE t SET a = (SELECT x FROM s WHERE s.k = ?) WHERE id = ?",
         ("UPDATE t SET a = (SELECT x FROM s WHERE s.k = ?) ", " id = ?", 1)),
        ("UPDATE t SET a = 1", ("UPDATE t SET a = 1", None, 0)),
        ("UPDATE t SET a = ? WHERE", ("UPDATE t SET a = ? ", "", 1)),
        ("UPDATE t SET nowhere = 1 WHERE id = 2", ("UPDATE t SET nowhere = 1 ", " id = 2", 0)),
        ("UPDATE t SET a = ?, b = ? where(id = ?)", ("UPDATE t SET a = ?, b = ? ", "(id = ?)", 2)),
        ("UPDATE t SET a = '?' WHERE id=?", ("UPDATE t SET a = '?' ", " id=?", 0)),
        ("UPDATE t SET a = $$?$$ WHERE id=?", ("UPDATE t SET a = $$?$$ ", " id=?", 0)),
        ("UPDATE t SET a = 'x WHERE id = 1", (None, None, 0)),
        ("UPDATE t SET a = 1 WHERE b = 'x", ("UPDATE t SET a = 1 ", " b = 'x", 0)),
        ("where x", ("", " x", 0)),
    ],
    ids=["string-where", "subquery-where", "no-where", "empty-predicate", "word-part", "paren-predicate",
         "quoted-mark", "dollar-mark", "unreadable", "literal-after-keyword", "leading-keyword"],
)
def test_split_top_level_where(stmt, expected):
    assert _split_top_level_where(stmt) == expected
