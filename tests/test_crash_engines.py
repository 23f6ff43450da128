"""Each engine's workload on a database file killed with SIGKILL at random moments, again and again on the same file:
recursive rules kept as incremental views beside an incremental view of a join, the solver's write-back, a GNN's
predictions and their mirror, a graph algorithm's answer written to a table, a procedure's loop of upserts, rows
written to an attached database, rules read and written back inside the user's transaction, relationship facts
loaded beside a rule over them, a tabular estimator's predictions and their mirror, and an unconditional define
writing rows of several tables. After each kill the
file opens with plain DuckDB, every operation it records as finished is whole, the one the kill cut is whole or absent,
and derived rows equal their definition; then a fresh model opens it (this process, which had read the same file before
the kill, keeps nothing it may trust), reads what each engine computes from the tables as they are, and works on from
there.

The suite kills each road once (DOVRA_CRASH_RUNS // 3, at least 1); `make crash-test` runs the long version.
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

import crash_engines_child as child
from model_support import opens_in_plain_duckdb

RUNS = max(1, int(os.environ.get("DOVRA_CRASH_RUNS", "3")) // 3)
SEED = int(os.environ.get("DOVRA_CRASH_SEED", "0"))
CHILD = os.path.join(os.path.dirname(__file__), "crash_engines_child.py")


def kill_while_running(path, road, rng, longest):
    """Start the road's loop on `path`, and kill it at a random moment after its first step; the child must still be
    running then (a child that stopped on its own found a wrong answer, or failed)."""
    proc = subprocess.Popen([sys.executable, CHILD, path, road], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        line = proc.stdout.readline().strip()
        if line == "ready":
            time.sleep(rng.uniform(0.0, longest))
        alive = proc.poll() is None
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        error = proc.stderr.read()
        proc.stdout.close()
        proc.stderr.close()
    assert line == "ready" and alive, error[-3000:]


def plain_check(path, road):
    """What plain DuckDB reads of the file: every table and view reads, and the road's operations are whole. A kill
    inside the fold of a column change leaves a log only the model replays (and folds): the model opens it first."""
    opens_in_plain_duckdb(path)
    with duckdb.connect(path) as con:
        for (table,) in con.execute("SELECT table_name FROM duckdb_tables() WHERE NOT internal").fetchall():
            con.execute(f'SELECT count(*) FROM "{table}"').fetchall()
        for (view,) in con.execute("SELECT view_name FROM duckdb_views() WHERE NOT internal").fetchall():
            con.execute(f'SELECT count(*) FROM "{view}"').fetchall()
        return child.ROADS[road].check(con)


@pytest.mark.parametrize("road", sorted(child.ROADS))
def test_an_engine_killed_at_random_moments_leaves_a_whole_file(tmp_path, road):
    rng = random.Random(SEED * 1000 + sum(map(ord, road)))
    path = str(tmp_path / f"{road}.duckdb")
    kills, finished = 0, 0
    for run in range(RUNS):
        kill_while_running(path, road, rng, longest=2.5)
        kills += 1
        done = plain_check(path, road)
        assert done >= finished, (run, done, finished)
        # A fresh model reads what each engine computes from the file as it is, then takes a step on it.
        with contextlib.redirect_stdout(io.StringIO()):
            state = child.ROADS[road].open(path)
        child.ROADS[road].check_model(state)
        child.take_step(road, state, child.next_step(state[0]))
        child.ROADS[road].check_model(state)
        state[0].con.close()
        finished = plain_check(path, road)
        assert finished == done + 1, (run, finished, done)
    print(f"{road}: {kills} kills, {finished} operations finished")


def statements_of_a_step(path, road):
    """How many statements the first two steps of a new process on `path` run on the model's connection."""
    out = subprocess.run([sys.executable, CHILD, path, road, "0"], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    return int(out.stdout.split()[-1])


def kill_after_statement(path, road, n):
    """Run the road's loop on `path` until the child kills itself right after the n-th statement of its steps."""
    out = subprocess.run([sys.executable, CHILD, path, road, str(n)], capture_output=True, text=True, timeout=600)
    assert out.returncode == -signal.SIGKILL, out.stderr[-3000:]


# Every boundary between two statements of a step under `make crash-test` (DOVRA_CRASH_SWEEP=1); a few here.
SWEEP = os.environ.get("DOVRA_CRASH_SWEEP") == "1"


@pytest.mark.parametrize("road", sorted(child.ROADS))
def test_a_kill_after_any_statement_of_a_step_leaves_a_whole_file(tmp_path, road):
    path = str(tmp_path / f"{road}.duckdb")
    count = statements_of_a_step(path, road)
    points = range(1, count + 1) if SWEEP else sorted(random.Random(SEED + count).sample(range(1, count + 1), 2))
    for n in points:
        kill_after_statement(path, road, n)
        done = plain_check(path, road)
        with contextlib.redirect_stdout(io.StringIO()):
            state = child.ROADS[road].open(path)
        try:
            child.ROADS[road].check_model(state)
        finally:
            state[0].con.close()
        assert plain_check(path, road) >= done
    print(f"{road}: a kill after each of statements {list(points)} of {count}")


@pytest.mark.parametrize("road, statement, occurrence", [
    # The weighted distance's column cleared before it is filled again.
    ("views", 'UPDATE "node" SET "dist" = NULL', 2),
    # The reachability's stale rows deleted before the new ones arrive (the fourth step takes an edge away).
    ("views", 'DELETE FROM "rel_node_reach_node"', 4),
    # The prediction table emptied before its new rows and their mirror are written.
    ("predictions", 'DELETE FROM "lumo_pred_', 1),
    # An explanation's tables made afresh before their rows and views are written.
    ("predictions", 'CREATE TABLE "lumo_explain_edges_', 2),
    # A tabular prediction's table written before the key column its link reads is filled.
    ("tabular", "COMMIT", 1),
    # A tabular explanation's table made and its key column added before that column is filled.
    ("tabular", 'ALTER TABLE "lumo_tabicl_explainfeat_', 1),
    # A define's people, company and employment written before its last consequence, the acquaintances.
    ("defines", 'CREATE TABLE IF NOT EXISTS "rel_person_knows_person"', 1),
], ids=["weighted column cleared", "kept relation's stale rows deleted", "prediction rows deleted",
        "explanation tables made afresh", "tabular prediction written",
        "tabular explanation's key column added", "define's consequences before its last"])
def test_a_kill_between_the_statements_of_one_write_back_leaves_the_old_rows(tmp_path, road, statement, occurrence):
    path = str(tmp_path / f"{road}.duckdb")
    out = subprocess.run([sys.executable, CHILD, path, road, statement, str(occurrence)], capture_output=True,
                         text=True, timeout=600)
    assert out.returncode == -signal.SIGKILL, out.stderr[-3000:]
    done = plain_check(path, road)
    assert done >= occurrence - 1
    with contextlib.redirect_stdout(io.StringIO()):
        state = child.ROADS[road].open(path)
    try:
        child.ROADS[road].check_model(state)
    finally:
        state[0].con.close()


_EMBEDDINGS = """
import contextlib, io, os, signal, sys
sys.path.insert(0, sys.argv[2])
from crash_engines_child import model_over, statements_counted
from test_gnn_numpy import _estimator, planted_rows
m = model_over(sys.argv[1])
Paper, Author, graph = planted_rows(m)
gnn = _estimator(m, Paper, Author, graph, n_epochs=2, eval_metric=None)
with contextlib.redirect_stdout(io.StringIO()):
    gnn.fit()
statements_counted(lambda n, text: text.startswith('ALTER TABLE "paper" ADD COLUMN "emb"')
                   and os.kill(os.getpid(), signal.SIGKILL))
gnn.save_embeddings("Paper", "emb")
"""


def test_a_kill_after_the_embeddings_column_is_added_leaves_no_empty_column(tmp_path):
    from dovra_duckdb.reasoners.predictive import predictive_nn

    if not predictive_nn.HAS_TORCH_PYG:
        pytest.skip("torch with PyTorch Geometric not installed")
    path = str(tmp_path / "embeddings.duckdb")
    out = subprocess.run([sys.executable, "-c", _EMBEDDINGS, path, os.path.dirname(CHILD)], capture_output=True,
                         text=True, timeout=600)
    assert out.returncode == -signal.SIGKILL, out.stderr[-3000:]
    with duckdb.connect(path) as con:
        columns = {c for (c,) in con.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = 'paper'")
                   .fetchall()}
        empty = con.execute("SELECT count(*) FILTER (WHERE emb IS NULL) FROM paper").fetchone()[0] \
            if "emb" in columns else 0
    assert empty == 0, "the embeddings' column was added and left empty"


def test_a_kill_after_the_flattened_view_is_replaced_leaves_views_that_read(tmp_path):
    """A new process declares fewer columns than the one that made the estimator's views (the predictions mirrored
    onto the table are declared only once it predicts): the flattened view it makes again has fewer columns, and a
    kill right after that leaves the data view over it as it was, or made again with it, never naming a column the
    flattened view has lost."""
    path = str(tmp_path / "tabular.duckdb")
    flat = 'CREATE OR REPLACE VIEW "lumo_tabicl_flat_shop"'
    for occurrence in (3, 1):
        out = subprocess.run([sys.executable, CHILD, path, "tabular", flat, str(occurrence)], capture_output=True,
                             text=True, timeout=600)
        assert out.returncode == -signal.SIGKILL, out.stderr[-3000:]
        plain_check(path, "tabular")
