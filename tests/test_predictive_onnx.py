"""A trained GNN exported to ONNX and run inside DuckDB by lumo: the file's shape, the private export directory,
in-database predictions against in-process ones, the prediction road through lumo, and lumo's refusals."""
import os
import stat
import sys

import numpy as np
import pytest

from dovra_duckdb.reasoners.predictive import predictive_nn

pytestmark = pytest.mark.skipif(not predictive_nn.HAS_TORCH_PYG, reason="torch with PyTorch Geometric not installed")

if predictive_nn.HAS_TORCH_PYG:
    import torch

    torch.set_num_threads(1)

from dovra_duckdb.reasoners.predictive.predictive_nn import evaluate_gnn_local  # noqa: E402
from dovra_duckdb.reasoners.predictive.predictive_onnx import export_onnx, run_onnx_inference  # noqa: E402
from test_gnn_numpy import _estimator, planted  # noqa: E402,F401

# In-process and in-database runs of one FP32 file differ only by float rounding in a different kernel order.
FP32_TOLERANCE = 1e-4


@pytest.fixture(scope="module")
def fitted(planted):
    m, Paper, Author, graph = planted
    torch.manual_seed(0)
    gnn = _estimator(m, Paper, Author, graph, n_epochs=15, eval_metric=None)
    gnn.fit()
    return m, Paper, gnn


@pytest.fixture
def no_quantisation(monkeypatch):
    """A process where ONNX Runtime's quantiser cannot be imported: the export keeps its FP32 file."""
    monkeypatch.setitem(sys.modules, "onnxruntime.quantization", None)


def _in_process(gnn, ids):
    return evaluate_gnn_local(gnn.torch_model, gnn.pyg_data, ids, gnn.node_to_idx, "Paper", gnn.task_type)


def test_export_file_and_in_database_inference_match_in_process(fitted, no_quantisation, capsys):
    m, Paper, gnn = fitted
    ids = list(range(240))
    run_onnx_inference(gnn, 'lumo_pred_"q"', "Paper", None, ids)
    out = capsys.readouterr().out
    assert "WARNING: Could not quantize ONNX model to INT8: " in out and ". Proceeding with FP32 model." in out
    path = gnn.onnx_model_path
    folder = os.path.dirname(path)
    assert os.path.basename(path) == "lumo_gnn_" + gnn.gnn_name + ".onnx"
    assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700 and not os.path.exists(path + ".quant")

    import onnxruntime

    session = onnxruntime.InferenceSession(path)
    inputs = session.get_inputs()
    assert [i.name for i in inputs] == ["x", "edge_index"] and [o.name for o in session.get_outputs()] == ["logits"]
    assert inputs[0].type == "tensor(float)" and inputs[1].type == "tensor(int64)"
    assert not isinstance(inputs[0].shape[0], int) and inputs[1].shape[0] == 2

    rows = m.con.execute('SELECT id, probs, predicted_labels, predicted_value FROM "lumo_pred_""q"""').fetchall()
    assert [r[0] for r in rows] == [str(i) for i in ids]
    probs, labels, values = _in_process(gnn, ids)
    np.testing.assert_allclose([r[1] for r in rows], probs, atol=FP32_TOLERANCE)
    assert [r[2] for r in rows] == labels and {r[3] for r in rows} == {0.0}

    # A domain keeps its rows only; a cached export is reused untouched.
    mtime = os.stat(path).st_mtime_ns
    run_onnx_inference(gnn, 'lumo_pred_"q"', "Paper", Paper, [7, 3, 500], use_cached_onnx_export=True)
    assert os.stat(path).st_mtime_ns == mtime
    kept = m.con.execute('SELECT id FROM "lumo_pred_""q""" ORDER BY id').fetchall()
    assert kept == [("3",), ("7",)]
    run_onnx_inference(gnn, 'lumo_pred_"q"', "Paper", Paper, [], use_cached_onnx_export=True)
    assert m.con.execute('SELECT COUNT(*) FROM "lumo_pred_""q"""').fetchone() == (0,)


