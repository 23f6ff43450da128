"""A third random world, of the models users declare: a hierarchy two levels deep with siblings, a concept union as
a relationship's target, a relationship over three concepts, a many-valued property and links that optional
references reach.

Schema (every value member may be missing, names repeat, any concept may be empty):
    Party(pid: Integer)              name: String, patron -> Party (one, optional), tag: String (many),
                                     knows -> Party (many)
    Person extends Party             age: Integer, employer -> Org (one, optional)
    Vip extends Person               tier: Integer
    Org extends Party                size: Integer
    Item(code: String)               price: Float, holder -> Holder (many)
    Holder = concept_union(Person, Org)   (its rows: each person's and each org's key as text, and the concept's name)
    Person sold Item to Party        (many; three concepts)

A subtype declares no identity of its own: its entities share the supertype's keys. Each concept keeps its own
table and its own storage of the members it inherits, so an entity of a subtype is loaded into every table of its
line (a vip is a person and a party, with the same values); the relationships a party has (knows, tag) are loaded
once, as facts of the party, and read through Party.
"""
from dovra_duckdb import Float, Integer, Model, String, concept_union
from dovra_duckdb.loader import load_facts

NAMES = ["ann", "Bob", "", "cy", "bob"]
AGES = [0, 17, 30, 30, 64]
SIZES = [1, 10, 250]
TIERS = [1, 2, 3]
TAGS = ["red", "blue", "Red"]
CODES = ["a_1", "b", "B", "c%"]
PRICES = [0.0, 1.5, 9.75, -2.0]

LINES = {"Party": ["Party"], "Person": ["Party", "Person"], "Vip": ["Party", "Person", "Vip"], "Org": ["Party", "Org"]}
MEMBERS = {"Party": ["pid", "name", "patron"], "Person": ["pid", "name", "patron", "age", "employer"],
           "Vip": ["pid", "name", "patron", "age", "employer", "tier"], "Org": ["pid", "name", "patron", "size"]}


def build_model():
    m = Model()
    P = m.Concept("Party", identify_by={"pid": Integer})
    P.name = m.Property(f"{P} named {String:name}")
    P.patron = m.Property(f"{P} sponsored by {P:patron}")
    P.tag = m.Relationship(f"{P} has tag {String:tag}")
    P.knows = m.Relationship(f"{P} knows {P:known}")
    Pe = m.Concept("Person", extends=[P])
    Pe.age = m.Property(f"{Pe} aged {Integer:age}")
    O = m.Concept("Org", extends=[P])
    O.size = m.Property(f"{O} sized {Integer:size}")
    Pe.employer = m.Property(f"{Pe} works for {O:employer}")
    V = m.Concept("Vip", extends=[Pe])
    V.tier = m.Property(f"{V} at tier {Integer:tier}")
    it = m.Concept("Item", identify_by={"code": String})
    it.price = m.Property(f"{it} priced {Float:price}")
    H = concept_union(Pe, O, name="holder")
    it.holder = m.Relationship(f"{it} held by {H:holder}")
    Pe.sold = m.Relationship(f"{Pe} sold {it} to {P}")
    return m, {"Party": P, "Person": Pe, "Org": O, "Vip": V, "Item": it, "Holder": H}


def _maybe(rng, pool, p_missing=0.15):
    return None if rng.random() < p_missing else rng.choice(pool)


def random_rows(rng):
    """{"Party"/"Person"/"Vip"/"Org": [entity dict] (each entity in every table of its line), "Item": [...],
    "knows": {(pid, pid)}, "tag": {(pid, tag)}, "holder": {(code, pid)}, "sold": {(pid, code, pid)},
    "kind": {pid: its most specific concept}}."""
    n = rng.randint(0, 9) if rng.random() < 0.1 else rng.randint(4, 9)
    pids = list(range(1, n + 1))
    kind = {p: rng.choice(["Party", "Person", "Person", "Vip", "Org", "Org"]) for p in pids}
    orgs = [p for p in pids if kind[p] == "Org"]
    people = [p for p in pids if kind[p] in ("Person", "Vip")]
    ent = {}
    for p in pids:
        e = {"pid": p, "name": _maybe(rng, NAMES), "patron": _maybe(rng, pids, 0.4) if pids else None}
        if kind[p] in ("Person", "Vip"):
            e["age"] = _maybe(rng, AGES)
            e["employer"] = _maybe(rng, orgs, 0.3) if orgs else None
        if kind[p] == "Vip":
            e["tier"] = _maybe(rng, TIERS)
        if kind[p] == "Org":
            e["size"] = _maybe(rng, SIZES)
        ent[p] = e
    rows = {c: [{k: ent[p][k] for k in MEMBERS[c]} for p in pids if c in LINES[kind[p]]] for c in LINES}
    codes = rng.sample(CODES, rng.randint(0, len(CODES)))
    rows["Item"] = [{"code": c, "price": _maybe(rng, PRICES)} for c in codes]
    holders = people + orgs
    rows["knows"] = {(a, b) for a in pids for b in pids if rng.random() < 0.18}
    rows["tag"] = {(p, t) for p in pids for t in TAGS if rng.random() < 0.3}
    rows["holder"] = {(c, h) for c in codes for h in holders if rng.random() < 0.25}
    rows["sold"] = {(a, c, b) for a in people for c in codes for b in pids if rng.random() < 0.08}
    rows["kind"] = kind
    return rows


class World:
    """A fresh model holding `rows`: entities and most links loaded by the loader, some links by `define`."""

    def __init__(self, rows, rng=None):
        self.rows = rows
        self.model, self.concepts = build_model()
        m, C = self.model, self.concepts
        P, O, it = C["Party"], C["Org"], C["Item"]
        facts = []
        for c in ("Party", "Person", "Vip", "Org"):
            for e in rows[c]:
                fields = {k: v for k, v in e.items() if v is not None and k not in ("patron", "employer")}
                if e.get("patron") is not None:
                    fields["patron"] = P.lookup(pid=e["patron"])
                if e.get("employer") is not None:
                    fields["employer"] = O.lookup(pid=e["employer"])
                facts.append(C[c].new(**fields))
        facts += [it.new(**{k: v for k, v in e.items() if v is not None}) for e in rows["Item"]]
        load_facts(m, facts)
        # Links: most by the loader, every third by a rule without a body (a fact of its own).
        links = sorted(rows["knows"])
        load_facts(m, [P.knows(P.lookup(pid=a), P.lookup(pid=b)) for i, (a, b) in enumerate(links) if i % 3])
        for a, b in links[::3]:
            m.define(P.knows(P.lookup(pid=a), P.lookup(pid=b)))
        kind = rows["kind"]
        holder_of = {"Person": "Person", "Vip": "Person", "Org": "Org"}
        held = sorted(rows["holder"])
        load_facts(m, [it.holder(it.lookup(code=c), C[holder_of[kind[h]]].lookup(pid=h)) for i, (c, h) in enumerate(held) if i % 3])
        for c, h in held[::3]:
            m.define(it.holder(it.lookup(code=c), C[holder_of[kind[h]]].lookup(pid=h)))
        con = m.con
        for p, t in sorted(rows["tag"]):
            con.execute("INSERT INTO rel_party_tag (source_id, tag) VALUES (?, ?)", [p, t])
        for a, c, b in sorted(rows["sold"]):
            con.execute("INSERT INTO rel_person_sold_party (source_id, field_1, target_id) VALUES (?, ?, ?)", [a, c, b])

    def close(self):
        try:
            self.model.con.close()
        except Exception:
            pass
