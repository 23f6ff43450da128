"""A random shop (`--world=shop`): the model a new user declares after reading the guide. Customers place orders
of line items for products, which sit in a hierarchy of categories; some customers are VIPs.

Schema (every value member may be missing unless said, names and cities repeat, any concept may be empty):
    Category(code: String)       label: String, parent -> Category (one, optional; a forest two or three deep)
    Product(sku: String)         title: String, brand: String, category -> Category (one, optional)
    Customer(cid: Integer)       name: String, city: String, tier: Integer, signup: Date, email: String
    Vip extends Customer         level: Integer
    Order(oid: Integer)          customer -> Customer (one, optional), odate: Date (always), status: String,
                                 total: Float
    Line(lid: Integer)           order -> Order (one, always), product -> Product (one, optional), qty: Integer
                                 (always), price: Float (always), discount: Float

A link may name an entity that is not there (an order of a customer never loaded): navigating through it reaches
nothing, reading it as a value gives the key it stores.
"""
import datetime

from dovra_duckdb import Date, Float, Integer, Model, String
from dovra_duckdb.loader import load_facts

from .world3 import _maybe

NAMES = ["Ann", "bob", "Bob", "", "Cy"]
CITIES = ["Oslo", "oslo", "Rome", "Lima"]
TIERS = [1, 2, 3]
SIGNUPS = [datetime.date(2023, 1, 31), datetime.date(2023, 12, 31), datetime.date(2024, 2, 29),
           datetime.date(2024, 6, 1)]
EMAILS = ["a@x.io", "b@y.org", "Cy@x.io"]
LEVELS = [1, 2, 5]
STATUSES = ["paid", "open", "Paid", "void"]
ODATES = [datetime.date(2023, 12, 31), datetime.date(2024, 1, 1), datetime.date(2024, 1, 31),
          datetime.date(2024, 3, 15), datetime.date(2024, 12, 1)]
TOTALS = [0.0, 12.5, 99.0, 250.25]
QTYS = [1, 2, 2, 5, 10]
PRICES = [0.5, 2.0, 9.99, 30.0]
DISCOUNTS = [0.0, 0.1, 0.25]
SKUS = ["p1", "p2", "P3", "p_4", "p5"]
TITLES = ["Pen", "pencil", "Desk", "Lamp", ""]
BRANDS = ["Acme", "acme", "Zed"]
CATS = ["root", "office", "paper", "light", "misc"]
LABELS = ["Office", "Paper", "office", "Light"]

KIND = {"code": "str", "label": "str", "sku": "str", "title": "str", "brand": "str", "cid": "int", "name": "str",
        "city": "str", "tier": "int", "signup": "date", "email": "str", "level": "int", "oid": "int", "odate": "date",
        "status": "str", "total": "float", "lid": "int", "qty": "int", "price": "float", "discount": "float"}


def build_model():
    m = Model()
    Cat = m.Concept("Category", identify_by={"code": String})
    Cat.label = m.Property(f"{Cat} labelled {String:label}")
    Cat.parent = m.Property(f"{Cat} sits under {Cat:parent}")
    P = m.Concept("Product", identify_by={"sku": String})
    P.title = m.Property(f"{P} titled {String:title}")
    P.brand = m.Property(f"{P} made by {String:brand}")
    P.category = m.Property(f"{P} filed in {Cat:category}")
    C = m.Concept("Customer", identify_by={"cid": Integer})
    C.name = m.Property(f"{C} has {String:name}")
    C.city = m.Property(f"{C} lives in {String:city}")
    C.tier = m.Property(f"{C} at tier {Integer:tier}")
    C.signup = m.Property(f"{C} signed up on {Date:signup}")
    C.email = m.Property(f"{C} reached at {String:email}")
    V = m.Concept("Vip", extends=[C])
    V.level = m.Property(f"{V} at level {Integer:level}")
    O = m.Concept("Order", identify_by={"oid": Integer})
    O.customer = m.Property(f"{O} placed by {C:customer}")
    O.odate = m.Property(f"{O} placed on {Date:odate}")
    O.status = m.Property(f"{O} has status {String:status}")
    O.total = m.Property(f"{O} totals {Float:total}")
    L = m.Concept("Line", identify_by={"lid": Integer})
    L.order = m.Property(f"{L} belongs to {O:order}")
    L.product = m.Property(f"{L} is for {P:product}")
    L.qty = m.Property(f"{L} has quantity {Integer:qty}")
    L.price = m.Property(f"{L} costs {Float:price}")
    L.discount = m.Property(f"{L} has discount {Float:discount}")
    return m, {"Category": Cat, "Product": P, "Customer": C, "Vip": V, "Order": O, "Line": L}


