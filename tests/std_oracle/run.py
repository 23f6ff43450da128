"""Random expression trees of standard-library functions over random small worlds, each asked in a projection, in
a filter, as a grouping key beside a count and a sum of another (plain, or with .per(key)), as the key of a sum
beside each row (sum_over(...).per(key)), or as the value of a derived property that a rule computes; every road
(to_df, to_dict, the SQL text of to_sql run on the model's connection, and the road that compiles in the library)
compared with the reference evaluator of evaluator.py, values and result kinds (of the SQL text's answer), and every
road with the SQL text where the evaluator allows several answers.

    python -m std_oracle [N] [SEED] [FUNCTION,...]      (from tests/; FUNCTION names of evaluator.F at the top)
"""
import collections
import datetime
import decimal
import math
import random

import numpy as np
import pandas as pd

from dovra_duckdb import Boolean, DateTime, Float, Integer, String
from dovra_duckdb.std import datetime as DT
from dovra_duckdb.std import list as L
from dovra_duckdb.std import math as M
from dovra_duckdb.std import numbers as N
from dovra_duckdb.std import regex as R
from dovra_duckdb.std import strings as S

from .evaluator import ANY, Bag, F, evaluate
from .world import DATES, STRINGS, TIMESTAMPS, ZONES, World, random_rows

EXPRESSIONS_PER_WORLD = 25
COLUMNS = {"int": ["i"], "float": ["f"], "dec": ["d"], "str": ["s", "n"], "date": ["dt"], "ts": ["ts"]}
# The kinds a request for each kind is satisfied by.
FITS = {"num": {"int", "num", "float", "dec"}, "int": {"int"}, "float": {"float"}, "dec": {"dec"}, "str": {"str"},
        "bool": {"bool"}, "dt": {"date", "ts", "dt"}, "date": {"date"}, "ts": {"ts"}, "lint": {"lint"},
        "lstr": {"lstr"}, "lset": {"lset"}, "lnum": {"lnum", "lint"}}
LITERALS = {"int": [0, 1, -1, 3, 12, None], "num": [0, 1, -2, 0.5, 2.5, decimal.Decimal("1.25"), None],
            "str": ["", "a", "é", "a,b", "it's", "a\\b", '"q"', "%_"]}  # (a missing text literal has no type: repeat(None, 2) is a BLOB)
# Python types the SQL text's answer may hold for each result kind.
SQL_TYPES = {"int": (int,), "num": (int, float, decimal.Decimal), "float": (float,), "dec": (decimal.Decimal,),
             "str": (str,), "bool": (bool,), "date": (datetime.date,), "ts": (datetime.datetime,),
             "dt": (datetime.date,), "lint": (list,), "lstr": (list,), "lset": (list,),
             "lnum": (list,)}
ROADS = ("to_df", "to_dict", "to_sql", "library")
RULE_TYPES = {"num": Float, "int": Integer, "str": String, "bool": Boolean, "dt": DateTime}


# The generator's names that build operator nodes, not calls.
_OPERATOR_NODES = {"add", "sub_", "mul", "default_num", "default_str", "plus_days", "plus_months", "plus_years",
                   "plus_weeks", "plus_hours", "plus_minutes", "plus_seconds", "plus_milliseconds",
                   "plus_microseconds", "pi_times", "acot", "coth"}


