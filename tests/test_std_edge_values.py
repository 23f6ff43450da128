"""Standard-library functions at the edges of their arguments, on real rows: BIGINT arguments of functions DuckDB
defines on INTEGER, lists of any origin, whitespace, anchored patterns, infinities and fractional factorials.

Each case is checked against a hand-written DuckDB expression over the same table, on the SQL text that to_sql gives
and on the records of both compile roads.
"""
import math

import numpy as np
import pandas as pd
import pytest

import dovra_duckdb as dd
from dovra_duckdb.std import bitstring as B
from dovra_duckdb.std import list as L
from dovra_duckdb.std import map as MP
from dovra_duckdb.std import math as M
from dovra_duckdb.std import numbers as N
from dovra_duckdb.std import regex as R
from dovra_duckdb.std import strings as S

ROWS = [
    # id, i, j, bits, s, arr, w, x, y, f, pat
    (1, 65, 0, "0101", "10203", "[1, 2, 3]", "\t a b \n", math.inf, math.inf, 4.0, "x|1"),
    (2, 97, 1, "1100", "0", "[]", "  c  ", -math.inf, math.inf, 0.0, "0"),
    (3, None, None, None, None, None, None, None, 1.0, None, None),
    (4, 0, 3, "1111", "", "[4]", "\u3000x\u00a0\x0b", math.nan, math.nan, 10.0, "a"),
    (5, 8364, 2, "0010", "ab", "[5, 6]", "\r\n\f", 1.0, 1.0 + 1e-12, 1.0, None),
]

# Every character the host language counts as whitespace, as an RE2 class.
_SPACE = r"[\t\n\v\f\r\x{1c}-\x{1f}\x{85}\pZ]"


@pytest.fixture(scope="module")
def table():
    m = dd.Model()
    T = m.Concept("T", identify_by={"id": dd.Integer})
    for name, typ in (("i", dd.Integer), ("j", dd.Integer), ("bits", dd.String), ("s", dd.String),
                      ("arr", dd.String), ("w", dd.String), ("x", dd.Float), ("y", dd.Float), ("f", dd.Float), ("pat", dd.String)):
        setattr(T, name, m.Property(f"{T} has {format(typ, name)}"))
    m.con.executemany("INSERT INTO t (id, i, j, bits, s, arr, w, x, y, f, pat) VALUES "
                      "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", ROWS)
    return m, T


CASES = [
    ("chr-of-bigint", lambda t: S.chr(t.i), "chr(CAST(i AS INTEGER))"),
    ("get_bit-bigint-index", lambda t: B.get_bit(N.cast(t.bits, "BIT"), t.j), "get_bit(CAST(bits AS BIT), CAST(j AS INTEGER))"),
    ("set_bit-bigint-index", lambda t: N.cast(B.set_bit(N.cast(t.bits, "BIT"), t.j, 1), "VARCHAR"),
     "CAST(set_bit(CAST(bits AS BIT), CAST(j AS INTEGER), 1) AS VARCHAR)"),
    ("cardinality-of-a-cast-list", lambda t: MP.cardinality(N.cast(t.arr, "INTEGER[]")),
     "len(CAST(arr AS INTEGER[]))"),
    ("cardinality-of-a-map", lambda t: MP.cardinality(MP.map(L.list_value("a"), L.list_value(t.i))),
     "cardinality(map(['a'], [i]))"),
    ("join-of-a-list-expression", lambda t: S.join(S.split(t.s, "0"), "-"),
     "array_to_string(string_split(s, '0'), '-')"),
    ("join-of-an-empty-list", lambda t: S.join([], "-"), "''"),
    ("join-of-a-list-literal", lambda t: S.join([t.s, "x"], "-"), "concat_ws('-', s, 'x')"),
    ("join-of-a-cast-list", lambda t: S.join(N.cast(t.arr, "INTEGER[]"), t.pat),
     "replace(array_to_string(CAST(arr AS INTEGER[]), chr(1)), chr(1), pat)"),
    ("join-of-one-item-column-separator", lambda t: S.join([t.s], t.bits), "concat_ws(bits, s)"),
    ("strip", lambda t: S.strip(t.w), f"regexp_replace(w, '^{_SPACE}+|{_SPACE}+$', '', 'g')"),
    ("trim", lambda t: S.trim(t.w), f"regexp_replace(w, '^{_SPACE}+|{_SPACE}+$', '', 'g')"),
    ("ltrim", lambda t: S.ltrim(t.w), f"regexp_replace(w, '^{_SPACE}+', '')"),
    ("rtrim", lambda t: S.rtrim(t.w), f"regexp_replace(w, '{_SPACE}+$', '')"),
    ("trim-characters", lambda t: S.trim(t.w, " \t"), "trim(w, ' ' || chr(9))"),
    ("match-alternatives-all-anchored", lambda t: R.match(t.s, "0|2"), "regexp_full_match(s, '(?:0|2).*')"),
    ("match-pattern-column", lambda t: R.match(t.s, t.pat), "regexp_full_match(s, '(?:' || pat || ').*')"),
    ("isclose", lambda t: M.isclose(t.x, t.y),
     "CASE WHEN isinf(x) OR isinf(y) THEN x = y ELSE abs(x - y) <= 1e-09 END"),
    ("isclose-infinite-literal", lambda t: M.isclose(math.inf, math.inf), "TRUE"),
    ("factorial-of-whole-floats", lambda t: M.factorial(t.f), "factorial(CAST(f AS INTEGER))"),
]


def _plain(v):
    if isinstance(v, np.generic):
        v = v.item()
    if isinstance(v, (list, str, bytes)):
        return v
    return None if pd.isna(v) else v


def _expected(m, sql):
    rows = m.con.execute(f"SELECT id, {sql} FROM t WHERE id IN (1, 2, 3, 4, 5) ORDER BY id").fetchall()
    return {r[0]: r[1] for r in rows}


def _answers(m, T, build):
    t = T.ref("t")
    q = m.select(t.id.alias("k"), build(t).alias("v"))
    answers = [{r[0]: r[1] for r in m.con.execute(q.to_sql()).fetchall()}]
    for cpp in (True, False):
        m.use_cpp_compiler = cpp
        try:
            rows = q.to_dict()
        finally:
            m.use_cpp_compiler = True
        answers.append({int(r["k"]): r["v"] for r in rows})
    return answers


def _same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    return a == b


@pytest.mark.parametrize("build, sql", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_std_functions_match_hand_written_sql(table, build, sql):
    m, T = table
    expected = _expected(m, sql)
    for answer in _answers(m, T, build):
        assert set(answer) == set(expected)
        for key, value in expected.items():
            assert _same(_plain(answer[key]), _plain(value)), (key, answer[key], value)


@pytest.mark.parametrize("build, message", [
    (lambda t: R.match(t.s, "x)|(a"), "unexpected \\)"),
    (lambda t: M.factorial(t.f + 0.5), "lumo: factorial takes a whole number, got 4.5"),
    (lambda t: M.factorial(2.5), "lumo: factorial takes a whole number, got 2.5"),
], ids=["unbalanced-pattern", "fractional-factorial", "fractional-factorial-literal"])
def test_values_outside_the_domain_stop_the_statement(table, build, message):
    m, T = table
    t = T.ref("t")
    q = m.where(t.id == 1).select(build(t).alias("v"))
    with pytest.raises(Exception, match=message):
        q.to_df()
    with pytest.raises(Exception, match=message):
        m.con.execute(q.to_sql()).fetchall()
