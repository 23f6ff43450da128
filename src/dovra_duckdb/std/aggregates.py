from __future__ import annotations

from typing import Any

from ..aggregate_expression import AggregateExpression
from ..expression import BaseExpression, ExistsExpression
from ..dsl_validation import reject_non_numeric_property
from ..parameter import Parameter

PUBLIC_NAMES = (
    "count", "exists", "not_exists", "sum", "min", "max", "avg", "product", "stddev_samp", "string_join",
    "desc", "asc",
    "rank", "dense_rank", "percent_rank", "cume_dist", "row_number", "first_value", "last_value", "nth_value",
    "top", "bottom", "top_distinct", "bottom_distinct", "limit", "order_by",
    "cumsum_asc", "cummax_asc", "cummin_asc", "sum_over", "avg_over", "min_over", "max_over", "count_over",
    "lag", "lead",
    "grouping", "grouping_id",
    "median", "mode", "entropy", "stddev_pop", "var_pop", "var_samp", "approx_count_distinct",
)


class PerBuilder:
    """Enables prefix grouping calls: aggregates.per(Account).count(Ticket)"""

    def __init__(self, grouping):
        self.grouping = grouping

    def _grouped(self, func, arg):
        return AggregateExpression(func, arg).per(*self.grouping)

    def count(self, arg=None):
        """Counts the matching entities within each group."""
        return self._grouped("COUNT", arg)

    def sum(self, arg):
        """Sums values of the specified property within each group."""
        return self._grouped("SUM", arg)

    def min(self, arg):
        """Finds the minimum value within each group."""
        return self._grouped("MIN", arg)

    def max(self, arg):
        """Finds the maximum value within each group."""
        return self._grouped("MAX", arg)

    def avg(self, arg):
        """Computes the average value within each group."""
        return self._grouped("AVG", arg)


def _aggregate(func, args, sep=None, has_sep=False):
    """One aggregate over the last positional argument; any earlier ones are kept as `_over`."""
    agg = AggregateExpression(func, args[-1] if args else None)
    if has_sep:
        agg._sep = sep
    if len(args) >= 2:
        agg._over = list(args[:-1])
    return agg


def per(*grouping: Any) -> PerBuilder:
    """Specifies a grouping dimension for subsequent aggregates."""
    return PerBuilder(grouping)


def count(*args: Any) -> AggregateExpression:
    """Counts the matching entities."""
    return _aggregate("COUNT", args)


def exists(*args: Any) -> ExistsExpression:
    """True when at least one matching row exists.

    Chains .where() and .per() exactly like count(); prefer it over comparing a count with zero when the count
    itself is never selected.
    """
    return ExistsExpression(_aggregate("COUNT", args), negate=False)


def not_exists(*args: Any) -> ExistsExpression:
    """True when no matching row exists: the negation of exists(), written instead of comparing the count with
    zero."""
    return ExistsExpression(_aggregate("COUNT", args), negate=True)


def sum(*args: Any) -> AggregateExpression:
    """Sums values of the specified property."""
    return _aggregate("SUM", args)


def min(*args: Any) -> AggregateExpression:
    """Finds the minimum value."""
    return _aggregate("MIN", args)


def max(*args: Any) -> AggregateExpression:
    """Finds the maximum value."""
    return _aggregate("MAX", args)


def avg(*args: Any) -> AggregateExpression:
    """Computes the average value."""
    return _aggregate("AVG", args)


def product(*args):
    """Computes the product of values of the specified property."""
    return _aggregate("PRODUCT", args)


def stddev_samp(*args):
    """Computes the sample standard deviation of values of the specified property."""
    return _aggregate("STDDEV_SAMP", args)


def string_join(*args, sep=","):
    """Joins values of the specified property into a single separated string."""
    return _aggregate("STRING_JOIN", args, sep=sep, has_sep=True)


class SortKey:
    """An expression with a sort direction, made by asc(...) or desc(...)."""

    _child_fields = ("expr",)

    def __init__(self, expr, direction):
        self.expr = expr
        self.direction = direction

    def __repr__(self):
        return f"{self.expr} {self.direction}"


def desc(expr):
    """Sorts by the expression, highest first."""
    return SortKey(expr, "DESC")


def asc(expr):
    """Sorts by the expression, lowest first."""
    return SortKey(expr, "ASC")


class RankExpression(BaseExpression):
    """rank, dense_rank, percent_rank, cume_dist or row_number over sort keys, optionally per partition."""

    _child_fields = ("sort_keys", "grouping")

    def __init__(self, sort_keys, func="rank"):
        self.sort_keys = sort_keys
        self.func = func
        self.grouping = []

    def per(self, *grouping):
        """Ranks within each partition of the grouping expressions."""
        self.grouping.extend(grouping)
        return self