class Gen:
    def __init__(self, rng, only=None):
        self.rng = rng
        self.only = only

    def expr(self, kind, depth):
        rng = self.rng
        cols = [c for k, cs in COLUMNS.items() if k in FITS[kind] for c in cs]
        funcs = [n for n, spec in F.items() if spec[1] in FITS[kind]]
        if self.only and depth == self.top:
            funcs = [n for n in funcs if n in self.only] or funcs
        if depth <= 0 or not funcs or (cols and rng.random() < 0.4 and not (self.only and depth == self.top)):
            if kind in LITERALS and rng.random() < 0.15:
                return ("lit", rng.choice(LITERALS[kind]))
            if cols:
                return ("col", rng.choice(cols))
            if not funcs:
                return None
            # Nothing but a call makes this kind: one whose arguments a column or a literal gives.
            funcs = [n for n in funcs if all(isinstance(a, tuple) or self._has_column(a) for a in F[n][0])] or funcs
        name = rng.choice(funcs)
        args = []
        for a in F[name][0]:
            if isinstance(a, tuple):
                args.append(("lit", rng.choice(a[1])))
            else:
                sub = self.expr(a, depth - 1 if depth > 0 else 0)
                if sub is None:
                    return ("col", rng.choice(cols)) if cols else None
                args.append(sub)
        # (the idiom takes a call on its left; an operator node there, `(a * b) | 0` or a default of a default, is a
        # logical OR, as the coalesce docstring warns)
        if name.startswith("default_") and (args[0][0] != "fn" or args[0][1] in _OPERATOR_NODES):
            args[0] = ("fn", "abs", [("col", "i")]) if name == "default_num" else ("fn", "upper", [("col", "s")])
        if name == "acoth" and args[0][0] == "lit":
            args[0] = ("col", "f")  # (acoth divides 1 by a plain value itself: 0 or None is refused in Python)
        if name in ("add", "sub_", "mul") and args[0][0] == "lit":
            args[0] = ("col", rng.choice(["i", "f", "d"]))  # an operator needs an expression on its left
        return ("fn", name, args)

    def moment(self, col):
        """A moment near a member's value (a date's midnight, or a time), written in a zone of its own."""
        rng = self.rng
        # (mostly a value some row holds, where the zone decides the answer)
        held = [r[col] for r in getattr(self, "rows", []) if r[col] is not None]
        if col == "dt":
            d = rng.choice(held if held and rng.random() < 0.7 else DATES)
            base = datetime.datetime(d.year, d.month, d.day) + datetime.timedelta(hours=rng.choice([-1, 0, 0, 5]))
        else:
            base = rng.choice(held if held and rng.random() < 0.7 else TIMESTAMPS).replace(microsecond=0)
        off = rng.choice([0, 0, 120, -330, 840, -720])
        local, zone = base + datetime.timedelta(minutes=off), datetime.timezone(datetime.timedelta(minutes=off))
        if rng.random() < 0.35:
            return local.replace(tzinfo=zone)
        tz = "UTC" if off == 0 and rng.random() < 0.5 else "" if off == 0 else \
            f"{'+' if off >= 0 else '-'}{abs(off) // 60:02d}:{abs(off) % 60:02d}"
        return DT.datetime(local.year, local.month, local.day, local.hour, local.minute, local.second, tz)

    @staticmethod
    def _has_column(kind):
        return any(k in FITS[kind] for k in COLUMNS)

    def projection(self, depth=3):
        self.top = depth
        kind = self.rng.choice(["num", "num", "str", "str", "bool", "dt", "int", "lint", "lstr"])
        node = self.expr(kind, depth)
        return node if node and node[0] != "lit" else ("fn", "abs", [("col", "i")])

    def predicate(self, depth=3):
        self.top = depth
        rng = self.rng
        x = rng.random()
        if x < 0.4:
            p = self.expr("bool", depth)
        elif x < 0.5:
            # a member compared with a moment: the text that date() or datetime() writes (in any zone, or none), or
            # a Python datetime with its zone, alone or among the candidates of an `in` list
            col = rng.choice(["dt", "ts"])
            if col == "dt" and rng.random() < 0.4:
                d = rng.choice(DATES)
                lit = DT.date(d.year, d.month, d.day)
            else:
                lit = self.moment(col)
            if rng.random() < 0.3:
                lits = [lit] + [self.moment(col) for _ in range(rng.randrange(0, 3))]
                p = ("in", rng.random() < 0.3, ("col", col), [("lit", v) for v in lits])
            else:
                p = ("cmp", rng.choice(["==", "<", ">="]), ("col", col), ("lit", lit))
        elif x < 0.7:
            p = ("cmp", rng.choice(["<", ">", "==", "!=", "<=", ">="]), self.expr("num", depth),
                 ("lit", rng.choice([0, 1, 2, 5, 2024, -1, 0.5])))
        else:
            p = ("cmp", rng.choice(["==", "!="]), self.expr("str", depth), ("lit", rng.choice(STRINGS + ["1", ""])))
        if p is None or p[0] == "lit" or (p[0] == "cmp" and p[2][0] == "lit"):
            p = ("cmp", ">", ("col", "i"), ("lit", 0))
        y = rng.random()
        if y < 0.15:
            return ("not", p)
        if y < 0.3:
            return (rng.choice(["and", "or"]), p, self.predicate(1))
        return p


