"""The entity-creation loader: `Concept.new(...)` facts as entity rows and bridge rows.

A creation takes one of three roads: from another concept's table (one entity per source row, written at once),
from literals (one entity row for the driver, plus one bridge row per inline relationship field), or from a data
frame (one entity per frame row, bridge rows written set-based from the frame). Every check that protects a
write runs before that write.
"""
import uuid

import pandas

from .expression import BaseExpression
from .loader import _current_load, _has_wrapper, _sync_edges, expect_frame_lookup, expect_lookup
from .loader_helpers import (
    RenderedSQL,
    _literal_field_condition,
    _lookup_subquery,
    _source_text,
    has_writable_id_column,
    lookup_condition,
    quote_identifier,
    sql_literal,
    sql_string_literal,
    validate_sql_type_name,
)
from .interrupts import reraise_interrupt


def _pk(concept):
    from .compiler.utils import get_pk_column

    return get_pk_column(concept)


def _identity_type(concept):
    from .concept_schema import _resolve_concept_identity_sql_type

    return _resolve_concept_identity_sql_type(concept)


def _is_lookup(value):
    return type(value).__name__ == "ConceptReference" and bool(getattr(value, "lookup_fields", None))


def _plain_attr(obj, name, default=None):
    """An attribute the object holds itself; never runs a member lookup of a concept or property reference."""
    try:
        return vars(obj).get(name, default)
    except TypeError:
        return default


# ---------------------------------------------------------------------------------------------------------------
# Checks before the first write
# ---------------------------------------------------------------------------------------------------------------

def _refuse_unevaluatable_field(value, concept_name, field_name):
    """Refuse an expression node as a field value: the literal loaders would store its text, not its value."""
    if not isinstance(value, BaseExpression):
        return
    text = str(value)
    shown = "" if text.startswith("<") else " (" + text + ")"
    raise ValueError(
        f"{concept_name}.new({field_name}=...) was given a {type(value).__name__}{shown}, which is not supported "
        "as an entity-creation field value. It has to be evaluated against a query, but this write goes through "
        "the bulk literal loader, which would store the TEXT of the expression rather than its value. Supported "
        "field values are plain values (str/int/date/None), column references, arithmetic, function calls, "
        "aggregates, and concept references. Rather than write the wrong data silently, this refuses."
    )


def _is_weighted_binary(member):
    has_target = getattr(member, "target_concept_name", None) is not None
    has_value = getattr(member, "target_type", None) is not None or getattr(member, "value_type", None) is not None
    return has_target and has_value


def _refuse_inline_weighted_binary(concept, join_table_inserts):
    """Refuse an inline field of a relationship that needs both a target and a value."""
    for member, _value in join_table_inserts:
        if _is_weighted_binary(member):
            name = member.name
            raise ValueError(
                f"model.define({concept._concept_name}.new(...)) sets {str(name)!r}, a weighted-binary "
                "(2 concepts + 1 value) relationship -- not supported inline in Concept.new(...) (it needs both a "
                "target reference and a value, and a single field can only carry one). Populate it via a separate "
                f"model.define(ref.{name}(target, value)) call instead."
            )


def _lookup_condition(field_name, field_val):
    return lookup_condition(quote_identifier(field_name), field_val)


def _frame_column_of(lookup):
    """The first data-frame column a lookup's fields read, in a lookup given as a field as well, or None."""
    for value in lookup.lookup_fields.values():
        if _has_wrapper(value):
            return value
        if _is_lookup(value):
            found = _frame_column_of(value)
            if found is not None:
                return found
    return None


def _probe_lookup(model, lookup):
    """(the key of the first row the lookup finds, or None; the SQL that stands for the key in a bridge row).

    The SQL is the key itself when the lookup finds exactly one row, else the lookup's subquery, which then fails
    as it always did. One load asks each lookup once: a target that many facts name is probed once.
    """
    subquery = _lookup_subquery(lookup, _literal_field_condition)
    state = _current_load()
    answer = state.probes.get(subquery) if state is not None else None
    if answer is None:
        rows = model.con.execute(subquery[1:-1] + " LIMIT 2").fetchall()
        key = rows[0][0] if rows else None
        answer = (key, sql_literal(key) if len(rows) == 1 and key is not None else subquery)
        if state is not None:
            state.probes[subquery] = answer
    return answer


