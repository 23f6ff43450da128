"""Whatever road writes the rules' tables, the next read of what they derive matches plain Python.

One model keeps every engine that derives or keeps state busy at once: a linear closure (walked in memory over
integer keys, a recursive CTE over text keys), a min relaxation (lumo's relaxation), the same rule read inside an
operand (the recursive CTE), and a path count over the edges that climb (the counting semiring). Random writes go
through every road a user has: execute with comments or several statements, PREPARE/EXECUTE, executemany, sql(),
append, cursor(), relation insert/insert_into/create/update, INSERT OR REPLACE, INSERT ... SELECT, WITH ... INSERT,
MERGE, TRUNCATE, the raw DuckDB connection and a second connection to the same file; nodes come before and after
their edges, updates keep row counts, and transactions commit or roll back with reads inside. After each step the
derived rows are read (through the proxy, a model query or flush_and_evaluate) and compared with the oracles.

DOVRA_FRESH_RUNS sets the number of random sequences per key kind (2 in the suite).
"""
import os
import random

import duckdb
import pandas as pd
import pytest

import dovra_duckdb as dd
from dovra_duckdb import Float, Integer, Model, String
from dovra_duckdb.compiler.datalog_semiring import COUNTING

from lumo_support import closure

RUNS = int(os.environ.get("DOVRA_FRESH_RUNS", "2"))
STEPS = 24
EDGE = "rel_node_edge_node"


def build(path, key_kind):
    m = Model(db_path=path)
    Node = m.Concept("Node", identify_by={"id": Integer if key_kind == "integer" else String})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Float:w}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    Node.base = m.Property(f"{Node} starts at {Float:base}")
    Node.dist = m.Property(f"{Node} has {Float:dist}")
    Node.twin = m.Property(f"{Node} has twin {Float:twin}")
    Node.paths = m.Property(f"{Node} has {Integer:paths}")
    Node.rank = m.Property(f"{Node} has rank {Integer:rank}")
    a, b, c, w = Node.ref("a"), Node.ref("b"), Node.ref("c"), Float.ref("w")
    m.where(Node.edge(a, b, w)).define(a.reach(b))
    m.where(a.reach(b), Node.edge(b, c, w)).define(a.reach(c))
    m.where(a.base > -1000.0).define(a.dist(a.base))
    m.where(Node.edge(a, b, w)).define(b.dist(dd.min(a.dist + w)))
    m.where(a.base > -1000.0).define(a.twin(a.base))
    m.where(Node.edge(a, b, w)).define(b.twin(dd.min(a.twin + 0.0 + w)))
    Node.properties["paths"].semiring = COUNTING
    m.where(a.rank == 0).define(a.paths(1))
    m.where(Node.edge(a, b, w), a.rank < b.rank).define(b.paths(dd.sum(a.paths)))
    return m, Node


def key(key_kind, i):
    return i if key_kind == "integer" else f"k{i:03d}"


def oracle(raw):
    """Every derived value from the base rows, in plain Python."""
    nodes = dict(raw.execute("SELECT id, rank FROM node").fetchall())
    seeds = {k: v for k, v in raw.execute("SELECT id, base FROM node WHERE base > -1000.0").fetchall()}
    edges = {(s, t, w) for s, t, w in raw.execute(f"SELECT source_id, target_id, w FROM {EDGE}").fetchall()
             if s in nodes and t in nodes}
    reach = closure({(s, t) for s, t, _ in edges})
    dist = dict(seeds)
    for _ in range(len(edges) + 2):
        for s, t, w in edges:
            if s in dist and w is not None and (t not in dist or dist[s] + w < dist[t]):
                dist[t] = dist[s] + w
    paths = {k: 1 for k, r in nodes.items() if r == 0}
    for k in sorted(nodes, key=lambda n: nodes[n]):
        total = sum(paths.get(s, 0) for s, t, _ in edges if t == k and nodes[s] < nodes[k] and s in paths)
        if total and nodes[k] != 0:
            paths[k] = total
    return reach, dist, paths


def reach_of(m, Node, how):
    """The closure as a reader gets it: through the proxy, a model query, or after flush_and_evaluate."""
    if how == "flush":
        m.flush_and_evaluate()
    if how == "query":
        a, b = Node.ref("a"), Node.ref("b")
        frame = m.where(a.reach(b)).select(a.id.alias("s"), b.id.alias("t")).to_df()
        return set(map(tuple, frame.itertuples(index=False)))
    return set(m.con.execute("SELECT source_id, target_id FROM rel_node_reach_node").fetchall())


def derived(m, Node, how):
    """Every derived relation as a reader gets it (see reach_of)."""
    reach = reach_of(m, Node, how)
    rows = m.con.execute("SELECT id, dist, twin, paths FROM node").fetchall()
    return (reach, {r[0]: r[1] for r in rows if r[1] is not None}, {r[0]: r[2] for r in rows if r[2] is not None},
            {r[0]: r[3] for r in rows if r[3] is not None})


