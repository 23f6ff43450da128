"""Random query terms of the shapes users write, and their construction through the public API.

A query term is a dict: vars {name: concept}, filters [cond], proj [value], optional distinct, cut
(kind, k, [(value, direction)]); or a set operation {setop, members}. Value and condition terms are tuples
read by `oracle.Evaluator` and built into expressions by `Builder`.
"""
import datetime
import zlib

import dovra_duckdb as dv
from dovra_duckdb import aggregates as A
from dovra_duckdb import datetime as DT
from dovra_duckdb import math as M
from dovra_duckdb import numbers as N
from dovra_duckdb import strings as S

from .world import BORN, CITIES, LINKS, MEMBER_VALUES, MULTI_LINKS, NAMES, PRICES, SCORES, TITLES, VALUE_MEMBERS

CONSTS = {"int": [0, 3, 17, 25, 40, -1], "float": SCORES, "str": NAMES + TITLES + CITIES, "bool": [True, False],
          "date": BORN[:3] + [datetime.date(2000, 1, 1)], "decimal": PRICES[:3]}


def _fn_term_builder(name):
    """How the library writes the function `name` of a ("fn", name, arg, *more) term."""
    special = {
        "plus_days": lambda x, n: x + DT.days(n),
        "date_diff": lambda x, part, other: DT.date_diff(part, x, other),
        "plus_months": lambda x, n: x + DT.months(n),
        "plus_years": lambda x, n: x + DT.years(n),
        "plus_weeks": lambda x, n: x + DT.weeks(n),
        "date_trunc": lambda x, part: DT.date_trunc(part, x),
        "cast": N.cast,
        "grouping": A.grouping,
        "grouping_id": A.grouping_id,
    }
    if name in special:
        return special[name]
    for module in (S, M, DT):
        if hasattr(module, name):
            return getattr(module, name)
    raise ValueError(name)


# ---- building through the public API ------------------------------------------------------------------------------
class Builder:
    VALUE_TYPES = {"Stars": dv.Integer, "Day": dv.Date, "Hours": dv.Integer}

    def __init__(self, world, first_is_concept=True, named=False):
        self.world = world
        self.named = named  # every column named c0, c1, ... (the columns of a concept defined from the query)
        self.model = world.model
        self.concepts = world.concepts
        self.first_is_concept = first_is_concept
        self.env = {}
        self.params = {}

    def var(self, name, concept):
        if name not in self.env and isinstance(concept, dict):
            # A variable over the rows of an embedded query: its columns read by position.
            self.env[name] = dv.union(self.query(concept["sub"]))
        if name not in self.env and concept in self.VALUE_TYPES:
            # A value variable, bound by the relationship whose value field it stands for.
            self.env[name] = self.VALUE_TYPES[concept].ref()
        if name not in self.env and concept in ("IntVar", "StrVar"):
            # A value variable bound by an equality with a member (where(P.age == x)).
            self.env[name] = (dv.Integer if concept == "IntVar" else dv.String).ref()
        if name not in self.env:
            c = self.concepts[concept]
            # The first variable of each concept is the concept itself (as users write it), later ones refs.
            if self.first_is_concept and not any(getattr(v, "_concept_name", None) == concept for v in self.env.values()):
                self.env[name] = c
            else:
                self.env[name] = c.ref()
        return self.env[name]

    def path(self, p, q):
        if p[0] == "v":
            return self.var(p[1], q["vars"].get(p[1]) or q["_local"][p[1]])
        return getattr(self.path(p[1], q), p[2])

    def value(self, t, q):
        k = t[0]
        if k == "const":
            return t[1]
        if k == "param":
            self.params[t[1]] = t[2]
            return dv.Parameter(t[1])
        if k == "prop":
            return getattr(self.path(t[1], q), t[2])
        if k == "tag":
            return self.path(t[1], q).tag
        if k == "v":
            return self.path(t, q)
        if k == "ent":
            # The entity a path reaches (p.dept, compared with another's).
            return self.path(t[1], q)
        if k == "vv":
            return self.path(("v", t[1]), q)
        if k == "col":
            return getattr(q["c"], f"c{t[1]}")
        if k == "arith":
            x, y = self.value(t[2], q), self.value(t[3], q)
            return {"+": lambda: x + y, "-": lambda: x - y, "*": lambda: x * y, "/": lambda: x / y}[t[1]]()
        if k == "fn":
            more = [self.value(a, q) if isinstance(a, tuple) else a for a in t[3:]]
            return _fn_term_builder(t[1])(self.value(t[2], q), *more)
        if k == "coalesce":
            return self.value(t[1], q) | self.value(t[2], q)
        if k == "agg":
            _, func, arg, per, where, local = t
            q["_local"].update(local)
            if func == "count_distinct":
                a = A.count(dv.distinct(self.value(arg, q)))
            elif per and func in ("count", "sum", "min", "max", "avg") and _pick(t, 3) == 0:
                # The prefix form: per(k).sum(x) is sum(x).per(k).
                grouped = dv.per(*[self.value(p, q) for p in per])
                a = getattr(grouped, func)() if arg is None else getattr(grouped, func)(self.value(arg, q))
                per = []
            else:
                a = getattr(A, func)() if arg is None else getattr(A, func)(self.value(arg, q))
            if per:
                a = a.per(*[self.value(p, q) for p in per])
            if where:
                a = a.where(*[self.cond(w, q) for w in where])
            return a
        if k == "aggq":
            # An aggregate of another query's one column: sum(where(...).select(O.qty)).
            return getattr(A, t[1])(self.query(t[2]))
        if k == "rank":
            func, keys = t[1], t[2]
            if func in ("rank_asc", "rank_desc"):
                # Every key ascending (descending), written bare.
                made = getattr(dv, func)(*[self.value(kk, q) for kk, _ in keys])
            else:
                made = getattr(A, func)(*[self.sortkey(kk, d, q) for kk, d in keys])
            return made.per(*[self.value(p, q) for p in t[3]]) if len(t) > 3 else made
        if k == "subcol":
            return self.path(("v", t[1]), q)[t[2]]
        if k == "lookup":
            # The entity of a concept named by its key values.
            return self.concepts[t[1]].lookup(**dict(t[2]))
        if k == "wseq":
            _, func, arg, key, direction, per, extra = t
            sk = self.value(key, q)
            sk = A.desc(sk) if direction == "desc" else sk
            x = None if arg is None else self.value(arg, q)
            if func == "row_number":
                w = A.row_number(sk)
            elif func in ("lag", "lead"):
                w = getattr(A, func)(x, sk, offset=extra[0], default=extra[1])
            elif func == "nth_value":
                w = A.nth_value(x, extra, sk)
            elif func in ("first_value", "last_value"):
                w = getattr(A, func)(x, sk)
            else:
                w = getattr(A, func + "_asc")(x, sk)
            return w.per(*[self.value(p, q) for p in per])
        if k == "window":
            _, func, arg, per = t
            w = getattr(A, func + "_over")(*([] if arg is None else [self.value(arg, q)]))
            return w.per(*[self.value(p, q) for p in per])
        if k == "case":
            # The first arm whose conditions hold and whose value is present, else the default.
            arms = [self.model.where(*[self.cond(c, q) for c in conds]).select(self.value(v, q)) for conds, v in t[1]]
            if t[2] is not None:
                arms.append(self.value(t[2], q))
            chain = arms[0]
            for arm in arms[1:]:
                chain = chain | arm
            return chain
        raise ValueError(k)

    def sortkey(self, t, d, q):
        v = self.value(t, q)
        return v if d is None else getattr(A, d)(v)

    def cond(self, t, q):
        k = t[0]
        if k == "cmp":
            x, y = self.value(t[2], q), self.value(t[3], q)
            return {"=": lambda: x == y, "!=": lambda: x != y, "<": lambda: x < y, "<=": lambda: x <= y,
                    ">": lambda: x > y, ">=": lambda: x >= y}[t[1]]()
        if k == "in":
            return self.value(t[1], q).isin(list(t[2]))
        if k == "notin":
            return self.value(t[1], q).not_in(list(t[2]))
        if k == "strtest":
            return getattr(S, t[1])(self.value(t[2], q), t[3])
        if k == "inq":
            return self.value(t[1], q) == self.query(t[2])
        if k == "and":
            return self.cond(t[1], q) & self.cond(t[2], q)
        if k == "or":
            return self.cond(t[1], q) | self.cond(t[2], q)
        if k == "not":
            if t[1][0] == "and" and _pick(t, 2):
                # not_(a, b): the negation of the conjunction of its arguments.
                return dv.not_(self.cond(t[1][1], q), self.cond(t[1][2], q))
            return dv.not_(self.cond(t[1], q))
        if k == "notsql":
            return dv.not_sql(self.cond(t[1], q))
        if k in ("present", "bool"):
            return self.value(t[1], q)
        if k == "friend":
            return self.path(t[1], q).friend(self.path(t[2], q))
        if k == "review":
            return self.path(t[1], q).review(self.path(t[2], q), self.path(t[3], q))
        if k == "setq":
            # A set operation of queries as a filter: where(union(where(c1), where(c2))).
            members = [self.model.where(*[self.cond(c, q) for c in conds]) for conds in t[2]]
            return {"union": dv.union, "concat": dv.concat, "intersect": dv.intersect,
                    "except": dv.except_}[t[1]](*members)
        if k == "rel":
            # A relationship of the subject with the other roles (concepts and value fields) in order.
            return getattr(self.path(t[2], q), t[1])(*[self.path(a, q) for a in t[3:]])
        if k == "exists":
            negate, local, where = t[1], t[2], t[3]
            q["_local"].update(local)
            # The sub-question counts its variables over entities; value variables it binds are its own too.
            # (A variable named with a leading underscore is only the sub-question's condition's: not counted.)
            for n, c in local.items():
                self.var(n, c)
            e = (A.not_exists if negate else A.exists)(*[self.var(n, c) for n, c in local.items()
                                                         if c not in self.VALUE_TYPES and not n.startswith("_")])
            if len(t) > 4:
                e = e.per(*[self.value(p, q) for p in t[4]])
            return e.where(*[self.cond(w, q) for w in where])
        raise ValueError(k)

    def over(self, q):
        """A query over the rows of another one, read as a concept of their own (its columns c0, c1, ...)."""
        inner = Builder(self.world, self.first_is_concept, named=True)
        inner.params = self.params
        built = inner.query(q["over"])
        c = (built if hasattr(built, "to_concept") else dv.concat(built)).to_concept()
        o = q["outer"]
        filters = [self.cond(("cmp", o["filter"][0], ("col", o["filter"][1]), ("const", o["filter"][2])), {"c": c})] \
            if o.get("filter") else []
        proj = [getattr(c, f"c{i}") for i in o.get("proj", [])]
        for func, i in o.get("aggs", []):
            col = getattr(c, f"c{i}")
            proj.append(A.count(dv.distinct(col)) if func == "count_distinct" else getattr(A, func)(col))
        if self.named:
            proj = [dv.alias(v, f"c{i}") for i, v in enumerate(proj)]
        return self.model.where(*filters).select(*proj) if filters else self.model.select(*proj)

    def query(self, q):
        if q.get("over"):
            return self.over(q)
        if q.get("setop"):
            members = [self.query(m) for m in q["members"]]
            return {"union": dv.union, "concat": dv.concat, "intersect": dv.intersect,
                    "except": dv.except_}[q["setop"]](*members)
        q = dict(q)
        q["_local"] = {}
        for n, c in q["vars"].items():
            self.var(n, c)
        filters = [self.cond(f, q) for f in q["filters"]]
        if q.get("cut"):
            kind, k, keys = q["cut"][:3]
            k = self.value(k, q) if isinstance(k, tuple) else k
            sks = [self.sortkey(kk, d, q) for kk, d in keys]
            cut = A.order_by(*sks) if kind == "order_by" else getattr(A, kind)(k, *sks)
            if len(q["cut"]) > 3:
                cut = cut.per(*[self.value(p, q) for p in q["cut"][3]])
            filters.append(cut)
        if q.get("pivot"):
            # Query.pivot: the index values, and per pivot value the aggregate of the values where the pivot
            # column holds it (the generator lists the same projections in q["proj"] for the evaluator).
            n_index, columns, values, column_values, func = q["pivot"]
            index = [self.value(p, q) for p in q["proj"][:n_index]]
            if self.named:
                index = [dv.alias(v, f"c{i}") for i, v in enumerate(index)]
            names = {v: f"c{n_index + i}" for i, v in enumerate(column_values)} if self.named or \
                _pick(column_values, 2) else list(column_values)
            base = self.model.where(*filters) if filters else self.model.where()
            return base.pivot(index if len(index) > 1 else index[0], self.value(columns, q), self.value(values, q),
                              names, func)
        proj = [self.value(p, q) for p in q["proj"]]
        if self.named:
            proj = [dv.alias(v, f"c{i}") for i, v in enumerate(proj)]
        if q.get("distinct"):
            proj = [dv.distinct(*proj)]
        elif q.get("distinct_prefix"):
            # select(distinct(a, b), count(x)): the first values as one distinct node, the rest beside it.
            n = q["distinct_prefix"]
            proj = [dv.distinct(*proj[:n])] + proj[n:]
        # The ways users start a query: the model's where/select, the free functions, where(...) called twice.
        way = _pick(q.get("proj"), 4)
        if not filters:
            built = dv.select(*proj) if way == 1 else self.model.select(*proj)
        elif way == 1:
            built = dv.where(*filters).select(*proj)
        elif way == 2 and len(filters) > 1:
            built = self.model.where(*filters[:1]).where(*filters[1:]).select(*proj)
        else:
            built = self.model.where(*filters).select(*proj)
        if q.get("cross_join"):
            built = built.cross_join()
        if q.get("rollup"):
            built = built.rollup(*[self.value(k, q) for k in q["rollup"]])
        return built


