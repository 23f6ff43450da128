"""Results kept aside: a caller's pending result, fetched before the proxy's own statements replace it."""
import threading
from .interrupts import reraise_interrupt


_CONVERTER: list = []
_COUNT_DESCRIPTION: list = []  # the description of a write's result, made once
_CONVERTER_LOCK = threading.Lock()


def _converted(table, method, *args, **kwargs):
    """``method`` of a DuckDB relation over the Arrow ``table``, run on a private in-memory connection.

    DuckDB itself turns kept Arrow data into rows and frames, so a kept result converts as the live one would.
    """
    import duckdb

    with _CONVERTER_LOCK:
        if not _CONVERTER:
            _CONVERTER.append(duckdb.connect())
        return getattr(_CONVERTER[0].from_arrow(table), method)(*args, **kwargs)


def _restore_types(description, rows):
    """Undo the two conversions that the Arrow round trip makes to plain rows (UUID to text, huge integers)."""
    import uuid

    fixes = []
    for i, column in enumerate(description or ()):
        type_name = str(column[1]).upper()
        if type_name == "UUID":
            fixes.append((i, uuid.UUID))
        elif type_name in ("HUGEINT", "UHUGEINT"):
            fixes.append((i, int))
    if not fixes:
        return rows
    restored = []
    for row in rows:
        row = list(row)
        for i, convert in fixes:
            if row[i] is not None:
                row[i] = convert(row[i])
        restored.append(tuple(row))
    return restored


class _KeptResult:
    """A statement's result fetched in full and kept aside, offering the fetch methods of a DuckDB connection.

    ``execute`` returns one instead of the connection when its own bookkeeping statements ran after the caller's
    statement: those would otherwise have replaced the result that the caller is about to fetch. Anything else is
    looked up on the proxy, so the object still serves where a connection is expected.
    """

    rowcount = -1

    def __init__(self, description, connection, table=None, rows=None):
        self.description = description
        self._table = table  # a pyarrow.Table; None for a write's count (kept as rows) or when there is no result
        self._rows = rows  # made from the table on the first row fetch
        self._pos = 0
        self._connection = connection

    @classmethod
    def _take(cls, res, connection):
        """Fetch the pending result of ``res`` (a DuckDB connection) in full."""
        description = res.description
        if description is None:
            return cls(None, connection, rows=[])
        if _is_count_description(description):
            # The result of a plain write, by far the most frequent here: a plain fetch is exact and costs little,
            # where an Arrow export would cost more than the write itself.
            return cls(description, connection, rows=res.fetchall())
        to_arrow = getattr(res, "to_arrow_table", None) or res.fetch_arrow_table
        return cls(description, connection, table=to_arrow())

    @classmethod
    def _count(cls, count, connection):
        """The one-row "Count" result that DuckDB gives a write."""
        if not _COUNT_DESCRIPTION:
            import duckdb

            _COUNT_DESCRIPTION.append([("Count", duckdb.sqltype("BIGINT"), None, None, None, None, None)])
        return cls(list(_COUNT_DESCRIPTION[0]), connection, rows=[(count,)])

    def _all_rows(self):
        if self._rows is None:
            self._rows = _restore_types(self.description, _converted(self._table, "fetchall"))
        return self._rows

    def _arrow_table(self):
        if self._table is None:
            if self.description is None:
                import duckdb

                raise duckdb.InvalidInputException("Invalid Input Error: No open result set")
            import pyarrow

            self._table = pyarrow.table({self.description[0][0]: pyarrow.array([row[0] for row in self._rows],
                                                                                type=pyarrow.int64())})
        return self._table

    def _rest(self):
        """The rows not fetched yet, as Arrow; the result counts as fully fetched afterwards."""
        table = self._arrow_table()
        rest = table.slice(self._pos)
        self._pos = table.num_rows
        return rest

    def fetchall(self):
        rows = self._all_rows()[self._pos:]
        self._pos += len(rows)
        return rows

    def fetchone(self):
        rows = self._all_rows()
        if self._pos >= len(rows):
            return None
        self._pos += 1
        return rows[self._pos - 1]

    def fetchmany(self, size=1):
        rows = self._all_rows()[self._pos:self._pos + size]
        self._pos += len(rows)
        return rows

    def df(self, *, date_as_object=False):
        return _converted(self._rest(), "df", date_as_object=date_as_object)

    fetchdf = df
    fetch_df = df

    def fetch_df_chunk(self, vectors_per_chunk=1, *, date_as_object=False):
        table = self._arrow_table()
        chunk = table.slice(self._pos, 2048 * vectors_per_chunk)
        self._pos += chunk.num_rows
        return _converted(chunk, "df", date_as_object=date_as_object)

    def fetchnumpy(self):
        return _converted(self._rest(), "fetchnumpy")

    def pl(self, *args, **kwargs):
        return _converted(self._rest(), "pl", *args, **kwargs)

    def to_arrow_table(self, *args, **kwargs):
        return self._rest()

    fetch_arrow_table = to_arrow_table

    def arrow(self, *args, **kwargs):
        import pyarrow

        rest = self._rest()
        return pyarrow.RecordBatchReader.from_batches(rest.schema, rest.to_batches())

    fetch_record_batch = arrow

    def close(self):
        self._pos = len(self._rows) if self._rows is not None else self._table.num_rows

    def __getattr__(self, name):
        connection = self.__dict__.get("_connection")
        if connection is None or name.startswith("__"):
            raise AttributeError(name)
        return getattr(connection, name)


