"""The run-time allow-list of generated code: which attributes, items and operations it may reach, by kind of object.

The validator's compile step rewrites every attribute read into `_getattr_(obj, name)`, every item read into
`_getitem_(obj, key)`, every iteration into `_getiter_(obj)` and every augmented assignment into
`_inplacevar_(op, x, y)`; this module supplies those functions. An attribute is reached only when the pair (kind of
object, name) is allowed:
- Dovra query objects (concepts, member references, expressions, queries, graphs): the query-building methods and
  the members that the model declares, and a member must read as another query object (never a raw field, a model, a
  connection or a list the node owns);
- result frames, series and their indexers: a small set of reads; nothing that writes, renders or runs a method
  named by a string (agg, transform, apply, pipe, eval, query and their kin);
- plain values (text, numbers, lists, dicts, dates, decimals): a small set of pure methods.
Everything else (classes, functions, modules, the model, connections, generators) has no attribute at all.
"""
import datetime as _dt
import decimal
import operator
import types

from .schema import _GRAPH_ALGORITHM_METHODS


# Query-building methods of the Dovra surface: queries, expressions, concepts, aggregates, paths and graphs.
DOVRA_METHODS = frozenset({
    "where", "select", "per", "to_df", "to_dict", "alias", "isin", "not_in", "as_bool", "ref", "repeat", "label",
    "star", "plus", "opt", "optional", "pivot", "rollup", "cross_join", "all_paths", "paths", "count", "sum", "min",
    "max", "avg", "name", "Node", "Edge", "leiden",
}) | frozenset(_GRAPH_ALGORITHM_METHODS)

# Reads of result frames and series. Method dispatch by a string name, writers, renderers and plotting are absent.
FRAME_READS = frozenset({
    "columns", "index", "shape", "size", "empty", "dtypes", "dtype", "ndim", "values", "head", "tail", "iloc", "loc",
    "iat", "at", "nlargest", "nsmallest", "sort_values", "sort_index", "reset_index", "drop_duplicates", "unique",
    "nunique", "value_counts", "tolist", "to_list", "to_dict", "to_numpy", "sum", "mean", "min", "max", "count",
    "median", "std", "var", "round", "abs", "idxmax", "idxmin", "isna", "notna", "isnull", "notnull", "dropna",
    "fillna", "isin", "between", "copy", "rename", "items", "iterrows", "itertuples", "keys", "groupby", "first",
    "last", "cumsum", "prod", "any", "all", "describe", "quantile", "rank", "nth", "get_group", "name", "mode",
    "drop", "set_index", "astype", "clip", "diff", "pct_change", "shift", "merge", "explode",
})
# GroupBy results: named reductions only.
GROUPBY_READS = frozenset({
    "sum", "mean", "min", "max", "count", "size", "median", "std", "var", "first", "last", "nunique", "prod",
    "cumsum", "cumcount", "head", "tail", "groups", "ngroups",
})
NUMPY_READS = frozenset({"tolist", "item", "shape", "size", "ndim", "dtype", "sum", "mean", "min", "max", "round"})

_TEXT_METHODS = frozenset({
    "lower", "upper", "strip", "lstrip", "rstrip", "split", "rsplit", "splitlines", "startswith", "endswith",
    "replace", "join", "title", "capitalize", "casefold", "find", "rfind", "index", "rindex", "count", "isdigit",
    "isalpha", "isalnum", "isnumeric", "isspace", "islower", "isupper", "zfill", "ljust", "rjust", "center",
    "partition", "rpartition", "removeprefix", "removesuffix",
})
_NUMBER_METHODS = frozenset({"is_integer", "real", "imag", "conjugate", "bit_length", "as_integer_ratio"})
_DATE_METHODS = frozenset({
    "year", "month", "day", "hour", "minute", "second", "microsecond", "isoformat", "date", "time", "weekday",
    "isoweekday", "isocalendar", "strftime", "days", "seconds", "microseconds", "total_seconds", "timestamp",
    "replace",
})
_VALUE_METHODS = {
    str: _TEXT_METHODS,
    int: _NUMBER_METHODS,
    float: _NUMBER_METHODS,
    bool: _NUMBER_METHODS,
    list: frozenset({"append", "extend", "index", "count", "copy", "insert", "pop", "remove", "reverse", "sort"}),
    tuple: frozenset({"index", "count"}),
    dict: frozenset({"get", "keys", "values", "items", "copy", "update", "setdefault", "pop"}),
    set: frozenset({"add", "union", "intersection", "difference", "symmetric_difference", "issubset", "issuperset",
                    "isdisjoint", "copy", "discard", "update"}),
    frozenset: frozenset({"union", "intersection", "difference", "symmetric_difference", "issubset", "issuperset",
                          "isdisjoint", "copy"}),
    decimal.Decimal: frozenset({"is_nan", "is_finite", "to_integral_value", "quantize", "as_integer_ratio"}),
    _dt.date: _DATE_METHODS,
    _dt.datetime: _DATE_METHODS,
    _dt.time: _DATE_METHODS,
    _dt.timedelta: _DATE_METHODS,
}

# Items may be read from these plain containers (and from frames, series, arrays and query objects).
_ITEM_CONTAINERS = (str, list, tuple, dict, range, bytes)

_QUERY_TYPES = None


