"""Loading lumo (native and WebAssembly), the post-load settings, the ONNX Runtime path and anofox_tabfm."""
import mmap
import os
import pathlib
import shutil
import sys
import types

import duckdb
import pytest

from dovra_duckdb import model_connection as mc
from dovra_duckdb import model_connection_pyodide as mcp
from dovra_duckdb._native import expose_duckdb_symbols
from dovra_duckdb.model import Model
from lumo_support import extension_path

REAL_BUILD = pathlib.Path(extension_path())
needs_build = pytest.mark.skipif(not REAL_BUILD.exists(), reason="lumo build not present yet")

RELEASE = "build/release/extension/lumo/lumo.duckdb_extension"
DEBUG = "build/debug/extension/lumo/lumo.duckdb_extension"


@pytest.fixture
def anchors(tmp_path, monkeypatch):
    """Point the loader's package directory and repo_root at empty scratch directories."""
    pkg, root = tmp_path / "pkg", tmp_path / "root"
    pkg.mkdir()
    root.mkdir()
    monkeypatch.setattr(mc, "_anchors", lambda: (str(pkg), str(root)))
    monkeypatch.delenv(mc._CWD_SEARCH_ENV, raising=False)
    return pkg, root


def _place(base, rel, source=None):
    path = base / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    if source is None:
        path.write_bytes(b"not an extension")
    else:
        shutil.copyfile(source, path)
    return path


def _lines(capsys):
    return [line for line in capsys.readouterr().out.splitlines() if line]


def _new_model(capsys):
    m = Model(require_extension=False)
    capsys.readouterr()
    return m


def test_nothing_to_load(anchors, capsys):
    m = Model(require_extension=False)
    out = capsys.readouterr().out
    assert m.extension_loaded is False
    # One report (DuckDB's own text may span lines), and no post-load step ran.
    assert out.startswith("Error loading lumo: ") and out.count("Error loading") == 1 and "WARNING" not in out


def test_required_extension_missing_raises(anchors):
    with pytest.raises(RuntimeError, match="lumo extension could not be loaded"):
        Model()


def test_broken_candidate_is_reported_and_search_goes_on(anchors, capsys):
    pkg, root = anchors
    bad = _place(root, RELEASE)
    m = _new_model(capsys)
    assert mc.load_lumo_extension(m) is False
    lines = _lines(capsys)
    assert lines[0].startswith("Error loading " + str(bad) + ": ")
    assert lines[1].startswith("Error loading lumo: ")


@pytest.mark.parametrize("opt_in, reports", [(None, 0), ("1", 2)], ids=["cwd-ignored", "cwd-opt-in"])
def test_working_directory_candidates_are_opt_in(anchors, tmp_path, monkeypatch, capsys, opt_in, reports):
    cwd = tmp_path / "cwd"
    bad = _place(cwd, RELEASE)
    monkeypatch.chdir(cwd)
    if opt_in:
        monkeypatch.setenv(mc._CWD_SEARCH_ENV, opt_in)
    m = _new_model(capsys)
    mc.load_lumo_extension(m)
    assert sum(line.startswith("Error loading " + str(bad)) for line in _lines(capsys)) == reports


@needs_build
@pytest.mark.parametrize(
    "layout, expected",
    [
        ({("root", RELEASE): True, ("root", DEBUG): None}, ("root", RELEASE)),
        ({("pkg", "lumo.duckdb_extension"): True}, ("pkg", "lumo.duckdb_extension")),
        ({("root", "it's/" + RELEASE): True}, None),
    ],
    ids=["release-before-debug", "beside-module", "quote-in-path"],
)
def test_loads_first_existing_build(anchors, tmp_path, monkeypatch, capsys, layout, expected):
    pkg, root = anchors
    bases = {"pkg": pkg, "root": root}
    if expected is None:  # a repo_root whose path holds a single quote
        root = tmp_path / "it's"
        monkeypatch.setattr(mc, "_anchors", lambda: (str(pkg), str(root)))
        layout = {("quoted", RELEASE): True}
        bases["quoted"] = root
        expected = ("quoted", RELEASE)
    for (base, rel), real in layout.items():
        _place(bases[base], rel, REAL_BUILD if real else None)
    m = Model()
    lines = _lines(capsys)
    assert lines[0] == "LOADED LUMO FROM: " + str(bases[expected[0]] / expected[1])
    assert not any(line.startswith("Error loading") for line in lines)
    assert m.con.execute("SELECT lumo_get_constraints()").fetchone()[0] is not None


