"""Serialisation-time rewrites: the inverse-relationship collapse and the semantic partition pruning."""
import pytest

from dovra_duckdb.expression import Expression, NegatedExpression, PresenceExpression, FunctionCallExpression
from dovra_duckdb.model import Model
from dovra_duckdb.optimizer import inverse, partition
from dovra_duckdb.optimizer.inverse import optimize_inverse_relationships, replace_variable
from dovra_duckdb.optimizer.partition import (
    bind_expr, collect_knowns, evaluate_expression, make_partition_condition, max_lower, min_upper,
    optimize_semantic_partitioning, prune_redundant_bound,
)
from dovra_duckdb.parameter import Parameter
from dovra_duckdb.std import aggregates as A
from dovra_duckdb.types import Integer, String
from dovra_duckdb.compiler.utils import get_canonical_str


def test_optimizer_package_defines_nothing():
    import dovra_duckdb.optimizer as pkg

    assert [n for n in vars(pkg) if not n.startswith("__")] in ([], ["inverse", "partition"],
                                                                 ["partition", "inverse"])
    assert inverse.__name__ and partition.__name__


# --- inverse-relationship collapse --------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def shop():
    m = Model(require_extension=False)
    Person = m.Concept("Person")
    Order = m.Concept("Order")
    Person.name = m.Property(f"{Person} has name {String}")
    Person.age = m.Property(f"{Person} has age {Integer}")
    Order.customer = m.Property(f"{Order} placed by {Person}", inverse="orders")
    Order.buyer = m.Relationship(f"{Order} bought by {Person}")
    Person.orders = m.Relationship(f"{Person} placed {Order}", inverse="customer")
    Person.purchases = m.Relationship(f"{Person} purchased {Order}", inverse="buyer")
    return m, Person, Order


def _texts(nodes):
    return [get_canonical_str(n) if not hasattr(n, "prop_ref") else repr(n) for n in nodes]


def test_collapse_replaces_the_second_variable(shop):
    m, Person, Order = shop
    p, o, c = Person.ref("p"), Order.ref("o"), Person.ref("c")
    first, second = p.orders(o), o.customer(c)
    filters = [first, second, c.age > 3]
    projections = [c, c.name]
    new_filters, new_projections = optimize_inverse_relationships(filters, projections)
    assert repr(new_filters[0]) == "p.orders(o)" and len(new_filters) == 2
    assert get_canonical_str(new_filters[1]) == "(p.age > 3)"
    assert new_projections[0] is p and get_canonical_str(new_projections[1]) == "p.name"
    # The given lists and nodes are untouched.
    assert filters[1] is second and projections[0] is c and get_canonical_str(filters[2]) == "(c.age > 3)"
    # Every ordered pair is examined, so the order of the two traversals does not matter.
    reordered, _ = optimize_inverse_relationships([second, first], [c])
    assert [repr(f) for f in reordered] == ["p.orders(o)"]


@pytest.mark.parametrize("cardinality, collapses", [(None, False), (1, True), (2, False)],
                         ids=["relationship", "max-cardinality-1", "max-cardinality-2"])
def test_collapse_needs_a_functional_second_relation(shop, cardinality, collapses):
    m, Person, Order = shop
    buyer = Order.properties["buyer"]
    if cardinality is not None:
        buyer._max_cardinality = cardinality
    try:
        p, o, c = Person.ref("p"), Order.ref("o"), Person.ref("c")
        filters, projections = [p.purchases(o), o.buyer(c)], [c.name]
        new_filters, new_projections = optimize_inverse_relationships(filters, projections)
        assert (new_filters is not filters) == collapses
        if not collapses:
            assert new_projections is projections
    finally:
        if cardinality is not None:
            del buyer._max_cardinality


def test_functional_first_relation_alone_does_not_collapse(shop):
    m, Person, Order = shop
    o, p, o2 = Order.ref("o"), Person.ref("p"), Order.ref("o2")
    filters = [o.customer(p), p.orders(o2)]
    assert optimize_inverse_relationships(filters, [o2])[0] is filters


