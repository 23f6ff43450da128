"""Derived relations stay right whatever road a write takes: statements the proxy reads row by row, statements it
cannot read (``sql()``, upserts, deletes by one column), and writes it never sees (an appender, a cursor, a
relation's ``insert``, the raw connection behind the model, another connection to its database, TRUNCATE on either).
Bridged and unbridged models are held to a plain-Python fixpoint after every write."""
import math
import os
import random
import warnings

import pandas as pd
import pytest

from dovra_duckdb import JoinTable, Model, String
from dovra_duckdb.compiler.datalog_semiring import TROPICAL

from test_fivm_bridge import read_dist, weighted_model

TEXT_NODES = ["a", "b", "NULL", "None", "c", "x"]


def reach_model(bridge, key_type=String):
    m = Model()
    m.enable_fivm_bridge = bridge
    Node = m.Concept("Node", identify_by={"id": key_type})
    column = "VARCHAR" if key_type is String else "BIGINT"
    m.con.execute(f"CREATE TABLE edges (src {column}, dst {column}, PRIMARY KEY (src, dst))")
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}", mapped_to=JoinTable("edges", "src", "dst"))
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    return m, Node


def read_reach(m, Node):
    a, b = Node.ref("a"), Node.ref("b")
    df = m.where(a.reach(b)).select(a.id.alias("s"), b.id.alias("t")).to_df()
    return {(s, t) for s, t in df.itertuples(index=False)}


# -- the oracles -----------------------------------------------------------------------------------------------------


def closure(nodes, edges):
    live = {(s, d) for s, d in edges if s in nodes and d in nodes}
    reach = set(live)
    while True:
        more = {(a, c) for a, b in reach for b2, c in live if b == b2} - reach
        if not more:
            return reach
        reach |= more


def shortest(nodes, edges):
    if 0 not in nodes:
        return {}
    dist = {0: 0.0}
    for _ in range(len(nodes) + 1):
        for (s, d), w in edges.items():
            if s in dist and d in nodes and dist[s] + w < dist.get(d, math.inf):
                dist[d] = dist[s] + w
    return dist


# -- the roads -------------------------------------------------------------------------------------------------------


def _literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    return repr(value)


def _tuple(values):
    return "(" + ", ".join(_literal(v) for v in values) + ")"


ADD_ROADS = ["execute", "sql", "executemany", "append", "cursor", "table_insert", "insert_or_replace",
             "insert_select", "with_insert", "merge", "raw", "second"]
DELETE_ROADS = ["execute", "sql", "cursor", "delete_by_source", "raw", "second"]
SET_ROADS = ["execute", "sql", "insert_or_replace", "cursor", "raw", "second"]
NODE_ROADS = ["execute", "sql", "append", "cursor", "table_insert", "raw", "second"]


def unwatched(m, road):
    """A connection the proxy never wraps: the raw one behind the model, or another to the same database."""
    raw = m.con._con
    return raw if road == "raw" else raw.cursor()


def add_rows(m, table, rows, road):
    """Insert `rows` (tuples of every column) into `table` by `road`."""
    con = m.con
    marks = ", ".join("?" for _ in rows[0])
    if road == "execute":
        for row in rows:
            con.execute("INSERT INTO " + table + " VALUES (" + marks + ")", list(row))
    elif road == "sql":
        con.sql("INSERT INTO " + table + " VALUES " + ", ".join(_tuple(r) for r in rows))
    elif road == "executemany":
        con.executemany("INSERT INTO " + table + " VALUES (" + marks + ")", [list(r) for r in rows])
    elif road == "append":
        columns = [c[0] for c in con.execute("SELECT * FROM " + table + " LIMIT 0").description]
        frame = pd.DataFrame([list(r) for r in rows], columns=columns)
        con.append(table, frame)
    elif road == "cursor":
        cursor = con.cursor()
        for row in rows:
            cursor.execute("INSERT INTO " + table + " VALUES (" + marks + ")", list(row))
        cursor.close()
    elif road == "table_insert":
        for row in rows:
            con.table(table).insert(list(row))
    elif road == "insert_or_replace":
        con.execute("INSERT OR REPLACE INTO " + table + " VALUES " + ", ".join(_tuple(r) for r in rows))
    elif road == "insert_select":
        con.execute("INSERT INTO " + table + " SELECT * FROM (VALUES " + ", ".join(_tuple(r) for r in rows) + ")")
    elif road == "with_insert":
        con.execute("WITH fresh AS (SELECT * FROM (VALUES " + ", ".join(_tuple(r) for r in rows) + ")) INSERT INTO "
                    + table + " SELECT * FROM fresh")
    elif road == "merge":
        con.sql("MERGE INTO " + table + " USING (SELECT * FROM (VALUES " + ", ".join(_tuple(r) for r in rows)
                + ")) AS fresh ON FALSE WHEN NOT MATCHED THEN INSERT")
    elif road in ("raw", "second"):
        unwatched(m, road).execute("INSERT INTO " + table + " VALUES " + ", ".join(_tuple(r) for r in rows))
    else:
        raise AssertionError(road)


