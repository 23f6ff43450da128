"""Top-k distinct-limit split: top_distinct and bottom_distinct deduplicate first and cut second.

`where(top_distinct(k, desc(x))).select(distinct(x))` asks for the k highest distinct values. The inner query
deduplicates (without the cut) and stands as a concept backed by a common table expression; the outer query takes
an ordinary top or bottom cut over its rows. Every sort key must be one of the distinct values, since distinct groups
have no other value to sort by. The compiler knows no distinct kinds, so a filter no rewrite took is refused.
"""
from .expression import AliasedExpression, DistinctExpression, PropertyReference  # noqa: F401
from .query_topk_aggregate_split import _collect_aggregates, _declare_cte_concept, _graph_ctes_of  # noqa: F401
from .query_topk_distinct_split import (  # noqa: F401
    _distinct_shape, _outer_projections, _same_property, _sort_key_targets, _unwrapped,
)

_KIND_TRANSLATION = {"top_distinct": "top", "bottom_distinct": "bottom"}
_COLUMN_PREFIX = "lumo_topk_distinct_limit_col_"


def split_topk_distinct_limit_query(query):
    """An outer query answering a top_distinct or bottom_distinct filter, or None to decline."""
    from .query import Query
    from .std.aggregates import SortKey, TopExpression

    if getattr(query, "_topk_distinct_limit_rewritten", False) or getattr(query, "grouping", None):
        return None
    top_expr = next((f for f in query.filters if isinstance(f, TopExpression) and f.kind in _KIND_TRANSLATION
                     and not f.grouping), None)
    if top_expr is None:
        return None
    values = _distinct_shape(query, top_expr)
    if values is None:
        return None
    targets = _sort_key_targets(top_expr, values)
    if targets is None:
        return None

    model = query.model
    aliases = [_COLUMN_PREFIX + str(i) for i in range(len(values))]
    inner = Query(model, [f for f in query.filters if f is not top_expr])
    inner.projections = [DistinctExpression([AliasedExpression(_unwrapped(v), a) for v, a in zip(values, aliases)])]
    concept, inner_sql = _declare_cte_concept(model, "topk_distinct_limit_", inner, aliases)
    outer_graph_ctes = _graph_ctes_of(inner)
    outer_graph_ctes[concept._concept_name] = inner_sql
    sub_ref = concept.ref()

    projections = _outer_projections(values, sub_ref, aliases)
    keys = [SortKey(getattr(sub_ref, aliases[i]), direction) for i, direction in targets]
    cut = TopExpression(top_expr.limit, keys, kind=_KIND_TRANSLATION[top_expr.kind])
    outer = Query(model, [cut])
    outer.projections = projections
    outer._graph_ctes = outer_graph_ctes
    outer._topk_distinct_limit_rewritten = True
    return outer


def raise_if_unrewritten_topk_distinct_limit(query):
    """Refuse a top_distinct or bottom_distinct filter still on the query: the compiler has no such cut."""
    from .std.aggregates import TopExpression

    for f in query.filters:
        if isinstance(f, TopExpression) and f.kind in _KIND_TRANSLATION:
            kind = f.kind
            raise ValueError(
                f"{kind}(...) requires select(distinct(...)) with a single, non-aggregate distinct() projection whose "
                f"expressions include every {kind}(...) sort key, and no other filter referencing a concept not "
                f"represented in that projection or its sort keys -- this query didn't match that shape. See "
                "query_topk_distinct_limit_split's own docstring for the exact requirements."
            )
    return None
