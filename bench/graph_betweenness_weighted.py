"""Weighted betweenness through a model query against NetworKit's own Python call.

One random directed graph with weights from {0.5, 1, 1.5, 2, 3}, stored the model's default way. Our road is the
whole query, `Graph.betweenness_centrality(num_pivots).to_df()`; NetworKit's reads the weighted edge list from DuckDB,
builds its graph and runs its estimator with the same pivot count (exact Betweenness when pivots >= nodes). The two
estimators differ in what they compute (ours: Brandes' dependencies from the pivots scaled by n / pivots), so the
ratio compares work of the same kind, not equal answers.

    python bench/graph_betweenness_weighted.py [edges] [pivots]     (nodes: a tenth of the edges)
"""
import contextlib
import io
import os
import statistics
import sys
import time

EDGES = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
NODES = max(EDGES // 10, 10)
PIVOTS = int(sys.argv[2]) if len(sys.argv) > 2 else 100
REPEAT = 3
SEED = 8675309
THREADS = int(os.environ.get("GRAPH_BENCH_THREADS", "0"))


def _model():
    import numpy as np
    import pandas as pd

    from dovra_duckdb import Model
    from dovra_duckdb.reasoners.graph import Graph

    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    g = Graph(m, directed=True, weighted=True)
    rng = np.random.default_rng(SEED)
    frame = pd.DataFrame({"i": np.arange(EDGES), "s": rng.integers(0, NODES, EDGES),
                          "d": rng.integers(0, NODES, EDGES),
                          "w": rng.choice([0.5, 1.0, 1.5, 2.0, 3.0], EDGES)})
    raw = m.con.__dict__.get("_con", m.con)
    if THREADS:
        raw.execute(f"SET threads = {THREADS}")
    raw.register("lumo_bench_edges", frame)
    raw.execute(f"INSERT INTO node SELECT 'n' || i FROM range({NODES}) t(i)")
    raw.execute("INSERT INTO edge SELECT 'e' || i, w FROM lumo_bench_edges")
    raw.execute("INSERT INTO rel_edge_src_node SELECT 'e' || i, 'n' || s FROM lumo_bench_edges")
    raw.execute("INSERT INTO rel_edge_dst_node SELECT 'e' || i, 'n' || d FROM lumo_bench_edges")
    raw.unregister("lumo_bench_edges")
    return g, raw


def _networkit(raw):
    import networkit as nk
    import pandas as pd

    if THREADS:
        nk.engineering.setNumberOfThreads(THREADS)
    keys = raw.execute("SELECT id FROM node ORDER BY id").fetchnumpy()["id"]
    e = raw.execute("WITH n AS (SELECT id, row_number() OVER (ORDER BY id) - 1 AS i FROM node) "
                    "SELECT ns.i AS s, nd.i AS d, coalesce(e.weight, 1.0) AS w FROM edge e "
                    "JOIN rel_edge_src_node s ON s.source_id = e.id JOIN rel_edge_dst_node d ON d.source_id = e.id "
                    "JOIN n ns ON ns.id = s.target_id JOIN n nd ON nd.id = d.target_id").fetchnumpy()
    g = nk.Graph(len(keys), weighted=True, directed=True)
    g.addEdges((e["w"].astype("float64"), (e["s"].astype("int64"), e["d"].astype("int64"))))
    nk.engineering.setSeed(SEED, False)
    if PIVOTS >= len(keys):
        algo = nk.centrality.Betweenness(g, False)
    else:
        algo = nk.centrality.EstimateBetweenness(g, PIVOTS, False, False)
    algo.run()
    return pd.DataFrame({"id": keys, "value": algo.scores()})


def _median(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    g, raw = _model()
    ours = _median(lambda: g.betweenness_centrality(num_pivots=PIVOTS).to_df())
    theirs = _median(lambda: _networkit(raw))
    print(f"weighted betweenness, {NODES} nodes / {EDGES} edges, {PIVOTS} pivots: ours {ours:.3f} s, "
          f"NetworKit {theirs:.3f} s, ratio {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
