"""Asks a few generated questions again and again over one changing world, and compares every answer with the
reference evaluator over the rows the tables hold at that moment.

    python -m cache_oracle [N] [SEED] [STEPS_PER_WORLD]          (from tests/; N steps in all)

Each world (query_oracle's first) keeps a pool of questions drawn by query_oracle's generator, parameterised ones
among them. A step is one of: a question of the pool asked again on every road of query_oracle (to_df, to_dict, the
text of to_sql run with its parameters, the library's own compile read back), built afresh for each, and the query
object kept since the pool was drawn asked once more; the same with new values for its parameters (a missing one
among them); two or three questions asked at once from threads; a write by a random road (changes.ROADS, the model's
API); a schema change (TRUNCATE, a column added or dropped); a write inside a transaction of the model's connection
with a question asked there before COMMIT or ROLLBACK.
"""
import collections
import contextlib
import datetime
import decimal
import io
import random
import sys
import threading

import duckdb

from query_oracle import world as world1
from query_oracle import world2
from query_oracle.gen import CONSTS, Builder, Gen
from query_oracle.gen2 import Evaluator2, Gen2
from query_oracle.known import known_open
from query_oracle.oracle import Evaluator
from query_oracle.run import check, classify, compare
from query_oracle.world import AGES, AMOUNTS, BORN, BUDGETS, NAMES, PRICES, SCORES

from . import changes, second
from .changes import IN_TRANSACTION, LONG_TEXT, ROADS

POOL = 5
# Shapes a pool draws its parameterised questions from, beside any other shape.
PARAM_SHAPES = ("parameterized", "param_range", "top_per", "parameterized", "param_range")
COUNTS = collections.Counter()
ABORTED = "Current transaction is aborted"
_O, _D, _P = ("v", "O"), ("v", "D"), ("v", "P")
# Questions a user asks again and again whatever the data holds: amounts (decimals a float may or may not hold) shown,
# summed and compared with a parameter, budgets summed past what a 64-bit integer holds, days compared with one.
USUAL = [
    ("amounts", {"vars": {"O": "Ord"}, "filters": [], "proj": [_O, ("prop", _O, "amount"), ("prop", _O, "price")]}),
    ("amount sums", {"vars": {"O": "Ord"}, "filters": [], "proj": [
        ("prop", _O, "buyer"), ("agg", "sum", ("prop", _O, "amount"), [("prop", _O, "buyer")], [], {})]}),
    ("amounts from", {"vars": {"O": "Ord"}, "filters": [
        ("cmp", ">=", ("prop", _O, "amount"), ("param", "lo", decimal.Decimal("-1.5")))],
        "proj": [_O, ("coalesce", ("prop", _O, "amount"), ("param", "lo", decimal.Decimal("-1.5")))]}),
    ("amount or price", {"vars": {"O": "Ord"}, "filters": [], "proj": [
        _O, ("coalesce", ("prop", _O, "price"), ("param", "p", decimal.Decimal("0.10")))]}),
    ("budget total", {"vars": {"D": "Dept"}, "filters": [], "proj": [("agg", "sum", ("prop", _D, "budget"), [], [], {})]}),
    ("budgets per title", {"vars": {"D": "Dept"}, "filters": [], "proj": [
        ("prop", _D, "title"), ("agg", "sum", ("prop", _D, "budget"), [("prop", _D, "title")], [], {})]}),
    ("born before", {"vars": {"P": "Person"}, "filters": [
        ("cmp", "<", ("prop", _P, "born"), ("param", "day", datetime.date(2000, 2, 29)))],
        "proj": [_P, ("prop", _P, "name"), ("prop", _P, "born")]}),
    ("names", {"vars": {"P": "Person"}, "filters": [("cmp", "!=", ("prop", _P, "name"), ("param", "n", "ann"))],
               "proj": [_P, ("prop", _P, "name"), ("prop", _P, "score")]}),
]
_C, _S, _M = ("v", "C"), ("v", "S"), ("v", "M")
# The same over the second world: whole decimals wider than a float holds, members its rules derive, managers.
USUAL2 = [
    ("gdps", {"vars": {"C": "City"}, "filters": [], "proj": [_C, ("prop", _C, "gdp"), ("prop", _C, "pop")]}),
    ("gdp total", {"vars": {"C": "City"}, "filters": [], "proj": [("agg", "sum", ("prop", _C, "gdp"), [], [], {})]}),
    ("seniors", {"vars": {"S": "Staff"}, "filters": [("bool", ("prop", _S, "senior"))],
                 "proj": [_S, ("prop", _S, "sname")]}),
    ("managers from", {"vars": {"M": "Manager"}, "filters": [("cmp", ">=", ("prop", _M, "level"), ("param", "lv", 3))],
                       "proj": [_M, ("prop", _M, "bonus"), ("prop", _M, "sname")]}),
    ("staff per home", {"vars": {"S": "Staff"}, "filters": [], "proj": [
        ("prop", _S, "home"), ("agg", "count", _S, [("prop", _S, "home")], [], {})]}),
    ("seniors but one", {"vars": {"S": "Staff"}, "filters": [
        ("bool", ("prop", _S, "senior")), ("cmp", "!=", ("prop", _S, "sname"), ("param", "n", "ann"))],
        "proj": [_S, ("prop", _S, "level")]}),
    ("peers from", {"vars": {"S": "Staff"}, "filters": [("cmp", ">=", ("prop", _S, "level"), ("param", "lv", 1))],
                    "proj": [_S, ("prop", ("nav", _S, "peer"), "sname")]}),
    ("busy", {"vars": {"B": "Busy"}, "filters": [], "proj": [("prop", ("v", "B"), "bsid"), ("prop", ("v", "B"), "bsite")]}),
]


