"""Primitive types, typed value variables, query parameters and aggregate nodes."""

import re

import pytest

from dovra_duckdb.aggregate_expression import AggregateExpression
from dovra_duckdb.expression import Expression
from dovra_duckdb.parameter import Parameter
from dovra_duckdb.types import (
    PRIMITIVE_TYPE_NAMES,
    Any,
    Float,
    Integer,
    Number,
    PrimitiveReference,
    Type,
    resolve_primitive_type_name,
    resolve_sql_type,
    resolve_type_role,
)

VALID = "Valid names: Boolean, Date, DateTime, Float, Integer, String."


@pytest.mark.parametrize(
    "text, expected",
    [
        (lambda: f"{Float}", "{Primitive:Float}"),
        (lambda: str(Float), "{Primitive:Float}"),
        (lambda: f"{Float:price}", "{Primitive:Float:price}"),
        (lambda: f"{Float:>10}", "{Primitive:Float:>10}"),
        (lambda: repr(Float), "Float"),
        (lambda: f"{Number.size(10, 2):price}", "{Primitive:Number.size(10,2):price}"),
        (lambda: Number.size(10, 2).sql_type, "DECIMAL(10,2)"),
        (lambda: Number.size("a", "b").sql_type, "DECIMAL(a,b)"),
        (lambda: f"{Float.ref('x')}", "{Primitive:Float:x}"),
        (lambda: f"{Float.ref('x'):role}", "{Primitive:Float:x:role}"),
        (lambda: repr(Float.ref("x")), "x"),
    ],
    ids=["format-empty", "str", "format-role", "width-not-applied", "repr", "sized-decimal-role", "decimal-sql",
         "size-unchecked", "variable", "variable-role", "variable-repr"],
)
def test_type_text_forms(text, expected):
    assert text() == expected


def test_builtin_types():
    assert list(PRIMITIVE_TYPE_NAMES) == ["Float", "Integer", "String", "Boolean", "Date", "DateTime"]
    assert [t.sql_type for t in PRIMITIVE_TYPE_NAMES.values()] == [
        "DOUBLE", "BIGINT", "VARCHAR", "BOOLEAN", "DATE", "TIMESTAMP"]
    assert Any.sql_type == "DOUBLE" and "Any" not in PRIMITIVE_TYPE_NAMES
    assert f"{Number}".startswith("<dovra_duckdb.types.NumberType object")


def test_fresh_variable_names():
    a, b = Float.ref(), Float.ref()
    assert re.fullmatch(r"val_ref_[0-9a-f]{8}", a.var_name) and a.var_name != b.var_name
    assert isinstance(a, PrimitiveReference) and a.type_obj is Float


def test_variable_equality_in_user_and_library_code():
    x1, x2 = Float.ref("x"), Float.ref("x")
    assert (x1 == x1) is True
    node = x1 == x2
    assert isinstance(node, Expression) and node.op == "="
    assert hash(x1) == hash(x2) and x1._dedup_key() == ("PrimitiveReference", "x")
    namespace = {"__name__": "dovra_duckdb.compiler.unify", "a": x1, "b": Integer.ref("x"), "c": Float.ref("z")}
    assert eval("a == b", namespace) is True
    assert eval("a == c", namespace) is False
    assert isinstance(eval("a == 5", namespace), Expression)


@pytest.mark.parametrize(
    "args, expected",
    [
        ((None,), "VARCHAR"),
        ((None, "BIGINT"), "BIGINT"),
        (("Float",), "DOUBLE"),
        ((Float,), "DOUBLE"),
        (("Any",), "DOUBLE"),
        (("Number.size(38, 14)",), "DECIMAL(38,14)"),
        (("Number.size(10,2)x",), "DECIMAL(10,2)"),
        (("Number.size(p,s)",), ValueError("Unrecognized primitive type name 'Number.size(p,s)'. " + VALID)),
        (("float",), ValueError("Unrecognized primitive type name 'float'. Did you mean 'Float'? " + VALID)),
        (("Bool",), ValueError("Did you mean 'Boolean'?")),
        (("Int64",), ValueError("Unrecognized primitive type name 'Int64'. " + VALID)),
        (("Decimal",), ValueError("Unrecognized primitive type name 'Decimal'. " + VALID)),
        ((5,), ValueError("Unrecognized primitive type name 5. " + VALID)),
        ((Number,), ValueError("Unrecognized primitive type name <dovra_duckdb.types.NumberType")),
    ],
    ids=["none", "none-default", "name", "type", "any", "sized", "sized-trailing", "sized-letters", "hint-float",
         "hint-bool", "no-hint", "decimal", "int", "number-family"],
)
def test_resolve_sql_type(args, expected):
    if isinstance(expected, Exception):
        with pytest.raises(ValueError) as info:
            resolve_sql_type(*args)
        assert str(expected) in str(info.value)
        if "Did you mean" not in str(expected):
            assert "Did you mean" not in str(info.value)
    else:
        assert resolve_sql_type(*args) == expected


