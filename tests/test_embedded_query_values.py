"""A query used as a value, `x == q` (or another comparison): it holds when some row of q's first column stands in
that relation to x, on every road. q's rows are no variable of the reading query, so a value q gives twice keeps
the row once, and `not_(x == q)` asks that no row of q equals x, whatever else q holds (a missing value too).
A query standing as a value itself (a shown column, an operand) is the one value of its first column."""
import pytest

from dovra_duckdb import Integer, Model, concat, count, not_, union
from dovra_duckdb import max as dd_max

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


def _latest(m, p):
    return m.select(dd_max(p.born))


# A query standing as a value (a shown column, or an operand of one): the value of its first column, the same on
# every row, a missing one where it has no row.
VALUE_CASES = {
    "an-aggregate-shown": (lambda m, v, p: m.where(v.pid < 3).select(v.pid, _latest(m, p)), [(1, 1990), (2, 1990)]),
    "one-row-shown": (lambda m, v, p: m.where(v.pid < 3).select(v.pid, m.where(p.pid == 5).select(p.born)),
                      [(1, 1970), (2, 1970)]),
    "no-row-is-missing": (lambda m, v, p: m.where(v.pid < 3).select(v.pid, m.where(p.pid == 9).select(p.born)),
                          [(1, None), (2, None)]),
    "an-operand": (lambda m, v, p: m.where(v.pid < 3).select(v.pid, (_latest(m, p) - v.born).alias("gap")),
                   [(1, 10), (2, 0)]),
    "compared-with-a-shown-one": (lambda m, v, p: m.where(v.born < _latest(m, p)).select(v.pid, _latest(m, p)),
                                  [(1, 1990), (3, 1990), (5, 1990)]),
    "a-union-of-one-row": (lambda m, v, p: m.where(v.pid < 3).select(
        v.pid, union(m.where(p.pid == 2).select(p.born), m.where(p.pid == 9).select(p.born))), [(1, 1990), (2, 1990)]),
}


@pytest.mark.parametrize("name", list(VALUE_CASES))
def test_a_query_standing_as_a_value_gives_its_value_on_every_road(people, name):
    build, expected = VALUE_CASES[name]
    _, rows = roads(build(people, people.P.ref("v"), people.P.ref("p")))
    assert [tuple(None if v is None else int(v) for v in row) for row in rows] == expected


def test_a_query_of_several_rows_standing_as_a_value_is_refused(people):
    v, p = people.P.ref("v"), people.P.ref("p")
    with pytest.raises(Exception, match="More than one row"):
        people.where(v.pid < 3).select(v.pid, people.select(p.born)).to_df()
