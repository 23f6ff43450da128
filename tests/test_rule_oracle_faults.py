"""Regressions found by the reference evaluator of tests/rule_oracle, each on a few real rows."""
import pandas as pd
import pytest

import dovra_duckdb as dd
from dovra_duckdb import Boolean, Float, Integer, Model, not_
from dovra_duckdb.std import math as dmath
from dovra_duckdb.std import strings


def _probabilities():
    m = Model()
    N = m.Concept("Node", identify_by={"id": Integer})
    N.wedge = m.Relationship(f"{N} leads to {N:dst} with {Float:w}")
    N.prob = m.Property(f"{N} has {Float:prob}")
    m.con.execute("INSERT INTO node (id) VALUES (1), (2), (3), (4)")
    m.con.execute("INSERT INTO rel_node_wedge_node VALUES (1, 2, 0.5), (2, 3, 0.5), (1, 3, 0.2)")
    a, b, w = N.ref("a"), N.ref("b"), Float.ref("w")
    m.where(a.id == 1).define(a.prob(1.0))
    m.where(N.wedge(a, b, w)).define(b.prob(dd.max(a.prob * w)))
    return m, N, a


def test_a_query_bound_to_one_entity_keeps_the_unit_interval_check_on_the_weights():
    # The run restricted to the queried entity joins each rule to the entities it asks for by their keys; the check
    # of the weights took that join for a value of the rule and refused the node keys (1 to 4) as probabilities.
    m, N, a = _probabilities()
    got = m.where(a.id == 3).select(a.id, a.prob).to_dict()
    assert [(r["id"], r["prob"]) for r in got] == [(3, 0.25)]
    assert {r["id"]: r["prob"] for r in m.select(a.id, a.prob).to_dict() if pd.notna(r["prob"])} == {
        1: 1.0, 2: 0.5, 3: 0.25}


@pytest.mark.parametrize("semiring_rule, want", [
    # Shortest distances from node 1 that only enter nodes whose value is 0 (three nodes hold -2).
    (lambda N, a, b, w: (N.dist, b.dist(dd.min(a.dist + w)), not_(b.val != 0)), {1: 0.0, 2: 0.5, 3: 1.0}),
    (lambda N, a, b, w: (N.dist, b.dist(dd.min(a.dist + w)), b.val + 3 > b.id), {1: 0.0, 2: 0.5}),
    (lambda N, a, b, w: (N.dist, b.dist(dd.min(a.dist + w)), b.val + 2 == b.id), {1: 0.0, 2: 0.5}),
    # Most probable paths through nodes whose key exceeds their value (the keys are no probabilities).
    (lambda N, a, b, w: (N.prob, b.prob(dd.max(a.prob * w)), b.val + 1 < b.id), {1: 1.0, 2: 0.5, 3: 0.25, 4: 0.25}),
])
def test_filters_of_a_recursive_value_rule_are_not_weights(semiring_rule, want):
    # The weight checks refused the values a filter of the recursive rule reads (node.val holds -2, node.id 1 to 4)
    # although the filter only selects the edges a path may take.
    m = Model()
    N = m.Concept("Node", identify_by={"id": Integer})
    N.val = m.Property(f"{N} has {Integer:val}")
    N.wedge = m.Relationship(f"{N} leads to {N:dst} with {Float:w}")
    N.dist = m.Property(f"{N} has {Float:dist}")
    N.prob = m.Property(f"{N} has {Float:prob}")
    m.con.execute("INSERT INTO node (id, val) VALUES (1, 0), (2, 0), (3, 0), (4, -2)")
    m.con.execute("INSERT INTO rel_node_wedge_node VALUES (1, 2, 0.5), (2, 3, 0.5), (1, 4, 0.25), (4, 3, 0.25)")
    a, b, w = N.ref("a"), N.ref("b"), Float.ref("w")
    member, head, flt = semiring_rule(N, a, b, w)
    m.where(a.id == 1).define(getattr(a, member.name)(0.0 if member.name == "dist" else 1.0))
    m.where(N.wedge(a, b, w), flt).define(head)
    got = {r["id"]: r[member.name] for r in m.select(N.id, member).to_dict() if pd.notna(r[member.name])}
    assert got == want


