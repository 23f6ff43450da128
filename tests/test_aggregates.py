"""The builders of the aggregates module: the nodes they build and their refusals."""
import pytest

from dovra_duckdb.aggregate_expression import AggregateExpression
from dovra_duckdb.expression import BaseExpression, ExistsExpression, FunctionCallExpression
from dovra_duckdb.model import Model
from dovra_duckdb.parameter import Parameter
from dovra_duckdb.std import aggregates as A
from dovra_duckdb.types import Boolean, Integer, String


@pytest.fixture(scope="module")
def world():
    m = Model(require_extension=False)
    P = m.Concept("P")
    P.amt = m.Property(f"{P} has amt {Integer}")
    P.dept = m.Property(f"{P} has dept {String}")
    P.title = m.Property(f"{P} has title {String}")
    P.flag = m.Property(f"{P} is flagged {Boolean}")
    return m, P


FAMILY = [
    ("count", "COUNT"), ("sum", "SUM"), ("min", "MIN"), ("max", "MAX"), ("avg", "AVG"), ("product", "PRODUCT"),
    ("stddev_samp", "STDDEV_SAMP"), ("string_join", "STRING_JOIN"), ("median", "MEDIAN"), ("mode", "MODE"),
    ("entropy", "ENTROPY"), ("stddev_pop", "STDDEV_POP"), ("var_pop", "VAR_POP"), ("var_samp", "VAR_SAMP"),
    ("approx_count_distinct", "APPROX_COUNT_DISTINCT"),
]


@pytest.mark.parametrize("name, func", FAMILY, ids=[n for n, _ in FAMILY])
def test_aggregate_family(world, name, func):
    m, P = world
    a, b = P.ref("a"), P.ref("b")
    single = getattr(A, name)(P.amt)
    assert type(single) is AggregateExpression and single.func == func and single.arg is P.amt
    assert single._per == [] and single._filters == [] and not hasattr(single, "_over")
    several = getattr(A, name)(a, b, P.amt)
    assert several.arg is P.amt and type(several._over) is list and several._over[0] is a and several._over[1] is b
    empty = getattr(A, name)()
    assert empty.arg is None and not hasattr(empty, "_over")
    assert (getattr(single, "_sep", None) == ",") == (name == "string_join")


def test_count_of_none_and_string_join_separator(world):
    m, P = world
    assert A.count(None).arg is None and not hasattr(A.count(None), "_over")
    a = P.ref("a")
    joined = A.string_join(a, P.title, sep=";")
    assert joined._sep == ";" and joined.arg is P.title and len(joined._over) == 1 and joined._over[0] is a


@pytest.mark.parametrize("build, op", [(A.exists, "!="), (A.not_exists, "==")], ids=["exists", "not-exists"])
def test_existence_tests(world, build, op):
    m, P = world
    test = build(P)
    assert isinstance(test, ExistsExpression) and test.op == op and test.right == 0
    assert test.left is test._agg and test.left.func == "COUNT" and test.left.arg is P
    cond = P.amt > 1
    assert test.where(cond) is test and test._agg._filters[0] is cond
    assert test.per(P.dept) is test and test._agg._per[0] is P.dept
    assert build().left.arg is None


@pytest.mark.parametrize("method, func", [("count", "COUNT"), ("sum", "SUM"), ("min", "MIN"), ("max", "MAX"),
                                          ("avg", "AVG")])
def test_per_builder(world, method, func):
    m, P = world
    built = getattr(A.per(P, P.dept), method)(P.amt)
    assert type(built) is AggregateExpression and built.func == func and built.arg is P.amt
    assert built._per[0] is P and built._per[1] is P.dept and not hasattr(built, "_over")
    assert getattr(A.per(), method)(P.amt)._per == []


def test_per_builder_count_default_and_required_arguments(world):
    m, P = world
    assert A.per(P).count().arg is None
    with pytest.raises(TypeError):
        A.per(P).sum()
    assert type(A.per(P)).__doc__ == "Enables prefix grouping calls: aggregates.per(Account).count(Ticket)"


