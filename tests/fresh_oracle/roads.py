"""Write roads of the interleaving tester beyond those of test_fresh_roads: names quoted, cased and qualified, a
Parquet file, a frame inserted by a select, INSERT ... BY NAME, a write under a WITH clause or EXPLAIN ANALYZE, the
connection's begin()/commit()/rollback() methods, a CHECKPOINT after the write, a table renamed away and back, a
column of the view's table renamed or dropped, a twin database attached with tables of the same names, cursors
writing from two threads at once, a temporary table made in one statement under a table's name, a statement prepared
with a parameter, comments around several statements in one string, a write or a TRUNCATE rolled back, a column added
to the written table and dropped, the table dropped and made again under its name, INSERT ... ON CONFLICT DO NOTHING
(or OR IGNORE) over a held key, a column of the written table renamed and back, several cursors with one holding a
transaction, a write from another thread while the model reads, keys from a sequence (by nextval() or a column's
default), the table made again with a generated column, a second database file attached and current while the write
reaches our table by its full name, and a cursor's executemany or appender. Each takes (subject, write, random) as the
roads there do."""
import re
import threading

import duckdb
import pandas as pd

from test_fresh_roads import EDGE, KEYS, Write

# What the rules and the incremental views say while the reader's names lead to a table elsewhere.
ELSEWHERE = "its search path or USE changed"


def _columns(con, table):
    return [c[0] for c in con.execute(f"SELECT * FROM {table} LIMIT 0").description]


def _values(w):
    return w.sql().split(" VALUES ", 1)[1]


def _named(s, w, rnd):
    """The table named with quotes, other letter cases, its schema or its database."""
    db = s.raw.execute("SELECT current_database()").fetchone()[0]
    name = rnd.choice([f'"{w.table}"', f'main."{w.table}"', f'"main".{w.table}', f'{db}.main.{w.table}',
                       f'"{db}"."main"."{w.table}"', w.table.upper(), f'MAIN."{w.table.title()}"'])
    s.m.con.execute(w.sql(name))


def _parquet(s, w, rnd):
    if w.kind != "insert":
        return s.m.con.execute(w.sql())
    path = s.tmp / "rows.parquet"
    pd.DataFrame(w.rows, columns=_columns(s.raw, w.table)).astype(object).to_parquet(path, index=False)
    s.m.con.execute(f"COPY {w.table} FROM '{path}' (FORMAT parquet)")


def _frame_select(s, w, rnd):
    """The rows in a frame registered under a name of its own, inserted by a select over it."""
    if w.kind != "insert":
        return s.m.con.execute(w.sql())
    con = rnd.choice([s.m.con, s.raw])
    con.register("lumo_rows", pd.DataFrame(w.rows, columns=_columns(s.raw, w.table)))
    try:
        con.execute(f"INSERT INTO {w.table} SELECT * FROM lumo_rows")
    finally:
        con.unregister("lumo_rows")


def _by_name(s, w, rnd):
    """INSERT ... BY NAME, the select naming the columns in reverse order."""
    if w.kind != "insert":
        return s.m.con.execute(w.sql())
    cols = _columns(s.raw, w.table)
    s.m.con.execute(f"INSERT INTO {w.table} BY NAME SELECT " + ", ".join(f"c{k} AS {c}" for k, c in
                                                                          reversed(list(enumerate(cols)))) +
                    f" FROM (VALUES {_values(w)}) AS v(" + ", ".join(f"c{k}" for k in range(len(cols))) + ")")


def _with_clause(s, w, rnd):
    if w.kind != "insert":
        return s.m.con.execute(f"WITH lumo_one AS (SELECT 1 AS one) " + w.sql())
    s.m.con.execute(f"WITH lumo_new AS (SELECT * FROM (VALUES {_values(w)})) INSERT INTO {w.table} "
                    "SELECT * FROM lumo_new")


def _methods(commit):
    """The write between the connection's begin() and commit() (or rollback()) methods."""
    def road(s, w, rnd):
        con = rnd.choice([s.m.con, s.raw])
        con.begin()
        con.execute(w.sql())
        s.check("inside begin()")
        con.commit() if commit else con.rollback()
    return road


def _checkpoint(s, w, rnd):
    """The write, then a CHECKPOINT (which DuckDB refuses while another connection's write transaction is open)."""
    s.m.con.execute(w.sql())
    try:
        rnd.choice([s.m.con, s.raw]).execute("CHECKPOINT")
    except duckdb.TransactionException as exc:
        if "other write transactions" not in str(exc):
            raise


