"""Validation and restricted execution of generated Dovra code.

Generated code is outside input, and so is the data that reaches its prompt. It is parsed and checked against an
allow-list before anything runs: only the statements and expressions that a query needs (assignment to plain local
names, conditions, loops, calls, comprehensions, literals), no definitions, imports, exception handling, context
managers, pattern matching or scope declarations, no assignment to attributes or items, and no underscore names.
It is then compiled so that every attribute read, item read and iteration passes a run-time guard that admits only
allow-listed (kind of object, name) pairs (see `guards`), and run against a namespace that holds only the
query-building surface.

The in-process executor shares the caller's process and connection: it is a convenience with a best-effort time
limit, not a security boundary. The isolated executor is the boundary: a spawned child rebuilds the model over a
read-only connection with external access off, then drops what it cannot need (see `lockdown`: no new processes or
programs, no sockets, no file writes, hard limits) before the code runs; the parent reads the child's reply with a
deadline and a size cap and decodes it as plain data (never unpickled).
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
import re
import signal
import struct
import threading
import time
from ..interrupts import reraise_interrupt


class SandboxViolation(Exception):
    """Generated code was rejected before it ran."""


class SandboxExecutionError(Exception):
    """Generated code passed validation but failed or was stopped while running."""


# The syntax a query needs; any other node kind is refused with "<Kind> is not allowed at line <n>" and not entered.
_ALLOWED_NODE_TYPES = (
    ast.Module, ast.Expr, ast.Assign, ast.AugAssign, ast.If, ast.For, ast.While, ast.Break, ast.Continue, ast.Pass,
    ast.BoolOp, ast.NamedExpr, ast.BinOp, ast.UnaryOp, ast.IfExp, ast.Dict, ast.Set, ast.ListComp, ast.SetComp,
    ast.DictComp, ast.GeneratorExp, ast.Compare, ast.Call, ast.FormattedValue, ast.JoinedStr, ast.Constant,
    ast.Attribute, ast.Subscript, ast.Starred, ast.Name, ast.List, ast.Tuple, ast.Slice, ast.expr_context,
    ast.boolop, ast.operator, ast.unaryop, ast.cmpop, ast.comprehension, ast.keyword,
)

_FORBIDDEN_CALLS = {
    "__import__", "breakpoint", "compile", "delattr", "dir", "eval", "exec", "exit", "getattr", "globals", "help",
    "input", "locals", "memoryview", "open", "quit", "setattr", "vars",
}

# Names refused at validation whatever they are read from, so that the language model hears about them before
# anything runs. The run-time guard is the allow-list; this list only makes its refusals early and plain.
_FORBIDDEN_ATTRS = {
    "Concept", "Enum", "Property", "Relationship", "Table", "aggregator", "bind_name", "check_requirements",
    "column_name", "con", "data", "define", "directed", "exec_gql", "exec_sql", "extends", "flush_and_evaluate",
    "flush_pending_rules", "format", "format_map", "identify_by", "lookup", "mapped_to", "model", "new",
    "partition_by", "partitions", "path", "prop_obj", "properties", "register_fks", "require", "semiring", "sql_type",
    "table_name", "to_identity", "weighted",
    # query-node fields
    "func_name", "args", "concept_ref", "algo_name", "kwargs", "graph",
    # writers and renderers of frames and arrays
    "to_csv", "to_pickle", "to_parquet", "to_excel", "to_sql", "to_json", "to_feather", "to_hdf", "to_stata",
    "to_latex", "to_html", "to_markdown", "to_xml", "to_clipboard", "to_orc", "to_string", "to_gbq", "tofile",
    "dump", "dumps", "save", "savez", "ctypes", "style", "plot", "hist", "boxplot", "inspect", "recommend_views",
    "to_concept",
    # methods that run another method, or code, named by a string
    "agg", "aggregate", "transform", "apply", "applymap", "map", "pipe", "eval", "query", "resample", "rolling",
    "expanding", "ewm", "mro",
}
_FORBIDDEN_ATTR_PREFIXES = ("gi_", "cr_", "ag_", "f_", "tb_", "co_")


def _attr_forbidden(name):
    return name.startswith("_") or name in _FORBIDDEN_ATTRS or name.startswith(_FORBIDDEN_ATTR_PREFIXES)


class _SafetyVisitor(ast.NodeVisitor):
    def __init__(self):
        self.violations = []
        self.result_is_bare_literal = False

    def _refuse(self, text, node):
        line = getattr(node, "lineno", None)
        self.violations.append(f"{text} is not allowed at line {'?' if line is None else line}")

    def generic_visit(self, node):
        if not isinstance(node, _ALLOWED_NODE_TYPES):
            self._refuse(type(node).__name__, node)
            return
        super().generic_visit(node)

    def visit_Name(self, node):
        if node.id.startswith("_"):
            self._refuse(f"reference to '{node.id}'", node)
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
            self._refuse(f"attribute access '.{node.attr}'", node)
        if not isinstance(node.ctx, ast.Load):
            self._refuse(f"assignment to attribute '.{node.attr}'", node)
        self.generic_visit(node)

    def visit_Subscript(self, node):
        key = node.slice
        if isinstance(key, ast.Constant) and isinstance(key.value, str) and _attr_forbidden(key.value):
            self._refuse(f"subscript access ['{key.value}']", node)
        if not isinstance(node.ctx, ast.Load):
            self._refuse("assignment to an item", node)
        self.generic_visit(node)

    def visit_Call(self, node):
        func = node.func
        if isinstance(func, ast.Name) and func.id in _FORBIDDEN_CALLS:
            self._refuse(f"call to '{func.id}()'", node)
        if isinstance(func, ast.Attribute) and func.attr in ("format", "format_map"):
            self._refuse(f"call to '.{func.attr}(...)'", node)
        self.generic_visit(node)

    def visit_comprehension(self, node):
        if node.is_async:
            self._refuse("async comprehension", node.target)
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


class _Deadline:
    """The in-process time limit.

    When it falls, a watchdog thread interrupts the model's connection, and goes on interrupting it until the run has
    ended: DuckDB forgets an interrupt that reaches a connection between two statements, so one sent just before a
    statement starts would otherwise be lost and leave that statement running with the caller's connection. In the
    main thread the alarm signal also stops plain Python; it is re-armed should anything swallow its error, and a
    host's own pending alarm is re-armed with its remaining time when the guard ends."""

    _REPEAT_SECONDS = 0.02

    def __init__(self, timeout_seconds, interrupt=None):
        self._seconds = timeout_seconds
        self._interrupt = interrupt
        self.expired = threading.Event()
        self._ended = threading.Event()
        self._watchdog = None
        self._alarm = (timeout_seconds is not None and hasattr(signal, "SIGALRM") and hasattr(signal, "setitimer")
                       and threading.current_thread() is threading.main_thread())
        self._previous_handler = None
        self._host_timer = (0.0, 0.0)
        self._started = None

    def message(self):
        return f"generated query did not finish within {self._seconds}s"

    def _stop_statements(self):
        if self._interrupt is not None:
            try:
                self._interrupt()
            except Exception:
                reraise_interrupt()
                pass  # a closed connection has nothing left to stop

    def _watch(self):
        if self._ended.wait(self._seconds):
            return
        self.expired.set()
        while True:
            self._stop_statements()
            if self._ended.wait(self._REPEAT_SECONDS):
                return

    def _on_alarm(self, signum, frame):
        self.expired.set()
        # The statement running now, if any, is stopped before the error unwinds through it.
        self._stop_statements()
        signal.setitimer(signal.ITIMER_REAL, 1.0)
        raise SandboxExecutionError(self.message())

    def __enter__(self):
        if self._seconds is None:
            return self
        self._started = time.monotonic()
        if self._alarm:
            try:
                self._previous_handler = signal.signal(signal.SIGALRM, self._on_alarm)
                self._host_timer = signal.setitimer(signal.ITIMER_REAL, max(float(self._seconds), 0.001))
            except ValueError:
                self._alarm = False
        if self._interrupt is not None:
            self._watchdog = threading.Thread(target=self._watch, name="dovra-nlq-deadline", daemon=True)
            self._watchdog.start()
        return self

    def __exit__(self, exc_type, exc, tb):
        self._ended.set()
        if self._watchdog is not None:
            self._watchdog.join()
        if self._alarm:
            signal.setitimer(signal.ITIMER_REAL, 0)
            if self._previous_handler is not None:
                signal.signal(signal.SIGALRM, self._previous_handler)
            host_delay, host_interval = self._host_timer
            if host_delay:
                remaining = host_delay - (time.monotonic() - self._started)
                signal.setitimer(signal.ITIMER_REAL, max(remaining, 0.001), host_interval)
        return False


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


