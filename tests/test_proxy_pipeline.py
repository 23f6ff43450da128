"""The proxy's statement pipeline: statement patterns, edge mirroring, kept results, the split road, passthroughs,
column tracking and statements from several threads."""
import threading

import pandas as pd
import pytest

from dovra_duckdb import column_cache
from dovra_duckdb import proxy as px
from dovra_duckdb import proxy_patterns as patterns
from dovra_duckdb.catalog_batch import queue
from dovra_duckdb.model import Model


@pytest.fixture
def model():
    m = Model()
    m.con.execute("CREATE TABLE e (src VARCHAR, dst VARCHAR)")
    m.con.execute("CREATE TABLE s (k INTEGER, a VARCHAR, b VARCHAR)")
    m.con.execute("INSERT INTO s VALUES (1, 'a1', 'b1'), (2, 'a2', 'b2'), (3, 'a3', 'b3')")
    return m


@pytest.fixture
def sent(model, monkeypatch):
    """Every statement the proxy issues for itself, with its arguments and whether DuckDB accepted it; a statement
    run once per parameter list is listed once for each."""
    calls = []
    original = model.con._run_bookkeeping
    original_rows = model.con._run_bookkeeping_rows

    def spy(sql, *args, **kwargs):
        try:
            original(sql, *args, **kwargs)
        except Exception as exc:
            calls.append((sql, args, repr(exc)))
            raise
        calls.append((sql, args, None))

    def spy_rows(sql, rows):
        try:
            original_rows(sql, rows)
        except Exception as exc:
            calls.extend((sql, (row,), repr(exc)) for row in rows)
            raise
        calls.extend((sql, (row,), None) for row in rows)

    monkeypatch.setattr(model.con, "_run_bookkeeping", spy)
    monkeypatch.setattr(model.con, "_run_bookkeeping_rows", spy_rows)
    return calls


# -- statement patterns ----------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "pattern, text, groups",
    [
        ("_INSERT_PATTERN", """INSERT OR REPLACE INTO "edges"("src", "dst") VALUES ('a', 'b')""",
         ("edges", "src", "dst", "'a', 'b'")),
        ("_INSERT_PATTERN", "INSERT INTO t (a, b, c) VALUES (1, 2, 3)", None),
        ("_UPDATE_PATTERN", "UPDATE t SET a = 'x y' WHERE b = 1", None),
        ("_UPDATE_PATTERN", "UPDATE t SET a = 'x' WHERE b = 'y';", ("t", "a", "'x'", "b", "'y';")),
        ("_UPDATE_FROM_PATTERN", "UPDATE t SET b = x FROM s WHERE t.a = s.k", ("t", "b", "x", "s", "a", "k")),
        ("_FIVM_UPDATE_PATTERN", "UPDATE t SET b = x FROM s WHERE t.a = s.k", None),
        ("_INSERT_SELECT_PATTERN", 'INSERT INTO e(src, dst) SELECT "a", b FROM s WHERE k > 1;',
         ("e", "src", "dst", '"a"', "b", "s WHERE k > 1;")),
        ("_FIVM_DELETE_PATTERN", "DELETE FROM t WHERE a = 1;", ("t", "a = 1")),
        ("_FIVM_DELETE_PATTERN", "DELETE FROM t WHERE a = 1\n AND b = 2", None),
        ("_FIVM_INSERT_PATTERN", "INSERT INTO t (a, b)\nVALUES (1,\n 2)", ("t", "a, b", "(1,\n 2)")),
        ("_FIVM_INSERT_SELECT_PATTERN", "insert into t select * from u ;", ("t", None, "select * from u")),
        ("_FIVM_UPDATE_PATTERN", "UPDATE t SET a = 1, b = 2 WHERE c = 3;", ("t", "a = 1, b = 2", "c = 3")),
        ("_FIVM_EQUALITY_PATTERN", ' "col" =  \'v\'  ', ("col", "'v'")),
        ("_FIVM_RETURNING_TARGET_RE", 'insert or ignore into "main"."edge" values (1)',
         ("insert or ignore into", None, "edge")),
        ("_FIVM_RETURNING_TARGET_RE", "delete from main.edge where a=1", (None, "delete from", "edge")),
        ("_FIVM_UPDATE_TARGET_RE", "UPDATE main.t AS x SET a = 1", ("main", "t", "x", None)),
        ("_FIVM_UPDATE_TARGET_RE", "UPDATE t x SET a = 1", (None, "t", None, "x")),
        ("_FIVM_UPSERT_DO_UPDATE_RE", "INSERT INTO t VALUES (1) ON CONFLICT (a)\nDO UPDATE SET b = 2", ()),
        ("_FIVM_UPSERT_DO_UPDATE_RE", "INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING", None),
        ("_ALTER_ADD_COLUMN_RE", 'ALTER TABLE IF EXISTS "Order" ADD COLUMN IF NOT EXISTS qty INTEGER',
         ("Order", None, None, "qty")),
        ("_ALTER_ADD_COLUMN_RE", "ALTER TABLE main.t ADD COLUMN qty INTEGER", None),
        ("_ALTER_ADD_COLUMN_RE", "ALTER TABLE t ADD PRIMARY KEY (a)", None),
        ("_ALTER_ADD_COLUMN_RE", "alter table t add constraint c unique (a)", None),
        ("_ALTER_ADD_COLUMN_RE", 'ALTER TABLE t ADD COLUMN "primary" INT', (None, "t", "primary", None)),
        ("_CREATE_TABLE_PLAIN_RE", "CREATE TABLE t AS SELECT 1", None),
        ("_DDL_TABLE_RE", "DROP TABLE IF EXISTS t;", (None, "t")),
        ("_WRITE_STATEMENT_RE", "WITH x AS (SELECT 1) DELETE FROM t", None),
        ("_FIVM_CREATE_VIEW_NAME_RE", "SELECT lumo_create_incremental_view_recursive( 'v1', 's', 'b', 'boolean')",
         ("v1",)),
    ],
    ids=lambda v: v if isinstance(v, str) and v.startswith("_") else None,
)
def test_statement_patterns(pattern, text, groups):
    m = getattr(patterns, pattern).search(text)
    assert (m.groups() if m else None) == groups


