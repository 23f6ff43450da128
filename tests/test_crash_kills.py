"""A model's whole workload on a database file (facts loaded and defined, edges written and the rules materialised,
properties added and filled by rules, views, checkpoints), killed with SIGKILL at random moments, again and again on
the same file: after each kill the file opens with plain DuckDB and with a fresh model, every operation it records as
finished is wholly there, the one the kill cut is wholly there or wholly absent, the derived rows are the closure of
the edges of some first batches, and the model reads and works on from there.

The suite kills a few times (DOVRA_CRASH_RUNS, 3 here); `make crash-test` runs the long version.
"""
import contextlib
import io
import os
import random

import duckdb

import crash_child as child
from test_durability_kills import kill_at_random

RUNS = int(os.environ.get("DOVRA_CRASH_RUNS", "3"))
SEED = int(os.environ.get("DOVRA_CRASH_SEED", "0"))
CHILD = os.path.join(os.path.dirname(__file__), "crash_child.py")


def plain_check(path):
    """What plain DuckDB reads of the file: every table and view reads, and the operations are whole."""
    with duckdb.connect(path) as con:
        for (table,) in con.execute("SELECT table_name FROM duckdb_tables() WHERE NOT internal").fetchall():
            con.execute(f'SELECT count(*) FROM "{table}"').fetchall()
        for (view,) in con.execute("SELECT view_name FROM duckdb_views() WHERE NOT internal").fetchall():
            con.execute(f'SELECT count(*) FROM "{view}"').fetchall()
        return child.check(con)


def test_a_workload_killed_at_random_moments_leaves_a_whole_file(tmp_path):
    rng = random.Random(SEED)
    path = str(tmp_path / "crash.duckdb")
    finished = 0
    for run in range(RUNS):
        kill_at_random(path, None, rng, child=CHILD, longest=3.0)
        done, cut = plain_check(path)
        assert done >= finished and cut <= run + 1, (run, done, finished, cut)
        # The model opens the file, reads what the rules derive, and takes a step of every kind on it.
        with contextlib.redirect_stdout(io.StringIO()):
            m, P, Node = child.open_model(path)
        a, b = Node.ref("a"), Node.ref("b")
        m.where(a.reach(b)).select(a.id, b.id).to_df()
        k = m.con.execute("SELECT coalesce(max(k), 0) + 1 FROM started").fetchone()[0]
        for j in range(k, k + len(child.KINDS)):
            m.con.execute("INSERT INTO started VALUES (?, ?)", [j, child.KINDS[j % len(child.KINDS)]])
            child.step(m, P, Node, j)
            m.con.execute("INSERT INTO done VALUES (?)", [j])
        m.con.close()
        finished, still_cut = plain_check(path)
        assert finished == done + len(child.KINDS) and still_cut == cut, (run, finished, done)
    print(f"{RUNS} kills, {finished} operations finished, {cut} cut by a kill")