def _restricted_python():
    try:
        from RestrictedPython import compile_restricted_exec
        from RestrictedPython.transformer import RestrictingNodeTransformer
    except ImportError as exc:
        raise ImportError("running generated code requires the 'RestrictedPython' package. Install it with "
                          "`pip install dovra-duckdb[nlq]`.") from exc
    return compile_restricted_exec, RestrictingNodeTransformer


_GUARDING_POLICY = None


def _guarding_policy():
    """RestrictedPython's transformer, which routes attribute and item reads, iteration and unpacking through the
    run-time guards; names were already checked by the validator, and `print` gets no collector of its own (it is
    simply not in the namespace)."""
    global _GUARDING_POLICY
    if _GUARDING_POLICY is None:
        _, base = _restricted_python()

        class _GuardingTransformer(base):
            def visit_Name(self, node):
                return self.node_contents_visit(node)

            def visit_Module(self, node):
                return self.node_contents_visit(node)

        _GUARDING_POLICY = _GuardingTransformer
    return _GUARDING_POLICY


def _compile_guarded(tree):
    """The validated tree compiled with every attribute read, item read and iteration routed through the guards."""
    compile_restricted_exec, _ = _restricted_python()
    compiled = compile_restricted_exec(tree, filename="<nlq-generated>", policy=_guarding_policy())
    if compiled.errors or compiled.code is None:
        raise SandboxViolation("; ".join(compiled.errors) or "generated code could not be compiled")
    return compiled.code


