"""Benchmark: one define of many relationship facts stored in a foreign-key column or as bridge-table rows.

People and companies are created first; then one load_facts call links every person to a company through a
reference property (`Person.employer`, the column on the person's table) and through a relationship whose column
lives on the person's table but is declared on the company (`Company.employs`, mapped_to=ForeignKey). Facts are
given the three ways users write them: `Person.employer(Person.lookup(..), Company.lookup(..))`, the property call
`Person.employer((Person.lookup(..), Company.lookup(..)))` and `Company.employs(Company.lookup(..), Person.lookup(..))`.
Every tenth person is named twice (the later fact wins). The bridge form links each person to another through a
many-to-many relationship (`Person.knows`, a bridge table), every tenth person to a second one. Times cover
the load, commit and graph-cache notices.
Run: python bench/fact_loader.py [facts ...]
"""
import contextlib
import io
import sys
import time

from dovra_duckdb import Integer, Model, String
from dovra_duckdb.loader import load_facts
from dovra_duckdb.property import ForeignKey

FORMS = {
    "relationship call": lambda P, C, p, c: P.employer(P.lookup(pid=p), C.lookup(cid=c)),
    "property call": lambda P, C, p, c: P.employer((P.lookup(pid=p), C.lookup(cid=c))),
    "fk on the other end": lambda P, C, p, c: C.employs(C.lookup(cid=c), P.lookup(pid=p)),
    "bridge rows": lambda P, C, p, c: P.knows(P.lookup(pid=p), P.lookup(pid=(p + 1 + c) % _PEOPLE[0])),
}
# The number of people of the current world, for the bridge form's second end.
_PEOPLE = [0]


def _world(people):
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model()
    P = m.Concept("Person", identify_by={"pid": Integer})
    P.name = m.Property(f"{P} has name {String}")
    C = m.Concept("Company", identify_by={"cid": Integer})
    P.employer = m.Property(f"{P} works at {C}")
    C.employs = m.Relationship(f"{C} employs {P}", mapped_to=ForeignKey("hired_by"))
    P.knows = m.Relationship(f"{P} knows {P}")
    _PEOPLE[0] = people
    m.con.execute(f"INSERT INTO person (pid, name) SELECT i, 'p' || i FROM range({people}) t(i)")
    m.con.execute("INSERT INTO company (cid) SELECT i FROM range(100) t(i)")
    return m, P, C


def run(facts, form):
    m, P, C = _world(facts)
    make = FORMS[form]
    rules = [make(P, C, i, i % 100) for i in range(facts)] + [make(P, C, i, 99 - i % 100) for i in range(0, facts, 10)]
    start = time.perf_counter()
    load_facts(m, rules)
    took = time.perf_counter() - start
    if form == "bridge rows":
        sql = "SELECT count(*), sum(source_id * 7 + target_id) FROM rel_person_knows_person"
    else:
        column = "hired_by" if form == "fk on the other end" else "employer_id"
        sql = f"SELECT count({column}), sum({column}) FROM person"
    check = m.con.execute(sql).fetchone()
    return took, check


def main(sizes=(1_400, 20_000)):
    for facts in sizes:
        for form in FORMS:
            took, check = run(facts, form)
            print(f"{facts} facts ({form}): {took:.3f} s  [linked {check[0]}, key sum {check[1]}]")


if __name__ == "__main__":
    main(tuple(int(a) for a in sys.argv[1:]) or (1_400, 20_000))
