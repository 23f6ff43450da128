"""The std scalar functions end to end: each builder's node compiled by lumo and run by DuckDB on real rows.

Three items: ordinary values (k=1), all NULL (k=2) and edge values (k=3: zero, negative, empty text). Each case
selects one function over every item and compares the three answers.
"""
import datetime as pydt
import math as pymath
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

import dovra_duckdb as dd
from dovra_duckdb.std import bitstring as B
from dovra_duckdb.std import blob as BL
from dovra_duckdb.std import datetime as D
from dovra_duckdb.std import enum_module as E
from dovra_duckdb.std import geometry as G
from dovra_duckdb.std import json as J
from dovra_duckdb.std import list as L
from dovra_duckdb.std import map as MP
from dovra_duckdb.std import math as M
from dovra_duckdb.std import numbers as N

UUID_TEXT = "123e4567-e89b-12d3-a456-426614174000"


@pytest.fixture(scope="module")
def items():
    m = dd.Model()
    Item = m.Concept("Item")
    for decl in ("k {Integer}", "name {String}", "qty {Integer}", "price {Float}", "x {Float}", "born {Date}",
                 "seen {DateTime}", "doc {String}", "bits {String}", "word {String}"):
        name, typ = decl.split(" ")
        setattr(Item, name, m.Property(f"{Item} has {name} " + "{" + "Primitive:" + typ.strip("{}") + "}"))
    Item.cost = m.Property(f"{Item} has cost {dd.Number.size(10, 2)}")
    m.con.execute(
        "INSERT INTO item (id, k, name, qty, price, x, born, seen, doc, bits, word, cost) VALUES "
        "('1', 1, 'Apple', 7, 2.5, 0.5, DATE '2020-03-04', TIMESTAMP '2020-03-04 10:20:30', "
        "'{\"a\": 1, \"b\": [1, 2]}', '0101', '" + UUID_TEXT + "', 12.5), "
        "('2', 2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
        "('3', 3, '', 0, -1.25, -1.0, DATE '1999-12-31', TIMESTAMP '1999-12-31 23:59:59', '[]', '1', "
        "'not-a-uuid', 0)"
    )
    return m, Item


def _plain(v):
    if isinstance(v, np.ma.MaskedArray):
        return [None if masked else _plain(x) for x, masked in zip(v.data.tolist(), np.ma.getmaskarray(v).tolist())]
    if isinstance(v, np.ndarray):
        return [_plain(x) for x in v.tolist()]
    if isinstance(v, (list, tuple)):
        return [_plain(x) for x in v]
    if isinstance(v, dict):
        return {k: _plain(x) for k, x in v.items()}
    if isinstance(v, np.generic):
        v = v.item()
    if isinstance(v, pd.Timestamp):
        return v.to_pydatetime()
    if isinstance(v, pd.Timedelta):
        return v.to_pytimedelta()
    if not isinstance(v, (list, dict, bytes, str)) and pd.isna(v):
        return None
    return v


# An expected value for an item that the case leaves out (DuckDB refuses a NULL inside a vector, for instance).
SKIP = object()


def _values(model, Item, build, skip_null_item=False):
    i = Item.ref("i")
    query = model.where(i.qty >= 0) if skip_null_item else model
    df = query.select(i.k.alias("k"), build(i).alias("v")).to_df()
    got = {int(k): _plain(v) for k, v in zip(df["k"], df["v"])}
    return [got.get(1), SKIP if skip_null_item else got[2], got[3]]


def _check(got, expected):
    for g, e in zip(got, expected):
        if isinstance(e, Decimal):
            assert Decimal(str(g)) == e, (got, expected)
        elif isinstance(e, float):
            assert g == pytest.approx(e, rel=1e-9, abs=1e-12), (got, expected)
        else:
            assert g == e, (got, expected)
    assert len(got) == len(expected)


def _run(items, build, expected):
    m, Item = items
    _check(_values(m, Item, build, skip_null_item=expected[1] is SKIP), expected)