def test_post_load_steps_warn_and_go_on(anchors, capsys, monkeypatch):
    m = _new_model(capsys)
    monkeypatch.setattr(mc, "_resolve_onnxruntime_lib_path", lambda: "/x/it's/libonnxruntime.so.1")
    mc._post_load_lumo_extension(m)
    lines = _lines(capsys)
    # Without the extension every statement fails; each step reports its own failure and the next one runs.
    assert lines[0].startswith("WARNING: lumo_clear_catalog() failed after loading lumo: ")
    assert any(line.startswith("WARNING: setting enable_lumo_join failed after loading lumo: ") for line in lines)
    assert any(line.startswith("WARNING: setting lumo_onnxruntime_override_path failed after loading lumo: ")
               for line in lines)


@needs_build
def test_post_load_settings_reach_the_extension(capsys, monkeypatch, tmp_path):
    from dovra_duckdb.compiler import lumo_join_optimizer

    monkeypatch.setattr(lumo_join_optimizer, "_is_lumo_join_enabled", False)
    folder = tmp_path / "it's"  # a quote in the path, and a real file: lumo takes only a regular file
    folder.mkdir()
    (folder / "libonnxruntime.so.1").write_bytes(b"")
    path = str(folder / "libonnxruntime.so.1")
    monkeypatch.setattr(mc, "_resolve_onnxruntime_lib_path", lambda: path)
    m = Model()
    assert m.con.execute("SELECT current_setting('enable_lumo_join')").fetchone()[0] is False
    assert m.con.execute("SELECT current_setting('lumo_onnxruntime_override_path')").fetchone()[0] == path
    assert not any(line.startswith("WARNING") for line in _lines(capsys))


# -- ONNX Runtime library path -------------------------------------------------------------------------------------

@pytest.fixture
def fake_onnxruntime(tmp_path, monkeypatch):
    """A stand-in onnxruntime package: a directory with an __init__ and a capi folder."""
    site = tmp_path / "site"
    pkg = site / "onnxruntime"
    (pkg / "capi").mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    monkeypatch.syspath_prepend(str(site))
    monkeypatch.delitem(sys.modules, "onnxruntime", raising=False)
    yield pkg
    sys.modules.pop("onnxruntime", None)  # later models must not find the stand-in


def test_onnxruntime_not_installed(monkeypatch):
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    assert mc._resolve_onnxruntime_lib_path() is None


@pytest.mark.parametrize(
    "files, expected",
    [
        ({"libonnxruntime.so.1": "libonnxruntime.so.1.20.1", "libonnxruntime.so.1.20.1": None},
         "libonnxruntime.so.1.20.1"),
        ({"libonnxruntime.so.1": "target", "libonnxruntime.so.2": "target", "target": None}, "libonnxruntime.so.1"),
        ({"other.so": None}, None),
        ({"libonnxruntime.1.dylib": None}, "libonnxruntime.1.dylib"),
    ],
    ids=["regular-file-over-link", "only-links", "nothing-matches", "macos"],
)
def test_onnxruntime_package_library(fake_onnxruntime, files, expected):
    capi = fake_onnxruntime / "capi"
    for name, link in files.items():
        if link is None:
            (capi / name).write_bytes(b"x")
    for name, link in files.items():
        if link is not None:
            os.symlink(capi / link, capi / name)
    found = mc._resolve_onnxruntime_lib_path()
    assert found == (None if expected is None else str(capi / expected))


def _map_file(path):
    path.write_bytes(b"\0" * 4096)
    with open(path, "r+b") as f:
        return mmap.mmap(f.fileno(), 4096)


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="needs /proc/self/maps")
@pytest.mark.parametrize("inside", [True, False], ids=["mapped-in-package", "mapped-in-sibling-dir"])
def test_onnxruntime_mapped_library(fake_onnxruntime, inside):
    (fake_onnxruntime / "capi" / "libonnxruntime.so.1.0").write_bytes(b"x")
    where = fake_onnxruntime if inside else fake_onnxruntime.parent / "onnxruntime_other"
    where.mkdir(exist_ok=True)
    mapping = _map_file(where / "libonnxruntime.so.9")
    try:
        found = mc._resolve_onnxruntime_lib_path()
    finally:
        mapping.close()
    expected = where / "libonnxruntime.so.9" if inside else fake_onnxruntime / "capi" / "libonnxruntime.so.1.0"
    assert found == str(expected.resolve()) or found == str(expected)


# -- anofox_tabfm --------------------------------------------------------------------------------------------------

TABFM = "vavuv_evuda/dadida_zodez_ururiruve/anofox_tabfm.duckdb_extension"