class Roads:
    """One write, through a road picked at random, of rows picked at random."""

    def __init__(self, m, raw, other, key_kind, rnd):
        self.m, self.raw, self.other, self.kind, self.rnd = m, raw, other, key_kind, rnd
        self.next_node = 0

    def pairs(self):
        return set(self.raw.execute(f"SELECT source_id, target_id FROM {EDGE}").fetchall())

    def ends(self):
        """A pair the bridge does not hold (its key), some of whose ends are no node yet, and a weight."""
        pick = lambda: key(self.kind, self.rnd.randrange(self.next_node + 2))  # noqa: E731
        held = self.pairs()
        for _ in range(50):
            s, t = pick(), pick()
            if (s, t) not in held:
                break
        return s, t, self.rnd.choice([0.5, 1.0, 2.0, 3.0])

    def new_node(self, con):
        k = key(self.kind, self.next_node)
        rank = self.next_node if self.rnd.random() < 0.8 else self.rnd.randrange(self.next_node + 1)
        base = self.rnd.choice([None, None, 0.0, 4.0])
        con.execute("INSERT INTO node (id, rank, base) VALUES (?, ?, ?)", [k, rank, base])
        self.next_node += 1

    def edge_roads(self, in_transaction):
        s, t, w = self.ends()
        held = self.pairs() | {(s, t)}
        old = self.rnd.choice(sorted(held))
        lit = lambda v: repr(v) if isinstance(v, str) else str(v)  # noqa: E731
        values = f"({lit(s)}, {lit(t)}, {w})"
        m, con = self.m, self.m.con
        roads = {
            "comment": lambda: con.execute(f"/* a note */ INSERT INTO {EDGE} VALUES (?, ?, ?)", [s, t, w]),
            "line comment": lambda: con.execute(f"-- a note\nINSERT INTO {EDGE} VALUES (?, ?, ?)", [s, t, w]),
            "two statements": lambda: con.execute(f"SELECT 1; INSERT INTO {EDGE} VALUES {values}"),
            "prepared": lambda: (con.execute(f"PREPARE add_edge AS INSERT INTO {EDGE} VALUES ($1, $2, $3)"),
                                 con.execute(f"EXECUTE add_edge{values}")),
            "executemany": lambda: con.executemany(f"INSERT INTO {EDGE} VALUES (?, ?, ?)",
                                                   [[s, t, w]] + ([[t, s, w]] if (t, s) not in held else [])),
            "sql": lambda: con.sql(f"INSERT INTO {EDGE} VALUES {values}"),
            "append": lambda: con.append(EDGE, pd.DataFrame({"source_id": [s], "target_id": [t], "w": [w]})),
            "relation insert": lambda: con.table(EDGE).insert([s, t, w]),
            "insert_into": lambda: con.values([s, t, w]).insert_into(EDGE),
            "create": lambda: (con.values([s, t, w]).create("staged_edges"),
                               con.execute(f"INSERT INTO {EDGE} SELECT * FROM staged_edges"),
                               con.execute("DROP TABLE staged_edges")),
            "relation update": lambda: con.table(EDGE).update({"w": duckdb.ConstantExpression(w)},
                                                             condition=duckdb.ColumnExpression("source_id") == duckdb.ConstantExpression(s)),
            "insert select": lambda: con.execute(f"INSERT INTO {EDGE} SELECT * FROM (VALUES {values})"),
            "with insert": lambda: con.execute(f"WITH v AS (SELECT * FROM (VALUES {values})) INSERT INTO {EDGE} "
                                               "SELECT * FROM v"),
            "merge": lambda: con.execute(
                f"MERGE INTO {EDGE} USING (SELECT * FROM (VALUES {values}) AS v(s, t, w)) AS v "
                f"ON {EDGE}.source_id = v.s AND {EDGE}.target_id = v.t WHEN MATCHED THEN UPDATE SET w = v.w "
                f"WHEN NOT MATCHED THEN INSERT VALUES (v.s, v.t, v.w)"),
            "truncate": lambda: con.execute(f"TRUNCATE {EDGE}") if self.rnd.random() < 0.3 else None,
            "delete": lambda: con.execute(f"DELETE FROM {EDGE} WHERE source_id = ?", [s]),
            "retarget": lambda: con.execute(f"UPDATE {EDGE} SET target_id = ? WHERE source_id = ? AND target_id = ?",
                                            [t, old[0], old[1]]) if (old[0], t) not in held else None,
            "weight": lambda: con.execute(f"UPDATE {EDGE} SET w = ? WHERE source_id = ?", [w, s]),
            "raw": lambda: self.raw.execute(f"INSERT INTO {EDGE} VALUES (?, ?, ?)", [s, t, w]),
            "raw delete": lambda: self.raw.execute(f"DELETE FROM {EDGE} WHERE target_id = ?", [t]),
        }
        if not in_transaction:
            # Roads of connections of their own: they commit apart from an open transaction.
            roads["cursor"] = lambda: con.cursor().execute(f"INSERT INTO {EDGE} VALUES (?, ?, ?)", [s, t, w])
            roads["other connection"] = lambda: self.other.execute(f"INSERT INTO {EDGE} VALUES (?, ?, ?)", [s, t, w])
            roads["other update"] = lambda: self.other.execute(f"UPDATE {EDGE} SET w = ? WHERE target_id = ?", [w, t])
        return roads

    def node_roads(self, in_transaction):
        k = key(self.kind, self.rnd.randrange(max(self.next_node, 1)))
        base = self.rnd.choice([None, 0.0, 1.0, 6.0])
        con = self.m.con
        roads = {
            "node": lambda: self.new_node(con),
            "raw node": lambda: self.new_node(self.raw),
            "seed": lambda: con.execute("UPDATE node SET base = ? WHERE id = ?", [base, k]),
            "raw seed": lambda: self.raw.execute("UPDATE node SET base = ? WHERE id = ?", [base, k]),
            "replace": lambda: con.execute("INSERT OR REPLACE INTO node (id, rank, base) SELECT id, rank, ? FROM node "
                                           "WHERE id = ?", [base, k]),
            "drop node": lambda: con.execute("DELETE FROM node WHERE id = ?", [k]) if self.rnd.random() < 0.3 else None,
        }
        if not in_transaction:
            roads["other node"] = lambda: self.new_node(self.other)
        return roads

    def write(self, in_transaction=False):
        roads = self.edge_roads(in_transaction) if self.rnd.random() < 0.7 else self.node_roads(in_transaction)
        name = self.rnd.choice(sorted(roads))
        roads[name]()
        return name


