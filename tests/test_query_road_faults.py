"""Regressions of the query road found by running TPC-H through a model, each on real rows."""
import contextlib
import io

import numpy as np
import pandas as pd
import pytest

import dovra_duckdb as dd
from dovra_duckdb import Parameter, bottom, count, exists, min, not_exists, order_by, sum, top, union
from dovra_duckdb.expression import FunctionCallExpression
from dovra_duckdb.std import list as std_list


def _model():
    with contextlib.redirect_stdout(io.StringIO()):
        return dd.Model()


@pytest.fixture(scope="module")
def staff():
    m = _model()
    Company = m.Concept("Company")
    Company.title = m.Property(f"{Company} has {dd.String:title}")
    Person = m.Concept("Person")
    Person.name = m.Property(f"{Person} has {dd.String:name}")
    Person.age = m.Property(f"{Person} has {dd.Integer:age}")
    Person.born = m.Property(f"{Person} has {dd.Date:born}")
    Person.pid = m.Property(f"{Person} has {dd.Integer:pid}")
    Person.employer = m.Property(f"{Person} works for {Company:employer}")
    m.con.execute("INSERT INTO company (id, title) VALUES ('c1', 'Acme'), ('c2', 'Globex'), ('c3', 'Initech')")
    m.con.execute("INSERT INTO person (id, name, age, born, pid, employer_id) VALUES "
                  "('p1', 'Ann', 41, '1983-01-02', 1, 'c1'), ('p2', 'Bob', 29, '1995-03-04', 2, 'c2'), "
                  "('p3', 'Cy', 35, '1989-05-06', 3, 'c1'), ('p4', 'Di', 52, '1972-07-08', 4, NULL)")
    return m, Company, Person


@pytest.fixture(scope="module")
def lines():
    """Orders and their lines, adopted from tables with primary keys; a line's identity is composite."""
    m = _model()
    m.con.execute("CREATE TABLE ord (okey BIGINT PRIMARY KEY, status VARCHAR)")
    m.con.execute("CREATE TABLE line (okey BIGINT, lnum INTEGER, qty INTEGER, PRIMARY KEY (okey, lnum))")
    m.con.execute("INSERT INTO ord VALUES (1, 'F'), (2, 'O'), (3, 'F')")
    m.con.execute("INSERT INTO line VALUES (1, 1, 10), (1, 2, 20), (2, 1, 5), (2, 2, 5), (2, 3, 7)")
    Order = m.Concept("Order", table_name="ord", identify_by={"okey": dd.Integer})
    Order.status = m.Property(f"{Order} has {dd.String:status}", column_name="status")
    Line = m.Concept("Line", table_name="line", identify_by={"okey": dd.Integer, "lnum": dd.Integer})
    Line.qty = m.Property(f"{Line} has {dd.Integer:qty}", column_name="qty")
    Line.order = m.Property(f"{Line} belongs to {Order:order}", column_name="okey")
    return m, Order, Line


def _rows(df):
    return sorted(tuple(None if pd.isna(v) else v for v in row) for row in df.itertuples(index=False, name=None))


def test_count_and_exists_of_a_composite_identity_over_an_adopted_table(lines):
    m, Order, Line = lines
    o, ln = Order.ref("o"), Line.ref("l")
    per_order = m.select(o.okey, (count(ln).per(o).where(ln.order == o) | 0).alias("n"))
    assert _rows(per_order.to_df()) == [(1, 2), (2, 3), (3, 0)]
    assert _rows(m.where(ln.order == o).select(o.status, count(ln).per(o.status).alias("n")).to_df()) == \
        [("F", 2), ("O", 3)]
    # A count of orders over their lines: the orders repeat, so they are counted once each.
    assert _rows(m.where(ln.order == o).select(count(o).alias("n")).to_df()) == [(2,)]
    assert _rows(m.where(exists(ln).where(ln.order == o)).select(o.okey).to_df()) == [(1,), (2,)]
    assert _rows(m.where(not_exists(ln).where(ln.order == o)).select(o.okey).to_df()) == [(3,)]


def test_count_of_rows_that_cannot_repeat_is_a_row_count(lines):
    m, Order, Line = lines
    ln, o = Line.ref("l"), Order.ref("o")
    sql = m.where(ln.order == o, o.status == "O").select(count(ln).alias("n")).to_sql()
    assert "COUNT(*)" in sql and "DISTINCT" not in sql
    assert _rows(m.where(ln.order == o, o.status == "O").select(count(ln).alias("n")).to_df()) == [(3,)]
    # Inside an exists, a key DuckDB holds non-null is not tested again.
    assert "IS NOT NULL" not in m.where(exists(ln).where(ln.order == o)).select(o.okey).to_sql()


