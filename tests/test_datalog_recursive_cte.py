"""Relations that lumo evaluates, after their first round, in one recursive CTE: a concept's value under a min or max
semiring, and pairs of concept keys. Random graphs over integer and text keys (including 'NULL', 'None' and ''),
with edges to keys that are no node, agree with a plain-Python fixpoint on lumo's own connection, inside the caller's
transaction (committed and rolled back) and after appended edges (evaluated from the change); the iteration cap
still stops a value that grows without end, on both roads, and leaves the data as it was."""
import random

import pytest

import dovra_duckdb as dd
from dovra_duckdb import Float, Integer, Model

from datalog_support import STRANGER, add_nodes, node_model
from lumo_support import closure


def best_values(edges, nodes, source, start, better, combine):
    """Bellman-Ford over nodes only: what the rules derive (every variable is a node)."""
    best = {source: start}
    for _ in range(len(edges) + 1):
        for a, b, w in edges:
            if a in best and a in nodes and b in nodes:
                value = combine(best[a], w)
                if b not in best or better(value, best[b]):
                    best[b] = value
    return best


SEMIRINGS = {
    # name: (aggregate, rule value, oracle's better, oracle's combine)
    "shortest": (dd.min, lambda a, w: a.dist + w, lambda x, y: x < y, lambda d, w: d + w),
    "widest": (dd.max, lambda a, w: dd.least(a.dist, w), lambda x, y: x > y, lambda d, w: min(d, w)),
}


def graph_model(key_kind):
    m, Node = node_model(key_kind)
    Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Float:w}")
    Node.dist = m.Property(f"{Node} has {Float:dist}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    return m, Node, add_nodes(m, key_kind, 9)


def value_model(key_kind, semiring):
    m, Node, keys = graph_model(key_kind)
    aggregate, value, _, _ = SEMIRINGS[semiring]
    a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
    m.where(a.id == keys[0]).define(a.dist(0.0 if semiring == "shortest" else 100.0))
    m.where(Node.edge(a, b, w)).define(b.dist(aggregate(value(a, w))))
    return m, keys


def random_edges(rnd, keys, key_kind, count):
    ends = keys + [STRANGER[key_kind]]
    return {(rnd.choice(ends), rnd.choice(ends)): float(rnd.randint(1, 9)) for _ in range(count)}


@pytest.mark.parametrize("semiring", sorted(SEMIRINGS))
@pytest.mark.parametrize("key_kind", ["integer", "text"])
def test_min_and_max_values_agree_with_a_plain_fixpoint(key_kind, semiring):
    m, keys = value_model(key_kind, semiring)
    _, _, better, combine = SEMIRINGS[semiring]
    start = 0.0 if semiring == "shortest" else 100.0
    rnd = random.Random(f"{key_kind}/{semiring}")

    def check():
        edges = m.con.execute("SELECT source_id, target_id, w FROM rel_node_edge_node").fetchall()
        want = best_values(edges, set(keys), keys[0], start, better, combine)
        got = dict(m.con.execute("SELECT id, dist FROM node WHERE dist IS NOT NULL").fetchall())
        assert got == pytest.approx(want)

    for step in range(8):
        if step % 4 == 0:  # a new graph: a full evaluation
            m.con.execute("DELETE FROM rel_node_edge_node")
            edges = random_edges(rnd, keys, key_kind, rnd.randint(0, 16))
        else:  # appended edges: from the change
            have = {tuple(r) for r in m.con.execute("SELECT source_id, target_id FROM rel_node_edge_node").fetchall()}
            edges = {e: w for e, w in random_edges(rnd, keys, key_kind, 3).items() if e not in have}
        if edges:
            m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, ?)", [[a, b, w] for (a, b), w in edges.items()])
        if step % 3 == 1:
            m.con.execute("BEGIN")
            m.flush_and_evaluate()  # on the caller's connection, inside its transaction
            check()
            m.con.execute("COMMIT" if step % 2 else "ROLLBACK")
        m.flush_and_evaluate()
        check()


@pytest.mark.parametrize("key_kind", ["integer", "text"])
def test_pairs_with_edges_to_strangers_agree_with_a_plain_fixpoint(key_kind):
    m, Node, keys = graph_model(key_kind)
    a, b, c, w = Node.ref("a"), Node.ref("b"), Node.ref("c"), Float.ref("w")
    m.where(Node.edge(a, b, w)).define(a.reach(b))
    m.where(a.reach(b), Node.edge(b, c, w)).define(a.reach(c))
    rnd = random.Random(f"pairs/{key_kind}")
    for step in range(6):
        m.con.execute("DELETE FROM rel_node_edge_node")
        edges = random_edges(rnd, keys, key_kind, rnd.randint(0, 16))
        if edges:
            m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, ?)", [[a, b, w] for (a, b), w in edges.items()])
        want = closure([(a, b) for a, b in edges if a in keys and b in keys])
        if step % 2:
            m.con.execute("BEGIN")
        m.flush_and_evaluate()
        assert set(m.con.execute("SELECT source_id, target_id FROM rel_node_reach_node").fetchall()) == want
        assert m.con.execute("SELECT COUNT(*) FROM rel_node_reach_node").fetchone()[0] == len(want)
        if step % 2:
            m.con.execute("COMMIT")


