"""Validation and restricted execution of generated Dovra code.

Generated code is outside input. It is parsed and checked before anything runs (no imports, definitions, underscore
names, introspection attributes, file writers or model internals), then run against a namespace that holds only the
query-building surface. The in-process executor adds a best-effort time limit and memory headroom; the isolated
executor runs the code in a spawned child over a read-only connection with external access switched off, hard
limits, and a reply that the parent decodes as plain data (never unpickled).
"""
import ast
import base64
import builtins
import datetime as _dt
import decimal
import json
import math
import multiprocessing
import os
import signal
import threading


class SandboxViolation(Exception):
    """Generated code was rejected before it ran."""


class SandboxExecutionError(Exception):
    """Generated code passed validation but failed or was stopped while running."""


_FORBIDDEN_NODE_TYPES = (ast.Import, ast.ImportFrom, ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Lambda,
                         ast.Global, ast.Nonlocal, ast.Delete)

_FORBIDDEN_CALLS = {
    "__import__", "breakpoint", "compile", "delattr", "dir", "eval", "exec", "exit", "getattr", "globals", "help",
    "input", "locals", "memoryview", "open", "quit", "setattr", "vars",
}

_FORBIDDEN_ATTRS = {
    "Concept", "Enum", "Property", "Relationship", "Table", "aggregator", "bind_name", "check_requirements",
    "column_name", "con", "data", "define", "directed", "exec_gql", "exec_sql", "extends", "flush_and_evaluate",
    "flush_pending_rules", "format", "format_map", "identify_by", "lookup", "mapped_to", "model", "new",
    "partition_by", "partitions", "path", "prop_obj", "properties", "register_fks", "require", "semiring", "sql_type",
    "table_name", "to_identity", "weighted",
}

# Result frames and arrays can write files, and generators, coroutines, frames, tracebacks and code objects lead back
# to the real built-ins; neither has any place in a query.
_FORBIDDEN_WRITERS = {
    "to_csv", "to_pickle", "to_parquet", "to_excel", "to_sql", "to_json", "to_feather", "to_hdf", "to_stata",
    "to_latex", "to_html", "to_markdown", "to_xml", "to_clipboard", "to_orc", "to_string", "to_gbq", "tofile",
    "dump", "dumps", "save", "savez", "ctypes", "eval", "query", "pipe", "apply", "applymap", "style", "plot",
}
_FORBIDDEN_ATTR_PREFIXES = ("gi_", "cr_", "ag_", "f_", "tb_", "co_")


def _attr_forbidden(name):
    return (name.startswith("_") or name in _FORBIDDEN_ATTRS or name in _FORBIDDEN_WRITERS
            or name.startswith(_FORBIDDEN_ATTR_PREFIXES))


class _SafetyVisitor(ast.NodeVisitor):
    def __init__(self):
        self.violations = []
        self.result_is_bare_literal = False

    def generic_visit(self, node):
        if isinstance(node, _FORBIDDEN_NODE_TYPES):
            line = getattr(node, "lineno", None)
            self.violations.append(f"{type(node).__name__} is not allowed at line {'?' if line is None else line}")
            return
        super().generic_visit(node)

    def visit_Name(self, node):
        if node.id.startswith("_"):
            self.violations.append(f"reference to '{node.id}' is not allowed at line {node.lineno}")
        self.generic_visit(node)

    @staticmethod
    def _is_bare_literal(node):
        if isinstance(node, ast.Constant):
            return True
        if isinstance(node, (ast.List, ast.Tuple, ast.Set)):
            return all(_SafetyVisitor._is_bare_literal(e) for e in node.elts)
        if isinstance(node, ast.Dict):
            return all((k is None or _SafetyVisitor._is_bare_literal(k)) and _SafetyVisitor._is_bare_literal(v)
                       for k, v in zip(node.keys, node.values))
        return False

    def visit_Assign(self, node):
        if any(isinstance(t, ast.Name) and t.id == "result" for t in node.targets):
            self.result_is_bare_literal = self._is_bare_literal(node.value)
        self.generic_visit(node)

    def visit_Attribute(self, node):
        if _attr_forbidden(node.attr):
            self.violations.append(f"attribute access '.{node.attr}' is not allowed at line {node.lineno}")
        self.generic_visit(node)

    def visit_Subscript(self, node):
        key = node.slice
        if isinstance(key, ast.Constant) and isinstance(key.value, str) and _attr_forbidden(key.value):
            self.violations.append(f"subscript access ['{key.value}'] is not allowed at line {node.lineno}")
        self.generic_visit(node)

    def visit_Call(self, node):
        func = node.func
        if isinstance(func, ast.Name) and func.id in _FORBIDDEN_CALLS:
            self.violations.append(f"call to '{func.id}()' is not allowed at line {node.lineno}")
        if isinstance(func, ast.Attribute) and func.attr in ("format", "format_map"):
            self.violations.append(f"call to '.{func.attr}(...)' is not allowed at line {node.lineno}")
        self.generic_visit(node)


