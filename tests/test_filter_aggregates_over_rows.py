"""An ungrouped query that shows rows and compares them, in its filters, with aggregates without `.per()`: each
row its plain conditions let through is compared with the aggregate over all of those rows (the department whose
total is the largest, the employees above the average), on every road. Each expected answer is also SQL written by
hand over the same tables."""
import pytest

from dovra_duckdb import asc, avg, count, desc, max, min, sum, top, union

from model_support import departments_and_employees
from test_query_answers import roads


@pytest.fixture(scope="module")
def org():
    return departments_and_employees(
        "('1', 'a'), ('2', 'b'), ('3', 'c')",
        "('1', '1', 10, 'Oslo'), ('2', '1', 20, 'Rome'), ('3', '1', 60, 'Oslo'), ('4', '2', 40, 'Rome'), "
        "('5', '2', 50, 'Oslo'), ('6', '3', 30, 'Oslo'), ('7', '3', 60, 'Rome'), ('8', NULL, 90, 'Oslo'), "
        "('9', '2', NULL, 'Oslo')")


def _totals(m, Emp):
    e2 = Emp.ref("e2")
    return union(m.where(e2.salary > 10).select(e2.dept, sum(e2.salary).per(e2.dept)))


CASES = {
    # One embedded query read twice: its rows, and the largest of its values.
    "the department of the largest total": (
        lambda m, Dept, Emp, e, d: (lambda t: m.where(t[0] == d, t[1] == max(t[1])).select(
            d.name, t[1].alias("total")))(_totals(m, Emp)),
        "WITH t AS (SELECT dept_id, sum(salary) s FROM emp WHERE salary > 10 GROUP BY dept_id) "
        "SELECT d.name, t.s FROM dept d JOIN t ON t.dept_id = d.id WHERE t.s = (SELECT max(s) FROM t "
        "JOIN dept x ON x.id = t.dept_id)"),
    "the totals below the largest, without joining": (
        lambda m, Dept, Emp, e, d: (lambda t: m.where(t[1] < max(t[1])).select(t[1].alias("total")))(_totals(m, Emp)),
        "WITH t AS (SELECT dept_id, sum(salary) s FROM emp WHERE salary > 10 GROUP BY dept_id) "
        "SELECT s FROM t WHERE s < (SELECT max(s) FROM t)"),
    "the largest salary": (
        lambda m, Dept, Emp, e, d: m.where(e.salary == max(e.salary)).select(e.id),
        "SELECT id FROM emp WHERE salary = (SELECT max(salary) FROM emp)"),
    "above the average of the rows the plain conditions leave": (
        lambda m, Dept, Emp, e, d: m.where(e.city == "Oslo", e.salary > avg(e.salary)).select(e.id, e.salary),
        "SELECT id, salary FROM emp WHERE city = 'Oslo' AND salary > (SELECT avg(salary) FROM emp "
        "WHERE city = 'Oslo')"),
    "the aggregate's own condition": (
        lambda m, Dept, Emp, e, d: m.where(e.salary <= min(e.salary).where(e.city == "Rome")).select(e.id),
        "SELECT id FROM emp WHERE salary <= (SELECT min(salary) FROM emp WHERE city = 'Rome')"),
    "a count of the rows": (
        lambda m, Dept, Emp, e, d: m.where(e.dept == d, d.name == "b", count(e) == 3).select(e.id),
        "SELECT e.id FROM emp e JOIN dept d ON d.id = e.dept_id WHERE d.name = 'b'"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_rows_compared_with_the_aggregate_over_all_of_them(org, name):
    m, Dept, Emp = org
    build, sql = CASES[name]
    _, rows = roads(build(m, Dept, Emp, Emp.ref("e"), Dept.ref("d")))
    assert rows == sorted(m.con.execute(sql).fetchall(), key=repr)


def test_a_cut_keeps_the_first_rows_that_meet_the_aggregate(org):
    m, Dept, Emp = org
    e = Emp.ref("e")
    # The two largest salaries below the largest: the cut comes after the comparison.
    query = m.where(e.salary < max(e.salary), top(2, desc(e.salary), asc(e.id))).select(e.id, e.salary)
    _, rows = roads(query, ordered=True)
    assert rows == [("3", 60), ("7", 60)]