def _refuse_unresolvable_inline_targets(model, concept, join_table_inserts):
    """Probe every inline lookup target; refuse the first that matches no row with a key."""
    for member, value in join_table_inserts:
        if not _is_lookup(value):
            continue
        target = value.concept
        if _probe_lookup(model, value)[0] is None:
            fields = ", ".join(f"{f}={v!r}" for f, v in value.lookup_fields.items())
            raise ValueError(
                f"model.define({concept._concept_name}.new(...)) sets {str(member.name)!r} to "
                f"{target._concept_name}.lookup({fields}), which matches no row. Nothing was written -- an inline "
                "relationship field is refused before any of the entity's rows are created, so a "
                "partially-written entity cannot be left behind. Create the target first, or correct the lookup."
            )


# ---------------------------------------------------------------------------------------------------------------
# Inline relationship rows (literal road)
# ---------------------------------------------------------------------------------------------------------------

def _inline_bridge_source_id_sql(model, concept, rule, row):
    """(SQL literal of the new entity's key, the id invented for it or None)."""
    identify_by = concept.identify_by or {}
    name = concept._concept_name
    if not len(identify_by) and "id" not in rule._properties:
        generated = str(uuid.uuid4())
        return sql_string_literal(generated), generated
    if len(identify_by) > 1:
        raise ValueError(
            f"model.define({name}.new(...)) sets a bridge-backed relationship, but '{name}' has a composite "
            f"identity ({', '.join(str(k) for k in identify_by)}) -- there is no single column to key the "
            "join-table row by. Populate the relationship via a separate model.define(ref.<name>(target)) call "
            "instead."
        )
    key = _pk(concept) if len(identify_by) else "id"
    if key not in row:
        raise ValueError(
            f"model.define({name}.new(...)) sets a bridge-backed relationship, but no value for the identity "
            f"column '{key}' was passed to .new(...) -- there is no id to correlate the join-table row against. "
            f"Pass {key}=... as well, or populate the relationship via a separate model.define(ref.<name>(target)) "
            "call instead."
        )
    value = row[key]
    if isinstance(value, RenderedSQL):
        return str(value), None
    raise ValueError(
        f"model.define({name}.new(...)) sets a bridge-backed relationship, but the identity column '{key}' is not "
        "a literal value -- there is no id to correlate the join-table row against. Pass a literal identity, or "
        "populate the relationship via a separate model.define(ref.<name>(target)) call instead."
    )


def _nested_target_exists(model, target, key, value):
    """Whether a nested creation's key names an existing row or an entity that the same define call creates."""
    from .concept_helpers import EntityCreation

    state = _current_load()
    for rule in (state.rules if state is not None else ()):
        if isinstance(rule, EntityCreation) and rule._concept is target and key in rule._properties:
            if _plain_equal(rule._properties[key], value):
                return True
    row = model.con.execute(
        f"SELECT 1 FROM {quote_identifier(target.table_name)} WHERE {_lookup_condition(key, value)} LIMIT 1"
    ).fetchone()
    return row is not None


def _plain_equal(a, b):
    if isinstance(a, BaseExpression) or isinstance(b, BaseExpression):
        return a is b
    try:
        return bool(a == b)
    except Exception:
        reraise_interrupt()
        return False


