"""The solve and its write-back against the data the caller's connection sees: transactions, atomic write-back after
a killed process, interruption, the HiGHS library setting, and model shapes checked against highspy directly."""
import contextlib
import io
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import duckdb
import pytest

highspy = pytest.importorskip("highspy")

from dovra_duckdb import Float, Integer, Model, String  # noqa: E402
from dovra_duckdb import sum as dsum  # noqa: E402
from dovra_duckdb.reasoners.prescriptive import Problem  # noqa: E402
from test_prescriptive_solve import INF, direct  # noqa: E402


def _model(db_path=":memory:"):
    with contextlib.redirect_stdout(io.StringIO()):
        return Model(db_path=db_path)


def _items(rows):
    m = _model()
    Item = m.Concept("Item", identify_by={"code": Integer})
    Item.v = m.Property(f"{Item} has {Float:v}")
    Item.x = m.Property(f"{Item} has {Float:x}")
    m.con.execute("INSERT INTO item (code, v) VALUES " + ", ".join(f"({c}, {v})" for c, v in rows))
    return m, Item


# --- one snapshot: the solve reads what the caller's connection reads, or refuses -------------------------------

def _oracle(m):
    """highspy over the rows the connection sees: maximize v.x, sum x <= 1, 0 <= x <= 1."""
    codes, values = zip(*m.con.execute("SELECT code, v FROM item ORDER BY code").fetchall())
    n = len(codes)
    status, objective, x = direct(values, [[1] * n], [-INF], [1], [0] * n, [1] * n, maximize=True)
    return status, objective, dict(zip(codes, x))


def _check_against_oracle(m, p):
    p.solve()
    status, objective, x = _oracle(m)
    assert p.termination_status() == status == "OPTIMAL"
    assert p.solve_info().objective_value == pytest.approx(objective)
    written = dict(m.con.execute("SELECT code, x FROM item").fetchall())
    assert written == pytest.approx(x)


def test_solve_reads_what_the_connection_sees_or_refuses_inside_a_transaction():
    m, Item = _items([(1, 3), (2, 1)])
    p = Problem(m)
    p.solve_for(Item.x, lower=0, upper=1)
    p.satisfy(dsum(Item.x) <= 1)
    p.maximize(dsum(Item.v * Item.x))
    _check_against_oracle(m, p)
    before = m.con.execute("SELECT code, x FROM item ORDER BY code").fetchall()
    for end in ("ROLLBACK", "COMMIT"):
        m.con.execute("BEGIN TRANSACTION")
        m.con.execute("INSERT INTO item (code, v) VALUES (3, 7)")
        m.con.execute("UPDATE item SET v = 100 WHERE code = 1")
        m.con.execute("DELETE FROM item WHERE code = 2")
        with pytest.raises(ValueError, match="cannot run inside an open transaction"):
            p.solve()
        # Refused before anything ran: the transaction is usable, its writes are there, nothing was written back.
        assert m.con.execute("SELECT code, v, x FROM item ORDER BY code").fetchall() == [(1, 100.0, before[0][1]),
                                                                                         (3, 7.0, None)]
        m.con.execute(end)
        _check_against_oracle(m, p)
    assert p.solve_info().objective_value == pytest.approx(100.0)


# --- the write-back is one transaction -----------------------------------------------------------------------------

_CHILD = textwrap.dedent("""
    import contextlib, io, sys
    from dovra_duckdb import Float, Integer, Model
    from dovra_duckdb import sum as dsum
    from dovra_duckdb.reasoners.prescriptive import Problem

    with contextlib.redirect_stdout(io.StringIO()):
        m = Model(db_path=sys.argv[1])
    Item = m.Concept("Item", identify_by={"code": Integer})
    Item.cap = m.Property(f"{Item} has {Float:cap}")
    Item.a = m.Property(f"{Item} has {Float:a}")
    Item.b = m.Property(f"{Item} has {Float:b}")
    if not m.con.execute("SELECT count(*) FROM item").fetchone()[0]:
        m.con.execute("INSERT INTO item (code, cap) SELECT i, 1 FROM range(30000) t(i)")
    p = Problem(m)
    p.solve_for(Item.a, lower=0, upper=Item.cap)
    p.solve_for(Item.b, lower=0, upper=Item.cap)
    p.maximize(dsum(Item.a + Item.b))
    print("ready", flush=True)
    k = 1
    while True:
        k += 1
        m.con.execute(f"UPDATE item SET cap = {k}")
        p.solve()
""")


