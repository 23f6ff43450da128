import datetime
from decimal import Decimal

import pytest

from dovra_duckdb.aggregate_expression import AggregateExpression
from dovra_duckdb.compiler import ast_serializer
from dovra_duckdb.compiler.ast_serializer import escape, serialize_node, sql_string_literal
from dovra_duckdb.compiler.ast_serializer_query import _OrderedVarSet, serialize_query
from dovra_duckdb.expression import ExistsExpression, NegatedExpression, PresenceExpression, RelationshipCall
from dovra_duckdb.model import Model
from dovra_duckdb.parameter import Parameter
from dovra_duckdb.types import Boolean, Integer, String


@pytest.fixture(scope="module")
def world():
    m = Model(require_extension=False)
    Person = m.Concept("Person")
    Person.name = m.Property(f"{Person} has name {String}")
    Person.age = m.Property(f"{Person} has age {Integer}")
    Person.active = m.Property(f"{Person} is active {Boolean}")
    Person.tag = m.Relationship(f"{Person} has tag {String}")
    Company = m.Concept("Company")
    Company.title = m.Property(f"{Company} has title {String}")
    return m, Person, Company


@pytest.mark.parametrize(
    "value, text",
    [
        (None, ""),
        ("", ""),
        (0, "0"),
        (False, "False"),
        ("a,b[c] d", "a%2Cb%5Bc%5D%20d"),
        ("/~_.-", "/~_.-"),
        ("é", "%C3%A9"),
        ('"q"', "%22q%22"),
        (1e-05, "1e-05"),
        (1e16, "1e%2B16"),
        (Decimal("1.50"), "1.50"),
    ],
    ids=["none", "empty", "zero", "false", "structural", "kept", "non-ascii", "double-quote", "small-float",
         "large-float", "decimal"],
)
def test_escape(value, text):
    assert escape(value) == text


@pytest.mark.parametrize("value, literal", [("O'Brien", "'O''Brien'"), ("", "''"), (42, "'42'")],
                         ids=["quote", "empty", "number"])
def test_sql_string_literal(value, literal):
    assert sql_string_literal(value) == literal


EXPRESSIONS = [
    ("bare-concept", lambda P, C, p: P, "[0,person,Person]"),
    ("reference", lambda P, C, p: p, "[0,p,Person]"),
    ("optional-reference", lambda P, C, p: P.ref("o").optional(), "[0,o,Person[5,optional,true]]"),
    ("read-through-concept", lambda P, C, p: P.age, "[1,age,person]"),
    ("read-through-reference", lambda P, C, p: p.name, "[1,name,p]"),
    ("greater", lambda P, C, p: p.age > 30, "[2,%3E,,[1,age,p][5,,30]]"),
    ("greater-equal", lambda P, C, p: p.age >= 30, "[2,%3E%3D,,[1,age,p][5,,30]]"),
    ("less-equal", lambda P, C, p: p.age <= 30, "[2,%3C%3D,,[1,age,p][5,,30]]"),
    ("equal-text", lambda P, C, p: p.name == "O'Brien", "[2,%3D,,[1,name,p][5,,%27O%27%27Brien%27]]"),
    ("not-equal", lambda P, C, p: p.age != 3, "[2,%21%3D,,[1,age,p][5,,3]]"),
    ("plus", lambda P, C, p: p.age + 1, "[2,%2B,,[1,age,p][5,,1]]"),
    ("minus", lambda P, C, p: p.age - 1, "[2,-,,[1,age,p][5,,1]]"),
    ("times-float", lambda P, C, p: p.age * 2.5, "[2,%2A,,[1,age,p][5,,2.5]]"),
    ("divide", lambda P, C, p: p.age / 2, "[2,/,,[1,age,p][5,,2]]"),
    ("and", lambda P, C, p: (p.age > 1) & (p.age < 9), "[3,%26,,[2,%3E,,[1,age,p][5,,1]][2,%3C,,[1,age,p][5,,9]]]"),
    ("or", lambda P, C, p: (p.age > 1) | p.active, "[4,%7C,,[2,%3E,,[1,age,p][5,,1]][1,active,p]]"),
    ("true", lambda P, C, p: True, "[5,,True]"),
    ("int", lambda P, C, p: 7, "[5,,7]"),
    ("negative-float", lambda P, C, p: -1.5, "[5,,-1.5]"),
    ("decimal", lambda P, C, p: Decimal("1.50"), "[5,,1.50]"),
    ("text", lambda P, C, p: "abc", "[5,,%27abc%27]"),
    ("non-ascii-text", lambda P, C, p: "é", "[5,,%27%C3%A9%27]"),
    ("date", lambda P, C, p: datetime.date(2024, 1, 2), "[5,,2024-01-02]"),
    ("timestamp", lambda P, C, p: datetime.datetime(2024, 1, 2, 3, 4, 5), "[5,,2024-01-02%2003%3A04%3A05]"),
    ("none", lambda P, C, p: None, ""),
    ("parameter", lambda P, C, p: Parameter("k"), "[5,,%27__LUMO_PARAM_k__%27]"),
    ("alias", lambda P, C, p: p.name.alias("n"), "[7,n,,[1,name,p]]"),
    ("alias-escaped", lambda P, C, p: p.name.alias("full name"), "[7,full%20name,,[1,name,p]]"),
    ("presence", lambda P, C, p: PresenceExpression(p.age), "[8,IS NOT NULL,,[1,age,p]]"),
    ("isin-sorted", lambda P, C, p: p.age.isin([3, 1, 2]), "[2,in,,[1,age,p][26,,,[5,,1][5,,2][5,,3]]]"),
    ("mixed-list-keeps-order", lambda P, C, p: [1, "a"], "[26,,,[5,,1][5,,%27a%27]]"),
    ("negated-equality-includes-missing", lambda P, C, p: NegatedExpression(p.age == 3),
     "[4,%7C,,[2,%21%3D,,[1,age,p][5,,3]][6,NOT,,[8,IS NOT NULL,,[1,age,p]]]]"),
    ("strict-negation", lambda P, C, p: NegatedExpression(p.age == 3, strict_sql=True),
     "[6,NOT,,[2,%3D,,[1,age,p][5,,3]]]"),
    ("negated-bare-property", lambda P, C, p: NegatedExpression(p.age),
     "[6,NOT,,[8,IS NOT NULL,,[1,age,p]]]"),
    ("negated-boolean-property", lambda P, C, p: NegatedExpression(p.active), "[6,NOT,,[1,active,p]]"),
    ("relationship-call-with-value", lambda P, C, p: RelationshipCall(P.properties["tag"], [p, "a"]),
     "[2,%3D,,[1,tag,p][5,,%27a%27]]"),
    ("one-argument-relationship-call", lambda P, C, p: RelationshipCall(P.properties["tag"], [p]),
     "[2,%3D,,[1,tag,p][5,,True]]"),
    ("count-no-argument", lambda P, C, p: AggregateExpression("COUNT", None), "[6,count,,]"),
    ("sum-with-filter-and-per", lambda P, C, p: AggregateExpression("SUM", p.age).where(p.age > 1).per(p),
     "[6,sum,,[1,age,p][11,,,[2,%3E,,[1,age,p][5,,1]]][12,,,[0,p,Person]]]"),
]


