"""The connection proxy: statement lock, pre-statement work, dirty marking and passthroughs."""
import pandas as pd
import pytest

from dovra_duckdb import Integer, column_cache
from dovra_duckdb.catalog_batch import queue
from dovra_duckdb.compiler import catalog_sync
from dovra_duckdb.model import Model


@pytest.fixture
def model():
    m = Model()
    m.con.execute("CREATE TABLE t (a INT)")
    m._datalog_data_dirty = False
    m.datalog_dirty = False
    return m


def test_settling_failure_is_printed_and_the_statement_runs(model, capsys):
    def boom(on_error="raise"):
        raise RuntimeError("boom")

    model.flush_and_evaluate = boom
    assert model.con.execute("SELECT 41 + 1").fetchall() == [(42,)]
    captured = capsys.readouterr()
    assert "PROXY EXCEPTION: boom" in captured.out and "Traceback" in captured.err


@pytest.mark.parametrize(
    "flags, sql, data_dirty, rules_dirty, settled",
    [
        ({}, "INSERT INTO t VALUES (1)", True, True, True),
        ({}, "  update t SET a = 2", True, True, True),
        # A write behind a WITH clause is read by no road: the rules start over (and so do bridged views over t).
        ({}, "WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", True, True, True),
        ({}, "TRUNCATE t", True, True, True),
        ({}, "SELECT * FROM t", False, False, True),
        ({"_evaluating_datalog": True}, "INSERT INTO t VALUES (1)", True, False, False),
        ({"_writing_solution": True}, "DELETE FROM t", True, False, True),
    ],
    ids=["insert", "update", "with-insert", "truncate", "select", "during-evaluation", "during-solution-write"],
)
def test_dirty_marking(model, flags, sql, data_dirty, rules_dirty, settled):
    calls = []
    model.flush_and_evaluate = lambda on_error="raise": calls.append(1)
    for name, value in flags.items():
        setattr(model, name, value)
    model.con.execute(sql)
    assert (model._datalog_data_dirty, model.datalog_dirty, bool(calls)) == (data_dirty, rules_dirty, settled)


def test_caller_result_survives_the_bookkeeping(model):
    assert model.con.execute("INSERT INTO t VALUES (1), (2) RETURNING a").fetchall() == [(1,), (2,)]


@pytest.mark.parametrize("sql, params, count", [
    ("INSERT INTO t VALUES (7)", (), 1),
    ("INSERT INTO t VALUES (?)", ([8],), 1),
    ("UPDATE t SET a = 9 WHERE a = 1", (), None),  # its count is DuckDB's to tell
], ids=["literal-insert", "parameter-insert", "update"])
def test_a_write_result_held_past_the_next_statement_reads_as_duckdb_gives_it(model, sql, params, count):
    # The second run of a text takes the road of known writes. A one-row INSERT's count is told by its text: its
    # result is kept aside without a fetch when the next statement replaces it, and reads as DuckDB's own.
    model.con.execute("INSERT INTO t VALUES (1), (1)")
    raw = model.con._con
    model.con.execute(sql, *params)
    held = [model.con.execute(sql, *params) for _ in range(3)]
    assert vars(held[0]).get("_count") == count
    model.con.execute("SELECT 1").fetchall()
    want = raw.execute(sql, *params)
    want_description, want_rows = want.description, want.fetchall()
    assert [h.description for h in held] == [want_description] * 3
    assert held[0].fetchall() == want_rows and held[1].fetchone() == want_rows[0] and held[1].fetchone() is None
    pd.testing.assert_frame_equal(held[2].df(), raw.execute(sql, *params).df())


@pytest.mark.parametrize(
    "sql, internal, moves",
    [("SELECT lumo_clear_catalog()", False, True), ("SELECT 'lumo_clear_catalog'", False, False),
     ("SELECT lumo_clear_catalog()", True, False)],
    ids=["user-clear", "in-literal", "resync-own-clear"],
)
def test_catalog_clear_moves_the_sync_epoch(model, sql, internal, moves):
    before = catalog_sync._SYNC_EPOCH[0]
    if internal:
        model.con._lumo_internal_catalog_clear = True
    model.con.execute(sql).fetchall()
    assert (catalog_sync._SYNC_EPOCH[0] > before) is moves
    assert "_lumo_internal_catalog_clear" not in model.con.__dict__


def test_failed_statement_reraises_and_drops_caches(model):
    column_cache.get_columns(model, "t")
    model.con._fivm_views_memo = {"t": []}
    with pytest.raises(Exception, match="nope"):
        model.con.execute("INSERT INTO nope VALUES (1)")
    assert column_cache._cache(model) == {} and "_fivm_views_memo" not in model.con.__dict__


def test_passthroughs(model):
    queue(model, "lumo_register_concept", ("P", "p", "id", ""))
    model.con.register("frame", pd.DataFrame({"x": [1]}))  # no flush for a plain attribute
    assert len(model.__dict__["_pending_catalog_batch"]) == 1
    model.con.cursor  # reading an SQL passthrough flushes, even uncalled
    assert model.__dict__.get("_pending_catalog_batch") is None
    model.con.sql("  insert into t values (5)")
    assert model._datalog_data_dirty and model.datalog_dirty
    column_cache.get_columns(model, "t")
    model.con.sql("ALTER TABLE t ADD COLUMN b INT")
    assert column_cache.get_columns(model, "t") == ["a", "b"]


