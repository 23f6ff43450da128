"""Relationship facts stored in foreign-key columns, many in one define: random loads against a plain-Python model
of writing the facts one at a time (the later fact for a key wins; a fact naming an entity that no row is, nor
becomes by the end of the load, refuses the whole load), with value facts that create entities in between, keys of both
kinds (text keys 'NULL', 'None', '', quotes and NUL bytes), lookups by other fields, and reads on every road."""
import contextlib
import io
import random

import pytest

from dovra_duckdb import Integer, Model, String
from dovra_duckdb.loader import load_facts
from dovra_duckdb.property import ForeignKey

TEXT_KEYS = ["NULL", "None", "", "a'b", "z\x00w", "7", "x"]
NAMES = ["ann", "bob", "cy"]


def _world(text):
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    key_type = String if text else Integer
    P = m.Concept("Person", identify_by={"pid": key_type})
    P.name = m.Property(f"{P} has name {String}")
    P.age = m.Property(f"{P} has age {Integer}")
    C = m.Concept("Company", identify_by={"cid": key_type})
    P.employer = m.Property(f"{P} works at {C}")
    P.boss = m.Property(f"{P} reports to {P}")
    C.employs = m.Relationship(f"{C} employs {P}", mapped_to=ForeignKey("hired_by"))
    return m, P, C


class Expected:
    """Person rows as writing the facts one at a time leaves them."""

    def __init__(self, people, companies):
        self.people = {pid: {"name": name, "age": None, "employer": None, "boss": None, "hired_by": None}
                       for pid, name in people.items()}
        self.companies = set(companies)
        self.named = []

    def apply(self, kind, p, q, c, n, age):
        """The refusal the fact meets as it is written, or None; the entities it names are kept in `named`, which
        must all exist when the load ends."""
        people = self.people
        named = self.named
        if kind == "call":
            named += [("Person", p), ("Company", c)]
            if p in people:
                people[p]["employer"] = c
        elif kind in ("pair", "dotted"):
            if c not in self.companies:
                return f"sets 'employer' to Company.lookup(cid={c!r}), which matches no row"
            named.append(("Person", p))
            if p in people:
                people[p]["employer"] = c
        elif kind == "other-end-call":
            named += [("Person", p), ("Company", c)]
            if p in people:
                people[p]["hired_by"] = c
        elif kind == "other-end-pair":
            if p not in people:
                return f"sets 'employs' to Person.lookup(pid={p!r}), which matches no row"
            named.append(("Company", c))
            people[p]["hired_by"] = c
        elif kind == "self":
            named += [("Person", p), ("Person", q)]
            if p in people:
                people[p]["boss"] = q
        elif kind == "age":
            people.setdefault(p, {"name": None, "age": None, "employer": None, "boss": None, "hired_by": None})
            people[p]["age"] = age
        elif kind == "by-name":
            if not any(row["name"] == n for row in people.values()):
                return f"names Person.lookup(name={n!r}), which matches no Person"
            named.append(("Company", c))
            for row in people.values():
                if row["name"] == n:
                    row["employer"] = c
        return None

    def refusal_at_end(self):
        # Which of the missing entities the message names is not fixed.
        missing = any(key not in (self.people if concept == "Person" else self.companies)
                      for concept, key in self.named)
        return "which matches no " if missing else None

    def rows(self):
        return sorted(((pid, r["name"], r["age"], r["employer"], r["boss"], r["hired_by"])
                       for pid, r in self.people.items()), key=repr)


FACTS = {
    "call": lambda P, C, p, q, c, n, age: P.employer(P.lookup(pid=p), C.lookup(cid=c)),
    "pair": lambda P, C, p, q, c, n, age: P.employer((P.lookup(pid=p), C.lookup(cid=c))),
    "dotted": lambda P, C, p, q, c, n, age: P.lookup(pid=p).employer(C.lookup(cid=c)),
    "other-end-call": lambda P, C, p, q, c, n, age: C.employs(C.lookup(cid=c), P.lookup(pid=p)),
    "other-end-pair": lambda P, C, p, q, c, n, age: C.employs((C.lookup(cid=c), P.lookup(pid=p))),
    "self": lambda P, C, p, q, c, n, age: P.boss(P.lookup(pid=p), P.lookup(pid=q)),
    "age": lambda P, C, p, q, c, n, age: P.age((P.lookup(pid=p), age)),
    "by-name": lambda P, C, p, q, c, n, age: P.employer(P.lookup(name=n), C.lookup(cid=c)),
}


