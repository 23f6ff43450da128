"""The query shape rewrites: each split answers its shape with the rows that the unsplit question means.

The unsplit statement is what the rewrite exists to avoid (it inflates or mis-cuts), so every expected answer is
computed on another road: SQL written by hand over the same tables, or each piece of the question asked alone.
"""
import pandas as pd
import pytest

import dovra_duckdb as dd
from dovra_duckdb import Parameter
from dovra_duckdb.query_aggregate_split import _params_referenced_in_sql, _per_key_signature
from dovra_duckdb.query_independent_aggregate_split import split_independent_scalar_aggregates
from dovra_duckdb.query_topk_aggregate_split import _collect_aggregates, split_topk_aggregate_query
from dovra_duckdb.query_topk_distinct_limit_split import raise_if_unrewritten_topk_distinct_limit
from dovra_duckdb.query_topk_distinct_split import split_topk_distinct_query
from dovra_duckdb.std import aggregates as A


@pytest.fixture(scope="module")
def org():
    m = dd.Model()
    Dept = m.Concept("Dept")
    Dept.name = m.Property(f"{Dept} has name {dd.String}")
    Emp = m.Concept("Emp")
    Emp.dept = m.Property(f"{Emp} works in {Dept}")
    Emp.salary = m.Property(f"{Emp} has salary {dd.Integer}")
    Emp.city = m.Property(f"{Emp} has city {dd.String}")
    Proj = m.Concept("Proj")
    Proj.dept = m.Property(f"{Proj} run by {Dept}")
    Proj.budget = m.Property(f"{Proj} has budget {dd.Integer}")
    m.con.execute("INSERT INTO dept (id, name) VALUES ('1', 'a'), ('2', 'b'), ('3', 'c')")
    m.con.execute("INSERT INTO emp (id, dept_id, salary, city) VALUES ('1', '1', 10, 'Oslo'), ('2', '1', 20, 'Rome'), "
                  "('3', '1', 30, 'Oslo'), ('4', '2', 40, 'Rome'), ('5', '2', 50, 'Oslo'), ('6', '3', 60, 'Lima')")
    m.con.execute("INSERT INTO proj (id, dept_id, budget) VALUES ('1', '1', 5), ('2', '1', 7), ('3', '3', 9)")
    return m, Dept, Emp, Proj


def _sql(m, sql):
    return m.con.execute(sql).fetchall()


def _rows(df):
    return sorted(tuple(None if pd.isna(v) else v for v in row) for row in df.itertuples(index=False))


# --- multi-reference aggregate split -------------------------------------------------------------------------------

def test_independent_counts_per_key_are_not_multiplied(org):
    m, Dept, Emp, Proj = org
    d, e, p = Dept.ref("d"), Emp.ref("e"), Proj.ref("p")
    df = m.where(e.dept == d, p.dept == d).select(
        dd.distinct(d.name.alias("dn"), A.count(e).per(d.name).alias("ne"), A.count(p).per(d.name).alias("np"))
    ).to_df()
    expected = _sql(m, "SELECT d.name, (SELECT count(*) FROM emp WHERE dept_id = d.id), "
                       "(SELECT count(*) FROM proj WHERE dept_id = d.id) FROM dept d")
    # Every department reaches one side at least; one missing from a side counts 0 there, as an integer.
    assert list(df.columns) == ["dn", "ne", "np"] and _rows(df) == sorted(expected)
    assert str(df["np"].dtype) == "int64"


def test_a_sum_missing_from_one_side_stays_an_integer_column(org):
    m, Dept, Emp, Proj = org
    d, e, p = Dept.ref("d"), Emp.ref("e"), Proj.ref("p")
    df = m.where(e.dept == d, p.dept == d).select(
        dd.distinct(d.name.alias("dn"), A.sum(e.salary).per(d.name).alias("s"), A.sum(p.budget).per(d.name).alias("b"))
    ).to_df()
    # Department b runs no project: its budget sum is missing, and the others keep their integers.
    assert [str(t) for t in df.dtypes[1:]] == ["int64", "Int64"]
    assert sorted(df.astype(object).where(df.notna(), None).itertuples(index=False, name=None)) == \
        [("a", 60, 12), ("b", 90, None), ("c", 60, 9)]


