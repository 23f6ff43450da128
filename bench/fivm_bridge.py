"""Benchmark: reachability through model rules, kept by the incremental-view bridge against the rule engine.

Two models over the same random graph (components of 20 nodes, as many edges as nodes; 100 thousand edges by
default): one evaluates its reachability rules with lumo's rule engine, the other sets `enable_fivm_bridge` and keeps
the relation as an incremental view. For each, the time of one edge inserted through the model's connection followed
by a read of the relation through a query (which settles the rules first). Prints each time and the ratio. With
--weighted, both models also derive a least distance from node 0 over a weighted copy of the edges (a property of
the same nodes, so the bridge writes it back into the node table the reachability joins on its key).
Run: python bench/fivm_bridge.py [edge count] [--weighted]
"""
import sys
import time

import numpy as np

from dovra_duckdb import Float, Integer, JoinTable, Model
from dovra_duckdb.compiler.datalog_semiring import TROPICAL


def build(bridge, src, dst, nodes, weighted=False):
    m = Model()
    if bridge:
        m.enable_fivm_bridge = True
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(?)", [nodes])
    m.con.register("bench_edges", {"s": src, "t": dst})
    m.con.execute("INSERT INTO rel_node_edge_node SELECT DISTINCT s, t FROM bench_edges")
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    if weighted:
        m.con.execute("CREATE TABLE wedge (src BIGINT, dst BIGINT, w DOUBLE, PRIMARY KEY (src, dst))")
        m.con.execute("INSERT INTO wedge SELECT DISTINCT s, t, 1.0 FROM bench_edges")
        Node.wedge = m.Relationship(f"{Node} steps to {Node:dst}", mapped_to=JoinTable("wedge", "src", "dst"))
        Node.weight = m.Property(f"{Node} to {Node} weighs {Float:w}", mapped_to=JoinTable("wedge", "src", "dst"))
        Node.dist = m.Property(f"{Node} has {Float:dist}")
        Node.properties["dist"].semiring = TROPICAL
        w = Float.ref("w")
        m.where(a.id == 0).define(a.dist(0.0))
        m.where(a.wedge(b), Node.weight(a, b, w)).define(b.dist(a.dist + w))
    return m, Node


def count_reach(m, Node):
    a, b = Node.ref("a"), Node.ref("b")
    return len(m.where(a.reach(b)).select(a.id, b.id).to_df())


def insert_and_read(m, Node, fresh):
    best = float("inf")
    for edge in fresh:
        start = time.perf_counter()
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (?, ?)", edge)
        rows = count_reach(m, Node)
        best = min(best, time.perf_counter() - start)
    return best, rows


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    n = int(args[0]) if args else 100_000
    weighted = "--weighted" in sys.argv
    rng = np.random.default_rng(11)
    size = 20
    comps = max(1, n // size)
    base = np.repeat(np.arange(comps) * size, size)
    src = base + rng.integers(0, size, comps * size)
    dst = base + rng.integers(0, size, comps * size)
    existing = set(zip(src.tolist(), dst.tolist()))
    results = {}
    for bridge in (False, True):
        m, Node = build(bridge, src, dst, comps * size, weighted)
        start = time.perf_counter()
        count_reach(m, Node)
        first = time.perf_counter() - start
        fresh = [[c * size, c * size + 1] for c in range(3) if (c * size, c * size + 1) not in existing]
        fresh += [[c * size + 2, c * size + 3] for c in range(3, 6) if (c * size + 2, c * size + 3) not in existing]
        results[bridge] = (first, *insert_and_read(m, Node, fresh[:3]))
    assert results[False][2] == results[True][2]
    print(f"{'reachability ' + format(n, ',') + (' +dist' if weighted else ''):<28}{'first read s':>14}{'insert+read s':>16}")
    for bridge, label in ((False, "rule engine"), (True, "bridged view")):
        first, one, _ = results[bridge]
        print(f"{label:<28}{first:>14.3f}{one:>16.3f}")
    print(f"{'ratio engine / bridged':<28}{results[False][0] / results[True][0]:>14.2f}"
          f"{results[False][1] / results[True][1]:>16.2f}")


if __name__ == "__main__":
    main()
