"""Declaring rules on the model: `Model.define` (view concepts, rule heads, facts) and `Model.define_facts`."""
import duckdb

from .concept import Concept
from .concept_helpers import ConceptReference, EntityCreation
from .expression import (
    AliasedExpression, Expression, FunctionCallExpression, PropertyReference, PropertyReferenceCall, RelationshipCall,
)
from .loader_helpers import quote_identifier
from .interrupts import is_interrupt, reraise_interrupt

_HEAD_CLASSES = (RelationshipCall, PropertyReferenceCall, Expression)


def _is_rule_head(arg):
    from .aggregate_expression import AggregateExpression

    if isinstance(arg, _HEAD_CLASSES):
        return True
    if isinstance(arg, EntityCreation):
        value_classes = (Concept, ConceptReference, Expression, FunctionCallExpression, PropertyReference,
                         AggregateExpression)
        return any(isinstance(v, value_classes) for v in arg._properties.values())
    return False


def define(model, *rules):
    """A view concept (Concept, query), a body-less rule (any rule head), or facts loaded at once."""
    if len(rules) == 2 and isinstance(rules[0], Concept) and hasattr(rules[1], "select"):
        return _define_view(model, rules[0], rules[1])
    refuse_heads_onto_view(model, rules)
    for arg in rules:
        if _is_rule_head(arg):
            from .model_helpers import RuleBuilder

            return RuleBuilder(model, rules)
    from .loader import load_facts

    load_facts(model, rules)
    return model


def _define_view(model, concept, query):
    from .compiler.main import compile_query
    from .property import Property

    for projection in query.projections:
        if isinstance(projection, AliasedExpression):
            name = projection.alias_name
        elif isinstance(projection, PropertyReference):
            name = projection.name
        else:
            name = None
        if name and name not in concept.properties:
            Property(model, "{Concept:" + concept._concept_name + "} has {Primitive:String:" + name + "}")
    try:
        model.con.execute("SET lumo_no_asserted_key_elimination=true")
    except Exception:
        reraise_interrupt()
        pass
    try:
        sql = compile_query(query)
    finally:
        try:
            model.con.execute("SET lumo_no_asserted_key_elimination=false")
        except Exception:
            reraise_interrupt()
            pass
    # Register first: a refused registration must leave the concept's table and its rows where they were.
    model.con.execute("SELECT lumo_register_view(?, ?)", [concept._concept_name, sql]).fetchall()
    model.views[concept._concept_name] = sql
    _drop_view_concept_table(model, concept)
    return model


def _view_tables(model):
    """The lower-case table names of the concepts that hold no rows of their own (defined by a select, or standing
    for a query's rows), each mapped to its concept's name."""
    concepts = getattr(model, "_concepts", None) or {}
    names = set(getattr(model, "views", None) or ())
    names.update(name for name, concept in concepts.items() if vars(concept).get("_is_cte_backed", False))
    tables = {}
    for name in sorted(names):
        table = getattr(concepts.get(name), "table_name", None) or name
        tables[str(table).lower()] = name
    return tables


def _onto_view_message(name):
    return ("concept '" + name + "' stands for the rows of a query (it has no table of its own), so a define cannot "
            "add entities or values to it. Derive them in the query that makes it, or declare a concept of its "
            "own for the define's results.")


def refuse_rule_onto_view(model, rule):
    """Refuse, before it is kept, a rule that would write into the rows of a concept defined by a select."""
    from .proxy_statements import _derived_tables

    views = _view_tables(model)
    if not views:
        return
    concepts = tuple((getattr(model, "_concepts", None) or {}).items())
    written = _derived_tables((rule,), concepts) or frozenset()
    for table in sorted(written):
        if table in views:
            raise ValueError(_onto_view_message(views[table]))


def refuse_heads_onto_view(model, consequences):
    """As refuse_rule_onto_view, for heads not yet made into a rule (one whose body may still come, or facts)."""
    from .compiler.datalog_compiler import DatalogRule
    from .query import Query

    if not _view_tables(model):
        return
    for cons in consequences:
        try:
            rule = DatalogRule([cons], Query(model, []))
        except Exception:
            reraise_interrupt()
            continue  # not a head: the define refuses it on its own road
        refuse_rule_onto_view(model, rule)


