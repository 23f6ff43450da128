"""Random nested and combined questions, as users write them, over the first world's rows (world.py) and, for the
links of optional references, the third's (world3.py). Each case is built through the public API and carries the
answer a reader of the language expects, computed here in plain Python:

- An aggregate over a variable of its own is a sub-question: its own where(...) ties that variable to the outer row
  (per(X) names the outer variable it is asked for) and, without per, it is one value over the whole concept. Over
  no rows a count is 0 and the other aggregates are missing; a comparison with a missing value holds for no row.
- exists(L).per(X).where(...) holds when some L meets every condition; not_exists when none does. Conditions follow
  three-valued logic: a comparison with a missing value is unknown, `|` is true when either side is, a filter keeps
  the rows where it is true. least/greatest pass a missing value over; coalesce takes the first present one.
- A link read as a value is the key it stores: two people whose links hold the same key are in one department,
  whether or not a department has it; navigation through a link needs the entity it reaches.
- Two variables of one concept range over its entities independently; a self-link is a pair of the same entity.
- union(...) gives the set of its members' rows; top(k, x) keeps the k first rows by x descending, bottom(k, x)
  ascending; a missing sort value is the greatest (first descending, last ascending). rank() numbers rows, ties
  sharing the lowest rank and the next skipping.
- string_join joins the present values of its group with its separator, in no order the language fixes (compared
  as the sorted parts), missing over no values.
- count(X) counts the entities X matches, count(distinct(x)) the distinct present values; not_(a == b) holds where
  a differs or is missing, every other not_(c) is three-valued.
- A reference marked optional makes only the hop from a link's row to its own row optional: a link stored on its
  own row (a column) from it keeps the other end's row without it, and further required links from it are rows
  every answer needs.
"""
import collections
import decimal
import math

import dovra_duckdb as dv
from dovra_duckdb import aggregates as A

from . import world as W
from . import world2 as W2
from . import world3 as W3

SEP = "|"


class Case:
    def __init__(self, shape, query, expected, kinds, ordered=None, joined=(), stored=True, params=None):
        # `query(m, C, named)` gives the query; `ordered` is None (a bag), or (k, n): the first n columns are the
        # sort keys, k rows at most (None: every row, in order); `joined` the columns of a string_join.
        self.shape, self.query, self.expected, self.kinds = shape, query, expected, kinds
        self.ordered, self.joined, self.stored = ordered, set(joined), stored
        self.params = params or None  # bound when the query runs


# ---- three-valued helpers --------------------------------------------------------------------------------------
def cmp(op, a, b):
    if a is None or b is None:
        return None
    return {"=": a == b, "!=": a != b, "<": a < b, ">": a > b, ">=": a >= b, "<=": a <= b}[op]


def api_cmp(op, x, y):
    return {"=": lambda: x == y, "!=": lambda: x != y, "<": lambda: x < y, ">": lambda: x > y,
            ">=": lambda: x >= y, "<=": lambda: x <= y}[op]()


def or3(a, b):
    if a is True or b is True:
        return True
    if a is None or b is None:
        return None
    return False


def and3(a, b):
    if a is False or b is False:
        return False
    if a is None or b is None:
        return None
    return True


def not3(a):
    return None if a is None else not a


def greatest(*xs):
    xs = [x for x in xs if x is not None]
    return max(xs) if xs else None


def least(*xs):
    xs = [x for x in xs if x is not None]
    return min(xs) if xs else None


def coalesce(*xs):
    return next((x for x in xs if x is not None), None)


def agg(func, values):
    """An aggregate of the values of a group (missing ones passed over); count counts them all."""
    if func == "count":
        return len(values)
    vs = [v for v in values if v is not None]
    if not vs:
        return None
    if func == "sum":
        return sum(vs)
    if func == "avg":  # a float, whatever it averages
        return float(sum(vs) / len(vs))
    if func == "min":
        return min(vs)
    if func == "max":
        return max(vs)
    if func == "string_join":
        return SEP.join(sorted(vs))
    raise ValueError(func)


def api_agg(func, arg):
    if func == "string_join":
        return A.string_join(arg, sep=SEP)
    return getattr(A, func)(arg)


def sort_rows(rows, keys):
    """Rows sorted by keys [(column, descending)]; a missing value is the greatest."""
    out = list(rows)
    for i, desc in reversed(keys):
        present = sorted([r for r in out if r[i] is not None], key=lambda r: r[i], reverse=desc)
        missing = [r for r in out if r[i] is None]
        out = missing + present if desc else present + missing
    return out


def rank_of(rows, keys):
    """rank() over the rows by keys: 1 + how many rows sort strictly before the row."""
    def before(a, b):
        for i, desc in keys:
            x, y = a[i], b[i]
            if x == y:
                continue
            if x is None:
                return desc
            if y is None:
                return not desc
            return x > y if desc else x < y
        return False
    return [1 + sum(before(o, r) for o in rows) for r in rows]


# ---- the first world's questions ---------------------------------------------------------------------------------
NUM = {"Person": [("age", "int"), ("score", "float")], "Ord": [("qty", "int"), ("price", "decimal")],
       "Dept": [("budget", "int")]}
CONST = {"age": [0, 17, 25, 40], "score": [0.0, 1.5, -2.25], "qty": [0, 1, 2, 7], "price": [decimal.Decimal(x) for x in ("0.10", "1.50", "3.33")],
         "budget": [0, 3, 8], "name": ["ann", "Bob", "", "bob"], "title": ["Ops", "Dev", ""]}


