"""Graph algorithms at their edges: directed similarities, merged unweighted edges, bad weights and parameters,
eigenvector centrality on every shape, typed arguments, determinism, transactions, interrupts and the library
settings; and a fixed-seed random run of every algorithm against networkx and plain set definitions."""
import contextlib
import io
import math
import random
import threading
from collections import defaultdict
from datetime import date

import duckdb
import networkx as nx
import pytest

from dovra_duckdb import Date, Float, Integer, JoinTable, Model, String, count
from dovra_duckdb.reasoners.graph import Graph
from dovra_duckdb.loader import load_facts
from graph_oracle import (Case, check, load, louvain_gap, louvain_random_gap, near, per_node, random_case,
                          rows, run)
from lumo_support import connect_with_lumo


def graph(edges, nodes, directed=True, weighted=False, aggregator=None):
    case = Case(list(nodes), edges, directed, weighted, aggregator)
    return load(case), case


def test_random_graphs_match_networkx():
    run(seed=37, cases=8)


def test_directed_similarities_keep_neighbours_without_out_edges():
    g, case = graph([("a", "c", 1.0), ("b", "c", 1.0)], "abc")
    assert set(rows(g.common_neighbor())) == {("a", "b", "c"), ("b", "a", "c")}
    expected = {"jaccard_similarity": 1.0, "cosine_similarity": 1.0, "adamic_adar": 0.0,
                "preferential_attachment": 1.0}
    for name, score in expected.items():
        assert {(u, v): s for u, v, s in rows(getattr(g, name)())} == {("a", "b"): score, ("b", "a"): score}
        full = {(u, v): s for u, v, s in rows(getattr(g, name)(full=True))}
        assert full[("a", "b")] == score and full[("a", "c")] == 0.0 and not any(map(math.isnan, full.values()))


def test_unweighted_merged_edges_weigh_one():
    edges = [("a", "b", 1.0), ("a", "b", 1.0), ("b", "c", 1.0)]
    for directed in (True, False):
        g, case = graph(edges, "abc", directed=directed, aggregator="sum")
        assert {(u, v): d for u, v, d in rows(g.distance())}[("a", "c")] == 2.0
        assert per_node(g.weighted_outdegree())["a"] == 1.0
        check(case, g)


@pytest.mark.parametrize("edges, method, message", [
    ([("a", "b", -1.0), ("b", "a", -1.0)], "betweenness_centrality", "non-negative"),
    ([("a", "b", -1.0), ("b", "c", -1.0), ("c", "a", -1.0)], "betweenness_centrality", "non-negative"),
    ([("a", "b", -1.0), ("b", "c", 1.0)], "pagerank", "non-negative"),
    ([("a", "b", -1.0), ("b", "c", 1.0)], "louvain", "non-negative"),
    ([("a", "b", float("nan")), ("b", "c", 1.0)], "pagerank", "finite"),
    ([("a", "b", float("nan")), ("b", "c", 1.0)], "distance", "finite"),
    ([("a", "b", float("inf")), ("b", "c", 1.0)], "louvain", "finite"),
    ([("a", "b", float("inf")), ("b", "c", 1.0)], "weighted_degree", "finite"),
])
def test_bad_weights_are_refused(edges, method, message):
    g, _ = graph([(s, d, 1.0) for s, d, _ in edges], "abc", weighted=True)
    # Written in SQL: the loaders read NaN as a missing value.
    for (s, d, w), (edge_id,) in zip(edges, g.model.con.sql("select id from edge order by id").fetchall()):
        g.model.con.execute("update edge set weight = cast(? as double) where id = ?", [str(w), edge_id])
    with pytest.raises(Exception, match=f"lumo: .*{message}"):
        rows(getattr(g, method)())


def test_zero_weights_carry_nothing():
    # Zero weights everywhere: no walk follows any edge, so PageRank is uniform (as networkx gives).
    edges = [("a", "b", 0.0), ("b", "c", 0.0)]
    g, case = graph(edges, "abc", weighted=True)
    ours = per_node(g.pagerank())
    assert ours == pytest.approx(nx.pagerank(case.multigraph(), weight="weight"))
    assert set(per_node(g.louvain()).values()) == {1, 2, 3}


