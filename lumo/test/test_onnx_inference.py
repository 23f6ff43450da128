"""lumo_gnn_infer end to end on a small model: ONNX Runtime opened from the installed package's library, node
features rebuilt from the encoder JSON, edges read from SQL, logits turned into prediction rows."""
import glob
import importlib.util
import json
import os

import numpy as np
import pytest

onnx = pytest.importorskip("onnx")
from onnx import TensorProto, helper  # noqa: E402


def _runtime_library():
    spec = importlib.util.find_spec("onnxruntime")
    if spec is None or not spec.origin:
        return None
    found = sorted(glob.glob(os.path.join(os.path.dirname(spec.origin), "capi", "libonnxruntime.so.*")))
    return next((p for p in found if not os.path.islink(p)), found[0] if found else None)


def _model(path):
    """logits = [x0 + sum of x over the in-edges' sources, x0]: two classes, so softmax and argmax are used."""
    nodes = [
        helper.make_node("Gather", ["edge_index", "zero"], ["src"], axis=0),
        helper.make_node("Gather", ["edge_index", "one"], ["dst"], axis=0),
        helper.make_node("Gather", ["x", "src"], ["msg"], axis=0),
        helper.make_node("Unsqueeze", ["dst", "axis1"], ["dst2"]),
        helper.make_node("Shape", ["x"], ["xshape"]),
        helper.make_node("ConstantOfShape", ["xshape"], ["zeros"],
                         value=helper.make_tensor("v", TensorProto.FLOAT, [1], [0.0])),
        helper.make_node("Expand", ["dst2", "xshape_cols"], ["dst_idx"]),
        helper.make_node("ScatterElements", ["zeros", "dst_idx", "msg"], ["agg"], axis=0, reduction="add"),
        helper.make_node("Add", ["x", "agg"], ["h"]),
        helper.make_node("Concat", ["h", "x"], ["logits"], axis=1),
    ]
    # The edge rows are [E] vectors; Expand needs [E, 1] against the message width (1 here).
    inits = [helper.make_tensor("zero", TensorProto.INT64, [], [0]), helper.make_tensor("one", TensorProto.INT64, [], [1]),
             helper.make_tensor("axis1", TensorProto.INT64, [1], [1]),
             helper.make_tensor("xshape_cols", TensorProto.INT64, [2], [1, 1])]
    graph = helper.make_graph(
        nodes, "mp", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 1]),
                      helper.make_tensor_value_info("edge_index", TensorProto.INT64, [2, "e"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", 2])], inits)
    proto = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    proto.ir_version = 8
    onnx.save(proto, path)


@pytest.mark.skipif(_runtime_library() is None, reason="onnxruntime not installed")
def test_inference_through_the_runtime(lumo_con, tmp_path):
    con = lumo_con
    con.execute("SET lumo_onnxruntime_override_path = ?", [_runtime_library()])
    assert con.execute("SELECT lumo_has_onnxruntime()").fetchone() == (True,)
    con.execute("CREATE TABLE n (k BIGINT PRIMARY KEY, v DOUBLE)")
    con.execute("INSERT INTO n VALUES (10, 1.0), (20, 3.0), (30, NULL)")
    con.execute("SELECT lumo_register_concept('N', 'n', 'k', '')").fetchall()
    con.execute("SELECT lumo_register_property('N', 'v', 'v')").fetchall()
    path = str(tmp_path / "mp.onnx")
    _model(path)
    encoder = json.dumps({"category": [], "continuous": ["v"], "datetime": [], "integer": [], "text": [],
                          "category_maps": {}, "continuous_stats": {"N.v": [0.0, 2.0]}, "text_dims": {}})
    edges = ("SELECT * FROM (VALUES (10, '''N''', 20, 'N', 1.0), (20, 'Node', 30, NULL, 1.0), "
             "(10, 'Other', 30, 'N', 1.0)) AS e(src, src_type, dst, dst_type, weight)")
    rows = con.execute("SELECT * FROM lumo_gnn_infer(?, 'N', ?, ?, 'binary_classification')",
                       [path, edges, encoder]).fetchall()
    # Features v / 2 with NULL as 0: [0.5, 1.5, 0]; node 20 adds node 10's feature, node 30 node 20's (the edge
    # from an "Other" node is not the concept's).
    x = np.array([0.5, 1.5, 0.0])
    h = x + np.array([0.0, x[0], x[1]])
    logits = np.stack([h, x], axis=1)
    p = np.exp(logits) / np.exp(logits).sum(axis=1, keepdims=True)
    assert [r[0] for r in rows] == ["10", "20", "30"]
    np.testing.assert_allclose([r[1] for r in rows], p[:, 1], atol=1e-6)
    assert [r[2] for r in rows] == list(np.argmax(logits, axis=1)) and {r[3] for r in rows} == {0.0}
    rows = con.execute("SELECT predicted_value, predicted_labels, probs FROM lumo_gnn_infer(?, 'N', ?, ?, "
                       "'regression')", [path, edges, encoder]).fetchall()
    assert rows == [(0.5, 0, 1.0), (2.0, 2, 1.0), (1.5, 1, 1.0)]