def _inline_bridge_target_sql(model, concept, prop_obj, val, is_value_bridge):
    """The SQL expression of an inline bridge row's second column."""
    from .concept_helpers import EntityCreation

    name = concept._concept_name
    member = prop_obj.name
    if _is_lookup(val):
        return _probe_lookup(model, val)[1]
    if is_value_bridge:
        _refuse_unevaluatable_field(val, name, member)
        return sql_literal(val)
    if type(val) is EntityCreation:
        target = val._concept
        target_name = target._concept_name
        identify_by = target.identify_by or {}
        if len(identify_by) > 1:
            raise ValueError(
                f"model.define({name}.new(...)) sets {str(member)!r} to a {target_name}.new(...) with a composite "
                "identity -- there is no single column to write into the join table. Populate the relationship via "
                f"a separate model.define(ref.{member}(target)) call instead."
            )
        key = _pk(target) if len(identify_by) else "id"
        key_value = val._properties.get(key)
        if key_value is None or _has_wrapper(key_value):
            raise ValueError(
                f"model.define({name}.new(...)) sets {str(member)!r} to a {target_name}.new(...) with no literal "
                f"'{key}' -- there is no id to write into the join table. Pass an explicit identity to that "
                f".new(...), or populate the relationship via a separate model.define(ref.{member}(target)) call "
                "instead."
            )
        _refuse_unevaluatable_field(key_value, name, member)
        # Only the key is used; a link to an entity that neither exists nor is created here would dangle.
        if not _nested_target_exists(model, target, key, key_value):
            raise ValueError(
                f"model.define({name}.new(...)) sets {str(member)!r} to a {target_name}.new({key}={key_value!r}) "
                f"that matches no {target_name} row and is not created by this define(...) call -- the join-table "
                f"row would point at nothing. Pass that {target_name}.new(...) to the same define(...) call, create "
                f"it first, or use {member}={target_name}.lookup(...)."
            )
        return sql_literal(key_value)
    if isinstance(val, (str, int, float, bool)):
        return sql_literal(val)
    raise ValueError(
        f"model.define({name}.new(...)) sets {str(member)!r}, a bridge-backed relationship, to a "
        f"{type(val).__name__} -- not a value this can write into the join table. Use {member}=Target.lookup(...), "
        f"a literal identity, or populate the relationship via a separate model.define(ref.{member}(target)) call "
        "instead."
    )


def _bridge_storage(member, concept):
    if hasattr(member, "bridge_for"):
        return member.bridge_for(concept._concept_name)
    return member.mapped_to


def _value_type(member, table, key):
    from .types import resolve_sql_type

    sql_type = resolve_sql_type(getattr(member, "target_type", None))
    validate_sql_type_name(sql_type, context=f"{table}.{key}")
    return sql_type


def _create_bridge_sql(q_table, q_src, src_type, q_tgt, tgt_type):
    return (f"CREATE TABLE IF NOT EXISTS {q_table} ({q_src} {src_type}, {q_tgt} {tgt_type}, "
            f"PRIMARY KEY ({q_src}, {q_tgt}));")


def _write_inline_bridge_rows(model, concept, join_table_inserts, source_id_sql):
    """One bridge row per inline relationship field; every refusal comes before the first statement."""
    from .relationship import bridge_endpoint_key_sql

    plans = []
    for member, val in join_table_inserts:
        storage = _bridge_storage(member, concept)
        table, src_key, tgt_key = storage.table_name, storage.source_key, storage.target_key
        q_table, q_src, q_tgt = quote_identifier(table), quote_identifier(src_key), quote_identifier(tgt_key)
        src_qualified = bool(getattr(storage, "source_qualified", False))
        tgt_qualified = bool(getattr(storage, "target_qualified", False))
        src_type = "VARCHAR" if src_qualified else _identity_type(concept)
        is_value_bridge = bool(getattr(member, "is_primitive_valued", False))
        if is_value_bridge:
            tgt_type = _value_type(member, table, tgt_key)
            target = None
        else:
            target = model._concepts[member.target_concept_name]
            tgt_type = "VARCHAR" if tgt_qualified else _identity_type(target)
        plan = {"create": _create_bridge_sql(q_table, q_src, src_type, q_tgt, tgt_type), "row": None}
        if val is not None:
            expression = _inline_bridge_target_sql(model, concept, member, val, is_value_bridge)
            src_value = bridge_endpoint_key_sql(source_id_sql, concept._concept_name, src_qualified)
            if is_value_bridge:
                tgt_value = expression
            else:
                looked_up = getattr(val, "concept", None) if _is_lookup(val) else None
                end_name = _plain_attr(looked_up, "_concept_name") if looked_up is not None else None
                tgt_value = bridge_endpoint_key_sql(expression, end_name or target._concept_name, tgt_qualified)
            plan["row"] = (src_value, tgt_value)
            plan["edge"] = None if is_value_bridge else (table, src_key, tgt_key)
        plans.append((q_table, q_src, q_tgt, plan))
    # Inside a load the rows wait for one INSERT per bridge table (`write_pending_bridge_rows`), written before the
    # load's entity rows as each row was before; outside one they are written at once.
    state = _current_load()
    pending = state.bridge_rows if state is not None else {}
    for q_table, q_src, q_tgt, plan in plans:
        batch = pending.setdefault((plan["create"], q_table, q_src, q_tgt, plan.get("edge")), [])
        if plan["row"] is not None:
            batch.append(plan["row"])
    if state is None:
        write_pending_bridge_rows(model, pending)


