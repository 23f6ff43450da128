"""Recursive relations kept as incremental views of the extension instead of being re-evaluated from their rules.

With ``model.enable_fivm_bridge`` set, two shapes of recursive relation are handed to lumo's incremental views:

- a Boolean relationship stored in a join table with one recursive rule (reachability), kept as a Boolean view whose
  recursive rule reads the view itself;
- a numeric property propagated along one weighted join-table relationship under the tropical (MIN, +) or the real
  (SUM, *) semiring (shortest distances, path sums), kept as a weighted view seeded by its constant rules.

Each view is registered once per model (``model._fivm_bridge_registered``); at every evaluation its contents are
copied back into the relation's table or column. Between evaluations the connection proxy carries writes to the
views' base tables into them, reading ``model._fivm_weighted_bridge_meta`` and ``model._fivm_base_rule_reseed_meta``.
"""
import math

from ..loader_helpers import quote_identifier
from ..interrupts import reraise_interrupt
from ..loader import _transaction

_FIVM_PREFIX = "__fivm__"


# -- eligibility -------------------------------------------------------------------------------------------------


def _fivm_view_name(table_name):
    """The view that keeps the Boolean relationship stored in `table_name`."""
    return _FIVM_PREFIX + table_name


def _fivm_property_view_name(concept_table, prop_name):
    """The view that keeps the weighted property `prop_name` of the concept stored in `concept_table`."""
    return _FIVM_PREFIX + concept_table + "__" + prop_name


def _is_join_table_relationship(relation):
    """Whether `relation` is a relationship stored in a join table of bare keys.

    A join table whose ends hold hierarchy-global keys ("<Concept>:<pk>") does not qualify: the views hold and join
    the concepts' own keys.
    """
    from ..relationship import JoinTable, Relationship

    mapped = getattr(relation, "mapped_to", None)
    return (isinstance(relation, Relationship) and isinstance(mapped, JoinTable)
            and not mapped.source_qualified and not mapped.target_qualified)


def _reads(rule, relation):
    return any(obj is relation for obj, _kind in rule.body_properties)


def get_fivm_eligible_relations(model):
    """The relations that the bridge keeps as incremental views in this pass (empty when the bridge is off)."""
    if not getattr(model, "enable_fivm_bridge", False):
        return set()
    rules_list = getattr(model, "datalog_rules", None)
    if not rules_list:
        return set()
    from ..expression import PropertyReferenceCall
    from .datalog_scc import compute_sccs

    sccs, defining_rules, adj, negated_edges, aggregate_edges = compute_sccs(rules_list)
    eligible = set()
    for component in sccs:
        if len(component) != 1:
            continue
        p = component[0]
        if p not in adj.get(p, ()):
            continue
        rules = defining_rules.get(p)
        if not rules:
            continue
        if any(p is a or p is b for a, b in negated_edges):
            continue
        if any(p is a or p is b for a, b in aggregate_edges):
            continue
        if _is_join_table_relationship(p):
            if sum(1 for r in rules if _reads(r, p)) != 1:
                continue
            if any(r.head_aggregate for r in rules):
                continue
            if not all(isinstance(r.consequences[0], PropertyReferenceCall) for r in rules):
                continue
            eligible.add(p)
        elif _weighted_eligibility_info(model, p, rules) is not None:
            eligible.add(p)
    return _without_readers_of_engine_relations(eligible, defining_rules)


def _without_readers_of_engine_relations(eligible, defining_rules):
    """Drop the relations whose rules read a relation that the rule engine derives.

    The bridge copies its views back before the engine evaluates its rules, and the engine's writes do not reach the
    views: a view over such a relation would read it stale. Dropping one relation can leave another reading it.
    """
    changed = True
    while changed:
        changed = False
        for p in list(eligible):
            for rule in defining_rules.get(p, ()):
                if any(obj is not p and obj in defining_rules and obj not in eligible
                       for obj, _kind in rule.body_properties):
                    eligible.discard(p)
                    changed = True
                    break
    return eligible


