"""Rules through the model: recursion, semirings, strata, entity heads and refusals, checked against plain Python."""
import random

import pytest

import dovra_duckdb as dd
from dovra_duckdb import Float, Integer, Model, String, not_
from dovra_duckdb.compiler.datalog_compiler import (
    _describe_datalog_rule, _detect_bound_constants, commit_mark, evaluate_datalog_rules,
    evaluate_datalog_rules_incremental,
)
from dovra_duckdb.compiler.datalog_semiring import COUNTING, SPANNING, TROPICAL

from lumo_support import closure


def rows(m, sql):
    return sorted(m.con.execute(sql).fetchall())


@pytest.fixture
def graph():
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    Node.oneway = m.Relationship(f"{Node} is reached one way from {Node:origin}")
    rnd = random.Random(3)
    edges = sorted({(rnd.randrange(12), rnd.randrange(12)) for _ in range(18)})
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(12)")
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [list(e) for e in edges])
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    return m, Node, edges


def test_transitive_closure_and_negation_across_strata(graph):
    m, Node, edges = graph
    a, b = Node.ref("a"), Node.ref("b")
    # a is reached by an edge from b, but a does not reach b back: reads the closure under negation.
    m.where(b.edge(a), not_(a.reach(b))).define(a.oneway(b))
    got = m.where(a.reach(b)).select(a.id.alias("s"), b.id.alias("t")).to_df()
    reach = closure(edges)
    assert set(map(tuple, got.itertuples(index=False))) == reach
    assert set(rows(m, "SELECT source_id, target_id FROM rel_node_oneway_node")) == {
        (y, x) for x, y in edges if (y, x) not in reach}
    assert m.datalog_dirty is False
    # A new edge makes the rules dirty; the next read sees the new closure.
    new = next((x, y) for x in range(12) for y in range(12) if (x, y) not in edges)
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (?, ?)", list(new))
    assert m.datalog_dirty is True
    m.where(a.reach(b)).select(a.id).to_df()
    assert set(rows(m, "SELECT * FROM rel_node_reach_node")) == closure(edges + [new])


@pytest.fixture
def weighted():
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Float:w}")
    Node.dist = m.Property(f"{Node} has {Float:dist}")
    Node.paths = m.Property(f"{Node} has {Integer:paths}")
    Node.wide = m.Property(f"{Node} has {Float:wide}")
    edges = [(0, 1, 2.0), (1, 2, 3.0), (0, 2, 7.0), (2, 3, 1.0), (3, 4, 5.0), (1, 4, 9.0), (5, 4, 1.0)]
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(6)")
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, ?)", [list(e) for e in edges])
    return m, Node, edges


def relax(edges, start, combine, extend):
    best = {0: start}
    for _ in range(len(edges) + 1):
        for a, b, w in edges:
            if a in best:
                cand = extend(best[a], w)
                best[b] = combine(best[b], cand) if b in best else cand
    return best


def test_shortest_paths_infer_the_tropical_semiring(weighted):
    m, Node, edges = weighted
    a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
    m.where(a.id == 0).define(a.dist(0.0))
    m.where(Node.edge(a, b, w)).define(b.dist(dd.min(a.dist + w)))
    got = dict(rows(m, "SELECT id, dist FROM node WHERE dist IS NOT NULL")) if m.where(a.dist >= 0).select(
        a.id).to_df() is not None else None
    assert got == relax(edges, 0.0, min, lambda d, x: d + x)
    assert Node.properties["dist"].semiring is TROPICAL


def test_widest_paths_and_path_counts_with_explicit_semirings(weighted):
    m, Node, edges = weighted
    a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
    Node.properties["wide"].semiring = SPANNING
    m.where(a.id == 0).define(a.wide(1e9))
    m.where(Node.edge(a, b, w), a.wide <= w).define(b.wide(dd.max(a.wide)))
    m.where(Node.edge(a, b, w), a.wide > w).define(b.wide(dd.max(w)))
    Node.properties["paths"].semiring = COUNTING
    m.where(a.id == 0).define(a.paths(1))
    m.where(Node.edge(a, b, w)).define(b.paths(dd.sum(a.paths)))
    evaluate_datalog_rules(m)
    assert dict(rows(m, "SELECT id, wide FROM node WHERE wide IS NOT NULL")) == relax(edges, 1e9, max, min)
    counts = {0: 1}
    for n in range(1, 5):
        counts[n] = sum(counts.get(x, 0) for x, y, _ in edges if y == n)
    assert dict(rows(m, "SELECT id, paths FROM node WHERE paths IS NOT NULL")) == counts


