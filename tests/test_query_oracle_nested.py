"""Nested and combined questions (tests/query_oracle/gen_nested.py): sub-questions per row and over the whole
concept, exists/not_exists with several conditions, two variables of one concept, unions cut, groups ranked by
their aggregates, string_join, counts under negation, and links of optional references, asked on every road. A
fixed-seed batch; the long run is `python -m query_oracle N SEED --world=nested` from tests/. Beside it, the
faults it found, each on a few rows."""
import contextlib
import datetime
import io

import pandas as pd
import pytest

import dovra_duckdb as dd
from query_oracle.gen_nested import OPTIONAL_SHAPES, run


@pytest.mark.parametrize("seed", [3, 4])
def test_generated_nested_questions_answer_as_the_reference(seed):
    done, tally, wrong, mismatches = run(30, seed, verbose=False)
    assert done == 30
    assert not mismatches, [(c.shape, bad) for c, bad, _ in mismatches[:3]]


def test_every_optional_source_shape_answers_as_the_reference():
    done, tally, wrong, mismatches = run(len(OPTIONAL_SHAPES), 5, shapes=["optional"], verbose=False)
    assert not mismatches, [(c.shape, bad) for c, bad, _ in mismatches[:3]]


def _rows(df):
    return sorted((tuple(None if pd.isna(v) else v for v in row) for row in df.itertuples(index=False, name=None)),
                  key=repr)


@pytest.fixture(scope="module")
def parties():
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    P = m.Concept("Party", identify_by={"pid": dd.Integer})
    P.name = m.Property(f"{P} named {dd.String:name}")
    P.patron = m.Property(f"{P} sponsored by {P:patron}")
    P.knows = m.Relationship(f"{P} knows {P:known}")
    # The key on the target's row: the mentee's row names its mentor.
    P.mentors = m.Relationship(f"{P} mentors {P}", mapped_to=dd.ForeignKey("mentor_id"))
    # 2's patron (and mentor) is 1, 3's is 2; 4 has none. 2 knows 4; 3 knows 1 and 4.
    m.con.execute("INSERT INTO party (pid, name, patron_id, mentor_id) VALUES (1, 'a', NULL, NULL), (2, 'b', 1, 1), "
                  "(3, 'c', 2, 2), (4, 'd', NULL, NULL)")
    m.con.execute("INSERT INTO rel_party_knows_party (source_id, target_id) VALUES (2, 4), (3, 1), (3, 4)")
    return m, P


# An optional end of a link stored as a column (on either end's row), with a second link from it that every
# row needs: that link ties its other end (it used to stand in the optional row's join, every party beside it).
OPTIONAL_SOURCE_CASES = {
    "then-knows": (lambda P, u, v, w: ([P.patron(w, u), P.knows(w, v)], [u.pid, w.pid, v.pid]),
                   [(1, 2, 4), (2, 3, 1), (2, 3, 4)]),
    "then-known-by": (lambda P, u, v, w: ([P.patron(w, u), P.knows(v, w)], [u.pid, w.pid, v.pid]), []),
    "then-patron-of": (lambda P, u, v, w: ([P.patron(w, u), P.patron(v, w)], [u.pid, w.pid, v.pid]), [(1, 2, 3)]),
    "then-knows-counted": (lambda P, u, v, w: ([P.patron(w, u), P.knows(w, v)], [u.pid, dd.count(v).per(u)]),
                           [(1, 1), (2, 2)]),
    "then-knows-named": (lambda P, u, v, w: ([P.knows(w, v), P.patron(w, u)], [u.pid, w.name, v.name]),
                         [(1, "b", "d"), (2, "c", "a"), (2, "c", "d")]),
    # the optional end of a column link, then a link from it
    "to-optional-then-knows": (lambda P, u, v, w: ([P.patron(u, w), P.knows(w, v)], [u.pid, w.pid, v.pid]),
                               [(3, 2, 4)]),
    "to-optional-then-knows-counted": (lambda P, u, v, w: ([P.patron(u, w), P.knows(w, v)],
                                                           [u.pid, dd.count(v).per(u)]), [(3, 1)]),
    # the key on the target's row: from the optional mentor, and to the optional mentee
    "mentor-then-knows": (lambda P, u, v, w: ([P.mentors(w, u), P.knows(w, v)], [u.pid, w.pid, v.pid]), [(3, 2, 4)]),
    "mentee-then-knows": (lambda P, u, v, w: ([P.mentors(u, w), P.knows(w, v)], [u.pid, w.pid, v.pid]),
                          [(1, 2, 4), (2, 3, 1), (2, 3, 4)]),
    "mentee-then-known-by": (lambda P, u, v, w: ([P.mentors(u, w), P.knows(v, w)], [u.pid, w.pid, v.pid]), []),
    # a link marked optional (its end a plain reference), then a required link from its end
    "optional-link-then-knows": (lambda P, u, v, w: ([P.patron(u, v).optional(), P.knows(v, w)],
                                                     [u.pid, v.pid, w.pid]), [(3, 2, 4)]),
    "optional-bridge-link-then-knows": (lambda P, u, v, w: ([P.knows(u, v).optional(), P.knows(v, w)],
                                                            [u.pid, v.pid, w.pid]), []),
}


