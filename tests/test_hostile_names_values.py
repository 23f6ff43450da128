"""Names DuckDB cannot tell apart or hold, and values carrying a NUL byte, on every road."""
import pandas as pd
import pytest

from dovra_duckdb import Integer, Model, String
from dovra_duckdb.loader import load_facts


@pytest.fixture
def m():
    model = Model()
    item = model.Concept("Item", identify_by={"iid": Integer})
    item.label = model.Property(f"{item} has label {String}")
    model.I = item
    return model


def test_concept_differing_only_in_case_is_refused(m):
    with pytest.raises(ValueError, match="'ITEM' differs only in letter case from the concept 'Item'"):
        m.Concept("ITEM")
    assert m.Concept("Item") is m.I and "ITEM" not in m._concepts


@pytest.mark.parametrize("declare", [
    lambda m: setattr(m.I, "Label", m.Property(f"{m.I} has Label {String}")),
    lambda m: m.Property(f"{m.I} has {String:LABEL}"),
], ids=["assigned-property", "declared-role"])
def test_member_differing_only_in_case_is_refused(m, declare):
    with pytest.raises(ValueError, match="of 'Item' differs only in letter case from its member 'label'"):
        declare(m)
    load_facts(m, [m.I.new(iid=1, label="a")])
    assert m.con.execute("SELECT iid, label FROM item").fetchall() == [(1, "a")]


def test_same_member_under_two_spellings_of_one_declaration_is_kept(m):
    # The role names the member, then the assignment renames it: one member object, no clash.
    m.I.size = m.Property(f"{m.I} has {Integer:Size}")
    assert m.I.properties["size"] is m.I.properties["Size"]


@pytest.mark.parametrize("declare, message", [
    (lambda m: m.Concept(""), "Concept name must not be empty"),
    (lambda m: m.Concept("Bad\x00Name"), "contains a NUL byte"),
    (lambda m: m.Concept("Ok", table_name="t\x00"), "Table name 't\\\\x00' contains a NUL byte"),
    (lambda m: setattr(m.I, "a\x00b", m.Property(f"{m.I} has x {String}")), "Property name 'a\\\\x00b' contains"),
    (lambda m: m.data(pd.DataFrame({"": [1]}))[""], "Data frame column name must not be empty"),
    (lambda m: m.data(pd.DataFrame({"a\x00b": [1]}))["a\x00b"], "Data frame column name 'a\\\\x00b' contains"),
], ids=["empty-concept", "nul-concept", "nul-table", "nul-member", "empty-frame-column", "nul-frame-column"])
def test_unusable_names_get_our_message(m, declare, message):
    with pytest.raises(ValueError, match=message):
        declare(m)


NUL_VALUES = ["a\x00b", "\x00", "o'\x00'x"]


def test_nul_values_load_on_both_roads_and_filter(m):
    load_facts(m, [m.I.new(iid=i, label=v) for i, v in enumerate(NUL_VALUES)])
    frame = pd.DataFrame({"iid": [10, 11, 12], "label": NUL_VALUES})
    w = m.data(frame)
    load_facts(m, [m.I.new(iid=w.iid, label=w.label)])
    stored = m.con.execute("SELECT iid, label FROM item ORDER BY iid").fetchall()
    assert stored == [(0, NUL_VALUES[0]), (1, NUL_VALUES[1]), (2, NUL_VALUES[2]),
                      (10, NUL_VALUES[0]), (11, NUL_VALUES[1]), (12, NUL_VALUES[2])]
    for value in NUL_VALUES:
        got = m.where(m.I.label == value).select(m.I.iid).to_df()
        assert sorted(got.iloc[:, 0].tolist()) == [NUL_VALUES.index(value), 10 + NUL_VALUES.index(value)]


@pytest.mark.parametrize("label", [0, 5, 2.5, ("a", "b"), "5"], ids=["zero", "int", "float", "tuple", "text"])
@pytest.mark.parametrize("road", ["entity", "property", "relationship"])
def test_a_frame_column_labelled_by_no_text_loads_its_values(m, label, road):
    # A label that is no text once stood in the entity INSERT as itself (5 loaded the constant 5 into every row), and
    # a column labelled 0 read as no column (its property and relationship facts were dropped with a warning).
    m.I.next = m.Relationship(f"{m.I} precedes {m.I:next}")
    w = m.data(pd.DataFrame({label: [1, 2], "text": ["p", "q"], "other": [2, 1]}))
    if road == "entity":
        w = m.data(pd.DataFrame({"kk": [1, 2], label: ["p", "q"]}))
        load_facts(m, [m.I.new(iid=w.kk, label=w[label])])
    else:
        load_facts(m, [m.I.new(iid=w[label])])
        load_facts(m, [m.I.label(m.I.lookup(iid=w[label]), w.text) if road == "property"
                       else m.I.next(m.I.lookup(iid=w[label]), m.I.lookup(iid=w.other))])
    if road == "relationship":
        assert sorted(m.where(m.I.next).select(m.I.iid, m.I.next.iid).to_df().values.tolist()) == [[1, 2], [2, 1]]
    else:
        assert m.con.execute("SELECT iid, label FROM item ORDER BY iid").fetchall() == [(1, "p"), (2, "q")]


@pytest.mark.parametrize("source, target", [
    ("Pe\"r's; DROP TABLE item; --", "City"),
    ("Person", "Ci ty"),
    ("Kü", "City"),
    ("a]b[c", "x) OR 1=1; --"),
], ids=["quotes-in-source", "space-in-target", "non-ascii-source", "brackets-and-sql"])
def test_relationship_over_a_name_its_placeholder_cannot_carry_is_refused(m, source, target):
    # Such a name once left the relationship without its concepts: its facts were dropped with a warning and its
    # queries joined nothing. Entities and properties of the same concepts keep working.
    a = m.Concept(source, identify_by={"k": Integer})
    b = m.Concept(target, identify_by={"k": Integer})
    with pytest.raises(ValueError, match="in the relationship .* cannot be read: a concept named in a relationship"):
        m.Relationship(f"{a} links to {b:other}")
    a.label = m.Property(f"{a} has {String:label}")
    load_facts(m, [a.new(k=1, label="x"), b.new(k=2)])
    assert m.where(a.label == "x").select(a.k).to_df().iloc[:, 0].tolist() == [1]
    assert m.con.execute("SELECT count(*) FROM item").fetchone() == (0,)


@pytest.mark.parametrize("sql_type", ["INTEGER, evil VARCHAR", "INTEGER CHECK (0)", "INTEGER UNIQUE",
                                      "INTEGER DEFAULT 5", "INTEGER GENERATED ALWAYS AS (1)"],
                         ids=["second-column", "check", "unique", "default", "generated"])
def test_a_column_type_that_carries_more_than_a_type_is_refused(sql_type):
    # The type's text is written into the table's definition: once only its characters were checked, so these
    # added a column or a constraint to the concept's table.
    from dovra_duckdb.types import Type

    m = Model()
    with pytest.raises(ValueError, match="a column type is one type name"):
        m.Concept("Item", identify_by={"k": Type("Integer", sql_type)})
    assert m.con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'item'").fetchone() == (0,)
