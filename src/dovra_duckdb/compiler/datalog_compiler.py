"""Bringing a model's Datalog rules up to date: validation and semiring inference, the query-driven preprocessing,
narrowing to the rules an addition can affect, the evaluation statement, and the per-component evaluation with its
error policies. The façade of the Datalog modules."""
import ctypes
import os

import duckdb

from ..expression import Expression, PropertyReference  # noqa: F401  (re-exported)
from ..loader_helpers import get_concept_class  # noqa: F401  (re-exported)
from ..model_sql import transaction_is_open
from .datalog_fivm_bridge import get_fivm_eligible_relations, sync_fivm_bridge
from .datalog_helpers import (  # noqa: F401  (get_dest_table re-exported)
    get_dest_table, refuse_temporary_tables, temporary_rule_table,
)
from .datalog_magic import apply_magic_sets, cleanup_magic_sets, walk_expression_fields
from .datalog_rule import DatalogRule  # noqa: F401  (re-exported)
from .datalog_scc import compute_sccs
from .datalog_semiring import (  # noqa: F401  (re-exported)
    IMPLICIT_SEMIRINGS, SPANNING, TROPICAL, VITERBI, Semiring, format_zero_value, verify_monotonicity,
)
from ..interrupts import reraise_interrupt

_NON_STRATIFIABLE = ("Non-stratifiable Datalog program detected: aggregation inside recursion cycle involving "
                     "property/relationship '")


def _display_name(prop):
    name = getattr(prop, "name", None)
    return name if name is not None else str(prop)


def _engine_rule_name(rule):
    name = getattr(rule, "name", None)
    return name if name is not None else "rule_" + str(id(rule))


def _component_rules(scc, defining_rules):
    rules, seen = [], set()
    for prop in scc:
        for rule in defining_rules.get(prop, ()):
            if id(rule) not in seen:
                seen.add(id(rule))
                rules.append(rule)
    return rules


def _is_recursive(scc, scc_props, scc_rules, adj):
    for rule in scc_rules:
        if any(bp in scc_props for bp, _kind in rule.body_properties):
            return True
    return len(scc) == 1 and scc[0] in adj.get(scc[0], ())


def _infer_property_semiring(model, prop, defining_rules, refuse_unknown):
    rules = defining_rules.get(prop) or []
    if not rules:
        return
    combos = {(r.head_aggregate, r.propagation_op) for r in rules if r.head_aggregate}
    if not combos:
        return
    if len(combos) > 1:
        raise ValueError("Multiple conflicting aggregate/propagation operations detected for recursive property '"
                         + _display_name(prop) + "': " + str(combos))
    combo = next(iter(combos))
    semiring = IMPLICIT_SEMIRINGS.get(combo)
    if semiring is not None:
        prop.semiring = semiring
        for rule in rules:
            verify_monotonicity(model, rule, semiring)
    elif refuse_unknown and getattr(prop, "semiring", None) is None:
        raise ValueError(_NON_STRATIFIABLE + _display_name(prop) + "'")


def infer_semirings_and_verify_stratification(model):
    """Give recursive aggregated relations their implied semiring; refuse aggregation no semiring covers."""
    sccs, defining_rules, adj, _negated, aggregate_edges = compute_sccs(model.datalog_rules)
    for scc in sccs:
        scc_props = set(scc)
        scc_rules = _component_rules(scc, defining_rules)
        if _is_recursive(scc, scc_props, scc_rules, adj):
            for prop in scc_props:
                _infer_property_semiring(model, prop, defining_rules, True)
        for bp, hp in aggregate_edges:
            if bp in scc_props and hp in scc_props and getattr(hp, "semiring", None) is None:
                raise ValueError(_NON_STRATIFIABLE + _display_name(bp) + "' and '" + _display_name(hp) + "'")


def _detect_bound_constants(query):
    """Concept name -> literals that the query's `concept.id == literal` filters (joined by "&") bind."""
    bound = {}
    filters = getattr(query, "filters", None) if query is not None else None
    if not filters:
        return bound

    def scan(f):
        if not isinstance(f, Expression):
            return
        if f.op == "&":
            scan(f.left)
            scan(f.right)
            return
        if f.op not in ("=", "=="):
            return
        left, right = f.left, f.right
        if isinstance(left, PropertyReference) and left.name == "id":
            ident, other = left, right
        elif isinstance(right, PropertyReference) and right.name == "id":
            ident, other = right, left
        else:
            return
        ref = getattr(ident, "concept_ref", None)
        concept = getattr(ref, "concept", None) if ref is not None else None
        name = getattr(concept, "_concept_name", None) if concept is not None else None
        if name is None and ref is not None:
            name = getattr(ref, "_concept_name", None)
        if name and isinstance(other, (str, int, float)):
            bound.setdefault(name, set()).add(other)

    for f in filters:
        scan(f)
    return bound


