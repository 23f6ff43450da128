"""Random questions over a world of typed keys and a deeper hierarchy (`--world=hier`): identities of several
fields, one of them a date, a key that is an exact decimal, a hierarchy three levels deep with a diamond and
entities that belong to two sibling subtypes at once, a relationship whose value fields are a decimal and a date,
and members derived by rules over keys of several fields. Each case is built through the public API and carries
the answer a reader of the language expects, computed here in plain Python from the world's rows.

Schema (every value member may be missing, labels repeat, any concept may be empty):
    Owner(num: Decimal(8, 2))             oname: String, joined: DateTime
    Asset(code: String, since: Date)      label: String, worth: Decimal(10, 2), owner -> Owner (one, optional),
                                          dbl: Decimal(12, 2) (computed by a rule without a body: twice the worth)
    Vehicle extends Asset                 wheels: Integer, big: Boolean (derived: true where wheels >= 6)
    Building extends Asset                floors: Integer
    Car extends Vehicle                   doors: Integer
    Houseboat extends Vehicle, Building   (a diamond: its entities are vehicles, buildings and assets)
    Owner holds Asset at share: Decimal(5, 2) from day: Date     (many; the share is part of the row)
    Asset twin -> Asset (many, derived)   two assets of one present label, never the same one
    Lease(asset: Asset, start: DateTime)  rent: Decimal(6, 2)   (identified by an entity of several key fields and
                                          a timestamp)
    Owner lends Vehicle to Owner          (many; three entity roles, the middle one of a subtype keyed by two fields)
    Owner signed -> Lease (one, optional) loaded by naming the lease by its key, its asset by its own

An entity is held in the table of every concept of its lines, with the same values; an asset may be a vehicle and
a building at once without being a houseboat, or a car and a building.

The reading:
- A variable ranges over the entities of its concept. Two variables of concepts that share entities (a vehicle
  and a building, a car and a houseboat) name the same entity when every key field is equal.
- A subtype reads the members its supertypes declare as its own; a diamond's members come from both lines.
- Navigation through a link needs the entity it reaches; a link read as a value is the key it stores.
- An aggregate per(k) groups by k; missing keys form one group. count(X) counts distinct entities; sum, min and
  max pass missing values over and are missing over none; sum keeps the kind of its argument (a decimal stays
  exact), min and max of a date are dates.
- A relationship's row binds its value fields to the variables given for them; a role given a variable of a
  subtype keeps the rows whose entity is of it.
- A derived Boolean is true where its rule holds and missing elsewhere; not_(b) is three-valued.
"""
import collections
import datetime
import decimal

import dovra_duckdb as dv
from dovra_duckdb import Boolean, Date, DateTime, Decimal, Integer, Model, String
from dovra_duckdb import aggregates as A
from dovra_duckdb.loader import load_facts

from .gen3 import Case, _api_cmp, _cmp, run_family, summary
from .gen_nested import check

D = decimal.Decimal
CODES = ["a_1", "b", "B", "c\\"]
SINCE = [datetime.date(2020, 1, 31), datetime.date(2020, 2, 29), datetime.date(1999, 12, 31)]
LABELS = ["x", "y", "X", ""]
WORTHS = [D("0.00"), D("1.50"), D("-2.25"), D("99999999.99"), D("1.5")]
NUMS = [D("1.50"), D("20.00"), D("-0.01"), D("7.25")]
ONAMES = ["ann", "Bob", ""]
JOINED = [datetime.datetime(2024, 1, 1, 12, 30), datetime.datetime(2024, 1, 1),
          datetime.datetime(1999, 12, 31, 23, 59, 59)]
WHEELS = [0, 2, 4, 6, 8]
FLOORS = [1, 3, 3]
DOORS = [2, 5]
SHARES = [D("0.50"), D("1.00"), D("0.25"), D("0.5")]
RENTS = [D("10.50"), D("3.00"), D("0.01")]
DAYS = [datetime.date(2024, 2, 29), datetime.date(2023, 1, 1), datetime.date(2024, 3, 1)]

ASSET_CONCEPTS = ["Asset", "Vehicle", "Building", "Car", "Houseboat"]
# The concepts an asset of each shape belongs to.
SHAPE_LINES = {
    "asset": ["Asset"], "vehicle": ["Asset", "Vehicle"], "building": ["Asset", "Building"],
    "car": ["Asset", "Vehicle", "Car"], "both": ["Asset", "Vehicle", "Building"],
    "houseboat": ["Asset", "Vehicle", "Building", "Houseboat"], "car-building": ["Asset", "Vehicle", "Car", "Building"],
}
# (dbl is computed by a rule, never loaded)
OWN = {"Asset": ["label", "worth", "dbl"], "Vehicle": ["wheels"], "Building": ["floors"], "Car": ["doors"],
       "Houseboat": []}
ANCESTORS = {"Asset": ["Asset"], "Vehicle": ["Asset", "Vehicle"], "Building": ["Asset", "Building"],
             "Car": ["Asset", "Vehicle", "Car"], "Houseboat": ["Asset", "Vehicle", "Building", "Houseboat"]}
KIND = {"code": "str", "since": "date", "label": "str", "worth": "decimal", "wheels": "int", "floors": "int",
        "doors": "int", "dbl": "decimal", "num": "decimal", "oname": "str", "joined": "date", "big": "bool",
        "share": "decimal", "day": "date"}