def _guard_names(model):
    from .guards import Guards

    members = set()
    for concept in model.concept_index.values():
        members.update(str(name) for name in (vars(concept).get("properties") or {}))
    return Guards(members).names()


class _ConceptSnapshot:
    """The caller's concepts as they were before a run: their attributes, and a copy of every container among them
    (members, aliases, caches). A run can add to them only by reading a name (a member declared on first use, a
    name in another case, an identity made up for a keyed entity); `restore` puts every concept back exactly as it
    was, whatever way the run ended."""

    def __init__(self, model):
        self._saved = {key: (concept, dict(vars(concept)), {name: _copy_container(value)
                                                             for name, value in vars(concept).items()
                                                             if isinstance(value, (dict, list, set))})
                       for key, concept in model.concept_index.items()}

    def added_members(self):
        added = []
        for key, (concept, _attrs, containers) in self._saved.items():
            new = set(concept.properties) - set(containers.get("properties", ()))
            if new:
                added.append(f"{key}.{{{', '.join(sorted(str(name) for name in new))}}}")
        return added

    def renamed(self):
        return [f"{key} -> {concept._concept_name}" for key, (concept, attrs, _) in self._saved.items()
                if vars(concept).get("_concept_name") != attrs.get("_concept_name")]

    def restore(self):
        for concept, attrs, containers in self._saved.values():
            live = vars(concept)
            for name in [name for name in live if name not in attrs]:
                del live[name]
            live.update(attrs)
            for name, saved in containers.items():
                container = attrs[name]
                if isinstance(container, list):
                    container[:] = saved
                else:
                    container.clear()
                    container.update(saved)


def _copy_container(value):
    return list(value) if isinstance(value, list) else type(value)(value) if isinstance(value, set) else dict(value)


def _connection_interrupt(model):
    """The model's raw connection's interrupt, or None when the model has no connection to stop."""
    con = getattr(model, "__dict__", {}).get("con")
    raw = getattr(con, "__dict__", {}).get("_con", con)
    return getattr(raw, "interrupt", None)


def execute_dovra_code(model, code, timeout_seconds=30, graphs=None):
    """Validates and runs generated code against `model`; returns what it assigned to `result`, once that passes the
    result rule (`check_result`). The caller's concepts are left exactly as they were, whichever way the run ends."""
    from ..query import get_active_model, set_active_model

    tree = validate_generated_code(code)
    compiled = _compile_guarded(tree)
    namespace = build_restricted_namespace(model, graphs=graphs)
    namespace.update(_guard_names(model))
    snapshot = _ConceptSnapshot(model)
    try:
        previous_active_model = get_active_model()
    except ValueError:
        previous_active_model = None
    set_active_model(model)
    deadline = _Deadline(timeout_seconds, _connection_interrupt(model))
    try:
        try:
            with deadline, _MemoryGuard(_memory_headroom_bytes()):
                exec(compiled, namespace, namespace)
        except Exception as exc:
            # A statement stopped by the limit fails with DuckDB's own error; the caller hears of the limit.
            if deadline.expired.is_set() and not isinstance(exc, SandboxExecutionError):
                raise SandboxExecutionError(deadline.message()) from exc
            raise
        added, renamed = snapshot.added_members(), snapshot.renamed()
    finally:
        snapshot.restore()
        if previous_active_model is not None:
            set_active_model(previous_active_model)
    if added:
        raise SandboxExecutionError(
            "generated code referenced propert(y/ies) not declared in the schema: " + "; ".join(added)
            + ". Only reference names shown in the schema.")
    if renamed:
        raise SandboxExecutionError(
            "generated code changed a concept's identity: " + "; ".join(renamed)
            + ". Only reference concepts by the names shown in the schema.")
    if "result" not in namespace:
        raise SandboxExecutionError(
            "generated code must assign its final, materialized answer to a variable named 'result' (e.g. "
            "`result = select(...).where(...).to_dict()`)")
    result = namespace["result"]
    check_result(result)
    return result