def run(tmp_path, key_kind, seed):
    path = str(tmp_path / f"fresh_{key_kind}_{seed}.db")
    m, Node = build(path, key_kind)
    raw = m.con.__dict__["_con"]
    other = raw.cursor()  # a second connection to the same database
    rnd = random.Random(f"fresh/{key_kind}/{seed}")
    roads = Roads(m, raw, other, key_kind, rnd)
    for _ in range(4):
        roads.new_node(m.con)
    history = []
    for step in range(STEPS):
        transaction = rnd.random() < 0.2
        if transaction:
            m.con.execute("BEGIN")
        history.append(roads.write(transaction))
        how = rnd.choice(["proxy", "query", "flush"])
        want = oracle(raw)
        got = derived(m, Node, how)
        assert got[0] == want[0], (step, history, how, "reach")
        assert got[1] == want[1] and got[2] == want[1], (step, history, how, "dist")
        assert got[3] == want[2], (step, history, how, "paths")
        if transaction:
            history.append(roads.write(True))
            m.con.execute("ROLLBACK" if rnd.random() < 0.5 else "COMMIT")
            want = oracle(raw)
            got = derived(m, Node, "proxy")
            assert got[0] == want[0] and got[1] == want[1] and got[3] == want[2], (step, history, "after end")


@pytest.mark.parametrize("seed", range(RUNS))
@pytest.mark.parametrize("key_kind", ["integer", "text"])
def test_derived_rows_follow_every_write_road(tmp_path, key_kind, seed):
    run(tmp_path, key_kind, seed)


def closure_model(path=":memory:"):
    m = Model(db_path=path)
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(5)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (0, 1)")
    return m, Node


E2 = "rel_node_edge_node"
# Each writes the edge 1 -> 2 (or, last, clears the edges) by a road the rules once missed.
WRITES = {
    "block comment": lambda m: m.con.execute(f"/* load */ INSERT INTO {E2} VALUES (1, 2)"),
    "line comment": lambda m: m.con.execute(f"-- load\nINSERT INTO {E2} VALUES (1, 2)"),
    "after a select": lambda m: m.con.execute(f"SELECT 1; INSERT INTO {E2} VALUES (1, 2)"),
    "prepared": lambda m: (m.con.execute(f"PREPARE p AS INSERT INTO {E2} VALUES ($1, $2)"),
                           m.con.execute("EXECUTE p(1, 2)")),
    "with": lambda m: m.con.execute(f"WITH v AS (SELECT 1 AS s, 2 AS t) INSERT INTO {E2} SELECT s, t FROM v"),
    "merge": lambda m: m.con.execute(f"MERGE INTO {E2} USING (SELECT 1 AS s, 2 AS t) AS v ON {E2}.source_id = v.s "
                                     "WHEN NOT MATCHED THEN INSERT VALUES (v.s, v.t)"),
    "qualified": lambda m: m.con.execute(f'INSERT INTO main."{E2}" VALUES (1, 2)'),
    "raw connection": lambda m: m.con.__dict__["_con"].execute(f"INSERT INTO {E2} VALUES (1, 2)"),
    "raw cursor": lambda m: m.con.__dict__["_con"].cursor().execute(f"INSERT INTO {E2} VALUES (1, 2)"),
    "truncate": lambda m: m.con.execute(f"TRUNCATE {E2}"),
}


@pytest.mark.parametrize("read", ["proxy", "query", "flush"])
@pytest.mark.parametrize("road", sorted(WRITES))
def test_each_road_once_missed_is_seen(road, read):
    m, Node = closure_model()
    assert m.con.execute("SELECT * FROM rel_node_reach_node").fetchall() == [(0, 1)]
    WRITES[road](m)
    want = set() if road == "truncate" else {(0, 1), (0, 2), (1, 2)}
    assert reach_of(m, Node, read) == want


def test_a_raw_write_inside_a_transaction_is_seen_there_and_gone_after_rollback():
    m, Node = closure_model()
    assert m.con.execute("SELECT * FROM rel_node_reach_node").fetchall() == [(0, 1)]
    m.con.execute("BEGIN")
    m.con.__dict__["_con"].execute(f"INSERT INTO {E2} VALUES (1, 2)")
    assert set(m.con.execute("SELECT * FROM rel_node_reach_node").fetchall()) == {(0, 1), (0, 2), (1, 2)}
    m.con.__dict__["_con"].execute(f"DELETE FROM {E2} WHERE source_id = 0")
    assert set(m.con.execute("SELECT * FROM rel_node_reach_node").fetchall()) == {(1, 2)}
    m.con.execute("ROLLBACK")
    assert m.con.execute("SELECT * FROM rel_node_reach_node").fetchall() == [(0, 1)]