def test_widest_paths_by_least_infer_the_spanning_semiring(weighted):
    m, Node, edges = weighted
    a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
    m.where(a.id == 0).define(a.wide(1e9))
    m.where(Node.edge(a, b, w)).define(b.wide(dd.max(dd.least(a.wide, w))))
    m.where(a.wide >= 0).select(a.id).to_df()
    assert dict(rows(m, "SELECT id, wide FROM node WHERE wide IS NOT NULL")) == relax(edges, 1e9, max, min)
    assert Node.properties["wide"].semiring is SPANNING


def _probabilities(weights):
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Float:w}")
    Node.p = m.Property(f"{Node} has {Float:p}")
    m.con.execute("INSERT INTO node (id) VALUES (-1), (2), (3)")
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, ?)", [list(e) for e in weights])
    return m, Node, Node.ref("a"), Node.ref("b"), Float.ref("w")


@pytest.mark.parametrize("weights, seed, combine, head, want", [
    # Keys outside the semiring's range are no values: only the weights that paths combine are checked.
    ([(2, 3, 0.5), (3, -1, 0.5)], 2, dd.max, lambda a, w: a.p * w, {2: 1.0, 3: 0.5, -1: 0.25}),
    ([(-1, 2, 1.0), (2, 3, 2.0)], -1, dd.min, lambda a, w: a.p + w, {-1: 1.0, 2: 2.0, 3: 4.0}),
    ([(2, 3, 1.5)], 2, dd.max, lambda a, w: a.p * w, "Found values [1.5, 1.5] in 'rel_node_edge_node.w'"),
    ([(2, 3, -2.0)], 2, dd.min, lambda a, w: a.p + w, "Found negative value -2.0 in 'rel_node_edge_node.w'"),
])
def test_monotonicity_checks_only_the_values_a_path_combines(weights, seed, combine, head, want):
    m, Node, a, b, w = _probabilities(weights)
    m.where(a.id == seed).define(a.p(1.0))
    m.where(Node.edge(a, b, w)).define(b.p(combine(head(a, w))))
    if isinstance(want, str):
        with pytest.raises(RuntimeError, match="Monotonicity violation") as err:
            m.where(a.p >= 0).select(a.id).to_df()
        assert want in str(err.value)
        return
    m.where(a.p >= 0).select(a.id).to_df()
    assert dict(rows(m, "SELECT id, p FROM node WHERE p IS NOT NULL")) == want


def test_entity_heads_follow_their_source():
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Twin = m.Concept("Twin", identify_by={"tid": Integer})
    Twin.origin = m.Property(f"{Twin} has {Integer:origin}")
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(4)")
    m.con.execute("INSERT INTO twin (tid) VALUES (999)")
    a = Node.ref("a")
    m.where(a.id >= 2).define(Twin.new(tid=a.id + 100, origin=a.id))
    evaluate_datalog_rules(m)
    assert rows(m, "SELECT tid, origin FROM twin") == [(102, 2), (103, 3), (999, None)]
    m.con.execute("DELETE FROM node WHERE id = 3")
    evaluate_datalog_rules(m)
    assert rows(m, "SELECT tid FROM twin") == [(102,), (999,)]


def _hot_by_select(m, N, a):
    """A reference to the concept of the nodes that are hot, defined by a select over them."""
    hot = m.Concept("HotNode")
    m.define(hot, m.where(a.hot).select(a.id.alias("nid")))
    return hot.ref("h")


