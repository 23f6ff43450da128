"""The operations of the kill fuzzer: a random plan of public-API steps on one file-backed model, the declarations a
model over the file makes again when it opens, and the canonical picture of a database file that the checker
compares.

A plan is a list of steps, each (kind, k): k is its index, which names what it writes. Every step can run again on a
file where it already ran, wholly or up to one of its stages, and then leaves the file as one clean run of it does; so
a step a kill cut is simply run again.
"""
import contextlib
import io
import os
import random
import re

import pandas as pd

from dovra_duckdb import Float, Integer, Model, String, count
from dovra_duckdb import sum as dsum
from dovra_duckdb.loader import load_facts

BATCH = 3

# Declarations: kind -> (what must be declared before, what it declares). A declaration that supersedes another
# (a member retyped, a member made many-valued) names it: a model opened later declares the newer one only.
DECLARATIONS = {
    "person": ((), "person"),
    "age": (("person",), "age"),
    "age_wider": (("age",), "age"),
    "tag": (("person",), "tag"),
    "tag_many": (("tag",), "tag"),
    "double": (("age",), "double"),
    "require": (("age",), "require"),
    "note": ((), "note"),
    "note_size": (("note",), "note_size"),
    "badge": ((), "badge"),
    "place": ((), "place"),
    "scalar": ((), "scalar"),
    "item": ((), "item"),
    "graph": ((), "graph"),
    "colour": ((), "colour"),
    "owner": (("note", "person"), "owner"),
    "owner_many": (("owner",), "owner"),
    "road": (("place",), "road"),
    "club": ((), "club"),
    "fan": (("place",), "fan"),
    "bulk": ((), "bulk"),
    "label": (("person",), "label"),
}
# Writes and reads: kind -> what must be declared before.
WORKS = {
    "load": ("person",), "define": ("person",), "sql": ("person",), "notes": ("note",), "in_txn": ("note",),
    "badges": ("badge",), "edges": ("place",), "unlink": ("place",), "budget": ("scalar",), "solve": ("item",),
    "components": ("graph",), "read": ("person",), "export": ("person",), "roads": ("road",), "owners": ("owner",),
    "clubs": ("club",), "checkpoint": (), "reopen": (), "rollback": ("person",), "append": ("bulk",),
    "copy": ("bulk",), "attach": ("badge",), "walks": ("place",), "index": ("badge",), "truncate": ("place",),
    "alter": ("note",), "chatter": ("note",), "autockpt": ("bulk",), "held_alter": ("note",),
    "second": ("note",),
    "kept_components": ("graph",), "drop": (),
}
# Rows of a large load: enough that the load spans several of DuckDB's row groups and log writes.
BULK = 5000
# Batches another thread writes while a step declares (see World.do_chatter).
CHATTER = 4


def kept_as_views(seed):
    """Whether the plan's model keeps its recursive rules as lumo's incremental views (every other plan)."""
    return seed % 2 == 1


def plan(seed, steps):
    """A random plan of ``steps`` steps: each declaration once (a later one only after what it needs), writes and
    reads of what is declared."""
    rng = random.Random(seed)
    declared, out = set(), []
    for k in range(steps):
        ready = [d for d, (needs, _) in DECLARATIONS.items() if d not in declared and set(needs) <= declared]
        works = [w for w, needs in WORKS.items() if set(needs) <= declared]
        if ready and (not works or rng.random() < 0.35):
            kind = rng.choice(ready)
            declared.add(kind)
        else:
            kind = rng.choices(works, [0.25 if w in ("checkpoint", "reopen", "drop") else 1 for w in works])[0]
        out.append(kind)
    return out


