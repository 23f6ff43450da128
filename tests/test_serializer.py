import datetime
from decimal import Decimal
from types import SimpleNamespace

import pytest

from dovra_duckdb.aggregate_expression import AggregateExpression
from dovra_duckdb.compiler import ast_serializer
from dovra_duckdb.compiler.ast_serializer import _serialize_rpq_marker, escape, serialize_node, sql_string_literal
from dovra_duckdb.compiler.ast_serializer_graph import ALGO_COLUMNS, _serialize_graph_algorithm
from dovra_duckdb.compiler.ast_serializer_graph import escape as graph_escape
from dovra_duckdb.compiler.ast_serializer_query import _OrderedVarSet, serialize_query
from dovra_duckdb.expression import (
    ExistsExpression, FunctionCallExpression, NegatedExpression, PresenceExpression, PropertyReference, RelationshipCall,
)
from dovra_duckdb.model import Model
from dovra_duckdb.parameter import Parameter
from dovra_duckdb.std import aggregates as A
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
     "[6,NOT,,[3,%26,,[2,%3D,,[1,age,p][5,,3]][8,IS NOT NULL,,[1,age,p]]]]"),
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


QUERIES += [
    ("filter-aggregate-groups-projected-count-unmarked",
     lambda m, P, C, p: m.where(AggregateExpression("COUNT", C.ref("c")).per(p.name) > 2).select(
         AggregateExpression("COUNT", p)),
     "[9,,,[10,,,[6,count,,[0,p,Person]]][11,,,[2,%3E,,[6,count,,[0,c,Company][12,,,[1,name,p]]][5,,2]]]"
     "[12,,,[1,name,p]][13,,,[0,c,Company][0,p,Person]][15,,,]]"),
    ("aggregate-over-grouping-key-unmarked",
     lambda m, P, C, p: m.select(AggregateExpression("COUNT", p.name), AggregateExpression("SUM", p.age).per(p.name)),
     "[9,,,[10,,,[6,count,,[1,name,p]][6,sum,,[1,age,p][12,,,[1,name,p]]]][11,,,][12,,,[1,name,p]]"
     "[13,,,[0,p,Person]][15,,,]]"),
    # A shown aggregate's per keys group the query, also beside a total: a row per person, as on every road.
    ("shown-per-keys-group-beside-a-total",
     lambda m, P, C, p: (lambda c: m.select(AggregateExpression("COUNT", c).per(p).where(c.title == "x"),
                                            AggregateExpression("SUM", p.age)))(C.ref("c")),
     "[9,,,[10,,,[6,count,,[0,c,Company][11,,,[2,%3D,,[1,title,c][5,,%27x%27]]][12,,,[0,p,Person]]]"
     "[6,sum,,[1,age,p][5,lumo_scalar_agg,true]]][11,,,][12,,,[0,p,Person]][13,,,[0,c,Company][0,p,Person]][15,,,]]"),
    ("per-keys-group-without-a-second-aggregate",
     lambda m, P, C, p: (lambda c: m.select(AggregateExpression("COUNT", c).per(p).where(c.title == "x")))(
         C.ref("c")),
     "[9,,,[10,,,[6,count,,[0,c,Company][11,,,[2,%3D,,[1,title,c][5,,%27x%27]]][12,,,[0,p,Person]]]][11,,,]"
     "[12,,,[0,p,Person]][13,,,[0,c,Company][0,p,Person]][15,,,]]"),
    ("rollup-dims",
     lambda m, P, C, p: m.select(p.name, p.age, AggregateExpression("SUM", p.age)).rollup(p.name, p.age),
     "[9,,,[10,,,[1,name,p][1,age,p][6,sum,,[1,age,p]]][11,,,][12,rollup,,[1,name,p][1,age,p]][13,,,[0,p,Person]]"
     "[15,,,]]"),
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
        lambda m, P, C: m.where(ExistsExpression(AggregateExpression("COUNT", C), False)).select(P.name),
    ],
    ids=["cross-join", "false-filter", "one-expression-ties", "presence-only", "ungrouped-aggregate", "constant",
         "uncorrelated-exists"],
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


# --- ranking, window and top-k nodes --------------------------------------------------------------------------------


