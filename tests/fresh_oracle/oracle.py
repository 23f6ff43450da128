"""The answers a model of a given shape must give, computed in plain Python from the rows of the base tables as the
model's connection reads them now (its open transaction's writes included, a temporary table or a registered frame of
the same name read in place of a table): the closure, shortest distances, components, walks and views by their
definitions, never through the library or the extension."""
from collections import Counter

import networkx as nx

from .world import EDGE, WIRE_DST, WIRE_SRC


def base_rows(raw):
    """The rows of the tables the kept answers read, as ``raw`` reads them."""
    q = lambda sql: raw.execute(sql).fetchall()  # noqa: E731
    node_rows = q("SELECT id, score FROM node")
    return {"node": {i: s for i, s in node_rows}, "node rows": node_rows,
            "edge": {(s, t): w for s, t, w in q(f"SELECT source_id, target_id, w FROM {EDGE}")},
            "link": q("SELECT src_id, dst_id FROM link"),
            "person": q("SELECT id, city FROM person"), "city": q("SELECT cid, name FROM city"),
            "city columns": [r[0] for r in raw.execute("SELECT * FROM city LIMIT 0").description],
            "wire": dict(q("SELECT id, w FROM wire")), "wire src": q(f"SELECT source_id, target_id FROM {WIRE_SRC}"),
            "wire dst": q(f"SELECT source_id, target_id FROM {WIRE_DST}"),
            "staff": q("SELECT id, boss_id FROM staff")}


def closure(pairs):
    reach = set(pairs)
    step = {}
    for s, t in pairs:
        step.setdefault(s, set()).add(t)
    frontier = set(reach)
    while frontier:
        frontier = {(a, c) for a, b in frontier for c in step.get(b, ())} - reach
        reach |= frontier
    return reach


def distances(nodes, edges):
    """Shortest distance from node 1 over edges between nodes that hold a row (node 1 must have a score >= 0)."""
    if not (1 in nodes and nodes[1] is not None and nodes[1] >= 0):
        return {}
    dist = {1: 0.0}
    changed = True
    while changed:
        changed = False
        for (s, t), w in edges.items():
            if s in dist and t in nodes and w is not None and (t not in dist or dist[s] + w < dist[t]):
                dist[t], changed = dist[s] + w, True
    return dist


