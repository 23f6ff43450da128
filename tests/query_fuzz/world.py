"""The fuzzer's worlds: one fixed model and small random rows.

Companies, people who work for a company (a foreign-key property), know each other (a bridge between two people)
and carry tags (a value bridge); orders placed by people; order lines with a composite key over an adopted table.
Rows hold missing values, repeated names and sometimes empty tables, so that presence, negation and grouping are
exercised where they differ.
"""
import contextlib
import datetime
import io
import random

import dovra_duckdb as dd

NAMES = ["Ann", "Bob", "Cy", "ann"]
CNAMES = ["Acme", "Bolt", "Core"]
TAGS = ["vip", "early", "late"]
NAN = float("nan")
# Order amounts: a world holds NaN (a value, not a missing one) now and then.
AMOUNTS = [5.0, 10.0, 20.0, 20.0]
PLACED = [datetime.datetime(2024, 1, 1, 9, 30), datetime.datetime(2024, 1, 1, 9, 30),
          datetime.datetime(2024, 3, 15, 0, 0), datetime.datetime(2025, 7, 4, 23, 59, 59)]


class World:
    """A model with the fixed schema, refilled with new rows for each seed."""

    def __init__(self):
        with contextlib.redirect_stdout(io.StringIO()):
            m = dd.Model()
        self.model = m
        C = m.Concept("Company", identify_by={"cid": dd.Integer})
        C.name = m.Property(f"{C} has {dd.String:name}")
        P = m.Concept("Person", identify_by={"pid": dd.Integer})
        P.name = m.Property(f"{P} has {dd.String:name}")
        P.age = m.Property(f"{P} has {dd.Integer:age}")
        P.qty = m.Property(f"{P} has {dd.Integer:qty}")
        P.employer = m.Property(f"{P} works for {C:employer}")
        P.knows = m.Relationship(f"{P} knows {P}")
        P.tags = m.Relationship(f"{P} is tagged {dd.String:tag}")
        P.active = m.Relationship(f"{P} is active")
        E = m.Concept("Employee", extends=[P])
        E.level = m.Property(f"{E} has {dd.Integer:level}")
        O = m.Concept("Order", identify_by={"oid": dd.Integer})
        O.buyer = m.Property(f"{O} placed by {P:buyer}")
        O.amount = m.Property(f"{O} has {dd.Float:amount}")
        O.placed = m.Property(f"{O} placed at {dd.DateTime:placed}")
        # DuckDB enforces the line's order key, so lumo may read an order that a query needs only by key from the
        # line itself, without joining the order.
        m.con.execute('CREATE TABLE line (okey BIGINT REFERENCES "order" (oid), lnum INTEGER, lqty INTEGER, '
                      'PRIMARY KEY (okey, lnum))')
        L = m.Concept("Line", table_name="line", identify_by={"okey": dd.Integer, "lnum": dd.Integer})
        L.lqty = m.Property(f"{L} has {dd.Integer:lqty}", column_name="lqty")
        L.order = m.Property(f"{L} belongs to {O:order}", column_name="okey")
        # Two graphs whose node keys overlap: node 1 of one is not node 1 of the other.
        PN = m.Concept("PNode", identify_by={"id": dd.Integer})
        CN = m.Concept("CNode", identify_by={"id": dd.Integer})
        PN.follows = m.Relationship(f"{PN} follows {PN}")
        CN.owns = m.Relationship(f"{CN} owns {CN}")
        self.concepts = {"Company": C, "Person": P, "Order": O, "Line": L, "Employee": E, "PNode": PN, "CNode": CN}
        self.tables = self._storage()
        self.rows = None

    def _storage(self):
        """Table and column names of each member's storage, read from the database the model wrote."""
        con = self.model.con

        def cols(table):
            return [r[1] for r in con.execute(f'PRAGMA table_info("{table}")').fetchall()]

        names = [r[0] for r in con.execute("SELECT table_name FROM information_schema.tables").fetchall()]
        knows = next(n for n in names if n.startswith("rel_person_") and "knows" in n)
        tags = next(n for n in names if n.startswith("rel_person_") and "tag" in n)
        return {"company": cols("company"), "person": cols("person"), "order": cols("order"), "line": cols("line"),
                "employee": cols("employee"),
                "knows": (knows, cols(knows)), "tags": (tags, cols(tags)),
                "follows": next(n for n in names if n.startswith("rel_pnode_") and "follows" in n),
                "owns": next(n for n in names if n.startswith("rel_cnode_") and "owns" in n)}

    def load(self, rows):
        """Replace every table's rows by `rows` (the dictionary that `random_rows` makes)."""
        con = self.model.con
        knows_table, knows_cols = self.tables["knows"]
        tags_table, tags_cols = self.tables["tags"]
        for table in (knows_table, tags_table, "line", "order", "employee", "person", "company",
                      self.tables["follows"], self.tables["owns"], "pnode", "cnode"):
            con.execute(f'DELETE FROM "{table}"')

        def insert(table, columns, values):
            if values:
                marks = ", ".join("?" for _ in columns)
                names = ", ".join(f'"{c}"' for c in columns)
                con.executemany(f'INSERT INTO "{table}" ({names}) VALUES ({marks})', values)

        insert("company", ["cid", "name"], [(c["cid"], c["name"]) for c in rows["company"]])
        fk = next(c for c in self.tables["person"] if c.startswith("employer"))
        insert("person", ["pid", "name", "age", "qty", fk, "active"],
               [(p["pid"], p["name"], p["age"], p["qty"], p["employer"], p.get("active", False))
                for p in rows["person"]])
        insert("employee", ["pid", "name", "age", "level"],
               [(e["pid"], e["name"], e["age"], e["level"]) for e in rows.get("employee", [])])
        buyer = next(c for c in self.tables["order"] if c.startswith("buyer"))
        insert("order", ["oid", buyer, "amount", "placed"],
               [(o["oid"], o["buyer"], o["amount"], o.get("placed")) for o in rows["order"]])
        insert("line", ["okey", "lnum", "lqty"], [(ln["okey"], ln["lnum"], ln["lqty"]) for ln in rows["line"]])
        insert(knows_table, knows_cols[:2], rows["knows"])
        insert(tags_table, tags_cols[:2], rows["tags"])
        insert("pnode", ["id"], [(k,) for k in rows.get("pnode", [])])
        insert("cnode", ["id"], [(k,) for k in rows.get("cnode", [])])
        insert(self.tables["follows"], ["source_id", "target_id"], rows.get("follows", []))
        insert(self.tables["owns"], ["source_id", "target_id"], rows.get("owns", []))
        self.rows = rows


