"""Disjunctions through a navigation: the arms share the navigation's one join, and the answer is the one SQL written
by hand over the same tables gives, also for the rows the navigation does not reach (an employee without a
department) and under a negation or a case chain, which keep their own quantification."""
import pytest

import dovra_duckdb as dd

from model_support import departments_and_employees


@pytest.fixture(scope="module")
def org():
    m, _, Emp = departments_and_employees(
        "('1', 'a'), ('2', 'b'), ('3', 'c'), ('4', NULL)",
        "('1', '1', 10, 'Oslo'), ('2', '1', 20, 'Rome'), ('3', '2', 30, 'Oslo'), ('4', '3', 40, 'Lima'), "
        "('5', NULL, 50, 'Lima'), ('6', '4', 60, 'Oslo'), ('7', 'gone', 70, 'Rome')")
    return m, Emp


def _ids(m, sql):
    return sorted(r[0] for r in m.con.execute(sql).fetchall())


CASES = {
    "two arms on the same navigation": (
        lambda e: (e.dept.name == "a") | (e.dept.name == "b"),
        "d.name IN ('a', 'b')", "inner"),
    "an arm without the navigation keeps the rows it does not reach": (
        lambda e: (e.dept.name == "a") | (e.salary > 45),
        "d.name = 'a' OR e.salary > 45", "shared"),
    "arms of conjunctions": (
        lambda e: ((e.dept.name == "a") & (e.salary > 15)) | ((e.dept.name == "c") & (e.city == "Lima")),
        "(d.name = 'a' AND e.salary > 15) OR (d.name = 'c' AND e.city = 'Lima')", "inner"),
    "a negated disjunction holds where the navigation reaches nothing": (
        lambda e: dd.not_((e.dept.name == "a") | (e.dept.name == "b")),
        "NOT coalesce(d.name IN ('a', 'b'), false)", "own"),
    "a negation shares the join the row needs anyway": (
        lambda e: (e.dept.name >= "a") & dd.not_(e.dept.name == "b"),
        "d.name >= 'a' AND NOT coalesce(d.name = 'b', false)", "inner, negated"),
    "a missing value fails its arm only": (
        lambda e: (e.dept.name != "a") | (e.city == "Oslo"),
        "d.name <> 'a' OR e.city = 'Oslo'", "shared"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_disjunction_through_a_navigation(org, name):
    m, Emp = org
    condition, where, joins = CASES[name]
    e = Emp.ref("e")
    query = m.where(condition(e)).select(e.id)
    expected = _ids(m, f"SELECT e.id FROM emp e LEFT JOIN dept d ON d.id = e.dept_id WHERE {where}")
    assert sorted(query.to_df()["id"]) == expected
    sql = query.to_sql()
    # A negation quantifies its own navigations; the arms of a disjunction share one join.
    assert sql.count('"dept"') == (2 if joins == "own" else 1)
    if joins.startswith("inner"):
        # Every row needs the department: the join is an inner one, without guards DuckDB cannot read through.
        assert "LEFT JOIN" not in sql and "IS NOT NULL" not in sql
        assert ("COALESCE" in sql) == joins.endswith("negated")


def test_case_chain_arms_through_a_navigation(org):
    m, Emp = org
    e = Emp.ref("e")
    band = m.where(e.dept.name == "a").select("x") | m.where(e.dept.name == "b").select("y") | "z"
    got = sorted(map(tuple, m.select(e.id, band.alias("band")).to_df().values.tolist()))
    expected = sorted(m.con.execute(
        "SELECT e.id, CASE WHEN d.name = 'a' THEN 'x' WHEN d.name = 'b' THEN 'y' ELSE 'z' END "
        "FROM emp e LEFT JOIN dept d ON d.id = e.dept_id").fetchall())
    assert got == expected
