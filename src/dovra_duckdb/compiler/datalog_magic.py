"""Magic sets: narrowing a component's rules to the entities a query names.

For each relation of a component declared on a concept that the query binds (`concept.id == literal`), a magic table
is seeded with the bound ids and grown to a fixed point along the joins of the component's rules; a magic concept
over it is joined to each rule's head variable, so the rule derives facts only for ids in the table.

The rewrite only restricts a component when the result for the magic ids is certain to be the full one:
- every relation of the component lives on the one bound concept, every rule heads it through a head variable of
  that concept, and no rule creates entities (the engine deletes created entities that a run does not derive again,
  so a restricted run would lose other entities' rows and everything attached to them);
- every read of a relation of the component sits on a variable that the growth reaches from the head variable,
  through joins over stored data that no rule writes (a table that rules derive is stale until the run ends);
- every growth statement succeeds and the growth reaches its fixed point within `max_iter` steps.
Otherwise it declines for that component, which is then evaluated in full. The driver checks the conditions that
concern the model as a whole and the query (see `apply_datalog_preprocessing_and_rewrites`).

The magic tables are stored tables (the rules run on a connection of their own, which sees no temporary table), made
and marked in one transaction with the process that uses them: a run that a crash cut leaves them behind, and the
next model that opens the file takes them away (`remove_left_behind`).
"""
import os

from ..expression import Expression, PropertyReference
from ..loader_helpers import quote_identifier
from ..relationship import Relationship
from ..types import String
from .datalog_helpers import get_dest_table
from ..interrupts import reraise_interrupt
from ..loader import _transaction

max_iter = 100
# The comment a magic table carries, followed by the id of the process whose run uses it.
_MARK = "dovra magic set of process "


# Marks a filter this rewrite added to a rule: the semiring checks read the rule as it was declared.
MAGIC_RESTRICTION = "_magic_restriction"


class _Decline(Exception):
    """The component cannot be restricted soundly: evaluate it in full."""


def apply_magic_sets(model, scc_props, scc_rules, bound_constants):
    """(magic tables, magic concepts, injected filters) to clean up afterwards; three empty lists when it declines."""
    magic_tbls_to_cleanup, magic_concepts_to_cleanup, injected_filters = [], [], []
    if not bound_constants:
        return magic_tbls_to_cleanup, magic_concepts_to_cleanup, injected_filters
    props = [p for p in scc_props
             if getattr(p, "source_concept_name", None) and p.source_concept_name in bound_constants]
    if not props:
        return magic_tbls_to_cleanup, magic_concepts_to_cleanup, injected_filters
    try:
        c_name = _component_concept(scc_props)
        plan = _growth_plan(model, scc_rules, c_name)
        heads = _check_component(model, scc_props, scc_rules, c_name, plan)
    except _Decline:
        return magic_tbls_to_cleanup, magic_concepts_to_cleanup, injected_filters
    try:
        for prop in props:
            table = "magic_" + c_name + "_" + str(prop.name) + "_temp"
            magic_tbls_to_cleanup.append(table)
            m = quote_identifier(table)
            with _transaction(model):
                model.con.execute("CREATE TABLE IF NOT EXISTS " + m + " (id VARCHAR PRIMARY KEY)")
                model.con.execute("COMMENT ON TABLE " + m + " IS '" + _MARK + str(os.getpid()) + "'")
            model.con.execute("DELETE FROM " + m)
            for value in sorted({str(v) for v in bound_constants[c_name]}):
                model.con.execute("INSERT INTO " + m + " (id) VALUES (?)", [value])
            _seed_stored_forms(model, table, plan, bound_constants[c_name])
            _grow(model, table, plan)

            concept_name = "Magic_" + c_name + "_" + str(prop.name)
            concepts = model._concepts
            if concept_name in concepts:
                del concepts[concept_name]
            magic = model.Concept(concept_name, table_name=table, identify_by={"id": String})
            magic_concepts_to_cleanup.append(concept_name)

            for rule in scc_rules:
                head_var = heads[id(rule)].get(id(prop))
                if head_var is None:
                    continue
                magic_ref = magic.ref("magic_ref_" + str(id(rule)))
                flt = Expression(magic_ref.id, "==", getattr(head_var, _identity_key(head_var)))
                vars(flt)[MAGIC_RESTRICTION] = True  # selects the asked-for entities; the rule's values stay its own
                rule.query.filters.append(flt)
                injected_filters.append((rule, flt))
    except BaseException as exc:
        cleanup_magic_sets(model, magic_tbls_to_cleanup, magic_concepts_to_cleanup, injected_filters)
        if isinstance(exc, _Decline):
            return [], [], []
        raise
    return magic_tbls_to_cleanup, magic_concepts_to_cleanup, injected_filters


