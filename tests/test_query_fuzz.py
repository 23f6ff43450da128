"""A fixed-seed batch of the random differential query tester: generated queries over small random worlds, on every
road (to_df, to_dict, the SQL of to_sql, the read-back road), against the reference evaluator. Shapes with known
open faults are skipped and counted; `make fuzz-queries` is the long run."""
import pytest

from query_fuzz import ir
from query_fuzz.known import KNOWN_OPEN
from query_fuzz.run import Report, check, run_batch
from query_fuzz.world import World, issue_rows

BATCH = 2300
SEED = 20261214


@pytest.fixture(scope="module")
def world():
    return World()


def test_fixed_batch_agrees_with_the_evaluator(world):
    report = Report()
    lines = []
    run_batch(BATCH, SEED, world=world, report=report, shrink_budget=150, log=lines.append, every_road=5)
    print(report.summary())
    assert not report.mismatches, "\n\n".join(lines)
    assert not report.unsupported, report.unsupported
    # Every family ran.
    assert all(report.ran[family] > 0 for family in report.ran)


def test_known_open_shapes_still_differ(world):
    """Each known-open entry matches its own repro, and the repro still gives a wrong answer; when it stops doing
    so the fault is mended and the entry must leave the list."""
    for entry in KNOWN_OPEN:
        assert entry.matches(entry.repro), entry.name
        world.load(entry.repro_rows())
        reason = check(world, entry.repro)
        assert reason is not None, f"{entry.name} now gives the right answer on every road: remove it from the list"


def test_evaluator_answers_the_reported_world(world):
    """The evaluator itself, on the hand-made world whose answers are known."""
    world.load(issue_rows())
    ev = ir.Evaluator(world.rows)
    def q(filters, columns):
        return ("q", tuple(filters), tuple(columns), None, False)

    def cnt(arg, per=(), where=()):
        return ("agg", "count", arg, tuple(per), tuple(where))

    p, f, c, o = ("var", "p"), ("var", "f"), ("var", "c"), ("var", "o")
    age, qty, pid = ("m", "p", "age"), ("m", "p", "qty"), ("m", "p", "pid")
    cases = [
        (q([], [("m", "p", "name"), cnt(f, [p], [("knows", "p", "f")])]), [("Ann", 1), ("Ann", 1), ("Bob", 0)]),
        (q([], [("agg", "max", ("nav", "o", ("buyer", "age")), (), ())]), [(40,)]),
        (q([("or", ("cmp", "==", age, ("lit", 40)), ("cmp", "==", qty, ("lit", 5)))], [cnt(p)]), [(2,)]),
        (q([("not", ("cmp", ">", age, ("lit", 35)))], [cnt(p)]), [(1,)]),
        (q([("not", ("tag", "p", ("lit", "early")))], [pid]), [(2,), (3,)]),
        (q([("tag", "p", ("tv", "t1")), ("tag", "p", ("tv", "t2")), ("cmp", "<", ("tv", "t1"), ("tv", "t2"))],
           [pid, ("tv", "t1"), ("tv", "t2")]), [(1, "early", "vip")]),
        (q([("not", ("cmp", "==", ("nav", "p", ("employer", "name")), ("lit", "Bolt")))], [pid]), [(1,), (2,), (3,)]),
        (q([("cmp", "==", ("m", "p", "employer"), c)], [("agg", "sum", cnt(p, [c]), (), ())]), [(2,)]),
        (q([("cmp", "==", ("m", "o", "buyer"), p)], [("agg", "avg", cnt(o, [p]), (), ())]), [(1.5,)]),
        (q([], [pid, ("case", ((((("pres", qty),), ("lit", "has")),)), ("lit", "none"))]),
         [(1, "has"), (2, "has"), (3, "none")]),
    ]
    for desc, expected in cases:
        rows, _ = ev.query(desc)
        assert sorted(rows, key=repr) == sorted(expected, key=repr), (desc, rows)


def _q(filters, columns):
    return ("q", tuple(filters), tuple(columns), None, False)


