"""Graph algorithms through a model query against networkx, igraph and NetworKit's own Python API.

One random graph (100,000 nodes, 1,000,000 edges) stored the model's default way: node rows, edge rows and the two
endpoint bridge tables. Our road is the whole query, `Graph.<algorithm>().to_df()`: reading the edges through the
catalog, the algorithm, and the result rows joined back to the node keys. Each baseline starts from the same tables
and ends with the same rows: it reads the edge list from DuckDB, maps the keys to integers, builds its own graph, runs
the algorithm with the same settings, and pairs the results with the keys again.

Set GRAPH_BENCH_BASELINES (comma-separated, e.g. "networkit") to time only some baselines, GRAPH_BENCH_CASES to
run only some cases ("arrays" names the first part), and GRAPH_BENCH_THREADS to give DuckDB and NetworKit the same
fixed thread count (on a shared machine). Our road runs first, so NetworKit and its OpenMP runtime are loaded as a program of ours would load them,
and the baseline shares that runtime.

networkx is timed once per case. For Louvain and betweenness it runs on a graph a tenth of the size (our road is
timed on that graph too, for that ratio), since on the full graph it takes minutes. Goals: no slower than NetworKit's
Python call end to end, and at least 100 times faster than networkx.

First, PageRank and components against NetworKit handed the edges as NumPy arrays of node numbers already (its time
is building its graph from them, the algorithm and its scores), on two layouts of the same graph: the default one
(three tables) and an edge concept whose ends are properties (one table of edges). Our road and that baseline are
timed in turns, and each pair of answers must be equal: the same scores within 1e-9, the same components. Our
road keeps the graph it numbered while no commit writes its tables, so each case has three rows of ours: "repeat"
(nothing written since the last run: the kept graph), "after an append" (a new edge between two nodes appended
before each run, in one transaction: the kept graph grows by it; the answer is checked against NetworKit run on
the arrays grown by the same edge), "after a write" (a row written to the edge table and deleted again before
each run, which changes no answer: the kept graph is taken once the rows below its end bear their mark), "after an
UPDATE" (an edge's note, a column the graph does not read, updated before each run: likewise), "after an edit"
(the last edge appended pointed at another node before each run, a column the graph reads; the answer is checked
against NetworKit on the arrays edited the same way) and "after a node edit" (a node's key renamed and renamed back
before each run, two commits that update the node table's key column: every table is read again, as on a first run,
and the answer is the one before). The first run of each case is printed too: each case starts on a model of its
own, built afresh, so its first run on each layout keeps nothing from another case's runs (PageRank and components
read the same rows, and would otherwise share the graph the first kept). Since a first run happens once per model,
GRAPH_BENCH_FIRST_RUNS (default 5) models are built afresh per case, and on each the first run of each layout is
timed in turn with NetworKit from arrays, its answer checked; the "first run" row gives the medians of those turns,
and a row below it their least times. The kept graphs' bytes are printed after each case.
"""
import contextlib
import io
import os
import random
import statistics
import sys
import time

