"""The per-connection cache of live table columns, and its upkeep by the connection proxy."""
import pandas as pd
import pytest

from dovra_duckdb import column_cache as cc
from dovra_duckdb.model import Model


@pytest.fixture
def model():
    return Model(require_extension=False)


def _cached(model, table):
    return cc._cache(model).get(table.lower())


def test_lookup_ignores_case_and_shares_one_entry(model):
    model.con.execute("CREATE TABLE T (id BIGINT, Name VARCHAR)")
    first = cc.get_columns(model, "T")
    assert first == ["id", "Name"]
    assert cc.get_columns(model, "t") is first
    assert cc.column_exists(model, "t", "ID") and cc.column_exists(model, "T", "name")
    assert not cc.column_exists(model, "t", "age")


def test_name_with_double_quote_travels_as_parameter(model):
    model.con.execute('CREATE TABLE "we""ird" (a INT)')
    assert cc.get_columns(model, 'we"ird') == ["a"]


@pytest.mark.parametrize(
    "setup, expected",
    [
        (["CREATE SCHEMA s2", "CREATE TABLE s2.t (zzz INT)", "CREATE TABLE t (a INT, b INT)"], ["a", "b"]),
        (["ATTACH ':memory:' AS other", "CREATE TABLE other.main.t (x INT)", "CREATE SCHEMA s2",
          "CREATE TABLE s2.t (zzz INT)"], ["x"]),
        (["ATTACH ':memory:' AS b_db", "ATTACH ':memory:' AS a_db", "CREATE TABLE b_db.main.t (b INT)",
          "CREATE TABLE a_db.main.t (a INT)"], ["a"]),
        (["CREATE TABLE t (a INT)", "CREATE TEMP TABLE t (tmp INT)"], ["tmp"]),
    ],
    ids=["current-schema-wins", "same-schema-name-elsewhere", "first-pair-in-order", "temporary-table-first"],
)
def test_same_named_tables_resolve_to_one(model, setup, expected):
    for sql in setup:
        model.con.execute(sql)
    assert cc.get_columns(model, "t") == expected


def test_missing_table_is_not_remembered(model):
    assert cc.get_columns(model, "later") is None
    model.con.execute("CREATE TABLE later (a INT)")
    assert cc.get_columns(model, "later") == ["a"]


@pytest.mark.parametrize("name", ["", None], ids=["empty", "none"])
def test_empty_names(model, name):
    assert cc.get_columns(model, name) is None
    assert cc.column_exists(model, "t", name) is False


def test_note_column_added(model):
    model.con.execute("CREATE TABLE p (id INT)")
    cc.note_column_added(model, "p", "x")
    assert _cached(model, "p") is None  # never a one-column guess
    cols = cc.get_columns(model, "p")
    cc.note_column_added(model, "P", "Age")
    cc.note_column_added(model, "p", "age")
    assert cols == ["id", "Age"]


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("ALTER TABLE person ADD COLUMN age BIGINT", {"person": ["id", "age"], "other": ["o"]}),
        ("ALTER TABLE person ADD COLUMN IF NOT EXISTS ID BIGINT", {"person": ["id"], "other": ["o"]}),
        ("CREATE TABLE a (x INT); ALTER TABLE person ADD COLUMN y INT;", {"person": ["id", "y"], "other": ["o"]}),
        ("ALTER TABLE person ADD COLUMN c VARCHAR DEFAULT 'x;y'", {"person": ["id", "c"], "other": ["o"]}),
        ("DROP VIEW IF EXISTS other_v; ALTER TABLE other ADD COLUMN p INT", {"person": ["id"], "other": ["o", "p"]}),
        ("ALTER TABLE main.person ADD COLUMN c INT", {}),
        ("SET search_path = 'main'", {}),
        ("SET threads = 2", {"person": ["id"], "other": ["o"]}),
        ("DROP TABLE other", {"person": ["id"]}),
        ("CHECKPOINT", {"person": ["id"], "other": ["o"]}),
    ],
    ids=["add-column", "add-existing-other-case", "multi-statement", "quoted-semicolon", "drop-view-then-add",
         "qualified-empties", "search-path-empties", "other-set-keeps", "drop-forgets", "safe-keyword"],
)
def test_proxy_keeps_cache_current(model, sql, expected):
    model.con.execute("CREATE TABLE person (id BIGINT)")
    model.con.execute("CREATE TABLE other (o INT)")
    cc.get_columns(model, "person")
    cc.get_columns(model, "other")
    model.con.execute(sql)
    assert {k: v for k, v in cc._cache(model).items()} == expected