@pytest.mark.parametrize(
    "text, targets",
    [
        ("INSERT INTO a VALUES (1); UPDATE main.b SET x = 1; DELETE FROM \"c\"", ["a", "b", "c"]),
        ("INSERT INTO a VALUES (1) ON CONFLICT DO UPDATE SET x = 2", ["a"]),
    ],
    ids=["each-write", "upsert-update-is-no-target"],
)
def test_any_write_target(text, targets):
    found = [next(g for g in m.groups() if g) for m in patterns._FIVM_ANY_WRITE_TARGET_RE.finditer(text)]
    assert found == targets


def test_registration_names_match_the_view_memo_pattern():
    assert patterns._FIVM_VIEW_REGISTRATION_RE.search("SELECT lumo_register_anything(1)")
    assert not patterns._FIVM_VIEW_REGISTRATION_RE.search("SELECT lumo_compile_ast('x')")


# -- edge mirroring --------------------------------------------------------------------------------------------

_ADD = "SELECT lumo_add_edge(?, ?, ?, ?, ?)"


@pytest.mark.parametrize(
    "sql, params, expected",
    [
        ("INSERT INTO e(src, dst) VALUES ('a', 'b')", None,
         [(_ADD, (["e", "src", "dst", "a", "b"],)), (_ADD, (["e", "dst", "src", "b", "a"],))]),
        ("INSERT INTO e(src, dst) VALUES (?, ?)", [1, 2],
         [(_ADD, (["e", "src", "dst", "1", "2"],)), (_ADD, (["e", "dst", "src", "2", "1"],))]),
        ("INSERT INTO e(src, dst) VALUES (?, 'b')", [1],
         [(_ADD, (["e", "src", "dst", "1", "b"],)), (_ADD, (["e", "dst", "src", "b", "1"],))]),
        ("INSERT INTO e(src, dst) VALUES ('a,b', 'c')", None, []),
        ("UPDATE e SET dst = 'c' WHERE src = 'a';", None,
         [(_ADD, (["e", "dst", "src", "c", "a"],)), (_ADD, (["e", "src", "dst", "a", "c"],))]),
        ("UPDATE e SET dst = ? WHERE src = ?", ("c", "a"),
         [(_ADD, (["e", "dst", "src", "c", "a"],)), (_ADD, (["e", "src", "dst", "a", "c"],))]),
        ("UPDATE e SET dst = 'c d' WHERE src = 'a'", None, []),
        ("INSERT INTO s VALUES (9, 'x', 'y')", None, []),
        ('INSERT INTO e(src, dst) SELECT "a", b FROM s WHERE k > 1;', None, [
            ("SELECT lumo_add_edge('e', 'src', 'dst', CAST(\"a\" AS VARCHAR), CAST(\"b\" AS VARCHAR)) FROM s "
             "WHERE k > 1", ()),
            ("SELECT lumo_add_edge('e', 'dst', 'src', CAST(\"b\" AS VARCHAR), CAST(\"a\" AS VARCHAR)) FROM s "
             "WHERE k > 1", ()),
        ]),
        # The whole FROM clause travels, across lines, with the caller's own parameters.
        ("INSERT INTO e(src, dst) SELECT a, b FROM s\nWHERE k > ?", [2], [
            ("SELECT lumo_add_edge('e', 'src', 'dst', CAST(\"a\" AS VARCHAR), CAST(\"b\" AS VARCHAR)) FROM s\n"
             "WHERE k > ?", ([2],)),
            ("SELECT lumo_add_edge('e', 'dst', 'src', CAST(\"b\" AS VARCHAR), CAST(\"a\" AS VARCHAR)) FROM s\n"
             "WHERE k > ?", ([2],)),
        ]),
        # A script is never run a second time: the set form needs the statement to stand alone.
        ("INSERT INTO e(src, dst) SELECT a, b FROM s; DELETE FROM s WHERE k = 1", None, []),
        ("UPDATE e SET dst = b FROM s WHERE e.src = s.a AND s.k = ?", [1], [
            ("SELECT lumo_add_edge('e', 'src', 'dst', CAST(\"a\" AS VARCHAR), CAST(\"b\" AS VARCHAR)) FROM s "
             "WHERE EXISTS (SELECT 1 FROM \"e\" WHERE e.src = s.a AND s.k = ?)", ([1],)),
            ("SELECT lumo_add_edge('e', 'dst', 'src', CAST(\"b\" AS VARCHAR), CAST(\"a\" AS VARCHAR)) FROM s "
             "WHERE EXISTS (SELECT 1 FROM \"e\" WHERE e.src = s.a AND s.k = ?)", ([1],)),
        ]),
    ],
    ids=["values", "params", "one-param", "comma-in-literal", "update", "update-params", "blank-in-set-value",
         "three-columns", "insert-select", "insert-select-multiline-params", "insert-select-in-script",
         "update-from"],
)
def test_two_column_writes_are_mirrored(model, sent, sql, params, expected):
    if sql.startswith("UPDATE e"):
        model.con.execute("INSERT INTO e VALUES ('a', 'x'), ('a2', 'y')")
        sent.clear()
    model.con.execute(sql, params) if params is not None else model.con.execute(sql)
    assert [(q, args) for q, args, _ in sent] == expected
    assert all(err is None for _, _, err in sent)  # every mirror statement was valid SQL with matching parameters


