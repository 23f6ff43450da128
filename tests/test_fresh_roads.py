"""Everything the model derives or keeps between reads is as fresh as the rows DuckDB holds, whatever road wrote them.

One file-backed model keeps every kind of kept answer busy at once: a rule's closure (read through a model query and
through its table), a requirement's verdict, an incremental view over two plain tables, a kept graph (components),
a path walk and a path traversal over the rules' input relation, a concept defined by a select, the query road's
compiled plans (the same questions asked again and again), and the connection's cache of columns.
Random writes (inserts, deletes, updates of the tables all of these read) go through one road per test: the model's
connection, the raw connection under it, a cursor, a second connection to the same file, a cursor's transaction
committed or rolled back, the model's own transaction with a read inside, statements with comments, odd whitespace,
lower case or another statement before them, PREPARE/EXECUTE (with or without parameters), several statements in one
string (one per row, or a write between its own BEGIN and COMMIT), executemany, INSERT ... SELECT, INSERT OR REPLACE,
INSERT ... ON CONFLICT DO UPDATE, UPDATE ... FROM and RETURNING, DELETE ... USING, MERGE INTO (on the model's
connection and the raw one), TRUNCATE, COPY from a csv file, a table copied, dropped and renamed back, a table
replaced in place (CREATE OR REPLACE), a temporary table or a data frame (on the model's connection or the raw one)
shadowing a name,
``sql()``/``query()``, the appender, a relation's insert and insert_into, and a write made from another attached
database. Inside a transaction (the model's, the raw connection's, which the model reads in without having seen its
BEGIN, or a cursor's beside it) every read sees what the model's connection sees, never a second connection's open
writes, and after ROLLBACK (also of a transaction a failing statement aborted) the rows from before BEGIN. No road
leaves a printed traceback behind.

The oracle is a fresh in-memory model with the same declarations over a copy of the rows the model's connection
reads at that moment; every read of the model must equal the same read of the oracle.

DOVRA_FRESH_ROAD_STEPS sets the number of random writes per road (4 in the suite), DOVRA_FRESH_ROAD_SEED another
sequence of them.
"""
import contextlib
import io
import os
import random

import duckdb
import pandas as pd
import pytest

import dovra_duckdb as dd
from dovra_duckdb import Float, Integer, Model
from dovra_duckdb import column_cache as cc
from dovra_duckdb.reasoners.graph import Graph

STEPS = int(os.environ.get("DOVRA_FRESH_ROAD_STEPS", "4"))
SEED = int(os.environ.get("DOVRA_FRESH_ROAD_SEED", "0"))
EDGE = "rel_node_edge_node"
LIVES_SQL = "SELECT p.id, c.name FROM person AS p JOIN city AS c ON p.city = c.cid"
# The tables the kept answers read, with the columns a copy takes over (a table's own columns beyond these, added by
# a road, travel too).
BASE = ("node", EDGE, "link", "person", "city")
KEYS = {"node": ("id",), EDGE: ("source_id", "target_id"), "link": ("id",), "staff": ("id",)}


