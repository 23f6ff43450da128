"""Recursive relations kept as lumo's incremental views (model.enable_fivm_bridge): which relations qualify, and that
the bridged relations read through queries equal the same model's rules evaluated in full."""
import contextlib
import io
import random
import warnings

import pytest

from dovra_duckdb import Float, Integer, JoinTable, Model, String, not_
from dovra_duckdb.compiler.datalog_fivm_bridge import (
    _base_rule_filter_literal, _fivm_view_name, _redirect_self_reference, _sync_weighted_property_bridge,
    _weighted_eligibility_info, get_fivm_eligible_relations, sync_fivm_bridge,
)
from dovra_duckdb.compiler.datalog_scc import compute_sccs
from dovra_duckdb.compiler.datalog_semiring import COUNTING, REAL, TROPICAL, VITERBI, Semiring

from lumo_support import closure


def reach_model(bridge, edges=(), n=12):
    m = Model()
    if bridge:
        m.enable_fivm_bridge = True
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(?)", [n])
    if edges:
        m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [list(e) for e in edges])
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    return m, Node


def read_reach(m, Node):
    a, b = Node.ref("a"), Node.ref("b")
    df = m.where(a.reach(b)).select(a.id.alias("s"), b.id.alias("t")).to_df()
    return {(int(s), int(t)) for s, t in df.itertuples(index=False)}


def weighted_model(bridge, semiring, edges, weight_type=Float, start=(0, 1.0), n=7, extra_filters=None):
    m = Model()
    if bridge:
        m.enable_fivm_bridge = True
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.con.execute("CREATE TABLE edges (src BIGINT, dst BIGINT, w DOUBLE, PRIMARY KEY (src, dst))")
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}", mapped_to=JoinTable("edges", "src", "dst"))
    Node.weight = m.Property(f"{Node} to {Node} weighs {weight_type:w}", mapped_to=JoinTable("edges", "src", "dst"))
    Node.dist = m.Property(f"{Node} has {Float:dist}")
    Node.properties["dist"].semiring = semiring
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(?)", [n])
    if edges:
        m.con.executemany("INSERT INTO edges VALUES (?, ?, ?)", [list(e) for e in edges])
    a, b, w = Node.ref("a"), Node.ref("b"), weight_type.ref("w")
    if start is not None:
        m.where(a.id == start[0]).define(a.dist(start[1]))
    step = a.dist + w if semiring is TROPICAL else a.dist * w
    extra = extra_filters(m, Node, a) if extra_filters else []
    m.where(a.edge(b), Node.weight(a, b, w), *extra).define(b.dist(step))
    return m, Node


def read_dist(m, Node):
    a = Node.ref("a")
    df = m.where(a.dist >= 0).select(a.id.alias("id"), a.dist.alias("d")).to_df()
    return {int(i): float(d) for i, d in df.itertuples(index=False)}


def relation(m, Node, name):
    return Node.properties[name]


# -- which relations qualify ---------------------------------------------------------------------------------------


def _mutual(m, Node):
    Node.back = m.Relationship(f"{Node} leads back to {Node:origin}")
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.reach(b), b.edge(c)).define(a.back(c))
    m.where(a.back(b)).define(a.reach(b))


def _non_recursive(m, Node):
    a, b = Node.ref("a"), Node.ref("b")
    m.where(a.edge(b)).define(a.reach(b))


def _read_negated(m, Node):
    Node.oneway = m.Relationship(f"{Node} is reached one way from {Node:origin}")
    a, b = Node.ref("a"), Node.ref("b")
    m.where(b.edge(a), not_(a.reach(b))).define(a.oneway(b))


def _reads_negated(m, Node):
    Node.block = m.Relationship(f"{Node} is blocked towards {Node:dst}")
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.reach(b), b.edge(c), not_(a.block(c))).define(a.reach(c))


def _two_recursive(m, Node):
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.reach(b), b.reach(c)).define(a.reach(c))