@pytest.mark.parametrize("sql, params, pair", [
    ("INSERT INTO e(src, dst) VALUES (?, ?)", ["a", "b"], ["a", "b"]),
    ("UPDATE e SET dst = ? WHERE src = ?", ["c", "a"], ["c", "a"]),
    ("UPDATE e SET dst = 'c' WHERE src = 'a'", None, ["c", "a"]),
], ids=["insert", "update", "update-literals"])
def test_a_mirrored_write_is_mirrored_each_time_its_text_comes(model, sent, sql, params, pair):
    # The second and third runs take the road of known writes: the pair still reaches the graph cache, and the
    # caller still reads the count DuckDB gives.
    model.con.execute("INSERT INTO e VALUES ('a', 'x')")
    sent.clear()
    first, second = (["e", "src", "dst"], ["e", "dst", "src"]) if sql.startswith("INSERT") else (
        ["e", "dst", "src"], ["e", "src", "dst"])
    for _ in range(3):
        res = model.con.execute(sql, params) if params is not None else model.con.execute(sql)
        assert res.fetchall() == [(1,)]
    assert [(q, args) for q, args, _ in sent] == [(_ADD, (first + pair,)), (_ADD, (second + pair[::-1],))] * 3
    assert model.con.execute("SELECT count(*) FROM e").fetchall() == [(4 if sql.startswith("INSERT") else 1,)]


def test_each_direction_is_sent_on_its_own_when_the_one_statement_fails(model, sent, monkeypatch):
    def refuse(sql, rows):
        raise RuntimeError("refused")

    monkeypatch.setattr(model.con, "_run_bookkeeping_rows", refuse)
    model.con.execute("INSERT INTO e(src, dst) VALUES (?, ?)", ["a", "b"])
    assert [(q, args) for q, args, _ in sent] == [(_ADD, (["e", "src", "dst", "a", "b"],)),
                                                  (_ADD, (["e", "dst", "src", "b", "a"],))]
    assert model.con.execute("SELECT * FROM e").fetchall() == [("a", "b")]