def test_statement_lock_is_reentrant(model):
    lock = model.con.statement_lock()
    assert lock is model.con._lock
    with lock:
        with lock:
            assert model.con.execute("SELECT 1").fetchone() == (1,)


def test_catalog_neutral_skips_only_the_flush(model):
    queue(model, "lumo_register_concept", ("P", "p", "id", ""))
    model.con.execute_catalog_neutral("SELECT 1").fetchall()
    assert len(model.__dict__["_pending_catalog_batch"]) == 1
    assert "_suppress_registration_flush" not in model.con.__dict__


_FRAME_VALUES = {"VARCHAR": ("'a'", "'bé'", "NULL", "''"), "BIGINT": ("1", "NULL", "-9223372036854775807"),
                 "INTEGER": ("1", "NULL"), "DOUBLE": ("1.5", "NULL", "'nan'"), "BOOLEAN": ("true", "NULL"),
                 "DECIMAL(10,2)": ("1.5", "NULL"), "DATE": ("'2024-01-02'", "NULL")}
_FRAME_ROWS = {"no rows": (), "one row": (0,), "a NULL": (1,), "NULLs only": (1, 1), "mixed": (0, 1, 2)}


@pytest.mark.parametrize("rows", list(_FRAME_ROWS))
@pytest.mark.parametrize("kinds", [("VARCHAR", "BIGINT"), ("INTEGER", "DOUBLE"), ("BOOLEAN", "VARCHAR"),
                                   ("BIGINT", "BIGINT"), ("DECIMAL(10,2)", "DATE"), ("VARCHAR", "DATE")])
def test_the_query_roads_frame_is_duckdbs_own(model, kinds, rows):
    """The frame a query reads (built from Arrow batches where the columns allow) is the one DuckDB's df() gives:
    the same dtypes, nullable ones for integers and Booleans that hold a NULL, objects for texts that are all NULL."""
    selects = []
    for r in _FRAME_ROWS[rows]:
        values = [_FRAME_VALUES[kind][(r + i) % len(_FRAME_VALUES[kind])] for i, kind in enumerate(kinds)]
        selects.append(f"SELECT {values[0]}::{kinds[0]} AS x, {values[1]}::{kinds[1]} AS y")
    sql = " UNION ALL ".join(selects) or f"SELECT NULL::{kinds[0]} AS x, NULL::{kinds[1]} AS y WHERE false"
    expected = model.con.__dict__["_con"].execute(sql).df()
    pd.testing.assert_frame_equal(model.con.read_frame(sql), expected, check_dtype=True, check_column_type=True,
                                  check_index_type=True, check_exact=True)


@pytest.mark.parametrize("sizes", [(3, 5000, 3, 0, 2), (5000, 5000, 2, 2)], ids=["small, large, small", "large, small"])
def test_the_frame_of_a_text_read_again_is_duckdbs_own_whatever_its_last_answer_held(model, sizes):
    """The size of a text's last answer chooses how the next frame is built: each frame still equals DuckDB's own,
    when the answer grows past that size, falls below it, or holds no row."""
    raw = model.con.__dict__["_con"]
    raw.execute("CREATE TABLE f (s VARCHAR, v BIGINT, w DOUBLE, b BOOLEAN)")
    sql = "SELECT s, v, w, b FROM f ORDER BY w"
    for size in sizes:
        raw.execute("DELETE FROM f")
        raw.execute(f"INSERT INTO f SELECT CASE WHEN i % 7 = 3 THEN NULL ELSE 's' || i END, "
                    f"CASE WHEN i % 5 = 1 THEN NULL ELSE i END, i / 3, i % 2 = 0 FROM range({size}) t(i)")
        pd.testing.assert_frame_equal(model.con.read_frame(sql), raw.execute(sql).df(), check_dtype=True,
                                      check_column_type=True, check_index_type=True, check_exact=True)


def test_the_query_roads_frame_of_many_rows_with_nulls(model):
    sql = ("SELECT CASE WHEN i % 7 = 0 THEN NULL ELSE 'n' || i END AS id, CASE WHEN i % 5 = 0 THEN NULL ELSE i END "
           "AS v, i / 3 AS w, i % 2 = 0 AS b FROM range(50000) t(i)")
    expected = model.con.__dict__["_con"].execute(sql).df()
    pd.testing.assert_frame_equal(model.con.read_frame(sql), expected, check_dtype=True, check_exact=True)


def test_a_write_text_kept_before_rules_came_makes_them_settle_after_it():
    # The text is kept as a write nothing derived reads while the model has no rule; once rules read its table, the
    # same text must leave them to settle before the next read of what they derive.
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    m.con.execute("INSERT INTO node SELECT i FROM range(6) t(i)")
    write = "INSERT INTO rel_node_edge_node VALUES (?, ?)"
    for k in range(3):
        m.con.execute(write, [k, k + 1])
    assert write in m.con.__dict__["_quiet_writes_memo"]
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(Node.edge(a, b)).define(a.reach(b))
    m.where(a.reach(b), Node.edge(b, c)).define(a.reach(c))
    read = "SELECT source_id, target_id FROM rel_node_reach_node"
    assert set(m.con.execute(read).fetchall()) == {(i, j) for i in range(4) for j in range(i + 1, 4)}
    m.con.execute(write, [3, 4])
    assert set(m.con.execute(read).fetchall()) == {(i, j) for i in range(5) for j in range(i + 1, 5)}