def _is_count_description(description):
    return len(description) == 1 and description[0][0] == "Count" and str(description[0][1]) == "BIGINT"


class _OpenResult:
    """A result that a statement left pending on the raw connection while the proxy's bookkeeping runs."""

    __slots__ = ("raw", "kept")

    def __init__(self, raw):
        self.raw = raw
        self.kept = None


_RESULT_METHODS = frozenset({
    "fetchall", "fetchone", "fetchmany", "df", "fetchdf", "fetch_df", "fetch_df_chunk", "fetchnumpy", "pl", "arrow",
    "fetch_arrow_table", "to_arrow_table", "fetch_record_batch", "close",
})


class _PendingResult:
    """What ``execute`` hands the caller: its statement's result, wherever it lives by the time it is fetched.

    A DuckDB connection holds one pending result, and any later statement on it (from another thread, or the
    proxy's own bookkeeping) replaces it. While this result is still the connection's, each fetch reads it under
    the statement lock; before the proxy lets another statement onto the connection, it fetches what is left of
    this one and keeps it aside (``_KeptResult``), and the fetches read that copy. Anything other than a fetch is
    looked up on the proxy, so the object still serves where a connection is expected.
    """

    def __init__(self, proxy, raw, count=None):
        self._proxy = proxy
        self._raw = raw
        self._kept = None
        self._partly_read = False
        self._count = count  # the count a write's result holds, where the proxy knows it from the statement

    def _keep(self):
        """Called by the proxy, under its lock, before another statement replaces this result."""
        raw, self._raw = self._raw, None
        if raw is None or self._kept is not None:
            return
        try:
            if self._count is not None and not self._partly_read:
                self._kept = _KeptResult._count(self._count, self._proxy)
            elif self._partly_read and raw.description is not None:
                # An Arrow export after fetchone / fetchmany would skip the rest of the chunk being read.
                self._kept = _KeptResult(raw.description, self._proxy, rows=raw.fetchall())
            else:
                self._kept = _KeptResult._take(raw, self._proxy)
        except Exception:
            reraise_interrupt()
            self._kept = _KeptResult(None, self._proxy, rows=[])

    def _call(self, name, *args, **kwargs):
        with self._proxy._lock:
            if self._kept is not None:
                return getattr(self._kept, name)(*args, **kwargs)
            if name in ("fetchone", "fetchmany"):
                self._partly_read = True
            return getattr(self._raw, name)(*args, **kwargs)

    @property
    def description(self):
        with self._proxy._lock:
            return (self._kept if self._kept is not None else self._raw).description

    @property
    def rowcount(self):
        with self._proxy._lock:
            return (self._kept if self._kept is not None else self._raw).rowcount

    def __getattr__(self, name):
        if name.startswith("__") or name in ("_proxy", "_raw", "_kept", "_count"):
            raise AttributeError(name)
        if name in _RESULT_METHODS:
            return lambda *args, **kwargs: self._call(name, *args, **kwargs)
        return getattr(self._proxy, name)