class TopExpression(BaseExpression):
    """The row cut of top, bottom, top_distinct, bottom_distinct, limit and order_by."""

    _child_fields = ("limit", "sort_keys", "grouping")

    def __init__(self, limit, sort_keys, kind="top"):
        if limit is not None and not isinstance(limit, Parameter):
            if not isinstance(limit, int):
                raise TypeError(f"top()/bottom()/limit() require an integer (or Parameter) k, got {limit!r}")
            if limit < 0:
                raise ValueError(
                    f"top()/bottom()/limit() require a non-negative k -- got {limit}. "
                    '"at most k rows" has no meaning for a negative k.'
                )
        self.limit = limit
        self.sort_keys = sort_keys
        self.grouping = []
        self.kind = kind

    def per(self, *grouping):
        """Applies the cut within each partition of the grouping expressions."""
        if self.limit is None:
            raise ValueError(
                "order_by(...) cannot be combined with .per(...) -- grouped, unlimited ordering isn't supported "
                "yet; use top(k, ...)/bottom(k, ...).per(...) with an explicit limit instead."
            )
        self.grouping.extend(grouping)
        return self


def _raise_window_where_unsupported():
    raise NotImplementedError(
        "this window-broadcast aggregate's .where(...) isn't supported -- a filtered window aggregate (SQL's "
        "AGG(x) FILTER (WHERE p) OVER (...)) has no Dovra spelling yet. In the un-partitioned case, a plain "
        "(non-windowed) aggregate's own .where() is a usable substitute (e.g. min(x).where(cond) instead of "
        "min_over(x).where(cond)) -- but that substitute doesn't generalize once a real .per(...) partition is "
        "involved."
    )


class _WindowBase(BaseExpression):
    """The `per` and `where` shared by the window classes that read an argument."""

    def per(self, *grouping):
        """Computes the window within each partition of the grouping expressions."""
        self.grouping.extend(grouping)
        return self

    def where(self, *filters):
        """Not supported: a filtered window aggregate has no spelling yet."""
        _raise_window_where_unsupported()


class CumsumExpression(_WindowBase):
    """The running sum of cumsum_asc."""

    _child_fields = ("arg", "sort_keys", "grouping")

    def __init__(self, arg, sort_keys):
        self.arg = arg
        self.sort_keys = sort_keys
        self.grouping = []


class CumulativeExpression(_WindowBase):
    """The running maximum or minimum of cummax_asc and cummin_asc."""

    _child_fields = ("arg", "sort_keys", "grouping")

    def __init__(self, func, arg, sort_keys):
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.grouping = []


class WindowAggExpression(_WindowBase):
    """An aggregate of the whole partition repeated on every row: sum_over, avg_over, min_over, max_over,
    count_over."""

    _child_fields = ("arg", "grouping")

    def __init__(self, func, arg):
        self.func = func
        self.arg = arg
        self.grouping = []


class LagLeadExpression(_WindowBase):
    """lag and lead: the argument's value offset rows before or after the current row."""

    _child_fields = ("arg", "sort_keys", "grouping", "offset", "default")

    def __init__(self, func, arg, sort_keys, offset=1, default=None):
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.offset = offset
        self.default = default
        self.grouping = []


class ValueWindowExpression(_WindowBase):
    """first_value, last_value and nth_value of the argument in the sorted partition."""

    _child_fields = ("arg", "sort_keys", "grouping", "index")

    def __init__(self, func, arg, sort_keys, index=None):
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.index = index
        self.grouping = []


def rank(*sort_keys):
    """The rank of each row by the sort keys (gaps after ties)."""
    return RankExpression(sort_keys, "rank")


def dense_rank(*sort_keys):
    """The rank of each row by the sort keys, without gaps after ties."""
    return RankExpression(sort_keys, "dense_rank")


def percent_rank(*sort_keys):
    """The relative rank of each row, between 0 and 1."""
    return RankExpression(sort_keys, "percent_rank")


def cume_dist(*sort_keys):
    """The cumulative distribution of each row by the sort keys."""
    return RankExpression(sort_keys, "cume_dist")


def row_number(*sort_keys):
    """The position of each row by the sort keys, counting from 1."""
    return RankExpression(sort_keys, "row_number")


def first_value(arg, *sort_keys):
    """The first value of the argument in the sorted partition."""
    return ValueWindowExpression("first_value", arg, sort_keys)


def last_value(arg, *sort_keys):
    """The last value of the argument in the sorted partition."""
    return ValueWindowExpression("last_value", arg, sort_keys)


def nth_value(arg, index, *sort_keys):
    """The index-th value (counting from 1) of the argument in the sorted partition."""
    return ValueWindowExpression("nth_value", arg, sort_keys, index=index)


