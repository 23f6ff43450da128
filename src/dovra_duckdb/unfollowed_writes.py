"""Writes that the connection proxy cannot read, and what they leave to do.

The proxy keeps derived data in step by reading each statement it runs. Some roads write without passing a statement
through it: an appender (``con.append``), a cursor (``con.cursor()``, a connection of its own), and the write methods
of a relation (``con.table(t).insert(...)``, ``insert_into``, ``create``, ``to_table``, ``update``). A write the proxy
sees but cannot read row by row reaches no incremental view either. Each such write marks the rules dirty, so that
the next read evaluates them in full, and marks the bridged views over the tables it touched (every one when the
tables are unknown) to be rebuilt from their base tables at that evaluation. Nothing stays wrong.
"""
import contextlib
import re
import weakref

from . import durable_schema as _durable_schema
from . import proxy_classify as _classify
from .interrupts import reraise_interrupt
from .proxy_lexer import _matches_outside_literals, _strip_leading_ctes
from .proxy_patterns import _FIVM_ANY_WRITE_TARGET_RE, _WRITE_STATEMENT_RE

_MODELS: weakref.WeakSet = weakref.WeakSet()
_RELATION_WRITES = ("insert", "insert_into", "create", "to_table", "update")


def watch(model):
    """Let writes through relations of any connection mark `model`."""
    try:
        _MODELS.add(model)
    except TypeError:
        pass
    _patch_relation_writes()


def note_unfollowed_write(model, tables=None, views=()):
    """Mark `model` for a write it could not follow: rules run in full at the next read, and the bridged views named
    in `views` or reading `tables` (every bridged view when both are empty) are rebuilt there."""
    if model is None:
        return
    from .compiler.datalog_fivm_bridge import mark_bridge_stale

    mark_bridge_stale(model, tables, views)
    # The evaluation's own writes are what it derives: the views they feed are rebuilt later in the same pass.
    if not getattr(model, "_evaluating_datalog", False) and not getattr(model, "_writing_solution", False):
        model.changes.rules_dirty("a write the proxy could not follow")


def note_node_table_writes(model, text):
    """A write to the node table of a weighted view changes which nodes its paths may pass: rebuild that view."""
    if model is not None and not vars(model).get("_fivm_weighted_node_tables"):
        return  # no weighted view reads a node table: the common case, told before the import below
    from .compiler.datalog_fivm_bridge import mark_bridge_stale, weighted_node_tables

    node_tables = weighted_node_tables(model)
    if not node_tables or getattr(model, "_evaluating_datalog", False):
        return
    touched = {t.lower() for t in written_tables(text) or ()} & set(node_tables)
    if touched:
        # Those views alone: a Boolean view over the same table follows its rows itself.
        mark_bridge_stale(model, views=sorted(set().union(*(node_tables[t] for t in touched))))


def statement_may_write(text):
    """False only for a text whose every statement DuckDB's parser reads as one that changes nothing."""
    return not _classify.only_reads(str(text or ""))


def written_tables(text):
    """The tables a statement's text names as written, or None when it names none it could be read from."""
    tables = set()
    for match in _matches_outside_literals(_FIVM_ANY_WRITE_TARGET_RE, str(text)):
        name = match.group(1) or match.group(2) or match.group(3)
        if name:
            tables.add(name)
    return tables or None


_NAME = r'(?:"?[A-Za-z0-9_-]+"?\s*\.\s*)?"?([A-Za-z0-9_-]+)"?'
_TRUNCATE_RE = re.compile(r"^\s*truncate\s+(?:table\s+)?" + _NAME, re.I)
_MERGE_RE = re.compile(r"^\s*merge\s+into\s+" + _NAME, re.I)
_WITH_RE = re.compile(r"^\s*with\b", re.I)
# A word that may open a transaction, anywhere in a text (a literal or a comment too: it only costs a question).
_TRANSACTION_WORD_RE = re.compile(r"\b(?:begin|start|transaction)\b", re.I)


def other_write_tables(text):
    """The tables written by a write that does not open with INSERT, UPDATE or DELETE (TRUNCATE, MERGE, a write
    behind a WITH clause); an empty set when they cannot be told; None for any other statement."""
    text = str(text or "")
    for pattern in (_TRUNCATE_RE, _MERGE_RE):
        match = pattern.match(text)
        if match:
            return {match.group(1)}
    if _WITH_RE.match(text) and _WRITE_STATEMENT_RE.match(_strip_leading_ctes(text).lstrip()):
        return written_tables(text) or set()
    return None