# --- the child's reply: plain data only ------------------------------------------------------------------------

# What a run may return, on both roads alike: plain data only, nested at most this deep and holding at most
# DOVRA_NLQ_MAX_RESULT_VALUES values (every scalar, container and frame cell counts). The isolated road's parent
# holds the child's reply to the same bounds before it builds anything from it.
_MAX_RESULT_DEPTH = 64
_PLAIN_SCALARS = (type(None), bool, str, int, float, _dt.datetime, _dt.date, _dt.time, _dt.timedelta, decimal.Decimal,
                  bytes, bytearray)
_PLAIN_CONTAINERS = (list, tuple, dict, set, frozenset)
_PLAIN_RULE = ("a run's result must be plain data: None, Booleans, numbers, text, bytes, dates and times, decimals, "
               "and lists, tuples, sets, dicts and data frames of them (build it with .to_dict() or .to_df())")


def _max_result_values():
    try:
        return int(os.environ.get("DOVRA_NLQ_MAX_RESULT_VALUES", "5000000"))
    except ValueError:
        return 5_000_000


class _ResultBudget:
    def __init__(self):
        self.limit = _max_result_values()
        self.used = 0

    def take(self, count=1):
        self.used += count
        if self.used > self.limit:
            raise SandboxExecutionError(f"the result holds more than {self.limit} values (the limit is set by "
                                        "DOVRA_NLQ_MAX_RESULT_VALUES); return fewer rows, e.g. with top(...)")


def _too_deep():
    return SandboxExecutionError(f"the result nests more than {_MAX_RESULT_DEPTH} levels deep")


def _not_plain(value):
    return SandboxExecutionError(f"a result of type {type(value).__name__} cannot be returned: {_PLAIN_RULE}")


def _pandas_and_numpy():
    import numpy as np
    import pandas as pd

    return pd, np


def check_result(value):
    """Refuses, with SandboxExecutionError, a result that breaks the result rule; both roads apply it to what a run
    assigned to `result` before handing it out. Cells of a frame's typed columns are plain by their type; only its
    object columns are walked."""
    budget = _ResultBudget()
    budget.take()
    pd, np = _pandas_and_numpy()
    stack = [(value, 0)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, _PLAIN_SCALARS) or item is pd.NA or item is pd.NaT \
                or isinstance(item, (np.generic, pd.Timestamp, pd.Timedelta)):
            continue
        if depth >= _MAX_RESULT_DEPTH:
            raise _too_deep()
        # A container's items are counted before any is looked at, so a huge one is refused at once.
        if isinstance(item, pd.DataFrame):
            budget.take(item.size)
            for column in range(item.shape[1]):
                cells = item.iloc[:, column]
                if cells.dtype == object:
                    stack.extend((cell, depth + 1) for cell in cells.tolist())
        elif type(item) is dict:
            budget.take(2 * len(item))
            stack.extend((part, depth + 1) for pair in item.items() for part in pair)
        elif type(item) in _PLAIN_CONTAINERS:
            budget.take(len(item))
            stack.extend((part, depth + 1) for part in item)
        else:
            raise _not_plain(item)