def test_aggregate_through_a_navigated_member(staff):
    m, Company, Person = staff
    p = Person.ref("p")
    assert _rows(m.where(p.employer.title == "Acme").select(sum(p.age).alias("s")).to_df()) == [(76,)]


@pytest.mark.parametrize("per", [True, False], ids=["per", "no-per"])
def test_row_value_compared_with_a_correlated_aggregate(staff, per):
    m, Company, Person = staff
    p, q, c = Person.ref("p"), Person.ref("q"), Company.ref("c")
    youngest = min(q.age).where(q.employer == c)
    if per:
        youngest = youngest.per(c)
    query = m.where(p.employer == c, p.age == youngest).select(c.title, p.name)
    assert _rows(query.to_df()) == [("Acme", "Cy"), ("Globex", "Bob")]
    assert "HAVING" not in query.to_sql()


def test_uncorrelated_aggregate_in_a_grouped_query_reads_only_its_own_rows(staff):
    m, Company, Person = staff
    p, q = Person.ref("p"), Person.ref("q")
    above = m.where(p.age > dd.avg(q.age).where(q.age > 30)).select(p.name, count(p).per(p.name).alias("n"))
    assert _rows(above.to_df()) == [("Di", 1)]


def test_case_chain_beside_an_aggregate_groups_on_both_roads(staff):
    m, Company, Person = staff
    p = Person.ref("p")
    band = m.where(p.age >= 30).select("old") | "young"
    query = m.select(band.alias("band"), count(p).alias("n"))
    assert _rows(query.to_df()) == [("old", 3), ("young", 1)]
    assert "GROUP BY" in query.to_sql()


def test_embedded_union_inside_an_exists_condition(staff):
    m, Company, Person = staff
    p, q, c = Person.ref("p"), Person.ref("q"), Company.ref("c")
    older = union(m.where(p.age > 30).select(p.pid))
    query = m.where(exists(q.age).where(q.employer == c, q.pid == older[0])).select(c.title)
    assert _rows(query.to_df()) == [("Acme",)]
    older = union(m.where(p.age > 30).select(p.pid))
    assert "EXISTS" in m.where(exists(q.age).where(q.employer == c, q.pid == older[0])).select(c.title).to_sql()


def test_lumo_message_reaches_to_sql(staff):
    m, Company, Person = staff
    p = Person.ref("p")
    query = m.where(FunctionCallExpression("no-such", [p.age]) > 1).select(p.name)
    with pytest.raises(ValueError, match='^C\\+\\+ AST compilation failed: lumo: unknown function "no-such"'):
        query.to_sql()
    with pytest.raises(Exception, match='lumo: unknown function "no-such"'):
        query.to_df()


@pytest.mark.parametrize("cut", [lambda p: order_by(p.born), lambda p: top(2, p.born)], ids=["order_by", "top"])
def test_ordering_keeps_column_types(staff, cut):
    m, Company, Person = staff
    p = Person.ref("p")
    df = m.where(cut(p)).select(p.name, p.born, p.employer).to_df()
    assert str(df["born"].dtype).startswith("datetime64")
    plain = m.select(p.born).to_df()
    assert df["born"].dtype == plain["born"].dtype
    expected = ["Di", "Ann", "Cy", "Bob"] if "order_by" in repr(cut.__code__.co_names) else ["Bob", "Cy"]
    assert list(df["name"]) == expected


def test_union_over_another_unions_column_keeps_one_cache_entry(staff):
    m, Company, Person = staff

    def build():
        p, q = Person.ref(), Person.ref()
        inner = union(m.where(p.age > 30).select(p.pid))
        outer = union(m.where(q.pid == inner[0]).select(q.name))
        return m.select(outer[0])

    build().to_df()
    size = len(m._plan_cache)
    for _ in range(3):
        assert _rows(build().to_df()) == [("Ann",), ("Cy",), ("Di",)]
    assert len(m._plan_cache) == size


def test_a_query_changed_after_a_run_is_compiled_again(staff):
    m, Company, Person = staff
    p = Person.ref("p")
    query = m.where(p.age > 30).select(p.name)
    assert _rows(query.to_df()) == [("Ann",), ("Cy",), ("Di",)]
    query.where(p.age < 50)
    assert _rows(query.to_df()) == [("Ann",), ("Cy",)]