class GenNested:
    def __init__(self, rng, rows):
        self.rng = rng
        self.rows = rows
        self.people = rows["Person"]
        self.depts = rows["Dept"]
        self.orders = rows["Ord"]
        self.pid = {p["pid"]: p for p in self.people}
        self.did = {d["did"]: d for d in self.depts}

    def case(self, shape=None):
        shape = shape or self.rng.choice(SHAPES)
        return getattr(self, shape)()

    # A condition on one variable: (python test of an entity dict -> True/False/None, api builder of a variable).
    def cond(self, concept, depth=0):
        r = self.rng
        kind = r.random()
        members = [m for m, _ in NUM[concept]] + (["name"] if concept == "Person" else
                                                    ["title"] if concept == "Dept" else [])
        m = r.choice(members)
        op = r.choice(["=", "!=", "<", ">", ">="] if m not in ("name", "title") else ["=", "!="])
        c = r.choice(CONST[m])
        if kind < 0.5 or depth > 0 or m in ("name", "title"):
            return (lambda e: cmp(op, e[m], c)), (lambda X: api_cmp(op, getattr(X, m), c))
        # greatest / least / coalesce with a second condition, joined by `|`
        fn = r.choice(["greatest", "least", "coalesce"])
        d = r.choice(CONST[m])
        py = {"greatest": greatest, "least": least, "coalesce": coalesce}[fn]
        api = {"greatest": dv.greatest, "least": dv.least, "coalesce": None}[fn]
        other_py, other_api = self.cond(concept, depth + 1)

        def py_cond(e):
            return or3(cmp(op, py(e[m], d), c), other_py(e))

        def api_cond(X):
            v = (getattr(X, m) | d) if fn == "coalesce" else api(getattr(X, m), d)
            return api_cmp(op, v, c) | other_api(X)
        return py_cond, api_cond

    def group_back(self):
        """Each person beside (or tested against) an aggregate over the people of their department."""
        r = self.rng
        func = r.choice(["count", "sum", "avg", "min", "max"])
        m, kd = r.choice(NUM["Person"])
        extra = self.cond("Person") if r.random() < 0.5 else None
        shown = r.random() < 0.5
        op = r.choice([">", ">=", "<", "="])
        as_concept = r.random() < 0.5

        def build(mdl, C, named):
            P = C["Person"] if as_concept else C["Person"].ref()
            Q = C["Person"].ref()
            a = (A.count(Q) if func == "count" else getattr(A, func)(getattr(Q, m))).per(P)
            a = a.where(Q.dept == P.dept, *([extra[1](Q)] if extra else []))
            if shown:
                return mdl.select(*_names(named, P.pid, a))
            return mdl.where(api_cmp(op, getattr(P, m), a)).select(*_names(named, P.pid, getattr(P, m)))
        out = []
        for p in self.people:
            sub = [q for q in self.people if cmp("=", q["dept"], p["dept"]) and (not extra or extra[0](q) is True)]
            v = agg(func, [q[m] for q in sub] if func != "count" else sub)
            if shown:
                out.append((p["pid"], v))
            elif cmp(op, p[m], v):
                out.append((p["pid"], p[m]))
        akind = "int" if func == "count" else "float" if func == "avg" else kd
        return Case("group_back:" + func + (":shown" if shown else ":tested"), build, out,
                    ["int", akind if shown else kd])

    def scalar_where(self):
        """People compared with one aggregate over all people that pass a condition of its own."""
        r = self.rng
        func = r.choice(["count", "sum", "avg", "min", "max"])
        m, kd = r.choice(NUM["Person"])
        own = self.cond("Person")
        op = r.choice([">", ">=", "<", "="])
        outer = self.cond("Person") if r.random() < 0.4 else None

        def build(mdl, C, named):
            P, Q = C["Person"].ref(), C["Person"].ref()
            a = (A.count(Q) if func == "count" else getattr(A, func)(getattr(Q, m))).where(own[1](Q))
            lhs = getattr(P, m) if func != "count" else P.age
            where = [api_cmp(op, lhs, a)] + ([outer[1](P)] if outer else [])
            return mdl.where(*where).select(*_names(named, P.pid, P.name))
        sub = [q for q in self.people if own[0](q) is True]
        v = agg(func, [q[m] for q in sub] if func != "count" else sub)
        lm = m if func != "count" else "age"
        out = [(p["pid"], p["name"]) for p in self.people
               if cmp(op, p[lm], v) and (not outer or outer[0](p) is True)]
        return Case("scalar_where:" + func, build, out, ["int", "str"])

    def exists_multi(self):
        """People (or departments) with (or without) an order (a member) meeting several conditions, shown or
        counted."""
        r = self.rng
        neg = r.random() < 0.5
        how = r.choice(["orders", "orders", "members", "buyer-dept"])
        conds = [self.cond("Ord" if how != "members" else "Person") for _ in range(r.randint(1, 2))]
        counted = r.random() < 0.3
        outer_vs_inner = how == "orders" and r.random() < 0.4

        def build(mdl, C, named):
            P, D, O = C["Person"].ref(), C["Dept"].ref(), C["Ord"].ref()
            outer = D if how != "orders" else P
            if how == "orders":
                link = [O.buyer == P] + ([O.qty < P.age] if outer_vs_inner else [])
                local = O
            elif how == "members":
                Q = C["Person"].ref()
                link, local = [Q.dept == D], Q
            else:
                link, local = [O.buyer.dept == D], O
            e = (A.not_exists if neg else A.exists)(local).per(outer).where(*link, *[c[1](local) for c in conds])
            key = P.pid if how == "orders" else D.did
            if counted:
                return mdl.where(e).select(*_names(named, A.count(outer)))
            return mdl.where(e).select(*_names(named, key))

        def holds(entity, locals_):
            return any(all(c[0](x) is True for c in conds) for x in locals_)
        keys = []
        if how == "orders":
            for p in self.people:
                mine = [o for o in self.orders if o["buyer"] == p["pid"] and
                        (not outer_vs_inner or cmp("<", o["qty"], p["age"]) is True)]
                if holds(p, mine) != neg:
                    keys.append(p["pid"])
        else:
            for d in self.depts:
                if how == "members":
                    mine = [q for q in self.people if q["dept"] == d["did"]]
                else:
                    mine = [o for o in self.orders if o["buyer"] in self.pid and
                            self.pid[o["buyer"]]["dept"] == d["did"]]
                if holds(d, mine) != neg:
                    keys.append(d["did"])
        out = [(len(keys),)] if counted else [(k,) for k in keys]
        return Case(f"exists_multi:{how}:{'not' if neg else 'some'}{':counted' if counted else ''}", build, out,
                    ["int"])

    def two_vars(self):
        """Two variables of one concept: friends compared, a self-link, colleagues, a department's head at home."""
        r = self.rng
        how = r.choice(["friends", "friends", "self", "colleagues", "colleagues-counted", "head-at-home"])
        c = self.cond("Person") if r.random() < 0.5 else None
        op = r.choice([">", "=", "!="])

        def build(mdl, C, named):
            P, Q = C["Person"].ref(), C["Person"].ref()
            if how == "friends":
                where = [P.friend == Q, api_cmp(op, Q.age, P.age)] + ([c[1](Q)] if c else [])
                return mdl.where(*where).select(*_names(named, P.pid, Q.pid, Q.name))
            if how == "self":
                return mdl.where(P.friend == P, *([c[1](P)] if c else [])).select(*_names(named, P.pid, P.name))
            if how.startswith("colleagues"):
                where = [P.dept == Q.dept, P.pid < Q.pid] + ([c[1](Q)] if c else [])
                if how == "colleagues":
                    return mdl.where(*where).select(*_names(named, P.pid, Q.pid))
                return mdl.where(*where).select(*_names(named, P.pid, A.count(Q).per(P)))
            D = C["Dept"].ref()
            where = [D.head == P, P.dept == D] + ([c[1](P)] if c else [])
            return mdl.where(*where).select(*_names(named, D.did, P.pid, P.name))
        fr = self.rows["friend"]
        ok = (lambda e: c[0](e) is True) if c else (lambda e: True)
        if how == "friends":
            out = [(a, b, self.pid[b]["name"]) for a, b in fr if b in self.pid and a in self.pid and
                   cmp(op, self.pid[b]["age"], self.pid[a]["age"]) and ok(self.pid[b])]
            kinds = ["int", "int", "str"]
        elif how == "self":
            out = [(a, self.pid[a]["name"]) for a, b in fr if a == b and a in self.pid and ok(self.pid[a])]
            kinds = ["int", "str"]
        elif how.startswith("colleagues"):
            pairs = [(p["pid"], q["pid"]) for p in self.people for q in self.people
                     if cmp("=", p["dept"], q["dept"]) and p["pid"] < q["pid"] and ok(q)]
            if how == "colleagues":
                out, kinds = pairs, ["int", "int"]
            else:
                out, kinds = list(collections.Counter(a for a, _ in pairs).items()), ["int", "int"]
        else:
            out = [(d["did"], d["head"], self.pid[d["head"]]["name"]) for d in self.depts
                   if d["head"] in self.pid and self.pid[d["head"]]["dept"] == d["did"] and ok(self.pid[d["head"]])]
            kinds = ["int", "int", "str"]
        return Case("two_vars:" + how, build, out, kinds)

    def union_cut(self):
        """A union of members of different shapes (rows of one concept, of another, an aggregate per key), then
        the first k of it (or all of it in order)."""
        r = self.rng
        arms = r.sample(["ages", "qtys", "counts", "budgets"], r.randint(2, 3))
        conds = {a: self.cond({"ages": "Person", "qtys": "Ord", "counts": "Person", "budgets": "Dept"}[a])
                 for a in arms}
        cut = r.choice(["top", "bottom", "order_by"])
        k = r.choice([1, 2, 3])

        def build(mdl, C, named):
            P, O, D = C["Person"].ref(), C["Ord"].ref(), C["Dept"].ref()
            qs = []
            for a in arms:
                X = {"ages": P, "qtys": O, "counts": P, "budgets": D}[a]
                v = {"ages": P.age, "qtys": O.qty, "counts": A.count(P).per(P.dept), "budgets": D.budget}[a]
                qs.append(mdl.where(conds[a][1](X)).select(dv.alias(v, "c0")))
            u = dv.union(*qs)
            f = {"top": lambda: A.top(k, u[0]), "bottom": lambda: A.bottom(k, u[0]),
                 "order_by": lambda: A.order_by(u[0])}[cut]()
            return mdl.where(f).select(dv.alias(u[0], "c0") if named else u[0])
        vals = set()
        for a in arms:
            test = conds[a][0]
            if a == "ages":
                vals |= {(p["age"],) for p in self.people if test(p) is True}
            elif a == "qtys":
                vals |= {(o["qty"],) for o in self.orders if test(o) is True}
            elif a == "budgets":
                vals |= {(d["budget"],) for d in self.depts if test(d) is True}
            else:
                vals |= {(n,) for n in collections.Counter(p["dept"] for p in self.people
                                                           if test(p) is True).values()}
        rows = sort_rows(vals, [(0, cut == "top")])
        if cut != "order_by":
            rows = rows[:k]
        return Case(f"union_cut:{cut}", build, rows, ["int"], ordered=(k if cut != "order_by" else None, 1),
                    stored=False)

    def _groups(self, key, func, m, where):
        """{key value: aggregate} over the orders passing `where`, grouped by `key` (buyer or buyer's dept)."""
        groups = collections.defaultdict(list)
        for o in self.orders:
            if where and where[0](o) is not True:
                continue
            if key == "buyer":
                groups[o["buyer"]].append(o)
            elif o["buyer"] in self.pid:
                groups[self.pid[o["buyer"]]["dept"]].append(o)
        return {g: agg(func, os if func == "count" else [o[m] for o in os]) for g, os in groups.items()}

    def ranked_groups(self):
        """Groups cut (or ranked) by their aggregate: top/bottom k, desc/asc keys, ties broken by the group's key or
        not, missing aggregates among them."""
        r = self.rng
        key = r.choice(["buyer", "dept"])
        func = r.choice(["count", "sum", "max", "min", "avg"])
        m, kd = r.choice(NUM["Ord"])
        where = self.cond("Ord") if r.random() < 0.4 else None
        how = r.choice(["top", "bottom", "top-tie-broken", "rank", "dense_rank", "rank-cut"])
        desc = r.random() < 0.6
        k = r.choice([1, 2, 3])

        def build(mdl, C, named):
            O = C["Ord"]
            kv = O.buyer if key == "buyer" else O.buyer.dept
            a = (A.count(O) if func == "count" else getattr(A, func)(getattr(O, m))).per(kv)
            sk = A.desc(a) if desc else A.asc(a)
            filters = [where[1](O)] if where else []
            if how in ("rank", "dense_rank"):
                rk = getattr(A, how)(sk)
                return mdl.where(*filters).select(*_names(named, a, kv, rk))
            if how == "rank-cut":
                # the groups whose rank by the aggregate is at most k: ties all kept
                return mdl.where(*filters, A.rank(sk) <= k).select(*_names(named, a, kv))
            if how == "top-tie-broken":
                filters.append(A.top(k, sk, A.asc(kv)))
            else:
                filters.append((A.top if how == "top" else A.bottom)(k, sk))
            return mdl.where(*filters).select(*_names(named, a, kv))
        groups = self._groups(key, func, m, where)
        rows = [(v, g) for g, v in groups.items()]
        # bottom reverses every key
        d = desc if how != "bottom" else not desc
        akind = "int" if func == "count" else "float" if func == "avg" else kd
        if how in ("rank", "dense_rank"):
            ranks = rank_of(rows, [(0, desc)])
            if how == "dense_rank":
                distinct = sorted({rk for rk in ranks})
                # dense: the number of distinct values sorting strictly before, plus one
                ranks = [1 + len({rows[j][0] for j in range(len(rows)) if ranks[j] < ranks[i]})
                         for i in range(len(rows))]
                del distinct
            out = [row + (rk,) for row, rk in zip(rows, ranks)]
            return Case(f"ranked_groups:{how}", build, out, [akind, "int", "int"])
        if how == "rank-cut":
            out = [row for row, rk in zip(rows, rank_of(rows, [(0, desc)])) if rk <= k]
            return Case("ranked_groups:rank-cut", build, out, [akind, "int"])
        keys = [(0, d)] + ([(1, False)] if how == "top-tie-broken" else [])
        out = sort_rows(rows, keys)[:k]
        return Case(f"ranked_groups:{how}", build, out, [akind, "int"], ordered=(k, len(keys)))

    def ranked_embedded(self):
        """People ranked (or cut) by a value embedded per person: how many orders they bought, the sum of their
        quantities, with a condition of its own."""
        r = self.rng
        func = r.choice(["count", "sum", "max"])
        own = self.cond("Ord") if r.random() < 0.5 else None
        how = r.choice(["top", "bottom", "rank"])
        k = r.choice([1, 2, 4])
        param = r.random() < 0.4

        def build(mdl, C, named):
            P, O = C["Person"], C["Ord"].ref()
            a = (A.count(O) if func == "count" else getattr(A, func)(O.qty)).per(P)
            a = a.where(O.buyer == P, *([own[1](O)] if own else []))
            if how == "rank":
                return mdl.select(*_names(named, a, P.pid, A.rank(A.desc(a))))
            f = (A.top if how == "top" else A.bottom)(dv.Parameter("k") if param else k, a, A.asc(P.pid))
            return mdl.where(f).select(*_names(named, a, P.pid))
        rows = []
        for p in self.people:
            mine = [o for o in self.orders if o["buyer"] == p["pid"] and (not own or own[0](o) is True)]
            rows.append((agg(func, mine if func == "count" else [o["qty"] for o in mine]), p["pid"]))
        if how == "rank":
            out = [row + (rk,) for row, rk in zip(rows, rank_of(rows, [(0, True)]))]
            return Case("ranked_embedded:rank", build, out, ["int", "int", "int"])
        # bottom reverses every key: the lowest values first, and the highest key among equal ones
        keys = [(0, True), (1, False)] if how == "top" else [(0, False), (1, True)]
        return Case(f"ranked_embedded:{how}{':param' if param else ''}", build, sort_rows(rows, keys)[:k],
                    ["int", "int"], ordered=(k, 2), params={"k": k} if param else None)

    def joined_names(self):
        """string_join per group, grouped or as a sub-question per department, maybe in the order of the key."""
        r = self.rng
        how = r.choice(["per-dept-key", "per-dept", "titles-per-head"])
        c = self.cond("Person") if r.random() < 0.5 else None
        ordered = r.random() < 0.4 and how != "per-dept"

        def build(mdl, C, named):
            P, D = C["Person"].ref(), C["Dept"].ref()
            filters = [c[1](P)] if c else []
            if how == "per-dept-key":
                if ordered:
                    filters.append(A.order_by(P.dept))
                return mdl.where(*filters).select(*_names(named, P.dept, A.string_join(P.name, sep=SEP).per(P.dept)))
            if how == "per-dept":
                j = A.string_join(P.name, sep=SEP).per(D).where(P.dept == D, *filters)
                return mdl.select(*_names(named, D.did, j))
            # each head's departments' titles
            if ordered:
                filters.append(A.order_by(A.desc(P.pid)))
            return mdl.where(*filters, D.head == P).select(*_names(named, P.pid, A.string_join(D.title, sep=SEP)
                                                                   .per(P)))
        ok = (lambda e: c[0](e) is True) if c else (lambda e: True)
        if how == "per-dept-key":
            groups = collections.defaultdict(list)
            for p in self.people:
                if ok(p):
                    groups[p["dept"]].append(p["name"])
            rows = [(g, agg("string_join", ns)) for g, ns in groups.items()]
            if ordered:
                rows = sort_rows(rows, [(0, False)])
        elif how == "per-dept":
            rows = [(d["did"], agg("string_join", [p["name"] for p in self.people if p["dept"] == d["did"] and ok(p)]))
                    for d in self.depts]
        else:
            groups = collections.defaultdict(list)
            for d in self.depts:
                if d["head"] in self.pid and ok(self.pid[d["head"]]):
                    groups[d["head"]].append(d["title"])
            rows = [(g, agg("string_join", ts)) for g, ts in groups.items()]
            if ordered:
                rows = sort_rows(rows, [(0, True)])
        return Case(f"joined_names:{how}{':ordered' if ordered else ''}", build, rows, ["int", "str"],
                    ordered=(None, 1) if ordered else None, joined=[1])

    def negated_counts(self):
        """How many entities (and how many distinct values) pass a negated condition or a not_exists."""
        r = self.rng
        how = r.choice(["not-eq", "not-cmp", "not-or", "not-exists-friend", "not-exists-order", "not-tag",
                        "not-friend-older"])
        t = r.choice(W.TAGS)
        m = r.choice(["name", "age"])
        c = r.choice(CONST[m])
        c2 = self.cond("Person")

        def build(mdl, C, named):
            P = C["Person"]
            if how == "not-eq":
                f = dv.not_(getattr(P, m) == c)
            elif how == "not-cmp":
                f = dv.not_(P.age > r_age)
            elif how == "not-or":
                f = dv.not_((P.age > r_age) | c2[1](P))
            elif how == "not-tag":
                # a many-valued member under a negation: no value of it is t (none at all, too)
                f = dv.not_(P.tag == t)
            elif how == "not-friend-older":
                f = dv.not_(P.friend.age > r_age)
            elif how == "not-exists-friend":
                Q = C["Person"].ref()
                f = A.not_exists(Q).per(P).where(P.friend == Q, c2[1](Q))
            else:
                O = C["Ord"].ref()
                f = A.not_exists(O).per(P).where(O.buyer == P)
            return mdl.where(f).select(*_names(named, A.count(P), A.count(dv.distinct(P.name)),
                                               A.count(dv.distinct(P.dept))))
        r_age = r.choice(CONST["age"])
        keep = []
        for p in self.people:
            if how == "not-eq":
                ok = p[m] is None or p[m] != c
            elif how == "not-cmp":
                ok = not3(cmp(">", p["age"], r_age)) is True
            elif how == "not-or":
                ok = not3(or3(cmp(">", p["age"], r_age), c2[0](p))) is True
            elif how == "not-tag":
                ok = (p["pid"], t) not in self.rows["tag"]
            elif how == "not-friend-older":
                ok = not any(a == p["pid"] and b in self.pid and cmp(">", self.pid[b]["age"], r_age) is True
                             for a, b in self.rows["friend"])
            elif how == "not-exists-friend":
                ok = not any(a == p["pid"] and b in self.pid and c2[0](self.pid[b]) is True
                             for a, b in self.rows["friend"])
            else:
                ok = not any(o["buyer"] == p["pid"] for o in self.orders)
            if ok:
                keep.append(p)
        out = [(len(keep), len({p["name"] for p in keep if p["name"] is not None}),
                len({p["dept"] for p in keep if p["dept"] is not None}))]
        return Case("negated_counts:" + how, build, out, ["int", "int", "int"])

    def guarded_aggregate(self):
        """An aggregate whose own condition mixes greatest/least/coalesce with `|`: over a group of the query's own
        rows, or asked per person of their orders."""
        r = self.rng
        func = r.choice(["count", "sum", "max"])
        cnd = self.cond("Ord")
        while r.random() < 0.7:
            cnd = self.cond("Ord")
            if "or3" in cnd[0].__code__.co_names:
                break
        how = r.choice(["own-groups", "per-person", "scalar"])

        def build(mdl, C, named):
            if how == "own-groups":
                O = C["Ord"]
                a = (A.count(O) if func == "count" else getattr(A, func)(O.qty)).per(O.buyer).where(cnd[1](O))
                return mdl.select(*_names(named, O.buyer, a))
            if how == "per-person":
                P, O = C["Person"], C["Ord"].ref()
                a = (A.count(O) if func == "count" else getattr(A, func)(O.qty)).per(P).where(O.buyer == P,
                                                                                             cnd[1](O))
                return mdl.select(*_names(named, P.pid, a))
            O = C["Ord"]
            a = (A.count(O) if func == "count" else getattr(A, func)(O.qty)).where(cnd[1](O))
            return mdl.select(*_names(named, a))

        def value(os):
            os = [o for o in os if cnd[0](o) is True]
            return agg(func, os if func == "count" else [o["qty"] for o in os])
        if how == "own-groups":
            groups = collections.defaultdict(list)
            for o in self.orders:
                groups[o["buyer"]].append(o)
            out = [(g, value(os)) for g, os in groups.items()]
            kinds = ["int", "int"]
        elif how == "per-person":
            out = [(p["pid"], value([o for o in self.orders if o["buyer"] == p["pid"]])) for p in self.people]
            kinds = ["int", "int"]
        else:
            out = [(value(self.orders),)]
            kinds = ["int"]
        return Case("guarded_aggregate:" + how, build, out, kinds)

    def embedded_value(self):
        """A query as a value: some row of it compared with the person's value, none of it equal, one aggregate of
        it, or the entities it names."""
        r = self.rng
        how = r.choice(["some", "some", "none", "aggregate", "entities"])
        m = r.choice(["age", "score"])
        op = r.choice(["=", "<", ">"]) if how == "some" else r.choice([">", "<", ">="])
        inner = self.cond("Person")
        dcond = self.cond("Dept")
        func = r.choice(["avg", "max", "min", "sum"])
        outer = self.cond("Person") if r.random() < 0.3 else None
        param = how == "aggregate" and r.random() < 0.4

        def build(mdl, C, named):
            P, Q = C["Person"].ref(), C["Person"].ref()
            if how == "entities":
                D = C["Dept"].ref()
                f = P.dept == mdl.where(dcond[1](D)).select(D)
            elif how == "aggregate":
                sub = mdl.where(inner[1](Q)).select(getattr(A, func)(getattr(Q, m)))
                f = api_cmp(op, getattr(P, m) + (dv.Parameter("d") if param else 0), sub)
            else:
                sub = mdl.where(inner[1](Q)).select(getattr(Q, m))
                f = api_cmp(op if how == "some" else "=", getattr(P, m), sub)
                f = dv.not_(f) if how == "none" else f
            return mdl.where(f, *([outer[1](P)] if outer else [])).select(*_names(named, P.pid, getattr(P, m)))
        vals = [q[m] for q in self.people if inner[0](q) is True]
        out = []
        for p in self.people:
            if outer and outer[0](p) is not True:
                continue
            if how == "entities":
                ok = p["dept"] in {d["did"] for d in self.depts if dcond[0](d) is True}
            elif how == "aggregate":
                ok = cmp(op, p[m], agg(func, vals)) is True
            elif how == "some":
                ok = any(cmp(op, p[m], v) is True for v in vals)
            else:
                ok = not any(cmp("=", p[m], v) is True for v in vals)
            if ok:
                out.append((p["pid"], p[m]))
        return Case("embedded_value:" + how + (":param" if param else ""), build, out,
                    ["int", "int" if m == "age" else "float"], params={"d": 0} if param else None)

    def top_per(self):
        """The best k rows of each group (top/bottom, a tie broken by the key or not), or a rank within each."""
        r = self.rng
        how = r.choice(["top", "bottom", "rank", "dense_rank"])
        m = r.choice(["age", "score"])
        k = r.choice([1, 2])
        c = self.cond("Person") if r.random() < 0.4 else None
        desc = r.random() < 0.5

        def build(mdl, C, named):
            P = C["Person"].ref()
            filters = [c[1](P)] if c else []
            sk = A.desc(getattr(P, m)) if desc else A.asc(getattr(P, m))
            if how in ("rank", "dense_rank"):
                return mdl.where(*filters).select(*_names(named, P.pid, getattr(A, how)(sk).per(P.dept)))
            f = (A.top if how == "top" else A.bottom)(k, sk, A.asc(P.pid)).per(P.dept)
            return mdl.where(*filters, f).select(*_names(named, P.dept, P.pid, getattr(P, m)))
        groups = collections.defaultdict(list)
        for p in self.people:
            if not c or c[0](p) is True:
                groups[p["dept"]].append((p["dept"], p["pid"], p[m]))
        out = []
        for g, rows in groups.items():
            if how in ("rank", "dense_rank"):
                ranks = rank_of(rows, [(2, desc)])
                if how == "dense_rank":
                    ranks = [1 + len({rows[j][2] for j in range(len(rows)) if ranks[j] < ranks[i]})
                             for i in range(len(rows))]
                out += [(row[1], rk) for row, rk in zip(rows, ranks)]
            else:
                keys = [(2, desc), (1, False)] if how == "top" else [(2, not desc), (1, True)]
                out += sort_rows(rows, keys)[:k]
        kinds = ["int", "int"] if how in ("rank", "dense_rank") else ["int", "int", "int" if m == "age" else "float"]
        return Case("top_per:" + how, build, out, kinds)

    def union_pairs(self):
        """A union of two-column members (a grouped count beside rows of another concept), cut by its second column
        with its first breaking ties."""
        r = self.rng
        k = r.choice([1, 2, 3, 5])
        c1, c2 = self.cond("Person"), self.cond("Ord")
        desc = r.random() < 0.6
        op = r.choice(["union", "union", "concat"])

        def build(mdl, C, named):
            P, O = C["Person"].ref(), C["Ord"].ref()
            u = getattr(dv, op)(mdl.where(c1[1](P)).select(dv.alias(P.dept, "a"), dv.alias(A.count(P).per(P.dept), "b")),
                                mdl.where(c2[1](O)).select(dv.alias(O.buyer, "a"), dv.alias(O.qty, "b")))
            sk = A.desc(u[1]) if desc else A.asc(u[1])
            return mdl.where(A.top(k, sk, A.asc(u[0]))).select(*_names(named, u[1], u[0]))
        rows = list(collections.Counter(p["dept"] for p in self.people if c1[0](p) is True).items())
        rows += [(o["buyer"], o["qty"]) for o in self.orders if c2[0](o) is True]
        if op == "union":
            rows = list(set(rows))
        rows = [(b, a) for a, b in rows]
        out = sort_rows(rows, [(0, desc), (1, False)])[:k]
        return Case("union_pairs:" + op, build, out, ["int", "int"], ordered=(k, 2), stored=False)

    def mixed(self):
        """Combinations: an exists inside an aggregate's condition, friends of one department, a department's head
        against its members' aggregate, a cut of groups that pass a test on their own aggregate, a negated
        self-link, distinct pairs cut."""
        r = self.rng
        how = r.choice(["exists-in-aggregate", "friend-same-dept", "head-vs-members", "cut-of-passing-groups",
                        "not-self-friend", "top-distinct"])
        c = self.cond("Ord")
        cp = self.cond("Person")
        neg = r.random() < 0.5
        k = r.choice([1, 2, 3])
        func = r.choice(["avg", "max", "min"])
        op = r.choice([">", "<", ">="])
        fr = self.rows["friend"]

        def build(mdl, C, named):
            P, Q, D, O = C["Person"].ref(), C["Person"].ref(), C["Dept"].ref(), C["Ord"].ref()
            if how == "exists-in-aggregate":
                e = (A.not_exists if neg else A.exists)(O).per(P).where(O.buyer == P, c[1](O))
                return mdl.select(*_names(named, D.did, A.count(P).per(D).where(P.dept == D, e)))
            if how == "friend-same-dept":
                e = (A.not_exists if neg else A.exists)(Q).per(P).where(P.friend == Q, Q.dept == P.dept, cp[1](Q))
                return mdl.where(e).select(*_names(named, P.pid))
            if how == "head-vs-members":
                a = getattr(A, func)(Q.age).per(D).where(Q.dept == D)
                return mdl.where(api_cmp(op, D.head.age, a)).select(*_names(named, D.did, D.head.age))
            if how == "cut-of-passing-groups":
                a = A.count(O).per(O.buyer)
                return mdl.where(c[1](O), a >= 2, A.top(k, A.desc(a), A.asc(O.buyer))).select(
                    *_names(named, a, O.buyer))
            if how == "not-self-friend":
                return mdl.where(dv.not_(P.friend == P), cp[1](P)).select(*_names(named, A.count(P)))
            return mdl.where(A.top_distinct(k, A.desc(P.age), A.asc(P.dept))).select(dv.distinct(P.age, P.dept))
        if how == "exists-in-aggregate":
            def has(p):
                return any(o["buyer"] == p["pid"] and c[0](o) is True for o in self.orders)
            out = [(d["did"], sum(1 for p in self.people if p["dept"] == d["did"] and has(p) != neg))
                   for d in self.depts]
            return Case("mixed:" + how + (":not" if neg else ""), build, out, ["int", "int"])
        if how == "friend-same-dept":
            def has(p):
                return any(a == p["pid"] and b in self.pid and cmp("=", self.pid[b]["dept"], p["dept"]) and
                           cp[0](self.pid[b]) is True for a, b in fr)
            out = [(p["pid"],) for p in self.people if has(p) != neg]
            return Case("mixed:" + how + (":not" if neg else ""), build, out, ["int"])
        if how == "head-vs-members":
            out = []
            for d in self.depts:
                if d["head"] not in self.pid:
                    continue
                v = agg(func, [q["age"] for q in self.people if q["dept"] == d["did"]])
                if cmp(op, self.pid[d["head"]]["age"], v):
                    out.append((d["did"], self.pid[d["head"]]["age"]))
            return Case("mixed:" + how, build, out, ["int", "int"])
        if how == "cut-of-passing-groups":
            # the aggregate counts the rows the other filters keep; the groups below 2 go; then the first k
            groups = collections.Counter(o["buyer"] for o in self.orders if c[0](o) is True)
            rows = [(n, g) for g, n in groups.items() if n >= 2]
            return Case("mixed:" + how, build, sort_rows(rows, [(0, True), (1, False)])[:k], ["int", "int"],
                        ordered=(k, 2))
        if how == "not-self-friend":
            n = sum(1 for p in self.people if (p["pid"], p["pid"]) not in fr and cp[0](p) is True)
            return Case("mixed:" + how, build, [(n,)], ["int"])
        rows = {(p["age"], p["dept"]) for p in self.people}
        return Case("mixed:" + how, build, sort_rows(rows, [(0, True), (1, False)])[:k], ["int", "int"],
                    ordered=(k, 2), stored=False)

    def deeper(self):
        """Sub-questions inside sub-questions: friends who bought, friends who never bought (negated: every friend
        bought), mutual friends counted, members above their department's average, a rank within a department by an
        embedded count, the best group within each buyer, and decimal aggregates of orders under a guarded
        condition."""
        r = self.rng
        how = r.choice(["friend-who-bought", "mutual-friends", "member-above-average", "rank-embedded-per-dept",
                        "best-qty-per-buyer", "decimal-aggregates", "friend-who-never-bought"])
        c = self.cond("Ord")
        neg = r.random() < 0.5
        func = r.choice(["sum", "avg", "max", "min"])
        fr = self.rows["friend"]

        def build(mdl, C, named):
            P, Q, R, D, O = (C["Person"].ref(), C["Person"].ref(), C["Person"].ref(), C["Dept"].ref(),
                             C["Ord"].ref())
            if how == "friend-who-bought":
                inner = A.exists(O).per(Q).where(O.buyer == Q, c[1](O))
                e = (A.not_exists if neg else A.exists)(Q).per(P).where(P.friend == Q, inner)
                return mdl.where(e).select(*_names(named, P.pid))
            if how == "friend-who-never-bought":
                # Negated: no friend lacks such an order, every friend bought one (a person without friends too).
                inner = A.not_exists(O).per(Q).where(O.buyer == Q, c[1](O))
                e = (A.not_exists if neg else A.exists)(Q).per(P).where(P.friend == Q, inner)
                return mdl.where(e).select(*_names(named, P.pid))
            if how == "mutual-friends":
                return mdl.select(*_names(named, P.pid, A.count(Q).per(P).where(P.friend == Q, Q.friend == P)))
            if how == "member-above-average":
                a = A.avg(R.age).per(D).where(R.dept == D)
                e = (A.not_exists if neg else A.exists)(Q).per(D).where(Q.dept == D, Q.age > a)
                return mdl.where(e).select(*_names(named, D.did))
            if how == "rank-embedded-per-dept":
                a = A.count(O).per(P).where(O.buyer == P, c[1](O))
                return mdl.select(*_names(named, P.pid, A.rank(A.desc(a), A.asc(P.pid)).per(P.dept)))
            if how == "best-qty-per-buyer":
                O = C["Ord"]
                a = A.count(O).per(O.buyer, O.qty)
                return mdl.where(A.top(1, A.desc(a), A.asc(O.qty)).per(O.buyer)).select(
                    *_names(named, O.buyer, O.qty, a))
            O = C["Ord"]
            x = r_member
            a = getattr(A, func)(getattr(O, x)).per(O.buyer).where(c[1](O))
            return mdl.select(*_names(named, O.buyer, a))
        r_member = r.choice(["price", "amount"])
        if how == "friend-who-bought":
            bought = {o["buyer"] for o in self.orders if c[0](o) is True}
            out = [(p["pid"],) for p in self.people
                   if any(a == p["pid"] and b in self.pid and b in bought for a, b in fr) != neg]
            return Case("deeper:" + how + (":not" if neg else ""), build, out, ["int"])
        if how == "friend-who-never-bought":
            bought = {o["buyer"] for o in self.orders if c[0](o) is True}
            out = [(p["pid"],) for p in self.people
                   if any(a == p["pid"] and b in self.pid and b not in bought for a, b in fr) != neg]
            return Case("deeper:" + how + (":not" if neg else ""), build, out, ["int"])
        if how == "mutual-friends":
            out = [(p["pid"], sum(1 for a, b in fr if a == p["pid"] and b in self.pid and (b, a) in fr))
                   for p in self.people]
            return Case("deeper:" + how, build, out, ["int", "int"])
        if how == "member-above-average":
            out = []
            for d in self.depts:
                members = [q for q in self.people if q["dept"] == d["did"]]
                v = agg("avg", [q["age"] for q in members])
                if any(cmp(">", q["age"], v) is True for q in members) != neg:
                    out.append((d["did"],))
            return Case("deeper:" + how + (":not" if neg else ""), build, out, ["int"])
        if how == "rank-embedded-per-dept":
            rows = [(p["dept"], p["pid"], sum(1 for o in self.orders if o["buyer"] == p["pid"] and c[0](o) is True))
                    for p in self.people]
            out = []
            for g in {row[0] for row in rows}:
                grp = [row for row in rows if row[0] == g]
                out += [(row[1], rk) for row, rk in zip(grp, rank_of(grp, [(2, True), (1, False)]))]
            return Case("deeper:" + how, build, out, ["int", "int"])
        if how == "best-qty-per-buyer":
            counts = collections.Counter((o["buyer"], o["qty"]) for o in self.orders)
            out = []
            for b in {g for g, _ in counts}:
                rows = [(b, q, n) for (g, q), n in counts.items() if g == b]
                out += sort_rows(rows, [(2, True), (1, False)])[:1]
            return Case("deeper:" + how, build, out, ["int", "int", "int"])
        groups = collections.defaultdict(list)
        for o in self.orders:
            groups[o["buyer"]].append(o)
        out = [(g, agg(func, [o[r_member] for o in os if c[0](o) is True])) for g, os in groups.items()]
        return Case(f"deeper:{how}:{func}", build, out, ["int", "float" if func == "avg" else "decimal"])

    def user_mix(self):
        """What users write around embedded aggregates: the top k by a value not shown, a sum defaulted to 0, two
        embedded aggregates compared, a ratio of two, a parameter inside an exists, distinct buyers counted per
        department."""
        r = self.rng
        how = r.choice(["hidden-sort-key", "defaulted-sum", "two-aggregates-compared", "ratio", "param-in-exists",
                        "distinct-buyers"])
        c = self.cond("Ord")
        k = r.choice([1, 2, 3])
        qv = r.choice([0, 1, 2, 7])
        desc = r.random() < 0.6
        fr = self.rows["friend"]

        def build(mdl, C, named):
            P, Q, O = C["Person"].ref(), C["Person"].ref(), C["Ord"].ref()
            n_orders = A.count(O).per(P).where(O.buyer == P, c[1](O))
            if how == "hidden-sort-key":
                sk = A.desc(n_orders) if desc else A.asc(n_orders)
                return mdl.where(A.top(k, sk, A.asc(P.pid))).select(*_names(named, P.pid, P.name))
            if how == "defaulted-sum":
                return mdl.select(*_names(named, P.pid, A.sum(O.qty).per(P).where(O.buyer == P, c[1](O)) | 0))
            if how == "two-aggregates-compared":
                n_friends = A.count(Q).per(P).where(P.friend == Q)
                return mdl.where(n_orders > n_friends).select(*_names(named, P.pid))
            if how == "ratio":
                return mdl.select(*_names(named, P.pid, A.sum(O.qty).per(P).where(O.buyer == P) /
                                          A.count(O).per(P).where(O.buyer == P)))
            if how == "param-in-exists":
                e = A.exists(O).per(P).where(O.buyer == P, O.qty > dv.Parameter("q"))
                return mdl.where(e).select(*_names(named, P.pid))
            O = C["Ord"]
            return mdl.where(c[1](O)).select(*_names(named, O.buyer.dept, A.count(dv.distinct(O.buyer)).per(
                O.buyer.dept)))
        def mine(p, test=True):
            return [o for o in self.orders if o["buyer"] == p["pid"] and (not test or c[0](o) is True)]
        if how == "hidden-sort-key":
            rows = [(p["pid"], p["name"], len(mine(p))) for p in self.people]
            out = [row[:2] for row in sort_rows(rows, [(2, desc), (0, False)])[:k]]
            return Case("user_mix:" + how, build, out, ["int", "str"], ordered=(k, 1))
        if how == "defaulted-sum":
            out = [(p["pid"], agg("sum", [o["qty"] for o in mine(p)]) or 0) for p in self.people]
            return Case("user_mix:" + how, build, out, ["int", "int"])
        if how == "two-aggregates-compared":
            out = [(p["pid"],) for p in self.people
                   if len(mine(p)) > sum(1 for a, b in fr if a == p["pid"] and b in self.pid)]
            return Case("user_mix:" + how, build, out, ["int"])
        if how == "ratio":
            out = []
            for p in self.people:
                os = mine(p, False)
                total = agg("sum", [o["qty"] for o in os])
                out.append((p["pid"], None if total is None or not os else total / len(os)))
            return Case("user_mix:" + how, build, out, ["int", "float"])
        if how == "param-in-exists":
            out = [(p["pid"],) for p in self.people if any(cmp(">", o["qty"], qv) for o in mine(p, False))]
            return Case("user_mix:" + how, build, out, ["int"], params={"q": qv})
        groups = collections.defaultdict(set)
        for o in self.orders:
            if c[0](o) is True and o["buyer"] in self.pid:
                groups[self.pid[o["buyer"]]["dept"]].add(o["buyer"])
        return Case("user_mix:" + how, build, [(g, len(bs)) for g, bs in groups.items()], ["int", "int"])