@pytest.mark.parametrize("build, text", [(b, t) for _, b, t in EXPRESSIONS], ids=[i for i, _, _ in EXPRESSIONS])
def test_serialize_node(world, build, text):
    m, Person, Company = world
    assert serialize_node(build(Person, Company, Person.ref("p"))) == text


def test_multi_argument_aggregate_is_refused(world):
    m, Person, Company = world
    agg = AggregateExpression("COUNT", Person.ref("p"))
    agg._over = [Person.age]
    message = r"^COUNT\(\.\.\.\) was called with more than one argument.*COUNT\(\.\.\.\) counts"
    with pytest.raises(ValueError, match=message):
        serialize_node(agg)
    grouped = m.select(AggregateExpression("SUM", Person.age).per(Person), agg)
    with pytest.raises(ValueError, match=message):
        serialize_query(grouped)  # raised while the query's scalar set is installed
    assert ast_serializer._CURRENT_SCALAR_AGG_IDS.ids == frozenset()


def test_relationship_call_with_extra_arguments_is_refused(world):
    m, Person, Company = world
    call = RelationshipCall(Person.properties["tag"], [Person.ref("p"), "a", "b"])
    message = r"^tag\(\.\.\.\) was called with 3 arguments, but this relationship takes at most 2"
    with pytest.raises(ValueError, match=message):
        serialize_node(call)


