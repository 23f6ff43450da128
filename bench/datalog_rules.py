"""Benchmark: lumo's rule engine against the same computation written by hand as a DuckDB recursive CTE.

Two computations, each on random graphs of 100 thousand and 1 million edges, on one connection:
- transitive closure (reach(a, b) :- edge(a, b); reach(a, c) :- reach(a, b), edge(b, c)) over a graph made of many
  small random components, so that the closure stays a few times the size of the graph;
- single-source shortest paths in the tropical semiring (dist(0) = 0; dist(b) = min(dist(a) + w)), against a
  recursive CTE with USING KEY.
Both sides write their result into a table. Prints the time of each side and the ratio rules / CTE; then one edge is
inserted and the rules evaluate again (checked against the CTE over the new graph): that time and its ratio to the
first evaluation. The shortest paths' edge runs from the source to the last node, improving about half the distances;
then, for both computations, five random edges are inserted one at a time, each followed by an evaluation: the median
of those times and its ratio to the first evaluation (the result checked against the CTE after the last).
Then the first evaluation of the closure into a keyed relation table (primary key on the pair, as the model's
relationship tables are), on two shapes: many small components (10 nodes and 20 edges each, as many edges as asked)
and one large component (about 1.5 times the square root of the edge count in nodes, 4 edges each), measured in turn
against a recursive CTE that creates its table, against the same CTE inserting into an equally keyed table, and with
the rules writing into an unkeyed table: the keyed table's index is the cost the rules and the CTE into the keyed
table share (answers checked identical).
Run: python bench/datalog_rules.py [edge counts...]
"""
import sys
import time
import urllib.parse

import numpy as np

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parents[1] / "tests"))
from lumo_support import connect_with_lumo  # noqa: E402


def enc(text):
    return urllib.parse.quote(text, safe="_.-~/")


TROPICAL = "[24,tropical,MIN,[6,%2B,weight][5,zero_literal,%27Infinity%27%3A%3ADOUBLE][5,p_stable,1][5,absorptive,0]]"
BODY = "[9,,,[10,,,][11,,,{f}][12,,,][13,,,{c}][15,,,]]"


def rule(name, head, filters, concepts, semiring=""):
    return f"[22,{name},,{head}{BODY.format(f=filters, c=concepts)}{semiring}]"