CONSTS = {"code": CODES, "since": SINCE, "label": LABELS, "worth": WORTHS, "wheels": WHEELS, "floors": FLOORS,
          "doors": DOORS, "dbl": [D("0.00"), D("3.00"), D("-4.50")], "num": NUMS, "oname": ONAMES, "joined": JOINED,
          "share": SHARES, "day": DAYS}


def value_members(c):
    return [x for a in ANCESTORS[c] for x in OWN[a]]


def build_model():
    m = Model()
    Ow = m.Concept("Owner", identify_by={"num": Decimal(8, 2)})
    Ow.oname = m.Property(f"{Ow} named {String:oname}")
    Ow.joined = m.Property(f"{Ow} joined at {DateTime:joined}")
    As = m.Concept("Asset", identify_by={"code": String, "since": Date})
    As.label = m.Property(f"{As} labelled {String:label}")
    As.worth = m.Property(f"{As} worth {Decimal(10, 2):worth}")
    As.owner = m.Property(f"{As} owned by {Ow:owner}")
    As.dbl = m.Property(f"{As} doubled {Decimal(12, 2):dbl}")
    V = m.Concept("Vehicle", extends=[As])
    V.wheels = m.Property(f"{V} rolls on {Integer:wheels}")
    V.big = m.Property(f"{V} is big {Boolean:big}")
    B = m.Concept("Building", extends=[As])
    B.floors = m.Property(f"{B} stands {Integer:floors}")
    Car = m.Concept("Car", extends=[V])
    Car.doors = m.Property(f"{Car} opens {Integer:doors}")
    HB = m.Concept("Houseboat", extends=[V, B])
    Ow.holds = m.Relationship(f"{Ow} holds {As} at {Decimal(5, 2):share} from {Date:day}")
    As.twin = m.Relationship(f"{As} is a twin of {As:twin}")
    Le = m.Concept("Lease", identify_by={"asset": As, "start": DateTime})
    Le.rent = m.Property(f"{Le} costs {Decimal(6, 2):rent}")
    Ow.signed = m.Property(f"{Ow} signed {Le:signed}")
    Ow.lends = m.Relationship(f"{Ow} lends {V} to {Ow:borrower}")
    return m, {"Owner": Ow, "Asset": As, "Vehicle": V, "Building": B, "Car": Car, "Houseboat": HB, "Lease": Le}


def _maybe(rng, pool, p_missing=0.15):
    return None if rng.random() < p_missing else rng.choice(pool)


def random_rows(rng):
    """{"Owner": [..], concept: [entity dict] for each concept of the assets (an entity in every table of its
    lines), "holds": {(num, (code, since), share, day)}}, the derived members added."""
    nums = rng.sample(NUMS, rng.randint(0, len(NUMS)))
    owners = [{"num": n, "oname": _maybe(rng, ONAMES), "joined": _maybe(rng, JOINED, 0.3)} for n in nums]
    keys = sorted({(rng.choice(CODES), rng.choice(SINCE)) for _ in range(rng.randint(0, 8))})
    rows = {"Owner": owners, **{c: [] for c in ASSET_CONCEPTS}}
    for code, since in keys:
        shape = rng.choice(list(SHAPE_LINES))
        lines = SHAPE_LINES[shape]
        e = {"code": code, "since": since, "label": _maybe(rng, LABELS), "worth": _maybe(rng, WORTHS),
             "owner": _maybe(rng, nums, 0.3) if nums else None}
        e["dbl"] = e["worth"] * 2 if e["worth"] is not None else None
        if "Vehicle" in lines:
            e["wheels"] = _maybe(rng, WHEELS)
            e["big"] = True if e["wheels"] is not None and e["wheels"] >= 6 else None
        if "Building" in lines:
            e["floors"] = _maybe(rng, FLOORS)
        if "Car" in lines:
            e["doors"] = _maybe(rng, DOORS)
        for c in lines:
            rows[c].append(e)
    holds = set()
    for n in nums:
        for k in keys:
            if rng.random() < 0.3:
                holds.add((n, k, rng.choice(SHARES), _maybe(rng, DAYS, 0.2)))
    rows["holds"] = holds
    vehicles = [key(e) for e in rows["Vehicle"]]
    rows["lends"] = {(a, v, b) for a in nums for v in vehicles for b in nums if rng.random() < 0.12}
    leases = sorted({(rng.choice(keys), rng.choice(JOINED)) for _ in range(rng.randint(0, 5))} if keys else set())
    rows["Lease"] = [{"asset": k, "start": t, "rent": _maybe(rng, RENTS)} for k, t in leases]
    for o in owners:
        o["signed"] = _maybe(rng, leases, 0.4) if leases else None
    assets = rows["Asset"]
    rows["twin"] = {((a["code"], a["since"]), (b["code"], b["since"])) for a in assets for b in assets
                    if a["label"] is not None and a["label"] == b["label"] and a is not b}
    return rows


def asset_text(k):
    """An asset's identity as text: each key field as text, a backslash doubled and an underscore escaped, joined by
    an underscore."""
    def esc(x):
        return str(x).replace("\\", "\\\\").replace("_", "\\_")
    return esc(k[0]) + "_" + esc(k[1])


