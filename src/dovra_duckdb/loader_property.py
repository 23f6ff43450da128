"""Property-reference-call facts: `Concept.prop(target)` written into a value column, a foreign key or a bridge.

The data comes from literal lookups (values travel as statement parameters), from the columns of a data frame
(one set-based statement over its registered view), or from a join between two concept tables.
"""
import pandas

from .expression import BaseExpression
from .loader import (
    _current_load,
    _end_text,
    _fk_on_source,
    _has_wrapper,
    _load_property_definition,
    _sync_edges,
    _warn_skipped,
    _what_stays,
    expect_entity,
    key_column,
    refuse_unmatched_frame_rows,
)
from .loader_fk import flush_fk_writes, key_count, queue_fk_write
from .loader_helpers import (
    _WRITABLE_SCALARS,
    _source_text,
    as_python_scalar,
    get_concept_class,
    lookup_condition,
    quote_identifier,
    sql_literal,
)
from .interrupts import reraise_interrupt

__all__ = ["_load_property_reference_call", "_load_property_definition"]


def _own(obj, name, default=None):
    try:
        return vars(obj).get(name, default)
    except TypeError:
        return default


def _lookup_fields(end):
    return _own(end, "lookup_fields") or None


def _literal_lookup(end, model=None):
    """[(field, plain value), ...] of an end whose lookup values are all writable scalars, else None. With `model`,
    a value that names an entity by key (a lookup given as a field of the end's) stands for that entity's key when
    one entity answers it; one that no entity answers is refused."""
    fields = _lookup_fields(end)
    if not fields:
        return None
    keys = []
    for field, value in fields.items():
        if model is not None and _lookup_fields(value) and type(value).__name__ == "ConceptReference":
            value = _named_key(model, value)
            if value is _AMBIGUOUS:
                return None
        keys.append((field, as_python_scalar(value)))
    if all(isinstance(value, _WRITABLE_SCALARS) for _f, value in keys):
        return keys
    return None


_AMBIGUOUS = object()


def _named_key(model, lookup):
    """The key of the one entity `lookup` finds (its own fields literal, or naming entities by key in turn);
    _AMBIGUOUS when it finds several or its fields are not literal. A lookup that finds none is refused: the entity
    named through it cannot exist."""
    from .loader_entity import _probe_lookup

    if _literal_lookup(lookup, model) is None:
        return _AMBIGUOUS
    key, found = _probe_lookup(model, lookup)
    if key is None:
        name = _own(lookup.concept, "_concept_name")
        raise ValueError(
            f"a fact names an entity by {_end_text(name, lookup, None, None)}, which matches no {name}. "
            f"{_what_stays(model)} -- a link to an entity that does not exist would point at nothing. Create the "
            "entity first, or correct the lookup.")
    if found != sql_literal(key):
        return _AMBIGUOUS
    return key


def _pk(concept):
    return key_column(concept)


def _column_value(end):
    """The value that carries an end's data-frame column: its first lookup value, or the end itself."""
    fields = _lookup_fields(end)
    if fields:
        return next(iter(fields.values()))
    if _has_wrapper(end) and not isinstance(end, pandas.Series):
        return end
    return None