@pytest.mark.parametrize("write", [
    "INSERT INTO rel_node_edge_node VALUES (1, 4)",
    "INSERT INTO rel_node_edge_node VALUES (1, 4), (3, 2), (3, 4)",
])
def test_a_count_in_a_rule_filter_counts_the_rows_appended_and_those_held(write):
    # Appended edges alone were counted (one edge is not more than two): node 1, with three edges after the write,
    # stayed no hub until a write other than an append made the rules evaluate afresh.
    m = Model()
    N = m.Concept("Node", identify_by={"id": Integer})
    N.edge = m.Relationship(f"{N} links to {N:dst}")
    N.hub = m.Property(f"{N} is hub {Boolean:hub}")
    m.con.execute("INSERT INTO node (id) VALUES (1), (2), (3), (4)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 1), (3, 1), (1, 1), (2, 2), (1, 3)")
    a, d = N.ref("a"), N.ref("d")
    m.where(dd.count(d).per(a).where(a.edge(d)) > 2).define(a.hub(True))
    assert m.con.execute("SELECT id FROM node WHERE hub").fetchall() == []
    m.con.execute(write)
    edges = m.con.execute("SELECT source_id, count(*) FROM rel_node_edge_node GROUP BY ALL").fetchall()
    assert sorted(m.con.execute("SELECT id FROM node WHERE hub").fetchall()) == sorted(
        (s,) for s, k in edges if k > 2)


@pytest.mark.parametrize("settle_first", [False, True], ids=["declared together", "settled between"])
@pytest.mark.parametrize("value, want", [
    # A default asked for by coalesce is taken where the derived property has no value, as with `|`.
    (lambda a: dmath.coalesce(a.dbl, -4), [(1, -4), (2, -4), (3, 2)]),
    (lambda a: dmath.abs(dmath.coalesce(a.dbl, -4)), [(1, 4), (2, 4), (3, 2)]),
    (lambda a: a.dbl | -4, [(1, -4), (2, -4), (3, 2)]),
    # An absent derived value is no fact: greatest derives nothing from it, whichever rules the run holds.
    (lambda a: dmath.greatest(a.dbl, 0), [(1, None), (2, None), (3, 2)]),
], ids=["coalesce", "abs of coalesce", "or default", "greatest"])
def test_a_rule_reading_a_derived_property_answers_alike_however_the_rules_were_settled(value, want, settle_first):
    # coalesce over a derived property gave no value where `|` gave the default; and a rule added after the others
    # had settled ran without them, so the property it read was taken for a plain column: greatest derived 0 from
    # absent values, until a later write made every rule run and the values vanish.
    m = Model()
    N = m.Concept("Node", identify_by={"id": Integer})
    N.val = m.Property(f"{N} has {Integer:val}")
    N.dbl = m.Property(f"{N} has {Integer:dbl}")
    N.score = m.Property(f"{N} has {Integer:score}")
    m.con.execute("INSERT INTO node (id, val) VALUES (1, 8), (2, NULL), (3, 1)")
    a = N.ref("a")
    m.where(a.id > 2).define(a.dbl(a.val * 2))
    if settle_first:
        assert m.con.execute("SELECT id, dbl FROM node ORDER BY id").fetchall() == [(1, None), (2, None), (3, 2)]
    m.where(a.id > 0).define(a.score(value(a)))
    assert m.con.execute("SELECT id, score FROM node ORDER BY id").fetchall() == want
    m.con.execute("UPDATE node SET val = 5 WHERE id = 1")  # every rule runs again; node 1 still has no dbl
    assert m.con.execute("SELECT id, score FROM node ORDER BY id").fetchall() == want


@pytest.mark.parametrize("write", [
    "INSERT INTO rel_node_edge_node VALUES (4, 2)",
    "DELETE FROM rel_node_edge_node WHERE source_id = 2",
    "TRUNCATE rel_node_edge_node",
    "UPDATE rel_node_edge_node SET target_id = 1 WHERE source_id = 3",
])
def test_a_rule_over_a_concept_defined_by_a_select_follows_what_the_select_reads(write):
    # The rule's record named the view's concept and its columns only: grouped apart from the closure the view reads,
    # it kept its rows when only the edges changed.
    m = Model()
    N = m.Concept("Node", identify_by={"id": Integer})
    N.val = m.Property(f"{N} has {Integer:val}")
    N.edge = m.Relationship(f"{N} links to {N:dst}")
    N.reach = m.Relationship(f"{N} reaches {N:dst}")
    N.tov = m.Relationship(f"{N} goes to big {N:dst}")
    m.con.execute("INSERT INTO node (id, val) VALUES (1, 10), (2, 20), (3, NULL), (4, 40)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3), (3, 4)")
    a, b, c = N.ref("a"), N.ref("b"), N.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    V = m.Concept("BigN")
    m.define(V, m.where(a.reach(b), b.val >= 20).select(a.id.alias("nid"), b.id.alias("tid")))
    v = V.ref("v")
    m.where(v.nid == a.id, v.tid == b.id).define(a.tov(b))
    got = lambda: sorted(m.con.execute("SELECT source_id, target_id FROM rel_node_tov_node").fetchall())
    held = lambda: sorted((int(r["nid"]), int(r["tid"])) for r in m.select(V.nid, V.tid).to_dict())
    assert got() == held() and got()
    m.con.execute(write)
    assert got() == held()