def remove_left_behind(con):
    """Drop the magic tables that another process left in the file (a crash cut its run), on a connection that may
    write it."""
    mine = _MARK + str(os.getpid())
    try:
        writable = con.execute("SELECT coalesce(path, '') <> '' AND NOT readonly FROM duckdb_databases() "
                               "WHERE database_name = current_database()").fetchone()
        if not writable or not writable[0]:
            return
        left = con.execute("SELECT table_name FROM duckdb_tables() WHERE database_name = current_database() AND "
                           "schema_name = current_schema() AND starts_with(comment, ?) AND comment <> ?",
                           [_MARK, mine]).fetchall()
        for (table,) in left:
            con.execute("DROP TABLE IF EXISTS " + quote_identifier(table))
    except Exception:
        reraise_interrupt()


def cleanup_magic_sets(model, magic_tbls_to_cleanup, magic_concepts_to_cleanup, injected_filters):
    """Remove injected filters (by identity), unregister magic concepts and drop magic tables; never fails on absence."""
    for rule, filter_obj in injected_filters:
        filters = rule.query.filters
        for index, existing in enumerate(filters):
            if existing is filter_obj:
                del filters[index]
                break
    concepts = getattr(model, "_concepts", None)
    for name in magic_concepts_to_cleanup:
        if concepts is not None and name in concepts:
            del concepts[name]
    for table in magic_tbls_to_cleanup:
        try:
            model.con.execute(f"DROP TABLE IF EXISTS {quote_identifier(table)}")
        except Exception:
            reraise_interrupt()
            pass


# -- the shapes the growth follows ---------------------------------------------------------------------------


def _head_concept_refs(rule):
    """The concept references that a rule's heads write through."""
    refs = []
    for cons in rule.consequences:
        prop_ref = getattr(cons, "prop_ref", None)
        ref = getattr(prop_ref, "concept_ref", None) if prop_ref is not None else None
        if ref is not None:
            refs.append(ref)
    return refs


def _relationship_call_endpoints(rule, rel):
    """(source ref, target ref) of every call of `rel` in the rule's filters, negated calls included."""
    from ..expression import NegatedExpression, PropertyReferenceCall

    def walk(node):
        if node is None:
            return
        if isinstance(node, PropertyReferenceCall):
            if node.prop_ref.prop_obj is rel:
                yield node.prop_ref.concept_ref, node.target
            return
        if isinstance(node, NegatedExpression):
            yield from walk(node.expr)
            return
        if isinstance(node, Expression):
            yield from walk(node.left)
            yield from walk(node.right)

    for f in rule.query.filters:
        yield from walk(f)


def _magic_directions_for(rule, rel):
    """The directions in which `rel`'s edges carry the ids a head needs: "backward", "forward" or both."""
    heads = _head_concept_refs(rule)
    directions = set()
    for source, target in _relationship_call_endpoints(rule, rel):
        if any(target is h for h in heads):
            directions.add("backward")
        if any(source is h for h in heads):
            directions.add("forward")
    return directions or {"backward"}


def _concept_of(ref):
    return getattr(ref, "concept", ref)


def _concept_name(ref):
    concept = _concept_of(ref)
    return getattr(concept, "_concept_name", None) or getattr(ref, "_concept_name", None)