def apply_datalog_preprocessing_and_rewrites(model, query):
    """Magic sets per component and the semiring inference again; returns the clean-up triple."""
    sccs, defining_rules, adj, _negated, _aggregate = compute_sccs(model.datalog_rules)
    bound_constants = _detect_bound_constants(query)
    if bound_constants and not _magic_sets_allowed(model):
        bound_constants = {}
    magic_tbls, magic_concepts, injected_filters = [], [], []
    try:
        for scc in sccs:
            scc_props = set(scc)
            scc_rules = _component_rules(scc, defining_rules)
            if not scc_rules:
                continue
            recursive = _is_recursive(scc, scc_props, scc_rules, adj)
            bound = bound_constants
            if bound and not _restriction_is_invisible(scc_props, scc_rules, model.datalog_rules, query):
                bound = {}
            tbls, concepts, filters = apply_magic_sets(model, scc_props, scc_rules, bound)
            magic_tbls.extend(tbls)
            magic_concepts.extend(concepts)
            injected_filters.extend(filters)
            if recursive:
                for prop in scc_props:
                    _infer_property_semiring(model, prop, defining_rules, False)
    except BaseException:
        # The caller sees no triple when this raises: undo the components rewritten so far here.
        cleanup_magic_sets(model, magic_tbls, magic_concepts, injected_filters)
        raise
    return magic_tbls, magic_concepts, injected_filters


def _magic_sets_allowed(model):
    """Whether a run restricted to a query's entities can be read by that query alone.

    Requirement checks read every derived row; body-less rules still pending settle only with a full run; the
    incremental-view bridge copies derived state that it takes as current.
    """
    if getattr(model, "requirements", None):
        return False
    if getattr(model, "_pending_rules", None):
        return False
    if getattr(model, "enable_fivm_bridge", False):
        return False
    return True


def _restriction_is_invisible(scc_props, scc_rules, rules, query):
    """Whether restricting the component to the query's bound entities changes nothing the query reads.

    No rule outside the component may read its relations (they would derive from partial rows), and the query may
    read them only through the variables its `id == literal` filters bind.
    """
    own = {id(rule) for rule in scc_rules}
    props = {id(p) for p in scc_props}
    for rule in rules:
        if id(rule) not in own and any(id(bp) in props for bp, _kind in rule.body_properties):
            return False
    bound_refs = _bound_refs(query)
    from ..expression import PropertyReferenceCall, RelationshipCall

    def reads_at(node):
        if isinstance(node, PropertyReference) and any(node.prop_obj is p for p in scc_props):
            return node.concept_ref
        if isinstance(node, PropertyReferenceCall) and any(node.prop_ref.prop_obj is p for p in scc_props):
            return node.prop_ref.concept_ref
        if isinstance(node, RelationshipCall) and any(node.rel is p for p in scc_props):
            return node.args[0] if node.args else None
        return False

    roots = [v for k, v in (getattr(query, "__dict__", None) or {}).items() if k != "model"]
    if not roots:
        return False
    outside = []

    def visit(node):
        ref = reads_at(node)
        if ref is not False and not any(ref is r for r in bound_refs):
            outside.append(node)
            return False
        return True

    return walk_expression_fields(roots, visit, queries=True) and not outside


def _bound_refs(query):
    """The concept references that the query's top-level `ref.id == literal` filters bind."""
    refs = []
    pending = list(getattr(query, "filters", None) or ())
    while pending:
        f = pending.pop()
        if not isinstance(f, Expression):
            continue
        if f.op == "&":
            pending.extend((f.left, f.right))
            continue
        if f.op not in ("=", "=="):
            continue
        for ident, other in ((f.left, f.right), (f.right, f.left)):
            if isinstance(ident, PropertyReference) and ident.name == "id" and isinstance(other, (str, int, float)):
                refs.append(ident.concept_ref)
    return refs


