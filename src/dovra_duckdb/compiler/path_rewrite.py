"""Where a relation's edges are stored: (table, source key column, target key column)."""
from ..property import Property
from ..relationship import JoinTable, Relationship
from .utils import get_pk_column


def _mapping(relation, concept_name):
    if concept_name and hasattr(relation, "bridge_for"):
        return relation.bridge_for(concept_name)
    return relation.mapped_to


def resolve_edge_fields(relation, model, concept_name=None):
    """(table, source key, target key) of a relation's edges; the target key is None without a target concept."""
    if isinstance(relation, Relationship):
        mapping = _mapping(relation, concept_name)
        if isinstance(mapping, JoinTable):
            return mapping.table_name, mapping.source_key, mapping.target_key
        source = str(relation.source_concept_name).lower()
        if relation.target_concept_name is None:
            return f"rel_{source}_{relation.name}", "source_id", None
        target = str(relation.target_concept_name).lower()
        return f"rel_{source}_{relation.name}_{target}", "source_id", "target_id"
    if isinstance(relation, Property):
        mapping = _mapping(relation, concept_name)
        if isinstance(mapping, JoinTable):
            return mapping.table_name, mapping.source_key, mapping.target_key
        target_concept = model._concepts[relation.target_concept_name]
        return str(relation.source_concept_name).lower(), relation.column_name, get_pk_column(target_concept)
    if type(relation).__name__ == "PropertyReference":
        return resolve_edge_fields(relation.prop_obj, model, concept_name)
    raise ValueError("Unsupported relation type for path traversal: " + type(relation).__name__)
