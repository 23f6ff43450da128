"""The settings that name a run-time library (HiGHS, ONNX Runtime, NetworKit and lumo's bridge to it) follow one rule:
settable only while external access is on and the configuration unlocked, a non-empty path must name a regular file,
and a refused SET leaves the value as it was. The file opened is the one the path names, never one the dynamic
linker finds elsewhere under the same name."""
import os
import subprocess
import sys
import textwrap

import duckdb
import pytest

from lumo_support import connect_with_lumo

SETTINGS = ["lumo_highs_library", "lumo_onnxruntime_override_path", "lumo_networkit_library", "lumo_networkit_bridge"]


def _value(con, name):
    return con.execute(f"SELECT current_setting('{name}')").fetchone()[0]


@pytest.mark.parametrize("name", SETTINGS)
@pytest.mark.parametrize("setup, refusal", [
    ("SET enable_external_access = false", "lumo: {name} cannot be set while enable_external_access is false"),
    # DuckDB refuses before lumo's own check runs.
    ("SET lock_configuration = true", "\"{name}\" - the configuration has been locked"),
])
def test_library_setting_is_refused_once_locked_down(tmp_path, name, setup, refusal):
    con = connect_with_lumo()
    library = tmp_path / "lib.so"
    library.write_bytes(b"")
    before = _value(con, name)
    con.execute(setup)
    with pytest.raises(duckdb.Error, match=refusal.format(name=name)):
        con.execute(f"SET {name} = '{library}'")
    assert _value(con, name) == before


@pytest.mark.parametrize("name", SETTINGS)
@pytest.mark.parametrize("path", ["{tmp}", "{tmp}/missing.so", "/", "{tmp}/..", "."])
def test_library_setting_takes_only_a_regular_file(tmp_path, name, path):
    con = connect_with_lumo()
    path = path.format(tmp=tmp_path)
    with pytest.raises(duckdb.Error, match=f"Invalid Input Error: lumo: {name} must name a regular file: "):
        con.execute(f"SET {name} = '{path}'")
    assert _value(con, name) == ""
    library = tmp_path / "lib.so"
    library.write_bytes(b"")
    con.execute(f"SET {name} = '{library}'")
    assert _value(con, name) == str(library)
    con.execute(f"SET {name} = ''")
    assert _value(con, name) == ""


# A path without a directory names a file in the working directory; the system's C library has the same name, and
# opening that one instead would run another file than the one the setting's check found.
@pytest.mark.parametrize("name, call", [
    ("lumo_highs_library", "SELECT * FROM lumo_solve_prescriptive('[18,,,[19,,,][20,,,][21,,,][12,,,]]', false, 1)"),
    ("lumo_onnxruntime_override_path",
     "SELECT * FROM lumo_gnn_infer('m.onnx', 'Node', 'SELECT 1 AS src, ''Node'' AS src_type, 1 AS dst, "
     "''Node'' AS dst_type, 1.0 AS weight', '{}', 'regression')"),
], ids=["highs", "onnxruntime"])
def test_a_library_named_without_a_directory_is_the_file_in_the_working_directory(tmp_path, name, call):
    (tmp_path / "libc.so.6").write_bytes(b"")
    # A fresh process, in which nothing has opened the library yet, working in tmp_path.
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        from lumo_support import ONNX_MODEL_STUB, connect_with_lumo
        open("m.onnx", "wb").write(ONNX_MODEL_STUB)
        con = connect_with_lumo()
        con.execute("CREATE TABLE node (k INTEGER); INSERT INTO node VALUES (1)")
        con.execute("SELECT lumo_register_concept('Node', 'node', 'k', '')")
        con.execute("SET {name} = 'libc.so.6'")
        try:
            con.execute({call!r}).fetchall()
        except Exception as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert "could not be opened" in out.stdout and "./libc.so.6: file too short" in out.stdout, out.stdout + out.stderr
