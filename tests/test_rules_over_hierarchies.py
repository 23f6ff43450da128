"""Members derived by rules in a hierarchy: a member that a supertype declares is one member of the entity, whichever
concept of its lines a rule derives it through, and whichever concept it is read through. An entity is held in the
table of every concept of its lines (same key, same values); each answer is read on every road and from the stored
file, against what the rule says in plain Python."""
import contextlib
import io

import duckdb
import pandas as pd
import pytest

import dovra_duckdb as dd
from dovra_duckdb.loader import load_facts

# key: (the concepts that hold it, worth, wheels, floors)
ENTITIES = {
    1: (("Asset",), 5, None, None),
    2: (("Asset", "Vehicle"), 0, 6, None),
    3: (("Asset", "Vehicle", "Car"), 9, 4, None),
    4: (("Asset", "Building"), 7, None, 3),
    5: (("Asset", "Vehicle", "Building", "Houseboat"), 8, 0, 2),
}
CONCEPTS = ["Asset", "Vehicle", "Building", "Car", "Houseboat"]


def _world(path):
    with contextlib.redirect_stdout(io.StringIO()):
        m = dd.Model(db_path=path)
    C = {}
    C["Asset"] = A = m.Concept("Asset", identify_by={"id": dd.Integer})
    A.worth = m.Property(f"{A} is worth {dd.Integer:worth}")
    A.rich = m.Property(f"{A} is rich {dd.Boolean:rich}")
    A.tag = m.Property(f"{A} is tagged {dd.String:tag}")
    C["Person"] = P = m.Concept("Person", identify_by={"pid": dd.Integer})
    A.keeper = m.Property(f"{A} is kept by {P:keeper}")
    C["Vehicle"] = V = m.Concept("Vehicle", extends=[A])
    V.wheels = m.Property(f"{V} has wheels {dd.Integer:wheels}")
    C["Building"] = B = m.Concept("Building", extends=[A])
    B.floors = m.Property(f"{B} has floors {dd.Integer:floors}")
    C["Car"] = m.Concept("Car", extends=[V])
    C["Houseboat"] = m.Concept("Houseboat", extends=[V, B])
    facts = [P.new(pid=1)]
    for key, (lines, worth, wheels, floors) in ENTITIES.items():
        for name in lines:
            fields = {"id": key, "worth": worth}
            if name != "Asset" and name != "Building" and wheels is not None:
                fields["wheels"] = wheels
            if name in ("Building", "Houseboat"):
                fields["floors"] = floors
            facts.append(C[name].new(**fields))
    load_facts(m, facts)
    return m, C


def _rule_rich_on_the_root(m, C):
    m.where(C["Asset"].worth > 6).define(C["Asset"].rich(True))


def _rule_tag_on_a_subtype(m, C):
    m.where(C["Vehicle"].wheels >= 4).define(C["Vehicle"].tag("wheeled"))


def _rule_rich_on_a_leaf(m, C):
    m.where(C["Car"].wheels > 0).define(C["Car"].rich(True))


def _rule_tag_on_the_diamond(m, C):
    m.where(C["Houseboat"].floors >= 1).define(C["Houseboat"].tag("boat"))


def _rules_tag_on_two_lines(m, C):
    m.where(C["Vehicle"].wheels >= 6).define(C["Vehicle"].tag("big"))
    m.where(C["Building"].floors > 2).define(C["Building"].tag("tall"))


def _rule_keeper_on_a_subtype(m, C):
    b, p = C["Building"].ref(), C["Person"].ref()
    m.where(b.floors >= 2, p.pid == 1).define(b.keeper(p))


def _bodyless_rich_on_the_root(m, C):
    m.define(C["Asset"].rich(True))


def _bodyless_tag_on_a_subtype(m, C):
    m.define(C["Vehicle"].tag("v"))


# (rule, member read, {key: the value the rule gives it}; a value a concept's entity is not given reads as missing)
CASES = [
    ("root", _rule_rich_on_the_root, "rich", {3: True, 4: True, 5: True}),
    ("subtype", _rule_tag_on_a_subtype, "tag", {2: "wheeled", 3: "wheeled"}),
    ("leaf", _rule_rich_on_a_leaf, "rich", {3: True}),
    ("diamond", _rule_tag_on_the_diamond, "tag", {5: "boat"}),
    ("two-lines", _rules_tag_on_two_lines, "tag", {2: "big", 4: "tall"}),
    ("link", _rule_keeper_on_a_subtype, "keeper", {4: 1, 5: 1}),
    ("bodyless-root", _bodyless_rich_on_the_root, "rich", {k: True for k in ENTITIES}),
    ("bodyless-subtype", _bodyless_tag_on_a_subtype, "tag", {2: "v", 3: "v", 5: "v"}),
]


def _expected(name, derived):
    return sorted((key, derived.get(key)) for key, (lines, *_rest) in ENTITIES.items() if name in lines)


def _cell(value):
    return None if value is None or (not isinstance(value, str) and pd.isna(value)) else value


@pytest.mark.parametrize("rule, member, derived", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_member_derived_through_one_concept_of_a_hierarchy_reads_alike_through_every_other(tmp_path, rule, member,
                                                                                             derived):
    # The rules once wrote the column of the concept they name only: a subtype (or a supertype) read nothing for
    # the same entity.
    path = str(tmp_path / "h.duckdb")
    m, C = _world(path)
    rule(m, C)
    for name in CONCEPTS:
        x = C[name].ref()
        q = m.select(x.id, getattr(x, member))
        expected = _expected(name, derived)
        assert sorted((k, _cell(v)) for k, v in q.to_df().itertuples(index=False, name=None)) == expected, name
        assert sorted(tuple(_cell(v) for v in r.values()) for r in q.to_dict()) == expected, name
        assert sorted((k, _cell(v)) for k, v in m.con.execute(q.to_sql()).fetchall()) == expected, name
    m.con.close()
    column = "keeper_id" if member == "keeper" else member
    con = duckdb.connect(path, read_only=True)
    try:
        for name in CONCEPTS:
            stored = con.execute(f'SELECT id, "{column}" FROM "{name.lower()}"').fetchall()
            assert sorted(stored) == _expected(name, derived), name
    finally:
        con.close()


def test_a_subtype_reads_what_the_supertypes_rule_derives_from_every_later_write():
    m, C = _world(":memory:")
    _rule_rich_on_the_root(m, C)
    v = C["Vehicle"].ref()
    q = m.select(v.id, v.rich)

    def read():
        return sorted((k, _cell(r)) for k, r in q.to_df().itertuples(index=False, name=None))
    assert read() == [(2, None), (3, True), (5, True)]
    load_facts(m, [C["Asset"].new(id=6, worth=10), C["Vehicle"].new(id=6, worth=10, wheels=8)])
    assert read() == [(2, None), (3, True), (5, True), (6, True)]
    m.con.execute("BEGIN")
    m.con.execute("UPDATE asset SET worth = 0 WHERE id = 3")
    m.con.execute("UPDATE asset SET worth = 100 WHERE id = 2")
    assert read() == [(2, True), (3, None), (5, True), (6, True)]
    m.con.execute("ROLLBACK")
    assert read() == [(2, None), (3, True), (5, True), (6, True)]