REPEAT = 3
NODES, EDGES = 100_000, 1_000_000
if len(sys.argv) > 1:  # python bench/graph_algorithms.py [edges]: a tenth as many nodes
    EDGES = int(sys.argv[1])
    NODES = max(EDGES // 10, 10)
PIVOTS = 100
# A baseline slower than this (seconds) is timed once, to keep the whole run within a few minutes.
SLOW = 10.0
SEED = 8675309
THREADS = int(os.environ.get("GRAPH_BENCH_THREADS", "0"))
FIRST_RUNS = max(1, int(os.environ.get("GRAPH_BENCH_FIRST_RUNS", "5")))
EDGE_SQL = ('SELECT s.target_id AS s, d.target_id AS d FROM edge e JOIN rel_edge_src_node s ON s.source_id = e.id '
            'JOIN rel_edge_dst_node d ON d.source_id = e.id')


def _model(nodes, edges):
    import numpy as np

    from dovra_duckdb import Model, String
    from dovra_duckdb.reasoners.graph import Graph

    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    directed = Graph(m, directed=True, weighted=False)
    undirected = Graph(m, directed=False, weighted=False)
    edge = m._concepts["Edge"]
    edge.note = m.Property(f"{edge} is noted {String:note}")  # a column the graph does not read
    m.con.execute("SELECT 1")
    rng = np.random.default_rng(SEED)
    src = rng.integers(0, nodes, edges)
    dst = rng.integers(0, nodes, edges)
    import pandas as pd

    frame = pd.DataFrame({"i": np.arange(edges), "s": src, "d": dst})
    raw = m.con.__dict__.get("_con", m.con)
    raw.register("lumo_bench_edges", frame)
    raw.execute(f"INSERT INTO node SELECT 'n' || i FROM range({nodes}) t(i)")
    raw.execute("INSERT INTO edge (id) SELECT 'e' || i FROM lumo_bench_edges")
    raw.execute("INSERT INTO rel_edge_src_node SELECT 'e' || i, 'n' || s FROM lumo_bench_edges")
    raw.execute("INSERT INTO rel_edge_dst_node SELECT 'e' || i, 'n' || d FROM lumo_bench_edges")
    raw.unregister("lumo_bench_edges")
    return m, directed, undirected, raw


def _one_table(m, raw):
    """The same edges in one table: an edge concept whose source and destination are properties (columns)."""
    from dovra_duckdb import String

    node = m._concepts["Node"]
    link = m.Concept("Link")
    link.src = m.Property(f"{link} from {node:src}")
    link.dst = m.Property(f"{link} to {node:dst}")
    link.note = m.Property(f"{link} is noted {String:note}")
    m.con.execute("SELECT 1")  # the declarations reach the database
    raw.execute("INSERT INTO link (id, src_id, dst_id) SELECT e.id, s.target_id, d.target_id FROM edge e JOIN "
                "rel_edge_src_node s ON "
                "s.source_id = e.id JOIN rel_edge_dst_node d ON d.source_id = e.id")
    from dovra_duckdb.reasoners.graph import Graph

    return {directed: Graph(m, directed=directed, weighted=False, node_concept=node, edge_concept=link,
                            edge_src_relationship=link.src, edge_dst_relationship=link.dst)
            for directed in (True, False)}


def _networkit_arrays(case, n, s, d):
    """NetworKit from arrays in hand: its graph built from them, the algorithm, and one value per node."""
    import networkit as nk

    g = nk.Graph(n, weighted=False, directed=case == "pagerank")
    g.addEdges((s, d))
    if case == "pagerank":
        algo = nk.centrality.PageRank(g, 0.85, 1e-6, False, nk.centrality.SinkHandling.DistributeSinks)
        algo.norm = nk.centrality.Norm.L1_NORM
        algo.maxIterations = 200
        algo.run()
        return algo.scores()
    algo = nk.components.ConnectedComponents(g)
    algo.run()
    return algo.getPartition().getVector()


def _same_answer(case, frame, keys, values):
    """Our rows against the baseline's values per node number (keys in key order): equal scores, or the same
    components (each labelled by the rank of its least key, as ours are)."""
    import numpy as np

    mine = frame.set_index(frame.columns[0]).iloc[:, 0].reindex(keys).to_numpy()
    values = np.asarray(values)
    if case == "pagerank":
        worst = float(np.max(np.abs(mine - values)))
        assert worst < 1e-9, ("pagerank differs", worst)
        return
    _, first = np.unique(values, return_index=True)
    rank = {values[i]: r + 1 for r, i in enumerate(sorted(first))}
    theirs = np.array([rank[v] for v in values])
    assert np.array_equal(mine.astype(np.int64), theirs), "components differ"


def alternating(cases=("pagerank", "wcc")):
    """PageRank and components on both layouts, ours and NetworKit from arrays timed in turns; each case on a model
    built afresh, so that its first runs read every table."""
    print("first run: each case on a model of its own, built afresh (no graph kept from another case); medians of "
          f"{FIRST_RUNS} such models, each timed in turn with NetworKit")
    for case in cases:
        firsts = {}
        for _ in range(FIRST_RUNS - 1):
            m, directed, undirected, raw = _model(NODES, EDGES)
            if THREADS:
                raw.execute(f"SET threads = {THREADS}")
            _first_runs(case, m, directed, undirected, raw, firsts)
            raw.close()
            del m, directed, undirected, raw
        m, directed, undirected, raw = _model(NODES, EDGES)
        if THREADS:
            raw.execute(f"SET threads = {THREADS}")
        _alternating_case(case, m, directed, undirected, raw, firsts)
        raw.close()
        del m, directed, undirected, raw


def _first_runs(case, m, directed, undirected, raw, firsts):
    """On a model built afresh, the first run of each layout and NetworKit from arrays, timed in turn and checked;
    the times are added to `firsts` (per layout, ours and theirs)."""
    import networkit as nk

    if THREADS:
        nk.engineering.setNumberOfThreads(THREADS)
    keys, s, d = _edge_arrays(raw)
    graphs = {"default layout": {True: directed, False: undirected}, "one edge table": _one_table(m, raw)}
    for layout, pair in graphs.items():
        g = pair[case == "pagerank"]
        ours_fn = g.pagerank if case == "pagerank" else g.weakly_connected_component
        expected = _networkit_arrays(case, len(keys), s, d)  # as on the last model: NetworKit has run before ours
        took, frame = _time(lambda: ours_fn().to_df())
        theirs = _time(lambda: _networkit_arrays(case, len(keys), s, d))[0]
        _same_answer(case, frame, keys, expected)
        ours, base = firsts.setdefault(layout, ([], []))
        ours.append(took)
        base.append(theirs)


def _alternating_case(case, m, directed, undirected, raw, firsts=None):
    import networkit as nk

    if THREADS:
        nk.engineering.setNumberOfThreads(THREADS)
    import numpy as np

    keys, s, d = _edge_arrays(raw)
    one_table = _one_table(m, raw)
    roads = {"default layout": ({True: directed, False: undirected}, "edge (id)", "('lumo_bench_write')"),
             "one edge table": (one_table, "link (id, src_id, dst_id)", "('lumo_bench_write', NULL, NULL)")}
    # Each layout's edges as NetworKit's arrays, grown by the edges appended to that layout's tables.
    arrays = {layout: (s, d) for layout in roads}
    rng = np.random.default_rng(SEED + 1)
    appended = [0]

    def append(layout):
        """A new edge between two nodes, appended in one transaction; the layout's arrays grow by it."""
        a, b = (int(x) for x in rng.integers(0, len(keys), 2))
        e = f"lumo_bench_append_{appended[0]}"
        appended[0] += 1
        raw.execute("BEGIN")
        if layout == "default layout":
            raw.execute("INSERT INTO edge (id) VALUES (?)", [e])
            raw.execute("INSERT INTO rel_edge_src_node VALUES (?, ?)", [e, keys[a]])
            raw.execute("INSERT INTO rel_edge_dst_node VALUES (?, ?)", [e, keys[b]])
        else:
            raw.execute("INSERT INTO link (id, src_id, dst_id) VALUES (?, ?, ?)", [e, keys[a], keys[b]])
        raw.execute("COMMIT")
        src, dst = arrays[layout]
        arrays[layout] = (np.append(src, a), np.append(dst, b))
        last[layout] = e

    last = {}

    def write(table, row):
        """A row in and out again: two commits that write the table, and the same rows as before."""
        raw.execute(f"INSERT INTO {table} VALUES {row}")
        raw.execute(f"DELETE FROM {table.split()[0]} WHERE id = 'lumo_bench_write'")

    def note(table):
        """An edge's note (a column the graph does not read) updated: the same graph."""
        raw.execute(f"UPDATE {table.split()[0]} SET note = ? WHERE id = ?", [str(rng.integers(1 << 30)),
                                                                             f"e{rng.integers(len(s))}"])

    def edit(layout):
        """The last edge appended pointed at another node (a column the graph reads); the arrays follow it."""
        b = int(rng.integers(0, len(keys)))
        if layout == "default layout":
            raw.execute("UPDATE rel_edge_dst_node SET target_id = ? WHERE source_id = ?", [keys[b], last[layout]])
        else:
            raw.execute("UPDATE link SET dst_id = ? WHERE id = ?", [keys[b], last[layout]])
        arrays[layout][1][-1] = b

    def rename():
        """A node's key renamed and renamed back: the node table's key column updated, the same graph."""
        key = str(keys[int(rng.integers(0, len(keys)))])
        raw.execute("UPDATE node SET id = ? WHERE id = ?", [key + "-renamed", key])
        raw.execute("UPDATE node SET id = ? WHERE id = ?", [key, key + "-renamed"])

    firsts = {} if firsts is None else firsts
    for layout, (graphs, table, row) in roads.items():
        g = graphs[case == "pagerank"]
        ours_fn = (g.pagerank if case == "pagerank" else g.weakly_connected_component)
        theirs_fn = lambda: _networkit_arrays(case, len(keys), *arrays[layout])  # noqa: E731
        expected = theirs_fn()
        first, frame = _time(lambda: ours_fn().to_df())
        took = _time(theirs_fn)[0]
        _same_answer(case, frame, keys, expected)
        first_ours, first_theirs = firsts.setdefault(layout, ([], []))
        first_ours.append(first)
        first_theirs.append(took)
        repeat, grown, written, noted, edited, renamed, theirs = [], [], [], [], [], [], []

        def timed(into, changed=False):
            """One run of ours into `into`, checked against NetworKit's answer (taken again when the graph changed)."""
            nonlocal expected
            took, frame = _time(lambda: ours_fn().to_df())
            into.append(took)
            if changed:
                expected = theirs_fn()
            _same_answer(case, frame, keys, expected)

        for _ in range(max(REPEAT, 5)):
            timed(repeat)
            append(layout)
            timed(grown, changed=True)
            write(table, row)
            timed(written)
            note(table)
            timed(noted)
            edit(layout)
            timed(edited, changed=True)
            rename()
            timed(renamed)
            theirs.append(_time(theirs_fn)[0])
        b = statistics.median(theirs)
        a, f = statistics.median(first_ours), statistics.median(first_theirs)
        print(f"{case:8s} {layout:15s} {'first run':15s} vs networkit from arrays  ours {a:8.3f} s  "
              f"theirs {f:8.3f} s  ratio {a / f:6.3f}  (median of {len(first_ours)} models, NetworKit in turn)")
        a, f = min(first_ours), min(first_theirs)
        print(f"{case:8s} {layout:15s} {'first, least':15s} vs networkit from arrays  ours {a:8.3f} s  "
              f"theirs {f:8.3f} s  ratio {a / f:6.3f}")
        for label, times in (("repeat", repeat), ("after an append", grown),
                             ("after a write", written), ("after an UPDATE", noted), ("after an edit", edited),
                             ("after a node edit", renamed)):
            a = statistics.median(times)
            print(f"{case:8s} {layout:15s} {label:15s} vs networkit from arrays  ours {a:8.3f} s  "
                  f"theirs {b:8.3f} s  ratio {a / b:6.3f}")
    try:
        kept = raw.execute("SELECT lumo_graph_kept_bytes()").fetchone()[0]
        print(f"kept graphs: {kept / 1e6:.1f} MB")
    except Exception:  # a build that keeps no graph
        pass


def _edge_arrays(raw):
    """The baselines' first step: the edge list out of DuckDB, with the keys mapped to 0..n-1 in key order by DuckDB."""
    keys = raw.execute("SELECT id FROM node ORDER BY id").fetchnumpy()["id"]
    edges = raw.execute("WITH n AS (SELECT id, row_number() OVER (ORDER BY id) - 1 AS i FROM node) "
                        "SELECT ns.i AS s, nd.i AS d FROM (" + EDGE_SQL + ") e JOIN n ns ON ns.id = e.s "
                        "JOIN n nd ON nd.id = e.d").fetchnumpy()
    return keys, edges["s"].astype("int64"), edges["d"].astype("int64")


def _rows(keys, values):
    import pandas as pd

    return pd.DataFrame({"id": keys, "value": values})


def _networkit(case, raw):
    import networkit as nk

    if THREADS:
        nk.engineering.setNumberOfThreads(THREADS)
    keys, s, d = _edge_arrays(raw)
    directed = case in ("pagerank", "betweenness")
    g = nk.Graph(len(keys), weighted=False, directed=directed)
    g.addEdges((s, d))
    if case == "pagerank":
        algo = nk.centrality.PageRank(g, 0.85, 1e-6, False, nk.centrality.SinkHandling.DistributeSinks)
        algo.norm = nk.centrality.Norm.L1_NORM
        algo.maxIterations = 200
        algo.run()
        values = algo.scores()
    elif case == "wcc":
        algo = nk.components.ConnectedComponents(g)
        algo.run()
        values = algo.getPartition().getVector()
    elif case == "louvain":
        nk.engineering.setSeed(SEED, False)
        # Our louvain()'s default: the whole multilevel method with refinement.
        algo = nk.community.PLM(g, True, 1.0, "none", 10, True, True)
        algo.run()
        values = algo.getPartition().getVector()
    elif case == "degree":
        algo = nk.centrality.DegreeCentrality(g, False, False, True)
        algo.run()
        values = algo.scores()
    elif case == "triangles":
        g.removeMultiEdges()
        g.removeSelfLoops()
        g.indexEdges()
        algo = nk.sparsification.TriangleEdgeScore(g)
        algo.run()
        return int(sum(algo.scores())) // 3
    else:
        nk.engineering.setSeed(SEED, False)
        algo = nk.centrality.EstimateBetweenness(g, PIVOTS, False, False)
        algo.run()
        values = algo.scores()
    return _rows(keys, values)


def _igraph(case, raw):
    import igraph as ig
    import numpy as np

    keys, s, d = _edge_arrays(raw)
    directed = case in ("pagerank", "betweenness")
    g = ig.Graph(n=len(keys), edges=np.column_stack((s, d)).tolist(), directed=directed)
    if case == "pagerank":
        values = g.pagerank(damping=0.85)
    elif case == "wcc":
        values = g.connected_components(mode="weak").membership
    elif case == "louvain":
        random.seed(SEED)
        values = g.community_multilevel().membership
    elif case == "degree":
        values = g.degree()
    elif case == "triangles":
        g.simplify()
        return len(g.list_triangles())
    else:
        random.seed(SEED)
        values = g.betweenness(sources=random.sample(range(len(keys)), PIVOTS))
    return _rows(keys, values)


def _networkx(case, raw):
    import networkx as nx

    keys, s, d = _edge_arrays(raw)
    directed = case in ("pagerank", "betweenness")
    g = nx.DiGraph() if directed else nx.Graph()
    g.add_nodes_from(range(len(keys)))
    g.add_edges_from(zip(s.tolist(), d.tolist()))
    if case == "pagerank":
        values = nx.pagerank(g, alpha=0.85, tol=1e-6)
    elif case == "wcc":
        values = {n: i for i, c in enumerate(nx.connected_components(g)) for n in c}
    elif case == "louvain":
        values = {n: i for i, c in enumerate(nx.community.louvain_communities(g, seed=SEED)) for n in c}
    elif case == "degree":
        values = dict(g.degree())
    elif case == "triangles":
        g.remove_edges_from(nx.selfloop_edges(g))
        return sum(nx.triangles(g).values()) // 3
    else:
        values = nx.betweenness_centrality(g, k=PIVOTS, normalized=False, seed=SEED)
    return _rows(keys, [values[i] for i in range(len(keys))])


def _ours(case, directed, undirected):
    if case == "pagerank":
        return directed.pagerank().to_df()
    if case == "wcc":
        return undirected.weakly_connected_component().to_df()
    if case == "louvain":
        return undirected.louvain().to_df()
    if case == "degree":
        return undirected.degree().to_df()
    if case == "triangles":
        return int(undirected.num_triangles().to_df().iloc[0, 0])
    return directed.betweenness_centrality(PIVOTS).to_df()


def _time(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def _median_time(fn, repeat):
    return statistics.median(_time(fn)[0] for _ in range(repeat))


def _check(case, ours, theirs):
    """Sanity: the same node set (or triangle count), and for PageRank the same scores."""
    if case == "triangles":
        assert ours == theirs, (ours, theirs)
        return
    assert len(ours) == len(theirs), case
    if case == "pagerank":
        mine = dict(zip(ours.iloc[:, 0], ours.iloc[:, 1]))
        worst = max(abs(mine[k] - v) for k, v in zip(theirs["id"], theirs["value"]))
        assert worst < 1e-5, worst


def _available(name):
    import importlib.util

    return importlib.util.find_spec(name) is not None


def main():
    os.environ.setdefault("PYTHONHASHSEED", "0")
    cases = ("arrays", "pagerank", "wcc", "louvain", "betweenness", "degree", "triangles")
    if os.environ.get("GRAPH_BENCH_CASES"):
        cases = tuple(os.environ["GRAPH_BENCH_CASES"].split(","))
    wanted = os.environ.get("GRAPH_BENCH_BASELINES", "networkit,igraph,networkx").split(",")
    small = None
    print(f"graph: {NODES} nodes, {EDGES} edges; median of {REPEAT}; ratio = ours / baseline")
    if "arrays" in cases and "networkit" in wanted and _available("networkit"):
        alternating()
    others = [c for c in cases if c != "arrays"]
    if others:
        m, directed, undirected, raw = _model(NODES, EDGES)
        if THREADS:
            raw.execute(f"SET threads = {THREADS}")
    for case in others:
        ours_fn = lambda: _ours(case, directed, undirected)  # noqa: E731
        ours_fn()
        ours = _median_time(ours_fn, REPEAT)
        for name, baseline in (("networkit", _networkit), ("igraph", _igraph)):
            if name not in wanted:
                continue
            if not _available(name):
                print(f"{case:12s} vs {name:10s} skipped ({name} is not installed)")
                continue
            fn = lambda: baseline(case, raw)  # noqa: E731
            theirs, result = _time(fn)
            if name == "networkit":
                _check(case, ours_fn(), result)
            if theirs < SLOW:
                theirs = _median_time(fn, REPEAT)
            print(f"{case:12s} vs {name:10s} ours {ours:8.3f} s  theirs {theirs:8.3f} s  ratio {ours / theirs:6.3f}")
        if "networkx" not in wanted:
            continue
        if not _available("networkx"):
            print(f"{case:12s} vs networkx   skipped (networkx is not installed)")
            continue
        if case in ("louvain", "betweenness", "triangles"):
            if small is None:
                small = _model(NODES // 10, EDGES // 10)
            _, sd, su, sraw = small
            small_fn = lambda: _ours(case, sd, su)  # noqa: E731
            small_fn()
            mine = _median_time(small_fn, REPEAT)
            theirs, _ = _time(lambda: _networkx(case, sraw))
            label = f"{case:12s} vs networkx   (1/10 size)"
        else:
            mine = ours
            theirs, _ = _time(lambda: _networkx(case, raw))
            label = f"{case:12s} vs networkx  "
        print(f"{label} ours {mine:8.3f} s  theirs {theirs:8.3f} s  ratio {mine / theirs:6.4f}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
