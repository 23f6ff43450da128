"""Foreign-key facts and bridge pairs of a load, written one statement per column or bridge table.

A relationship fact stored in a foreign-key column sets that column on the rows of one key. Inside a load, a fact
whose key and value are plain values of the columns' own kinds (a Python int for an integer column, a text for a
text column; such values compare and assign in Python as they do in SQL, and can never make the statement fail)
waits in a queue of its column. The queue is written as one UPDATE ... FROM (the pairs, as two list parameters)
before any other statement of the load that could read or write that column, and at the end of the load. Within a
queue the last fact for a key wins, as it does when the facts are written one by one. Every other fact takes its
own statement, after the queue is written.

The bridge rows of relationship facts wait for one INSERT OR IGNORE per bridge table at the end of the load
(loader_entity.write_pending_bridge_rows); when both ends of every row of a table are plain values of their
columns' kinds (or, for an end stored as "<Concept>:<key>" text, an int or a text), the pairs travel as two list
parameters too (`bridge_pair_values`, `write_bridge_pairs`), else as the statement's text.

The graph cache hears of the queued edges after the commit, in one statement per relation and direction.
"""
from .loader import _current_load, _sync_edges
from .loader_helpers import as_python_scalar, quote_identifier

_INTEGER_RANGES = {
    "TINYINT": (-2 ** 7, 2 ** 7 - 1),
    "SMALLINT": (-2 ** 15, 2 ** 15 - 1),
    "INTEGER": (-2 ** 31, 2 ** 31 - 1),
    "BIGINT": (-2 ** 63, 2 ** 63 - 1),
    "HUGEINT": (-2 ** 127, 2 ** 127 - 1),
    "UTINYINT": (0, 2 ** 8 - 1),
    "USMALLINT": (0, 2 ** 16 - 1),
    "UINTEGER": (0, 2 ** 32 - 1),
    "UBIGINT": (0, 2 ** 64 - 1),
    "UHUGEINT": (0, 2 ** 128 - 1),
}


def _column_types(model, state, table):
    """{lower-cased column name: type} of a table, read once per load; None when the name is not one table."""
    types = state.column_types.get(table)
    if types is None and table not in state.column_types:
        rows = model.con.execute(
            "SELECT database_name, schema_name, lower(column_name), data_type FROM duckdb_columns() "
            "WHERE table_name = ?", (table,)).fetchall()
        if len({(r[0], r[1]) for r in rows}) == 1:
            types = {r[2]: r[3] for r in rows}
        state.column_types[table] = types
    return types


_BIGINT = _INTEGER_RANGES["BIGINT"]


def _plain(value, sql_type):
    """Whether a value is of its column's own kind: an int in range of an integer type (and of BIGINT, the type the
    values travel in), a str for text."""
    if sql_type == "VARCHAR":
        return type(value) is str
    bounds = _INTEGER_RANGES.get(sql_type)
    return (bounds is not None and type(value) is int and max(bounds[0], _BIGINT[0]) <= value
            <= min(bounds[1], _BIGINT[1]))


def _list_type(values):
    """The SQL list type that a list parameter of plain values travels as."""
    return "VARCHAR[]" if any(type(v) is str for v in values) else "BIGINT[]"


def list_pairs_sql(first, second, names):
    """(SQL of a subquery of the pairs (first[i], second[i]), its columns named `names`; its parameters).

    The pairs travel as two list parameters of plain values: statement text as long as the pairs would be slow to
    read."""
    return (f"(SELECT unnest(?::{_list_type(first)}) AS {names[0]}, unnest(?::{_list_type(second)}) AS {names[1]})",
            [list(first), list(second)])


def queue_fk_write(model, table, key_column, column, key, value, edges=()):
    """Queue `UPDATE table SET column = value WHERE key_column = key`; False (nothing queued) when it must run alone.

    `value` None writes NULL. `edges`: (table, key column, from text, to text) notices for the graph cache.
    """
    state = _current_load()
    if state is None:
        return False
    types = _column_types(model, state, table)
    key, value = as_python_scalar(key), as_python_scalar(value)
    if not types or str(key_column).lower() == str(column).lower():
        return False
    column_type, key_type = types.get(str(column).lower()), types.get(str(key_column).lower())
    if column_type is None or not _plain(key, key_type) or not (value is None or _plain(value, column_type)):
        return False
    queue = state.fk_writes.setdefault((table, key_column, column), {})
    # A later fact for the same key replaces the earlier one, as its UPDATE would.
    queue.pop(key, None)
    queue[key] = (value, column_type)
    for relation, edge_column, key_name, source, target in edges:
        state.fk_edges.setdefault((relation, edge_column, key_name), set()).add((source, target))
    return True


def flush_fk_writes(model, reads=None):
    """Write the queued foreign keys before another statement of the load runs.

    `reads` None: the statement may write anything, so every queue is written and the key counts read so far are
    forgotten. Else `reads` = [(table, columns), ...] names what a reading statement reads: the queues are written
    only when one of them is such a column (each queue is its own column, so their order among themselves does not
    matter).
    """
    state = _current_load()
    if state is None:
        return
    if reads is None:
        state.key_counts.clear()
    if not state.fk_writes:
        return
    if reads is not None:
        wanted = {(str(t), str(c).lower()) for t, columns in reads for c in columns}
        if not any((t, str(c).lower()) in wanted for t, _k, c in state.fk_writes):
            return
    for (table, key_column, column), queue in state.fk_writes.items():
        pairs, params = list_pairs_sql(queue, [value for value, _type in queue.values()], ("k", "v"))
        column_type = next(iter(queue.values()))[1]
        q_table = quote_identifier(table)
        model.con.execute(
            f"UPDATE {q_table} SET {quote_identifier(column)} = CAST(__fk.v AS {column_type}) FROM {pairs} AS __fk "
            f"WHERE {q_table}.{quote_identifier(key_column)} = __fk.k;", params)
    state.fk_writes.clear()