F = pymath
MATH_CASES = [
    ("floor", lambda i: M.floor(i.price), [2.0, None, -2.0]),
    ("ceil", lambda i: M.ceil(i.price), [3.0, None, -1.0]),
    ("abs", lambda i: M.abs(i.price), [2.5, None, 1.25]),
    ("sqrt", lambda i: M.sqrt(i.qty), [F.sqrt(7), None, 0.0]),
    ("exp", lambda i: M.exp(i.qty), [F.exp(7), None, 1.0]),
    ("sin", lambda i: M.sin(i.x), [F.sin(0.5), None, F.sin(-1)]),
    ("cos", lambda i: M.cos(i.x), [F.cos(0.5), None, F.cos(-1)]),
    ("tan", lambda i: M.tan(i.x), [F.tan(0.5), None, F.tan(-1)]),
    ("asin", lambda i: M.asin(i.x), [F.asin(0.5), None, F.asin(-1)]),
    ("acos", lambda i: M.acos(i.x), [F.acos(0.5), None, F.pi]),
    ("atan", lambda i: M.atan(i.x), [F.atan(0.5), None, F.atan(-1)]),
    ("sinh", lambda i: M.sinh(i.x), [F.sinh(0.5), None, F.sinh(-1)]),
    ("cosh", lambda i: M.cosh(i.x), [F.cosh(0.5), None, F.cosh(-1)]),
    ("tanh", lambda i: M.tanh(i.x), [F.tanh(0.5), None, F.tanh(-1)]),
    ("factorial", lambda i: M.factorial(i.qty), [5040, None, 1]),
    ("isnan", lambda i: M.isnan(i.price), [False, None, False]),
    ("isinf", lambda i: M.isinf(M.pow(i.qty, -1)), [False, None, True]),
    ("log-is-natural", lambda i: M.log(i.qty + 1), [F.log(8), None, 0.0]),
    ("ln", lambda i: M.ln(i.qty + 1), [F.log(8), None, 0.0]),
    ("log10", lambda i: M.log10(i.qty + 3), [1.0, None, F.log10(3)]),
    ("log2", lambda i: M.log2(i.qty + 1), [3.0, None, 0.0]),
    ("radians", lambda i: M.radians(degrees=i.qty), [F.radians(7), None, 0.0]),
    ("degrees", lambda i: M.degrees(radians=i.x), [F.degrees(0.5), None, F.degrees(-1)]),
    ("sign", lambda i: M.sign(i.price), [1, None, -1]),
    ("acosh", lambda i: M.acosh(i.qty + 1), [F.acosh(8), None, 0.0]),
    ("asinh", lambda i: M.asinh(i.x), [F.asinh(0.5), None, F.asinh(-1)]),
    ("atanh", lambda i: M.atanh(i.x / 2), [F.atanh(0.25), None, F.atanh(-0.5)]),
    ("cbrt", lambda i: M.cbrt(i.qty), [7 ** (1 / 3), None, 0.0]),
    ("cot", lambda i: M.cot(i.qty + 1), [1 / F.tan(8), None, 1 / F.tan(1)]),
    ("gamma", lambda i: M.gamma(i.qty + 1), [5040.0, None, 1.0]),
    ("lgamma", lambda i: M.lgamma(i.qty + 1), [F.lgamma(8), None, 0.0]),
    ("bitwise_not", lambda i: M.bitwise_not(i.qty), [-8, None, -1]),
    ("clip", lambda i: M.clip(i.price, 0, 2), [2.0, None, 0.0]),
    ("clip-inside", lambda i: M.clip(i.x, -2, 2), [0.5, None, -1.0]),
    ("round", lambda i: M.round(i.price, 0), [3.0, None, -1.0]),
    ("pow", lambda i: M.pow(i.qty, 2), [49.0, None, 0.0]),
    ("maximum", lambda i: M.maximum(i.qty, 3), [7, None, 3]),
    ("minimum", lambda i: M.minimum(i.qty, 3), [3, None, 0]),
    ("modulo", lambda i: M.modulo(i.qty, 3), [1, None, 0]),
    ("coalesce", lambda i: M.coalesce(i.qty, -1), [7, -1, 0]),
    ("haversine", lambda i: M.haversine(0, 0, 0, i.qty), [6371.0 * F.radians(7), None, 0.0]),
    ("isclose-default", lambda i: M.isclose(i.price, 2.5), [True, None, False]),
    ("isclose-tolerance", lambda i: M.isclose(i.price, 2.4, tol=0.2), [True, None, False]),
    ("pi", lambda i: M.pi(), [F.pi, F.pi, F.pi]),
    ("acot", lambda i: M.acot(i.x), [F.pi / 2 - F.atan(0.5), None, F.pi / 2 + F.atan(1)]),
    ("coth", lambda i: M.coth(i.qty + 1), [1 / F.tanh(8), None, 1 / F.tanh(1)]),
    ("acoth", lambda i: M.acoth(i.qty + 2), [F.atanh(1 / 9), None, F.atanh(0.5)]),
    ("bitwise_and", lambda i: M.bitwise_and(i.qty, 3), [3, None, 0]),
    ("bitwise_or", lambda i: M.bitwise_or(i.qty, 8), [15, None, 8]),
    ("bitwise_xor", lambda i: M.bitwise_xor(i.qty, 5), [2, None, 5]),
    ("bitwise_shift_left", lambda i: M.bitwise_shift_left(i.qty, 2), [28, None, 0]),
    ("bitwise_shift_right", lambda i: M.bitwise_shift_right(i.qty, 1), [3, None, 0]),
    ("least-skips-null", lambda i: M.least(i.qty, 3, 5), [3, 3, 0]),
    ("greatest", lambda i: M.greatest(i.qty, 3), [7, 3, 3]),
    # A missing value given as an argument is an argument: it is neither dropped nor moves the others.
    ("maximum-of-a-missing-literal", lambda i: M.maximum(i.qty, None), [None, None, None]),
    ("pow-of-a-missing-literal", lambda i: M.pow(None, i.qty), [None, None, None]),
]


