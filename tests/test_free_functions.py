"""The package's free functions: model inference, requirements, data frames and expression builders."""

import pandas as pd
import pytest

from dovra_duckdb import Integer, Model, String
from dovra_duckdb.concept_helpers import EntityCreation
from dovra_duckdb.expression import AliasedExpression, DistinctExpression, Expression, NegatedExpression
from dovra_duckdb.query import set_active_model
from dovra_duckdb.semantic_helpers import (
    New, alias, data, distinct, not_, not_sql, rank_asc, rank_desc, require, select, where,
)
from dovra_duckdb.std.aggregates import asc, desc, rank

def people(name):
    model = Model(name)
    P = model.Concept("Person", identify_by={"pid": Integer})
    P.name = model.Property(f"{P} has name {String}")
    P.age = model.Property(f"{P} has age {Integer}")
    model.con.execute("INSERT INTO person (pid, name, age) VALUES (1,'Ann',40),(2,'Bob',NULL),(3,'Cy',7)")
    return model, P


@pytest.fixture
def two():
    a, A = people("a")
    b, B = people("b")
    return a, A, b, B


def test_queries_run_on_the_model_of_their_concepts(two):
    a, A, b, B = two
    assert where(A.age > 5).model is a and select(A.name).model is a
    ref = A.ref()
    assert where(ref.age > 5, A.name == "Ann").select(ref.name).model is a
    assert sorted(select(A.name).to_df()["name"]) == ["Ann", "Bob", "Cy"]
    assert where().model is b and where().filters == [] and select(1).model is b


def test_concepts_of_two_models_are_refused(two):
    a, A, b, B = two
    for call in (lambda: where(A.age == B.age), lambda: select(A.name, B.name)):
        with pytest.raises(ValueError, match="this call references concepts from more than one Model"):
            call()


def test_no_active_model():
    import threading

    errors = []

    def run():
        try:
            where()
        except ValueError as e:
            errors.append(str(e))

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    assert errors == ["No active Model defined. Initialize a Model first."]


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("c", "n"), {"name": "m"}, TypeError, "require() got a name both positionally and as a keyword"),
    (("n",), {}, TypeError, "require() needs at least one condition"),
    ((), {"name": "n"}, TypeError, "require() needs at least one condition"),
])
def test_require_argument_refusals(args, kwargs, error, message):
    with pytest.raises(error) as info:
        require(*args, **kwargs)
    assert str(info.value) == message


def test_require_names_and_models(two):
    a, A, b, B = two
    one = require(A.age >= 0)
    assert not isinstance(one, list)
    handles = require(A.age >= 0, B.age >= 0, "adult")
    assert len(handles) == 2 and "adult_1" in a.constraints and "adult_2" in b.constraints
    require(A.age >= 0, "solo")
    assert "solo" in a.constraints


def test_data_uses_the_active_model(two):
    a, A, b, B = two
    w = data([(1, 2)], columns=["x", "y"])
    assert list(w.df.columns) == ["x", "y"] and w._model is b
    frame = pd.DataFrame({"p": [1]})
    assert list(data(frame, columns=["zz"]).df.columns) == ["p"]
    set_active_model(a)
    assert data([{"q": 1}])._model is a


def test_builders(two):
    a, A, b, B = two
    assert isinstance(New(A, pid=9), EntityCreation)
    age, name = A.age, A.name
    built = rank_desc(age, name)
    expected = rank(desc(age), desc(name))
    assert type(built) is type(expected) and built.func == expected.func == "rank"
    assert all(x.expr is y.expr and x.direction == y.direction for x, y in zip(built.sort_keys, expected.sort_keys))
    assert [k.direction for k in rank_asc(age).sort_keys] == [asc(age).direction]
    assert rank_asc().sort_keys == ()
    e1, e2, e3 = A.age > 1, A.age < 9, A.name == "x"
    n = not_(e1, e2, e3)
    assert isinstance(n, NegatedExpression) and n.strict_sql is False
    assert n.expr.op == "&" and n.expr.left.left is e1 and n.expr.left.right is e2 and n.expr.right is e3
    assert not_(e1).expr is e1 and not_sql(e1).strict_sql is True
    for fn, msg in ((not_, "not_ requires at least one expression"), (not_sql, "not_sql requires at least one "
                                                                            "expression")):
        with pytest.raises(ValueError, match=msg):
            fn()
    assert isinstance(alias(A.age, "years"), AliasedExpression)
    with pytest.raises(ValueError, match=r"alias\(expr, 'total'\) received expr=None"):
        alias(None, "total")
    d = distinct(A.age, A.name)
    assert isinstance(d, DistinctExpression) and len(d.exprs) == 2 and d.exprs[0] is not None
    assert distinct().exprs == ()
    assert isinstance(e1, Expression)


def test_not_and_not_sql_differ_on_null(two):
    a, A, b, B = two
    loose = where(not_(A.age == 40)).select(A.name).to_df()
    strict = where(not_sql(A.age == 40)).select(A.name).to_df()
    assert sorted(loose["name"]) == ["Bob", "Cy"] and sorted(strict["name"]) == ["Cy"]