def _identity_col_name(concept_ref):
    concept = _concept_of(concept_ref)
    scheme = concept.get_identity_scheme()
    key = next(iter(scheme)) if scheme else "id"
    prop = (getattr(concept, "properties", None) or {}).get(key)
    column = getattr(prop, "column_name", None) if prop is not None else None
    return column or key


def _identity_key(concept_ref):
    scheme = _concept_of(concept_ref).get_identity_scheme()
    return next(iter(scheme)) if scheme else "id"


def _col_name(prop_ref):
    return getattr(prop_ref.prop_obj, "column_name", None) or prop_ref.name


def _equality_edge_growth_specs(rule, c_name):
    """(table, grow column, filter column) of every top-level `pointer.prop == head.id` filter over `c_name`."""
    return [growth for growth, _target, _pointer in _equality_growths_with_refs(rule, c_name)]


def _equality_growths_with_refs(rule, c_name):
    heads = _head_concept_refs(rule)
    growths = []
    for f in rule.query.filters:
        if not isinstance(f, Expression) or f.op not in ("=", "=="):
            continue
        left, right = f.left, f.right
        if not isinstance(left, PropertyReference) or not isinstance(right, PropertyReference):
            continue
        if left.concept_ref is right.concept_ref:
            continue
        for pointer, target in ((left, right), (right, left)):
            if not any(target.concept_ref is h for h in heads):
                continue
            if _concept_name(pointer.concept_ref) != c_name or _concept_name(target.concept_ref) != c_name:
                continue
            if target.name != _identity_col_name(target.concept_ref):
                continue
            growth = (_concept_of(pointer.concept_ref).table_name, _identity_col_name(pointer.concept_ref),
                    _col_name(pointer))
            growths.append((growth, target, pointer))
    return growths


def _opaque_classes():
    from ..expression import _concept_classes, _member_classes

    return _concept_classes() + _member_classes()


def _is_edge_relation(rel):
    return isinstance(rel, Relationship) or getattr(rel, "is_concept_to_concept", False)


# -- growth ------------------------------------------------------------------------------------------------------


def _grow_magic_set(model, magic_tbl, sql):
    """Run one growth statement; whether it added ids. A failing statement makes the whole rewrite decline."""
    m = quote_identifier(magic_tbl)
    try:
        before = model.con.execute("SELECT COUNT(*) FROM " + m).fetchone()[0]
        model.con.execute(sql)
        after = model.con.execute("SELECT COUNT(*) FROM " + m).fetchone()[0]
    except Exception as exc:
        reraise_interrupt()
        raise _Decline(str(exc)) from exc
    return after > before


def _column_type(model, table, column):
    row = model.con.execute("SELECT data_type FROM duckdb_columns() WHERE table_name = ? AND column_name = ?",
                            [table, column]).fetchone()
    return row[0] if row else None


class _GrowthPlan:
    """What the growth follows: (table, column added, column matched) steps, over columns of the concept's key type
    only, so that equal ids have equal text forms; and the joins that those steps follow, for the soundness check."""

    def __init__(self, key_table, key_column, key_type):
        self.key_table, self.key_column, self.key_type = key_table, key_column, key_type
        self.steps = []
        self.edges = set()  # (relation id, "forward" or "backward")
        self.equalities = set()  # (table, grow column, filter column) of the key equalities followed

    def add(self, model, table, grow, match):
        if (table, grow, match) in self.steps:
            return True
        if _column_type(model, table, grow) != self.key_type or _column_type(model, table, match) != self.key_type:
            return False
        self.steps.append((table, grow, match))
        return True


