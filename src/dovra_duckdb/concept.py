"""Concepts: the entity types of a model."""
from __future__ import annotations

from typing import Any

from .expression import BaseExpression, PropertyReference, PropertyReferenceCall, _next_ref_number
from .concept_helpers import (
    AttributeRepresentation,
    CallableDict,
    CallableString,
    ConceptReference,
    EntityCreation,
    PropertyFact,
    RelationshipFact,
    CONCEPT_ATTRIBUTE_BLOCKLIST,
    _inherited_reference,
    _missing_member_error,
    check_concept_name_case,
    check_identity_scheme,
    check_identity_keys,
    check_name_usable,
    find_sibling_property_concepts,
)
from .column_cache import column_exists
from .property import Property
from .relationship import Relationship
from .types import resolve_type_role

__all__ = ["Concept", "RelationshipFact", "PropertyFact", "EntityCreation", "CallableString", "ConceptReference",
           "AttributeRepresentation", "CallableDict"]


class Concept(BaseExpression):
    """An entity type of a model, stored in one table and identified by its identity scheme."""

    def __init__(self, model, name, table_name=None, identify_by=None, extends=None, identity_includes_type=False,
                 partition_by=None, partitions=None, sync=True):
        check_name_usable("Concept", name)
        check_name_usable("Table", table_name or None)  # an empty table name stands for the default
        check_concept_name_case(model, name)
        check_identity_scheme(name, identify_by)
        check_identity_keys(name, identify_by)
        self.model = model
        self.name = name
        self.table_name = table_name if table_name else name.lower()
        self.identify_by = CallableDict(self, identify_by)
        self.extends = extends if extends else []
        self._identity_includes_type = identity_includes_type
        self.partition_by = partition_by
        self.partitions = partitions if partitions else {}
        self.properties = {}
        self._synced = sync

        model._concepts[name] = self

        for parent in self.extends:
            for member_name, member in parent.properties.items():
                if member_name in self.properties:
                    continue
                self.properties[member_name] = member
                setattr(self, member_name, PropertyReference(self, member_name, member))

        if sync:
            self._sync_schema()
            for parent in self.extends:
                for member in list(parent.properties.values()):
                    member._sync_schema(self)

        # Members of other concepts that named this one before it existed get their storage now.
        for other in list(model._concepts.values()):
            if other is self:
                continue
            for member in list(other.properties.values()):
                if getattr(member, "is_concept_to_concept", False) \
                        and getattr(member, "target_concept_name", None) == self._concept_name:
                    member._sync_schema(other)

        for key, value in list(self.identify_by.items()):
            if isinstance(value, Concept):
                declaration = ("{Concept:" + str(self._concept_name) + "} has {Concept:" + str(value._concept_name)
                               + ":" + str(key) + "}")
                concept_valued = True
            else:
                # A type's name stands for the type (as in the identity scheme).
                declaration = ("{Concept:" + str(self._concept_name) + "} has {Primitive:"
                               + str(resolve_type_role(value).name) + ":" + str(key) + "}")
                concept_valued = False
            prop = Property(model, declaration, column_name=key)
            prop.name = key
            prop.is_concept_to_concept = concept_valued
            self.properties[key] = prop
            setattr(self, key, PropertyReference(self, key, prop))

    # --- references and creations ---------------------------------------------------------------

    def ref(self, alias: str | None = None) -> ConceptReference:
        """A new variable of this concept; a generated alias when none is given."""
        if alias is not None:
            return ConceptReference(self, alias)
        reference = ConceptReference(self, self._concept_name + "_" + str(_next_ref_number(self.model)))
        reference._auto_alias = True
        return reference

    def new(self, *args: Any, **kwargs: Any) -> Any:
        """Describe a new entity of this concept with the given fields; undeclared fields become String members."""
        fields = {}
        if args and isinstance(args[0], dict):
            fields.update(args[0])
        fields.update(kwargs)
        for key in list(fields):
            if key in self.properties:
                continue
            if _is_role_name(key):
                prop = Property(self.model, "{Concept:" + self._concept_name + "} has {Primitive:String:" + key + "}")
            else:
                # A key that a placeholder role cannot carry is declared under its own name and column.
                prop = Property(self.model, "{Concept:" + self._concept_name + "} has {Primitive:String}",
                                column_name=key, short_name=key)
            self.properties[key] = prop
            setattr(self, key, PropertyReference(self, key, prop))
        return EntityCreation(self, fields)

    def __call__(self, arg):
        """Cast path nodes to this concept, or make an entity of it keyed by another entity."""
        try:
            from .path import PathTraversalNodes
        except ImportError:
            PathTraversalNodes = None
        if PathTraversalNodes is not None and isinstance(arg, PathTraversalNodes):
            from .path import PathNodeConceptReference

            traversal = arg.traversal
            refs = getattr(traversal, "_node_concept_refs", None)
            if refs is None:
                refs = {}
                traversal._node_concept_refs = refs
            if self._concept_name not in refs:
                refs[self._concept_name] = PathNodeConceptReference(self, traversal)
            return refs[self._concept_name]
        if isinstance(arg, (Concept, ConceptReference, PropertyReference, PropertyReferenceCall)):
            scheme = self.get_identity_scheme()
            if len(scheme) == 1 and isinstance(arg, (Concept, ConceptReference)):
                arg_concept = arg if isinstance(arg, Concept) else arg.concept
                if set(arg_concept.get_identity_scheme()) == set(scheme):
                    return arg
            key = next(iter(scheme)) if scheme else "id"
            return Concept.new(self, **{key: arg})
        raise TypeError("Concept '" + str(self._concept_name) + "' is not callable with argument of type "
                        + type(arg).__name__)

    def to_identity(self, **kwargs):
        """A variable of this concept that carries lookup conditions (member name to value)."""
        reference = ConceptReference(self, self._concept_name + "_" + str(_next_ref_number(self.model)))
        reference._auto_alias = True
        reference.lookup_fields = dict(kwargs)
        return reference

    lookup = to_identity

    # --- identity, labels and metadata -----------------------------------------------------------

    def _identity_mappings(self):
        """The identify_by mappings whose merge, in this order, is the effective scheme: own keys, else those of
        the supertypes."""
        if len(self.identify_by):
            return [self.identify_by]
        return [mapping for parent in self.extends for mapping in parent._identity_mappings()]

    def get_identity_scheme(self):
        """The effective identity scheme: own keys, else the merged schemes of the supertypes."""
        from .types import resolve_type_role

        scheme = {}
        for mapping in self._identity_mappings():
            scheme.update(mapping)
        return {key: resolve_type_role(value) for key, value in scheme.items()}

    def identity_key_names(self):
        """The key names of `get_identity_scheme()`, in its order, without resolving their types."""
        names = {}
        for mapping in self._identity_mappings():
            names.update(dict.fromkeys(mapping))
        return list(names)

    def get_identity_includes_type(self):
        """Whether this concept or an ancestor partitions identity by concept type."""
        if self._identity_includes_type:
            return True
        for parent in self.extends:
            if parent.get_identity_includes_type():
                return True
        return False

    def get_labels(self):
        """The concept's name followed by its ancestors' names, depth first, without repeats."""
        labels = [self._concept_name]
        for parent in self.extends:
            labels.extend(parent.get_labels())
        return list(dict.fromkeys(labels))

    @property
    def _attributes(self):
        from .types import PRIMITIVE_TYPE_NAMES

        result = {}
        for parent in self.extends:
            result.update(parent._attributes)
        for member_name, member in self.properties.items():
            if getattr(member, "is_concept_to_concept", False):
                target_name = member.target_concept_name
                target = self.model._concepts.get(target_name)
                result[member_name] = AttributeRepresentation(target if target is not None else target_name, True)
            else:
                target_type = getattr(member, "target_type", None)
                target = PRIMITIVE_TYPE_NAMES.get(target_type, target_type) if isinstance(target_type, str) \
                    else target_type
                result[member_name] = AttributeRepresentation(target, False)
        return result

    @property
    def name(self):
        properties = vars(self).get("properties") or {}
        if "name" in properties:
            return PropertyReference(self, "name", properties["name"])
        for parent in vars(self).get("extends") or []:
            try:
                result = parent.name
                if isinstance(result, PropertyReference):
                    return PropertyReference(self, "name", result.prop_obj)
            except AttributeError:
                continue
        return vars(self).get("_concept_name")

    @name.setter
    def name(self, value):
        # Assignments reach __setattr__ first, which handles this name; the setter only says it can be assigned.
        Concept.__setattr__(self, "name", value)

    # --- requirements and storage ------------------------------------------------------------------

    def require(self, condition, name=None):
        """Register a requirement over this concept; returns the concept for chaining."""
        if name is None:
            name = self._concept_name + "_requirement"
        self.model.require(name, condition)
        return self

    def _sync_schema(self):
        from .concept_schema import sync_concept_schema

        self.model.changes.schema_dirty("a concept's storage was synced")
        return sync_concept_schema(self)

    # --- member access ---------------------------------------------------------------------------

    def __getattr__(self, name):
        if name.startswith("_") or name in CONCEPT_ATTRIBUTE_BLOCKLIST:
            raise AttributeError("Concept '" + str(vars(self).get("_concept_name")) + "' has no attribute '"
                                 + name + "'")
        properties = self.properties
        if name in properties:
            return PropertyReference(self, name, properties[name])
        upper = name.upper()
        for key, member in list(properties.items()):
            if key.upper() == upper:
                properties[name] = member
                reference = PropertyReference(self, name, member)
                vars(self)[name] = reference
                return reference
        inherited = _inherited_reference(self, self, name)
        if inherited is not None:
            return inherited
        if name == "id":
            from .types import String
            return self._declare_member_on_first_use("id", String, "id")
        if vars(self).get("_is_cte_backed", False) or column_exists(self.model, self.table_name, name):
            from .types import Float
            return self._declare_member_on_first_use(name, Float, name)
        raise _missing_member_error(self, name, find_sibling_property_concepts(self.model, self, name))

    def _declare_member_on_first_use(self, name, primitive, column_name):
        # Bound under its own name at once, so no stray member named after the declaration's words appears.
        prop = Property(self.model, "{Concept:" + self._concept_name + "} has {Primitive:" + primitive.name + "}",
                        column_name=column_name, short_name=name)
        prop.name = name
        prop.is_concept_to_concept = False
        self.properties[name] = prop
        reference = PropertyReference(self, name, prop)
        vars(self)[name] = reference
        return reference

    def __getitem__(self, key):
        if key in self.properties:
            return getattr(self, key)
        raise KeyError(key)

    def __setattr__(self, name, value):
        member_classes = (Property, Relationship)
        if name == "name":
            if isinstance(value, member_classes):
                value.bind_name(self, "name")
                self.properties["name"] = value
            elif isinstance(value, PropertyReference):
                vars(self)["name"] = value
            else:
                object.__setattr__(self, "_concept_name", value)
            return
        if isinstance(value, member_classes):
            value.bind_name(self, name)
            self.properties[name] = value
            vars(self)[name] = PropertyReference(self, name, value)
            return
        object.__setattr__(self, name, value)

    # --- placeholder text ------------------------------------------------------------------------

    def __str__(self):
        return "{Concept:" + str(self._concept_name) + "}"

    def __format__(self, format_spec):
        if not format_spec:
            return str(self)
        return "{Concept:" + str(self._concept_name) + ":" + format_spec + "}"


def _is_role_name(key):
    return isinstance(key, str) and key != "" and all(c.isascii() and (c.isalnum() or c == "_") for c in key)