class World:
    """The model over the file and its declarations so far."""

    def __init__(self, path, stage=lambda: None, exports=None, views=False, note=lambda text: None):
        self.path = path
        self.note = note  # writes a line to the runner's log: it marks the statements that fold a column change
        self.views = views  # recursive rules kept as lumo's incremental views
        self.exports = exports or os.path.dirname(path)
        self.stage = stage  # called between the library operations of a step
        self.declared = set()
        self.m = None
        self.graph = None

    # -- opening, and the declarations made again ------------------------------------------------------------------

    def open(self, kinds):
        """Open the model and declare again what ``kinds`` (the plan's steps before this one) declared."""
        with contextlib.redirect_stdout(io.StringIO()):
            self.m = Model(db_path=self.path)
        self.m.enable_fivm_bridge = self.views
        self.declared = set()
        self.history = list(kinds)
        latest = {}
        for i, kind in enumerate(kinds):
            if kind in DECLARATIONS:
                latest[DECLARATIONS[kind][1]] = i
        for i, kind in enumerate(kinds):
            if kind in DECLARATIONS and latest[DECLARATIONS[kind][1]] == i:
                self.declare(kind)
            elif kind in DECLARATIONS:
                self.declared.add(kind)

    def close(self):
        self.m.con.close()
        self.m = None

    def drop(self, kinds):
        """The model let go without a close, as a program drops it, and a new one opened as ``open`` does: garbage
        collection ends the old one and its connection once the new one has taken its place as the thread's active
        model (the thread holds its active model until another is made)."""
        import gc
        import weakref

        gone = weakref.ref(self.m)
        self.m = self.graph = None
        self.open(kinds)
        gc.collect()
        assert gone() is None, "a model let go and replaced stays alive"

    def member(self, concept, name, member):
        """A member declared, then set on its concept: two operations of the library, each of which may be cut."""
        self.stage()
        setattr(concept, name, member)

    def declare(self, kind):
        m = self.m
        self.declared.add(kind)
        if kind == "person":
            P = m.Concept("Person", identify_by={"pid": Integer})
            self.stage()
            self.member(P, "name", m.Property(f"{P} has {String:name}"))
        elif kind in ("age", "age_wider"):
            P = m._concepts["Person"]
            self.member(P, "age", m.Property(f"{P} has {Float if kind == 'age_wider' else Integer:age}"))
        elif kind == "tag":
            P = m._concepts["Person"]
            self.member(P, "tag", m.Property(f"{P} has {String:tag}"))
        elif kind == "tag_many":
            P = m._concepts["Person"]
            self.member(P, "tag", m.Relationship(f"{P} has {String:tag}"))
        elif kind == "double":
            P = m._concepts["Person"]
            self.member(P, "double", m.Property(f"{P} has {Float:double}"))
            self.stage()
            p = P.ref("p")
            m.where(p.age >= 0).define(p.double(p.age * 2))
        elif kind == "require":
            P = m._concepts["Person"]
            m.require(P.ref("p").age >= 0, name="age_not_negative")
        elif kind == "note":
            N = m.Concept("Note")
            self.stage()
            self.member(N, "text", m.Property(f"{N} has {String:text}"))
        elif kind == "note_size":
            N = m._concepts["Note"]
            self.member(N, "size", m.Property(f"{N} has {Integer:size}"))
        elif kind == "badge":
            B = m.Concept("Badge", identify_by={"code": Integer})
            self.stage()
            self.member(B, "label", m.Property(f"{B} has {String:label}", required=True))
        elif kind == "place":
            Pl = m.Concept("Place", identify_by={"id": Integer})
            self.stage()
            self.member(Pl, "link", m.Relationship(f"{Pl} links to {Pl:dst}"))
            self.stage()
            self.member(Pl, "reach", m.Relationship(f"{Pl} reaches {Pl:far}"))
            self.stage()
            a, b, c = Pl.ref("a"), Pl.ref("b"), Pl.ref("c")
            m.where(a.link(b)).define(a.reach(b))
            self.stage()
            m.where(a.reach(b), b.link(c)).define(a.reach(c))
        elif kind == "scalar":
            m.Relationship(f"{Integer:budget}")
        elif kind == "item":
            Item = m.Concept("Item", identify_by={"code": Integer})
            self.stage()
            self.member(Item, "category", m.Property(f"{Item} has {String:category}"))
            self.stage()
            self.member(Item, "value", m.Property(f"{Item} has {Float:value}"))
            self.stage()
            self.member(Item, "qty", m.Property(f"{Item} has {Float:qty}"))
        elif kind == "graph":
            from dovra_duckdb.reasoners.graph import Graph

            # The concepts the graph reads, declared one by one as its constructor would declare them.
            Node = m.Concept("Node", identify_by={"id": String})
            self.stage()
            Edge = m.Concept("Edge")
            self.stage()
            self.member(Edge, "src", m.Relationship(f"{Edge} has src {Node}"))
            self.stage()
            self.member(Edge, "dst", m.Relationship(f"{Edge} has dst {Node}"))
            self.stage()
            self.graph = Graph(m, directed=False, weighted=False)
        elif kind == "colour":
            class Colour(m.Enum):
                RED = 1
                GREEN = 2
                BLUE = 3
        elif kind == "owner":
            N, P = m._concepts["Note"], m._concepts["Person"]
            self.member(N, "owner", m.Property(f"{N} owned by {P}"))
        elif kind == "owner_many":
            N, P = m._concepts["Note"], m._concepts["Person"]
            self.member(N, "owner", m.Relationship(f"{N} owned by {P}"))
        elif kind == "road":
            Pl = m._concepts["Place"]
            self.member(Pl, "road", m.Relationship(f"{Pl} has road to {Pl:to} with {Float:km}"))
        elif kind == "club":
            # A concept and its members declared inside the user's transaction, with rows between them.
            m.con.execute("BEGIN")
            C = m.Concept("Club", identify_by={"code": Integer})
            C.title = m.Property(f"{C} has {String:title}")
            m.con.execute("INSERT INTO club (code, title) SELECT 0, 'first' WHERE 0 NOT IN (SELECT code FROM club)")
            C.size = m.Property(f"{C} has {Integer:size}")
            m.con.execute("UPDATE club SET size = 1 WHERE code = 0")
            m.con.execute("COMMIT")
        elif kind == "fan":
            # A rule with an aggregate: each place's count of links out, derived into a column of the place.
            Pl = m._concepts["Place"]
            self.member(Pl, "fan", m.Property(f"{Pl} has {Integer:fan}"))
            self.stage()
            a, b = Pl.ref("a"), Pl.ref("b")
            m.where(a.link(b)).define(a.fan(count(b).per(a)))
        elif kind == "label":
            # A computed member: its column holds its definition over the person's name, written again before a read
            # whenever the names may have changed.
            P = m._concepts["Person"]
            self.member(P, "label", m.Property(f"{P} has {String:label}"))
            self.stage()
            m.define(P.label(P.name | "none"))
        elif kind == "bulk":
            B = m.Concept("Bulk", identify_by={"id": Integer})
            self.stage()
            self.member(B, "val", m.Property(f"{B} has {Float:val}"))
        elif kind.startswith("extra"):
            N = m._concepts["Note"]
            setattr(N, kind, m.Property(f"{N} has {Integer:{kind}}"))

    # -- the steps ---------------------------------------------------------------------------------------------------

    def step(self, kind, k):
        self.history.append(kind)
        if kind in DECLARATIONS:
            self.declare(kind)
            if kind == "age" or kind == "age_wider":
                self.stage()
                self.m.con.execute("UPDATE person SET age = pid % 50 WHERE age IS NULL")
        else:
            getattr(self, "do_" + kind)(k)

    def people(self, k):
        """Step k's people as a frame of the members declared single-valued."""
        pids = [k * 100 + i for i in range(BATCH)]
        frame = {"pid": pids, "name": [f"p{p}" for p in pids]}
        if "age" in self.declared:
            frame["age"] = [p % 50 for p in pids]
        if "tag" in self.declared and "tag_many" not in self.declared:
            frame["tag"] = [f"t{p % 4}" for p in pids]
        return pd.DataFrame(frame)

    def do_load(self, k):
        P, frame = self.m._concepts["Person"], self.people(k)
        data = self.m.data(frame)
        load_facts(self.m, [P.new(**{c: getattr(data, c) for c in frame.columns})])

    def do_define(self, k):
        P, frame = self.m._concepts["Person"], self.people(k)
        data = self.m.data(frame)
        self.m.define(P.new(**{c: getattr(data, c) for c in frame.columns}))

    def do_sql(self, k):
        """Rows written by SQL on the model's connection, in a transaction of several statements."""
        frame = self.people(k)
        con = self.m.con
        columns = ", ".join(frame.columns)
        rows = ", ".join("(" + ", ".join(repr(v) if isinstance(v, str) else str(v) for v in row) + ")"
                         for row in frame.itertuples(index=False))
        con.execute("BEGIN")
        con.execute(f"INSERT INTO person ({columns}) SELECT * FROM (VALUES {rows}) v "
                    "WHERE col0 NOT IN (SELECT pid FROM person)")
        con.execute(f"UPDATE person SET name = name || '!' WHERE pid = {k * 100} AND name NOT LIKE '%!'")
        if "tag_many" in self.declared:
            con.execute(f"INSERT INTO rel_person_tag SELECT {k * 100}, 'many{k}' WHERE NOT EXISTS "
                        f"(SELECT 1 FROM rel_person_tag WHERE tag = 'many{k}')")
        con.execute("COMMIT")

    def do_notes(self, k):
        size = ", size" if "note_size" in self.declared else ""
        value = ", i" if size else ""
        self.m.con.execute(f"INSERT INTO note (text{size}) SELECT 'n{k}_' || i{value} FROM range({BATCH}) t(i) "
                           f"WHERE NOT EXISTS (SELECT 1 FROM note WHERE text LIKE 'n{k}\\_%' ESCAPE '\\')")

    def do_in_txn(self, k):
        """A member declared inside the user's transaction, between its rows."""
        con = self.m.con
        con.execute("BEGIN")
        con.execute(f"INSERT INTO note (text) SELECT 't{k}_' || i FROM range({BATCH}) t(i) "
                    f"WHERE NOT EXISTS (SELECT 1 FROM note WHERE text LIKE 't{k}\\_%' ESCAPE '\\')")
        self.declare(f"extra{k}")
        con.execute(f"UPDATE note SET extra{k} = {k} WHERE text LIKE 't{k}\\_%' ESCAPE '\\'")
        con.execute("COMMIT")

    def do_roads(self, k):
        table = self.m.con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name LIKE 'rel_place_road%' "
                                   "ORDER BY table_name DESC").fetchone()[0]
        self.m.con.execute(f"INSERT INTO place (id) SELECT {k} * 10 + 5 WHERE {k} * 10 + 5 NOT IN "
                           "(SELECT id FROM place)")
        self.m.con.execute(f'INSERT OR REPLACE INTO "{table}" SELECT id, {k} * 10 + 5, {k} / 2 FROM place '
                           f"WHERE id < {k} * 10 + 5")

    def do_owners(self, k):
        if "owner_many" in self.declared:
            self.m.con.execute("INSERT OR IGNORE INTO rel_note_owner_person SELECT id, (SELECT max(pid) FROM person) "
                               "FROM note WHERE (SELECT max(pid) FROM person) IS NOT NULL")
        else:
            self.m.con.execute("UPDATE note SET owner_id = (SELECT min(pid) FROM person) WHERE owner_id IS NULL")

    def do_clubs(self, k):
        C = self.m._concepts["Club"]
        data = self.m.data(pd.DataFrame({"code": [k * 10 + i for i in range(BATCH)],
                                         "title": [f"c{k}_{i}" for i in range(BATCH)], "size": [k] * BATCH}))
        self.m.define(C.new(code=data.code, title=data.title, size=data.size))

    def do_badges(self, k):
        self.m.con.execute(f"INSERT INTO badge SELECT {k} * 10 + i, 'b' || i FROM range({BATCH}) t(i) "
                           f"WHERE {k} * 10 + i NOT IN (SELECT code FROM badge)")

    def do_edges(self, k):
        """A chain of places and a link from an earlier chain, then the rules' closure read (which settles it)."""
        con = self.m.con
        nodes = [k * 10 + i for i in range(BATCH)]
        links = [(nodes[i], nodes[i + 1]) for i in range(BATCH - 1)]
        earlier = con.execute("SELECT max(id) FROM place WHERE id < ? AND id % 10 = 0", [nodes[0]]).fetchone()[0]
        if earlier is not None:
            links.append((earlier, nodes[0]))
        con.execute("BEGIN")
        con.execute("INSERT INTO place (id) SELECT * FROM (VALUES " + ", ".join(f"({n})" for n in nodes) + ") "
                    "WHERE col0 NOT IN (SELECT id FROM place)")
        con.execute("INSERT INTO rel_place_link_place SELECT * FROM (VALUES "
                    + ", ".join(f"({s}, {t})" for s, t in links) + ") v WHERE (col0, col1) NOT IN "
                    "(SELECT (source_id, target_id) FROM rel_place_link_place)")
        con.execute("COMMIT")
        self.stage()
        Pl = self.m._concepts["Place"]
        a, b = Pl.ref("a"), Pl.ref("b")
        read = {(int(s), int(t)) for s, t in self.m.where(a.reach(b)).select(a.id, b.id).to_df()
                .itertuples(index=False)}
        assert read == closure(set(con.execute("SELECT * FROM rel_place_link_place").fetchall())), \
            "the rules read no closure of the links"
        self.fans_read()

    def do_unlink(self, k):
        """The link between two chains made first taken away (once, whatever a kill cut), then the closure read:
        the rules' write-back deletes derived rows."""
        con = self.m.con
        con.execute("CREATE TABLE IF NOT EXISTS unlinked (k INTEGER, s BIGINT, t BIGINT)")
        self.stage()
        con.execute("BEGIN")
        if not con.execute("SELECT count(*) FROM unlinked WHERE k = ?", [k]).fetchone()[0]:
            con.execute("INSERT INTO unlinked SELECT ?, source_id, target_id FROM rel_place_link_place WHERE "
                        "source_id // 10 <> target_id // 10 ORDER BY ALL LIMIT 1", [k])
            con.execute("DELETE FROM rel_place_link_place WHERE (source_id, target_id) IN (SELECT (s, t) FROM "
                        "unlinked WHERE k = ?)", [k])
        con.execute("COMMIT")
        self.stage()
        Pl = self.m._concepts["Place"]
        a, b = Pl.ref("a"), Pl.ref("b")
        read = {(int(s), int(t)) for s, t in self.m.where(a.reach(b)).select(a.id, b.id).to_df()
                .itertuples(index=False)}
        assert read == closure(set(con.execute("SELECT * FROM rel_place_link_place").fetchall())), \
            "the rules read no closure of the links"
        self.fans_read()

    def fans_read(self):
        """The aggregate rule's counts, read through the model, are the links' counts."""
        if "fan" not in self.declared:
            return
        con, Pl = self.m.con, self.m._concepts["Place"]
        a = Pl.ref("a")
        read = {int(i): int(f) for i, f in self.m.where(a.fan >= 0).select(a.id, a.fan).to_df()
                .itertuples(index=False)}
        want = dict(con.execute("SELECT source_id, count(*) FROM rel_place_link_place GROUP BY 1").fetchall())
        assert read == want, ("the counts of links read differ from the links", read, want)

    def do_walks(self, k):
        """The places each place reaches along its links, found by a path query and kept in a table of their own
        (once): the pairs are the closure of the links."""
        con, Pl = self.m.con, self.m._concepts["Place"]
        con.execute("CREATE TABLE IF NOT EXISTS walks (k INTEGER, src BIGINT, dst BIGINT, length BIGINT)")
        self.stage()
        result = self.m.rpq(Pl, Pl.link.plus(), selector="ANY_SHORTEST").paths()
        sql = self.m.select(result.src, result.dst, result.length).to_sql()
        con.execute(f"INSERT INTO walks SELECT {k}, * FROM ({sql}) WHERE NOT EXISTS (SELECT 1 FROM walks WHERE "
                    f"k = {k})")
        kept = set(con.execute("SELECT src, dst FROM walks WHERE k = ?", [k]).fetchall())
        assert kept == closure(set(con.execute("SELECT * FROM rel_place_link_place").fetchall())), \
            "the walks kept are no closure of the links"

    def do_budget(self, k):
        self.m.con.execute(f"UPDATE lumo_scalar SET budget = {k}")

    def do_solve(self, k):
        from dovra_duckdb.reasoners.prescriptive import Problem

        Item = self.m._concepts["Item"]
        self.m.con.execute(f"INSERT INTO item (code, category, value) SELECT {k} * 10 + i, 'c' || (i % 2), "
                           f"1 + ({k} * 7 + i * 3) % 11 + i / 100 FROM range({BATCH}) t(i) "
                           f"WHERE {k} * 10 + i NOT IN (SELECT code FROM item)")
        self.stage()
        p = Problem(self.m)
        p.solve_for(Item.qty, lower=0, upper=10)
        p.satisfy(dsum(Item.qty).per(Item.category) <= 6, keyed_by={"category": String})
        p.satisfy(dsum(Item.qty) <= 9)
        p.maximize(dsum(Item.value * Item.qty))
        with contextlib.redirect_stdout(io.StringIO()):
            p.solve()

    def do_components(self, k):
        con, g = self.m.con, self.graph
        nodes = [f"n{k * 10 + i}" for i in range(BATCH)]
        edges = [(f"e{k}_{i}", nodes[i], nodes[i + 1]) for i in range(BATCH - 1)]
        con.execute("BEGIN")
        con.execute("INSERT INTO node SELECT * FROM (VALUES " + ", ".join(f"('{n}')" for n in nodes) + ") "
                    "WHERE col0 NOT IN (SELECT id FROM node)")
        for e, s, d in edges:
            con.execute("INSERT INTO edge SELECT ? WHERE ? NOT IN (SELECT id FROM edge)", [e, e])
            con.execute("INSERT INTO rel_edge_src_node SELECT ?, ? WHERE ? NOT IN (SELECT source_id FROM "
                        "rel_edge_src_node)", [e, s, e])
            con.execute("INSERT INTO rel_edge_dst_node SELECT ?, ? WHERE ? NOT IN (SELECT source_id FROM "
                        "rel_edge_dst_node)", [e, d, e])
        con.execute("COMMIT")
        self.stage()
        frame = g.weakly_connected_component().to_df()
        groups = {}
        for node, label in frame.itertuples(index=False):
            groups.setdefault(label, set()).add(node)
        assert all(len({int(n[1:]) // 10 for n in group}) == 1 for group in groups.values()), groups

    def do_kept_components(self, k):
        """The graph's components written (once) into a table of the user's, through a frame registered on the
        model's connection, in one transaction: each node's component holds the nodes its edges reach."""
        con = self.m.con
        con.execute("CREATE TABLE IF NOT EXISTS components (k INTEGER, node VARCHAR, label VARCHAR)")
        self.stage()
        frame = self.graph.weakly_connected_component().to_df()
        frame = pd.DataFrame({"k": k, "node": frame.iloc[:, 0].astype(str), "label": frame.iloc[:, 1].astype(str)})
        con.register("kept_frame", frame)
        try:
            con.execute("BEGIN")
            con.execute("INSERT INTO components SELECT * FROM kept_frame WHERE NOT EXISTS (SELECT 1 FROM components "
                        "WHERE k = ?)", [k])
            con.execute("COMMIT")
        finally:
            con.unregister("kept_frame")
        kept = con.execute("SELECT node, label FROM components WHERE k = ?", [k]).fetchall()
        groups = {}
        for node, label in kept:
            groups.setdefault(label, set()).add(node)
        edges = con.execute("SELECT s.target_id, d.target_id FROM rel_edge_src_node s JOIN rel_edge_dst_node d "
                            "USING (source_id)").fetchall()
        assert all(any(s in g and d in g for g in groups.values()) for s, d in edges), "components split an edge"

    def do_read(self, k):
        """Reads of people on every road (requirements checked and rules settled before them)."""
        m, P = self.m, self.m._concepts["Person"]
        p = P.ref("p")
        query = m.where(p.pid >= 0).select(p.pid, p.name)
        frame = query.to_df()
        as_dict = query.to_dict()
        rows = m.con.execute(query.to_sql()).fetchall()
        count = m.con.execute("SELECT count(*) FROM person").fetchone()[0]
        assert len(frame) == len(rows) == count, (len(frame), len(rows), count)
        assert len(as_dict) == count, (len(as_dict), count)
        if "double" in self.declared:
            doubled = m.where(p.double >= 0).select(p.pid, p.double).to_df()
            assert len(doubled) == m.con.execute("SELECT count(age) FROM person").fetchone()[0]

    def do_export(self, k):
        P = self.m._concepts["Person"]
        p = P.ref("p")
        sql = self.m.where(p.pid >= 0).select(p.pid, p.name).to_sql()
        target = os.path.join(self.exports, f"people{k}.csv")
        self.m.con.execute(f"COPY ({sql}) TO '{target}' (HEADER)")

    def do_rollback(self, k):
        """Rows written through SQL and a define inside the user's transaction, which is then rolled back: the file
        keeps nothing of them."""
        con, P, frame = self.m.con, self.m._concepts["Person"], self.people(k)
        con.execute("BEGIN")
        con.execute(f"INSERT INTO person (pid, name) SELECT {k} * 100 + 50 + i, 'gone' FROM range({BATCH}) t(i) "
                    f"WHERE {k} * 100 + 50 + i NOT IN (SELECT pid FROM person)")
        con.execute("UPDATE person SET name = 'gone' WHERE pid % 7 = 0")
        data = self.m.data(frame.assign(pid=frame.pid + 60))
        self.m.define(P.new(**{c: getattr(data, c) for c in frame.columns}))
        if "place" in self.declared:
            con.execute("DELETE FROM rel_place_link_place")
        con.execute("ROLLBACK")
        assert not con.execute("SELECT count(*) FROM person WHERE name = 'gone' OR pid % 100 >= 50").fetchone()[0]

    def do_append(self, k):
        """A large load through the connection's appender, once."""
        con = self.m.con
        if not con.execute("SELECT count(*) FROM bulk WHERE id // ? = ?", [BULK, k]).fetchone()[0]:
            ids = [k * BULK + i for i in range(BULK)]
            con.append("bulk", pd.DataFrame({"id": ids, "val": [i / 8 for i in ids]}))

    def do_copy(self, k):
        """A large load from a file through COPY, once."""
        con = self.m.con
        source = os.path.join(self.exports, f"bulk{k}.csv")
        if not os.path.exists(source):
            pd.DataFrame({"id": [k * BULK + i for i in range(BULK)],
                          "val": [(k * BULK + i) / 8 for i in range(BULK)]}).to_csv(source + ".part", index=False)
            os.replace(source + ".part", source)
        self.stage()
        if not con.execute("SELECT count(*) FROM bulk WHERE id // ? = ?", [BULK, k]).fetchone()[0]:
            con.execute(f"COPY bulk (id, val) FROM '{source}' (HEADER)")

    def do_attach(self, k):
        """Rows written to an attached database, then read from it into the model's own file."""
        con = self.m.con
        side = os.path.join(self.exports, "side.duckdb")
        con.execute(f"ATTACH '{side}' AS side")
        try:
            con.execute("CREATE TABLE IF NOT EXISTS side.log (k INTEGER, i INTEGER)")
            con.execute(f"INSERT INTO side.log SELECT {k}, i FROM range({BATCH}) t(i) WHERE NOT EXISTS "
                        f"(SELECT 1 FROM side.log WHERE k = {k})")
            self.stage()
            con.execute(f"INSERT INTO badge SELECT {k} * 10 + i, 'side' || i FROM side.log WHERE k = {k} AND "
                        f"{k} * 10 + i NOT IN (SELECT code FROM badge)")
        finally:
            con.execute("DETACH side")

    def do_index(self, k):
        """An index of the user's own on a concept's table: the model opened again declares the concept's members
        over a table that DuckDB no longer lets anyone alter."""
        self.m.con.execute("CREATE INDEX IF NOT EXISTS badge_by_label ON badge (label)")

    def do_truncate(self, k):
        """The links emptied by TRUNCATE, the closure read, the links written back, the closure read again: the
        rules' derived rows follow a write that names no row."""
        con = self.m.con
        con.execute("CREATE TABLE IF NOT EXISTS truncated (k INTEGER, s BIGINT, t BIGINT)")
        con.execute("BEGIN")
        if not con.execute("SELECT count(*) FROM truncated WHERE k = ?", [k]).fetchone()[0]:
            con.execute("INSERT INTO truncated SELECT ?, * FROM rel_place_link_place", [k])
        con.execute("COMMIT")
        self.stage()
        con.execute("TRUNCATE rel_place_link_place")
        self.stage()
        Pl = self.m._concepts["Place"]
        a, b = Pl.ref("a"), Pl.ref("b")
        assert self.m.where(a.reach(b)).select(a.id, b.id).to_df().empty, "the rules read links that are gone"
        self.stage()
        con.execute("INSERT INTO rel_place_link_place SELECT s, t FROM truncated WHERE k = ? AND (s, t) NOT IN "
                    "(SELECT (source_id, target_id) FROM rel_place_link_place)", [k])
        read = {(int(x), int(y)) for x, y in self.m.where(a.reach(b)).select(a.id, b.id).to_df()
                .itertuples(index=False)}
        assert read == closure(set(con.execute("SELECT * FROM rel_place_link_place").fetchall())), \
            "the rules read no closure of the links written back"
        self.fans_read()

    def do_alter(self, k):
        """Columns of the user's own on a table with a function default (a concept without an identity), changed
        through the model's connection, then through a cursor of it, alone and inside the cursor's transaction."""
        con = self.m.con
        self.folding(con.execute, f"ALTER TABLE note ADD COLUMN IF NOT EXISTS u{k} INTEGER")
        self.stage()
        with con.cursor() as cursor:
            cursor.execute(f"UPDATE note SET u{k} = {k} WHERE u{k} IS NULL")
            self.folding(cursor.execute, f"ALTER TABLE note ALTER COLUMN u{k} SET DEFAULT {k}")
            self.stage()
            cursor.execute("BEGIN")
            cursor.execute(f"ALTER TABLE note ADD COLUMN IF NOT EXISTS v{k} VARCHAR DEFAULT 'v{k}'")
            self.folding(cursor.execute, "COMMIT")
            self.stage()
            cursor.execute(f"UPDATE note SET v{k} = v{k} || '.' WHERE v{k} = 'v{k}'")

    def do_held_alter(self, k):
        """Columns of the user's own added to a table with a function default (a concept without an identity) while
        another connection of the database holds a transaction that read it, so that no commit can checkpoint: through
        the model's connection, then through a cursor of it. What they leave in the log replays in plain DuckDB."""
        con = self.m.con
        other = vars(con)["_con"].cursor()
        try:
            other.execute("BEGIN")
            other.execute("SELECT count(*) FROM note").fetchall()
            con.execute(f"ALTER TABLE note ADD COLUMN IF NOT EXISTS h{k} INTEGER DEFAULT {k}")
            self.stage()
            with con.cursor() as cursor:
                cursor.execute(f"ALTER TABLE note ADD COLUMN IF NOT EXISTS g{k} VARCHAR")
            self.stage()
            con.execute(f"UPDATE note SET g{k} = 'g{k}' WHERE g{k} IS NULL")
        finally:
            other.close()

    def do_second(self, k):
        """A second model of the file in the same process, declared as the program declares it, writes notes (in one
        transaction, and then one more alone) and is closed, while the first stays open and writes after it."""
        second = World(self.path, views=self.views)
        second.open(self.history[:-1])
        try:
            self.stage()
            con = second.m.con
            con.execute("BEGIN")
            con.execute(f"INSERT INTO note (text) SELECT 's{k}_' || i FROM range({BATCH}) t(i) WHERE NOT EXISTS "
                        f"(SELECT 1 FROM note WHERE text LIKE 's{k}\\_%' ESCAPE '\\')")
            con.execute("COMMIT")
            self.stage()
            con.execute(f"INSERT INTO note (text) SELECT 's{k}_last' WHERE NOT EXISTS (SELECT 1 FROM note WHERE "
                        f"text = 's{k}_last')")
        finally:
            second.close()
        self.stage()
        self.m.con.execute(f"INSERT INTO note (text) SELECT 's{k}_first' WHERE NOT EXISTS (SELECT 1 FROM note "
                           f"WHERE text = 's{k}_first')")

    def do_chatter(self, k):
        """Notes written in batches by another thread through a connection of its own, each batch one transaction
        taken again when DuckDB refuses it, while this thread declares a member of Note (its table has a function
        default: the declaration rebuilds it, or alters it when the writer overtakes the rebuild). A batch whose
        commit succeeded is logged: it must be in the file, whole, whatever kill follows (`chatter_whole`). A column
        change that another connection's transaction kept from checkpointing at its commit stays in the log until the
        checkpoint after the writer ends: a kill before it leaves a log only a model folds."""
        import threading

        import duckdb

        raw, failed = vars(self.m.con)["_con"], []

        def writer():
            try:
                with raw.cursor() as cursor:
                    for j in range(CHATTER):
                        while True:
                            try:
                                cursor.execute("BEGIN")
                                cursor.execute(f"INSERT INTO note (text) SELECT 'c{k}_{j}_' || i FROM range({BATCH}) "
                                               f"t(i) WHERE NOT EXISTS (SELECT 1 FROM note WHERE text LIKE "
                                               f"'c{k}\\_{j}\\_%' ESCAPE '\\')")
                                cursor.execute("COMMIT")
                                break
                            except duckdb.TransactionException:
                                with contextlib.suppress(duckdb.Error):
                                    cursor.execute("ROLLBACK")
                        self.note(f"chatter {k} {j}")
            except BaseException as exc:  # the thread's failure is the step's
                failed.append(exc)

        self.note("folding")
        thread = threading.Thread(target=writer)
        thread.start()
        try:
            self.declare(f"extra{k}")
        finally:
            thread.join()
        if failed:
            raise failed[0]
        self.m.con.execute("CHECKPOINT")
        self.note("folded")

    def do_autockpt(self, k):
        """Rows loaded (once) while the checkpoint threshold is low: DuckDB checkpoints by itself as the log grows."""
        con = self.m.con
        con.execute("SET checkpoint_threshold = '16kb'")
        try:
            if not con.execute("SELECT count(*) FROM bulk WHERE id // ? = ?", [BULK, k]).fetchone()[0]:
                con.execute(f"INSERT INTO bulk SELECT {k} * {BULK} + i, i / 4 FROM range({BULK}) t(i)")
            self.stage()
            con.execute(f"UPDATE bulk SET val = val + 1 WHERE id // {BULK} = {k} AND val = (id - {k} * {BULK}) / 4")
        finally:
            con.execute("RESET checkpoint_threshold")

    def folding(self, execute, text):
        """Run ``text``, the commit of a column change, between two marks in the runner's log: DuckDB logs the change
        and its commit's checkpoint folds it into the file; a kill between the two leaves a log that only a model's
        opening folds. Once the second mark is written, nothing of the change may be left in the log."""
        self.note("folding")
        execute(text)
        self.note("folded")

    def do_checkpoint(self, k):
        self.m.con.execute("CHECKPOINT")

    def do_reopen(self, k):
        raise AssertionError("a reopen is the runner's to make")

    def do_drop(self, k):
        raise AssertionError("a model let go and opened again is the runner's to make")


def closure(edges):
    reach = set(edges)
    while True:
        more = {(a, d) for a, b in reach for c, d in edges if b == c} - reach
        if not more:
            return reach
        reach |= more


# -- the picture of a file -------------------------------------------------------------------------------------------

_UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


_NUMBERED = re.compile(r"^(df|constraint)_\d+$")


def numbered(table):
    """Tables a model numbers from its own counter or from the file's (data frames, the solver's constraints): a
    step run again after a kill takes other numbers than the clean run's."""
    return bool(_NUMBERED.match(table))


def internal(table):
    """Tables of the engine's own bookkeeping (compared as names at the end) and numbered tables: left out of the
    picture."""
    return (table.startswith(("magic", "lumo_")) and table != "lumo_scalar") or numbered(table)


def value(v):
    if isinstance(v, float):
        return round(v, 6)
    if isinstance(v, str) and _UUID.match(v):
        return "<uuid>"
    return v


# What rules derive: written when a read settles them, which a model opened after a kill may do at other moments
# than the clean run. The picture leaves their values out; `derived_whole` checks them against their definitions.
DERIVED = {"person": ("double", "label"), "place": ("fan",), "rel_place_reach_place": "*"}


def chattered_out(con, table):
    """The filter that leaves out of the picture the notes another thread writes at its own pace (see
    World.do_chatter), which `chatter_whole` checks."""
    if table != "note" or "text" not in columns_of(con, table):
        return ""
    return " WHERE text IS NULL OR NOT regexp_matches(text, '^c[0-9]+_')"


def chatter_whole(con, committed, all_of=()):
    """Each batch of notes another thread wrote is whole or absent; those whose commit the log records, and every
    batch of the steps ``all_of``, are there."""
    if "note" not in all_tables(con) or "text" not in columns_of(con, "note"):
        assert not committed, ("batches committed to no table", sorted(committed)[:4])
        return
    held = dict(con.execute("SELECT regexp_extract(text, '^c([0-9]+_[0-9]+)_', 1), count(*) FROM note WHERE "
                            "regexp_matches(text, '^c[0-9]+_') GROUP BY 1").fetchall())
    torn = {b: n for b, n in held.items() if n != BATCH}
    assert not torn, ("batches of notes written in part", torn)
    wanted = set(committed) | {f"{k}_{j}" for k in all_of for j in range(CHATTER)}
    lost = wanted - set(held)
    assert not lost, ("batches of notes committed and gone", sorted(lost))


def derived_whole(con):
    """The derived values a file holds agree with their rules: each doubled age is twice the age (or not yet
    derived), each reached place is reached along the links."""
    tables = set(all_tables(con))
    if "person" in tables and "double" in columns_of(con, "person"):
        wrong = con.execute("SELECT count(*) FROM person WHERE double IS NOT NULL AND double <> age * 2").fetchone()
        assert wrong[0] == 0, ("doubled ages that are not twice the age", wrong[0])
    if "person" in tables and "label" in columns_of(con, "person"):
        # A name changed since the computed member was last written may stand until a read writes it again.
        wrong = con.execute("SELECT count(*) FROM person WHERE label IS NOT NULL AND label NOT LIKE 'p%'").fetchone()
        assert wrong[0] == 0, ("labels that are no name", wrong[0])
    if "rel_place_reach_place" in tables:
        links = set(con.execute("SELECT * FROM rel_place_link_place").fetchall())
        reach = set(con.execute("SELECT * FROM rel_place_reach_place").fetchall())
        taken = taken_links(con, tables)
        # Rows of links taken away since the rules last settled may stay until the next read settles them.
        stray = reach - closure(links | taken)
        assert not stray, ("places reached along no links", sorted(stray))
    if "place" in tables and "fan" in columns_of(con, "place"):
        # A count derived before the last links arrived or went may stand until a read settles the rules again.
        links = set(con.execute("SELECT * FROM rel_place_link_place").fetchall())
        taken = taken_links(con, tables)
        wrong = [(p, f) for p, f in con.execute("SELECT id, fan FROM place WHERE fan IS NOT NULL").fetchall()
                 if not 1 <= f <= sum(s == p for s, _ in links | taken)]
        assert not wrong, ("counts of links out that no links give", wrong)


def taken_links(con, tables):
    """The links taken away by the plan's steps (one by one, or all by TRUNCATE): what the rules derived from them
    may stay in the file until a read settles the rules again."""
    taken = set()
    for table in ("unlinked", "truncated"):
        if table in tables:
            taken |= set(con.execute(f"SELECT s, t FROM {table}").fetchall())
    return taken


def columns_of(con, table):
    return [c for (c,) in con.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = ? AND "
                                      "database_name = current_database() ORDER BY column_index", [table]).fetchall()]


def picture(con):
    """What the file holds that a user reads: each table's columns (name, type, nullable) and rows, as a sorted
    list of texts, and the views' names. Identifiers made by uuid() read as one placeholder; derived values are left
    out."""
    out = {}
    tables = [t for (t,) in con.execute("SELECT table_name FROM duckdb_tables() WHERE database_name = "
                                        "current_database() AND NOT internal ORDER BY 1").fetchall()]
    for table in tables:
        if internal(table):
            continue
        columns = con.execute("SELECT column_name, data_type, is_nullable FROM duckdb_columns() WHERE table_name = ? "
                              "AND database_name = current_database() ORDER BY column_index", [table]).fetchall()
        derived = DERIVED.get(table)
        if derived == "*":
            rows = []
        else:
            kept = ", ".join(f'"{c}"' for c in columns_of(con, table) if c not in (derived or ()))
            rows = sorted(repr(tuple(value(v) for v in row)) for row in
                          con.execute(f'SELECT {kept} FROM "{table}"' + chattered_out(con, table)).fetchall())
        out[table] = [repr(columns), rows]
    views = [v for (v,) in con.execute("SELECT view_name FROM duckdb_views() WHERE NOT internal AND database_name = "
                                       "current_database() ORDER BY 1").fetchall()]
    out[" views"] = views
    return out


def all_tables(con):
    """Every table's name but the numbered ones."""
    return sorted(t for (t,) in con.execute("SELECT table_name FROM duckdb_tables() WHERE database_name = "
                                            "current_database()").fetchall() if not numbered(t))


def difference(a, b):
    """A short account of where two pictures differ."""
    lines = []
    for key in sorted(set(a) | set(b)):
        if a.get(key) != b.get(key):
            x, y = a.get(key), b.get(key)
            if x is None or y is None:
                lines.append(f"{key}: only in {'the first' if y is None else 'the second'}")
            elif key == " views":
                lines.append(f"views {x} / {y}")
            elif x[0] != y[0]:
                lines.append(f"{key}: columns {x[0]} / {y[0]}")
            else:
                lines.append(f"{key}: rows {sorted(set(x[1]) - set(y[1]))[:4]} / {sorted(set(y[1]) - set(x[1]))[:4]}")
    return "; ".join(lines)
