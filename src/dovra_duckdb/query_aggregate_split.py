"""Multi-reference aggregate split: grouped aggregates over concept references that nothing joins to each other.

Counting, per department, both its employees and its projects in one statement joins the two one-to-many relations
to each other, and each count comes back multiplied by the other. The split runs one sub-query per independent
cluster of aggregates (with the shared keys) and one per scalar aggregate, and joins the frames on the keys.
"""
import re

from .expression import AliasedExpression, DistinctExpression, Expression
from .query_postprocess import result_columns
from .interrupts import reraise_interrupt
from .loader_helpers import quote_identifier

_STRING_LITERAL = re.compile(r"'(?:[^']|'')*'")


def _per_key_signature(per_args):
    """One signature per grouping key, so that per(C) and per(C.k) agree when k is C's single identity column."""
    signatures = []
    for p in per_args:
        name = type(p).__name__
        if name in ("ConceptReference", "Concept"):
            concept = p.concept if name == "ConceptReference" else p
            signatures.append((id(concept), "concept", _id_cols(concept)))
        elif name == "PropertyReference":
            owner = p.concept_ref.concept if type(p.concept_ref).__name__ == "ConceptReference" else p.concept_ref
            id_cols = _id_cols(owner)
            if len(id_cols) == 1 and p.name == id_cols[0]:
                signatures.append((id(owner), "concept", id_cols))
            else:
                signatures.append((id(owner), "prop", p.name))
        else:
            signatures.append(("raw", id(p)))
    return tuple(signatures)


def _id_cols(concept):
    identify_by = vars(concept).get("identify_by") if hasattr(concept, "__dict__") else None
    return tuple(sorted(identify_by)) if identify_by else ()


def _is_aggregate_projection(proj, agg_ids):
    while isinstance(proj, AliasedExpression):
        proj = proj.expr
    return type(proj).__name__ == "AggregateExpression" and id(proj) in agg_ids


def _collect_aliases(exprs):
    aliases = {}
    for e in exprs:
        if isinstance(e, AliasedExpression):
            aliases[id(e)] = e.alias_name
        elif isinstance(e, DistinctExpression):
            for inner in e.exprs:
                if isinstance(inner, AliasedExpression):
                    aliases[id(inner)] = inner.alias_name
    return aliases


def _params_referenced_in_sql(sql, params):
    """The parameters whose `$name` the SQL text uses outside string literals: DuckDB refuses unused ones."""
    if not params:
        return params
    text = _STRING_LITERAL.sub("", sql)
    return {k: v for k, v in params.items() if re.search(r"\$" + re.escape(str(k)) + r"\b", text)}


def _is_count(agg):
    return str(agg.func).lower() == "count"


def split_multi_ref_aggregate_query(query, params=None):
    """The answer as a DataFrame stitched from per-cluster sub-queries, or None to decline."""
    plan = _split_plan(query)
    return None if plan is None else _run_clusters(query, params, *plan)


def split_multi_ref_aggregate_sql(query):
    """The SQL text of the stitched answer as one statement, or None to decline: the SQL road answers what the
    frame road answers, each cluster's sub-query joined to the others on the keys."""
    plan = _split_plan(query)
    return None if plan is None else _clusters_sql(query, *plan)