def text(node):
    tag = node[0]
    if tag == "col":
        return "t." + node[1]
    if tag == "lit":
        return repr(node[1])
    if tag == "cmp":
        return f"({text(node[2])} {node[1]} {text(node[3])})"
    if tag == "not":
        return f"not({text(node[1])})"
    if tag == "in":
        return f"{text(node[2])}.{'not_in' if node[1] else 'isin'}([{', '.join(text(v) for v in node[3])}])"
    if tag in ("and", "or"):
        return f"({text(node[1])} {tag} {text(node[2])})"
    return f"{node[1]}({', '.join(text(a) for a in node[2])})"


_SHIFTS = {"plus_weeks": DT.weeks, "plus_minutes": DT.minutes, "plus_seconds": DT.seconds, "plus_days": DT.days,
           "plus_months": DT.months, "plus_years": DT.years, "plus_hours": DT.hours,
           "plus_milliseconds": DT.milliseconds, "plus_microseconds": DT.microseconds}
_MODULES = (M, N, DT, S, R, L)


def build(node, t):
    """The Dovra expression of `node` over the reference `t`."""
    tag = node[0]
    if tag == "col":
        return getattr(t, node[1])
    if tag == "lit":
        return node[1]
    if tag == "cmp":
        a, b = build(node[2], t), build(node[3], t)
        return {"<": a < b, ">": a > b, "==": a == b, "!=": a != b, "<=": a <= b, ">=": a >= b}[node[1]]
    if tag == "not":
        from dovra_duckdb.semantic_helpers import not_
        return not_(build(node[1], t))
    if tag == "in":
        member, values = build(node[2], t), [build(v, t) for v in node[3]]
        return member.not_in(values) if node[1] else member.isin(values)
    if tag in ("and", "or"):
        a, b = build(node[1], t), build(node[2], t)
        return (a & b) if tag == "and" else (a | b)
    name, args = node[1], [build(a, t) for a in node[2]]
    if name in _SHIFTS:
        return args[0] + _SHIFTS[name](args[1])
    if name == "parse_uuid_text":
        return N.uuid_to_string(N.parse_uuid(args[0]))
    if name.startswith("cast_varchar"):
        return N.cast(args[0], "VARCHAR")
    if name == "try_cast_integer":
        return N.try_cast(args[0], "INTEGER")
    if name == "strptime_round":
        return DT.strptime(DT.strftime(args[0], args[1]), args[1])
    if name == "trim_chars":
        return S.trim(*args)
    if name == "lpad":
        return S.lpad(*args)
    if name == "join_split":
        return S.join(S.split(args[0], args[1]), args[2])
    if name == "escape_roundtrip":
        return R.fullmatch(args[0], R.regexp_escape(args[0]))
    if name.endswith("_column"):
        return getattr(S if hasattr(S, name[:-7]) else R, name[:-7])(*args)
    if name.startswith("default_"):
        return args[0] | args[1]
    if name in ("add", "sub_", "mul"):
        a, b = args
        return a + b if name == "add" else a - b if name == "sub_" else a * b
    if name in ("list_value_num", "list_value_str"):
        return L.list_value(*args)
    if name == "date_trunc_time":
        return DT.date_trunc(*args)
    if name == "pi_times":
        return M.pi() * args[0]
    if name == "float":
        return N.float(*args)
    for mod in _MODULES:
        fn = getattr(mod, name, None)
        if callable(fn) and getattr(fn, "__module__", "").startswith("dovra_duckdb.std"):
            return fn(*args)
    raise KeyError(name)