@pytest.mark.parametrize("method, kwargs, name", [
    ("pagerank", {"damping_factor": 1.5}, "damping_factor"),
    ("pagerank", {"damping_factor": -0.1}, "damping_factor"),
    ("pagerank", {"tolerance": -1}, "tolerance"),
    ("pagerank", {"max_iter": 100000}, "max_iter"),
    ("pagerank", {"max_iter": 2.5}, "max_iter"),
    ("eigenvector_centrality", {"tolerance": -1}, "tolerance"),
    ("eigenvector_centrality", {"max_iter": 0}, "max_iter"),
    ("betweenness_centrality", {"num_pivots": -3}, "num_pivots"),
    ("louvain", {"max_sweeps": -1}, "max_sweeps"),
    ("louvain", {"level_tolerance": -1}, "level_tolerance"),
    ("infomap", {"teleportation_rate": -0.5}, "teleportation_rate"),
    ("label_propagation", {"sweep_tolerance": -1}, "sweep_tolerance"),
    ("leiden", {"resolution": -1.0}, "resolution"),
])
def test_bad_parameters_are_refused(method, kwargs, name):
    g, _ = graph([("a", "b", 1.0)], "ab")
    with pytest.raises(Exception, match=f"lumo: {method}\\({name}="):
        rows(getattr(g, method)(**kwargs))


@pytest.mark.parametrize("edges, nodes, directed", [
    ([("a", "b", 1.0), ("a", "c", 1.0), ("a", "d", 1.0)], "abcd", False),  # star
    ([], "abc", False),
    ([], "a", True),
    ([("a", "b", 1.0), ("c", "d", 1.0), ("d", "e", 1.0)], "abcdef", False),  # disconnected
    ([("a", "b", 1.0), ("b", "c", 1.0), ("c", "a", 1.0), ("c", "d", 1.0)], "abcd", True),
])
def test_eigenvector_centrality_matches_networkx(edges, nodes, directed):
    g, case = graph(edges, nodes, directed=directed)
    theirs = nx.eigenvector_centrality(case.simple(), max_iter=1000, tol=1e-10)
    ours = per_node(g.eigenvector_centrality(tolerance=1e-10, max_iter=1000))
    assert ours == pytest.approx(theirs, abs=1e-6)


def test_eigenvector_centrality_on_a_dag_stops_at_max_iter():
    g, _ = graph([("a", "b", 1.0), ("b", "c", 1.0)], "abc")
    ours = per_node(g.eigenvector_centrality())
    assert sum(v * v for v in ours.values()) == pytest.approx(1.0)
    assert ours["c"] > ours["b"] > ours["a"] > 0
    con = g.model.con
    run_sql = ("select lumo_graph_run('eigenvector_centrality', 3, [{'s': 0, 'd': 1, 'w': 1.0}, "
               "{'s': 1, 'd': 2, 'w': 1.0}], true, [TOLERANCE, 200.0], 0)")
    with pytest.raises(duckdb.Error, match=r"lumo: eigenvector_centrality\(tolerance="):
        con.sql(run_sql.replace("TOLERANCE", "-1.0")).fetchall()
    assert len(con.sql(run_sql.replace("TOLERANCE", "0.0")).fetchall()[0][0]) == 3


def test_lumo_graph_run_checks_its_arguments_first():
    con = load(Case(["a"], [], True, False, None)).model.con
    for n in (2 ** 62, 2 ** 40):
        with pytest.raises(duckdb.Error, match="lumo: lumo_graph_run: the node count .* exceeds the limit of"):
            con.sql(f"select lumo_graph_run('pagerank', {n}, [], true, [0.85, 1e-6, 100.0], 0)").fetchall()
    with pytest.raises(duckdb.Error, match="lumo: lumo_graph_run: edge 0 has a node index outside"):
        con.sql("select lumo_graph_run('louvain', 2, [{'s': 0, 'd': 5, 'w': 1.0}], false, "
                "[1.0, 10.0, 0.01, 0.0001], 0)").fetchall()


def test_arguments_of_the_wrong_kind_are_refused():
    g, _ = graph([("a", "b", 1.0)], "ab")
    m = g.model
    other = m.Concept("City", identify_by={"name": Integer})
    n, c = g.Node.ref(), other.ref()
    with pytest.raises(Exception, match="lumo: .*\"score\" holds values"):
        m.where(g.pagerank()(n, c)).select(n.id).to_df()
    with pytest.raises(Exception, match="lumo: .*not of the node concept"):
        m.where(g.degree()(c, Integer.ref())).select(c.name).to_df()


def test_community_labels_are_deterministic_with_parallel_edges():
    edges = [(f"n{i}", f"n{(i * 7 + k) % 20}", 1.0 + k) for i in range(20) for k in range(1, 4)]
    edges += edges[:10]
    for aggregator in (None, "sum"):
        g, _ = graph(edges, [f"n{i}" for i in range(20)], directed=False, weighted=True, aggregator=aggregator)
        for method in ("louvain", "leiden", "label_propagation"):
            first = per_node(getattr(g, method)())
            assert all(per_node(getattr(g, method)()) == first for _ in range(3))


