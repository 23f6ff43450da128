"""Every lumo_* function, and the lumo_query_ scan, called with hostile arguments: NULLs, huge and deeply bracketed
text, quotes, SQL statements and fragments, NUL bytes, names of other objects, extreme numbers and odd lists. No call
may end the process or invalidate the database; a refused call says what is wrong (a "lumo: " message, or DuckDB's
own error about the SQL or the types it was given) and leaves DuckDB's catalog, every table's rows and lumo's catalog
as they were. The calls run in a child process (lumo_hostile_worker.py), so a crash names the call that caused it."""
import json
import os
import subprocess
import sys

import pytest

import lumo_hostile_worker as worker

HERE = os.path.dirname(os.path.abspath(__file__))
# Seconds one function's calls may take: the sanitizer build runs them many times slower.
TIMEOUT = int(os.environ.get("LUMO_HOSTILE_TIMEOUT", "600"))

# DuckDB's own refusals of what a call was handed: a type no overload takes, a subquery where a table function takes
# only constants, or SQL text that does not bind.
DUCKDB_OWN = ("Binder Error: No function matches", "Binder Error: Could not choose", "Conversion Error",
              "Catalog Error", "Binder Error: Referenced column", "Parser Error",
              "Binder Error: Table function cannot contain subqueries",
              "Table function can have at most one subquery parameter",
              # The error that SQL text handed to a call raises itself when it runs.
              "Invalid Input Error: boom")
NEVER = ("INTERNAL", "FATAL", "invalidated", "Segmentation", "Assertion")


def run_worker(name):
    proc = subprocess.run([sys.executable, os.path.join(HERE, "lumo_hostile_worker.py"), name], cwd=HERE,
                          capture_output=True, text=True, timeout=TIMEOUT)
    records = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    started = [r["start"] for r in records if "start" in r]
    done = [r for r in records if "done" in r]
    assert proc.returncode == 0 and len(done) == len(started), (
        f"the child ended with code {proc.returncode} during {started[-1] if started else 'set-up'}: "
        f"{[r['sql'] for r in records if 'start' in r][-1:]} {proc.stderr[-2000:]}")
    return done


def test_every_lumo_function_is_called():
    import duckdb

    from dovra_duckdb import Model

    names = {row[0] for row in Model().con.execute(
        "SELECT DISTINCT function_name FROM duckdb_functions() WHERE function_name LIKE 'lumo%'").fetchall()}
    assert names == set(worker.BASELINES), duckdb.__version__


@pytest.mark.parametrize("name", sorted(worker.BASELINES) + [worker.SCAN])
def test_hostile_arguments_are_refused_cleanly(name):
    faults = []
    for record in run_worker(name):
        error = record["error"] or ""
        if record["alive"] is not True:
            faults.append(f"{record['done']}: the database stopped answering: {record['alive']}")
        if record["changed"]:
            faults.append(f"{record['done']}: refused, yet changed {record['changed']}: {error}")
        if any(word in error for word in NEVER) or (error and "lumo: " not in error
                                                    and not error.startswith(DUCKDB_OWN)):
            faults.append(f"{record['done']}: {error}")
    assert not faults, "\n".join(faults)


def _write_hostile_model(path, kind):
    if kind == "directory":
        path.mkdir()
    elif kind == "link":
        path.symlink_to("/etc/passwd")
    else:
        path.write_bytes({"empty": b"", "random": os.urandom(4096),
                          "truncated": b"\x08\x07\x12\x04test\x3a\xff\xff\xff",
                          "text": b"SELECT 1; DROP TABLE node; --"}[kind])


@pytest.mark.parametrize("kind, message", [
    ("empty", "ONNX Runtime failed to load the model"),
    ("random", "ONNX Runtime failed to load the model"),
    ("truncated", "ONNX Runtime failed to load the model"),
    ("text", "ONNX Runtime failed to load the model"),
    ("directory", "is not a regular file"),
    ("link", "cannot open the model file .*symbolic link"),
    ("missing", "cannot open the model file"),
])
def test_a_hostile_model_file_is_refused(tmp_path, kind, message):
    from dovra_duckdb import Integer, Model

    m = Model()
    if not m.con.execute("SELECT lumo_has_onnxruntime()").fetchone()[0]:
        pytest.skip("onnxruntime is not installed")
    m.Concept("Node", identify_by={"k": Integer})
    m.con.execute("INSERT INTO node VALUES (1), (2)")
    path = tmp_path / "model.onnx"
    if kind != "missing":
        _write_hostile_model(path, kind)
    edges = "SELECT 1 AS src, 'Node' AS src_type, 2 AS dst, 'Node' AS dst_type, 1.0 AS weight"
    with pytest.raises(Exception, match="lumo: lumo_gnn_infer: .*" + message):
        m.con.execute("SELECT * FROM lumo_gnn_infer(?, 'Node', ?, '{}', 'regression')", [str(path), edges]).fetchall()
    assert m.con.execute("SELECT count(*) FROM node").fetchone() == (2,)


