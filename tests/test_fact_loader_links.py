"""Relationship facts and property-reference-call facts: foreign keys, bridges and value columns, from literals,
data frames and joins, with the edge-cache notices that follow edge writes."""
import re

import duckdb
import numpy as np
import pandas as pd
import pytest

from dovra_duckdb import Model, Integer, String, concept_union
from dovra_duckdb.concept_helpers import RelationshipFact
from dovra_duckdb.loader import load_facts
from dovra_duckdb.property import ForeignKey


def build(model):
    Person = model.Concept("Person", identify_by={"pid": Integer})
    Person.name = model.Property(f"{Person} has name {String}")
    Person.age = model.Property(f"{Person} has age {Integer}")
    Company = model.Concept("Company", identify_by={"cid": Integer})
    Company.title = model.Property(f"{Company} has title {String}")
    Person.employer = model.Property(f"{Person} works at {Company}")
    Person.knows = model.Relationship(f"{Person} knows {Person}")
    Company.employs = model.Relationship(f"{Company} employs {Person}", mapped_to=ForeignKey("hired_by"))
    Student = model.Concept("Student", extends=[Person])
    model.P, model.C, model.S = Person, Company, Student
    load_facts(model, [Person.new(pid=i, name=n) for i, n in ((1, "Ann"), (2, "Bob"), (3, "Cy"))]
               + [Company.new(cid=10, title="Acme"), Company.new(cid=11, title="Bolt")])
    return model


@pytest.fixture
def m():
    return build(Model())


def rows(m, sql):
    return sorted(m.con.execute(sql).fetchall(), key=repr)


