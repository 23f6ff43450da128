"""Regressions found by the reference evaluator of tests/query_oracle on the shapes users write (navigations through
many-valued relationships, case chains, embedded grouped reports), each on a few real rows."""
import contextlib
import io

import pandas as pd
import pytest
from test_query_oracle_faults import _rows, _sql_rows

import dovra_duckdb as dd


@pytest.fixture(scope="module")
def friends():
    # 1 knows 2; 2 knows 3 and 4; 3 knows 1; 4 knows nobody. Orders 1 and 2 are bought by 1 and 4, order 3 by no one.
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Person = m.Concept("Person", identify_by={"pid": dd.Integer})
    Person.name = m.Property(f"{Person} has {dd.String:name}")
    Person.age = m.Property(f"{Person} has {dd.Integer:age}")
    Person.friend = m.Relationship(f"{Person} knows {Person:friend}")
    Ord = m.Concept("Ord", identify_by={"oid": dd.Integer})
    Ord.buyer = m.Property(f"{Ord} bought by {Person:buyer}")
    m.con.execute("INSERT INTO person (pid, name, age) VALUES (1, 'a', 10), (2, 'b', 20), (3, 'c', 30), (4, 'd', 40)")
    m.con.execute("INSERT INTO rel_person_friend_person (source_id, target_id) VALUES (1, 2), (2, 3), (2, 4), (3, 1)")
    m.con.execute("INSERT INTO ord (oid, buyer_id) VALUES (1, 1), (2, 4), (3, NULL)")
    return m, Person, Ord


