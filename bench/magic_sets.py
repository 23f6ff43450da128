"""Benchmark: a query naming one node over a large recursive relation, with magic sets against full evaluation.

The graph has 100 thousand random edges in components of 20 nodes each; reach(a, c) :- edge(a, c);
reach(a, c) :- edge(a, b), reach(b, c). The query asks what one node reaches (n.id == literal).
- magic sets: the query runs on a model whose rules are dirty, so its evaluation is restricted to the nodes that the
  bound node can reach;
- full: the same query on a clean model, where a bound query evaluates every rule in full (what every bound query
  cost before).
Prints both times, the ratio full / magic, and checks that both give the same answer.
Run: python bench/magic_sets.py [edge count]
"""
import sys
import time

import numpy as np
import pandas as pd

from dovra_duckdb import Integer, Model


def build(edge_count, size=20, seed=7):
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    rng = np.random.default_rng(seed)
    components = edge_count // size
    base = np.repeat(np.arange(components) * size, size)
    frame = pd.DataFrame({"s": base + rng.integers(0, size, components * size),
                          "t": base + rng.integers(0, size, components * size)}).drop_duplicates()
    raw = m.con._con
    raw.register("frame", frame)
    raw.execute("INSERT INTO node (id) SELECT range FROM range(?)", [components * size])
    raw.execute("INSERT INTO rel_node_edge_node SELECT s, t FROM frame")
    raw.unregister("frame")
    m.datalog_dirty = True
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(c)).define(a.reach(c))
    m.where(a.edge(b), b.reach(c)).define(a.reach(c))
    return m, Node, len(frame)


def bound_query(m, Node, node):
    n, t = Node.ref("n"), Node.ref("t")
    start = time.perf_counter()
    answer = sorted(m.where(n.id == node, n.reach(t)).select(t.id).to_df().iloc[:, 0])
    return time.perf_counter() - start, answer


def main():
    edge_count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    m, Node, edges = build(edge_count)
    # The node with the most edges out of it in the component that holds node 12 340.
    node = m.con._con.execute("SELECT source_id FROM rel_node_edge_node WHERE source_id // 20 = 617 "
                              "GROUP BY source_id ORDER BY count(*) DESC, source_id LIMIT 1").fetchone()[0]
    bound_query(m, Node, node)  # warm-up: restricted
    magic_time, magic_answer = bound_query(m, Node, node)
    restricted_rows = m.con._con.execute("SELECT count(*) FROM rel_node_reach_node").fetchone()[0]

    n, t = Node.ref("n"), Node.ref("t")
    m.where(n.reach(t)).select(n.id).to_df()  # full evaluation: the model is clean from here on
    full_rows = m.con._con.execute("SELECT count(*) FROM rel_node_reach_node").fetchone()[0]
    full_time, full_answer = bound_query(m, Node, node)
    assert m.datalog_dirty is False
    assert magic_answer == full_answer, "magic sets changed the answer"
    print(f"magic sets: {edges} edges, node {node} reaches {len(magic_answer)} nodes")
    print(f"  magic sets {magic_time:8.3f} s  ({restricted_rows} reach rows derived)")
    print(f"  full       {full_time:8.3f} s  ({full_rows} reach rows derived)")
    print(f"  ratio full / magic: {full_time / magic_time:.1f}x")


if __name__ == "__main__":
    main()