@pytest.mark.parametrize("build, message", [
    (lambda m, N, a, b, w: (m.where(N.edge(a, b, w), not_(b.hot)).define(a.hot(True)),
                            m.where(N.edge(a, b, w), not_(a.hot)).define(b.hot(True))),
     "rules cannot be stratified"),
    # The same cycle through negation, hidden behind a concept defined by a select over what the rule derives.
    (lambda m, N, a, b, w: (lambda h: m.where(N.edge(a, b, w), not_(h.nid == b.id)).define(a.hot(True)))(
        _hot_by_select(m, N, a)),
     "rules cannot be stratified: rule"),
    (lambda m, N, a, b, w: (lambda h: (m.where(N.edge(a, b, w), not_(h.nid == b.id)).define(a.cold(True)),
                                       m.where(a.cold).define(a.hot(True))))(_hot_by_select(m, N, a)),
     "rules cannot be stratified: rule"),
    (lambda m, N, a, b, w: (m.where(N.edge(a, b, w)).define(b.dist(dd.min(a.dist + w))),
                            m.where(N.edge(a, b, w)).define(b.dist(dd.max(a.dist + w)))),
     "Multiple conflicting aggregate/propagation operations detected for recursive property 'dist'"),
    (lambda m, N, a, b, w: (m.where(N.edge(a, b, w)).define(b.paths(dd.count(a.paths))),),
     "Non-stratifiable Datalog program detected: aggregation inside recursion cycle involving "
     "property/relationship 'paths'"),
    (lambda m, N, a, b, w: (m.con.execute("UPDATE node SET cost = -1 WHERE id = 3"),
                            m.where(N.edge(a, b, w)).define(b.dist(dd.min(a.dist + b.cost)))),
     "Monotonicity violation: Tropical semiring requires non-negative weights (to guarantee adding an edge never "
     "decreases path cost). Found negative value -1.0 in 'node.cost'."),
])
def test_refusals_reach_the_reader_and_leave_the_data(weighted, build, message):
    m, Node, _edges = weighted
    Node.hot = m.Property(f"{Node} is {dd.Boolean:hot}")
    Node.cold = m.Property(f"{Node} is {dd.Boolean:cold}")
    Node.cost = m.Property(f"{Node} costs {Float:cost}")
    a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
    m.con.execute("UPDATE node SET dist = 42")
    build(m, Node, a, b, w)
    with pytest.raises(RuntimeError, match="datalog rule evaluation failed") as err:
        m.where(a.id >= 0).select(a.id).to_df()
    assert message in str(err.value)
    assert "keep the rows of their last successful evaluation" in str(err.value)
    assert rows(m, "SELECT DISTINCT dist FROM node") == [(42.0,)]
    assert m.datalog_dirty is True and m._evaluating_datalog is False


def test_iteration_cap_on_a_diverging_count(weighted):
    m, Node, _ = weighted
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (4, 0, 1.0)")  # a cycle: counts grow without end
    a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
    Node.properties["paths"].semiring = COUNTING
    m.where(a.id == 0).define(a.paths(1))
    m.where(Node.edge(a, b, w)).define(b.paths(dd.sum(a.paths)))
    m.con.execute("SET lumo_datalog_max_iterations = 30")
    with pytest.raises(Exception, match="did not converge within 30 iterations"):
        evaluate_datalog_rules(m)


def _path_counts(edges, nodes):
    """Counting paths from node 0 along `edges`, with Node.paths under the counting semiring."""
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.paths = m.Property(f"{Node} has {Integer:paths}")
    m.con.execute(f"INSERT INTO node (id) SELECT range FROM range({nodes})")
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [list(e) for e in edges])
    a, b = Node.ref("a"), Node.ref("b")
    Node.properties["paths"].semiring = COUNTING
    m.where(a.id == 0).define(a.paths(1))
    m.where(a.edge(b)).define(b.paths(dd.sum(a.paths)))
    return m


@pytest.mark.parametrize("edges, nodes", [
    ([(i, i + 1) for i in range(99)], 100),  # more rounds than the run-away check's first look
    ([(i, i + 1) for i in range(69)] + [(i, i + 2) for i in range(68)], 70),  # counts grow along a DAG
])
def test_counts_along_long_acyclic_paths_converge(edges, nodes):
    m = _path_counts(edges, nodes)
    evaluate_datalog_rules(m)
    want = {0: 1}
    for n in range(1, nodes):
        want[n] = sum(want[x] for x, y in edges if y == n)
    assert dict(rows(m, "SELECT id, paths FROM node")) == want


@pytest.mark.parametrize("cycle", [[(0, 1), (1, 2), (2, 3), (3, 4), (4, 0)], [(0, 1), (1, 0), (1, 2)]])
def test_counts_around_a_cycle_are_refused_long_before_the_iteration_cap(cycle):
    # Under the default cap of 10,000 rounds, the five-node cycle ran for minutes before its error.
    m = _path_counts(cycle, 5)
    with pytest.raises(Exception, match=r"lumo: recursive rule did not converge: after \d+ rounds the counts of "
                                        r"Node.paths still grow.*relations Node.paths"):
        evaluate_datalog_rules(m)
    assert m.datalog_dirty is True
    assert m.con.execute("SELECT count(paths) FROM node").fetchone() == (0,)


