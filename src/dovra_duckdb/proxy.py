"""The connection behind ``Model.con``: every statement of a model passes through ``ConnectionProxy``.

The proxy serialises statements under one reentrant lock, settles pending rules and flushes queued catalog
registrations before a statement, and keeps derived state in step after it: column cache, sync epoch, dirty flags,
write epochs, incremental views and the extension's graph cache. When such bookkeeping has to run statements of its
own, the caller's result is fetched and kept aside first, so the caller still reads its own rows.

Its parts live beside it: proxy_patterns and proxy_lexer read statement text (patterns, and the quote-aware lexer
that steps over literals, quoted identifiers, comments and dollar quoting); proxy_results keeps results aside;
proxy_views and proxy_view_text keep incremental views in step; proxy_edges mirrors edge writes to the graph cache.
"""
import sys
import threading
import traceback
import weakref

import duckdb

from .catalog_batch import _issue_pending
from . import column_cache as _column_cache
from . import durable_schema as _durable_schema
from . import write_epochs as _write_epochs
from . import unfollowed_writes as _unfollowed
from . import proxy_classify as _classify
from . import proxy_statements as _statements
from .proxy_edges import EdgeMirror
from .proxy_lexer import _is_schema_only_ddl, _matches_outside_literals, _split_statements, _strip_leading_ctes
from .proxy_patterns import (
    _ALTER_ADD_COLUMN_RE,
    _COLUMN_SAFE_LEADING_RE,
    _DDL_TABLE_RE,
    _FIVM_ANY_WRITE_TARGET_RE,
    _FIVM_VIEW_DEFINITION_RE,
    _LUMO_CLEAR_CATALOG_RE,
    _ROLLBACK_RE,
    _SCHEMA_CONTEXT_RE,
    _WRITE_STATEMENT_RE,
)
from .proxy_results import _KeptResult, _OpenResult, _PendingResult, _RESULT_METHODS, frame_of
from .proxy_view_text import ViewTextRoad
from .proxy_views import ViewUpkeep, _returning_target
from .interrupts import reraise_interrupt

_get_ident = threading.get_ident


class OperationLock:
    """The statement lock: reentrant, and numbering its outermost holds. What a thread confirmed from DuckDB while
    it holds the lock stays confirmed until it lets go: no statement passes through the proxy but its own meanwhile.

    An outermost hold is one operation of the library. An interrupt that lands in it is noted here as well: DuckDB
    forgets one that arrives between two statements, so the operation's next statement through the lock raises it
    instead. The note names the operation, so it never outlives it.
    """

    def __init__(self):
        self._lock = threading.RLock()
        self._owner = None
        self._depth = 0
        self.operation = 0
        self._interrupted = None  # the number of the operation an interrupt landed in, until raised

    def acquire(self, blocking=True, timeout=-1):
        if not self._lock.acquire(blocking, timeout):
            return False
        if self._depth == 0:
            self._owner = _get_ident()
            self.operation += 1
        self._depth += 1
        if self._depth > 1 and self._interrupted == self.operation:
            self.release()
            self.raise_if_interrupted()
        return True

    def release(self):
        self.__exit__(None, None, None)

    __enter__ = acquire

    def __exit__(self, exc_type, exc, tb):
        # The release itself lives here: every statement's hold ends through a with block.
        if exc_type is not None and issubclass(exc_type, duckdb.InterruptException):
            self._interrupted = None  # the operation has been told
        self._depth -= 1
        if self._depth == 0:
            self._owner = None
        self._lock.release()
        return False

    def held_operation(self):
        """The number of the calling thread's hold; None when it holds no lock."""
        return self.operation if self._owner == _get_ident() else None

    def note_interrupt(self):
        """From any thread: an interrupt was asked for; the operation under way, if any, is to stop."""
        # The number is read before the owner: an operation that ends meanwhile leaves a note naming it, which
        # no later operation answers to.
        operation = self.operation
        if self._owner is not None:
            self._interrupted = operation

    def raise_if_interrupted(self):
        """Raise DuckDB's interrupt error when an interrupt landed in the calling thread's operation."""
        if self._interrupted is not None and self._interrupted == self.held_operation():
            self._interrupted = None
            raise duckdb.InterruptException("INTERRUPT Error: Interrupted!")


_COMPILE_GENERATION = [0]
_QUIET_TEXTS_KEPT = 1024  # texts of quiet writes kept per connection (see ConnectionProxy._remember_quiet_write)
_VIEWS_MOVED = object()  # a quiet write found the views redefined before it ran (see _execute_quiet_write)
_COMPILE_GENERATION_LOCK = threading.Lock()


def _keep_quiet_verdict(memo, key, text, kept):
    """Keep ``kept`` under ``key`` (a text, or the shape of texts of plain literals), and under ``text`` itself when
    it holds parameters: such a text comes again as it stands, and is then found without drawing its shape."""
    if len(memo) >= _QUIET_TEXTS_KEPT:
        memo.clear()
    memo[key] = kept
    if key != text and "?" in text:
        memo[text] = kept


def _rules_may_settle(modelled):
    """Whether a model (its ``vars``) may have rules to settle before a statement: it has rules, rules waiting for
    their body (or loaded inside a transaction that may roll back), computed members, or a settling step of its own in place of the class's."""
    return bool(modelled.get("datalog_rules") or modelled.get("_pending_rules") or modelled.get("_computed_members")
                or modelled.get("_loads_in_transaction") or "flush_and_evaluate" in modelled)


def _kept_by_shape(memo, text):
    """What ``memo`` keeps under the shape of ``text``, a text of plain literals that is not kept itself."""
    shape = _statements.literal_shape(text)
    kept = memo.get(shape) if shape is not None else None
    if kept is not None and "?" in text:
        _keep_quiet_verdict(memo, shape, text, kept)
    return kept