def _query_types():
    """The classes of Dovra query objects, found once (a lazy import keeps the package's import order)."""
    global _QUERY_TYPES
    if _QUERY_TYPES is None:
        from ..expression import _ExpressionOperators
        from ..path import PathPattern
        from ..query import Query
        from ..reasoners.graph.graph import Graph
        from ..reasoners.graph.graph_proxies import GraphEdgeProxy, GraphNodeProxy
        from ..rpq import Pattern, RpqQuery
        from ..std.aggregates import PerBuilder, SortKey
        from ..types import Type
        from ..union_query import UnionQuery

        _QUERY_TYPES = (_ExpressionOperators, Query, UnionQuery, Type, PathPattern, Graph, GraphNodeProxy,
                        GraphEdgeProxy, PerBuilder, SortKey, Pattern, RpqQuery)
    return _QUERY_TYPES


def _frame_kind(obj):
    """'frame', 'indexer', 'groupby' or 'array' for pandas and numpy objects; None otherwise."""
    if (type(obj).__module__ or "").split(".")[0] not in ("pandas", "numpy"):
        return None
    import numpy as np
    import pandas as pd

    if isinstance(obj, (pd.DataFrame, pd.Series, pd.Index)):
        return "frame"
    if isinstance(obj, (np.ndarray, np.generic, pd.api.extensions.ExtensionArray)):
        return "array"
    from pandas.core.groupby import DataFrameGroupBy, SeriesGroupBy
    if isinstance(obj, (DataFrameGroupBy, SeriesGroupBy)):
        return "groupby"
    from pandas.core.indexing import _AtIndexer, _iAtIndexer, _iLocIndexer, _LocIndexer
    if isinstance(obj, (_iLocIndexer, _LocIndexer, _AtIndexer, _iAtIndexer)):
        return "indexer"
    return None


def _value_methods(obj):
    methods = _VALUE_METHODS.get(type(obj))
    if methods is not None:
        return methods
    import pandas as pd

    if isinstance(obj, (pd.Timestamp, pd.Timedelta)):
        return _DATE_METHODS
    return None


def _error(message):
    from .sandbox import SandboxExecutionError

    return SandboxExecutionError(message)


def _refuse(obj, name):
    raise _error(
        f"'.{name}' on {_describe(obj)} is not available to generated code; use the query-building methods and the "
        "members shown in the schema")


def _describe(obj):
    if isinstance(obj, type):
        return "a class"
    return "a value of type " + type(obj).__name__


class Guards:
    """The run-time guard functions for one run; `member_names` are the members that the model declares."""

    def __init__(self, member_names):
        self._members = frozenset(member_names)
        self._members_upper = frozenset(n.upper() for n in member_names)

    def _is_member(self, name):
        return name in self._members or name.upper() in self._members_upper

    def getattr(self, obj, name, default=None):
        if not isinstance(name, str) or name.startswith("_"):
            _refuse(obj, name)
        methods = _VALUE_METHODS.get(type(obj))
        if methods is not None:  # plain values first: the common case in loops over result rows
            if name not in methods:
                _refuse(obj, name)
            return getattr(obj, name)
        if isinstance(obj, _query_types()):
            method = name in DOVRA_METHODS
            if not method and not self._is_member(name):
                raise _error(
                    f"'.{name}' is neither a member declared in the schema nor a query-building method; only "
                    "reference names shown in the schema")
            value = getattr(obj, name)
            if isinstance(value, _query_types()):
                return value
            if method and isinstance(value, types.MethodType) and value.__self__ is obj:
                return value
            _refuse(obj, name)
        kind = _frame_kind(obj)
        if kind is not None:
            allowed = {"frame": FRAME_READS, "groupby": GROUPBY_READS, "array": NUMPY_READS}.get(kind, ())
            if name not in allowed:
                _refuse(obj, name)
            return getattr(obj, name)
        methods = _value_methods(obj)
        if methods is not None and name in methods:
            return getattr(obj, name)
        if isinstance(obj, tuple) and name in getattr(type(obj), "_fields", ()):
            return getattr(obj, name)  # a field of a named row, such as itertuples yields
        _refuse(obj, name)

    def getitem(self, obj, key):
        if type(obj) in _ITEM_CONTAINERS:
            return obj[key]
        if isinstance(obj, _query_types()):
            if isinstance(key, str) and (key.startswith("_") or not self._is_member(key)):
                raise _error(f"['{key}'] is not a member declared in the schema")
            value = obj[key]
            if not isinstance(value, _query_types()):
                raise _error(f"an item of {_describe(obj)} is not available to generated code")
            return value
        if isinstance(obj, _ITEM_CONTAINERS) or _frame_kind(obj) is not None:
            return obj[key]
        raise _error(f"items of {_describe(obj)} are not available to generated code")

    @staticmethod
    def write(obj):
        raise _error("generated code may not assign to attributes or items")

    @staticmethod
    def apply(func, *args, **kwargs):
        return func(*args, **kwargs)

    @staticmethod
    def inplacevar(op, target, value):
        function = _INPLACE.get(op)
        if function is None:
            raise _error(f"the operator {op!r} is not available to generated code")
        return function(target, value)

    def names(self):
        """The entries that the compiled code calls by name."""
        from RestrictedPython.Guards import guarded_iter_unpack_sequence, guarded_unpack_sequence

        return {"_getattr_": self.getattr, "_getitem_": self.getitem, "_getiter_": iter, "_write_": self.write,
                "_apply_": self.apply, "_inplacevar_": self.inplacevar,
                "_iter_unpack_sequence_": guarded_iter_unpack_sequence,
                "_unpack_sequence_": guarded_unpack_sequence}


_INPLACE = {"+=": operator.add, "-=": operator.sub, "*=": operator.mul, "/=": operator.truediv,
            "//=": operator.floordiv, "%=": operator.mod, "**=": operator.pow, "<<=": operator.lshift,
            ">>=": operator.rshift, "&=": operator.and_, "|=": operator.or_, "^=": operator.xor,
            "@=": operator.matmul}
