"""Test support shared by the Python tests and the extension's SQL tests: a raw connection with lumo loaded."""
import os
import pathlib
import threading

import duckdb

from dovra_duckdb._native import expose_duckdb_symbols

ROOT = pathlib.Path(__file__).resolve().parents[1]

# The smallest file with the form of an ONNX model, for the functions that check a model file without running it:
# IR version 8 (field 1), an empty graph (field 7) and one operator set, version 17 (field 8).
ONNX_MODEL_STUB = b"\x08\x08\x3a\x00\x42\x02\x10\x11"


def extension_path():
    """The build under test: LUMO_TEST_EXTENSION (the sanitizer build in CI), else the release build."""
    return os.environ.get("LUMO_TEST_EXTENSION") or str(ROOT / "build/release/extension/lumo/lumo.duckdb_extension")


def connect_with_lumo(database=":memory:"):
    expose_duckdb_symbols()
    con = duckdb.connect(database, config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + extension_path().replace("'", "''") + "'")
    return con


def connect_with_networkit():
    """A lumo connection told where NetworKit lies, as a model's connection is; without it an algorithm that needs
    NetworKit works only once some other connection of the process has opened the library."""
    from dovra_duckdb.model_connection import _resolve_networkit_library

    con = connect_with_lumo()
    networkit = _resolve_networkit_library()
    if networkit:
        path, version = networkit
        con.execute("SET lumo_networkit_library = '" + path.replace("'", "''") + "'")
        con.execute("SET lumo_networkit_version = '" + version.replace("'", "''") + "'")
    return con


def run_interrupted(con, sql, params=None):
    """Runs `sql` on a thread while this one interrupts the connection until the statement ends; its error."""
    outcome = {}

    def run():
        try:
            con.execute(sql, params).fetchall()
            outcome["error"] = None
        except Exception as exc:  # duckdb raises its own error classes
            outcome["error"] = exc

    thread = threading.Thread(target=run)
    thread.start()
    while thread.is_alive():
        con.interrupt()
        thread.join(0.02)
    return outcome["error"]


def closure(edges):
    """The transitive closure of (source, target, ...) rows, as a set of pairs: what reachability rules derive."""
    reach = {(a, b) for a, b, *_ in edges}
    while True:
        more = {(a, d) for a, b in reach for c, d in reach if b == c} - reach
        if not more:
            return reach
        reach |= more


def logged_statements(con, fragment):
    """How many statements DuckDB's query log (CALL enable_logging('QueryLog')) holds that contain ``fragment``.

    The fragment is passed as a parameter, so this statement's own log line does not count.
    """
    return con.execute("SELECT count(*) FROM duckdb_logs WHERE contains(message, ?)", [fragment]).fetchone()[0]
