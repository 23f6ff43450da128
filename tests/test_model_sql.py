"""SQL execution that returns the rows as JSON text."""
import json

import pytest

from dovra_duckdb.model import Model


@pytest.fixture(scope="module")
def model():
    m = Model()
    m.con.execute("CREATE TABLE t (d DECIMAL(10, 2), day DATE, ts TIMESTAMP, b BLOB)")
    m.con.execute("INSERT INTO t VALUES (1.25, DATE '2024-01-02', TIMESTAMP '2024-01-02 03:04:05', 'ab')")
    return m


@pytest.mark.parametrize(
    "sql, expected",
    [
        ("SELECT 1 AS a WHERE false", []),
        ("SELECT 1 AS a, 'x' AS b", [{"a": 1, "b": "x"}]),
        ("SELECT 1.25::DECIMAL(10,2) AS d, DATE '2024-01-02' AS day;", [{"d": 1.25, "day": "2024-01-02"}]),
        ("SELECT TIMESTAMP '2024-01-02 03:04:05' AS ts;", [{"ts": "2024-01-02T03:04:05"}]),
        ("SELECT 1 AS a, 2 AS a;", [{"a": 2}]),
    ],
    ids=["no-rows", "keys-in-order", "fallback-decimal-date", "fallback-timestamp", "fallback-later-column-wins"],
)
def test_rows_as_json(model, sql, expected):
    text = model.exec_sql(sql, raise_on_error=True)
    assert json.loads(text) == expected
    if expected and not sql.endswith(";"):
        assert list(json.loads(text)[0]) == list(expected[0])


def test_empty_result_is_the_text_of_an_empty_array(model):
    assert model.exec_sql("SELECT 1 WHERE false") == "[]"


def test_statement_order_is_kept_beyond_one_row_group(model):
    rows = json.loads(model.exec_sql("SELECT range AS r FROM range(200000) ORDER BY r DESC", raise_on_error=True))
    assert len(rows) == 200000 and rows[0]["r"] == 199999 and rows[-1]["r"] == 0
    assert all(rows[i]["r"] > rows[i + 1]["r"] for i in range(0, 200000, 997) if i + 1 < 200000)


def test_ddl_runs_once_on_the_fallback_road(model):
    model.exec_sql("CREATE TABLE once (a INT)", raise_on_error=True)
    with pytest.raises(Exception, match="already exists"):
        model.con.execute("CREATE TABLE once (a INT)")


def test_failures(model, capsys):
    with pytest.raises(Exception, match="missing_table"):
        model.exec_sql("SELECT * FROM missing_table", raise_on_error=True)
    assert model.exec_sql("SELECT * FROM missing_table") == "[]"
    err = capsys.readouterr().err
    for part in ("Error executing query:\nSELECT * FROM missing_table", "ACTIVE TABLES:", "VIEWS:", "Traceback"):
        assert part in err


def test_value_the_encoder_cannot_write(model):
    with pytest.raises(TypeError, match="Object of type bytes is not JSON serializable"):
        model.exec_sql("SELECT b FROM t;", raise_on_error=True)
