"""Body-less rule builders, requirement handles and the data-frame input predicate."""
import types

import pandas as pd
import pytest

from dovra_duckdb.model import Model
from dovra_duckdb.model_helpers import RequirementWrapper, RuleBuilder, has_dataframe_wrapper
from dovra_duckdb.query import Query
from dovra_duckdb.types import Integer


@pytest.fixture
def person():
    m = Model()
    p = m.Concept("Person", identify_by={"id": Integer})
    p.age = m.Property(f"{p} has {Integer:age}")
    return p


def test_rule_builder_waits_on_the_model(person):
    m = person.model
    heads = (person.age,)
    builder = RuleBuilder(m, heads)
    assert m._pending_rules == [builder] and builder.consequences is heads
    with pytest.raises(ValueError):
        builder.where(None)
    assert m._pending_rules == []  # taken off before the query refused its filter


def test_rule_builder_where_defines_a_rule(person):
    m = person.model
    builder = RuleBuilder(m, (person.age(1),))
    assert builder.where(person.age > 3) is m
    assert len(m.datalog_rules) == 1 and m._pending_rules == []


@pytest.mark.parametrize("road", ["pending", "where()", "define().where()"])
@pytest.mark.parametrize("read", [
    lambda m, X: m.select(X.score).to_df(),
    lambda m, X: m.con.execute(m.select(X.score).to_sql()).fetchall(),
    lambda m, X: m.con.execute("SELECT 1").fetchall(),
    lambda m, X: m.flush_and_evaluate(),
], ids=["to_df", "to_sql", "raw", "flush"])
def test_a_body_less_creation_of_computed_fields_is_written_once(road, read):
    from dovra_duckdb.std import math as dmath

    m = Model()
    X = m.Concept("X")  # no identity: each write would be one more entity
    X.score = m.Property(f"{X} has {Integer:score}")
    P = m.Concept("P", identify_by={"pid": Integer})
    P.score = m.Property(f"{P} has {Integer:score}")
    heads = (X.new(score=dmath.abs(-5) * 2), P.new(pid=dmath.abs(-1), score=dmath.abs(-5) + 1))
    if road == "pending":
        m.define(*heads)
    elif road == "where()":
        m.where().define(*heads)
    else:
        m.define(*heads).where()
    read(m, X)
    read(m, X)
    assert m._pending_rules == []
    assert m.con.execute("SELECT score FROM x").fetchall() == [(10,)]
    assert m.con.execute("SELECT pid, score FROM p").fetchall() == [(1, 6)]
    assert m.select(X.score).to_df()["score"].tolist() == [10]


def test_requirement_where_extends_and_registers(person):
    m = person.model
    query = Query(m, [person.age > 5])
    wrapper = RequirementWrapper(m, ("adult", None, query))
    m._schema_dirty = False
    assert wrapper.where(person.age < 10) is wrapper
    assert wrapper.where() is wrapper
    assert m._schema_dirty is True  # the constraint registry marks the catalog for re-synchronisation
    assert len(query.filters) == 2 and len(query._original_filters) == 1 and len(query._prescriptive_filters) == 2
    assert m.constraints["adult"] == query.to_sql()
    assert m.con.execute("SELECT lumo_get_constraints()").fetchone()[0].count("adult") == 1


def test_requirement_where_leaves_the_shared_query_intact_when_it_cannot_compile(person):
    m = person.model
    query = Query(m, [person.age > 5])
    m.constraints["adult"] = "earlier"
    wrapper = RequirementWrapper(m, ("adult", None, query))
    with pytest.raises(ValueError):
        wrapper.where(object())
    assert len(query.filters) == 1 and not hasattr(query, "_original_filters")
    assert m.constraints["adult"] == "earlier"


def test_requirement_where_ignores_a_non_query(person):
    wrapper = RequirementWrapper(person.model, ("x", None, "SELECT 1"))
    assert wrapper.where(person.age > 1) is wrapper


def _column_like():
    return types.SimpleNamespace(wrapper=object())


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda p: None, False),
        (lambda p: [None, pd.DataFrame({"a": [1]})], True),
        (lambda p: {"a": 1, "b": 2}, False),
        (lambda p: (), False),
        (lambda p: p.age > _column_like(), True),
        (lambda p: p.age > 3, False),
        (lambda p: p.lookup(id=pd.Series([1, 2])), True),
        (lambda p: p.lookup(id=[pd.Series([1])]), False),
        (lambda p: p.lookup(id=_column_like()), True),
    ],
    ids=["none", "list-with-frame", "plain-dict", "empty-tuple", "expression-with-column", "plain-expression",
         "lookup-series", "lookup-list-of-series", "lookup-column"],
)
def test_has_dataframe_wrapper(person, make, expected):
    assert has_dataframe_wrapper(make(person)) is expected
