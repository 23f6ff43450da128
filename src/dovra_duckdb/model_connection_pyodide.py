"""Loading the WebAssembly build of lumo under Pyodide.

Pyodide loads DuckDB's module with local symbol visibility, so it is first re-loaded globally; DuckDB's LOAD of a
path wants ".duckdb_extension" while Emscripten wants the real ".wasm" file, so the build is copied into DuckDB's
extension directory and loaded by name.
"""
import os
import sys
from .atomic_files import write_bytes
from .interrupts import reraise_interrupt


def _promote_duckdb_module_to_global():
    """Make the symbols of DuckDB's already loaded module global, so the extension can resolve them."""
    import js
    import pyodide_js
    from pyodide.ffi import to_js

    libs = pyodide_js._module.LDSO.loadedLibsByName
    key = next((name for name in libs.object_keys() if "_duckdb." in name), None)
    if key is None:
        raise RuntimeError(
            "could not find _duckdb's own module in Pyodide's LDSO.loadedLibsByName -- was `import duckdb` done "
            "before constructing this Model?"
        )
    if getattr(libs, key).global_:
        return
    flags = to_js({"global": True, "nodelete": True}, dict_converter=js.Object.fromEntries)
    pyodide_js._module.loadDynamicLibrary(key, flags)


_DUCKDB_VERSION = "v1.5.4"
_PLATFORM_TAG = "wasm_eh_pyodide"
_WASM_NAME = "lumo.duckdb_extension.wasm"


def _find_wasm_build():
    candidates = []
    for entry in sys.path:
        if not entry:
            continue
        candidates.append(os.path.join(entry, _WASM_NAME))
        candidates.append(os.path.join(entry, "dovra_duckdb", _WASM_NAME))
    candidates.append("build/" + _PLATFORM_TAG + "/extension/lumo/" + _WASM_NAME)
    candidates.append("./build/" + _PLATFORM_TAG + "/extension/lumo/" + _WASM_NAME)
    for candidate in candidates:
        path = os.path.abspath(candidate)
        if os.path.exists(path):
            return path
    return None


def _extension_dir():
    return os.path.join(os.path.expanduser("~"), ".duckdb", "extensions", _DUCKDB_VERSION, _PLATFORM_TAG)


def _same_file_content(a, b):
    import hashlib

    if os.path.getsize(a) != os.path.getsize(b):
        return False
    digests = []
    for path in (a, b):
        h = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        digests.append(h.digest())
    return digests[0] == digests[1]


def load_lumo_extension_pyodide(model):
    """Load the WebAssembly build into ``model.con``; True on success."""
    _promote_duckdb_module_to_global()
    source = _find_wasm_build()
    if source is None:
        print("Error loading lumo: could not find " + _WASM_NAME + " on sys.path")
        return False
    directory = _extension_dir()
    os.makedirs(directory, exist_ok=True)
    dest = os.path.join(directory, "lumo.duckdb_extension")
    # Refresh a copy left by an earlier version: a stale build would keep loading after an upgrade.
    if not os.path.exists(dest) or not _same_file_content(source, dest):
        # Replaced whole: a copy cut short by a crash must never be what a later LOAD finds.
        with open(source, "rb") as src:
            write_bytes(dest, iter(lambda: src.read(1 << 20), b""))
    try:
        model.con.execute("LOAD lumo;")
    except Exception as exc:
        reraise_interrupt()
        print("Error loading lumo: " + str(exc))
        return False
    print("LOADED LUMO FROM: " + dest)
    return True