def _weighted_semiring_fivm_name(semiring):
    """The extension's name for `semiring` when it has a DOUBLE-payload counterpart there, else None."""
    from .datalog_semiring import REAL, TROPICAL

    if semiring is TROPICAL:
        return "tropical"
    if semiring is REAL:
        return "real"
    return None


def _base_rule_filter_literal(p, base_rule):
    """The one literal that `base_rule`'s filters bind the id of `p`'s concept to, or None."""
    from .datalog_compiler import _detect_bound_constants

    literals = _detect_bound_constants(base_rule.query).get(p.source_concept_name)
    if literals and len(literals) == 1:
        return next(iter(literals))
    return None


def _type_name(prop):
    target_type = getattr(prop, "target_type", None) if prop is not None else None
    if target_type is None:
        return ""
    name = getattr(target_type, "name", None)
    if name is None:
        name = getattr(target_type, "__name__", "")
    return name if isinstance(name, str) else ""


def _weighted_eligibility_info(model, p, rules):
    """What the weighted bridge needs to know about property `p`, or None when `p` is not eligible for it."""
    from ..property import Property
    from ..relationship import Relationship
    from .datalog_helpers import get_dest_table
    from .datalog_semiring import _numeric_body_columns

    if not isinstance(p, Property) or getattr(p, "is_concept_to_concept", False):
        return None
    recursive = [r for r in rules if _reads(r, p)]
    if len(recursive) != 1:
        return None
    recursive_rule = recursive[0]
    semiring_name = _weighted_semiring_fivm_name(getattr(p, "semiring", None))
    if semiring_name is None:
        return None
    numeric = list(_numeric_body_columns(model, recursive_rule))
    if len(numeric) != 1:
        return None
    weight_table, weight_col = numeric[0]
    structural = [obj for obj, _kind in recursive_rule.body_properties
                  if obj is not p and _is_join_table_relationship(obj)]
    if len(structural) != 1:
        return None
    structural_relation = structural[0]
    if structural_relation.mapped_to.table_name != weight_table:
        return None
    weight_prop = None
    for obj, _kind in recursive_rule.body_properties:
        if obj is p or isinstance(obj, Relationship):
            continue
        if get_dest_table(model, obj) != weight_table:
            continue
        if (getattr(obj, "column_name", None) or obj.name) == weight_col:
            weight_prop = obj
            break
    if _type_name(weight_prop) not in ("Float", "Integer"):
        return None
    base_rules = [r for r in rules if r is not recursive_rule]
    for base_rule in base_rules:
        target = getattr(base_rule.consequences[0], "target", None)
        if isinstance(target, bool) or not isinstance(target, (int, float)):
            return None
        if _base_rule_filter_literal(p, base_rule) is None:
            return None
    concept = (getattr(model, "_concepts", None) or {}).get(p.source_concept_name)
    if concept is None or not concept.identify_by:
        return None
    pk_name = next(iter(concept.identify_by))
    pk_sql_type = getattr(concept.identify_by[pk_name], "sql_type", None) or "VARCHAR"
    return {
        "base_rules": base_rules,
        "semiring_name": semiring_name,
        "weight_col": weight_col,
        "structural_relation": structural_relation,
        "concept": concept,
        "pk_name": pk_name,
        "pk_sql_type": pk_sql_type,
    }


# -- views to rebuild ---------------------------------------------------------------------------------------------


def mark_bridge_stale(model, tables=None, views=()):
    """Have the next evaluation rebuild bridged views from their base tables: those named in `views`, those reading
    any of `tables`, or every one when both are empty. A view re-created from scratch is reset, re-seeded and
    evaluated again, so a write it missed cannot leave it wrong."""
    pending = vars(model).setdefault("_fivm_bridge_stale", set())
    if not tables and not views:
        pending.add(("all", None))
        return
    for table in tables or ():
        pending.add(("table", str(table).lower()))
    for view in views:
        pending.add(("view", str(view).lower()))


def weighted_node_tables(model):
    """{node table (lower case): views} of the weighted views, whose values depend on which nodes exist."""
    return vars(model).get("_fivm_weighted_node_tables") or {}