def test_failed_statement_and_rollback_empty_the_cache(model):
    model.con.execute("CREATE TABLE person (id BIGINT)")
    cc.get_columns(model, "person")
    with pytest.raises(Exception):
        model.con.execute("INSERT INTO missing VALUES (1)")
    assert cc._cache(model) == {}
    cc.get_columns(model, "person")
    model.con.execute("BEGIN")
    model.con.rollback()
    assert cc._cache(model) == {}


def test_owner_forms_share_the_raw_connection(model):
    model.con.execute("CREATE TABLE q (a INT)")
    cols = cc.get_columns(model, "q")
    assert cc._cache(model.con) is cc._cache(model) is cc._cache(model.con._con)
    cc.invalidate_all(model.con)
    assert cc.get_columns(model, "q") == cols and cc.get_columns(model, "q") is not cols


def _second_connection(m, sql):
    import duckdb

    con = duckdb.connect(m._db_path_for_tests, config={"allow_unsigned_extensions": "true"})
    con.execute(sql)
    con.close()


def _rolled_back(m, sql):
    raw = m.con._con
    raw.execute("BEGIN")
    raw.execute("ALTER TABLE city ADD COLUMN gone INTEGER")
    assert cc.get_columns(m, "city") == ["cid", "name", "gone"]  # the transaction's own view
    raw.execute("ROLLBACK")


def _used_elsewhere(m, sql):
    m.con._con.execute("ATTACH ':memory:' AS elsewhere")
    m.con._con.execute("CREATE TABLE elsewhere.main.city (z INTEGER)")
    m.con._con.execute("USE elsewhere")


# Each road changes the columns of "city" where the proxy cannot follow it, and the columns that a statement on the
# model's connection then sees.
UNSEEN_ROADS = {
    "raw connection": (lambda m, sql: m.con._con.execute(sql), ["cid", "name", "extra"]),
    "cursor": (lambda m, sql: m.con.cursor().execute(sql), ["cid", "name", "extra"]),
    "cursor transaction": (lambda m, sql: (lambda c: (c.begin(), c.execute(sql), c.commit()))(m.con.cursor()),
                           ["cid", "name", "extra"]),
    "second connection": (_second_connection, ["cid", "name", "extra"]),
    "raw rollback": (_rolled_back, ["cid", "name"]),
    "raw drop and create": (lambda m, sql: m.con._con.execute("DROP TABLE city; CREATE TABLE city (k VARCHAR)"),
                            ["k"]),
    "raw use of another database": (_used_elsewhere, ["z"]),
    "raw frame registered under its name": (lambda m, sql: m.con._con.register(
        "city", pd.DataFrame({"cid": [1], "name": ["oslo"], "extra": [2]})), ["cid", "name", "extra"]),
}


@pytest.mark.parametrize("road", list(UNSEEN_ROADS))
def test_a_change_the_proxy_never_sees_empties_the_cache(tmp_path, road):
    m = Model(db_path=str(tmp_path / "columns.duckdb"))
    m._db_path_for_tests = str(tmp_path / "columns.duckdb")
    m.con.execute("CREATE TABLE city (cid INTEGER, name VARCHAR)")
    assert cc.get_columns(m, "city") == ["cid", "name"]
    write, want = UNSEEN_ROADS[road]
    write(m, "ALTER TABLE city ADD COLUMN extra INTEGER")
    assert cc.get_columns(m, "city") == want
    assert [c[0] for c in m.con.execute("SELECT * FROM city").description] == want


def test_the_proxy_s_own_column_change_keeps_the_cache_without_a_lookup():
    m = Model()
    m.con.execute("CREATE TABLE city (cid INTEGER)")
    cols = cc.get_columns(m, "city")
    m.con.execute("ALTER TABLE city ADD COLUMN name VARCHAR")
    assert cc.get_columns(m, "city") is cols and cols == ["cid", "name"]
    m.con._con.execute("ALTER TABLE city ADD COLUMN extra INTEGER")
    assert cc.get_columns(m, "city") == ["cid", "name", "extra"]
