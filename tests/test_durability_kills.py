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
import shutil
import signal
import subprocess
import sys
import threading
import time

import duckdb
import pytest

import durability_child as child
from dovra_duckdb import Integer, Model, String
from model_support import opens_in_plain_duckdb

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


_INDEX_IN_LOG = """
import os, sys, duckdb
con = duckdb.connect(sys.argv[1])
con.execute("CREATE TABLE badge (code INTEGER PRIMARY KEY, label VARCHAR)")
con.execute("INSERT INTO badge VALUES (1, 'a'), (2, 'b')")
con.execute("CHECKPOINT")
con.execute("CREATE INDEX badge_by_label ON badge (label)")
os._exit(0)
"""


def test_a_read_only_model_opens_a_log_that_holds_an_index(tmp_path):
    """A crash after a user's CREATE INDEX leaves a log that DuckDB replays only by writing the index to the file: a
    read-only model (the isolated question-answering child's) folds it, as it folds a column change, and opens."""
    path = str(tmp_path / "indexed.duckdb")
    subprocess.run([sys.executable, "-c", _INDEX_IN_LOG, path], check=True)
    with pytest.raises(duckdb.Error, match="Could not write file"):
        duckdb.connect(path, read_only=True)
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model(db_path=path, config={"access_mode": "READ_ONLY"})
    assert m.con.execute("SELECT label FROM badge WHERE label = 'b'").fetchall() == [("b",)]
    assert m.con.execute("SELECT index_name FROM duckdb_indexes()").fetchall() == [("badge_by_label",)]
    m.con.close()
    with duckdb.connect(path, read_only=True) as con:
        assert con.execute("SELECT count(*) FROM badge").fetchone() == (2,)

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


_CURSOR_CHANGE = """
import contextlib, io, os, sys
from dovra_duckdb import Model, String
with contextlib.redirect_stdout(io.StringIO()):
    m = Model(db_path=sys.argv[1])
N = m.Concept("Note")
N.text = m.Property(f"{N} has {String:text}")
m.con.execute("INSERT INTO note (text) VALUES ('a'), ('b')")
default = m.con.execute("SELECT current_setting('checkpoint_threshold')").fetchone()[0]
c = m.con.cursor()
road = sys.argv[2]
if road == "alone":
    c.execute("ALTER TABLE note ADD COLUMN extra INTEGER")
    c.execute("UPDATE note SET extra = 1")
elif road == "renamed":
    c.execute("ALTER TABLE note RENAME COLUMN text TO body")
else:
    c.execute("BEGIN")
    c.execute("ALTER TABLE note ADD COLUMN extra INTEGER DEFAULT 1")
    c.execute("INSERT INTO note (text, extra) VALUES ('c', 2)")
    if road == "committed by method":
        c.commit()
    else:
        c.execute("COMMIT")
    c.execute("SELECT 1").fetchall()
# The user's threshold is back once the change is in the file.
assert m.con.execute("SELECT current_setting('checkpoint_threshold')").fetchone()[0] == default
print(c.execute("SELECT count(*) FROM note").fetchone()[0], flush=True)
os.kill(os.getpid(), 9)
"""


@pytest.mark.parametrize("road", ["alone", "renamed", "in a transaction", "committed by method"])
def test_a_column_change_by_a_cursor_reaches_the_file_before_a_kill(tmp_path, road):
    """A column change on a table with a function default, made through a cursor of the model's connection (alone or
    in the cursor's transaction), is folded into the file at its commit as one through the model's connection is:
    killed right after it, the file opens in plain DuckDB, to write and read-only, with the change and the rows."""
    path = str(tmp_path / "cursor.duckdb")
    out = subprocess.run([sys.executable, "-c", _CURSOR_CHANGE, path, road], capture_output=True, text=True)
    assert out.returncode == -signal.SIGKILL, out.stderr[-2000:]
    rows = int(out.stdout.split()[-1])
    for read_only in (True, False):
        with duckdb.connect(path, read_only=read_only) as con:
            columns = [c for (c,) in con.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = "
                                                 "'note'").fetchall()]
            assert columns == (["id", "body"] if road == "renamed" else ["id", "text", "extra"]), columns
            assert con.execute("SELECT count(*) FROM note").fetchone()[0] == rows
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model(db_path=path)
    assert m.con.execute("SELECT count(*) FROM note").fetchone()[0] == rows
    m.con.close()