class CursorProxy:
    """A cursor of the model's connection: its statements run as they would, and each write marks the model."""

    def __init__(self, raw, model):
        self.__dict__["_raw"] = raw
        self.__dict__["_model_ref"] = weakref.ref(model) if model is not None else (lambda: None)

    def __getattr__(self, name):
        attr = getattr(self.__dict__["_raw"], name)
        if not callable(attr):
            return attr
        if name in ("execute", "sql", "query", "from_query", "executemany", "execute_many"):
            return self._statement(attr, name)
        if name == "append":
            return self._append(attr)
        if name in ("commit", "close", "rollback"):
            return self._ending(attr, name)
        if name == "begin":
            return self._beginning(attr)
        if name == "cursor":
            return lambda *a, **k: CursorProxy(attr(*a, **k), self.__dict__["_model_ref"]())
        return attr

    def __setattr__(self, name, value):
        setattr(self.__dict__["_raw"], name, value)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _note(self, tables):
        note_unfollowed_write(self.__dict__["_model_ref"](), tables)

    def _statement(self, attr, name):
        def run(*args, **kwargs):
            text = args[0] if args else kwargs.get("query", "")
            if not isinstance(text, str):
                self.__dict__["_may_hold"] = True  # a prepared statement object: its kind is not read here
            in_transaction = self._settle_before(text if isinstance(text, str) else "")
            # A column change by a cursor reaches the file at its commit, as one by the model's connection does.
            state, raw = self.__dict__, self.__dict__["_raw"]
            _durable_schema.cursor_before(state, raw, text if isinstance(text, str) else "", self._release_model)
            try:
                result = _durable_schema.run_user_alter(raw, text) if name == "execute" and len(args) == 1 \
                    and not kwargs else None
                if result is None:
                    result = attr(*args, **kwargs)
            except Exception:
                _durable_schema.cursor_ended(state, raw)
                raise
            _durable_schema.cursor_after(state, raw, text)
            if statement_may_write(text):
                self._note(written_tables(text))
                if in_transaction:
                    self.__dict__["_wrote_in_transaction"] = True
            return result

        return run

    def _release_model(self):
        """End what the model's connection holds open: the caller's pending results there are kept aside as a
        statement of its own would keep them, and the rest (its own lookups) is read to its end."""
        import duckdb

        model = self.__dict__["_model_ref"]()
        proxy = getattr(model, "con", None)
        keep = getattr(proxy, "_keep_open_results", None)
        if keep is None:
            return
        with proxy.statement_lock():
            keep()
            with contextlib.suppress(duckdb.Error):
                proxy.__dict__["_con"].fetchall()

    def _beginning(self, attr):
        def run(*args, **kwargs):
            self._settle_before("BEGIN")
            return attr(*args, **kwargs)

        return run

    def _settle_before(self, text):
        """The rules settled before a statement of this cursor, as before one of the model's connection; whether the
        cursor holds a transaction of its own (None when the model has no rules).

        The rules settle on the model's connection, so they cannot see what this cursor's open transaction wrote, and
        what they write after its BEGIN is outside its snapshot: the rules settle before each statement outside a
        transaction (its BEGIN among them), and a read of what they derive after the transaction's own writes is
        refused, as it could only answer from before them."""
        model = self.__dict__["_model_ref"]()
        if model is None or not (getattr(model, "datalog_rules", None) or getattr(model, "_pending_rules", None)
                                 or vars(model).get("_computed_members")
                                 or vars(model).get("_loads_in_transaction")):
            return None
        from .model_sql import transaction_is_open
        from .proxy_statements import plain_read

        import duckdb

        raw = self.__dict__["_raw"]
        # A cursor that never named a transaction holds none: it is asked only once it may have.
        state = self.__dict__
        state["_may_hold"] = state.get("_may_hold") or bool(_TRANSACTION_WORD_RE.search(text))
        try:
            in_transaction = state["_may_hold"] and transaction_is_open(raw.execute)
        except duckdb.Error:
            return None  # an aborted transaction, where nothing but its ROLLBACK runs
        if not in_transaction:
            self.__dict__["_wrote_in_transaction"] = False
            settle = getattr(getattr(model, "con", None), "settle_for_cursor", None)
            if settle is not None:
                settle(text)
        elif self.__dict__.get("_wrote_in_transaction") and plain_read(text) and _may_read_derived(model, raw, text):
            raise duckdb.InvalidInputException(
                "Invalid Input Error: this cursor's transaction wrote rows that the model's rules read: what they "
                "derive is brought up to date on the model's connection, which does not see those rows until the "
                "transaction commits. Read derived data after COMMIT, or write and read on the model's connection.")
        return in_transaction

    def _append(self, attr):
        def run(table_name, *args, **kwargs):
            result = attr(table_name, *args, **kwargs)
            self._note({str(table_name)})
            return result

        return run

    def _ending(self, attr, name):
        # A write inside the cursor's transaction was marked before the main connection could read it; an evaluation
        # in between read the table without it. The commit makes it visible: mark again.
        def run(*args, **kwargs):
            state, raw = self.__dict__, self.__dict__["_raw"]
            if name == "close":
                _durable_schema.cursor_ended(state, raw, closing=True)
            result = attr(*args, **kwargs)
            if name != "close":
                _durable_schema.cursor_ended(state, raw)
            if name != "rollback":
                self._note(None)
            return result

        return run


def _may_read_derived(model, raw, text):
    from .proxy_statements import reads_derived_data

    try:
        return reads_derived_data(model, raw, text)
    except Exception:
        reraise_interrupt()
        return True  # a text DuckDB cannot name the tables of (a parameter in it) may read anything


_PATCHED: list = []


def _patch_relation_writes():
    if _PATCHED:
        return
    import duckdb

    relation_class = duckdb.DuckDBPyRelation
    for name in _RELATION_WRITES:
        original = getattr(relation_class, name, None)
        if original is None:
            continue
        try:
            setattr(relation_class, name, _noting_relation_write(name, original))
        except (AttributeError, TypeError):
            continue
    _PATCHED.append(True)


def _noting_relation_write(name, original):
    def write(self, *args, **kwargs):
        result = original(self, *args, **kwargs)
        if name in ("insert", "update"):
            tables = {str(getattr(self, "alias", "") or "")} - {""} or None
        else:
            target = args[0] if args else kwargs.get("table_name")
            tables = {str(target)} if target else None
        for model in list(_MODELS):
            note_unfollowed_write(model, tables)
        return result

    write.__name__ = name
    write.__doc__ = getattr(original, "__doc__", None)
    return write
