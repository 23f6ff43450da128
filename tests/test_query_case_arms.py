"""Case chains (`where(...).select(v) | default`) over navigations and value bridges, on real rows and every road.

An arm's conditions and its value belong to the arm: a navigation its value reads that reaches nothing leaves the
value missing, so the row takes the next arm; a bridge its conditions test is tested for the row's entity, never
joined to the query's rows."""
import pytest

from dovra_duckdb import Float, Integer, Model, String, not_
from dovra_duckdb.loader import load_facts
from dovra_duckdb.std.aggregates import count

from test_query_answers import roads


@pytest.fixture(scope="module")
def staff():
    m = Model()
    Dept = m.Concept("Dept", identify_by={"did": Integer})
    Dept.dname = m.Property(f"{Dept} has {String:dname}")
    Emp = m.Concept("Emp", identify_by={"eid": Integer})
    Emp.sal = m.Property(f"{Emp} has {Float:sal}")
    Emp.dept = m.Property(f"{Emp} works in {Dept:dept}")
    Emp.boss = m.Property(f"{Emp} reports to {Emp:boss}")
    Emp.likes = m.Relationship(f"{Emp} likes {Emp}")
    Emp.skills = m.Relationship(f"{Emp} has skill {String:skill}")
    load_facts(m, [Dept.new(did=1, dname="Ops"), Dept.new(did=2, dname="Ops")])
    load_facts(m, [Emp.new(eid=1, sal=1.0, dept=Dept.lookup(did=1))])
    load_facts(m, [Emp.new(eid=2, sal=2.0, dept=Dept.lookup(did=1), boss=Emp.lookup(eid=1)),
                   Emp.new(eid=3, sal=4.0, dept=Dept.lookup(did=2), boss=Emp.lookup(eid=1))])
    load_facts(m, [Emp.likes(Emp.lookup(eid=1), Emp.lookup(eid=b)) for b in (2, 3)])
    m.con.execute("INSERT INTO rel_emp_skills VALUES (1, 'py'), (1, 'go'), (2, 'sql')")
    m.Emp = Emp
    return m


CASES = {
    # A navigation in an arm's value that reaches nothing: the value is missing and the next arm answers.
    "navigation-in-the-value": (
        lambda m, e: m.select(e.eid, m.where(e.sal > 0).select(e.boss.sal) | -1.0),
        [(1, -1.0), (2, 1.0), (3, 1.0)]),
    "two-step-navigation-in-the-value": (
        lambda m, e: m.select(e.eid, m.where(e.sal > 0).select(e.boss.dept.did) | -1),
        [(1, -1), (2, 1), (3, 1)]),
    "navigation-in-the-value-of-a-filtered-query": (
        lambda m, e: m.where(e.sal < 3).select(e.eid, m.where(e.sal > 0).select(e.boss.sal) | -1.0),
        [(1, -1.0), (2, 1.0)]),
    "navigation-in-the-conditions-and-the-value": (
        lambda m, e: m.select(e.eid, m.where(e.boss.sal > 0).select(e.boss.eid) | -1),
        [(1, -1), (2, 1), (3, 1)]),
    # The same navigation read outside the chain is the query's own: it keeps only the rows it reaches.
    "navigation-also-read-outside-the-chain": (
        lambda m, e: m.select(e.eid, e.boss.sal, m.where(e.sal > 0).select(e.boss.sal) | -1.0),
        [(2, 1.0, 1.0), (3, 1.0, 1.0)]),
    # Through a bridge the value has one row per value reached, or takes the next arm.
    "many-to-many-navigation-in-the-value": (
        lambda m, e: m.select(e.eid, m.where(e.sal > 0).select(e.likes.sal) | -1.0),
        [(1, 2.0), (1, 4.0), (2, -1.0), (3, -1.0)]),
    "value-bridge-in-the-value": (
        lambda m, e: m.select(e.eid, m.where(e.sal > 0).select(e.skills) | "none"),
        [(1, "go"), (1, "py"), (2, "sql"), (3, "none")]),
    # A value bridge tested in an arm's conditions: one row per employee, whatever their skills.
    "value-bridge-compared-in-the-conditions": (
        lambda m, e: m.select(e.eid, m.where(e.skills == "py").select("has py") | "none"),
        [(1, "has py"), (2, "none"), (3, "none")]),
    "value-bridge-called-in-the-conditions": (
        lambda m, e: m.select(e.eid, m.where(e.skills("py")).select("has py") | "none"),
        [(1, "has py"), (2, "none"), (3, "none")]),
    "value-bridge-negated-in-the-conditions": (
        lambda m, e: m.select(e.eid, m.where(not_(e.skills == "py")).select("no py") | "py"),
        [(1, "py"), (2, "no py"), (3, "no py")]),
    "value-bridge-in-the-second-arm": (
        lambda m, e: m.select(e.eid, m.where(e.sal > 3).select("rich") | m.where(e.skills == "sql").select("sql")
                              | "none"),
        [(1, "none"), (2, "sql"), (3, "rich")]),
    "navigation-chain-beside-a-count": (
        lambda m, e: m.select(e.dept.dname, m.where(e.boss.sal > 0).select(count(e)) | 0),
        [("Ops", 2)]),
}


@pytest.mark.parametrize("name", list(CASES))
def test_case_arm_answers_on_every_road(staff, name):
    build, expected = CASES[name]
    e = staff.Emp.ref("e")
    _, rows = roads(build(staff, e))
    assert rows == sorted(expected, key=repr)