def _three_base_rules(m, Node):
    Node.link2 = m.Relationship(f"{Node} also links to {Node:dst}")
    Node.link3 = m.Relationship(f"{Node} links late to {Node:dst}")
    a, b = Node.ref("a"), Node.ref("b")
    m.where(a.link2(b)).define(a.reach(b))
    m.where(a.link3(b)).define(a.reach(b))


def _over_a_derived_relation(m, Node):
    Node.link = m.Relationship(f"{Node} steps to {Node:dst}")
    a, b = Node.ref("a"), Node.ref("b")
    m.where(a.edge(b)).define(a.link(b))
    m.where(a.link(b)).define(a.reach(b))


@pytest.mark.parametrize("shape, eligible", [
    (None, True),
    (_mutual, False),
    (_read_negated, False),
    (_reads_negated, False),
    (_two_recursive, False),
    (_three_base_rules, True),
    (_over_a_derived_relation, False),   # the rule engine writes it after the views are copied back
])
def test_boolean_eligibility(shape, eligible):
    m, Node = reach_model(True)
    if shape is not None:
        shape(m, Node)
    got = get_fivm_eligible_relations(m)
    assert (relation(m, Node, "reach") in got) is eligible
    assert all(r is not relation(m, Node, "edge") for r in got)


def test_off_without_the_attribute_or_without_rules():
    m, Node = reach_model(False)
    assert get_fivm_eligible_relations(m) == set()
    m.enable_fivm_bridge = False
    assert get_fivm_eligible_relations(m) == set()
    empty = Model()
    empty.enable_fivm_bridge = True
    assert get_fivm_eligible_relations(empty) == set()


def test_a_join_table_of_hierarchy_global_keys_is_not_eligible():
    m = Model()
    m.enable_fivm_bridge = True
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.Concept("Hub", extends=[Node], identify_by={"code": String})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    assert relation(m, Node, "reach").mapped_to.source_qualified
    assert get_fivm_eligible_relations(m) == set()


def test_a_relation_defined_only_by_rules_that_do_not_read_it_is_not_eligible():
    m = Model()
    m.enable_fivm_bridge = True
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    _non_recursive(m, Node)
    assert get_fivm_eligible_relations(m) == set()


SAME_OPS_AS_TROPICAL = Semiring("tropical", "MIN", "+", float("inf"), 0, p_stable=1, idempotent=True)


@pytest.mark.parametrize("semiring, weight_type, base_start, eligible", [
    (TROPICAL, Float, (0, 0.0), True),
    (REAL, Float, (0, 1.0), True),
    (TROPICAL, Integer, (0, 0.0), True),
    (TROPICAL, Float, None, True),           # only the recursive rule
    (COUNTING, Float, (0, 1.0), False),
    (VITERBI, Float, (0, 1.0), False),
    (SAME_OPS_AS_TROPICAL, Float, (0, 0.0), False),
    (None, Float, (0, 0.0), False),
])
def test_weighted_eligibility(semiring, weight_type, base_start, eligible):
    m, Node = weighted_model(True, semiring, [], weight_type=weight_type, start=base_start)
    dist = relation(m, Node, "dist")
    assert (dist in get_fivm_eligible_relations(m)) is eligible
    if eligible:
        info = _weighted_eligibility_info(m, dist, compute_sccs(m.datalog_rules)[1][dist])
        assert info["semiring_name"] == ("real" if semiring is REAL else "tropical")
        assert (info["weight_col"], info["pk_name"], info["pk_sql_type"]) == ("w", "id", "BIGINT")
        assert info["structural_relation"] is relation(m, Node, "edge")
        assert info["concept"] is m._concepts["Node"]
        assert len(info["base_rules"]) == (0 if base_start is None else 1)


def _cost_filter(m, Node, a):
    Node.cost = m.Property(f"{Node} costs {Float:cost}")
    return [a.cost > 0]