def test_incremental_policies_report_per_rule(graph):
    m, Node, edges = graph
    a, b = Node.ref("a"), Node.ref("b")
    Node.bad = m.Property(f"{Node} has {Integer:bad}")
    m.where(a.edge(b)).define(a.bad(b.id))  # two values per node for any node with two edges
    rules = list(m.datalog_rules)
    results = {id(r.rule): r for r in evaluate_datalog_rules_incremental(m, "collect")}
    assert [results[id(r)].ok for r in rules] == [True, True, False]
    bad = results[id(rules[2])]
    assert bad.description == "Node.bad" and "more than one value of Node.bad" in str(bad.error)
    assert m.datalog_rules == rules and m.datalog_dirty is True
    evaluate_datalog_rules_incremental(m, "skip")
    assert m.datalog_rules == rules[:2] and m.datalog_dirty is False
    assert _describe_datalog_rule(rules[0]) == "Node.reach"


def test_open_user_transaction_is_never_committed(graph):
    m, Node, edges = graph
    new = next((x, y) for x in range(12) for y in range(12) if (x, y) not in edges)
    m.con.execute("BEGIN")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (?, ?)", list(new))
    evaluate_datalog_rules(m)  # declines inside the user's transaction
    m.con.execute("ROLLBACK")
    assert new not in rows(m, "SELECT * FROM rel_node_edge_node")  # the next statement settles the rules
    assert set(rows(m, "SELECT * FROM rel_node_reach_node")) == closure(edges)


def test_settling_rules_inside_a_user_transaction_keeps_it_usable(graph):
    m, Node, edges = graph
    fresh = [(x, y) for x in range(12) for y in range(12) if (x, y) not in edges][:2]
    m.con.execute("BEGIN")
    for edge in fresh:  # each statement settles the rules first, which must leave the transaction alive
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (?, ?)", list(edge))
    m.con.execute("COMMIT")
    assert set(rows(m, "SELECT * FROM rel_node_edge_node")) == set(edges) | set(fresh)
    assert set(rows(m, "SELECT * FROM rel_node_reach_node")) == closure(edges + fresh)


def test_narrowing_after_a_rule_addition(graph):
    m, Node, edges = graph
    Node.dist = m.Property(f"{Node} has {Float:dist}")
    a, b = Node.ref("a"), Node.ref("b")
    evaluate_datalog_rules(m)
    m.con.execute("DELETE FROM rel_node_reach_node")  # bypasses the proxy: only the rule addition is seen
    m.con._con.execute("DELETE FROM rel_node_reach_node")
    # The rules are told their data stands as it is now, so that the closure's rows show which rules ran.
    m._datalog_data_dirty = False
    m.__dict__["_rules_commit_mark"] = commit_mark(m)
    m.where(a.id == 1).define(a.dist(1.0))
    evaluate_datalog_rules(m)
    # Only the new rule ran: the closure, untouched by it, stayed as the direct write left it.
    assert rows(m, "SELECT id, dist FROM node WHERE dist IS NOT NULL") == [(1, 1.0)]
    assert rows(m, "SELECT COUNT(*) FROM rel_node_reach_node") == [(0,)]
    assert m.datalog_rules[-1] is m._datalog_evaluated_rules[-1] and len(m.datalog_rules) == 3


def test_bound_constants(graph):
    m, Node, _ = graph
    a, b = Node.ref("a"), Node.ref("b")
    q = m.where((a.id == 7) & (b.id == 2), a.edge(b))
    assert _detect_bound_constants(q) == {"Node": {7, 2}}
    assert _detect_bound_constants(m.where((a.id == 7) | (b.id == 2))) == {}


def test_relationship_call_heads_are_head_relations(graph):
    m, Node, _ = graph
    a, b = Node.ref("a"), Node.ref("b")
    m.where(a.edge(b)).define(Node.oneway(b, a))
    rule = m.datalog_rules[-1]
    assert rule.head_properties == {Node.properties["oneway"]}
    results = evaluate_datalog_rules_incremental(m, "skip")
    assert len(results) == 3 and all(r.ok for r in results) and rule in m.datalog_rules


