"""A grouped embedded query that a question reads twice is computed once, and the answer is the one SQL gives.

The second read may be the very same embedded query, or another over the same rows and groups that projects fewer
of the same columns under other aliases (the per-city totals, and in a subquery the largest of them). The compiled
text then groups the rows once; embedded queries that differ in their rows keep one grouping each.
"""
import pandas as pd
import pytest

import dovra_duckdb as dd
from dovra_duckdb import exists, union
from dovra_duckdb.std import aggregates as A


@pytest.fixture(scope="module")
def staff():
    m = dd.Model()
    Emp = m.Concept("Emp")
    Emp.salary = m.Property(f"{Emp} has salary {dd.Integer}")
    Emp.city = m.Property(f"{Emp} has city {dd.String}")
    m.con.execute("INSERT INTO emp (id, salary, city) VALUES ('1', 10, 'Oslo'), ('2', 20, 'Rome'), ('3', 30, 'Oslo'), "
                  "('4', 40, 'Rome'), ('5', 50, 'Oslo'), ('6', 60, 'Lima'), ('7', 5, NULL), ('8', 85, 'Lima')")
    return m, Emp


def _totals(m, e, *columns, low=0):
    """Per-city salary totals over employees paid more than `low`: the city first when `columns` asks for it."""
    total = A.sum(e.salary).per(e.city)
    return union(m.where(e.salary > low).select(*columns, total))


def _largest_city(m, Emp):
    # the largest total, read from a second embedded query that projects the total alone
    e, e2 = Emp.ref("e"), Emp.ref("e2")
    totals, top = _totals(m, e, e.city), _totals(m, e2)
    return m.where(totals[1] == A.max(top[0])).select(totals[0].alias("city"), totals[1].alias("total"))


def _above_average(m, Emp):
    # the same embedded query twice, under two variables
    e, e2 = Emp.ref("e"), Emp.ref("e2")
    totals, again = _totals(m, e, e.city), _totals(m, e2, e2.city)
    return m.where(totals[1] > A.avg(again[1])).select(totals[0].alias("city"), totals[1].alias("total"))


def _within_exists(m, Emp):
    # the same embedded query joined, and read again in a correlated EXISTS
    e, e2, e3 = Emp.ref("e"), Emp.ref("e2"), Emp.ref("e3")
    totals, again = _totals(m, e2, e2.city), _totals(m, e3, e3.city)
    return m.where(e.city == totals[0], exists(again[0]).where(again[0] == e.city, again[1] > 70)).select(
        e.salary.alias("salary"), totals[1].alias("total"))


def _largest_of_other_rows(m, Emp):
    # the largest total over other rows (salaries above 15): two groupings, neither a copy of the other
    e, e2 = Emp.ref("e"), Emp.ref("e2")
    totals, top = _totals(m, e, e.city), _totals(m, e2, low=15)
    return m.where(totals[1] < A.max(top[0])).select(totals[0].alias("city"), totals[1].alias("total"))


TOTALS = "SELECT city, sum(salary) AS total FROM emp WHERE salary > {low} GROUP BY city"


@pytest.mark.parametrize("build, groupings, expected", [
    (_largest_city, 1, f"WITH t AS ({TOTALS.format(low=0)}) SELECT * FROM t WHERE total = (SELECT max(total) FROM t)"),
    (_above_average, 1, f"WITH t AS ({TOTALS.format(low=0)}) SELECT * FROM t WHERE total > (SELECT avg(total) FROM t)"),
    (_within_exists, 1, f"WITH t AS ({TOTALS.format(low=0)}) SELECT e.salary, t.total FROM emp e JOIN t USING (city) "
                        "WHERE EXISTS (SELECT 1 FROM t AS u WHERE u.city = e.city AND u.total > 70)"),
    (_largest_of_other_rows, 2,
     f"SELECT * FROM ({TOTALS.format(low=0)}) WHERE total < (SELECT max(total) FROM ({TOTALS.format(low=15)}))"),
], ids=["fewer-columns", "same-query", "in-exists", "other-rows"])
def test_repeated_grouped_embedded_query_is_grouped_once(staff, build, groupings, expected):
    m, Emp = staff
    query = build(m, Emp)
    assert query.to_sql().upper().count("GROUP BY") == groupings
    df = query.to_df()
    got = sorted((tuple(None if pd.isna(v) else v for v in row) for row in df.itertuples(index=False)), key=str)
    assert got == sorted(m.con.execute(expected).fetchall(), key=str)
    assert got  # the case has rows to compare