class Declared:
    """The model's declarations, made the same way on the subject and on each oracle."""

    def __init__(self, m, plain=None):
        self.m = m
        con = m.con
        if plain is None:
            con.execute("CREATE TABLE person (id INTEGER, city INTEGER)")
            con.execute("CREATE TABLE city (cid INTEGER, name VARCHAR)")
        else:  # the columns a road may have added too; the rows go in once the view reads the tables
            for name, (columns, _) in plain.items():
                con.execute(f"CREATE TABLE {name} (" + ", ".join(f'"{c}" {t}' for c, t in columns) + ")")
        Node = m.Concept("Node", identify_by={"id": Integer})
        Node.score = m.Property(f"{Node} has {Float:score}")
        Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Float:w}")
        Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
        Link = m.Concept("Link", identify_by={"id": Integer})
        Link.src = m.Property(f"{Link} from {Node:src}")
        Link.dst = m.Property(f"{Link} to {Node:dst}")
        a, b, c, w = Node.ref("a"), Node.ref("b"), Node.ref("c"), Float.ref("w")
        m.where(Node.edge(a, b, w)).define(a.reach(b))
        m.where(a.reach(b), Node.edge(b, c, w)).define(a.reach(c))
        Node.dist = m.Property(f"{Node} has {Float:dist}")
        m.where(a.score >= 0.0, a.id == 1).define(a.dist(0.0))
        m.where(Node.edge(a, b, w)).define(b.dist(dd.min(a.dist + w)))
        m.require(Node.score >= 0, name="non_negative")
        Heavy = m.Concept("Heavy", identify_by={"id": Integer})
        Heavy.score = m.Property(f"{Heavy} has {Float:score}")
        m.define(Heavy, m.where(Node.score > 1.5).select(Node.id.alias("id"), Node.score.alias("score")))
        self.graph = Graph(m, directed=False, weighted=False, node_concept=Node, edge_concept=Link,
                           edge_src_relationship=Link.src, edge_dst_relationship=Link.dst)
        con.execute("SELECT lumo_create_incremental_view('lives', ?, 'boolean')", [LIVES_SQL])
        for name, (_, rows) in (plain or {}).items():
            if rows:
                con.executemany(f"INSERT INTO {name} VALUES (" + ", ".join("?" for _ in rows[0]) + ")", rows)
        self.Node, self.Heavy = Node, Heavy

    def reads(self):
        """Every kept answer as a reader gets it; a refused read gives its error's text."""
        m, Node = self.m, self.Node
        a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")

        def query_reach():
            frame = m.where(a.reach(b)).select(a.id.alias("s"), b.id.alias("t")).to_df()
            return sorted(map(tuple, frame.itertuples(index=False)))

        def query_weights():
            frame = m.where(Node.edge(a, b, w)).select(a.id.alias("s"), w.alias("w")).to_df()
            return sorted(map(tuple, frame.itertuples(index=False)))

        def walk():
            found = m.rpq(1, Node.edge.plus(), selector="REACHABLE").paths()
            return sorted(int(d) for d in m.select(found.dst).to_df()["dst"])

        def traversal():
            u, t = Node.ref(), Node.ref()
            p = m.path(u, Node.edge.repeat(1, 3), t).all_paths()
            frame = m.where(u.id == 1).select(t.id.alias("t"), p.path_id).to_df()
            return sorted({int(x) for x in frame["t"]})

        def heavy():
            frame = m.select(self.Heavy.id.alias("id"), self.Heavy.score.alias("score")).to_df()
            return sorted(map(tuple, frame.itertuples(index=False)))

        def components():
            frame = self.graph.weakly_connected_component().to_df()
            return sorted(zip(frame.iloc[:, 0], frame.iloc[:, 1].astype(int)))

        reads = {
            "rules (query)": query_reach,
            "rules (table)": lambda: sorted(m.con.execute("SELECT source_id, target_id FROM rel_node_reach_node")
                                            .fetchall()),
            "relaxation": lambda: sorted(m.con.execute("SELECT id, dist FROM node WHERE dist IS NOT NULL")
                                         .fetchall()),
            "requirement": lambda: len(m.select(Node.id).to_df()),
            "plan cache": query_weights,
            "kept graph": components,
            "path walk": walk,
            "path traversal": traversal,
            "view concept": heavy,
            "incremental view": lambda: sorted(tuple(r[:-1]) for r in m.con.execute(
                "SELECT * FROM lumo_fivm_view('lives')").fetchall()),
            "column cache": lambda: cc.get_columns(m, "city"),
        }
        got = {}
        for name, read in reads.items():
            try:
                got[name] = read()
            except Exception as exc:  # noqa: BLE001 - a refusal is an answer the oracle must give too
                got[name] = "error: " + str(exc).splitlines()[0][:200]
        return got


PLAIN_DERIVED_READS = ("rules (table)", "relaxation")


def quiet_model(path=None):
    with contextlib.redirect_stdout(io.StringIO()):
        return Model(db_path=path) if path else Model()


def oracle_reads(m):
    """The same reads on a fresh model over a copy of the rows ``m``'s connection reads now (what its rules derive is
    derived again there)."""
    raw = m.con._con  # the connection under the model: its own temporary tables and frames, no rules settled
    frames = {name: raw.execute(f"SELECT * FROM {name}").df() for name in ("node", EDGE, "link")}
    plain = {name: ([(c, t) for c, t, *_ in raw.execute(f"DESCRIBE {name}").fetchall()],
                    [list(r) for r in raw.execute(f"SELECT * FROM {name}").fetchall()]) for name in ("person", "city")}
    fresh = quiet_model()
    with fresh.deferred_evaluation():  # the rules settle once, at the end of the declarations
        declared = Declared(fresh, plain)
    raw = fresh.con._con
    for name in ("node", EDGE, "link"):
        raw.register("lumo_copy_frame", frames[name])
        raw.execute(f"INSERT INTO {name} BY NAME SELECT * FROM lumo_copy_frame")
        raw.unregister("lumo_copy_frame")
    try:
        return declared.reads()
    finally:
        fresh.con.close()


