"""Relationship facts: `creation.rel(target)` and `Rel(source, target)` written as foreign keys or bridge rows.

Both ends given by data-frame columns are written set-based from the frame; otherwise one pair of key values is
written. Edge writes are announced to the graph cache (`lumo_add_edge`) in both directions.
"""
import pandas

from .loader import (
    _current_load,
    _fk_on_source,
    _has_wrapper,
    _sync_edges,
    _warn_skipped,
    expect_entity,
    key_column,
    refuse_unmatched_frame_rows,
)
from .expression import BaseExpression
from .loader_fk import bridge_pair_values, flush_fk_writes, queue_fk_write
from .loader_helpers import _source_text, as_python_scalar, lookup_condition, quote_identifier, sql_literal


class MockFact:
    """A relationship call seen as a relationship fact: name, source end and target end."""

    def __init__(self, call):
        args = list(call.args)
        self.relationship_name = call.rel.name
        if getattr(call.rel, "middle_columns", None) and len(args) == 3:
            # Rel(source, middle, target): the middle concept is carried beside the ends.
            args = [args[0], args[2], args[1]]
        self._source = args[0] if args else None
        self._target = args[1] if len(args) > 1 else None
        # Rel(source, target, index..., value): what the bridge row carries beside its ends.
        self._values = args[2:]

    def __repr__(self):
        return f"{self.relationship_name}({self._source!r}, {self._target!r})"


def _own(obj, name, default=None):
    try:
        return vars(obj).get(name, default)
    except TypeError:
        return default


def _end_concept(end):
    # Read from the instance: asking a concept or an entity creation for an unknown member raises or navigates.
    concept = _own(end, "concept")
    return concept if concept is not None else _own(end, "_concept")


def _is_lookup(end):
    return bool(_own(end, "lookup_fields"))


def _end_value(end, key_column):
    """The value that stands for an end: a lookup's first value, a data column, or a creation's key field."""
    if _is_lookup(end):
        return next(iter(end.lookup_fields.values()))
    if _has_wrapper(end) and type(end).__name__ == "DataColumnReference":
        return end
    properties = _own(end, "_properties")
    if properties is not None and key_column is not None and key_column in properties:
        return properties[key_column]
    return None


def _find_member(concept, name):
    member = concept.properties.get(name)
    if member is not None:
        return member
    for parent in getattr(concept, "extends", None) or []:
        member = parent.properties.get(name)
        if member is not None:
            return member
    return None


def _storage(member, concept):
    if hasattr(member, "bridge_for"):
        return member.bridge_for(concept._concept_name)
    return member.mapped_to


def _refuse_union_target(member, target_concept):
    members = sorted(getattr(member, "_union_members", None) or [])
    target_name = _own(target_concept, "_concept_name")
    if target_name not in members:
        raise ValueError(
            f"{str(member.name)!r} is a union-typed relationship over {members!r} -- {target_name!r} is not one of "
            "its declared members"
        )


def _lookup_subquery(end, view):
    concept = end.concept
    table = quote_identifier(concept.table_name)
    conditions = []
    for field, value in end.lookup_fields.items():
        lhs = f"{table}.{quote_identifier(field)}"
        if isinstance(value, pandas.Series) or _has_wrapper(value):
            conditions.append(f"{lhs} = {view}.{quote_identifier(value.name)}")
        else:
            conditions.append(lookup_condition(lhs, value))
    from .compiler.utils import get_pk_column

    return f"(SELECT {quote_identifier(get_pk_column(concept))} FROM {table} WHERE {' AND '.join(conditions)})"