def test_mirroring_keeps_the_callers_transaction_alive(model, sent):
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO e(src, dst) SELECT a, b FROM s WHERE k >= ?", [2])
    model.con.execute("UPDATE e SET dst = b FROM s WHERE e.src = s.a")
    model.con.execute("COMMIT")
    assert len(sent) == 4 and all(err is None for _, _, err in sent)
    assert model.con.execute("SELECT count(*) FROM e").fetchall() == [(2,)]


# -- the caller's result -----------------------------------------------------------------------------------------

def test_kept_result_offers_the_fetch_methods(model):
    con = model.con
    sql = "INSERT INTO e(src, dst) VALUES (?, ?) RETURNING src, dst, gen_random_uuid() AS u, 7::HUGEINT AS h"
    res = con.execute(sql, ["a", "b"])
    assert res is not con._con and [d[0] for d in res.description] == ["src", "dst", "u", "h"]
    row = res.fetchone()
    assert row[:2] == ("a", "b") and type(row[2]).__name__ == "UUID" and row[3] == 7
    assert res.fetchone() is None and res.fetchall() == []
    frame = con.execute(sql, ["c", "d"]).df()
    assert list(frame.columns) == ["src", "dst", "u", "h"] and frame.iloc[0]["src"] == "c"
    assert con.execute(sql, ["e", "f"]).fetchmany(5)[0][:2] == ("e", "f")
    assert con.execute(sql, ["g", "h"]).to_arrow_table().column("dst").to_pylist() == ["h"]
    assert con.execute("INSERT INTO e(src, dst) VALUES ('x', 'y')").fetchall() == [(1,)]
    count = con.execute("INSERT INTO e(src, dst) VALUES ('x2', 'y2')")
    assert count.fetchone() == (1,) and count.fetchone() is None
    assert con.execute("INSERT INTO e(src, dst) VALUES ('x3', 'y3')").df().to_dict("list") == {"Count": [1]}
    # A kept result still serves where the connection is expected.
    assert con.execute("UPDATE e SET dst = 'z' WHERE src = 'x'").execute("SELECT 5").fetchall() == [(5,)]


def test_result_survives_later_statements_on_any_road(model):
    # The handed-out result is read live while it is the connection's, and kept aside before anything replaces it.
    live = model.con.execute("SELECT 1 AS one")
    assert live is not model.con._con and [d[0] for d in live.description] == ["one"]
    assert live.fetchall() == [(1,)]
    first = model.con.execute("SELECT * FROM range(3000) t(i)")
    assert first.fetchone() == (0,)
    model.con.execute("SELECT 42").fetchall()
    model.con.register("frame", pd.DataFrame({"x": [1]}))
    model.con.sql("SELECT 7").fetchall()
    assert len(first.fetchall()) == 2999 and first.fetchall() == []
    chunked = model.con.execute("SELECT * FROM range(5000) t(i)")
    model.con.execute("SELECT 1")
    assert [len(chunked.fetch_df_chunk()) for _ in range(4)] == [2048, 2048, 904, 0]
    assert model.con.execute("SELECT 5").execute("SELECT 6").fetchall() == [(6,)]


def test_bookkeeping_that_reenters_the_pipeline_keeps_the_outer_result(model, monkeypatch):
    # A maintenance step that reads a table's columns goes through execute_catalog_neutral on the same connection.
    seen = []

    def read_columns(query_str, params, *written):
        if query_str.startswith("DELETE"):
            seen.append(model.con._fivm_table_columns("s"))

    monkeypatch.setattr(model.con, "_fivm_weighted_intercept", read_columns)
    column_cache.invalidate_all(model)
    # Not a plain equality: a plain write to a table nothing derived reads would need no bookkeeping at all.
    assert model.con.execute("DELETE FROM s WHERE k = 3 AND a <> 'none' RETURNING a").fetchall() == [("a3",)]
    assert seen == [["k", "a", "b"]]


# -- split road and catalog-neutral statements ------------------------------------------------------------------

