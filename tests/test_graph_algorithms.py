"""Every graph algorithm of the catalogue through a model query, against networkx on small directed, undirected,
weighted and disconnected graphs."""
import math

import networkx as nx
import pytest

from dovra_duckdb import Float, Integer, Model
from dovra_duckdb.loader import load_facts
from dovra_duckdb.reasoners.graph import Graph

# a..d form a directed cycle with a chord and weights; e-f is a separate component; g is isolated.
EDGES = [("a", "b", 1.0), ("b", "c", 2.0), ("c", "a", 1.0), ("c", "d", 0.5), ("d", "b", 3.0), ("e", "f", 1.0),
         ("a", "d", 4.0)]
NODES = "abcdefg"
# Two five-cliques joined by one edge, and a separate pair.
COMMUNITY_EDGES = ([(f"p{i}", f"p{j}", 1.0) for i in range(5) for j in range(i + 1, 5)]
                   + [(f"q{i}", f"q{j}", 1.0) for i in range(5) for j in range(i + 1, 5)]
                   + [("p0", "q0", 1.0), ("r0", "r1", 1.0)])
COMMUNITY_NODES = [f"p{i}" for i in range(5)] + [f"q{i}" for i in range(5)] + ["r0", "r1"]


def build(directed, weighted, edges=EDGES, nodes=NODES, aggregator=None):
    m = Model()
    g = Graph(m, directed=directed, weighted=weighted, aggregator=aggregator)
    node = g._node_concept
    load_facts(m, [g.Node.new(id=x) for x in nodes])
    load_facts(m, [g.Edge.new(src=node.lookup(id=s), dst=node.lookup(id=t), weight=w if weighted else None)
                   for s, t, w in edges])
    oracle = nx.DiGraph() if directed else nx.Graph()
    oracle.add_nodes_from(nodes)
    oracle.add_weighted_edges_from(edges)
    return g, oracle


@pytest.fixture(scope="module", params=[(True, True), (True, False), (False, True), (False, False)],
                ids=["directed-weighted", "directed", "undirected-weighted", "undirected"])
def graphs(request):
    return build(*request.param)


@pytest.fixture(scope="module")
def communities():
    return build(False, False, COMMUNITY_EDGES, COMMUNITY_NODES)


def rows(relation):
    return [tuple(r) for r in relation.to_df().itertuples(index=False)]


def per_node(relation):
    return {r[0]: r[1] for r in rows(relation)}


def weight(g):
    return "weight" if g.weighted else None


def close(ours, theirs, tol=1e-6):
    assert set(ours) == set(theirs)
    for k in theirs:
        assert ours[k] == pytest.approx(theirs[k], abs=tol), k


def test_counts(graphs):
    g, G = graphs
    assert rows(g.num_nodes()) == [(G.number_of_nodes(),)]
    assert rows(g.num_edges()) == [(G.number_of_edges(),)]


def test_degrees(graphs):
    g, G = graphs
    assert per_node(g.degree()) == dict(G.degree())
    indegree = G.in_degree() if g.directed else G.degree()
    outdegree = G.out_degree() if g.directed else G.degree()
    assert per_node(g.indegree()) == dict(indegree)
    assert per_node(g.outdegree()) == dict(outdegree)
    w = weight(g)
    close(per_node(g.weighted_degree()), dict(G.degree(weight=w)))
    if g.directed:
        close(per_node(g.weighted_indegree()), dict(G.in_degree(weight=w)))
        close(per_node(g.weighted_outdegree()), dict(G.out_degree(weight=w)))
    close(per_node(g.degree_centrality()), nx.degree_centrality(G))


def test_neighbours(graphs):
    g, G = graphs
    both = {(u, v) for u in G for v in nx.all_neighbors(G, u)}
    assert set(rows(g.neighbor())) == both
    if g.directed:
        assert set(rows(g.inneighbor())) == {(u, v) for u in G for v in G.predecessors(u)}
        assert set(rows(g.outneighbor())) == {(u, v) for u in G for v in G.successors(u)}
    else:
        assert set(rows(g.inneighbor())) == set(rows(g.outneighbor())) == both


def test_pagerank(graphs):
    g, G = graphs
    ours = per_node(g.pagerank(tolerance=1e-10, max_iter=1000))
    close(ours, nx.pagerank(G, alpha=0.85, weight=weight(g), tol=1e-12, max_iter=1000), tol=1e-6)
    assert sum(ours.values()) == pytest.approx(1.0)


def test_betweenness_exact_with_enough_pivots(graphs):
    g, G = graphs
    close(per_node(g.betweenness_centrality(num_pivots=1000)),
          nx.betweenness_centrality(G, normalized=False, weight=weight(g)))


def test_betweenness_with_pivots_is_deterministic(communities):
    g, G = communities
    first = per_node(g.betweenness_centrality(num_pivots=4))
    assert first == per_node(g.betweenness_centrality(num_pivots=4))
    assert set(first) == set(G)