def _growth_plan(model, scc_rules, c_name):
    concept = (getattr(model, "_concepts", None) or {}).get(c_name)
    if concept is None or not getattr(concept, "table_name", None):
        raise _Decline("the concept has no table")
    key_column = _identity_col_name(concept)
    key_type = _column_type(model, concept.table_name, key_column)
    if key_type is None:
        raise _Decline("the concept's key column is missing")
    plan = _GrowthPlan(concept.table_name, key_column, key_type)
    derived = _derived_relations(model)
    for rule in scc_rules:
        for bp, _kind in sorted(rule.body_properties, key=lambda pair: (str(getattr(pair[0], "name", "")), pair[1])):
            if not _is_edge_relation(bp) or id(bp) in derived:
                continue  # a derived relation's rows are stale until the run ends: nothing to follow there
            table = get_dest_table(model, bp)
            for direction in sorted(_magic_directions_for(rule, bp)):
                grow, match = ("source_id", "target_id") if direction == "backward" else ("target_id", "source_id")
                if plan.add(model, table, grow, match):
                    plan.edges.add((id(bp), direction))
        for growth, _target, pointer in _equality_growths_with_refs(rule, c_name):
            if id(pointer.prop_obj) not in derived and plan.add(model, *growth):
                plan.equalities.add(growth)
    return plan


def _seed_stored_forms(model, magic_tbl, plan, literals):
    """Add the text form that the key column gives each bound literal (4.0 bound to an integer key is "4")."""
    m = quote_identifier(magic_tbl)
    key = quote_identifier(plan.key_column)
    for value in literals:
        try:
            model.con.execute("INSERT INTO " + m + " (id) SELECT DISTINCT CAST(" + key + " AS VARCHAR) FROM "
                              + quote_identifier(plan.key_table) + " WHERE " + key + " = ? EXCEPT SELECT id FROM "
                              + m, [value])
        except Exception:
            reraise_interrupt()
            pass  # a literal the key cannot hold names no stored entity: its text form is seeded already


def _grow(model, magic_tbl, plan):
    m = quote_identifier(magic_tbl)
    statements = [
        "INSERT INTO " + m + " (id) SELECT DISTINCT CAST(" + quote_identifier(grow) + " AS VARCHAR) FROM "
        + quote_identifier(table) + " WHERE CAST(" + quote_identifier(match) + " AS VARCHAR) IN (SELECT id FROM "
        + m + ") AND " + quote_identifier(grow) + " IS NOT NULL EXCEPT SELECT id FROM " + m
        for table, grow, match in plan.steps]
    for _ in range(max_iter):
        grew = False
        for sql in statements:
            if _grow_magic_set(model, magic_tbl, sql):
                grew = True
        if not grew:
            return
    raise _Decline("the magic set was still growing after " + str(max_iter) + " steps")


# -- the soundness check -------------------------------------------------------------------------------------------


def _derived_relations(model):
    """Identities of the relations that some rule of the model writes."""
    return {id(p) for rule in getattr(model, "datalog_rules", None) or () for p in rule.head_properties}


def _component_concept(scc_props):
    names = {getattr(p, "source_concept_name", None) for p in scc_props}
    if len(names) != 1 or not next(iter(names)):
        raise _Decline("the component spans several concepts")
    return next(iter(names))


def _check_component(model, scc_props, scc_rules, c_name, plan):
    """{rule id: {relation id: head variable}} when the component can be restricted; else _Decline."""
    heads = {}
    for rule in scc_rules:
        per_prop = {}
        for cons in rule.consequences:
            if type(cons).__name__ == "EntityCreation":
                raise _Decline("a rule creates entities")
            prop_ref = getattr(cons, "prop_ref", None)
            if prop_ref is None:
                continue
            prop = prop_ref.prop_obj
            if any(prop is p for p in scc_props) and id(prop) not in per_prop:
                per_prop[id(prop)] = prop_ref.concept_ref
        if not per_prop or any(_concept_name(ref) != c_name for ref in per_prop.values()):
            raise _Decline("a rule heads the component without a head variable of the concept")
        if any(id(p) not in per_prop for p in rule.head_properties if any(p is q for q in scc_props)):
            raise _Decline("a rule heads a relation of the component other than through a head variable")
        head_var = next(iter(per_prop.values()))
        if any(ref is not head_var for ref in per_prop.values()):
            raise _Decline("a rule heads the component through two variables")
        scheme = _concept_of(head_var).get_identity_scheme()
        if scheme and len(scheme) > 1:
            raise _Decline("the concept has a composite identity")
        reached = _reached_refs(rule, head_var, c_name, plan)
        for ref in _component_read_refs(rule, scc_props):
            if not any(ref is r for r in reached):
                raise _Decline("a rule reads the component at a variable the growth does not reach")
        heads[id(rule)] = per_prop
    return heads


