from ..relationship import Relationship
from ..interrupts import reraise_interrupt


def _register_property(rel: Relationship, prop: str):
    if not isinstance(rel, Relationship):
        raise TypeError("alglib relation properties can only be declared on Relationship types.")
    properties = getattr(rel, "_algebraic_properties", None)
    if properties is None:
        properties = set()
        setattr(rel, "_algebraic_properties", properties)
    properties.add(prop)
    try:
        rel.model.con.execute("SELECT lumo_register_relationship_property(?, ?);", [rel.name, prop]).fetchall()
    except Exception:
        reraise_interrupt()
        pass


def symmetric(rel: Relationship):
    """Declares that the relation is symmetric (R(x, y) <=> R(y, x))."""
    _register_property(rel, "symmetric")


def transitive(rel: Relationship):
    """Declares that the relation is transitive (R(x, y) and R(y, z) => R(x, z))."""
    _register_property(rel, "transitive")


def reflexive(rel: Relationship):
    """Declares that the relation is reflexive (R(x, x) is true for every x)."""
    _register_property(rel, "reflexive")


def irreflexive(rel: Relationship):
    """Declares that the relation is irreflexive (R(x, x) is false)."""
    _register_property(rel, "irreflexive")


def antisymmetric(rel: Relationship):
    """Declares that the relation is antisymmetric (R(x, y) and R(y, x) => x = y)."""
    _register_property(rel, "antisymmetric")


def equivalence_relation(rel: Relationship):
    """Declares that the relation is an equivalence relation (reflexive, symmetric, and transitive)."""
    reflexive(rel)
    symmetric(rel)
    transitive(rel)


def max_cardinality(rel: Relationship, limit: int = 1):
    """Declares the maximum out-degree cardinality constraint on the relationship."""
    if not isinstance(rel, Relationship):
        raise TypeError("alglib relation properties can only be declared on Relationship types.")
    rel._max_cardinality = limit
