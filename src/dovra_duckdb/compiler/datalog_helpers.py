"""Where the rule engine finds the table that stores a relation."""

from ..interrupts import reraise_interrupt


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


def _member_tables(model, prop):
    """The tables holding `prop`: where get_dest_table finds it, then, for a member stored in its concept's rows, the
    tables of the other concepts of the hierarchy that hold the same member (the rule engine reads and writes it in
    each)."""
    table = get_dest_table(model, prop)
    yield table
    if not isinstance(table, str) or table != _owner_table(model, prop):
        return
    for concept in list((getattr(model, "_concepts", None) or {}).values()):
        other = getattr(concept, "table_name", None)
        if (isinstance(other, str) and other and other != table and getattr(concept, "_synced", True)
                and not getattr(concept, "_is_cte_backed", False)
                and (getattr(concept, "properties", None) or {}).get(getattr(prop, "name", None)) is prop):
            yield other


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


def _rule_tables(model, rule):
    """(table, verb) for each table `rule` reads or derives into: its relations' tables and its variables' concepts'."""
    from .ast_serializer_query import _OrderedVarSet
    from .utils import _is_concept_or_reference, _is_concept_reference, extract_variables

    for prop, _kind in rule.body_properties:
        for table in _member_tables(model, prop):
            yield table, "read"
    for prop in rule.head_properties:
        for table in _member_tables(model, prop):
            yield table, "derive into"
    variables = _OrderedVarSet()
    for node in list(rule.query.filters) + list(rule.consequences):
        extract_variables(node, variables)
    for variable in variables:
        # Frames and table wrappers are left out: a frame's rows are materialised in a stored table of its name.
        if _is_concept_or_reference(variable):
            concept = variable.concept if _is_concept_reference(variable) else variable
            yield getattr(concept, "table_name", None), "read"


# Registered frames are temporary views.
_TEMPORARY_RELATIONS = ("SELECT table_name, 'table' FROM duckdb_tables() WHERE temporary UNION ALL "
                        "SELECT view_name, 'view' FROM duckdb_views() WHERE temporary AND NOT internal")


def _temporary_kind(table, temporary):
    """'table' or 'view' when the connection resolves the name `table` to a temporary one, else None."""
    parts = [part.strip('"').lower() for part in table.split(".")]
    if len(parts) > 1 and parts[0] != "temp":
        return None
    return temporary.get(parts[-1])


# Tables and views an unqualified name finds on the connection: its current database and schema, and its temporary
# objects (a USE of another attached database hides the model's own tables).
_IN_REACH = "(temporary OR (database_name = current_database() AND schema_name = current_schema()))"
_RELATIONS = (f"SELECT table_name FROM duckdb_tables() WHERE {_IN_REACH} UNION ALL "
              f"SELECT view_name FROM duckdb_views() WHERE NOT internal AND {_IN_REACH}")


def missing_rule_table(model, raw):
    """The name of a table the rules read or derive into that `raw` cannot find by that name (dropped, and perhaps
    about to be made again, or out of reach while another database is in use), or finds elsewhere than the rule
    engine does (see _elsewhere); None when every one is there."""
    present = {str(name).lower() for (name,) in raw.execute(_RELATIONS).fetchall()}
    for rule in getattr(model, "datalog_rules", None) or ():
        for table, _verb in _rule_tables(model, rule):
            if isinstance(table, str) and table and table.split(".")[-1].strip('"').lower() not in present:
                return table
    return _elsewhere(model, raw)[0]


