"""The fact-loading driver: the two passes, property definitions and facts, the all-or-nothing load."""

import pandas as pd
import pytest

from dovra_duckdb import Boolean, Integer, Model, String
from dovra_duckdb.concept_helpers import PropertyFact
from dovra_duckdb.loader import load_facts
from dovra_duckdb.property import PropertyDefinition


@pytest.fixture
def m():
    model = Model()
    Person = model.Concept("Person", identify_by={"pid": Integer})
    Person.name = model.Property(f"{Person} has name {String}")
    Company = model.Concept("Company", identify_by={"cid": Integer})
    Person.employer = model.Property(f"{Person} works at {Company}")
    Flag = model.Concept("Flag")
    Flag.on = model.Property(f"{Flag} has on {Boolean}")
    Flag.label = model.Property(f"{Flag} has label {String}")
    model.P, model.C, model.F = Person, Company, Flag
    return model


def rows(m, sql):
    return sorted(m.con.execute(sql).fetchall(), key=repr)


def test_links_are_written_after_the_entities_they_name(m):
    P, C = m.P, m.C
    load_facts(m, [P.employer((P.lookup(pid=5), C.lookup(cid=10))), C.new(cid=10), P.new(pid=5, name="Eve")])
    assert rows(m, "SELECT pid, employer_id FROM person") == [(5, 10)]
    assert m.datalog_dirty is True


class _OtherFact(PropertyFact):
    pass


def test_property_facts_and_unknown_kinds(m):
    P = m.P
    creation = P.new(pid=1)
    fact = creation.name("Ann")
    load_facts(m, [fact, _OtherFact(creation, "name", "x"), 42])
    assert rows(m, "SELECT * FROM person") == []
    load_facts(m, [creation, fact])
    assert rows(m, "SELECT pid, name FROM person") == [(1, "Ann")]


def test_frame_property_fact_leaves_literal_rows_single(m):
    P = m.P
    w = m.data(pd.DataFrame({"pid": [1, 2, 3], "nm": ["a", "b", "c"]}))
    creation = P.new(pid=w.pid)
    load_facts(m, [creation, creation.name(w.nm), P.new(pid=100, name="lit")])
    assert m.con.execute("SELECT pid, name FROM person ORDER BY pid").fetchall() == [(1, "a"), (2, "b"), (3, "c"),
                                                                                  (100, "lit")]


def test_property_definitions_fill_one_row(m):
    F = m.F
    load_facts(m, [PropertyDefinition(F.on, ()), PropertyDefinition(F.label, "x")])
    (row,) = rows(m, 'SELECT "on", label, id IS NOT NULL FROM flag')
    assert row == (True, "x", True)


def test_traversal_record_is_cleared_after_the_fact(m):
    P, C = m.P, m.C
    load_facts(m, [C.new(cid=10), P.new(pid=5)])
    source = P.lookup(pid=5)
    fact = P.employer((source, C.lookup(cid=10)))
    prop_ref = fact.prop_ref
    load_facts(m, [fact])
    assert vars(prop_ref).get("active_target") is None
    assert all(v is None for v in (getattr(prop_ref.concept_ref, "_traversed_targets", None) or {}).values())


def test_a_load_inside_the_callers_transaction_follows_it(m):
    P = m.P
    m.con.execute("BEGIN TRANSACTION")
    load_facts(m, [P.new(pid=1, name="Ann")])
    assert rows(m, "SELECT pid FROM person") == [(1,)]
    m.con.execute("ROLLBACK")
    assert rows(m, "SELECT pid FROM person") == []


def test_a_failed_entity_load_leaves_nothing(m):
    P = m.P
    load_facts(m, [P.new(pid=1, name="Ann")])
    with pytest.raises(Exception):
        load_facts(m, [P.new(pid=2, name="Bob"), P.new(pid="not a number", name="x")])
    assert rows(m, "SELECT pid, name FROM person") == [(1, "Ann")]
    load_facts(m, [P.new(pid=2, name="Bob")])
    assert rows(m, "SELECT pid, name FROM person") == [(1, "Ann"), (2, "Bob")]


def test_free_define_loads_on_the_concepts_model(m):
    from dovra_duckdb.semantic_helpers import define

    Model()  # another model becomes the active one
    define(m.P.new(pid=7, name="Gus"))
    assert rows(m, "SELECT pid, name FROM person") == [(7, "Gus")]


def test_frame_property_definition_makes_one_entity_per_row(m):
    F = m.F
    w = m.data(pd.DataFrame({"lbl": ["x", "y"]}))
    load_facts(m, [PropertyDefinition(F.label, w.lbl)])
    assert rows(m, "SELECT label FROM flag") == [("x",), ("y",)]