def test_entity_head_over_a_composite_identity_keeps_its_generated_key():
    from dovra_duckdb import Model, String

    m = Model()
    W = m.Concept("Worker", identify_by={"wid": String})
    T = m.Concept("Task", identify_by={"tid": String})
    m.con.execute("INSERT INTO worker VALUES ('w1'), ('w2')")
    m.con.execute("INSERT INTO task VALUES ('t1'), ('t2'), ('t3')")
    pairs = m.Concept("Pairs", table_name="pairs_tbl", identify_by={"worker": W, "task": T})
    t = T.ref()
    # The table's key column is generated from the two identity fields; the rule writes the fields only.
    m.where(t.tid != "t3", W).define(pairs.new(worker=W, task=t))
    m.flush_and_evaluate()
    assert m.con.execute("SELECT worker, task, id FROM pairs_tbl ORDER BY ALL").fetchall() == [
        ("w1", "t1", "w1_t1"), ("w1", "t2", "w1_t2"), ("w2", "t1", "w2_t1"), ("w2", "t2", "w2_t2")]
    # Keyed as the table keys them, the entities are found again: re-evaluation keeps them once and takes away
    # those whose source rows went.
    m.con.execute("INSERT INTO task VALUES ('t4')")
    m.flush_and_evaluate()
    m.con.execute("DELETE FROM worker WHERE wid = 'w2'")
    m.flush_and_evaluate()
    assert m.con.execute("SELECT id FROM pairs_tbl ORDER BY ALL").fetchall() == [("w1_t1",), ("w1_t2",), ("w1_t4",)]


@pytest.fixture
def people():
    m = Model()
    P = m.Concept("Person", identify_by={"name": dd.String})
    P.age = m.Property(f"{P} has {Integer:age}")
    P.next_age = m.Property(f"{P} has {Integer:next_age}")
    P.score = m.Property(f"{P} has {Float:score}")
    P.buddy = m.Relationship(f"{P} has buddy {P:other}")
    Tag = m.Concept("Tag", identify_by={"n": Integer})
    Tag.label = m.Property(f"{Tag} has {dd.String:label}")
    Tag.about = m.Property(f"{Tag} is about {P}")
    m.con.execute("INSERT INTO person (name, age) VALUES ('ann', 30), ('bob', 41), ('cy', NULL), ('dee', 25)")
    m.con.execute("INSERT INTO tag (n) VALUES (25), (30), (41), (99)")
    return m, P, Tag


# Each case: the rule (given the model, Person, Tag, two people p and q and two value variables v and w), the
# query that reads its result back (select over p or t), and the expected rows.
VALUE_AND_LOOKUP_RULES = {
    "a head target named by key": (
        lambda m, P, T, p, q, v, w: m.where(p.age > 35).define(p.buddy(P.lookup(name="ann"))),
        lambda m, P, T, p, q: m.where(p.buddy(q)).select(p.name, q.name),
        [("bob", "ann")]),
    "a head subject named by key": (
        lambda m, P, T, p, q, v, w: m.where(p.age > 35).define(P.to_identity(name="ann").buddy(p)),
        lambda m, P, T, p, q: m.where(p.buddy(q)).select(p.name, q.name),
        [("ann", "bob")]),
    "a keyed subject gets a bound value": (
        lambda m, P, T, p, q, v, w: m.where(p.name == "bob", v == p.age).define(P.lookup(name="ann").score(v * 2.0)),
        lambda m, P, T, p, q: m.where(p.score > 0).select(p.name, p.score),
        [("ann", 82.0)]),
    "a keyed subject gets an aggregate of a bound value": (
        lambda m, P, T, p, q, v, w: m.where(p.age(v)).define(P.lookup(name="cy").score(dd.sum(v))),
        lambda m, P, T, p, q: m.where(p.score > 0).select(p.name, p.score),
        [("cy", 96.0)]),
    "an entity keyed by a bound value": (
        lambda m, P, T, p, q, v, w: m.where(p.age(v)).define(T.lookup(n=v).label(p.name)),
        lambda m, P, T, p, q: m.where(T.n < 99).select(T.n, T.label),
        [(25, "dee"), (30, "ann"), (41, "bob")]),
    "a created entity's field named by key": (
        lambda m, P, T, p, q, v, w: m.where(p.age > 35).define(T.new(n=p.age + 100, about=P.lookup(name="ann"))),
        lambda m, P, T, p, q: m.where(T.n > 99).select(T.n, T.about.name),
        [(141, "ann")]),
    "a bound value in the head": (
        lambda m, P, T, p, q, v, w: m.where(v == p.age).define(p.next_age(v + 1)),
        lambda m, P, T, p, q: m.where(p.next_age > 0).select(p.name, p.next_age),
        [("ann", 31), ("bob", 42), ("dee", 26)]),
    "a chain of bindings": (
        lambda m, P, T, p, q, v, w: m.where(v == w + 1, p.age(w)).define(p.next_age(v)),
        lambda m, P, T, p, q: m.where(p.next_age > 0).select(p.name, p.next_age),
        [("ann", 31), ("bob", 42), ("dee", 26)]),
    "a negated equality does not bind": (
        lambda m, P, T, p, q, v, w: m.where(p.age(v), not_(v == 41)).define(p.next_age(v)),
        lambda m, P, T, p, q: m.where(p.next_age > 0).select(p.name, p.next_age),
        [("ann", 30), ("dee", 25)]),
    "a join through a value": (
        lambda m, P, T, p, q, v, w: m.where(p.age(v), q.age(v - 5)).define(p.buddy(q)),
        lambda m, P, T, p, q: m.where(p.buddy(q)).select(p.name, q.name),
        [("ann", "dee")]),
}


