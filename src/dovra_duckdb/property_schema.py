"""Storage of a `Property`: value columns, foreign-key columns, bridge tables and their registrations."""
from .property import ForeignKey
from .catalog_batch import queue
from .durable_schema import Overtaken, change_columns
from .loader_helpers import quote_identifier, validate_sql_type_name
from .interrupts import reraise_interrupt


def _raise_if_single_column_fk_targets_composite_identity(prop, target_concept, col_name):
    """Refuse a foreign-key column that would stand for one column of a composite identity."""
    scheme = target_concept.get_identity_scheme()
    if len(scheme) <= 1:
        return
    if col_name.lower() not in [str(key).lower() for key in scheme]:
        return
    target = target_concept._concept_name
    keys = list(scheme)
    raise ValueError(
        f"Property {prop.name!r} maps to column {col_name!r}, the same name as one of {target!r}'s OWN identity "
        f"columns -- but {target!r}'s identity is composite ({keys!r}), so a single column can't express a "
        "reference to it. Composite-key foreign key references aren't supported yet -- reference the target "
        "through a separately-named column instead.")


def _raise_if_phantom_identity_column(prop, identity_owner, table_owner, col_name):
    """Refuse to add an identity-key column to a table that existed before its concept was declared."""
    if not vars(table_owner).get("_table_pre_existed", False):
        return
    if prop.name not in identity_owner.get_identity_scheme():
        return
    try:
        con = prop.model.con
        run = getattr(con, "execute_catalog_neutral", None) or con.execute
        rows = run("PRAGMA table_info(" + quote_identifier(table_owner.table_name) + ")").fetchall()
        real_cols = [row[1] for row in rows]
    except Exception:
        reraise_interrupt()
        real_cols = []
    import difflib

    matches = difflib.get_close_matches(col_name, real_cols, n=1)
    hint = f" -- did you mean {matches[0]!r}?" if matches else ""
    raise ValueError(
        f"identify_by key {prop.name!r} on concept {identity_owner._concept_name!r} has no matching column "
        f"{col_name!r} on the existing table {table_owner.table_name!r}{hint}")


def apply_required_not_null(prop, table_name, col_name):
    """Turn `required=True` into a NOT NULL constraint on the member's column."""
    if not getattr(prop, "required", False):
        return
    try:
        change_columns(prop.model, table_name, not_null=[col_name])
    except Exception as exc:
        reraise_interrupt()
        detail = str(exc)
        hint = (" The usual cause is that the column already contains NULL rows -- declare the property before "
                "loading data, or fix the rows that have no value for it.") if "NOT NULL" in detail else ""
        raise ValueError(
            f"{table_name}.{col_name} was declared required=True, but it could not be made NOT NULL: "
            f"{detail}.{hint}") from exc


def _add_column_quietly(model, table_name, column, sql_type):
    # Declaration-time DDL is best effort: the caller tests the column again where it matters.
    try:
        change_columns(model, table_name, [(column, sql_type, None)])
    except Overtaken:
        raise  # the caller's transaction is aborted: it must not seem to go on
    except Exception:
        reraise_interrupt()
        pass


def _execute_quietly(model, sql):
    # Declaration-time DDL is best effort: an existing table stays as it is.
    try:
        model.con.execute(sql)
    except Exception:
        reraise_interrupt()
        pass


def _queue_quietly(model, fn, params):
    try:
        queue(model, fn, params)
    except Exception:
        reraise_interrupt()
        pass


# Column types a declared value type holds every value of, so that a column made under an earlier declaration (an
# Integer member declared Float since) is retyped in place instead of rounding what is written to it from now on.
_WIDENED_FROM = {
    "DOUBLE": frozenset({"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT", "UINTEGER", "FLOAT"}),
    "TIMESTAMP": frozenset({"DATE"}),
}
_LIVE_TYPE_SQL = ("SELECT column_name, data_type, (SELECT readonly FROM duckdb_databases() "
                  "WHERE database_name = current_database()) FROM duckdb_columns() "
                  "WHERE database_name = current_database() AND schema_name = current_schema() "
                  "AND lower(table_name) = lower(?) AND lower(column_name) = lower(?)")


