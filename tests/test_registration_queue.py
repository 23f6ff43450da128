"""The deferred queue of catalog registrations: coalescing, phases, chunks, retries and hand-back."""
import pytest

from dovra_duckdb import catalog_batch as cb
from dovra_duckdb.catalog_batch import CatalogBatch, drain, queue, report_failures
from dovra_duckdb.model import Model


class Recorder:
    """Passes statements to a real connection and keeps their text and parameters; can interrupt the n-th call."""

    def __init__(self, con, interrupt_at=None):
        self.con = con
        self.calls = []
        self.interrupt_at = interrupt_at

    def execute(self, sql, params=None):
        self.calls.append((sql, params))
        if self.interrupt_at is not None and len(self.calls) == self.interrupt_at:
            raise KeyboardInterrupt
        return self.con.execute(sql, params) if params is not None else self.con.execute(sql)

    @property
    def statements(self):
        return [sql for sql, _ in self.calls]


def _concept(i):
    return ("C" + str(i), "t" + str(i), "id", "")


def _rows(batch, fn):
    return list(batch._rows[fn].values())


def test_later_call_replaces_earlier_in_place(lumo_con):
    batch = CatalogBatch()
    batch.add("lumo_register_property", ("A", "x", "m1"))
    batch.add("lumo_register_property", ("B", "y", "m2"))
    batch.add("lumo_register_property", ("A", "x", "m3"))
    rec = Recorder(lumo_con)
    assert len(batch) == 2
    assert batch.flush(rec) == []
    assert rec.calls == [
        ("SELECT lumo_register_property(a0, a1, a2) FROM (VALUES (?, ?, ?), (?, ?, ?)) AS t(a0, a1, a2)",
         ["A", "x", "m3", "B", "y", "m2"]),
    ]
    assert len(batch) == 0


def test_phases_go_out_in_dependency_order(lumo_con):
    lumo_con.execute("CREATE TABLE p (id BIGINT PRIMARY KEY)")
    lumo_con.execute("CREATE TABLE c (id BIGINT PRIMARY KEY, p_id BIGINT NOT NULL)")
    batch = CatalogBatch()
    batch.add("lumo_register_fk", ("c", "p_id", "p", "id"))
    batch.add("lumo_register_relationship_property", ("r", "w"))
    batch.add("lumo_register_relationship", ("C", "r", "P", "FK:p_id"))
    batch.add("lumo_register_property", ("C", "name", "name"))
    batch.add("lumo_mark_concept_synthetic", ("C",))
    batch.add("lumo_register_concept", _concept(1))
    rec = Recorder(lumo_con)
    assert batch.flush(rec) == []
    assert rec.statements == [
        "SELECT lumo_register_concept(?, ?, ?, ?);",
        "SELECT lumo_mark_concept_synthetic(?);",
        "SELECT lumo_register_property(?, ?, ?);",
        "SELECT lumo_register_relationship(?, ?, ?, ?);",
        "SELECT lumo_register_relationship_property(?, ?);",
        "SELECT lumo_register_fk(?, ?, ?, ?);",
    ]


@pytest.mark.parametrize("n, sizes", [(1001, [1000, 1]), (2000, [1000, 1000]), (2, [2])],
                         ids=["1001-rows", "2000-rows", "two-rows"])
