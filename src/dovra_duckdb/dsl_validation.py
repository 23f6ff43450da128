"""Argument checks that the DSL's builders run before they build anything.

Each check refuses one known user mistake with a ValueError that names the call and shows the right form,
instead of letting it surface later as a malformed AST, an opaque database error or a silently wrong answer.
The classes tested against are imported when a check runs: the modules that define them import this one.
"""

_NONE_MESSAGE = (
    "{method}(...) received None where a Dovra expression/column was expected -- check for a variable that "
    "was never assigned, or a typo'd attribute access that silently returned None."
)

_SINGLE_VALUE_AGG_FUNCS = ("sum", "avg", "min", "max")

_PER_BUILDER_MESSAGE = (
    ".per(...) received a PerBuilder object (from an earlier per(...) call) where a column was expected -- "
    ".per(...)'s argument is always the raw column(s) to group by, not another grouping object. Did you mean "
    "to pass the column directly instead of wrapping it in per(...)?"
)

_SORT_KEY_MESSAGE = (
    "where(...) received a sort marker (asc(...)/desc()) where a boolean filter condition was expected -- "
    "asc()/desc() are only valid inside top(k, asc(...)/desc(...)), not as a where() argument."
)

_DISTINCT_MESSAGE = (
    "where(...) received a distinct(...) expression where a boolean filter condition was expected -- "
    "distinct(...) can only be used inside an aggregate (e.g. count(distinct(x))) or as a top-level select() "
    "projection, not as a where() argument."
)

_MULTIPLE_TOP_MESSAGE = (
    "where(...) received more than one top(...)/bottom(...)/limit(...)/order_by(...) filter -- only the first "
    "is honored, silently ignoring the rest, so this is rejected instead. Use a single top(k, ...)/bottom(k, "
    "...) call to combine sorting and limiting in one filter."
)


def reject_none(values, method_name):
    """Refuse a bare None among a DSL method's arguments."""
    for value in values:
        if value is None:
            raise ValueError(_NONE_MESSAGE.format(method=method_name))


def reject_per_builder(values):
    """Refuse a PerBuilder (the result of per(...)) among grouping arguments."""
    from dovra_duckdb.std.aggregates import PerBuilder

    for value in values:
        if isinstance(value, PerBuilder):
            raise ValueError(_PER_BUILDER_MESSAGE)


def reject_non_numeric_property(arg, func_name):
    """Refuse a direct reference to a String or Boolean property as the argument of a running sum."""
    prop = getattr(arg, "prop_obj", None)
    if prop is None:
        return
    target_type = getattr(prop, "target_type", None)
    if target_type is None:
        return
    if hasattr(target_type, "name"):
        type_name = target_type.name
    elif isinstance(target_type, str):
        type_name = target_type
    else:
        type_name = None
    if type_name not in ("String", "Boolean"):
        return
    prop_label = getattr(arg, "name", None) or getattr(prop, "name", "?")
    raise ValueError(
        f"{func_name}(...) requires a numeric argument to sum; {prop_label!r} is a {type_name} property -- "
        "running sums only make sense over numeric quantities."
    )


def normalize_single_value_query_argument(arg, func_name):
    """The argument an aggregate stores: a query argument of sum/avg/min/max becomes its one column."""
    func_lower = func_name.lower()
    if func_lower not in _SINGLE_VALUE_AGG_FUNCS:
        return arg
    from dovra_duckdb.query import Query
    from dovra_duckdb.union_query import UnionQuery

    if not isinstance(arg, (Query, UnionQuery)):
        return arg
    projections = arg.queries[0].projections if isinstance(arg, UnionQuery) else arg.projections
    num_columns = sum(len(item.exprs) if hasattr(item, "exprs") else 1 for item in projections)
    if num_columns != 1:
        raise ValueError(
            f"{func_lower}(<query>) requires the query to select exactly one column -- got {num_columns}. "
            "A query with no .select(...) implicitly projects every column of its base concept, which has no "
            f"single well-defined value to {func_lower}. Select the one column you mean, e.g. "
            f"{func_lower}(where(...).select(SomeConcept.some_property))."
        )
    # A plain query cannot be indexed; its one-member union yields a reference to the selected column
    # rather than to the whole row of the nested query.
    union = arg if isinstance(arg, UnionQuery) else UnionQuery([arg])
    return union[0]


def reject_sort_key_or_distinct(filters):
    """Refuse a sort key or a distinct(...) used as a filter."""
    from dovra_duckdb.expression import DistinctExpression
    from dovra_duckdb.std.aggregates import SortKey

    for value in filters:
        if isinstance(value, SortKey):
            raise ValueError(_SORT_KEY_MESSAGE)
        if isinstance(value, DistinctExpression):
            raise ValueError(_DISTINCT_MESSAGE)


def reject_multiple_top_filters(filters):
    """Refuse more than one top/bottom/limit/order_by filter in one query's filter list."""
    from dovra_duckdb.std.aggregates import TopExpression

    if sum(1 for value in filters if isinstance(value, TopExpression)) > 1:
        raise ValueError(_MULTIPLE_TOP_MESSAGE)