def _load_relationship_fact(model, rule, concept_df, concept_literal_rows):
    """Write one relationship fact."""
    fact = MockFact(rule) if type(rule).__name__ == "RelationshipCall" else rule
    source, target = fact._source, fact._target
    src_concept, tgt_concept = _end_concept(source), _end_concept(target)
    if src_concept is None or tgt_concept is None:
        _warn_skipped("relationship fact", fact, "one of its ends names no concept")
        return
    src_key, tgt_key = key_column(src_concept), key_column(tgt_concept)
    src_value, tgt_value = _end_value(source, src_key), _end_value(target, tgt_key)

    wrapper = None
    columns = []
    for value, default in ((src_value, "source_id"), (tgt_value, "target_id")):
        if isinstance(value, pandas.Series):
            columns.append(value.name if value.name not in (None, "") else default)
        elif _has_wrapper(value) and type(value).__name__ == "DataColumnReference":
            wrapper = value.wrapper
            columns.append(value.name)
        else:
            columns.append(None)
    src_col, tgt_col = columns
    if isinstance(src_value, pandas.Series) and isinstance(tgt_value, pandas.Series):
        if src_col == tgt_col:
            # One frame cannot hold two columns of one name; keep the ends apart.
            src_col, tgt_col = "source_id", "target_id"
        frame = pandas.DataFrame({src_col: src_value.to_numpy(), tgt_col: tgt_value.to_numpy()})
        wrapper = model.data(frame)

    member = _find_member(src_concept, fact.relationship_name)
    if member is None:
        _warn_skipped("relationship fact", fact,
                      f"{src_concept._concept_name} has no member {str(fact.relationship_name)!r}")
        return
    storage = _storage(member, src_concept)
    middles = _middle_keys(model, fact, member)
    if middles is None:
        return
    carried = _carried_values(fact, member, storage)
    # A frame's column may be labelled 0: only a missing label is no column.
    if wrapper is not None and src_col is not None and tgt_col is not None:
        if carried:
            _warn_skipped("relationship fact", fact, "a value beside the ends is written from literal ends only")
            return
        flush_fk_writes(model)
        _write_from_frame(model, member, storage, src_concept, tgt_concept, source, target, wrapper, src_col,
                          tgt_col, src_key, tgt_key)
        return
    src_literals = _literal_keys(model, source, src_concept, src_key)
    tgt_literals = _literal_keys(model, target, tgt_concept, tgt_key)
    if src_literals is None or tgt_literals is None:
        _warn_skipped("relationship fact", fact, "one of its ends has no key value")
        return
    for end, concept, literals in ((source, src_concept, src_literals), (target, tgt_concept, tgt_literals)):
        if not literals:
            _refuse_unmatched(fact, end, concept)
        for literal in literals:
            expect_entity(concept, literal, end, _fact_text(fact))
    from .property import ForeignKey

    if isinstance(storage, ForeignKey) and not getattr(member, "_is_union_typed", False):
        # A foreign key holds one key: the end it points at must be one entity.
        pointed = tgt_literals if _fk_on_source(member) else src_literals
        if len(pointed) > 1:
            raise ValueError(f"{fact!r}: the lookup of the end that {str(fact.relationship_name)!r} points at matches "
                             f"{len(pointed)} rows, and a foreign key holds one; nothing was written.")
    for src_literal in src_literals:
        for tgt_literal in tgt_literals:
            for middle in middles:
                _write_literal(model, member, storage, src_concept, tgt_concept, src_literal, tgt_literal, src_key,
                               tgt_key, middle + carried)


def _middle_keys(model, fact, member):
    """[[(bridge column, key text), ...], ...]: one list per combination of the entities a fact names between its
    ends (the middle concept of a relationship over three concepts), [[]] when it names none; None (reported) when
    one of them names no entity."""
    columns = list(getattr(member, "middle_columns", None) or [])
    combos = [[]]
    for column, end in zip(columns, list(_own(fact, "_values") or ())):
        concept = _end_concept(end)
        keys = _literal_keys(model, end, concept, key_column(concept)) if concept is not None else None
        if keys is None:
            _warn_skipped("relationship fact", fact, "its middle concept's end has no key value")
            return None
        if not keys:
            _refuse_unmatched(fact, end, concept)
        for key in keys:
            expect_entity(concept, key, end, _fact_text(fact))
        combos = [combo + [(column, str(as_python_scalar(k)))] for combo in combos for k in keys]
    return combos


def _fact_text(fact):
    return f"the {str(fact.relationship_name)!r} fact"


