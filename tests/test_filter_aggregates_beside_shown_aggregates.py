"""A query that shows aggregates and compares its rows, in its filters, with aggregates without `.per()`: each
filter's aggregate is one value over the rows the plain conditions let through (not over those another such filter
keeps), the filter keeps the rows it holds for, and the shown aggregates fold those rows, on every road. Each
expected answer is also SQL written by hand over the same tables."""
import pytest

from dovra_duckdb import avg, count, max, min, sum

from test_filter_aggregates_over_rows import org  # noqa: F401  (the fixture: departments and their employees)
from test_query_answers import roads


CASES = {
    "how many earn the largest salary": (
        lambda m, e, d: m.where(e.salary == max(e.salary)).select(count(e)),
        "SELECT count(*) FROM emp WHERE salary = (SELECT max(salary) FROM emp)"),
    "above the average of the rows the plain conditions leave": (
        lambda m, e, d: m.where(e.city == "Oslo", e.salary > avg(e.salary)).select(count(e), sum(e.salary)),
        "SELECT count(*), sum(salary) FROM emp WHERE city = 'Oslo' AND salary > (SELECT avg(salary) FROM emp "
        "WHERE city = 'Oslo')"),
    "each filter's aggregate over the rows before the others": (
        lambda m, e, d: m.where(e.salary < max(e.salary), e.salary >= avg(e.salary)).select(count(e), min(e.salary)),
        "SELECT count(*), min(salary) FROM emp WHERE salary < (SELECT max(salary) FROM emp) "
        "AND salary >= (SELECT avg(salary) FROM emp)"),
    "a count of the rows beside a comparison with one": (
        lambda m, e, d: m.where(e.salary == max(e.salary), count(e) == 9).select(count(e)),
        "SELECT count(*) FROM emp WHERE salary = (SELECT max(salary) FROM emp) AND (SELECT count(*) FROM emp) = 9"),
    "the largest among the joined rows": (
        lambda m, e, d: m.where(e.dept == d, e.salary == max(e.salary)).select(count(e), max(d.name)),
        "SELECT count(*), max(d.name) FROM emp e JOIN dept d ON d.id = e.dept_id "
        "WHERE e.salary = (SELECT max(x.salary) FROM emp x JOIN dept y ON y.id = x.dept_id)"),
    "the aggregate's own condition": (
        lambda m, e, d: m.where(e.salary <= min(e.salary).where(e.city == "Rome")).select(count(e), sum(e.salary)),
        "SELECT count(*), sum(salary) FROM emp WHERE salary <= (SELECT min(salary) FROM emp WHERE city = 'Rome')"),
    "an aggregate within arithmetic": (
        lambda m, e, d: m.where(e.salary * count(e) > 300).select(sum(e.salary)),
        "SELECT sum(salary) FROM emp WHERE salary * (SELECT count(*) FROM emp) > 300"),
    "no row kept still counts": (
        lambda m, e, d: m.where(e.salary > max(e.salary)).select(count(e)),
        "SELECT count(*) FROM emp WHERE salary > (SELECT max(salary) FROM emp)"),
    "grouped shown aggregates": (
        lambda m, e, d: m.where(e.city == "Oslo", e.salary < max(e.salary)).select(e.dept, count(e).per(e.dept)),
        "SELECT dept_id, count(*) FROM emp WHERE city = 'Oslo' AND salary < (SELECT max(salary) FROM emp "
        "WHERE city = 'Oslo') GROUP BY dept_id"),
    "grouped, each filter's aggregate over the rows before the others": (
        lambda m, e, d: m.where(e.salary < max(e.salary), e.salary >= avg(e.salary)).select(
            e.dept, count(e).per(e.dept)),
        "SELECT dept_id, count(*) FROM emp WHERE salary < (SELECT max(salary) FROM emp) "
        "AND salary >= (SELECT avg(salary) FROM emp) GROUP BY dept_id"),
    "grouped, the filter's aggregate per the same keys": (
        lambda m, e, d: m.where(e.salary >= max(e.salary).per(e.dept)).select(e.dept, count(e).per(e.dept)),
        "SELECT dept_id, count(*) FROM emp e WHERE salary >= (SELECT max(salary) FROM emp x "
        "WHERE x.dept_id IS NOT DISTINCT FROM e.dept_id) GROUP BY dept_id"),
    "grouped, the filter's aggregate per other keys": (
        lambda m, e, d: m.where(e.salary >= max(e.salary).per(e.city)).select(e.dept, count(e).per(e.dept)),
        "SELECT dept_id, count(*) FROM emp e WHERE salary >= (SELECT max(salary) FROM emp x WHERE x.city = e.city) "
        "GROUP BY dept_id"),
    "grouped, a group's count beside a comparison of rows": (
        lambda m, e, d: m.where(count(e).per(e.dept) > 2, e.salary > avg(e.salary)).select(
            e.dept, count(e).per(e.dept)),
        "SELECT dept_id, count(*) FROM emp e WHERE (SELECT count(*) FROM emp x WHERE x.dept_id = e.dept_id) > 2 "
        "AND salary > (SELECT avg(salary) FROM emp) GROUP BY dept_id"),
    "rolled up": (
        lambda m, e, d: m.where(e.salary < max(e.salary)).select(e.dept, count(e)).rollup(e.dept),
        "SELECT dept_id, count(*) FROM emp WHERE salary < (SELECT max(salary) FROM emp) GROUP BY ROLLUP (dept_id)"),
    "an aggregate of the groups' counts": (
        lambda m, e, d: m.where(e.salary > avg(count(e).per(e.dept))).select(count(e)),
        "SELECT count(*) FROM emp WHERE salary > (SELECT avg(n) FROM (SELECT count(*) n FROM emp GROUP BY dept_id))"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_shown_aggregates_fold_the_rows_a_filter_aggregate_keeps(org, name):  # noqa: F811
    m, Dept, Emp = org
    build, sql = CASES[name]
    _, rows = roads(build(m, Emp.ref("e"), Dept.ref("d")))
    assert rows == sorted(m.con.execute(sql).fetchall(), key=repr)