# -- the writes ------------------------------------------------------------------------------------------------------


def _lit(v):
    return "NULL" if v is None else repr(v)


class Write:
    """One change of one table: rows inserted (tuples of every column), or rows deleted or updated where a condition
    holds."""

    def __init__(self, table, kind, rows=(), where=None, assign=None):
        self.table, self.kind, self.rows, self.where, self.assign = table, kind, list(rows), where, assign

    def sql(self, table=None):
        table = table or self.table
        if self.kind == "insert":
            return f"INSERT INTO {table} VALUES " + ", ".join("(" + ", ".join(map(_lit, r)) + ")" for r in self.rows)
        if self.kind == "delete":
            return f"DELETE FROM {table} WHERE {self.where}"
        return f"UPDATE {table} SET {self.assign} WHERE {self.where}"


def merge_sql(w):
    """The write as one MERGE INTO statement."""
    if w.kind == "insert":
        values = w.sql().split(" VALUES ", 1)[1]
        return f"MERGE INTO {w.table} USING (SELECT * FROM (VALUES {values})) AS lumo_src ON FALSE " \
            "WHEN NOT MATCHED THEN INSERT"
    action = "DELETE" if w.kind == "delete" else "UPDATE SET " + w.assign
    return f"MERGE INTO {w.table} USING (SELECT 1 AS lumo_one) AS lumo_src ON ({w.where}) WHEN MATCHED THEN {action}"


def pick_write(con, rnd):
    """A random change of the tables the kept answers read, valid for what ``con`` reads now."""
    nodes = [k for (k,) in con.execute("SELECT id FROM node").fetchall()]
    edges = con.execute(f"SELECT source_id, target_id FROM {EDGE}").fetchall()
    links = [k for (k,) in con.execute("SELECT id FROM link").fetchall()]
    fresh_node = max(nodes, default=0) + 1
    some = lambda: rnd.choice(nodes) if nodes and rnd.random() < 0.8 else rnd.randrange(1, 9)  # noqa: E731
    kind = rnd.choice(["node", "node", "edge", "edge", "edge", "del edge", "weight", "link", "link", "del link",
                       "move link", "person", "city", "move person", "del city", "score", "fix score", "del node"])
    if kind == "node" or not nodes:
        return Write("node", "insert", [(fresh_node, float(rnd.choice([1, 2, 3])), None)])  # dist is derived
    if kind == "edge":
        held = set(edges)
        pairs = [(some(), some()) for _ in range(3)]
        pairs = [p for i, p in enumerate(pairs) if p not in held and p not in pairs[:i]]
        if pairs:
            return Write(EDGE, "insert", [(s, t, float(rnd.randint(1, 4))) for s, t in pairs])
    if kind == "del edge" and edges:
        s, t = rnd.choice(edges)
        return Write(EDGE, "delete", where=f"source_id = {s} AND target_id = {t}")
    if kind == "weight" and edges:
        s, _ = rnd.choice(edges)
        return Write(EDGE, "update", where=f"source_id = {s}", assign=f"w = {float(rnd.randint(1, 9))}")
    if kind == "link":
        return Write("link", "insert", [(max(links, default=0) + 1, some(), some())])
    if kind == "del link" and links:
        return Write("link", "delete", where=f"id = {rnd.choice(links)}")
    if kind == "move link" and links:
        return Write("link", "update", where=f"id = {rnd.choice(links)}", assign=f"dst_id = {some()}")
    if kind == "person":
        return Write("person", "insert", [(rnd.randrange(6), rnd.randrange(4))])
    if kind == "city":
        return Write("city", "insert", [(rnd.randrange(4), rnd.choice(["oslo", "rome", "lima"]))])
    if kind == "move person":
        return Write("person", "update", where=f"id = {rnd.randrange(6)}", assign=f"city = {rnd.randrange(4)}")
    if kind == "del city":
        return Write("city", "delete", where=f"cid = {rnd.randrange(4)}")
    if kind == "score":
        return Write("node", "update", where=f"id = {rnd.choice(nodes)}", assign="score = -1.0")
    if kind == "fix score":
        return Write("node", "update", where="score < 0", assign="score = 5.0")
    if kind == "del node":
        return Write("node", "delete", where=f"id = {rnd.choice(nodes)}")
    return Write("node", "insert", [(fresh_node, 1.0, None)])