def _names(named, *proj):
    return [dv.alias(p, f"c{i}") for i, p in enumerate(proj)] if named else list(proj)


SHAPES = ["group_back", "group_back", "scalar_where", "exists_multi", "exists_multi", "two_vars", "two_vars",
          "union_cut", "ranked_groups", "ranked_groups", "ranked_embedded", "joined_names", "negated_counts",
          "guarded_aggregate", "guarded_aggregate", "embedded_value", "embedded_value", "top_per", "top_per",
          "union_pairs", "mixed", "mixed", "mixed", "deeper", "deeper", "deeper",
          "user_mix", "user_mix", "user_mix"]


# ---- the third world's optional references -----------------------------------------------------------------------
OPTIONAL_SHAPES = ["patron-then-knows", "patron-then-known-by", "patron-then-patron-of", "patron-then-knows-counted",
                   "patron-then-knows-shown", "to-patron-then-knows", "knows-then-patron", "known-then-patron",
                   "sponsors-someone", "knows-no-one-sponsored", "sponsored-counted", "optional-link-then-knows",
                   "optional-patron-link-then-knows"]


def optional_case(rng, rows):
    """An optional source whose link is a column of its own row, with a second link required."""
    shape = rng.choice(OPTIONAL_SHAPES)
    party = {e["pid"]: e for e in rows["Party"]}
    knows = rows["knows"]
    # (u, w): w's patron is u
    pat = [(e["patron"], w) for w, e in party.items() if e["patron"] in party]

    def refs(C):
        P = C["Party"]
        return P, P.ref("u"), P.ref("v"), P.ref("w").optional()

    def build(m, C, named):
        P, u, v, w = refs(C)
        if shape == "patron-then-knows":
            return m.where(P.patron(w, u), P.knows(w, v)).select(*_names(named, u.pid, w.pid, v.pid))
        if shape == "patron-then-known-by":
            return m.where(P.patron(w, u), P.knows(v, w)).select(*_names(named, u.pid, w.pid, v.pid))
        if shape == "patron-then-patron-of":
            return m.where(P.patron(w, u), P.patron(v, w)).select(*_names(named, u.pid, w.pid, v.pid))
        if shape == "patron-then-knows-counted":
            return m.where(P.patron(w, u), P.knows(w, v)).select(*_names(named, u.pid, A.count(v).per(u)))
        if shape == "to-patron-then-knows":
            # the optional end of a column link, then a link from it
            return m.where(P.patron(u, w), P.knows(w, v)).select(*_names(named, u.pid, w.pid, v.pid))
        if shape == "knows-then-patron":
            return m.where(P.knows(w, u), P.patron(w, v)).select(*_names(named, u.pid, w.pid, v.pid))
        if shape == "known-then-patron":
            return m.where(P.knows(u, w), P.patron(w, v)).select(*_names(named, u.pid, w.pid, v.pid))
        x = P.ref("x")
        if shape == "optional-link-then-knows":
            # a link marked optional, then a required link from its end
            return m.where(P.knows(u, x).optional(), P.knows(x, v)).select(*_names(named, u.pid, x.pid, v.pid))
        if shape == "optional-patron-link-then-knows":
            return m.where(P.patron(u, x).optional(), P.knows(x, v)).select(*_names(named, u.pid, x.pid, v.pid))
        if shape == "sponsors-someone":
            return m.where(A.exists(x).per(u).where(P.patron(x, u))).select(*_names(named, u.pid))
        if shape == "knows-no-one-sponsored":
            return m.where(A.not_exists(x).per(u).where(P.knows(u, x), x.patron == u)).select(*_names(named, u.pid))
        if shape == "sponsored-counted":
            return m.where(P.patron(w, u)).select(*_names(named, u.pid, A.count(w).per(u)))
        return m.where(P.patron(w, u), P.knows(w, v)).select(*_names(named, u.pid, w.name, v.name))
    if shape == "to-patron-then-knows":
        out = [(x, p, b) for p, x in pat for a, b in knows if a == p]
    elif shape == "knows-then-patron":
        out = [(b, a, p) for a, b in knows for p, x in pat if x == a]
    elif shape == "known-then-patron":
        out = [(a, b, p) for a, b in knows for p, x in pat if x == b]
    elif shape == "optional-link-then-knows":
        # the second link is required: a party without the first link's end has no row
        out = [(a, b, c) for a, b in knows for b2, c in knows if b2 == b]
    elif shape == "optional-patron-link-then-knows":
        out = [(x, p, b) for p, x in pat for a, b in knows if a == p]
    elif shape == "sponsors-someone":
        out = sorted({(p,) for p, _ in pat})
    elif shape == "knows-no-one-sponsored":
        out = [(p,) for p in party if not any(a == p and party[b]["patron"] == p for a, b in knows)]
    elif shape == "sponsored-counted":
        # the link is the optional source's own row: a party nobody names keeps its row, counting 0
        out = [(p, sum(1 for q, _ in pat if q == p)) for p in party]
    elif shape == "patron-then-knows":
        out = [(u, w, b) for u, w in pat for a, b in knows if a == w]
    elif shape == "patron-then-known-by":
        out = [(u, w, a) for u, w in pat for a, b in knows if b == w]
    elif shape == "patron-then-patron-of":
        out = [(u, w, v) for u, w in pat for w2, v in pat if w2 == w]
    elif shape == "patron-then-knows-counted":
        per = collections.defaultdict(set)
        for u, w in pat:
            per[u] |= {b for a, b in knows if a == w}
        out = [(u, len(vs)) for u, vs in per.items() if vs]
    else:
        out = [(u, party[w]["name"], party[b]["name"]) for u, w in pat for a, b in knows if a == w]
    kinds = {"patron-then-knows-counted": ["int", "int"], "patron-then-knows-shown": ["int", "str", "str"],
             "sponsors-someone": ["int"], "knows-no-one-sponsored": ["int"], "sponsored-counted": ["int", "int"]}
    return Case("optional:" + shape, build, out, kinds.get(shape, ["int", "int", "int"]))


