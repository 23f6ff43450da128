"""A small random world: a model of people, departments and orders, its rows in plain Python, and the same rows
written to the model's tables.

Schema (every value member may be missing, names repeat, any concept may be empty):
    Person(pid)  name: String, age: Integer, score: Float, active: Boolean, born: Date, dept -> Dept (one, optional),
                 friend -> Person (many), tag: String (many)
    Dept(did)    title: String, budget: Integer, head -> Person (one, optional)
    Ord(oid)     qty: Integer, price: Decimal(10, 2), amount: Decimal(38, 10), buyer -> Person (one, optional)
    Person reviewed Ord with stars: Integer (many; a relationship of two concepts and a value, stars may be missing)
"""
import datetime
import decimal

from dovra_duckdb import Boolean, Date, Decimal, Float, Integer, Model, String

NAMES = ["ann", "Bob", "cy", "", "Dee", "bob", "Zoë", "Łukasz"]
CITIES = ["Oslo", "Rome", "oslo", "Lima"]
TITLES = ["Ops", "Dev", "ops", ""]
TAGS = ["x", "y", "z"]
SCORES = [0.0, 1.5, -2.25, 3.125, 10.0, 0.1]
PRICES = [decimal.Decimal(x) for x in ("1.50", "0.10", "-2.25", "10.00", "3.33")]
# Decimals wider than a float64 holds: 16 to 19 significant digits (negatives among them), beside values of 15 digits
# and fewer, whole ones and the smallest step of the scale. Small enough that a product of two and a sum of a
# world's rows still fit the DECIMAL(38, ...) that DuckDB answers them with.
AMOUNTS = [decimal.Decimal(x) for x in ("123456789.1234567891", "-98765432.0000000001", "1234567.890123456",
                                        "12345.6789012345", "0.0000000001", "-1.5000000000", "100000000", "7")]
BORN = [datetime.date(1990, 1, 31), datetime.date(2000, 2, 29), datetime.date(1985, 12, 1), datetime.date(2024, 6, 15),
        datetime.date(1999, 12, 31)]
AGES = [0, 17, 25, 25, 40, 61]
BUDGETS = [0, 3, 5, 8, 8, -1, 3000000000]
QTYS = [0, 1, 2, 2, 7]
STARS = [1, 3, 3, 5]
# The values each member is drawn from (a filter that compares a member with a constant mostly names one of them).
MEMBER_VALUES = {"name": NAMES, "age": AGES, "score": SCORES, "born": BORN, "title": TITLES, "budget": BUDGETS,
                 "qty": QTYS, "price": PRICES, "amount": AMOUNTS}

# The concept each variable name ranges over; members per concept and their kinds.
CONCEPT_OF = {"Person": "Person", "Dept": "Dept", "Ord": "Ord"}
VALUE_MEMBERS = {
    "Person": {"name": "str", "age": "int", "score": "float", "active": "bool", "born": "date"},
    "Dept": {"title": "str", "budget": "int"},
    "Ord": {"qty": "int", "price": "decimal", "amount": "decimal"},
}
# Single-valued members that point at another concept: (owner, member) -> target.
LINKS = {("Person", "dept"): "Dept", ("Ord", "buyer"): "Person", ("Dept", "head"): "Person"}
# Many-valued members that point at another concept: (owner, member) -> target.
MULTI_LINKS = {("Person", "friend"): "Person"}
KEY = {"Person": "pid", "Dept": "did", "Ord": "oid"}
# Variables over values that a relationship's value field binds: name -> kind.
VALUE_VARIABLES = {"Stars": "int", "IntVar": "int", "StrVar": "str"}


def build_model():
    m = Model()
    P = m.Concept("Person", identify_by={"pid": Integer})
    D = m.Concept("Dept", identify_by={"did": Integer})
    O = m.Concept("Ord", identify_by={"oid": Integer})
    P.name = m.Property(f"{P} has {String:name}")
    P.age = m.Property(f"{P} has {Integer:age}")
    P.score = m.Property(f"{P} has {Float:score}")
    P.active = m.Property(f"{P} is active {Boolean:active}")
    P.born = m.Property(f"{P} born on {Date:born}")
    P.dept = m.Property(f"{P} works in {D:dept}")
    P.friend = m.Relationship(f"{P} knows {P:friend}")
    P.tag = m.Relationship(f"{P} has tag {String:tag}")
    D.title = m.Property(f"{D} has {String:title}")
    D.budget = m.Property(f"{D} has {Integer:budget}")
    D.head = m.Property(f"{D} led by {P:head}")
    O.qty = m.Property(f"{O} has {Integer:qty}")
    O.price = m.Property(f"{O} costs {Decimal(10, 2):price}")
    O.amount = m.Property(f"{O} amounts to {Decimal(38, 10):amount}")
    O.buyer = m.Property(f"{O} bought by {P:buyer}")
    P.review = m.Relationship(f"{P} reviewed {O} with {Integer:stars}")
    return m, {"Person": P, "Dept": D, "Ord": O}


