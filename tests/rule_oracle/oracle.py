"""A reference evaluator for rule programs, in plain Python over the world's facts (no SQL).

It reads a program as a user of the language does:
- A rule `m.where(body...).define(head)` says that for every assignment of its variables that satisfies the body,
  the head holds. Every variable (a concept or a `ref()`) ranges over the entities of its concept; atoms of the body
  (`a.edge(b)`, `N.wedge(a, b, w)`, `i.owner == a`) bind their variables to the pairs the relation holds. The
  assignments are a set: one per distinct combination of the variables' entities (and values, for `w`).
- Filters read values as the query language does: a missing value makes a comparison unknown, arithmetic over it
  missing, and the filter keeps only the assignments where it is true. `abs` of a missing value is missing;
  `coalesce(x, y)` (the std function, as `x | y`) is the first present value, also where x is a derived property
  the entity has no value of: a default asked for by name is taken, in a rule's head as in a query's projection.
  `not_(c)` over a comparison is three-valued NOT (unknown stays unknown), except `not_(x == y)`, which also holds
  where x is missing. `not_(a.rel(b))` over a relation holds when the pair is not in the relation (negation as
  failure: a relation holds or not).
- An aggregate in a filter (`count(d).per(a).where(a.edge(d))`) is a sub-question per outer entity over its own
  variables; over no rows a count is 0 and a sum 0 is not assumed: the other aggregates are missing.
- A derived relation holds exactly the facts its rules derive (facts stated with `define_facts` are rules without a
  body): the least fixpoint of its rules over the current facts, whatever was stored in it before. Rules that share a
  head are united.
- A derived property holds, per entity, the value its rules give; an entity no rule gives a value has none (missing).
  One rule giving two different values for one entity is an error.
- A head aggregate (`b.total(sum(a.val))`) groups the body's assignments by the head's entity and aggregates the
  value over them (missing values are skipped; a group of missing values only gives a missing value; an entity
  without assignments gets no value). count(x) counts the distinct x of the group's assignments, as
  `count(x).per(a)` in a query does (a variable of the body that x does not name adds no count).
- A recursive property whose head aggregates with min over `+`, max over `*`, or max over `least` is evaluated in
  its semiring: all rules of the property contribute values, which are combined by the aggregate, round after round,
  until nothing changes (shortest distance, most probable path, widest path from the seeds).
- Rules are evaluated stratum by stratum: a relation read under negation or inside an aggregate is complete before
  the rules that read it so. Within a stratum the rules are applied to a fixpoint (naive evaluation: every round
  recomputes every head of the stratum from the previous round's facts). Mutually recursive relations form one
  stratum.
- Rules read what other rules derive as they read facts: a property or relation derived by one rule and read in
  another's body, head value or aggregate (a closure joined with a plain relation, a head aggregate per entity over
  a derived relation, negation over a derived relation of a lower stratum) is read complete, so chains of derived
  members settle in stratum order, and after any write each is as its rules say over the facts as they are now.
- A concept defined by a select over a derived relation holds one row per distinct row of that select; a query that
  filters on a derived property and aggregates it per group (`count(a).per(a.val)`) counts the entities whose value
  passes, and `count(b).per(a)` / `sum(b.val).per(a)` over a derived relation's pairs aggregate each source's targets
  (a sum of only missing values is missing).
- A property of many values (`N.seen = m.Relationship(f"{N} has seen {Integer:seen}")`) holds, per entity, the set
  of values its rules give; a missing value adds none. Read in a body (`b.seen(v)`) it binds `v` to each value;
  `not_(a.seen(a.val))` holds when a's value is not among them (unknown where a has no value).
- A rule reading a concept defined by a select (`p.nid == a.id` over `Pick`, a select over a derived relation)
  reads that select's rows over the current facts, as a query of it does: the derived relation it selects from is
  complete first.
- A relationship over three concepts (`N.gives = m.Relationship(f"{N} gives {I} to {N}")`) holds triples:
  `a.gives(i, b)` binds all three, `not_(a.gives(i, b))` holds when the triple is not held, and a rule's head
  `a.passes(i, b)` derives the triple; `define_facts(N.passes(N.lookup(id=1), I.lookup(iid=2), N.lookup(id=3)))` states
  one (a lookup naming no entity states nothing).
- A relationship with fields (`f"{N} on {Integer:day} goes to {N:dst} with {Float:w}"`) holds rows of its two ends and
  its fields: `a.trip(b, d, u)` binds the day and the weight to the row's (a field given as a value is compared, and
  a missing weight binds a missing value), and a head `a.ride(b, d + 1, u)` derives the row of those values; a head
  whose weight is missing derives nothing, as a property head with a missing value gives no value.
- Entities keyed by several columns (a slot's room, text, and day, a date) are matched by all of them; text compares
  as text and dates as dates. The text and date functions of the standard library read as their names say
  (`upper`, `length`, `left(s, n)` the first n characters, `day` and `month` of a date, `date_diff("day", x, y)` the
  whole days from x to y); over a missing value each gives a missing value.
- An entity-creating head (`Twin.new(tid=a.id + 100, origin=a.id)`) makes one entity per distinct identity.
- A concept defined by a select (`m.define(V, m.where(...).select(x.alias("n")))`) holds one row per row of the
  query.
- A requirement over one concept is broken by the entities where `not_(condition)` is true (so a comparison with a missing value does not break it). Reads check the
  requirements: a read fails with the first broken requirement in declaration order.
- Writes of facts through the model: `m.define(N.lookup(id=x).val(v))` sets the member of the entity the lookup
  names; `m.define(N.new(id=x, val=v))` makes the entity when none has that identity and otherwise keeps the existing
  row as it is (nothing is updated).
- A concept keyed by text (a city's code) matches entities by their code, case and all; `a.home == k` binds the
  city a node lives in (none where it has no home).
- A subtype without an identity of its own (`Boss extends Node`) holds nodes: a variable over it ranges over the
  bosses, reads its own members (perk) and the relationships Node declares after it (`s.edge(b)` holds the node's
  edges: they share the node's bridge). `Boss.new(id=a.id)` in a rule's head makes the node `a` a boss as well (the
  bosses are those stored and those the rule makes); a boss made so has no perk. A boss is the node of its id: a
  member Node declares is one member of it, read through Boss as through Node, whichever of the two a rule's head
  derives it through (`s.crown(True)` over bosses gives the node its value; `a.dbl(...)` over nodes gives each boss
  its node's value).
- A case chain in a rule's head (`a.grade(where(c1).select(x1) | where(c2).select(x2) | d)`) gives, per assignment,
  the value of the first arm from the left whose conditions hold and whose value is present, else the default (a
  missing default, or none, gives no value).
- An aggregate with its own grouping and conditions (`max(e.val).per(a).where(a.edge(e), e.val < 3)`), as a head's
  value or compared in a body, reads per `a` the targets e its conditions keep: a count is 0 over none, the others
  are missing over none.
- A hop count (`b.hops(min(a.hops + 1))` over a relation, from seeds given 0) is evaluated in its semiring, as the
  distances are.
- Every answer is over the current facts: after any write, by any road, the derived members are as the rules say
  over the facts as they are now.
"""
import datetime
import math

