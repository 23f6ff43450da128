"""A statement's kind comes from DuckDB's parser: comments, several statements, a WITH clause before a write,
PREPARE/EXECUTE, MERGE, TRUNCATE and quoted or qualified names are each read as DuckDB runs them. A one-row INSERT of
plain literals is kept by its shape, and no other text is."""
import pytest

from dovra_duckdb import proxy_classify as classify
from dovra_duckdb.proxy_statements import literal_shape

# (text, writes rows, only reads)
CASES = [
    ("SELECT 1", False, True),
    ("SELECT 1 -- ; INSERT INTO t VALUES (1)", False, True),
    ("SELECT 'a; DELETE FROM t'", False, True),
    ("/* note */ INSERT INTO t VALUES (1)", True, False),
    ("-- note\nINSERT INTO t VALUES (1)", True, False),
    ("SELECT 1; INSERT INTO t VALUES (2)", True, False),
    ("PREPARE p AS INSERT INTO t VALUES ($1)", False, True),
    ("EXECUTE p(3)", True, False),
    ("WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", True, False),
    ("MERGE INTO t USING (SELECT 1 AS a) s ON t.a = s.a WHEN NOT MATCHED THEN INSERT VALUES (s.a)", True, False),
    ("TRUNCATE t", True, False),
    ('INSERT INTO "main"."t" VALUES (1)', True, False),
    ("INSERT OR REPLACE INTO t VALUES (1)", True, False),
    ("COPY t FROM 'x.csv'", True, False),
    ("CREATE TABLE u (a INTEGER)", False, False),
    ("BEGIN", False, False),
    ("not sql at all (((", True, False),
]


@pytest.mark.parametrize("text, writes, reads", CASES)
def test_the_parser_tells_a_statement_kind(text, writes, reads):
    assert classify.writes_rows(text) is writes
    assert classify.only_reads(text) is reads


def test_each_statement_of_a_text_is_given_in_order():
    got = classify.statements("/* a */ SELECT 1; UPDATE t SET a = 2; DELETE FROM t")
    assert [s.kind for s in got] == ["select", "update", "delete"]
    assert classify.statements("SELECT (") is None


SHAPES = [
    ("INSERT INTO untracked VALUES (12, 1)", "INSERT INTO untracked VALUES (?, ?)"),
    ("  insert into t values ('a,b', -1.5e3, NULL, ?, true);", "insert into t values (?, ?, ?, ?, ?)"),
    ('INSERT INTO "t2" VALUES (.5)', 'INSERT INTO "t2" VALUES (?)'),
    ("INSERT INTO t VALUES (1, 2); DROP TABLE x", None),  # two statements
    ("INSERT INTO t VALUES ('lumo_x', 1)", None),  # the name of an extension call
    ("INSERT INTO t (a) VALUES (1)", None),  # a column list
    ("INSERT INTO t VALUES (1), (2)", None),  # two rows
    ('INSERT INTO "w e" VALUES (1)', None),
    ("INSERT INTO t VALUES (1 + 2)", None),  # an expression
    ("INSERT INTO t VALUES ('it''s')", None),  # a quote inside a string
    ("INSERT INTO t VALUES (E'x', 1)", None),
    ("INSERT INTO t VALUES ($1)", None),
    ("INSERT INTO t VALUES (1) RETURNING *", None),
    ("/* note */ INSERT INTO t VALUES (1)", None),
    ("INSERT OR REPLACE INTO t VALUES (1)", None),
    ("SELECT 1", None),
]


@pytest.mark.parametrize("text, shape", SHAPES)
def test_a_one_row_insert_of_plain_literals_is_kept_by_its_shape(text, shape):
    assert literal_shape(text) == shape