@pytest.mark.parametrize("shape, expected", [
    # each friend's friend once, its name and age read from the same person
    ("two members", [("a", "c", 30), ("a", "d", 40), ("b", "a", 10), ("c", "b", 20)]),
    ("tested and shown", [("a", "c"), ("a", "d")]),
    ("through a single link first", [(1, "c", 30), (1, "d", 40)]),
    ("grouped", [("a", 2), ("b", 1), ("c", 1), ("d", 0)]),
    # read twice in one aggregate: (30 + 30) + (40 + 40) for a
    ("twice in an aggregate", [("a", 140), ("b", 20), ("c", 40), ("d", None)]),
    # the filter keeps a's friend's friend d alone, and the count per person counts the rows the filter keeps
    ("filtered and counted", [("a", 1)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_friend_of_a_friend_read_twice_is_one_person(friends, shape, expected):
    m, Person, Ord = friends
    from dovra_duckdb import count, sum
    q = {
        "two members": lambda: m.select(Person.name, Person.friend.friend.name, Person.friend.friend.age),
        "tested and shown": lambda: m.where(Person.friend.friend.age > 25).select(
            Person.name, Person.friend.friend.name),
        "through a single link first": lambda: m.select(Ord.oid, Ord.buyer.friend.friend.name,
                                                        Ord.buyer.friend.friend.age),
        "grouped": lambda: m.select(Person.name, count(Person.friend.friend.name).per(Person.name)),
        "twice in an aggregate": lambda: m.select(
            Person.name, sum(Person.friend.friend.age + Person.friend.friend.age).per(Person)),
        "filtered and counted": lambda: m.where(Person.friend.friend.age > 35).select(
            Person.name, count(Person.friend.friend.name).per(Person)),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("shape, expected", [
    # a is 10, b 20, c 30, d 40: the chain tests each person
    ("negated arm alone", [("old",), ("old",), ("old",), ("young",)]),
    ("negated equality", [("other",), ("ten",), ("ten",), ("ten",)]),
    ("grouped by the chain", [("old", 3), ("young", 1)]),
    ("a reference", [("old",), ("old",), ("old",), ("young",)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_case_arm_that_tests_the_row_under_a_negation_tests_each_row(friends, shape, expected):
    m, Person, _ = friends
    from dovra_duckdb import count, not_

    def chain(p):
        return m.where(not_(p.age > 15)).select("young") | "old"
    q = {
        "negated arm alone": lambda: m.select(chain(Person)),
        "negated equality": lambda: m.select(m.where(not_(Person.age == 10)).select("ten") | "other"),
        "grouped by the chain": lambda: m.select(chain(Person), count(Person.name).per(chain(Person))),
        "a reference": lambda: m.select(chain(Person.ref())),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("shape, expected", [
    # order 3 has no buyer: concat reads the missing name as empty text, yet order 3 has no buyer to aggregate
    ("condition", [(0,)]),
    ("condition per order", [(1, 0), (2, 0), (3, 0)]),
    ("argument", [(2,)]),
    ("argument per order", [(1, 1), (2, 1), (3, 0)]),
    # least and greatest pass a missing value over, yet order 3 still has no buyer to aggregate
    ("least argument per order", [(1, 1), (2, 1), (3, 0)]),
    ("greatest argument summed per order", [(1, 20), (2, 40), (3, None)]),
    ("greatest condition per order", [(1, 1), (2, 0), (3, 0)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_an_aggregate_reads_no_row_whose_navigation_is_missing_even_through_concat(friends, shape, expected):
    m, _, Ord = friends
    from dovra_duckdb import count, greatest, least, sum
    from dovra_duckdb import strings
    concat = strings.concat
    q = {
        "least argument per order": lambda: m.select(Ord.oid, count(least(Ord.buyer.age, 20)).per(Ord)),
        "greatest argument summed per order": lambda: m.select(Ord.oid, sum(greatest(Ord.buyer.age, 20)).per(Ord)),
        "greatest condition per order": lambda: m.select(
            Ord.oid, count(Ord).per(Ord).where(greatest(Ord.buyer.age, 20) == 20)),
        "condition": lambda: m.select(count(Ord).where(concat(Ord.buyer.name, "x") == "x")),
        "condition per order": lambda: m.select(Ord.oid, count(Ord).per(Ord).where(concat(Ord.buyer.name, "x") == "x")),
        "argument": lambda: m.select(count(concat(Ord.buyer.name, "x"))),
        "argument per order": lambda: m.select(Ord.oid, count(concat(Ord.buyer.name, "x")).per(Ord)),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.fixture(scope="module")
def ages():
    # a: 10, 10, 30; b: 10, 20; c: 30, 30. Three people are 10, one 20, three 30.
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Person = m.Concept("Person", identify_by={"pid": dd.Integer})
    Person.name = m.Property(f"{Person} has {dd.String:name}")
    Person.age = m.Property(f"{Person} has {dd.Integer:age}")
    m.con.execute("INSERT INTO person (pid, name, age) VALUES (1, 'a', 10), (2, 'a', 10), (3, 'b', 10), (4, 'b', 20), "
                  "(5, 'c', 30), (6, 'c', 30), (7, 'a', 30)")
    return m, Person


@pytest.mark.parametrize("shape, expected", [
    # the filter keeps everyone but b's 20 (the only one of that age); a's two ages still make one row for a
    ("count per name", [("a", 3), ("b", 1), ("c", 2)]),
    ("sum per name", [("a", 50), ("b", 10), ("c", 60)]),
    ("largest per name", [("a", 30), ("b", 10), ("c", 30)]),
    ("one total", [(120,)]),
    ("the filter's own key shown", [(10, 3), (30, 3)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_filter_on_an_aggregate_per_other_keys_keeps_rows_and_does_not_group_the_report(ages, shape, expected):
    m, Person = ages
    from dovra_duckdb import count, max, sum
    shared_age = count(Person).per(Person.age) > 1
    q = {
        "count per name": lambda: m.where(shared_age).select(Person.name, count(Person).per(Person.name)),
        "sum per name": lambda: m.where(shared_age).select(Person.name, sum(Person.age).per(Person.name)),
        "largest per name": lambda: m.where(shared_age).select(Person.name, max(Person.age).per(Person.name)),
        "one total": lambda: m.where(shared_age).select(sum(Person.age)),
        "the filter's own key shown": lambda: m.where(shared_age).select(Person.age, count(Person).per(Person.age)),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.fixture(scope="module")
def tagged():
    # a is tagged x and y and knows b; b has no tag and knows no one; c is tagged x and knows a and b.
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Person = m.Concept("Person", identify_by={"pid": dd.Integer})
    Person.name = m.Property(f"{Person} has {dd.String:name}")
    Person.tag = m.Relationship(f"{Person} has tag {dd.String:tag}")
    Person.friend = m.Relationship(f"{Person} knows {Person:friend}")
    m.con.execute("INSERT INTO person (pid, name) VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    m.con.execute("INSERT INTO rel_person_tag (source_id, tag) VALUES (1, 'x'), (1, 'y'), (3, 'x')")
    m.con.execute("INSERT INTO rel_person_friend_person (source_id, target_id) VALUES (1, 2), (3, 1), (3, 2)")
    return m, Person


@pytest.mark.parametrize("shape, expected", [
    ("tags per person", [("a", 2), ("b", 0), ("c", 1)]),
    ("distinct tags per name", [("a", 2), ("b", 0), ("c", 1)]),
    ("largest tag but y", [("a", "x"), ("b", None), ("c", "x")]),
    ("friends per person", [("a", 1), ("b", 0), ("c", 2)]),
    ("people without a tag", [("b",)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_many_valued_member_only_an_aggregate_reads_keeps_the_rows_without_a_value(tagged, shape, expected):
    m, Person = tagged
    from dovra_duckdb import count, distinct, max
    q = {
        "tags per person": lambda: m.select(Person.name, count(Person.tag).per(Person)),
        "distinct tags per name": lambda: m.select(Person.name, count(distinct(Person.tag)).per(Person.name)),
        "largest tag but y": lambda: m.select(Person.name, max(Person.tag).per(Person).where(Person.tag != "y")),
        "friends per person": lambda: m.select(Person.name, count(Person.friend).per(Person)),
        "people without a tag": lambda: m.where(count(Person.tag).per(Person) < 1).select(Person.name),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.fixture(scope="module")
def bridged():
    # a (10) is tagged x and y, scored 5, 7 and 9 and knows b; b (20) has no tag, is scored 4 and knows no one;
    # c (30) is tagged x, has no score and knows a and b.
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Person = m.Concept("Person", identify_by={"pid": dd.Integer})
    Person.name = m.Property(f"{Person} has {dd.String:name}")
    Person.age = m.Property(f"{Person} has {dd.Integer:age}")
    Person.tag = m.Relationship(f"{Person} has tag {dd.String:tag}")
    Person.score = m.Relationship(f"{Person} scored {dd.Integer:score}")
    Person.friend = m.Relationship(f"{Person} knows {Person:friend}")
    m.con.execute("INSERT INTO person (pid, name, age) VALUES (1, 'a', 10), (2, 'b', 20), (3, 'c', 30)")
    m.con.execute("INSERT INTO rel_person_tag (source_id, tag) VALUES (1, 'x'), (1, 'y'), (3, 'x')")
    m.con.execute("INSERT INTO rel_person_score (source_id, score) VALUES (1, 5), (1, 7), (1, 9), (2, 4)")
    m.con.execute("INSERT INTO rel_person_friend_person (source_id, target_id) VALUES (1, 2), (3, 1), (3, 2)")
    # orders 2 and 3 are both bought by c, order 4 by b
    Ord = m.Concept("Ord", identify_by={"oid": dd.Integer})
    Ord.buyer = m.Property(f"{Ord} bought by {Person:buyer}")
    m.con.execute("INSERT INTO ord (oid, buyer_id) VALUES (1, 1), (2, 3), (3, 3), (4, 2)")
    return m, Person, Ord


@pytest.mark.parametrize("shape, expected", [
    ("two counts", [("a", 1, 2), ("b", 0, 0), ("c", 2, 1)]),
    ("count and sum", [("a", 2, 21), ("b", 0, 4), ("c", 1, None)]),
    ("average and distinct count", [("a", 7.0, 2), ("b", 4.0, 0), ("c", None, 1)]),
    ("least and greatest", [("a", 5, "y"), ("b", 4, None), ("c", None, "x")]),
    ("a column of the row beside", [("a", 10, 2), ("b", 20, 0), ("c", 30, 1)]),
    ("one shown, one aggregated", [("a", "x", 1, 21), ("a", "y", 1, 21), ("c", "x", 2, None)]),
    ("conditions of their own", [("a", 1, 16), ("b", 0, None), ("c", 1, None)]),
    ("under a filter", [("a", 1, 2), ("b", 0, 0)]),
    ("a filter on an aggregate", [("a", 2, 21), ("c", 1, None)]),
    ("the row's own value and a friend's summed", [("a", 30, 2), ("b", None, 0), ("c", 90, 1)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_aggregates_over_several_many_valued_members_each_read_their_own_rows(bridged, shape, expected):
    m, Person, _ = bridged
    from dovra_duckdb import avg, count, distinct, max, min, sum
    P = Person
    q = {
        "two counts": lambda: m.select(P.name, count(P.friend).per(P), count(P.tag).per(P)),
        "count and sum": lambda: m.select(P.name, count(P.tag).per(P), sum(P.score).per(P)),
        "average and distinct count": lambda: m.select(P.name, avg(P.score).per(P), count(distinct(P.tag)).per(P)),
        "least and greatest": lambda: m.select(P.name, min(P.score).per(P), max(P.tag).per(P)),
        "a column of the row beside": lambda: m.select(P.name, sum(P.age).per(P), count(P.tag).per(P)),
        "one shown, one aggregated": lambda: m.select(P.name, P.tag, count(P.friend).per(P), sum(P.score).per(P)),
        "conditions of their own": lambda: m.select(
            P.name, count(P.tag).per(P).where(P.tag != "y"), sum(P.score).per(P).where(P.score > 5)),
        "under a filter": lambda: m.where(P.age < 25).select(P.name, count(P.friend).per(P), count(P.tag).per(P)),
        "a filter on an aggregate": lambda: m.where(count(P.friend).per(P) >= 1).select(
            P.name, count(P.tag).per(P), sum(P.score).per(P)),
        "the row's own value and a friend's summed": lambda: m.select(
            P.name, sum(P.age + P.friend.age).per(P), count(P.tag).per(P)),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _rows(pd.DataFrame(q.to_dict())) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("road", ["query", "union of one"])
def test_aggregates_per_order_with_conditions_of_their_own_give_a_row_per_order_on_every_road(bridged, road):
    # b's order has no buyer's friend; c's two orders are two rows, each with its own aggregates
    m, Person, Ord = bridged
    from dovra_duckdb import max, sum
    friend = Ord.buyer.friend
    q = m.where(friend.name).select(Ord.buyer.name, sum(friend.age).per(Ord).where(friend.age > 0),
                                    max(friend.name).per(Ord).where(friend.age > 15))
    q = dd.concat(q) if road == "union of one" else q
    expected = [("a", 20, "b"), ("c", 30, "b"), ("c", 30, "b")]
    assert _rows(q.to_df()) == expected
    assert _rows(pd.DataFrame(q.to_dict())) == expected
    assert _sql_rows(m, q) == expected


@pytest.fixture(scope="module")
def staffed():
    # a: 10 (dept 1), 20 (dept 2); b: 40, 50 (dept 1); c: 30 (dept 2). A name whose oldest is 30 or more keeps b and
    # c, the rows 40, 50 and 30.
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Dept = m.Concept("Dept", identify_by={"did": dd.Integer})
    Person = m.Concept("Person", identify_by={"pid": dd.Integer})
    Person.name = m.Property(f"{Person} has {dd.String:name}")
    Person.age = m.Property(f"{Person} has {dd.Integer:age}")
    Person.dept = m.Property(f"{Person} works in {Dept:dept}")
    m.con.execute("INSERT INTO dept (did) VALUES (1), (2)")
    m.con.execute("INSERT INTO person (pid, name, age, dept_id) VALUES (1, 'a', 10, 1), (2, 'a', 20, 2), "
                  "(3, 'b', 40, 1), (4, 'b', 50, 1), (5, 'c', 30, 2)")
    return m, Person


@pytest.mark.parametrize("shape, expected", [
    ("avg", [("b", 40, 40.0), ("c", 30, 40.0)]),
    ("sum", [("b", 40, 120), ("c", 30, 120)]),
    ("count", [("b", 40, 3), ("c", 30, 3)]),
    ("min", [("b", 40, 30), ("c", 30, 30)]),
    # the youngest at 30 or less keeps a and c: their oldest is 30
    ("max", [("a", 10, 30), ("c", 30, 30)]),
    ("with a condition of its own", [("b", 40, 70), ("c", 30, 70)]),
    ("distinct values", [("b", 40, 3), ("c", 30, 3)]),
    ("distinct rows", [("b", 40, 30), ("c", 30, 30)]),
    # grouped by name and department, only b in 1 has someone of 35 or more
    ("two keys", [("b", 40, 90)]),
    # the cut keeps a group, the total stays over every group the filter keeps
    ("top", [("c", 30, 40.0)]),
    ("bottom", [("b", 40, 120)]),
    # b's two rows and c's one
    ("an aggregate of per-group counts", [("b", 40, 3), ("c", 30, 3)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_total_beside_per_aggregates_is_over_the_rows_an_aggregate_filter_keeps(staffed, shape, expected):
    m, Person = staffed
    from dovra_duckdb import avg, bottom, count, distinct, max, min, sum, top
    oldest = max(Person.age).per(Person.name) >= 30
    youngest = min(Person.age).per(Person.name)

    def report(total, *more):
        return m.where(oldest, *more).select(Person.name, youngest, total)
    q = {
        "avg": lambda: report(avg(Person.age)),
        "sum": lambda: report(sum(Person.age)),
        "count": lambda: report(count(Person)),
        "min": lambda: report(min(Person.age)),
        "max": lambda: m.where(youngest <= 30).select(Person.name, youngest, max(Person.age)),
        "with a condition of its own": lambda: report(sum(Person.age).where(Person.age < 45)),
        "distinct values": lambda: report(count(distinct(Person.age))),
        "distinct rows": lambda: m.where(oldest).select(distinct(Person.name, youngest, min(Person.age))),
        "two keys": lambda: m.where(max(Person.age).per(Person.name, Person.dept) >= 35).select(
            Person.name, min(Person.age).per(Person.name, Person.dept), sum(Person.age)),
        "top": lambda: report(avg(Person.age), top(1, Person.name)),
        "bottom": lambda: report(sum(Person.age), bottom(1, Person.name)),
        "an aggregate of per-group counts": lambda: report(sum(count(Person).per(Person.name))),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("shape, expected", [
    # 1 has no birth date; no year starts on 31 January, so every present date differs from it
    ("differs, shown", [(1, None), (2, True), (3, True)]),
    ("equals, shown", [(1, None), (2, False), (3, False)]),
    ("differs", [(2,), (3,)]),
    ("differs or is 3", [(2,), (3,)]),
    ("counted where it differs", [(2,)]),
    # a negated equality holds also where the left side is missing
    ("not equal", [(1,), (2,), (3,)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_comparison_of_a_truncated_missing_date_is_missing(shape, expected):
    import datetime
    from dovra_duckdb import count, not_
    from dovra_duckdb import datetime as dt
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Person = m.Concept("Person", identify_by={"pid": dd.Integer})
    Person.born = m.Property(f"{Person} born on {dd.Date:born}")
    m.con.execute("INSERT INTO person (pid, born) VALUES (1, NULL), (2, DATE '1985-12-01'), (3, DATE '1990-03-01')")
    year = dt.date_trunc("year", Person.born)
    day = datetime.date(1990, 1, 31)
    q = {
        "differs, shown": lambda: m.select(Person.pid, year != day),
        "equals, shown": lambda: m.select(Person.pid, year == day),
        "differs": lambda: m.where(year != day).select(Person.pid),
        "differs or is 3": lambda: m.where((year != day) | (Person.pid == 3)).select(Person.pid),
        "counted where it differs": lambda: m.select(count(Person).where(year != day)),
        "not equal": lambda: m.where(not_(year == day)).select(Person.pid),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("shape, expected", [
    # a and b have two rows each, c one
    ("alone", [(2,)]),
    ("beside a report", [("a", 10, 2), ("b", 40, 2), ("c", 30, 2)]),
    # over 15: a's 20, b's two and c's 30
    ("under a plain filter", [(4,)]),
    ("of sums", [(90,)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_an_aggregate_of_per_group_aggregates_over_the_query_rows(staffed, shape, expected):
    m, Person = staffed
    from dovra_duckdb import count, max, min, sum
    per_name = count(Person).per(Person.name)
    q = {
        "alone": lambda: m.select(max(per_name)),
        "beside a report": lambda: m.select(Person.name, min(Person.age).per(Person.name), max(per_name)),
        "under a plain filter": lambda: m.where(Person.age > 15).select(sum(per_name)),
        "of sums": lambda: m.select(max(sum(Person.age).per(Person.name))),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.fixture(scope="module")
def reviewed():
    # a reviewed order 1 with 5 stars and order 2 without stars; b reviewed 2 and 3 with 3 stars; c reviewed 1 with 1.
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Person = m.Concept("Person", identify_by={"pid": dd.Integer})
    Ord = m.Concept("Ord", identify_by={"oid": dd.Integer})
    Person.name = m.Property(f"{Person} has {dd.String:name}")
    Person.review = m.Relationship(f"{Person} reviewed {Ord} with {dd.Integer:stars}")
    m.con.execute("INSERT INTO person (pid, name) VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    m.con.execute("INSERT INTO ord (oid) VALUES (1), (2), (3)")
    m.con.execute("INSERT INTO rel_person_review_ord (source_id, target_id, stars) VALUES "
                  "(1, 1, 5), (1, 2, NULL), (2, 2, 3), (2, 3, 3), (3, 1, 1)")
    return m, Person, Ord


@pytest.mark.parametrize("shape, expected", [
    ("the stars that equal a value", [("b", 2), ("b", 3)]),
    ("counted per person", [("b", 2)]),
    ("averaged per person, and a total", [("b", 3.0, 6)]),
    # the most stars of all reviews, beside a count per person
    ("the most stars beside a count", [("a", 2, 5), ("b", 2, 5), ("c", 1, 5)]),
    ("the fewest stars of the threes beside a count", [("b", 2, 3)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_value_a_relationship_gives_reads_the_same_on_every_road(reviewed, shape, expected):
    m, Person, Ord = reviewed
    from dovra_duckdb import avg, count, max, min, sum
    stars = dd.Integer.ref()
    reviews = Person.review(Ord, stars)
    q = {
        "the stars that equal a value": lambda: m.where(reviews, stars == 3).select(Person.name, Ord.oid),
        "counted per person": lambda: m.where(reviews, stars == 3).select(Person.name, count(Ord).per(Person.name)),
        "averaged per person, and a total": lambda: m.where(reviews, stars == 3).select(
            Person.name, avg(stars).per(Person.name), sum(stars)),
        "the most stars beside a count": lambda: m.where(reviews).select(Person.name, count(Ord).per(Person), max(stars)),
        "the fewest stars of the threes beside a count": lambda: m.where(reviews, stars == 3).select(
            Person.name, count(Ord).per(Person), min(stars)),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.fixture(scope="module")
def valued():
    # 1 is 0 years old and named 'a', 2 is 20 and named '', 3 has neither; 1 is active, 2 not, 3 unknown. 1 reviewed
    # order 1 with 0 stars and order 2 without stars, 2 reviewed order 2 with 3 stars.
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Person = m.Concept("Person", identify_by={"pid": dd.Integer})
    Ord = m.Concept("Ord", identify_by={"oid": dd.Integer})
    Person.name = m.Property(f"{Person} has {dd.String:name}")
    Person.age = m.Property(f"{Person} has {dd.Integer:age}")
    Person.active = m.Property(f"{Person} is active {dd.Boolean:active}")
    Person.review = m.Relationship(f"{Person} reviewed {Ord} with {dd.Integer:stars}")
    m.con.execute("INSERT INTO person (pid, name, age, active) VALUES (1, 'a', 0, TRUE), (2, '', 20, FALSE), "
                  "(3, NULL, NULL, NULL)")
    m.con.execute("INSERT INTO ord (oid) VALUES (1), (2)")
    m.con.execute("INSERT INTO rel_person_review_ord (source_id, target_id, stars) VALUES (1, 1, 0), (1, 2, NULL), "
                  "(2, 2, 3)")
    return m, Person, Ord


@pytest.mark.parametrize("shape, expected", [
    # a value of 0 or the empty text is there all the same
    ("a number", [(1,), (2,)]),
    ("a text", [(1,), (2,)]),
    ("negated", []),
    ("in a disjunction", [(1,), (2,)]),
    ("a relationship's value", [(1, 1), (2, 2)]),
    ("a relationship's value negated", [(1, 2)]),
    # a truth value is tested, not asked for
    ("a truth value", [(1,)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_bare_value_variable_as_a_condition_asks_whether_its_value_is_there(valued, shape, expected):
    m, Person, Ord = valued
    from dovra_duckdb import not_
    age, name, stars, active = dd.Integer.ref(), dd.String.ref(), dd.Integer.ref(), dd.Boolean.ref()
    q = {
        "a number": lambda: m.where(Person.age(age), age).select(Person.pid),
        "a text": lambda: m.where(Person.name(name), name).select(Person.pid),
        "negated": lambda: m.where(Person.age(age), not_(age)).select(Person.pid),
        "in a disjunction": lambda: m.where(Person.age(age), age | (Person.pid == 2)).select(Person.pid),
        "a relationship's value": lambda: m.where(Person.review(Ord, stars), stars).select(Person.pid, Ord.oid),
        "a relationship's value negated": lambda: m.where(Person.review(Ord, stars), not_(stars)).select(
            Person.pid, Ord.oid),
        "a truth value": lambda: m.where(Person.active(active), active).select(Person.pid),
    }[shape]()
    assert _rows(q.to_df()) == expected
    assert _rows(pd.DataFrame(q.to_dict(), columns=q.to_df().columns)) == expected
    assert _sql_rows(m, q) == expected


@pytest.fixture(scope="module")
def departments():
    # Ops has a (10), b (20) and e (50); Dev has c (30) and d (no age); Lab has f (5). a has two tags, c one.
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Dept = m.Concept("Dept", identify_by={"did": dd.Integer})
    Dept.title = m.Property(f"{Dept} has {dd.String:title}")
    Person = m.Concept("Person", identify_by={"pid": dd.Integer})
    Person.name = m.Property(f"{Person} has {dd.String:name}")
    Person.age = m.Property(f"{Person} has {dd.Integer:age}")
    Person.dept = m.Property(f"{Person} works in {Dept:dept}")
    Person.tag = m.Relationship(f"{Person} has tag {dd.String:tag}")
    m.con.execute("INSERT INTO dept (did, title) VALUES (1, 'Ops'), (2, 'Dev'), (3, 'Lab')")
    m.con.execute("INSERT INTO person (pid, name, age, dept_id) VALUES (1, 'a', 10, 1), (2, 'b', 20, 1), "
                  "(3, 'c', 30, 2), (4, 'd', NULL, 2), (5, 'e', 50, 1), (6, 'f', 5, 3)")
    m.con.execute("INSERT INTO rel_person_tag (source_id, tag) VALUES (1, 'x'), (1, 'y'), (3, 'x')")
    return m, Dept, Person


@pytest.mark.parametrize("shape, expected", [
    # a row per department, in the order of its count; never a row per person
    ("top by a count", [("Ops",), ("Dev",)]),
    ("bottom by a count", [("Lab",)]),
    ("limit by a sum", [("Ops",), ("Dev",)]),
    ("ordered by a count", [("Lab",), ("Dev",), ("Ops",)]),
    ("under a filter", [("Ops",), ("Dev",)]),
    ("beside an aggregate shown", [("Ops", 50), ("Dev", 30)]),
    ("per partition", [("a",), ("c",), ("f",)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_cut_by_an_aggregate_not_shown_answers_the_shown_columns_grouped_on_every_road(departments, shape, expected):
    m, Dept, Person = departments
    from dovra_duckdb import bottom, count, limit, max, order_by, sum, top
    per_dept = count(Person).per(Person.dept)
    q = {
        "top by a count": lambda: m.where(top(2, per_dept)).select(Person.dept.title),
        "bottom by a count": lambda: m.where(bottom(1, per_dept)).select(Person.dept.title),
        "limit by a sum": lambda: m.where(limit(2, sum(Person.age).per(Person.dept))).select(Person.dept.title),
        "ordered by a count": lambda: m.where(order_by(per_dept)).select(Person.dept.title),
        "under a filter": lambda: m.where(Person.age > 15, top(2, per_dept)).select(Person.dept.title),
        "beside an aggregate shown": lambda: m.where(top(2, per_dept)).select(
            Person.dept.title, max(Person.age).per(Person.dept)),
        "per partition": lambda: m.where(top(1, count(Person.tag).per(Person)).per(Person.dept)).select(Person.name),
    }[shape]()
    df = q.to_df()
    ordered = shape != "per partition"
    keep = (lambda rows: rows) if ordered else (lambda rows: sorted(rows, key=repr))
    columns = list(df.columns)
    assert keep([tuple(r) for r in df.itertuples(index=False, name=None)]) == expected
    assert keep([tuple(r.values()) for r in q.to_dict()]) == expected
    cursor = m.con.execute(q.to_sql())
    assert [d[0] for d in cursor.description] == columns
    assert keep([tuple(r) for r in cursor.fetchall()]) == expected


@pytest.mark.parametrize("shape, expected", [
    # a's order: a's two tags, one friend and age 10; c's two orders each c's one tag; b's order no tag
    ("two counts", [(1, 2, 1), (2, 1, 2), (3, 1, 2), (4, 0, 0)]),
    ("count and sum", [(1, 2, 21), (2, 1, None), (3, 1, None), (4, 0, 4)]),
    ("the buyer's own value beside", [(1, 10, 2), (2, 30, 1), (3, 30, 1), (4, 20, 0)]),
    # only c's friend a has a friend (b): the buyer's own age counts once for each such path
    ("the buyer's own value under a condition on friends' friends", [(1, 0, 2), (2, 1, 1), (3, 1, 1), (4, 0, 0)]),
    # c's friend a is the one younger than 15
    ("the buyer's friends under a condition beside the buyer's own value",
     [(1, None, 10), (2, 10, 30), (3, 10, 30), (4, None, 20)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_many_valued_member_reached_through_a_single_valued_one_is_aggregated_over_its_own_rows(bridged, shape,
                                                                                                 expected):
    m, _, Ord = bridged
    from dovra_duckdb import count, max, sum
    buyer = Ord.buyer
    q = {
        "two counts": lambda: m.select(Ord.oid, count(buyer.tag).per(Ord), count(buyer.friend).per(Ord)),
        "count and sum": lambda: m.select(Ord.oid, count(buyer.tag).per(Ord), sum(buyer.score).per(Ord)),
        "the buyer's own value beside": lambda: m.select(Ord.oid, sum(buyer.age).per(Ord), count(buyer.tag).per(Ord)),
        "the buyer's own value under a condition on friends' friends": lambda: m.select(
            Ord.oid, count(buyer.age).per(Ord).where(buyer.friend.friend.age > 0), count(buyer.tag).per(Ord)),
        "the buyer's friends under a condition beside the buyer's own value": lambda: m.select(
            Ord.oid, max(buyer.friend.age).per(Ord).where(buyer.friend.age < 15), max(buyer.age).per(Ord)),
    }[shape]()
    assert _rows(q.to_df()) == expected
    assert _rows(pd.DataFrame(q.to_dict())) == expected
    assert _sql_rows(m, q) == expected


@pytest.fixture(scope="module")
def staffed_by_key():
    # Ops employs a (10), b (20) and d (no age) and is labelled x and y; Dev employs c (30) and is labelled z; Lab
    # employs no one and has no label. The staff are stored as the department's key on each person's row.
    from dovra_duckdb.relationship import ForeignKey
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Dept = m.Concept("Dept", identify_by={"did": dd.Integer})
    Person = m.Concept("Person", identify_by={"pid": dd.Integer})
    Person.age = m.Property(f"{Person} has {dd.Integer:age}")
    Dept.title = m.Property(f"{Dept} has {dd.String:title}")
    Dept.staff = m.Relationship(f"{Dept} employs {Person:staff}", mapped_to=ForeignKey("dept_id"))
    Dept.label = m.Relationship(f"{Dept} has label {dd.String:label}")
    m.con.execute("INSERT INTO dept (did, title) VALUES (1, 'Ops'), (2, 'Dev'), (3, 'Lab')")
    m.con.execute("INSERT INTO person (pid, age, dept_id) VALUES (1, 10, 1), (2, 20, 1), (3, 30, 2), (4, NULL, 1)")
    m.con.execute("INSERT INTO rel_dept_label (source_id, label) VALUES (1, 'x'), (1, 'y'), (2, 'z')")
    return m, Dept


@pytest.mark.parametrize("shape, expected", [
    ("staff and labels", [(1, 3, 2), (2, 1, 1), (3, 0, 0)]),
    ("staff and their ages", [(1, 3, 30), (2, 1, 30), (3, 0, None)]),
    ("staff per title", [("Dev", 1), ("Lab", 0), ("Ops", 3)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_many_valued_member_stored_by_a_key_on_its_targets_is_aggregated_over_its_own_rows(staffed_by_key, shape,
                                                                                            expected):
    m, Dept = staffed_by_key
    from dovra_duckdb import count, sum
    q = {
        "staff and labels": lambda: m.select(Dept.did, count(Dept.staff).per(Dept), count(Dept.label).per(Dept)),
        "staff and their ages": lambda: m.select(Dept.did, count(Dept.staff).per(Dept),
                                                 sum(Dept.staff.age).per(Dept)),
        "staff per title": lambda: m.select(Dept.title, count(Dept.staff).per(Dept.title)),
    }[shape]()
    assert _rows(q.to_df()) == expected
    assert _rows(pd.DataFrame(q.to_dict())) == expected
    assert _sql_rows(m, q) == expected


@pytest.mark.parametrize("shape, expected", [
    # c knows a and b: two rows of c, each with c's one tag
    ("per person", [("a", 2), ("c", 2)]),
    ("per order, through the buyer", [(1, 2), (2, 2), (3, 2)]),
    # order 1's buyer a knows b (20) and has two tags: the tags do not repeat b's age
    ("friends' ages beside the tags", [(1, 20, 2), (2, 30, 2), (3, 30, 2)]),
    # the friends older than 15 (b alone) are the rows: a friend count reads those, not every friend of the buyer
    ("friends' largest age and tags beside", [(1, 20, 2, 1), (2, 20, 1, 1), (3, 20, 1, 1)]),
    ("tags under a condition of their own", [(1, 20, 1), (2, 30, 2), (3, 30, 2)]),
    # grouped by the buyer's name, a value: c's two orders are two rows of one group, each with c's one tag
    ("per buyer's name", [("a", 2, 10), ("b", 0, 20), ("c", 2, 60)]),
    ("per buyer's name, tags joined", [("a", "x;y", 10), ("b", None, 20), ("c", "x;x", 60)]),
    ("per buyer's name, distinct tags", [("a", 2, 10), ("b", 0, 20), ("c", 1, 60)]),
    # grouped by a value, the friends only the aggregate reads are those of every row of the group: c's two orders
    # reach c's friends a (10) and b (20) twice each
    ("friends' ages per buyer's name", [("a", 20, 1), ("b", None, 0), ("c", 60, 4)]),
    ("oldest friend per buyer's age", [(10, 20), (20, None), (30, 20)]),
    ("buyer's own age per name under a condition on friends", [("a", 1), ("b", 0), ("c", 2)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_many_valued_member_an_aggregate_reads_counts_for_each_row_a_navigation_through_a_bridge_makes(bridged, shape,
                                                                                                         expected):
    m, Person, Ord = bridged
    from dovra_duckdb import count, distinct, max, string_join, sum
    buyer = Ord.buyer
    q = {
        "per person": lambda: m.where(Person.friend.age > 0).select(Person.name, count(Person.tag).per(Person)),
        "per order, through the buyer": lambda: m.where(Ord.buyer.friend.age > 0).select(
            Ord.oid, count(Ord.buyer.tag).per(Ord)),
        "friends' ages beside the tags": lambda: m.where(buyer.friend.name).select(
            Ord.oid, sum(buyer.friend.age).per(Ord), count(buyer.tag).per(Ord)),
        "friends' largest age and tags beside": lambda: m.where(buyer.friend.age > 15).select(
            Ord.oid, max(buyer.friend.age).per(Ord), count(buyer.tag).per(Ord), count(buyer.friend).per(Ord)),
        "tags under a condition of their own": lambda: m.where(buyer.friend.name).select(
            Ord.oid, sum(buyer.friend.age).per(Ord), count(buyer.tag).per(Ord).where(buyer.tag != "y")),
        "per buyer's name": lambda: m.select(
            buyer.name, count(buyer.tag).per(buyer.name), sum(buyer.age).per(buyer.name)),
        "per buyer's name, tags joined": lambda: m.select(
            buyer.name, string_join(buyer.tag, sep=";").per(buyer.name), sum(buyer.age).per(buyer.name)),
        "friends' ages per buyer's name": lambda: m.select(
            buyer.name, sum(buyer.friend.age).per(buyer.name), count(buyer.friend.name).per(buyer.name)),
        "oldest friend per buyer's age": lambda: m.select(buyer.age, max(buyer.friend.age).per(buyer.age)),
        "buyer's own age per name under a condition on friends": lambda: m.select(
            buyer.name, count(buyer.age).per(buyer.name).where(buyer.friend.age > 15)),
        "per buyer's name, distinct tags": lambda: m.select(
            buyer.name, count(distinct(buyer.tag)).per(buyer.name), sum(buyer.age).per(buyer.name)),
    }[shape]()
    assert _rows(q.to_df()) == expected
    assert _rows(pd.DataFrame(q.to_dict())) == expected
    assert _sql_rows(m, q) == expected


@pytest.mark.parametrize("shape, expected", [
    # 1 bought order 1 and 4 order 2; 2 and 3 bought nothing, so they have nothing to aggregate
    ("greatest summed", [(1, 20), (2, None), (3, None), (4, 20)]),
    ("least counted", [(1, 1), (2, 0), (3, 0), (4, 1)]),
    ("concat's largest", [(1, "1x"), (2, None), (3, None), (4, "2x")]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_an_aggregate_over_another_concept_reads_nothing_for_an_entity_that_none_of_its_rows_names(friends, shape,
                                                                                                  expected):
    m, Person, Ord = friends
    from dovra_duckdb import count, greatest, least, max, strings, sum
    o = Ord.ref()
    arg = {"greatest summed": (sum, greatest(o.oid, 20)), "least counted": (count, least(o.oid, 20)),
           "concat's largest": (max, strings.concat(o.oid, "x"))}[shape]
    q = m.where(Person.name).select(Person.pid, arg[0](arg[1]).per(Person).where(o.buyer == Person))
    assert _rows(q.to_df()) == expected
    assert _sql_rows(m, q) == expected


@pytest.mark.parametrize("shape, expected", [
    ("one key through a link", [("a", 1), ("b", 1), ("c", 2), (None, 4)]),
    ("two keys through a link", [("a", 10, 1), ("b", 20, 1), ("c", 30, 2), ("a", None, 1), ("b", None, 1),
                                 ("c", None, 2), (None, None, 4)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_rollup_by_a_key_read_through_a_link_written_again_groups_by_it(bridged, shape, expected):
    # rollup(...) is handed the keys written afresh, as users write them, not the projected objects
    m, Person, Ord = bridged
    from dovra_duckdb import count
    q = {
        "one key through a link": lambda: m.select(Ord.buyer.name, count(Ord)).rollup(Ord.buyer.name),
        "two keys through a link": lambda: m.select(Ord.buyer.name, Ord.buyer.age, count(Ord)).rollup(
            Ord.buyer.name, Ord.buyer.age),
    }[shape]()
    # a key column with a missing value reads back as floats from a data frame
    def whole(rows):
        return sorted((tuple(v if v is None or isinstance(v, str) else int(v) for v in r) for r in rows), key=repr)
    assert whole(_rows(q.to_df())) == whole(expected)
    assert whole(_rows(pd.DataFrame(q.to_dict()))) == whole(expected)
    assert whole(_sql_rows(m, q)) == whole(expected)


@pytest.mark.parametrize("shape, expected", [
    ("one value through a link", [("a", 1), ("d", 1)]),
    ("two values", [("a", 10, 1), ("b", 20, 1), ("c", 30, 1), ("d", 40, 1)]),
    ("an aggregate with conditions", [("a", 1), ("b", 0), ("c", 0), ("d", 0)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_distinct_values_beside_an_aggregate_are_its_groups_on_every_road(friends, shape, expected):
    # select(distinct(a, b), count(x)): the distinct values group the count, on the compiled text's road as well
    m, Person, Ord = friends
    from dovra_duckdb import count, distinct
    q = {
        "one value through a link": lambda: m.select(distinct(Ord.buyer.name), count(Ord)),
        "two values": lambda: m.select(distinct(Person.name, Person.age), count(Person)),
        "an aggregate with conditions": lambda: m.select(distinct(Person.name), count(Person).where(Person.age < 15)),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _rows(pd.DataFrame(q.to_dict())) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("op, outer, expected", [
    ("union", "concat", [10, 40]),
    ("concat", "concat", [10, 10, 20, 30, 40]),
    ("intersect", "concat", []),
    ("except", "concat", [10]),
    ("union", "union with another", [10, 30, 40]),
    ("except", "union with another", [10, 30]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_query_filtered_by_a_set_operation_keeps_its_rows_as_a_member_of_another(friends, op, outer, expected):
    # where(union(where(c1), where(c2))) keeps the rows either condition keeps, also inside concat(...)/union(...)
    m, Person, Ord = friends
    ops = {"union": dd.union, "concat": dd.concat, "intersect": dd.intersect, "except": dd.except_}
    conds = {"union": (Person.age < 15, Person.age > 35), "concat": (Person.age < 25, Person.name != "b"),
             "intersect": (Person.age < 15, Person.age > 35), "except": (Person.age < 25, Person.name == "b")}[op]
    q = m.where(ops[op](m.where(conds[0]), m.where(conds[1]))).select(Person.age)
    u = dd.concat(q) if outer == "concat" else dd.union(q, m.where(Person.name == "c").select(Person.age))
    assert sorted(v for (v,) in _rows(u.to_df())) == expected
    assert sorted(v for (v,) in _rows(pd.DataFrame(u.to_dict()))) == expected
    assert sorted(v for (v,) in _sql_rows(m, u)) == expected


@pytest.mark.parametrize("shape, expected", [
    # the count per remainder beside the total per remainder and name
    ("a key computed from a value", [(0, "b", 2, 20), (0, "d", 2, 40), (10, "a", 2, 10), (10, "c", 2, 30)]),
    # orders 1 and 2 (buyers aged 10 and 40) share the remainder 10; order 3 has no buyer
    ("a key computed through a link", [(10, 1, 2, 1), (10, 2, 2, 1)]),
    ("a key written as one expression", [(0, "b", 2, 20), (0, "d", 2, 40), (10, "a", 2, 10), (10, "c", 2, 30)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_aggregates_per_different_keys_one_computed_from_values_answer_on_every_road(friends, shape, expected):
    # select(k, x, count().per(k), sum(v).per(k, x)) with k a function of the row's values: the aggregate per k
    # alone is asked of each group of (k, x)
    m, Person, Ord = friends
    from dovra_duckdb import count, sum
    modulo = dd.math.modulo
    if shape == "a key computed through a link":
        q = m.select(modulo(Ord.buyer.age, 30), Ord.oid, count(Ord).per(modulo(Ord.buyer.age, 30)),
                     count(Ord).per(modulo(Ord.buyer.age, 30), Ord.oid))
    elif shape == "a key written as one expression":
        k = modulo(Person.age, 20)
        q = m.select(k, Person.name, count(Person).per(k), sum(Person.age).per(k, Person.name))
    else:
        q = m.select(modulo(Person.age, 20), Person.name, count(Person).per(modulo(Person.age, 20)),
                     sum(Person.age).per(modulo(Person.age, 20), Person.name))
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _rows(pd.DataFrame(q.to_dict())) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.mark.parametrize("shape, expected", [
    # order 1's buyer is 10, order 2's 40, order 3 has none (no arm holds: the default)
    ("a test of a link", [("old", 1), ("young", 2)]),
    # the negation holds where the buyer is missing
    ("a negated test of a link", [("old", 1), ("young", 2)]),
    ("two arms", [("none", 1), ("old", 1), ("young", 1)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_case_chain_over_a_link_written_twice_groups_its_own_values(friends, shape, expected):
    # select(chain, count(O).per(chain)), the chain written afresh for the key: both read the one buyer
    m, Person, Ord = friends
    from dovra_duckdb import count
    chain = {
        "a test of a link": lambda: m.where(Ord.buyer.age > 20).select("old") | "young",
        "a negated test of a link": lambda: m.where(dd.not_(Ord.buyer.age > 20)).select("young") | "old",
        "two arms": lambda: (m.where(Ord.buyer.age > 20).select("old") | m.where(Ord.buyer.age <= 20).select("young")
                             | "none"),
    }[shape]
    q = m.select(chain(), count(Ord).per(chain()))
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _rows(pd.DataFrame(q.to_dict())) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)



@pytest.fixture(scope="module")
def headed():
    # Ops (head b, 20) holds a and c; Dev (head c, 30) holds b; d works nowhere.
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Dept = m.Concept("Dept", identify_by={"did": dd.Integer})
    Person = m.Concept("Person", identify_by={"pid": dd.Integer})
    Dept.title = m.Property(f"{Dept} has {dd.String:title}")
    Dept.head = m.Property(f"{Dept} led by {Person:head}")
    Person.name = m.Property(f"{Person} has {dd.String:name}")
    Person.age = m.Property(f"{Person} has {dd.Integer:age}")
    Person.dept = m.Property(f"{Person} works in {Dept:dept}")
    m.con.execute("INSERT INTO dept (did, title, head_id) VALUES (1, 'Ops', 2), (2, 'Dev', 3)")
    m.con.execute("INSERT INTO person (pid, name, age, dept_id) VALUES (1, 'a', 10, 1), (2, 'b', 20, 2), "
                  "(3, 'c', 30, 1), (4, 'd', 40, NULL)")
    return m, Dept, Person


@pytest.mark.parametrize("shape, expected", [
    # a and c are led by b (20), b by c (30), d has no department: no arm holds
    ("shown alone", [("old",), ("young",), ("young",), ("young",)]),
    ("counted per its value", [("old", 1), ("young", 3)]),
    ("beside a value of the row", [("a", "young"), ("b", "old"), ("c", "young"), ("d", "young")]),
    ("a value read two links away", [("Dev",), ("Dev",), ("Ops",), ("none",)]),
    ("from the departments", [("Dev",), ("Ops",)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_case_chain_whose_arms_alone_read_two_links_tests_each_row_of_the_concept(headed, shape, expected):
    # where(p.dept.head.age > 25).select(...) | default with nothing else reading Person: a row per person, not one
    # row for whether any person's head passes
    m, Dept, Person = headed
    from dovra_duckdb import count
    chain = m.where(Person.dept.head.age > 25).select("old") | "young"
    q = {
        "shown alone": lambda: m.select(chain),
        "counted per its value": lambda: m.select(chain, count(Person).per(chain)),
        "beside a value of the row": lambda: m.select(Person.name, chain),
        "a value read two links away": lambda: m.select(
            m.where(Person.dept.head.age > 0).select(Person.dept.head.dept.title) | "none"),
        "from the departments": lambda: m.select(m.where(Dept.head.dept.title != "").select(Dept.head.dept.title)
                                                 | "none"),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _rows(pd.DataFrame(q.to_dict())) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)


@pytest.fixture(scope="module")
def rated():
    # a (3) gave order 1 (qty 3) 3 stars, b (5) gave order 2 (qty 5) 5 stars, c (1) gave order 1 one star.
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Person = m.Concept("Person", identify_by={"pid": dd.Integer})
    Ord = m.Concept("Ord", identify_by={"oid": dd.Integer})
    Person.name = m.Property(f"{Person} has {dd.String:name}")
    Person.age = m.Property(f"{Person} has {dd.Integer:age}")
    Ord.qty = m.Property(f"{Ord} has {dd.Integer:qty}")
    Person.review = m.Relationship(f"{Person} reviewed {Ord} with {dd.Integer:stars}")
    m.con.execute("INSERT INTO person (pid, name, age) VALUES (1, 'a', 3), (2, 'b', 5), (3, 'c', 1)")
    m.con.execute("INSERT INTO ord (oid, qty) VALUES (1, 3), (2, 5)")
    m.con.execute("INSERT INTO rel_person_review_ord (source_id, target_id, stars) VALUES (1, 1, 3), (2, 2, 5), "
                  "(3, 1, 1)")
    return m, Person, Ord


@pytest.mark.parametrize("shape, expected", [
    # the stars 3 and 5 are quantities of orders; 1 is none
    ("a relationship's value among a query's values", [("a", 3), ("b", 5)]),
    # the ages that are quantities of orders: 3 and 5
    ("a relationship's value among a query filtered by another", [("a", 3), ("b", 5)]),
    ("a member's value among a query filtered by another", [("a", 3), ("b", 5)]),
    ("a member's value not among them", [("c", 1)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_value_variable_compared_with_an_embedded_query_is_tested_not_bound(rated, shape, expected):
    # x == <query> asks whether x is among the query's values, also where the query has one of its own inside
    m, Person, Ord = rated
    x = dd.Integer.ref()
    Q, R = Person.ref(), Ord.ref()
    ages_that_are_quantities = lambda: m.where(Q.age == m.select(R.qty)).select(Q.age)
    q = {
        "a relationship's value among a query's values": lambda: m.where(
            Person.review(Ord, x), x == m.select(R.qty)).select(Person.name, x),
        "a relationship's value among a query filtered by another": lambda: m.where(
            Person.review(Ord, x), x == ages_that_are_quantities()).select(Person.name, x),
        "a member's value among a query filtered by another": lambda: m.where(
            Person.age == x, x == ages_that_are_quantities()).select(Person.name, x),
        "a member's value not among them": lambda: m.where(
            Person.age == x, dd.not_(x == ages_that_are_quantities())).select(Person.name, x),
    }[shape]()
    assert _rows(q.to_df()) == sorted(expected, key=repr)
    assert _rows(pd.DataFrame(q.to_dict())) == sorted(expected, key=repr)
    assert _sql_rows(m, q) == sorted(expected, key=repr)
