"""Regressions that the query oracle's reports (several aggregates of different kinds per keys, aggregates compared,
reports cut by an aggregate, set operations of reports) found, each on a few real rows."""
import contextlib
import io

import pandas as pd
import pytest

import dovra_duckdb as dd
from dovra_duckdb import avg, count, max, min, sum


@pytest.fixture(scope="module")
def budgets():
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Dept = m.Concept("Dept", identify_by={"did": dd.Integer})
    Dept.budget = m.Property(f"{Dept} has {dd.Integer:budget}")
    Dept.title = m.Property(f"{Dept} has {dd.String:title}")
    Person = m.Concept("Person", identify_by={"pid": dd.Integer})
    Person.age = m.Property(f"{Person} has {dd.Integer:age}")
    Person.dept = m.Property(f"{Person} works in {Dept:dept}")
    m.con.execute("INSERT INTO dept (did, budget, title) VALUES (1, 8, 'a'), (2, 100, 'b')")
    # ann (30, dept a), bob (5, dept b), cy (40, no dept), dee (50, a dept that does not exist)
    m.con.execute("INSERT INTO person (pid, age, dept_id) VALUES (1, 30, 1), (2, 5, 2), (3, 40, NULL), (4, 50, 99)")
    return m, Person


def _rows(df):
    def plain(v):
        return None if pd.isna(v) else v.item() if hasattr(v, "item") else v
    return sorted((tuple(plain(v) for v in row) for row in df.itertuples(index=False, name=None)), key=repr)


def _sql_rows(m, q):
    return sorted((tuple(r) for r in m.con.execute(q.to_sql()).fetchall()), key=repr)


