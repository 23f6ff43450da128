"""Every storage kind declared through the model, filled with rows and queried end to end through lumo."""
import pytest

from dovra_duckdb import Model, String


@pytest.fixture(scope="module")
def company():
    m = Model()
    person, dept = m.Concept("Person"), m.Concept("Dept")
    person.name = m.Property(f"{person} has {String:name}")
    dept.title = m.Property(f"{dept} has {String:title}")
    person.dept = m.Property(f"{person} works in {dept:dept}")          # foreign-key column
    person.knows = m.Relationship(f"{person} knows {person}")           # concept bridge
    person.tags = m.Relationship(f"{person} is tagged {String:tag}")    # value bridge
    person.vip = m.Relationship(f"{person} is vip")                     # Boolean flag column
    dept.staff = m.Relationship(f"{dept} employs {person:staff}")       # bridge between two concepts
    m.con.execute("INSERT INTO dept (id, title) VALUES ('d1', 'Sales'), ('d2', 'Ops')")
    m.con.execute("INSERT INTO person (id, name, dept_id, vip) VALUES "
                  "('1', 'Ann', 'd1', true), ('2', 'Bob', 'd1', false), ('3', 'Cy', NULL, NULL)")
    m.con.execute("INSERT INTO rel_person_knows_person VALUES ('1', '2'), ('2', '3')")
    m.con.execute("INSERT INTO rel_person_tags VALUES ('1', 'x'), ('1', 'y'), ('3', 'x')")
    m.con.execute("INSERT INTO rel_dept_staff_person VALUES ('d1', '1'), ('d2', '3')")
    return m, person, dept


CASES = {
    "foreign key": (lambda m, P, D: (lambda d: m.where(P.dept == d).select(P.name, d.title))(D.ref()),
                    [("Ann", "Sales"), ("Bob", "Sales")]),
    "concept bridge": (lambda m, P, D: (lambda f: m.where(P.knows(f)).select(P.name, f.name.alias("friend")))(P.ref()),
                       [("Ann", "Bob"), ("Bob", "Cy")]),
    "negated bridge membership": (
        lambda m, P, D: (lambda f: m.where(~P.knows(f), f.name == "Bob").select(P.name))(P.ref()),
        [("Bob",), ("Cy",)]),
    "value bridge": (lambda m, P, D: m.select(P.name, P.tags), [("Ann", "x"), ("Ann", "y"), ("Cy", "x")]),
    "flag column": (lambda m, P, D: m.where(P.vip()).select(P.name), [("Ann",)]),
    "bridge to another concept": (
        lambda m, P, D: (lambda s: m.where(D.staff(s)).select(D.title, s.name))(P.ref()),
        [("Ops", "Cy"), ("Sales", "Ann")]),
}


@pytest.mark.parametrize("build, expected", CASES.values(), ids=CASES.keys())
def test_storage_kind_round_trip(company, build, expected):
    m, person, dept = company
    rows = [tuple(r) for r in build(m, person, dept).to_df().itertuples(index=False)]
    assert sorted(rows) == sorted(expected)