@pytest.mark.parametrize("extra", ["text constant", "computed value", "second numeric column", "no id filter"])
def test_weighted_shapes_that_stay_with_the_rule_engine(extra):
    m, Node = weighted_model(True, TROPICAL, [], extra_filters=_cost_filter if extra == "second numeric column" else None)
    a = Node.ref("a")
    if extra == "text constant":
        Node.label = m.Property(f"{Node} is labelled {String:label}")
        m.where(a.id == 1).define(a.label("x"))
        m.where(a.id == 1).define(a.dist("0"))
    elif extra == "computed value":
        m.where(a.id == 1).define(a.dist(a.id + 1.0))
    elif extra == "no id filter":
        m.where(a.id > 3).define(a.dist(2.0))
    assert relation(m, Node, "dist") not in get_fivm_eligible_relations(m)


@pytest.mark.parametrize("filters, literal", [
    (lambda a: [a.id == "A"], "A"),
    (lambda a: [a.id == "A", a.id == "B"], None),
    (lambda a: [(a.id == "A") & (a.id == "A")], "A"),
    (lambda a: [a.name == "A"], None),
])
def test_base_rule_filter_literal(filters, literal):
    m = Model()
    Place = m.Concept("Place", identify_by={"id": String})
    Place.name = m.Property(f"{Place} is called {String:name}")
    Place.dist = m.Property(f"{Place} has {Float:dist}")
    a = Place.ref("a")
    m.where(*filters(a)).define(a.dist(0.0))
    rule = m.datalog_rules[-1]
    assert _base_rule_filter_literal(relation(m, Place, "dist"), rule) == literal


def test_a_concept_without_identity_fields_is_not_weighted_eligible():
    m = Model()
    m.enable_fivm_bridge = True
    Node = m.Concept("Node")
    m.con.execute("CREATE TABLE edges (src VARCHAR, dst VARCHAR, w DOUBLE)")
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}", mapped_to=JoinTable("edges", "src", "dst"))
    Node.weight = m.Property(f"{Node} to {Node} weighs {Float:w}", mapped_to=JoinTable("edges", "src", "dst"))
    Node.dist = m.Property(f"{Node} has {Float:dist}")
    Node.properties["dist"].semiring = TROPICAL
    a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
    m.where(a.edge(b), Node.weight(a, b, w)).define(b.dist(a.dist + w))
    assert get_fivm_eligible_relations(m) == set()


def test_view_names():
    assert _fivm_view_name("edges") == "__fivm__edges"


@pytest.mark.parametrize("sql, want", [
    ('SELECT 1 FROM "r" JOIN "r" AS x ON TRUE', 'SELECT 1 FROM "__fivm__r" JOIN "__fivm__r" AS x ON TRUE'),
    ('SELECT 1 FROM r', None),
    ('SELECT 1 FROM "R"', None),
])
def test_self_reference_redirection(sql, want):
    if want is None:
        with pytest.raises(ValueError, match="expected the recursive rule's own compiled SQL to reference \"r\""):
            _redirect_self_reference(sql, "r", "__fivm__r")
    else:
        assert _redirect_self_reference(sql, "r", "__fivm__r") == want


# -- the driver ----------------------------------------------------------------------------------------------------


def test_an_empty_eligible_set_creates_no_record():
    m, _ = reach_model(True)
    sync_fivm_bridge(m, set())
    assert vars(m).get("_fivm_bridge_registered") is None
    sync_fivm_bridge(m, {object()})  # neither a relationship nor a property: passed over
    assert vars(m)["_fivm_bridge_registered"] == set()


# -- Boolean relationships -----------------------------------------------------------------------------------------


def registered_rule_writes(m):
    return {row[1] for row in m.con.execute("SELECT rule_name, writes, reads FROM lumo_datalog_dependencies()")
            .fetchall()}