def random_rows(rng):
    """{"Category": [..], "Product": [..], "Customer": [..] (VIPs among them), "Vip": [..] (the same entities with
    their level), "Order": [..], "Line": [..]}: dicts of each entity's members, a link as the key it stores."""
    codes = rng.sample(CATS, rng.randint(0, len(CATS)))
    cats = []
    for i, c in enumerate(codes):
        # a parent among the categories before it (a forest), now and then one never loaded
        parent = rng.choice(codes[:i]) if i and rng.random() < 0.7 else ("gone" if rng.random() < 0.1 else None)
        cats.append({"code": c, "label": _maybe(rng, LABELS), "parent": parent})
    skus = rng.sample(SKUS, rng.randint(1, len(SKUS)))
    products = [{"sku": s, "title": _maybe(rng, TITLES), "brand": _maybe(rng, BRANDS, 0.35),
                 "category": _maybe(rng, codes, 0.2) if codes else None} for s in skus]
    n = rng.randint(0, 7)
    customers, vips = [], []
    for cid in range(1, n + 1):
        e = {"cid": cid, "name": _maybe(rng, NAMES), "city": _maybe(rng, CITIES), "tier": _maybe(rng, TIERS),
             "signup": _maybe(rng, SIGNUPS), "email": _maybe(rng, EMAILS, 0.5)}
        customers.append(e)
        if rng.random() < 0.3:
            vips.append(dict(e, level=_maybe(rng, LEVELS)))
    cids = list(range(1, n + 2))  # (n + 1 is a customer never loaded)
    orders = [{"oid": 100 + i, "customer": _maybe(rng, cids, 0.15), "odate": rng.choice(ODATES),
               "status": _maybe(rng, STATUSES), "total": _maybe(rng, TOTALS, 0.3)} for i in range(rng.randint(0, 7))]
    lines = []
    for i, o in enumerate(rng.choice(orders) for _ in range(rng.randint(0, 12)) if orders):
        lines.append({"lid": i + 1, "order": o["oid"], "product": _maybe(rng, skus, 0.1), "qty": rng.choice(QTYS),
                      "price": rng.choice(PRICES), "discount": _maybe(rng, DISCOUNTS, 0.4)})
    return {"Category": cats, "Product": products, "Customer": customers, "Vip": vips, "Order": orders,
            "Line": lines}


class World:
    """A fresh model holding `rows`: entities by the loader, links of every third order by a rule without a body,
    lines by plain SQL."""

    def __init__(self, rows):
        self.rows = rows
        self.model, self.concepts = build_model()
        m, C = self.model, self.concepts
        con = m.con
        # Categories by SQL, so that a parent may name a category never loaded.
        for e in rows["Category"]:
            con.execute("INSERT INTO category (code, label, parent_id) VALUES (?, ?, ?)",
                        [e["code"], e["label"], e["parent"]])
        facts = []
        for e in rows["Product"]:
            fields = {k: v for k, v in e.items() if v is not None and k != "category"}
            if e["category"] is not None:
                fields["category"] = C["Category"].lookup(code=e["category"])
            facts.append(C["Product"].new(**fields))
        facts += [C["Customer"].new(**{k: v for k, v in e.items() if v is not None}) for e in rows["Customer"]]
        facts += [C["Vip"].new(**{k: v for k, v in e.items() if v is not None}) for e in rows["Vip"]]
        load_facts(m, facts)
        for i, e in enumerate(rows["Order"]):
            if i % 3 == 2:
                m.define(C["Order"].new(**{k: v for k, v in e.items() if v is not None and k != "customer"}))
                con.execute('UPDATE "order" SET customer_id = ? WHERE oid = ?', [e["customer"], e["oid"]])
            else:
                con.execute('INSERT INTO "order" (oid, customer_id, odate, status, total) VALUES (?, ?, ?, ?, ?)',
                            [e["oid"], e["customer"], e["odate"], e["status"], e["total"]])
        for e in rows["Line"]:
            con.execute("INSERT INTO line (lid, order_id, product_id, qty, price, discount) VALUES (?, ?, ?, ?, ?, ?)",
                        [e["lid"], e["order"], e["product"], e["qty"], e["price"], e["discount"]])

    def close(self):
        try:
            self.model.con.close()
        except Exception:
            pass