def test_a_write_through_a_second_connection_to_the_file_is_seen(tmp_path):
    m, Node = closure_model(str(tmp_path / "two.db"))
    assert m.con.execute("SELECT * FROM rel_node_reach_node").fetchall() == [(0, 1)]
    other = m.con.__dict__["_con"].cursor()
    other.execute(f"INSERT INTO {E2} VALUES (1, 2)")
    other.close()
    assert reach_of(m, Node, "flush") == {(0, 1), (0, 2), (1, 2)}


def test_a_write_back_is_counted_apart_from_the_rules_inputs():
    m, Node = closure_model()
    mark = lambda: m.con.__dict__["_con"].execute("SELECT lumo_commit_mark()").fetchone()[0]  # noqa: E731
    m.flush_and_evaluate()
    before = mark()
    m.con.execute(f"INSERT INTO {E2} VALUES (1, 2)")
    written = mark()
    m.flush_and_evaluate()
    after = mark()
    assert written["commits"] > before["commits"]
    # The rules wrote (0, 2) and (1, 2) back: a reader of reach sees that; the rules' own inputs stand still.
    assert after["commits"] == written["commits"] and after["derived_commits"] > written["derived_commits"]


def test_the_kept_commit_mark_is_the_mark_on_every_road():
    from dovra_duckdb.compiler.datalog_compiler import change_count, commit_mark

    m, Node = closure_model()
    raw = m.con.__dict__["_con"]
    read = lambda: tuple(raw.execute("SELECT lumo_commit_mark()").fetchone()[0].values())[:3]  # noqa: E731
    cursor = raw.cursor()
    steps = [lambda: raw.execute("BEGIN"), lambda: raw.execute(f"INSERT INTO {E2} VALUES (1, 2)"),
             lambda: raw.execute("ROLLBACK"), lambda: raw.begin(), lambda: raw.commit(),
             lambda: raw.execute("BEGIN TRANSACTION; SELECT 1"), lambda: raw.execute("COMMIT"),
             lambda: cursor.execute(f"INSERT INTO {E2} VALUES (1, 2)"), lambda: m.flush_and_evaluate(),
             lambda: m.con.execute("BEGIN"), lambda: m.con.execute(f"DELETE FROM {E2} WHERE source_id = 1"),
             lambda: reach_of(m, Node, "query"), lambda: m.con.execute("COMMIT"),
             lambda: raw.execute(f"TRUNCATE {E2}"), lambda: reach_of(m, Node, "proxy")]
    for i, step in enumerate(steps):
        commit_mark(m)
        step()
        assert commit_mark(m) == read(), i
    cursor.close()
    # Nothing moved: the mark kept serves without a statement.
    count = change_count(m)
    assert commit_mark(m) == m.__dict__["_commit_mark_kept"][1] and change_count(m) == count


def test_an_evaluation_leaves_what_other_connections_see_of_the_catalog_as_it_was():
    """The rule engine's temporary tables and views live on its own connection: an evaluation after a write moves no
    catalog change count, so what is kept against that count (table definitions, key checks, the rules' own
    confirmation) stays good; a temporary table or a table made on the model's connection still moves it."""
    from dovra_duckdb.compiler.datalog_compiler import library_count

    m, Node = closure_model()
    Node.fanout = m.Property(f"{Node} has fanout {Integer:fanout}")
    a, b = Node.ref("a"), Node.ref("b")
    m.where(a.edge(b)).define(a.fanout(dd.count(b).per(a).where(a.edge(b))))
    raw = m.con.__dict__["_con"]
    count = lambda: library_count(m, "lumo_catalog_change_count")  # noqa: E731
    m.flush_and_evaluate()
    for edge in [(1, 2), (2, 3), (0, 2)]:
        raw.execute(f"INSERT INTO {E2} VALUES {edge}")
        before = count()
        reach = m.where(a.reach(b)).select(a.id, b.id).to_df()
        fanout = m.where(a.fanout > 0).select(a.id, a.fanout).to_df()
        assert count() == before
    assert set(map(tuple, reach.itertuples(index=False))) == {(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)}
    assert dict(map(tuple, fanout.itertuples(index=False))) == {0: 2, 1: 1, 2: 1}
    for statement in ["CREATE TEMP TABLE scratch (x INTEGER)", "DROP TABLE scratch"]:
        before = count()
        raw.execute(statement)
        assert count() > before
    before = count()
    m.con.execute("CREATE TABLE kept_aside (x INTEGER)")
    assert count() > before


@pytest.mark.parametrize("in_transaction", [False, True], ids=["autocommit", "in a transaction"])
@pytest.mark.parametrize("table", [E2, "node"])
def test_a_table_dropped_and_made_again_through_the_model_leaks_nothing(table, in_transaction, capfd):
    """Between the DROP and the CREATE the rules cannot settle (a table they read is gone): they wait, quietly, and
    the next read sees the table made again with its rows."""
    m, Node = closure_model()
    assert m.con.execute("SELECT * FROM rel_node_reach_node").fetchall() == [(0, 1)]
    capfd.readouterr()
    definition = m.con.execute("SELECT sql FROM duckdb_tables() WHERE table_name = ?", [table]).fetchone()[0]
    rows = m.con.execute(f"SELECT * FROM {table}").fetchall()
    rows += [(1, 2)] if table == E2 else []
    if in_transaction:
        m.con.execute("BEGIN")
    m.con.execute(f"DROP TABLE {table}")
    m.con.execute(definition)
    m.con.executemany(f"INSERT INTO {table} VALUES ({', '.join('?' for _ in rows[0])})", rows)
    if table == "node":
        m.con.execute(f"INSERT INTO {E2} VALUES (1, 2)")
    assert set(m.con.execute("SELECT * FROM rel_node_reach_node").fetchall()) == {(0, 1), (0, 2), (1, 2)}
    if in_transaction:
        m.con.execute("COMMIT")
    assert reach_of(m, Node, "query") == {(0, 1), (0, 2), (1, 2)}
    out, err = capfd.readouterr()
    assert "PROXY EXCEPTION" not in out and "Traceback" not in err, (out, err)


