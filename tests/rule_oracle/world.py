"""A small random world for rule programs: nodes with a value, three relations between nodes (one weighted), items
owned by nodes, and the members that rules derive. The facts live in plain Python and in the model's tables; writes
go to both.

Schema (every value may be missing, any concept may be empty):
    Node(id)   val: Integer, edge -> Node (many), likes -> Node (many), wedge -> Node with w: Float (many, one
               weight per pair)
    Item(iid)  qty: Integer, owner -> Node (one, optional)
Derived members (written only by rules):
    Node: reach, two, odd, even, oneway, mix, tri, hop (-> Node, many); seen: Integer (many); dbl, insum, indeg,
    total, score, fan, deep, nseen, grade, hops, topv, roll: Integer; far, busy, big, hub, rich, near, lone, blind,
    rtown, above: Boolean; dist, prob, wide, mean: Float
    Twin(tid)  origin: Integer (entities made by a rule)
    Slot(room: String, day: Date)  a key of two columns, text and date; size: Integer, follows -> Slot (many);
               Node.books -> Slot (many); derived: later, gap -> Slot, Node.sees -> Slot (many), nlater, wk, span:
               Integer, tag: String; Node.first: Integer (of the slots a node books)
    Node gives Item to Node (a relationship over three concepts, many); derived: passes (the same shape), npass:
               Integer
    City(code: String)  a key of text; pop: Integer; Node.home -> City (one, optional); derived: ties -> City (many),
               crowd: Integer, calm: Boolean, wealth: Integer (of its residents' derived values); Node.rtown:
               Boolean (from its city's wealth)
    Boss extends Node  no identity of its own: a boss is a node (the same id, in both tables, the node's val copied);
               perk: Integer (its own); derived: star: Boolean, Node.lead -> Node (many) from bosses, and bosses
               made by a rule from nodes ("promote"); Node.crown: Boolean, derived through bosses and through nodes
    Node on day (Integer) goes to Node with w (Float): trip, a relationship with fields (one weight per day and pair,
               which may be missing); derived: ride (the same shape)
"""
import copy
import datetime

from dovra_duckdb import Boolean, Date, Float, Integer, Model, String

VALS = [None, -2, 0, 1, 3, 3, 5, 8]
WEIGHTS = [0.0, 0.25, 0.5, 1.0]
QTYS = [None, 0, 1, 4, 7]
BASE_RELS = ("edge", "likes")
DERIVED_RELS = ("reach", "two", "odd", "even", "oneway", "mix", "tri", "hop", "vrel", "lead")
# Derived relations whose ends are slots (keys of two columns): later and gap between slots, sees from a node.
SLOT_RELS = ("later", "gap", "sees")
SLOT_PROPS = ("nlater", "tag", "wk", "span")
# A derived property of many values per node (stored in a bridge of its own), read as (node, value) pairs.
MULTI_PROPS = ("seen",)
# Derived relations over three concepts (node, item, node), read as triples, and with fields (node, node, day,
# weight), read as rows of four.
GIFT_RELS = ("passes",)
TRIP_RELS = ("ride",)
# Derived members of cities (a key of text) and of bosses (a subtype of Node).
CITY_RELS = ("ties",)
CITY_PROPS = ("crowd", "calm", "wealth")
BOSS_PROPS = ("star",)
CODES = ["osl", "o'k", "li_m", "Osl"]  # a quote and an underscore in a key of text, two codes differing in case
ROOMS = ["a", "o'k", "x_y"]  # a quote and an underscore, which the key text of a slot escapes
DERIVED_PROPS = {"dbl": Integer, "insum": Integer, "indeg": Integer, "total": Integer, "big": Boolean,
                 "hub": Boolean, "rich": Boolean, "near": Boolean, "dist": Float, "prob": Float, "wide": Float,
                 "score": Integer, "fan": Integer, "deep": Integer, "lone": Boolean, "blind": Boolean,
                 "nseen": Integer, "npass": Integer, "first": Integer, "grade": Integer, "hops": Integer,
                 "far": Boolean, "busy": Boolean, "topv": Integer, "rtown": Boolean, "roll": Integer,
                 "mean": Float, "above": Boolean, "crown": Boolean}