def setup(con, edges, nodes, weighted):
    con.execute("DROP TABLE IF EXISTS edge; DROP TABLE IF EXISTS node; DROP TABLE IF EXISTS reach")
    con.execute("CREATE TABLE node (id BIGINT PRIMARY KEY, dist DOUBLE)")
    con.execute("CREATE TABLE edge (source_id BIGINT, target_id BIGINT, w DOUBLE)")
    con.execute("CREATE TABLE reach (source_id BIGINT, target_id BIGINT)")
    con.execute("INSERT INTO node (id) SELECT range FROM range(?)", [nodes])
    src, dst, w = edges
    con.register("frame", __import__("pandas").DataFrame({"s": src, "t": dst, "w": w}))
    # One edge per pair, its least weight: the same graph, and so the same distances, on every run.
    con.execute("INSERT INTO edge SELECT s, t, min(w) FROM frame GROUP BY s, t ORDER BY s, t")
    con.unregister("frame")
    con.execute("SELECT lumo_clear_catalog()").fetchall()
    con.execute("SELECT lumo_register_concept('Node', 'node', 'id', '')").fetchall()
    con.execute("SELECT lumo_register_property('Node', 'dist', 'dist')").fetchall()
    con.execute("SELECT lumo_register_relationship('Node', 'edge', 'Node', 'JT:edge:source_id:target_id#w')").fetchall()
    con.execute("SELECT lumo_register_relationship('Node', 'reach', 'Node', 'JT:reach:source_id:target_id')").fetchall()


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def closure_graph(con, n_edges, rng):
    """Components of 20 nodes with random edges, and the two reachability rules over them."""
    size = 20  # nodes per component, as many edges as nodes
    comps = max(1, n_edges // size)
    base = np.repeat(np.arange(comps) * size, size)
    src = base + rng.integers(0, size, comps * size)
    dst = base + rng.integers(0, size, comps * size)
    setup(con, (src, dst, np.ones(len(src))), comps * size, False)
    con.execute("SELECT lumo_register_datalog_rule('base', ?)",
                [rule("base", "[14,reach,a,[5,,b]]", "[14,edge,a,[5,,b]]", "[0,a,Node][0,b,Node]")]).fetchall()
    con.execute("SELECT lumo_register_datalog_rule('step', ?)",
                [rule("step", "[14,reach,a,[5,,c]]", "[14,reach,a,[5,,b]][14,edge,b,[5,,c]]",
                      "[0,a,Node][0,b,Node][0,c,Node]")]).fetchall()


def shortest_graph(con, n_edges, rng):
    """A random weighted graph, and the tropical distance rules from node 0."""
    nodes = max(2, n_edges // 4)
    src = rng.integers(0, nodes, n_edges)
    dst = rng.integers(0, nodes, n_edges)
    w = rng.integers(1, 100, n_edges).astype(float)
    setup(con, (src, dst, w), nodes, True)
    con.execute("SELECT lumo_register_datalog_rule('seed', ?)",
                [rule("seed", "[2,%3D,,[1,dist,a][5,,0.0]]", "[2,%3D,,[1,id,a][5,,0]]", "[0,a,Node]", TROPICAL)]
                ).fetchall()
    con.execute("SELECT lumo_register_datalog_rule('step', ?)",
                [rule("step", "[2,%3D,,[1,dist,b][2,%2B,,[1,dist,a][0,w,Primitive]]]",
                      "[27,edge,a,[5,,b][0,w,Primitive]]", "[0,a,Node][0,b,Node]", TROPICAL)]).fetchall()
    return nodes


def closure_case(con, n_edges, rng):
    closure_graph(con, n_edges, rng)
    rules = timed(lambda: con.execute("SELECT lumo_evaluate_datalog_rules()").fetchall())
    count = con.execute("SELECT COUNT(*) FROM reach").fetchone()[0]
    cte = timed(lambda: con.execute(
        "CREATE OR REPLACE TABLE reach_cte AS WITH RECURSIVE r(a, b) AS (SELECT source_id, target_id FROM edge "
        "UNION SELECT r.a, e.target_id FROM r JOIN edge e ON e.source_id = r.b) SELECT * FROM r"))
    assert con.execute("SELECT COUNT(*) FROM reach_cte").fetchone()[0] == count
    # One more edge inside the first component, then evaluation again.
    con.execute("INSERT INTO edge SELECT s, t, 1.0 FROM (SELECT range // 20 AS s, range % 20 AS t FROM range(400)) v "
                "WHERE s <> t AND NOT EXISTS (SELECT 1 FROM edge e WHERE e.source_id = v.s AND e.target_id = v.t) "
                "ORDER BY s, t LIMIT 1")
    again = timed(lambda: con.execute("SELECT lumo_evaluate_datalog_rules()").fetchall())
    con.execute("CREATE OR REPLACE TABLE reach_cte AS WITH RECURSIVE r(a, b) AS (SELECT source_id, target_id FROM edge "
                "UNION SELECT r.a, e.target_id FROM r JOIN edge e ON e.source_id = r.b) SELECT * FROM r")
    assert con.execute("SELECT COUNT(*) FROM (SELECT * FROM reach_cte EXCEPT SELECT * FROM reach)").fetchone()[0] == 0
    assert con.execute("SELECT COUNT(*) FROM reach_cte").fetchone()[0] == con.execute(
        "SELECT COUNT(*) FROM reach").fetchone()[0]
    # Random edges, each inside a random component.
    times = []
    for _ in range(5):
        component = int(rng.integers(0, max(1, n_edges // 20))) * 20
        con.execute("INSERT INTO edge SELECT ?, ?, 1.0 WHERE NOT EXISTS (SELECT 1 FROM edge WHERE source_id = ? AND "
                    "target_id = ?)", [component + int(rng.integers(0, 20)), component + int(rng.integers(0, 20))] * 2)
        times.append(timed(lambda: con.execute("SELECT lumo_evaluate_datalog_rules()").fetchall()))
    con.execute("CREATE OR REPLACE TABLE reach_cte AS WITH RECURSIVE r(a, b) AS (SELECT source_id, target_id FROM edge "
                "UNION SELECT r.a, e.target_id FROM r JOIN edge e ON e.source_id = r.b) SELECT * FROM r")
    assert con.execute("SELECT COUNT(*) FROM (SELECT * FROM reach_cte EXCEPT SELECT * FROM reach)").fetchone()[0] == 0
    return rules, cte, count, again, float(np.median(times))


SHORTEST_CTE = (
    "CREATE OR REPLACE TABLE dist_cte AS WITH RECURSIVE sp(node, dist) USING KEY (node) AS ("
    "SELECT 0::BIGINT, 0.0::DOUBLE "
    "UNION SELECT e.target_id, min(sp.dist + e.w) FROM sp JOIN edge e ON e.source_id = sp.node "
    "LEFT JOIN recurring.sp AS best ON best.node = e.target_id "
    "GROUP BY e.target_id HAVING min(sp.dist + e.w) < coalesce(any_value(best.dist), 'Infinity'::DOUBLE)) "
    "SELECT * FROM sp")


def shortest_case(con, n_edges, rng):
    nodes = shortest_graph(con, n_edges, rng)
    rules = timed(lambda: con.execute("SELECT lumo_evaluate_datalog_rules()").fetchall())
    cte = timed(lambda: con.execute(SHORTEST_CTE))
    check_distances(con)
    count = con.execute("SELECT COUNT(*) FROM node WHERE dist IS NOT NULL").fetchone()[0]
    # One more edge from the source, then evaluation again.
    con.execute("INSERT INTO edge SELECT 0, (SELECT max(id) FROM node), 1.0")
    again = timed(lambda: con.execute("SELECT lumo_evaluate_datalog_rules()").fetchall())
    con.execute(SHORTEST_CTE)
    check_distances(con)
    times = []
    for _ in range(5):
        con.execute("INSERT INTO edge VALUES (?, ?, ?)", [int(rng.integers(0, nodes)), int(rng.integers(0, nodes)),
                                                          float(rng.integers(1, 100))])
        times.append(timed(lambda: con.execute("SELECT lumo_evaluate_datalog_rules()").fetchall()))
    con.execute(SHORTEST_CTE)
    check_distances(con)
    return rules, cte, count, again, float(np.median(times))


def check_distances(con):
    got = con.execute("SELECT COUNT(*), SUM(dist) FROM node WHERE dist IS NOT NULL").fetchone()
    want = con.execute("SELECT COUNT(*), SUM(dist) FROM dist_cte").fetchone()
    assert got[0] == want[0] and abs(got[1] - want[1]) < 1e-6 * max(1.0, abs(want[1])), (got, want)


CLOSURE_CTE = ("WITH RECURSIVE r(a, b) AS (SELECT source_id, target_id FROM edge UNION SELECT r.a, e.target_id FROM r "
               "JOIN edge e ON e.source_id = r.b) SELECT * FROM r")


def keyed_closure_graph(con, n_edges, rng, small):
    """Components of 10 nodes with 20 random edges each, or one component of about 1.5 sqrt(n_edges) nodes with 4
    random edges each; the reachability rules."""
    if small:
        size, per = 10, 20
        comps = max(1, n_edges // per)
        base = np.repeat(np.arange(comps) * size, per)
        src, dst, nodes = base + rng.integers(0, size, comps * per), base + rng.integers(0, size, comps * per), \
            comps * size
    else:
        nodes = max(10, int(1.5 * n_edges ** 0.5))
        src, dst = rng.integers(0, nodes, 4 * nodes), rng.integers(0, nodes, 4 * nodes)
    setup(con, (src, dst, np.ones(len(src))), nodes, False)


def keyed_rules(con, keyed):
    """The reach table afresh (keyed or not) and the two rules, so that the next evaluation is a first one."""
    con.execute("DROP TABLE IF EXISTS reach")
    con.execute("CREATE TABLE reach (source_id BIGINT, target_id BIGINT" +
                (", PRIMARY KEY (source_id, target_id))" if keyed else ")"))
    con.execute("SELECT lumo_clear_catalog()").fetchall()
    con.execute("SELECT lumo_register_concept('Node', 'node', 'id', '')").fetchall()
    con.execute("SELECT lumo_register_relationship('Node', 'edge', 'Node', 'JT:edge:source_id:target_id#w')").fetchall()
    con.execute("SELECT lumo_register_relationship('Node', 'reach', 'Node', 'JT:reach:source_id:target_id')").fetchall()
    con.execute("SELECT lumo_register_datalog_rule('base', ?)",
                [rule("base", "[14,reach,a,[5,,b]]", "[14,edge,a,[5,,b]]", "[0,a,Node][0,b,Node]")]).fetchall()
    con.execute("SELECT lumo_register_datalog_rule('step', ?)",
                [rule("step", "[14,reach,a,[5,,c]]", "[14,reach,a,[5,,b]][14,edge,b,[5,,c]]",
                      "[0,a,Node][0,b,Node][0,c,Node]")]).fetchall()


def keyed_closure_case(con, n_edges, rng, small, repeat=3):
    """Medians of the CTE creating its table, of the first evaluation into a keyed table, of the CTE into a keyed
    table and of the first evaluation into an unkeyed table, run in turn; the pairs' count."""
    keyed_closure_graph(con, n_edges, rng, small)
    times = {"cte": [], "rules": [], "cte keyed": [], "rules unkeyed": []}  # the CTE's table is the answer checked
    pairs = None
    for _ in range(repeat):
        for name in times:
            if name.startswith("rules"):
                keyed_rules(con, name == "rules")
                times[name].append(timed(lambda: con.execute("SELECT lumo_evaluate_datalog_rules()").fetchall()))
                check = "reach"
            elif name == "cte":
                con.execute("DROP TABLE IF EXISTS reach_cte")
                times[name].append(timed(lambda: con.execute("CREATE TABLE reach_cte AS " + CLOSURE_CTE)))
                check = "reach_cte"
            else:
                con.execute("DROP TABLE IF EXISTS reach_key; CREATE TABLE reach_key (source_id BIGINT, target_id "
                            "BIGINT, PRIMARY KEY (source_id, target_id))")
                times[name].append(timed(lambda: con.execute("INSERT INTO reach_key " + CLOSURE_CTE)))
                check = "reach_key"
            if check != "reach_cte":
                assert con.execute(f"SELECT COUNT(*) FROM (SELECT * FROM reach_cte EXCEPT SELECT * FROM {check}) "
                                   f"UNION ALL SELECT COUNT(*) FROM (SELECT * FROM {check} EXCEPT SELECT * FROM "
                                   "reach_cte)").fetchall() == [(0,), (0,)], name
            pairs = con.execute(f"SELECT COUNT(*) FROM {check}").fetchone()[0]
    con.execute("DROP TABLE IF EXISTS reach_key")
    return {name: float(np.median(t)) for name, t in times.items()}, pairs


def keyed_closures(sizes, con, rng):
    for n in sizes:
        for small in (True, False):
            t, pairs = keyed_closure_case(con, n, rng, small)
            shape = "small components" if small else "one large component"
            print(f"keyed closure, {shape}, {n:,} edges asked, {pairs:,} pairs: rules {t['rules']:.3f} s, CTE "
                  f"creating its table {t['cte']:.3f} s, ratio {t['rules'] / t['cte']:.2f}; CTE into a keyed table "
                  f"{t['cte keyed']:.3f} s (ratio {t['rules'] / t['cte keyed']:.2f}); rules into an unkeyed table "
                  f"{t['rules unkeyed']:.3f} s (ratio {t['rules unkeyed'] / t['cte']:.2f})", flush=True)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100_000, 1_000_000]
    con = connect_with_lumo()
    rng = np.random.default_rng(11)
    print(f"{'case':<28}{'rows':>10}{'rules s':>10}{'CTE s':>10}{'ratio':>8}{'again s':>10}{'again/1st':>10}"
          f"{'random s':>10}{'random/1st':>11}")
    for n in sizes:
        for name, case in (("transitive closure", closure_case), ("tropical shortest paths", shortest_case)):
            rules, cte, rows, again, random_edge = case(con, n, rng)
            print(f"{name + ' ' + format(n, ','):<28}{rows:>10}{rules:>10.3f}{cte:>10.3f}{rules / cte:>8.2f}"
                  f"{again:>10.3f}{again / rules:>10.2f}{random_edge:>10.3f}{random_edge / rules:>11.2f}", flush=True)
    keyed_closures(sizes, con, rng)


if __name__ == "__main__":
    main()