# ---- the second world's keys of two columns, value fields of a relationship and a subtype -------------------------
SECOND_SHAPES = ["per-site", "visited", "hours-per-site", "names-per-site", "colleague-higher", "manager-colleagues",
                 "top-sites", "optional-visitor-shipped"]


def second_case(rng, rows):
    """The nested shapes over sites keyed by two columns, visits whose relationship binds a day and hours, and
    managers that are members of staff."""
    from dovra_duckdb import Date, Integer
    shape = rng.choice(SECOND_SHAPES)
    sites = {t["_key"]: t for t in rows["Site"]}
    staff = {x["sid"]: x for x in rows["Staff"]}
    visit = rows["visit"]
    neg = rng.random() < 0.5
    func = rng.choice(["count", "max", "min", "sum"])
    op = rng.choice([">", ">=", "<", "="])
    lv = rng.choice([0, 1, 3, 5])
    hv = rng.choice([1, 2, 4, 8])
    k = rng.choice([1, 2, 3])

    def site_row(key):
        return sites[key]["region"], sites[key]["num"]

    def build(m, C, named):
        S, T, M = C["Staff"], C["Site"], C["Manager"]
        s, s2, t, d, h = S.ref(), S.ref(), T.ref(), Date.ref(), Integer.ref()
        if shape == "per-site":
            a = (A.count(s) if func == "count" else getattr(A, func)(s.level)).per(t).where(
                s.site == t, api_cmp(op, s.level, lv))
            return m.select(*_names(named, t.region, t.num, a))
        if shape == "visited":
            e = (A.not_exists if neg else A.exists)(s).per(t).where(s.visit(t, d, h), api_cmp(op, h, hv))
            return m.where(e).select(*_names(named, t.region, t.num))
        if shape == "hours-per-site":
            return m.where(s.visit(t, d, h)).select(*_names(named, t.region, t.num, getattr(
                A, func if func != "count" else "sum")(h).per(t)))
        if shape == "names-per-site":
            return m.select(*_names(named, t.region, t.num, A.string_join(s.sname, sep=SEP).per(t).where(
                s.site == t, api_cmp(op, s.level, lv))))
        if shape == "colleague-higher":
            e = (A.not_exists if neg else A.exists)(s2).per(s).where(s2.site == s.site, s2.level > s.level)
            return m.where(e).select(*_names(named, s.sid))
        if shape == "manager-colleagues":
            mm = M.ref()
            return m.select(*_names(named, mm.sid, A.count(s).per(mm).where(s.site == mm.site, s != mm)))
        if shape == "optional-visitor-shipped":
            # an optional reference in a role of the visit, then in one of a shipment: both rows are required
            so, c, t2 = S.ref().optional(), C["City"].ref(), T.ref()
            links = [S.visit(so, t, d, h), S.ship(so, c, t2)]
            return m.where(*(links if not neg else links[::-1]), api_cmp(op, h, hv)).select(
                *_names(named, t.num, so.sid, c.code))
        n = A.count(s).per(t).where(s.site == t)
        return m.where(A.top(k, A.desc(n), A.asc(t.region), A.asc(t.num))).select(*_names(named, n, t.region, t.num))

    def level_ok(x):
        return cmp(op, x["level"], lv) is True
    if shape == "per-site":
        out = []
        for key in sites:
            grp = [x for x in staff.values() if x["site"] == key and level_ok(x)]
            out.append(site_row(key) + (agg(func, grp if func == "count" else [x["level"] for x in grp]),))
        return Case("second:per-site:" + func, build, out, ["str", "int", "int"])
    if shape == "visited":
        hit = {key for _, key, _, hh in visit if cmp(op, hh, hv) is True}
        out = [site_row(key) for key in sites if (key in hit) != neg]
        return Case("second:visited" + (":not" if neg else ""), build, out, ["str", "int"])
    if shape == "hours-per-site":
        per = collections.defaultdict(list)
        for _, key, _, hh in visit:
            per[key].append(hh)
        f = func if func != "count" else "sum"
        return Case("second:hours-per-site:" + f, build, [site_row(key) + (agg(f, hs),) for key, hs in per.items()],
                    ["str", "int", "int"])
    if shape == "names-per-site":
        out = [site_row(key) + (agg("string_join", [x["sname"] for x in staff.values()
                                                    if x["site"] == key and level_ok(x)]),) for key in sites]
        return Case("second:names-per-site", build, out, ["str", "int", "str"], joined=[2])
    if shape == "colleague-higher":
        out = [(a["sid"],) for a in staff.values()
               if any(cmp("=", b["site"], a["site"]) and cmp(">", b["level"], a["level"]) for b in staff.values())
               != neg]
        return Case("second:colleague-higher" + (":not" if neg else ""), build, out, ["int"])
    if shape == "manager-colleagues":
        out = [(x["sid"], sum(1 for b in staff.values() if cmp("=", b["site"], x["site"]) and b["sid"] != x["sid"]))
               for x in rows["Manager"]]
        return Case("second:manager-colleagues", build, out, ["int", "int"])
    if shape == "optional-visitor-shipped":
        out = [(sites[key]["num"], sid, code) for sid, key, _, hh in visit if cmp(op, hh, hv) is True
               for sid2, code, _ in rows["ship"] if sid2 == sid]
        return Case("second:optional-visitor-shipped", build, out, ["int", "int", "str"])
    rws = [(sum(1 for x in staff.values() if x["site"] == key),) + site_row(key) for key in sites]
    return Case("second:top-sites", build, sort_rows(rws, [(0, True), (1, False), (2, False)])[:k],
                ["int", "str", "int"], ordered=(k, 3))


