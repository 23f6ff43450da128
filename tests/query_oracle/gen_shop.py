"""Random questions over a shop (`--world=shop`, world_shop.py), written as a new user writes them after the guide:
navigations of several hops, defaults for missing values, or / not / exists across navigations, string and date
functions in filters, keys and selects, case chains, arithmetic over missing values, aggregates per one or two keys
with their own conditions, a percent of the total, ranks and top rows per group with ties, distinct counts over
navigations, embedded queries used as sets, unions, ordered cuts, aggregates over a subtype, one expression written
twice, parameters. Each case is built through the public API and carries the answer a reader of the language
expects, computed here in plain Python from the world's rows.

The reading:
- A variable ranges over its concept's entities; a VIP is a customer, read through Vip with the members Customer
  declares as its own.
- Navigation through a link (`line.order.customer.city`) needs every entity on the way: without one the row drops
  out, in a filter or a projection alike. A link read as a value is the key it stores.
- Comparisons with a missing value are unknown; a filter keeps the rows that are true. `not_(a == b)` holds also
  where a is missing; `not_` over a navigation holds where the navigation reaches nothing that passes; a side of
  `|` that navigates holds when the entity it reaches passes the test.
- `a | b` in a projection is the first present value; a case chain `where(c1).select(v1) | where(c2).select(v2) |
  d` is the value of the first arm whose condition holds (and whose value is present), else d.
- Arithmetic and string functions over a missing value give a missing value, except concat, which joins what is
  there. lower/upper/length/substring (positions from 1)/contains/startswith read text as Python does; year/month
  read the calendar; a date plus days(n) is n days later.
- Aggregates pass missing values over; count(X) counts distinct entities; count(distinct(v)) distinct present
  values; sum/min/max/avg over no values are missing, count 0. An aggregate per(k) groups the query's rows by k
  (missing keys one group); with its own where(...) and variables of its own it is a correlated sub-question of
  the outer row, 0 for a count over no rows.
- rank() numbers rows by their sort keys over the rows (ties share the lowest rank); top(k, keys) keeps k rows by
  the keys (a bare key descending), any of tied rows: compared by the sort keys alone.
- union gives a set, concat a bag; `x == <query>` holds when some row of the query equals x.
- A navigation under not_, or on one side of `|` between tests, asks whether the entity it reaches passes: a
  missing entity makes the side false and the negation true. A navigation only an aggregate's argument reads
  belongs to the aggregate: the row stays in its group and adds no value. A navigation in a projection needs
  its entity even beside a default (`o.customer.city | "unknown"` has no row for an order without a customer);
  a link marked optional keeps the row, its end missing, and there the default stands.
- concat of two missing texts is the empty text; 0 / 0 is not a number.
- Refusals the library documents are not asked: a plain aggregate per a key beside a column it does not group
  (its window form, count_over, is asked instead), top_distinct without select(distinct(...)).
"""
import collections
import datetime

import dovra_duckdb as dv
from dovra_duckdb import aggregates as A
from dovra_duckdb import datetime as dt
from dovra_duckdb import strings as S

from . import world_shop as W
from .gen3 import run_family, summary
from .gen_nested import Case, _names, and3, api_cmp, check, cmp, coalesce, not3, or3, rank_of, sort_rows

KIND = W.KIND
CUST_MEMBERS = ["name", "city", "tier", "signup", "email"]
D = datetime.date


def _described(case, desc):
    case.desc = desc
    return case


class _Drop(Exception):
    """A navigation reached nothing: the row has no answer."""