def widen_member_column(prop, table_name, column, sql_type):
    """Retype an existing value column to the member's declared type when that type holds every value the column
    has (integers to Float, dates to DateTime); other differences, and identity keys, are left as the table has
    them."""
    wider_than = _WIDENED_FROM.get(str(sql_type).upper())
    if wider_than is None:
        return
    con = prop.model.con
    run = getattr(con, "execute_catalog_neutral", None) or con.execute
    row = run(_LIVE_TYPE_SQL, [table_name, column]).fetchone()
    if row is None or str(row[1]).upper() not in wider_than or row[2]:
        return  # a read-only database is read as it is: nothing can be written to round
    try:
        change_columns(prop.model, table_name, retyped={row[0]: sql_type})
    except Exception as exc:
        reraise_interrupt()
        raise ValueError(
            f"Property {prop.name!r} is declared {sql_type}, but {table_name}.{row[0]} holds {row[1]} and could not "
            f"be retyped: {exc}. Values written to it would be rounded to {row[1]}; retype the column, or declare "
            "the property as the column is typed.") from exc


def _ensure_member_column(prop, source_concept, column, sql_type):
    """Add the member's column to the source table when it is missing, then apply `required`.

    Returns whether the SQL type was validated on the way (only a column that had to be added is).
    """
    source_table = source_concept.table_name
    validated = False
    if not prop._column_exists(source_table, column):
        _raise_if_phantom_identity_column(prop, source_concept, source_concept, column)
        validate_sql_type_name(sql_type, context=f"{source_table}.{column}")
        validated = True
        if getattr(prop, "required", False) and not _has_rows(prop.model, source_table):
            # Added NOT NULL in one change: a crash between the two would leave the column nullable.
            try:
                change_columns(prop.model, source_table, [(column, sql_type, None)], not_null=[column])
                return validated
            except Exception:
                reraise_interrupt()  # made in two steps below, which say what refused it
        _add_column_quietly(prop.model, source_table, column, sql_type)
    apply_required_not_null(prop, source_table, column)
    return validated


def _has_rows(model, table_name):
    run = getattr(model.con, "execute_catalog_neutral", None) or model.con.execute
    return run("SELECT EXISTS (SELECT 1 FROM " + quote_identifier(table_name) + ")").fetchone()[0]


def sync_property_schema(prop, source_concept):
    """Write the storage of `prop` as a member of `source_concept` and queue its registrations.

    Returns True after a full run, None when the run stopped early (stub concept, undeclared target).
    """
    from .types import resolve_sql_type
    from .compiler.utils import get_pk_column
    from .concept_schema import _resolve_concept_identity_sql_type
    from .relationship import (JoinTable, bridge_table_ddl, build_bridge_index_columns, jt_mapping_string,
                               resolve_bridge_qualification, _refuse_mapping_sigils)

    if not getattr(source_concept, "_synced", True):
        return None
    model = prop.model
    source_table = source_concept.table_name
    value_type = getattr(prop, "target_type", None)
    target_concept = None
    kind = None           # "value", "fk" or "bridge"
    sql_type = None       # type of the column repeated on subtypes
    type_validated = False
    value_col = None

    if not prop.is_concept_to_concept:
        kind = "value"
        column = prop.column_name
        sql_type = resolve_sql_type(value_type)
        type_validated = _ensure_member_column(prop, source_concept, column, sql_type)
        if not type_validated and prop.name not in source_concept.get_identity_scheme():
            widen_member_column(prop, source_table, column, sql_type)
    else:
        target_concept = model._concepts.get(prop.target_concept_name)
        if target_concept is None:
            return None
        weighted = value_type is not None
        if not (prop._custom_mapping and prop.mapped_to is not None):
            if weighted:
                raise ValueError(
                    f"Property {prop.name!r} (source {prop.source_concept_name!r}, target "
                    f"{prop.target_concept_name!r}) is a weighted-binary property (2 concepts + 1 value) and needs "
                    "an explicit mapped_to=JoinTable(table_name, src_key, tgt_key) -- auto-naming isn't safe here "
                    "since multiple weighted properties often share the same value-role name.")
            prop.mapped_to = ForeignKey(prop.column_name)
        if isinstance(prop.mapped_to, ForeignKey):
            kind = "fk"
            column = prop.mapped_to.column_name
            _refuse_mapping_sigils(("column", column))
            _raise_if_single_column_fk_targets_composite_identity(prop, target_concept, column)
            sql_type = _resolve_concept_identity_sql_type(target_concept)
            type_validated = _ensure_member_column(prop, source_concept, column, sql_type)
            _queue_quietly(model, "lumo_register_fk",
                           (source_table, column, target_concept.table_name, get_pk_column(target_concept)))
        elif isinstance(prop.mapped_to, JoinTable):
            kind = "bridge"
            prop.mapped_to = resolve_bridge_qualification(
                model, prop.mapped_to, prop.source_concept_name, prop.target_concept_name)
            mapping = prop.mapped_to
            table, src_key, tgt_key = mapping.table_name, mapping.source_key, mapping.target_key
            if weighted:
                value_col = prop.column_name or prop.name
            _refuse_mapping_sigils(("table", table), ("source key", src_key), ("target key", tgt_key),
                                   ("value column", value_col))
            src_q, tgt_q = bool(getattr(mapping, "source_qualified", False)), \
                bool(getattr(mapping, "target_qualified", False))
            src_type = "VARCHAR" if src_q else _resolve_concept_identity_sql_type(source_concept)
            tgt_type = "VARCHAR" if tgt_q else _resolve_concept_identity_sql_type(target_concept)
            validate_sql_type_name(src_type, context=f"{table}.{src_key}")
            validate_sql_type_name(tgt_type, context=f"{table}.{tgt_key}")
            index_cols = build_bridge_index_columns(prop, table, mapping, reserved=(src_key, tgt_key, value_col))
            value = None
            if weighted:
                value = (value_col, resolve_sql_type(value_type))
                validate_sql_type_name(value[1], context=f"{table}.{value_col}")
            _execute_quietly(model, bridge_table_ddl(table, (src_key, src_type), (tgt_key, tgt_type), index_cols,
                                                     value))
            if weighted and prop._column_exists(table, value_col):
                apply_required_not_null(prop, table, value_col)
            try:
                if not src_q:
                    queue(model, "lumo_register_fk",
                          (table, src_key, source_table, get_pk_column(source_concept)))
                if not tgt_q:
                    queue(model, "lumo_register_fk",
                          (table, tgt_key, target_concept.table_name, get_pk_column(target_concept)))
            except Exception:
                reraise_interrupt()
                pass
        else:
            mapping = prop.mapped_to
            raise ValueError(
                f"Property {prop.name!r} (source {prop.source_concept_name!r}, target "
                f"{prop.target_concept_name!r}) has an unrecognized mapped_to ({type(mapping).__name__}: "
                f"{mapping!r}) -- expected a ForeignKey or JoinTable instance.")

    try:
        if kind == "fk":
            queue(model, "lumo_register_relationship",
                  (source_concept._concept_name, prop.name, prop.target_concept_name,
                   "FK:" + prop.mapped_to.column_name))
        elif kind == "bridge":
            queue(model, "lumo_register_relationship",
                  (source_concept._concept_name, prop.name, prop.target_concept_name,
                   jt_mapping_string(prop.mapped_to, value_col=value_col)))
        else:
            queue(model, "lumo_register_property", (source_concept._concept_name, prop.name, prop.column_name))
    except Exception:
        reraise_interrupt()
        pass

    from .relationship import concept_descendants

    for subtype in concept_descendants(source_concept):
        type_validated = _sync_subtype(prop, source_concept, subtype, kind, sql_type, type_validated)
    return True


