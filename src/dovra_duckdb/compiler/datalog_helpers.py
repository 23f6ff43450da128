"""Where the rule engine finds the table that stores a relation."""


def get_dest_table(model, prop):
    """The table holding `prop`'s stored rows (a bridge) or values (its concept's table)."""
    from ..relationship import Relationship

    if isinstance(prop, Relationship) or getattr(prop, "is_concept_to_concept", False):
        mapped = getattr(prop, "mapped_to", None)
        if mapped is not None:
            table = getattr(mapped, "table_name", None)
            if table is not None:
                return table
            # A foreign-key mapping stores the relation on its source concept's table.
            return _owner_table(model, prop)
        return prop.table_name
    return _owner_table(model, prop)


def _owner_table(model, prop):
    concepts = getattr(model, "_concepts", None) or {}
    name = getattr(prop, "source_concept_name", None)
    owner = concepts.get(name) if name is not None else None
    if owner is None:
        for concept in concepts.values():
            members = getattr(concept, "properties", None) or {}
            if name in members:
                owner = members[name]
                break
    if owner is not None and getattr(owner, "table_name", None):
        return owner.table_name
    return str(name).lower()
