"""Answers of the query road on a small world with missing values, equal names, a value bridge and orders: every
road (to_df, to_dict, the read-back road and the SQL text of to_sql) gives the stated rows.

Aggregates over navigations and per-group aggregates, filters under "|" and negation, value bridges and presence
are where wrong answers used to hide."""
import pytest

from dovra_duckdb import Integer, Float, Model, String, distinct, not_, not_sql
from dovra_duckdb.loader import load_facts
from dovra_duckdb.std.aggregates import avg, count, max, not_exists, sum
from dovra_duckdb.std.strings import concat, length, lower

from test_query_answers import roads


@pytest.fixture(scope="module")
def world():
    m = Model()
    C = m.Concept("Company", identify_by={"cid": Integer})
    C.name = m.Property(f"{C} has name {String}")
    P = m.Concept("Person", identify_by={"pid": Integer})
    P.name = m.Property(f"{P} has name {String}")
    P.age = m.Property(f"{P} has age {Integer}")
    P.qty = m.Property(f"{P} has qty {Integer}")
    P.employer = m.Property(f"{P} works for {C}")
    P.knows = m.Relationship(f"{P} knows {P}")
    P.tags = m.Relationship(f"{P} is tagged {String:tag}")
    O = m.Concept("Order", identify_by={"oid": Integer})
    O.buyer = m.Property(f"{O} placed by {P}")
    O.amount = m.Property(f"{O} has amount {Float}")
    load_facts(m, [C.new(cid=1, name="Acme"), C.new(cid=2, name="Bolt")])
    load_facts(m, [P.new(pid=1, name="Ann", age=40, qty=0, employer=C.lookup(cid=1)),
                   P.new(pid=2, name="Ann", age=30, qty=5, employer=C.lookup(cid=1)),
                   P.new(pid=3, name="Bob")])
    load_facts(m, [P.knows(P.lookup(pid=a), P.lookup(pid=b)) for a, b in ((1, 2), (2, 1))])
    m.con.execute("INSERT INTO rel_person_tags VALUES (1, 'vip'), (1, 'early'), (2, 'vip')")
    load_facts(m, [O.new(oid=i, buyer=P.lookup(pid=b), amount=a)
                   for i, b, a in ((1, 1, 10.0), (2, 1, 20.0), (3, 2, 5.0))])
    m.C, m.P, m.O = C, P, O
    return m


def _refs(m):
    return m.P.ref("p"), m.P.ref("f"), m.O.ref("o"), m.C.ref("c")


def _as_float(rows):
    return [tuple(float(v) if isinstance(v, int) and not isinstance(v, bool) else v for v in row) for row in rows]