def _load_property_reference_call(model, rule, concept_df, concept_literal_rows):
    """Write one `prop(target)` fact."""
    from .property import ForeignKey
    from .relationship import JoinTable

    source = rule.prop_ref.concept_ref
    target = rule.target
    if isinstance(target, tuple) and len(target) == 2:
        source, target = target
    relation = rule.prop_ref.prop_obj
    try:
        source_name = get_concept_class(source)._concept_name
    except Exception:
        reraise_interrupt()
        source_name = None
    if source_name and hasattr(relation, "bridge_for"):
        storage = relation.bridge_for(source_name)
    else:
        storage = relation.mapped_to
    source_keys = _literal_lookup(source, model)
    target_keys = _literal_lookup(target, model) if target is not None else None

    if source_keys and target_keys and isinstance(storage, (JoinTable, ForeignKey)):
        return _literal_pair(model, rule, relation, storage, source, target, source_keys, target_keys)
    # Every road below may read or write any column: the queued foreign keys go first.
    flush_fk_writes(model)

    if not isinstance(target, (BaseExpression, pandas.Series)):
        target = as_python_scalar(target)
    is_plain = (target is None or isinstance(target, _WRITABLE_SCALARS)) and not isinstance(target, pandas.Series)
    if storage is None and _lookup_fields(source) and is_plain and _literal_lookup(source, model) is not None:
        return _literal_value(model, rule, relation, source, target)

    # Column discovery.
    src_value, tgt_value = _column_value(source), _column_value(target)
    src_col = tgt_col = wrapper = None
    if isinstance(src_value, pandas.Series):
        src_col = src_value.name or "source_id"
    elif src_value is not None and _has_wrapper(src_value):
        wrapper, src_col = src_value.wrapper, src_value.name
    if isinstance(tgt_value, pandas.Series):
        tgt_col = tgt_value.name or "target_id"
    elif tgt_value is not None and _has_wrapper(tgt_value):
        wrapper, tgt_col = tgt_value.wrapper, tgt_value.name
    if isinstance(src_value, pandas.Series) and isinstance(tgt_value, pandas.Series):
        if src_col == tgt_col:
            # One frame cannot hold two columns of one name; keep the ends apart.
            src_col, tgt_col = "source_id", "target_id"
        wrapper = model.data(pandas.DataFrame({src_col: src_value.to_numpy(), tgt_col: tgt_value.to_numpy()}))
    src_concept = get_concept_class(source)
    tgt_concept = get_concept_class(target) if target is not None else None
    if wrapper is None:
        for concept, candidate in concept_df.items():
            if _own(concept, "_concept_name") == _own(src_concept, "_concept_name"):
                wrapper = candidate
                break
        if wrapper is None and tgt_concept is not None:
            for concept, candidate in concept_df.items():
                if _own(concept, "_concept_name") == _own(tgt_concept, "_concept_name"):
                    wrapper = candidate
                    break
    if wrapper is not None:
        if src_col is None:
            src_col = _pk(src_concept)
        if tgt_col is None and tgt_concept is not None:
            tgt_col = _pk(tgt_concept)

    if wrapper is None and tgt_concept is not None and _lookup_fields(target):
        if _column_join(model, relation, storage, src_concept, tgt_concept, target):
            return None
    # A frame's column may be labelled 0: only a missing label is no column.
    if wrapper is not None and src_col is not None and tgt_col is not None:
        return _from_frame(model, relation, storage, source, target, wrapper, src_col, tgt_col)
    _warn_skipped("fact", rule, "no literal lookup pair, data-frame column or joinable lookup was found for it")
    return None


def _refuse_missing_target(model, rule, tgt_concept, target, target_keys, role="to"):
    """A target lookup that matches nothing would write no link or erase one (a NULL key): refuse it first. A
    source lookup (`role` "of") that matches nothing would link nothing: refused as well."""
    where = " AND ".join(f"{quote_identifier(f)} = ?" for f, _v in target_keys)
    row = model.con.execute(
        f"SELECT 1 FROM {quote_identifier(tgt_concept.table_name)} WHERE {where} LIMIT 1",
        [v for _f, v in target_keys],
    ).fetchone()
    if row is None:
        fields = ", ".join(f"{f}={v!r}" for f, v in target_keys)
        member = rule.prop_ref.prop_obj.name
        raise ValueError(
            f"model.define(...) sets {str(member)!r} {role} {tgt_concept._concept_name}.lookup({fields}), which "
            "matches no row. Nothing was written -- writing it would leave the link pointing at nothing (or clear "
            f"an existing one). Create the {'target' if role == 'to' else 'source'} first, or correct the lookup."
        )


