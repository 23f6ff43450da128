"""The fact-loading driver: literal facts and data-frame columns of a define, written into the database.

A load makes two passes. The first gathers the entity rows of entity creations, property definitions and property
facts, which are then written at once; the second writes relationship facts and property-reference-call facts,
which find the entities of the first pass by key or lookup.

A load is all or nothing: its statements run in one transaction under the connection's statement lock, so a
refused or failing fact leaves the tables as they were, and no other thread's statement can slip into it. The
edge-cache notices (`lumo_add_edge`) are sent after the commit: a failing call inside the transaction would abort
it, and the cache must only hear of edges that were really written.
"""
import contextlib
import threading

from .loader_helpers import (
    RenderedSQL,
    _execute_concept_insertions,
    _source_text,
    lookup_condition,
    _load_entity_creation,
    _load_property_reference_call,
    _load_relationship_fact,
    get_concept_class,
    quote_identifier,
    sql_literal,
    sync_edge_cache,
    validate_sql_type_name,
)
from .model_sql import transaction_is_open
from .interrupts import reraise_interrupt

__all__ = ["load_facts", "get_concept_class"]

# The load running on this thread: its facts (some checks look at what the same call creates) and the edge-cache
# notices held back until it commits.
_LOAD = threading.local()


class _LoadState:
    def __init__(self, rules):
        self.rules = rules
        self.edge_syncs = []
        # Inline bridge rows waiting to be written, by table; the answers of the lookups probed so far.
        self.bridge_rows = {}
        self.probes = {}
        # Foreign-key facts waiting for one UPDATE per column, their graph-cache notices, and the column types read
        # to decide which facts may wait (see loader_fk).
        self.fk_writes = {}
        self.fk_edges = {}
        self.column_types = {}
        # Rows per key value of a table's key column, read for many facts at once (loader_fk.key_count); and the
        # index of the rule being loaded, from which those facts are looked ahead.
        self.key_counts = {}
        self.position = 0
        # Each concept's key column, by concept (asked for several times per fact).
        self.key_columns = {}
        # The entities the link facts name by key, checked at once before the load commits (see expect_entity):
        # {(table, key column): {key as text: (concept name, the end as written, the fact, the key)}}.
        self.named_keys = {}
        # Lookups by other fields than the key that link a created entity: [(lookup, the fact's text)].
        self.named_lookups = []
        # Lookups that read a frame's columns to link the entities made from its rows: [(lookup, frame, text)].
        self.frame_lookups = []
        # Whether the caller opened the transaction the load writes in (which then keeps what a refusal leaves).
        self.in_callers_transaction = False


def _current_load():
    return getattr(_LOAD, "state", None)


def _sync_edges(model, sql, params):
    """Tell the graph cache about written edges: after the commit inside a load, else at once."""
    state = _current_load()
    if state is not None:
        state.edge_syncs.append((sql, params))
        return
    sync_edge_cache(model, sql, params)


def key_column(concept):
    """The concept's key column; inside a load asked once per concept."""
    from .compiler.utils import get_pk_column

    state = _current_load()
    if state is None:
        return get_pk_column(concept)
    known = state.key_columns.get(id(concept))
    if known is None or known[0] is not concept:
        known = state.key_columns[id(concept)] = (concept, get_pk_column(concept))
    return known[1]


def _statement_lock(model):
    lock = getattr(getattr(model, "con", None), "statement_lock", None)
    return lock() if lock is not None else contextlib.nullcontext()


def _run_neutral(model, sql):
    run = getattr(model.con, "execute_catalog_neutral", None) or model.con.execute
    return run(sql)


def _in_transaction(model):
    """Whether the connection has an open transaction its user began."""
    return transaction_is_open(lambda sql: _run_neutral(model, sql))


@contextlib.contextmanager
def _transaction(model, rows_only=False):
    """One transaction around the load; inside a transaction the caller opened, that one holds the load.

    `rows_only`: the block writes rows of tables and nothing else, so that its beginning and its end leave what
    queries compile to as it was."""
    if _in_transaction(model):
        yield
        return
    run = getattr(model.con, "execute_rows_only", model.con.execute) if rows_only else model.con.execute
    run("BEGIN TRANSACTION")
    try:
        yield
    except BaseException:
        try:
            _run_neutral(model, "ROLLBACK")
        except Exception:
            reraise_interrupt()
            pass
        raise
    if rows_only:
        run("COMMIT")
    else:
        _run_neutral(model, "COMMIT")


def _is_entity_creation(rule):
    from .concept_helpers import EntityCreation

    return isinstance(rule, EntityCreation)


