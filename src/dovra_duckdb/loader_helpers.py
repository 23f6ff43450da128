"""SQL text helpers shared by every writer of SQL, and the entity-row writer of the fact loaders.

Names become double-quoted identifiers, values become SQL literals, and SQL type names are checked before they
are spliced into DDL. The fact loaders collect entity rows per concept; `_execute_concept_insertions` writes
them. The per-kind loaders import this module, so the forwarders import them only when called.
"""

import datetime
import decimal
import functools
import re

import pandas
from .interrupts import reraise_interrupt


class RenderedSQL(str):
    """Text that `sql_literal` has already rendered: spliced as SQL, never read as a column name."""

    __slots__ = ()


_WRITABLE_SCALARS = (
    str,
    bool,
    int,
    float,
    datetime.date,
    datetime.time,
    datetime.timedelta,
    decimal.Decimal,
    bytes,
)


def quote_identifier(name):
    """`name` as a double-quoted SQL identifier (inner double quotes doubled)."""
    return '"' + str(name).replace('"', '""') + '"'


def sql_string_literal(value):
    """`value` as a single-quoted SQL string literal (inner single quotes doubled)."""
    return "'" + str(value).replace("'", "''") + "'"


def as_python_scalar(value):
    """The plain interpreter scalar of a NumPy scalar; None for a missing value; else `value` itself."""
    if value is not None and not hasattr(value, "__len__"):
        try:
            if pandas.isna(value):
                return None
        except (TypeError, ValueError):
            pass
    item = getattr(value, "item", None)
    dtype = getattr(value, "dtype", None)
    kind = getattr(dtype, "kind", None) if dtype is not None else None
    # datetime64/timedelta64 finer than microseconds would turn into a bare integer count.
    if dtype is not None and kind in ("M", "m"):
        return value
    if item is not None and dtype is not None and getattr(value, "ndim", None) == 0:
        try:
            return item()
        except Exception:
            reraise_interrupt()
            return value
    return value


def _blob_literal(value):
    return "'" + "".join(f"\\x{byte:02x}" for byte in value) + "'::BLOB"


def in_utc(value):
    """A datetime that carries a time zone as the same moment in UTC, without the zone (the form a DateTime member
    holds); any other value unchanged."""
    if isinstance(value, datetime.datetime) and value.tzinfo is not None:
        return value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    return value


def sql_literal(value):
    """`value` rendered as SQL literal text."""
    value = as_python_scalar(value)
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if value == float("inf"):
            return "'inf'"
        if value == float("-inf"):
            return "'-inf'"
        return str(value)
    if isinstance(value, bytes):
        # The printed form (b'..') would be stored as text in a BLOB column.
        return _blob_literal(value)
    if isinstance(value, datetime.timedelta):
        # DuckDB's INTERVAL cast refuses the printed form of a timedelta of a day or more.
        return f"to_microseconds({value // datetime.timedelta(microseconds=1)})"
    text = str(in_utc(value))
    if "\x00" in text:
        # A NUL byte would end the statement text early: spell it as chr(0) between the literal's pieces.
        return "(" + " || chr(0) || ".join(sql_string_literal(piece) for piece in text.split("\x00")) + ")"
    return sql_string_literal(text)


def lookup_condition(lhs_sql, value):
    """A NULL-aware equality condition between `lhs_sql` and a value. A value that names an entity by key (a lookup
    given as a field of another) stands for the keys of the rows it finds."""
    if _is_lookup(value):
        return f"{lhs_sql} IN {_lookup_subquery(value, _literal_field_condition)}"
    value = as_python_scalar(value)
    if value is None:
        return f"{lhs_sql} IS NULL"
    return f"{lhs_sql} = {sql_literal(value)}"


# One type name (a word, or words separated by single blanks) and at most one parenthesised list of whole numbers.
_TYPE_NAME_RE = re.compile(r"([A-Za-z][A-Za-z0-9_]*(?: [A-Za-z][A-Za-z0-9_]*)*)(?: ?\( *\d+(?: *, *\d+)* *\))?\Z")


# The spellings of several words that DuckDB's grammar reads as one type, beside those its catalog lists.
_GRAMMAR_TYPE_NAMES = frozenset({"double precision", "character varying", "char varying",
                                 "national character varying", "timestamp without time zone",
                                 "time without time zone"})


