"""Shapes users write whose SQL decides their speed: per-entity aggregates over a bridge or a key beside a filter, an
embedded query compared by equality, and a many-valued navigation both shown and grouped by. Each answer is checked
on every road against SQL written by hand, and the SQL's shape is checked where it is what makes the shape fast."""
import math

import pandas as pd
import pytest

from dovra_duckdb import (Float, Integer, JoinTable, Model, Parameter, String, avg_over, count, count_over, not_, sum,
                          sum_over)


@pytest.fixture(scope="module")
def world():
    m = Model()
    P = m.Concept("Person", identify_by={"pid": Integer})
    P.name = m.Property(f"{P} has name {String:name}")
    P.city = m.Property(f"{P} lives in {String:city}")
    P.score = m.Property(f"{P} scores {Float:score}")
    P.friend = m.Relationship(f"{P} is a friend of {P:friend}")
    O = m.Concept("Order", identify_by={"oid": Integer})
    O.buyer = m.Property(f"{O} is placed by {P:buyer}")
    O.total = m.Property(f"{O} totals {Float:total}")
    # A bridge of the user's own, without a key: the same pair may stand in it twice.
    m.con.execute("CREATE TABLE likes (who BIGINT, whom BIGINT)")
    P.likes = m.Relationship(f"{P} likes {P:liked}", mapped_to=JoinTable("likes", "who", "whom"))
    m.con.execute("""INSERT INTO person VALUES (1, 'Ann', 'Oslo', 1.5), (2, 'Bob', 'Oslo', 2.0), (3, 'Cy', 'Rome', NULL),
        (4, 'Di', NULL, 4.0), (5, 'Eve', 'Rome', 8.0)""")
    m.con.execute("INSERT INTO rel_person_friend_person VALUES (1, 2), (1, 3), (2, 3), (3, 1), (4, 5), (5, 4), (5, 1)")
    m.con.execute("INSERT INTO likes VALUES (1, 2), (1, 2), (1, 5), (2, 9), (3, NULL), (5, 4)")
    m.con.execute("""INSERT INTO "order" VALUES (10, 1, 50.0), (11, 1, 70.0), (12, 2, 10.0), (13, 5, NULL),
        (14, NULL, 5.0), (15, 9, 30.0)""")
    m.P, m.O = P, O
    return m


def _plain(value):
    if value is None or value is pd.NA or (isinstance(value, float) and math.isnan(value)):
        return None
    value = value.item() if hasattr(value, "item") else value
    return round(value, 9) if isinstance(value, float) else value


def _rows(rows):
    return sorted((tuple(_plain(v) for v in row) for row in rows), key=repr)


def _check(m, query, sql):
    """The query's rows on every road equal the hand-written SQL's; its compiled SQL is returned."""
    expected = _rows(m.con.execute(sql).fetchall())
    assert _rows(query.to_df().itertuples(index=False, name=None)) == expected
    assert _rows(r.values() for r in query.to_dict()) == expected
    compiled = query.to_sql()
    assert _rows(m.con.execute(compiled).fetchall()) == expected
    m.use_cpp_compiler = False
    try:
        assert _rows(query.to_df().itertuples(index=False, name=None)) == expected
    finally:
        m.use_cpp_compiler = True
    return compiled


# (id, the query over Person P and its second variable f, hand-written SQL, whether the bridge joins in the subquery)
PARTNER_CASES = [
    ("count-friends-filtered",
     lambda m, P, f: m.where(P.city == "Oslo").select(P.pid, count(f).per(P).where(P.friend(f)).alias("n")),
     """SELECT p.pid, count(DISTINCT f.pid) FROM person p LEFT JOIN rel_person_friend_person r ON r.source_id = p.pid
        LEFT JOIN person f ON f.pid = r.target_id WHERE p.city = 'Oslo' GROUP BY p.pid""", True),
    ("sum-friend-scores-filtered",
     lambda m, P, f: m.where(P.pid >= 2).select(P.pid, sum(f.score).per(P).where(P.friend(f)).alias("s")),
     """SELECT p.pid, (SELECT sum(f.score) FROM person f WHERE EXISTS (SELECT 1 FROM rel_person_friend_person r
        WHERE r.source_id = p.pid AND r.target_id = f.pid)) FROM person p WHERE p.pid >= 2""", True),
    ("count-friends-everyone",
     lambda m, P, f: m.select(P.pid, count(f).per(P).where(P.friend(f)).alias("n")),
     """SELECT p.pid, count(DISTINCT f.pid) FROM person p LEFT JOIN rel_person_friend_person r ON r.source_id = p.pid
        LEFT JOIN person f ON f.pid = r.target_id GROUP BY p.pid""", True),
    # A pair twice in a bridge of the user's own still counts its partner once: the test stays an EXISTS.
    ("sum-liked-scores-repeated-pairs",
     lambda m, P, f: m.where(P.pid <= 3).select(P.pid, sum(f.score).per(P).where(P.likes(f)).alias("s")),
     """SELECT p.pid, (SELECT sum(f.score) FROM person f WHERE EXISTS (SELECT 1 FROM likes l
        WHERE l.who = p.pid AND l.whom = f.pid)) FROM person p WHERE p.pid <= 3""", False),
]


