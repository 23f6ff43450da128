"""Column changes that a crash cannot turn into a database file that no longer opens.

DuckDB cannot replay from its write-ahead log a column change (``ALTER TABLE`` adding, dropping, renaming or retyping
a column, or setting a default) on a table whose columns carry a function default or a generated expression: opening
the file after a crash fails while binding ``uuid()``. A concept without an identity has exactly such an id column,
a composite identity a generated one, and every property declared afterwards adds a column.

So the log holds such a change only for the moment it takes to fold it into the file. Before a statement that alters
a table, outside a transaction, everything written so far is checkpointed. While it runs, and until the transaction
holding it ends, the checkpoint threshold stays at zero, so its commit checkpoints at once, inside the commit, and
with nothing else pending that takes a moment. Then the threshold the user had comes back: DuckDB shows it rounded to
a tenth of its unit, so a value of the user's own comes back rounded (the default comes back exactly). A crash in that
moment still leaves a log that a plain connection cannot replay, but attached from another database the log binds and
replays: ``connect`` does that, folds the log into the file, and opens it again. An in-memory database has no log; a
checkpoint there costs nothing.
"""
import re

import duckdb

from .model_sql import transaction_is_open
from .proxy_lexer import _matches_outside_literals

_ALTER_TABLE_RE = re.compile(r"\balter\s+table\b", re.I)
_KEPT = "_checkpoint_threshold_kept"
_THRESHOLD = "SELECT current_setting('checkpoint_threshold')"


def alters_a_table(text):
    """Whether ``text`` holds an ALTER TABLE outside its literals and comments."""
    return "alter" in text.lower() and next(_matches_outside_literals(_ALTER_TABLE_RE, text), None) is not None


def threshold_kept(state):
    """Whether a user's checkpoint threshold waits in ``state`` to come back after a statement."""
    return _KEPT in state


def before(state, raw, text):
    """Checkpoint and lower the checkpoint threshold before ``text`` runs on ``raw`` when it alters a table.

    ``state`` is the dict that remembers the user's threshold until ``after`` gives it back.
    """
    if _KEPT in state or not alters_a_table(text):
        return
    if not transaction_is_open(raw.execute):
        _checkpoint(raw)
    previous = raw.execute(_THRESHOLD).fetchone()[0]
    try:
        raw.execute("RESET checkpoint_threshold")
    except duckdb.InvalidInputException:
        return  # a locked configuration: the change folds in at the next checkpoint as usual
    default = raw.execute(_THRESHOLD).fetchone()[0]
    raw.execute("SET checkpoint_threshold = '0b'")
    state[_KEPT] = None if previous == default else previous


def after(state, raw, keep=None):
    """Give the user's threshold back once no transaction is open on ``raw``.

    ``keep`` first fetches a result the caller still has to read, which the probe would replace. Inside a
    transaction the threshold stays low: the change reaches the file at the commit.
    """
    if _KEPT not in state:
        return
    if keep is not None:
        keep()
    try:
        if transaction_is_open(raw.execute):
            return
    except duckdb.TransactionException:
        return  # an aborted transaction: the threshold comes back after its rollback
    previous = state.pop(_KEPT)
    if previous is None:
        raw.execute("RESET checkpoint_threshold")
    else:
        raw.execute("SET checkpoint_threshold = '" + str(previous).replace("'", "''") + "'")


def _checkpoint(raw):
    """CHECKPOINT, so the one at the column change's commit has little to write; DuckDB may refuse while another
    connection's transaction holds catalog changes, and the commit's checkpoint then writes it all."""
    try:
        raw.execute("CHECKPOINT")
    except duckdb.TransactionException:
        pass


_UNREPLAYABLE = "GetDefaultDatabase with no default database set"
# The settings the fold keeps from the caller's: those that bound the memory, threads and spill files it may use.
# The rest would refuse the fold itself (a read-only access mode has no in-memory database to attach from; a
# configuration without external access cannot attach the file) while the fold changes no row of it.
_FOLD_SETTINGS = ("memory_limit", "max_memory", "threads", "worker_threads", "temp_directory",
                  "max_temp_directory_size")


def connect(db_path, config):
    """``duckdb.connect``, which also opens a file whose log a plain connection cannot replay (see above)."""
    try:
        return duckdb.connect(db_path, config=config)
    except duckdb.Error as exc:
        if _UNREPLAYABLE not in str(exc) or "replaying WAL" not in str(exc):
            raise
    kept = {name: value for name, value in (config or {}).items() if str(name).lower() in _FOLD_SETTINGS}
    with duckdb.connect(":memory:", config=kept) as helper:
        helper.execute("ATTACH '" + str(db_path).replace("'", "''") + "' AS lumo_replayed")
        helper.execute("CHECKPOINT lumo_replayed")
        helper.execute("DETACH lumo_replayed")
    return duckdb.connect(db_path, config=config)
