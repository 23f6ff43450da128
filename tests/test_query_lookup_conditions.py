"""Conditions on a navigation's target tested before its LEFT JOIN: the join then carries the condition's truth, not
the columns it tests. Rows whose navigation misses its target (a dangling reference, a NULL one) and targets whose
tested column is NULL must keep their answers; each expected answer comes from SQL written by hand in another shape
(EXISTS and separate subqueries in place of the join).
"""
import contextlib
import io
import math

import pandas as pd
import pytest

import dovra_duckdb as dd
from dovra_duckdb import not_, sum
from dovra_duckdb.std.strings import like


@pytest.fixture(scope="module")
def lines():
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Part = m.Concept("Part", identify_by={"pk": dd.Integer})
    Part.ptype = m.Property(f"{Part} has {dd.String:ptype}")
    Part.size = m.Property(f"{Part} has {dd.Integer:size}")
    Line = m.Concept("Line", identify_by={"lid": dd.Integer})
    Line.price = m.Property(f"{Line} has {dd.Integer:price}")
    Line.flag = m.Property(f"{Line} has {dd.String:flag}")
    Line.part = m.Property(f"{Line} uses {Part:part}")
    # Part 3 has no type or size; part 4 is never used. Lines 3 and 6 name a part that does not exist, line 4 none;
    # flags b and c have no line that reaches a part.
    m.con.execute("INSERT INTO part (pk, ptype, size) VALUES "
                  "(1, 'PROMO A', 5), (2, 'STD B', 7), (3, NULL, NULL), (4, 'PROMO C', 9)")
    m.con.execute("INSERT INTO line (lid, price, flag, part_id) VALUES (1, 10, 'a', 1), (2, 20, 'a', 2), "
                  "(3, 40, 'b', 99), (4, 80, 'b', NULL), (5, 160, 'a', 3), (6, 320, 'c', 99)")
    return m, Line


PROMO = "EXISTS (SELECT 1 FROM part p WHERE p.pk = l.part_id AND p.ptype LIKE 'PROMO%')"


def _questions(m, Line):
    l = Line.ref("l")
    promo = m.where(like(l.part.ptype, "PROMO%")).select(l.price) | 0
    ratio = (sum(promo), sum(l.price))
    return {
        # The promotion share of revenue: a line that reaches no part takes the chain's default, as it does when
        # shown (its promotion price is 0), and the sum reads it like any other line's.
        "share": (m.select(*ratio),
                  f"SELECT (SELECT sum(CASE WHEN {PROMO} THEN price ELSE 0 END) FROM line l), "
                  "(SELECT sum(price) FROM line)"),
        "share without parts": (
            m.where(l.price >= 40, l.price <= 80).select(*ratio),
            "SELECT 0, (SELECT sum(price) FROM line WHERE price BETWEEN 40 AND 80)"),
        "share per flag": (
            m.select(l.flag, sum(promo).per(l.flag), sum(l.price).per(l.flag)),
            f"SELECT flag, sum(CASE WHEN {PROMO} THEN price ELSE 0 END), sum(price) FROM line l GROUP BY flag"),
        "per line": (m.select(l.lid, promo),
                     f"SELECT lid, CASE WHEN {PROMO} THEN price ELSE 0 END FROM line l"),
        "either": (m.where(like(l.part.ptype, "PROMO%") | (l.price > 30)).select(l.lid),
                   f"SELECT lid FROM line l WHERE {PROMO} OR price > 30"),
        # A line that reaches no part is not a promotion line, so it is kept here.
        "either not": (m.where(not_(like(l.part.ptype, "PROMO%")) | (l.price > 100)).select(l.lid),
                       f"SELECT lid FROM line l WHERE NOT {PROMO} OR price > 100"),
        "not promotion": (m.where(not_(like(l.part.ptype, "PROMO%"))).select(l.lid, l.price),
                          f"SELECT lid, price FROM line l WHERE NOT {PROMO}"),
        # A number against a number column cannot fail on a line that reaches no part: the arm tests the part's key.
        "either by size": (
            m.where((l.part.size > 6) | (l.price > 100)).select(l.lid),
            "SELECT lid FROM line l WHERE EXISTS (SELECT 1 FROM part p WHERE p.pk = l.part_id AND p.size > 6) "
            "OR price > 100"),
    }


def _norm(rows):
    return sorted((tuple(None if v is pd.NA or (isinstance(v, float) and math.isnan(v)) else v for v in r)
                   for r in rows), key=repr)


@pytest.mark.parametrize("name, moved", [
    ("share", True), ("share without parts", True), ("share per flag", True), ("per line", True),
    ("either", "tested"), ("either not", True), ("not promotion", True), ("either by size", "tested"),
], ids=lambda v: v if isinstance(v, str) and v != "tested" else "")
def test_conditions_on_a_missing_target_keep_their_answers(lines, name, moved):
    m, Line = lines
    q, oracle = _questions(m, Line)[name]
    expected = _norm(m.con.execute(oracle).fetchall())
    sql = q.to_sql()
    # A moved condition is tested before the join, which carries its truth instead of the tested column.
    # An arm of a disjunction that alone reads the target tests its key instead, with no join at all.
    assert ('"lumo_condition_1"' in sql) == (moved is True)
    assert ("LEFT JOIN" not in sql) == (moved == "tested")
    assert _norm(m.con.execute(sql).fetchall()) == expected
    assert _norm(q.to_df().itertuples(index=False, name=None)) == expected
    assert _norm(tuple(row.values()) for row in q.to_dict()) == expected