@pytest.mark.parametrize("in_transaction", [False, True])
def test_the_iteration_cap_stops_a_value_relation_on_both_roads(in_transaction):
    m, Node, _ = graph_model("integer")
    raw = m.con.__dict__["_con"]  # settings and transaction ends that must not evaluate the dirty rules first
    m.con.execute("INSERT INTO node (id) VALUES (9)")
    m.con.execute("UPDATE node SET dist = 42")
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, 1.0)", [[i, i + 1] for i in range(9)])
    # The chain's rounds: the seed's, then one per node, then one that changes nothing.
    raw.execute("SET lumo_datalog_max_iterations = 10")
    if in_transaction:
        m.con.execute("BEGIN")
    a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
    m.where(a.id == 0).define(a.dist(0.0))
    m.where(Node.edge(a, b, w)).define(b.dist(dd.min(a.dist + w)))
    with pytest.raises(Exception, match="did not converge within 10 iterations"):
        m.flush_and_evaluate()
    if in_transaction:
        raw.execute("ROLLBACK")
    assert raw.execute("SELECT DISTINCT dist FROM node").fetchall() == [(42.0,)]
    raw.execute("SET lumo_datalog_max_iterations = 11")
    if in_transaction:
        raw.execute("BEGIN")
    m.flush_and_evaluate()
    assert dict(raw.execute("SELECT id, dist FROM node").fetchall()) == {i: float(i) for i in range(10)}
    if in_transaction:
        raw.execute("COMMIT")


def rounded(x):
    """DuckDB's cast of a DOUBLE to INTEGER: to the nearest, halves away from zero."""
    return int(x + 0.5) if x >= 0 else -int(-x + 0.5)


@pytest.mark.parametrize("in_transaction", [False, True])
def test_an_integer_value_fed_fractional_candidates_settles(in_transaction):
    # dist is stored as INTEGER while a.dist + w is a DOUBLE: candidates compete rounded, as stored, so a candidate
    # of 0.6 does not keep beating its own stored 1 until the iteration cap.
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Float:w}")
    Node.dist = m.Property(f"{Node} has {Integer:dist}")
    a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
    m.where(a.id == 0).define(a.dist(0))
    m.where(Node.edge(a, b, w)).define(b.dist(dd.min(a.dist + w)))
    raw = m.con.__dict__["_con"]
    raw.execute("SET lumo_datalog_max_iterations = 60")
    m.con.executemany("INSERT INTO node (id) VALUES (?)", [[k] for k in range(12)])
    rnd = random.Random(f"rounded/{in_transaction}")
    edges = {}
    for step in range(6):
        if step % 3 == 0:
            edges = {}
            m.con.execute("DELETE FROM rel_node_edge_node")
        more = {(rnd.randrange(12), rnd.randrange(12)): rnd.choice([0.3, 0.6, 1.2, 1.7, 2.4]) for _ in range(8)}
        more = {e: v for e, v in more.items() if e not in edges}
        edges.update(more)
        m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, ?)", [[s, t, v] for (s, t), v in more.items()])
        want = {0: 0}
        for _ in range(len(edges) + 1):
            for (s, t), v in edges.items():
                if s in want and (t not in want or rounded(want[s] + v) < want[t]):
                    want[t] = rounded(want[s] + v)
        if in_transaction:
            raw.execute("BEGIN")
        m.flush_and_evaluate()
        assert dict(raw.execute("SELECT id, dist FROM node WHERE dist IS NOT NULL").fetchall()) == want
        if in_transaction:
            raw.execute("COMMIT")


@pytest.mark.parametrize("nodes, edges", [
    (range(9), [(0, 1), (1, 8), (8, 2)]),  # keys fill 0..8: every end inside is a node
    (range(9), [(0, 1), (1, 9), (9, 2), (-1, 0)]),  # ends just outside the range are no nodes
    ([k for k in range(9) if k != 4], [(0, 4), (4, 5), (0, 3)]),  # a gap: 4 is inside the range, yet no node
    ([5], [(5, 5), (5, 6)]),
])
def test_edges_read_through_integer_keys_keep_only_nodes(nodes, edges):
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    m.con.executemany("INSERT INTO node (id) VALUES (?)", [[k] for k in nodes])
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [list(e) for e in edges])
    want = closure([(s, t) for s, t in edges if s in nodes and t in nodes])
    m.flush_and_evaluate()
    assert set(m.con.execute("SELECT source_id, target_id FROM rel_node_reach_node").fetchall()) == want
