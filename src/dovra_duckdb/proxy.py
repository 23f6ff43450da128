"""The connection behind ``Model.con``: every statement of a model passes through ``ConnectionProxy``.

The proxy serialises statements under one reentrant lock, settles pending rules and flushes queued catalog
registrations before a statement, and keeps derived state in step after it: column cache, sync epoch, dirty flags,
and the extension's graph cache, which learns of two-column writes through ``lumo_add_edge``. When such bookkeeping
has to run statements of its own, the caller's result is fetched and kept aside first, so the caller still reads
its own rows. Decisions are taken from statement text, so this module also holds the statement patterns and the
quote-aware lexer that steps over string literals, quoted identifiers, escape strings and dollar-quoted strings.
"""
import re
import sys
import threading
import traceback
import warnings
import weakref

from .catalog_batch import _issue_pending
from . import column_cache as _column_cache
from . import write_epochs as _write_epochs
from . import unfollowed_writes as _unfollowed

# ---------------------------------------------------------------------------------------------------------------
# Statement patterns
# ---------------------------------------------------------------------------------------------------------------

_INSERT_INTO_RE = r"insert\s+(?:or\s+(?:ignore|replace)\s+)?into"
_INSERT_PATTERN = re.compile(
    _INSERT_INTO_RE + r'\s+"?([a-zA-Z0-9_-]+)"?\s*\(\s*"?([a-zA-Z0-9_-]+)"?\s*,\s*"?([a-zA-Z0-9_-]+)"?\s*\)'
    r"\s*values\s*\(\s*(.*?)\s*\)",
    re.I,
)
_UPDATE_PATTERN = re.compile(
    r'update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+"?([a-zA-Z0-9_-]+)"?\s*=\s*([^\s;]+)\s+where\s+"?([a-zA-Z0-9_-]+)"?'
    r"\s*=\s*(.*)",
    re.I,
)
_INSERT_SELECT_PATTERN = re.compile(
    _INSERT_INTO_RE + r'\s+"?([a-zA-Z0-9_-]+)"?\s*\(\s*"?([a-zA-Z0-9_-]+)"?\s*,\s*"?([a-zA-Z0-9_-]+)"?\s*\)'
    r'\s*select\s+("?[a-zA-Z0-9_-]+"?)\s*,\s*("?[a-zA-Z0-9_-]+"?)\s+from\s+(.*)',
    re.I,
)
_UPDATE_FROM_PATTERN = re.compile(
    r'update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+"?([a-zA-Z0-9_-]+)"?\s*=\s*"?([a-zA-Z0-9_-]+)"?\s+from\s+'
    r'([a-zA-Z0-9_-]+)\s+where\s+.*?\."?([a-zA-Z0-9_-]+)"?\s*=\s*.*?\."?([a-zA-Z0-9_-]+)"?',
    re.I,
)
_FIVM_INSERT_PATTERN = re.compile(
    _INSERT_INTO_RE + r'\s+"?([a-zA-Z0-9_-]+)"?\s*(?:\(\s*([^)]+?)\s*\))?\s*values\s*(\(.*)$', re.I | re.S
)
_FIVM_INSERT_SELECT_PATTERN = re.compile(
    _INSERT_INTO_RE + r'\s+"?([a-zA-Z0-9_-]+)"?\s*(?:\(\s*([^)]+?)\s*\))?\s*(select\s+.+?)\s*;?\s*$', re.I | re.S
)
_FIVM_DELETE_PATTERN = re.compile(r'delete\s+from\s+"?([a-zA-Z0-9_-]+)"?\s+where\s+(.+?)\s*;?\s*$', re.I)
_FIVM_UPDATE_PATTERN = re.compile(
    r'update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+((?:(?!\bfrom\b|\bwhere\b).)+?)\s+where\s+(.+?)\s*;?\s*$', re.I
)
_FIVM_EQUALITY_PATTERN = re.compile(r'^\s*"?([a-zA-Z0-9_-]+)"?\s*=\s*(.+?)\s*$')
_FIVM_AND_SPLIT = re.compile(r"\s+and\s+", re.I)
_FIVM_RETURNING_TARGET_RE = re.compile(
    r"^\s*(?:(" + _INSERT_INTO_RE + r")|(delete\s+from))\s+(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*)?\"?([a-zA-Z0-9_-]+)\"?",
    re.I,
)
_FIVM_ANY_WRITE_TARGET_RE = re.compile(
    r"\b(?:" + _INSERT_INTO_RE + r")\s+(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*)?\"?([a-zA-Z0-9_-]+)\"?"
    r"|\bupdate\s+(?!set\b)(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*)?\"?([a-zA-Z0-9_-]+)\"?\s"
    r"|\bdelete\s+from\s+(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*)?\"?([a-zA-Z0-9_-]+)\"?",
    re.I,
)
_FIVM_UPSERT_DO_UPDATE_RE = re.compile(
    r"\bon\s+conflict\b(?:(?!\bdo\s+nothing\b).)*\bdo\s+update\b|\binsert\s+or\s+replace\b", re.I | re.S
)
_FIVM_UPDATE_TARGET_RE = re.compile(
    r"^\s*update\s+(?:\"?([a-zA-Z0-9_-]+)\"?\s*\.\s*)?\"?([a-zA-Z0-9_-]+)\"?"
    r"(?:\s+as\s+\"?([a-zA-Z0-9_-]+)\"?|\s+(?!set\b)\"?([a-zA-Z0-9_-]+)\"?)?\s+set\b",
    re.I,
)
_DOLLAR_QUOTE_RE = re.compile(r"\$([A-Za-z_][A-Za-z0-9_]*)?\$")
_LUMO_CLEAR_CATALOG_RE = re.compile(r"\blumo_clear_catalog\b", re.I)
_FIVM_UNRECOVERED_TEXT = (
    "lumo could not determine which rows this statement wrote, so the view was left unchanged. Shapes this affects "
    "include INSERT ... ON CONFLICT DO UPDATE, INSERT OR REPLACE, UPDATE ... FROM, and several statements passed to "
    "one execute() together with parameters. Write them as separate plain INSERT/UPDATE/DELETE statements, or re-seed "
    "the view with dovra_duckdb.fivm.fivm_bulk_load")
_FIVM_NON_BOOLEAN_TEXT = (
    "this view uses a non-Boolean semiring, and a plain INSERT/UPDATE/DELETE carries no payload for one -- no count, "
    "weight or lineage -- so lumo cannot maintain it automatically and left it unchanged. Call lumo_fivm_propagate "
    "with the payload value, or re-seed the view with dovra_duckdb.fivm.fivm_bulk_load(con, view, table, "
    "payload_column=...)")
_BARE_FROM_RE = re.compile(r"\bfrom\b", re.I)
_FIVM_VIEW_REGISTRATION_RE = re.compile(r"lumo_create_incremental_view|lumo_fivm|lumo_register", re.I)
_FIVM_CREATE_VIEW_RE = re.compile(r"lumo_create_incremental_view", re.I)
_FIVM_CREATE_VIEW_NAME_RE = re.compile(r"lumo_create_incremental_view(?:_recursive)?\s*\(\s*'([^']+)'", re.I)
_ROLLBACK_RE = re.compile(r"\s*(ROLLBACK|ABORT)\b", re.IGNORECASE)
_WRITE_STATEMENT_RE = re.compile(r"^\s*(insert|update|delete)\b", re.I)

_IDENT = r'(?:"([^"]+)"|([A-Za-z_][A-Za-z0-9_$]*))'
# ADD PRIMARY KEY, ADD UNIQUE (...), ADD CONSTRAINT ... add no column: the bare column name may not be one of the
# words that open a table constraint (all reserved, so no real column is spelled that way unquoted).
_ALTER_ADD_COLUMN_RE = re.compile(
    r"^\s*alter\s+table\s+(?:if\s+exists\s+)?" + _IDENT
    + r"\s+add\s+(?:column\s+)?(?:if\s+not\s+exists\s+)?(?!(?:primary|unique|constraint|foreign|check)\b)"
    + _IDENT + r"\s",
    re.I,
)
_DDL_TABLE_RE = re.compile(
    r"^\s*(?:create|drop|alter)\s+(?:or\s+replace\s+)?(?:temp\s+|temporary\s+|global\s+|local\s+)?(?:table|view)\s+"
    r"(?:if\s+(?:not\s+)?exists\s+)?" + _IDENT + r"(?=[\s(;]|$)",
    re.I,
)
_SCHEMA_CONTEXT_RE = re.compile(r"^\s*set\s+(schema|search_path)\b", re.I)
_COLUMN_SAFE_LEADING_RE = re.compile(
    r"^\s*(select|with|insert|update|delete|pragma|set|reset|explain|describe|show|begin|start|commit|checkpoint"
    r"|install|load|analyze|vacuum)\b",
    re.I,
)
_CREATE_TABLE_PLAIN_RE = re.compile(
    r"^\s*create\s+(?:or\s+replace\s+)?(?:temp\s+|temporary\s+)?table\s+(?:if\s+not\s+exists\s+)?" + _IDENT + r"\s*\(",
    re.I,
)