def good_model():
    """Nodes whose good value a rule derives from their score (above 0.5), two of them settled."""
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.score = m.Property(f"{Node} has {Float:score}")
    Node.good = m.Property(f"{Node} has good {Float:good}")
    a = Node.ref("a")
    m.where(a.score > 0.5).define(a.good(a.score))
    m.con.execute("INSERT INTO node (id, score) VALUES (1, 0.9), (2, 0.1)")
    assert m.con.execute("SELECT id, good FROM node ORDER BY id").fetchall() == [(1, 0.9), (2, None)]
    return m, a


@pytest.mark.parametrize("in_transaction", [False, True], ids=["autocommit", "in a transaction"])
def test_a_column_the_rules_read_renamed_and_back_through_the_model_leaks_nothing(in_transaction, capfd):
    """While a column the rules read has another name they cannot settle: writes run quietly, a read of what they
    derive is refused (it would answer their last rows), and once the name is back every read sees the writes."""
    m, a = good_model()
    capfd.readouterr()
    if in_transaction:
        m.con.execute("BEGIN")
    m.con.execute("ALTER TABLE node RENAME COLUMN score TO s2")
    m.con.execute("INSERT INTO node VALUES (3, 1.0, NULL)")
    with pytest.raises(duckdb.Error, match="node.score"):
        m.con.execute("SELECT id, good FROM node ORDER BY id").fetchall()
    m.con.execute("ALTER TABLE node RENAME COLUMN s2 TO score")
    want = [(1, 0.9), (2, None), (3, 1.0)]
    assert m.con.execute("SELECT id, good FROM node ORDER BY id").fetchall() == want
    if in_transaction:
        m.con.execute("COMMIT")
    assert m.where(a.good > 0).select(a.id, a.good).to_df().sort_values("id").values.tolist() == [[1, 0.9], [3, 1.0]]
    out, err = capfd.readouterr()
    assert "PROXY EXCEPTION" not in out and "Traceback" not in err, (out, err)


def test_a_write_by_full_name_while_another_database_is_in_use_leaks_nothing(capfd):
    """While USE names another attached database the rules' tables are out of reach by their names: the rules wait
    for the model's database to be in use again, and then read the write made by full name."""
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.wedge = m.Relationship(f"{Node} leads to {Node:dst} with {Float:w}")
    Node.prob = m.Property(f"{Node} has {Float:prob}")
    a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
    m.where(a.id == 1).define(a.prob(1.0))
    m.where(Node.wedge(a, b, w)).define(b.prob(dd.max(a.prob * w)))
    m.con.execute("INSERT INTO node (id) VALUES (1), (2), (3)")
    m.con.execute("INSERT INTO rel_node_wedge_node VALUES (1, 2, 0.5)")
    assert m.con.execute("SELECT id, prob FROM node WHERE prob IS NOT NULL ORDER BY id").fetchall() == [(1, 1.0),
                                                                                                        (2, 0.5)]
    capfd.readouterr()
    db = m.con.execute("SELECT current_database()").fetchone()[0]
    m.con.execute("ATTACH ':memory:' AS lumo_other")
    m.con.execute("USE lumo_other")
    m.con.execute("CREATE TABLE node (id INTEGER)")  # a table of the same name in the database in use
    m.con.execute(f"INSERT INTO {db}.main.rel_node_wedge_node VALUES (2, 3, 0.5)")
    m.con.execute(f"DELETE FROM {db}.main.rel_node_wedge_node WHERE source_id = 9")
    m.con.execute(f"USE {db}")
    m.con.execute("DETACH lumo_other")
    want = [(1, 1.0), (2, 0.5), (3, 0.25)]
    assert m.con.execute("SELECT id, prob FROM node WHERE prob IS NOT NULL ORDER BY id").fetchall() == want
    out, err = capfd.readouterr()
    assert "PROXY EXCEPTION" not in out and "Traceback" not in err, (out, err)


@pytest.mark.parametrize("read", ["proxy", "query", "flush"])
@pytest.mark.parametrize("order", ["rule, then write", "write, then rule"])
def test_a_raw_write_beside_a_rule_added_since_is_seen(order, read):
    # A rule added after the rules settled makes only the rules it can affect evaluate again; a write the proxy did
    # not see must still bring back the others.
    m, Node = closure_model()
    assert m.con.execute("SELECT * FROM rel_node_reach_node").fetchall() == [(0, 1)]

    def add_rule():
        Node.hub = m.Property(f"{Node} is a hub {Integer:hub}")
        h = Node.ref("h")
        m.where(h.id == 3).define(h.hub(1))

    def write():
        m.con.__dict__["_con"].execute(f"INSERT INTO {E2} VALUES (1, 2)")

    for step in ((add_rule, write) if order == "rule, then write" else (write, add_rule)):
        step()
    assert reach_of(m, Node, read) == {(0, 1), (0, 2), (1, 2)}
    assert m.con.execute("SELECT id FROM node WHERE hub = 1").fetchall() == [(3,)]