_STEP = ("SELECT lumo_datalog_step(CAST(? AS BIGINT), CAST(? AS VARCHAR[]), CAST(? AS VARCHAR[][]), "
         "CAST(? AS VARCHAR))")


def _evaluate_in_transaction(model):
    """Evaluate the rules inside the connection's open transaction, one statement of the evaluator at a time.

    lumo cannot run statements on the connection that calls it, so it hands each statement back; it runs here, on
    the same connection and transaction, and its rows go back with the next step.
    """
    proxy = model.con
    raw = getattr(proxy, "__dict__", {}).get("_con", proxy)
    keep = getattr(proxy, "_keep_open_results", None)
    if keep is not None and raw is not proxy:
        keep()  # a result the caller still reads would be replaced
    session, sql, error = raw.execute(_STEP, [None, None, None, None]).fetchone()[0]
    finished = sql is None
    try:
        while sql is not None:
            try:
                result = raw.execute(sql)
                names = [d[0] for d in result.description] if result.description else []
                rows = [[None if v is None else str(v) for v in row] for row in result.fetchall()] if names else []
            except Exception:
                finished = True
                _cancel_step(raw, session)
                raise
            session, sql, error = raw.execute(_STEP, [int(session), names, rows, None]).fetchone()[0]
        finished = True
    finally:
        if not finished:
            _cancel_step(raw, session)
    if error is not None:
        raise ValueError(error)


def _cancel_step(raw, session):
    """End a stepped evaluation whose statement failed (the transaction is aborted then, so through a cursor)."""
    try:
        cursor = raw.cursor()
        try:
            cursor.execute(_STEP, [int(session), None, None, "the evaluation was abandoned"]).fetchall()
        finally:
            cursor.close()
    except Exception:
        reraise_interrupt()
        pass


def _on_raw(model, ask):
    """``ask(raw)`` on the model's raw connection under the proxy's statement lock, every result still pending there
    fetched first: a statement of another thread neither runs between its statements nor loses its result to them."""
    raw = getattr(model.con, "_con", model.con)
    keep = getattr(model.con, "_keep_open_results", None)
    if keep is None:
        return ask(raw)
    with model.con.statement_lock():
        keep()  # the caller's pending result is not replaced
        return ask(raw)


def _in_user_transaction(model):
    """True while the model's connection is inside a transaction that its user opened (BEGIN without an end)."""
    return _on_raw(model, lambda raw: transaction_is_open(raw.execute))


def commit_mark(model, derived=False):
    """What the rules' inputs are as lumo_commit_mark() tells it (commits counted, and the open transaction's own
    statements that may write), the rule engine's own write-backs left out unless ``derived`` (a reader of what the
    rules write wants them); None when it cannot be read.
    Without ``derived`` the mark last read serves while lumo's change count stands where it was just before that
    read: the count moves with every part of it (a commit, a statement that may write, a transaction begun or
    ended). The rule engine's own write-backs move only the derived part, which is read each time."""
    count = None if derived else change_count(model)
    kept = model.__dict__.get("_commit_mark_kept") if count is not None else None
    if kept is not None and kept[0] == count:
        return kept[1]
    try:
        mark = _on_raw(model, lambda raw: tuple(
            raw.execute("SELECT lumo_commit_mark()").fetchone()[0].values())[:4 if derived else 3])
    except Exception:
        reraise_interrupt()
        return None
    if count is not None:
        model.__dict__["_commit_mark_kept"] = (count, mark)
    return mark


_CHANGE_COUNTS: dict = {}


def change_count(model):
    """lumo_change_count() of the lumo library the model loaded, read without a statement: a number that moves
    whenever lumo_commit_mark() may have. None when the library cannot be reached so (loaded by name, say)."""
    return library_count(model, "lumo_change_count")


def library_count(model, name):
    """The counter ``name`` (a C function of no argument) of the lumo library the model loaded, read without a
    statement; None when the library cannot be reached so."""
    path = getattr(model, "__dict__", {}).get("_loaded_lumo_path")
    if not path:
        return None
    count = _CHANGE_COUNTS.get((path, name))
    if count is None:
        count = False
        try:
            # The library DuckDB loaded, never a second copy of it.
            count = getattr(ctypes.CDLL(path, mode=os.RTLD_NOLOAD | os.RTLD_NOW), name)
            count.restype, count.argtypes = ctypes.c_uint64, []
        except (OSError, AttributeError):
            pass
        _CHANGE_COUNTS[(path, name)] = count
    return count() if count else None


