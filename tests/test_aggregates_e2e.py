"""Aggregates, top-k, windows and partition pruning, run end to end through a model and the lumo extension."""
import pandas as pd
import pytest

import dovra_duckdb as dd
from dovra_duckdb.expression import DistinctExpression
from dovra_duckdb.expression import NegatedExpression
from dovra_duckdb.std import aggregates as A


@pytest.fixture(scope="module")
def store():
    m = dd.Model()
    Shop = m.Concept("Shop")
    Shop.name = m.Property(f"{Shop} has name {dd.String}")
    Sale = m.Concept("Sale", partition_by="year", partitions={"old": (None, 2000), "new": (2000, None)})
    Sale.year = m.Property(f"{Sale} has year {dd.Integer}")
    Sale.amt = m.Property(f"{Sale} has amt {dd.Integer}")
    Sale.tag = m.Property(f"{Sale} has tag {dd.String}")
    Sale.shop = m.Property(f"{Sale} sold at {Shop}")
    m.con.execute("INSERT INTO shop (id, name) VALUES ('1', 'a'), ('2', 'b'), ('3', 'c')")
    m.con.execute(
        "INSERT INTO sale (id, year, amt, tag, shop_id) VALUES "
        "('1', 1990, 10, 'x', '1'), ('2', 2000, 20, 'y', '1'), ('3', 2010, 30, 'x', '2'), ('4', 2020, 5, NULL, '2')"
    )
    return m, Shop, Sale


def _rows(query):
    return [tuple(r) for r in query.to_df().itertuples(index=False)]