class Kind:
    """One of query_oracle's worlds, with its questions, its rows read back and its changes."""

    def __init__(self, name, module, evaluator, gen, usual, changes_module):
        self.name, self.World, self.random_rows = name, module.World, module.random_rows
        self.Evaluator, self.Gen, self.usual = evaluator, gen, usual
        self.current_rows = changes_module.current_rows
        self.pick_write = changes_module.pick_write
        self.model_api = changes_module.model_api
        self.schema_change = changes_module.schema_change


KINDS = (Kind("first", world1, Evaluator, Gen, USUAL, changes), Kind("second", world2, Evaluator2, Gen2, USUAL2, second))


def params_of(q, found=None):
    """{name: value} of the parameters written in a question (nested tuples, lists and dicts)."""
    found = {} if found is None else found
    if isinstance(q, tuple) and len(q) == 3 and q[0] == "param" and isinstance(q[1], str):
        found.setdefault(q[1], q[2])
    elif isinstance(q, (tuple, list)):
        for item in q:
            params_of(item, found)
    elif isinstance(q, dict):
        for item in q.values():
            params_of(item, found)
    return found


def with_params(q, values):
    """The question with its parameters bound to `values` instead."""
    if isinstance(q, tuple) and len(q) == 3 and q[0] == "param" and q[1] in values:
        return ("param", q[1], values[q[1]])
    if isinstance(q, tuple):
        return tuple(with_params(item, values) for item in q)
    if isinstance(q, list):
        return [with_params(item, values) for item in q]
    if isinstance(q, dict):
        return {k: with_params(item, values) for k, item in q.items()}
    return q


def new_value(name, old, rnd):
    """(the value the library is given, the value the evaluator reads) of another value of the parameter's kind, or
    a missing one (a cut's size is a count, never missing). A day is now and then given as the moment of its
    midnight in UTC, named with a UTC offset; a number now and then as a number of the other kind."""
    if name == "k":
        return rnd.randint(0, 4)
    if rnd.random() < 0.15:
        return None
    if isinstance(old, bool):
        return rnd.choice([True, False])
    if isinstance(old, int):
        return rnd.choice(AGES + BUDGETS + [-1, 2 ** 40, 2.5, -0.5])
    if isinstance(old, float):
        return rnd.choice(SCORES + [-0.0, 1e300, 2, -3])
    if isinstance(old, decimal.Decimal):
        return rnd.choice(PRICES + AMOUNTS)
    if isinstance(old, datetime.date):
        day = rnd.choice(BORN + [datetime.date(1970, 1, 1)])
        if rnd.random() < 0.4:
            hours = rnd.choice([-5, 0, 2, 9])
            zone = datetime.timezone(datetime.timedelta(hours=hours))
            moment = datetime.datetime(day.year, day.month, day.day, tzinfo=datetime.timezone.utc).astimezone(zone)
            return Moment(moment, day)
        return day
    if isinstance(old, str):
        return rnd.choice(NAMES + world2.SNAMES + world2.CODES + ["", "o'brien", LONG_TEXT])
    return old