# -- the roads -------------------------------------------------------------------------------------------------------


class Subject:
    def __init__(self, tmp_path):
        self.path = str(tmp_path / "fresh.duckdb")
        self.m = quiet_model(self.path)
        self.declared = Declared(self.m)
        self.raw = self.m.con._con
        self.tmp = tmp_path
        self.inside = []  # reads taken inside a transaction, checked against the oracle there

    def check(self, where, refusal=None, want=None):
        """Every read equals the oracle's (``want`` when nothing was written since it was taken), or (``refusal``) is
        refused with that text; once the rules refuse, a plain SQL read of the columns they derive gives the rows of
        their last evaluation, which no oracle derives. Returns the oracle's reads."""
        got = self.declared.reads()
        want = want or oracle_reads(self.m)
        refused = refusal is not None and any(isinstance(v, str) and refusal in v for v in got.values())
        diff = {k: (got[k], want[k]) for k in got if got[k] != want[k]
                and not (refused and (isinstance(got[k], str) and refusal in got[k] or k in PLAIN_DERIVED_READS))}
        assert not diff, (where, diff)
        return want


def _statement_road(deliver):
    def road(s, w, rnd):
        deliver(s, w.sql())
    return road


def _second(s, text):
    con = duckdb.connect(s.path, config={"allow_unsigned_extensions": "true"})
    try:
        con.execute(text)
    finally:
        con.close()


def _cursor_transaction(s, text, commit):
    cur = s.m.con.cursor()
    cur.begin()
    cur.execute(text)
    cur.commit() if commit else cur.rollback()
    cur.close()


def _model_transaction(s, w, rnd, commit):
    s.m.con.execute("BEGIN")
    s.m.con.execute(w.sql())
    s.check("inside the transaction")
    s.m.con.execute("COMMIT" if commit else "ROLLBACK")


def _aborted(s, w, rnd):
    """The write inside the model's transaction (read there), then a statement that fails, which leaves the
    transaction only to be rolled back."""
    s.m.con.execute("BEGIN")
    s.m.con.execute(w.sql())
    s.check("inside the transaction")
    with pytest.raises(duckdb.Error):
        s.m.con.execute(f"INSERT INTO {EDGE} VALUES (1, 1, 1.0), (1, 1, 1.0)")  # one key twice
    s.m.con.execute("ROLLBACK")


def _prepared(s, w, rnd):
    s.m.con.execute("PREPARE lumo_step AS " + w.sql())
    s.m.con.execute("EXECUTE lumo_step")
    s.m.con.execute("DEALLOCATE lumo_step")


def _rows_road(on_insert):
    """A road for inserted rows; other writes go through the model's connection."""
    def road(s, w, rnd):
        if w.kind == "insert":
            on_insert(s, w)
        else:
            s.m.con.execute(w.sql())
    return road


def _columns(s, table):
    return [c[0] for c in s.raw.execute(f"SELECT * FROM {table} LIMIT 0").description]


def _copy_from(s, w):
    path = s.tmp / "rows.csv"
    pd.DataFrame(w.rows, columns=_columns(s, w.table)).to_csv(path, index=False)
    s.m.con.execute(f"COPY {w.table} FROM '{path}' (HEADER)")


def _insert_or_replace(s, w):
    keyword = "INSERT OR REPLACE INTO" if w.table in KEYS else "INSERT INTO"
    s.m.con.execute(w.sql().replace("INSERT INTO", keyword, 1))


def _on_conflict(s, w):
    """An upsert: rows whose key is held already take the new values."""
    if w.table not in KEYS:
        s.m.con.execute(w.sql())
        return
    keys = KEYS[w.table]
    others = [c for c in _columns(s, w.table) if c not in keys]
    s.m.con.execute(w.sql() + f" ON CONFLICT ({', '.join(keys)}) DO UPDATE SET " +
                    ", ".join(f"{c} = excluded.{c}" for c in others))


