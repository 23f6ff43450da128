"""A value per entity derived from an aggregate over the rows that name it (a count of a customer's orders, a VIP
flag from the sum of their totals) is derived again, after rows were only appended, for the entities those rows name
or that are new, and written back for them alone. Through appends (to customers no one names yet and then named,
with totals that take a VIP's flag away, more entities than the road takes at once), updates, deletes, TRUNCATE and
writes inside transactions committed or rolled back, the stored values and the answers are those of a plain-Python
computation over the rows."""
import builtins
import contextlib
import io
import random

import pandas as pd
import pytest

from dovra_duckdb import Boolean, Float, Integer, Model, avg, count, sum

from lumo_support import logged_statements

# (the rule, the value a customer takes from the totals of its orders, None among them: None for no value)
CASES = {
    "count in the head": (
        lambda m, o, C: m.where(o.customer == C).define(C.value(count(o).per(C).where(o.customer == C))),
        lambda cid, totals: len(totals) or None),
    "average in the head": (
        lambda m, o, C: m.where(o.customer == C).define(C.value(avg(o.total).per(C).where(o.customer == C))),
        lambda cid, totals: round(sum_of(known(totals)) / len(known(totals)), 6) if known(totals) else None),
    "sum compared in the body": (
        lambda m, o, C: m.where(sum(o.total).per(C).where(o.customer == C) > 100).define(C.flag(True)),
        lambda cid, totals: True if known(totals) and sum_of(known(totals)) > 100 else None),
    "count below 2": (
        lambda m, o, C: m.where(count(o).per(C).where(o.customer == C) < 2).define(C.flag(True)),
        lambda cid, totals: True if len(totals) < 2 else None),
    "sum compared in the body, with a condition on the customer": (
        lambda m, o, C: m.where(sum(o.total).per(C).where(o.customer == C) > 100, C.cid >= 3).define(C.flag(True)),
        lambda cid, totals: True if cid >= 3 and known(totals) and sum_of(known(totals)) > 100 else None),
}


def known(totals):
    return [t for t in totals if t is not None]


sum_of = builtins.sum  # (the name `sum` is the library's aggregate here)


def model(rule):
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    C = m.Concept("Customer", identify_by={"cid": Integer})
    O = m.Concept("Order", identify_by={"oid": Integer})
    O.customer = m.Property(f"{O} is placed by {C:customer}")
    O.total = m.Property(f"{O} totals {Float:total}")
    C.value = m.Property(f"{C} has the value {Float:value}")
    C.flag = m.Property(f"{C} is flagged {Boolean:flag}")
    rule(m, O.ref(), C)
    return m, C, m.con.__dict__["_con"]


@pytest.mark.parametrize("case", list(CASES))
def test_a_refresh_of_the_entities_appended_rows_name_agrees_with_a_plain_computation(case):
    rule, value_of = CASES[case]
    m, C, raw = model(rule)
    column = "value" if "head" in case else "flag"
    rnd = random.Random(case)
    raw.execute("INSERT INTO customer (cid) SELECT i FROM range(30) t(i)")
    raw.execute('INSERT INTO "order" (oid, customer_id, total) SELECT i, i % 25, (i * 37) % 90 FROM range(80) t(i)')
    ids = {"order": 80, "customer": 30}

    def expected():
        orders = raw.execute('SELECT customer_id, total FROM "order"').fetchall()
        return {c: value_of(c, [t for k, t in orders if k == c])
                for (c,) in raw.execute("SELECT cid FROM customer").fetchall()}

    def stored():
        return {c: (round(v, 6) if isinstance(v, float) else v)
                for c, v in raw.execute(f"SELECT cid, {column} FROM customer").fetchall()}

    def check(step):
        want = expected()
        prop = getattr(C, column)
        df = m.select(C.cid, prop.alias("v")).to_df()
        got = {int(c): (None if pd.isna(v) else round(float(v), 6) if column == "value" else bool(v))
               for c, v in df.itertuples(index=False)}
        assert {c: v for c, v in got.items() if v is not None} == {c: v for c, v in want.items() if v is not None}, step
        assert stored() == want, step

    def append_orders(n, customers):
        for _ in range(n):
            raw.execute('INSERT INTO "order" (oid, customer_id, total) VALUES (?, ?, ?)',
                        [ids["order"], rnd.choice(customers), rnd.choice([5.0, 60.0, 120.0, -150.0, None])])
            ids["order"] += 1

    check("first")
    raw.execute("CALL enable_logging('QueryLog')")
    for step in range(24):
        kind = ["orders", "orders", "customers", "dangling", "update", "delete", "transaction", "many",
                "truncate"][step % 9]
        refreshed = logged_statements(raw, "AS r WHERE r.")
        grouped = logged_statements(raw, '"customer_id" IN (')
        if kind == "orders":
            append_orders(rnd.randint(1, 3), list(range(ids["customer"])) + [None])
        elif kind == "customers":
            raw.execute("INSERT INTO customer (cid) VALUES (?), (?)", [ids["customer"], ids["customer"] + 1])
            ids["customer"] += 2
        elif kind == "dangling":  # orders of a customer not there yet, who is appended next
            append_orders(2, [ids["customer"]])
            check(step)
            raw.execute("INSERT INTO customer (cid) VALUES (?)", [ids["customer"]])
            ids["customer"] += 1
        elif kind == "update":
            raw.execute('UPDATE "order" SET total = total + 90 WHERE oid = ?', [rnd.randrange(ids["order"])])
        elif kind == "delete":
            raw.execute('DELETE FROM "order" WHERE customer_id = ?', [rnd.randrange(ids["customer"])])
        elif kind == "many":  # more customers than the road takes at once: derived afresh
            raw.execute("INSERT INTO customer (cid) SELECT i FROM range(?, ?) t(i)",
                        [ids["customer"], ids["customer"] + 1200])
            ids["customer"] += 1200
        elif kind == "truncate":
            raw.execute('TRUNCATE "order"')
            append_orders(6, list(range(ids["customer"])))
        else:
            before = stored()
            raw.execute("BEGIN")
            append_orders(2, list(range(ids["customer"])))
            check(step)
            if step % 2:
                raw.execute("ROLLBACK")
                assert stored() == before == expected(), step
            else:
                raw.execute("COMMIT")
        check(step)
        if kind in ("orders", "customers", "dangling"):
            assert logged_statements(raw, "AS r WHERE r.") > refreshed, step
        if kind == "orders" and "in the body" in case:
            # A condition on the aggregate groups only the orders of the customers refreshed.
            assert logged_statements(raw, '"customer_id" IN (') > grouped, step
