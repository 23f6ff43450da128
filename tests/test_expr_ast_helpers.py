"""AST helpers: aliases, table sources, key columns, canonical text, definition binding and the tree walkers."""

import pytest

from dovra_duckdb.aggregate_expression import AggregateExpression
from dovra_duckdb.compiler.utils import (
    AliasWrapper,
    bind_definition,
    extract_variables,
    get_alias,
    get_canonical_str,
    get_pk_column,
    get_projection_columns,
    get_table_name_with_alias,
    is_aggregate_or_window_shaped,
    is_constant_val,
)
from dovra_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    RelationshipCall,
)
import dovra_duckdb
from dovra_duckdb import union_query as union_module
from dovra_duckdb import wrapper as wrapper_module
from dovra_duckdb.parameter import Parameter
from dovra_duckdb.std import aggregates
from dovra_duckdb.std.aggregates import desc, rank
from dovra_duckdb.types import Float, Integer, String


class _Ordered(list):
    """An insertion-ordered container that keeps repeats, so the tests see every add."""

    add = list.append


@pytest.fixture
def m():
    model = dovra_duckdb.Model()
    Person = model.Concept("Person")
    model.Property(f"{Person} has {String:name}")
    model.Property(f"{Person} has {Integer:age}")
    model.Relationship(f"{Person} is friend of {Person:friend}")
    Account = model.Concept("Account", identify_by={"email": String})
    model.Property(f"{Account} has {String:email}", column_name="email_addr")
    Pair = model.Concept("Pair", identify_by={"a": String, "b": String})
    model.Property(f"{Pair} has {String:a}")
    model.Property(f"{Pair} has {String:b}")
    model.Property(f"{Person} owns {Account:account}")
    Coded = model.Concept("Coded", identify_by={"code": String})
    model.Property(f"{Coded} has {String:code}")
    model.Property(f"{Person} badge {Coded:badge}")
    Plain = model.Concept("Plain", identify_by={"code": String})
    Plain.properties.pop("code", None)
    return model


def test_aggregate_or_window_shape():
    x = Float.ref("x")
    count = AggregateExpression("COUNT", x)
    assert is_aggregate_or_window_shaped(count) is True
    assert is_aggregate_or_window_shaped(AggregateExpression("", x)) is False
    assert is_aggregate_or_window_shaped(AggregateExpression("", count)) is True
    assert is_aggregate_or_window_shaped(AggregateExpression("", None)) is False
    assert is_aggregate_or_window_shaped(x + 1) is False


def test_alias_wrapper():
    a, b = AliasWrapper("rel_p_f_p", "f1"), AliasWrapper("rel_p_f_p", "f1")
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert repr(a) == "rel_p_f_p AS f1" and (a == "rel_p_f_p AS f1") is False
    assert a != AliasWrapper("rel_p_f_p", "f2")
    assert get_alias(a) == "rel_p_f_p" and get_table_name_with_alias(a) == "rel_p_f_p AS f1"


def test_aliases_and_table_sources(m):
    Person = m._concepts["Person"]
    p = Person.ref("p")
    assert get_alias(Person) == "person" and get_alias(p) == "p"
    assert get_alias(Float.ref("v")) == "v" and get_alias(5) == "5"
    assert get_table_name_with_alias(p) == "person AS p" and get_table_name_with_alias(Person) == "person"


@pytest.mark.parametrize(
    "target, expected",
    [
        (lambda m: m._concepts["Person"], "id"),
        (lambda m: m._concepts["Pair"], "id"),
        (lambda m: m._concepts["Account"], "email_addr"),
        (lambda m: m._concepts["Account"].ref("a"), "email_addr"),
        (lambda m: m._concepts["Plain"], "code"),
        (lambda m: m._concepts["Person"].badge, "code"),
        (lambda m: m._concepts["Person"].ref("p").account, "email_addr"),
        (lambda m: m._concepts["Account"].email, "email_addr"),
        (lambda m: m._concepts["Person"].age, "id"),
    ],
    ids=["no-identity", "composite", "single-key-column", "reference", "key-without-property",
         "concept-valued-target", "through-reference", "value-property-own-concept", "value-property-plain"],
)
def test_pk_column(m, target, expected):
    assert get_pk_column(target(m)) == expected


def test_canonical_text(m):
    p = m._concepts["Person"].ref("p")
    number, text = p.age > 30, p.age > "30"
    assert get_canonical_str(number) == "(p.age > 30)" and get_canonical_str(text) == "(p.age > '30')"
    assert get_canonical_str(p.age > 30) == get_canonical_str(number)
    both = (p.age > 30) & (p.name == "Ann")
    assert get_canonical_str(both) == "((p.age > 30) & (p.name = 'Ann'))"
    assert get_canonical_str(m._concepts["Person"]) == "person" and get_canonical_str(True) == "True"
    assert get_canonical_str(p.name.as_bool()) == str(p.name.as_bool())


@pytest.mark.parametrize("value, expected", [(1, True), (1.5, True), ("a", True), (False, True), (None, False),
                                             (Float.ref("x"), False)],
                         ids=["int", "float", "str", "bool", "none", "node"])
def test_constant_values(value, expected):
    assert is_constant_val(value) is expected