_DML_WORDS = ("insert", "delete", "update", "merge")

# The values the text road reads off a statement: a plain string literal, a plain number, NULL, TRUE or FALSE.
_STRING_LITERAL_RE = re.compile(r"'(?:[^']|'')*'\Z", re.S)
_NUMBER_LITERAL_RE = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?\Z")
_INSERT_OR_REPLACE_RE = re.compile(r"\s*insert\s+or\s+replace\b", re.I)


def _is_word_char(ch):
    return ch == "_" or ch.isalnum()


# ---------------------------------------------------------------------------------------------------------------
# Quote-aware lexer
# ---------------------------------------------------------------------------------------------------------------

def _skip_literal(sql, i):
    """(end, terminated) when a literal starts at ``sql[i]``, else None."""
    ch = sql[i]
    n = len(sql)
    if ch == "$":
        m = _DOLLAR_QUOTE_RE.match(sql, i)
        if m is None:
            return None
        delim = m.group(0)
        close = sql.find(delim, m.end())
        if close < 0:
            return n, False
        return close + len(delim), True
    if ch not in ("'", '"'):
        return None
    escape = (
        ch == "'" and i > 0 and sql[i - 1] in ("e", "E") and (i == 1 or not _is_word_char(sql[i - 2]))
    )
    j = i + 1
    while j < n:
        c = sql[j]
        if escape and c == "\\":
            j += 2
        elif c == ch:
            if j + 1 < n and sql[j + 1] == ch:
                j += 2
            else:
                return j + 1, True
        else:
            j += 1
    return n, False