@pytest.mark.parametrize("build, expected", [c[1:] for c in MATH_CASES], ids=[c[0] for c in MATH_CASES])
def test_math_functions(items, build, expected):
    _run(items, build, expected)


@pytest.mark.parametrize("build", [M.random, M.urand], ids=["random", "urand"])
def test_random_numbers_lie_in_the_unit_interval(items, build):
    for v in _values(*items, lambda i: build()):
        assert 0.0 <= v < 1.0


def test_math_domain_errors_come_from_duckdb(items):
    m, Item = items
    i = Item.ref("i")
    with pytest.raises(Exception, match="square root of a negative number"):
        m.select(M.sqrt(i.price).alias("v")).to_df()


NUMBER_CASES = [
    ("cast", lambda i: N.cast(i.qty, "VARCHAR"), ["7", None, "0"]),
    ("cast-lower-case-type", lambda i: N.cast(i.bits, "integer"), [101, None, 1]),
    ("try_cast-fails-to-null", lambda i: N.try_cast(i.name, "INTEGER"), [None, None, None]),
    ("uuid-round-trip", lambda i: N.uuid_to_string(N.parse_uuid(i.word)), [UUID_TEXT, None, None]),
    ("float", lambda i: N.float(i.qty), [7.0, None, 0.0]),
    ("parse_float", lambda i: N.parse_float(i.bits), [101.0, None, 1.0]),
    ("parse_float-empty-text", lambda i: N.parse_float(i.name), [None, None, None]),
    ("parse_int64", lambda i: N.parse_int64(i.bits), [101, None, 1]),
    ("parse_int128", lambda i: N.parse_int128(i.bits), [101, None, 1]),
    ("decimal", lambda i: N.decimal(i.price, 10, 2), [Decimal("2.50"), None, Decimal("-1.25")]),
    ("parse_decimal", lambda i: N.parse_decimal(i.bits, 6, 1), [Decimal("101.0"), None, Decimal("1.0")]),
    ("parse-uses-declared-precision", lambda i: N.parse("999.99", i.cost), [Decimal("999.99")] * 3),
    ("raw_source", lambda i: N.raw_source("SQL", "41 + 1"), [42, 42, 42]),
    # A value that may stop the statement (factorial's check) is parsed like any other.
    ("parse_int64-of-a-factorial", lambda i: N.parse_int64(N.cast(M.factorial(i.qty), "VARCHAR")), [5040, None, 1]),
    ("parse_decimal-of-a-factorial", lambda i: N.parse_decimal(N.cast(M.factorial(i.k), "VARCHAR"), 6, 0),
     [Decimal("1"), Decimal("2"), Decimal("6")]),
]


@pytest.mark.parametrize("build, expected", [c[1:] for c in NUMBER_CASES], ids=[c[0] for c in NUMBER_CASES])
def test_number_functions(items, build, expected):
    _run(items, build, expected)


def test_a_failing_value_is_not_a_failing_cast(items):
    # try_cast answers NULL for a cast that fails, not for an argument whose own computation stops the statement.
    m, Item = items
    i = Item.ref("i")
    with pytest.raises(Exception, match="factorial takes a whole number, got 7.5"):
        m.select(N.try_cast(M.factorial(i.qty + 0.5), "VARCHAR").alias("v")).to_df()


