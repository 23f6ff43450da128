"""The GNN's numpy back-end: layers and gradients against finite differences, the model, training on a planted
signal through a real model, validation scoring, the nearest-neighbour fallback and explanations."""
import types

import numpy as np
import pandas as pd
import pytest

from dovra_duckdb import Float, Integer, Model
from dovra_duckdb.reasoners.predictive import GNN, PropertyTransformer
from dovra_duckdb.reasoners.predictive import predictive, predictive_nn
from dovra_duckdb.reasoners.predictive.predictive import GNNPredictionRelation, get_target_property_name, \
    _register_concept_predictions_properties
from dovra_duckdb.reasoners.predictive.predictive_numpy import (
    NumpyHeteroSAGE, _Adam, _AdaptiveConv, _cross_entropy, _kaiming_uniform_bound, _Linear, _mse, _softmax,
    build_numpy_gnn, classify_relationship_homophily_numpy, evaluate_gnn_numpy, explain_gnn_numpy,
    train_gnn_numpy,
)



@pytest.fixture(autouse=True)
def numpy_road(monkeypatch):
    """The road a process without torch takes, also where torch is installed."""
    monkeypatch.setattr(predictive, "HAS_TORCH_PYG", False)
    monkeypatch.setattr(predictive_nn, "HAS_TORCH_PYG", False)


class GraphShape:
    """The fields of a graph that the estimator and the data extraction read."""

    def __init__(self, model, node, edge, directed=False):
        self.model, self._node_concept, self._edge_concept = model, node, edge
        self._edge_src_relationship = self._edge_dst_relationship = self._edge_weight_relationship = None
        self.weighted, self.directed = False, directed


def node_edge_shape(model, directed=False):
    """The default graph's shape over a model: integer-keyed Node rows and Edge rows from one node to another."""
    node = model.Concept("Node", identify_by={"id": Integer})
    edge = model.Concept("Edge")
    edge.src = model.Property(f"{edge} from {node:src}")
    edge.dst = model.Property(f"{edge} to {node:dst}")
    return GraphShape(model, node, edge, directed=directed)


def _numeric_grad(f, arr, eps=1e-3):
    grad = np.zeros_like(arr, dtype=np.float64)
    it = np.nditer(arr, flags=["multi_index"])
    for _ in it:
        i = it.multi_index
        old = arr[i]
        arr[i] = old + eps
        up = f()
        arr[i] = old - eps
        down = f()
        arr[i] = old
        grad[i] = (up - down) / (2 * eps)
    return grad


@pytest.mark.parametrize("high_pass", [False, True])
@pytest.mark.parametrize("masked", [False, True])
def test_model_gradients_match_finite_differences(high_pass, masked):
    rng = np.random.default_rng(0)
    x = {"A": rng.normal(size=(5, 3)).astype(np.float32), "B": rng.normal(size=(4, 2)).astype(np.float32)}
    edges = {("A", "r", "B"): np.array([[0, 1, 4, 4], [0, 0, 3, 3]]), ("B", "s", "A"): np.array([[0, 2], [1, 1]]),
             ("A", "t", "A"): np.array([[2, 3], [3, 2]])}
    counts = {"A": 5, "B": 4}
    flags = {etype: high_pass for etype in edges}
    model = NumpyHeteroSAGE({"A": 3, "B": 2}, list(edges), 4, 2, flags, seed=1)
    target = rng.normal(size=(5, 2)).astype(np.float32)
    mask = rng.uniform(0.2, 1.0, size=2).astype(np.float32)
    if masked:
        model.conv1[("A", "t", "A")].edge_mask = model.conv2[("A", "t", "A")].edge_mask = mask

    def loss():
        return float(np.sum(model.forward(x, edges, counts)["A"].astype(np.float64) * target))

    model.zero_grad()
    model.forward(x, edges, counts)
    model.backward({"A": target})
    for conv in (model.conv1[("A", "r", "B")], model.conv2[("B", "s", "A")], model.conv2[("A", "t", "A")]):
        for lin in conv.modules():
            analytic = lin.dW.copy()
            np.testing.assert_allclose(analytic, _numeric_grad(loss, lin.W), atol=5e-2, rtol=5e-2)
    if masked:
        d_mask = model.conv1[("A", "t", "A")].d_edge_mask + model.conv2[("A", "t", "A")].d_edge_mask
        np.testing.assert_allclose(d_mask, _numeric_grad(loss, mask), atol=5e-2, rtol=5e-2)


