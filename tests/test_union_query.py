"""Set-operation queries end to end through lumo, their column references, concepts and the combining functions."""
import pytest

from dovra_duckdb import Integer, Model, String
from dovra_duckdb.aggregate_expression import AggregateExpression
from dovra_duckdb.expression import Expression
from dovra_duckdb.parameter import Parameter
from dovra_duckdb.query import Query
from dovra_duckdb.semantic_helpers import concat, except_, find_primitive_references, intersect, union
from dovra_duckdb.union_query import UnionColumnReference, UnionQuery


@pytest.fixture
def m():
    model = Model()
    P = model.Concept("Person", identify_by={"pid": Integer})
    P.name = model.Property(f"{P} has name {String}")
    P.age = model.Property(f"{P} has age {Integer}")
    model.con.execute("INSERT INTO person (pid, name, age) VALUES (1,'Ann',40),(2,'Bob',25),(3,'Cy',31),(4,'Dee',NULL)")
    model.P = P
    model.old = model.where(P.age > 30).select(P.name.alias("n"))
    model.young = model.where(P.age < 35).select(P.name.alias("n"))
    return model


@pytest.mark.parametrize("combine, expected", [
    (union, ["Ann", "Bob", "Cy"]),
    (concat, ["Ann", "Bob", "Cy", "Cy"]),
    (intersect, ["Cy"]),
    (except_, ["Ann"]),
], ids=["union", "concat", "intersect", "except"])
def test_set_operations_run_through_lumo(m, combine, expected):
    u = combine(m.old, m.young)
    assert sorted(u.to_df()["n"]) == expected
    assert sorted(r["n"] for r in u.to_dict()) == expected
    assert u.to_sql() == u.to_sql()


def test_model_methods_forward(m):
    assert sorted(m.union(m.old, m.young).to_df()["n"]) == ["Ann", "Bob", "Cy"]
    assert m.except_(m.young, m.old).to_df()["n"].tolist() == ["Bob"]


def test_aliases_follow_the_query_counter(m):
    m.ref_counter = 4
    assert UnionQuery([m.old, m.young]).alias == "union_5"
    assert UnionQuery([m.old, m.young], set_op="UNION ALL").alias == "union all_6"
    with pytest.raises(IndexError):
        UnionQuery([])


def test_column_references(m):
    u = union(m.old, m.young)
    a, b = u[0], u[0]
    assert a is not b and hash(a) == hash(b) and a._dedup_key() == b._dedup_key()
    assert isinstance(a == b, Expression)
    other = union(m.old, m.young)
    assert hash(other[0]) != hash(a) and other[0]._dedup_key() != a._dedup_key()
    assert str(u[2]) == "UnionCol(" + u.alias + ", 2)"


def test_column_references_filter_and_project(m):
    P = m.P
    u = union(m.old, m.young)
    assert sorted(m.where(u[0] == P.name).select(P.pid.alias("pid")).to_df()["pid"]) == [1, 2, 3]
    assert sorted(m.select(u[0].alias("x")).to_df()["x"]) == ["Ann", "Bob", "Cy"]


def test_select_is_refused(m):
    u = union(m.old, m.young)
    for args in ((), (m.P.name,)):
        with pytest.raises(ValueError, match=r"UnionQuery.select\(...\) \(calling .select\(\) directly"):
            u.select(*args)


def test_parameters_and_internal_columns(m):
    P = m.P
    low = m.where(P.age > Parameter("lo")).select(P.name.alias("n"), P.age.alias("__age"))
    high = m.where(P.age < 30).select(P.name.alias("n"), P.age.alias("__age"))
    u = union(low, high)
    assert sorted(u.to_df(params={"lo": 35})["n"]) == ["Ann", "Bob"]
    plain = union(m.where(P.age > 35).select(P.name.alias("n"), P.age.alias("__age")), high)
    assert list(plain.to_df().columns) == ["n"]
    assert "__age" in plain.to_sql()


def test_to_concept(m):
    u = union(m.old, m.young)
    m._schema_dirty = False
    concept = u.to_concept()
    assert m._schema_dirty is False
    assert concept is u.to_concept() and concept._is_cte_backed and list(concept.properties) == ["n"]
    twin = union(m.old, m.young)
    assert twin.to_concept() is concept and twin.alias == u.alias
    ref = concept.ref()
    q = m.select(ref.n.alias("v"))
    q._graph_ctes = {u.alias: u.to_sql()}
    assert sorted(q.to_df()["v"]) == ["Ann", "Bob", "Cy"]
    blank = concat(m.old, m.young).to_concept()
    assert " " in blank._concept_name and list(blank.properties) == ["n"]


def test_pivot_builds_a_query(m):
    P = m.P
    u = union(m.where(P.age > 0).select(P.name.alias("n"), P.age.alias("a"), P.pid.alias("p")))
    pivoted = u.pivot(0, 1, 2, [40, 25])
    assert isinstance(pivoted, Query)


def test_bare_expression_members(m):
    x, y = Integer.ref(), Integer.ref()
    u = union(x > 3)
    (member,) = u.queries
    assert member.filters[0].left is x and member.projections == [x]
    both = (x + y > x) & (y < 2)
    assert find_primitive_references(both) == [x, y]
    assert find_primitive_references(AggregateExpression("sum", x)) == [x]
    assert union(m.P.age > 30).queries[0].projections == []


@pytest.mark.parametrize("combine, build, message", [
    (union, lambda P: [AggregateExpression("sum", P.age), AggregateExpression("sum", P.pid)],
     "union(...) received sum({Concept:Person}.age), a bare aggregate expression, not a query"),
    (concat, lambda P: [AggregateExpression("sum", P.age) - 5], "union all(...) received "),
    (except_, lambda P: [AggregateExpression("count", P.age) > 5], "except(...) received "),
    (union, lambda P: [P.age], "which isn't something this can turn into a query column -- a bare property"),
], ids=["aggregate", "aggregate-arithmetic", "aggregate-comparison", "bare-property"])
def test_combination_refusals(m, combine, build, message):
    with pytest.raises(TypeError) as info:
        combine(*build(m.P))
    assert message in str(info.value)


def test_first_argument_with_a_model_decides(m):
    other = Model()
    Q = other.Concept("Q")
    Q.v = other.Property(f"{Q} has v {Integer}")
    x = Integer.ref()
    u = union(x > 1, m.old, other.select(Q.v.alias("n")))
    assert u.queries[0].model is m
    assert isinstance(u[0], UnionColumnReference)