def _forget_stale_registrations(model, registered):
    pending = vars(model).pop("_fivm_bridge_stale", None)
    if not pending or not registered:
        return
    if ("all", None) in pending:
        registered.clear()
        return
    stale = set()
    node_tables = weighted_node_tables(model)
    for kind, name in pending:
        if kind == "view":
            stale.add(name)
            continue
        stale.update(node_tables.get(name, ()))
        try:
            views = model.con.execute("SELECT lumo_fivm_views_for_table(?);", [name]).fetchone()[0] or []
        except Exception:
            registered.clear()  # which views are stale is unknown: none is trusted
            reraise_interrupt()
            return
        stale.update(str(v).lower() for v in views)
    for view in list(registered):
        if view.lower() in stale:
            registered.discard(view)


# -- the driver --------------------------------------------------------------------------------------------------


def sync_fivm_bridge(model, eligible_relations):
    """Register the views of newly eligible relations and copy every eligible relation's view back."""
    if not eligible_relations:
        return
    from ..property import Property
    from ..relationship import Relationship
    from .datalog_scc import compute_sccs

    sccs, defining_rules, _adj, _neg, _agg = compute_sccs(model.datalog_rules)
    registered = vars(model).get("_fivm_bridge_registered")
    if registered is None:
        registered = set()
        vars(model)["_fivm_bridge_registered"] = registered
    # Components come dependencies first: a bridged relation that reads another is synced after it.
    rank = {}
    for position, component in enumerate(sccs):
        for relation in component:
            rank.setdefault(id(relation), position)
    ordered = sorted(eligible_relations, key=lambda rel: rank.get(id(rel), len(sccs)))
    for relation in ordered:
        # Writes that a view could not follow, earlier in this pass included, rebuild it here.
        _forget_stale_registrations(model, registered)
        rules = defining_rules.get(relation) or []
        if isinstance(relation, Relationship):
            _sync_boolean_relationship_bridge(model, relation, rules, registered)
        elif isinstance(relation, Property):
            _sync_weighted_property_bridge(model, relation, rules, registered)


# -- the Boolean relationship bridge -----------------------------------------------------------------------------


def _rule_head_aliases(rule):
    """(source concept reference, target) of the rule's relationship head."""
    head = rule.consequences[0]
    return head.prop_ref.concept_ref, head.target


def _pk_property(concept_ref):
    """The reference to the identity property of `concept_ref`'s concept, on the same alias."""
    identify_by = getattr(concept_ref.concept, "identify_by", None) or {}
    key = next(iter(identify_by), "id")
    return getattr(concept_ref, key)


def _compile_rule_body_sql(rule):
    """The rule's body as one SELECT of its head's source and target identities."""
    from ..query import Query

    source, target = _rule_head_aliases(rule)
    query = Query(rule.query.model, list(rule.query.filters))
    query.projections = [_pk_property(source), _pk_property(target)]
    return query.to_sql()


def _redirect_self_reference(sql, physical_table_name, fivm_view_name):
    """`sql` reading the view `fivm_view_name` wherever it reads the relationship's own table."""
    quoted_table = quote_identifier(physical_table_name)
    if quoted_table not in sql:
        raise ValueError("FIVM bridge: expected the recursive rule's own compiled SQL to reference " + quoted_table
                         + " (its own physical join table) at least once, but it didn't -- refusing to guess. "
                         + "Compiled SQL: " + sql)
    return sql.replace(quoted_table, quote_identifier(fivm_view_name))


def _concept_key_sql_type(model, concept):
    """The SQL type of the column that `_pk_property` projects for `concept`."""
    identify_by = getattr(concept, "identify_by", None) or {}
    key = next(iter(identify_by), "id")
    declared = getattr(identify_by.get(key), "sql_type", None) if identify_by else None
    if declared:
        return declared
    # No declared primitive type (no identity fields, or a concept-typed one): the column's own type.
    table = getattr(concept, "table_name", None)
    if table:
        for row in model.con.execute("PRAGMA table_info(" + quote_identifier(table) + ");").fetchall():
            if str(row[1]).lower() == str(key).lower() and row[2]:
                return str(row[2])
    return "VARCHAR"


