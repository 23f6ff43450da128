"""One encoding on every road: the in-database inference agrees with the in-process one on a world holding every
way the two could part (a property name encoded differently by two concepts, a TIMESTAMP category, text whose
lower case differs under full and simple case mapping, a TIMESTAMPTZ read in a non-UTC session, two concepts
numbering their keys alike, a NaN), and each relationship's edges are read once."""
import json
import sys

import numpy as np
import pytest

from dovra_duckdb import DateTime, Float, Integer, Model, String
from dovra_duckdb.reasoners.predictive import GNN, PropertyTransformer
from dovra_duckdb.reasoners.predictive import predictive_data, predictive_nn, predictive_transformer
from dovra_duckdb.reasoners.predictive.predictive_data import prepare_gnn_data

pytestmark = pytest.mark.skipif(not predictive_nn.HAS_TORCH_PYG, reason="torch with PyTorch Geometric not installed")

if predictive_nn.HAS_TORCH_PYG:
    import torch

    torch.set_num_threads(1)

from test_gnn_numpy import node_edge_shape  # noqa: E402

N = 90


def _world():
    rng = np.random.default_rng(5)
    m = Model()
    m.con.execute("SET TimeZone = 'America/New_York'")
    Paper = m.Concept("Paper", identify_by={"pid": Integer})
    Paper.kind = m.Property(f"{Paper} has {Float:kind}")
    Paper.f = m.Property(f"{Paper} has {Float:f}")
    Paper.at = m.Property(f"{Paper} has {DateTime:at}")
    Paper.stamp = m.Property(f"{Paper} has {String:stamp}")
    Paper.title = m.Property(f"{Paper} has {String:title}")
    Paper.label = m.Property(f"{Paper} has {Integer:label}")
    Author = m.Concept("Author", identify_by={"aid": Integer})
    Author.kind = m.Property(f"{Author} has {String:kind}")
    Author.writes = m.Relationship(f"{Author} writes {Paper:written}")
    Paper.by = m.Relationship(f"{Paper} is by {Author:author}")
    graph = node_edge_shape(m)
    # The TIMESTAMP category and the TIMESTAMPTZ date-time are real column types, whatever the declared ones.
    m.con.execute("ALTER TABLE paper ALTER stamp TYPE TIMESTAMP USING NULL")
    m.con.execute("ALTER TABLE paper ALTER \"at\" TYPE TIMESTAMPTZ USING NULL")
    titles = ["ΟΔΟΣ one", "İstanbul road", "plain words", "ΟΔΟΣ ΟΔΟΣ İİ", None]
    rows = []
    for i in range(N):
        kind = "NaN" if i == 4 else repr(float(rng.normal()))
        stamp = "NULL" if i % 7 == 0 else f"TIMESTAMP '2020-01-0{1 + i % 3} 00:00:0{i % 2}'"
        at = f"TIMESTAMPTZ '2020-01-01 0{i % 6}:00:00+00'"
        title = titles[i % 5]
        rows.append(f"({i}, '{kind}'::DOUBLE, {rng.random()}, {at}, {stamp}, "
                    f"{'NULL' if title is None else repr(title)}, {i % 2})")
    m.con.execute("INSERT INTO paper VALUES " + ", ".join(rows))
    m.con.execute("INSERT INTO node SELECT pid FROM paper")
    pairs = sorted({(int(a), int(b)) for a in range(N) for b in rng.choice(N, 3, replace=False) if a != b})
    m.con.execute("INSERT INTO edge VALUES " + ", ".join(f"('e{k}', {a}, {b})" for k, (a, b) in enumerate(pairs)))
    # Authors are numbered from 0 too: every paper key is also an author key.
    m.con.execute("INSERT INTO author VALUES " + ", ".join(f"({i}, '{'ab'[i % 2]}')" for i in range(N)))
    m.con.execute("INSERT INTO rel_author_writes_paper VALUES " + ", ".join(f"({i}, {(i * 7) % N})" for i in range(N)))
    m.con.execute("INSERT INTO rel_paper_by_author SELECT target_id, source_id FROM rel_author_writes_paper")
    transformer = PropertyTransformer(continuous=[Paper.kind, Paper.f], category=[Author.kind, Paper.stamp],
                                      datetime=[Paper.at], text=[Paper.title])
    train = m.select(Paper.pid, Paper.label).where(Paper.pid < 60)
    gnn = GNN(graph=graph, property_transformer=transformer, train=train, n_epochs=4,
              eval_metric=None, hidden_channels=8)
    return m, Paper, gnn, len(pairs)


