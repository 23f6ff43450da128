"""Loading the companion extension lumo (and the tabular-model extension) into a model's connection.

The native road searches a short list of build files, then falls back to ``LOAD lumo;``; under Pyodide the
WebAssembly build is loaded instead. After a load the extension is put into a known state: an empty catalog, a moved
sync epoch, the join switch copied in, and the ONNX Runtime library of the installed onnxruntime package handed over.
"""
import os

from .loader_helpers import sql_string_literal
from .interrupts import reraise_interrupt

_LUMO_BUILD = "build/{}/extension/lumo/lumo.duckdb_extension"
_TABFM_BUILD = "vavuv_evuda/dadida_zodez_ururiruve/anofox_tabfm.duckdb_extension"
# Candidates relative to the working directory are opt-in: the connection allows unsigned extensions, so a file
# planted under whatever directory a program runs in would otherwise be loaded as native code.
_CWD_SEARCH_ENV = "LUMO_EXTENSION_SEARCH_CWD"


def _resolve_onnxruntime_lib_path():
    """Path of the ONNX Runtime library of the installed onnxruntime package, or None."""
    import glob

    # Found without importing the package: lumo opens the library itself, and the import costs a tenth of a second.
    module = _installed_module("onnxruntime")
    if module is None or not module.origin:
        return None
    pkg_dir = os.path.realpath(os.path.dirname(module.origin))
    # A library already mapped into this process wins, but only the package's own: another extension may have
    # brought an older ONNX Runtime along.
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                if "libonnxruntime.so" not in line:
                    continue
                fields = line.rstrip("\n").split()
                path = os.path.realpath(fields[-1])
                if os.path.isfile(path) and path.startswith(pkg_dir + os.sep):
                    return path
    except OSError:
        pass
    capi = os.path.join(os.path.dirname(module.origin), "capi")
    candidates = sorted(
        glob.glob(os.path.join(capi, "libonnxruntime.so.*")) + glob.glob(os.path.join(capi, "libonnxruntime*.dylib"))
    )
    for path in candidates:
        if os.path.isfile(path) and not os.path.islink(path):
            return path
    return candidates[0] if candidates else None


def _installed_module(name):
    """Where the installed package `name` lies (its import record), found without importing it; None if absent."""
    import importlib.util

    try:
        return importlib.util.find_spec(name)
    except (ImportError, ValueError):
        return None


def _resolve_highs_lib_path():
    """Path of the HiGHS library that the installed highspy package ships, or None; found without importing it."""
    module = _installed_module("highspy")
    if module is None or not module.submodule_search_locations:
        return None
    for folder in module.submodule_search_locations:
        path = os.path.join(folder, "libhighs.so.1")
        if os.path.isfile(path):
            return path
    return None


def _resolve_networkit_library():
    """(path of libnetworkit.so, package version) of the installed networkit package, or None; never imports it."""
    import importlib.metadata

    module = _installed_module("networkit")
    if module is None or not module.origin:
        return None
    # The wheel installs the library beside the package directory, in site-packages itself.
    path = os.path.join(os.path.dirname(os.path.dirname(module.origin)), "libnetworkit.so")
    if not os.path.exists(path):
        return None
    try:
        version = importlib.metadata.version("networkit")
    except importlib.metadata.PackageNotFoundError:
        version = ""
    return path, version


# DuckDB optimizers that give wrong rows on shapes the compiler writes. common_subplan (DuckDB 1.5.6) merges two
# subplans over the same joins and then reads the wrong columns of the merged plan: the members of a UNION ALL both
# answer the first member's columns, and a grouped query beside a scalar subquery over the same joins groups by the
# wrong column. The setting is the database's own, so the user's other connections are kept from it too.
_WRONG_PLAN_OPTIMIZERS = ("common_subplan",)


def _disable_wrong_plan_optimizers(con):
    """Add the optimizers known to give wrong rows to the database's disabled list, keeping what it holds."""
    row = con.execute("SELECT current_setting('disabled_optimizers')").fetchone()
    current = [name.strip() for name in str(row[0] or "").split(",") if name.strip()]
    missing = [name for name in _WRONG_PLAN_OPTIMIZERS if name not in current]
    if missing:
        con.execute("SET disabled_optimizers = " + sql_string_literal(",".join(current + missing)))