def test_rebuilt_queries_share_one_plan_and_different_ones_do_not(staff):
    import datetime

    m, Company, Person = staff
    variants = [
        lambda p: m.where(p.age > 30).select(p.name),
        lambda p: m.where(p.age > 35).select(p.name),
        lambda p: m.where(p.age > 30.0).select(p.name),
        lambda p: m.where(p.age >= 35).select(p.name),
        lambda p: m.where(p.age > 30).select(p.name, p.age),
        lambda p: m.where(p.born > datetime.date(1985, 1, 1)).select(p.name),
        lambda p: m.where(p.born > datetime.date(1990, 1, 1)).select(p.name),
        lambda p: m.where(p.name == "30").select(p.name),
    ]
    answers = [_rows(make(Person.ref()).to_df()) for make in variants]
    size = len(m._plan_cache)
    for make, answer in zip(variants, answers):
        assert _rows(make(Person.ref()).to_df()) == answer
    assert len(m._plan_cache) == size
    assert answers[0] != answers[1] and answers[5] != answers[6]
    assert len({repr(a) for a in answers}) >= 6


@pytest.fixture(scope="module")
def typed():
    """Members of each kind with missing values, and ages whose sum goes past what a 64-bit integer holds."""
    m = _model()
    T = m.Concept("T")
    T.grp = m.Property(f"{T} has {dd.String:grp}")
    T.age = m.Property(f"{T} has {dd.Integer:age}")
    T.born = m.Property(f"{T} has {dd.Date:born}")
    T.ok = m.Property(f"{T} has {dd.Boolean:ok}")
    T.price = m.Property(f"{T} has {dd.Decimal(10, 2):price}")
    T.key = m.Property(f"{T} has {dd.String:key}")
    T.bal = m.Property(f"{T} has {dd.Decimal(38, 10):bal}")
    T.units = m.Property(f"{T} has {dd.Decimal(38, 0):units}")
    big = 2 ** 62
    m.con.execute("INSERT INTO t (id, grp, age, born, ok, price) VALUES "
                  "('a', 'x', 1, '2020-01-01', true, 1.50), ('b', 'x', 2, NULL, NULL, NULL), "
                  "('c', 'y', NULL, '2021-02-03', false, 2.25), "
                  f"('d', 'z', {big}, NULL, NULL, NULL), ('e', 'z', {big + 1}, NULL, NULL, NULL), "
                  f"('f', 'w', {2 ** 53}, NULL, NULL, NULL), ('g', 'w', 1, NULL, NULL, NULL)")
    m.con.execute("UPDATE t SET key = '00000000-0000-0000-0000-00000000000a' WHERE id = 'a'")
    # Decimals wider than a float64 holds: near their limits, negative, of scale 0 and of scale 10.
    m.con.execute("UPDATE t SET bal = CASE id WHEN 'a' THEN 12345678901234567890.1234567891 "
                  "WHEN 'b' THEN -0.0000000001 WHEN 'c' THEN 1.5 WHEN 'd' THEN -999999999999999999999999999.9999999999 END, "
                  "units = CASE id WHEN 'd' THEN 12345678901234567890123456789 "
                  "WHEN 'e' THEN -99999999999999999999999999999999999999 WHEN 'f' THEN 7 END")
    return m, T


def _plain(value):
    if isinstance(value, (list, np.ndarray)):
        # A list as its elements, whatever road held them: a frame's (masked) array or the SQL's list.
        mask = np.ma.getmaskarray(value) if isinstance(value, np.ndarray) else [False] * len(value)
        return tuple(None if m else _plain(v) for v, m in zip(np.ma.getdata(value) if isinstance(value, np.ndarray)
                                                               else value, mask))
    if isinstance(value, np.generic):
        value = value.item()
    if value is None or value is pd.NA or value is pd.NaT or (isinstance(value, float) and value != value):
        return None
    if isinstance(value, (pd.Timestamp,)) or type(value).__name__ == "date":
        return pd.Timestamp(value)
    if type(value).__name__ == "Decimal":
        # Exact where a float would lose a digit: every road must then give the decimal itself.
        return float(value) if len("".join(map(str, value.as_tuple().digits)).strip("0")) <= 15 else value
    return value