def _backfill_base_relation(model, fivm_name, relation, weight_col=None, nodes=None):
    """Seed the view `fivm_name` with the rows that `relation`'s join table already holds.

    The rows are propagated into that view alone, in one set-based statement; the table itself is not written. With
    `weight_col`, each row carries that column as its payload, and rows without a weight (which join nothing under
    the view's semiring) are left out. With `nodes` (node table, key column), only the rows whose two ends are
    stored nodes are: the rules join both ends to the concept, so a path never runs through a missing node.
    """
    table = relation.mapped_to.table_name
    columns = [row[1] for row in model.con.execute("PRAGMA table_info(" + quote_identifier(table) + ");").fetchall()]
    if not columns:
        return
    values = ", ".join("CAST(" + quote_identifier(c) + " AS VARCHAR)" for c in columns)
    if weight_col:
        payload = "CAST(" + quote_identifier(weight_col) + " AS VARCHAR)"
        where = " WHERE " + quote_identifier(weight_col) + " IS NOT NULL"
    else:
        payload, where = "'true'", ""
    if nodes is not None:
        node_table, key = (quote_identifier(n) for n in nodes)
        mapped = relation.mapped_to
        for end in (mapped.source_key, mapped.target_key):
            where += (" AND " if where else " WHERE ") + quote_identifier(end) + " IN (SELECT " + key + " FROM " \
                + node_table + ")"
    model.con.execute("SELECT lumo_fivm_propagate(?, ?, 1, [" + values + "], " + payload + ") FROM "
                      + quote_identifier(table) + where + ";", [fivm_name, table]).fetchall()


def _sync_boolean_relationship_bridge(model, relation, rules, registered):
    """Register the view of a recursive join-table relationship once, then copy its rows into the join table."""
    physical_table = relation.table_name
    view_name = _fivm_view_name(physical_table)
    recursive = [r for r in rules if _reads(r, relation)]
    base = [r for r in rules if not _reads(r, relation)]
    if view_name not in registered:
        recursive_rule = recursive[0]
        source, _target = _rule_head_aliases(recursive_rule)
        key_type = _concept_key_sql_type(model, source.concept)
        mapped = relation.mapped_to
        schema = (quote_identifier(mapped.source_key) + " " + key_type + ", "
                  + quote_identifier(mapped.target_key) + " " + key_type)
        recursive_sql = _redirect_self_reference(_compile_rule_body_sql(recursive_rule), physical_table, view_name)
        model.con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'boolean');",
                          [view_name, schema, recursive_sql]).fetchall()
        for rule in base:
            model.con.execute("SELECT lumo_add_incremental_view_rule(?, ?);",
                              [view_name, _compile_rule_body_sql(rule)]).fetchall()
        # No back-fill: a Boolean view is evaluated from the rows of the tables its rules read as the running
        # transaction sees them, so every row already there is seen. Propagating those rows as well would change
        # nothing but cost the view one check per row at its next evaluation.
        registered.add(view_name)
    # The table is brought to the view's rows by their difference: a pass after a small change writes a few rows
    # rather than the whole relation again (and carries no more than those rows into the views that read it).
    # Both in one transaction: a crash between them would leave rows that are neither the old relation nor the new.
    mapped = relation.mapped_to
    q_table = quote_identifier(physical_table)
    q_src, q_tgt = quote_identifier(mapped.source_key), quote_identifier(mapped.target_key)
    with _transaction(model):
        model.con.execute("DELETE FROM " + q_table + " AS t WHERE NOT EXISTS (SELECT 1 FROM lumo_fivm_view(?) AS v "
                          "WHERE v." + q_src + " = t." + q_src + " AND v." + q_tgt + " = t." + q_tgt + ");",
                          [view_name])
        model.con.execute("INSERT INTO " + q_table + " (" + q_src + ", " + q_tgt + ") SELECT * EXCLUDE (payload) "
                          "FROM lumo_fivm_view(?) EXCEPT SELECT " + q_src + ", " + q_tgt + " FROM " + q_table + ";",
                          [view_name])