def _sync_subtype(prop, source_concept, subtype, kind, sql_type, type_validated):
    """Repeat the member's column and registration on one subtype; returns whether the type is validated."""
    from .compiler.utils import get_pk_column
    from .expression import PropertyReference

    model = prop.model
    sub_table = subtype.table_name
    column_ok = True
    if kind in ("fk", "value"):
        column = prop.mapped_to.column_name if kind == "fk" else prop.column_name
        if not prop._column_exists(sub_table, column):
            _raise_if_phantom_identity_column(prop, source_concept, subtype, column)
            if not type_validated:
                validate_sql_type_name(sql_type, context=f"{sub_table}.{column}")
                type_validated = True
            _add_column_quietly(model, sub_table, column, sql_type)
            column_ok = prop._column_exists(sub_table, column)
        if kind == "fk":
            if column_ok:
                apply_required_not_null(prop, sub_table, column)
                target = model._concepts.get(prop.target_concept_name)
                if target is not None:
                    _queue_quietly(model, "lumo_register_fk",
                                   (sub_table, column, target.table_name, get_pk_column(target)))
        else:
            if column_ok and prop.name not in source_concept.get_identity_scheme():
                widen_member_column(prop, sub_table, column, sql_type)
            apply_required_not_null(prop, sub_table, column)
    if not column_ok:
        return type_validated
    existing = subtype.properties.get(prop.name)
    if existing is None:
        subtype.properties[prop.name] = prop
        setattr(subtype, prop.name, PropertyReference(subtype, prop.name, prop))
    elif existing is not prop:
        # The subtype declares its own member of this name; registering the parent's storage for it
        # would replace the subtype's own registration in the catalog.
        return type_validated
    try:
        if kind == "fk":
            queue(model, "lumo_register_relationship",
                  (subtype._concept_name, prop.name, prop.target_concept_name, "FK:" + column))
        elif kind == "value":
            queue(model, "lumo_register_property", (subtype._concept_name, prop.name, prop.column_name))
    except Exception:
        reraise_interrupt()
        pass
    return type_validated