def _split_statements(sql):
    """The pieces of ``sql`` between semicolons at depth 0 outside literals (unstripped, empty ones kept)."""
    pieces = []
    start = 0
    i = 0
    depth = 0
    n = len(sql)
    while i < n:
        lit = _skip_literal(sql, i)
        if lit is not None:
            i = lit[0]
            continue
        ch = sql[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == ";" and depth == 0:
            pieces.append(sql[start:i])
            start = i + 1
        i += 1
    pieces.append(sql[start:])
    return pieces


def _scan_outside_literals(stmt):
    """(list of (offset, depth) for each character outside literals, complete)."""
    positions = []
    i = 0
    depth = 0
    n = len(stmt)
    while i < n:
        lit = _skip_literal(stmt, i)
        if lit is not None:
            end, terminated = lit
            if not terminated:
                return positions, False
            i = end
            continue
        ch = stmt[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        positions.append((i, depth))
        i += 1
    return positions, True


def _positions_outside_literals(stmt):
    positions, complete = _scan_outside_literals(stmt)
    if not complete:
        return None
    return {i for i, _ in positions}


def _matches_outside_literals(pattern, stmt):
    """Matches of ``pattern`` that start outside literals; every match when the text cannot be scanned."""
    outside = _positions_outside_literals(stmt)
    for m in pattern.finditer(stmt):
        if outside is None or m.start() in outside:
            yield m


def _word_at(stmt, i, word):
    end = i + len(word)
    if stmt[i:end].lower() != word:
        return False
    if i > 0 and _is_word_char(stmt[i - 1]):
        return False
    return end >= len(stmt) or not _is_word_char(stmt[end])


def _step_over_quote(text, i):
    """Offset of the closing quote of the simple quoted span opening at ``text[i]`` (or the text's length)."""
    quote = text[i]
    i += 1
    n = len(text)
    while i < n:
        if text[i] == quote:
            if i + 1 < n and text[i + 1] == quote:
                i += 2
                continue
            return i
        i += 1
    return i


def _split_top_level_commas(text):
    """Pieces between commas at depth 0 outside single- and double-quoted spans (no dollar quotes here)."""
    pieces = []
    start = 0
    depth = 0
    i = 0
    n = len(text)
    while i < n:
        ch = text[i]
        if ch in ("'", '"'):
            i = _step_over_quote(text, i)
        elif ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == "," and depth == 0:
            pieces.append(text[start:i])
            start = i + 1
        i += 1
    pieces.append(text[start:])
    return pieces


def _tuple_close(text, i):
    """Index of the parenthesis that closes the tuple opening at ``text[i]``; None when the text ends first."""
    depth = 0
    n = len(text)
    while i < n:
        ch = text[i]
        if ch in ("'", '"'):
            i = _step_over_quote(text, i)
            if i >= n:
                return None
        elif ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return None


def _split_sql_tuple(text):
    """Items of the first parenthesised tuple of ``text``; None when it cannot be read."""
    if not text or text[0] != "(":
        return None
    close = _tuple_close(text, 0)
    if close is None:
        return None
    inner = text[1:close]
    return _split_top_level_commas(inner) if inner.strip() else []


def _unquote_sql_literal(token):
    s = token.strip()
    if len(s) >= 2 and s[0] == s[-1] and s[0] in ("'", '"'):
        q = s[0]
        return s[1:-1].replace(q + q, q)
    return s


def _split_sql_tuples(text):
    """Items of every tuple of a VALUES list that makes up the whole of ``text`` (a final ``;`` allowed).

    None when anything else follows the tuples (an ON CONFLICT or RETURNING clause, a second statement) or a tuple
    cannot be read.
    """
    tuples = []
    i = 0
    n = len(text)
    while True:
        if i >= n or text[i] != "(":
            return None
        j = _tuple_close(text, i)
        if j is None:
            return None
        inner = text[i + 1:j]
        tuples.append(_split_top_level_commas(inner) if inner.strip() else [])
        rest = text[j + 1:].lstrip()
        if rest.startswith(","):
            i = n - len(rest[1:].lstrip())
            continue
        return tuples if rest in ("", ";") else None


def _without_comments_and_returning(stmt):
    """``stmt`` without its comments and without a RETURNING clause at depth 0; None when it cannot be scanned."""
    positions, complete = _scan_outside_literals(stmt)
    if not complete:
        return None
    outside = dict(positions)
    out = []
    i = 0
    n = len(stmt)
    while i < n:
        if i in outside:
            if stmt.startswith("--", i):
                end = stmt.find("\n", i)
                i = n if end < 0 else end
                out.append(" ")
                continue
            if stmt.startswith("/*", i):
                end = stmt.find("*/", i + 2)
                if end < 0:
                    return None
                i = end + 2
                out.append(" ")
                continue
            if outside[i] == 0 and stmt[i] in ("r", "R") and _word_at(stmt, i, "returning"):
                break
        out.append(stmt[i])
        i += 1
    return "".join(out).strip()


def _split_top_level_and(text):
    """The conjuncts of a predicate: pieces between ANDs at depth 0 outside literals; None when it cannot be read."""
    positions, complete = _scan_outside_literals(text)
    if not complete:
        return None
    top = {i for i, depth in positions if depth == 0}
    pieces = []
    start = 0
    for m in _FIVM_AND_SPLIT.finditer(text):
        if m.start() in top and m.end() - 1 in top:
            pieces.append(text[start:m.start()])
            start = m.end()
    pieces.append(text[start:])
    return pieces


def _read_literal(token, params, idx):
    """(ok, value, next parameter index) for one value of a statement: a placeholder or a plain literal.

    The value is text, or None for NULL, as the extension takes a row. Anything else (an expression, a function
    call, an identifier) cannot be read off the text, and ok is False.
    """
    text = token.strip()
    if text == "?":
        if idx >= len(params):
            return False, None, idx
        value = params[idx]
        return True, None if value is None else str(value), idx + 1
    if _STRING_LITERAL_RE.match(text):
        return True, text[1:-1].replace("''", "'"), idx
    if _NUMBER_LITERAL_RE.match(text):
        return True, text, idx
    word = text.lower()
    if word == "null":
        return True, None, idx
    if word in ("true", "false"):
        return True, word, idx
    return False, None, idx


# ---------------------------------------------------------------------------------------------------------------
# Statement classification
# ---------------------------------------------------------------------------------------------------------------

def _is_schema_only_ddl(query_str):
    """True for the two DDL shapes a model build interleaves with its registrations (ADD COLUMN, CREATE TABLE (...))."""
    return bool(_ALTER_ADD_COLUMN_RE.match(query_str) or _CREATE_TABLE_PLAIN_RE.match(query_str))


def _has_comment_or_returning_outside_literals(stmt):
    positions, complete = _scan_outside_literals(stmt)
    if not complete:
        return True
    for i, _ in positions:
        ch = stmt[i]
        if ch == "-" and stmt[i:i + 2] == "--":
            return True
        if ch == "/" and stmt[i:i + 2] == "/*":
            return True
        if ch in ("r", "R") and _word_at(stmt, i, "returning"):
            return True
    return False


def _strip_leading_ctes(stmt):
    text = stmt.lstrip()
    if text[:4].lower() != "with":
        return stmt
    positions, complete = _scan_outside_literals(text)
    if not complete:
        return stmt
    for i, depth in positions:
        if depth != 0:
            continue
        for word in _DML_WORDS:
            if _word_at(text, i, word):
                return text[i:]
    return stmt


def _split_top_level_where(stmt):
    """(text before WHERE, predicate or None, count of ``?`` before it); (None, None, 0) when unreadable."""
    i = 0
    depth = 0
    count = 0
    n = len(stmt)
    while i < n:
        lit = _skip_literal(stmt, i)
        if lit is not None:
            end, terminated = lit
            if not terminated:
                return None, None, 0
            i = end
            continue
        ch = stmt[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == "?":
            count += 1
        elif depth == 0 and ch in ("w", "W") and stmt[i:i + 5].lower() == "where":
            before_ok = i == 0 or not _is_word_char(stmt[i - 1])
            after_ok = i + 5 >= n or not _is_word_char(stmt[i + 5])
            if before_ok and after_ok:
                return stmt[:i], stmt[i + 5:], count
        i += 1
    return stmt, None, count


def _count_placeholders(stmt):
    """Number of ``?`` outside literals; None when the text cannot be scanned."""
    positions, complete = _scan_outside_literals(stmt)
    if not complete:
        return None
    return sum(1 for i, _ in positions if stmt[i] == "?")


def _is_single_statement(stmt):
    return sum(1 for piece in _split_statements(stmt) if piece.strip()) == 1


# ---------------------------------------------------------------------------------------------------------------
# Results kept aside
# ---------------------------------------------------------------------------------------------------------------

_CONVERTER = []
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
        import duckdb

        return cls([("Count", duckdb.sqltype("BIGINT"), None, None, None, None, None)], connection, rows=[(count,)])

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

    def __init__(self, proxy, raw):
        self._proxy = proxy
        self._raw = raw
        self._kept = None
        self._partly_read = False

    def _keep(self):
        """Called by the proxy, under its lock, before another statement replaces this result."""
        raw, self._raw = self._raw, None
        if raw is None or self._kept is not None:
            return
        try:
            if self._partly_read and raw.description is not None:
                # An Arrow export after fetchone / fetchmany would skip the rest of the chunk being read.
                self._kept = _KeptResult(raw.description, self._proxy, rows=raw.fetchall())
            else:
                self._kept = _KeptResult._take(raw, self._proxy)
        except Exception:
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
        if name.startswith("__") or name in ("_proxy", "_raw", "_kept"):
            raise AttributeError(name)
        if name in _RESULT_METHODS:
            return lambda *args, **kwargs: self._call(name, *args, **kwargs)
        return getattr(self._proxy, name)


# ---------------------------------------------------------------------------------------------------------------
# The proxy
# ---------------------------------------------------------------------------------------------------------------

class ConnectionProxy:
    """The connection object behind ``Model.con``; wraps one raw DuckDB connection."""

    # Reading one of these attributes flushes queued registrations first; the second set is also wrapped so that
    # its statements run under the statement lock and get the write bookkeeping.
    _SQL_PASSTHROUGHS = frozenset(
        {"cursor", "query", "sql", "from_query", "execute_many", "executemany", "begin", "commit", "rollback"}
    )
    _WRITE_CAPABLE_PASSTHROUGHS = frozenset({"query", "sql", "from_query", "executemany", "execute_many"})
    # Passthroughs that leave the connection's pending result alone: a new cursor is a connection of its own, and
    # an interrupt must reach a statement that holds the lock. The connection's own fetch methods read the result
    # of the last statement as DuckDB does.
    _RESULT_NEUTRAL_PASSTHROUGHS = frozenset({"cursor", "interrupt", "duplicate"}) | _RESULT_METHODS

    def __init__(self, con, model):
        self._con = con
        self._model = model
        self._lock = threading.RLock()
        if model is not None:
            _unfollowed.watch(model)

    def statement_lock(self):
        """The reentrant lock to hold across a statement and the fetch of its result."""
        return self._lock

    # -- passthroughs ------------------------------------------------------------------------------------------

    def __getattr__(self, name):
        # Only reached for names the instance and class lack. Protocol names and the proxy's own fields are never
        # forwarded: copying or pickling probes them before __init__ has run.
        if name.startswith("__") or name in ("_con", "_model", "_lock"):
            raise AttributeError(name)
        cls = type(self)
        if name in cls._SQL_PASSTHROUGHS:
            try:
                self._flush_pending_registrations()
            except Exception:
                pass
        con = self.__dict__.get("_con")
        if con is None:
            raise AttributeError(name)
        attr = getattr(con, name)
        if name in ("cursor", "append") and callable(attr):
            return self._wrap_unfollowed(name, attr)
        if name in cls._WRITE_CAPABLE_PASSTHROUGHS and callable(attr):
            return self._wrap_write_capable(name, attr)
        if name == "rollback" and callable(attr):
            return self._wrap_rollback(attr)
        if name == "begin" and callable(attr):
            return self._wrap_keeping(attr, settle=True, name=name)
        if callable(attr) and name not in cls._RESULT_NEUTRAL_PASSTHROUGHS:
            return self._wrap_keeping(attr, name=name)
        if name == "duplicate" and callable(attr):
            return lambda *args, **kwargs: _write_epochs.watch_result(self, attr(*args, **kwargs))
        return attr

    def _wrap_keeping(self, attr, settle=False, name=None):
        # Whatever a passthrough runs on the connection (registering a frame, a relation, a fetch of the
        # connection's own result) would replace a result handed to a caller: keep that result aside first.
        # begin() settles the rules first, as BEGIN through execute does: they cannot settle inside the transaction,
        # and a restricted evaluation would leave its partial relations in view until the transaction ends.
        def wrapped(*args, **kwargs):
            with self._lock:
                if settle:
                    self._settle_rules()
                self._keep_open_results()
                _write_epochs.note_passthrough(self, name, args)
                return _write_epochs.watch_result(self, attr(*args, **kwargs))

        return wrapped

    def _wrap_unfollowed(self, name, attr):
        # A cursor is a connection of its own and an appender writes no statement: neither passes through here, so
        # each of their writes marks the model instead (see unfollowed_writes).
        model = self.__dict__.get("_model")
        if name == "cursor":
            # The raw cursor is also watched by the write epochs: while it lives, every check before a read runs.
            return lambda *args, **kwargs: _unfollowed.CursorProxy(
                _write_epochs.watch_result(self, attr(*args, **kwargs)), model)
        appending = self._wrap_keeping(attr, name=name)

        def wrapped(table_name, *args, **kwargs):
            result = appending(table_name, *args, **kwargs)
            with self._lock:
                _unfollowed.note_unfollowed_write(model, {str(table_name)})
            return result

        return wrapped

    def _wrap_write_capable(self, name, attr):
        def wrapped(*args, **kwargs):
            with self._lock:
                return self._wrapped_locked(name, attr, *args, **kwargs)

        return wrapped

    def _wrapped_locked(self, name, attr, *args, **kwargs):
        stmt = args[0] if args and isinstance(args[0], str) else ""
        is_write = bool(stmt) and bool(_WRITE_STATEMENT_RE.match(stmt.strip()))
        if is_write and name in ("executemany", "execute_many") and len(args) >= 2:
            try:
                wanted = self._fivm_rows_wanted(self._fivm_returning_target(stmt))
            except Exception:
                wanted = False
            if wanted:
                # A table under a view takes each row through the full pipeline, RETURNING road included.
                res = None
                for param_set in args[1]:
                    res = self.execute(stmt, param_set)
                return res
        self._keep_open_results()
        _write_epochs.note_statement(self, stmt if stmt else None)
        result = _write_epochs.watch_result(self, attr(*args, **kwargs))
        slot = self._open_result(result if result is self.__dict__.get("_con") else None)
        try:
            if stmt:
                try:
                    self._track_column_schema(stmt)
                except Exception:
                    pass
                try:
                    if _FIVM_VIEW_REGISTRATION_RE.search(stmt):
                        self._invalidate_fivm_view_memo()
                except Exception:
                    pass
            if is_write:
                self._after_external_write(stmt, args, many=name in ("executemany", "execute_many"),
                                           keyword_params=kwargs.get("params", kwargs.get("parameters")))
            elif stmt:
                self._note_other_write(stmt)
        finally:
            self._close_open_result(slot)
        if slot.kept is not None:
            return slot.kept
        return self._hand_out(result) if result is self.__dict__.get("_con") else result

    def _wrap_rollback(self, attr):
        def wrapped(*args, **kwargs):
            with self._lock:
                self._keep_open_results()
                try:
                    result = attr(*args, **kwargs)
                finally:
                    _write_epochs.note_rollback(self)  # what the transaction wrote is undone
                self._rules_rolled_back()
            # A rollback can undo DDL whose effect the column cache already recorded. Taking the statement lock
            # keeps the invalidation from landing in the middle of another thread's statement and its bookkeeping.
            with self._lock:
                try:
                    self._invalidate_column_cache()
                    self._invalidate_fivm_view_memo()
                except Exception:
                    pass
            return result

        return wrapped

    def _after_external_write(self, stmt, args, many=False, keyword_params=None):
        """Coarse bookkeeping for a write that bypassed ``execute``: dirty marks and the text road of the views."""
        try:
            self._mark_written()
            _unfollowed.note_node_table_writes(self.__dict__.get("_model"), stmt)
        except Exception:
            pass
        maintained = False
        try:
            params = args[1] if len(args) > 1 and isinstance(args[1], (list, tuple)) else ()
            if not params and isinstance(keyword_params, (list, tuple)):
                params = keyword_params
            target = _FIVM_ANY_WRITE_TARGET_RE.search(stmt)
            if many and target and self._fivm_boolean_views_for(target.group(1) or target.group(2) or target.group(3)):
                # One parameter set per row written: each is read on its own.
                maintained = all([bool(self._fivm_intercept(stmt.strip(), p)) for p in params])
            else:
                maintained = bool(self._fivm_intercept(stmt.strip(), params))
        except Exception:
            pass
        try:
            # A write the text road could not read reaches no view; say so rather than leave a stale view unnoticed.
            self._warn_if_fivm_write_was_not_intercepted(stmt, maintained)
        except Exception:
            pass

    # -- the statement pipeline --------------------------------------------------------------------------------

    def execute(self, query, *args, **kwargs):
        """Run one statement under the statement lock, with the pre- and post-statement work around it.

        Returns what the raw connection returned, or, when the proxy's own bookkeeping statements had to run after
        the statement, a kept copy of its result with the same fetch methods.
        """
        with self._lock:
            # Re-entered from bookkeeping: the outer statement's result is still awaited and would be replaced.
            self._keep_open_results()
            catalog_neutral = self.__dict__.pop("_suppress_registration_flush", False)
            text = str(query)
            rolling_back = bool(_ROLLBACK_RE.match(text))
            if not rolling_back:
                # Rules settle before every statement, inside an open transaction too (they evaluate inside it);
                # work done just before a ROLLBACK would only be undone.
                self._settle_rules()
            if not catalog_neutral and not _is_schema_only_ddl(text):
                self._flush_pending_registrations()

            if not args and not kwargs:
                parts = self._statement_parts(text)
                if parts is not None and len(parts) > 1 and self._fivm_any_statement_is_intercepted(parts):
                    res = None
                    for part in parts:
                        if catalog_neutral:
                            self._suppress_registration_flush = True
                        res = self.execute(part)
                    return res

            try:
                fivm_returning = self._fivm_returning_target(text)
            except Exception:
                fivm_returning = None
            fivm_old_rows = []
            try:
                rows_wanted = self._fivm_rows_wanted(fivm_returning)
            except Exception:
                rows_wanted = False
            if rows_wanted and fivm_returning[1] == 0:
                stmt = _strip_leading_ctes(text.rstrip().rstrip(";"))
                table, _, _, schema, alias = fivm_returning
                old_rows = self._fivm_rows_matching_update(stmt, table, args, schema, alias)
                if old_rows is None:
                    fivm_returning = None
                    rows_wanted = False
                else:
                    fivm_old_rows = old_rows

            raw = self.__dict__["_con"]
            fivm_rows = []
            _write_epochs.note_statement(self, text)
            try:
                if rows_wanted:
                    returning = raw.execute(text.rstrip().rstrip(";") + " RETURNING *", *args, **kwargs)
                    fivm_rows = returning.fetchall()
                    # The caller asked for a plain write: hand back the count it would have got.
                    res = _KeptResult._count(len(fivm_rows), self)
                else:
                    res = raw.execute(query, *args, **kwargs)
            except Exception:
                self._invalidate_column_cache()
                self._invalidate_fivm_view_memo()
                raise

            slot = self._open_result(None if rows_wanted else res)
            written = (fivm_returning[0], fivm_returning[1], fivm_rows, fivm_old_rows) if rows_wanted else None
            try:
                self._after_statement(text)
                self._after_write(text, args, kwargs, fivm_returning, written)
            finally:
                self._close_open_result(slot)
            if slot.kept is not None:
                return slot.kept
            return self._hand_out(res) if res is raw else res

    def execute_catalog_neutral(self, query, *args, **kwargs):
        """``execute`` without the registration flush, for statements that cannot observe the semantic catalog."""
        with self._lock:
            self._suppress_registration_flush = True
            return self.execute(query, *args, **kwargs)

    def _statement_parts(self, text):
        """The statements of a multi-statement text as DuckDB splits them; None when there is nothing to split."""
        # Without a semicolon before the end there is one statement at most: spare the parse.
        if ";" not in text.rstrip().rstrip(";"):
            return None
        try:
            return [statement.query for statement in self.__dict__["_con"].extract_statements(text)]
        except Exception:
            return None

    def _settle_rules(self):
        model = self.__dict__.get("_model")
        if model is None or getattr(model, "_evaluating_datalog", False):
            return
        settle = getattr(model, "flush_and_evaluate", None)
        if settle is None:
            return
        try:
            settle()
        except Exception as exc:
            print("PROXY EXCEPTION:", exc)
            traceback.print_exc(file=sys.stderr)

    def _after_statement(self, text):
        """Bookkeeping that any successful statement may need; each item is guarded on its own."""
        try:
            if _ROLLBACK_RE.match(text):
                self._rules_rolled_back()
        except Exception:
            pass
        try:
            if _FIVM_VIEW_REGISTRATION_RE.search(text):
                self._invalidate_fivm_view_memo()
        except Exception:
            pass
        try:
            internal_clear = self.__dict__.pop("_lumo_internal_catalog_clear", False)
            if internal_clear is not True and next(_matches_outside_literals(_LUMO_CLEAR_CATALOG_RE, text), None):
                from .compiler.catalog_sync import invalidate_sync_epoch

                invalidate_sync_epoch()
        except Exception:
            pass
        try:
            self._warn_if_fivm_view_created_over_populated_tables(text)
        except Exception:
            pass
        try:
            self._track_column_schema(text)
        except Exception:
            pass

    def _after_write(self, text, args, kwargs, fivm_returning, written):
        """Dirty marking, incremental-view upkeep and edge mirroring; a failure ends this work, never the statement.

        ``written`` is (table, op_type, rows, old rows) when the statement took the RETURNING road, else None.
        """
        try:
            params = args[0] if len(args) == 1 and isinstance(args[0], (list, tuple)) else args
            query_str = text.strip()
            if self.__dict__.get("_model") is not None and _WRITE_STATEMENT_RE.match(query_str):
                self._mark_written()
                _unfollowed.note_node_table_writes(self.__dict__.get("_model"), query_str)
            else:
                self._note_other_write(query_str)
            maintained = False
            try:
                if fivm_returning is None:
                    maintained = bool(self._fivm_intercept(query_str, params))
                elif written is not None and fivm_returning[2]:
                    table, op_type, rows, old_rows = written
                    views = fivm_returning[2]
                    if op_type == 0:
                        self._fivm_propagate_rows(table, -1, old_rows, views)
                        self._fivm_propagate_rows(table, 1, rows, views)
                    else:
                        self._fivm_propagate_rows(table, op_type, rows, views)
                    maintained = True
            except Exception:
                pass
            weighted = set()
            try:
                weighted = self._fivm_weighted_intercept(query_str, params, written) or set()
            except Exception:
                pass
            try:
                self._fivm_base_rule_reseed_intercept(query_str, params, written)
            except Exception:
                pass
            try:
                self._warn_if_fivm_write_was_not_intercepted(text, maintained, weighted)
            except Exception:
                pass
            self._mirror_edge_write(query_str, params, args, kwargs)
        except Exception:
            pass

    def _rules_rolled_back(self):
        """A ROLLBACK may undo rule write-back done inside the transaction: the rules settle again next."""
        model = self.__dict__.get("_model")
        if model is not None and getattr(model, "datalog_rules", None):
            model._datalog_data_dirty = True
            model.datalog_dirty = True

    def _note_other_write(self, text):
        """TRUNCATE, MERGE or a write behind WITH: rows no road reads, so rules and views over it start over."""
        model = self.__dict__.get("_model")
        if model is None:
            return
        try:
            tables = _unfollowed.other_write_tables(text)
        except Exception:
            return
        if tables is not None:
            _unfollowed.note_unfollowed_write(model, tables or None)

    def _mark_written(self):
        model = self.__dict__.get("_model")
        if model is None:
            return
        model._datalog_data_dirty = True
        if not getattr(model, "_evaluating_datalog", False) and not getattr(model, "_writing_solution", False):
            model.datalog_dirty = True

    # -- the caller's pending result ---------------------------------------------------------------------------

    def _open_result(self, raw):
        """Record ``raw`` (the connection holding the caller's pending result, or None) for the bookkeeping ahead."""
        slot = _OpenResult(raw)
        self.__dict__.setdefault("_open_results", []).append(slot)
        return slot

    def _close_open_result(self, slot):
        slots = self.__dict__.get("_open_results")
        if slots and slots[-1] is slot:
            slots.pop()
        elif slots and slot in slots:
            slots.remove(slot)

    def _keep_open_results(self):
        """Fetch every result still pending on the raw connection before another statement replaces it.

        Only the thread holding the statement lock reaches here. The slots belong to its statements; the result
        handed out last may belong to any thread.
        """
        handed = self.__dict__.pop("_handed_out", None)
        handed = handed() if handed is not None else None
        if handed is not None:
            handed._keep()
        for slot in self.__dict__.get("_open_results") or ():
            if slot.raw is not None and slot.kept is None:
                raw, slot.raw = slot.raw, None
                try:
                    slot.kept = _KeptResult._take(raw, self)
                except Exception:
                    pass

    def _hand_out(self, raw):
        """The caller's handle on the result now pending on ``raw``; called under the statement lock."""
        handle = _PendingResult(self, raw)
        # Weakly held: a caller that drops its handle unread spares the next statement the fetch.
        self.__dict__["_handed_out"] = weakref.ref(handle)
        return handle

    def _run_bookkeeping(self, sql, *args, **kwargs):
        """Run one of the proxy's own statements on the raw connection, after keeping the caller's result aside.

        The result is neither fetched nor returned.
        """
        self._keep_open_results()
        self.__dict__["_con"].execute(sql, *args, **kwargs)

    # -- edge mirroring ----------------------------------------------------------------------------------------

    def _mirror_edge_write(self, query_str, params, args, kwargs):
        """Tell the extension's graph cache about a two-column write; True when one of the four shapes matched.

        The extension decides whether the named table is an edge relation; for any other table the call is a no-op.
        """
        m = _INSERT_PATTERN.search(query_str)
        if m:
            values = [_clean_mirror_value(v) for v in m.group(4).split(",")]
            if len(values) == 2:
                val1, val2 = _resolve_placeholders(values[0], values[1], params)
                self._send_edge(m.group(1), m.group(2), m.group(3), val1, val2)
            return True
        m = _UPDATE_PATTERN.search(query_str)
        if m:
            set_val = _clean_mirror_value(m.group(3))
            where_val = m.group(5).strip().rstrip(";").strip("'\"")
            set_val, where_val = _resolve_placeholders(set_val, where_val, params)
            self._send_edge(m.group(1), m.group(2), m.group(4), set_val, where_val)
            return True
        m = _INSERT_SELECT_PATTERN.search(query_str)
        if m:
            self._mirror_insert_select(query_str, m, args, kwargs)
            return True
        m = _UPDATE_FROM_PATTERN.search(query_str)
        if m:
            self._mirror_update_from(query_str, m, args, kwargs)
            return True
        return False

    def _send_edge(self, table, col1, col2, val1, val2):
        for row in ((table, col1, col2, val1, val2), (table, col2, col1, val2, val1)):
            try:
                self._run_bookkeeping("SELECT lumo_add_edge(?, ?, ?, ?, ?)", list(row))
            except Exception:
                pass

    def _mirror_set_form(self, statements, args, kwargs):
        for sql in statements:
            try:
                self._run_bookkeeping(sql, *args, **kwargs)
            except Exception:
                pass

    def _mirror_insert_select(self, query_str, m, args, kwargs):
        # The mirror reads the INSERT's own source rows: the whole FROM clause, with the caller's parameters. That
        # is only sound when the statement is exactly this INSERT (nothing before it, no second statement after),
        # since its parameters must all belong to the FROM clause and no other statement may run again.
        if m.start() != 0 or not _is_single_statement(query_str) or _count_placeholders(query_str[:m.start(6)]) != 0:
            return
        from .loader_helpers import quote_identifier, sql_string_literal

        table, col1, col2 = m.group(1), m.group(2), m.group(3)
        src_col, tgt_col = _clean_mirror_value(m.group(4)), _clean_mirror_value(m.group(5))
        from_clause = query_str[m.start(6):].rstrip().rstrip(";").rstrip()
        statements = [
            "SELECT lumo_add_edge(" + ", ".join((sql_string_literal(table), sql_string_literal(a),
                                                  sql_string_literal(b))) + ", CAST(" + quote_identifier(x)
            + " AS VARCHAR), CAST(" + quote_identifier(y) + " AS VARCHAR)) FROM " + from_clause
            for a, b, x, y in ((col1, col2, src_col, tgt_col), (col2, col1, tgt_col, src_col))
        ]
        self._mirror_set_form(statements, args, kwargs)

    def _mirror_update_from(self, query_str, m, args, kwargs):
        # Only the source rows that the UPDATE matched: its own WHERE clause, with the caller's parameters, decides
        # through EXISTS over the updated table, so a plain scan of the FROM table never sends unrelated pairs.
        if m.start() != 0 or not _is_single_statement(query_str):
            return
        _, predicate, before = _split_top_level_where(query_str)
        if predicate is None or before != 0:
            return
        from .loader_helpers import quote_identifier, sql_string_literal

        table, set_col, val_col, from_table, pk_col, src_col = m.groups()
        predicate = predicate.strip().rstrip(";").rstrip()
        tail = (" FROM " + from_table + " WHERE EXISTS (SELECT 1 FROM " + quote_identifier(table)
                + " WHERE " + predicate + ")")
        statements = [
            "SELECT lumo_add_edge(" + ", ".join((sql_string_literal(table), sql_string_literal(a),
                                                  sql_string_literal(b))) + ", CAST(" + quote_identifier(x)
            + " AS VARCHAR), CAST(" + quote_identifier(y) + " AS VARCHAR))" + tail
            for a, b, x, y in ((pk_col, set_col, src_col, val_col), (set_col, pk_col, val_col, src_col))
        ]
        self._mirror_set_form(statements, args, kwargs)

    # -- registration flush point ------------------------------------------------------------------------------

    def _flush_pending_registrations(self):
        """Issue the model's queued catalog registrations through this proxy."""
        model = self.__dict__.get("_model")
        if model is None:
            return
        # Detaching, issuing and handing back happen under the statement lock, so a declaration on another thread
        # cannot queue into a batch that is half issued and lose or duplicate a row.
        with self._lock:
            _issue_pending(model, self)

    # -- derived-state upkeep ----------------------------------------------------------------------------------

    def _invalidate_column_cache(self):
        try:
            _column_cache.invalidate_all(self)
        except Exception:
            pass

    def _track_column_schema(self, query_str):
        for piece in _split_statements(query_str):
            if not piece.strip():
                continue
            m = _ALTER_ADD_COLUMN_RE.match(piece)
            if m:
                _column_cache.note_column_added(self, m.group(1) or m.group(2), m.group(3) or m.group(4))
                continue
            m = _DDL_TABLE_RE.match(piece)
            if m:
                _column_cache.invalidate(self, m.group(1) or m.group(2))
                continue
            if _SCHEMA_CONTEXT_RE.match(piece) or not _COLUMN_SAFE_LEADING_RE.match(piece):
                _column_cache.invalidate_all(self)
                return

    def _fivm_table_columns(self, table_name):
        model = self.__dict__.get("_model")
        if model is None:
            return None
        return _column_cache.get_columns(model, table_name)

    def _invalidate_fivm_view_memo(self):
        self.__dict__.pop("_fivm_views_memo", None)
        self.__dict__.pop("_fivm_all_views_memo", None)

    # -- incremental-view maintenance ----------------------------------------------------------------------------
    # INSERT, DELETE and UPDATE on a table with Boolean views, weighted views or base-rule seeds take the RETURNING
    # road: DuckDB reports the written rows (and a pre-read the rows an UPDATE replaces), and each is propagated to
    # every view of the table. Other writes go by the text road below, or are reported as not maintained.

    def _fivm_views_for(self, table_name, function_name, memo_key):
        memo = self.__dict__.get(memo_key)
        if memo is None:
            memo = self.__dict__[memo_key] = {}
        key = table_name.lower()
        if key in memo:
            return memo[key]
        try:
            self._keep_open_results()  # the lookup must not replace a result the caller has yet to read
            row = self.__dict__["_con"].execute("SELECT " + function_name + "(?)", [table_name]).fetchone()
        except Exception:
            return []
        answer = list(row[0]) if row is not None and row[0] else []
        memo[key] = answer
        return answer

    def _fivm_boolean_views_for(self, table_name):
        return self._fivm_views_for(table_name, "lumo_fivm_boolean_views_for_table", "_fivm_views_memo")

    def _fivm_all_views_for(self, table_name):
        return self._fivm_views_for(table_name, "lumo_fivm_views_for_table", "_fivm_all_views_memo")

    def _fivm_returning_target(self, query_str):
        """The write target to recover rows for by RETURNING; None when the statement does not take that road."""
        if _has_comment_or_returning_outside_literals(query_str):
            return None
        text = _strip_leading_ctes(query_str)
        match = _FIVM_RETURNING_TARGET_RE.match(text)
        if match:
            if _FIVM_UPSERT_DO_UPDATE_RE.search(text):
                return None
            table = match.group(3)
            return (table, 1 if match.group(1) else -1, self._fivm_boolean_views_for(table), None, None)
        match = _FIVM_UPDATE_TARGET_RE.match(text)
        if not match:
            return None
        table = match.group(2)
        return (table, 0, self._fivm_boolean_views_for(table), match.group(1), match.group(3) or match.group(4))

    def _fivm_any_statement_is_intercepted(self, parts):
        """True when a statement of a multi-statement text needs the statement-by-statement road."""
        for part in parts:
            try:
                if self._fivm_rows_wanted(self._fivm_returning_target(part)):
                    return True
            except Exception:
                continue
        return False

    def _fivm_rows_matching_update(self, stmt, table, args, schema, alias):
        """The rows an UPDATE is about to change; None declines the RETURNING road."""
        before, predicate, placeholders = _split_top_level_where(stmt)
        if before is None:
            return None
        if next(_matches_outside_literals(_BARE_FROM_RE, before), None) is not None:
            return None
        params = args[0] if len(args) == 1 and isinstance(args[0], (list, tuple)) else args
        target = ('"' + schema + '".' if schema else "") + '"' + table + '"'
        if alias:
            target += ' AS "' + alias + '"'
        raw = self.__dict__["_con"]
        try:
            if predicate is None:
                return raw.execute("SELECT * FROM " + target).fetchall()
            sql = "SELECT * FROM " + target + " WHERE " + predicate
            if not params:
                return raw.execute(sql).fetchall()
            if len(params) < placeholders:
                return None
            return raw.execute(sql, list(params)[placeholders:]).fetchall()
        except Exception:
            return None

    def _fivm_propagate_rows(self, table, op_type, rows, views):
        if not rows:
            return None
        columns = self._fivm_table_columns(table)
        if columns is None:
            return None
        for row in rows:
            if len(row) != len(columns):
                return None
            self._fivm_propagate_boolean(table, op_type, [None if v is None else str(v) for v in row], views)
        return None

    def _fivm_propagate_boolean(self, table_name, op_type, values, view_names):
        raw = self.__dict__["_con"]
        if view_names:
            self._keep_open_results()
        for view in view_names:
            # This form reports a refused row in its result: an error would doom the caller's open transaction.
            try:
                report = raw.execute("SELECT lumo_fivm_propagate(?, ?, ?, ?, 'true', false)",
                                     [view, table_name, op_type, values]).fetchone()[0]
            except Exception as exc:
                self._record_fivm_propagation_failure(view, table_name, exc)
                continue
            if report is not None:
                self._record_fivm_propagation_failure(view, table_name, _refusal(report))

    def _record_fivm_propagation_failure(self, view_name, table_name, exc):
        model = self.__dict__.get("_model")
        registered = vars(model).get("_fivm_bridge_registered") if model is not None else None
        if registered and str(view_name).lower() in {str(v).lower() for v in registered}:
            # A view of the model's own bridge is rebuilt from its base tables at the next evaluation.
            _unfollowed.note_unfollowed_write(model, views=[view_name])
            return
        detail = type(exc).__name__ + ": " + str(exc)
        try:
            if model is not None:
                failures = getattr(model, "fivm_propagation_failures", None)
                if failures is None:
                    failures = model.fivm_propagation_failures = []
                if len(failures) < 100:
                    failures.append({"view": view_name, "table": table_name, "error": detail})
        except Exception:
            pass
        warned = self.__dict__.setdefault("_fivm_warned", set())
        key = (view_name, table_name, type(exc).__name__)
        if key in warned:
            return
        warned.add(key)
        warnings.warn("lumo: F-IVM view " + repr(view_name) + " was not maintained for a write to " + repr(table_name)
                      + " and is now out of step with it (" + detail + "). Further failures for this view/table are "
                      "recorded in model.fivm_propagation_failures rather than warned again.", RuntimeWarning,
                      stacklevel=2)

    # -- the text road -------------------------------------------------------------------------------------------
    # A write whose rows DuckDB could not report (a passthrough, a comment, a RETURNING clause of the caller's own)
    # is read off its text: one statement of a plain shape whose values are all literals or parameters. The rows it
    # names are then checked against the table as the write left it, and each is sent with the sign of what the
    # table now shows, so a row that an INSERT OR IGNORE skipped or an UPDATE or DELETE did not find is never
    # asserted. Anything else is declined, and the write is reported as not maintained (see the warning below).

    def _fivm_intercept(self, query_str, params):
        """Maintain the table's Boolean views from the statement text; True when the rows could be read."""
        if not _WRITE_STATEMENT_RE.match(query_str):
            return False  # every shape below opens with its keyword; spare other statements the scan
        query_str = _without_comments_and_returning(query_str)
        if query_str is None or not _is_single_statement(query_str):
            return False
        m = _FIVM_INSERT_PATTERN.match(query_str)
        if m:
            if _INSERT_OR_REPLACE_RE.match(query_str):
                return False  # the rows it replaced are not in the text
            return self._fivm_text_insert_values(m, params)
        m = _FIVM_INSERT_SELECT_PATTERN.match(query_str)
        if m:
            if _INSERT_OR_REPLACE_RE.match(query_str):
                return False
            return self._fivm_text_insert_select(m, params)
        m = _FIVM_DELETE_PATTERN.match(query_str)
        if m:
            table = m.group(1)
            views = self._fivm_boolean_views_for(table)
            if not views:
                return False
            conjuncts = _split_top_level_and(m.group(2))
            parsed = None if conjuncts is None else self._fivm_parse_equalities(conjuncts, params, 0)
            if parsed is None or parsed[1] != len(params):
                return False
            return self._fivm_send_text_rows(table, views, [parsed[0]])
        m = _FIVM_UPDATE_PATTERN.match(query_str)
        if m:
            table = m.group(1)
            views = self._fivm_boolean_views_for(table)
            if not views:
                return False
            parsed = self._fivm_parse_equalities(_split_top_level_commas(m.group(2)), params, 0)
            if parsed is None:
                return False
            set_map, next_idx = parsed
            conjuncts = _split_top_level_and(m.group(3))
            where = None if conjuncts is None else self._fivm_parse_equalities(conjuncts, params, next_idx)
            if where is None or where[1] != len(params):
                return False
            # The old row is known only when the WHERE clause pins every column; the new row is it with the SET
            # values. Both are sent: the old one leaves the view, the new one enters it.
            old_row = where[0]
            new_row = dict(old_row)
            for column, value in set_map.items():
                if column not in old_row:
                    return False
                new_row[column] = value
            return self._fivm_send_text_rows(table, views, [old_row, new_row])
        return False

    def _fivm_text_insert_values(self, m, params):
        table = m.group(1)
        views = self._fivm_boolean_views_for(table)
        if not views:
            return False
        tuples = _split_sql_tuples(m.group(3))
        if not tuples:
            return False
        columns = self._fivm_table_columns(table)
        if columns is None:
            return False
        names = self._fivm_insert_names(m.group(2), columns)
        if names is None:
            return False
        rows = []
        idx = 0
        for items in tuples:
            if len(items) != len(names):
                return False
            row = {}
            for name, item in zip(names, items):
                ok, value, idx = _read_literal(item, params, idx)
                if not ok:
                    return False
                row[name] = value
            rows.append(row)
        if idx != len(params):
            return False
        return self._fivm_send_text_rows(table, views, rows, inserted=True)

    @staticmethod
    def _fivm_insert_names(col_list_raw, columns):
        """The lower-cased columns an INSERT names, in its order (all of them without a list); None when unreadable."""
        lower = [c.lower() for c in columns]
        if col_list_raw is None:
            return lower
        names = [n.strip().strip('"').lower() for n in col_list_raw.split(",")]
        if len(set(names)) != len(names) or not set(names) <= set(lower):
            return None
        return names

    def _fivm_text_insert_select(self, m, params):
        table = m.group(1)
        views = self._fivm_boolean_views_for(table)
        if not views:
            return False
        select = m.group(3)
        # Read again after the INSERT, a SELECT over the target table would see the rows just written.
        word = re.compile(r"(?<![A-Za-z0-9_$])" + re.escape(table) + r"(?![A-Za-z0-9_$])", re.I)
        if next(_matches_outside_literals(word, select), None) is not None or '"' + table.lower() in select.lower():
            return False
        columns = self._fivm_table_columns(table)
        if columns is None:
            return False
        names = self._fivm_insert_names(m.group(2), columns)
        if names is None:
            return False
        self._keep_open_results()
        try:
            fetched = self.__dict__["_con"].execute(select, list(params)).fetchall() if params else \
                self.__dict__["_con"].execute(select).fetchall()
        except Exception:
            return False
        rows = []
        for values in fetched:
            if len(values) != len(names):
                return False
            rows.append({n: None if v is None else str(v) for n, v in zip(names, values)})
        return self._fivm_send_text_rows(table, views, rows, inserted=True)

    def _fivm_send_text_rows(self, table, views, rows, inserted=False):
        """Send rows read off a statement, each with the sign of its presence in the table now; False declines.

        Every row must name exactly the table's columns. Only a row that an INSERT wrote may leave a column out,
        which then holds NULL when the table gives it no default (and is unknown otherwise).
        """
        columns = self._fivm_table_columns(table)
        if columns is None:
            return False
        lower = [c.lower() for c in columns]
        types = self._fivm_column_types(table)
        if types is None or len(types) != len(columns):
            return False
        defaults = None
        ordered = []
        for row in rows:
            if not set(row) <= set(lower):
                return False
            if len(row) != len(lower):
                if not inserted:
                    return False
                if defaults is None:
                    defaults = self._fivm_columns_with_default(table)
                if defaults is None or any(c not in row and c in defaults for c in lower):
                    return False
            ordered.append([row.get(c) for c in lower])
        signs = []
        for values in ordered:
            present = self._fivm_row_present(table, columns, types, values)
            if present is None:
                return False
            signs.append(1 if present else -1)
        for values, sign in zip(ordered, signs):
            self._fivm_propagate_boolean(table, sign, values, views)
        return True

    def _fivm_column_types(self, table):
        from .loader_helpers import quote_identifier

        self._keep_open_results()
        try:
            description = self.__dict__["_con"].execute("SELECT * FROM " + quote_identifier(table) + " LIMIT 0"
                                                        ).description
        except Exception:
            return None
        return [str(d[1]) for d in description]

    def _fivm_columns_with_default(self, table):
        self._keep_open_results()
        try:
            rows = self.__dict__["_con"].execute(
                "SELECT lower(column_name) FROM duckdb_columns() WHERE lower(table_name) = lower(?) "
                "AND schema_name = current_schema() AND column_default IS NOT NULL", [table]).fetchall()
        except Exception:
            return None
        return {r[0] for r in rows}

    def _fivm_row_present(self, table, columns, types, values):
        """Whether the table holds the row now; None when a value does not convert to its column's type.

        The conversions are tried, not forced: a failed conversion at run time would doom an open transaction.
        """
        from .loader_helpers import quote_identifier

        casts = ["TRY_CAST($" + str(i + 1) + " AS " + t + ")" for i, t in enumerate(types)]
        converted = " AND ".join("($" + str(i + 1) + " IS NULL OR " + cast + " IS NOT NULL)"
                                 for i, cast in enumerate(casts))
        condition = " AND ".join(quote_identifier(c) + " IS NOT DISTINCT FROM " + cast
                                 for c, cast in zip(columns, casts))
        self._keep_open_results()
        try:
            found = self.__dict__["_con"].execute(
                "SELECT " + converted + ", EXISTS (SELECT 1 FROM " + quote_identifier(table) + " WHERE " + condition
                + ")", values).fetchone()
        except Exception:
            return None
        return bool(found[1]) if found[0] else None

    def _fivm_parse_equalities(self, conjuncts, params, start_idx):
        """(lower-cased column -> value, next parameter index) for ``column = value`` fragments; None otherwise."""
        col_to_val = {}
        idx = start_idx
        for fragment in conjuncts:
            m = _FIVM_EQUALITY_PATTERN.match(fragment)
            if not m:
                return None
            ok, value, idx = _read_literal(m.group(2), params, idx)
            if not ok:
                return None
            column = m.group(1).lower()
            if column in col_to_val:
                return None  # a = 1 AND a = 2 pins no row
            col_to_val[column] = value
        return col_to_val, idx

    # -- weighted views and base-rule seeds ------------------------------------------------------------------------
    # The incremental-view bridge records, per edge table, the weighted views fed by it and, per concept table, the
    # constant base rules whose rows seed a view. Writes to those tables take the RETURNING road, so the rows sent
    # are the rows DuckDB wrote (and, for an UPDATE, the rows it replaced), never rows guessed from the text.

    def _fivm_weighted_entries(self, table):
        """The weighted-view entries over ``table``, one per view (a view registered again keeps its last entry)."""
        meta = getattr(self.__dict__.get("_model"), "_fivm_weighted_bridge_meta", None)
        if not meta:
            return []
        by_view = {}
        for entry in meta.get(table.lower()) or ():
            by_view[entry["fivm_name"]] = entry
        return list(by_view.values())

    def _fivm_reseed_entries(self, table):
        """The base-rule seed entries over ``table``, without the repeats a second registration appends."""
        meta = getattr(self.__dict__.get("_model"), "_fivm_base_rule_reseed_meta", None)
        if not meta:
            return []
        seen = set()
        entries = []
        for entry in meta.get(table.lower()) or ():
            key = (entry["fivm_name"], str(entry["pk_col"]).lower(), str(entry["filter_literal"]),
                   str(entry["payload"]))
            if key not in seen:
                seen.add(key)
                entries.append(entry)
        return entries

    def _fivm_rows_wanted(self, target):
        """True when a write with this RETURNING target has views or seeds to keep from its rows."""
        if target is None:
            return False
        table, op_type, views = target[:3]
        if views or self._fivm_weighted_entries(table):
            return True
        return op_type == 1 and bool(self._fivm_reseed_entries(table))

    def _fivm_weighted_intercept(self, query_str, params, written=None):
        """Send the written rows of an edge table to its weighted views; the names of the views kept (lower case).

        ``written`` is (table, op_type, rows, old rows) from the RETURNING road, None when the statement did not
        take it: such a write is not maintained, and the warning reports it.
        """
        if written is None:
            return set()
        table, op_type, rows, old_rows = written
        entries = self._fivm_weighted_entries(table)
        if not entries:
            return set()
        columns = self._fivm_table_columns(table)
        if columns is None:
            return set()
        if op_type == 0:
            batches = ((-1, old_rows), (1, rows))
        else:
            batches = ((op_type, rows),)
        for sign, batch in batches:
            for row in batch:
                if len(row) != len(columns):
                    return set()
                values = [None if v is None else str(v) for v in row]
                self._fivm_propagate_weighted(table, sign, values, columns, entries)
        return {str(e["fivm_name"]).lower() for e in entries
                if str(e["weight_col"]).lower() in [c.lower() for c in columns]}

    def _fivm_propagate_weighted(self, table_name, op_type, values, table_cols, views):
        lower_cols = [c.lower() for c in table_cols]
        raw = self.__dict__["_con"]
        self._keep_open_results()
        for entry in views:
            weight_col = str(entry["weight_col"]).lower()
            if weight_col not in lower_cols or values[lower_cols.index(weight_col)] is None:
                continue  # an edge without a weight lies on no weighted path
            if not self._fivm_edge_ends_are_nodes(entry, lower_cols, values):
                continue  # nor does one whose end is no stored node; a node written later rebuilds the view
            view = entry["fivm_name"]
            try:
                report = raw.execute("SELECT lumo_fivm_propagate(?, ?, ?, ?, ?, false)",
                                     [view, table_name, op_type, values, values[lower_cols.index(weight_col)]]
                                     ).fetchone()[0]
            except Exception as exc:
                self._record_fivm_propagation_failure(view, table_name, exc)
                continue
            if report is not None:
                self._record_fivm_propagation_failure(view, table_name, _refusal(report))

    def _fivm_edge_ends_are_nodes(self, entry, lower_cols, values):
        ends_meta = getattr(self.__dict__.get("_model"), "_fivm_weighted_edge_ends", None) or {}
        ends_of = ends_meta.get(entry["fivm_name"])
        if not ends_of:
            return True
        node_table, pk_col = ends_of["node_table"], ends_of["pk_col"]
        ends = []
        for key in (ends_of["source_key"], ends_of["target_key"]):
            if str(key).lower() not in lower_cols:
                return False
            ends.append(values[lower_cols.index(str(key).lower())])
        if any(end is None for end in ends):
            return False
        from .loader_helpers import quote_identifier

        key = quote_identifier(pk_col)
        # The key's own type on the constant side, so that a key index serves the lookup. The type is one the
        # bridge read off the concept's identity field: a plain SQL type name.
        key_type = str(ends_of.get("pk_sql_type") or "VARCHAR")
        if not re.fullmatch(r"[A-Za-z][A-Za-z0-9_ ]*(\([0-9, ]+\))?", key_type):
            key_type = "VARCHAR"
        found = self.__dict__["_con"].execute(
            "SELECT count(DISTINCT " + key + ") FROM " + quote_identifier(node_table) + " WHERE " + key
            + " IN (TRY_CAST(? AS " + key_type + "), TRY_CAST(? AS " + key_type + "))", ends).fetchone()[0]
        return found == len(set(ends))

    def _fivm_base_rule_reseed_intercept(self, query_str, params, written=None):
        """Seed a weighted view for each row an INSERT wrote whose key a constant base rule names."""
        if written is None or written[1] != 1 or not written[2]:
            return None
        table, _, rows, _ = written
        entries = self._fivm_reseed_entries(table)
        if not entries:
            return None
        columns = self._fivm_table_columns(table)
        if columns is None:
            return None
        lower_cols = [c.lower() for c in columns]
        raw = self.__dict__["_con"]
        self._keep_open_results()
        for row in rows:
            if len(row) != len(columns):
                return None
            for entry in entries:
                pk_col = str(entry["pk_col"]).lower()
                if pk_col not in lower_cols:
                    continue
                key = row[lower_cols.index(pk_col)]
                if key is None or str(key) != str(entry["filter_literal"]):
                    continue
                view = entry["fivm_name"]
                try:
                    report = raw.execute("SELECT lumo_fivm_propagate(?, ?, 1, ?, ?, false)",
                                         [view, view, [str(key)], str(entry["payload"])]).fetchone()[0]
                except Exception as exc:
                    self._record_fivm_propagation_failure(view, table, exc)
                    continue
                if report is not None:
                    self._record_fivm_propagation_failure(view, table, _refusal(report))
        return None

    def _warn_if_fivm_write_was_not_intercepted(self, query_str, intercepted, maintained=()):
        """Record (and warn once about) the views a write left unchanged: Boolean views whose rows were not
        recovered, and every view of another semiring, which a plain write carries no payload for, unless it is
        among ``maintained`` (lower-cased names of the weighted views that this write's rows were sent to)."""
        if not _WRITE_STATEMENT_RE.match(_strip_leading_ctes(query_str).lstrip()):
            return None
        tables = set()
        for match in _matches_outside_literals(_FIVM_ANY_WRITE_TARGET_RE, query_str):
            tables.add(match.group(1) or match.group(2) or match.group(3))
        for table in tables:
            if not table:
                continue
            try:
                boolean_views = self._fivm_boolean_views_for(table)
                all_views = self._fivm_all_views_for(table)
                if not intercepted:
                    for view in boolean_views:
                        self._record_fivm_propagation_failure(view, table, RuntimeError(_FIVM_UNRECOVERED_TEXT))
                boolean_names = {str(v).lower() for v in boolean_views}
                for view in all_views:
                    if str(view).lower() not in boolean_names and str(view).lower() not in maintained:
                        self._record_fivm_propagation_failure(view, table, RuntimeError(_FIVM_NON_BOOLEAN_TEXT))
            except Exception:
                continue
        return None

    def _warn_if_fivm_view_created_over_populated_tables(self, query_str):
        """Warn when a Boolean view was just created over base tables that already hold rows: a new view starts
        empty, and only fivm_bulk_load brings those rows in."""
        if not _FIVM_CREATE_VIEW_RE.search(query_str):
            return None
        view_names = _FIVM_CREATE_VIEW_NAME_RE.findall(query_str)
        if not view_names:
            return None
        from .loader_helpers import quote_identifier

        created = {name.lower() for name in view_names}
        populated = []
        for (table_name,) in self._con.execute(
                "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()").fetchall():
            if table_name.lower() in created:
                continue
            try:
                covering = self._con.execute("SELECT lumo_fivm_boolean_views_for_table(?)", [table_name]).fetchone()[0]
            except Exception:
                continue
            if not covering or not any(str(v).lower() in created for v in covering):
                continue
            try:
                rows = self._con.execute("SELECT count(*) FROM " + quote_identifier(table_name)).fetchone()[0]
            except Exception:
                continue
            if rows:
                populated.append((table_name, rows))
        if not populated:
            return None
        detail = ", ".join(name + " (" + str(rows) + " rows)" for name, rows in sorted(populated))
        tables = sorted(name for name, _ in populated)
        view = sorted(created)[0]
        warnings.warn(
            "lumo: F-IVM view(s) " + repr(sorted(created)) + " were created over base tables that already hold rows -- "
            + detail + ". F-IVM is incremental, so those rows were never propagated and the view starts EMPTY rather "
            "than matching its own query. Seed it with dovra_duckdb.fivm.fivm_bulk_load, once per base table: "
            + "; ".join("fivm_bulk_load(con, " + repr(view) + ", " + repr(t) + ")" for t in tables)
            + " (pass payload_column= for a non-Boolean semiring). This warning is what distinguishes a view that was "
            "never seeded from one that has diverged.", UserWarning, stacklevel=2)
        return None


def _refusal(report):
    """The extension's report of a row it refused, as the error recorded for the view."""
    import duckdb

    return duckdb.InvalidInputException(report)


def _clean_mirror_value(text):
    """A value or column read off statement text: surrounding blanks, then surrounding quote characters, removed."""
    return text.strip().strip("'\"")


def _resolve_placeholders(first, second, params):
    """Fill ``?`` from the statement's parameters, in order of appearance."""
    if first == "?" and second == "?" and len(params) >= 2:
        return str(params[0]), str(params[1])
    if first == "?" and len(params) >= 1:
        return str(params[0]), second
    if second == "?" and len(params) >= 1:
        return first, str(params[0])
    return first, second