def test_resolve_primitive_type_name():
    assert resolve_primitive_type_name("Integer") is Integer
    with pytest.raises(ValueError, match="'Any'"):
        resolve_primitive_type_name("Any")
    with pytest.raises(ValueError, match=re.escape("'Int'. Did you mean 'Integer'? " + VALID)):
        resolve_primitive_type_name("Int")


@pytest.mark.parametrize(
    "value, expected",
    [("Integer", Integer), (Float, Float), ("Any", "Any"), ("Decimal", "Decimal"),
     ("Number.size(10,2)x", "Number.size(10,2)x"), (7, 7)],
    ids=["name", "type", "any", "unknown", "partial-decimal", "non-string"],
)
def test_resolve_type_role(value, expected):
    assert resolve_type_role(value) is expected or resolve_type_role(value) == expected


def test_resolve_type_role_sized_decimal():
    result = resolve_type_role("Number.size(10, 2)")
    assert isinstance(result, Type) and result.name == "Number.size(10, 2)" and result.sql_type == "DECIMAL(10,2)"


@pytest.mark.parametrize(
    "name, accepted",
    [("_", True), ("x", True), ("A1", True), ("_2", True), ("top_k", True), ("", False), ("1st", False),
     ("min age", False), ("min-age", False), ("a.b", False), ("café", False), ("k\n", False)],
    ids=["underscore", "letter", "letter-digit", "underscore-digit", "snake", "empty", "leading-digit", "blank",
         "hyphen", "dot", "accent", "trailing-newline"],
)
def test_parameter_names(name, accepted):
    if accepted:
        assert Parameter(name).name == name
    else:
        with pytest.raises(ValueError) as info:
            Parameter(name)
        assert str(info.value) == (
            f"Parameter({name!r}) is not a valid parameter name -- must start with a letter or underscore and "
            "contain only letters, digits, and underscores, matching DuckDB's own named-parameter syntax ($name).")


def test_parameter_is_an_expression():
    with pytest.raises(TypeError):
        Parameter(5)
    node = Parameter("k") > 5
    assert isinstance(node, Expression) and Parameter("k") is not Parameter("k")


X = Float.ref("x")
Y = Float.ref("y")


@pytest.mark.parametrize(
    "build, text",
    [
        (lambda: AggregateExpression("COUNT", None), "COUNT(None)"),
        (lambda: AggregateExpression("SUM", Y).where(Y > 3).per(X), "SUM({Primitive:Float:y}) FILTER ([({Primitive:Float:y} > 3)]) GROUP BY [x]"),
        (lambda: AggregateExpression("SUM", Y).per(X).where(Y > 3, X < 1),
         "SUM({Primitive:Float:y}) FILTER ([({Primitive:Float:y} > 3), ({Primitive:Float:x} < 1)]) "
         "GROUP BY [x]"),
        (lambda: AggregateExpression("MAX", Y).per().where(), "MAX({Primitive:Float:y})"),
    ],
    ids=["count-none", "filter-then-group", "two-filters", "empty-calls"],
)
def test_aggregate_text(build, text):
    assert repr(build()) == text


def test_aggregate_lists_append_in_order():
    agg = AggregateExpression("COUNT", X)
    assert agg.per(X).per(Y, Y) is agg and agg._per == [X, Y, Y]
    node = agg > 0
    assert node.left is agg
    assert AggregateExpression("COUNT", X)._per is not agg._per


class _Str(str):
    pass


@pytest.mark.parametrize(
    "build, error, message",
    [
        (lambda: AggregateExpression("SUM", "amount"), TypeError,
         "sum('amount') received a bare string -- that's SQL syntax, not Dovra"),
        (lambda: AggregateExpression("SUM", "amount"), TypeError, "e.g. sum(Sale)."),
        (lambda: AggregateExpression("Count", _Str("")), TypeError, "count('') received a bare string"),
        (lambda: AggregateExpression("COUNT", X).per(X, None), ValueError, "per(...) received None"),
        (lambda: AggregateExpression("COUNT", X).where(X > 1, None), ValueError, "where(...) received None"),
    ],
    ids=["string", "string-example", "string-subclass", "per-none", "where-none"],
)
def test_aggregate_refusals(build, error, message):
    with pytest.raises(error, match=re.escape(message)):
        build()


def test_aggregate_refusal_adds_nothing():
    agg = AggregateExpression("COUNT", X)
    with pytest.raises(ValueError):
        agg.per(X, None)
    with pytest.raises(ValueError):
        agg.where(X > 1, None)
    assert agg._per == [] and agg._filters == []
