"""A full evaluation of derived properties: a property no rule reads keeps its values apart from the concept's table
until the write-back, one another rule reads is seen by that rule, and two properties of one table (one read, one
not) each come out right, on the first evaluation and after writes that send the rules down the full road again."""
import pytest

from dovra_duckdb import Boolean, Float, Integer, Model, count, sum


def _model(readers):
    m = Model()
    P = m.Concept("P", identify_by={"pid": Integer})
    P.spent = m.Property(f"{P} spent {Float:spent}")
    P.orders = m.Property(f"{P} placed {Integer:orders}")
    P.big = m.Property(f"{P} is big {Boolean:big}")
    O = m.Concept("O", identify_by={"oid": Integer})
    O.buyer = m.Property(f"{O} is bought by {P:buyer}")
    O.amount = m.Property(f"{O} amounts to {Float:amount}")
    o, o2 = O.ref(), O.ref()
    m.where(P == o.buyer).define(P.spent(sum(o.amount).per(P).where(o.buyer == P)))
    m.where(P == o2.buyer).define(P.orders(count(o2).per(P).where(o2.buyer == P)))
    if readers:
        m.where(P.spent > 10).define(P.big(True))
    m.con.execute("INSERT INTO p (pid) SELECT i FROM range(5) t(i)")
    m.con.execute("INSERT INTO o VALUES (1, 0, 10.0), (2, 0, 5.0), (3, 1, 7.0), (4, 3, 12.0)")
    return m, P


def _expected(orders, readers):
    spent, placed = {}, {}
    for _oid, buyer, amount in orders:
        spent[buyer] = spent.get(buyer, 0.0) + amount
        placed[buyer] = placed.get(buyer, 0) + 1
    return {pid: (spent.get(pid), placed.get(pid), (True if spent.get(pid, 0) > 10 else None) if readers else None)
            for pid in range(5)}


@pytest.mark.parametrize("readers", [False, True], ids=["no reader", "a rule reads one"])
def test_derived_properties_of_one_table_on_the_full_road(readers):
    m, P = _model(readers)
    orders = [(1, 0, 10.0), (2, 0, 5.0), (3, 1, 7.0), (4, 3, 12.0)]
    raw = m.con.__dict__.get("_con", m.con)
    for writes in ([], ["INSERT INTO o VALUES (5, 1, 6.0)"], ["DELETE FROM o WHERE oid = 4"],
                   ["UPDATE p SET spent = 99, orders = 7 WHERE pid = 2"]):
        for sql in writes:
            raw.execute(sql)
            if sql.startswith("INSERT"):
                orders.append((5, 1, 6.0))
            elif sql.startswith("DELETE"):
                orders = [row for row in orders if row[0] != 4]
        frame = m.select(P.pid, P.spent, P.orders, P.big).to_df()
        frame = frame.astype(object).where(frame.notna(), None)
        got = {int(pid): (spent, None if n is None else int(n), None if big is None else bool(big))
               for pid, spent, n, big in frame.itertuples(index=False)}
        assert got == _expected(orders, readers)
        # The table holds what the rules derived, as a statement reads it.
        held = {pid: (s, n) for pid, s, n in raw.execute("SELECT pid, spent, orders FROM p").fetchall()}
        assert held == {k: v[:2] for k, v in _expected(orders, readers).items()}


def test_two_values_derived_for_one_entity_are_refused_and_leave_the_table():
    m = Model()
    P = m.Concept("P", identify_by={"pid": Integer})
    P.score = m.Property(f"{P} scores {Float:score}")
    P.low = m.Property(f"{P} is low {Boolean:low}")
    m.con.execute("INSERT INTO p (pid, low) VALUES (0, true), (1, false)")
    m.con.execute("UPDATE p SET score = 5 WHERE pid = 1")
    m.where(P.pid >= 0).define(P.score(1.0))
    m.where(P.low == True).define(P.score(2.0))  # noqa: E712
    with pytest.raises(Exception, match="more than one value of P.score for the entity with key '0'"):
        m.select(P.pid, P.score).to_df()
    raw = m.con.__dict__.get("_con", m.con)
    assert sorted(raw.execute("SELECT pid, score FROM p").fetchall()) == [(0, None), (1, 5.0)]
