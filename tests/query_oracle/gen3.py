"""Random questions over the third world (world3): the models users declare. Each case is built through the public
API and carries the answer a reader of the language expects, computed here in plain Python from the world's rows:

- A variable ranges over the entities of its concept, the rows of that concept's table. A subtype's entities share
  the supertype's keys: a vip compared with a person or a party is the same entity when the keys are equal, and a
  person is never an org (siblings share no entity).
- A subtype reads the members its supertypes declare (name, patron, employer) as its own.
- Navigation through a single link (`x.patron.name`) needs the entity it reaches: without it the row drops out.
- A many-valued member read as a value (`x.tag`) gives one row per value and none without one.
- A relationship over three concepts holds (seller, item, buyer) rows; a role given a variable of a subtype keeps
  the rows whose entity is of that subtype.
- A concept union holds each member's entities, read as the key's text and the member concept's name; a link to
  it meets a variable of a member concept (or of that member's subtype) when the keys are equal.
- A reference marked optional makes only the hop from a link's row to that reference's own row optional; a link
  marked optional makes the link itself optional (its source keeps its row, the target missing). A navigation from
  an optional reference still needs the entity it reaches.
- count(X) counts the distinct entities X matches; per(k) groups by k; an aggregate of a member only it reads
  counts each entity's values (none gives 0).
"""
import collections
import math

import dovra_duckdb as dv
from dovra_duckdb import aggregates as A

from . import world3 as W


class Case:
    def __init__(self, shape, build, expected, kinds):
        self.shape, self.build, self.expected, self.kinds = shape, build, expected, kinds


def _cmp(op, a, b):
    if a is None or b is None:
        return False
    return {"=": a == b, "!=": a != b, "<": a < b, ">": a > b, ">=": a >= b}[op]


def _api_cmp(op, x, y):
    return {"=": lambda: x == y, "!=": lambda: x != y, "<": lambda: x < y, ">": lambda: x > y,
            ">=": lambda: x >= y}[op]()


KIND = {"pid": "int", "name": "str", "age": "int", "tier": "int", "size": "int", "code": "str", "price": "float",
        "tag": "str"}
CONSTS = {"name": W.NAMES, "age": W.AGES, "tier": W.TIERS, "size": W.SIZES, "pid": [1, 3, 5], "price": W.PRICES}


