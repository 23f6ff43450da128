"""The data and schema changes between the questions, over the first world of query_oracle (people, departments,
orders): a random write and the road it takes, and the world's rows read back from its tables.

Writes reach the tables through the model's connection, the raw connection under it, a cursor of either, a statement
prepared and executed by name, executemany, the model's own API, TRUNCATE, and ALTER TABLE adding or dropping a
column; now and then inside a transaction that a question is asked in before it commits or rolls back. The values
change what a column is seen to hold: NULLs where there were none, decimals wider than a float holds where all
fitted (and back), text thousands of characters long, a table emptied.
"""
import decimal
import threading

from query_oracle.world import AGES, AMOUNTS, BORN, BUDGETS, NAMES, PRICES, QTYS, SCORES, STARS, TAGS, TITLES

LONG_TEXT = "Łong " * 2000
# Decimals a float holds (15 significant digits or fewer) and decimals it does not.
NARROW_AMOUNTS = [a for a in AMOUNTS if len(a.as_tuple().digits) <= 15]
WIDE_AMOUNTS = [a for a in AMOUNTS if len(a.as_tuple().digits) > 15] + [decimal.Decimal("9999999999.9999999999")]
# (table, column) -> the values a write draws from, None among them.
VALUES = {
    ("person", "name"): NAMES + [LONG_TEXT, None], ("person", "age"): AGES + [None],
    ("person", "score"): SCORES + [None], ("person", "active"): [True, False, None],
    ("person", "born"): BORN + [None], ("dept", "title"): TITLES + [LONG_TEXT, None],
    ("dept", "budget"): BUDGETS + [2 ** 62, -(2 ** 62), None], ("ord", "qty"): QTYS + [None], ("ord", "price"): PRICES + [None],
    ("ord", "amount"): NARROW_AMOUNTS + WIDE_AMOUNTS + [None],
}
TABLES = ("person", "dept", "ord", "rel_person_friend_person", "rel_person_tag", "rel_person_review_ord")
# A column a road adds to a table and drops again later.
EXTRA = "lumo_extra"


def current_rows(con):
    """The world's rows in the form of query_oracle's random_rows, read from the tables as `con` reads them now."""
    q = lambda sql: con.execute(sql).fetchall()  # noqa: E731
    return {
        "Person": [dict(zip(("pid", "name", "age", "score", "active", "born", "dept"), r)) for r in
                   q("SELECT pid, name, age, score, active, born, dept_id FROM person ORDER BY pid")],
        "Dept": [dict(zip(("did", "title", "budget", "head"), r)) for r in
                 q("SELECT did, title, budget, head_id FROM dept ORDER BY did")],
        "Ord": [dict(zip(("oid", "qty", "price", "amount", "buyer"), r)) for r in
                q("SELECT oid, qty, price, amount, buyer_id FROM ord ORDER BY oid")],
        "friend": set(q("SELECT source_id, target_id FROM rel_person_friend_person")),
        "tag": set(q("SELECT source_id, tag FROM rel_person_tag")),
        "review": set(q("SELECT source_id, target_id, stars FROM rel_person_review_ord")),
    }


class Write:
    """One statement with its parameters (`rows`: several parameter lists for executemany), and the write that
    follows it on the same road (`then`), if any."""

    def __init__(self, sql, params=(), rows=None, then=None):
        self.sql, self.params, self.rows, self.then = sql, list(params), rows, then

    def __repr__(self):
        shown = [v[:12] + "..." if isinstance(v, str) and len(v) > 15 else v for v in self.params]
        return f"{self.sql} {shown}" + (f" x{len(self.rows)}" if self.rows else "") + (
            f"; {self.then!r}" if self.then else "")


def _keys(con, table, key):
    return [k for (k,) in con.execute(f"SELECT {key} FROM {table} ORDER BY 1").fetchall()]


