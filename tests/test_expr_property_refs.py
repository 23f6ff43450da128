"""Property references: the attribute protocol, chained navigation, calls and relationship-call endpoints."""

import re

import pytest

import dovra_duckdb
from dovra_duckdb.concept import ConceptReference
from dovra_duckdb.expression import (
    AliasedExpression,
    Expression,
    NegatedExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    _build_concept_ref,
    _get_model,
    _names_this_propertys_own_concept,
    declares_direct_supertype,
)
from dovra_duckdb.relationship import JoinTable
from dovra_duckdb.types import Boolean, Date, Float, Integer, String


@pytest.fixture
def m():
    model = dovra_duckdb.Model()
    Customer = model.Concept("Customer")
    Order = model.Concept("Order")
    model.Property(f"{Customer} has {String:name}")
    model.Property(f"{Customer} has {Boolean:vip}")
    model.Property(f"{Order} has {Integer:amount}")
    model.Property(f"{Order} placed by {Customer:customer}")
    Ticket = model.Concept("Ticket")
    Comment = model.Concept("Comment")
    model.Property(f"{Comment} has {String:author}")
    model.Relationship(f"{Ticket} has comment {Comment}")
    return model


def in_compiler_code(source, **names):
    """Evaluate `source` as code of the compiler package would run it."""
    return eval(source, {"__name__": "dovra_duckdb.compiler.probe", **names})


def test_value_property_reads_are_never_shadowed(m):
    Order = m._concepts["Order"]
    assert Order.amount.name == "amount"
    assert isinstance(Order.amount.alias("a"), AliasedExpression)
    assert repr(Order.amount) == "{Concept:Order}.amount"


def test_name_navigates_to_the_target_concepts_property_in_user_code(m):
    Order = m._concepts["Order"]
    before = m.ref_counter
    navigated = Order.customer.name
    assert isinstance(navigated, PropertyReference)
    assert navigated._name == "name" and navigated.name == "name"
    variable = navigated.concept_ref
    assert isinstance(variable, ConceptReference) and variable._auto_alias is True
    assert str(variable.alias) == f"Customer_{before + 1}"
    assert navigated.relationship_path is Order.customer
    assert in_compiler_code("ref.name", ref=Order.customer) == "customer"


def test_name_without_a_declared_target_property_is_the_stored_name(m):
    Ticket = m._concepts["Ticket"]
    assert Ticket.has_comment.name == "has_comment"


def test_declared_method_names_shadow_from_the_target_or_a_direct_parent(m):
    Base = m.Concept("Base")
    m.Property(f"{Base} has {String:label}")
    Target = m.Concept("Target", extends=[Base])
    m.Property(f"{Target} has {String:opt}")
    Holder = m.Concept("Holder")
    m.Property(f"{Holder} points at {Target:target}")
    ref = Holder.target
    for name in ("label", "opt"):
        shadowed = getattr(ref, name)
        assert isinstance(shadowed, PropertyReference) and shadowed._name == name
        assert in_compiler_code(f"ref.{name}", ref=ref).__func__ is getattr(PropertyReference, name)
    assert ref.ref.__func__ is PropertyReference.ref
    assert ref.isin.__func__ is PropertyReference.isin


def test_navigation_variables_and_traversal_targets(m):
    Ticket, Comment = m._concepts["Ticket"], m._concepts["Comment"]
    first, second = Ticket.has_comment.author, Ticket.has_comment.author
    assert first.concept_ref is not second.concept_ref
    n1 = int(str(first.concept_ref.alias).rsplit("_", 1)[1])
    n2 = int(str(second.concept_ref.alias).rsplit("_", 1)[1])
    assert n2 == n1 + 1
    c = Comment.ref("c")
    call = Ticket.has_comment(c)
    assert isinstance(call, PropertyReferenceCall) and call.target is c
    bound = Ticket.has_comment.author
    assert bound.concept_ref is c and c.relationship_path is Ticket.has_comment
    Ticket._traversed_targets["has_comment"] = (c, 3)
    assert Ticket.has_comment.author.concept_ref is c
    Ticket._traversed_targets["has_comment"] = None
    Ticket.has_comment.active_target = None
    assert Ticket.has_comment.author.concept_ref is not c


