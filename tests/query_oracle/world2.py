"""A second random world, of the shapes users declare beside plain integer keys: cities keyed by a code, sites keyed
by two columns, staff with a subtype, a relationship with two value fields, one between three concepts, a property
and a relationship derived by rules and a concept defined from a query.

Schema (every value member may be missing, names repeat, any concept may be empty):
    City(code: String)            cname: String, pop: Integer, gdp: Decimal(38, 0)
    Site(region: String, num: Integer)   label: String, area: Float, city -> City (one, optional)
    Staff(sid)                    sname: String, level: Integer, home -> City (one, optional),
                                  site -> Site (one, optional)
    Manager extends Staff         bonus: Integer (its own member). It declares no identity of its own, so its
                                  entities share the staff's keys: each manager is a member of staff (the same sid,
                                  the same inherited members), held in the manager's own table as well, and reads
                                  the members and relationships Staff declares
    Staff visited Site on day: Date for hours: Integer   (many; the day is part of the row's key, hours may be missing)
    Staff shipped City to Site                            (many; three concepts)
Derived by rules:
    Staff.senior: Boolean         true where level >= 3 (missing elsewhere)
    Staff peer -> Staff (many)    two staff of one home city (never the same one)
    Busy(bsid, bsite)             a concept defined from a query: the staff who visited a site for at least 4 hours,
                                  with the site's label, one entity per such visit
"""
import datetime

import decimal

from dovra_duckdb import Boolean, Date, Decimal, Float, Integer, Model, String

CODES = ["osl", "rom", "li_m", "Osl"]  # an underscore, which the key text of a composite id escapes
CNAMES = ["Oslo", "Rome", "oslo", ""]
REGIONS = ["n", "s_x", "e"]
LABELS = ["A", "b", "B", ""]
AREAS = [0.0, 1.5, -2.25, 10.0]
SNAMES = ["ann", "Bob", "cy", "", "bob"]
LEVELS = [0, 1, 3, 3, 5]
POPS = [0, 10, 25, -3]
# Whole decimals wider than a float64 holds (up to 18 digits, so that a product of two and a sum of those still fit
# DECIMAL(38, 0)), beside narrower ones.
GDPS = [decimal.Decimal(x) for x in ("999999999999999999", "-123456789012345678", "1234567890123456",
                                     "100000000000000000", "7", "-15")]
BONUSES = [0, 5, 5, 20]
DAYS = [datetime.date(2024, 1, 31), datetime.date(2024, 2, 29), datetime.date(2023, 12, 1)]
HOURS = [1, 2, 4, 8]
MEMBER_VALUES = {"cname": CNAMES, "pop": POPS, "gdp": GDPS, "label": LABELS, "area": AREAS, "sname": SNAMES,
                 "level": LEVELS, "bonus": BONUSES, "region": REGIONS, "code": CODES}

VALUE_MEMBERS = {
    "City": {"code": "str", "cname": "str", "pop": "int", "gdp": "decimal"},
    "Site": {"region": "str", "num": "int", "label": "str", "area": "float"},
    "Staff": {"sid": "int", "sname": "str", "level": "int", "senior": "bool"},
    "Manager": {"sid": "int", "sname": "str", "level": "int", "bonus": "int"},
    "Busy": {"bsid": "int", "bsite": "str"},
}
LINKS = {("Site", "city"): "City", ("Staff", "home"): "City", ("Staff", "site"): "Site",
         ("Manager", "home"): "City", ("Manager", "site"): "Site"}
MULTI_LINKS = {("Staff", "peer"): "Staff"}
# How an entity of each concept is told apart (the value of a variable over it).
KEY = {"City": "code", "Site": "_key", "Staff": "sid", "Manager": "sid", "Busy": "_key"}
# Variables over values that a relationship's value fields bind: name -> kind.
VALUE_VARIABLES = {"Day": "date", "Hours": "int"}


def site_key(region, num):
    """The text a site's composite identity is stored as: each part escaped, joined by an underscore."""
    def esc(x):
        return str(x).replace("\\", "\\\\").replace("_", "\\_")
    return esc(region) + "_" + esc(num)


def build_model():
    m = Model()
    C = m.Concept("City", identify_by={"code": String})
    T = m.Concept("Site", identify_by={"region": String, "num": Integer})
    S = m.Concept("Staff", identify_by={"sid": Integer})
    M = m.Concept("Manager", extends=[S])
    C.cname = m.Property(f"{C} named {String:cname}")
    C.pop = m.Property(f"{C} has {Integer:pop}")
    C.gdp = m.Property(f"{C} produces {Decimal(38, 0):gdp}")
    T.label = m.Property(f"{T} labelled {String:label}")
    T.area = m.Property(f"{T} has {Float:area}")
    T.city = m.Property(f"{T} lies in {C:city}")
    S.sname = m.Property(f"{S} called {String:sname}")
    S.level = m.Property(f"{S} at {Integer:level}")
    S.home = m.Property(f"{S} lives in {C:home}")
    S.site = m.Property(f"{S} works at {T:site}")
    M.bonus = m.Property(f"{M} earns {Integer:bonus}")
    S.visit = m.Relationship(f"{S} visited {T} on {Date:day} for {Integer:hours}")
    S.ship = m.Relationship(f"{S} shipped {C} to {T}")
    S.senior = m.Property(f"{S} is senior {Boolean:senior}")
    S.peer = m.Relationship(f"{S} is a peer of {S:peer}")
    return m, {"City": C, "Site": T, "Staff": S, "Manager": M}