def plain(v):
    """One comparable form of an answer cell: missing as None, numpy and pandas scalars as Python values."""
    if isinstance(v, np.ndarray):
        v = v.tolist()
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if v is None or v is pd.NA or v is pd.NaT:
        return None
    if isinstance(v, pd.Timestamp):
        v = v.to_pydatetime()
    if isinstance(v, np.generic):
        v = v.item()
    if isinstance(v, float) and math.isnan(v):
        return None
    return v


def same(got, want, exact):
    """Whether the answer `got` equals the evaluator's value `want`."""
    if want is None or got is None:
        return want is None and got is None
    if isinstance(want, Bag):
        return isinstance(got, list) and len(got) == len(want) and all(
            any(same(g, w, exact) for w in want) for g in got)
    if isinstance(want, list):
        return isinstance(got, list) and len(got) == len(want) and all(same(g, w, exact) for g, w in zip(got, want))
    if isinstance(want, bool) or isinstance(got, bool):
        return type(got) is type(want) and got == want or (not exact and got in (0, 1) and got == want)
    if isinstance(want, (int, float, decimal.Decimal)):
        if not isinstance(got, (int, float, decimal.Decimal)):
            return False
        # The SQL text's answer keeps its type; a data frame holds a float for a number of mixed kinds, which
        # to_dict turns back into a whole number.
        if exact and isinstance(want, (int, decimal.Decimal)) and isinstance(got, (int, decimal.Decimal)):
            return decimal.Decimal(want) == decimal.Decimal(got)
        return math.isclose(float(got), float(want), rel_tol=1e-9, abs_tol=1e-12)
    if isinstance(want, datetime.date):
        if not isinstance(got, datetime.date):
            return False
        w = want if isinstance(want, datetime.datetime) else datetime.datetime.combine(want, datetime.time())
        g = got if isinstance(got, datetime.datetime) else datetime.datetime.combine(got, datetime.time())
        return w == g
    return got == want


def roads(world, node, mode):
    m, T = world.model, world.T
    out = {}
    import dovra_duckdb as dv

    def query():
        t = T.ref("t")
        if mode == "group":
            key, value = node
            return m.select(build(key, t).alias("k"), dv.count(t).alias("n"), dv.sum(build(value, t)).alias("v"))
        if mode == "per":
            key = build(node[0], t)
            return m.select(key.alias("k"), dv.count(t).per(key).alias("n"),
                            dv.sum(build(node[1], t)).per(key).alias("v"))
        if mode == "window":
            return m.select(t.id.alias("k"), dv.sum_over(build(node[1], t)).per(build(node[0], t)).alias("v"))
        if mode == "rule":
            return m.select(t.id.alias("k"), getattr(t, node[0]).alias("v"))
        if mode == "select":
            return m.select(t.id.alias("k"), build(node, t).alias("v"))
        return m.where(build(node, t)).select(t.id.alias("k"))

    if mode == "rule":
        # a derived property of its own, computed by a rule from the expression, under a condition or none
        name, expr, kind, condition = node
        setattr(T, name, m.Property(f"{T} has {RULE_TYPES[kind]:{name}}"))
        t = T.ref("t")
        try:
            m.where(build(condition, t) if condition else t.id > 0).define(getattr(t, name)(build(expr, t)))
        except Exception as exc:
            return {road: "error: " + (type(exc).__name__ + ": " + str(exc)).splitlines()[0][:240] for road in ROADS}

    def rows_of(records):
        if mode in ("group", "per"):
            return [tuple(plain(x) for x in r) for r in records]
        return {int(r[0]): (plain(r[1]) if len(r) > 1 else True) for r in records}

    def library():
        m.use_cpp_compiler = False
        try:
            return rows_of(query().to_df().itertuples(index=False, name=None))
        finally:
            m.use_cpp_compiler = True

    ways = {"to_df": lambda: rows_of(query().to_df().itertuples(index=False, name=None)),
            "to_dict": lambda: rows_of([tuple(r.values()) for r in query().to_dict()]),
            "to_sql": lambda: rows_of(m.con.execute(query().to_sql()).fetchall()),
            "library": library}
    for road, fn in ways.items():
        try:
            out[road] = fn()
        except Exception as exc:  # a refusal is an answer to compare
            out[road] = "error: " + (type(exc).__name__ + ": " + str(exc)).splitlines()[0][:240]
    return out