@functools.lru_cache(maxsize=1)
def _type_names_of_several_words():
    """DuckDB's own type names that hold a blank (TIMESTAMP WITH TIME ZONE, DOUBLE PRECISION, ...), lower-cased."""
    import duckdb

    with duckdb.connect(":memory:") as con:
        return _GRAMMAR_TYPE_NAMES | frozenset(name.lower() for (name,) in con.execute(
            "SELECT DISTINCT type_name FROM duckdb_types() WHERE contains(type_name, ' ')").fetchall())


def validate_sql_type_name(sql_type, context):
    """`sql_type` unchanged when it is one DuckDB type name, with at most one parenthesised list of whole numbers;
    ValueError otherwise. A name of several words must be one of DuckDB's own (a column list, a default or a
    constraint written after a type never passes)."""
    if not isinstance(sql_type, str) or not sql_type:
        raise ValueError(f"invalid {context}: sql_type must be a non-empty string, got {sql_type!r}")
    match = _TYPE_NAME_RE.match(" ".join(sql_type.split()))
    name = match.group(1) if match else None
    if name is None or (" " in name and name.lower() not in _type_names_of_several_words()):
        raise ValueError(f'invalid {context} "{sql_type}": a column type is one type name, optionally with one '
                         "parenthesised list of whole numbers, as in DECIMAL(10,2)")
    return sql_type


def sync_edge_cache(model, sql, params):
    """Run one edge-cache statement; a failure is printed, never raised, and the load goes on."""
    try:
        model.con.execute(sql, params)
    except Exception as exc:
        reraise_interrupt()
        print(f"WARNING: lumo_add_edge cache sync failed ({exc}); graph cache may be stale for: {sql}")
    return None


def has_writable_id_column(model, table_name):
    """Whether `table_name` has an id column (any case) with neither default nor generation expression."""
    try:
        rows = model.con.execute(
            "SELECT column_default FROM duckdb_columns() WHERE table_name = ? AND lower(column_name) = 'id'",
            (table_name,),
        ).fetchall()
    except Exception:
        reraise_interrupt()
        return False
    if not rows:
        return False
    return rows[0][0] is None


def get_concept_class(ref_or_concept):
    """The concept carried by an entity creation or a concept reference, else the argument itself."""
    if hasattr(ref_or_concept, "_concept"):
        return ref_or_concept._concept
    if hasattr(ref_or_concept, "concept"):
        return ref_or_concept.concept
    return ref_or_concept


# ---------------------------------------------------------------------------------------------------------
# Entity-row insertion of the facts that the loaders collected
# ---------------------------------------------------------------------------------------------------------

_QUOTED_ID = quote_identifier("id")


def _is_lookup(value):
    return type(value).__name__ == "ConceptReference" and bool(getattr(value, "lookup_fields", None))


def _source_text(model, source):
    """The SQL text that reads a data source's rows: a table's quoted name, a materialised frame's table, or its view."""
    if type(source).__name__ == "TableWrapper":
        # A caller-supplied (possibly schema-qualified) name: quote each part, never splice it.
        return ".".join(quote_identifier(part) for part in str(source.name).split("."))
    materialized = getattr(source, "_materialized_as", None)
    if materialized:
        return ".".join(quote_identifier(str(part)) for part in materialized)
    name = f"temp_df_{id(source.df)}"
    model.con.register(name, source.df)
    return name


def _lookup_subquery(lookup, field_condition):
    from dovra_duckdb.compiler.utils import get_pk_column

    concept = lookup.concept
    conditions = " AND ".join(field_condition(field, value) for field, value in lookup.lookup_fields.items())
    # Select the looked-up concept's own key column: a concept keyed by a non-id property has no "id", and
    # an unqualified id could bind to the data source's own column.
    return (
        f"(SELECT {quote_identifier(get_pk_column(concept))} FROM {quote_identifier(concept.table_name)} "
        f"WHERE {conditions})"
    )


def _literal_field_condition(field, value):
    return lookup_condition(quote_identifier(field), value)


def _source_select_expression(value, source_text):
    if _is_lookup(value):

        def condition(field, field_value):
            if hasattr(field_value, "wrapper"):
                return f"{quote_identifier(field)} = {source_text}.{quote_identifier(field_value.name)}"
            if _is_lookup(field_value):
                # A field naming an entity by key, maybe by the source's columns as well.
                return f"{quote_identifier(field)} IN {_lookup_subquery(field_value, condition)}"
            return _literal_field_condition(field, field_value)

        return _lookup_subquery(value, condition)
    name = value.name if hasattr(value, "name") and not hasattr(value, "concept") else value
    if isinstance(name, str) and not isinstance(name, RenderedSQL):
        return quote_identifier(name)
    return str(value)