REACHED = {(0, 1), (0, 2), (1, 2)}


def _cursor_begins(cur, how):
    cur.begin() if how == "begin()" else cur.execute("BEGIN")


@pytest.mark.parametrize("how", ["autocommit", "BEGIN", "begin()", "cursor of a cursor"])
def test_a_cursor_of_the_model_reads_what_the_rules_derive_now(how):
    """A cursor is a connection of its own: its read of a derived relation settles the rules first, as a read of
    the model's connection does (and its BEGIN, so that its snapshot holds them settled)."""
    m, Node = closure_model()
    assert m.con.execute("SELECT * FROM rel_node_reach_node").fetchall() == [(0, 1)]
    m.con.execute(f"INSERT INTO {E2} VALUES (1, 2)")
    cur = m.con.cursor()
    if how == "cursor of a cursor":
        cur = cur.cursor()
    elif how != "autocommit":
        _cursor_begins(cur, how)
    assert set(cur.execute("SELECT * FROM rel_node_reach_node").fetchall()) == REACHED
    cur.close()


@pytest.mark.parametrize("how", ["BEGIN", "begin()"])
def test_a_cursor_reading_derived_rows_after_its_own_transaction_wrote_is_refused(how):
    """The rules settle on the model's connection, which cannot see the cursor's open transaction: a read of what
    they derive there after that transaction's writes is refused, reads of other tables answer, and after COMMIT
    the cursor reads the rules settled over its rows."""
    m, Node = closure_model()
    assert m.con.execute("SELECT * FROM rel_node_reach_node").fetchall() == [(0, 1)]
    cur = m.con.cursor()
    _cursor_begins(cur, how)
    cur.execute(f"INSERT INTO {E2} VALUES (1, 2)")
    with pytest.raises(duckdb.Error, match="this cursor's transaction wrote rows that the model's rules read"):
        cur.execute("SELECT * FROM rel_node_reach_node").fetchall()
    assert cur.execute(f"SELECT count(*) FROM {E2}").fetchall() == [(2,)]
    cur.execute("COMMIT")
    assert set(cur.execute("SELECT * FROM rel_node_reach_node").fetchall()) == REACHED
    assert set(m.con.execute("SELECT * FROM rel_node_reach_node").fetchall()) == REACHED
    cur.close()


@pytest.mark.parametrize("in_transaction", [False, True], ids=["autocommit", "in a transaction"])
def test_a_read_of_derived_rows_while_a_table_the_rules_read_is_dropped_is_refused(in_transaction):
    """Between a DROP of a table the rules read and its CREATE, what they derive cannot be brought up to date: a
    read of it is refused rather than answered from their last evaluation; a read of another table answers."""
    m, Node = closure_model()
    assert m.con.execute("SELECT * FROM rel_node_reach_node").fetchall() == [(0, 1)]
    if in_transaction:
        m.con.execute("BEGIN")
    m.con.execute(f"CREATE TEMP TABLE keep AS SELECT * FROM {E2}")
    m.con.execute(f"DROP TABLE {E2}")
    with pytest.raises(duckdb.Error, match=f"the rules use table {E2}, which is dropped"):
        m.con.execute("SELECT * FROM rel_node_reach_node").fetchall()
    assert m.con.execute("SELECT count(*) FROM node").fetchall() == [(5,)]
    m.con.execute(f"CREATE TABLE {E2} AS SELECT * FROM keep")
    m.con.execute(f"INSERT INTO {E2} VALUES (1, 2)")
    assert set(m.con.execute("SELECT * FROM rel_node_reach_node").fetchall()) == REACHED
    if in_transaction:
        m.con.execute("ROLLBACK")
        assert m.con.execute("SELECT * FROM rel_node_reach_node").fetchall() == [(0, 1)]


def test_reads_that_see_nothing_the_rules_derive_answer_while_a_column_they_read_is_renamed():
    """While node.score has another name the rules cannot settle: a read of what they derive, or of a name that may
    stand for it (a star, a whole row), is refused; one of the table's other columns answers."""
    m, _ = good_model()
    m.con.execute("ALTER TABLE node RENAME COLUMN score TO s2")
    m.con.execute("INSERT INTO node VALUES (3, 1.0, NULL)")
    for text in ("SELECT id, good FROM node", "SELECT * FROM node", "SELECT n FROM node AS n",
                 "SELECT max(n.good) FROM node AS n"):
        with pytest.raises(duckdb.Error, match="node.score"):
            m.con.execute(text).fetchall()
    assert m.con.execute("SELECT id FROM node ORDER BY id").fetchall() == [(1,), (2,), (3,)]
    assert m.con.execute("SELECT count(*), max(s2) FROM node").fetchall() == [(3, 1.0)]
    assert m.con.sql("SELECT id FROM node WHERE s2 > 0.5 ORDER BY id").fetchall() == [(1,), (3,)]
    m.con.execute("ALTER TABLE node RENAME COLUMN s2 TO score")
    assert m.con.execute("SELECT id, good FROM node ORDER BY id").fetchall() == [(1, 0.9), (2, None), (3, 1.0)]