def snapshot(m):
    names = [r[0] for r in m.con.execute("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall()]
    return {n: rows(m, f'SELECT * FROM "{n}"') for n in names}


LITERAL_CASES = [
    ("property-fk-by-call", lambda m: [m.P.employer(m.P.lookup(pid=1), m.C.lookup(cid=10))],
     "SELECT pid, employer_id FROM person WHERE employer_id IS NOT NULL", [(1, 10)]),
    ("bridge-by-pair", lambda m: [m.P.knows(m.P.lookup(pid=1), m.P.lookup(pid=2))] * 2,
     "SELECT * FROM rel_person_knows_person", [(1, 2)]),
    ("bridge-by-whole-float-keys", lambda m: [m.P.knows(m.P.lookup(pid=np.float64(1.0)), m.P.lookup(pid=2.0))],
     "SELECT * FROM rel_person_knows_person", [(1, 2)]),
    ("bridge-by-creation-fact", lambda m: [RelationshipFact("knows", m.P.new(pid=2), m.P.lookup(pid=3))],
     "SELECT * FROM rel_person_knows_person", [(2, 3)]),
    ("relationship-fk-on-target", lambda m: [m.C.employs(m.C.lookup(cid=11), m.P.lookup(pid=3))],
     "SELECT pid, hired_by FROM person WHERE hired_by IS NOT NULL", [(3, 11)]),
    ("subtype-bridge", lambda m: [m.S.new(pid=7, name="Stu"), m.S.knows(m.S.lookup(pid=7), m.P.lookup(pid=1))],
     "SELECT * FROM rel_student_knows_person", [(7, 1)]),
    ("property-call-literal-pair", lambda m: [m.P.employer((m.P.lookup(pid=2), m.C.lookup(cid=11)))],
     "SELECT pid, employer_id FROM person WHERE employer_id IS NOT NULL", [(2, 11)]),
    ("property-call-value-update", lambda m: [m.P.age((m.P.lookup(pid=1), np.int64(30)))],
     "SELECT pid, age FROM person WHERE age IS NOT NULL", [(1, 30)]),
    ("property-call-value-insert", lambda m: [m.P.age((m.P.lookup(pid=9), 40))],
     "SELECT pid, age FROM person WHERE age IS NOT NULL", [(9, 40)]),
]


@pytest.mark.parametrize("facts, sql, expected", [c[1:] for c in LITERAL_CASES], ids=[c[0] for c in LITERAL_CASES])
def test_literal_links(m, facts, sql, expected):
    load_facts(m, facts(m))
    assert rows(m, sql) == expected


def test_relationship_fact_reads_back_through_queries(m):
    load_facts(m, [m.P.knows(m.P.lookup(pid=1), m.P.lookup(pid=3)),
                   m.P.employer((m.P.lookup(pid=1), m.C.lookup(cid=10)))])
    P, C = m.P, m.C
    assert m.where(P.name == "Ann").select(P.knows.name.alias("f")).to_df()["f"].tolist() == ["Cy"]
    assert m.where(P.employer == C, P.name == "Ann").select(C.title).to_df()["title"].tolist() == ["Acme"]


def test_foreign_key_fact_replaces_the_earlier_key(m):
    load_facts(m, [m.P.employer((m.P.lookup(pid=1), m.C.lookup(cid=10)))])
    load_facts(m, [m.P.employer((m.P.lookup(pid=1), m.C.lookup(cid=11)))])
    assert rows(m, "SELECT employer_id FROM person WHERE pid = 1") == [(11,)]


def test_frame_links(m):
    P, C = m.P, m.C
    w = m.data(pd.DataFrame({"who": [1, 2, 3], "friend": [2, None, 1], "firm": [10, 11, 10]}))
    load_facts(m, [P.knows(P.lookup(pid=w.who), P.lookup(pid=w.friend)),
                   C.employs(C.lookup(cid=w.firm), P.lookup(pid=w.who))])
    load_facts(m, [P.knows(P.lookup(pid=w.who), P.lookup(pid=w.friend))])
    assert rows(m, "SELECT * FROM rel_person_knows_person") == [(1, 2), (3, 1)]
    assert rows(m, "SELECT pid, hired_by FROM person") == [(1, 10), (2, 11), (3, 10)]


def test_series_pair_becomes_a_frame(m):
    P = m.P
    load_facts(m, [P.knows(P.lookup(pid=pd.Series([1, 2])), P.lookup(pid=pd.Series([3, 3])))])
    assert rows(m, "SELECT * FROM rel_person_knows_person") == [(1, 3), (2, 3)]


def test_property_call_from_frame_and_by_join(m):
    P, C = m.P, m.C
    w = m.data(pd.DataFrame({"pid": [1, 2], "firm": [11, 10], "age": [50, 60]}))
    load_facts(m, [P.employer((P.lookup(pid=w.pid), C.lookup(cid=w.firm))), P.age((P.lookup(pid=w.pid), w.age))])
    assert rows(m, "SELECT pid, employer_id, age FROM person WHERE pid < 3") == [(1, 11, 50), (2, 10, 60)]
    C.boss_pid = m.Property(f"{C} has boss_pid {Integer}")
    m.con.execute("UPDATE company SET boss_pid = 3 WHERE cid = 11")
    C.lead = m.Relationship(f"{C} led by {P}")
    load_facts(m, [C.lead(P.lookup(pid=C.boss_pid))])
    assert rows(m, "SELECT * FROM rel_company_lead_person") == [(11, 3)]


def test_unknown_facts_are_skipped(m, capsys):
    before = snapshot(m)
    load_facts(m, [object(), "text", m.P.employer(m.C.lookup(cid=10))])
    assert snapshot(m) == before
    assert "was not written" in capsys.readouterr().out


REFUSALS = [
    ("target-lookup-matches-nothing", lambda m: [m.P.employer((m.P.lookup(pid=1), m.C.lookup(cid=99)))],
     ValueError, "sets 'employer' to Company.lookup(cid=99), which matches no row. Nothing was written -- writing it "
                 "would leave the link pointing at nothing (or clear an existing one). Create the target first, or "
                 "correct the lookup."),
    # A fact naming by its key (or by another field) an entity that no row is refuses the load.
    *[(f"names-no-entity-{name}", facts, ValueError, "which matches no") for name, facts in [
        ("bridge-source", lambda m: [m.P.knows(m.P.lookup(pid=99), m.P.lookup(pid=1))]),
        ("bridge-target", lambda m: [m.P.knows(m.P.lookup(pid=1), m.P.lookup(pid=99))]),
        ("bridge-pair-source", lambda m: [m.P.knows((m.P.lookup(pid=99), m.P.lookup(pid=1)))]),
        ("bridge-creation-not-loaded", lambda m: [m.P.new(pid=98).knows(m.P.lookup(pid=1))]),
        ("bridge-by-name", lambda m: [m.P.knows(m.P.lookup(name="Zed"), m.P.lookup(pid=1))]),
        ("property-fk-source", lambda m: [m.P.employer(m.P.lookup(pid=99), m.C.lookup(cid=10))]),
        ("property-fk-target", lambda m: [m.P.employer(m.P.lookup(pid=1), m.C.lookup(cid=99))]),
        ("property-fk-pair-source", lambda m: [m.P.employer((m.P.lookup(pid=99), m.C.lookup(cid=10)))]),
        ("property-fk-dotted-source", lambda m: [m.P.lookup(pid=99).employer(m.C.lookup(cid=10))]),
        ("property-fk-pair-source-by-name", lambda m: [m.P.employer((m.P.lookup(name="Zed"), m.C.lookup(cid=10)))]),
        ("relationship-fk-source", lambda m: [m.C.employs(m.C.lookup(cid=99), m.P.lookup(pid=1))]),
        ("relationship-fk-target", lambda m: [m.C.employs(m.C.lookup(cid=10), m.P.lookup(pid=99))]),
        *[(f"frame-{name}", (lambda fact: lambda m: fact(m, m.data(pd.DataFrame(
            {"a": [1, 2, 3], "b": [2, None, 99], "c": [10, 11, 12]}))))(fact)) for name, fact in [
            ("bridge", lambda m, w: [m.P.knows(m.P.lookup(pid=w.a), m.P.lookup(pid=w.b))]),
            ("bridge-pair", lambda m, w: [m.P.knows((m.P.lookup(pid=w.a), m.P.lookup(pid=w.b)))]),
            ("property-fk", lambda m, w: [m.P.employer(m.P.lookup(pid=w.a), m.C.lookup(cid=w.c))]),
            ("relationship-fk", lambda m, w: [m.C.employs(m.C.lookup(cid=w.c), m.P.lookup(pid=w.a))]),
        ]],
        ("inline-foreign-key", lambda m: [m.P.new(pid=4, employer=m.C.lookup(cid=99))]),
        ("inline-foreign-key-by-title", lambda m: [m.P.new(pid=4, employer=m.C.lookup(title="Nope"))]),
        ("many-facts-one-missing", lambda m: [m.P.knows(m.P.lookup(pid=i % 3 + 1), m.P.lookup(pid=i % 2 + 1))
                                              for i in range(20)] + [m.P.knows(m.P.lookup(pid=2), m.P.lookup(pid=4))]),
    ]],
    ("union-member", lambda m: [m.U_fact], ValueError, "is a union-typed relationship over ['Company', 'Person'] -- "
                                                       "'Student' is not one of its declared members"),
    ("database-error", lambda m: [m.P.knows(m.P.lookup(pid=1), m.P.lookup(pid="x"))], duckdb.Error, ""),
]


@pytest.mark.parametrize("facts, error, message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_failed_load_leaves_every_table_as_it_was(m, facts, error, message):
    Thing = m.Concept("Thing", identify_by={"tid": Integer})
    Party = concept_union(m.P, m.C)
    Thing.owner = m.Relationship(f"{Thing} owned by {Party}", mapped_to=ForeignKey("owner_key"))
    m.U_fact = Thing.owner(Thing.lookup(tid=1), m.S.lookup(pid=1))
    facts = facts(m)  # a frame is stored as it is made, before the load
    before = snapshot(m)
    with pytest.raises(error) as info:
        load_facts(m, [m.P.new(pid=50, name="New"), m.P.knows(m.P.lookup(pid=2), m.P.lookup(pid=1))] + facts)
    assert message in str(info.value)
    assert snapshot(m) == before


def test_a_link_to_an_entity_the_same_load_creates_is_written(m):
    load_facts(m, [m.P.knows(m.P.lookup(pid=1), m.P.lookup(pid=60)), m.P.new(pid=60, name="Late"),
                   m.P.employer(m.P.lookup(pid=60), m.C.lookup(cid=12)), m.C.new(cid=12),
                   m.P.age((m.P.lookup(pid=61), 5)), m.P.knows(m.P.lookup(pid=61), m.P.lookup(pid=60)),
                   # A creation's field that looks up an entity created after it in the same load finds it.
                   m.P.new(pid=62, employer=m.C.lookup(cid=13)), m.C.new(cid=13)])
    assert rows(m, "SELECT * FROM rel_person_knows_person") == [(1, 60), (61, 60)]
    assert rows(m, "SELECT pid, employer_id FROM person WHERE employer_id IS NOT NULL") == [(60, 12), (62, 13)]


def test_union_typed_key_is_written_as_text(m):
    Thing = m.Concept("Thing", identify_by={"tid": Integer})
    Party = concept_union(m.P, m.C)
    Thing.owner = m.Relationship(f"{Thing} owned by {Party}", mapped_to=ForeignKey("owner_key"))
    load_facts(m, [Thing.new(tid=1), Thing.owner(Thing.lookup(tid=1), m.C.lookup(cid=10))])
    assert rows(m, "SELECT tid, owner_key FROM thing") == [(1, "10")]


def test_edge_cache_failure_is_printed_and_the_rows_stay(capsys):
    # A connection that cannot load the extension: every lumo_add_edge call fails.
    model = build(Model(connection=duckdb.connect(), require_extension=False))
    capsys.readouterr()
    load_facts(model, [model.P.knows(model.P.lookup(pid=1), model.P.lookup(pid=2)),
                       model.P.new(pid=4, knows=model.P.lookup(pid=1))])
    out = capsys.readouterr().out
    assert out.count("WARNING: lumo_add_edge cache sync failed (") == 4
    assert rows(model, "SELECT * FROM rel_person_knows_person") == [(1, 2), (4, 1)]


FRAME_CASES = [
    ("relationship-call-property-fk", lambda m, w: [m.P.employer(m.P.lookup(pid=w.who), m.C.lookup(cid=w.firm))],
     "SELECT pid, employer_id FROM person WHERE employer_id IS NOT NULL", [(1, 10), (2, 11), (3, 10)]),
    ("property-call-bridge", lambda m, w: [m.P.knows((m.P.lookup(pid=w.who), m.P.lookup(pid=w.friend)))],
     "SELECT * FROM rel_person_knows_person", [(1, 2), (3, 1)]),
    ("property-call-relationship-fk", lambda m, w: [m.C.employs((m.C.lookup(cid=w.firm), m.P.lookup(pid=w.who)))],
     "SELECT pid, hired_by FROM person", [(1, 10), (2, 11), (3, 10)]),
]


@pytest.mark.parametrize("facts, sql, expected", [c[1:] for c in FRAME_CASES], ids=[c[0] for c in FRAME_CASES])
def test_frame_link_roads(m, facts, sql, expected):
    w = m.data(pd.DataFrame({"who": [1, 2, 3], "friend": [2, None, 1], "firm": [10, 11, 10]}))
    load_facts(m, facts(m, w))
    load_facts(m, facts(m, w))
    assert rows(m, sql) == expected


def test_literal_property_call_bridge_and_column_join_key(m):
    P, C = m.P, m.C
    load_facts(m, [P.knows((P.lookup(pid=1), P.lookup(pid=3)))] * 2)
    assert rows(m, "SELECT * FROM rel_person_knows_person") == [(1, 3)]
    P.firm_no = m.Property(f"{P} has firm_no {Integer}")
    m.con.execute("UPDATE person SET firm_no = 11 WHERE pid IN (1, 2)")
    load_facts(m, [P.employer(C.lookup(cid=P.firm_no))])
    assert rows(m, "SELECT pid, employer_id FROM person") == [(1, 11), (2, 11), (3, None)]


def _booking_world(key_type):
    m = Model()
    k = (lambda v: v) if key_type is Integer else str
    Pa = m.Concept("Passenger", identify_by={"pid": Integer})
    Flight = m.Concept("Flight", identify_by={"carrier": String, "num": Integer})
    Pa.booked = m.Relationship(f"{Pa} booked {Flight}")
    Movie = m.Concept("Movie", identify_by={"mid": Integer})
    Pa.rates = m.Relationship(f"{Pa} rates {Movie} with {Integer:score}")
    C = m.Concept("Company", identify_by={"cid": key_type})
    C.name = m.Property(f"{C} has name {String}")
    P = m.Concept("Person", identify_by={"pid": key_type})
    P.name = m.Property(f"{P} has name {String}")
    P.employer = m.Property(f"{P} works at {C}")
    load_facts(m, [Pa.new(pid=1), Flight.new(carrier="LH", num=101), Flight.new(carrier="BA", num=7),
                   Movie.new(mid=10), Movie.new(mid=11), C.new(cid=k(5), name="Globex"), P.new(pid=k(1), name="Ann")])
    return m, Pa, Flight, Movie, C, P, k


@pytest.mark.parametrize("key_type", [Integer, String], ids=["integer-keys", "text-keys"])
def test_link_fact_ends_resolve_as_the_inline_form_does(key_type):
    # Ends looked up by a composite identity or by a non-key field stand for the entity's key, not the first
    # lookup value.
    m, Pa, Flight, Movie, C, P, k = _booking_world(key_type)
    load_facts(m, [Pa.booked(Pa.lookup(pid=1), Flight.lookup(carrier="LH", num=101)),
                   Pa.new(pid=2, booked=Flight.lookup(carrier="LH", num=101)),
                   P.employer(P.lookup(name="Ann"), C.lookup(name="Globex"))])
    assert rows(m, "SELECT * FROM rel_passenger_booked_flight") == [(1, "LH_101"), (2, "LH_101")]
    frame = m.data(pd.DataFrame({"p": [1, 2], "c": ["BA", "BA"], "n": [7, 7]}))
    load_facts(m, [Pa.booked(Pa.lookup(pid=frame.p), Flight.lookup(carrier=frame.c, num=frame.n))])
    assert rows(m, "SELECT * FROM rel_passenger_booked_flight WHERE target_id = 'BA_7'") == [(1, "BA_7"), (2, "BA_7")]
    assert rows(m, "SELECT pid, employer_id FROM person") == [(k(1), k(5))]
    f = Flight.ref("f")
    q = m.where(Pa.booked(Pa, f), f.num == 101).select(Pa.pid)
    assert sorted(q.to_df()["pid"]) == [1, 2]


def test_link_fact_keeps_the_value_it_carries():
    m, Pa, Flight, Movie, *_ = _booking_world(Integer)
    stu = Pa.new(pid=3)
    load_facts(m, [Pa.rates(Pa.lookup(pid=1), Movie.lookup(mid=10), 5), Pa.lookup(pid=1).rates(Movie.lookup(mid=11), 3),
                   stu, stu.rates(Movie.lookup(mid=10), 4)])
    assert rows(m, "SELECT * FROM rel_passenger_rates_movie") == [(1, 10, 5), (1, 11, 3), (3, 10, 4)]
    load_facts(m, [Pa.rates(Pa.lookup(pid=1), Movie.lookup(mid=10), 2)])
    assert rows(m, "SELECT score FROM rel_passenger_rates_movie WHERE source_id = 1 AND target_id = 10") == [(2,)]
    before = snapshot(m)
    with pytest.raises(ValueError, match="gives 1 value"):
        load_facts(m, [Pa.booked(Pa.lookup(pid=1), Flight.lookup(carrier="BA", num=7), 9)])
    assert snapshot(m) == before


def test_link_fact_refuses_a_foreign_key_to_several_entities():
    m, Pa, Flight, Movie, C, P, k = _booking_world(Integer)
    load_facts(m, [C.new(cid=6, name="Globex")])
    before = snapshot(m)
    with pytest.raises(ValueError, match="matches 2 rows"):
        load_facts(m, [P.employer(P.lookup(name="Ann"), C.lookup(name="Globex"))])
    assert snapshot(m) == before



def travel():
    m = Model()
    Flight = m.Concept("Flight", identify_by={"carrier": String, "num": Integer})
    Flight.seats = m.Property(f"{Flight} has seats {Integer}")
    Hub = m.Concept("Hub", identify_by={"fid": Integer})
    Hub.gate = m.Property(f"{Hub} at gate {String}")
    Pa = m.Concept("Passenger", identify_by={"pid": Integer})
    Pa.tag = m.Property(f"{Pa} has tag {String}")
    Pa.age = m.Property(f"{Pa} has age {Integer}")
    Pa.next = m.Property(f"{Pa} takes {Flight:next}")
    Pa.home = m.Property(f"{Pa} lives at {Hub:home}")
    return m, Flight, Hub, Pa


FRAME_LOOKUP_FIELDS = [
    # (the creation over a frame, its link column, the value a good row links, what the bad row names)
    ("by-key", lambda Pa, Fl, Hub, w: Pa.new(pid=w.p, home=Hub.lookup(fid=w.f)), "home", 1, "Hub.lookup(fid=9.0)"),
    ("by-other-field", lambda Pa, Fl, Hub, w: Pa.new(pid=w.p, home=Hub.lookup(gate=w.g)), "home", 1,
     "Hub.lookup(gate='Z')"),
    ("by-every-part-of-a-composite-key", lambda Pa, Fl, Hub, w: Pa.new(pid=w.p, next=Fl.lookup(carrier=w.c, num=w.n)),
     "next", "BA_7", "Flight.lookup(carrier='XX', num=9.0)"),
    ("by-a-column-and-a-literal", lambda Pa, Fl, Hub, w: Pa.new(pid=w.p, next=Fl.lookup(carrier=w.c, num=7)),
     "next", "BA_7", "Flight.lookup(carrier='XX', num=7)"),
]


@pytest.mark.parametrize("fact, column, linked, named", [c[1:] for c in FRAME_LOOKUP_FIELDS],
                         ids=[c[0] for c in FRAME_LOOKUP_FIELDS])
def test_a_frame_row_whose_link_lookup_finds_no_entity_refuses_the_load(fact, column, linked, named):
    # A link field of the entities made from a frame's rows, named by a lookup over the frame's columns: a row whose
    # lookup found nothing once stored a NULL link without a word.
    m, Flight, Hub, Pa = travel()
    load_facts(m, [Flight.new(carrier="BA", num=7), Hub.new(fid=1, gate="A"), Pa.new(pid=1)])
    bad = m.data(pd.DataFrame({"p": [2, 3, 4], "f": [1, 9, None], "g": ["A", "Z", None], "c": ["BA", "XX", None],
                               "n": [7, 9, None]}))
    before = snapshot(m)  # a frame is stored as it is made, before the load
    with pytest.raises(ValueError, match=re.escape(f"names {named} in a row of its frame, which matches no")):
        load_facts(m, [fact(Pa, Flight, Hub, bad)])
    assert snapshot(m) == before
    # Without its bad row the frame links each row to what it names; a row naming nothing links nothing.
    good = m.data(pd.DataFrame({"p": [2, 4], "f": [1, None], "g": ["A", None], "c": ["BA", None], "n": [7, None]}))
    load_facts(m, [fact(Pa, Flight, Hub, good)])
    assert rows(m, f"SELECT pid, {column}_id FROM passenger WHERE pid > 1") == [(2, linked), (4, None)]


FRAME_VALUE_FACTS = [
    # (the value fact over a frame, its table and value column, what the frame's unmatched row names)
    ("by-key", lambda Pa, Fl, w: Pa.age((Pa.lookup(pid=w.p), w.v)), "passenger", "age", "Passenger.lookup(pid=9)"),
    ("keyword-form", lambda Pa, Fl, w: Pa.lookup(pid=w.p).age(w.v), "passenger", "age", "Passenger.lookup(pid=9)"),
    ("by-other-field", lambda Pa, Fl, w: Pa.age((Pa.lookup(tag=w.g), w.v)), "passenger", "age",
     "Passenger.lookup(tag='Z')"),
    ("by-every-part-of-a-composite-key", lambda Pa, Fl, w: Fl.seats((Fl.lookup(carrier=w.c, num=w.n), w.v)),
     "flight", "seats", "Flight.lookup(carrier='XX', num=9)"),
    ("by-a-column-and-a-literal", lambda Pa, Fl, w: Fl.seats((Fl.lookup(carrier=w.c, num=7), w.v)),
     "flight", "seats", "Flight.lookup(carrier='XX', num=7)"),
]


@pytest.mark.parametrize("fact, table, column", [c[1:4] for c in FRAME_VALUE_FACTS],
                         ids=[c[0] for c in FRAME_VALUE_FACTS])
def test_a_frame_value_fact_sets_the_entity_its_whole_lookup_names(fact, table, column):
    # A value fact over a frame once matched a composite key on its first part only, setting the value of every
    # entity sharing it. A row that names no entity changes nothing; a row without key or value is no fact.
    m, Flight, _hub, Pa = travel()
    load_facts(m, [Flight.new(carrier="BA", num=7), Flight.new(carrier="BA", num=8), Pa.new(pid=1, tag="A"),
                   Pa.new(pid=2, tag="B")])
    frame = m.data(pd.DataFrame({"p": [1, 9, None], "g": ["A", "Z", None], "c": ["BA", "XX", None],
                                 "n": [7, 9, None], "v": [30, 40, None]}))
    load_facts(m, [fact(Pa, Flight, frame)])
    assert rows(m, f"SELECT {column} FROM {table}") == [(30,), (None,)]
    assert rows(m, "SELECT count(*) FROM passenger") + rows(m, "SELECT count(*) FROM flight") == [(2,), (2,)]


def test_a_frame_giving_one_entity_two_values_refuses_the_load(m):
    P = m.P
    w = m.data(pd.DataFrame({"pid": [1, 2, 1], "age": [30, 40, 31]}))
    before = snapshot(m)
    with pytest.raises(ValueError, match=re.escape("sets a value of Person.lookup(pid=1) in several rows of its "
                                                   "frame, which give it different values.")):
        load_facts(m, [P.age((P.lookup(pid=w.pid), w.age))])
    assert snapshot(m) == before
    # The same value twice is one fact.
    w = m.data(pd.DataFrame({"pid": [1, 2, 1], "age": [30, 40, 30]}))
    load_facts(m, [P.age((P.lookup(pid=w.pid), w.age))])
    assert rows(m, "SELECT pid, age FROM person") == [(1, 30), (2, 40), (3, None)]