def test_quantised_export_and_the_prediction_road(fitted, capsys):
    m, Paper, gnn = fitted
    relation = gnn.predictions(Paper)
    out = capsys.readouterr().out
    assert "Successfully dynamically quantized exported GNN model to INT8." in out
    assert not os.path.exists(gnn.onnx_model_path + ".quant")
    rows = dict(m.con.execute(f"SELECT id, probs FROM lumo_pred_{gnn.gnn_name}").fetchall())
    probs, _, _ = _in_process(gnn, list(range(240)))
    # INT8 weights move the probabilities a little, never far.
    assert len(rows) == 240 and max(abs(rows[str(i)] - p) for i, p in enumerate(probs)) < 0.1
    mirrored = m.con.execute("SELECT COUNT(*) FROM paper WHERE predictions_probs IS NOT NULL").fetchone()[0]
    assert mirrored == 240
    assert len(m.where(relation.probs >= 0).select(relation.probs).to_df()) == 240


def test_export_refusals(planted):
    m, Paper, Author, graph = planted
    gnn = _estimator(m, Paper, Author, graph)
    with pytest.raises(RuntimeError, match=r"^export_onnx\(\) requires a trained PyTorch/PyG model"):
        export_onnx(gnn)
    assert getattr(gnn, "onnx_model_path", None) is None


@pytest.mark.parametrize("args, message", [
    (("/nonexistent/model.onnx", "Paper", "SELECT 1 AS src, 'Paper' AS src_type, 1 AS dst, 'Paper' AS dst_type",
      "{}", "regression"), "cannot open the model file"),
    (("/dev/null", "Paper", "SELECT 1", "{}", "regression"), "is not a regular file"),
    ((__file__, "Nope", "SELECT 1", "{}", "regression"), "unknown concept 'Nope'"),
    ((__file__, "Paper", "SELECT 1", "{}", "ranking"), "task_type must be"),
    ((__file__, "Paper", "SELECT 1", "{not json", "regression"), "malformed JSON"),
    ((__file__, "Paper", "SELECT 1; DROP TABLE paper", "{}", "regression"), "expected exactly one SELECT"),
    ((__file__, "Paper", "DELETE FROM paper", "{}", "regression"), "expected a SELECT statement"),
    ((None, "Paper", "SELECT 1", "{}", "regression"), "model_path must not be NULL"),
])
def test_lumo_gnn_infer_refuses_bad_input(planted, args, message):
    m = planted[0]
    before = m.con.execute("SELECT COUNT(*) FROM paper").fetchone()
    with pytest.raises(Exception, match="lumo: lumo_gnn_infer") as err:
        m.con.execute("SELECT * FROM lumo_gnn_infer(?, ?, ?, ?, ?)", args).fetchall()
    assert message in str(err.value)
    assert m.con.execute("SELECT COUNT(*) FROM paper").fetchone() == before


def test_runtime_probe(planted):
    m = planted[0]
    assert m.con.execute("SELECT lumo_has_onnxruntime()").fetchone() == (True,)


def test_numpy_trained_model_runs_in_database_like_in_process(planted, no_quantisation, monkeypatch, capsys):
    from dovra_duckdb.reasoners.predictive import predictive
    from dovra_duckdb.reasoners.predictive.predictive_numpy import evaluate_gnn_numpy

    m, Paper, Author, graph = planted
    gnn = _estimator(m, Paper, Author, graph, n_epochs=10, eval_metric=None)
    with monkeypatch.context() as patch:
        patch.setattr(predictive, "HAS_TORCH_PYG", False)
        gnn.fit()
    assert gnn.backend == "numpy" and gnn.torch_model is None
    ids = list(range(240))
    run_onnx_inference(gnn, "lumo_pred_numpy", "Paper", None, ids)
    rows = m.con.execute("SELECT probs, predicted_labels FROM lumo_pred_numpy").fetchall()
    probs, labels, _ = evaluate_gnn_numpy(gnn.numpy_model, gnn.numpy_state, ids, gnn.node_to_idx, "Paper",
                                          gnn.task_type)
    np.testing.assert_allclose([r[0] for r in rows], probs, atol=FP32_TOLERANCE)
    assert [r[1] for r in rows] == labels
    # Without a domain every node of the trained concept is predicted (here in process: there is no torch model).
    gnn.predictions()
    assert m.con.execute(f"SELECT COUNT(*) FROM lumo_pred_{gnn.gnn_name}").fetchone() == (240,)
    with pytest.raises(RuntimeError, match=r"GNN.predictions\(\) needs a fitted estimator"):
        _estimator(m, Paper, Author, graph).predictions()


