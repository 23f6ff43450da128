"""Random query descriptions, one family at a time (see `ir` for the description's form)."""
import random

from .world import CNAMES, NAMES, TAGS

INT_MEMBERS = {"Person": ["age", "qty", "pid"], "Order": ["oid"], "Company": ["cid"], "Line": ["lqty", "lnum"],
               "Employee": ["age", "level", "pid"]}
STR_MEMBERS = {"Person": ["name"], "Company": ["name"], "Employee": ["name"]}
FLOAT_MEMBERS = {"Order": ["amount"]}
INT_LITS = [0, 1, 5, 20, 30, 35, 40]
STR_LITS = NAMES + CNAMES + ["B", "a"]
OPS = ["==", "!=", "<", "<=", ">", ">="]


class Gen:
    def __init__(self, rng: random.Random):
        self.r = rng

    def pick(self, seq):
        return self.r.choice(seq)

    def chance(self, p):
        return self.r.random() < p

    # values of a variable, by type ------------------------------------------------------------------------------
    def int_value(self, v, concept):
        r = self.r.random()
        if concept == "Order" and r < 0.4:
            return ("nav", v, ("buyer", self.pick(["age", "qty", "pid"])))
        if concept == "Line" and r < 0.3:
            return ("nav", v, ("order", "buyer", "age")) if self.chance(0.5) else ("nav", v, ("order", "oid"))
        if concept == "Order":
            return ("m", v, "oid")
        base = ("m", v, self.pick(INT_MEMBERS[concept]))
        if self.chance(0.1):
            return ("ar", self.pick(["+", "-", "*"]), base, ("lit", self.pick([1, 2, 10])))
        if self.chance(0.05):
            return ("fn", "abs", (("ar", "-", base, ("lit", 35)),))
        return base

    def str_value(self, v, concept):
        if concept == "Person" and self.chance(0.3):
            base = ("nav", v, ("employer", "name"))
        elif concept == "Order":
            base = ("nav", v, ("buyer", "name")) if self.chance(0.7) else ("nav", v, ("buyer", "employer", "name"))
        elif concept == "Line":
            base = ("nav", v, ("order", "buyer", "name"))
        else:
            base = ("m", v, "name")
        if self.chance(0.1):
            return ("fn", self.pick(["upper", "lower"]), (base,))
        if self.chance(0.05):
            return ("fn", "concat", (base, ("lit", "x")))
        return base

    def comparison(self, v, concept):
        if concept in ("Order",) and self.chance(0.4):
            return ("cmp", self.pick(OPS), ("m", v, "amount"), ("lit", self.pick([5.0, 10.0, 15.0, 20.0])))
        if self.chance(0.4):
            a = self.str_value(v, concept)
            if a[0] == "fn" and a[1] in ("upper", "lower") and self.chance(0.5):
                return ("cmp", "==", a, ("lit", self.pick(["ANN", "ann", "ACME", "acme"])))
            if self.chance(0.1):
                return ("cmp", "==", ("fn", "length", (a,)), ("lit", self.pick([2, 3, 4])))
            return ("cmp", self.pick(OPS), a, ("lit", self.pick(STR_LITS)))
        return ("cmp", self.pick(OPS), self.int_value(v, concept), ("lit", self.pick(INT_LITS)))

    def presence(self, v, concept):
        if concept == "Person":
            return ("pres", ("m", v, self.pick(["name", "age", "qty", "employer"])))
        if concept == "Order":
            return ("pres", ("m", v, self.pick(["amount", "buyer"])))
        if concept == "Line":
            return ("pres", ("m", v, "lqty"))
        if concept == "Employee":
            return ("pres", ("m", v, self.pick(["name", "age", "level"])))
        return ("pres", ("m", v, "name"))

    def atom(self, v, concept):
        r = self.r.random()
        if r < 0.6:
            return self.comparison(v, concept)
        if r < 0.75:
            return self.presence(v, concept)
        if concept == "Person" and r < 0.9:
            return ("isin", ("m", v, "age"), tuple(self.r.sample([20, 30, 40, 50], 2)))
        if concept == "Person" and r < 0.95:
            return ("isin", ("m", v, "name"), tuple(self.r.sample(NAMES, 2)))
        if concept == "Person":
            return ("flag", v)
        return self.comparison(v, concept)

    def formula(self, v, concept, depth=2):
        r = self.r.random()
        if depth <= 0 or r < 0.5:
            return self.atom(v, concept)
        if r < 0.7:
            return ("and", self.formula(v, concept, depth - 1), self.formula(v, concept, depth - 1))
        if r < 0.85:
            return ("or", self.formula(v, concept, depth - 1), self.formula(v, concept, depth - 1))
        if r < 0.95:
            return ("not", self.formula(v, concept, depth - 1))
        return ("notsql", self.formula(v, concept, depth - 1))

    def plain_columns(self, v, concept, n=None):
        n = self.r.randint(1, 3) if n is None else n
        out = []
        for _ in range(n):
            r = self.r.random()
            if concept == "Order" and r < 0.3:
                out.append(("m", v, "amount"))
            elif r < 0.5 and concept in ("Person", "Company", "Order", "Line", "Employee"):
                out.append(self.str_value(v, concept) if concept != "Line" else ("m", v, "lqty"))
            else:
                out.append(self.int_value(v, concept))
        return tuple(out)

    def maybe_alias(self, cols):
        if self.chance(0.3):
            return tuple(("alias", f"c{i}", c) for i, c in enumerate(cols))
        return cols

    # families -----------------------------------------------------------------------------------------------
    def filters(self):
        concept = self.pick(["Person", "Person", "Order", "Company", "Line"])
        v = {"Person": "p", "Order": "o", "Company": "c", "Line": "l"}[concept]
        fs = tuple(self.formula(v, concept) for _ in range(self.r.randint(1, 2)))
        cols = self.maybe_alias(self.plain_columns(v, concept))
        if concept == "Person" and self.chance(0.1):
            # A membership test as a column, with a missing value in its list.
            cols = cols + (("isin", ("m", v, "age"), (40, None) if self.chance(0.5) else (40, 30)),)
        return ("q", fs, cols, None, False)

    def navigation(self):
        forms = [
            lambda: (("cmp", "==", ("m", "o", "buyer"), ("var", "p")),),
            lambda: (("cmp", "==", ("m", "p", "employer"), ("var", "c")),),
            lambda: (("cmp", "==", ("m", "l", "order"), ("var", "o")),),
        ]
        joins = self.pick(forms)()
        vs = [v for j in joins for v in (j[2][1], j[3][1])]
        concepts = {"p": "Person", "o": "Order", "c": "Company", "l": "Line"}
        fs = list(joins)
        for _ in range(self.r.randint(0, 2)):
            v = self.pick(vs)
            fs.append(self.formula(v, concepts[v], 1))
        cols = []
        for v in vs:
            cols.extend(self.plain_columns(v, concepts[v], 1))
        if self.chance(0.5):
            v = self.pick(["p", "o", "l"])
            fs = [self.formula(v, concepts[v], 1)]
            cols = list(self.plain_columns(v, concepts[v], 2))
        return ("q", tuple(fs), self.maybe_alias(tuple(cols)), None, False)

    def relationship(self):
        fs = [("knows", "p", "f")]
        for _ in range(self.r.randint(0, 2)):
            fs.append(self.formula(self.pick(["p", "f"]), "Person", 1))
        if self.chance(0.2):
            fs.append(("knows", "f", "g"))
        cols = self.plain_columns("p", "Person", 1) + self.plain_columns("f", "Person", 1)
        return ("q", tuple(fs), self.maybe_alias(cols), None, False)

    def value_bridge(self):
        r = self.r.random()
        if r < 0.3:
            fs = [("tag", "p", ("lit", self.pick(TAGS)))]
            cols = self.plain_columns("p", "Person", 1)
        elif r < 0.6:
            fs = [("tag", "p", ("tv", "t"))]
            if self.chance(0.5):
                fs.append(("cmp", self.pick(["==", "!=", "<", ">"]), ("tv", "t"), ("lit", self.pick(TAGS))))
            cols = (("m", "p", "pid"), ("tv", "t"))
        else:
            fs = [("tag", "p", ("tv", "t1")), ("tag", "p", ("tv", "t2")),
                  ("cmp", self.pick(["<", "!=", "=="]), ("tv", "t1"), ("tv", "t2"))]
            cols = (("m", "p", "pid"), ("tv", "t1"), ("tv", "t2"))
        if self.chance(0.3):
            fs.append(self.formula("p", "Person", 1))
        return ("q", tuple(fs), cols, None, False)

    def negation(self):
        r = self.r.random()
        if r < 0.25:
            g = ("knows", "p", "f")
            if self.chance(0.5):
                g = ("and", g, self.formula("f", "Person", 1))
            f = ("not", g)
        elif r < 0.45:
            f = ("not", ("tag", "p", ("lit", self.pick(TAGS))))
        elif r < 0.6:
            f = ("not", ("cmp", self.pick(OPS), ("nav", "p", ("employer", "name")), ("lit", self.pick(CNAMES))))
        elif r < 0.75:
            f = ("exists", True, "t", ())  # placeholder replaced below
            f = ("not", ("and", ("tag", "p", ("tv", "t")), ("cmp", "==", ("tv", "t"), ("lit", self.pick(TAGS)))))
        else:
            f = ("not", self.formula("p", "Person", 2))
        fs = [f]
        if self.chance(0.3):
            fs.append(self.formula("p", "Person", 1))
        return ("q", tuple(fs), self.plain_columns("p", "Person", 1) + (("m", "p", "pid"),), None, False)

    def exists(self):
        negated = self.chance(0.5)
        r = self.r.random()
        if r < 0.4:
            inner = (("knows", "p", "f"),) + ((self.formula("f", "Person", 1),) if self.chance(0.6) else ())
            f = ("exists", negated, "f", inner)
        elif r < 0.7:
            inner = (("cmp", "==", ("m", "o", "buyer"), ("var", "p")),) + \
                ((self.formula("o", "Order", 1),) if self.chance(0.6) else ())
            f = ("exists", negated, "o", inner)
        else:
            inner = (("cmp", "==", ("m", "p", "employer"), ("var", "c")),) + \
                ((self.formula("p", "Person", 1),) if self.chance(0.6) else ())
            return ("q", (("exists", negated, "p", inner),), (("m", "c", "name"), ("m", "c", "cid")), None, False)
        fs = (f,) + ((self.formula("p", "Person", 1),) if self.chance(0.3) else ())
        return ("q", fs, (("m", "p", "pid"), ("m", "p", "name")), None, False)

    def aggregate(self):
        fn = self.pick(["count", "sum", "min", "max", "avg"])
        r = self.r.random()
        if r < 0.3:
            # Pooled over the query's rows, grouped by the plain columns.
            concept = self.pick(["Person", "Order"])
            v = "p" if concept == "Person" else "o"
            arg = ("var", v) if fn == "count" and self.chance(0.5) else \
                (("m", v, "amount") if concept == "Order" else self.int_value(v, concept))
            fs = tuple(self.formula(v, concept, 1) for _ in range(self.r.randint(0, 1)))
            if fn == "count" and fs and self.chance(0.2):
                arg = None
            plain = self.plain_columns(v, concept, self.r.randint(0, 1))
            cols = plain + (("agg", fn, arg, (), ()),)
            return ("q", fs, cols, None, False)
        if r < 0.5:
            # Per an entity, over a join.
            if self.chance(0.5):
                fs = (("cmp", "==", ("m", "o", "buyer"), ("var", "p")),)
                arg = ("var", "o") if fn == "count" else ("m", "o", "amount")
                per = (("var", "p"), ("m", "p", "name"))
                return ("q", fs, (("m", "p", "name"), ("agg", fn, arg, per, ())), None, False)
            fs = (("cmp", "==", ("m", "p", "employer"), ("var", "c")),)
            arg = ("var", "p") if fn == "count" else ("m", "p", "age")
            if self.chance(0.5):
                return ("q", fs, (("var", "c"), ("agg", fn, arg, (("var", "c"),), ())), None, False)
            per = (("var", "c"), ("m", "c", "name"))
            return ("q", fs, (("m", "c", "name"), ("agg", fn, arg, per, ())), None, False)
        if r < 0.65:
            # Its own filters, per an outer entity.
            if self.chance(0.5):
                where = (("knows", "p", "f"),) + ((self.formula("f", "Person", 1),) if self.chance(0.4) else ())
                arg = ("var", "f") if fn == "count" else ("m", "f", "age")
            else:
                where = (("cmp", "==", ("m", "o", "buyer"), ("var", "p")),) + \
                    ((self.formula("o", "Order", 1),) if self.chance(0.4) else ())
                arg = ("var", "o") if fn == "count" else ("m", "o", "amount")
            fs = tuple(self.formula("p", "Person", 1) for _ in range(self.r.randint(0, 1)))
            return ("q", fs, (("m", "p", "name"), ("agg", fn, arg, (("var", "p"),), where)), None, False)
        if r < 0.75:
            # An aggregate per the outer entity, over its own rows, compared with a member of that entity (either
            # side, perhaps negated): the shape of a requirement.
            if self.chance(0.5):
                where = (("cmp", "==", ("m", "o", "buyer"), ("var", "p")),) + \
                    ((self.formula("o", "Order", 1),) if self.chance(0.3) else ())
                arg = ("var", "o") if fn == "count" else self.pick([("m", "o", "amount"), ("m", "o", "oid")])
            else:
                where = (("knows", "p", "f"),) + ((self.formula("f", "Person", 1),) if self.chance(0.3) else ())
                arg = ("var", "f") if fn == "count" else self.pick([("m", "f", "age"), ("nav", "f", ("employer", "cid"))])
            inner = ("agg", fn, arg, (("var", "p"),), where)
            member = ("m", "p", self.pick(["age", "qty", "pid"]))
            f = ("cmp", self.pick(OPS), inner, member) if self.chance(0.5) else ("cmp", self.pick(OPS), member, inner)
            if self.chance(0.3):
                f = ("not", f)
            if self.chance(0.5):
                return ("q", (f,), (("m", "p", "pid"),), None, False)
            return ("q", (), (("m", "p", "pid"), ("case", (((f,), ("lit", "bad")),), ("lit", "ok"))), None, False)
        if r < 0.8:
            # An aggregate in a filter, over its own rows: uncorrelated, or per the outer entity.
            if self.chance(0.5):
                inner = ("agg", self.pick(["avg", "max", "min"]), ("m", "f", "age"), (),
                         (("pres", ("m", "f", "age")),) + ((self.formula("f", "Person", 1),) if self.chance(0.5) else ()))
                f = ("cmp", self.pick(OPS), ("m", "p", "age"), inner)
            else:
                inner = ("agg", "count", ("var", "o"), (("var", "p"),), (("cmp", "==", ("m", "o", "buyer"), ("var", "p")),))
                f = ("cmp", self.pick([">=", "==", "<"]), inner, ("lit", self.pick([0, 1, 2])))
            return ("q", (f,), (("m", "p", "pid"),), None, False)
        if r < 0.88:
            # An aggregate of a per-group aggregate.
            outer = self.pick(["sum", "avg", "max", "min", "count"])
            if self.chance(0.5):
                fs = (("cmp", "==", ("m", "p", "employer"), ("var", "c")),)
                inner = ("agg", "count", ("var", "p"), (("var", "c"),), ())
            else:
                fs = (("cmp", "==", ("m", "o", "buyer"), ("var", "p")),)
                inner = ("agg", self.pick(["count", "sum"]), ("var", "o") if self.chance(0.5) else ("m", "o", "amount"),
                         (("var", "p"),), ())
                if inner[1] == "sum" and inner[2][0] == "var":
                    inner = ("agg", "count") + inner[2:]
            return ("q", fs, (("agg", outer, inner, (), ()),), None, False)
        # Aggregates over a navigated member.
        arg = self.pick([("nav", "o", ("buyer", "age")), ("nav", "o", ("buyer", "qty"))])
        cols = (("agg", fn if fn != "count" else "max", arg, (), ()),)
        if self.chance(0.4):
            cols = (("nav", "o", ("buyer", "name")),) + cols
        return ("q", (), cols, None, False)

    def case(self):
        arms = []
        for i in range(self.r.randint(1, 3)):
            conds = (self.formula("p", "Person", 1),)
            value = ("lit", f"a{i}") if self.chance(0.7) else \
                (("m", "p", "name") if self.chance(0.6) else ("nav", "p", ("employer", "name")))
            arms.append((conds, value))
        default = ("lit", "z") if len(arms) == 1 or self.chance(0.7) else None
        return ("q", (), (("m", "p", "pid"), ("case", tuple(arms), default)), None, False)

    def distinct(self):
        if self.chance(0.2):
            # Counts over two references per company, each with its own filters.
            people = ("agg", "count", ("var", "p"), (("var", "c"),), (("cmp", "==", ("m", "p", "employer"), ("var", "c")),))
            orders = ("agg", "count", ("var", "o"), (("var", "c"),),
                      (("cmp", "==", ("nav", "o", ("buyer", "employer")), ("var", "c")),))
            cols = (("m", "c", "name"), people) + ((orders,) if self.chance(0.7) else ())
            return ("q", (), cols, None, True)
        concept = self.pick(["Person", "Order"])
        v = "p" if concept == "Person" else "o"
        fs = tuple(self.formula(v, concept, 1) for _ in range(self.r.randint(0, 1)))
        return ("q", fs, self.plain_columns(v, concept, self.r.randint(1, 2)), None, True)

    def keys(self, v, concept, tiebreak=True):
        keys = []
        for _ in range(self.r.randint(1, 2)):
            val = self.int_value(v, concept) if concept != "Order" or self.chance(0.5) else ("m", v, "amount")
            keys.append((val, self.pick(["asc", "desc"])))
        if tiebreak:
            keys.append((("m", v, "pid" if concept == "Person" else "oid"), self.pick(["asc", "desc"])))
        return tuple(keys)

    def topk(self):
        concept = self.pick(["Person", "Order"])
        v = "p" if concept == "Person" else "o"
        fs = tuple(self.formula(v, concept, 1) for _ in range(self.r.randint(0, 1)))
        kind = self.pick(["top", "bottom", "order_by"])
        cut = (kind, self.r.randint(1, 4), self.keys(v, concept))
        if kind != "order_by" and self.chance(0.3):
            cut = cut + ((self.str_value(v, concept),),)
        return ("q", fs, self.plain_columns(v, concept, 2), cut, False)

    def rank(self):
        concept = self.pick(["Person", "Order"])
        v = "p" if concept == "Person" else "o"
        fn = self.pick(["rank", "dense_rank", "row_number"])
        per = () if self.chance(0.6) else (self.str_value(v, concept),)
        keys = self.keys(v, concept, tiebreak=fn == "row_number")
        fs = tuple(self.formula(v, concept, 1) for _ in range(self.r.randint(0, 1)))
        return ("q", fs, self.plain_columns(v, concept, 1) + (("rank", fn, keys, per),), None, False)

    def window(self):
        concept = self.pick(["Person", "Order"])
        v = "p" if concept == "Person" else "o"
        fn = self.pick(["sum_over", "avg_over", "min_over", "max_over", "count_over"])
        arg = ("m", v, "amount") if concept == "Order" else self.int_value(v, concept)
        per = () if self.chance(0.4) else (self.str_value(v, concept),)
        fs = tuple(self.formula(v, concept, 1) for _ in range(self.r.randint(0, 1)))
        return ("q", fs, self.plain_columns(v, concept, 1) + (("win", fn, arg, per),), None, False)

    def subtype(self):
        r = self.r.random()
        fs = tuple(self.formula("e", "Employee", 1) for _ in range(self.r.randint(0, 2)))
        if r < 0.5:
            return ("q", fs, self.maybe_alias(self.plain_columns("e", "Employee")), None, False)
        if r < 0.75:
            # A subtype's rows beside the supertype's, joined on a shared member.
            fs = fs + (("cmp", "==", ("m", "e", "name"), ("m", "p", "name")),)
            return ("q", fs, (("m", "e", "pid"), ("m", "p", "pid")), None, False)
        fn = self.pick(["count", "sum", "max"])
        arg = ("var", "e") if fn == "count" else ("m", "e", "level")
        return ("q", fs, (("m", "e", "name"), ("agg", fn, arg, (), ())), None, False)

    def optional(self):
        fs = [("cmp", "==", ("m", "oo", "buyer"), ("var", "p"))]
        if self.chance(0.3):
            fs.append(self.formula("p", "Person", 1))
        if self.chance(0.5):
            cols = (("m", "p", "pid"), ("m", "oo", "oid"))
        else:
            fn = self.pick(["count", "sum", "max"])
            arg = ("var", "oo") if fn == "count" else ("m", "oo", "amount")
            cols = (("m", "p", "pid"), ("agg", fn, arg, (("var", "p"), ("m", "p", "pid")), ()))
        return ("q", tuple(fs), cols, None, False)

    def set_operation(self):
        op = self.pick(["union", "concat", "intersect", "except"])
        kind = self.pick(["str", "int"])

        def member(v):
            col = self.str_value(v, "Person") if kind == "str" else self.int_value(v, "Person")
            return ("q", (self.formula(v, "Person", 1),), (col,), None, False)

        return ("set", op, member("p"), member("f"))