# -- the weighted property bridge --------------------------------------------------------------------------------


def _matching_keys(model, base_rule):
    """(keys of the entities that `base_rule`'s body matches, the constant it sets)."""
    from ..query import Query

    head = base_rule.consequences[0]
    query = Query(base_rule.query.model, list(base_rule.query.filters))
    query.projections = [_pk_property(head.prop_ref.concept_ref)]
    keys = [row[0] for row in model.con.execute(query.to_sql()).fetchall()]
    return keys, head.target


def _seed_constant_base_rules(model, fivm_name, base_rules, semiring_name):
    """Seed the view with the constants of `base_rules` at every key their bodies match now.

    The view keeps one seed per key, the last one given: the constants of several rules that match one key are
    combined first, by the semiring's addition.
    """
    combine = min if semiring_name == "tropical" else (lambda x, y: x + y)
    seeds = {}
    for base_rule in base_rules:
        keys, literal = _matching_keys(model, base_rule)
        for key in keys:
            seeds[key] = combine(seeds[key], literal) if key in seeds else literal
    for key, value in seeds.items():
        model.con.execute("SELECT lumo_fivm_propagate(?, ?, 1, ?, ?);",
                          [fivm_name, fivm_name, [str(key)], str(value)]).fetchall()


def _apply_constant_base_rules_to_column(model, base_rules, node_table, pk_col, prop_col, semiring_name):
    """Fold each constant base rule into the column at the keys it matches, by the semiring's addition."""
    column = quote_identifier(prop_col)
    if semiring_name == "tropical":
        assignment = column + " = LEAST(COALESCE(" + column + ", ?), ?)"
        default = math.inf
    else:
        assignment = column + " = COALESCE(" + column + ", ?) + ?"
        default = 0.0
    for base_rule in base_rules:
        keys, literal = _matching_keys(model, base_rule)
        if not keys:
            continue
        placeholders = ", ".join("?" for _ in keys)
        model.con.execute("UPDATE " + quote_identifier(node_table) + " SET " + assignment + " WHERE "
                          + quote_identifier(pk_col) + " IN (" + placeholders + ");", [default, literal] + keys)


def _meta_map(model, attr):
    meta = vars(model).get(attr)
    if meta is None:
        meta = {}
        vars(model)[attr] = meta
    return meta


def _drop_view_entries(meta, view_name):
    """Remove what an earlier, unfinished registration of `view_name` left in a metadata map."""
    for entries in meta.values():
        entries[:] = [entry for entry in entries if entry.get("fivm_name") != view_name]


