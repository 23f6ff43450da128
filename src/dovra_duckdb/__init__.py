# The package root: loads the language modules in a fixed order and binds the public surface. The root module
# deliberately has no docstring of its own.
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
from .std import aggregates  # noqa: E402
from .catalog import Catalog  # noqa: E402
from .std import aggregates as _aggregates_module  # noqa: E402
from .std.aggregates import per  # noqa: E402

# The aggregate builders are bound under their own names, shadowing the built-ins of the same names (sum, min,
# max) for a star import, as the language intends.
for _name in _aggregates_module.PUBLIC_NAMES:
    globals()[_name] = getattr(_aggregates_module, _name)
del _name

from .reasoners.graph import Graph  # noqa: E402
from .parameter import Parameter  # noqa: E402

__all__ = [
    "Parameter", "Model", "Concept", "concept_union", "Property", "ForeignKey", "JoinTable", "Relationship",
    "Float", "Integer", "Int", "Int64", "Bool", "data", "New", "rank_asc", "rank_desc", "Decimal", "String",
    "Boolean", "Date", "DateTime", "Number", "Any", "select", "where", "define", "require", "not_", "not_sql",
    "union", "concat", "intersect", "except_", "alias", "distinct", "aggregates", "Catalog", "per", "Graph", "path",
]
__all__ += list(_aggregates_module.PUBLIC_NAMES)


def path(*args):
    """Global path pattern helper using the active model context."""
    from .query import get_active_model

    return get_active_model().path(*args)
