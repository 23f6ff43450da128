"""Benchmark: one inserted edge kept by an incremental view against re-evaluating the rules in full.

On a random graph of 100 thousand edges (size configurable), for reachability (Boolean) and single-source shortest
paths (tropical): the full side runs lumo's rule engine over every edge; the incremental side propagates one new edge
into a view that already holds the graph. For the tropical view the propagation itself relaxes the distances; a
Boolean view derives what the edge adds at its next read, so both the propagation alone and the propagation with
the read are shown. A third case is a non-recursive view over one SELECT (a filtered join of 100
thousand orders with their customers, 'natural' counts), where the full side re-runs the SELECT into a table and the
incremental side propagates one new order. Prints each time and the ratio full / incremental.

A second table goes the road users take, through a model's connection, each case timed turn about with its plain
counterpart and its answer checked equal: one edge inserted then the count of a Boolean reachability view, against
the same insert into an equal table no view reads and the recursive SQL; a read of the unchanged view; one edge
inserted then the count of a join view (edges to nodes with a filter), against re-running its SELECT, with the
same road run back to back and a raw INSERT and SELECT 1 in its place beside it (DuckDB's floor); and a one-row
insert into a table no view reads, against the same insert on the raw connection, once with its value as a parameter
(the same text each time) and once written into the text (a new text each time); one row updated, and a key
deleted, in that table; one row inserted into, and a key deleted from, the table the views read, against the raw
connection's write to its plain copy; and SELECT 1, through the model and on the raw connection. The ratio is
plain / view.
Run: python bench/incremental_views.py [edge count] [--model-only]  (the second table alone)
"""
import contextlib
import io
import sys
import time
import warnings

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
    # The edge is handed over directly (the five-argument form): the proxy's form would say each time that the
    # table was written with it again, and the next read would bring the view back to the table's rows.
    insert = timed(lambda: con.execute("SELECT lumo_fivm_propagate(?, 'edge', 1, ?, 'true')",
                                       [view, [str(v) for v in edge]]).fetchall(), repeat=5)
    with_read = timed(lambda: (con.execute("SELECT lumo_fivm_propagate(?, 'edge', 1, ?, 'true')",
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


SELECT_SQL = ("SELECT c.region, o.amount FROM orders AS o JOIN customer AS c ON c.id = o.customer_id "
              "WHERE o.amount > 10")


def select_case(con, n_rows, rng):
    customers = max(n_rows // 10, 1)
    con.execute("CREATE TABLE customer (id BIGINT, region VARCHAR)")
    con.execute("CREATE TABLE orders (id BIGINT, customer_id BIGINT, amount INTEGER)")
    con.execute(f"INSERT INTO customer SELECT i, 'r' || (i % 50) FROM range({customers}) t(i)")
    amounts = rng.integers(0, 100, n_rows)
    buyers = rng.integers(0, customers, n_rows)
    con.execute("INSERT INTO orders SELECT i, b, a FROM (SELECT unnest(range(?)) AS i, unnest(?) AS b, "
                "unnest(?) AS a)", [n_rows, buyers.tolist(), amounts.tolist()])
    full = timed(lambda: con.execute("CREATE OR REPLACE TEMP TABLE select_full AS SELECT *, count(*) AS n FROM ("
                                     + SELECT_SQL + ") GROUP BY ALL"), repeat=3)
    view = "orders_by_region"
    con.execute("SELECT lumo_create_incremental_view(?, ?, 'natural')", [view, SELECT_SQL]).fetchall()
    fivm_bulk_load(con, view, "customer")
    fivm_bulk_load(con, view, "orders")
    rows = con.execute(f"SELECT count(*), sum(payload) FROM lumo_fivm_view('{view}')").fetchone()
    assert rows == con.execute("SELECT count(*), sum(n) FROM select_full").fetchone()
    ids = iter(range(n_rows, n_rows + 1000))

    def one_insert():
        row = [str(next(ids)), str(int(rng.integers(0, customers))), "50"]
        con.execute("SELECT lumo_fivm_propagate(?, 'orders', 1, ?, 'true')", [view, row]).fetchall()

    insert = timed(one_insert, repeat=5)
    with_read = timed(lambda: (one_insert(), con.execute(
        f"SELECT count(*) FROM lumo_fivm_view('{view}')").fetchall()), repeat=3)
    return full, insert, with_read


# -- through the model's connection (the road users take) -------------------------------------------------------------

REACH_SQL = ("WITH RECURSIVE r(a, b) AS (SELECT src, dst FROM {t} UNION SELECT r.a, e.dst FROM r JOIN {t} AS e "
             "ON e.src = r.b) SELECT count(*) FROM r")
JOIN_SQL = "SELECT e.src, e.dst FROM {t} AS e JOIN node AS n ON n.id = e.dst WHERE n.w > 10"


def model_graph(n_edges, rng):
    """A model whose connection holds two equal edge tables (one read by views, one by plain SQL only), a node
    table and a table no view reads: components of 10 nodes, as many edges as nodes."""
    from dovra_duckdb import Model

    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()  # its note of where lumo was loaded from would read as a row of the table
    size = 10
    comps = max(1, n_edges // size)
    base = np.repeat(np.arange(comps) * size, size)
    src = (base + rng.integers(0, size, comps * size)).tolist()
    dst = (base + rng.integers(0, size, comps * size)).tolist()
    raw = m.con._con
    for table in ("edge", "plain_edge"):
        raw.execute(f"CREATE TABLE {table} (src BIGINT, dst BIGINT)")
        raw.execute(f"INSERT INTO {table} SELECT unnest(?), unnest(?)", [src, dst])
    raw.execute("CREATE TABLE node (id BIGINT, w INTEGER)")
    raw.execute("INSERT INTO node SELECT i, i % 20 FROM range(?) t(i)", [comps * size])
    raw.execute("CREATE TABLE untracked (k BIGINT, v BIGINT)")
    with warnings.catch_warnings():
        # a recursive view is evaluated from its tables: the warning about views that start empty is not for it
        warnings.simplefilter("ignore", UserWarning)
        m.con.execute("SELECT lumo_create_incremental_view_recursive('reach', '\"a\" BIGINT, \"b\" BIGINT', ?, "
                      "'boolean')", ['SELECT r.a, e.dst FROM "reach" AS r JOIN edge AS e ON e.src = r.b'])
    m.con.execute("SELECT lumo_add_incremental_view_rule('reach', 'SELECT src, dst FROM edge')")
    m.con.execute("SELECT lumo_create_incremental_view('joined', ?, 'boolean')", [JOIN_SQL.format(t="edge")])
    fivm_bulk_load(m.con, "joined", "edge")
    fivm_bulk_load(m.con, "joined", "node")
    return m, comps * size


def alternate(incremental, baseline, repeat):
    """Median times of the two sides, run turn about (a machine's load swings the best of a few, and one side's
    aftermath lands on the other's next statement); each side's answers are checked equal by the caller."""
    times = [[], []]
    answers = []
    for _ in range(repeat):
        for side, fn in enumerate((incremental, baseline)):
            start = time.perf_counter()
            answer = fn()
            times[side].append(time.perf_counter() - start)
            answers.append((side, answer))
    return [float(np.median(side)) for side in times], answers


def model_cases(n_edges, rng, repeat=5, joins=31, writes=1000):
    """Rows (case, baseline s, incremental s) of the cases users meet through the model's connection, with the
    join view's road back to back and DuckDB's floor beside it: ``repeat`` rounds of the reachability cases (their
    SQL side takes seconds), ``joins`` of the join view's, and ``writes`` of each one-statement case."""
    m, nodes = model_graph(n_edges, rng)
    con = m.con
    count = lambda name: con.execute(f"SELECT count(*) FROM lumo_fivm_view('{name}')").fetchone()[0]  # noqa: E731
    count("reach")
    rows = []
    picks = iter(rng.integers(0, nodes, 4 * repeat + 8 * joins + 4 * writes + 8).tolist())

    def insert(table):
        s = next(picks)
        edge = [s, (s // 10) * 10 + (s + 3) % 10]
        con.execute(f"INSERT INTO {table} VALUES (?, ?)", edge)

    def reach_view():
        insert("edge")
        return count("reach")

    def reach_sql():
        insert("plain_edge")
        return con.execute(REACH_SQL.format(t="plain_edge")).fetchone()[0]

    (incr, base), _ = alternate(reach_view, reach_sql, repeat)
    check_equal(count("reach"), con.execute(REACH_SQL.format(t="edge")).fetchone()[0], "reachability")
    rows.append(("insert + read, reachability", base, incr))
    (incr, base), _ = alternate(lambda: count("reach"), lambda: con.execute(REACH_SQL.format(t="edge")).fetchone()[0],
                                repeat)
    rows.append(("unchanged read, reachability", base, incr))

    def join_view():
        insert("edge")
        return count("joined")

    def join_sql():
        insert("plain_edge")
        return con.execute(f"SELECT count(*) FROM ({JOIN_SQL.format(t='plain_edge')})").fetchone()[0]

    (incr, base), _ = alternate(join_view, join_sql, joins)
    check_equal(count("joined"), con.execute(f"SELECT count(*) FROM (SELECT DISTINCT * FROM ("
                                             f"{JOIN_SQL.format(t='edge')}))").fetchone()[0], "join view")
    rows.append(("insert + read, join view", base, incr))
    # Where the join view's time goes: run back to back, its road skips what the plain side's query leaves the next
    # statements (its result freed, the caches and worker threads it used); and DuckDB's own two statements, a raw
    # INSERT and SELECT 1 run turn about with the plain side as the view's road is, bound any ratio here.
    alone = float(np.median([timed(join_view) for _ in range(joins)]))
    rows.append(("the same, the view's road back to back", base, alone))
    raw = con._con
    raw.execute("CREATE TABLE floor_edge (src BIGINT, dst BIGINT)")

    def floor():
        s = next(picks)
        raw.execute("INSERT INTO floor_edge VALUES (?, ?)", [s, s])
        return raw.execute("SELECT 1").fetchone()[0]

    (incr, base), _ = alternate(floor, join_sql, joins)
    rows.append(("raw INSERT + SELECT 1 in the view's place", base, incr))
    keys = iter(range(10 ** 9))
    (incr, base), _ = alternate(lambda: con.execute("INSERT INTO untracked VALUES (?, 1)", [next(keys)]),
                                lambda: raw.execute("INSERT INTO untracked VALUES (?, 1)", [next(keys)]), writes)
    rows.append(("insert into a table no view reads", base, incr))
    (incr, base), _ = alternate(lambda: con.execute(f"INSERT INTO untracked VALUES ({next(keys)}, 1)"),
                                lambda: raw.execute(f"INSERT INTO untracked VALUES ({next(keys)}, 1)"), writes)
    rows.append(("the same, its value in the text", base, incr))
    check_equal(raw.execute("SELECT count(*), count(DISTINCT k) FROM untracked").fetchone(), (next(keys),) * 2,
                "rows written to the table no view reads")
    # One row updated, then deleted (a key no row holds), in the table no view reads; one row inserted into, then
    # deleted from, the table the views read, against the same statements on the plain copy; and SELECT 1.
    raw.execute("INSERT INTO untracked SELECT -i, 0 FROM range(1, 1001) t(i)")
    updates = [(lambda: con.execute("UPDATE untracked SET v = ? WHERE k = ?", [next(keys), -7])),
               (lambda: raw.execute("UPDATE untracked SET v = ? WHERE k = ?", [next(keys), -7]))]
    (incr, base), _ = alternate(*updates, writes)
    rows.append(("update one row of a table no view reads", base, incr))
    (incr, base), _ = alternate(lambda: con.execute("DELETE FROM untracked WHERE k = ?", [-next(keys)]),
                                lambda: raw.execute("DELETE FROM untracked WHERE k = ?", [-next(keys)]), writes)
    rows.append(("delete of a key no row holds, table no view reads", base, incr))
    (incr, base), _ = alternate(lambda: insert("edge"), lambda: raw.execute(
        "INSERT INTO plain_edge VALUES (?, ?)", [next(picks), next(picks)]), writes)
    rows.append(("insert into the table the views read", base, incr))
    (incr, base), _ = alternate(lambda: con.execute("DELETE FROM edge WHERE src = ? AND dst = ?", [-1, next(keys)]),
                                lambda: raw.execute("DELETE FROM plain_edge WHERE src = ? AND dst = ?",
                                                    [-1, next(keys)]), writes)
    rows.append(("delete of a key no row holds, table the views read", base, incr))
    (incr, base), _ = alternate(lambda: con.execute("SELECT 1").fetchone(), lambda: raw.execute("SELECT 1").fetchone(),
                                writes)
    rows.append(("SELECT 1", base, incr))
    return rows


def check_equal(got, want, what):
    if got != want:
        print(f"WRONG {what}: view {got}, SQL {want}")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rng = np.random.default_rng(11)
    if "--model-only" not in sys.argv:
        con = connect_with_lumo()
        print(f"{'case':<36}{'full s':>10}{'insert s':>12}{'ratio':>10}{'+read s':>12}{'ratio':>8}")
        for name, case in (("reachability", closure_case), ("tropical shortest paths", shortest_case),
                           ("join view (non-recursive)", select_case)):
            full, insert, with_read = case(con, n, rng)
            print(f"{name + ' ' + format(n, ','):<36}{full:>10.3f}{insert:>12.6f}{full / insert:>10.0f}"
                  f"{with_read:>12.4f}{full / with_read:>8.1f}")
        print()
    rows = model_cases(n, rng)  # before the heading: making the model may print
    print(f"{'through the model connection':<62}{'plain s':>10}{'view s':>10}{'ratio':>8}")
    for name, base, incr in rows:
        print(f"{name + ' ' + format(n, ','):<62}{base:>10.4f}{incr:>10.4f}{base / incr:>8.2f}")


if __name__ == "__main__":
    main()
