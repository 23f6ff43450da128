"""The deferred queue of a model's ``lumo_register_*`` calls.

Declarations queue their catalog registrations here; a later call for the same object replaces the earlier one.
The connection proxy issues the queue, in dependency order and as multi-row statements, just before the next
statement that could observe the extension's catalog. This module does not import the proxy's module.
"""
import contextlib

from .model_sql import transaction_is_open
from .interrupts import reraise_interrupt

# function name -> (arity, key length)
_BATCHABLE = {
    "lumo_register_concept": (4, 1),
    "lumo_mark_concept_synthetic": (1, 1),
    "lumo_register_property": (3, 2),
    "lumo_register_relationship": (4, 2),
    "lumo_register_relationship_property": (2, 2),
    "lumo_register_fk": (4, 2),
}
_PHASES = tuple(_BATCHABLE)
_MAX_ROWS_PER_STATEMENT = 1000


class CatalogBatch:
    """Queued registration calls, one phase map per function, keyed by each call's leading parameters."""

    def __init__(self):
        self._rows = {fn: {} for fn in _PHASES}

    def __len__(self):
        return sum(len(phase) for phase in self._rows.values())

    def add(self, fn, params):
        """Queue one call, replacing a queued call for the same key in place."""
        arity, key_len = _BATCHABLE[fn]
        row = tuple(params)
        if len(row) != arity:
            raise ValueError(f"{fn} takes {arity} arguments, got {len(row)}")
        self._rows[fn][row[:key_len]] = row

    def flush(self, con, hold=()):
        """Issue every row in phase order through ``con``, except the functions in ``hold``, which stay queued;
        returns the (fn, params, exc) triples that failed."""
        failures = []
        for fn in _PHASES:
            if fn in hold:
                continue
            phase = self._rows[fn]
            rows = list(phase.values())
            if not rows:
                continue
            arity, key_len = _BATCHABLE[fn]
            for start in range(0, len(rows), _MAX_ROWS_PER_STATEMENT):
                chunk = rows[start:start + _MAX_ROWS_PER_STATEMENT]
                failures.extend(_emit(con, fn, arity, chunk))
                # Rows leave only after their statement went out, so an interruption loses nothing.
                for row in chunk:
                    phase.pop(row[:key_len], None)
        return failures

    def drop_all_but_foreign_keys(self):
        """Forget every queued call but the foreign keys, the only registrations a catalog clear keeps."""
        for fn in _PHASES:
            if fn != "lumo_register_fk":
                self._rows[fn].clear()

    def absorb_unissued(self, other):
        """Take over the rows of ``other`` whose keys this (newer) batch does not hold."""
        for fn in _PHASES:
            mine = self._rows[fn]
            for key, row in other._rows[fn].items():
                if key not in mine:
                    mine[key] = row


def _has_flush_point(model):
    con = getattr(model, "con", None)
    return con is not None and hasattr(con, "_flush_pending_registrations")


def _statement_lock(model):
    con = getattr(model, "con", None)
    lock_of = getattr(type(con), "statement_lock", None) if con is not None else None
    return lock_of(con) if lock_of is not None else contextlib.nullcontext()


def queue(model, fn, params):
    """Defer a registration call on the model, or issue it at once over a raw connection."""
    if not _has_flush_point(model):
        con = getattr(model, "con", None)
        if con is not None:
            _call_one(con, fn, _BATCHABLE[fn][0], tuple(params))
            return
    # Under the statement lock: a flush on another thread detaches and hands back the batch under the same lock.
    with _statement_lock(model):
        batch = model.__dict__.get("_pending_catalog_batch")
        if batch is None:
            batch = CatalogBatch()
            model._pending_catalog_batch = batch
        batch.add(fn, params)


def drop_before_clear(model):
    """Forget the queued calls that the catalog clear about to run would wipe at once; the caller holds the statement
    lock and registers the model's whole share again after the clear."""
    batch = model.__dict__.get("_pending_catalog_batch")
    if batch is not None:
        batch.drop_all_but_foreign_keys()


def drain(model, con):
    """Issue the model's queue through ``con`` (before ``Model.con`` is replaced)."""
    with _statement_lock(model):
        _issue_pending(model, con)


def _issue_pending(model, con):
    """Detach the model's queue and issue it through ``con``; what was not issued is queued again.

    The caller holds the statement lock, so no declaration can queue into a batch that is half issued.
    """
    batch = model._pending_catalog_batch
    model._pending_catalog_batch = None
    if batch is None or len(batch) == 0:
        return
    try:
        try:
            report_failures(batch.flush(con, _held_in_transaction(batch, con)), model)
        except Exception:
            reraise_interrupt()
            pass
    finally:
        _requeue_unissued(model, batch)


def _held_in_transaction(batch, con):
    """The functions to keep queued on ``con`` now: foreign keys while a transaction the user opened is running.

    A foreign key's checks read committed data only, so inside a transaction they would not see a table declared in
    it, and a refusal there would abort the user's transaction. They go out at the first flush after it ends.
    """
    if not batch._rows["lumo_register_fk"]:
        return ()
    raw = getattr(con, "__dict__", {}).get("_con", con)
    try:
        keep = getattr(con, "_keep_open_results", None)
        if keep is not None and raw is not con:
            keep()  # a result the caller still reads would be replaced by the probe
        is_open = transaction_is_open(raw.execute)
    except Exception:
        reraise_interrupt()
        return ()
    return ("lumo_register_fk",) if is_open else ()


def _requeue_unissued(model, batch):
    if len(batch) == 0:
        return
    current = model.__dict__.get("_pending_catalog_batch")
    if current is None:
        model.__dict__["_pending_catalog_batch"] = batch
    else:
        current.absorb_unissued(batch)


def report_failures(failures, model=None):
    """Record refused foreign keys on the model (once per parameter tuple); other refusals are dropped."""
    if model is None:
        return failures
    fk = [f for f in failures if f[0] == "lumo_register_fk"]
    if not fk:
        return failures
    records = model.__dict__.setdefault("_fk_registration_failures", [])
    seen = {tuple(r["params"]) for r in records}
    for _fn, params, exc in fk:
        key = tuple(params)
        if key in seen:
            continue
        seen.add(key)
        records.append({"params": key, "error": str(exc)})
    return failures


def _call_one(con, fn, arity, params):
    sql = "SELECT " + fn + "(" + ", ".join(["?"] * arity) + ");"
    # Every registration records an undo action that an unread result would fire; read it to the end.
    con.execute(sql, list(params)).fetchall()


def _emit(con, fn, arity, rows):
    if len(rows) == 1:
        try:
            _call_one(con, fn, arity, rows[0])
            return []
        except Exception as exc:
            reraise_interrupt()
            return [(fn, rows[0], exc)]
    cols = ", ".join("a" + str(i) for i in range(arity))
    one_row = "(" + ", ".join(["?"] * arity) + ")"
    sql = "SELECT " + fn + "(" + cols + ") FROM (VALUES " + ", ".join([one_row] * len(rows)) + ") AS t(" + cols + ")"
    params = [value for row in rows for value in row]
    try:
        con.execute(sql, params).fetchall()
        return []
    except Exception as batch_exc:
        reraise_interrupt()
        if not _connection_accepts_statements(con):
            return [(fn, row, batch_exc) for row in rows]
        failures = []
        for row in rows:
            try:
                _call_one(con, fn, arity, row)
            except Exception as exc:
                reraise_interrupt()
                failures.append((fn, row, exc))
        return failures


def _connection_accepts_statements(con):
    try:
        con.execute("SELECT 1").fetchall()
        return True
    except Exception:
        reraise_interrupt()
        return False