def _literal_value_expression(value):
    if _is_lookup(value):
        return _lookup_subquery(value, _literal_field_condition)
    return str(value)


def _own_lookup_expression(value, concept, rows):
    """A value of a row about to be written; a lookup of the same concept also finds the rows written with it, which
    one INSERT cannot see (an entity may name another created beside it, or two may name each other)."""
    from dovra_duckdb.compiler.utils import get_pk_column

    found = _literal_value_expression(value)
    if not _is_lookup(value) or value.concept is not concept:
        return found
    key = get_pk_column(concept)
    fields = [key] + [f for f in value.lookup_fields if f != key]
    written = [row for row in rows if all(isinstance(row.get(f), RenderedSQL) for f in fields)]
    if not written:
        return found
    names = ", ".join(quote_identifier(f) for f in fields)
    tuples = ", ".join("(" + ", ".join(row[f] for f in fields) + ")" for row in written)
    conditions = " AND ".join(lookup_condition("w." + quote_identifier(f), v)
                              for f, v in value.lookup_fields.items())
    return (f"COALESCE({found}, (SELECT DISTINCT w.{quote_identifier(key)} FROM (VALUES {tuples}) AS w({names}) "
            f"WHERE {conditions}))")


def _with_identity(columns, values, supply_ids):
    # DuckDB identifiers are case-insensitive: a row that names "Id" already fills the id column.
    if supply_ids and _QUOTED_ID not in (column.lower() for column in columns):
        columns.append(_QUOTED_ID)
        values.append("uuid()")


def _insertion_order(concept_literal_rows):
    """The concepts in the order their rows are written: one whose rows look up entities of another concept of the
    same write comes after it, so that its lookups find the rows written with it (a cycle keeps the given order)."""
    concepts = list(concept_literal_rows)
    present = {id(c) for c in concepts}
    needs = {id(c): {id(v.concept) for row in concept_literal_rows[c] for v in row.values() if _is_lookup(v)}
             & present - {id(c)} for c in concepts}
    ordered, placed = [], set()
    while len(ordered) < len(concepts):
        waiting = [c for c in concepts if id(c) not in placed]
        concept = next((c for c in waiting if needs[id(c)] <= placed), waiting[0])
        ordered.append(concept)
        placed.add(id(concept))
    return ordered


def _execute_concept_insertions(model, concept_df, concept_literal_rows):
    """Write the entity rows collected per concept into the concept tables, concept by concept."""
    for concept in _insertion_order(concept_literal_rows):
        rows = concept_literal_rows[concept]
        source = concept_df.get(concept)
        table = quote_identifier(concept.table_name)
        supply_ids = has_writable_id_column(model, concept.table_name)
        if source is not None:
            # Each statement maps every row of the source to a new entity.
            source_text = _source_text(model, source)
            for row in rows:
                columns = [quote_identifier(col) for col in row]
                selects = [_source_select_expression(val, source_text) for val in row.values()]
                _with_identity(columns, selects, supply_ids)
                model.con.execute(
                    f"INSERT OR IGNORE INTO {table} ({', '.join(columns)}) SELECT {', '.join(selects)} "
                    f"FROM {source_text};"
                )
            continue
        groups = {}
        for row in rows:
            columns = [quote_identifier(col) for col in row]
            values = [_own_lookup_expression(val, concept, rows) for val in row.values()]
            _with_identity(columns, values, supply_ids)
            groups.setdefault(tuple(columns), []).append("(" + ", ".join(values) + ")")
        for columns, tuples in groups.items():
            model.con.execute(
                f"INSERT OR IGNORE INTO {table} ({', '.join(columns)}) VALUES {', '.join(tuples)};"
            )


def _load_entity_creation(model, rule, concept_df, concept_literal_rows):
    from dovra_duckdb.loader_entity import _load_entity_creation as load

    return load(model, rule, concept_df, concept_literal_rows)


def _load_property_definition(model, rule, concept_df, concept_literal_rows):
    from dovra_duckdb.loader_property import _load_property_definition as load

    return load(model, rule, concept_df, concept_literal_rows)


def _load_relationship_fact(model, rule, concept_df, concept_literal_rows):
    from dovra_duckdb.loader_relation import _load_relationship_fact as load

    return load(model, rule, concept_df, concept_literal_rows)


def _load_property_reference_call(model, rule, concept_df, concept_literal_rows):
    from dovra_duckdb.loader_property import _load_property_reference_call as load

    return load(model, rule, concept_df, concept_literal_rows)