def _declare_undeclared_fields(model, rules):
    """Declare the String members of undeclared creation fields up front, before the load's transaction.

    Their DDL must not be rolled back with a failed load: the declared member would outlive its column.
    """
    from .loader_entity import _member_of

    for rule in rules:
        creation = rule.entity_creation if type(rule).__name__ == "PropertyFact" else rule
        if not _is_entity_creation(creation):
            continue
        for field in list(creation._properties):
            _member_of(model, creation._concept, field)


def load_facts(model, rules):
    """Write the facts of a define: entity rows first, then relationship and property-reference-call facts."""
    if not rules:
        model.changes.rules_dirty("facts were loaded")
        return
    _declare_undeclared_fields(model, rules)
    state = _LoadState(rules)
    with _statement_lock(model):
        previous_state = _current_load()
        previous_deferring = getattr(model, "_deferring_evaluation", False)
        _LOAD.state = state
        state.in_callers_transaction = _in_transaction(model)
        # Rules are settled after the load, not between its statements inside the transaction.
        model._deferring_evaluation = True
        try:
            with _transaction(model):
                _load(model, rules)
        finally:
            model._deferring_evaluation = previous_deferring
            _LOAD.state = previous_state
    for sql, params in state.edge_syncs:
        sync_edge_cache(model, sql, params)
    model.changes.rules_dirty("facts were loaded")


def _load(model, rules):
    from .concept_helpers import EntityCreation, RelationshipFact
    from .expression import PropertyReferenceCall
    from .property import PropertyDefinition

    concept_df = {}
    concept_literal_rows = {}
    for rule in rules:
        if isinstance(rule, EntityCreation):
            _load_entity_creation(model, rule, concept_df, concept_literal_rows)
        elif isinstance(rule, PropertyDefinition):
            _load_property_definition(model, rule, concept_df, concept_literal_rows)
        elif type(rule).__name__ == "PropertyFact":
            if hasattr(rule.value, "wrapper"):
                concept_df[rule.entity_creation._concept] = rule.value.wrapper
    from .loader_entity import write_pending_bridge_rows
    from .loader_fk import flush_fk_writes, send_fk_edges

    write_pending_bridge_rows(model, _current_load().bridge_rows)
    _write_entity_rows(model, concept_df, concept_literal_rows)
    state = _current_load()
    for position, rule in enumerate(rules):
        state.position = position
        if isinstance(rule, RelationshipFact) or type(rule).__name__ == "RelationshipCall":
            _load_relationship_fact(model, rule, concept_df, concept_literal_rows)
        elif isinstance(rule, PropertyReferenceCall):
            _load_property_reference_call(model, rule, concept_df, concept_literal_rows)
            _reset_traversal_cache(rule.prop_ref)
    flush_fk_writes(model)
    send_fk_edges(model)
    write_pending_bridge_rows(model, _current_load().bridge_rows)
    _refuse_missing_entities(model, state.named_keys)
    _refuse_unmatched_lookups(model, state.named_lookups)
    _refuse_unmatched_frame_lookups(model, state.frame_lookups)


def expect_entity(concept, key, end, fact):
    """Note that a link fact (`fact`: how the message names it) names the entity of `concept` whose key is `key`.

    The keys are checked together, one statement per table, at the end of the load: an entity the same load
    creates counts, and a key no entity has refuses the whole load before it commits."""
    import pandas

    table = _own_attr(concept, "table_name")
    state = _current_load()
    if state is None or not table or key is None or _has_wrapper(key) or isinstance(key, pandas.Series):
        return
    names = state.named_keys.setdefault((table, key_column(concept)), {})
    # A whole float (a frame's integer column with gaps) is written as the integer; its text is the integer's.
    text = str(int(key)) if isinstance(key, float) and key.is_integer() else str(key)
    names.setdefault(text, (_own_attr(concept, "_concept_name"), end, fact, key))


def expect_lookup(lookup, fact):
    """Note that a field of an entity creation links to the entity a literal lookup finds; checked as
    `expect_entity` checks a key (a lookup by other fields than the key is asked once, at the end of the load)."""
    concept = _own_attr(lookup, "concept")
    state = _current_load()
    if state is None or concept is None:
        return
    fields = lookup.lookup_fields
    if list(fields) == [key_column(concept)]:
        expect_entity(concept, next(iter(fields.values())), lookup, fact)
    else:
        state.named_lookups.append((lookup, fact))


def expect_frame_lookup(lookup, frame, fact):
    """Note that the entities made from `frame`'s rows link to what `lookup` (reading the frame's columns, by the
    key or by other fields, one or several) finds in each row; checked at the end of the load, as a literal
    lookup is."""
    state = _current_load()
    if state is not None and _own_attr(lookup, "concept") is not None:
        state.frame_lookups.append((lookup, frame, fact))


