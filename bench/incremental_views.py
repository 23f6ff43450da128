"""Benchmark: one inserted edge kept by an incremental view against re-evaluating the rules in full.

On a random graph of 100 thousand edges (size configurable), for reachability (Boolean) and single-source shortest
paths (tropical): the full side runs lumo's rule engine over every edge; the incremental side propagates one new edge
into a view that already holds the graph. For the tropical view the propagation itself relaxes the distances; a
Boolean view is re-evaluated from its base tables at its next read, so both the propagation alone and the
propagation with the read are shown. Prints each time and the ratio full / incremental.
Run: python bench/incremental_views.py [edge count]
"""
import sys
import time

import numpy as np

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent))
from datalog_rules import closure_graph, shortest_graph  # noqa: E402
from lumo_support import connect_with_lumo  # noqa: E402

from dovra_duckdb import fivm_bulk_load  # noqa: E402


def timed(fn, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def closure_case(con, n_edges, rng):
    closure_graph(con, n_edges, rng)
    full = timed(lambda: con.execute("SELECT lumo_evaluate_datalog_rules()").fetchall())
    view = "__fivm__reach"
    con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'boolean')",
                [view, '"source_id" BIGINT, "target_id" BIGINT',
                 'SELECT p1.source_id, e.target_id FROM "__fivm__reach" AS p1 JOIN edge AS e '
                 'ON e.source_id = p1.target_id']).fetchall()
    con.execute("SELECT lumo_add_incremental_view_rule(?, 'SELECT source_id, target_id FROM edge')", [view])
    fivm_bulk_load(con, view, "edge")
    rows = con.execute(f"SELECT count(*) FROM lumo_fivm_view('{view}')").fetchone()[0]
    assert rows == con.execute("SELECT count(*) FROM reach").fetchone()[0]
    edge = [0, 1, 1.0]
    con.execute("INSERT INTO edge VALUES (?, ?, ?)", edge)
    insert = timed(lambda: con.execute("SELECT lumo_fivm_propagate(?, 'edge', 1, ?, 'true', false)",
                                       [view, [str(v) for v in edge]]).fetchall(), repeat=5)
    with_read = timed(lambda: (con.execute("SELECT lumo_fivm_propagate(?, 'edge', 1, ?, 'true', false)",
                                           [view, [str(v) for v in edge]]).fetchall(),
                               con.execute(f"SELECT count(*) FROM lumo_fivm_view('{view}')").fetchall()), repeat=3)
    return full, insert, with_read


def shortest_case(con, n_edges, rng):
    nodes = shortest_graph(con, n_edges, rng)
    full = timed(lambda: con.execute("SELECT lumo_evaluate_datalog_rules()").fetchall())
    view = "__fivm__node__dist"
    con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'tropical')",
                [view, '"id" BIGINT', 'SELECT e."target_id" FROM "__fivm__node__dist" AS p1 JOIN "edge" AS e '
                 'ON e."source_id" = p1."id"']).fetchall()
    fivm_bulk_load(con, view, "edge", "w")
    con.execute("SELECT lumo_fivm_propagate(?, ?, 1, ['0'], '0.0')", [view, view]).fetchall()
    con.execute(f"SELECT count(*) FROM lumo_fivm_view('{view}')").fetchall()  # the first read computes
    edges = iter(range(1, 1000))

    def one_insert():
        k = next(edges)
        con.execute("SELECT lumo_fivm_propagate(?, 'edge', 1, ?, ?, false)",
                    [view, [str(k), str(nodes - k), "1.0"], "1.0"]).fetchall()

    insert = timed(one_insert, repeat=5)
    with_read = timed(lambda: (one_insert(), con.execute(
        f"SELECT payload FROM lumo_fivm_view('{view}') WHERE id = 5").fetchall()), repeat=3)
    return full, insert, with_read


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    con = connect_with_lumo()
    rng = np.random.default_rng(11)
    print(f"{'case':<30}{'full s':>10}{'insert s':>12}{'ratio':>10}{'+read s':>12}{'ratio':>8}")
    for name, case in (("reachability", closure_case), ("tropical shortest paths", shortest_case)):
        full, insert, with_read = case(con, n, rng)
        print(f"{name + ' ' + format(n, ','):<30}{full:>10.3f}{insert:>12.6f}{full / insert:>10.0f}"
              f"{with_read:>12.4f}{full / with_read:>8.1f}")


if __name__ == "__main__":
    main()
