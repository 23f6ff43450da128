"""Set-operation queries read by other queries, on every road: a column reference `u[i]` stands for column i of the
combined rows, which the reading query ranges over like any variable's rows (a value the rows hold twice gives two
bindings, as a second person born that year does); and a member's filter keeps SQL's three-valued logic, so a row
whose tested value is missing passes neither a comparison nor its opposite."""
import pytest

from dovra_duckdb import Integer, Model, String, concat, except_, intersect, union
from dovra_duckdb.std.strings import startswith

from test_query_answers import roads


@pytest.fixture(scope="module")
def people():
    m = Model()
    P = m.Concept("Person", identify_by={"pid": Integer})
    P.born = m.Property(f"{P} has born {Integer}")
    P.status = m.Property(f"{P} has status {String}")
    m.con.execute("INSERT INTO person (pid, born, status) VALUES "
                  "(1, 1980, 'Active'), (2, 1990, NULL), (3, 1980, 'Busy'), (4, NULL, 'Away')")
    m.P = P
    return m


def _not_a(m, p):
    return m.where(True != startswith(p.status, "A")).select(p.pid)


CASES = {
    # The combined rows are bindings: a year a concat holds twice binds each person born then twice.
    "filter-by-a-concat-column": (
        lambda m, v, p: m.where(v.born == concat(m.where(p.born > 1985).select(p.born),
                                                 m.where(p.born < 1985).select(p.born))[0]).select(v.pid),
        [(1,), (1,), (2,), (3,), (3,)]),
    "filter-by-a-union-column": (
        lambda m, v, p: m.where(v.born == union(m.where(p.born > 1985).select(p.born),
                                                m.where(p.born < 1985).select(p.born))[0]).select(v.pid),
        [(1,), (2,), (3,)]),
    "filter-by-the-first-of-two-union-columns": (
        lambda m, v, p: m.where(v.born == union(m.select(p.born, p.pid))[0]).select(v.pid),
        [(1,), (1,), (2,), (3,), (3,)]),
    # A missing status passes neither `TRUE != startswith(...)` nor its opposite, in a member as at the top.
    "three-valued-filter-at-the-top": (lambda m, v, p: _not_a(m, p), [(3,)]),
    "three-valued-filter-in-a-union-member": (
        lambda m, v, p: union(_not_a(m, p), m.where(p.pid == 4).select(p.pid)), [(3,), (4,)]),
    "three-valued-filter-in-a-concat-member": (
        lambda m, v, p: concat(m.where(p.pid == 99).select(p.pid), _not_a(m, p)), [(3,)]),
    "three-valued-filter-in-an-intersect-member": (
        lambda m, v, p: intersect(m.select(p.pid), _not_a(m, p)), [(3,)]),
    "three-valued-filter-in-an-except-member": (
        lambda m, v, p: except_(m.select(p.pid), _not_a(m, p)), [(1,), (2,), (4,)]),
    "three-valued-filter-in-a-member-read-as-a-filter": (
        lambda m, v, p: m.where(v.pid == union(_not_a(m, p))[0]).select(v.pid), [(3,)]),
}


@pytest.mark.parametrize("name", list(CASES))
def test_set_operations_read_by_queries_on_every_road(people, name):
    build, expected = CASES[name]
    _, rows = roads(build(people, people.P.ref("v"), people.P.ref("p")))
    assert rows == expected