def test_reachability_equals_the_rule_engine_and_its_rules_stay_out_of_lumo():
    rnd = random.Random(7)
    edges = sorted({(rnd.randrange(12), rnd.randrange(12)) for _ in range(20)})
    plain, PNode = reach_model(False, edges)
    bridged, BNode = reach_model(True, edges)
    assert read_reach(bridged, BNode) == read_reach(plain, PNode) == closure(edges)
    assert vars(bridged)["_fivm_bridge_registered"] == {"__fivm__rel_node_reach_node"}
    assert not any("reach" in str(w) for w in registered_rule_writes(bridged))
    assert any("reach" in str(w) for w in registered_rule_writes(plain))
    # Later writes reach the view; each read copies it back.
    new = next((x, y) for x in range(12) for y in range(12) if (x, y) not in edges)
    for m, Node in ((plain, PNode), (bridged, BNode)):
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (?, ?)", list(new))
    assert read_reach(bridged, BNode) == read_reach(plain, PNode) == closure(edges + [new])


def test_registration_leaves_the_base_tables_untouched():
    m = Model()
    m.enable_fivm_bridge = True
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.con.execute("CREATE TABLE links (src BIGINT, dst BIGINT, note VARCHAR, PRIMARY KEY (src, dst))")
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}", mapped_to=JoinTable("links", "src", "dst"))
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(4)")
    m.con.execute("INSERT INTO links VALUES (0, 1, 'a'), (1, 2, 'b'), (2, 3, NULL)")
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    assert read_reach(m, Node) == closure([(0, 1), (1, 2), (2, 3)])
    assert sorted(m.con.execute("SELECT * FROM links").fetchall(), key=str) == [
        (0, 1, "a"), (1, 2, "b"), (2, 3, None)]


def test_random_edge_changes_inside_and_outside_transactions():
    # Every 30 steps: 15 writes in one transaction, 10 autocommitted writes under deferred rule settling, then 5
    # autocommitted writes that each settle the rules; the relation is read after each stretch.
    rnd = random.Random(11)
    m, Node = reach_model(True, [(0, 1), (1, 2)], n=10)
    edges = {(0, 1), (1, 2)}
    assert read_reach(m, Node) == closure(edges)

    def write():
        a, b = rnd.randrange(10), rnd.randrange(10)
        if (a, b) not in edges and rnd.random() < 0.55:
            m.con.execute("INSERT INTO rel_node_edge_node VALUES (?, ?)", [a, b])
            edges.add((a, b))
        elif edges:
            a, b = rnd.choice(sorted(edges))
            m.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = ? AND target_id = ?", [a, b])
            edges.discard((a, b))

    for _ in range(10):
        m.con.execute("BEGIN")
        for _ in range(15):
            write()
        m.con.execute("COMMIT")
        assert read_reach(m, Node) == closure(edges)
        with m.deferred_evaluation():
            for _ in range(10):
                write()
        assert read_reach(m, Node) == closure(edges)
        for _ in range(5):
            write()
        assert read_reach(m, Node) == closure(edges)


# -- weighted properties -------------------------------------------------------------------------------------------

TROPICAL_EDGES = [(0, 1, 2.0), (1, 2, 3.0), (0, 2, 7.0), (2, 3, 1.0), (3, 4, 5.0), (1, 4, 9.0), (5, 4, 1.0), (4, 1, 0.5)]
REAL_EDGES = [(0, 1, 0.2), (1, 2, 0.3), (0, 2, 0.7), (2, 3, 0.1), (3, 4, 0.5), (1, 4, 0.9), (5, 4, 0.1), (4, 0, 0.25)]