def _drop_view_concept_table(model, concept):
    import warnings

    try:
        table = quote_identifier(concept.table_name)
        held = 0
        try:
            held = model.con.execute("SELECT count(*) FROM " + table).fetchone()[0]
        except Exception:
            reraise_interrupt()
            pass
        model.con.execute("DROP TABLE IF EXISTS " + table + ";")
    except Exception:
        reraise_interrupt()
        return
    if held:
        warnings.warn("the view of concept '" + concept._concept_name + "' replaces its table " + table
                      + ", which held " + str(held) + " rows; they were dropped", stacklevel=4)


def define_facts(model, *consequences):
    """Each fact becomes a rule of its own (no body), so it unions with the rules that head the same relation."""
    from .compiler.datalog_compiler import DatalogRule
    from .query import Query

    rules = [DatalogRule([cons], Query(model, [])) for cons in consequences]
    for rule in rules:
        refuse_rule_onto_view(model, rule)
    model.datalog_rules.extend(rules)
    with model.rule_only_change():
        model.changes.rules_dirty("facts were defined as rules")
    return model


def flush_pending_rules(model, on_error="raise"):
    """Apply every pending body-less rule once. "raise" stops at the first failure and keeps it and the rest queued;
    "collect" keeps failures queued for the next flush; any other value drops them."""
    from .model_requirements import RuleResult

    restore_loads_rolled_back(model)
    pending = getattr(model, "_pending_rules", None)
    if not pending:
        return None if on_error == "raise" else []
    batch = list(pending)
    pending.clear()
    results = []
    start = open_transaction_start(model, fresh=True)
    for index, builder in enumerate(batch):
        try:
            if _apply_one_pending_rule(model, builder) and start and getattr(builder, "defined_in", 0) != start:
                _hold_load(model, start, builder)
            if on_error != "raise":
                results.append(RuleResult(builder, _describe_rule_builder(builder), True, None))
        except Exception as exc:
            if on_error == "raise" or is_interrupt(exc):
                pending[0:0] = batch[index:]
                raise
            results.append(RuleResult(builder, _describe_rule_builder(builder), False, exc))
            if on_error == "collect":
                pending.append(builder)
    return None if on_error == "raise" else results


def _apply_one_pending_rule(model, rule_builder):
    """Apply one builder: a computed property (one UPDATE), a standing rule over its source concepts, or a load."""
    consequences = rule_builder.consequences
    computed = _computed_definition(consequences)
    if computed is not None:
        _apply_computed_property(model, computed)
        return None
    sources = _standing_rule_sources(consequences)
    if sources:
        from .query import Query

        Query(model, list(sources)).define(*consequences)
    elif _computed_creations(consequences):
        from .query import Query

        # Fields computed from constants alone: one evaluation writes each entity once.
        Query(model, []).define(*consequences)
    else:
        from .loader import load_facts

        load_facts(model, consequences)
        return True
    return None


def open_transaction_start(model, fresh=False):
    """The start lumo_commit_mark() gives the transaction the model's user opened on its connection, else 0 (also
    when the mark cannot be read). Unless ``fresh``, read again only once a transaction may have begun since: the
    start kept from before may name one that ended since, never one open now that it does not name."""
    from .compiler.datalog_compiler import commit_mark, library_count

    state = model.__dict__
    begins = library_count(model, "lumo_transaction_begin_count")
    kept = state.get("_transaction_start_kept")
    if not fresh and begins is not None and kept is not None and kept[0] == begins:
        return kept[1]
    mark = commit_mark(model)
    start = mark[1] if mark is not None else 0
    state["_transaction_start_kept"] = (begins, start) if mark is not None and begins is not None else None
    return start


def _hold_load(model, start, builder):
    """Keep a body-less rule defined before the user's open transaction ``start`` whose rows were loaded inside it:
    they go with it if it rolls back, and the rule is then queued again."""
    state = model.__dict__
    held = state.get("_loads_in_transaction")
    if held is None or held[0] != start:
        held = state["_loads_in_transaction"] = (start, [])
    held[1].append(builder)


