"""Data-frame relations, wrapped tables and range tables."""
import datetime
import decimal

import duckdb
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from dovra_duckdb.model import Model
from dovra_duckdb.model_data import _scan_source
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


# Each column the same five cells would hold, stored as pandas holds it; "arrow" says whether Model.data reads the
# frame through Arrow (True) or scans the frame itself (False). Either way the stored table must be what DuckDB's
# own scan of the frame stores.
_COLUMNS = [
    ("int8", np.array([1, -2, 3, 0, 127], dtype=np.int8), True),
    ("int64", np.array([1, -2, 3, 0, 2**62], dtype=np.int64), True),
    ("uint64", np.array([1, 2, 3, 0, 2**64 - 1], dtype=np.uint64), True),
    ("float32", np.array([1.5, np.nan, 3, np.inf, -0.0], dtype=np.float32), True),
    ("float64", np.array([1.5, np.nan, 3, -np.inf, -0.0]), True),
    ("bool", np.array([True, False, True, False, True]), True),
    ("str", pd.Series(["a", None, "c", "", "é"]), True),
    ("str-nan", pd.Series(["a", np.nan, "c", "", "\u0000x"]), True),
    ("string-python", pd.Series(["a", pd.NA, "c", "", "é"], dtype="string[python]"), True),
    ("string-pyarrow", pd.Series(["a", None, "c", "", "é"], dtype="string[pyarrow]"), True),
    ("string-python-nan", pd.Series(["a", None, "c", "", "é"], dtype=pd.StringDtype("python", na_value=np.nan)), True),
    ("Int64", pd.Series([1, None, 3, 4, 5], dtype="Int64"), True),
    ("UInt8", pd.Series([1, None, 3, 4, 255], dtype="UInt8"), True),
    ("Float64", pd.Series([1.0, None, np.nan, 4, 5], dtype="Float64"), True),
    ("boolean", pd.Series([True, None, False, True, pd.NA], dtype="boolean"), True),
    ("arrow-int32", pd.Series([1, None, 3, 4, 5], dtype=pd.ArrowDtype(pa.int32())), True),
    ("arrow-double", pd.Series([1.0, None, 3.0, float("nan"), 5.0], dtype=pd.ArrowDtype(pa.float64())), True),
    ("arrow-bool", pd.Series([True, None, False, True, True], dtype=pd.ArrowDtype(pa.bool_())), True),
    ("arrow-large-string", pd.Series(["a", None, "c", "", "é"], dtype=pd.ArrowDtype(pa.large_string())), True),
    ("datetime-ns", pd.to_datetime(["2020-01-01", None, "2021-01-01 10:00:00.123456789", "1970-01-01",
                                    "2262-01-01"], format="ISO8601"), True),
    ("datetime-s", pd.Series(pd.to_datetime(["2020-01-01", None, "1900-01-01", "1970-01-01", "2262-01-01"])
                             .as_unit("s")), True),
    ("float16", np.array([1.5, np.nan, 3, 0, -0.0], dtype=np.float16), False),
    ("object-str", pd.Series(["a", None, "c", "", "é"], dtype=object), False),
    ("object-mixed", pd.Series(["a", 1, 2.5, None, True], dtype=object), False),
    ("object-int", pd.Series([1, 2, None, 4, 5], dtype=object), False),
    ("object-date", pd.Series([datetime.date(2020, 1, 1), None, datetime.date(1, 1, 1), datetime.date(2021, 2, 3),
                               datetime.date(9999, 12, 31)], dtype=object), False),
    ("object-decimal", pd.Series([decimal.Decimal("1.5"), None, decimal.Decimal("2"), decimal.Decimal("3.25"),
                                  decimal.Decimal("4")], dtype=object), False),
    ("object-bytes", pd.Series([b"a", None, b"c", b"", b"\xff"], dtype=object), False),
    ("category", pd.Categorical(["x", "y", None, "x", "z"]), False),
    ("timedelta", pd.to_timedelta([1, 2, None, 4, 5], unit="s"), False),
]


def _stored(con, table):
    types = con.execute(
        "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = ? "
        "AND table_schema = 'main' AND table_catalog = current_database() ORDER BY ordinal_position", [table]
    ).fetchall()
    return types, repr(con.execute(f"SELECT * FROM main.{table}").fetchall())


def _scanned_by_duckdb(frame):
    con = duckdb.connect()
    con.register("frame", frame)
    con.execute("CREATE TABLE oracle AS SELECT * FROM frame")
    return _stored(con, "oracle")


@pytest.mark.parametrize("label, column, arrow", _COLUMNS, ids=[c[0] for c in _COLUMNS])
def test_data_stores_what_a_scan_of_the_frame_stores(label, column, arrow):
    frame = pd.DataFrame({"k": np.arange(5), label: column})
    m = Model()
    m.data(frame)
    assert isinstance(_scan_source(frame), pa.Table) is arrow
    expected = _scanned_by_duckdb(frame)
    # The relation holds the rows as they were: a later change to the frame shows in neither reading of it.
    frame.loc[0, "k"] = 99
    frame.loc[0, label] = frame.loc[1, label]
    assert _stored(m.con, "df_1") == expected
    assert repr(_rows(m, "SELECT * FROM df_1")) == expected[1]


