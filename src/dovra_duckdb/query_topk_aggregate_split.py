"""Top-k aggregate split: aggregates over exactly the rows that an ungrouped top-k filter keeps.

One flat statement cannot answer `where(top(k, ...)).select(sum(x))`: the aggregate collapses the rows before ORDER
BY and LIMIT apply. The inner query keeps every filter, the cut included, and projects the raw values the aggregates
read; it stands as a concept backed by a common table expression, over which the outer query aggregates.
"""
from .aggregate_expression import AggregateExpression
from .expression import AliasedExpression, DistinctExpression, ExistsExpression, FunctionCallExpression
from .interrupts import reraise_interrupt

_COLUMN_PREFIX = "lumo_topk_col_"


def _member(node, name):
    """A node's own field, read without the attribute hooks of concepts, references and property references."""
    from .compiler.ast_serializer import _own

    return _own(node, name)


def _collect_aggregates(node, found):
    """Append every aggregate of the tree to `found`, without entering an aggregate's own argument or filters."""
    if node is None:
        return
    if isinstance(node, AggregateExpression):
        found.append(node)
        return
    if isinstance(node, (str, bytes, int, float, bool)):
        return
    _collect_aggregates(_member(node, "expr"), found)
    for member in _member(node, "exprs") or ():
        _collect_aggregates(member, found)
    _collect_aggregates(_member(node, "left"), found)
    _collect_aggregates(_member(node, "right"), found)
    _collect_aggregates(_member(node, "arg"), found)
    for member in _member(node, "args") or ():
        if isinstance(member, list):
            for item in member:
                _collect_aggregates(item, found)
        else:
            _collect_aggregates(member, found)


def _rewrite_aggregates(node, replacements):
    """A copy of `node` in which each aggregate is rebuilt around its new argument from `replacements`."""
    if node is None:
        return None
    if isinstance(node, AggregateExpression):
        new = AggregateExpression(node.func, replacements[id(node)])
        if "_sep" in vars(node):
            new._sep = node._sep
        return new
    if isinstance(node, AliasedExpression):
        return AliasedExpression(_rewrite_aggregates(node.expr, replacements), node.alias_name)
    if _is_binary(node):
        return type(node)(_rewrite_aggregates(node.left, replacements), node.op,
                          _rewrite_aggregates(node.right, replacements))
    if isinstance(node, FunctionCallExpression):
        return FunctionCallExpression(node.func_name, [_rewrite_aggregates(a, replacements) for a in node.args])
    return node


def _reachable_by_rewrite(node, found):
    """The aggregates `_rewrite_aggregates` rebuilds, in the order `_collect_aggregates` meets them."""
    if node is None or isinstance(node, (str, bytes, int, float, bool, list)):
        return
    if isinstance(node, AggregateExpression):
        found.append(node)
    elif isinstance(node, AliasedExpression):
        _reachable_by_rewrite(node.expr, found)
    elif _is_binary(node):
        _reachable_by_rewrite(node.left, found)
        _reachable_by_rewrite(node.right, found)
    elif isinstance(node, FunctionCallExpression):
        for a in node.args:
            _reachable_by_rewrite(a, found)


def _declare_cte_concept(model, prefix, inner, aliases):
    """The concept backed by the inner query's rows, with one column per alias, and the inner query's SQL text.

    Inner queries of one structure share one concept (named "<prefix><n>" by the first of them), so running a query
    again does not file a further concept in the model and in lumo's catalog. The model's dirty flag is put back
    after the registration, unless lumo refused it: then the next compilation registers the concept again.
    """
    from .compiler.catalog_sync import register_cte_concept
    from .compiler.query_prepasses import _canonical_signature
    from .concept import Concept
    from .property import Property

    try:
        key = prefix + "\x00" + _canonical_signature(inner)
    except Exception:
        reraise_interrupt()
        key = None
    registry = model.__dict__.setdefault("_topk_cte_concepts", {})
    name = registry.get(key) if key is not None else None
    concept = model._concepts.get(name) if name is not None else None
    if concept is not None and sorted(concept.properties) == sorted(aliases):
        return concept, inner.to_sql()

    was_dirty = model.changes.schema
    model.ref_counter = getattr(model, "ref_counter", 0) + 1
    name = prefix + str(model.ref_counter)
    concept = Concept(model, name, table_name=name, sync=False)
    concept._is_cte_backed = True
    properties = {}
    for alias in aliases:
        prop = Property(model, "{Concept:" + name + "} has " + alias, column_name=alias, short_name=alias,
                        sync=False)
        prop.name = alias
        concept.properties[alias] = prop
        properties[alias] = prop
    sql = inner.to_sql()
    registered = register_cte_concept(model, concept, properties)
    if registered is not False:
        model.changes.schema_back_to(was_dirty)
    if key is not None:
        registry[key] = name
    return concept, sql


