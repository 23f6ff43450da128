"""A random small model that keeps derived answers between reads, and the reads of those answers.

Tables (as the oracle's in test_fresh_roads, so that its writes and roads serve here too):
    node(id, score, dist)           Node; dist is derived by rules
    rel_node_edge_node(source_id, target_id, w)
    link(id, src_id, dst_id)        Link, the kept graph's edges
    person(id, city), city(cid, name)   plain tables read by incremental views
    wire(id, w), rel_wire_src_node(source_id, target_id), rel_wire_dst_node(source_id, target_id)
                                    Wire, the weighted edges of a kept graph kept in parts: an edge row and its two
                                    ends, each written by a write of its own
    staff(id, boss_id, reports)     Staff; "under" (rel_staff_under_staff) is the closure of the boss column held
                                    on the staff's own rows, reports a count per boss of the rows naming it, both
                                    derived by rules
Which kept answers the model declares (rules, a requirement, also read by the checks before a read, a concept defined
by a select, incremental views, a kept graph, whose components, connectedness and reachable pairs are read also from
its cache, and its PageRank scores) and a few of their constants are drawn at random; each read names one answer and
one road to it.
"""
import contextlib
import io
import warnings

import dovra_duckdb as dd
from dovra_duckdb import Float, Integer, Model, count
from dovra_duckdb import column_cache as cc
from dovra_duckdb.fivm import fivm_bulk_load
from dovra_duckdb.reasoners.graph import Graph

EDGE = "rel_node_edge_node"
LIVES_SQL = "SELECT p.id, c.name FROM person AS p JOIN city AS c ON p.city = c.cid"
PER_NAME_SQL = "SELECT c.name FROM person AS p JOIN city AS c ON p.city = c.cid WHERE p.id < 4"
HOP_STEP = 'SELECT r.a, l.dst_id FROM "hop" AS r JOIN link AS l ON r.b = l.src_id'
HOP_BASE = "SELECT src_id, dst_id FROM link WHERE src_id IS NOT NULL AND dst_id IS NOT NULL"
FEATURES = ("reach", "dist", "requirement", "heavy", "graph", "dgraph", "pgraph", "lives", "per_name", "hop", "wdist",
            "half", "under", "reports")
WIRE_SRC, WIRE_DST = "rel_wire_src_node", "rel_wire_dst_node"
# Declared only with the model (a member's column added later would change the width of the rows written to node).
FIRST_ONLY = ("half",)
QUERY_ROADS = ("to_df", "to_dict", "to_sql", "kept")
# Roads that run SQL on a cursor of the model's connection (a connection of its own, outside any transaction the
# model's connection holds): a query's SQL, and the derived tables read by hand.
CURSOR_ROAD = "cursor"
# The derived tables and columns read by hand, each by its SQL.
SQL_TEXT = {"reach table": "SELECT source_id, target_id FROM rel_node_reach_node",
            "dist column": "SELECT id, dist FROM node WHERE dist IS NOT NULL",
            "half column": "SELECT id, half FROM node",
            "under table": "SELECT source_id, target_id FROM rel_staff_under_staff",
            "reports column": "SELECT id, reports FROM staff WHERE reports IS NOT NULL"}
SQL_ANSWERS = tuple(SQL_TEXT)
WDIST_STEP = f'SELECT e."target_id" FROM "wdist" AS p1 JOIN "{EDGE}" AS e ON e."source_id" = p1."id"'


def random_shape(rng):
    """Which kept answers the model declares, and their constants."""
    feats = [f for f in FEATURES if rng.random() < 0.6] or ["reach"]
    return {"features": sorted(feats), "min_w": rng.choice([None, None, 2.0]), "heavy": rng.choice([0.5, 1.5, 2.5]),
            "recursive": rng.random() < 0.8}


def quiet_model(path=None):
    with contextlib.redirect_stdout(io.StringIO()):
        return Model(db_path=path) if path else Model()


