"""The unconditional define of an entity creation: entity rows, and bridge rows for relationship fields."""
import uuid

import pandas as pd

from .compiler.utils import get_pk_column
from .concept import Concept
from .concept_helpers import ConceptReference
from .loader_helpers import has_writable_id_column, quote_identifier
from .property import ForeignKey, Property


def _missing(value):
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def _member(model, concept, field):
    """The concept's member for a field; an undeclared field gets a String property first."""
    member = concept.properties.get(field) if concept.properties is not None else None
    if member is None:
        member = Property(model, "{Concept:" + concept._concept_name + "} has {Primitive:String:" + field + "}")
        concept.properties[field] = member
    return member


def declare_undeclared_fields(model, cons):
    """Declare the String members of the creation's undeclared fields."""
    for field in cons._properties:
        _member(model, cons._concept, field)


def apply_entity_creation(self, cons):
    """Insert one entity per row of the fields' query, then its relationship fields as bridge rows."""
    from .compiler.path_rewrite import resolve_edge_fields
    from .query import Query

    model = self.model
    concept = cons._concept
    generate_id = has_writable_id_column(model, concept.table_name) and "id" not in cons._properties
    insert_cols, projs, concept_proj_indices, bridge_tasks = [], [], [], []
    for k, val in cons._properties.items():
        member = _member(model, concept, k)
        if isinstance(val, (Concept, ConceptReference)):
            projs.append(getattr(val, get_pk_column(val)))
        else:
            projs.append(val)
        index = len(projs) - 1
        if (type(member).__name__ == "Relationship" and getattr(member, "is_concept_to_concept", False)
                and not isinstance(member.mapped_to, ForeignKey)):
            bridge_tasks.append({"relation": member, "proj_idx": index})
        else:
            insert_cols.append(getattr(member, "column_name", None) or k)
            concept_proj_indices.append(index)
    df = Query(model, self.filters).select(*projs).to_df()
    if generate_id:
        insert_cols.insert(0, "id")
    columns = ", ".join(quote_identifier(c) for c in insert_cols)
    marks = ", ".join("?" for _ in insert_cols)
    sql = f"INSERT OR IGNORE INTO {quote_identifier(concept.table_name)} ({columns}) VALUES ({marks})"
    concept_tuples, bridge_insert_tuples = [], {}
    pk_col = get_pk_column(concept)
    field_cols = insert_cols[1:] if generate_id else insert_cols
    pk_positions = [i for i, c in enumerate(field_cols) if c.lower() == pk_col.lower()]
    for row in df.itertuples(index=False):
        row_vals = [None if _missing(cell) else str(cell) for cell in row]
        params = []
        concept_id = None
        if generate_id:
            concept_id = str(uuid.uuid4())
            params.append(concept_id)
        elif pk_positions:
            concept_id = row_vals[concept_proj_indices[pk_positions[0]]]
        params.extend(row_vals[i] for i in concept_proj_indices)
        concept_tuples.append(tuple(params))
        for task in bridge_tasks:
            target = row_vals[task["proj_idx"]]
            if concept_id is None or target is None:
                continue  # an edge needs both ends: no key of this entity, or no target in this row
            table = resolve_edge_fields(task["relation"], model)[0]
            bridge_insert_tuples.setdefault(table, []).append((concept_id, target))
    if concept_tuples:
        try:
            model.con.executemany(sql, concept_tuples)
        except Exception as e:
            print(f"\n--- ERROR IN DEFINITION ---\nConcept: {concept._concept_name}\nSQL: {sql}\n"
                  f"Tuples count: {len(concept_tuples)}\nError: {e}\n", flush=True)
            raise
    for table, pairs in bridge_insert_tuples.items():
        matching = next((t["relation"] for t in bridge_tasks
                         if resolve_edge_fields(t["relation"], model)[0] == table), None)
        if matching is None:
            continue
        name, source, target = resolve_edge_fields(matching, model)
        qt, qs = quote_identifier(name), quote_identifier(source)
        if target is None:
            model.con.execute(f"CREATE TABLE IF NOT EXISTS {qt} ({qs} VARCHAR PRIMARY KEY)")
            model.con.executemany(f"INSERT OR IGNORE INTO {qt} ({qs}) VALUES (?)", [(s,) for s, _ in pairs])
        else:
            qg = quote_identifier(target)
            model.con.execute(
                f"CREATE TABLE IF NOT EXISTS {qt} ({qs} VARCHAR, {qg} VARCHAR, PRIMARY KEY ({qs}, {qg}))")
            model.con.executemany(f"INSERT OR IGNORE INTO {qt} ({qs}, {qg}) VALUES (?, ?)", pairs)
