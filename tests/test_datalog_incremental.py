"""Rules evaluated again after writes (from the change when rows were only appended, in full otherwise) agree with
a plain-Python fixpoint after every step of random write sequences: inserts, deletes, updates, upserts, new nodes, commits
and rollbacks, over integer, text and composite keys, for a set relation (reachability) and the tropical semiring
(shortest distances)."""
import random

import pytest

import dovra_duckdb as dd
from dovra_duckdb import Float, Integer, Model, String

from lumo_support import closure


def distances(edges, source):
    best = {source: 0.0}
    for _ in range(len(edges) + 1):
        for a, b, w in edges:
            if a in best and (b not in best or best[a] + w < best[b]):
                best[b] = best[a] + w
    return best


class Graph:
    """A model over one node concept keyed three ways, with reachability and distance rules, and its oracle."""

    def __init__(self, key_kind):
        self.m = m = Model()
        self.kind = key_kind
        if key_kind == "integer":
            Node = m.Concept("Node", identify_by={"id": Integer})
        elif key_kind == "text":
            Node = m.Concept("Node", identify_by={"id": String})
        else:
            Node = m.Concept("Node", identify_by={"x": Integer, "y": String})
        Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Float:w}")
        Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
        Node.dist = m.Property(f"{Node} has {Float:dist}")
        self.keys = []
        for i in range(6):
            self.add_node(i)
        a, b, c, w = Node.ref("a"), Node.ref("b"), Node.ref("c"), Float.ref("w")
        m.where(Node.edge(a, b, w)).define(a.reach(b))
        m.where(a.reach(b), Node.edge(b, c, w)).define(a.reach(c))
        source = a.id == self.keys[0] if key_kind != "composite" else (a.x == 0)
        m.where(source).define(a.dist(0.0))
        m.where(Node.edge(a, b, w)).define(b.dist(dd.min(a.dist + w)))

    def add_node(self, i):
        if self.kind == "integer":
            key = i
            self.m.con.execute("INSERT INTO node (id) VALUES (?)", [key])
        elif self.kind == "text":
            key = ["n0", "NULL", "None", "a b", "'q'", ""][i] if i < 6 else f"n{i}"
            self.m.con.execute("INSERT INTO node (id) VALUES (?)", [key])
        else:
            self.m.con.execute("INSERT INTO node (x, y) VALUES (?, ?)", [i, "s" if i % 2 else "t"])
            key = self.m.con.execute("SELECT id FROM node WHERE x = ?", [i]).fetchone()[0]
        self.keys.append(key)

    def edges(self):
        return self.m.con.execute("SELECT source_id, target_id, w FROM rel_node_edge_node").fetchall()

    def check(self):
        self.m.flush_and_evaluate()
        con = self.m.con
        edges = self.edges()
        got_reach = set(con.execute("SELECT source_id, target_id FROM rel_node_reach_node").fetchall())
        assert got_reach == closure(edges)
        assert con.execute("SELECT COUNT(*) FROM rel_node_reach_node").fetchone()[0] == len(got_reach)
        got_dist = dict(con.execute("SELECT id, dist FROM node WHERE dist IS NOT NULL").fetchall())
        assert got_dist == pytest.approx(distances(edges, self.keys[0]))


def random_step(g, rnd):
    con = g.m.con
    edges = g.edges()
    op = rnd.choice(["insert", "insert", "insert", "insert", "delete", "update", "node", "commit", "rollback",
                     "upsert"])
    if op == "insert" or (op in ("delete", "update", "upsert") and not edges):
        rows = [[rnd.choice(g.keys), rnd.choice(g.keys), float(rnd.randint(1, 9))] for _ in range(rnd.randint(1, 3))]
        con.executemany("INSERT OR IGNORE INTO rel_node_edge_node VALUES (?, ?, ?)", rows)
    elif op == "delete":
        a, b, _ = rnd.choice(edges)
        con.execute("DELETE FROM rel_node_edge_node WHERE source_id = ? AND target_id = ?", [a, b])
    elif op == "update":
        a, b, _ = rnd.choice(edges)
        con.execute("UPDATE rel_node_edge_node SET w = ? WHERE source_id = ? AND target_id = ?",
                    [float(rnd.randint(1, 9)), a, b])
    elif op == "upsert":
        a, b, _ = rnd.choice(edges)
        con.execute("INSERT OR REPLACE INTO rel_node_edge_node VALUES (?, ?, ?)", [a, b, float(rnd.randint(1, 9))])
    elif op == "node":
        g.add_node(len(g.keys))
        con.execute("INSERT OR IGNORE INTO rel_node_edge_node VALUES (?, ?, 1.0)", [rnd.choice(g.keys), g.keys[-1]])
    else:
        keys_before = list(g.keys)
        con.execute("BEGIN")
        con.execute("INSERT OR IGNORE INTO rel_node_edge_node VALUES (?, ?, 2.0)", [rnd.choice(g.keys), rnd.choice(g.keys)])
        g.check()  # evaluated inside the transaction
        con.execute(op.upper())
        g.keys = keys_before


@pytest.mark.parametrize("key_kind", ["integer", "text", "composite"])
def test_reevaluation_agrees_with_a_plain_fixpoint_after_random_writes(key_kind):
    rnd = random.Random(37 + len(key_kind))
    g = Graph(key_kind)
    g.check()
    for _ in range(16):
        random_step(g, rnd)
        g.check()