class Gen3:
    def __init__(self, rng, rows):
        self.rng = rng
        self.rows = rows
        self.ent = {c: {e["pid"]: e for e in rows[c]} for c in W.LINES}
        self.items = {e["code"]: e for e in rows["Item"]}

    def case(self, shape=None):
        shape = shape or self.rng.choice(SHAPES)
        return getattr(self, shape)()

    # ---- helpers -------------------------------------------------------------------------------------------------
    def _value_members(self, c):
        return [x for x in W.MEMBERS[c] if x not in ("patron", "employer")]

    def _filter(self, c):
        """A comparison of a member of concept `c` with a constant: (member, op, const)."""
        r = self.rng
        member = r.choice([x for x in self._value_members(c) if x in CONSTS])
        return member, r.choice(["=", "!=", "<", ">", ">="]), r.choice(CONSTS[member])

    # ---- shapes --------------------------------------------------------------------------------------------------
    def members(self):
        """Members of one concept of the hierarchy, its own and inherited, maybe through an inherited link."""
        r = self.rng
        c = r.choice(list(W.LINES))
        cols = ["pid"] + r.sample(self._value_members(c)[1:], r.randint(1, len(self._value_members(c)) - 1))
        nav = r.choice([None, None, ("patron", "Party", "name")] +
                       ([("employer", "Org", r.choice(["name", "size"]))] if c in ("Person", "Vip") else []))
        filt = self._filter(c) if r.random() < 0.6 else None

        def build(m, C):
            X = C[c] if r_concept else C[c].ref()
            proj = [getattr(X, x) for x in cols]
            if nav:
                proj.append(getattr(getattr(X, nav[0]), nav[2]))
            where = [_api_cmp(filt[1], getattr(X, filt[0]), filt[2])] if filt else []
            return proj, where
        r_concept = r.random() < 0.5
        out = []
        for e in self.rows[c]:
            if filt and not _cmp(filt[1], e[filt[0]], filt[2]):
                continue
            row = [e[x] for x in cols]
            if nav:
                t = self.ent[nav[1]].get(e[nav[0]])
                if t is None:
                    continue
                row.append(t[nav[2]])
            out.append(tuple(row))
        kinds = [KIND[x] for x in cols] + ([KIND[nav[2]]] if nav else [])
        return Case("members:" + c, build, out, kinds)

    def same_entity(self):
        """A supertype's variable and a subtype's (or a sibling's) compared as entities."""
        r = self.rng
        sup, sub = r.choice([("Party", "Person"), ("Party", "Vip"), ("Person", "Vip"), ("Party", "Org"),
                             ("Person", "Org"), ("Vip", "Org")])
        own = r.choice(self._value_members(sub))
        flip = r.random() < 0.5

        def build(m, C):
            x, y = C[sup].ref(), C[sub].ref()
            return [x.pid, x.name, getattr(y, own)], [(y == x) if flip else (x == y)]
        out = [(e["pid"], e["name"], self.ent[sub][e["pid"]][own]) for e in self.rows[sup] if e["pid"] in self.ent[sub]]
        return Case("same_entity", build, out, ["int", "str", KIND[own]])

    def siblings(self):
        """People (or vips) and orgs: employed by, or sharing a name with, or keyed below."""
        r = self.rng
        pc = r.choice(["Person", "Vip"])
        how = r.choice(["employer", "employer", "name", "pid"])
        shown = r.choice(["size", "name"])
        filt = ("size", r.choice([">", "<", "="]), r.choice(W.SIZES)) if r.random() < 0.4 else None

        def build(m, C):
            p, o = C[pc].ref(), C["Org"].ref()
            link = {"employer": lambda: p.employer == o, "name": lambda: p.name == o.name,
                    "pid": lambda: p.pid < o.pid}[how]()
            where = [link] + ([_api_cmp(filt[1], o.size, filt[2])] if filt else [])
            return [p.pid, o.pid, getattr(o, shown)], where
        out = []
        for p in self.rows[pc]:
            for o in self.rows["Org"]:
                ok = {"employer": p["employer"] == o["pid"], "name": _cmp("=", p["name"], o["name"]),
                      "pid": p["pid"] < o["pid"]}[how]
                if ok and (not filt or _cmp(filt[1], o["size"], filt[2])):
                    out.append((p["pid"], o["pid"], o[shown]))
        return Case("siblings:" + how, build, out, ["int", "int", KIND[shown]])

    def counts(self):
        """How many entities of a concept of the hierarchy pass a condition, or how many people each org employs."""
        r = self.rng
        if r.random() < 0.5:
            c = r.choice(list(W.LINES))
            filt = self._filter(c) if r.random() < 0.7 else None

            def build(m, C):
                X = C[c]
                return [A.count(X)], ([_api_cmp(filt[1], getattr(X, filt[0]), filt[2])] if filt else [])
            n = sum(1 for e in self.rows[c] if not filt or _cmp(filt[1], e[filt[0]], filt[2]))
            return Case("counts:" + c, build, [(n,)], ["int"])
        pc = r.choice(["Person", "Vip"])
        func = r.choice(["count", "count", "max", "sum"])

        def build(m, C):
            p, o = C[pc].ref(), C["Org"].ref()
            agg = A.count(p).per(o) if func == "count" else getattr(A, func)(p.age).per(o)
            return [o.pid, agg], [p.employer == o]
        groups = collections.defaultdict(list)
        for p in self.rows[pc]:
            if p["employer"] in self.ent["Org"]:
                groups[p["employer"]].append(p)
        out = []
        for o, ps in groups.items():
            ages = [p["age"] for p in ps if p["age"] is not None]
            v = {"count": len(ps), "max": max(ages) if ages else None, "sum": sum(ages) if ages else None}[func]
            out.append((o, v))
        return Case("counts:per-org-" + func, build, out, ["int", "int"])

    def sold(self):
        """The relationship over three concepts, its roles free, bound by a condition or given a subtype."""
        r = self.rng
        buyer = r.choice(["Party", "Party", "Person", "Org", "Vip"])
        seller = r.choice(["Person", "Person", "Vip"])
        code = r.choice(W.CODES) if r.random() < 0.4 else None
        by_lookup = code is not None and r.random() < 0.5
        grouped = r.random() < 0.3
        r_call = r.random() < 0.5

        def build(m, C):
            s, i, b = C["Person"].ref(), C["Item"].ref(), C[buyer].ref()
            if by_lookup:
                # The item's role bound to the entity its key names.
                it = C["Item"].lookup(code=code)
                where = [C["Person"].sold(s, it, b)] if r_call else [s.sold(it, b)]
                if seller == "Vip":
                    where.append(s == C["Vip"].ref())
                if grouped:
                    return [s.pid, A.count(b).per(s)], where
                return [s.pid, b.pid, b.name], where
            where = [C["Person"].sold(s, i, b)] if r_call else [s.sold(i, b)]
            if seller == "Vip":
                # (the facts are the person's: a vip sold what the person it is sold)
                where.append(s == C["Vip"].ref())
            if code is not None:
                where.append(i.code == code)
            if grouped:
                return [s.pid, A.count(i).per(s)], where
            return [s.pid, i.code, b.pid, b.name], where
        rows = [(a, c, b) for a, c, b in self.rows["sold"] if a in self.ent[seller] and c in self.items and
                b in self.ent[buyer] and (code is None or c == code)]
        if by_lookup:
            if grouped:
                per = collections.defaultdict(set)
                for a, c, b in rows:
                    per[a].add(b)
                return Case("sold:lookup-count", build, [(a, len(bs)) for a, bs in per.items()], ["int", "int"])
            return Case("sold:lookup", build, [(a, b, self.ent[buyer][b]["name"]) for a, c, b in rows],
                        ["int", "int", "str"])
        if grouped:
            per = collections.defaultdict(set)
            for a, c, b in rows:
                per[a].add(c)
            return Case("sold:count", build, [(a, len(cs)) for a, cs in per.items()], ["int", "int"])
        out = [(a, c, b, self.ent[buyer][b]["name"]) for a, c, b in rows]
        return Case("sold:" + buyer, build, out, ["int", "str", "int", "str"])

    def optional_refs(self):
        """Links that optional references reach: from, to, in chains, navigated from, counted."""
        r = self.rng
        shape = r.choice(OPTIONAL_SHAPES)
        knows = self.rows["knows"]
        party = self.ent["Party"]
        name = {p: e["name"] for p, e in party.items()}

        def refs(C):
            P = C["Party"]
            return P, P.ref("u"), P.ref("v"), P.ref("w").optional(), P.ref("x").optional()
        if shape == "from-optional":
            def build(m, C):
                P, u, v, w, x = refs(C)
                return [u.pid, w.pid, w.name], [P.knows(w, u)]
            out = [(b, a, name[a]) for a, b in knows]
            kinds = ["int", "int", "str"]
        elif shape == "two-from-optional":
            def build(m, C):
                P, u, v, w, x = refs(C)
                return [u.pid, v.pid, w.pid], [P.knows(w, u), P.knows(w, v)]
            out = [(b1, b2, a) for a, b1 in knows for a2, b2 in knows if a2 == a]
            kinds = ["int", "int", "int"]
        elif shape in ("chain", "chain-far-end-first"):
            def build(m, C):
                P, u, v, w, x = refs(C)
                links = [P.knows(u, w), P.knows(w, x)]
                return [u.pid, w.name, x.pid], links if shape == "chain" else links[::-1]
            out = [(a, name[b], c) for a, b in knows for b2, c in knows if b2 == b]
            kinds = ["int", "str", "int"]
        elif shape == "chain-to-required":
            def build(m, C):
                P, u, v, w, x = refs(C)
                return [w.pid, x.pid, u.pid], [P.knows(w, x), P.knows(x, u)]
            out = [(a, b, c) for a, b in knows for b2, c in knows if b2 == b]
            kinds = ["int", "int", "int"]
        elif shape == "navigated-from-optional":
            def build(m, C):
                P, u, v, w, x = refs(C)
                return [u.pid, w.pid, w.patron.name], [P.knows(w, u)]
            out = [(b, a, party[party[a]["patron"]]["name"]) for a, b in knows if party[a]["patron"] in party]
            kinds = ["int", "int", "str"]
        elif shape == "optional-link":
            def build(m, C):
                P, u, v, w, x = refs(C)
                return [u.pid, w.pid], [P.knows(u, w).optional()]
            out = []
            for p in party:
                ts = [b for a, b in knows if a == p]
                out += [(p, b) for b in ts] or [(p, None)]
            kinds = ["int", "int"]
        elif shape == "optional-link-counted":
            def build(m, C):
                P, u, v, w, x = refs(C)
                return [u.pid, A.count(w).per(u)], [P.knows(u, w).optional()]
            out = [(p, sum(1 for a, b in knows if a == p)) for p in party]
            kinds = ["int", "int"]
        elif shape == "to-optional":
            def build(m, C):
                P, u, v, w, x = refs(C)
                return [u.pid, w.name], [P.knows(u, w)]
            out = [(a, name[b]) for a, b in knows]
            kinds = ["int", "str"]
        elif shape in ("to-optional-tested", "from-optional-tested"):
            # A condition on the optional end takes its row away (the end is missing); the link's row stays.
            c = r.choice(W.NAMES)

            def build(m, C):
                P, u, v, w, x = refs(C)
                link = P.knows(u, w) if shape == "to-optional-tested" else P.knows(w, u)
                return [u.pid, w.pid], [w.name == c, link] if r_first else [link, w.name == c]
            r_first = r.random() < 0.5
            pairs = knows if shape == "to-optional-tested" else {(b, a) for a, b in knows}
            out = [(a, b if name[b] == c else None) for a, b in pairs]
            kinds = ["int", "int"]
        elif shape in ("to-optional-required-tested", "from-optional-required-tested"):
            # A condition on the required end keeps or drops the row.
            c = r.choice([2, 3, 5])

            def build(m, C):
                P, u, v, w, x = refs(C)
                link = P.knows(u, w) if shape == "to-optional-required-tested" else P.knows(w, u)
                return [u.pid, w.name], [link, u.pid < c]
            pairs = knows if shape == "to-optional-required-tested" else {(b, a) for a, b in knows}
            out = [(a, name[b]) for a, b in pairs if a < c]
            kinds = ["int", "str"]
        elif shape in ("to-optional-counted", "from-optional-counted"):
            def build(m, C):
                P, u, v, w, x = refs(C)
                return [u.pid, A.count(w).per(u)], [P.knows(u, w) if shape == "to-optional-counted" else P.knows(w, u)]
            pairs = knows if shape == "to-optional-counted" else {(b, a) for a, b in knows}
            per = collections.Counter(a for a, b in pairs)
            out = list(per.items())
            kinds = ["int", "int"]
        elif shape in ("sold-optional-buyer", "sold-optional-item"):
            # The relationship over three concepts with an optional reference in one role: its row is required.
            people, items = self.ent["Person"], self.items

            def build(m, C):
                s = C["Person"].ref()
                i = C["Item"].ref().optional() if shape == "sold-optional-item" else C["Item"].ref()
                b = C["Party"].ref().optional() if shape == "sold-optional-buyer" else C["Party"].ref()
                return [s.pid, i.code, b.name], [s.sold(i, b)]
            out = [(a, c, name[b]) for a, c, b in self.rows["sold"] if a in people and c in items]
            kinds = ["int", "str", "str"]
        elif shape in ("union-optional-end", "union-optional-link"):
            kind, member = self.rows["kind"], {"Person": "Person", "Vip": "Person", "Org": "Org"}
            held = [(c, h) for c, h in self.rows["holder"] if c in self.items]

            def build(m, C):
                i, h = C["Item"].ref(), C["Holder"].ref()
                if shape == "union-optional-end":
                    return [i.code, h.concept_type], [C["Item"].holder(i, h.optional())]
                return [i.code, h.concept_type], [C["Item"].holder(i, h).optional()]
            out = [(c, member[kind[h]]) for c, h in held]
            if shape == "union-optional-link":
                out += [(c, None) for c in self.items if not any(c == c2 for c2, _ in held)]
            kinds = ["str", "str"]
        elif shape == "optional-tags":
            # A many-valued member of an optional reference: a row per value, none without one.
            def build(m, C):
                P, u, v, w, x = refs(C)
                return [u.pid, w.tag], [P.knows(u, w).optional()]
            out = [(a, t) for a, b in knows for b2, t in self.rows["tag"] if b2 == b]
            kinds = ["int", "str"]
        elif shape in ("to-optional-subtype", "from-optional-to-subtype"):
            sub = r.choice(["Person", "Org", "Vip"])

            def build(m, C):
                P, u = C["Party"], C["Party"].ref("u")
                y = C[sub].ref("y").optional() if shape == "to-optional-subtype" else C[sub].ref("y")
                w = C["Party"].ref("w").optional()
                if shape == "to-optional-subtype":
                    return [u.pid, y.pid], [P.knows(u, y)]
                return [w.pid, y.pid], [P.knows(w, y)]
            if shape == "to-optional-subtype":
                # The link's row stays; its end is an entity of the subtype or missing.
                out = [(a, b if b in self.ent[sub] else None) for a, b in knows]
            else:
                out = [(a, b) for a, b in knows if b in self.ent[sub]]
            kinds = ["int", "int"]
        else:  # "patron-from-optional": a link stored on the source's own row, from an optional source
            def build(m, C):
                P, u, v, w, x = refs(C)
                return [u.pid, w.pid], [P.patron(w, u)]
            out = []
            for p in party:
                ws = [q for q, e in party.items() if e["patron"] == p]
                out += [(p, q) for q in ws] or [(p, None)]
            kinds = ["int", "int"]
        return Case("optional:" + shape, build, out, kinds)

    def tags(self):
        """The many-valued member: tested, shown, counted, of a party that is a person."""
        r = self.rng
        shape = r.choice(["tested", "shown", "counted", "of-a-person", "distinct-count"])
        t = r.choice(W.TAGS)
        tags = self.rows["tag"]
        party = self.ent["Party"]
        if shape == "tested":
            def build(m, C):
                x = C["Party"].ref()
                return [x.pid, x.name], [x.tag == t]
            out = [(p, party[p]["name"]) for p, g in tags if g == t]
            kinds = ["int", "str"]
        elif shape == "shown":
            def build(m, C):
                x = C["Party"].ref()
                return [x.pid, x.tag], []
            out = sorted(tags)
            kinds = ["int", "str"]
        elif shape == "counted":
            def build(m, C):
                x = C["Party"].ref()
                return [x.pid, A.count(x.tag).per(x)], []
            out = [(p, sum(1 for q, g in tags if q == p)) for p in party]
            kinds = ["int", "int"]
        elif shape == "of-a-person":
            def build(m, C):
                x, pe = C["Party"].ref(), C["Person"].ref()
                return [pe.pid, pe.age], [x.tag == t, x == pe]
            out = [(p, self.ent["Person"][p]["age"]) for p, g in tags if g == t and p in self.ent["Person"]]
            kinds = ["int", "int"]
        else:
            def build(m, C):
                x = C["Party"]
                return [A.count(dv.distinct(x.tag))], []
            out = [(len({g for _, g in tags}),)]
            kinds = ["int"]
        return Case("tags:" + shape, build, out, kinds)

    def union_target(self):
        """A link to a concept union, met by a variable of the union or of a member concept."""
        r = self.rng
        end = r.choice(["Holder", "Holder", "Person", "Org", "Vip", "type-count", "employer", "of-type"])
        if end == "employer":
            # A navigation from the member concept's variable that the union's link meets.
            def build(m, C):
                i, pe = C["Item"].ref(), C["Person"].ref()
                return [i.code, pe.pid, pe.employer.name], [C["Item"].holder(i, pe)]
            out = [(c, h, self.ent["Org"][self.ent["Person"][h]["employer"]]["name"])
                   for c, h in self.rows["holder"] if c in self.items and h in self.ent["Person"] and
                   self.ent["Person"][h]["employer"] in self.ent["Org"]]
            return Case("union:employer", build, out, ["str", "int", "str"])
        if end == "of-type":
            t = r.choice(["Person", "Org"])

            def build(m, C):
                i, h = C["Item"].ref(), C["Holder"].ref()
                return [i.code, i.price], [C["Item"].holder(i, h), h.concept_type == t]
            kind = self.rows["kind"]
            member = {"Person": "Person", "Vip": "Person", "Org": "Org"}
            out = [(c, self.items[c]["price"]) for c, h in self.rows["holder"] if c in self.items and
                   member[kind[h]] == t]
            return Case("union:of-type", build, out, ["str", "float"])
        held = [(c, h) for c, h in self.rows["holder"] if c in self.items]
        kind = self.rows["kind"]
        member = {"Person": "Person", "Vip": "Person", "Org": "Org"}

        def build(m, C):
            i, h = C["Item"].ref(), C["Holder" if end == "type-count" else end].ref()
            where = [C["Item"].holder(i, h)]
            if end == "type-count":
                return [h.concept_type, A.count(i).per(h.concept_type)], where
            if end == "Holder":
                return [i.code, h.id, h.concept_type], where
            return [i.code, h.pid, h.name], where
        if end == "type-count":
            per = collections.defaultdict(set)
            for c, h in held:
                per[member[kind[h]]].add(c)
            return Case("union:type-count", build, [(k, len(v)) for k, v in per.items()], ["str", "int"])
        if end == "Holder":
            return Case("union:holder", build, [(c, str(h), member[kind[h]]) for c, h in held], ["str", "str", "str"])
        out = [(c, h, self.ent[end][h]["name"]) for c, h in held if h in self.ent[end]]
        return Case("union:" + end, build, out, ["str", "int", "str"])