def _maybe(rng, pool, p_missing=0.12):
    return None if rng.random() < p_missing else rng.choice(pool)


# A link that names no entity of its target (a row loaded before its target, or left after it went).
DANGLING = 99


def _link(rng, keys, p_missing=0.12, p_dangling=0.05):
    """A link as loaded data has it: mostly an existing entity, some missing, a few naming no entity at all."""
    x = rng.random()
    if x < p_missing or not keys:
        return None
    if x < p_missing + p_dangling:
        return DANGLING
    return rng.choice(keys)


def random_rows(rng):
    """{concept: [entity dict]}, plus 'friend' (set of (pid, pid)), 'tag' (set of (pid, tag)) and 'review' (set of
    (pid, oid, stars)).

    Worlds are mostly dense, as users' data is: every concept holds rows, links mostly reach an existing entity,
    values repeat (numbers tie) and a minority are missing; now and then a world is small or a concept empty, so
    the answers over no rows are asked too."""
    sparse = rng.random() < 0.1
    # Now and then most values are missing (a column loaded half empty): filters, defaults and aggregates then meet
    # missing values on most rows.
    missing = 0.55 if rng.random() < 0.12 else 0.12

    def _maybe(rng, pool, p_missing=0.12):
        return None if rng.random() < max(p_missing, missing) else rng.choice(pool)

    def count(lo, hi):
        if sparse:
            return 0 if rng.random() < 0.3 else rng.randint(1, 3)
        return rng.randint(lo, hi)

    depts = [{"did": i, "title": _maybe(rng, TITLES), "budget": _maybe(rng, BUDGETS)}
             for i in range(1, count(3, 6) + 1)]
    dids = [d["did"] for d in depts]
    people = []
    for i in range(1, count(8, 22) + 1):
        people.append({
            "pid": i, "name": _maybe(rng, NAMES, 0.08), "age": _maybe(rng, AGES),
            "score": _maybe(rng, SCORES), "active": _maybe(rng, [True, False, True]), "born": _maybe(rng, BORN),
            "dept": _link(rng, dids, missing),
        })
    pids = [p["pid"] for p in people]
    for d in depts:
        d["head"] = _link(rng, pids, max(0.2, missing))
    orders = [{"oid": i, "qty": _maybe(rng, QTYS), "price": _maybe(rng, PRICES), "amount": _maybe(rng, AMOUNTS),
               "buyer": _link(rng, pids)}
              for i in range(1, count(6, 24) + 1)]
    # Many-valued members: most people have a few friends and tags, some none; a few friends name no one.
    friend, tag = set(), set()
    for p in pids:
        for _ in range(rng.choice([0, 1, 1, 2, 2, 3])):
            friend.add((p, DANGLING if rng.random() < 0.04 else rng.choice(pids)))
        for _ in range(rng.choice([0, 1, 1, 2, 3])):
            tag.add((p, rng.choice(TAGS)))
    # Reviews: a person reviews a few orders (each once), some without stars.
    review = set()
    oids = [o["oid"] for o in orders]
    for p in pids:
        for oid in (rng.sample(oids, min(len(oids), rng.choice([0, 0, 1, 2, 3]))) if oids else []):
            review.add((p, oid, _maybe(rng, STARS)))
    return {"Person": people, "Dept": depts, "Ord": orders, "friend": friend, "tag": tag, "review": review}


class World:
    """A fresh model holding `rows`."""

    def __init__(self, rows):
        self.rows = rows
        self.model, self.concepts = build_model()
        con = self.model.con
        for d in rows["Dept"]:
            con.execute("INSERT INTO dept (did, title, budget, head_id) VALUES (?, ?, ?, ?)",
                        [d["did"], d["title"], d["budget"], d.get("head")])
        for p in rows["Person"]:
            con.execute("INSERT INTO person (pid, name, age, score, active, born, dept_id) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?)",
                        [p["pid"], p["name"], p["age"], p["score"], p["active"], p["born"], p["dept"]])
        for o in rows["Ord"]:
            con.execute("INSERT INTO ord (oid, qty, price, amount, buyer_id) VALUES (?, ?, ?, ?, ?)",
                        [o["oid"], o["qty"], o["price"], o["amount"], o["buyer"]])
        for a, b in sorted(rows["friend"]):
            con.execute("INSERT INTO rel_person_friend_person (source_id, target_id) VALUES (?, ?)", [a, b])
        for a, t in sorted(rows["tag"]):
            con.execute("INSERT INTO rel_person_tag (source_id, tag) VALUES (?, ?)", [a, t])
        for a, o, stars in sorted(rows.get("review", ()), key=repr):
            con.execute("INSERT INTO rel_person_review_ord (source_id, target_id, stars) VALUES (?, ?, ?)", [a, o, stars])

    def close(self):
        try:
            self.model.con.close()
        except Exception:
            pass