def test_no_filters_or_no_pair_returns_the_given_lists(shop):
    m, Person, Order = shop
    projections = [Person.name]
    filters = []
    assert optimize_inverse_relationships(filters, projections)[0] is filters
    plain = [Person.age > 1]
    result = optimize_inverse_relationships(plain, projections)
    assert result[0] is plain and result[1] is projections


def test_collapse_rebuilds_every_node_over_the_collapsed_variable(shop):
    m, Person, Order = shop
    p, o, c = Person.ref("p"), Order.ref("o"), Person.ref("c")
    agg = A.string_join(p, c.name, sep=";").where(c.age > 1).per(c)
    negated = NegatedExpression(c.age == 3, strict_sql=True)
    nested = (c.age > 1) | o.customer(c)
    filters = [p.orders(o), o.customer(c), negated, nested]
    projections = [agg, A.rank(A.desc(c.age)).per(c.name), FunctionCallExpression("upper", [c.name]),
                   PresenceExpression(c.age), A.sum_over(c.age).per(c)]
    new_filters, new_projections = optimize_inverse_relationships(filters, projections)
    new_agg = new_projections[0]
    assert new_agg._sep == ";" and new_agg._over[0] is p
    assert get_canonical_str(new_agg.arg) == "p.name" and new_agg._per[0] is p
    assert get_canonical_str(new_agg._filters[0]) == "(p.age > 1)"
    assert new_filters[1].strict_sql is True and get_canonical_str(new_filters[1].expr) == "(p.age = 3)"
    # A matched traversal inside an expression stays, pointing at X.
    assert repr(new_filters[2].right.target) == "p"
    rank = new_projections[1]
    assert get_canonical_str(rank.sort_keys[0].expr) == "p.age" and rank.sort_keys[0].direction == "DESC"
    assert get_canonical_str(rank.grouping[0]) == "p.name"
    assert get_canonical_str(new_projections[2].args[0]) == "p.name"
    assert get_canonical_str(new_projections[3].expr) == "p.age"
    assert new_projections[4].grouping[0] is p
    # The user's window node keeps its own partition.
    assert projections[4].grouping[0] is c


def test_replace_variable_keeps_flags(shop):
    m, Person, Order = shop
    o, c, p = Order.ref("o"), Person.ref("c"), Person.ref("p")
    call = Order.properties["buyer"](o, c).optional()
    replaced = replace_variable(call, c, p)
    assert replaced is not call and replaced.is_optional and replaced.args[1] is p
    exists = A.exists(c).where(c.age > 1)
    plain = replace_variable(exists, c, p)
    assert type(plain) is Expression and plain.op == "!=" and plain.left.arg is p
    assert replace_variable(Person.ref("c"), c, p) is p  # a reference of the same alias is the same variable
    assert replace_variable(5, c, p) == 5
    # The leading arguments of a several-argument aggregate are variables of the query like its last one.
    counted = replace_variable(A.count(c, o).where(c.age > 1), c, p)
    assert counted._over == [p] and counted._filters[0].left.concept_ref is p


# --- partition facts ----------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def sales():
    m = Model(require_extension=False)
    Sale = m.Concept("Sale", partition_by="year", partitions={"old": (None, 2000), "new": (2000, None)})
    Sale.year = m.Property(f"{Sale} has year {Integer}")
    Sale.region = m.Property(f"{Sale} has region {String}")
    Sale.amt = m.Property(f"{Sale} has amt {Integer}")
    return m, Sale


@pytest.mark.parametrize(
    "value, text",
    [
        ((10, 20), "((s.year >= 10) & (s.year < 20))"),
        ((10, None), "(s.year >= 10)"),
        ((None, 20), "(s.year < 20)"),
        ((None, None), "None"),
        ("EU", "(s.year = 'EU')"),
        ([10, 20], "(s.year = [10, 20])"),
        ((1, 2, 3), "(s.year = (1, 2, 3))"),
    ],
    ids=["range", "lower-only", "upper-only", "unbounded", "value", "list", "triple"],
)
def test_make_partition_condition(sales, value, text):
    m, Sale = sales
    assert get_canonical_str(make_partition_condition(Sale.ref("s"), "year", value)) == text


