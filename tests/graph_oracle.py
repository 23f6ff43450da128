"""Random small graphs loaded into a model, and the answers every graph algorithm must give on them, from networkx
or from plain set definitions. Shared by the fixed-seed differential test and longer runs by hand:

    .venv/bin/python tests/graph_oracle.py <seed> <cases>
    .venv/bin/python tests/graph_oracle.py louvain <graphs>
    .venv/bin/python tests/graph_oracle.py louvain-random <seed> <graphs>
"""
import heapq
import math
import random
import sys
from collections import defaultdict

import networkx as nx
import pandas as pd

from dovra_duckdb import Integer, Model, String
from dovra_duckdb.loader import load_facts
from dovra_duckdb.reasoners.graph import Graph

AGGREGATE = {"sum": sum, "max": max, "min": min, "mean": lambda ws: sum(ws) / len(ws)}


class Case:
    """One graph as the contract reads it: nodes, the edges after merging, and its flags."""

    def __init__(self, nodes, edges, directed, weighted, aggregator):
        self.nodes = sorted(nodes)
        self.directed, self.weighted, self.aggregator = directed, weighted, aggregator
        self.raw = edges
        node_set = set(nodes)
        kept = [(s, d, w if weighted else 1.0) for s, d, w in edges if s in node_set and d in node_set]
        if aggregator:
            groups = defaultdict(list)
            for s, d, w in kept:
                groups[(s, d) if directed else (min(s, d), max(s, d))].append(w)
            kept = [(s, d, AGGREGATE[aggregator](ws) if weighted else 1.0) for (s, d), ws in groups.items()]
        self.edges = kept

    def __repr__(self):
        return (f"Case(nodes={self.nodes!r}, edges={self.raw!r}, directed={self.directed}, weighted={self.weighted}, "
                f"aggregator={self.aggregator!r})")

    def multigraph(self):
        G = nx.MultiDiGraph() if self.directed else nx.MultiGraph()
        G.add_nodes_from(self.nodes)
        G.add_weighted_edges_from(self.edges)
        return G

    def simple(self):
        """The graph when no pair has two edges (else None)."""
        seen = set()
        for s, d, _ in self.edges:
            key = (s, d) if self.directed else frozenset((s, d))
            if key in seen:
                return None
            seen.add(key)
        G = nx.DiGraph() if self.directed else nx.Graph()
        G.add_nodes_from(self.nodes)
        G.add_weighted_edges_from(self.edges)
        return G

    def adjacency(self):
        """N(x): out-neighbours when directed, neighbours when undirected."""
        out = defaultdict(set)
        for s, d, _ in self.edges:
            out[s].add(d)
            if not self.directed:
                out[d].add(s)
        return out

    def undirected_simple(self):
        nb = defaultdict(set)
        for s, d, _ in self.edges:
            if s != d:
                nb[s].add(d)
                nb[d].add(s)
        return nb


