import contextlib
import threading

import duckdb
import pytest

from dovra_duckdb.compiler import catalog_sync
from dovra_duckdb.compiler.catalog_sync import (
    _CATALOG_RESYNC_LOCK,
    _SYNC_EPOCH,
    _bump_sync_epoch,
    _catalog_lock,
    _connection_lock,
    _database_key,
    _retry_recorded_fk_failures,
    invalidate_sync_epoch,
    register_cte_concept,
    sync_catalog_to_cpp,
)
from dovra_duckdb.model import Model
from dovra_duckdb.relationship import ForeignKey, Relationship
from dovra_duckdb.types import Integer, String


@pytest.fixture
def people():
    m = Model()
    Person = m.Concept("Person")
    Person.name = m.Property(f"{Person} has name {String}")
    Person.age = m.Property(f"{Person} has age {Integer}")
    m.con.execute("INSERT INTO person (id, name, age) VALUES ('1', 'Ann', 40), ('2', 'Bob', 25)")
    return m, Person


def test_epoch_moves_once_per_bump_and_returns_its_own_value():
    start = _SYNC_EPOCH[0]
    invalidate_sync_epoch()
    assert _SYNC_EPOCH[0] == start + 1
    assert _bump_sync_epoch() == start + 2
    got = []
    threads = [threading.Thread(target=lambda: got.append(_bump_sync_epoch())) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(got) == list(range(start + 3, start + 11))


class _Holder:
    """A bare owner of a connection, standing where a model would."""

    def __init__(self, con=None):
        if con is not None:
            self.con = con


def test_database_key_and_catalog_lock(people):
    m, _ = people
    other = Model()
    assert _database_key(m) == _database_key(other) != ""
    assert _catalog_lock(m) is _catalog_lock(other)
    con = duckdb.connect()
    con.execute("ATTACH ':memory:' AS extra")
    attached = _Holder(con)
    assert "extra" in _database_key(attached)
    assert _catalog_lock(attached) is not _catalog_lock(m)
    assert _catalog_lock(attached) is _catalog_lock(attached)


def test_models_without_a_usable_connection():
    bare = _Holder()
    assert _database_key(bare) == "" and _catalog_lock(bare) is _CATALOG_RESYNC_LOCK
    assert isinstance(_connection_lock(bare), contextlib.nullcontext)
    bare.con = duckdb.connect()
    assert _database_key(bare) == ""  # an empty key, once stored, stays
    raw = _Holder(duckdb.connect())
    assert isinstance(_connection_lock(raw), contextlib.nullcontext)
    assert "memory" in _database_key(raw)


def test_clean_model_skips_and_force_resyncs(people):
    m, Person = people
    sync_catalog_to_cpp(m)
    assert not m._schema_dirty and m._catalog_synced_epoch == _SYNC_EPOCH[0]
    m._plan_cache["sentinel"] = {}
    sync_catalog_to_cpp(m)
    assert "sentinel" in m._plan_cache  # nothing ran
    sync_catalog_to_cpp(m, force=True)
    assert "sentinel" not in m._plan_cache and m._catalog_synced_epoch == _SYNC_EPOCH[0]
    invalidate_sync_epoch()
    assert m._catalog_synced_epoch != _SYNC_EPOCH[0]
    sync_catalog_to_cpp(m)
    assert m._catalog_synced_epoch == _SYNC_EPOCH[0]
    assert sorted(m.where(Person.age > 30).select(Person.name).to_df()["name"]) == ["Ann"]


def test_failure_leaves_the_model_out_of_sync(people, capsys):
    m, _ = people

    def broken_hook():
        raise RuntimeError("boom")

    m._extra_catalog_syncs.append(broken_hook)
    sync_catalog_to_cpp(m)
    assert "WARNING: failed to re-run extra catalog sync: boom" in capsys.readouterr().out
    assert m._schema_dirty
    m._extra_catalog_syncs.remove(broken_hook)
    sync_catalog_to_cpp(m)
    assert not m._schema_dirty and m._catalog_synced_epoch == _SYNC_EPOCH[0]


def test_register_cte_concept_keeps_the_model_in_sync(people):
    m, Person = people
    sync_catalog_to_cpp(m)
    epoch = _SYNC_EPOCH[0]
    assert register_cte_concept(m, Person, {"name": Person.properties["name"]}) is True
    assert _SYNC_EPOCH[0] == epoch and not m._schema_dirty and m._catalog_synced_epoch == epoch

    class Broken:
        _concept_name = "Broken"
        table_name = "broken"

    assert register_cte_concept(m, Broken(), {"x": object()}) is False


def test_foreign_key_retry(people):
    m, _ = people
    m.con.execute("CREATE TABLE dept (id VARCHAR PRIMARY KEY)")
    m.con.execute("CREATE TABLE emp (id VARCHAR, dept_id VARCHAR)")
    m.con.execute("INSERT INTO emp VALUES ('e1', 'd1')")
    with pytest.raises(Exception) as refused:
        m.con.execute("SELECT lumo_register_fk(?, ?, ?, ?)", ["emp", "dept_id", "dept", "id"]).fetchall()
    assert "does not reference" in str(refused.value)
    structural = {"params": ["emp", "id", "person", "name"], "error": "parent key is not unique"}
    m._fk_registration_failures = [
        {"params": ["emp", "dept_id", "dept", "id"], "error": str(refused.value)},
        structural,
        {"params": ["emp", "dept_id", "nowhere", "id"], "error": "old: does not reference"},
    ]
    m.con.execute("INSERT INTO dept VALUES ('d1')")
    _retry_recorded_fk_failures(m)
    record = m._fk_registration_failures
    assert record[0] is structural
    assert record[1]["params"] == ["emp", "dept_id", "nowhere", "id"]
    assert record[1]["error"] != "old: does not reference"
    assert len(record) == 2
    m._fk_registration_failures = [{"params": ["emp", "dept_id", "dept", "id"], "error": "x does not reference y"}]
    _retry_recorded_fk_failures(m)
    assert m._fk_registration_failures == []


def test_module_state_names():
    assert isinstance(catalog_sync._DB_LOCKS, dict)
    assert type(catalog_sync._SYNC_EPOCH_LOCK) is type(threading.Lock())


@pytest.mark.parametrize(
    "declare, mapping",
    [
        (lambda m, P, C: m.Relationship(f"{P} mentors {P}", mapped_to=ForeignKey("mentor_id")), "FKT:mentor_id"),
        (lambda m, P, C: m.Relationship(f"{P} reports to {C}", mapped_to=ForeignKey("boss_id")), "FKT:boss_id"),
        (lambda m, P, C: Relationship(m, f"{P} reports to {C}", mapped_to=ForeignKey("boss_id"), fk_on_source=True),
         "FK:boss_id"),
    ],
    ids=["self-reference-on-target", "target-side", "source-side"],
)
def test_foreign_key_mapping_follows_the_declaration(people, declare, mapping):
    from dovra_duckdb.catalog_batch import CatalogBatch

    m, Person = people
    Company = m.Concept("Company")
    Person.link = declare(m, Person, Company)
    batch = CatalogBatch()
    catalog_sync._register_member(m, batch, Person, "Person", "link", Person.properties["link"], set())
    (row,) = batch._rows["lumo_register_relationship"].values()
    assert row[3] == mapping


def test_resync_keeps_a_self_reference_direction(people):
    m, Person = people
    Person.mentors = m.Relationship(f"{Person} mentors {Person}", mapped_to=ForeignKey("mentor_id"))
    # The column sits on the mentee's row and holds the mentor's key.
    m.con.execute("UPDATE person SET mentor_id = '1' WHERE id = '2'")

    def pairs():
        a, b = Person.ref(), Person.ref()
        return m.where(a.mentors(b)).select(a.name.alias("mentor"), b.name.alias("mentee")).to_df().values.tolist()

    assert pairs() == [["Ann", "Bob"]]
    sync_catalog_to_cpp(m, force=True)
    assert pairs() == [["Ann", "Bob"]]


def test_resync_registers_identity_keys_parents_and_inherited_members():
    m = Model()
    Person = m.Concept("Person", identify_by={"email": String})
    Person.name = m.Property(f"{Person} has name {String}")
    Employee = m.Concept("Employee", extends=[Person])
    Employee.salary = m.Property(f"{Employee} earns {Integer}")
    m.con.execute("INSERT INTO person (email, name) VALUES ('a@x', 'Ann'), ('b@x', 'Bob')")
    m.con.execute("INSERT INTO employee (email, name, salary) VALUES ('b@x', 'Bob', 10)")
    sync_catalog_to_cpp(m, force=True)
    assert not m._schema_dirty and m._catalog_synced_epoch == _SYNC_EPOCH[0]
    assert m.where(Employee.salary > 5).select(Employee.name).to_df()["name"].tolist() == ["Bob"]
    assert sorted(m.select(Person.name).to_df()["name"]) == ["Ann", "Bob"]