def with_consts(q, rnd):
    """The question with about half its constants of a number, text or day given other values of their kinds (as a
    program builds the same question again from other values); a value met twice changes alike, so that a term
    written twice (a key shown and grouped by) stays one term."""
    pools = {int: CONSTS["int"], float: CONSTS["float"], decimal.Decimal: CONSTS["decimal"],
             datetime.date: CONSTS["date"], str: CONSTS["str"]}
    changed = {}

    def walk(t):
        if isinstance(t, tuple) and len(t) == 2 and t[0] == "const" and type(t[1]) in pools:
            key = (type(t[1]), t[1])
            if key not in changed:
                changed[key] = rnd.choice(pools[type(t[1])]) if rnd.random() < 0.5 else t[1]
            return ("const", changed[key])
        if isinstance(t, tuple):
            return tuple(walk(item) for item in t)
        if isinstance(t, list):
            return [walk(item) for item in t]
        if isinstance(t, dict):
            return {k: walk(item) for k, item in t.items()}
        return t
    return walk(q)


class Moment:
    """A parameter's value given to the library as a zoned moment, read by the evaluator as the day it starts."""

    def __init__(self, moment, day):
        self.moment, self.day = moment, day

    def __repr__(self):
        return self.moment.isoformat()


def bound(q, for_library):
    """The question with each Moment parameter as the library or the evaluator reads it."""
    return with_params(q, {n: (v.moment if for_library else v.day) for n, v in params_of(q).items()
                           if isinstance(v, Moment)})


def fresh_fault(kind, rows, q, fic, answer):
    """Whether a model made afresh over `rows` answers `q` wrongly too (None when no such model can be made: a
    column's type widened may hold values the model's own types cannot). Run on a thread of its own, so that the
    model active on the caller's thread stays."""
    found = [None]

    def fresh():
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                world = kind.World(rows)
        except Exception:  # noqa: BLE001
            return
        try:
            found[0] = check(world, q, None, fic, stored=False, answer=answer) is not None
        finally:
            world.close()
    thread = threading.Thread(target=fresh)
    thread.start()
    thread.join()
    return found[0]


class Asked:
    """One question of the pool: its terms, its parameters' first values and the query object built when drawn."""

    def __init__(self, world, shape, q, fic):
        self.shape, self.q, self.fic = shape, q, fic
        self.first = params_of(q)
        b = Builder(world, fic)
        self.kept = b.query(q)


def kept_fault(world, asked, q, answer):
    """None when the query object built when the pool was drawn, asked again with the parameters of `q`, gives the
    evaluator's answer, else a reason."""
    params = params_of(q)
    try:
        df = asked.kept.to_df(params or None)
    except Exception as exc:  # noqa: BLE001 - a refusal is an answer to compare
        return "error: " + (type(exc).__name__ + ": " + str(exc)).splitlines()[0][:200]
    rows = [tuple(r) for r in df.itertuples(index=False, name=None)]
    return compare(rows, answer[0], answer[1])