def _held_operation(model):
    lock = getattr(model.con, "_lock", None)
    held = getattr(lock, "held_operation", None)
    return held() if held is not None else None


def confirm_rules_inputs(model):
    """Mark the rules dirty unless DuckDB confirms that nothing changed since their last evaluation.

    The statements the connection proxy sees make the rules dirty as they run; a write it cannot see (on the raw
    connection, a cursor, another connection of the database) shows only here. The mark is taken before each
    evaluation (the rule engine's own commits do not move it), so a write made while the rules evaluated is seen too.
    An unchanged read asks DuckDB nothing: lumo's change count, read without a statement, stands still until a
    connection of the process writes, and a confirmation stays good while it does (and while the thread keeps the
    statement lock, for one query's several settling points when the count cannot be read).
    A temporary table or view (a registered frame among them) made on the model's connection under the name of a
    table the rules use moves no commit mark, only lumo's catalog change count: when that moved, the connection's
    temporary objects are read once, and one that shadows such a table leaves the rules to evaluate, and refuse.
    Rules made dirty only by rules added since (their data standing) are confirmed too: an evaluation then runs just
    the rules the new ones can affect, which is right only while no write reached their inputs.
    """
    if (not getattr(model, "datalog_rules", None)
            or (getattr(model, "datalog_dirty", True) and getattr(model, "_datalog_data_dirty", True))
            or getattr(model, "_evaluating_datalog", False) or getattr(model, "_deferring_evaluation", False)
            or not getattr(model, "auto_evaluate_rules", True)):
        return
    state = model.__dict__
    kept = state.get("_rules_commit_mark")
    operation = _held_operation(model)
    if kept is not None and operation is not None and state.get("_rules_confirmed_in") == operation:
        return
    count = change_count(model)
    catalog = library_count(model, "lumo_catalog_change_count")
    if kept is not None and count is not None and state.get("_rules_confirmed_count") == count \
            and (catalog is None or state.get("_rules_confirmed_catalog") == catalog):
        return
    if kept is None or commit_mark(model) != kept:
        model.changes.data_dirty("DuckDB's commit mark moved since the rules settled")
        return
    if not _confirm_no_temporary_inputs(model, catalog):
        return
    state["_rules_confirmed_in"] = operation
    state["_rules_confirmed_count"] = count


def _confirm_no_temporary_inputs(model, catalog):
    """False (the rules marked dirty) when a temporary object of the model's connection shadows a table the rules
    use; read only when lumo's catalog change count moved since the last confirmation (or cannot be read)."""
    state = model.__dict__
    if catalog is not None and state.get("_rules_confirmed_catalog") == catalog:
        return True
    raw = getattr(model.con, "_con", model.con)
    try:
        keep = getattr(model.con, "_keep_open_results", None)
        if keep is None:
            shadowed = temporary_rule_table(model, raw)
        else:
            with model.con.statement_lock():
                keep()  # the caller's pending result is not replaced
                shadowed = temporary_rule_table(model, raw)
    except Exception:
        reraise_interrupt()
        shadowed = "the connection's temporary objects could not be read"
    if shadowed is not None:
        model.changes.data_dirty(shadowed)
        return False
    state["_rules_confirmed_catalog"] = catalog
    return True