@pytest.mark.parametrize("how", ["ROLLBACK", "rollback()"])
def test_a_cursor_transaction_aborted_by_a_failing_statement_rolls_back(how):
    m, Node = closure_model()
    cur = m.con.cursor()
    cur.execute("BEGIN")
    cur.execute(f"INSERT INTO {E2} VALUES (1, 2)")
    with pytest.raises(duckdb.ConversionException):
        cur.execute("SELECT (SELECT 1) / CAST(chr(120) AS INTEGER)")
    cur.rollback() if how == "rollback()" else cur.execute("ROLLBACK")
    assert cur.execute("SELECT * FROM rel_node_reach_node").fetchall() == [(0, 1)]


@pytest.mark.parametrize("probe", ["commit mark", "open transaction"])
def test_the_settle_s_probes_wait_for_another_thread_s_statement_and_leave_its_result(probe):
    """Whether the rules' inputs moved (and, where the mark cannot be read, whether a transaction is open) is asked
    on the model's connection under its statement lock: another thread's statement and the fetch of its result are
    never cut into."""
    import threading

    from dovra_duckdb.compiler import datalog_compiler as dc

    m, _ = closure_model()
    ask = {"commit mark": dc.commit_mark, "open transaction": dc._in_user_transaction}[probe]
    held, answered, done = threading.Event(), [], threading.Event()

    def other():
        with m.con.statement_lock():
            result = m.con.__dict__["_con"].execute("SELECT range FROM range(3)")
            held.set()
            done.wait(0.5)  # the probe, asked meanwhile, waits for the lock
            answered.append(result.fetchall())

    thread = threading.Thread(target=other)
    thread.start()
    held.wait()
    prober = threading.Thread(target=lambda: (ask(m), done.set()))
    prober.start()
    thread.join()
    prober.join()
    assert answered == [[(0,), (1,), (2,)]]


def _read_only_model(path, config=None):
    m = Model(db_path=path, config=config) if config else Model(db_path=path)
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.score = m.Property(f"{Node} has {Float:score}")
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    Node.half = m.Property(f"{Node} has {Float:half}")
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    m.define(Node.half(Node.score * 0.5))
    return m, Node


# What is written behind the model's back before the file is opened read-only, and which reads then answer from
# what is stored (the rest are refused: nothing can bring it up to date).
_READ_ONLY_CASES = {
    "nothing": ("SELECT 1", {"reach", "half", "score", "reach query"}),
    "an edge": (f"INSERT INTO {E2} VALUES (2, 3)", set()),
    "a score": ("UPDATE node SET score = 10 WHERE id = 0", {"reach", "score"}),
}


@pytest.mark.parametrize("case", list(_READ_ONLY_CASES))
def test_a_model_opened_read_only_answers_what_is_stored_while_it_is_fresh(tmp_path, case, capsys):
    path = str(tmp_path / "ro.db")
    m, Node = _read_only_model(path)
    m.con.execute("INSERT INTO node (id, score) SELECT range, range FROM range(4)")
    m.con.execute(f"INSERT INTO {E2} VALUES (0, 1), (1, 2)")
    assert m.con.execute("SELECT count(*) FROM rel_node_reach_node").fetchone() == (3,)
    unseen, answered = _READ_ONLY_CASES[case]
    m.con._con.execute(unseen)
    m.con.close()
    ro, Node = _read_only_model(path, {"access_mode": "read_only"})
    a, b = Node.ref("a"), Node.ref("b")
    reads = {
        "reach": (lambda: ro.con.execute("SELECT * FROM rel_node_reach_node ORDER BY ALL").fetchall(),
                  [(0, 1), (0, 2), (1, 2)]),
        "half": (lambda: ro.con.execute("SELECT id, half FROM node ORDER BY id").fetchall(),
                 [(i, i * 0.5) for i in range(4)]),
        "score": (lambda: ro.con.execute("SELECT count(*), sum(score) FROM node").fetchall(),
                  [(4, 6.0 if case != "a score" else 16.0)]),
        "reach query": (lambda: sorted(ro.where(a.reach(b)).select(a.id, b.id).to_df().itertuples(index=False,
                                                                                                  name=None)),
                        [(0, 1), (0, 2), (1, 2)]),
    }
    for read, (run, wanted) in reads.items():
        if read in answered:
            assert run() == wanted, read
        else:
            with pytest.raises(Exception, match="read-only"):
                run()
    assert "PROXY EXCEPTION" not in capsys.readouterr().out


