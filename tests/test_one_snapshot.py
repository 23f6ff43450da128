"""Rules, path walks and declarations inside a transaction the user opened: each answer equals an oracle over what the
caller's connection sees at that point, or the read is refused without harming the transaction."""
import random

import pytest

from dovra_duckdb import Integer, Model

from lumo_support import closure

EDGES = [(1, 2), (2, 4), (4, 5)]


def _graph():
    m = Model()
    node = m.Concept("Node", identify_by={"id": Integer})
    node.edge = m.Relationship(f"{node} links to {node:dst}")
    node.reach = m.Relationship(f"{node} reaches {node:target}")
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(1, 9)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES " + ", ".join(f"({a}, {b})" for a, b in EDGES))
    return m, node


def _edges(m):
    return set(m.con.execute("SELECT * FROM rel_node_edge_node").fetchall())


def _reachable(edges, start):
    seen, todo = set(), [start]
    while todo:
        here = todo.pop()
        for a, b in edges:
            if a == here and b not in seen:
                seen.add(b)
                todo.append(b)
    return seen


def _walk(m, node):
    r = m.rpq(1, node.edge.plus(), selector="REACHABLE").paths()
    return {int(d) for d in m.select(r.dst).to_df()["dst"]}


def _traversal(m, node):
    u, b = node.ref(), node.ref()
    p = m.path(u, node.edge.repeat(1, 6), b).all_paths()
    df = m.where(u.id == 1).select(b.id.alias("t"), p.path_id).to_df()
    return {int(t) for t in df["t"]}


def _paths_oracle(edges, start):
    """Targets of the acyclic paths of 1 to 6 edges from start."""
    out = set()

    def extend(path):
        for a, b in edges:
            if a == path[-1] and b not in path:
                out.add(b)
                if len(path) < 6:
                    extend(path + [b])

    extend([start])
    return out


WRITES = [
    "INSERT INTO rel_node_edge_node VALUES (5, 6), (6, 7)",
    "DELETE FROM rel_node_edge_node WHERE source_id = 2",
    "UPDATE rel_node_edge_node SET target_id = 8 WHERE source_id = 4",
]


@pytest.mark.parametrize("end", ["ROLLBACK", "COMMIT"])
def test_walks_read_the_callers_transaction(end):
    m, node = _graph()

    def check():
        edges = _edges(m)
        assert _walk(m, node) == _reachable(edges, 1)
        assert _traversal(m, node) == _paths_oracle(edges, 1)

    check()
    m.con.execute("BEGIN")
    for write in WRITES:
        m.con.execute(write)
        check()
    m.con.execute(end)
    check()
    assert (_edges(m) == set(EDGES)) == (end == "ROLLBACK")


def _derived(m, node):
    a, b = node.ref("a"), node.ref("b")
    df = m.where(a.reach(b)).select(a.id.alias("s"), b.id.alias("t")).to_df()
    return set(map(tuple, df.astype("int64").itertuples(index=False)))


def _with_rules():
    m, node = _graph()
    a, b, c = node.ref("a"), node.ref("b"), node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    return m, node


@pytest.mark.parametrize("end", ["ROLLBACK", "COMMIT"])
def test_rules_evaluate_inside_the_transaction_and_go_with_it(end):
    m, node = _with_rules()
    assert _derived(m, node) == closure(sorted(_edges(m)))
    m.con.execute("BEGIN")
    for write in WRITES:
        m.con.execute(write)
        assert _derived(m, node) == closure(sorted(_edges(m)))
        # The write-back joined the transaction: a plain read of the relation's table agrees.
        assert set(m.con.execute("SELECT * FROM rel_node_reach_node").fetchall()) == closure(sorted(_edges(m)))
    inside = _edges(m)
    m.con.execute(end)
    assert _edges(m) == (inside if end == "COMMIT" else set(EDGES))
    assert set(m.con.execute("SELECT * FROM rel_node_reach_node").fetchall()) == closure(sorted(_edges(m)))
    assert _derived(m, node) == closure(sorted(_edges(m)))
    # No evaluation tables are left on the connection.
    assert m.con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'lumo_x_%'").fetchone()[0] == 0


def test_a_failing_rule_inside_a_transaction_reports_and_keeps_it_usable():
    m, node = _graph()
    node.best = m.Property(f"{node} has {Integer:best}")
    a, b = node.ref("a"), node.ref("b")
    m.where(a.edge(b)).define(a.best(b.id))
    assert m.con.execute("SELECT id, best FROM node WHERE best IS NOT NULL ORDER BY id").fetchall() == [
        (1, 2), (2, 4), (4, 5)]
    m.con.execute("BEGIN")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 3)")  # two values of best for node 1
    with pytest.raises(Exception, match="more than one value of"):
        m.select(node.id, node.best).to_df()
    assert (1, 3) in _edges(m)  # the refusal came before any write: the transaction goes on
    m.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = 1 AND target_id = 3")
    df = m.where(node.best > 0).select(node.id, node.best).to_df()
    assert sorted(map(tuple, df.astype("int64").values.tolist())) == [(1, 2), (2, 4), (4, 5)]
    m.con.execute("COMMIT")


def test_declaring_a_relationship_inside_a_transaction_keeps_it_usable():
    m, node = _graph()
    m.con.execute("BEGIN")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (7, 8)")
    node.likes = m.Relationship(f"{node} likes {node:other}")
    m.con.execute("INSERT INTO rel_node_likes_node VALUES (1, 2)")
    a, b = node.ref("a"), node.ref("b")
    df = m.where(a.likes(b)).select(a.id.alias("s"), b.id.alias("t")).to_df()
    assert [tuple(r) for r in df.astype("int64").itertuples(index=False)] == [(1, 2)]
    assert (7, 8) in _edges(m)
    with pytest.raises(ValueError, match="lumo: register_fks cannot run inside an open transaction"):
        m.register_fks()
    m.con.execute("COMMIT")
    assert (7, 8) in _edges(m)
    assert m.con.execute("SELECT * FROM rel_node_likes_node").fetchall() == [(1, 2)]
    m.register_fks()


def test_random_transactions_keep_walks_and_rules_equal_to_the_oracle():
    rnd = random.Random(11)
    m, node = _with_rules()
    for _ in range(12):
        m.con.execute("BEGIN")
        for _ in range(rnd.randrange(1, 4)):
            kind = rnd.random()
            a, b = rnd.randrange(1, 9), rnd.randrange(1, 9)
            if kind < 0.5:
                m.con.execute("INSERT OR IGNORE INTO rel_node_edge_node VALUES (?, ?)", [a, b])
            elif kind < 0.8:
                m.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = ?", [a])
            else:
                with pytest.raises(Exception):
                    m.con.execute("INSERT INTO rel_node_edge_node VALUES (?, ?)", ["x", b])
                break
            assert _walk(m, node) == _reachable(_edges(m), 1)
            assert _derived(m, node) == closure(sorted(_edges(m)))
        try:
            m.con.execute("COMMIT" if rnd.random() < 0.5 else "ROLLBACK")
        except Exception:
            m.con.execute("ROLLBACK")
        edges = _edges(m)
        assert _walk(m, node) == _reachable(edges, 1)
        assert _derived(m, node) == closure(sorted(edges))
