"""Answers of the query road checked on real rows: every road (to_df, to_dict and the SQL text of to_sql run as it
stands) gives the same rows under the same column names."""
import math

import pandas as pd
import pytest

from dovra_duckdb import (
    Float, Integer, Model, String, avg, avg_over, count, exists, not_, not_exists, sum, union,
)
from dovra_duckdb.loader import load_facts
from dovra_duckdb.std.aggregates import desc, order_by, rank, top


@pytest.fixture(scope="module")
def world():
    m = Model()
    P = m.Concept("Person", identify_by={"pid": Integer})
    P.name = m.Property(f"{P} has name {String}")
    P.age = m.Property(f"{P} has age {Integer}")
    P.knows = m.Relationship(f"{P} knows {P}")
    O = m.Concept("Order", identify_by={"oid": String})
    O.amount = m.Property(f"{O} has amount {Float}")
    O.buyer = m.Property(f"{O} placed by {P}")
    people = (("Ann", 41), ("Bob", 29), ("Cy", 35), ("Di", None))
    load_facts(m, [P.new(pid=i, name=n, age=a) for i, (n, a) in enumerate(people, 1)])
    load_facts(m, [P.knows(P.lookup(pid=a), P.lookup(pid=b)) for a, b in ((1, 2), (1, 3), (2, 3))])
    load_facts(m, [O.new(oid=o, amount=a, buyer=P.lookup(pid=b))
                   for o, a, b in (("o1", 120.0, 1), ("o2", 80.0, 1), ("o3", 200.0, 2))])
    m.P, m.O = P, O
    return m


def _plain(value):
    if value is None or value is pd.NA or (isinstance(value, float) and math.isnan(value)):
        return None
    return value.item() if hasattr(value, "item") else value


def roads(q, ordered=False):
    """(column names, rows) of every road; the rows sorted unless their order is part of the answer."""
    df = q.to_df()
    records = q.to_dict()
    q.model.use_cpp_compiler = False  # the road that compiles first and reads the answer back as JSON text
    try:
        read_back = q.to_df()
    finally:
        q.model.use_cpp_compiler = True
    cursor = q.model.con.execute(q.to_sql())
    sql_names = [d[0] for d in cursor.description]
    sql_rows = [tuple(_plain(v) for v in row) for row in cursor.fetchall()]
    df_rows = [tuple(_plain(v) for v in row) for row in df.itertuples(index=False, name=None)]
    dict_rows = [tuple(_plain(v) for v in r.values()) for r in records]
    keep = (lambda rows: rows) if ordered else (lambda rows: sorted(rows, key=repr))
    read_back_rows = [tuple(_plain(v) for v in row) for row in read_back.itertuples(index=False, name=None)]
    answers = {
        "to_df": (list(df.columns), keep(df_rows)),
        "read_back": (list(read_back.columns), keep(read_back_rows)),
        "to_dict": (list(records[0]) if records else list(df.columns), keep(dict_rows)),
        "to_sql": (sql_names, keep(sql_rows)),
    }
    assert answers["to_df"] == answers["to_dict"] == answers["read_back"] == answers["to_sql"], answers
    return answers["to_df"]


def _two_partners(m):
    P = m.P
    f1, f2 = P.ref("f1"), P.ref("f2")
    return m.where(P.knows(P, f1), P.knows(P, f2), f1.name < f2.name).select(P.name, f1.name, f2.name)


def _optional_order(m):
    P, O = m.P, m.O
    o = O.ref("o").optional()
    return m.where(o.buyer == P).select(P.name, count(o).per(P, P.name).alias("n"))