def random_rows(rng: random.Random):
    """Small random rows: a table may be empty, values may be missing, names repeat."""
    def maybe(value, p_missing=0.25):
        return None if rng.random() < p_missing else value

    def size(hi):
        return 0 if rng.random() < 0.08 else rng.randint(1, hi)

    # Several companies share a name in about half of the worlds.
    cnames = CNAMES if rng.random() < 0.5 else CNAMES[:1]
    companies = [{"cid": i, "name": maybe(rng.choice(cnames), 0.15)} for i in range(1, size(3) + 1)]
    cids = [c["cid"] for c in companies]
    people = [{"pid": i, "name": maybe(rng.choice(NAMES), 0.15), "age": maybe(rng.choice([20, 30, 30, 40, 50])),
               "qty": maybe(rng.choice([0, 0, 1, 5])), "employer": maybe(rng.choice(cids)) if cids else None,
               "active": rng.random() < 0.5}
              for i in range(1, size(5) + 1)]
    # The subtype's rows sit in a table of their own.
    employees = [{"pid": 10 + i, "name": maybe(rng.choice(NAMES), 0.15), "age": maybe(rng.choice([20, 30, 40])),
                  "level": maybe(rng.choice([1, 2, 2, 3]))} for i in range(1, size(3) + 1)]
    pids = [p["pid"] for p in people]
    amounts = AMOUNTS + [NAN, NAN] if rng.random() < 0.3 else AMOUNTS
    orders = [{"oid": i, "buyer": maybe(rng.choice(pids), 0.15) if pids else None,
               "amount": maybe(rng.choice(amounts), 0.2), "placed": maybe(rng.choice(PLACED), 0.2)}
              for i in range(1, size(5) + 1)]
    lines = []
    for o in orders:
        for n in range(1, rng.randint(0, 2) + 1):
            lines.append({"okey": o["oid"], "lnum": n, "lqty": maybe(rng.choice([1, 2, 3]), 0.2)})
    knows = sorted({(rng.choice(pids), rng.choice(pids)) for _ in range(rng.randint(0, 6))}) if pids else []
    tags = sorted({(rng.choice(pids), rng.choice(TAGS)) for _ in range(rng.randint(0, 6))}) if pids else []
    pnodes = sorted(rng.sample(range(1, 6), rng.randint(0, 4)))
    cnodes = sorted(rng.sample(range(1, 6), rng.randint(0, 4)))

    def edges(keys):
        return sorted({(rng.choice(keys), rng.choice(keys)) for _ in range(rng.randint(0, 6))}) if keys else []

    return {"company": companies, "person": people, "order": orders, "line": lines, "knows": knows, "tags": tags,
            "employee": employees, "pnode": pnodes, "cnode": cnodes, "follows": edges(pnodes),
            "owns": edges(cnodes)}


def issue_rows():
    """The hand-made world of the reported faults."""
    return {
        "company": [{"cid": 1, "name": "Acme"}, {"cid": 2, "name": "Bolt"}],
        "person": [{"pid": 1, "name": "Ann", "age": 40, "qty": 0, "employer": 1, "active": True},
                   {"pid": 2, "name": "Ann", "age": 30, "qty": 5, "employer": 1, "active": False},
                   {"pid": 3, "name": "Bob", "age": None, "qty": None, "employer": None, "active": False}],
        "employee": [{"pid": 11, "name": "Ann", "age": 30, "level": 2}, {"pid": 12, "name": "Di", "age": None,
                                                                         "level": None}],
        "order": [{"oid": 1, "buyer": 1, "amount": 10.0, "placed": PLACED[0]},
                  {"oid": 2, "buyer": 1, "amount": 20.0, "placed": None},
                  {"oid": 3, "buyer": 2, "amount": 5.0, "placed": PLACED[2]}],
        "line": [{"okey": 1, "lnum": 1, "lqty": 2}, {"okey": 1, "lnum": 2, "lqty": None}],
        "knows": [(1, 2), (2, 1)],
        "tags": [(1, "vip"), (1, "early"), (2, "vip")],
        "pnode": [1, 2], "cnode": [1, 3], "follows": [(1, 2)], "owns": [(1, 3)],
    }