def evaluate_datalog_rules(model, query=None, read=None):
    """Bring the model's derived relations up to date, unless they are current (or evaluation is deferred).

    ``read``, given by the query road, is a callable giving the AST text of the statement ``query`` runs next (None
    when it has none): when that statement reaches some groups of rules (rules sharing no relation with the others),
    the groups it cannot reach are left for a later evaluation, and the rules stay dirty until one settles them all."""
    if getattr(model, "_deferring_evaluation", False):
        return
    if not getattr(model, "auto_evaluate_rules", True):
        return
    if not getattr(model, "datalog_rules", None):
        return
    confirm_rules_inputs(model)
    if not getattr(model, "datalog_dirty", True):
        # Settled rules derived every entity's rows: a query naming some entities reads them as they stand.
        return
    if getattr(model, "_evaluating_datalog", False):
        return
    if query is not None and _restricted_run_stands(model, query, read):
        # The run restricted to this query's entities that made the rules dirty would derive the same rows again.
        model._datalog_restricted = True
        return
    # Derived data that is current is complete; a run restricted to the query's entities would make it partial.
    restrictable = query if getattr(model, "datalog_dirty", True) else None
    model._evaluating_datalog = True
    model._datalog_restricted = False
    cleanup = ([], [], [])
    read_ast = None
    try:
        infer_semirings_and_verify_stratification(model)
        cleanup = apply_datalog_preprocessing_and_rewrites(model, restrictable)
        # A temporary object (or another schema's relation) under the name of a table the rules use is what the
        # user's statements read, and never what the rules (or the incremental views that keep some of their
        # relations) read or derive into: refused on every road, inside a transaction as well as outside.
        raw = getattr(model.con, "_con", model.con)
        _refuse_temporary_inputs(model, raw)
        sync_fivm_bridge(model, get_fivm_eligible_relations(model))
        _sync_catalog_for_rules(model, any(cleanup))
        full_rules = _narrow_to_affected_rules(model)
        count, mark = change_count(model), commit_mark(model)
        catalog = library_count(model, "lumo_catalog_change_count")
        model.__dict__["_rules_commit_mark"] = None
        model.__dict__["_rules_confirmed_in"] = None
        model.__dict__["_rules_confirmed_count"] = None
        model.__dict__["_rules_confirmed_catalog"] = None
        try:
            # Inside a transaction the user opened, the rules evaluate inside it: they read its writes, and their
            # write-back joins it and goes with it at ROLLBACK. Their statements change the transaction: its mark
            # is taken once they ran.
            if mark[1] if mark is not None else _in_user_transaction(model):
                _evaluate_by_view_levels(model, lambda: _evaluate_in_transaction(model))
                count, mark = change_count(model), commit_mark(model)
            else:
                # Rules reading a concept defined by a select over derived relations run level by level, all of them.
                grouped = full_rules is None and (not getattr(model, "views", None) or _view_levels(model) is None)
                read_ast = _read_for_groups(model, raw, read) if grouped else None
                if read_ast is None:
                    _evaluate_by_view_levels(model, lambda: model.con.execute("SELECT lumo_evaluate_datalog_rules();"))
                elif model.con.execute(_EVALUATE_FOR, [read_ast]).fetchone()[0]:
                    read_ast = None  # every rule was brought up to date
        finally:
            if full_rules is not None:
                model.datalog_rules = full_rules
            # What they wrote may be read by a computed member: its next settling reads the commit mark.
            model.__dict__["_computed_count"] = None
        if cleanup[2] or read_ast is not None:
            # Rules derived only what the query's entities need, or only the groups its statement reaches: the
            # relations hold partial rows, or stale ones, which the next read of another kind must not take as
            # current.
            model.changes.data_dirty("the rules derived only what one query reads")
            model._datalog_restricted = True
        else:
            model.changes.rules_settled()
            model._datalog_evaluated_rules = list(model.datalog_rules)
            model.__dict__["_rules_commit_mark"] = mark
            model.__dict__["_rules_confirmed_in"] = _held_operation(model) if mark is not None else None
            model.__dict__["_rules_confirmed_count"] = count if mark is not None else None
            model.__dict__["_rules_confirmed_catalog"] = catalog if mark is not None else None
    finally:
        try:
            cleanup_magic_sets(model, *cleanup)
        except Exception:
            reraise_interrupt()
            pass
        model._evaluating_datalog = False
    if model._datalog_restricted:
        _keep_restricted_run(model, restrictable, read_ast)


_EVALUATE_FOR = "SELECT lumo_evaluate_datalog_rules_for(?)"


def _refuse_temporary_inputs(model, raw):
    """refuse_temporary_tables, read again only when lumo's catalog change count (which a temporary object made or
    dropped, a search path set or a USE moves) or the rules moved since it last found nothing to refuse."""
    state = model.__dict__
    catalog = library_count(model, "lumo_catalog_change_count")
    rules = tuple(model.datalog_rules)
    kept = state.get("_no_temporary_inputs_at")
    if (catalog is not None and kept is not None and kept[0] == catalog and len(kept[1]) == len(rules)
            and all(a is b for a, b in zip(kept[1], rules))):
        return
    state["_no_temporary_inputs_at"] = None
    refuse_temporary_tables(model, raw)
    if catalog is not None:
        state["_no_temporary_inputs_at"] = (catalog, rules)


