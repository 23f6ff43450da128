"""Handles that the model's rule and requirement entry points return, and the model-bound enum classes."""
from typing import Any

import pandas as pd
from .interrupts import reraise_interrupt


def has_dataframe_wrapper(expr):
    """True when a DSL value (or a collection of them) carries data-frame input."""
    if expr is None:
        return False
    if isinstance(expr, (pd.Series, pd.DataFrame)):
        return True
    if isinstance(expr, (list, tuple)):
        return any(has_dataframe_wrapper(e) for e in expr)
    if isinstance(expr, dict):
        return any(has_dataframe_wrapper(v) for v in expr.values())
    if getattr(expr, "wrapper", None) is not None:
        return True
    kind = type(expr).__name__
    if kind in ("ConceptReference", "Variable"):
        fields = getattr(expr, "lookup_fields", None)
        if fields:
            return any(
                isinstance(v, (pd.Series, pd.DataFrame)) or getattr(v, "wrapper", None) is not None
                for v in fields.values()
            )
        return False
    if kind == "EntityCreation":
        return has_dataframe_wrapper(dict(getattr(expr, "_properties", {}) or {}))
    if kind == "PropertyReferenceCall":
        return has_dataframe_wrapper(getattr(expr, "target", None)) or has_dataframe_wrapper(
            getattr(getattr(expr, "prop_ref", None), "concept_ref", None)
        )
    if kind == "RelationshipCall":
        return has_dataframe_wrapper(list(getattr(expr, "args", ()) or ()))
    if kind == "Expression":
        return has_dataframe_wrapper(getattr(expr, "left", None)) or has_dataframe_wrapper(
            getattr(expr, "right", None)
        )
    return False


class RuleBuilder:
    """A rule whose heads are known and whose body ``where(...)`` may still attach."""

    def __init__(self, model, consequences):
        from .model_rules import open_transaction_start

        self.model = model
        self.consequences = consequences
        # The user's transaction it was defined in (0: none): a rollback of that one takes it, of a later one not.
        self.defined_in = open_transaction_start(model)
        if not hasattr(model, "_pending_rules"):
            model._pending_rules = []
        model._pending_rules.append(self)

    def where(self, *filters):
        """Give the rule a body (no filters: write the heads once). Returns the model."""
        from .query import Query

        pending = getattr(self.model, "_pending_rules", None)
        if pending is not None:
            for i, item in enumerate(pending):
                if item is self:
                    del pending[i]
                    break
        Query(self.model, list(filters)).define(*self.consequences)
        return self.model


class EnumMeta(type):
    """Collects an enum class's int and str members when the class is created."""

    def __new__(mcs, name, bases, attrs):
        if name in ("Enum", "BoundEnum"):
            return super().__new__(mcs, name, bases, attrs)
        members = {
            key: value
            for key, value in attrs.items()
            if not key.startswith("_") and isinstance(value, (int, str))
        }
        attrs["_members"] = EnumMeta.get_members_dict(bases, members)
        return super().__new__(mcs, name, bases, attrs)

    @staticmethod
    def get_members_dict(bases, current_members):
        for base in bases:
            if hasattr(base, "_members"):
                current_members.update(base._members)
        return current_members

    def __getattr__(cls, name):
        # Reached only when normal lookup fails; interpreter protocol names are never concept members.
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        members = cls._members
        if name in members:
            return cls._concept.lookup(id=members[name])
        if not any("_concept" in klass.__dict__ for klass in cls.__mro__):
            raise AttributeError(f"Enum {cls.__name__} has no attribute {name}")
        return getattr(cls._concept, name)

    def __iter__(cls):
        for name in cls._members:
            yield getattr(cls, name)

    def __str__(cls):
        return cls._concept._concept_name

    def __repr__(cls):
        return cls._concept._concept_name

    def __format__(cls, format_spec):
        return cls._concept.__format__(format_spec)


class Enum(metaclass=EnumMeta):
    """Base of the enums bound to a model (``model.Enum``): each subclass declares a concept with one row per member."""

    _model: Any = None
    _concept = None
    _members: dict = {}

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if cls.__name__ == "BoundEnum":
            return
        from .loader_helpers import quote_identifier
        from .types import Integer, String

        from .loader import _transaction

        model = cls._model
        # The table, its name column and the members' rows in one transaction: a crash leaves the whole enum or
        # none of it, never a table without its names.
        with _transaction(model):
            concept = model.Concept(cls.__name__, identify_by={"id": Integer})
            concept.name = model.Property(f"{concept} has {String:name}")
            cls._concept = concept
            table = quote_identifier(concept.table_name)
            model.con.execute("CREATE TABLE IF NOT EXISTS " + table + " (id INTEGER PRIMARY KEY, name VARCHAR)")
            if cls._members:
                model.con.execute("INSERT OR IGNORE INTO " + table + " (id, name) VALUES "
                                  + ", ".join(["(?, ?)"] * len(cls._members)),
                                  [v for member, value in cls._members.items() for v in (value, member)])
        for member, value in cls._members.items():
            setattr(cls, member, concept.lookup(id=value))

    @classmethod
    def lookup(cls, val):
        """A reference to the member named ``val``, else to the row whose ``name`` is ``val``."""
        if isinstance(val, str) and val in cls._members:
            return cls._concept.lookup(id=cls._members[val])
        return cls._concept.lookup(name=val)


class RequirementWrapper:
    """The handle of a registered requirement; ``where(...)`` adds filters to its violation query."""

    def __init__(self, model, req_tuple):
        self.model = model
        self.req_tuple = req_tuple

    def require(self, arg1, arg2=None, name=None):
        """Register a further, independent requirement on the same model."""
        return self.model.require(arg1, arg2, name)

    def where(self, *filters):
        """Extend the violation query with ``filters``, recompile it and register it again."""
        name, _condition, query = self.req_tuple
        from .query import Query

        if not isinstance(query, Query):
            return self
        # The query is shared with the model's requirement list: keep it unchanged unless the extended form compiles.
        before = list(query.filters)
        query.filters.extend(filters)
        try:
            sql = query.to_sql()
        except BaseException:
            query.filters[:] = before
            raise
        if not hasattr(query, "_original_filters"):
            query._original_filters = before
        query._prescriptive_filters = list(query.filters)
        self.model.constraints[name] = sql
        try:
            self.model.con.execute("SELECT lumo_register_constraint(?, ?)", (name, sql)).fetchall()
        except Exception:
            reraise_interrupt()
            pass
        return self
