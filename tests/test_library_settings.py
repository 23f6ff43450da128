"""The settings that name a run-time library (HiGHS, ONNX Runtime, NetworKit and lumo's bridge to it) follow one rule:
settable only while external access is on and the configuration unlocked, and a refused SET leaves the value as it
was. Three of them take only a regular file when set; HiGHS's path is checked when the solver opens it."""
import duckdb
import pytest

from lumo_support import connect_with_lumo

CHECKED_WHEN_SET = ["lumo_onnxruntime_override_path", "lumo_networkit_library", "lumo_networkit_bridge"]
SETTINGS = ["lumo_highs_library"] + CHECKED_WHEN_SET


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


@pytest.mark.parametrize("name", CHECKED_WHEN_SET)
@pytest.mark.parametrize("path", ["{tmp}", "{tmp}/missing.so"])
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


def test_highs_library_path_is_checked_when_opened(tmp_path):
    con = connect_with_lumo()
    con.execute(f"SET lumo_highs_library = '{tmp_path}'")
    assert _value(con, "lumo_highs_library") == str(tmp_path)
