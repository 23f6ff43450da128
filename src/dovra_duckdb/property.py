"""Functional members of concepts: declaration strings, storage records and `Property`."""
import re

from .column_cache import column_exists
from .expression import PropertyReference, caller_is_internal_ast_code
from .interrupts import reraise_interrupt


class ForeignKey:
    """Specifies a foreign key column relationship mapping.

    Used for 1:N / N:1 relations (e.g., orders.customer_id references customer.id).
    """

    def __init__(self, column_name):
        self.column_name = column_name


# --- call checks of weighted-binary members -------------------------------------------------

def _index_roles(prop):
    return list(getattr(prop, "extra_primitive_roles", None) or [])


def _is_weighted_binary(prop):
    return bool(getattr(prop, "is_concept_to_concept", False)) and (
        getattr(prop, "target_type", None) is not None or getattr(prop, "value_type", None) is not None)


def _member_name(prop):
    return getattr(prop, "name", "?")


def _role_list(roles):
    return ", ".join(str(role) for _type_name, role in roles)


def raise_if_extra_index_roles_called(prop, arg_count, expected, spelling):
    """Refuse a call of a weighted-binary member with more arguments than it has columns."""
    roles = _index_roles(prop)
    expected = expected + len(roles)
    if arg_count <= expected:
        return
    if not _is_weighted_binary(prop):
        return
    name = _member_name(prop)
    if roles:
        raise TypeError(
            f"Property {name!r} is a weighted-binary relation indexed by {_role_list(roles)}, so the {spelling} "
            f"takes {expected} arguments (its concepts, one value per index role, then the value); "
            f"{arg_count} were given.")
    raise TypeError(
        f"Property {name!r} is a weighted-binary property (2 concepts + 1 value), so the {spelling} takes "
        f"{expected} arguments; {arg_count} were given. To index the value by something in addition to its two "
        f"concepts -- a quantity that also varies by day -- declare the extra role in the reading itself, e.g. "
        "f\"{A} to {B} on day {Integer:t} has {Float:qty}\".")


def raise_if_index_role_in_target_position(prop, args):
    """Refuse the dotted-with-index shape written as a 3-argument direct call."""
    from .types import PrimitiveReference

    if len(args) < 2 or not isinstance(args[1], PrimitiveReference):
        return
    if not getattr(prop, "is_concept_to_concept", False):
        return
    if _index_roles(prop):
        return
    if getattr(prop, "target_type", None) is None and getattr(prop, "value_type", None) is None:
        return
    raise TypeError(
        f"Property {_member_name(prop)!r} is a weighted-binary property (2 concepts + 1 value), and the second "
        "argument of a 3-argument call is its TARGET CONCEPT -- a primitive was given instead, which reads as the "
        "dotted call form with an extra index role (a.prop(b, index, value)). A value indexed by something in "
        "addition to its two concepts isn't representable yet; its bridge table has exactly (source_key, "
        "target_key, value) columns. Use the 3-argument direct form Prop(source, target, value), or declare a "
        "concept for the extra index.")


def raise_if_weighted_binary_call_omits_value(prop, args, spelling):
    """Refuse a call of a weighted-binary member that names both concepts and no value."""
    from .concept import Concept
    from .concept_helpers import ConceptReference

    if len(args) != 2:
        return
    if not _is_weighted_binary(prop):
        return
    if not isinstance(args[1], (Concept, ConceptReference)):
        return
    roles = _index_roles(prop)
    name = _member_name(prop)
    if roles:
        n = len(roles)
        raise TypeError(
            f"{name!r} is a weighted-binary relation indexed by {_role_list(roles)}, so the {spelling} takes "
            f"{n + 3} arguments (source, target, {n} index value(s), value); 2 were given, both concepts, "
            "leaving no index or value argument.")
    raise TypeError(
        f"{name!r} is a weighted-binary relationship (2 concepts + 1 value), so the {spelling} takes 3 arguments; "
        "2 were given, both concepts, leaving no value argument. Pass the value too -- Prop(source, target, value) "
        "-- or use the dotted form source.prop(target, value). Reading the pairs without the value is not a "
        "supported spelling: it used to compile to a query that silently returned no rows.")