def _literal_pair(model, rule, relation, storage, source, target, source_keys, target_keys):
    from .property import ForeignKey
    from .relationship import bridge_endpoint_key_sql

    src_concept, tgt_concept = get_concept_class(source), get_concept_class(target)
    # Ends named by their keys are checked together at the end of the load; other lookups are probed below.
    what = f"the {str(relation.name)!r} fact"
    for end, concept, keys in ((source, src_concept, source_keys), (target, tgt_concept, target_keys)):
        expect_entity(concept, _key_lookup(keys, concept), end, what)
    if isinstance(storage, ForeignKey):
        if _queue_literal_pair(model, rule, relation, storage, src_concept, tgt_concept, source_keys, target_keys):
            return None
        flush_fk_writes(model)
    else:
        flush_fk_writes(model, [(src_concept.table_name, [f for f, _v in source_keys] + [_pk(src_concept)]),
                                (tgt_concept.table_name, [f for f, _v in target_keys] + [_pk(tgt_concept)])])
    _refuse_missing_target(model, rule, tgt_concept, target, target_keys)
    if _key_lookup(source_keys, src_concept) is None:
        _refuse_missing_target(model, rule, src_concept, source, source_keys, "of")
    src_table, tgt_table = quote_identifier(src_concept.table_name), quote_identifier(tgt_concept.table_name)
    src_pk, tgt_pk = quote_identifier(_pk(src_concept)), quote_identifier(_pk(tgt_concept))
    src_values, tgt_values = [v for _f, v in source_keys], [v for _f, v in target_keys]
    if isinstance(storage, ForeignKey):
        column = quote_identifier(storage.column_name)
        if _fk_on_source(relation):
            tgt_where = " AND ".join(f"__t.{quote_identifier(f)} = ?" for f, _v in target_keys)
            src_where = " AND ".join(f"{quote_identifier(f)} = ?" for f, _v in source_keys)
            model.con.execute(
                f"UPDATE {src_table} SET {column} = (SELECT __t.{tgt_pk} FROM {tgt_table} AS __t WHERE {tgt_where}) "
                f"WHERE {src_where}",
                tgt_values + src_values,
            )
        else:
            # The column lives on the target's table and holds the source's key.
            src_where = " AND ".join(f"__s.{quote_identifier(f)} = ?" for f, _v in source_keys)
            tgt_where = " AND ".join(f"{quote_identifier(f)} = ?" for f, _v in target_keys)
            model.con.execute(
                f"UPDATE {tgt_table} SET {column} = (SELECT __s.{src_pk} FROM {src_table} AS __s WHERE {src_where}) "
                f"WHERE {tgt_where}",
                src_values + tgt_values,
            )
        return None
    src_where = " AND ".join(f"__s.{quote_identifier(f)} = ?" for f, _v in source_keys)
    tgt_where = " AND ".join(f"__t.{quote_identifier(f)} = ?" for f, _v in target_keys)
    src_key = bridge_endpoint_key_sql(f"__s.{src_pk}", src_concept._concept_name,
                                      getattr(storage, "source_qualified", False))
    tgt_key = bridge_endpoint_key_sql(f"__t.{tgt_pk}", tgt_concept._concept_name,
                                      getattr(storage, "target_qualified", False))
    model.con.execute(
        f"INSERT OR IGNORE INTO {quote_identifier(storage.table_name)} ({quote_identifier(storage.source_key)}, "
        f"{quote_identifier(storage.target_key)}) SELECT {src_key}, {tgt_key} FROM {src_table} AS __s, "
        f"{tgt_table} AS __t WHERE {src_where} AND {tgt_where}",
        src_values + tgt_values,
    )
    return None


def _key_lookup(keys, concept):
    """The key value of a lookup by the concept's key alone, else None."""
    return keys[0][1] if len(keys) == 1 and keys[0][0] == _pk(concept) else None