WINDOW_NODES = [
    ("rank-desc", lambda p: A.rank(A.desc(p.age)),
     "[6,rank,,[12,,,][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]"),
    ("rank-bare-key-ascending", lambda p: A.dense_rank(p.age).per(p.name),
     "[6,dense_rank,,[12,,,[1,name,p]][6,sort_keys,,[6,sort_key_ASC,,[1,age,p]]]]"),
    ("rank-no-keys", lambda p: A.row_number(), "[6,row_number,,[12,,,][6,sort_keys,,]]"),
    ("grouped-top", lambda p: A.top(5, p.age).per(p.name),
     "[6,top,5,[12,,,[1,name,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]"),
    ("grouped-bottom-asc", lambda p: A.bottom(2, A.asc(p.age)).per(p),
     "[6,bottom,2,[12,,,[0,p,Person]][6,sort_keys,,[6,sort_key_ASC,,[1,age,p]]]]"),
    # A parameter limit is written as its marker literal, which lumo copies into the SQL as it does for the
    # query-level limit.
    ("grouped-top-parameter", lambda p: A.top(Parameter("k"), p.age).per(p.name),
     "[6,top,'__LUMO_PARAM_k__',[12,,,[1,name,p]][6,sort_keys,,[6,sort_key_DESC,,[1,age,p]]]]"),
    ("ungrouped-top", lambda p: A.top(5, p.age), "[2,=,,[5,,1][5,,1]]"),
    ("order-by", lambda p: A.order_by(p.age), "[2,=,,[5,,1][5,,1]]"),
    ("cumsum", lambda p: A.cumsum_asc(p.age, p.name),
     "[6,cumsum_asc,,[1,age,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,name,p]]]]"),
    ("cummin", lambda p: A.cummin_asc(p.age, A.desc(p.name)),
     "[6,cummin_asc,,[1,age,p][12,,,][6,sort_keys,,[6,sort_key_DESC,,[1,name,p]]]]"),
    ("count-over-nothing", lambda p: A.count_over(), "[6,count_over,,[12,,,]]"),
    ("sum-over-per", lambda p: A.sum_over(p.age).per(p.name), "[6,sum_over,,[1,age,p][12,,,[1,name,p]]]"),
    ("lag-default-offset", lambda p: A.lag(p.age, p.name),
     "[6,lag,,[1,age,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,name,p]]][6,lag_offset,,[5,,1]]]"),
    ("lead-offset-default", lambda p: A.lead(p.age, p.name, offset=2, default=0),
     "[6,lead,,[1,age,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,name,p]]][6,lag_offset,,[5,,2]]"
     "[6,lag_default,,[5,,0]]]"),
    ("nth-value", lambda p: A.nth_value(p.age, 2, p.name),
     "[6,nth_value,,[1,age,p][12,,,][6,sort_keys,,[6,sort_key_ASC,,[1,name,p]]][6,window_index,,[5,,2]]]"),
    ("first-value", lambda p: A.first_value(p.age), "[6,first_value,,[1,age,p][12,,,][6,sort_keys,,]]"),
    ("exists", lambda p: A.exists(p), "[2,%21%3D,,[6,count,,[0,p,Person]][5,,0]]"),
    ("not-exists", lambda p: A.not_exists(p), "[2,%3D%3D,,[6,count,,[0,p,Person]][5,,0]]"),
    ("string-join-separator", lambda p: A.string_join(p.name, sep=";"),
     "[6,string_join,,[1,name,p][6,string_join_sep,,[5,,%27%3B%27]]]"),
    ("grouping-function", lambda p: A.grouping(p.name), "[6,grouping,,[1,name,p]]"),
    ("function-keeps-case", lambda p: FunctionCallExpression("Upper", [p.name]), "[6,Upper,,[1,name,p]]"),
    ("join-over-list", lambda p: FunctionCallExpression("join", [[p.name, "x"], "-"]),
     "[6,join,,[5,,%27-%27][1,name,p][5,,%27x%27]]"),
    ("join-over-empty-list", lambda p: FunctionCallExpression("join", [[], "-"]), "[6,join,,[5,,%27-%27]]"),
    ("join-over-list-any-case-extra-argument", lambda p: FunctionCallExpression("JOIN", [[p.name], "-", "z"]),
     "[6,join,,[5,,%27-%27][1,name,p]]"),
    ("join-over-expression",
     lambda p: FunctionCallExpression("join", [FunctionCallExpression("split", [p.name, "0"]), "-"]),
     "[6,join,,[6,split,,[1,name,p][5,,%270%27]][5,,%27-%27]]"),
    ("join-over-tuple", lambda p: FunctionCallExpression("join", [(p.name,), "-"]),
     "[6,join,,[26,,,[1,name,p]][5,,%27-%27]]"),
]


@pytest.mark.parametrize("build, text", [(b, t) for _, b, t in WINDOW_NODES], ids=[i for i, _, _ in WINDOW_NODES])
def test_serialize_window_and_ordering_nodes(world, build, text):
    m, Person, Company = world
    assert serialize_node(build(Person.ref("p"))) == text


