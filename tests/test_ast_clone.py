import pytest

from dovra_duckdb.compiler.ast_clone import clone_expression, clone_query
from dovra_duckdb.compiler.ast_serializer_query import serialize_query
from dovra_duckdb.concept_helpers import ConceptReference
from dovra_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReferenceCall,
    RelationshipCall,
)
from dovra_duckdb.model import Model
from dovra_duckdb.parameter import Parameter
from dovra_duckdb.query import Query, QueryColumnReference
from dovra_duckdb.std.aggregates import (
    CumsumExpression,
    LagLeadExpression,
    RankExpression,
    SortKey,
    TopExpression,
    ValueWindowExpression,
    WindowAggExpression,
    count,
    exists,
    not_exists,
    string_join,
)
from dovra_duckdb.types import Integer, String
from dovra_duckdb.union_query import UnionColumnReference, UnionQuery


@pytest.fixture(scope="module")
def world():
    m = Model()
    Person = m.Concept("Person")
    Person.name = m.Property(f"{Person} has name {String}")
    Person.age = m.Property(f"{Person} has age {Integer}")
    Company = m.Concept("Company")
    Company.title = m.Property(f"{Company} has title {String}")
    Person.employer = m.Property(f"{Person} works at {Company}")
    Person.knows = m.Relationship(f"{Person} knows {Person}")
    return m, Person, Company


_COPIED = {"Expression", "AliasedExpression", "PresenceExpression", "DistinctExpression", "NegatedExpression",
           "FunctionCallExpression", "PropertyReferenceCall", "RelationshipCall", "AggregateExpression",
           "PropertyReference", "ConceptReference", "Parameter", "SortKey", "RankExpression", "TopExpression",
           "CumsumExpression", "CumulativeExpression", "WindowAggExpression", "LagLeadExpression",
           "ValueWindowExpression", "ExistsExpression"}


def _fields(node):
    """The copier's view of a node: its class and instance fields, children by identity."""
    return type(node), {k: (id(v) if hasattr(v, "__dict__") else v) for k, v in vars(node).items()}


def _shape(value):
    """A node tree as nested tuples: copied kinds field by field, shared objects by identity."""
    if isinstance(value, (list, tuple)):
        return tuple(_shape(v) for v in value)
    if isinstance(value, str):
        return str(value)
    if type(value).__name__ in _COPIED:
        return (type(value).__name__,) + tuple((k, _shape(v)) for k, v in sorted(vars(value).items()))
    if hasattr(value, "__dict__"):
        return ("shared", id(value))
    return value


NODES = [
    ("expression", lambda P, C: Expression(P.age, ">", 3), ("left",)),
    ("aliased", lambda P, C: AliasedExpression(P.name, "who"), ("expr",)),
    ("presence", lambda P, C: PresenceExpression(P.age), ("expr",)),
    ("distinct", lambda P, C: DistinctExpression([P.name, P.age]), ()),
    ("function-call", lambda P, C: FunctionCallExpression("lower", [P.name]), ()),
    ("property-call", lambda P, C: PropertyReferenceCall(P.employer, C), ("prop_ref",)),
    ("relationship-call", lambda P, C: RelationshipCall(P.knows.prop_obj, [P, P.ref("o")]), ()),
    ("aggregate", lambda P, C: count(P).per(C).where(P.age > 3), ()),
    ("sort-key", lambda P, C: SortKey(P.age, "DESC"), ("expr",)),
    ("rank", lambda P, C: RankExpression((SortKey(P.age, "ASC"),), "dense_rank").per(P.name), ()),
    ("top", lambda P, C: TopExpression(3, [SortKey(P.age, "DESC")], "bottom"), ()),
    ("cumsum", lambda P, C: CumsumExpression(P.age, [SortKey(P.name, "ASC")]), ("arg",)),
    ("window-agg", lambda P, C: WindowAggExpression("SUM", P.age).per(P.name), ("arg",)),
    ("lag", lambda P, C: LagLeadExpression("lag", P.age, [SortKey(P.name, "ASC")], 2, 0), ("arg",)),
    ("value-window", lambda P, C: ValueWindowExpression("nth_value", P.age, [SortKey(P.name, "ASC")], 2), ("arg",)),
    ("lag-default-read", lambda P, C: LagLeadExpression("lag", P.age, [SortKey(P.name, "ASC")], 1, P.age + 1),
     ("arg", "default")),
    ("value-window-parameter-index",
     lambda P, C: ValueWindowExpression("nth_value", P.age, [SortKey(P.name, "ASC")], Parameter("n")),
     ("arg", "index")),
    ("parameter", lambda P, C: Parameter("k"), ()),
]