def _upcoming_key_lookups():
    """(table, key column, key value) of the key lookups of the literal property calls ahead in the load, up to the
    first fact of another kind (which may write, and so end what a key count read now can answer)."""
    from .expression import PropertyReferenceCall

    state = _current_load()
    for rule in state.rules[state.position:]:
        if not isinstance(rule, PropertyReferenceCall):
            return
        source, target = _own(rule.prop_ref, "concept_ref"), rule.target
        if isinstance(target, tuple) and len(target) == 2:
            source, target = target
        ends = [(end, _literal_lookup(end)) for end in (source, target)]
        if any(keys is None for _e, keys in ends):
            return
        for end, keys in ends:
            concept = get_concept_class(end)
            key = _key_lookup(keys, concept)
            if key is not None:
                yield concept.table_name, _pk(concept), key


def _queue_literal_pair(model, rule, relation, storage, src_concept, tgt_concept, source_keys, target_keys):
    """Queue a foreign-key fact between two entities looked up by their keys (see loader_fk); False when the fact
    must take its own statements: a lookup by other fields, a value of another kind than its column's, or a
    lookup that matches several rows (whose subquery fails as it always did)."""
    src_key, tgt_key = _key_lookup(source_keys, src_concept), _key_lookup(target_keys, tgt_concept)
    if src_key is None or tgt_key is None:
        return False
    on_source = _fk_on_source(relation)
    targets = key_count(model, tgt_concept.table_name, _pk(tgt_concept), tgt_key, _upcoming_key_lookups)
    if targets is None:
        return False
    if targets == 0:
        # Refused on its own road, with its own message.
        return False
    if on_source:
        owner, key, value, found = src_concept, src_key, tgt_key, targets
    else:
        # The column lives on the target's table and holds the source's key; no source row writes NULL.
        owner, key, value = tgt_concept, tgt_key, src_key
        found = key_count(model, src_concept.table_name, _pk(src_concept), src_key, _upcoming_key_lookups)
    if found is None or found > 1:
        return False
    return queue_fk_write(model, owner.table_name, _pk(owner), storage.column_name, key, value if found else None)


def _literal_value(model, rule, relation, source, target):
    concept = get_concept_class(source)
    table = quote_identifier(concept.table_name)
    column = quote_identifier(relation.column_name)
    keys = _literal_lookup(source, model)
    where = " AND ".join(f"{quote_identifier(f)} = ?" for f, _v in keys)
    key_values = [v for _f, v in keys]
    existing = model.con.execute(f"SELECT count(*) FROM {table} WHERE {where}", key_values).fetchone()[0]
    if existing:
        model.con.execute(f"UPDATE {table} SET {column} = ? WHERE {where}", [target] + key_values)
        return None
    if set(concept.get_identity_scheme()) <= {f for f, _v in keys}:
        cols = ", ".join([quote_identifier(f) for f, _v in keys] + [column])
        marks = ", ".join("?" for _ in range(len(keys) + 1))
        model.con.execute(f"INSERT INTO {table} ({cols}) VALUES ({marks})", key_values + [target])
        return None
    _warn_skipped("fact", rule, f"no {concept._concept_name} row matches its lookup, and the lookup does not give "
                                "the full identity needed to create one")
    return None


