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
replays: ``connect`` does that, folds the log into the file, and opens it again. It folds the same way a log that a
read-only open cannot replay (one holding an index's creation, which replays by writing the index to the file). An
in-memory database has no log; a checkpoint there costs nothing.

The library's own column changes leave no such moment: on a file-backed table with a function default or a generated
column they rebuild the table in one transaction (the table renamed aside, made again from DuckDB's own definition of
it with the change, its rows copied, the old one dropped), which DuckDB replays from its log like any other write;
the table set aside is sealed first, so that no other connection's write to it is lost with it (see ``_rebuilt``). A
table that something else hangs on (an index, a foreign key naming it, a comment, an incremental view), one with a
check, or one with more than one column calling a function, keeps the plain change. A user's own ALTER TABLE of such a
table, outside a transaction, is made the same way where it calls no function and leaves the default's column alone
(``run_user_alter``): its commit cannot checkpoint while another connection holds a transaction, and its log must
replay all the same.

A new database file is made whole before the model opens it: DuckDB makes it under a temporary name beside it, and
it takes its name once its headers are written, so a crash in its making leaves no file, never one that no connection
opens again.
"""
import contextlib
import os
import re

import duckdb

from .loader_helpers import quote_identifier, sql_string_literal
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
    _give_back(state, raw)


def _give_back(state, raw):
    previous = state.pop(_KEPT)
    if previous is None:
        raw.execute("RESET checkpoint_threshold")
    else:
        raw.execute("SET checkpoint_threshold = " + sql_string_literal(previous))


def cursor_before(state, raw, text, release_others):
    """``before`` for a cursor of the model's connection, and the threshold given back once the transaction that
    held a column change has ended. A cursor hands its caller the raw connection itself, whose pending result a
    probe would replace: it is asked only where no result is pending that its caller could still want, here before
    a statement.

    A commit checkpoints by itself only while no other connection of the database holds a transaction, and a result
    left pending on the model's connection holds one: ``release_others`` ends those first."""
    if _KEPT in state:
        after(state, raw)
    if _KEPT not in state and alters_a_table(text):
        release_others()
    before(state, raw, text)


def cursor_after(state, raw, text):
    """``after`` for a cursor, once ``text`` has run: asked only when every statement of it is a column change or
    ends a transaction, which leave no rows to read. Otherwise the threshold stays low until the cursor's next
    statement, its commit, rollback or close."""
    if _KEPT not in state:
        return
    from .proxy_classify import statements

    parsed = statements(str(text or ""))
    if parsed and all(s.kind in ("alter", "transaction") for s in parsed):
        after(state, raw)


def cursor_ended(state, raw, closing=False):
    """The threshold given back after a cursor's commit or rollback, or before its close, which rolls back what the
    cursor holds open: no change of that transaction reaches the file."""
    if _KEPT not in state:
        return
    try:
        after(state, raw)
        if closing and _KEPT in state:
            with contextlib.suppress(duckdb.Error):
                raw.execute("ROLLBACK")
            _give_back(state, raw)
    except duckdb.Error:
        pass


def _checkpoint(raw):
    """CHECKPOINT, so the one at the column change's commit has little to write; DuckDB may refuse while another
    connection's transaction holds catalog changes, and the commit's checkpoint then writes it all."""
    try:
        raw.execute("CHECKPOINT")
    except duckdb.TransactionException:
        pass


_UNREPLAYABLE = "GetDefaultDatabase with no default database set"
# A log that holds an index's creation writes the index to the file as it replays: a read-only open cannot replay it.
_READ_ONLY_UNREPLAYABLE = "Could not write file"
# The settings the fold keeps from the caller's: those that bound the memory, threads and spill files it may use.
# The rest would refuse the fold itself (a read-only access mode has no in-memory database to attach from; a
# configuration without external access cannot attach the file) while the fold changes no row of it.
_FOLD_SETTINGS = ("memory_limit", "max_memory", "threads", "worker_threads", "temp_directory",
                  "max_temp_directory_size")


def connect(db_path, config):
    """``duckdb.connect``, which also opens a file whose log a plain connection cannot replay (see above), and makes
    a new database file whole or not at all (see ``_create_whole``)."""
    _create_whole(db_path, config)
    try:
        return duckdb.connect(db_path, config=config)
    except duckdb.Error as exc:
        if "replaying WAL" not in str(exc) or (_UNREPLAYABLE not in str(exc) and not (
                _read_only(config) and _READ_ONLY_UNREPLAYABLE in str(exc))):
            raise
    kept = {name: value for name, value in (config or {}).items() if str(name).lower() in _FOLD_SETTINGS}
    with duckdb.connect(":memory:", config=kept) as helper:
        helper.execute("ATTACH " + sql_string_literal(db_path) + " AS lumo_replayed")
        helper.execute("CHECKPOINT lumo_replayed")
        helper.execute("DETACH lumo_replayed")
    return duckdb.connect(db_path, config=config)


# DuckDB writes a new file's three headers one after the other: a process killed before the last leaves a file that
# no connection opens again ("not a valid DuckDB database file", "Could not read enough bytes").
_HEADERS_SIZE = 3 * 4096
_MAGIC = b"DUCK"


def _create_whole(db_path, config):
    """Make the database file ``db_path`` whole before it is opened, when it does not exist yet or is what a creation
    cut short left (empty, or shorter than DuckDB's headers): DuckDB makes it under a temporary name beside it, and it
    takes its name once whole. A kill at any moment leaves the file absent or whole (at worst a hidden temporary file
    beside it, removed by the next creation once its process has ended)."""
    if not isinstance(db_path, (str, os.PathLike)):
        return
    path = os.fspath(db_path)
    if not path or path.startswith(":") or "://" in path or ":" in os.path.basename(path) \
            or not os.path.isdir(os.path.dirname(os.path.abspath(path))) or os.path.exists(path + ".wal"):
        return
    if _read_only(config):
        return
    cut_short = _cut_short(path)
    if cut_short is None:
        return
    from .atomic_files import remove_left_behind, sync_directory, sync_file, temporary_beside

    remove_left_behind(path, "new")
    temporary = temporary_beside(path, "new")
    try:
        os.unlink(temporary)  # DuckDB refuses an empty file; the name stays this process's own
        duckdb.connect(temporary, config=config).close()
        sync_file(temporary)
        if cut_short:
            if _cut_short(path):
                os.replace(temporary, path)
        else:
            try:
                os.link(temporary, path)
            except FileExistsError:
                pass  # another process made it meanwhile: that one is opened
        sync_directory(os.path.dirname(os.path.abspath(path)))
    finally:
        for left in (temporary, temporary + ".wal"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(left)


def _read_only(config):
    return any(str(key).lower() == "access_mode" and str(value).lower() == "read_only"
               for key, value in (config or {}).items())


def _cut_short(path):
    """False when ``path`` does not exist, True when it is a database file whose creation was cut short, None when
    it is something else (a whole file, a directory, a file of another program)."""
    try:
        size = os.path.getsize(path)
        if not os.path.isfile(path) or size >= _HEADERS_SIZE:
            return None
        with open(path, "rb") as handle:
            head = handle.read(12)
    except FileNotFoundError:
        return False
    except OSError:
        return None
    return True if size == 0 or head[8:12] == _MAGIC else None


# -- column changes made as a rebuild --------------------------------------------------------------------------------

_TABLE_SQL = ("SELECT t.sql, t.comment IS NOT NULL OR EXISTS (SELECT 1 FROM duckdb_columns() c WHERE c.table_oid = "
              "t.table_oid AND c.comment IS NOT NULL) OR EXISTS (SELECT 1 FROM duckdb_indexes() i WHERE i.table_oid = "
              "t.table_oid) OR EXISTS (SELECT 1 FROM duckdb_constraints() k WHERE k.constraint_type = 'FOREIGN KEY' "
              "AND k.database_name = t.database_name AND k.schema_name = t.schema_name AND lower(k.referenced_table) = "
              "lower(t.table_name)), coalesce(d.path, '') <> '' AND NOT d.readonly "
              "FROM duckdb_tables() t JOIN duckdb_databases() d USING (database_name) "
              "WHERE t.database_name = current_database() AND t.schema_name = current_schema() "
              "AND lower(t.table_name) = lower(?)")
_COLUMNS_SQL = ("SELECT column_name, data_type, column_default FROM duckdb_columns() WHERE database_name = "
                "current_database() AND schema_name = current_schema() AND lower(table_name) = lower(?) "
                "ORDER BY column_index")

_NOT_NULL_SQL = ("SELECT lower(column_name) FROM duckdb_columns() WHERE database_name = current_database() AND "
                 "schema_name = current_schema() AND lower(table_name) = lower(?) AND NOT is_nullable")


def change_columns(model, table, added=(), retyped=None, not_null=()):
    """Add columns (name, SQL type, default SQL or None), retype columns ({name: SQL type}) and make columns NOT NULL
    on ``table``, all in one transaction (the caller's when one is open): one ALTER TABLE each, or, where DuckDB
    could not replay those from its log, one rebuild."""
    from .loader import _in_transaction, _transaction

    con = model.con
    retyped = dict(retyped or {})
    if not_null:
        # A column that is NOT NULL already stays as it is: a model that opens its file again declares its required
        # members again, which must neither rebuild their tables nor write to a read-only database.
        run = getattr(con, "execute_catalog_neutral", None) or con.execute
        strict = {name for (name,) in run(_NOT_NULL_SQL, [table]).fetchall()}
        not_null = [column for column in not_null if str(column).lower() not in strict]
        if not added and not retyped and not not_null:
            return
    name = quote_identifier(table)
    statements = ["ALTER TABLE " + name + " ADD COLUMN " + quote_identifier(column) + " " + sql_type
                  + ("" if default is None else " DEFAULT " + default) + ";" for column, sql_type, default in added]
    statements += ["ALTER TABLE " + name + " ALTER COLUMN " + quote_identifier(column) + " SET DATA TYPE "
                   + sql_type + ";" for column, sql_type in retyped.items()]
    statements += ["ALTER TABLE " + name + " ALTER COLUMN " + quote_identifier(column) + " SET NOT NULL;"
                   for column in not_null]
    plan = _rebuild_plan(con, table, added, retyped, not_null)
    if plan is None and len(statements) == 1:
        con.execute(statements[0])
        return
    # DuckDB takes several changes of one table in a transaction and replays them from its log; a kill between two of
    # them must not leave half of them made.
    owned = not _in_transaction(model)
    try:
        with _transaction(model):
            if plan is None or not _rebuilt(model, table, *plan):
                for statement in statements:
                    con.execute(statement)
    except Overtaken:
        if not owned:
            raise
        # Another connection committed to the table while the rebuild set it aside: the transaction is rolled back,
        # and the plain statements keep such rows.
        with _transaction(model):
            for statement in statements:
                con.execute(statement)


class Overtaken(duckdb.TransactionException):
    """Another connection committed to a table while a rebuild set it aside; the transaction is aborted."""


def _rebuilt(model, table, definition, stored, unbound):
    """Make ``table`` again from ``definition`` with the rows of its ``stored`` columns, inside the open transaction;
    False, with the table as it was, when this transaction does not see the table as committed (its own writes, or
    another connection's commits since it began).

    The copy reads the transaction's snapshot. So the table set aside is sealed before the copy: its columns whose
    default or expression calls a function (``unbound``: DuckDB replays no change of a table that has some) lose it,
    and it gets a column, which makes it a new table for DuckDB: another connection's write to the old one is refused
    from then on, at once or at its commit. A commit of another connection that came before the seal shows as rows
    that differ from the transaction's: the transaction is aborted (``Overtaken``) rather than a commit lost."""
    con = model.con
    run = getattr(con, "execute_catalog_neutral", None) or con.execute
    name, aside = quote_identifier(table), quote_identifier(table + "__lumo_rebuild")
    columns = ", ".join(quote_identifier(c) for c in stored)
    # The committed rows are read first: a statement that fails in this transaction would abort it.
    committed = _committed_fingerprint(con, name, columns)
    if committed is None or committed != _fingerprint(run, name, columns):
        return False
    seen = committed
    con.execute("ALTER TABLE " + name + " RENAME TO " + aside + ";")
    for column, generated in unbound:
        con.execute("ALTER TABLE " + aside + (" DROP COLUMN " if generated else " ALTER COLUMN ")
                    + quote_identifier(column) + ("" if generated else " DROP DEFAULT") + ";")
    con.execute("ALTER TABLE " + aside + " ADD COLUMN " + quote_identifier("__lumo_sealed") + " BOOLEAN;")
    if seen != _committed_fingerprint(con, name, columns):
        # The transaction holds the table renamed and changed: no statement could give it back as it was in a form
        # DuckDB replays. DuckDB aborts a transaction whose statement fails.
        message = "another connection wrote to table " + table + " while its columns were changed"
        with contextlib.suppress(duckdb.Error):
            con.execute("SELECT error(" + sql_string_literal(message) + ")")
        raise Overtaken("Transaction conflict: " + message)
    con.execute(definition)
    con.execute("INSERT INTO " + name + " (" + columns + ") SELECT " + columns + " FROM " + aside + ";")
    con.execute("DROP TABLE " + aside + ";")
    return True


def _fingerprint(run, name, columns):
    """The count of the table's rows and a sum of their hashes: equal for the same rows in any order."""
    return tuple(run("SELECT count(*), sum(hash(" + columns + ")::HUGEINT) FROM " + name + ";").fetchone())


def _committed_fingerprint(con, name, columns):
    """``_fingerprint`` of the table as committed, read by a connection of its own; None when it cannot be read."""
    raw = getattr(con, "__dict__", {}).get("_con", con)
    try:
        with raw.cursor() as fresh:
            return _fingerprint(fresh.execute, name, columns)
    except duckdb.Error:
        return None


def _rebuild_plan(con, table, added, retyped, not_null):
    """(the table's definition with the changes, its stored columns, its columns whose default or expression calls a
    function, each with whether it is generated) when the changes must be made as a rebuild; None
    when plain ALTER TABLE statements serve (an in-memory or read-only database, no function default or generated
    column) or a rebuild would lose what hangs on the table."""
    run = getattr(con, "execute_catalog_neutral", None) or con.execute
    row = run(_TABLE_SQL, [table]).fetchone()
    if row is None or row[1] or not row[2]:
        return None
    live = run(_COLUMNS_SQL, [table]).fetchall()
    if not any(default is not None and "(" in default for _, _, default in live) or _has_views(run, table):
        return None
    parts = _definition_parts(row[0])
    if parts is None or len(parts[1]) < len(live):
        return None
    head, elements = parts
    if any(element.upper().startswith("CHECK") for element in elements[len(live):]):
        return None  # DuckDB binds a table's checks when it replays the seal, and no check can be dropped
    wanted = {str(c).lower(): t for c, t in retyped.items()}
    strict = {str(c).lower() for c in not_null}
    stored, unbound = [], []
    for i, (name, data_type, default) in enumerate(live):
        rest = _after_name_and_type(elements[i], name, data_type)
        if rest is None:
            return None
        if rest.startswith(" GENERATED ALWAYS AS"):
            unbound.append((name, True))
        else:
            stored.append(name)
            if _calls_function(default):
                unbound.append((name, False))
        sql_type = wanted.pop(name.lower(), data_type)
        if name.lower() in strict and not rest.endswith(" NOT NULL"):
            rest += " NOT NULL"
        elements[i] = quote_identifier(name) + " " + sql_type + rest
    if wanted or len(unbound) != 1:
        # DuckDB binds the table's defaults and generated expressions again as it replays the drop of each: the seal
        # replays only when one column calls a function.
        return None
    known = {name.lower() for name, _, _ in live}
    new = [quote_identifier(c) + " " + t + ("" if d is None else " DEFAULT " + d)
           + (" NOT NULL" if str(c).lower() in strict else "") for c, t, d in added if str(c).lower() not in known]
    elements[len(live):len(live)] = new
    return head + "(" + ", ".join(elements) + ");", stored, unbound


# A default DuckDB shows as a literal cast to the column's type binds no function.
_CAST_LITERAL_RE = re.compile(r"CAST\('(?:[^']|'')*' AS [A-Z][A-Z0-9_ ]*\)")


def _calls_function(default):
    """Whether a column's default, as DuckDB shows it, calls a function (which DuckDB binds again when it replays a
    change of the table)."""
    return default is not None and "(" in default and not _CAST_LITERAL_RE.fullmatch(default)


def _has_views(run, table):
    """Whether incremental views take the table's written rows: the copied rows would reach them as new ones."""
    try:
        return bool(run("SELECT lumo_fivm_views_for_table(?)", [table]).fetchone()[0])
    except duckdb.Error:
        return False


def _definition_parts(sql):
    """DuckDB's ``CREATE TABLE name(element, ...);`` as (``CREATE TABLE name``, [element, ...]); None for another
    shape."""
    if not sql or not sql.startswith("CREATE TABLE ") or not sql.endswith(");"):
        return None
    i, quote = len("CREATE TABLE "), None
    while i < len(sql):
        ch = sql[i]
        if quote:
            if ch == quote:
                quote = None
        elif ch == '"':
            quote = ch
        elif ch == "(":
            break
        i += 1
    head, body = sql[:i], sql[i + 1:-2]
    elements, depth, start, quote = [], 0, 0, None
    for j, ch in enumerate(body):
        if quote:
            if ch == quote:
                quote = None
        elif ch in "'\"":
            quote = ch
        elif ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth < 0:
                return None
        elif ch == "," and depth == 0:
            elements.append(body[start:j].strip())
            start = j + 1
    if quote or depth:
        return None
    elements.append(body[start:].strip())
    return head, elements


def _after_name_and_type(element, name, data_type):
    """What follows a column's name and type in its definition; None when the element is not that column's."""
    for written in (quote_identifier(name), name):
        if element.startswith(written + " " + data_type):
            rest = element[len(written) + 1 + len(data_type):]
            if not rest or rest[0] == " ":
                return rest
    return None


# -- a user's column change written as a rebuild ---------------------------------------------------------------------

# ALTER TABLE and the table's own name, unqualified: a qualified or otherwise shaped statement keeps the plain road.
_USER_ALTER_RE = re.compile(r'\s*ALTER\s+TABLE\s+(?:IF\s+EXISTS\s+)?("(?:[^"]|"")+"|[A-Za-z_][A-Za-z0-9_]*)\s+'
                            r'(?=[A-Za-z])', re.I)


class _NotRebuilt(Exception):
    """The rebuild gave way; its transaction is rolled back and the statement takes the plain road."""


def run_user_alter(raw, text):
    """Run a user's ``ALTER TABLE`` of a file-backed table whose one column with a function default makes the plain
    change unreplayable (see the top of this module) as a change DuckDB replays from its log; ``raw`` when it ran,
    None when the statement is left to the plain road (with nothing of it done).

    The commit of a plain change folds it into the file only when no other connection holds a transaction: while one
    does (a reader of the table is enough), DuckDB keeps the change in its log until a later checkpoint, and a kill
    meanwhile leaves a file plain DuckDB does not open. So, in one transaction, the function default is dropped (a
    change that replays, no other column calling a function), the user's statement runs on a table without one, and
    the table is made again with the default back, its rows copied, as ``_rebuilt`` does. Only statements that call
    no function and leave the default's column alone take this road; anything else keeps the plain one."""
    from .proxy_classify import statements

    parsed = statements(text) if isinstance(text, str) and "alter" in text.lower() else None
    if not parsed or len(parsed) != 1 or parsed[0].kind != "alter":
        return None
    statement = parsed[0].text
    match = _USER_ALTER_RE.match(statement)
    if match is None or "(" in statement or re.search(r"\bUSING\b", statement, re.I):
        return None
    name = match.group(1)
    name = name[1:-1].replace('""', '"') if name.startswith('"') else name
    if transaction_is_open(raw.execute):
        return None
    row = raw.execute(_TABLE_SQL, [name]).fetchone()
    if row is None or row[1] or not row[2]:
        return None
    live = raw.execute(_COLUMNS_SQL, [name]).fetchall()
    calling = [(column, default) for column, _, default in live if _calls_function(default)]
    parts = _definition_parts(row[0])
    if len(calling) != 1 or parts is None or len(parts[1]) < len(live) or _has_views(raw.execute, name) or any(
            element.upper().startswith("CHECK") or "GENERATED ALWAYS" in element.upper() for element in parts[1]):
        return None
    column, default = calling[0]
    rest = statement[match.end():]
    if re.search(r"(?<![A-Za-z0-9_$])" + re.escape(column) + r"(?![A-Za-z0-9_$])", rest, re.I):
        return None  # the statement changes the column the default belongs to
    table = quote_identifier(name)
    stored = ", ".join(quote_identifier(c) for c, _, _ in live)
    committed = _committed_fingerprint(raw, table, stored)
    if committed is None:
        return None
    raw.execute("BEGIN")
    try:
        try:
            if _fingerprint(raw.execute, table, stored) != committed:
                raise _NotRebuilt
            raw.execute("ALTER TABLE " + table + " ALTER COLUMN " + quote_identifier(column) + " DROP DEFAULT;")
        except duckdb.Error as exc:
            raise _NotRebuilt from exc
        raw.execute(statement)  # the user's own error ends the transaction and reaches the user
        try:
            definition, columns = _restored_definition(raw, name, column, default)
            aside = quote_identifier(name + "__lumo_rebuild")
            raw.execute("ALTER TABLE " + table + " RENAME TO " + aside + ";")
            # A new table for DuckDB from here: another connection's write to the old one is refused.
            raw.execute("ALTER TABLE " + aside + " ADD COLUMN " + quote_identifier("__lumo_sealed") + " BOOLEAN;")
            if _committed_fingerprint(raw, table, stored) != committed:
                raise _NotRebuilt  # another connection committed to the table meanwhile: the plain road keeps it
            raw.execute(definition)
            raw.execute("INSERT INTO " + table + " (" + columns + ") SELECT " + columns + " FROM " + aside + ";")
            raw.execute("DROP TABLE " + aside + ";")
        except duckdb.Error as exc:
            raise _NotRebuilt from exc
        raw.execute("COMMIT")
    except _NotRebuilt:
        with contextlib.suppress(duckdb.Error):
            raw.execute("ROLLBACK")
        return None
    except BaseException:
        with contextlib.suppress(duckdb.Error):
            raw.execute("ROLLBACK")
        raise
    return raw


def _restored_definition(raw, name, column, default):
    """The table's definition, as the open transaction changed it, with ``default`` back on ``column``, and its
    columns; ``_NotRebuilt`` when the change left it otherwise than a rebuild can take (renamed, the column gone, a
    function called)."""
    row = raw.execute(_TABLE_SQL, [name]).fetchone()
    live = raw.execute(_COLUMNS_SQL, [name]).fetchall()
    parts = None if row is None else _definition_parts(row[0])
    if parts is None or len(parts[1]) < len(live) or any(_calls_function(d) for _, _, d in live):
        raise _NotRebuilt
    head, elements = parts
    for i, (other, data_type, _) in enumerate(live):
        if other == column:
            rest = _after_name_and_type(elements[i], other, data_type)
            if rest is None or " DEFAULT " in rest.upper() + " ":
                raise _NotRebuilt
            elements[i] = quote_identifier(other) + " " + data_type + " DEFAULT " + default + rest
            return (head + "(" + ", ".join(elements) + ");",
                    ", ".join(quote_identifier(c) for c, _, _ in live))
    raise _NotRebuilt
