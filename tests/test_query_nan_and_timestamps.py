"""NaN and timestamps on every road: ordering, ranks and top-k treat NaN as DuckDB does (above every number, all NaNs
equal), and timestamp columns come back as pandas Timestamps, also on the road that reads the answer back as JSON
text (a model with `use_cpp_compiler` off). The oracle is hand-written DuckDB SQL over the same table."""
import math

import pandas as pd
import pytest

from dovra_duckdb import DateTime, Float, Integer, Model
from dovra_duckdb.std.aggregates import bottom, dense_rank, desc, order_by, rank, row_number, top

ROWS = "(1, 1.5, NULL), (2, 1.5, '2024-05-06 07:08:09'), (3, 'NaN', '2024-01-02 03:04:05.5'), (4, 'NaN', NULL), " \
       "(5, 1.5, NULL), (6, 'NaN', '2023-12-31 23:59:59'), (7, -1.0, NULL)"


@pytest.fixture(scope="module")
def staff():
    m = Model()
    Emp = m.Concept("Emp", identify_by={"eid": Integer})
    Emp.sal = m.Property(f"{Emp} has {Float:sal}")
    Emp.ts = m.Property(f"{Emp} has {DateTime:ts}")
    m.con.execute("INSERT INTO emp (eid, sal, ts) VALUES " + ROWS)
    m.Emp = Emp
    return m


def _plain(value):
    """NaN as the text "NaN" (it must stay apart from a missing value), a missing value as None."""
    if isinstance(value, float) and math.isnan(value):
        return "NaN"
    if value is None or value is pd.NA or value is pd.NaT:
        return None
    return value.item() if hasattr(value, "item") else value


def _frame_rows(df):
    return [tuple(_plain(v) for v in row) for row in df.itertuples(index=False, name=None)]


def _read_back(q):
    q.model.use_cpp_compiler = False
    try:
        return q.to_df()
    finally:
        q.model.use_cpp_compiler = True


