"""A transport LP, built from model data and solved, against linopy with HiGHS.

Both sides start from the same DuckDB tables (sources with supplies, sinks with demands, routes with costs) and end
with the optimal flows. Ours: `Problem.solve()`, which reads the model's rows inside lumo, builds the LP there and
hands it to HiGHS (the highspy wheel's libhighs), then writes the flows back into the route table (with the solution
table, reduced costs and shadow prices). linopy: the same rows fetched into pandas, the model built with linopy and
solved with HiGHS (through highspy), on its file road and on its direct road (`io_api="direct"`).

Reported per size: the whole solve against linopy's direct road, and the same without HiGHS's own run on either
side (ours: the whole solve minus HiGHS's run, so it holds the write-back; linopy: reading the data and building its
model, plus the hand-over to HiGHS and reading the solution); then the model build against linopy's file road, the
solve itself as each side's HiGHS reports it (and as HiGHS reports it for the same LP passed straight to highspy),
and the objective values (which must agree). Runs alternate, medians compared. Aim: the whole solve no slower than
linopy's direct road, and at most 1.2 times it without HiGHS's run.
Run: python bench/prescriptive_transport.py [variable counts...]   (10,000 by default; the large size is 100,000)
"""
import contextlib
import io
import statistics
import sys
import time

SOURCES, SINKS = 100, 100
REPEAT = 5


def _data(con):
    con.execute(f"CREATE OR REPLACE TABLE src_data AS SELECT 's' || i AS sid, 1000.0 + (i * 37) % 500 AS supply "
                f"FROM range({SOURCES}) t(i)")
    con.execute(f"CREATE OR REPLACE TABLE snk_data AS SELECT 'k' || i AS kid, 50.0 + (i * 13) % 60 AS demand "
                f"FROM range({SINKS}) t(i)")
    con.execute("CREATE OR REPLACE TABLE route_data AS SELECT row_number() OVER () AS rid, s.sid, k.kid, "
                "1.0 + ((hash(s.sid || k.kid) % 1000) / 100.0) AS cost FROM src_data s, snk_data k")


def _ours():
    from dovra_duckdb import Float, Integer, Model, String
    from dovra_duckdb import sum as dsum
    from dovra_duckdb.reasoners.prescriptive import Problem

    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Source = m.Concept("Source", identify_by={"sid": String})
    Sink = m.Concept("Sink", identify_by={"kid": String})
    Route = m.Concept("Route", identify_by={"rid": Integer})
    Source.supply = m.Property(f"{Source} has {Float:supply}")
    Sink.demand = m.Property(f"{Sink} has {Float:demand}")
    Route.src = m.Property(f"{Route} from {Source}")
    Route.dst = m.Property(f"{Route} to {Sink}")
    Route.cost = m.Property(f"{Route} has {Float:cost}")
    Route.flow = m.Property(f"{Route} has {Float:flow}")
    _data(m.con)
    m.con.execute("INSERT INTO source SELECT sid, supply FROM src_data")
    m.con.execute("INSERT INTO sink SELECT kid, demand FROM snk_data")
    m.con.execute("INSERT INTO route (rid, src_id, dst_id, cost) SELECT rid, sid, kid, cost FROM route_data")
    p = Problem(m)
    p.solve_for(Route.flow, lower=0)
    p.satisfy(dsum(Route.flow).per(Source).where(Route.src == Source) <= Source.supply)
    p.satisfy(dsum(Route.flow).per(Sink).where(Route.dst == Sink) >= Sink.demand)
    p.minimize(dsum(Route.cost * Route.flow))
    start = time.perf_counter()
    p.solve()
    total = time.perf_counter() - start
    info = p.solve_info()
    assert info.termination_status == "OPTIMAL", info.termination_status
    return total - info.solve_time_sec, info.solve_time_sec, info.objective_value, m


