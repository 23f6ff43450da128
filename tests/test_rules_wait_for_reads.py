"""A write that reads no derived relation does not wait for dirty rules: they settle before the next statement that
may read what they derive. Reads after any mix of writes, on every road (to_df, to_dict, the SQL of to_sql run
through execute), equal a plain-Python closure."""
import random
import warnings

import pytest

from test_fivm_write_roads import closure, reach_model, read_reach


def derived_rows(m):
    """The derived relation as stored now, read past the proxy (so nothing settles first)."""
    return set(m.con._con.execute("SELECT source_id, target_id FROM rel_node_reach_node").fetchall())


@pytest.fixture
def model():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m, Node = reach_model(False)
        m.con.execute("INSERT INTO node VALUES ('a'), ('b'), ('c'), ('d')")
        m.con.execute("INSERT INTO edges VALUES ('a', 'b')")
        assert read_reach(m, Node) == {("a", "b")}
        yield m, Node


@pytest.mark.parametrize("statement, params, waits", [
    ("INSERT INTO edges VALUES (?, ?)", ["b", "c"], True),
    ("INSERT INTO edges (src, dst) VALUES ('b', 'c'), ('c', 'd')", [], True),
    ("DELETE FROM edges WHERE src = 'x'", [], True),
    ("UPDATE edges SET dst = 'x' WHERE src = ? AND dst = 'y'", ["z"], True),
    ("INSERT OR IGNORE INTO edges VALUES ('b', 'c') RETURNING *", [], True),
    # Reads a derived relation, or may: the rules settle first.
    ("INSERT INTO edges SELECT DISTINCT target_id, 'd' FROM rel_node_reach_node", [], False),
    ("INSERT INTO edges VALUES ((SELECT min(target_id) FROM rel_node_reach_node), 'd')", [], False),
    ("INSERT INTO edges VALUES (lower('B'), 'c')", [], False),
    ("DELETE FROM edges WHERE src IN (SELECT 'x')", [], False),
    ("UPDATE edges SET dst = src WHERE src = 'x'", [], False),
    ("INSERT INTO edges VALUES ('b', 'c'); SELECT 1", [], False),
    # Writes a table the rules derive into.
    ("INSERT INTO node VALUES ('e')", [], False),
    ("DELETE FROM rel_node_reach_node WHERE source_id = 'x'", [], False),
    # A read of tables the rules only read does not wait either; a read of what they derive does.
    ("SELECT count(*) FROM edges", [], True),
    ("SELECT count(*) FROM rel_node_reach_node", [], False),
    ("SELECT count(*) FROM edges JOIN node ON node.id = edges.src", [], False),
    ("SELECT count(*) FROM edges WHERE src IN (SELECT source_id FROM rel_node_reach_node)", [], False),
], ids=lambda v: v if isinstance(v, str) else None)
def test_which_statements_wait_for_the_rules(model, statement, params, waits):
    m, Node = model
    m.con.execute("INSERT INTO edges VALUES ('b', 'a')")  # plain: the rules stay dirty
    assert m.datalog_dirty and derived_rows(m) == {("a", "b")}
    m.con.execute(statement, params).fetchall()
    settled = ("b", "a") in derived_rows(m)
    assert settled is not waits


def test_a_table_with_a_foreign_key_does_not_wait(model):
    m, Node = model
    m.con.execute("CREATE TABLE owner (id VARCHAR PRIMARY KEY)")
    m.con.execute("CREATE TABLE owned (id VARCHAR REFERENCES owner (id))")
    m.con.execute("INSERT INTO owner VALUES ('o')")
    m.con.execute("INSERT INTO edges VALUES ('b', 'a')")
    m.con.execute("INSERT INTO owned VALUES ('o')")
    assert ("b", "a") in derived_rows(m)