CASES = [
    ("count-per-shop",
     lambda m, H, S, s, h: m.where(s.shop == h).select(h.name, A.count(s).per(h.name).alias("n")),
     [("a", 2), ("b", 2)]),
    ("per-builder-sum",
     lambda m, H, S, s, h: m.where(s.amt > 0).select(s.tag, A.per(s.tag).sum(s.amt).alias("t")),
     [("x", 40), ("y", 20), (None, 5)]),
    ("scalar-beside-grouped",
     lambda m, H, S, s, h: m.select(s.tag, A.sum(s.amt).per(s.tag).alias("t"), A.count(S.ref("all")).alias("n")),
     [("x", 40, 4), ("y", 20, 4), (None, 5, 4)]),
    ("string-join-separator",
     lambda m, H, S, s, h: m.select(A.string_join(h.name, sep=";").alias("names")), [("a;b;c",)]),
    ("median-and-max",
     lambda m, H, S, s, h: m.select(A.median(s.amt).alias("md"), A.max(s.amt).alias("mx")), [(15.0, 30)]),
    ("exists",
     lambda m, H, S, s, h: m.where(A.exists(s).where(s.shop == h)).select(h.name), [("a",), ("b",)]),
    ("not-exists",
     lambda m, H, S, s, h: m.where(A.not_exists(s).where(s.shop == h)).select(h.name), [("c",)]),
    ("uncorrelated-exists",
     lambda m, H, S, s, h: m.where(A.exists(s).where(s.amt > 25)).select(h.name), [("a",), ("b",), ("c",)]),
    ("uncorrelated-exists-without-rows",
     lambda m, H, S, s, h: m.where(A.exists(s).where(s.amt > 100)).select(h.name), []),
    ("exists-per-correlates",
     lambda m, H, S, s, h: m.where(A.exists(s).per(h).where(s.shop == h)).select(h.name), [("a",), ("b",)]),
    ("count-with-own-filter-keeps-empty-groups",
     lambda m, H, S, s, h: m.select(h.name, A.count(s).per(h).where(s.shop == h).alias("n")),
     [("a", 2), ("b", 2), ("c", 0)]),
    ("rollup-with-grouping",
     lambda m, H, S, s, h: m.select(s.tag, A.sum(s.amt).alias("t"), A.grouping(s.tag).alias("g")).rollup(s.tag),
     [(None, 65, 1), (None, 5, 0), ("x", 40, 0), ("y", 20, 0)]),
    ("statistical-aggregates",
     lambda m, H, S, s, h: m.select(A.product(s.amt).alias("p"), A.var_pop(s.amt).alias("v"),
                                    A.approx_count_distinct(s.tag).alias("d"), A.mode(s.tag).alias("mo")),
     [(30000, 92.1875, 2, "x")]),
    ("aggregate-filter-is-having",
     lambda m, H, S, s, h: m.where(s.shop == h, A.count(s).per(h.name) >= 2, s.amt > 5).select(h.name),
     [("a",)]),
    ("count-with-default",
     lambda m, H, S, s, h: m.select(h.name, (A.count(s).per(h.name).where(s.shop == h) | 0).alias("n")),
     [("a", 2), ("b", 2), ("c", 0)]),
    ("count-distinct",
     lambda m, H, S, s, h: m.select(A.count(DistinctExpression([s.tag])).alias("d")), [(2,)]),
    ("ratio-of-aggregates",
     lambda m, H, S, s, h: m.select((A.sum(s.amt) / A.count(s)).alias("mean")), [(16.25,)]),
    ("rank-over-aggregate",
     lambda m, H, S, s, h: m.where(s.shop == h).select(
         h.name, A.sum(s.amt).per(h.name).alias("t"), A.rank(A.desc(A.sum(s.amt).per(h.name))).alias("r")),
     [("a", 30, 2), ("b", 35, 1)]),
    ("top-over-aggregate",
     lambda m, H, S, s, h: m.where(s.shop == h, A.top(1, A.sum(s.amt).per(h.name))).select(
         h.name, A.sum(s.amt).per(h.name).alias("t")),
     [("b", 35)]),
    ("top-k",
     lambda m, H, S, s, h: m.where(A.top(2, A.desc(s.amt))).select(s.amt), [(30,), (20,)]),
    ("bare-key-top-is-descending",
     lambda m, H, S, s, h: m.where(A.top(1, s.amt)).select(s.amt), [(30,)]),
    ("bottom-k",
     lambda m, H, S, s, h: m.where(A.bottom(2, s.amt)).select(s.amt), [(5,), (10,)]),
    ("order-by",
     lambda m, H, S, s, h: m.where(A.order_by(A.desc(s.year))).select(s.year), [(2020,), (2010,), (2000,), (1990,)]),
    ("grouped-top",
     lambda m, H, S, s, h: m.where(s.shop == h, A.top(1, A.desc(s.amt)).per(h.name)).select(h.name, s.amt),
     [("a", 20), ("b", 30)]),
    ("rank-per-partition",
     lambda m, H, S, s, h: m.where(A.order_by(s.year)).select(
         s.year, A.rank(A.desc(s.amt)).per(s.shop).alias("r")),
     [(1990, 2), (2000, 1), (2010, 1), (2020, 2)]),
    ("running-sum-and-max",
     lambda m, H, S, s, h: m.where(A.order_by(s.year)).select(
         s.year, A.cumsum_asc(s.amt, s.year).alias("c"), A.cummax_asc(s.amt, s.year).alias("cm")),
     [(1990, 10, 10), (2000, 30, 20), (2010, 60, 30), (2020, 65, 30)]),
    ("window-aggregates",
     lambda m, H, S, s, h: m.where(A.order_by(s.year)).select(
         s.year, A.sum_over(s.amt).per(s.shop).alias("t"), A.count_over().alias("n")),
     [(1990, 30, 4), (2000, 30, 4), (2010, 35, 4), (2020, 35, 4)]),
    ("lag-lead",
     lambda m, H, S, s, h: m.where(A.order_by(s.year)).select(
         s.year, A.lag(s.amt, s.year).alias("prev"), A.lead(s.amt, s.year, offset=2, default=0).alias("nx")),
     [(1990, None, 30), (2000, 10, 5), (2010, 20, 0), (2020, 30, 0)]),
    ("value-windows",
     lambda m, H, S, s, h: m.where(A.order_by(s.year)).select(
         s.year, A.first_value(s.amt, s.year).per(s.shop).alias("f"), A.nth_value(s.amt, 2, s.year).alias("n2"),
         A.last_value(s.amt, s.year).alias("l")),
     [(1990, 10, 20, 5), (2000, 10, 20, 5), (2010, 30, 20, 5), (2020, 30, 20, 5)]),
    ("row-number",
     lambda m, H, S, s, h: m.where(A.order_by(s.year)).select(s.year, A.row_number(A.desc(s.year)).alias("rn")),
     [(1990, 4), (2000, 3), (2010, 2), (2020, 1)]),
]