def _linopy(con, io_api=None):
    import linopy
    import pandas as pd

    start = time.perf_counter()
    routes = con.execute("SELECT rid, sid, kid, cost FROM route_data ORDER BY rid").df()
    supply = con.execute("SELECT sid, supply FROM src_data").df().set_index("sid")["supply"]
    demand = con.execute("SELECT kid, demand FROM snk_data").df().set_index("kid")["demand"]
    routes.index = pd.RangeIndex(len(routes), name="r")
    lm = linopy.Model()
    flow = lm.add_variables(lower=0, coords=[routes.index], name="flow")
    by_src = flow.groupby(routes["sid"].to_xarray()).sum()
    by_dst = flow.groupby(routes["kid"].to_xarray()).sum()
    supply.index.name = "sid"
    demand.index.name = "kid"
    lm.add_constraints(by_src <= supply.to_xarray(), name="supply")
    lm.add_constraints(by_dst >= demand.to_xarray(), name="demand")
    lm.add_objective((flow * routes["cost"].to_xarray()).sum())
    built = time.perf_counter() - start
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        if io_api is None:
            lm.solve(solver_name="highs", output_flag=False)
        else:
            lm.solve(solver_name="highs", io_api=io_api, output_flag=False)
    solve_wall = time.perf_counter() - start
    run = lm.solver_model.getRunTime() if getattr(lm, "solver_model", None) is not None else solve_wall
    return built + (solve_wall - run), run, lm.objective.value


def _highs_direct(con):
    """HiGHS's own run time on the same LP, passed to highspy directly (columns by route, rows by key)."""
    import highspy
    import numpy as np

    routes = con.execute("SELECT rid, sid, kid, cost FROM route_data ORDER BY rid").fetchnumpy()
    supply = dict(con.execute("SELECT sid, supply FROM src_data").fetchall())
    demand = dict(con.execute("SELECT kid, demand FROM snk_data").fetchall())
    srcs, snks = sorted(supply), sorted(demand)
    si, ki = {s: i for i, s in enumerate(srcs)}, {k: i for i, k in enumerate(snks)}
    n, ns = len(routes["rid"]), len(srcs)
    lp = highspy.HighsLp()
    lp.num_col_, lp.num_row_ = n, ns + len(snks)
    lp.col_cost_ = np.asarray(routes["cost"], dtype=float)
    lp.col_lower_, lp.col_upper_ = np.zeros(n), np.full(n, highspy.kHighsInf)
    lp.row_lower_ = np.array([-highspy.kHighsInf] * ns + [demand[k] for k in snks])
    lp.row_upper_ = np.array([supply[s] for s in srcs] + [highspy.kHighsInf] * len(snks))
    lp.a_matrix_.format_ = highspy.MatrixFormat.kColwise
    lp.a_matrix_.start_ = np.arange(0, 2 * n + 1, 2, dtype=np.int32)
    index = np.empty(2 * n, dtype=np.int32)
    index[0::2] = [si[s] for s in routes["sid"]]
    index[1::2] = [ns + ki[k] for k in routes["kid"]]
    lp.a_matrix_.index_, lp.a_matrix_.value_ = index, np.ones(2 * n)
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.passModel(lp)
    h.run()
    return h.getRunTime(), h.getInfo().objective_function_value


KEYED_ROWS = 100_000


def _capped_items(rows):
    """A model of `rows` items with caps, and a problem solving for their x (at least 0)."""
    from dovra_duckdb import Float, Integer, Model
    from dovra_duckdb.reasoners.prescriptive import Problem

    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Item = m.Concept("Item", identify_by={"item_id": Integer})
    Item.cap = m.Property(f"{Item} has {Float:cap}")
    Item.x = m.Property(f"{Item} has {Float:x}")
    m.con.execute(f"INSERT INTO item (item_id, cap) SELECT i, 1 + i % 7 FROM range({rows}) t(i)")
    p = Problem(m)
    p.solve_for(Item.x, lower=0)
    return m, Item, p


def _per_row(keyed):
    """A constraint per row (x <= cap) over 100 thousand items, with or without keys for its rows: the whole solve
    (wall clock) and the calling Python thread's own CPU time during it (low when the thread waits)."""
    from dovra_duckdb import sum as dsum

    m, Item, p = _capped_items(KEYED_ROWS)
    p.satisfy(Item.x <= Item.cap, keyed_by={"item": Item} if keyed else None)
    p.maximize(dsum(Item.x))
    start, cpu = time.perf_counter(), time.thread_time()
    p.solve()
    wall, cpu = time.perf_counter() - start, time.thread_time() - cpu
    assert p.solve_info().termination_status == "OPTIMAL"
    return wall, cpu


CONFLICT_ROWS = 1_900