def top(k, *sort_keys):
    """The k highest-ranking rows by the sort keys (a bare key counts as descending)."""
    return TopExpression(k, sort_keys, kind="top")


def bottom(k, *sort_keys):
    """The k lowest-ranking rows by the sort keys."""
    return TopExpression(k, sort_keys, kind="bottom")


def top_distinct(k, *sort_keys):
    """The k highest distinct values: duplicates are removed before the cut."""
    return TopExpression(k, sort_keys, kind="top_distinct")


def bottom_distinct(k, *sort_keys):
    """The k lowest distinct values: duplicates are removed before the cut."""
    return TopExpression(k, sort_keys, kind="bottom_distinct")


def limit(k, *sort_keys):
    """At most k rows, ordered by the sort keys when given; the same filter as top(k, ...)."""
    return TopExpression(k, sort_keys, kind="top")


def order_by(*sort_keys):
    """Every matching row, ordered by the sort keys (a bare key counts as ascending)."""
    keys = tuple(key if isinstance(key, SortKey) else asc(key) for key in sort_keys)
    return TopExpression(None, keys)


def cumsum_asc(arg, *sort_keys):
    """The running sum of the argument in the order of the sort keys."""
    reject_non_numeric_property(arg, "cumsum_asc")
    return CumsumExpression(arg, sort_keys)


def cummax_asc(arg, *sort_keys):
    """The running maximum of the argument from the first row of the partition to the current one."""
    return CumulativeExpression("max", arg, sort_keys)


def cummin_asc(arg, *sort_keys):
    """The running minimum of the argument from the first row of the partition to the current one."""
    return CumulativeExpression("min", arg, sort_keys)


def sum_over(arg):
    """The sum of the argument over the whole partition, on every row."""
    reject_non_numeric_property(arg, "sum_over")
    return WindowAggExpression("sum", arg)


def avg_over(arg):
    """The average of the argument over the whole partition, on every row."""
    reject_non_numeric_property(arg, "avg_over")
    return WindowAggExpression("avg", arg)


def min_over(arg):
    """The minimum of the argument over the whole partition, on every row."""
    return WindowAggExpression("min", arg)


def max_over(arg):
    """The maximum of the argument over the whole partition, on every row."""
    return WindowAggExpression("max", arg)


def count_over(arg=None):
    """The number of rows (or of values of the argument) in the partition, on every row."""
    return WindowAggExpression("count", arg)


def lag(arg, *sort_keys, offset=1, default=None):
    """The argument's value offset rows before the current row; default past the start of the partition."""
    return LagLeadExpression("lag", arg, sort_keys, offset, default)


def lead(arg, *sort_keys, offset=1, default=None):
    """The argument's value offset rows after the current row; default past the end of the partition."""
    return LagLeadExpression("lead", arg, sort_keys, offset, default)


def _reject_bare_concept_grouping_arg(func_name, cols):
    from ..concept import Concept, ConceptReference

    for col in cols:
        if isinstance(col, (Concept, ConceptReference)):
            raise TypeError(
                f"{func_name}() requires a specific property, not a bare concept reference like {col!r} -- pass "
                f"the column directly instead, e.g. {func_name}(SomeConcept.some_property)."
            )


def grouping(*cols):
    """The ROLLUP/CUBE/GROUPING SETS level bitmask of a grouping column: 0 when an output row was aggregated at
    the finest level for that column, 1 when it was rolled up over it. Meaningful only with Query.rollup()."""
    _reject_bare_concept_grouping_arg("grouping", cols)
    from ..expression import FunctionCallExpression

    return FunctionCallExpression("grouping", list(cols))


def grouping_id(*cols):
    """The combined ROLLUP/CUBE/GROUPING SETS level bitmask of several grouping columns (one bit per column: 1
    when rolled up over it). Meaningful only with Query.rollup()."""
    _reject_bare_concept_grouping_arg("grouping_id", cols)
    from ..expression import FunctionCallExpression

    return FunctionCallExpression("grouping_id", list(cols))


def median(*args):
    """Computes the median value of a property."""
    return _aggregate("MEDIAN", args)


def mode(*args):
    """Computes the most frequent/mode value of a property."""
    return _aggregate("MODE", args)


def entropy(*args):
    """Computes the entropy value of a property."""
    return _aggregate("ENTROPY", args)


def stddev_pop(*args):
    """Computes the population standard deviation of a property."""
    return _aggregate("STDDEV_POP", args)


def var_pop(*args):
    """Computes the population variance of a property."""
    return _aggregate("VAR_POP", args)


def var_samp(*args):
    """Computes the sample variance of a property."""
    return _aggregate("VAR_SAMP", args)


def approx_count_distinct(*args):
    """Approximates the count of distinct values of a property."""
    return _aggregate("APPROX_COUNT_DISTINCT", args)
