"""Which rows a test quantifies and which values a group fixes, checked on real rows on every road (to_df, to_dict,
the read-back road and the SQL text of to_sql).

An exists test beside an aggregate restricts the rows aggregated; a negation or a disjunction over a many-to-many
navigation inside an aggregate's own conditions asks whether such a row exists, as it does at the query's level; a
member of an entity the query groups by, or of one it reaches through single-valued members, is grouped with it;
per-aggregates over references that nothing joins count apart; a navigation named twice joins once; and only a
distinct the query asks for merges rows."""
import pytest

from dovra_duckdb import Float, Integer, Model, String, distinct, not_
from dovra_duckdb.loader import load_facts
from dovra_duckdb.std.aggregates import avg, count, desc, exists, max, min, not_exists, order_by, rank, sum, top

from test_query_answers import roads


def _staff(depts, emps, likes):
    """Dept(did, dname); Emp(eid, sal, dept, boss); Emp likes Emp; Emp has skill (a value bridge)."""
    m = Model()
    D = m.Concept("Dept", identify_by={"did": Integer})
    D.dname = m.Property(f"{D} has dname {String}")
    E = m.Concept("Emp", identify_by={"eid": Integer})
    E.sal = m.Property(f"{E} has sal {Float}")
    E.dept = m.Property(f"{E} in dept {D}")
    E.boss = m.Property(f"{E} has boss {E}")
    E.likes = m.Relationship(f"{E} likes {E}")
    E.skills = m.Relationship(f"{E} has skill {String:skill}")
    load_facts(m, [D.new(did=i, dname=n) for i, n in depts])
    load_facts(m, [E.new(eid=i, sal=s, dept=D.lookup(did=k), **({"boss": E.lookup(eid=b)} if b else {}))
                   for i, s, k, b in emps])
    load_facts(m, [E.likes(E.lookup(eid=a), E.lookup(eid=b)) for a, b in likes])
    m.con.execute("INSERT INTO rel_emp_skills VALUES (1, 'py'), (1, 'go'), (2, 'sql')")
    m.D, m.E = D, E
    return m


@pytest.fixture(scope="module")
def worlds():
    # Four departments of one name, two without employees; employee 1 is the boss of 2 and 3 and likes both.
    staff = _staff(((1, "Ops"), (2, "Ops"), (3, "Ops"), (4, "Ops")),
                   ((1, 1.0, 1, None), (2, 2.0, 1, 1), (3, 4.0, 2, 1)), ((1, 2), (1, 3)))
    # One department; employee 1 likes nobody.
    small = _staff(((1, "Ops"),), ((1, 1.0, 1, None), (2, 2.0, 1, None), (3, 5.0, 1, None)),
                   ((2, 3), (3, 1), (3, 2)))
    geo = Model()
    R = geo.Concept("Region", identify_by={"id": Integer})
    R.name = geo.Property(f"{R} has name {String}")
    N = geo.Concept("Nation", identify_by={"id": Integer})
    N.region = geo.Property(f"{N} in {R}")
    C = geo.Concept("Customer", identify_by={"id": Integer})
    C.nation = geo.Property(f"{C} in {N}")
    D = geo.Concept("Dep", identify_by={"id": Integer})
    D.name = geo.Property(f"{D} has name {String}")
    W = geo.Concept("Worker", identify_by={"id": Integer})
    W.dept_id = geo.Property(f"{W} has dept_id {Integer}")
    P = geo.Concept("Project", identify_by={"id": Integer})
    P.dept_id = geo.Property(f"{P} has dept_id {Integer}")
    load_facts(geo, [R.new(id=i, name=n) for i, n in ((1, "EU"), (2, "EU"), (3, "AS"))])
    load_facts(geo, [N.new(id=i, region=R.lookup(id=r)) for i, r in ((1, 1), (2, 2), (3, 3), (4, 1))])
    load_facts(geo, [C.new(id=i, nation=N.lookup(id=n)) for i, n in ((1, 1), (2, 2), (3, 3), (4, 4), (5, 4))])
    T = geo.Concept("Task", identify_by={"id": Integer})  # no rows
    T.dept_id = geo.Property(f"{T} has dept_id {Integer}")
    load_facts(geo, [D.new(id=i, name="Ops") for i in (1, 2, 3)])
    # Department 3 has a worker and no project.
    load_facts(geo, [W.new(id=i, dept_id=k) for i, k in ((1, 1), (2, 1), (3, 2), (4, 3))])
    load_facts(geo, [P.new(id=i, dept_id=k) for i, k in ((1, 1), (2, 2), (3, 2))])
    geo.R, geo.N, geo.C, geo.D, geo.W, geo.P, geo.T = R, N, C, D, W, P, T
    return {"staff": staff, "small": small, "geo": geo}


