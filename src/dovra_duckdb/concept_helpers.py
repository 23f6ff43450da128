"""References, facts, identity records and member-name helpers of concepts."""
from collections import deque

from .expression import AliasedExpression, BaseExpression, PropertyReference, _next_ref_number

# Names that member lookup on a concept or a concept reference never resolves as members.
CONCEPT_ATTRIBUTE_BLOCKLIST = frozenset({
    "Concept", "Enum", "OriginalConcept", "Property", "Relationship", "active_target", "arg", "args", "children",
    "concept", "concept_ref", "define", "definition", "df", "expr", "exprs", "filters", "func",
    "get_identity_scheme", "get_pk_column", "identify_by", "is_concept_to_concept", "left", "lookup_fields",
    "model", "op", "original_call", "original_concept", "projections", "prop_obj", "prop_ref", "properties",
    "relationship_path", "right", "select", "semiring", "source_concept_name", "sync", "synced", "table",
    "table_name", "target", "target_concept_name", "target_type", "to_df", "to_pandas", "values", "where",
    "wrapper",
})

# Structural attributes of a concept that no member may replace.
_RESERVED_CONCEPT_INSTANCE_ATTRIBUTES = frozenset({
    "extends", "identify_by", "model", "partition_by", "partitions", "properties", "table_name",
})

_UNDECLARED_HINT = (". Undeclared properties are not auto-created -- declare it first (e.g. via Concept.new(...), "
                    "model.data(df).to_schema(), or defining a Property explicitly) before accessing it.")


def check_property_name_not_reserved(name, concept_name=None):
    """Refuse a member name that would replace a structural attribute of a concept."""
    if name not in _RESERVED_CONCEPT_INSTANCE_ATTRIBUTES:
        return
    on = " on " + repr(concept_name) if concept_name else ""
    raise ValueError(
        repr(name) + " is reserved" + on + " -- it collides with a Concept's own structural attribute (e.g. "
        "Concept.model, the concept's back-reference to its owning Model) and assigning a Property/Relationship "
        "to it would silently break every later use of that attribute across the whole model, not just this "
        "property. Use a different member name, e.g. " + name + "_, with column_name=" + repr(name)
        + " to keep the real column name.")


_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def _fold(name):
    """``name`` as DuckDB compares identifiers: ASCII letters without regard to case."""
    return name.translate(_ASCII_LOWER)


def check_identity_scheme(concept_name, identify_by):
    """Refuse an identity scheme that is not a mapping of member names to types or concepts, saying what is
    expected; a bare name (identify_by="code") is the usual slip."""
    from collections.abc import Mapping

    from .types import Type

    example = "identify_by={'code': String}"
    if identify_by is None:
        return
    if not isinstance(identify_by, Mapping):
        given = repr(identify_by) if isinstance(identify_by, str) else type(identify_by).__name__
        raise TypeError(f"Concept '{concept_name}': identify_by must map each identifying member's name to its type "
                        f"(or to a concept), e.g. {example}; got {given}")
    for key, value in identify_by.items():
        if not isinstance(key, str):
            raise TypeError(f"Concept '{concept_name}': identify_by's keys must be member names (text), "
                            f"e.g. {example}; got {key!r}")
        # A type's name in place of the type ("Integer") is read as that type later on.
        if not (isinstance(value, (Type, str)) or type(value).__name__ == "Concept"):
            raise TypeError(f"Concept '{concept_name}': identify_by['{key}'] must be a type such as String, Integer "
                            f"or Date, or a concept; got {value!r}")


def check_name_usable(what, name):
    """Refuse a name that DuckDB cannot hold: empty, or carrying a NUL byte."""
    if not isinstance(name, str):
        return
    if name == "":
        raise ValueError(what + " name must not be empty")
    if "\x00" in name:
        raise ValueError(what + " name " + repr(name) + " contains a NUL byte, which a DuckDB name cannot hold")


