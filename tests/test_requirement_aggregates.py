"""Requirements that compare a per-entity aggregate with a property of the entity it is grouped by.

`require(sum(Cov.bag.pick).per(Elem).where(Cov.elem == Elem) >= Elem.need)`: the aggregate ranges over its own rows
(joined by its own .where), so the requirement holds or fails per element. Checked on the three roads that run a
requirement (the registered SQL that Problem.verify runs, the checks before a read, and a violation query given as
a query) against hand-written SQL over the same rows. A sum over an element that nothing covers is 0, as the solver
reads the same constraint.
"""
import contextlib
import io
import operator
import random

import pytest

from dovra_duckdb import Integer, Model, String
from dovra_duckdb.reasoners.prescriptive import Problem
from dovra_duckdb.std import aggregates as agg

OPS = {"==": operator.eq, "!=": operator.ne, "<": operator.lt, "<=": operator.le, ">": operator.gt,
       ">=": operator.ge}
SQL_OPS = {"==": "=", "!=": "<>"}


def _model(composite):
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    Elem = m.Concept("Elem", identify_by={"eid": Integer, "zone": String} if composite else {"eid": Integer})
    Elem.need = m.Property(f"{Elem} has {Integer:need}")
    Bag = m.Concept("Bag", identify_by={"bid": String})
    Bag.pick = m.Property(f"{Bag} has {Integer:pick}")
    Cov = m.Concept("Cov", identify_by={"cid": Integer})
    Cov.elem = m.Property(f"{Cov} covers {Elem}")
    Cov.bag = m.Property(f"{Cov} in {Bag}")
    Cov.w = m.Property(f"{Cov} has {Integer:w}")
    return m, Elem, Bag, Cov


def _fill(m, composite, elems, bags, covers):
    """elems: [(eid, need)]; bags: [(bid, pick)]; covers: [(cid, eid or None, bid or None, w)]."""
    def lit(v):
        return "NULL" if v is None else repr(v)

    def elem_key(e):
        return "NULL" if e is None else (f"'{e}_z'" if composite else str(e))

    if elems:
        m.con.execute("INSERT INTO elem (eid, " + ("zone, " if composite else "") + "need) VALUES " + ", ".join(
            f"({e}, " + ("'z', " if composite else "") + f"{lit(n)})" for e, n in elems))
    if bags:
        m.con.execute("INSERT INTO bag (bid, pick) VALUES " + ", ".join(f"('{b}', {lit(p)})" for b, p in bags))
    if covers:
        m.con.execute("INSERT INTO cov (cid, elem_id, bag_id, w) VALUES " + ", ".join(
            f"({c}, {elem_key(e)}, {lit(b) if b is None else repr(b)}, {lit(w)})" for c, e, b, w in covers))


def _aggregate(fn, arg, Elem, Cov):
    value = {"cov": Cov, "w": Cov.w, "pick": Cov.bag.pick}[arg]
    return getattr(agg, fn)(value).per(Elem).where(Cov.elem == Elem)


def _oracle_violated(m, composite, fn, arg, op, side, as_query):
    """Whether some element breaks the requirement, by hand-written SQL."""
    key = "e.id" if composite else "e.eid"
    join = " JOIN bag b ON b.bid = c.bag_id" if arg == "pick" else ""
    column = {"cov": "DISTINCT c.cid", "w": "c.w", "pick": "b.pick"}[arg]
    value = f"(SELECT {fn}({column}) FROM cov c{join} WHERE c.elem_id = {key})"
    if fn == "sum":
        value = f"coalesce({value}, 0)"
    left, right = (value, "e.need") if side == "left" else ("e.need", value)
    comparison = f"{left} {SQL_OPS.get(op, op)} {right}"
    # A requirement is broken where its condition is false; a violation query names its violations directly. As
    # everywhere in the language, "not equal" also holds where the left side is missing.
    if as_query:
        test = comparison
    elif op == "==":
        test = f"({left} <> {right} OR {left} IS NULL)"
    else:
        test = f"NOT ({comparison})"
    return m.con.execute(f"SELECT count(*) FROM elem e WHERE {test}").fetchone()[0] > 0


def _condition(m, fn, arg, op, side, as_query, Elem, Cov):
    a = _aggregate(fn, arg, Elem, Cov)
    comparison = OPS[op](a, Elem.need) if side == "left" else OPS[op](Elem.need, a)
    return m.where(comparison) if as_query else comparison


def _violated_on_every_road(m, req, Elem):
    """(what Problem.verify says, what the check before a read says); each True when the requirement is broken."""
    answers = []
    for run in (lambda: Problem(m).verify(req), lambda: m.where(Elem.eid > -1).select(Elem.eid).to_df()):
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                run()
            answers.append(False)
        except ValueError as exc:
            assert "violated" in str(exc), exc
            answers.append(True)
    return tuple(answers)


@pytest.mark.parametrize("composite", [False, True])
@pytest.mark.parametrize("need_of_3, violated", [(0, False), (1, True), (None, False)])
def test_sum_of_a_path_per_element_against_its_need(composite, need_of_3, violated):
    # Element 3 is in no bag: its sum is 0, which meets a need of 0 and breaks a need of 1; a missing need is no
    # requirement. Elements 1 and 2 have what they need.
    m, Elem, _Bag, Cov = _model(composite)
    _fill(m, composite, [(1, 1), (2, 2), (3, need_of_3)], [("A", 1), ("B", 1)],
          [(1, 1, "A", None), (2, 2, "A", None), (3, 2, "B", None)])
    req = m.require(agg.sum(Cov.bag.pick).per(Elem).where(Cov.elem == Elem) >= Elem.need)
    assert _violated_on_every_road(m, req, Elem) == (violated, violated)
    assert _oracle_violated(m, composite, "sum", "pick", ">=", "left", False) == violated


def test_random_aggregates_compared_with_a_property_of_their_group():
    rng = random.Random(4107)
    seen = {True: 0, False: 0}
    for _ in range(36):
        composite = rng.random() < 0.3
        fn = rng.choice(["count", "sum", "min", "max", "avg"])
        arg = "cov" if fn == "count" and rng.random() < 0.5 else rng.choice(["w", "pick"])
        if arg == "cov" and fn != "count":
            arg = "w"
        op, side, as_query = rng.choice(list(OPS)), rng.choice(["left", "right"]), rng.random() < 0.25
        m, Elem, _Bag, Cov = _model(composite)
        elems = [(e, rng.choice([None, 0, 1, 1, 2, 3])) for e in range(1, rng.randint(1, 4) + 1)]
        bags = [(b, rng.choice([None, 0, 1, 2])) for b in "ABC"[:rng.randint(0, 3)]]
        covers = [(c, rng.choice([None] + [e for e, _ in elems] * 3), rng.choice([None, "A", "B", "C"]),
                   rng.choice([None, 0, 1, 2])) for c in range(1, rng.randint(0, 6) + 1)]
        _fill(m, composite, elems, bags, covers)
        req = m.require(_condition(m, fn, arg, op, side, as_query, Elem, Cov))
        expected = _oracle_violated(m, composite, fn, arg, op, side, as_query)
        case = (composite, fn, arg, op, side, as_query, elems, bags, covers)
        assert _violated_on_every_road(m, req, Elem) == (expected, expected), repr(case)
        seen[expected] += 1
    assert min(seen.values()) >= 8, seen