@pytest.mark.parametrize("away", ["renamed", "another database in use"])
def test_a_member_derived_into_a_subtypes_table_waits_while_that_table_is_out_of_reach(away, capfd):
    """A derived member of a concept is kept in the rows of its subtype as well: while the subtype's table is out of
    reach by its name the rules wait, and settle once it is back."""
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.val = m.Property(f"{Node} has {Integer:val}")
    m.Concept("Boss", extends=[Node])
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.low = m.Property(f"{Node} has {Integer:low}")
    a, b = Node.ref("a"), Node.ref("b")
    m.where(Node.edge(a, b)).define(a.low(dd.min(b.val).per(a)))
    m.con.execute("INSERT INTO node (id, val) VALUES (1, 5), (2, 3), (3, 1)")
    m.con.execute("INSERT INTO boss (id, val) VALUES (1, 5)")
    m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2)")
    assert m.con.execute("SELECT id, low FROM boss").fetchall() == [(1, 3)]
    capfd.readouterr()
    db = m.con.execute("SELECT current_database()").fetchone()[0]
    if away == "renamed":
        m.con.execute("ALTER TABLE boss RENAME TO lumo_away")
        m.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 3)")
        m.con.execute("ALTER TABLE lumo_away RENAME TO boss")
    else:
        m.con.execute("ATTACH ':memory:' AS lumo_other")
        m.con.execute("USE lumo_other")
        m.con.execute("CREATE TABLE node (id INTEGER, val INTEGER, low INTEGER)")  # a decoy of the same name
        m.con.execute(f"INSERT INTO {db}.main.rel_node_edge_node VALUES (1, 3)")
        m.con.execute(f"USE {db}")
        m.con.execute("DETACH lumo_other")
    assert m.con.execute("SELECT id, low FROM boss").fetchall() == [(1, 1)]
    assert m.con.execute("SELECT id, low FROM node ORDER BY id").fetchall() == [(1, 1), (2, None), (3, None)]
    out, err = capfd.readouterr()
    assert "PROXY EXCEPTION" not in out and "Traceback" not in err, (out, err)


def _end_on_raw(end):
    """BEGIN on the raw connection, a write there that changes nothing, the read, then ``end``."""
    def steps(m):
        raw = m.con.__dict__["_con"]
        raw.execute("BEGIN")
        raw.execute("INSERT OR IGNORE INTO n (id) VALUES (1)")
        yield m.con
        raw.execute(end)
    return steps


def _end_by_con_rollback(m):
    m.con.__dict__["_con"].begin()
    yield m.con
    m.con.rollback()


def _end_by_cursor_rollback(m):
    cur = m.con.cursor()
    cur.execute("BEGIN")
    yield cur
    cur.execute("ROLLBACK")
    cur.close()


def _end_by_failed_statement(m):
    raw = m.con.__dict__["_con"]
    raw.execute("BEGIN")
    yield m.con
    with pytest.raises(duckdb.ConstraintException):
        raw.execute("INSERT INTO n (id) VALUES (1)")
    with pytest.raises(duckdb.TransactionException):
        m.con.execute("SELECT * FROM rel_n_reach_n")
    raw.execute("ROLLBACK")


@pytest.mark.parametrize("transaction", [_end_on_raw("ROLLBACK"), _end_by_con_rollback,
                                         _end_by_cursor_rollback, _end_by_failed_statement, _end_on_raw("COMMIT")],
                         ids=["raw ROLLBACK", "rollback()", "cursor", "aborted", "COMMIT"])
def test_a_fact_first_loaded_inside_a_transaction_outlives_its_rollback(transaction):
    """A fact defined outside a transaction and first loaded by a read inside one stays defined whatever ends that
    transaction: a rollback takes its row, and the next read loads it again (once)."""
    m = Model()
    N = m.Concept("N", identify_by={"id": Integer})
    N.likes = m.Relationship(f"{N} likes {N:other}")
    N.reach = m.Relationship(f"{N} reaches {N:target}")
    a, b, c = N.ref("a"), N.ref("b"), N.ref("c")
    m.where(N.likes(a, b)).define(a.reach(b))
    m.where(a.reach(b), N.likes(b, c)).define(a.reach(c))
    raw = m.con.__dict__["_con"]
    m.con.execute("INSERT INTO n (id) VALUES (1), (2), (3), (5), (6)")
    m.con.execute("INSERT INTO rel_n_likes_n VALUES (2, 3), (1, 2)")

    def check(con, fact):
        got = set(con.execute("SELECT source_id, target_id FROM rel_n_reach_n").fetchall())
        frame = m.where(a.reach(b)).select(a.id.alias("s"), b.id.alias("t")).to_df()
        likes = set(con.execute("SELECT source_id, target_id FROM rel_n_likes_n").fetchall())
        assert ((5, 1) in likes, got, set(map(tuple, frame.itertuples(index=False)))) == \
            (fact, closure(likes), closure(likes))

    check(m.con, False)
    m.define(N.likes(N.lookup(id=5), N.lookup(id=1)))
    steps = transaction(m)
    check(next(steps), True)
    next(steps, None)
    check(m.con, True)
    m.con.execute("BEGIN; INSERT INTO n (id) VALUES (8); INSERT INTO rel_n_likes_n VALUES (6, 1); COMMIT")
    check(m.con, True)
    raw.cursor().execute("UPDATE rel_n_likes_n SET target_id = 5 WHERE source_id = 6")
    check(m.con, True)
    raw.execute("DELETE FROM rel_n_likes_n WHERE source_id = 5")
    check(m.con, False)


def test_a_fact_defined_inside_a_transaction_goes_with_its_rollback():
    m = Model()
    N = m.Concept("N", identify_by={"id": Integer})
    N.likes = m.Relationship(f"{N} likes {N:other}")
    raw = m.con.__dict__["_con"]
    m.con.execute("INSERT INTO n (id) VALUES (1), (5)")
    raw.execute("BEGIN")
    m.define(N.likes(N.lookup(id=5), N.lookup(id=1)))
    assert m.con.execute("SELECT * FROM rel_n_likes_n").fetchall() == [(5, 1)]
    raw.execute("ROLLBACK")
    assert m.con.execute("SELECT * FROM rel_n_likes_n").fetchall() == []