def _post_load_lumo_extension(model):
    """Reset a freshly loaded extension; each failing step prints a warning and the others still run."""
    import contextlib

    try:
        from .compiler.catalog_sync import _catalog_lock

        catalog_lock = _catalog_lock(model)
    except Exception:
        reraise_interrupt()
        catalog_lock = contextlib.nullcontext()
    lock_of = getattr(model.con, "statement_lock", None)
    statement_lock = lock_of() if lock_of is not None else contextlib.nullcontext()
    # Statement lock first, catalog lock second: another model's read must not compile against a catalog that is
    # emptied but whose epoch has not moved yet.
    with statement_lock, catalog_lock:
        try:
            model.con.execute("SELECT lumo_clear_catalog();").fetchall()
        except Exception as exc:
            reraise_interrupt()
            print("WARNING: lumo_clear_catalog() failed after loading lumo: " + str(exc))
        try:
            from .compiler.catalog_sync import invalidate_sync_epoch

            invalidate_sync_epoch()
        except Exception as exc:
            reraise_interrupt()
            print("WARNING: invalidate_sync_epoch() failed after loading lumo: " + str(exc))
    try:
        from .compiler.lumo_join_optimizer import is_lumo_join_enabled

        word = "true" if is_lumo_join_enabled() else "false"
        model.con.execute("SET enable_lumo_join = " + word + ";")
    except Exception as exc:
        reraise_interrupt()
        print("WARNING: setting enable_lumo_join failed after loading lumo: " + str(exc))
    try:
        _disable_wrong_plan_optimizers(model.con)
    except Exception as exc:
        reraise_interrupt()
        print("WARNING: turning off DuckDB's common_subplan optimizer failed: " + str(exc))
    try:
        path = _resolve_onnxruntime_lib_path()
        if path:
            model.con.execute("SET lumo_onnxruntime_override_path = " + sql_string_literal(path) + ";")
    except Exception as exc:
        reraise_interrupt()
        print("WARNING: setting lumo_onnxruntime_override_path failed after loading lumo: " + str(exc))
    try:
        path = _resolve_highs_lib_path()
        if path:
            model.con.execute("SET lumo_highs_library = " + sql_string_literal(path) + ";")
    except Exception as exc:
        reraise_interrupt()
        print("WARNING: setting lumo_highs_library failed after loading lumo: " + str(exc))
    try:
        networkit = _resolve_networkit_library()
        if networkit:
            path, version = networkit
            model.con.execute("SET lumo_networkit_library = " + sql_string_literal(path) + ";")
            model.con.execute("SET lumo_networkit_version = " + sql_string_literal(version) + ";")
    except Exception as exc:
        reraise_interrupt()
        print("WARNING: setting lumo_networkit_library failed after loading lumo: " + str(exc))


def _running_under_pyodide():
    try:
        import pyodide_js  # noqa: F401
    except ImportError:
        return False
    return True


def _anchors():
    """(package directory, repo_root): the module's own directory and the directory three levels above the file."""
    package_dir = os.path.dirname(os.path.abspath(__file__))
    repo_root = os.path.dirname(os.path.dirname(package_dir))
    return package_dir, repo_root


def _search_cwd():
    return os.environ.get(_CWD_SEARCH_ENV) == "1"


def _lumo_candidates():
    package_dir, repo_root = _anchors()
    candidates = []
    if _search_cwd():
        for kind in ("release", "debug"):
            candidates.append(_LUMO_BUILD.format(kind))
        for kind in ("release", "debug"):
            candidates.append("./" + _LUMO_BUILD.format(kind))
    for kind in ("release", "debug"):
        candidates.append(os.path.join(repo_root, _LUMO_BUILD.format(kind)))
    candidates.append(os.path.join(package_dir, "lumo.duckdb_extension"))
    return candidates


def load_lumo_extension(model):
    """Load lumo into ``model.con``; True on success. Each outcome is printed, never raised."""
    if _running_under_pyodide():
        from .model_connection_pyodide import load_lumo_extension_pyodide

        result = load_lumo_extension_pyodide(model)
        if result:
            _post_load_lumo_extension(model)
        return result

    from ._native import expose_duckdb_symbols

    # lumo resolves DuckDB's symbols from the process; without this its LOAD fails with "undefined symbol".
    expose_duckdb_symbols()
    result = _load_first_build(model, _lumo_candidates(), "LUMO")
    if not result:
        try:
            model.con.execute("LOAD lumo;")
            result = True
        except Exception as exc:
            reraise_interrupt()
            print("Error loading lumo: " + str(exc))
    if result:
        _post_load_lumo_extension(model)
    return result


def _load_first_build(model, candidates, label):
    """LOAD the first candidate file that exists and loads; whether one did."""
    for candidate in candidates:
        path = os.path.abspath(candidate)
        if not os.path.exists(path):
            continue
        try:
            model.con.execute("LOAD " + sql_string_literal(path) + ";")
        except Exception as exc:
            reraise_interrupt()
            print("Error loading " + path + ": " + str(exc))
            continue
        print("LOADED " + label + " FROM: " + path)
        model.__dict__["_loaded_" + label.lower() + "_path"] = path
        return True
    return False


def _tabfm_candidates():
    package_dir, repo_root = _anchors()
    candidates = []
    if _search_cwd():
        candidates += [_TABFM_BUILD, "./" + _TABFM_BUILD]
    candidates.append(os.path.join(repo_root, _TABFM_BUILD))
    candidates.append(os.path.join(package_dir, "anofox_tabfm.duckdb_extension"))
    return candidates


def _verify_community_signature(model, name):
    """Load the installed extension once in a separate instance that enforces signatures.

    The model's connection allows unsigned extensions, so it would load a tampered download without complaint.
    """
    import duckdb

    config = {}
    try:
        directory = model.con.execute("SELECT current_setting('extension_directory')").fetchone()[0]
    except Exception:
        reraise_interrupt()
        directory = None
    if directory:
        config["extension_directory"] = directory
    checker = duckdb.connect(":memory:", config=config)
    try:
        checker.execute("LOAD " + name + ";")
    finally:
        checker.close()


def load_anofox_tabfm_extension(model):
    """Load the anofox_tabfm extension into ``model.con``: a local build, else the signed community build."""
    if _load_first_build(model, _tabfm_candidates(), "ANOFOX_TABFM"):
        return True
    try:
        model.con.execute("INSTALL anofox_tabfm FROM community;")
        _verify_community_signature(model, "anofox_tabfm")
        model.con.execute("LOAD anofox_tabfm;")
    except Exception as exc:
        reraise_interrupt()
        print(
            "Error loading anofox_tabfm (needed for TabICL predictive reasoning): " + str(exc)
            + " Build the extension locally, or check network access to DuckDB's community extension repository."
        )
        return False
    print("LOADED ANOFOX_TABFM FROM: community extension repository")
    return True