def test_hash_is_deterministic(items):
    first, missing, edge = _values(*items, lambda i: N.hash(i.qty))
    again = _values(*items, lambda i: N.hash(i.qty))
    assert [first, edge] == [again[0], again[2]] and first != edge


def test_decimal_parameters_of_a_property(items):
    _, Item = items
    assert (N.precision(Item.cost), N.scale(Item.cost), N.size(Item.cost)) == (10, 2, 34)
    assert N.is_number(Item.cost) and not N.is_number(Item.price) and not N.is_number(3)
    with pytest.raises(ValueError, match="got type 'Float'"):
        N.precision(Item.price)
    with pytest.raises(ValueError, match="require a property reference declared via"):
        N.scale(None)
    assert [N.digits_to_bits(d) for d in (0, 1, 2, 10, 18, 19, 38)] == [0, 4, 7, 34, 60, 64, 127]
    node = N.parse("999.99", Item.cost)
    assert (node.func_name, node.args) == ("parse_decimal", ["999.99", 10, 2])


@pytest.mark.parametrize("lang, ok", [("sql", True), ("Sql", True), ("sql ", False), ("python", False)])
def test_raw_source_language(lang, ok):
    if ok:
        assert N.raw_source(lang, "1").args == ["1"]
    else:
        with pytest.raises(ValueError, match="lumo only understands lang=\"sql\", got " + repr(lang)):
            N.raw_source(lang, "1")


@pytest.mark.parametrize("build, message", [
    (lambda i: N.cast(i.qty, "INTEGER) ; DROP TABLE item; --"), "is not a type name lumo accepts"),
    (lambda i: N.decimal(i.price, 50, 2), "DECIMAL precision must be 1 to 38"),
    (lambda i: N.decimal(i.price, i.qty, 2), "takes its precision as an integer literal"),
    (lambda i: N.raw_source("sql", "1) FROM item; DROP TABLE item; SELECT (1"), "is not one SQL expression"),
], ids=["cast-type-injection", "decimal-precision", "decimal-precision-not-literal", "raw-source-two-statements"])
def test_shape_arguments_are_checked(items, build, message):
    m, Item = items
    with pytest.raises(Exception, match=message):
        _values(m, Item, build)
    assert m.con.execute("SELECT count(*) FROM item").fetchone()[0] == 3


DATE_CASES = [
    ("year", lambda i: D.year(i.born), [2020, None, 1999]),
    ("month", lambda i: D.month(i.born), [3, None, 12]),
    ("day", lambda i: D.day(i.born), [4, None, 31]),
    ("days", lambda i: i.born + D.days(i.qty), [pydt.datetime(2020, 3, 11), None, pydt.datetime(1999, 12, 31)]),
    ("hours", lambda i: i.seen + D.hours(i.qty), [pydt.datetime(2020, 3, 4, 17, 20, 30), None,
                                                  pydt.datetime(1999, 12, 31, 23, 59, 59)]),
    ("minutes", lambda i: i.seen + D.minutes(2), [pydt.datetime(2020, 3, 4, 10, 22, 30), None,
                                                  pydt.datetime(2000, 1, 1, 0, 1, 59)]),
    ("seconds", lambda i: i.seen + D.seconds(1), [pydt.datetime(2020, 3, 4, 10, 20, 31), None,
                                                  pydt.datetime(2000, 1, 1, 0, 0, 0)]),
    ("milliseconds", lambda i: i.seen + D.milliseconds(1500), [pydt.datetime(2020, 3, 4, 10, 20, 31, 500000),
                                                               None, pydt.datetime(2000, 1, 1, 0, 0, 0, 500000)]),
    ("microseconds", lambda i: i.seen + D.microseconds(7), [pydt.datetime(2020, 3, 4, 10, 20, 30, 7), None,
                                                            pydt.datetime(1999, 12, 31, 23, 59, 59, 7)]),
    ("weeks", lambda i: i.born + D.weeks(1), [pydt.datetime(2020, 3, 11), None, pydt.datetime(2000, 1, 7)]),
    ("months-clamp-month-end", lambda i: i.born + D.months(2), [pydt.datetime(2020, 5, 4), None,
                                                                  pydt.datetime(2000, 2, 29)]),
    ("years", lambda i: i.born + D.years(1), [pydt.datetime(2021, 3, 4), None, pydt.datetime(2000, 12, 31)]),
    ("date_trunc", lambda i: D.date_trunc("month", i.born), [pydt.datetime(2020, 3, 1), None,
                                                              pydt.datetime(1999, 12, 1)]),
    ("date_diff", lambda i: D.date_diff("day", i.born, i.seen), [0, None, 0]),
    ("date_diff-years", lambda i: D.date_diff("YEAR", i.born, pydt.date(2021, 1, 1)), [1, None, 22]),
    ("age-two-arguments", lambda i: D.age(i.seen, i.born), [pydt.timedelta(seconds=37230), None,
                                                            pydt.timedelta(seconds=86399)]),
    ("epoch", lambda i: D.epoch(i.seen), [1583317230.0, None, 946684799.0]),
    ("strftime", lambda i: D.strftime(i.born, "%Y/%m"), ["2020/03", None, "1999/12"]),
]