def validate_generated_code(code: str) -> ast.Module:
    """The parsed module when `code` stays inside the surface generated code may use; SandboxViolation otherwise."""
    try:
        tree = ast.parse(code, mode="exec")
    except SyntaxError as exc:
        raise SandboxViolation(f"generated code is not valid Python: {exc}") from exc
    visitor = _SafetyVisitor()
    visitor.visit(tree)
    if visitor.violations:
        raise SandboxViolation("; ".join(visitor.violations))
    if visitor.result_is_bare_literal:
        raise SandboxViolation(
            "'result' is assigned a bare literal value, not the output of a real query -- this looks like a guess at "
            "what the answer might be, not a computed one. Build the answer with real calls, e.g. "
            "`result = select(...).where(...).to_dict()`.")
    return tree


# --- the restricted namespace ----------------------------------------------------------------------------------

_SAFE_BUILTINS = {name: getattr(builtins, name)
                  for name in ("len", "range", "list", "dict", "tuple", "set", "str", "int", "float", "bool",
                               "sorted", "enumerate", "zip", "True", "False", "None")}

_TOP_LEVEL_DSL_NAMES = ("select", "where", "not_", "not_sql", "union", "intersect", "except_", "alias", "distinct",
                        "count", "sum", "min", "max", "avg", "per", "exists", "not_exists")
_PRIMITIVE_TYPE_NAMES = ("Float", "Integer", "String", "Boolean", "Date", "DateTime")
_DATETIME_NAMES = ("date", "datetime", "year", "month", "day", "days", "hours", "minutes", "seconds", "milliseconds",
                   "microseconds", "weeks", "months", "years", "now", "current_date", "current_time", "date_trunc",
                   "date_diff", "age", "epoch", "strftime", "strptime")
_MATH_NAMES = ("clip", "round", "floor", "ceil", "abs", "sqrt", "pow", "exp", "sin", "cos", "tan", "asin", "acos",
               "atan", "sinh", "cosh", "tanh", "factorial", "isnan", "isinf", "log", "maximum", "minimum", "modulo",
               "coalesce", "haversine", "isclose", "ln", "log10", "log2", "radians", "degrees", "pi", "sign", "acosh",
               "asinh", "atanh", "random", "cbrt", "cot", "acot", "coth", "acoth", "gamma", "lgamma", "urand",
               "bitwise_and", "bitwise_or", "bitwise_xor", "bitwise_not", "bitwise_shift_left",
               "bitwise_shift_right", "least", "greatest")
_STRINGS_NAMES = ("concat", "length", "lower", "upper", "strip", "join", "replace", "like", "startswith", "endswith",
                  "split_part", "contains", "substring", "levenshtein", "split", "regex_match", "soundex", "instr",
                  "left", "right", "lpad", "rpad", "trim", "ltrim", "rtrim", "reverse", "repeat", "ascii", "chr",
                  "ilike", "glob", "md5", "sha256")


def _aggregate_names():
    from ..std import aggregates

    return ("per",) + tuple(aggregates.PUBLIC_NAMES)


def _numbers_names():
    from ..std import numbers

    return tuple(numbers.PUBLIC_NAMES)


def build_restricted_namespace(model, graphs=None):
    """The only names generated code can see: a few safe built-ins, the query-building surface, the primitive types,
    the standard library's scalar functions, the model's concepts and the caller's graphs."""
    import dovra_duckdb as root
    from ..std import aggregates, datetime as std_datetime, math as std_math, numbers as std_numbers
    from ..std import strings as std_strings
    from ..types import Type
    from ..union_query import UnionQuery

    ns = {"__builtins__": dict(_SAFE_BUILTINS)}
    for name in _TOP_LEVEL_DSL_NAMES:
        ns[name] = getattr(root, name)
    for name in _PRIMITIVE_TYPE_NAMES:
        original = getattr(root, name)
        ns[name] = Type(original.name, original.sql_type)
    ns["UnionQuery"] = UnionQuery
    ns["union_all"] = root.concat
    for names, module in ((_aggregate_names(), aggregates), (_DATETIME_NAMES, std_datetime),
                          (_MATH_NAMES, std_math), (_STRINGS_NAMES, std_strings), (_numbers_names(), std_numbers)):
        for name in names:
            if hasattr(module, name):
                ns[name] = getattr(module, name)
    for key, concept in model.concept_index.items():
        ns[key] = concept
    for key, graph in (graphs or {}).items():
        ns[key] = graph
    return ns


