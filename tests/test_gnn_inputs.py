"""The GNN estimator on inputs a new user's data holds: infinities in a continuous feature, members that share a
name with a concept's own fields, and tables named like the aliases of generated SQL. Numpy road, real models."""
import numpy as np
import pytest

from dovra_duckdb import Float, Integer, Model, String
from dovra_duckdb.reasoners.graph import Graph
from dovra_duckdb.reasoners.predictive import GNN, PropertyTransformer
from dovra_duckdb.reasoners.predictive import predictive, predictive_nn

N = 60


@pytest.fixture(autouse=True)
def numpy_road(monkeypatch):
    monkeypatch.setattr(predictive, "HAS_TORCH_PYG", False)
    monkeypatch.setattr(predictive_nn, "HAS_TORCH_PYG", False)


def _ring(table="paper", member=None, f=lambda i: float(i % 2)):
    """Papers on a ring (each cites the papers two and three on), label = own parity, feature f(i); `member`
    adds a String member of that name to the paper concept, on a column named like it."""
    m = Model()
    Paper = m.Concept("Paper", identify_by={"pid": Integer}, table_name=table)
    Paper.f = m.Property(f"{Paper} has {Float:f}")
    Paper.label = m.Property(f"{Paper} has {Integer:label}")
    if member:
        setattr(Paper, member, m.Property(f"{Paper} has {String}", column_name=member.rstrip("_"),
                                          short_name=member))
    Cite = m.Concept("Cite", table_name="cite")
    Cite.src = m.Property(f"{Cite} from {Paper:src}")
    Cite.dst = m.Property(f"{Cite} to {Paper:dst}")
    m.con.executemany(f'INSERT INTO "{table}" (pid, f, label) VALUES (?, ?, ?)',
                      [(i, f(i), i % 2) for i in range(N)])
    if member:
        m.con.execute(f'UPDATE "{table}" SET "{member.rstrip("_")}" = \'x\' || pid')
    m.con.executemany("INSERT INTO cite (id, src_id, dst_id) VALUES (?, ?, ?)",
                      [(f"c{i}-{k}", i, (i + k) % N) for i in range(N) for k in (2, 3)])
    graph = Graph(m, directed=False, weighted=False, node_concept=Paper, edge_concept=Cite,
                  edge_src_relationship=Cite.src, edge_dst_relationship=Cite.dst)
    return m, Paper, graph


def _gnn(m, Paper, graph, **kwargs):
    return GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[Paper.f]),
               train=m.select(Paper.pid, Paper.label).where(Paper.pid < 40),
               validation=m.select(Paper.pid, Paper.label).where(Paper.pid >= 40),
               n_epochs=kwargs.pop("n_epochs", 30), eval_metric="accuracy", **kwargs)


@pytest.mark.parametrize("bad", [float("inf"), float("-inf"), float("nan")])
def test_a_non_finite_feature_value_is_missing_not_every_prediction_nan(bad):
    """One infinity in a continuous feature would make its mean infinite and its std NaN, and so every node's
    feature and prediction NaN. It reads as a missing value, as NaN and NULL do."""
    m, Paper, graph = _ring(f=lambda i: bad if i == 7 else float(i % 2))
    gnn = _gnn(m, Paper, graph)
    gnn.fit()
    m_null, Paper_null, graph_null = _ring(f=lambda i: None if i == 7 else float(i % 2))
    missing = _gnn(m_null, Paper_null, graph_null, n_epochs=1)
    missing.fit()
    stats = gnn.property_transformer.continuous_stats[("Paper", "f")]
    assert np.isfinite(stats).all()
    assert stats == pytest.approx(missing.property_transformer.continuous_stats[("Paper", "f")])
    gnn.predictions(Paper)
    probs = [r[0] for r in m.con.execute("SELECT predictions_probs FROM paper").fetchall()]
    assert len(probs) == N and np.isfinite(probs).all()


# Members named like a concept's own fields (the reserved ones under another member name, on a column of that
# name), on tables named like the aliases generated SQL uses.
@pytest.mark.parametrize("member, table", [
    ("name", "pred"), ("id", "t"), ("table_name_", "p"), ("model_", "src"), ("properties_", "dst"),
])
def test_predictions_with_shadowing_members_and_alias_named_tables(member, table):
    m, Paper, graph = _ring(table=table, member=member)
    gnn = _gnn(m, Paper, graph)
    gnn.fit()
    assert gnn.eval_score == pytest.approx(1.0)
    for _ in range(2):  # the second call updates the columns the first one added
        relation = gnn.predictions(Paper)
        rows = m.con.execute(f'SELECT pid, label, predictions_predicted_labels FROM "{table}" ORDER BY pid').fetchall()
        assert len(rows) == N and all(label == predicted for _, label, predicted in rows)
    read = m.where(relation.probs >= 0).select(relation.predicted_labels).to_df()
    assert len(read) == N