class PropertyDefinition:
    """Represents the assignment value for a computed or static property.

    Used for computed rules: define(Order.total(Order.quantity * Order.unit_price))
    """

    def __init__(self, prop_ref, value):
        self.prop_ref = prop_ref
        self.value = value


# --- declaration strings --------------------------------------------------------------------

_PLACEHOLDER_RE = re.compile(r"\{(Concept|Primitive):([a-zA-Z0-9_.,()]+)(?::([a-zA-Z0-9_]+))?\}")
_NAME_REMOVAL_RE = re.compile(r"\{[a-zA-Z0-9_:]+\}")
_NON_WORD_RE = re.compile(r"[^a-zA-Z0-9_]")


def parse_fstring_placeholders(fstring):
    """Parses fstring placeholders in order.

    Returns:
        list of dicts, e.g. [{'type': 'Concept', 'name': 'Person', 'role': 'parent'}, ...]
    """
    return [{"type": m.group(1), "name": m.group(2), "role": m.group(3)}
            for m in _PLACEHOLDER_RE.finditer(fstring)]


_PLACEHOLDER_START_RE = re.compile(r"\{(?:Concept|Primitive):")


def unreadable_placeholder(fstring):
    """The first placeholder of `fstring` that the declaration grammar cannot read (a concept or type name outside
    ASCII letters, digits, '_', '.', ',' and parentheses, or a role outside ASCII letters, digits and '_'); None when
    every one reads."""
    read = {m.start() for m in _PLACEHOLDER_RE.finditer(fstring)}
    for start in _PLACEHOLDER_START_RE.finditer(fstring):
        if start.start() not in read:
            end = fstring.find("}", start.start())
            return fstring[start.start():len(fstring) if end < 0 else end + 1]
    return None


def parse_fstring(fstring):
    """Parses Dovra interpolated property declaration f-strings.

    Reconstructs the source concept, target concepts, roles, and primitive types.

    Returns:
        (bare_concepts, concept_roles, bare_types, type_roles)
    """
    bare_concepts, concept_roles, bare_types, type_roles = [], [], [], []
    for rec in parse_fstring_placeholders(fstring):
        if rec["type"] == "Concept":
            if rec["role"] is None:
                bare_concepts.append(rec["name"])
            else:
                concept_roles.append((rec["name"], rec["role"]))
        elif rec["role"] is None:
            bare_types.append(rec["name"])
        else:
            type_roles.append((rec["name"], rec["role"]))
    return bare_concepts, concept_roles, bare_types, type_roles


def infer_name(fstring):
    """Infers property/relationship name from unformatted f-string segments.

    '{Concept:Person} is parent of {Concept:Person}' -> 'is_parent_of'
    """
    text = _NAME_REMOVAL_RE.sub(" ", fstring)
    text = _NON_WORD_RE.sub(" ", text)
    return "_".join(text.split()).lower()


# --- Property ---------------------------------------------------------------------------------

