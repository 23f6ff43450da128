"""A reference evaluator for query terms, in plain Python over the world's rows (no SQL).

It reads a query as a user of the language does:
- Every variable (a concept, or a reference made with `ref()`) ranges over the entities of its concept. The answer
  of a query without aggregates is the bag of projected rows, one per assignment of its variables that satisfies
  every filter. A variable that appears only in the filters still counts: each of its assignments is a row.
- Navigation through a single-valued link (`o.buyer.name`) goes through an implicit variable of the target concept,
  bound by the link: an assignment whose link is missing has no such variable, so the row drops out, wherever the
  navigation stands (filter or projection). A multi-valued member read as a value (`p.tag`) gives one row per value
  and none when there is none; so does a navigation through a many-valued link (`p.friend.name`, one row per
  friend), which is an implicit variable of the target concept like any other, bound by each link.
- A parameter is the value bound to it when the query runs, as if written in its place.
- A single-valued link read as a value (`p.dept`, shown, tested for presence or compared with another link) is the
  key it stores, whether or not an entity of its target has that key: two people whose links name the same missing
  department are in the same department. Only a navigation through the link (`p.dept.title`) needs the entity.
- A missing value read from a plain property is a missing (NULL) value: comparisons with it are unknown, arithmetic
  and string functions over it give missing, and the projected cell is missing. Filters keep the rows that are
  true; `&` and `|` follow three-valued logic. A bare non-Boolean property as a filter means "is present", a bare
  Boolean property means its value. `not_(a == b)` is `a != b or a is missing` (only the left operand counts);
  every other `not_(c)` is three-valued NOT, so it is unknown when `c` is. A navigation that stands only inside a
  negation belongs to the negation: with the link missing, nothing can hold, so the negation holds. In a
  projection `a | b` is the first present value.
- A test that reads a navigation inside `not_(...)`, or as one side of `|`, asks about the entity the navigation
  reaches: the side holds when a target of the link passes the test, the negation when none does. So a missing
  link, and a comparison that is unknown for the target, make the side false and the negation true, even where
  the same navigation is read elsewhere in the query. (The Parts say where an implicit variable lives only for
  aggregates; this reading, "is there such a target", is the one the language gives exists/not_exists, and it is
  the one the library documents for navigations under a negation. Without a navigation, negation stays
  three-valued.)
- Aggregates ignore missing values; `count()` counts assignments, `count(V)` the entities V matches (each once,
  however many rows of a join it stands in). An aggregate over variables of its own (not used
  by the rest of the query) is a correlated sub-question: its own `where(...)` ties those variables to the outer
  row, and its `per(X)` names the outer variable it is asked for. When that sub-question has no rows a count is 0
  and the other aggregates are missing. An aggregate over the query's own variables is computed over the query's
  filtered rows (the rows the navigations of the query leave), per the values of its `per(...)` keys (missing keys
  form one group), or over all of them without `per`; a navigation only the aggregate reads belongs to the
  aggregate. A query that projects an aggregate answers one row per distinct combination of projected values and
  per(...) keys of its aggregates (an aggregate per(X) gives one row per X). Over no rows at all, an ungrouped count is 0 and the other aggregates are
  missing. count(distinct(x)) counts the distinct present values (its argument is a distinct node, so it is never
  "the same expression" as a grouping key).
- A filter that compares a row with an aggregate over the query's own variables (not a sub-question of its own)
  compares it with the aggregate over the rows the query's other filters let through, or, with per(...), over
  those that share the row's values of the keys: the filter keeps or drops each row, it does not fold the rows
  into groups (the rows are still the assignments of the query's variables).
- count() without an argument counts the query's rows, the assignments of its variables; a variable that only a
  negation tests is still one of them when nothing else is (the negation keeps or drops each assignment).
- `x == <query>` holds when some row of the query's one column equals x; `not_(x == <query>)` is a negated
  equality, true also where x is missing.
- `exists(L).where(...)` is true when the correlated sub-question has a row; `not_exists` when it has none.
- `distinct(...)` and `union(...)` give sets; `concat(...)` a bag.
- Ordering puts a missing sort value after every value in an ascending key and before every value in a
  descending one. `top(k, key)` and `limit(k, key)` sort descending by a bare key, `limit(k)` without a key keeps
  any k rows, `bottom` reverses every key, `order_by` sorts ascending by a bare key. rank() numbers rows over the
  query's rows (ties share the lowest rank, the next rank skips); dense_rank() gives ties one rank and the next
  rank follows on.
- A standard function computes what the companion extension maps it to, and over a missing value it is missing,
  except concat, which joins what is there (a missing side is empty text). Text positions count from 1, a cut
  past the end keeps what is there; round() takes a half away from zero; modulo keeps the dividend's sign; a cast
  of a float to an integer rounds to the nearest (a half to the even one); a date plus days(n) is n days later.
- `/` is true division (an integer halved is a float). least/greatest pass a missing value over (missing when all
  are); like/ilike match % and _ (ilike without regard to case); floor/ceil keep their argument's kind; a date
  plus months(n) keeps its day or falls back to the month's last day; date_trunc cuts to the first of the month or
  year; date_diff('month' | 'year', a, b) counts the boundaries crossed; median is the middle value or the mean of
  the two middle ones; string_join joins the present values with a comma, in no order the language fixes.
- A window aggregate (`sum_over(x).per(k)`) is the aggregate over the query's filtered rows sharing the row's keys,
  repeated on each row; an ordered window (lag, lead, cumsum_asc, cummax_asc, row_number, first/last/nth_value)
  reads the row's partition in the order of a key no two rows share; the running ones pass missing values over.
- Aggregates of the query's own rows without per(...), beside values that are not aggregates (and no aggregate of
  the projection with keys of its own), are taken per group of those values: `select(P.name, count(P))` counts
  the people of each name; `distinct(a, b)` beside an aggregate groups the same way. A rollup of keys k1..kn gives
  the groups of every prefix (the keys past it missing) and a grand total; grouping()/grouping_id() tell, one bit
  per key named (the first the highest), which keys a row rolls up over.
- A many-valued member shown beside aggregates per an entity (a person's tags beside the count of their friends
  per person) does not repeat the aggregate's rows: each aggregate reads the entity's own values once.
- A set operation of queries as a filter is the query once per member, that member's conditions in its place,
  combined by the set operation; intersect and except give the distinct rows of the first member that every later
  member has (none has). An aggregate of another query's one column reads every row of that query. A pivot is
  the index values beside, per pivot value, the aggregate over the rows whose pivot column holds it.
- A column's kind follows from what it is, not from its rows: counts and ranks are integers, an average a float,
  sum/min/max the kind of their argument, arithmetic a float when a side is one and else an exact decimal when a
  side is one; the SQL text answers with those kinds exactly and a missing value as NULL (never NaN).
"""
import datetime
import decimal
import fractions
import itertools
import math