class _AlarmTimeout:
    """A best-effort time limit through the alarm signal (main thread only). A host's own pending alarm is re-armed
    with its remaining time when the guard ends."""

    def __init__(self, timeout_seconds):
        self._seconds = timeout_seconds
        self._supported = timeout_seconds is not None and hasattr(signal, "SIGALRM") and hasattr(signal, "alarm")
        self._previous_handler = None
        self._host_alarm = 0
        self._started = None

    def _on_alarm(self, signum, frame):
        raise SandboxExecutionError(f"generated query did not finish within {self._seconds}s")

    def __enter__(self):
        if not self._supported:
            return self
        try:
            self._previous_handler = signal.signal(signal.SIGALRM, self._on_alarm)
            self._started = _monotonic()
            self._host_alarm = signal.alarm(max(int(self._seconds), 1))
        except ValueError:
            self._supported = False
        return self

    def __exit__(self, exc_type, exc, tb):
        if self._supported:
            signal.alarm(0)
            if self._previous_handler is not None:
                signal.signal(signal.SIGALRM, self._previous_handler)
            if self._host_alarm:
                remaining = self._host_alarm - int(_monotonic() - self._started)
                signal.alarm(max(remaining, 1))
        return False


def _monotonic():
    import time

    return time.monotonic()


def _memory_headroom_bytes():
    """How much address space generated code may add to the process (DOVRA_NLQ_MEMORY_HEADROOM_MB, default 2048)."""
    try:
        return int(os.environ.get("DOVRA_NLQ_MEMORY_HEADROOM_MB", "2048")) * 1024 * 1024
    except ValueError:
        return 2048 * 1024 * 1024