@pytest.mark.parametrize("build, expected", [c[1:] for c in DATE_CASES], ids=[c[0] for c in DATE_CASES])
def test_date_functions(items, build, expected):
    _run(items, build, expected)


def test_current_date_and_time(items):
    today = _values(*items, lambda i: D.current_date())
    assert today[0] == today[1] == today[2] and today[0] is not None
    assert all(v is not None for v in _values(*items, lambda i: D.now()))
    assert all(v is not None for v in _values(*items, lambda i: D.current_time()))
    # age with one argument measures up to now: a date in 2020 is years old
    ages = _values(*items, lambda i: D.age(i.seen))
    assert ages[1] is None and ages[0] > pydt.timedelta(days=365)


def test_strptime_parses_text(items):
    assert _values(*items, lambda i: D.strptime("2021-05-06", "%Y-%m-%d")) == [pydt.datetime(2021, 5, 6)] * 3


@pytest.mark.parametrize("call, text", [
    (lambda: D.date(2024, 1, 5), "2024-01-05"),
    (lambda: D.date(99, 12, 31), "0099-12-31"),
    (lambda: D.date(12345, 1, 1), "12345-01-01"),
    (lambda: D.date(-5, 1, 1), "-005-01-01"),
    (lambda: D.datetime(2024, 1, 5), "2024-01-05T00:00:00Z"),
    (lambda: D.datetime(2024, 1, 5, 13, 4, 5, "+02:00"), "2024-01-05T13:04:05+02:00"),
    (lambda: D.datetime(2024, 1, 5, tz="utc"), "2024-01-05T00:00:00utc"),
    (lambda: D.datetime(2024, 1, 5, tz=""), "2024-01-05T00:00:00"),
])
def test_date_text_helpers(call, text):
    assert call() == text


def test_date_text_helpers_need_integers():
    with pytest.raises(ValueError):
        D.date(2024, 1.0, 5)
    with pytest.raises(TypeError):
        D.datetime(2024, 1, 5, None)


def test_date_part_is_checked(items):
    with pytest.raises(Exception, match="is not a date part"):
        _values(*items, lambda i: D.date_trunc("fortnight", i.born))