@pytest.mark.parametrize("shape, expected", [
    # Per row the chain is 30 (ann), 5 (bob), 0 (cy), 0 (dee): an arm whose condition misses its entity does not
    # hold, and the row takes the default, which the aggregate reads like any other value.
    ("avg per key", [(5, 5.0), (30, 30.0), (40, 0.0), (50, 0.0)]),
    ("avg", [(8.75,)]),
    ("count", [(4,)]),
    ("min", [(0,)]),
    # the arm's value navigates: cy and dee have no budget to show, so they take the default -1
    ("max of a navigated value", [(-1, 100)]),
    ("per a link", [(1, 30), (2, 5), (99, 0), (None, 0)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_case_chain_in_an_aggregate_gives_its_default_where_an_arm_misses_its_entity(budgets, shape, expected):
    m, Person = budgets

    def chain():
        return m.where(Person.dept.budget > 1).select(Person.age) | 0

    q = {
        "avg per key": lambda: m.select(Person.age, avg(chain()).per(Person.age)),
        "avg": lambda: m.select(avg(chain())),
        "count": lambda: m.select(count(chain())),
        "min": lambda: m.select(min(chain())),
        "max of a navigated value": lambda: m.select(
            min(m.where(Person.age > 0).select(Person.dept.budget) | -1),
            max(m.where(Person.age > 0).select(Person.dept.budget) | -1)),
        "per a link": lambda: m.select(Person.dept, sum(chain()).per(Person.dept)),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("shape, expected", [
    # only ann's budget is within her age: bob's dept is neither within his age nor titled after 'x'
    ("disjunction", [(8,)]),
    ("disjunction beside a value", [("b", 8)]),
    # everyone but ann (cy and dee reach no dept, so it is not 'a'): bob's 100 is the largest
    ("negation", [(100,)]),
    ("negated disjunction", [(100,)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_filter_under_a_disjunction_or_negation_restricts_an_aggregate_that_navigates(budgets, shape, expected):
    m, P = budgets
    from dovra_duckdb import not_
    q = {
        "disjunction": lambda: m.where((P.dept.budget <= P.age) | (P.dept.title > "x")).select(max(P.dept.budget)),
        "disjunction beside a value": lambda: m.where((P.dept.budget <= P.age) | (P.dept.title > "x")).select(
            "b", max(P.dept.budget)),
        "negation": lambda: m.where(not_(P.dept.title == "a")).select(max(P.dept.budget)),
        "negated disjunction": lambda: m.where(not_((P.dept.title == "a") | (P.dept.budget < 0))).select(
            max(P.dept.budget)),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("shape, expected", [
    ("named literal beside a count", [("a", 4)]),
    ("named literal beside a named count", [("a", 4)]),
    ("union of named literals", [("a", 4), ("b", 50)]),
    # a literal groups nothing: a count over no rows is one row, and a number is no column position
    ("named literal over no rows", [("b", 0)]),
    ("named number beside a count", [(3, 3)]),
    ("named number beside a count per age", [(3, 5, 1), (3, 30, 1), (3, 40, 1), (3, 50, 1)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_literal_shown_beside_an_aggregate_answers_on_every_road(budgets, shape, expected):
    # A named literal beside an aggregate is no grouping key: grouped by it, the SQL text answered no row over no
    # rows, read a number as a column position, and (where the count became a subquery of its own) listed the
    # literal as a distinct key, which DuckDB refuses.
    m, P = budgets
    from dovra_duckdb import alias
    q = {
        "named literal beside a count": lambda: m.select(alias("a", "x"), count(P)),
        "named literal beside a named count": lambda: m.select(alias("a", "c0"), alias(count(P), "c1")),
        "union of named literals": lambda: dd.union(
            m.select(alias("a", "c0"), alias(count(P), "c1")),
            m.where(P.age > 10).select(alias("b", "c0"), alias(max(P.age), "c1"))),
        "named literal over no rows": lambda: m.where(P.age > 100).select(alias("b", "c0"), count(P)),
        "named number beside a count": lambda: m.where(P.age > 10).select(alias(3, "c0"), count(P)),
        "named number beside a count per age": lambda: m.select(alias(3, "c0"), P.age, count(P).per(P.age)),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)
    if shape.startswith("union"):
        c = q.to_concept()
        assert _rows(m.select(*[getattr(c, n) for n in c.properties]).to_df()) == sorted(expected, key=repr)


@pytest.fixture(scope="module")
def tagged():
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Person = m.Concept("Person", identify_by={"pid": dd.Integer})
    Person.name = m.Property(f"{Person} has {dd.String:name}")
    Person.tag = m.Relationship(f"{Person} has tag {dd.String:tag}")
    m.con.execute("INSERT INTO person (pid, name) VALUES (1, 'ann'), (2, 'bob'), (3, 'bob'), (4, 'cy')")
    m.con.execute("INSERT INTO rel_person_tag (source_id, tag) VALUES (1, 'x'), (1, 'y'), (2, 'x'), (4, 'x'), "
                  "(4, 'y'), (4, 'z')")
    return m, Person


@pytest.mark.parametrize("shape, expected", [
    # per name: ann has 2 tags and is 1 person, bob 1 tag and 2 people, cy 3 tags and 1 person
    ("disjunction", [("bob", 2)]),
    ("disjunction of both", [("ann", 1), ("bob", 2), ("cy", 1)]),
    ("negation", [("cy", 1)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_count_of_many_values_per_key_under_a_disjunction_or_negation_is_the_groups(tagged, shape, expected):
    # The tags are the aggregate's own rows: the arm had quantified them as an EXISTS reading each person's key
    # beside the grouping, which DuckDB refuses.
    m, P = tagged
    from dovra_duckdb import not_
    tags, people = (lambda: count(P.tag).per(P.name)), (lambda: count(P).per(P.name))
    f = {
        "disjunction": lambda: (tags() <= 1) | (people() == 2),
        "disjunction of both": lambda: (tags() >= 2) | (people() == 2),
        "negation": lambda: not_(tags() <= 2),
    }[shape]()
    q = m.where(f).select(P.name, count(P).per(P.name))
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("shape, expected", [
    # the two bobs (one tag, none) and cy (3 tags): their tags do not repeat them for the other aggregates
    ("count beside count", [(4, 3)]),
    ("count beside names joined", [(4, len("bob,bob,cy"))]),
    ("largest beside rows", [("z", 3)]),
    ("count beside rows", [(4, 3)]),
    ("under a condition of its own", [("z", 3)]),
    # the filter keeps no one: nothing counted is 0, the largest missing
    ("over no rows", [(0, 0)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_an_ungrouped_aggregate_of_many_values_does_not_repeat_the_rows_of_the_others(tagged, shape, expected):
    # A filter keeps the query from being split into one subquery per aggregate: the tags had joined the query's
    # rows, so every other aggregate read each person once per tag.
    m, P = tagged
    from dovra_duckdb import string_join
    from dovra_duckdb.std.strings import length
    q = {
        "count beside count": lambda: m.where(P.name > "b").select(count(P.tag), count(P)),
        "count beside names joined": lambda: m.where(P.name > "b").select(count(P.tag),
                                                                          length(string_join(P.name))),
        "largest beside rows": lambda: m.where(P.name > "b").select(max(P.tag), count()),
        "count beside rows": lambda: m.where(P.name > "b").select(count(P.tag), count()),
        "under a condition of its own": lambda: m.where(P.name > "b").select(max(P.tag).where(P.name != "x"),
                                                                             count(P)),
        "over no rows": lambda: m.where(P.name > "z").select(count(P.tag), count(P)),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)