def _patron_is(self):
    """A link declared on the supertype compared with a variable of a subtype (or a sibling)."""
    r = self.rng
    xc, yc = r.choice(list(W.LINES)), r.choice(list(W.LINES))
    shown = r.choice(self._value_members(yc))
    flip = r.random() < 0.5

    def build(m, C):
        x, y = C[xc].ref(), C[yc].ref()
        return [x.pid, getattr(y, shown)], [(y == x.patron) if flip else (x.patron == y)]
    out = [(e["pid"], self.ent[yc][e["patron"]][shown]) for e in self.rows[xc] if e["patron"] in self.ent[yc]]
    return Case("patron_is", build, out, ["int", KIND[shown]])


Gen3.patron_is = _patron_is


OPTIONAL_SHAPES = ["from-optional", "two-from-optional", "chain", "chain-far-end-first", "chain-to-required",
                   "navigated-from-optional", "optional-link", "optional-link-counted", "to-optional",
                   "patron-from-optional", "to-optional-tested", "from-optional-tested", "to-optional-required-tested",
                   "from-optional-required-tested", "to-optional-counted", "from-optional-counted",
                   "sold-optional-buyer", "sold-optional-item", "union-optional-end", "union-optional-link",
                   "optional-tags", "to-optional-subtype", "from-optional-to-subtype"]