CASES = [
    ("two-memberships-of-one-relationship", _two_partners, False,
     (["person_name", "f1_name", "f2_name"], [("Ann", "Bob", "Cy")])),
    ("optional-reference-keeps-its-join-condition", _optional_order, False,
     (["name", "n"], [("Ann", 2), ("Bob", 1), ("Cy", 0), ("Di", 0)])),
    ("aggregate-of-another-reference-in-a-filter",
     lambda m: m.where(m.O.amount > avg(m.O.ref("o2").amount)).select(m.O.amount), False, (["amount"], [(200.0,)])),
    ("variable-only-under-a-negation-is-an-anti-join",
     lambda m: m.where(not_(m.P.knows(m.P, m.P.ref("z")))).select(m.P.name), False, (["name"], [("Cy",), ("Di",)])),
    ("variable-only-in-one-arm-of-a-disjunction-is-quantified-there",
     lambda m: m.where(m.P.knows(m.P, m.P.ref("z")) | (m.P.age > 40)).select(m.P.name), False,
     (["name"], [("Ann",), ("Bob",)])),
    ("variable-beside-a-negation-stays-joined",
     lambda m: (lambda z: m.where(not_(m.P.knows(m.P, z)), z.name == "Cy").select(m.P.name))(m.P.ref("z")), False,
     (["name"], [("Cy",), ("Di",)])),
    ("value-variable-of-a-property-call",
     lambda m: (lambda y: m.where(m.P.age(y)).select(m.P.name, y))(Integer.ref("y")), False,
     (["name", "y"], [("Ann", 41), ("Bob", 29), ("Cy", 35)])),
    ("value-variable-of-an-equality",
     lambda m: (lambda y: m.where(y == m.P.age, m.P.age < 40).select(y))(Integer.ref("y")), False,
     (["y"], [(29,), (35,)])),
    ("link-inside-exists",
     lambda m: (lambda z: m.where(exists(z).where(m.P.knows(m.P, z), z.age > 30)).select(m.P.name))(m.P.ref("z")),
     False, (["name"], [("Ann",), ("Bob",)])),
    ("link-inside-not-exists",
     lambda m: (lambda z: m.where(not_exists(z).where(m.P.knows(m.P, z), z.age > 30)).select(m.P.name))(
         m.P.ref("z")), False, (["name"], [("Cy",), ("Di",)])),
    ("link-from-the-subquery-variable-inside-exists",
     lambda m: (lambda z: m.where(exists(z).where(m.P.knows(z, m.P), z.age > 40)).select(m.P.name))(m.P.ref("z")),
     False, (["name"], [("Bob",), ("Cy",)])),
    ("link-beside-a-condition-under-a-negation",
     lambda m: (lambda z: m.where(not_(m.P.knows(m.P, z) & (z.age > 30))).select(m.P.name))(m.P.ref("z")),
     False, (["name"], [("Cy",), ("Di",)])),
    ("window-average-in-a-filter",
     lambda m: m.where(m.O.amount > avg_over(m.O.amount).per(m.O.buyer)).select(m.O.amount), False,
     (["amount"], [(120.0,)])),
    ("rank-in-a-filter-over-the-rows-the-plain-conditions-keep",
     lambda m: m.where(m.P.age > 30, rank(desc(m.P.age)) <= 1).select(m.P.name), False, (["name"], [("Ann",)])),
    ("aggregates-per-entity-over-the-same-rows",
     lambda m: (lambda o: m.select(m.P.name, sum(o.amount).per(m.P).where(o.buyer == m.P).alias("spent"),
                                   count(o).per(m.P).where(o.buyer == m.P).alias("n")))(m.O.ref("o")), False,
     (["name", "spent", "n"], [("Ann", 200.0, 2), ("Bob", 200.0, 1), ("Cy", None, 0), ("Di", None, 0)])),
    ("aggregates-per-entity-over-different-rows",
     lambda m: (lambda o: m.select(m.P.name, sum(o.amount).per(m.P).where(o.buyer == m.P, o.amount > 100).alias("big"),
                                   count(o).per(m.P).where(o.buyer == m.P).alias("n")))(m.O.ref("o")), False,
     (["name", "big", "n"], [("Ann", 120.0, 2), ("Bob", 200.0, 1), ("Cy", None, 0), ("Di", None, 0)])),
    ("bare-concept-is-its-key", lambda m: m.where(m.P.age > 30).select(m.P), False, (["pid"], [(1,), (3,)])),
    ("order-by-descending-puts-missing-first",
     lambda m: m.where(order_by(desc(m.P.age))).select(m.P.name, m.P.age), True,
     (["name", "age"], [("Di", None), ("Ann", 41), ("Cy", 35), ("Bob", 29)])),
    ("order-by-ascending-puts-missing-last",
     lambda m: m.where(order_by(m.P.age)).select(m.P.name), True, (["name"], [("Bob",), ("Cy",), ("Ann",), ("Di",)])),
    ("rank-descending-puts-missing-first",
     lambda m: m.select(m.P.name, rank(desc(m.P.age)).alias("r")), True,
     (["name", "r"], [("Di", 1), ("Ann", 2), ("Cy", 3), ("Bob", 4)])),
    ("top-k-descending-takes-missing-first",
     lambda m: m.where(top(2, desc(m.P.age))).select(m.P.name), True, (["name"], [("Di",), ("Ann",)])),
]