from .world import LINKS, MULTI_LINKS, VALUE_MEMBERS, VALUE_VARIABLES
from .world2 import VALUE_MEMBERS as WORLD2_MEMBERS

_LINK_TARGET = {m: t for (_, m), t in LINKS.items()}
_MULTI_TARGET = {m: t for (_, m), t in MULTI_LINKS.items()}


def ident(e):
    """What tells an entity apart: its `_key` where it has one, else its first member (its key)."""
    return e["_key"] if "_key" in e else next(iter(e.values()))


class Drop(Exception):
    """The assignment has no row (a navigation or a multi-valued member without a value)."""


def _entities(rows, concept):
    return rows[concept]


class Evaluator:
    # The world's shape: the target of each single-valued and many-valued link, and the value variables.
    LINK_TARGET = _LINK_TARGET
    MULTI_TARGET = _MULTI_TARGET
    VALUE_VARIABLES = VALUE_VARIABLES
    CONCEPTS = ("Person", "Dept", "Ord")

    def __init__(self, rows):
        self.rows = rows
        self.by_key = {c: {ident(e): e for e in rows[c]} for c in self.CONCEPTS}
        self.tags = {}
        for pid, t in sorted(rows.get("tag", ())):
            self.tags.setdefault(pid, []).append(t)

    # ---- walking terms -----------------------------------------------------------------------------------------
    @staticmethod
    def outer_paths(terms):
        """The navigations and multi-valued reads in `terms` outside aggregates, shallow ones first."""
        found = []

        def walk(t):
            if not isinstance(t, tuple) or not t:
                return
            if t[0] in ("agg", "exists", "not", "or", "case"):
                return
            if t[0] == "nav" or t[0] == "tag":
                walk(t[1])
                if t not in found:
                    found.append(t)
                return
            for x in (t[1:] if isinstance(t[0], str) else t):
                if isinstance(x, tuple):
                    walk(x)
                elif isinstance(x, list):
                    for y in x:
                        walk(y)
        for t in terms:
            walk(t)
        return found

    def resolve_paths(self, b, paths):
        """Extend assignment `b` with each navigation (one value) and multi-valued read (many); [] when it drops."""
        out = [dict(b)]
        for p in paths:
            nxt = []
            for cur in out:
                if p[0] == "nav" and p[2] in self.MULTI_TARGET:
                    # A many-valued link: one row per entity it reaches, none when it reaches none.
                    src = self.path(p[1], cur)
                    target = self.by_key[self.MULTI_TARGET[p[2]]]
                    for a, b2 in sorted(self.rows[p[2]]):
                        if a == ident(src) and b2 in target:
                            # (a link that names no entity reaches nothing)
                            c2 = dict(cur)
                            c2[p] = target[b2]
                            nxt.append(c2)
                    continue
                if p[0] == "nav":
                    src = self.path(p[1], cur)
                    target = src.get(p[2]) if src is not None else None
                    if target is None:
                        continue
                    c = self.LINK_TARGET[p[2]]
                    ent = self.by_key[c].get(target)
                    if ent is None:
                        continue
                    cur = dict(cur)
                    cur[p] = ent
                    nxt.append(cur)
                else:  # tag
                    src = self.path(p[1], cur)
                    for t in self.tags.get(src["pid"], []):
                        c2 = dict(cur)
                        c2[p] = t
                        nxt.append(c2)
            out = nxt
        return out

    def sub_rows(self, var):
        """The rows of an embedded query, a variable ranges over them: the union of one query is its set of rows."""
        return [{"_row": r} for r in _dedup(self.query(var["sub"])[0])]

    def path(self, p, b):
        if p[0] == "v":
            return b[p[1]]
        return b[p]

    def assignments(self, variables, base=None):
        names = list(variables)
        pools = [self.sub_rows(variables[n]) if isinstance(variables[n], dict) else self.value_pool(variables[n])
                 if variables[n] in self.VALUE_VARIABLES else self.rows[variables[n]] for n in names]
        for combo in itertools.product(*pools):
            b = dict(base or {})
            b.update(zip(names, combo))
            yield b

    def value_pool(self, kind):
        """The values a value variable can take where a relationship binds it: those its rows hold (a variable only
        a relationship's row binds never holds another)."""
        if kind == "Stars":
            return [{"_key": s} for s in sorted({r[2] for r in self.rows.get("review", ())}, key=repr)]
        # A value variable an equality binds to a member: every value of that kind the world holds (the equality
        # keeps the one the member has).
        members = [m for ms in VALUE_MEMBERS.values() for m, kd in ms.items() if kd == VALUE_VARIABLES[kind]]
        found = {e[m] for es in (self.rows["Person"], self.rows["Dept"], self.rows["Ord"]) for e in es for m in members
                 if e.get(m) is not None}
        if VALUE_VARIABLES[kind] == "str":
            found |= {t for _, t in self.rows["tag"]}
        return [{"_key": v} for v in sorted(found, key=repr)]

    # ---- values and conditions ---------------------------------------------------------------------------------
    def value(self, t, b, ctx):
        k = t[0]
        if k == "const":
            return t[1]
        if k == "param":
            return t[2]
        if k == "prop":
            return self.path(t[1], b)[t[2]]
        if k == "tag":
            return b[t]
        if k in ("v", "vv"):
            return ident(b[t[1]])
        if k == "ent":
            return ident(self.path(t[1], b))
        if k == "arith":
            x, y = self.value(t[2], b, ctx), self.value(t[3], b, ctx)
            if x is None or y is None:
                return None
            if t[1] == "/":
                # True division, as the language's `/` reads; by zero as floats divide: an infinity of the
                # dividend's sign, and 0 / 0 not a number.
                if y == 0:
                    return math.nan if x == 0 else math.copysign(math.inf, float(x))
                return float(x) / float(y)
            if isinstance(x, float) or isinstance(y, float):
                x, y = float(x), float(y)  # a float beside an exact decimal makes the value a float
            return {"+": x + y, "-": x - y, "*": x * y}[t[1]]
        if k == "fn":
            # A function of the standard library over a missing value gives a missing value, except concat: it
            # joins what is there (a missing side is empty text). The further arguments (t[3:]) are constants or
            # values.
            args = [self.value(t[2], b, ctx)] + [self.value(a, b, ctx) if _is_term(a) else a for a in t[3:]]
            if t[1] == "concat":
                return "".join(a for a in args if a is not None)
            if t[1] == "coalesce":
                # The first value present (a float beside an integer makes both floats).
                present = [a for a in args if a is not None]
                if not present:
                    return None
                return float(present[0]) if any(isinstance(a, float) for a in args) else present[0]
            if t[1] in ("levenshtein",) and any(a is None for a in args):
                return None
            if t[1] in ("least", "greatest"):
                # The smallest (largest) of the values present, missing when none is.
                present = [a for a in args if a is not None]
                if not present:
                    return None
                present = [float(a) for a in present] if any(isinstance(a, float) for a in present) else present
                return (min if t[1] == "least" else max)(present)
            if args[0] is None:
                return None
            return FNS[t[1]](*args)
        if k == "coalesce":
            x = self.value(t[1], b, ctx)
            return x if x is not None else self.value(t[2], b, ctx)
        if k == "agg":
            return self.aggregate(t, b, ctx)
        if k == "aggq":
            # An aggregate of a query's one column reads every row of that query (a set operation of one member
            # applies no operator: its rows are the member's).
            vals = [r[0] for r in self.query(t[2])[0] if r[0] is not None]
            if not vals:
                return None
            if t[1] == "sum":
                return math.fsum(vals) if any(isinstance(v, float) for v in vals) else sum(vals)
            if t[1] == "avg":
                return math.fsum(float(v) for v in vals) / len(vals)
            return (min if t[1] == "min" else max)(vals)
        if k == "rank":
            return ctx["ranks"][id(t)][ctx["row_index"]]
        if k == "window":
            return self.window(t, b, ctx)
        if k == "wseq":
            return self.window_seq(t, b, ctx)
        if k == "subcol":
            return b[t[1]]["_row"][t[2]]
        if k == "case":
            # A case chain: the value of the first arm whose conditions all hold and whose value is present, else
            # the default (missing when there is none).
            # A navigation an arm reads belongs to the arm, as an aggregate's does: where its link is missing the
            # arm does not hold, and the row takes a later arm.
            for conds, v in t[1]:
                local = [p for p in self.outer_paths(list(conds) + [v]) if p not in b]
                for e in self.resolve_paths(b, local):
                    if all(self.cond(c, e, ctx) is True for c in conds):
                        x = self.value(v, e, ctx)
                        if x is not None:
                            return x
            return None if t[2] is None else self.value(t[2], b, ctx)
        raise ValueError(f"unknown value term {k}")

    def cond(self, t, b, ctx):
        """True, False or None (unknown)."""
        k = t[0]
        if k == "cmp":
            x, y = self.value(t[2], b, ctx), self.value(t[3], b, ctx)
            if x is None or y is None:
                return None
            x, y = _comparable(x, y)
            return {"=": x == y, "!=": x != y, "<": x < y, "<=": x <= y, ">": x > y, ">=": x >= y}[t[1]]
        if k == "in":
            x = self.value(t[1], b, ctx)
            return None if x is None else x in t[2]
        if k == "notin":
            x = self.value(t[1], b, ctx)
            return None if x is None else x not in t[2]
        if k == "inq":
            # `x == <query>`: x is among the values the query's one column gives (a missing x matches nothing).
            x = self.value(t[1], b, ctx)
            if x is None:
                return None
            values = {normal(r[0]) for r in self.query(t[2])[0] if r[0] is not None}
            return normal(x) in values
        if k == "strtest":
            x = self.value(t[2], b, ctx)
            if x is None:
                return None
            if t[1] in ("like", "ilike"):
                return _like(x, t[3], t[1] == "ilike")
            return {"startswith": x.startswith, "endswith": x.endswith, "contains": x.__contains__}[t[1]](t[3])
        if k == "and":
            x, y = self.cond(t[1], b, ctx), self.cond(t[2], b, ctx)
            if x is False or y is False:
                return False
            return None if x is None or y is None else True
        if k == "or":
            x, y = self.scoped(t[1], b, ctx), self.scoped(t[2], b, ctx)
            if x is True or y is True:
                return True
            return None if x is None or y is None else False
        if k == "not":
            inner = t[1]
            # A navigation that stands only inside the negation belongs to it: the negation says that no target
            # of the link makes the condition true (so a missing link, or an unknown comparison, satisfies it).
            local = self.outer_paths([inner])
            if local:
                return not any(self.cond(inner, e, ctx) is True for e in self.resolve_paths(_without(b, local), local))
            if inner[0] == "inq":
                # `not_(x == <query>)` is a negated equality: it holds where x is missing, and where no row of
                # the query gives x.
                x = self.value(inner[1], b, ctx)
                return True if x is None else not self.cond(inner, b, ctx)
            if inner[0] == "cmp" and inner[1] == "=":
                # A negated equality also holds when its left operand is missing (not when only the right one is).
                x, y = self.value(inner[2], b, ctx), self.value(inner[3], b, ctx)
                if x is None:
                    return True
                return None if y is None else x != y
            # Any other negation is three-valued: the negation of unknown is unknown.
            x = self.cond(inner, b, ctx)
            return None if x is None else not x
        if k == "notsql":
            x = self.cond(t[1], b, ctx)
            return None if x is None else not x
        if k == "present":
            return self.value(t[1], b, ctx) is not None
        if k == "bool":
            return self.value(t[1], b, ctx)
        if k == "friend":
            return (self.path(t[1], b)["pid"], self.path(t[2], b)["pid"]) in self.rows["friend"]
        if k == "review":
            # The person reviewed the order with these stars (missing stars are a value of the row like any other).
            return (self.path(t[1], b)["pid"], self.path(t[2], b)["oid"], self.path(t[3], b)["_key"]) in \
                self.rows.get("review", ())
        if k == "exists":
            negate, local, where = t[1], t[2], t[3]
            n = len(self.local_rows(local, where, b, ctx))
            return (n == 0) if negate else (n != 0)
        raise ValueError(f"unknown condition term {k}")

    def scoped(self, t, b, ctx):
        """A disjunct: navigations that stand only inside it belong to it, and a missing link makes it false."""
        local = self.outer_paths([t])
        if local:
            return any(self.cond(t, e, ctx) is True for e in self.resolve_paths(_without(b, local), local))
        return self.cond(t, b, ctx)

    # ---- aggregates --------------------------------------------------------------------------------------------
    def local_rows(self, local, where, b, ctx):
        """Assignments of the aggregate's own variables, joined to the outer assignment `b`, meeting `where`."""
        paths = self.outer_paths(list(where))
        out = []
        for a in self.assignments(local, b):
            for full in self.resolve_paths(a, paths):
                if all(self.cond(w, full, ctx) is True for w in where):
                    out.append(full)
        return out

    def aggregate(self, t, b, ctx):
        _, func, arg, per, where, local = t
        if local:
            rows = self.local_rows(local, where, b, ctx)
            if arg is not None:
                rows = [r2 for r in rows for r2 in self.resolve_paths(r, self.outer_paths([arg]))]
            if not rows:
                return 0 if func in ("count", "count_distinct", "approx_count_distinct") else \
                    0.0 if func == "entropy" else None
        else:
            key = [self.value(p, b, ctx) for p in per]
            rows = [d for d in ctx["domain"] if [self.value(p, d, ctx) for p in per] == key]
            # A many-valued member shown beside the aggregate (a person's tags beside the count of their friends
            # per person) is not the aggregate's: its values do not repeat the aggregate's rows.
            rows = _without_shown_many(rows, self.outer_paths(list(where) + ([arg] if arg else []) + list(per)),
                                       ctx.get("shown_only", ()))
            # Navigations that only the aggregate reads belong to it: a row whose link is missing is not counted.
            inner = [p for p in self.outer_paths(list(where) + ([arg] if arg else [])) if not rows or p not in rows[0]]
            rows = [d2 for d in rows for d2 in self.resolve_paths(d, inner)]
            rows = [d for d in rows if all(self.cond(w, d, ctx) is True for w in where)]
            if arg is not None and arg[0] == "agg" and arg[3] and not arg[5]:
                # An aggregate of a per-group aggregate reads each group's value once.
                groups = {}
                for d in rows:
                    groups.setdefault(tuple(_entity_key(self.value(p, d, ctx)) for p in arg[3]), d)
                rows = list(groups.values())
        if func in ("count_distinct", "approx_count_distinct"):
            # (the estimate is exact over as few values as a world holds)
            return len({normal(self.value(arg, r, ctx)) for r in rows} - {None})
        if func == "entropy":
            # -sum(p log2 p) over the shares of the distinct values present; 0 over none.
            seen = {}
            for r in rows:
                v = normal(self.value(arg, r, ctx))
                if v is not None:
                    seen[v] = seen.get(v, 0) + 1
            n = sum(seen.values())
            return -math.fsum(c / n * math.log2(c / n) for c in seen.values()) + 0.0 if n else 0.0
        if func == "count":
            if arg is None:
                return len(rows)
            if arg[0] == "v":
                # count(V) counts the entities V matches, each once however many rows it stands in.
                return len({repr(self.value(arg, r, ctx)) for r in rows})
            return sum(1 for r in rows if self.value(arg, r, ctx) is not None)
        vals = [self.value(arg, r, ctx) for r in rows]
        vals = [v for v in vals if v is not None]
        if not vals:
            return None
        if func == "sum":
            return math.fsum(vals) if any(isinstance(v, float) for v in vals) else sum(vals)
        if func == "min":
            return min(vals)
        if func == "max":
            return max(vals)
        if func == "avg":
            return math.fsum(vals) / len(vals)
        if func in ("var_pop", "var_samp", "stddev_pop", "stddev_samp"):
            # The spread about the mean: over n values (pop), or n - 1 (samp, missing for one value).
            # Exactly, so that a value on the edge of the tenth digit rounds as the exact value does.
            vals = [fractions.Fraction(float(v)) for v in vals]
            n = len(vals)
            if func.endswith("samp") and n < 2:
                return None
            mean = sum(vals) / n
            var = sum((v - mean) ** 2 for v in vals) / (n if func.endswith("pop") else n - 1)
            return math.sqrt(var) if func.startswith("stddev") else float(var)
        if func == "string_join":
            # The present values joined by a comma, in no order the language fixes.
            return ",".join(str(v) for v in vals)
        if func == "product":
            out = 1.0
            for v in vals:
                out *= float(v)
            return out
        if func == "median":
            # The middle value, or the mean of the two middle values (a float).
            vals = sorted(float(v) for v in vals)
            n = len(vals)
            return vals[n // 2] if n % 2 else (vals[n // 2 - 1] + vals[n // 2]) / 2
        raise ValueError(func)

    def window_seq(self, t, b, ctx):
        """A window over the row's partition in the order of a key no two rows share: the value `offset` rows before
        (lag) or after (lead) or the default past the edge; the running sum, largest or smallest value up to the row
        (missing values passed over); the row's number; the first, last or n-th value of the partition."""
        _, func, arg, key, direction, per, extra = t
        mine = [normal(self.value(p, b, ctx)) for p in per]
        rows = [d for d in ctx["domain"] if [normal(self.value(p, d, ctx)) for p in per] == mine]
        rows.sort(key=lambda d: self.value(key, d, ctx), reverse=direction == "desc")
        i = next(j for j, d in enumerate(rows) if d is b)
        if func == "row_number":
            return i + 1
        if func in ("lag", "lead"):
            offset, default = extra
            j = i - offset if func == "lag" else i + offset
            return self.value(arg, rows[j], ctx) if 0 <= j < len(rows) else default
        if func in ("first_value", "last_value", "nth_value"):
            j = 0 if func == "first_value" else len(rows) - 1 if func == "last_value" else extra - 1
            return self.value(arg, rows[j], ctx) if j < len(rows) else None
        vals = [v for v in (self.value(arg, d, ctx) for d in rows[:i + 1]) if v is not None]
        if not vals:
            return None
        if func == "cumsum":
            return math.fsum(vals) if any(isinstance(v, float) for v in vals) else sum(vals)
        return max(vals) if func == "cummax" else min(vals)

    def window(self, t, b, ctx):
        """An aggregate of the whole partition of the row (the query's filtered rows sharing its per(...) values, all
        of them without per) repeated on every row: missing values are skipped, count_over() counts rows."""
        _, func, arg, per = t
        key = [normal(self.value(p, b, ctx)) for p in per]
        rows = [d for d in ctx["domain"] if [normal(self.value(p, d, ctx)) for p in per] == key]
        if func == "count" and arg is None:
            return len(rows)
        vals = [v for v in (self.value(arg, d, ctx) for d in rows) if v is not None]
        if func == "count":
            return len(vals)
        if not vals:
            return None
        if func == "sum":
            return math.fsum(vals) if any(isinstance(v, float) for v in vals) else sum(vals)
        if func == "avg":
            return math.fsum(vals) / len(vals)
        return min(vals) if func == "min" else max(vals)

    # ---- queries -----------------------------------------------------------------------------------------------
    def query(self, q):
        """(rows, ordered): rows as tuples; `ordered` is None, or (k, n_keys) when the first n_keys columns are the
        sort keys (the rest of the check is done by `compare`)."""
        # Exact decimal arithmetic: a sum or product of DECIMAL(38, 10) values has more digits than the default 28.
        with decimal.localcontext(_EXACT):
            return self._query(q)

    def _query(self, q):
        if q.get("over"):
            return self.over(q), None
        if q.get("setop"):
            parts = [self.query(m)[0] for m in q["members"]]
            rows = [r for p in parts for r in p]
            if q["setop"] == "union":
                rows = _dedup(rows)
            elif q["setop"] in ("intersect", "except"):
                # Distinct rows of the first member that every later member has (intersect) or none has (except),
                # missing values comparing equal, as set operations compare rows.
                rows = _dedup(parts[0])
                for other in parts[1:]:
                    keys = {_hkey(r) for r in other}
                    rows = [r for r in rows if (_hkey(r) in keys) == (q["setop"] == "intersect")]
            return rows, None
        if q.get("cut") and isinstance(q["cut"][1], tuple):
            # The cut's k is a parameter: the value bound when the query runs.
            q = dict(q, cut=(q["cut"][0], q["cut"][1][2]) + tuple(q["cut"][2:]))
        fanned = [f for f in q["filters"] if f[0] == "setq"]
        if fanned:
            # A set operation as a filter: the query once per member, that member's conditions in its place, the
            # copies combined by the set operation.
            _, op, members = fanned[0]
            rest = [f for f in q["filters"] if f is not fanned[0]]
            return self.query({"setop": op, "members": [dict(q, filters=rest + list(m)) for m in members]})
        ctx = {}
        filters, proj = q["filters"], _unmark_grouping_key_aggregates(q["proj"])
        cut_keys = [k for k, _ in q["cut"][2]] + (list(q["cut"][3]) if len(q["cut"]) > 3 else []) \
            if q.get("cut") else []
        paths = self.outer_paths(list(filters) + list(proj) + cut_keys)
        tested = self.outer_paths(list(filters) + cut_keys)
        ctx["shown_only"] = [p for p in paths if p not in tested and not any(repr(p) in repr(t) for t in tested)]
        # A filter that compares a row with an aggregate over the query's own variables compares it with the
        # aggregate over the rows the other filters let through (those sharing the row's per(...) keys).
        over_rows = [f for f in filters if _has_own_agg(f)]
        plain = [f for f in filters if not _has_own_agg(f)]
        bindings = []
        for a in self.assignments(q["vars"]):
            for full in self.resolve_paths(a, paths):
                if all(self.cond(f, full, ctx) is True for f in plain):
                    bindings.append(full)
        if over_rows:
            ctx["domain"] = bindings
            bindings = [b for b in bindings if all(self.cond(f, b, ctx) is True for f in over_rows)]
        ctx["domain"] = bindings
        if q.get("rollup"):
            return self.rollup(q, bindings, ctx), None
        ranks = [p for p in proj if p[0] == "rank"]
        if ranks:
            ctx["ranks"] = {id(r): self.ranks(r, bindings, ctx) for r in ranks}
        out = []
        for i, bnd in enumerate(bindings):
            ctx["row_index"] = i
            row = tuple(self.value(p, bnd, ctx) for p in proj)
            out.append((row, tuple(self.value(k, bnd, ctx) for k in cut_keys)))
        has_agg = any(_has_agg(p) for p in proj)
        # Rows of a query that projects aggregates are grouped by the projected values and by the per(...) keys of
        # its aggregates, shown or not: "the average per person" has a row per person, also where two people
        # show the same values.
        # An aggregate that groups another is a value of each row of its own keys, as a member of them would be:
        # shown, it is a key of the rows, and its own keys group nothing.
        per_keys = _per_key_terms(list(proj) + list(filters) + cut_keys)
        hidden = [k for p in proj if p[0] == "agg" and repr(p) not in per_keys for k in p[3]] + \
            [k for p in proj if p[0] == "coalesce" and p[1][0] == "agg" and repr(p) not in per_keys for k in p[1][3]]
        if has_agg and hidden:
            out = [(row, keys, tuple(_entity_key(self.value(h, bnd, ctx)) for h in hidden))
                   for (row, keys), bnd in zip(out, bindings)]
        else:
            out = [(row, keys, ()) for row, keys in out]
        if has_agg and not bindings and all(_over_every_row(p) for p in proj):
            # Only ungrouped aggregates: one row even over no rows.
            out = [(tuple(self.value(p, {}, ctx) for p in proj), (), ())]
        if has_agg or q.get("distinct"):
            seen, uniq = set(), []
            for row in out:
                key = (_hkey(row[0]), row[2])
                if key not in seen:
                    seen.add(key)
                    uniq.append(row)
            out = uniq
        if q.get("cut") and len(q["cut"]) > 3:
            # A cut per partition: k rows of each value of the partition keys (missing is one value). Which of
            # tied rows stay is open, so the generator shows only the partition and sort keys.
            kind, k, keys, per = q["cut"]
            dirs = [_direction(kind, d) for _, d in keys]
            parts = {}
            for row, bnd in zip(out, bindings):
                parts.setdefault(tuple(normal(self.value(p, bnd, ctx)) for p in per), []).append(row)
            kept = []
            for rows in parts.values():
                kept += sorted(rows, key=lambda r: _sort_key(r[1], dirs))[:k]
            return [r[0] for r in kept], None
        if q.get("cut") and not q["cut"][2]:
            # limit(k) with no sort key: any k of the rows (the check takes any sub-bag of this size).
            return [r[0] for r in out], ("any", q["cut"][1])
        if q.get("cut"):
            kind, k, keys = q["cut"]
            dirs = [_direction(kind, d) for _, d in keys]
            out = sorted(out, key=lambda r: _sort_key(r[1], dirs))
            if k is not None:
                out = out[:k]
            if q.get("distinct") and kind in ("top", "bottom", "order_by", "limit") and \
                    not all(t[0] == "prop" and t[1][0] == "v" and t in proj for t, _ in keys):
                # Distinct rows of the cut are ordered again only by sort keys that are shown members of the
                # query's own variables: a distinct row has no one value of anything else to sort by.
                return [r[0] for r in out], None
            return [r[0] for r in out], (k, keys)
        return [r[0] for r in out], None

    def rollup(self, q, bindings, ctx):
        """Grouping by a rollup of keys k1..kn: a row per group of every prefix k1..ki (i from n down to 0), the keys
        past the prefix missing; the aggregates over each group's rows. The grand total is one row, also over no
        rows."""
        dims = q["rollup"]
        out = []
        for level in range(len(dims), -1, -1):
            groups = {}
            for b in bindings:
                groups.setdefault(tuple(_entity_key(self.value(d, b, ctx)) for d in dims[:level]), []).append(b)
            if level == 0 and not groups:
                groups[()] = []
            for rows in groups.values():
                sub = dict(ctx, domain=rows)
                row = []
                for p in q["proj"]:
                    if p in dims[level:]:
                        row.append(None)
                    elif p in dims:
                        row.append(self.value(p, rows[0], sub))
                    elif p[0] == "fn" and p[1] in ("grouping", "grouping_id"):
                        # One bit per key named, the first the highest: 1 where the row rolls up over it.
                        bits = [int(d in dims[level:]) for d in p[2:]]
                        row.append(sum(bit << (len(bits) - 1 - i) for i, bit in enumerate(bits)))
                    else:
                        row.append(self.aggregate(p, {}, sub))
                out.append(tuple(row))
        return out

    def over(self, q):
        """A query over another one's rows read as a concept: each row of the inner query is one entity, with the
        row's values as its members (two equal rows are two entities)."""
        rows = self.query(q["over"])[0]
        o = q["outer"]
        if o.get("filter"):
            op, i, c = o["filter"]
            rows = [r for r in rows if self.cond(("cmp", op, ("const", r[i]), ("const", c)), {}, {}) is True]
        if o.get("proj"):
            return [tuple(r[i] for i in o["proj"]) for r in rows]
        out = []
        for func, i in o["aggs"]:
            vals = [r[i] for r in rows if r[i] is not None]
            if func == "count":
                out.append(len(vals))
            elif func == "count_distinct":
                out.append(len({normal(v) for v in vals}))
            elif not vals:
                out.append(None)
            elif func == "sum":
                out.append(math.fsum(vals) if any(isinstance(v, float) for v in vals) else sum(vals))
            elif func == "avg":
                out.append(math.fsum(vals) / len(vals))
            else:
                out.append(min(vals) if func == "min" else max(vals))
        return [tuple(out)]

    def ranks(self, t, bindings, ctx):
        """The rank of each row among the rows of its partition (the rows sharing its per(...) values; all rows
        without per)."""
        func, keys, per = t[1], t[2], (t[3] if len(t) > 3 else [])
        if per:
            parts = {}
            for i, b in enumerate(bindings):
                parts.setdefault(tuple(normal(self.value(p, b, ctx)) for p in per), []).append(i)
            out = [None] * len(bindings)
            for idx in parts.values():
                for i, rnk in zip(idx, self.ranks(t[:3], [bindings[i] for i in idx], ctx)):
                    out[i] = rnk
            return out
        dirs = [d or "asc" for _, d in keys]
        kv = [_sort_key(tuple(self.value(k, b, ctx) for k, _ in keys), dirs) for b in bindings]
        n = len(kv)
        if func == "percent_rank":
            # (rank - 1) / (rows - 1), 0 for a partition of one row.
            return [0.0 if n < 2 else sum(1 for o in kv if o < mine) / (n - 1) for mine in kv]
        if func == "cume_dist":
            # The share of the partition's rows sorted at or before the row (its ties included).
            return [sum(1 for o in kv if o < mine or o == mine) / n for mine in kv]
        if func == "dense_rank":
            # Ties share a rank and the next rank follows on: one more than the distinct keys before.
            distinct = []
            for key in kv:
                if not any(key == d for d in distinct):
                    distinct.append(key)
            return [1 + sum(1 for o in distinct if o < mine) for mine in kv]
        return [1 + sum(1 for o in kv if o < mine) for mine in kv]


def _comparable(x, y):
    """An exact decimal compared with a float is compared as a float (the average of prices is a float)."""
    if isinstance(x, float) and isinstance(y, decimal.Decimal) or isinstance(y, float) and isinstance(x, decimal.Decimal):
        return float(x), float(y)
    return x, y


def _is_term(a):
    return isinstance(a, tuple) and a and isinstance(a[0], str)


def _round_half_away(x, digits=0):
    """Rounding to `digits` places, a half going away from zero (2.5 -> 3, -2.25 -> -2.3 at one place)."""
    scale = 10 ** digits
    return math.copysign(math.floor(abs(x) * scale + 0.5), x) / scale


def _remainder(a, b):
    """The remainder of a divided by b, with the sign of a (-7 mod 3 is -1): the quotient is cut toward zero."""
    return int(math.fmod(a, b))


def _cast(x, type_name):
    if type_name == "VARCHAR":
        return str(x)
    if type_name == "DOUBLE":
        return float(x)
    if type_name == "BIGINT":
        return round(x) if isinstance(x, float) else int(x)
    raise ValueError(type_name)


def _day_count(part, start, end):
    """date_diff(part, start, end): the days from start to end, or the month (year) boundaries crossed between them
    (the first of a month or of January lies between start and end)."""
    start, end = _as_date(start), _as_date(end)
    if part == "month":
        return (end.year - start.year) * 12 + end.month - start.month
    if part == "year":
        return end.year - start.year
    assert part == "day"
    return (end - start).days


def _plus_months(d, n):
    """A date n months later, on the same day of the month or the month's last day when it has no such day."""
    d = _as_date(d)
    y, m = divmod(d.year * 12 + d.month - 1 + n, 12)
    last = (datetime.date(y + (m + 1) // 12, (m + 1) % 12 + 1, 1) - datetime.timedelta(days=1)).day
    return datetime.date(y, m + 1, min(d.day, last))


def _truncate(d, part):
    d = _as_date(d)
    return d.replace(day=1) if part == "month" else d.replace(month=1, day=1)


def _like(x, pattern, fold=False):
    """A LIKE pattern: % any run of characters, _ one character, everything else itself (case folded by ilike)."""
    import re
    rx = "".join(".*" if c == "%" else "." if c == "_" else re.escape(c) for c in pattern)
    return re.fullmatch(rx, x, re.S | (re.I if fold else 0)) is not None


def _split_part(x, delim, n):
    parts = x.split(delim)
    return parts[n - 1] if n <= len(parts) else ""


def _as_date(v):
    return v.date() if isinstance(v, datetime.datetime) else v


# The standard functions the generator writes, as the language reads them: text positions count from 1 and a cut
# past the end is what is there; replace() replaces every occurrence; round() takes a half away from zero; modulo
# keeps the sign of the dividend; a cast of a float to an integer rounds to the nearest, a half to the even one;
# concat joins what is there; year/month/day read the calendar date;
# a date plus days(n) is n days later; date_diff('day', a, b) counts the days from a to b.
FNS = {
    "lower": str.lower, "upper": str.upper, "length": len, "strip": str.strip,
    "substring": lambda x, start, n=None: x[start - 1:] if n is None else x[start - 1:start - 1 + n],
    "replace": lambda x, old, new: x.replace(old, new),
    "left": lambda x, n: x[:n], "right": lambda x, n: x[-n:] if n else "",
    "abs": abs, "round": _round_half_away, "modulo": _remainder, "cast": _cast,
    "year": lambda d: d.year, "month": lambda d: d.month, "day": lambda d: d.day,
    "plus_days": lambda d, n: _as_date(d) + datetime.timedelta(days=n),
    "date_diff": lambda d, part, other: _day_count(part, d, other),
    "plus_months": lambda d, n: _plus_months(d, n), "date_trunc": lambda d, part: _truncate(d, part),
    "floor": lambda x: type(x)(math.floor(x)), "ceil": lambda x: type(x)(math.ceil(x)),
    "sign": lambda x: (x > 0) - (x < 0),
    "lpad": lambda x, n, pad: (pad * n)[:n - len(x)] + x if len(x) < n else x[:n],
    "split_part": _split_part, "instr": lambda x, sub: x.find(sub) + 1, "reverse": lambda x: x[::-1],
    "rpad": lambda x, n, pad: x + (pad * n)[:n - len(x)] if len(x) < n else x[:n],
    "trim": lambda x, chars=" ": x.strip(chars), "ltrim": lambda x, chars=" ": x.lstrip(chars),
    "rtrim": lambda x, chars=" ": x.rstrip(chars), "repeat": lambda x, n: x * n,
    "levenshtein": lambda x, y: _levenshtein(x, y), "ascii": lambda x: ord(x[0]) if x else 0,
    "sqrt": lambda x: math.sqrt(float(x)), "pow": lambda x, n: float(x) ** n,
    "cbrt": lambda x: math.copysign(abs(float(x)) ** (1 / 3), float(x)),
    "clip": lambda x, lo, hi: min(max(x, lo), hi),
    "plus_years": lambda d, n: _plus_months(d, 12 * n),
    "plus_weeks": lambda d, n: _as_date(d) + datetime.timedelta(weeks=n),
    "strftime": lambda d, fmt: d.strftime(fmt),
}


def _levenshtein(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]
# Kinds of the functions' answers: "same" is the kind of the first argument; cast answers the kind it names.
FN_KIND = {"length": "int", "abs": "same", "round": "float", "modulo": "int", "year": "int", "month": "int",
           "day": "int", "plus_days": "date", "date_diff": "int", "plus_months": "date", "date_trunc": "date",
           "floor": "same", "ceil": "same", "sign": "int", "instr": "int", "least": "same", "greatest": "same",
           "levenshtein": "int", "ascii": "int", "sqrt": "float", "pow": "float", "cbrt": "float", "clip": "same",
           "coalesce": "same", "plus_years": "date", "plus_weeks": "date", "grouping": "int", "grouping_id": "int"}
_CAST_KIND = {"VARCHAR": "str", "DOUBLE": "float", "BIGINT": "int"}


def _per_key_terms(terms):
    """The reprs of the per(...) keys of the aggregates in `terms`, and of the keys of aggregates inside those."""
    out = set()

    def walk(t):
        if isinstance(t, list):
            for x in t:
                walk(x)
            return
        if not isinstance(t, tuple) or not t:
            return
        if t[0] == "agg":
            out.update(repr(k) for k in t[3])
        for x in t[1:]:
            walk(x)
    for t in terms:
        walk(t)
    return out


def _without(b, paths):
    return {k: v for k, v in b.items() if k not in paths}


def _unmark_grouping_key_aggregates(proj):
    """An ungrouped aggregate beside grouped ones is one value over all rows, except an aggregate over a grouping key
    itself: that one is taken per group of the query (grouped by every key the aggregates group by). Aggregates
    inside arithmetic (avg(x).per(k) - avg(x)) and inside a function (length(string_join(k))) are read alike."""
    keys = []

    def collect(t):
        if t[0] == "agg":
            keys.extend(k for k in t[3] if k not in keys)
        elif t[0] == "arith":
            collect(t[2])
            collect(t[3])
        elif t[0] == "fn":
            collect(t[2])
    for p in proj:
        collect(p)
    if not keys:
        return _implicitly_grouped(proj)

    # Keys are compared as written: each navigation is a variable of its own, so an argument that navigates is
    # never the same expression as a key that navigates the same way.
    def unmark(p):
        if p[0] == "arith":
            return p[:2] + (unmark(p[2]), unmark(p[3]))
        if p[0] == "fn":
            return p[:2] + (unmark(p[2]),) + p[3:]
        if p[0] == "agg" and p[1] != "count_distinct" and not p[3] and not p[5] and p[2] in keys and \
                "nav" not in repr(p[2]):
            return ("agg", p[1], p[2], list(keys), p[4], p[5])
        return p
    return [unmark(p) for p in proj]


def _many_valued(p):
    """Whether the path reads a many-valued member, or goes on from one."""
    if not isinstance(p, tuple) or p[0] not in ("nav", "tag"):
        return False
    return p[0] == "tag" or p[2] in _MULTI_TARGET or _many_valued(p[1])


def _without_shown_many(rows, reads, shown_only):
    """The rows with the many-valued reads that only projections make (not the aggregate, nor a filter) left out,
    each remaining assignment once."""
    def read(p):
        return any(r == p or repr(p) in repr(r) for r in reads)
    extra = {p for d in rows[:1] for p in d if p in shown_only and _many_valued(p) and not read(p)}
    if not extra:
        return rows
    seen, out = set(), []
    for d in rows:
        k = tuple(sorted((repr(a), repr(v)) for a, v in d.items() if a not in extra))
        if k not in seen:
            seen.add(k)
            out.append(d)
    return out


def _implicitly_grouped(proj):
    """Aggregates of the query's own rows without per(...), beside values that are not aggregates, are taken per
    group of those values (users never write the grouping: the values shown beside an aggregate are its keys)."""
    exempt = ("const", "param", "window", "wseq", "rank")
    plain = [p for p in proj if not _has_agg(p) and p[0] not in exempt]

    def keyed(t):
        # an aggregate with keys of its own anywhere in a projection (round(avg(x).per(k))): those keys group
        if not isinstance(t, tuple) or not t:
            return False
        return (t[0] == "agg" and bool(t[3])) or any(keyed(x) for x in t[1:] if isinstance(x, tuple))
    if not plain or any(keyed(p) for p in proj):
        return proj

    def group(t):
        if not isinstance(t, tuple) or not t:
            return t
        if t[0] == "agg":
            return t if t[3] or t[5] else ("agg", t[1], t[2], list(plain), t[4], t[5])
        if t[0] in ("arith", "coalesce", "fn"):
            return (t[0],) + tuple(group(x) for x in t[1:])
        return t
    return [group(p) for p in proj]


def _direction(kind, d):
    if kind in ("top", "limit", "top_distinct"):
        d = d or "desc"
    elif kind in ("bottom", "bottom_distinct"):
        d = {"asc": "desc", "desc": "asc", None: "asc"}[d]
    else:
        d = d or "asc"
    return d


class _Rev:
    def __init__(self, v):
        self.v = v

    def __lt__(self, o):
        return o.v < self.v

    def __eq__(self, o):
        return self.v == o.v


def _sort_key(values, dirs):
    """A missing value sorts after every value in an ascending key and before every value in a descending one."""
    out = []
    for v, d in zip(values, dirs):
        if d == "asc":
            out.append((1, 0) if v is None else (0, v))
        else:
            out.append((0, 0) if v is None else (1, _Rev(v)))
    return tuple(out)


def _entity_key(v):
    """A grouping key's value as groups compare it: an entity by its members, a value as a value (-0.0 is 0.0)."""
    return tuple(sorted((k, repr(x)) for k, x in v.items())) if isinstance(v, dict) else normal(v)


def _has_own_agg(t):
    """Whether `t` holds an aggregate over the query's own variables (none of its own), outside exists tests."""
    if not isinstance(t, tuple) or not t or t[0] == "exists":
        return False
    if t[0] == "agg":
        return not t[5]
    return any(_has_own_agg(x) for x in t[1:] if isinstance(x, tuple))


def _has_agg(t):
    if not isinstance(t, tuple) or not t:
        return False
    if t[0] in ("agg", "aggq"):
        return True
    return any(_has_agg(x) for x in t[1:] if isinstance(x, tuple))


def _over_every_row(t):
    """Whether `t` is an aggregate over all of the query's rows (no per(...) keys, no variables of its own), or
    constants and functions of such aggregates: one value even over no rows."""
    if t[0] == "agg":
        return not t[3] and not t[5]
    if t[0] in ("const", "param"):
        return True
    return t[0] in ("fn", "arith", "coalesce") and _has_agg(t) and \
        all(_over_every_row(x) for x in t[2 if t[0] != "coalesce" else 1:] if isinstance(x, tuple) and x)


def _hkey(row):
    return tuple(normal(v) for v in row)


def _dedup(rows):
    seen, out = set(), []
    for r in rows:
        if _hkey(r) not in seen:
            seen.add(_hkey(r))
            out.append(r)
    return out


_EXACT = decimal.Context(prec=100)


def _significant_digits(d):
    return len("".join(map(str, d.as_tuple().digits)).strip("0"))


def normal(v):
    """One comparable form per value: missing, Boolean, number (to ten significant digits; a decimal of more than 15
    significant digits, which a float cannot hold, exactly) or text."""
    try:
        import pandas as pd
        if v is None or v is pd.NA or v is pd.NaT:
            return None
    except ImportError:
        if v is None:
            return None
    if isinstance(v, float) and math.isnan(v):
        return None
    if hasattr(v, "item") and not isinstance(v, (str, bytes)):
        v = v.item()
    if isinstance(v, bool):
        return ("b", v)
    if isinstance(v, datetime.datetime):
        return ("d", v.isoformat() if (v.hour, v.minute, v.second, v.microsecond) != (0, 0, 0, 0) else
                v.date().isoformat())
    if isinstance(v, datetime.date):
        return ("d", v.isoformat())
    if isinstance(v, decimal.Decimal) and v.is_finite() and _significant_digits(v) > 15:
        return ("n", v.normalize(_EXACT))
    if isinstance(v, (int, float)) or type(v).__name__ == "Decimal":
        f = float(v)
        # Ten significant digits, and a difference of two equal values is 0 however the last bits of each fell.
        return ("n", 0.0 if abs(f) < 1e-12 else float(f"{f:.10g}") + 0.0)  # (-0.0 is 0.0)
    return ("s", str(v))


_MEMBER_KIND = {m: kd for members in list(VALUE_MEMBERS.values()) + list(WORLD2_MEMBERS.values())
                for m, kd in members.items()}
# The kind of a variable that is not over entities keyed by an integer: value variables, and the second world's
# cities (keyed by a code) and sites (by the text of their two keys).
_VAR_KIND = {"Day": "date", "Hours": "int", "C": "str", "C2": "str", "T": "str", "T2": "str"}


def value_kind(t):
    """The kind of a value term's column ('int', 'float', 'str', 'bool', 'date'), from its terms alone (a column's
    type does not depend on its rows): a sum or min of integers is an integer, an average a float, arithmetic is a
    float when either side is, and `a | b` of an integer and a float is a float. None when it cannot tell."""
    k = t[0]
    if k in ("const", "param"):
        v = t[1] if k == "const" else t[2]
        return {bool: "bool", int: "int", float: "float", str: "str", decimal.Decimal: "decimal"}.get(type(v), "date")
    if k == "prop":
        return _MEMBER_KIND.get(t[2])
    if k == "tag":
        return "str"
    if k == "rank":
        return "float" if t[1] in ("percent_rank", "cume_dist") else "int"
    if k == "v":
        return _VAR_KIND.get(t[1], "int")
    if k == "vv":
        return t[2]
    if k == "ent":
        return "int"
    if k == "subcol":
        return t[3]
    if k == "case":
        return value_kind(t[1][0][1])
    if k == "window":
        return {"count": "int", "avg": "float"}.get(t[1]) or value_kind(t[2])
    if k == "wseq":
        return "int" if t[1] == "row_number" else value_kind(t[2])
    if k == "arith":
        a, b = value_kind(t[2]), value_kind(t[3])
        if t[1] == "/":
            return "float"
        return "float" if "float" in (a, b) else "decimal" if "decimal" in (a, b) else a
    if k == "fn":
        if t[1] == "cast":
            return _CAST_KIND[t[3]]
        return FN_KIND.get(t[1], "str") if FN_KIND.get(t[1]) != "same" else value_kind(t[2])
    if k == "coalesce":
        a, b = value_kind(t[1]), value_kind(t[2])
        numbers = {"int", "float", "decimal"}
        if {a, b} <= numbers and a != b:
            return "float" if "float" in (a, b) else "decimal"
        return a
    if k == "aggq":
        return "float" if t[1] == "avg" else value_kind(t[2]["proj"][0])
    if k == "agg":
        func = t[1]
        if func in ("count", "count_distinct"):
            return "int"
        if func in ("avg", "median", "product", "var_pop", "var_samp", "stddev_pop", "stddev_samp", "entropy"):
            return "float"
        if func == "approx_count_distinct":
            return "int"
        return value_kind(t[2]) if t[2] is not None else None
    return None


def column_kinds(q):
    """The kind of each column of a query term."""
    if q.get("over"):
        inner, o = column_kinds(q["over"]), q["outer"]
        if o.get("proj"):
            return [inner[i] for i in o["proj"]]
        return [{"count": "int", "count_distinct": "int", "avg": "float"}.get(f, inner[i]) for f, i in o["aggs"]]
    if q.get("setop"):
        return column_kinds(q["members"][0])
    return [value_kind(p) for p in q["proj"]]