def test_graph_runs_read_the_open_transaction():
    g, _ = graph([("a", "b", 1.0)], "abc", directed=False)
    con = g.model.con
    before = {"a": 1, "b": 1, "c": 2}
    joined = {"a": 1, "b": 1, "c": 1}

    def components():
        return per_node(g.weakly_connected_component())

    def add_edge(s, d):
        node = g._node_concept
        load_facts(g.model, [g.Edge.new(src=node.lookup(id=s), dst=node.lookup(id=d))])

    assert components() == before
    con.execute("BEGIN")
    add_edge("b", "c")
    assert components() == joined
    assert rows(g.num_edges()) == [(2,)]
    con.execute("ROLLBACK")
    assert components() == before and rows(g.num_edges()) == [(1,)]
    con.execute("BEGIN")
    add_edge("b", "c")
    con.execute("COMMIT")
    assert components() == joined


def test_interrupt_stops_a_graph_run():
    con = connect_with_lumo()
    n = 20000
    sql = (f"select list_sum(lumo_graph_run('eigenvector_centrality', {n}, (select list({{'s': s, 'd': (s * k + 7) % "
           f"{n}, 'w': 1.0}}) from range({n}) as t(s), (values (1), (31)) as v(k)), true, [0.0, 10000.0], 0))")
    done = threading.Event()

    def interrupt():
        while not done.wait(0.05):
            con.interrupt()

    thread = threading.Thread(target=interrupt)
    thread.start()
    try:
        with pytest.raises(duckdb.InterruptException):
            con.sql(sql).fetchall()
    finally:
        done.set()
        thread.join()
    # The connection goes on working.
    assert con.sql("select 1").fetchall() == [(1,)]


def test_library_paths_follow_external_access(tmp_path):
    con = connect_with_lumo()
    with pytest.raises(duckdb.Error, match="lumo: lumo_networkit_library must name a regular file"):
        con.execute(f"SET lumo_networkit_library = '{tmp_path}'")
    with pytest.raises(duckdb.Error, match="lumo: lumo_networkit_bridge must name a regular file"):
        con.execute("SET lumo_networkit_bridge = '/nonexistent/liblumo_networkit.so'")
    library = tmp_path / "lib.so"
    library.write_bytes(b"")
    con.execute(f"SET lumo_networkit_bridge = '{library}'")
    con.execute("SET enable_external_access = false")
    for name in ("lumo_networkit_library", "lumo_networkit_bridge"):
        with pytest.raises(duckdb.Error, match=f"lumo: {name} cannot be set while enable_external_access is false"):
            con.execute(f"SET {name} = '{library}'")


def test_grouping_by_an_algorithm_result():
    edges = [("a", "b", 1.0), ("c", "d", 1.0), ("d", "e", 1.0)]
    g, case = graph(edges, "abcdef", directed=False)
    m = g.model
    n, c = g.Node.ref(), Integer.ref()
    sizes = m.where(g.weakly_connected_component()(n, c)).select(c, count(n).per(c)).to_df()
    assert sorted(map(tuple, sizes.values.tolist())) == [(1, 2), (2, 3), (3, 1)]
    histogram = m.where(g.degree()(n, c)).select(c, count(n).per(c)).to_df()
    assert sorted(map(tuple, histogram.values.tolist())) == [(0, 1), (1, 4), (2, 1)]


@pytest.mark.parametrize("method", ["reachable", "distance", "common_neighbor", "jaccard_similarity"])
def test_pair_sets_restrict_both_ends(method):
    edges = [("a", "b", 1.0), ("b", "c", 1.0), ("a", "c", 1.0), ("c", "d", 1.0), ("d", "a", 1.0)]
    g, case = graph(edges, "abcd")
    m = g.model
    u, v = g.Node.ref(), g.Node.ref()
    relation = getattr(g, method)
    extra = [g.Node.ref() if method == "common_neighbor" else Float.ref() for _ in range(relation().arity - 2)]
    everything = {r[:2] for r in rows(relation())}
    for keyword in ("between", "full"):
        if method in ("reachable", "distance") and keyword == "full":
            continue
        query = m.where(u.id <= "b", relation(**{keyword: u})(u, v, *extra)).select(u.id, v.id)
        ours = set(map(tuple, query.to_df().values.tolist()))
        if keyword == "full" and method != "common_neighbor":
            assert ours == {("a", "b"), ("b", "a")}
        else:
            assert ours == {(x, y) for x, y in everything if x <= "b" and y <= "b"}