def test_eigenvector_centrality(communities):
    g, G = communities
    # On a connected graph: the two cliques without the separate pair.
    ours = per_node(g.eigenvector_centrality(tolerance=1e-12))
    main = G.subgraph([n for n in G if not n.startswith("r")])
    theirs = nx.eigenvector_centrality_numpy(main)
    scale = math.sqrt(sum(ours[n] ** 2 for n in main))
    close({n: ours[n] / scale for n in main}, theirs, tol=1e-4)


def test_reachable_and_distance(graphs):
    g, G = graphs
    reach = {(u, v) for u in G for v in nx.descendants(G, u) | {u}}
    assert set(rows(g.reachable())) == reach
    theirs = {(u, v): d for u, lengths in nx.shortest_path_length(G, weight=weight(g)) for v, d in lengths.items()}
    ours = {(u, v): d for u, v, d in rows(g.distance())}
    close(ours, theirs)


def test_components_are_numbered_by_smallest_key(graphs):
    g, G = graphs
    components = nx.weakly_connected_components(G) if g.directed else nx.connected_components(G)
    expected = {}
    for number, members in enumerate(sorted(components, key=min), start=1):
        expected.update({n: number for n in members})
    assert per_node(g.weakly_connected_component()) == expected
    assert rows(g.is_connected()) == [(False,)]


def test_connected_and_acyclic():
    g, G = build(True, False, [("a", "b", 1.0), ("b", "c", 1.0), ("a", "c", 1.0)], "abc")
    assert rows(g.is_connected()) == [(True,)]
    assert rows(g.is_acyclic()) == [(nx.is_directed_acyclic_graph(G),)] == [(True,)]
    g, G = build(False, False, [("a", "b", 1.0), ("b", "c", 1.0), ("a", "c", 1.0)], "abcd")
    assert rows(g.is_acyclic()) == [(nx.is_forest(G),)] == [(False,)]
    g, G = build(False, False, [("a", "b", 1.0), ("b", "c", 1.0)], "abcd")
    assert rows(g.is_acyclic()) == [(True,)]


def test_directed_cycle_is_not_acyclic(graphs):
    g, G = graphs
    expected = nx.is_directed_acyclic_graph(G) if g.directed else nx.is_forest(G)
    assert rows(g.is_acyclic()) == [(expected,)]


def test_diameter_range(graphs):
    g, G = graphs
    hops = max(d for _, lengths in nx.shortest_path_length(G) for d in lengths.values())
    low, high = g.diameter_range()
    assert rows(low) == rows(high) == [(hops,)]


def test_similarities_on_the_undirected_view():
    g, G = build(False, False)
    pairs = [(u, v) for u, v, _ in rows(g.jaccard_similarity())]
    assert pairs and all(u != v for u, v in pairs)
    for method, oracle in (("jaccard_similarity", nx.jaccard_coefficient), ("adamic_adar", nx.adamic_adar_index),
                           ("preferential_attachment", nx.preferential_attachment)):
        ours = {(u, v): s for u, v, s in rows(getattr(g, method)()) if (u, v) in set(pairs)}
        close(ours, {(u, v): s for u, v, s in oracle(G, pairs)})
    cosine = {(u, v): s for u, v, s in rows(g.cosine_similarity())}
    for u, v in pairs:
        common = len(set(G[u]) & set(G[v]))
        assert cosine[(u, v)] == pytest.approx(common / math.sqrt(len(G[u]) * len(G[v])))
    full = rows(g.jaccard_similarity(full=True))
    assert len(full) == len(G) * (len(G) - 1)
    assert {(u, v) for u, v, s in full if s > 0} == set(pairs)


def test_common_neighbours():
    g, G = build(False, False)
    expected = {(u, v, w) for u in G for v in G if u != v for w in nx.common_neighbors(G, u, v)}
    assert set(rows(g.common_neighbor())) == expected


def test_triangles_and_clustering(communities):
    g, G = communities
    triangles = {frozenset(c) for c in nx.enumerate_all_cliques(G) if len(c) == 3}
    ordered = rows(g.triangle())
    assert len(ordered) == 6 * len(triangles) and {frozenset(t) for t in ordered} == triangles
    unique = rows(g.unique_triangle())
    assert len(unique) == len(triangles) and all(a < b < c for a, b, c in unique)
    assert rows(g.num_triangles()) == [(len(triangles),)]
    assert per_node(g.triangle_count()) == nx.triangles(G)
    close(per_node(g.local_clustering_coefficient()), nx.clustering(G))
    assert rows(g.average_clustering_coefficient())[0][0] == pytest.approx(nx.average_clustering(G))


def community_labels(g, G, method):
    labels = per_node(getattr(g, method)())
    assert set(labels) == set(G)
    # Numbered 1.. in the order of each community's smallest key.
    firsts = sorted((min(n for n in labels if labels[n] == c), c) for c in set(labels.values()))
    assert [c for _, c in firsts] == list(range(1, len(firsts) + 1))
    # Deterministic for the same seed.
    assert per_node(getattr(g, method)()) == labels
    return labels, [{n for n in labels if labels[n] == c} for c in set(labels.values())]