def _prepared_rows(s, w):
    """One statement prepared with parameters, executed once per row."""
    con = s.m.con
    con.execute(f"PREPARE lumo_row AS INSERT INTO {w.table} VALUES (" +
                ", ".join(f"${k + 1}" for k in range(len(w.rows[0]))) + ")")
    for row in w.rows:
        con.execute("EXECUTE lumo_row(" + ", ".join(map(_lit, row)) + ")")
    con.execute("DEALLOCATE lumo_row")


def _replaced(s, w, rnd):
    """The table replaced in place (CREATE OR REPLACE) by one holding its rows with the write applied."""
    con = rnd.choice([s.m.con, s.raw])
    con.execute(f"CREATE TEMP TABLE lumo_aside AS SELECT * FROM {w.table}")
    con.execute(w.sql("lumo_aside"))
    if w.table in KEYS:  # made again with its definition, so it keeps its key
        definition = con.execute("SELECT sql FROM duckdb_tables() WHERE table_name = ? AND schema_name = 'main'",
                                 [w.table]).fetchone()[0]
        con.execute(definition.replace("CREATE TABLE", "CREATE OR REPLACE TABLE", 1))
        con.execute(f"INSERT INTO {w.table} SELECT * FROM lumo_aside")
    else:
        con.execute(f"CREATE OR REPLACE TABLE main.{w.table} AS SELECT * FROM lumo_aside")
    con.execute("DROP TABLE lumo_aside")


def _append(s, w, con):
    con.append(w.table, pd.DataFrame(w.rows, columns=_columns(s, w.table)))


def _relation_insert(s, w):
    for row in w.rows:
        s.m.con.table(w.table).insert(list(row))


def _truncate(s, w, rnd):
    """TRUNCATE the table, then put back its rows with the write applied."""
    con = rnd.choice([s.m.con, s.raw])
    con.execute(f"CREATE TEMP TABLE lumo_keep AS SELECT * FROM {w.table}")
    con.execute(w.sql("lumo_keep"))
    con.execute(f"TRUNCATE {w.table}")
    con.execute(f"INSERT INTO {w.table} SELECT * FROM lumo_keep")
    con.execute("DROP TABLE lumo_keep")


def _rebuilt(s, w, rnd):
    """The table copied aside, the write made to the copy, the table dropped and the copy renamed to its name."""
    con = rnd.choice([s.m.con, s.raw])
    if w.table in KEYS:  # a concept's table keeps its key: copied back into a table made again with its definition
        definition = con.execute("SELECT sql FROM duckdb_tables() WHERE table_name = ?", [w.table]).fetchone()[0]
        con.execute(f"CREATE TABLE lumo_aside AS SELECT * FROM {w.table}")
        con.execute(w.sql("lumo_aside"))
        con.execute(f"DROP TABLE {w.table}")
        con.execute(definition)
        con.execute(f"INSERT INTO {w.table} SELECT * FROM lumo_aside")
        con.execute("DROP TABLE lumo_aside")
        return
    con.execute(f"CREATE TABLE lumo_aside AS SELECT * FROM {w.table}")
    con.execute(w.sql("lumo_aside"))
    con.execute(f"DROP TABLE {w.table}")
    con.execute(f"ALTER TABLE lumo_aside RENAME TO {w.table}")


def _shadow(s, w, rnd):
    """A temporary table of the same name, holding the table's rows with the write applied, read in place of it;
    then dropped again, so the table itself is read."""
    con = rnd.choice([s.m.con, s.raw])
    con.execute(f"CREATE TEMP TABLE {w.table} AS SELECT * FROM main.{w.table}")
    con.execute(w.sql("temp." + w.table))
    # The rule engine and the incremental views read stored tables only, and say so rather than answer from the
    # stored one.
    s.check("with the temporary table", refusal="reads stored tables only")
    con.execute(f"DROP TABLE temp.{w.table}")


def _registered(s, w, rnd, con=None):
    """A data frame registered under the table's name (on the model's connection, or on the raw one beneath it, which
    the model does not watch), holding its rows with the write applied, read in place of it; then unregistered, so
    the table itself is read."""
    con = con or s.m.con
    s.raw.execute(f"CREATE TEMP TABLE lumo_keep AS SELECT * FROM main.{w.table}")
    s.raw.execute(w.sql("lumo_keep"))
    frame = s.raw.execute("SELECT * FROM lumo_keep").df()
    s.raw.execute("DROP TABLE lumo_keep")
    con.register(w.table, frame)
    s.check("with the registered frame", refusal="reads stored tables only")
    con.unregister(w.table)


