"""A grouped embedded query joined on all its keys, or an ungrouped one (one row of aggregates): read as the
aggregate of each row's own group, or as one value, where that gives the same rows, joined where it would not. Every
expected answer is SQL written by hand over the same tables."""
import pytest

from dovra_duckdb import avg, count, max, min, sum, union

from model_support import departments_and_employees
from test_query_answers import roads


@pytest.fixture(scope="module")
def org():
    return departments_and_employees(
        "('1', 'a'), ('2', 'b'), ('3', 'empty')",
        "('1', '1', 10, NULL), ('2', '1', 20, NULL), ('3', '1', 60, NULL), ('4', '2', 40, NULL), "
        "('5', '2', 50, NULL), ('6', NULL, 70, NULL), ('7', '2', NULL, NULL)")


def _ids(df):
    return sorted(df.iloc[:, 0])


def _hand(m, sql):
    return sorted(r[0] for r in m.con.execute(sql).fetchall())


def _per_dept(m, Emp, agg):
    e2 = Emp.ref("e2")
    return union(m.select(e2.dept, agg(e2.salary).per(e2.dept)))


CASES = {
    # Read as each row's own aggregate: the comparison is a condition the row must meet.
    "above the average of the department": (
        lambda m, Dept, Emp, e, d: (lambda g: m.where(g[0] == e.dept, e.salary > g[1]).select(e.id))(
            _per_dept(m, Emp, avg)),
        "SELECT e.id FROM emp e WHERE e.salary > (SELECT avg(salary) FROM emp x WHERE x.dept_id = e.dept_id)",
        True),
    "a department's total against a share of it, with the member's own condition": (
        lambda m, Dept, Emp, e, d: (lambda g: m.where(g[0] == d, d.name != "b", 100 > 0.5 * g[1]).select(d.name))(
            (lambda e2: union(m.where(e2.salary > 15).select(e2.dept, sum(e2.salary).per(e2.dept))))(
                Emp.ref("e2"))),
        "SELECT d.name FROM dept d WHERE d.name <> 'b' AND 100 > 0.5 * (SELECT sum(salary) FROM emp x "
        "WHERE x.dept_id = d.id AND x.salary > 15)",
        True),
    # Kept as a join: the value is selected, counted, read in a disjunction, or the member reads the outer row.
    "the value selected": (
        lambda m, Dept, Emp, e, d: (lambda g: m.where(g[0] == d).select(d.name, g[1].alias("top")))(
            _per_dept(m, Emp, max)),
        "SELECT d.name FROM dept d JOIN (SELECT dept_id, max(salary) FROM emp GROUP BY dept_id) g ON g.dept_id = d.id",
        False),
    "a count, which is 0 for a department without employees": (
        lambda m, Dept, Emp, e, d: (lambda g: m.where(g[0] == d, g[1] >= 0).select(d.name))(
            _per_dept(m, Emp, count)),
        "SELECT d.name FROM dept d JOIN (SELECT dept_id, count(salary) c FROM emp GROUP BY dept_id) g "
        "ON g.dept_id = d.id WHERE g.c >= 0",
        False),
    "the value in one arm of a disjunction": (
        lambda m, Dept, Emp, e, d: (lambda g: m.where(g[0] == d, (g[1] > 100) | (d.name == "a")).select(d.name))(
            _per_dept(m, Emp, sum)),
        "SELECT d.name FROM dept d JOIN (SELECT dept_id, sum(salary) s FROM emp GROUP BY dept_id) g "
        "ON g.dept_id = d.id WHERE g.s > 100 OR d.name = 'a'",
        False),
}


@pytest.mark.parametrize("name", list(CASES))
def test_grouped_embedded_query_joined_on_its_keys(org, name):
    m, Dept, Emp = org
    build, sql, correlated = CASES[name]
    query = build(m, Dept, Emp, Emp.ref("e"), Dept.ref("d"))
    assert _ids(query.to_df()) == _hand(m, sql)
    assert ("union_" not in query.to_sql()) == correlated