@pytest.mark.parametrize("semiring, edges", [(TROPICAL, TROPICAL_EDGES), (REAL, REAL_EDGES)])
def test_weighted_values_equal_the_rule_engine(semiring, edges):
    plain, PNode = weighted_model(False, semiring, edges)
    bridged, BNode = weighted_model(True, semiring, edges)
    want, got = read_dist(plain, PNode), read_dist(bridged, BNode)
    assert got.keys() == want.keys()
    assert all(got[k] == pytest.approx(want[k], rel=1e-4) for k in want)
    view = "__fivm__node__dist"
    assert vars(bridged)["_fivm_bridge_registered"] == {view}
    assert vars(bridged)["_fivm_weighted_bridge_meta"] == {"edges": [{"fivm_name": view, "weight_col": "w"}]}
    assert vars(bridged)["_fivm_base_rule_reseed_meta"] == {
        "node": [{"fivm_name": view, "pk_col": "id", "filter_literal": 0, "payload": 1.0}]}
    # A later pass syncs back again without registering anything twice.
    bridged.con.execute("UPDATE node SET dist = 99 WHERE id = 6")
    bridged.datalog_dirty = True
    assert read_dist(bridged, BNode) == got
    assert len(vars(bridged)["_fivm_weighted_bridge_meta"]["edges"]) == 1
    assert len(vars(bridged)["_fivm_base_rule_reseed_meta"]["node"]) == 1


def test_an_edge_propagated_into_the_view_reaches_the_column():
    m, Node = weighted_model(True, TROPICAL, TROPICAL_EDGES)
    assert read_dist(m, Node)[4] == 12.0
    m.con.execute("SELECT lumo_fivm_propagate(?, ?, 1, ?, ?)",
                  ["__fivm__node__dist", "edges", ["0", "4", "1.5"], "1.5"]).fetchall()
    m.datalog_dirty = True
    assert read_dist(m, Node)[4] == 2.5


@pytest.mark.parametrize("semiring, constants, view_value, want", [
    (TROPICAL, [0.0], 5.0, 0.0),
    (TROPICAL, [3.0], None, 3.0),
    (TROPICAL, [4.0, 2.5], 3.0, 2.5),
    (REAL, [1.0], 2.5, 3.5),
    (REAL, [1.0], None, 1.0),
    (REAL, [1.0, 0.5], 2.0, 3.5),
])
def test_constant_rules_fold_into_the_column(semiring, constants, view_value, want):
    edges = [] if view_value is None else [(0, 1, view_value if semiring is TROPICAL else view_value / 2.0)]
    start = (0, 0.0 if semiring is TROPICAL else 2.0)
    m, Node = weighted_model(True, semiring, edges, start=start)
    a = Node.ref("a")
    for c in constants:
        m.where(a.id == 1).define(a.dist(c))
    assert read_dist(m, Node)[1] == pytest.approx(want)


def test_a_value_no_longer_derived_ends_null():
    m, Node = weighted_model(True, TROPICAL, [(0, 1, 2.0)])
    assert read_dist(m, Node) == {0: 0.0 + 1.0, 1: 3.0}
    m.con.execute("UPDATE node SET dist = 42 WHERE id = 3")
    m.datalog_dirty = True
    assert 3 not in read_dist(m, Node)


def test_a_base_rule_matching_nothing_is_recorded_without_a_seed():
    m, Node = weighted_model(True, TROPICAL, [(0, 1, 2.0)], start=(99, 0.0))
    assert read_dist(m, Node) == {}
    assert vars(m)["_fivm_base_rule_reseed_meta"]["node"] == [
        {"fivm_name": "__fivm__node__dist", "pk_col": "id", "filter_literal": 99, "payload": 0.0}]


def test_a_repeated_registration_keeps_one_set_of_entries():
    m, Node = weighted_model(True, TROPICAL, TROPICAL_EDGES)
    read_dist(m, Node)
    dist = relation(m, Node, "dist")
    rules = compute_sccs(m.datalog_rules)[1][dist]
    m._evaluating_datalog = True
    try:
        _sync_weighted_property_bridge(m, dist, rules, set())
    finally:
        m._evaluating_datalog = False
    assert len(vars(m)["_fivm_weighted_bridge_meta"]["edges"]) == 1
    assert len(vars(m)["_fivm_base_rule_reseed_meta"]["node"]) == 1
    m.datalog_dirty = True
    assert read_dist(m, Node)[4] == 12.0


