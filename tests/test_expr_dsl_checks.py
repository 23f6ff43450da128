"""The DSL's argument checks and their messages."""

import re

import pytest

from dovra_duckdb.aggregate_expression import AggregateExpression
from dovra_duckdb.dsl_validation import (
    normalize_single_value_query_argument,
    reject_multiple_top_filters,
    reject_non_numeric_property,
    reject_none,
    reject_per_builder,
    reject_sort_key_or_distinct,
)
from dovra_duckdb.expression import DistinctExpression
import dovra_duckdb
from dovra_duckdb.std import aggregates
from dovra_duckdb.types import Boolean, Float, Integer, String


@pytest.fixture
def m():
    model = dovra_duckdb.Model()
    Sale = model.Concept("Sale")
    model.Property(f"{Sale} has {String:name}")
    model.Property(f"{Sale} has {Boolean:paid}")
    model.Property(f"{Sale} has {Integer:qty}")
    model.Property(f"{Sale} has {Float:price}")
    return model


def test_reject_none():
    x = Float.ref("x")
    reject_none((0, False, "", x), "where")
    with pytest.raises(ValueError) as info:
        reject_none((x, None), "select")
    assert str(info.value) == (
        "select(...) received None where a Dovra expression/column was expected -- check for a variable that was "
        "never assigned, or a typo'd attribute access that silently returned None.")


@pytest.mark.parametrize(
    "arg, message",
    [
        ("name", "cumsum_asc(...) requires a numeric argument to sum; 'name' is a String property -- running sums "
                 "only make sense over numeric quantities."),
        ("paid", "cumsum_asc(...) requires a numeric argument to sum; 'paid' is a Boolean property"),
        ("qty", None),
        ("price", None),
        ("price*2", None),
    ],
    ids=["string", "boolean", "integer", "float", "computed"],
)
def test_reject_non_numeric_property(m, arg, message):
    Sale = m._concepts["Sale"]
    value = Sale.price * 2 if arg == "price*2" else getattr(Sale, arg)
    if message is None:
        reject_non_numeric_property(value, "cumsum_asc")
    else:
        with pytest.raises(ValueError, match=re.escape(message)):
            reject_non_numeric_property(value, "cumsum_asc")


def test_reject_non_numeric_property_with_a_type_name_string(m):
    Sale = m._concepts["Sale"]
    ref = Sale.qty
    ref.prop_obj.target_type = "String"
    with pytest.raises(ValueError, match="'qty' is a String property"):
        reject_non_numeric_property(ref, "sum_over")
    ref.prop_obj.target_type = None
    reject_non_numeric_property(ref, "sum_over")


def test_distinct_filter_refused():
    x = Float.ref("x")
    reject_sort_key_or_distinct((x > 1, x < 3))
    with pytest.raises(ValueError, match=re.escape("where(...) received a distinct(...) expression")):
        reject_sort_key_or_distinct((x > 1, DistinctExpression((x,))))


def test_checks_over_the_standard_aggregates():
    x = Float.ref("x")
    reject_per_builder(())
    with pytest.raises(ValueError, match=re.escape(".per(...) received a PerBuilder object")):
        reject_per_builder((aggregates.per(x),))
    with pytest.raises(ValueError, match=re.escape(".per(...) received a PerBuilder object")):
        AggregateExpression("COUNT", x).per(aggregates.per(x), None)
    with pytest.raises(ValueError, match=re.escape("where(...) received a sort marker (asc(...)/desc())")):
        reject_sort_key_or_distinct((x > 1, aggregates.desc(x)))
    with pytest.raises(ValueError, match=re.escape("received a distinct(...) expression")):
        reject_sort_key_or_distinct((DistinctExpression((x,)), aggregates.desc(x)))
    reject_multiple_top_filters([x > 1, aggregates.top(3, x), x < 2])
    with pytest.raises(ValueError, match=re.escape("where(...) received more than one top(...)")):
        reject_multiple_top_filters([aggregates.order_by(aggregates.desc(x)), aggregates.limit(2)])


def test_single_value_query_arguments(m):
    Sale = m._concepts["Sale"]
    whole = m.where(Sale.qty > 1)
    one = m.where(Sale.qty > 1).select(Sale.price)
    two = m.where(Sale.qty > 1).select(Sale.price, Sale.qty)
    assert normalize_single_value_query_argument(whole, "COUNT") is whole
    assert normalize_single_value_query_argument(whole, "median") is whole
    assert normalize_single_value_query_argument(Sale.price, "min") is Sale.price
    column = normalize_single_value_query_argument(one, "avg")
    assert type(column).__name__ == "UnionColumnReference" and column.union_query.queries[0] is one
    with pytest.raises(ValueError) as info:
        normalize_single_value_query_argument(whole, "SUM")
    assert str(info.value) == (
        "sum(<query>) requires the query to select exactly one column -- got 0. A query with no .select(...) "
        "implicitly projects every column of its base concept, which has no single well-defined value to sum. "
        "Select the one column you mean, e.g. sum(where(...).select(SomeConcept.some_property)).")
    with pytest.raises(ValueError, match=re.escape("max(<query>) requires the query to select exactly one column "
                                                   "-- got 2.")):
        AggregateExpression("MAX", two)
