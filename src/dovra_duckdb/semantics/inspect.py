"""A read-only overview of what a model declares, and resolvers between the modelling language's handles."""
from ..concept import Concept
from ..concept_helpers import ConceptReference
from ..expression import PropertyReference
from ..property import Property
from ..relationship import Relationship

_MISSING = object()


def _identity(concept):
    scheme = getattr(concept, "identify_by", None)
    return list(scheme) if scheme else ["id"]


def _members(concept):
    values, links = [], []
    for name, member in concept.properties.items():
        (links if member.is_concept_to_concept else values).append(name)
    return values, links


class ModelSchema:
    """What a model declares, as a dictionary (`to_dict`, indexing by concept name) or as text."""

    def __init__(self, model):
        self.model = model

    def __getitem__(self, concept_name):
        concept = self.model.concept_index.get(concept_name)
        if concept is None:
            raise KeyError(f"Concept '{concept_name}' not found in model.")
        return self._concept_to_dict(concept_name, concept)

    def _concept_to_dict(self, cname, concept):
        properties, relationships = {}, {}
        for name, member in concept.properties.items():
            if member.is_concept_to_concept:
                relationships[name] = {"target": member.target_concept_name,
                                       "inverse": getattr(member, "inverse", None)}
            else:
                properties[name] = {"type": getattr(member, "target_type", "Any"),
                                    "column": getattr(member, "column_name", None)}
        return {"name": cname, "identity": _identity(concept), "properties": properties,
                "relationships": relationships}

    def to_dict(self):
        return {"concepts": {name: self._concept_to_dict(name, c) for name, c in self.model.concept_index.items()}}

    def __repr__(self):
        lines = [f"Model: {self.model.name}"]
        for name, concept in self.model.concept_index.items():
            lines.append(f"  Concept: {name}")
            lines.append("    Identity: " + ", ".join(_identity(concept)))
            values, links = _members(concept)
            if values:
                lines.append("    Properties: " + ", ".join(values))
            if links:
                lines.append("    Relationships: " + ", ".join(links))
        return "\n".join(lines)


def schema(model):
    return ModelSchema(model)


def fields(rel):
    """The property references that stand for a handle's value fields."""
    if isinstance(rel, Concept):
        return tuple(getattr(rel, name) for name in _members(rel)[0])
    if isinstance(rel, ConceptReference):
        return tuple(getattr(rel, name) for name in _members(rel.concept)[0])
    if isinstance(rel, PropertyReference):
        prop = rel.prop_obj
        if prop.is_concept_to_concept and prop.target_concept_name:
            target = prop.model.concept_index.get(prop.target_concept_name)
            if target is not None:
                return tuple(getattr(rel, name) for name in _members(target)[0])
        return (rel,)
    if isinstance(rel, (Property, Relationship)):
        if rel.is_concept_to_concept and rel.target_concept_name:
            registry = rel.model.concept_index
            target = registry.get(rel.target_concept_name)
            if target is None:
                return (rel,)
            source = registry.get(rel.source_concept_name)
            if source is None:
                return (rel,)
            ref = PropertyReference(source, rel.name, rel)
            return tuple(getattr(ref, name) for name in _members(target)[0])
        return (rel,)
    return (rel,)


_SENTINEL = object()


def to_concept(obj, default=_SENTINEL):
    """The Concept a handle denotes: a value property's declaring concept, a relationship's target."""
    prop_obj = getattr(obj, "prop_obj", None)
    if prop_obj:
        obj = prop_obj
    if isinstance(obj, Concept):
        return obj
    if isinstance(obj, ConceptReference):
        return obj.concept
    if isinstance(obj, (Property, Relationship)):
        registry = obj.model.concept_index
        if obj.is_concept_to_concept and obj.target_concept_name:
            found = registry.get(obj.target_concept_name)
        else:
            found = registry.get(obj.source_concept_name)
        if found is not None:
            return found
    if default is not _SENTINEL:
        return default
    raise ValueError(f"Could not resolve handle {obj} to a Concept.")
