"""Per-row aggregates joined grouped by their keys: the same answers as the correlated subquery, NULL keys included."""
import contextlib
import io
import math
import random

import pandas as pd
import pytest

import dovra_duckdb as dd


def _norm(v):
    if v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v)):
        return None
    if hasattr(v, "item"):
        v = v.item()
    return round(v, 6) if isinstance(v, float) else v


def _sorted(rows):
    return sorted((tuple(_norm(x) for x in r) for r in rows), key=repr)


@pytest.fixture(scope="module")
def world():
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    m.con.execute("CREATE TABLE c (ck INTEGER PRIMARY KEY, cx INTEGER)")
    m.con.execute("CREATE TABLE o (ok INTEGER PRIMARY KEY, oc INTEGER, od INTEGER, amt INTEGER, flag INTEGER)")
    rnd = random.Random(7)
    pick = lambda: None if rnd.random() < 0.25 else rnd.randint(0, 4)  # noqa: E731
    for i in range(8):
        m.con.execute("INSERT INTO c VALUES (?, ?)", [i, pick()])
    for i in range(40):
        m.con.execute("INSERT INTO o VALUES (?, ?, ?, ?, ?)", [i, pick(), pick(), pick(), rnd.randint(0, 1)])
    C = m.Concept("C", table_name="c", identify_by={"ck": dd.Integer})
    C.cx = m.Property(f"{C} has {dd.Integer:cx}", column_name="cx")
    O = m.Concept("O", table_name="o", identify_by={"ok": dd.Integer})
    for field in ("oc", "od", "amt", "flag"):
        setattr(O, field, m.Property(f"{O} has {dd.Integer:{field}}", column_name=field))
    return m, C.ref("c"), O.ref("o")


# (id, aggregate, its argument, keys as (o column, c column), whether rows are filtered, `| 0`, operator)
CASES = [
    ("count-nullable-key", "count", None, [("oc", "cx")], True, True, "="),
    ("count-bare", "count", None, [("oc", "ck")], False, False, "="),
    ("count-value-two-keys", "count", "amt", [("oc", "cx"), ("od", "ck")], False, False, "="),
    ("sum-default", "sum", "amt", [("oc", "cx")], True, True, "="),
    ("min-two-keys-one-column", "min", "amt", [("oc", "cx"), ("od", "cx")], False, False, "="),
    ("max", "max", "amt", [("oc", "ck")], True, False, "="),
    ("avg", "avg", "amt", [("od", "cx")], False, False, "="),
    ("count-not-an-equality", "count", None, [("oc", "cx")], False, False, "<"),
]


def _case_value(case, c, o):
    """A case's per-row aggregate over o for each c, and the correlated subquery that computes it."""
    _, name, arg, keys, filtered, default, op = case
    fn = {"count": dd.count, "sum": dd.sum, "min": dd.min, "max": dd.max, "avg": dd.avg}[name]
    cmp = {"=": lambda a, b: a == b, "<": lambda a, b: a < b}[op]
    conds = [cmp(getattr(o, a), getattr(c, b)) for a, b in keys]
    sql_conds = [f"o.{a} {op} c.{b}" for a, b in keys]
    if filtered:
        conds.append(o.flag == 1)
        sql_conds.append("o.flag = 1")
    value = fn(o if arg is None else getattr(o, arg)).per(c).where(*conds)
    value = value | 0 if default else value
    inner = f"(SELECT {name.upper()}({'*' if arg is None else 'o.' + arg}) FROM o WHERE {' AND '.join(sql_conds)})"
    return value, (f"COALESCE({inner}, 0)" if default else inner)


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_per_row_aggregate_equals_the_correlated_subquery(world, case):
    _, _, _, keys, _, _, op = case
    m, c, o = world
    value, inner = _case_value(case, c, o)
    expected = _sorted(m.con.execute(f"SELECT c.ck, c.cx, {inner} FROM c").fetchall())
    try:
        for cpp in (True, False):
            m.use_cpp_compiler = cpp
            query = m.select(c.ck, c.cx, value.alias("v"))
            assert _sorted(query.to_df().itertuples(index=False, name=None)) == expected
            assert _sorted(r.values() for r in query.to_dict()) == expected
            sql = query.to_sql()
            assert _sorted(m.con.execute(sql).fetchall()) == expected
            if cpp:
                # Only key equalities make the grouped join; anything else stays correlated.
                assert ("LEFT JOIN (SELECT" in sql) == (op == "=")
    finally:
        m.use_cpp_compiler = True


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_per_row_aggregate_of_filtered_rows_equals_the_correlated_subquery(world, case):
    # The select keeps some of its rows: the aggregate's rows are joined to them and grouped by their keys.
    _, _, _, keys, _, _, op = case
    m, c, o = world
    value, inner = _case_value(case, c, o)
    expected = _sorted(m.con.execute(f"SELECT c.ck, c.cx + 1, {inner} FROM c WHERE c.ck >= 2").fetchall())
    try:
        for cpp in (True, False):
            m.use_cpp_compiler = cpp
            query = m.where(c.ck >= 2).select(c.ck, c.cx + 1, value.alias("v"))
            assert _sorted(query.to_df().itertuples(index=False, name=None)) == expected
            assert _sorted(r.values() for r in query.to_dict()) == expected
            sql = query.to_sql()
            assert _sorted(m.con.execute(sql).fetchall()) == expected
            if cpp:
                # Only where each row has a key of its own: rows sharing a value would each join its rows again.
                keyed = op == "=" and any(column == "ck" for _, column in keys)
                assert ("LEFT JOIN (SELECT" in sql and "GROUP BY" in sql) == keyed
    finally:
        m.use_cpp_compiler = True