def pick_write(con, rnd):
    """A random write over the rows `con` reads."""
    pids, dids, oids = _keys(con, "person", "pid"), _keys(con, "dept", "did"), _keys(con, "ord", "oid")
    kind = rnd.choice(["insert person", "insert ord", "update", "update", "update all", "delete", "links", "links",
                       "amounts"])
    widened = con.execute("SELECT data_type FROM duckdb_columns() WHERE table_name = 'ord' AND column_name = 'price' "
                          "AND database_name = current_database()").fetchone()[0] != "DECIMAL(10,2)"
    more = {("ord", "price"): WIDE_AMOUNTS + NARROW_AMOUNTS} if widened else {}
    pick = lambda table, col: rnd.choice(VALUES[(table, col)] + more.get((table, col), []))  # noqa: E731
    if kind == "insert person":
        new = [max(pids, default=0) + 1 + k for k in range(rnd.randint(1, 3))]
        rows = [[p, pick("person", "name"), pick("person", "age"), pick("person", "score"), pick("person", "active"),
                 pick("person", "born"), rnd.choice(dids + [None, 99])] for p in new]
        sql = "INSERT INTO person (pid, name, age, score, active, born, dept_id) VALUES (?, ?, ?, ?, ?, ?, ?)"
        return Write(sql, rows[0], rows if len(rows) > 1 else None)
    if kind == "insert ord":
        new = [max(oids, default=0) + 1 + k for k in range(rnd.randint(1, 3))]
        rows = [[o, pick("ord", "qty"), pick("ord", "price"), pick("ord", "amount"), rnd.choice(pids + [None])]
                for o in new]
        sql = "INSERT INTO ord (oid, qty, price, amount, buyer_id) VALUES (?, ?, ?, ?, ?)"
        return Write(sql, rows[0], rows if len(rows) > 1 else None)
    if kind in ("update", "update all"):
        table, col = rnd.choice(sorted(VALUES))
        key, keys = {"person": ("pid", pids), "dept": ("did", dids), "ord": ("oid", oids)}[table]
        value = pick(table, col)
        if kind == "update all" or not keys:  # every row at once: NULLs where there were none, say
            return Write(f"UPDATE {table} SET {col} = ?", [value])
        return Write(f"UPDATE {table} SET {col} = ? WHERE {key} = ?", [value, rnd.choice(keys)])
    if kind == "amounts":  # every amount a float holds, or one that it does not (a price too, once widened)
        if widened and oids and rnd.random() < 0.4:
            return Write("UPDATE ord SET price = ? WHERE oid = ?", [rnd.choice(WIDE_AMOUNTS), rnd.choice(oids)])
        if rnd.random() < 0.5 or not oids:
            return Write("UPDATE ord SET amount = ?", [rnd.choice(NARROW_AMOUNTS)])
        return Write("UPDATE ord SET amount = ? WHERE oid = ?", [rnd.choice(WIDE_AMOUNTS), rnd.choice(oids)])
    if kind == "delete":
        table, key, keys = rnd.choice([("person", "pid", pids), ("dept", "did", dids), ("ord", "oid", oids)])
        if not keys:
            return Write(f"DELETE FROM {table}")
        return Write(f"DELETE FROM {table} WHERE {key} = ?", [rnd.choice(keys)])
    # A many-valued member's rows: one added or one taken away.
    table = rnd.choice(["rel_person_friend_person", "rel_person_tag", "rel_person_review_ord"])
    held = con.execute(f"SELECT * FROM {table}").fetchall()
    if held and (rnd.random() < 0.4 or not pids):
        row = rnd.choice(held)
        cols = {"rel_person_tag": ("source_id", "tag")}.get(table, ("source_id", "target_id"))
        return Write(f"DELETE FROM {table} WHERE {cols[0]} = ? AND {cols[1]} = ?", list(row[:2]))
    if not pids:
        return Write("DELETE FROM rel_person_tag")
    if table == "rel_person_tag":
        row = [rnd.choice(pids), rnd.choice(TAGS)]
    elif table == "rel_person_friend_person":
        row = [rnd.choice(pids), rnd.choice(pids)]
    else:
        if not oids:
            return Write("DELETE FROM rel_person_review_ord")
        row = [rnd.choice(pids), rnd.choice(oids), rnd.choice(STARS + [None])]
    if tuple(row[:2]) in {r[:2] for r in held}:
        return Write(f"DELETE FROM {table} WHERE source_id = ?", [row[0]])
    return Write(f"INSERT INTO {table} VALUES ({', '.join('?' * len(row))})", row)


def _inline(value):
    """A parameter's value written in SQL (for EXECUTE, whose arguments are expressions)."""
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, decimal.Decimal):
        return f"'{value}'::DECIMAL(38, {max(0, -value.as_tuple().exponent)})"
    return "'" + str(value).replace("'", "''") + "'"


def _run(con, w):
    while w is not None:
        if w.rows:
            con.executemany(w.sql, w.rows)
        elif w.params:
            con.execute(w.sql, w.params)
        else:
            con.execute(w.sql)
        w = w.then


def _prepared(con, w):
    while w is not None:
        con.execute(f"PREPARE lumo_cache_write AS {w.sql}")
        try:
            for row in w.rows or [w.params]:
                con.execute("EXECUTE lumo_cache_write" + (f"({', '.join(_inline(v) for v in row)})" if row else ""))
        finally:
            con.execute("DEALLOCATE lumo_cache_write")
        w = w.then


def _cursor(con, w):
    cur = con.cursor()
    try:
        _run(cur, w)
    finally:
        cur.close()


# Road name -> how it runs a write on (model, raw connection).
ROADS = {
    "model connection": lambda m, raw, w: _run(m.con, w),
    "raw connection": lambda m, raw, w: _run(raw, w),
    "model cursor": lambda m, raw, w: _cursor(m.con, w),
    "raw cursor": lambda m, raw, w: _cursor(raw, w),
    "prepared on the model": lambda m, raw, w: _prepared(m.con, w),
    "prepared on the raw": lambda m, raw, w: _prepared(raw, w),
}
# The roads whose writes land in a transaction the model's connection holds.
IN_TRANSACTION = ("model connection", "raw connection", "prepared on the model", "prepared on the raw")