def derived_columns(model):
    """{table: the lower-case names of the columns the rules or computed members write there, or None where rules
    write whole rows (a relation's own table, a concept whose entities they create)}; None when that cannot be
    told."""
    written = {}

    def whole(table):
        if not isinstance(table, str) or not table:
            return False
        written[_bare(table)] = None
        return True

    for rule in getattr(model, "datalog_rules", None) or ():
        for cons in getattr(rule, "consequences", ()) or ():
            if type(cons).__name__ != "EntityCreation":
                continue
            pending = [vars(cons).get("_concept")]
            while pending:
                concept = pending.pop()
                if concept is None or not whole(vars(concept).get("table_name")):
                    return None
                pending.extend(vars(concept).get("extends") or ())
        for prop in getattr(rule, "head_properties", ()) or ():
            mapped = getattr(prop, "mapped_to", None)
            table = get_dest_table(model, prop)
            if getattr(mapped, "source_key", None) is not None:
                if not whole(table):
                    return None
                continue
            column = getattr(mapped, "column_name", None) if mapped is not None else getattr(prop, "column_name", None)
            if not (isinstance(table, str) and table and isinstance(column, str) and column):
                return None
            for holder in _member_tables(model, prop):
                columns = written.setdefault(_bare(holder), set())
                if columns is not None:
                    columns.add(column.lower())
    from ..model_rules import computed_columns

    for table, column in computed_columns(model):
        columns = written.setdefault(table, set())
        if columns is not None:
            columns.add(column)
    return written


def _bare(table):
    return table.split(".")[-1].strip('"').lower()


def dropped_rule_table(model, raw):
    """The name of a table the rules use that is gone from the main schema of the database the rule engine reads,
    while `raw` looks there (no other database in use, no other schema first); None otherwise."""
    database, schema = raw.execute("SELECT current_database(), current_schema()").fetchone()
    if (database, schema) != (_engine_database(model, raw), "main"):
        return None
    table = missing_rule_table(model, raw)
    return table if table is not None and _elsewhere(model, raw)[0] is None else None


# Columns of the tables an unqualified name finds on the connection (see _IN_REACH).
_COLUMNS_IN_REACH = ("SELECT table_name, column_name FROM duckdb_columns() WHERE database_name = 'temp' OR "
                     "(database_name = current_database() AND schema_name = current_schema())")


def _member_columns(model, prop):
    """(table, column) for each column of `prop`'s stored rows: a bridge's key and value columns, a foreign-key
    column, or the property's column on its concept's table."""
    table = get_dest_table(model, prop)
    mapped = getattr(prop, "mapped_to", None)
    if getattr(mapped, "source_key", None) is not None:
        yield table, mapped.source_key
        yield table, mapped.target_key
        if getattr(prop, "value_type", None) is not None:
            yield table, getattr(prop, "value_column_name", None) or "value"
    elif mapped is not None:
        yield table, getattr(mapped, "column_name", None)
    else:
        yield table, getattr(prop, "column_name", None)


def _rule_columns(model, rule):
    """(table, column) for each column `rule` reads or derives into that the model declared."""
    from .utils import get_pk_column

    for prop in [prop for prop, _kind in rule.body_properties] + list(rule.head_properties):
        yield from _member_columns(model, prop)
    for table, _verb in _rule_tables(model, rule):
        concept = next((c for c in (getattr(model, "_concepts", None) or {}).values()
                        if getattr(c, "table_name", None) == table), None)
        if concept is not None:
            try:
                yield table, get_pk_column(concept)
            except Exception:
                reraise_interrupt()


def missing_rule_column(model, raw):
    """'table.column' for a column the rules read or derive into that its table, as `raw` finds it by name, does
    not have (renamed or dropped, and perhaps about to come back); None when every one is there or the table is
    itself out of reach (missing_rule_table tells that)."""
    present = {}
    for table, column in raw.execute(_COLUMNS_IN_REACH).fetchall():
        present.setdefault(str(table).lower(), set()).add(str(column).lower())
    for rule in getattr(model, "datalog_rules", None) or ():
        for table, column in _rule_columns(model, rule):
            if not (isinstance(table, str) and table and isinstance(column, str) and column):
                continue
            columns = present.get(table.split(".")[-1].strip('"').lower())
            if columns is not None and column.lower() not in columns:
                return f"{table}.{column}"
    return None


def _engine_database(model, raw):
    """The database whose main schema the rule engine's own connection reads: that of a new connection."""
    state = model.__dict__
    if state.get("_engine_database") is None:
        cursor = raw.cursor()
        try:
            state["_engine_database"] = cursor.execute("SELECT current_database()").fetchone()[0]
        finally:
            cursor.close()
    return state["_engine_database"]