def delete_rows(m, table, key_col, keys, road, extra=None):
    """Delete the rows whose `key_col` (and `extra` = (column, value)) match, by `road`."""
    where = key_col + " = ?" + ("" if extra is None else " AND " + extra[0] + " = ?")
    params = [keys] + ([] if extra is None else [extra[1]])
    literal_where = key_col + " = " + _literal(keys) + ("" if extra is None else " AND " + extra[0] + " = "
                                                         + _literal(extra[1]))
    if road == "execute":
        m.con.execute("DELETE FROM " + table + " WHERE " + where, params)
    elif road in ("sql", "delete_by_source"):
        m.con.sql("DELETE FROM " + table + " WHERE " + literal_where)
    elif road == "cursor":
        m.con.cursor().execute("DELETE FROM " + table + " WHERE " + where, params)
    elif road in ("raw", "second"):
        unwatched(m, road).execute("DELETE FROM " + table + " WHERE " + where, params)
    else:
        raise AssertionError(road)


def set_weight(m, s, d, w, road):
    if road == "execute":
        m.con.execute("UPDATE edges SET w = ? WHERE src = ? AND dst = ?", [w, s, d])
    elif road == "sql":
        m.con.sql("UPDATE edges SET w = " + repr(w) + " WHERE src = " + repr(s) + " AND dst = " + repr(d))
    elif road == "insert_or_replace":
        m.con.execute("INSERT OR REPLACE INTO edges VALUES (?, ?, ?)", [s, d, w])
    elif road in ("cursor", "raw", "second"):
        con = m.con.cursor() if road == "cursor" else unwatched(m, road)
        con.execute("UPDATE edges SET w = ? WHERE src = ? AND dst = ?", [w, s, d])
    else:
        raise AssertionError(road)


@pytest.mark.parametrize("table", ["edges", "node"])
@pytest.mark.parametrize("road", ["raw", "second"])
def test_a_write_the_proxy_never_sees_reaches_the_bridged_weighted_view(table, road):
    m, Node = weighted_model(True, TROPICAL, [(0, 1, 1.0), (1, 2, 1.0)], start=(0, 0.0), n=3)
    assert read_dist(m, Node) == {0: 0.0, 1: 1.0, 2: 2.0}
    if table == "edges":
        unwatched(m, road).execute("INSERT INTO edges VALUES (0, 2, 0.5)")
        want = {0: 0.0, 1: 1.0, 2: 0.5}
    else:
        unwatched(m, road).execute("DELETE FROM node WHERE id = 1")
        want = {0: 0.0}
    assert read_dist(m, Node) == want
    m.con.execute("INSERT INTO edges VALUES (2, 0, 1.0)")  # a followed write after the unseen one
    assert read_dist(m, Node) == want


# -- the random runs -------------------------------------------------------------------------------------------------


def node_step(m, rng, kind, nodes, universe, rest):
    """Store a node of `universe` not stored yet (its other columns `rest`), or delete a stored one."""
    if kind == "add_node":
        fresh = [n for n in universe if n not in nodes]
        if fresh:
            n = rng.choice(fresh)
            add_rows(m, "node", [(n,) + rest], rng.choice(NODE_ROADS))
            nodes.add(n)
    elif nodes:
        n = rng.choice(sorted(nodes))
        delete_rows(m, "node", "id", n, rng.choice(["execute", "sql", "cursor", "raw", "second"]))
        nodes.discard(n)