TOP_QUERIES = [
    ("order-by-has-no-limit", lambda p: A.order_by(A.desc(p.age)),
     "[16,,,[5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]"),
    ("top-bare-key-descending", lambda p: A.top(3, p.age),
     "[16,,,[5,limit,3][5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]"),
    ("bottom-asc", lambda p: A.bottom(3, A.asc(p.age)),
     "[16,,,[5,limit,3][5,limit_kind,bottom][6,sort_key_ASC,,[1,age,p]]]"),
    ("parameter-limit", lambda p: A.limit(Parameter("k"), p.age),
     "[16,,,[5,limit,'__LUMO_PARAM_k__'][5,limit_kind,top][6,sort_key_DESC,,[1,age,p]]]"),
]


@pytest.mark.parametrize("build, options", [(b, t) for _, b, t in TOP_QUERIES], ids=[i for i, _, _ in TOP_QUERIES])
def test_top_k_options_section(world, build, options):
    m, Person, Company = world
    p = Person.ref("p")
    text = serialize_query(m.where(build(p)).select(p.name))
    assert text == "[9,,,[10,,,[1,name,p]][11,,,[2,=,,[5,,1][5,,1]]][12,,,][13,,,[0,p,Person]][15,,,]" + options + "]"


def test_grouped_top_k_writes_no_options(world):
    m, Person, Company = world
    p = Person.ref("p")
    text = serialize_query(m.where(A.top(3, p.age).per(p.name)).select(p.name))
    assert "[16," not in text and "[6,top,3,[12,,,[1,name,p]]" in text


# --- regular-path-query marker --------------------------------------------------------------------------------------

class _Pattern:
    """The two answers a path pattern gives the marker: its regular expression and its relationship specs."""

    def __init__(self, regex, specs):
        self.regex, self.specs = regex, specs

    def to_regex_string(self):
        return self.regex

    def collect_relationship_specs(self):
        return self.specs


def _rpq(**fields):
    query = dict(pattern=_Pattern("`follows`", [("follows", "Person", "follows"), ("f2", None, "likes")]),
                 selector_name="ANY_SHORTEST", k=0, restrictor="WALK", end=None, start_values=[],
                 start_concept_name=None, start_concept_obj=None, start_where=None, start_pk_prop=None, model=None)
    query.update(fields)
    return SimpleNamespace(query=SimpleNamespace(**query))


SPECS = "[16,follows,Person,[5,,follows]][16,f2,,[5,,likes]]"


@pytest.mark.parametrize(
    "fields, children",
    [
        (dict(start_values=[1, 2]), "[5,,ANY_SHORTEST][5,,0][5,,WALK][16,,][16,,][5,,][5,,1][5,,2]"),
        (dict(start_values=["", True, 1.5]), "[5,,ANY_SHORTEST][5,,0][5,,WALK][16,,][16,,][5,,][5,,][5,,True][5,,1.5]"),
        (dict(selector_name="SHORTEST_K", k=3, restrictor="TRAIL", start_concept_name="Person"),
         "[5,,SHORTEST_K][5,,3][5,,TRAIL][16,,][16,,Person][5,,]"),
    ],
    ids=["literal-starts", "start-value-forms", "selector-with-count"],
)
def test_rpq_marker(world, fields, children):
    assert _serialize_rpq_marker(_rpq(**fields)) == "[16,__lumo_rpq__,%60follows%60," + children + SPECS + "]"


def test_rpq_marker_end_binding(world):
    m, Person, Company = world
    by_reference = _serialize_rpq_marker(_rpq(end=Person.ref("e")))
    assert "[5,,WALK][16,e,Person][16,,]" in by_reference
    by_concept = _serialize_rpq_marker(_rpq(end=Person))
    assert "[5,,WALK][16,person,Person][16,,]" in by_concept


def test_rpq_marker_start_query_is_compiled(world):
    m, Person, Company = world
    marker = _serialize_rpq_marker(_rpq(start_concept_name="Person", start_concept_obj=Person,
                                        start_where=Person.age > 30, start_pk_prop="name", model=m))
    start_query = marker.split("[16,,Person][5,,", 1)[1].split("]", 1)[0]
    assert start_query.startswith("SELECT%20") and "%3E" in start_query and " " not in start_query


# --- graph-algorithm node -------------------------------------------------------------------------------------------

def _graph_call(world, name, args, kwargs, **graph):
    m, Person, Company = world
    fields = dict(model=m, _node_concept=Person, _edge_concept=Company, _edge_src_relationship=None,
                  _edge_dst_relationship=None, _edge_weight_relationship=None, directed=True, weighted=False,
                  aggregator=None)
    fields.update(graph)
    rel = SimpleNamespace(graph=SimpleNamespace(**fields), name=name, algo_name=name, kwargs=kwargs)
    return SimpleNamespace(rel=rel, args=args)


GRAPH_OPTIONS = ("[5,node_concept,Person][5,edge_concept,Company][5,src_concept,Person][5,dst_concept,Person]"
                 "[5,src_rel,][5,dst_rel,][5,weight_rel,][5,directed,1][5,weighted,0][5,aggregator,]")