def check_identity_keys(concept_name, identify_by):
    """Refuse an identity key that cannot be a key column: the extension's catalog lists a concept's key columns
    separated by commas, so a key holding a comma would be read as several (or empty) columns."""
    for key in identify_by or {}:
        check_name_usable("identify_by key of " + repr(concept_name) + ": the", key)
        if not isinstance(key, str):
            raise TypeError("identify_by keys of " + repr(concept_name) + " must be strings, got " + repr(key))
        if "," in key:
            raise ValueError("identify_by key " + repr(key) + " of " + repr(concept_name) + " contains a comma; a key "
                             "column's name may hold any character but a comma (the comma separates key columns)")
        # Each key becomes a member of the concept: a name that no member may take is refused here, before the
        # concept's table is made.
        check_property_name_not_reserved(key, concept_name)
    folded = {}
    for key in identify_by or {}:
        other = folded.setdefault(_fold(key), key)
        if other != key:
            raise ValueError("identify_by keys " + repr(other) + " and " + repr(key) + " of " + repr(concept_name)
                             + " differ only in letter case; DuckDB compares column names without regard to case, so "
                             "the two would be one column. Use one spelling, or another name.")
    from .types import resolve_primitive_type_name, resolve_type_role

    for key, value in (identify_by or {}).items():
        if isinstance(value, str) and isinstance(resolve_type_role(value), str):
            try:
                resolve_primitive_type_name(value)
            except ValueError as exc:
                raise ValueError("identify_by[" + repr(key) + "] of " + repr(concept_name) + " names no type: "
                                 + str(exc)) from None


def check_concept_name_case(model, name):
    """Refuse a concept whose name differs from a declared one only in letter case (they would share a table)."""
    if not isinstance(name, str) or name in model._concepts:
        return
    folded = _fold(name)
    for other in model._concepts:
        if isinstance(other, str) and _fold(other) == folded:
            raise ValueError(
                "Concept " + repr(name) + " differs only in letter case from the concept " + repr(other)
                + " declared first; DuckDB compares names without regard to case, so the two would share one "
                "table. Use one spelling, or another name.")


def check_member_name_case(owner, name, member):
    """Refuse a property whose name differs from one of the owner's properties only in letter case (one column).

    Relationships live in bridge tables of their own, whose names are checked where they are claimed.
    """
    from .relationship import Relationship

    properties = getattr(owner, "properties", None)
    if not isinstance(name, str) or not isinstance(properties, dict) or name in properties:
        return
    folded = _fold(name)
    for other_name, other in properties.items():
        if isinstance(other, Relationship):
            continue
        if other is not member and isinstance(other_name, str) and _fold(other_name) == folded:
            owner_name = vars(owner).get("_concept_name", getattr(owner, "name", None))
            raise ValueError(
                "Member " + repr(name) + " of " + repr(owner_name) + " differs only in letter case from its member "
                + repr(other_name) + " declared first; DuckDB compares names without regard to case, so the two "
                "would share one column. Use one spelling, or another name.")


def _missing_member_error(concept, name, siblings):
    """The AttributeError for a member the concept lacks: routes to the concepts that declare it, if any."""
    concept_name = concept._concept_name
    if siblings:
        return AttributeError(concept_name + " has no property " + repr(name) + "."
                              + describe_property_reachability(concept.model, concept_name, name, siblings))
    return AttributeError(concept_name + " has no property " + repr(name) + _UNDECLARED_HINT)


class CallableDict(dict):
    """A concept's declared identity scheme; calling it re-keys the concept by some of its own members."""

    def __init__(self, concept, initial_dict):
        super().__init__(initial_dict or {})
        self.concept = concept

    def __call__(self, *props):
        from .types import resolve_type_role

        for prop in props:
            if prop.concept_ref is not self.concept:
                raise ValueError("Cannot configure identity using property of another concept")
        self.clear()
        for prop in props:
            self[prop.name] = resolve_type_role(getattr(prop.prop_obj, "target_type", None))
        self.concept._sync_schema()