def _attached(s, w, rnd):
    """The rows staged in another attached database (used for a while), then written to ours by its full name."""
    con = s.m.con
    db = con.execute("SELECT current_database()").fetchone()[0]
    con.execute("ATTACH ':memory:' AS lumo_other")
    try:
        con.execute("USE lumo_other")
        con.execute(f"CREATE TABLE stage AS SELECT * FROM {db}.main.{w.table}")
        con.execute(w.sql("stage"))
        con.execute(f"USE {db}")
        con.execute(f"DELETE FROM {db}.main.{w.table}")
        con.execute(f"INSERT INTO {db}.main.{w.table} SELECT * FROM lumo_other.main.stage")
    finally:
        con.execute(f"USE {db}")
        con.execute("DETACH lumo_other")


def _add_column(s, w, rnd):
    """A column added to the plain table the view reads (by a connection the model does not watch), then the write."""
    n = len(_columns(s, "city"))
    rnd.choice([s.raw, s.m.con.cursor()]).execute(f"ALTER TABLE city ADD COLUMN extra{n} INTEGER")
    s.m.con.execute(w.sql() if w.table != "city" or w.kind != "insert" else
                    f"INSERT INTO city (cid, name) VALUES " + ", ".join(f"({r[0]}, {_lit(r[1])})" for r in w.rows))


ROADS = {
    "model connection": _statement_road(lambda s, t: s.m.con.execute(t)),
    "raw connection": _statement_road(lambda s, t: s.raw.execute(t)),
    "cursor": _statement_road(lambda s, t: s.m.con.cursor().execute(t)),
    "raw cursor": _statement_road(lambda s, t: s.raw.cursor().execute(t)),
    "second connection": _statement_road(_second),
    "cursor transaction committed": _statement_road(lambda s, t: _cursor_transaction(s, t, True)),
    "cursor transaction rolled back": _statement_road(lambda s, t: _cursor_transaction(s, t, False)),
    "transaction committed": lambda s, w, rnd: _model_transaction(s, w, rnd, True),
    "transaction rolled back": lambda s, w, rnd: _model_transaction(s, w, rnd, False),
    "comments": _statement_road(lambda s, t: s.m.con.execute("/* a note; */ -- another\n" + t + " -- done")),
    "odd whitespace, lower case": _statement_road(lambda s, t: s.m.con.execute(
        "\n\t  " + t.lower().replace(" ", " \n\t ") + " ;\n")),
    "after another statement": _statement_road(lambda s, t: s.m.con.execute("SELECT 1; " + t)),
    "prepared": _prepared,
    "prepared with parameters": _rows_road(_prepared_rows),
    "one statement per row in one string": _rows_road(lambda s, w: s.m.con.execute("; ".join(
        Write(w.table, "insert", [r]).sql() for r in w.rows) + "; SELECT count(*) FROM node")),
    "write and commit in one string": _statement_road(lambda s, t: s.raw.execute("BEGIN; " + t + "; COMMIT")),
    "insert on conflict do update": _rows_road(_on_conflict),
    "table replaced": _replaced,
    "update from, returning": _statement_road(lambda s, t: s.m.con.execute(
        t.replace(" WHERE ", " FROM (SELECT 1 AS lumo_one) AS lumo_src WHERE ", 1) if t.startswith("UPDATE")
        else t + " RETURNING *").fetchall()),
    "delete using, update from": _statement_road(lambda s, t: s.m.con.execute(
        t.replace(" WHERE ", " USING (SELECT 1 AS lumo_one) AS lumo_src WHERE ", 1) if t.startswith("DELETE")
        else t.replace(" WHERE ", " FROM (SELECT 1 AS lumo_one) AS lumo_src WHERE ", 1))),
    "transaction aborted by a failing statement": _aborted,
    "raw relation insert_into": _rows_road(lambda s, w: s.raw.from_df(
        pd.DataFrame(w.rows, columns=_columns(s, w.table))).insert_into(w.table)),
    "merge into": lambda s, w, rnd: s.m.con.execute(merge_sql(w)),
    "raw merge into": lambda s, w, rnd: s.raw.execute(merge_sql(w)),
    "sql()": _statement_road(lambda s, t: s.m.con.sql(t)),
    "query()": _statement_road(lambda s, t: s.m.con.query(t)),
    "executemany": _rows_road(lambda s, w: s.m.con.executemany(
        f"INSERT INTO {w.table} VALUES (" + ", ".join("?" for _ in w.rows[0]) + ")", [list(r) for r in w.rows])),
    "insert select": _rows_road(lambda s, w: s.m.con.execute(
        f"INSERT INTO {w.table} SELECT * FROM (VALUES {w.sql().split(' VALUES ', 1)[1]})")),
    "insert or replace": _rows_road(_insert_or_replace),
    "copy from csv": _rows_road(_copy_from),
    "appender": _rows_road(lambda s, w: _append(s, w, s.m.con)),
    "raw appender": _rows_road(lambda s, w: _append(s, w, s.raw)),
    "relation insert": _rows_road(_relation_insert),
    "truncate and refill": _truncate,
    "dropped and renamed back": _rebuilt,
    "temporary table shadowing": _shadow,
    "registered frame shadowing": _registered,
    "raw registered frame shadowing": lambda s, w, rnd: _registered(s, w, rnd, s.raw),
    "attached database": _attached,
    "column added": _add_column,
}