def test_label_propagation_keeps_planted_blocks_apart():
    # Four dense blocks with sparse links between them: the blocks come back as communities, not one label.
    blocks = nx.planted_partition_graph(4, 10, 0.7, 0.02, seed=5)
    g, _ = graph([(u, v, 1.0) for u, v in blocks.edges()], list(blocks.nodes()), directed=False)
    labels = per_node(g.label_propagation())
    groups = {}
    for node, label in labels.items():
        groups.setdefault(label, set()).add(node)
    ours = nx.community.modularity(blocks, groups.values())
    planted = nx.community.modularity(blocks, blocks.graph["partition"])
    assert len(groups) >= 4 and ours >= planted - 0.01


def test_louvain_reaches_the_quality_of_networkx_on_planted_blocks():
    # The default single level is the whole multilevel method, not one round of moving nodes.
    gaps = [louvain_gap(seed) for seed in range(8)]
    assert min(gaps) >= -0.01, gaps
    # More levels go on from the communities found and never lose modularity.
    assert all(louvain_gap(seed, max_levels=3, level_tolerance=0.0) >= gaps[seed] - 1e-9 for seed in range(3))


def test_louvain_on_random_graphs_is_as_good_as_networkx():
    # Text and integer keys, directed and weighted forms, self-loops, parallel edges, isolated nodes, empty graphs.
    rng = random.Random(370)
    gaps = []
    for i in range(12):
        case = random_case(rng)
        gaps.append(louvain_random_gap(case, load(case), i))
    assert min(gaps) >= -0.05 and sum(gaps) / len(gaps) >= -0.002, gaps


@pytest.mark.parametrize("edges, nodes, expected", [
    ([], "abc", [{"a"}, {"b"}, {"c"}]),
    ([("a", "a", 1.0), ("b", "b", 2.0)], "abc", [{"a"}, {"b"}, {"c"}]),
    # Two triangles joined by one edge, and a node of its own.
    ([("a", "b", 1.0), ("b", "c", 1.0), ("c", "a", 1.0), ("x", "y", 1.0), ("y", "z", 1.0), ("z", "x", 1.0),
      ("c", "x", 1.0)], "abcxyzq", [{"a", "b", "c"}, {"x", "y", "z"}, {"q"}]),
])
@pytest.mark.parametrize("directed", [True, False])
def test_louvain_on_small_shapes(edges, nodes, expected, directed):
    g, case = graph(edges, nodes, directed=directed)
    for settings in ({}, {"max_levels": 3, "level_tolerance": 0.0}, {"max_sweeps": 1}, {"sweep_tolerance": 1.0}):
        labels = per_node(g.louvain(**settings))
        groups = defaultdict(set)
        for node, label in labels.items():
            groups[label].add(node)
        assert sorted(map(sorted, groups.values())) == sorted(map(sorted, expected)), settings


@pytest.mark.parametrize("seed", range(6))
def test_reachable_from_some_sources_matches_networkx(seed):
    rng = random.Random(seed)
    case = random_case(rng)
    while len(case.nodes) < 5:
        case = random_case(rng)
    g = load(case)
    G = case.multigraph()
    chosen = set(rng.sample(case.nodes, 3))
    u, v = g.Node.ref(), g.Node.ref()
    query = g.model.where(u.id.isin(sorted(chosen)), g.reachable(from_=u)(u, v)).select(u.id, v.id)
    ours = set(map(tuple, query.to_df().values.tolist()))
    assert ours == {(x, y) for x in chosen for y in nx.descendants(G, x) | {x}}, case


def bridged_graphs(node_type, src_type, dst_type, nodes, ends):
    """Nodes keyed by `node_type`, and edges e0, e1.. whose ends (source, target) are rows of two existing bridge
    tables with end columns of their own types."""
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    raw = m.con.__dict__.get("_con", m.con)
    raw.execute(f"create table link_src(link varchar, node {src_type})")
    raw.execute(f"create table link_dst(link varchar, node {dst_type})")
    node = m.Concept("Node", identify_by={"id": node_type})
    link = m.Concept("Link", identify_by={"id": String})
    link.src = m.Relationship(f"{link} starts at {node:src}",
                              mapped_to=JoinTable("link_src", "link", "node", False, False))
    link.dst = m.Relationship(f"{link} ends at {node:dst}",
                              mapped_to=JoinTable("link_dst", "link", "node", False, False))
    graphs = {directed: Graph(m, directed=directed, weighted=False, node_concept=node, edge_concept=link,
                              edge_src_relationship=link.src, edge_dst_relationship=link.dst)
              for directed in (True, False)}
    m.con.execute("SELECT 1")
    raw.executemany("insert into node values (?)", [(k,) for k in nodes])
    raw.executemany("insert into link values (?)", [(f"e{i}",) for i in range(len(ends))])
    raw.executemany("insert into link_src values (?, ?)", [(f"e{i}", s) for i, (s, _) in enumerate(ends)])
    raw.executemany("insert into link_dst values (?, ?)", [(f"e{i}", d) for i, (_, d) in enumerate(ends)])
    return graphs, raw