def _read_for_groups(model, raw, read):
    """The AST text of the statement the query runs next, when the rules may be evaluated for it alone (groups of
    rules it cannot reach left as they are); None when every rule must be.

    Not when a run restricted to entities is ruled out for the same reasons (requirement checks read every derived
    row, pending body-less rules settle only with a full run, the incremental-view bridge copies derived state), nor
    while the database holds a view of its own: a view reads tables that no read names. The views are read again only
    when lumo's catalog change count moved since."""
    if read is None or not _magic_sets_allowed(model):
        return None
    state = model.__dict__
    catalog = library_count(model, "lumo_catalog_change_count")
    if catalog is None or state.get("_no_views_at") != catalog:
        if raw.execute("SELECT count(*) FROM duckdb_views() WHERE NOT internal").fetchone()[0]:
            return None
        state["_no_views_at"] = catalog
    try:
        return read()
    except Exception:
        reraise_interrupt()
        return None


def _sync_catalog_for_rules(model, rewritten):
    """Register the model's whole share of lumo's catalog again before an evaluation, unless it still holds what the
    last such pass registered: the schema is clean, the rules are the same objects in the same order, no rewrite for
    one query's entities is in place now (nor was then), nothing is queued, and lumo's registration count, which any
    registration or clear by any connection of the process moves, stands where that pass left it."""
    from .catalog_sync import _is_clean, sync_catalog_to_cpp

    state = model.__dict__
    kept = state.get("_rules_catalog_stamp")
    rules = tuple(model.datalog_rules)
    batch = state.get("_pending_catalog_batch")
    if (not rewritten and kept is not None and _is_clean(model) and not batch
            and kept[0] == library_count(model, "lumo_registration_count")
            and len(kept[1]) == len(rules) and all(a is b for a, b in zip(kept[1], rules))):
        return
    state["_rules_catalog_stamp"] = None
    sync_catalog_to_cpp(model, force=True)
    count = library_count(model, "lumo_registration_count")
    if not rewritten and count is not None and _is_clean(model):
        state["_rules_catalog_stamp"] = (count, rules)


def _restriction_fingerprint(model, query):
    """What decides how a run is restricted to the query's entities: the entities its filters bind and, per component
    of the rules, whether the query may read it restricted. None when a run would not be restricted."""
    bound = _detect_bound_constants(query)
    if not bound or not _magic_sets_allowed(model):
        return None
    sccs, defining_rules, _adj, _negated, _aggregate = compute_sccs(model.datalog_rules)
    components = []
    for scc in sccs:
        scc_rules = _component_rules(scc, defining_rules)
        if scc_rules:
            invisible = _restriction_is_invisible(set(scc), scc_rules, model.datalog_rules, query)
            components.append((tuple(sorted(id(p) for p in scc)), invisible))
    entities = tuple(sorted((name, tuple(sorted((type(v).__name__, repr(v)) for v in values)))
                            for name, values in bound.items()))
    return entities, tuple(components)


def _restricted_run_state(model):
    """The rules' flags, DuckDB's commit mark and lumo's change counts; None when one cannot be read, or inside a
    transaction the user opened (whose reads and writes the run shares)."""
    count, catalog = change_count(model), library_count(model, "lumo_catalog_change_count")
    mark = commit_mark(model) if count is not None and catalog is not None else None
    if mark is None or mark[1]:
        return None
    return model.changes.rule_moves, count, catalog, mark, tuple(id(rule) for rule in model.datalog_rules)


def _keep_restricted_run(model, query, read_ast):
    """Remember the run just restricted to ``query``'s entities, or to the groups of rules the statement of AST
    ``read_ast`` reaches, with the state it left, for the next read."""
    state = _restricted_run_state(model)
    fingerprint = (_restriction_fingerprint(model, query), read_ast) if state is not None else (None, None)
    model.__dict__["_restricted_run"] = (state, fingerprint) if fingerprint != (None, None) else None


