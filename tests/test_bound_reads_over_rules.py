"""A read that names some entities (a path traversal from a start node, a rule's relation or a stored one for one
node) over settled rules reads them as they stand: lumo's catalog is not registered again, the rules do not evaluate
again, and the answer is the one a fresh evaluation gives. Over rules left unsettled, the first such read evaluates
them for its entities only, and the same read again, with nothing written, reads that run's rows; another entity or
a read of every entity evaluates again, and a write in between (through the model or the raw connection) is seen
by the next read."""
import contextlib
import io

import pytest

from dovra_duckdb import Integer, Model


def chain_model():
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(8)")
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [[i, i + 1] for i in range(5)])
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.edge(b), b.reach(c)).define(a.reach(c))
    return m, Node


def traversal(m, Node):
    u, t = Node.ref(), Node.ref()
    p = m.path(u, Node.edge.repeat(1, 3), t).all_paths()
    return sorted({int(x) for x in m.where(u.id == 1).select(t.id.alias("t"), p.path_id).to_df()["t"]})


def derived(m, Node):
    n, t = Node.ref("n"), Node.ref("t")
    return sorted(int(x) for x in m.where(n.id == 1, n.reach(t)).select(t.id.alias("t")).to_df()["t"])


def stored(m, Node):
    n, t = Node.ref("n"), Node.ref("t")
    return sorted(int(x) for x in m.where(n.id == 1, n.edge(t)).select(t.id.alias("t")).to_df()["t"])


# (read, answer before the write, answer after the edge 6 -> 7 and 3 -> 6 are added)
CASES = {
    "path traversal": (traversal, [2, 3, 4], [2, 3, 4, 6]),
    "derived relation": (derived, [2, 3, 4, 5], [2, 3, 4, 5, 6, 7]),
    "stored relation": (stored, [2], [2]),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_bound_read_over_settled_rules_leaves_catalog_and_rules_alone(case):
    read, before, after = CASES[case]
    m, Node = chain_model()
    a, b = Node.ref("a"), Node.ref("b")
    m.where(a.reach(b)).select(a.id, b.id).to_df()  # the rules settle in full
    assert read(m, Node) == before
    epoch = m._catalog_synced_epoch
    for _ in range(4):
        assert read(m, Node) == before
        assert m._catalog_synced_epoch == epoch  # no re-registration, so no rule evaluation either
        assert not m.changes.rules and not m.changes.schema

    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [[6, 7], [3, 6]])
    assert read(m, Node) == after
    # The write made the rules evaluate again before that read: node 1's derived rows follow it.
    rows = m.con._con.execute("SELECT target_id FROM rel_node_reach_node WHERE source_id = 1").fetchall()
    assert sorted(t for (t,) in rows) == [2, 3, 4, 5, 6, 7]


def add_edges_through_model(m):
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [[6, 7], [3, 6]])


def add_edges_raw(m):
    m.con._con.execute("INSERT INTO rel_node_edge_node VALUES (6, 7), (3, 6)")


@pytest.mark.parametrize("write", [add_edges_through_model, add_edges_raw], ids=["model", "raw"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_a_bound_read_repeated_over_a_restricted_run_runs_it_once(case, write):
    read, before, after = CASES[case]
    m, Node = chain_model()
    assert read(m, Node) == before  # the rules run restricted to node 1 and stay to settle
    assert m.changes.rules
    epoch = m._catalog_synced_epoch
    for _ in range(3):
        assert read(m, Node) == before
        assert m._catalog_synced_epoch == epoch  # the restricted run stands: nothing registered or run again
    # Another start node, and a read of every entity, each need a run of their own.
    n, t = Node.ref("n"), Node.ref("t")
    assert sorted(int(x) for x in m.where(n.id == 3, n.reach(t)).select(t.id.alias("t")).to_df()["t"]) == [4, 5]
    assert m._catalog_synced_epoch != epoch
    assert read(m, Node) == before
    epoch = m._catalog_synced_epoch
    assert len(m.where(n.reach(t)).select(n.id, t.id).to_df()) == 15
    assert m._catalog_synced_epoch != epoch

    assert read(m, Node) == before
    write(m)
    assert read(m, Node) == after
    assert read(m, Node) == after
    assert len(m.where(n.reach(t)).select(n.id, t.id).to_df()) == 24