LIST_CASES = [
    ("list_value", lambda i: L.list_value(i.qty, 1), [[7, 1], [None, 1], [0, 1]]),
    ("list_value-empty", lambda i: L.list_value(), [[], [], []]),
    ("list_append", lambda i: L.list_append([1, 2], i.qty), [[1, 2, 7], [1, 2, None], [1, 2, 0]]),
    ("list_prepend", lambda i: L.list_prepend(i.qty, [1, 2]), [[7, 1, 2], [None, 1, 2], [0, 1, 2]]),
    ("list_concat", lambda i: L.list_concat(L.list_value(i.qty), [3, 1]), [[7, 3, 1], [None, 3, 1], [0, 3, 1]]),
    ("list_slice", lambda i: L.list_slice([4, 3, 2, 1], 2, 3), [[3, 2]] * 3),
    ("list_sort", lambda i: L.list_sort(L.list_value(i.qty, 3, 1)), [[1, 3, 7], [1, 3, None], [0, 1, 3]]),
    ("list_distinct", lambda i: L.list_sort(L.list_distinct(L.list_value(i.qty, i.qty, 1))),
     [[1, 7], [1], [0, 1]]),
    ("list_contains", lambda i: L.list_contains([1, 7], i.qty), [True, None, False]),
    ("list_position", lambda i: L.list_position([1, 7], i.qty), [2, None, None]),
    ("list_reverse-keeps-literal-order", lambda i: L.list_reverse([3, 1, 2]), [[2, 1, 3]] * 3),
    ("list_dot_product", lambda i: L.list_dot_product([1.0, 2.0], L.list_value(N.float(i.qty), 1.0)),
     [9.0, SKIP, 2.0]),
    ("list_inner_product", lambda i: L.list_inner_product([1.0, 2.0], L.list_value(N.float(i.qty), 1.0)),
     [9.0, SKIP, 2.0]),
    ("list_cosine_similarity", lambda i: L.list_cosine_similarity([1.0, 0.0], L.list_value(N.float(i.qty), 1.0)),
     [7 / F.sqrt(50), SKIP, 0.0]),
    ("list_distance", lambda i: L.list_distance([0.0, 0.0], L.list_value(N.float(i.qty), 0.0)), [7.0, SKIP, 0.0]),
    ("list_value-keeps-a-missing-item", lambda i: L.list_value(i.k, None, 1),
     [[1, None, 1], [2, None, 1], [3, None, 1]]),
    ("list-literal-keeps-a-missing-item", lambda i: L.list_reverse([i.k, None, 0]),
     [[0, None, 1], [0, None, 2], [0, None, 3]]),
]


@pytest.mark.parametrize("build, expected", [c[1:] for c in LIST_CASES], ids=[c[0] for c in LIST_CASES])
def test_list_functions(items, build, expected):
    _run(items, build, expected)


@pytest.mark.parametrize("builder", [L.list_filter, L.list_transform, L.list_reduce])
def test_list_lambdas_are_refused(items, builder):
    with pytest.raises(Exception, match="takes a lambda"):
        _values(*items, lambda i: builder([1, 2], "x -> x"))


def _m(i):
    return MP.map(["a", "b"], L.list_value(i.qty, 1))


JSON_MAP_CASES = [
    ("json_extract", lambda i: J.json_extract(i.doc, "$.a"), ["1", None, None]),
    ("json_extract_string", lambda i: J.json_extract_string(i.doc, "$.b[1]"), ["2", None, None]),
    ("json_array", lambda i: J.json_array(i.qty, i.name), ['[7,"Apple"]', "[null,null]", '[0,""]']),
    ("json_array-empty", lambda i: J.json_array(), ["[]"] * 3),
    ("json_object", lambda i: J.json_object(n=i.qty, s="x"), ['{"n":7,"s":"x"}', '{"n":null,"s":"x"}',
                                                             '{"n":0,"s":"x"}']),
    ("json_valid", lambda i: J.json_valid(i.doc), [True, None, True]),
    ("json_type", lambda i: J.json_type(i.doc), ["OBJECT", None, "ARRAY"]),
    ("json_structure", lambda i: J.json_structure(i.doc), ['{"a":"UBIGINT","b":["UBIGINT"]}', None, '["NULL"]']),
    ("json_keys", lambda i: J.json_keys(i.doc), [["a", "b"], None, []]),
    ("map_keys", lambda i: MP.map_keys(_m(i)), [["a", "b"]] * 3),
    ("map_values", lambda i: MP.map_values(_m(i)), [[7, 1], [None, 1], [0, 1]]),
    ("map_entries", lambda i: MP.map_entries(_m(i)),
     [[{"key": "a", "value": v}, {"key": "b", "value": 1}] for v in (7, None, 0)]),
    ("map_from_entries", lambda i: MP.element_at(MP.map_from_entries(MP.map_entries(_m(i))), "a"), [7, None, 0]),
    ("element_at", lambda i: MP.element_at(_m(i), "a"), [7, None, 0]),
    ("element_at-missing-key", lambda i: MP.element_at(_m(i), "z"), [None, None, None]),
    ("cardinality-map", lambda i: MP.cardinality(_m(i)), [2, 2, 2]),
    ("cardinality-list", lambda i: MP.cardinality(L.list_value(i.qty, i.qty, 1)), [3, 3, 3]),
    ("cardinality-json-keys", lambda i: MP.cardinality(J.json_keys(i.doc)), [2, None, 0]),
]


@pytest.mark.parametrize("build, expected", [c[1:] for c in JSON_MAP_CASES], ids=[c[0] for c in JSON_MAP_CASES])
def test_json_and_map_functions(items, build, expected):
    _run(items, build, expected)


