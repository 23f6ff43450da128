"""Concept behaviour that rests on the statement pipeline: union collision counting and live-column probes."""
import pytest

from dovra_duckdb.column_cache import column_exists
from dovra_duckdb.concept_union import concept_union
from dovra_duckdb.model import Model


@pytest.fixture
def m():
    return Model()


def test_null_member_key_counts_as_a_collision(m):
    # Only an adopted table can hold a NULL key: a created one makes the key its primary key.
    m.con.execute("CREATE TABLE a (id VARCHAR)")
    a, b = m.Concept("A"), m.Concept("B")
    m.con.execute("INSERT INTO a VALUES (NULL)")
    m.con.execute("INSERT INTO b VALUES ('y')")
    with pytest.raises(ValueError, match=r"^concept_union\(A, B\) members have 1 colliding id value\(s\)"):
        concept_union(a, b)


@pytest.mark.parametrize("table, column, expected", [
    ("person", "AGE", True),
    ("PERSON", "age", True),
    ("person", "height", False),
    ("missing", "age", False),
], ids=["column-case", "table-case", "absent-column", "absent-table"])
def test_real_column_exists(m, table, column, expected):
    m.con.execute("CREATE TABLE person (id VARCHAR, Age INTEGER)")
    assert column_exists(m, table, column) is expected