# (filters, projections of the query over the fixture, the dtype of its last column on every road)
TYPED = {
    "nullable integer member": (lambda T: [], lambda T: [T.id, T.age], "Int64"),
    "integer sum past 64 bits": (lambda T: [], lambda T: [T.grp, sum(T.age).per(T.grp).alias("s")], "object"),
    "integer sum beside a missing one": (
        lambda T: [T.grp != "z"], lambda T: [T.grp, sum(T.age).per(T.grp).alias("s")], "Int64"),
    "integer sum past 2**53": (
        lambda T: [T.grp == "w"], lambda T: [T.grp, sum(T.age).per(T.grp).alias("s")], "int64"),
    "ungrouped integer sum": (lambda T: [T.grp == "x"], lambda T: [sum(T.age).alias("s")], "int64"),
    "count": (lambda T: [], lambda T: [T.grp, count(T).per(T.grp).alias("n")], "int64"),
    "average of integers": (
        lambda T: [], lambda T: [T.grp, dd.aggregates.avg(T.age).per(T.grp).alias("a")], "float64"),
    "earliest date": (lambda T: [], lambda T: [T.grp, min(T.born).per(T.grp).alias("b")], "datetime64[us]"),
    "Boolean member": (lambda T: [], lambda T: [T.id, T.ok], "boolean"),
    "least Boolean": (lambda T: [], lambda T: [T.grp, min(T.ok).per(T.grp).alias("b")], "boolean"),
    "decimal sum": (lambda T: [], lambda T: [T.grp, sum(T.price).per(T.grp).alias("p")], "float64"),
    "UUID": (lambda T: [], lambda T: [T.id, dd.numbers.parse_uuid(T.key).alias("u")], "object"),
    "deviation of single values": (
        lambda T: [], lambda T: [T.id, dd.aggregates.stddev_samp(T.price).per(T.id).alias("d")], "float64"),
    "wide decimal member": (lambda T: [], lambda T: [T.id, T.bal], "object"),
    "wide decimal of scale 0": (lambda T: [], lambda T: [T.id, T.units], "object"),
    "wide decimal sum": (lambda T: [], lambda T: [T.grp, sum(T.bal).per(T.grp).alias("s")], "object"),
    "wide decimals a float64 holds": (lambda T: [T.grp != "x", T.grp != "z"], lambda T: [T.id, T.bal], "float64"),
    "sum of wide decimals a float64 holds": (
        lambda T: [T.grp == "y"], lambda T: [T.grp, sum(T.bal).per(T.grp).alias("s")], "float64"),
    "sum of wide decimals of scale 0": (lambda T: [], lambda T: [T.grp, sum(T.units).per(T.grp).alias("s")], "object"),
    "average of wide decimals": (
        lambda T: [], lambda T: [T.grp, dd.aggregates.avg(T.bal).per(T.grp).alias("a")], "float64"),
    "lowest wide decimals": (lambda T: [bottom(3, T.bal)], lambda T: [T.id, T.bal], "object"),
    "wide decimal arithmetic": (lambda T: [T.grp == "x"], lambda T: [T.id, (T.bal * 2).alias("b")], "object"),
    # The SQL shows both columns under one name: the frame names them apart ("s", "s_1").
    "integer sum under a name shown twice": (
        lambda T: [], lambda T: [T.grp.alias("s"), sum(T.age).per(T.grp).alias("s")], "object"),
    "wide decimal under a name shown twice": (lambda T: [], lambda T: [T.id.alias("b"), T.bal.alias("b")], "object"),
    "list of wide decimals": (lambda T: [], lambda T: [T.id, std_list.list_value(T.bal, T.units).alias("l")], "object"),
    "list of wide decimals a float64 holds": (
        lambda T: [T.grp != "x", T.grp != "z"], lambda T: [T.id, std_list.list_value(T.bal, 2).alias("l")], "object"),
    "lists of lists of wide decimals": (
        lambda T: [], lambda T: [T.id, std_list.list_value(std_list.list_value(T.bal, 2), std_list.list_value(T.bal))
                                 .alias("l")], "object"),
    "lists of lists of wide decimals a float64 holds": (
        lambda T: [T.grp != "x", T.grp != "z"],
        lambda T: [T.id, std_list.list_value(std_list.list_value(T.bal, 2), std_list.list_value(T.bal)).alias("l")],
        "object"),
}


@pytest.mark.parametrize("case", list(TYPED), ids=list(TYPED))
def test_each_road_gives_one_type_and_the_exact_values(typed, case):
    """The default road, the compiler road, the params road, records and the SQL text run by hand agree on each
    column's type and values; integer sums keep every digit."""
    m, T = typed
    filters, projections, dtype = TYPED[case]

    def build(*extra):
        return m.where(*filters(T), *extra).select(*projections(T))

    frames = [build().to_df()]
    m.use_cpp_compiler = False
    try:
        frames.append(build().to_df())
    finally:
        m.use_cpp_compiler = True
    frames.append(build(T.id != Parameter("skip")).to_df({"skip": "none"}))
    records = build().to_dict()
    by_hand = m.con.execute(build().to_sql()).fetchall()
    expected = sorted((tuple(_plain(v) for v in row) for row in by_hand), key=repr)
    for frame in frames:
        assert str(frame.dtypes.iloc[-1]) == dtype
        assert [str(d) for d in frame.dtypes] == [str(d) for d in frames[0].dtypes]
        assert sorted((tuple(_plain(v) for v in row) for row in frame.itertuples(index=False, name=None)),
                      key=repr) == expected
    assert sorted((tuple(_plain(v) for v in r.values()) for r in records), key=repr) == expected