from .world import (BOSS_PROPS, CITY_PROPS, CITY_RELS, DERIVED_RELS, GIFT_RELS, MULTI_PROPS, SLOT_PROPS, SLOT_RELS,
                    TRIP_RELS)

ALL_RELS = DERIVED_RELS + SLOT_RELS + MULTI_PROPS + GIFT_RELS + TRIP_RELS + CITY_RELS
CITY_VARS = ("k", "l", "q")

# The order in which derived members are evaluated: each reads only members before it or (positively, or through
# its semiring) its own stratum. A stratum is a tuple.
STRATA = [("reach",), ("odd", "even"), ("two",), ("oneway",), ("mix",), ("dbl",), ("tri",), ("fan",), ("score",),
          ("deep",), ("lone",), ("seen",), ("blind",), ("nseen",), ("big",), ("hub",), ("rich",), ("insum",), ("indeg",), ("hop",), ("pick",), ("vrel",), ("total",), ("dist",),
          ("prob",), ("wide",), ("near",), ("twin",), ("later",), ("gap",), ("nlater",), ("tag",), ("wk",), ("span",),
          ("sees",), ("first",), ("passes",),
          ("npass",), ("ride",), ("promote",), ("star",), ("crown",), ("lead",), ("ties",), ("crowd",), ("calm",), ("hops",),
          ("far",), ("busy",), ("topv",), ("grade",), ("roll",), ("wealth",), ("rtown",), ("mean",), ("above",)]