@pytest.mark.parametrize("case", VALUE_AND_LOOKUP_RULES, ids=list(VALUE_AND_LOOKUP_RULES))
def test_rules_with_value_variables_and_keyed_heads(people, case, capsys):
    m, P, Tag = people
    rule, read, expected = VALUE_AND_LOOKUP_RULES[case]
    p, q, v, w = P.ref("p"), P.ref("q"), Integer.ref("v"), Integer.ref("w")
    rule(m, P, Tag, p, q, v, w)
    got = read(m, P, Tag, p, q).to_df()
    assert sorted(map(tuple, got.itertuples(index=False))) == expected
    out = capsys.readouterr().out
    assert "WARNING" not in out and "PROXY EXCEPTION" not in out


def test_keyed_heads_survive_later_passes(people):
    m, P, Tag = people
    p = P.ref("p")
    m.where(p.age > 35).define(P.lookup(name="ann").buddy(p))
    m.where(p.age > 35).define(Tag.new(n=p.age + 1000, about=P.lookup(name="dee")))
    read = m.where(p.buddy(P.ref("q"))).select(p.name)
    assert read.to_df()["name"].tolist() == ["ann"]
    # New data and a new member: the catalog is registered again from the same stored rule.
    P.height = m.Property(f"{P} has {Float:height}")
    m.con.execute("INSERT INTO person (name, age) VALUES ('eve', 50)")
    got = m.where(p.buddy(P.ref("q"))).select(p.name, P.ref("q").name.alias("q")).to_df()
    assert sorted(map(tuple, got.itertuples(index=False))) == [("ann", "bob"), ("ann", "eve")]
    got = m.where(Tag.n > 0).select(Tag.n, Tag.about.name).to_df()
    assert sorted(map(tuple, got.itertuples(index=False))) == [(1041, "dee"), (1050, "dee")]


def test_a_navigated_head_target_links_to_what_the_navigation_reaches(capsys):
    m = Model()
    P = m.Concept("Person", identify_by={"name": String})
    P.mentor = m.Property(f"{P} has mentor {P}")
    P.buddy = m.Relationship(f"{P} has buddy {P}")
    m.con.execute("INSERT INTO person (name) VALUES ('ann'), ('bob'), ('cy')")
    m.con.execute("UPDATE person SET mentor_id = 'ann' WHERE name = 'bob'")
    p, q = P.ref(), P.ref()

    def links():
        got = m.where(p.buddy(q)).select(p.name, q.name.alias("q")).to_df()
        return sorted(map(tuple, got.itertuples(index=False)))

    # Ranged over every person, p.mentor would make everyone everyone's buddy; it links bob to his mentor only.
    m.where(p).define(p.buddy(p.mentor))
    assert links() == [("bob", "ann")]
    assert "WARNING" not in capsys.readouterr().out
    m.con.execute("UPDATE person SET mentor_id = 'bob' WHERE name = 'cy'")
    assert links() == [("bob", "ann"), ("cy", "bob")]
    # A navigation that reaches lumo as a head target unrewritten is refused rather than ranged.
    with pytest.raises(Exception, match="reads through a navigation; bind it to a variable in the body"):
        m.con.execute("SELECT lumo_register_datalog_rule('r', '[22,r,,[14,buddy,p,[5,,p.mentor]]"
                      "[9,,,[10,,,][11,,,][12,,,][13,,,[0,p,Person]][15,,,]]]')").fetchall()


