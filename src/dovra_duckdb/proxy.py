"""The connection behind ``Model.con``: every statement of a model passes through ``ConnectionProxy``.

The proxy serialises statements under one reentrant lock, settles pending rules and flushes queued catalog
registrations before a statement, and keeps derived state (column cache, sync epoch, dirty flags) in step after it.
Its decisions are taken from statement text, so this module also holds the quote-aware lexer that steps over
string literals, quoted identifiers, escape strings and dollar-quoted strings, and the statement tests built on it.
"""
import re
import sys
import threading
import traceback

from .catalog_batch import _requeue_unissued, report_failures
from . import column_cache as _column_cache

# ---------------------------------------------------------------------------------------------------------------
# Statement patterns
# ---------------------------------------------------------------------------------------------------------------

_DOLLAR_QUOTE_RE = re.compile(r"\$([A-Za-z_][A-Za-z0-9_]*)?\$")
_LUMO_CLEAR_CATALOG_RE = re.compile(r"\blumo_clear_catalog\b", re.I)
_FIVM_VIEW_REGISTRATION_RE = re.compile(r"lumo_create_incremental_view|lumo_fivm|lumo_register", re.I)
_WRITE_STATEMENT_RE = re.compile(r"^\s*(insert|update|delete)\b", re.I)

_IDENT = r'(?:"([^"]+)"|([A-Za-z_][A-Za-z0-9_$]*))'
_ALTER_ADD_COLUMN_RE = re.compile(
    r"^\s*alter\s+table\s+(?:if\s+exists\s+)?" + _IDENT
    + r"\s+add\s+(?:column\s+)?(?:if\s+not\s+exists\s+)?" + _IDENT + r"\s",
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


def _split_sql_tuple(text):
    """Items of the first parenthesised tuple of ``text``; None when it cannot be read."""
    if not text or text[0] != "(":
        return None
    depth = 0
    i = 0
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
                inner = text[1:i]
                if not inner.strip():
                    return []
                return _split_top_level_commas(inner)
        i += 1
    return None


def _unquote_sql_literal(token):
    s = token.strip()
    if len(s) >= 2 and s[0] == s[-1] and s[0] in ("'", '"'):
        q = s[0]
        return s[1:-1].replace(q + q, q)
    return s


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

    def __init__(self, con, model):
        self._con = con
        self._model = model
        self._lock = threading.RLock()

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
        if name in cls._WRITE_CAPABLE_PASSTHROUGHS and callable(attr):
            return self._wrap_write_capable(name, attr)
        if name == "rollback" and callable(attr):
            return self._wrap_rollback(attr)
        return attr

    def _wrap_write_capable(self, name, attr):
        def wrapped(*args, **kwargs):
            with self._lock:
                return self._wrapped_locked(name, attr, *args, **kwargs)

        return wrapped

    def _wrapped_locked(self, name, attr, *args, **kwargs):
        stmt = args[0] if args and isinstance(args[0], str) else ""
        is_write = bool(stmt) and bool(_WRITE_STATEMENT_RE.match(stmt.strip()))
        result = attr(*args, **kwargs)
        if stmt:
            try:
                self._track_column_schema(stmt)
            except Exception:
                pass
        if is_write:
            self._after_external_write(stmt, args)
        return result

    def _wrap_rollback(self, attr):
        def wrapped(*args, **kwargs):
            result = attr(*args, **kwargs)
            # A rollback can undo DDL whose effect the column cache already recorded.
            with self._lock:
                self._invalidate_column_cache()
            return result

        return wrapped

    def _after_external_write(self, stmt, args):
        try:
            self._mark_written()
        except Exception:
            pass

    # -- the statement pipeline --------------------------------------------------------------------------------

    def execute(self, query, *args, **kwargs):
        """Run one statement under the statement lock, with the pre- and post-statement work around it."""
        with self._lock:
            catalog_neutral = self.__dict__.pop("_suppress_registration_flush", False)
            text = str(query)
            self._settle_rules()
            if not catalog_neutral and not _is_schema_only_ddl(text):
                self._flush_pending_registrations()
            try:
                res = self.__dict__["_con"].execute(query, *args, **kwargs)
            except Exception:
                self._invalidate_column_cache()
                self._invalidate_fivm_view_memo()
                raise
            self._after_statement(text)
            try:
                self._after_write(text, args)
            except Exception:
                pass
            return res

    def execute_catalog_neutral(self, query, *args, **kwargs):
        """``execute`` without the registration flush, for statements that cannot observe the semantic catalog."""
        with self._lock:
            self._suppress_registration_flush = True
            return self.execute(query, *args, **kwargs)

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
            self._track_column_schema(text)
        except Exception:
            pass

    def _after_write(self, text, args):
        """Write bookkeeping: dirty marking now; incremental-view upkeep and edge mirroring hook in here."""
        if self.__dict__.get("_model") is not None and _WRITE_STATEMENT_RE.match(text.strip()):
            self._mark_written()

    def _mark_written(self):
        model = self.__dict__.get("_model")
        if model is None:
            return
        model._datalog_data_dirty = True
        if not getattr(model, "_evaluating_datalog", False) and not getattr(model, "_writing_solution", False):
            model.datalog_dirty = True

    def _flush_pending_registrations(self):
        """Issue the model's queued catalog registrations through this proxy."""
        model = self.__dict__.get("_model")
        if model is None:
            return
        # Detaching, issuing and handing back happen under the statement lock, so a declaration on another thread
        # cannot queue into a batch that is half issued and lose or duplicate a row.
        with self._lock:
            batch = model.__dict__.pop("_pending_catalog_batch", None)
            if batch is None or len(batch) == 0:
                return
            try:
                try:
                    report_failures(batch.flush(self), model)
                except Exception:
                    pass
            finally:
                _requeue_unissued(model, batch)

    # -- derived-state upkeep ----------------------------------------------------------------------------------

    def _invalidate_column_cache(self):
        try:
            _column_cache.invalidate_all(self)
        except Exception:
            pass

    def _invalidate_fivm_view_memo(self):
        self.__dict__.pop("_fivm_views_memo", None)
        self.__dict__.pop("_fivm_all_views_memo", None)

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