def test_fallback_attributes(m):
    Order, Customer, Ticket = m._concepts["Order"], m._concepts["Customer"], m._concepts["Ticket"]
    assert Ticket.has_comment.table_name == Ticket.has_comment.prop_obj.table_name
    assert getattr(Order.amount, "relationship_path", None) is None
    with pytest.raises(AttributeError, match="PropertyReference has no attribute 'relationship_path'"):
        Order.amount.relationship_path
    with pytest.raises(AttributeError, match="PropertyReference 'amount' has no attribute 'nope'"):
        Order.amount.nope
    with pytest.raises(AttributeError, match="Customer has no property .nope."):
        Order.customer.nope
    m.Property(f"{Customer} has {Float:predictions_probs}")
    predictions = PropertyReference(Customer, "predictions", Customer.properties["name"])
    probs = predictions.probs
    assert probs._name == "probs" and probs.prop_obj is Customer.properties["predictions_probs"]
    assert probs.concept_ref is Customer


def test_semiring_assignment_reaches_the_relation(m):
    Order = m._concepts["Order"]
    ref = Order.customer
    ref.semiring = "tropical"
    assert ref.prop_obj.semiring == "tropical" and ref.semiring == "tropical"
    ref.other = 1
    assert not hasattr(ref.prop_obj, "other")


def test_ref_makes_a_variable_of_the_target(m):
    Order = m._concepts["Order"]
    c = Order.customer.ref("c")
    assert isinstance(c, ConceptReference) and str(c.alias) == "c" and c.concept is m._concepts["Customer"]
    assert c.relationship_path is Order.customer
    assert getattr(Order.customer.ref(None), "_auto_alias", False) is True
    with pytest.raises(TypeError):
        Order.customer.ref()
    with pytest.raises(ValueError, match=re.escape("Target concept 'None' not found for property reference path")):
        Order.amount.ref("a")


def test_supertype_and_model_lookups(m):
    Grand = m.Concept("G")
    Parent = m.Concept("P", extends=[Grand])
    Child = m.Concept("C", extends=[Parent])
    Other = m.Concept("O")
    assert declares_direct_supertype(Child, Parent) is True
    assert declares_direct_supertype(Child, Grand) is False
    assert declares_direct_supertype(Other, Parent) is False
    assert declares_direct_supertype(Child, Other) is False
    assert _get_model(Child) is m and _get_model(Child.ref("x")) is m and _get_model(object()) is None
    fresh = _build_concept_ref(Other)
    assert str(fresh.alias) == f"O_{m.ref_counter}" and fresh._auto_alias is True


def test_boolean_property_references_negate(m):
    Customer, Order = m._concepts["Customer"], m._concepts["Order"]
    assert isinstance(~Customer.vip, NegatedExpression)
    assert isinstance(~Customer, NegatedExpression)
    assert isinstance(~Customer.ref("c"), NegatedExpression)
    high = m.Relationship(f"{Customer} is high value")
    assert isinstance(~RelationshipCall(high, (Customer.ref("c"),)), NegatedExpression)
    assert isinstance(~Order.customer(Customer), NegatedExpression)
    with pytest.raises(TypeError, match="~ binds tighter"):
        ~Order.amount


def test_library_comparison_with_a_member_object(m):
    Order = m._concepts["Order"]
    member = Order.customer.prop_obj
    assert isinstance(Order.amount == member, Expression)
    assert in_compiler_code("a == b", a=Order.amount, b=member) is False
    assert in_compiler_code("a != b", a=Order.amount, b=member) is True


# ----- calls --------------------------------------------------------------------------------------------


@pytest.fixture
def shapes(m):
    A, B = m.Concept("A"), m.Concept("B")
    Sub = m.Concept("SubCustomer", extends=[m._concepts["Customer"]])
    SubSub = m.Concept("SubSubCustomer", extends=[Sub])
    Item = m.Concept("Item")
    m.Property(f"{A} links {B} with weight {Float:w}", mapped_to=JoinTable("w_bridge", "source_id", "target_id"))
    m.Property(f"{A} rates {B} on {Integer:day} at {Integer:hour} with {Float:rate}",
               mapped_to=JoinTable("rate_bridge", "source_id", "target_id", index_keys=["day", "hour"]))
    m.Relationship(f"{m._concepts['Customer']} is high value")
    m.Relationship(f"{A} flows to {B} with {Float:amount}")
    m.Relationship(f"{Item} has tag {Date:d} {String:t}")
    m.Property(f"{m._concepts['Customer']} has {Integer:p}")
    return dict(A=A, B=B, Sub=Sub, SubSub=SubSub, Item=Item, **{k: m._concepts[k] for k in ("Customer", "Order")})