CASES = {
    # A per-entity aggregate keeps one row per entity, whatever the entities' projected values.
    "per-entity-aggregate-with-own-where": (
        lambda m, p, f, o, c: m.select(p.name, count(f).per(p).where(p.knows(p, f)).alias("n")),
        (["name", "n"], [("Ann", 1), ("Ann", 1), ("Bob", 0)])),
    "per-entity-aggregate-of-unrelated-rows": (
        lambda m, p, f, o, c: m.select(p.name, count(f).per(p).alias("n")),
        (["name", "n"], [("Ann", 3), ("Ann", 3), ("Bob", 3)])),
    # An aggregate over a navigated member aggregates the query's rows.
    "aggregate-over-a-navigation": (
        lambda m, p, f, o, c: m.select(max(o.buyer.age).alias("a")), (["a"], [(40,)])),
    "aggregate-over-a-navigation-grouped": (
        lambda m, p, f, o, c: m.select(o.buyer.name, max(o.buyer.age).alias("a")), (["name", "a"], [("Ann", 40)])),
    "aggregate-over-a-navigation-from-a-filtered-variable": (
        lambda m, p, f, o, c: m.where(o.amount > 6).select(max(o.buyer.age).alias("a")), (["a"], [(40,)])),
    # A variable read only by an aggregate is restricted by the filters under "|" and negation.
    "aggregated-variable-under-a-disjunction": (
        lambda m, p, f, o, c: m.where((p.age == 40) | (p.qty == 5)).select(count(p).alias("n")), (["n"], [(2,)])),
    "aggregated-variable-under-a-negation": (
        lambda m, p, f, o, c: m.where(not_(p.age > 35)).select(count(p).alias("n")), (["n"], [(1,)])),
    "summed-member-under-a-disjunction": (
        lambda m, p, f, o, c: m.where((o.amount < 8) | (o.amount > 15)).select(sum(o.amount).alias("s")),
        (["s"], [(25.0,)])),
    "aggregated-variable-tested-through-a-negated-navigation": (
        lambda m, p, f, o, c: m.where(not_(p.employer.name == "Acme")).select(count(p).alias("n")), (["n"], [(1,)])),
    "aggregated-variable-under-a-navigation-and-its-negation": (
        lambda m, p, f, o, c: m.where((p.knows.name == "Ann") | not_(p.knows.name == "Ann")).select(
            count(p).alias("n")), (["n"], [(3,)])),
    # Each arm of a disjunction quantifies its own navigations: an entity without any still passes another arm.
    "nested-disjunction-beside-a-relationship-navigation": (
        lambda m, p, f, o, c: m.where(((p.name == "Bob") | (p.knows.name == "Zed")) | (p.age > 100)).select(p.pid),
        (["pid"], [(3,)])),
    "negated-value-bridge-membership-in-a-disjunction": (
        lambda m, p, f, o, c: m.where(not_(p.tags("early")) | (p.age == 40)).select(p.pid),
        (["pid"], [(1,), (2,), (3,)])),
    # Negation of value-bridge membership: no such value, untagged entities included, no repeats.
    "negated-value-bridge-membership": (
        lambda m, p, f, o, c: m.where(not_(p.tags("early"))).select(p.pid), (["pid"], [(2,), (3,)])),
    "negated-value-bridge-equality": (
        lambda m, p, f, o, c: m.where(not_(p.tags == "early")).select(p.pid), (["pid"], [(2,), (3,)])),
    "not-exists-over-a-value-variable": (
        lambda m, p, f, o, c: (lambda t: m.where(not_exists(t).where(p.tags(t), t == "early")).select(p.pid))(
            String.ref("t")),
        (["pid"], [(2,), (3,)])),
    "value-bridge-in-one-arm-of-a-disjunction": (
        lambda m, p, f, o, c: m.where((p.tags == "early") | (p.age == 30)).select(p.pid), (["pid"], [(1,), (2,)])),
    # Two value variables of one value bridge are two values.
    "two-value-variables-of-one-value-bridge": (
        lambda m, p, f, o, c: (lambda t1, t2: m.where(p.tags(t1), p.tags(t2), t1 < t2).select(p.pid, t1, t2))(
            String.ref("t1"), String.ref("t2")),
        (["pid", "t1", "t2"], [(1, "early", "vip")])),
    "value-variables-beside-a-membership-test": (
        lambda m, p, f, o, c: (lambda t1, t2: m.where(p.tags("vip"), p.tags(t1), p.tags(t2), t1 < t2).select(
            p.pid, t1, t2))(String.ref("t1"), String.ref("t2")),
        (["pid", "t1", "t2"], [(1, "early", "vip")])),
    # Negation through a navigation keeps the entities that lack it.
    "negated-comparison-through-a-navigation": (
        lambda m, p, f, o, c: m.where(not_(p.employer.name == "Bolt")).select(p.pid),
        (["pid"], [(1,), (2,), (3,)])),
    "negated-comparison-through-a-navigation-that-holds": (
        lambda m, p, f, o, c: m.where(not_(p.employer.name == "Acme")).select(p.pid), (["pid"], [(3,)])),
    "negated-order-through-a-navigation": (
        lambda m, p, f, o, c: m.where(not_(p.employer.name > "Acme")).select(p.pid), (["pid"], [(1,), (2,), (3,)])),
    "negated-conjunction-through-a-navigation": (
        lambda m, p, f, o, c: m.where(not_((p.age > 35) & (p.employer.name != "Bolt"))).select(p.pid),
        (["pid"], [(2,), (3,)])),
    "negated-comparison-through-a-relationship-navigation": (
        lambda m, p, f, o, c: m.where(not_(p.knows.name == "Ann")).select(p.pid), (["pid"], [(3,)])),
    # Over many values "not equal" is that none is equal: person 1 (vip, early) is equal to "vip" once, and a
    # negation never holds where what it negates does; person 3 has no tag.
    "negated-equality-over-a-value-bridge": (
        lambda m, p, f, o, c: m.where(not_(p.tags == "vip")).select(p.pid), (["pid"], [(3,)])),
    "negated-call-of-a-value-bridge": (
        lambda m, p, f, o, c: m.where(not_(p.tags("early"))).select(p.pid), (["pid"], [(2,), (3,)])),
    "negated-equality-over-a-value-bridge-in-an-aggregate": (
        lambda m, p, f, o, c: m.select(count(p).where(not_(p.tags == "vip")).alias("n")), (["n"], [(1,)])),
    "aggregate-over-a-relationship-navigation": (
        lambda m, p, f, o, c: m.select(max(p.knows.age).alias("a")), (["a"], [(40,)])),
    "navigation-in-one-arm-of-a-disjunction": (
        lambda m, p, f, o, c: m.where((p.employer.name == "Zed") | (p.age == 40)).select(p.pid), (["pid"], [(1,)])),
    # An aggregate of a per-group aggregate aggregates the groups.
    "sum-of-per-group-counts": (
        lambda m, p, f, o, c: m.where(p.employer == c).select(sum(count(p).per(c)).alias("s")), (["s"], [(2,)])),
    "sum-of-per-group-counts-own-where": (
        lambda m, p, f, o, c: m.select(sum(count(p).per(c).where(p.employer == c)).alias("s")), (["s"], [(2,)])),
    "average-of-per-group-counts": (
        lambda m, p, f, o, c: m.where(o.buyer == p).select(avg(count(o).per(p)).alias("a")), (["a"], [(1.5,)])),
    "max-of-per-group-sums-per-name": (
        lambda m, p, f, o, c: m.where(o.buyer == p).select(p.name, max(sum(o.amount).per(p)).alias("a")),
        (["name", "a"], [("Ann", 30.0)])),
    # A bare non-Boolean member in an aggregate's or a case arm's conditions means "has a value".
    "bare-member-in-a-case-arm": (
        lambda m, p, f, o, c: m.select(p.pid, (m.where(p.qty).select("has") | "none").alias("q")),
        (["pid", "q"], [(1, "has"), (2, "has"), (3, "none")])),
    "bare-text-member-in-a-case-arm": (
        lambda m, p, f, o, c: m.select(p.pid, (m.where(p.age).select("has") | "none").alias("q")),
        (["pid", "q"], [(1, "has"), (2, "has"), (3, "none")])),
    "bare-member-in-an-aggregate-condition": (
        lambda m, p, f, o, c: m.select(p.pid, count(f).per(p).where(p.knows(p, f), f.qty).alias("n")),
        (["pid", "n"], [(1, 1), (2, 1), (3, 0)])),
    "two-aggregates-one-over-a-navigation": (
        lambda m, p, f, o, c: m.select(count(o), max(o.buyer.age)), (["val", "val_1"], [(3, 40)])),
    # Two per-group aggregates over different references: one row per company, exact counts, the statement's names.
    "distinct-with-two-aggregates-over-different-references": (
        lambda m, p, f, o, c: m.select(distinct(c.name, count(p).per(c).where(p.employer == c),
                                                count(o).per(c).where(o.buyer.employer == c))),
        (["name", "val", "val_1"], [("Acme", 2, 3), ("Bolt", 0, 0)])),
    "repeated-name-in-distinct": (
        lambda m, p, f, o, c: m.select(distinct(p.name, p.name)),
        (["p_name", "p_name_1"], [("Ann", "Ann"), ("Bob", "Bob")])),
    # A case arm's condition quantifies its own navigations: a row they do not reach takes the next arm.
    "navigation-in-a-case-condition": (
        lambda m, p, f, o, c: m.select(p.pid, (m.where(p.employer.name == "Acme").select("a") | "z").alias("k")),
        (["pid", "k"], [(1, "a"), (2, "a"), (3, "z")])),
    "relationship-navigation-in-a-case-condition": (
        lambda m, p, f, o, c: m.select(p.pid, (m.where(p.knows.name == "Ann").select("a") | "z").alias("k")),
        (["pid", "k"], [(1, "a"), (2, "a"), (3, "z")])),
    "negated-navigation-in-a-case-condition": (
        lambda m, p, f, o, c: m.select(p.pid, (m.where(not_(p.employer.name == "Acme")).select("a") | "z").alias("k")),
        (["pid", "k"], [(1, "z"), (2, "z"), (3, "a")])),
    # A function of a navigation is a test of the entity reached, under a negation, in a disjunct or in a case
    # arm's condition: where there is none, the test does not hold, even when the function skips missing values.
    "negated-function-of-a-navigation": (
        lambda m, p, f, o, c: m.where(not_sql(length(lower(p.employer.name)) == 4)).select(p.pid), (["pid"], [(3,)])),
    "negated-null-skipping-function-of-a-navigation": (
        lambda m, p, f, o, c: m.where(not_(concat(p.employer.name, "x") == "x")).select(p.pid),
        (["pid"], [(1,), (2,), (3,)])),
    "null-skipping-function-of-a-navigation-in-a-disjunct": (
        lambda m, p, f, o, c: m.where((concat(p.employer.name, "x") == "x") | (p.pid == 1)).select(p.pid),
        (["pid"], [(1,)])),
    "negated-disjunction-beside-a-membership-test": (
        lambda m, p, f, o, c: m.where(not_(p.name.isin(["Zed"]) | (length(p.employer.name) == 4))).select(p.pid),
        (["pid"], [(3,)])),
    "null-skipping-function-of-a-navigation-in-a-case-condition": (
        lambda m, p, f, o, c: m.select(p.pid, (m.where(concat(p.employer.name, "x") == "x").select("a") | "z").alias(
            "k")), (["pid", "k"], [(1, "z"), (2, "z"), (3, "z")])),
    # not_(p.tags(t)) with t met only there: p has no tag at all.
    "negated-value-variable-of-a-bridge": (
        lambda m, p, f, o, c: (lambda t: m.where(not_(p.tags(t))).select(p.pid))(String.ref("t")),
        (["pid"], [(3,)])),
    "negated-value-variable-of-a-bridge-with-a-condition": (
        lambda m, p, f, o, c: (lambda t: m.where(not_(p.tags(t) & (t == "early"))).select(p.pid))(String.ref("t")),
        (["pid"], [(2,), (3,)])),
    # An aggregate grouped per an entity that nothing relates to its argument aggregates every pair of the two.
    "count-of-an-unrelated-reference-per-group": (
        lambda m, p, f, o, c: m.select(c.name, count(o).per(c).alias("n")), (["name", "n"], [("Acme", 3), ("Bolt", 3)])),
    # A distinct the query asks for is over the values shown, also when per-entity aggregates stand among them.
    "distinct-over-a-per-entity-aggregate": (
        lambda m, p, f, o, c: m.select(distinct(p.name, count(f).per(p).where(p.knows(p, f)).alias("n"))),
        (["name", "n"], [("Ann", 1), ("Bob", 0)])),
    # count() counts the query's rows, also those of a variable tested only in a disjunction.
    "row-count-over-a-disjunction": (
        lambda m, p, f, o, c: m.where((o.amount != 15.0) | (o.amount != 5.0)).select(count().alias("n")),
        (["n"], [(3,)])),
    # Inside an exists or an aggregate's own conditions, a disjunct or a negation over a navigation still sees the
    # rows the navigation does not reach.
    "navigation-in-a-disjunct-inside-not-exists": (
        lambda m, p, f, o, c: m.where(not_exists(f).where((f.employer.name == "Zed") | (f.name == "Bob"))).select(
            p.pid), (["pid"], [])),
    "negated-navigation-inside-an-aggregate-condition": (
        lambda m, p, f, o, c: m.select(count(f).where(not_(f.employer.name == "Acme")).alias("n")), (["n"], [(1,)])),
    # A count of per-group values over no rows is 0.
    "count-of-per-group-sums-over-no-rows": (
        lambda m, p, f, o, c: m.where(o.buyer == p, o.amount > 100).select(count(sum(o.amount).per(p)).alias("n")),
        (["n"], [(0,)])),
    # A count of several arguments counts their distinct combinations, on its own or per an entity.
    "count-of-several-arguments": (
        lambda m, p, f, o, c: m.where(p.employer == c).select(count(c, p).alias("n")), (["n"], [(2,)])),
    "count-of-a-reference-and-a-value": (
        lambda m, p, f, o, c: m.where(p.employer == c).select(count(c, p.name).alias("n")), (["n"], [(1,)])),
    "count-of-several-arguments-per-entity": (
        lambda m, p, f, o, c: m.select(c.name, count(c, p).per(c).where(p.employer == c).alias("n")),
        (["name", "n"], [("Acme", 2), ("Bolt", 0)])),
    # A negated comparison of an aggregate with its own conditions: the aggregate's variables stay its own.
    "negated-comparison-of-an-aggregate-with-its-own-where": (
        lambda m, p, f, o, c: m.where(not_(sum(o.amount).per(p).where(o.buyer == p) > p.age)).select(p.pid),
        (["pid"], [(1,), (2,)])),
    # A navigation of several steps read only under a negation, a not_exists, a case arm's condition or a disjunct
    # is quantified there with the steps after the variable it starts from. count() counts the query's rows: the
    # rows of that variable, which the negation keeps or drops one by one (all three orders are Acme's buyers'),
    # while a not_exists quantifies its variable as well.
    "row-count-beside-a-negated-long-navigation": (
        lambda m, p, f, o, c: m.where(not_sql(length(o.buyer.employer.name) == 4)).select(count().alias("n")),
        (["n"], [(0,)])),
    "row-count-beside-a-negated-long-navigation-that-holds": (
        lambda m, p, f, o, c: m.where(not_(o.buyer.employer.name == "Bolt")).select(count().alias("n")),
        (["n"], [(3,)])),
    "row-count-beside-a-negated-navigation-of-four-steps": (
        lambda m, p, f, o, c: m.where(not_(o.buyer.knows.employer.name == "Acme")).select(count().alias("n")),
        (["n"], [(0,)])),
    "sum-beside-a-negated-long-navigation": (
        lambda m, p, f, o, c: m.where(not_(o.buyer.employer.name == "Bolt")).select(sum(o.amount).alias("s")),
        (["s"], [(35.0,)])),
    "max-beside-a-negated-long-navigation": (
        lambda m, p, f, o, c: m.where(not_(o.buyer.employer.name == "Acme")).select(max(o.amount).alias("a")),
        (["a"], [(None,)])),
    "row-count-beside-not-exists-over-a-long-navigation": (
        lambda m, p, f, o, c: m.where(not_exists(o).where(o.buyer.employer.name == "Bolt")).select(
            count().alias("n")), (["n"], [(1,)])),
    "negated-long-navigation-in-a-case-condition": (
        lambda m, p, f, o, c: m.select(o.oid, (m.where(not_(o.buyer.employer.name == "Bolt")).select("a") | "z").alias(
            "k")), (["oid", "k"], [(1, "a"), (2, "a"), (3, "a")])),
    "row-count-beside-a-negated-long-navigation-in-a-disjunct": (
        lambda m, p, f, o, c: m.where(not_(o.buyer.employer.name == "Acme") | (o.amount > 15)).select(
            count().alias("n")), (["n"], [(1,)])),
    # So are the rows of a plain member under a negated equality, which also holds where the member is missing.
    "row-count-beside-a-negated-equality": (
        lambda m, p, f, o, c: m.where(not_(p.name == "Zed")).select(count().alias("n")), (["n"], [(3,)])),
    "row-count-beside-a-negated-equality-that-fails": (
        lambda m, p, f, o, c: m.where(not_(lower(p.name) == "bob")).select(count().alias("n")), (["n"], [(2,)])),
    "negated-equality-with-a-missing-member": (
        lambda m, p, f, o, c: m.where(not_(p.age == 40)).select(p.pid), (["pid"], [(2,), (3,)])),
    # A missing value in an isin list is SQL's NULL in the list.
    "isin-with-a-missing-value": (
        lambda m, p, f, o, c: m.select(p.pid, p.age.isin([40, None]).alias("hit")),
        (["pid", "hit"], [(1, True), (2, None), (3, None)])),
}