def test_a_killed_write_back_reopens_consistent(tmp_path):
    rng = random.Random(7)
    path = str(tmp_path / "solve.duckdb")
    for trial in range(3):
        child = subprocess.Popen([sys.executable, "-c", _CHILD, path], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        try:
            assert child.stdout.readline().strip() == "ready"
            time.sleep(rng.uniform(0.2, 1.5))
        finally:
            os.kill(child.pid, signal.SIGKILL)
            child.wait()
        with duckdb.connect(path) as con:
            distinct_a, distinct_b, torn = con.execute(
                "SELECT count(DISTINCT a), count(DISTINCT b), count(*) FILTER (WHERE a IS DISTINCT FROM b) "
                "FROM item").fetchone()
        # Both columns come from the same solve: one value each, equal row by row (or both still unwritten).
        assert (distinct_a, distinct_b, torn) in ((1, 1, 0), (0, 0, 0)), trial


def test_a_failed_write_back_leaves_the_earlier_solution_and_report():
    m = _model()
    Tag = m.Concept("Tag", identify_by={"name": String})
    Tag.v = m.Property(f"{Tag} has {Float:v}")
    Tag.x = m.Property(f"{Tag} has {Float:x}")
    m.con.execute("INSERT INTO tag (name, v) VALUES ('a', 3), ('b', 1)")
    p = Problem(m)
    p.solve_for(Tag.x, lower=0, upper=1)
    p.maximize(dsum(Tag.v * Tag.x))
    p.solve()
    report = p.solve_info()
    # A constraint keyed by an Integer column whose row keys are texts: found only while writing back.
    p.satisfy(Tag.x <= 1, keyed_by={"tag": Integer})
    m.con.execute("UPDATE tag SET v = -v")
    with pytest.raises(ValueError, match="do not fit that key's column"):
        p.solve()
    assert p.solve_info() is report and p.variables[0].solved_values == {"a": 1.0, "b": 1.0}
    assert m.con.execute("SELECT name, x FROM tag ORDER BY name").fetchall() == [("a", 1.0), ("b", 1.0)]


# --- interruption -------------------------------------------------------------------------------------------------

def _solve_interrupted(monkeypatch, m, p, seconds, **solve_args):
    """Solves with an interrupt `seconds` into the solve statement (not during the statements before it)."""
    timer = threading.Timer(seconds, m.con.interrupt)
    execute = m.con.execute

    def execute_and_interrupt(sql, *args, **kwargs):
        if "FROM lumo_solve_prescriptive(" in str(sql):
            timer.start()
        return execute(sql, *args, **kwargs)

    monkeypatch.setattr(m.con, "execute", execute_and_interrupt)
    try:
        with pytest.raises(duckdb.InterruptException):
            p.solve(**solve_args)
    finally:
        timer.cancel()
        monkeypatch.undo()


def test_interrupt_stops_a_long_solve_with_duckdbs_own_error(monkeypatch):
    # A market split instance: tiny, and far beyond what branch and bound settles in the time this test waits.
    rng = random.Random(3)
    rows, n = 4, 36
    a = [[rng.randint(0, 99) for _ in range(n)] for _ in range(rows)]
    m = _model()
    Var = m.Concept("Var", identify_by={"j": Integer})
    Var.pick = m.Property(f"{Var} has {Integer:pick}")
    for r in range(rows):
        setattr(Var, f"a{r}", m.Property(f"{Var} has " + format(Float, f"a{r}")))
    m.con.execute("INSERT INTO var (j, " + ", ".join(f"a{r}" for r in range(rows)) + ") VALUES "
                  + ", ".join("(" + ", ".join(str(v) for v in [j] + [a[r][j] for r in range(rows)]) + ")"
                              for j in range(n)))
    p = Problem(m)
    p.solve_for(Var.pick, type="bin")
    for r in range(rows):
        p.satisfy(dsum(getattr(Var, f"a{r}") * Var.pick) == sum(a[r]) // 2)
    p.minimize(dsum(Var.pick))
    _solve_interrupted(monkeypatch, m, p, 0.5, time_limit_sec=120)
    # The connection serves on, and nothing was written back.
    assert m.con.execute("SELECT count(*) FROM var WHERE pick IS NOT NULL").fetchone()[0] == 0


def test_interrupt_stops_the_reading_of_the_model(monkeypatch):
    # A constraint whose rows come from a filter over 400 million pairs: reading them takes seconds, and the
    # interrupt comes long before that reading ends (HiGHS has not started yet).
    m = _model()
    A = m.Concept("A", identify_by={"k": Integer})
    B = m.Concept("B", identify_by={"b": Integer})
    A.x = m.Property(f"{A} has {Float:x}")
    m.con.execute("INSERT INTO a (k) SELECT i FROM range(20000) t(i)")
    m.con.execute("INSERT INTO b (b) SELECT i FROM range(20000) t(i)")
    p = Problem(m)
    p.solve_for(A.x, lower=0, upper=1)
    p.satisfy(dsum(A.x).where(A.k * 31 + B.b * 17 == 100003) <= 3)
    p.maximize(dsum(A.x))
    _solve_interrupted(monkeypatch, m, p, 0.3)
    # The connection serves on, nothing was written back, and the next solve reads the model in full.
    assert m.con.execute("SELECT count(x) FROM a").fetchone() == (0,)
    m.con.execute("DELETE FROM a WHERE k >= 200")
    p.solve()
    matching = sum(1 for k in range(200) if (100003 - 31 * k) % 17 == 0 and 0 <= (100003 - 31 * k) // 17 < 20000)
    assert p.termination_status() == "OPTIMAL"
    assert p.solve_info().objective_value == pytest.approx(200 - matching + min(3, matching))


# --- the HiGHS library setting ------------------------------------------------------------------------------------

def _library_path():
    import glob

    return sorted(glob.glob(os.path.join(os.path.dirname(highspy.__file__), "libhighs.so*")))[0]


@pytest.mark.parametrize("setup, message", [
    ("SET enable_external_access = false", "enable_external_access is false"),
    ("SET lock_configuration = true", "locked|configuration"),
])
def test_highs_library_setting_is_refused(setup, message):
    m = _model()
    con = m.con._con
    con.execute(setup)
    with pytest.raises(duckdb.Error, match=message):
        con.execute("SET lumo_highs_library = '" + _library_path() + "'")


def test_highs_library_that_is_no_regular_file_is_not_opened(tmp_path):
    # A fresh process, in which nothing has opened HiGHS yet, pointed at a file that a directory has replaced.
    library = tmp_path / "libhighs.so.1"
    library.write_bytes(b"")
    script = textwrap.dedent(f"""
        import os, sys
        sys.path.insert(0, "tests")
        from lumo_support import connect_with_lumo
        con = connect_with_lumo()
        con.execute("SET lumo_highs_library = '{library}'")
        os.remove('{library}')
        os.mkdir('{library}')
        try:
            con.execute("SELECT * FROM lumo_solve_prescriptive('[18,,,[19,,,][20,,,][21,,,][12,,,]]', false, 1)")
        except Exception as e:
            print(e)
    """)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, "-c", script], cwd=root, capture_output=True, text=True, timeout=60)
    assert "does not name a regular file" in out.stdout, out.stdout + out.stderr


def test_highs_library_setting_takes_a_regular_file():
    m, Item = _items([(1, 3), (2, 1)])
    m.con._con.execute("SET lumo_highs_library = '" + _library_path() + "'")
    m.con._con.execute("SET enable_external_access = false")
    p = Problem(m)
    p.solve_for(Item.x, lower=0, upper=1)
    p.maximize(dsum(Item.v * Item.x))
    # The library is already mapped into the process (highspy is imported): it serves without opening a file.
    p.solve()
    assert p.solve_info().objective_value == pytest.approx(4.0)