@pytest.mark.parametrize("build, rows", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_rows(store, build, rows):
    m, Shop, Sale = store
    got = _rows(build(m, Shop, Sale, Sale.ref("s"), Shop.ref("h")))
    ordered = any(word in build.__code__.co_names for word in ("order_by", "top", "bottom"))
    if not ordered:
        got, rows = sorted(got, key=repr), sorted(rows, key=repr)
    assert [tuple(_plain(v) for v in r) for r in got] == rows


def _plain(value):
    if value is None or value is pd.NA or value != value:  # NaN, or NA from a nullable column
        return None
    if isinstance(value, float) and value.is_integer():
        return int(value)
    return value.item() if hasattr(value, "item") else value


PRUNED = [
    ("range-filter-keeps-its-rows", lambda s: [s.year >= 2010], [30, 5], False),
    ("straddling-range", lambda s: [s.year > 1995], [20, 30, 5], False),
    ("strict-negation-at-the-bound", lambda s: [s.year >= 2000, NegatedExpression(s.year > 2000)], [20], False),
    ("contradicting-bounds", lambda s: [s.year > 2010, s.year < 1995], [], True),
]


@pytest.mark.parametrize("filters, amounts, contradiction", [p[1:] for p in PRUNED], ids=[p[0] for p in PRUNED])
def test_partition_pruning_keeps_the_right_rows(store, filters, amounts, contradiction):
    m, Shop, Sale = store
    s = Sale.ref("s")
    query = m.where(*filters(s)).select(s.amt)
    assert sorted(_rows(query)) == [(a,) for a in sorted(amounts)]
    assert m.con.execute("SELECT lumo_last_compile_was_contradiction()").fetchone()[0] is contradiction


def test_parameter_limits(store):
    m, Shop, Sale = store
    s, h = Sale.ref("s"), Shop.ref("h")
    ungrouped = m.where(A.top(dd.Parameter("k"), s.amt)).select(s.amt)
    assert [r[0] for r in ungrouped.to_df(params={"k": 2}).itertuples(index=False)] == [30, 20]
    grouped = m.where(s.shop == h, A.top(dd.Parameter("k"), s.amt).per(h.name)).select(h.name, s.amt)
    assert sorted(tuple(r) for r in grouped.to_df(params={"k": 1}).itertuples(index=False)) == [("a", 20), ("b", 30)]


def test_aggregate_over_a_value_variable_bound_by_a_valued_relationship():
    m = dd.Model()
    Person = m.Concept("Person")
    Movie = m.Concept("Movie")
    Movie.title = m.Property(f"{Movie} has title {dd.String}")
    Person.rates = m.Relationship(f"{Person} rates {Movie} with {dd.Integer:score}")
    m.con.execute("INSERT INTO person (id) VALUES ('1'), ('2')")
    m.con.execute("INSERT INTO movie (id, title) VALUES ('m1', 'x'), ('m2', 'y')")
    m.con.execute("INSERT INTO rel_person_rates_movie VALUES ('1', 'm1', 4), ('2', 'm1', 2), ('1', 'm2', 5)")
    p, mv, v = Person.ref("p"), Movie.ref("m"), dd.Integer.ref("v")
    query = m.where(Person.properties["rates"](p, mv, v)).select(mv.title, A.avg(v).per(mv.title).alias("a"))
    assert sorted(tuple(r) for r in query.to_df().itertuples(index=False)) == [("x", 3.0), ("y", 5.0)]