def send_fk_edges(model):
    """Hand the queued edge notices to the graph cache (after the commit, as every notice of a load)."""
    state = _current_load()
    if state is None:
        return
    for (relation, column, key_name), pairs in state.fk_edges.items():
        pairs = sorted(pairs)
        _send_edges(model, relation, column, key_name, [s for s, _t in pairs], [t for _s, t in pairs])
    state.fk_edges.clear()


def _send_edges(model, relation, column, key_name, sources, targets):
    """Tell the graph cache of the edges sources[i] -> targets[i] (texts) of one relation and direction."""
    pairs, params = list_pairs_sql(sources, targets, ("s", "t"))
    _sync_edges(model, f"SELECT lumo_add_edge(?, ?, ?, s, t) FROM {pairs} AS pairs;",
                (relation, column, key_name, *params))


_NOT_PLAIN = object()


def _bridge_end(types, column, value, qualified):
    """An end's value as it travels toward its bridge column, or _NOT_PLAIN when it must be written as SQL text."""
    value = as_python_scalar(value)
    if qualified:
        # The column holds "<Concept>:" and the key's text: an int and its text are stored alike.
        if type(value) is int and _BIGINT[0] <= value <= _BIGINT[1]:
            return str(value)
        return value if type(value) is str else _NOT_PLAIN
    return value if _plain(value, types.get(str(column).lower())) else _NOT_PLAIN


def bridge_pair_values(model, storage, src_name, tgt_name, src_value, tgt_value):
    """The plain values of the bridge row (src_value, tgt_value) of `storage`, a JoinTable, as they travel in list
    parameters, with the texts the graph cache is told and how the ends are stored; None when the row must be written
    as SQL text. `src_name` / `tgt_name`: the ends' concept names."""
    state = _current_load()
    types = _column_types(model, state, storage.table_name) if state is not None else None
    if not types:
        return None
    src_qualified = bool(getattr(storage, "source_qualified", False))
    tgt_qualified = bool(getattr(storage, "target_qualified", False))
    s = _bridge_end(types, storage.source_key, src_value, src_qualified)
    t = _bridge_end(types, storage.target_key, tgt_value, tgt_qualified)
    if s is _NOT_PLAIN or t is _NOT_PLAIN:
        return None
    ends = (src_name if src_qualified else None, tgt_name if tgt_qualified else None)
    return s, t, str(src_value), str(tgt_value), ends


def write_bridge_pairs(model, q_table, q_src, q_tgt, edge, rows):
    """Write a bridge table's queued rows as one INSERT OR IGNORE of list parameters, then tell the graph cache of
    their edges; False (nothing written) unless every row has plain values (bridge_pair_values), its ends stored
    alike."""
    from .relationship import bridge_endpoint_key_sql

    pairs = [row[4] if len(row) == 5 else None for row in rows]
    if edge is None or None in pairs or len({p[4] for p in pairs}) != 1:
        return False
    pairs = list(dict.fromkeys(pairs))
    ends = pairs[0][4]
    source, params = list_pairs_sql([p[0] for p in pairs], [p[1] for p in pairs], ("s", "t"))
    stored_s = bridge_endpoint_key_sql("__b.s", ends[0], ends[0] is not None)
    stored_t = bridge_endpoint_key_sql("__b.t", ends[1], ends[1] is not None)
    model.con.execute(f"INSERT OR IGNORE INTO {q_table} ({q_src}, {q_tgt}) SELECT {stored_s}, {stored_t} "
                      f"FROM {source} AS __b;", params)
    table, src_key, tgt_key = edge
    told_s, told_t = [p[2] for p in pairs], [p[3] for p in pairs]
    _send_edges(model, table, src_key, tgt_key, told_s, told_t)
    _send_edges(model, table, tgt_key, src_key, told_t, told_s)
    return True


def key_count(model, table, key_column, key, upcoming):
    """How many rows of `table` hold `key` in `key_column`; None when that is not known without a statement of its own.

    Counts are read for many keys at once: `upcoming()` gives the (table, key column, key) of the facts ahead in the
    load, and the first question about a table asks for all of those keys of it in one statement. The counts hold
    until the next statement that may write (see flush_fk_writes).
    """
    state = _current_load()
    if state is None:
        return None
    types = _column_types(model, state, table)
    key = as_python_scalar(key)
    if not types or not _plain(key, types.get(str(key_column).lower())):
        return None
    counts = state.key_counts.get((table, key_column))
    if counts is None or key not in counts:
        key_type = types[str(key_column).lower()]
        wanted = {key}
        wanted.update(k for t, c, k in upcoming() if t == table and c == key_column and _plain(k, key_type))
        wanted = list(wanted)
        q_key = quote_identifier(key_column)
        found = model.con.execute(
            f"SELECT __k.k, count(__t.{q_key}) FROM (SELECT unnest(?::{_list_type(wanted)}) AS k) AS __k LEFT JOIN "
            f"{quote_identifier(table)} AS __t ON __t.{q_key} = __k.k GROUP BY __k.k", [wanted]).fetchall()
        counts = state.key_counts.setdefault((table, key_column), {})
        counts.update((k, n) for k, n in found)
    return counts.get(key)