class World:
    """The model of one shape on one file, with its queries built once (and kept, so that a kept query object is
    asked again) and its reads."""

    def __init__(self, shape, path):
        self.shape, self.kept = shape, {}
        self.copy_reads = False  # a cursor's read made by writes that read the answer (see _read_sql)
        self.m = m = quiet_model(path)
        self.raw = m.con._con
        con = m.con
        con.execute("CREATE TABLE person (id INTEGER, city INTEGER)")
        con.execute("CREATE TABLE city (cid INTEGER, name VARCHAR)")
        Node = m.Concept("Node", identify_by={"id": Integer})
        Node.score = m.Property(f"{Node} has {Float:score}")
        Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Float:w}")
        Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
        Node.dist = m.Property(f"{Node} has {Float:dist}")
        Link = m.Concept("Link", identify_by={"id": Integer})
        Link.src = m.Property(f"{Link} from {Node:src}")
        Link.dst = m.Property(f"{Link} to {Node:dst}")
        Wire = m.Concept("Wire", identify_by={"id": Integer})
        Wire.src = m.Relationship(f"{Wire} has src {Node}")
        Wire.dst = m.Relationship(f"{Wire} has dst {Node}")
        Wire.w = m.Property(f"{Wire} has {Float:w}")
        Staff = m.Concept("Staff", identify_by={"id": Integer})
        Staff.boss = m.Property(f"{Staff} reports to {Staff:boss}")
        Staff.under = m.Relationship(f"{Staff} works under {Staff:chief}")
        Staff.reports = m.Property(f"{Staff} has {Integer:reports}")
        self.Node, self.Link, self.Wire, self.Staff = Node, Link, Wire, Staff
        # Staff enough that a few rows appended are fewer than those held (the rules then start from the change).
        con.execute("INSERT INTO staff (id, boss_id) SELECT i, CASE WHEN i > 1 THEN i // 3 END FROM range(1, 31) t(i)")
        self.feats = set()
        for feature in shape["features"]:
            self.declare(feature)

    def declare(self, feature):
        """Declares one kept answer (also after reads and writes: the plans kept so far must give way)."""
        m, con, shape, Node = self.m, self.m.con, self.shape, self.Node
        a, b, c, w = Node.ref("a"), Node.ref("b"), Node.ref("c"), Float.ref("w")
        if feature == "reach":
            cond = [] if shape["min_w"] is None else [w >= shape["min_w"]]
            m.where(Node.edge(a, b, w), *cond).define(a.reach(b))
            if shape["recursive"]:
                m.where(a.reach(b), Node.edge(b, c, w), *cond).define(a.reach(c))
        elif feature == "dist":
            m.where(a.score >= 0.0, a.id == 1).define(a.dist(0.0))
            m.where(Node.edge(a, b, w)).define(b.dist(dd.min(a.dist + w)))
        elif feature == "half":  # a member computed for every node from its score, kept in its column
            Node.half = m.Property(f"{Node} has {Float:half}")
            m.define(Node.half(Node.score * 0.5))
        elif feature == "under":  # the closure of the boss column of the staff's own rows
            s, t, u = self.Staff.ref("s"), self.Staff.ref("t"), self.Staff.ref("u")
            m.where(s.boss == t).define(s.under(t))
            m.where(s.under(t), t.boss == u).define(s.under(u))
        elif feature == "reports":  # per boss, how many rows name it: derived again for the bosses appends name
            Staff, o = self.Staff, self.Staff.ref("o")
            m.where(o.boss == Staff).define(Staff.reports(count(o).per(Staff).where(o.boss == Staff)))
        elif feature == "requirement":
            m.require(Node.score >= 0, name="non_negative")
        elif feature == "heavy":
            Heavy = m.Concept("Heavy", identify_by={"id": Integer})
            Heavy.score = m.Property(f"{Heavy} has {Float:score}")
            m.define(Heavy, m.where(Node.score > shape["heavy"]).select(Node.id.alias("id"),
                                                                       Node.score.alias("score")))
            self.Heavy = Heavy
        elif feature == "graph":
            self.graph = Graph(m, directed=False, weighted=False, node_concept=Node, edge_concept=self.Link,
                               edge_src_relationship=self.Link.src, edge_dst_relationship=self.Link.dst)
        elif feature == "dgraph":  # the links again, as a directed graph of its own
            self.dgraph = Graph(m, directed=True, weighted=False, node_concept=Node, edge_concept=self.Link,
                                edge_src_relationship=self.Link.src, edge_dst_relationship=self.Link.dst)
        elif feature == "pgraph":  # the wires' parts joined into weighted directed edges
            self.pgraph = Graph(m, directed=True, weighted=True, node_concept=Node, edge_concept=self.Wire,
                                edge_src_relationship=self.Wire.src, edge_dst_relationship=self.Wire.dst,
                                edge_weight_relationship=self.Wire.w)
            # and the same edges with parallel ones settled into one of the largest weight
            self.pgraph_max = Graph(m, directed=True, weighted=True, aggregator="max", node_concept=Node,
                                    edge_concept=self.Wire, edge_src_relationship=self.Wire.src,
                                    edge_dst_relationship=self.Wire.dst, edge_weight_relationship=self.Wire.w)
        elif feature in ("lives", "per_name"):
            # A view over one SELECT starts empty: the rows its tables hold already are seeded, as its warning says.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)
                con.execute(f"SELECT lumo_create_incremental_view('{feature}', ?, ?)",
                            [LIVES_SQL, "boolean"] if feature == "lives" else [PER_NAME_SQL, "natural"])
            for table in ("person", "city"):
                fivm_bulk_load(con, feature, table)
        elif feature == "hop":
            con.execute("SELECT lumo_create_incremental_view_recursive('hop', '\"a\" BIGINT, \"b\" BIGINT', ?, "
                        "'boolean')", [HOP_STEP])
            con.execute("SELECT lumo_add_incremental_view_rule('hop', ?)", [HOP_BASE])
        # "wdist" is built where it is read (see build_wdist).
        self.feats.add(feature)
        shape["features"] = sorted(self.feats)
        self.kept = {name: self.kept.get(name) or make() for name, make in self.queries().items()}

    def build_wdist(self):
        """The weighted view 'wdist' (shortest distances from node 1 over the weighted edges) built again from the
        edges the model's connection reads: the proxy keeps it current through no write (no model says how it is
        seeded), so a read beside a transaction builds it first."""
        con = self.m.con
        con.execute("SELECT lumo_create_incremental_view_recursive('wdist', '\"id\" INTEGER', ?, 'tropical')",
                    [WDIST_STEP])
        con.execute("SELECT lumo_fivm_propagate('wdist', 'wdist', 1, ['1'], '0.0')")
        fivm_bulk_load(con, "wdist", EDGE, payload_column="w")

    def _read_sql(self, con, answer, copied=False):
        """An answer read by SQL on ``con``: a derived table, or a query's own SQL; ``copied``: by writes that read
        it, into a temporary table of ``con`` (made by CREATE TABLE AS, emptied and filled again by INSERT ...
        SELECT ... RETURNING)."""
        text = SQL_TEXT.get(answer) or self.queries()[answer[6:]]().to_sql()
        if copied:
            con.execute("DROP TABLE IF EXISTS temp.lumo_copy")
            con.execute(f"CREATE TEMP TABLE lumo_copy AS {text}")
            try:
                con.execute("DELETE FROM lumo_copy")
                # The rows as the write returns them: a read of the cursor's own temporary table is judged on the
                # model's connection, which does not see it, and refused beside its transaction as it may read anything.
                rows = con.execute(f"INSERT INTO lumo_copy {text} RETURNING *").fetchall()
            finally:
                con.execute("DROP TABLE IF EXISTS temp.lumo_copy")
        else:
            rows = con.execute(text).fetchall()
        if answer == "half column":
            return sorted(rows, key=repr)
        if answer in SQL_ANSWERS:
            return sorted(rows)
        return sorted(tuple(_plain(v) for v in r) for r in rows)

    def queries(self):
        """The model queries a read may ask, each made afresh by its function."""
        m, Node = self.m, self.Node
        a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
        made = {"weights": lambda: m.where(Node.edge(a, b, w)).select(a.id.alias("s"), w.alias("w")),
                "nodes": lambda: m.select(Node.id.alias("id"))}
        if "reach" in self.feats:
            made["reach"] = lambda: m.where(a.reach(b)).select(a.id.alias("s"), b.id.alias("t"))
        if "dist" in self.feats:
            made["dist"] = lambda: m.where(Node.dist(a, w)).select(a.id.alias("id"), w.alias("d"))
        if "half" in self.feats:
            made["half"] = lambda: m.select(Node.id.alias("id"), Node.half.alias("h"))
        if "under" in self.feats:
            s, t = self.Staff.ref("s"), self.Staff.ref("t")
            made["under"] = lambda: m.where(s.under(t)).select(s.id.alias("s"), t.id.alias("t"))
        if "reports" in self.feats:
            s, n = self.Staff.ref("s"), Integer.ref("n")
            made["reports"] = lambda: m.where(self.Staff.reports(s, n)).select(s.id.alias("id"), n.alias("n"))
        if "heavy" in self.feats:
            made["heavy"] = lambda: m.select(self.Heavy.id.alias("id"), self.Heavy.score.alias("score"))
        return made

    def answers(self):
        """The names of the answers this model can be asked."""
        names = ["query " + q for q in self.queries()] + ["walk", "shortest walk", "traversal", "columns"]
        more = {"reach": ["reach table"], "dist": ["dist column"], "half": ["half column"], "under": ["under table"],
                "reports": ["reports column"],
                "graph": ["components", "components cached", "connected cached", "reachable", "reachable cached",
                          "neighbor", "edge count", "pagerank"], "lives": ["lives"],
                "pgraph": ["wired outdegree", "wired max outdegree", "wired distance", "wired reachable cached"],
                "dgraph": ["outdegree", "indegree", "directed reachable", "directed reachable cached",
                           "directed distance"],
                "requirement": ["requirement check"],
                "per_name": ["per_name"], "hop": ["hop"]}
        return names + [name for f in sorted(self.feats) for name in more.get(f, ())]

    def read(self, answer, road):
        """The rows of one answer on one road (queries only: to_df, to_dict, to_sql or the kept query object)."""
        m, con = self.m, self.m.con
        if road in (CURSOR_ROAD, "cursor beside"):
            cursor = con.cursor()
            try:
                return self._read_sql(cursor, answer, self.copy_reads)
            finally:
                cursor.close()
        if answer.startswith("query "):
            name = answer[6:]
            q = self.kept[name] if road == "kept" else self.queries()[name]()
            if road == "to_sql":
                rows = con.execute(q.to_sql()).fetchall()
            elif road == "to_dict":
                rows = [tuple(r.values()) for r in q.to_dict()]
            else:
                rows = list(q.to_df().itertuples(index=False, name=None))
            return sorted(tuple(_plain(v) for v in r) for r in rows)
        if answer in SQL_ANSWERS:
            return self._read_sql(con, answer)
        if answer == "walk":
            found = m.rpq(1, self.Node.edge.plus(), selector="REACHABLE").paths()
            return sorted({int(d) for d in m.select(found.dst).to_df()["dst"]})
        if answer == "shortest walk":  # the length of a shortest walk from node 1 to each node it reaches
            found = m.rpq(1, self.Node.edge.plus(), selector="ANY_SHORTEST").paths()
            frame = m.select(found.dst, found.length).to_df()
            return sorted((int(d), int(n)) for d, n in zip(frame.iloc[:, 0], frame.iloc[:, 1]))
        if answer == "traversal":
            u, t = self.Node.ref(), self.Node.ref()
            p = m.path(u, self.Node.edge.repeat(1, 3), t).all_paths()
            frame = m.where(u.id == 1).select(t.id.alias("t"), p.path_id).to_df()
            return sorted({int(x) for x in frame["t"]})
        if answer in ("components", "components cached"):
            frame = self.graph.weakly_connected_component(use_cache=answer != "components").to_df()
            return _partition(zip(frame.iloc[:, 0], frame.iloc[:, 1]))
        if answer in ("reachable", "reachable cached", "neighbor"):
            relation = (self.graph.neighbor() if answer == "neighbor" else
                        self.graph.reachable(use_cache=answer == "reachable cached"))
            frame = relation.to_df()
            return sorted({(int(u), int(v)) for u, v in zip(frame.iloc[:, 0], frame.iloc[:, 1])})
        kept_graph = KEPT_GRAPH_READS.get(answer)
        if kept_graph is not None:  # the directed and the weighted graphs' answers: rows of node keys, then a number
            graph, algorithm, cached, kinds = kept_graph
            relation = getattr(getattr(self, graph), algorithm)
            frame = (relation(use_cache=True) if cached else relation()).to_df()
            return sorted(tuple(kind(v) for kind, v in zip(kinds, row)) for row in frame.itertuples(index=False))
        if answer == "pagerank":
            frame = self.graph.pagerank(tolerance=1e-12, max_iter=2000).to_df()
            return sorted((int(n), float(v)) for n, v in zip(frame.iloc[:, 0], frame.iloc[:, 1]))
        if answer == "requirement check":  # the checks before a read, which keep the passes of unchanged tables
            m._check_before_read()
            return "passed"
        if answer == "edge count":
            return [int(v) for v in self.graph.num_edges().to_df().iloc[:, 0]]
        if answer == "connected cached":
            return [bool(v) for v in self.graph.is_connected(use_cache=True).to_df().iloc[:, 0]]
        if answer == "columns":
            return cc.get_columns(m, "city")
        return view_rows(con, answer)


