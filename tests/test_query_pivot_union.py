"""`Query.pivot` and set-operation queries used as filters (fan-out and recombination)."""
import pytest

from dovra_duckdb import Model, Float, Integer, String, avg, concat, count, except_, intersect, sum, union
from dovra_duckdb.parameter import Parameter
from dovra_duckdb.query import _build_union_filter_recombination


@pytest.fixture
def sales():
    m = Model()
    S = m.Concept("Sale")
    S.region = m.Property(f"{S} in region {String}")
    S.year = m.Property(f"{S} in year {Integer}")
    S.amount = m.Property(f"{S} has amount {Float}")
    m.con.execute("INSERT INTO sale (id, region, year, amount) VALUES ('1', 'EU', 2023, 1.0), "
                  "('2', 'EU', 2024, 2.0), ('3', 'US', 2024, 4.0), ('4', 'EU', 2024, 8.0)")
    return m, S


def _records(df, key):
    return df.sort_values(key).astype(object).where(df.notna(), None).to_dict("records")


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda m, S: m.select().pivot(S.region, S.year, S.amount, [2023, 2024]),
         [{"region": "EU", "2023": 1.0, "2024": 10.0}, {"region": "US", "2023": None, "2024": 4.0}]),
        (lambda m, S: m.select().pivot([S.region], S.year, S.amount, {2024: "y24"}, agg_func="count"),
         [{"region": "EU", "y24": 2}, {"region": "US", "y24": 1}]),
        (lambda m, S: m.select().pivot((S.region,), S.year, S.amount, [], agg_func="max"),
         [{"region": "EU"}, {"region": "EU"}, {"region": "EU"}, {"region": "US"}]),
    ],
    ids=["list-of-values", "dict-names-columns", "no-pivot-values"],
)
def test_pivot_rows(sales, build, expected):
    m, S = sales
    q = build(m, S)
    assert _records(q.to_df(), "region") == expected


def test_pivot_appends_after_earlier_projections(sales):
    m, S = sales
    q = m.select(S.year.alias("y"))
    assert q.pivot(S.region, S.year, S.amount, ["a", 7]) is q
    assert [getattr(p, "alias_name", None) for p in q.projections] == ["y", None, "a", "7"]
    assert q.projections[1] is S.region or type(q.projections[1]).__name__ == "PropertyReference"


@pytest.mark.parametrize(
    "agg_func, column_values, exc, message",
    [
        ("define", [1], ValueError, "^Unknown aggregate function define$"),
        ("no_such", [1], ValueError, "^Unknown aggregate function no_such$"),
        ("sum", 5, TypeError, "not iterable"),
    ],
    ids=["package-function-that-is-no-aggregate", "missing-name", "values-not-iterable"],
)
def test_pivot_refusals_leave_the_query(sales, agg_func, column_values, exc, message):
    m, S = sales
    q = m.select(S.region)
    with pytest.raises(exc, match=message):
        q.pivot(S.region, S.year, S.amount, column_values, agg_func=agg_func)
    assert len(q.projections) == 1


@pytest.fixture
def people():
    m = Model()
    P = m.Concept("Person")
    P.name = m.Property(f"{P} has name {String}")
    P.age = m.Property(f"{P} has age {Integer}")
    P.city = m.Property(f"{P} lives in {String}")
    m.con.execute("INSERT INTO person (id, name, age, city) VALUES ('1', 'Ann', 40, 'A'), ('2', 'Bob', 25, 'B'), "
                  "('3', 'Cy', 31, 'A'), ('4', 'Dee', 40, 'B')")
    return m, P


def _branches(m, P):
    return m.where(P.age > 30), m.where(P.city == "B")


