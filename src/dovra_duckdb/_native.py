"""Make DuckDB's own symbols visible to the lumo extension before it is loaded.

lumo is built on DuckDB's C++ extension API, so it resolves DuckDB's symbols from the process. CPython opens the
duckdb wheel's compiled module with local symbol visibility; re-opening the already loaded module with global
visibility (RTLD_NOLOAD, so nothing new is mapped) lets the dynamic linker find those symbols for the extension.
"""
import ctypes
import os
import sys

_done = False


def expose_duckdb_symbols():
    """Idempotent; a no-op where the platform has no dlopen flags (the loader's error then says why)."""
    global _done
    if _done:
        return
    module = sys.modules.get("_duckdb") or sys.modules.get("duckdb._duckdb")
    if module is None:
        import duckdb  # noqa: F401  (imports the compiled module)

        module = sys.modules.get("_duckdb") or sys.modules.get("duckdb._duckdb")
    path = getattr(module, "__file__", None)
    flags = getattr(os, "RTLD_NOLOAD", 0) | getattr(os, "RTLD_GLOBAL", 0)
    if path and flags:
        ctypes.CDLL(path, mode=flags)
    _done = True