QUERIES = [
    ("main-road",
     lambda m, P, C, p: m.where(p.age > 30).select(p.name),
     "[9,,,[10,,,[1,name,p]][11,,,[2,%3E,,[1,age,p][5,,30]]][12,,,][13,,,[0,p,Person]][15,,,]]"),
    ("bare-concept-filter-is-presence",
     lambda m, P, C, p: m.where(P).select(P.name),
     "[9,,,[10,,,[1,name,person]][11,,,[8,IS NOT NULL,,[0,person,Person]]][12,,,][13,,,[0,person,Person]][15,,,]]"),
    ("presence-inside-and-not-for-boolean",
     lambda m, P, C, p: m.where(p.age & p.active).select(p.name),
     "[9,,,[10,,,[1,name,p]][11,,,[3,%26,,[8,IS NOT NULL,,[1,age,p]][1,active,p]]][12,,,][13,,,[0,p,Person]]"
     "[15,,,]]"),
    ("no-projections",
     lambda m, P, C, p: m.where(p.age > 1),
     "[9,,,[10,,,][11,,,[2,%3E,,[1,age,p][5,,1]]][12,,,][13,,,[0,p,Person]][15,,,]]"),
    ("rollup-without-dims",
     lambda m, P, C, p: m.select(p.name).rollup(),
     "[9,,,[10,,,[1,name,p]][11,,,][12,rollup,,][13,,,[0,p,Person]][15,,,]]"),
    ("concepts-in-first-seen-order",
     lambda m, P, C, p: m.where(C.title == p.name).select(p.age).cross_join(),
     "[9,,,[10,,,[1,age,p]][11,,,[2,%3D,,[1,title,company][1,name,p]]][12,,,][13,,,[0,company,Company]"
     "[0,p,Person]][15,,,]]"),
    ("exists-per-keys-do-not-group",
     lambda m, P, C, p: m.where(ExistsExpression(AggregateExpression("COUNT", C).per(p), False)).select(p.name),
     "[9,,,[10,,,[1,name,p]][11,,,[2,%21%3D,,[6,count,,[0,company,Company][12,,,[0,p,Person]]][5,,0]]][12,,,]"
     "[13,,,[0,company,Company][0,p,Person]][15,,,]]"),
    ("scalar-aggregate-beside-grouped",
     lambda m, P, C, p: m.select(AggregateExpression("SUM", p.age).per(p), AggregateExpression("COUNT", C)),
     "[9,,,[10,,,[6,sum,,[1,age,p][12,,,[0,p,Person]]][6,count,,[0,company,Company][5,lumo_scalar_agg,true]]]"
     "[11,,,][12,,,[0,p,Person]][13,,,[0,p,Person][0,company,Company]][15,,,]]"),
]


@pytest.mark.parametrize("build, text", [(b, t) for _, b, t in QUERIES], ids=[i for i, _, _ in QUERIES])
def test_serialize_query(world, build, text):
    m, Person, Company = world
    query = build(m, Person, Company, Person.ref("p"))
    filters, projections = list(query.filters), list(query.projections)
    assert serialize_query(query) == text
    assert serialize_query(query) == text  # the same text on every run
    assert query.filters == filters and query.projections == projections
    assert ast_serializer._CURRENT_SCALAR_AGG_IDS.ids == frozenset()


def test_cte_section(world):
    m, Person, Company = world
    q = m.select(Person.name)
    q._graph_ctes = {"c_1": "SELECT 1"}
    assert "[15,,,[5,c_1,SELECT%201]]" in serialize_query(q)


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda m, P, C: m.select(P.name, C.title),
         "lumo: Person, Company are all referenced in this query, but nothing relates them"),
        (lambda m, P, C: m.select(P.ref("a").name, P.ref("b").name),
         "lumo: Person are all referenced in this query, but nothing relates them"),
        (lambda m, P, C: m.select(AggregateExpression("COUNT", None)),
         "lumo: this query references no concept anywhere in its filters or projections"),
        (lambda m, P, C: m.select(P.name, AggregateExpression("SUM", P.age).per(P)).rollup(P.name),
         "lumo: rollup(...) cannot be combined with an aggregate's own .per(...) grouping"),
    ],
    ids=["unrelated-concepts", "self-join-named-once", "count-without-rows", "rollup-with-per"],
)
def test_query_refusals(world, build, message):
    m, Person, Company = world
    with pytest.raises(ValueError) as info:
        serialize_query(build(m, Person, Company))
    assert str(info.value).startswith(message)
    assert ast_serializer._CURRENT_SCALAR_AGG_IDS.ids == frozenset()


@pytest.mark.parametrize(
    "build",
    [
        lambda m, P, C: m.select(P.name, C.title).cross_join(),
        lambda m, P, C: m.where(False).select(P.name, C.title),
        lambda m, P, C: m.select(P.name + C.title),
        lambda m, P, C: m.where(P).select(C.title),
        lambda m, P, C: m.select(P.name, AggregateExpression("COUNT", C)),
        lambda m, P, C: m.select(1),
    ],
    ids=["cross-join", "false-filter", "one-expression-ties", "presence-only", "ungrouped-aggregate", "constant"],
)
def test_queries_that_pass_the_from_checks(world, build):
    m, Person, Company = world
    assert serialize_query(build(m, Person, Company)).startswith("[9,,,")


def test_ordered_var_set(world):
    m, Person, Company = world
    a, b = Person.ref("a"), Person.ref("b")
    s = _OrderedVarSet()
    s.update([a, b, a])
    assert list(s) == [a, b] and len(s) == 2 and a in s and Person not in s
    assert not _OrderedVarSet() and len(_OrderedVarSet()) == 0
    v1, v2 = Integer.ref("v"), Integer.ref("v")
    s.add(v1)
    s.add(v2)
    assert len(s) == 3 and v2 in s and list(s)[-1] is v1