class _MemoryGuard:
    """Caps the process's address space at its current size plus a headroom while generated code runs, so a huge
    allocation fails with MemoryError instead of exhausting the host. Main thread only, where the platform has it."""

    def __init__(self, headroom):
        self._headroom = headroom
        self._previous = None

    def __enter__(self):
        try:
            import resource
        except ImportError:
            return self
        if threading.current_thread() is not threading.main_thread() or self._headroom is None:
            return self
        try:
            with open("/proc/self/statm") as fh:
                current = int(fh.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        except (OSError, ValueError):
            return self
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        cap = current + self._headroom
        if hard != resource.RLIM_INFINITY:
            cap = min(cap, hard)
        if soft != resource.RLIM_INFINITY and soft <= cap:
            return self
        resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
        self._previous = (soft, hard)
        return self

    def __exit__(self, exc_type, exc, tb):
        if self._previous is not None:
            import resource

            resource.setrlimit(resource.RLIMIT_AS, self._previous)
        return False


def execute_dovra_code(model, code, timeout_seconds=30, graphs=None):
    """Validates and runs generated code against `model`; returns what it assigned to `result`."""
    from ..query import get_active_model, set_active_model

    tree = validate_generated_code(code)
    namespace = build_restricted_namespace(model, graphs=graphs)
    concepts = model.concept_index
    known_properties_before = {key: set(concept.properties) for key, concept in concepts.items()}
    concept_names_before = {key: concept._concept_name for key, concept in concepts.items()}
    try:
        previous_active_model = get_active_model()
    except ValueError:
        previous_active_model = None
    set_active_model(model)
    try:
        compiled = compile(tree, "<nlq-generated>", "exec")
        with _AlarmTimeout(timeout_seconds), _MemoryGuard(_memory_headroom_bytes()):
            exec(compiled, namespace, namespace)
    finally:
        if previous_active_model is not None:
            set_active_model(previous_active_model)
    added = []
    for key, concept in model.concept_index.items():
        if key not in known_properties_before:
            continue
        new = set(concept.properties) - known_properties_before[key]
        if new:
            added.append(f"{key}.{{{', '.join(sorted(new))}}}")
            # The run is refused, so what it declared must not outlive it: later schema texts would show phantoms.
            for name in new:
                concept.properties.pop(name, None)
                concept.__dict__.pop(name, None)
    if added:
        raise SandboxExecutionError(
            "generated code referenced propert(y/ies) not declared in the schema: " + "; ".join(added)
            + ". Only reference names shown in the schema.")
    renamed = []
    for key, concept in model.concept_index.items():
        if key in concept_names_before and concept._concept_name != concept_names_before[key]:
            renamed.append(f"{key} -> {concept._concept_name}")
            concept._concept_name = concept_names_before[key]
    if renamed:
        raise SandboxExecutionError(
            "generated code changed a concept's identity: " + "; ".join(renamed)
            + ". Only reference concepts by the names shown in the schema.")
    if "result" not in namespace:
        raise SandboxExecutionError(
            "generated code must assign its final, materialized answer to a variable named 'result' (e.g. "
            "`result = select(...).where(...).to_dict()`)")
    return namespace["result"]


# --- the child's reply: plain data only ------------------------------------------------------------------------

def _to_wire(value, depth=0):
    """A JSON-able form of a query result. Only plain data travels: containers, scalars, dates and times,
    decimals, bytes and frames; anything else is refused."""
    if depth > 64:
        raise TypeError("result nests too deeply to send")
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return value if abs(value) < 2 ** 53 else {"$t": "int", "v": str(value)}
    if isinstance(value, float):
        return value if math.isfinite(value) else {"$t": "float", "v": repr(value)}
    try:
        import numpy as np
        import pandas as pd
    except ImportError:  # pragma: no cover - both are dependencies of the package
        np = pd = None
    if pd is not None:
        if value is pd.NA or value is pd.NaT:
            return None
        if isinstance(value, pd.DataFrame):
            return {"$t": "frame", "columns": [str(c) for c in value.columns],
                    "rows": [[_to_wire(v, depth + 1) for v in row] for row in value.itertuples(index=False)]}
        if isinstance(value, pd.Timestamp):
            value = value.to_pydatetime()
        if isinstance(value, np.generic):
            return _to_wire(value.item(), depth + 1)
    if isinstance(value, _dt.datetime):
        return {"$t": "datetime", "v": value.isoformat()}
    if isinstance(value, _dt.date):
        return {"$t": "date", "v": value.isoformat()}
    if isinstance(value, _dt.time):
        return {"$t": "time", "v": value.isoformat()}
    if isinstance(value, _dt.timedelta):
        return {"$t": "timedelta", "v": [value.days, value.seconds, value.microseconds]}
    if isinstance(value, decimal.Decimal):
        return {"$t": "decimal", "v": str(value)}
    if isinstance(value, (bytes, bytearray)):
        return {"$t": "bytes", "v": base64.b64encode(bytes(value)).decode("ascii")}
    if isinstance(value, (list, tuple)):
        items = [_to_wire(v, depth + 1) for v in value]
        return items if isinstance(value, list) else {"$t": "tuple", "v": items}
    if isinstance(value, dict):
        return {"$t": "dict", "v": [[_to_wire(k, depth + 1), _to_wire(v, depth + 1)] for k, v in value.items()]}
    if isinstance(value, (set, frozenset)):
        return {"$t": "set", "v": [_to_wire(v, depth + 1) for v in value]}
    raise TypeError(f"a result of type {type(value).__name__} cannot be sent back from the isolated run")


def _from_wire(value):
    if isinstance(value, list):
        return [_from_wire(v) for v in value]
    if not isinstance(value, dict):
        return value
    tag, payload = value.get("$t"), value.get("v")
    if tag == "dict":
        return {_hashable(_from_wire(k)): _from_wire(v) for k, v in payload}
    if tag == "tuple":
        return tuple(_from_wire(v) for v in payload)
    if tag == "set":
        return {_hashable(_from_wire(v)) for v in payload}
    if tag == "int":
        return int(payload)
    if tag == "float":
        return float(payload)
    if tag == "datetime":
        return _dt.datetime.fromisoformat(payload)
    if tag == "date":
        return _dt.date.fromisoformat(payload)
    if tag == "time":
        return _dt.time.fromisoformat(payload)
    if tag == "timedelta":
        return _dt.timedelta(days=payload[0], seconds=payload[1], microseconds=payload[2])
    if tag == "decimal":
        return decimal.Decimal(payload)
    if tag == "bytes":
        return base64.b64decode(payload)
    if tag == "frame":
        import pandas as pd

        return pd.DataFrame([[_from_wire(v) for v in row] for row in value["rows"]], columns=value["columns"])
    raise ValueError("malformed reply from the isolated run")


def _hashable(value):
    if isinstance(value, (list, dict, set)):
        raise ValueError("malformed reply from the isolated run")
    return value


def _child_limits():
    """Hard limits for the child: address space (DOVRA_NLQ_CHILD_MEMORY_MB, default 4096), no core files."""
    try:
        import resource
    except ImportError:
        return
    try:
        limit = int(os.environ.get("DOVRA_NLQ_CHILD_MEMORY_MB", "4096")) * 1024 * 1024
    except ValueError:
        limit = 4096 * 1024 * 1024
    for which, value in ((resource.RLIMIT_AS, limit), (resource.RLIMIT_CORE, 0)):
        try:
            soft, hard = resource.getrlimit(which)
            if hard == resource.RLIM_INFINITY or value <= hard:
                resource.setrlimit(which, (value, hard))
        except (ValueError, OSError):
            pass


def _send(conn, status, payload):
    conn.send_bytes(json.dumps([status, payload]).encode("utf-8"))


def _isolated_worker(db_path, rebuild_model_fn, code, conn, rebuild_graphs_fn=None):
    """The child: rebuilds the model over its own read-only connection and runs the code; reports through `conn`."""
    try:
        import duckdb

        try:
            connection = duckdb.connect(db_path, read_only=True, config={"allow_unsigned_extensions": "true"})
        except duckdb.IOException as exc:
            if "lock" not in str(exc).lower():
                raise
            raise RuntimeError(
                f"the database file {db_path!r} is held open for writing by another process, so the isolated run "
                "cannot open it; open the model's database read-only (or close it) before asking with a db_path "
                f"({exc})") from None
        model = rebuild_model_fn(connection)
        graphs = rebuild_graphs_fn(model) if rebuild_graphs_fn is not None else None
        # The model is built: from here on the run needs no files, no extensions and no network.
        connection.execute("SET enable_external_access = false")
        _child_limits()
        result = execute_dovra_code(model, code, graphs=graphs)
        _send(conn, "ok", _to_wire(result))
    except SandboxViolation as exc:
        _send(conn, "violation", str(exc))
    except SandboxExecutionError as exc:
        _send(conn, "execution_error", str(exc))
    except Exception as exc:
        try:
            _send(conn, "error", f"{type(exc).__name__}: {exc}")
        except Exception:
            pass
    finally:
        conn.close()


def _terminate_isolated_process(process):
    if not process.is_alive():
        process.join(5)
        return
    process.terminate()
    process.join(5)
    if process.is_alive():
        process.kill()
        process.join()


_MAX_REPLY_BYTES = 256 * 1024 * 1024


def execute_dovra_code_isolated(db_path, rebuild_model_fn, code, timeout_seconds=30, rebuild_graphs_fn=None):
    """Runs generated code in a spawned child over a read-only connection to `db_path`; returns `result`."""
    validate_generated_code(code)
    context = multiprocessing.get_context("spawn")
    parent_end, child_end = context.Pipe(duplex=True)
    process = context.Process(target=_isolated_worker,
                              args=(db_path, rebuild_model_fn, code, child_end, rebuild_graphs_fn))
    process.start()
    child_end.close()
    got_result, status, payload = False, None, None
    try:
        if parent_end.poll(timeout_seconds):
            try:
                message = json.loads(parent_end.recv_bytes(_MAX_REPLY_BYTES).decode("utf-8"))
                status, payload = message
                if status == "ok":
                    payload = _from_wire(payload)
                got_result = True
            except EOFError:
                pass
            except (ValueError, TypeError, OSError) as exc:
                got_result, status, payload = True, "error", f"{type(exc).__name__}: malformed reply ({exc})"
    finally:
        parent_end.close()
    if not got_result:
        timed_out = process.is_alive()
        _terminate_isolated_process(process)
        if timed_out:
            raise SandboxExecutionError(f"isolated query did not finish within {timeout_seconds}s and was terminated")
        raise SandboxExecutionError(
            f"isolated worker process ended unexpectedly (exit code {process.exitcode}) without a result")
    _terminate_isolated_process(process)
    if status == "ok":
        return payload
    if status == "violation":
        raise SandboxViolation(str(payload))
    raise SandboxExecutionError(str(payload))
