"""A statement's kind comes from DuckDB's parser: comments, several statements, a WITH clause before a write,
PREPARE/EXECUTE, MERGE, TRUNCATE and quoted or qualified names are each read as DuckDB runs them."""
import pytest

from dovra_duckdb import proxy_classify as classify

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
