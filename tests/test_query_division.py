"""Questions of the form "every item of a set has a matching row" (the customers who bought every product of a
category), written as a negated exists over a negated exists, checked on every road against the same question in
SQL as written by hand: an empty set, repeated matches, customers without orders, a condition on the matching rows,
a condition on the set, and a match through a column that is not the set's key."""
import pytest

from dovra_duckdb import Integer, Model, String, not_exists
from dovra_duckdb.loader import load_facts

from test_query_answers import roads


@pytest.fixture(scope="module")
def shop():
    m = Model()
    P = m.Concept("Product", identify_by={"pid": Integer})
    P.cat = m.Property(f"{P} is in {String:cat}")
    P.size = m.Property(f"{P} has size {Integer:size}")
    C = m.Concept("Customer", identify_by={"cid": Integer})
    O = m.Concept("Order", identify_by={"oid": Integer})
    O.customer = m.Property(f"{O} is placed by {C:customer}")
    L = m.Concept("Line", identify_by={"lid": Integer})
    L.order = m.Property(f"{L} belongs to {O:order}")
    L.product = m.Property(f"{L} is for {P:product}")
    L.qty = m.Property(f"{L} has qty {Integer:qty}")
    load_facts(m, [P.new(pid=i, cat=c, size=s) for i, c, s in ((1, "a", 2), (2, "a", 1), (3, "b", 3))])
    load_facts(m, [C.new(cid=i) for i in (1, 2, 3, 4)])
    load_facts(m, [O.new(oid=i, customer=C.lookup(cid=c)) for i, c in ((10, 1), (11, 1), (12, 2), (13, 3))])
    load_facts(m, [O.new(oid=14)])
    # Customer 1 buys 1 and 2 (2 twice), customer 2 only 1, customer 3 all three; customer 4 has no order; order 14,
    # of no customer, holds every product.
    lines = ((1, 10, 1, 1), (2, 11, 2, 3), (3, 11, 2, 1), (4, 12, 1, 5), (5, 13, 1, 2), (6, 13, 2, 2), (7, 13, 3, 1),
             (8, 14, 1, 2), (9, 14, 2, 1), (10, 14, 3, 3))
    load_facts(m, [L.new(lid=i, order=O.lookup(oid=o), product=P.lookup(pid=p), qty=q) for i, o, p, q in lines])
    m.P, m.C, m.L = P, C, L
    return m


def _every(m, cat, *extra, key=lambda line, p: line.product == p):
    p, line = m.P.ref(), m.L.ref()
    return m.where(not_exists(p).where(p.cat == cat, not_exists(line).where(
        key(line, p), line.order.customer == m.C, *(f(line) for f in extra)))).select(m.C.cid)


def _hand(m, cat, extra="", key="l.product_id = p.pid"):
    return sorted(m.con.execute(f"""SELECT c.cid FROM customer c WHERE NOT EXISTS (SELECT 1 FROM product p
        WHERE p.cat = '{cat}' AND NOT EXISTS (SELECT 1 FROM line l JOIN "order" o ON o.oid = l.order_id
        WHERE {key} AND o.customer_id = c.cid {extra}))""").fetchall())


@pytest.mark.parametrize("build, cat, extra, key, expected", [
    # Customers 1 and 3 bought both products of "a"; customer 1 bought one of them twice.
    (lambda m: _every(m, "a"), "a", "", "l.product_id = p.pid", [(1,), (3,)]),
    # Nothing is in category "z": every customer, those without orders too, bought all of it.
    (lambda m: _every(m, "z"), "z", "", "l.product_id = p.pid", [(1,), (2,), (3,), (4,)]),
    # At least 2 of each: customer 1's single unit of product 1 falls short.
    (lambda m: _every(m, "a", lambda line: line.qty >= 2), "a", "AND l.qty >= 2", "l.product_id = p.pid", [(3,)]),
    # Matched through the size, which is not the product's key: each size of "a" bought as a quantity.
    (lambda m: _every(m, "a", key=lambda line, p: line.qty == p.size), "a", "", "l.qty = p.size", [(3,)]),
], ids=["every-product-of-a-category", "empty-category", "condition-on-the-matching-rows", "match-by-a-non-key"])
def test_every_item_of_a_set_matched(shop, build, cat, extra, key, expected):
    assert _hand(shop, cat, extra, key) == expected
    q = build(shop)
    assert roads(q)[1] == expected
    # Matched by the set's key, the question counts the keys of the set and those matched, for every customer at
    # once; matched otherwise it stays the test as written.
    sql = q.to_sql()
    assert ("NOT EXISTS" in sql) == (key != "l.product_id = p.pid")
    if key == "l.product_id = p.pid":
        # The matched keys are counted per customer in one grouped select, not once per customer.
        assert '"customer"."cid" IN (SELECT' in sql and "GROUP BY" in sql, sql


def test_every_item_of_a_set_that_depends_on_the_customer(shop):
    """The set itself reads the customer (the products of "a" whose size is at least its number): each customer's
    set is its own, empty for customers 3 and 4, and the answer is the test as written."""
    m, p, line = shop, shop.P.ref(), shop.L.ref()
    q = m.where(not_exists(p).where(p.cat == "a", p.size >= m.C.cid, not_exists(line).where(
        line.product == p, line.order.customer == m.C))).select(m.C.cid)
    expected = sorted(m.con.execute("""SELECT c.cid FROM customer c WHERE NOT EXISTS (SELECT 1 FROM product p
        WHERE p.cat = 'a' AND p.size >= c.cid AND NOT EXISTS (SELECT 1 FROM line l JOIN "order" o
        ON o.oid = l.order_id WHERE l.product_id = p.pid AND o.customer_id = c.cid))""").fetchall())
    # Customer 1 bought both products of "a", customer 2 the one of size 2; the others' sets are empty.
    assert expected == [(1,), (2,), (3,), (4,)]
    assert roads(q)[1] == expected
