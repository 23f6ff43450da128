"""A full evaluation writes back only what changed, and leaves the derived tables holding exactly what the rules
derive: rows written into a derived bridge by hand go, a derived value that no longer holds becomes
missing, one that changes is rewritten and one that stands is kept. An aggregate rule keeps every evaluation of the
program on the full road."""
import pytest

from dovra_duckdb import Float, Integer, Model, sum


def _model():
    m = Model()
    P = m.Concept("P", identify_by={"pid": Integer})
    P.follows = m.Relationship(f"{P} follows {P:other}")
    P.reaches = m.Relationship(f"{P} reaches {P:reached}")
    P.spent = m.Property(f"{P} spent {Float:spent}")
    O = m.Concept("O", identify_by={"oid": Integer})
    O.buyer = m.Property(f"{O} is bought by {P:buyer}")
    O.amount = m.Property(f"{O} amounts to {Float:amount}")
    a, b, c, o = P.ref(), P.ref(), P.ref(), O.ref()
    m.where(a.follows(b)).define(a.reaches(b))
    m.where(a.reaches(b), b.follows(c)).define(a.reaches(c))
    m.where(P == o.buyer).define(P.spent(sum(o.amount).per(P).where(o.buyer == P)))
    m.con.execute("INSERT INTO p (pid) SELECT i FROM range(6) t(i)")
    m.con.execute("INSERT INTO rel_p_follows_p VALUES (0, 1), (1, 2), (2, 3), (4, 5)")
    m.con.execute('INSERT INTO o VALUES (1, 0, 10.0), (2, 0, 5.0), (3, 1, 7.0), (4, 4, 1.0)')
    return m


def _closure(edges):
    pairs = set(edges)
    while True:
        more = {(a, d) for a, b in pairs for c, d in edges if b == c} - pairs
        if not more:
            return pairs
        pairs |= more


def _read(m):
    reaches = m.con.execute("SELECT source_id, target_id FROM rel_p_reaches_p").fetchall()
    spent = dict(m.con.execute("SELECT pid, spent FROM p").fetchall())
    return sorted(reaches), spent


@pytest.mark.parametrize("writes, edges, spent", [
    # nothing but the first evaluation
    ([], [(0, 1), (1, 2), (2, 3), (4, 5)], {0: 15.0, 1: 7.0, 2: None, 3: None, 4: 1.0, 5: None}),
    # an edge and an order more: a few pairs and one value change, the rest stands
    (["INSERT INTO rel_p_follows_p VALUES (3, 4)", "INSERT INTO o VALUES (5, 1, 3.0)"],
     [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5)], {0: 15.0, 1: 10.0, 2: None, 3: None, 4: 1.0, 5: None}),
    # an edge and an order less: pairs go, a value goes missing
    (["DELETE FROM rel_p_follows_p WHERE source_id = 1", "DELETE FROM o WHERE oid = 4"],
     [(0, 1), (2, 3), (4, 5)], {0: 15.0, 1: 7.0, 2: None, 3: None, 4: None, 5: None}),
    # rows written into the derived bridge by hand, and derived values overwritten
    (["INSERT INTO rel_p_reaches_p VALUES (5, 0), (3, 0)", "UPDATE p SET spent = 99 WHERE pid IN (0, 3)",
      "INSERT INTO o VALUES (6, 2, 2.0)"],
     [(0, 1), (1, 2), (2, 3), (4, 5)], {0: 15.0, 1: 7.0, 2: 2.0, 3: None, 4: 1.0, 5: None}),
])
def test_full_write_back_leaves_exactly_what_the_rules_derive(writes, edges, spent):
    m = _model()
    _read(m)  # the first evaluation
    raw = m.con.__dict__.get("_con", m.con)
    for sql in writes:
        raw.execute(sql)
    reaches, got = _read(m)
    assert reaches == sorted(_closure(edges))
    assert got == spent


def test_a_derived_bridge_without_a_key_holding_a_row_twice_is_written_whole():
    from dovra_duckdb import JoinTable

    m = Model()
    P = m.Concept("P", identify_by={"pid": Integer})
    P.follows = m.Relationship(f"{P} follows {P:other}")
    m.con.execute("CREATE TABLE reach_rows (a BIGINT, b BIGINT)")
    P.reaches = m.Relationship(f"{P} reaches {P:reached}", mapped_to=JoinTable("reach_rows", "a", "b"))
    a, b, c = P.ref(), P.ref(), P.ref()
    m.where(a.follows(b)).define(a.reaches(b))
    m.where(a.reaches(b), b.follows(c)).define(a.reaches(c))
    P.score = m.Property(f"{P} scores {Float:score}")
    m.where(P.pid >= 0).define(P.score(sum(P.pid * 1.0).per(P)))  # an aggregate: the full road
    m.con.execute("INSERT INTO p (pid) SELECT i FROM range(4) t(i)")
    m.con.execute("INSERT INTO rel_p_follows_p VALUES (0, 1), (1, 2)")
    assert sorted(m.con.execute("SELECT a, b FROM reach_rows").fetchall()) == [(0, 1), (0, 2), (1, 2)]
    raw = m.con.__dict__.get("_con", m.con)
    raw.execute("INSERT INTO reach_rows VALUES (0, 1), (3, 3)")
    raw.execute("INSERT INTO rel_p_follows_p VALUES (2, 3)")
    assert sorted(m.con.execute("SELECT a, b FROM reach_rows").fetchall()) == [
        (0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