@pytest.mark.parametrize("case", PARTNER_CASES, ids=[c[0] for c in PARTNER_CASES])
def test_per_entity_aggregate_over_partners(world, case):
    m = world
    _, build, sql, joins_bridge = case
    compiled = _check(m, build(m, m.P, m.P.ref()), sql)
    # A bridge that holds each pair once joins where the partners are read; testing every partner against the
    # bridge (EXISTS inside the aggregate's rows) is what made a thousand-row answer take a second.
    assert ("EXISTS" not in compiled) == joins_bridge, compiled


def test_per_entity_aggregate_beside_a_filter_joins_the_kept_rows(world):
    m, P, O = world, world.P, world.O
    o = O.ref()
    spent = sum(o.total).per(P).where(o.buyer == P).alias("spent")
    filtered = _check(m, m.where(P.city == "Rome").select(P.pid, spent),
                      """SELECT p.pid, sum(o.total) FROM person p LEFT JOIN "order" o ON o.buyer_id = p.pid
                         WHERE p.city = 'Rome' GROUP BY p.pid""")
    everyone = _check(m, m.select(P.pid, spent),
                      """SELECT p.pid, sum(o.total) FROM person p LEFT JOIN "order" o ON o.buyer_id = p.pid GROUP BY p.pid""")
    # Over the rows a filter keeps, the aggregate's rows are joined to them and grouped by their keys, never grouped
    # all first; over every row, grouped once and joined.
    assert "LEFT JOIN (SELECT" in filtered and 'GROUP BY "person"."pid"' in filtered, filtered
    assert "SUM(" not in filtered.split("LEFT JOIN (SELECT")[1].split(") AS")[0], filtered
    assert "LEFT JOIN (SELECT" in everyone, everyone


def test_embedded_query_compared_by_equality(world, monkeypatch):
    m, P, O = world, world.P, world.O
    buyers = m.where(O.total > 20).select(O.buyer.pid.alias("who"))
    ran = []
    proxy = type(m.con)
    read_frame = proxy.read_frame
    monkeypatch.setattr(proxy, "read_frame", lambda con, sql, *rest: ran.append(sql) or read_frame(con, sql, *rest))
    query = m.where(P.pid == buyers).select(P.pid, P.name)
    plain = _check(m, query, """SELECT pid, name FROM person WHERE pid IN (SELECT o.buyer_id FROM "order" o
                                JOIN person b ON b.pid = o.buyer_id WHERE o.total > 20)""")
    query.to_df()  # read again: the road runs lumo's own text for the statement it compiled
    monkeypatch.undo()
    # Both roads (the SQL text, and to_df's, which reads the embedded query as a relation of its own) use IN.
    direct = [sql for sql in ran if not sql.startswith("SELECT * FROM")]
    assert direct
    for sql in [plain] + direct:
        assert " IN (SELECT" in sql and "EXISTS" not in sql, sql
    # Negated, a missing value in the rows must not hide every row: the test stays NOT EXISTS.
    with_nulls = m.where(O.oid > 0).select(O.total.alias("t"))
    negated = _check(m, m.where(not_(P.score == with_nulls)).select(P.pid),
                     """SELECT pid FROM person p WHERE NOT EXISTS (SELECT 1 FROM "order" o WHERE o.total = p.score)""")
    assert " IN (SELECT" not in negated, negated
    # A value read through a navigation of its own compares inside the test, as before.
    chained = _check(m, m.where(O.buyer.city == m.where(P.score > 1.8).select(P.city)).select(O.oid),
                     """SELECT o.oid FROM "order" o JOIN person b ON b.pid = o.buyer_id
                        WHERE b.city IN (SELECT city FROM person WHERE score > 1.8)""")
    assert chained