def _renamed(s, w, rnd):
    """The table renamed away, written under its other name (read meanwhile), and renamed back."""
    con = rnd.choice([s.m.con, s.raw])
    con.execute(f"ALTER TABLE {w.table} RENAME TO lumo_away")
    try:
        con.execute(w.sql("lumo_away"))
    finally:
        con.execute(f"ALTER TABLE lumo_away RENAME TO {w.table}")


def _column_changed(s, w, rnd):
    """A column of the view's plain table renamed, or dropped (one a road added, else one added and dropped), then
    the write."""
    con = rnd.choice([s.m.con, s.raw, s.m.con.cursor()])
    extra = [c for c in _columns(s.raw, "city") if c not in ("cid", "name")]
    if extra and rnd.random() < 0.5:
        con.execute(f"ALTER TABLE city RENAME COLUMN {extra[-1]} TO extra_r{rnd.randrange(1000)}")
    elif extra:
        con.execute(f"ALTER TABLE city DROP COLUMN {extra[-1]}")
    else:
        con.execute("ALTER TABLE city ADD COLUMN lumo_gone INTEGER")
        s.check("with a column added")
        con.execute("ALTER TABLE city DROP COLUMN lumo_gone")
    width = len(_columns(s.raw, w.table))
    if w.kind == "insert":
        w = Write(w.table, "insert", [tuple(r[:width]) + (None,) * (width - len(r)) for r in w.rows])
    s.m.con.execute(w.sql())


def _twin(s, w, rnd):
    """A database attached beside ours with tables of the same names, written through its name (and, after USE, by
    the bare names) while our tables take the write by their full names; read while both are attached."""
    con = s.m.con
    db = s.raw.execute("SELECT current_database()").fetchone()[0]
    where = rnd.choice([":memory:", str(s.tmp / f"twin{rnd.randrange(10 ** 6)}.duckdb")])
    con.execute(f"ATTACH '{where}' AS lumo_twin")
    try:
        for table in ("node", "rel_node_edge_node", "link", "person", "city"):
            con.execute(f"CREATE TABLE lumo_twin.main.{table} AS SELECT * FROM {db}.main.{table}")
        con.execute(f"USE lumo_twin")
        try:
            # (a NULL for each column of node past its score: a member's column may have been added)
            more = ", NULL" * (len(_columns(s.raw, "node")) - 2)
            con.execute(rnd.choice(["DELETE FROM node", "DELETE FROM link", "DELETE FROM rel_node_edge_node",
                                    "UPDATE city SET name = 'twin'", f"INSERT INTO node VALUES (1000, -3.0{more})"]))
        finally:
            con.execute(f"USE {db}")
        con.execute(w.sql(f"{db}.main.{w.table}"))
        con.execute("UPDATE lumo_twin.main.link SET dst_id = 1")
        s.check("beside the twin")
    finally:
        con.execute(f"USE {db}")
        con.execute("DETACH lumo_twin")


def _search_path(s, w, rnd):
    """A schema holding the table with the write applied, found first through the search path (or USE) of the model's
    connection or the raw one, read meanwhile; then the names lead back and the schema is dropped."""
    con = rnd.choice([s.m.con, s.raw])
    db = s.raw.execute("SELECT current_database()").fetchone()[0]
    con.execute("CREATE SCHEMA lumo_elsewhere")
    try:
        con.execute(f"CREATE TABLE lumo_elsewhere.{w.table} AS SELECT * FROM main.{w.table}")
        con.execute(w.sql(f"lumo_elsewhere.{w.table}"))
        con.execute(rnd.choice(["SET search_path = 'lumo_elsewhere,main'", "USE lumo_elsewhere"]))
        try:
            s.check("with the names leading elsewhere", refusal=ELSEWHERE)
        finally:
            con.execute("RESET search_path")
            con.execute(f"USE {db}.main")
    finally:
        # The table goes before its schema: on DuckDB 1.5.6 a DROP SCHEMA ... CASCADE of a table made by a select,
        # in a transaction that deleted a key of a table with a primary key and adds it again, makes the COMMIT
        # fail and its undo abort the process (duplicate key in the index).
        con.execute(f"DROP TABLE IF EXISTS lumo_elsewhere.{w.table}")
        con.execute("DROP SCHEMA lumo_elsewhere CASCADE")


