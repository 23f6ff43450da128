"""lumo_gnn_infer end to end on a small model: ONNX Runtime opened from the installed package's library, node
features rebuilt from the encoder JSON, edges read from SQL, logits turned into prediction rows."""
import glob
import importlib.util
import json
import os
import random
import threading
import time
import zlib

import duckdb
import numpy as np
import pytest

onnx = pytest.importorskip("onnx")
from onnx import TensorProto, helper  # noqa: E402
from lumo_support import run_interrupted  # noqa: E402


def _runtime_library():
    spec = importlib.util.find_spec("onnxruntime")
    if spec is None or not spec.origin:
        return None
    found = sorted(glob.glob(os.path.join(os.path.dirname(spec.origin), "capi", "libonnxruntime.so.*")))
    return next((p for p in found if not os.path.islink(p)), found[0] if found else None)


def _save(path, nodes, inits):
    """Saves a model with lumo's inputs x [n, 1] and edge_index [2, e] and output logits [n, 2]."""
    graph = helper.make_graph(
        nodes, "mp", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 1]),
                      helper.make_tensor_value_info("edge_index", TensorProto.INT64, [2, "e"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", 2])], inits)
    proto = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    proto.ir_version = 8
    onnx.save(proto, path)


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
    _save(path, nodes, inits)


def _concept(con, rows):
    """Concept N over table n (k key, v numeric) holding `rows`; the encoder JSON that scales v by 1/2."""
    con.execute("CREATE TABLE n (k BIGINT PRIMARY KEY, v DOUBLE)")
    con.execute("INSERT INTO n VALUES " + rows)
    con.execute("SELECT lumo_register_concept('N', 'n', 'k', '')").fetchall()
    con.execute("SELECT lumo_register_property('N', 'v', 'v')").fetchall()
    return json.dumps({"category": [], "continuous": ["v"], "datetime": [], "integer": [], "text": [],
                       "category_maps": {}, "continuous_stats": {"N.v": [0.0, 2.0]}, "text_dims": {}})


@pytest.mark.skipif(_runtime_library() is None, reason="onnxruntime not installed")
def test_inference_through_the_runtime(lumo_con, tmp_path):
    con = lumo_con
    con.execute("SET lumo_onnxruntime_override_path = ?", [_runtime_library()])
    assert con.execute("SELECT lumo_has_onnxruntime()").fetchone() == (True,)
    encoder = _concept(con, "(10, 1.0), (20, 3.0), (30, NULL)")
    path = str(tmp_path / "mp.onnx")
    _model(path)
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


def _slow_model(path, size=500, steps=1500):
    """The small model's logits, after `steps` matrix products of a size x size matrix built from the input (each
    product multiplies by a permutation, so the values stay finite and the logits are unchanged)."""
    perm = np.roll(np.eye(size, dtype=np.float32), 1, axis=1)
    nodes = [helper.make_node("ReduceSum", ["x"], ["s"], keepdims=1),
             helper.make_node("Add", ["base", "s"], ["h0"])]
    for i in range(steps):
        nodes.append(helper.make_node("MatMul", [f"h{i}", "perm"], [f"h{i + 1}"]))
    nodes += [helper.make_node("ReduceSum", [f"h{steps}"], ["t"], keepdims=1),
              helper.make_node("Mul", ["t", "zero"], ["t0"]),
              helper.make_node("Concat", ["x", "x"], ["xx"], axis=1),
              helper.make_node("Add", ["xx", "t0"], ["logits"])]
    inits = [helper.make_tensor("base", TensorProto.FLOAT, [size, size], np.ones((size, size), np.float32).ravel()),
             helper.make_tensor("perm", TensorProto.FLOAT, [size, size], perm.ravel()),
             helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0])]
    _save(path, nodes, inits)


@pytest.mark.skipif(_runtime_library() is None, reason="onnxruntime not installed")
def test_interrupt_stops_a_model_run(lumo_con, tmp_path):
    con = lumo_con
    con.execute("SET lumo_onnxruntime_override_path = ?", [_runtime_library()])
    encoder = _concept(con, "(10, 1.0), (20, 3.0)")
    slow, fast = str(tmp_path / "slow.onnx"), str(tmp_path / "fast.onnx")
    _slow_model(slow)
    _model(fast)
    edges = "SELECT 10 AS src, 'N' AS src_type, 20 AS dst, 'N' AS dst_type, 1.0 AS weight"
    call = "SELECT predicted_value FROM lumo_gnn_infer(?, 'N', ?, ?, 'regression')"
    error = run_interrupted(con, call, [slow, edges, encoder])
    assert isinstance(error, duckdb.InterruptException), error
    # The connection keeps working: node 20's value 1.5 plus node 10's 0.5.
    assert con.execute(call, [fast, edges, encoder]).fetchall() == [(0.5,), (2.0,)]