def expected(world, node, mode):
    """{id: acceptable answers} for a projection, ANY for a row where some value lies outside a function's domain
    (any answer goes there, and the statement may stop); for a filter {id: (True,)} where the row must be kept and
    {id: (True, None)} where it may be."""
    out = {}
    for row in world.rows:
        v = evaluate(node, row)
        if v is ANY:
            out[row["id"]] = ANY if mode == "select" else (True, None, ANY)
        elif mode == "select":
            out[row["id"]] = v
        elif all(x is True for x in v):
            out[row["id"]] = (True,)
        elif any(x is True for x in v):
            out[row["id"]] = (True, None)
    return out


def _reads_a_member(node):
    if node[0] == "col":
        return True
    return node[0] == "fn" and any(_reads_a_member(a) for a in node[2])


def _sums(answers):
    """The acceptable sums of values each given as its acceptable answers (a tie in rounding has two), or None when
    there are too many to list."""
    totals = {None}
    for choices in answers:
        nxt = set()
        for total in totals:
            for x in choices:
                if x is None:
                    nxt.add(total)
                    continue
                if total is not None and (isinstance(total, float) or isinstance(x, float)):
                    total, x = float(total), float(x)
                nxt.add(x if total is None else total + x)
        if len(nxt) > 64:
            return None
        totals = nxt
    # (a sum of opposite infinities is NaN, which reads back as a missing value)
    return tuple(None if isinstance(t, float) and math.isnan(t) else t for t in totals)


def _keys_and_values(world, node):
    """{id: key}, {id: the value's acceptable answers}, or None when a key has several answers or a value lies
    outside a function's domain."""
    key, value = node
    keys, values = {}, {}
    for row in world.rows:
        k, v = evaluate(key, row), evaluate(value, row)
        if k is ANY or v is ANY or len(k) != 1:
            return None
        keys[row["id"]], values[row["id"]] = k[0], v
    return keys, values


def expected_groups(world, node):
    """[(key, count, acceptable sums)] of a grouped question, or None when it has no one answer to hold it to."""
    kv = _keys_and_values(world, node)
    if kv is None:
        return None
    keys, values = kv
    groups = {}
    for i, k in keys.items():
        groups.setdefault(_group_key(k), (k, []))[1].append(i)
    out = []
    for k, ids in groups.values():
        sums = _sums(values[i] for i in ids)
        if sums is None:
            return None
        out.append([k, len(ids), sums])
    return out


def expected_window(world, node):
    """{id: acceptable sums over the rows of its key} of a sum beside each row, ANY for a row without a key (whether
    the rows that lack one share a group is open), or None when it has no one answer to hold it to."""
    kv = _keys_and_values(world, node)
    if kv is None:
        return None
    keys, values = kv
    out = {}
    for i, k in keys.items():
        if k is None:
            out[i] = ANY
            continue
        out[i] = _sums(values[j] for j in keys if _group_key(keys[j]) == _group_key(k))
        if out[i] is None:
            return None
    return out