@pytest.mark.parametrize("road", list(ROADS))
def test_every_kept_answer_follows_a_write_on_every_road(tmp_path, road, capfd):
    rnd = random.Random(sum(map(ord, road)) + 1000 * SEED)
    s = Subject(tmp_path)
    s.check("before any write")
    capfd.readouterr()
    for step in range(STEPS):
        w = pick_write(s.m.con, rnd)
        ROADS[road](s, w, rnd)
        want = s.check((step, w.sql()))
        s.check((step, "again"), want=want)
    s.m.con.close()
    out, err = capfd.readouterr()  # no road leaves a failed settling's traceback behind, whatever it answered
    if "shadowing" not in road:  # a shadowed table is refused by the rules before every statement, on purpose
        assert "PROXY EXCEPTION" not in out and "Traceback" not in err, (out[-2000:], err[-2000:])


def _others_write(step):
    """A write of a second connection that touches no row the transaction under test may touch (keys of its own)."""
    key = 100 + step
    return [Write("node", "insert", [(key, 2.0, None)]), Write(EDGE, "insert", [(key, 1, 1.0), (1, key, 2.0)]),
            Write("link", "insert", [(key, key, 1)]), Write("city", "insert", [(key % 4, "kyiv")])][step % 4]


# Who opens the transaction and writes in it: the model's connection, the raw connection under it (the model reads in
# that transaction without having seen its BEGIN), or a cursor (a transaction of its own beside the model's reads).
WRITERS = {"model connection": lambda s: s.m.con, "raw connection": lambda s: s.raw,
           "cursor": lambda s: s.m.con.cursor()}


@pytest.mark.parametrize("way,end", [(way, end) for way in WRITERS for end in ("COMMIT", "ROLLBACK")])
def test_every_kept_answer_reads_one_snapshot_inside_a_transaction(tmp_path, way, end):
    """Writes inside a transaction are seen by every read of the model exactly when its connection sees them; a
    second connection's uncommitted writes never are; after ROLLBACK every kept answer is back at the rows from
    before BEGIN."""
    rnd = random.Random(sum(map(ord, way + end)) + 1000 * SEED)
    s = Subject(tmp_path)
    for _ in range(4):
        s.m.con.execute(pick_write(s.m.con, rnd).sql())
    before = s.check("before the transaction")
    writer = WRITERS[way](s)
    other = duckdb.connect(s.path, config={"allow_unsigned_extensions": "true"})
    writer.execute("BEGIN")
    other.execute("BEGIN")
    try:
        for step in range(max(2, STEPS // 2)):
            w = pick_write(writer, rnd)
            writer.execute(w.sql())
            want = s.check(("inside the transaction", step, w.sql()))
            if way == "cursor":
                assert want == before, "the model's connection reads a cursor's open transaction"
            other.execute(_others_write(step).sql())
            s.check(("beside another connection's open write", step), want=want)
        writer.execute(end)
        after = s.check(("after " + end))
        if end == "ROLLBACK":
            assert after == before
        other.execute("COMMIT")
        s.check("after the other connection's commit")
    finally:
        other.close()
        s.m.con.close()