def _real_onnx_model():
    """A small model as the onnx package writes it, or None without that package."""
    try:
        import onnx
        from onnx import TensorProto, helper
    except ImportError:
        return None
    graph = helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]).SerializeToString()


# The model file of lumo_onnx_quantile_regress is not run, only checked for the form of an ONNX model: each file
# below that holds anything else is refused, whatever its first byte.
@pytest.mark.parametrize("content, message", [
    (b"", "it names no IR version"),
    (b"\x08\x08model", "byte 2 does not start a field of a model"),
    (b"\x08\x07\x12\x04test\x3a\xff\xff\xff", "field 7 at byte 8 is cut short or holds a malformed number"),
    (b"\x08\x08\x3a\x10\x00", "field 7 runs past the end of the file"),
    (b"SELECT 1; DROP TABLE node; --", "byte 0 does not start a field of a model"),
    (bytes(range(256)) * 16, "byte 0 does not start a field of a model"),
    (b"\x0a\x01\x08\x3a\x00\x42\x02\x10\x11", "byte 0 does not start a field of a model"),
    (b"\x08\x08\x3a\x00\x42\x02\x10\x11\x6a\x00", "byte 8 does not start a field of a model"),
    (b"\x08\x00\x3a\x00\x42\x02\x10\x11", "it names no IR version"),
    (b"\x08\x63\x3a\x00\x42\x02\x10\x11", "IR version 99 is not one of 1 to 14"),
    (b"\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", "field 1 at byte 0 is cut short or holds a malformed number"),
    (b"\x08\x08\x42\x02\x10\x11", "it holds no graph"),
    (b"\x08\x08\x3a\x00", "it names no operator set"),
    (b"\x08\x02\x3a\x00", None),
    (None, None),
    ("real", None),
])
def test_a_quantile_model_file_is_checked_for_the_form_of_a_model(tmp_path, content, message):
    from lumo_support import ONNX_MODEL_STUB

    from dovra_duckdb import Model

    if content == "real":
        content = _real_onnx_model()
        if content is None:
            pytest.skip("onnx is not installed")
    path = tmp_path / "model.onnx"
    path.write_bytes(ONNX_MODEL_STUB if content is None else content)
    call = "SELECT count(*) FROM lumo_onnx_quantile_regress(?, 'SELECT 1 AS id, 1.0 AS x', 'SELECT 1.0')"
    m = Model()
    if message is None:
        assert m.con.execute(call, [str(path)]).fetchall() == [(0,)]
        return
    with pytest.raises(Exception) as err:
        m.con.execute(call, [str(path)]).fetchall()
    assert (f"lumo: lumo_onnx_quantile_regress: the file '{path}' is not an ONNX model ({message})"
            in str(err.value)), str(err.value)


@pytest.mark.parametrize("function, call", [
    ("lumo_gnn_infer", "SELECT * FROM lumo_gnn_infer(?, 'Node', 'SELECT 1', '{}', 'regression')"),
    ("lumo_onnx_quantile_regress", "SELECT * FROM lumo_onnx_quantile_regress(?, 'SELECT 1 AS id', 'SELECT 1.0')"),
])
def test_a_model_path_holding_a_nul_character_is_refused(tmp_path, function, call):
    # The system would open the file named by the text before the NUL, another file than the path given.
    from lumo_support import ONNX_MODEL_STUB

    from dovra_duckdb import Integer, Model

    m = Model()
    m.Concept("Node", identify_by={"k": Integer})
    path = tmp_path / "model.onnx"
    path.write_bytes(ONNX_MODEL_STUB)
    for given in (f"{path}\x00.other", f"{path}\x00"):
        with pytest.raises(Exception, match=f"lumo: {function}: the model path must not hold a NUL character"):
            m.con.execute(call, [given]).fetchall()


@pytest.mark.parametrize("setting", ["lumo_networkit_library", "lumo_networkit_bridge",
                                     "lumo_onnxruntime_override_path", "lumo_highs_library"])
def test_a_library_path_holding_a_nul_character_is_refused(setting):
    from dovra_duckdb import Model

    m = Model()
    before = m.con.execute(f"SELECT current_setting('{setting}')").fetchone()
    with pytest.raises(Exception, match=f"lumo: {setting} must not hold a NUL character"):
        m.con.execute(f"SET {setting} = '/etc/passwd' || chr(0) || '.so'")
    assert m.con.execute(f"SELECT current_setting('{setting}')").fetchone() == before