# (id, the query over Person P and Order O, hand-written SQL): keys an embedded query reaches through a navigation,
# compared with the keys of people, some orders' buyers no person or missing.
EMBEDDED_KEY_CASES = [
    ("buyers-in",
     lambda m, P, O: m.where(P.pid == m.where(O.total > 20).select(O.buyer.pid.alias("who"))).select(P.pid),
     """SELECT pid FROM person WHERE pid IN (SELECT b.pid FROM "order" o JOIN person b ON b.pid = o.buyer_id
        WHERE o.total > 20)"""),
    ("buyers-not-in",
     lambda m, P, O: m.where(not_(P.pid == m.where(O.total > 0).select(O.buyer.pid.alias("who")))).select(P.pid),
     """SELECT pid FROM person p WHERE NOT EXISTS (SELECT 1 FROM "order" o JOIN person b ON b.pid = o.buyer_id
        WHERE o.total > 0 AND b.pid = p.pid)"""),
    ("cities-of-buyers",
     lambda m, P, O: m.where(P.city == m.where(P.pid == m.where(O.total > 20).select(O.buyer.pid.alias("who")))
                             .select(P.city.alias("c"))).select(P.pid),
     """SELECT pid FROM person WHERE city IN (SELECT city FROM person WHERE pid IN (SELECT b.pid FROM "order" o
        JOIN person b ON b.pid = o.buyer_id WHERE o.total > 20))"""),
]


@pytest.mark.parametrize("case", EMBEDDED_KEY_CASES, ids=[c[0] for c in EMBEDDED_KEY_CASES])
def test_embedded_keys_compared_with_their_own_table_skip_its_join(world, case, monkeypatch):
    m = world
    _, build, sql = case
    ran = []
    proxy = type(m.con)
    read_frame = proxy.read_frame
    monkeypatch.setattr(proxy, "read_frame", lambda con, text, *rest: ran.append(text) or read_frame(con, text, *rest))
    query = build(m, m.P, m.O)
    compiled = _check(m, query, sql)
    query.to_df()  # read again: the road runs lumo's own text for the statement it compiled
    monkeypatch.undo()
    direct = [text for text in ran if not text.startswith("SELECT * FROM")]
    assert direct
    # A person's key that meets a buyer's is a person's already: the buyer's key is read off the order, on to_df's
    # road as in the SQL text.
    for text in [compiled] + direct:
        assert '"order"."buyer_id" IS NOT NULL' in text, text
        # Compared by equality as a condition of its own query, however deep that query stands, the rows are a set
        # the value is in (a semi join); negated, the test stays NOT EXISTS.
        assert ("EXISTS" in text) == (case[0] == "buyers-not-in"), text


def test_many_valued_navigation_shown_and_grouped_by(world):
    m, P = world, world.P
    # The friend's city shown and the same navigation as the count's key: one friend, one column.
    _check(m, m.select(P.friend.city, count(P).per(P.friend.city).alias("n")),
           """SELECT f.city, count(DISTINCT p.pid) FROM person p JOIN rel_person_friend_person r ON r.source_id = p.pid
              JOIN person f ON f.pid = r.target_id GROUP BY f.city""")
    # Shown beside a window over the same links: each friend once, with the count of its person's links.
    _check(m, m.where(P.pid <= 2).select(P.pid, P.friend.name, count_over(P.friend).per(P).alias("n")),
           """SELECT p.pid, f.name, count(*) OVER (PARTITION BY p.pid) FROM person p
              JOIN rel_person_friend_person r ON r.source_id = p.pid JOIN person f ON f.pid = r.target_id
              WHERE p.pid <= 2""")


# (id, the query over Person P and its variables f and g, hand-written SQL, whether each counted row is one partner)
COUNTED_PARTNER_CASES = [
    ("friends-filtered",
     lambda m, P, f, g: m.where(P.city == "Oslo").select(P.pid, count(f).per(P).where(P.friend(f)).alias("n")),
     """SELECT p.pid, count(f.pid) FROM person p LEFT JOIN rel_person_friend_person r ON r.source_id = p.pid
        LEFT JOIN person f ON f.pid = r.target_id WHERE p.city = 'Oslo' GROUP BY p.pid""", True),
    ("friends-everyone",
     lambda m, P, f, g: m.select(P.pid, count(f).per(P).where(P.friend(f)).alias("n")),
     """SELECT p.pid, count(f.pid) FROM person p LEFT JOIN rel_person_friend_person r ON r.source_id = p.pid
        LEFT JOIN person f ON f.pid = r.target_id GROUP BY p.pid""", True),
    # Two friends in between may reach one partner twice: the count stays one of distinct partners.
    ("friends-of-friends",
     lambda m, P, f, g: m.select(P.pid, count(f).per(P).where(P.friend(g), g.friend(f)).alias("n")),
     """SELECT p.pid, count(DISTINCT f.pid) FROM person p LEFT JOIN (rel_person_friend_person r
        JOIN person g ON g.pid = r.target_id JOIN rel_person_friend_person r2 ON r2.source_id = g.pid
        JOIN person f ON f.pid = r2.target_id) ON r.source_id = p.pid GROUP BY p.pid""", False),
]