def write_pending_bridge_rows(model, pending):
    """Write the gathered bridge rows: each table is made if missing (when its creation is given), then filled by one
    statement, and the graph cache hears of its edges in one statement per direction.

    A row is (source SQL, target SQL), or those, the SQL of the two texts the graph cache is told and the pair's plain
    values (loader_fk.bridge_pair_values); a table whose rows all have plain values gets them as list parameters.
    """
    from .loader_fk import write_bridge_pairs

    for (create, q_table, q_src, q_tgt, edge), rows in pending.items():
        if create is not None:
            model.con.execute(create)
        if not rows or write_bridge_pairs(model, q_table, q_src, q_tgt, edge, rows):
            continue
        values = ", ".join(f"({row[0]}, {row[1]})" for row in rows)
        model.con.execute(f"INSERT OR IGNORE INTO {q_table} ({q_src}, {q_tgt}) VALUES {values};")
        if edge is not None:
            table, src_key, tgt_key = edge
            told = ", ".join("({}, {})".format(*(row[2:4] or row[:2])) for row in rows)
            pairs = f"(VALUES {told}) AS pairs(s, t)"
            _sync_edges(model, f"SELECT lumo_add_edge(?, ?, ?, CAST(s AS VARCHAR), CAST(t AS VARCHAR)) FROM {pairs};",
                        (table, src_key, tgt_key))
            _sync_edges(model, f"SELECT lumo_add_edge(?, ?, ?, CAST(t AS VARCHAR), CAST(s AS VARCHAR)) FROM {pairs};",
                        (table, tgt_key, src_key))
    pending.clear()


# ---------------------------------------------------------------------------------------------------------------
# The loader
# ---------------------------------------------------------------------------------------------------------------

def _member_of(model, concept, field):
    """The concept's member for a field; an undeclared field gets a String property first."""
    member = concept.properties.get(field)
    if member is not None:
        return member
    from .concept import _is_role_name
    from .expression import PropertyReference
    from .property import Property

    if _is_role_name(field):
        member = Property(model, "{Concept:" + concept._concept_name + "} has {Primitive:String:" + field + "}")
    else:
        # A field name that a declaration role cannot carry is declared under its own name and column.
        member = Property(model, "{Concept:" + concept._concept_name + "} has {Primitive:String}",
                          column_name=field, short_name=field)
    concept.properties[field] = member
    setattr(concept, field, PropertyReference(concept, field, member))
    return member


def _column_of(member, field):
    return getattr(member, "column_name", None) or field


