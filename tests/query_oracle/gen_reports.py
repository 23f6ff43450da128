"""Random reports over the first world (world.py) as users write them: several aggregates of different kinds in one
select (entities and values counted, distinct values, totals of an expression, the smallest and largest text or
date, values joined into text), per one to three keys among which a link and a navigated value, groups whose
aggregates see no rows or only missing values, aggregates compared with each other or with a parameter, reports
cut by an aggregate, set operations of reports, an aggregate over the whole concept used in another one's
condition, and distinct rows over links."""
import datetime

from .gen import CONSTS, Gen, prop
from .gen2 import Gen2
from .oracle import value_kind


class Reports:
    """The family's shapes, drawn from the concepts of the world the generator it is mixed into draws from."""
    # Keys a report is grouped by: a plain value, a link (the key it stores) or a value one link away.
    def keys_of(self, v, c, n):
        r = self.rng
        own = [x for x in self.values_of(v, c, nav=False) if x[1] != "float"]
        links = [(prop(("v", v), m), None) for (o, m) in self.LINKS if o == c and v != "M"]
        navs = [x for x in self.values_of(v, c, depth_limit=1) if x[0][1][0] == "nav" and x[1] in ("str", "int")]
        out = []
        if r.random() < 0.15 and (c, v) in self.ROWS3:
            # the entity itself: a row per entity, also where two show the same values
            out.append(("v", v))
        for _ in range(20):
            if len(out) == n:
                break
            pool = r.choice([own, own, links or own, navs or own])
            t = r.choice(pool)[0]
            if t[0] == "prop" and t[2] in ("born",) and r.random() < 0.5:
                t = ("fn", "year", t)
            if t not in out:
                out.append(t)
        return out

    def kinds_agg(self, vs, v, per, where_p=0.3):
        """One aggregate of a kind users mix in a report."""
        r = self.rng
        num = [x for x in vs if x[1] in ("int", "float", "decimal")]
        ints = [x for x in vs if x[1] == "int"]
        text = [x for x in vs if x[1] == "str"]
        dates = [x for x in vs if x[1] == "date"]
        kind = r.choice(["count_ent", "count_val", "count_distinct", "sum_expr", "sum", "avg", "avg_case",
                         "minmax_text", "minmax_date", "sum_default", "count_distinct_link", "join_len",
                         "max_nav"])
        where = [self.cond(vs, depth=1)] if r.random() < where_p else []
        if kind == "count_ent" and v == "P" and "Person" in self.VALUE_MEMBERS and r.random() < 0.4:
            # A person's tags, many to a person: counted, counted once each, the largest.
            return ("agg", r.choice(["count", "count_distinct", "max"]), ("tag", ("v", v)), per, where, {})
        if kind == "count_ent":
            return ("agg", "count", ("v", v), per, where, {})
        if kind == "count_val":
            return ("agg", "count", self.value(vs, plain=True)[0], per, where, {})
        if kind == "count_distinct":
            return ("agg", "count_distinct", self.value([x for x in vs if x[1] != "bool"], plain=True)[0], per,
                    where, {})
        if kind == "count_distinct_link":
            own_links = [prop(("v", v), m) for (o, m) in self.LINKS if o == self._concept and v != "M"]
            if own_links:
                return ("agg", "count_distinct", r.choice(own_links), per, where, {})
            return ("agg", "count", ("v", v), per, where, {})
        if kind == "sum_expr" and len(num) >= 1:
            a, akd = r.choice(num)
            b, bkd = r.choice([x for x in num if x[1] != "decimal" or akd != "float"] or num)
            op = r.choice(["*", "*", "+", "-"])
            return ("agg", r.choice(["sum", "sum", "avg", "max"]), ("arith", op, a, b), per, where, {})
        if kind == "sum_default" and num:
            a, akd = r.choice(num)
            return ("agg", r.choice(["sum", "min", "avg"]), ("coalesce", a, ("const", 0 if akd == "int" else
                                                                              CONSTS[akd][0])), per, where, {})
        if kind == "avg_case" and num:
            # The average of a value chosen by a condition: the first arm that holds, else a default.
            kd = r.choice(["int"])
            arms = [([self.cond(vs, depth=1)], r.choice([x[0] for x in ints] + [("const", 1)]))]
            # (a chain needs a default or a second arm: one arm alone is a query, whose aggregate reads every row
            # of it)
            if r.random() < 0.3:
                arms.append(([self.cond(vs, depth=1)], r.choice([x[0] for x in ints] + [("const", 2)])))
            default = ("const", 0) if len(arms) < 2 or r.random() < 0.5 else None
            return ("agg", r.choice(["avg", "sum", "max"]), ("case", arms, default), per, where, {})
        if kind == "minmax_text" and text:
            return ("agg", r.choice(["min", "max"]), r.choice(text)[0], per, where, {})
        if kind == "minmax_date" and dates:
            return ("agg", r.choice(["min", "max"]), r.choice(dates)[0], per, where, {})
        if kind == "max_nav":
            navs = [x for x in vs if x[0][1][0] == "nav" and x[1] != "bool"]
            if navs:
                return ("agg", r.choice(["max", "min", "count", "count_distinct"]), r.choice(navs)[0], per, where,
                        {})
        if kind == "join_len" and text:
            if ("v", v) in per and r.random() < 0.6:
                # One entity's own value per group: the text joined is that value.
                return ("agg", "string_join", r.choice([x for x in text if x[0][1] == ("v", v)] or text)[0], per,
                        where, {})
            # The length of the group's names joined: the same whatever order they are joined in.
            return ("fn", "length", ("agg", "string_join", r.choice(text)[0], per, where, {}))
        return ("agg", r.choice(["sum", "avg", "min", "max"]), r.choice(num)[0], per, where, {})

    def _rows(self):
        r = self.rng
        c, v = r.choice(self.ROWS3)
        self._concept = c
        return c, v, self.values_of(v, c, depth_limit=1)

    def agg_kinds(self):
        """Several aggregates of different kinds per one to three keys, maybe beside a total over every row."""
        r = self.rng
        c, v, vs = self._rows()
        keys = self.keys_of(v, c, r.randint(1, 3))
        proj = list(keys)
        for _ in range(r.randint(2, 4)):
            proj.append(self.kinds_agg(vs, v, list(keys)))
        if r.random() < 0.25:
            proj.append(self.kinds_agg(vs, v, []))
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def agg_scalar_kinds(self):
        """Several aggregates of different kinds over every row, some under conditions that few or no rows meet."""
        r = self.rng
        c, v, vs = self._rows()
        proj = [self.kinds_agg(vs, v, [], where_p=0.6) for _ in range(r.randint(2, 4))]
        filters = [self.cond(vs) for _ in range(r.randint(0, 2))]
        if not filters and all(p[0] == "agg" and p[2] is None for p in proj):
            proj[0] = ("agg", "count", ("v", v), [], [], {})
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def agg_compared(self):
        """A report of the groups whose aggregates meet a test: two aggregates of the group compared, one compared
        with a parameter, or an aggregate of an expression with a constant."""
        r = self.rng
        c, v, vs = self._rows()
        keys = self.keys_of(v, c, r.randint(1, 2))
        num = [x for x in vs if x[1] in ("int", "float", "decimal")]
        a1 = self.kinds_agg(vs, v, list(keys), where_p=0.2)
        while value_kind(a1) not in ("int", "float", "decimal"):
            a1 = self.kinds_agg(vs, v, list(keys), where_p=0.2)
        x = r.random()
        if x < 0.4:
            a2 = ("agg", r.choice(["count", "max", "min", "avg", "sum"]), r.choice(num)[0], list(keys), [], {})
            test = ("cmp", r.choice([">", ">=", "<", "<=", "=", "!="]), a1, a2)
        elif x < 0.7:
            test = ("cmp", r.choice([">", ">=", "<", "<="]), a1, ("param", "lim", r.choice([0, 1, 2, 3, 20])))
        else:
            test = ("cmp", r.choice([">", ">=", "<"]), a1, ("const", r.choice([0, 1, 2, 25])))
        if r.random() < 0.25:
            test = ("or", test, ("cmp", "=", ("agg", "count", ("v", v), list(keys), [], {}), ("const", 1)))
        filters = [test] + [self.cond(vs) for _ in range(r.randint(0, 1))]
        proj = list(keys) + [self.kinds_agg(vs, v, list(keys)) for _ in range(r.randint(1, 2))]
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def agg_cut(self):
        """The first groups of a report in the order of an aggregate (ties broken by the keys, so the order is
        total), or every group in that order."""
        r = self.rng
        c, v, vs = self._rows()
        keys = self.keys_of(v, c, r.randint(1, 2))
        a = self.kinds_agg(vs, v, list(keys), where_p=0.2)
        while a[0] != "agg":
            a = self.kinds_agg(vs, v, list(keys), where_p=0.2)
        sort = [(a, r.choice([None, "asc", "desc"]))] + [(k, r.choice([None, "asc", "desc"])) for k in keys]
        kind = r.choice(["top", "bottom", "limit", "order_by"])
        k = None if kind == "order_by" else r.randint(1, 4)
        if k is not None and r.random() < 0.25:
            k = ("param", "k", k)
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        return {"vars": {v: c}, "filters": filters, "cut": (kind, k, sort), "proj": [a] + list(keys)}

    def union_reports(self):
        """A set operation of reports of the same column kinds, each with an aggregate per its key."""
        r = self.rng
        from .oracle import column_kinds
        members = []
        kinds = None
        for _ in range(12):
            c, v, vs = self._rows()
            key = self.keys_of(v, c, 1)
            q = {"vars": {v: c}, "filters": [self.cond(vs) for _ in range(r.randint(0, 1))],
                 "proj": key + [self.kinds_agg(vs, v, list(key))]}
            ks = column_kinds(q)
            if None in ks:
                continue
            if kinds is None:
                kinds = ks
                members.append(q)
            elif ks == kinds:
                members.append(q)
            if len(members) == 3:
                break
        if len(members) < 2:
            return self.agg_kinds()
        return {"setop": r.choice(["union", "concat"]), "members": members}

    def whole_in_filter(self):
        """An aggregate over every entity of the concept (a variable of its own) inside another aggregate's
        condition or the query's: the count per key of those above the average, the total of those below the
        largest."""
        r = self.rng
        c, v, vs = self._rows()
        own = self.values_of(v, c, nav=False)
        num = [x for x in own if x[1] in ("int", "float")] or [x for x in own if x[1] in ("int", "float", "decimal")]
        m, mkd = r.choice(num)
        lv = self.fresh("L")
        whole = ("agg", r.choice(["avg", "max", "min"]), prop(("v", lv), m[2]), [], [], {lv: c})
        test = ("cmp", r.choice([">", ">=", "<", "<="]), m, whole)
        keys = self.keys_of(v, c, r.randint(1, 2))
        proj = list(keys)
        if r.random() < 0.5:
            for _ in range(r.randint(1, 2)):
                a = self.kinds_agg(vs, v, list(keys), where_p=0)
                if a[0] == "agg":
                    a = a[:4] + ([test],) + a[5:]
                proj.append(a)
            filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        else:
            proj.append(self.kinds_agg(vs, v, list(keys)))
            filters = [test]
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def distinct_links(self):
        """Distinct rows of links and values, or entities counted beside values counted (a person counted once
        however many of their values there are)."""
        r = self.rng
        c, v, vs = self._rows()
        keys = self.keys_of(v, c, r.randint(1, 3))
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        if r.random() < 0.5:
            return {"vars": {v: c}, "filters": filters, "proj": keys, "distinct": True}
        own_links = [prop(("v", v), m) for (o, m) in self.LINKS if o == c and v != "M"]
        key = keys[:1]
        proj = key + [("agg", "count", ("v", v), key, [], {})]
        for t in own_links + [self.value(vs, plain=True)[0]]:
            proj.append(("agg", r.choice(["count", "count_distinct"]), t, key, [], {}))
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def joined_kinds(self):
        """Aggregates of both ends of a join per one end (and a value): the people of each department, counted and
        summed, and the department's own values."""
        r = self.rng
        if "Person" not in self.VALUE_MEMBERS:
            return self.agg_kinds()
        if r.random() < 0.5:
            vars_ = {"P": "Person", "D": "Dept"}
            join = ("cmp", "=", prop(("v", "P"), "dept"), ("v", "D"))
            vs = self.values_of("P", "Person", nav=False) + self.values_of("D", "Dept", nav=False)
            many, one = "P", "D"
        else:
            vars_ = {"O": "Ord", "P": "Person"}
            join = ("cmp", "=", prop(("v", "O"), "buyer"), ("v", "P"))
            vs = self.values_of("O", "Ord", nav=False) + self.values_of("P", "Person", nav=False)
            many, one = "O", "P"
        self._concept = vars_[many]
        keys = [("v", one)] + ([r.choice([x for x in vs if x[1] in ("str", "int")])[0]] if r.random() < 0.5 else [])
        proj = list(keys)
        for _ in range(r.randint(2, 3)):
            proj.append(self.kinds_agg(vs, many, list(keys)))
        if r.random() < 0.3:
            proj.append(("agg", "count", ("v", one), [], [], {}))
        filters = [join] + [self.cond(vs) for _ in range(r.randint(0, 1))]
        return {"vars": vars_, "filters": filters, "proj": proj}

    def agg_arith(self):
        """Arithmetic over a group's aggregates (a total per entity counted, a spread), shown and tested, and an
        aggregate of dates or text compared with a parameter."""
        r = self.rng
        c, v, vs = self._rows()
        keys = self.keys_of(v, c, r.randint(1, 2))
        num = [x for x in vs if x[1] in ("int", "float", "decimal")]
        a, akd = r.choice(num)
        terms = [("arith", "/", ("agg", "sum", a, list(keys), [], {}), ("agg", "count", ("v", v), list(keys), [], {})),
                 ("arith", "-", ("agg", "max", a, list(keys), [], {}), ("agg", "min", a, list(keys), [], {})),
                 ("arith", "*", ("agg", "count", a, list(keys), [], {}), ("const", 2)),
                 ("arith", "+", ("agg", "sum", a, list(keys), [], {}), ("agg", "sum", r.choice(num)[0], list(keys),
                                                                        [], {}))]
        term = r.choice(terms)
        proj = list(keys) + [term] + [self.kinds_agg(vs, v, list(keys)) for _ in range(r.randint(0, 1))]
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        x = r.random()
        if x < 0.35:
            filters.append(("cmp", r.choice([">", "<=", "!="]), r.choice(terms), ("const", r.choice([0, 1, 2, 10]))))
        elif x < 0.7:
            ordered = [t for t in vs if t[1] in ("date", "str")]
            if ordered:
                t, kd = r.choice(ordered)
                pool = self.MEMBER_VALUES.get(t[2], []) if t[0] == "prop" else []
                bound = r.choice(pool or CONSTS[kd]) if kd != "date" else r.choice(
                    CONSTS["date"] + [datetime.date(2024, 1, 31)])
                if bound is not None:
                    filters.append(("cmp", r.choice([">", ">=", "<", "<="]),
                                    ("agg", r.choice(["min", "max"]), t, list(keys), [], {}), ("param", "b", bound)))
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def hidden_keys(self):
        """Aggregates per keys not all shown: a row per value of every key, also where two show the same values."""
        r = self.rng
        c, v, vs = self._rows()
        keys = self.keys_of(v, c, 2)
        # (the key not shown stays on the row: the evaluator reads a navigation of the rows only where it is shown)
        keys.sort(key=lambda t: "'nav'" not in repr(t))
        if len(keys) > 1 and "'nav'" in repr(keys[1]):
            keys = keys[:1]
        shown = keys[:1]
        proj = list(shown) + [self.kinds_agg(vs, v, list(keys))]
        while proj[-1][0] != "agg":
            proj[-1] = self.kinds_agg(vs, v, list(keys))
        if r.random() < 0.5:
            proj.append(("agg", "count", ("v", v), list(keys), [], {}))
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def scalar_union(self):
        """A set operation of one-row reports over different concepts: how many of each, a total of each."""
        r = self.rng
        members = []
        for _ in range(r.randint(2, 3)):
            c, v, vs = self._rows()
            func = r.choice(["count", "count_distinct", "max"])
            arg = ("v", v) if func == "count" else self.value([x for x in vs if x[1] == "int"] or vs, plain=True)[0]
            if value_kind(arg) != "int":
                func, arg = "count", ("v", v)
            members.append({"vars": {v: c}, "filters": [self.cond(vs) for _ in range(r.randint(0, 1))],
                            "proj": [("const", r.choice(["a", "b"])), ("agg", func, arg, [], [], {})]})
        return {"setop": r.choice(["union", "concat"]), "members": members}

    def _entity_aggregate(self, oc, ov, lc, link, funcs=("count", "count", "sum", "max", "min")):
        """An aggregate of each `ov`'s own (over the `lc` entities its link reaches), of whole numbers: how many
        people each department has, the total of their ages."""
        r = self.rng
        lv = self.fresh("L")
        # Sometimes read through a navigation of the entity's own (each person's department's name): the report
        # builds the key afresh wherever it stands, shown, as a key, sorted by, and each copy then reads
        # navigations of its own, which must make the one key all the same.
        nav = r.random() < 0.35
        ints = [x for x in self.values_of(lv, lc, nav=nav, depth_limit=1) if x[1] == "int"]
        func = r.choice(funcs) if ints else "count"
        arg = ("v", lv) if func == "count" else r.choice(ints)[0]
        where = [link(lv, ov)] + ([self.cond(self.values_of(lv, lc, nav=nav, depth_limit=1), depth=1)]
                                  if r.random() < (0.6 if nav else 0.3) else [])
        a = ("agg", func, arg, [("v", ov)], where, {lv: lc})
        if func != "count" and r.random() < 0.5:
            a = ("coalesce", a, ("const", 0))
        return a

    def _correlations(self):
        # (links that compare a member with the entity: a relationship's pairs are the many-valued shapes' own)
        return [(oc, lc, link) for oc, lc, link in self.CORRELATIONS if link("L", "X")[0] == "cmp"]

    def agg_keys(self):
        """Entities counted (or totalled) per an aggregate of each entity's own, as users ask "how many departments
        have each head count": the key shown or not, beside a plain key or a second such aggregate, maybe in
        arithmetic, the groups filtered on their count or cut in its order."""
        r = self.rng
        oc, lc, link = r.choice(self._correlations())
        ov = "X"
        self._concept = oc
        ovs = self.values_of(ov, oc, nav=False)
        keys = [self._entity_aggregate(oc, ov, lc, link)]
        x = r.random()
        if x < 0.2:
            keys[0] = ("arith", r.choice(["*", "+"]), keys[0], ("const", r.choice([2, 10])))
        elif x < 0.4:
            keys.append(self._entity_aggregate(oc, ov, *r.choice([c[1:] for c in self._correlations() if c[0] == oc])))
        elif x < 0.55:
            keys.append(r.choice([t for t in ovs if t[1] in ("str", "int")])[0])
        counted = ("agg", "count", ("v", ov), list(keys), [], {})
        aggs = [counted] + [self.kinds_agg(ovs, ov, list(keys), where_p=0.2) for _ in range(r.randint(0, 1))]
        filters = [self.cond(ovs) for _ in range(r.randint(0, 1))]
        if r.random() < 0.2:
            filters.append(("cmp", r.choice([">", ">="]), counted, ("const", r.choice([1, 2]))))
        shown = [k for k in keys if r.random() < 0.75]
        q = {"vars": {ov: oc}, "filters": filters, "proj": shown + aggs}
        if r.random() < 0.25 and len(shown) == len(keys):
            # (the sort keys shown first, as the check reads them; the keys break the ties)
            sort = [(counted, r.choice([None, "asc", "desc"]))] + [(k, r.choice([None, "asc", "desc"])) for k in keys]
            kind = r.choice(["top", "bottom", "order_by"])
            q["cut"] = (kind, None if kind == "order_by" else r.randint(1, 3), sort)
            q["proj"] = [counted] + list(keys) + aggs[1:]
        return q

    def agg_of_aggs(self):
        """An aggregate of each entity's own aggregate: the largest head count, the average total, how many distinct
        counts, over every entity or per a value of it."""
        r = self.rng
        oc, lc, link = r.choice(self._correlations())
        ov = "X"
        self._concept = oc
        ovs = self.values_of(ov, oc, nav=False)
        inner = self._entity_aggregate(oc, ov, lc, link)
        keys = [r.choice([t for t in ovs if t[1] in ("str", "int")])[0]] if r.random() < 0.4 else []
        proj = list(keys) + [("agg", r.choice(["max", "min", "sum", "avg", "count_distinct"]), inner, list(keys), [],
                              {}) for _ in range(r.randint(1, 2))]
        filters = [self.cond(ovs) for _ in range(r.randint(0, 1))]
        return {"vars": {ov: oc}, "filters": filters, "proj": proj}

    SHAPES = ["agg_kinds", "agg_kinds", "agg_scalar_kinds", "agg_compared", "agg_compared", "agg_cut", "agg_cut",
              "union_reports", "whole_in_filter", "distinct_links", "joined_kinds", "joined_kinds", "agg_arith",
              "agg_arith", "hidden_keys", "scalar_union", "agg_keys", "agg_keys", "agg_of_aggs"]
    GROWN = []


class ReportsGen(Reports, Gen):
    """The family over the first world: people, departments and orders."""


class ReportsGen2(Reports, Gen2):
    """The family over the second world: keys of text and of two columns, a subtype."""