SHAPES = ["patron_is", "members", "members", "same_entity", "siblings", "siblings", "counts", "sold", "sold", "optional_refs",
          "optional_refs", "optional_refs", "tags", "union_target", "union_target"]


# ---- running a case on every road -------------------------------------------------------------------------------
def roads(world, case, stored):
    """{road: rows or "error: ..."} and the frame roads' column types. A case may give its whole query
    (`case.query(m, C, named)`) and the parameters it is run with (`case.params`)."""
    from .run import _rows_of_frame
    m, C = world.model, world.concepts
    out, dtypes = {}, {}
    ps = getattr(case, "params", None)

    def build(named=False):
        if getattr(case, "query", None):
            return case.query(m, C, named)
        proj, where = case.build(m, C)
        if named:
            proj = [dv.alias(p, f"c{i}") for i, p in enumerate(proj)]
        return m.where(*where).select(*proj) if where else m.select(*proj)

    def frame(road, df):
        if len(df.index) and df.columns.is_unique:
            dtypes[road] = [str(t) for t in df.dtypes]
        return _rows_of_frame(df)

    def read_back():
        m.use_cpp_compiler = False
        try:
            return frame("read_back", build().to_df(ps))
        finally:
            m.use_cpp_compiler = True

    def stored_rows():
        built = build(named=True)
        concept = (built if hasattr(built, "to_concept") else dv.concat(built)).to_concept()
        return _rows_of_frame(m.select(*[getattr(concept, n) for n in concept.properties]).to_df(ps))

    def to_sql():
        text = build().to_sql()
        return (m.con.execute(text, ps) if ps else m.con.execute(text)).fetchall()

    ways = [("to_df", lambda: frame("to_df", build().to_df(ps))),
            ("to_dict", lambda: [tuple(r.values()) for r in build().to_dict(ps)]),
            ("to_sql", to_sql), ("read_back", read_back)]
    for name, fn in ways + ([("stored", stored_rows)] if stored else []):
        try:
            out[name] = fn()
        except Exception as exc:  # a refusal is an answer to compare
            out[name] = "error: " + (type(exc).__name__ + ": " + str(exc)).splitlines()[0][:200]
    return out, dtypes


