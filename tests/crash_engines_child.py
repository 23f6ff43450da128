"""A process that runs one engine's workload on a database file in a loop, until killed.

Run as ``python crash_engines_child.py PATH ROAD``. Step k is one operation of the road: edges written and the
recursive rules kept as incremental views (with an incremental view of a join written to beside them), the solver's
write-back, a GNN's predictions written to their table and mirrored into their concept and one explained, a graph
algorithm's answer written to a table, a procedure's loop of upserts, rows written to an attached database, rules read
and written back inside a transaction of the user's, relationship facts through the fact loader with a rule over them,
a tabular estimator's predictions written to their table and mirrored into their concept, an unconditional define
writing rows of several tables. The step is recorded in the
table "started" before it runs and in "done" once it finished, so a checker knows which operation a kill may have cut.
It prints "ready" once the first step ran, so a kill lands in the loop, not in the start-up; a step that finds the
engine's answer wrong stops the process with its reason.

Each road gives ``open(path)`` (a model over the file, with its declarations), ``step(state, k)``, ``check(con)``
(plain DuckDB's view of the file: finished operations whole, the cut one whole or absent, derived rows equal to their
definition; returns the number of operations done) and ``check_model(state)`` (what a fresh model reads).
"""
import contextlib
import io
import os
import signal
import sys
import warnings

from dovra_duckdb import Float, Integer, JoinTable, Model, String, count
from dovra_duckdb import sum as dsum
from dovra_duckdb.compiler.datalog_semiring import TROPICAL
from dovra_duckdb.fivm import fivm_bulk_load

BATCH = 4


def model_over(path, **settings):
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model(db_path=path)
    for name, value in settings.items():
        setattr(m, name, value)
    m.con.execute("CREATE TABLE IF NOT EXISTS started (k INTEGER)")
    m.con.execute("CREATE TABLE IF NOT EXISTS done (k INTEGER)")
    return m


def steps(con):
    """The operations started and those done, as sets of step numbers."""
    started = {k for (k,) in con.execute("SELECT k FROM started").fetchall()}
    done = {k for (k,) in con.execute("SELECT k FROM done").fetchall()}
    assert done <= started, (done, started)
    return started, done


def tables(con):
    return {t for (t,) in con.execute("SELECT table_name FROM duckdb_tables() WHERE database_name = "
                                      "current_database()").fetchall()}


def hops(edges, start=10):
    """The least number of edges from `start` to each node it reaches."""
    dist, frontier = {start: 0}, [start]
    while frontier:
        frontier = [t for s, t in edges if s in frontier and t not in dist]
        for t in frontier:
            dist.setdefault(t, min(dist[s] + 1 for s, u in edges if u == t and s in dist))
    return dist


def closure(edges):
    reach = set(edges)
    while True:
        more = {(a, d) for a, b in reach for c, d in edges if b == c} - reach
        if not more:
            return reach
        reach |= more


# -- views: recursive rules kept as incremental views, and an incremental view of a join -------------------------


def chain_batch(m, k):
    """Step k's nodes (a chain of BATCH) and its edges: the chain's links and one from the chain an earlier step left,
    so a closure grows across batches."""
    nodes = [k * 10 + i for i in range(BATCH)]
    edges = [(nodes[i], nodes[i + 1]) for i in range(BATCH - 1)]
    earlier = m.con.execute("SELECT max(id) // 10 * 10 FROM node WHERE id < ?", [nodes[0]]).fetchone()[0]
    if earlier is not None:
        edges.append((earlier, nodes[0]))
    return nodes, edges