@pytest.fixture(scope="module")
def world():
    torch.manual_seed(0)
    m, Paper, gnn, n_pairs = _world()
    gnn.fit()
    return m, Paper, gnn, n_pairs


def test_edges_take_their_type_from_the_relationship_and_are_read_once(world):
    m, _, gnn, n_pairs = world
    edges = gnn.edge_index_dict
    assert set(edges) == {("Paper", "to", "Paper"), ("Author", "writes", "Paper"), ("Paper", "by", "Author")}
    assert len(edges[("Paper", "to", "Paper")]) == 2 * n_pairs  # undirected: each pair both ways
    assert len(edges[("Author", "writes", "Paper")]) == len(edges[("Paper", "by", "Author")]) == N


def test_encoder_state_is_finite_and_keeps_each_concepts_encoding(world):
    _, _, gnn, _ = world
    doc = json.loads(gnn.property_transformer.to_json())
    assert "kind" in doc["continuous"] and "kind" in doc["category"]
    assert all(np.isfinite(v) for pair in doc["continuous_stats"].values() for v in pair)
    assert set(doc["category_maps"]["Paper.stamp"]) == {"missing", "2020-01-01 00:00:00", "2020-01-02 00:00:01",
                                                        "2020-01-03 00:00:00", "2020-01-01 00:00:01",
                                                        "2020-01-02 00:00:00", "2020-01-03 00:00:01"}
    features = gnn.features_dict["Paper"]
    assert np.isfinite(features).all()


def test_in_database_predictions_equal_in_process_ones(world, monkeypatch):
    from dovra_duckdb.reasoners.predictive.predictive_nn import evaluate_gnn_local
    from dovra_duckdb.reasoners.predictive.predictive_onnx import run_onnx_inference

    m, _, gnn, _ = world
    monkeypatch.setitem(sys.modules, "onnxruntime.quantization", None)  # keep the FP32 file
    ids = list(range(N))
    run_onnx_inference(gnn, "lumo_pred_parity", "Paper", None, ids)
    rows = m.con.execute("SELECT id, probs, predicted_labels FROM lumo_pred_parity").fetchall()
    assert [r[0] for r in rows] == [str(i) for i in ids]
    probs, labels, _ = evaluate_gnn_local(gnn.torch_model, gnn.pyg_data, ids, gnn.node_to_idx, "Paper",
                                          gnn.task_type)
    assert not np.isnan(probs).any()
    np.testing.assert_allclose([r[1] for r in rows], probs, atol=1e-6)
    assert [r[2] for r in rows] == list(labels)


def test_pandas_road_encodes_like_the_arrow_road(world, monkeypatch):
    m, _, gnn, _ = world
    arrow = {name: np.array(x) for name, x in gnn.features_dict.items()}
    monkeypatch.setattr(predictive_data, "pa", None)
    snapshot = type("S", (), {})()
    snapshot.model, snapshot.graph = m, gnn.graph
    snapshot.property_transformer = PropertyTransformer(**{k: getattr(gnn.property_transformer, k) for k in (
        "category", "continuous", "datetime", "integer", "text")})
    snapshot.train_rel, snapshot.val_rel = gnn.train_rel, None
    for name in ("node_to_idx", "idx_to_node", "id_to_concept", "features_dict", "edge_index_dict"):
        setattr(snapshot, name, {})
    prepare_gnn_data(snapshot)
    for name, x in arrow.items():
        np.testing.assert_allclose(snapshot.features_dict[name], x, atol=1e-12, err_msg=name)


