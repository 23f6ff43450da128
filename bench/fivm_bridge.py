"""Benchmark: reachability through model rules, kept by the incremental-view bridge against the rule engine.

Two models over the same random graph (components of 20 nodes, as many edges as nodes; 100 thousand edges by
default): one evaluates its reachability rules with lumo's rule engine, the other sets `enable_fivm_bridge` and keeps
the relation as an incremental view. For each, the time of one edge inserted through the model's connection followed
by a read of the relation through a query (which settles the rules first). Prints each time and the ratio.
Run: python bench/fivm_bridge.py [edge count]
"""
import sys
import time

import numpy as np

from dovra_duckdb import Integer, Model


def build(bridge, src, dst, nodes):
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
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rng = np.random.default_rng(11)
    size = 20
    comps = max(1, n // size)
    base = np.repeat(np.arange(comps) * size, size)
    src = base + rng.integers(0, size, comps * size)
    dst = base + rng.integers(0, size, comps * size)
    existing = set(zip(src.tolist(), dst.tolist()))
    results = {}
    for bridge in (False, True):
        m, Node = build(bridge, src, dst, comps * size)
        start = time.perf_counter()
        count_reach(m, Node)
        first = time.perf_counter() - start
        fresh = [[c * size, c * size + 1] for c in range(3) if (c * size, c * size + 1) not in existing]
        fresh += [[c * size + 2, c * size + 3] for c in range(3, 6) if (c * size + 2, c * size + 3) not in existing]
        results[bridge] = (first, *insert_and_read(m, Node, fresh[:3]))
    assert results[False][2] == results[True][2]
    print(f"{'reachability ' + format(n, ','):<28}{'first read s':>14}{'insert+read s':>16}")
    for bridge, label in ((False, "rule engine"), (True, "bridged view")):
        first, one, _ = results[bridge]
        print(f"{label:<28}{first:>14.3f}{one:>16.3f}")
    print(f"{'ratio engine / bridged':<28}{results[False][0] / results[True][0]:>14.2f}"
          f"{results[False][1] / results[True][1]:>16.2f}")


if __name__ == "__main__":
    main()