BLOB_BIT_CASES = [
    ("encode", lambda i: BL.encode(i.name), [b"Apple", None, b""]),
    ("decode-default-utf8", lambda i: BL.decode(BL.encode(i.name)), ["Apple", None, ""]),
    ("decode-explicit-utf8", lambda i: BL.decode(BL.encode(i.name), "UTF-8"), ["Apple", None, ""]),
    ("base64", lambda i: BL.base64(BL.encode(i.name)), ["QXBwbGU=", None, ""]),
    ("from_base64", lambda i: BL.decode(BL.from_base64(BL.base64(BL.encode(i.name)))), ["Apple", None, ""]),
    ("hex", lambda i: BL.hex(BL.encode(i.name)), ["4170706C65", None, ""]),
    ("unhex", lambda i: BL.unhex("41"), [b"A"] * 3),
    ("bit_count", lambda i: B.bit_count(i.qty), [3, None, 0]),
    ("bit_position", lambda i: B.bit_position(N.cast("1", "BIT"), N.cast(i.bits, "BIT")), [2, None, 1]),
    ("get_bit", lambda i: B.get_bit(N.cast(i.bits, "BIT"), 0), [0, None, 1]),
    ("set_bit", lambda i: N.cast(B.set_bit(N.cast(i.bits, "BIT"), 0, 1), "VARCHAR"), ["1101", None, "1"]),
]


@pytest.mark.parametrize("build, expected", [c[1:] for c in BLOB_BIT_CASES], ids=[c[0] for c in BLOB_BIT_CASES])
def test_blob_and_bit_functions(items, build, expected):
    _run(items, build, expected)


def test_decode_refuses_other_encodings(items):
    with pytest.raises(Exception, match="decode supports only the utf-8 encoding"):
        _values(*items, lambda i: BL.decode(BL.encode(i.name), "latin-1"))


def test_enum_functions_over_a_categorical_column(items):
    m, _ = items
    frame = pd.DataFrame({"k": [1, 2, 3], "mood": pd.Categorical(["sad", None, "happy"],
                                                                  categories=["sad", "ok", "happy"])})
    d = m.data(frame)
    df = m.select(d.k.alias("k"), E.enum_code(d.mood).alias("c"), E.enum_range(d.mood).alias("r"),
                  E.enum_first(d.mood).alias("f"), E.enum_last(d.mood).alias("l")).to_df()
    rows = {int(r.k): (_plain(r.c), _plain(r.r), r.f, r.l) for r in df.itertuples(index=False)}
    assert rows[1] == (0, ["sad", "ok", "happy"], "sad", "happy")
    assert rows[3][0] == 2 and rows[2][0] is None


GEOMETRY_BUILDERS = [
    (G.st_point, 2), (G.st_distance, 2), (G.st_area, 1), (G.st_intersects, 2), (G.st_centroid, 1),
    (G.st_asgeojson, 1), (G.st_astext, 1), (G.st_boundary, 1), (G.st_buffer, 2), (G.st_contains, 2),
    (G.st_equals, 2), (G.st_x, 1), (G.st_y, 1),
]


@pytest.mark.parametrize("builder, arity", GEOMETRY_BUILDERS, ids=[b.__name__ for b, _ in GEOMETRY_BUILDERS])
def test_geometry_functions_compile_to_the_spatial_functions(items, builder, arity):
    m, Item = items
    i = Item.ref("i")
    sql = m.select(builder(*([i.price] * arity)).alias("v")).to_sql()
    assert builder.__name__ + '("i"."price"' in sql
    # Without DuckDB's spatial extension the database itself names the extension to load.
    with pytest.raises(Exception, match="spatial|GEOMETRY"):
        m.con.execute(sql).fetchall()