def restore_loads_rolled_back(model):
    """Once the transaction that body-less rules were loaded in has ended: queued again, ahead of the rest, when it
    did not commit (its rollback took their rows); let go when it did."""
    state = model.__dict__
    held = state.get("_loads_in_transaction")
    if held is None:
        return
    start, builders = held
    from .compiler.datalog_compiler import _on_raw, commit_mark

    mark = commit_mark(model)
    if mark is None or mark[1] == start:
        return  # still inside it (or inside one a failed statement aborted): the rows stand there until it ends

    try:
        committed = _on_raw(model, lambda raw: raw.execute(
            "SELECT lumo_transaction_committed(CAST(? AS UBIGINT))", [start]).fetchone()[0])
    except Exception:
        reraise_interrupt()
        committed = None
    state["_loads_in_transaction"] = None
    if committed is False:
        pending = getattr(model, "_pending_rules", None)
        if pending is None:
            pending = model._pending_rules = []
        pending[0:0] = builders


def _computed_definition(consequences):
    """The member definition that body-less heads stand for when they compute one member with one UPDATE, else
    None."""
    from .property import PropertyDefinition

    if len(consequences) != 1:
        return None
    cons = consequences[0]
    if isinstance(cons, PropertyReferenceCall):
        cons = PropertyDefinition(cons.prop_ref, cons.target)
    elif isinstance(cons, Expression) and cons.op in ("=", "==") and isinstance(cons.left, PropertyReference):
        cons = PropertyDefinition(cons.left, cons.right)
    if isinstance(cons, PropertyDefinition) and not hasattr(cons.value, "wrapper") \
            and not isinstance(cons.value, (Concept, ConceptReference, tuple, list)) \
            and not getattr(cons.prop_ref.concept_ref, "lookup_fields", None):
        return cons
    return None


def pending_computed_members(model):
    """The members that a pending body-less define will compute for every entity from its concept's members."""
    from .compiler.utils import extract_variables

    members = []
    for builder in getattr(model, "_pending_rules", None) or ():
        computed = _computed_definition(builder.consequences)
        if computed is None:
            continue
        ref_vars = set()
        extract_variables(computed.value, ref_vars)
        if ref_vars:
            members.append(computed.prop_ref.prop_obj)
    return members


def _concept_of(obj):
    inner = getattr(obj, "concept", None)
    return inner if inner is not None else obj