class AttributeRepresentation:
    """A member's target and whether the member links to a concept."""

    def __init__(self, target, is_relationship):
        self._target = target
        self._is_relationship = is_relationship


class CallableString(str):
    """An alias text that, called with a name, names the expression it stands for."""

    def __new__(cls, value, ref_obj=None):
        obj = super().__new__(cls, value)
        obj.ref_obj = ref_obj
        return obj

    def __call__(self, name=None):
        if name is None:
            return self
        return AliasedExpression(self.ref_obj, name)


def _inherited_reference(holder, concept, name):
    """A reference on `holder` to the member `name` that a parent of `concept` has, or None."""
    for parent in concept.extends:
        try:
            result = getattr(parent, name)
        except AttributeError:
            continue
        if isinstance(result, PropertyReference):
            return PropertyReference(holder, name, result.prop_obj)
    return None


class ConceptReference(BaseExpression):
    """One variable of a concept in a query."""

    # Set on the instance when the alias was generated, not chosen (alias canonicalisation may rename it).
    _auto_alias: bool

    def __init__(self, concept, alias):
        self.concept = concept
        self.alias = CallableString(alias, self)
        self.is_optional = False

    def optional(self):
        """Make this variable optional (a left join); returns the reference itself."""
        self.is_optional = True
        return self

    def __getattr__(self, name):
        if name.startswith("_") or name in CONCEPT_ATTRIBUTE_BLOCKLIST:
            raise AttributeError("ConceptReference '" + str(vars(self).get("alias", "?")) + "' has no attribute '"
                                 + name + "'")
        concept = self.concept
        properties = concept.properties
        if name == "id" and "id" not in properties:
            scheme = concept.get_identity_scheme()
            if len(scheme) == 1:
                key = next(iter(scheme))
                if key != "id":
                    return getattr(self, key)
            if "id" not in properties:
                getattr(concept, "id")
        if name not in properties:
            try:
                getattr(concept, name)
            except AttributeError:
                pass
        if name not in properties:
            siblings = find_sibling_property_concepts(concept.model, concept, name)
            if siblings:
                raise _missing_member_error(concept, name, siblings)
        if name in properties:
            return PropertyReference(self, name, properties[name])
        inherited = _inherited_reference(self, concept, name)
        if inherited is not None:
            return inherited
        raise _missing_member_error(concept, name, [])

    def __getitem__(self, key):
        return self.__getattr__(key)

    def __repr__(self):
        return self.alias


class EntityCreation:
    """The creation of one entity of a concept with the given fields."""

    def __init__(self, concept, fields):
        self._concept = concept
        self._properties = fields
        _next_ref_number(concept.model)

    def __getattr__(self, name):
        if name in ("_concept", "_properties"):
            raise AttributeError(name)
        concept = self._concept
        representation = concept._attributes.get(name)
        if representation is None:
            raise AttributeError("EntityCreation for concept '" + concept._concept_name + "' has no attribute '"
                                 + name + "'")
        from .relationship import Relationship

        member = concept.properties.get(name)
        if representation._is_relationship and isinstance(member, Relationship):
            def link_func(target, *values):
                return RelationshipFact(name, self, target, *values)
            return link_func

        def prop_func(target):
            self._properties[name] = target
            return PropertyFact(self, name, target)
        return prop_func


class PropertyFact:
    """An asserted property value of an entity creation."""

    def __init__(self, entity_creation, property_name, value):
        self.entity_creation = entity_creation
        self.property_name = property_name
        self.value = value


class RelationshipFact:
    """An asserted relationship link from an entity creation to a target."""

    def __init__(self, relationship_name, source, target, *values):
        self.relationship_name = relationship_name
        self._source = source
        self._target = target
        # The index values and the value the link carries, when its relationship stores them.
        self._values = list(values)


