"""Data-frame relations, wrapped tables and range tables."""
import duckdb
import pandas as pd
import pytest

from dovra_duckdb.model import Model
from dovra_duckdb.types import Integer, String


def _rows(model, sql):
    return model.con.execute(sql).fetchall()


def _relation_kinds(model, name):
    return sorted(
        r[0] for r in _rows(model, f"SELECT table_type || ':' || table_catalog FROM information_schema.tables "
                                   f"WHERE table_name = '{name}'")
    )


# -- data ----------------------------------------------------------------------------------------------------------

def test_data_frames_become_numbered_relations():
    m = Model()
    m.con.execute("CREATE VIEW df_1 AS SELECT 42 AS stale")  # left by an earlier run
    df = pd.DataFrame({"a": [1, 2]})
    first = m.data(df)
    second = m.data(pd.DataFrame({"b": ["x"]}))
    assert (first._wrapper_name, second._wrapper_name, first.df is df, first._model is m) == ("df_1", "df_2", True, True)
    assert _rows(m, "SELECT * FROM df_1") == [(1,), (2,)]
    assert _rows(m, "SELECT * FROM main.df_2") == [("x",)]
    assert _relation_kinds(m, "df_2") == ["BASE TABLE:memory", "VIEW:temp"]


def test_two_models_on_one_database_never_share_a_name(tmp_path):
    path = str(tmp_path / "shared.db")
    a = Model(db_path=path)
    b = Model(connection=a.con._con)
    names = [a.data(pd.DataFrame({"a": [1]}))._wrapper_name, b.data(pd.DataFrame({"b": [2]}))._wrapper_name]
    names.append(b.range(2)._wrapper_name)
    names.append(a.range(2)._wrapper_name)
    assert names == ["df_1", "df_2", "lumo_range_1", "lumo_range_2"]
    assert _rows(a, "SELECT * FROM main.df_1") == [(1,)]
    assert Model().data(pd.DataFrame({"c": [3]}))._wrapper_name == "df_1"


# -- Table ---------------------------------------------------------------------------------------------------------

def test_qualified_table_is_copied_under_its_bare_name():
    m = Model()
    m.con.execute("CREATE SCHEMA sales")
    m.con.execute("CREATE TABLE sales.orders (id INT, total DOUBLE)")
    m.con.execute("INSERT INTO sales.orders VALUES (1, 9.5), (2, 3.0)")
    w = m.Table("sales.orders")
    assert w._wrapper_name == "orders" and list(w.df.columns) == ["id", "total"] and len(w.df) == 2
    assert _rows(m, "SELECT * FROM main.orders ORDER BY id") == [(1, 9.5), (2, 3.0)]


def test_existing_table_is_never_replaced():
    m = Model()
    m.con.execute("CREATE TABLE item (id INT PRIMARY KEY, label VARCHAR DEFAULT 'none')")
    m.con.execute("INSERT INTO item (id) VALUES (1)")
    w = m.Table("item")
    assert w.df.to_dict("records") == [{"id": 1, "label": "none"}]
    # The user's table keeps its key and its default.
    m.con.execute("INSERT INTO memory.main.item (id) VALUES (2)")
    with pytest.raises(duckdb.ConstraintException):
        m.con.execute("INSERT INTO memory.main.item (id) VALUES (2)")
    assert _rows(m, "SELECT label FROM memory.main.item WHERE id = 2") == [("none",)]


def test_table_quotes_each_name_part_and_refuses_missing():
    m = Model()
    m.con.execute('CREATE TABLE "odd""name" (a INT)')
    assert m.Table('odd"name')._wrapper_name == 'odd"name'
    with pytest.raises(duckdb.CatalogException):
        m.Table("ghost")
    assert _relation_kinds(m, "ghost") == []


# -- range ---------------------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "args, values",
    [((5,), [0, 1, 2, 3, 4]), ((2, 5), [2, 3, 4]), ((10, 0, -3), [10, 7, 4, 1]), ((5, 2), []), ((2.9,), [0, 1]),
     ((True,), [0]), (("3",), [0, 1, 2])],
    ids=["stop", "start-stop", "negative-step", "empty", "float-truncated", "bool", "digit-string"],
)
def test_plain_range(args, values):
    m = Model()
    w = m.range(*args)
    assert w._wrapper_name == "lumo_range_1" and list(w.df.columns) == ["range"]
    assert list(w.df["range"]) == values
    assert [r[0] for r in _rows(m, "SELECT range FROM lumo_range_1")] == values


@pytest.mark.parametrize(
    "args, exc, fragment, counter",
    [((), ValueError, "range() takes 1 to 3 integer arguments", None),
     ((1, 2, 3, 4), ValueError, "range() takes 1 to 3 integer arguments", None),
     ((0, 10, 0), duckdb.Error, "cannot be 0", 1),
     (("x",), ValueError, "invalid literal", None)],
    ids=["no-bounds", "four-bounds", "zero-step", "not-a-number"],
)
def test_range_refusals(args, exc, fragment, counter):
    m = Model()
    with pytest.raises(exc, match=fragment.replace("(", r"\(").replace(")", r"\)")):
        m.range(*args)
    assert getattr(m, "_range_counter", None) == counter
    assert _relation_kinds(m, "lumo_range_1") == []


@pytest.fixture
def person():
    m = Model()
    p = m.Concept("Person", identify_by={"name": String})
    p.age = m.Property(f"{p} has {Integer:age}")
    m.con.execute("INSERT INTO person VALUES ('ann', 3), ('bob', 0), ('cy', 2)")
    return p


def test_relational_range(person):
    m = person.model
    w = m.range(person.age)
    assert list(w.df.columns) == ["name", "range"]
    assert sorted(map(tuple, w.df.values.tolist())) == [("ann", 0), ("ann", 1), ("ann", 2), ("cy", 0), ("cy", 1)]
    ref = person.ref() if hasattr(person, "ref") else person
    w2 = m.range(1, ref.age)
    assert w2._wrapper_name == "lumo_range_2"
    assert sorted(map(tuple, w2.df.values.tolist())) == [("ann", 1), ("ann", 2), ("cy", 1)]
    assert _relation_kinds(m, "lumo_range_2") == ["BASE TABLE:memory", "VIEW:temp"]


def test_relational_range_refusals(person):
    m = person.model
    other = m.Concept("Thing", identify_by={"id": Integer})
    other.size = m.Property(f"{other} has {Integer:size}")
    with pytest.raises(ValueError, match=r"range\(\) bounds reference more than one concept \(Person, Thing\)"):
        m.range(person.age, other.size)
    bare = m.Concept("Bare")
    bare.n = m.Property(f"{bare} has {Integer:n}")
    with pytest.raises(ValueError, match=r"range\(\) needs Bare to have an identity"):
        m.range(bare.n)
    assert getattr(m, "_range_counter", None) is None


def test_computed_bound_is_compiled_per_row(person):
    m = person.model
    w = m.range(person.age - 1)
    assert sorted(map(tuple, w.df.values.tolist())) == [("ann", 0), ("ann", 1), ("cy", 0)]