def _one_long_step_model(path, size=4000):
    """The small model's logits, after one product of two size x size matrices: a single step of the model that
    takes seconds, inside which the runtime never looks at its terminate flag."""
    nodes = [helper.make_node("MatMul", ["a", "b"], ["h"]),
             helper.make_node("ReduceSum", ["h"], ["t"], keepdims=1),
             helper.make_node("Mul", ["t", "zero"], ["t0"]),
             helper.make_node("Concat", ["x", "x"], ["xx"], axis=1),
             helper.make_node("Add", ["xx", "t0"], ["logits"])]
    ones = np.ones((size, size), np.float32).ravel()
    inits = [helper.make_tensor("a", TensorProto.FLOAT, [size, size], ones),
             helper.make_tensor("b", TensorProto.FLOAT, [size, size], ones),
             helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0])]
    _save(path, nodes, inits)


@pytest.mark.skipif(_runtime_library() is None, reason="onnxruntime not installed")
def test_one_interrupt_stops_a_long_step_of_a_model_at_once(lumo_con, tmp_path):
    """The run goes on alone on its thread; the statement ends at the interrupt (the bound is generous for a loaded
    machine; DOVRA_INTERRUPT_STRICT=1 asks for the one second)."""
    con = lumo_con
    con.execute("SET lumo_onnxruntime_override_path = ?", [_runtime_library()])
    encoder = _concept(con, "(10, 1.0), (20, 3.0)")
    slow, fast = str(tmp_path / "slow.onnx"), str(tmp_path / "fast.onnx")
    _one_long_step_model(slow)
    _model(fast)
    edges = "SELECT 10 AS src, 'N' AS src_type, 20 AS dst, 'N' AS dst_type, 1.0 AS weight"
    call = "SELECT predicted_value FROM lumo_gnn_infer(?, 'N', ?, ?, 'regression')"
    outcome = {}

    def run():
        try:
            con.execute(call, [slow, edges, encoder]).fetchall()
            outcome["raised"] = None
        except duckdb.Error as exc:
            outcome["raised"] = exc
        outcome["end"] = time.monotonic()

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(1.0)
    sent = time.monotonic()
    con.interrupt()
    thread.join()
    assert outcome["end"] > sent, "the run ended before the interrupt: make its step larger"
    assert isinstance(outcome["raised"], duckdb.InterruptException), outcome["raised"]
    took = outcome["end"] - sent
    print(f"lumo_gnn_infer stopped {took:.3f} s after the interrupt")
    assert took < (1.0 if os.environ.get("DOVRA_INTERRUPT_STRICT") == "1" else 15.0)
    assert con.execute(call, [fast, edges, encoder]).fetchall() == [(0.5,), (2.0,)]


def test_interrupt_stops_quantile_regression(lumo_con, tmp_path):
    con = lumo_con
    # 20,000 labelled rows and 20,000 to predict: each prediction ranks every labelled row.
    x = "SELECT range AS id, hash(range) % 1000 AS a, range % 7 AS b FROM range(40000) ORDER BY id"
    y = "SELECT (hash(range) % 100)::DOUBLE FROM range(20000) ORDER BY range"
    call = "SELECT count(*) FROM lumo_onnx_quantile_regress(?, ?, ?)"
    error = run_interrupted(con, call, [str(tmp_path), x, y])
    assert isinstance(error, duckdb.InterruptException), error
    # The connection keeps working: with three labelled rows every prediction is the quantiles of all three.
    rows = con.execute("SELECT id, quantiles FROM lumo_onnx_quantile_regress(?, 'SELECT * FROM (VALUES (1, 0.0), "
                       "(2, 1.0), (3, 2.0), (4, 5.0)) AS t(id, a)', 'SELECT * FROM (VALUES (3.0), (1.0), (8.0))')",
                       [str(tmp_path)]).fetchall()
    assert [r[0] for r in rows] == [4]
    np.testing.assert_allclose(rows[0][1], np.quantile([3.0, 1.0, 8.0], np.arange(1, 1000) / 1000.0), atol=1e-12)