def _load_entity_creation(model, rule, concept_df, concept_literal_rows):
    """Write or gather one entity creation."""
    concept = rule._concept
    fields = rule._properties
    for value in fields.values():
        kind = type(value).__name__
        if kind == "Concept":
            return _load_from_concept_source(model, concept, fields, value)
        if kind == "PropertyReference" and type(_plain_attr(value, "concept_ref")).__name__ == "Concept":
            return _load_from_concept_source(model, concept, fields, _plain_attr(value, "concept_ref"))

    name = concept._concept_name
    row = {}
    df_wrapper = None
    join_table_inserts = []
    from .relationship import JoinTable

    for field, value in fields.items():
        member = _member_of(model, concept, field)
        if isinstance(getattr(member, "mapped_to", None), JoinTable):
            join_table_inserts.append((member, value))
            continue
        column = _column_of(member, field)
        if isinstance(value, tuple) and value == ():
            value = True
        if _is_lookup(value):
            row[column] = value
            read = _frame_column_of(value)
            if read is not None:
                df_wrapper = read.wrapper
                if _plain_attr(member, "is_concept_to_concept", False):
                    # A row whose lookup finds no entity would store a NULL link: the load refuses it at its end.
                    expect_frame_lookup(value, read.wrapper, f"{name}.new({field}=...)")
            elif _plain_attr(member, "is_concept_to_concept", False):
                # A link to an entity that no row is would be stored as NULL: the load refuses it at its end.
                expect_lookup(value, f"{name}.new({field}=...)")
        elif _has_wrapper(value):
            df_wrapper = value.wrapper
            # The frame's column as DuckDB names it: a label that is no text (a number, a tuple) goes by its text.
            row[column] = str(value.name)
        else:
            _refuse_unevaluatable_field(value, name, field)
            _refuse_nested_creation(value, name, field)
            row[column] = RenderedSQL(sql_literal(value))

    frame_bound_links = [m for m, v in join_table_inserts if _binds_frame(v)]
    is_bulk = df_wrapper is not None or bool(frame_bound_links)
    if join_table_inserts and not len(concept.identify_by or {}) and "id" not in fields and is_bulk:
        bad = sorted({str(m.name) for m, _v in join_table_inserts})
        raise ValueError(
            f"model.define({name}.new(...)) sets '{', '.join(bad)}', a many-to-many (JoinTable-mapped) "
            f"relationship, but '{name}' has no identify_by and no explicit id was passed to .new(...) -- there's "
            "no stable id to correlate the join-table row against on this build for a bulk (DataFrame-driven) load. "
            "Either give the concept an identify_by (and pass matching values to .new(...)), pass an explicit id=... "
            f"column yourself, or populate the relationship via a separate model.define(ref.{bad[0]}(target)) call "
            "instead."
        )
    if df_wrapper is None and frame_bound_links:
        # Without another frame-bound field there is no frame to draw the entities from: nothing would be written.
        field = next(f for f, v in fields.items() if any(v is fv for m, fv in join_table_inserts) and _binds_frame(v))
        raise ValueError(
            f"model.define({name}.new(...)) binds the relationship field {field!r} to a data-frame column, but no "
            f"other field of the creation is bound to a frame, so there are no rows to create {name} entities from. "
            f"Bind the identity field to the same frame too (e.g. {name}.new(id=df.id, {field}=...)), or populate "
            f"the relationship via a separate model.define(ref.{field}(target)) call instead."
        )

    if join_table_inserts and not is_bulk:
        _refuse_inline_weighted_binary(concept, join_table_inserts)
        _refuse_unresolvable_inline_targets(model, concept, join_table_inserts)
        source_id_sql, generated_id = _inline_bridge_source_id_sql(model, concept, rule, row)
        if generated_id is not None:
            # The entity row and the bridge rows carry the same invented id.
            row["id"] = RenderedSQL(sql_string_literal(generated_id))
        _write_inline_bridge_rows(model, concept, join_table_inserts, source_id_sql)

    if df_wrapper:
        concept_df[concept] = df_wrapper
        if join_table_inserts:
            _write_frame_bridge_rows(model, concept, fields, df_wrapper, join_table_inserts)

    concept_literal_rows.setdefault(concept, []).append(row)


def _frame_column_name(value):
    """The frame column a lookup value names: a column reference's or Series' name, else the text itself."""
    if _has_wrapper(value) or isinstance(value, pandas.Series):
        return value.name
    return str(value)