def test_split_keeps_unaliased_and_non_count_aggregates(org):
    m, Dept, Emp, Proj = org
    d, e, p = Dept.ref("d"), Emp.ref("e"), Proj.ref("p")
    q = m.where(e.dept == d, p.dept == d).select(
        d.name.alias("dn"), A.sum(e.salary).per(d.name), A.max(p.budget).per(d.name).alias("mb"),
        A.count(Emp.ref("everyone")).alias("total"),
    )
    df = q.to_df()
    # The stitched answer carries the names of the query's own statement.
    assert list(df.columns) == ["dn", "val", "mb", "total"] == [c[0] for c in m.con.execute(q.to_sql()).description]
    rows = {r[0]: r[1:] for r in _rows(df)}
    # A department without projects has no largest budget: missing, not 0.
    assert rows == {"a": (60, 7, 6), "b": (90, None, 6), "c": (60, 9, 6)}


def test_joined_subjects_decline(org):
    from dovra_duckdb.query_aggregate_split import split_multi_ref_aggregate_query

    m, Dept, Emp, Proj = org
    d, e, p = Dept.ref("d"), Emp.ref("e"), Proj.ref("p")
    joined = m.where(e.dept == d, p.dept == d, e.salary == p.budget).select(
        d.name, A.count(e).per(d.name).alias("ne"), A.count(p).per(d.name).alias("np"))
    same_subject = m.where(e.dept == d).select(d.name, A.count(e).per(d.name), A.sum(e.salary).per(d.name))
    other_keys = m.where(e.dept == d, p.dept == d).select(d.name, A.count(e).per(d.name), A.count(p).per(d))
    assert split_multi_ref_aggregate_query(joined) is None
    assert split_multi_ref_aggregate_query(same_subject) is None
    assert split_multi_ref_aggregate_query(other_keys) is None


def test_per_signatures(org):
    m, Dept, Emp, Proj = org
    Keyed = m.Concept("Keyed", identify_by={"code": dd.String})
    Keyed.other = m.Property(f"{Keyed} has other {dd.String}")
    assert _per_key_signature([Keyed]) == _per_key_signature([Keyed.code])
    assert _per_key_signature([Dept.name]) != _per_key_signature([Dept])
    assert _per_key_signature([Keyed.code, Dept]) != _per_key_signature([Dept, Keyed.code])


def test_parameters_go_only_to_the_sub_queries_that_use_them():
    sql = "SELECT a FROM t WHERE x = $lim AND y = '$other' AND z = $limit2"
    assert _params_referenced_in_sql(sql, {"lim": 1, "other": 2, "limit": 3}) == {"lim": 1}
    assert _params_referenced_in_sql(sql, {}) == {}


def test_split_with_parameters(org):
    m, Dept, Emp, Proj = org
    d, e, p = Dept.ref("d"), Emp.ref("e"), Proj.ref("p")
    df = m.where(e.dept == d, p.dept == d, e.salary > Parameter("low")).select(
        d.name.alias("dn"), A.count(e).per(d.name).alias("ne"), A.count(p).per(d.name).alias("np"),
    ).to_df(params={"low": 15, "unused": 1})
    assert {r[0]: r[1:] for r in _rows(df)} == {"a": (2, 2), "b": (2, 0), "c": (1, 1)}


# --- independent scalar aggregates ---------------------------------------------------------------------------------

def _salaries_and_budgets(m, Emp, Proj):
    e, p = Emp.ref("e"), Proj.ref("p")
    return dd.union(m.select(e.salary.alias("v")), m.select(p.budget.alias("v")))


def test_scalar_aggregates_beside_an_embedded_query(org):
    m, Dept, Emp, Proj = org
    u = _salaries_and_budgets(m, Emp, Proj)
    df = m.select(A.sum(u[0]).alias("s"), A.count(Dept.ref("dd")).alias("n")).to_df()
    total = _sql(m, "SELECT sum(v) FROM (SELECT salary AS v FROM emp UNION SELECT budget FROM proj)")[0][0]
    assert list(df.columns) == ["s", "n"] and _rows(df) == [(total, 3)]