@pytest.mark.parametrize(
    "frame",
    [pd.DataFrame([[1, 2]], columns=["a", "a"]), pd.DataFrame([[1, 2]], columns=["a", "A"]),
     pd.DataFrame([[1, "x"]], columns=[0, 1]),
     pd.DataFrame([[1, 2]], columns=pd.MultiIndex.from_tuples([("a", "b"), ("a", "c")])),
     pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}, index=pd.Index([7, 8], name="ix")),
     pd.DataFrame({"a": pd.Series([], dtype="int64"), "s": pd.Series([], dtype="str")}), pd.DataFrame()],
    ids=["duplicate-names", "names-differing-in-case", "integer-names", "two-level-names", "named-index", "no-rows",
         "nothing"],
)
def test_data_column_names_and_shapes_as_a_scan_of_the_frame(frame):
    m = Model()
    try:
        expected = _scanned_by_duckdb(frame)
    except duckdb.Error as exc:
        with pytest.raises(type(exc), match=str(exc)[:40].replace("(", r"\(").replace(")", r"\)")):
            m.data(frame)
        return
    m.data(frame)
    assert _stored(m.con, "df_1") == expected


def _person_model():
    m = Model()
    p = m.Concept("Person", identify_by={"pid": Integer})
    p.name = m.Property(f"{p} has name {String}")
    p.age = m.Property(f"{p} has age {Integer}")
    return m, p


def _define_from_data(frame):
    """Model.data + define of one Person per row: the stored rows, or the refusal's type and message."""
    m, p = _person_model()
    try:
        w = m.data(frame)
        m.define(p.new(pid=w.pid, name=w.name, age=w.age))
        return sorted(m.con.execute("SELECT pid, name, age FROM person").fetchall(), key=repr)
    except Exception as exc:  # the refusal itself is what is compared
        return type(exc).__name__, str(exc)


# One frame's cells as every storage of its columns: numpy or nullable, Arrow-backed, and Python objects (the last
# takes the frame-scan road, the others the Arrow road). All must give the same rows or the same refusal.
_STORAGES = {
    "numpy": lambda cells, kind: pd.Series(cells, dtype={"int": "Int64", "str": "str"}[kind]),
    "arrow": lambda cells, kind: pd.Series(cells, dtype={"int": "int64[pyarrow]", "str": "string[pyarrow]"}[kind]),
    "object": lambda cells, kind: pd.Series(cells, dtype=object),
}


@pytest.mark.parametrize(
    "pid, name, age, outcome",
    [([1, None], ["a", "b"], [1, 2], "NOT NULL constraint failed: person.pid"),
     ([1, 1], ["a", "b"], [1, 2], [(1, "a", 1)]),
     ([1, 2], ["a", None], [None, 2], [(1, "a", None), (2, None, 2)]),
     ([1, 2], ["a", "b"], ["x", "2"], "Could not convert string 'x' to INT64"),
     (["1", "y"], ["a", "b"], [1, 2], "Could not convert string 'y' to INT64")],
    ids=["null-key", "duplicate-key", "null-values", "text-age", "text-key"],
)
def test_define_from_data_refuses_and_stores_alike_for_every_storage(pid, name, age, outcome):
    kinds = {"pid": "str" if isinstance(pid[0], str) else "int", "name": "str",
             "age": "str" if isinstance(age[0], str) else "int"}
    results = {}
    for storage, make in _STORAGES.items():
        frame = pd.DataFrame({c: make(cells, kinds[c]) for c, cells in (("pid", pid), ("name", name), ("age", age))})
        results[storage] = _define_from_data(frame)
    assert results["numpy"] == results["arrow"] == results["object"]
    if isinstance(outcome, str):
        assert outcome in results["numpy"][1]
    else:
        assert results["numpy"] == outcome


@pytest.mark.parametrize("seed", range(9))
def test_define_from_data_stores_a_plain_inserts_rows(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 400))
    keys = rng.permutation(10 * n)[:n]
    names = [None if rng.random() < 0.2 else "n" + str(int(v)) for v in rng.integers(0, 50, n)]
    ages = [None if rng.random() < 0.2 else int(v) for v in rng.integers(-5, 100, n)]
    # Every third frame has a column of Python objects, so the frame itself is scanned; the others go through Arrow.
    storages = [str(rng.choice(["numpy", "arrow"])) for _ in range(3)]
    if seed % 3 == 2:
        storages[int(rng.integers(0, 3))] = "object"
    frame = pd.DataFrame({
        column: _STORAGES[storage](cells, kind)
        for column, cells, kind, storage in zip(("pid", "name", "age"), (keys.tolist(), names, ages),
                                                ("int", "str", "int"), storages)
    })
    assert isinstance(_scan_source(frame), pa.Table) is ("object" not in storages)
    con = duckdb.connect()
    con.execute("CREATE TABLE person (pid BIGINT PRIMARY KEY, name VARCHAR, age BIGINT)")
    con.register("frame", frame)
    con.execute("INSERT INTO person SELECT pid, name, age FROM frame")
    expected = sorted(con.execute("SELECT * FROM person").fetchall(), key=repr)
    assert _define_from_data(frame) == expected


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
    [((), ValueError, "range() takes 1 to 3 integer arguments", 0),
     ((1, 2, 3, 4), ValueError, "range() takes 1 to 3 integer arguments", 0),
     ((0, 10, 0), duckdb.Error, "cannot be 0", 1),
     (("x",), ValueError, "invalid literal", 0)],
    ids=["no-bounds", "four-bounds", "zero-step", "not-a-number"],
)
def test_range_refusals(args, exc, fragment, counter):
    m = Model()
    with pytest.raises(exc, match=fragment.replace("(", r"\(").replace(")", r"\)")):
        m.range(*args)
    assert m._range_counter == counter  # 0: no name was drawn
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
    assert m._range_counter == 0


def test_computed_bound_is_compiled_per_row(person):
    m = person.model
    w = m.range(person.age - 1)
    assert sorted(map(tuple, w.df.values.tolist())) == [("ann", 0), ("ann", 1), ("cy", 0)]