# The answers of the directed graph (dgraph) and of the wires' graphs (pgraph): the graph, the algorithm, whether it
# reads the cache, and the kind of each column.
KEPT_GRAPH_READS = {
    "outdegree": ("dgraph", "outdegree", False, (int, int)),
    "indegree": ("dgraph", "indegree", False, (int, int)),
    "directed reachable": ("dgraph", "reachable", False, (int, int)),
    "directed reachable cached": ("dgraph", "reachable", True, (int, int)),
    "directed distance": ("dgraph", "distance", False, (int, int, float)),
    "wired outdegree": ("pgraph", "weighted_outdegree", False, (int, float)),
    "wired max outdegree": ("pgraph_max", "weighted_outdegree", False, (int, float)),
    "wired distance": ("pgraph", "distance", False, (int, int, float)),
    "wired reachable cached": ("pgraph", "reachable", True, (int, int)),
}


def pick_wire_write(con, rnd):
    """A random change of the wires' tables, valid for what ``con`` reads now: a wire's row, or one of its ends,
    added (an end before its row too), a wire or an end taken away, a weight or a destination changed."""
    from test_fresh_roads import Write

    nodes = [k for (k,) in con.execute("SELECT id FROM node").fetchall()] or [1]
    wires = [k for (k,) in con.execute("SELECT id FROM wire").fetchall()]
    ends = {t: dict(con.execute(f"SELECT source_id, target_id FROM {t}").fetchall()) for t in (WIRE_SRC, WIRE_DST)}
    fresh = max([*wires, *ends[WIRE_SRC], *ends[WIRE_DST]], default=0) + 1
    kind = rnd.choice(["wire", "wire", "end", "end", "end", "end", "del wire", "del end", "weight", "move"])
    if kind == "end":  # mostly an end a wire that holds a row lacks, else one of a wire to come
        bare = [(k, t) for k in wires for t in (WIRE_SRC, WIRE_DST) if k not in ends[t]]
        wire, table = rnd.choice(bare) if bare and rnd.random() < 0.8 else (fresh, rnd.choice([WIRE_SRC, WIRE_DST]))
        return Write(table, "insert", [(wire, rnd.choice(nodes))])
    rowless = sorted({*ends[WIRE_SRC], *ends[WIRE_DST]} - set(wires))
    if kind == "wire" and rowless and rnd.random() < 0.5:  # the row of a wire whose ends came first
        return Write("wire", "insert", [(rnd.choice(rowless), float(rnd.randint(1, 4)))])
    if kind == "del wire" and wires:
        return Write("wire", "delete", where=f"id = {rnd.choice(wires)}")
    if kind == "del end" and ends[WIRE_SRC]:
        return Write(WIRE_SRC, "delete", where=f"source_id = {rnd.choice(sorted(ends[WIRE_SRC]))}")
    if kind == "weight" and wires:
        return Write("wire", "update", where=f"id = {rnd.choice(wires)}", assign=f"w = {float(rnd.randint(1, 9))}")
    if kind == "move" and ends[WIRE_DST]:
        return Write(WIRE_DST, "update", where=f"source_id = {rnd.choice(sorted(ends[WIRE_DST]))}",
                     assign=f"target_id = {rnd.choice(nodes)}")
    return Write("wire", "insert", [(k, float(rnd.randint(1, 4))) for k in range(fresh, fresh + rnd.choice([1, 1, 3]))])