class GenShop:
    def __init__(self, rng, rows):
        self.rng = rng
        self.rows = rows
        self.cat = {e["code"]: e for e in rows["Category"]}
        self.prod = {e["sku"]: e for e in rows["Product"]}
        self.cust = {e["cid"]: e for e in rows["Customer"]}
        self.vip = {e["cid"]: e for e in rows["Vip"]}
        self.order = {e["oid"]: e for e in rows["Order"]}

    def case(self, shape=None):
        shape = shape or self.rng.choice(SHAPES)
        return getattr(self, shape)()

    # ---- navigation in Python: the entity a link reaches, or None ------------------------------------------------
    def o_cust(self, o):
        return self.cust.get(o["customer"]) if o is not None else None

    def l_order(self, ln):
        return self.order.get(ln["order"])

    def l_cust(self, ln):
        return self.o_cust(self.l_order(ln))

    def l_prod(self, ln):
        return self.prod.get(ln["product"])

    def p_cat(self, p):
        return self.cat.get(p["category"]) if p is not None else None

    # ---- shapes --------------------------------------------------------------------------------------------------
    def chain(self):
        """A line's order's customer's member and its product's category's label, maybe filtered on a hop."""
        r = self.rng
        cm = r.choice(CUST_MEMBERS)
        with_cat = r.random() < 0.5
        filt = r.choice([None, ("qty", ">=", r.choice(W.QTYS)), ("status", "=", r.choice(W.STATUSES)),
                         ("tier", ">=", r.choice(W.TIERS)), ("parent", "=", r.choice(W.CATS))])

        def query(m, C, named):
            L = C["Line"]
            proj = [L.lid, getattr(L.order.customer, cm)] + ([L.product.category.label] if with_cat else [])
            where = []
            if filt:
                f, op, v = filt
                x = {"qty": L.qty, "status": L.order.status, "tier": L.order.customer.tier,
                     "parent": L.product.category.parent.code}[f]
                where.append(api_cmp(op, x, v))
            q = m.where(*where) if where else m
            return q.select(*_names(named, *proj))
        out = []
        for ln in self.rows["Line"]:
            c = self.l_cust(ln)
            if c is None:
                continue
            row = (ln["lid"], c[cm])
            if with_cat:
                cat = self.p_cat(self.l_prod(ln))
                if cat is None:
                    continue
                row += (cat["label"],)
            if filt:
                f, op, v = filt
                if f == "qty":
                    x = ln["qty"]
                elif f == "status":
                    x = self.l_order(ln)["status"]
                elif f == "tier":
                    x = c["tier"]
                else:
                    cat = self.p_cat(self.l_prod(ln))
                    par = self.cat.get(cat["parent"]) if cat is not None else None
                    if par is None:
                        continue
                    x = par["code"]
                if cmp(op, x, v) is not True:
                    continue
            out.append(row)
        return Case(f"chain:{filt[0] if filt else '-'}", query, out,
                    ["int", KIND[cm]] + (["str"] if with_cat else []))

    def defaults(self):
        """A missing value replaced by a default: `a | b` in a projection, or a case chain ending in a default."""
        r = self.rng
        what = r.choice(["email", "total", "discount", "net", "tier-chain", "status-chain"])

        def query(m, C, named):
            Cu, O, L = C["Customer"], C["Order"], C["Line"]
            if what == "email":
                return m.select(*_names(named, Cu.cid, Cu.email | "none"))
            if what == "total":
                return m.select(*_names(named, O.oid, O.total | 0.0))
            if what == "discount":
                return m.select(*_names(named, L.lid, L.discount | 0.0))
            if what == "net":
                return m.select(*_names(named, L.lid, L.qty * L.price * (1 - (L.discount | 0.0))))
            if what == "tier-chain":
                v = m.where(Cu.tier >= 3).select("gold") | m.where(Cu.tier >= 2).select("silver") | "basic"
                return m.select(*_names(named, Cu.cid, v))
            v = m.where(S.lower(O.status) == "paid").select(O.total) | m.where(O.status == "open").select(0.0) | -1.0
            return m.select(*_names(named, O.oid, v))
        if what == "email":
            out = [(c["cid"], c["email"] if c["email"] is not None else "none") for c in self.rows["Customer"]]
            return Case("defaults:email", query, out, ["int", "str"])
        if what == "total":
            out = [(o["oid"], o["total"] if o["total"] is not None else 0.0) for o in self.rows["Order"]]
            return Case("defaults:total", query, out, ["int", "float"])
        if what == "discount":
            out = [(ln["lid"], ln["discount"] if ln["discount"] is not None else 0.0) for ln in self.rows["Line"]]
            return Case("defaults:discount", query, out, ["int", "float"])
        if what == "net":
            out = [(ln["lid"], ln["qty"] * ln["price"] * (1 - (ln["discount"] or 0.0))) for ln in self.rows["Line"]]
            return Case("defaults:net", query, out, ["int", "float"])
        if what == "tier-chain":
            def tier(c):
                t = c["tier"]
                return "gold" if t is not None and t >= 3 else "silver" if t is not None and t >= 2 else "basic"
            return Case("defaults:tier-chain", query, [(c["cid"], tier(c)) for c in self.rows["Customer"]],
                        ["int", "str"])

        def st(o):
            s = o["status"]
            if s is not None and s.lower() == "paid" and o["total"] is not None:
                return o["total"]
            if s == "open":
                return 0.0
            return -1.0
        return Case("defaults:status-chain", query, [(o["oid"], st(o)) for o in self.rows["Order"]],
                    ["int", "float"])

    def logic(self):
        """or / not across navigations: an order paid or of a high-tier customer, not of a city, not of a tier."""
        r = self.rng
        what = r.choice(["or-nav", "not-nav", "not-plain", "or-plain", "and-not"])
        city, tier, status = r.choice(W.CITIES), r.choice(W.TIERS), r.choice(W.STATUSES)

        def query(m, C, named):
            O = C["Order"]
            f = {"or-nav": lambda: (O.status == status) | (O.customer.tier >= tier),
                 "not-nav": lambda: dv.not_(O.customer.city == city),
                 "not-plain": lambda: dv.not_(O.status == status),
                 "or-plain": lambda: (O.status == status) | (O.total > 50.0),
                 "and-not": lambda: (O.total >= 0.0) & dv.not_(O.customer.tier == tier)}[what]()
            return m.where(f).select(*_names(named, O.oid, O.status))
        out = []
        for o in self.rows["Order"]:
            c = self.o_cust(o)
            if what == "or-nav":
                ok = or3(cmp("=", o["status"], status), c is not None and cmp(">=", c["tier"], tier) is True)
            elif what == "not-nav":
                ok = not (c is not None and c["city"] == city)
            elif what == "not-plain":
                ok = not (o["status"] == status)
            elif what == "or-plain":
                ok = or3(cmp("=", o["status"], status), cmp(">", o["total"], 50.0))
            else:
                ok = cmp(">=", o["total"], 0.0) is True and not (c is not None and c["tier"] == tier)
            if ok is True:
                out.append((o["oid"], o["status"]))
        return Case("logic:" + what, query, out, ["int", "str"])

    def exists_nav(self):
        """Customers with (or without) an order of a status, or a line of a brand; categories with no product."""
        r = self.rng
        neg = r.random() < 0.5
        what = r.choice(["order-status", "line-brand", "cat-empty", "vip-order"])
        status, brand = r.choice(W.STATUSES), r.choice(W.BRANDS)

        def query(m, C, named):
            Cu, O, L, P, Cat = C["Customer"], C["Order"].ref(), C["Line"].ref(), C["Product"].ref(), C["Category"]
            ex = A.not_exists if neg else A.exists
            if what == "order-status":
                return m.where(ex(O).per(Cu).where(O.customer == Cu, O.status == status)).select(
                    *_names(named, Cu.cid, Cu.name))
            if what == "line-brand":
                return m.where(ex(L).per(Cu).where(L.order.customer == Cu, L.product.brand == brand)).select(
                    *_names(named, Cu.cid, Cu.name))
            if what == "vip-order":
                V = C["Vip"]
                return m.where(ex(O).per(V).where(O.customer == V)).select(*_names(named, V.cid, V.level))
            return m.where(ex(P).per(Cat).where(P.category == Cat)).select(*_names(named, Cat.code, Cat.label))
        if what == "order-status":
            has = {o["customer"] for o in self.rows["Order"] if o["status"] == status}
            out = [(c["cid"], c["name"]) for c in self.rows["Customer"] if (c["cid"] in has) != neg]
            kinds = ["int", "str"]
        elif what == "line-brand":
            has = set()
            for ln in self.rows["Line"]:
                c, p = self.l_cust(ln), self.l_prod(ln)
                if c is not None and p is not None and p["brand"] == brand:
                    has.add(c["cid"])
            out = [(c["cid"], c["name"]) for c in self.rows["Customer"] if (c["cid"] in has) != neg]
            kinds = ["int", "str"]
        elif what == "vip-order":
            has = {o["customer"] for o in self.rows["Order"]}
            out = [(v["cid"], v["level"]) for v in self.rows["Vip"] if (v["cid"] in has) != neg]
            kinds = ["int", "int"]
        else:
            has = {p["category"] for p in self.rows["Product"]}
            out = [(c["code"], c["label"]) for c in self.rows["Category"] if (c["code"] in has) != neg]
            kinds = ["str", "str"]
        return Case(f"exists_nav:{what}{':not' if neg else ''}", query, out, kinds)

    def strings(self):
        """String functions in a filter and in the projection."""
        r = self.rng
        filt = r.choice(["lower", "upper", "contains", "startswith", "length", "none"])
        shown = r.choice(["upper", "lower", "length", "concat", "substring", "plain"])
        city = r.choice(W.CITIES)
        n = r.choice([0, 2, 3])
        letter = r.choice(["o", "O", "b", "Bo", ""])

        def query(m, C, named):
            Cu = C["Customer"]
            f = {"lower": lambda: S.lower(Cu.city) == city.lower(), "upper": lambda: S.upper(Cu.name) == "BOB",
                 "contains": lambda: S.contains(Cu.city, letter), "startswith": lambda: S.startswith(Cu.name, letter),
                 "length": lambda: S.length(Cu.name) > n, "none": lambda: None}[filt]()
            v = {"upper": lambda: S.upper(Cu.city), "lower": lambda: S.lower(Cu.name),
                 "length": lambda: S.length(Cu.city),
                 "concat": lambda: S.concat(Cu.name, Cu.city), "substring": lambda: S.substring(Cu.city, 2, n),
                 "plain": lambda: Cu.city}[shown]()
            q = m.where(f) if f is not None else m
            return q.select(*_names(named, Cu.cid, v))

        def fv(c):
            nm, ct = c["name"], c["city"]
            if filt == "lower":
                return ct is not None and ct.lower() == city.lower()
            if filt == "upper":
                return nm is not None and nm.upper() == "BOB"
            if filt == "contains":
                return ct is not None and letter in ct
            if filt == "startswith":
                return nm is not None and nm.startswith(letter)
            if filt == "length":
                return nm is not None and len(nm) > n
            return True

        def sv(c):
            nm, ct = c["name"], c["city"]
            if shown == "upper":
                return ct.upper() if ct is not None else None
            if shown == "lower":
                return nm.lower() if nm is not None else None
            if shown == "length":
                return len(ct) if ct is not None else None
            if shown == "concat":
                return (nm or "") + (ct or "")
            if shown == "substring":
                return ct[1:1 + n] if ct is not None else None
            return ct
        out = [(c["cid"], sv(c)) for c in self.rows["Customer"] if fv(c)]
        return Case(f"strings:{filt}-{shown}", query, out, ["int", "int" if shown == "length" else "str"])

    def dates(self):
        """Date functions and date literals in a filter, the projection and a key."""
        r = self.rng
        filt = r.choice(["year", "month", "after", "before-signup", "plus-days", "none"])
        shown = r.choice(["year", "month", "plus-days", "plain", "per-month"])
        y, mo, d0, k = r.choice([2023, 2024]), r.choice([1, 3, 12]), r.choice(W.ODATES), r.choice([1, 30, 365])

        def query(m, C, named):
            O = C["Order"]
            f = {"year": lambda: dt.year(O.odate) == y, "month": lambda: dt.month(O.odate) == mo,
                 "after": lambda: O.odate >= d0, "before-signup": lambda: O.odate < O.customer.signup,
                 "plus-days": lambda: O.odate + dt.days(k) > d0, "none": lambda: None}[filt]()
            q = m.where(f) if f is not None else m
            if shown == "per-month":
                key = dt.month(O.odate)
                return q.select(*_names(named, key, A.count(O).per(key)))
            v = {"year": lambda: dt.year(O.odate), "month": lambda: dt.month(O.odate),
                 "plus-days": lambda: O.odate + dt.days(k), "plain": lambda: O.odate}[shown]()
            return q.select(*_names(named, O.oid, v))
        rows = []
        for o in self.rows["Order"]:
            od = o["odate"]
            if filt == "year":
                ok = od.year == y
            elif filt == "month":
                ok = od.month == mo
            elif filt == "after":
                ok = od >= d0
            elif filt == "before-signup":
                c = self.o_cust(o)
                ok = c is not None and cmp("<", od, c["signup"]) is True
            elif filt == "plus-days":
                ok = od + datetime.timedelta(days=k) > d0
            else:
                ok = True
            if ok:
                rows.append(o)
        if shown == "per-month":
            per = collections.Counter(o["odate"].month for o in rows)
            return Case(f"dates:{filt}-per-month", query, list(per.items()), ["int", "int"])
        val = {"year": lambda od: od.year, "month": lambda od: od.month,
               "plus-days": lambda od: od + datetime.timedelta(days=k), "plain": lambda od: od}[shown]
        out = [(o["oid"], val(o["odate"])) for o in rows]
        return Case(f"dates:{filt}-{shown}", query, out, ["int", "date" if shown in ("plus-days", "plain") else "int"])

    def arith(self):
        """Arithmetic over members that may be missing: a line's net, an order's total less its lines."""
        r = self.rng
        what = r.choice(["net", "disc-amount", "total-minus", "ratio"])
        limit = r.choice([None, 1.0, 10.0])

        def query(m, C, named):
            L = C["Line"]
            v = {"net": lambda: L.qty * L.price * (1 - L.discount), "disc-amount": lambda: L.price * L.discount,
                 "total-minus": lambda: L.order.total - L.qty * L.price,
                 "ratio": lambda: L.price / L.qty}[what]()
            q = m.where(v > limit) if limit is not None else m
            return q.select(*_names(named, L.lid, v))
        out = []
        for ln in self.rows["Line"]:
            q, p, d = ln["qty"], ln["price"], ln["discount"]
            if what == "net":
                v = q * p * (1 - d) if d is not None else None
            elif what == "disc-amount":
                v = p * d if d is not None else None
            elif what == "total-minus":
                t = self.l_order(ln)["total"]
                v = t - q * p if t is not None else None
            else:
                v = p / q
            if limit is not None and cmp(">", v, limit) is not True:
                continue
            out.append((ln["lid"], v))
        return Case(f"arith:{what}", query, out, ["int", "float"])

    def _line_key(self, ln, key):
        """A line's value of a grouping key, and whether the line has a row for it (its navigations reach)."""
        if key == "city":
            c = self.l_cust(ln)
            return (c["city"], True) if c is not None else (None, False)
        if key == "status":
            return self.l_order(ln)["status"], True
        if key == "brand":
            p = self.l_prod(ln)
            return (p["brand"], True) if p is not None else (None, False)
        if key == "category":
            p = self.l_prod(ln)
            return (p["category"], True) if p is not None else (None, False)
        if key == "year":
            return self.l_order(ln)["odate"].year, True
        raise ValueError(key)

    def _api_line_key(self, L, key):
        return {"city": lambda: L.order.customer.city, "status": lambda: L.order.status,
                "brand": lambda: L.product.brand, "category": lambda: L.product.category,
                "year": lambda: dt.year(L.order.odate)}[key]()

    def grouped(self):
        """An aggregate of lines per one or two keys reached by navigation, maybe with a condition."""
        r = self.rng
        keys = r.sample(["city", "status", "brand", "category", "year"], r.choice([1, 1, 2]))
        func = r.choice(["count", "sum-qty", "revenue", "avg-price", "max-price", "min-date"])
        cond = r.choice([None, ("qty", r.choice(W.QTYS)), ("paid", None)])

        def query(m, C, named):
            L = C["Line"]
            ks = [self._api_line_key(L, k) for k in keys]
            agg = {"count": lambda: A.count(L), "sum-qty": lambda: A.sum(L.qty),
                   "revenue": lambda: A.sum(L.qty * L.price), "avg-price": lambda: A.avg(L.price),
                   "max-price": lambda: A.max(L.price), "min-date": lambda: A.min(L.order.odate)}[func]()
            where = []
            if cond and cond[0] == "qty":
                where.append(L.qty >= cond[1])
            elif cond:
                where.append(S.lower(L.order.status) == "paid")
            q = m.where(*where) if where else m
            return q.select(*_names(named, *ks, agg.per(*ks)))
        groups = collections.defaultdict(list)
        for ln in self.rows["Line"]:
            if cond and cond[0] == "qty" and ln["qty"] < cond[1]:
                continue
            if cond and cond[0] == "paid" and (self.l_order(ln)["status"] or "x").lower() != "paid":
                continue
            vals = [self._line_key(ln, k) for k in keys]
            if not all(ok for _, ok in vals):
                continue
            if func == "min-date":
                pass  # (the order always exists)
            groups[tuple(v for v, _ in vals)].append(ln)
        out = []
        for g, ls in groups.items():
            v = {"count": lambda: len(ls), "sum-qty": lambda: sum(x["qty"] for x in ls),
                 "revenue": lambda: sum(x["qty"] * x["price"] for x in ls),
                 "avg-price": lambda: sum(x["price"] for x in ls) / len(ls),
                 "max-price": lambda: max(x["price"] for x in ls),
                 "min-date": lambda: min(self.l_order(x)["odate"] for x in ls)}[func]()
            out.append(g + (v,))
        kk = {"city": "str", "status": "str", "brand": "str", "category": "str", "year": "int"}
        vk = {"count": "int", "sum-qty": "int", "revenue": "float", "avg-price": "float", "max-price": "float",
              "min-date": "date"}[func]
        return Case(f"grouped:{'-'.join(keys)}:{func}", query, out, [kk[k] for k in keys] + [vk])

    def sub_question(self):
        """An aggregate per customer with a condition of its own: a correlated sub-question (0 for a count over
        no orders, missing for a sum)."""
        r = self.rng
        func = r.choice(["count", "sum", "max-date", "lines"])
        status = r.choice(W.STATUSES + [None])
        over = r.choice(["Customer", "Customer", "Vip"])

        def query(m, C, named):
            Cu, O, L = C[over], C["Order"].ref(), C["Line"].ref()
            conds = [O.customer == Cu] + ([O.status == status] if status else [])
            if func == "lines":
                a = A.sum(L.qty).per(Cu).where(L.order == O, *conds)
            else:
                a = {"count": lambda: A.count(O), "sum": lambda: A.sum(O.total),
                     "max-date": lambda: A.max(O.odate)}[func]().per(Cu).where(*conds)
            return m.select(*_names(named, Cu.cid, a))
        out = []
        for c in self.rows[over]:
            mine = [o for o in self.rows["Order"]
                    if o["customer"] == c["cid"] and (not status or o["status"] == status)]
            if func == "count":
                v = len(mine)
            elif func == "sum":
                vs = [o["total"] for o in mine if o["total"] is not None]
                v = sum(vs) if vs else None
            elif func == "max-date":
                v = max((o["odate"] for o in mine), default=None)
            else:
                ids = {o["oid"] for o in mine}
                vs = [ln["qty"] for ln in self.rows["Line"] if ln["order"] in ids]
                v = sum(vs) if vs else None
            out.append((c["cid"], v))
        vk = {"count": "int", "sum": "float", "max-date": "date", "lines": "int"}[func]
        return Case(f"sub_question:{over}-{func}", query, out, ["int", vk])

    def percent(self):
        """Each group's share of the total, in percent."""
        r = self.rng
        what = r.choice(["customers-per-city", "revenue-per-status"])

        def query(m, C, named):
            if what == "customers-per-city":
                Cu = C["Customer"]
                return m.select(*_names(named, Cu.city, A.count(Cu).per(Cu.city) * 100.0 / A.count(Cu)))
            L = C["Line"]
            rev = L.qty * L.price
            return m.select(*_names(named, L.order.status, A.sum(rev).per(L.order.status) * 100.0 / A.sum(rev)))
        if what == "customers-per-city":
            cs = self.rows["Customer"]
            per = collections.Counter(c["city"] for c in cs)
            out = [(k, n * 100.0 / len(cs)) for k, n in per.items()]
        else:
            ls = self.rows["Line"]
            total = sum(ln["qty"] * ln["price"] for ln in ls)
            per = collections.defaultdict(float)
            for ln in ls:
                per[self.l_order(ln)["status"]] += ln["qty"] * ln["price"]
            out = [(k, v * 100.0 / total if total else None) for k, v in per.items()]
        return Case("percent:" + what, query, out, ["str", "float"])

    def ranked(self):
        """Lines ranked by price within their order (ties share a rank), the best-ranked kept, or the top k by a
        key with a tie-breaker."""
        r = self.rng
        what = r.choice(["rank-per-order", "rank-cut", "top-per-order", "top-global"])
        k = r.choice([1, 2])

        def query(m, C, named):
            L = C["Line"]
            if what == "rank-per-order":
                return m.select(*_names(named, L.lid, L.order, A.rank(A.desc(L.price)).per(L.order)))
            if what == "rank-cut":
                return m.where(A.rank(A.desc(L.price)).per(L.order) <= k).select(
                    *_names(named, L.lid, L.order, L.price))
            if what == "top-per-order":
                return m.where(A.top(k, L.price, A.asc(L.lid)).per(L.order)).select(
                    *_names(named, L.order, L.price, L.lid))
            return m.where(A.top(k, L.qty * L.price)).select(*_names(named, L.qty * L.price, L.lid))
        per = collections.defaultdict(list)
        for ln in self.rows["Line"]:
            per[ln["order"]].append(ln)
        if what == "top-global":
            rows = sort_rows([(ln["qty"] * ln["price"], ln["lid"]) for ln in self.rows["Line"]], [(0, True)])
            return Case("ranked:top-global", query, rows[:k], ["float", "int"], ordered=(k, 1))
        out = []
        for o, ls in per.items():
            rows = [(ln["lid"], o, ln["price"]) for ln in ls]
            ranks = rank_of(rows, [(2, True)])
            if what == "rank-per-order":
                out += [(lid, oo, rk) for (lid, oo, _), rk in zip(rows, ranks)]
            elif what == "rank-cut":
                out += [row for row, rk in zip(rows, ranks) if rk <= k]
            else:
                best = sorted(ls, key=lambda ln: (-ln["price"], ln["lid"]))[:k]
                out += [(o, ln["price"], ln["lid"]) for ln in best]
        kinds = {"rank-per-order": ["int", "int", "int"], "rank-cut": ["int", "int", "float"],
                 "top-per-order": ["int", "float", "int"]}[what]
        return Case("ranked:" + what, query, out, kinds)

    def distinct_counts(self):
        """Distinct counts over navigations: the customers, cities or brands per a key. A link read as a value is
        the key it stores, whether or not that entity was loaded."""
        r = self.rng
        what = r.choice(["customers-per-brand", "cities-per-status", "brands-per-city", "products-per-customer"])

        def query(m, C, named):
            L, O = C["Line"], C["Order"]
            if what == "customers-per-brand":
                return m.select(*_names(named, L.product.brand,
                                        A.count(dv.distinct(L.order.customer)).per(L.product.brand)))
            if what == "cities-per-status":
                return m.select(*_names(named, O.status, A.count(dv.distinct(O.customer.city)).per(O.status)))
            if what == "brands-per-city":
                k = L.order.customer.city
                return m.select(*_names(named, k, A.count(dv.distinct(L.product.brand)).per(k)))
            k = L.order.customer
            return m.select(*_names(named, k, A.count(dv.distinct(L.product)).per(k)))
        groups = collections.defaultdict(set)
        if what == "customers-per-brand":
            for ln in self.rows["Line"]:
                p = self.l_prod(ln)
                if p is not None:
                    groups[p["brand"]]
                    if self.l_order(ln)["customer"] is not None:
                        groups[p["brand"]].add(self.l_order(ln)["customer"])
            kinds = ["str", "int"]
        elif what == "cities-per-status":
            # (the navigation only the aggregate reads belongs to it: an order without a customer still makes its
            # status's group)
            for o in self.rows["Order"]:
                c = self.o_cust(o)
                groups[o["status"]]
                if c is not None and c["city"] is not None:
                    groups[o["status"]].add(c["city"])
            kinds = ["str", "int"]
        elif what == "brands-per-city":
            for ln in self.rows["Line"]:
                p, c = self.l_prod(ln), self.l_cust(ln)
                if p is not None and c is not None:
                    groups[c["city"]]
                    if p["brand"] is not None:
                        groups[c["city"]].add(p["brand"])
            kinds = ["str", "int"]
        else:
            for ln in self.rows["Line"]:
                k = self.l_order(ln)["customer"]
                groups[k]
                if ln["product"] is not None:
                    groups[k].add(ln["product"])
            kinds = ["int", "int"]
        return Case("distinct_counts:" + what, query, [(k, len(v)) for k, v in groups.items()], kinds)

    def embedded(self):
        """An embedded query used as a set: customers whose id is among those of paid orders (or not)."""
        r = self.rng
        neg = r.random() < 0.4
        status = r.choice(W.STATUSES)
        what = r.choice(["cid", "city"])

        def query(m, C, named):
            Cu, O = C["Customer"], C["Order"].ref()
            if what == "cid":
                sub = m.where(O.status == status).select(O.customer.cid)
                f = Cu.cid == sub
            else:
                sub = m.where(O.status == status).select(O.customer.city)
                f = Cu.city == sub
            return m.where(dv.not_(f) if neg else f).select(*_names(named, Cu.cid, Cu.city))
        vals = set()
        for o in self.rows["Order"]:
            c = self.o_cust(o)
            if o["status"] == status and c is not None:
                vals.add(c[what])
        vals.discard(None)
        out = []
        for c in self.rows["Customer"]:
            hit = c[what] is not None and c[what] in vals
            if hit != neg:
                out.append((c["cid"], c["city"]))
        return Case(f"embedded:{what}{':not' if neg else ''}", query, out, ["int", "str"])

    def unions(self):
        """The cities of customers and of VIPs, or the brands and titles of products: a set, or a bag."""
        r = self.rng
        setop = r.choice(["union", "concat"])
        what = r.choice(["cities", "names"])
        tier = r.choice(W.TIERS)

        def query(m, C, named):
            Cu, V = C["Customer"].ref(), C["Vip"].ref()
            if what == "cities":
                a = m.where(Cu.tier >= tier).select(*_names(named, Cu.city))
                b = m.select(*_names(named, V.city))
            else:
                a = m.where(S.length(Cu.name) > 1).select(*_names(named, S.lower(Cu.name)))
                b = m.select(*_names(named, S.lower(V.name)))
            return getattr(dv, setop)(a, b)
        cs, vs = self.rows["Customer"], self.rows["Vip"]
        if what == "cities":
            rows = [(c["city"],) for c in cs if cmp(">=", c["tier"], tier)] + [(v["city"],) for v in vs]
        else:
            rows = [(c["name"].lower(),) for c in cs if c["name"] is not None and len(c["name"]) > 1] + [
                (v["name"].lower() if v["name"] is not None else None,) for v in vs]
        if setop == "union":
            rows = list(dict.fromkeys(rows))
        return Case(f"unions:{what}-{setop}", query, rows, ["str"])

    def ordered(self):
        """order_by over a date and an id; limit(k) by a key ascending, with a tie-breaker."""
        r = self.rng
        what = r.choice(["order_by", "limit"])
        k = r.choice([1, 2, 3])

        def query(m, C, named):
            O = C["Order"]
            cut = A.order_by(O.odate, O.oid) if what == "order_by" else A.limit(k, A.asc(O.odate), A.desc(O.oid))
            return m.where(cut).select(*_names(named, O.odate, O.oid, O.status))
        rows = [(o["odate"], o["oid"], o["status"]) for o in self.rows["Order"]]
        if what == "order_by":
            return Case("ordered:order_by", query, sorted(rows), ["date", "int", "str"], ordered=(None, 2))
        rows = sort_rows(rows, [(0, False), (1, True)])[:k]
        return Case("ordered:limit", query, rows, ["date", "int", "str"], ordered=(k, 2))

    def subtype(self):
        """Aggregates over the VIP subtype: per a member its supertype declares, or beside all customers."""
        r = self.rng
        what = r.choice(["avg-level-per-city", "count-vip-per-tier", "vip-share"])

        def query(m, C, named):
            V, Cu = C["Vip"], C["Customer"]
            if what == "avg-level-per-city":
                return m.select(*_names(named, V.city, A.avg(V.level).per(V.city)))
            if what == "count-vip-per-tier":
                return m.select(*_names(named, V.tier, A.count(V).per(V.tier)))
            return m.select(*_names(named, A.count(V), A.count(Cu)))
        vs = self.rows["Vip"]
        if what == "vip-share":
            return Case("subtype:vip-share", query, [(len(vs), len(self.rows["Customer"]))], ["int", "int"])
        groups = collections.defaultdict(list)
        key = "city" if what == "avg-level-per-city" else "tier"
        for v in vs:
            groups[v[key]].append(v)
        if what == "avg-level-per-city":
            out = []
            for g, es in groups.items():
                lv = [e["level"] for e in es if e["level"] is not None]
                out.append((g, sum(lv) / len(lv) if lv else None))
            return Case("subtype:" + what, query, out, ["str", "float"])
        return Case("subtype:" + what, query, [(g, len(es)) for g, es in groups.items()], ["int", "int"])

    def twice(self):
        """One expression written twice: as the shown key and in per(...), or shown and sorted by."""
        r = self.rng
        what = r.choice(["lower-city", "year-signup", "order-by-len"])

        def query(m, C, named):
            Cu = C["Customer"]
            if what == "lower-city":
                return m.select(*_names(named, S.lower(Cu.city), A.count(Cu).per(S.lower(Cu.city))))
            if what == "year-signup":
                return m.select(*_names(named, dt.year(Cu.signup), A.count(Cu).per(dt.year(Cu.signup))))
            return m.where(A.order_by(S.length(Cu.name), Cu.cid)).select(*_names(named, S.length(Cu.name), Cu.cid))
        cs = self.rows["Customer"]
        if what == "lower-city":
            per = collections.Counter(c["city"].lower() if c["city"] is not None else None for c in cs)
            return Case("twice:lower-city", query, list(per.items()), ["str", "int"])
        if what == "year-signup":
            per = collections.Counter(c["signup"].year if c["signup"] is not None else None for c in cs)
            return Case("twice:year-signup", query, list(per.items()), ["int", "int"])
        rows = sort_rows([(len(c["name"]) if c["name"] is not None else None, c["cid"]) for c in cs],
                         [(0, False), (1, False)])
        return Case("twice:order-by-len", query, rows, ["int", "int"], ordered=(None, 2))

    def params(self):
        """Parameters bound when the query runs: a tier, a date, a status."""
        r = self.rng
        what = r.choice(["tier", "date", "status-count"])
        t, d0, s = r.choice(W.TIERS), r.choice(W.ODATES), r.choice(W.STATUSES)

        def query(m, C, named):
            Cu, O = C["Customer"], C["Order"]
            if what == "tier":
                return m.where(Cu.tier >= dv.Parameter("t")).select(*_names(named, Cu.cid, Cu.tier))
            if what == "date":
                return m.where(O.odate < dv.Parameter("d")).select(*_names(named, O.oid, O.customer.name))
            return m.where(O.status == dv.Parameter("s")).select(
                *_names(named, O.customer.city, A.count(O).per(O.customer.city)))
        if what == "tier":
            out = [(c["cid"], c["tier"]) for c in self.rows["Customer"] if cmp(">=", c["tier"], t)]
            return Case("params:tier", query, out, ["int", "int"], params={"t": t})
        if what == "date":
            out = [(o["oid"], self.o_cust(o)["name"]) for o in self.rows["Order"]
                   if o["odate"] < d0 and self.o_cust(o) is not None]
            return Case("params:date", query, out, ["int", "str"], params={"d": d0})
        per = collections.Counter(self.o_cust(o)["city"] for o in self.rows["Order"]
                                  if o["status"] == s and self.o_cust(o) is not None)
        return Case("params:status-count", query, list(per.items()), ["str", "int"], params={"s": s})

    def hierarchy(self):
        """Categories and their parents: products per parent category's label, lines whose category or its parent
        is a given one."""
        r = self.rng
        what = r.choice(["per-parent", "in-tree", "parent-label"])
        code = r.choice(W.CATS)

        def query(m, C, named):
            P, L = C["Product"], C["Line"]
            if what == "per-parent":
                k = P.category.parent.label
                return m.select(*_names(named, k, A.count(P).per(k)))
            if what == "in-tree":
                return m.where((L.product.category.code == code) | (L.product.category.parent.code == code)).select(
                    *_names(named, L.lid, L.qty))
            return m.select(*_names(named, P.sku, P.category.label, P.category.parent.label))
        if what == "per-parent":
            per = collections.Counter()
            for p in self.rows["Product"]:
                c = self.p_cat(p)
                par = self.cat.get(c["parent"]) if c is not None else None
                if par is not None:
                    per[par["label"]] += 1
            return Case("hierarchy:per-parent", query, list(per.items()), ["str", "int"])
        if what == "in-tree":
            out = []
            for ln in self.rows["Line"]:
                c = self.p_cat(self.l_prod(ln))
                par = self.cat.get(c["parent"]) if c is not None else None
                if (c is not None and c["code"] == code) or (par is not None and par["code"] == code):
                    out.append((ln["lid"], ln["qty"]))
            return Case("hierarchy:in-tree", query, out, ["int", "int"])
        out = []
        for p in self.rows["Product"]:
            c = self.p_cat(p)
            par = self.cat.get(c["parent"]) if c is not None else None
            if par is not None:
                out.append((p["sku"], c["label"], par["label"]))
        return Case("hierarchy:parent-label", query, out, ["str", "str", "str"])


    def reports(self):
        """Questions of a report as users phrase them: a total per customer compared with a bound, counts per a
        key of a second variable, a rank of groups by their total, a share per two keys, a value reached through
        an optional link with a default, a case arm that navigates, a negated conjunction, membership in a list,
        exists or a condition, distinct rows, the top rows with ties, a parameter in arithmetic."""
        r = self.rng
        what = r.choice(["having", "nav-default", "optional-default", "two-vars", "rank-groups", "share-two-keys",
                         "case-nav",
                         "not-and", "isin", "exists-or", "avg-per-link", "distinct-rows", "top-ties", "param-arith",
                         "date-diff", "months"])
        bound, k, city = r.choice([0.0, 10.0, 40.0]), r.choice([1, 2, 3]), r.choice(W.CITIES)
        status, tier, rate = r.choice(W.STATUSES), r.choice(W.TIERS), r.choice([0.5, 2.0])
        cities = r.sample(W.CITIES, 2)
        cs, os_, ls = self.rows["Customer"], self.rows["Order"], self.rows["Line"]

        def query(m, C, named):
            Cu, O, L = C["Customer"], C["Order"], C["Line"]
            if what == "having":
                L2 = L.ref()
                rev = A.sum(L2.qty * L2.price).per(Cu).where(L2.order.customer == Cu)
                return m.where(rev > bound).select(*_names(named, Cu.cid, rev))
            if what == "nav-default":
                return m.select(*_names(named, O.oid, O.customer.city | "unknown"))
            if what == "optional-default":
                c = Cu.ref().optional()
                return m.where(O.customer(O, c).optional()).select(*_names(named, O.oid, c.city | "unknown"))
            if what == "two-vars":
                O2 = O.ref()
                return m.where(O2.customer == Cu).select(*_names(named, Cu.city, A.count(O2).per(Cu.city)))
            if what == "rank-groups":
                key = L.order.customer.city
                rev = A.sum(L.qty * L.price).per(key)
                return m.select(*_names(named, key, rev, A.rank(A.desc(rev))))
            if what == "share-two-keys":
                y = dt.year(O.odate)
                return m.select(*_names(named, y, O.status, A.count(O).per(y, O.status) * 1.0 / A.count(O).per(y)))
            if what == "case-nav":
                v = m.where(O.customer.tier >= tier).select("big") | "small"
                return m.select(*_names(named, O.oid, v))
            if what == "not-and":
                return m.where(dv.not_((O.status == status) & (O.total > bound))).select(*_names(named, O.oid))
            if what == "isin":
                return m.where(Cu.city.isin(cities)).select(*_names(named, Cu.cid, Cu.city))
            if what == "exists-or":
                O2 = O.ref()
                return m.where(A.exists(O2).per(Cu).where(O2.customer == Cu) | (Cu.tier >= tier)).select(
                    *_names(named, Cu.cid))
            if what == "avg-per-link":
                return m.select(*_names(named, O.customer, A.avg(O.total).per(O.customer)))
            if what == "distinct-rows":
                return m.select(dv.distinct(*_names(named, Cu.city, Cu.tier)))
            if what == "top-ties":
                return m.where(A.top(k, Cu.tier)).select(*_names(named, Cu.tier, Cu.cid))
            if what == "param-arith":
                return m.where(L.price * dv.Parameter("rate") > 5.0).select(
                    *_names(named, L.lid, L.price * dv.Parameter("rate")))
            if what == "date-diff":
                return m.select(*_names(named, O.oid, dt.date_diff("day", O.customer.signup, O.odate)))
            later = O.odate + dt.months(1)
            return m.where(later > D(2024, 2, 29)).select(*_names(named, O.oid, later))
        if what == "having":
            out = []
            for c in cs:
                vals = [ln["qty"] * ln["price"] for ln in ls if self.l_cust(ln) is c]
                v = sum(vals) if vals else None
                if cmp(">", v, bound):
                    out.append((c["cid"], v))
            return Case("reports:having", query, out, ["int", "float"])
        if what == "nav-default":
            # (the navigation needs the customer: an order without one has no row; the default stands for a
            # missing city)
            out = [(o["oid"], coalesce(self.o_cust(o)["city"], "unknown")) for o in os_ if self.o_cust(o) is not None]
            return Case("reports:nav-default", query, out, ["int", "str"])
        if what == "optional-default":
            # (the link marked optional keeps the order's row, its customer missing)
            out = [(o["oid"], coalesce((self.o_cust(o) or {}).get("city"), "unknown")) for o in os_]
            return Case("reports:optional-default", query, out, ["int", "str"])
        if what == "two-vars":
            per = collections.Counter()
            for o in os_:
                c = self.o_cust(o)
                if c is not None:
                    per[c["city"]] += 1
            return Case("reports:two-vars", query, list(per.items()), ["str", "int"])
        if what == "rank-groups":
            per = collections.defaultdict(float)
            for ln in ls:
                c = self.l_cust(ln)
                if c is not None:
                    per[c["city"]] += ln["qty"] * ln["price"]
            rows = list(per.items())
            ranked = [row + (rk,) for row, rk in zip(rows, rank_of(rows, [(1, True)]))]
            return Case("reports:rank-groups", query, ranked, ["str", "float", "int"])
        if what == "share-two-keys":
            both = collections.Counter((o["odate"].year, o["status"]) for o in os_)
            year = collections.Counter(o["odate"].year for o in os_)
            return Case("reports:share-two-keys", query, [(y, s_, n / year[y]) for (y, s_), n in both.items()],
                        ["int", "str", "float"])
        if what == "case-nav":
            def big(o):
                c = self.o_cust(o)
                return "big" if c is not None and cmp(">=", c["tier"], tier) else "small"
            return Case("reports:case-nav", query, [(o["oid"], big(o)) for o in os_], ["int", "str"])
        if what == "not-and":
            out = [(o["oid"],) for o in os_
                   if not3(and3(cmp("=", o["status"], status), cmp(">", o["total"], bound))) is True]
            return Case("reports:not-and", query, out, ["int"])
        if what == "isin":
            return Case("reports:isin", query, [(c["cid"], c["city"]) for c in cs if c["city"] in cities],
                        ["int", "str"])
        if what == "exists-or":
            has = {o["customer"] for o in os_}
            out = [(c["cid"],) for c in cs if c["cid"] in has or cmp(">=", c["tier"], tier)]
            return Case("reports:exists-or", query, out, ["int"])
        if what == "avg-per-link":
            per = collections.defaultdict(list)
            for o in os_:
                per[o["customer"]].append(o["total"])
            out = []
            for key, ts in per.items():
                ts = [t for t in ts if t is not None]
                out.append((key, sum(ts) / len(ts) if ts else None))
            return Case("reports:avg-per-link", query, out, ["int", "float"])
        if what == "distinct-rows":
            return Case("reports:distinct-rows", query, list(dict.fromkeys((c["city"], c["tier"]) for c in cs)),
                        ["str", "int"])
        if what == "top-ties":
            rows = sort_rows([(c["tier"], c["cid"]) for c in cs], [(0, True)])
            return Case("reports:top-ties", query, rows[:k], ["int", "int"], ordered=(k, 1))
        if what == "param-arith":
            out = [(ln["lid"], ln["price"] * rate) for ln in ls if ln["price"] * rate > 5.0]
            return Case("reports:param-arith", query, out, ["int", "float"], params={"rate": rate})
        if what == "date-diff":
            out = []
            for o in os_:
                c = self.o_cust(o)
                if c is not None:
                    out.append((o["oid"], (o["odate"] - c["signup"]).days if c["signup"] is not None else None))
            return Case("reports:date-diff", query, out, ["int", "int"])

        def plus_month(d):
            y, mo = (d.year, d.month + 1) if d.month < 12 else (d.year + 1, 1)
            last = ((D(y, mo + 1, 1) if mo < 12 else D(y + 1, 1, 1)) - datetime.timedelta(days=1)).day
            return D(y, mo, min(d.day, last))
        out = [(o["oid"], plus_month(o["odate"])) for o in os_ if plus_month(o["odate"]) > D(2024, 2, 29)]
        return Case("reports:months", query, out, ["int", "date"])


    def combos(self):
        """Several of the above in one question: an outer filter beside a sub-question, a sub-question ranked or
        cut, a key made by a function over a navigation, two aggregates of different keys, a running total per
        customer, the previous order's date, a sum over a subtype's orders, a not_exists across two hops."""
        r = self.rng
        what = r.choice(["filtered-sub", "top-sub", "fn-key", "two-aggs", "cumsum", "lag", "vip-orders",
                         "no-brand", "sub-percent", "avg-of-lines-per-tier", "window-share", "nested-case"])
        k, city, brand = r.choice([1, 2]), r.choice(W.CITIES), r.choice(W.BRANDS)
        status, window = r.choice(W.STATUSES), r.random() < 0.5
        cs, os_, ls = self.rows["Customer"], self.rows["Order"], self.rows["Line"]

        def query(m, C, named):
            Cu, O, L, V = C["Customer"], C["Order"], C["Line"], C["Vip"]
            O2, L2 = O.ref(), L.ref()
            if what == "filtered-sub":
                n = A.count(O2).per(Cu).where(O2.customer == Cu)
                return m.where(S.lower(Cu.city) == city.lower()).select(*_names(named, Cu.cid, n))
            if what == "top-sub":
                n = A.count(O2).per(Cu).where(O2.customer == Cu)
                return m.where(A.top(k, n, A.asc(Cu.cid))).select(*_names(named, n, Cu.cid))
            if what == "fn-key":
                key = S.upper(L.order.customer.city)
                return m.select(*_names(named, key, A.sum(L.qty).per(key)))
            if what == "two-aggs":
                return m.select(*_names(named, O.status, A.count(O).per(O.status), A.max(O.total).per(O.status),
                                        A.count(O)))
            if what == "cumsum":
                return m.where(O.customer == Cu).select(
                    *_names(named, Cu.cid, O.oid, A.cumsum_asc(O.total, O.odate, O.oid).per(Cu)))
            if what == "lag":
                return m.select(*_names(named, O.oid, A.lag(O.odate, A.asc(O.odate), A.asc(O.oid))))
            if what == "vip-orders":
                return m.where(O2.customer == V).select(*_names(named, V.level, A.sum(O2.total).per(V.level)))
            if what == "no-brand":
                return m.where(A.not_exists(L2).per(Cu).where(L2.order.customer == Cu, L2.product.brand == brand)
                               ).select(*_names(named, Cu.cid))
            if what == "sub-percent":
                n = A.count(O2).per(Cu).where(O2.customer == Cu)
                return m.select(*_names(named, Cu.cid, n * 100.0 / A.count(O2)))
            if what == "avg-of-lines-per-tier":
                key = L.order.customer.tier
                return m.where(L.order.status == status).select(*_names(named, key, A.avg(L.qty * L.price).per(key)))
            if what == "window-share":
                return m.select(*_names(named, O.oid, O.total / A.sum_over(O.total)))
            v = (m.where(O.total >= 100.0).select("large") | m.where(O.total > 0.0).select("small") |
                 m.where(O.status == status).select("flagged") | "none")
            if window:
                return m.select(*_names(named, O.oid, v, A.count_over(O.oid).per(v)))
            return m.select(*_names(named, v, A.count(O).per(v)))
        if what == "filtered-sub":
            out = [(c["cid"], sum(1 for o in os_ if o["customer"] == c["cid"])) for c in cs
                   if c["city"] is not None and c["city"].lower() == city.lower()]
            return Case("combos:filtered-sub", query, out, ["int", "int"])
        if what == "top-sub":
            rows = [(sum(1 for o in os_ if o["customer"] == c["cid"]), c["cid"]) for c in cs]
            rows = sort_rows(rows, [(0, True), (1, False)])[:k]
            return Case("combos:top-sub", query, rows, ["int", "int"], ordered=(k, 2))
        if what == "fn-key":
            per = collections.Counter()
            for ln in ls:
                c = self.l_cust(ln)
                if c is not None:
                    per[c["city"].upper() if c["city"] is not None else None] += ln["qty"]
            return Case("combos:fn-key", query, list(per.items()), ["str", "int"])
        if what == "two-aggs":
            per = collections.defaultdict(list)
            for o in os_:
                per[o["status"]].append(o)
            out = [(st, len(v), max((o["total"] for o in v if o["total"] is not None), default=None), len(os_))
                   for st, v in per.items()]
            return Case("combos:two-aggs", query, out, ["str", "int", "float", "int"])
        if what == "cumsum":
            out = []
            for c in cs:
                mine = sorted((o for o in os_ if o["customer"] == c["cid"]), key=lambda o: (o["odate"], o["oid"]))
                run = None
                for o in mine:
                    if o["total"] is not None:
                        run = (run or 0.0) + o["total"]
                    out.append((c["cid"], o["oid"], run))
            return Case("combos:cumsum", query, out, ["int", "int", "float"])
        if what == "lag":
            srt = sorted(os_, key=lambda o: (o["odate"], o["oid"]))
            out = [(o["oid"], srt[i - 1]["odate"] if i else None) for i, o in enumerate(srt)]
            return Case("combos:lag", query, out, ["int", "date"])
        if what == "vip-orders":
            per = collections.defaultdict(list)
            for v in self.rows["Vip"]:
                for o in os_:
                    if o["customer"] == v["cid"]:
                        per[v["level"]].append(o["total"])
            out = []
            for lv, ts in per.items():
                ts = [t for t in ts if t is not None]
                out.append((lv, sum(ts) if ts else None))
            return Case("combos:vip-orders", query, out, ["int", "float"])
        if what == "no-brand":
            has = set()
            for ln in ls:
                c, p = self.l_cust(ln), self.l_prod(ln)
                if c is not None and p is not None and p["brand"] == brand:
                    has.add(c["cid"])
            return Case("combos:no-brand", query, [(c["cid"],) for c in cs if c["cid"] not in has], ["int"])
        if what == "sub-percent":
            # (count(O2) without keys of its own counts every order)
            # (over no orders both counts are 0, and 0 / 0 is not a number)
            out = [(c["cid"], sum(1 for o in os_ if o["customer"] == c["cid"]) * 100.0 / len(os_) if os_ else
                    float("nan")) for c in cs]
            return Case("combos:sub-percent", query, out, ["int", "float"])
        if what == "avg-of-lines-per-tier":
            per = collections.defaultdict(list)
            for ln in ls:
                c = self.l_cust(ln)
                if c is not None and self.l_order(ln)["status"] == status:
                    per[c["tier"]].append(ln["qty"] * ln["price"])
            return Case("combos:avg-of-lines-per-tier", query, [(t, sum(v) / len(v)) for t, v in per.items()],
                        ["int", "float"])
        if what == "window-share":
            tot = [o["total"] for o in os_ if o["total"] is not None]
            s_ = sum(tot) if tot else None

            def share(t):
                if t is None or s_ is None:
                    return None
                if s_ == 0:
                    return float("nan") if t == 0 else float("inf") * (1 if t > 0 else -1)
                return t / s_
            return Case("combos:window-share", query, [(o["oid"], share(o["total"])) for o in os_], ["int", "float"])

        def label(o):
            t = o["total"]
            if t is not None and t >= 100.0:
                return "large"
            if t is not None and t > 0.0:
                return "small"
            if o["status"] == status:
                return "flagged"
            return "none"
        per = collections.Counter(label(o) for o in os_)
        if window:
            # (a plain aggregate per the chain groups the rows: the order shown beside it takes the window form)
            return Case("combos:nested-case-window", query, [(o["oid"], label(o), per[label(o)]) for o in os_],
                        ["int", "str", "int"])
        return Case("combos:nested-case", query, list(per.items()), ["str", "int"])


    def more(self):
        """Further questions users write: pairs of customers of one city, a test over a navigation beside a plain
        one, the top line per customer, names joined per city, rows numbered and ranked densely per a key,
        the first and last name in order, the orders counted per key without an argument, the highest distinct
        prices, orders sorted by their customer's name, customers with an order after a date, a union of values
        of two kinds, a join through a function of both sides, texts built from several members."""
        r = self.rng
        what = r.choice(["same-city", "or-fn-nav", "top-per-customer", "names-per-city", "row-number",
                         "dense-rank", "min-max-text", "count-rows", "top-distinct", "order-by-nav", "exists-date",
                         "union-kinds", "fn-join", "concat-chain"])
        k, city, d0 = r.choice([1, 2, 3]), r.choice(W.CITIES), r.choice(W.ODATES)
        bound = r.choice([0.0, 50.0])
        cs, os_, ls = self.rows["Customer"], self.rows["Order"], self.rows["Line"]

        def query(m, C, named):
            Cu, O, L = C["Customer"], C["Order"], C["Line"]
            if what == "same-city":
                a, b = Cu.ref(), Cu.ref()
                return m.where(a.city == b.city, a.cid < b.cid).select(*_names(named, a.cid, b.cid, a.city))
            if what == "or-fn-nav":
                return m.where((S.lower(O.customer.city) == city.lower()) | (O.total > bound)).select(
                    *_names(named, O.oid))
            if what == "top-per-customer":
                key = L.order.customer
                return m.where(A.top(1, L.qty * L.price, A.asc(L.lid)).per(key)).select(
                    *_names(named, key, L.lid, L.qty * L.price))
            if what == "names-per-city":
                return m.select(*_names(named, Cu.city, A.string_join(Cu.name, sep="|").per(Cu.city)))
            if what == "row-number":
                return m.select(*_names(named, O.oid, A.row_number(A.asc(O.odate), A.asc(O.oid)).per(O.status)))
            if what == "dense-rank":
                return m.select(*_names(named, Cu.cid, A.dense_rank(A.desc(Cu.tier)).per(Cu.city)))
            if what == "min-max-text":
                return m.select(*_names(named, Cu.tier, A.min(Cu.name).per(Cu.tier), A.max(Cu.city).per(Cu.tier)))
            if what == "count-rows":
                return m.where(O.total >= 0.0).select(*_names(named, O.status, A.count().per(O.status)))
            if what == "top-distinct":
                return m.where(A.top_distinct(k, L.price)).select(dv.distinct(*_names(named, L.price)))
            if what == "order-by-nav":
                return m.where(A.limit(k, A.asc(O.customer.name), A.asc(O.oid))).select(
                    *_names(named, O.customer.name, O.oid))
            if what == "exists-date":
                O2 = O.ref()
                return m.where(A.exists(O2).per(Cu).where(O2.customer == Cu, O2.odate > d0)).select(
                    *_names(named, Cu.cid))
            if what == "union-kinds":
                return dv.union(m.select(*_names(named, O.total)), m.where(L.qty > 2).select(*_names(named, L.price)))
            if what == "fn-join":
                O2 = O.ref()
                return m.where(dt.year(O2.odate) == dt.year(Cu.signup)).select(*_names(named, Cu.cid, O2.oid))
            return m.select(*_names(named, Cu.cid, S.concat(S.concat(Cu.name, " from "), S.upper(Cu.city))))
        if what == "same-city":
            out = [(a["cid"], b["cid"], a["city"]) for a in cs for b in cs
                   if a["city"] is not None and a["city"] == b["city"] and a["cid"] < b["cid"]]
            return Case("more:same-city", query, out, ["int", "int", "str"])
        if what == "or-fn-nav":
            out = []
            for o in os_:
                c = self.o_cust(o)
                left = c is not None and c["city"] is not None and c["city"].lower() == city.lower()
                if left or cmp(">", o["total"], bound):
                    out.append((o["oid"],))
            return Case("more:or-fn-nav", query, out, ["int"])
        if what == "top-per-customer":
            per = collections.defaultdict(list)
            for ln in ls:
                per[self.l_order(ln)["customer"]].append(ln)
            out = []
            for key, group in per.items():
                best = sorted(group, key=lambda ln: (-ln["qty"] * ln["price"], ln["lid"]))[0]
                out.append((key, best["lid"], best["qty"] * best["price"]))
            return Case("more:top-per-customer", query, out, ["int", "int", "float"])
        if what == "names-per-city":
            per = collections.defaultdict(list)
            for c in cs:
                per[c["city"]].append(c["name"])
            out = []
            for key, names in per.items():
                names = [n for n in names if n is not None]
                out.append((key, "|".join(sorted(names)) if names else None))
            return Case("more:names-per-city", query, out, ["str", "str"], joined=[1])
        if what == "row-number":
            per = collections.defaultdict(list)
            for o in os_:
                per[o["status"]].append(o)
            out = []
            for group in per.values():
                for i, o in enumerate(sorted(group, key=lambda o: (o["odate"], o["oid"]))):
                    out.append((o["oid"], i + 1))
            return Case("more:row-number", query, out, ["int", "int"])
        if what == "dense-rank":
            per = collections.defaultdict(list)
            for c in cs:
                per[c["city"]].append(c)
            out = []
            for group in per.values():
                tiers = sorted({c["tier"] for c in group if c["tier"] is not None}, reverse=True)
                # (descending, a missing tier first)
                order = ([None] if any(c["tier"] is None for c in group) else []) + tiers
                out += [(c["cid"], order.index(c["tier"]) + 1) for c in group]
            return Case("more:dense-rank", query, out, ["int", "int"])
        if what == "min-max-text":
            per = collections.defaultdict(list)
            for c in cs:
                per[c["tier"]].append(c)
            out = []
            for key, group in per.items():
                names = [c["name"] for c in group if c["name"] is not None]
                cities = [c["city"] for c in group if c["city"] is not None]
                out.append((key, min(names) if names else None, max(cities) if cities else None))
            return Case("more:min-max-text", query, out, ["int", "str", "str"])
        if what == "count-rows":
            per = collections.Counter(o["status"] for o in os_ if cmp(">=", o["total"], 0.0))
            return Case("more:count-rows", query, list(per.items()), ["str", "int"])
        if what == "top-distinct":
            vals = sorted({ln["price"] for ln in ls}, reverse=True)[:k]
            return Case("more:top-distinct", query, [(v,) for v in vals], ["float"])
        if what == "order-by-nav":
            rows = [(self.o_cust(o)["name"], o["oid"]) for o in os_ if self.o_cust(o) is not None]
            rows = sort_rows(rows, [(0, False), (1, False)])[:k]
            return Case("more:order-by-nav", query, rows, ["str", "int"], ordered=(k, 2))
        if what == "exists-date":
            has = {o["customer"] for o in os_ if o["odate"] > d0}
            return Case("more:exists-date", query, [(c["cid"],) for c in cs if c["cid"] in has], ["int"])
        if what == "union-kinds":
            rows = [(o["total"],) for o in os_] + [(ln["price"],) for ln in ls if ln["qty"] > 2]
            return Case("more:union-kinds", query, list(dict.fromkeys(rows)), ["float"])
        if what == "fn-join":
            out = [(c["cid"], o["oid"]) for c in cs for o in os_
                   if c["signup"] is not None and o["odate"].year == c["signup"].year]
            return Case("more:fn-join", query, out, ["int", "int"])
        # (concat joins what is there; upper of a missing city is missing)
        out = [(c["cid"], (c["name"] or "") + " from " + (c["city"].upper() if c["city"] is not None else ""))
               for c in cs]
        return Case("more:concat-chain", query, out, ["int", "str"])


    def deep(self):
        """Questions that mix several hops and kinds: a key three hops away filtered on another hop, one
        navigation written in a filter and a projection in two forms, a grandparent category, VIP customers
        reached from lines, a customer who is a VIP, a sub-question beside a navigated key, a case chain summed,
        an embedded query with an aggregate used as a set, a negated navigation inside a sub-question."""
        r = self.rng
        what = r.choice(["key-and-filter", "nav-twice", "grandparent", "line-vip", "is-vip", "sub-beside-nav",
                         "sum-case", "embedded-agg", "not-in-sub", "avg-sub", "label-chain-per"])
        tier, city, bound = r.choice(W.TIERS), r.choice(W.CITIES), r.choice([1, 2])
        cs, os_, ls = self.rows["Customer"], self.rows["Order"], self.rows["Line"]

        def query(m, C, named):
            Cu, O, L, V, P = C["Customer"], C["Order"], C["Line"], C["Vip"], C["Product"]
            O2, L2 = O.ref(), L.ref()
            if what == "key-and-filter":
                key = L.product.category.label
                return m.where(L.order.customer.tier >= tier).select(*_names(named, key, A.sum(L.qty).per(key)))
            if what == "nav-twice":
                return m.where(S.lower(L.order.customer.city) == city.lower()).select(
                    *_names(named, L.lid, L.order.customer.city))
            if what == "grandparent":
                return m.select(*_names(named, P.sku, P.category.parent.parent.code))
            if what == "line-vip":
                return m.where(L.order.customer == V).select(*_names(named, L.lid, V.level))
            if what == "is-vip":
                return m.where(A.exists(V).per(Cu).where(V == Cu)).select(*_names(named, Cu.cid, Cu.name))
            if what == "sub-beside-nav":
                n = A.count(L2).per(O).where(L2.order == O)
                return m.select(*_names(named, O.oid, O.customer.city, n))
            if what == "sum-case":
                v = m.where(L.qty >= 5).select(L.qty * L.price * 0.9) | L.qty * L.price
                return m.select(*_names(named, L.order, A.sum(v).per(L.order)))
            if what == "embedded-agg":
                sub = m.where(A.count(O2).per(O2.customer) > bound).select(O2.customer.cid)
                return m.where(Cu.cid == sub).select(*_names(named, Cu.cid))
            if what == "not-in-sub":
                n = A.count(O2).per(Cu).where(O2.customer == Cu, dv.not_(O2.status == "void"))
                return m.select(*_names(named, Cu.cid, n))
            if what == "avg-sub":
                tot = A.sum(O2.total).per(Cu).where(O2.customer == Cu)
                return m.where(Cu.tier >= tier).select(*_names(named, Cu.city, A.avg(tot).per(Cu.city)))
            key = P.category.label | "none"
            return m.select(*_names(named, key, A.count(P).per(key)))
        if what == "key-and-filter":
            per = collections.defaultdict(int)
            for ln in ls:
                c, cat = self.l_cust(ln), self.p_cat(self.l_prod(ln))
                if c is not None and cat is not None and cmp(">=", c["tier"], tier):
                    per[cat["label"]] += ln["qty"]
            return Case("deep:key-and-filter", query, list(per.items()), ["str", "int"])
        if what == "nav-twice":
            out = [(ln["lid"], self.l_cust(ln)["city"]) for ln in ls if self.l_cust(ln) is not None and
                   self.l_cust(ln)["city"] is not None and self.l_cust(ln)["city"].lower() == city.lower()]
            return Case("deep:nav-twice", query, out, ["int", "str"])
        if what == "grandparent":
            out = []
            for p in self.rows["Product"]:
                c = self.p_cat(p)
                par = self.cat.get(c["parent"]) if c is not None else None
                gp = self.cat.get(par["parent"]) if par is not None else None
                if gp is not None:
                    out.append((p["sku"], gp["code"]))
            return Case("deep:grandparent", query, out, ["str", "str"])
        if what == "line-vip":
            out = [(ln["lid"], self.vip[self.l_order(ln)["customer"]]["level"]) for ln in ls
                   if self.l_order(ln)["customer"] in self.vip]
            return Case("deep:line-vip", query, out, ["int", "int"])
        if what == "is-vip":
            return Case("deep:is-vip", query, [(c["cid"], c["name"]) for c in cs if c["cid"] in self.vip],
                        ["int", "str"])
        if what == "sub-beside-nav":
            out = [(o["oid"], self.o_cust(o)["city"], sum(1 for ln in ls if ln["order"] == o["oid"])) for o in os_
                   if self.o_cust(o) is not None]
            return Case("deep:sub-beside-nav", query, out, ["int", "str", "int"])
        if what == "sum-case":
            per = collections.defaultdict(float)
            for ln in ls:
                v = ln["qty"] * ln["price"]
                per[ln["order"]] += v * 0.9 if ln["qty"] >= 5 else v
            return Case("deep:sum-case", query, list(per.items()), ["int", "float"])
        if what == "embedded-agg":
            per = collections.Counter(o["customer"] for o in os_ if o["customer"] in self.cust)
            keep = {k for k, n in per.items() if n > bound}
            return Case("deep:embedded-agg", query, [(c["cid"],) for c in cs if c["cid"] in keep], ["int"])
        if what == "not-in-sub":
            out = [(c["cid"], sum(1 for o in os_ if o["customer"] == c["cid"] and o["status"] != "void"))
                   for c in cs]
            return Case("deep:not-in-sub", query, out, ["int", "int"])
        if what == "avg-sub":
            per = collections.defaultdict(list)
            for c in cs:
                if not cmp(">=", c["tier"], tier):
                    continue
                ts = [o["total"] for o in os_ if o["customer"] == c["cid"] and o["total"] is not None]
                per[c["city"]].append(sum(ts) if ts else None)
            out = []
            for key, vs in per.items():
                vs = [v for v in vs if v is not None]
                out.append((key, sum(vs) / len(vs) if vs else None))
            return Case("deep:avg-sub", query, out, ["str", "float"])
        per = collections.Counter()
        for p in self.rows["Product"]:
            c = self.p_cat(p)
            if c is not None:
                per[coalesce(c["label"], "none")] += 1
        return Case("deep:label-chain-per", query, list(per.items()), ["str", "int"])


    def rules(self):
        """Members a rule derives from a question the user writes, read back by another question: big spenders,
        priority orders (through a navigation), what each customer buys, a category's ancestors (recursive), a
        line's net amount summed per order."""
        r = self.rng
        what = r.choice(["big-spender", "priority", "buys", "ancestors", "net"])
        bound, tier = r.choice([0.0, 10.0, 60.0]), r.choice(W.TIERS)
        self.n_rules = getattr(self, "n_rules", 0) + 1
        tag = f"{what.replace('-', '_')}{self.n_rules}"
        made = {}
        cs, os_, ls = self.rows["Customer"], self.rows["Order"], self.rows["Line"]

        def declare(m, C):
            # once per world: the member and its rule
            if made.get("model") is m:
                return made["member"]
            Cu, O, L, P, Cat = C["Customer"], C["Order"], C["Line"], C["Product"], C["Category"]
            if what == "big-spender":
                member = m.Property(f"{Cu} is a big spender {dv.Boolean:{tag}}")
                L2 = L.ref()
                rev = A.sum(L2.qty * L2.price).per(Cu).where(L2.order.customer == Cu)
                setattr(Cu, tag, member)
                m.where(rev > bound).define(getattr(Cu, tag)(True))
            elif what == "priority":
                member = m.Property(f"{O} has priority {dv.Boolean:{tag}}")
                setattr(O, tag, member)
                m.where(O.customer.tier >= tier).define(getattr(O, tag)(True))
            elif what == "buys":
                member = m.Relationship(f"{Cu} buys {P:{tag}}")
                setattr(Cu, tag, member)
                L2 = L.ref()
                m.where(L2.order.customer == Cu, L2.product == P).define(getattr(Cu, tag)(P))
            elif what == "ancestors":
                member = m.Relationship(f"{Cat} sits below {Cat:{tag}}")
                setattr(Cat, tag, member)
                a, b, c = Cat.ref(), Cat.ref(), Cat.ref()
                m.where(a.parent == b).define(getattr(Cat, tag)(a, b))
                m.where(getattr(Cat, tag)(a, b), b.parent == c).define(getattr(Cat, tag)(a, c))
            else:
                member = m.Property(f"{L} nets {dv.Float:{tag}}")
                setattr(L, tag, member)
                m.define(getattr(L, tag)(L.qty * L.price * (1 - (L.discount | 0.0))))
            made["model"], made["member"] = m, member
            return member

        def query(m, C, named):
            declare(m, C)
            Cu, O, L, P, Cat = C["Customer"], C["Order"], C["Line"], C["Product"], C["Category"]
            if what == "big-spender":
                return m.where(getattr(Cu, tag)).select(*_names(named, Cu.cid, Cu.name))
            if what == "priority":
                return m.select(*_names(named, O.oid, getattr(O, tag)))
            if what == "buys":
                p = P.ref()
                return m.where(getattr(Cu, tag)(Cu, p)).select(*_names(named, Cu.cid, A.count(p).per(Cu)))
            if what == "ancestors":
                a, b = Cat.ref(), Cat.ref()
                return m.where(getattr(Cat, tag)(a, b)).select(*_names(named, a.code, b.code))
            return m.select(*_names(named, L.order, A.sum(getattr(L, tag)).per(L.order)))
        if what == "big-spender":
            out = []
            for c in cs:
                vals = [ln["qty"] * ln["price"] for ln in ls if self.l_cust(ln) is c]
                if vals and sum(vals) > bound:
                    out.append((c["cid"], c["name"]))
            return Case("rules:big-spender", query, out, ["int", "str"])
        if what == "priority":
            out = [(o["oid"], True if self.o_cust(o) is not None and cmp(">=", self.o_cust(o)["tier"], tier) else None)
                   for o in os_]
            return Case("rules:priority", query, out, ["int", "bool"])
        if what == "buys":
            per = collections.defaultdict(set)
            for ln in ls:
                c, p = self.l_cust(ln), self.l_prod(ln)
                if c is not None and p is not None:
                    per[c["cid"]].add(p["sku"])
            return Case("rules:buys", query, [(k, len(v)) for k, v in per.items()], ["int", "int"])
        if what == "ancestors":
            out = set()
            for c in self.rows["Category"]:
                cur = c
                while cur is not None and cur["parent"] in self.cat:
                    cur = self.cat[cur["parent"]]
                    out.add((c["code"], cur["code"]))
            return Case("rules:ancestors", query, sorted(out), ["str", "str"])
        per = collections.defaultdict(float)
        for ln in ls:
            per[ln["order"]] += ln["qty"] * ln["price"] * (1 - (ln["discount"] or 0.0))
        return Case("rules:net", query, list(per.items()), ["int", "float"])


    # ---- composed questions over line items ----------------------------------------------------------------------
    def _terms(self):
        """(name, api(L), value(line) -> value, raising _Drop where a navigation reaches nothing, kind,
        navigates)."""
        def order(ln):
            return self.l_order(ln)

        def cust(ln):
            c = self.l_cust(ln)
            if c is None:
                raise _Drop
            return c

        def prod(ln):
            p = self.l_prod(ln)
            if p is None:
                raise _Drop
            return p

        def cat(ln):
            c = self.p_cat(prod(ln))
            if c is None:
                raise _Drop
            return c

        def opt(f):
            return lambda *xs: None if any(x is None for x in xs) else f(*xs)
        return [
            ("lid", lambda L: L.lid, lambda ln: ln["lid"], "int", False),
            ("qty", lambda L: L.qty, lambda ln: ln["qty"], "int", False),
            ("price", lambda L: L.price, lambda ln: ln["price"], "float", False),
            ("discount", lambda L: L.discount, lambda ln: ln["discount"], "float", False),
            ("amount", lambda L: L.qty * L.price, lambda ln: ln["qty"] * ln["price"], "float", False),
            ("net", lambda L: L.qty * L.price * (1 - L.discount),
             lambda ln: opt(lambda d: ln["qty"] * ln["price"] * (1 - d))(ln["discount"]), "float", False),
            ("disc0", lambda L: L.discount | 0.0, lambda ln: coalesce(ln["discount"], 0.0), "float", False),
            ("order", lambda L: L.order, lambda ln: ln["order"], "int", False),
            ("product", lambda L: L.product, lambda ln: ln["product"], "str", False),
            ("status", lambda L: L.order.status, lambda ln: order(ln)["status"], "str", True),
            ("odate", lambda L: L.order.odate, lambda ln: order(ln)["odate"], "date", True),
            ("total", lambda L: L.order.total, lambda ln: order(ln)["total"], "float", True),
            ("year", lambda L: dt.year(L.order.odate), lambda ln: order(ln)["odate"].year, "int", True),
            ("month", lambda L: dt.month(L.order.odate), lambda ln: order(ln)["odate"].month, "int", True),
            ("city", lambda L: L.order.customer.city, lambda ln: cust(ln)["city"], "str", True),
            ("name", lambda L: L.order.customer.name, lambda ln: cust(ln)["name"], "str", True),
            ("tier", lambda L: L.order.customer.tier, lambda ln: cust(ln)["tier"], "int", True),
            ("signup", lambda L: L.order.customer.signup, lambda ln: cust(ln)["signup"], "date", True),
            ("lcity", lambda L: S.lower(L.order.customer.city), lambda ln: opt(str.lower)(cust(ln)["city"]), "str",
             True),
            ("brand", lambda L: L.product.brand, lambda ln: prod(ln)["brand"], "str", True),
            ("title", lambda L: L.product.title, lambda ln: prod(ln)["title"], "str", True),
            ("tlen", lambda L: S.length(L.product.title), lambda ln: opt(len)(prod(ln)["title"]), "int", True),
            ("label", lambda L: L.product.category.label, lambda ln: cat(ln)["label"], "str", True),
            ("bstat", lambda L: S.concat(L.product.brand, L.order.status),
             lambda ln: (lambda b, st: (b or "") + (st or ""))(
                 prod(ln)["brand"], order(ln)["status"]), "str", True),
        ]

    def composed(self):
        """A question over line items put together from parts: one to three conditions over members, navigations
        and functions of them, then either a few values shown or an aggregate per one or two keys, maybe cut."""
        r = self.rng
        terms = self._terms()
        by = {t[0]: t for t in terms}
        consts = {"int": None, "float": [0.0, 1.0, 9.99, 20.0, 0.1], "str": None, "date": W.ODATES + W.SIGNUPS}

        def const_for(name, kind):
            pools = {"lid": [1, 3, 6], "qty": W.QTYS, "order": [100, 102], "product": W.SKUS, "status": W.STATUSES,
                     "year": [2023, 2024], "month": [1, 3, 12], "city": W.CITIES, "name": W.NAMES, "tier": W.TIERS,
                     "lcity": ["oslo", "rome"], "brand": W.BRANDS, "title": W.TITLES, "tlen": [0, 3, 4],
                     "label": W.LABELS, "bstat": ["Acmepaid", "Zedopen", "acme"]}
            return r.choice(pools.get(name) or consts[kind])
        conds = []
        for _ in range(r.choice([0, 1, 1, 2, 3])):
            name = r.choice([t[0] for t in terms])
            op = r.choice(["=", "!=", "<", ">", ">="] if by[name][3] != "str" or r.random() < 0.3 else ["=", "!="])
            c = (name, op, const_for(name, by[name][3]), r.random() < 0.2)
            if r.random() < 0.25:
                # a disjunction of two tests
                other = r.choice([t[0] for t in terms])
                c = ("or", c, (other, r.choice(["=", "!=", ">"]), const_for(other, by[other][3]), False))
            conds.append(c)
        mode = r.choice(["rows", "rows", "agg", "agg", "cut"])
        shown = r.sample([t[0] for t in terms], r.randint(1, 3))
        keys = r.sample([t[0] for t in terms if t[0] not in ("lid", "amount", "net")], r.choice([1, 1, 2]))
        func = r.choice(["count", "sum", "min", "max", "avg", "count_distinct"])
        arg = r.choice([t[0] for t in terms if t[3] in ("int", "float")] + ["amount", "qty", "price"])
        k = r.choice([1, 2, 3])

        def cond_api(L, c):
            if c[0] == "or":
                return cond_api(L, c[1]) | cond_api(L, c[2])
            name, op, v, neg = c
            x = api_cmp(op, by[name][1](L), v)
            return dv.not_(x) if neg else x

        def query(m, C, named):
            L = C["Line"]
            where = [cond_api(L, c) for c in conds]
            if mode == "rows":
                proj = [by[n][1](L) for n in shown]
            elif mode == "cut":
                proj = [L.qty * L.price, L.lid] + [by[n][1](L) for n in shown]
                where.append(A.top(k, L.qty * L.price, A.asc(L.lid)))
            else:
                ks = [by[n][1](L) for n in keys]
                a = A.count(L) if func == "count" else A.count(dv.distinct(by[arg][1](L))) \
                    if func == "count_distinct" else getattr(A, func)(by[arg][1](L))
                proj = ks + [a.per(*ks)]
            q = m.where(*where) if where else m
            return q.select(*_names(named, *proj))

        def side(ln, c):
            # One side of a disjunction: a navigation in it asks whether the entity it reaches passes.
            name, op, v, neg = c
            if by[name][4] and not neg:
                try:
                    return cmp(op, by[name][2](ln), v) is True
                except _Drop:
                    return False
            return holds(ln, c) if neg else cmp(op, by[name][2](ln), v)

        def holds(ln, c):
            if c[0] == "or":
                return or3(side(ln, c[1]), side(ln, c[2])) is True
            name, op, v, neg = c
            if neg and by[name][4]:
                # A navigation under not_ asks whether the entity it reaches passes: the negation holds where it
                # reaches none, or one the test is not true of.
                try:
                    return cmp(op, by[name][2](ln), v) is not True
                except _Drop:
                    return True
            t = cmp(op, by[name][2](ln), v)
            if neg:
                return (t is not True) if op == "=" else not3(t) is True
            return t is True
        rows = []
        for ln in self.rows["Line"]:
            try:
                if not all(holds(ln, c) for c in conds):
                    continue
                if mode == "agg":
                    # (a navigation only the aggregate reads belongs to it: the row stays in its group)
                    try:
                        value = by[arg][2](ln)
                    except _Drop:
                        value = None
                    rows.append((tuple(by[n][2](ln) for n in keys), value))
                elif mode == "cut":
                    rows.append((ln["qty"] * ln["price"], ln["lid"]) + tuple(by[n][2](ln) for n in shown))
                else:
                    rows.append(tuple(by[n][2](ln) for n in shown))
            except _Drop:
                continue
        label = f"composed:{mode}"
        desc = {"conds": conds, "mode": mode, "shown": shown, "keys": keys, "func": func, "arg": arg, "k": k}
        if mode == "rows":
            return _described(Case(label, query, rows, [by[n][3] for n in shown]), desc)
        if mode == "cut":
            rows = sort_rows(rows, [(0, True), (1, False)])[:k]
            return _described(Case(label, query, rows, ["float", "int"] + [by[n][3] for n in shown], ordered=(k, 2)),
                              desc)
        groups = collections.defaultdict(list)
        for key, v in rows:
            groups[key].append(v)
        out = []
        for key, vs in groups.items():
            present = [v for v in vs if v is not None]
            if func == "count":
                v = len(vs)
            elif func == "count_distinct":
                v = len(set(present))
            elif not present:
                v = None
            else:
                v = {"sum": sum, "min": min, "max": max, "avg": lambda xs: sum(xs) / len(xs)}[func](present)
            out.append(key + (v,))
        vk = "int" if func in ("count", "count_distinct") else "float" if func == "avg" else by[arg][3]
        return _described(Case(f"composed:agg-{func}", query, out, [by[n][3] for n in keys] + [vk]), desc)


    def joined(self):
        """Orders joined to their customers by an explicit condition (`o.customer == c`), tested on both sides
        (maybe through functions, maybe negated), then values of both shown, an aggregate of the orders per a
        key of either side, or a sub-question per order beside them."""
        r = self.rng
        o_terms = [("oid", lambda O: O.oid, lambda o: o["oid"], "int"),
                   ("status", lambda O: O.status, lambda o: o["status"], "str"),
                   ("lstatus", lambda O: S.lower(O.status), lambda o: o["status"] and o["status"].lower(), "str"),
                   ("odate", lambda O: O.odate, lambda o: o["odate"], "date"),
                   ("omonth", lambda O: dt.month(O.odate), lambda o: o["odate"].month, "int"),
                   ("total", lambda O: O.total, lambda o: o["total"], "float"),
                   ("total0", lambda O: O.total | 0.0, lambda o: coalesce(o["total"], 0.0), "float")]
        c_terms = [("cid", lambda c: c.cid, lambda c: c["cid"], "int"),
                   ("name", lambda c: c.name, lambda c: c["name"], "str"),
                   ("city", lambda c: c.city, lambda c: c["city"], "str"),
                   ("ucity", lambda c: S.upper(c.city), lambda c: c["city"] and c["city"].upper(), "str"),
                   ("tier", lambda c: c.tier, lambda c: c["tier"], "int"),
                   ("syear", lambda c: dt.year(c.signup), lambda c: c["signup"] and c["signup"].year, "int"),
                   ("nlen", lambda c: S.length(c.name), lambda c: None if c["name"] is None else len(c["name"]),
                    "int")]
        pools = {"oid": [100, 102], "status": W.STATUSES, "lstatus": ["paid", "open"], "odate": W.ODATES,
                 "omonth": [1, 12], "total": W.TOTALS, "total0": [0.0, 50.0], "cid": [1, 3], "name": W.NAMES,
                 "city": W.CITIES, "ucity": ["OSLO", "ROME"], "tier": W.TIERS, "syear": [2023, 2024],
                 "nlen": [0, 3]}
        ob, cb = {t[0]: t for t in o_terms}, {t[0]: t for t in c_terms}
        conds = []
        for _ in range(r.choice([0, 1, 2, 2])):
            side = r.choice(["o", "c"])
            name = r.choice(list(ob if side == "o" else cb))
            conds.append((side, name, r.choice(["=", "!=", "<", ">="]), r.choice(pools[name]), r.random() < 0.25))
        mode = r.choice(["rows", "agg", "agg", "sub"])
        shown = [("o", n) for n in r.sample(list(ob), r.randint(0, 2))] + [("c", n) for n in r.sample(list(cb), 1)]
        key = r.choice([("o", n) for n in ("status", "lstatus", "omonth")] + [("c", n) for n in cb if n != "cid"])
        func = r.choice(["count", "sum", "max", "avg", "count_distinct"])
        vip = r.random() < 0.25
        cs = self.rows["Vip" if vip else "Customer"]

        def api(O, c, t):
            return (ob[t[1]][1](O) if t[0] == "o" else cb[t[1]][1](c))

        def query(m, C, named):
            O, c, L = C["Order"], (C["Vip"] if vip else C["Customer"]).ref(), C["Line"].ref()
            where = [O.customer == c]
            for side, name, op, v, neg in conds:
                x = api_cmp(op, api(O, c, (side, name)), v)
                where.append(dv.not_(x) if neg else x)
            if mode == "rows":
                proj = [api(O, c, t) for t in shown]
            elif mode == "sub":
                proj = [O.oid, api(O, c, shown[-1]), A.count(L).per(O).where(L.order == O)]
            else:
                k = api(O, c, key)
                a = {"count": lambda: A.count(O), "sum": lambda: A.sum(O.total), "max": lambda: A.max(O.odate),
                     "avg": lambda: A.avg(O.total), "count_distinct": lambda: A.count(dv.distinct(O.status))}[func]()
                proj = [k, a.per(k)]
            return m.where(*where).select(*_names(named, *proj))

        def val(o, c, t):
            return ob[t[1]][2](o) if t[0] == "o" else cb[t[1]][2](c)
        by_cid = {c["cid"]: c for c in cs}
        pairs = []
        for o in self.rows["Order"]:
            c = by_cid.get(o["customer"])
            if c is None:
                continue
            ok = True
            for side, name, op, v, neg in conds:
                t = cmp(op, val(o, c, (side, name)), v)
                ok = ok and ((t is not True) if neg and op == "=" else (not3(t) is True) if neg else t is True)
            if ok:
                pairs.append((o, c))
        kinds = {**{n: t[3] for n, t in ob.items()}, **{n: t[3] for n, t in cb.items()}}
        desc = {"conds": conds, "mode": mode, "shown": shown, "key": key, "func": func, "vip": vip}
        if mode == "rows":
            return _described(Case("joined:rows", query, [tuple(val(o, c, t) for t in shown) for o, c in pairs],
                                   [kinds[t[1]] for t in shown]), desc)
        if mode == "sub":
            out = [(o["oid"], val(o, c, shown[-1]), sum(1 for ln in self.rows["Line"] if ln["order"] == o["oid"]))
                   for o, c in pairs]
            return _described(Case("joined:sub", query, out, ["int", kinds[shown[-1][1]], "int"]), desc)
        groups = collections.defaultdict(list)
        for o, c in pairs:
            groups[val(o, c, key)].append(o)
        out = []
        for g, os_ in groups.items():
            tot = [o["total"] for o in os_ if o["total"] is not None]
            v = {"count": lambda: len({o["oid"] for o in os_}), "sum": lambda: sum(tot) if tot else None,
                 "max": lambda: max(o["odate"] for o in os_), "avg": lambda: sum(tot) / len(tot) if tot else None,
                 "count_distinct": lambda: len({o["status"] for o in os_ if o["status"] is not None})}[func]()
            out.append((g, v))
        vk = {"count": "int", "sum": "float", "max": "date", "avg": "float", "count_distinct": "int"}[func]
        return _described(Case(f"joined:agg-{func}", query, out, [kinds[key[1]], vk]), desc)


SHAPES = ["chain", "chain", "defaults", "defaults", "logic", "logic", "exists_nav", "exists_nav", "strings", "strings",
          "dates", "dates", "arith", "grouped", "grouped", "grouped", "sub_question", "sub_question", "percent",
          "ranked", "ranked", "distinct_counts", "distinct_counts", "embedded", "embedded", "unions", "ordered",
          "subtype", "twice", "params", "hierarchy", "hierarchy", "reports", "reports", "reports", "reports",
          "reports", "reports", "combos", "combos", "combos", "combos", "combos", "combos", "more", "more",
          "more", "more", "more", "more", "deep", "deep", "deep", "deep", "deep", "deep",
          "rules", "rules", "rules"] + ["composed"] * 12 + ["joined"] * 8


def run(n, seed, shapes=None, verbose=True, per_world=20, stored_sample=0.25):
    return run_family((W.random_rows, W.World, GenShop, check), n, seed, shapes, verbose, per_world, stored_sample)


def main(argv):
    n = int(argv[0]) if argv else 200
    seed = int(argv[1]) if len(argv) > 1 else 1
    shapes = argv[2].split(",") if len(argv) > 2 else None
    return summary(*run(n, seed, shapes), width=40)
