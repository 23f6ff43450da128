"""Betweenness on weighted graphs: Brandes' dependencies by Dijkstra's search from seeded pivots, scaled by
n / num_pivots (exact when num_pivots >= n), against the plain-Python estimator and networkx, on every road (to_df,
to_dict and the SQL of to_sql), with zero and NULL weights, parallel edges under each aggregator, self-loops, isolated nodes,
text and integer keys; one answer at any thread count."""
import random
import sys

import networkx as nx
import pytest

from graph_oracle import Case, estimated_betweenness, every_road, load, near

# a->c is as short as a->b->c, and d is reached from a along three paths of length 4.
PATHS = [("a", "b", 1.0), ("b", "c", 2.0), ("a", "c", 3.0), ("c", "d", 1.0), ("b", "d", 3.0), ("d", "e", 0.5),
         ("a", "e", 5.0), ("e", "f", 1.0)]


@pytest.mark.parametrize("directed", [True, False])
def test_estimate_and_exact_on_a_graph_of_tied_paths(directed):
    case = Case(list("abcdef"), PATHS, directed, True, None)
    g = load(case)
    estimate = every_road(g, g.betweenness_centrality(num_pivots=3))
    near(estimate, estimated_betweenness(case, 3), tol=1e-12)
    assert estimate == pytest.approx(
        {"a": 0.0, "b": 5.0, "c": 7.0, "d": 8.0, "e": 6.0, "f": 0.0} if directed else
        {"a": 0.0, "b": 19 / 6, "c": 14 / 3, "d": 4.0, "e": 3.0, "f": 0.0}, rel=1e-12)
    exact = nx.betweenness_centrality(case.simple(), normalized=False, weight="weight")
    near(every_road(g, g.betweenness_centrality(num_pivots=6)), exact, tol=1e-12)
    near(every_road(g, g.betweenness_centrality(num_pivots=100)), exact, tol=1e-12)


def random_weighted(rng):
    n = rng.choice([1, 2, 3, 5, 8, 12, 20])
    integer = rng.random() < 0.5
    keys = rng.sample(range(-5, 60), n) if integer else [rng.choice("abcxyz") + str(i) for i in range(n)]
    weights = [0.0, 0.0, 0.25, 0.5, 1.0, 1.5, 2.0, 3.0]
    edges = []
    for _ in range(rng.choice([0, n // 2, n, 2 * n, 3 * n])):
        s = rng.choice(keys)
        d = s if rng.random() < 0.08 else rng.choice(keys)
        edges.append((s, d, rng.choice(weights)))
    for _ in range(rng.randrange(4)):  # parallel edges
        if edges:
            s, d, _ = rng.choice(edges)
            edges.append((s, d, rng.choice(weights)))
    aggregator = rng.choice([None, None, "sum", "max", "min", "mean"])
    if aggregator is None:  # a NULL weight counts 1.0
        edges = [(s, d, None if rng.random() < 0.1 else w) for s, d, w in edges]
    return Case(keys, edges, rng.random() < 0.5, True, aggregator)


def check_random(seed, cases):
    rng = random.Random(seed)
    for i in range(cases):
        case = random_weighted(rng)
        g = load(case)
        n = len(case.nodes)
        for pivots in sorted({max(1, n // 3), max(1, n - 1), n, n + 5}):
            try:
                near(every_road(g, g.betweenness_centrality(num_pivots=pivots)),
                     estimated_betweenness(case, min(pivots, n)), tol=1e-9)
            except AssertionError as e:
                raise AssertionError(f"case {i}, num_pivots={pivots}: {case!r}: {e}") from e


def test_random_weighted_graphs_match_the_estimator():
    check_random(37, 16)


if __name__ == "__main__":  # longer runs by hand: <seed> <cases>
    check_random(int(sys.argv[1]), int(sys.argv[2]))
    print("ok")