def test_weighted_back_fill_skips_rows_without_a_weight():
    m, Node = weighted_model(True, TROPICAL, [(0, 1, 2.0), (1, 2, None)])
    assert read_dist(m, Node) == {0: 1.0, 1: 3.0}
    rows = m.con.execute("SELECT * FROM edges ORDER BY src").fetchall()
    assert rows == [(0, 1, 2.0), (1, 2, None)]


def test_one_write_after_a_read_reaches_the_next_read():
    m, Node = reach_model(True, [(0, 1), (1, 2)], n=4)
    assert read_reach(m, Node) == closure([(0, 1), (1, 2)])
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 3)")
    assert read_reach(m, Node) == closure([(0, 1), (1, 2), (2, 3)])


@pytest.mark.parametrize("shape, table", [("reach", "rel_node_edge_node"), ("reach", "node"), ("dist", "edges")])
@pytest.mark.parametrize("on", ["model", "raw"])
def test_inside_a_transaction_a_temporary_table_shadowing_a_bridged_view_s_table_is_refused(shape, table, on):
    # The views read the stored table; the user's statements read the temporary one, which holds no rows.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if shape == "reach":
            m, Node = reach_model(True, [(0, 1), (1, 2)], n=4)
            read = lambda: read_reach(m, Node)  # noqa: E731
            want = {(0, 1), (0, 2), (1, 2)}
        else:
            m, Node = weighted_model(True, TROPICAL, [(0, 1, 1.0), (1, 2, 2.0)], n=4)
            read = lambda: {(int(i), d) for i, d in m.select(Node.id, Node.dist).to_df().dropna().itertuples(  # noqa
                index=False)}
            want = {(0, 1.0), (1, 2.0), (2, 4.0)}
    assert read() == want
    m.con.execute("BEGIN")
    with contextlib.redirect_stdout(io.StringIO()):  # a refused settle after a statement is reported, not raised
        (m.con if on == "model" else m.con._con).execute(f"CREATE TEMP TABLE {table} AS SELECT * FROM main.{table} "
                                                         "LIMIT 0")
    with pytest.raises(RuntimeError, match=f"rules read '{table}', which is a temporary table of the model's "):
        read()
    m.con.execute("ROLLBACK")
    assert read() == want


def test_a_bridged_relation_over_another_follows_it_in_the_same_pass():
    m, Node = reach_model(True, [(0, 1), (1, 2)], n=6)
    Node.onward = m.Relationship(f"{Node} goes onward to {Node:target}")
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.reach(b)).define(a.onward(b))
    m.where(a.onward(b), b.edge(c)).define(a.onward(c))
    assert {r for r in get_fivm_eligible_relations(m)} == {relation(m, Node, "reach"), relation(m, Node, "onward")}

    def onward():
        df = m.where(a.onward(b)).select(a.id.alias("s"), b.id.alias("t")).to_df()
        return {(int(s), int(t)) for s, t in df.itertuples(index=False)}

    assert onward() == closure([(0, 1), (1, 2)])
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 3)")
    assert onward() == closure([(0, 1), (1, 2), (2, 3)])


def test_a_relation_over_one_the_rule_engine_derives_stays_with_the_engine():
    m, Node = reach_model(True, [(0, 1), (1, 2)], n=5)
    _over_a_derived_relation(m, Node)
    assert read_reach(m, Node) == closure([(0, 1), (1, 2)])
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 3)")
    assert read_reach(m, Node) == closure([(0, 1), (1, 2), (2, 3)])


@pytest.mark.parametrize("semiring, second", [(REAL, 0.5), (TROPICAL, 4.0)])
def test_two_constant_rules_on_one_key_both_reach_the_values_beyond_it(semiring, second):
    got = []
    for bridge in (False, True):
        m, Node = weighted_model(bridge, semiring, [(0, 1, 2.0), (1, 2, 0.5)], start=(0, 1.0))
        a = Node.ref("a")
        m.where(a.id == 0).define(a.dist(second))
        got.append(read_dist(m, Node))
    assert got[1] == pytest.approx(got[0])