@pytest.mark.parametrize("case", COUNTED_PARTNER_CASES, ids=[c[0] for c in COUNTED_PARTNER_CASES])
def test_partners_counted_by_rows_where_the_bridge_key_is_the_pair(world, case):
    m = world
    _, build, sql, by_rows = case
    compiled = _check(m, build(m, m.P, m.P.ref(), m.P.ref()), sql)
    # A bridge whose pair of ends is its key holds one row per partner: the count needs no DISTINCT (over the rows
    # joined to a filter's rows, it counts their key, which only a row that joined none lacks).
    by_keys = "COUNT(*)" in compiled or 'COUNT("joined_1"."k1")' in compiled
    assert ("COUNT(DISTINCT" not in compiled and by_keys) == by_rows, compiled


# (id, the query over Order O, hand-written SQL)
JOINED_WINDOW_CASES = [
    ("above-city-average",
     lambda m, O: m.where(O.total > avg_over(O.total).per(O.buyer.city)).select(O.oid, O.total),
     """WITH j AS (SELECT o.oid, o.total, p.city FROM "order" o JOIN person p ON p.pid = o.buyer_id)
        SELECT oid, total FROM j
        WHERE total > (SELECT avg(total) FROM j j2 WHERE j2.city IS NOT DISTINCT FROM j.city)"""),
    # Two partitions, each its own grouped select over the same joined rows, and a value shown beside them.
    ("two-partitions",
     lambda m, O: m.select(O.oid, O.buyer.name, sum_over(O.total).per(O.buyer.city).alias("c"),
                           count_over(O).per(O.buyer).alias("n")),
     """SELECT o.oid, p.name, sum(o.total) OVER (PARTITION BY p.city), count(o.oid) OVER (PARTITION BY p.pid)
        FROM "order" o JOIN person p ON p.pid = o.buyer_id"""),
]


@pytest.mark.parametrize("case", JOINED_WINDOW_CASES, ids=[c[0] for c in JOINED_WINDOW_CASES])
def test_window_over_joined_rows_joins_once(world, case):
    m = world
    _, build, sql = case
    compiled = _check(m, build(m, m.O), sql)
    # The rows the windows partition are joined once, and both the query and each grouped select read them.
    assert compiled.count('"person" AS') == 1 and "AS MATERIALIZED" in compiled, compiled


# (id, the filter over Person P, a second person f and an order o, hand-written SQL, the test it reads as)
COUNT_TEST_CASES = [
    ("some-friend", lambda P, f, o: count(f).per(P).where(P.friend(f)) > 0,
     """SELECT pid FROM person p WHERE EXISTS (SELECT 1 FROM rel_person_friend_person r JOIN person f
        ON f.pid = r.target_id WHERE r.source_id = p.pid)""", "EXISTS"),
    ("some-liked-present-person", lambda P, f, o: 1 <= count(f).per(P).where(P.likes(f)),
     """SELECT pid FROM person p WHERE EXISTS (SELECT 1 FROM likes l JOIN person f ON f.pid = l.whom
        WHERE l.who = p.pid)""", "EXISTS"),
    ("no-order-with-a-total", lambda P, f, o: count(o.total).per(P).where(o.buyer == P) == 0,
     """SELECT pid FROM person p WHERE NOT EXISTS (SELECT 1 FROM "order" o WHERE o.buyer_id = p.pid
        AND o.total IS NOT NULL)""", "NOT EXISTS"),
    # Above one is a count: the rows are counted.
    ("more-than-one-order", lambda P, f, o: count(o).per(P).where(o.buyer == P) > 1,
     """SELECT pid FROM person p WHERE (SELECT count(*) FROM "order" o WHERE o.buyer_id = p.pid) > 1""", "COUNT("),
]


@pytest.mark.parametrize("case", COUNT_TEST_CASES, ids=[c[0] for c in COUNT_TEST_CASES])
def test_count_compared_with_zero_tests_for_a_row(world, case):
    m, P = world, world.P
    _, build, sql, reads_as = case
    compiled = _check(m, m.where(build(P, P.ref(), m.O.ref())).select(P.pid), sql)
    # Compared with 0 (or at least 1), a count asks whether a row exists, which needs no count of the rows.
    assert reads_as in compiled and ("COUNT(" in compiled) == (reads_as == "COUNT(") and (
        "NOT EXISTS" in compiled) == (reads_as == "NOT EXISTS"), compiled