def _restricted_run_stands(model, query, read=None):
    """True when the last run was restricted to entities and components this query restricts the same way, and to
    the groups of rules of a statement this query runs again, and neither the rules, their flags, nor anything a
    connection could write moved since: running again changes nothing this query reads."""
    kept = model.__dict__.get("_restricted_run")
    if kept is None or not getattr(model, "datalog_dirty", True):
        return False
    state = _restricted_run_state(model)
    if state is None or state != kept[0] or _restriction_fingerprint(model, query) != kept[1][0]:
        return False
    if kept[1][1] is None:
        return True
    try:
        return read is not None and read() == kept[1][1]
    except Exception:
        reraise_interrupt()
        return False


def _describe_datalog_rule(rule):
    labels = []
    for p in rule.head_properties:
        source = getattr(p, "source_concept_name", None)
        labels.append(f"{source}.{p.name}" if source else str(p.name))
    labels.sort()
    return ", ".join(labels) if labels else object.__repr__(rule)


def _view_levels(model):
    """{rule name: level} where a rule reads a concept defined by a select over what other rules derive, else None.

    Such a select reads the tables the rules write back, not what the evaluation derives before it does: a rule
    reading it must run after the rules it reads through it were written back. Level 0 rules read no such select,
    nor anything a higher level derives; a rule reading one is one level above the rules deriving what it reads.
    """
    views = set(getattr(model, "views", None) or ())
    if not views:
        return None
    rows = model.con.execute("SELECT rule_name, writes, reads FROM lumo_datalog_dependencies()").fetchall()
    writes, reads = {}, {}
    for name, w, r in rows:
        writes.setdefault(name, set()).add(w)
        reads.setdefault(name, set())
        if r is not None:
            reads[name].add(r)
    if not any(reads[n] & views for n in reads):
        return None
    writers = {}
    for name, ws in writes.items():
        for w in ws:
            writers.setdefault(w, set()).add(name)
    level = {n: 0 for n in writes}
    for _ in range(len(level)):  # a longest path; a cycle through a select stops at the number of rules
        grew = False
        for n in level:
            step = 1 if reads[n] & views else 0
            want = max([level[n]] + [level[o] + (step if o != n else 0) for r in reads[n]
                                     for o in writers.get(r, ()) if o != n or not step])
            if want > level[n]:
                level[n], grew = want, True
        if not grew:
            break
    return level if max(level.values(), default=0) > 0 else None


def _evaluate_by_view_levels(model, evaluate):
    """Evaluate the rules; when some read a concept defined by a select over derived relations, first the rules
    below each level in turn (each written back), then all of them."""
    levels = _view_levels(model)
    if levels is None:
        evaluate()
        return
    from .catalog_sync import sync_catalog_to_cpp

    current = list(model.datalog_rules)
    try:
        for top in range(max(levels.values())):
            model.datalog_rules = [r for r in current if levels.get(_engine_rule_name(r), 0) <= top]
            sync_catalog_to_cpp(model, force=True)
            evaluate()
    finally:
        model.datalog_rules = current
        sync_catalog_to_cpp(model, force=True)
    evaluate()


def _narrow_to_affected_rules(model):
    """When only rules were added since the last success, keep the rules they can affect; returns the full list."""
    if getattr(model, "_datalog_data_dirty", True):
        return None
    previous = getattr(model, "_datalog_evaluated_rules", None)
    if not previous:
        return None
    current = list(model.datalog_rules)
    already = {id(r) for r in previous}
    new_names = [_engine_rule_name(r) for r in current if id(r) not in already]
    if not new_names or len(new_names) == len(current):
        return None
    affected = _affected_rule_names(model, new_names)
    if affected is None:
        return None
    subset = [r for r in current if _engine_rule_name(r) in affected]
    if not subset or len(subset) >= len(current):
        return None
    model.datalog_rules = subset
    try:
        from .catalog_sync import sync_catalog_to_cpp

        sync_catalog_to_cpp(model, force=True)
    except BaseException:
        model.datalog_rules = current
        raise
    return current