@pytest.mark.parametrize("case", sorted(child.CHANGES))
def test_a_column_change_left_in_the_log_opens_with_the_model_then_plain_duckdb(tmp_path, case):
    """A column change of the library that no checkpoint folded into the file (another connection's transaction held
    a write at its commit) stays in the log. Another connection being open, it is made with plain ALTER TABLE
    statements, which keep what that connection commits meanwhile: plain DuckDB replays the log or refuses it as one
    the model folds, the model opens the file, and then plain DuckDB reads the table as a model in memory makes it,
    with both rows."""
    path = str(tmp_path / "held.duckdb")
    subprocess.run([sys.executable, CHILD, path, case], check=True, capture_output=True)
    assert os.path.getsize(path + ".wal") > 0
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    table = child.declare_and_change(m, case)
    want = m.con.execute(f'DESCRIBE "{table}"').fetchall()
    opens_in_plain_duckdb(path)
    with duckdb.connect(path) as con:
        assert con.execute(f'DESCRIBE "{table}"').fetchall() == want
        assert con.execute(f'SELECT size, code FROM "{table}" ORDER BY size').fetchall() == [(1, "x"), (3, "y")]


def _commit_beside(m, road):
    """Rows of the table "plain" committed by a cursor (another connection) beside the model's declarations of new
    members of Plain: the names whose commit succeeded."""
    C = m._concepts["Plain"]
    raw = vars(m.con)["_con"]
    # The connection is opened after the caller's declaration, or opened, committed and closed before it, inside
    # the caller's transaction; on the other roads it is open throughout.
    cursor = None if road in ("opened after", "closed before") else raw.cursor()
    committed = []

    def write(name, begun=False, commit=True):
        """The cursor's insert of a row named ``name`` (in its transaction begun already) and its commit; the name is
        kept when the commit succeeds. DuckDB may refuse either for a table altered meanwhile."""
        try:
            if not begun:
                cursor.execute("BEGIN")
                cursor.execute("INSERT INTO plain (code) VALUES (?)", [name])
            if commit:
                cursor.execute("COMMIT")
                committed.append(name)
        except duckdb.TransactionException:
            with contextlib.suppress(duckdb.TransactionException):
                cursor.execute("ROLLBACK")

    if road == "a thread":
        stop = threading.Event()

        def writer():
            k = 0
            while not stop.is_set():
                k += 1
                write(f"w{k}")

        thread = threading.Thread(target=writer)
        thread.start()
        try:
            for i in range(8):
                setattr(C, f"m{i}", m.Property(f"{C} has {Integer:m{i}}"))
        finally:
            stop.set()
            thread.join()
    elif road == "closed before":
        m.con.execute("BEGIN")
        m.con.execute("SELECT count(*) FROM plain").fetchall()  # the caller's snapshot is taken here
        cursor = raw.cursor()
        write("w")
        cursor.close()
        try:
            C.extra = m.Property(f"{C} has {Integer:extra}")
        except duckdb.TransactionException:
            pass  # refused as a conflict: the caller's transaction is aborted, the cursor's commit kept
        m.con.execute("COMMIT")
        return committed
    else:
        # Inside the caller's transaction, the cursor commits before the caller does: its transaction begun before
        # the declaration, or after it.
        if road == "begun before":
            write("w", commit=False)
        m.con.execute("BEGIN")
        C.extra = m.Property(f"{C} has {Integer:extra}")
        if road == "opened after":
            cursor = raw.cursor()
        write("w", begun=road == "begun before")
        m.con.execute("COMMIT")
    cursor.close()
    return committed