@pytest.mark.parametrize("build, expected", CASES.values(), ids=CASES.keys())
def test_every_road_gives_the_answer(world, build, expected):
    _assert_answer(build(world, *_refs(world)), expected)


# Hand-written SQL over the world's tables for the answers above that rest on quantifying a long navigation.
_EMPLOYER_NAME = ('(SELECT c.name FROM "order" AS oo JOIN person AS pp ON pp.pid = oo.buyer_id '
                  'JOIN company AS c ON c.cid = pp.employer_id WHERE oo.oid = o.oid)')
_KNOWN_EMPLOYER_NAMES = ('(SELECT c.name FROM "order" AS oo JOIN rel_person_knows_person AS k ON k.source_id = '
                         'oo.buyer_id JOIN person AS pp ON pp.pid = k.target_id JOIN company AS c ON c.cid = '
                         'pp.employer_id WHERE oo.oid = o.oid)')
HAND_SQL = {
    "row-count-beside-a-negated-long-navigation":
        f'SELECT count(*) FROM "order" AS o WHERE NOT coalesce(length({_EMPLOYER_NAME}) = 4, false)',
    "row-count-beside-a-negated-long-navigation-that-holds":
        f'SELECT count(*) FROM "order" AS o WHERE NOT coalesce({_EMPLOYER_NAME} = \'Bolt\', false)',
    "row-count-beside-a-negated-navigation-of-four-steps":
        f'SELECT count(*) FROM "order" AS o WHERE NOT coalesce(\'Acme\' IN {_KNOWN_EMPLOYER_NAMES}, false)',
    "sum-beside-a-negated-long-navigation":
        f'SELECT sum(o.amount) FROM "order" AS o WHERE NOT coalesce({_EMPLOYER_NAME} = \'Bolt\', false)',
    "max-beside-a-negated-long-navigation":
        f'SELECT max(o.amount) FROM "order" AS o WHERE NOT coalesce({_EMPLOYER_NAME} = \'Acme\', false)',
    "row-count-beside-not-exists-over-a-long-navigation":
        f'SELECT count(*) WHERE NOT EXISTS (SELECT 1 FROM "order" AS o WHERE {_EMPLOYER_NAME} = \'Bolt\')',
    "negated-long-navigation-in-a-case-condition":
        f'SELECT o.oid, CASE WHEN NOT coalesce({_EMPLOYER_NAME} = \'Bolt\', false) THEN \'a\' ELSE \'z\' END '
        'FROM "order" AS o',
    "row-count-beside-a-negated-long-navigation-in-a-disjunct":
        f'SELECT count(*) FROM "order" AS o WHERE NOT coalesce({_EMPLOYER_NAME} = \'Acme\', false) OR o.amount > 15',
    "row-count-beside-a-negated-equality":
        'SELECT count(*) FROM person AS p WHERE p.name IS NULL OR p.name != \'Zed\'',
    "row-count-beside-a-negated-equality-that-fails":
        'SELECT count(*) FROM person AS p WHERE p.name IS NULL OR lower(p.name) != \'bob\'',
    "negated-equality-with-a-missing-member":
        'SELECT p.pid FROM person AS p WHERE p.age IS NULL OR p.age != 40',
}