def components(nodes, links):
    parent = {n: n for n in nodes}

    def find(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x
    for s, t in links:
        if s in parent and t in parent:
            parent[find(s)] = find(t)
    groups = {}
    for n in nodes:
        groups.setdefault(find(n), []).append(n)
    return sorted(sorted(g) for g in groups.values())


def walk(edges, start):
    """Nodes reached from ``start`` by a walk of at least one edge."""
    return sorted(t for s, t in closure(edges) if s == start)


def acyclic_ends(edges, start, most):
    """Ends of the paths of 1 to ``most`` edges from ``start`` that visit no node twice."""
    step = {}
    for s, t in edges:
        step.setdefault(s, set()).add(t)
    ends, paths = set(), [(start,)]
    for _ in range(most):
        paths = [p + (t,) for p in paths for t in step.get(p[-1], ()) if t not in p]
        ends |= {p[-1] for p in paths}
    return sorted(ends)


class Near(list):
    """Rows of (node, score) equal to others with the same nodes and scores within a tolerance."""

    def __eq__(self, other):
        return (isinstance(other, list) and [n for n, _ in self] == [n for n, _ in other] and
                all(abs(a - b) <= 1e-6 for (_, a), (_, b) in zip(self, other)))

    def __ne__(self, other):
        return not self == other


class Expected:
    """Every answer of one shape over one set of base rows; a refused read is "error: <text>"."""

    def __init__(self, shape, rows):
        self.shape, self.rows = shape, rows
        self.feats = set(shape["features"])
        # The model reads an edge only between two nodes that hold a row.
        self.edges = {(s, t): w for (s, t), w in rows["edge"].items() if s in rows["node"] and t in rows["node"]}
        self.violated = "requirement" in self.feats and any(s is not None and s < 0 for s in rows["node"].values())

    def reach(self):
        edges = [p for p, w in self.edges.items()
                 if self.shape["min_w"] is None or (w is not None and w >= self.shape["min_w"])]
        return sorted(closure(edges) if self.shape["recursive"] else set(edges))

    def unsettled(self, name, road=None):
        """Whether the rows of ``name`` on ``road`` are left to the rules' last evaluation: once the requirement
        refuses, plain SQL over what the rules derive (a derived table, or a query's SQL run by hand) gives the rows
        of their last evaluation, which no oracle derives."""
        return self.violated and (name in ("reach table", "dist column", "under table", "reports column") or
                                  road in ("to_sql", "cursor") and name not in ("query weights", "query nodes"))

    def answer(self, name, road=None):
        rows, nodes, edges = self.rows, self.rows["node"], self.edges
        model_read = name.startswith(("query ", "components", "connected", "reachable", "directed ", "wired ")) or \
            name in ("walk", "shortest walk", "traversal", "neighbor", "edge count", "pagerank", "outdegree",
                     "indegree")
        if self.violated and model_read and road not in ("to_sql", "cursor"):
            return "error: Requirement 'non_negative' violated"
        if name == "requirement check":
            return "error: Requirement 'non_negative' violated" if self.violated else "passed"
        if name == "pagerank":  # every link between two nodes that hold a row, parallel ones apart, walked both ways
            g = nx.MultiGraph()
            g.add_nodes_from(nodes)
            g.add_edges_from((s, t) for s, t in rows["link"] if s in nodes and t in nodes)
            return Near(sorted(nx.pagerank(g, alpha=0.85, tol=1e-13, max_iter=2000).items()))
        if name == "query weights":
            return sorted((s, w) for (s, _), w in edges.items())
        if name == "query nodes":
            return sorted((i,) for i in nodes)
        if name in ("query reach", "reach table"):
            return self.reach()
        if name in ("query under", "under table"):  # a boss counts when a row of the staff names it
            staff = {i for i, _ in rows["staff"]}
            return sorted(closure({(i, b) for i, b in rows["staff"] if b in staff}))
        if name in ("query reports", "reports column"):  # the rows naming each of the staff, for those named
            named = Counter(b for _, b in rows["staff"])
            return sorted((i, named[i]) for i, _ in rows["staff"] if named[i])
        if name == "query dist" or name == "dist column":
            return sorted(distances(nodes, edges).items())
        if name == "wdist":  # every weighted edge, whatever nodes it names; node 1's own 0.0 is a seed, kept apart
            weighted = {(s, t): w for (s, t), w in rows["edge"].items() if None not in (s, t, w)}
            dist = distances({n: 0 for pair in weighted for n in pair} | {1: 0}, weighted)
            derived = {}
            for (s, t), w in rows["edge"].items():
                if s in dist and None not in (t, w):
                    derived[t] = min(derived.get(t, float("inf")), dist[s] + w)
            return sorted(derived.items())
        if name == "half column":  # every node's row, its member computed from its score
            return sorted(((i, None if s is None else s * 0.5) for i, s in rows["node rows"]), key=repr)
        if name == "query half":
            return sorted((i, s * 0.5) for i, s in nodes.items() if s is not None)
        if name == "query heavy":
            return sorted((i, s) for i, s in nodes.items() if s is not None and s > self.shape["heavy"])
        # A walk starts at a node and follows the relation's rows that lead to a node: a row whose end names no node
        # (its row deleted by SQL) leads nowhere, as a join of the tables finds nothing there.
        to_nodes = [(s, t) for s, t in rows["edge"] if t in nodes]
        if name == "walk":
            return walk(to_nodes, 1) if 1 in nodes else []
        if name == "shortest walk":  # breadth first from node 1's successors, a walk being one edge at least
            step, far = {}, {}
            for s, t in to_nodes:
                step.setdefault(s, set()).add(t)
            frontier, hops = (step.get(1, set()) if 1 in nodes else set()), 1
            while frontier:
                far.update((n, hops) for n in frontier)
                frontier, hops = {t for n in frontier for t in step.get(n, ())} - set(far), hops + 1
            return sorted(far.items())
        if name == "traversal":
            return acyclic_ends(to_nodes, 1, 3) if 1 in nodes else []
        if name in ("components", "components cached"):
            return components(nodes, rows["link"])
        if name in ("reachable", "reachable cached"):  # every node reaches itself and its component
            return sorted((u, v) for group in components(nodes, rows["link"]) for u in group for v in group)
        # The directed graph: every link between two nodes that hold a row, from its source to its destination,
        # parallel ones apart (each counts in a degree); every node reaches itself, at distance 0.
        held = [(s, t) for s, t in rows["link"] if s in nodes and t in nodes]
        if name in ("outdegree", "indegree"):
            ends = Counter(s if name == "outdegree" else t for s, t in held)
            return sorted((n, ends[n]) for n in nodes)
        if name in ("directed reachable", "directed reachable cached"):
            return sorted(closure(held) | {(n, n) for n in nodes})
        if name == "directed distance":
            g = nx.DiGraph(held)
            g.add_nodes_from(nodes)
            return sorted((u, v, float(d)) for u, far in nx.all_pairs_shortest_path_length(g) for v, d in far.items())
        # The wires: an edge from each source to each destination of a wire that holds a row, between two nodes
        # that hold a row, weighed by its row's weight; distances are the least sums of weights.
        wired = [(s, t, rows["wire"][k]) for k, s in rows["wire src"] for j, t in rows["wire dst"]
                 if j == k and k in rows["wire"] and s in nodes and t in nodes]
        if name == "wired outdegree":
            return Near(sorted((n, float(sum(w for s, _, w in wired if s == n))) for n in nodes))
        if name == "wired max outdegree":  # parallel edges settled into one of their largest weight
            most = {}
            for s, t, w in wired:
                most[s, t] = max(most.get((s, t), w), w)
            return Near(sorted((n, float(sum(w for (s, _), w in most.items() if s == n))) for n in nodes))
        if name in ("wired distance", "wired reachable cached"):
            g = nx.DiGraph()
            g.add_nodes_from(nodes)
            for s, t, w in wired:
                if not g.has_edge(s, t) or g[s][t]["weight"] > w:
                    g.add_edge(s, t, weight=w)
            far = {(u, v): d for u, ds in nx.all_pairs_dijkstra_path_length(g) for v, d in ds.items()}
            if name == "wired reachable cached":
                return sorted(far)
            return sorted((u, v, float(d)) for (u, v), d in far.items())
        if name == "neighbor":  # a link is walked both ways, between two nodes that hold a row
            return sorted({pair for s, t in rows["link"] if s in nodes and t in nodes for pair in ((s, t), (t, s))})
        if name == "edge count":  # every link between two nodes, parallel ones apart
            return [sum(1 for s, t in rows["link"] if s in nodes and t in nodes)]
        if name == "connected cached":  # a graph is connected when it has no two components (one without nodes is)
            return [len(components(nodes, rows["link"])) <= 1]
        if name == "columns":
            return rows["city columns"]
        if name == "lives":
            return sorted({(p, n) for p, c in rows["person"] for cid, n in rows["city"] if c == cid})
        if name == "per_name":
            people, cities = set(rows["person"]), set(rows["city"])
            return sorted(Counter(n for p, c in people for cid, n in cities if c == cid and p < 4).items())
        if name == "hop":
            return sorted(closure({(s, t) for s, t in rows["link"] if s is not None and t is not None}))
        raise ValueError(f"no answer named {name!r}")