def _to_wire(value, depth=0):
    """A JSON-able form of a query result that passed `check_result`; anything else is refused all the same."""
    if depth > _MAX_RESULT_DEPTH:
        raise _too_deep()
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return value if abs(value) < 2 ** 53 else {"$t": "int", "v": str(value)}
    if isinstance(value, float):
        return value if math.isfinite(value) else {"$t": "float", "v": repr(value)}
    pd, np = _pandas_and_numpy()
    if value is pd.NA or value is pd.NaT:
        return None
    if isinstance(value, pd.DataFrame):
        return {"$t": "frame", "columns": [str(c) for c in value.columns],
                "rows": [[_to_wire(v, depth + 1) for v in row] for row in value.itertuples(index=False)]}
    if isinstance(value, pd.Timedelta):
        value = value.to_pytimedelta()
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
    raise _not_plain(value)


def _from_wire(value, depth=0):
    if depth > _MAX_RESULT_DEPTH:
        raise _too_deep()
    if isinstance(value, list):
        return [_from_wire(v, depth + 1) for v in value]
    if not isinstance(value, dict):
        return value
    tag, payload = value.get("$t"), value.get("v")
    if tag == "dict":
        return {_hashable(_from_wire(k, depth + 1)): _from_wire(v, depth + 1) for k, v in payload}
    if tag == "tuple":
        return tuple(_from_wire(v, depth + 1) for v in payload)
    if tag == "set":
        return {_hashable(_from_wire(v, depth + 1)) for v in payload}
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

        return pd.DataFrame([[_from_wire(v, depth + 1) for v in row] for row in value["rows"]],
                            columns=value["columns"])
    raise ValueError("malformed reply from the isolated run")


def _hashable(value):
    if isinstance(value, (list, dict, set)):
        raise ValueError("malformed reply from the isolated run")
    return value


_JSON_STRING = re.compile(rb'"(?:[^"\\]|\\.)*"')


def _reply_values_within_budget(raw):
    """Refuses a reply that would build more values than a result may hold, before anything is built from it: every
    value on the wire but the first opens a container or follows a comma (strings are set aside first, so their text
    does not count). The wire form spends a few values of its own on each tagged container, so the bound is
    generous by that much."""
    bare = _JSON_STRING.sub(b'""', raw)
    values = bare.count(b"[") + bare.count(b"{") + bare.count(b",")
    limit = 4 * _max_result_values()
    if values > limit:
        raise SandboxExecutionError(f"the result holds more than {_max_result_values()} values (the limit is set by "
                                    "DOVRA_NLQ_MAX_RESULT_VALUES); return fewer rows, e.g. with top(...)")


def _child_memory_bytes():
    """The child's address-space cap (DOVRA_NLQ_CHILD_MEMORY_MB, default 4096)."""
    try:
        return int(os.environ.get("DOVRA_NLQ_CHILD_MEMORY_MB", "4096")) * 1024 * 1024
    except ValueError:
        return 4096 * 1024 * 1024


# The reply on the pipe: an 8-byte big-endian length, then that many bytes of JSON.
_HEADER = struct.Struct(">Q")


def _send(conn, status, payload):
    data = json.dumps([status, payload]).encode("utf-8")
    view = memoryview(_HEADER.pack(len(data)) + data)
    fd = conn.fileno()
    while view:
        view = view[os.write(fd, view):]


def _isolated_worker(db_path, rebuild_model_fn, code, conn, rebuild_graphs_fn=None):
    """The child: rebuilds the model over its own read-only connection, drops its rights and runs the code;
    reports through `conn`."""
    try:
        # Standard output belongs to the caller (the command line prints its JSON there): whatever the extension
        # loader or the user's modules print in the child goes to standard error.
        os.dup2(2, 1)
        import duckdb

        from ..durable_schema import connect

        try:
            # As the model opens it: a log that a crash left and a plain connection cannot replay is folded first.
            connection = connect(db_path, {"allow_unsigned_extensions": "true", "access_mode": "READ_ONLY"})
        except duckdb.IOException as exc:
            if "lock" not in str(exc).lower():
                raise
            raise RuntimeError(
                f"the database file {db_path!r} is held open for writing by another process, so the isolated run "
                "cannot open it; open the model's database read-only (or close it) before asking with a db_path "
                f"({exc})") from None
        model = rebuild_model_fn(connection)
        graphs = rebuild_graphs_fn(model) if rebuild_graphs_fn is not None else None
        if graphs is not None:
            _open_graph_library(connection)
        # The model is built: from here on the run needs no files, no extensions, no network and no new processes.
        connection.execute("SET enable_external_access = false")
        connection.execute("SET lock_configuration = true")
        from .lockdown import lock_down

        lock_down(_child_memory_bytes())
        result = execute_dovra_code(model, code, graphs=graphs)
        _send(conn, "ok", _to_wire(result))
    except SandboxViolation as exc:
        _send(conn, "violation", str(exc))
    except SandboxExecutionError as exc:
        _send(conn, "execution_error", str(exc))
    except Exception as exc:
        reraise_interrupt()
        try:
            _send(conn, "error", f"{type(exc).__name__}: {exc}")
        except Exception:
            reraise_interrupt()
            pass
    finally:
        conn.close()


