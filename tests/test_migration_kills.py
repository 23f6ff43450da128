"""A model whose declarations changed since it wrote its file (a property added, a type changed, a property made
many-valued, a concept, a relationship and a rule added) opens that file again; the process is killed with SIGKILL
right after any one statement of that opening. Each time the file still opens with plain DuckDB, the first version's
rows are all there, untouched, and a new process's model of the second version opens it, reads every row, and derives
what the rule says from the rows as they are. Without a kill, the second version opened again and again (the
connection closed or left open at exit) changes nothing more.

The suite kills after a few statements; `make crash-test` (DOVRA_CRASH_SWEEP=1) after every one.
"""
import contextlib
import io
import os
import random
import signal
import subprocess
import sys

import duckdb
import pytest

import migration_child as child
from dovra_duckdb.durable_schema import _UNREPLAYABLE

CHILD = os.path.join(os.path.dirname(__file__), "migration_child.py")
SWEEP = os.environ.get("DOVRA_CRASH_SWEEP") == "1"
SEED = int(os.environ.get("DOVRA_CRASH_SEED", "0"))


def run_child(path, *args):
    return subprocess.run([sys.executable, CHILD, path, *map(str, args)], capture_output=True, text=True,
                          timeout=600)


def first_version(path):
    out = run_child(path, "first")
    assert out.returncode == 0, out.stderr[-3000:]


def first_rows_whole(con):
    """The first version's rows, as it wrote them, in whatever columns the second version added beside them."""
    people = con.execute("SELECT pid, name, CAST(age AS BIGINT), nick FROM person ORDER BY pid").fetchall()
    assert people == [(i, f"n{i}", i, f"k{i}") for i in range(child.PEOPLE)], people
    cities = con.execute("SELECT cid, label FROM city ORDER BY cid").fetchall()
    assert cities == [(i, f"c{i}") for i in range(child.CITIES)], cities
    notes = con.execute("SELECT text, count(DISTINCT id) FROM note GROUP BY text ORDER BY text").fetchall()
    assert notes == [(f"t{i}", 1) for i in range(child.NOTES)], notes


def plain_check(path):
    """Plain DuckDB opens the file (after the model folded a log only it replays), every table and view reads, and
    the first version's rows are whole."""
    try:
        duckdb.connect(path).close()
    except duckdb.Error as exc:
        assert _UNREPLAYABLE in str(exc), str(exc)[:500]
        child.opened(path).con.close()
    with duckdb.connect(path) as con:
        for (table,) in con.execute("SELECT table_name FROM duckdb_tables() WHERE NOT internal").fetchall():
            con.execute(f'SELECT count(*) FROM "{table}"').fetchall()
        for (view,) in con.execute("SELECT view_name FROM duckdb_views() WHERE NOT internal").fetchall():
            con.execute(f'SELECT count(*) FROM "{view}"').fetchall()
        first_rows_whole(con)
        return sorted(con.execute("SELECT table_name, column_name, data_type FROM duckdb_columns() "
                                  "WHERE NOT internal").fetchall())


def second_version_reads(path):
    """The second version, opened in this process, reads every row and derives the rule's values afresh."""
    m, P, C, N = child.second(path)
    try:
        first_rows_whole(m.con)
        p, c, n = P.ref("p"), C.ref("c"), N.ref("n")
        names = m.where(p.pid >= 0).select(p.pid, p.name, p.age).to_df()
        assert sorted(map(tuple, names.itertuples(index=False))) == \
            [(i, f"n{i}", float(i)) for i in range(child.PEOPLE)]
        homes = m.where(p.home(c)).select(p.pid, c.label).to_df()
        assert len(homes) == child.PEOPLE and all(label == f"c{pid % child.CITIES}"
                                                  for pid, label in homes.itertuples(index=False))
        assert sorted(m.where(n.text).select(n.text).to_df()["text"]) == [f"t{i}" for i in range(child.NOTES)]
        derived = m.where(p.double >= 0).select(p.pid, p.double).to_df()
        assert sorted(map(tuple, derived.itertuples(index=False))) == \
            [(i, 2.0 * i) for i in range(child.PEOPLE)]
        stored = m.con.execute("SELECT count(*) FROM person WHERE double IS DISTINCT FROM 2 * age").fetchone()[0]
        assert stored == 0, ("derived values differ from the rule", stored)
    finally:
        m.con.close()


def statements_of_opening(path):
    out = run_child(path, "second", 0, "close")
    assert out.returncode == 0, out.stderr[-3000:]
    return int(out.stdout.split()[-1])


def test_an_opening_of_changed_declarations_killed_after_any_statement_leaves_a_whole_file(tmp_path):
    counting = str(tmp_path / "count.duckdb")
    first_version(counting)
    count = statements_of_opening(counting)
    points = range(1, count + 1) if SWEEP else sorted(random.Random(SEED + count).sample(range(1, count + 1), 4))
    for n in points:
        path = str(tmp_path / f"killed_{n}.duckdb")
        first_version(path)
        out = run_child(path, "second", n)
        if out.returncode == 0:
            # An opening may run one catalog read fewer than the counting one (the column cache is kept only while
            # no other thread moved the catalog): when it ended before n, it is checked as a kill after its last.
            assert int(out.stdout.split()[-1]) < n, (n, out.stdout[-300:])
        else:
            assert out.returncode == -signal.SIGKILL, (n, out.stderr[-3000:])
        plain_check(path)
        with contextlib.redirect_stdout(io.StringIO()):
            second_version_reads(path)
        plain_check(path)
    print(f"a kill after each of statements {list(points)} of {count}")


@pytest.mark.parametrize("close", ["close", "exit"])
def test_the_changed_declarations_opened_again_and_again_change_nothing_more(tmp_path, close):
    path = str(tmp_path / "again.duckdb")
    first_version(path)
    schemas = []
    for _ in range(3):
        out = run_child(path, "second", 0, close)
        assert out.returncode == 0, out.stderr[-3000:]
        schemas.append(plain_check(path))
    assert schemas[0] == schemas[1] == schemas[2]
    with contextlib.redirect_stdout(io.StringIO()):
        second_version_reads(path)
    assert plain_check(path) == schemas[0]


def test_two_models_of_the_file_in_one_process_read_each_others_writes(tmp_path):
    """The second version opened twice in one process, the first left open: each reads what the other wrote and
    derives from it, and the file is whole once both are closed, in either order."""
    path = str(tmp_path / "two.duckdb")
    first_version(path)
    with contextlib.redirect_stdout(io.StringIO()):
        one, P1, _, _ = child.second(path)
        two, P2, _, _ = child.second(path)
    one.con.execute("INSERT INTO person (pid, name, age) VALUES (100, 'late', 7)")
    a = P2.ref("a")
    assert dict(two.where(a.pid >= 100).select(a.pid, a.double).to_df().itertuples(index=False)) == {100: 14.0}
    two.con.execute("UPDATE person SET age = 8 WHERE pid = 100")
    b = P1.ref("b")
    assert dict(one.where(b.pid >= 100).select(b.pid, b.double).to_df().itertuples(index=False)) == {100: 16.0}
    one.con.close()
    assert two.con.execute("SELECT count(*) FROM person WHERE double IS DISTINCT FROM 2 * age").fetchone()[0] == 0
    two.con.close()
    with duckdb.connect(path) as con:
        assert con.execute("SELECT count(*), count(double) FROM person").fetchone() == (child.PEOPLE + 1,) * 2
        con.execute("DELETE FROM person WHERE pid = 100")
    plain_check(path)
