"""Benchmark: a write to the edge table of a weighted incremental view, kept by the connection proxy, against
rebuilding the view from the table after a plain write; and a write to a table under no view, through the proxy
against the raw connection (the cost of asking whether a table is maintained).

On a random graph (50 thousand edges, size configurable) with a tropical view of the distances from node 0. The
proxy side runs an UPDATE of one edge's weight through ``Model.con`` (pre-read, RETURNING, retraction and
assertion) and reads one distance; the rebuild side runs the same UPDATE on the raw connection, then creates,
bulk-loads and seeds a fresh view and reads the same distance. Prints each time and the ratio.
Run: python bench/proxy_view_upkeep.py [edge count]
"""
import statistics
import sys
import time

import numpy as np
import pandas as pd

from dovra_duckdb import Model, fivm_bulk_load

VIEW = "__fivm__node__dist"


def body(view):
    return f'SELECT e."dst" FROM "{view}" AS p1 JOIN "wedge" AS e ON e."src" = p1."id"'


def make_view(con, view):
    con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'tropical')",
                [view, '"id" BIGINT', body(view)]).fetchall()
    fivm_bulk_load(con, view, "wedge", "w")
    con.execute("SELECT lumo_fivm_propagate(?, ?, 1, ['0'], '0.0')", [view, view]).fetchall()


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 50_000
    rng = np.random.default_rng(3)
    nodes = max(10, n // 5)
    src = rng.integers(0, nodes, n)
    dst = rng.integers(0, nodes, n)
    frame = pd.DataFrame({"src": src, "dst": dst, "w": rng.integers(1, 10, n).astype(float)}).drop_duplicates(
        ["src", "dst"])
    m = Model()
    raw = m.con._con
    raw.execute("CREATE TABLE wedge (src BIGINT, dst BIGINT, w DOUBLE, PRIMARY KEY (src, dst))")
    raw.execute("INSERT INTO wedge SELECT * FROM frame")
    raw.execute("CREATE TABLE plain (a BIGINT, b DOUBLE)")
    make_view(raw, VIEW)
    m._fivm_weighted_bridge_meta = {"wedge": [{"fivm_name": VIEW, "weight_col": "w"}]}
    edges = frame[["src", "dst"]].to_numpy()
    picks = iter(range(10_000))

    def probe(view):
        return raw.execute(f"SELECT payload FROM lumo_fivm_view('{view}') WHERE id = ?", [int(edges[0][1])]).fetchall()

    def proxy_write():
        a, b = edges[next(picks) % len(edges)]
        m.con.execute("UPDATE wedge SET w = ? WHERE src = ? AND dst = ?", [float(rng.integers(1, 10)), int(a), int(b)])
        probe(VIEW)

    rebuilt = iter(range(10_000))

    def rebuild_write():
        a, b = edges[next(picks) % len(edges)]
        raw.execute("UPDATE wedge SET w = ? WHERE src = ? AND dst = ?", [float(rng.integers(1, 10)), int(a), int(b)])
        view = f"__fivm__rebuilt_{next(rebuilt)}"
        make_view(raw, view)
        probe(view)

    for fn in (proxy_write, rebuild_write):
        fn()  # warm up
    kept = rebuild = 0.0
    for _ in range(3):  # in turn, so both see the same machine load
        kept += median_time(proxy_write, 5)
        rebuild += median_time(rebuild_write, 1)
    kept, rebuild = kept / 3, rebuild / 3

    plain_rows = iter(range(10**9))
    through = median_time(lambda: m.con.execute("INSERT INTO plain VALUES (?, 1.0)", [next(plain_rows)]), 200)
    direct = median_time(lambda: raw.execute("INSERT INTO plain VALUES (?, 1.0)", [next(plain_rows)]), 200)

    print(f"{'case':<44}{'ours s':>12}{'baseline s':>12}{'ratio':>10}")
    print(f"{'weighted UPDATE kept vs rebuilt, ' + format(len(frame), ',') + ' edges':<44}{kept:>12.5f}"
          f"{rebuild:>12.5f}{rebuild / kept:>10.1f}")
    print(f"{'INSERT, no view: proxy vs raw connection':<44}{through:>12.6f}{direct:>12.6f}{direct / through:>10.2f}")


if __name__ == "__main__":
    main()