def _refuse_unmatched(fact, end, concept):
    name = concept._concept_name
    fields = ", ".join(f"{f}={v!r}" for f, v in end.lookup_fields.items())
    raise ValueError(f"{_fact_text(fact)} names {name}.lookup({fields}), which matches no {name}. Nothing was written -- a "
                     "link to an entity that does not exist would point at nothing. Create the entity first, or "
                     "correct the lookup.")


def _carried_values(fact, member, storage):
    """[(bridge column, value), ...] for the index values and the value a fact gives beside its ends (and beside
    the middle concepts, which `_middle_keys` resolves)."""
    from .relationship import JoinTable

    values = list(_own(fact, "_values") or ())[len(getattr(member, "middle_columns", None) or []):]
    if not values:
        return []
    columns = list(getattr(storage, "index_keys", None) or []) if isinstance(storage, JoinTable) else []
    value_column = getattr(member, "value_column_name", None) if getattr(member, "value_type", None) else None
    if value_column and isinstance(storage, JoinTable):
        columns.append(value_column)
    if len(values) != len(columns):
        raise ValueError(
            f"{fact.relationship_name}(...) gives {len(values)} value(s) beside its two ends, but "
            f"{str(fact.relationship_name)!r} stores {len(columns)} ({', '.join(map(str, columns)) or 'none'}); "
            "nothing was written.")
    for value in values:
        if _has_wrapper(value) or isinstance(value, (pandas.Series, BaseExpression)):
            raise ValueError(f"{fact.relationship_name}(...) carries {value!r}; a fact's value must be a literal.")
    return list(zip(columns, (as_python_scalar(v) for v in values)))


def _literal_keys(model, end, concept, key_column):
    """The keys an end stands for, or None when it gives none: a creation's key, or what a lookup matches.

    A lookup by the key alone gives that key as it stands; a lookup by other fields, or by the parts of a
    composite identity, is resolved against the concept's rows, as the inline form resolves it.
    """
    properties = _own(end, "_properties")
    if properties is not None:
        value = properties.get(key_column)
        if value is None:
            value = _composite_key(model, concept, properties)
        return None if value is None or _has_wrapper(value) or isinstance(value, pandas.Series) else [value]
    if not _is_lookup(end):
        return None
    fields = list(end.lookup_fields.items())
    values = [as_python_scalar(v) for _f, v in fields]
    if any(_has_wrapper(v) or isinstance(v, (pandas.Series, BaseExpression)) for v in values):
        return None
    if [f for f, _v in fields] == [key_column]:
        return values
    where = " AND ".join(lookup_condition(quote_identifier(f), v) for (f, _o), v in zip(fields, values))
    flush_fk_writes(model, [(concept.table_name, [f for f, _v in fields] + [key_column])])
    rows = model.con.execute(f"SELECT {quote_identifier(key_column)} FROM {quote_identifier(concept.table_name)} "
                             f"WHERE {where}").fetchall()
    return [row[0] for row in rows]


def _composite_key(model, concept, properties):
    """The generated identity of a creation given every part of a composite identity; None otherwise."""
    from .composite_key import composite_key_sql

    identity = list(concept.get_identity_scheme() or [])
    if len(identity) < 2 or any(properties.get(part) is None for part in identity):
        return None
    parts = [as_python_scalar(properties[part]) for part in identity]
    if any(_has_wrapper(v) or isinstance(v, (pandas.Series, BaseExpression)) for v in parts):
        return None
    return model.con.execute("SELECT " + composite_key_sql([sql_literal(v) for v in parts])).fetchone()[0]