def _open_graph_library(connection):
    """Opens NetworKit in the child while files may still be opened: lumo opens it at the first algorithm that needs
    it (betweenness, diameter, ...), which it refuses once external access is off. A run on a one-node graph does
    that; without NetworKit the algorithm that needs it reports why when it is asked."""
    import duckdb

    try:
        connection.execute("SELECT lumo_graph_run('is_acyclic', 1, [], true, [], 0)").fetchall()
    except duckdb.Error:
        pass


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


class _NoReply(Exception):
    """The child sent no complete reply: it ended (`timed_out` false) or the deadline passed (true)."""

    def __init__(self, timed_out):
        super().__init__()
        self.timed_out = timed_out


def _read_exactly(conn, size, deadline):
    chunks, remaining = [], size
    while remaining:
        wait = None if deadline is None else deadline - time.monotonic()
        if wait is not None and (wait <= 0 or not conn.poll(wait)):
            raise _NoReply(timed_out=True)
        chunk = os.read(conn.fileno(), min(remaining, 1 << 20))
        if not chunk:
            raise _NoReply(timed_out=False)
        chunks.append(chunk)
        remaining -= len(chunk)
    return b"".join(chunks)


def _read_reply(conn, timeout_seconds):
    """The child's raw reply, read with one deadline for the whole message and a cap on its size."""
    deadline = None if timeout_seconds is None else time.monotonic() + timeout_seconds
    (size,) = _HEADER.unpack(_read_exactly(conn, _HEADER.size, deadline))
    if size > _MAX_REPLY_BYTES:
        raise ValueError(f"the isolated run's reply ({size} bytes) is larger than the {_MAX_REPLY_BYTES}-byte cap")
    return _read_exactly(conn, size, deadline)


def _decode_reply(raw):
    """(status, payload) from the child's bytes; the payload of a failure is always text."""
    _reply_values_within_budget(raw)
    status, payload = json.loads(raw.decode("utf-8"))
    if status == "ok":
        return status, _from_wire(payload)
    if status in ("violation", "execution_error", "error") and isinstance(payload, str):
        return status, payload
    raise ValueError("unknown status")


def execute_dovra_code_isolated(db_path, rebuild_model_fn, code, timeout_seconds=30, rebuild_graphs_fn=None):
    """Runs generated code in a spawned child over a read-only connection to `db_path`; returns `result`."""
    validate_generated_code(code)
    context = multiprocessing.get_context("spawn")
    parent_end, child_end = context.Pipe(duplex=True)
    process = context.Process(target=_isolated_worker,
                              args=(db_path, rebuild_model_fn, code, child_end, rebuild_graphs_fn))
    try:
        process.start()
        child_end.close()
        try:
            status, payload = _decode_reply(_read_reply(parent_end, timeout_seconds))
        except _NoReply as missing:
            if not missing.timed_out:
                process.join(5)  # the child closed its end: let it finish, so that its own exit code is reported
            timed_out = missing.timed_out and process.is_alive()
            _terminate_isolated_process(process)
            if timed_out:
                raise SandboxExecutionError(
                    f"isolated query did not finish within {timeout_seconds}s and was terminated") from None
            raise SandboxExecutionError(
                f"isolated worker process ended unexpectedly (exit code {process.exitcode}) without a result") from None
        except SandboxExecutionError as exc:
            status, payload = "execution_error", str(exc)  # the result rule, held to the reply as the child holds it
        except Exception as exc:
            # One catch-all: whatever the bytes are (deep nesting, huge numbers, wrong shapes, too many of them),
            # they become an error reply, never an exception of their own.
            reraise_interrupt()
            status, payload = "error", f"{type(exc).__name__}: malformed reply from the isolated run ({str(exc)[:200]})"
    finally:
        parent_end.close()
        child_end.close()
        if process.pid is not None:
            _terminate_isolated_process(process)
    if status == "ok":
        return payload
    if status == "violation":
        raise SandboxViolation(payload)
    raise SandboxExecutionError(payload)