CASES = {
    "row-number-descending": (
        lambda m, e: m.select(e.eid, row_number(desc(e.sal), e.eid).alias("n")),
        "SELECT eid, row_number() OVER (ORDER BY sal DESC, eid) FROM emp ORDER BY eid"),
    "rank-descending-ties-nan": (
        lambda m, e: m.select(e.eid, rank(desc(e.sal)).alias("n")),
        "SELECT eid, rank() OVER (ORDER BY sal DESC) FROM emp ORDER BY eid"),
    "dense-rank-ascending": (
        lambda m, e: m.select(e.eid, dense_rank(e.sal).alias("n")),
        "SELECT eid, dense_rank() OVER (ORDER BY sal) FROM emp ORDER BY eid"),
    "top-three": (
        lambda m, e: m.where(top(3, e.sal, e.eid)).select(e.eid, e.sal),
        "SELECT eid, sal FROM emp ORDER BY sal DESC, eid DESC LIMIT 3"),
    "bottom-three": (
        lambda m, e: m.where(bottom(3, e.sal, e.eid)).select(e.eid, e.sal),
        "SELECT eid, sal FROM emp ORDER BY sal, eid LIMIT 3"),
    "ordered-by-value": (
        lambda m, e: m.where(order_by(e.sal, e.eid)).select(e.eid, e.sal),
        "SELECT eid, sal FROM emp ORDER BY sal, eid"),
    "top-one-per-value": (
        lambda m, e: m.where(top(1, e.eid).per(e.sal)).select(e.eid, e.sal),
        "SELECT max(eid), arg_max(sal, eid) FROM emp GROUP BY sal ORDER BY 1"),
    # DuckDB counts NaN as a value above every number.
    "nan-passes-a-comparison": (
        lambda m, e: m.where(e.sal > 100).select(e.eid),
        "SELECT eid FROM emp WHERE sal > 100 ORDER BY eid"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_nan_orders_ranks_and_cuts_as_duckdb_on_every_road(staff, name):
    build, oracle_sql = CASES[name]
    expected = [tuple(_plain(v) for v in row) for row in staff.con.execute(oracle_sql).fetchall()]
    q = build(staff, staff.Emp.ref("e"))
    ordered = "ORDER BY eid" not in oracle_sql and "ORDER BY 1" not in oracle_sql
    keep = (lambda rows: rows) if ordered else sorted
    roads = {
        "to_df": _frame_rows(q.to_df()),
        "read_back": _frame_rows(_read_back(q)),
        "to_sql": [tuple(_plain(v) for v in row) for row in staff.con.execute(q.to_sql()).fetchall()],
    }
    for road, rows in roads.items():
        assert keep(rows) == expected, road
    # to_dict gives the pandas-nullable records of `convert_dtypes`, where a NaN is a missing value (pd.NA).
    as_missing = [tuple(None if v == "NaN" else v for v in row) for row in expected]
    assert keep([tuple(_plain(v) for v in r.values()) for r in q.to_dict()]) == as_missing


def test_timestamps_come_back_as_timestamps_on_every_road(staff):
    e = staff.Emp.ref("e")
    q = staff.where(e.eid < 5).select(e.eid, e.ts)
    expected = [(1, None), (2, pd.Timestamp("2024-05-06 07:08:09")), (3, pd.Timestamp("2024-01-02 03:04:05.5")),
                (4, None)]
    df, read_back = q.to_df(), _read_back(q)
    assert df["ts"].dtype == read_back["ts"].dtype
    for frame in (df, read_back):
        rows = sorted(_frame_rows(frame))
        assert rows == expected
        assert all(isinstance(v, pd.Timestamp) for _, v in rows if v is not None)
    records = sorted((r["eid"], _plain(r["ts"])) for r in q.to_dict())
    assert records == expected and isinstance(records[1][1], pd.Timestamp)
    # Under an ordering (missing values first downwards) the read-back road still types the column.
    ordered = staff.where(order_by(desc(e.ts), e.eid), e.eid < 5).select(e.eid, e.ts)
    for frame in (ordered.to_df(), _read_back(ordered)):
        assert [r[0] for r in _frame_rows(frame)] == [1, 4, 2, 3] and frame["ts"].dtype == df["ts"].dtype


def test_timestamp_keys_of_a_sum_over_a_set_operation_filter(staff):
    """A sum over a set-operation filter is recombined from JSON text: its timestamp keys stay Timestamps."""
    from dovra_duckdb import DateTime, Float, sum, union

    e, t, s = staff.Emp.ref("e"), DateTime.ref("t"), Float.ref("s")
    members = [staff.where(e.ts == t, e.sal == s, cut).select(t, s) for cut in (e.eid < 3, e.eid == 3)]
    df = staff.where(union(*members)).select(sum(t, s)).to_df()
    assert pd.api.types.is_datetime64_any_dtype(df["t"].dtype)
    assert sorted(_frame_rows(df)) == [(pd.Timestamp("2024-01-02 03:04:05.5"), "NaN"),
                                       (pd.Timestamp("2024-05-06 07:08:09"), 1.5)]


def test_records_keep_each_columns_values_and_missing_ones_are_na():
    import datetime
    import decimal

    from dovra_duckdb.query_postprocess import records_of

    frame = pd.DataFrame({
        "i": pd.array([1, None], dtype="Int64"), "f": [1.5, float("nan")], "s": ["a", None],
        "d": [datetime.date(2020, 1, 1), None], "ts": pd.to_datetime(["2020-01-01", None]), "b": [True, None],
        "dec": [decimal.Decimal("1.5"), None], "l": [[1], None]})
    first, second = records_of(frame)
    assert first == {"i": 1, "f": 1.5, "s": "a", "d": datetime.date(2020, 1, 1),
                     "ts": pd.Timestamp("2020-01-01"), "b": True, "dec": decimal.Decimal("1.5"), "l": [1]}
    assert [type(v) for v in first.values()] == [int, float, str, datetime.date, pd.Timestamp, bool,
                                                  decimal.Decimal, list]
    assert all(v is pd.NA for v in second.values())
    assert records_of(pd.DataFrame(index=range(2))) == [{}, {}]
