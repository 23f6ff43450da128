"""Top-k distinct split: a distinct projection under a top-k filter cuts to k rows first, then deduplicates.

Compiled as one statement the cut's sort key becomes an extra result column, which either joins the DISTINCT list
or makes the answer depend on row order. The inner query does the cut over raw values and stands as a concept
backed by a common table expression; the outer query selects that concept's distinct rows, ordered again only when
every sort key is one of the distinct values.
"""
from .expression import AliasedExpression, DistinctExpression, PropertyReference
from .query_topk_aggregate_split import _collect_aggregates, _declare_cte_concept, _graph_ctes_of

_COLUMN_PREFIX = "lumo_topk_distinct_col_"


def _same_property(a, b):
    """True when a and b are property references to the same property through the same variable."""
    from .compiler.utils import get_alias

    if not isinstance(a, PropertyReference) or not isinstance(b, PropertyReference):
        return False
    return get_alias(a.concept_ref) == get_alias(b.concept_ref) and a.name == b.name


def _unwrapped(value):
    return value.expr if isinstance(value, AliasedExpression) else value


def _sort_key_expr(key):
    return key.expr if hasattr(key, "expr") else key


def _sort_key_direction(key):
    # A bare expression used as a sort key is written with the direction DESC.
    return key.direction if hasattr(key, "direction") else "DESC"


def _distinct_shape(query, top_expr):
    """The distinct values when the query has the shape both distinct rewrites take, else None."""
    from .compiler.utils import extract_variables

    if not top_expr.sort_keys:
        return None
    if len(query.projections) != 1 or not isinstance(query.projections[0], DistinctExpression):
        return None
    values = list(query.projections[0].exprs)
    if not values:
        return None
    for value in values:
        found = []
        _collect_aggregates(value, found)
        if found:
            return None
    output = set()
    for value in values:
        extract_variables(value, output)
    for key in top_expr.sort_keys:
        extract_variables(_sort_key_expr(key), output)
    output_ids = {id(v) for v in output}
    for f in query.filters:
        if f is top_expr:
            continue
        found = set()
        extract_variables(f, found)
        if any(id(v) not in output_ids for v in found):
            return None
    return values


def _sort_key_targets(top_expr, values):
    """(position, direction) of the distinct value each sort key is, or None when one is no distinct value."""
    targets = []
    for key in top_expr.sort_keys:
        expr = _sort_key_expr(key)
        position = next((i for i, v in enumerate(values) if _same_property(_unwrapped(v), expr)), None)
        if position is None:
            return None
        targets.append((position, _sort_key_direction(key)))
    return targets


def _outer_projections(values, sub_ref, aliases):
    """The concept's columns in place of the distinct values, each under the result name its value had.

    An aliased value keeps its alias. An unaliased property read is named after its property, as the unsplit
    query names it, unless another value carries the same name; anything else keeps the column's own name.
    """
    names = [v.alias_name if isinstance(v, AliasedExpression)
             else v.name if isinstance(v, PropertyReference) else None for v in values]
    projections = []
    for value, alias, name in zip(values, aliases, names):
        column = getattr(sub_ref, alias)
        unique = name is not None and names.count(name) == 1
        if isinstance(value, AliasedExpression) or unique:
            column = AliasedExpression(column, name)
        projections.append(column)
    return projections


def split_topk_distinct_query(query):
    """An outer query answering `where(top(k, ...)).select(distinct(...))` cut-first, or None to decline."""
    from .query import Query
    from .std.aggregates import SortKey, TopExpression

    if getattr(query, "_topk_distinct_rewritten", False) or getattr(query, "grouping", None):
        return None
    top_expr = next((f for f in query.filters if isinstance(f, TopExpression) and not f.grouping
                     and f.kind in ("top", "bottom")), None)
    if top_expr is None:
        return None
    values = _distinct_shape(query, top_expr)
    if values is None:
        return None

    model = query.model
    aliases = [_COLUMN_PREFIX + str(i) for i in range(len(values))]
    inner = Query(model, list(query.filters))
    inner.projections = [AliasedExpression(_unwrapped(v), a) for v, a in zip(values, aliases)]
    concept, inner_sql = _declare_cte_concept(model, "topk_distinct_", inner, aliases)
    outer_graph_ctes = _graph_ctes_of(inner)
    outer_graph_ctes[concept._concept_name] = inner_sql
    sub_ref = concept.ref()

    projections = _outer_projections(values, sub_ref, aliases)
    # Distinct groups can be ordered again only by their own values; any other key leaves them unordered.
    targets = _sort_key_targets(top_expr, values) or []
    filters = []
    if targets:
        keys = [SortKey(getattr(sub_ref, aliases[i]), direction) for i, direction in targets]
        filters.append(TopExpression(None, keys, kind=top_expr.kind))
    outer = Query(model, filters)
    outer.projections = [DistinctExpression(projections)]
    outer._graph_ctes = outer_graph_ctes
    outer._topk_distinct_rewritten = True
    return outer