def _write_from_frame(model, member, storage, src_concept, tgt_concept, source, target, wrapper, src_col, tgt_col,
                      src_key, tgt_key):
    from .property import ForeignKey
    from .relationship import JoinTable, bridge_endpoint_key_sql

    view = _source_text(model, wrapper)
    s, t = quote_identifier(src_col), quote_identifier(tgt_col)
    # An end looked up by other fields than its key (or by the parts of a composite identity) stands for the key
    # of the row it finds, not for the first lookup column.
    s_key = _frame_key_sql(source, src_key, view, s)
    t_key = _frame_key_sql(target, tgt_key, view, t)
    S, T = quote_identifier(src_concept.table_name), quote_identifier(tgt_concept.table_name)
    SK, TK = quote_identifier(src_key), quote_identifier(tgt_key)
    for end, concept, column, key_sql in ((source, src_concept, s, s_key), (target, tgt_concept, t, t_key)):
        if type(end).__name__ == "ConceptReference" and _is_lookup(end):
            refuse_unmatched_frame_rows(model, f"the {str(member.name)!r} fact", end, concept, view, column, key_sql)
    if isinstance(storage, ForeignKey):
        C = quote_identifier(storage.column_name)
        if getattr(member, "_is_union_typed", False):
            _refuse_union_target(member, tgt_concept)
            model.con.execute(f"UPDATE {S} SET {C} = CAST({view}.{t} AS VARCHAR) FROM {view} "
                              f"WHERE {S}.{SK} = {view}.{s};")
            return
        if _fk_on_source(member):
            value = _lookup_subquery(target, view) if type(target).__name__ == "ConceptReference" and \
                _is_lookup(target) else f"{view}.{t}"
            model.con.execute(f"UPDATE {S} SET {C} = {value} FROM {view} WHERE {S}.{SK} = {s_key};")
        else:
            value = _lookup_subquery(source, view) if type(source).__name__ == "ConceptReference" and \
                _is_lookup(source) else f"{view}.{s}"
            model.con.execute(f"UPDATE {T} SET {C} = {value} FROM {view} WHERE {T}.{TK} = {t_key};")
        _sync_edges(model, f"SELECT lumo_add_edge(?, ?, ?, CAST({s} AS VARCHAR), CAST({t} AS VARCHAR)) FROM {view}",
                    (tgt_concept.table_name, storage.column_name, tgt_key))
        _sync_edges(model, f"SELECT lumo_add_edge(?, ?, ?, CAST({t} AS VARCHAR), CAST({s} AS VARCHAR)) FROM {view}",
                    (src_concept.table_name, storage.column_name, src_key))
    elif isinstance(storage, JoinTable):
        stored_t = bridge_endpoint_key_sql(t_key, tgt_concept._concept_name,
                                           getattr(storage, "target_qualified", False))
        stored_s = bridge_endpoint_key_sql(s_key, src_concept._concept_name,
                                           getattr(storage, "source_qualified", False))
        B, BS, BT = (quote_identifier(storage.table_name), quote_identifier(storage.source_key),
                     quote_identifier(storage.target_key))
        # A frame row without a key on either end links nothing (the bridge's key refuses NULL).
        where = f"{s_key} IS NOT NULL AND {t_key} IS NOT NULL"
        model.con.execute(f"INSERT OR IGNORE INTO {B} ({BT}, {BS}) SELECT {stored_t}, {stored_s} FROM {view} "
                          f"WHERE {where};")
        _sync_edges(model, f"SELECT lumo_add_edge(?, ?, ?, CAST({t} AS VARCHAR), CAST({s} AS VARCHAR)) FROM {view} "
                           f"WHERE {where}", (storage.table_name, storage.target_key, storage.source_key))
        _sync_edges(model, f"SELECT lumo_add_edge(?, ?, ?, CAST({s} AS VARCHAR), CAST({t} AS VARCHAR)) FROM {view} "
                           f"WHERE {where}", (storage.table_name, storage.source_key, storage.target_key))


def _frame_key_sql(end, key_column, view, column_sql):
    """The SQL of an end's key on the frame road: its frame column, or the key that its lookup finds."""
    if type(end).__name__ == "ConceptReference" and _is_lookup(end) and list(end.lookup_fields) != [key_column]:
        return _lookup_subquery(end, view)
    return f"{view}.{column_sql}"


