"""The read pipeline in one place: which rewrite and which prepass runs on which road, and in which order.

A query reaches DuckDB by one of three roads:
- "sql": `Query.to_sql()`, the text alone, through `compile_query(for_sql_text=True)`;
- "params": `Query.to_df(params)`, `compile_query`'s text run with the parameters;
- "default": `Query.to_df()`, whose statement names the AST and lumo compiles it as DuckDB resolves that name.

First the shape rewrites of `REWRITES` are tried in their order: the first that takes the query gives the road's
answer (a text, a frame, or a callable giving the frame on the default road), and a road ignores a row that has no
step for it. When none takes it, a top-k distinct filter with a limit that no rewrite took is refused. Then the road
compiles a private copy of the query after the prepasses of `PREPASSES` that name it ("compile" stands for the two
roads through `compile_query`), again in table order. Lumo's own passes run inside its compiler.
"""
from __future__ import annotations

from collections.abc import Callable
from typing import Any, NamedTuple

from .compiler.grouped_union_join import correlate_grouped_union_joins
from .compiler.primitive_unification import unify_primitives
from .compiler.repeated_aggregates import share_repeated_aggregate_variables
from .compiler.query_prepasses import (
    auto_inject_group_keys,
    extract_union_ctes,
    inline_nested_queries,
    materialize_ungrouped_top_sort_key_aggregates,
    rewrite_where_only_per_aggregate_filters_as_semijoin,
    run_unified_prepasses_post_unify,
)
from .query_aggregate_split import split_multi_ref_aggregate_query, split_multi_ref_aggregate_sql
from .query_independent_aggregate_split import split_independent_scalar_aggregates
from .query_topk_aggregate_split import split_topk_aggregate_query
from .query_topk_distinct_limit_split import split_topk_distinct_limit_query
from .query_topk_distinct_split import split_topk_distinct_query


class Rewrite(NamedTuple):
    """One shape rewrite and its step on each road; None where the road does not try it."""

    name: str
    sql: Callable[[Any], str | None] | None
    params: Callable[[Any, Any], Any] | None
    default: Callable[[Any], Callable[[], Any] | None] | None


def _union_filter_recombination(query):
    from .query import _build_union_filter_recombination

    return _build_union_filter_recombination(query)


def _recombine_sql(query):
    union = _union_filter_recombination(query)
    return union.to_sql() if union is not None else None


def _recombine_params(query, params):
    union = _union_filter_recombination(query)
    return query._to_df_union_filter_recombination(union, params) if union is not None else None


def _recombine_default(query):
    union = _union_filter_recombination(query)
    return (lambda: query._to_df_union_filter_recombination(union, None)) if union is not None else None


def _multi_ref_default(query):
    frame = split_multi_ref_aggregate_query(query)
    return (lambda: frame) if frame is not None else None


def _as_sql(split):
    def step(query):
        rewritten = split(query)
        return rewritten.to_sql() if rewritten is not None else None

    return step


def _as_frame(split):
    def step(query, params):
        rewritten = split(query)
        return rewritten.to_df(params) if rewritten is not None else None

    return step


def _as_statement(split):
    """The rewritten query's text, run with the parameters as the params road runs its own compile."""

    def step(query, params):
        rewritten = split(query)
        return query._run_with_params(rewritten.to_sql(), params) if rewritten is not None else None

    return step


def _as_default(split):
    def step(query):
        rewritten = split(query)
        return rewritten.to_df if rewritten is not None else None

    return step


REWRITES = (
    Rewrite("set-operation filter recombination", _recombine_sql, _recombine_params, _recombine_default),
    Rewrite("multi-reference aggregate split", split_multi_ref_aggregate_sql, split_multi_ref_aggregate_query,
            _multi_ref_default),
    Rewrite("top-k aggregate split", _as_sql(split_topk_aggregate_query), _as_frame(split_topk_aggregate_query),
            _as_default(split_topk_aggregate_query)),
    Rewrite("top-k distinct split", _as_sql(split_topk_distinct_query), _as_statement(split_topk_distinct_query),
            _as_default(split_topk_distinct_query)),
    Rewrite("independent scalar aggregates split", None, None, _as_default(split_independent_scalar_aggregates)),
    Rewrite("top-k distinct limit split", _as_sql(split_topk_distinct_limit_query),
            _as_statement(split_topk_distinct_limit_query), _as_default(split_topk_distinct_limit_query)),
)


def rewrite(road, query, *args):
    """The answer of the first rewrite of `road` that takes the query, or None when each declines (a top-k
    distinct limit left over is refused then)."""
    for row in REWRITES:
        step = getattr(row, road)
        if step is None:
            continue
        answer = step(query, *args)
        if answer is not None:
            return answer
    query._raise_if_unrewritten_topk_distinct_limit()
    return None


class Prepass(NamedTuple):
    """One prepass over the private copy of a query, and the roads it runs on."""

    name: str
    run: Callable[[Any], None]
    roads: frozenset


_COMPILE = frozenset({"compile"})
_DEFAULT = frozenset({"default"})


def _unified_post_unify(query):
    run_unified_prepasses_post_unify(query, is_union_member=False)


PREPASSES = (
    Prepass("embedded aggregate queries joined on all their keys, or of one row, read as each row's own aggregate",
            correlate_grouped_union_joins, _COMPILE | _DEFAULT),
    Prepass("nested queries inlined", inline_nested_queries, _COMPILE),
    Prepass("where-only per-aggregate filters as semijoins", rewrite_where_only_per_aggregate_filters_as_semijoin,
            _COMPILE | _DEFAULT),
    Prepass("value variables unified", unify_primitives, _COMPILE),
    Prepass("an aggregate written twice read through one set of navigation variables",
            share_repeated_aggregate_variables, _COMPILE | _DEFAULT),
    Prepass("group keys", auto_inject_group_keys, _DEFAULT),
    Prepass("ungrouped top sort-key aggregates materialised", materialize_ungrouped_top_sort_key_aggregates, _DEFAULT),
    Prepass("set-operation CTEs", extract_union_ctes, _DEFAULT),
    Prepass("group keys, cross-join refusal, set-operation CTEs and hidden sort keys, in one walk",
            _unified_post_unify, _COMPILE),
)


def run_prepasses(road, working):
    """The prepasses of `road` ("compile" or "default"), in table order, on the working copy."""
    for prepass in PREPASSES:
        if road in prepass.roads:
            prepass.run(working)
