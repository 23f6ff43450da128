"""Values of decimal types too wide to share one DECIMAL keep their fraction wherever they meet in one value."""
import contextlib
import decimal
import io

import pytest

import dovra_duckdb as dd
from dovra_duckdb import sum

D = decimal.Decimal


@pytest.fixture(scope="module")
def acc():
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Acc = m.Concept("Acc")
    Acc.bal = m.Property(f"{Acc} has {dd.Decimal(38, 0):bal}")
    Acc.low = m.Property(f"{Acc} has {dd.Decimal(10, 2):low}")
    Acc.fine = m.Property(f"{Acc} has {dd.Decimal(38, 30):fine}")
    m.con.execute("INSERT INTO acc (id, bal, low, fine) VALUES ('a', NULL, 1.25, 0.125), ('b', 2, 1.5, NULL)")
    return m, Acc


# (query, expected rows): a DECIMAL(38,0) beside a fraction would come back rounded to a whole number.
CASES = {
    "default literal": (lambda m, A: m.select(A.id, A.bal | D("1.50")), [("a", D("1.50")), ("b", D("2"))]),
    "default member": (lambda m, A: m.select(A.id, A.bal | A.low), [("a", D("1.25")), ("b", D("2"))]),
    "default of a product": (lambda m, A: m.select(A.id, (A.bal * 2) | D("0.5")), [("a", D("0.5")), ("b", D("4"))]),
    "default of a sum": (lambda m, A: m.where(A.bal > 5).select(sum(A.bal) | D("0.5")), [(D("0.5"),)]),
    "greatest": (lambda m, A: m.select(A.id, dd.greatest(A.bal, A.low)), [("a", D("1.25")), ("b", D("2"))]),
    "least": (lambda m, A: m.select(A.id, dd.least(A.bal | 9, A.low)), [("a", D("1.25")), ("b", D("1.5"))]),
    # Scale 30 leaves too few integer digits for a DECIMAL(38,0): the meeting is a DOUBLE.
    "default too fine for an exact type": (lambda m, A: m.select(A.id, A.bal | A.fine),
                                           [("a", 0.125), ("b", 2.0)]),
    "union members": (lambda m, A: dd.concat(m.where(A.bal > 0).select(A.bal.alias("v")),
                                             m.select(A.low.alias("v"))),
                      [(D("2"),), (D("1.25"),), (D("1.5"),)]),
    "value in a query's rows": (lambda m, A: m.where(A.bal == m.where(A.low > 1.4).select(A.low)).select(A.id), []),
}


def _same(got, expected):
    assert len(got) == len(expected), (got, expected)
    for row, want in zip(sorted(got), sorted(expected)):
        assert len(row) == len(want), (row, want)
        for value, wanted in zip(row, want):
            if isinstance(wanted, str):
                assert value == wanted
            else:
                assert value is not None and D(str(value)) == D(str(wanted)), (got, expected)


@pytest.mark.parametrize("case", list(CASES))
def test_wide_decimals_meet_without_losing_the_fraction(acc, case):
    m, A = acc
    query, expected = CASES[case]
    _same([tuple(r) for r in query(m, A).to_df().itertuples(index=False)], expected)
    _same([tuple(r.values()) for r in query(m, A).to_dict()], expected)
    _same(m.con.execute(query(m, A).to_sql()).fetchall(), expected)
    m.use_cpp_compiler = False
    try:
        _same([tuple(r) for r in query(m, A).to_df().itertuples(index=False)], expected)
    finally:
        m.use_cpp_compiler = True


def test_a_value_beyond_the_widened_type_fails_loudly():
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model()
    Acc = m.Concept("Acc")
    Acc.bal = m.Property(f"{Acc} has {dd.Decimal(38, 0):bal}")
    m.con.execute("INSERT INTO acc (id, bal) VALUES ('a', 99999999999999999999999999999999999999)")
    with pytest.raises(Exception, match="(?i)cast|overflow|convert"):
        m.select(Acc.bal | D("1.5")).to_df()
