"""Expression nodes: the operator protocol, node kinds, their text forms and refusals."""

import re

import duckdb
import pytest

from dovra_duckdb.aggregate_expression import AggregateExpression
from dovra_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    ExistsExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReferenceCall,
    caller_is_internal_ast_code,
)
from dovra_duckdb.parameter import Parameter
from dovra_duckdb.types import Float, Integer

X = Float.ref("x")
Y = Integer.ref("y")


def _shape(node):
    return (type(node).__name__, node.left, node.op, node.right)


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: X > 1, ("Expression", X, ">", 1)),
        (lambda: X < 1, ("Expression", X, "<", 1)),
        (lambda: X >= 1, ("Expression", X, ">=", 1)),
        (lambda: X <= 1, ("Expression", X, "<=", 1)),
        (lambda: X == None, ("Expression", X, "=", None)),  # noqa: E711
        (lambda: X != 2, ("Expression", X, "!=", 2)),
        (lambda: X + Y, ("Expression", X, "+", Y)),
        (lambda: X - 1, ("Expression", X, "-", 1)),
        (lambda: X * 2, ("Expression", X, "*", 2)),
        (lambda: X / 2, ("Expression", X, "/", 2)),
        (lambda: 5 + X, ("Expression", 5, "+", X)),
        (lambda: 5 - X, ("Expression", 5, "-", X)),
        (lambda: 5 * X, ("Expression", 5, "*", X)),
        (lambda: 5 / X, ("Expression", 5, "/", X)),
        (lambda: 5 < X, ("Expression", X, ">", 5)),
        (lambda: 5 == X, ("Expression", X, "=", 5)),
        (lambda: X & Y, ("Expression", X, "&", Y)),
        (lambda: X | Y, ("Expression", X, "|", Y)),
    ],
    ids=["gt", "lt", "ge", "le", "eq-none", "ne", "add", "sub", "mul", "div", "radd", "rsub", "rmul", "rdiv",
         "reflected-lt", "reflected-eq", "and", "or"],
)
def test_operators_build_binary_nodes(build, expected):
    node = build()
    assert _shape(node)[0] == expected[0]
    assert node.left is expected[1] and node.op == expected[2] and node.right is expected[3]


def test_identity_comparison_is_plain_boolean():
    node = X > 1
    assert (node == node) is True
    assert (node != node) is False
    assert isinstance(node == (X > 1), Expression)


@pytest.mark.parametrize(
    "action",
    [lambda: bool(X > 1), lambda: (X > 1) and (Y > 2), lambda: 1 < X < 3, lambda: not X],
    ids=["bool", "and", "chained", "not"],
)
def test_truth_test_refused(action):
    with pytest.raises(TypeError, match="don't support Python's `and`/`or`/`not`"):
        action()