def _conjuncts(filters):
    """The filters' top-level conjuncts (an "&" node is split; nothing else is opened)."""
    out = []
    pending = list(filters)
    while pending:
        f = pending.pop(0)
        if isinstance(f, Expression) and f.op == "&":
            pending[:0] = [f.left, f.right]
        else:
            out.append(f)
    return out


def _reached_refs(rule, head_var, c_name, plan):
    """The variables whose ids the growth adds once the head variable's id is in the magic set."""
    from ..expression import PropertyReferenceCall, RelationshipCall, _is_concept_reference

    hops = []  # (from ref, to ref)
    for f in _conjuncts(rule.query.filters):
        if isinstance(f, PropertyReferenceCall):
            rel, source, target = f.prop_ref.prop_obj, f.prop_ref.concept_ref, f.target
        elif isinstance(f, RelationshipCall) and len(f.args) >= 2:
            rel, source, target = f.rel, f.args[0], f.args[1]
        else:
            continue
        if not _is_concept_reference(source) or not _is_concept_reference(target):
            continue
        if (id(rel), "forward") in plan.edges:
            hops.append((source, target))
        if (id(rel), "backward") in plan.edges:
            hops.append((target, source))
    for growth, target, pointer in _equality_growths_with_refs(rule, c_name):
        if growth in plan.equalities:
            hops.append((target.concept_ref, pointer.concept_ref))
    reached = [head_var]
    changed = True
    while changed:
        changed = False
        for a, b in hops:
            if any(a is r for r in reached) and not any(b is r for r in reached):
                reached.append(b)
                changed = True
    return reached


def walk_expression_fields(roots, visit, queries=False):
    """Call `visit(node)` on every expression node reachable from `roots` through the nodes' own fields (lists,
    tuples, sets and dict values looked into; concepts, concept references and relations not). `visit` returns
    False to keep its node's fields unvisited. Queries count as nodes when `queries` is true. Returns False as soon
    as a node's fields cannot be listed, else True."""
    from ..expression import BaseExpression

    opaque = _opaque_classes()
    seen = set()
    pending = list(roots)
    while pending:
        node = pending.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        if isinstance(node, (list, tuple, set, frozenset)):
            pending.extend(node)
            continue
        if isinstance(node, dict):
            pending.extend(node.values())
            continue
        if not isinstance(node, BaseExpression) and not (queries and type(node).__name__.endswith("Query")):
            continue
        if isinstance(node, opaque):
            continue  # a concept, a reference to one or a relation: their reads are not this expression's
        if visit(node) is False:
            continue
        fields = getattr(node, "__dict__", None)
        if fields is None:
            return False
        pending.extend(v for k, v in fields.items() if k != "model")
    return True


def _component_read_refs(rule, scc_props):
    """The variables at which the rule's body (filters and head values) reads a relation of the component."""
    from ..expression import PropertyReferenceCall, RelationshipCall

    head_refs = {id(getattr(cons, "prop_ref", None)) for cons in rule.consequences}
    found = []
    roots = list(rule.query.filters)
    for cons in rule.consequences:
        target = getattr(cons, "target", None)
        if target is not None:
            roots.append(target)

    def visit(node):
        if isinstance(node, PropertyReference):
            if id(node) not in head_refs and any(node.prop_obj is p for p in scc_props):
                found.append(node.concept_ref)
            return False
        if isinstance(node, PropertyReferenceCall) and any(node.prop_ref.prop_obj is p for p in scc_props):
            found.append(node.prop_ref.concept_ref)
        if isinstance(node, RelationshipCall) and any(node.rel is p for p in scc_props):
            found.append(node.args[0] if node.args else None)
        return True

    if not walk_expression_fields(roots, visit):
        raise _Decline("an expression node whose reads cannot be listed")
    return found