SEMIRING_AGG = {"dist": "min", "prob": "max", "wide": "max", "hops": "min"}


class Conflict(Exception):
    """A rule gave two values to one entity's property."""


def _cmp(op, x, y):
    if x is None or y is None:
        return None
    return {"==": x == y, "!=": x != y, "<": x < y, "<=": x <= y, ">": x > y, ">=": x >= y}[op]


def _arith(op, x, y):
    if op in ("coalesce", "dflt"):
        return y if x is None else x
    if x is None or y is None:
        return None
    if op == "+":
        return x + y
    if op == "-":
        return x - y
    if op == "*":
        return x * y
    if op == "least":
        return min(x, y)
    raise ValueError(op)


class Evaluator:
    """The derived members of `program` over `rows` (the world's current facts)."""

    def __init__(self, rows, program):
        self.rows = rows
        self.program = program
        self.nodes = {x["id"]: x for x in rows["Node"]}
        self.items = {x["iid"]: x for x in rows["Item"]}
        self.slots = {(x["room"], x["day"]): x for x in rows.get("Slot", [])}
        self.rels = {"edge": set(rows["edge"]), "likes": set(rows["likes"]), "follows": set(rows.get("follows", ())),
                     "books": set(rows.get("books", ())), "gives": set(rows.get("gives", ())),
                     "trip": {(a, b, d, w) for (a, b, d), w in rows.get("trip", {}).items()}}
        self.wedge = dict(rows["wedge"])
        self.cities = {x["code"]: x for x in rows.get("City", [])}
        self.bosses = {x["id"]: x for x in rows.get("Boss", [])}
        self.props = {}
        self.error = None
        try:
            self._run()
        except Conflict as exc:
            self.error = str(exc)

    # ---- terms and conditions ----------------------------------------------------------------------------------
    def term(self, t, env):
        kind = t[0]
        if kind == "lit":
            return t[1]
        if kind == "id":
            return env[t[1]]
        if kind == "val":
            return self.nodes[env[t[1]]]["val"]
        if kind == "qty":
            return self.items[env[t[1]]]["qty"]
        if kind in ("room", "day"):
            return env[t[1]][0 if kind == "room" else 1]
        if kind == "size":
            return self.slots[env[t[1]]]["size"]
        if kind == "code":
            return env[t[1]]
        if kind == "pop":
            return self.cities[env[t[1]]]["pop"]
        if kind == "perk":
            return self.bosses[env[t[1]]].get("perk")
        if kind == "w":
            return env["w"]
        if kind == "var":
            return env[t[1]]
        if kind == "p":
            return self.props.get(t[1], {}).get(env[t[2]])
        if kind == "abs":
            x = self.term(t[1], env)
            return None if x is None else abs(x)
        if kind in ("upper", "len", "dday", "dmonth", "left"):
            x = self.term(t[1], env)
            if x is None:
                return None
            return {"upper": lambda: x.upper(), "len": lambda: len(x), "dday": lambda: x.day,
                    "dmonth": lambda: x.month, "left": lambda: x[:t[2]]}[kind]()
        if kind == "ddiff":  # whole days from the first date to the second
            x, y = self.term(t[1], env), self.term(t[2], env)
            return None if x is None or y is None else (y - x).days
        if kind == "aggv":  # over x's targets e that pass the condition: a count (0 over none), or of their values
            _, fn, rel, x, flt = t
            targets = {b for a, b in self.rels.get(rel, set()) if a == env[x]
                       and (flt is None or self.cond(flt, dict(env, e=b)) is True)}
            if fn == "count":
                return len(targets)
            vals = [self.nodes[b]["val"] for b in targets if self.nodes[b]["val"] is not None]
            if fn == "sum":  # a sum over the distinct targets, each counted once
                return sum(vals) if vals else None
            if fn == "avg":
                return sum(vals) / len(vals) if vals else None
            return (min if fn == "min" else max)(vals) if vals else None
        return _arith(kind, self.term(t[1], env), self.term(t[2], env))

    def cond(self, c, env):
        """True, False or None (unknown) for a filter that binds nothing."""
        kind = c[0]
        if kind == "cmp":
            return _cmp(c[1], self.term(c[2], env), self.term(c[3], env))
        if kind == "not_cmp":
            v = _cmp(c[1], self.term(c[2], env), self.term(c[3], env))
            if c[1] == "==" and self.term(c[2], env) is None:
                return True
            return None if v is None else not v
        if kind == "not_atom":
            return (env[c[2]], env[c[3]]) not in self.rels[c[1]]
        if kind == "not_gatom":
            return (env[c[2]], env[c[3]], env[c[4]]) not in self.rels[c[1]]
        if kind == "not_matom":
            v = self.term(c[3], env)
            return None if v is None else (env[c[2]], v) not in self.rels[c[1]]
        if kind == "exist":  # whether (or not) any of x's targets passes the condition
            _, neg, rel, x, flt = c
            n = self.term(("aggv", "count", rel, x, flt), env)
            return (n == 0) if neg else (n > 0)
        if kind == "agg_cnt":
            x = env[c[2]]
            n = sum(1 for (s, _t) in self.rels[c[1]] if s == x)
            return _cmp(c[3], n, c[4])
        if kind == "agg_sum_items":
            x = env[c[1]]
            vals = [it["qty"] for it in self.items.values() if it["owner"] == x and it["qty"] is not None]
            return _cmp(c[2], sum(vals) if vals else None, c[3])
        raise ValueError(c)

    def assignments(self, body, head_vars):
        """Every assignment (a dict) of the body's variables that satisfies the body."""
        envs = [{}]
        filters = []
        for c in body:
            kind = c[0]
            if kind in ("atom", "pick"):
                rel, x, y = (c[1], c[2], c[3]) if kind == "atom" else ("pick", c[1], c[2])
                by_src, pairs = self._index(rel)
                envs = [dict(e, **{x: s, y: t}) for e in envs
                        for (s, t) in (by_src.get(e[x], ()) if x in e else pairs)
                        if e.get(y, t) == t and (x != y or s == t)]
            elif kind == "gatom":
                _, rel, x, i, y = c
                envs = [dict(e, **{x: s, i: k, y: t}) for e in envs for (s, k, t) in sorted(self.rels[rel])
                        if e.get(x, s) == s and e.get(i, k) == k and e.get(y, t) == t and (x != y or s == t)]
            elif kind == "tatom":
                _, rel, x, y, d, u = c
                out = []
                for e in envs:
                    for (s, t, day, w) in sorted(self.rels[rel], key=repr):
                        if e.get(x, s) != s or e.get(y, t) != t or (x == y and s != t):
                            continue
                        if isinstance(d, tuple):  # a day given as a value is compared
                            if _cmp("==", day, self.term(d, e)) is not True:
                                continue
                        elif d in e and _cmp("==", e[d], day) is not True:
                            continue
                        if u in e and _cmp("==", e[u], w) is not True:
                            continue
                        out.append(dict(e, **{x: s, y: t, u: w}, **({} if isinstance(d, tuple) else {d: day})))
                envs = out
            elif kind == "watom":
                _, x, y = c
                envs = [dict(e, **{x: s, y: t, "w": w}) for e in envs for (s, t), w in sorted(self.wedge.items())
                        if e.get(x, s) == s and e.get(y, t) == t and (x != y or s == t)]
            elif kind == "lives":  # the city a node lives in
                _, x, k = c
                envs = [dict(e, **{x: n["id"], k: n.get("home")}) for e in envs for n in self.nodes.values()
                        if n.get("home") is not None and e.get(x, n["id"]) == n["id"]
                        and e.get(k, n["home"]) == n["home"]]
            elif kind == "owner":
                _, i, x = c
                envs = [dict(e, **{i: it["iid"], x: it["owner"]}) for e in envs for it in self.items.values()
                        if it["owner"] is not None and e.get(x, it["owner"]) == it["owner"]]
            else:
                filters.append(c)
        for v in sorted(self._vars(body) | set(head_vars)):
            domain = self.items if v.startswith("i") else self.slots if v in "xyz" else \
                self.cities if v in CITY_VARS else self.bosses if v == "s" else self.nodes
            envs = [dict(e, **{v: k}) for e in envs for k in (domain if v not in e else [e[v]])]
        # a variable over bosses holds bosses only, whichever atom bound it
        return [e for e in envs if ("s" not in e or e["s"] in self.bosses)
                and all(self.cond(f, e) is True for f in filters)]

    def _index(self, rel):
        pairs = sorted(self.rels[rel])
        by_src = {}
        for s, t in pairs:
            by_src.setdefault(s, []).append((s, t))
        return by_src, pairs

    @staticmethod
    def _vars(body):
        out = set()

        def walk(x):
            if isinstance(x, tuple):
                if x and x[0] in ("id", "val", "qty", "room", "day", "size", "code", "pop", "perk") and \
                        isinstance(x[1], str):
                    out.add(x[1])
                elif x and x[0] == "p":
                    out.add(x[2])
                elif x and x[0] == "aggv":  # its own variable e is its own
                    out.add(x[3])
                    return
                for y in x[1:]:
                    walk(y)

        for c in body:
            if c[0] in ("not_atom",):
                out.update(c[2:4])
            elif c[0] == "not_gatom":
                out.update(c[2:5])
            elif c[0] == "agg_cnt":
                out.add(c[2])
            elif c[0] == "exist":
                out.add(c[3])
            elif c[0] == "not_matom":
                out.add(c[2])
                walk(c[3])
            elif c[0] == "agg_sum_items":
                out.add(c[1])
            else:
                walk(c)
        return out

    # ---- strata ------------------------------------------------------------------------------------------------
    def _run(self):
        rules = self.program["rules"]
        for stratum in STRATA:
            if stratum == ("pick",) and "pick" in self.program:  # the rows of the concept defined by a select
                rel, flt = self.program["pick"]
                self.rels["pick"] = {(a, b) for a, b in self.rels.get(rel, set())
                                     if flt is None or self.cond(flt, {"a": a, "b": b}) is True}
                continue
            mine = [r for r in rules if r["head"][1] in stratum]
            if not mine:
                continue
            if stratum == ("promote",):  # nodes made bosses by a rule
                for r in mine:
                    for e in self.assignments(r["body"], [r["head"][2]]):
                        self.bosses.setdefault(e[r["head"][2]], {"id": e[r["head"][2]], "perk": None})
                continue
            if stratum == ("twin",):
                self.twins = self._twins(mine)
                continue
            for name in stratum:
                if name in ALL_RELS:
                    self.rels[name] = set()
                else:
                    self.props[name] = {}
            for _ in range(10000):
                new_rels, new_props = self._round(mine, stratum)
                same = all(new_rels.get(n, self.rels.get(n)) == self.rels.get(n) for n in stratum) and \
                    all(new_props.get(n, self.props.get(n)) == self.props.get(n) for n in stratum)
                self.rels.update(new_rels)
                self.props.update(new_props)
                if same:
                    break

    def _round(self, rules, stratum):
        new_rels = {n: set() for n in stratum if n in ALL_RELS}
        contrib = {n: {} for n in stratum if n not in new_rels}
        agg_of = {}
        for r in rules:
            head = r["head"]
            kind, name = head[0], head[1]
            if kind == "fact":
                if head[2] in self.nodes and head[3] in self.nodes:
                    new_rels[name].add((head[2], head[3]))
                continue
            if kind == "gfact":
                if head[2] in self.nodes and head[3] in self.items and head[4] in self.nodes:
                    new_rels[name].add(head[2:5])
                continue
            hv = [head[2], head[3]] if kind in ("rel", "trel") else [head[2], head[3], head[4]] if kind == "grel" \
                else [head[2]]
            envs = self.assignments(r["body"], hv)
            if kind == "grel":
                new_rels[name].update((e[head[2]], e[head[3]], e[head[4]]) for e in envs)
            elif kind == "trel":
                new_rels[name].update((e[head[2]], e[head[3]], d, w) for e in envs
                                      for d, w in [(self.term(head[4], e), self.term(head[5], e))]
                                      if d is not None and w is not None)
            elif kind == "rel":
                new_rels[name].update((e[head[2]], e[head[3]]) for e in envs)
            elif kind == "mprop":  # a missing value adds no value
                new_rels[name].update((e[head[2]], v) for e in envs for v in [self.term(head[3], e)] if v is not None)
            elif kind == "prop":
                for e in envs:
                    contrib[name].setdefault(e[head[2]], []).append(self.term(head[3], e))
            elif kind == "cprop":  # the first arm whose condition holds and whose value is present, else the default
                for e in envs:
                    v = next((x for c, t in head[3] if self.cond(c, e) is True
                              for x in [self.term(t, e)] if x is not None), None)
                    if v is None and head[4] is not None:
                        v = self.term(head[4], e)
                    contrib[name].setdefault(e[head[2]], []).append(v)
            elif kind == "aggprop":
                fn = head[3]
                agg_of[name] = fn
                groups = {}
                seen = set()
                for e in envs:
                    key = tuple(sorted(e.items()))
                    if key in seen:
                        continue
                    seen.add(key)
                    # count(x) counts the distinct entities (or values) x per group, as in a query
                    groups.setdefault(e[head[2]], []).append(e[head[4][1]] if fn == "count" else self.term(head[4], e))
                for k, vals in groups.items():
                    contrib[name].setdefault(k, []).extend(vals if fn != "count" else [len(set(vals))])
        new_props = {}
        for name, per in contrib.items():
            out = {}
            fn = SEMIRING_AGG.get(name) or agg_of.get(name)
            for k, vals in per.items():
                present = [v for v in vals if v is not None]
                if fn in ("min", "max", "sum", "count", "avg"):
                    if not present:
                        out[k] = None
                    elif fn == "avg":
                        out[k] = sum(present) / len(present)
                    elif fn == "min":
                        out[k] = min(present)
                    elif fn == "max":
                        out[k] = max(present)
                    else:
                        out[k] = sum(present)
                else:
                    distinct = set(vals)
                    if len(distinct) > 1:
                        raise Conflict(f"more than one value of {'Slot' if name in SLOT_PROPS else 'Node'}.{name}")
                    out[k] = vals[0]
            new_props[name] = {k: v for k, v in out.items() if v is not None}
        return new_rels, new_props

    def _twins(self, rules):
        out = set()
        for r in rules:
            for e in self.assignments(r["body"], [r["head"][2]]):
                out.add((e[r["head"][2]] + 100, e[r["head"][2]]))
        return out

    # ---- answers -----------------------------------------------------------------------------------------------
    def answer(self, member):
        """The rows a read of `member` gives: pairs for a relation, (id, value) per node for a property, (tid,
        origin) per twin, (nid,) per row of the view."""
        if member in DERIVED_RELS + MULTI_PROPS + GIFT_RELS + TRIP_RELS:
            return sorted(self.rels.get(member, set()), key=repr)
        if member in SLOT_RELS:  # a slot is read as its room and day
            return sorted(sum(((p,) if isinstance(p, int) else p for p in pair), ())
                          for pair in self.rels.get(member, set()))
        if member in SLOT_PROPS:
            vals = self.props.get(member, {})
            return sorted(k + (vals.get(k),) for k in self.slots)
        if member in CITY_RELS:
            return sorted(self.rels.get(member, set()))
        if member in CITY_PROPS:
            vals = self.props.get(member, {})
            return sorted(((k, vals.get(k)) for k in self.cities), key=repr)
        if member in BOSS_PROPS:
            vals = self.props.get(member, {})
            return sorted((k, vals.get(k)) for k in self.bosses)
        if member == "promote":
            return sorted((k,) for k in self.bosses)
        read = self.program.get("reads", {}).get(member)
        if read is not None:
            return self._read(read)
        if member == "twin":
            return sorted(getattr(self, "twins", set()))
        if member == "view":
            return sorted((k,) for k in self.nodes if self.cond(self.program["view"], {"a": k}) is True)
        vals = self.props.get(member, {})
        return sorted((k, vals.get(k)) for k in self.nodes)

    def _read(self, read):
        kind = read[0]
        if kind == "chain":
            _, rel, flt = read
            return sorted((a, b) for a, b in self.rels.get(rel, set())
                          if flt is None or self.cond(flt, {"a": a, "b": b}) is True)
        if kind == "report":
            _, prop, k = read
            groups = {}
            for n, v in self.props.get(prop, {}).items():
                val = self.nodes[n]["val"]
                if v is not None and v > k and val is not None and val >= -2:
                    groups.setdefault(val, []).append(v)
            return sorted((val, len(vs), sum(vs)) for val, vs in groups.items())
        if kind == "sub":  # a member of nodes read through the bosses: each boss has its node's value
            vals = self.props.get(read[1], {})
            return sorted((k, vals.get(k)) for k in self.bosses)
        _, rel, fn = read
        groups = {}
        for a, b in self.rels.get(rel, set()):
            groups.setdefault(a, []).append(b)
        if fn == "count":
            return sorted((a, len(bs)) for a, bs in groups.items())
        out = []
        for a, bs in groups.items():
            vals = [self.nodes[b]["val"] for b in bs if self.nodes[b]["val"] is not None]
            out.append((a, sum(vals) if vals else None))
        return sorted(out, key=repr)

    def violations(self):
        """[(name, number of entities breaking it)] per requirement, in declaration order."""
        out = []
        for name, cond in self.program.get("requires", []):
            n = 0
            for k in self.nodes:
                neg = ("not_cmp",) + cond[1:] if cond[0] == "cmp" else None
                if self.cond(neg, {"a": k}) is True:
                    n += 1
            out.append((name, n))
        return out


def normal(v):
    """One comparable form per value: missing, Boolean, number (to nine significant digits) or text."""
    try:
        import pandas as pd
        if v is None or v is pd.NA or v is pd.NaT:
            return None
    except ImportError:
        if v is None:
            return None
    if isinstance(v, float) and math.isnan(v):
        return None
    if type(v).__name__ == "datetime64":
        v = pd.Timestamp(v)
    if isinstance(v, datetime.datetime):  # a date read back as a timestamp
        v = v.date()
    if isinstance(v, datetime.date):
        return ("d", v.isoformat())
    if hasattr(v, "item") and not isinstance(v, (str, bytes)):
        v = v.item()
    if isinstance(v, bool):
        return ("b", v)
    if isinstance(v, (int, float)):
        if isinstance(v, float) and math.isinf(v):
            return ("n", v)
        return ("n", float(f"{float(v):.9g}"))
    return ("s", str(v))