def _write_literal(model, member, storage, src_concept, tgt_concept, src_value, tgt_value, src_key, tgt_key,
                   carried=()):
    from .property import ForeignKey
    from .relationship import JoinTable, bridge_endpoint_key_sql

    ls, lt = sql_literal(src_value), sql_literal(tgt_value)
    S, T = quote_identifier(src_concept.table_name), quote_identifier(tgt_concept.table_name)
    SK, TK = quote_identifier(src_key), quote_identifier(tgt_key)
    if isinstance(storage, ForeignKey):
        C = quote_identifier(storage.column_name)
        if getattr(member, "_is_union_typed", False):
            _refuse_union_target(member, tgt_concept)
            # The column holds the key's text: an int or a text is its own text.
            text = str(tgt_value) if type(as_python_scalar(tgt_value)) in (int, str) else None
            if text is not None and queue_fk_write(model, src_concept.table_name, src_key, storage.column_name,
                                                   src_value, text):
                return
            flush_fk_writes(model)
            model.con.execute(f"UPDATE {S} SET {C} = CAST({lt} AS VARCHAR) WHERE {SK} = {ls};")
            return
        edges = ((tgt_concept.table_name, storage.column_name, tgt_key, str(src_value), str(tgt_value)),
                 (src_concept.table_name, storage.column_name, src_key, str(tgt_value), str(src_value)))
        if _fk_on_source(member):
            owner, key, value = (src_concept.table_name, src_key), src_value, tgt_value
        else:
            owner, key, value = (tgt_concept.table_name, tgt_key), tgt_value, src_value
        if queue_fk_write(model, *owner, storage.column_name, key, value, edges):
            return
        flush_fk_writes(model)
        if _fk_on_source(member):
            model.con.execute(f"UPDATE {S} SET {C} = {lt} WHERE {SK} = {ls};")
        else:
            model.con.execute(f"UPDATE {T} SET {C} = {ls} WHERE {TK} = {lt};")
        _sync_edges(model, "SELECT lumo_add_edge(?, ?, ?, ?, ?)",
                    (tgt_concept.table_name, storage.column_name, tgt_key, str(src_value), str(tgt_value)))
        _sync_edges(model, "SELECT lumo_add_edge(?, ?, ?, ?, ?)",
                    (src_concept.table_name, storage.column_name, src_key, str(tgt_value), str(src_value)))
    elif isinstance(storage, JoinTable):
        stored_s = bridge_endpoint_key_sql(ls, src_concept._concept_name, getattr(storage, "source_qualified", False))
        stored_t = bridge_endpoint_key_sql(lt, tgt_concept._concept_name, getattr(storage, "target_qualified", False))
        B, BS, BT = (quote_identifier(storage.table_name), quote_identifier(storage.source_key),
                     quote_identifier(storage.target_key))
        if carried:
            # The pair's row takes the values it carries; stating the fact again with another value replaces it.
            names = "".join(", " + quote_identifier(c) for c, _v in carried)
            values = "".join(", " + sql_literal(v) for _c, v in carried)
            model.con.execute(f"INSERT OR REPLACE INTO {B} ({BS}, {BT}{names}) VALUES ({stored_s}, {stored_t}"
                              f"{values});")
        else:
            # Stating a fact twice is not an error: the pair is stored once. Inside a load the pairs wait for one
            # INSERT per bridge table at the end of the load (an ignored insert never changes a row, so its place
            # among the load's statements does not matter).
            state = _current_load()
            if state is not None:
                key = (None, B, BS, BT, (storage.table_name, storage.source_key, storage.target_key))
                values = bridge_pair_values(model, storage, src_concept._concept_name, tgt_concept._concept_name,
                                            src_value, tgt_value)
                state.bridge_rows.setdefault(key, []).append(
                    (stored_s, stored_t, sql_literal(str(src_value)), sql_literal(str(tgt_value)), values))
                return
            model.con.execute(f"INSERT OR IGNORE INTO {B} ({BS}, {BT}) VALUES ({stored_s}, {stored_t});")
        _sync_edges(model, "SELECT lumo_add_edge(?, ?, ?, ?, ?)",
                    (storage.table_name, storage.target_key, storage.source_key, str(tgt_value), str(src_value)))
        _sync_edges(model, "SELECT lumo_add_edge(?, ?, ?, ?, ?)",
                    (storage.table_name, storage.source_key, storage.target_key, str(src_value), str(tgt_value)))