def _refuse_nested_creation(value, concept_name, field):
    """A creation given as a column value would be written as its printed text; refuse it instead."""
    from .concept_helpers import EntityCreation

    if isinstance(value, EntityCreation):
        target = value._concept._concept_name
        raise ValueError(
            f"{concept_name}.new({field}=...) was given a {target}.new(...) creation, which a column field cannot "
            f"hold -- it would be stored as the creation's printed text. Pass the {target}'s key itself, or "
            f"{field}={target}.lookup(...), and define the {target} entity as a fact of its own."
        )


def _binds_frame(value):
    if _is_lookup(value):
        return hasattr(next(iter(value.lookup_fields.values())), "wrapper")
    return _has_wrapper(value)


def _load_from_concept_source(model, concept, fields, source):
    """One new entity per row of the source concept's table, in one statement."""
    name = concept._concept_name
    source_table = source.table_name
    q_source = quote_identifier(source_table)
    target_cols = []
    select_exprs = []
    for field, value in fields.items():
        member = _member_of(model, concept, field)
        target_cols.append(quote_identifier(_column_of(member, field)))
        kind = type(value).__name__
        if kind == "Concept":
            key = quote_identifier(_pk(value))
            if value.table_name == source_table:
                select_exprs.append(f"{q_source}.{key}")
            else:
                select_exprs.append(f"(SELECT {key} FROM {quote_identifier(value.table_name)})")
            continue
        owner = _plain_attr(value, "concept_ref") if kind == "PropertyReference" else None
        if type(owner).__name__ == "Concept" and owner.table_name == source_table:
            prop = _plain_attr(value, "prop_obj")
            column = getattr(prop, "column_name", None) or _plain_attr(value, "name")
            select_exprs.append(f"{q_source}.{quote_identifier(column)}")
            continue
        _refuse_unevaluatable_field(value, name, field)
        select_exprs.append(sql_literal(value))
    if has_writable_id_column(model, concept.table_name) and quote_identifier("id") not in target_cols:
        target_cols.append(quote_identifier("id"))
        select_exprs.append("uuid()")
    model.con.execute(
        f"INSERT OR IGNORE INTO {quote_identifier(concept.table_name)} ({', '.join(target_cols)}) "
        f"SELECT {', '.join(select_exprs)} FROM {q_source};"
    )