def model_api(world, rnd):
    """A new person or order defined through the model's API, or a person's member set through it."""
    m, P, O = world.model, world.concepts["Person"], world.concepts["Ord"]
    pids = _keys(m.con, "person", "pid")
    choice = rnd.choice(["person", "order", "member"] if pids else ["person", "order"])
    if choice == "person":
        fields = {"name": rnd.choice(NAMES + [LONG_TEXT]), "age": rnd.choice(AGES), "score": rnd.choice(SCORES)}
        fields = {k: v for k, v in fields.items() if rnd.random() < 0.7}
        m.define(P.new(pid=max(pids, default=0) + 1, **fields))
        return f"define Person.new(pid={max(pids, default=0) + 1}, {sorted(fields)})"
    if choice == "order":
        oid = max(_keys(m.con, "ord", "oid"), default=0) + 1
        amount = rnd.choice(NARROW_AMOUNTS + WIDE_AMOUNTS)
        m.define(O.new(oid=oid, qty=rnd.choice([1, 2]), amount=amount))
        return f"define Ord.new(oid={oid}, amount={amount})"
    pid = rnd.choice(pids)
    age = rnd.choice([a for a in AGES if a])
    m.define(P.lookup(pid=pid).age(age))
    return f"define Person.lookup(pid={pid}).age({age})"


def schema_change(world, rnd, raw, in_transaction=False):
    """A table emptied by TRUNCATE, a column added to a table (dropped again by the next change of this kind), or the
    prices' decimals widened: by ALTER, or by the table made again with the wider type and its rows (CREATE OR
    REPLACE, or DROP and CREATE in one transaction). Outside a transaction of the model's connection, the change may
    also come from a cursor of either connection, or from a thread's."""
    road = rnd.choice(["model", "raw"])
    added = [t for t in TABLES[:3] if EXTRA in [c[0] for c in raw.execute(f"SELECT * FROM {t} LIMIT 0").description]]
    widened = raw.execute("SELECT data_type FROM duckdb_columns() WHERE table_name = 'ord' AND column_name = 'price' "
                          "AND database_name = current_database()").fetchone()[0] != "DECIMAL(10,2)"
    x = rnd.random()
    if not widened and x < 0.4:  # the prices' decimals made wider, so that a price may hold more digits than a float
        how = rnd.choice(["alter", "alter", "replaced", "made again"])
        if not in_transaction and rnd.random() < 0.5:
            road = rnd.choice(["cursor", "raw cursor", "thread"])
        if how == "alter":
            sqls = ["ALTER TABLE ord ALTER price TYPE DECIMAL(38, 10)"]
        else:
            definition = raw.execute("SELECT sql FROM duckdb_tables() WHERE table_name = 'ord' AND schema_name = "
                                     "'main' AND database_name = current_database()").fetchone()[0]
            wider = definition.replace("price DECIMAL(10,2)", "price DECIMAL(38,10)", 1).rstrip(";")
            keep = ["CREATE TEMP TABLE lumo_keep AS SELECT * FROM ord"]
            back = ["INSERT INTO ord SELECT * FROM lumo_keep", "DROP TABLE lumo_keep"]
            if how == "replaced":
                sqls = keep + [wider.replace("CREATE TABLE", "CREATE OR REPLACE TABLE", 1)] + back
            else:
                sqls = keep + ["DROP TABLE ord", wider] + back
                if not in_transaction:
                    sqls = ["BEGIN"] + sqls + ["COMMIT"]
        road += f" ({how})"
    elif added and x < 0.7:
        sqls = [f"ALTER TABLE {added[0]} DROP COLUMN {EXTRA}"]
    elif x < 0.5:
        sqls = [f"ALTER TABLE {rnd.choice(TABLES[:3])} ADD COLUMN {EXTRA} " + rnd.choice(
            ["VARCHAR DEFAULT 'x'", "INTEGER", "DECIMAL(38, 10) DEFAULT 1.5"])]
    else:
        sqls = [f"TRUNCATE {rnd.choice(TABLES)}"]
    _changed_by(road.split(" (")[0], world.model.con, raw, sqls)
    return "; ".join(sqls) + f" by {road}"


def _changed_by(road, con, raw, sqls):
    """Runs ``sqls`` on the model's connection, the raw one, a cursor of either, or a cursor in a thread of its own."""
    if road in ("model", "raw"):
        for sql in sqls:
            (con if road == "model" else raw).execute(sql)
        return
    cursor = (con if road == "cursor" else raw).cursor()
    try:
        if road == "thread":
            failed = []

            def run():
                try:
                    for sql in sqls:
                        cursor.execute(sql)
                except Exception as exc:  # noqa: BLE001 - raised again on the caller's thread
                    failed.append(exc)
            worker = threading.Thread(target=run)
            worker.start()
            worker.join()
            if failed:
                raise failed[0]
        else:
            for sql in sqls:
                cursor.execute(sql)
    finally:
        cursor.close()
