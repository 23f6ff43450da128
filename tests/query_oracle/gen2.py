"""Random queries over the second world (world2): the shapes of `gen.Gen` drawn from its concepts, and the ones its
declarations add: a key of text and one of two columns compared as entities, a subtype read through the members
of its supertype and its own, relationships with value fields and over three concepts, members derived by rules
and a concept defined from a query."""
from . import world2 as W
from .gen import Gen, prop
from .oracle import Evaluator


def _rel(name, *roles):
    return ("rel", name) + tuple(("v", x) for x in roles)


class Gen2(Gen):
    VALUE_MEMBERS = W.VALUE_MEMBERS
    LINKS = W.LINKS
    MEMBER_VALUES = W.MEMBER_VALUES
    ROWS2 = [("Staff", "S"), ("Site", "T"), ("Manager", "M")]
    ROWS3 = [("Staff", "S"), ("Site", "T"), ("Manager", "M"), ("City", "C")]
    KEY_MEMBER = {"Staff": "sid", "Manager": "sid", "City": "code"}

    # Correlated sub-questions: (outer concept, local concept, link(local var, outer var)).
    CORRELATIONS = [
        ("City", "Staff", lambda lv, ov: ("cmp", "=", prop(("v", lv), "home"), ("v", ov))),
        ("Site", "Staff", lambda lv, ov: ("cmp", "=", prop(("v", lv), "site"), ("v", ov))),
        ("City", "Manager", lambda lv, ov: ("cmp", "=", prop(("v", lv), "home"), ("v", ov))),
        ("City", "Site", lambda lv, ov: ("cmp", "=", ("v", ov), prop(("v", lv), "city"))),
        ("Staff", "Staff", lambda lv, ov: _rel("peer", ov, lv)),
        ("Staff", "Busy", lambda lv, ov: ("cmp", "=", prop(("v", lv), "bsid"), prop(("v", ov), "sid"))),
        ("Site", "Staff", lambda lv, ov: ("exists_visit", lv, ov)),
        ("City", "Staff", lambda lv, ov: ("exists_ship", lv, ov)),
    ]

    def values_of(self, var, concept, kind=None, nav=True, depth_limit=2):
        if concept in W.VALUE_VARIABLES:
            kd = W.VALUE_VARIABLES[concept]
            return [(("v", var), kd)] if kind is None or kind == kd else []
        out = super().values_of(var, concept, kind, nav, depth_limit)
        if concept == "City" and var in ("C", "C2") and kind in (None, "str") and not self._members_only:
            out.append((("v", var), "str"))  # a city is its code
        return out

    def _vs_of(self, q):
        vs = []
        for n, c in q["vars"].items():
            vs += self.values_of(n, c, nav=(len(q["vars"]) == 1))
        return vs

    def _base(self):
        r = self.rng
        shape = r.choice(["S", "S", "M", "C", "T", "SC", "ST", "SS", "SV", "SV", "SH", "SP", "SB", "MC", "MS", "MV"])
        one = {"S": ("S", "Staff"), "M": ("M", "Manager"), "C": ("C", "City"), "T": ("T", "Site")}
        if shape in one:
            v, c = one[shape]
            return {v: c}, self.values_of(v, c), []
        if shape == "SC":
            # A member of staff and the city they live in: a key of text compared as an entity.
            return {"S": "Staff", "C": "City"}, self.values_of("S", "Staff", nav=False) + \
                self.values_of("C", "City"), [("cmp", "=", prop(("v", "S"), "home"), ("v", "C"))]
        if shape == "ST":
            # The site they work at: a key of two columns compared as an entity.
            join = ("cmp", "=", prop(("v", "S"), "site"), ("v", "T")) if r.random() < 0.7 else \
                ("cmp", "=", ("v", "T"), prop(("v", "S"), "site"))
            return {"S": "Staff", "T": "Site"}, self.values_of("S", "Staff", nav=False) + \
                self.values_of("T", "Site"), [join]
        if shape == "SS":
            # Two members of staff at one site (or of one home city), compared as entities.
            link = r.choice(["site", "home"])
            joins = [("cmp", "=", prop(("v", "S"), link), prop(("v", "S2"), link))]
            if r.random() < 0.6:
                joins.append(("cmp", r.choice(["!=", "<"]) if r.random() < 0.3 else "!=", ("v", "S"), ("v", "S2")))
            return {"S": "Staff", "S2": "Staff"}, self.values_of("S", "Staff", nav=False) + \
                self.values_of("S2", "Staff", nav=False), joins
        if shape == "SV":
            # A visit: the relationship binds the site and both value fields.
            vars_ = {"S": "Staff", "T": "Site", "Day": "Day", "Hours": "Hours"}
            vs = self.values_of("S", "Staff", nav=False) + self.values_of("T", "Site", nav=False) + \
                [(("v", "Day"), "date"), (("v", "Hours"), "int")]
            return vars_, vs, [_rel("visit", "S", "T", "Day", "Hours")]
        if shape == "SH":
            # A shipment: a relationship of three concepts.
            vars_ = {"S": "Staff", "C": "City", "T": "Site"}
            vs = self.values_of("S", "Staff", nav=False) + self.values_of("C", "City", nav=False) + \
                self.values_of("T", "Site", nav=False)
            joins = [_rel("ship", "S", "C", "T")]
            if r.random() < 0.3:
                joins.append(("cmp", r.choice(["=", "!="]), prop(("v", "T"), "city"), ("v", "C")))
            return vars_, vs, joins
        if shape == "SP":
            # A relationship derived by a rule, read as the stored ones are.
            return {"S": "Staff", "S2": "Staff"}, self.values_of("S", "Staff", nav=False) + \
                self.values_of("S2", "Staff"), [_rel("peer", "S", "S2")]
        if shape == "SB":
            # A concept defined from a query, joined to the staff it names.
            return {"B": "Busy", "S": "Staff"}, self.values_of("B", "Busy") + self.values_of("S", "Staff"), \
                [("cmp", "=", prop(("v", "B"), "bsid"), prop(("v", "S"), "sid"))]
        if shape == "MC":
            return {"M": "Manager", "C": "City"}, self.values_of("M", "Manager", nav=False) + \
                self.values_of("C", "City", nav=False), [("cmp", "=", prop(("v", "M"), "home"), ("v", "C"))]
        if shape == "MV":
            # A relationship Staff declares, read through the subtype.
            vars_ = {"M": "Manager", "T": "Site", "Day": "Day", "Hours": "Hours"}
            vs = self.values_of("M", "Manager", nav=False) + self.values_of("T", "Site", nav=False) + \
                [(("v", "Day"), "date"), (("v", "Hours"), "int")]
            return vars_, vs, [_rel("visit", "M", "T", "Day", "Hours")]
        # A manager and a member of staff at one site, or the manager as the member of staff (one entity of two
        # concepts of one hierarchy: the subtype shares the supertype's keys).
        join = r.choice([("cmp", "=", prop(("v", "M"), "site"), prop(("v", "S"), "site")),
                         ("cmp", "=", ("v", "M"), ("v", "S")), ("cmp", "=", ("v", "S"), ("v", "M"))])
        return {"M": "Manager", "S": "Staff"}, self.values_of("M", "Manager", nav=False) + \
            self.values_of("S", "Staff", nav=False), [join]

    def grouped(self):
        """A grouped report over one of the world's joins: keys, aggregates per the keys, maybe a scalar beside."""
        r = self.rng
        vars_, vs, joins, extra = self.base()
        v = next(n for n, c in vars_.items() if c not in W.VALUE_VARIABLES)
        filters = joins + [self.cond(vs) for _ in range(r.randint(0, 1))]
        keys = [self.value(vs, plain=r.random() < 0.7) for _ in range(r.randint(1, 2))]
        keys = [t for t, kd in keys]
        proj = list(keys)
        for _ in range(r.randint(1, 2)):
            proj.append(self.agg(vs, v, per=keys))
        if r.random() < 0.3:
            proj.append(self.agg(vs, v, per=[]))
        return {"vars": vars_, "filters": filters, "proj": proj}

    def scalar(self):
        r = self.rng
        vars_, vs, joins, extra = self.base()
        v = next(n for n, c in vars_.items() if c not in W.VALUE_VARIABLES)
        filters = joins + [self.cond(vs) for _ in range(r.randint(0, 1))]
        proj = [self.agg(vs, v, per=[]) for _ in range(r.randint(1, 3))]
        if not filters and all(p[2] is None for p in proj):
            proj[0] = proj[0][:2] + (("v", v),) + proj[0][3:]
        return {"vars": vars_, "filters": filters, "proj": proj}

    def agg(self, vs, v, per, local=None, link=None):
        t = super().agg(vs, v, per, local, link)
        if t[1] == "count" and t[2] is not None and t[2][0] == "v" and t[2][1] in W.VALUE_VARIABLES:
            # A count of a value variable is asked as a count of the rows' entity (what a count of values counts,
            # rows or distinct values, the language leaves open).
            t = t[:2] + (("v", v),) + t[3:]
        return t

    def correlated(self):
        return self._fix_visit(super().correlated())

    def exists(self):
        return self._fix_visit(super().exists())

    @staticmethod
    def _fix_visit(q):
        """A sub-question over the visits of a site: its own variables are the visitor, the day and the hours."""
        def fix(t):
            if isinstance(t, tuple) and t and t[0] == "exists_visit":
                return _rel("visit", t[1], t[2], "Day", "Hours")
            if isinstance(t, tuple) and t and t[0] == "exists_ship":
                # shipped from the city to some site: the site is the sub-question's own variable
                return _rel("ship", t[1], t[2], "_T")
            if isinstance(t, tuple) and t and t[0] in ("agg", "exists"):
                local_i = 5 if t[0] == "agg" else 2
                where_i = 4 if t[0] == "agg" else 3
                where = [fix(w) for w in t[where_i]]
                local = dict(t[local_i])
                if any(w[0] == "rel" and w[1] == "visit" for w in where):
                    local.update({"Day": "Day", "Hours": "Hours"})
                if any(w[0] == "rel" and w[1] == "ship" for w in where):
                    local.update({"_T": "Site"})
                t = list(t)
                t[where_i], t[local_i] = where, local
                return tuple(t)
            if isinstance(t, tuple):
                return tuple(fix(x) if isinstance(x, tuple) else [fix(y) for y in x] if isinstance(x, list) else x
                             for x in t)
            return t
        q["filters"] = [fix(f) for f in q["filters"]]
        q["proj"] = [fix(p) for p in q["proj"]]
        return q

    def peers(self):
        """Values reached through the derived many-valued relationship (each peer's name), shown and maybe tested or
        counted per member of staff."""
        r = self.rng
        vs = self.values_of("S", "Staff")
        peer = ("nav", ("v", "S"), "peer")
        pvs = [(prop(peer, m), kd) for m, kd in W.VALUE_MEMBERS["Staff"].items()]
        if r.random() < 0.3:
            pvs += [(prop(("nav", peer, "home"), m), kd) for m, kd in W.VALUE_MEMBERS["City"].items()]
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        if r.random() < 0.3:
            filters.append(self.cond(pvs, depth=2))
        if r.random() < 0.4:
            key = self.value(self.values_of("S", "Staff", nav=False), plain=True)[0]
            return {"vars": {"S": "Staff"}, "filters": filters,
                    "proj": [key, ("agg", r.choice(["count", "max", "min"]), r.choice(pvs)[0], [key], [], {})]}
        return {"vars": {"S": "Staff"}, "filters": filters,
                "proj": [self.value(vs, plain=True)[0], r.choice(pvs)[0]]}

    def lookups(self):
        """Rows tied to one entity named by its key values: the staff at the site ('n', 2), living in the city 'osl',
        or shipping there (a key of two columns, a key of text)."""
        r = self.rng
        region, num = r.choice(W.REGIONS), r.randint(1, 3)
        site = ("lookup", "Site", (("region", region), ("num", num)))
        city = ("lookup", "City", (("code", r.choice(W.CODES)),))
        c, v = r.choice([("Staff", "S"), ("Manager", "M")])
        vs = self.values_of(v, c)
        tie = r.choice([("cmp", "=", prop(("v", v), "site"), site), ("cmp", "=", prop(("v", v), "home"), city),
                        ("cmp", "=", site, prop(("v", v), "site"))])
        filters = [tie] + [self.cond(vs) for _ in range(r.randint(0, 1))]
        proj = [self.value(vs)[0] for _ in range(r.randint(1, 2))]
        if r.random() < 0.3:
            key = self.value(vs, plain=True)[0]
            proj = [key, self.agg(vs, v, per=[key])]
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def visit_report(self):
        """What the visits of each site (or of each member of staff) hold: the hours summed, the latest day, how many
        long visits, asked as a correlated sub-question whose relationship binds the day and the hours."""
        r = self.rng
        oc, ov = r.choice([("Site", "X"), ("Staff", "X")])
        lc, lv = ("Staff", self.fresh("L")) if oc == "Site" else ("Site", self.fresh("L"))
        link = _rel("visit", lv, ov, "Day", "Hours") if oc == "Site" else _rel("visit", ov, lv, "Day", "Hours")
        local = {lv: lc, "Day": "Day", "Hours": "Hours"}
        lvs = self.values_of(lv, lc, nav=False) + [(("v", "Day"), "date"), (("v", "Hours"), "int")]
        func = r.choice(["sum", "max", "min", "count", "count_distinct", "avg"])
        if func in ("sum", "avg"):
            arg = r.choice([("v", "Hours"), ("v", "Hours"), ("prop", ("v", lv), "level" if lc == "Staff" else "num")])
        elif func == "count":
            arg = ("v", lv)
        else:
            arg = r.choice([("v", "Day"), ("v", "Hours"), self.value(lvs, plain=True)[0]])
            if func != "count_distinct" and self._kind_of(arg, lvs) == "bool":
                arg = ("v", "Hours")
        where = [link]
        if r.random() < 0.5:
            where.append(r.choice([("cmp", r.choice([">", ">=", "<"]), ("v", "Hours"), ("const", r.choice([1, 3, 4]))),
                                   ("cmp", r.choice([">", "<=", "="]), ("v", "Day"), ("const", r.choice(W.DAYS))),
                                   self.cond(lvs)]))
        a = ("agg", func, arg, [("v", ov)], where, local)
        ovs = self.values_of(ov, oc)
        filters = [self.cond(ovs) for _ in range(r.randint(0, 1))]
        proj = [self.value(self.values_of(ov, oc, nav=False), plain=True)[0]]
        if r.random() < 0.7:
            proj.append(("coalesce", a, ("const", 0)) if func == "count" and r.random() < 0.3 else a)
        else:
            filters.append(("cmp", r.choice([">", ">=", "<"]), a, ("const", r.choice([0, 1, 4]))) if func in
                           ("count", "count_distinct", "sum") else ("exists", r.random() < 0.5, local, where))
        return {"vars": {ov: oc}, "filters": filters, "proj": proj}

    _members_only = False

    def top_distinct(self):
        # Its sort keys are members of what it shows: a city itself is no member (the cut refuses it).
        self._members_only = True
        try:
            return super().top_distinct()
        finally:
            self._members_only = False

    def window_ordered(self):
        # In the order of a key no two rows share: a site's number alone is not one.
        rows = self.ROWS2
        self.ROWS2 = [("Staff", "S"), ("Manager", "M")]
        try:
            return super().window_ordered()
        finally:
            self.ROWS2 = rows

    @staticmethod
    def _kind_of(t, vs):
        return next((kd for x, kd in vs if x == t), None)

    # (self_join reads the first world's people and departments; exists_two nests this world's links in an exists)
    GROWN = [shape for shape in Gen.GROWN if shape not in ("self_join", "exists_two", "link_pair", "param_range")]

    SHAPES = ["visit_report", "visit_report", "visit_report", "lookups", "lookups", "plain", "plain", "plain", "plain", "distinct", "setop", "grouped", "grouped", "grouped", "scalar",
              "correlated", "correlated", "exists", "exists", "ordered", "ranked", "top_per", "top_groups",
              "peers", "peers", "filtered_report", "grouped_exprs", "case_chain", "rank_per", "window_over",
              "window_ordered", "agg_ratio", "top_distinct", "filter_per_key", "parameterized",
              "filtered_by_other_grouping"]