def _split_plan(query):
    """The clusters of a query of the split's shape, with its named keys and columns, or None to decline."""
    from .compiler.utils import extract_variables, row_variable

    def concept_ids_of(nodes):
        found = set()
        for n in nodes:
            extract_variables(n, found)
        return {id(row_variable(v)) for v in found}

    was_distinct = len(query.projections) == 1 and isinstance(query.projections[0], DistinctExpression)
    top_level = list(query.projections[0].exprs) if was_distinct else list(query.projections)
    agg_items = []
    for item in top_level:
        inner = item.expr if isinstance(item, AliasedExpression) else item
        if type(inner).__name__ == "AggregateExpression":
            agg_items.append((item, inner))
    scalar_agg_items = [(i, a) for i, a in agg_items if not a._per]
    agg_items = [(i, a) for i, a in agg_items if a._per]
    if len(agg_items) < 2:
        return None
    aggs = [a for _, a in agg_items]
    per_signature = _per_key_signature(aggs[0]._per)
    if any(_per_key_signature(a._per) != per_signature for a in aggs[1:]):
        return None
    grouping_key_ids = concept_ids_of(aggs[0]._per)
    subject_sets = [frozenset(concept_ids_of([a.arg]) - grouping_key_ids) for a in aggs]
    non_empty = [s for s in subject_sets if s]
    if len(non_empty) < 2:
        return None
    seen = set()
    for s in non_empty:
        if s & seen:
            return None
        seen |= s

    parent = list(range(len(non_empty)))

    def _find(i):
        while parent[i] != i:
            i = parent[i]
        return i

    def _union(i, j):
        ri, rj = _find(i), _find(j)
        if ri != rj:
            parent[ri] = rj

    # A filter that reads the variables of two clusters relates them: an equality, and as well a relationship between
    # them (s.ship(c, t)) or any other condition over both, which the rows of each cluster must keep meeting.
    for f in query.filters:
        ids = concept_ids_of([f])
        touched = [i for i, s in enumerate(non_empty) if s & ids]
        for a, b in zip(touched, touched[1:]):
            _union(a, b)
    if len({_find(i) for i in range(len(non_empty))}) == 1:
        return None

    clusters = {}
    order = []
    for (item, _), subject in zip(agg_items, subject_sets):
        key = subject if subject else non_empty[0]
        if key not in clusters:
            clusters[key] = []
            order.append(key)
        clusters[key].append(item)
    if len(clusters) < 2:
        return None
    agg_ids = {id(a) for a in aggs} | {id(a) for _, a in scalar_agg_items}
    non_agg_projections = [p for p in top_level if not _is_aggregate_projection(p, agg_ids)]
    if not non_agg_projections:
        return None

    alias_of = _collect_aliases(top_level)
    named_keys = []
    for i, p in enumerate(non_agg_projections):
        if id(p) not in alias_of:
            alias_of[id(p)] = "_split_key_" + str(i)
            p = AliasedExpression(p, alias_of[id(p)])
        named_keys.append(p)
    key_aliases = [alias_of[id(p)] for p in non_agg_projections]
    # The frames are stitched on the grouping keys themselves, not only on the projected values: two groups that
    # show equal values (two departments of one name) must not cross their aggregates.
    for i, key in enumerate(aggs[0]._per):
        named_keys.append(AliasedExpression(key, "_split_group_" + str(i)))
        key_aliases.append("_split_group_" + str(i))
    # An unaliased aggregate gets a name of its own, so that its column is kept in the stitched result.
    count_columns = set()
    agg_item_columns = {}
    for i, (item, agg) in enumerate(agg_items):
        if id(item) not in alias_of:
            alias_of[id(item)] = "_split_agg_" + str(i)
            agg_item_columns[id(item)] = AliasedExpression(item, alias_of[id(item)])
        if _is_count(agg):
            count_columns.add(alias_of[id(item)])

    return (was_distinct, order, clusters, named_keys, key_aliases, alias_of, agg_item_columns, count_columns,
            scalar_agg_items, top_level, concept_ids_of)


def _cluster_queries(query, was_distinct, order, clusters, named_keys, agg_item_columns, concept_ids_of):
    """One sub-query per cluster: the shared keys, the cluster's aggregates, and the filters that name no other
    cluster's variables."""
    from .query import Query

    subs = []
    for key in order:
        others = set()
        for other in order:
            if other is not key:
                others |= other
        sub_filters = [f for f in query.filters if not (concept_ids_of([f]) & others)]
        sub_projs = named_keys + [agg_item_columns.get(id(item), item) for item in clusters[key]]
        sub = Query(query.model, sub_filters)
        if was_distinct:
            sub.select(DistinctExpression(sub_projs))
        else:
            sub.select(*sub_projs)
        subs.append(sub)
    return subs


def _scalar_query(query, item, agg, i, alias_of):
    """The sub-query of one ungrouped aggregate, over its own filters only, and its column's name."""
    from .query import Query

    alias = alias_of.get(id(item))
    if alias is None:
        alias = "_split_scalar_" + str(i)
        alias_of[id(item)] = alias
        scalar_item = AliasedExpression(item, alias)
    else:
        scalar_item = item if isinstance(item, AliasedExpression) else AliasedExpression(item, alias)
    sub = Query(query.model, list(vars(agg).get("_filters") or []))
    sub.select(scalar_item)
    return sub, alias


_quote = quote_identifier


