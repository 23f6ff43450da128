"""Per-group aggregates over whole groups (avg_over(...).per(...) and the like) beside each row of joined tables, in a
filter or a projection: the query joins each row to the aggregate grouped by the group's keys instead of computing a
window, NULL keys forming a group of their own as a window's partition does. Over one table, or over rows that
plain conditions thin first, the window stays; a window that stays (a rank) keeps the comparisons after it. Each
expected answer is SQL written by hand with windows over the same tables."""
import pytest

from dovra_duckdb import avg_over, count_over, desc, max_over, rank, row_number, sum_over

from model_support import departments_and_employees
from test_query_answers import roads


@pytest.fixture(scope="module")
def org():
    return departments_and_employees(
        "('1', 'a'), ('2', 'b'), ('3', 'c')",
        "('1', '1', 10, 'Oslo'), ('2', '1', 20, 'Rome'), ('3', '1', 60, 'Oslo'), ('4', '2', 40, 'Rome'), "
        "('5', '2', 50, 'Oslo'), ('6', '3', 30, 'Oslo'), ('7', '3', 60, 'Rome'), ('8', NULL, 90, 'Oslo'), "
        "('9', '2', NULL, 'Oslo'), ('10', '3', 70, NULL), ('11', '1', 85, NULL)")


# name: (query, hand-written SQL, whether a window is left in the query's SQL)
CASES = {
    # The employees without a city are a group of their own: 70 and 85 average 77.5.
    "at or above the average of the group, NULL keys together": (
        lambda m, e: m.where(e.salary >= avg_over(e.salary).per(e.city)).select(e.id, e.dept.name),
        "SELECT e.id, d.name FROM emp e JOIN dept d ON d.id = e.dept_id "
        "QUALIFY e.salary >= avg(e.salary) OVER (PARTITION BY e.city)", False),
    "two keys, shown": (
        lambda m, e: m.select(e.id, e.dept.name, sum_over(e.salary).per(e.dept, e.city).alias("s"),
                              count_over(e).per(e.dept, e.city).alias("n")),
        "SELECT e.id, d.name, sum(salary) OVER (PARTITION BY dept_id, city), "
        "count(*) OVER (PARTITION BY dept_id, city) FROM emp e JOIN dept d ON d.id = e.dept_id", False),
    "groups by a navigated value, two groupings": (
        lambda m, e: m.where(e.salary * 2 > max_over(e.salary).per(e.dept.name)).select(
            e.id, avg_over(e.salary).per(e.city).alias("a")),
        "SELECT e.id, avg(e.salary) OVER (PARTITION BY e.city) FROM emp e JOIN dept d ON d.id = e.dept_id "
        "QUALIFY e.salary * 2 > max(e.salary) OVER (PARTITION BY d.name)", False),
    "over the rows a plain condition leaves": (
        lambda m, e: m.where(e.salary > 10).select(e.id, e.dept.name, sum_over(e.salary).per(e.city).alias("s")),
        "SELECT e.id, d.name, sum(salary) OVER (PARTITION BY city) FROM emp e JOIN dept d ON d.id = e.dept_id "
        "WHERE salary > 10", True),
    "over one table": (
        lambda m, e: m.where(e.salary >= avg_over(e.salary).per(e.dept)).select(e.id, e.salary),
        "SELECT id, salary FROM emp QUALIFY salary >= avg(salary) OVER (PARTITION BY dept_id)", True),
}


@pytest.mark.parametrize("name", list(CASES))
def test_per_group_aggregates_beside_each_row(org, name):
    m, Dept, Emp = org
    build, sql, window_left = CASES[name]
    query = build(m, Emp.ref("e"))
    _, rows = roads(query)
    assert rows == sorted(m.con.execute(sql).fetchall(), key=repr)
    assert (" OVER (" in query.to_sql()) == window_left, query.to_sql()


def test_a_rank_beside_it_stays_a_window_over_the_rows_before_the_comparison(org):
    m, Dept, Emp = org
    e = Emp.ref("e")
    query = m.where(e.salary > avg_over(e.salary).per(e.city)).select(
        e.id, e.dept.name, rank(desc(e.salary)).per(e.city).alias("r"))
    got = sorted(tuple(r) for r in query.to_df().itertuples(index=False, name=None))
    assert got == sorted(m.con.execute(query.to_sql()).fetchall())
    assert got == sorted(m.con.execute(
        "SELECT e.id, d.name, rank() OVER (PARTITION BY city ORDER BY salary DESC NULLS FIRST) FROM emp e "
        "JOIN dept d ON d.id = e.dept_id QUALIFY salary > avg(salary) OVER (PARTITION BY city)").fetchall())
    assert " OVER (" in query.to_sql() and "JOIN (SELECT" in query.to_sql()


# name: (query, expected rows in the answer's order)
RANKED = {
    "a rank per group after a comparison with the group's average, joined": (
        lambda m, e: m.where(e.salary > avg_over(e.salary).per(e.city)).select(
            e.id, e.dept.name, rank(desc(e.salary)).per(e.city).alias("r")),
        [("3", "a", 2), ("5", "b", 3), ("7", "c", 1), ("11", "a", 1)]),
    "a rank per group after a comparison with the group's average": (
        lambda m, e: m.where(e.salary > avg_over(e.salary).per(e.city)).select(
            e.id, e.salary, rank(desc(e.salary)).per(e.city).alias("r")),
        [("8", 90, 2), ("3", 60, 3), ("5", 50, 4), ("7", 60, 1), ("11", 85, 1)]),
    "a rank per group after a comparison with another group's average": (
        lambda m, e: m.where(e.salary >= avg_over(e.salary).per(e.dept)).select(
            e.id, e.city, rank(e.salary).per(e.city).alias("r")),
        [("5", "Oslo", 3), ("3", "Oslo", 4), ("8", "Oslo", 5), ("7", "Rome", 3), ("10", None, 1), ("11", None, 2)]),
    "row numbers per group, no comparison": (
        lambda m, e: m.where(e.salary > 15).select(e.id, e.salary, row_number(e.salary, e.id).per(e.city).alias("r")),
        [("6", 30, 1), ("5", 50, 2), ("3", 60, 3), ("8", 90, 4), ("2", 20, 1), ("4", 40, 2), ("7", 60, 3),
         ("10", 70, 1), ("11", 85, 2)]),
}


@pytest.mark.parametrize("name", list(RANKED))
def test_every_road_ranks_and_orders_as_the_statement_does(org, name):
    # The road that reads the answer back as JSON text gives the statement's own ranks, taken over the rows before
    # the comparison, and its order: partition by partition, as to_df and the shown SQL give them.
    m, Dept, Emp = org
    build, expected = RANKED[name]
    _, rows = roads(build(m, Emp.ref("e")), ordered=True)
    assert rows == expected