def _apply_computed_property(model, definition):
    from .compiler.main import compile_query
    from .compiler.utils import extract_variables

    prop_ref, value = definition.prop_ref, definition.value
    ref_vars = set()
    extract_variables(value, ref_vars)
    base_concept = _concept_of(prop_ref.concept_ref)
    for var in ref_vars:
        var = _concept_of(var)
        if isinstance(var, Concept) and var is not base_concept:
            raise ValueError(
                "model.define(" + prop_ref.name + "(...)) with no .where(...) can't compute a value that references "
                "a different concept (e.g. a cross-concept aggregate(...).per(...) expression) -- this silently "
                "leaves the property NULL on this build. Compute the value separately (e.g. model.select(...)"
                ".to_df(), or a pandas groupby) and load it back as a plain property via Concept.lookup(id=...)."
                + prop_ref.name + "(value) instead.")
    if ref_vars and any(prop_ref.prop_obj in getattr(rule, "head_properties", ()) for rule in model.datalog_rules):
        from .query import _computed_member_message

        raise ValueError(_computed_member_message(prop_ref.prop_obj))
    prop = prop_ref.prop_obj
    # What queries compute the member from: the new value's expression, or (for a constant) the stored column. The
    # earlier definition comes back if the new one cannot be written.
    previous = getattr(prop, "definition", None)
    prop.definition = value if ref_vars else None
    update_sql = None
    try:
        sql = compile_query(model.select(_written_value(value)))
        start_idx = sql.find("SELECT ")
        table = quote_identifier(base_concept.table_name)
        column = quote_identifier(prop_ref.name)
        text = sql.strip().rstrip(";").rstrip()
        if start_idx != 0 or (ref_vars and not text.endswith(" FROM " + table + " AS " + table)):
            # Only the plain one-projection shape can be cut apart: anything else (a CTE prefix, joins, an inner
            # FROM) would give a wrong expression.
            raise ValueError("model.define(" + prop_ref.name + "(...)): the value compiles to SQL that is not a "
                             "single expression over " + base_concept._concept_name + "'s own table: " + sql)
        sql = text
        if not ref_vars:
            end_idx = len(sql)
            if start_idx != -1:
                expr_sql = sql[start_idx + 7:end_idx].strip()
                update_sql = "UPDATE " + table + " SET " + column + " = " + expr_sql + ";"
                # The member is one member of the entity in every table of the hierarchy that holds it.
                update_sql += "".join(
                    "UPDATE " + quote_identifier(other.table_name) + " SET " + column + " = " + expr_sql
                    + " WHERE EXISTS (SELECT 1 FROM " + table + " AS __rule_src WHERE " + " AND ".join(
                        "__rule_src." + k + " = " + quote_identifier(other.table_name) + "." + k for k in keys)
                    + ");" for other, keys in _hierarchy_holders(model, base_concept, prop))
        else:
            end_idx = sql.rfind(" FROM ")
            if start_idx != -1 and end_idx != -1:
                expr_sql = sql[start_idx + 7:end_idx].strip()
                keys = [quote_identifier(k) for k in (base_concept.get_identity_scheme() or {})] or ['"id"']
                pk_select = ", ".join(keys)
                pk_join = " AND ".join(table + "." + k + " = __rule_src." + k for k in keys)
                update_sql = ("UPDATE " + table + " SET " + column + " = __rule_src.__rule_val FROM (SELECT "
                              + pk_select + ", " + expr_sql + " AS __rule_val FROM " + table + " AS " + table
                              + ") AS __rule_src WHERE " + pk_join + " AND " + table + "." + column
                              + " IS DISTINCT FROM __rule_src.__rule_val;")
        if update_sql is not None:
            if ref_vars:
                _keep_computed_member(model, prop_ref.prop_obj, base_concept.table_name, prop_ref.name, update_sql)
            else:
                # A constant written over the member: the statement of an earlier definition runs no more.
                model.con.execute(update_sql)
                (model.__dict__.get("_computed_members") or {}).pop(prop, None)
    except Exception as exc:
        prop.definition = previous
        print("\n--- ERROR COMPUTING PROPERTY DEFINITION ---\nProperty: " + prop_ref.name + "\nSQL: "
              + (update_sql if update_sql is not None else "(not built)") + "\nError: " + str(exc) + "\n",
              flush=True)
        raise


def _hierarchy_holders(model, concept, prop):
    """The other concepts of `concept`'s hierarchy whose tables hold the member `prop` (the same member object,
    inherited) over the same identity, each with its quoted key columns: one entity has one value of the member in
    every table of its lines."""
    keys = list(concept.get_identity_scheme() or {}) or ["id"]
    holders = []
    for other in list((getattr(model, "_concepts", None) or {}).values()):
        if other is concept or not getattr(other, "_synced", True) or getattr(other, "_is_cte_backed", False) \
                or other.table_name == concept.table_name:
            continue
        if (getattr(other, "properties", None) or {}).get(prop.name) is not prop:
            continue
        if (list(other.get_identity_scheme() or {}) or ["id"]) != keys:
            continue
        holders.append((other, [quote_identifier(k) for k in keys]))
    return holders