def key(e):
    return (e["code"], e["since"])


class World:
    """A fresh model holding `rows`: entities by the loader, the holdings by the loader and by `define`, the derived
    members by rules."""

    def __init__(self, rows):
        self.rows = rows
        self.model, self.concepts = build_model()
        m, C = self.model, self.concepts
        Ow, As = C["Owner"], C["Asset"]
        facts = [Ow.new(**{k: v for k, v in o.items() if v is not None and k != "signed"}) for o in rows["Owner"]]
        for c in ASSET_CONCEPTS:
            for e in rows[c]:
                fields = {k: e[k] for k in ["code", "since"] + value_members(c) if e.get(k) is not None and k != "dbl"}
                if e["owner"] is not None:
                    fields["owner"] = Ow.lookup(num=e["owner"])
                facts.append(C[c].new(**fields))
        load_facts(m, facts)
        holds = sorted(rows["holds"], key=repr)
        load_facts(m, [Ow.holds(Ow.lookup(num=n), As.lookup(code=k[0], since=k[1]), s, d)
                       for i, (n, k, s, d) in enumerate(holds) if i % 3])
        for n, k, s, d in holds[::3]:
            m.define(Ow.holds(Ow.lookup(num=n), As.lookup(code=k[0], since=k[1]), s, d))
        Le = C["Lease"]
        facts = [Le.new(**{"asset": As.lookup(code=e["asset"][0], since=e["asset"][1]), "start": e["start"],
                           **({"rent": e["rent"]} if e["rent"] is not None else {})}) for e in rows["Lease"]]
        load_facts(m, facts)
        # An owner's lease named by its key, whose asset is named by its own: by the loader, and every third by a
        # rule without a body.
        signed = [(o["num"], Le.lookup(asset=As.lookup(code=o["signed"][0][0], since=o["signed"][0][1]),
                                       start=o["signed"][1])) for o in rows["Owner"] if o["signed"]]
        load_facts(m, [Ow.lookup(num=n).signed(lease) for i, (n, lease) in enumerate(signed) if i % 3])
        for n, lease in signed[::3]:
            m.define(Ow.lookup(num=n).signed(lease))
        V = C["Vehicle"]
        lends = sorted(rows["lends"], key=repr)
        load_facts(m, [Ow.lends(Ow.lookup(num=a), V.lookup(code=v[0], since=v[1]), Ow.lookup(num=b))
                       for i, (a, v, b) in enumerate(lends) if i % 2])
        for a, v, b in lends[::2]:
            m.define(Ow.lends(Ow.lookup(num=a), V.lookup(code=v[0], since=v[1]), Ow.lookup(num=b)))
        m.where(V.wheels >= 6).define(V.big(True))
        m.define(As.dbl(As.worth * 2))
        a, b = As.ref(), As.ref()
        m.where(a.label == b.label, a != b).define(a.twin(b))

    def close(self):
        try:
            self.model.con.close()
        except Exception:
            pass