# (id, the filter over Person P, a second person f and an order o, hand-written SQL, whether it reads as a semijoin)
COUNT_THRESHOLD_CASES = [
    ("more-than-one-friend", lambda P, f, o: count(f).per(P).where(P.friend(f)) > 1,
     """SELECT pid FROM person p WHERE (SELECT count(*) FROM rel_person_friend_person r JOIN person f
        ON f.pid = r.target_id WHERE r.source_id = p.pid) > 1""", True),
    ("two-orders-or-more-written-right", lambda P, f, o: 2 <= count(o).per(P).where(o.buyer == P),
     """SELECT pid FROM person p WHERE (SELECT count(*) FROM "order" o WHERE o.buyer_id = p.pid) >= 2""", True),
    ("exactly-one-order", lambda P, f, o: count(o).per(P).where(o.buyer == P) == 1,
     """SELECT pid FROM person p WHERE (SELECT count(*) FROM "order" o WHERE o.buyer_id = p.pid) = 1""", True),
    # True for a count of 0: a person without orders is kept, so the count stays beside each person.
    ("fewer-than-two-orders", lambda P, f, o: count(o).per(P).where(o.buyer == P) < 2,
     """SELECT pid FROM person p WHERE (SELECT count(*) FROM "order" o WHERE o.buyer_id = p.pid) < 2""", False),
    ("not-two-orders", lambda P, f, o: count(o).per(P).where(o.buyer == P) != 2,
     """SELECT pid FROM person p WHERE (SELECT count(*) FROM "order" o WHERE o.buyer_id = p.pid) <> 2""", False),
]


@pytest.mark.parametrize("case", COUNT_THRESHOLD_CASES, ids=[c[0] for c in COUNT_THRESHOLD_CASES])
def test_count_over_a_threshold_reads_the_counted_keys(world, case):
    m, P = world, world.P
    _, build, sql, semijoin = case
    compiled = _check(m, m.where(build(P, P.ref(), m.O.ref())).select(P.pid), sql)
    # A threshold that a count of 0 fails keeps the keys counted over it, each counted once in a grouped select.
    assert ("IN (SELECT" in compiled and "HAVING" in compiled) == semijoin, compiled


def test_best_per_group_by_a_per_entity_aggregate_reads_it_once(world):
    from dovra_duckdb import top

    m, P, O = world, world.P, world.O
    o = O.ref()
    orders = count(o).per(P).where(o.buyer == P)
    query = m.where(top(1, orders).per(P.city)).select(P.city, P.pid, orders.alias("n"))
    expected = _rows(m.con.execute("""SELECT city, pid, n FROM (SELECT p.city, p.pid,
        (SELECT count(*) FROM "order" o WHERE o.buyer_id = p.pid) AS n FROM person p)
        QUALIFY row_number() OVER (PARTITION BY city ORDER BY n DESC) = 1""").fetchall())
    assert _rows(query.to_df().itertuples(index=False, name=None)) == expected
    assert _rows(r.values() for r in query.to_dict()) == expected
    compiled = query.to_sql()
    assert _rows(m.con.execute(compiled).fetchall()) == expected
    # Shown, ranked by and sorted by, the count is read from one grouped select, computed once.
    assert compiled.count('from "order"') == 1 and compiled.count("COUNT(*)") == 1, compiled


# (id, the query over the model, hand-written SQL, whether the compiled SQL still removes duplicate rows)
DISTINCT_ROW_CASES = [
    # An order's key beside its buyer's members: each order stands in one row, so no row can repeat.
    ("order-key-beside-its-buyer-and-their-sum",
     lambda m, P, O, o, f: m.select(O.oid, O.buyer.name, sum(o.total).per(O.buyer).where(o.buyer == O.buyer)),
     """SELECT o.oid, p.name, (SELECT sum(x.total) FROM "order" x WHERE x.buyer_id = p.pid) FROM "order" o
        JOIN person p ON p.pid = o.buyer_id""", False),
    ("order-key-beside-its-buyer-and-their-friends-counted",
     lambda m, P, O, o, f: m.where(O.total > 0).select(O.oid, O.buyer.city, count(f).per(O.buyer).where(
         O.buyer.friend(f))),
     """SELECT o.oid, p.city, (SELECT count(*) FROM rel_person_friend_person r JOIN person f ON f.pid = r.target_id
        WHERE r.source_id = p.pid) FROM "order" o JOIN person p ON p.pid = o.buyer_id WHERE o.total > 0""", False),
    # No key shown: two orders of one buyer give the same row, shown once.
    ("buyer-without-the-order-key",
     lambda m, P, O, o, f: m.select(O.buyer.name, sum(o.total).per(O.buyer).where(o.buyer == O.buyer)),
     """SELECT DISTINCT p.name, (SELECT sum(x.total) FROM "order" x WHERE x.buyer_id = p.pid) FROM "order" o
        JOIN person p ON p.pid = o.buyer_id""", True),
    # Through a many-valued relationship the person's key repeats, once per friend.
    ("person-key-beside-a-friend",
     lambda m, P, O, o, f: m.select(P.pid, P.friend.name, sum(o.total).per(P).where(o.buyer == P)),
     """SELECT DISTINCT p.pid, f.name, (SELECT sum(x.total) FROM "order" x WHERE x.buyer_id = p.pid) FROM person p
        JOIN rel_person_friend_person r ON r.source_id = p.pid JOIN person f ON f.pid = r.target_id""", True),
]