def test_filter_on_the_embedded_query_is_repeated_in_each_piece(org):
    m, Dept, Emp, Proj = org
    u = _salaries_and_budgets(m, Emp, Proj)
    query = m.where(u[0] > 8).select(A.sum(u[0]).alias("s"), A.count(u).alias("n"))
    expected = _sql(m, "SELECT sum(v), count(*) FROM (SELECT salary AS v FROM emp UNION SELECT budget FROM proj) "
                       "WHERE v > 8")
    assert _rows(query.to_df()) == expected
    # The same filter beside a count of another source is a join, which the split leaves alone.
    assert split_independent_scalar_aggregates(
        m.where(u[0] > 8).select(A.sum(u[0]).alias("s"), A.count(Dept.ref("x")).alias("n"))) is None


def test_independent_split_names_and_declines(org):
    m, Dept, Emp, Proj = org
    u = _salaries_and_budgets(m, Emp, Proj)
    df = m.select(A.count(u).alias("a"), A.count(u).alias("a"), A.sum(u[0]).alias("a_1")).to_df()
    assert list(df.columns) == ["a", "a_1", "a_1_1"]
    e = Emp.ref("e")
    for query in (m.select(A.sum(u[0]).alias("s")),
                  m.select(A.sum(e.salary).alias("s"), A.count(e).alias("n")),
                  m.select(A.sum(u[0]).per(e.city).alias("s"), A.count(e).alias("n"))):
        assert split_independent_scalar_aggregates(query) is None
    marked = m.select(A.sum(u[0]).alias("s"), A.count(e).alias("n"))
    marked._independent_aggregate_split = True
    assert split_independent_scalar_aggregates(marked) is None


# --- top-k aggregate -----------------------------------------------------------------------------------------------

def test_aggregates_over_the_top_rows(org):
    m, Dept, Emp, Proj = org
    e = Emp.ref("e")
    query = m.where(A.top(3, A.desc(e.salary))).select(A.sum(e.salary).alias("s"), A.count().alias("n"),
                                                       (A.sum(e.salary) / A.count()).alias("mean"))
    expected = _sql(m, "SELECT sum(salary), count(*), sum(salary) / count(*) FROM "
                       "(SELECT salary FROM emp ORDER BY salary DESC LIMIT 3)")
    assert _rows(query.to_df()) == expected
    bottom = m.where(A.bottom(2, e.salary), e.city == "Oslo").select(A.count(e).alias("n"), A.max(e.salary).alias("x"))
    assert _rows(bottom.to_df()) == [(2, 30)]


def test_topk_aggregate_builds_one_column_per_expression_object(org):
    m, Dept, Emp, Proj = org
    e = Emp.ref("e")
    value = e.salary
    outer = split_topk_aggregate_query(m.where(A.top(2, A.desc(e.salary))).select(
        A.sum(value).alias("s"), A.avg(value).alias("a"), A.string_join(e.city, sep="/").alias("c")))
    ctes = outer._graph_ctes
    assert len(ctes) == 1 and next(iter(ctes)).startswith("topk_")
    concept = m._concepts[next(iter(ctes))]
    assert sorted(concept.properties) == ["lumo_topk_col_0", "lumo_topk_col_1"]
    assert outer.projections[2].expr._sep == "/"
    assert _rows(outer.to_df()) == [(110, 55.0, "Lima/Oslo")]


def test_topk_aggregate_declines(org):
    m, Dept, Emp, Proj = org
    e = Emp.ref("e")
    for query in (m.where(A.limit(2)).select(A.sum(e.salary)),
                  m.where(A.top(2, e.salary).per(e.city)).select(A.sum(e.salary)),
                  m.where(A.top(2, e.salary)).select(e.city, A.sum(e.salary)),
                  m.where(A.top(2, e.salary)).select(A.sum(e.salary).per(e.city)),
                  m.where(A.top(2, e.salary)).select(A.exists(e)),
                  m.where(A.top(2, e.salary)).select(dd.not_(A.count(e) > 1)),
                  m.where(A.top_distinct(2, e.salary)).select(A.sum(e.salary))):
        assert split_topk_aggregate_query(query) is None


def test_collect_aggregates_stops_at_an_aggregate():
    inner = A.count()
    outer = A.sum(A.count())
    found = []
    _collect_aggregates((outer + outer) * A.max(1).where(inner > 1), found)
    assert [id(a) for a in found[:2]] == [id(outer), id(outer)] and len(found) == 3
    assert all(a is not inner for a in found)


