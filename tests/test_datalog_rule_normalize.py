"""Normalising a rule's working copy before registration: value-variable unification and head-lookup hoisting,
on the real expression nodes, and the rule texts that the registration sends to the extension."""
import urllib.parse

import pytest

from dovra_duckdb import Float, Integer, Model, String, not_
from dovra_duckdb.compiler.datalog_rule_normalize import hoist_consequence_lookups, unify_rule_primitives
from dovra_duckdb.compiler.datalog_semiring import SPANNING
from dovra_duckdb.expression import (
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
)
from dovra_duckdb.query import Query
from dovra_duckdb.std.aggregates import SortKey, exists, rank
from dovra_duckdb.types import PrimitiveReference


@pytest.fixture(scope="module")
def world():
    m = Model()
    P = m.Concept("Person", identify_by={"name": String})
    P.age = m.Property(f"{P} has {Integer:age}")
    P.score = m.Property(f"{P} has {Integer:score}")
    P.next_age = m.Property(f"{P} has {Integer:next_age}")
    P.friend = m.Relationship(f"{P} has friend {P:other}")
    return m, P


def _unify(m, filters, heads):
    q = Query(m, list(filters))
    return q, unify_rule_primitives(q, list(heads))


def _is_copy_of(node, original):
    return type(node) is PropertyReference and node is not original and node.concept_ref is original.concept_ref \
        and node.name == original.name and node.prop_obj is original.prop_obj


# --- value variables ------------------------------------------------------------------------------------------------

def test_a_body_without_bindings_leaves_both_lists(world):
    m, P = world
    p, v = P.ref("p"), Integer.ref("v")
    heads = [p.next_age(v)]
    q = Query(m, [p.age > 3, v == Integer.ref("w")])
    filters = q.filters
    assert unify_rule_primitives(q, heads) is heads
    assert q.filters is filters and heads[0].target is v