def test_layer_pieces():
    assert _kaiming_uniform_bound(32) == pytest.approx(0.17678, abs=1e-5) and _kaiming_uniform_bound(0) == 0.0
    a, b = _Linear(3, 2, True, np.random.default_rng(5)), _Linear(3, 2, True, np.random.default_rng(5))
    np.testing.assert_array_equal(a.W, b.W)
    assert _mse(np.array([1.0, 2.0]), np.zeros(2)) == (2.5, pytest.approx(np.array([1.0, 2.0])))
    loss, grad = _cross_entropy(np.array([[0.0, -1e4]], dtype=np.float32), np.array([1]))
    assert loss == pytest.approx(-np.log(1e-12)) and grad.tolist() == [[1.0, -1.0]]
    assert np.isfinite(_softmax(np.array([1000.0, 1001.0]))).all()
    conv = _AdaptiveConv(2, 2, 3, np.random.default_rng(0))
    xs = np.ones((2, 2), dtype=np.float32)
    empty = conv.forward(xs, xs, np.zeros((2, 0), dtype=np.int64), 2)
    np.testing.assert_allclose(empty, conv.lin_self.forward(xs))
    conv.edge_mask = np.zeros(1, dtype=np.float32)
    np.testing.assert_allclose(conv.forward(xs, xs, np.array([[0], [1]]), 2), conv.lin_self.forward(xs))
    param, grad = np.zeros(2, dtype=np.float32), np.array([1.0, 0.0], dtype=np.float32)
    _Adam([(param, grad)], 0.1).step()
    assert param.tolist() == pytest.approx([-0.1, 0.0])


def test_graph_setup_and_homophily():
    feats = {"A": np.ones((3, 2)), "B": np.array([[1.0, 0.0], [-1.0, 0.0]])}
    x, edges, counts = build_numpy_gnn(feats, {("A", "r", "C"): [(0, 7)], ("A", "e", "A"): [], ("A", "s", "A"): [(4, 1)]},
                                       {"C": {1: 0, "1": 0, 2: 1}}, "A")
    assert counts == {"A": 5, "C": 8} and x["A"].shape == (5, 2) and x["C"].shape == (8, 1)
    assert list(edges) == [("A", "r", "C"), ("A", "s", "A")] and edges[("A", "s", "A")].tolist() == [[4], [1]]
    h = classify_relationship_homophily_numpy(feats, {("B", "r", "B"): [(0, 0)], ("B", "x", "B"): [(0, 1)],
                                                      ("B", "n", "B"): [], ("B", "z", "Q"): [(0, 0)]})
    assert h == {("B", "r", "B"): pytest.approx(1.0), ("B", "x", "B"): pytest.approx(-1.0), ("B", "z", "Q"): 1.0}


@pytest.fixture(scope="module")
def planted():
    """Papers whose label is the majority bit of their citation neighbours' features: a signal only message
    passing can see. Authors write papers and are written by them, making the graph heterogeneous."""
    m = Model()
    return (m,) + planted_rows(m)


def planted_rows(m, fill=True):
    """The planted graph's declarations on `m`, and its rows when `fill` (a model over a file that holds them
    already declares only); returns Paper, Author and the graph."""
    rng = np.random.default_rng(11)
    n = 240
    Paper = m.Concept("Paper", identify_by={"pid": Integer})
    Paper.f = m.Property(f"{Paper} has {Float:f}")
    Paper.label = m.Property(f"{Paper} has {Integer:label}")
    Author = m.Concept("Author", identify_by={"aid": Integer})
    Author.h = m.Property(f"{Author} has {Float:h}")
    Author.writes = m.Relationship(f"{Author} writes {Paper:written}")
    Paper.by = m.Relationship(f"{Paper} is by {Author:author}")
    Node = m.Concept("Node", identify_by={"id": Integer})
    Edge = m.Concept("Edge")
    Edge.src = m.Property(f"{Edge} from {Node:src}")
    Edge.dst = m.Property(f"{Edge} to {Node:dst}")
    if not fill:
        return Paper, Author, GraphShape(m, Node, Edge)
    bits = rng.integers(0, 2, n)
    pairs = {(int(a), int(b)) for a in range(n) for b in rng.choice(n, 5, replace=False) if a != b}
    neighbours = {i: [] for i in range(n)}
    for a, b in pairs:
        neighbours[a].append(b)
        neighbours[b].append(a)
    labels = [int(np.mean(bits[neighbours[i]]) > 0.5) for i in range(n)]
    m.con.execute("INSERT INTO paper VALUES " + ", ".join(f"({i}, {bits[i]}, {labels[i]})" for i in range(n)))
    m.con.execute("INSERT INTO node SELECT pid FROM paper")
    m.con.execute("INSERT INTO edge VALUES " + ", ".join(f"('e{k}', {a}, {b})" for k, (a, b) in enumerate(pairs)))
    m.con.execute("INSERT INTO author VALUES " + ", ".join(f"({1000 + i}, {rng.random()})" for i in range(20)))
    writes = [(1000 + i % 20, i) for i in range(n)]
    m.con.execute("INSERT INTO rel_author_writes_paper VALUES " + ", ".join(f"({a}, {p})" for a, p in writes))
    m.con.execute("INSERT INTO rel_paper_by_author VALUES " + ", ".join(f"({p}, {a})" for a, p in writes))
    return Paper, Author, GraphShape(m, Node, Edge)