@pytest.mark.parametrize(
    "build, expected",
    [
        # Ages of Ann, Cy, Dee (over 30) and Bob, Dee (city B): distinct 40, 31, 25 under union.
        (lambda m, P, x, g, qa, qb: m.where(P.age == x, union(qa, qb)).select(count(x)), [{"count_val": 3}]),
        (lambda m, P, x, g, qa, qb: m.where(P.age == x, concat(qa, qb)).select(count(x)), [{"count_val": 5}]),
        (lambda m, P, x, g, qa, qb: m.where(P.age == x, union(qa, qb)).select(sum(x)), [{"x": 96}]),
        (lambda m, P, x, g, qa, qb: m.where(P.age == x, intersect(qa, qb)).select(count(x)), [{"count_val": 1}]),
        (lambda m, P, x, g, qa, qb: m.where(P.age == x, except_(qa, qb)).select(sum(x)), [{"x": 31}]),
        (lambda m, P, x, g, qa, qb: m.where(P.age == x, P.city == g, concat(qa, qb)).select(sum(g, x)),
         [{"g": "A", "x": 71}, {"g": "B", "x": 105}]),
        (lambda m, P, x, g, qa, qb: m.where(P.age == x, P.city == g, union(qa, qb)).select(count(g, x)),
         [{"count_val": 4}]),
    ],
    ids=["count-union", "count-concat", "sum-union", "count-intersect", "sum-except", "sum-grouped",
         "count-of-pairs"],
)
def test_single_count_or_sum_is_recombined(people, build, expected):
    m, P = people
    x, g = Integer.ref("x"), String.ref("g")
    qa, qb = _branches(m, P)
    q = build(m, P, x, g, qa, qb)
    filters, projections = list(q.filters), list(q.projections)
    df = q.to_df()
    assert _records(df, list(df.columns)) == expected
    after = q.filters + q.projections
    assert len(after) == len(filters + projections) and all(a is b for a, b in zip(after, filters + projections))


def test_recombination_with_parameters(people):
    m, P = people
    x = Integer.ref("x")
    qa, qb = m.where(P.age > Parameter("low")), m.where(P.city == "B")
    q = m.where(P.age == x, union(qa, qb)).select(count(x))
    assert q.to_df({"low": 35})["count_val"].tolist() == [2]


@pytest.mark.parametrize(
    "projection",
    [
        lambda P, x: count(P),
        lambda P, x: count(),
        lambda P, x: avg(x),
        lambda P, x: count(x).where(x > 30),
        lambda P, x: sum(x).per(P.city),
    ],
    ids=["count-of-concept", "count-without-argument", "avg", "own-where", "own-per"],
)
def test_other_aggregates_are_refused(people, projection):
    m, P = people
    x = Integer.ref("x")
    qa, qb = _branches(m, P)
    q = m.where(P.age == x, union(qa, qb)).select(projection(P, x))
    with pytest.raises(NotImplementedError, match=r"^union\(\)/intersect\(\)/except_\(\) as a \.where\(\) filter "
                                                  r"combined with an aggregate projection is only supported for a "
                                                  r"single count\(\)/sum\(\) over a raw primitive column --"):
        q.to_df()


def test_nested_set_operation_is_refused_on_both_roads(people):
    m, P = people
    qa, qb = _branches(m, P)
    q = m.where(union(qa, except_(qb, m.where(P.age < 30)))).select(P.name)
    for run in (q.to_df, q.to_sql):
        with pytest.raises(NotImplementedError, match=r"^where\(\.\.\.\) with a set operation"):
            run()


def test_fan_out_copies_per_member(people):
    m, P = people
    qa, qb = _branches(m, P)
    inner = union(m.where(P.age > 0), m.where(P.age > 1))
    set_filter = except_(qa, qb)
    q = m.where(P.name != "Zed", set_filter, inner).select(P.name)
    assert _build_union_filter_recombination(m.where(P.age > 1).select(P.name)) is None
    uq = _build_union_filter_recombination(q)
    assert uq.set_op == "EXCEPT" and len(uq.queries) == 2
    first, second = uq.queries
    # The second set operation stays in its place; the member's filters follow at the end.
    assert [type(f).__name__ for f in first.filters] == ["Expression", "UnionQuery", "Expression"]
    assert first.filters[1].set_op == "UNION" and second.filters[2] is not first.filters[2]
    assert q.filters[1] is set_filter and q.filters[2] is inner and len(q.filters) == 3
    sql = q.to_sql()
    assert sql.count("EXCEPT") == 1 and '"name"' in sql


@pytest.mark.parametrize(
    "set_op, names",
    [(union, ["Ann", "Bob", "Cy", "Dee"]), (except_, ["Ann", "Cy"]), (intersect, ["Dee"])],
    ids=["union", "except-keeps-the-left-operand", "intersect"],
)
def test_plain_columns_are_the_set_operation_rows(people, set_op, names):
    m, P = people
    qa, qb = _branches(m, P)
    q = m.where(set_op(qa, qb)).select(P.name)
    assert sorted(q.to_df()["name"]) == names