def test_bind_expr(sales):
    m, Sale = sales
    s, t = Sale.ref("s"), Sale.ref("t")
    assert bind_expr(None, s) is None
    assert get_canonical_str(bind_expr(Sale.region != "US", s)) == "(s.region != 'US')"
    assert get_canonical_str(bind_expr(t.amt > 0, s)) == "(s.amt > 0)"
    other = Model(require_extension=False).Concept("Other")
    assert bind_expr(other, s) is other


@pytest.mark.parametrize(
    "call, result",
    [
        (lambda: max_lower((5, True), (5, False)), (5, False)),
        (lambda: min_upper((5, True), (5, True)), (5, True)),
        (lambda: max_lower(None, (3, False)), (3, False)),
        (lambda: max_lower((7, True), (3, False)), (7, True)),
        (lambda: min_upper((7, True), (3, False)), (3, False)),
    ],
    ids=["equal-lower", "equal-upper", "one-missing", "higher-lower", "lower-upper"],
)
def test_bounds_combine(call, result):
    assert call() == result


def test_collect_knowns(sales):
    m, Sale = sales
    s = Sale.ref("s")
    values, bounds = collect_knowns([s.year == 5, s.year == 7, (s.amt > 3) & (s.amt >= 3), s.region < 10,
                                     s.region <= 8, (s.amt > 100) | (s.amt < 0), s.amt > Parameter("p")])
    assert values == {"s.year": 7}
    assert bounds == {"s.amt": {"lower": (3, False), "upper": None}, "s.region": {"lower": None, "upper": (8, True)}}
    literal_first = collect_knowns([Expression(5, "<", s.amt)])[1]
    assert literal_first == {"s.amt": {"lower": (5, False), "upper": None}}


def _evaluate(facts, cond):
    values, bounds = collect_knowns(facts)
    return evaluate_expression(cond, values, bounds)


EVALUATIONS = [
    ("known-above", lambda s: [s.year == 5], lambda s: s.year >= 10, False),
    ("negated-known", lambda s: [s.year == 5], lambda s: NegatedExpression(s.year >= 10), True),
    ("or-with-unknown", lambda s: [s.year == 5], lambda s: (s.year >= 10) | (s.amt == 1), None),
    ("and-with-false", lambda s: [s.year == 5], lambda s: (s.year >= 10) & (s.amt == 1), False),
    ("exclusive-gt-equal", lambda s: [s.year > 10], lambda s: s.year > 10, True),
    ("exclusive-ge", lambda s: [s.year > 10], lambda s: s.year >= 10, True),
    ("exclusive-eq", lambda s: [s.year > 10], lambda s: s.year == 10, False),
    ("exclusive-lt", lambda s: [s.year > 10], lambda s: s.year < 10, False),
    ("exclusive-le", lambda s: [s.year > 10], lambda s: s.year <= 10, False),
    ("exclusive-gt-above", lambda s: [s.year > 10], lambda s: s.year > 11, None),
    # An inclusive bound equal to the literal never decides the strict comparison: p >= 10 allows p = 10.
    ("inclusive-gt", lambda s: [s.year >= 10], lambda s: s.year > 10, None),
    ("inclusive-eq", lambda s: [s.year >= 10], lambda s: s.year == 10, None),
    ("inclusive-lt", lambda s: [s.year >= 10], lambda s: s.year < 10, False),
    ("inclusive-le", lambda s: [s.year >= 10], lambda s: s.year <= 10, None),
    ("inclusive-upper-lt", lambda s: [s.year <= 10], lambda s: s.year < 10, None),
    ("exclusive-upper-lt", lambda s: [s.year < 10], lambda s: s.year < 10, True),
    ("parameter", lambda s: [s.year == Parameter("y")], lambda s: s.year == 3, None),
    ("known-one-is-not-true", lambda s: [s.amt == 1], lambda s: s.amt & (s.year == 3), None),
]


@pytest.mark.parametrize("facts, cond, result", [e[1:] for e in EVALUATIONS], ids=[e[0] for e in EVALUATIONS])
def test_evaluate_expression(sales, facts, cond, result):
    m, Sale = sales
    s = Sale.ref("s")
    assert _evaluate(facts(s), cond(s)) is result