class Property:
    """Represents a functional many-to-one property on a concept."""

    def __init__(self, model, fstring, column_name=None, mapped_to=None, required=False, inverse=None,
                 short_name=None, sync=True):
        from .relationship import JoinTable, Relationship
        from . import types as _types
        from .concept_helpers import check_member_name_case, check_name_usable, check_property_name_not_reserved

        self.model = model
        self.fstring = fstring
        if column_name is not None and not isinstance(column_name, str):
            raise TypeError(
                "Property column_name must be a string, got " + type(column_name).__name__ + ": "
                + repr(column_name) + " -- a composite (multi-column) foreign key mapping isn't supported yet.")
        self.column_name = column_name
        self._custom_column_name = column_name is not None
        if mapped_to is not None and not isinstance(mapped_to, (ForeignKey, JoinTable)):
            raise TypeError(
                "Property mapped_to must be a ForeignKey or JoinTable instance, got " + type(mapped_to).__name__
                + ": " + repr(mapped_to))
        self.mapped_to = mapped_to
        self._custom_mapping = mapped_to is not None
        self.required = required
        self.inverse = inverse
        self.name = None
        self.source_concept_name = None
        self.target_concept_name = None
        self.target_type = None
        self.definition = None
        self._has_explicit_name = False
        self.is_concept_to_concept = False

        bare_concepts, concept_roles, bare_types, type_roles = parse_fstring(fstring)
        self.concepts_and_roles = [(rec["name"], rec["role"]) for rec in parse_fstring_placeholders(fstring)
                                   if rec["type"] == "Concept"]

        if bare_concepts:
            self.source_concept_name = bare_concepts[0]
        elif concept_roles:
            self.source_concept_name = concept_roles[0][0]

        if concept_roles:
            self.target_concept_name = self.concepts_and_roles[-1][0]
            self.name = concept_roles[0][1]
            self.is_concept_to_concept = True
            self._has_explicit_name = True
        elif len(bare_concepts) >= 2:
            self.target_concept_name = bare_concepts[1]
            self.is_concept_to_concept = True

        self.extra_primitive_roles = list(type_roles[:-1]) if len(type_roles) >= 2 else []

        if type_roles:
            self.name = type_roles[-1][1]
            self.target_type = type_roles[-1][0]
            if len(self.concepts_and_roles) < 2:
                self.is_concept_to_concept = False
            self._has_explicit_name = True
        elif bare_types:
            self.target_type = bare_types[0]
            if len(self.concepts_and_roles) < 2:
                self.is_concept_to_concept = False

        if short_name is not None:
            self.name = short_name
            self._has_explicit_name = True
        if not self.name:
            self.name = infer_name(fstring)
        if not self.name:
            self.name = "prop_anon_" + str(id(self))
        self.placeholder_name = self.name if self._has_explicit_name else None

        if self.target_type is not None and not (
                isinstance(self.target_type, str) and self.target_type.startswith("Number.size(")):
            self.target_type = _types.resolve_primitive_type_name(self.target_type)

        if self.column_name is None:
            self.column_name = self.name

        if not (self.source_concept_name and self.name):
            return
        owner = model._concepts.get(self.source_concept_name)
        if owner is None:
            # A relationship interpolated into a declaration formats as a Concept placeholder carrying its
            # own name; a property declared that way belongs to the relationship.
            for concept in list(model._concepts.values()):
                member = concept.properties.get(self.source_concept_name)
                if member is not None and (isinstance(member, Relationship)
                                           or getattr(member, "is_concept_to_concept", False)):
                    owner = member
                    break
        if owner is None:
            return
        if not isinstance(getattr(owner, "properties", None), dict):
            # A functional property has no member table of its own, so nothing can be declared on it.
            raise ValueError(
                f"Property {self.name!r} is declared on {self.source_concept_name!r}, which is a concept-valued "
                "Property rather than a concept or a Relationship; a Property has no members of its own. Declare "
                "the member on a concept, or make " + repr(self.source_concept_name) + " a Relationship.")
        check_property_name_not_reserved(self.name, _concept_name_of(owner) or None)
        check_name_usable("Property", self.name)
        check_member_name_case(owner, self.name, self)
        owner.properties[self.name] = self
        setattr(owner, self.name, PropertyReference(owner, self.name, self))
        self.bind_name(owner, self.name, sync=sync)

    @property
    def subject(self):
        return self.source_concept_name

    @property
    def target(self):
        if self.is_concept_to_concept:
            return self.target_concept_name
        target_type = self.target_type
        if target_type is None:
            return None
        if getattr(target_type, "name", None) is not None:
            return target_type.name
        if isinstance(target_type, str):
            return target_type
        return getattr(target_type, "__name__", None) or str(target_type)

    # --- binding ---------------------------------------------------------------------------

    def bind_name(self, source_concept, name, sync=True):
        """Bind this property to `source_concept` as its member `name`, and synchronise its storage."""
        from .concept_helpers import check_member_name_case, check_name_usable, check_property_name_not_reserved

        check_property_name_not_reserved(name, _concept_name_of(source_concept))
        check_name_usable("Property", name)
        check_member_name_case(source_concept, name, self)
        self.name = name
        self.placeholder_name = name
        source_name = _concept_name_of(source_concept)
        if source_name is None:
            source_name = getattr(source_concept, "name", None)
        self.source_concept_name = source_name
        source_concept.properties[name] = self
        setattr(source_concept, name, PropertyReference(source_concept, name, self))
        if not self._custom_column_name:
            if not self.is_concept_to_concept:
                self.column_name = name
            elif self.target_type is None:
                if self._table_has_member_column(source_concept, name):
                    self.column_name = name
                else:
                    self.column_name = name + "_id"
        if sync:
            self._sync_schema(source_concept)

    def _table_has_member_column(self, source_concept, name):
        model = getattr(source_concept, "model", None)
        table_name = getattr(source_concept, "table_name", None)
        if model is None or not table_name:
            return False
        return column_exists(model, table_name, name)

    def _sync_signature(self, source_concept):
        mapping = self.mapped_to
        try:
            return (
                _concept_name_of(source_concept),
                getattr(source_concept, "table_name", None),
                self.name,
                self.column_name,
                self.target_concept_name,
                bool(self.is_concept_to_concept),
                type(mapping).__name__,
                getattr(mapping, "column_name", None),
                getattr(mapping, "table_name", None),
                getattr(mapping, "source_key", None),
                getattr(mapping, "target_key", None),
                self.target_type is not None,
            )
        except Exception:
            reraise_interrupt()
            return None

    def _sync_schema(self, source_concept):
        from .property_schema import sync_property_schema

        if not getattr(source_concept, "_synced", True):
            return None
        self.model.changes.schema_dirty("a property's storage was synced")
        entry = self._sync_signature(source_concept)
        if entry is not None and entry == getattr(self, "_completed_sync_signature", None):
            return None
        result = sync_property_schema(self, source_concept)
        if result is True:
            self._completed_sync_signature = self._sync_signature(source_concept)
        return result

    def _column_exists(self, table_name, column_name):
        try:
            return bool(column_exists(self.model, table_name, column_name))
        except Exception:
            reraise_interrupt()
            return False

    # --- call syntax -----------------------------------------------------------------------

    def __call__(self, *args):
        """A traversal assertion of this property; a weighted member takes Prop(source, target, value)."""
        from .expression import PropertyReferenceCall

        k = len(args)
        raise_if_extra_index_roles_called(self, k, 3, "direct call form Prop(source, target, value)")
        raise_if_weighted_binary_call_omits_value(self, args, "direct call form Prop(source, target, value)")
        if k == 3:
            raise_if_index_role_in_target_position(self, args)
        _n_index = len(_index_roles(self))
        if k == _n_index + 3 and self.is_concept_to_concept and self.target_type is not None:
            target = (args[1], args[-1]) + tuple(args[2:k - 1])
            return PropertyReferenceCall(PropertyReference(args[0], self.name, self), target)
        return PropertyReferenceCall(self, args)

    # --- operators -------------------------------------------------------------------------

    def _free_ref(self):
        return PropertyReference(None, self.name, self)

    def __eq__(self, other):
        if isinstance(other, Property) and caller_is_internal_ast_code():
            return self is other
        if isinstance(other, Property) and other is self:
            return True
        return self._free_ref() == other

    def __hash__(self):
        return id(self)

    def __ne__(self, other):
        if isinstance(other, Property) and caller_is_internal_ast_code():
            return self is not other
        if isinstance(other, Property) and other is self:
            return False
        return self._free_ref() != other

    def isin(self, collection):
        return self._free_ref().isin(collection)

    def not_in(self, collection):
        return self._free_ref().not_in(collection)

    def __lt__(self, other):
        return self._free_ref() < other

    def __le__(self, other):
        return self._free_ref() <= other

    def __gt__(self, other):
        return self._free_ref() > other

    def __ge__(self, other):
        return self._free_ref() >= other

    def __add__(self, other):
        return self._free_ref() + other

    def __sub__(self, other):
        return self._free_ref() - other

    def __mul__(self, other):
        return self._free_ref() * other

    def __truediv__(self, other):
        return self._free_ref() / other

    def __radd__(self, other):
        return other + self._free_ref()

    def __rsub__(self, other):
        return other - self._free_ref()

    def __rmul__(self, other):
        return other * self._free_ref()


def _concept_name_of(owner):
    """The `_concept_name` an owner holds itself, without triggering member lookup."""
    return vars(owner).get("_concept_name") if hasattr(owner, "__dict__") else None