def _column_join(model, relation, storage, src_concept, tgt_concept, target):
    """Link every source row to every target row whose lookup field equals the source's property value."""
    from .property import ForeignKey
    from .relationship import JoinTable, bridge_endpoint_key_sql

    field, value = next(iter(target.lookup_fields.items()))
    if type(value).__name__ != "PropertyReference":
        return False
    if get_concept_class(_own(value, "concept_ref")) is not src_concept:
        return False
    src_table, tgt_table = quote_identifier(src_concept.table_name), quote_identifier(tgt_concept.table_name)
    src_pk, tgt_pk = quote_identifier(_pk(src_concept)), quote_identifier(_pk(tgt_concept))
    value_col = quote_identifier(_own(value, "prop_obj").column_name)
    join = f"{tgt_table}.{quote_identifier(field)} = {src_table}.{value_col}"
    if isinstance(storage, JoinTable):
        src_key = bridge_endpoint_key_sql(f"{src_table}.{src_pk}", src_concept._concept_name,
                                          getattr(storage, "source_qualified", False))
        tgt_key = bridge_endpoint_key_sql(f"{tgt_table}.{tgt_pk}", tgt_concept._concept_name,
                                          getattr(storage, "target_qualified", False))
        model.con.execute(
            f"INSERT OR IGNORE INTO {quote_identifier(storage.table_name)} ({quote_identifier(storage.source_key)}, "
            f"{quote_identifier(storage.target_key)}) SELECT {src_key}, {tgt_key} FROM {src_table} JOIN {tgt_table} "
            f"ON {join};"
        )
        return True
    if isinstance(storage, ForeignKey):
        column = quote_identifier(storage.column_name)
        if _fk_on_source(relation):
            model.con.execute(f"UPDATE {src_table} SET {column} = {tgt_table}.{tgt_pk} FROM {tgt_table} WHERE {join};")
        else:
            model.con.execute(f"UPDATE {tgt_table} SET {column} = {src_table}.{src_pk} FROM {src_table} WHERE {join};")
        return True
    return False


def _lookup_value_subquery(end, view):
    concept = end.concept
    table = concept.table_name
    conditions = []
    for field, value in end.lookup_fields.items():
        lhs = f"{quote_identifier(table)}.{quote_identifier(field)}"
        if isinstance(value, pandas.Series) or _has_wrapper(value):
            conditions.append(f"{lhs} = {view}.{quote_identifier(value.name)}")
        else:
            conditions.append(lookup_condition(lhs, value))
    return (f"(SELECT {quote_identifier(_pk(concept))} FROM {quote_identifier(table)} "
            f"WHERE {' AND '.join(conditions)})")


def _from_frame(model, relation, storage, source, target, wrapper, src_col, tgt_col):
    from .property import ForeignKey
    from .relationship import JoinTable, bridge_endpoint_key_sql

    view = _source_text(model, wrapper)
    q_src, q_tgt = quote_identifier(src_col), quote_identifier(tgt_col)
    forward = f"SELECT lumo_add_edge(?, ?, ?, CAST({q_src} AS VARCHAR), CAST({q_tgt} AS VARCHAR)) FROM {view}"
    backward = f"SELECT lumo_add_edge(?, ?, ?, CAST({q_tgt} AS VARCHAR), CAST({q_src} AS VARCHAR)) FROM {view}"
    if isinstance(storage, (ForeignKey, JoinTable)):
        for end, q_col in ((source, q_src), (target, q_tgt)):
            fields = _lookup_fields(end) if type(end).__name__ == "ConceptReference" else None
            value = next(iter(fields.values())) if fields else None
            if not (isinstance(value, pandas.Series) or _has_wrapper(value)):
                continue
            concept = get_concept_class(end)
            key_sql = f"{view}.{q_col}" if list(fields) == [_pk(concept)] else _lookup_value_subquery(end, view)
            refuse_unmatched_frame_rows(model, f"the {str(relation.name)!r} fact", end, concept, view, q_col,
                                        key_sql)
    if isinstance(storage, ForeignKey):
        column = storage.column_name
        q_column = quote_identifier(column)
        # The column lives on one end's table and holds the other end's keys.
        on_source = _fk_on_source(relation)
        owner, other = (source, target) if on_source else (target, source)
        q_owner, q_other = (q_src, q_tgt) if on_source else (q_tgt, q_src)
        concept = get_concept_class(owner)
        table, pk = concept.table_name, _pk(concept)
        if type(other).__name__ == "ConceptReference" and _lookup_fields(other):
            value = _lookup_value_subquery(other, view)
        else:
            value = f"{view}.{q_other}"
        model.con.execute(
            f"UPDATE {quote_identifier(table)} SET {q_column} = {value} FROM {view} "
            f"WHERE {quote_identifier(table)}.{quote_identifier(pk)} = {view}.{q_owner};"
        )
        src_side, tgt_side = (pk, column) if on_source else (column, pk)
        _sync_edges(model, forward, (table, src_side, tgt_side))
        _sync_edges(model, backward, (table, tgt_side, src_side))
        return None
    if isinstance(storage, JoinTable):
        src_concept, tgt_concept = get_concept_class(source), get_concept_class(target)
        src_key = bridge_endpoint_key_sql(q_src, src_concept._concept_name, getattr(storage, "source_qualified", False))
        tgt_key = bridge_endpoint_key_sql(q_tgt, tgt_concept._concept_name, getattr(storage, "target_qualified", False))
        # A frame row without a key on either end links nothing (the bridge's key refuses NULL).
        where = f" WHERE {q_src} IS NOT NULL AND {q_tgt} IS NOT NULL"
        model.con.execute(
            f"INSERT OR IGNORE INTO {quote_identifier(storage.table_name)} ({quote_identifier(storage.source_key)}, "
            f"{quote_identifier(storage.target_key)}) SELECT {src_key}, {tgt_key} FROM {view}{where};"
        )
        _sync_edges(model, forward + where, (storage.table_name, storage.source_key, storage.target_key))
        _sync_edges(model, backward + where, (storage.table_name, storage.target_key, storage.source_key))
        return None
    concept = get_concept_class(source)
    table = quote_identifier(concept.table_name)
    match = _frame_value_match(model, f"the {str(relation.name)!r} fact", source, concept, view, q_src, q_tgt)
    model.con.execute(
        f"UPDATE {table} SET {quote_identifier(relation.column_name)} = {view}.{q_tgt} FROM {view} WHERE {match};")
    return None


