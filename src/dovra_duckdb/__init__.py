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


from .catalog import Catalog  # noqa: E402
from .parameter import Parameter  # noqa: E402

__all__ = [
    "Parameter", "Model", "Concept", "concept_union", "Property", "ForeignKey", "JoinTable", "Relationship",
    "Float", "Integer", "Int", "Int64", "Bool", "Decimal", "String", "Boolean", "Date", "DateTime", "Number",
    "Any", "Catalog", "path",
]


def path(*args):
    """Global path pattern helper using the active model context."""
    from .query import get_active_model

    return get_active_model().path(*args)