class ConnectionProxy(EdgeMirror, ViewUpkeep, ViewTextRoad):
    """The connection object behind ``Model.con``; wraps one raw DuckDB connection."""

    # Reading one of these attributes flushes queued registrations first; the second set is also wrapped so that
    # its statements run under the statement lock and get the write bookkeeping.
    _SQL_PASSTHROUGHS = frozenset(
        {"cursor", "query", "sql", "from_query", "execute_many", "executemany", "begin", "commit", "rollback"}
    )
    _WRITE_CAPABLE_PASSTHROUGHS = frozenset({"query", "sql", "from_query", "executemany", "execute_many"})
    # Passthroughs that leave the connection's pending result alone: a new cursor is a connection of its own. The
    # connection's own fetch methods read the result of the last statement as DuckDB does.
    _RESULT_NEUTRAL_PASSTHROUGHS = frozenset({"cursor", "duplicate"}) | _RESULT_METHODS

    def __init__(self, con, model):
        self._con = con
        self._model = model
        self._lock = OperationLock()
        if model is not None:
            _unfollowed.watch(model)

    def statement_lock(self):
        """The reentrant lock to hold across a statement and the fetch of its result."""
        return self._lock

    def interrupt(self):
        """Stop the statement running on the connection and the library's operation under way, if any: its next
        statement raises DuckDB's interrupt error also when the interrupt lands between two of them. Called from
        another thread; it takes no lock, since a statement holds it while it runs."""
        self._lock.note_interrupt()
        self.__dict__["_con"].interrupt()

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
                reraise_interrupt()
                pass
        con = self.__dict__.get("_con")
        if con is None:
            raise AttributeError(name)
        attr = getattr(con, name)
        if name in ("cursor", "append") and callable(attr):
            return self._wrap_unfollowed(name, attr)
        if name in ("register", "unregister") and callable(attr):
            return self._wrap_registration(name, attr)
        if name in cls._WRITE_CAPABLE_PASSTHROUGHS and callable(attr):
            return self._wrap_write_capable(name, attr)
        if name == "rollback" and callable(attr):
            return self._wrap_rollback(attr)
        if name == "begin" and callable(attr):
            return self._wrap_keeping(attr, settle=True, name=name)
        if name in ("table", "view") and callable(attr):
            return self._wrap_keeping(attr, name=name, reads_named=True)
        if callable(attr) and name not in cls._RESULT_NEUTRAL_PASSTHROUGHS:
            return self._wrap_keeping(attr, name=name)
        if name == "duplicate" and callable(attr):
            return lambda *args, **kwargs: _write_epochs.watch_result(self, attr(*args, **kwargs))
        return attr

    def _wrap_keeping(self, attr, settle=False, name=None, reads_named=False):
        # Whatever a passthrough runs on the connection (registering a frame, a relation, a fetch of the
        # connection's own result) would replace a result handed to a caller: keep that result aside first.
        # begin() settles the rules first, as BEGIN through execute does: they cannot settle inside the transaction,
        # and a restricted evaluation would leave its partial relations in view until the transaction ends.
        def wrapped(*args, **kwargs):
            with self._lock:
                if settle:
                    self._settle_rules()
                self._keep_open_results()
                if reads_named and args and isinstance(args[0], str):
                    # A relation over a table or view by its name reads it as a SELECT of it would.
                    self._settle_before(f"SELECT * FROM {args[0]}")
                if name == "begin":
                    self._fivm_take_in_appends()
                if name in ("begin", "commit"):
                    self.__dict__["_maybe_in_transaction"] = name == "begin"
                self._compiled_sql_may_change()
                self._lock.raise_if_interrupted()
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

    def _wrap_registration(self, name, attr):
        """A frame registered (or unregistered) under the name of a stored table stands in place of it (or gives it
        back) for the connection's reads, the rules' among them, without a statement: they evaluate again."""
        keeping = self._wrap_keeping(attr, name=name)

        def wrapped(view_name, *args, **kwargs):
            result = keeping(view_name, *args, **kwargs)
            model = self.__dict__.get("_model")
            if model is not None and getattr(model, "datalog_rules", None):
                with self._lock:
                    try:
                        shadows = self.__dict__["_con"].execute(
                            "SELECT count(*) FROM duckdb_tables() WHERE lower(table_name) = lower(?) AND NOT temporary",
                            [str(view_name)]).fetchone()[0]
                    except Exception:
                        reraise_interrupt()
                        shadows = 1
                    if shadows:
                        model.changes.data_dirty("a frame was registered under a table's name")
            return result

        return wrapped

    def settle_for_cursor(self, text):
        """The rules settled before ``text`` runs on a cursor of this connection, outside any transaction of the
        cursor's own. While this connection holds an open transaction they settle inside it, which the cursor does
        not see: the cursor reads the committed rows, so a statement that reads what they derive (a write reading
        it by a select among them) runs only while those are what they were when the rules last settled outside a
        transaction, and is refused otherwise."""
        from .compiler.datalog_compiler import commit_mark

        with self._lock:
            self._keep_open_results()
            model = self.__dict__.get("_model")
            # The mark names the open transaction; one that cannot be read is settled for as before any statement,
            # and so is a write that reads nothing derived.
            mark = commit_mark(model) if model is not None and not _ROLLBACK_RE.match(text) and \
                _rules_may_settle(vars(model)) and (_statements.plain_read(text) or
                                                    not self._write_reads_nothing_derived(model, text)) else None
            if mark is None or not mark[1]:
                self._settle_before(text)
            elif not self._committed_derivations_current(model) and self._ask_catalog(
                    True, _statements.statement_reads_derived_data, model, text):
                raise duckdb.InvalidInputException(
                    "Invalid Input Error: the model's connection holds an open transaction, inside which what the "
                    "rules and computed members derive is brought up to date; this cursor reads the committed rows, "
                    "which changed since they were last derived outside a transaction. Read derived data on the "
                    "model's connection, or on this cursor once that transaction ends.")

    def _derivation_shape(self, model):
        """What the kept derivations are: the rules and the computed members, by identity."""
        state = vars(model)
        return (tuple(map(id, getattr(model, "datalog_rules", None) or ())),
                tuple(map(id, state.get("_pending_rules") or ())),
                tuple(map(id, state.get("_computed_members") or ())))

    def _note_settled_outside(self, model):
        """After the rules settled: keep the commit count under which what they and the computed members derive was
        brought up to date outside a transaction (a settling inside one leaves the committed rows as they were, and
        the count kept with them)."""
        from .compiler.datalog_compiler import change_count, commit_mark

        state = vars(model)
        if state.get("_settling_computed"):
            return  # a statement of the settling itself: noted once it is done
        shape = self._derivation_shape(model)
        count = change_count(model)
        kept = state.get("_settled_outside")
        if kept is not None and count is not None and kept[0] == count and kept[2] == shape:
            return
        # A mark the settling took under the same count serves; else one is read.
        mark = next((state.get(name) for name, taken in (("_computed_mark", "_computed_count"),
                                                         ("_rules_commit_mark", "_rules_confirmed_count"))
                     if count is not None and state.get(taken) == count and state.get(name) is not None), None)
        if mark is None:
            mark = commit_mark(model)
        if mark is not None and mark[1]:
            return
        unsettled = getattr(model, "datalog_rules", None) and getattr(model, "datalog_dirty", False) or \
            getattr(model, "_datalog_restricted", False) or state.get("_pending_rules") or \
            state.get("_computed_mark") is None and state.get("_computed_members")
        # Left to settle later (or settled only partly), the committed rows are not vouched for.
        state["_settled_outside"] = None if mark is None or unsettled else (count, mark[0], shape)

    def _committed_derivations_current(self, model):
        """Whether the committed rows of what the rules and computed members derive are current: nothing committed
        since they were last brought up to date outside a transaction, and the derivations are the same."""
        from .compiler.datalog_compiler import commit_mark

        state = vars(model)
        if not (getattr(model, "datalog_rules", None) or state.get("_pending_rules") or
                state.get("_computed_members")):
            return True
        kept = state.get("_settled_outside")
        if kept is None or kept[2] != self._derivation_shape(model):
            return False
        mark = commit_mark(model)
        return mark is not None and mark[0] == kept[1]

    def _settle_before(self, text):
        """The rules settled before ``text`` runs by a road other than ``execute``, where they must be as
        ``execute`` settles them: before a read that may see what they derive, and before a write that may read it."""
        if _ROLLBACK_RE.match(text):
            return
        if _statements.plain_read(text):
            if not self._read_can_wait(self.__dict__["_con"], text):
                self._settle_rules(reading=True, text=text)
        elif not self._rules_can_wait(text):
            self._settle_rules()

    def _wrap_write_capable(self, name, attr):
        def wrapped(*args, **kwargs):
            with self._lock:
                return self._wrapped_locked(name, attr, *args, **kwargs)

        return wrapped

    def _wrapped_locked(self, name, attr, *args, **kwargs):
        stmt = args[0] if args and isinstance(args[0], str) else ""
        if stmt and name in ("sql", "query") and len(args) == 1 and not kwargs:
            quiet = self._passthrough_quiet_write(stmt)
            if quiet is not None:
                # A plain write that nothing derived reads: what it needs of the bookkeeping below is the write
                # epochs and the rules' dirty mark (rules settle after it, as after any write by this road).
                self._keep_open_results()
                return _write_epochs.watch_result(self, self._run_quiet_write(quiet, attr, *args))
        self._fivm_take_in_appends(stmt if stmt else None)
        self._note_transaction_statements(stmt)
        is_write = bool(stmt) and bool(_WRITE_STATEMENT_RE.match(stmt.strip()))
        if is_write and name in ("executemany", "execute_many") and len(args) >= 2:
            try:
                wanted = self._fivm_rows_wanted(self._fivm_returning_target(stmt))
            except Exception:
                reraise_interrupt()
                wanted = False
            if wanted:
                # A table under a view takes each row through the full pipeline, RETURNING road included.
                res = None
                for param_set in args[1]:
                    res = self.execute(stmt, param_set)
                return res
        self._keep_open_results()
        if stmt:
            self._settle_before(stmt)
        if not (stmt and _statements.compile_neutral(stmt)):
            self._compiled_sql_may_change()
        self._lock.raise_if_interrupted()
        _write_epochs.note_statement(self, stmt if stmt else None)
        raw = self.__dict__["_con"]
        columns_token = _column_cache.own_statement_begins(self) if stmt else None
        _durable_schema.before(self.__dict__, raw, stmt)
        try:
            ran = _durable_schema.run_user_alter(raw, stmt) if name == "execute" and len(args) == 1 \
                and not kwargs else None
            result = _write_epochs.watch_result(self, ran if ran is not None else attr(*args, **kwargs))
        except Exception:
            _durable_schema.after(self.__dict__, raw)
            raise
        slot = self._open_result(result if result is raw else None)
        try:
            _durable_schema.after(self.__dict__, raw, self._keep_open_results)
            if stmt:
                try:
                    self._track_column_schema(stmt)
                    _column_cache.own_statement_ended(self, columns_token)
                except Exception:
                    reraise_interrupt()
                    pass
                try:
                    if _FIVM_VIEW_DEFINITION_RE.search(stmt):
                        self._invalidate_fivm_view_memo()
                except Exception:
                    reraise_interrupt()
                    pass
            if is_write:
                self._after_external_write(stmt, args, many=name in ("executemany", "execute_many"),
                                           keyword_params=kwargs.get("params", kwargs.get("parameters")))
            elif stmt:
                self._note_other_write(stmt)
            if stmt and _classify.writes_rows(stmt):
                self._mark_written()
        finally:
            self._close_open_result(slot)
        if slot.kept is not None:
            return slot.kept
        return self._hand_out(result) if result is self.__dict__.get("_con") else result

    def _wrap_rollback(self, attr):
        def wrapped(*args, **kwargs):
            with self._lock:
                self._keep_open_results()
                self._compiled_sql_may_change()
                try:
                    result = attr(*args, **kwargs)
                finally:
                    self.__dict__["_maybe_in_transaction"] = False
                    _write_epochs.note_rollback(self)  # what the transaction wrote is undone
                self._rules_rolled_back()
            # A rollback can undo DDL whose effect the column cache already recorded. Taking the statement lock
            # keeps the invalidation from landing in the middle of another thread's statement and its bookkeeping.
            with self._lock:
                try:
                    self._invalidate_column_cache()
                    self._invalidate_fivm_view_memo()
                except Exception:
                    reraise_interrupt()
                    pass
            return result

        return wrapped

    def _after_external_write(self, stmt, args, many=False, keyword_params=None):
        """Coarse bookkeeping for a write that bypassed ``execute``: dirty marks and the text road of the views."""
        try:
            self._mark_written()
            _unfollowed.note_node_table_writes(self.__dict__.get("_model"), stmt)
        except Exception:
            reraise_interrupt()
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
            reraise_interrupt()
            pass
        try:
            # A write the text road could not read reaches no view; say so rather than leave a stale view unnoticed.
            self._warn_if_fivm_write_was_not_intercepted(stmt, maintained)
        except Exception:
            reraise_interrupt()
            pass

    # -- the statement pipeline --------------------------------------------------------------------------------

    def execute(self, query, *args, **kwargs):
        """Run one statement under the statement lock, with the pre- and post-statement work around it.

        Returns what the raw connection returned, or, when the proxy's own bookkeeping statements had to run after
        the statement, a kept copy of its result with the same fetch methods.
        """
        with self._lock:
            state = self.__dict__
            rows_only = state.pop("_rows_only", False)
            # Re-entered from bookkeeping: the outer statement's result is still awaited and would be replaced.
            if "_handed_out" in state or state.get("_open_results"):
                self._keep_open_results()
            catalog_neutral = state.pop("_suppress_registration_flush", False)
            text = query if type(query) is str else str(query)
            memo = state.get("_quiet_writes_memo")
            kept = None if memo is None else memo.get(text) or _kept_by_shape(memo, text)
            if kept is not None and not kept[4]:
                res = self._quiet_write_at_once(state, kept, query, catalog_neutral, args, kwargs)
                if res is not None:
                    return res
            quiet = None if kept is None else self._quiet_now(kept)
            if quiet is not None:
                res = self._execute_quiet_write(query, text, catalog_neutral, args, kwargs, quiet)
                if res is not _VIEWS_MOVED:
                    if quiet[2]:
                        self._fivm_note_unreported_append(quiet[0])
                    return res
            if not rows_only and not _statements.compile_neutral(text):
                self._compiled_sql_may_change()
            if _statements.plain_read(text):
                return self._execute_plain_read(query, catalog_neutral, args, kwargs)
            target = _statements.quiet_write_target(text)
            mirrored = _statements.mirrored_write_target(text) if target is None else None
            if target is not None and self._nothing_derived_reads(text, target):
                res = self._execute_quiet_write(query, text, catalog_neutral, args, kwargs,
                                                self._remember_quiet_write(text, target))
                if res is not _VIEWS_MOVED:
                    return res
            elif mirrored is not None and self._nothing_derived_reads(text, mirrored):
                # As above, and the pair it writes is sent to the graph cache after it (see proxy_edges).
                res = self._execute_quiet_write(query, text, catalog_neutral, args, kwargs,
                                                self._remember_quiet_write(text, mirrored, mirrored=True))
                if res is not _VIEWS_MOVED:
                    return res
            elif target is not None and self._fivm_views_take_appends(text, target):
                # The table's views find the appended rows at their next read (see proxy_views).
                res = self._execute_quiet_write(query, text, catalog_neutral, args, kwargs,
                                                self._remember_quiet_write(text, target, appends=True))
                if res is not _VIEWS_MOVED:
                    self._fivm_note_unreported_append(target)
                    return res
            self._fivm_take_in_appends(text)
            self._note_transaction_statements(text)
            rolling_back = bool(_ROLLBACK_RE.match(text))
            if not rolling_back and not self._rules_can_wait(text):
                # Rules settle before every statement that may read what they derive, inside an open transaction
                # too (they evaluate inside it); work done just before a ROLLBACK would only be undone.
                self._settle_rules(reading=_classify.only_reads(text), text=text)
            if not catalog_neutral and not _is_schema_only_ddl(text):
                self._flush_pending_registrations()

            parts = self._statement_parts(text)
            several = parts is not None and len(parts) > 1
            if several and not args and not kwargs:
                if self._fivm_any_statement_is_intercepted(parts):
                    res = None
                    for part in parts:
                        if catalog_neutral:
                            self._suppress_registration_flush = True
                        res = self.execute(part)
                    return res

            try:
                # RETURNING can only be added to a single statement.
                fivm_returning = None if several else self._fivm_returning_target(text)
            except Exception:
                reraise_interrupt()
                fivm_returning = None
            fivm_old_rows = []
            try:
                rows_wanted = self._fivm_rows_wanted(fivm_returning)
            except Exception:
                reraise_interrupt()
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
            self._lock.raise_if_interrupted()
            _write_epochs.note_statement(self, text)
            columns_token = _column_cache.own_statement_begins(self)
            _durable_schema.before(self.__dict__, raw, text)
            try:
                if rows_wanted:
                    returning = raw.execute(text.rstrip().rstrip(";") + " RETURNING *", *args, **kwargs)
                    fivm_rows = returning.fetchall()
                    # The caller asked for a plain write: hand back the count it would have got.
                    res = _KeptResult._count(len(fivm_rows), self)
                else:
                    res = _durable_schema.run_user_alter(raw, query) if not args and not kwargs else None
                    if res is None:
                        res = raw.execute(query, *args, **kwargs)
            except Exception:
                self._forget_cached_schema()
                _durable_schema.after(self.__dict__, raw)
                raise

            slot = self._open_result(None if rows_wanted else res)
            written = (fivm_returning[0], fivm_returning[1], fivm_rows, fivm_old_rows) if rows_wanted else None
            try:
                _durable_schema.after(self.__dict__, raw, self._keep_open_results)
                self._after_statement(text)
                _column_cache.own_statement_ended(self, columns_token)
                self._after_write(text, args, kwargs, fivm_returning, written)
            finally:
                self._close_open_result(slot)
            if slot.kept is not None:
                return slot.kept
            return self._hand_out(res) if res is raw else res

    def _execute_plain_read(self, query, catalog_neutral, args, kwargs):
        """``execute`` for a statement that only reads: it changes nothing the bookkeeping after a statement follows."""
        raw = self.__dict__["_con"]
        res = self._run_plain_read(raw, query, catalog_neutral, args, kwargs)
        return self._hand_out(res) if res is raw else res

    def _settle_and_flush(self, model, catalog_neutral, can_wait, *can_wait_args, reading=None):
        """Before a plain read or quiet write: the rules settled unless ``can_wait(*can_wait_args)`` says they may
        wait, and the queued registrations issued unless the statement is catalog-neutral. ``reading`` is the text of
        a plain read (None for a write). A model with no rule, none waiting for its body, and its own settling step
        in place has nothing to settle: that is asked first."""
        if model is None:
            return
        state = vars(model)
        if _rules_may_settle(state) and not can_wait(*can_wait_args):
            self._settle_rules(reading is not None, text=reading)
        if not catalog_neutral and state.get("_pending_catalog_batch") is not None:
            self._flush_pending_registrations()

    def _nothing_derived_reads(self, text, table):
        """Whether the write ``text`` to ``table`` wants no rows back, and no incremental view, weighted view (as edges
        or as nodes) or base-rule seed reads the table: the write then has nothing to propagate."""
        if not self._no_reader_beside_views(table):
            return False
        try:
            if self._fivm_rows_wanted(self._fivm_returning_target(text)):
                return False
            return not (self._fivm_all_views_for(table) or self._fivm_boolean_views_for(table))
        except Exception:
            reraise_interrupt()
            return False

    def _no_reader_beside_views(self, table):
        """Whether nothing but an incremental view could read a write to ``table`` now: no checkpoint threshold waits
        to come back, and no weighted view or base-rule seed of the model's rules reads the table. These change
        without a statement through the proxy, so they are asked at each write."""
        if _durable_schema.threshold_kept(self.__dict__):
            return False
        model = self.__dict__.get("_model")
        if model is None:
            return True
        state = vars(model)
        for kept in ("_fivm_weighted_bridge_meta", "_fivm_base_rule_reseed_meta", "_fivm_weighted_node_tables"):
            readers = state.get(kept)
            if readers and table in readers:
                return False
        return True

    def _remember_quiet_write(self, text, table, appends=False, mirrored=False):
        """Keep what the quiet write ``text`` to ``table`` moves on the write epochs, for the next time the same text
        comes: (table, the clock's bump, whether the table's views take its rows at their next read, the count of rows
        it writes when its text tells it, whether the edge mirror reads its text). Kept only while the views' lists of the tables it writes are kept, so a view
        defined, dropped or rolled back (which drops those lists) sends the text by the full road again."""
        bump, written = _write_epochs.statement_bump(self, text)
        # An INSERT of one row of plain literals, with no conflict clause, writes that row or fails.
        shape = _statements.literal_shape(text)
        kept = (table, bump, appends, None if shape is None else 1, mirrored)
        target = _returning_target(text)
        if written is None or (target is not None and target[0].lower() != table):
            return kept  # drawn afresh each time: it may write any table, or the RETURNING road reads another name
        all_views = self.__dict__.get("_fivm_all_views_memo")
        row_views = self.__dict__.get("_fivm_views_memo")
        # A lookup that failed is not kept in the lists: neither is the verdict drawn from it.
        if (all_views is not None and row_views is not None and table in row_views
                and all(name in all_views for name in written | {table})):
            # A text of plain literals is kept by its shape: the next text of that shape differs in its values only.
            _keep_quiet_verdict(self.__dict__.setdefault("_quiet_writes_memo", {}), shape or text, text, kept)
        return kept

    def _known_quiet_write(self, text):
        """What ``_remember_quiet_write`` kept for ``text``, when nothing beside the views reads its table now."""
        memo = self.__dict__.get("_quiet_writes_memo")
        if memo is None:
            return None
        kept = memo.get(text) or _kept_by_shape(memo, text)
        return None if kept is None else self._quiet_now(kept)

    def _quiet_now(self, kept):
        """``kept`` (what ``_remember_quiet_write`` kept for a text), when nothing beside the views reads its table
        now."""
        if not self._no_reader_beside_views(kept[0]):
            return None
        if kept[2] and self.__dict__.get("_maybe_in_transaction"):
            return None  # the views take appended rows at their read only outside a transaction
        return kept

    def _quiet_write_at_once(self, state, kept, query, catalog_neutral, args, kwargs):
        """The road of a text kept by ``_remember_quiet_write`` as it stands, when the model around it asks for no
        step of its own: no rule to settle, no registration queued, nothing beside the views reading the table, no
        checkpoint threshold waiting, no interrupt to raise, and for an append no transaction open. Then the write
        epochs move, the statement runs and the rules' dirty mark is set, as the quiet road does, in one step (on a
        write of a few hundred microseconds each step of that road costs a few). None, having run nothing, when any
        of those asks for its step: the quiet road then takes the statement."""
        model = state.get("_model")
        epochs = state.get("_write_epochs")
        if (model is None or epochs is None or self._lock._interrupted is not None
                or (kept[2] and state.get("_maybe_in_transaction"))):
            return None
        modelled = model.__dict__
        table = kept[0]
        if (_rules_may_settle(modelled) or modelled.get("_evaluating_datalog") or modelled.get("_writing_solution")
                or (not catalog_neutral and modelled.get("_pending_catalog_batch") is not None)
                or not self._no_reader_beside_views(table)):
            return None
        if kept[1] is not None:
            epochs.bump(*kept[1])
        raw = state["_con"]
        try:
            res = raw.execute(query, *args, **kwargs)
        except Exception:
            self._forget_cached_schema()
            raise
        model.changes.data_dirty("a write through the connection")
        if kept[2]:
            self._fivm_note_unreported_append(table)
        if res is not raw:
            return res
        handle = _PendingResult(self, raw, kept[3])
        state["_handed_out"] = weakref.ref(handle)
        return handle

    def _execute_quiet_write(self, query, text, catalog_neutral, args, kwargs, quiet):
        """``execute`` for a plain write that nothing derived reads (see proxy_statements.quiet_write_target): of the
        work around a statement it needs the rules settled where they must be, the write epochs, and the rules'
        dirty mark after it. ``quiet`` is what ``_remember_quiet_write`` gave for the text.

        Returns ``_VIEWS_MOVED``, having run nothing, when settling the rules or issuing queued registrations
        dropped the views' lists: a view may read the table now, and the statement takes the full road."""
        state = self.__dict__
        views = state.get("_fivm_all_views_memo")
        self._settle_and_flush(state.get("_model"), catalog_neutral, self._rules_can_wait, text, quiet[0])
        if state.get("_fivm_all_views_memo") is not views:
            return _VIEWS_MOVED
        raw = state["_con"]
        res = self._run_quiet_write(quiet, raw.execute, query, *args, **kwargs)
        if quiet[4]:
            return self._mirror_quiet_write(res, text, args, kwargs)
        return self._hand_out(res, quiet[3]) if res is raw else res

    def _mirror_quiet_write(self, res, text, args, kwargs):
        """The edge mirror after a quiet write of a shape it reads, the caller's result ``res`` kept aside first."""
        raw = self.__dict__["_con"]
        slot = self._open_result(res if res is raw else None)
        try:
            params = args[0] if len(args) == 1 and isinstance(args[0], (list, tuple)) else args
            try:
                self._mirror_edge_write(text.strip(), params, args, kwargs)
            except Exception:
                reraise_interrupt()
        finally:
            self._close_open_result(slot)
        if slot.kept is not None:
            return slot.kept
        return self._hand_out(res) if res is raw else res

    def _run_quiet_write(self, quiet, run, *args, **kwargs):
        """Run a quiet write (``run(*args, **kwargs)`` runs it): the write epochs moved first, the rules' dirty mark
        after."""
        if self._lock._interrupted is not None:
            self._lock.raise_if_interrupted()
        if quiet[1] is not None:
            epochs = self.__dict__.get("_write_epochs")
            if epochs is None:
                epochs = _write_epochs.epochs_of(self)
            epochs.bump(*quiet[1])
        try:
            res = run(*args, **kwargs)
        except Exception:
            self._forget_cached_schema()
            raise
        try:
            self._mark_written()
        except Exception:
            reraise_interrupt()
            pass
        return res

    def _passthrough_quiet_write(self, text):
        """What ``_remember_quiet_write`` keeps for ``text`` run by ``sql()`` or ``query()``, when it is a plain
        write that nothing derived reads; None for any other text (appends the views take in, and writes the edge
        mirror reads, included: those roads are the execute road's)."""
        quiet = self._known_quiet_write(text)
        if quiet is None:
            target = _statements.quiet_write_target(text)
            if target is None or not self._nothing_derived_reads(text, target):
                return None
            quiet = self._remember_quiet_write(text, target)
        return None if quiet[2] or quiet[4] else quiet

    def _run_plain_read(self, raw, query, catalog_neutral, args, kwargs):
        self._settle_and_flush(self.__dict__.get("_model"), catalog_neutral, self._read_can_wait, raw, str(query),
                               reading=str(query))
        if self._lock._interrupted is not None:
            self._lock.raise_if_interrupted()
        try:
            return raw.execute(query, *args, **kwargs)
        except Exception:
            self._forget_cached_schema()
            raise

    def compile_generation(self):
        """A number that moves whenever a statement or call through any model's proxy may change what lumo compiles
        a query to (DDL, settings, registrations, transactions ending, anything unclassified); None while a cursor or
        relation handed out lives, since it may run anything unseen. Compiled SQL kept under one number is current
        while the number stays."""
        epochs = _write_epochs.epochs_of(self)
        if epochs is not None and epochs.unseen_writers():
            return None
        return _COMPILE_GENERATION[0]

    def _compiled_sql_may_change(self):
        # One number for the process: lumo's catalog is shared by every connection to a database, so a registration
        # through another model's proxy may change what this one compiles to.
        with _COMPILE_GENERATION_LOCK:
            _COMPILE_GENERATION[0] += 1

    def read_frame(self, sql, fetch=None):
        """``execute(sql).df()`` in one step: the query road's read, fetched before the statement lock is let go.
        ``fetch``, when given, takes the result in place of ``df`` and its value is returned."""
        with self._lock:
            self._keep_open_results()
            catalog_neutral = self.__dict__.pop("_suppress_registration_flush", False)
            if not _statements.plain_read(sql):
                if catalog_neutral:
                    self._suppress_registration_flush = True
                res = self.execute(sql)
            else:
                res = self._run_plain_read(self.__dict__["_con"], sql, catalog_neutral, (), {})
            return frame_of(res, sql) if fetch is None else fetch(res)

    def _forget_cached_schema(self):
        """After a failed statement: what it did before failing is unknown, so cached columns and views are dropped."""
        self._invalidate_column_cache()
        self._invalidate_fivm_view_memo()

    def _rules_can_wait(self, text, target=None):
        """Whether dirty rules may settle later: the statement reads no table but the one it writes, and the rules
        derive nothing into that table (nor into a table it references by a foreign key). They settle before the
        next statement that may read one. ``target`` is the table of a plain write when the caller knows it."""
        model = self.__dict__.get("_model")
        if model is None or not getattr(model, "datalog_dirty", False) or getattr(model, "_pending_rules", None):
            return False
        return self._write_reads_nothing_derived(model, text, target)

    def _write_reads_nothing_derived(self, model, text, target=None):
        """Whether ``text`` is a plain write that reads no table but the one it writes, into which the rules and
        computed members derive nothing (nor into a table it references by a foreign key)."""
        try:
            if target is None:
                target = _statements.plain_write_target(text)
            if target is None:
                return False
            if not getattr(model, "datalog_rules", None) and not vars(model).get("_computed_members"):
                return True  # no rule derives anything
            derived = _statements.derived_tables(model)
            if derived is None or target in derived:
                return False
            # A foreign key matters only through a table the rules derive: with none, none is read.
            return not derived or not self._references_other_tables(target)
        except Exception:
            reraise_interrupt()
            return False  # when in doubt the rules settle first, as before any statement

    def _read_can_wait(self, raw, text):
        """Whether dirty rules may settle after this plain read: it sees no table they derive."""
        try:
            return _statements.read_sees_no_derived_data(self.__dict__.get("_model"), raw, text)
        except Exception:
            reraise_interrupt()
            return False  # when in doubt the rules settle first

    def _references_other_tables(self, table):
        """Whether ``table`` carries a foreign key (a write to it reads the referenced table); kept per table until
        the write epochs say the table may have been redefined."""
        epochs = _write_epochs.epochs_of(self)
        known = self.__dict__.setdefault("_foreign_key_tables", {})
        kept = known.get(table)
        if kept is not None and epochs is not None and not epochs.redefined_since(table, kept[0]):
            return kept[1]
        epoch = epochs.now() if epochs is not None else None
        try:
            found = self.__dict__["_con"].execute(
                "SELECT count(*) FROM duckdb_constraints() WHERE constraint_type = 'FOREIGN KEY' "
                "AND lower(table_name) = ?", [table]).fetchone()[0] > 0
        except Exception:
            reraise_interrupt()
            return True
        known[table] = (epoch, found)
        return found

    def execute_catalog_neutral(self, query, *args, **kwargs):
        """``execute`` without the registration flush, for statements that cannot observe the semantic catalog."""
        with self._lock:
            self._suppress_registration_flush = True
            return self.execute(query, *args, **kwargs)

    def execute_rows_only(self, query, *args, **kwargs):
        """``execute`` for one statement that the caller knows writes rows of tables and nothing else (no function
        that registers, no definition): it leaves what queries compile to as it was, whatever names its text holds."""
        with self._lock:
            self._rows_only = True
            try:
                return self.execute(query, *args, **kwargs)
            finally:
                self.__dict__.pop("_rows_only", None)

    def _statement_parts(self, text):
        """The statements of a multi-statement text as DuckDB splits them; None when there is nothing to split."""
        # Without a semicolon before the end there is one statement at most: spare the parse.
        if ";" not in text.rstrip().rstrip(";"):
            return None
        parsed = _classify.statements(text)
        return None if parsed is None else [statement.text for statement in parsed]

    def _settle_rules(self, reading=False, text=None):
        """Bring what the rules derive up to date before a statement ``text``; ``reading`` when it only reads."""
        model = self.__dict__.get("_model")
        if model is None or getattr(model, "_evaluating_datalog", False):
            return
        settle = getattr(model, "flush_and_evaluate", None)
        if settle is None:
            return
        try:
            settle()
            self._note_settled_outside(model)
        except Exception as exc:
            reraise_interrupt()
            from .model_rules import ComputedMemberConflict, ComputedMemberReadOnly, database_read_only

            if isinstance(exc, (ComputedMemberConflict, ComputedMemberReadOnly)):
                # A write goes on (the members are written before a later statement); a read that may see them is
                # refused rather than answered from a column that may be stale.
                if reading and self._reads_derived_data(model, text, getattr(exc, "columns", None)):
                    raise
                return
            if self._rule_table_missing(model):
                # A table the rules use was dropped and may be on its way back (DROP, then CREATE), or another
                # database is in use: the rules stay dirty and settle before the first statement or read that finds
                # every table again. A read of the model's own tables meanwhile would see what they derived before.
                table = self._rule_table_dropped(model) if reading else None
                if table is not None and self._reads_derived_data(model, text):
                    raise duckdb.InvalidInputException(
                        f"Invalid Input Error: the rules use table {table}, which is dropped: what they derive "
                        "cannot be brought up to date until it is made again") from exc
                return
            column = self._rule_column_missing(model)
            if column is not None:
                # A column the rules use was renamed or dropped and may be on its way back: a write or a change of
                # schema runs and the rules settle once it is there again; a read would see what they derived before.
                if reading and self._reads_derived_data(model, text):
                    raise duckdb.InvalidInputException(
                        f"Invalid Input Error: the rules use column {column}, which is renamed or dropped: what "
                        "they derive cannot be brought up to date until it is back") from exc
                return
            if database_read_only(model):
                # Nothing can be written: a read that may see what the rules derive is refused, since the stored
                # rows differ from it (or it could not be told); any other statement runs. While definitions wait
                # behind the rules (a computed member's among them), what they derive is not known: every read is.
                if reading and (getattr(model, "_pending_rules", None) or self._reads_derived_data(model, text)):
                    told = str(exc).splitlines()[0] if str(exc) else ""
                    raise duckdb.InvalidInputException(
                        told if "read-only" in told else "Invalid Input Error: the database is open read-only, and "
                        "what the rules derive cannot be brought up to date: " + told) from exc
                return
            print("PROXY EXCEPTION:", exc)
            traceback.print_exc(file=sys.stderr)

    def _rule_table_missing(self, model):
        from .compiler.datalog_helpers import missing_rule_table

        return self._ask_catalog(False, missing_rule_table, model) is not None

    def _reads_derived_data(self, model, text, written=None):
        """Whether the read ``text`` (None: unknown) may see what the rules derive (or ``written``, as
        reads_derived_data takes it), which cannot be brought up to date now: only then is it refused."""
        return text is None or self._ask_catalog(True, _statements.reads_derived_data, model, text, written)

    def _rule_table_dropped(self, model):
        from .compiler.datalog_helpers import dropped_rule_table

        return self._ask_catalog(None, dropped_rule_table, model)

    def _rule_column_missing(self, model):
        from .compiler.datalog_helpers import missing_rule_column

        return self._ask_catalog(None, missing_rule_column, model)

    def _ask_catalog(self, failed, ask, model, *more):
        """``ask(model, connection, *more)`` under the statement lock, keeping the caller's pending result from being
        replaced; ``failed`` when it raises."""
        try:
            with self._lock:
                self._keep_open_results()
                return ask(model, self.__dict__["_con"], *more)
        except Exception:
            reraise_interrupt()
            return failed

    def _after_statement(self, text):
        """Bookkeeping that any successful statement may need; each item is guarded on its own."""
        try:
            if _ROLLBACK_RE.match(text):
                self._rules_rolled_back()
        except Exception:
            reraise_interrupt()
            pass
        try:
            if _FIVM_VIEW_DEFINITION_RE.search(text):
                self._invalidate_fivm_view_memo()
        except Exception:
            reraise_interrupt()
            pass
        try:
            internal_clear = self.__dict__.pop("_lumo_internal_catalog_clear", False)
            # The literal-aware scan only for a text that names the call at all.
            if (internal_clear is not True and "lumo_clear_catalog" in text.lower()
                    and next(_matches_outside_literals(_LUMO_CLEAR_CATALOG_RE, text), None)):
                from .compiler.catalog_sync import invalidate_sync_epoch

                invalidate_sync_epoch()
        except Exception:
            reraise_interrupt()
            pass
        try:
            self._warn_if_fivm_view_created_over_populated_tables(text)
        except Exception:
            reraise_interrupt()
            pass
        try:
            self._track_column_schema(text)
        except Exception:
            reraise_interrupt()
            pass

    def _after_write(self, text, args, kwargs, fivm_returning, written):
        """Dirty marking, incremental-view upkeep and edge mirroring; a failure ends this work, never the statement.

        ``written`` is (table, op_type, rows, old rows) when the statement took the RETURNING road, else None.
        """
        try:
            params = args[0] if len(args) == 1 and isinstance(args[0], (list, tuple)) else args
            query_str = text.strip()
            if self.__dict__.get("_model") is not None and _WRITE_STATEMENT_RE.match(query_str):
                _unfollowed.note_node_table_writes(self.__dict__.get("_model"), query_str)
            else:
                self._note_other_write(query_str)
            # The rules: any statement of the text that DuckDB's parser takes for a write, whatever precedes it.
            if _classify.writes_rows(text):
                self._mark_written()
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
                reraise_interrupt()
                pass
            weighted = set()
            try:
                weighted = self._fivm_weighted_intercept(query_str, params, written) or set()
            except Exception:
                reraise_interrupt()
                pass
            try:
                self._fivm_base_rule_reseed_intercept(query_str, params, written)
            except Exception:
                reraise_interrupt()
                pass
            try:
                self._warn_if_fivm_write_was_not_intercepted(text, maintained, weighted)
            except Exception:
                reraise_interrupt()
                pass
            kinds = _classify.kinds(text)
            if kinds is None or not kinds.isdisjoint(("insert", "update")):
                self._mirror_edge_write(query_str, params, args, kwargs)
        except Exception:
            reraise_interrupt()
            pass

    def _rules_rolled_back(self):
        """A ROLLBACK may undo rule write-back done inside the transaction: the rules settle again next."""
        model = self.__dict__.get("_model")
        if model is not None and getattr(model, "datalog_rules", None):
            model.changes.data_dirty("a rollback may have undone the rules' write-back")

    def _note_other_write(self, text):
        """TRUNCATE, MERGE or a write behind WITH: rows no road reads, so rules and views over it start over."""
        model = self.__dict__.get("_model")
        if model is None:
            return
        try:
            tables = _unfollowed.other_write_tables(text)
        except Exception:
            reraise_interrupt()
            return
        if tables is not None:
            _unfollowed.note_unfollowed_write(model, tables or None)

    def _mark_written(self):
        model = self.__dict__.get("_model")
        if model is None:
            return
        if model._evaluating_datalog or model._writing_solution:
            model.changes.own_write()
        else:
            model.changes.data_dirty("a write through the connection")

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
                    reraise_interrupt()
                    pass

    def _hand_out(self, raw, count=None):
        """The caller's handle on the result now pending on ``raw``; called under the statement lock. ``count`` is the
        count of rows a write's result holds, where its text tells it: the result is then kept aside without a fetch."""
        handle = _PendingResult(self, raw, count)
        # Weakly held: a caller that drops its handle unread spares the next statement the fetch.
        self.__dict__["_handed_out"] = weakref.ref(handle)
        return handle

    def _run_bookkeeping(self, sql, *args, **kwargs):
        """Run one of the proxy's own statements on the raw connection, after keeping the caller's result aside.

        The result is neither fetched nor returned.
        """
        self._keep_open_results()
        self._lock.raise_if_interrupted()
        self.__dict__["_con"].execute(sql, *args, **kwargs)

    def _run_bookkeeping_rows(self, sql, rows):
        """``_run_bookkeeping`` of ``sql``, a SELECT of one expression, once for each parameter list of ``rows``, in
        order. They run as one statement, the expression written once per list, side by side: DuckDB evaluates a
        row's expressions in the order written, and each statement costs its parse, plan and result however little
        it does."""
        self._keep_open_results()
        self._lock.raise_if_interrupted()
        head, expression = sql.split(None, 1)
        self.__dict__["_con"].execute(head + " " + ", ".join([expression] * len(rows)),
                                      [value for row in rows for value in row])

    # -- registration flush point ------------------------------------------------------------------------------

    def _flush_pending_registrations(self):
        """Issue the model's queued catalog registrations through this proxy."""
        model = self.__dict__.get("_model")
        if model is None or model.__dict__.get("_pending_catalog_batch") is None:
            return  # nothing queued (a declaration queues under the statement lock)
        # Detaching, issuing and handing back happen under the statement lock, so a declaration on another thread
        # cannot queue into a batch that is half issued and lose or duplicate a row.
        with self._lock:
            _issue_pending(model, self)

    # -- derived-state upkeep ----------------------------------------------------------------------------------

    def _invalidate_column_cache(self):
        try:
            _column_cache.invalidate_all(self)
        except Exception:
            reraise_interrupt()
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