@pytest.mark.parametrize("score", [
    lambda a: dmath.abs(dmath.coalesce(a.dbl, -4)),
    lambda a: a.dbl | 4,
    lambda a: dmath.coalesce(a.dbl * 2, a.id),
], ids=["coalesce", "default", "coalesce of arithmetic"])
def test_a_default_taken_for_a_missing_derived_value_goes_when_the_value_comes(score):
    # The evaluation from appended rows kept the value derived from the default beside the one the derived value
    # now gives, and refused the two as conflicting.
    m = Model()
    N = m.Concept("Node", identify_by={"id": Integer})
    N.val = m.Property(f"{N} has {Integer:val}")
    N.edge = m.Relationship(f"{N} links to {N:dst}")
    N.dbl = m.Property(f"{N} has {Integer:dbl}")
    N.score = m.Property(f"{N} has {Integer:score}")
    m.con.execute("INSERT INTO node (id, val) VALUES (4, 3), (5, 0)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (4, 5)")
    a, b = N.ref("a"), N.ref("b")
    m.where(a.edge(b)).define(a.dbl(a.val + a.id))
    m.where(a.val >= 0).define(a.score(score(a)))
    read = lambda: {r["id"]: r["score"] for r in m.select(N.id, N.score).to_dict()}
    with_edge = read()
    m.con.execute("DELETE FROM rel_node_edge_node")
    without = read()
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (4, 5)")
    assert read() == with_edge and with_edge != without


@pytest.mark.parametrize("facts, want", [
    (lambda P: [P.new(pid=7, boss=P.lookup(pid=8)), P.new(pid=8)], {7: 8, 8: None}),
    (lambda P: [P.new(pid=7, boss=P.lookup(pid=8)), P.new(pid=8, boss=P.lookup(pid=7))], {7: 8, 8: 7}),
    (lambda P: [P.new(pid=7, name="x", boss=P.lookup(name="y")), P.new(pid=8, name="y", boss=P.lookup(name="x"))],
     {7: 8, 8: 7}),
    (lambda P: [P.new(pid=7, boss=P.lookup(pid=7))], {7: 7}),
], ids=["later in the load", "each other", "by another field", "itself"])
def test_a_fact_names_an_entity_of_its_own_concept_created_in_the_same_load(facts, want):
    # All the rows of one concept went in one INSERT, whose lookups could not see the rows it was writing: the link
    # was stored as NULL.
    m = Model()
    P = m.Concept("P", identify_by={"pid": Integer})
    P.name = m.Property(f"{P} has {dd.String:name}")
    P.boss = m.Property(f"{P} reports to {P:boss}")
    m.define(*facts(P))
    assert dict(m.con.execute("SELECT pid, boss_id FROM p").fetchall()) == want
    linked = {k: v for k, v in want.items() if v is not None}
    q = m.select(P.pid, P.boss.pid.alias("boss"))
    assert {r["pid"]: r["boss"] for r in q.to_dict()} == linked
    assert dict(m.con.execute(q.to_sql()).fetchall()) == linked