@pytest.mark.parametrize("column_rule", [False, True], ids=["closure alone", "with a rule writing a node column"])
def test_a_kept_closure_takes_the_edges_a_new_node_makes_count(column_rule):
    # A rule writing a column of the node table makes the evaluation read that table as a stage; the kept closure
    # must still see that the table itself grew, or the edge 2 -> 3 (3 no node yet) never joins the pairs.
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    Node.base = m.Property(f"{Node} starts at {Float:base}")
    Node.dist = m.Property(f"{Node} has {Float:dist}")
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    if column_rule:
        m.where(a.base > -1000.0).define(a.dist(a.base))
    m.con.execute("INSERT INTO node (id) VALUES (1), (2), (4)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3)")
    assert rows(m, "SELECT * FROM rel_node_reach_node") == [(1, 2)]
    m.con.execute("INSERT INTO node (id) VALUES (3)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (3, 4)")
    want = sorted(closure([(1, 2), (2, 3), (3, 4)]))
    assert rows(m, "SELECT * FROM rel_node_reach_node") == want
    got = m.where(a.reach(b)).select(a.id.alias("s"), b.id.alias("t")).to_df()
    assert sorted(map(tuple, got.itertuples(index=False))) == want


# Rules over relationships that carry fields: a day (index) and a weight (value) beside the two ends. The body binds
# the fields to variables or compares them, and a head writes a relationship with fields of its own.
TRIPS = [(1, 2, 5, 0.5), (2, 3, 6, 1.5), (2, 3, 7, 2.5), (3, 1, 7, None)]
FIELD_RULES = {
    "fields bound to variables, written shifted": (
        lambda a, b, c, d, w: [((a.trip(b, d, w), w > 1), a.later(b, d + 1, w * 2))],
        {(2, 3, 7, 3.0), (2, 3, 8, 5.0)}),
    "one day joined across two trips": (
        lambda a, b, c, d, w: [((a.trip(b, d, w), b.trip(c, d, Float.ref("v"))), a.later(c, d, w))],
        {(2, 1, 7, 2.5)}),
    "a day compared, the weight bound": (
        # a head whose weight is missing derives nothing, as a property head with a missing value does
        lambda a, b, c, d, w: [((a.trip(b, 7, w),), a.later(b, 0, w))], {(2, 3, 0, 2.5)}),
    "recursive over the trips of one day": (
        lambda a, b, c, d, w: [((a.trip(b, d, w),), a.later(b, d, 1.0)),
                               ((a.later(b, d, w), b.trip(c, d, Float.ref("v"))), a.later(c, d, 1.0))],
        {(1, 2, 5, 1.0), (2, 3, 6, 1.0), (2, 3, 7, 1.0), (3, 1, 7, 1.0), (2, 1, 7, 1.0)}),
}


@pytest.mark.parametrize("case", FIELD_RULES, ids=list(FIELD_RULES))
def test_rules_over_relationships_with_fields(case):
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.trip = m.Relationship(f"{Node} on {Integer:day} goes to {Node:dst} with {Float:w}")
    Node.later = m.Relationship(f"{Node} on {Integer:day} comes back to {Node:dst} with {Float:w}")
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(1, 4)")
    m.con.executemany("INSERT INTO rel_node_trip_node (source_id, target_id, day, w) VALUES (?, ?, ?, ?)",
                      [list(t) for t in TRIPS])
    a, b, c, d, w = Node.ref("a"), Node.ref("b"), Node.ref("c"), Integer.ref("d"), Float.ref("w")
    build, want = FIELD_RULES[case]
    for body, head in build(a, b, c, d, w):
        m.where(*body).define(head)
    q = m.where(a.later(b, d, w)).select(a.id, b.id, d, w)
    assert set(q.to_df().itertuples(index=False, name=None)) == want
    assert set(m.con.execute(q.to_sql()).fetchall()) == want
    assert set(m.con.execute("SELECT source_id, target_id, day, w FROM rel_node_later_node").fetchall()) == want