def test_tabfm_local_failure_then_community_failure(anchors, tmp_path, monkeypatch, capsys):
    pkg, root = anchors
    bad = _place(root, TABFM)
    m = _new_model(capsys)
    # An empty extension directory and no reachable repository: the install fails.
    m.con.execute("SET extension_directory = '" + str(tmp_path / "ext") + "'")
    monkeypatch.setenv("http_proxy", "http://127.0.0.1:9")
    assert mc.load_anofox_tabfm_extension(m) is False
    out = capsys.readouterr().out
    assert out.startswith("Error loading " + str(bad) + ": ")
    failure = out[out.index("Error loading anofox_tabfm"):]
    assert failure.startswith("Error loading anofox_tabfm (needed for TabICL predictive reasoning): ")
    assert failure.rstrip().endswith("check network access to DuckDB's community extension repository.")


@needs_build
def test_tabfm_unsigned_download_is_refused(anchors, tmp_path, capsys):
    m = _new_model(capsys)
    ext_dir = tmp_path / "ext"
    version = duckdb.__version__
    platform = m.con.execute("PRAGMA platform").fetchone()[0]
    # An already "installed" file that carries no valid signature, as a tampered download would.
    _place(ext_dir, f"v{version}/{platform}/anofox_tabfm.duckdb_extension", REAL_BUILD)
    m.con.execute("SET extension_directory = '" + str(ext_dir) + "'")
    assert mc.load_anofox_tabfm_extension(m) is False
    line = _lines(capsys)[-1]
    assert line.startswith("Error loading anofox_tabfm") and "signature" in line.lower()


# -- WebAssembly road ----------------------------------------------------------------------------------------------

class _Lib:
    def __init__(self, is_global):
        self.global_ = is_global


class _LibTable:
    def __init__(self, libs):
        self._libs = libs
        for name, lib in libs.items():
            setattr(self, name, lib)

    def object_keys(self):
        return list(self._libs)


@pytest.fixture
def pyodide(anchors, monkeypatch, tmp_path, capsys):
    """Stand-ins for the Pyodide-only modules, recording the dynamic-loader calls; ``model`` has no lumo loaded."""
    model = _new_model(capsys)
    calls = []
    module = types.SimpleNamespace(
        LDSO=types.SimpleNamespace(loadedLibsByName=_LibTable({"/lib/other.so": _Lib(False),
                                                              "/lib/python3.11/_duckdb.cpython-311.so": _Lib(False)})),
        loadDynamicLibrary=lambda name, flags: calls.append((name, flags)),
    )
    pyodide_js = types.ModuleType("pyodide_js")
    pyodide_js._module = module
    js = types.ModuleType("js")
    js.Object = types.SimpleNamespace(fromEntries=dict)
    ffi = types.ModuleType("pyodide.ffi")
    ffi.to_js = lambda value, dict_converter=None: dict_converter(value.items())
    pyodide_pkg = types.ModuleType("pyodide")
    pyodide_pkg.ffi = ffi
    for name, mod in {"pyodide_js": pyodide_js, "js": js, "pyodide": pyodide_pkg, "pyodide.ffi": ffi}.items():
        monkeypatch.setitem(sys.modules, name, mod)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(tmp_path)
    return types.SimpleNamespace(calls=calls, module=module, home=home, model=model)


def _dest(home):
    return home / ".duckdb/extensions" / mcp._DUCKDB_VERSION / mcp._PLATFORM_TAG / "lumo.duckdb_extension"


def test_pyodide_without_build(pyodide, monkeypatch, capsys):
    m = pyodide.model
    monkeypatch.setattr(sys, "path", ["", str(pyodide.home / "nothing")])
    assert mc.load_lumo_extension(m) is False
    assert _lines(capsys) == ["Error loading lumo: could not find lumo.duckdb_extension.wasm on sys.path"]
    assert pyodide.calls[0][0] == "/lib/python3.11/_duckdb.cpython-311.so"
    assert pyodide.calls[0][1] == {"global": True, "nodelete": True}
    assert not (pyodide.home / ".duckdb").exists()


def test_pyodide_missing_duckdb_module_raises(pyodide, monkeypatch, capsys):
    m = pyodide.model
    pyodide.module.LDSO.loadedLibsByName = _LibTable({"/lib/other.so": _Lib(False)})
    with pytest.raises(RuntimeError, match="could not find _duckdb's own module"):
        mc.load_lumo_extension(m)