FAMILIES = {
    "filters": Gen.filters, "navigation": Gen.navigation, "relationship": Gen.relationship,
    "value_bridge": Gen.value_bridge, "negation": Gen.negation, "exists": Gen.exists, "aggregate": Gen.aggregate,
    "case": Gen.case, "distinct": Gen.distinct, "topk": Gen.topk, "rank": Gen.rank, "window": Gen.window,
    "set_operation": Gen.set_operation, "subtype": Gen.subtype, "optional": Gen.optional,
}


# ---------------------------------------------------------------------------------------------------------------
# Families of the shapes a new user writes first: each one a place where two readings of the language differ.

AGG_FNS = ["count", "sum", "min", "max", "avg"]


class Gen2(Gen):
    def nm_condition(self, v):
        """A condition over a many-to-many navigation or a value bridge of person `v`, read in its own scope."""
        r = self.r.random()
        if r < 0.35:
            return ("cmp", self.pick(OPS), ("nav", v, ("knows", self.pick(["age", "qty", "pid"]))),
                    ("lit", self.pick(INT_LITS)))
        if r < 0.5:
            return ("cmp", self.pick(["==", "!="]), ("nav", v, ("knows", "name")), ("lit", self.pick(NAMES)))
        if r < 0.6:
            return ("cmp", "==", ("nav", v, ("knows", "employer", "name")), ("lit", self.pick(CNAMES)))
        if r < 0.85:
            return ("cmp", self.pick(["==", "!="]), ("nav", v, ("tags",)), ("lit", self.pick(TAGS)))
        return ("tag", v, ("lit", self.pick(TAGS)))

    def exists_beside_aggregate(self):
        """An exists or not_exists filter on the variable an aggregate without per counts."""
        negated = self.chance(0.5)
        fn = self.pick(AGG_FNS)
        r = self.r.random()
        if r < 0.45:
            inner = (("knows", "p", "f"),) + ((self.formula("f", "Person", 1),) if self.chance(0.5) else ())
            test, v, concept = ("exists", negated, "f", inner), "p", "Person"
        elif r < 0.7:
            inner = (("cmp", "==", ("m", "o", "buyer"), ("var", "p")),) + \
                ((self.formula("o", "Order", 1),) if self.chance(0.5) else ())
            test, v, concept = ("exists", negated, "o", inner), "p", "Person"
        else:
            # The concept itself as the variable.
            inner = (("cmp", "==", ("m", "p", "employer"), ("var", "C")),) + \
                ((self.formula("p", "Person", 1),) if self.chance(0.4) else ())
            test, v, concept = ("exists", negated, "p", inner), "C", "Company"
        if concept == "Company":
            arg = ("var", v) if fn == "count" else ("m", v, "cid")
        else:
            arg = ("var", v) if fn == "count" else self.pick([("m", v, "age"), ("m", v, "qty")])
        cols = (("agg", fn, arg, (), ()),)
        if self.chance(0.3):
            cols = cols + (("agg", "count", ("var", v), (), ()),)
        fs = (test,)
        if concept == "Person" and self.chance(0.3):
            fs = fs + (self.formula(v, concept, 1),)
        return ("q", fs, cols, None, False)

    def nm_in_aggregate_where(self):
        """Negation and disjunction over a many-to-many navigation inside an aggregate's own where."""
        cond = self.nm_condition("p")
        if self.chance(0.5):
            # A negated equality over many values: none is equal (see the evaluator).
            own = ("not", ("cmp", "!=") + cond[2:] if cond[0] == "cmp" and cond[1] == "==" and self.chance(0.5)
                   else cond)
            if self.chance(0.25):
                # The same negation as a filter of the query itself.
                fs = (own,) + ((self.formula("p", "Person", 1),) if self.chance(0.3) else ())
                return ("q", fs, (("m", "p", "pid"),) + self.plain_columns("p", "Person", 1), None, False)
        else:
            other = self.formula("p", "Person", 1) if self.chance(0.7) else self.nm_condition("p")
            own = ("or", cond, other) if self.chance(0.5) else ("or", other, cond)
        fn = self.pick(AGG_FNS)
        arg = ("var", "p") if fn == "count" else self.pick([("m", "p", "age"), ("m", "p", "qty")])
        if self.chance(0.6):
            where = (("cmp", "==", ("m", "p", "employer"), ("var", "c")), own)
            return ("q", (), (("m", "c", "cid"), ("agg", fn, arg, (("var", "c"),), where)), None, False)
        # Without per: over every person the where admits.
        return ("q", (), (("agg", fn, arg, (), (own,)),), None, False)

    def case_navigation(self):
        """Navigations in a case arm's value, bridge and many-to-many comparisons in its conditions."""
        kind = self.pick(["str", "int"])
        arms = []
        for i in range(self.r.randint(1, 2)):
            r = self.r.random()
            if r < 0.4:
                conds = (self.nm_condition("p"),)
            elif r < 0.6:
                conds = (("tag", "p", ("lit", self.pick(TAGS))),)
            else:
                conds = (self.formula("p", "Person", 1),)
            if kind == "str":
                value = self.pick([("nav", "p", ("employer", "name")), ("m", "p", "name"), ("lit", f"a{i}")])
            else:
                value = self.pick([("nav", "p", ("employer", "cid")), ("m", "p", "age"), ("lit", 100 + i)])
            arms.append((conds, value))
        default = ("lit", "none") if kind == "str" else ("lit", -1)
        if self.chance(0.2):
            # Over orders: the buyer's members, two steps away.
            value = ("nav", "o", ("buyer", "age")) if kind == "int" else ("nav", "o", ("buyer", "employer", "name"))
            conds = (self.formula("o", "Order", 1),)
            return ("q", (), (("m", "o", "oid"), ("case", ((conds, value),), default)), None, False)
        return ("q", (), (("m", "p", "pid"), ("case", tuple(arms), default)), None, False)

    def grouped_report(self):
        """Projections beside per-aggregates: shown members read through the per variable, shown values that
        several entities share."""
        r = self.r.random()
        fn = self.pick(AGG_FNS)
        if r < 0.35:
            # Each aggregate with its own where, one row per company.
            arg = ("var", "p") if fn == "count" else ("m", "p", "age")
            own = (("cmp", "==", ("m", "p", "employer"), ("var", "c")),)
            cols = (("m", "c", "name"), ("agg", "count", ("var", "p"), (("var", "c"),), own),
                    ("agg", fn, arg, (("var", "c"),), own))
            return ("q", (), cols[:2] if self.chance(0.3) else cols, None, False)
        if r < 0.7:
            # The first grouped report: a join in the filters, members of the per variable shown.
            if self.chance(0.5):
                fs = (("cmp", "==", ("m", "p", "employer"), ("var", "c")),)
                arg = ("var", "p") if fn == "count" else ("m", "p", "age")
                shown = self.r.sample([("m", "c", "name"), ("m", "c", "cid")], self.r.randint(1, 2))
                per = ("var", "c")
            else:
                fs = (("cmp", "==", ("m", "o", "buyer"), ("var", "p")),)
                arg = ("var", "o") if fn == "count" else ("m", "o", "amount")
                shown = self.r.sample([("m", "p", "name"), ("m", "p", "age"), ("nav", "p", ("employer", "name"))],
                                      self.r.randint(1, 2))
                per = ("var", "p")
            if self.chance(0.3):
                fs = fs + (self.formula(per[1], "Company" if per[1] == "c" else "Person", 1),)
            return ("q", fs, tuple(shown) + (("agg", fn, arg, (per,), ()),), None, False)
        if r < 0.85:
            # A navigation named twice: shown, and the aggregate's per.
            nav = self.pick([("nav", "p", ("employer", "name")), ("nav", "o", ("buyer", "name")),
                             ("nav", "o", ("buyer", "employer", "name"))])
            v = nav[1]
            arg = ("var", v) if fn == "count" else (("m", "p", "age") if v == "p" else ("m", "o", "amount"))
            return ("q", (), (nav, ("agg", fn, arg, (nav,), ())), None, False)
        # Two per-aggregates over two references, each joined to one company or to none, mostly inside a distinct.
        fs = (("cmp", "==", ("m", "p", "employer"), ("var", "c")), ("cmp", "==", ("nav", "o", ("buyer", "employer")),
                                                                     ("var", "c")))
        fs = fs if self.chance(0.6) else tuple(f for f in fs if self.chance(0.5))
        cols = (self.pick([("m", "c", "name"), ("m", "c", "cid")]), ("agg", "count", ("var", "p"), (("var", "c"),), ()),
                ("agg", "count", ("var", "o"), (("var", "c"),), ()))
        return ("q", fs, cols, None, self.chance(0.8))

    def parameters(self):
        """Parameters in filters, isin lists, aggregates' own where and case conditions; now and then run without
        their values."""
        age = ("par", "age", self.pick([20, 30, 40]))
        name = ("par", "name", self.pick(NAMES))
        r = self.r.random()
        if r < 0.3:
            fs = (("cmp", self.pick(OPS), ("m", "p", "age"), age),)
            if self.chance(0.4):
                fs = fs + (self.formula("p", "Person", 1),)
            desc = ("q", fs, (("m", "p", "pid"), ("m", "p", "name")), None, False)
        elif r < 0.5:
            items = (name, self.pick(NAMES)) if self.chance(0.5) else (name,)
            f = ("isin", ("m", "p", "name"), items)
            desc = ("q", (("not", f) if self.chance(0.3) else f,), (("m", "p", "pid"),), None, False)
        elif r < 0.8:
            own = (("cmp", self.pick(OPS), ("m", "p", "age"), age),)
            if self.chance(0.5):
                own = (("cmp", "==", ("m", "p", "employer"), ("var", "c")),) + own
                cols = (("m", "c", "cid"), ("agg", "count", ("var", "p"), (("var", "c"),), own))
            else:
                cols = (("agg", self.pick(["count", "sum"]), ("var", "p") if self.chance(0.5) else ("m", "p", "qty"),
                         (), own),)
            desc = ("q", (), cols, None, False)
        elif r < 0.9:
            conds = (("cmp", "==", ("m", "p", "name"), name),)
            desc = ("q", (), (("m", "p", "pid"), ("case", ((conds, ("lit", "hit")),), ("lit", "miss"))), None, False)
        elif r < 0.95:
            # In a projection's arithmetic.
            desc = ("q", (), (("m", "p", "pid"), ("ar", self.pick(["+", "*"]), ("m", "p", "age"), age)), None, False)
        else:
            from .world import PLACED
            when = ("par", "when", self.pick(PLACED))
            desc = ("q", (("cmp", self.pick(OPS), ("m", "o", "placed"), when),), (("m", "o", "oid"),), None, False)
        if desc[2][-1][0] == "agg" and desc[2][-1][1] == "sum" and desc[2][-1][2][0] == "var":
            desc = desc[:2] + (desc[2][:-1] + (("agg", "count") + desc[2][-1][2:],),) + desc[3:]
        return ("noparams", desc) if self.chance(0.15) else desc

    def nan_datetime(self):
        """NaN amounts and DateTime values through filters, ordering, grouping, distinct and aggregates."""
        r = self.r.random()
        amount, placed = ("m", "o", "amount"), ("m", "o", "placed")
        fs = ()
        if self.chance(0.5):
            fs = (("cmp", self.pick(OPS), amount, ("lit", self.pick([5.0, 10.0, 100.0]))),)
        elif self.chance(0.4):
            from .world import PLACED
            fs = (("cmp", self.pick(OPS), placed, ("lit", self.pick(PLACED))),)
        cols = (("m", "o", "oid"), amount, placed)
        if r < 0.25:
            return ("q", fs, cols, None, False)
        if r < 0.4:
            return ("q", fs, (amount,) if self.chance(0.5) else (placed, amount), None, True)
        if r < 0.55:
            fn = self.pick(["rank", "dense_rank", "row_number"])
            keys = ((self.pick([amount, placed]), self.pick(["asc", "desc"])),)
            if fn == "row_number":
                keys = keys + ((("m", "o", "oid"), self.pick(["asc", "desc"])),)
            return ("q", fs, (("m", "o", "oid"), ("rank", fn, keys, ())), None, False)
        if r < 0.7:
            kind = self.pick(["top", "bottom", "order_by"])
            keys = ((self.pick([amount, placed]), self.pick(["asc", "desc"])), (("m", "o", "oid"), "asc"))
            return ("q", fs, (("m", "o", "oid"), amount), (kind, self.r.randint(1, 3), keys), False)
        if r < 0.85:
            fn = self.pick(AGG_FNS)
            arg = self.pick([amount, placed]) if fn in ("count", "min", "max") else amount
            return ("q", fs, (("agg", fn, arg, (), ()),), None, False)
        # Grouped by the value itself.
        fn = self.pick(["count", "sum", "max"])
        return ("q", fs, (amount, ("agg", fn, ("var", "o") if fn == "count" else ("m", "o", "oid"), (amount,), ())),
                None, False)

    def union_filter(self):
        """A set operation used as a filter, or a column of one compared with a member."""
        op = self.pick(["union", "concat", "intersect", "except"])
        if self.chance(0.5):
            starts_a = ("cmp", "!=", ("lit", True), ("fn", "startswith", (("m", "p", "name"), ("lit", "A"))))
            members = tuple(((self.formula("p", "Person", 1) if self.chance(0.8) else starts_a,), ("m", "p", "pid"))
                            for _ in range(2))
            fs = (("setf", op, members),)
            if self.chance(0.3):
                fs = fs + (self.formula("p", "Person", 1),)
            return ("q", fs, self.plain_columns("p", "Person", self.r.randint(1, 2)), None, False)
        col = self.pick([("m", "f", "age"), ("m", "f", "name")])

        def member():
            f = self.formula("f", "Person", 1)
            if self.chance(0.3):
                # A literal on the left of a comparison with a function's answer, which is missing for a missing
                # name.
                f = ("cmp", "!=", ("lit", True), ("fn", "startswith", (("m", "f", "name"), ("lit", "A"))))
            return ("q", (f,), (col,), None, False)

        u = ("ucol", "u", ("set", op, member(), member()), 0)
        left = ("m", "p", col[2])
        return ("q", (("cmp", "==", left, u),), (("m", "p", "pid"), left), None, False)

    def query_value(self):
        """A query used as a value: a member compared with a query's first column (a plain query, or a union or
        concat of two), possibly negated or beside other filters."""
        if self.chance(0.3):
            v, concept, col = "o", "Order", "amount"
            inner_v = "o2"
        else:
            v, concept, col = "p", "Person", self.pick(["age", "name", "qty"])
            inner_v = "f"

        def inner():
            fs = (self.formula(inner_v, concept, 1),) if self.chance(0.7) else ()
            return ("q", fs, (("m", inner_v, col),), None, False)

        q = inner() if self.chance(0.7) else ("set", self.pick(["union", "concat"]), inner(), inner())
        f = ("qcmp", self.pick(OPS) if self.chance(0.4) else "==", ("m", v, col), q)
        r = self.r.random()
        if r < 0.2:
            f = ("not", f)
        elif r < 0.3:
            f = ("or", f, self.formula(v, concept, 1))
        fs = (f,) + ((self.formula(v, concept, 1),) if self.chance(0.3) else ())
        if self.chance(0.2):
            return ("q", fs, (("agg", "count", ("var", v), (), ()),), None, False)
        # Plain members only: a shown navigation is named after its alias, which the two compile roads number
        # differently once an embedded query is written inside the query or apart from it.
        members = ["oid", "amount"] if concept == "Order" else ["pid", "name", "age"]
        return ("q", fs, tuple(("m", v, m) for m in self.r.sample(members, self.r.randint(1, 2))), None, False)

    def paths(self):
        """Regular path queries over two graphs whose node keys overlap."""
        selector = self.pick(["REACHABLE", "ANY_SHORTEST", "ALL_SHORTEST"])
        repeat = self.pick(["plus", "star"])
        cols = ("src", "dst") if selector == "REACHABLE" else self.pick([("src", "dst", "length"), ("dst", "length")])
        r = self.r.random()
        if r < 0.5:
            # One graph: a concept's rows as the starts, its own relationship.
            start = self.pick(["PNode", "CNode"])
            rels = ("follows",) if start == "PNode" else ("owns",)
        elif r < 0.75:
            rels = self.pick([("follows", "owns"), ("owns", "follows"), ("follows",), ("owns",)])
            start = self.pick(["PNode", "CNode"])
        else:
            rel = self.pick(["follows", "owns"])
            rels = (rel,)
            start = ("lit", "PNode" if rel == "follows" else "CNode", tuple(self.r.sample(range(1, 7), 2)))
        return ("rpq", start, (repeat, rels), selector, cols)


FAMILIES.update({
    "exists_agg": Gen2.exists_beside_aggregate, "nm_agg_where": Gen2.nm_in_aggregate_where,
    "case_nav": Gen2.case_navigation, "grouped_report": Gen2.grouped_report, "parameters": Gen2.parameters,
    "nan_datetime": Gen2.nan_datetime, "union_filter": Gen2.union_filter, "paths": Gen2.paths,
    "query_value": Gen2.query_value,
})