# Rules and facts over a relationship between three concepts: who gave which gift to whom. The bridge keeps the gift's
# key as text between the two people.
GIFTS = [(1, 1, 2), (2, 1, 3), (2, 2, 3), (3, 2, 4), (4, 1, 1)]
THREE_CONCEPT_RULES = {
    "a gift passed on": (lambda m, P, G, a, b, c, g: [m.where(a.gave(g, b), b.gave(g, c)).define(a.passed(g, c))],
                         {(1, 1, 3), (2, 2, 4), (4, 1, 2)}),
    "facts beside a rule": (
        lambda m, P, G, a, b, c, g: [m.where(a.gave(g, b), a.id > 3).define(a.passed(g, b)),
                                     m.define_facts(P.passed(P.lookup(id=3), G.lookup(gid=2), P.lookup(id=1)))],
        {(4, 1, 1), (3, 2, 1)}),
    "recursive along one gift": (
        lambda m, P, G, a, b, c, g: [m.where(a.gave(g, b)).define(a.passed(g, b)),
                                     m.where(a.passed(g, b), b.gave(g, c)).define(a.passed(g, c))],
        {(1, 1, 2), (2, 1, 3), (2, 2, 3), (3, 2, 4), (4, 1, 1), (1, 1, 3), (2, 2, 4), (4, 1, 2), (4, 1, 3)}),
    "a row written by the model": (
        lambda m, P, G, a, b, c, g: [m.define(P.passed(P.lookup(id=1), G.lookup(gid=2), P.lookup(id=4)))],
        {(1, 2, 4)}),
    "never given back": (
        lambda m, P, G, a, b, c, g: [m.where(a.gave(g, b), not_(b.gave(g, a)), a.id < b.id).define(a.passed(g, b))],
        {(1, 1, 2), (2, 1, 3), (2, 2, 3), (3, 2, 4)}),
}


@pytest.mark.parametrize("case", THREE_CONCEPT_RULES, ids=list(THREE_CONCEPT_RULES))
def test_rules_and_facts_over_a_relationship_of_three_concepts(case):
    m = Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    Gift = m.Concept("Gift", identify_by={"gid": Integer})
    Person.gave = m.Relationship(f"{Person} gave {Gift} to {Person}")
    Person.passed = m.Relationship(f"{Person} passed {Gift} on to {Person}")
    m.con.execute("INSERT INTO person (id) SELECT range FROM range(1, 5)")
    m.con.execute("INSERT INTO gift (gid) VALUES (1), (2)")
    m.con.executemany("INSERT INTO rel_person_gave_person VALUES (?, ?, ?)", [[s, str(g), t] for s, g, t in GIFTS])
    a, b, c, g = Person.ref("a"), Person.ref("b"), Person.ref("c"), Gift.ref("g")
    build, want = THREE_CONCEPT_RULES[case]
    build(m, Person, Gift, a, b, c, g)
    q = m.where(a.passed(g, b)).select(a.id, g.gid, b.id)
    assert set(q.to_df().itertuples(index=False, name=None)) == want
    assert {tuple(r.values()) for r in q.to_dict()} == want
    assert set(m.con.execute(q.to_sql()).fetchall()) == want
    stored = m.con.execute("SELECT source_id, field_1, target_id FROM rel_person_passed_person").fetchall()
    assert {(s, int(f), t) for s, f, t in stored} == want
    # Read without the gift: the pairs.
    pairs = m.where(a.passed(b)).select(a.id, b.id).to_df()
    assert set(pairs.itertuples(index=False, name=None)) == {(s, t) for s, _g, t in want}


def test_a_rule_run_once_keeps_its_joins_instead_of_reading_tables_to_drop_them():
    # Proving that every company's city is a city costs a scan of both tables, as much as the join it would drop:
    # worth it only for rules run round after round.
    m = Model()
    City = m.Concept("City", identify_by={"name": String})
    Company = m.Concept("Company", identify_by={"coid": Integer})
    Company.city = m.Property(f"{Company} is located in {City:city}")
    Person = m.Concept("Person", identify_by={"pid": Integer})
    Person.employer = m.Property(f"{Person} works at {Company:employer}")
    Person.lives_in = m.Relationship(f"{Person} lives in {City:home}")
    c, co, city = Person.ref(), Company.ref(), City.ref()
    m.where(c.employer == co, co.city == city).define(c.lives_in(city))
    m.con.execute("INSERT INTO city VALUES ('a'), ('b'), ('c')")
    m.con.execute("INSERT INTO company VALUES (1, 'a'), (2, 'b'), (3, NULL)")
    m.con.execute("INSERT INTO person (pid, employer_id) VALUES (10, 1), (11, 2), (12, 1), (13, 3), (14, NULL)")
    m.con._con.execute("CALL enable_logging('QueryLog')")
    home = City.ref()
    got = m.where(Person.lives_in(home)).select(Person.pid, home.name).to_df()
    assert sorted(map(tuple, got.values.tolist())) == [(10, "a"), (11, "b"), (12, "a")]
    statements = [r[0] for r in m.con._con.execute(
        "SELECT message FROM duckdb_logs WHERE type = 'QueryLog'").fetchall()]
    # The company table is read once: by the statement that derives the pairs.
    assert len([s for s in statements if '"company"' in s]) == 1