class Views:
    JOIN_SQL = "SELECT p.pid, c.name FROM person AS p JOIN city AS c ON p.city = c.cid"

    @staticmethod
    def open(path):
        m = model_over(path, enable_fivm_bridge=True)
        Node = m.Concept("Node", identify_by={"id": Integer})
        Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
        Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
        a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
        m.where(a.edge(b)).define(a.reach(b))
        m.where(a.reach(b), b.edge(c)).define(a.reach(c))
        # The same edges weighted, and the least distance from node 10 along them, kept as a weighted view.
        m.con.execute("CREATE TABLE IF NOT EXISTS wedge (src INTEGER, dst INTEGER, w DOUBLE, PRIMARY KEY (src, dst))")
        Node.wedge = m.Relationship(f"{Node} steps to {Node:dst}", mapped_to=JoinTable("wedge", "src", "dst"))
        Node.weight = m.Property(f"{Node} to {Node} weighs {Float:w}", mapped_to=JoinTable("wedge", "src", "dst"))
        Node.dist = m.Property(f"{Node} has {Float:dist}")
        Node.properties["dist"].semiring = TROPICAL
        w = Float.ref("w")
        m.where(a.id == 10).define(a.dist(0.0))
        m.where(a.wedge(b), Node.weight(a, b, w)).define(b.dist(a.dist + w))
        m.con.execute("CREATE TABLE IF NOT EXISTS edge_batch (k INTEGER, source_id INTEGER, target_id INTEGER, added BOOLEAN)")
        m.con.execute("CREATE TABLE IF NOT EXISTS person (pid INTEGER, city INTEGER, k INTEGER)")
        m.con.execute("CREATE TABLE IF NOT EXISTS city (cid INTEGER, name VARCHAR)")
        # The view's store lives in the process: a new process makes it again and seeds it from the tables.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            m.con.execute("SELECT lumo_create_incremental_view('lives', ?, 'boolean')", [Views.JOIN_SQL])
        for table in ("city", "person"):
            fivm_bulk_load(m.con, "lives", table)
        return m, Node

    @staticmethod
    def step(state, k):
        m, Node = state
        nodes, edges = chain_batch(m, k)
        m.con.execute("BEGIN")
        m.con.execute("INSERT INTO node (id) SELECT * FROM (VALUES " + ", ".join(f"({n})" for n in nodes) + ") "
                      "WHERE col0 NOT IN (SELECT id FROM node)")
        m.con.execute("INSERT INTO rel_node_edge_node VALUES " + ", ".join(f"({s}, {t})" for s, t in edges))
        m.con.execute("INSERT INTO edge_batch VALUES " + ", ".join(f"({k}, {s}, {t}, true)" for s, t in edges))
        if k % 4 == 0:
            # An edge taken away: the derived rows shrink, so the rules' write-back deletes as well as inserts.
            m.con.execute("INSERT INTO edge_batch SELECT ?, source_id, target_id, false FROM rel_node_edge_node "
                          "WHERE target_id = (SELECT min(target_id) FROM rel_node_edge_node WHERE target_id % 10 = 0 "
                          "AND source_id < target_id - 9)", [k])
            m.con.execute("DELETE FROM rel_node_edge_node WHERE (source_id, target_id) IN "
                          "(SELECT (source_id, target_id) FROM edge_batch WHERE k = ? AND NOT added)", [k])
        m.con.execute("INSERT INTO wedge SELECT source_id, target_id, 1 FROM edge_batch WHERE k = ? AND added", [k])
        m.con.execute("DELETE FROM wedge WHERE (src, dst) IN "
                      "(SELECT (source_id, target_id) FROM edge_batch WHERE k = ? AND NOT added)", [k])
        m.con.execute("COMMIT")
        m.flush_and_evaluate()
        m.con.execute(f"INSERT INTO city VALUES ({k}, 'c{k}')")
        m.con.execute(f"INSERT INTO person SELECT {k} * 10 + i, {k} - i, {k} FROM range({BATCH}) t(i)")
        if k % 3 == 0:
            m.con.execute(f"DELETE FROM person WHERE pid % 7 = {k % 7}")
        Views.same_as_sql(m)

    @staticmethod
    def same_as_sql(m):
        kept = {tuple(r[:-1]) for r in m.con.execute("SELECT * FROM lumo_fivm_view('lives')").fetchall()}
        assert kept == set(m.con.execute(Views.JOIN_SQL).fetchall()), "the view 'lives' differs from its SQL"

    @staticmethod
    def check(con):
        started, done = steps(con)
        if "rel_node_reach_node" not in tables(con):
            return len(done)
        changes = {}
        for k, s, t, added in con.execute("SELECT k, source_id, target_id, added FROM edge_batch").fetchall():
            changes.setdefault(k, []).append((s, t, added))
        assert set(changes) <= started and all(k in changes for k in done), (sorted(changes), sorted(done))
        # The edges after each batch, from the first on.
        after, edges = [set()], set()
        for k in sorted(changes):
            edges = edges | {(s, t) for s, t, added in changes[k] if added}
            edges -= {(s, t) for s, t, added in changes[k] if not added}
            after.append(edges)
        assert set(con.execute("SELECT source_id, target_id FROM rel_node_edge_node").fetchall()) == after[-1]
        derived = set(con.execute("SELECT source_id, target_id FROM rel_node_reach_node").fetchall())
        # The kept rows are the closure of the edges after some batch (the rules evaluated then).
        prefixes = [closure(edges) for edges in after]
        assert derived in prefixes, ("the derived rows are no closure of the edges", len(derived))
        dist = {n: int(d) for n, d in con.execute("SELECT id, dist FROM node WHERE dist IS NOT NULL").fetchall()}
        # No distances only before the first evaluation ended.
        assert dist in ([] if done else [{}]) + [hops(edges) for edges in after], ("distances of no batch's edges", dist)
        if done and max(done) == max(started):
            assert derived == prefixes[-1], "the last step finished, but its rows are not derived"
        return len(done)

    @staticmethod
    def check_model(state):
        m, Node = state
        Views.same_as_sql(m)
        a, b = Node.ref("a"), Node.ref("b")
        read = {(int(s), int(t)) for s, t in m.where(a.reach(b)).select(a.id, b.id).to_df().itertuples(index=False)}
        edges = set(m.con.execute("SELECT source_id, target_id FROM rel_node_edge_node").fetchall())
        assert read == closure(edges), "a fresh model reads a closure of other edges"
        n = Node.ref("n")
        dist = {int(i): int(d) for i, d in m.where(n.dist >= 0).select(n.id, n.dist).to_df().itertuples(index=False)}
        assert dist == hops(edges), "a fresh model reads distances along other edges"


# -- solver: the solution written back, all or nothing ---------------------------------------------------------------