def test_lumo_rebuilds_the_encoders_features(tmp_path):
    """A linear model over "x" shows lumo's feature matrix through one random projection of it."""
    onnx = pytest.importorskip("onnx")
    from onnx import TensorProto, helper

    from dovra_duckdb import Date, Float, Integer, Model, String
    from dovra_duckdb.reasoners.predictive import PropertyTransformer
    from dovra_duckdb.reasoners.predictive.predictive_data import _node_select

    m = Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    Person.team = m.Property(f"{Person} has {String:team}")
    Person.age = m.Property(f"{Person} has {Integer:age}")
    Person.score = m.Property(f"{Person} has {Float:score}")
    Person.born = m.Property(f"{Person} has {Date:born}")
    Person.bio = m.Property(f"{Person} has {String:bio}")
    m.con.execute("""INSERT INTO person VALUES
        (1, 'red', 30, 1.5, DATE '1990-02-03', 'Café au LAIT engineer'),
        (2, NULL, NULL, -2.0, NULL, 'a' || chr(160) || 'b  c' || chr(8200) || 'd'),
        (3, 'blue', 41, NULL, DATE '2021-12-31', NULL),
        (4, 'red', 25, 0.25, DATE '2000-01-01', ''),
        (5, 'red', 25, 'inf'::DOUBLE, DATE '2000-01-01', ''),
        (6, 'red', 25, '-inf'::DOUBLE, DATE '2000-01-01', '')""")
    encoder = PropertyTransformer(category=[Person.team], integer=[Person.age], continuous=[Person.score],
                                  datetime=[Person.born], text=[Person.bio])
    frame = m.con.execute(_node_select(Person, "id")).to_arrow_table()
    features = encoder.fit_transform("Person", frame).astype(np.float32)
    # An infinite score is missing, as NULL is: the column's statistics stay finite, and so does every feature.
    assert np.isfinite(features).all() and np.isfinite(encoder.continuous_stats[("Person", "score")]).all()
    assert features[4].tolist() == features[5].tolist() and features[4][3] == features[2][3]
    width = features.shape[1]
    weights = np.random.default_rng(5).normal(size=(width, 1)).astype(np.float32)
    offset = np.float32(100.0)  # keeps the regression output above the clip at 0
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "w"], ["xw"]), helper.make_node("Add", ["xw", "b"], ["logits"])], "lin",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", width]),
         helper.make_tensor_value_info("edge_index", TensorProto.INT64, [2, "e"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", 1])],
        [helper.make_tensor("w", TensorProto.FLOAT, [width, 1], weights.ravel().tolist()),
         helper.make_tensor("b", TensorProto.FLOAT, [1], [float(offset)])])
    proto = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    proto.ir_version = 8
    path = str(tmp_path / "lin.onnx")
    onnx.save(proto, path)
    edges = "SELECT 1 AS src, 'Person' AS src_type, 2 AS dst, 'Person' AS dst_type, 1.0 AS weight"
    rows = m.con.execute("SELECT id, predicted_value FROM lumo_gnn_infer(?, ?, ?, ?, ?)",
                         (path, "Person", edges, encoder.to_json(), "regression")).fetchall()
    assert [r[0] for r in rows] == ["1", "2", "3", "4", "5", "6"]
    expected = (features @ weights).ravel() + offset
    np.testing.assert_allclose([r[1] for r in rows], expected, atol=1e-3)
    # A model of another width is refused with ONNX Runtime's reason.
    narrower = PropertyTransformer(continuous=[Person.score])
    narrower.fit_transform("Person", frame)
    with pytest.raises(Exception, match="lumo: lumo_gnn_infer: ONNX Runtime failed to run the model"):
        m.con.execute("SELECT * FROM lumo_gnn_infer(?, ?, ?, ?, ?)",
                      (path, "Person", edges, narrower.to_json(), "regression")).fetchall()


@pytest.mark.parametrize("ending", ["", "raise SystemExit(3)", "raise RuntimeError('boom')"])
def test_private_export_directory_is_removed_when_the_process_exits(ending, tmp_path):
    # A child process makes the directory, writes an exported file into it, and ends normally, by sys.exit or by
    # an uncaught error; the directory and its file are gone afterwards.
    import subprocess

    report = tmp_path / "where"
    script = "\n".join([
        "import os, stat",
        "from types import SimpleNamespace",
        "from dovra_duckdb.reasoners.predictive.predictive_onnx import default_export_path",
        "path = default_export_path(SimpleNamespace(gnn_name='child'))",
        "open(path, 'wb').write(b'model')",
        "folder = os.path.dirname(path)",
        f"open({str(report)!r}, 'w').write(folder + '\\n' + oct(stat.S_IMODE(os.stat(folder).st_mode)))",
        ending])
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == {"": 0, "raise SystemExit(3)": 3}.get(ending, 1), done.stderr
    folder, mode = report.read_text().splitlines()
    assert os.path.basename(folder).startswith("lumo_gnn_") and mode == "0o700"
    assert not os.path.exists(folder)


def test_a_repeated_call_reuses_the_file_until_what_it_froze_changes(fitted):
    m, Paper, gnn = fitted
    saved = m.con.execute("SELECT aid, h FROM author").fetchall()

    def export():
        run_onnx_inference(gnn, "lumo_pred_again", "Paper", None, list(range(240)))
        return os.stat(gnn.onnx_model_path).st_mtime_ns, m.con.execute(
            "SELECT id, probs FROM lumo_pred_again ORDER BY id").fetchall()

    first, answers = export()
    assert export() == (first, answers)
    # Papers' features are the model's input, never in the file: the file stays, the answers follow the data.
    m.con.execute("UPDATE paper SET f = 1 - f WHERE pid < 40")
    try:
        kept, moved = export()
        assert kept == first and moved != answers
    finally:
        m.con.execute("UPDATE paper SET f = 1 - f WHERE pid < 40")
    assert export() == (first, answers)
    # Authors' features travel inside the file: changing them writes it anew.
    m.con.execute("UPDATE author SET h = h + 3")
    try:
        changed = export()[0]
        assert changed != first
    finally:
        m.con.executemany("UPDATE author SET h = ? WHERE aid = ?", [(h, aid) for aid, h in saved])
    # Back to the data of the first file: a fresh export, answering as the reused file did.
    restored, again = export()
    assert restored != changed and again == answers


def test_a_failure_while_the_prediction_table_is_replaced_leaves_its_last_rows(fitted, monkeypatch):
    m, Paper, gnn = fitted
    run_onnx_inference(gnn, "lumo_pred_replaced", "Paper", None, list(range(240)))
    before = m.con.execute("SELECT * FROM lumo_pred_replaced ORDER BY id").fetchall()
    proxy = type(m.con)
    execute = proxy.execute

    def failing(self, query, *args, **kwargs):
        if str(query).startswith('CREATE TABLE "lumo_pred_replaced"'):
            raise RuntimeError("the process stops here")
        return execute(self, query, *args, **kwargs)

    monkeypatch.setattr(proxy, "execute", failing)
    with pytest.raises(RuntimeError, match="the process stops here"):
        run_onnx_inference(gnn, "lumo_pred_replaced", "Paper", None, list(range(100)))
    monkeypatch.undo()
    assert m.con.execute("SELECT * FROM lumo_pred_replaced ORDER BY id").fetchall() == before