@pytest.mark.parametrize("name", list(OPTIONAL_SOURCE_CASES))
def test_a_required_link_from_an_optional_end_of_a_column_link_ties_its_other_end(parties, name):
    m, P = parties
    build, expected = OPTIONAL_SOURCE_CASES[name]
    u, v, w = P.ref("u"), P.ref("v"), P.ref("w").optional()
    where, proj = build(P, u, v, w)
    q = m.where(*where).select(*proj)
    assert _rows(q.to_df()) == expected
    assert sorted(m.con.execute(q.to_sql()).fetchall(), key=repr) == expected


@pytest.fixture(scope="module")
def visits():
    from query_oracle.world2 import World, site_key
    day = datetime.date(2024, 1, 31)
    n1, n2 = site_key("n", 1), site_key("n", 2)
    rows = {"City": [{"code": c, "cname": None, "pop": None, "gdp": None} for c in ("osl", "rom")],
            "Site": [{"_key": site_key("n", i), "region": "n", "num": i, "label": None, "area": None, "city": None}
                     for i in (1, 2)],
            "Staff": [{"sid": i, "sname": None, "level": None, "home": None, "site": None} for i in (1, 2, 3)],
            "Manager": [],
            # 1 visited site 1 and shipped to both; 2 visited site 2 and shipped nothing; 3 shipped, visited nothing
            "visit": {(1, n1, day, 4), (2, n2, day, 1)},
            "ship": {(1, "osl", n2), (1, "rom", n1), (3, "osl", n1)}}
    with contextlib.redirect_stdout(io.StringIO()):
        world = World(rows)
    yield world.model, world.concepts
    world.close()


# An optional reference in a role of a row over three concepts (or of one with value fields), with a second such row:
# the second row is required, and ties its other roles.
OPTIONAL_ROLE_CASES = {
    "visit-then-ship": (lambda S, s, t, d, h, c, t2: [S.visit(s, t, d, h), S.ship(s, c, t2)],
                        [(1, 1, "osl"), (1, 1, "rom")]),
    "ship-then-visit": (lambda S, s, t, d, h, c, t2: [S.ship(s, c, t2), S.visit(s, t, d, h)],
                        [(1, 1, "osl"), (1, 1, "rom")]),
    "visit-then-long-ship": (lambda S, s, t, d, h, c, t2: [S.visit(s, t, d, h), h >= 4, S.ship(s, c, t2),
                                                             c.code == "rom"], [(1, 1, "rom")]),
}


@pytest.mark.parametrize("name", list(OPTIONAL_ROLE_CASES))
def test_a_second_row_over_an_optional_role_ties_its_other_roles(visits, name):
    from dovra_duckdb import Date, Integer
    m, C = visits
    S = C["Staff"]
    s, t, d, h, c, t2 = S.ref().optional(), C["Site"].ref(), Date.ref(), Integer.ref(), C["City"].ref(), C["Site"].ref()
    build, expected = OPTIONAL_ROLE_CASES[name]
    q = m.where(*build(S, s, t, d, h, c, t2)).select(t.num, s.sid, c.code)
    assert _rows(q.to_df()) == expected
    assert sorted(m.con.execute(q.to_sql()).fetchall(), key=repr) == expected


# A link of an optional reference compared with a plain reference, `w.patron == v`, is the link `P.patron(w, v)`
# itself: it ties v as the call does (it stood in w's LEFT JOIN, every party beside each row). Each case: the call
# form, the comparison form, and their one answer.
LINK_COMPARED_CASES = {
    "to-optional-then-patron": (lambda P, u, v, w: [P.patron(u, w), P.patron(w, v)],
                                lambda P, u, v, w: [P.patron(u, w), w.patron == v], [(3, 2, 1)]),
    "written-the-other-way": (lambda P, u, v, w: [P.patron(u, w), P.patron(w, v)],
                              lambda P, u, v, w: [P.patron(u, w), v == w.patron], [(3, 2, 1)]),
    "from-optional-then-patron": (lambda P, u, v, w: [P.patron(w, u), P.patron(w, v)],
                                  lambda P, u, v, w: [P.patron(w, u), w.patron == v], [(1, 2, 1), (2, 3, 2)]),
    "many-valued-link": (lambda P, u, v, w: [P.patron(u, w), P.knows(w, v)],
                         lambda P, u, v, w: [P.patron(u, w), w.knows == v], [(3, 2, 4)]),
    "key-on-the-mentees-row": (lambda P, u, v, w: [P.mentors(u, w), P.patron(w, v)],
                               lambda P, u, v, w: [P.mentors(u, w), w.patron == v], [(1, 2, 1), (2, 3, 2)]),
    "end-bound-elsewhere-too": (lambda P, u, v, w: [P.knows(u, v), P.patron(u, w), P.patron(w, v)],
                                lambda P, u, v, w: [P.knows(u, v), P.patron(u, w), w.patron == v], [(3, 2, 1)]),
}


@pytest.mark.parametrize("name", list(LINK_COMPARED_CASES))
def test_a_link_of_an_optional_reference_compared_with_a_reference_is_that_link(parties, name):
    m, P = parties
    u, v, w = P.ref("u"), P.ref("v"), P.ref("w").optional()
    call, compared, expected = LINK_COMPARED_CASES[name]
    for where in (call, compared):
        q = m.where(*where(P, u, v, w)).select(u.pid, w.pid, v.pid)
        assert _rows(q.to_df()) == expected
        assert sorted(m.con.execute(q.to_sql()).fetchall(), key=repr) == expected
