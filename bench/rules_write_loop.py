"""Single-row inserts through ``model.con`` on a model whose rules are dirty, against the same loop without rules.

A write that reads no derived relation does not wait for rule evaluation; the rules settle at the next read. The
model derives the transitive closure of an edge table of about E edges (chains of ten nodes); after one evaluation, the timed loop inserts 1,000
new edges one statement at a time (the first makes the rules dirty). The baseline runs the same loop on a model with
the same tables and no rules. Goal: ratio <= 2. The read after the loop is checked against a recursive CTE.
Run: python bench/rules_write_loop.py [edges] [repeats]
"""
import contextlib
import io
import random
import statistics
import sys
import time

LOOP = 1_000


def _model(edges, rules):
    from dovra_duckdb import JoinTable, Model, Integer

    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.con.execute("CREATE TABLE edges (src INTEGER, dst INTEGER)")
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}", mapped_to=JoinTable("edges", "src", "dst"))
    # Chains of ten nodes: the closure stays about 4.5 pairs per edge.
    nodes = edges + edges // 9
    m.con.execute("INSERT INTO node SELECT range FROM range(?)", [nodes])
    m.con.execute("INSERT INTO edges SELECT i, i + 1 FROM range(?) t(i) WHERE i % 10 <> 9", [nodes])
    if rules:
        Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
        a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
        m.where(a.edge(b)).define(a.reach(b))
        m.where(a.reach(b), b.edge(c)).define(a.reach(c))
        m.flush_and_evaluate()
    return m, Node, nodes


def _loop(m, nodes, seed):
    rng = random.Random(seed)
    starts = [rng.randrange(nodes) for _ in range(LOOP)]
    rows = [(s, s - s % 10 + rng.randrange(10)) for s in starts]  # within a chain, so the closure stays small
    start = time.perf_counter()
    for s, d in rows:
        m.con.execute("INSERT INTO edges VALUES (?, ?)", [s, d])
    return time.perf_counter() - start


def _reach_count(m, Node):
    a, b = Node.ref("a"), Node.ref("b")
    return len(m.where(a.reach(b)).select(a.id.alias("s"), b.id.alias("t")).to_df())


def _cte_count(m):
    raw = m.con.__dict__["_con"]
    return raw.execute(
        "WITH RECURSIVE r(s, t) AS (SELECT src, dst FROM edges e JOIN node a ON a.id = e.src JOIN node b "
        "ON b.id = e.dst UNION SELECT r.s, e.dst FROM r JOIN edges e ON e.src = r.t JOIN node b ON b.id = e.dst) "
        "SELECT count(*) FROM r").fetchone()[0]


def main(edges=20_000, repeats=3):
    ours, base = [], []
    for seed in range(repeats):
        m, Node, nodes = _model(edges, rules=True)
        ours.append(_loop(m, nodes, seed))
        if seed == 0:
            got, want = _reach_count(m, Node), _cte_count(m)
            if got != want:
                print(f"WRONG: closure after the loop has {got} pairs, the recursive CTE {want}")
        plain, _, nodes = _model(edges, rules=False)
        base.append(_loop(plain, nodes, seed))
    a, b = statistics.median(ours), statistics.median(base)
    print(f"{LOOP} single-row inserts, {edges} edges: dirty rules {a * 1000:9.1f} ms   no rules {b * 1000:9.1f} ms"
          f"   ratio {a / b:.2f}")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:3]))