def _sync_weighted_property_bridge(model, p, rules, registered):
    """Register the view of a weighted recursive property once, then write its values back into the column."""
    info = _weighted_eligibility_info(model, p, rules)
    if info is None:
        return
    node_table = info["concept"].table_name
    pk_col = info["pk_name"]
    prop_col = getattr(p, "column_name", None) or p.name
    structural = info["structural_relation"].mapped_to
    edge_table, source_key, target_key = structural.table_name, structural.source_key, structural.target_key
    weight_col = info["weight_col"]
    semiring_name = info["semiring_name"]
    view_name = _fivm_property_view_name(node_table, p.name)
    if view_name in registered and not _weighted_view_follows(model, view_name, node_table, pk_col):
        registered.discard(view_name)
    if view_name not in registered:
        schema = quote_identifier(pk_col) + " " + info["pk_sql_type"]
        body = ("SELECT e." + quote_identifier(target_key) + " FROM " + quote_identifier(view_name) + " AS p1 JOIN "
                + quote_identifier(edge_table) + " AS e ON e." + quote_identifier(source_key) + " = p1."
                + quote_identifier(pk_col))
        model.con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, ?);",
                          [view_name, schema, body, semiring_name]).fetchall()
        weighted_meta = _meta_map(model, "_fivm_weighted_bridge_meta")
        reseed_meta = _meta_map(model, "_fivm_base_rule_reseed_meta")
        # A registration that failed part way may have left entries: each view keeps one set of them.
        _drop_view_entries(weighted_meta, view_name)
        _drop_view_entries(reseed_meta, view_name)
        weighted_meta.setdefault(edge_table.lower(), []).append({"fivm_name": view_name, "weight_col": weight_col})
        # Which nodes exist decides which edges and seeds count: an edge reaches the view only when both its ends
        # are stored nodes, and a write to the node table rebuilds the view.
        node_views = vars(model).setdefault("_fivm_weighted_node_tables", {})
        node_views.setdefault(node_table.lower(), set()).add(view_name.lower())
        vars(model).setdefault("_fivm_weighted_edge_ends", {})[view_name] = {
            "node_table": node_table, "pk_col": pk_col, "pk_sql_type": info["pk_sql_type"], "source_key": source_key,
            "target_key": target_key}
        _seed_constant_base_rules(model, view_name, info["base_rules"], semiring_name)
        for base_rule in info["base_rules"]:
            reseed_meta.setdefault(node_table.lower(), []).append({
                "fivm_name": view_name,
                "pk_col": pk_col,
                "filter_literal": _base_rule_filter_literal(p, base_rule),
                "payload": base_rule.consequences[0].target,
            })
        _backfill_base_relation(model, view_name, info["structural_relation"], weight_col=weight_col,
                                nodes=(node_table, pk_col))
        registered.add(view_name)
    q_node = quote_identifier(node_table)
    q_col = quote_identifier(prop_col)
    q_pk = quote_identifier(pk_col)
    # The column takes the view's values in one transaction (a crash never leaves it half written), and only the
    # rows whose value changes are written: what a write to the node table costs its other views grows with them.
    with _transaction(model):
        model.con.execute("UPDATE " + q_node + " SET " + q_col + " = NULL WHERE " + q_col + " IS NOT NULL AND NOT "
                          "EXISTS (SELECT 1 FROM lumo_fivm_view(?) AS fivm(pk_val, payload) WHERE fivm.pk_val = "
                          + q_node + "." + q_pk + ");", [view_name])
        model.con.execute("UPDATE " + q_node + " SET " + q_col + " = fivm.payload FROM (SELECT * FROM "
                          "lumo_fivm_view(?)) AS fivm(pk_val, payload) WHERE " + q_node + "." + q_pk
                          + " = fivm.pk_val AND " + q_node + "." + q_col + " IS DISTINCT FROM fivm.payload;",
                          [view_name])
        _apply_constant_base_rules_to_column(model, info["base_rules"], node_table, pk_col, prop_col, semiring_name)
    vars(model).setdefault("_fivm_weighted_node_marks", {})[view_name] = _node_key_mark(model, node_table, pk_col)


def _node_key_mark(model, node_table, pk_col):
    """Which nodes are stored, as a count and hash sums of the node table's keys (its other columns are left out:
    the rules write them, the view's own values among them)."""
    mark = _read_raw(model, "SELECT lumo_table_mark(0, rowid, " + quote_identifier(pk_col) + ") FROM "
                     + quote_identifier(node_table))
    return mark["ca"], mark["s1a"], mark["s2a"]


def _read_raw(model, sql, params=()):
    """The one value a reading statement gives, asked on the raw connection (a read the proxy need not classify),
    after the proxy keeps the results its caller still reads."""
    raw = getattr(model.con, "__dict__", {}).get("_con", model.con)
    keep = getattr(model.con, "_keep_open_results", None)
    if keep is not None and raw is not model.con:
        keep()
    return raw.execute(sql, list(params)).fetchone()[0]


def _weighted_view_follows(model, view_name, node_table, pk_col):
    """Whether a weighted view still holds what its tables do: its edge table holds the rows it followed (each row
    written through the connection proxy was handed to it), and the node table the keys it held at the view's last
    write-back. A write by any other road (the raw connection, a cursor, another connection) fails one of them."""
    try:
        if not _read_raw(model, "SELECT lumo_fivm_follows_tables(?)", [view_name]):
            return False
        kept = (vars(model).get("_fivm_weighted_node_marks") or {}).get(view_name)
        return kept is not None and kept == _node_key_mark(model, node_table, pk_col)
    except Exception:
        reraise_interrupt()
        return False
