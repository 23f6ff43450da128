"""Regular path queries on a 1-million-edge graph against the same query written by hand as a recursive CTE.

Two cases from one start node over two random directed graphs (cycles included), one uniform and one skewed (the
edges' ends drawn with a cubed uniform number, so that a few nodes hold most edges): reachability (`follows*` with the
REACHABLE selector) and shortest-path length (`follows+`, ANY_SHORTEST), ours through `Query.to_df()`, the baseline as
a DuckDB recursive CTE (UNION for reachability; USING KEY with the recurring table for shortest paths) on the model's
raw connection. Both give the same (node, length) rows, checked before timing. Set-up stays outside the timed part;
both roads are warmed up, then run in turn, and the medians are compared.

A third case reads a path traversal (up to three hops from one start node) again and again, in a model that also
holds a rule over the same relation and nothing written between the reads, once with the rules settled before the
reads and once left to the first read (which evaluates them for its start node only): each later read should cost a
planned query's run, with lumo's catalog left as it was (the catalog change count is reported per read). The
baseline is the same walk's end nodes as a join written by hand.
"""
import contextlib
import io
import statistics
import sys
import time

REPEAT = 5
EDGES = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000  # python bench/rpq_paths.py [edges]
NODES = max(EDGES // 4, 10)


def _model(skewed=False):
    from dovra_duckdb import Integer, Model

    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    node = m.Concept("N", identify_by={"id": Integer})
    node.follows = m.Relationship(f"{node} follows {node}")
    m.con.execute(f"INSERT INTO n (id) SELECT i FROM range({NODES}) t(i)")
    if skewed:
        end = "CAST(floor(pow((hash({}) % 1000003) / 1000003.0, 3) * {}) AS BIGINT)"
        m.con.execute(f"INSERT INTO rel_n_follows_n SELECT DISTINCT {end.format('i', NODES)}, "
                      f"{end.format('i * 7 + 3', NODES)} FROM range({EDGES}) t(i)")
    else:
        m.con.execute(f"INSERT INTO rel_n_follows_n SELECT DISTINCT hash(i) % {NODES}, hash(i * 7 + 3) % {NODES} "
                      f"FROM range({EDGES}) t(i)")
    return m, node


REACH_SQL = """
WITH RECURSIVE reach(node) AS (
    SELECT 0
    UNION
    SELECT e.target_id FROM reach JOIN rel_n_follows_n e ON e.source_id = reach.node)
SELECT node AS dst FROM reach"""

SHORTEST_SQL = """
WITH RECURSIVE sp(node, dist) USING KEY (node) AS (
    SELECT e.target_id, 1 FROM rel_n_follows_n e WHERE e.source_id = 0
    UNION
    SELECT e.target_id, sp.dist + 1 FROM sp JOIN rel_n_follows_n e ON e.source_id = sp.node
    WHERE NOT EXISTS (SELECT 1 FROM recurring.sp r WHERE r.node = e.target_id))
SELECT node AS dst, dist AS length FROM sp"""


def _time(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    for skewed in (False, True):
        graph(skewed)
    for settled in (True, False):
        traversal_beside_rules(settled)


TRAVERSAL_SQL = """
SELECT DISTINCT e3.target_id AS t FROM (
    SELECT source_id, target_id FROM rel_n_follows_n WHERE source_id = 0) e1
    JOIN rel_n_follows_n e2 ON e2.source_id = e1.target_id
    JOIN rel_n_follows_n e3 ON e3.source_id = e2.target_id
UNION SELECT target_id FROM rel_n_follows_n WHERE source_id = 0
UNION SELECT e2.target_id FROM rel_n_follows_n e1 JOIN rel_n_follows_n e2 ON e2.source_id = e1.target_id
    WHERE e1.source_id = 0"""


def traversal_beside_rules(settled):
    from dovra_duckdb.compiler.datalog_compiler import library_count

    m, node = _model()
    node.linked = m.Relationship(f"{node} is linked to {node:other}")
    a, b = node.ref("a"), node.ref("b")
    m.where(node.follows(a, b)).define(a.linked(b))
    raw = m.con.__dict__.get("_con", m.con)
    edges = raw.execute("SELECT count(*) FROM rel_n_follows_n").fetchone()[0]
    if settled:
        m.select(node.id).to_df()

    def ours():
        u, t = node.ref(), node.ref()
        p = m.path(u, node.follows.repeat(1, 3), t).all_paths()
        return m.where(u.id == 0).select(t.id.alias("t"), p.path_id).to_df()

    got = sorted({int(x) for x in ours()["t"]})
    expected = sorted(int(x) for x in raw.execute(TRAVERSAL_SQL).df()["t"])
    assert got == expected, "path traversal"
    for _ in range(2):
        ours()
    mine, base, moves = [], [], []
    for _ in range(REPEAT * 4):
        before = library_count(m, "lumo_catalog_change_count")
        mine.append(_time(ours))
        moves.append((library_count(m, "lumo_catalog_change_count") or 0) - (before or 0))
        base.append(_time(lambda: raw.execute(TRAVERSAL_SQL).df()))
    a, b = statistics.median(mine), statistics.median(base)
    rules = "settled rules" if settled else "rules left to the first read"
    print(f"repeated path traversal (1..3 hops) beside {rules} on {edges} edges, {len(got)} end nodes: "
          f"path traversal {a * 1000:.1f} ms, hand-written join {b * 1000:.1f} ms, ratio {a / b:.2f}, "
          f"catalog changes per read {statistics.median(moves):g}")


def graph(skewed):
    m, node = _model(skewed)
    raw = m.con.__dict__.get("_con", m.con)
    edges = raw.execute("SELECT count(*) FROM rel_n_follows_n").fetchone()[0]

    def reach():
        r = m.rpq(0, node.follows.star(), selector="REACHABLE").paths()
        return m.select(r.dst).to_df()

    def shortest():
        r = m.rpq(0, node.follows.plus(), selector="ANY_SHORTEST").paths()
        return m.select(r.dst, r.length).to_df()

    cases = {
        "reachability (follows*, REACHABLE)": (reach, lambda: raw.execute(REACH_SQL).df()),
        "shortest path length (follows+, ANY_SHORTEST)": (shortest, lambda: raw.execute(SHORTEST_SQL).df()),
    }
    for name, (ours, theirs) in cases.items():
        got = sorted(map(tuple, ours().astype("int64").values.tolist()))
        expected = sorted(map(tuple, theirs().astype("int64").values.tolist()))
        assert got == expected, name
        for _ in range(2):
            ours()
            theirs()
        mine, base = [], []
        for _ in range(REPEAT):
            mine.append(_time(ours))
            base.append(_time(theirs))
        a, b = statistics.median(mine), statistics.median(base)
        shape = "skewed" if skewed else "uniform"
        print(f"{name} on {edges} edges ({shape}), {len(got)} rows: lumo_rpq_walk {a * 1000:.1f} ms, recursive CTE "
              f"{b * 1000:.1f} ms, ratio {a / b:.2f}")


if __name__ == "__main__":
    main()