def run_reach(seed, steps, bridge):
    rng = random.Random(seed)
    m, Node = reach_model(bridge)
    nodes, edges = set(), set()
    universe = TEXT_NODES
    for step in range(steps):
        kind = rng.choice(["add", "add", "add", "del", "del_source", "add_node", "add_node", "del_node"] * 3
                          + ["truncate"])
        if kind == "add":
            fresh = [(s, d) for s in universe for d in universe if (s, d) not in edges]
            batch = rng.sample(fresh, min(len(fresh), rng.randint(1, 3)))
            if not batch:
                continue
            add_rows(m, "edges", batch, rng.choice(ADD_ROADS))
            edges |= set(batch)
        elif kind == "del" and edges:
            s, d = rng.choice(sorted(edges))
            delete_rows(m, "edges", "src", s, rng.choice(DELETE_ROADS), extra=("dst", d))
            edges.discard((s, d))
        elif kind == "del_source" and edges:
            s = rng.choice(sorted(edges))[0]
            delete_rows(m, "edges", "src", s, rng.choice(DELETE_ROADS))
            edges = {e for e in edges if e[0] != s}
        elif kind in ("add_node", "del_node"):
            node_step(m, rng, kind, nodes, universe, ())
        elif kind == "truncate":
            (m.con if rng.random() < 0.5 else unwatched(m, rng.choice(["raw", "second"]))).execute("TRUNCATE edges")
            edges = set()
        got = read_reach(m, Node)
        assert got == closure(nodes, edges), (seed, step, bridge, kind)


def run_dist(seed, steps, bridge):
    rng = random.Random(seed)
    m, Node = weighted_model(bridge, TROPICAL, [], start=(0, 0.0), n=0)
    universe = list(range(6)) + [7]  # 7 is never a node: a path through it is no path
    nodes, edges = set(), {}
    for step in range(steps):
        kind = rng.choice(["add", "add", "add", "del", "del_source", "set", "add_node", "add_node", "del_node"] * 3
                          + ["truncate"])
        if kind == "add":
            fresh = [(s, d) for s in universe for d in universe if (s, d) not in edges]
            batch = [(s, d, float(rng.randint(1, 5))) for s, d in rng.sample(fresh, rng.randint(1, 3))]
            add_rows(m, "edges", batch, rng.choice(ADD_ROADS))
            edges.update({(s, d): w for s, d, w in batch})
        elif kind == "del" and edges:
            s, d = rng.choice(sorted(edges))
            delete_rows(m, "edges", "src", s, rng.choice(DELETE_ROADS), extra=("dst", d))
            del edges[(s, d)]
        elif kind == "del_source" and edges:
            s = rng.choice(sorted(edges))[0]
            delete_rows(m, "edges", "src", s, rng.choice(DELETE_ROADS))
            edges = {e: w for e, w in edges.items() if e[0] != s}
        elif kind == "set" and edges:
            s, d = rng.choice(sorted(edges))
            w = float(rng.randint(1, 5))
            set_weight(m, s, d, w, rng.choice(SET_ROADS))
            edges[(s, d)] = w
        elif kind in ("add_node", "del_node"):
            node_step(m, rng, kind, nodes, range(6), (None,))
        elif kind == "truncate":
            (m.con if rng.random() < 0.5 else unwatched(m, rng.choice(["raw", "second"]))).execute("TRUNCATE edges")
            edges = {}
        got = read_dist(m, Node)
        assert got == shortest(nodes, edges), (seed, step, bridge, kind)


RUNS = int(os.environ.get("DOVRA_WRITE_ROAD_RUNS", "2"))


@pytest.mark.parametrize("bridge", [False, True])
@pytest.mark.parametrize("run", [run_reach, run_dist])
def test_random_writes_through_every_road_follow_the_oracle(run, bridge):
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        for seed in range(RUNS):
            run(seed, 25, bridge)