def _group_key(k):
    if isinstance(k, list):
        return ("list", tuple(_group_key(x) for x in k))
    if isinstance(k, datetime.date) and not isinstance(k, datetime.datetime):
        return datetime.datetime.combine(k, datetime.time())
    if isinstance(k, (int, decimal.Decimal)) and not isinstance(k, bool):
        return float(k)
    return k


def compare_groups(got, want):
    if isinstance(got, str):
        return got
    rest = list(want)
    for row in got:
        hit = next((w for w in rest if all(any(same(g, c, False) for c in (x if isinstance(x, tuple) else (x,)))
                                           for g, x in zip(row, w))), None)
        if hit is None:
            return f"group {row} not among {want}"
        rest.remove(hit)
    return f"groups {rest} missing" if rest else None


def compare(road, got, want, kind, mode):
    open_rows = any(v is ANY or (isinstance(v, tuple) and ANY in v) for v in want.values())
    if isinstance(got, str):
        return None if open_rows else got
    exact = road == "to_sql" and mode != "rule"
    if mode == "rule":
        # (a rule that computes no value for a row states no fact: the row answers missing, or not at all)
        want = {k: v for k, v in want.items() if k in got or not (v is ANY or None in v)}
    if mode == "where":
        must = {k for k, v in want.items() if None not in v}
        if not must <= set(got) or not set(got) <= set(want):
            return f"kept {sorted(got)}, expected {sorted(must)} (maybe {sorted(set(want) - must)})"
        return None
    if set(got) != set(want):
        return f"rows {sorted(got)}, expected {sorted(want)}"

    for k in sorted(want):
        if want[k] is ANY:
            continue
        if not any(same(got[k], w, exact) for w in want[k]):
            return f"id {k}: gave {got[k]!r}, expected {' or '.join(repr(w) for w in want[k])}"
        if exact and got[k] is not None and not isinstance(got[k], SQL_TYPES[kind]):
            return f"id {k}: gave {got[k]!r} of type {type(got[k]).__name__}, expected a {kind}"
    return None


def agree(got, road):
    """Where the evaluator allows several answers, every road still gives the same one as the SQL text."""
    mine, theirs = got[road], got["to_sql"]
    if road == "to_sql" or isinstance(mine, str) or isinstance(theirs, str):
        return None
    for k in mine:
        if k in theirs and not same(mine[k], theirs[k], False):
            return f"id {k}: gave {mine[k]!r}, the SQL text {theirs[k]!r}"
    return None


def result_kind(node):
    if node[0] == "col":
        return next(k for k, cs in COLUMNS.items() if node[1] in cs)
    if node[0] == "lit":
        return "num"
    if node[0] != "fn":
        return "bool"
    return F[node[1]][1]