@pytest.mark.parametrize(
    "build, error, message",
    [
        (lambda P: A.per(None).count(P.amt), ValueError, "per(...) received None where a Dovra expression"),
        (lambda P: A.per(A.per(P)).count(P.amt), ValueError, ".per(...) received a PerBuilder object"),
        (lambda P: A.per(None, A.per(P)).count(P.amt), ValueError, ".per(...) received a PerBuilder object"),
        (lambda P: A.string_join(P.title, ", "), TypeError, "string_join(', ') received a bare string"),
        (lambda P: A.count("*"), TypeError, "count('*') received a bare string"),
        (lambda P: A.grouping(P.ref("p")), TypeError,
         "grouping() requires a specific property, not a bare concept reference like p -- pass the column directly "
         "instead, e.g. grouping(SomeConcept.some_property)."),
        (lambda P: A.grouping_id(P.dept, P), TypeError, "grouping_id() requires a specific property"),
    ],
    ids=["per-none", "per-of-per", "per-none-and-builder", "string-join-positional-separator", "count-star",
         "grouping-bare-reference", "grouping-id-bare-concept"],
)
def test_aggregate_refusals(world, build, error, message):
    m, P = world
    with pytest.raises(error) as info:
        build(P)
    assert str(info.value).startswith(message)


def test_single_column_rule_for_query_arguments(world):
    m, P = world
    two = m.select(P.amt, P.dept)
    with pytest.raises(ValueError, match=r"^sum\(<query>\) requires the query to select exactly one column -- got 2"):
        A.sum(two)
    assert A.median(two).arg is two and A.count(two).arg is two


def test_grouping_functions(world):
    m, P = world
    g = A.grouping(P.dept)
    assert type(g) is FunctionCallExpression and g.func_name == "grouping" and type(g.args) is list
    gid = A.grouping_id(P.dept, P.amt)
    assert gid.func_name == "grouping_id" and gid.args[0] is P.dept and gid.args[1] is P.amt
    assert A.grouping().args == [] and A.grouping(None).args == [None]


def test_public_names():
    assert len(A.PUBLIC_NAMES) == 45 and A.PUBLIC_NAMES[0] == "count" and A.PUBLIC_NAMES[-1] == "approx_count_distinct"
    assert "per" not in A.PUBLIC_NAMES and all(callable(getattr(A, n)) for n in A.PUBLIC_NAMES)


def test_sort_keys(world):
    m, P = world
    key = A.desc(P.amt)
    assert type(key) is A.SortKey and key.expr is P.amt and key.direction == "DESC"
    assert A.asc(P.amt).direction == "ASC" and repr(key) == repr(P.amt) + " DESC"
    assert not isinstance(key, BaseExpression)


@pytest.mark.parametrize("name, kind", [("top", "top"), ("bottom", "bottom"), ("top_distinct", "top_distinct"),
                                        ("bottom_distinct", "bottom_distinct"), ("limit", "top")])
def test_cut_functions(world, name, kind):
    m, P = world
    key = A.desc(P.amt)
    cut = getattr(A, name)(3, key, P.dept)
    assert type(cut) is A.TopExpression and cut.limit == 3 and cut.kind == kind and cut.grouping == []
    assert cut.sort_keys[0] is key and cut.sort_keys[1] is P.dept and type(cut.sort_keys) is tuple
    assert getattr(A, name)(5).sort_keys == ()


@pytest.mark.parametrize("k", [0, True, False, None, Parameter("k")], ids=["zero", "true", "false", "none", "param"])
def test_accepted_limits(k):
    assert A.top(k, 1).limit is k


@pytest.mark.parametrize(
    "k, error, message",
    [
        (2.0, TypeError, "top()/bottom()/limit() require an integer (or Parameter) k, got 2.0"),
        ("3", TypeError, "top()/bottom()/limit() require an integer (or Parameter) k, got '3'"),
        (-1, ValueError, 'top()/bottom()/limit() require a non-negative k -- got -1. "at most k rows" has no '
                         "meaning for a negative k."),
    ],
    ids=["float", "text", "negative"],
)
def test_refused_limits(k, error, message):
    with pytest.raises(error) as info:
        A.bottom(k, 1)
    assert str(info.value) == message


def test_order_by_and_per(world):
    m, P = world
    ordered = A.order_by(A.desc(P.amt), P.dept)
    assert ordered.limit is None and ordered.kind == "top"
    assert [(k.expr is e, k.direction) for k, e in zip(ordered.sort_keys, (P.amt, P.dept))] == [(True, "DESC"),
                                                                                               (True, "ASC")]
    assert A.order_by().sort_keys == ()
    cut = A.top(3, P.amt)
    assert cut.per(P.dept).per(P.flag) is cut and cut.grouping[0] is P.dept and cut.grouping[1] is P.flag
    assert A.top(3, P.amt).per().grouping == []
    message = ("order_by(...) cannot be combined with .per(...) -- grouped, unlimited ordering isn't supported yet; "
               "use top(k, ...)/bottom(k, ...).per(...) with an explicit limit instead.")
    for unlimited in (ordered, A.top(None, P.amt), A.limit(None, P.amt)):
        with pytest.raises(ValueError) as info:
            unlimited.per(P.dept)
        assert str(info.value) == message


