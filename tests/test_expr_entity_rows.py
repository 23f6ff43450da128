"""Entity-row insertion of collected literal facts, and the loaders' connection helpers."""

import pandas as pd
import pytest

from dovra_duckdb.loader_helpers import (
    RenderedSQL,
    _execute_concept_insertions,
    has_writable_id_column,
    sql_literal,
    sync_edge_cache,
)
import dovra_duckdb
from dovra_duckdb import wrapper
from dovra_duckdb.types import Integer, String


class _RecordingConnection:
    """Passes statements to the model's real connection and keeps their texts."""

    def __init__(self, con):
        self._con = con
        self.statements = []

    def execute(self, sql, *args):
        self.statements.append(sql)
        return self._con.execute(sql, *args)

    def register(self, name, frame):
        return self._con.register(name, frame)


@pytest.fixture
def m():
    model = dovra_duckdb.Model()
    model.con.execute('CREATE TABLE tag ("Id" VARCHAR PRIMARY KEY, label VARCHAR, weight BIGINT)')
    Tag = model.Concept("Tag", table_name="tag")
    model.Property(f"{Tag} has {String:label}")
    model.Property(f"{Tag} has {Integer:weight}")
    Person = model.Concept("Person")
    model.Property(f"{Person} has {String:name}")
    Account = model.Concept("Account", identify_by={"email": String})
    model.Property(f"{Account} has {String:email}")
    model.Property(f"{Account} held by {Person:holder}")
    Login = model.Concept("Login")
    model.Property(f"{Login} uses {Account:account}")
    return model


def _lit(value):
    return RenderedSQL(sql_literal(value))


def test_empty_rows_execute_nothing(m):
    recorder = _RecordingConnection(m.con)
    m.con = recorder
    _execute_concept_insertions(m, {}, {})
    assert recorder.statements == []


def test_literal_rows_group_by_column_tuple_and_get_identities(m):
    Tag = m._concepts["Tag"]
    rows = [
        {"label": _lit("a"), "weight": _lit(1)},
        {"label": _lit("b"), "weight": _lit(2)},
        {"weight": _lit(3), "label": _lit("c")},
        {"Id": _lit("own"), "label": _lit("d"), "weight": _lit(4)},
    ]
    raw = m.con
    recorder = _RecordingConnection(raw)
    m.con = recorder
    _execute_concept_insertions(m, {}, {Tag: rows})
    m.con = raw
    inserts = [s for s in recorder.statements if s.startswith("INSERT")]
    assert inserts == [
        'INSERT OR IGNORE INTO "tag" ("label", "weight", "id") VALUES (\'a\', 1, uuid()), (\'b\', 2, uuid());',
        'INSERT OR IGNORE INTO "tag" ("weight", "label", "id") VALUES (3, \'c\', uuid());',
        'INSERT OR IGNORE INTO "tag" ("Id", "label", "weight") VALUES (\'own\', \'d\', 4);',
    ]
    rows = raw.execute('SELECT "Id", label FROM tag ORDER BY label').fetchall()
    assert [r[1] for r in rows] == ["a", "b", "c", "d"]
    assert len({r[0] for r in rows}) == 4 and all(r[0] for r in rows)


def test_generated_or_defaulted_ids_are_left_to_the_database(m):
    Person = m._concepts["Person"]
    assert has_writable_id_column(m, "person") is False
    _execute_concept_insertions(m, {}, {Person: [{"name": _lit("Ann")}]})
    assert m.con.execute("SELECT count(*), count(id) FROM person").fetchone() == (1, 1)


def test_lookup_selects_the_key_column_of_the_looked_up_concept(m):
    Person, Account, Login = (m._concepts[n] for n in ("Person", "Account", "Login"))
    _execute_concept_insertions(m, {}, {Person: [{"name": _lit("Ann")}]})
    ann_id = m.con.execute("SELECT id FROM person WHERE name = 'Ann'").fetchone()[0]
    _execute_concept_insertions(m, {}, {Account: [
        {"email": _lit("ann@x"), "holder_id": Person.lookup(name="Ann")},
        {"email": _lit("nobody@x"), "holder_id": Person.lookup(name=None)},
    ]})
    assert m.con.execute("SELECT email, holder_id FROM account ORDER BY email").fetchall() == [
        ("ann@x", ann_id), ("nobody@x", None)]
    account_column = Login.properties["account"].column_name
    _execute_concept_insertions(m, {}, {Login: [{account_column: Account.lookup(email="ann@x")}]})
    assert m.con.execute(f'SELECT "{account_column}" FROM login').fetchall() == [("ann@x",)]


def test_data_frame_source_reads_every_row(m):
    Person, Account = m._concepts["Person"], m._concepts["Account"]
    _execute_concept_insertions(m, {}, {Person: [{"name": _lit("Ann")}, {"name": _lit("Bob")}]})
    frame = pd.DataFrame({"mail": ["a@x", "b@x"], "who": ["Ann", "Bob"], "id": ["wrong", "wrong"]})
    source = wrapper.DataFrameWrapper(frame, model=m)
    _execute_concept_insertions(m, {Account: source}, {Account: [
        {"email": "mail", "holder_id": Person.lookup(name=source.who)}]})
    assert m.con.execute(
        "SELECT a.email, p.name FROM account a JOIN person p ON p.id = a.holder_id ORDER BY 1").fetchall() == [
        ("a@x", "Ann"), ("b@x", "Bob")]


def test_table_source_name_is_quoted_per_part(m):
    Tag = m._concepts["Tag"]
    m.con.execute('CREATE SCHEMA src; CREATE TABLE src."odd name" (l VARCHAR, w BIGINT)')
    m.con.execute("""INSERT INTO src."odd name" VALUES ('x', 1), ('y', 2)""")
    source = wrapper.TableWrapper('src.odd name')
    _execute_concept_insertions(m, {Tag: source}, {Tag: [{"label": "l", "weight": "w"},
                                                         {"label": _lit("const"), "weight": _lit(0)}]})
    assert m.con.execute("SELECT label, weight FROM tag ORDER BY weight, label").fetchall() == [
        ("const", 0), ("const", 0), ("x", 1), ("y", 2)]


def test_has_writable_id_column(m):
    m.con.execute("CREATE TABLE no_id (x INTEGER)")
    assert has_writable_id_column(m, "tag") is True
    assert has_writable_id_column(m, "no_id") is False
    assert has_writable_id_column(m, "missing_table") is False
    assert has_writable_id_column(m, "pair' OR 1=1 --") is False


def test_sync_edge_cache_warns_and_goes_on(m, capsys):
    assert sync_edge_cache(m, "SELECT ?", [1]) is None
    assert capsys.readouterr().out == ""
    sync_edge_cache(m, "SELECT * FROM no_such_table WHERE x = ?", [1])
    out = capsys.readouterr().out
    assert out.startswith("WARNING: lumo_add_edge cache sync failed (")
    assert out.rstrip().endswith("graph cache may be stale for: SELECT * FROM no_such_table WHERE x = ?")