@pytest.mark.parametrize("road", ["a thread", "begun before", "begun after", "opened after", "closed before"])
def test_a_column_change_keeps_the_rows_another_connection_commits_meanwhile(tmp_path, road):
    """Rows another connection of the database commits while the library adds columns to a table with a function
    default (a concept without identity) are kept, or their commit is refused: never a commit that succeeds and
    rows that are gone, in the model or in the file a kill leaves."""
    path = str(tmp_path / "shared.duckdb")
    m = child.open_model(path)
    child._plain(m)
    m.con.execute("INSERT INTO plain (code) VALUES ('a')")
    committed = _commit_beside(m, road)
    want = sorted(["a"] + committed)
    assert sorted(c for (c,) in m.con.execute("SELECT code FROM plain").fetchall()) == want
    # The file as a kill would leave it now (a copy of it and its log): plain DuckDB opens it, or the model folds its
    # log first, and it holds the same rows.
    killed = str(tmp_path / "killed.duckdb")
    for suffix in ("", ".wal"):
        if os.path.exists(path + suffix):
            shutil.copyfile(path + suffix, killed + suffix)
    m.con.close()
    opens_in_plain_duckdb(killed)
    with duckdb.connect(killed) as con:
        assert sorted(c for (c,) in con.execute("SELECT code FROM plain").fetchall()) == want


@pytest.mark.parametrize("inside", [False, True], ids=["alone", "inside the caller's transaction"])
def test_a_column_change_overtaken_by_another_connections_commit_keeps_that_commit(tmp_path, monkeypatch, inside):
    """Another connection, opened once the table is set aside for its rebuild, commits a row to it and closes: the
    row stays. Alone, the change is made all the same; inside the caller's transaction, the declaration is refused as
    a conflict and the transaction rolls back, the table as it was."""
    from dovra_duckdb.proxy import ConnectionProxy

    path = str(tmp_path / "overtaken.duckdb")
    m = child.open_model(path)
    C = child._plain(m)
    m.con.execute("INSERT INTO plain (code) VALUES ('a')")
    raw, inner = vars(m.con)["_con"], ConnectionProxy.execute

    def execute(self, query, *args, **kwargs):
        result = inner(self, query, *args, **kwargs)
        if str(query).startswith('ALTER TABLE "plain" RENAME TO'):
            with raw.cursor() as other:
                other.execute("INSERT INTO plain (code) VALUES ('w')")
        return result

    monkeypatch.setattr(ConnectionProxy, "execute", execute)
    if inside:
        m.con.execute("BEGIN")
        with pytest.raises(duckdb.TransactionException, match="another connection wrote"):
            C.extra = m.Property(f"{C} has {Integer:extra}")
        m.con.execute("ROLLBACK")
    else:
        C.extra = m.Property(f"{C} has {Integer:extra}")
    monkeypatch.setattr(ConnectionProxy, "execute", inner)
    assert sorted(c for (c,) in m.con.execute("SELECT code FROM plain").fetchall()) == ["a", "w"]
    assert ("extra" in child_columns(m.con, "plain")) is not inside
    m.con.close()
    with duckdb.connect(path) as con:
        assert sorted(c for (c,) in con.execute("SELECT code FROM plain").fetchall()) == ["a", "w"]


def child_columns(con, table):
    return [c for (c,) in con.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = ?", [table])
            .fetchall()]


_ODD = ('CREATE TABLE "we,ird ""t"" (x)" ("i(d" VARCHAR DEFAULT (uuid()::VARCHAR) PRIMARY KEY, "a,b" DECIMAL(10,2) '
        "DEFAULT 1.5, s STRUCT(p INTEGER, \"q r\" VARCHAR), l VARCHAR[], t VARCHAR DEFAULT 'x,)''y', "
        "e ENUM('a', 'b,c'), g VARCHAR GENERATED ALWAYS AS (t || '!'), CHECK (len(t) > 0))")