@pytest.mark.parametrize("opened, says, left", [
    (False, "Nothing was written", []),
    (True, "stay in the transaction you opened; roll it back", [1, 2]),
], ids=["own transaction", "the caller's transaction"])
def test_a_load_refused_at_its_end_says_what_it_leaves(opened, says, left):
    # Inside a transaction the caller opened, the rows of the first pass stay there (DuckDB has no savepoint to
    # return to), yet the refusal said that nothing was written.
    m = Model()
    P = m.Concept("P", identify_by={"pid": Integer})
    C = m.Concept("C", identify_by={"cid": Integer})
    P.club = m.Property(f"{P} is in {C:club}")
    if opened:
        m.con.execute("BEGIN")
    with pytest.raises(ValueError, match=says):
        m.define(P.new(pid=1), P.new(pid=2, club=C.lookup(cid=5)))  # loaded when the model is next read
        m.select(P.pid).to_df()
    assert sorted(r[0] for r in m.con.execute("SELECT pid FROM p").fetchall()) == left
    if opened:
        m.con.execute("ROLLBACK")
        assert m.con.execute("SELECT pid FROM p").fetchall() == []



def _star(body):
    """Bosses that are stars by `body` over a boss s and a node b; the bosses 2 and 3 and the edge 2 -> 3 held."""
    def rules(m, N, B, a, b, s):
        B.star = m.Property(f"{B} is a star {Boolean:star}")
        m.where(*body(s, b)).define(s.star(True))
        return m.select(B.id, B.star), {2: True}
    return rules


def _led(m, N, B, a, b, s):
    # The other way round: a rule over nodes reads what a rule over bosses derives.
    N.lead = m.Relationship(f"{N} leads {N:dst}")
    N.led = m.Property(f"{N} is led {Boolean:led}")
    m.where(a.lead(b)).define(b.led(True))
    m.where(s.reach(b)).define(s.lead(b))
    return m.select(N.id, N.led), {3: True}


@pytest.mark.parametrize("derive", ["rule", "fact"])
@pytest.mark.parametrize("case", [
    _star(lambda s, b: [s.reach(b)]),
    _star(lambda s, b: [s.reach(b), not_(b.reach(s))]),
    _star(lambda s, b: [dd.count(b).per(s).where(s.reach(b)) >= 1]),
    _led,
], ids=["joined", "negated", "counted", "written by bosses"])
def test_rules_over_a_subtype_and_its_supertype_read_what_the_other_derives(derive, case):
    # A boss reaches the relationships Node declares through the node's bridge. A rule over bosses goes by the name
    # Boss.reach while the rules that fill the bridge go by Node.reach (or the other way round), so it could run
    # before them and read nothing.
    m = Model()
    N = m.Concept("Node", identify_by={"id": Integer})
    B = m.Concept("Boss", extends=[N])
    N.edge = m.Relationship(f"{N} links to {N:dst}")
    N.reach = m.Relationship(f"{N} reaches {N:dst}")
    m.con.execute("INSERT INTO node (id) VALUES (1), (2), (3)")
    m.con.execute("INSERT INTO boss (id) VALUES (2), (3)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 3)")
    a, b, s = N.ref("a"), N.ref("b"), B.ref("s")
    if derive == "rule":
        m.where(a.edge(b)).define(a.reach(b))
    else:
        m.define_facts(N.reach(N.lookup(id=2), N.lookup(id=3)))
    q, want = case(m, N, B, a, b, s)
    name = q.projections[1].name
    for rows in (q.to_dict(), [dict(zip(("id", name), r)) for r in m.con.execute(q.to_sql()).fetchall()]):
        assert {r["id"]: r[name] for r in rows if pd.notna(r[name])} == want