# --- the system's own output concepts ------------------------------------------------------------

def mark_system_output(concept):
    """Marks a concept the system made to hold its own output (predictions, explanations, a solver's variables
    and constraints): such a concept never becomes a feature or a neighbour of a user's concept by itself. The mark
    lives in the instance's own fields, where no member can shadow it."""
    vars(concept)["_system_output"] = True
    return concept


def is_system_output(concept):
    return bool(vars(concept).get("_system_output", False))


# --- missing-member diagnostics --------------------------------------------------------------

def _is_cte_backed(concept):
    return bool(vars(concept).get("_is_cte_backed", False))


def find_sibling_property_concepts(model, requesting_concept, name):
    """Names of the other concepts that declare a member called `name`, in registration order."""
    if name == "id" or _is_cte_backed(requesting_concept):
        return []
    result = []
    for concept in model.concepts:
        if concept is requesting_concept or _is_cte_backed(concept):
            continue
        if name in (vars(concept).get("properties") or {}):
            result.append(concept._concept_name)
    return result


def _member_graph(model):
    """Scalar member names and concept-valued edges of every concept, built afresh."""
    scalars, edges = {}, {}
    for concept in model.concepts:
        node = concept._concept_name
        own_scalars, own_edges = set(), []
        for member_name, member in (vars(concept).get("properties") or {}).items():
            if getattr(member, "is_concept_to_concept", False):
                target = getattr(member, "target_concept_name", None)
                if target:
                    own_edges.append((member_name, target))
            else:
                own_scalars.add(member_name)
        scalars[node] = own_scalars
        edges[node] = own_edges
    return scalars, edges


def find_reachable_property_paths(model, start_concept_name, prop_name, max_hops=3):
    """The shortest chains of concept-valued members from a concept to the owners of `prop_name`."""
    scalars, edges = _member_graph(model)
    if start_concept_name not in scalars:
        return []
    found = []
    depth_of = {start_concept_name: 0}
    pending = deque([(start_concept_name, [])])
    while pending:
        node, path = pending.popleft()
        if len(path) >= max_hops:
            continue
        for member, target in edges.get(node, []):
            step = path + [member]
            if prop_name in scalars.get(target, ()):
                found.append(step)
                continue
            if target not in depth_of or depth_of[target] == len(step):
                depth_of[target] = len(step)
                pending.append((target, step))
    if not found:
        return []
    shortest = min(len(path) for path in found)
    return [path for path in found if len(path) == shortest]


def _walk_to_target_concept_name(model, start_concept_name, path):
    current = start_concept_name
    for member_name in path:
        concept = model.concept_index.get(current)
        member = (vars(concept).get("properties") or {}).get(member_name) if concept is not None else None
        target = getattr(member, "target_concept_name", None) if member is not None else None
        if target:
            current = target
    return current


def describe_property_reachability(model, start_concept_name, prop_name, siblings):
    """The hint text after a missing-member error: routes to the owners of the name, and the rest."""
    if not siblings:
        return ""
    paths = find_reachable_property_paths(model, start_concept_name, prop_name)
    if not paths:
        return ("\n\nNot reachable from " + start_concept_name + " (within 3 hops). Defined on: "
                + ", ".join(siblings))
    rows = []
    for path in paths:
        target = _walk_to_target_concept_name(model, start_concept_name, path)
        rows.append((".".join([start_concept_name] + list(path) + [prop_name]), target))
    width = max(len(dotted) for dotted, _target in rows)
    lines = ["    " + dotted.ljust(width) + "    (" + target + ")" for dotted, target in rows]
    text = "\n\nReachable from " + start_concept_name + ":\n" + "\n".join(lines)
    reached = {target for _dotted, target in rows}
    unreached = [sibling for sibling in siblings if sibling not in reached]
    if unreached:
        text += ("\n\nAlso defined on, but not reachable from " + start_concept_name + ": "
                 + ", ".join(unreached))
    return text