def test_bind_definition(m):
    Person, Account = m._concepts["Person"], m._concepts["Account"]
    p = Person.ref("p")
    definition = (Person.age > 1) & (Person.name == "x")
    bound = bind_definition(definition, p)
    assert type(bound) is Expression and bound.op == "&" and bound is not definition
    assert bound.left.left.concept_ref is p and bound.right.left.concept_ref is p
    assert bound.left.left._name == "age" and bound.left.right == 1
    other = Account.email
    assert bind_definition(other, p) is other
    assert bind_definition(7, p) == 7
    assert bind_definition(Person.age, p).concept_ref is p


def test_extract_variables_order_and_sharing(m):
    Person = m._concepts["Person"]
    p, q = Person.ref("p"), Person.ref("q")
    found = _Ordered()
    extract_variables(p.age > q.age, found)
    assert found == [p, q]
    found = _Ordered()
    extract_variables(q.age > p.age, found)
    assert found == [q, p]
    found = _Ordered()
    extract_variables((p.age > 1) & (p.name == "a") & (p.age < 9), found)
    assert found == [p]
    for value in (None, 5, Parameter("k"), Float.ref("v")):
        found = _Ordered()
        extract_variables(value, found)
        assert found == []


def test_extract_variables_through_paths_and_computed_properties(m):
    Person = m._concepts["Person"]
    p = Person.ref("p")
    friend = p.friend.ref("f")
    found = _Ordered()
    extract_variables(friend, found)
    assert found == [p, friend]
    computed = m.Property(f"{Person} has {Integer:double_age}")
    computed.definition = Person.age * 2
    found = _Ordered()
    extract_variables(p.double_age > 3, found)
    assert found == [p]


def test_extract_variables_over_node_kinds(m):
    Person, Account = m._concepts["Person"], m._concepts["Account"]
    p, a, r, s = Person.ref("p"), Account.ref("a"), Person.ref("r"), Account.ref("s")
    knows = Person.properties["friend"]
    agg = AggregateExpression("COUNT", p).per(r).where(s.email == "x")
    cases = [
        (agg, [p, r, s]),
        (AliasedExpression(p.age, "x"), [p]),
        (PresenceExpression(a.email), [a]),
        (DistinctExpression((p.age, a.email)), [p, a]),
        (NegatedExpression(a.email == "x"), [a]),
        (FunctionCallExpression("f", [[p.age, a.email], r.age]), [p, a, r]),
        (RelationshipCall(knows, (p, r)), [p, r]),
        (p.account(a), [p, a]),
    ]
    for expr, expected in cases:
        found = _Ordered()
        extract_variables(expr, found)
        assert found == expected, repr(expr)


def test_extract_variables_walks_long_conjunctions(m):
    p = m._concepts["Person"].ref("p")
    expr = p.age > 0
    for i in range(3000):
        expr = expr & (p.age > i)
    found = set()
    extract_variables(expr, found)
    assert found == {p}


def test_projection_columns(m):
    Person = m._concepts["Person"]
    p, q = Person.ref("p"), Person.ref("q")

    class Projections:
        def __init__(self, *items):
            self.projections = list(items)

    count = AggregateExpression("COUNT", p)
    assert get_projection_columns(Projections(p.name, q.name)) == ["p_name", "q_name"]
    assert get_projection_columns(Projections(p.name, p.age)) == ["name", "age"]
    # The names the compiled query gives its columns: a concept is its key, a value variable its own name.
    assert get_projection_columns(Projections(Person)) == ["id"]
    assert get_projection_columns(Projections(p, q)) == ["p_id", "q_id"]
    assert get_projection_columns(Projections(count.alias("total"), count, p.age > 1)) == ["total", "val", "val"]
    assert get_projection_columns(Projections(p.age, count.alias("age"))) == ["p_age", "age"]
    assert get_projection_columns(Projections(Integer.ref("y"), rank(desc(p.age)))) == ["y", "rank_1"]


def test_window_expressions_are_aggregate_shaped_and_walked(m):
    Person, Account = m._concepts["Person"], m._concepts["Account"]
    p, q, g = Person.ref("p"), Account.ref("q"), Person.ref("g")
    windows = [
        (aggregates.first_value(p.age, aggregates.desc(q.email)), [p, q]),
        (aggregates.lag(p.age, aggregates.desc(q.email)), [p, q]),
        (aggregates.rank(aggregates.desc(q.email)).per(g.name), [q, g]),
        (aggregates.sum_over(p.age).per(g.name), [p, g]),
        (aggregates.top(3, aggregates.desc(q.email)), [q]),
    ]
    for window, expected in windows:
        assert is_aggregate_or_window_shaped(window) is True
        found = _Ordered()
        extract_variables(window, found)
        assert found == expected, repr(window)


def test_data_frame_columns_contribute_their_wrapper(m):
    import pandas as pd

    frame = wrapper_module.DataFrameWrapper(pd.DataFrame({"v": [1]}), name="df_frame", model=m)
    p = m._concepts["Person"].ref("p")
    found = _Ordered()
    extract_variables(frame.v > p.age, found)
    assert found == [frame, p]
    assert get_alias(frame) == "df_frame" and get_table_name_with_alias(frame) == "df_frame"


def test_set_operation_columns_contribute_their_concept(m):
    Person = m._concepts["Person"]
    union = union_module.UnionQuery([m.where(Person.age > 1).select(Person.name),
                                     m.where(Person.age < 0).select(Person.name)])
    found = _Ordered()
    extract_variables(union[0], found)
    registered = m._concepts.get(union.alias)
    assert found == [registered if registered is not None else union]