def _result_method(name):
    def method(self, *args, **kwargs):
        return self._call(name, *args, **kwargs)

    method.__name__ = name
    return method


# The fetches are methods of their own: a read's fetch then finds them without the lookup through __getattr__.
for _name in _RESULT_METHODS:
    setattr(_PendingResult, _name, _result_method(_name))


# The column types whose frame reads the same from DuckDB's Arrow batches as from its own conversion, and the
# nullable dtype DuckDB gives such a column that holds a NULL (a text column holds NaN there, as DuckDB's does).
_ARROW_FRAME_NULLABLE = {"BIGINT": "Int64", "INTEGER": "Int32", "BOOLEAN": "boolean"}
_ARROW_FRAME_TYPES = frozenset(("VARCHAR", "DOUBLE", *_ARROW_FRAME_NULLABLE))


# Below this many rows DuckDB's own conversion builds the frame sooner than the Arrow road, whose fixed cost (the
# export, then pyarrow's conversion) is some 0.5 ms; from some thousands of texts on, the Arrow road is the faster.
ARROW_FRAME_MIN_ROWS = 4096
# The row count of the last answer per statement text (by its hash), which chooses the road of the next read of the
# same text: a hint only, since both roads build the same frame. Cleared whole when full.
_ANSWER_ROWS: dict[int, int] = {}
_ANSWER_ROWS_KEPT = 4096


def frame_of(result, text=None):
    """``result.df()``, the same frame: where every column is a text, a double, an integer or a Boolean and the names
    are distinct, it is built from DuckDB's Arrow batches, which hand texts over as they are rather than as one
    Python string each (a graph algorithm's 100,000 keys and values: 25 ms to 8 ms). ``text``, the statement's text
    when the caller knows it, keeps an answer on DuckDB's own road while the text's last answer was small."""
    if text is None:
        return _frame_of(result)
    key = hash(text)
    rows = _ANSWER_ROWS.get(key)
    frame = result.df() if rows is not None and rows < ARROW_FRAME_MIN_ROWS else _frame_of(result)
    if len(_ANSWER_ROWS) >= _ANSWER_ROWS_KEPT:
        _ANSWER_ROWS.clear()
    _ANSWER_ROWS[key] = len(frame)
    return frame


def _frame_of(result):
    import pandas as pd

    description = result.description or ()
    names = [column[0] for column in description]
    types = [str(column[1]).upper() for column in description]
    if (not names or len({name.lower() for name in names}) != len(names)
            or any(kind not in _ARROW_FRAME_TYPES for kind in types)):
        return result.df()
    table = result.fetch_arrow_table()

    def own_road(i, kind):
        """Whether DuckDB's frame gives column i another dtype than Arrow's: a nullable one for an integer or Boolean
        that holds a NULL, objects for a text column of NULLs only (or of no rows)."""
        nulls = table.column(i).null_count
        return (kind in _ARROW_FRAME_NULLABLE and nulls > 0) or (kind == "VARCHAR" and nulls == table.num_rows)

    if not any(own_road(i, kind) for i, kind in enumerate(types)):
        return table.to_pandas()
    columns = {}
    for i, (name, kind) in enumerate(zip(names, types)):
        column = table.column(i)
        if not own_road(i, kind):
            columns[name] = column.to_pandas()
        elif kind == "VARCHAR":
            columns[name] = pd.Series([None] * table.num_rows, dtype=object)
        else:
            dtype = pd.api.types.pandas_dtype(_ARROW_FRAME_NULLABLE[kind])
            columns[name] = column.to_pandas(types_mapper={column.type: dtype}.get)
    return pd.DataFrame(columns)
