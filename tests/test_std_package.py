"""The std package body, the function-call builder contract, the declarative constraints and relation properties."""
import importlib

import pytest

import dovra_duckdb as dd
from dovra_duckdb import std
from dovra_duckdb.expression import Expression, FunctionCallExpression, NegatedExpression
from dovra_duckdb.std import alglib, bitstring, blob, constraints, datetime, json, list as lst, map as mp, math
from dovra_duckdb.std import numbers

STD_ALL = ["paths", "strings", "math", "datetime", "aggregates", "alglib", "regex", "numbers", "constraints",
           "list_module", "struct_module", "json_module", "blob_module", "bitstring_module", "map_module",
           "union_module", "geometry_module", "enum_module", "system_module"]


def test_package_body_binds_the_modules_in_order():
    assert std.__all__ == STD_ALL and std.__doc__ is None
    namespace = {}
    exec("from dovra_duckdb.std import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(STD_ALL)
    assert std.list_module is std.list is importlib.import_module("dovra_duckdb.std.list")
    assert std.math is math and std.math is not importlib.import_module("math")
    assert dd.math is math and dd.numbers is numbers and dd.hash is numbers.hash and dd.least is math.least


NODE_CASES = [
    ("one-argument", lambda x, y: math.floor(x), "floor", lambda x, y: [x]),
    ("keyword-parameter", lambda x, y: math.radians(degrees=x), "radians", lambda x, y: [x]),
    ("default-tolerance", lambda x, y: math.isclose(x, y), "isclose", lambda x, y: [x, y, 1e-09]),
    ("variadic", lambda x, y: math.coalesce(x, y, 3), "coalesce", lambda x, y: [x, y, 3]),
    ("variadic-empty", lambda x, y: math.least(), "least", lambda x, y: []),
    ("no-parameters", lambda x, y: math.pi(), "pi", lambda x, y: []),
    ("pattern-first", lambda x, y: bitstring.bit_position(x, y), "bit_position", lambda x, y: [x, y]),
    ("keywords-land-in-order", lambda x, y: bitstring.get_bit(index_expr=y, bitstring_expr=x), "get_bit",
     lambda x, y: [x, y]),
    ("prepend-element-first", lambda x, y: lst.list_prepend(x, y), "list_prepend", lambda x, y: [x, y]),
    ("append-list-first", lambda x, y: lst.list_append(x, y), "list_append", lambda x, y: [x, y]),
    ("json-object-pairs", lambda x, y: json.json_object(name=x, age=y), "json_object",
     lambda x, y: ["name", x, "age", y]),
    ("json-object-other-order", lambda x, y: json.json_object(age=y, name=x), "json_object",
     lambda x, y: ["age", y, "name", x]),
    ("decode-default", lambda x, y: blob.decode(x), "decode", lambda x, y: [x, "utf-8"]),
    ("age-drops-none", lambda x, y: datetime.age(x, None), "age", lambda x, y: [x]),
    ("age-keeps-false", lambda x, y: datetime.age(x, 0), "age", lambda x, y: [x, 0]),
    ("date-part-first", lambda x, y: datetime.date_diff("day", x, y), "date_diff", lambda x, y: ["day", x, y]),
    ("map-keys-first", lambda x, y: mp.map(x, y), "map", lambda x, y: [x, y]),
    ("cast-type-sent-unchanged", lambda x, y: numbers.cast(x, "NOT A TYPE"), "cast", lambda x, y: [x, "NOT A TYPE"]),
    ("raw-source-drops-lang", lambda x, y: numbers.raw_source("sql", "1 + 1"), "raw_source", lambda x, y: ["1 + 1"]),
]


@pytest.mark.parametrize("build, name, args", [c[1:] for c in NODE_CASES], ids=[c[0] for c in NODE_CASES])
def test_builders_send_their_arguments_unchanged(build, name, args):
    x, y = object(), [1, 2]
    node = build(x, y)
    assert type(node) is FunctionCallExpression and node.func_name == name
    assert type(node.args) is list and node.args == args(x, y)
    assert all(a is b for a, b in zip(node.args, args(x, y)) if not isinstance(b, (str, int, float)))
    assert build(x, y) is not node and build(x, y).args is not node.args


def test_composed_math_builders():
    x = dd.Float.ref("x")
    acot = math.acot(x)
    assert acot.op == "-" and acot.left.op == "/" and acot.left.left.func_name == "pi" and acot.left.right == 2
    assert acot.right.func_name == "atan" and acot.right.args[0] is x
    coth = math.coth(x)
    assert (coth.left, coth.op, coth.right.func_name) == (1, "/", "tanh")
    assert math.acoth(2).args == [0.5] and math.acoth(x).args[0].right is x
    with pytest.raises(ZeroDivisionError):
        math.acoth(0)


def test_wrong_calls_are_refused_by_the_interpreter():
    with pytest.raises(TypeError):
        lst.list_slice([1], 2)
    with pytest.raises(TypeError):
        json.json_object(1)
    with pytest.raises(TypeError):
        blob.encode("a", "latin-1")


@pytest.fixture
def model():
    m = dd.Model()
    Person = m.Concept("Person")
    Person.first = m.Property(f"{Person} has first {dd.String}")
    Person.last = m.Property(f"{Person} has last {dd.String}")
    Person.age = m.Property(f"{Person} has age {dd.Integer}")
    Person.knows = m.Relationship(f"{Person} knows {Person}")
    m.con.execute("INSERT INTO person (id, first, last, age) VALUES ('1', 'a', 'x', 70), ('2', 'b', 'y', 10), "
                  "('3', 'c', 'z', NULL)")
    return m, Person


def test_combinators_build_boolean_trees(model):
    _, Person = model
    a, b, c = Person.age > 1, Person.age > 2, Person.age > 3
    assert constraints.anyof(a) is a
    tree = constraints.anyof(a, b, c)
    assert tree.op == "|" and tree.right is c and tree.left.left is a and tree.left.right is b
    ex = constraints.exclusive(a, b, c)
    pairs = [ex.left.left, ex.left.right, ex.right]
    assert all(type(p) is NegatedExpression for p in pairs)
    assert [(p.expr.left, p.expr.right) for p in pairs] == [(a, b), (a, c), (b, c)]
    one = constraints.oneof(a, b)
    assert one.op == "&" and one.left.op == "|" and type(one.right) is NegatedExpression


@pytest.mark.parametrize("call, message", [
    (lambda: constraints.anyof(), "anyof() requires at least one argument"),
    (lambda: constraints.oneof(), "anyof() requires at least one argument"),
    (lambda: constraints.oneof(1), "exclusive() requires at least two arguments"),
    (lambda: constraints.unique(), "unique() requires at least one property"),
    (lambda: constraints.unique("age"), "unique() arguments must be property references"),
])
def test_constraint_argument_errors(call, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call()


@pytest.mark.parametrize("build, keys", [
    (lambda P: constraints.anyof(P.age > 50, P.age < 20), [1, 2]),
    (lambda P: constraints.exclusive(P.age > 5, P.age > 50), [2]),
    (lambda P: constraints.oneof(P.age > 5, P.age > 50), [2]),
], ids=["anyof", "exclusive", "oneof"])
def test_combinators_filter_queries(model, build, keys):
    m, Person = model
    df = m.where(build(Person)).select(Person.first.alias("f")).to_df()
    assert sorted(df["f"]) == ["abc"[k - 1] for k in keys]


def test_unique_declares_a_requirement_with_its_violation_sql(model):
    m, Person = model
    name = constraints.unique(Person.first, Person.last)
    second = constraints.unique(Person.age)
    assert name == "unique_" + str(id(m)) + "_1" and second.endswith("_2")
    sql = m.constraints[name]
    assert sql == ('SELECT "first", "last" FROM "person" WHERE "first" IS NOT NULL AND "last" IS NOT NULL '
                   'GROUP BY "first", "last" HAVING COUNT(*) > 1;')
    entry = m._requirements[-1]
    assert entry[0] == second and entry[1] is None and entry[2].filters == [] and entry[2].projections == []
    assert m.con.execute(sql).fetchall() == []
    m.con.execute("INSERT INTO person (id, first, last) VALUES ('4', 'a', 'x'), ('5', 'c', NULL), ('6', 'c', NULL)")
    # A NULL in a constrained column never counts towards a violation.
    assert m.con.execute(sql).fetchall() == [("a", "x")]
    assert name in m.con.execute("SELECT lumo_get_constraints()").fetchone()[0]


def test_unique_quotes_names():
    m = dd.Model()
    Odd = m.Concept("Odd", table_name='odd"t')
    Odd.v = m.Property(f'{Odd} has v {dd.String}', column_name='v')
    Odd.v.name = 'v"q'
    name = constraints.unique(Odd.v)
    assert m.constraints[name].startswith('SELECT "v""q" FROM "odd""t" WHERE "v""q" IS NOT NULL')


def test_relation_properties(model):
    m, Person = model
    knows = Person.knows.prop_obj if hasattr(Person.knows, "prop_obj") else Person.knows
    assert alglib.symmetric(knows) is None
    alglib.symmetric(knows)
    assert knows._algebraic_properties == {"symmetric"}
    assert alglib.equivalence_relation(knows) is None
    assert knows._algebraic_properties == {"symmetric", "reflexive", "transitive"}
    alglib.max_cardinality(knows)
    assert knows._max_cardinality == 1
    alglib.max_cardinality(knows, "1")
    assert knows._max_cardinality == "1"
    for call in (alglib.symmetric, alglib.transitive, alglib.max_cardinality):
        with pytest.raises(TypeError, match="can only be declared on Relationship types"):
            call(Person.age.prop_obj)
    # The words survive a full catalog re-synchronisation.
    from dovra_duckdb.compiler.catalog_sync import sync_catalog_to_cpp

    sync_catalog_to_cpp(m, force=True)


def test_relation_properties_without_the_extension():
    m = dd.Model()
    Person = m.Concept("Person")
    Person.knows = m.Relationship(f"{Person} knows {Person}")
    rel = Person.knows.prop_obj

    class Broken:
        def execute(self, *a, **k):
            raise RuntimeError("no extension")

    rel.model = type("M", (), {"con": Broken()})()
    assert alglib.transitive(rel) is None and rel._algebraic_properties == {"transitive"}


def test_list_arguments_are_written_in_their_own_order():
    from dovra_duckdb.compiler.ast_serializer import serialize_node

    assert serialize_node(lst.list_reverse([3, 1, 2])) == "[6,list_reverse,,[26,,,[5,,3][5,,1][5,,2]]]"
    # On the right of "in" the items remain a set, written sorted.
    x = dd.Integer.ref("x")
    assert serialize_node(x.isin([3, 1, 2])).endswith("[26,,,[5,,1][5,,2][5,,3]]]")
