import pytest

from dovra_duckdb.aggregate_expression import AggregateExpression
from dovra_duckdb.compiler.main import compile_query
from dovra_duckdb.compiler.primitive_unification import _replace_node, clone_node, unify_primitives
from dovra_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
)
from dovra_duckdb.model import Model
from dovra_duckdb.query import Query, QueryColumnReference
from dovra_duckdb.std.aggregates import count, exists, string_join
from dovra_duckdb.types import Integer, PrimitiveReference, String
from dovra_duckdb.union_query import UnionColumnReference, UnionQuery


@pytest.fixture(scope="module")
def world():
    m = Model()
    Person = m.Concept("Person")
    Person.name = m.Property(f"{Person} has name {String}")
    Person.age = m.Property(f"{Person} has age {Integer}")
    Person.score = m.Property(f"{Person} has score {Integer}")
    Company = m.Concept("Company")
    Person.employer = m.Property(f"{Person} works at {Company}")
    m.con.execute("INSERT INTO person (id, name, age, score) VALUES ('1', 'Ann', 40, 40), ('2', 'Bob', 25, 7), "
                  "('3', 'Cy', NULL, 3), ('4', 'Dee', 31, 31)")
    return m, Person, Company


def _same_column(a, b):
    return isinstance(a, PropertyReference) and type(a) is type(b) and a is not b \
        and a.concept_ref is b.concept_ref and a.name == b.name


def _text(nodes):
    return [str(n) for n in nodes]


def test_a_query_without_bindings_keeps_its_lists(world):
    m, Person, _ = world
    x = Integer.ref("x")
    q = Query(m, [Person.age > 3, (x == Person.age) | (x == Person.score), NegatedExpression(x == Person.age)])
    q.select(Person.name, x)
    q.rollup(Person.name)
    filters, projections, grouping = q.filters, q.projections, q.grouping
    unify_primitives(q)
    assert q.filters is filters and q.projections is projections and q.grouping is grouping
    assert q.projections[1] is x


# Each case: filters built from (Person, x, y), the projection list, then the expected texts of the filters and
# of the projections after unification.
# Each case: filters built from (Person, x, y), the projection list, then the expected texts of the filters and
# of the projections after unification. A projected bound variable keeps its name; an equality the pass makes
# redundant still asks that the bound value is present.
AGE, SCORE = "{Concept:Person}.age", "{Concept:Person}.score"
AGE_PRESENT = "(" + AGE + " IS NOT NULL)"
CASES = [
    ("equality", lambda P, x, y: [x == P.age], lambda P, x, y: [x], [AGE_PRESENT], [AGE + " AS x"]),
    ("equality-reversed", lambda P, x, y: [P.age == x], lambda P, x, y: [x], [AGE_PRESENT], [AGE + " AS x"]),
    ("literal", lambda P, x, y: [x == 5], lambda P, x, y: [x], [], ["5 AS x"]),
    ("literal-then-column", lambda P, x, y: [x == 5, x == P.age], lambda P, x, y: [x],
     ["(" + AGE + " = 5)", AGE_PRESENT, "(5 = " + AGE + ")"], [AGE + " AS x"]),
    ("column-then-literal", lambda P, x, y: [x == P.age, x == 5], lambda P, x, y: [x],
     [AGE_PRESENT, "(" + AGE + " = 5)", "(5 = " + AGE + ")"], [AGE + " AS x"]),
    ("last-column-wins", lambda P, x, y: [x == P.age, x == P.score], lambda P, x, y: [x],
     ["(" + SCORE + " = " + AGE + ")", "(" + SCORE + " IS NOT NULL)", "(" + AGE + " = " + SCORE + ")"],
     [SCORE + " AS x"]),
    ("two-variables-record-nothing", lambda P, x, y: [x == y, P.age > 1], lambda P, x, y: [x],
     ["({Primitive:Integer:x} = {Primitive:Integer:y})", "(" + AGE + " > 1)"], ["x"]),
    ("binding-inside-a-conjunction", lambda P, x, y: [(x == P.age) & (P.score > 1)], lambda P, x, y: [x],
     ["((" + AGE + " = " + AGE + ") & (" + SCORE + " > 1))"], [AGE + " AS x"]),
    ("user-same-column-filter-stays", lambda P, x, y: [x == P.age, Expression(P.score, "=", P.score)],
     lambda P, x, y: [x], [AGE_PRESENT, "(" + SCORE + " = " + SCORE + ")"], [AGE + " AS x"]),
    ("bound-variable-elsewhere", lambda P, x, y: [x == P.age, y > x], lambda P, x, y: [y],
     [AGE_PRESENT, "({Primitive:Integer:y} > " + AGE + ")"], ["y"]),
    ("inside-aggregate-and-call", lambda P, x, y: [x == P.age],
     lambda P, x, y: [AggregateExpression("SUM", x), FunctionCallExpression("abs", [[x, 1], x])], [AGE_PRESENT],
     ["SUM(" + AGE + ")", "abs([" + AGE + ", 1], " + AGE + ")"]),
]