@pytest.mark.parametrize("case", DISTINCT_ROW_CASES, ids=[c[0] for c in DISTINCT_ROW_CASES])
def test_rows_that_cannot_repeat_are_not_made_distinct(world, case):
    m = world
    _, build, sql, distinct = case
    compiled = _check(m, build(m, m.P, m.O, m.O.ref(), m.P.ref()), sql)
    assert ("DISTINCT" in compiled) == distinct, compiled


# (id, the query over the model, hand-written SQL)
PER_GROUP_OVER_ENTITIES_CASES = [
    # The aggregate's conditions read the person, its keys are the person's city: one value per city, over all the
    # city's people, never one per person.
    ("friends-counted-per-city",
     lambda m, P, O, o, f: m.select(P.city, count(f).per(P.city).where(P.friend(f)).alias("n")),
     """SELECT p.city, count(DISTINCT f.pid) FROM person p JOIN rel_person_friend_person r ON r.source_id = p.pid
        JOIN person f ON f.pid = r.target_id GROUP BY p.city"""),
    ("orders-summed-per-city",
     lambda m, P, O, o, f: m.select(P.city, sum(o.total).per(P.city).where(o.buyer == P).alias("s")),
     """SELECT p.city, sum(o.total) FROM person p LEFT JOIN "order" o ON o.buyer_id = p.pid GROUP BY p.city"""),
    ("people-of-cities-over-a-sum",
     lambda m, P, O, o, f: m.where(sum(o.total).per(P.city).where(o.buyer == P) > 100).select(P.pid),
     """SELECT pid FROM person WHERE city IN (SELECT p.city FROM person p JOIN "order" o ON o.buyer_id = p.pid
        GROUP BY p.city HAVING sum(o.total) > 100)"""),
]


@pytest.mark.parametrize("case", PER_GROUP_OVER_ENTITIES_CASES, ids=[c[0] for c in PER_GROUP_OVER_ENTITIES_CASES])
def test_an_aggregate_per_group_over_the_entities_it_reads_is_one_value_per_group(world, case):
    m = world
    _, build, sql = case
    compiled = _check(m, build(m, m.P, m.O, m.O.ref(), m.P.ref()), sql)
    if "people-of" not in case[0]:
        # Shown, it is computed once per city in a grouped select joined on the city (a missing city its own),
        # and joined to each city once, not once per person.
        assert 'LEFT JOIN (SELECT' in compiled and 'IS NOT DISTINCT FROM' in compiled, compiled
        assert 'FROM (SELECT DISTINCT "person"."city" AS "city" from "person"' in compiled, compiled


@pytest.mark.parametrize("rows", [1, 2])
@pytest.mark.parametrize("best, order", [("top", "DESC NULLS FIRST"), ("bottom", "ASC NULLS LAST")])
def test_best_rows_per_group_keep_missing_values_the_greatest(world, best, order, rows):
    from dovra_duckdb.std import aggregates

    m, O = world, world.O
    query = m.where(getattr(aggregates, best)(rows, O.total).per(O.buyer.city)).select(O.buyer.city, O.oid)
    # Rome's one order has no total: the greatest of its city, the first of the best and of the worst alike.
    compiled = _check(m, query, f"""SELECT p.city, o.oid FROM "order" o JOIN person p ON p.pid = o.buyer_id
        QUALIFY row_number() OVER (PARTITION BY p.city ORDER BY o.total {order}) <= {rows}""")
    if best == "bottom":
        # Ascending, a missing total is already the greatest as DuckDB sorts it: one cut, which it keeps as it reads.
        assert "top_cut" not in compiled and 'ORDER BY "order"."total" ASC NULLS LAST)) <=' in compiled, compiled
        return
    # Cut first among the rows that miss the total and, apart, among those that hold one, by the total alone, which
    # DuckDB keeps the best rows of as it reads them; then the few rows kept are cut again, missing totals first, by
    # a key never missing, which DuckDB keeps as it reads too (not a sort of every city's kept rows).
    assert ('OVER (PARTITION BY "Person_1"."city", "order"."top_cut_missing" ORDER BY "order"."total" '
            'DESC)') in compiled, compiled
    assert ('ORDER BY row(NOT ("top_cut"."top_cut_1" IS NOT NULL), "top_cut"."top_cut_1") DESC)) '
            f'<= {rows})') in compiled, compiled


