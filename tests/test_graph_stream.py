"""The streamed road of the graph engines: node keys and edges read by one aggregate in the caller's statement, which
numbers the nodes itself. Graphs large enough that several threads collect them (so their collections meet), with
text and sparse integer keys, edges to keys that are no node, NULL ends and parallel edges, against networkx on
every road (to_df and the SQL of to_sql); seeded runs give one answer whatever the thread count; the raw functions
refuse bad input, stop on interrupt and take keys of any type."""
import contextlib
import io
import math
import random
from collections import defaultdict
from datetime import date

import duckdb
import networkx as nx
import pandas as pd
import pytest

from dovra_duckdb import Date, Float, Integer, JoinTable, Model, String
from dovra_duckdb.reasoners.graph import Graph
from graph_oracle import Case, estimated_betweenness, every_road
from lumo_support import connect_with_lumo, connect_with_networkit, run_interrupted


def _random_graph(seed, integer):
    rng = random.Random(seed)
    n = 3000
    keys = rng.sample(range(-10**9, 10**9), n) if integer else [f"k{rng.randrange(10**8)}-{i}" for i in range(n)]
    strangers = [10**9 + i for i in range(20)] if integer else [f"nobody{i}" for i in range(20)]
    edges = []
    for i in range(12000):
        s = rng.choice(keys)
        d = s if rng.random() < 0.02 else rng.choice(keys if rng.random() < 0.99 else strangers)
        edges.append((f"e{i}", s, d, rng.choice([0.5, 1.0, 2.0])))
    edges += [(f"p{i}", s, d, w) for i, (_, s, d, w) in enumerate(edges[:300])]  # parallel edges
    edges.append(("nullend", keys[0], None, 1.0))
    return keys, edges