def test_the_next_read_on_each_road_sees_every_deferred_write(model):
    m, Node = model
    for s, d in [("b", "c"), ("c", "d"), ("d", "a")]:
        m.con.execute("INSERT INTO edges VALUES (?, ?)", [s, d])
    m.con.execute("DELETE FROM edges WHERE src = 'd' AND dst = 'a'")
    want = closure({"a", "b", "c", "d"}, {("a", "b"), ("b", "c"), ("c", "d")})
    a, b = Node.ref("a"), Node.ref("b")
    query = m.where(a.reach(b)).select(a.id.alias("s"), b.id.alias("t"))
    assert set(m.con.execute(query.to_sql()).fetchall()) == want
    m.con.execute("INSERT INTO edges VALUES ('d', 'a')")
    want = closure({"a", "b", "c", "d"}, {("a", "b"), ("b", "c"), ("c", "d"), ("d", "a")})
    assert {(r["s"], r["t"]) for r in query.to_dict()} == want
    m.con.execute("DELETE FROM edges WHERE src = 'a'")
    assert read_reach(m, Node) == closure({"a", "b", "c", "d"}, {("b", "c"), ("c", "d"), ("d", "a")})


NODES = ["a", "b", "c", "d", "e"]


def _write(m, rng, edges, nodes):
    """One random write through execute, plain (it waits) or not (it settles the rules first)."""
    kind = rng.choice(["insert", "insert", "insert_literal", "insert_select", "delete", "delete_source", "update",
                       "node"])
    fresh = sorted((s, d) for s in NODES for d in NODES if (s, d) not in edges)
    if kind in ("insert", "insert_literal", "insert_select") and fresh:
        s, d = rng.choice(fresh)
        if kind == "insert":
            m.con.execute("INSERT INTO edges VALUES (?, ?)", [s, d])
        elif kind == "insert_literal":
            m.con.execute("INSERT INTO edges (src, dst) VALUES ('" + s + "', '" + d + "')")
        else:
            m.con.execute("INSERT INTO edges SELECT ?, ?", [s, d])
        edges.add((s, d))
    elif kind == "delete" and edges:
        s, d = rng.choice(sorted(edges))
        m.con.execute("DELETE FROM edges WHERE src = ? AND dst = ?", [s, d])
        edges.discard((s, d))
    elif kind == "delete_source" and edges:
        s = rng.choice(sorted(edges))[0]
        m.con.execute("DELETE FROM edges WHERE src = '" + s + "'")
        edges -= {e for e in edges if e[0] == s}
    elif kind == "update" and edges and fresh:
        (s, d), (s2, d2) = rng.choice(sorted(edges)), rng.choice(fresh)
        if s2 == s:
            m.con.execute("UPDATE edges SET dst = ? WHERE src = ? AND dst = ?", [d2, s, d])
            edges.discard((s, d))
            edges.add((s, d2))
    elif kind == "node":
        n = rng.choice(NODES)
        if n in nodes:
            m.con.execute("DELETE FROM node WHERE id = ?", [n])
            nodes.discard(n)
        else:
            m.con.execute("INSERT INTO node VALUES (?)", [n])
            nodes.add(n)


def _read(m, Node, rng):
    a, b = Node.ref("a"), Node.ref("b")
    query = m.where(a.reach(b)).select(a.id.alias("s"), b.id.alias("t"))
    road = rng.choice(["to_df", "to_dict", "sql"])
    if road == "to_df":
        return read_reach(m, Node), road
    if road == "to_dict":
        return {(r["s"], r["t"]) for r in query.to_dict()}, road
    return set(m.con.execute(query.to_sql()).fetchall()), road


@pytest.mark.parametrize("bridge", [False, True], ids=["plain", "bridged"])
def test_random_batches_of_writes_then_reads_follow_the_oracle(bridge):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for seed in range(2):
            rng = random.Random(seed)
            m, Node = reach_model(bridge)
            edges, nodes = set(), set()
            for step in range(20):
                transaction = rng.random() < 0.25
                if transaction:
                    m.con.execute("BEGIN")
                    saved = (set(edges), set(nodes))
                for _ in range(rng.randint(1, 5)):
                    _write(m, rng, edges, nodes)
                if transaction and rng.random() < 0.5:
                    got, road = _read(m, Node, rng)  # inside the transaction, over its own writes
                    assert got == closure(nodes, edges), (seed, step, road, "in transaction")
                if transaction:
                    if rng.random() < 0.5:
                        m.con.execute("ROLLBACK")
                        edges, nodes = saved
                    else:
                        m.con.execute("COMMIT")
                got, road = _read(m, Node, rng)
                assert got == closure(nodes, edges), (seed, step, road)
