"""fivm_bulk_load: the one set-based propagate statement, and its refusals before anything propagates."""
import duckdb
import pytest

from dovra_duckdb import fivm_bulk_load


class Recorder:
    """A DuckDB connection that keeps the text of every statement it runs."""

    def __init__(self, con):
        self.con, self.statements = con, []

    def execute(self, sql):
        self.statements.append(sql)
        return self.con.execute(sql)


@pytest.fixture
def con():
    raw = duckdb.connect()
    raw.execute("CREATE TABLE \"it's\" (src INTEGER, dst INTEGER, w DOUBLE)")
    raw.execute("CREATE TABLE empty (a INTEGER)")
    raw.execute("""CREATE MACRO lumo_fivm_propagate(v, t, m, r, p) AS list_aggregate(r, 'string_agg', '|') || p""")
    return Recorder(raw)


def test_statement_names_every_column_and_the_payload(con):
    con.con.execute("""INSERT INTO "it's" VALUES (1, 2, 0.5), (2, 3, 1.5)""")
    assert fivm_bulk_load(con, "re'ach", "it's", payload_column="W") == 2
    assert con.statements[-1] == (
        """SELECT lumo_fivm_propagate('re''ach', 'it''s', 1, [CAST("src" AS VARCHAR), CAST("dst" AS VARCHAR), """
        """CAST("w" AS VARCHAR)], CAST("W" AS VARCHAR)) FROM "it's";""")
    assert fivm_bulk_load(con, "reach", "it's") == 2 and con.statements[-1].endswith("'true') FROM \"it's\";")
    assert fivm_bulk_load(con, "reach", "empty") == 0


def test_refusals_before_the_propagate(con):
    with pytest.raises(ValueError, match="^fivm_bulk_load: payload_column 'nope' is not a column of 'empty'$"):
        fivm_bulk_load(con, "v", "empty", "nope")
    assert len(con.statements) == 1 and con.statements[0].startswith("PRAGMA")
    with pytest.raises(duckdb.Error):
        fivm_bulk_load(con, "v", "missing")