@pytest.mark.parametrize("rows", [1, 2, 3])
@pytest.mark.parametrize("best, order", [("top", "DESC NULLS FIRST"), ("bottom", "ASC NULLS LAST")])
def test_best_rows_per_group_among_missing_and_present_keys(best, order, rows):
    """Groups that hold missing totals beside present ones (and a NaN, the greatest number): the best rows of each
    are the missing ones first for `top` and last for `bottom`, then the others in order, as one sort would keep."""
    from dovra_duckdb.std import aggregates

    m = Model()
    O = m.Concept("Order", identify_by={"oid": Integer})
    O.city = m.Property(f"{O} ships to {String:city}")
    O.total = m.Property(f"{O} totals {Float:total}")
    m.con.execute("""INSERT INTO "order" VALUES (1, 'A', NULL), (2, 'A', 5.0), (3, 'A', 9.0), (4, 'A', NULL),
        (5, 'A', 7.0), (6, 'B', 3.0), (7, 'B', 'NaN'), (8, 'B', 1.0), (9, 'C', NULL), (10, NULL, 2.0), (11, NULL, NULL),
        (12, 'D', 4.0), (13, 'D', 6.0), (14, 'D', 8.0), (15, 'D', NULL),
        (16, 'E', 5.0), (17, 'E', 2.0), (18, 'E', 5.0), (19, 'E', 2.0), (20, 'E', 5.0), (21, 'E', NULL), (22, 'E', NULL)""")
    # E ties its missing totals, its fives and its twos: any of the tied rows is kept, the values kept are the same.
    query = m.where(getattr(aggregates, best)(rows, O.total).per(O.city)).select(O.city, O.total)
    sql = f"""SELECT city, total FROM "order" QUALIFY row_number() OVER (PARTITION BY city ORDER BY total {order}) <= {rows}"""
    _check(m, query, sql)


def test_best_rows_per_entity_sort_each_entitys_rows():
    from dovra_duckdb.std import aggregates

    m = Model()
    P = m.Concept("Person", identify_by={"pid": Integer})
    O = m.Concept("Order", identify_by={"oid": Integer})
    O.buyer = m.Property(f"{O} is placed by {P:buyer}")
    O.total = m.Property(f"{O} totals {Float:total}")
    m.con.execute("INSERT INTO person VALUES (1), (2)")
    m.con.execute("""INSERT INTO "order" VALUES (10, 1, 5.0), (11, 1, NULL), (12, 1, 7.0), (13, 2, 1.0)""")
    query = m.where(aggregates.top(2, O.total).per(O.buyer)).select(O.buyer.pid, O.oid)
    compiled = _check(m, query, """SELECT buyer_id, oid FROM "order"
        QUALIFY row_number() OVER (PARTITION BY buyer_id ORDER BY total DESC NULLS FIRST) <= 2""")
    # The best two of each person: many small partitions, which DuckDB sorts faster than it keeps heaps of them.
    assert "ORDER BY row(" not in compiled, compiled


# (id, the query over Person P and an order o, hand-written SQL)
SHOWN_THRESHOLD_CASES = [
    ("sum-over-a-threshold-shown",
     lambda m, P, o: m.where(sum(o.total).per(P).where(o.buyer == P) > 60).select(
         P.pid, P.name, sum(o.total).per(P).where(o.buyer == P).alias("s")),
     """SELECT p.pid, p.name, sum(o.total) FROM person p JOIN "order" o ON o.buyer_id = p.pid GROUP BY p.pid, p.name
        HAVING sum(o.total) > 60"""),
    ("count-of-two-or-more-shown-beside-a-filter",
     lambda m, P, o: m.where(P.city == "Oslo", count(o).per(P).where(o.buyer == P) >= 2).select(
         P.pid, count(o).per(P).where(o.buyer == P).alias("n")),
     """SELECT p.pid, count(*) FROM person p JOIN "order" o ON o.buyer_id = p.pid WHERE p.city = 'Oslo'
        GROUP BY p.pid HAVING count(*) >= 2"""),
]