@pytest.mark.parametrize("node_type, src_type, dst_type, nodes, ends", [
    # text ends meet integer node keys as integers, as the tables' join compares them
    (Integer, "VARCHAR", "VARCHAR", [7, 8, 9, 10],
     [("007", "8"), ("9", "10"), ("+9", " 8"), ("0x9", "8e0"), ("1_0", "7.4"), ("11", "7")]),
    # each bridge by its own type
    (Integer, "VARCHAR", "BIGINT", [7, 8, 9, 10], [("07", 8), ("1_0", 9), ("8.0", 7)]),
    # text ends meet date node keys as dates
    (Date, "VARCHAR", "VARCHAR", [date(2024, 1, 5), date(2024, 1, 6), date(2024, 2, 1)],
     [("2024-1-5", "2024-01-06"), ("2024-02-01", "2024-1-06")]),
], ids=["int-text", "int-text-bigint", "date-text"])
def test_bridge_ends_meet_node_keys_of_another_type_as_the_tables_join(node_type, src_type, dst_type, nodes, ends):
    graphs, raw = bridged_graphs(node_type, src_type, dst_type, nodes, ends)

    day = (lambda k: k.date()) if node_type is Date else (lambda k: k)  # to_df gives a date key as a Timestamp

    def every_road(g, relation, con):
        frame = {day(k): v for k, v in rows(relation)}
        assert {day(d["id"]): d[relation.to_df().columns[1]] for d in relation.to_dict()} == frame
        node, value = g.Node.ref(), relation.column_types[1].ref()
        assert dict(con.execute(g.model.select(node.id, value).where(relation(node, value)).to_sql()).fetchall()) \
            == frame
        return frame

    joined = raw.sql("select a.id, b.id from link l join link_src s on l.id = s.link join link_dst d on l.id = d.link "
                     "join node a on a.id = s.node join node b on b.id = d.node").fetchall()
    texts = {str(k) for k in nodes}
    assert len(joined) > sum(str(s) in texts and str(d) in texts for s, d in ends)  # more than the texts meet
    G = nx.MultiDiGraph()
    G.add_nodes_from(nodes)
    G.add_edges_from(joined)
    directed, undirected = graphs[True], graphs[False]
    assert every_road(directed, directed.degree(), raw) == dict(G.degree())
    assert every_road(directed, directed.outdegree(), raw) == dict(G.out_degree())
    assert every_road(undirected, undirected.degree(), raw) == dict(G.degree())
    near(every_road(directed, directed.pagerank(tolerance=1e-10), raw), nx.pagerank(G, alpha=0.85, tol=1e-12))
    components = {x: min(c) for c in nx.weakly_connected_components(G) for x in c}
    rank = {c: i + 1 for i, c in enumerate(sorted(set(components.values())))}
    assert every_road(undirected, undirected.weakly_connected_component(), raw) == \
        {x: rank[components[x]] for x in nodes}
    assert {(day(u), day(v)) for u, v in rows(directed.outneighbor())} == set(joined)
    assert rows(directed.num_edges()) == [(len(joined),)]
    assert {(day(u), day(v)) for u, v in rows(directed.reachable())} == {(u, v) for u in nodes for v in nx.descendants(G, u) | {u}}


@pytest.mark.parametrize("algorithm", ["degree", "outneighbor"])
def test_a_bridge_end_that_cannot_meet_the_node_keys_fails_as_the_join(algorithm):
    graphs, raw = bridged_graphs(Integer, "VARCHAR", "VARCHAR", [7, 8], [("7", "8"), ("x7", "8")])
    with pytest.raises(duckdb.ConversionException):
        raw.sql("select * from link_src s join node a on a.id = s.node").fetchall()
    with pytest.raises(Exception, match="x7"):
        getattr(graphs[True], algorithm)().to_df()