class GenHier:
    def __init__(self, rng, rows):
        self.rng = rng
        self.rows = rows
        self.ent = {c: {key(e): e for e in rows[c]} for c in ASSET_CONCEPTS}
        self.owners = {o["num"]: o for o in rows["Owner"]}

    def case(self, shape=None):
        """A case gen_nested's check runs: `ordered` None (a bag) or (k, n), the first n columns the sort keys."""
        shape = shape or self.rng.choice(SHAPES)
        case = getattr(self, shape)()
        case.ordered, case.joined, case.stored = getattr(case, "ordered", None), set(), True
        return case

    def _filter(self, c):
        r = self.rng
        member = r.choice(["code", "since"] + value_members(c))
        return member, r.choice(["=", "!=", "<", ">", ">="]), r.choice(CONSTS[member])

    # ---- shapes --------------------------------------------------------------------------------------------------
    def members(self):
        """Key fields and members of a concept of the hierarchy, own and inherited, maybe through the owner."""
        r = self.rng
        c = r.choice(ASSET_CONCEPTS)
        vm = value_members(c)
        cols = r.sample(["code", "since"], r.randint(1, 2)) + r.sample(vm, r.randint(0, len(vm)))
        nav = r.choice([None, None, "oname", "joined", "num"])
        filt = self._filter(c) if r.random() < 0.6 else None
        as_ref = r.random() < 0.5

        def build(m, C):
            X = C[c].ref() if as_ref else C[c]
            proj = [getattr(X, x) for x in cols] + ([getattr(X.owner, nav)] if nav else [])
            return proj, ([_api_cmp(filt[1], getattr(X, filt[0]), filt[2])] if filt else [])
        out = []
        for e in self.rows[c]:
            if filt and not _cmp(filt[1], e.get(filt[0]), filt[2]):
                continue
            row = [e.get(x) for x in cols]
            if nav:
                o = self.owners.get(e["owner"])
                if o is None:
                    continue
                row.append(o[nav])
            out.append(tuple(row))
        return Case("members:" + c, build, out, [KIND[x] for x in cols] + ([KIND[nav]] if nav else []))

    def two_subtypes(self):
        """Variables of two concepts that share entities, the same entity when its key fields are equal."""
        r = self.rng
        c1, c2 = r.choice([("Vehicle", "Building"), ("Car", "Building"), ("Houseboat", "Car"), ("Car", "Vehicle"),
                           ("Building", "Houseboat"), ("Asset", "Houseboat"), ("Vehicle", "Car")])
        m1, m2 = r.choice(value_members(c1)), r.choice(value_members(c2))
        how = r.choice(["entity", "entity", "keys"])

        def build(m, C):
            x, y = C[c1].ref(), C[c2].ref()
            link = [x == y] if how == "entity" else [x.code == y.code, x.since == y.since]
            return [x.code, x.since, getattr(x, m1), getattr(y, m2)], link
        out = [(e["code"], e["since"], e.get(m1), self.ent[c2][key(e)].get(m2)) for e in self.rows[c1]
               if key(e) in self.ent[c2]]
        return Case("two_subtypes:" + how, build, out, ["str", "date", KIND[m1], KIND[m2]])

    def grouped(self):
        """An aggregate per a key that is a date, a decimal, a link, a navigated member or text, missing or not."""
        r = self.rng
        c = r.choice(ASSET_CONCEPTS)
        by = r.choice(["since", "worth", "owner", "label", "oname", "joined", "num"] +
                      [x for x in value_members(c) if x not in ("label", "worth")])
        func = r.choice(["count", "sum", "min", "max", "count-distinct"])
        arg = {"sum": "worth", "min": r.choice(["since", "worth"]), "max": r.choice(["since", "worth"])}.get(func)
        filt = self._filter(c) if r.random() < 0.3 else None

        def build(m, C):
            X = C[c].ref()
            k = getattr(X.owner, by) if by in ("oname", "joined", "num") else getattr(X, by)
            agg = {"count": lambda: A.count(X), "count-distinct": lambda: A.count(dv.distinct(X.label)),
                   }.get(func, lambda: getattr(A, func)(getattr(X, arg)))()
            return [k, agg.per(k)], ([_api_cmp(filt[1], getattr(X, filt[0]), filt[2])] if filt else [])
        groups = collections.defaultdict(list)
        for e in self.rows[c]:
            if filt and not _cmp(filt[1], e.get(filt[0]), filt[2]):
                continue
            if by in ("oname", "joined", "num"):
                o = self.owners.get(e["owner"])
                if o is None:
                    continue
                k = o[by]
            else:
                k = e.get(by)
            groups[k].append(e)
        out = []
        for k, es in groups.items():
            if func == "count":
                v = len({key(e) for e in es})
            elif func == "count-distinct":
                v = len({e["label"] for e in es if e["label"] is not None})
            else:
                vals = [e[arg] for e in es if e.get(arg) is not None]
                v = ({"sum": sum, "min": min, "max": max}[func])(vals) if vals else None
            out.append((k, v))
        kind_k = "decimal" if by in ("owner", "num") else KIND[by]
        kind_v = "int" if func.startswith("count") else KIND[arg]
        return Case(f"grouped:{by}-{func}", build, out, [kind_k, kind_v])

    def holds(self):
        """The relationship with value fields: its roles given variables of subtypes, its fields tested, counted,
        summed."""
        r = self.rng
        c = r.choice(["Asset", "Asset", "Vehicle", "Building", "Car", "Houseboat"])
        test = r.choice([None, ("share", r.choice([">", "=", "<"]), r.choice(SHARES)),
                         ("day", r.choice([">", "=", "<"]), r.choice(DAYS))])
        what = r.choice(["rows", "rows", "sum-per-owner", "count-per-day", "max-day-per-asset", "per-owner-label"])
        ent = self.ent[c]
        rows = [(n, k, s, d) for n, k, s, d in self.rows["holds"] if k in ent and n in self.owners and
                (test is None or _cmp(test[1], s if test[0] == "share" else d, test[2]))]

        def build(m, C):
            o, x, s, d = C["Owner"].ref(), C[c].ref(), Decimal(5, 2).ref(), Date.ref()
            where = [o.holds(x, s, d)]
            if test:
                where.append(_api_cmp(test[1], s if test[0] == "share" else d, test[2]))
            if what == "rows":
                return [o.num, x.code, x.since, s, d], where
            if what == "sum-per-owner":
                return [o.num, A.sum(s).per(o)], where
            if what == "count-per-day":
                return [d, A.count(x).per(d)], where
            if what == "max-day-per-asset":
                return [x.code, x.since, A.max(d).per(x)], where
            return [o.oname, x.label, A.count(o).per(o.oname, x.label)], where
        if what == "rows":
            return Case("holds:" + c, build, [(n, k[0], k[1], s, d) for n, k, s, d in rows],
                        ["decimal", "str", "date", "decimal", "date"])
        per = collections.defaultdict(list)
        if what == "sum-per-owner":
            for n, k, s, d in rows:
                per[n].append(s)
            return Case("holds:sum-per-owner", build, [(n, sum(v)) for n, v in per.items()], ["decimal", "decimal"])
        if what == "count-per-day":
            for n, k, s, d in rows:
                per[d].append(k)
            return Case("holds:count-per-day", build, [(d, len(set(v))) for d, v in per.items()], ["date", "int"])
        if what == "max-day-per-asset":
            for n, k, s, d in rows:
                per[k].append(d)
            out = [(k[0], k[1], max([d for d in v if d is not None], default=None)) for k, v in per.items()]
            return Case("holds:max-day-per-asset", build, out, ["str", "date", "date"])
        for n, k, s, d in rows:
            per[(self.owners[n]["oname"], ent[k]["label"])].append(n)
        return Case("holds:per-owner-label", build, [(a, b, len(set(v))) for (a, b), v in per.items()],
                    ["str", "str", "int"])

    def derived(self):
        """The derived Boolean of vehicles and the derived twins of assets: tested, negated, counted."""
        r = self.rng
        what = r.choice(["big", "not-big", "count-big", "twins", "twin-count", "no-twin", "twin-sub"])
        V = self.rows["Vehicle"]
        if what in ("big", "not-big", "count-big"):
            def build(m, C):
                X = C["Vehicle"]
                if what == "big":
                    return [X.code, X.since, X.wheels], [X.big]
                if what == "not-big":
                    return [X.code, X.wheels], [dv.not_(X.big)]
                return [X.big, A.count(X).per(X.big)], []
            if what == "big":
                return Case("derived:big", build, [(e["code"], e["since"], e["wheels"]) for e in V if e["big"]],
                            ["str", "date", "int"])
            if what == "not-big":
                return Case("derived:not-big", build, [(e["code"], e["wheels"]) for e in V if e["big"] is False],
                            ["str", "int"])
            per = collections.Counter(e["big"] for e in V)
            return Case("derived:count-big", build, list(per.items()), ["bool", "int"])
        twin = self.rows["twin"]
        ent = self.ent["Asset"]
        if what == "twins":
            def build(m, C):
                a, b = C["Asset"].ref(), C["Asset"].ref()
                return [a.code, a.since, b.code, b.worth], [a.twin(b)]
            return Case("derived:twins", build, [(a[0], a[1], b[0], ent[b]["worth"]) for a, b in twin],
                        ["str", "date", "str", "decimal"])
        if what == "twin-count":
            def build(m, C):
                a, b = C["Asset"].ref(), C["Asset"].ref()
                return [a.code, a.since, A.count(b).per(a)], [a.twin(b)]
            per = collections.Counter(a for a, b in twin)
            return Case("derived:twin-count", build, [(a[0], a[1], n) for a, n in per.items()], ["str", "date", "int"])
        if what == "twin-sub":
            c1, c2 = r.choice(ASSET_CONCEPTS[1:]), r.choice(ASSET_CONCEPTS)

            def build(m, C):
                a, b = C[c1].ref(), C[c2].ref()
                return [a.code, b.code, b.since], [a.twin(b)]
            return Case("derived:twin-sub", build, [(a[0], b[0], b[1]) for a, b in twin
                                                    if a in self.ent[c1] and b in self.ent[c2]], ["str", "str", "date"])
        c = r.choice(ASSET_CONCEPTS)

        def build(m, C):
            a, b = C[c].ref(), C["Asset"].ref()
            return [a.code, a.since, a.label], [A.not_exists(b).per(a).where(a.twin(b))]
        has = {a for a, b in twin}
        return Case("derived:no-twin", build, [(e["code"], e["since"], e["label"]) for e in self.rows[c]
                                               if key(e) not in has], ["str", "date", "str"])

    def lookups(self):
        """An entity named by its key fields (a date among them), or an owner by its decimal key."""
        r = self.rng
        c = r.choice(ASSET_CONCEPTS)
        k = (r.choice(CODES), r.choice(SINCE))
        if self.rows[c] and r.random() < 0.6:
            k = key(r.choice(self.rows[c]))
        n = r.choice(NUMS)
        what = r.choice(["asset", "owner", "owned-by"])

        def build(m, C):
            X = C[c].ref()
            if what == "asset":
                return [X.label, X.worth], [X == C[c].lookup(code=k[0], since=k[1])]
            if what == "owner":
                return [X.code, X.since], [X.owner == C["Owner"].lookup(num=n)]
            o = C["Owner"].ref()
            return [o.oname, X.code], [X.owner == o, o.num == n]
        if what == "asset":
            e = self.ent[c].get(k)
            return Case("lookups:asset", build, [(e["label"], e["worth"])] if e else [], ["str", "decimal"])
        if what == "owner":
            return Case("lookups:owner", build, [(e["code"], e["since"]) for e in self.rows[c] if e["owner"] == n],
                        ["str", "date"])
        out = [(self.owners[n]["oname"], e["code"]) for e in self.rows[c] if e["owner"] == n and n in self.owners]
        return Case("lookups:owned-by", build, out, ["str", "str"])

    def not_sub(self):
        """Entities of a concept that are not of another (a subtype, a sibling, the diamond), by not_exists or by
        a negated entity test against a lookup."""
        r = self.rng
        c1, c2 = r.choice([("Asset", "Vehicle"), ("Vehicle", "Car"), ("Vehicle", "Building"), ("Building", "Vehicle"),
                           ("Asset", "Houseboat"), ("Car", "Building"), ("Building", "Houseboat")])
        shown = r.choice(value_members(c1))

        def build(m, C):
            x, y = C[c1].ref(), C[c2].ref()
            return [x.code, x.since, getattr(x, shown)], [A.not_exists(y).per(x).where(y == x)]
        out = [(e["code"], e["since"], e.get(shown)) for e in self.rows[c1] if key(e) not in self.ent[c2]]
        return Case(f"not_sub:{c1}-{c2}", build, out, ["str", "date", KIND[shown]])

    def cross_types(self):
        """Comparisons across the types of fields: a decimal of one scale with a decimal of another, a date with a
        timestamp, a date field of a relationship with an asset's date key."""
        r = self.rng
        c = r.choice(ASSET_CONCEPTS)
        how = r.choice(["worth-num", "worth-share", "since-joined", "day-since", "worth-const"])
        op = r.choice(["=", "<", ">", ">=", "!="])
        const = r.choice(WORTHS)

        def build(m, C):
            x, o = C[c].ref(), C["Owner"].ref()
            if how == "worth-num":
                return [x.code, o.num], [_api_cmp(op, x.worth, o.num)]
            if how == "worth-const":
                return [x.code, x.worth], [_api_cmp(op, x.worth, const)]
            if how == "since-joined":
                return [x.code, o.num], [x.owner == o, _api_cmp(op, x.since, o.joined)]
            s, d = Decimal(5, 2).ref(), Date.ref()
            if how == "worth-share":
                return [x.code, o.num, s], [o.holds(x, s, d), _api_cmp(op, x.worth, s)]
            return [x.code, o.num, d], [o.holds(x, s, d), _api_cmp(op, d, x.since)]
        out = []

        def at(v):
            return datetime.datetime.combine(v, datetime.time()) if type(v) is datetime.date else v
        if how in ("worth-num", "since-joined"):
            for e in self.rows[c]:
                for o in self.rows["Owner"]:
                    if how == "worth-num" and _cmp(op, e["worth"], o["num"]):
                        out.append((e["code"], o["num"]))
                    if how == "since-joined" and e["owner"] == o["num"] and o["joined"] is not None and \
                            _cmp(op, at(e["since"]), o["joined"]):
                        out.append((e["code"], o["num"]))
            kinds = ["str", "decimal"]
        elif how == "worth-const":
            out = [(e["code"], e["worth"]) for e in self.rows[c] if _cmp(op, e["worth"], const)]
            kinds = ["str", "decimal"]
        else:
            for n, k, sh, d in self.rows["holds"]:
                e = self.ent[c].get(k)
                if e is None:
                    continue
                if how == "worth-share" and _cmp(op, e["worth"], sh):
                    out.append((k[0], n, sh))
                if how == "day-since" and _cmp(op, d, k[1]):
                    out.append((k[0], n, d))
            kinds = ["str", "decimal", "decimal" if how == "worth-share" else "date"]
        return Case("cross_types:" + how, build, out, kinds)

    def union_sub(self):
        """The key fields of the entities of two concepts that share entities, as a set (union) or a bag (concat)."""
        r = self.rng
        c1, c2 = r.choice([("Vehicle", "Building"), ("Car", "Building"), ("Houseboat", "Car"), ("Car", "Vehicle")])
        setop = r.choice(["union", "concat"])
        cols = r.choice([["code", "since"], ["since"], ["code", "since", "label"], ["worth"]])

        def query(m, C, named):
            qs = []
            for c in (c1, c2):
                X = C[c].ref()
                proj = [getattr(X, x) for x in cols]
                if named:
                    proj = [dv.alias(p, f"c{i}") for i, p in enumerate(proj)]
                qs.append(m.select(*proj))
            return getattr(dv, setop)(*qs)
        rows = [tuple(e.get(x) for x in cols) for c in (c1, c2) for e in self.rows[c]]
        if setop == "union":
            rows = list(dict.fromkeys(rows))
        case = Case(f"union_sub:{setop}", None, rows, [KIND[x] for x in cols])
        case.query = query
        return case

    def ranked(self):
        """top / bottom / order_by over a date, a decimal or a timestamp, missing values and ties among them."""
        r = self.rng
        c = r.choice(ASSET_CONCEPTS)
        by = r.choice(["since", "worth", "joined", "label"])
        kind = r.choice(["top", "bottom", "order_by"])
        k = r.randint(1, 4)

        def build(m, C):
            X = C[c].ref()
            sk = X.owner.joined if by == "joined" else getattr(X, by)
            cut = A.order_by(sk) if kind == "order_by" else getattr(A, kind)(k, sk)
            return [sk, X.code, X.since], [cut]
        es = []
        for e in self.rows[c]:
            if by == "joined":
                o = self.owners.get(e["owner"])
                if o is None:
                    continue
                es.append((o["joined"], e["code"], e["since"]))
            else:
                es.append((e.get(by), e["code"], e["since"]))
        # A missing value sorts after every value ascending, before every value descending.
        present = sorted([t for t in es if t[0] is not None], key=lambda t: t[0])
        missing = [t for t in es if t[0] is None]
        asc = present + missing
        desc = missing + present[::-1]
        if kind == "order_by":
            out, ordered = asc, (None, 1)
        elif kind == "top":
            out, ordered = desc[:k], (k, 1)
        else:
            out, ordered = asc[:k], (k, 1)
        case = Case(f"ranked:{by}-{kind}", build, out, [KIND[by], "str", "date"])
        case.ordered = ordered
        return case

    def multi_per(self):
        """An aggregate per two keys of different types: an entity and a date, a link and a decimal, a date and a
        text."""
        r = self.rng
        c = r.choice(ASSET_CONCEPTS)
        keys = r.choice([("since", "label"), ("owner", "worth"), ("label", "worth"), ("since", "owner")])
        func = r.choice(["count", "sum", "max"])

        def build(m, C):
            X = C[c].ref()
            ks = [getattr(X, x) for x in keys]
            agg = A.count(X) if func == "count" else getattr(A, func)(X.worth if func == "sum" else X.since)
            return ks + [agg.per(*ks)], []
        groups = collections.defaultdict(list)
        for e in self.rows[c]:
            groups[tuple(e.get(x) for x in keys)].append(e)
        out = []
        for g, es in groups.items():
            if func == "count":
                v = len(es)
            elif func == "sum":
                vals = [e["worth"] for e in es if e["worth"] is not None]
                v = sum(vals) if vals else None
            else:
                v = max(e["since"] for e in es)
            out.append(g + (v,))
        kinds = ["decimal" if x == "owner" else KIND[x] for x in keys] + [
            {"count": "int", "sum": "decimal", "max": "date"}[func]]
        return Case(f"multi_per:{'-'.join(keys)}-{func}", build, out, kinds)

    def leases(self):
        """A concept identified by an entity of several key fields and a timestamp: navigated to its asset, named
        by its key (the asset by its own), reached from an owner."""
        r = self.rng
        ls = self.rows["Lease"]
        ent = self.ent["Asset"]
        what = r.choice(["nav", "lookup", "lookup", "signed", "per-asset", "per-key", "owner-chain", "partial"])
        if what == "per-key":
            # A link read as a value is the key it stores: an asset's identity as text.
            def build(m, C):
                x = C["Lease"].ref()
                return [x.asset, A.count(x).per(x.asset)], []
            per = collections.Counter(asset_text(e["asset"]) for e in ls)
            return Case("leases:per-key", build, list(per.items()), ["str", "int"])
        if what == "owner-chain":
            def build(m, C):
                x = C["Lease"].ref()
                return [x.start, x.asset.owner.oname, x.asset.owner.num], []
            out = [(e["start"], self.owners[ent[e["asset"]]["owner"]]["oname"], ent[e["asset"]]["owner"]) for e in ls
                   if ent[e["asset"]]["owner"] in self.owners]
            return Case("leases:owner-chain", build, out, ["date", "str", "decimal"])
        if what == "partial":
            # A lookup by some of the key fields names every entity that has them.
            c = r.choice(ASSET_CONCEPTS)
            field = r.choice(["code", "since"])
            v = r.choice(CODES if field == "code" else SINCE)

            def build(m, C):
                x = C[c].ref()
                return [x.code, x.since], [x == C[c].lookup(**{field: v})]
            return Case("leases:partial-" + field, build, [(e["code"], e["since"]) for e in self.rows[c]
                                                           if e[field] == v], ["str", "date"])
        if what == "nav":
            filt = ("rent", r.choice(["=", ">", "<"]), r.choice(RENTS)) if r.random() < 0.5 else None

            def build(m, C):
                x = C["Lease"].ref()
                return [x.asset.code, x.asset.since, x.asset.label, x.start, x.rent], (
                    [_api_cmp(filt[1], x.rent, filt[2])] if filt else [])
            out = [(e["asset"][0], e["asset"][1], ent[e["asset"]]["label"], e["start"], e["rent"]) for e in ls
                   if not filt or _cmp(filt[1], e["rent"], filt[2])]
            return Case("leases:nav", build, out, ["str", "date", "str", "date", "decimal"])
        if what == "lookup":
            k = r.choice(ls) if ls and r.random() < 0.7 else {"asset": (r.choice(CODES), r.choice(SINCE)),
                                                            "start": r.choice(JOINED)}
            a, t = k["asset"], k["start"]

            def build(m, C):
                x = C["Lease"].ref()
                named = C["Lease"].lookup(asset=C["Asset"].lookup(code=a[0], since=a[1]), start=t)
                return [x.rent, x.asset.code], [x == named]
            out = [(e["rent"], e["asset"][0]) for e in ls if e["asset"] == a and e["start"] == t]
            return Case("leases:lookup", build, out, ["decimal", "str"])
        if what == "signed":
            def build(m, C):
                o = C["Owner"].ref()
                return [o.num, o.signed.rent, o.signed.asset.code, o.signed.start], []
            rent = {(e["asset"], e["start"]): e["rent"] for e in ls}
            out = [(o["num"], rent[o["signed"]], o["signed"][0][0], o["signed"][1]) for o in self.rows["Owner"]
                   if o["signed"]]
            return Case("leases:signed", build, out, ["decimal", "decimal", "str", "date"])
        func = r.choice(["count", "sum", "max"])

        def build(m, C):
            x, a = C["Lease"].ref(), C["Asset"].ref()
            agg = {"count": lambda: A.count(x), "sum": lambda: A.sum(x.rent), "max": lambda: A.max(x.start)}[func]()
            return [a.code, a.since, agg.per(a)], [x.asset == a]
        per = collections.defaultdict(list)
        for e in ls:
            per[e["asset"]].append(e)
        out = []
        for k, es in per.items():
            vals = [e["rent"] for e in es if e["rent"] is not None]
            v = {"count": len(es), "sum": sum(vals) if vals else None, "max": max(e["start"] for e in es)}[func]
            out.append((k[0], k[1], v))
        return Case("leases:per-asset-" + func, build, out, ["str", "date", {"count": "int", "sum": "decimal",
                                                                             "max": "date"}[func]])

    def lends(self):
        """A relationship over three entity roles (the middle one of a subtype): its rows, the vehicle's role given a
        variable of a subtype of its own, counted per borrower, the lender and borrower one owner."""
        r = self.rng
        c = r.choice(["Vehicle", "Vehicle", "Car", "Houseboat"])
        what = r.choice(["rows", "per-borrower", "self", "wheels"])
        ent = self.ent[c]
        rows = [(a, v, b) for a, v, b in self.rows["lends"] if v in ent]

        def build(m, C):
            o, x, p = C["Owner"].ref(), C[c].ref(), C["Owner"].ref()
            where = [o.lends(x, p)]
            if what == "rows":
                return [o.num, x.code, x.since, p.oname], where
            if what == "per-borrower":
                return [p.num, A.count(x).per(p)], where
            if what == "self":
                return [o.num, x.code, x.worth], where + [o == p]
            return [x.code, x.wheels, p.num], where + [x.wheels >= 4]
        if what == "rows":
            out = [(a, v[0], v[1], self.owners[b]["oname"]) for a, v, b in rows]
            return Case("lends:rows-" + c, build, out, ["decimal", "str", "date", "str"])
        if what == "per-borrower":
            per = collections.defaultdict(set)
            for a, v, b in rows:
                per[b].add(v)
            return Case("lends:per-borrower", build, [(b, len(vs)) for b, vs in per.items()], ["decimal", "int"])
        if what == "self":
            return Case("lends:self", build, [(a, v[0], ent[v]["worth"]) for a, v, b in rows if a == b],
                        ["decimal", "str", "decimal"])
        out = [(v[0], ent[v]["wheels"], b) for a, v, b in rows if _cmp(">=", ent[v]["wheels"], 4)]
        return Case("lends:wheels", build, out, ["str", "int", "decimal"])

    def mixed(self):
        """Decimals of two scales in one set (a worth and a share of equal value are one row), the top rows per
        group by a date, distinct counts of dates and timestamps per a decimal key."""
        r = self.rng
        what = r.choice(["union-decimals", "top-per-owner", "distinct-dates"])
        if what == "union-decimals":
            setop = r.choice(["union", "concat"])

            def query(m, C, named):
                x, o, sh, d = C["Asset"].ref(), C["Owner"].ref(), Decimal(5, 2).ref(), Date.ref()
                a = x.worth.alias("c0") if named else x.worth
                b = sh.alias("c0") if named else sh
                return getattr(dv, setop)(m.where(x.worth).select(a), m.where(o.holds(x, sh, d)).select(b))
            vals = [e["worth"] for e in self.rows["Asset"] if e["worth"] is not None] + [
                s_ for n, k, s_, d in self.rows["holds"]]
            rows = [(v,) for v in (set(vals) if setop == "union" else vals)]
            case = Case("mixed:" + setop, None, rows, ["decimal"])
            case.query = query
            return case
        if what == "top-per-owner":
            c = r.choice(ASSET_CONCEPTS)
            k = r.randint(1, 2)

            def build(m, C):
                x = C[c].ref()
                return [x.owner, x.since, x.code], [A.top(k, x.since, x.code).per(x.owner)]
            groups = collections.defaultdict(list)
            for e in self.rows[c]:
                groups[e["owner"]].append(e)
            out = []
            for o, es in groups.items():
                es = sorted(es, key=lambda e: (e["since"], e["code"]), reverse=True)[:k]
                out += [(o, e["since"], e["code"]) for e in es]
            return Case("mixed:top-per-owner", build, out, ["decimal", "date", "str"])
        c = r.choice(ASSET_CONCEPTS)

        def build(m, C):
            x = C[c].ref()
            return [x.owner.num, A.count(dv.distinct(x.since)).per(x.owner.num),
                    A.min(x.owner.joined).per(x.owner.num)], []
        groups = collections.defaultdict(list)
        for e in self.rows[c]:
            if e["owner"] in self.owners:
                groups[e["owner"]].append(e)
        out = [(o, len({e["since"] for e in es}), self.owners[o]["joined"]) for o, es in groups.items()]
        return Case("mixed:distinct-dates", build, out, ["decimal", "int", "date"])


SHAPES = ["members", "members", "two_subtypes", "two_subtypes", "grouped", "grouped", "grouped", "holds", "holds",
          "derived", "derived", "lookups", "not_sub", "cross_types", "cross_types", "union_sub", "ranked", "ranked",
          "multi_per", "leases", "leases", "lends", "lends", "mixed", "mixed"]


def run(n, seed, shapes=None, verbose=True, per_world=20, stored_sample=0.25):
    return run_family((random_rows, World, GenHier, check), n, seed, shapes, verbose, per_world, stored_sample)


def main(argv):
    n = int(argv[0]) if argv else 200
    seed = int(argv[1]) if len(argv) > 1 else 1
    shapes = argv[2].split(",") if len(argv) > 2 else None
    return summary(*run(n, seed, shapes))
