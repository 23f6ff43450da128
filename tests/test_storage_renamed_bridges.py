"""A relationship made under the name its reading gives and then set as a member of another name: its rows move to
the bridge of the member's name, and the bridge it leaves is dropped when nothing else names it; files that still
hold such a bridge open and read the member's rows as they are."""
import contextlib
import io

import duckdb

from dovra_duckdb import Integer, Model
from dovra_duckdb.loader import load_facts

OLD, NEW = "rel_person_is_friends_with_person", "rel_person_friends_person"


def opened(path=None, config=None):
    with contextlib.redirect_stdout(io.StringIO()):
        return Model(db_path=path, config=config) if config else Model(db_path=path) if path else Model()


def declare(m, rename=True):
    Person = m.Concept("Person", identify_by={"pid": Integer})
    friends = m.Relationship(f"{Person} is friends with {Person}")
    if rename:
        Person.friends = friends
    return Person, friends


def tables(con):
    return sorted(t for (t,) in con.execute("SELECT table_name FROM duckdb_tables() WHERE NOT internal").fetchall())


def friends_of(m, Person):
    f = Person.ref("f")
    return sorted(map(tuple, m.where(Person.friends(f)).select(Person.pid, f.pid.alias("g")).to_df().values.tolist()))


def test_the_bridge_left_by_a_rename_is_dropped_and_the_file_reopens(tmp_path):
    path = str(tmp_path / "renamed.duckdb")
    m = opened(path)
    Person, friends = declare(m, rename=False)
    load_facts(m, [Person.new(pid=i) for i in (1, 2, 3)] + [friends(Person.lookup(pid=1), Person.lookup(pid=2))])
    Person.friends = friends
    assert tables(m.con) == ["person", NEW]
    load_facts(m, [Person.friends(Person.lookup(pid=2), Person.lookup(pid=3))])
    assert friends_of(m, Person) == [(1, 2), (2, 3)]
    m.con.close()
    for _ in range(2):  # each open makes the bridge of the reading's name again, and drops it again
        m = opened(path)
        Person, _friends = declare(m)
        assert friends_of(m, Person) == [(1, 2), (2, 3)]
        m.con.close()
        with duckdb.connect(path) as con:
            assert tables(con) == ["person", NEW]
    # Read-only, the bridge of the reading's name is not there to make: the file is read as it is.
    m = opened(path, {"access_mode": "read_only"})
    Person, _friends = declare(m)
    assert friends_of(m, Person) == [(1, 2), (2, 3)]
    m.con.close()


def test_a_bridge_another_relationship_still_uses_is_kept():
    m = opened()
    Person, friends = declare(m, rename=False)
    twin = m.Relationship(f"{Person} is friends with {Person}")
    load_facts(m, [Person.new(pid=1), Person.new(pid=2), twin(Person.lookup(pid=1), Person.lookup(pid=2))])
    Person.friends = friends
    assert tables(m.con) == ["person", NEW, OLD]
    assert m.con.execute(f"SELECT * FROM {OLD}").fetchall() == [(1, 2)]
    assert friends_of(m, Person) == [(1, 2)]


def _file_with_leftover(path, leftover_rows):
    """A file as a rename once left it: the member's bridge with its rows now, and the reading's bridge beside it."""
    m = opened(path)
    Person, _friends = declare(m)
    load_facts(m, [Person.new(pid=i) for i in (1, 2, 3)]
               + [Person.friends(Person.lookup(pid=1), Person.lookup(pid=2))])
    m.con.close()
    with duckdb.connect(path) as con:
        con.execute(f"CREATE OR REPLACE TABLE {OLD} (source_id BIGINT, target_id BIGINT, "
                    "PRIMARY KEY (source_id, target_id))")
        con.execute(f"INSERT INTO {OLD} VALUES " + ", ".join(map(str, leftover_rows)))


def test_a_leftover_bridge_in_an_old_file_gives_back_no_deleted_row(tmp_path):
    # The leftover still holds a row deleted from the member's bridge since: it once came back at each open.
    path = str(tmp_path / "old.duckdb")
    _file_with_leftover(path, [(1, 2), (2, 3)])
    m = opened(path)
    Person, _friends = declare(m)
    assert friends_of(m, Person) == [(1, 2)]
    m.con.close()
    with duckdb.connect(path) as con:
        assert tables(con) == ["person", NEW, OLD]  # it holds a row the member's bridge lacks: left alone


def test_a_leftover_bridge_in_an_old_file_is_dropped_when_it_holds_nothing_new(tmp_path):
    path = str(tmp_path / "old.duckdb")
    _file_with_leftover(path, [(1, 2)])
    m = opened(path)
    Person, _friends = declare(m)
    assert friends_of(m, Person) == [(1, 2)]
    m.con.close()
    with duckdb.connect(path) as con:
        assert tables(con) == ["person", NEW]


def test_a_rename_inside_a_transaction_leaves_no_key_naming_the_dropped_bridge():
    # Inside a transaction the bridge's foreign keys wait for its end: those of the dropped bridge would be refused
    # then, and retried at every later catalog sync.
    m = opened()
    Person = m.Concept("Person", identify_by={"pid": Integer})
    m.con.execute("BEGIN")
    Person.friends = m.Relationship(f"{Person} is friends with {Person}")
    m.con.execute("COMMIT")
    assert friends_of(m, Person) == []
    assert tables(m.con) == ["person", NEW]
    assert m._fk_registration_failures == []
