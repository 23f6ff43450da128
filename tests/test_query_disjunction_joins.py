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


@pytest.fixture(scope="module")
def chains():
    """Employees with a department in a region, a mentor, and friends (many-valued); some links missing or dangling,
    some employees meeting both arms, some with several friends that meet an arm; numbers (an integer, a float) on
    each table, some missing."""
    m = dd.Model()
    Region = m.Concept("Region")
    Region.name = m.Property(f"{Region} has name {dd.String}")
    Region.size = m.Property(f"{Region} has size {dd.Integer:size}")
    Dept = m.Concept("Dept")
    Dept.region = m.Property(f"{Dept} lies in {Region}")
    Dept.budget = m.Property(f"{Dept} has budget {dd.Float:budget}")
    Emp = m.Concept("Emp")
    Emp.dept = m.Property(f"{Emp} works in {Dept}")
    Emp.mentor = m.Property(f"{Emp} is mentored by {Emp:mentor}")
    Emp.city = m.Property(f"{Emp} has city {dd.String}")
    Emp.age = m.Property(f"{Emp} has age {dd.Integer:age}")
    Emp.friend = m.Relationship(f"{Emp} is a friend of {Emp:friend}")
    m.con.execute("INSERT INTO region (id, name, size) VALUES ('1', 'north', 10), ('2', 'south', 200), "
                  "('3', NULL, NULL)")
    m.con.execute("INSERT INTO dept (id, region_id, budget) VALUES ('1', '1', 150.5), ('2', '2', 99.5), "
                  "('3', NULL, 300), ('4', 'gone', 500), ('5', '3', NULL)")
    m.con.execute(
        "INSERT INTO emp (id, dept_id, mentor_id, city, age) VALUES ('1', '1', '2', 'Oslo', 25), "
        "('2', '2', '1', 'Rome', 41), ('3', '3', NULL, 'Oslo', 33), ('4', '4', 'gone', 'Lima', 19), "
        "('5', NULL, '3', NULL, NULL), ('6', '5', '6', 'Oslo', 52), ('7', 'gone', '5', 'Rome', 28), "
        "('8', '1', '1', 'Lima', 60), ('9', NULL, NULL, NULL, NULL)")
    m.con.execute("INSERT INTO rel_emp_friend_emp (source_id, target_id) VALUES ('2', '1'), ('2', '3'), "
                  "('2', '6'), ('5', '4'), ('9', '1'), ('9', '3'), ('7', 'gone')")
    return m, Emp


ONE = ("LEFT JOIN dept d ON d.id = e.dept_id LEFT JOIN region r ON r.id = d.region_id "
       "LEFT JOIN emp mt ON mt.id = e.mentor_id LEFT JOIN dept md ON md.id = mt.dept_id "
       "LEFT JOIN region mr ON mr.id = md.region_id")
FRIEND_IN_OSLO = ("EXISTS (SELECT 1 FROM rel_emp_friend_emp f JOIN emp fe ON fe.id = f.target_id "
                  "WHERE f.source_id = e.id AND fe.city = 'Oslo')")
CHAIN_CASES = {
    "two chains of lookups": (
        lambda e: (e.dept.region.name == "north") | (e.mentor.city == "Oslo"),
        "r.name = 'north' OR mt.city = 'Oslo'"),
    "a chain beside a many-valued link": (
        lambda e: (e.friend.city == "Oslo") | (e.mentor.dept.region.name == "south"),
        f"{FRIEND_IN_OSLO} OR mr.name = 'south'"),
    "arms of conjunctions, one reading the row itself": (
        lambda e: ((e.dept.region.name == "north") & (e.city == "Lima")) | (e.mentor.city != "Rome"),
        "(r.name = 'north' AND e.city = 'Lima') OR mt.city <> 'Rome'"),
    "three arms, two on one chain": (
        lambda e: (e.dept.region.name == "north") | (e.dept.region.name == "south") | (e.mentor.city == "Oslo"),
        "r.name IN ('north', 'south') OR mt.city = 'Oslo'"),
}


def _assert_chains_tested(m, Emp, condition, joins, where):
    """The employees `condition` keeps on every road equal those the outer `joins` and `where` keep, and the chains
    each arm alone reads are tested, not outer-joined to every row."""
    e = Emp.ref("e")
    query = m.where(condition(e)).select(e.id)
    expected = sorted(r[0] for r in m.con.execute(f"SELECT e.id FROM emp e {joins} WHERE {where}").fetchall())
    assert sorted(query.to_df()["id"]) == expected
    assert sorted(r["id"] for r in query.to_dict()) == expected
    sql = query.to_sql()
    assert sorted(r[0] for r in m.con.execute(sql).fetchall()) == expected
    assert "LEFT JOIN" not in sql


@pytest.mark.parametrize("name", list(CHAIN_CASES))
def test_disjunction_across_chains(chains, name):
    # Each row once, whether one arm holds or both, and never a row whose chain is missing or dangling unless
    # another arm holds for it.
    m, Emp = chains
    condition, where = CHAIN_CASES[name]
    _assert_chains_tested(m, Emp, condition, ONE, where)


def test_disjunction_chain_read_elsewhere_keeps_its_join(chains):
    m, Emp = chains
    e = Emp.ref("e")
    query = m.where((e.dept.region.name == "north") | (e.mentor.city == "Oslo")).select(
        e.id, e.mentor.city.alias("mc"))
    expected = sorted(m.con.execute(
        f"SELECT e.id, mt.city FROM emp e {ONE} WHERE r.name = 'north' OR mt.city = 'Oslo'").fetchall(),
        key=repr)
    assert sorted(map(tuple, query.to_df().values.tolist()), key=repr) == expected
    assert sorted(m.con.execute(query.to_sql()).fetchall(), key=repr) == expected


MEASURE_CASES = {
    "numbers against numbers": (
        lambda e: (e.dept.budget > 120) | (e.mentor.age < 30),
        "d.budget > 120 OR mt.age < 30"),
    "a negative number and a fraction in a list": (
        lambda e: (e.dept.region.size > -1.5) | e.mentor.age.isin([41, 52]),
        "r.size > -1.5 OR mt.age IN (41, 52)"),
    "two number columns of one chain": (
        lambda e: (e.dept.region.size > e.dept.budget) | (e.mentor.age >= 60),
        "r.size > d.budget OR mt.age >= 60"),
}


@pytest.mark.parametrize("name", list(MEASURE_CASES))
def test_disjunction_of_number_tests_across_chains(chains, name):
    # Numbers compared with number columns cannot fail on the rows a chain misses: the chains are tested, not
    # outer-joined to every row, and the answer is the one the outer joins give.
    m, Emp = chains
    condition, where = MEASURE_CASES[name]
    _assert_chains_tested(m, Emp, condition, ONE, where)