def test_member_reading_the_outer_rows_variable_stays_a_join(org):
    m, Dept, Emp = org
    e = Emp.ref("e")
    # The member groups the query's own variable: each row meets its own department's total through the join.
    totals = union(m.select(e.dept, sum(e.salary).per(e.dept)))
    query = m.where(totals[0] == e.dept, e.salary * 2 > totals[1]).select(e.id)
    expected = _hand(m, "SELECT e.id FROM emp e JOIN (SELECT dept_id, sum(salary) s FROM emp GROUP BY dept_id) g "
                        "ON g.dept_id = e.dept_id WHERE e.salary * 2 > g.s")
    assert _ids(query.to_df()) == expected
    assert "union_" in query.to_sql()


def _overall(m, Emp, agg):
    e2 = Emp.ref("e2")
    return union(m.select(agg(e2.salary)))


UNGROUPED = {
    # Read as one value: every read is a comparison the row must meet.
    "above the average of all": (
        lambda m, Dept, Emp, e, d: (lambda g: m.where(e.salary > g[0]).select(e.id))(_overall(m, Emp, avg)),
        "SELECT id FROM emp WHERE salary > (SELECT avg(salary) FROM emp)", True),
    "two values of one row, under the member's own condition, in a grouped query": (
        lambda m, Dept, Emp, e, d: (lambda g: m.where(e.salary >= g[0], e.salary * 3 < g[1]).select(
            e.city, count(e).per(e.city).alias("n")))(
            (lambda e2: union(m.where(e2.city == "Oslo").select(min(e2.salary), sum(e2.salary))))(Emp.ref("e2"))),
        "SELECT city, count(*) FROM emp WHERE salary >= (SELECT min(salary) FROM emp WHERE city = 'Oslo') "
        "AND salary * 3 < (SELECT sum(salary) FROM emp WHERE city = 'Oslo') GROUP BY city", True),
    "a count over no rows is 0": (
        lambda m, Dept, Emp, e, d: (lambda g: m.where(e.salary > g[0]).select(e.id))(
            (lambda e2: union(m.where(e2.city == "Nowhere").select(count(e2))))(Emp.ref("e2"))),
        "SELECT id FROM emp WHERE salary > 0", True),
    "an average over no rows is missing": (
        lambda m, Dept, Emp, e, d: (lambda g: m.where(e.salary > g[0]).select(e.id))(
            (lambda e2: union(m.where(e2.city == "Nowhere").select(avg(e2.salary))))(Emp.ref("e2"))),
        "SELECT id FROM emp WHERE salary > (SELECT avg(salary) FROM emp WHERE city = 'Nowhere')", True),
    # Kept as a join: the value is selected beside the rows.
    "the value selected": (
        lambda m, Dept, Emp, e, d: (lambda g: m.where(e.salary > g[0]).select(e.id, g[0].alias("average")))(
            _overall(m, Emp, avg)),
        "SELECT id, (SELECT avg(salary) FROM emp) FROM emp WHERE salary > (SELECT avg(salary) FROM emp)", False),
}


@pytest.mark.parametrize("name", list(UNGROUPED))
def test_ungrouped_embedded_query_read_as_one_value(org, name):
    m, Dept, Emp = org
    build, sql, as_value = UNGROUPED[name]
    query = build(m, Dept, Emp, Emp.ref("e"), Dept.ref("d"))
    _, rows = roads(query)
    assert rows == sorted(m.con.execute(sql).fetchall(), key=repr)
    assert ("union_" not in query.to_sql()) == as_value


def test_ungrouped_member_reading_the_outer_rows_variable_stays_a_join(org):
    m, Dept, Emp = org
    e = Emp.ref("e")
    average = union(m.where(e.city == "Oslo").select(avg(e.salary)))
    query = m.where(e.salary > average[0]).select(e.id)
    _, rows = roads(query)
    assert rows == sorted(m.con.execute("SELECT id FROM emp WHERE salary > (SELECT avg(salary) FROM emp "
                                        "WHERE city = 'Oslo')").fetchall(), key=repr)
    assert "union_" in query.to_sql()