@pytest.mark.parametrize("filters, projections, filter_texts, projection_texts", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_unification(world, filters, projections, filter_texts, projection_texts):
    m, Person, _ = world
    x, y = Integer.ref("x"), Integer.ref("y")
    q = Query(m, filters(Person, x, y)).select(*projections(Person, x, y))
    unify_primitives(q)
    assert _text(q.filters) == filter_texts
    assert _text(q.projections) == projection_texts


def test_substitutes_are_fresh_copies_of_the_canonical_node(world):
    m, Person, _ = world
    x = Integer.ref("x")
    binding = x == Person.age
    canonical = binding.right
    q = Query(m, [binding]).select(x, x)
    unify_primitives(q)
    first, second = (p.expr for p in q.projections)
    assert first is not second and first is not canonical and second is not canonical
    assert _same_column(first, canonical) and _same_column(second, canonical)
    assert [p.alias_name for p in q.projections] == ["x", "x"]


def test_traversal_call_binds_and_stays(world):
    m, Person, _ = world
    x = Integer.ref("x")
    call = Person.age(x)
    q = Query(m, [call]).select(x)
    unify_primitives(q)
    assert q.filters == [call] and _same_column(call.target, call.prop_ref)
    assert _same_column(q.projections[0].expr, call.prop_ref) and q.projections[0].alias_name == "x"
    c2c = Query(m, [PropertyReferenceCall(Person.employer, x)]).select(x)
    unify_primitives(c2c)
    assert c2c.projections[0] is x


def test_no_join_filter_for_one_node_bound_twice_or_equal_texts(world):
    m, Person, _ = world
    x = Integer.ref("x")
    age = Person.age
    q = Query(m, [x == age, x == age]).select(x)
    unify_primitives(q)
    assert _text(q.filters) == [AGE_PRESENT, AGE_PRESENT]
    p1, p2 = Person.ref("p"), Person.ref("p")
    q = Query(m, [x == p1.age, x == p2.age]).select(x)
    unify_primitives(q)
    # One SQL variable under two objects: the rewritten binding stays as a filter, no join filter is added.
    assert _text(q.filters) == ["(p.age = p.age)", "(p.age IS NOT NULL)"]
    assert q.filters[0].left.concept_ref is p2 and q.filters[0].right.concept_ref is p1


def test_set_operation_members_and_embedded_queries_are_unified_on_their_own(world):
    m, Person, _ = world
    x = Integer.ref("x")
    a = Query(m, [x == Person.age]).select(x)
    b = Query(m, [x == Person.score]).select(x)
    u = UnionQuery([a, b])
    u_projections = u.projections
    unify_primitives(u)
    assert _text(a.projections) == [AGE + " AS x"] and _text(b.projections) == [SCORE + " AS x"]
    assert u.projections is u_projections
    inner = Query(m, [x == Person.score]).select(x)
    outer = Query(m, [x == Person.age, Person.name == QueryColumnReference(inner, 0)]).select(x)
    unify_primitives(outer)
    assert _text(inner.projections) == [SCORE + " AS x"]
    assert _text(outer.projections) == [AGE + " AS x"]


def test_rollup_grouping_is_rewritten(world):
    m, Person, _ = world
    x = Integer.ref("x")
    q = Query(m, [x == Person.age]).select(x, count(Person)).rollup(x)
    unify_primitives(q)
    assert _text(q.grouping) == ["{Concept:Person}.age"] and q._is_rollup is True
    q = Query(m, [x == Person.age]).select(x)
    q.grouping = []
    unify_primitives(q)
    assert q.grouping == []


def test_clone_node(world):
    m, Person, _ = world
    x = Integer.ref("x")
    navigated = PropertyReference(Person, "age", Person.age.prop_obj)
    navigated.relationship_path = Person.employer
    copy = clone_node(navigated)
    assert copy is not navigated and copy.concept_ref is navigated.concept_ref
    assert copy.name == "age" and copy.prop_obj is navigated.prop_obj
    assert copy.relationship_path is navigated.relationship_path
    for shared in (5, "s", (1, 2), Person.ref("r"), exists(Person), DistinctExpression([x]), None):
        assert clone_node(shared) is shared
    px = clone_node(x)
    assert type(px) is PrimitiveReference and px is not x and (px.type_obj, px.var_name) == (x.type_obj, "x")
    u = UnionQuery([Query(m).select(Person.name)])
    for col in (UnionColumnReference(u, 1), QueryColumnReference(u.queries[0], 0)):
        c = clone_node(col)
        assert c is not col and vars(c) == vars(col)
    strict = clone_node(NegatedExpression(Person.age > 3, strict_sql=True))
    assert strict.strict_sql is True and isinstance(strict, NegatedExpression)
    agg = clone_node(count(Person))
    assert agg._over == [] and not hasattr(agg, "_sep")
    assert clone_node(string_join(Person.name, sep="|"))._sep == "|"
    assert clone_node(AliasedExpression(x, "v")).alias_name == "v"
    pair = (1, 2)
    call = clone_node(FunctionCallExpression("f", [[x, 1], pair]))
    assert call.func_name == "f" and call.args[0][0] is not x and call.args[1] is pair
    presence = clone_node(PresenceExpression(x))
    assert presence.expr is not x


def test_replace_node(world):
    _, Person, _ = world
    x, y, z = Integer.ref("x"), Integer.ref("y"), Integer.ref("z")
    prim_map = {"x": Person.age, "y": Expression(x, "+", 1)}
    assert _replace_node(None, prim_map) is None
    assert _replace_node(z, prim_map) is z
    first, second = _replace_node(x, prim_map), _replace_node(x, prim_map)
    assert first is not second and first is not Person.age and _same_column(first, Person.age)
    holds = _replace_node(y, prim_map)
    assert isinstance(holds.left, PrimitiveReference) and holds.left.var_name == "x"
    ex = exists(Person).where(Person.age > 1)
    assert _replace_node(ex, prim_map) is ex
    kept = [DistinctExpression([x]), AggregateExpression("COUNT", Person)]
    kept[1]._over = [x]
    for node in kept:
        assert _replace_node(node, prim_map) is node
    assert kept[0].exprs[0] is x and kept[1]._over[0] is x


def test_shared_expression_subclass_is_not_rewritten_in_place(world):
    _, Person, _ = world
    x = Integer.ref("x")

    class ValuesRead(Expression):
        pass

    read = ValuesRead(Person, "lumo_values", x)
    result = _replace_node(read, {"x": Person.age})
    assert read.right is x
    assert result is not read and _same_column(result.right, Person.age)


def test_end_to_end_on_the_compile_road(world):
    m, Person, _ = world
    x = Integer.ref("x")
    q = m.where(x == Person.age, x > 30).select(Person.name, x)
    before = list(q.filters), list(q.projections)
    rows = m.con.execute(q.to_sql()).fetchall()
    assert sorted(rows) == [("Ann", 40), ("Dee", 31)]
    assert (q.filters, q.projections) == before and q.projections[1] is x
    joined = m.where(x == Person.age, x == Person.score).select(Person.name)
    assert sorted(m.con.execute(compile_query(joined)).fetchall()) == [("Ann",), ("Dee",)]
    kept = m.where(x == Person.name, Expression(Person.age, "=", Person.age)).select(x)
    assert sorted(m.con.execute(kept.to_sql()).fetchall()) == [("Ann",), ("Bob",), ("Dee",)]


def test_end_to_end_on_the_default_road(world):
    m, Person, _ = world
    x = Integer.ref("x")
    q = m.where(x == Person.age, x > 30).select(Person.name, x)
    df = q.to_df()
    assert sorted(map(tuple, df.values.tolist())) == [("Ann", 40), ("Dee", 31)]


def test_a_binding_under_a_disjunction_joins_nothing(world):
    m, Person, _ = world
    x = Integer.ref("x")

    def build():
        return m.where(x == Person.score, (x == Person.age) | (Person.name == "Bob")).select(Person.name)

    expected = [("Ann",), ("Bob",), ("Dee",)]
    assert sorted(m.con.execute(build().to_sql()).fetchall()) == expected
    assert sorted(map(tuple, build().to_df().values.tolist())) == expected
