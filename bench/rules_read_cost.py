"""The cost of reading what rules derive: an unchanged read, and a one-row write followed by a read.

A model derives the transitive closure of about E edges (chains of ten nodes). Timed, each a median over the loop:
a read of a few derived rows through ``model.con`` with nothing written since (the rules confirm their inputs and
stay as they are), the same read as a model query, and one edge inserted followed by that read (the rules evaluate
from the change). Run: python bench/rules_read_cost.py [edges] [loop]
"""
import contextlib
import io
import statistics
import sys
import time


def _model(edges):
    from dovra_duckdb import Integer, Model

    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    nodes = edges + edges // 9
    m.con.execute("INSERT INTO node SELECT range FROM range(?)", [nodes])
    m.con.execute("INSERT INTO rel_node_edge_node SELECT i, i + 1 FROM range(?) t(i) WHERE i % 10 <> 9", [nodes])
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    m.flush_and_evaluate()
    return m, Node, nodes


def _median(step, loop):
    times = []
    for i in range(loop):
        start = time.perf_counter()
        step(i)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000


def main(edges=20_000, loop=200):
    m, Node, nodes = _model(edges)
    read = "SELECT count(*) FROM rel_node_reach_node WHERE source_id < 20"
    a, b = Node.ref("a"), Node.ref("b")
    query = m.where(a.reach(b), a.id < 20).select(a.id, b.id)
    for _ in range(20):
        m.con.execute(read).fetchall()
        query.to_df()
    unchanged = _median(lambda i: m.con.execute(read).fetchall(), loop)
    unchanged_query = _median(lambda i: query.to_df(), loop)

    def write_and_read(i):
        s = (i * 37) % nodes
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (?, ?)", [s, s - s % 10 + (i % 10)])
        m.con.execute(read).fetchall()

    written = _median(write_and_read, loop)
    print(f"{edges} edges: unchanged read {unchanged:7.3f} ms   unchanged model query {unchanged_query:7.3f} ms   "
          f"one-row write + read {written:7.3f} ms")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