def test_ordering_a_text_against_a_number_is_refused(sales):
    m, Sale = sales
    s = Sale.ref("s")
    with pytest.raises(TypeError):
        _evaluate([s.year > 3], s.year > "a")


@pytest.mark.parametrize(
    "known, text",
    [
        (lambda s: [s.year > 120], "(s.year < 200)"),
        (lambda s: [s.year > 100], "(s.year < 200)"),
        (lambda s: [s.year >= 100], "(s.year < 200)"),
        (lambda s: [s.year >= 50], "((s.year >= 100) & (s.year < 200))"),
        (lambda s: [s.year > 120, s.year < 150], "None"),
    ],
    ids=["tighter", "exclusive-equal", "inclusive-equal", "looser", "both-implied"],
)
def test_prune_redundant_bound(sales, known, text):
    m, Sale = sales
    s = Sale.ref("s")
    cond = (s.year >= 100) & (s.year < 200)
    assert get_canonical_str(prune_redundant_bound(cond, collect_knowns(known(s))[1])) == text
    keep = collect_knowns([s.year >= 100])[1]
    assert prune_redundant_bound(s.year > 100, keep) is not None


# --- optimize_semantic_partitioning -------------------------------------------------------------------------------

@pytest.fixture()
def regions():
    m = Model(require_extension=False)
    Order = m.Concept("Order", partition_by="region", partitions={"eu": "EU", "us": "US"})
    Order.region = m.Property(f"{Order} has region {String}")
    Order.amt = m.Property(f"{Order} has amt {Integer}")
    Range = m.Concept("Range", partition_by="p", partitions={"a": (0, 100), "b": (100, 200)})
    Range.p = m.Property(f"{Range} has p {Integer}")
    Open = m.Concept("Open", partition_by="p", partitions={"low": (None, 10), "any": (None, None)})
    Open.p = m.Property(f"{Open} has p {Integer}")
    Single = m.Concept("Single", partition_by="k", partitions={"only": 1})
    Single.k = m.Property(f"{Single} has k {Integer}")
    Single.v = m.Property(f"{Single} has v {Integer}")
    return m, Order, Range, Open, Single


def _prune(m, filters, projections=()):
    result, contradiction = optimize_semantic_partitioning(filters, list(projections), m)
    return [get_canonical_str(f) for f in result], contradiction


PRUNING = [
    ("no-filters", lambda O, R, X, S: ([], [O.ref("o").amt]), [], False),
    ("value-already-present", lambda O, R, X, S: ([O.ref("o").region == "EU"], []), ["(o.region = 'EU')"], False),
    ("two-values", lambda O, R, X, S: ([O.ref("o").region == "EU", O.ref("o").region == "US"], []),
     ["(o.region = 'EU')", "(o.region = 'US')", "(1 == 2)"], True),
    ("parameter", lambda O, R, X, S: ([O.ref("o").region == Parameter("r")], []),
     ["(o.region = Parameter(r))"], False),
    ("range-tail-appended", lambda O, R, X, S: ([R.ref("r").p > 120], []), ["(r.p > 120)", "(r.p < 200)"], False),
    ("range-both-open", lambda O, R, X, S: ([R.ref("r").p <= 1990], []), ["(r.p <= 1990)"], False),
    ("single-partition", lambda O, R, X, S: ([S.ref("s").v > 1], []), ["(s.v > 1)", "(s.k = 1)"], False),
    # x >= 10 and not(x > 10) hold at x = 10: a wrong strict-bound rule would prune this to nothing.
    ("strict-negation-keeps-rows", lambda O, R, X, S: ([R.ref("r").p >= 100, NegatedExpression(R.ref("r").p > 100)],
                                                       []),
     ["(r.p >= 100)", "NOT ((r.p > 100))", "(r.p < 200)"], False),
    ("empty-bounds", lambda O, R, X, S: ([R.ref("r").p > 150, R.ref("r").p < 50], []),
     ["(r.p > 150)", "(r.p < 50)", "(1 == 2)"], True),
    # A (None, None) partition admits every entity, so it is never ruled out.
    ("unbounded-partition-stays", lambda O, R, X, S: ([X.ref("x").p > 50], []), ["(x.p > 50)"], False),
]