def _keep_computed_member(model, prop, table, column, update_sql):
    """Write the member ``prop`` (``column`` of ``table``) by ``update_sql`` now, and keep the statement so that the stored column
    follows its definition: it runs again before a read whenever the data may have changed since (see
    settle_computed_members). A statement that fails is not kept."""
    state = model.__dict__
    members = state.get("_computed_members")
    if members is None:
        members = state["_computed_members"] = {}
    members.pop(prop, None)
    if database_read_only(model):
        # Nothing can be written: the member is kept, and a read that may see it is answered only while the stored
        # column holds what it defines (see settle_computed_members).
        members[prop] = (table.lower(), column.lower(), update_sql)
        state["_computed_count"] = state["_computed_mark"] = None
        return
    model.con.execute(update_sql)  # the other members are settled before it runs, as before any statement
    members[prop] = (table.lower(), column.lower(), update_sql)
    state["_computed_count"], state["_computed_mark"] = _computed_marks(model)


def database_read_only(model):
    """Whether the model's database is open read-only (asked once: it stays so while the connection lives)."""
    from .compiler.datalog_compiler import _on_raw

    state = model.__dict__
    if "_database_read_only" not in state:
        try:
            # On the raw connection: a statement through the proxy would settle the rules first.
            state["_database_read_only"] = bool(_on_raw(model, lambda raw: raw.execute(
                "SELECT readonly FROM duckdb_databases() WHERE database_name = current_database()").fetchone()[0]))
        except Exception:
            reraise_interrupt()
            return False
    return state["_database_read_only"]


def _differing_rows_sql(update_sql):
    """The count of rows whose stored value of the member differs from what ``update_sql`` (as
    _apply_computed_property writes it: UPDATE t SET c = __rule_src.__rule_val FROM (...) AS __rule_src WHERE ...)
    would write there."""
    head, _, rows = update_sql.partition(" = __rule_src.__rule_val FROM ")
    table = head[len("UPDATE "):head.rindex(" SET ")]
    return "SELECT count(*) FROM " + table + ", " + rows.rstrip().rstrip(";")


def computed_columns(model):
    """(table, column) of each computed member, in lower case."""
    return [(table, column) for table, column, _ in (model.__dict__.get("_computed_members") or {}).values()]


def computed_tables(model):
    """The lower-case names of the tables whose columns computed members write."""
    return {table for table, _ in computed_columns(model)}


def _computed_marks(model):
    from .compiler.datalog_compiler import change_count, commit_mark

    # The rules' write-backs count: a rule may write a member that a computed member reads.
    return change_count(model), commit_mark(model, derived=True)


class ComputedMemberConflict(duckdb.TransactionException):
    """A computed member's column could not be brought up to date: another connection's open transaction wrote the
    rows it must write. Nothing was written; the member is written again before the next statement."""


class ComputedMemberReadOnly(duckdb.InvalidInputException):
    """A computed member's stored column differs from what it defines, and the database is open read-only, so it
    cannot be brought up to date. Nothing was written. ``columns``: {table: the members' columns there}, each read
    of which is refused (the others are not checked)."""

    def __init__(self, columns, message):
        super().__init__(message)
        self.columns = columns


