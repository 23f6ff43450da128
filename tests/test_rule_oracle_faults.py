"""Regressions found by the reference evaluator of tests/rule_oracle, each on a few real rows."""
import pandas as pd

import dovra_duckdb as dd
from dovra_duckdb import Float, Integer, Model


def _probabilities():
    m = Model()
    N = m.Concept("Node", identify_by={"id": Integer})
    N.wedge = m.Relationship(f"{N} leads to {N:dst} with {Float:w}")
    N.prob = m.Property(f"{N} has {Float:prob}")
    m.con.execute("INSERT INTO node (id) VALUES (1), (2), (3), (4)")
    m.con.execute("INSERT INTO rel_node_wedge_node VALUES (1, 2, 0.5), (2, 3, 0.5), (1, 3, 0.2)")
    a, b, w = N.ref("a"), N.ref("b"), Float.ref("w")
    m.where(a.id == 1).define(a.prob(1.0))
    m.where(N.wedge(a, b, w)).define(b.prob(dd.max(a.prob * w)))
    return m, N, a


def test_a_query_bound_to_one_entity_keeps_the_unit_interval_check_on_the_weights():
    # The run restricted to the queried entity joins each rule to the entities it asks for by their keys; the check
    # of the weights took that join for a value of the rule and refused the node keys (1 to 4) as probabilities.
    m, N, a = _probabilities()
    got = m.where(a.id == 3).select(a.id, a.prob).to_dict()
    assert [(r["id"], r["prob"]) for r in got] == [(3, 0.25)]
    assert {r["id"]: r["prob"] for r in m.select(a.id, a.prob).to_dict() if pd.notna(r["prob"])} == {
        1: 1.0, 2: 0.5, 3: 0.25}