P, C, PID = ("var", "p"), ("var", "c"), ("m", "p", "pid")
WORKS_FOR = ("cmp", "==", ("m", "p", "employer"), C)
KNOWS_AGE = ("nav", "p", ("knows", "age"))
NAME_IS_ANN = ("cmp", "==", ("m", "f", "name"), ("lit", "Ann"))
AGE_IS_40 = ("cmp", "==", ("m", "f", "age"), ("lit", 40))
NAMES_OF = ("set", "concat", _q([NAME_IS_ANN], [("m", "f", "name")]), _q([AGE_IS_40], [("m", "f", "name")]))
NAN_ORDERS = [{"oid": 1, "buyer": 1, "amount": 10.0}, {"oid": 2, "buyer": 1, "amount": float("nan")},
              {"oid": 3, "buyer": 2, "amount": None}]


@pytest.mark.parametrize("desc, expected, orders", [
    # A case arm whose value reaches nothing falls through to the next arm; the row stays.
    (_q([], [PID, ("case", (((("pres", ("m", "p", "name")),), ("nav", "p", ("employer", "name"))),), ("lit", "none"))]),
     [(1, "Acme"), (2, "Acme"), (3, "none")], None),
    # A value-bridge test in an arm's condition is the arm's own: one row per person.
    (_q([], [PID, ("case", (((("tag", "p", ("lit", "vip")),), ("lit", "has")),), ("lit", "none"))]),
     [(1, "has"), (2, "has"), (3, "none")], None),
    (_q([], [PID, ("case", (((("cmp", "==", ("nav", "p", ("tags",)), ("lit", "early")),), ("lit", "has")),),
                            ("lit", "none"))]), [(1, "has"), (2, "none"), (3, "none")], None),
    # not_ and | over a many-to-many navigation in an aggregate's own where: each person counted once.
    (_q([], [("m", "c", "cid"), ("agg", "count", P, (C,), (WORKS_FOR, ("not", ("cmp", ">", KNOWS_AGE, ("lit", 35)))))]),
     [(1, 1), (2, 0)], None),
    (_q([], [("m", "c", "cid"), ("agg", "sum", ("m", "p", "age"), (C,), (
        WORKS_FOR, ("or", ("cmp", ">", KNOWS_AGE, ("lit", 0)), ("cmp", ">", ("m", "p", "age"), ("lit", 35)))))]),
     [(1, 70), (2, None)], None),
    # An exists filter restricts the rows an aggregate without per counts; failing everywhere, it leaves a count of 0.
    (_q([("exists", False, "f", (("knows", "p", "f"), ("cmp", "==", ("m", "f", "pid"), ("lit", 2))))],
        [("agg", "count", P, (), ())]), [(1,)], None),
    (_q([("exists", True, "p", (("cmp", "==", ("m", "p", "employer"), ("var", "C")),))],
        [("agg", "count", ("var", "C"), (), ())]), [(1,)], None),
    # NaN is a value: larger than any number, kept by a filter, the maximum of a column that holds it.
    (_q([("cmp", ">", ("m", "o", "amount"), ("lit", 100.0))], [("m", "o", "oid")]), [(2,)], NAN_ORDERS),
    (_q([], [("agg", "max", ("m", "o", "amount"), (), ())]), [(float("nan"),)], NAN_ORDERS),
    # A walk's nodes are rows of a concept: person 1 is not company 1.
    (("rpq", "PNode", ("plus", ("follows", "owns")), "ALL_SHORTEST", ("src", "dst", "length")), [(1, 2, 1)], None),
    (("rpq", ("lit", "PNode", (1, 9)), ("star", ("follows",)), "REACHABLE", ("src", "dst")), [(1, 1), (1, 2)], None),
    # A column of a set operation ranges over its rows: a value held three times matches three times.
    (_q([("cmp", "==", ("m", "p", "name"), ("ucol", "u", NAMES_OF, 0))], [PID]), [(1,)] * 3 + [(2,)] * 3, None),
    # A set operation as a filter: one copy of the query per member, combined by the operation.
    (_q([("setf", "union", (((("cmp", ">", ("m", "p", "age"), ("lit", 35)),), PID),
                            ((("cmp", "==", ("m", "p", "name"), ("lit", "Ann")),), PID)))], [("m", "p", "name")]),
     [("Ann",)], None),
])
def test_evaluator_follows_the_language(world, desc, expected, orders):
    """The evaluator's readings of case chains, many-valued navigations, exists, NaN, walks and set operations."""
    rows = issue_rows()
    if orders is not None:
        rows["order"] = [dict(o, placed=None) for o in orders]
    world.load(rows)
    got, _ = ir.Evaluator(world.rows).query(desc)
    assert sorted(map(ir._row_key, got), key=repr) == sorted(map(ir._row_key, expected), key=repr)