def settle_computed_members(model):
    """Bring every computed member's stored column up to date with its definition, when DuckDB's commit mark moved
    since they were last written (whatever road wrote the data, the rules' write-backs among them); an unchanged mark
    costs no statement while lumo's change count stands still (an evaluation of the rules, whose engine's own
    write-backs the count does not follow, sets the kept count aside). Inside an open transaction the statements join
    it and read its rows."""
    from .compiler.datalog_compiler import change_count, commit_mark

    state = model.__dict__
    members = state.get("_computed_members")
    if not members or state.get("_settling_computed") or getattr(model, "_deferring_evaluation", False):
        return
    count = change_count(model)
    if count is not None and state.get("_computed_count") == count:
        return
    mark = commit_mark(model, derived=True)
    if mark is not None and state.get("_computed_mark") == mark:
        state["_computed_count"] = count
        return
    state["_settling_computed"] = True
    try:
        read_only = database_read_only(model)
        for prop, (table, column, update_sql) in list(members.items()):
            try:
                if read_only:
                    # Nothing is written: the stored column serves while it holds what the member defines.
                    differing = model.con.execute(_differing_rows_sql(update_sql))
                    if differing.fetchone()[0]:
                        state["_computed_mark"] = state["_computed_count"] = None
                        stale = {}
                        for name, (other, other_column, other_sql) in members.items():
                            stale.setdefault(other, set()).add(other_column)
                        raise ComputedMemberReadOnly(stale,
                            "Invalid Input Error: the computed member '" + (getattr(prop, "name", None) or column)
                            + "' (column " + column + " of table " + table + ") differs from what it defines, and "
                            "the database is open read-only: open it read-write to bring it up to date")
                    continue
                model.con.execute(update_sql)
            except duckdb.CatalogException:
                # The table or a column it reads is gone (perhaps on its way back): written when it is there again.
                state["_computed_mark"] = state["_computed_count"] = None
                return
            except duckdb.TransactionException as exc:
                if "conflict" not in str(exc).lower():
                    raise
                # Another connection's open transaction holds rows the statement must write: what the column holds
                # cannot be vouched for until that transaction ends, so it is not handed out meanwhile.
                state["_computed_mark"] = state["_computed_count"] = None
                name = getattr(prop, "name", None) or column
                raise ComputedMemberConflict(
                    "TransactionContext Error: the computed member '" + name + "' (column " + column + " of table "
                    + table + ") cannot be brought up to date: another connection's open transaction wrote the "
                    "rows it must write (" + str(exc).splitlines()[0] + "). Read it once that transaction commits "
                    "or rolls back.") from exc
        # Taken once the statements ran: their own writes are what the mark now counts.
        state["_computed_count"], state["_computed_mark"] = _computed_marks(model)
    finally:
        state["_settling_computed"] = False


def _written_value(value):
    """The value as an expression to cut out of its one-projection query: a member whose value a rule gives stands
    for that rule's value (read as a projection, it would carry the member's name as its alias)."""
    from .compiler.utils import bind_definition

    seen = set()
    while isinstance(value, PropertyReference) and id(value.prop_obj) not in seen \
            and getattr(value.prop_obj, "definition", None) is not None:
        seen.add(id(value.prop_obj))
        value = bind_definition(value.prop_obj.definition, value.concept_ref)
    return value


def _computed_creations(consequences):
    """Whether every consequence is an entity creation and one has a field that a query must compute."""
    from .aggregate_expression import AggregateExpression

    computed = (Expression, FunctionCallExpression, AggregateExpression)
    return all(isinstance(c, EntityCreation) for c in consequences) and any(
        isinstance(v, computed) for c in consequences for v in c._properties.values())


def _standing_rule_sources(consequences):
    """The other concepts that a single body-less entity creation reads (first-seen order), or []."""
    if len(consequences) != 1 or not isinstance(consequences[0], EntityCreation):
        return []
    creation = consequences[0]
    head = getattr(creation, "concept", None) or creation._concept
    head = _concept_of(head)
    sources = []
    for value in creation._properties.values():
        if isinstance(value, PropertyReference):
            candidate = value.concept_ref
        elif isinstance(value, (Concept, ConceptReference)):
            candidate = value
        else:
            continue
        if getattr(candidate, "lookup_fields", None):
            continue
        if isinstance(candidate, ConceptReference) and not isinstance(candidate, Concept):
            # A reference made with .ref() is its own variable: the body must bind that very reference, since the
            # head names it (its concept in its place would leave the head's variable unbound).
            if _concept_of(candidate) is head or any(candidate is s for s in sources):
                continue
            sources.append(candidate)
            continue
        candidate = _concept_of(candidate)
        if not isinstance(candidate, Concept) or candidate is head or any(candidate is s for s in sources):
            continue
        sources.append(candidate)
    return sources


def _describe_rule_builder(rule_builder):
    """A short label of a builder: Concept.property for a property head, else the head's text."""
    try:
        first = rule_builder.consequences[0]
        prop_ref = getattr(first, "prop_ref", None)
        if prop_ref is not None:
            subject = getattr(prop_ref, "concept_ref", None)
            concept = _concept_of(subject)
            concept_name = getattr(concept, "_concept_name", None) or getattr(concept, "name", None)
            if concept_name:
                return str(concept_name) + "." + prop_ref.name
        return str(first)
    except Exception:
        reraise_interrupt()
        return object.__repr__(rule_builder)