def _estimator(m, Paper, Author, graph, **kwargs):
    train = m.select(Paper.pid, Paper.label).where(Paper.pid < 180)
    validation = m.select(Paper.pid, Paper.label).where(Paper.pid >= 180)
    transformer = PropertyTransformer(continuous=[Paper.f, Author.h])
    options = dict(eval_metric="accuracy", n_epochs=200, lr=0.03, hidden_channels=16)
    options.update(kwargs)
    return GNN(graph=graph, property_transformer=transformer, train=train, validation=validation, **options)


def test_fit_learns_a_neighbourhood_signal_and_explains(planted, capsys):
    m, Paper, Author, graph = planted
    gnn = _estimator(m, Paper, Author, graph)
    gnn.fit()
    out = capsys.readouterr().out
    assert gnn.backend == "numpy" and "trained with the numpy backend" in out
    assert set(gnn.edge_index_dict) == {("Paper", "to", "Paper"), ("Author", "writes", "Paper"),
                                        ("Paper", "by", "Author")}
    assert gnn.eval_score > 0.8, out                       # the majority class alone scores about 0.6
    assert "Lumo validation accuracy: " in out and gnn.onnx_model_path is None
    labels = m.con.execute("SELECT pid, label FROM paper WHERE pid >= 180 ORDER BY pid").fetchall()
    probs, predicted, values = evaluate_gnn_numpy(gnn.numpy_model, gnn.numpy_state, [p for p, _ in labels] + [999],
                                                  gnn.node_to_idx, "Paper", gnn.task_type)
    assert predicted[-1] == 0 and probs[-1] == 0.0 and len(values) == len(labels) + 1
    # A second fit with the same seed trains the same weights.
    again = _estimator(m, Paper, Author, graph)
    again.fit()
    np.testing.assert_array_equal(next(again.numpy_model.modules()).W, next(gnn.numpy_model.modules()).W)

    relation = gnn.predictions(Paper)
    rows = m.con.execute(f'SELECT count(*), count(DISTINCT id) FROM "lumo_pred_{gnn.gnn_name}"').fetchone()
    assert rows == (240, 240)
    mirrored = m.con.execute("SELECT pid, predictions_predicted_labels, label FROM paper WHERE pid >= 180").fetchall()
    assert np.mean([p == y for _, p, y in mirrored]) == pytest.approx(gnn.eval_score)
    read = m.where(relation.probs >= 0).select(relation.predicted_labels, relation.probs).to_df()
    assert len(read) == 240 and read.iloc[:, 1].between(0, 1).all()
    # A domain that lists a paper twice, by its key and by its key's text, still gets one prediction row per paper.
    listed = types.SimpleNamespace(concept=Paper, to_df=lambda: pd.DataFrame({"pid": [3, 4, 3, "4", 5]}))
    gnn.predictions(listed)
    assert m.con.execute(f'SELECT id FROM "lumo_pred_{gnn.gnn_name}" ORDER BY id').fetchall() == [("3",), ("4",), ("5",)]

    nodes, edges = gnn.explain(labels[0][0], top_k=3)
    node_rows = m.con.execute(f'SELECT node, weight FROM "explain_nodes_{gnn.gnn_name}"').fetchall()
    assert node_rows[0] == (str(labels[0][0]), 1.0) and len({r[0] for r in node_rows}) == len(node_rows)
    edge_rows = m.where(edges.weight > 0).select(edges.src, edges.dst, edges.weight).to_df()
    assert 0 < len(edge_rows) <= 9 and edge_rows["weight"].between(0, 1).all()
    first = explain_gnn_numpy(gnn.numpy_model, gnn.numpy_state, labels[0][0], gnn.node_to_idx, gnn.idx_to_node,
                              "Paper", gnn.task_type, 3)
    assert first == explain_gnn_numpy(gnn.numpy_model, gnn.numpy_state, labels[0][0], gnn.node_to_idx,
                                      gnn.idx_to_node, "Paper", gnn.task_type, 3)
    assert explain_gnn_numpy(gnn.numpy_model, gnn.numpy_state, -5, gnn.node_to_idx, gnn.idx_to_node, "Paper",
                             gnn.task_type, 3) == ([], [])