def _load(keys, edges, integer, directed, weighted):
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    m.Concept("Node", identify_by={"id": Integer if integer else String})
    g = Graph(m, directed=directed, weighted=weighted)
    raw = m.con.__dict__.get("_con", m.con)
    frame = pd.DataFrame({"e": [e for e, _, _, _ in edges], "s": [s for _, s, _, _ in edges],
                          "d": [d for _, _, d, _ in edges], "w": [w for _, _, _, w in edges]})
    raw.register("lumo_test_edges", frame)
    raw.register("lumo_test_nodes", pd.DataFrame({"k": keys}))
    raw.execute("INSERT INTO node SELECT k FROM lumo_test_nodes")
    columns = [c for (c,) in raw.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = 'edge'").fetchall()]
    raw.execute("INSERT INTO edge SELECT e" + (", w" if len(columns) == 2 else "") + " FROM lumo_test_edges")
    raw.execute("INSERT INTO rel_edge_src_node SELECT e, s FROM lumo_test_edges")
    raw.execute("INSERT INTO rel_edge_dst_node SELECT e, d FROM lumo_test_edges WHERE d IS NOT NULL")
    raw.execute("SET threads = 4")
    return g, raw


def _both_roads(g, raw, relation):
    """Rows of the relation through to_df, to_dict and its SQL run by hand, which must agree."""
    return every_road(g, relation, raw)


def _near(ours, theirs, tol):
    assert set(ours) == set(theirs)
    for k, v in theirs.items():
        assert math.isclose(ours[k], v, rel_tol=tol, abs_tol=tol), (k, ours[k], v)


@pytest.mark.parametrize("integer", [False, True])
def test_collected_graphs_match_networkx(integer):
    keys, edges = _random_graph(37 + integer, integer)
    node_set = set(keys)
    kept = [(s, d, w) for _, s, d, w in edges if s in node_set and d in node_set]
    g, raw = _load(keys, edges, integer, directed=True, weighted=True)
    G = nx.MultiDiGraph()
    G.add_nodes_from(keys)
    G.add_weighted_edges_from(kept)
    out_w, deg = defaultdict(float), defaultdict(int)
    for s, d, w in kept:
        out_w[s] += w
        deg[s] += 1
        deg[d] += 1
    assert _both_roads(g, raw, g.degree()) == {k: deg[k] for k in keys}
    assert _both_roads(g, raw, g.indegree()) == dict(G.in_degree())
    _near(_both_roads(g, raw, g.weighted_outdegree()), {k: out_w[k] for k in keys}, 1e-9)
    _near(_both_roads(g, raw, g.pagerank(tolerance=1e-10)), nx.pagerank(G, alpha=0.85, tol=1e-12, weight="weight"),
          1e-6)
    components = {x: min(c) for c in nx.weakly_connected_components(G) for x in c}
    ours = _both_roads(g, raw, g.weakly_connected_component())
    rank = {m: i + 1 for i, m in enumerate(sorted(set(components.values())))}
    assert ours == {x: rank[components[x]] for x in keys}
    simple = nx.Graph(G.to_undirected())
    simple.remove_edges_from(nx.selfloop_edges(simple))
    assert _both_roads(g, raw, g.triangle_count()) == nx.triangles(simple)
    assert [tuple(r) for r in g.num_triangles().to_df().itertuples(index=False)] == \
        [(sum(nx.triangles(simple).values()) // 3,)]


@pytest.mark.parametrize("shown, read_alone", [("key", True), ("label", False)])
def test_a_node_read_only_by_its_key_is_the_relations_node_column(shown, read_alone):
    """A node variable read through its key alone takes it from the relation's node column, and the query joins no
    node table beside the graph's own; one whose other members are read joins it. Equal answers either way, on
    every road, and an edge to a key that is no node adds no row."""
    keys, edges = _random_graph(11, False)
    g, raw = _load(keys, edges, False, directed=True, weighted=False)
    m, node = g.model, g._node_concept
    node.label = m.Property(f"{node} is labelled {String:label}")
    m.con.execute("SELECT 1")
    raw.execute("UPDATE node SET label = 'L' || id")
    v, score = node.ref("v"), Float.ref("score")
    query = m.select(v.id if shown == "key" else v.label, score).where(g.pagerank(tolerance=1e-10)(v, score))
    sql = query.to_sql()
    assert ('"node" AS "v"' not in sql) == read_alone, sql
    node_set = set(keys)
    G = nx.MultiDiGraph()
    G.add_nodes_from(keys)
    G.add_edges_from((s, d) for _, s, d, _ in edges if s in node_set and d in node_set)
    expected = {(k if shown == "key" else "L" + k): p for k, p in nx.pagerank(G, alpha=0.85, tol=1e-12).items()}
    for frame in (query.to_df(), raw.execute(sql).df()):
        _near(dict(frame.itertuples(index=False, name=None)), expected, 1e-6)


def test_seeded_runs_give_one_answer_at_any_thread_count():
    keys, edges = _random_graph(5, False)
    g, raw = _load(keys, edges, False, directed=False, weighted=False)
    answers = []
    for threads in (1, 4, 2, 4):
        raw.execute(f"SET threads = {threads}")
        answers.append(tuple(_both_roads(g, raw, method()) for method in (g.louvain, g.label_propagation)))
    assert all(a == answers[0] for a in answers)


@pytest.mark.parametrize("directed", [True, False])
@pytest.mark.parametrize("weighted", [False, True])
def test_estimated_betweenness_is_one_answer_at_any_thread_count(directed, weighted):
    # Large enough for several threads to share the pivots; the answer is the plain-Python estimate's.
    rng = random.Random(11)
    keys = [f"v{rng.randrange(10**8)}-{i}" for i in range(6000)]
    weights = [0.0, 0.5, 1.0, 1.5, 2.0] if weighted else [1.0]
    edges = [(f"e{i}", rng.choice(keys), rng.choice(keys), rng.choice(weights)) for i in range(50000)]
    edges += [(f"p{i}", s, d, w) for i, (_, s, d, w) in enumerate(edges[:500])]  # parallel edges
    g, raw = _load(keys, edges, False, directed=directed, weighted=weighted)
    answers = []
    for threads in (1, 4, 2, 3):
        raw.execute(f"SET threads = {threads}")
        answers.append(_both_roads(g, raw, g.betweenness_centrality(num_pivots=10)))
    assert all(a == answers[0] for a in answers)
    case = Case(keys, [(s, d, w) for _, s, d, w in edges], directed, weighted, None)
    _near(answers[0], estimated_betweenness(case, 10), 1e-9)


@pytest.mark.parametrize("directed", [True, False])
@pytest.mark.parametrize("weighted", [False, True])
def test_pagerank_is_one_answer_at_any_thread_count(directed, weighted):
    # Enough nodes for the rounds to run in several blocks, which threads claim as they come; the ranks are
    # networkx's and the same to the last bit at every thread count.
    rng = random.Random(23)
    keys = [f"r{i}" for i in range(20000)]
    weights = [0.5, 1.0, 2.0] if weighted else [1.0]
    edges = [(f"e{i}", rng.choice(keys), rng.choice(keys), rng.choice(weights)) for i in range(60000)]
    g, raw = _load(keys, edges, False, directed=directed, weighted=weighted)
    answers = []
    for threads in (1, 4, 2, 3):
        raw.execute(f"SET threads = {threads}")
        answers.append(_both_roads(g, raw, g.pagerank(tolerance=1e-10)))
    assert all(a == answers[0] for a in answers)
    G = nx.DiGraph() if directed else nx.Graph()
    G.add_nodes_from(keys)
    for _, s, d, w in edges:  # parallel edges count each, as their summed weight
        if G.has_edge(s, d):
            G[s][d]["weight"] += w
        else:
            G.add_edge(s, d, weight=w)
    _near(answers[0], nx.pagerank(G, alpha=0.85, tol=1e-12, weight="weight"), 1e-6)


def test_collect_refuses_bad_input_and_keeps_working():
    con = connect_with_lumo()
    edges = "(values (1, 'a', 'a', null::double), (1, 'b', 'b', null), (0, 'a', 'b', 1.0)) as t(t, s, d, w)"
    cases = [
        (f"select lumo_graph_collect('nosuch', true, []::double[], 0, false, t, s, d, w) from {edges}",
         "unknown algorithm"),
        (f"select lumo_graph_collect(s, true, []::double[], 0, false, t, s, d, w) from {edges}", "must be a constant"),
        (f"select lumo_graph_collect('pagerank', true, [1.5, 1e-6, 10.0], 0, false, t, s, d, w) from {edges}",
         "damping_factor"),
        (f"select lumo_graph_collect('pagerank', true, [0.85, null, 10.0], 0, false, t, s, d, w) from {edges}",
         "must not be NULL"),
        (f"select lumo_graph_collect('louvain', false, [1.0, 10.0, 0.01, 0.0001], -1, false, t, s, d, w) from {edges}",
         "seed must not be negative"),
        (f"select lumo_graph_collect('degree', true, [1.0], 0, false, t, s, d, w) from {edges}", "takes no parameters"),
        ("select lumo_graph_value(12345, 'a')", "is not one of this query's runs"),
        (f"select lumo_graph_collect('pagerank', true, [0.85, 1e-6, 10.0], 0, true, t, s, d, 'nan'::double) "
         f"from {edges}", "graph edge weights must be finite numbers, found nan"),
        (f"select lumo_graph_collect('betweenness_centrality', true, [10.0], 0, true, t, s, d, -1.0) from {edges}",
         "needs non-negative edge weights"),
        (f"select lumo_graph_collect('degree', true, [], 0, false, t, s, d, w, s, s, s, 12345::ubigint) from {edges}",
         "is not one of this query's lumo_graph_nodes results"),
        (f"select lumo_graph_collect('degree', true, [], 0, false, t, s, d, w, s, s, s, null::ubigint) from {edges}",
         "is not one of this query's lumo_graph_nodes results"),
        (f"select lumo_graph_collect('degree', true, [], 0, false, t, s, d, w, s, s, s, nk) from {edges}, "
         "(select lumo_graph_nodes(k) as nk from (values ('a'), ('b')) as n(k))", "whole edges \\(tag 0\\) cannot"),
    ]
    for sql, message in cases:
        with pytest.raises(duckdb.Error, match="lumo: .*" + message):
            con.sql(sql).fetchall()
    # Edge keys of types with no cast between them fail as the tables' join would.
    with pytest.raises(duckdb.ConversionException, match="INTEGER -> DATE"):
        con.sql(f"select lumo_graph_collect('degree', true, [], 0, false, t, s, d, w, 1, date '2024-01-01', 1) "
                f"from {edges}").fetchall()
    # A bad weight on an edge whose end is no node is no edge at all, as a NULL end is none.
    sql = ("select lumo_graph_value(h, 'a') from (select lumo_graph_collect('weighted_outdegree', true, []::double[], "
           "0, true, t, s, d, w) as h from (values (1, 'a', 'a', null), (0, 'a', 'zz', 'nan'::double), "
           "(0, 'a', null, 7.0), (0, 'a', 'a', null)) as t(t, s, d, w))")
    assert con.sql(sql).fetchall() == [(1.0,)]
    assert con.sql("select 1").fetchall() == [(1,)]


PARTS = ("(2, null, null, 2.0, 'x'), (3, 'a', null, null, 'x'), (4, null, 'b', null, 'x'), "  # a -> b, 2.0
         "(3, 'c', null, null, 'x'), "  # a second source: c -> b, 2.0
         "(2, null, null, 5.0, 'y'), (3, 'b', null, null, 'y'), "  # no target: no edge
         "(3, 'a', null, null, 'z'), (4, null, 'c', null, 'z'), "  # no edge row: no edge
         "(2, null, null, 1.0, null), (3, 'a', null, null, null), (4, null, 'a', null, null), "  # no key
         "(2, null, null, 4.0, 'w'), (3, 'ghost', null, null, 'w'), (4, null, 'a', null, 'w')")  # an end no node's


@pytest.mark.parametrize("rows, expected", [
    (PARTS + ", (0, 'b', 'a', 3.0, null)", [("a", 2.0), ("b", 3.0), ("c", 2.0)]),  # a whole edge beside the parts
    ("(0, 'a', 'a', 1.0, null) limit 0", [("a", 0.0), ("b", 0.0), ("c", 0.0)]),  # no edge at all
], ids=["parts", "no-edge"])
@pytest.mark.parametrize("numbered", [False, True], ids=["keys-read-beside", "keys-numbered-first"])
def test_collect_joins_edge_parts_given_by_hand(rows, expected, numbered):
    """The form with an edge key: edge rows (tag 2), source rows (3) and target rows (4) meet by edge key, rows
    without a key or an end join nothing, and whole edges (tag 0) may come beside them. The node keys come as rows
    of tag 1, or numbered first by lumo_graph_nodes, whose handle every row carries (and a row of tag 1 alone where
    no edge row comes)."""
    con = connect_with_lumo()
    nodes = "(values ('a'), ('b'), ('c')) as n(s)"
    if numbered:
        rows = rows.replace("(0, 'b', 'a', 3.0, null)", "(2, null, null, 3.0, 'v'), (3, 'b', null, null, 'v'), "
                                                         "(4, null, 'a', null, 'v')")
        source = (f"(select * from (values (1, null, null, null::double, null::varchar)) union all "
                  f"(select * from (values {rows}))) as v(t, s, d, w, e), "
                  f"(select lumo_graph_nodes(s) as nk from {nodes})")
        call = "t, s, d, w, e, e, e, nk"
    else:
        source = (f"(select 1, s, s, null, null from {nodes} union all "
                  f"(select * from (values {rows}))) as v(t, s, d, w, e)")
        call = "t, s, d, w, e, e, e"
    sql = ("select s, lumo_graph_value(h, s) from (select lumo_graph_collect('weighted_outdegree', true, "
           f"[]::double[], 0, true, {call}) as h from {source}), {nodes} order by s")
    assert con.sql(sql).fetchall() == expected


_ODD_KEYS = ["", "ab", "ab\x00", "abcdefgh", "abcdefgh\x00", "abcdefghi", "abcdefgi", "b", "\u00e9", "\u00e9t\u00e9",
             "zzzzzzzzzzzz", "A"]


def _many_keys(kind):
    """Thousands of keys, enough to be sorted by their bytes rather than compared: texts of every length that share
    their first eight bytes in runs, hold a NUL or bytes above 127; or integers of both signs and every size."""
    rng = random.Random(5)
    if kind == "integer":
        return sorted({rng.choice([-1, 1]) * rng.randrange(1 << rng.randrange(1, 63)) for _ in range(6000)})
    heads = ["", "abcdefgh", "abcdefghij", "\u00e9t\u00e9-", "ab\x00", "zz"]
    return sorted(set(_ODD_KEYS) | {rng.choice(heads) + "".join(rng.choice("a\x00z\u00e9")
                                                              for _ in range(rng.randrange(6))) for _ in range(6000)})


@pytest.mark.parametrize("kind", ["few", "many texts", "integer"])
def test_nodes_are_numbered_in_key_order(kind):
    """Lone nodes are components of their own, labelled by their keys' ranks: texts that share their first eight
    bytes, differ past them, hold a NUL or bytes above 127 rank as DuckDB sorts them; integers by value."""
    con = connect_with_lumo()
    keys = _ODD_KEYS if kind == "few" else _many_keys(kind)
    con.execute("create table keys as select unnest(?::" + ("bigint" if kind == "integer" else "varchar") +
                "[]) as k", [keys])
    sql = ("select k, lumo_graph_value(h, k) from (select lumo_graph_collect('weakly_connected_component', false, "
           "[]::double[], 0, false, 1, k, k, null) as h from keys), keys")
    labels = dict(con.sql(sql).fetchall())
    order = [k for (k,) in con.sql("select k from keys order by k").fetchall()]
    assert [labels[k] for k in order] == [float(i + 1) for i in range(len(keys))]


def test_keys_of_any_type():
    con = connect_with_lumo()
    sql = ("with n(k) as (select date '2024-01-01' + i::int from range(5) t(i)), "
           "g as (select lumo_graph_collect('degree', false, []::double[], 0, false, t, s, d, null) as h from "
           "(select 1 as t, k as s, k as d from n union all select 0, k, k + 1 from n)) "
           "select k, lumo_graph_value(h, k) from n, g order by k")
    assert [v for _, v in con.sql(sql).fetchall()] == [1.0, 2.0, 2.0, 2.0, 1.0]


@pytest.mark.parametrize("parts", [False, True], ids=["edges", "parts"])
@pytest.mark.parametrize("call", ["'eigenvector_centrality', true, [0.0, 10000.0], 0, false",
                                  "'betweenness_centrality', true, [20000.0], 0, true"], ids=["eigenvector", "betweenness"])
def test_interrupt_stops_a_collected_run(call, parts):
    con = connect_with_networkit()
    n = 20000
    edges = f"select s, (s * k + 7) % {n} as d, (s % 3) + 0.5 as w, s * 100 + k as e from range({n}) t(s), (values (1), (31)) v(k)"
    if parts:
        rows = (f"select 1 as t, i as s, i as d, null::double as w, null::bigint as e from range({n}) r(i) union all "
                f"select 2, null, null, w, e from ({edges}) union all select 3, s, null, null, e from ({edges}) "
                f"union all select 4, null, d, null, e from ({edges})")
        sql = f"select lumo_graph_collect({call}, t, s, d, w, e, e, e) from ({rows})"
    else:
        sql = (f"select lumo_graph_collect({call}, t, s, d, w) from "
               f"(select 1 as t, i as s, i as d, null::double as w from range({n}) r(i) union all "
               f"select 0, s, d, w from ({edges}))")
    assert isinstance(run_interrupted(con, sql), duckdb.InterruptException)
    assert con.sql("select 1").fetchall() == [(1,)]


@pytest.mark.parametrize("integer", [True, False], ids=["integer", "text"])
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("n", [50_000, 150_000])
def test_fifty_thousand_keys_numbered_by_one_thread_or_several(integer, threads, n):
    """One thread's key table grows several times (integer keys far apart; text keys longer than eight bytes that
    share their first eight), and several threads' tables are numbered as one: the largest taking in the others'
    keys, or (past a few hundred thousand keys in all) part by part on several threads. Every node's degree is still
    its own."""
    con = connect_with_lumo()
    con.execute(f"SET threads = {threads}")
    key = "i * 7919 - 50000" if integer else "'shared-prefix-' || i"
    con.execute(f"create table n as select {key} as k from range({n}) t(i)")
    con.execute(f"create table e as select a.k as s, b.k as d from range({2 * n}) t(j) "
                f"join (select {key} as k, i from range({n}) t(i)) a on a.i = hash(j * 3) % {n} "
                f"join (select {key} as k, i from range({n}) t(i)) b on b.i = hash(j * 5) % {n}")
    got = con.sql("with g as (select lumo_graph_collect('degree', false, []::double[], 0, false, t, s, d, null) as h "
                  "from (select 1 as t, k as s, k as d from n union all select 0, s, d from e)) "
                  "select k, lumo_graph_value(h, k) from n, g").fetchall()
    want = con.sql("select k, count(*) from (select s as k from e union all select d from e) group by k union all "
                   "select k, 0 from n where k not in (select s from e union select d from e)").fetchall()
    assert sorted(got) == sorted((k, float(v)) for k, v in want)


@pytest.mark.parametrize("edge_key", ["short", "long", "integer", "every length"])
def test_edges_in_bridge_tables_join_as_the_tables_do(edge_key):
    """Edge ends in bridge tables of their own are joined to the edge rows in lumo, by edge key: bridge rows of no
    edge add nothing, an edge with two sources or without a target counts as the three tables' join does, and the
    keys may be short texts, long texts, integers, or texts of every length from none to eighteen bytes."""
    rng = random.Random(71)
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    node = m.Concept("Node", identify_by={"id": String})
    link = m.Concept("Link", identify_by={"id": Integer if edge_key == "integer" else String})
    link.src = m.Relationship(f"{link} starts at {node:src}")
    link.dst = m.Relationship(f"{link} ends at {node:dst}")
    link.weight = m.Property(f"{link} weighs {Float:weight}")
    graphs = {directed: Graph(m, directed=directed, weighted=True, node_concept=node, edge_concept=link,
                              edge_src_relationship=link.src, edge_dst_relationship=link.dst,
                              edge_weight_relationship=link.weight) for directed in (True, False)}
    m.con.execute("SELECT 1")
    raw = m.con.__dict__.get("_con", m.con)

    def key(i):
        if edge_key == "every length":
            return "" if i == 0 else str(i) + "." * (i % 15)
        return i * 7 + 3 if edge_key == "integer" else ("edge-number-%06d" % i if edge_key == "long" else "e%d" % i)
    keys = [f"n{i}" for i in range(400)]
    rows, sources, targets = [], [], []
    for i in range(6000):
        if i % 50 != 7:  # a few bridge rows name no edge
            rows.append((key(i), rng.choice([0.5, 1.0, 3.0])))
        sources.append((key(i), rng.choice(keys + ["stranger"])))
        if i % 40 == 5:
            sources.append((key(i), rng.choice(keys)))  # a second source
        if i % 30 != 11:  # some edges have no target
            targets.append((key(i), rng.choice(keys)))
    for table, values in (("node", [(k,) for k in keys]), ("link", rows), ("rel_link_src_node", sources),
                          ("rel_link_dst_node", targets)):
        raw.register("lumo_test_rows", pd.DataFrame(values))
        raw.execute(f"INSERT INTO {table} SELECT * FROM lumo_test_rows")
        raw.unregister("lumo_test_rows")
    raw.execute("SET threads = 4")
    weight = dict(rows)
    by_edge = defaultdict(lambda: ([], []))
    for e, k in sources:
        by_edge[e][0].append(k)
    for e, k in targets:
        by_edge[e][1].append(k)
    joined = [(s, d, weight[e]) for e, (ss, ds) in by_edge.items() if e in weight for s in ss for d in ds
              if s in keys and d in keys]
    degree, out_weight = defaultdict(int), defaultdict(float)
    for s, d, w in joined:
        degree[s] += 1
        degree[d] += 1
        out_weight[s] += w
    directed, undirected = graphs[True], graphs[False]
    assert every_road(directed, directed.degree(), raw) == {k: degree[k] for k in keys}
    _near(every_road(directed, directed.weighted_outdegree(), raw), {k: out_weight[k] for k in keys}, 1e-9)
    G = nx.MultiDiGraph()
    G.add_nodes_from(keys)
    G.add_weighted_edges_from(joined)
    _near(every_road(directed, directed.pagerank(tolerance=1e-10), raw),
          nx.pagerank(G, alpha=0.85, tol=1e-12, weight="weight"), 1e-6)
    components = {x: min(c) for c in nx.weakly_connected_components(G) for x in c}
    rank = {c: i + 1 for i, c in enumerate(sorted(set(components.values())))}
    assert every_road(undirected, undirected.weakly_connected_component(), raw) == \
        {x: rank[components[x]] for x in keys}


@pytest.mark.parametrize("edge_type, src_type, dst_type, edge_keys, src_keys, dst_keys", [
    # text bridge keys meet an integer edge key as integers, as the tables' join compares them
    ("Integer", "VARCHAR", "VARCHAR", [7, 8, 9, 10], ["007", " 8", "9", "10"], ["7", "08", "+9", "10"]),
    # each bridge by its own type: one of text, one of integers
    ("Integer", "VARCHAR", "BIGINT", [7, 8, 9, 10], ["07", "8", "9", "10"], [7, 8, 9, 10]),
    # text bridge keys meet a date edge key as dates
    ("Date", "VARCHAR", "VARCHAR", [date(2024, 1, 5), date(2024, 1, 6), date(2024, 2, 1), date(2024, 2, 2)],
     ["2024-1-5", "2024-01-06", "2024-02-01", "2024-2-02"], ["2024-01-05", "2024-1-6", "2024-02-01", "2024-02-02"]),
], ids=["int-text", "int-text-int", "date-text"])
def test_bridge_keys_of_another_type_join_as_the_tables_do(edge_type, src_type, dst_type, edge_keys, src_keys,
                                                           dst_keys):
    """Existing bridge tables whose edge-key columns have another type than the edge's key: edges are what the
    tables' SQL join makes of them, whatever the road."""
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    raw = m.con.__dict__.get("_con", m.con)
    raw.execute(f"create table link_src(link {src_type}, node varchar)")
    raw.execute(f"create table link_dst(link {dst_type}, node varchar)")
    node = m.Concept("Node", identify_by={"id": String})
    link = m.Concept("Link", identify_by={"id": {"Integer": Integer, "Date": Date}[edge_type]})
    link.src = m.Relationship(f"{link} starts at {node:src}",
                              mapped_to=JoinTable("link_src", "link", "node", False, False))
    link.dst = m.Relationship(f"{link} ends at {node:dst}",
                              mapped_to=JoinTable("link_dst", "link", "node", False, False))
    graphs = {directed: Graph(m, directed=directed, weighted=False, node_concept=node, edge_concept=link,
                              edge_src_relationship=link.src, edge_dst_relationship=link.dst)
              for directed in (True, False)}
    m.con.execute("SELECT 1")
    keys = ["a", "b", "c", "d", "e"]
    raw.executemany("insert into node values (?)", [(k,) for k in keys])
    raw.executemany("insert into link values (?)", [(k,) for k in edge_keys])
    ends = list(zip(keys, keys[1:]))
    raw.executemany("insert into link_src values (?, ?)", [(k, s) for k, (s, _) in zip(src_keys, ends) if k])
    raw.executemany("insert into link_dst values (?, ?)", [(k, d) for k, (_, d) in zip(dst_keys, ends) if k])
    joined = raw.sql("select s.node, d.node from link l join link_src s on l.id = s.link "
                     "join link_dst d on l.id = d.link").fetchall()
    assert joined  # the case has edges that only a join in the tables' types finds
    degree = defaultdict(int)
    for s, d in joined:
        degree[s] += 1
        degree[d] += 1
    directed, undirected = graphs[True], graphs[False]
    assert every_road(directed, directed.degree(), raw) == {k: degree[k] for k in keys}
    G = nx.MultiDiGraph()
    G.add_nodes_from(keys)
    G.add_edges_from(joined)
    _near(every_road(directed, directed.pagerank(tolerance=1e-10), raw), nx.pagerank(G, alpha=0.85, tol=1e-12), 1e-6)
    components = {x: min(c) for c in nx.weakly_connected_components(G) for x in c}
    rank = {c: i + 1 for i, c in enumerate(sorted(set(components.values())))}
    assert every_road(undirected, undirected.weakly_connected_component(), raw) == \
        {x: rank[components[x]] for x in keys}