class Solver:
    CAP, TOTAL = 6, 9

    @staticmethod
    def open(path):
        m = model_over(path)
        Item = m.Concept("Item", identify_by={"code": Integer})
        Item.category = m.Property(f"{Item} has {String:category}")
        Item.value = m.Property(f"{Item} has {Float:value}")
        Item.batch = m.Property(f"{Item} in {Integer:batch}")
        Item.qty = m.Property(f"{Item} has {Float:qty}")
        return m, Item

    @staticmethod
    def step(state, k):
        from dovra_duckdb.reasoners.prescriptive import Problem

        m, Item = state
        m.con.execute(f"INSERT INTO item (code, category, value, batch) SELECT {k} * 10 + i, 'c' || (i % 2), "
                      f"1 + ({k} * 7 + i) % 5, {k} FROM range({BATCH}) t(i)")
        p = Problem(m)
        p.solve_for(Item.qty, lower=0, upper=10)
        p.satisfy(dsum(Item.qty).per(Item.category) <= Solver.CAP, keyed_by={"category": String})
        p.satisfy(dsum(Item.qty) <= Solver.TOTAL)
        p.maximize(dsum(Item.value * Item.qty))
        with contextlib.redirect_stdout(io.StringIO()):
            p.solve()
        filled = m.con.execute("SELECT count(*) - count(qty) FROM item").fetchone()[0]
        assert filled == 0, ("the solve left", filled, "items without a quantity")

    @staticmethod
    def check(con):
        started, done = steps(con)
        if "item" not in tables(con):
            return len(done)
        rows = con.execute("SELECT batch, count(*), count(qty), sum(qty) FROM item GROUP BY batch").fetchall()
        per_batch = {b: (n, filled) for b, n, filled, _ in rows}
        assert all(n == BATCH for n, _ in per_batch.values()), per_batch
        assert all(k in per_batch for k in done), (sorted(done), per_batch)
        # One solve wrote every item it saw: the batches left without quantities are those of steps a kill cut
        # before their solve, added after the last solve that finished.
        filled = sorted(b for b, (n, f) in per_batch.items() if f == n)
        unfilled = sorted(b for b, (n, f) in per_batch.items() if f == 0)
        assert len(filled) + len(unfilled) == len(per_batch), ("an item batch half solved", per_batch)
        assert not set(unfilled) & done and (not filled or not unfilled or min(unfilled) > max(filled)), \
            (unfilled, filled, sorted(done))
        total = con.execute("SELECT coalesce(sum(qty), 0) FROM item").fetchone()[0]
        per_category = con.execute("SELECT max(s) FROM (SELECT sum(qty) AS s FROM item GROUP BY category)").fetchone()
        assert total <= Solver.TOTAL + 1e-6 and (per_category[0] or 0) <= Solver.CAP + 1e-6, (total, per_category)
        return len(done)

    @staticmethod
    def check_model(state):
        m, Item = state
        i = Item.ref("i")
        frame = m.where(i.qty >= 0).select(i.code, i.qty).to_df()
        assert len(frame) == m.con.execute("SELECT count(qty) FROM item").fetchone()[0]


# -- predictions: a GNN's rows written to their table and mirrored into the concept ---------------------------------


class Predictions:
    @staticmethod
    def open(path):
        from dovra_duckdb.reasoners.predictive import predictive, predictive_nn
        from test_gnn_numpy import _estimator, planted_rows

        m = model_over(path)
        m.con.execute("CREATE TABLE IF NOT EXISTS pred_written (name VARCHAR, k INTEGER)")
        Paper, Author, graph = planted_rows(m, fill=not m.con.execute(
            "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'paper'").fetchone()[0])
        gnn = _estimator(m, Paper, Author, graph, n_epochs=3, eval_metric=None)
        # The numpy back-end: a fit of a few seconds, predictions written in process. The flags are put back, as
        # the tests open this road in their own process beside others that train with torch.
        had = predictive.HAS_TORCH_PYG, predictive_nn.HAS_TORCH_PYG
        predictive.HAS_TORCH_PYG = predictive_nn.HAS_TORCH_PYG = False
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                gnn.fit()
        finally:
            predictive.HAS_TORCH_PYG, predictive_nn.HAS_TORCH_PYG = had
        # The table this process writes its predictions to, newer than every table before it.
        m.con.execute("INSERT INTO pred_written SELECT ?, count(*) FROM pred_written", ["lumo_pred_" + gnn.gnn_name])
        return m, Paper, gnn

    DOMAIN = 80

    @staticmethod
    def step(state, k):
        m, Paper, gnn = state
        # A third of the papers, another third each step, so that each call writes other rows.
        p = Paper.ref("p")
        keys = [i for i in range(240) if i % 3 == k % 3]
        with contextlib.redirect_stdout(io.StringIO()):
            gnn.predictions(m.select(p.pid).where(p.pid.isin(keys)))
            gnn.explain(keys[0], top_k=3)

    @staticmethod
    def explained(con):
        """Each explanation is whole: its node rows name one target, the target first among them at weight 1, and
        its edge table and both views stand beside them."""
        names = tables(con)
        views = {v for (v,) in con.execute("SELECT view_name FROM duckdb_views() WHERE NOT internal").fetchall()}
        for table in sorted(t for t in names if t.startswith("lumo_explain_nodes_")):
            name = table[len("lumo_explain_nodes_"):]
            beside = {"explain_nodes_" + name, "explain_edges_" + name}
            assert "lumo_explain_edges_" + name in names and beside <= views, ("an explanation stands alone", name)
            rows = con.execute(f'SELECT target_id, node_id, weight FROM "{table}"').fetchall()
            whole = len({t for t, _, _ in rows}) == 1 and (rows[0][0], rows[0][0], 1.0) in rows
            assert whole, ("a torn explanation", rows)

    @staticmethod
    def check(con):
        started, done = steps(con)
        for table in sorted(t for t in tables(con) if t.startswith("lumo_pred_")):
            # Each prediction table holds one call's rows.
            count = con.execute(f'SELECT count(*) FROM "{table}"').fetchone()[0]
            assert count == Predictions.DOMAIN, (table, count)
        table = newest(con)
        if table is not None:
            # The papers of the last call hold its rows' values in their mirror columns.
            differ = con.execute(f'SELECT count(*) FROM paper AS p JOIN "{table}" AS n ON CAST(p.pid AS VARCHAR) = '
                                 f'n.id WHERE p.predictions_probs IS DISTINCT FROM n.probs OR '
                                 f'p.predictions_predicted_labels IS DISTINCT FROM n.predicted_labels').fetchone()[0]
            assert differ == 0, ("mirrored predictions differ from their table", differ)
        Predictions.explained(con)
        return len(done)

    @staticmethod
    def check_model(state):
        m, Paper, gnn = state
        p = Paper.ref("p")
        with contextlib.redirect_stdout(io.StringIO()):
            relation = gnn.predictions(m.select(p.pid).where(p.pid < Predictions.DOMAIN))
        assert len(m.where(relation.probs >= 0).select(relation.probs).to_df()) == Predictions.DOMAIN


