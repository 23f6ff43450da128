"""Independent scalar aggregate split: ungrouped aggregates beside an aggregate over an embedded query.

An aggregate over an embedded query reads that query's rows in the FROM clause; a second aggregate over another
source cross-joins into it and is inflated. Ungrouped, each aggregate is one value whatever its source, so each
projection runs as a query of its own and the one-row answers are stitched into one row.
"""
from .aggregate_expression import AggregateExpression
from .expression import AliasedExpression, BaseExpression

_MAX_DEPTH = 12


class _IndependentAggregateResult:
    """Runs each projection as its own query and stitches the scalars."""

    def __init__(self, query):
        self.query = query

    def to_dict(self):
        row = {}
        for projection in self.query.projections:
            sub = self.query.model.where(*self.query.filters).select(projection)
            sub._independent_aggregate_split = True
            records = sub.to_dict()
            if not records:
                raise ValueError(
                    "an aggregate projection returned no rows when run on its own; this shape cannot be stitched "
                    "(see query_independent_aggregate_split)"
                )
            record = records[0]
            if len(record) != 1:
                raise ValueError(
                    "expected exactly one column from a single-projection aggregate query, got " + str(list(record))
                )
            name, value = next(iter(record.items()))
            if name in row:
                n = 1
                while f"{name}_{n}" in row:
                    n += 1
                name = f"{name}_{n}"
            row[name] = value
        return [row]

    def to_df(self):
        import pandas as pd

        return pd.DataFrame(self.to_dict())


def _unwrap(projection):
    return projection.expr if isinstance(projection, AliasedExpression) else projection


def _is_scalar_aggregate(projection):
    node = _unwrap(projection)
    return isinstance(node, AggregateExpression) and not getattr(node, "_per", None)


def _reads_embedded_query(projection):
    """Whether an embedded query (or a column of one) occurs within twelve levels of the projection."""
    from .expression import is_query, walk
    from .union_query import UnionColumnReference

    return any(is_query(node) or isinstance(node, UnionColumnReference)
               for node in walk(_unwrap(projection), max_depth=_MAX_DEPTH))


def _collect_outer_sources(node, out, depth=0):
    """Add to `out` every source the outer query reads through `node`; an embedded query is one source."""
    if node is None:
        return
    if isinstance(node, (list, tuple)):
        for item in node:
            _collect_outer_sources(item, out, depth + 1)
        return
    if depth > _MAX_DEPTH:
        out.add(("unknown", "depth-limit"))
        return
    name = type(node).__name__
    fields = getattr(node, "__dict__", {})
    if name in ("UnionQuery", "Query"):
        out.add(("query", id(node)))
    elif name == "UnionColumnReference":
        out.add(("query", id(fields.get("union_query"))))
    elif name == "QueryColumnReference":
        out.add(("query", id(fields.get("query"))))
    elif name in ("Concept", "ConceptReference"):
        out.add(("concept", id(node)))
    elif name == "PropertyReference":
        _collect_outer_sources(fields.get("concept_ref"), out, depth + 1)
    elif name == "AggregateExpression":
        _collect_outer_sources(fields.get("arg"), out, depth + 1)
        _collect_outer_sources(fields.get("_per"), out, depth + 1)
        _collect_outer_sources(fields.get("_filters"), out, depth + 1)
    elif name in ("AliasedExpression", "PresenceExpression", "NegatedExpression"):
        _collect_outer_sources(fields.get("expr"), out, depth + 1)
    elif name == "DistinctExpression":
        _collect_outer_sources(fields.get("exprs"), out, depth + 1)
    elif name == "FunctionCallExpression":
        _collect_outer_sources(fields.get("args"), out, depth + 1)
    elif name in ("Expression", "ExistsExpression"):
        _collect_outer_sources(fields.get("left"), out, depth + 1)
        _collect_outer_sources(fields.get("right"), out, depth + 1)
    elif isinstance(node, BaseExpression):
        out.add(("unknown", name))


def _filters_read_only_one_embedded_query(query):
    sources = set()
    for p in query.projections:
        _collect_outer_sources(_unwrap(p), sources)
    for f in query.filters:
        _collect_outer_sources(f, sources)
    return len(sources) == 1 and next(iter(sources))[0] == "query"


def split_independent_scalar_aggregates(query):
    """A result object answering independent scalar aggregates one by one, or None to decline."""
    if getattr(query, "_independent_aggregate_split", False):
        return None
    if getattr(query, "grouping", None) or getattr(query, "_is_rollup", False):
        return None
    if len(query.projections) < 2:
        return None
    if query.filters and not _filters_read_only_one_embedded_query(query):
        return None
    if not all(_is_scalar_aggregate(p) for p in query.projections):
        return None
    if not any(_reads_embedded_query(p) for p in query.projections):
        return None
    return _IndependentAggregateResult(query)
