"""Entity creations loaded as facts: the literal, data-frame and concept-source roads, the inline bridge rows, and
the refusals that come before the first write."""
import datetime
import re

import pandas as pd
import pytest

from dovra_duckdb import Model, Integer, String
from dovra_duckdb.expression import FunctionCallExpression
from dovra_duckdb.loader import load_facts
from dovra_duckdb.relationship import JoinTable

UUID_RE = re.compile(r"^'[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}'$")


@pytest.fixture
def m():
    model = Model()
    Person = model.Concept("Person", identify_by={"pid": Integer})
    Person.name = model.Property(f"{Person} has name {String}")
    Person.knows = model.Relationship(f"{Person} knows {Person}")
    Person.nick = model.Relationship(f"{Person} has nick {String:nick}")
    Note = model.Concept("Note")
    Note.text = model.Property(f"{Note} has text {String}")
    Note.about = model.Relationship(f"{Note} is about {Person}")
    Pair = model.Concept("Pair", identify_by={"a": Integer, "b": Integer})
    Pair.with_person = model.Relationship(f"{Pair} with {Person}")
    Person.rated = model.Property(f"{Person} rated {Person} with {Integer:score}",
                                  mapped_to=JoinTable("person_rating", "src", "dst"))
    model.P, model.N, model.Pair = Person, Note, Pair
    return model


def rows(m, sql):
    return sorted(m.con.execute(sql).fetchall(), key=repr)


