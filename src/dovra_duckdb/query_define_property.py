"""The unconditional define of a member called with a value: a ternary edge, a value column, a foreign-key
column or a bridge row per (source, target) pair."""
import pandas as pd

from .compiler.utils import get_pk_column
from .concept import Concept
from .expression import PropertyReferenceCall
from .loader_helpers import quote_identifier
from .property import ForeignKey
from .interrupts import reraise_interrupt


def _missing(value):
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):
        return False


def _key_names(var):
    from .loader_helpers import get_concept_class

    scheme = get_concept_class(var).get_identity_scheme()
    return list(scheme.keys()) if scheme else [get_pk_column(var)]


def _where(var):
    from .loader_helpers import get_concept_class

    scheme = get_concept_class(var).get_identity_scheme()
    if scheme and len(scheme) > 1:
        return " AND ".join(quote_identifier(k) + " = ?" for k in scheme)
    return quote_identifier(get_pk_column(var)) + " = ?"


def apply_property_or_primitive_relationship(self, cons):
    """Write the member's (source, target) pairs once, in the storage the member uses."""
    from .compiler.path_rewrite import resolve_edge_fields
    from .loader_helpers import get_concept_class
    from .query import Query

    model = self.model
    if isinstance(cons, PropertyReferenceCall):
        prop, source, target = cons.prop_ref.prop_obj, cons.prop_ref.concept_ref, cons.target
    else:
        prop, source, target = cons.rel, cons.args[0], cons.args[1]
    explicit_null_target = target is None
    roles = getattr(prop, "concepts_and_roles", None)
    is_ternary = roles is not None and len(roles) > 2
    if is_ternary:
        target_var = target
    elif isinstance(target, tuple) and len(target) == 2:
        source, target_var = target
    elif isinstance(target, tuple) and len(target) == 0:
        target_var = None
    else:
        target_var = target
    variables = [source] + (list(target_var) if isinstance(target_var, (list, tuple)) else [target_var])
    for var in variables:
        if var is None:
            continue
        traversed = getattr(var, "_traversed_targets", None) if not isinstance(var, Concept) else None
        if traversed is not None:
            try:
                traversed.clear()
            except Exception:
                reraise_interrupt()
                pass
        if "relationship_path" in getattr(var, "__dict__", {}):
            var.relationship_path = None
    src_pk_cols = _key_names(source)
    is_concept_target = target_var is not None and not isinstance(target_var, tuple) \
        and isinstance(get_concept_class(target_var), Concept)
    tgt_pk_cols = _key_names(target_var) if is_concept_target else []
    if is_ternary:
        t0, t1 = target_var
        sel_exprs = [getattr(source, src_pk_cols[0]), getattr(t0, get_pk_column(t0)), getattr(t1, get_pk_column(t1))]
    else:
        sel_exprs = [getattr(source, k) for k in src_pk_cols]
        if is_concept_target:
            sel_exprs += [getattr(target_var, k) for k in tgt_pk_cols]
        elif target_var is not None:
            sel_exprs.append(target_var)
    pairs_df = _pairs(model, self.filters, source, target_var, sel_exprs, Query)
    n, m = len(src_pk_cols), len(tgt_pk_cols)
    rows = list(pairs_df.itertuples(index=False))

    # Keys must be present: a pair with a missing key cell would store the texts "None"/"nan" as a key.
    def keys_present(row, start, count):
        return all(not _missing(cell) for cell in row[start:start + count])

    def texts(row, start, count):
        return [str(cell) for cell in row[start:start + count]]

    if is_ternary:
        table = quote_identifier(resolve_edge_fields(prop, model)[0])
        model.con.execute(f"CREATE TABLE IF NOT EXISTS {table} (source_id VARCHAR, field_1 VARCHAR, "
                          "target_id VARCHAR, PRIMARY KEY (source_id, field_1, target_id))")
        params = [tuple(str(c) for c in row[:3]) for row in rows if keys_present(row, 0, 3)]
        if params:
            model.con.executemany(f"INSERT OR IGNORE INTO {table} (source_id, field_1, target_id) VALUES (?, ?, ?)",
                                  params)
        return
    if not getattr(prop, "is_concept_to_concept", False):
        concept = get_concept_class(source)
        column = getattr(prop, "column_name", None) or prop.name
        sql = (f"UPDATE {quote_identifier(concept.table_name)} SET {quote_identifier(column)} = ? "
               f"WHERE {_where(source)}")
        params = []
        for row in rows:
            if not keys_present(row, 0, n):
                continue
            if len(row) == n:
                value = None if explicit_null_target else True
            else:
                value = row[-1]
                if hasattr(value, "item"):
                    value = value.item()
            params.append([value] + texts(row, 0, n))
        if params:
            model.con.executemany(sql, params)
        return
    if isinstance(getattr(prop, "mapped_to", None), ForeignKey):
        column = quote_identifier(prop.mapped_to.column_name)
        if type(prop).__name__ == "Property":
            table = quote_identifier(get_concept_class(source).table_name)
            sql = f"UPDATE {table} SET {column} = ? WHERE {_where(source)}"
            params = [["_".join(texts(row, n, m))] + texts(row, 0, n) for row in rows
                      if keys_present(row, 0, n + m)]
        else:
            table = quote_identifier(get_concept_class(target_var).table_name)
            sql = f"UPDATE {table} SET {column} = ? WHERE {_where(target_var)}"
            params = [["_".join(texts(row, 0, n))] + texts(row, n, m) for row in rows
                      if keys_present(row, 0, n + m)]
        if params:
            model.con.executemany(sql, params)
        return
    name, src_key, tgt_key = resolve_edge_fields(prop, model)
    qt, qs = quote_identifier(name), quote_identifier(src_key)
    if tgt_key is None:
        model.con.execute(f"CREATE TABLE IF NOT EXISTS {qt} ({qs} VARCHAR PRIMARY KEY)")
        params = [("_".join(texts(row, 0, n)),) for row in rows if keys_present(row, 0, n)]
        if params:
            model.con.executemany(f"INSERT OR IGNORE INTO {qt} ({qs}) VALUES (?)", params)
        return
    qg = quote_identifier(tgt_key)
    model.con.execute(f"CREATE TABLE IF NOT EXISTS {qt} ({qs} VARCHAR, {qg} VARCHAR, PRIMARY KEY ({qs}, {qg}))")
    params = [("_".join(texts(row, 0, n)), "_".join(texts(row, n, m))) for row in rows
              if keys_present(row, 0, n + m)]
    if params:
        model.con.executemany(f"INSERT OR IGNORE INTO {qt} ({qs}, {qg}) VALUES (?, ?)", params)


def _pairs(model, filters, source, target_var, sel_exprs, Query):
    has_series, series_len = False, 0
    for var in (source, target_var):
        fields = getattr(var, "lookup_fields", None) if var is not None and not isinstance(var, (tuple, Concept)) \
            else None
        if fields:
            for value in fields.values():
                if isinstance(value, (pd.Series, list, tuple)):
                    has_series, series_len = True, len(value)
                    break
        if has_series:
            break
    if not has_series:
        q = Query(model, filters).select(*sel_exprs)
        q._allow_cross_join = True
        return q.to_df()
    columns = {}
    for i, expr in enumerate(sel_exprs):
        ref = getattr(expr, "concept_ref", None)
        fields = getattr(ref, "lookup_fields", None) if ref is not None and not isinstance(ref, Concept) else None
        entry = fields.get(getattr(expr, "name", None)) if fields else None
        if entry is not None:
            if isinstance(entry, (pd.Series, list, tuple)):
                columns[f"col_{i}"] = [None if _missing(v) else str(v) for v in entry]
            else:
                columns[f"col_{i}"] = [str(entry)] * series_len
        else:
            columns[f"col_{i}"] = [str(expr)] * series_len
    return pd.DataFrame(columns)