def define_derived(m, cs):
    """The rules: a derived property, a derived relationship, and a concept defined from a query."""
    S = cs["Staff"]
    m.where(S.level >= 3).define(S.senior(True))
    a, b = S.ref(), S.ref()
    m.where(a.home == b.home, a.sid != b.sid).define(a.peer(b))
    B = m.Concept("Busy")
    t, d, h = cs["Site"].ref(), Date.ref(), Integer.ref()
    m.define(B, m.where(S.visit(t, d, h), h >= 4).select(S.sid.alias("bsid"), t.label.alias("bsite")))
    cs["Busy"] = B


def _maybe(rng, pool, p_missing=0.12):
    return None if rng.random() < p_missing else rng.choice(pool)


def random_rows(rng):
    """{concept: [entity dict]}, plus 'visit' (set of (sid, site key, day, hours)) and 'ship' (set of (sid, city code,
    site key)). The derived members are computed by the evaluator."""
    sparse = rng.random() < 0.1

    def count(lo, hi):
        if sparse:
            return 0 if rng.random() < 0.3 else rng.randint(1, 3)
        return rng.randint(lo, hi)

    codes = rng.sample(CODES, min(len(CODES), count(2, 4)))
    cities = [{"code": c, "cname": _maybe(rng, CNAMES), "pop": _maybe(rng, POPS), "gdp": _maybe(rng, GDPS)}
              for c in codes]
    pairs = sorted({(rng.choice(REGIONS), rng.randint(1, 3)) for _ in range(count(2, 6))})
    sites = [{"_key": site_key(r, n), "region": r, "num": n, "label": _maybe(rng, LABELS), "area": _maybe(rng, AREAS),
              "city": _maybe(rng, codes + ["zz"]) if codes else None} for r, n in pairs]
    skeys = [s["_key"] for s in sites]

    def staff_row(i):
        return {"sid": i, "sname": _maybe(rng, SNAMES, 0.08), "level": _maybe(rng, LEVELS),
                "home": _maybe(rng, codes) if codes else None, "site": _maybe(rng, skeys) if skeys else None}
    staff = [staff_row(i) for i in range(1, count(5, 14) + 1)]
    # Some members of staff are managers as well: the same entity, in both tables.
    managers = []
    for s in rng.sample(staff, min(len(staff), count(1, 4))):
        row = dict(s)
        row["bonus"] = _maybe(rng, BONUSES)
        managers.append(row)
    managers.sort(key=lambda x: x["sid"])
    sids = [s["sid"] for s in staff]
    visit, ship = set(), set()
    for s in sids:
        for _ in range(rng.choice([0, 1, 1, 2, 3])):
            if skeys:
                key = (s, rng.choice(skeys), rng.choice(DAYS))
                if not any(v[:3] == key for v in visit):  # one row per staff, site and day
                    visit.add(key + (_maybe(rng, HOURS),))
        for _ in range(rng.choice([0, 0, 1, 2])):
            if skeys and codes:
                ship.add((s, rng.choice(codes), rng.choice(skeys)))
    return {"City": cities, "Site": sites, "Staff": staff, "Manager": managers, "visit": visit, "ship": ship}


def derive(rows):
    """The members the rules derive, added to `rows`: senior on each member of staff, 'peer' pairs and the rows of
    Busy (a concept defined from a query holds the query's rows, one per visit: equal rows are two entities)."""
    for s in rows["Staff"]:
        s["senior"] = True if s["level"] is not None and s["level"] >= 3 else None
    rows["peer"] = {(a["sid"], b["sid"]) for a in rows["Staff"] for b in rows["Staff"]
                    if a["home"] is not None and a["home"] == b["home"] and a["sid"] != b["sid"]}
    label = {t["_key"]: t["label"] for t in rows["Site"]}
    busy = sorted(((s, label[t]) for s, t, _, h in rows["visit"] if h is not None and h >= 4), key=repr)
    rows["Busy"] = [{"_key": i, "bsid": s, "bsite": lb} for i, (s, lb) in enumerate(busy)]
    return rows


class World:
    """A fresh model holding `rows`, its derived members defined by rules."""

    def __init__(self, rows):
        self.rows = derive(rows)
        self.model, self.concepts = build_model()
        con = self.model.con
        for c in rows["City"]:
            con.execute("INSERT INTO city (code, cname, pop, gdp) VALUES (?, ?, ?, ?)",
                        [c["code"], c["cname"], c["pop"], c.get("gdp")])
        for t in rows["Site"]:
            con.execute("INSERT INTO site (region, num, label, area, city_id) VALUES (?, ?, ?, ?, ?)",
                        [t["region"], t["num"], t["label"], t["area"], t["city"]])
        for s in rows["Staff"]:
            con.execute("INSERT INTO staff (sid, sname, level, home_id, site_id) VALUES (?, ?, ?, ?, ?)",
                        [s["sid"], s["sname"], s["level"], s["home"], s["site"]])
        for s in rows["Manager"]:
            con.execute("INSERT INTO manager (sid, sname, level, home_id, site_id, bonus) VALUES (?, ?, ?, ?, ?, ?)",
                        [s["sid"], s["sname"], s["level"], s["home"], s["site"], s["bonus"]])
        for row in sorted(rows["visit"], key=repr):
            con.execute("INSERT INTO rel_staff_visit_site (source_id, target_id, day, hours) VALUES (?, ?, ?, ?)",
                        list(row))
        for s, c, t in sorted(rows["ship"]):
            con.execute("INSERT INTO rel_staff_ship_site (source_id, field_1, target_id) VALUES (?, ?, ?)", [s, c, t])
        define_derived(self.model, self.concepts)

    def close(self):
        try:
            self.model.con.close()
        except Exception:
            pass