@pytest.mark.parametrize("write", ["model", "con", "raw", "inside a transaction"])
@pytest.mark.parametrize("body, want", [
    (lambda s, b: [s.reach(b)], [(2, 1), (2, 3), (2, 4), (2, 5)]),
    (lambda s, b: [s.reach(b), b.id > 2], [(2, 3), (2, 4), (2, 5)]),
], ids=["joined", "filtered"])
def test_a_rule_over_a_subtype_takes_in_what_the_supertypes_rules_derive_after_a_write(body, want, write):
    # Evaluated again after a write of facts, the rules carried only the rows that changed from rule to rule; the
    # rows Node.reach gained did not reach a rule reading them as Boss.reach, which kept what it had derived before.
    m = Model()
    N = m.Concept("Node", identify_by={"id": Integer})
    B = m.Concept("Boss", extends=[N])
    N.edge = m.Relationship(f"{N} links to {N:dst}")
    N.reach = m.Relationship(f"{N} reaches {N:dst}")
    N.lead = m.Relationship(f"{N} leads {N:dst}")
    m.con.execute("INSERT INTO node (id) VALUES (1), (2), (3), (4), (5)")
    m.con.execute("INSERT INTO boss (id) VALUES (2)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 1), (1, 4)")
    a, b, c, s = N.ref("a"), N.ref("b"), N.ref("c"), B.ref("s")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.edge(b), b.reach(c)).define(a.reach(c))
    m.where(*body(s, b)).define(s.lead(b))
    q = m.where(a.lead(b)).select(a.id.alias("s"), b.id.alias("t"))
    assert sorted(tuple(r.values()) for r in q.to_dict()) == [p for p in [(2, 1), (2, 4)] if p in want]
    if write == "model":
        m.define(N.edge(N.lookup(id=2), N.lookup(id=3)), N.edge(N.lookup(id=3), N.lookup(id=5)))
    else:
        con = m.con._con if write == "raw" else m.con
        con.execute("BEGIN") if write == "inside a transaction" else None
        con.execute("INSERT INTO rel_node_edge_node VALUES (2, 3), (3, 5)")
    assert sorted(tuple(r.values()) for r in q.to_dict()) == want
    assert sorted(m.con.execute(q.to_sql()).fetchall()) == want
    assert sorted(m.con.execute("SELECT source_id, target_id FROM rel_node_lead_node").fetchall()) == want


def _derived_members():
    m = Model()
    T = m.Concept("T", identify_by={"k": Integer})
    U = m.Concept("U", identify_by={"k": Integer})
    T.s = m.Property(f"{T} has {dd.String:s}")
    T.r = m.Property(f"{T} has {Boolean:r}")
    T.n = m.Property(f"{T} has {Integer:n}")
    T.u = m.Property(f"{T} has {dd.String:u}")
    T.x = m.Property(f"{T} has {Boolean:x}")
    U.n = m.Property(f"{U} has {Integer:n}")
    m.define(T.new(k=1, s="ab"), T.new(k=2, s="zz"), U.new(k=1, n=7))
    m.define(T.r(strings.contains("abc", T.s)))
    m.define(T.n(strings.length(T.s)))
    m.define(T.u(strings.upper(T.s)))
    m.define(T.x(T.r))
    return m, T, U


@pytest.mark.parametrize("question, want", [
    (lambda m, T, U: m.select(T.k, T.r), [{"k": 1, "r": True}, {"k": 2, "r": False}]),
    (lambda m, T, U: m.select(T.k, T.n), [{"k": 1, "n": 2}, {"k": 2, "n": 2}]),
    (lambda m, T, U: m.select(T.k, T.u), [{"k": 1, "u": "AB"}, {"k": 2, "u": "ZZ"}]),
    (lambda m, T, U: m.select(T.k, T.r, T.n), [{"k": 1, "r": True, "n": 2}, {"k": 2, "r": False, "n": 2}]),
    (lambda m, T, U: m.select(T.u), [{"u": "AB"}, {"u": "ZZ"}]),
    (lambda m, T, U: m.select(T.k, T.x), [{"k": 1, "x": True}, {"k": 2, "x": False}]),
    # Beside a stored member of the same name in another concept, each is told apart by its concept's alias.
    (lambda m, T, U: m.where(T.k == U.k).select(T.k, T.n, U.n), [{"k": 1, "t_n": 2, "u_n": 7}]),
    # Read twice, it is named as a stored member read twice is: the later column takes the first free suffix.
    (lambda m, T, U: m.select(T.r, T.r), [{"t_r": True, "t_r_1": True}, {"t_r": False, "t_r_1": False}]),
    (lambda m, T, U: m.select(T.s, T.s), [{"t_s": "ab", "t_s_1": "ab"}, {"t_s": "zz", "t_s_1": "zz"}]),
    (lambda m, T, U: m.where(T.k == 1).select(T.s, T.s, T.n, T.n.alias("t_n_1"), T.n),
     [{"t_s": "ab", "t_s_1": "ab", "t_n": 2, "t_n_1": 2, "t_n_2": 2}]),
])
@pytest.mark.parametrize("cpp", [True, False])
def test_a_member_a_rule_gives_is_shown_under_its_own_name(question, want, cpp):
    m, T, U = _derived_members()
    m.use_cpp_compiler = cpp
    q = question(m, T, U)
    key = lambda r: tuple(str(v) for v in r.values())
    assert list(q.to_df().columns) == list(want[0])
    assert sorted(q.to_dict(), key=key) == sorted(want, key=key)
    executed = m.con.execute(q.to_sql())
    assert [column[0] for column in executed.description] == list(want[0])
    executed = executed.df()
    assert sorted(executed.to_dict("records"), key=key) == sorted(want, key=key)