WINDOWS = [
    ("rank", lambda P, k: A.rank(k), A.RankExpression, dict(func="rank")),
    ("dense-rank", lambda P, k: A.dense_rank(k), A.RankExpression, dict(func="dense_rank")),
    ("percent-rank", lambda P, k: A.percent_rank(k), A.RankExpression, dict(func="percent_rank")),
    ("cume-dist", lambda P, k: A.cume_dist(k), A.RankExpression, dict(func="cume_dist")),
    ("row-number", lambda P, k: A.row_number(k), A.RankExpression, dict(func="row_number")),
    ("first-value", lambda P, k: A.first_value(P.amt, k), A.ValueWindowExpression,
     dict(func="first_value", index=None)),
    ("last-value", lambda P, k: A.last_value(P.amt, k), A.ValueWindowExpression, dict(func="last_value")),
    ("nth-value", lambda P, k: A.nth_value(P.amt, 3, k), A.ValueWindowExpression, dict(func="nth_value", index=3)),
    ("cumsum", lambda P, k: A.cumsum_asc(P.amt, k), A.CumsumExpression, {}),
    ("cummax", lambda P, k: A.cummax_asc(P.amt, k), A.CumulativeExpression, dict(func="max")),
    ("cummin", lambda P, k: A.cummin_asc(P.amt, k), A.CumulativeExpression, dict(func="min")),
    ("lag", lambda P, k: A.lag(P.amt, k), A.LagLeadExpression, dict(func="lag", offset=1, default=None)),
    ("lead-offset-default", lambda P, k: A.lead(P.amt, k, offset=2, default=0), A.LagLeadExpression,
     dict(func="lead", offset=2, default=0)),
]


@pytest.mark.parametrize("build, cls, fields", [w[1:] for w in WINDOWS], ids=[w[0] for w in WINDOWS])
def test_window_builders(world, build, cls, fields):
    m, P = world
    key = A.desc(P.title)
    node = build(P, key)
    assert type(node) is cls and isinstance(node, BaseExpression) and node.grouping == []
    assert type(node.sort_keys) is tuple and len(node.sort_keys) == 1 and node.sort_keys[0] is key
    for name, value in fields.items():
        assert getattr(node, name) == value
    assert node.per(P.dept).per(P.flag) is node and node.grouping[0] is P.dept and node.grouping[1] is P.flag


@pytest.mark.parametrize("name, func", [("sum_over", "sum"), ("avg_over", "avg"), ("min_over", "min"),
                                        ("max_over", "max"), ("count_over", "count")])
def test_window_aggregates(world, name, func):
    m, P = world
    node = getattr(A, name)(P.amt)
    assert type(node) is A.WindowAggExpression and node.func == func and node.arg is P.amt and node.grouping == []
    assert A.count_over().arg is None


def test_lag_positional_offset_is_a_sort_key(world):
    m, P = world
    node = A.lag(P.amt, P.title, 2)
    assert node.sort_keys[1] == 2 and node.offset == 1
    assert A.first_value(P.amt).sort_keys == () and A.rank().sort_keys == ()


@pytest.mark.parametrize(
    "build, error, message",
    [
        (lambda P: A.sum_over(P.title), ValueError,
         "sum_over(...) requires a numeric argument to sum; 'title' is a String property -- running sums only make "
         "sense over numeric quantities."),
        (lambda P: A.avg_over(P.flag), ValueError, "avg_over(...) requires a numeric argument to sum; 'flag' is a "
                                                   "Boolean property"),
        (lambda P: A.cumsum_asc(P.dept, P.amt), ValueError, "cumsum_asc(...) requires a numeric argument to sum"),
        (lambda P: A.min_over(P.amt).where(P.amt > 1), NotImplementedError,
         "this window-broadcast aggregate's .where(...) isn't supported -- a filtered window aggregate (SQL's "
         "AGG(x) FILTER (WHERE p) OVER (...)) has no Dovra spelling yet."),
        (lambda P: A.lag(P.amt, P.title).where(P.amt > 1), NotImplementedError, "this window-broadcast aggregate's"),
        (lambda P: A.rank(P.amt).where(P.amt > 1), AttributeError, ""),
    ],
    ids=["sum-over-string", "avg-over-boolean", "cumsum-string", "window-where", "lag-where", "rank-has-no-where"],
)
def test_window_refusals(world, build, error, message):
    m, P = world
    with pytest.raises(error) as info:
        build(P)
    assert str(info.value).startswith(message)


def test_numeric_check_accepts_computed_and_ordering_windows(world):
    m, P = world
    assert A.sum_over(P.title + P.dept).func == "sum"
    assert A.min_over(P.title).arg is P.title and A.max_over(P.title).func == "max"
