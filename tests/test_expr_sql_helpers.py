"""SQL text helpers: quoting, literal rendering, type-name validation and composite identity keys."""

import datetime
import decimal
import re

import duckdb
import numpy as np
import pandas as pd
import pytest

from dovra_duckdb.composite_key import composite_key_sql, escaped_key_part_sql
from dovra_duckdb.loader_helpers import (
    RenderedSQL,
    as_python_scalar,
    get_concept_class,
    lookup_condition,
    quote_identifier,
    sql_literal,
    sql_string_literal,
    validate_sql_type_name,
)


@pytest.fixture
def con():
    connection = duckdb.connect()
    yield connection
    connection.close()


@pytest.mark.parametrize(
    "func, value, expected",
    [
        (quote_identifier, 'a"b', '"a""b"'),
        (quote_identifier, 5, '"5"'),
        (quote_identifier, "", '""'),
        (quote_identifier, "s.t", '"s.t"'),
        (sql_string_literal, "it's", "'it''s'"),
        (sql_string_literal, None, "'None'"),
        (sql_string_literal, "a\\b", "'a\\b'"),
    ],
    ids=["inner-quote", "int", "empty", "dotted-is-one-name", "literal-quote", "literal-none", "backslash"],
)
def test_quoting(func, value, expected):
    assert func(value) == expected


def test_quoted_identifier_round_trips(con):
    name = 'we"ird na.me'
    con.execute(f"CREATE TABLE {quote_identifier(name)} ({quote_identifier(name)} INTEGER)")
    rows = con.execute("SELECT table_name, column_name FROM duckdb_columns() WHERE NOT internal").fetchall()
    assert rows == [(name, name)]


UTC_PLUS_2 = datetime.timezone(datetime.timedelta(hours=2))


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "NULL"),
        (float("nan"), "NULL"),
        (np.float64("nan"), "NULL"),
        (pd.NA, "NULL"),
        (pd.NaT, "NULL"),
        (True, "TRUE"),
        (np.bool_(False), "FALSE"),
        (np.int64(7), "7"),
        (float("inf"), "'inf'"),
        (float("-inf"), "'-inf'"),
        (1.5, "1.5"),
        (datetime.date(2020, 1, 2), "'2020-01-02'"),
        (decimal.Decimal("1.5"), "'1.5'"),
        (datetime.datetime(2020, 1, 2, 12, 0, tzinfo=UTC_PLUS_2), "'2020-01-02 10:00:00'"),
        (datetime.datetime(2020, 1, 2, 12, 0), "'2020-01-02 12:00:00'"),
        ("it's", "'it''s'"),
        (RenderedSQL("1"), "'1'"),
        (b"ab", "'\\x61\\x62'::BLOB"),
        (datetime.timedelta(days=2, microseconds=5), "to_microseconds(172800000005)"),
    ],
    ids=["none", "nan", "numpy-nan", "pd-na", "nat", "true", "numpy-bool", "numpy-int", "inf", "-inf", "float",
         "date", "decimal", "aware-datetime-to-utc", "naive-datetime", "string", "rendered-sql-quoted", "bytes",
         "timedelta"],
)
def test_sql_literal(value, expected):
    assert sql_literal(value) == expected


@pytest.mark.parametrize(
    "column_type, value, expected",
    [
        ("BLOB", b"a'\x00b", b"a'\x00b"),
        ("INTERVAL", datetime.timedelta(days=3, seconds=5), datetime.timedelta(days=3, seconds=5)),
        ("INTERVAL", -datetime.timedelta(microseconds=1), -datetime.timedelta(microseconds=1)),
        ("TIMESTAMP", datetime.datetime(2020, 1, 2, 12, 0, tzinfo=UTC_PLUS_2), datetime.datetime(2020, 1, 2, 10, 0)),
        ("DOUBLE", float("inf"), float("inf")),
        ("VARCHAR", "x'); DROP TABLE t; --", "x'); DROP TABLE t; --"),
    ],
    ids=["blob-bytes-stored-as-bytes", "interval-of-days", "negative-interval", "aware-timestamp", "infinity",
         "hostile-text"],
)
def test_sql_literal_writes_the_value_itself(con, column_type, value, expected):
    con.execute(f"CREATE TABLE t (v {column_type})")
    con.execute(f"INSERT INTO t VALUES ({sql_literal(value)})")
    assert con.execute("SELECT v FROM t").fetchone()[0] == expected


def test_as_python_scalar():
    arr = np.array([1, 2])
    assert as_python_scalar(arr) is arr
    assert as_python_scalar(np.array(5)) == 5 and type(as_python_scalar(np.array(5))) is int
    ns = np.datetime64("2020-01-01T00:00:00.000000001", "ns")
    assert as_python_scalar(ns) is ns
    assert type(as_python_scalar(np.str_("a"))) is str
    assert as_python_scalar(decimal.Decimal("2")) == decimal.Decimal("2")


def test_numpy_datetime64_keeps_its_printed_form():
    value = np.datetime64("2020-01-01T00:00:00.000000001", "ns")
    assert sql_literal(value) == "'" + str(value) + "'"