# Key column type, the SQL type the edge ends are read as, and the keys' range: integer keys in a compact range,
# spread far apart (beyond a table indexed by value), negative, at both ends of BIGINT, unsigned, text, and integer
# keys meeting text edge ends.
_KEY_CASES = [("BIGINT", "BIGINT", 0, 60), ("BIGINT", "BIGINT", -(10 ** 15), 10 ** 15), ("INTEGER", "INTEGER", -30, 30),
              ("BIGINT", "BIGINT", -(2 ** 63), 2 ** 63 - 1), ("UBIGINT", "UBIGINT", 0, 2 ** 64 - 1),
              ("UINTEGER", "BIGINT", 0, 2 ** 32 - 1), ("SMALLINT", "INTEGER", -200, 200), ("VARCHAR", "VARCHAR", 0, 50),
              ("BIGINT", "VARCHAR", 0, 50), ("HUGEINT", "HUGEINT", -(2 ** 70), 2 ** 70)]


@pytest.mark.skipif(_runtime_library() is None, reason="onnxruntime not installed")
@pytest.mark.parametrize("key_type,end_type,low,high", _KEY_CASES)
def test_edges_match_nodes_by_key_text_whatever_the_key_type(lumo_con, tmp_path, key_type, end_type, low, high):
    """Random graphs: an edge joins two of the concept's rows when both ends' texts are keys of the table and
    neither end's label names another concept; NULL ends, unknown keys and other concepts' ends are left out."""
    con = lumo_con
    con.execute("SET lumo_onnxruntime_override_path = ?", [_runtime_library()])
    path = str(tmp_path / "mp.onnx")
    _model(path)
    rng = random.Random(zlib.crc32(f"{key_type} {end_type} {low}".encode()))
    py_key = (lambda v: f"k{v}") if key_type == "VARCHAR" else int
    pool = sorted({rng.randint(low, high) for _ in range(40)} | {low, high})
    keys = [py_key(v) for v in rng.sample(pool, min(30, len(pool) - 4))]
    values = [round(rng.gauss(0.0, 1.0), 3) for _ in keys]
    con.execute(f"CREATE TABLE n (k {key_type} PRIMARY KEY, v DOUBLE)")
    con.executemany("INSERT INTO n VALUES (?, ?)", [[k, float(v)] for k, v in zip(keys, values)])
    con.execute("SELECT lumo_register_concept('N', 'n', 'k', '')").fetchall()
    con.execute("SELECT lumo_register_property('N', 'v', 'v')").fetchall()
    encoder = json.dumps({"category": [], "continuous": ["v"], "datetime": [], "integer": [], "text": [],
                          "category_maps": {}, "continuous_stats": {"N.v": [0.0, 1.0]}, "text_dims": {}})
    ends = [py_key(v) for v in pool] + [None]  # keys of rows, keys that are not, NULL
    labels = ["N", "'N'", "Node", "None", "", None, "Other"]
    edges = [(rng.choice(ends), rng.choice(labels), rng.choice(ends), rng.choice(labels)) for _ in range(120)]
    con.execute(f"CREATE TABLE e (src {end_type}, src_type VARCHAR, dst {end_type}, dst_type VARCHAR)")
    con.executemany("INSERT INTO e VALUES (?, ?, ?, ?)", [list(edge) for edge in edges])
    rows = con.execute("SELECT id, predicted_value FROM lumo_gnn_infer(?, 'N', 'SELECT * FROM e', ?, 'regression')",
                       [path, encoder]).fetchall()
    table_keys = [r[0] for r in con.execute("SELECT CAST(k AS VARCHAR) FROM n").fetchall()]
    assert [r[0] for r in rows] == table_keys
    position = {k: i for i, k in enumerate(table_keys)}
    x = np.array([dict(zip(map(str, keys), values))[k] for k in table_keys])
    h = x.copy()
    for src, src_label, dst, dst_label in edges:
        if src is None or dst is None or "Other" in (src_label, dst_label):
            continue
        if str(src) in position and str(dst) in position:
            h[position[str(dst)]] += x[position[str(src)]]
    np.testing.assert_allclose([r[1] for r in rows], np.maximum(h, 0.0), atol=1e-5)
