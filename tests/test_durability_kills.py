"""A file-backed model killed (SIGKILL) at a random moment while it changes its schema still opens, with plain
DuckDB and with the model, and keeps every step it finished: concepts with and without identity, properties,
relationships, rules' tables, the solver's tables, the columns predictions add, and a concept with its properties
declared inside the user's transaction between its rows.

The default run kills each road a few times; DOVRA_KILL_RUNS=20 (or more) gives the long run.
"""
import contextlib
import io
import os
import random
import signal
import subprocess
import sys
import time

import duckdb
import pytest

import durability_child as child
from dovra_duckdb import Model

RUNS = int(os.environ.get("DOVRA_KILL_RUNS", "2"))
CHILD = os.path.join(os.path.dirname(__file__), "durability_child.py")


def kill_at_random(path, road, rng, child=CHILD, longest=1.5):
    """Start the road's loop on ``path`` (the script ``child``; no road when None) and kill it at a random moment
    after its first step, at most ``longest`` seconds later."""
    proc = subprocess.Popen([sys.executable, child, path] + ([road] if road else []), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline().strip()
        assert line == "ready", proc.stderr.read()[-2000:]
        time.sleep(rng.uniform(0.0, longest))
    finally:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def open_plain(path):
    """Plain DuckDB's view of the file: it opens, and every table reads."""
    with duckdb.connect(path) as con:
        for (table,) in con.execute("SELECT table_name FROM duckdb_tables() WHERE NOT internal").fetchall():
            con.execute(f'SELECT count(*) FROM "{table}"').fetchall()
        return child.check(con, ROAD_OF[path])


ROAD_OF = {}


@pytest.mark.parametrize("road", sorted(child.ROADS))
def test_a_killed_schema_change_leaves_a_file_that_opens(tmp_path, road):
    rng = random.Random(sum(map(ord, road)))
    path = str(tmp_path / f"{road}.duckdb")
    ROAD_OF[path] = road
    finished = 0
    for _ in range(RUNS):
        kill_at_random(path, road, rng)
        # Plain DuckDB opens the file whatever moment the kill took: the library's column changes reach the log in a
        # form DuckDB replays. Then the model opens it and takes one more step on it.
        steps = open_plain(path)
        with contextlib.redirect_stdout(io.StringIO()):
            m = child.open_model(path)
        k = child.next_step(m)
        child.ROADS[road](m, k)
        m.con.execute(f"INSERT INTO after_{road} VALUES ({k})")
        child.finish(m, k, road)
        m.con.close()
        finished = open_plain(path)
        assert finished == steps + 1
    print(f"{road}: {RUNS} kills, {finished} steps kept")


_BREAK = """
import os, sys, duckdb
con = duckdb.connect(sys.argv[1])
con.execute("CREATE TABLE person (id VARCHAR DEFAULT (uuid()::VARCHAR), PRIMARY KEY (id))")
con.execute("INSERT INTO person DEFAULT VALUES")
con.execute("ALTER TABLE person ADD COLUMN name VARCHAR")
con.execute("INSERT INTO person (name) VALUES ('after')")
os._exit(0)
"""


@pytest.mark.parametrize("config", [None, {"access_mode": "READ_ONLY"}, {"ACCESS_MODE": "read_only", "threads": 1},
                                    {"memory_limit": "1GB", "temp_directory": ""}],
                         ids=["default", "read-only", "read-only with threads", "bounded memory"])
def test_the_model_opens_a_log_plain_duckdb_cannot_replay(tmp_path, config):
    """A column change left in the log (a crash inside its fold, or a program outside the model) is folded on open,
    whatever the settings the model is opened with (a read-only model included: the fold changes no row)."""
    path = str(tmp_path / "broken.duckdb")
    subprocess.run([sys.executable, "-c", _BREAK, path], check=True)
    with pytest.raises(duckdb.Error, match="GetDefaultDatabase"):
        duckdb.connect(path)
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model(db_path=path, config=config)
    assert m.con.execute("SELECT count(*), count(name) FROM person").fetchone() == (2, 1)
    m.con.close()
    with duckdb.connect(path) as con:
        assert con.execute("SELECT count(*), count(name) FROM person").fetchone() == (2, 1)


def test_a_column_change_inside_a_transaction_is_folded_at_its_commit(tmp_path):
    path = str(tmp_path / "folded.duckdb")
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model(db_path=path)
    m.Concept("Person")
    m.con.execute("SET checkpoint_threshold = '8MiB'")
    setting = m.con.execute("SELECT current_setting('checkpoint_threshold')").fetchone()[0]
    m.con.execute("BEGIN")
    m.con.execute("INSERT INTO person DEFAULT VALUES")
    m.con.execute("ALTER TABLE person ADD COLUMN a INTEGER")
    m.con.execute("COMMIT")
    # The user's setting is back, and the change is folded into the file: no log is left for a crash.
    assert m.con.execute("SELECT current_setting('checkpoint_threshold')").fetchone()[0] == setting
    assert not os.path.exists(path + ".wal") or os.path.getsize(path + ".wal") == 0
    with pytest.raises(duckdb.Error):
        m.con.execute("ALTER TABLE person ADD COLUMN a INTEGER")
    m.con.execute("INSERT INTO person (a) VALUES (1)")
    m.con.execute("RESET checkpoint_threshold")
    default = m.con.execute("SELECT current_setting('checkpoint_threshold')").fetchone()[0]
    m.con.execute("ALTER TABLE person ADD COLUMN b INTEGER")
    assert m.con.execute("SELECT current_setting('checkpoint_threshold')").fetchone()[0] == default
    m.con.close()
    with duckdb.connect(path) as con:
        assert con.execute("SELECT count(*), count(a) FROM person").fetchone() == (2, 1)


@pytest.mark.parametrize("case", sorted(child.CHANGES))
def test_a_column_change_left_in_the_log_replays_in_plain_duckdb(tmp_path, case):
    """A column change of the library that no checkpoint folded into the file (another connection's transaction held
    a write at its commit) stays in the log as DuckDB can replay it: plain DuckDB opens the file, with the table as a
    model in memory makes it and both rows."""
    path = str(tmp_path / "held.duckdb")
    subprocess.run([sys.executable, CHILD, path, case], check=True, capture_output=True)
    assert os.path.getsize(path + ".wal") > 0
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    table = child.declare_and_change(m, case)
    want = m.con.execute(f'DESCRIBE "{table}"').fetchall()
    with duckdb.connect(path) as con:
        assert con.execute(f'DESCRIBE "{table}"').fetchall() == want
        assert con.execute(f'SELECT size, code FROM "{table}" ORDER BY size').fetchall() == [(1, "x"), (3, "y")]


_ODD = ('CREATE TABLE "we,ird ""t"" (x)" ("i(d" VARCHAR DEFAULT (uuid()::VARCHAR) PRIMARY KEY, "a,b" DECIMAL(10,2) '
        "DEFAULT 1.5, s STRUCT(p INTEGER, \"q r\" VARCHAR), l VARCHAR[], t VARCHAR DEFAULT 'x,)''y', "
        "e ENUM('a', 'b,c'), g VARCHAR GENERATED ALWAYS AS (t || '!'), CHECK (len(t) > 0))")


@pytest.mark.parametrize("hanging", [
    None,
    'CREATE INDEX "by e" ON "we,ird ""t"" (x)" (e)',
    'CREATE TABLE refers ("to" VARCHAR REFERENCES "we,ird ""t"" (x)" ("i(d"))',
    """COMMENT ON COLUMN "we,ird ""t"" (x)".t IS 'kept'""",
], ids=["nothing", "an index", "a foreign key", "a comment"])
def test_a_column_change_keeps_the_table_and_what_hangs_on_it(tmp_path, hanging):
    """A column change on a file-backed table with function defaults and a generated column (odd names, nested types,
    a check, literals holding commas and brackets) gives the table the same definition as the plain ALTER TABLE
    statements in memory, with its rows; what hangs on the table (an index, a foreign key naming it, a comment)
    stays, or the change is refused as in memory."""
    from dovra_duckdb.durable_schema import change_columns

    table = 'we,ird "t" (x)'
    shapes = []
    for path in (":memory:", str(tmp_path / "odd.duckdb")):
        with contextlib.redirect_stdout(io.StringIO()):
            m = Model(db_path=path)
        m.con.execute(_ODD)
        m.con.execute("""INSERT INTO "we,ird ""t"" (x)" ("a,b", s, l, e) VALUES (2.5, {'p': 1, 'q r': 'z'}, ['u'], """
                      "'b,c')")
        if hanging:
            m.con.execute(hanging)
        try:
            change_columns(m, table, [("new col", "INTEGER", "7")], {"a,b": "DOUBLE"}, ["l"])
            refused = None
        except duckdb.Error as exc:
            refused = type(exc).__name__  # DuckDB alters no table that an index or a foreign key hangs on
        shapes.append((refused, m.con.execute('DESCRIBE "we,ird ""t"" (x)"').fetchall(),
                       m.con.execute('SELECT * EXCLUDE ("i(d") FROM "we,ird ""t"" (x)"').fetchall(),
                       m.con.execute("SELECT count(*) FROM duckdb_indexes()").fetchone()[0],
                       m.con.execute("SELECT count(*) FROM duckdb_constraints() WHERE constraint_type = 'FOREIGN KEY'"
                                     ).fetchone()[0],
                       m.con.execute("SELECT count(comment) FROM duckdb_columns()").fetchone()[0]))
        m.con.close()
    assert shapes[0] == shapes[1]
    if shapes[1][0] is None:
        assert shapes[1][2] == [(2.5, {"p": 1, "q r": "z"}, ["u"], "x,)'y", "b,c", "x,)'y!", 7)]