@pytest.mark.parametrize("params", [None, []], ids=["script", "with-params"])
def test_split_road_runs_each_part_neutrally(model, monkeypatch, params):
    ran = []
    monkeypatch.setattr(model.con, "_fivm_any_statement_is_intercepted", lambda parts: ran.append(parts) or True)
    queue(model, "lumo_register_concept", ("P", "p", "id", ""))
    script = "INSERT INTO s VALUES (4, 'a4', 'b4'); INSERT INTO s VALUES (5, 'a5', 'b5') RETURNING k"
    if params is None:
        assert model.con.execute_catalog_neutral(script).fetchall() == [(5,)]
        assert ran and len(ran[0]) == 2
    else:
        model.con.execute_catalog_neutral(script, params)
        assert not ran  # a statement with parameters never splits
    assert len(model.__dict__["_pending_catalog_batch"]) == 1
    assert "_suppress_registration_flush" not in model.con.__dict__


def test_begin_issues_queued_registrations_first(model):
    queue(model, "lumo_register_concept", ("P", "p", "id", ""))
    model.con.execute("BEGIN")
    assert model.__dict__.get("_pending_catalog_batch") is None
    model.con.execute("ROLLBACK")


class _Interrupting:
    """Hands statements to the real connection, but the first one is interrupted."""

    def __init__(self, con):
        self.con = con
        self.calls = 0

    def execute(self, *args, **kwargs):
        self.calls += 1
        if self.calls == 1:
            raise KeyboardInterrupt
        return self.con.execute(*args, **kwargs)


def test_interrupted_flush_keeps_the_registrations_queued(model):
    queue(model, "lumo_register_concept", ("P", "p", "id", ""))
    queue(model, "lumo_register_property", ("P", "name", "name"))
    real = model.con._con
    model.con.__dict__["_con"] = _Interrupting(real)
    with pytest.raises(KeyboardInterrupt):
        model.con.execute("SELECT 1")
    assert len(model.__dict__["_pending_catalog_batch"]) == 2
    model.con.__dict__["_con"] = real
    model.con.execute("SELECT 1").fetchall()
    assert model.__dict__.get("_pending_catalog_batch") is None


def test_unknown_attribute_is_the_connections_error(model):
    with pytest.raises(AttributeError, match="no_such_method"):
        model.con.no_such_method


def test_model_build_flushes_at_the_first_catalog_statement():
    m = Model()
    person = m.Concept("Person")
    person.age = m.Property("{Concept:Person} has {Integer:age}")
    assert len(m.__dict__["_pending_catalog_batch"]) >= 2
    assert column_cache.column_exists(m, person.table_name, "age")
    assert m.__dict__.get("_pending_catalog_batch") is not None  # the column read is catalog-neutral
    m.con.execute("SELECT 1").fetchall()
    assert m.__dict__.get("_pending_catalog_batch") is None


def test_update_pre_read_decline_takes_the_plain_road(model, monkeypatch):
    calls = []
    monkeypatch.setattr(model.con, "_fivm_returning_target", lambda q: ("e", 0, ["v"], None, None))
    monkeypatch.setattr(model.con, "_fivm_rows_matching_update", lambda *a: None)
    monkeypatch.setattr(model.con, "_fivm_intercept", lambda q, p: calls.append(q))
    model.con.execute("INSERT INTO e VALUES ('a', 'b')")
    calls.clear()
    assert model.con.execute("UPDATE e SET dst = 'c' WHERE src = 'a'").fetchall() == [(1,)]
    assert calls == ["UPDATE e SET dst = 'c' WHERE src = 'a'"]


def test_returning_road_hands_back_the_write_count(model, monkeypatch):
    got = []
    monkeypatch.setattr(model.con, "_fivm_returning_target", lambda q: ("s", -1, ["v"], None, None))
    monkeypatch.setattr(model.con, "_fivm_propagate_rows", lambda *a: got.append(a))
    assert model.con.execute("DELETE FROM s WHERE k >= 2;").fetchall() == [(2,)]
    assert got == [("s", -1, [(2, "a2", "b2"), (3, "a3", "b3")], ["v"])]


# -- passthroughs ------------------------------------------------------------------------------------------------

def test_write_capable_passthroughs(model, monkeypatch):
    texts = []
    monkeypatch.setattr(model.con, "_fivm_intercept",
                        lambda q, p: texts.append((q, p)) if q.startswith("INSERT") else None)
    model._datalog_data_dirty = False
    model.con.sql("CREATE TABLE w (a INTEGER)")
    assert not model._datalog_data_dirty
    column_cache.get_columns(model, "w")
    model.con.sql("ALTER TABLE w ADD COLUMN b INTEGER")
    assert column_cache.get_columns(model, "w") == ["a", "b"]
    model.con.executemany("INSERT INTO w VALUES (?, ?)", [[1, 2], [3, 4]])
    assert model._datalog_data_dirty and texts == [("INSERT INTO w VALUES (?, ?)", [[1, 2], [3, 4]])]
    assert model.con.execute("SELECT count(*) FROM w").fetchall() == [(2,)]
    assert model.con.sql("SELECT 1 AS one").fetchall() == [(1,)]  # a relation comes back as DuckDB made it


