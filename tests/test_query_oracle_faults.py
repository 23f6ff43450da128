"""Regressions found by the reference evaluator of tests/query_oracle, each on a few real rows."""
import contextlib
import io

import pandas as pd
import pytest

import dovra_duckdb as dd
from dovra_duckdb import avg, count, desc, distinct, max, rank


@pytest.fixture(scope="module")
def people():
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Dept = m.Concept("Dept", identify_by={"did": dd.Integer})
    Dept.budget = m.Property(f"{Dept} has {dd.Integer:budget}")
    Dept.title = m.Property(f"{Dept} has {dd.String:title}")
    Dept.open = m.Property(f"{Dept} is open {dd.Boolean:open}")
    Person = m.Concept("Person", identify_by={"pid": dd.Integer})
    Person.name = m.Property(f"{Person} has {dd.String:name}")
    Person.age = m.Property(f"{Person} has {dd.Integer:age}")
    Person.score = m.Property(f"{Person} has {dd.Float:score}")
    Person.dept = m.Property(f"{Person} works in {Dept:dept}")
    m.con.execute("INSERT INTO dept (did, budget, title, open) VALUES (1, 8, 'Ops', NULL), (2, NULL, NULL, TRUE)")
    m.con.execute("INSERT INTO person (pid, name, age, score, dept_id) VALUES "
                  "(1, 'ann', 3, 1.5, 1), (2, 'bob', NULL, NULL, 1), (3, 'cy', 5, 2.0, NULL)")
    return m, Dept, Person


def _rows(df):
    return sorted((tuple(None if pd.isna(v) else v for v in row) for row in df.itertuples(index=False, name=None)),
                  key=repr)


def _sql_rows(m, q):
    return sorted((tuple(r) for r in m.con.execute(q.to_sql()).fetchall()), key=repr)