def test_fallback_regression_and_refusals(planted, capsys):
    m, Paper, Author, graph = planted
    near = _estimator(m, Paper, Author, graph, allow_fallback=True)
    near.fit()
    out = capsys.readouterr().out
    assert near.backend == "nearest-neighbour" and "structure-blind 1-nearest-neighbor" in out
    assert "Lumo validation accuracy: " in out and near.fallback_model.is_fit
    reg = _estimator(m, Paper, Author, graph, task_type="regression", eval_metric="rmse", n_epochs=20)
    reg.fit()
    assert "Lumo validation rmse: " in capsys.readouterr().out and reg.numpy_model.conv2[
        ("Paper", "to", "Paper")].lin_self.W.shape[0] == 1
    with pytest.raises(ValueError, match="eval_metric='auc' is not a supported metric"):
        _estimator(m, Paper, Author, graph, eval_metric="auc")
    empty = GNN(graph=graph, train=m.select(Paper.pid, Paper.label).where(Paper.pid < 0),
                validation=m.select(Paper.pid, Paper.label).where(Paper.pid < 0))
    with pytest.raises(ValueError, match="matched zero nodes"):
        empty.fit()
    assert m._bypass_requirements is False
    # Constraints that never mention the predicted concept compile to nothing: said, not silently dropped.
    unconstrained = _estimator(m, Paper, Author, graph, n_epochs=1, logic_constraints=[Author.h > 0, Author.h < 1])
    with pytest.warns(RuntimeWarning, match=r"lumo: 2 logic constraint\(s\) compiled to no loss term"):
        unconstrained.fit()
    assert unconstrained.compiled_losses == []
    constrained = _estimator(m, Paper, Author, graph, n_epochs=5, logic_constraints=[Paper.label == 1])
    constrained.fit()
    assert len(constrained.compiled_losses) == 1 and "1 logic constraint(s) enforced." in capsys.readouterr().out


def test_numpy_training_refuses_unlearnable_graphs():
    feats = {"A": np.ones((2, 1)), "B": np.ones((2, 1))}
    frame = __import__("pandas").DataFrame({"id": [0], "y": [1]})
    index = {"A": {0: 0, 1: 1}, "B": {0: 0, 1: 1}}
    with pytest.raises(ValueError, match="the graph has no edges"):
        train_gnn_numpy(feats, {}, frame, frame, "A", "binary_classification", index, {})
    with pytest.raises(ValueError, match="concept 'A' is never the destination"):
        train_gnn_numpy(feats, {("A", "r", "B"): [(0, 0)]}, frame, frame, "A", "binary_classification", index, {})
    with pytest.raises(ValueError, match=r"concept\(s\) 'B' are the source of an edge but never the destination"):
        train_gnn_numpy(feats, {("B", "r", "A"): [(0, 0)]}, frame, frame, "A", "binary_classification", index, {})
    with pytest.warns(RuntimeWarning, match=r"lumo GNN: 1 id\(s\) appear in BOTH"):
        train_gnn_numpy(feats, {("A", "r", "A"): [(0, 1)]}, frame, frame, "A", "binary_classification", index,
                        {"n_epochs": 1})


def test_prediction_output_pieces(planted):
    m, Paper, _, _ = planted
    _register_concept_predictions_properties(m, Paper)
    _register_concept_predictions_properties(m, Paper)
    types = dict(m.con.execute("SELECT column_name, data_type FROM information_schema.columns "
                               "WHERE table_name = 'paper'").fetchall())
    assert (types["predictions_probs"], types["predictions_predicted_labels"]) == ("DOUBLE", "BIGINT")
    preds = m.Concept("GNNPredictions_x", table_name="lumo_pred_x")
    preds.probs = m.Property(f"{preds} has {Float:probs}")
    rel = GNNPredictionRelation(m, "{Concept:Paper} has {Concept:GNNPredictions_x}", preds.ref("gnn_preds_x"),
                                unknown=1)
    assert rel.column_name == "id" and rel.probs._name == rel["probs"]._name == "probs"
    assert get_target_property_name(m.select(Paper.pid, Paper.label.alias("y"))) == "label"
    assert get_target_property_name(m.select(Paper.pid)) is None and get_target_property_name(3) is None
    gnn = GNN(graph=GraphShape(m, None, None))
    assert gnn.gnn_name != GNN(graph=GraphShape(m, None, None)).gnn_name
    with pytest.raises(RuntimeError, match=r"^export_onnx\(\) requires a trained PyTorch/PyG model or a pretrained model\. "
                       r"The 1-nearest-neighbor fallback model cannot be exported to ONNX\.$"):
        gnn.export_onnx()
    assert getattr(gnn, "onnx_model_path", None) is None
    with pytest.raises(RuntimeError, match="PyTorch/PyG is required"):
        gnn.get_embeddings("Paper")
    assert predictive.HAS_TORCH_PYG is False