def newest(con):
    """The prediction table written last: the one the paper's mirror columns came from."""
    names = [t for t in tables(con) if t.startswith("lumo_pred_")]
    if not names:
        return None
    marks = dict(con.execute("SELECT name, k FROM pred_written").fetchall()) \
        if "pred_written" in tables(con) else {}
    return max(names, key=lambda t: marks.get(t, -1))


# -- graph: an algorithm's answer written to a table ------------------------------------------------------------------


class GraphRoad:
    @staticmethod
    def open(path):
        from dovra_duckdb.reasoners.graph import Graph

        m = model_over(path)
        g = Graph(m, directed=False, weighted=False)
        m.con.execute("CREATE TABLE IF NOT EXISTS edge_batch (k INTEGER, e VARCHAR)")
        return m, g

    @staticmethod
    def components_sql(m, g):
        from dovra_duckdb.compiler.utils import get_pk_column

        relation = g.weakly_connected_component()
        variables = [t.ref("var_" + str(i)) for i, t in enumerate(relation.column_types)]
        projections = [getattr(v, get_pk_column(v.concept)) if hasattr(v, "concept") else v for v in variables]
        return m.select(*projections).where(relation(*variables)).to_sql()

    @staticmethod
    def step(state, k):
        m, g = state
        # Nodes k*10.. in a chain, joined to the previous batch's chain on every other step.
        nodes = [f"n{k * 10 + i}" for i in range(BATCH)]
        edges = [(f"e{k}_{i}", nodes[i], nodes[i + 1]) for i in range(BATCH - 1)]
        if k % 2:
            edges.append((f"e{k}_j", f"n{(k - 1) * 10}", nodes[0]))
        m.con.execute("BEGIN")
        m.con.execute("INSERT INTO node SELECT * FROM (VALUES " + ", ".join(f"('{n}')" for n in nodes) + ") "
                      "WHERE col0 NOT IN (SELECT id FROM node)")
        m.con.execute("INSERT INTO node SELECT * FROM (VALUES " + ", ".join(f"('{s}')" for _, s, _ in edges) + ") "
                      "WHERE col0 NOT IN (SELECT id FROM node)")
        m.con.executemany("INSERT INTO edge VALUES (?)", [[e] for e, _, _ in edges])
        m.con.executemany("INSERT INTO rel_edge_src_node VALUES (?, ?)", [[e, s] for e, s, _ in edges])
        m.con.executemany("INSERT INTO rel_edge_dst_node VALUES (?, ?)", [[e, d] for e, _, d in edges])
        m.con.executemany("INSERT INTO edge_batch VALUES (?, ?)", [[k, e] for e, _, _ in edges])
        m.con.execute("COMMIT")
        m.con.execute("CREATE OR REPLACE TABLE components AS " + GraphRoad.components_sql(m, g))
        written = GraphRoad.grouping(m.con.execute("SELECT * FROM components").fetchall())
        assert written == GraphRoad.grouping(GraphRoad.oracle(m.con).items()), "components differ from the oracle"

    @staticmethod
    def oracle(con, last=None):
        """Each node's component label (its least member) over the edges of the batches up to `last`."""
        nodes = [n for (n,) in con.execute("SELECT id FROM node").fetchall()]
        parent = {n: n for n in nodes}

        def root(n):
            while parent[n] != n:
                n = parent[n]
            return n

        for s, d, k in con.execute("SELECT s.target_id, d.target_id, b.k FROM edge_batch b "
                                   "JOIN rel_edge_src_node s ON s.source_id = b.e "
                                   "JOIN rel_edge_dst_node d ON d.source_id = b.e").fetchall():
            if last is None or k <= last:
                a, b = root(s), root(d)
                if a != b:
                    parent[max(a, b)] = min(a, b)
        return {n: root(n) for n in nodes}

    @staticmethod
    def grouping(pairs):
        """The partition that (node, label) pairs make, whatever the labels."""
        groups = {}
        for node, label in pairs:
            groups.setdefault(label, set()).add(node)
        return {frozenset(group) for group in groups.values()}

    @staticmethod
    def check(con):
        started, done = steps(con)
        if "components" not in tables(con):
            return len(done)
        answer = GraphRoad.grouping(con.execute("SELECT * FROM components").fetchall())
        batches = sorted({k for (k,) in con.execute("SELECT DISTINCT k FROM edge_batch").fetchall()})
        # The table holds the components of the edges of some first batches, over the nodes of that moment.
        options = [GraphRoad.grouping((n, r) for n, r in GraphRoad.oracle(con, last).items()
                                      if n in set().union(*answer)) for last in batches]
        assert answer in options, ("the components table answers no batch's edges", len(answer))
        if done and max(done) == max(started):
            assert answer == GraphRoad.grouping(GraphRoad.oracle(con).items())
        return len(done)

    @staticmethod
    def check_model(state):
        m, g = state
        # What a new process computes now, from the tables as they are (nothing kept from before the crash).
        frame = g.weakly_connected_component().to_df()
        ours = GraphRoad.grouping(zip(frame.iloc[:, 0], frame.iloc[:, 1]))
        assert ours == GraphRoad.grouping(GraphRoad.oracle(m.con).items())


# -- procedure: a loop of upserts, each round its own transaction ---------------------------------------------------


