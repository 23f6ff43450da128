"""A fixed-seed batch of the random differential query tester: generated queries over small random worlds, on every
road (to_df, to_dict, the SQL of to_sql, the read-back road), against the reference evaluator. Shapes with known
open faults are skipped and counted; `make fuzz-queries` is the long run."""
import pytest

from query_fuzz import ir
from query_fuzz.known import KNOWN_OPEN
from query_fuzz.run import Report, check, run_batch
from query_fuzz.world import World, issue_rows

BATCH = 1800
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
