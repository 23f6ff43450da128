"""A query used as a value, `x == q` (or another comparison): it holds when some row of q's first column stands in
that relation to x, on every road. q's rows are no variable of the reading query, so a value q gives twice keeps
the row once, and `not_(x == q)` asks that no row of q equals x, whatever else q holds (a missing value too)."""
import pytest

from dovra_duckdb import Integer, Model, concat, count, not_

from test_query_answers import roads


@pytest.fixture(scope="module")
def people():
    m = Model()
    P = m.Concept("Person", identify_by={"pid": Integer})
    P.born = m.Property(f"{P} has born {Integer}")
    m.con.execute("INSERT INTO person (pid, born) VALUES (1, 1980), (2, 1990), (3, 1980), (4, NULL), (5, 1970)")
    m.P = P
    return m


def _before_5(m, p):
    """Years of persons 1-4: 1980 twice, 1990 and a missing one."""
    return m.where(p.pid < 5).select(p.born)


CASES = {
    "equal-to-a-year-given-twice": (lambda m, v, p: m.where(v.born == _before_5(m, p)).select(v.pid),
                                    [(1,), (2,), (3,)]),
    "query-on-the-left": (lambda m, v, p: m.where(_before_5(m, p) == v.born).select(v.pid), [(1,), (2,), (3,)]),
    "filtered-query": (lambda m, v, p: m.where(v.born == m.where(p.pid == 1).select(p.born)).select(v.pid),
                       [(1,), (3,)]),
    "some-row-differs": (lambda m, v, p: m.where(v.born != _before_5(m, p)).select(v.pid),
                         [(1,), (2,), (3,), (5,)]),
    "some-row-is-smaller": (lambda m, v, p: m.where(v.born > _before_5(m, p)).select(v.pid), [(2,)]),
    "some-row-is-larger": (lambda m, v, p: m.where(_before_5(m, p) > v.born).select(v.pid), [(1,), (3,), (5,)]),
    "no-row-equals": (lambda m, v, p: m.where(not_(v.born == _before_5(m, p))).select(v.pid), [(4,), (5,)]),
    "counted-once": (lambda m, v, p: m.where(v.born == _before_5(m, p)).select(count(v)), [(3,)]),
    "in-a-disjunction": (lambda m, v, p: m.where((v.born == m.where(p.pid == 2).select(p.born)) | (v.pid == 5))
                         .select(v.pid), [(2,), (5,)]),
    "a-concat-as-a-value": (
        lambda m, v, p: m.where(v.born == concat(m.where(p.pid == 1).select(p.born),
                                                 m.where(p.pid == 3).select(p.born))).select(v.pid),
        [(1,), (3,)]),
}


# The queries name the concept itself, as the reading query does: each is a query of its own all the same.
OWN_VARIABLE_CASES = {
    "the-concept-inside": (lambda m, P: m.where(P.born == m.where(P.pid == 1).select(P.born)).select(P.pid),
                           [(1,), (3,)]),
    "inside-a-query-inside": (
        lambda m, P: m.where(P.born == m.where(P.pid == m.where(P.born == 1980).select(P.pid))
                             .select((P.born + 10).alias("later"))).select(P.pid),
        [(2,)]),
}


@pytest.mark.parametrize("name", list(OWN_VARIABLE_CASES))
def test_a_query_naming_the_readers_concept_has_variables_of_its_own(people, name):
    build, expected = OWN_VARIABLE_CASES[name]
    _, rows = roads(build(people, people.P))
    assert rows == expected


@pytest.mark.parametrize("name", list(CASES))
def test_a_query_as_a_value_on_every_road(people, name):
    build, expected = CASES[name]
    _, rows = roads(build(people, people.P.ref("v"), people.P.ref("p")))
    assert rows == expected