@pytest.mark.parametrize("identify_by, keys", [({"name": String}, ["a", "b", "c", "d"]), (None, ["0", "1", "2", "3"]),
                                               ({"name": String}, ["NULL", "None", "null", "x"])])
def test_reachability_over_text_keys_and_over_a_concept_without_identity_fields(identify_by, keys):
    m = Model()
    m.enable_fivm_bridge = True
    Node = m.Concept("Node", identify_by=identify_by) if identify_by else m.Concept("Node")
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    column = "name" if identify_by else "id"
    m.con.executemany(f"INSERT INTO node ({column}) VALUES (?)", [[k] for k in keys])
    edges = [(keys[0], keys[1]), (keys[1], keys[2])]
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", [list(e) for e in edges])
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    assert get_fivm_eligible_relations(m) == {relation(m, Node, "reach")}
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (?, ?)", [keys[2], keys[3]])
    got = m.where(a.reach(b)).select(getattr(a, column).alias("s"), getattr(b, column).alias("t")).to_df()
    assert set(map(tuple, got.itertuples(index=False))) == closure(edges + [(keys[2], keys[3])])


@pytest.mark.parametrize("semiring", [TROPICAL, REAL])
def test_random_weighted_edge_changes_follow_the_rule_engine(semiring):
    # The same writes go to a bridged model and to one whose rules the engine evaluates in full: inserts, deletes and
    # weight updates, in transactions and autocommitted, each stretch followed by a read of both.
    rnd = random.Random(7 if semiring is TROPICAL else 8)
    bridged, BNode = weighted_model(True, semiring, [(0, 1, 0.3)])
    plain, PNode = weighted_model(False, semiring, [(0, 1, 0.3)])
    edges = {(0, 1)}

    def weight():
        return round(rnd.uniform(0.5, 4.0), 2) if semiring is TROPICAL else round(rnd.uniform(0.05, 0.45), 2)

    def write():
        a, b = rnd.randrange(7), rnd.randrange(7)
        roll = rnd.random()
        if (a, b) not in edges and roll < 0.5:
            stmt, args = "INSERT INTO edges VALUES (?, ?, ?)", [a, b, weight()]
            edges.add((a, b))
        elif edges and roll < 0.75:
            a, b = rnd.choice(sorted(edges))
            stmt, args = "DELETE FROM edges WHERE src = ? AND dst = ?", [a, b]
            edges.discard((a, b))
        elif edges:
            a, b = rnd.choice(sorted(edges))
            stmt, args = "UPDATE edges SET w = ? WHERE src = ? AND dst = ?", [weight(), a, b]
        else:
            return
        for m in (bridged, plain):
            m.con.execute(stmt, args)

    def same():
        want, got = read_dist(plain, PNode), read_dist(bridged, BNode)
        assert got.keys() == want.keys()
        # Path sums over cycles are fixpoints that both sides stop within 1e-6 of.
        assert all(got[k] == pytest.approx(want[k], rel=1e-4, abs=1e-5) for k in want), (got, want)

    for _ in range(6):
        for m in (bridged, plain):
            m.con.execute("BEGIN")
        for _ in range(15):
            write()
        for m in (bridged, plain):
            m.con.execute("COMMIT")
        same()
        for _ in range(4):
            write()
            same()
    assert not getattr(bridged, "fivm_propagation_failures", [])