def _conflict():
    """An infeasible model of 1,900 per-row caps (x <= cap) and one sum that two of the capped items cannot reach:
    the whole solve with the conflict search (wall clock), and whether the conflict was found."""
    from dovra_duckdb import sum as dsum

    m, Item, p = _capped_items(CONFLICT_ROWS)
    p.satisfy(Item.x <= Item.cap)
    p.satisfy(dsum(Item.x).where(Item.item_id < 2) >= 4)
    p.maximize(dsum(Item.x))
    start = time.perf_counter()
    p.solve(conflict=True)
    wall = time.perf_counter() - start
    assert p.solve_info().termination_status == "INFEASIBLE"
    return wall, p.solve_info().conflict_status


def transport(variables):
    """The transport LP of `variables` routes (100 sources), ours against linopy's two roads; False when the
    objectives differ."""
    global SINKS
    SINKS = max(1, variables // SOURCES)
    ours, theirs, handed, direct = [], [], [], []
    for _ in range(REPEAT):
        build, solve, objective, m = _ours()
        ours.append((build, solve, objective))
        theirs.append(_linopy(m.con._con))
        handed.append(_linopy(m.con._con, io_api="direct"))
        direct.append(_highs_direct(m.con._con))
    # The median of the repeats, each side's runs alternating with the others'.
    med = lambda rows, i: statistics.median(r[i] for r in rows)  # noqa: E731
    total = lambda rows: statistics.median(r[0] + r[1] for r in rows)  # noqa: E731
    o_build, o_solve, l_build, l_solve = med(ours, 0), med(ours, 1), med(theirs, 0), med(theirs, 1)
    h_build = med(handed, 0)
    print(f"transport LP, {SOURCES * SINKS} variables, {SOURCES + SINKS} constraints (median of {REPEAT})")
    print(f"  objective        ours {ours[0][2]:.4f}   linopy {theirs[0][2]:.4f}   linopy direct {handed[0][2]:.4f}")
    print(f"  whole solve      ours {total(ours):.3f} s   linopy direct {total(handed):.3f} s   ratio "
          f"{total(ours) / total(handed):.2f}")
    print(f"  without HiGHS    ours {o_build:.3f} s   linopy direct {h_build:.3f} s   ratio {o_build / h_build:.2f}")
    print(f"  model build      ours {o_build:.3f} s   linopy {l_build:.3f} s   ratio {o_build / l_build:.2f}")
    d_solve = med(direct, 0)
    print(f"  HiGHS solve      ours {o_solve:.3f} s   linopy {l_solve:.3f} s   ratio {o_solve / l_solve:.2f}")
    print(f"  HiGHS solve      ours {o_solve:.3f} s   highspy on the same LP {d_solve:.3f} s   ratio "
          f"{o_solve / d_solve:.2f}")
    return all(abs(r[2] - theirs[0][2]) <= 1e-6 * max(1.0, abs(theirs[0][2])) for r in ours + theirs + handed)


def main():
    try:
        import linopy  # noqa: F401
    except ImportError:
        print("prescriptive_transport: linopy is not installed (pip install -e '.[bench]'); skipped")
        return 0
    import warnings
    warnings.filterwarnings("ignore", module="linopy")
    warnings.filterwarnings("ignore", message=".*[Cc]oordinate order.*")
    same = all([transport(n) for n in ([int(a) for a in sys.argv[1:]] or [10_000])])
    med = lambda rows, i: statistics.median(r[i] for r in rows)  # noqa: E731
    keyed, plain = [], []
    for _ in range(3):
        keyed.append(_per_row(True))
        plain.append(_per_row(False))
    k_wall, p_wall = med(keyed, 0), med(plain, 0)
    print(f"per-row constraint, {KEYED_ROWS} rows (median of 3)")
    print(f"  solve            keyed {k_wall:.3f} s   without keys {p_wall:.3f} s   ratio {k_wall / p_wall:.2f}")
    print(f"  calling thread   CPU {med(plain, 1):.3f} s of {p_wall:.3f} s wall (without keys)")
    wall, status = _conflict()
    print(f"conflict search, {CONFLICT_ROWS + 1} rows   {wall:.3f} s   {status}")
    if not same:
        print("prescriptive_transport: WRONG: the objectives differ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
