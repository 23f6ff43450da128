"""Recursive relations of pairs of concept keys (rules reading the relation once or twice, relations recursive
through each other), evaluated on lumo's own connection and inside the caller's transaction, agree with a plain-Python
fixpoint on random graphs over integer and text keys (including 'NULL', 'None' and ''), and neither road stops at the
iteration cap: such facts are finitely many."""
import random

import pytest

from datalog_support import add_nodes, node_model
from lumo_support import closure


def linear(m, Node):
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))


def both_sides(m, Node):
    linear(m, Node)
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b), b.reach(c)).define(a.reach(c))


def squared(m, Node):
    # Reads reach twice: the rounds answer.
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.reach(c)).define(a.reach(c))


def odd_even(m, Node):
    # reach holds the pairs joined by a path of odd length, even by one of even length: two relations, one component.
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.even(c))
    m.where(a.even(b), b.edge(c)).define(a.reach(c))


def odd_even_oracle(edges):
    odd = {(a, b) for a, b in edges}
    even = set()
    while True:
        more_even = {(a, d) for a, b in odd for c, d in edges if b == c} - even
        more_odd = {(a, d) for a, b in even for c, d in edges if b == c} - odd
        if not more_even and not more_odd:
            return odd
        even |= more_even
        odd |= more_odd


def model(key_kind, rules):
    m, Node = node_model(key_kind)
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    Node.even = m.Relationship(f"{Node} evenly reaches {Node:target}")
    rules(m, Node)
    return m, add_nodes(m, key_kind, 9)


def reach(m):
    return set(m.con.execute("SELECT source_id, target_id FROM rel_node_reach_node").fetchall())


@pytest.mark.parametrize("rules", [linear, both_sides, squared, odd_even])
@pytest.mark.parametrize("key_kind", ["integer", "text"])
def test_both_roads_agree_with_a_plain_fixpoint(key_kind, rules):
    oracle = odd_even_oracle if rules is odd_even else closure
    m, keys = model(key_kind, rules)
    rnd = random.Random(f"{key_kind}/{rules.__name__}")
    for step in range(6):
        edges = {(rnd.choice(keys), rnd.choice(keys)) for _ in range(rnd.randint(0, 14))}
        m.con.execute("DELETE FROM rel_node_edge_node")
        if edges:
            m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [list(e) for e in edges])
        want = oracle(edges)
        if step % 2:
            m.con.execute("BEGIN")
            m.flush_and_evaluate()  # inside the transaction: round by round, on the caller's connection
            assert reach(m) == want
            m.con.execute("COMMIT")
        else:
            m.flush_and_evaluate()
        assert reach(m) == want
        assert m.con.execute("SELECT COUNT(*) FROM rel_node_reach_node").fetchone()[0] == len(want)


@pytest.mark.parametrize("in_transaction", [False, True])
def test_a_chain_longer_than_the_iteration_cap_is_answered(in_transaction):
    m, keys = model("integer", linear)
    raw = m.con.__dict__["_con"]  # settings and transaction starts that must not evaluate the dirty rules first
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [[i, i + 1] for i in range(8)])
    raw.execute("SET lumo_datalog_max_iterations = 3")
    if in_transaction:
        raw.execute("BEGIN")
    assert m.datalog_dirty  # the evaluation below is the one the cap of 3 applies to
    m.flush_and_evaluate()
    assert not m.datalog_dirty
    assert reach(m) == closure([(i, i + 1) for i in range(8)])
    if in_transaction:
        m.con.execute("COMMIT")