def _table(m):
    return sorted(m.con.execute("SELECT pid, name, age, employer_id, boss_id, hired_by FROM person").fetchall(),
                  key=repr)


def _linked(m, P, C):
    person, company = P.ref("pe"), C.ref("co")
    query = m.where(person.employer == company).select(person.pid.alias("p"), company.cid.alias("c"))
    frame = sorted(map(tuple, query.to_df()[["p", "c"]].itertuples(index=False)), key=repr)
    records = query.to_dict()
    records = records if isinstance(records, list) else [records]
    as_dict = sorted(((r["p"], r["c"]) for r in records), key=repr)
    through_sql = sorted(m.con.execute(query.to_sql()).fetchall(), key=repr)
    return frame, as_dict, through_sql


@pytest.mark.parametrize("text", [False, True], ids=["integer-keys", "text-keys"])
def test_random_foreign_key_loads_equal_facts_written_one_at_a_time(text):
    for seed in range(8):
        rng = random.Random(seed * 2 + text)

        def key():
            if text:
                return rng.choice(TEXT_KEYS) if rng.random() < 0.5 else str(rng.randrange(8))
            return rng.randrange(10)

        m, P, C = _world(text)
        people = {key(): rng.choice(NAMES) for _ in range(7)}
        companies = {key() for _ in range(5)}
        with contextlib.redirect_stdout(io.StringIO()):
            load_facts(m, [P.new(pid=p, name=n) for p, n in people.items()] + [C.new(cid=c) for c in companies])
        expected = Expected(people, companies)
        for _load in range(4):
            safe = rng.random() < 0.75
            plan = []
            for _ in range(rng.choice([3, 40, 120])):
                kind = rng.choice(list(FACTS))
                c = rng.choice(sorted(companies, key=repr)) if safe else key()
                p, q = (rng.choice(sorted(expected.people, key=repr)) if safe else key() for _ in range(2))
                plan.append((kind, p, q, c, rng.choice(NAMES), rng.randrange(90)))
            before = _table(m)
            trial = Expected({}, expected.companies)
            trial.people = {k: dict(v) for k, v in expected.people.items()}
            refusal = next((r for r in (trial.apply(*f) for f in plan) if r is not None), None)
            if refusal is None:
                refusal = trial.refusal_at_end()
            facts = [FACTS[kind](P, C, p, q, c, n, age) for kind, p, q, c, n, age in plan]
            if refusal is None:
                with contextlib.redirect_stdout(io.StringIO()):
                    load_facts(m, facts)
                expected = trial
                assert _table(m) == expected.rows(), (seed, plan)
            else:
                with pytest.raises(ValueError) as info, contextlib.redirect_stdout(io.StringIO()):
                    load_facts(m, facts)
                assert refusal in str(info.value) and "Nothing was written" in str(info.value), (seed, plan)
                assert _table(m) == before
        linked = sorted(((pid, r["employer"]) for pid, r in expected.people.items()
                         if r["employer"] in expected.companies), key=repr)
        assert _linked(m, P, C) == (linked, linked, linked)


def test_one_define_of_many_foreign_key_facts_writes_each_column_once():
    m, P, C = _world(False)
    load_facts(m, [P.new(pid=i) for i in range(50)] + [C.new(cid=i) for i in range(5)])
    statements = []
    execute = type(m.con).execute

    def counting(self, sql, *args, **kwargs):
        statements.append(" ".join(str(sql).split()))
        return execute(self, sql, *args, **kwargs)

    facts = [P.lookup(pid=i).employer(C.lookup(cid=i % 5)) for i in range(50)]
    facts += [C.employs(C.lookup(cid=i % 5), P.lookup(pid=i)) for i in range(50)]
    type(m.con).execute = counting
    try:
        load_facts(m, facts)
    finally:
        type(m.con).execute = execute
    updates = [s for s in statements if s.startswith("UPDATE")]
    assert len(updates) == 2, updates
    assert m.con.execute("SELECT count(*) FROM person WHERE employer_id = pid % 5 AND hired_by = pid % 5"
                         ).fetchone() == (50,)