@pytest.mark.parametrize("case", SHOWN_THRESHOLD_CASES, ids=[c[0] for c in SHOWN_THRESHOLD_CASES])
def test_an_aggregate_over_a_threshold_and_shown_is_computed_once(world, case):
    m = world
    _, build, sql = case
    compiled = _check(m, build(m, m.P, m.O.ref()), sql)
    # One grouped select of the passing keys and their values, joined: no second subquery shows the value.
    assert compiled.count("(SELECT") == 1 and "JOIN (SELECT" in compiled, compiled


# (id, a query whose result column is named by an empty text): refused in our words on every road.
EMPTY_NAME_CASES = [
    ("alias", lambda m, P, O: m.select(P.pid, P.name.alias(""))),
    ("pivot-value", lambda m, P, O: m.where(O.buyer == P).pivot(P.city, P.name, O.total, ["Ann", ""])),
    ("pivot-column-name", lambda m, P, O: m.where(O.buyer == P).pivot(P.city, P.name, O.total, {"Ann": ""})),
]


@pytest.mark.parametrize("case", EMPTY_NAME_CASES, ids=[c[0] for c in EMPTY_NAME_CASES])
@pytest.mark.parametrize("road", ["to_df", "to_dict", "to_sql"])
def test_a_result_column_of_an_empty_name_is_refused(world, case, road):
    _, build = case
    with pytest.raises(Exception, match="lumo: a result column needs a name of at least one character"):
        getattr(build(world, world.P, world.O), road)()


@pytest.mark.parametrize("road", ["to_df", "to_dict", "to_df-params", "to_df-python-compiler"])
def test_a_many_valued_member_beside_an_aggregate_per_its_entity_is_refused_with_the_window_form(world, road):
    # Each person's friends shown beside one sum per person: the group holds several friends, so the query is refused,
    # and every road names the window form that keeps each row.
    m, P = world, world.P
    query = m.where(P.score > Parameter("low") if road == "to_df-params" else P.score > 0).select(
        P.name, P.friend.name.alias("friend"), sum(P.score).per(P))
    run = {"to_df": query.to_df, "to_dict": query.to_dict, "to_df-params": lambda: query.to_df({"low": 0}),
           "to_df-python-compiler": query.to_df}[road]
    m.use_cpp_compiler = road != "to_df-python-compiler"
    try:
        with pytest.raises(Exception, match=r"(?s)must appear in the GROUP BY clause.*sum_over\(\.\.\.\)\.per"):
            run()
    finally:
        m.use_cpp_compiler = True


# (id, the members shown beside the city, the user's columns the hand-written SQL shows)
HELPER_NAME_CASES = [
    ("shown-total", lambda O: [O.total], "total"),
    ("shown-total-and-the-name", lambda O: [O.total, O.top_cut_missing], "total, top_cut_missing"),
    ("the-name-and-its-next", lambda O: [O.top_cut_missing, O.Top_Cut_Missing_1], "top_cut_missing, top_cut_missing_1"),
    ("the-cut-columns", lambda O: [O.top_cut_0, O.top_cut_1], "top_cut_0, top_cut_1"),
]


@pytest.mark.parametrize("case", HELPER_NAME_CASES, ids=[c[0] for c in HELPER_NAME_CASES])
def test_best_rows_per_group_of_a_table_holding_the_cuts_helper_names(case):
    """The key table holds columns named as the two-step cut names its own (of one value on every row, so that a
    cut partitioned by one of them keeps the wrong rows): the cut still keeps each city's best rows."""
    from dovra_duckdb.std import aggregates

    _, shown, columns = case
    m = Model()
    O = m.Concept("Order", identify_by={"oid": Integer})
    O.city = m.Property(f"{O} ships to {String:city}")
    O.total = m.Property(f"{O} totals {Float:total}")
    for name in ("top_cut_missing", "Top_Cut_Missing_1", "top_cut_0", "top_cut_1"):
        setattr(O, name, m.Property(f"{O} has {Integer:flag}"))
    m.con.execute("""INSERT INTO "order" (oid, city, total, top_cut_missing, top_cut_missing_1, top_cut_0, top_cut_1)
        SELECT oid, city, total, 0, 0, 0, 0 FROM (VALUES (1, 'A', NULL), (2, 'A', 5.0), (3, 'A', 9.0), (4, 'B', 3.0),
        (5, 'B', NULL), (6, 'B', 1.0)) AS v(oid, city, total)""")
    query = m.where(aggregates.top(2, O.total).per(O.city)).select(O.city, O.oid, *shown(O))
    _check(m, query, f"""SELECT city, oid, {columns} FROM "order"
        QUALIFY row_number() OVER (PARTITION BY city ORDER BY total DESC NULLS FIRST) <= 2""")
