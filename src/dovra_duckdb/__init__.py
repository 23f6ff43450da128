# The package root: loads the language modules in a fixed order and binds the public surface. The root module
# deliberately has no docstring of its own.
import sys as _sys
import types as _types

from .model import Model
from .concept import Concept
from .concept_union import concept_union
from .relationship import ForeignKey, JoinTable, Relationship, Property
from .types import Float, Integer, String, Boolean, Date, DateTime, Number, Any

Int = Integer
Int64 = Integer
Bool = Boolean


def Decimal(precision, scale):
    return Number.size(precision, scale)


from .semantic_helpers import (  # noqa: E402
    select, where, define, require, not_, not_sql, union, concat, intersect, except_, alias, distinct, data, New,
    rank_asc, rank_desc,
)
from .std import (  # noqa: E402
    strings, math, datetime, aggregates, alglib, regex, numbers, constraints, list_module, struct_module,
    json_module, blob_module, bitstring_module, map_module, union_module, geometry_module, enum_module,
    system_module,
)
from .catalog import Catalog  # noqa: E402
from .std import aggregates as _aggregates_module  # noqa: E402
from .std.aggregates import per  # noqa: E402

# The aggregate and numbers builders are bound under their own names, shadowing the built-ins of the same names
# (sum, min, max, hash) for a star import, as the language intends.
for _name in _aggregates_module.PUBLIC_NAMES:
    globals()[_name] = getattr(_aggregates_module, _name)
from .std import numbers as _numbers_module  # noqa: E402

for _name in _numbers_module.PUBLIC_NAMES:
    globals()[_name] = getattr(_numbers_module, _name)
del _name
from .std.math import least, greatest, log10, log2  # noqa: E402
from .std.strings import md5, sha256  # noqa: E402
from .reasoners.graph import Graph  # noqa: E402

from .compiler.datalog_compiler import Semiring, TROPICAL, VITERBI, SPANNING  # noqa: E402
# Importable by name for rules that count derivations, but not part of the star-import surface.
from .compiler.datalog_semiring import COUNTING  # noqa: E402,F401
from .parameter import Parameter  # noqa: E402
from .fivm import fivm_bulk_load  # noqa: E402

__all__ = [
    "Parameter", "Model", "Concept", "concept_union", "Property", "ForeignKey", "JoinTable", "Relationship",
    "Float", "Integer", "Int", "Int64", "Bool", "data", "New", "rank_asc", "rank_desc", "Decimal", "String",
    "Boolean", "Date", "DateTime", "Number", "Any", "select", "where", "define", "require", "not_", "not_sql",
    "union", "concat", "intersect", "except_", "alias", "distinct", "strings", "math", "datetime", "aggregates",
    "alglib", "regex", "numbers", "constraints", "list_module", "struct_module", "json_module", "blob_module",
    "bitstring_module", "map_module", "union_module", "geometry_module", "enum_module", "system_module", "Catalog",
    "per", "Graph", "path", "Semiring", "TROPICAL", "VITERBI", "SPANNING", "least", "greatest", "log10", "log2",
    "md5", "sha256", "fivm_bulk_load",
]
__all__ += list(_aggregates_module.PUBLIC_NAMES)
__all__ += list(_numbers_module.PUBLIC_NAMES)


def path(*args):
    """Global path pattern helper using the active model context."""
    from .query import get_active_model

    return get_active_model().path(*args)


class _PackageRoot(_types.ModuleType):
    """The package itself. Importing the `path` submodule would bind the submodule over the root's `path` function;
    the function stays, and the submodule is reached through `sys.modules` and `from dovra_duckdb.path import ...`."""

    def __setattr__(self, name, value):
        if name == "path" and isinstance(value, _types.ModuleType):
            return
        super().__setattr__(name, value)


_sys.modules[__name__].__class__ = _PackageRoot