def test_chunks_of_at_most_1000_rows(lumo_con, n, sizes):
    batch = CatalogBatch()
    for i in range(n):
        batch.add("lumo_register_concept", _concept(i))
    rec = Recorder(lumo_con)
    assert batch.flush(rec) == []
    assert [len(p) // 4 for _, p in rec.calls] == sizes
    assert all(("VALUES" in sql) == (size > 1) for (sql, _), size in zip(rec.calls, sizes))


@pytest.mark.parametrize(
    "fn, params, exc, fragment",
    [
        ("lumo_register_fk", ("a", "b", "c"), ValueError, "lumo_register_fk takes 4 arguments, got 3"),
        ("lumo_register_view", ("v", "SELECT 1"), KeyError, "lumo_register_view"),
    ],
    ids=["wrong-arity", "not-batchable"],
)
def test_add_refusals_leave_batch_unchanged(fn, params, exc, fragment):
    batch = CatalogBatch()
    with pytest.raises(exc, match=fragment):
        batch.add(fn, params)
    assert len(batch) == 0


def test_failed_chunk_is_retried_row_by_row(lumo_con):
    batch = CatalogBatch()
    for row in (_concept(1), ("", "bad", "id", ""), _concept(2)):
        batch.add("lumo_register_concept", row)
    rec = Recorder(lumo_con)
    failures = batch.flush(rec)
    assert [(fn, row) for fn, row, _ in failures] == [("lumo_register_concept", ("", "bad", "id", ""))]
    assert "concept must not be empty" in str(failures[0][2])
    assert rec.statements[1] == "SELECT 1"  # the probe
    assert rec.statements[2:] == ["SELECT lumo_register_concept(?, ?, ?, ?);"] * 3


def test_failed_chunk_in_aborted_transaction_reports_every_row(lumo_con):
    batch = CatalogBatch()
    rows = [_concept(1), ("", "bad", "id", ""), _concept(2)]
    for row in rows:
        batch.add("lumo_register_concept", row)
    lumo_con.execute("BEGIN")
    rec = Recorder(lumo_con)
    failures = batch.flush(rec)
    lumo_con.execute("ROLLBACK")
    assert [row for _, row, _ in failures] == rows
    assert len({id(exc) for _, _, exc in failures}) == 1
    assert rec.statements[1:] == ["SELECT 1"]


def test_interruption_keeps_unissued_rows_and_drain_hands_them_back(lumo_con):
    m = Model(require_extension=False)
    m.con = None
    for i in range(2500):
        queue(m, "lumo_register_concept", _concept(i))
    queue(m, "lumo_register_property", ("C1", "x", "x"))
    rec = Recorder(lumo_con, interrupt_at=2)
    with pytest.raises(KeyboardInterrupt):
        drain(m, rec)
    batch = m.__dict__["_pending_catalog_batch"]
    assert len(_rows(batch, "lumo_register_concept")) == 1500
    assert _rows(batch, "lumo_register_concept")[0] == _concept(1000)
    assert _rows(batch, "lumo_register_property") == [("C1", "x", "x")]


def test_newer_batch_wins_when_leftovers_merge():
    m = type("M", (), {})()
    old = CatalogBatch()
    old.add("lumo_register_property", ("K", "p", "old"))
    old.add("lumo_register_property", ("L", "q", "old"))
    queue_batch = CatalogBatch()
    queue_batch.add("lumo_register_property", ("K", "p", "new"))
    m._pending_catalog_batch = queue_batch
    cb._requeue_unissued(m, old)
    assert _rows(m._pending_catalog_batch, "lumo_register_property") == [("K", "p", "new"), ("L", "q", "old")]


@pytest.mark.parametrize("connection", ["raw", "none", "proxy"])
def test_queue_defers_only_where_something_flushes(lumo_con, connection):
    m = Model(require_extension=False)
    if connection == "raw":
        m.con = lumo_con
    elif connection == "none":
        m.con = None
    queue(m, "lumo_register_concept", _concept(1))
    pending = m.__dict__.get("_pending_catalog_batch")
    assert (pending is None) == (connection == "raw")


def test_raw_connection_issues_at_once_and_raises(lumo_con):
    m = Model(require_extension=False)
    m.con = lumo_con
    with pytest.raises(Exception, match="child column"):
        queue(m, "lumo_register_fk", ("nope", "x", "p", "id"))


def test_proxy_flushes_before_the_next_statement_but_not_before_schema_ddl():
    m = Model()
    queue(m, "lumo_register_concept", ("Person", "person", "id", ""))
    m.con.execute("CREATE TABLE IF NOT EXISTS person (id BIGINT PRIMARY KEY)")
    m.con.execute("ALTER TABLE person ADD COLUMN name VARCHAR")
    m.con.execute_catalog_neutral("SELECT 1")
    assert len(m.__dict__["_pending_catalog_batch"]) == 1
    m.con.execute("SELECT 1").fetchall()
    assert m.__dict__.get("_pending_catalog_batch") is None


def test_refused_foreign_keys_are_recorded_once():
    m = Model()
    for _ in range(2):
        queue(m, "lumo_register_fk", ("missing", "p_id", "p", "id"))
        queue(m, "lumo_register_concept", ("", "bad", "id", ""))
        m.con.execute("SELECT 1").fetchall()
    records = m._fk_registration_failures
    assert [r["params"] for r in records] == [("missing", "p_id", "p", "id")]
    assert "not found" in records[0]["error"]


def test_report_failures():
    m = type("M", (), {})()
    exc = RuntimeError("does not reference")
    failures = [("lumo_register_fk", ["a", "b", "c", "d"], exc), ("lumo_register_fk", ("a", "b", "c", "d"), exc),
                ("lumo_register_concept", _concept(1), exc)]
    assert report_failures(failures, None) is failures and not hasattr(m, "_fk_registration_failures")
    assert report_failures(failures, m) is failures
    report_failures(failures[:1], m)
    assert m._fk_registration_failures == [{"params": ("a", "b", "c", "d"), "error": "does not reference"}]


def test_replacing_the_connection_drains_through_the_previous_one(lumo_con):
    m = Model()
    old = m.con
    queue(m, "lumo_register_concept", ("Z", "z", "id", ""))
    rec = Recorder(old)
    m.__dict__["con"] = rec
    m.con = lumo_con
    assert rec.statements == ["SELECT lumo_register_concept(?, ?, ?, ?);"]
    assert m.con is lumo_con and m.__dict__.get("_pending_catalog_batch") is None


def test_concurrent_declarations_and_statements_issue_each_row_once():
    import threading

    m = Model()
    rec = Recorder(m.con._con)
    m.con.__dict__["_con"] = rec
    stop = threading.Event()

    def declare(offset):
        for i in range(300):
            queue(m, "lumo_register_concept", _concept(offset + i))

    def run_statements():
        while not stop.is_set():
            m.con.execute("SELECT 1").fetchall()

    runner = threading.Thread(target=run_statements)
    runner.start()
    declarers = [threading.Thread(target=declare, args=(k * 1000,)) for k in range(4)]
    for t in declarers:
        t.start()
    for t in declarers:
        t.join()
    stop.set()
    runner.join()
    m.con.execute("SELECT 1").fetchall()
    issued = [tuple(p[i:i + 4]) for sql, p in rec.calls if "lumo_register_concept" in sql for i in range(0, len(p), 4)]
    assert sorted(issued) == sorted(_concept(k * 1000 + i) for k in range(4) for i in range(300))