def value_kind_int(t):
    from .oracle import value_kind
    return value_kind(t) == "int"


def _pick(term, n):
    """A choice among n ways of writing one term, the same on every road that builds it."""
    return zlib.crc32(repr(term).encode()) % n


# ---- random terms ---------------------------------------------------------------------------------------------------
def prop(path, member):
    return ("prop", path, member)


class Gen:
    # The world's shape the terms are drawn from.
    VALUE_MEMBERS = VALUE_MEMBERS
    LINKS = LINKS
    MEMBER_VALUES = MEMBER_VALUES
    # The concepts (and variable names) a report over one concept's rows is drawn from, and each one's key.
    ROWS2 = [("Person", "P"), ("Ord", "O")]
    ROWS3 = [("Person", "P"), ("Ord", "O"), ("Dept", "D")]
    KEY_MEMBER = {"Person": "pid", "Ord": "oid", "Dept": "did"}

    def __init__(self, rng):
        self.rng = rng
        self.n = 0

    def fresh(self, stem):
        self.n += 1
        return f"{stem}{self.n}"

    def values_of(self, var, concept, kind=None, nav=True, depth_limit=2):
        """Value terms reachable from `var` (of `concept`), optionally of one kind, through at most `depth_limit`
        single-valued navigations."""
        out = []
        base = ("v", var)

        def add(path, c, depth):
            for m, kd in self.VALUE_MEMBERS[c].items():
                if kind is None or kd == kind:
                    out.append((prop(path, m), kd))
            if nav and depth < depth_limit:
                for (owner, link), target in self.LINKS.items():
                    if owner == c:
                        add(("nav", path, link), target, depth + 1)
        add(base, concept, 0)
        return out

    def value(self, vs, kind=None, plain=False):
        """A random value term over the (term, kind) pairs `vs`."""
        r = self.rng
        cands = [v for v in vs if kind is None or v[1] == kind]
        t, kd = r.choice(cands)
        if plain:
            return t, kd
        x = r.random()
        if kd in ("int", "float", "decimal") and x < 0.06:
            # A true division by a constant: an integer halved is a float.
            return ("arith", "/", t, ("const", r.choice([2, 4, -3, 0.5]))), "float"
        if kd in ("int", "float", "decimal") and x < 0.2:
            op = r.choice("+-*")
            other = r.choice([v for v in vs if v[1] == kd] + [(("const", r.choice(CONSTS[kd])), kd)])[0]
            return ("arith", op, t, other), kd
        if kd == "str" and x < 0.25:
            fn = r.choice(["lower", "upper", "length", "strip"])
            return ("fn", fn, t), ("int" if fn == "length" else "str")
        if x < 0.33:
            # A function whose answer is of a kind the caller's values have (a sum reads numbers alone).
            made = self.function(t, kd, vs)
            if made and (made[1] == kind if kind else any(v[1] == made[1] for v in vs)):
                return made
        return t, kd

    def function(self, t, kd, vs):
        """A standard function over the value `t` of kind `kd`: text cuts and edits, rounding, remainders, casts,
        date parts and date arithmetic. None when none fits."""
        r = self.rng
        if kd == "str":
            other = r.choice([v[0] for v in vs if v[1] == "str"] + [("const", r.choice(["-", "x", ""]))])
            return r.choice([
                (("fn", "lpad", t, r.choice([2, 4]), r.choice(["*", "ab"])), "str"),
                (("fn", "split_part", t, r.choice(["b", "o", "n"]), r.choice([1, 2])), "str"),
                (("fn", "instr", t, r.choice(["b", "o", "B"])), "int"),
                (("fn", "reverse", t), "str"),
                (("fn", "substring", t, r.randint(1, 3)) + ((r.randint(0, 2),) if r.random() < 0.7 else ()), "str"),
                (("fn", "replace", t, r.choice(["b", "o", "n"]), r.choice(["", "X"])), "str"),
                (("fn", r.choice(["left", "right"]), t, r.randint(1, 2)), "str"),
                (("fn", "concat", t, other), "str"),
                (("fn", "rpad", t, r.choice([2, 4]), r.choice(["*", "ab"])), "str"),
                (("fn", r.choice(["trim", "ltrim", "rtrim"]), t) + ((r.choice(["b", "ob", "n"]),) if r.random() < 0.8
                                                                      else ()), "str"),
                (("fn", "repeat", t, r.choice([0, 2])), "str"),
                (("fn", "levenshtein", t, other), "int"),
                (("fn", "ascii", t), "int"),
                (("fn", "coalesce", t, other), "str"),
            ])
        if kd in ("int", "float") and r.random() < 0.3:
            # The smallest (largest) of a value and another or a constant; a missing one is passed over.
            other = r.choice([v[0] for v in vs if v[1] == kd] + [("const", r.choice(CONSTS[kd]))])
            return ("fn", r.choice(["least", "greatest"]), t, other), kd
        if kd in ("float", "decimal") and r.random() < 0.4:
            return ("fn", r.choice(["floor", "ceil"]), t), kd
        if kd in ("int", "float") and r.random() < 0.15:
            return ("fn", "sign", t), "int"
        if kd in ("int", "float") and r.random() < 0.3:
            other = r.choice([v[0] for v in vs if v[1] == kd] + [("const", r.choice(CONSTS[kd]))])
            return r.choice([(("fn", "sqrt", ("fn", "abs", t)), "float"), (("fn", "pow", t, 2), "float"),
                             (("fn", "cbrt", t), "float"), (("fn", "clip", t, 0, 30), kd),
                             (("fn", "coalesce", t, other), kd)])
        if kd == "int":
            return r.choice([(("fn", "abs", t), "int"), (("fn", "modulo", t, r.choice([2, 3, 7])), "int"),
                             (("fn", "cast", t, "VARCHAR"), "str"), (("fn", "cast", t, "DOUBLE"), "float")])
        if kd == "float":
            return r.choice([(("fn", "abs", t), "float"), (("fn", "round", t, r.choice([0, 1])), "float"),
                             (("fn", "cast", t, "BIGINT"), "int")])
        if kd == "date":
            return r.choice([(("fn", r.choice(["year", "month", "day"]), t), "int"),
                             (("fn", "plus_months", t, r.choice([1, -1, 12, 13])), "date"),
                             (("fn", "date_trunc", t, r.choice(["month", "year"])), "date"),
                             (("fn", "date_diff", t, r.choice(["month", "year"]), ("const", r.choice(CONSTS["date"]))),
                              "int"),
                             (("fn", "plus_days", t, r.choice([1, 30, -365])), "date"),
                             (("fn", "plus_years", t, r.choice([1, -4])), "date"),
                             (("fn", "plus_weeks", t, r.choice([1, -2])), "date"),
                             (("fn", "strftime", t, r.choice(["%Y-%m", "%d/%m/%Y"])), "str"),
                             (("fn", "date_diff", t, "day", ("const", r.choice(CONSTS["date"]))), "int")])
        return None

    def const_for(self, t, kd):
        """A constant to compare the value `t` with: mostly one of the values its member holds, so that filters
        keep some rows and drop others."""
        r = self.rng
        if t[0] == "prop" and t[2] in self.MEMBER_VALUES and r.random() < 0.8:
            return r.choice(self.MEMBER_VALUES[t[2]])
        return r.choice(CONSTS[kd])

    def cond(self, vs, depth=0):
        r = self.rng
        x = r.random()
        if depth < 2 and x < 0.25:
            op = r.choice(["and", "or"])
            return (op, self.cond(vs, depth + 1), self.cond(vs, depth + 1))
        if depth < 2 and x < 0.35:
            inner = self.cond(vs, depth + 1)
            if "'nav'" not in repr(inner) and "'tag'" not in repr(inner) and r.random() < 0.3:
                # SQL's three-valued NOT: unknown stays unknown.
                return ("notsql", inner)
            return ("not", inner)
        if x < 0.45:
            t, kd = self.value(vs, plain=True)
            return ("bool", t) if kd == "bool" else ("present", t)
        if x < 0.52 and any(v[1] == "str" for v in vs):
            t, kd = self.value(vs, "str")
            if kd != "str":  # length(...): a number, no test
                t, kd = self.value(vs, "str", plain=True)
            if r.random() < 0.3:
                return ("strtest", r.choice(["like", "ilike"]), t, r.choice(["b%", "%o%", "_o_", "B%", "%", "", "%b"]))
            return ("strtest", r.choice(["startswith", "endswith", "contains"]), t, r.choice(["b", "o", "O", "s", ""]))
        if x < 0.58:
            t, kd = self.value(vs, plain=True)
            if kd == "bool":
                return ("bool", t)
            return ("in", t, tuple(dict.fromkeys(self.const_for(t, kd) for _ in range(2))))
        t, kd = self.value(vs)
        op = r.choice(["=", "!=", "<", "<=", ">", ">="] if kd != "bool" else ["=", "!="])
        if r.random() < 0.3:
            same = [v for v in vs if v[1] == kd and v[0] != t]
            if same:
                return ("cmp", op, t, r.choice(same)[0])
        return ("cmp", op, t, ("const", self.const_for(t, kd)))

    # ---- shapes ----------------------------------------------------------------------------------------------------
    def base(self):
        """Variables, their values and joining filters of a plain query."""
        out = self._base()
        return out if len(out) == 4 else out + ([],)

    def _base(self):
        r = self.rng
        shape = r.choice(["P", "P", "O", "PD", "OP", "PP", "PT"])
        if shape == "P":
            return {"P": "Person"}, self.values_of("P", "Person"), []
        if shape == "O":
            return {"O": "Ord"}, self.values_of("O", "Ord"), []
        if shape == "PD":
            return {"P": "Person", "D": "Dept"}, self.values_of("P", "Person", nav=False) + \
                self.values_of("D", "Dept"), [("cmp", "=", prop(("v", "P"), "dept"), ("v", "D"))]
        if shape == "OP":
            return {"O": "Ord", "P": "Person"}, self.values_of("O", "Ord", nav=False) + \
                self.values_of("P", "Person"), [("cmp", "=", prop(("v", "O"), "buyer"), ("v", "P"))]
        if shape == "PT":
            # A multi-valued member read once, as a shown value (a second read would be a second variable).
            return {"P": "Person"}, self.values_of("P", "Person"), [], [("tag", ("v", "P"))]
        return {"P": "Person", "Q": "Person"}, self.values_of("P", "Person", nav=False) + \
            self.values_of("Q", "Person", nav=False), [("friend", ("v", "P"), ("v", "Q"))]

    def plain(self):
        r = self.rng
        vars_, vs, joins, proj = self.base()
        filters = joins + [self.cond(vs) for _ in range(r.randint(0, 2))]
        for _ in range(r.randint(1, 3)):
            t, kd = self.value(vs)
            if r.random() < 0.12:
                t = ("coalesce", t, ("const", CONSTS[kd][0] if kd != "int" or t[0] != "fn" else 0))
            proj.append(t)
        return {"vars": vars_, "filters": filters, "proj": proj}

    def distinct(self):
        q = self.plain()
        q["distinct"] = True
        return q

    def setop(self):
        r = self.rng
        kinds = None
        members = []
        for _ in range(r.randint(2, 3)):
            q = self.plain()
            vs = self._vs_of(q)
            if kinds is None:
                cols = [self.value(vs, plain=True) for _ in range(r.randint(1, 2))]
                kinds = [kd for _, kd in cols]
                q["proj"] = [t for t, _ in cols]
            else:
                if not all(any(v[1] == kd for v in vs) for kd in kinds):
                    continue
                q["proj"] = [self.value(vs, kd, plain=True)[0] for kd in kinds]
            members.append(q)
        if len(members) < 2:
            return self.plain()
        return {"setop": r.choice(["union", "concat", "union", "concat", "intersect", "except"]), "members": members}

    def setop_grouped(self):
        """A set operation of grouped reports (their keys and aggregates per the keys), or of a report and a row
        query, with columns of the same kinds."""
        from .oracle import column_kinds
        r = self.rng
        members = [self.grouped()]
        kinds = column_kinds(members[0])
        for _ in range(r.randint(1, 2)):
            for _ in range(8):
                other = self.grouped() if r.random() < 0.7 else self.plain()
                if column_kinds(other) == kinds:
                    members.append(other)
                    break
        if len(members) < 2 or None in kinds:
            return members[0]
        return {"setop": r.choice(["union", "concat"]), "members": members}

    def top_groups(self):
        """The k groups with the highest (or lowest) aggregate: a grouped report cut by its aggregate."""
        r = self.rng
        q = self.grouped()
        aggs = [p for p in q["proj"] if p[0] == "agg" and p[3]]
        if not aggs:
            return q
        a = aggs[0]
        keys = list(a[3])
        q["proj"] = [a] + keys
        q["cut"] = (r.choice(["top", "bottom", "limit"]), r.randint(1, 3), [(a, r.choice([None, "asc", "desc"]))])
        return q

    def _vs_of(self, q):
        vs = []
        for n, c in q["vars"].items():
            vs += self.values_of(n, c, nav=(len(q["vars"]) == 1))
        return vs

    def grouped(self):
        """A grouped report over one concept: keys, aggregates per the keys, maybe a scalar beside."""
        r = self.rng
        c, v = r.choice(self.ROWS2)
        vs = self.values_of(v, c)
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        # A key may be a function of a value (the year of a date, a cut of a name); a key with a default is the
        # value, or a constant where it is missing.
        keys = [self.value(vs, plain=r.random() < 0.7) for _ in range(r.randint(1, 2))]
        keys = [("coalesce", t, ("const", CONSTS[kd][1])) if kd != "bool" and r.random() < 0.2 else t for t, kd in keys]
        proj = list(keys)
        for _ in range(r.randint(1, 2)):
            proj.append(self.agg(vs, v, per=keys))
        if r.random() < 0.4:
            proj.append(self.agg(vs, v, per=[]))
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def scalar(self):
        r = self.rng
        c, v = r.choice(self.ROWS3)
        vs = self.values_of(v, c, nav=False)
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        proj = [self.agg(vs, v, per=[]) for _ in range(r.randint(1, 3))]
        if not filters and all(p[2] is None for p in proj):
            # count() alone names no rows to count (refused, with a message saying so): count the concept.
            proj[0] = proj[0][:2] + (("v", v),) + proj[0][3:]
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def agg(self, vs, v, per, local=None, link=None):
        r = self.rng
        # (entropy not in a sub-question of its own: DUCKDB_EMPTY_SUBQUERY_AGGREGATES; approx_count_distinct is an
        # estimate, which two values whose hashes collide make one too few)
        func = r.choice(["count", "count", "sum", "min", "max", "avg", "count_distinct", "median"] * 3 +
                        ["product", "stddev_samp", "stddev_pop", "var_samp", "var_pop"] +
                        (["entropy"] if local is None else []))
        num = [x for x in vs if x[1] in ("int", "float", "decimal")]
        if func in ("product", "stddev_samp", "stddev_pop", "var_samp", "var_pop"):
            arg = self.value([x for x in num if x[1] != "decimal"] or num, plain=True)[0]
        elif func == "median":
            arg = self.value([x for x in num if x[1] != "decimal"], plain=True)[0]
        elif func in ("count_distinct", "entropy"):
            arg = self.value([x for x in vs if x[1] != "bool"], plain=True)[0]
        elif func == "count":
            arg = r.choice([None, ("v", v), self.value(vs, plain=True)[0]]) if local is None else \
                r.choice([("v", v), self.value(vs, plain=True)[0]])
        else:
            # min and max of text only where no number is compared with them (grouped reports).
            arg = self.value(num)[0] if func in ("sum", "avg") or local is not None else \
                self.value([x for x in vs if x[1] != "bool"], plain=True)[0]
        where = ([link] if link else []) + ([self.cond(vs)] if r.random() < 0.35 else [])
        return ("agg", func, arg, list(per), where, dict(local or {}))

    # Correlated sub-questions: (outer concept, outer var, local concept, link(local var, outer var))
    CORRELATIONS = [
        ("Person", "Ord", lambda lv, ov: ("cmp", "=", prop(("v", lv), "buyer"), ("v", ov))),
        ("Dept", "Person", lambda lv, ov: ("cmp", "=", prop(("v", lv), "dept"), ("v", ov))),
        ("Person", "Person", lambda lv, ov: ("friend", ("v", ov), ("v", lv))),
    ]

    def correlated(self):
        """One value per outer entity from a correlated aggregate, in the projection or in a filter."""
        r = self.rng
        oc, lc, link = r.choice(self.CORRELATIONS)
        ov, lv = "X", self.fresh("L")
        ovs = self.values_of(ov, oc)
        lvs = self.values_of(lv, lc, nav=False)
        a = self.agg(lvs, lv, per=[("v", ov)], local={lv: lc}, link=link(lv, ov))
        filters = [self.cond(ovs) for _ in range(r.randint(0, 1))]
        proj = [self.value(ovs, plain=True)[0]]
        if r.random() < 0.5:
            proj.append(a)
            if r.random() < 0.3:
                proj[-1] = ("coalesce", a, ("const", 0))
        else:
            filters.append(("cmp", r.choice([">", ">=", "<", "="]), a, ("const", r.choice([0, 1, 2, 20]))))
            proj.append(("prop", ("v", ov), r.choice(list(self.VALUE_MEMBERS[oc]))))
        return {"vars": {ov: oc}, "filters": filters, "proj": proj}

    def exists(self):
        r = self.rng
        oc, lc, link = r.choice(self.CORRELATIONS)
        ov, lv = "X", self.fresh("L")
        ovs = self.values_of(ov, oc)
        lvs = self.values_of(lv, lc, nav=False)
        where = [link(lv, ov)] + ([self.cond(lvs)] if r.random() < 0.5 else [])
        e = ("exists", r.random() < 0.5, {lv: lc}, where) + ((([("v", ov)],) if r.random() < 0.3 else ()))
        if r.random() < 0.2:
            e = ("not", e)
        filters = [e] + [self.cond(ovs) for _ in range(r.randint(0, 1))]
        if r.random() < 0.2:
            filters = [("or", e, self.cond(ovs))]
        proj = [self.value(ovs)[0] for _ in range(r.randint(1, 2))]
        return {"vars": {ov: oc}, "filters": filters, "proj": proj}

    def filter_scalar(self):
        """A filter against an aggregate over all entities of a concept (a second variable of its own)."""
        r = self.rng
        oc, ov, lv = "Person", "P", self.fresh("L")
        ovs = self.values_of(ov, oc)
        lvs = self.values_of(lv, oc, nav=False)
        func = r.choice(["avg", "max", "min", "sum", "count"])
        kd = r.choice(["int", "float"])
        arg = r.choice([x for x in lvs if x[1] == kd])[0]
        where = [self.cond(lvs)] if r.random() < 0.4 else []
        a = ("agg", func, arg, [], where, {lv: oc})
        mine = r.choice([x for x in ovs if x[1] == kd])[0]
        filters = [("cmp", r.choice([">", "<", ">=", "<="]), mine, a)]
        return {"vars": {ov: oc}, "filters": filters, "proj": [mine, self.value(ovs)[0]]}

    def ordered(self):
        r = self.rng
        q = self.plain()
        vs = self._vs_of(q)
        keys = []
        for _ in range(r.randint(1, 2)):
            t, kd = self.value([v for v in vs if v[1] != "bool"] or vs, plain=True)
            if kd != "bool" and r.random() < 0.25:
                # A default as the sort key: the first present of the value and a constant.
                t = ("coalesce", t, ("const", CONSTS[kd][1]))
            keys.append((t, r.choice([None, "asc", "desc"])))
        kind = r.choice(["top", "bottom", "order_by", "limit", "limit"])
        k = None if kind == "order_by" else r.randint(0, 4)
        if kind == "limit" and r.random() < 0.3:
            # At most k rows, any of them: no order at all.
            q["cut"] = ("limit", r.randint(1, 4), [])
            q["distinct"] = r.random() < 0.3
            return q
        if k is not None and r.random() < 0.25:
            # How many rows, bound when the query runs: top(Parameter("k"), ...).
            k = ("param", "k", k)
        q["cut"] = (kind, k, keys)
        q["proj"] = [t for t, _ in keys] + q["proj"][:1]
        return q

    def ranked(self):
        r = self.rng
        q = self.plain()
        vs = self._vs_of(q)
        keys = [(self.value([v for v in vs if v[1] != "bool"] or vs, plain=True)[0], r.choice([None, "asc", "desc"]))
                for _ in range(r.randint(1, 2))]
        func = r.choice(["rank", "dense_rank", "rank", "dense_rank", "percent_rank", "cume_dist", "rank_asc",
                         "rank_desc"])
        if func in ("rank_asc", "rank_desc"):
            keys = [(k, func[5:]) for k, _ in keys]
        q["proj"] = q["proj"][:2] + [("rank", func, keys)]
        return q

    def top_per(self):
        """k rows per partition: only the partition and sort keys are shown, as tied rows may be either."""
        r = self.rng
        q = self.plain()
        vs = [v for v in self._vs_of(q) if v[1] != "bool"] or self._vs_of(q)
        key = (self.value(vs, plain=True)[0], r.choice([None, "asc", "desc"]))
        groups = [self.value(self._vs_of(q), plain=True)[0] for _ in range(r.randint(1, 2))]
        if r.random() < 0.4:
            q["filters"] = q["filters"] + [self.cond(self._vs_of(q))]
        k = r.randint(1, 3)
        q["cut"] = (r.choice(["top", "bottom"]), ("param", "k", k) if r.random() < 0.25 else k, [key], groups)
        q["proj"] = groups + [key[0]]
        return q

    def embedded(self):
        """A value compared with the one column of another query."""
        r = self.rng
        q = self.plain()
        vs = self._vs_of(q)
        t, kd = self.value([v for v in vs if v[1] in ("str", "int")] or vs, plain=True)
        sub_var = self.fresh("Q")
        sub_c = r.choice(["Person", "Dept", "Ord"])
        svs = self.values_of(sub_var, sub_c, nav=False)
        same = [v for v in svs if v[1] == kd]
        if not same:
            return q
        sub = {"vars": {sub_var: sub_c}, "filters": [self.cond(svs) for _ in range(r.randint(0, 1))],
               "proj": [r.choice(same)[0]]}
        if r.random() < 0.35:
            # The values of either of two queries.
            other_var, other_c = self.fresh("Q"), r.choice(["Person", "Dept", "Ord"])
            ovs = self.values_of(other_var, other_c, nav=False)
            other = [v for v in ovs if v[1] == kd]
            if other:
                sub = {"setop": "union", "members": [sub, {
                    "vars": {other_var: other_c}, "filters": [self.cond(ovs) for _ in range(r.randint(0, 1))],
                    "proj": [r.choice(other)[0]]}]}
        test = ("inq", t, sub)
        q["filters"] = q["filters"] + [("not", test) if r.random() < 0.25 else test]
        return q

    def joined_groups(self):
        """A report per entity of a joined concept: departments with their people, orders with their buyers."""
        r = self.rng
        vars_, vs, joins = r.choice([
            ({"P": "Person", "D": "Dept"}, self.values_of("P", "Person", nav=False) + self.values_of("D", "Dept"),
             [("cmp", "=", prop(("v", "P"), "dept"), ("v", "D"))]),
            ({"O": "Ord", "P": "Person"}, self.values_of("O", "Ord", nav=False) + self.values_of("P", "Person"),
             [("cmp", "=", prop(("v", "O"), "buyer"), ("v", "P"))]),
        ])
        group_var = list(vars_)[1]
        keys = [("v", group_var)]
        shown = [self.value([v for v in vs if v[0][1] == ("v", group_var)], plain=True)[0]]
        filters = joins + [self.cond(vs) for _ in range(r.randint(0, 1))]
        other = list(vars_)[0]
        proj = shown + [self.agg(vs, other, per=keys) for _ in range(r.randint(1, 2))]
        if r.random() < 0.3:
            proj.append(self.agg(vs, other, per=[]))
        return {"vars": vars_, "filters": filters, "proj": proj}

    def filtered_report(self):
        """A grouped report over the groups an aggregate filter keeps (the names whose oldest is 30 or more), with a
        total of the kept rows beside it, an aggregate of the per-group values, or a cut of the groups."""
        r = self.rng
        c, v = r.choice(self.ROWS2)
        vs = self.values_of(v, c)
        own = self.values_of(v, c, nav=False)
        num = [x for x in own if x[1] in ("int", "float", "decimal")]
        keys = [self.value([x for x in vs if x[1] != "float"], plain=True)[0] for _ in range(r.randint(1, 2))]
        # The filter's aggregate groups as the report does, or by one of its keys (rows kept, not groups).
        fkeys = keys if r.random() < 0.7 else keys[:1]
        func = r.choice(["avg", "max", "min", "sum", "count"])
        fa = ("agg", func, None if func == "count" else r.choice(num)[0], list(fkeys),
              [self.cond(own)] if r.random() < 0.3 else [], {})
        bound = ("const", r.choice([1, 2])) if func == "count" else ("const", r.choice(CONSTS["int"][:4]))
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))] + [("cmp", r.choice([">", ">=", "<", "<="]), fa, bound)]
        proj = list(keys) + [self.agg(vs, v, per=keys) for _ in range(r.randint(1, 2))]
        x = r.random()
        if x < 0.6:
            proj.append(self.agg(vs, v, per=[]))
        elif x < 0.8:
            inner = ("agg", r.choice(["count", "sum", "max"]), ("v", v) if r.random() < 0.5 else r.choice(num)[0],
                     list(keys), [], {})
            if inner[1] != "count" and inner[2] == ("v", v):
                inner = ("agg", "count") + inner[2:]
            proj.append(("agg", r.choice(["max", "min", "sum"]), inner, [], [], {}))
        q = {"vars": {v: c}, "filters": filters, "proj": proj}
        if r.random() < 0.25:
            # The cut's key is shown first, as the check reads it.
            key = proj[len(keys)]
            q["proj"] = [key] + [p for p in proj if p is not key]
            q["cut"] = (r.choice(["top", "bottom"]), r.randint(1, 2), [(key, None)])
        return q

    def user_report(self):
        """A report as users write it: per a value read through navigations (with a default where it is missing),
        counts and totals under negated or alternative conditions, a rounded average or a ratio of two aggregates,
        over the rows where two navigated values compare."""
        r = self.rng
        c, v = r.choice([self.ROWS3[1], self.ROWS3[0], self.ROWS3[2]])
        vs = self.values_of(v, c, depth_limit=3)
        own = self.values_of(v, c, nav=False)
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        kd = r.choice(["int", "str", "date"])
        same = [x[0] for x in vs if x[1] == kd]
        if len(same) >= 2 and r.random() < 0.6:
            a, b = r.sample(same, 2)
            filters.append(("cmp", r.choice(["=", "!=", "<", ">="]), a, b))
        navigated = [x for x in vs if x[0][1][0] == "nav" and x[1] != "float"]
        key, kkd = r.choice(navigated)
        if kkd != "bool" and r.random() < 0.5:
            key = ("coalesce", key, ("const", CONSTS[kkd][1]))
        num = [x for x in vs if x[1] in ("int", "float", "decimal")]
        ints = [x[0] for x in vs if x[1] == "int"]
        proj = [key]
        for _ in range(r.randint(1, 2)):
            x = r.random()
            if x < 0.3:
                cond = self.cond(vs, depth=1)
                where = [r.choice([("not", cond), ("or", cond, self.cond(vs, depth=2))])]
                proj.append(("agg", r.choice(["count", "sum"]) if ints else "count",
                             r.choice(ints) if ints and r.random() < 0.5 else ("v", v), [key], where, {}))
                if proj[-1][1] == "sum" and proj[-1][2] == ("v", v):
                    proj[-1] = ("agg", "count") + proj[-1][2:]
            elif x < 0.5:
                proj.append(("fn", "round", ("agg", "avg", r.choice(num)[0], [key], [], {}), 0))
            elif x < 0.65 and ints:
                total = ("agg", "sum", r.choice(ints), [key], [], {})
                proj.append(("arith", "/", total, ("agg", "count", ("v", v), [key], [], {})))
            else:
                proj.append(self.agg(vs, v, per=[key]))
        if r.random() < 0.2:
            proj.append(self.agg(own, v, per=[]))
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def reviews(self):
        """People, the orders they reviewed and the stars they gave (a relationship of two concepts and a value),
        shown and tested, or a report of the stars per person, per order or per a value read through the order."""
        r = self.rng
        vars_ = {"P": "Person", "O": "Ord", "S": "Stars"}
        stars = ("v", "S")
        # Conditions compare the stars, or ask whether they are there (the value variable bare).
        cvs = self.values_of("P", "Person", nav=False) + self.values_of("O", "Ord")
        vs = cvs + [(stars, "int")]
        filters = [("review", ("v", "P"), ("v", "O"), stars)] + [self.cond(cvs) for _ in range(r.randint(0, 1))]
        if r.random() < 0.4:
            test = ("cmp", r.choice(["=", "!=", "<", ">="]), stars, ("const", r.choice([1, 3, 5])))
            test = ("present", stars) if r.random() < 0.25 else test
            filters.append(r.choice([test, ("not", test), ("or", test, self.cond(cvs))]))
        if r.random() < 0.4:
            proj = [stars] + [self.value(vs)[0] for _ in range(r.randint(0, 2))]
            return {"vars": vars_, "filters": filters, "proj": proj}
        key = r.choice([("v", "P"), prop(("v", "P"), "name"), ("v", "O"), prop(("nav", ("v", "O"), "buyer"), "name"),
                        prop(("nav", ("nav", ("v", "O"), "buyer"), "dept"), "title")])
        shown = prop(key, "name" if key[1] == "P" else "qty") if key[0] == "v" else key
        proj = [shown]
        for _ in range(r.randint(1, 2)):
            func = r.choice(["sum", "min", "max", "avg", "count"])
            arg = r.choice([("v", "O"), ("v", "P")]) if func == "count" else stars
            where = [self.cond(cvs)] if r.random() < 0.3 else []
            proj.append(("agg", func, arg, [key], where, {}))
        if r.random() < 0.3:
            proj.append(("agg", r.choice(["sum", "max"]), stars, [], [], {}))
        return {"vars": vars_, "filters": filters, "proj": proj}

    def grouped_with_threshold(self):
        """A grouped report over the entities that pass a correlated aggregate's threshold."""
        r = self.rng
        q = self.correlated()
        ovs = self.values_of("X", q["vars"]["X"])
        key = self.value(ovs, plain=True)[0]
        q["proj"] = [key, self.agg(ovs, "X", per=[key])]
        q["filters"] = [f for f in q["filters"] if f[0] != "cmp" or f[2][0] != "agg"] + \
            [("cmp", r.choice([">", ">=", "<"]), self.agg_for_threshold(q["vars"]["X"]), ("const", r.choice([0, 1, 2])))]
        return q

    def agg_for_threshold(self, outer):
        oc, lc, link = self.rng.choice([c for c in self.CORRELATIONS if c[0] == outer])
        lv = self.fresh("L")
        return self.agg(self.values_of(lv, lc, nav=False), lv, per=[("v", "X")], local={lv: lc}, link=link(lv, "X"))

    def three_joined(self):
        """Orders, their buyers and the buyers' departments as variables of their own, joined by their links: shown
        as rows, or as a report per department (a count of buyers counts each buyer once)."""
        r = self.rng
        vars_ = {"O": "Ord", "P": "Person", "D": "Dept"}
        vs = self.values_of("O", "Ord", nav=False) + self.values_of("P", "Person", nav=False) + \
            self.values_of("D", "Dept", nav=False)
        joins = [("cmp", "=", prop(("v", "O"), "buyer"), ("v", "P")), ("cmp", "=", prop(("v", "P"), "dept"), ("v", "D"))]
        filters = joins + [self.cond(vs) for _ in range(r.randint(0, 1))]
        if r.random() < 0.5:
            proj = [self.value(vs)[0] for _ in range(r.randint(1, 3))]
        else:
            key = r.choice([("v", "D"), prop(("v", "D"), "title")])
            proj = [prop(("v", "D"), "title")] + [self.agg(vs, r.choice(["O", "P"]), per=[key])
                                                  for _ in range(r.randint(1, 2))]
        return {"vars": vars_, "filters": filters, "proj": proj}

    def chain3(self):
        """Values three navigations away (an order's buyer's department's head), shown and tested."""
        r = self.rng
        c, v = r.choice(self.ROWS2[::-1])
        vs = self.values_of(v, c, depth_limit=3)
        deep = [x for x in vs if repr(x[0]).count("'nav'") >= 2]
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        if r.random() < 0.4:
            filters.append(self.cond(deep))
        proj = [r.choice(deep)[0]] + [self.value(vs)[0] for _ in range(r.randint(0, 2))]
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def many_valued(self):
        """Values reached through a many-valued link (each friend of a person, of an order's buyer), shown beside
        the row's own and maybe tested."""
        r = self.rng
        c, v = r.choice(self.ROWS2)
        vs = self.values_of(v, c)
        start = ("v", v) if c == "Person" else ("nav", ("v", v), "buyer")
        friend = ("nav", start, "friend")
        if r.random() < 0.3:
            # A friend of a friend: two many-valued hops.
            friend = ("nav", friend, "friend")
        fvs = [(prop(friend, m), kd) for m, kd in VALUE_MEMBERS["Person"].items()]
        if r.random() < 0.3:
            fvs += [(prop(("nav", friend, "dept"), m), kd) for m, kd in VALUE_MEMBERS["Dept"].items()]
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        if r.random() < 0.3:
            filters.append(self.cond(fvs, depth=2))
        proj = [self.value(vs, plain=True)[0], r.choice(fvs)[0]]
        if r.random() < 0.3:
            proj.append(self.value(fvs)[0])
        if r.random() < 0.35:
            # A report per row of what its friends (or friends' friends) hold: the aggregate reads the navigation,
            # which a filter may read too.
            num = [x for x in fvs if x[1] in ("int", "float")]
            # Beside them, maybe the tags of the same person (or buyer): a second many-valued member of one entity;
            # and maybe the row's own values.
            tags = [(("tag", start), "str")] if r.random() < 0.4 else []
            own = [x for x in vs if x[1] in ("int", "float")] if r.random() < 0.3 else []
            # Per row, or per a value of the row (several rows of one group: c's two orders, one buyer's name).
            key = ("v", v) if r.random() < 0.6 else self.value(vs, plain=True)[0]
            aggs = []
            for _ in range(r.randint(1, 2)):
                func = r.choice(["count", "sum", "max", "count_distinct"])
                arg = r.choice(num + own)[0] if func == "sum" else r.choice(fvs + tags + own)[0]
                if func == "sum" and r.random() < 0.4:
                    arg = ("arith", "+", arg, r.choice(num)[0])
                aggs.append(("agg", func, arg, [key], [self.cond(fvs, depth=2)] if r.random() < 0.3 else [], {}))
            proj = [self.value(vs, plain=True)[0] if key[0] == "v" else key] + aggs
            if c == "Person" and key == ("v", v) and not tags and r.random() < 0.4 and \
                    all("'friend'" in repr(x[2]) for x in aggs) and "'friend'" not in repr(filters):
                # The person's tags shown beside aggregates per person of the person's friends: each aggregate
                # reads the person's friends once, whatever tag the row shows. (Beside aggregates of the person's
                # own values, or of friends the filters read too, the tags are a column the grouping by person
                # refuses.)
                proj.insert(1, ("tag", ("v", v)))
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def grouped_exprs(self):
        """A grouped report whose aggregates read expressions: sum(a * b), avg(x | 0), max(a - b)."""
        r = self.rng
        c, v = r.choice(self.ROWS2)
        vs = self.values_of(v, c)
        num = [x for x in vs if x[1] in ("int", "float", "decimal")]
        keys = [self.value(vs, plain=True)[0] for _ in range(r.randint(1, 2))]
        proj = list(keys)
        for _ in range(r.randint(1, 2)):
            a, b = r.choice(num)[0], r.choice(num)[0]
            arg = r.choice([("arith", r.choice("+-*"), a, b), ("coalesce", a, ("const", 0)),
                            ("arith", "*", ("coalesce", a, ("const", 1)), ("const", 2))])
            where = [self.cond(vs)] if r.random() < 0.3 else []
            proj.append(("agg", r.choice(["sum", "avg", "min", "max", "count"]), arg, keys, where, {}))
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def parameterized(self):
        """A plain query whose filter compares with a parameter bound when it runs."""
        r = self.rng
        q = self.plain()
        vs = [v for v in self._vs_of(q) if v[1] in ("int", "float", "str")]
        if not vs:
            return q
        t, kd = self.value(vs, plain=True)
        param = ("param", "p" + str(r.randint(1, 2)), self.const_for(t, kd))
        test = ("cmp", r.choice(["=", "!=", "<", ">="]), t, param)
        q["filters"] = q["filters"] + [("not", test) if r.random() < 0.2 else test]
        same = [v for v in vs if v[1] == kd]
        if r.random() < 0.4:
            # The same parameter read again: in a second test, or shown.
            if r.random() < 0.5:
                q["filters"].append(("cmp", r.choice(["=", "!=", "<", ">="]), r.choice(same)[0], param))
            else:
                q["proj"] = q["proj"] + [("coalesce", t, param)]
        return q

    def filter_per_key(self):
        """Rows compared with an aggregate over the rows that share their key, with conditions of its own or not."""
        r = self.rng
        c, v = r.choice(self.ROWS2)
        vs = self.values_of(v, c)
        own = self.values_of(v, c, nav=False)
        num = [x for x in own if x[1] in ("int", "float", "decimal")]
        mine = r.choice(num)[0]
        links = [prop(("v", v), m) for (o, m) in self.LINKS if o == c]
        key = r.choice([x[0] for x in own if x[0] != mine] + links)
        func = r.choice(["avg", "max", "min", "sum", "count"])
        where = [self.cond(own)] if r.random() < 0.5 else []
        a = ("agg", func, r.choice(num)[0], [key], where, {})
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))] + [("cmp", r.choice([">", ">=", "<", "="]), mine, a)]
        proj = [mine] + [self.value(vs)[0] for _ in range(r.randint(0, 1))]
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def over_select(self):
        """A query over the rows of another (a grouped report, a row query, a set operation) read as a concept:
        its rows filtered and shown, or aggregates of its columns (an average of counts, the largest sum)."""
        from .oracle import column_kinds
        r = self.rng
        inner = getattr(self, r.choice(["grouped", "grouped", "joined_groups", "plain", "distinct", "setop",
                                        "scalar", "correlated", "grouped_exprs"]))()
        kinds = column_kinds(inner)
        if None in kinds:
            return inner
        outer = {}
        if r.random() < 0.4:
            i = r.randrange(len(kinds))
            if kinds[i] != "bool":
                outer["filter"] = (r.choice(["=", "!=", "<", ">="]), i, r.choice(CONSTS[kinds[i]]))
        if r.random() < 0.5:
            outer["proj"] = r.sample(range(len(kinds)), r.randint(1, len(kinds)))
        else:
            aggs = []
            for _ in range(r.randint(1, 2)):
                i = r.randrange(len(kinds))
                funcs = ["count", "count_distinct"] + (["min", "max"] if kinds[i] != "bool" else []) + \
                    (["sum", "avg", "max"] if kinds[i] in ("int", "float", "decimal") else [])
                aggs.append((r.choice(funcs), i))
            outer["aggs"] = aggs
        return {"over": inner, "outer": outer}

    # ---- shapes users write beside the ones above -------------------------------------------------------------------
    def case_term(self, vs):
        """A case chain over values of one kind: `where(c1).select(v1) | where(c2).select(v2) | default`."""
        r = self.rng
        kd = r.choice(["str", "int", "str"])
        same = [v[0] for v in vs if v[1] == kd]
        arms = []
        for _ in range(r.randint(1, 3)):
            conds = [self.cond(vs, depth=1) for _ in range(r.randint(1, 2))]
            v = r.choice(same) if same and r.random() < 0.3 else ("const", r.choice(CONSTS[kd]))
            arms.append((conds, v))
        default = ("const", r.choice(CONSTS[kd])) if len(arms) < 2 or r.random() < 0.7 else None
        return ("case", arms, default), kd

    def case_chain(self):
        """A case chain as a shown value, a sort key or a grouping key."""
        r = self.rng
        c, v = r.choice(self.ROWS3)
        own = self.values_of(v, c, nav=False)
        vs = self.values_of(v, c)
        case, kd = self.case_term(own)
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        x = r.random()
        if x < 0.4:
            return {"vars": {v: c}, "filters": filters, "proj": [case] + [self.value(vs)[0]
                                                                          for _ in range(r.randint(1, 2))]}
        if x < 0.7:
            keys = [(case, r.choice([None, "asc", "desc"]))]
            if r.random() < 0.5:
                keys.append((self.value([y for y in vs if y[1] != "bool"], plain=True)[0], r.choice([None, "desc"])))
            kind = r.choice(["order_by", "top", "bottom"])
            return {"vars": {v: c}, "filters": filters, "cut": (kind, None if kind == "order_by" else r.randint(1, 5),
                                                                 keys),
                    "proj": [k for k, _ in keys] + [self.value(vs)[0]]}
        return {"vars": {v: c}, "filters": filters, "proj": [case] + [self.agg(vs, v, per=[case])
                                                                      for _ in range(r.randint(1, 2))]}

    def rank_per(self):
        """A rank within groups, shown; or a report over those ranks read as a query of their own, cut to the first
        ranks."""
        r = self.rng
        c, v = r.choice(self.ROWS2)
        vs = self.values_of(v, c)
        keyable = [x for x in vs if x[1] != "bool"]
        keys = [(self.value(keyable, plain=True)[0], r.choice([None, "asc", "desc"])) for _ in range(r.randint(1, 2))]
        per = [self.value(vs, plain=True)[0] for _ in range(r.randint(1, 2))]
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        rank = ("rank", r.choice(["rank", "dense_rank", "rank", "dense_rank", "percent_rank", "cume_dist"]), keys, per)
        inner = {"vars": {v: c}, "filters": filters, "proj": per + [k for k, _ in keys] + [rank]}
        if r.random() < 0.5:
            return inner
        i = len(inner["proj"]) - 1
        outer = {"filter": (r.choice(["<=", "="]), i, r.choice([1, 2])), "proj": list(range(len(inner["proj"])))}
        return {"over": inner, "outer": outer}

    def sub_rows(self, kinds=("str", "int")):
        """A grouped report to embed: a key of one of `kinds` and an aggregate per the key (sum of quantities per
        buyer's name, count of people per age, ...)."""
        r = self.rng
        c = r.choice(["Person", "Ord", "Person"])
        lv = self.fresh("L")
        vs = self.values_of(lv, c)
        key, kd = self.value([x for x in vs if x[1] in kinds], plain=True)
        func = r.choice(["count", "sum", "max", "avg", "count_distinct"])
        num = [x for x in vs if x[1] in ("int", "float")]
        if func == "count":
            arg = r.choice([("v", lv), self.value(vs, plain=True)[0]])
        elif func == "count_distinct":
            arg = self.value([x for x in vs if x[1] != "bool"], plain=True)[0]
        else:
            arg = self.value(num, plain=True)[0]
        where = [self.cond(vs)] if r.random() < 0.3 else []
        a = ("agg", func, arg, [key], where, {})
        if func == "count" and r.random() < 0.3:
            a = ("coalesce", a, ("const", 0))
        filters = [self.cond(vs)] if r.random() < 0.3 else []
        sub = {"vars": {lv: c}, "filters": filters, "proj": [key, a]}
        from .oracle import value_kind
        return sub, kd, value_kind(a)

    def embedded_join(self):
        """Rows joined with an embedded grouped report on its key column and compared with its aggregate, as
        users write "people whose age is above the average of their name" (`sub[0] == x.name, x.age > sub[1]`)."""
        r = self.rng
        sub, kd, akd = self.sub_rows()
        c, v = r.choice([("Person", "X"), ("Ord", "X"), ("Dept", "X")])
        vs = self.values_of(v, c)
        same = [x for x in vs if x[1] == kd]
        if not same or akd is None:
            return self.plain()
        # Mostly the member the report is keyed by (a name with a name), so that the join meets rows.
        key_member = sub["proj"][0][2] if sub["proj"][0][0] == "prop" else None
        alike = [x for x in same if x[0][0] == "prop" and x[0][2] == key_member]
        s0, s1 = ("subcol", "S", 0, kd), ("subcol", "S", 1, akd)
        filters = [("cmp", "=", s0, r.choice(alike if alike and r.random() < 0.8 else same)[0])]
        num = [x for x in vs if x[1] in ("int", "float")]
        if num and r.random() < 0.6:
            mine = r.choice(num)[0]
            rhs = s1 if r.random() < 0.6 else ("arith", "*", s1, ("const", r.choice([0.5, 2])))
            filters.append(("cmp", r.choice([">", "<", ">=", "<="]), mine, rhs))
        filters += [self.cond(vs) for _ in range(r.randint(0, 1))]
        proj = [self.value(vs)[0] for _ in range(r.randint(1, 2))] + ([s1] if r.random() < 0.6 else [])
        if r.random() < 0.3:
            key = self.value(vs, plain=True)[0]
            proj = [key, ("agg", r.choice(["count", "sum", "max"]), s1, [key], [], {})]
        return {"vars": {"S": {"sub": sub}, v: c}, "filters": filters, "proj": proj}

    def nested_agg(self):
        """Aggregates of aggregates: the average (largest, total) of per-group values, or how many groups share each
        value (the distribution of counts), over an embedded grouped report."""
        r = self.rng
        sub, kd, akd = self.sub_rows()
        if akd is None:
            return self.plain()
        s0, s1 = ("subcol", "S", 0, kd), ("subcol", "S", 1, akd)
        filters = []
        if r.random() < 0.3 and akd in ("int", "float"):
            filters.append(("cmp", r.choice([">", ">=", "<"]), s1, ("const", r.choice([0, 1, 2, 25]))))
        if r.random() < 0.5 or akd == "float":
            # One aggregate alone (groups of averages would part on the last bit of a float): beside another projection an aggregate over an embedded query is refused.
            funcs = ["avg", "max", "min", "sum", "count"] if akd in ("int", "float") else ["count", "max"]
            proj = [("agg", r.choice(funcs), s1, [], [], {})] if r.random() < 0.8 else \
                [("agg", "count_distinct", s0, [], [], {})]
        else:
            proj = [s1, ("agg", "count", s0, [s1], [], {})]
        return {"vars": {"S": {"sub": sub}}, "filters": filters, "proj": proj}

    def exists_nav(self):
        """exists / not_exists whose sub-question navigates from its own variable and compares what it reaches with
        the outer row's values (orders whose buyer's department is titled as the person is named)."""
        r = self.rng
        oc, lc, link = r.choice(self.CORRELATIONS)
        ov, lv = "X", self.fresh("L")
        ovs = self.values_of(ov, oc, nav=False)
        lvs = [x for x in self.values_of(lv, lc) if x[0][1][0] == "nav"]
        pairs = [(a, b) for a in lvs for b in ovs if a[1] == b[1] and a[1] != "bool"]
        if not pairs:
            return self.exists()
        a, b = r.choice(pairs)
        where = [link(lv, ov), ("cmp", r.choice(["=", "!=", "<", ">="]), a[0], b[0])]
        if r.random() < 0.4:
            where.append(self.cond(lvs))
        e = ("exists", r.random() < 0.5, {lv: lc}, where)
        filters = [e] + [self.cond(self.values_of(ov, oc)) for _ in range(r.randint(0, 1))]
        proj = [self.value(self.values_of(ov, oc))[0] for _ in range(r.randint(1, 2))]
        return {"vars": {ov: oc}, "filters": filters, "proj": proj}

    # ---- reports users write over windows, ratios, other groupings and two roles of one concept ---------------------
    def window_over(self):
        """Each row beside an aggregate of its partition (the sum of ages per name on every person), or its
        distance from it (age - avg_over(age))."""
        r = self.rng
        c, v = r.choice(self.ROWS2)
        own = self.values_of(v, c, nav=False)
        vs = self.values_of(v, c)
        num = [x for x in own if x[1] in ("int", "float", "decimal")]
        per = [self.value(own, plain=True)[0] for _ in range(r.choice([0, 1, 1, 2]))]
        func = r.choice(["sum", "avg", "min", "max", "count"])
        arg = None if func == "count" and r.random() < 0.5 else r.choice(num)[0]
        w = ("window", func, arg, per)
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        proj = per + [self.value(vs)[0]]
        proj.append(("arith", "-", arg, w) if arg is not None and func != "count" and r.random() < 0.3 else w)
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def window_ordered(self):
        """Windows in the order of each row's own key (a person's id): the previous or next value in the partition,
        running totals and extremes, row numbers, the first, last or n-th value."""
        r = self.rng
        c, v = r.choice(self.ROWS2)
        own = self.values_of(v, c, nav=False)
        vs = self.values_of(v, c)
        key = prop(("v", v), self.KEY_MEMBER[c])
        per = [self.value(own, plain=True)[0] for _ in range(r.choice([0, 1, 1]))]
        func = r.choice(["lag", "lead", "cumsum", "cummax", "cummin", "row_number", "first_value", "last_value",
                         "nth_value"])
        num = [x for x in own if x[1] in ("int", "float", "decimal")]
        arg = None if func == "row_number" else r.choice(num if func == "cumsum" else
                                                          [x for x in own if x[1] != "bool"])[0]
        extra = None
        if func in ("lag", "lead"):
            kd = [x[1] for x in own if x[0] == arg][0]
            extra = (r.choice([1, 1, 2]), r.choice([None, CONSTS[kd][0]]))
        elif func == "nth_value":
            extra = r.choice([1, 2, 3])
        w = ("wseq", func, arg, key, r.choice(["asc", "desc"]), per, extra)
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        return {"vars": {v: c}, "filters": filters, "proj": [key] + per + [self.value(vs)[0]][:r.randint(0, 1)] + [w]}

    def tag_tests(self):
        """A many-valued member read once: tested under a negation or beside another condition (people with no tag
        x, people tagged x or older than 20), or counted per group (how many tags, how many distinct ones)."""
        r = self.rng
        vs = self.values_of("P", "Person")
        own = self.values_of("P", "Person", nav=False)
        tag = ("tag", ("v", "P"))
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        if r.random() < 0.6:
            test = r.choice([("cmp", r.choice(["=", "!="]), tag, ("const", r.choice(["x", "y", "X"]))),
                             ("in", tag, ("x", "z")), ("strtest", "startswith", tag, r.choice(["x", "y"]))])
            filters.append(("not", test) if r.random() < 0.6 else ("or", test, self.cond(own, depth=2)))
            return {"vars": {"P": "Person"}, "filters": filters,
                    "proj": [self.value(vs)[0] for _ in range(r.randint(1, 2))]}
        key = self.value(own, plain=True)[0] if r.random() < 0.7 else ("v", "P")
        proj = ([key] if key[0] != "v" else [prop(("v", "P"), "name")]) + \
            [("agg", r.choice(["count", "count_distinct", "max"]), tag, [key],
              [("cmp", "!=", tag, ("const", "y"))] if r.random() < 0.3 else [], {})]
        return {"vars": {"P": "Person"}, "filters": filters, "proj": proj}

    def agg_ratio(self):
        """Arithmetic over the aggregates of a group: a total halved, the spread max - min, the group's average less
        the average over every row."""
        r = self.rng
        c, v = r.choice(self.ROWS2)
        vs = self.values_of(v, c)
        num = [x for x in vs if x[1] in ("int", "float", "decimal")]
        keys = [self.value(vs, plain=True)[0] for _ in range(r.randint(1, 2))]
        a = r.choice(num)[0]
        x = r.random()
        if x < 0.35:
            term = ("arith", "/", ("agg", r.choice(["sum", "count", "max"]), a, keys, [], {}),
                    ("const", r.choice([2, 4, 0.5])))
        elif x < 0.7:
            term = ("arith", "-", ("agg", "max", a, keys, [], {}), ("agg", "min", a, keys, [], {}))
        else:
            term = ("arith", "-", ("agg", "avg", a, keys, [], {}), ("agg", "avg", a, [], [], {}))
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        return {"vars": {v: c}, "filters": filters, "proj": keys + [term]}

    def filtered_by_other_grouping(self):
        """A grouped report over the rows whose group by another key passes a threshold (people in names shared by
        at least two, reported per age)."""
        r = self.rng
        q = self.grouped()
        v = next(iter(q["vars"]))
        vs = self.values_of(v, q["vars"][v], nav=False)
        other = self.value(vs, plain=True)[0]
        func = r.choice(["count", "count", "sum", "max", "min"])
        num = [x for x in vs if x[1] in ("int", "float")]
        arg = ("v", v) if func == "count" and r.random() < 0.5 else r.choice(num)[0]
        a = ("agg", func, arg, [other], [], {})
        q["filters"] = q["filters"] + [("cmp", r.choice([">", ">=", "<", "="]), a,
                                        ("const", r.choice([1, 2, 3, 25] if func != "count" else [1, 2, 3])))]
        return q

    def two_roles(self):
        """One concept in two roles of one row: each person beside the head of their department (a second variable
        of the same concept), compared with them, or a report per head."""
        r = self.rng
        vars_ = {"P": "Person", "D": "Dept", "H": "Person"}
        pv = self.values_of("P", "Person", nav=False)
        hv = self.values_of("H", "Person", nav=False)
        dv_ = self.values_of("D", "Dept", nav=False)
        joins = [("cmp", "=", prop(("v", "P"), "dept"), ("v", "D")), ("cmp", "=", prop(("v", "D"), "head"), ("v", "H"))]
        if r.random() < 0.3:
            # The department read through the link alone, as users write p.dept.head.
            vars_ = {"P": "Person", "H": "Person"}
            dv_ = []
            joins = [("cmp", "=", prop(("nav", ("v", "P"), "dept"), "head"), ("v", "H"))]
        vs = pv + hv + dv_
        filters = list(joins)
        if r.random() < 0.7:
            a = r.choice([x for x in pv if x[1] != "bool"])
            b = [x for x in hv if x[1] == a[1]]
            filters.append(("cmp", r.choice(["<", ">", "=", "!="]), a[0], b[0][0]))
        filters += [self.cond(vs) for _ in range(r.randint(0, 1))]
        if r.random() < 0.5:
            proj = [self.value(pv, plain=True)[0], self.value(hv, plain=True)[0]] + \
                [self.value(vs)[0] for _ in range(r.randint(0, 1))]
        else:
            key = r.choice([("v", "H"), prop(("v", "H"), "name")])
            proj = [prop(("v", "H"), "name"), self.agg(pv, "P", per=[key])]
        return {"vars": vars_, "filters": filters, "proj": proj}

    def top_distinct(self):
        """The k highest (lowest) distinct values, and what is shown beside them."""
        # The cut reads the distinct rows alone: its keys are shown values and the filters read the shown variable.
        r = self.rng
        c, v = r.choice(self.ROWS3)
        own = self.values_of(v, c, nav=False)
        vs = [x for x in own if x[1] != "bool"]
        key = (self.value(vs, plain=True)[0], r.choice([None, "asc", "desc"]))
        proj = [key[0]] + ([self.value(own, plain=True)[0]] if r.random() < 0.3 else [])
        return {"vars": {v: c}, "filters": [self.cond(own) for _ in range(r.randint(0, 1))], "proj": proj,
                "distinct": True, "cut": (r.choice(["top_distinct", "bottom_distinct"]), r.randint(1, 3), [key])}

    # ---- the public API's other ways of asking ---------------------------------------------------------------------
    def implicit_grouped(self):
        """Aggregates without per(...) beside plain values, as the examples write reports (`select(Person.name,
        count(Person.friend))`): the values shown are the groups; or the shown values as one distinct(...) node."""
        r = self.rng
        vars_, vs, joins, _ = self.base()
        v = r.choice(list(vars_))
        filters = joins + [self.cond(vs) for _ in range(r.randint(0, 1))]
        keys = [self.value(vs, plain=r.random() < 0.7)[0] for _ in range(r.randint(1, 2))]
        own = [x for x in vs if x[0][1] == ("v", v)] or vs
        proj = list(keys) + [self.agg(own if r.random() < 0.5 else vs, v, per=[]) for _ in range(r.randint(1, 2))]
        if r.random() < 0.2:
            proj[-1] = ("coalesce", proj[-1], ("const", 0)) if value_kind_int(proj[-1]) else proj[-1]
        q = {"vars": vars_, "filters": filters, "proj": proj}
        if r.random() < 0.3:
            q["distinct_prefix"] = len(keys)
        return q

    def value_var(self):
        """A value variable bound by an equality with a member (`x = Integer.ref(); where(P.age == x, x > 20)`),
        tested, shown, or grouped by."""
        r = self.rng
        c, v = r.choice([("Person", "P"), ("Ord", "O"), ("Dept", "D")])
        vs = self.values_of(v, c)
        kd = r.choice(["int", "str"])
        same = [x for x in self.values_of(v, c, nav=False) if x[1] == kd] or \
            [x for x in vs if x[1] == kd]
        if not same:
            return self.plain()
        member = r.choice(same)[0]
        x = ("vv", "X", kd)
        bind = ("cmp", "=", member, x) if r.random() < 0.7 else ("cmp", "=", x, member)
        filters = [bind] + [self.cond(vs) for _ in range(r.randint(0, 1))]
        if r.random() < 0.5:
            filters.append(("cmp", r.choice(["=", "!=", "<", ">="]), x, ("const", self.const_for(member, kd))))
        if r.random() < 0.5:
            proj = [x] + [self.value(vs)[0] for _ in range(r.randint(0, 2))]
        else:
            proj = [x, self.agg(vs, v, per=[x])]
        return {"vars": {v: c, "X": "IntVar" if kd == "int" else "StrVar"}, "filters": filters, "proj": proj}

    def crossed(self):
        """Two concepts nothing relates, side by side after cross_join(); or a count of a concept only an aggregate
        reads beside another's values (`select(Person.name, count(Ord))`)."""
        r = self.rng
        a, b = r.sample([("Person", "P"), ("Dept", "D"), ("Ord", "O")], 2)
        avs, bvs = self.values_of(a[1], a[0], nav=False), self.values_of(b[1], b[0], nav=False)
        vars_ = {a[1]: a[0], b[1]: b[0]}
        if r.random() < 0.4:
            filters = [self.cond(avs) for _ in range(r.randint(0, 1))]
            key = self.value(avs, plain=True)[0]
            func = r.choice(["count", "count", "sum", "max"])
            num = [x for x in bvs if x[1] in ("int", "float", "decimal")]
            arg = ("v", b[1]) if func == "count" or not num else r.choice(num)[0]
            # The other concept is the aggregate's own: read by it alone, it is counted (summed) once.
            return {"vars": {a[1]: a[0]}, "filters": filters, "proj": [key, ("agg", func, arg, [], [], {b[1]: b[0]})]}
        filters = [self.cond(avs + bvs) for _ in range(r.randint(1, 2))]
        proj = [self.value(avs)[0], self.value(bvs)[0]]
        if r.random() < 0.3:
            agg = self.agg(bvs, b[1], per=[])
            proj = [proj[0], agg]
            if f"('v', '{b[1]}')" not in repr((filters, proj[0])):
                # Named by the aggregate alone, the second concept is the aggregate's own, as above (and named
                # nowhere, by a count of the rows, it is none of the query's variables).
                del vars_[b[1]]
                if f"('v', '{b[1]}')" in repr(agg):
                    proj[1] = agg[:5] + ({**agg[5], b[1]: b[0]},)
        return {"vars": vars_, "filters": filters, "proj": proj, "cross_join": True}

    def rolled_up(self):
        """A report grouped by a rollup of one or two keys: a row per group of each prefix of the keys and a grand
        total, the keys past the prefix missing."""
        r = self.rng
        c, v = r.choice([("Person", "P"), ("Ord", "O")])
        vs = self.values_of(v, c)
        own = self.values_of(v, c, nav=False)
        dims = []
        for _ in range(r.randint(1, 2)):
            d = self.value([x for x in (own if r.random() < 0.7 else vs) if x[1] != "float"], plain=True)[0]
            if d not in dims:
                dims.append(d)
        aggs = []
        for _ in range(r.randint(1, 2)):
            a = self.agg(own, v, per=[])
            if a[1] in ("median", "stddev_samp", "stddev_pop", "var_samp", "var_pop", "product"):
                a = ("agg", "sum", r.choice([x for x in own if x[1] in ("int", "decimal")])[0], [], a[4], {})
            aggs.append(a)
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        if r.random() < 0.4:
            # Which keys a row rolls up over: grouping(k) for one key, grouping_id(k1, k2) for several.
            shown = r.sample(dims, r.randint(1, len(dims)))
            aggs.append(("fn", "grouping" if len(shown) == 1 and r.random() < 0.6 else "grouping_id") +
                        tuple(shown))
        return {"vars": {v: c}, "filters": filters, "proj": dims + aggs, "rollup": dims}

    def functions(self):
        """The standard library's text, number and date functions shown, tested and grouped by."""
        r = self.rng
        c, v = r.choice([("Person", "P"), ("Ord", "O"), ("Dept", "D"), ("Person", "P")])
        vs = self.values_of(v, c)
        made = []
        for _ in range(8):
            t, kd = r.choice([x for x in vs if x[1] != "bool"])
            f = self.function(t, kd, vs)
            if f:
                made.append(f)
        if not made:
            return self.plain()
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        if r.random() < 0.4:
            t, kd = r.choice(made)
            # (a function's value as a bare filter is read as a truth value, not as "is present": compared here)
            filters.append(("cmp", r.choice(["=", "!=", "<", ">="]), t, ("const", r.choice(CONSTS[kd]))))
        if r.random() < 0.3:
            key = made[0][0]
            return {"vars": {v: c}, "filters": filters, "proj": [key, self.agg(vs, v, per=[key])]}
        return {"vars": {v: c}, "filters": filters, "proj": [t for t, _ in made[:r.randint(1, 3)]]}

    def agg_of_query(self):
        """The total (average, largest, smallest) of another query's one column: `select(sum(where(O.qty >
        1).select(O.qty)))`."""
        r = self.rng
        sv, sc = self.fresh("Q"), r.choice(["Person", "Ord", "Dept"])
        svs = self.values_of(sv, sc)
        num = [x for x in svs if x[1] in ("int", "float", "decimal")]
        col, kd = self.value(num)
        func = r.choice(["sum", "avg", "min", "max"])
        sub = {"vars": {sv: sc}, "filters": [self.cond(svs) for _ in range(r.randint(0, 2))], "proj": [col]}
        a = ("aggq", func, sub)
        # Alone: beside other projections it is refused (its rows would be joined against theirs).
        if r.random() < 0.3:
            a = ("arith", r.choice(["*", "-"]), a, ("const", r.choice([2, 1])))
        return {"vars": {}, "filters": [], "proj": [a]}

    def union_filter(self):
        """A set operation of queries standing as a filter (`where(union(where(P.age > 20), where(P.name ==
        "ann"))).select(...)`): the rows each member's conditions keep, combined by the set operation."""
        r = self.rng
        vars_, vs, joins, proj = self.base()
        members = [[self.cond(vs) for _ in range(r.randint(1, 2))] for _ in range(r.randint(2, 3))]
        op = r.choice(["union", "union", "concat", "intersect", "except"])
        filters = joins + [self.cond(vs) for _ in range(r.randint(0, 1))] + [("setq", op, members)]
        proj = proj + [self.value(vs)[0] for _ in range(r.randint(1, 2))]
        return {"vars": vars_, "filters": filters, "proj": proj}

    def pivoted(self):
        """A pivot: per index value, one column per value of a pivot column holding the aggregate of a value over
        the rows where the pivot column holds it (`q.pivot(P.name, P.tag, P.age, ["x", "y"], "sum")`)."""
        r = self.rng
        c, v = r.choice([("Person", "P"), ("Ord", "O")])
        vs = self.values_of(v, c)
        own = self.values_of(v, c, nav=False)
        index = [self.value(vs, plain=True)[0] for _ in range(r.randint(1, 2))]
        pivots = [x for x in vs if x[0][0] == "prop" and x[0][2] in MEMBER_VALUES and x[1] in ("str", "int")]
        if c == "Person" and r.random() < 0.3:
            pivots = [(("tag", ("v", v)), "str")]
        columns, kd = r.choice(pivots)
        pool = ["x", "y", "z"] if columns[0] == "tag" else MEMBER_VALUES[columns[2]]
        # (not the empty text: a column named "" is refused, see the report)
        column_values = list(dict.fromkeys(r.choice([x for x in pool if x != ""]) for _ in range(r.randint(1, 3))))
        func = r.choice(["sum", "count", "max", "min", "avg"])
        num = [x[0] for x in own if x[1] in ("int", "float", "decimal")]
        values = r.choice(num) if func != "count" or r.random() < 0.5 else ("v", v)
        aggs = [("agg", func, values, [], [("cmp", "=", columns, ("const", cv))], {}) for cv in column_values]
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        return {"vars": {v: c}, "filters": filters, "proj": index + aggs,
                "pivot": (len(index), columns, values, column_values, func)}

    # ---- shapes users write, several ways at once --------------------------------------------------------------------
    def nested_in(self):
        """A value among the values of a query whose own filter takes a value among another query's (two or three
        deep), maybe negated; the outer query itself maybe the argument of an aggregate."""
        r = self.rng
        q = self.plain()
        vs = self._vs_of(q)

        def sub_of(kd, depth):
            sv, sc = self.fresh("Q"), r.choice([c for c, _ in self.ROWS3])
            svs = self.values_of(sv, sc, depth_limit=1)
            same = [x for x in svs if x[1] == kd]
            if not same:
                return None
            filters = [self.cond(svs) for _ in range(r.randint(0, 1))]
            if depth > 0:
                t2, kd2 = self.value([x for x in svs if x[1] in ("str", "int")], plain=True)
                inner = sub_of(kd2, depth - 1)
                if inner:
                    test = ("inq", t2, inner)
                    filters.append(("not", test) if r.random() < 0.25 else test)
            return {"vars": {sv: sc}, "filters": filters, "proj": [r.choice(same)[0]]}

        t, kd = self.value([v for v in vs if v[1] in ("str", "int")] or vs, plain=True)
        if "Person" in self.VALUE_MEMBERS and r.random() < 0.25:
            # The stars a review gives, among a query's values (a relationship's value tested, not bound).
            q = {"vars": {"P": "Person", "O": "Ord", "S": "Stars"},
                 "filters": [("review", ("v", "P"), ("v", "O"), ("v", "S"))],
                 "proj": [prop(("v", "P"), "name"), ("v", "S")]}
            vs = self.values_of("P", "Person", nav=False) + self.values_of("O", "Ord")
            t, kd = ("v", "S"), "int"
        sub = sub_of(kd, r.randint(1, 2)) if kd in ("str", "int") else None
        if sub is None:
            return q
        test = ("inq", t, sub)
        q["filters"] = q["filters"] + [("not", test) if r.random() < 0.25 else test]
        num = [x for x in vs if x[1] in ("int", "float", "decimal")]
        if num and r.random() < 0.3:
            q["proj"] = [self.value(num, plain=True)[0]]
            return {"vars": {}, "filters": [], "proj": [("aggq", r.choice(["sum", "min", "max", "avg"]), q)]}
        return q

    def multi_per(self):
        """Several aggregates in one report, each per its own keys (a subset of the shown ones) and under its own
        conditions: the count per name and age, the total per name of the adults, the largest per age."""
        r = self.rng
        c, v = r.choice(self.ROWS2)
        vs = self.values_of(v, c)
        keyable = [x for x in vs if x[1] != "float"]
        keys = []
        for _ in range(r.randint(2, 3)):
            k = self.value(keyable, plain=r.random() < 0.7)[0]
            if k not in keys:
                keys.append(k)
        proj = list(keys)
        for _ in range(r.randint(2, 4)):
            per = [k for k in keys if r.random() < 0.6] or keys[:1]
            a = self.agg(vs, v, per=per)
            if r.random() < 0.4 and not a[4]:
                a = a[:4] + ([self.cond(vs, depth=1)],) + a[5:]
            proj.append(a)
        # A shown key no aggregate is per is refused (the window form is what shows it on every row): the last one
        # is per every key.
        if any(not any(k in a[3] for a in proj[len(keys):]) for k in keys):
            proj[-1] = proj[-1][:3] + (list(keys),) + proj[-1][4:]
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def deep_default(self):
        """Aggregates over values two or three links away with a default where a link or value is missing
        (`sum(o.buyer.dept.budget | 0)`), per a navigated key with a default, shown and tested."""
        r = self.rng
        c, v = r.choice(self.ROWS3)
        vs = self.values_of(v, c, depth_limit=3)
        deep = [x for x in vs if repr(x[0]).count("'nav'") >= 1]
        num = [x for x in deep if x[1] in ("int", "float", "decimal")]
        if not num:
            return self.plain()
        key, kkd = r.choice([x for x in vs if x[1] not in ("float", "bool")])
        if kkd != "bool" and r.random() < 0.6:
            key = ("coalesce", key, ("const", CONSTS[kkd][0] if kkd != "str" else "?"))
        proj = [key]
        for _ in range(r.randint(1, 3)):
            a, akd = r.choice(num)
            arg = ("coalesce", a, ("const", 0)) if r.random() < 0.7 else a
            func = r.choice(["sum", "max", "min", "avg", "count", "count_distinct"])
            where = [self.cond(vs, depth=1)] if r.random() < 0.3 else []
            proj.append(("agg", func, arg, [key], where, {}))
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        if r.random() < 0.4:
            a = r.choice(num)[0]
            filters.append(("cmp", r.choice([">", "=", "<="]), ("coalesce", a, ("const", 0)), ("const", 0)))
        if r.random() < 0.3:
            # Each row shown with its default, no report.
            proj = [key] + [("coalesce", r.choice(num)[0], ("const", 0)) for _ in range(r.randint(1, 2))]
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def ties_cut(self):
        """top / bottom / limit / order_by over several keys, some descending, of values that tie often, maybe
        bound by a parameter; or a rank over the same keys shown beside them."""
        r = self.rng
        c, v = r.choice(self.ROWS3)
        vs = self.values_of(v, c)
        tying = [x for x in vs if x[1] in ("int", "str", "date", "decimal", "bool")]
        keys = []
        for _ in range(r.randint(2, 3)):
            t, kd = self.value(tying, plain=r.random() < 0.6)
            if kd == "date" and r.random() < 0.4:
                t = ("fn", "year", t)
            if all(t != k for k, _ in keys):
                keys.append((t, r.choice([None, "asc", "desc", "desc"])))
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        shown = [k for k, _ in keys]
        if r.random() < 0.3:
            func = r.choice(["rank", "dense_rank", "rank"])
            rank = ("rank", func, keys) + (([self.value(vs, plain=True)[0]],) if r.random() < 0.4 else ())
            return {"vars": {v: c}, "filters": filters, "proj": shown + [rank] + list(rank[3] if len(rank) > 3 else [])}
        kind = r.choice(["top", "bottom", "limit", "order_by"])
        k = None if kind == "order_by" else r.randint(1, 6)
        if k is not None and r.random() < 0.3:
            k = ("param", "k", k)
        # (distinct rows only ordered: top(k) cuts to k rows before their duplicates go, and which of tied rows
        # are cut is open)
        return {"vars": {v: c}, "filters": filters, "cut": (kind, k, keys),
                "proj": shown + [self.value(vs)[0]], "distinct": k is None and r.random() < 0.4}

    def fn_keys(self):
        """Text and date functions as filters, grouping keys and sort keys of one report, cut to its first groups."""
        r = self.rng
        c, v = r.choice(self.ROWS3)
        vs = self.values_of(v, c)
        made = []
        for _ in range(10):
            t, kd = r.choice([x for x in vs if x[1] in ("str", "date")] or vs)
            f = self.function(t, kd, vs)
            if f and f[1] in ("str", "int", "date"):
                made.append(f)
        if not made:
            return self.plain()
        key = made[0][0]
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        t, kd = r.choice(made)
        if r.random() < 0.5:
            filters.append(("cmp", r.choice(["=", "!=", "<", ">="]), t, ("const", r.choice(CONSTS[kd]))))
        a = self.agg(vs, v, per=[key])
        q = {"vars": {v: c}, "filters": filters, "proj": [key, a]}
        if r.random() < 0.5:
            q["proj"] = [a, key]
            q["cut"] = (r.choice(["top", "bottom", "order_by"]), None, [(a, r.choice([None, "desc"])),
                                                                      (key, r.choice([None, "asc", "desc"]))])
            if q["cut"][0] != "order_by":
                q["cut"] = (q["cut"][0], r.randint(1, 3), q["cut"][2])
        return q

    def self_join(self):
        """One concept through two references: people beside others of the same department (entities compared),
        other than themselves, maybe older; shown, or counted per person."""
        r = self.rng
        vars_ = {"P": "Person", "Q": "Person"}
        pv = self.values_of("P", "Person")
        qv = self.values_of("Q", "Person", nav=False)
        link = r.choice(["dept", "dept", "friend_of"])
        if link == "dept":
            # (the department a variable of its own; two links compared without one: link_pair)
            vars_["D"] = "Dept"
            filters = [("cmp", "=", prop(("v", "P"), "dept"), ("v", "D")),
                       ("cmp", "=", ("ent", ("nav", ("v", "Q"), "dept")), ("ent", ("nav", ("v", "P"), "dept")))]
        else:
            filters = [("friend", ("v", "Q"), ("v", "P"))]
        filters.append(("cmp", r.choice(["!=", "<", ">"]), ("v", "P"), ("v", "Q")))
        if r.random() < 0.5:
            a = r.choice([x for x in qv if x[1] in ("int", "str", "date")])
            filters.append(("cmp", r.choice(["<", ">", "=", "!="]), prop(("v", "P"), a[0][2]), a[0]))
        filters += [self.cond(pv + qv) for _ in range(r.randint(0, 1))]
        if r.random() < 0.5:
            proj = [prop(("v", "P"), "name"), prop(("v", "Q"), "name")] + \
                [self.value(pv + qv)[0] for _ in range(r.randint(0, 1))]
        else:
            key = r.choice([("v", "P"), prop(("v", "P"), "name")])
            proj = [prop(("v", "P"), "name"), ("agg", r.choice(["count", "sum", "max"]),
                                              ("v", "Q") if r.random() < 0.5 else prop(("v", "Q"), "age"),
                                              [key], [], {})]
            if proj[1][1] != "count" and proj[1][2] == ("v", "Q"):
                proj[1] = ("agg", "count") + proj[1][2:]
        return {"vars": vars_, "filters": filters, "proj": proj}

    def exists_two(self):
        """exists / not_exists with two conditions of the sub-question, one through a navigation from its variable,
        beside a second exists and an aggregate of the outer rows."""
        r = self.rng
        oc, lc, link = r.choice(self.CORRELATIONS)
        ov = "X"
        ovs = self.values_of(ov, oc)
        filters = []
        for _ in range(r.randint(1, 2)):
            lv = self.fresh("L")
            own = self.values_of(lv, lc, nav=False)
            navs = [x for x in self.values_of(lv, lc, depth_limit=2) if x[0][1][0] == "nav"]
            where = [link(lv, ov), self.cond(own, depth=1)] + ([self.cond(navs, depth=1)] if navs else [])
            filters.append(("exists", r.random() < 0.5, {lv: lc}, where))
        filters += [self.cond(ovs) for _ in range(r.randint(0, 1))]
        proj = [self.value(ovs)[0] for _ in range(r.randint(1, 2))]
        if r.random() < 0.3:
            proj = proj[:1] + [self.agg(self.values_of(ov, oc, nav=False), ov, per=proj[:1])]
        return {"vars": {ov: oc}, "filters": filters, "proj": proj}

    def value_sets(self):
        """isin / not_in over value sets holding empty text, zero, negatives and unicode, of members, navigations
        and functions of them, in filters and in an aggregate's condition."""
        r = self.rng
        c, v = r.choice(self.ROWS3)
        vs = self.values_of(v, c, depth_limit=2)
        filters = []
        for _ in range(r.randint(1, 2)):
            t, kd = self.value([x for x in vs if x[1] in ("str", "int", "decimal")], plain=r.random() < 0.6)
            pool = CONSTS[kd] + (self.MEMBER_VALUES.get(t[2], []) if t[0] == "prop" else [])
            vals = tuple(dict.fromkeys(r.choice(pool) for _ in range(r.randint(1, 4))))
            filters.append((r.choice(["in", "in", "notin"]), t, vals))
        proj = [self.value(vs)[0] for _ in range(r.randint(1, 2))]
        if r.random() < 0.3:
            key = proj[0]
            a = self.agg(vs, v, per=[key])
            proj = [key, a[:4] + ([filters.pop()],) + a[5:]] if len(filters) > 1 else [key, a]
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def divided(self):
        """Division by values that may be zero or missing (an age, a budget, a count of matching rows): true
        division, a zero divisor giving an infinity."""
        r = self.rng
        c, v = r.choice(self.ROWS3)
        vs = self.values_of(v, c)
        num = [x for x in vs if x[1] in ("int", "decimal")]
        if not num:
            return self.plain()
        a, b = r.choice(num)[0], r.choice(num)[0]
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        if r.random() < 0.5:
            proj = [self.value(vs, plain=True)[0], ("arith", "/", a, b)]
            if r.random() < 0.3:
                proj.append(("arith", "/", ("const", r.choice([1, -2])), b))
            return {"vars": {v: c}, "filters": filters, "proj": proj}
        key = self.value([x for x in vs if x[1] in ("str", "int")], plain=True)[0]
        total = ("agg", "sum", a, [key], [], {})
        part = ("agg", "count", b, [key], [self.cond(vs, depth=1)], {})
        return {"vars": {v: c}, "filters": filters, "proj": [key, ("arith", "/", total, part)]}

    def case_missing(self):
        """A case chain whose conditions and values read navigations that may be missing, with and without a
        default, shown and grouped by."""
        r = self.rng
        c, v = r.choice(self.ROWS3)
        vs = self.values_of(v, c, depth_limit=2)
        case, kd = self.case_term(vs)
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        if r.random() < 0.5:
            return {"vars": {v: c}, "filters": filters, "proj": [case, self.value(vs)[0]]}
        return {"vars": {v: c}, "filters": filters, "proj": [case, self.agg(vs, v, per=[case])]}

    def mixed_report(self):
        """A report that mixes what users write in one query: a case chain over a link or a default read two links
        away as a key, aggregates per it and per a second key under conditions of their own, and filters from an
        exists with a navigation, a value set and a value among another query's values."""
        r = self.rng
        c, v = r.choice(self.ROWS3)
        vs = self.values_of(v, c, depth_limit=2)
        if r.random() < 0.5:
            key, kd = self.case_term(vs)
        else:
            key, kd = r.choice([x for x in vs if x[1] in ("str", "int", "date")])
            key = ("coalesce", key, ("const", CONSTS[kd][0]))
        second = self.value([x for x in vs if x[1] in ("str", "int")], plain=True)[0]
        proj = [key, second]
        for per in ([key], [key, second], [key] if r.random() < 0.5 else [key, second]):
            a = self.agg(vs, v, per=per)
            proj.append(a)
        filters = [self.cond(vs) for _ in range(r.randint(0, 1))]
        extra = r.sample(["exists", "set", "inq"], r.randint(1, 2))
        if "exists" in extra and "Person" in self.VALUE_MEMBERS:
            # (the first world's links: the second's nest a visit of their own in the exists)
            corr = [x for x in self.CORRELATIONS if x[0] == c]
            if corr:
                _, lc, link = r.choice(corr)
                lv = self.fresh("L")
                navs = [x for x in self.values_of(lv, lc, depth_limit=1)]
                filters.append(("exists", r.random() < 0.5, {lv: lc}, [link(lv, v), self.cond(navs, depth=1)]))
        if "set" in extra:
            t, tk = self.value([x for x in vs if x[1] in ("str", "int")], plain=True)
            pool = CONSTS[tk] + (self.MEMBER_VALUES.get(t[2], []) if t[0] == "prop" else [])
            filters.append((r.choice(["in", "notin"]), t, tuple(dict.fromkeys(r.choice(pool) for _ in range(3)))))
        if "inq" in extra:
            t, tk = self.value([x for x in vs if x[1] in ("str", "int")], plain=True)
            sv, sc = self.fresh("Q"), r.choice([cc for cc, _ in self.ROWS3])
            same = [x for x in self.values_of(sv, sc, nav=False) if x[1] == tk]
            if same:
                sub = {"vars": {sv: sc}, "filters": [self.cond(self.values_of(sv, sc, nav=False))],
                       "proj": [r.choice(same)[0]]}
                filters.append(("inq", t, sub) if r.random() < 0.7 else ("not", ("inq", t, sub)))
        return {"vars": {v: c}, "filters": filters, "proj": proj}

    def link_pair(self):
        """Two links to the same concept compared (an order's buyer is a department's head, two people work in the
        same department): the stored keys equal or not, whether or not an entity has that key, under OR and NOT
        beside a test through a navigation, shown with values of both ends or counted per one of them."""
        r = self.rng
        if r.random() < 0.5:
            vars_ = {"O": "Ord", "D": "Dept"}
            left, right = prop(("v", "O"), "buyer"), prop(("v", "D"), "head")
            vs = self.values_of("O", "Ord", depth_limit=1) + self.values_of("D", "Dept", depth_limit=1)
            ends = [("v", "O"), ("v", "D")]
        else:
            vars_ = {"P": "Person", "Q": "Person"}
            left, right = prop(("v", "P"), "dept"), prop(("v", "Q"), "dept")
            vs = self.values_of("P", "Person", depth_limit=1) + self.values_of("Q", "Person", nav=False)
            ends = [("v", "P"), ("v", "Q")]
        link = ("cmp", r.choice(["=", "=", "!="]), left, right)
        x = r.random()
        if x < 0.2:
            link = ("or", link, self.cond(vs, depth=1))
        elif x < 0.35:
            link = ("not", link)
        filters = [link] + [self.cond(vs) for _ in range(r.randint(0, 1))]
        if vars_.get("Q"):
            filters.append(("cmp", "<", ("v", "P"), ("v", "Q")))
        if r.random() < 0.6:
            proj = list(ends) + [self.value(vs)[0] for _ in range(r.randint(0, 2))]
        else:
            key = r.choice(ends)
            proj = [key, ("agg", "count", [e for e in ends if e != key][0], [key], [], {})]
        return {"vars": vars_, "filters": filters, "proj": proj}

    def param_range(self):
        """A range bound when the query runs (a date or a number between two parameters), mixed with OR and NOT
        and a test through a navigation, shown, sorted or counted."""
        r = self.rng
        c, v = r.choice(self.ROWS2)
        vs = self.values_of(v, c, depth_limit=1)
        ranged = [x for x in vs if x[1] in ("date", "int", "decimal")]
        t, kd = r.choice(ranged)
        lo, hi = sorted((self.const_for(t, kd), self.const_for(t, kd)), key=repr if kd == "decimal" else None)
        if kd == "decimal":
            lo, hi = min(lo, hi), max(lo, hi)
        if kd == "date" and r.random() < 0.3:
            # The range from a day on, so many days long.
            t = ("fn", "plus_days", t, r.choice([-30, 365]))
        within = ("and", ("cmp", r.choice([">=", ">"]), t, ("param", "lo", lo)),
                  ("cmp", r.choice(["<", "<="]), t, ("param", "hi", hi)))
        x = r.random()
        if x < 0.3:
            within = ("or", within, self.cond(vs, depth=1))
        elif x < 0.5:
            within = ("not", within)
        filters = [within] + [self.cond(vs) for _ in range(r.randint(0, 1))]
        proj = [t] + [self.value(vs)[0] for _ in range(r.randint(1, 2))]
        q = {"vars": {v: c}, "filters": filters, "proj": proj}
        if r.random() < 0.3:
            q["proj"] = [t, ("agg", "count", ("v", v), [t], [], {})]
        elif r.random() < 0.3:
            q["cut"] = (r.choice(["top", "bottom"]), r.randint(1, 3), [(t, None), (("v", v), None)])
            q["proj"] = [t, ("v", v)] + proj[1:2]
        return q

    GROWN = ["mixed_report", "nested_in", "multi_per", "deep_default", "ties_cut", "fn_keys", "self_join", "exists_two",
             "value_sets", "divided", "case_missing", "link_pair", "param_range"]

    SHAPES = ["pivoted", "pivoted", "union_filter", "union_filter", "agg_of_query", "agg_of_query", "functions", "functions", "implicit_grouped", "implicit_grouped", "implicit_grouped", "value_var", "value_var", "crossed",
              "rolled_up", "rolled_up",
              "tag_tests", "tag_tests", "window_ordered", "window_ordered", "window_over", "window_over", "agg_ratio", "agg_ratio", "filtered_by_other_grouping",
              "filtered_by_other_grouping", "two_roles", "two_roles", "top_distinct",
              "case_chain", "case_chain", "rank_per", "embedded_join", "embedded_join", "nested_agg", "nested_agg",
              "exists_nav", "over_select", "over_select", "setop_grouped", "top_groups", "plain", "plain", "distinct", "setop",
              "grouped", "grouped", "scalar", "correlated", "correlated", "exists", "exists", "filter_scalar",
              "ordered", "ranked", "top_per", "embedded", "joined_groups", "grouped_with_threshold", "chain3",
              "many_valued", "three_joined", "grouped_exprs", "parameterized", "filter_per_key", "filtered_report",
              "filtered_report", "user_report", "user_report",
              "reviews", "reviews"]

    def query(self, shape=None):
        shape = shape or self.rng.choice(self.SHAPES + self.GROWN * 3)
        return shape, getattr(self, shape)()
