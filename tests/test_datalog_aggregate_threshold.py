"""A rule whose condition compares a per-entity aggregate with a constant (customers who spent more than 100) derives
what the same condition written by hand as GROUP BY ... HAVING keeps, over entities with and without rows, in a first
evaluation and after writes; where a key without rows fails the comparison, the aggregated rows are grouped once and
the passing keys kept, instead of a subquery run against each entity."""
import contextlib
import io

import pytest

from dovra_duckdb import Boolean, Float, Integer, Model, avg, count, max, min, sum

# (the condition, the hand-written HAVING over the orders of one customer, whether a customer without orders passes)
CASES = [
    (lambda o, C: sum(o.total).per(C).where(o.customer == C) > 100, "sum(total) > 100", False),
    (lambda o, C: count(o).per(C).where(o.customer == C) >= 2, "count(*) >= 2", False),
    (lambda o, C: max(o.total).per(C).where(o.customer == C) < 50, "max(total) < 50", False),
    (lambda o, C: avg(o.total).per(C).where(o.customer == C) >= 60, "avg(total) >= 60", False),
    (lambda o, C: 40 > min(o.total).per(C).where(o.customer == C), "min(total) < 40", False),
    # A count below 2 holds for a customer without orders: kept as a value of each customer.
    (lambda o, C: count(o).per(C).where(o.customer == C) < 2, "count(*) < 2", True),
]


def _model(condition):
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    C = m.Concept("Customer", identify_by={"cid": Integer})
    O = m.Concept("Order", identify_by={"oid": Integer})
    O.customer = m.Property(f"{O} is placed by {C:customer}")
    O.total = m.Property(f"{O} totals {Float:total}")
    C.vip = m.Property(f"{C} is a VIP {Boolean:vip}")
    m.where(condition(O.ref(), C)).define(C.vip(True))
    raw = m.con.__dict__["_con"]
    raw.execute("INSERT INTO customer (cid) SELECT i FROM range(8) t(i)")
    raw.execute('INSERT INTO "order" (oid, customer_id, total) VALUES (1, 1, 60), (2, 1, 70), (3, 2, 30), '
                "(4, 3, 45), (5, 3, 44), (6, 4, 200), (7, 5, NULL), (8, NULL, 500), (9, 6, 10), (10, 6, 20)")
    return m, C, raw


def _expected(raw, having, empty_passes):
    keys = {r[0] for r in raw.execute(
        f'SELECT customer_id FROM "order" WHERE customer_id IS NOT NULL GROUP BY customer_id HAVING {having}').fetchall()}
    if empty_passes:
        keys |= {r[0] for r in raw.execute(
            'SELECT cid FROM customer WHERE cid NOT IN (SELECT customer_id FROM "order" '
            "WHERE customer_id IS NOT NULL)").fetchall()}
    return sorted(keys)


@pytest.mark.parametrize("condition,having,empty_passes", CASES, ids=[c[1] for c in CASES])
def test_a_threshold_on_a_per_entity_aggregate_derives_what_group_by_having_keeps(condition, having, empty_passes):
    m, C, raw = _model(condition)
    raw.execute("CALL enable_logging('QueryLog')")
    read = m.where(C.vip == True).select(C.cid)  # noqa: E712

    def got():
        return sorted(read.to_df()["cid"].tolist())

    first = got()
    # The rule's candidates: grouped once and filtered by HAVING, unless a customer without orders passes.
    grouped = raw.execute("SELECT count(*) FROM duckdb_logs WHERE contains(message, ?) AND contains(message, ?)",
                          ['from "order"', "HAVING"]).fetchone()[0]
    raw.execute("CALL disable_logging()")
    assert first == _expected(raw, having, empty_passes)
    assert (grouped > 0) != empty_passes
    # Writes through the raw connection, from every side of the threshold.
    raw.execute('UPDATE "order" SET total = total + 100 WHERE oid = 3')
    raw.execute('DELETE FROM "order" WHERE oid = 6')
    raw.execute('INSERT INTO "order" (oid, customer_id, total) VALUES (11, 7, 35), (12, 7, 36)')
    assert got() == _expected(raw, having, empty_passes)
    assert sorted(r[0] for r in raw.execute("SELECT cid FROM customer WHERE vip").fetchall()) == got()