# Each case: the body filters, built from (p, v, w), then what stands in the head `p.next_age(v)` after
# unification: the property that it now reads ("age", "score"), a literal, the text of an expression, or the
# name of a variable left in place.
CASES = {
    "equality binds, either side": (lambda p, v, w: [p.age == v], "age"),
    "a call binds its target": (lambda p, v, w: [p.age(v)], "age"),
    "a literal binds": (lambda p, v, w: [v == 5], 5),
    "two variables bind neither": (lambda p, v, w: [v == w], "v"),
    "the later filter wins": (lambda p, v, w: [v == p.age, p.score(v)], "score"),
    "right after left in one filter": (lambda p, v, w: [(v == p.age) & (p.score == v)], "score"),
    "a conjunction is looked into": (lambda p, v, w: [(p.age > 1) & (v == p.score)], "score"),
    "a disjunction binds nothing": (lambda p, v, w: [(v == p.age) | (v == p.score)], "v"),
    "a negation binds nothing": (lambda p, v, w: [p.age(v), not_(v == p.score)], "age"),
    "a wrapper is looked into": (lambda p, v, w: [PresenceExpression(v == p.age)], "age"),
    "not inside an equality's operand": (lambda p, v, w: [(v == p.age) == True], "v"),  # noqa: E712
    "a chain of bindings": (lambda p, v, w: [v == w + 1, w == p.age], "(p.age + 1)"),
    "a chain, bound the other way": (lambda p, v, w: [w == p.age, v == w + 1], "(p.age + 1)"),
    "a cycle stops": (lambda p, v, w: [v == w + 1, w == v - 1], "cycle"),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_bindings_reach_the_head(world, case):
    m, P = world
    body, expected = CASES[case]
    p, v, w = P.ref("p"), Integer.ref("v"), Integer.ref("w")
    filters = body(p, v, w)
    query, heads = _unify(m, filters, [p.next_age(v)])
    assert len(query.filters) == len(filters)
    got = heads[0].target
    if expected in ("age", "score"):
        assert type(got) is PropertyReference and got.name == expected and got.concept_ref is p
    elif expected in ("v", "w"):
        assert type(got) is PrimitiveReference and got.var_name == expected
    elif expected == "cycle":
        assert "Primitive:Integer:v" in str(got)
    elif isinstance(expected, str):
        assert str(got) == expected
    else:
        assert got == expected


def test_each_occurrence_gets_its_own_copy_and_the_binding_filter_stays(world):
    m, P = world
    p, v = P.ref("p"), Integer.ref("v")
    age = p.age
    path = P.ref("x").friend
    age.relationship_path = path
    binding = v == age
    query, heads = _unify(m, [binding], [p.next_age(v + v)])
    left, right = heads[0].target.left, heads[0].target.right
    assert _is_copy_of(left, age) and _is_copy_of(right, age) and left is not right
    assert left.relationship_path is path and right.relationship_path is path
    # The filter is the same node, now the equality of a copy of the operand with the operand itself.
    assert query.filters[0] is binding and _is_copy_of(binding.left, age) and binding.right is age


def test_a_call_binds_through_its_own_operand(world):
    m, P = world
    p, v = P.ref("p"), Integer.ref("v")
    call = p.age(v)
    query, heads = _unify(m, [call], [p.next_age(v)])
    assert query.filters[0] is call and _is_copy_of(call.target, call.prop_ref)
    assert _is_copy_of(heads[0].target, call.prop_ref)


def test_a_call_through_a_relationship_between_concepts_binds_nothing(world):
    m, P = world
    p, v = P.ref("p"), String.ref("v")
    call = PropertyReferenceCall(PropertyReference(p, "friend", P.properties["friend"]), v)
    heads = [p.next_age(v)]
    assert unify_rule_primitives(Query(m, [call]), heads) is heads


def test_the_copy_takes_the_reference_path_when_the_property_has_none(world):
    m, P = world
    p, v = P.ref("p"), Integer.ref("v")
    path = P.ref("x").friend
    p.relationship_path = path
    _, heads = _unify(m, [v == p.age], [p.next_age(v)])
    assert heads[0].target.relationship_path is path


def test_entity_creations_windows_and_subclasses(world):
    m, P = world
    p, v = P.ref("p"), Integer.ref("v")
    creation = P.new(name=p.name, age=v)
    key = SortKey(v, "DESC")
    window = rank(key, v).per(v)
    grouping = window.grouping
    probe = exists(p.age)  # a subclass of the two-operand node: looked into, never copied
    query, heads = _unify(m, [v == p.age, probe], [creation, window, FunctionCallExpression("abs", [[v], v])])
    assert heads[0] is creation and _is_copy_of(creation._properties["age"], p.age)
    assert list(creation._properties) == ["name", "age"]
    assert heads[1].sort_keys[0] is key and _is_copy_of(key.expr, p.age) and _is_copy_of(heads[1].sort_keys[1], p.age)
    assert heads[1].grouping is not grouping and _is_copy_of(heads[1].grouping[0], p.age)
    args = heads[2].args
    assert _is_copy_of(args[0][0], p.age) and _is_copy_of(args[1], p.age)
    assert query.filters[1] is probe


def test_lookup_values_are_substituted_too(world):
    m, P = world
    p, v = P.ref("p"), Integer.ref("v")
    target = P.lookup(age=v, name="ann")
    shared = target.lookup_fields
    _, heads = _unify(m, [p.age(v)], [p.friend(target), P.lookup(score=v).next_age(1)])
    assert _is_copy_of(target.lookup_fields["age"], p.age) and target.lookup_fields["name"] == "ann"
    assert shared["age"] is v  # the stored rule's mapping is not written
    assert _is_copy_of(heads[1].prop_ref.concept_ref.lookup_fields["score"], p.age)


# --- head lookups ---------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("node", [None, 5, "text"])
def test_hoisting_nothing(node):
    body = ["kept"]
    hoist_consequence_lookups(node, body)
    assert body == ["kept"]


def test_hoisted_conditions_come_in_order_on_the_same_reference(world):
    m, P = world
    p = P.ref("p")
    ann = P.lookup(age=1, nickname=2)
    shared = ann.lookup_fields
    head = ann.friend(p)
    body = ["kept"]
    hoist_consequence_lookups(head, body)
    assert body[0] == "kept" and len(body) == 3
    for f, name, value in zip(body[1:], ["age", "nickname"], [1, 2]):
        assert type(f) is Expression and f.op == "=" and f.right == value
        assert f.left.concept_ref is ann and vars(f.left)["name"] == name
    assert body[1].left.prop_obj is P.properties["age"] and body[2].left.prop_obj is None
    assert ann.lookup_fields == {} and shared == {"age": 1, "nickname": 2} and head.prop_ref.concept_ref is ann


def test_hoisting_visits_each_reference_once_and_stops_below_it(world):
    m, P = world
    inner = P.lookup(name="bob")
    ann = P.lookup(name="ann", other=inner)
    head = PropertyReferenceCall(ann.next_age, ann.age + ann.score)
    body = []
    hoist_consequence_lookups(head, body)
    assert [vars(f.left)["name"] for f in body] == ["name", "other"]
    assert body[0].right == "ann" and body[1].right is inner
    assert inner.lookup_fields == {"name": "bob"}


def test_hoisting_reaches_calls_lists_and_negations_but_not_tuples(world):
    m, P = world
    a, b, c, d = (P.lookup(name=n) for n in "abcd")
    head = FunctionCallExpression("f", [[a, [b]], NegatedExpression(c.age > 1)])
    tuple_call = PropertyReferenceCall(P.ref("p").friend, (d,))
    body = []
    hoist_consequence_lookups(head, body)
    hoist_consequence_lookups(tuple_call, body)
    assert [f.right for f in body] == ["a", "c"]
    assert b.lookup_fields == {"name": "b"} and d.lookup_fields == {"name": "d"}


def test_a_primitive_lookup_value_reaches_the_filter_unchanged(world):
    m, P = world
    v = Integer.ref("v")
    body = []
    hoist_consequence_lookups(P.lookup(age=v).next_age(1), body)
    assert body[0].right is v


# --- the registered rule texts --------------------------------------------------------------------------------------

def _registered(m, monkeypatch):
    """Run one catalog pass and return the (name, text) pairs that it registered."""
    from dovra_duckdb.compiler.catalog_sync import sync_catalog_to_cpp

    sent = []
    execute = m.con.execute

    def spy(sql, *params):
        if "lumo_register_datalog_rule" in sql:
            # One statement registers the rules of a pass together, as (name, text) rows.
            flat = list(params[0])
            sent.extend(zip(flat[0::2], flat[1::2]))
        return execute(sql, *params)

    with monkeypatch.context() as patch:
        patch.setattr(m.con, "execute", spy)
        sync_catalog_to_cpp(m, force=True)
    return sent


def test_rule_texts_carry_hoisted_lookups_and_semirings(capsys, monkeypatch):
    m = Model()
    P = m.Concept("Person", identify_by={"name": String})
    P.age = m.Property(f"{P} has {Integer:age}")
    P.wide = m.Property(f"{P} has {Float:wide}")
    P.friend = m.Relationship(f"{P} has friend {P:other}")
    P.properties["wide"].semiring = SPANNING
    p = P.ref("p")
    m.where(p.age > 30).define(p.friend(P.lookup(name="ann")))
    m.where(p.age > 40).define(p.wide(p.age))

    class Odd:
        add_op = 5  # not text: this rule cannot be written, the others still are

    P.bad = m.Property(f"{P} has {Float:bad}")
    P.properties["bad"].semiring = Odd()
    m.where(p.age > 50).define(p.bad(1.0))
    bad_rule = m.datalog_rules[-1]
    m.flush_and_evaluate(on_error="collect")
    capsys.readouterr()
    sent = _registered(m, monkeypatch)
    names = [f"rule_{id(r)}" for r in m.datalog_rules[:2]]
    texts = dict(sent)  # the registration's own statements may settle the rules, and so register them again
    assert set(texts) == set(names)
    lookup_text = urllib.parse.unquote(texts[names[0]])
    assert lookup_text.startswith(f"[22,{names[0]},,[14,friend,p,[5,,Person_")
    assert "[2,=,,[1,name,Person_" in lookup_text and "[5,,'ann']" in lookup_text
    assert texts[names[1]].endswith("[24,spanning,MAX,[6,LEAST,weight][5,zero_literal,%27-Infinity%27%3A%3ADOUBLE]"
                                    "[5,p_stable,1][5,absorptive,1]]]")
    out = capsys.readouterr().out
    assert f"WARNING: failed to register datalog rule {bad_rule}: lumo: a semiring field must be text" in out
    deps = {name: (writes, reads) for name, writes, reads in
            m.con.execute("SELECT rule_name, writes, reads FROM lumo_datalog_dependencies()").fetchall()}
    assert set(deps) == set(names)


def test_hoisting_reaches_the_fields_of_a_created_entity(world):
    m, P = world
    ann = P.lookup(name="ann")
    body = []
    hoist_consequence_lookups(P.new(name="x", other=ann), body)
    assert len(body) == 1 and body[0].left.concept_ref is ann and body[0].right == "ann"
    assert ann.lookup_fields == {}


def test_a_member_named_like_a_child_field_does_not_derail_the_registration(capsys):
    m = Model()
    P = m.Concept("Person", identify_by={"name": String})
    P.age = m.Property(f"{P} has {Integer:age}")
    P.mentor = m.Property(f"{P} has mentor {P}")
    P.children = m.Relationship(f"{P} has child {P:kid}")
    P.buddy = m.Relationship(f"{P} has buddy {P:other}")
    p = P.ref("p")
    m.where(p.age > 35).define(p.buddy(p.mentor))
    m.flush_and_evaluate()
    assert "WARNING" not in capsys.readouterr().out
    names = {row[0] for row in m.con.execute("SELECT rule_name FROM lumo_datalog_dependencies()").fetchall()}
    assert names == {f"rule_{id(m.datalog_rules[0])}"}


@pytest.mark.parametrize("role", ["target", "left", "args", "children", "prop_ref", "concept_ref"])
def test_a_rule_over_a_concept_with_a_role_named_like_a_child_field(role):
    # The concept itself stands in the rule; its members are no operands of the rule's expressions.
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.link = m.Relationship(f"{Node} links to {Node:{role}}")
    Node.hub = m.Property(f"{Node} is a hub {Integer:hub}")
    m.where(Node.id == 3).define(Node.hub(1))
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(5)")
    assert m.con.execute("SELECT id FROM node WHERE hub = 1").fetchall() == [(3,)]