def _write_frame_bridge_rows(model, concept, fields, df_wrapper, join_table_inserts):
    """Bridge rows from the frame, set-based; every check of every field runs before the first write."""
    from .relationship import bridge_endpoint_key_sql

    name = concept._concept_name
    plans = []
    for member, value in join_table_inserts:
        storage = _bridge_storage(member, concept)
        table, src_key, tgt_key = storage.table_name, storage.source_key, storage.target_key
        q_table, q_src, q_tgt = quote_identifier(table), quote_identifier(src_key), quote_identifier(tgt_key)
        src_qualified = bool(getattr(storage, "source_qualified", False))
        tgt_qualified = bool(getattr(storage, "target_qualified", False))
        is_value_bridge = bool(getattr(member, "is_primitive_valued", False))
        target = None if is_value_bridge else model._concepts[member.target_concept_name]
        src_type = "VARCHAR" if src_qualified else _identity_type(concept)
        if is_value_bridge:
            tgt_type = _value_type(member, table, tgt_key)
        else:
            tgt_type = "VARCHAR" if tgt_qualified else _identity_type(target)

        src_pk_name = _pk(concept)
        own_key = fields.get(src_pk_name)
        src_column = own_key.name if _has_wrapper(own_key) else src_pk_name

        tgt_pk_name = None if is_value_bridge else _pk(target)
        if _is_lookup(value) and not is_value_bridge:
            if tgt_pk_name not in value.lookup_fields:
                first = next(iter(value.lookup_fields))
                target_name = target._concept_name
                identity = list(target.identity_key_names())
                if len(identity) > 1:
                    # The key column of a composite identity holds the parts joined into one text: the lookup
                    # cannot name it, and naming the parts is not what this road resolves by.
                    fields = ", ".join(f"{f}=..." for f in value.lookup_fields)
                    raise ValueError(
                        f"model.define({name}.new(...)) sets {str(member.name)!r} from {target_name}.lookup("
                        f"{fields}), but {target_name} is identified by {tuple(identity)!r} together, which a "
                        f"relationship field set inside {name}.new(...) over a frame cannot resolve: it takes each "
                        f"row's target by the one key column {str(tgt_pk_name)!r}. Load these links with a fact of "
                        f"their own, which looks each row up -- model.define({name}.{member.name}({name}.lookup("
                        f"{src_pk_name}=...), {target_name}.lookup({fields})))."
                    )
                raise ValueError(
                    f"model.define({name}.new(...)) sets {str(member.name)!r} from {target_name}.lookup({first}=...), "
                    f"but {target_name} is identified by {str(tgt_pk_name)!r}. A bulk relationship load resolves the "
                    "target by its identity column, so the lookup has to name it -- use "
                    f"{target_name}.lookup({tgt_pk_name}=...), or look the rows up yourself and pass the identity "
                    "values."
                )
            key_value = value.lookup_fields[tgt_pk_name]
            tgt_column = _frame_column_name(key_value)
        elif _is_lookup(value):
            tgt_column = _frame_column_name(next(iter(value.lookup_fields.values())))
        elif _has_wrapper(value):
            tgt_column = value.name
        else:
            tgt_column = str(value)

        view = _source_text(model, df_wrapper)
        q_src_col, q_tgt_col = quote_identifier(src_column), quote_identifier(tgt_column)
        if not is_value_bridge:
            missing = model.con.execute(
                f"SELECT DISTINCT t.{q_tgt_col} FROM {view} AS t WHERE t.{q_tgt_col} IS NOT NULL AND NOT EXISTS "
                f"(SELECT 1 FROM {quote_identifier(target.table_name)} AS x WHERE x.{quote_identifier(tgt_pk_name)} "
                f"= t.{q_tgt_col}) LIMIT 5"
            ).fetchall()
            if missing:
                shown = ", ".join(repr(row[0]) for row in missing)
                target_name = target._concept_name
                raise ValueError(
                    f"model.define({name}.new(...)) sets {str(member.name)!r} from column {str(tgt_column)!r}, which "
                    f"contains value(s) matching no {target_name} row: {shown}. Writing them would leave "
                    f"{str(table)!r} holding rows that point at nothing. Create those {target_name} rows first, or "
                    "drop them from the frame."
                )
        bulk_src = bridge_endpoint_key_sql(q_src_col, name, src_qualified)
        bulk_tgt = q_tgt_col if is_value_bridge else bridge_endpoint_key_sql(q_tgt_col, target._concept_name,
                                                                             tgt_qualified)
        plans.append((q_table, q_src, q_tgt, src_type, tgt_type, view, bulk_src, bulk_tgt, q_src_col, q_tgt_col,
                      None if is_value_bridge else (table, src_key, tgt_key)))

    for q_table, q_src, q_tgt, src_type, tgt_type, view, bulk_src, bulk_tgt, q_src_col, q_tgt_col, edge in plans:
        model.con.execute(_create_bridge_sql(q_table, q_src, src_type, q_tgt, tgt_type))
        # Rows without a key on either end have nothing to link (the bridge's key refuses NULL).
        where = f"{q_tgt_col} IS NOT NULL AND {q_src_col} IS NOT NULL"
        model.con.execute(
            f"INSERT OR IGNORE INTO {q_table} ({q_src}, {q_tgt}) SELECT {bulk_src}, {bulk_tgt} FROM {view} "
            f"WHERE {where};"
        )
        if edge is not None:
            table, src_key, tgt_key = edge
            _sync_edges(model, f"SELECT lumo_add_edge(?, ?, ?, CAST(({bulk_src}) AS VARCHAR), CAST(({bulk_tgt}) AS "
                               f"VARCHAR)) FROM {view} WHERE {where}", (table, src_key, tgt_key))
            _sync_edges(model, f"SELECT lumo_add_edge(?, ?, ?, CAST(({bulk_tgt}) AS VARCHAR), CAST(({bulk_src}) AS "
                               f"VARCHAR)) FROM {view} WHERE {where}", (table, tgt_key, src_key))