@pytest.mark.parametrize("shape, expected", [
    ("plain", [(0,), (6,), (10,)]),
    ("distinct", [(0,), (6,), (10,)]),
    ("float", [(0.0,), (0.0,), (0.0,)]),
    ("ranked", [("ann", 6), ("bob", 0), ("cy", 10)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_default_after_arithmetic_is_a_default_not_a_disjunction(people, shape, expected):
    m, _, Person = people
    doubled = (Person.age * 2) | 0
    q = {
        "plain": lambda: m.select(doubled),
        "distinct": lambda: m.select(distinct(doubled)),
        "float": lambda: m.select((Person.score - Person.score) | 0.0),
        "ranked": lambda: m.select(Person.name, doubled, rank(desc(Person.age))),
    }[shape]()
    if shape == "ranked":
        assert sorted((row[:2] for row in _rows(q.to_df())), key=repr) == sorted(expected, key=repr)
        return
    expected = sorted(expected, key=repr)
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("shape, expected", [
    ("beside max", (3, 2.0)),
    ("max first", (2.0, 3)),
    ("beside count of the concept", (3, 3)),
    ("filtered", (2, 2.0)),
], ids=lambda v: v if isinstance(v, str) else "")
def test_count_without_argument_counts_the_rows_the_other_aggregates_read(people, shape, expected):
    m, _, Person = people
    q = {
        "beside max": lambda: m.select(count(), max(Person.score)),
        "max first": lambda: m.select(max(Person.score), count()),
        "beside count of the concept": lambda: m.select(count(), count(Person)),
        "filtered": lambda: m.where(Person.age > 0).select(count(), max(Person.score)),
    }[shape]()
    assert _rows(q.to_df()) == [expected]
    assert _sql_rows(m, q) == [expected]


@pytest.mark.parametrize("shape, expected", [
    ("not in", [("cy",)]),
    ("not startswith", [("cy",)]),
    ("not equal", [("cy",)]),
    ("in or name", [("ann",), ("bob",), ("cy",)]),
    ("startswith or name", [("ann",), ("bob",), ("cy",)]),
    # dept 1 is neither known open nor closed: no dept of theirs is open
    ("not boolean", [("ann",), ("bob",), ("cy",)]),
    # bob has no score: "his score is 1.5 and his dept has a budget" is not known to hold for him
    ("not presence and comparison", [("bob",), ("cy",)]),
    ("boolean or name", [("cy",)]),
    # dept 2 is open but has no title and nobody works there; dept 1 has a title: only cy, without a dept, passes
    ("not boolean or presence", [("cy",)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_test_through_a_navigation_asks_about_the_entity_it_reaches(people, shape, expected):
    # ann and bob work in dept 1 ('Ops'), cy in none: "not (its title is ...)" holds for cy, who has no title.
    m, _, Person = people
    from dovra_duckdb import not_, strings
    f = {
        "not in": lambda: not_(Person.dept.title.isin(["Ops", "Dev"])),
        "not startswith": lambda: not_(strings.startswith(Person.dept.title, "O")),
        "not equal": lambda: not_(Person.dept.title == "Ops"),
        "in or name": lambda: Person.dept.title.isin(["Ops"]) | (Person.name == "cy"),
        "startswith or name": lambda: strings.startswith(Person.dept.title, "O") | (Person.name == "cy"),
        "not boolean": lambda: not_(Person.dept.open),
        "not presence and comparison": lambda: not_((Person.score == 1.5) & Person.dept.budget),
        "boolean or name": lambda: Person.dept.open | (Person.name == "cy"),
        "not boolean or presence": lambda: not_(Person.dept.open | Person.dept.title),
    }[shape]()
    q = m.where(f).select(Person.name)
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.fixture(scope="module")
def orders():
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Dept = m.Concept("Dept", identify_by={"did": dd.Integer})
    Dept.title = m.Property(f"{Dept} has {dd.String:title}")
    Dept.budget = m.Property(f"{Dept} has {dd.Integer:budget}")
    Person = m.Concept("Person", identify_by={"pid": dd.Integer})
    Person.age = m.Property(f"{Person} has {dd.Integer:age}")
    Person.dept = m.Property(f"{Person} works in {Dept:dept}")
    Order = m.Concept("Ord", identify_by={"oid": dd.Integer})
    Order.qty = m.Property(f"{Order} has {dd.Integer:qty}")
    Order.buyer = m.Property(f"{Order} bought by {Person:buyer}")
    m.con.execute("INSERT INTO dept (did, title, budget) VALUES (1, 'Dev', 8), (2, 'Ops', 3)")
    m.con.execute("INSERT INTO person (pid, age, dept_id) VALUES (1, 30, 1), (2, 40, 2), (3, 50, 2)")
    m.con.execute("INSERT INTO ord (oid, qty, buyer_id) VALUES (1, 2, 1), (2, 2, 2), (3, 5, 3), (4, 5, NULL)")
    return m, Dept, Person, Order


@pytest.mark.parametrize("shape, expected", [
    # Grouped by quantity: qty 2 (ages 30, 40; budgets 8, 3), qty 5 (age 50, budget 3, and an order without a
    # buyer, which the navigations only the aggregates read leave among the query's rows: count() is 4).
    ("count", [(2, 35.0, 8, 4), (5, 50.0, 3, 4)]),
    ("text max", [(2, 35.0, 8, "Ops"), (5, 50.0, 3, "Ops")]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_aggregates_over_chained_navigations_of_one_row_are_not_split(orders, shape, expected):
    m, _, _, Order = orders
    scalar = count() if shape == "count" else max(Order.buyer.dept.title)
    q = m.select(Order.qty, avg(Order.buyer.age).per(Order.qty), max(Order.buyer.dept.budget).per(Order.qty), scalar)
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("shape, expected", [
    # ann (3, dept 1 'Ops' budget 8), bob (no age, dept 1), cy (5, no dept).
    ("disjunction", [(1.5, 8), (2.0, None)]),
    ("negation", [(2.0, None)]),
    ("plain", [(1.5, 8)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_filter_on_a_navigation_an_aggregate_reads_keeps_the_rows_without_it(people, shape, expected):
    m, _, Person = people
    from dovra_duckdb import min, not_
    f = {
        "disjunction": lambda: (Person.dept.title == "Dev") | (Person.age > 0),
        "negation": lambda: not_(Person.dept.title == "Ops"),
        "plain": lambda: Person.dept.title == "Ops",
    }[shape]()
    q = m.where(f, Person.score > 0).select(Person.score, min(Person.dept.budget).per(Person.score))
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("shape", ["own condition", "condition through the navigation", "navigation in the argument"])
def test_an_aggregate_per_entity_with_its_own_condition_keeps_a_row_per_entity(orders, shape):
    # Orders 1-3 were bought by people 1 (dept 1 'Dev', budget 8), 2 and 3 (both dept 2 'Ops', budget 3): the
    # aggregate per person gives a row per person, also for the two who show the same values; the ungrouped count
    # beside it is one value over the query's rows.
    m, _, Person, Order = orders
    per_person = {
        "own condition": lambda: max(Person.dept.budget).per(Person).where(Person.age > 0),
        "condition through the navigation": lambda: max(Person.dept.budget).per(Person).where(Person.dept.budget > 0),
        "navigation in the argument": lambda: max(Person.dept.budget + Order.qty - Order.qty).per(Person)
        .where(Person.age > 0),
    }[shape]()
    q = m.where(Order.buyer == Person).select(Person.dept.title, per_person, count(Order.qty))
    expected = [("Dev", 8, 3), ("Ops", 3, 3), ("Ops", 3, 3)]
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("shape, expected", [
    ("navigation in the filter", [(40, 3, 43, 40), (50, 3, 53, 50)]),
    ("plain filter", [(40, 3, 43, 40), (50, 3, 53, 50)]),
    ("count of the key", [(40, 3, 43, 1), (50, 3, 53, 1)]),
    ("condition through the navigation", [(40, 3, 43, 40), (50, 3, 53, 50)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_an_aggregate_over_a_grouping_key_beside_navigating_groups_is_per_group(orders, shape, expected):
    # People 2 (age 40) and 3 (age 50) work in dept 2 ('Ops', budget 3): grouped by age and budget, an aggregate
    # without keys of its own over the age, itself a key, is one value per group, not one over all rows, also when
    # the grouped aggregate has conditions of its own and reads a navigation.
    m, _, Person, _ = orders
    from dovra_duckdb import strings, sum
    f = strings.upper(Person.dept.title) != "DEV" if shape != "plain filter" else Person.age > 35
    over_key = count(Person.age) if shape == "count of the key" else sum(Person.age)
    own = Person.dept.budget > 0 if shape == "condition through the navigation" else Person.age > 0
    grouped = sum(Person.dept.budget + Person.age).per(Person.age, Person.dept.budget).where(own)
    q = m.where(f).select(Person.age, Person.dept.budget, grouped, over_key)
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


def test_a_filter_aggregate_per_entity_that_navigates_is_a_value_of_each_row(orders):
    # Only person 1 (dept 1, budget 8) passes; the orders shown stay rows, not groups of the person.
    m, _, Person, Order = orders
    q = m.where(Order.buyer == Person, max(Person.dept.budget).per(Person).where(Person.age > 0) > 5).select(Order.qty)
    assert _rows(q.to_df()) == [(2,)]
    assert _sql_rows(m, q) == [(2,)]



@pytest.mark.parametrize("shape, expected", [
    ("beside max", [("Dev", 1, 50), ("Ops", 1, 50), ("Ops", 1, 50)]),
    ("beside a count of the rows", [("Dev", 1, 3), ("Ops", 1, 3), ("Ops", 1, 3)]),
    ("filtered", [("Ops", 1, 50), ("Ops", 1, 50)]),
    ("nothing else shown", [(1, 50), (1, 50), (1, 50)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_an_aggregate_per_entity_over_a_variable_of_its_own_keeps_a_row_per_entity(orders, shape, expected):
    # People 2 and 3 both work in 'Ops' and bought one order each: the count per person gives a row per person
    # beside a value over all people, as it does alone, also for two people who show the same values.
    m, _, Person, Order = orders
    mine = Order.ref()
    per_person = count(mine).per(Person).where(mine.buyer == Person)
    q = {
        "beside max": lambda: m.select(Person.dept.title, per_person, max(Person.age)),
        "beside a count of the rows": lambda: m.select(Person.dept.title, per_person, count()),
        "filtered": lambda: m.where(Person.age > 35).select(Person.dept.title, per_person, max(Person.age)),
        "nothing else shown": lambda: m.select(per_person, max(Person.age)),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("shape, expected", [
    # ann (age 3, score 1.5), bob (no age, no score), cy (age 5, score 2.0)
    ("negated comparison", 1),
    ("negated equality", 2),
    ("negated conjunction", 1),
    ("beside max", 1),
], ids=lambda v: v if isinstance(v, str) else "")
def test_count_beside_a_negated_filter_counts_the_rows_it_lets_through(people, shape, expected):
    m, _, Person = people
    from dovra_duckdb import not_
    f = {
        "negated comparison": lambda: not_(Person.age < 4),
        "negated equality": lambda: not_(Person.score == 2.0),
        "negated conjunction": lambda: not_((Person.age > 0) & (Person.score < 2.0)),
        "beside max": lambda: not_(Person.age < 4),
    }[shape]()
    q = m.where(f).select(count(), max(Person.age)) if shape == "beside max" else m.where(f).select(count())
    got = _rows(q.to_df())[0][0]
    assert got == expected
    assert _sql_rows(m, q)[0][0] == expected


@pytest.mark.parametrize("shape, expected", [
    # ann (age 3, score 1.5) and bob (no age, no score) work in dept 1, cy (age 5, score 2.0) in none.
    ("own condition", [("ann",), ("cy",)]),
    ("count per key", [("ann",), ("bob",)]),
    ("beside a plain condition", [("ann",), ("cy",)]),
    ("key of a member", [("ann",), ("bob",)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_filter_aggregate_per_key_in_a_row_query_compares_each_row_with_its_keys(people, shape, expected):
    m, _, Person = people
    f = {
        "own condition": lambda: [Person.age >= avg(Person.age).per(Person.dept).where(Person.score > 0)],
        "count per key": lambda: [count(Person).per(Person.dept) > 1],
        "beside a plain condition": lambda: [Person.name != "bob",
                                             Person.age <= max(Person.age).per(Person.dept).where(Person.age > 0)],
        "key of a member": lambda: [max(Person.name).per(Person.dept.title).where(Person.name > "a") == "bob"],
    }[shape]()
    q = m.where(*f).select(Person.name)
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("shape, expected", [
    # Order 4 has no buyer: the default stands for a missing value of a buyer, not for a missing buyer.
    ("count", [(5, 1), (2, 2)]),
    ("avg", [(5, 50.0), (2, 35.0)]),
    ("ungrouped", [(3, 40.0)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_default_in_an_aggregate_does_not_count_rows_whose_navigation_is_missing(orders, shape, expected):
    m, _, _, Order = orders
    from dovra_duckdb import sum
    value = Order.buyer.age | 0
    q = {
        "count": lambda: m.select(Order.qty, count(value).per(Order.qty)),
        "avg": lambda: m.select(Order.qty, avg(value).per(Order.qty)),
        "ungrouped": lambda: m.select(count(Order.buyer.dept.budget | 0), avg(value)),
    }[shape]()
    expected = sorted(expected, key=repr)
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("shape, expected", [
    ("one member", [(8, "bob")]),
    ("two members", [(8, "bob"), (8, "bob")]),
    ("union", [(8, "bob")]),
    ("read as a concept", [(8, "bob")]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_set_operation_member_grouped_by_a_navigation_groups_by_what_it_shows(people, shape, expected):
    m, Dept, Person = people

    def member():
        # The shown key and the grouping key are the same navigation: one department's budget, not two.
        return m.select(Person.dept.budget.alias("b"), max(Person.name).per(Person.dept.budget).alias("n"))
    q = {
        "one member": lambda: dd.concat(member()),
        "two members": lambda: dd.concat(member(), member()),
        "union": lambda: dd.union(member(), member()),
        "read as a concept": lambda: (lambda c: m.select(c.b, c.n))(dd.concat(member()).to_concept()),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("shape, expected", [
    ("distinct", [("ann", 8), ("bob", 8)]),
    ("distinct of a repeated value", [(8,)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_concept_defined_from_a_distinct_select_has_a_column_per_value(people, shape, expected):
    m, Dept, Person = people
    values = {"distinct": [Person.name.alias("a"), Person.dept.budget.alias("b")],
              "distinct of a repeated value": [Person.dept.budget.alias("a")]}[shape]
    c = dd.concat(m.select(distinct(*values))).to_concept()
    assert list(c.properties) == ["a", "b"][:len(values)]
    q = m.select(*[getattr(c, n) for n in c.properties])
    assert _rows(q.to_df()) == expected
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("shape, expected", [
    ("negated", [("ann",), ("bob",), ("cy",)]),
    ("negated beside a test", [("ann",), ("bob",), ("cy",)]),
    ("negated beside a comparison", [("ann",)]),
    ("plain", []),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_boolean_read_through_a_navigation_in_a_disjunction_asks_about_the_entity(people, shape, expected):
    m, Dept, Person = people
    either = Person.dept.open | Person.dept.open  # the department is open (or open): nobody's is
    q = {
        "negated": lambda: m.where(dd.not_(either)),
        "negated beside a test": lambda: m.where(dd.not_((Person.age > 4) & either)),
        "negated beside a comparison": lambda: m.where(dd.not_(Person.dept.open | (Person.age > 4))),
        "plain": lambda: m.where(either),
    }[shape]().select(Person.name)
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("shape, expected", [
    ("member", [(5.0, "cy"), (None, "bob")]),
    ("read as a concept", [(5.0, "cy"), (None, "bob")]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_cut_by_an_aggregate_in_a_set_operation_keeps_the_rows_its_navigations_miss(people, shape, expected):
    m, Dept, Person = people

    def mean():
        # Where no open department: cy has none, so the navigation misses cy's row, which must still count (bob
        # has no age: a missing value sorts first when descending).
        return avg(Person.age).per(Person.name).where(dd.not_(Person.dept.open))
    member = m.where(dd.top(2, mean())).select(mean().alias("a"), Person.name.alias("n"))
    q = {
        "member": lambda: dd.concat(member),
        "read as a concept": lambda: (lambda c: m.select(c.a, c.n))(dd.concat(member).to_concept()),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)