@pytest.mark.parametrize(
    "layout, expected",
    [
        (["entry/lumo.duckdb_extension.wasm", "entry/dovra_duckdb/lumo.duckdb_extension.wasm"],
         "entry/lumo.duckdb_extension.wasm"),
        (["entry/dovra_duckdb/lumo.duckdb_extension.wasm"], "entry/dovra_duckdb/lumo.duckdb_extension.wasm"),
        (["build/wasm_eh_pyodide/extension/lumo/lumo.duckdb_extension.wasm"],
         "build/wasm_eh_pyodide/extension/lumo/lumo.duckdb_extension.wasm"),
    ],
    ids=["direct-before-package-dir", "package-dir", "working-directory-build"],
)
def test_pyodide_build_search(pyodide, tmp_path, monkeypatch, layout, expected):
    for rel in layout:
        _place(tmp_path, rel)
    monkeypatch.setattr(sys, "path", ["", str(tmp_path / "entry")])
    assert mcp._find_wasm_build() == str(tmp_path / expected)


def test_pyodide_copies_and_refreshes_the_build(pyodide, tmp_path, monkeypatch, capsys):
    pyodide.module.LDSO.loadedLibsByName = _LibTable({"/lib/_duckdb.so": _Lib(True)})
    source = _place(tmp_path, "entry/lumo.duckdb_extension.wasm")
    monkeypatch.setattr(sys, "path", [str(tmp_path / "entry")])
    m = pyodide.model
    dest = _dest(pyodide.home)
    dest.parent.mkdir(parents=True)
    dest.write_bytes(b"stale build of an earlier version")
    # DuckDB's native LOAD looks elsewhere, so the load itself fails here; the copy has happened before it.
    assert mcp.load_lumo_extension_pyodide(m) is False
    assert dest.read_bytes() == source.read_bytes()
    assert pyodide.calls == []  # already global: no second promotion
    assert "Error loading lumo: " in capsys.readouterr().out


@needs_build
def test_pyodide_loads_by_name(pyodide, tmp_path, monkeypatch, capsys):
    """The copied build is found by DuckDB under its bare name (native build standing in for the wasm file)."""
    _place(tmp_path, "entry/lumo.duckdb_extension.wasm", REAL_BUILD)
    monkeypatch.setattr(sys, "path", [str(tmp_path / "entry")])
    m = pyodide.model
    version = duckdb.__version__
    platform = m.con.execute("PRAGMA platform").fetchone()[0]
    ext_dir = tmp_path / "duckdb_ext"
    (ext_dir / f"v{version}").mkdir(parents=True)
    dest_dir = _dest(pyodide.home).parent
    dest_dir.mkdir(parents=True)
    os.symlink(dest_dir, ext_dir / f"v{version}" / platform)
    m.con.execute("SET extension_directory = '" + str(ext_dir) + "'")
    expose_duckdb_symbols()
    assert mc.load_lumo_extension(m) is True
    assert _lines(capsys)[0] == "LOADED LUMO FROM: " + str(_dest(pyodide.home))
    m.con.execute("SELECT lumo_get_constraints()").fetchall()


@needs_build
def test_model_database_answers_where_common_subplan_reads_wrong_columns(capsys):
    # DuckDB 1.5.6's common_subplan merges two members of a UNION ALL over the same joins and answers the first
    # member's columns for both; the model's database runs without it, and keeps what the user turned off too.
    m = Model()
    con = m.con
    con.execute("CREATE TABLE cs_person (pid BIGINT, name VARCHAR, age BIGINT)")
    con.execute("CREATE TABLE cs_rel (source_id BIGINT, target_id BIGINT)")
    con.execute("INSERT INTO cs_person VALUES (1,'Dee',0),(2,'ann',61),(3,'Bob',40),(4,'',25),(5,'',25),"
                "(6,'cy',0),(7,'ann',61),(8,'',40)")
    con.execute("INSERT INTO cs_rel VALUES (1,1),(6,8)")
    member = ("SELECT {v}.name, {v}.age FROM cs_person AS p CROSS JOIN cs_person AS q "
              "JOIN cs_rel ON cs_rel.source_id = p.pid WHERE q.pid = cs_rel.target_id")
    rows = con.execute(f"SELECT * FROM ({member.format(v='p')}) UNION ALL SELECT * FROM ({member.format(v='q')})"
                       ).fetchall()
    assert sorted(rows) == [("", 40), ("Dee", 0), ("Dee", 0), ("cy", 0)]
    con.execute("SET disabled_optimizers = 'join_order'")
    mc._disable_wrong_plan_optimizers(con)
    assert con.execute("SELECT current_setting('disabled_optimizers')").fetchone()[0] == "join_order,common_subplan"
    con.execute("RESET disabled_optimizers")
    mc._disable_wrong_plan_optimizers(con)