def _shadow_made_whole(s, w, rnd):
    """A temporary table of the table's name made in one statement with the write applied (its rows staged in a
    temporary table of another name), so that nothing writes to it; read in place of the table, then dropped."""
    con = rnd.choice([s.m.con, s.raw])
    s.raw.execute(f"CREATE TEMP TABLE lumo_keep AS SELECT * FROM main.{w.table}")
    s.raw.execute(w.sql("lumo_keep"))
    con.execute(f"CREATE TEMP TABLE {w.table} AS SELECT * FROM lumo_keep")
    s.raw.execute("DROP TABLE lumo_keep")
    s.check("with the temporary table made whole", refusal="reads stored tables only")
    con.execute(f"DROP TABLE temp.{w.table}")


def _threads(s, w, rnd):
    """The rows split between two cursors writing from two threads at once (another write by one of them)."""
    failed = []

    def deliver(cur, text):
        try:
            cur.execute(text)
        except duckdb.Error as exc:  # noqa: PERF203
            failed.append(exc)
        finally:
            cur.close()
    parts = [w.sql(), "SELECT count(*) FROM node"] if w.kind != "insert" or len(w.rows) < 2 else [
        Write(w.table, "insert", w.rows[::2]).sql(), Write(w.table, "insert", w.rows[1::2]).sql()]
    threads = [threading.Thread(target=deliver, args=(rnd.choice([s.m.con, s.raw]).cursor(), text)) for text in parts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failed:
        raise failed[0]



def _solved(s, w, rnd):
    """Every node's score set by the solver's write-back: the sum of scores within bounds, maximised or
    minimised, by a problem made now or by one kept from an earlier solve of the same bounds (solved again over the
    nodes as they are now). Its solved values are every node's bound."""
    from dovra_duckdb import sum as dsum
    from dovra_duckdb.reasoners.prescriptive import Problem

    Node = s.world.Node
    lower, upper, most = rnd.choice([0, 1]), rnd.choice([2, 3]), rnd.random() < 0.5
    kept = s.__dict__.setdefault("problems", {})
    p = kept.get((lower, upper, most)) if rnd.random() < 0.7 else None
    if p is None:
        p = kept[(lower, upper, most)] = Problem(s.m)
        p.solve_for(Node.score, lower=lower, upper=upper)
        (p.maximize if most else p.minimize)(dsum(Node.score))
    scores = [v for (v,) in s.raw.execute("SELECT score FROM node").fetchall()]
    try:
        p.solve()
    except ValueError as exc:  # it refuses to solve over no nodes, or while the model's requirement is violated
        refused = ("0 variable instances" in str(exc) and not scores or
                   "Requirement 'non_negative' violated" in str(exc) and "requirement" in s.world.feats and
                   any(v is not None and v < 0 for v in scores))
        if not refused:
            raise
        return
    nodes = sorted(str(k) for (k,) in s.raw.execute("SELECT id FROM node").fetchall())
    got = sorted(dict(p.variables[0].solved_values).items())
    want = [(k, float(upper if most else lower)) for k in nodes]
    if got != want:
        s.bad.append((s.label(), "solved again", "solver values", "-", got, want))


def _prepared_condition(s, w, rnd):
    """The write with a parameter that its rows or its condition read: prepared and executed with the value written
    out, or run with the value handed over beside its text."""
    con = rnd.choice([s.m.con, s.raw])
    if w.kind == "insert":
        text = f"INSERT INTO {w.table} SELECT * FROM (VALUES {_values(w)}) WHERE $1"
    else:
        head, condition = w.sql().split(" WHERE ", 1)
        text = f"{head} WHERE $1 AND ({condition})"
    if rnd.random() < 0.5:
        return con.execute(text.replace("$1", "?"), [True])
    con.execute("PREPARE lumo_w AS " + text)
    try:
        con.execute("EXECUTE lumo_w(true)")
    finally:
        con.execute("DEALLOCATE lumo_w")


def _commented_statements(s, w, rnd):
    """The write among other statements in one string, with comments before, inside and after it."""
    rnd.choice([s.m.con, s.raw]).execute("-- first a question\n/* then; the write */ SELECT 42;\n" + w.sql() +
                                         " /* done; */ ; SELECT 'a -- b'; -- the end")


def _written_and_rolled_back(s, w, rnd):
    """The write between BEGIN and ROLLBACK in one string: nothing changes."""
    rnd.choice([s.m.con, s.raw]).execute("BEGIN TRANSACTION; " + w.sql() + "; ROLLBACK")


def _truncated_and_rolled_back(s, w, rnd):
    """The table truncated in a transaction (read while empty) that is rolled back, then the write."""
    con = rnd.choice([s.m.con, s.raw])
    con.execute("BEGIN")
    try:
        con.execute(f"TRUNCATE {w.table}")
        s.check("with the table truncated")
    finally:
        con.execute("ROLLBACK")
    s.m.con.execute(w.sql())


def _column_added_and_dropped(s, w, rnd):
    """A column added to the written table (read with it), the write with a value for it, and the column dropped."""
    con = rnd.choice([s.m.con, s.raw, s.m.con.cursor()])
    con.execute(f"ALTER TABLE {w.table} ADD COLUMN lumo_more INTEGER DEFAULT 7")
    s.check("with a column added to the written table")
    if w.kind == "insert":
        w = Write(w.table, "insert", [tuple(r) + (8,) for r in w.rows])
    rnd.choice([s.m.con, con]).execute(w.sql())
    con.execute(f"ALTER TABLE {w.table} DROP COLUMN lumo_more")


def _made_again(in_transaction):
    """The table dropped and made again under its name by its own definition, holding its rows with the write
    applied (``in_transaction``: inside a transaction, read there, and rolled back)."""
    def road(s, w, rnd):
        con = rnd.choice([s.m.con, s.raw])
        db = s.raw.execute("SELECT current_database()").fetchone()[0]
        definition = s.raw.execute("SELECT sql FROM duckdb_tables() WHERE database_name = ? AND schema_name = "
                                   "'main' AND table_name = ?", [db, w.table]).fetchone()[0]
        if in_transaction:
            con.execute("BEGIN")
        con.execute(f"CREATE TEMP TABLE lumo_keep AS SELECT * FROM main.{w.table}")
        con.execute(w.sql("lumo_keep"))
        con.execute(f"DROP TABLE main.{w.table}")
        con.execute(definition)
        con.execute(f"INSERT INTO main.{w.table} SELECT * FROM lumo_keep")
        con.execute("DROP TABLE lumo_keep")
        if in_transaction:
            s.check("with the table made again in the transaction")
            con.execute("ROLLBACK")
    return road


# A value other than the one held, for a column that is not part of a table's key.
OTHER_VALUE = {"node": ("score", 9.0), "link": ("dst_id", 1), EDGE: ("w", 9.0), "staff": ("boss_id", 1),
               "person": ("city", 1), "city": ("name", "x")}
# The columns that name a row of a table without a key of its own (its rows may share them).
NAMING = dict(KEYS, person=("id",), city=("cid",))


def _do_nothing(s, w, rnd):
    """INSERT ... ON CONFLICT DO NOTHING (or INSERT OR IGNORE), a held key with another value among the new rows: that
    row stays as it was."""
    if w.kind != "insert" or w.table not in KEYS:
        return s.m.con.execute(w.sql())
    rows = list(w.rows)
    held = s.raw.execute(f"SELECT * FROM {w.table} ORDER BY ALL").fetchall()
    if held:
        row = list(rnd.choice(held))
        column, value = OTHER_VALUE[w.table]
        row[_columns(s.raw, w.table).index(column)] = value
        rows.insert(rnd.randrange(len(rows) + 1), tuple(row))
    text = Write(w.table, "insert", rows).sql()
    text = rnd.choice([text + " ON CONFLICT DO NOTHING", text + f" ON CONFLICT ({', '.join(KEYS[w.table])}) DO "
                       "NOTHING", text.replace("INSERT INTO", "INSERT OR IGNORE INTO", 1)])
    rnd.choice([s.m.con, s.raw]).execute(text)


def _column_renamed_and_back(s, w, rnd):
    """A column of the written table renamed, the write made under the new name, and the column renamed back, with
    no read between (on the raw connection: a statement of the model's connection settles the rules first, which
    cannot read the table meanwhile)."""
    con = s.raw
    column = rnd.choice(_columns(s.raw, w.table))
    con.execute(f'ALTER TABLE {w.table} RENAME COLUMN "{column}" TO lumo_renamed')
    try:
        con.execute(w.sql() if w.kind == "insert" else re.sub(rf"\b{column}\b", "lumo_renamed", w.sql()))
    finally:
        con.execute(f'ALTER TABLE {w.table} RENAME COLUMN lumo_renamed TO "{column}"')


def _other_table_write(s, table, rnd):
    """A write of the committed rows that touches no table but ``table``'s others."""
    for _ in range(20):
        other = _pick(s.raw, rnd)
        if other.table != table:
            return other
    return Write("person" if table == "city" else "city", "insert",
                 [(rnd.randrange(6), rnd.randrange(4))] if table == "city" else [(rnd.randrange(4), "bern")])


def _pick(con, rnd):
    from test_fresh_roads import pick_write

    w = pick_write(con, rnd)
    if w.kind == "insert":  # a NULL for each column a road added
        n = len(_columns(con, w.table))
        w.rows = [tuple(r) + (None,) * (n - len(r)) for r in w.rows]
    return w


def _cursors(commit):
    """Several cursors at once: one holds a transaction with the write in it, another commits a write of another
    table meanwhile, and the model reads beside both; then the first commits (or rolls back)."""
    def road(s, w, rnd):
        holder = rnd.choice([s.m.con, s.raw]).cursor()
        other = rnd.choice([s.m.con, s.raw]).cursor()
        try:
            holder.execute("BEGIN")
            holder.execute(w.sql())
            other.execute(_other_table_write(s, w.table, rnd).sql())
            s.check("beside a cursor's open transaction")
            try:
                holder.execute("COMMIT" if commit else "ROLLBACK")
            except duckdb.TransactionException as exc:  # a row the model's rules rewrote meanwhile
                if "conflict" not in str(exc).lower():
                    raise
                holder.execute("ROLLBACK")
        finally:
            holder.close()
            other.close()
    return road


def _thread_beside_read(s, w, rnd):
    """The write from another thread, through a cursor, while the model reads (what that read gives depends on the
    moment); read again once the thread is done."""
    cur = rnd.choice([s.m.con, s.raw]).cursor()
    failed = []

    def deliver():
        try:
            cur.execute(w.sql())
        except duckdb.Error as exc:
            failed.append(exc)
    thread = threading.Thread(target=deliver)
    thread.start()
    try:
        for ask in s.asks():
            try:
                s.world.read(*ask)
            except ValueError as exc:  # the requirement's refusal, before or after the write
                if "Requirement 'non_negative' violated" not in str(exc):
                    raise
    finally:
        thread.join()
        cur.close()
    if failed:
        raise failed[0]
    s.check("after a write from another thread during a read")


def _sequence(s, w, rnd):
    """The keys of new nodes or links drawn from a sequence, by nextval() in the statement or by the key column's
    default; the default and the sequence go again after the write."""
    if w.kind != "insert" or w.table not in ("node", "link"):
        return s.m.con.execute(w.sql())
    con = rnd.choice([s.m.con, s.raw])
    start = s.raw.execute(f"SELECT coalesce(max(id), 0) + 1 FROM {w.table}").fetchone()[0]
    name = f"lumo_keys{rnd.randrange(10 ** 6)}"  # a name of its own: another transaction may hold the last one's
    con.execute(f"CREATE SEQUENCE {name} START {start}")
    rest = [", ".join(map(_literal, r[1:])) for r in w.rows]
    if rnd.random() < 0.5:
        con.execute(f"INSERT INTO {w.table} VALUES " + ", ".join(f"(nextval('{name}'), {r})" for r in rest))
    else:
        columns = _columns(s.raw, w.table)
        con.execute(f"ALTER TABLE {w.table} ALTER COLUMN id SET DEFAULT nextval('{name}')")
        rnd.choice([s.m.con, con]).execute(f"INSERT INTO {w.table} ({', '.join(columns[1:])}) VALUES " +
                                           ", ".join(f"({r})" for r in rest))
        con.execute(f"ALTER TABLE {w.table} ALTER COLUMN id DROP DEFAULT")
    con.execute(f"DROP SEQUENCE {name}")


def _literal(v):
    return "NULL" if v is None else repr(v)


def _made_with(s, table, definition, columns, con):
    """``table`` dropped and made again by ``definition``, holding the rows of ``columns`` it held."""
    con.execute(f"CREATE TEMP TABLE lumo_keep AS SELECT {', '.join(columns)} FROM main.{table}")
    con.execute(f"DROP TABLE main.{table}")
    con.execute(definition)
    con.execute(f"INSERT INTO main.{table} ({', '.join(columns)}) SELECT * FROM lumo_keep")
    con.execute("DROP TABLE lumo_keep")


def _generated_column(s, w, rnd):
    """The written table made again with a generated column beside its own, written by naming its columns, read so,
    and made again as it was."""
    con = rnd.choice([s.m.con, s.raw])
    db = s.raw.execute("SELECT current_database()").fetchone()[0]
    definition = s.raw.execute("SELECT sql FROM duckdb_tables() WHERE database_name = ? AND schema_name = 'main' "
                               "AND table_name = ?", [db, w.table]).fetchone()[0]
    columns = _columns(s.raw, w.table)
    body = definition.rstrip().rstrip(";").rstrip()
    _made_with(s, w.table, body[:-1] + f", lumo_gen AS ({columns[0]} IS NULL))", columns, con)
    if w.kind == "insert":
        text = f"INSERT INTO {w.table} ({', '.join(columns)}) VALUES " + _values(w)
    else:
        text = w.sql()
    rnd.choice([s.m.con, s.raw, con]).execute(text)
    s.check("with a generated column")
    _made_with(s, w.table, definition, columns, con)


def _second_file(s, w, rnd):
    """A second database file attached and made the current one, while the write reaches our table by its full name
    (or rows staged in that file are inserted into ours from there); read with it attached, then detached."""
    con = rnd.choice([s.m.con, s.raw])
    db = s.raw.execute("SELECT current_database()").fetchone()[0]
    con.execute(f"ATTACH '{s.tmp / 'second.duckdb'}' AS lumo_file")
    try:
        con.execute("USE lumo_file")
        try:
            if w.kind == "insert" and rnd.random() < 0.5:
                con.execute(f"CREATE OR REPLACE TABLE stage AS SELECT * FROM (VALUES {_values(w)})")
                con.execute(f"INSERT INTO {db}.main.{w.table} SELECT * FROM lumo_file.main.stage")
            else:
                con.execute(w.sql(f"{db}.main.{w.table}"))
        finally:
            con.execute(f"USE {db}")
        s.check("with a second file attached")
    finally:
        con.execute("DETACH lumo_file")


def _cursor_rows(s, w, rnd):
    """The rows by executemany, or the appender, of a cursor of the model's connection or of the raw one."""
    if w.kind != "insert":
        return s.m.con.execute(w.sql())
    cur = rnd.choice([s.m.con, s.raw]).cursor()
    try:
        if rnd.random() < 0.5:
            cur.executemany(f"INSERT INTO {w.table} VALUES (" + ", ".join("?" for _ in w.rows[0]) + ")",
                            [list(r) for r in w.rows])
        else:
            cur.append(w.table, pd.DataFrame(w.rows, columns=_columns(s.raw, w.table)))
    finally:
        cur.close()


def _commented_on(s, w, rnd):
    """A comment set on the written table or on one of its columns (a change of the catalog that moves no row), then
    the write."""
    # A cursor only while the model's connection holds no transaction: beside one that wrote the table, DuckDB
    # refuses the comment (a write-write conflict on the table's catalog entry), as it should.
    cons = [s.m.con, s.raw] if _holds_transaction(s.raw) else [s.m.con, s.raw, s.m.con.cursor()]
    con = rnd.choice(cons)
    try:
        target = rnd.choice([f"TABLE {w.table}", f"COLUMN {w.table}.{_columns(s.raw, w.table)[-1]}"])
        con.execute(f"COMMENT ON {target} IS 'note {rnd.randrange(100)}'")
        rnd.choice([s.m.con, con]).execute(w.sql())
    finally:
        if con is not s.m.con and con is not s.raw:
            con.close()


def _appended_in_disguise(how):
    """An insert whose commit looks like rows appended and nothing else, but is not only that: the new rows first
    written with another value and updated to their own in the same transaction ("updated"); a held row deleted and
    written again beside them ("rewritten"), or changed and changed back ("changed back"), in the same transaction
    or in commits of their own, and read between; the transaction is the model's own when it holds one."""
    def road(s, w, rnd):
        if w.kind != "insert" or w.table not in OTHER_VALUE:
            return s.m.con.execute(w.sql())
        con = rnd.choice([s.m.con, s.raw])
        column, value = OTHER_VALUE[w.table]
        keys = NAMING[w.table]
        columns = _columns(s.raw, w.table)
        at = columns.index(column)
        where = lambda row: " AND ".join(f"{k} = {_literal(row[columns.index(k)])}" for k in keys)  # noqa: E731
        held = s.raw.execute(f"SELECT * FROM {w.table} ORDER BY ALL LIMIT 5").fetchall()
        one = rnd.random() < 0.7
        opened = one and not _holds_transaction(con)
        if opened:
            con.execute("BEGIN")
        try:
            if how == "updated":
                con.execute(Write(w.table, "insert", [r[:at] + (value,) + r[at + 1:] for r in w.rows]).sql())
                for row in w.rows:
                    con.execute(f"UPDATE {w.table} SET {column} = {_literal(row[at])} WHERE {where(row)}")
            elif held:
                row = rnd.choice(held)
                if how == "rewritten":
                    con.execute(f"DELETE FROM {w.table} WHERE {where(row)}")
                else:
                    con.execute(f"UPDATE {w.table} SET {column} = {_literal(value)} WHERE {where(row)}")
                s.check(f"a held row {how} in part")
                con.execute(Write(w.table, "insert", [row]).sql() if how == "rewritten" else
                            f"UPDATE {w.table} SET {column} = {_literal(row[at])} WHERE {where(row)}")
            if how != "updated":
                con.execute(w.sql())
        except BaseException:
            if opened:
                con.execute("ROLLBACK")
            raise
        if opened:
            con.execute("COMMIT")
    return road


def _holds_transaction(con):
    """Whether ``con`` holds an open transaction: its id stays put from one statement to the next."""
    return con.execute("SELECT txid_current()").fetchone()[0] == con.execute("SELECT txid_current()").fetchone()[0]


def _aborted_and_again(s, w, rnd):
    """The write in a transaction (read there) that a failing statement aborts, rolled back by statement or method;
    then the write again outside it (on a cursor of the model's connection, read by the model's beside it)."""
    con = rnd.choice([s.m.con, s.raw, s.m.con.cursor()])
    con.execute("BEGIN")
    try:
        con.execute(w.sql())
        s.check("before the transaction is aborted")
        try:
            con.execute(rnd.choice(["SELECT * FROM lumo_no_such_table", "SELECT (SELECT 1) / CAST(chr(120) AS INTEGER)",
                                    f"INSERT INTO {w.table} SELECT * FROM {w.table}"]))
        except duckdb.Error:
            pass
    finally:
        con.rollback() if rnd.random() < 0.5 else con.execute("ROLLBACK")
    s.m.con.execute(w.sql())


def _cursor_reads_own_write(s, w, rnd):
    """A cursor of the model's connection writes in its own transaction and reads what the rules derive there (it
    is refused, or answers over the rows it sees), then commits (or rolls back) and reads again."""
    from .oracle import Expected, base_rows
    from .world import SQL_ANSWERS

    cur = s.m.con.cursor()
    asks = [a for a in s.world.answers() if a in SQL_ANSWERS or a.startswith("query ")]
    try:
        cur.begin() if rnd.random() < 0.3 else cur.execute("BEGIN")
        cur.execute(w.sql())
        for when in ("in its transaction", "after it ends"):
            if when == "after it ends":
                try:
                    cur.execute(rnd.choice(["COMMIT", "ROLLBACK"]))
                except duckdb.TransactionException as exc:  # a row another connection changed meanwhile
                    if "conflict" not in str(exc).lower():
                        raise
                    cur.execute("ROLLBACK")
            answer = rnd.choice(asks)
            try:
                got = s.world._read_sql(cur, answer)
            except duckdb.Error as exc:
                got = "error: " + str(exc).splitlines()[0]
            if isinstance(got, str) and "this cursor's transaction wrote" in got and when == "in its transaction":
                continue
            expected = Expected(s.world.shape, base_rows(cur))
            if expected.unsettled(answer, "cursor"):
                continue
            want = expected.answer(answer, "cursor")
            if got != want:
                s.bad.append((s.label(), f"cursor read {when}", answer, "cursor", got, want))
    finally:
        cur.close()


def _cursor_statements(s, w, rnd):
    """The write by a cursor of the model's connection: prepared and executed, or after a TRUNCATE that refills the
    table, in the cursor's own transaction (committed) or not."""
    cur = s.m.con.cursor()
    try:
        held = rnd.random() < 0.5
        if held:
            cur.execute("BEGIN")
        if rnd.random() < 0.5:
            cur.execute("PREPARE lumo_c AS " + w.sql())
            cur.execute("EXECUTE lumo_c")
            cur.execute("DEALLOCATE lumo_c")
        else:
            cur.execute(f"CREATE TEMP TABLE lumo_aside AS SELECT * FROM main.{w.table}")
            cur.execute(f"TRUNCATE main.{w.table}")
            cur.execute(f"INSERT INTO main.{w.table} SELECT * FROM lumo_aside")
            cur.execute("DROP TABLE lumo_aside")
            cur.execute(w.sql())
        if held:
            cur.execute("COMMIT")
    finally:
        cur.close()


def _derived_copied(s, w, rnd):
    """The write, then what the rules or a computed member derive read as the input of a write: copied by CREATE
    TABLE AS or INSERT ... SELECT into a temporary table (on the model's connection or a cursor of it), whose rows
    must be the answer over the rows that connection reads."""
    from .oracle import Expected, base_rows
    from .world import SQL_ANSWERS, SQL_TEXT

    s.m.con.execute(w.sql())
    asks = [a for a in s.world.answers() if a in SQL_ANSWERS]
    if not asks:
        return
    answer = rnd.choice(asks)
    select = SQL_TEXT[answer]
    con = rnd.choice([s.m.con, s.m.con.cursor()])
    try:
        if rnd.random() < 0.5:
            con.execute(f"CREATE OR REPLACE TEMP TABLE lumo_copy AS {select}")
        else:
            con.execute(f"CREATE OR REPLACE TEMP TABLE lumo_copy AS {select} LIMIT 0")
            con.execute(f"INSERT INTO lumo_copy {select}")
        got = sorted(con.execute("SELECT * FROM lumo_copy").fetchall(), key=repr)
        con.execute("DROP TABLE lumo_copy")
        expected = Expected(s.world.shape, base_rows(s.raw))
        if expected.unsettled(answer, "cursor"):
            return
        want = sorted(expected.answer(answer, "cursor"), key=repr)
        if got != want:
            s.bad.append((s.label(), "derived rows copied by a write", answer, "copy", got, want))
    finally:
        if con is not s.m.con:
            con.close()


def second_model(s):
    """A second model opened on the same file in this process (opened once, kept for the world's life)."""
    from .world import quiet_model

    if getattr(s, "second", None) is None:
        s.second = quiet_model(s.path)
    return s.second


SECOND = "second model on the file"
ROADS = {
    "quoted, cased and qualified names": _named,
    "copy from parquet": _parquet,
    "registered frame insert select": _frame_select,
    "insert by name": _by_name,
    "with clause": _with_clause,
    "explain analyze": lambda s, w, rnd: s.m.con.execute("EXPLAIN ANALYZE " + w.sql()),
    "begin() and commit()": _methods(True),
    "begin() and rollback()": _methods(False),
    "checkpoint": _checkpoint,
    "table renamed away and back": _renamed,
    "column renamed or dropped": _column_changed,
    "twin database attached": _twin,
    "cursors in threads": _threads,
    "solver write-back": _solved,
    SECOND: lambda s, w, rnd: second_model(s).con.execute(w.sql()),
    "search path shadowing": _search_path,
    "temporary table made whole shadowing": _shadow_made_whole,
    "prepared with a parameter in its condition": _prepared_condition,
    "commented statements in one string": _commented_statements,
    "written and rolled back in one string": _written_and_rolled_back,
    "truncated in a transaction rolled back": _truncated_and_rolled_back,
    "column added to the written table and dropped": _column_added_and_dropped,
    "dropped and made again": _made_again(False),
    "dropped and made again in a transaction rolled back": _made_again(True),
    "insert on conflict do nothing": _do_nothing,
    "column of the written table renamed and back": _column_renamed_and_back,
    "cursors, one in a transaction committed": _cursors(True),
    "cursors, one in a transaction rolled back": _cursors(False),
    "thread writing during a read": _thread_beside_read,
    "keys from a sequence": _sequence,
    "generated column": _generated_column,
    "second file attached": _second_file,
    "cursor executemany or appender": _cursor_rows,
    "comment on, then the write": _commented_on,
    "transaction aborted by a failing statement, then again": _aborted_and_again,
    "cursor reading after its own write": _cursor_reads_own_write,
    "cursor prepared or truncating": _cursor_statements,
    "derived rows copied by a write": _derived_copied,
    "inserted, then updated to its values": _appended_in_disguise("updated"),
    "a held row deleted and written again beside the insert": _appended_in_disguise("rewritten"),
    "a held row changed and changed back beside the insert": _appended_in_disguise("changed back"),
}
# Those of them that may run inside a transaction the model's connection holds.
IN_TRANSACTION = ("quoted, cased and qualified names", "copy from parquet", "registered frame insert select",
                  "insert by name", "with clause", "explain analyze", "table renamed away and back",
                  "search path shadowing", "temporary table made whole shadowing",
                  "prepared with a parameter in its condition", "commented statements in one string",
                  "dropped and made again", "insert on conflict do nothing",
                  "column of the written table renamed and back", "keys from a sequence", "generated column",
                  "comment on, then the write", "inserted, then updated to its values",
                  "a held row deleted and written again beside the insert",
                  "a held row changed and changed back beside the insert")