def test_graph_algorithm_node(world):
    m, Person, Company = world
    a, b = Person.ref("a"), Integer.ref("score")
    params = {"damping_factor": 0.85, "tolerance": 1e-06, "max_iter": 200, "diagnostic_info": False}
    text = _serialize_graph_algorithm(_graph_call(world, "pagerank", [a, b], params))
    assert text == ("[14,pagerank,a,[5,,score][16,pagerank,,[5,,node][5,,score]" + GRAPH_OPTIONS
                    + "[5,param_damping_factor,0.85][5,param_tolerance,1e-06][5,param_max_iter,200]"
                      "[5,param_diagnostic_info,0]]]")


def test_graph_algorithm_node_parameters_and_graph_fields(world):
    m, Person, Company = world
    call = _graph_call(world, "num_nodes", [Integer.ref("n")], {"of": None, "full": True, "from_": Person,
                                                                "to": Person.ref("t")},
                       _edge_src_relationship=Company.title, aggregator="AVG", weighted=True)
    text = _serialize_graph_algorithm(call)
    assert text.startswith("[14,num_nodes,n,[16,num_nodes,,[5,,count][5,node_concept,Person]")
    assert "[5,src_rel,title]" in text and "[5,weighted,1][5,aggregator,AVG]" in text
    assert text.endswith("[5,param_full,1][5,param_from_,person][5,param_to,t]]]")
    assert len(ALGO_COLUMNS) == 37 and graph_escape(0) == "" and graph_escape("a b") == "a%20b"


@pytest.mark.parametrize(
    "name, kwargs, message",
    [
        ("pagerank", {"of": ""}, "pagerank(of=...) was given a str, which resolves to no query alias -- the graph "
                                 "operator would receive an empty one. This parameter names a node set by its "
                                 "alias, so pass a concept or a concept reference (of=Node, or of=Node.ref()) and "
                                 "express any predicate on those nodes as an ordinary filter in the query. "
                                 "Selecting a node set with a relationship is not supported."),
        ("x", {}, "no result-column schema registered for graph algorithm 'x'"),
        ("x", {"of": ""}, "x(of=...) was given a str"),
    ],
    ids=["empty-alias", "unknown-algorithm", "parameter-refusal-first"],
)
def test_graph_algorithm_refusals(world, name, kwargs, message):
    with pytest.raises(ValueError) as info:
        _serialize_graph_algorithm(_graph_call(world, name, [Integer.ref("v")], kwargs))
    assert str(info.value).startswith(message)


@pytest.fixture(scope="module")
def links():
    m = Model(require_extension=False)
    Person = m.Concept("Person")
    Order = m.Concept("Order")
    Person.name = m.Property(f"{Person} has name {String}")
    Person.knows = m.Relationship(f"{Person} knows {Person}")
    Order.customer = m.Property(f"{Order} placed by {Person}")
    return m, Person, Order


LINK_NODES = [
    ("traversal", lambda P, O, x, y: x.knows(y), "[14,knows,x,[5,,y]]"),
    ("relationship-call", lambda P, O, x, y: P.properties["knows"](x, y), "[14,knows,x,[5,,y]]"),
    ("optional-relationship-call", lambda P, O, x, y: P.properties["knows"](x, y).optional(),
     "[14,knows,x,[5,,y][5,optional,true]]"),
    ("relationship-as-value", lambda P, O, x, y: P.properties["knows"], "[5,,knows]"),
    ("second-name-read", lambda P, O, x, y: PropertyReference(x, "nick", P.properties["name"]),
     "[7,nick,[1,name,x]]"),
    ("entity-creation", lambda P, O, x, y: O.new(customer=y), "[25,Order,,[7,customer_id,,[1,id,y]]]"),
]


@pytest.mark.parametrize("build, text", [(b, t) for _, b, t in LINK_NODES], ids=[i for i, _, _ in LINK_NODES])
def test_serialize_links(links, build, text):
    m, Person, Order = links
    assert serialize_node(build(Person, Order, Person.ref("x"), Person.ref("y"))) == text


def test_scalar_aggregate_marks_belong_to_the_serialising_thread(world):
    import threading

    m, Person, Company = world
    agg = AggregateExpression("SUM", Person.age)
    holder = ast_serializer._CURRENT_SCALAR_AGG_IDS
    seen = []
    holder.ids = frozenset({id(agg)})
    try:
        worker = threading.Thread(target=lambda: seen.append(serialize_node(agg)))
        worker.start()
        worker.join()
        assert serialize_node(agg) == "[6,sum,,[1,age,person][5,lumo_scalar_agg,true]]"
    finally:
        holder.ids = frozenset()
    assert seen == ["[6,sum,,[1,age,person]]"]