@pytest.mark.parametrize("method", ["louvain", "leiden", "infomap"])
def test_communities_by_modularity(communities, method):
    g, G = communities
    _, partition = community_labels(g, G, method)
    reference = nx.community.modularity(G, nx.community.louvain_communities(G, seed=1))
    assert nx.community.modularity(G, partition) >= reference - 1e-9


def test_label_propagation_reaches_a_stable_labelling(communities):
    g, G = communities
    labels, partition = community_labels(g, G, "label_propagation")
    # Each node carries a label that is most frequent among its neighbours, and the partition is no worse than
    # putting every node in one community.
    for n in G:
        counts = {}
        for v in G[n]:
            counts[labels[v]] = counts.get(labels[v], 0) + 1
        assert counts[labels[n]] == max(counts.values())
    assert nx.community.modularity(G, partition) >= nx.community.modularity(G, [set(G)])


def test_parallel_edges_and_aggregators():
    edges = [("a", "b", 1.0), ("a", "b", 3.0), ("b", "a", 5.0), ("b", "c", 2.0)]
    g, _ = build(True, True, edges, "abc")
    assert per_node(g.outdegree()) == {"a": 2, "b": 2, "c": 0}
    assert rows(g.num_edges()) == [(4,)]
    for aggregator, ab in (("sum", 4.0), ("max", 3.0), ("min", 1.0), ("mean", 2.0)):
        g, _ = build(True, True, edges, "abc", aggregator=aggregator)
        assert rows(g.num_edges()) == [(3,)]
        assert per_node(g.weighted_outdegree())["a"] == pytest.approx(ab)
    g, _ = build(False, True, edges, "abc", aggregator="sum")
    assert rows(g.num_edges()) == [(2,)]
    assert {(u, v): d for u, v, d in rows(g.distance())}[("a", "b")] == pytest.approx(9.0)


def test_results_join_the_rest_of_the_query(communities):
    g, G = communities
    m = g.model
    n = g.Node.ref()
    k = Integer.ref()
    df = m.select(n.id, k).where(g.degree(of=n)(n, k), n.id == "p0").to_df()
    assert df.values.tolist() == [["p0", 5]]
    s = Float.ref()
    top = m.select(n.id).where(g.pagerank()(n, s), s > 0.1).to_df()
    assert set(top.iloc[:, 0]) == {x for x, v in nx.pagerank(G).items() if v > 0.1}
    u, v = g.Node.ref(), g.Node.ref()
    d = Float.ref()
    far = m.select(u.id, v.id, d).where(g.distance(from_=u)(u, v, d), u.id == "r0").to_df()
    assert sorted(map(tuple, far.values.tolist())) == [("r0", "r0", 0.0), ("r0", "r1", 1.0)]


def test_empty_and_edgeless_graphs():
    g, _ = build(True, False, [], "")
    assert rows(g.pagerank()) == [] and rows(g.louvain()) == []
    assert rows(g.is_connected()) == rows(g.is_acyclic()) == [(True,)]
    assert [rows(r) for r in g.diameter_range()] == [[(0,)], [(0,)]]
    g, _ = build(False, False, [], "ab")
    assert per_node(g.pagerank()) == {"a": 0.5, "b": 0.5}
    assert per_node(g.weakly_connected_component()) == {"a": 1, "b": 2}
    assert rows(g.is_connected()) == [(False,)] and rows(g.num_edges()) == [(0,)]


def test_infomap_follows_directed_flow():
    # Two directed five-cycles with a chord each, joined by one link each way: the walk stays in each cycle.
    cycle = lambda p: [(f"{p}{i}", f"{p}{(i + 1) % 5}", 1.0) for i in range(5)] + [(f"{p}0", f"{p}2", 1.0)]
    edges = cycle("x") + cycle("y") + [("x0", "y0", 1.0), ("y3", "x3", 1.0)]
    nodes = [f"{p}{i}" for p in "xy" for i in range(5)]
    g, G = build(True, False, edges, nodes)
    labels = per_node(g.infomap(max_levels=5))
    assert labels == {n: 1 if n.startswith("x") else 2 for n in nodes}
    assert per_node(g.infomap(5, teleportation_rate=0.3, randomization_seed=1)) == labels
    # One level of moves alone may stop short, but never puts the two cycles together.
    one_level = per_node(g.infomap())
    assert not {one_level[n] for n in nodes if n[0] == "x"} & {one_level[n] for n in nodes if n[0] == "y"}
    # A walk that only teleports sees no modules worth coding apart.
    assert set(per_node(g.infomap(teleportation_rate=1.0)).values()) == set(range(1, 11))


def test_eigenvector_centrality_follows_in_edges():
    edges = [("a", "b", 1.0), ("b", "c", 1.0), ("c", "a", 1.0), ("c", "d", 1.0), ("d", "a", 1.0), ("b", "d", 1.0)]
    g, G = build(True, False, edges, "abcd")
    ours = per_node(g.eigenvector_centrality(tolerance=1e-12))
    assert math.sqrt(sum(v * v for v in ours.values())) == pytest.approx(1.0)
    close(ours, nx.eigenvector_centrality_numpy(G), tol=1e-5)