def test_words_and_categories_have_one_text():
    lower = predictive_transformer.lower_text
    assert lower("ΟΔΟΣ İstanbul") == "οδοσ istanbul"
    m = Model()
    assert m.con.execute("SELECT lower('ΟΔΟΣ İstanbul')").fetchone()[0] == lower("ΟΔΟΣ İstanbul")
    text = predictive_transformer.category_text
    for sql in ("TIMESTAMP '2020-01-01 00:00:00'", "TIMESTAMP '2020-01-01 00:00:00.25'", "DATE '2020-01-02'",
                "TIMESTAMPTZ '2020-01-01 00:00:00+00'", "true", "2.5::DOUBLE", "TIME '01:02:03'"):
        m.con.execute("SET TimeZone = 'UTC'")  # lumo shows a TIMESTAMPTZ category in UTC
        row = m.con.execute(f"SELECT {sql} AS v, ({sql})::VARCHAR AS t").to_arrow_table()
        value, duck = row.column("v").to_pylist()[0], row.column("t").to_pylist()[0]
        assert text(value) == duck, sql
    assert text(3.0) == "3" and text(float("nan")) == text(None) == "missing"


def _named_world(name):
    m = Model()
    P = m.Concept(name, identify_by={"pid": Integer})
    P.f = m.Property(f"{P} has {Float:f}")
    P.label = m.Property(f"{P} has {Integer:label}")
    graph = node_edge_shape(m)
    q = '"' + P.table_name.replace('"', '""') + '"'
    m.con.execute(f"INSERT INTO {q} (pid, f, label) SELECT i, i / 40, i % 2 FROM range(40) t(i)")
    m.con.execute("INSERT INTO node SELECT i FROM range(40) t(i)")
    m.con.execute("INSERT INTO edge SELECT 'e' || i, i, (i * 7) % 40 FROM range(40) t(i)")
    return m, P, graph


@pytest.mark.parametrize("name, numpy_road, refused", [
    ("Paper x", False, False), ("Paper x", True, False), ("Pa'per", True, True), ('Pa"per', False, True)])
def test_concept_names_on_the_torch_road(name, numpy_road, refused, monkeypatch):
    from dovra_duckdb.reasoners.predictive import predictive

    m, P, graph = _named_world(name)
    gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[P.f]),
              train=m.select(P.pid, P.label), n_epochs=2, eval_metric=None)
    message = "cannot name a node or edge type of a PyTorch Geometric model"
    with monkeypatch.context() as patch:
        if numpy_road:
            patch.setattr(predictive, "HAS_TORCH_PYG", False)
            patch.setattr(predictive_nn, "HAS_TORCH_PYG", False)
        if refused and not numpy_road:
            with pytest.raises(ValueError, match=message):
                gnn.fit()
            return
        gnn.fit()
    monkeypatch.setitem(sys.modules, "onnxruntime.quantization", None)
    if refused:
        with pytest.raises(ValueError, match=message):
            gnn.export_onnx()
        return
    gnn.export_onnx()
    relation = gnn.predictions()
    assert len(m.where(relation.probs >= 0).select(relation.probs).to_df()) == 40


def test_predictions_after_a_failed_fit_refuse(monkeypatch):
    m, P, graph = _named_world("Article")
    gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[P.f]),
              train=m.select(P.pid, P.label), n_epochs=2, eval_metric=None)

    def broken(*args, **kwargs):
        raise MemoryError("out of memory")

    from dovra_duckdb.reasoners.predictive import predictive

    monkeypatch.setattr(predictive, "train_gnn_local", broken)
    with pytest.raises(MemoryError):
        gnn.fit()
    with pytest.raises(RuntimeError, match="the last fit\\(\\) did not finish"):
        gnn.predictions()


def test_pandas_road_reads_a_nullable_boolean_as_a_number(monkeypatch):
    import pandas as pd

    frame = pd.DataFrame({"flag": pd.array([True, None, False], dtype="boolean"),
                          "x": [1.0, float("nan"), None]})

    class Ref:
        concept_ref = None

    transformer = PropertyTransformer(continuous=[])
    monkeypatch.setattr(predictive_transformer, "get_concept_name", lambda ref: "C")
    for name in ("flag", "x"):
        prop = Ref()
        prop.name = name
        transformer.continuous.append(prop)
    features = transformer.fit_transform("C", frame)
    assert np.isfinite(features).all() and features.shape == (3, 2)