class Evaluator2(Evaluator):
    """The reference evaluator over the second world's rows: its links and relationships, the members its rules
    derive (computed by world2.derive) and the rows of the concept defined from a query."""
    LINK_TARGET = {m: t for (_, m), t in W.LINKS.items()}
    MULTI_TARGET = {m: t for (_, m), t in W.MULTI_LINKS.items()}
    VALUE_VARIABLES = W.VALUE_VARIABLES
    CONCEPTS = ("City", "Site", "Staff", "Manager", "Busy")

    def __init__(self, rows):
        super().__init__(rows)
        self.tags = {}

    def value_pool(self, kind):
        """The values a value variable takes where a relationship binds it: those the relationship's rows hold."""
        i = {"Day": 2, "Hours": 3}[kind]
        return [{"_key": x} for x in sorted({r[i] for r in self.rows["visit"]}, key=repr)]

    def value(self, t, b, ctx):
        if t[0] == "lookup":
            # The entity whose key members hold the values; none (so nothing compares equal) when there is none.
            fields = dict(t[2])
            found = [e for e in self.rows[t[1]] if all(e[k] == x for k, x in fields.items())]
            return ident(found[0]) if found else None
        return super().value(t, b, ctx)

    def cond(self, t, b, ctx):
        if t[0] == "rel":
            roles = tuple(ident(self.path(a, b)) for a in t[2:])
            if t[1] == "visit":
                return roles in self.rows["visit"]
            return roles in self.rows[t[1]]
        return super().cond(t, b, ctx)


from .oracle import ident  # noqa: E402
