"""Data-frame and table wrappers: column references, aliased views and their use in queries and loads."""
import copy

import pandas as pd
import pytest

from dovra_duckdb import Integer, Model, String
from dovra_duckdb.loader import load_facts
from dovra_duckdb.wrapper import DataColumnReference, DataFrameWrapper, TableWrapper


@pytest.fixture
def m():
    return Model()


def test_columns_by_attribute_and_item(m):
    w = m.data(pd.DataFrame({"name": ["a"], "df": [1], "ref": [2], "x": [3]}))
    assert isinstance(w.name, DataColumnReference) and w.name.name == "name"
    assert repr(w.x) == w._wrapper_name + ".x" and w._wrapper_name.startswith("df_")
    assert isinstance(w.df, pd.DataFrame) and callable(w.ref)
    assert isinstance(w["df"], DataColumnReference)
    with pytest.raises(AttributeError, match="DataFrame has no column 'nope'"):
        w.nope
    with pytest.raises(KeyError, match="DataFrame has no column 'nope'"):
        w["nope"]
    assert DataFrameWrapper(pd.DataFrame({"a": [1]}), name="rel").name == "rel"
    assert copy.copy(w).df is w.df


def test_to_schema(m):
    w = DataFrameWrapper(pd.DataFrame({"a": [1], "b": [2], "c": [3]}))
    assert list(w.to_schema()) == ["a", "b", "c"]
    assert list(w.to_schema(["b"])) == ["a", "c"] and w.to_schema(["b"])["c"].wrapper is w


def test_ref_views_share_the_counter_and_rows(m):
    w = m.data(pd.DataFrame({"k": [1, 2]}))
    n = int(w._wrapper_name[3:])
    a, b = w.ref(), w.ref()
    c = m.data(pd.DataFrame({"k": [3]}))
    d = w.ref()
    assert [x._wrapper_name for x in (a, b, c, d)] == ["df_%d" % i for i in range(n + 1, n + 5)]
    assert a.df is w.df and a._model is m
    assert m.con.execute(f'SELECT sum(k) FROM "{a._wrapper_name}"').fetchone()[0] == 3
    counter = m._df_counter
    named = w.ref("mine")
    assert named._wrapper_name == "mine" and m._df_counter == counter
    assert w.ref("mine")._wrapper_name == "mine"


def test_ref_refusals(m):
    with pytest.raises(ValueError, match=r"DataFrameWrapper.ref\(\) requires the wrapper to know its model"):
        DataFrameWrapper(pd.DataFrame({"a": [1]})).ref()
    P = m.Concept("Person")
    P.name = m.Property(f"{P} has name {String}")
    m.con.execute("INSERT INTO person (id, name) VALUES ('1', 'Ann')")
    w = m.data(pd.DataFrame({"k": [1]}))
    with pytest.raises(ValueError, match="would replace the existing relation 'person'"):
        w.ref("person")
    assert m.con.execute("SELECT name FROM person").fetchall() == [("Ann",)]


def test_self_join_through_ref(m):
    w = m.data(pd.DataFrame({"id": [1, 2, 3], "boss": [None, 1, 1]}))
    b = w.ref()
    df = m.where(w.boss == b.id).select(w.id.alias("emp"), b.id.alias("mgr")).to_df()
    assert sorted(zip(df["emp"], df["mgr"])) == [(2, 1), (3, 1)]


def test_table_wrapper(m):
    t = TableWrapper("main.sales")
    assert t.alias == "sales" and repr(t.amount) == "main.sales.amount"
    for name in ("_x", "concept", "df", "table_name"):
        with pytest.raises(AttributeError, match=f"TableWrapper has no attribute '{name}'"):
            getattr(t, name)
    assert isinstance(t["concept"], DataColumnReference) and getattr(t, "_wrapper_name", "dflt") == "dflt"
    with pytest.raises(TypeError):
        TableWrapper(5)


def test_table_wrapper_feeds_a_load(m):
    P = m.Concept("Person", identify_by={"pid": Integer})
    P.name = m.Property(f"{P} has name {String}")
    P.knows = m.Relationship(f"{P} knows {P}")
    m.con.execute('CREATE TABLE "my staff" (pid INTEGER, nm VARCHAR, boss INTEGER)')
    m.con.execute("INSERT INTO \"my staff\" VALUES (1, 'Ann', NULL), (2, 'Bob', 1)")
    t = TableWrapper("my staff")
    load_facts(m, [P.new(pid=t.pid, name=t.nm)])
    load_facts(m, [P.knows(P.lookup(pid=t.pid), P.lookup(pid=t.boss))])
    assert sorted(m.con.execute("SELECT pid, name FROM person").fetchall()) == [(1, "Ann"), (2, "Bob")]
    assert m.con.execute("SELECT * FROM rel_person_knows_person").fetchall() == [(2, 1)]