def _refuse_unmatched_frame_lookups(model, frame_lookups):
    """Refuse the load when a frame row names, through a lookup on its columns, an entity that no row is (the row's
    link would be stored as NULL). A row whose looked-up cells are all missing links nothing and passes."""
    for lookup, frame, fact in frame_lookups:
        view = _source_text(model, frame)
        conditions, cells = [], []
        for field, value in lookup.lookup_fields.items():
            column = "__named." + quote_identifier(field)
            if type(value).__name__ == "ConceptReference":
                break  # a field naming an entity by its own lookup: written as before, unchecked
            if _has_wrapper(value):
                cell = f"{view}.{quote_identifier(value.name)}"
                conditions.append(f"{column} = {cell}")
                cells.append(cell)
            else:
                conditions.append(lookup_condition(column, value))
        if not cells or len(conditions) < len(lookup.lookup_fields):
            continue
        concept = lookup.concept
        row = model.con.execute(
            f"SELECT {', '.join(cells)} FROM {view} WHERE NOT ({' AND '.join(c + ' IS NULL' for c in cells)}) "
            f"AND NOT EXISTS (SELECT 1 FROM {quote_identifier(concept.table_name)} AS __named "
            f"WHERE {' AND '.join(conditions)}) LIMIT 1").fetchone()
        if row is None:
            continue
        name = _own_attr(concept, "_concept_name")
        cells_found = iter(row)
        shown = ", ".join(f"{f}={next(cells_found) if _has_wrapper(v) else v!r}"
                          for f, v in lookup.lookup_fields.items())
        raise ValueError(
            f"{fact} names {name}.lookup({shown}) in a row of its frame, which matches no {name}. "
            f"{_what_stays(model)} -- a link to an entity that does not exist would point at nothing. Create the "
            "entity first, or correct the frame.")


def _refuse_unmatched_lookups(model, named_lookups):
    from .loader_entity import _probe_lookup

    state = _current_load()
    for lookup, fact in named_lookups:
        if state is not None:
            state.probes.clear()  # the load's own rows count
        if _probe_lookup(model, lookup)[0] is None:
            name = _own_attr(lookup.concept, "_concept_name")
            raise ValueError(
                f"{fact} names {_end_text(name, lookup, None, None)}, which matches no {name}. {_what_stays(model)} "
                "-- a link to an entity that does not exist would point at nothing. Create the entity first, or "
                "correct the lookup.")


def _what_stays(model):
    """What a load refused at its end leaves: its own transaction is rolled back; one the caller opened holds the rows
    written before the refusal until the caller ends it (DuckDB has no savepoint to return to)."""
    state = _current_load()
    if state is not None and state.in_callers_transaction:
        return ("The rows this load wrote before the check stay in the transaction you opened; roll it back to undo "
                "them")
    return "Nothing was written"


def _end_text(concept_name, end, key_name, key):
    fields = getattr(end, "lookup_fields", None) if type(end).__name__ == "ConceptReference" else None
    if fields:
        return f"{concept_name}.lookup({', '.join(f'{f}={v!r}' for f, v in fields.items())})"
    return f"{concept_name}.new({key_name}={key!r})"


def _refuse_missing_entities(model, named_keys):
    for (table, key_name), names in named_keys.items():
        keys = list(names)
        q_key = quote_identifier(key_name)
        q_table = quote_identifier(table)
        key_type = _typed_key_type(model, table, key_name)
        if key_type is None:
            sql = (f"SELECT k FROM unnest(?::VARCHAR[]) AS __named(k) WHERE k NOT IN "
                   f"(SELECT CAST({q_key} AS VARCHAR) FROM {q_table} WHERE {q_key} IS NOT NULL) LIMIT 1")
        else:
            # A key's text is compared as a value of the key's type: 1.5 names the decimal key 1.50, True the
            # Boolean key true. A text that is no such value names nothing.
            sql = (f"SELECT k FROM unnest(?::VARCHAR[]) AS __named(k) WHERE NOT EXISTS "
                   f"(SELECT 1 FROM {q_table} WHERE {q_key} = TRY_CAST(k AS {key_type})) LIMIT 1")
        row = model.con.execute(sql, [keys]).fetchone()
        if row is None:
            continue
        concept_name, end, fact, key = names[row[0]]
        raise ValueError(
            f"{fact} names {_end_text(concept_name, end, key_name, key)}, which matches no {concept_name}. "
            f"{_what_stays(model)} -- a link to an entity that does not exist would point at nothing. Create the "
            "entity first, or correct the key.")


