"""Concept tables: creation or adoption, identity column types and the concept's catalog registration."""
import warnings

from .catalog_batch import queue
from .composite_key import composite_key_sql
from .loader_helpers import quote_identifier, validate_sql_type_name
from .interrupts import reraise_interrupt

_TYPE_FAMILIES = {
    "integer": frozenset({"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
                          "UBIGINT", "UHUGEINT", "INT1", "INT2", "INT4", "INT8", "INT", "SHORT", "LONG", "SIGNED"}),
    "fractional": frozenset({"DECIMAL", "NUMERIC", "DOUBLE", "FLOAT", "FLOAT4", "FLOAT8", "REAL"}),
    "string": frozenset({"VARCHAR", "CHAR", "BPCHAR", "TEXT", "STRING", "UUID", "ENUM"}),
    "boolean": frozenset({"BOOLEAN", "BOOL", "LOGICAL"}),
    "temporal": frozenset({"DATE", "TIME", "TIMETZ", "TIMESTAMP", "TIMESTAMPTZ", "TIMESTAMP_S", "TIMESTAMP_MS",
                           "TIMESTAMP_NS", "DATETIME", "INTERVAL"}),
    "binary": frozenset({"BLOB", "BYTEA", "BINARY", "VARBINARY", "BIT"}),
}


def _is_concept(value):
    from .concept import Concept

    return isinstance(value, Concept)


def _resolve_concept_identity_sql_type(target_concept, _visiting=None):
    """The SQL type of a column that holds `target_concept`'s identity."""
    # Concept-typed identities can form a cycle (a concept keyed by its own subtype); such a chain
    # never reaches a primitive type, so it is stored as text like any other unresolvable identity.
    visiting = set() if _visiting is None else _visiting
    if id(target_concept) in visiting:
        return "VARCHAR"
    visiting = visiting | {id(target_concept)}
    scheme = target_concept.get_identity_scheme()
    if len(scheme) == 1:
        key_type = next(iter(scheme.values()))
        if _is_concept(key_type):
            return _resolve_concept_identity_sql_type(key_type, visiting)
        if hasattr(key_type, "sql_type"):
            return key_type.sql_type
        return "VARCHAR"
    if len(scheme) >= 2:
        return "VARCHAR"
    from .expression import declares_direct_supertype

    results = []
    for candidate in list(target_concept.model._concepts.values()):
        if not declares_direct_supertype(candidate, target_concept):
            continue
        if len(candidate.get_identity_scheme()) != 1:
            continue
        sql_type = _resolve_concept_identity_sql_type(candidate, visiting)
        if sql_type not in results:
            results.append(sql_type)
    return results[0] if len(results) == 1 else "VARCHAR"


def _key_column_list(concept, identity):
    if not identity:
        return "id"
    columns = []
    properties = vars(concept).get("properties") or {}
    for key in identity:
        member = properties.get(key)
        column = getattr(member, "column_name", None) if member is not None else None
        columns.append(column if column is not None else key)
    return ",".join(str(column) for column in columns)