def _graph_ctes_of(query):
    ctes = vars(query).get("_graph_ctes")
    return dict(ctes) if ctes else {}


def split_topk_aggregate_query(query):
    """An outer query answering aggregates over an ungrouped top-k filter's rows, or None to decline."""
    from .compiler.utils import extract_variables
    from .query import Query
    from .std.aggregates import TopExpression

    if getattr(query, "grouping", None):
        return None
    top_expr = next((f for f in query.filters if isinstance(f, TopExpression) and not f.grouping
                     and f.kind in ("top", "bottom")), None)
    if top_expr is None or not top_expr.sort_keys:
        return None
    was_distinct = len(query.projections) == 1 and isinstance(query.projections[0], DistinctExpression)
    top_level = list(query.projections[0].exprs) if was_distinct else list(query.projections)
    if not top_level:
        return None
    all_aggs = []
    for item in top_level:
        found = []
        _collect_aggregates(item.expr if isinstance(item, AliasedExpression) else item, found)
        if not found:
            return None
        # Decline what the outer query could not rebuild: an aggregate reached through a node the rewrite does
        # not copy (a negation, a presence test, an exists test) would keep reading the inner query's variables.
        reachable = []
        _reachable_by_rewrite(item, reachable)
        if [id(a) for a in reachable] != [id(a) for a in found] or _holds_exists(item):
            return None
        all_aggs.extend(found)
    if any(a._per for a in all_aggs) or any(a._filters for a in all_aggs):
        return None

    inner_projs = []
    alias_by_expr_id = {}
    pending_star_aggs = []
    pending_distinct_aggs = []

    def _alias_for(expr):
        if id(expr) in alias_by_expr_id:
            return alias_by_expr_id[id(expr)]
        alias = _COLUMN_PREFIX + str(len(inner_projs))
        inner_projs.append(AliasedExpression(expr, alias))
        alias_by_expr_id[id(expr)] = alias
        return alias

    for agg in all_aggs:
        arg = agg.arg
        if isinstance(arg, DistinctExpression):
            for e in arg.exprs:
                _alias_for(e)
            pending_distinct_aggs.append(agg)
        elif arg is None or _is_concept_or_reference(arg):
            pending_star_aggs.append(agg)
        else:
            _alias_for(arg)

    if not inner_projs:
        # Only row counts: one column of an anchor variable keeps the inner query ranging over the cut's rows.
        anchor = None
        for key in top_expr.sort_keys:
            found = set()
            extract_variables(key.expr if hasattr(key, "expr") else key, found)
            if found:
                anchor = next(iter(found))
                break
        if anchor is None:
            return None
        identify_by = vars(anchor).get("identify_by") if type(anchor).__name__ == "Concept" else None
        key_name = next(iter(identify_by)) if identify_by else "id"
        try:
            key_column = getattr(anchor, key_name)
        except AttributeError:
            # A variable used as a value is its entity's key.
            key_column = anchor
        _alias_for(key_column)

    model = query.model
    inner = Query(model, list(query.filters))
    inner.projections = inner_projs
    concept, inner_sql = _declare_cte_concept(model, "topk_", inner, [p.alias_name for p in inner_projs])
    outer_graph_ctes = _graph_ctes_of(inner)
    outer_graph_ctes[concept._concept_name] = inner_sql
    sub_ref = concept.ref()

    replacements = {}
    for agg in pending_star_aggs:
        replacements[id(agg)] = sub_ref
    for agg in pending_distinct_aggs:
        replacements[id(agg)] = DistinctExpression([getattr(sub_ref, alias_by_expr_id[id(e)]) for e in agg.arg.exprs])
    for agg in all_aggs:
        if id(agg) not in replacements:
            replacements[id(agg)] = getattr(sub_ref, alias_by_expr_id[id(agg.arg)])
    outer_projections = [_rewrite_aggregates(p, replacements) for p in top_level]
    outer = Query(model, [])
    outer.projections = [DistinctExpression(outer_projections)] if was_distinct else outer_projections
    outer._graph_ctes = outer_graph_ctes
    return outer


def _is_binary(node):
    """A node with its own left operand, operator and right operand (comparisons, arithmetic, & and |)."""
    fields = getattr(node, "__dict__", None)
    return fields is not None and all(name in fields for name in ("left", "right", "op"))


def _is_concept_or_reference(node):
    return type(node).__name__ in ("Concept", "ConceptReference")


def _holds_exists(node):
    if isinstance(node, ExistsExpression):
        return True
    if isinstance(node, AliasedExpression):
        return _holds_exists(node.expr)
    if isinstance(node, FunctionCallExpression):
        return any(_holds_exists(a) for a in node.args)
    if _is_binary(node):
        return _holds_exists(node.left) or _holds_exists(node.right)
    return False