@pytest.mark.parametrize("hanging", [
    None,
    'CREATE INDEX "by e" ON "we,ird ""t"" (x)" (e)',
    'CREATE TABLE refers ("to" VARCHAR REFERENCES "we,ird ""t"" (x)" ("i(d"))',
    """COMMENT ON COLUMN "we,ird ""t"" (x)".t IS 'kept'""",
    "CHECK",
], ids=["nothing", "an index", "a foreign key", "a comment", "a check"])
def test_a_column_change_keeps_the_table_and_what_hangs_on_it(tmp_path, hanging):
    """A column change on a file-backed table with function defaults and a generated column (odd names, nested types,
    literals holding commas and brackets, with or without a check) gives the table the same definition as the plain ALTER TABLE
    statements in memory, with its rows; what hangs on the table (an index, a foreign key naming it, a comment)
    stays, or the change is refused as in memory."""
    from dovra_duckdb.durable_schema import change_columns

    table = 'we,ird "t" (x)'
    shapes = []
    for path in (":memory:", str(tmp_path / "odd.duckdb")):
        with contextlib.redirect_stdout(io.StringIO()):
            m = Model(db_path=path)
        # A table with a check, or with more than one column calling a function, is changed in place; the others
        # are rebuilt.
        m.con.execute(_ODD if hanging == "CHECK" else _ODD.replace(", CHECK (len(t) > 0)", "").replace(
            ", g VARCHAR GENERATED ALWAYS AS (t || '!')", ""))
        m.con.execute("""INSERT INTO "we,ird ""t"" (x)" ("a,b", s, l, e) VALUES (2.5, {'p': 1, 'q r': 'z'}, ['u'], """
                      "'b,c')")
        if hanging and hanging != "CHECK":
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
        assert shapes[1][2] == [(2.5, {"p": 1, "q r": "z"}, ["u"], "x,)'y", "b,c")
                                + (("x,)'y!",) if hanging == "CHECK" else ()) + (7,)]



def _required_members(m):
    from dovra_duckdb import String

    Note = m.Concept("Note")
    Note.text = m.Property(f"{Note} has {String:text}", required=True)
    Badge = m.Concept("Badge", identify_by={"code": Integer})
    Badge.label = m.Property(f"{Badge} has {String:label}", required=True)


@pytest.mark.parametrize("case", ["plain", "an index", "read-only"])
def test_a_model_opened_again_declares_its_required_members_without_changing_their_tables(tmp_path, case):
    """A required member is NOT NULL in a file as in memory, the member of a concept without identity (whose table a
    column change rebuilds) included. A model opened again over its file declares its required members again and
    leaves a column that is NOT NULL already as it is: the table of a concept without identity is not rebuilt (a
    copy of every row at every open), and the declaration is not refused where the file cannot change (an index
    hangs on the table, a read-only open)."""
    from crash_engines_child import statements_counted

    path = str(tmp_path / "required.duckdb")
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model(db_path=path)
    _required_members(m)
    strict = ("SELECT column_name FROM duckdb_columns() WHERE NOT is_nullable AND table_name IN ('note', 'badge') "
              "ORDER BY ALL")
    assert m.con.execute(strict).fetchall() == [("code",), ("id",), ("label",), ("text",)]
    m.con.execute("INSERT INTO note (text) VALUES ('a'), ('b')")
    m.con.execute("INSERT INTO badge VALUES (1, 'x')")
    if case == "an index":
        m.con.execute("CREATE INDEX badge_by_label ON badge (label)")
    m.con.close()
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model(db_path=path, config={"access_mode": "READ_ONLY"} if case == "read-only" else None)
    ran = []
    statements_counted(lambda n, text: ran.append(text))
    _required_members(m)
    assert not [text for text in ran if text.split(None, 1)[0].upper() in ("ALTER", "CREATE", "INSERT", "DROP")]
    assert m.con.execute("SELECT count(*) FROM note").fetchone() == (2,)
    assert m.con.execute(strict).fetchall() == [("code",), ("id",), ("label",), ("text",)]