def _affected_rule_names(model, new_rule_names):
    try:
        rows = model.con.execute("SELECT rule_name, writes, reads FROM lumo_datalog_dependencies()").fetchall()
    except Exception:
        reraise_interrupt()
        return None
    if not rows:
        return None
    writes, reads, seen, key_cache = {}, {}, set(), {}

    def physical(path):
        if path not in key_cache:
            key_cache[path] = _physical_relation_key(model, path)
        return key_cache[path]

    for name, w, r in rows:
        seen.add(name)
        writes.setdefault(name, set()).add(physical(w))
        if r is not None:
            reads.setdefault(name, set()).add(physical(r))
    if any(n not in seen for n in new_rule_names):
        return None
    must_run = set(new_rule_names)
    changed = set()
    for n in must_run:
        changed |= writes.get(n, set())
    grew = True
    while grew:
        grew = False
        for n in seen:
            if n in must_run:
                continue
            if reads.get(n, set()) & changed or writes.get(n, set()) & changed:
                must_run.add(n)
                changed |= writes.get(n, set())
                grew = True
    # A derived property the rules that run read keeps its rules beside them: the engine knows it as derived only by
    # its rules, and reads an absent value of a derived property as no fact (a plain column's NULL is a missing
    # value, which least and greatest skip), so without them the run would answer otherwise than a full one.
    grew = True
    while grew:
        grew = False
        read = {k for n in must_run for k in reads.get(n, set()) if str(k).startswith("C:")}
        for n in seen:
            if n not in must_run and writes.get(n, set()) & read:
                must_run.add(n)
                grew = True
    return must_run


def _physical_relation_key(model, rel_path):
    concept_name, dot, member_name = str(rel_path).partition(".")
    if not dot or not member_name:
        return rel_path
    concept = (getattr(model, "_concepts", None) or {}).get(concept_name)
    if concept is None:
        return rel_path
    queue, seen, member = [concept], set(), None
    while queue:
        current = queue.pop(0)
        if id(current) in seen:
            continue
        seen.add(id(current))
        found = (getattr(current, "properties", None) or {}).get(member_name)
        if found is not None:
            member = found
            break
        queue.extend(getattr(current, "extends", None) or [])
    if member is None:
        return rel_path
    if hasattr(member, "bridge_for"):
        mapping = member.bridge_for(concept_name)
    else:
        mapping = getattr(member, "mapped_to", None)
    table = getattr(mapping, "table_name", None) if mapping is not None else None
    if table:
        return "T:" + table
    column = getattr(member, "column_name", None)
    concept_table = getattr(concept, "table_name", None)
    if column and concept_table:
        return "C:" + concept_table + "." + column
    return rel_path


def _rule_result(rule, description, ok, error):
    try:
        from ..model_requirements import RuleResult
    except ImportError:
        RuleResult = _RuleResult  # pragma: no cover
    return RuleResult(rule, description, ok, error)


class _RuleResult:
    """The per-rule result record, until the requirements module provides its own."""

    def __init__(self, rule, description, ok, error):
        self.rule = rule
        self.description = description
        self.ok = ok
        self.error = error

    def __repr__(self):
        return f"RuleResult({self.description!r}, ok={self.ok}, error={self.error!r})"


def evaluate_datalog_rules_incremental(model, on_error="collect"):
    """Evaluate component by component; one RuleResult per rule tried. "skip" drops the failed components' rules."""
    original_rules = list(model.datalog_rules)
    if not original_rules:
        return []
    sccs, defining_rules, _adj, _negated, _aggregate = compute_sccs(original_rules)
    results, good_rules = [], []
    trials = [_component_rules(scc, defining_rules) for scc in sccs]
    # Rules that head no relation are in no component: each gets a trial of its own, so that none is dropped
    # without a result.
    headed = {id(r) for rules in trials for r in rules}
    trials += [[rule] for rule in original_rules if id(rule) not in headed]
    for scc_rules in trials:
        if not scc_rules:
            continue
        trial_rules = good_rules + scc_rules
        model.datalog_rules = trial_rules
        model.changes.rules_dirty("a trial of rule components")
        try:
            evaluate_datalog_rules(model)
            good_rules = trial_rules
            for rule in scc_rules:
                results.append(_rule_result(rule, _describe_datalog_rule(rule), True, None))
        except duckdb.InterruptException:
            model.datalog_rules = original_rules
            model.changes.rules_dirty("the rules were restored after an interrupt")
            raise
        except Exception as e:
            reraise_interrupt()
            for rule in scc_rules:
                results.append(_rule_result(rule, _describe_datalog_rule(rule), False, e))
    if on_error == "skip":
        model.datalog_rules = good_rules
        model.changes.rules_clean()
    else:
        model.datalog_rules = original_rules
        model.changes.rules_dirty("the rules were restored after a failing rule")
    return results
