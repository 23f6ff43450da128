"""Executes purely DuckDB SQL queries."""
import datetime
import decimal
import json
import sys
import traceback
from .interrupts import reraise_interrupt

_WRAP_HEAD = (
    "SELECT COALESCE(to_json(list(__exec_sql_row ORDER BY __exec_sql_rownum)), '[]') FROM "
    "(SELECT sub AS __exec_sql_row, row_number() OVER () AS __exec_sql_rownum FROM ("
)
_WRAP_TAIL = ") sub) __exec_sql_numbered"


def transaction_is_open(execute):
    """Whether the connection whose statements ``execute`` runs is inside a transaction its user opened.

    A transaction's id stays put across its statements, while outside one each statement has its own. Probing with
    BEGIN would not do: the failed BEGIN aborts the open transaction, losing the user's writes.
    """
    first = execute("SELECT txid_current()").fetchone()[0]
    second = execute("SELECT txid_current()").fetchone()[0]
    return first == second


def exec_sql(model, query, raise_on_error=False):
    """Run one statement on ``model.con`` and return its rows as a JSON array of objects (text).

    DuckDB writes the JSON itself whenever the statement can stand as a subquery; other statements run as they are
    and are encoded here. With ``raise_on_error`` false a failure is reported on standard error and answered "[]".
    """
    try:
        return model.con.execute(_WRAP_HEAD + str(query) + _WRAP_TAIL).fetchone()[0]
    except Exception:
        reraise_interrupt()
        pass
    try:
        return _run_plain(model, query)
    except Exception as exc:
        reraise_interrupt()
        if raise_on_error:
            raise
        _report_failure(model, query, exc)
        return "[]"


def _run_plain(model, query):
    def default_serializer(obj):
        if isinstance(obj, decimal.Decimal):
            return float(obj)
        if isinstance(obj, (datetime.datetime, datetime.date)):
            return obj.isoformat()
        raise TypeError(f"Object of type {type(obj).__name__} is not JSON serializable")

    res = model.con.execute(query)
    description = res.description
    if description:
        names = [d[0] for d in description]
        rows = [dict(zip(names, row)) for row in res.fetchall()]
    else:
        rows = res.fetchall()
    return json.dumps(rows, default=default_serializer)


def _report_failure(model, query, exc):
    print("Error executing query:\n" + str(query), file=sys.stderr)
    try:
        print("ACTIVE TABLES:", model.con.execute("show tables").fetchall(), file=sys.stderr)
    except Exception as e:
        reraise_interrupt()
        print("FAILED SHOW TABLES:", e, file=sys.stderr)
    try:
        print("VIEWS:", model.con.execute("SELECT * FROM duckdb_views()").fetchall(), file=sys.stderr)
    except Exception as e:
        reraise_interrupt()
        print("FAILED SHOW VIEWS:", e, file=sys.stderr)
    traceback.print_exception(type(exc), exc, exc.__traceback__, file=sys.stderr)