def random_case(rng):
    n = rng.choice([0, 1, 2, 3, 5, 8, 12, 20, 30])
    integer = rng.random() < 0.5
    keys = rng.sample(range(-5, 60), n) if integer else [rng.choice("abcxyz") + str(i) for i in range(n)]
    edges = []
    if n:
        for _ in range(rng.choice([0, n // 2, n, 2 * n, 3 * n])):
            s = rng.choice(keys)
            d = s if rng.random() < 0.05 else rng.choice(keys)
            edges.append((s, d, rng.choice([0.5, 1.0, 2.0, 3.0, 1.5])))
        for _ in range(rng.randrange(3)):  # parallel edges
            if edges:
                s, d, _ = rng.choice(edges)
                edges.append((s, d, rng.choice([1.0, 2.5])))
    return Case(keys, edges, rng.random() < 0.5, rng.random() < 0.5,
                rng.choice([None, None, "sum", "max", "min", "mean"]))


def load(case):
    m = Model()
    key_type = Integer if case.nodes and isinstance(case.nodes[0], int) else String
    m.Concept("Node", identify_by={"id": key_type})
    g = Graph(m, directed=case.directed, weighted=case.weighted, aggregator=case.aggregator)
    node = g._node_concept
    load_facts(m, [g.Node.new(id=x) for x in case.nodes])
    load_facts(m, [g.Edge.new(src=node.lookup(id=s), dst=node.lookup(id=d), weight=w if case.weighted else None)
                   for s, d, w in case.raw])
    return g


def rows(relation):
    return [tuple(r) for r in relation.to_df().itertuples(index=False)]


def per_node(relation):
    return {r[0]: r[1] for r in rows(relation)}


def every_road(g, relation, con=None):
    """A node -> value relation's rows through to_df, to_dict and the SQL of to_sql run on `con` (the model's
    connection by default), which must agree; as a dict."""
    from dovra_duckdb.compiler.utils import get_pk_column
    frame = sorted((tuple(r) for r in relation.to_df().itertuples(index=False)), key=repr)
    assert sorted((tuple(d.values()) for d in relation.to_dict()), key=repr) == frame
    variables = [t.ref("var_" + str(i)) for i, t in enumerate(relation.column_types)]
    projections = [getattr(v, get_pk_column(v.concept)) if hasattr(v, "concept") else v for v in variables]
    sql = g.model.select(*projections).where(relation(*variables)).to_sql()
    assert sorted((tuple(r) for r in (con or g.model.con).execute(sql).fetchall()), key=repr) == frame
    return {r[0]: r[1] for r in frame}


def near(ours, theirs, tol=1e-6):
    assert set(ours) == set(theirs), (sorted(set(ours) ^ set(theirs))[:5])
    for k, v in theirs.items():
        assert math.isclose(ours[k], v, rel_tol=tol, abs_tol=tol), (k, ours[k], v)


def numbered(groups_of, nodes):
    """Labels 1.. in the order of each group's smallest key."""
    order = sorted({min(groups_of[x]) for x in nodes})
    rank = {k: i + 1 for i, k in enumerate(order)}
    return {x: rank[min(groups_of[x])] for x in nodes}


def check_partition(labels, nodes):
    assert set(labels) == set(nodes)
    members = defaultdict(list)
    for x, label in labels.items():
        members[label].append(x)
    assert sorted(members) == list(range(1, len(members) + 1))
    assert [min(members[k]) for k in sorted(members)] == sorted(min(v) for v in members.values())


def mt19937_64(seed):
    """The 64-bit Mersenne twister's outputs for a seed."""
    mask = (1 << 64) - 1
    state = [seed & mask]
    for i in range(1, 312):
        state.append((6364136223846793005 * (state[-1] ^ (state[-1] >> 62)) + i) & mask)
    index = 312
    while True:
        if index == 312:
            for i in range(312):
                y = (state[i] & ~0x7FFFFFFF & mask) | (state[(i + 1) % 312] & 0x7FFFFFFF)
                state[i] = state[(i + 156) % 312] ^ (y >> 1) ^ (0xB5026F5AA96619E9 if y & 1 else 0)
            index = 0
        y = state[index]
        index += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        yield y ^ (y >> 43)


def pivots_of(nodes, count, seed=0):
    """The first `count` places of the seeded shuffle of the nodes in key order that picks the pivots."""
    order = sorted(nodes)
    draws = mt19937_64(seed)
    for k in range(count):
        j = k + next(draws) % (len(order) - k)
        order[k], order[j] = order[j], order[k]
    return order[:count]


def estimated_betweenness(case, count):
    """Betweenness from `count` pivots: each pivot's shortest paths on the multigraph (every parallel edge a path of
    its own) by Dijkstra's search settling nodes by (distance, key order) (breadth-first lengths when unweighted),
    an edge counted on a shortest path when it ends at a node settled later exactly its length further away; the
    dependencies summed, scaled by n / count and halved when undirected."""
    out = defaultdict(list)
    for s, d, w in case.edges:
        w = w if case.weighted and w is not None else 1.0
        out[s].append((d, w))
        if not case.directed and s != d:
            out[d].append((s, w))
    index = {x: i for i, x in enumerate(case.nodes)}
    total = dict.fromkeys(case.nodes, 0.0)
    for source in pivots_of(case.nodes, count):
        dist, place, order, heap = {source: 0.0}, {}, [], [(0.0, index[source], source)]
        while heap:
            d, _, u = heapq.heappop(heap)
            if u in place or d > dist[u]:
                continue
            place[u] = len(order)
            order.append(u)
            for v, w in out[u]:
                if v not in dist or d + w < dist[v]:
                    dist[v] = d + w
                    heapq.heappush(heap, (d + w, index[v], v))

        def on_path(u, v, w):
            return place[v] > place[u] and dist[u] + w == dist[v]

        paths = defaultdict(float, {source: 1.0})
        for u in order:
            for v, w in out[u]:
                if on_path(u, v, w):
                    paths[v] += paths[u]
        dependency = {}
        for u in reversed(order):
            dependency[u] = sum(paths[u] / paths[v] * (1 + dependency[v]) for v, w in out[u] if on_path(u, v, w))
            if u != source:
                total[u] += dependency[u]
    scale = len(case.nodes) / count * (1.0 if case.directed else 0.5)
    return {x: v * scale for x, v in total.items()}


def check(case, g):
    """Every algorithm of the catalogue on one case."""
    nodes, edges, directed, weighted = case.nodes, case.edges, case.directed, case.weighted
    G = case.multigraph()
    w = "weight" if weighted else None
    assert rows(g.num_nodes()) == [(len(nodes),)]
    assert rows(g.num_edges()) == [(len(edges),)]
    # Degrees and neighbours.
    out_d, in_d, out_w, in_w = (defaultdict(float) for _ in range(4))
    for s, d, x in edges:
        out_d[s] += 1
        in_d[d] += 1
        out_w[s] += x
        in_w[d] += x
    deg = {x: int(out_d[x] + in_d[x]) for x in nodes}
    wdeg = {x: out_w[x] + in_w[x] for x in nodes}
    assert per_node(g.degree()) == deg
    near(per_node(g.weighted_degree()), wdeg)
    assert per_node(g.indegree()) == ({x: int(in_d[x]) for x in nodes} if directed else deg)
    assert per_node(g.outdegree()) == ({x: int(out_d[x]) for x in nodes} if directed else deg)
    near(per_node(g.weighted_outdegree()), {x: out_w[x] for x in nodes} if directed else wdeg)
    near(per_node(g.weighted_indegree()), {x: in_w[x] for x in nodes} if directed else wdeg)
    near(per_node(g.degree_centrality()), {x: deg[x] / (len(nodes) - 1) if len(nodes) > 1 else 0.0 for x in nodes})
    both = {(s, d) for s, d, _ in edges} | {(d, s) for s, d, _ in edges}
    assert set(rows(g.neighbor())) == both
    assert set(rows(g.outneighbor())) == ({(s, d) for s, d, _ in edges} if directed else both)
    assert set(rows(g.inneighbor())) == ({(d, s) for s, d, _ in edges} if directed else both)
    # Paths.
    reach = {(u, v) for u in nodes for v in nx.descendants(G, u) | {u}}
    assert set(rows(g.reachable())) == reach
    lengths = {(u, v): x for u, ls in nx.shortest_path_length(G, weight=w) for v, x in ls.items()}
    near({(u, v): x for u, v, x in rows(g.distance())}, lengths)
    hops = [x for _, ls in nx.shortest_path_length(G) for x in ls.values()]
    assert [rows(r) for r in g.diameter_range()] == [[(max(hops, default=0),)]] * 2
    # Components, connectivity, cycles.
    comps = {x: c for c in nx.connected_components(G.to_undirected()) for x in c}
    assert per_node(g.weakly_connected_component()) == numbered(comps, nodes)
    assert rows(g.is_connected()) == [(len(set(map(frozenset, comps.values()))) <= 1,)]
    if directed:
        acyclic = nx.is_directed_acyclic_graph(G)
    else:
        acyclic = all(s != d for s, d, _ in edges) and len(edges) + len(set(map(frozenset, comps.values()))) == len(nodes)
    assert rows(g.is_acyclic()) == [(acyclic,)]
    # Centralities.
    if nodes:
        pr = nx.pagerank(G, alpha=0.85, weight=w, tol=1e-13, max_iter=2000)
        near(per_node(g.pagerank(tolerance=1e-12, max_iter=2000)), pr, tol=1e-6)
    if len(nodes) > 1:
        pivots = max(1, len(nodes) // 2)
        near(per_node(g.betweenness_centrality(num_pivots=pivots)), estimated_betweenness(case, pivots), tol=1e-9)
    simple = case.simple()
    if simple is not None:
        near(per_node(g.betweenness_centrality(num_pivots=1000)),
             nx.betweenness_centrality(simple, normalized=False, weight=w), tol=1e-6)
        if nodes:
            try:
                ev = nx.eigenvector_centrality(simple, max_iter=200, tol=1e-6, weight=w)
            except nx.PowerIterationFailedConvergence:
                ev = None
            ours = per_node(g.eigenvector_centrality())
            assert math.isclose(sum(v * v for v in ours.values()), 1.0, rel_tol=1e-9)
            if ev is not None:
                near(ours, ev, tol=1e-5)
    # Similarities over N(x).
    nb = case.adjacency()
    pairs = {(u, v) for u in nodes for v in nodes if u != v and nb[u] & nb[v]}
    assert set(rows(g.common_neighbor())) == {(u, v, x) for u, v in pairs for x in nb[u] & nb[v]}
    score = {
        "jaccard_similarity": lambda u, v: len(nb[u] & nb[v]) / len(nb[u] | nb[v]) if nb[u] | nb[v] else 0.0,
        "cosine_similarity": lambda u, v: len(nb[u] & nb[v]) / math.sqrt(len(nb[u]) * len(nb[v]))
        if nb[u] and nb[v] else 0.0,
        "adamic_adar": lambda u, v: sum(1 / math.log(len(nb[x])) for x in nb[u] & nb[v] if len(nb[x]) > 1),
        "preferential_attachment": lambda u, v: float(len(nb[u]) * len(nb[v])),
    }
    for name, f in score.items():
        method = getattr(g, name)
        near({(u, v): x for u, v, x in rows(method())}, {p: f(*p) for p in pairs})
        near({(u, v): x for u, v, x in rows(method(full=True))},
             {(u, v): f(u, v) for u in nodes for v in nodes if u != v})
    # Triangles on the undirected simple view.
    un = case.undirected_simple()
    tri = {(a, b, c) for a in nodes for b in un[a] for c in un[b] if c in un[a] and len({a, b, c}) == 3}
    assert set(rows(g.triangle())) == tri
    assert set(rows(g.unique_triangle())) == {t for t in tri if t[0] < t[1] < t[2]}
    assert rows(g.num_triangles()) == [(len(tri) // 6,)]
    count = {x: sum(1 for t in tri if t[0] == x) // 2 for x in nodes}
    assert per_node(g.triangle_count()) == count
    lcc = {x: 2 * count[x] / (len(un[x]) * (len(un[x]) - 1)) if len(un[x]) > 1 else 0.0 for x in nodes}
    near(per_node(g.local_clustering_coefficient()), lcc)
    near({0: rows(g.average_clustering_coefficient())[0][0]}, {0: sum(lcc.values()) / len(nodes) if nodes else 0.0})
    # Communities: a valid numbering, one answer per seed.
    for name in ("louvain", "label_propagation", "leiden", "infomap"):
        labels = per_node(getattr(g, name)())
        check_partition(labels, nodes)
        assert labels == per_node(getattr(g, name)())


def planted(seed):
    """A graph of planted blocks: 3 to 12 blocks of uneven size, dense inside and sparse between."""
    rng = random.Random(seed)
    size = rng.randint(8, 60)
    sizes = [max(3, int(size * rng.uniform(0.5, 1.5))) for _ in range(rng.randint(3, 12))]
    return nx.random_partition_graph(sizes, rng.uniform(0.1, 0.6), rng.uniform(0.002, 0.05), seed=seed)


def load_simple(G):
    """An undirected, unweighted networkx graph of integer nodes as a model graph, its rows written in bulk (keys
    "n<node>")."""
    m = Model()
    g = Graph(m, directed=False, weighted=False)
    con = m.con.__dict__.get("_con", m.con)
    edges = list(G.edges())
    rows = {
        "node": pd.DataFrame({"a": [f"n{x}" for x in G.nodes()]}),
        "edge": pd.DataFrame({"a": [f"e{i}" for i in range(len(edges))]}),
        "rel_edge_src_node": pd.DataFrame({"a": [f"e{i}" for i in range(len(edges))], "b": [f"n{s}" for s, _ in edges]}),
        "rel_edge_dst_node": pd.DataFrame({"a": [f"e{i}" for i in range(len(edges))], "b": [f"n{d}" for _, d in edges]}),
    }
    for table, frame in rows.items():
        con.register("lumo_test_rows", frame)
        con.execute(f"INSERT INTO {table} SELECT * FROM lumo_test_rows")
        con.unregister("lumo_test_rows")
    return g


def louvain_gap(seed, **settings):
    """Modularity of our louvain() less that of networkx's Louvain with the same seed, on planted(seed)."""
    G = planted(seed)
    g = load_simple(G)
    labels = per_node(g.louvain(randomization_seed=seed, **settings))
    check_partition(labels, [f"n{x}" for x in G.nodes()])
    groups = defaultdict(set)
    for node, label in labels.items():
        groups[label].add(int(node[1:]))
    theirs = nx.community.louvain_communities(G, seed=seed)
    return nx.community.modularity(G, groups.values()) - nx.community.modularity(G, theirs)


def louvain_random_gap(case, g, seed):
    """Modularity of our louvain() less that of networkx's Louvain with the same seed, on the undirected view of a
    random case (parallel edges and both directions of a pair summed, self-loops kept)."""
    labels = per_node(g.louvain(randomization_seed=seed))
    check_partition(labels, case.nodes)
    G = nx.Graph()
    G.add_nodes_from(case.nodes)
    for s, d, w in case.edges:
        G.add_edge(s, d, weight=G.edges[s, d]["weight"] + w if G.has_edge(s, d) else w)
    if not G.number_of_edges():
        return 0.0
    groups = defaultdict(set)
    for node, label in labels.items():
        groups[label].add(node)
    theirs = nx.community.louvain_communities(G, seed=seed)
    return nx.community.modularity(G, groups.values()) - nx.community.modularity(G, theirs)


def run(seed, cases):
    rng = random.Random(seed)
    for i in range(cases):
        case = random_case(rng)
        try:
            check(case, load(case))
        except AssertionError as e:
            raise AssertionError(f"case {i}: {case!r}: {e}") from e


if __name__ == "__main__":
    if sys.argv[1] == "louvain":  # louvain <graphs>: our modularity against networkx's on planted blocks
        gaps = [louvain_gap(i) for i in range(int(sys.argv[2]))]
        print(f"worse by more than 0.01 on {sum(x < -0.01 for x in gaps)} of {len(gaps)} graphs; "
              f"better by more than 0.01 on {sum(x > 0.01 for x in gaps)}; mean difference {sum(gaps) / len(gaps):+.4f}")
    elif sys.argv[1] == "louvain-random":  # louvain-random <seed> <graphs>: the same on random cases
        rng = random.Random(int(sys.argv[2]))
        gaps = []
        for i in range(int(sys.argv[3])):
            case = random_case(rng)
            gaps.append(louvain_random_gap(case, load(case), i))
        print(f"worse by more than 0.01 on {sum(x < -0.01 for x in gaps)} of {len(gaps)} graphs (worst {min(gaps):+.4f}); "
              f"better by more than 0.01 on {sum(x > 0.01 for x in gaps)}; mean difference {sum(gaps) / len(gaps):+.4f}")
    else:
        run(int(sys.argv[1]), int(sys.argv[2]))
        print("ok")
