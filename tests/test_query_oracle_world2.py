"""Regressions found by the reference evaluator of tests/query_oracle on its second world (world2.py): keys of text
and of two columns, a subtype, relationships with value fields and over three concepts, members derived by rules.
Each on a few real rows; a fixed-seed batch of that world runs beside them."""
import datetime

import pytest
from query_oracle.run import run
from query_oracle.world2 import World, site_key
from test_query_oracle_faults import _rows, _sql_rows

from dovra_duckdb import aggregates as A

D1, D2 = datetime.date(2024, 1, 31), datetime.date(2024, 2, 29)


@pytest.fixture(scope="module")
def staffed():
    # Staff 1 (ann) lives in Oslo and works at site (n, 1); 2 (bob) lives in Oslo and works at (s_x, 2); 3 (cy) has
    # neither. Bob and cy are managers as well (the subtype shares the staff's keys: the same entities). Ann visited
    # (n, 1) twice (4 and 8 hours), bob visited (n, 1) without hours and (s_x, 2) for 2.
    n1, sx2 = site_key("n", 1), site_key("s_x", 2)
    rows = {
        "City": [{"code": "osl", "cname": "Oslo", "pop": 10}, {"code": "rom", "cname": "Rome", "pop": 25}],
        "Site": [{"_key": n1, "region": "n", "num": 1, "label": "A", "area": 1.5, "city": "osl"},
                 {"_key": sx2, "region": "s_x", "num": 2, "label": "B", "area": 0.0, "city": "rom"}],
        "Staff": [{"sid": 1, "sname": "ann", "level": 3, "home": "osl", "site": n1},
                  {"sid": 2, "sname": "bob", "level": 1, "home": "osl", "site": sx2},
                  {"sid": 3, "sname": "cy", "level": None, "home": None, "site": None}],
        "Manager": [{"sid": 2, "sname": "bob", "level": 1, "home": "osl", "site": sx2, "bonus": 7},
                    {"sid": 3, "sname": "cy", "level": None, "home": None, "site": None, "bonus": None}],
        "visit": {(1, n1, D1, 4), (1, n1, D2, 8), (2, n1, D1, None), (2, sx2, D2, 2)},
        "ship": {(1, "rom", n1), (2, "osl", n1)},
    }
    w = World(rows)
    yield w.model, w.concepts
    w.close()


@pytest.mark.parametrize("shape, expected", [
    # count() counts the staff the other aggregate reads, each once (3), not one row of nothing
    ("through a key of two columns", [("s_x", 3)]),
    ("through a key of text, count first", [(3, "Oslo")]),
    ("through two links", [(3, "Oslo")]),
    ("a subtype through a link", [("Oslo", 2)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_count_beside_an_aggregate_that_navigates_counts_the_rows_of_the_variable_it_starts_from(staffed, shape,
                                                                                                 expected):
    m, c = staffed
    S, M = c["Staff"], c["Manager"]
    q = {
        "through a key of two columns": lambda: m.select(A.max(S.site.region), A.count()),
        "through a key of text, count first": lambda: m.select(A.count(), A.min(S.home.cname)),
        "through two links": lambda: m.select(A.count(), A.min(S.site.city.cname)),
        "a subtype through a link": lambda: m.select(A.max(M.home.cname), A.count()),
    }[shape]()
    assert _rows(q.to_df()) == expected
    assert _sql_rows(m, q) == expected


@pytest.mark.parametrize("seed", [1, 2])
def test_generated_queries_over_the_second_world_answer_as_the_reference_evaluator(seed):
    done, _, mismatches = run(40, seed, verbose=False, world=2)
    assert done == 40
    assert not mismatches, mismatches[0][:3]


@pytest.mark.parametrize("shape, expected", [
    # the hours of each visit of the site: ann's 4 and 8 and bob's missing ones at (n, 1), bob's 2 at (s_x, 2)
    ("a value field as the argument", [("A", 12), ("B", 2)]),
    # one row per visit, as the same question asked of the query's own rows: ann twice and bob once at (n, 1)
    ("an entity per visit", [("A", 4), ("B", 2)]),
    # a value field tested beside the relationship: only ann stayed over 3 hours, and at (n, 1) alone
    ("a value field tested", [("A", 1), ("B", 0)]),
    ("two value fields", [("A", 1), ("B", 0)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_an_aggregate_reads_the_value_fields_its_own_relationship_condition_binds(staffed, shape, expected):
    import dovra_duckdb as dd
    m, c = staffed
    T, s = c["Site"], c["Staff"].ref()
    d, h = dd.Date.ref(), dd.Integer.ref()
    q = {
        "a value field as the argument": lambda: m.select(T.label, A.sum(h).per(T).where(s.visit(T, d, h))),
        "an entity per visit": lambda: m.select(T.label, A.sum(s.sid).per(T).where(s.visit(T, d, h))),
        "a value field tested": lambda: m.select(T.label, A.count(s).per(T).where(s.visit(T, d, h), h > 3)),
        "two value fields": lambda: m.select(T.label, A.count(s).per(T).where(s.visit(T, d, h), h > 3,
                                                                              d > datetime.date(2024, 2, 1))),
    }[shape]()
    assert _rows(q.to_df()) == expected
    assert _sql_rows(m, q) == expected


@pytest.mark.parametrize("shape, expected", [
    # (n, 1) got shipments from Rome (25) by ann (level 3) and from Oslo (10) by bob (level 1): two shippers, whatever
    # cy does; only bob's city holds more than 9 times his level
    ("a relationship over three concepts", [("A", 35, 2)]),
    ("a comparison across the aggregates' variables", [("A", 10, 1)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_grouped_aggregates_over_variables_a_condition_relates_keep_that_condition(staffed, shape, expected):
    m, c = staffed
    S, C, T = c["Staff"], c["City"], c["Site"]
    q = {
        "a relationship over three concepts": lambda: m.where(S.ship(C, T)).select(
            T.label, A.sum(C.pop).per(T.label), A.count(S).per(T.label)),
        "a comparison across the aggregates' variables": lambda: m.where(S.ship(C, T), C.pop > S.level * 9).select(
            T.label, A.sum(C.pop).per(T.label), A.count(S).per(T.label)),
    }[shape]()
    assert _rows(q.to_df()) == expected
    assert _sql_rows(m, q) == expected


@pytest.mark.parametrize("shape, expected", [
    # cy works at no site: a default over the missing link gives nothing to aggregate, so cy's group holds no value
    ("a sum", [("ann", 1), ("bob", 2), ("cy", None)]),
    ("an average beside another group", [(None, 2.0), (True, 1.0)]),
    ("a largest text", [("ann", "A"), ("bob", "B"), ("cy", None)]),
    ("a count", [("ann", 1), ("bob", 1), ("cy", 0)]),
], ids=lambda v: v if isinstance(v, str) else "")
def test_a_default_over_a_missing_link_to_a_key_of_two_columns_gives_an_aggregate_nothing(staffed, shape, expected):
    m, c = staffed
    S = c["Staff"]
    q = {
        "a sum": lambda: m.select(S.sname, A.sum(S.site.num | 5).per(S.sname)),
        "an average beside another group": lambda: m.select(S.senior, A.avg(S.site.num | 5).per(S.senior)),
        "a largest text": lambda: m.select(S.sname, A.max(S.site.label | "z").per(S.sname)),
        "a count": lambda: m.select(S.sname, A.count(S.site.region | "x").per(S.sname)),
    }[shape]()
    assert _rows(q.to_df()) == expected
    assert _sql_rows(m, q) == expected