def check(world, case, stored):
    from .run import compare, type_fault
    bad = {}
    got_all, dtypes = roads(world, case, stored)
    for road, got in got_all.items():
        if isinstance(got, str):
            bad[road] = got
            continue
        reason = compare(got, case.expected, None) or type_fault(road, got, case.kinds)
        if reason:
            bad[road] = reason
    if "read_back" not in bad and len(dtypes) == 2 and dtypes["to_df"] != dtypes["read_back"]:
        bad["read_back"] = f"column types {dtypes['read_back']}, the default road's {dtypes['to_df']}"
    return bad or None


def run(n, seed, shapes=None, verbose=True, per_world=20, stored_sample=0.25):
    return run_family((W.random_rows, W.World, Gen3, check), n, seed, shapes, verbose, per_world, stored_sample)


def run_family(family, n, seed, shapes=None, verbose=True, per_world=20, stored_sample=0.25):
    """Asks `n` questions of fresh worlds of a family whose questions carry their answers: `family` is
    (random_rows(rng), World(rows), Gen(rng, rows), check(world, case, stored))."""
    import random
    random_rows, World, Gen, check_case = family
    rng = random.Random(seed)
    tally, wrong = collections.Counter(), collections.Counter()
    mismatches = []
    done = 0
    while done < n:
        rows = random_rows(rng)
        world = World(rows)
        gen = Gen(rng, rows)
        try:
            for _ in range(min(per_world, n - done)):
                case = gen.case(rng.choice(shapes) if shapes else None)
                bad = check_case(world, case, rng.random() < stored_sample)
                tell(case, bad, rows, tally, wrong, mismatches, verbose)
                done += 1
        finally:
            world.close()
    return done, tally, wrong, mismatches


def tell(case, bad, rows, tally, wrong, mismatches, verbose):
    """Counts a question asked, and keeps (and maybe prints) it when a road answered it wrong."""
    tally[case.shape] += 1
    if bad:
        wrong[case.shape] += 1
        mismatches.append((case, bad, rows))
        if verbose:
            print(f"MISMATCH [{case.shape}] expected {sorted(case.expected, key=repr)[:6]}\n  rows: {rows}\n  " +
                  "\n  ".join(f"{k}: {v}" for k, v in bad.items()), flush=True)


def main(argv):
    n = int(argv[0]) if argv else 200
    seed = int(argv[1]) if len(argv) > 1 else 1
    shapes = argv[2].split(",") if len(argv) > 2 else None
    return summary(*run(n, seed, shapes))


def summary(done, tally, wrong, mismatches, width=32):
    """Prints the tally of a run; 1 when a question was answered wrong, else 0."""
    print(f"{done} questions, {len(mismatches)} mismatches ({100.0 * len(mismatches) / max(done, 1):.1f}%)")
    for shape in sorted(tally):
        print(f"  {shape:{width}s} {tally[shape]:5d} run, {wrong[shape]:4d} mismatched")
    return 1 if mismatches else 0