def run(n, seed, only=None, verbose=True):
    rng = random.Random(seed)
    gen = Gen(rng, only)
    done, mismatches, counts = 0, [], collections.Counter()
    while done < n:
        world = World(random_rows(rng), rng.choice(ZONES))
        gen.rows = world.rows
        try:
            for _ in range(min(EXPRESSIONS_PER_WORLD, n - done)):
                x = rng.random()
                mode = ("select" if x < 0.45 else "where" if x < 0.7 else "group" if x < 0.8 else "per" if x < 0.87
                        else "window" if x < 0.93 else "rule")
                if mode == "rule":
                    gen.top = 3
                    kind = rng.choice(sorted(RULE_TYPES))
                    expr = gen.expr(kind, 3)
                    if expr is None or expr[0] != "fn":
                        continue
                    condition = gen.predicate(2) if rng.random() < 0.5 else None
                    if condition and "('col'," not in repr(condition):
                        # (a condition that reads no member leaves the head's subject out of the rule's body, which
                        # the engine refuses: a question for the rules, not for the functions)
                        condition = ("and", condition, ("cmp", ">", ("col", "id"), ("lit", 0)))
                    node = (f"r{done + 1}", expr, kind, condition)
                    want = expected(world, expr, "select")
                    holds = expected(world, condition, "where") if condition else {k: (True,) for k in want}
                    if any(v is ANY for v in want.values()) or any(ANY in v for v in holds.values()):
                        continue  # (a rule that stops on a value outside a domain would stop every later question)
                    # where the condition fails the rule states nothing; where it is open, either
                    want = {k: (None,) if k not in holds else v if None not in holds[k] else tuple(v) + (None,)
                            for k, v in want.items()}
                    done += 1
                    counts[mode] += 1
                    got = roads(world, node, mode)
                    for road in ROADS:
                        bad = compare(road, got[road], want, kind, mode) or agree(got, road)
                        if bad:
                            where = f" where {text(condition)}" if condition else ""
                            mismatches.append((mode, f"r = {text(expr)}{where}", road, bad, world.rows))
                            if verbose:
                                print(f"[{mode}] r = {text(expr)}{where}\n  {road}: {bad}")
                            break
                    continue
                if mode == "window":
                    gen.top = 2
                    node = (gen.expr(rng.choice(["int", "str", "dt", "bool"]), 2) or ("col", "i"),
                            gen.expr("num", 2) or ("col", "i"))
                    if not _reads_a_member(node[0]):
                        node = (("col", "s"), node[1])
                    if not _reads_a_member(node[1]):
                        node = (node[0], ("col", "d"))
                    want = expected_window(world, node)
                    if want is None:
                        continue
                    done += 1
                    counts[mode] += 1
                    got = roads(world, node, mode)
                    for road in ROADS:
                        bad = compare(road, got[road], want, "num", mode) or agree(got, road)
                        if bad:
                            mismatches.append((mode, f"{text(node[1])} per {text(node[0])}", road, bad, world.rows))
                            if verbose:
                                print(f"[{mode}] sum_over {text(node[1])} per {text(node[0])}\n  {road}: {bad}")
                            break
                    continue
                if mode in ("group", "per"):
                    gen.top = 2
                    node = (gen.expr(rng.choice(["int", "str", "dt", "bool"]), 2) or ("col", "i"),
                            gen.expr("num", 2) or ("col", "i"))
                    if node[0][0] == "lit":
                        node = (("col", "s"), node[1])
                    if not _reads_a_member(node[1]):
                        # (a sum over a value that reads no member has one binding, not one per row)
                        node = (node[0], ("col", "d"))
                    want = expected_groups(world, node)
                    if want is None:
                        continue
                    done += 1
                    counts[mode] += 1
                    got = roads(world, node, mode)
                    for road in ROADS:
                        bad = compare_groups(got[road], want)
                        if bad:
                            mismatches.append((mode, f"{text(node[0])} / sum {text(node[1])}", road, bad, world.rows))
                            if verbose:
                                print(f"[{mode}] {text(node[0])} / sum {text(node[1])}\n  {road}: {bad}")
                            break
                    continue
                node = gen.projection() if mode == "select" else gen.predicate()
                done += 1
                want = expected(world, node, mode)
                got = roads(world, node, mode)
                counts[mode] += 1
                counts["outside a domain"] += any(v is ANY or ANY in v for v in want.values())
                for road in ROADS:
                    bad = compare(road, got[road], want, result_kind(node), mode) or agree(got, road)
                    if bad:
                        mismatches.append((mode, text(node), road, bad, world.rows))
                        if verbose:
                            print(f"[{mode}] {text(node)}\n  {road}: {bad}")
                        break
        finally:
            world.close()
    return done, counts, mismatches


def main(argv):
    n = int(argv[0]) if argv else 200
    seed = int(argv[1]) if len(argv) > 1 else 1
    only = set(argv[2].split(",")) if len(argv) > 2 else None
    done, counts, mismatches = run(n, seed, only)
    print(f"{done} expressions ({dict(counts)}), {len(mismatches)} mismatches")
    return 1 if mismatches else 0