@pytest.mark.parametrize("build, texts, contradiction", [p[1:] for p in PRUNING], ids=[p[0] for p in PRUNING])
def test_optimize_semantic_partitioning(regions, build, texts, contradiction):
    m, Order, Range, Open, Single = regions
    filters, projections = build(Order, Range, Open, Single)
    given = list(filters)
    got_texts, got_contradiction = _prune(m, filters, projections)
    assert got_texts[:len(texts)] == texts and len(got_texts) == len(texts)
    assert got_contradiction is contradiction
    assert len(filters) == len(given) and all(a is b for a, b in zip(filters, given))


def test_empty_filter_list_is_returned_itself(regions):
    m = regions[0]
    filters = []
    assert optimize_semantic_partitioning(filters, [], m) == (filters, False)
    assert optimize_semantic_partitioning(filters, [], m)[0] is filters


def test_requirements_rule_partitions_out(regions):
    m, Order, Range, Open, Single = regions
    o = Order.ref("o")
    m.requirements.append(("no_us", Order.region != "US", None))
    m.requirements.append(("other", Single.v >= 0, None))
    try:
        texts, contradiction = _prune(m, [o.amt > 3], [o.amt])
    finally:
        del m.requirements[-2:]
    assert texts == ["(o.amt > 3)", "(o.region = 'EU')"] and contradiction is False


@pytest.mark.parametrize(
    "build",
    [
        lambda S: ([S.ref("a").v > 1], [S.ref("b", ).optional().v]),
        lambda S: ([S.ref("a").v > 1], [A.count(S.ref("b"))]),
        lambda S: ([S.ref("a").v > 1, A.exists(S.ref("b")).where(S.ref("b").v > 0)], []),
    ],
    ids=["optional-reference", "aggregate-only", "exists-only"],
)
def test_optional_and_aggregate_only_variables_are_left_alone(regions, build):
    m, Order, Range, Open, Single = regions
    filters, projections = build(Single)
    texts, _ = _prune(m, filters, projections)
    assert texts == [get_canonical_str(f) for f in filters] + ["(a.k = 1)"]


def test_variables_are_visited_in_first_met_order(regions):
    m, Order, Range, Open, Single = regions
    refs = [Single.ref(f"s{i}") for i in range(6)]
    filters = [r.v > i for i, r in enumerate(refs)]
    texts, _ = _prune(m, filters, [])
    assert texts[6:] == [f"(s{i}.k = 1)" for i in range(6)]


def test_collapsed_query_runs_with_the_right_rows():
    import dovra_duckdb as dd
    from dovra_duckdb.compiler.ast_serializer_query import serialize_query

    m = dd.Model()
    Person = m.Concept("Person")
    Order = m.Concept("Order")
    Person.name = m.Property(f"{Person} has name {String}")
    Order.code = m.Property(f"{Order} has code {String}")
    Order.customer = m.Property(f"{Order} placed by {Person}", inverse="orders")
    Person.orders = m.Relationship(f"{Person} placed {Order}", inverse="customer")
    m.con.execute("INSERT INTO person (id, name) VALUES ('1', 'ann'), ('2', 'bob')")
    m.con.execute("INSERT INTO \"order\" (id, code, customer_id) VALUES ('10', 'A', '1'), ('11', 'B', '1'), "
                  "('12', 'C', '2')")
    m.con.execute("INSERT INTO rel_person_orders_order VALUES ('1', '10'), ('1', '11'), ('2', '12')")
    p, o, c = Person.ref("p"), Order.ref("o"), Person.ref("c")
    query = m.where(p.orders(o), o.customer(c)).select(p.name, o.code, c.name.alias("cn"))
    assert "[0,c,Person]" not in serialize_query(query)  # one join less
    rows = sorted(tuple(r) for r in query.to_df().itertuples(index=False))
    assert rows == [("ann", "A", "ann"), ("ann", "B", "ann"), ("bob", "C", "bob")]