# -- a kill between any two writes to the file: its first creation, a checkpoint ------------------------------------

_SHIM_SOURCE = os.path.join(os.path.dirname(__file__), "kill_at_write.c")


@pytest.fixture(scope="module")
def kill_at_write(tmp_path_factory):
    """The preloaded library that kills a child before its n-th write to a directory's files (see its source)."""
    import shutil

    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        pytest.skip("no C compiler to build the write-counting library")
    shim = str(tmp_path_factory.mktemp("shim") / "kill_at_write.so")
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", shim, _SHIM_SOURCE, "-ldl"], check=True)
    return shim


def run_killed_at_write(shim, script, directory, n, *args):
    """Run ``script`` in a child that is killed before its n-th write to a file under ``directory`` once the script
    sets KILL_DIR; returns its exit code."""
    env = dict(os.environ, LD_PRELOAD=shim, KILL_WRITE=str(n), KILL_TARGET=str(directory))
    env.pop("KILL_DIR", None)
    out = subprocess.run([sys.executable, "-c", script, str(directory), *map(str, args)], env=env,
                         capture_output=True, text=True, timeout=600)
    assert out.returncode in (0, -signal.SIGKILL), out.stderr[-3000:]
    return out.returncode


_CREATE = """
import contextlib, io, os, sys
from dovra_duckdb import Integer, Model, String
os.environ["KILL_DIR"] = os.environ["KILL_TARGET"]
with contextlib.redirect_stdout(io.StringIO()):
    m = Model(db_path=os.path.join(sys.argv[1], "new.duckdb"))
Person = m.Concept("Person", identify_by={"id": Integer})
m.con.execute("INSERT INTO person VALUES (1)")
m.con.close()
"""


def test_a_kill_while_the_model_first_creates_its_file_leaves_no_file_or_a_whole_one(tmp_path, kill_at_write):
    """Killed before any one of the writes that make a new database file (its headers, written one by one) and that
    declare its first concept: the file is absent or opens, with plain DuckDB and with the model, which completes
    the build on it."""
    kills = 0
    for n in range(1, 13):
        directory = tmp_path / f"kill_{n}"
        directory.mkdir()
        kills += run_killed_at_write(kill_at_write, _CREATE, directory, n) != 0
        path = str(directory / "new.duckdb")
        if os.path.exists(path):
            duckdb.connect(path).close()
        with contextlib.redirect_stdout(io.StringIO()):
            m = Model(db_path=path)
        try:
            m.Concept("Person", identify_by={"id": Integer})
            m.con.execute("INSERT OR IGNORE INTO person VALUES (1)")
            assert m.con.execute("SELECT count(*) FROM person").fetchone()[0] == 1
        finally:
            m.con.close()
        # Once the first model's process has ended, the next creation beside it takes away what it left.
        with contextlib.redirect_stdout(io.StringIO()):
            Model(db_path=str(directory / "other.duckdb")).con.close()
        assert sorted(os.listdir(directory)) == ["new.duckdb", "other.duckdb"], n
    assert kills >= 3