def _frame_value_match(model, fact, source, concept, view, q_src, q_tgt):
    """The condition that pairs a frame row with the entity whose value it sets: the first field of the source's
    lookup (or its key) against the source column, every further field against its frame column or literal. A row
    that names no entity changes nothing; rows that give one entity different values refuse the load, as one of
    them would be kept by chance."""
    table = quote_identifier(concept.table_name)
    fields = _lookup_fields(source) or {_pk(concept): None}
    parts, cells = [], []  # (field, index of its frame cell or None, literal)
    for position, (field, value) in enumerate(fields.items()):
        if position == 0:
            # The source column found for the end: its first lookup value's, else the column named as the key.
            cells.append(f"{view}.{q_src}")
        elif _has_wrapper(value):
            cells.append(f"{view}.{quote_identifier(value.name)}")
        else:
            parts.append((field, None, value))
            continue
        parts.append((field, len(cells) - 1, None))

    def condition(alias):
        return " AND ".join(
            f"{alias}.{quote_identifier(field)} = {cells[index]}" if index is not None
            else lookup_condition(f"{alias}.{quote_identifier(field)}", literal) for field, index, literal in parts)

    match = condition(table)
    value = f"{view}.{q_tgt}"
    name = _own(concept, "_concept_name")
    row = model.con.execute(
        f"SELECT {', '.join(cells)} FROM {view} WHERE EXISTS (SELECT 1 FROM {table} AS __named WHERE "
        f"{condition('__named')}) GROUP BY ALL HAVING count(DISTINCT {value}) > 1 OR "
        f"(count({value}) > 0 AND count({value}) < count(*)) LIMIT 1").fetchone()
    if row is None:
        return match
    lookup = ", ".join(f"{field}={(row[index] if index is not None else literal)!r}"
                       for field, index, literal in parts)
    raise ValueError(
        f"{fact} sets a value of {name}.lookup({lookup}) in several rows of its frame, which give it different "
        f"values. {_what_stays(model)} -- one of them would be kept by chance. Give each {name} one row, or one "
        "value.")