@pytest.mark.parametrize("name", HAND_SQL)
def test_hand_written_sql_gives_the_stated_answer(world, name):
    rows = [tuple(row) for row in world.con.execute(HAND_SQL[name]).fetchall()]
    assert _as_float(sorted(rows, key=repr)) == _as_float(sorted(CASES[name][1][1], key=repr))


def _assert_answer(query, expected):
    names, rows = roads(query)
    assert names == expected[0]
    assert _as_float(rows) == _as_float(sorted(expected[1], key=repr))


@pytest.fixture(scope="module")
def alike():
    """Two companies of one name; no refunds at all."""
    m = Model()
    C = m.Concept("Company", identify_by={"cid": Integer})
    C.name = m.Property(f"{C} has name {String}")
    P = m.Concept("Person", identify_by={"pid": Integer})
    P.employer = m.Property(f"{P} works for {C}")
    O = m.Concept("Order", identify_by={"oid": Integer})
    O.buyer = m.Property(f"{O} placed by {P}")
    R = m.Concept("Refund", identify_by={"rid": Integer})
    R.amount = m.Property(f"{R} has amount {Float}")
    load_facts(m, [C.new(cid=1, name="Acme"), C.new(cid=2, name="Acme")])
    load_facts(m, [P.new(pid=1, employer=C.lookup(cid=1)), P.new(pid=2, employer=C.lookup(cid=2)),
                   P.new(pid=3, employer=C.lookup(cid=2))])
    load_facts(m, [O.new(oid=1, buyer=P.lookup(pid=1))])
    m.C, m.P, m.O, m.R = C, P, O, R
    return m