@pytest.mark.parametrize(
    "value, expected",
    [(None, "x IS NULL"), (float("nan"), "x IS NULL"), (3, "x = 3"), ("a'b", "x = 'a''b'")],
    ids=["none", "nan", "int", "text"],
)
def test_lookup_condition(value, expected):
    assert lookup_condition("x", value) == expected


NOT_ONE_TYPE = (": a column type is one type name, optionally with one parenthesised list of whole numbers, as in "
                "DECIMAL(10,2)")


@pytest.mark.parametrize(
    "sql_type, message",
    [
        ("VARCHAR", None),
        ("DECIMAL(38, 4)", None),
        ("DOUBLE PRECISION", None),
        ("TIMESTAMP WITH TIME ZONE", None),
        ("()", 'invalid column type "()"' + NOT_ONE_TYPE),
        (")", 'invalid column type ")"' + NOT_ONE_TYPE),
        ("INTEGER[]", 'invalid column type "INTEGER[]"' + NOT_ONE_TYPE),
        ("INT; DROP TABLE t", 'invalid column type "INT; DROP TABLE t"' + NOT_ONE_TYPE),
        ("INTEGER, evil VARCHAR", 'invalid column type "INTEGER, evil VARCHAR"' + NOT_ONE_TYPE),
        ("INTEGER CHECK (0)", 'invalid column type "INTEGER CHECK (0)"' + NOT_ONE_TYPE),
        ("INTEGER NOT NULL", 'invalid column type "INTEGER NOT NULL"' + NOT_ONE_TYPE),
        ("STRUCT(a INTEGER)", 'invalid column type "STRUCT(a INTEGER)"' + NOT_ONE_TYPE),
        ("DECIMAL(38,4", 'invalid column type "DECIMAL(38,4"' + NOT_ONE_TYPE),
        ("A)B(1)", 'invalid column type "A)B(1)"' + NOT_ONE_TYPE),
        ("DECIMAL((1))", 'invalid column type "DECIMAL((1))"' + NOT_ONE_TYPE),
        (None, "invalid column type: sql_type must be a non-empty string, got None"),
        ("", "invalid column type: sql_type must be a non-empty string, got ''"),
    ],
    ids=["varchar", "decimal", "two-words", "four-words", "empty-parens", "lone-close", "list", "injection",
         "second-column", "constraint", "not-null", "struct", "unclosed", "close-before-open", "nested-parens", "none",
         "empty"],
)
def test_validate_sql_type_name(sql_type, message):
    if message is None:
        assert validate_sql_type_name(sql_type, "column type") is sql_type
    else:
        with pytest.raises(ValueError) as info:
            validate_sql_type_name(sql_type, "column type")
        assert str(info.value) == message


def test_get_concept_class_prefers_the_entity_creations_concept():
    class Carrier:
        _concept = "from-creation"
        concept = "from-reference"

    class Reference:
        concept = "from-reference"

    assert get_concept_class(Carrier()) == "from-creation"
    assert get_concept_class(Reference()) == "from-reference"
    assert get_concept_class("plain") == "plain"


def test_rendered_sql_is_a_plain_string_without_attributes():
    text = RenderedSQL("'a'")
    assert isinstance(text, str) and text + "x" == "'a'x"
    with pytest.raises(AttributeError):
        text.extra = 1


@pytest.mark.parametrize(
    "parts, expected",
    [
        (["a_b", "c"], "a\\_b_c"),
        (["a", "b_c"], "a_b\\_c"),
        (["x\\", "y"], "x\\\\_y"),
        ([None, "7"], "7"),
        (["7"], "7"),
        ([5, "q"], "5_q"),
    ],
    ids=["underscore-in-first", "underscore-in-second", "trailing-backslash", "null-part", "single", "integer"],
)
def test_composite_key_values(con, parts, expected):
    columns = [f"k{i}" for i in range(len(parts))]
    con.execute("CREATE TABLE t (" + ", ".join(f"{c} {'INTEGER' if isinstance(p, int) else 'VARCHAR'}"
                                              for c, p in zip(columns, parts)) + ")")
    con.execute("INSERT INTO t VALUES (" + ", ".join("?" for _ in parts) + ")", parts)
    sql = composite_key_sql(quote_identifier(c) for c in columns)
    assert con.execute(f"SELECT {sql} FROM t").fetchone()[0] == expected


def test_composite_key_text():
    assert escaped_key_part_sql('"a"') == "replace(replace(CAST(\"a\" AS VARCHAR), '\\', '\\\\'), '_', '\\_')"
    assert composite_key_sql(['"a"']) == "CONCAT_WS('_', " + escaped_key_part_sql('"a"') + ")"
    assert re.match(r"CONCAT_WS\('_', replace.*, replace.*\)$", composite_key_sql(['"a"', '"b"']))


def test_composite_key_as_generated_column(con):
    key = composite_key_sql(['"first"', '"last"'])
    con.execute(f'CREATE TABLE p ("first" VARCHAR, "last" VARCHAR, id VARCHAR GENERATED ALWAYS AS ({key}))')
    con.execute("INSERT INTO p VALUES ('a_b', 'c'), ('a', 'b_c')")
    assert sorted(r[0] for r in con.execute("SELECT id FROM p").fetchall()) == ["a\\_b_c", "a_b\\_c"]