@pytest.mark.parametrize("build, ordered, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_every_road_gives_the_answer(world, build, ordered, expected):
    assert roads(build(world), ordered) == expected


@pytest.mark.parametrize("name", [c[0] for c in CASES if c[0].startswith("link-")])
def test_a_link_among_the_conditions_of_an_exists_joins_its_subquery(world, name):
    # The link is a join of the subquery whose rows need only exist, not a nested EXISTS of its own that reads two
    # query levels at once (which DuckDB runs as a nested loop).
    build = {c[0]: c[1] for c in CASES}[name]
    assert build(world).to_sql().count("EXISTS") == 1


@pytest.mark.parametrize("name, groupings", [
    ("aggregates-per-entity-over-the-same-rows", 1), ("aggregates-per-entity-over-different-rows", 2)])
def test_aggregates_per_entity_over_the_same_rows_share_one_grouped_read(world, name, groupings):
    # One grouped select per set of rows and keys, joined to the entity's rows, which its unique key keeps apart
    # without a DISTINCT.
    sql = {c[0]: c[1] for c in CASES}[name](world).to_sql()
    assert sql.count("GROUP BY") == groupings and "DISTINCT" not in sql


def test_a_top_k_per_partition_beside_a_condition_on_a_window_is_refused(world):
    m = world
    q = m.where(m.O.amount > avg_over(m.O.amount).per(m.O.buyer), top(1, m.O.amount).per(m.O.buyer)).select(m.O.oid)
    with pytest.raises(Exception, match="lumo: a top-k per partition beside a condition on a window function"):
        q.to_df()


@pytest.mark.parametrize("build, columns", [
    (lambda m, t: m.where(m.P.pid > t).select(m.P), ["pid"]),
    (lambda m, t: m.where(m.P.pid > t).select(m.P.name, m.P), ["name", "pid"]),
    (lambda m, t: (lambda y: m.where(m.P.age(y), m.P.pid > t).select(m.P.name, y))(Integer.ref("y")), ["name", "y"]),
    (lambda m, t: m.where(m.P.pid > t).select(m.P.name, rank(desc(m.P.age))), ["name", "rank_1"]),
], ids=["concept", "concept-beside-a-member", "value-variable", "rank"])
def test_columns_do_not_depend_on_whether_rows_came_back(world, build, columns):
    m = world
    for threshold in (0, 99):
        assert list(build(m, threshold).to_df().columns) == columns
        m.use_cpp_compiler = False  # the road that reads the answer back as JSON text
        try:
            assert list(build(m, threshold).to_df().columns) == columns
        finally:
            m.use_cpp_compiler = True


@pytest.mark.parametrize("build, expected", [
    (lambda m, n: m.where(m.O.buyer == m.P, order_by(desc(n))).select(m.P.name, n.alias("n")),
     [("Ann", 2), ("Bob", 1)]),
    (lambda m, n: m.where(m.O.buyer == m.P, top(1, n)).select(m.P.name, n), [("Ann", 2)]),
    (lambda m, n: (lambda a: m.where(m.O.buyer == m.P, top(1, a)).select(m.P.name, a.alias("a")))(
        sum(m.O.amount).per(m.P) / n), [("Bob", 200.0)]),
], ids=["order-by", "top-k", "top-k-by-a-quotient"])
def test_a_projected_sort_aggregate_orders_the_answer_once(world, build, expected):
    m = world
    q = build(m, count(m.O).per(m.P))
    for _ in range(2):  # the compile, then the kept plan
        df = q.to_df()
        assert len(df.columns) == 2 and df.columns[0] == "name"
        assert [tuple(_plain(v) for v in row) for row in df.itertuples(index=False, name=None)] == expected
    assert [tuple(r.values()) for r in q.to_dict()] == expected


def test_to_dict_gives_pandas_missing_value(world):
    m = world
    records = m.where(m.P.name == "Di").select(m.P.name, m.P.age).to_dict()
    assert records == [{"name": "Di", "age": pd.NA}] and records[0]["age"] is pd.NA
    u = union(m.where(m.P.name == "Di").select(m.P.age.alias("a")))
    assert u.to_dict()[0]["a"] is pd.NA


def test_set_operation_concept_reads_its_own_rows(world):
    m, P = world, world.P
    u = union(m.where(P.age > 30).select(P.name), m.where(P.name == "Bob").select(P.name))
    assert sorted(m.where(P.name == u[0]).select(P.name).to_df()["name"]) == ["Ann", "Bob", "Cy"]
    concept = u.to_concept()  # the concept the filter made, with its columns named by position
    assert roads(m.select(concept.col_0)) == (["col_0"], [("Ann",), ("Bob",), ("Cy",)])
    assert roads(m.where(concept.col_0 < "B").select(concept.col_0.alias("v"))) == (["v"], [("Ann",)])
    named = union(m.where(P.age > 30).select(P.name.alias("n"), P.age.alias("a")),
                  m.where(P.name == "Bob").select(P.name.alias("n"), P.age.alias("a"))).to_concept()
    assert roads(m.select(named.n, named.a)) == (["n", "a"], [("Ann", 41), ("Bob", 29), ("Cy", 35)])


def test_read_back_road_names_columns_as_a_full_answer_does(world):
    # A lone unaliased expression keeps DuckDB's own name, which only the statement itself can tell.
    m = world
    build = lambda t: m.where(m.P.pid > t).select(m.P.pid + 1)  # noqa: E731
    m.use_cpp_compiler = False
    try:
        full, empty = build(0).to_df(), build(99).to_df()
    finally:
        m.use_cpp_compiler = True
    assert len(full) and empty.empty and list(empty.columns) == list(full.columns)


def test_set_operation_concept_keeps_its_names_after_a_filter_used_it(world):
    # The filter's extraction names the columns by position; the caller's concept keeps the members' names.
    m, P = world, world.P
    u = union(m.where(P.age > 40).select(P.name.alias("n"), P.pid.alias("k")),
              m.where(P.name == "Bob").select(P.name.alias("n"), P.pid.alias("k")))
    assert sorted(m.where(P.name == u[0]).select(P.pid).to_df()["pid"]) == [1, 2]
    concept = u.to_concept()
    assert sorted(concept.properties) == ["k", "n"] and u.to_concept() is concept
    assert roads(m.select(concept.n, concept.k)) == (["n", "k"], [("Ann", 1), ("Bob", 2)])
    assert roads(m.where(concept.k == P.pid).select(P.age)) == (["age"], [(29,), (41,)])