def test_call_without_arguments_records_nothing(m, shapes):
    Order = shapes["Order"]
    call = Order.customer()
    assert isinstance(call, PropertyReferenceCall) and call.target is True
    assert "customer" not in (getattr(Order, "_traversed_targets", None) or {})


def test_traversal_call_records_its_target(shapes):
    Order, Customer = shapes["Order"], shapes["Customer"]
    ref = Order.customer
    call = ref(Customer)
    assert isinstance(call, PropertyReferenceCall) and call.prop_ref is ref and call.target is Customer
    assert Order._traversed_targets["customer"] is Customer and ref.active_target is Customer


def _args_of(node):
    return tuple(node.args) if isinstance(node, RelationshipCall) else node.target


@pytest.mark.parametrize(
    "case, expected_type, expected",
    [
        ("Order.customer(o, c)", RelationshipCall, ("o", "c")),
        ("Order.customer(o, c, x)", RelationshipCall, ("o", "c", "x")),
        ("Customer.is_high_value(c)", RelationshipCall, ("c",)),
        ("Customer.is_high_value(subsub)", RelationshipCall, ("subsub",)),
        ("Customer.is_high_value(a)", PropertyReferenceCall, "a"),
        ("Customer.p(c, 5)", PropertyReferenceCall, 5),
        ("Customer.p(sub, 5)", PropertyReferenceCall, 5),
        ("Customer.p(a, 5)", PropertyReferenceCall, ("a", 5)),
        ("A.w(a, b, 2.0)", PropertyReferenceCall, ("b", 2.0)),
        ("a.w(b, 2.0)", PropertyReferenceCall, ("b", 2.0)),
        ("A.rate(a, b, 1, 2, 9.5)", PropertyReferenceCall, ("b", 9.5, 1, 2)),
        ("a.rate(b, 1, 2, 9.5)", PropertyReferenceCall, ("b", 9.5, 1, 2)),
        ("a.rate(b, c, 2, 9.5)", RelationshipCall, ("b", "c", 2, 9.5)),
        ("a.amount_flow(b, 3.0)", RelationshipCall, ("a", "b", 3.0)),
        ("A.amount_flow(a, b, 3.0)", RelationshipCall, ("a", "b", 3.0)),
        ("Item.t(i, d, 't')", RelationshipCall, ("i", "d", "t")),
        ("i.t(d, 't')", RelationshipCall, ("i", "d", "t")),
    ],
    ids=lambda v: v if isinstance(v, str) and "(" in v else None,
)
def test_call_rules(m, shapes, case, expected_type, expected):
    A, B, Customer, Item = shapes["A"], shapes["B"], shapes["Customer"], shapes["Item"]
    env = dict(
        Order=shapes["Order"], Customer=Customer, A=A, Item=Item,
        o=shapes["Order"].ref("o"), c=Customer.ref("c"), x=Float.ref("x"), a=A.ref("a"), b=B.ref("b"),
        sub=shapes["Sub"].ref("sub"), subsub=shapes["SubSub"].ref("subsub"), i=Item.ref("i"), d=Date.ref("d"),
    )
    flows = [k for k in A.properties if k.startswith("flows_to")][0]
    node = eval(case.replace("amount_flow", flows), env)
    assert type(node) is expected_type
    want = expected if isinstance(expected, tuple) else (expected,)
    want = tuple(env.get(v, v) if isinstance(v, str) else v for v in want)
    got = _args_of(node)
    got = got if isinstance(got, tuple) else (got,)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g is w if hasattr(w, "__dict__") else g == w
    if case.startswith(("A.w(", "A.rate(")):
        assert node.prop_ref.concept_ref is env["a"] and node.prop_ref._name in ("w", "rate")