class Session:
    """One world, its pool of questions and the history of its steps."""

    def __init__(self, rnd):
        self.rnd = rnd
        with contextlib.redirect_stdout(io.StringIO()):
            self.kind = rnd.choice(KINDS)
            self.world = self.kind.World(self.kind.random_rows(rnd))
        self.raw = self.world.model.con._con
        self.gen = self.kind.Gen(rnd)
        self.history = collections.deque(maxlen=12)
        # The draws of the steps added since the seeds' fixed runs were chosen, made apart so those runs stay as they
        # were (seeded from the state of ``rnd``, which reading does not move).
        self.side = random.Random(rnd.getstate()[1][0])
        self.bad = []
        self.pool = []
        # (the first of them, the plainest, always among them)
        usual = [self.kind.usual[0]] + rnd.sample(self.kind.usual[1:], 2)
        for k in range(POOL * 3):
            if len(self.pool) >= POOL:
                break
            if usual:
                shape, q = usual.pop()
            else:
                shape, q = self.gen.query(rnd.choice(PARAM_SHAPES) if k % 2 == 0 else None)
            fic = rnd.random() < 0.7
            if self.kind.name != "first":
                shape = self.kind.name + ":" + shape
            try:
                asked = Asked(self.world, shape, q, fic)
            except Exception:  # noqa: BLE001 - a question the builder cannot write is no question of the pool
                continue
            # A question the roads answer wrongly on its first asking is query_oracle's to find: it stays out.
            if self.ask_once(asked, q, "first") is None:
                self.pool.append(asked)
            else:
                COUNTS["left out: wrong on the first asking"] += 1

    def close(self):
        self.world.close()

    def ask_once(self, asked, q, where, record=False, kept=True):
        """Compares every road's answer to `q` with the evaluator's (and the kept query object's, unless `kept` is
        false: its constants are the first ones); returns the mismatches (None when none)."""
        rows = self.kind.current_rows(self.world.model.con)
        self.world.rows = rows
        answer = self.kind.Evaluator(rows).query(bound(q, False))
        q = bound(q, True)
        bad = check(self.world, q, None, asked.fic, stored=False, answer=answer) or {}
        reason = kept and kept_fault(self.world, asked, q, answer)
        if reason:
            bad["kept"] = reason
        COUNTS["answers"] += 1
        # A known fault of DuckDB's that aborts the open transaction leaves the roads after it refused as aborted.
        known = known_open({k: v for k, v in bad.items() if ABORTED not in str(v)} or bad)
        if bad and known:
            COUNTS["known open: " + known] += 1
            return None
        if bad and record:
            if fresh_fault(self.kind, rows, q, asked.fic, answer):
                # Wrong on a model made afresh over the same rows, too: a fault of the question's shape (query_oracle
                # finds those), told apart from a fault of asking again.
                where += " (also on a fresh model)"
            self.bad.append((list(self.history), where, asked.shape, q, bad))
        return bad or None

    def ask(self, where, new_params=False, asked=None, new_consts=False):
        asked = asked or self.rnd.choice(self.pool)
        q = with_consts(asked.q, self.rnd) if new_consts else asked.q
        if new_params and asked.first:
            q = with_params(q, {n: new_value(n, v, self.rnd) for n, v in asked.first.items()})
        self.history.append(f"ask {asked.shape} {params_of(q) or ''}"[:300])
        return self.ask_once(asked, q, where, record=True, kept=not new_consts)

    def ask_in_threads(self):
        """Two or three questions asked at once from threads, each built afresh and the kept object asked again,
        through the library's own roads (the SQL text is for one caller at a time on a connection)."""
        picked = [self.rnd.choice(self.pool) for _ in range(self.rnd.randint(2, 3))]
        asks = []
        for a in picked:
            q = a.q
            if a.first and self.rnd.random() < 0.5:
                q = with_params(q, {n: new_value(n, v, self.rnd) for n, v in a.first.items()})
            asks.append((a, q))
        self.history.append("ask from threads " + ", ".join(f"{a.shape} {params_of(q) or ''}" for a, q in asks))
        rows = self.kind.current_rows(self.world.model.con)
        self.world.rows = rows
        answers = [self.kind.Evaluator(rows).query(bound(q, False)) for _, q in asks]
        asks = [(a, bound(q, True)) for a, q in asks]
        found = [None] * len(asks)
        # (built here: the free functions find the model that is active on the thread that builds)
        built = [(Builder(self.world, a.fic).query(q), Builder(self.world, a.fic).query(q)) for a, q in asks]

        def one(k):
            a, q = asks[k]
            bad = {}
            try:
                params = params_of(q) or None
                got = {"to_df": [tuple(r) for r in built[k][0].to_df(params).itertuples(index=False, name=None)],
                       "to_dict": [tuple(r.values()) for r in built[k][1].to_dict(params)]}
                for road, rows_got in got.items():
                    reason = compare(rows_got, *answers[k])
                    if reason:
                        bad[road] = reason
            except Exception as exc:  # noqa: BLE001 - a refusal is an answer to compare
                bad["threads"] = "error: " + (type(exc).__name__ + ": " + str(exc)).splitlines()[0][:200]
            reason = kept_fault(self.world, a, q, answers[k])
            if reason:
                bad["kept"] = reason
            found[k] = bad
        threads = [threading.Thread(target=one, args=(k,)) for k in range(len(asks))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for (a, q), bad in zip(asks, found):
            COUNTS["answers"] += 1
            if bad and known_open(bad):
                COUNTS["known open: " + known_open(bad)] += 1
            elif bad:
                self.bad.append((list(self.history), "threads", a.shape, q, bad))

    def write(self, in_transaction=False):
        rnd, m = self.rnd, self.world.model
        if not in_transaction and rnd.random() < 0.15:
            self.history.append(self.kind.model_api(self.world, rnd))
            return
        road = rnd.choice(IN_TRANSACTION if in_transaction else sorted(ROADS))
        w = self.kind.pick_write(self.raw, rnd)
        self.history.append(f"write {w!r} by {road}"[:400])
        ROADS[road](m, self.raw, w)

    def transaction(self):
        """Writes inside a transaction of the model's connection, a question asked there, then COMMIT or ROLLBACK."""
        con = self.rnd.choice([self.world.model.con, self.raw])
        self.history.append("BEGIN")
        con.execute("BEGIN")
        try:
            # Now and then a schema change inside the transaction, undone if it rolls back.
            if self.side.random() < 0.25:
                self.history.append(self.kind.schema_change(self.world, self.side, self.raw, in_transaction=True))
            for _ in range(self.rnd.randint(1, 3)):
                self.write(in_transaction=True)
            self.ask("inside a transaction", self.rnd.random() < 0.5)
        except Exception:
            con.execute("ROLLBACK")
            raise
        end = self.rnd.choice(["COMMIT", "ROLLBACK"])
        self.history.append(end)
        try:
            con.execute(end)
        except duckdb.TransactionException:  # a transaction a known fault aborted commits nothing
            con.execute("ROLLBACK")

    def step(self):
        rnd = self.rnd
        kind = rnd.choices(["again", "new params", "new constants", "threads", "write", "schema", "transaction"],
                           [4, 4, 2, 1.5, 5, 1.2, 1])[0]
        COUNTS[kind] += 1
        if kind in ("again", "new params", "new constants"):
            self.ask(kind, kind == "new params", new_consts=kind == "new constants")
        elif kind == "threads":
            self.ask_in_threads()
        elif kind == "write":
            self.write()
        elif kind == "schema":
            self.history.append(self.kind.schema_change(self.world, rnd, self.raw))
        else:
            self.transaction()


def run(n, seed, per_world=40, verbose=True):
    """Runs `n` steps from `seed`; returns (steps run, answers compared, mismatches)."""
    rnd = random.Random(seed)
    bad, done = [], 0
    answers = COUNTS["answers"]
    while done < n:
        s = Session(rnd)
        try:
            if not s.pool:
                continue
            for _ in range(min(per_world, n - done)):
                done += 1
                try:
                    s.step()
                except Exception as exc:  # noqa: BLE001 - a step that fails ends this world's run
                    s.bad.append((list(s.history), "step failed", "-", None,
                                  {"step": (type(exc).__name__ + ": " + str(exc))[:300]}))
                    break
        finally:
            s.close()
        for case in s.bad:
            bad.append(case)
            if verbose:
                history, where, shape, q, reasons = case
                print(f"MISMATCH {where} [{shape}] {classify(reasons)}\n  query: {q}\n  steps: {' | '.join(history)}"
                      "\n  " + "\n  ".join(f"{k}: {v}" for k, v in reasons.items()), flush=True)
    return done, COUNTS["answers"] - answers, bad


def main(argv):
    n = int(argv[0]) if argv else 300
    seed = int(argv[1]) if len(argv) > 1 else 1
    per_world = int(argv[2]) if len(argv) > 2 else 40
    done, answers, bad = run(n, seed, per_world)
    print(f"{done} steps, {answers} answers compared, {len(bad)} mismatches "
          f"({100.0 * len(bad) / max(answers, 1):.1f}%); " + ", ".join(f"{k} {v}" for k, v in sorted(COUNTS.items())))
    for c, k in collections.Counter(f"{where}: {classify(r)}" for _, where, _, _, r in bad).most_common():
        print(f"  {k:5d}  {c}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
