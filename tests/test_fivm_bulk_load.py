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


def test_bulk_load_seeds_a_view_over_one_select():
    """Both base tables of a join view loaded in one statement each: the view then equals its query, with the
    payload column as each row's count in a 'natural' view."""
    from lumo_support import connect_with_lumo
    raw = connect_with_lumo()
    raw.execute("CREATE TABLE person (id INTEGER, city_id INTEGER, visits INTEGER)")
    raw.execute("CREATE TABLE city (id INTEGER, name VARCHAR)")
    raw.execute("INSERT INTO person SELECT i, i % 7, i % 3 FROM range(3000) t(i)")
    raw.execute("INSERT INTO city SELECT i, 'c' || i FROM range(5) t(i)")
    query = "SELECT c.name, p.visits FROM person p JOIN city c ON c.id = p.city_id"
    raw.execute("SELECT lumo_create_incremental_view('Visits', ?, 'natural')", [query])
    raw.execute("SELECT lumo_create_incremental_view('lives', ?, 'boolean')", [query])
    assert fivm_bulk_load(raw, "visits", "person", payload_column="VISITS") == 3000
    assert fivm_bulk_load(raw, "visits", "city") == 5
    assert fivm_bulk_load(raw, "lives", "city") == 5 and fivm_bulk_load(raw, "lives", "person") == 3000
    counted = f"SELECT name, visits, sum(visits) FROM ({query}) GROUP BY ALL HAVING sum(visits) > 0 ORDER BY ALL"
    assert raw.execute("SELECT * FROM lumo_fivm_view('Visits') ORDER BY ALL").fetchall() \
        == raw.execute(counted).fetchall()
    assert raw.execute("SELECT * EXCLUDE (payload) FROM lumo_fivm_view('lives') ORDER BY ALL").fetchall() \
        == raw.execute(f"SELECT DISTINCT * FROM ({query}) ORDER BY ALL").fetchall()
    with pytest.raises(duckdb.Error, match='table "nowhere" is not a base table'):
        raw.execute("CREATE TABLE nowhere (a INTEGER); INSERT INTO nowhere VALUES (1)")
        fivm_bulk_load(raw, "lives", "nowhere")