@pytest.mark.parametrize(
    "case, message",
    [
        ("A.w(a, b)", "is a weighted-binary relationship (2 concepts + 1 value)"),
        ("A.w(a, x, 2.0)", "the second argument of a 3-argument call is its TARGET CONCEPT"),
        ("A.w(a, b, 1, 2.0)", "Property 'w' is a weighted-binary property (2 concepts + 1 value)"),
        ("a.rate(b, 9.5)", "'rate' is a weighted-binary relation indexed by day, hour, so it takes 5 arguments "
                           "called directly (source, target, 2 index value(s), value) or 4 called on an instance "
                           "(target, 2 index value(s), value); 2 were given."),
        ("A.rate(a, b, 1, 2, 3, 9.5)", "Property 'rate' is a weighted-binary relation indexed by day, hour"),
        ("i.t('t')",
         "'t' is indexed by d, so the dotted form takes 2 arguments (1 index value(s), value); 1 was given."),
        ("i.t(d, 't', 'u')", "'t' is indexed by d, so it takes 3 arguments called directly (source, 1 index value(s), "
                             "value) or 2 called on an instance (1 index value(s), value); 3 were given."),
        ("i.t(d, c)", "'t' is indexed by d, so it takes 3 arguments"),
        ("Order.customer(target=c)", "unexpected keyword argument"),
    ],
    ids=["omits-value", "index-role-in-target", "extra-args", "indexed-wrong-count", "indexed-too-many",
         "index-one-arg", "index-three-args", "index-concept-arg", "keyword"],
)
def test_call_refusals(m, shapes, case, message):
    A, B, Customer, Item = shapes["A"], shapes["B"], shapes["Customer"], shapes["Item"]
    env = dict(Order=shapes["Order"], A=A, a=A.ref("a"), b=B.ref("b"), x=Float.ref("x"), i=Item.ref("i"),
               d=Date.ref("d"), c=Customer.ref("c"))
    with pytest.raises(TypeError, match=re.escape(message)):
        eval(case, env)


def test_own_concept_test_edge_cases(m, shapes):
    Customer = shapes["Customer"]
    ref = Customer.p
    assert _names_this_propertys_own_concept(ref, Customer) is True
    assert _names_this_propertys_own_concept(ref, 5) is False
    assert _names_this_propertys_own_concept(PropertyReference(None, "p", ref.prop_obj), Customer) is False
    Loop1 = m.Concept("Loop1")
    Loop2 = m.Concept("Loop2", extends=[Loop1])
    Loop1.extends.append(Loop2)
    assert _names_this_propertys_own_concept(ref, Loop2) is False


# ----- relationship calls ---------------------------------------------------------------------------------


def test_relationship_call_normalises_navigated_endpoints(m):
    Order, Customer = m._concepts["Order"], m._concepts["Customer"]
    knows = m.Relationship(f"{Customer} knows {Customer}")
    o = Order.ref("o")
    call = RelationshipCall(knows, (Customer.ref("k"), o.customer))
    again = RelationshipCall(knows, (Customer.ref("k"), o.customer))
    assert isinstance(call.args, list)
    endpoint = call.args[1]
    assert isinstance(endpoint, ConceptReference) and str(endpoint.alias) == "__nav_o_customer"
    assert endpoint.relationship_path._name == "customer"
    assert str(again.args[1].alias) == str(endpoint.alias)
    assert call.optional() is call and call.is_optional is True and call.optional().is_optional is True
    assert repr(RelationshipCall(knows, (o,))) == "knows(o)"


def test_relationship_call_keeps_what_it_cannot_normalise(m):
    Order, Customer = m._concepts["Order"], m._concepts["Customer"]
    knows = m.Relationship(f"{Customer} knows {Customer}")
    o = Order.ref("o")
    third = (Customer.ref("k"), Customer.ref("j"), o.customer)
    assert RelationshipCall(knows, third).args[2] is third[2]
    value_nav = (o.amount, Customer.ref("j"))
    assert RelationshipCall(knows, value_nav).args[0] is value_nav[0]
    high = m.Relationship(f"{Customer} is high value")
    args = (o.customer,)
    assert RelationshipCall(high, args).args is args
    broken = PropertyReference(o, "customer", type("Member", (), {"is_concept_to_concept": True,
                                                                  "target_concept_name": "Missing"})())
    args = (broken, Customer.ref("j"))
    assert RelationshipCall(knows, args).args is args


def test_relationship_call_through_a_concept_uses_a_stable_alias(m):
    Order, Customer = m._concepts["Order"], m._concepts["Customer"]
    knows = m.Relationship(f"{Customer} knows {Customer}")
    first = RelationshipCall(knows, (Customer.ref("k"), Order.customer)).args[1]
    second = RelationshipCall(knows, (Customer.ref("k"), Order.customer)).args[1]
    assert isinstance(first, ConceptReference) and str(first.alias) == str(second.alias)
    assert str(first.alias) == "__nav_" + Order.table_name + "_customer"