def _clusters_sql(query, was_distinct, order, clusters, named_keys, key_aliases, alias_of, agg_item_columns,
                  count_columns, scalar_agg_items, top_level, concept_ids_of):
    """The frame road's stitching as SQL: every key tuple any cluster gives, each cluster's rows of that tuple
    joined to it (null keys match, as the frames' merge matches them), a missing count read as 0."""
    subs = _cluster_queries(query, was_distinct, order, clusters, named_keys, agg_item_columns, concept_ids_of)
    ctes = [f"_split_{i} AS ({sub.to_sql()})" for i, sub in enumerate(subs)]
    keys = ", ".join(_quote(k) for k in key_aliases)
    ctes.append("_split_keys AS (" + " UNION ".join(f"SELECT {keys} FROM _split_{i}" for i in range(len(subs))) + ")")
    joins = []
    owner = {}
    for i, key in enumerate(order):
        on = " AND ".join(f"_split_{i}.{_quote(k)} IS NOT DISTINCT FROM _split_keys.{_quote(k)}" for k in key_aliases)
        joins.append(f"LEFT JOIN _split_{i} ON {on}")
        for item in clusters[key]:
            owner[alias_of[id(item)]] = f"_split_{i}"
    for k in key_aliases:
        owner[k] = "_split_keys"
    scalars = {}
    for i, (item, agg) in enumerate(scalar_agg_items):
        sub, alias = _scalar_query(query, item, agg, i, alias_of)
        text = sub.to_sql()
        # An ungrouped aggregate answers one row, whatever it reads; its own type stands (a text max is no number).
        scalars[alias] = f"(SELECT {_quote(alias)} FROM ({text}) LIMIT 1)"
    ordered = [alias_of[id(item)] for item in top_level if id(item) in alias_of]
    names = _statement_columns(query)
    if names is None or len(names) != len(ordered):
        names = ordered
    columns = []
    for column, name in zip(ordered, names):
        if column in scalars:
            value = scalars[column]
        else:
            value = f"{owner[column]}.{_quote(column)}"
            if column in count_columns:
                value = f"COALESCE({value}, 0)"
        columns.append(f"{value} AS {_quote(name)}")
    return ("WITH " + ", ".join(ctes) + " SELECT " + ("DISTINCT " if was_distinct else "") + ", ".join(columns) +
            " FROM _split_keys " + " ".join(joins))


def _run_clusters(query, params, was_distinct, order, clusters, named_keys, key_aliases, alias_of,
                  agg_item_columns, count_columns, scalar_agg_items, top_level, concept_ids_of):
    import pandas as pd

    frames = [sub.to_df(_sub_params(sub, params))
              for sub in _cluster_queries(query, was_distinct, order, clusters, named_keys, agg_item_columns,
                                          concept_ids_of)]

    # Integer columns merge as pandas' nullable integers, so that a group missing from one frame leaves the others'
    # integers whole rather than floats; a column left with no missing value takes its own type again.
    integers = {}
    if len(frames) > 1:
        for frame in frames:
            for column in frame.columns:
                dtype = frame[column].dtype
                if column not in key_aliases and not isinstance(dtype, pd.api.extensions.ExtensionDtype) \
                        and dtype.kind in "iu":
                    integers[column] = dtype
                    frame[column] = frame[column].astype(str(dtype).replace("uint", "UInt").replace("int", "Int"))
    merged = frames[0]
    for frame in frames[1:]:
        merged = pd.merge(merged, frame, on=key_aliases, how="outer")
    # A group missing from one cluster's frame has no rows there: its count is 0, any other aggregate is missing.
    for column in list(merged.columns):
        if column in key_aliases or column not in count_columns:
            continue
        filled = merged[column].fillna(0)
        if pd.api.types.is_float_dtype(filled) and (filled % 1 == 0).all():
            filled = filled.astype("int64")
        merged[column] = filled
    for column, dtype in integers.items():
        if column in merged.columns and not merged[column].isna().any():
            merged[column] = merged[column].astype(dtype)

    for i, (item, agg) in enumerate(scalar_agg_items):
        sub, alias = _scalar_query(query, item, agg, i, alias_of)
        scalar_df = sub.to_df(_sub_params(sub, params))
        merged[alias] = scalar_df[alias].iloc[0] if len(scalar_df) else 0

    ordered_cols = [alias_of[id(item)] for item in top_level if id(item) in alias_of]
    ordered_cols = [c for c in ordered_cols if c in merged.columns]
    if ordered_cols:
        merged = merged[ordered_cols]
    if was_distinct:
        # Without the grouping keys, groups that show equal values give one row.
        merged = merged.drop_duplicates()
    merged = merged.reset_index(drop=True)
    # The stitched frame answers under the names the query's own statement gives its columns.
    names = _statement_columns(query)
    if names is not None and len(names) == len(merged.columns):
        merged.columns = names
    return merged


def _statement_columns(query):
    from .compiler.main import compile_query

    try:
        return result_columns(query.model, compile_query(query))
    except Exception:
        reraise_interrupt()
        return None


def _sub_params(sub, params):
    if not params:
        return None
    return _params_referenced_in_sql(sub.to_sql(), params) or None