ALIKE_CASES = {
    # The split of two aggregates over different references keeps each company's counts, whatever its name.
    "distinct-with-two-aggregates-over-equal-names": (
        lambda m, c, p, o, r: m.select(distinct(c.name, count(p).per(c).where(p.employer == c).alias("people"),
                                                count(o).per(c).where(o.buyer.employer == c).alias("orders"))),
        (["name", "people", "orders"], [("Acme", 1, 1), ("Acme", 2, 0)])),
    "two-aggregates-over-equal-names": (
        lambda m, c, p, o, r: m.select(c.name, count(p).per(c).where(p.employer == c).alias("people"),
                                       count(o).per(c).where(o.buyer.employer == c).alias("orders")),
        (["name", "people", "orders"], [("Acme", 1, 1), ("Acme", 2, 0)])),
    # With nothing to pair a company with, there are no rows to group.
    "count-of-an-unrelated-empty-reference-per-group": (
        lambda m, c, p, o, r: m.select(c.name, count(r).per(c).alias("n")), (["name", "n"], [])),
    "count-of-per-group-counts-over-an-unrelated-empty-reference": (
        lambda m, c, p, o, r: m.select(count(count(r).per(c)).alias("n")), (["n"], [(0,)])),
    "sum-over-an-unrelated-empty-reference-per-group": (
        lambda m, c, p, o, r: m.select(c.cid, sum(r.amount).per(c).alias("s")), (["cid", "s"], [])),
}


@pytest.mark.parametrize("build, expected", ALIKE_CASES.values(), ids=ALIKE_CASES.keys())
def test_every_road_gives_the_answer_over_equal_names(alike, build, expected):
    m = alike
    _assert_answer(build(m, m.C.ref("c"), m.P.ref("p"), m.O.ref("o"), m.R.ref("r")), expected)