def test_batched_write_to_a_maintained_table_runs_each_row_through_execute(model, monkeypatch):
    monkeypatch.setattr(model.con, "_fivm_returning_target",
                        lambda q: ("w", 1, ["v"], None, None) if q.startswith("INSERT INTO w") else None)
    rows = []
    monkeypatch.setattr(model.con, "_fivm_propagate_rows", lambda t, op, r, v: rows.extend(r))
    model.con.execute("CREATE TABLE w (a INTEGER, b INTEGER)")
    res = model.con.executemany("INSERT INTO w VALUES (?, ?)", [[1, 2], [3, 4]])
    assert rows == [(1, 2), (3, 4)] and res.fetchall() == [(1,)]


def test_rollback_drops_caches_under_the_lock(model):
    column_cache.get_columns(model, "s")
    model.con._fivm_views_memo = {"s": []}
    model.con.execute("BEGIN")
    model.con.rollback()
    assert column_cache._cache(model) == {} and "_fivm_views_memo" not in model.con.__dict__


# -- column tracking ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "sql, expected",
    [
        ("ALTER TABLE s ADD PRIMARY KEY (k)", {"e": ["src", "dst"]}),
        ('CREATE TABLE "my t" (x INT); ALTER TABLE "my t" ADD COLUMN "a b" INT',
         {"e": ["src", "dst"], "s": ["k", "a", "b"]}),
        ("DROP VIEW IF EXISTS v; ATTACH ':memory:' AS other; ALTER TABLE s ADD COLUMN c INT", {}),
        ("ROLLBACK", {}),
    ],
    ids=["add-primary-key-forgets", "quoted-names", "attach-stops", "rollback-through-execute"],
)
def test_column_tracking(model, sql, expected):
    if sql == "ROLLBACK":
        model.con.execute("BEGIN")
    column_cache.get_columns(model, "e")
    column_cache.get_columns(model, "s")
    model.con.execute(sql)
    assert column_cache._cache(model) == expected


def test_quoted_add_column_extends_the_lowercased_entry(model):
    model.con.execute('CREATE TABLE "My T" (x INT)')
    column_cache.get_columns(model, "My T")
    model.con.execute('ALTER TABLE "My T" ADD COLUMN "a b" INT')
    assert column_cache._cache(model)["my t"] == ["x", "a b"]


def test_table_columns_need_a_model_and_a_table(model):
    assert px.ConnectionProxy(model.con._con, None)._fivm_table_columns("s") is None
    assert model.con._fivm_table_columns("nope") is None and "nope" not in column_cache._cache(model)
    assert model.con._fivm_table_columns("S") == ["k", "a", "b"]


# -- threads -----------------------------------------------------------------------------------------------------

def test_threads_sharing_a_model_get_their_own_results(model):
    con = model.con
    errors = []

    def work(tid):
        try:
            for i in range(40):
                # A mirrored write: its result is kept for the caller, so no lock is needed around the fetch.
                got = con.execute("INSERT INTO e(src, dst) VALUES (?, ?) RETURNING src, dst",
                                  [f"t{tid}", str(i)]).fetchall()
                assert got == [(f"t{tid}", str(i))], got
                # A plain read: the caller holds the statement lock across execute and fetch.
                with con.statement_lock():
                    rows = con.execute("SELECT count(*) FROM e WHERE src = ?", [f"t{tid}"]).fetchall()
                assert rows == [(i + 1,)], rows
                frame = con.execute("UPDATE e SET dst = ? WHERE src = ? RETURNING dst",
                                    [f"u{i}", f"t{tid}"]).df()
                assert isinstance(frame, pd.DataFrame) and set(frame["dst"]) == {f"u{i}"}
        except Exception as exc:  # reported after join, so a failure names its thread
            errors.append((tid, exc))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert con.execute("SELECT count(*) FROM e").fetchall() == [(240,)]


def test_library_and_raw_statements_mixed_on_threads():
    from mixed_threads import run

    assert run(seconds=2.0) == []