# Stored tables and views by name, with where they stand.
_STORED_RELATIONS = ("SELECT database_name, schema_name, table_name FROM duckdb_tables() WHERE NOT temporary "
                     "UNION ALL SELECT database_name, schema_name, view_name FROM duckdb_views() "
                     "WHERE NOT temporary AND NOT internal")


def _search_order(raw, database, path):
    """The (database, schema) pairs the connection looks in for a name, in order, after its temporary objects: the
    entries of its search path (a bare name is a schema of the current database, else a database's main schema),
    then the current database's main schema."""
    order = []
    bare = None
    for entry in (path or "").split(","):
        parts = [part.strip().strip('"') for part in entry.split(".")]
        if len(parts) == 2:
            order.append((parts[0], parts[1]))
        elif len(parts) == 1 and parts[0]:
            if bare is None:
                bare = {str(s) for (s,) in raw.execute(
                    "SELECT schema_name FROM duckdb_schemas() WHERE database_name = current_database()").fetchall()}
            order.append((database, parts[0]) if parts[0] in bare else (parts[0], "main"))
    return order + [(database, "main")]


def _elsewhere(model, raw):
    """(table, text) for a table the rules use whose name `raw` finds in another schema or database than the main
    schema of the one the rule engine reads (its search path or USE changed, and a relation of that name stands
    where it looks first); (None, None) when there is none. Reads the catalog only when the connection does not
    look in the engine's main schema first."""
    home = _engine_database(model, raw)
    database, path = raw.execute("SELECT current_database(), current_setting('search_path')").fetchone()
    order = _search_order(raw, database, path)
    if order[0] == (home, "main"):
        return None, None
    stands = {}
    for db, schema, name in raw.execute(_STORED_RELATIONS).fetchall():
        stands.setdefault(str(name).lower(), set()).add((db, schema))
    for rule in getattr(model, "datalog_rules", None) or ():
        for table, verb in _rule_tables(model, rule):
            parts = [part.strip('"').lower() for part in table.split(".")] if isinstance(table, str) and table else []
            where = stands.get(parts[0], ()) if len(parts) == 1 else ()
            found = next((place for place in order if place in where), None)
            if found is not None and found != (home, "main"):
                return table, (f"rules {verb} '{table}', which the model's connection finds as "
                               f"{found[0]}.{found[1]}.{table} (its search path or USE changed); the rule engine "
                               f"reads {home}.main.{table}: set the search path back, or name the other relation "
                               "in full")
    return None, None


def refuse_temporary_tables(model, raw):
    """Refuse an evaluation by the rule engine's own connection whose rules use a temporary table of `raw`.

    The engine's connection sees stored tables only: a temporary table is invisible to it, and where a stored table
    of the same name stands beside it (the declaration's CREATE TABLE IF NOT EXISTS makes one), the rules would
    silently read that one instead of what the user's statements read. One catalog read when no table is temporary.
    """
    refusal = temporary_rule_table(model, raw)
    if refusal is not None:
        raise ValueError(refusal)


def temporary_rule_table(model, raw):
    """Why the rules cannot be evaluated by the engine's own connection: the text naming a table the rules read or
    derive into that `raw` resolves to a temporary table or view (a registered frame); None when there is none."""
    temporary = {str(name).lower(): kind for name, kind in raw.execute(_TEMPORARY_RELATIONS).fetchall()}
    if not temporary:
        return _elsewhere(model, raw)[1]
    for rule in getattr(model, "datalog_rules", None) or ():
        for table, verb in _rule_tables(model, rule):
            kind = _temporary_kind(table, temporary) if isinstance(table, str) and table else None
            if kind is not None:
                return (f"rules {verb} '{table}', which is a temporary {kind} of the model's connection; the rule "
                        "engine reads stored tables only: create it with CREATE TABLE")
    return _elsewhere(model, raw)[1]