def _staff_refs(m):
    return m.E.ref("e"), m.E.ref("f"), m.D.ref("d")


def _on_staff(build):
    return "staff", lambda m: build(m, *_staff_refs(m))


def _on_small(build):
    return "small", lambda m: build(m, *_staff_refs(m))


def _on_geo(build):
    return "geo", build


CASES = {
    # An exists test restricts the rows of the variable an aggregate beside it reads.
    "count-beside-exists": (
        _on_staff(lambda m, e, f, d: m.where(exists(f).where(f.boss == e)).select(count(e))), [(1,)]),
    "count-beside-not-exists": (
        _on_staff(lambda m, e, f, d: m.where(not_exists(f).where(f.boss == e)).select(count(e))), [(2,)]),
    "sum-beside-exists": (
        _on_staff(lambda m, e, f, d: m.where(exists(f).where(f.boss == e)).select(sum(e.sal))), [(1.0,)]),
    "concept-counted-beside-exists": (
        _on_staff(lambda m, e, f, d: m.where(exists(e).where(e.dept == m.D)).select(count(m.D))), [(2,)]),
    "concept-counted-beside-not-exists": (
        _on_staff(lambda m, e, f, d: m.where(not_exists(e).where(e.dept == m.D)).select(count(m.D))), [(2,)]),
    "per-group-count-beside-exists": (
        _on_staff(lambda m, e, f, d: m.where(exists(f).where(f.boss == e)).select(
            d.did, count(e).per(d).where(e.dept == d))), [(1, 1), (2, 0), (3, 0), (4, 0)]),
    # Inside an aggregate's own conditions, a negation or one arm of a disjunction over a many-to-many navigation
    # asks whether such a row exists: no row is dropped for lacking a link, none counted once per link.
    "count-under-negated-many-to-many": (
        _on_small(lambda m, e, f, d: m.select(d.did, count(e).per(d).where(e.dept == d, not_(e.likes.sal > 4)))),
        [(1, 2)]),
    "sum-under-negated-many-to-many": (
        _on_staff(lambda m, e, f, d: m.select(d.did, sum(e.sal).per(d).where(e.dept == d, not_(e.likes.sal > 3)))),
        [(1, 2.0), (2, 4.0), (3, None), (4, None)]),
    "sum-under-disjunction-with-many-to-many": (
        _on_staff(lambda m, e, f, d: m.select(d.did, sum(e.sal).per(d).where(
            e.dept == d, (e.likes.sal > 0) | (e.sal > 3)))), [(1, 1.0), (2, 4.0), (3, None), (4, None)]),
    "count-under-negated-navigation-onward-from-many-to-many": (
        _on_staff(lambda m, e, f, d: m.select(count(e).where(not_(e.likes.boss.sal > 0)))), [(2,)]),
    "exists-with-negated-many-to-many": (
        _on_staff(lambda m, e, f, d: m.where(exists(f).where(f.dept == d, not_(f.likes.sal > 1))).select(d.did)),
        [(1,), (2,)]),
    # Rows that only their group's entity tells apart stay apart; a distinct asked for merges them.
    "equal-shown-values-of-different-groups": (
        _on_staff(lambda m, e, f, d: m.select(d.dname, count(e).per(d).where(e.dept == d),
                                              sum(e.sal).per(d).where(e.dept == d))),
        [("Ops", 0, None), ("Ops", 0, None), ("Ops", 1, 4.0), ("Ops", 2, 3.0)]),
    "equal-shown-values-under-distinct": (
        _on_staff(lambda m, e, f, d: m.select(distinct(d.dname, count(e).per(d).where(e.dept == d),
                                                       sum(e.sal).per(d).where(e.dept == d)))),
        [("Ops", 0, None), ("Ops", 1, 4.0), ("Ops", 2, 3.0)]),
    # A member of the grouping entity's own row is grouped with it.
    "member-of-the-per-variable": (
        _on_staff(lambda m, e, f, d: m.where(e.dept == d).select(d.dname, sum(e.sal).per(d))),
        [("Ops", 3.0), ("Ops", 4.0)]),
    "member-of-the-per-variable-avg": (
        _on_staff(lambda m, e, f, d: m.where(e.dept == d).select(d.dname, d.did, avg(e.sal).per(d))),
        [("Ops", 1, 1.5), ("Ops", 2, 4.0)]),
    "member-of-the-navigated-per-entity": (
        _on_geo(lambda m: m.select(m.C.nation.region.name, count(m.C).per(m.C.nation.region))),
        [("AS", 1), ("EU", 1), ("EU", 3)]),
    "two-per-counts-of-independent-variables": (
        _on_geo(lambda m: m.where(m.W.dept_id == m.D.id, m.P.dept_id == m.D.id).select(
            distinct(m.D.name, count(m.W).per(m.D), count(m.P).per(m.D)))),
        [("Ops", 1, 0), ("Ops", 1, 2), ("Ops", 2, 1)]),
    # Per-aggregates over references nothing joins each count on their own: a group one of them lacks counts 0.
    "two-per-counts-one-over-no-rows": (
        _on_geo(lambda m: m.select(distinct(m.D.name, count(m.W).per(m.D), count(m.T).per(m.D)))), [("Ops", 4, 0)]),
    "two-per-counts-one-over-no-rows-without-distinct": (
        _on_geo(lambda m: m.select(m.D.id, count(m.W).per(m.D), count(m.T).per(m.D))),
        [(1, 4, 0), (2, 4, 0), (3, 4, 0)]),
    # A member reached from the grouping entity through single-valued members only is grouped with it.
    "member-reached-from-the-per-variable": (
        _on_staff(lambda m, e, f, d: m.where(f.boss == e).select(e.dept.dname, count(f).per(e))), [("Ops", 2)]),
    "member-reached-from-the-per-variable-max": (
        _on_staff(lambda m, e, f, d: m.where(f.boss == e).select(e.dept.dname, e.eid, max(f.sal).per(e))),
        [("Ops", 1, 4.0)]),
    "member-two-steps-from-the-per-variable": (
        _on_geo(lambda m: m.select(m.C.nation.region.name, count(m.C).per(m.C))),
        [("AS", 1), ("EU", 1), ("EU", 1), ("EU", 1), ("EU", 1)]),
    # A navigation named twice is one navigation.
    "navigation-named-twice": (
        _on_geo(lambda m: m.select(m.N.region.name, count(m.N).per(m.N.region.name))), [("AS", 1), ("EU", 3)]),
    "navigation-of-three-hops-named-twice": (
        _on_geo(lambda m: m.select(m.C.nation.region.name, count(m.C).per(m.C.nation.region.name))),
        [("AS", 1), ("EU", 4)]),
    # A key built on an aggregate over variables of its own (a department's payroll) is a value of each row: the
    # query groups by that value, never by the entity the aggregate reads.
    "case-label-of-a-per-entity-sum-as-key": (
        _on_staff(lambda m, e, f, d: (lambda label: m.select(label.alias("band"), count(d).per(label).alias("n")))(
            m.where(sum(e.sal).per(d).where(e.dept == d) > 3.5).select("high")
            | m.where(sum(e.sal).per(d).where(e.dept == d) > 0).select("low") | "none")),
        [("high", 1), ("low", 1), ("none", 2)]),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_answer_on_every_road(worlds, name):
    (world, build), expected = CASES[name]
    m = worlds[world]
    assert roads(build(m))[1] == sorted(expected, key=repr)


@pytest.mark.parametrize("build", [
    lambda m, e, f, d: m.where(e.dept == d).select(e.eid, d.dname, count(e).per(d)),
    # Many values per grouped entity: through a many-to-many relationship, or a value bridge.
    lambda m, e, f, d: m.where(f.boss == e).select(e.likes.sal, count(f).per(e)),
    lambda m, e, f, d: m.where(f.boss == e).select(e.skills, count(f).per(e)),
    # The aggregate over the grouped entity's own member: grouping by it leaves its many values nowhere to go.
    lambda m, e, f, d: m.select(e.eid, e.skills, sum(e.sal).per(e)),
], ids=["unrelated-entity", "many-to-many", "value-bridge", "own-member-beside-value-bridge"])
@pytest.mark.parametrize("road", ["to_df", "to_sql"])
def test_columns_the_grouping_does_not_fix_keep_the_window_hint(worlds, build, road):
    """Every road refuses alike: the SQL text is not handed out to fail where it is run."""
    m = worlds["staff"]
    with pytest.raises(Exception, match="must appear in the GROUP BY clause") as raised:
        getattr(build(m, *_staff_refs(m)), road)()
    assert "_over(...).per(...)" in str(raised.value)


def test_a_key_that_two_aggregates_group_by_is_grouped_by_once(worlds):
    m = worlds["staff"]
    e, f, d = _staff_refs(m)
    q = m.where(e.dept == d).select(d.did, (count(e).per(d.did).where(e.sal > 1.5) | 0).alias("paid"),
                                    sum(e.sal).per(d.did).alias("total"))
    assert q.to_sql().count('GROUP BY "d"."did"') == 1 and 'GROUP BY "d"."did",' not in q.to_sql()
    assert roads(q)[1] == sorted([(1, 1, 3.0), (2, 1, 4.0)], key=repr)


@pytest.fixture(scope="module")
def heads():
    """Persons 1-3 (x, y, z); departments a and b led by 1, c by 2, d by no one."""
    m = Model()
    P = m.Concept("Person", identify_by={"pid": Integer})
    P.name = m.Property(f"{P} has {String:name}")
    D = m.Concept("Division", identify_by={"did": Integer})
    D.title = m.Property(f"{D} has {String:title}")
    D.head = m.Property(f"{D} led by {P:head}")
    m.con.execute("INSERT INTO person (pid, name) VALUES (1, 'x'), (2, 'y'), (3, 'z')")
    m.con.execute("INSERT INTO division (did, title, head_id) VALUES (10, 'a', 1), (11, 'b', 1), (12, 'c', 2), "
                  "(13, 'd', NULL)")
    m.P, m.D = P, D
    return m


# Grouped per person where the department's head is the person: the head is that person on every row of the group,
# so it may be shown, sorted by or grouped by in the person's place, and a member of the head is one per group.
# (id, query, ordered, answer)
EQUAL_TO_GROUP_KEY_CASES = [
    ("sorted-by-the-head-descending",
     lambda m, P, D: m.where(order_by(desc(D.head)), D.head == P).select(P.pid, count(D).per(P)), True,
     [(2, 1), (1, 2)]),
    ("sorted-by-the-head", lambda m, P, D: m.where(order_by(D.head), D.head == P).select(P.pid, count(D).per(P)),
     True, [(1, 2), (2, 1)]),
    ("sorted-by-the-heads-key",
     lambda m, P, D: m.where(order_by(desc(D.head.pid)), D.head == P).select(P.pid, count(D).per(P)), True,
     [(2, 1), (1, 2)]),
    ("best-head", lambda m, P, D: m.where(top(1, desc(D.head)), D.head == P).select(P.pid, count(D).per(P)), True,
     [(2, 1)]),
    ("the-head-shown", lambda m, P, D: m.where(D.head == P).select(D.head, count(D).per(P)), False,
     [(1, 2), (2, 1)]),
    ("the-person-shown-grouped-by-the-head",
     lambda m, P, D: m.where(D.head == P).select(P.pid, count(D).per(D.head)), False, [(1, 2), (2, 1)]),
    ("the-heads-name-shown", lambda m, P, D: m.where(D.head == P).select(D.head.name, count(D).per(P)), False,
     [("x", 2), ("y", 1)]),
    ("sorted-by-the-heads-name",
     lambda m, P, D: m.where(order_by(desc(D.head.name)), D.head == P).select(P.pid, count(D).per(P)), True,
     [(2, 1), (1, 2)]),
    ("the-persons-name-grouped-by-the-head",
     lambda m, P, D: m.where(D.head == P).select(P.name, count(D).per(D.head)), False, [("x", 2), ("y", 1)]),
]


@pytest.mark.parametrize("case", EQUAL_TO_GROUP_KEY_CASES, ids=[c[0] for c in EQUAL_TO_GROUP_KEY_CASES])
def test_a_value_equal_to_a_group_key_stands_for_it(heads, case):
    _, build, ordered, expected = case
    _, rows = roads(build(heads, heads.P, heads.D), ordered=ordered)
    assert rows == expected


def _heads(m, e, d):
    return count(e).per(d).where(e.dept == d)


def _by_head_count(key, shown=True, where=(), value=None):
    """The departments counted (or `value` aggregated) per `key`, an aggregate of each department's own."""
    def build(m, e, f, d):
        k = key(m, e, d)
        per_key = (value(m, e, d) if value else count(d)).per(k).alias("n")
        q = m.where(*[w(m, e, d, k) for w in where]) if where else m
        return q.select(k.alias("k"), per_key) if shown else q.select(per_key)
    return build


# An aggregate that groups another is a value of each row of its own keys, as a member of them would be: the head
# count of each department groups the departments, and shown, it is the key of each row. Staff: departments 1 and 2
# have two employees and one, 3 and 4 none; employee 1 earns 1.0 and bosses 2 (2.0, dept 1) and 3 (4.0, dept 2).
# (id, query, ordered, answer)
AGGREGATE_KEY_CASES = [
    ("head-count-as-key", _by_head_count(_heads, shown=False), False, [(1,), (1,), (2,)]),
    ("head-count-as-key-shown", _by_head_count(_heads), False, [(0, 2), (1, 1), (2, 1)]),
    ("max-as-key-shown", _by_head_count(lambda m, e, d: max(e.sal).per(d).where(e.dept == d)), False,
     [(None, 2), (2.0, 1), (4.0, 1)]),
    ("sum-as-key-shown", _by_head_count(lambda m, e, d: sum(e.sal).per(d).where(e.dept == d)), False,
     [(None, 2), (3.0, 1), (4.0, 1)]),
    ("sum-with-default-as-key-shown", _by_head_count(lambda m, e, d: sum(e.sal).per(d).where(e.dept == d) | 0), False,
     [(0, 2), (3.0, 1), (4.0, 1)]),
    ("key-in-arithmetic-shown", _by_head_count(lambda m, e, d: _heads(m, e, d) * 10), False,
     [(0, 2), (10, 1), (20, 1)]),
    ("own-condition-through-an-optional-navigation",
     _by_head_count(lambda m, e, d: count(e).per(d).where(e.dept == d, e.boss.sal > 0)), False, [(0, 2), (1, 2)]),
    ("sum-of-department-ids-per-key", _by_head_count(_heads, value=lambda m, e, d: sum(d.did)), False,
     [(0, 7), (1, 2), (2, 1)]),
    ("outer-count-filtered", _by_head_count(_heads, where=[lambda m, e, d, k: count(d).per(k) > 1]), False,
     [(0, 2)]),
    # Each department kept with its head count where another department has the same: the count per key is
    # each row's value, and its key is read from that row.
    ("outer-count-filtered-beside-the-department",
     lambda m, e, f, d: (lambda k: m.where(count(d).per(k) > 1).select(d.did, k.alias("k")))(_heads(m, e, d)), False,
     [(3, 0), (4, 0)]),
    ("key-compared-in-a-condition", _by_head_count(_heads, where=[lambda m, e, d, k: k > 0]), False,
     [(1, 1), (2, 1)]),
    ("ranked-by-the-key",
     lambda m, e, f, d: (lambda k: m.select(k.alias("k"), count(d).per(k).alias("n"), rank(desc(k)).alias("r")))(
         _heads(m, e, d)), False, [(0, 2, 3), (1, 1, 2), (2, 1, 1)]),
    ("largest-key-of-each-group", _by_head_count(_heads, value=lambda m, e, d: max(_heads(m, e, d))), False,
     [(0, 0), (1, 1), (2, 2)]),
    ("ordered-by-the-key", _by_head_count(_heads, where=[lambda m, e, d, k: order_by(desc(k))]), True,
     [(2, 1), (1, 1), (0, 2)]),
    ("top-count-per-key", _by_head_count(_heads, where=[lambda m, e, d, k: top(1, count(d).per(k))]), True,
     [(0, 2)]),
]


@pytest.mark.parametrize("case", AGGREGATE_KEY_CASES, ids=[c[0] for c in AGGREGATE_KEY_CASES])
def test_an_aggregate_of_each_entity_as_a_key(worlds, case):
    _, build, ordered, expected = case
    m = worlds["staff"]
    _, rows = roads(build(m, *_staff_refs(m)), ordered=ordered)
    assert rows == (expected if ordered else sorted(expected, key=repr))


def test_two_aggregates_of_each_entity_as_keys(worlds):
    m = worlds["staff"]
    e, _, d = _staff_refs(m)
    heads, top_pay = _heads(m, e, d), max(e.sal).per(d).where(e.dept == d)
    q = m.select(heads.alias("k"), top_pay.alias("x"), count(d).per(heads, top_pay).alias("n"))
    assert roads(q)[1] == sorted([(0, None, 2), (1, 4.0, 1), (2, 2.0, 1)], key=repr)


def test_a_rule_keeps_the_entities_whose_aggregate_key_is_shared():
    m = _staff(((1, "Ops"), (2, "Ops"), (3, "Ops")), ((1, 1.0, 1, None), (2, 2.0, 1, 1), (3, 4.0, 2, 1)), ())
    m.D.peers = m.Property(f"{m.D} has peers {Integer}")
    e, _, d = _staff_refs(m)
    heads = _heads(m, e, d)
    # Head counts 2, 1, 0: no two departments share one, until department 3 takes employee 3.
    m.where(count(d).per(heads) > 1).define(d.peers(heads))
    assert m.con.execute("SELECT did, peers FROM dept ORDER BY did").fetchall() == [(1, None), (2, None), (3, None)]
    m.con.execute("INSERT INTO emp (eid, sal, dept_id) VALUES (4, 1.0, 3)")
    assert m.con.execute("SELECT did, peers FROM dept ORDER BY did").fetchall() == [(1, None), (2, 1), (3, 1)]


def _twice(shape, key):
    """`shape(m, e, d, k1, k2)` built with the key written out twice, and with one key object used twice."""
    def build(m, e, f, d, once):
        if once:
            k = key(m, e, d)
            return shape(m, e, d, k, k)
        return shape(m, e, d, key(m, e, d), key(m, e, d))
    return build


def _heads_of_ops(m, e, d):
    return count(e).per(d).where(e.dept == d, e.dept.dname == "Ops")


def _heads_liking_no_high_earner(m, e, d):
    return count(e).per(d).where(e.dept == d, not_(e.likes.sal > 3))


def _shown_and_keyed(m, e, d, k1, k2):
    return m.select(k1.alias("k"), count(d).per(k2).alias("n"))


# An aggregate written out twice, each copy with navigations of its own, is one aggregate: the answer is that of one
# key object used twice. Staff as above; employee 1 likes 2 (2.0) and 3 (4.0).
# (id, query, ordered, answer)
KEY_WRITTEN_TWICE_CASES = [
    ("navigating-condition", _twice(_shown_and_keyed, _heads_of_ops), False, [(0, 2), (1, 1), (2, 1)]),
    ("navigated-value", _twice(_shown_and_keyed, lambda m, e, d: max(e.dept.dname).per(d).where(e.dept == d)),
     False, [("Ops", 2), (None, 2)]),
    ("navigation-under-a-negation", _twice(_shown_and_keyed, _heads_liking_no_high_earner), False,
     [(0, 2), (1, 2)]),
    ("optional-navigation", _twice(_shown_and_keyed, lambda m, e, d: sum(e.boss.sal).per(d).where(e.dept == d)),
     False, [(1.0, 2), (None, 2)]),
    ("filtered-beside-the-department",
     _twice(lambda m, e, d, k1, k2: m.where(count(d).per(k1) > 1).select(d.did, k2.alias("k")), _heads_of_ops),
     False, [(3, 0), (4, 0)]),
    ("ranked-by-it",
     _twice(lambda m, e, d, k1, k2: m.select(k1.alias("k"), count(d).per(k1).alias("n"), rank(desc(k2)).alias("r")),
            _heads_liking_no_high_earner), False, [(0, 2, 2), (1, 2, 1)]),
    ("ordered-by-it",
     _twice(lambda m, e, d, k1, k2: m.where(order_by(desc(k2))).select(k1.alias("k"), count(d).per(k1).alias("n")),
            _heads_of_ops), True, [(2, 1), (1, 1), (0, 2)]),
    ("sorted-by-its-count-and-itself",
     _twice(lambda m, e, d, k1, k2: m.where(order_by(count(d).per(k1), k1)).select(count(d).per(k2).alias("n"),
                                                                                  k2.alias("k")),
            _heads_of_ops), True, [(1, 1), (1, 2), (2, 0)]),
    ("compared-in-a-condition",
     _twice(lambda m, e, d, k1, k2: m.where(k1 > 0).select(k2.alias("k"), count(d).per(k2).alias("n")),
            _heads_liking_no_high_earner), False, [(1, 2)]),
    # Shown beside the key, a different aggregate over the same rows stays a value of each department.
    ("another-aggregate-shown",
     lambda m, e, f, d, once: m.select(max(e.sal).per(d).where(e.dept == d).alias("k"),
                                       count(d).per(min(e.sal).per(d).where(e.dept == d)).alias("n")),
     False, [(2.0, 1), (4.0, 1), (None, 2), (None, 2)]),
]


@pytest.mark.parametrize("case", KEY_WRITTEN_TWICE_CASES, ids=[c[0] for c in KEY_WRITTEN_TWICE_CASES])
@pytest.mark.parametrize("once", [False, True], ids=["written-twice", "one-object"])
def test_an_aggregate_key_written_twice_is_one_key(worlds, case, once):
    _, build, ordered, expected = case
    m = worlds["staff"]
    e, f, d = _staff_refs(m)
    _, rows = roads(build(m, e, f, d, once), ordered=ordered)
    assert rows == (expected if ordered else sorted(expected, key=repr))


# An optional navigation written twice is one: a group key and the value shown, a condition and the value it keeps.
# (id, navigation, query, answer)
OPTIONAL_WRITTEN_TWICE_CASES = [
    ("shown-and-keyed", lambda e: e.boss.optional().sal,
     lambda m, e, x1, x2: m.select(x1.alias("x"), count(e).per(x2).alias("n")), [(1.0, 2), (None, 1)]),
    # The hop on from the optional boss is required: the employee without one has no row.
    ("two-steps-shown-and-keyed", lambda e: e.boss.optional().dept.dname,
     lambda m, e, x1, x2: m.select(x1.alias("x"), count(e).per(x2).alias("n")), [("Ops", 2)]),
    # A condition on the optional boss picks the boss kept; the employee stays, without one.
    ("kept-by-a-condition", lambda e: e.boss.optional().sal,
     lambda m, e, x1, x2: m.where(x1 > 1).select(e.eid, x2.alias("x")), [(1, None), (2, None), (3, None)]),
]


@pytest.mark.parametrize("case", OPTIONAL_WRITTEN_TWICE_CASES, ids=[c[0] for c in OPTIONAL_WRITTEN_TWICE_CASES])
def test_an_optional_navigation_written_twice_is_one(worlds, case):
    _, nav, build, expected = case
    m = worlds["staff"]
    e, _, _ = _staff_refs(m)
    once = nav(e)
    assert roads(build(m, e, once, once))[1] == sorted(expected, key=repr)
    assert roads(build(m, e, nav(e), nav(e)))[1] == sorted(expected, key=repr)


def test_a_key_over_the_querys_own_rows_groups_as_a_stored_count_does():
    """The employees earning over 1.0 per department, an aggregate over the rows the query keeps, as the key of a
    count of departments: the same answer as the count stored by a rule."""
    m = _staff(((1, "Ops"), (2, "Ops"), (3, "Ops"), (4, "Ops")),
               ((1, 1.0, 1, None), (2, 2.0, 1, 1), (3, 4.0, 2, 1), (4, 3.0, 2, 1)), ())
    m.D.paid = m.Property(f"{m.D} has paid {Integer}")
    e, _, d = _staff_refs(m)
    m.where(e.dept == d, e.sal > 1).define(d.paid(count(e).per(d)))
    stored = roads(m.select((d.paid | 0).alias("k"), count(d).per(d.paid | 0).alias("n")))[1]
    assert stored == [(0, 2), (1, 1), (2, 1)]
    paid = count(e).per(d).where(e.dept == d)
    assert roads(m.where(e.sal > 1).select(paid.alias("k"), count(d).per(paid).alias("n")))[1] == stored
    written_twice = m.where(e.sal > 1).select(count(e).per(d).where(e.dept == d, e.dept.dname == "Ops").alias("k"),
                                              count(d).per(count(e).per(d).where(e.dept == d, e.dept.dname == "Ops")))
    assert roads(written_twice)[1] == stored
