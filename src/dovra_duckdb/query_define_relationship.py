"""The unconditional define of a concept-to-concept relationship call: edge rows in the relationship's table."""
import pandas as pd

from .compiler.utils import get_pk_column
from .concept import Concept
from .concept_helpers import ConceptReference
from .loader_helpers import quote_identifier


def _pk_sql_type(concept):
    from .concept_schema import _resolve_concept_identity_sql_type

    return _resolve_concept_identity_sql_type(concept)


def _lookup_fields(arg):
    if isinstance(arg, Concept):
        return None
    try:
        return getattr(arg, "lookup_fields", None)
    except AttributeError:
        return None


def _concept_name_of(arg):
    for field in ("concept", "_concept"):
        try:
            owner = getattr(arg, field)
        except AttributeError:
            owner = None
        name = getattr(owner, "_concept_name", None) if owner is not None else None
        if name:
            return name
    return None


def apply_relationship_call(self, cons):
    """Create the edge table when needed and insert one row per edge (lookup lists, else a query)."""
    from .compiler.path_rewrite import resolve_edge_fields
    from .query import Query

    model = self.model
    args = list(cons.args or ())
    bulk, row_count = False, 0
    for arg in args:
        fields = _lookup_fields(arg)
        if fields:
            for value in fields.values():
                if isinstance(value, (pd.Series, list, tuple)):
                    bulk, row_count = True, len(value)
                    break
        if bulk:
            break
    subject_name = _concept_name_of(args[0]) if args else None
    table, source_key, target_key = resolve_edge_fields(cons.rel, model, subject_name)
    concepts = getattr(model, "_concepts", {}) or {}
    source_concept = concepts.get(subject_name or cons.rel.source_concept_name)
    source_type = _pk_sql_type(source_concept) if source_concept is not None else "VARCHAR"
    target_concept = concepts.get(cons.rel.target_concept_name) if cons.rel.target_concept_name else None
    target_type = _pk_sql_type(target_concept) if target_concept is not None else "VARCHAR"
    if target_key is None:
        columns = [(source_key, source_type)]
    elif len(args) == 3:
        columns = [(source_key, source_type), ("field_1", "VARCHAR"), (target_key, target_type)]
    else:
        columns = [(source_key, source_type), (target_key, target_type)]
    names = ", ".join(quote_identifier(c) for c, _ in columns)
    definitions = ", ".join(quote_identifier(c) + " " + t for c, t in columns)
    qt = quote_identifier(table)
    model.con.execute(f"CREATE TABLE IF NOT EXISTS {qt} ({definitions}, PRIMARY KEY ({names}))")
    if bulk:
        cols = []
        for arg in args:
            fields = _lookup_fields(arg)
            if fields:
                value = next(iter(fields.values()))
                if isinstance(value, (pd.Series, list, tuple)):
                    cols.append([str(v) for v in value])
                else:
                    cols.append([str(value)] * row_count)
            else:
                cols.append([str(arg)] * row_count)
        rows = [tuple(r) for r in zip(*cols)]
    else:
        projections = [getattr(a, get_pk_column(a)) if isinstance(a, (Concept, ConceptReference)) else a
                       for a in args]
        q = Query(model, self.filters).select(*projections)
        q._allow_cross_join = True
        rows = [tuple(str(v) for v in row) for row in q.to_df().itertuples(index=False)]
    if rows:
        marks = ", ".join("?" for _ in columns)
        model.con.executemany(f"INSERT OR IGNORE INTO {qt} ({names}) VALUES ({marks})", rows)