@pytest.mark.parametrize("rule, want", [
    # A head variable no condition binds ranges over its concept's entities, as in a rule with no condition.
    (lambda m, T, U, a: m.where(strings.upper("x") != "Bob").define(T.x(strings.contains("abc", T.s))),
     {1: True, 2: False}),
    (lambda m, T, U, a: m.where(strings.upper("x") == "Bob").define(T.x(strings.contains("abc", T.s))),
     {1: None, 2: None}),
    (lambda m, T, U, a: m.where(strings.upper("x") != "Bob").define(a.x(strings.contains("abc", a.s))),
     {1: True, 2: False}),
    (lambda m, T, U, a: m.where(U.n == 7).define(T.x(strings.contains("abc", T.s))), {1: True, 2: False}),
    (lambda m, T, U, a: m.where(U.n == 8).define(T.x(strings.contains("abc", T.s))), {1: None, 2: None}),
])
def test_a_rule_whose_condition_leaves_the_head_variable_free_derives_for_every_entity(rule, want):
    m = Model()
    T = m.Concept("T", identify_by={"k": Integer})
    U = m.Concept("U", identify_by={"k": Integer})
    T.s = m.Property(f"{T} has {dd.String:s}")
    T.x = m.Property(f"{T} has {Boolean:x}")
    U.n = m.Property(f"{U} has {Integer:n}")
    m.define(T.new(k=1, s="ab"), T.new(k=2, s="zz"), U.new(k=1, n=7))
    rule(m, T, U, T.ref("a"))
    got = {r["k"]: (None if pd.isna(r["x"]) else r["x"]) for r in m.select(T.k, T.x).to_dict()}
    assert got == want


@pytest.mark.parametrize("value", [5, strings.length("abc")])
@pytest.mark.parametrize("read_between", [True, False])
def test_a_rule_on_a_member_computed_for_every_entity_is_refused_at_its_define(value, read_between):
    m, T, U = _derived_members()
    if read_between:
        m.select(T.k, T.n).to_df()
    before = list(m.datalog_rules)
    with pytest.raises(ValueError, match="member 'n' is computed for every entity"):
        m.where(T.s == "ab").define(T.n(value))
    assert m.datalog_rules == before
    assert sorted(m.select(T.k, T.n).to_dict(), key=lambda r: r["k"]) == [{"k": 1, "n": 2}, {"k": 2, "n": 2}]


@pytest.mark.parametrize("road", ["sql", "query", "from_query", "table", "view", "executemany"])
@pytest.mark.parametrize("writer", ["model", "raw"])
def test_a_read_of_a_derived_table_through_any_statement_road_of_the_model_sees_the_rules_settled(road, writer):
    # The model's connection settled the rules before a statement run by execute(), but its sql(), query(),
    # from_query() and executemany() and the relations of table() and view() read the derived table as it was
    # before the last write of facts.
    m = Model()
    N = m.Concept("Node", identify_by={"id": Integer})
    N.edge = m.Relationship(f"{N} links to {N:dst}")
    N.reach = m.Relationship(f"{N} reaches {N:dst}")
    m.con.execute("INSERT INTO node (id) VALUES (1), (2), (3), (4)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3)")
    a, b, c = N.ref("a"), N.ref("b"), N.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    assert m.con.execute("SELECT count(*) FROM rel_node_reach_node").fetchone()[0] == 3
    (m.con if writer == "model" else m.con._con).execute("INSERT INTO rel_node_edge_node VALUES (3, 4)")
    text = "SELECT source_id, target_id FROM rel_node_reach_node"
    con = m.con
    read = {"sql": lambda: con.sql(text).fetchall(), "query": lambda: con.query(text).fetchall(),
            "from_query": lambda: con.from_query(text).fetchall(),
            "table": lambda: con.table("rel_node_reach_node").fetchall(),
            "view": lambda: (con.execute("CREATE VIEW reached AS " + text), con.view("reached").fetchall())[1],
            "executemany": lambda: con.executemany(text + " WHERE source_id > ?", [[0]]).fetchall()}[road]
    assert sorted(read()) == [(1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4)]