# ---- running a case on every road -------------------------------------------------------------------------------
def _split_joined(rows, joined):
    if not joined:
        return rows
    out = []
    for row in rows:
        row = list(row)
        for i in joined:
            if isinstance(row[i], str):
                row[i] = SEP.join(sorted(row[i].split(SEP)))
        out.append(tuple(row))
    return out


def check(world, case, stored):
    from .gen3 import roads
    from .run import compare, type_fault
    bad = {}
    got_all, dtypes = roads(world, case, stored and case.stored)
    expected = _split_joined(case.expected, case.joined)
    # (a column may hold a float that is not a number where the answer does: 0 / 0)
    nan_columns = {i for row in expected for i, v in enumerate(row) if isinstance(v, float) and math.isnan(v)}
    for road, got in got_all.items():
        if isinstance(got, str):
            bad[road] = got
            continue
        got = _split_joined(got, case.joined)
        if road == "stored" and case.ordered and case.ordered[0] is not None:
            # Rows read back have no order; a cut may keep either of tied rows: the same bag of sort keys.
            n = case.ordered[1]
            reason = compare([r[:n] for r in got], [r[:n] for r in expected], None)
        else:
            ordered = (case.ordered[0], range(case.ordered[1])) if case.ordered and road != "stored" else None
            reason = compare(got, expected, ordered)
        reason = reason or type_fault(road, got, case.kinds, nan_columns)
        if reason:
            bad[road] = reason
    if "read_back" not in bad and len(dtypes) == 2 and dtypes["to_df"] != dtypes["read_back"]:
        bad["read_back"] = f"column types {dtypes['read_back']}, the default road's {dtypes['to_df']}"
    return bad or None