_CHECKPOINT = """
import contextlib, io, os, sys
from dovra_duckdb import Integer, Model, String
with contextlib.redirect_stdout(io.StringIO()):
    m = Model(db_path=os.path.join(sys.argv[1], "db.duckdb"))
m.con.execute("SET checkpoint_threshold = '1GB'")
if sys.argv[2] == "first":
    m.con.execute("CREATE TABLE reading (i INTEGER, v DOUBLE, tag VARCHAR)")
    m.con.execute("INSERT INTO reading SELECT i, i, 't' || i FROM range(200000) t(i)")
    m.con.execute("CHECKPOINT")
    m.con.close()
    sys.exit(0)
m.con.execute("UPDATE reading SET v = v + 1, tag = tag || 'x' WHERE i % 2 = 0")
m.con.execute("DELETE FROM reading WHERE i % 7 = 0")
m.con.execute("INSERT INTO reading SELECT i, -1, 'new' FROM range(200000, 250000) t(i)")
os.environ["KILL_DIR"] = os.environ["KILL_TARGET"]
m.con.execute("CHECKPOINT")
os._exit(0)
"""


def test_a_kill_during_a_checkpoint_leaves_the_log_to_replay(tmp_path, kill_at_write):
    """A checkpoint of committed writes killed before any one of its writes: the file opens and holds those writes,
    replayed from the log or read from the file, in plain DuckDB and in the model."""
    first = tmp_path / "first"
    first.mkdir()
    assert run_killed_at_write(kill_at_write, _CHECKPOINT, first, 0, "first") == 0
    want = (sum(1 for i in range(200000) if i % 7) + 50000,
            sum(i + (i % 2 == 0) for i in range(200000) if i % 7) - 50000,
            sum(1 for i in range(200000) if i % 7 and i % 2 == 0))
    count = "SELECT count(*), sum(v), count(*) FILTER (WHERE tag LIKE '%x') FROM reading"
    kills = 0
    for n in (1, 2, 3, 5, 8, 13, 21, 34):
        directory = tmp_path / f"kill_{n}"
        directory.mkdir()
        import shutil

        shutil.copy(first / "db.duckdb", directory / "db.duckdb")
        kills += run_killed_at_write(kill_at_write, _CHECKPOINT, directory, n, "then") != 0
        path = str(directory / "db.duckdb")
        with duckdb.connect(path) as con:
            assert con.execute(count).fetchone() == want, n
        with contextlib.redirect_stdout(io.StringIO()):
            m = Model(db_path=path)
        try:
            assert m.con.execute(count).fetchone() == want, n
        finally:
            m.con.close()
    assert kills >= 3


_PLAIN_CREATE = """
import os, sys, duckdb
os.environ["KILL_DIR"] = os.environ["KILL_TARGET"]
duckdb.connect(os.path.join(sys.argv[1], "plain.duckdb")).close()
"""


@pytest.mark.parametrize("n", [1, 2, 3])
def test_the_model_opens_a_file_whose_creation_a_kill_cut_short(tmp_path, kill_at_write, n):
    """A file plain DuckDB left when killed before the n-th of its headers (empty, or shorter than its headers) holds
    no data: the model makes it a whole database. A short file of another program stays as it is."""
    assert run_killed_at_write(kill_at_write, _PLAIN_CREATE, tmp_path, n) == -signal.SIGKILL
    path = str(tmp_path / "plain.duckdb")
    with pytest.raises(duckdb.IOException):
        duckdb.connect(path)
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model(db_path=path)
    m.con.execute("CREATE TABLE t AS SELECT 1 AS i")
    m.con.close()
    with duckdb.connect(path) as con:
        assert con.execute("SELECT i FROM t").fetchall() == [(1,)]
    other = tmp_path / "notes.duckdb"
    other.write_bytes(b"not a database")
    with pytest.raises(duckdb.IOException), contextlib.redirect_stdout(io.StringIO()):
        Model(db_path=str(other))
    assert other.read_bytes() == b"not a database"


_FOLD = """
import contextlib, io, os, sys
from dovra_duckdb import Model
os.environ["KILL_DIR"] = os.environ["KILL_TARGET"]
with contextlib.redirect_stdout(io.StringIO()):
    Model(db_path=os.path.join(sys.argv[1], "broken.duckdb")).con.close()
"""