def test_rerunning_a_topk_query_reuses_its_concept(org):
    m, Dept, Emp, Proj = org
    e = Emp.ref("e")
    query = m.where(A.top(2, A.desc(e.salary))).select(A.sum(e.salary).alias("s"))
    query.to_df()
    before = set(m._concepts)
    for _ in range(3):
        assert _rows(query.to_df()) == [(110,)]
    assert set(m._concepts) == before


# --- top-k distinct ------------------------------------------------------------------------------------------------

def test_distinct_under_top_cuts_first(org):
    m, Dept, Emp, Proj = org
    e = Emp.ref("e")
    df = m.where(A.top(3, A.desc(e.salary))).select(dd.distinct(e.city)).to_df()
    expected = _sql(m, "SELECT DISTINCT city FROM (SELECT city FROM emp ORDER BY salary DESC LIMIT 3)")
    assert list(df.columns) == ["city"] and _rows(df) == sorted(expected)


def test_distinct_under_top_keeps_order_by_a_distinct_value(org):
    m, Dept, Emp, Proj = org
    e = Emp.ref("e")
    query = m.where(A.bottom(4, e.salary), e.city != "Lima").select(dd.distinct(e.salary.alias("pay")))
    outer = split_topk_distinct_query(query)
    (cut,) = outer.filters
    assert (cut.kind, cut.limit, cut.sort_keys[0].direction) == ("bottom", None, "DESC")
    df = query.to_df()
    assert list(df["pay"]) == [10, 20, 30, 40]


def test_topk_distinct_declines(org):
    m, Dept, Emp, Proj = org
    e, d = Emp.ref("e"), Dept.ref("d")
    for query in (m.where(A.top(2, e.salary), d.name == "a").select(dd.distinct(e.city)),
                  m.where(A.top(2, e.salary)).select(dd.distinct(A.count(e))),
                  m.where(A.top(2, e.salary)).select(dd.distinct(e.city), e.salary),
                  m.where(A.limit(2)).select(dd.distinct(e.city))):
        assert split_topk_distinct_query(query) is None


# --- top_distinct and bottom_distinct ------------------------------------------------------------------------------

def test_top_distinct_deduplicates_first(org):
    m, Dept, Emp, Proj = org
    m.con.execute("INSERT INTO emp (id, dept_id, salary, city) VALUES ('7', '3', 60, 'Lima')")
    try:
        e = Emp.ref("e")
        df = m.where(A.top_distinct(3, A.desc(e.salary))).select(dd.distinct(e.salary)).to_df()
        assert list(df["salary"]) == [60, 50, 40]
        cut_first = m.where(A.top(3, A.desc(e.salary))).select(dd.distinct(e.salary)).to_df()
        assert list(cut_first["salary"]) == [60, 50]
        low = m.where(A.bottom_distinct(Parameter("k"), e.salary), e.city == "Oslo").select(
            dd.distinct(e.salary.alias("s")))
        assert list(low.to_df(params={"k": 2})["s"]) == [10, 30]
    finally:
        m.con.execute("DELETE FROM emp WHERE id = '7'")


@pytest.mark.parametrize("build", [
    lambda m, e, d: m.where(A.top_distinct(2, A.desc(e.salary))).select(dd.distinct(e.city)),
    lambda m, e, d: m.where(A.top_distinct(2, e.salary).per(e.city)).select(dd.distinct(e.salary)),
    lambda m, e, d: m.where(A.bottom_distinct(2, e.salary)).select(e.salary),
    lambda m, e, d: m.where(A.top_distinct(2, e.salary), d.name == "a").select(dd.distinct(e.salary)),
], ids=["key-not-selected", "grouped", "not-distinct", "foreign-filter"])
def test_unrewritten_top_distinct_is_refused_on_every_road(org, build):
    m, Dept, Emp, Proj = org
    query = build(m, Emp.ref("e"), Dept.ref("d"))
    before = set(m._concepts)
    for run in (query.to_df, query.to_sql, lambda: query.to_df(params={})):
        with pytest.raises(ValueError, match="requires select\\(distinct\\(...\\)\\)"):
            run()
    assert set(m._concepts) == before


def test_guard_passes_ordinary_cuts(org):
    m, Dept, Emp, Proj = org
    e = Emp.ref("e")
    for cut in (A.top(1, e.salary), A.bottom(1, e.salary), A.limit(1), A.order_by(e.city)):
        assert raise_if_unrewritten_topk_distinct_limit(m.where(cut)) is None