@pytest.mark.parametrize("bridge", [False, True])
def test_weighted_paths_run_only_through_stored_nodes(bridge):
    # 7 is no node: 0 -> 7 -> 3 is no path until 7 is stored; without the seed node nothing is derived.
    m, Node = weighted_model(bridge, TROPICAL, [(0, 7, 1.0), (7, 3, 1.0), (0, 2, 2.0), (2, 3, 5.0)], start=(0, 0.0),
                             n=5)
    steps = [
        (None, {0: 0.0, 2: 2.0, 3: 7.0}),
        ("INSERT INTO node (id) VALUES (7)", {0: 0.0, 2: 2.0, 3: 2.0, 7: 1.0}),
        ("INSERT INTO edges VALUES (3, 8, 1.0)", {0: 0.0, 2: 2.0, 3: 2.0, 7: 1.0}),
        ("DELETE FROM node WHERE id = 7", {0: 0.0, 2: 2.0, 3: 7.0}),
        ("DELETE FROM node WHERE id = 0", {}),
        ("INSERT INTO node (id) VALUES (0), (8)", {0: 0.0, 2: 2.0, 3: 7.0, 8: 8.0}),
    ]
    for statement, want in steps:
        if statement:
            m.con.execute(statement)
        assert read_dist(m, Node) == want, statement


def test_a_reachability_beside_a_weighted_property_of_its_concept_is_not_rebuilt(monkeypatch):
    # The weighted property's values are written back into the node table that the reachability's rules join on its
    # key: that write, and a write of new nodes, leave the reachability's view as it stands.
    from dovra_duckdb.compiler import datalog_fivm_bridge

    registrations = []
    compile_body = datalog_fivm_bridge._compile_rule_body_sql
    monkeypatch.setattr(datalog_fivm_bridge, "_compile_rule_body_sql",
                        lambda rule: registrations.append(rule) or compile_body(rule))
    m, Node = weighted_model(True, TROPICAL, [(0, 1, 1.0), (1, 2, 1.0)], start=(0, 0.0), n=4)
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    edges = {(0, 1), (1, 2)}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for k, (s, t) in enumerate([(2, 3), (3, 4), (4, 5)]):
            if k:
                m.con.execute("INSERT INTO node (id) VALUES (?)", [t])
            m.con.execute("BEGIN")
            m.con.execute("INSERT INTO edges VALUES (?, ?, 1.0)", [s, t])
            edges.add((s, t))
            assert read_reach(m, Node) == closure(edges)
            m.con.execute("COMMIT")
            assert read_dist(m, Node) == {n: float(n) for n in range(t + 1)}
    assert [str(w.message) for w in caught if "F-IVM" in str(w.message)] == []
    assert len(registrations) == 2  # the recursive rule and the base rule, once
    assert not getattr(m, "fivm_propagation_failures", [])


def test_an_edge_written_beside_a_weighted_property_takes_a_few_statements_whatever_the_nodes():
    # The weighted values written back into the node table reach the reachability's view over that table: the
    # statements one edge and its read take do not grow with the number of nodes (chains of four), and the answers
    # stay right.
    counts = []
    for n in (20, 400):
        chains = [(i, i + 1) for i in range(n) if i % 4 != 3]
        m, Node = weighted_model(True, TROPICAL, [(s, t, 1.0) for s, t in chains], start=(0, 0.0), n=n)
        Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
        a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
        m.where(a.edge(b)).define(a.reach(b))
        m.where(a.reach(b), b.edge(c)).define(a.reach(c))
        assert read_dist(m, Node) == {0: 0.0, 1: 1.0, 2: 2.0, 3: 3.0}
        m.con.execute("CALL enable_logging('QueryLog')")
        m.con.execute("INSERT INTO edges VALUES (0, 3, 0.5)")
        assert read_reach(m, Node) == closure(chains + [(0, 3)])
        assert read_dist(m, Node) == {0: 0.0, 1: 1.0, 2: 2.0, 3: 0.5}
        counts.append(m.con.execute("SELECT count(*) FROM duckdb_logs WHERE type = 'QueryLog'").fetchone()[0])
        assert not getattr(m, "fivm_propagation_failures", [])
    assert counts[1] <= counts[0] + 10, counts
