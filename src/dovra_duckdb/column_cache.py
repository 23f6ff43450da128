"""Live column names of tables, cached per raw DuckDB connection, and whether a table or view exists (asked afresh).

A model build asks, per property, whether a column exists and then adds it; answering from this cache (kept current
by the proxy from the statements it runs) takes those catalog reads out of the build. The statements the proxy sees
are not all there is (the raw connection, cursors and other connections change tables too): the cache holds only
while lumo's catalog change count, read without a statement, stands where it stood when the cache was filled, and is
emptied when it has moved. Owners are resolved through instance dictionaries only, so a lookup never goes through
the proxy's attribute forwarding (which would flush).
"""
import weakref
from .interrupts import reraise_interrupt

_CACHES: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()
# The catalog change count each connection's cache was confirmed at.
_MARKS: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()
_CACHE_ATTR = "_table_columns_cache"

# Bound parameter, never a spliced name: DuckDB re-parses a name inside PRAGMA table_info as a qualified name.
_COLUMNS_SQL = (
    "SELECT database_name, schema_name, column_name FROM duckdb_columns() "
    "WHERE lower(table_name) = lower(?) AND NOT internal ORDER BY column_index"
)


def _instance_dict(obj):
    try:
        return vars(obj) or {}
    except TypeError:
        return {}


def _resolve_connection(owner):
    con = _instance_dict(owner).get("con", owner)
    return _instance_dict(con).get("_con", con)


def _cache(owner):
    con = _resolve_connection(owner)
    if con is None:
        return {}
    try:
        cache = _CACHES.get(con)
        if cache is None:
            cache = {}
            _CACHES[con] = cache
    except TypeError:
        return {}
    try:
        if _instance_dict(owner).get(_CACHE_ATTR) is not cache:
            setattr(owner, _CACHE_ATTR, cache)
    except Exception:
        reraise_interrupt()
        pass
    return cache


_LIBRARY_COUNT: list = []  # the compiler's library_count, imported at first use (the compiler imports this module)


def _catalog_count(model, name="lumo_catalog_change_count"):
    if not _LIBRARY_COUNT:
        from .compiler.datalog_compiler import library_count

        _LIBRARY_COUNT.append(library_count)
    owner = _instance_dict(model).get("_model", model)
    try:
        return _LIBRARY_COUNT[0](owner, name)
    except Exception:
        reraise_interrupt()
        return None


def own_statement_begins(proxy):
    """Before the proxy runs a statement whose effect on the columns it applies to the cache itself: the counts to
    hand to ``own_statement_ended``, or None when the cache is not confirmed at the present count."""
    count = _catalog_count(proxy)
    if count is None:
        return None
    try:
        if _MARKS.get(_resolve_connection(proxy)) != count:
            return None
    except TypeError:
        return None
    return count, _catalog_count(proxy, "lumo_thread_catalog_change_count")


def own_statement_ended(proxy, token):
    """After that statement and its upkeep of the cache: when every move of the catalog count since
    ``own_statement_begins`` was made by this thread (the statement and its bookkeeping, under the statement lock),
    the cache holds at the new count and is not emptied at the next lookup."""
    if token is None:
        return
    count, mine = _catalog_count(proxy), _catalog_count(proxy, "lumo_thread_catalog_change_count")
    if count is None or mine is None or token[1] is None or count - token[0] != mine - token[1]:
        return
    con = _resolve_connection(proxy)
    try:
        if _MARKS.get(con) == token[0]:
            _MARKS[con] = count
    except TypeError:
        pass


def _confirmed_cache(model):
    """The connection's cache, emptied when a statement on any connection may have changed the catalog since it was
    last confirmed (the count is taken before anything is read into it)."""
    cache = _cache(model)
    count = _catalog_count(model)
    if count is None:
        return cache
    con = _resolve_connection(model)
    try:
        if _MARKS.get(con) != count:
            cache.clear()
            _MARKS[con] = count
    except TypeError:
        cache.clear()
    return cache


def get_columns(model, table_name):
    """The table's live column names in ordinal order, or None when it is absent or cannot be read."""
    if not table_name:
        return None
    cache = _confirmed_cache(model)
    key = table_name.lower()
    cached = cache.get(key)
    if cached is not None:
        return cached
    con = getattr(model, "con", None)
    run = getattr(con, "execute_catalog_neutral", None) or getattr(con, "execute", None)
    if run is None:
        return None
    # The connection looks columns up while it carries a write into the incremental views over the table: settling
    # the rules there would read those views before the write reaches them, and leave the rules marked current.
    deferring = getattr(model, "_deferring_evaluation", False)
    try:
        model._deferring_evaluation = True
    except Exception:
        reraise_interrupt()
        pass
    try:
        rows = run(_COLUMNS_SQL, [table_name]).fetchall()
    except Exception:
        reraise_interrupt()
        return None
    finally:
        try:
            model._deferring_evaluation = deferring
        except Exception:
            reraise_interrupt()
            pass
    if not rows:
        # A table about to be created must not be remembered as having no columns.
        return None
    groups = {}
    for db, schema, column in rows:
        groups.setdefault((db, schema), []).append(column)
    if len(groups) == 1:
        answer = next(iter(groups.values()))
    else:
        answer = _pick_owning_table(run, groups)
        if answer is None:
            return None
    cache[key] = answer
    return answer


def _pick_owning_table(run, groups):
    """The column list of the one table an unqualified name resolves to among same-named tables."""
    if ("temp", "main") in groups:
        return groups[("temp", "main")]  # the connection's temporary objects (frames among them) come first
    try:
        row = run("SELECT current_database(), current_schema()").fetchone()
    except Exception:
        reraise_interrupt()
        row = None
    if row:
        cur_db, cur_schema = row[0], row[1]
        if (cur_db, cur_schema) in groups:
            return groups[(cur_db, cur_schema)]
        same_schema = [cols for (db, schema), cols in groups.items() if schema == cur_schema]
        if len(same_schema) == 1:
            return same_schema[0]
    return groups[min(groups)]


def column_exists(model, table_name, column_name):
    """True when the table has a column of that name, compared without regard to case."""
    if not column_name:
        return False
    columns = get_columns(model, table_name)
    if not columns:
        return False
    wanted = column_name.lower()
    return any(c.lower() == wanted for c in columns)


def note_column_added(owner, table_name, column_name):
    """Apply an ADD COLUMN to a cached list; a table nobody asked about is left to its first real read."""
    if not table_name or not column_name:
        return
    columns = _cache(owner).get(table_name.lower())
    if columns is None:
        return
    wanted = column_name.lower()
    if not any(c.lower() == wanted for c in columns):
        columns.append(column_name)


def invalidate(owner, table_name):
    if not table_name:
        return
    _cache(owner).pop(table_name.lower(), None)


def invalidate_all(owner):
    _cache(owner).clear()


def relation_exists(model, name):
    """Whether the current schema already holds a table or view of that name (names compare without case)."""
    con = model.con
    run = getattr(con, "execute_catalog_neutral", None) or con.execute
    rows = run("SELECT 1 FROM information_schema.tables WHERE lower(table_name) = lower(?) "
               "AND table_schema = current_schema() AND table_catalog = current_database()", (name,)).fetchall()
    return len(rows) > 0