@pytest.mark.parametrize(
    "action",
    [lambda: True & X, lambda: -X, lambda: X // 2, lambda: X % 2, lambda: X ** 2],
    ids=["rand", "neg", "floordiv", "mod", "pow"],
)
def test_missing_operators_are_refused_by_the_interpreter(action):
    with pytest.raises(TypeError):
        action()


@pytest.mark.parametrize(
    "method, collection, error, fragment",
    [
        ("isin", [1, 2], None, "in"),
        ("isin", [], None, "in"),
        ("isin", [1, None], None, "in"),
        ("not_in", (), None, "not in"),
        ("not_in", frozenset({1}), None, "not in"),
        ("isin", "ab", TypeError, "isin() requires a list/tuple/set/frozenset, got str"),
        ("isin", {"a": 1}, TypeError, "got dict"),
        ("not_in", range(3), TypeError, "not_in() requires a list/tuple/set/frozenset, got range"),
        ("not_in", [1, None], ValueError, "not_in() received a list containing None"),
        ("not_in", {None}, ValueError, "not_in() received a list containing None"),
    ],
    ids=["isin-list", "isin-empty", "isin-none-ok", "not-in-empty", "not-in-frozenset", "isin-str", "isin-dict",
         "not-in-range", "not-in-none-list", "not-in-none-set"],
)
def test_membership_tests(method, collection, error, fragment):
    if error is not None:
        with pytest.raises(error, match=re.escape(fragment)):
            getattr(X, method)(collection)
        return
    node = getattr(X, method)(collection)
    assert node.op == fragment and node.right is collection


def test_isin_holds_the_callers_collection():
    values = [1]
    node = X.isin(values)
    values.append(2)
    assert node.right == [1, 2]


@pytest.mark.parametrize(
    "build, ok",
    [
        (lambda: X > 25, True),
        (lambda: (X > 1) & (Y < 2), True),
        (lambda: NegatedExpression(X > 1), True),
        (lambda: X.as_bool(), True),
        (lambda: X, False),
        (lambda: X + 1, False),
        (lambda: AggregateExpression("COUNT", X), False),
        (lambda: (X > 1).alias("a"), False),
        (lambda: Parameter("k"), False),
    ],
    ids=["comparison", "conjunction", "negation", "presence", "value-variable", "arithmetic", "aggregate",
         "alias", "parameter"],
)
def test_invert_only_negates_boolean_expressions(build, ok):
    expr = build()
    if ok:
        node = ~expr
        assert isinstance(node, NegatedExpression) and node.expr is expr and node.strict_sql is False
    else:
        with pytest.raises(TypeError, match="~ binds tighter than comparison"):
            ~expr


@pytest.mark.parametrize(
    "expr, refused",
    [
        (X.isin([1, None]), True),
        ((X > 1) & ((Y < 2) | X.isin((None,))), True),
        (X.isin({None}), True),
        (X.isin([1, 2]), False),
        (Expression(X, "in", {None: 1}), False),
        (PresenceExpression(X.isin([None])), False),
        (None, False),
        (42, False),
    ],
    ids=["direct", "two-levels-down", "set", "no-none", "dict-right", "below-presence", "none", "no-op-attr"],
)
def test_negation_refuses_isin_with_none(expr, refused):
    if refused:
        with pytest.raises(ValueError, match="this negates an isin"):
            NegatedExpression(expr, strict_sql=True)
    else:
        node = NegatedExpression(expr, strict_sql=True)
        assert node.expr is expr and node.strict_sql is True


@pytest.mark.parametrize(
    "node, text",
    [
        (Expression(1, ">", 2), "(1 > 2)"),
        (NegatedExpression(Expression(1, ">", 2)), "NOT ((1 > 2))"),
        (PresenceExpression(Expression(1, ">", 2)), "((1 > 2) IS NOT NULL)"),
        (AliasedExpression(Expression(1, "+", 2), "total"), "(1 + 2) AS total"),
        (DistinctExpression(("a", 1)), "DISTINCT a, 1"),
        (FunctionCallExpression("floor", [1.5]), "floor(1.5)"),
        (PropertyReferenceCall("o.customer", "c"), "o.customer(c)"),
        (ExistsExpression(AggregateExpression("COUNT", None), False), "(COUNT(None) != 0)"),
        (Expression(X, "=", 1), "({Primitive:Float:x} = 1)"),
        (Parameter("k"), "Parameter(k)"),
    ],
    ids=["binary", "negation", "presence", "alias", "distinct", "function", "traversal-call", "exists",
         "value-variable-placeholder", "parameter"],
)
def test_text_forms(node, text):
    assert repr(node) == text and str(node) == text


def test_exists_expression_forwards_where_and_per():
    agg = AggregateExpression("COUNT", X)
    exists = ExistsExpression(agg, False)
    assert isinstance(exists, Expression) and (exists.op, exists.right) == ("!=", 0)
    assert ExistsExpression(agg, 1).op == "=="
    condition = X > 3
    assert exists.where(condition) is exists and exists.per(Y) is exists
    assert exists.left is agg and exists._agg is agg
    assert agg._filters == [condition] and agg._per[0] is Y


class _FixedSqlQuery:
    def __init__(self, sql):
        self.sql = sql

    def to_sql(self):
        return self.sql


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT a FROM t", "SELECT DISTINCT a FROM t"),
        ("  select a FROM t", "SELECT DISTINCT a FROM t"),
        ("WITH c AS (SELECT a FROM t) SELECT a FROM c",
         "SELECT DISTINCT * FROM (WITH c AS (SELECT a FROM t) SELECT a FROM c)"),
        ("SELECT\na FROM t", "SELECT DISTINCT * FROM (SELECT\na FROM t)"),
    ],
    ids=["plain", "lower-case-leading-blanks", "with-prefix-wrapped", "line-break-wrapped"],
)
def test_distinct_to_sql_always_keeps_distinct(sql, expected):
    con = duckdb.connect()
    con.execute("CREATE TABLE t AS SELECT * FROM (VALUES (1), (1), (2)) v(a)")
    result = DistinctExpression((_FixedSqlQuery(sql),)).to_sql()
    assert result == expected
    rows = con.execute(result).fetchall()
    assert len(rows) == len(set(rows))


@pytest.mark.parametrize(
    "exprs",
    [(_FixedSqlQuery("SELECT 1"), _FixedSqlQuery("SELECT 2")), (X,), ()],
    ids=["two-queries", "no-to-sql", "empty"],
)
def test_distinct_to_sql_refusals(exprs):
    with pytest.raises(NotImplementedError, match="only supported on DistinctExpression wrapping a Query"):
        DistinctExpression(exprs).to_sql()


def test_nodes_hash_by_identity():
    a, b = X > 1, X > 1
    assert len({a, b}) == 2 and {a: 1}[a] == 1


def _comparison_method():
    # Stands where BaseExpression.__eq__ stands: one frame between the probe and the comparing code.
    return caller_is_internal_ast_code()


@pytest.mark.parametrize(
    "module_name, expected",
    [("dovra_duckdb.compiler.prepass", True), ("dovra_duckdb", True), ("user_program", False),
     ("dovra_duckdbx_other", True)],
    ids=["package-submodule", "package-root", "user-code", "plain-prefix"],
)
def test_internal_caller_detection(module_name, expected):
    namespace = {"__name__": module_name, "_comparison_method": _comparison_method}
    exec("def compare():\n    return _comparison_method()\n", namespace)
    assert namespace["compare"]() is expected


def test_internal_caller_detection_on_a_shallow_stack():
    import threading

    results = []
    thread = threading.Thread(target=lambda: results.append(caller_is_internal_ast_code()))
    thread.start()
    thread.join()
    assert results == [False]