def tables_snapshot(m):
    names = [r[0] for r in m.con.execute("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall()]
    return {n: rows(m, f'SELECT * FROM "{n}"') for n in names}


def test_literal_creations_write_rows_once(m):
    P = m.P
    load_facts(m, [P.new(pid=1, name="Ann"), P.new(pid=2, name="O'Brien"), P.new(pid=3, name=None)])
    load_facts(m, [P.new(pid=1, name="Ann")])
    assert rows(m, "SELECT pid, name FROM person") == [(1, "Ann"), (2, "O'Brien"), (3, None)]
    assert m.datalog_dirty is True


def test_inline_bridge_rows_by_lookup_key_and_repeat(m):
    P = m.P
    load_facts(m, [P.new(pid=1, name="Ann"), P.new(pid=2, name="Bob")])
    fact = P.new(pid=3, name="Cy", knows=P.lookup(pid=1), nick="cyd")
    load_facts(m, [fact])
    load_facts(m, [P.new(pid=3, name="Cy", knows=P.lookup(pid=1), nick="cyd")])
    assert rows(m, "SELECT source_id, target_id FROM rel_person_knows_person") == [(3, 1)]
    assert rows(m, "SELECT * FROM rel_person_nick") == [(3, "cyd")]
    assert rows(m, "SELECT pid, name FROM person WHERE pid = 3") == [(3, "Cy")]
    assert m.where(P.name == "Cy").select(P.knows.name.alias("friend")).to_df()["friend"].tolist() == ["Ann"]


def test_unkeyed_creation_gets_one_invented_id_for_row_and_bridge(m):
    P, N = m.P, m.N
    load_facts(m, [P.new(pid=1, name="Ann")])
    load_facts(m, [N.new(text="hi", about=P.lookup(pid=1))])
    load_facts(m, [N.new(text="hi", about=P.lookup(pid=1))])
    notes = rows(m, "SELECT id FROM note")
    bridge = rows(m, "SELECT source_id FROM rel_note_about_person")
    assert len(notes) == 2 and notes == bridge
    assert all(UUID_RE.match("'" + n[0] + "'") for n in notes)
    load_facts(m, [N.new(id="n7", text="x", about=P.lookup(pid=1))])
    assert ("n7",) in rows(m, "SELECT source_id FROM rel_note_about_person")


def test_nested_creation_key_and_plain_targets(m):
    P = m.P
    load_facts(m, [P.new(pid=5, name="Eve")])
    load_facts(m, [P.new(pid=6, knows=P.new(pid=5)), P.new(pid=7, knows=P.new(pid=8)), P.new(pid=8, knows=6)])
    assert rows(m, "SELECT * FROM rel_person_knows_person") == [(6, 5), (7, 8), (8, 6)]


def test_none_inline_value_writes_no_row(m):
    P = m.P
    load_facts(m, [P.new(pid=1, knows=None, nick="a")])
    assert rows(m, "SELECT * FROM rel_person_knows_person") == []
    assert rows(m, "SELECT * FROM rel_person_nick") == [(1, "a")]


REFUSALS = [
    ("expression-node", lambda m: [m.P.new(pid=1, name=FunctionCallExpression("upper", ["x"]))],
     "Person.new(name=...) was given a FunctionCallExpression ("),
    ("weighted-binary", lambda m: [m.P.new(pid=1, rated=m.P.lookup(pid=99))],
     "sets 'rated', a weighted-binary (2 concepts + 1 value) relationship"),
    ("lookup-matches-nothing", lambda m: [m.P.new(pid=1, nick="n", knows=m.P.lookup(pid=99))],
     "sets 'knows' to Person.lookup(pid=99), which matches no row. Nothing was written"),
    ("composite-identity", lambda m: [m.Pair.new(a=1, b=2, with_person=3)],
     "'Pair' has a composite identity (a, b)"),
    ("no-key-value", lambda m: [m.P.new(name="x", knows=3)],
     "no value for the identity column 'pid' was passed"),
    ("key-not-literal", lambda m: [m.P.new(pid=m.P.lookup(pid=3), knows=3)],
     "the identity column 'pid' is not a literal value"),
    ("nested-without-key", lambda m: [m.P.new(pid=1, knows=m.P.new(name="z"))],
     "to a Person.new(...) with no literal 'pid'"),
    ("nested-dangling", lambda m: [m.P.new(pid=1, knows=m.P.new(pid=42))],
     "to a Person.new(pid=42) that matches no Person row and is not created by this define(...) call"),
    ("unwritable-target", lambda m: [m.P.new(pid=1, knows=datetime.date(2024, 1, 2))],
     "sets 'knows', a bridge-backed relationship, to a date"),
    ("creation-in-column", lambda m: [m.P.new(pid=1, name=m.P.new(pid=2))],
     "Person.new(name=...) was given a Person.new(...) creation, which a column field cannot hold"),
]


@pytest.mark.parametrize("build, message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_literal_refusals_write_nothing(m, build, message):
    load_facts(m, [m.P.new(pid=3, name="Cy")])
    before = tables_snapshot(m)
    facts = build(m)
    with pytest.raises(ValueError) as info:
        load_facts(m, [m.P.new(pid=4, name="Dee")] + facts)
    assert message in str(info.value)
    assert tables_snapshot(m) == before


def test_data_frame_road_writes_entities_and_bridge_rows(m):
    P = m.P
    load_facts(m, [P.new(pid=1, name="Ann")])
    w = m.data(pd.DataFrame({"pid": [10, 11, 12], "name": ["x", "y", "z"], "boss": [1, 1, None],
                             "nick": ["a", None, "c"]}))
    load_facts(m, [P.new(pid=w.pid, name=w.name, knows=P.lookup(pid=w.boss), nick=w.nick)])
    load_facts(m, [P.new(pid=w.pid, name=w.name, knows=P.lookup(pid=w.boss), nick=w.nick)])
    assert rows(m, "SELECT pid, name FROM person") == [(1, "Ann"), (10, "x"), (11, "y"), (12, "z")]
    assert rows(m, "SELECT * FROM rel_person_knows_person") == [(10, 1), (11, 1)]
    assert rows(m, "SELECT * FROM rel_person_nick") == [(10, "a"), (12, "c")]


def _frame_refusals():
    def unkeyed(m):
        w = m.data(pd.DataFrame({"text": ["a"], "who": [1]}))
        return [m.N.new(text=w.text, about=m.P.lookup(pid=w.who))]

    def lone(m):
        w = m.data(pd.DataFrame({"who": [1]}))
        return [m.P.new(pid=9, knows=m.P.lookup(pid=w.who))]

    def wrong_field(m):
        w = m.data(pd.DataFrame({"pid": [20], "nm": ["Ann"]}))
        return [m.P.new(pid=w.pid, knows=m.P.lookup(name=w.nm))]

    def dangling(m):
        w = m.data(pd.DataFrame({"pid": list(range(20, 27)), "boss": [3, 91, 92, 93, 94, 95, 96]}))
        return [m.P.new(pid=w.pid, nick=w.pid, knows=m.P.lookup(pid=w.boss))]

    return [
        ("unkeyed-bulk", unkeyed, "sets 'about', a many-to-many (JoinTable-mapped) relationship, but 'Note' has no "
                                  "identify_by and no explicit id was passed"),
        ("lone-frame-field", lone, "binds the relationship field 'knows' to a data-frame column, but no other field"),
        ("lookup-not-by-key", wrong_field, "from Person.lookup(name=...), but Person is identified by 'pid'"),
        ("values-match-no-row", dangling, "from column 'boss', which contains value(s) matching no Person row: "),
    ]


@pytest.mark.parametrize("build, message", [c[1:] for c in _frame_refusals()], ids=[c[0] for c in _frame_refusals()])
def test_data_frame_refusals_write_nothing(m, build, message):
    load_facts(m, [m.P.new(pid=3, name="Cy")])
    facts = build(m)
    before = tables_snapshot(m)
    with pytest.raises(ValueError) as info:
        load_facts(m, facts)
    assert message in str(info.value)
    assert tables_snapshot(m) == before
    if "match no" in message:
        assert len(re.findall(r"9\d", str(info.value).split("row: ")[1])) == 5


def test_frame_bridge_field_over_a_composite_key_names_what_is_wrong():
    # A bridge field set inside .new(...) over a frame, looked up by every part of a composite key, was refused
    # with "is identified by 'id'": a column the lookup cannot name. The message now names the identity and the
    # fact that loads such links, and that fact writes them.
    m = Model()
    Flight = m.Concept("Flight", identify_by={"carrier": String, "num": Integer})
    Pa = m.Concept("Passenger", identify_by={"pid": Integer})
    Pa.flies = m.Relationship(f"{Pa} flies {Flight}")
    load_facts(m, [Flight.new(carrier="BA", num=7), Flight.new(carrier="BA", num=8)])
    w = m.data(pd.DataFrame({"p": [1, 2], "c": ["BA", "BA"], "n": [7, 8]}))
    before = tables_snapshot(m)
    with pytest.raises(ValueError) as info:
        load_facts(m, [Pa.new(pid=w.p, flies=Flight.lookup(carrier=w.c, num=w.n))])
    assert ("sets 'flies' from Flight.lookup(carrier=..., num=...), but Flight is identified by ('carrier', 'num') "
            "together") in str(info.value)
    assert ("model.define(Passenger.flies(Passenger.lookup(pid=...), Flight.lookup(carrier=..., num=...)))"
            in str(info.value))
    assert tables_snapshot(m) == before
    load_facts(m, [Pa.new(pid=w.p), Pa.flies(Pa.lookup(pid=w.p), Flight.lookup(carrier=w.c, num=w.n))])
    assert rows(m, "SELECT * FROM rel_passenger_flies_flight") == [(1, "BA_7"), (2, "BA_8")]


def test_concept_source_road_one_entity_per_source_row(m):
    P = m.P
    Badge = m.Concept("Badge", identify_by={"owner": Integer})
    Badge.label = m.Property(f"{Badge} has label {String}")
    Badge.since = m.Property(f"{Badge} has since {String}")
    load_facts(m, [P.new(pid=1, name="Ann"), P.new(pid=2, name="Bob")])
    load_facts(m, [Badge.new(owner=P.pid, label=P.name, since=datetime.date(2024, 5, 1))])
    assert rows(m, "SELECT owner, label, since FROM badge") == [(1, "Ann", "2024-05-01"), (2, "Bob", "2024-05-01")]
    with pytest.raises(ValueError, match="Badge.new\\(label=...\\) was given a ConceptReference"):
        load_facts(m, [Badge.new(owner=P.pid, label=P.lookup(pid=1))])


def test_failed_value_bridge_type_leaves_nothing(m):
    P = m.P
    P.score = m.Relationship(f"{P} has score {Integer:score}")
    load_facts(m, [P.new(pid=1, name="Ann")])
    before = tables_snapshot(m)
    with pytest.raises(Exception):
        load_facts(m, [P.new(pid=2, name="Bob", nick="b"), P.new(pid=3, score="not a number")])
    assert tables_snapshot(m) == before