@pytest.mark.parametrize("same_rows", [True, False], ids=["same-rows", "other-rows"])
def test_several_aggregates_of_filtered_rows_equal_the_correlated_subqueries(world, same_rows):
    # Aggregates over the same rows of each kept row read one join of those rows; over other rows they stay apart.
    m, c, o = world
    other = o.oc if same_rows else o.od
    other_sql = "o.oc" if same_rows else "o.od"
    values = [dd.count(o).per(c).where(o.oc == c.ck, o.flag == 1),
              dd.sum(o.amt).per(c).where(o.oc == c.ck, o.flag == 1) | 0,
              dd.max(o.od).per(c).where(other == c.ck, o.flag == 1),
              dd.count(o.amt).per(c).where(other == c.ck, o.flag == 1)]
    inner = ["(SELECT COUNT(*) FROM o WHERE o.oc = c.ck AND o.flag = 1)",
             "COALESCE((SELECT SUM(o.amt) FROM o WHERE o.oc = c.ck AND o.flag = 1), 0)",
             f"(SELECT MAX(o.od) FROM o WHERE {other_sql} = c.ck AND o.flag = 1)",
             f"(SELECT COUNT(o.amt) FROM o WHERE {other_sql} = c.ck AND o.flag = 1)"]
    expected = _sorted(m.con.execute(f"SELECT c.ck, c.cx, {', '.join(inner)} FROM c WHERE c.ck >= 2").fetchall())
    try:
        for cpp in (True, False):
            m.use_cpp_compiler = cpp
            query = m.where(c.ck >= 2).select(c.ck, c.cx, *(v.alias(f"v{i}") for i, v in enumerate(values)))
            assert _sorted(query.to_df().itertuples(index=False, name=None)) == expected
            assert _sorted(r.values() for r in query.to_dict()) == expected
            sql = query.to_sql()
            assert _sorted(m.con.execute(sql).fetchall()) == expected
            if cpp:
                assert (sql.count("(SELECT") == 1 and "GROUP BY" in sql) == same_rows
    finally:
        m.use_cpp_compiler = True


@pytest.mark.parametrize("plain", [False, True], ids=["cut-alone", "beside-a-plain-condition"])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_aggregate_shown_and_cut_by_a_threshold_reads_its_rows_once(world, case, plain):
    # A condition on the aggregate shown reads the joined value after grouping, where the rows would be read twice.
    _, _, _, keys, _, _, op = case
    m, c, o = world
    value, inner = _case_value(case, c, o)
    where = f"{inner} > 1" + (" AND c.ck >= 2" if plain else "")
    expected = _sorted(m.con.execute(f"SELECT c.ck, c.cx, {inner} FROM c WHERE {where}").fetchall())
    conditions = [value > 1] + ([c.ck >= 2] if plain else [])
    try:
        for cpp in (True, False):
            m.use_cpp_compiler = cpp
            query = m.where(*conditions).select(c.ck, c.cx, value.alias("v"))
            assert _sorted(query.to_df().itertuples(index=False, name=None)) == expected
            assert _sorted(r.values() for r in query.to_dict()) == expected
            sql = query.to_sql()
            assert _sorted(m.con.execute(sql).fetchall()) == expected
            if cpp and op == "=" and any(column == "ck" for _, column in keys):
                assert sql.count("(SELECT") == 1 and "HAVING" in sql, sql
    finally:
        m.use_cpp_compiler = True


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_rows_counted_per_band_of_their_aggregate(world, case):
    # Grouped by a band of each row's aggregate: the groups are the bands; joined, the aggregate's rows are read once
    # for the key and every arm that tests it (a test of a count against 0 stays an exists test).
    _, _, _, keys, _, _, op = case
    m, c, o = world
    value, inner = _case_value(case, c, o)
    band = m.where(value > 2).select("many") | m.where(value > 0).select("some") | "none"
    expected = _sorted(m.con.execute(f"""SELECT CASE WHEN {inner} > 2 THEN 'many' WHEN {inner} > 0 THEN 'some'
        ELSE 'none' END AS b, count(*) FROM c GROUP BY b""").fetchall())
    try:
        for cpp in (True, False):
            m.use_cpp_compiler = cpp
            query = m.select(band.alias("band"), dd.count(c).per(band).alias("n"))
            assert _sorted(query.to_df().itertuples(index=False, name=None)) == expected
            assert _sorted(r.values() for r in query.to_dict()) == expected
            sql = query.to_sql()
            assert _sorted(m.con.execute(sql).fetchall()) == expected
            if cpp:
                assert ("LEFT JOIN (SELECT" in sql) == (op == "="), sql
    finally:
        m.use_cpp_compiler = True