def test_a_kill_while_the_model_folds_a_log_leaves_it_to_fold_again(tmp_path, kill_at_write):
    """The fold of a log plain DuckDB cannot replay, killed before any one of its writes: the next model folds what
    is left and reads every row."""
    import shutil

    first = tmp_path / "first"
    first.mkdir()
    subprocess.run([sys.executable, "-c", _BREAK, str(first / "broken.duckdb")], check=True)
    kills = 0
    for n in range(1, 9):
        directory = tmp_path / f"kill_{n}"
        directory.mkdir()
        for name in ("broken.duckdb", "broken.duckdb.wal"):
            shutil.copy(first / name, directory / name)
        kills += run_killed_at_write(kill_at_write, _FOLD, directory, n) != 0
        with contextlib.redirect_stdout(io.StringIO()):
            m = Model(db_path=str(directory / "broken.duckdb"))
        try:
            assert m.con.execute("SELECT count(*), count(name) FROM person").fetchone() == (2, 1), n
        finally:
            m.con.close()
        with duckdb.connect(str(directory / "broken.duckdb")) as con:
            assert con.execute("SELECT count(*), count(name) FROM person").fetchone() == (2, 1), n
    assert kills >= 3


# -- a random sequence of the model's operations, killed again and again -------------------------------------------

FUZZ_SEEDS = [int(s) for s in os.environ.get("DOVRA_KILL_FUZZ_SEEDS", "9,18,4,2").split(",")]


@pytest.mark.parametrize("seed", FUZZ_SEEDS)
def test_a_random_sequence_of_operations_killed_again_and_again_leaves_a_whole_file(tmp_path, seed):
    """A random plan of declarations (later schema changes among them), loads (large ones through the appender and
    COPY among them), defines, writes by SQL, transactions rolled back, rows carried through an attached database,
    rules read and settled (an aggregate among them, recursive ones kept as incremental views in every other plan),
    walks a path query finds kept in a table, requirements, a computed member, the user's own column changes through
    the model's connection and its cursors (while another connection holds a transaction among them), notes another
    thread writes while a member of their table is declared, a second model of the file writing beside the first, the
    solver, a graph algorithm and its components kept in a table, exports, checkpoints (explicit, and automatic as the
    log grows), reopenings and models let go without a close, run
    by a child killed before its n-th write to the file, at a random moment or once it logs a step done (while a
    second process's model is refused the file it holds): each time the file
    opens with plain DuckDB and holds what a clean run holds after the steps done (the step in flight before it,
    between two of its operations or after it), a model opens it and reads it, and the next child runs on; the plan's
    end equals the clean run's, with no table or file of its own left over. `python -m kill_fuzz` (from tests/) is
    the long run."""
    from kill_fuzz.run import build_shim, fuzz

    landed = fuzz(seed, 14, 3, str(tmp_path / "fuzz"), build_shim(str(tmp_path)))
    assert landed


# (road of the change, what the other connection's transaction holds, the statement, the columns it leaves)
_HELD_CHANGES = [
    ("model", "a read", "ALTER TABLE note ADD COLUMN extra INTEGER DEFAULT 7", ["id", "text", "extra"]),
    ("model", "a write", "ALTER TABLE note RENAME COLUMN text TO body", ["id", "body"]),
    ("cursor", "a read", "ALTER TABLE note ALTER COLUMN text SET DEFAULT 'none'", ["id", "text"]),
    ("cursor", "a write", "ALTER TABLE IF EXISTS note ADD extra VARCHAR", ["id", "text", "extra"]),
]