def build_model():
    m = Model()
    N = m.Concept("Node", identify_by={"id": Integer})
    N.val = m.Property(f"{N} has {Integer:val}")
    # Declared before the relationships of nodes, which a boss then reads as the node's (a subtype declared after a
    # relationship keeps a bridge of its own).
    B = m.Concept("Boss", extends=[N])
    N.edge = m.Relationship(f"{N} links to {N:dst}")
    N.likes = m.Relationship(f"{N} likes {N:dst}")
    N.wedge = m.Relationship(f"{N} leads to {N:dst} with {Float:w}")
    I = m.Concept("Item", identify_by={"iid": Integer})
    I.qty = m.Property(f"{I} has {Integer:qty}")
    I.owner = m.Property(f"{I} owned by {N:owner}")
    N.gives = m.Relationship(f"{N} gives {I} to {N}")
    N.passes = m.Relationship(f"{N} passes {I} on to {N}")
    N.trip = m.Relationship(f"{N} on {Integer:day} goes to {N:dst} with {Float:w}")
    N.ride = m.Relationship(f"{N} on {Integer:day} rides to {N:dst} with {Float:w}")
    N.reach = m.Relationship(f"{N} reaches {N:dst}")
    N.two = m.Relationship(f"{N} is two from {N:dst}")
    N.odd = m.Relationship(f"{N} is odd from {N:dst}")
    N.even = m.Relationship(f"{N} is even from {N:dst}")
    N.oneway = m.Relationship(f"{N} is one way to {N:dst}")
    N.mix = m.Relationship(f"{N} mixes with {N:dst}")
    N.tri = m.Relationship(f"{N} is three from {N:dst}")
    N.hop = m.Relationship(f"{N} hops to {N:dst}")
    N.seen = m.Relationship(f"{N} has seen {Integer:seen}")
    N.vrel = m.Relationship(f"{N} picks {N:dst}")
    N.lead = m.Relationship(f"{N} leads {N:dst}")
    for name, typ in DERIVED_PROPS.items():
        setattr(N, name, m.Property(f"{N} has {typ:{name}}"))
    T = m.Concept("Twin", identify_by={"tid": Integer})
    T.origin = m.Property(f"{T} has {Integer:origin}")
    S = m.Concept("Slot", identify_by={"room": String, "day": Date})
    S.size = m.Property(f"{S} has {Integer:size}")
    S.follows = m.Relationship(f"{S} is followed by {S:dst}")
    S.later = m.Relationship(f"{S} comes before {S:dst}")
    S.gap = m.Relationship(f"{S} leaves a gap before {S:dst}")
    S.nlater = m.Property(f"{S} has {Integer:nlater}")
    S.tag = m.Property(f"{S} has {String:tag}")
    S.wk = m.Property(f"{S} has {Integer:wk}")
    S.span = m.Property(f"{S} has {Integer:span}")
    N.books = m.Relationship(f"{N} books {S:slot}")
    N.sees = m.Relationship(f"{N} sees {S:slot}")
    C = m.Concept("City", identify_by={"code": String})
    C.pop = m.Property(f"{C} has {Integer:pop}")
    N.home = m.Property(f"{N} lives in {C:home}")
    C.ties = m.Relationship(f"{C} is tied to {C:dst}")
    C.crowd = m.Property(f"{C} has {Integer:crowd}")
    C.calm = m.Property(f"{C} is calm {Boolean:calm}")
    C.wealth = m.Property(f"{C} has {Integer:wealth}")
    B.perk = m.Property(f"{B} has {Integer:perk}")
    B.star = m.Property(f"{B} is a star {Boolean:star}")
    return m, {"Node": N, "Item": I, "Twin": T, "Slot": S, "City": C, "Boss": B}


def slot_key(s):
    """The text key a slot's relations store: its room and day, each escaped, joined by an underscore."""
    def esc(x):
        return str(x).replace("\\", "\\\\").replace("_", "\\_")
    return esc(s[0]) + "_" + esc(s[1].isoformat())


def day(k):
    return datetime.date(2024, 1, k)