def run(n, seed, shapes=None, verbose=True, per_world=25, stored_sample=0.25):
    import random
    from .gen3 import tell
    rng = random.Random(seed)
    tally, wrong = collections.Counter(), collections.Counter()
    mismatches = []
    done = 0
    while done < n:
        third = shapes == ["optional"] or (rng.random() < 0.15 and (not shapes or "optional" in shapes))
        second = not third and (shapes == ["second"] or (rng.random() < 0.15 and (not shapes or "second" in shapes)))
        if third:
            rows = W3.random_rows(rng)
            world = W3.World(rows)
        elif second:
            rows = W2.random_rows(rng)
            world = W2.World(rows)
            rows = world.rows
        else:
            rows = W.random_rows(rng)
            world = W.World(rows)
            gen = GenNested(rng, rows)
        try:
            for _ in range(min(per_world if not (third or second) else 6, n - done)):
                if third:
                    case = optional_case(rng, rows)
                elif second:
                    case = second_case(rng, rows)
                else:
                    pool = [s for s in (shapes or SHAPES) if s not in ("optional", "second")]
                    if not pool:
                        break
                    case = gen.case(rng.choice(pool))
                tell(case, check(world, case, rng.random() < stored_sample), rows, tally, wrong, mismatches, verbose)
                done += 1
        finally:
            world.close()
    return done, tally, wrong, mismatches


def main(argv):
    n = int(argv[0]) if argv else 200
    seed = int(argv[1]) if len(argv) > 1 else 1
    shapes = argv[2].split(",") if len(argv) > 2 else None
    from .gen3 import summary
    return summary(*run(n, seed, shapes), width=40)