@pytest.mark.parametrize("build, child_fields", [n[1:] for n in NODES], ids=[n[0] for n in NODES])
def test_listed_nodes_are_copied_with_their_fields(world, build, child_fields):
    _, Person, Company = world
    source = build(Person, Company)
    before = _fields(source)
    copy = clone_expression(source)
    assert copy is not source and type(copy) is type(source)
    assert _fields(source) == before
    assert _shape(copy) == _shape(source)
    assert set(vars(copy)) == set(vars(source))
    for name in child_fields:
        assert getattr(copy, name) is not getattr(source, name)
    for name, value in vars(source).items():
        if isinstance(value, (str, int)) or value is None:
            assert getattr(copy, name) == value
        elif isinstance(value, (list, tuple)):
            assert isinstance(getattr(copy, name), list) and getattr(copy, name) is not value


def test_shared_objects_come_back_as_they_are(world):
    m, Person, _ = world

    class NavRef(ConceptReference):
        pass

    x = Integer.ref("x")
    shared = [Person, Person.age.prop_obj, Person.knows.prop_obj, m, x, 5, 2.5, "s", (1, 2), [1, 2], {"a": 1},
              NavRef(Person, "n")]
    memo = {}
    for obj in shared:
        assert clone_expression(obj, memo) is obj
    assert clone_expression(None) is None
    assert clone_expression(None, memo) is None and len(memo) == len(shared)
    assert clone_query(Person) is Person


def test_a_node_met_twice_is_copied_once_and_memos_are_independent(world):
    _, Person, _ = world
    p = Person.ref("p")
    q = Query(Person.model, [p.age > 3]).select(p.name)
    copy = clone_query(q)
    assert copy.filters[0].left.concept_ref is copy.projections[0].concept_ref
    assert copy.filters[0].left.concept_ref is not p
    assert str(copy.filters[0].left.concept_ref) == "p"
    other = clone_expression(q.filters[0])
    assert other.left.concept_ref is not copy.filters[0].left.concept_ref


def test_exists_copy_keeps_one_aggregate(world):
    _, Person, _ = world
    for build, op in ((exists, "!="), (not_exists, "==")):
        source = build(Person).where(Person.age > 3)
        copy = clone_expression(source)
        assert copy.left is copy._agg and copy._agg is not source._agg
        assert (copy.op, copy.right) == (op, 0)
        assert str(copy._agg._filters[0]) == str(source._agg._filters[0])


def test_flags_and_optional_fields_survive(world):
    _, Person, _ = world
    strict = clone_expression(NegatedExpression(Person.age > 3, strict_sql=True))
    assert strict.strict_sql is True
    assert clone_expression(NegatedExpression(Person.age > 3)).strict_sql is False
    joined = clone_expression(string_join(Person.name, sep="; "))
    assert joined._sep == "; "
    assert not hasattr(clone_expression(count(Person)), "_sep")
    multi = count(Person.ref("a"), Person)
    copy = clone_expression(multi)
    assert len(copy._over) == 1 and copy._over[0] is not multi._over[0] and str(copy._over[0]) == "a"
    call = RelationshipCall(Person.knows.prop_obj, [Person, Person.ref("o")]).optional()
    assert clone_expression(call).is_optional is True