def random_rows(rng):
    """{"Node": [{id, val}], "Item": [{iid, qty, owner}], "edge"/"likes": set of (id, id), "wedge": {(id, id): w}}."""
    big = rng.random() < 0.15  # a larger world, where the engine keeps its graphs between evaluations
    n = 0 if rng.random() < 0.05 else (rng.randint(20, 40) if big else rng.randint(1, 7))
    nodes = [{"id": i, "val": rng.choice(VALS)} for i in range(1, n + 1)]
    ids = [x["id"] for x in nodes]

    def pairs(k):
        return {(rng.choice(ids), rng.choice(ids)) for _ in range(k)} if ids else set()

    edge = pairs(rng.randint(0, 2 * n))
    likes = pairs(rng.randint(0, n))
    wedge = {p: rng.choice(WEIGHTS) for p in pairs(rng.randint(0, 2 * n))}
    items = [{"iid": j, "qty": rng.choice(QTYS), "owner": rng.choice(ids) if ids and rng.random() < 0.8 else None}
             for j in range(1, rng.randint(0, 5) + 1)]
    slots = sorted({(rng.choice(ROOMS), day(rng.randint(1, 4))) for _ in range(rng.randint(0, 7))})
    slot_rows = [{"room": r, "day": d, "size": rng.choice(VALS)} for r, d in slots]
    follows = {(rng.choice(slots), rng.choice(slots)) for _ in range(rng.randint(0, 2 * len(slots)))} if slots else set()
    books = {(rng.choice(ids), rng.choice(slots)) for _ in range(rng.randint(0, n))} if slots and ids else set()
    iids = [it["iid"] for it in items]
    gives = {(rng.choice(ids), rng.choice(iids), rng.choice(ids)) for _ in range(rng.randint(0, 2 * n))} \
        if ids and iids else set()
    trip = {(rng.choice(ids), rng.choice(ids), rng.randint(1, 3)): rng.choice(WEIGHTS + [None])
            for _ in range(rng.randint(0, 2 * n))} if ids else {}
    codes = rng.sample(CODES, rng.randint(0, len(CODES)))
    cities = [{"code": c, "pop": rng.choice(VALS)} for c in codes]
    for x in nodes:
        x["home"] = rng.choice(codes) if codes and rng.random() < 0.8 else None
    bosses = sorted({rng.choice(ids) for _ in range(rng.randint(0, 3))}) if ids else []
    boss_rows = [{"id": b, "perk": rng.choice(VALS)} for b in bosses]
    return {"City": cities, "Boss": boss_rows, "Node": nodes, "Item": items, "edge": edge, "likes": likes,
            "wedge": wedge, "Slot": slot_rows, "follows": follows, "books": books, "gives": gives, "trip": trip}


def copy_rows(rows):
    return copy.deepcopy(rows)


class World:
    """A fresh model holding `rows`."""

    def __init__(self, rows):
        self.rows = copy_rows(rows)
        self.model, self.concepts = build_model()
        con = self.model.con
        for x in rows.get("City", []):
            con.execute("INSERT INTO city (code, pop) VALUES (?, ?)", [x["code"], x["pop"]])
        for x in rows["Node"]:
            con.execute("INSERT INTO node (id, val, home_id) VALUES (?, ?, ?)", [x["id"], x["val"], x.get("home")])
        val = {x["id"]: x["val"] for x in rows["Node"]}
        for x in rows.get("Boss", []):  # a boss is a node as well: its row repeats the node's value
            con.execute("INSERT INTO boss (id, val, perk) VALUES (?, ?, ?)", [x["id"], val.get(x["id"]), x["perk"]])
        for it in rows["Item"]:
            con.execute("INSERT INTO item (iid, qty, owner_id) VALUES (?, ?, ?)", [it["iid"], it["qty"], it["owner"]])
        for rel in BASE_RELS:
            for a, b in sorted(rows[rel]):
                con.execute(f"INSERT INTO rel_node_{rel}_node (source_id, target_id) VALUES (?, ?)", [a, b])
        for (a, b), w in sorted(rows["wedge"].items()):
            con.execute("INSERT INTO rel_node_wedge_node (source_id, target_id, w) VALUES (?, ?, ?)", [a, b, w])
        for x in rows["Slot"]:
            con.execute("INSERT INTO slot (room, day, size) VALUES (?, ?, ?)", [x["room"], x["day"], x["size"]])
        for a, b in sorted(rows["follows"]):
            con.execute("INSERT INTO rel_slot_follows_slot (source_id, target_id) VALUES (?, ?)",
                        [slot_key(a), slot_key(b)])
        for a, i, b in sorted(rows.get("gives", ())):
            con.execute("INSERT INTO rel_node_gives_node (source_id, field_1, target_id) VALUES (?, ?, ?)",
                        [a, str(i), b])
        for (a, b, d), w in sorted(rows.get("trip", {}).items()):
            con.execute("INSERT INTO rel_node_trip_node (source_id, target_id, day, w) VALUES (?, ?, ?, ?)",
                        [a, b, d, w])
        for a, b in sorted(rows["books"]):
            con.execute("INSERT INTO rel_node_books_slot (source_id, target_id) VALUES (?, ?)", [a, slot_key(b)])

    def close(self):
        try:
            self.model.con.close()
        except Exception:
            pass