def pick_staff_write(con, rnd):
    """A random change of the staff, valid for what ``con`` reads now: mostly rows appended (naming a boss there, a
    boss to come, or none), which the roads of writing may turn into other changes; now and then a row taken away, a
    boss changed (to one to come, too), or many rows at once."""
    from test_fresh_roads import Write

    staff = [k for (k,) in con.execute("SELECT id FROM staff").fetchall()]
    fresh = max(staff, default=0) + 1
    boss = lambda: rnd.choice([None, fresh + 1, *(staff or [fresh])])  # noqa: E731
    kind = rnd.choice(["one", "one", "one", "two", "many", "del", "move"])
    if kind == "del" and staff:
        return Write("staff", "delete", where=f"id = {rnd.choice(staff)}")
    if kind == "move" and staff:
        return Write("staff", "update", where=f"id = {rnd.choice(staff)}", assign=f"boss_id = {boss() or 'NULL'}")
    size = {"one": 1, "two": 2, "many": 12}.get(kind, 1)
    return Write("staff", "insert", [(k, boss()) for k in range(fresh, fresh + size)])


def view_rows(con, view):
    """The rows of an incremental view as ``con`` reads them (without the payload of a Boolean one)."""
    rows = con.execute(f"SELECT * FROM lumo_fivm_view('{view}')").fetchall()
    if view == "per_name":
        return sorted((r[0], int(r[1])) for r in rows)
    return sorted(tuple(r[:-1]) for r in rows)


def _plain(v):
    return v.item() if hasattr(v, "item") else v


def _partition(pairs):
    """Components as a sorted list of sorted member lists (the labels are the algorithm's own)."""
    groups = {}
    for node, label in pairs:
        groups.setdefault(label, []).append(int(node))
    return sorted(sorted(g) for g in groups.values())