def _typed_key_type(model, table, key_name):
    """The SQL type of a table's key column when a key's text must be read as a value of it (any type but text),
    else None."""
    from .loader_fk import _column_types

    state = _current_load()
    types = _column_types(model, state, table) if state is not None else None
    key_type = (types or {}).get(str(key_name).lower())
    if key_type is None or key_type == "VARCHAR":
        return None
    try:
        return validate_sql_type_name(key_type, "key column type")
    except ValueError:
        return None


def refuse_unmatched_frame_rows(model, fact, end, concept, view, column_sql, key_sql):
    """Refuse a frame whose rows name, through `end` (a lookup of `concept` on the frame's column `column_sql`;
    `key_sql` is the key it stands for), an entity that no row is. Rows without a value link nothing and pass."""
    table = quote_identifier(concept.table_name)
    key = quote_identifier(key_column(concept))
    row = model.con.execute(
        f"SELECT {view}.{column_sql} FROM {view} WHERE {view}.{column_sql} IS NOT NULL AND NOT EXISTS "
        f"(SELECT 1 FROM {table} AS __named WHERE __named.{key} = {key_sql}) LIMIT 1").fetchone()
    if row is None:
        return
    name = _own_attr(concept, "_concept_name")
    field = next(iter(end.lookup_fields))
    raise ValueError(
        f"{fact} names {name}.lookup({field}={row[0]!r}) in a row of its frame, which matches no {name}. Nothing "
        "was written -- a link to an entity that does not exist would point at nothing. Create the entity first, "
        "or correct the frame.")


def _own_attr(obj, name):
    try:
        return vars(obj).get(name)
    except TypeError:
        return None


def _reads_source(value):
    """Whether an entity-row cell reads a column of the concept's data source."""
    if type(value).__name__ == "ConceptReference":
        import pandas

        return any(_has_wrapper(v) or isinstance(v, pandas.Series)
                   for v in (getattr(value, "lookup_fields", None) or {}).values())
    return isinstance(value, str) and not isinstance(value, RenderedSQL)


def _write_entity_rows(model, concept_df, concept_literal_rows):
    """Write the gathered rows; a row that reads no source column is written once, not once per source row."""
    sourced = {}
    literal = {}
    for concept, rows in concept_literal_rows.items():
        has_source = bool(concept_df.get(concept))
        for row in rows:
            if has_source and any(_reads_source(v) for v in row.values()):
                sourced.setdefault(concept, []).append(row)
            else:
                literal.setdefault(concept, []).append(row)
    _execute_concept_insertions(model, {}, literal)
    _execute_concept_insertions(model, concept_df, sourced)


def _load_property_definition(model, rule, concept_df, concept_literal_rows):
    """Record one property definition as a cell of its concept's first gathered row."""
    prop_ref = rule.prop_ref
    concept = get_concept_class(prop_ref.concept_ref)
    column = prop_ref.prop_obj.column_name
    value = rule.value
    if isinstance(value, tuple) and value == ():
        value = True
    if _has_wrapper(value):
        concept_df[concept] = value.wrapper
        cell = value.name
    else:
        cell = RenderedSQL(sql_literal(value))
    rows = concept_literal_rows.setdefault(concept, [])
    if not rows:
        rows.append({})
    rows[0][column] = cell


def _reset_traversal_cache(prop_ref):
    """Forget the target that a property-reference call recorded, so later queries get a fresh alias."""
    attrs = vars(prop_ref) if hasattr(prop_ref, "__dict__") else {}
    concept_ref = attrs.get("concept_ref")
    name = attrs.get("_name")
    if concept_ref is not None and name is not None:
        targets = vars(concept_ref).get("_traversed_targets") if hasattr(concept_ref, "__dict__") else None
        if targets is None:
            targets = getattr(concept_ref, "_traversed_targets", None) if hasattr(concept_ref, "__dict__") else None
        if targets is not None:
            targets[name] = None
    if "active_target" in attrs:
        attrs["active_target"] = None


# ---------------------------------------------------------------------------------------------------------------
# Helpers shared by the loaders
# ---------------------------------------------------------------------------------------------------------------

def _fk_on_source(member):
    """Whether a foreign-key member keeps its column on the source table (holding target keys).

    A property always does; a relationship does when declared `fk_on_source` (union-typed ones are). Any other
    relationship keeps it on the target table, holding source keys, self-references included.
    """
    from .property import Property

    if isinstance(member, Property):
        return True
    return bool(getattr(member, "fk_on_source", False))


def _warn_skipped(kind, rule, reason):
    print("WARNING: " + kind + " " + repr(rule) + " was not written: " + reason)


def _has_wrapper(value):
    """Whether a value is a data-frame or table column (it carries its `wrapper`).

    Read from the instance dict: asking a concept or a property reference for a missing name would navigate.
    """
    try:
        return vars(value).get("wrapper") is not None
    except TypeError:
        return False
