"""A process that runs a model's whole workload on a database file in a loop, until killed.

Run as ``python crash_child.py PATH``. Step k is one library operation, picked by k: facts loaded from a frame,
entities defined, edges written and the rules materialised, a property added and filled by a rule, a view created,
a checkpoint. The step is recorded in the table "started" before it runs and in "done" once it finished, so that a
checker knows which operation a kill may have cut: that one must be wholly there or wholly absent, the others as
they finished. It prints "ready" once the first steps ran, so a kill lands in the loop, not in the start-up.
"""
import contextlib
import io
import sys

import pandas as pd

from dovra_duckdb import Integer, Model, String
from dovra_duckdb.loader import load_facts

BATCH = 4
KINDS = ("load", "define", "edges", "property", "view", "checkpoint")


def open_model(path):
    """The model with its declarations, over what the file holds."""
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model(db_path=path)
    m.con.execute("CREATE TABLE IF NOT EXISTS started (k INTEGER, kind VARCHAR)")
    m.con.execute("CREATE TABLE IF NOT EXISTS done (k INTEGER)")
    P = m.Concept("Person", identify_by={"pid": Integer})
    P.name = m.Property(f"{P} has {String:name}")
    P.batch = m.Property(f"{P} in {Integer:batch}")
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Integer:batch}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    a, b, c, w = Node.ref("a"), Node.ref("b"), Node.ref("c"), Integer.ref("w")
    m.where(Node.edge(a, b, w)).define(a.reach(b))
    m.where(a.reach(b), Node.edge(b, c, w)).define(a.reach(c))
    return m, P, Node


def people(k, n):
    return pd.DataFrame({"pid": [k * 100 + i for i in range(n)], "name": [f"p{k}_{i}" for i in range(n)],
                         "batch": [k] * n})


def step(m, P, Node, k):
    kind = KINDS[k % len(KINDS)]
    if kind == "load":
        frame = m.data(people(k, BATCH))
        load_facts(m, [P.new(pid=frame.pid, name=frame.name, batch=frame.batch)])
    elif kind == "define":
        frame = m.data(people(k, BATCH))
        m.define(P.new(pid=frame.pid, name=frame.name, batch=frame.batch))
    elif kind == "edges":
        # A chain k*10 -> k*10+1 -> ... and a link from the previous chain, so the closure grows across batches.
        nodes = [k * 10 + i for i in range(BATCH)]
        m.con.execute("INSERT INTO node SELECT * FROM (VALUES " + ", ".join(f"({n})" for n in nodes) + ") "
                      "WHERE col0 NOT IN (SELECT id FROM node)")
        edges = [(nodes[i], nodes[i + 1]) for i in range(BATCH - 1)] + [((k - 6) * 10, nodes[0])]
        m.con.execute("INSERT INTO rel_node_edge_node VALUES " + ", ".join(f"({s}, {t}, {k})" for s, t in edges))
        m.flush_and_evaluate()
    elif kind == "property":
        prop = m.Property(f"{P} has {Integer:extra{k}}")
        setattr(P, f"extra{k}", prop)
        p = P.ref("p")
        m.where(p.batch >= 0).define(getattr(p, f"extra{k}")(p.batch + 1))
        m.flush_and_evaluate()
    elif kind == "view":
        m.con.execute(f"CREATE OR REPLACE VIEW people{k} AS SELECT pid, name FROM person WHERE batch < {k}")
    elif kind == "checkpoint":
        m.con.execute("CHECKPOINT")


def run(path):
    m, P, Node = open_model(path)
    ready = 0
    while True:
        k = m.con.execute("SELECT coalesce(max(k), 0) + 1 FROM started").fetchone()[0]
        m.con.execute("INSERT INTO started VALUES (?, ?)", [k, KINDS[k % len(KINDS)]])
        step(m, P, Node, k)
        m.con.execute("INSERT INTO done VALUES (?)", [k])
        ready += 1
        if ready == len(KINDS):
            print("ready", flush=True)


# -- the checks ------------------------------------------------------------------------------------------------------


def closure(edges):
    reach = set(edges)
    while True:
        more = {(a, d) for a, b in reach for c, d in edges if b == c} - reach
        if not more:
            return reach
        reach |= more


def check(con):
    """Every operation the file records as done is wholly there, those a kill cut (started, never done) are each
    wholly there or wholly absent, and no operation never started left anything; returns the numbers of operations
    done and cut."""
    started = dict(con.execute("SELECT k, kind FROM started").fetchall())
    done = {k for (k,) in con.execute("SELECT k FROM done").fetchall()}
    assert done <= set(started), (done, started)
    cut = set(started) - done
    tables = {t for (t,) in con.execute("SELECT table_name FROM duckdb_tables()").fetchall()}
    views = {v for (v,) in con.execute("SELECT view_name FROM duckdb_views() WHERE NOT internal").fetchall()}
    columns = {c for (c,) in con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = 'person'").fetchall()}
    batches = dict(con.execute("SELECT batch, count(*) FROM person GROUP BY batch").fetchall()) \
        if "person" in tables else {}
    for k, kind in sorted(started.items()):
        if kind in ("load", "define"):
            assert batches.get(k, 0) in ((BATCH,) if k in done else (0, BATCH)), (k, kind, batches.get(k))
            if batches.get(k):
                named = con.execute("SELECT count(name) FROM person WHERE batch = ?", [k]).fetchone()[0]
                assert named == BATCH, (k, kind, named)
        elif kind == "property" and f"extra{k}" in columns:
            if k in done:
                filled = con.execute(f"SELECT count(*) FROM person WHERE batch < ? AND extra{k} IS NULL", [k]).fetchone()
                assert filled[0] == 0, (k, kind, filled)
        elif kind == "property":
            assert k in cut, (k, kind, "column missing")
        elif kind == "view":
            assert f"people{k}" in views or k in cut, (k, kind)
    for (k,) in con.execute("SELECT DISTINCT batch FROM person").fetchall() if "person" in tables else []:
        assert k in started, ("rows of an operation never started", k)
    if "rel_node_reach_node" in tables:
        nodes = {n for (n,) in con.execute("SELECT id FROM node").fetchall()}
        edges = [(s, t, b) for s, t, b in con.execute("SELECT source_id, target_id, batch FROM rel_node_edge_node")
                 .fetchall() if s in nodes and t in nodes]
        derived = set(con.execute("SELECT source_id, target_id FROM rel_node_reach_node").fetchall())
        # The derived rows are the closure of the edges of some first batches (the rules materialised then).
        batches_in = sorted({b for _, _, b in edges})
        prefixes = [closure({(s, t) for s, t, b in edges if b <= last}) for last in [0] + batches_in]
        assert derived in prefixes, ("derived rows are no closure of the edges", len(derived))
    return len(done), len(cut)


if __name__ == "__main__":
    run(sys.argv[1])