def sync_concept_schema(concept):
    """Create or adopt the concept's table and queue its registration in the extension's catalog."""
    con = concept.model.con
    probe = "SELECT * FROM information_schema.tables WHERE table_name = ?"
    try:
        run = getattr(con, "execute_catalog_neutral", None) or con.execute
        exists = len(run(probe, (concept.table_name.lower(),)).fetchall()) > 0
    except Exception:
        reraise_interrupt()
        exists = False
    concept._table_pre_existed = exists
    identity = concept.get_identity_scheme()

    if exists:
        try:
            _warn_on_brownfield_identity_type_mismatch(concept, identity)
        except Exception:
            reraise_interrupt()
            pass
    else:
        columns, primary_key = [], []
        if not identity:
            columns.append('"id" VARCHAR DEFAULT (uuid()::VARCHAR)')
            primary_key.append('"id"')
        else:
            for key, key_type in identity.items():
                if _is_concept(key_type):
                    sql_type = _resolve_concept_identity_sql_type(key_type)
                elif hasattr(key_type, "sql_type"):
                    sql_type = key_type.sql_type
                else:
                    sql_type = "VARCHAR"
                validate_sql_type_name(sql_type, context=concept.table_name + "." + key)
                columns.append(quote_identifier(key) + " " + sql_type)
                primary_key.append(quote_identifier(key))
            if len(identity) > 1 and "id" not in identity:
                composite = composite_key_sql([quote_identifier(key) for key in identity])
                columns.append('"id" VARCHAR GENERATED ALWAYS AS (' + composite + ")")
        # Members the concept is built with get their columns in the same statement, not one ALTER TABLE each.
        for column, sql_type in vars(concept).get("_columns_at_creation", ()):
            validate_sql_type_name(sql_type, context=concept.table_name + "." + column)
            columns.append(quote_identifier(column) + " " + sql_type)
        create_sql = ("CREATE TABLE IF NOT EXISTS " + quote_identifier(concept.table_name) + " ("
                      + ", ".join(columns) + ", PRIMARY KEY (" + ", ".join(primary_key) + "));")
        concept.model.con.execute(create_sql)

    try:
        params = (concept._concept_name, concept.table_name, _key_column_list(concept, identity),
                  ",".join(parent._concept_name for parent in concept.extends))
        queue(concept.model, "lumo_register_concept", params)
    except Exception:
        reraise_interrupt()
        pass
    return None


def _type_family(sql_type):
    if not sql_type:
        return None
    head = str(sql_type).strip().upper()
    for cut in ("(", "[", "<", " "):
        position = head.find(cut)
        if position > 0:
            head = head[:position]
    for family, heads in _TYPE_FAMILIES.items():
        if head in heads:
            return family
    return None


def _warn_on_brownfield_identity_type_mismatch(concept, identity):
    """Warn when an adopted table's key columns belong to another type family than the declared keys."""
    if not identity:
        return
    con = concept.model.con
    # Reading the table's columns cannot observe lumo's catalog: queued registrations stay queued, for one batch.
    run = getattr(con, "execute_catalog_neutral", None) or con.execute
    rows = run("PRAGMA table_info(" + quote_identifier(concept.table_name) + ")").fetchall()
    real_types = {str(row[1]).lower(): row[2] for row in rows}
    if not real_types:
        return
    mismatches = []
    for key, declared in identity.items():
        column = key
        try:
            properties = vars(concept).get("properties") or {}
            member = properties.get(key)
            if member is not None and getattr(member, "column_name", None):
                column = member.column_name
        except Exception:
            reraise_interrupt()
            column = key
        real_type = real_types.get(str(column).lower())
        if real_type is None:
            continue
        if _is_concept(declared):
            declared_sql = _resolve_concept_identity_sql_type(declared)
        else:
            declared_sql = getattr(declared, "sql_type", None)
        if not declared_sql:
            continue
        declared_family, real_family = _type_family(declared_sql), _type_family(real_type)
        if declared_family is None or real_family is None or declared_family == real_family:
            continue
        mismatches.append((key, column, declared_sql, real_type))
    if not mismatches:
        return
    details = "; ".join(f"{key!r} declared {declared_sql} but column {column!r} is {real_type}"
                        for key, column, declared_sql, real_type in mismatches)
    warnings.warn(
        "lumo: concept " + repr(concept._concept_name) + " is declared over the pre-existing table "
        + repr(concept.table_name) + " with an identify_by type that disagrees with the real column: " + details
        + ". Comparisons still work (DuckDB casts across types), but the model's idea of the key's type is what "
        "propagates to generated identity columns and to any concept keyed on this one, so the two will stay out "
        "of step. Declare the type the column actually has, or change the column.",
        UserWarning, stacklevel=2)