class Procedure:
    SIZE = 60

    @staticmethod
    def links():
        return sorted({(i, i + 1) for i in range(1, Procedure.SIZE)} | {(i, 2 * i) for i in range(2, Procedure.SIZE // 2)})

    @staticmethod
    def open(path):
        m = model_over(path)
        node = m.Concept("N", identify_by={"id": Integer})
        node.links = m.Relationship(f"{node} links {node}")
        node.reached = m.Relationship(f"{node} is reached")
        if not m.con.execute("SELECT count(*) FROM n").fetchone()[0]:
            m.con.execute("BEGIN")
            m.con.execute(f"INSERT INTO n (id) SELECT range FROM range(1, {Procedure.SIZE + 1})")
            m.con.execute("INSERT INTO rel_n_links_n VALUES " + ", ".join(f"({a}, {b})" for a, b in Procedure.links()))
            m.con.execute("COMMIT")
        return m, node

    @staticmethod
    def root(k):
        return 1 + (k * 7) % 9

    @staticmethod
    def step(state, k):
        m, node = state
        n = node.ref()
        with m.procedure(node.reached) as p:
            p.assign(node.reached(n, True), n.id == Procedure.root(k))
            with p.loop():
                a, b = node.ref(), node.ref()
                p.with_arity(1).upsert(node.reached(b, True), node.reached(a), a.links(b))
                p.break_if(node.reached(a), a.links(b), ~node.reached(b), empty=True)
        assert Procedure.reached(m.con) == Procedure.balls(k)[-1], ("the loop stopped short")

    @staticmethod
    def balls(k):
        """The nodes within 0, 1, 2, ... links of step k's root, up to all it reaches."""
        ball = {Procedure.root(k)}
        out = [set(ball)]
        while True:
            more = ball | {b for a, b in Procedure.links() if a in ball}
            if more == ball:
                return out
            ball = more
            out.append(set(ball))

    @staticmethod
    def reached(con):
        return {n for (n,) in con.execute("SELECT id FROM n WHERE reached").fetchall()}

    @staticmethod
    def check(con):
        started, done = steps(con)
        if not started or "n" not in tables(con):
            return len(done)
        reached = Procedure.reached(con)
        last = max(started)
        if last in done:
            assert reached == Procedure.balls(last)[-1], (last, sorted(reached))
        else:
            # The cut step's rounds are whole: a ball around its root, or the last finished step's whole answer.
            before = [Procedure.balls(max(done))[-1]] if done else [set()]
            assert reached in Procedure.balls(last) + before, (last, sorted(reached))
        return len(done)

    @staticmethod
    def check_model(state):
        m, node = state
        n = node.ref()
        ids = {int(i) for i in m.where(node.reached(n)).select(n.id).to_df().iloc[:, 0]}
        assert ids == Procedure.reached(m.con)


# -- attach: rows written to an attached database beside the model's own --------------------------------------------


class Attached:
    @staticmethod
    def side(path):
        return path + ".side.duckdb"

    @staticmethod
    def open(path):
        m = model_over(path)
        P = m.Concept("Person", identify_by={"pid": Integer})
        P.batch = m.Property(f"{P} in {Integer:batch}")
        m.con.execute("ATTACH '" + Attached.side(path).replace("'", "''") + "' AS side")
        m.con.execute("CREATE TABLE IF NOT EXISTS side.log (k INTEGER, i INTEGER, note VARCHAR)")
        return m, P

    @staticmethod
    def step(state, k):
        m, P = state
        m.con.execute(f"INSERT INTO side.log SELECT {k}, i, repeat('x', 200) FROM range({BATCH * 50}) t(i)")
        m.con.execute(f"INSERT INTO person SELECT {k} * 100 + i, {k} FROM range({BATCH}) t(i)")
        if k % 3 == 0:
            m.con.execute("CHECKPOINT side")
        if k % 4 == 0:
            m.con.execute("CHECKPOINT")

    @staticmethod
    def check(con):
        started, done = steps(con)
        path = con.execute("SELECT path FROM duckdb_databases() WHERE database_name = current_database()").fetchone()[0]
        counts = dict(con.execute("SELECT batch, count(*) FROM person GROUP BY batch").fetchall()) \
            if "person" in tables(con) else {}
        assert all(counts.get(k) == BATCH for k in done) and set(counts.values()) <= {BATCH}, counts
        with contextlib.closing(__import__("duckdb").connect(Attached.side(path))) as side:
            logged = dict(side.execute("SELECT k, count(*) FROM log GROUP BY k").fetchall()) \
                if "log" in tables(side) else {}
        assert all(logged.get(k) == BATCH * 50 for k in done) and set(logged.values()) <= {BATCH * 50}, logged
        assert set(logged) <= started and set(counts) <= set(logged), (sorted(logged), sorted(counts))
        return len(done)

    @staticmethod
    def check_model(state):
        m, P = state
        p = P.ref("p")
        assert len(m.where(p.batch >= 0).select(p.pid).to_df()) == \
            m.con.execute("SELECT count(*) FROM person").fetchone()[0]
        m.con.execute("SELECT count(*) FROM side.log").fetchall()


# -- rules in a transaction: the rules read and written back inside the user's transaction, committed with it -------


class RulesInTransaction:
    @staticmethod
    def open(path):
        m = model_over(path)
        Node = m.Concept("Node", identify_by={"id": Integer})
        Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
        Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
        Node.out = m.Property(f"{Node} has {Integer:out}")
        a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
        m.where(a.edge(b)).define(a.reach(b))
        m.where(a.reach(b), b.edge(c)).define(a.reach(c))
        m.where(a.edge(b)).define(a.out(count(b).per(a)))
        return m, Node

    @staticmethod
    def step(state, k):
        m, Node = state
        nodes, edges = chain_batch(m, k)
        m.con.execute("BEGIN")
        m.con.execute("INSERT INTO node (id) VALUES " + ", ".join(f"({n})" for n in nodes))
        m.con.execute("INSERT INTO rel_node_edge_node VALUES " + ", ".join(f"({s}, {t})" for s, t in edges))
        if k % 3 == 0:
            # An edge taken away: the write-back deletes derived rows as well as inserting them.
            m.con.execute("DELETE FROM rel_node_edge_node WHERE target_id = (SELECT min(target_id) FROM "
                          "rel_node_edge_node WHERE target_id % 10 = 0 AND source_id < target_id - 9)")
        a, b = Node.ref("a"), Node.ref("b")
        read = {(int(s), int(t)) for s, t in m.where(a.reach(b)).select(a.id, b.id).to_df().itertuples(index=False)}
        seen = set(m.con.execute("SELECT source_id, target_id FROM rel_node_edge_node").fetchall())
        assert read == closure(seen), "the rules read inside the transaction differ from the closure"
        m.con.execute("COMMIT")

    @staticmethod
    def consistent(con):
        """The derived rows the file holds are those of the edges it holds: written in the edges' transaction."""
        edges = set(con.execute("SELECT source_id, target_id FROM rel_node_edge_node").fetchall())
        derived = set(con.execute("SELECT source_id, target_id FROM rel_node_reach_node").fetchall())
        assert derived == closure(edges), ("the derived rows are not the closure of the edges", len(derived))
        out = dict(con.execute("SELECT id, out FROM node WHERE out IS NOT NULL").fetchall())
        want = {}
        for s, _ in edges:
            want[s] = want.get(s, 0) + 1
        assert out == want, ("the kept counts differ from the edges", out, want)

    @staticmethod
    def check(con):
        started, done = steps(con)
        if "rel_node_reach_node" in tables(con):
            RulesInTransaction.consistent(con)
            batches = {k for (k,) in con.execute("SELECT DISTINCT id // 10 FROM node").fetchall()}
            assert done <= batches <= started, (sorted(done), sorted(batches), sorted(started))
        return len(done)

    @staticmethod
    def check_model(state):
        m, Node = state
        a, b = Node.ref("a"), Node.ref("b")
        read = {(int(s), int(t)) for s, t in m.where(a.reach(b)).select(a.id, b.id).to_df().itertuples(index=False)}
        edges = set(m.con.execute("SELECT source_id, target_id FROM rel_node_edge_node").fetchall())
        assert read == closure(edges), "a fresh model reads a closure of other edges"
        RulesInTransaction.consistent(m.con)


# -- links: relationship facts through the fact loader, a rule over them kept in step -----------------------------


class Links:
    """Step k loads BATCH people, a company, and the facts that link them in one load: each person's employer (a
    key column of the person), the company employing each (a key column the relationship places on the person), and
    a chain of acquaintances (a bridge table) with one link to the chain of an earlier step. Odd steps give the facts
    as literals, even steps through a data frame. A rule derives the people each person reaches through
    acquaintances."""

    @staticmethod
    def open(path):
        from dovra_duckdb.property import ForeignKey

        m = model_over(path)
        P = m.Concept("Person", identify_by={"pid": Integer})
        P.name = m.Property(f"{P} has name {String}")
        C = m.Concept("Company", identify_by={"cid": Integer})
        P.employer = m.Property(f"{P} works at {C}")
        C.employs = m.Relationship(f"{C} employs {P}", mapped_to=ForeignKey("hired_by"))
        P.knows = m.Relationship(f"{P} knows {P:friend}")
        P.reach = m.Relationship(f"{P} reaches {P:far}")
        a, b, c = P.ref("a"), P.ref("b"), P.ref("c")
        m.where(a.knows(b)).define(a.reach(b))
        m.where(a.reach(b), b.knows(c)).define(a.reach(c))
        return m, P, C

    @staticmethod
    def facts(m, P, C, k):
        import pandas as pd
        from dovra_duckdb.loader import load_facts

        people = [k * 10 + i for i in range(BATCH)]
        pairs = [(people[i], people[i + 1]) for i in range(BATCH - 1)]
        earlier = m.con.execute("SELECT max(pid) // 10 * 10 FROM person WHERE pid < ?", [people[0]]).fetchone()[0]
        if earlier is not None:
            pairs.append((earlier, people[0]))
        facts = [P.new(pid=p, name=f"p{p}") for p in people] + [C.new(cid=k)]
        if k % 2:
            facts += [P.employer((P.lookup(pid=p), C.lookup(cid=k))) for p in people]
            facts += [C.employs(C.lookup(cid=k), P.lookup(pid=p)) for p in people]
            facts += [P.knows(P.lookup(pid=s), P.lookup(pid=t)) for s, t in pairs]
        else:
            w = m.data(pd.DataFrame({"pid": people, "firm": [k] * BATCH}))
            e = m.data(pd.DataFrame({"src": [s for s, _ in pairs], "dst": [t for _, t in pairs]}))
            facts += [P.employer((P.lookup(pid=w.pid), C.lookup(cid=w.firm))),
                      C.employs(C.lookup(cid=w.firm), P.lookup(pid=w.pid)),
                      P.knows(P.lookup(pid=e.src), P.lookup(pid=e.dst))]
        load_facts(m, facts)

    @staticmethod
    def step(state, k):
        m, P, C = state
        Links.facts(m, P, C, k)
        m.flush_and_evaluate()

    @staticmethod
    def check(con):
        started, done = steps(con)
        if "person" not in tables(con):
            return len(done)
        rows = con.execute("SELECT pid // 10, count(*), count(name), count(*) FILTER (employer_id = pid // 10), "
                           "count(*) FILTER (hired_by = pid // 10) FROM person GROUP BY ALL").fetchall()
        loaded = {k for k, *_ in rows}
        # Each load is whole: every person of it named and linked to its company both ways.
        assert all(counts == [BATCH] * 4 for _, *counts in rows), rows
        assert done <= loaded <= started, (sorted(done), sorted(loaded), sorted(started))
        firms = {c for (c,) in con.execute("SELECT cid FROM company").fetchall()}
        assert firms == loaded, (sorted(firms), sorted(loaded))
        knows = set(con.execute("SELECT * FROM rel_person_knows_person").fetchall())
        # The chain inside each load, and one link from an earlier chain into each load but the first.
        inside = {(s, t) for s, t in knows if s // 10 == t // 10}
        assert inside == {(k * 10 + i, k * 10 + i + 1) for k in loaded for i in range(BATCH - 1)}, sorted(knows)
        assert len(knows - inside) == len(loaded) - 1, sorted(knows - inside)
        if "rel_person_reach_person" in tables(con):
            derived = set(con.execute("SELECT * FROM rel_person_reach_person").fetchall())
            # The rows of some first loads: a kill between a load and the rules' write-back leaves them a load behind.
            prefixes = [closure({(s, t) for s, t in knows if t // 10 <= last}) for last in [0] + sorted(loaded)]
            assert derived in prefixes, ("derived rows are no closure of the links", len(derived))
        return len(done)

    @staticmethod
    def check_model(state):
        m, P, C = state
        a, b = P.ref("a"), P.ref("b")
        read = {(int(s), int(t)) for s, t in m.where(a.reach(b)).select(a.pid, b.pid).to_df().itertuples(index=False)}
        knows = set(m.con.execute("SELECT * FROM rel_person_knows_person").fetchall())
        assert read == closure(knows), "a fresh model reads a closure of other links"
        p, c = P.ref("p"), C.ref("c")
        hired = m.where(c.employs(p)).select(p.pid, c.cid).to_df()
        assert all(int(pid) // 10 == int(cid) for pid, cid in hired.itertuples(index=False))
        assert len(hired) == m.con.execute("SELECT count(*) FROM person").fetchone()[0]


# -- defines: an unconditional define writing rows of several tables at once -----------------------------------------


class Defines:
    """Step k defines, in one unconditional define, BATCH people, a company, a link from each person to it, and
    the link from each person to the next: rows of four tables, each consequence written by a statement of its
    own."""

    @staticmethod
    def open(path):
        m = model_over(path)
        P = m.Concept("Person", identify_by={"pid": Integer})
        P.name = m.Property(f"{P} has name {String}")
        C = m.Concept("Company", identify_by={"cid": Integer})
        P.works = m.Relationship(f"{P} works for {C}")
        P.knows = m.Relationship(f"{P} knows {P:friend}")
        return m, P, C

    @staticmethod
    def step(state, k):
        from dovra_duckdb.query import Query

        m, P, C = state
        people = [k * 10 + i for i in range(BATCH)]
        Query(m, []).define(*[P.new(pid=p, name=f"p{p}") for p in people], C.new(cid=k),
                            P.works(P.lookup(pid=people), C.lookup(cid=[k] * BATCH)),
                            P.knows(P.lookup(pid=people[:-1]), P.lookup(pid=people[1:])))

    @staticmethod
    def check(con):
        started, done = steps(con)
        names = tables(con)
        if "person" not in names:
            return len(done)
        people = dict(con.execute("SELECT pid // 10, count(name) FROM person GROUP BY ALL").fetchall())
        firms = {c for (c,) in con.execute("SELECT cid FROM company").fetchall()}
        works = dict(con.execute("SELECT target_id, count(*) FILTER (source_id // 10 = target_id) FROM "
                                 "rel_person_works_company GROUP BY ALL").fetchall()) \
            if "rel_person_works_company" in names else {}
        knows = dict(con.execute("SELECT source_id // 10, count(*) FILTER (target_id = source_id + 1) FROM "
                                 "rel_person_knows_person GROUP BY ALL").fetchall()) \
            if "rel_person_knows_person" in names else {}
        # Each define is whole or absent: its people, its company and both kinds of link.
        assert set(people) == firms == set(works) == set(knows), (people, sorted(firms), works, knows)
        assert set(people.values()) <= {BATCH} and set(works.values()) <= {BATCH}, (people, works)
        assert set(knows.values()) <= {BATCH - 1}, knows
        assert done <= firms <= started, (sorted(done), sorted(firms), sorted(started))
        return len(done)

    @staticmethod
    def check_model(state):
        m, P, C = state
        p, c = P.ref("p"), C.ref("c")
        hired = m.where(p.works(c)).select(p.pid, c.cid).to_df()
        assert all(int(pid) // 10 == int(cid) for pid, cid in hired.itertuples(index=False))
        assert len(hired) == m.con.execute("SELECT count(*) FROM person").fetchone()[0]


# -- tabular predictions: a TabICL estimator's rows written to their table and mirrored onto the concept --------


class Tabular:
    """Step k adds BATCH customers (all but one labelled), predicts every customer and explains a few: the prediction
    table is replaced, its key column filled and its values mirrored onto the customer table in one transaction, and
    each explanation's table is made with its key column filled in one transaction."""

    @staticmethod
    def open(path):
        from dovra_duckdb.reasoners.predictive.predictive_tabicl import TabICL
        from dovra_duckdb.reasoners.predictive.predictive_tabicl_explain import TabICLExplainer

        m = model_over(path)
        C = m.Concept("Customer", identify_by={"cid": Integer})
        C.spend = m.Property(f"{C} has {Float:spend}")
        C.churned = m.Property(f"{C} has {String:churned}")
        if not m.con.execute("SELECT count(*) FROM customer").fetchone()[0]:
            m.con.execute("INSERT INTO customer (cid, spend, churned) SELECT i, i * 7 % 100, "
                          "CASE WHEN i * 7 % 100 > 50 THEN 'yes' ELSE 'no' END FROM range(1, 13) t(i)")
        est = TabICL(m, train=m.select(C.cid, C.churned))
        est.tabicl_name = "shop"
        return m, C, est, TabICLExplainer(m, train=m.select(C.cid, C.churned))

    @staticmethod
    def step(state, k):
        m, C, est, explainer = state
        m.con.execute(f"INSERT INTO customer (cid, spend, churned) SELECT {k} * 100 + i, (i * 37 + {k}) % 100, "
                      f"CASE WHEN i = 0 THEN NULL WHEN (i * 37 + {k}) % 100 > 50 THEN 'yes' ELSE 'no' END "
                      f"FROM range({BATCH}) t(i)")
        with contextlib.redirect_stdout(io.StringIO()):
            est.predict()
            explainer.explain_features(sample_size=3)

    @staticmethod
    def consistent(con):
        """The prediction table holds the customers of some moment, and the customer table mirrors exactly it."""
        if "lumo_tabicl_pred_shop" not in tables(con):
            return
        predicted = dict(con.execute("SELECT id, probs FROM lumo_tabicl_pred_shop").fetchall())
        customers = con.execute("SELECT cid, predictions_probs FROM customer").fetchall()
        keys = sorted(cid for cid, _ in customers)
        assert sorted(int(i) for i in predicted) == keys[:len(predicted)], "predictions of no moment's customers"
        mirrored = {str(cid): probs for cid, probs in customers if probs is not None}
        assert mirrored == predicted, ("the mirror differs from the prediction table", len(mirrored), len(predicted))
        # The key columns the companion concepts' links read are there, and filled from the rows' ids.
        for table in sorted(t for t in tables(con) if t.startswith(("lumo_tabicl_pred_", "lumo_tabicl_explainfeat_"))):
            columns = {c for (c,) in con.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = ?",
                                                 [table]).fetchall()}
            assert "cid" in columns, ("a table without its key column", table)
            unfilled = con.execute(f'SELECT count(*) FROM "{table}" WHERE cid IS DISTINCT FROM CAST(id AS BIGINT)')
            assert unfilled.fetchone()[0] == 0, ("a key column left unfilled", table)

    @staticmethod
    def check(con):
        started, done = steps(con)
        if "customer" in tables(con):
            batches = {k for (k,) in con.execute("SELECT DISTINCT cid // 100 FROM customer WHERE cid >= 100")
                       .fetchall()}
            assert done <= batches <= started, (sorted(done), sorted(batches), sorted(started))
            assert con.execute("SELECT count(*) FROM customer GROUP BY cid // 100 HAVING count(*) NOT IN (12, ?)",
                               [BATCH]).fetchall() == []
            Tabular.consistent(con)
        return len(done)

    @staticmethod
    def check_model(state):
        m, C, est, _ = state
        Tabular.consistent(m.con)
        with contextlib.redirect_stdout(io.StringIO()):
            relation = est.predict()
        assert len(m.where(relation.probs >= 0).select(relation.probs).to_df()) == \
            m.con.execute("SELECT count(*) FROM customer").fetchone()[0]
        Tabular.consistent(m.con)


ROADS = {"views": Views, "solver": Solver, "predictions": Predictions, "graph": GraphRoad,
         "procedure": Procedure, "attach": Attached, "rules_in_transaction": RulesInTransaction,
         "links": Links, "tabular": Tabular, "defines": Defines}


def next_step(m):
    k = m.con.execute("SELECT coalesce(max(k), 0) + 1 FROM started").fetchone()[0]
    m.con.execute("INSERT INTO started VALUES (?)", [k])
    return k


def take_step(road, state, k):
    ROADS[road].step(state, k)
    state[0].con.execute("INSERT INTO done VALUES (?)", [k])


def statements_counted(then):
    """Count the statements the model's connections run from now on (one call of the connection, however many it
    runs inside), calling `then(count, text)` after each."""
    from dovra_duckdb.proxy import ConnectionProxy

    inner, depth, count = ConnectionProxy.execute, [0], [0]

    def execute(self, query, *args, **kwargs):
        depth[0] += 1
        try:
            result = inner(self, query, *args, **kwargs)
        finally:
            depth[0] -= 1
        if not depth[0]:
            count[0] += 1
            then(count[0], str(query).strip())
        return result

    ConnectionProxy.execute = execute
    return count


def run(path, road, kill_after=None, occurrence=1):
    """The road's loop. With `kill_after` n, the process kills itself (SIGKILL) right after the n-th statement of
    its steps, so a kill lands on every boundary between statements in turn, in a new process's first step (where
    the engines set up what they keep) and in the next; with n = 0 it runs those two steps, prints how many
    statements they took and ends. With `kill_after` a text, it kills itself right after the `occurrence`-th
    statement that begins with that text."""
    state = ROADS[road].open(path)
    if kill_after == 0:
        count = statements_counted(lambda n, text: None)
        for _ in range(2):
            take_step(road, state, next_step(state[0]))
        print(count[0], flush=True)
        return
    if isinstance(kill_after, int):
        statements_counted(lambda n, text: n == kill_after and os.kill(os.getpid(), signal.SIGKILL))
    elif kill_after is not None:
        seen = [0]

        def kill_at_text(n, text):
            seen[0] += text.startswith(kill_after)
            if seen[0] == occurrence:
                os.kill(os.getpid(), signal.SIGKILL)

        statements_counted(kill_at_text)
    else:
        take_step(road, state, next_step(state[0]))
        print("ready", flush=True)
    while True:
        take_step(road, state, next_step(state[0]))


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    where = sys.argv[3] if len(sys.argv) > 3 else None
    run(sys.argv[1], sys.argv[2], int(where) if where and where.isdigit() else where,
        int(sys.argv[4]) if len(sys.argv) > 4 else 1)