@pytest.mark.parametrize("road, held, statement, columns", _HELD_CHANGES)
def test_a_users_column_change_while_another_connection_holds_a_transaction_survives_a_kill(
        tmp_path, road, held, statement, columns):
    """A user's column change on a table with a function default (a concept without identity), made while another
    connection of the database holds a transaction, so that its commit cannot fold it into the file: the file a kill
    leaves right after it (a copy of the file and its log) opens in plain DuckDB, read-only and to write, with the
    change, the rows committed before and after it, and the function default still giving new rows their ids."""
    path = str(tmp_path / "held.duckdb")
    m = child.open_model(path)
    N = m.Concept("Note")
    N.text = m.Property(f"{N} has {String:text}")
    m.con.execute("INSERT INTO note (text) VALUES ('a'), ('b')")
    other = vars(m.con)["_con"].cursor()
    other.execute("BEGIN")
    if held == "a write":
        other.execute("INSERT INTO note (text) VALUES ('never committed')")
    else:
        other.execute("SELECT count(*) FROM note").fetchall()
    if road == "cursor":
        with m.con.cursor() as cursor:
            cursor.execute(statement)
    else:
        m.con.execute(statement)
    m.con.execute(f"INSERT INTO note ({columns[1]}) VALUES ('c')")
    killed = str(tmp_path / "killed.duckdb")
    for suffix in ("", ".wal"):
        if os.path.exists(path + suffix):
            shutil.copyfile(path + suffix, killed + suffix)
    other.close()
    m.con.close()
    for read_only in (True, False):
        with duckdb.connect(killed, read_only=read_only) as con:
            assert [c for (c,) in con.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = 'note' "
                                              "ORDER BY column_index").fetchall()] == columns
            assert sorted(con.execute(f"SELECT {columns[1]} FROM note").fetchall()) == [("a",), ("b",), ("c",)]
    with duckdb.connect(killed) as con:
        con.execute(f"INSERT INTO note ({columns[1]}) VALUES ('d')")
        assert con.execute("SELECT count(DISTINCT id), count(*) FROM note").fetchone() == (4, 4)
        if "extra" in columns and "DEFAULT 7" in statement:
            assert con.execute("SELECT DISTINCT extra FROM note").fetchall() == [(7,)]


@pytest.mark.parametrize("statement, error, columns", [
    ("ALTER TABLE note ADD COLUMN text VARCHAR", duckdb.CatalogException, None),
    ("ALTER TABLE note DROP COLUMN nothing", duckdb.BinderException, None),
    ("ALTER TABLE note ALTER COLUMN id DROP DEFAULT", None, ["id", "text"]),
    ("ALTER TABLE main.note ADD COLUMN size DECIMAL(9, 2)", None, ["id", "text", "size"]),
])
def test_a_users_column_change_on_a_table_with_a_function_default_does_what_it_says(tmp_path, statement, error,
                                                                                       columns):
    """A user's column change on such a table fails as DuckDB fails it, leaving the table, its rows and no transaction
    open; otherwise it makes exactly its change (dropping the function default included), the rows kept."""
    m = child.open_model(str(tmp_path / "own.duckdb"))
    N = m.Concept("Note")
    N.text = m.Property(f"{N} has {String:text}")
    m.con.execute("INSERT INTO note (text) VALUES ('a')")
    before = m.con.execute("SELECT sql FROM duckdb_tables() WHERE table_name = 'note'").fetchone()
    if error is not None:
        with pytest.raises(error):
            m.con.execute(statement)
        assert m.con.execute("SELECT sql FROM duckdb_tables() WHERE table_name = 'note'").fetchone() == before
    else:
        m.con.execute(statement)
        assert [c for (c,) in m.con.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = 'note' "
                                            "ORDER BY column_index").fetchall()] == columns
        default = m.con.execute("SELECT column_default FROM duckdb_columns() WHERE table_name = 'note' AND "
                                "column_name = 'id'").fetchone()[0]
        assert (default is None) == ("DROP DEFAULT" in statement), default
    m.con.execute("BEGIN")  # no transaction was left open
    m.con.execute("ROLLBACK")
    assert m.con.execute("SELECT text FROM note").fetchall() == [("a",)]
    m.con.close()