def test_function_call_lists_are_copied_and_tuples_shared(world):
    _, Person, _ = world
    pair = (1, 2)
    source = FunctionCallExpression("f", [[Person.age, 3], pair, Person.name])
    copy = clone_expression(source)
    assert isinstance(copy.args[0], list) and copy.args[0] is not source.args[0]
    assert copy.args[0][0] is not source.args[0][0] and copy.args[0][1] == 3
    assert copy.args[1] is pair and copy.args[2] is not source.args[2]


def test_reference_state_set_after_construction_reaches_the_copy(world):
    _, Person, Company = world
    navigated = Person.employer.title
    copy = clone_expression(navigated)
    via = navigated.concept_ref
    assert via.relationship_path is not None
    assert copy.concept_ref is not via and copy.concept_ref.alias == via.alias
    assert copy.concept_ref.relationship_path is not via.relationship_path
    assert str(copy.concept_ref.relationship_path) == str(via.relationship_path)
    assert copy.concept_ref.alias.ref_obj is copy.concept_ref
    optional = Person.ref("o").optional()
    assert clone_expression(optional).is_optional is True


def test_query_copies(world):
    m, Person, _ = world
    nested = Query(m, [Person.age > 30]).select(Person.name)
    inner = Query(m, [Person.age < 5]).select(Person.age)
    outer = Query(m, [nested, Person.name == QueryColumnReference(nested, 0),
                      Person.age == QueryColumnReference(inner, 0)]).select(Person.name)
    outer._graph_ctes = {"c": "SELECT 1"}
    outer.rollup(Person.name)
    outer.cross_join()
    outer.is_contradiction = True
    start = m.ref_counter
    copy = clone_query(outer)
    assert m.ref_counter == start + 3
    assert copy.alias == "query_" + str(start + 1)
    assert copy.filters[0].alias == "query_" + str(start + 2) and copy.filters[1].right.query is copy.filters[0]
    assert copy.filters[2].right.query.alias == "query_" + str(start + 3)
    assert copy._graph_ctes == outer._graph_ctes and copy._graph_ctes is not outer._graph_ctes
    assert copy._is_rollup is True and copy._allow_cross_join is True and copy.grouping[0] is not outer.grouping[0]
    assert str(copy.grouping[0]) == str(outer.grouping[0])
    assert not hasattr(copy, "is_contradiction")
    renamed = serialize_query(outer).replace(nested.alias + "]", copy.filters[0].alias + "]")
    assert serialize_query(copy) == renamed.replace(inner.alias + "]", copy.filters[2].right.query.alias + "]")
    plain = clone_query(Query(m, [Person.age > 1]).select(Person.name))
    for name in ("grouping", "_is_rollup", "_allow_cross_join", "_graph_ctes"):
        assert not hasattr(plain, name)
    empty = Query(m).select(Person.name)
    empty.grouping, empty._is_rollup = [], False
    assert not hasattr(clone_query(empty), "grouping") and not hasattr(clone_query(empty), "_is_rollup")


def test_union_query_copy(world):
    m, Person, _ = world
    a = Query(m, [Person.age > 30]).select(Person.name)
    b = Query(m, [Person.age < 20]).select(Person.name)
    u = UnionQuery([a, b], "UNION ALL")
    col = UnionColumnReference(u, 0)
    copy = clone_query(u)
    assert type(copy) is UnionQuery and copy.alias == u.alias and copy.set_op == "UNION ALL"
    assert copy.queries is not u.queries and all(c is not s for c, s in zip(copy.queries, u.queries))
    assert all(c.alias != s.alias for c, s in zip(copy.queries, u.queries))
    memo = {}
    copied_col = clone_expression(col, memo)
    assert copied_col.union_query is memo[id(u)] and copied_col.idx == 0
    assert u.queries == [a, b]