@pytest.mark.parametrize("moment", [
    pydt.datetime(2020, 3, 4, 10, 20, 30, tzinfo=pydt.timezone.utc),
    pydt.datetime(2020, 3, 5, 0, 20, 30, tzinfo=pydt.timezone(pydt.timedelta(hours=14))),
    pydt.datetime(2020, 3, 4, 4, 50, 30, tzinfo=pydt.timezone(pydt.timedelta(hours=-5, minutes=-30))),
], ids=["utc", "plus-14", "minus-5-30"])
@pytest.mark.parametrize("zone", ["UTC", "America/New_York", "Asia/Kolkata"])
@pytest.mark.parametrize("as_text", [False, True], ids=["datetime", "text"])
def test_a_moment_with_a_zone_is_compared_in_utc_whatever_the_session_zone(items, moment, zone, as_text):
    # A DateTime member holds UTC (a written moment is converted to it): the same moment in another zone finds it,
    # given as a datetime or as its ISO text with the offset.
    m, Item = items
    moment = moment.isoformat(sep=" ") if as_text else moment
    m.con.execute(f"SET TimeZone = '{zone}'")
    try:
        i = Item.ref()
        query = m.where(i.seen == moment).select(i.k)
        assert [r["k"] for r in query.to_dict()] == [1]
        assert list(query.to_df()["k"]) == [1]
        assert m.con.execute(query.to_sql()).fetchall() == [(1,)]
        assert [r["k"] for r in m.where(i.seen < moment).select(i.k).to_dict()] == [3]
    finally:
        m.con.execute("SET TimeZone = 'UTC'")


# 2020-03-04 10:20:30 UTC, the `seen` of item 1, and 2020-03-03 23:00 UTC, an hour before the `born` of item 1 begins.
_SEEN_AT, _BEFORE_BORN = "2020-03-05 00:20:30+14:00", "2020-03-04T01:00:00+02:00"
_ZONED = pydt.datetime(2020, 3, 4, 1, tzinfo=pydt.timezone(pydt.timedelta(hours=2)))
P = dd.Parameter("p")


@pytest.mark.parametrize("condition, params, expected", [
    (lambda i: i.seen.isin([_SEEN_AT, "2001-01-01"]), None, [1]),
    (lambda i: i.seen.not_in([_SEEN_AT]), None, [3]),
    (lambda i: i.seen == P, {"p": _SEEN_AT}, [1]),
    (lambda i: i.seen.isin([P]), {"p": _SEEN_AT}, [1]),
    (lambda i: i.seen > P, {"p": _ZONED}, [1]),
    (lambda i: i.born > _BEFORE_BORN, None, [1]),
    (lambda i: i.born == _BEFORE_BORN, None, []),
    (lambda i: i.born.isin([_BEFORE_BORN]), None, []),
    (lambda i: i.born > _ZONED, None, [1]),
    (lambda i: i.born == "2020-03-04T10:00:00", None, []),
    (lambda i: i.born == "2020-03-04", None, [1]),
    (lambda i: i.born == P, {"p": _BEFORE_BORN}, []),
    (lambda i: i.born > P, {"p": _ZONED}, [1]),
    (lambda i: i.born.not_in([P]), {"p": "2020-03-04"}, [3]),
], ids=["seen-in", "seen-not-in", "seen-param", "seen-param-in", "seen-param-zoned", "born-gt", "born-eq", "born-in",
        "born-gt-zoned", "born-eq-clock", "born-eq-date", "born-param", "born-param-zoned", "born-param-date"])
@pytest.mark.parametrize("zone", ["UTC", "Asia/Kolkata"])
def test_a_moment_with_a_zone_is_the_same_moment_in_lists_parameters_and_beside_dates(items, condition, params,
                                                                                      expected, zone):
    # A text or datetime that names a moment stands for that moment in UTC wherever it meets a Date or DateTime
    # member: in a comparison, in an `in` list, as a parameter's value; a date compares from its midnight.
    m, Item = items
    m.con.execute(f"SET TimeZone = '{zone}'")
    try:
        i = Item.ref()
        query = m.where(condition(i)).select(i.k)
        assert sorted(r["k"] for r in query.to_dict(params)) == expected
        assert sorted(query.to_df(params)["k"]) == expected
        if params is None:
            assert sorted(k for k, in m.con.execute(query.to_sql()).fetchall()) == expected
    finally:
        m.con.execute("SET TimeZone = 'UTC'")


@pytest.mark.parametrize("build", [lambda i: D.age(i.seen, i.born), lambda i: D.days(i.qty),
                                   lambda i: D.months(i.qty)], ids=["age", "days", "months"])
def test_an_interval_reads_back_as_a_duration_on_the_library_road_too(items, build):
    m, Item = items
    expected = _values(m, Item, build)
    m.use_cpp_compiler = False
    try:
        assert _values(m, Item, build) == expected
    finally:
        m.use_cpp_compiler = True
    assert isinstance(expected[0], pydt.timedelta) and expected[1] is None
