"""Checks before reads run only when a table they read may have changed since they last passed."""
import duckdb
import pandas as pd
import pytest

from dovra_duckdb import Integer, Model, String
from dovra_duckdb.loader import load_facts
from dovra_duckdb.write_epochs import written_tables


@pytest.fixture
def shop():
    m = Model()
    P = m.Concept("Person", identify_by={"pid": Integer})
    P.name = m.Property(f"{P} has name {String}")
    P.age = m.Property(f"{P} has age {Integer}")
    O = m.Concept("Ord", identify_by={"oid": Integer})
    O.amount = m.Property(f"{O} has amount {Integer}")
    m.con.execute("INSERT INTO person (pid, name, age) VALUES (1,'Ann',40),(2,'Bob',30),(3,'Cy',7)")
    m.con.execute("INSERT INTO ord (oid, amount) VALUES (10, 5)")
    m.require(P.age >= 0, name="non_negative")
    return m, P, O


def checks(m, read):
    """The number of check statements that ``read`` ran."""
    before = m.__dict__.get("_check_statements", 0)
    read()
    return m.__dict__.get("_check_statements", 0) - before


def read_people(m, P):
    return lambda: m.select(P.name).to_df()


def _copy(m, P, tmp_path):
    path = tmp_path / "people.csv"
    path.write_text("pid,name,age\n9,Zed,-1\n")
    m.con.execute("COPY person (pid, name, age) FROM '" + str(path) + "' (HEADER)")


def _loader(m, P, tmp_path):
    wrapper = m.data(pd.DataFrame({"pid": [9], "name": ["Zed"], "age": [-1]}))
    load_facts(m, [P.new(pid=wrapper.pid, name=wrapper.name, age=wrapper.age)])


def _rule(m, P, tmp_path):
    m.where(P.pid == 3).define(P.age(-1))


def _cursor(m, P, tmp_path):
    cursor = m.con.cursor()
    cursor.execute("UPDATE person SET age = -1 WHERE pid = 3")
    cursor.close()


def _table_insert(m, P, tmp_path):
    relation = m.con.table("person")
    zed = {"pid": 9, "name": "Zed", "age": -1}
    relation.insert([zed.get(column) for column in relation.columns])


# Each road writes a person of negative age.
ROADS = {
    "execute insert": lambda m, P, t: m.con.execute("INSERT INTO person (pid, name, age) VALUES (9, 'Zed', -1)"),
    "execute update": lambda m, P, t: m.con.execute("UPDATE person SET age = -1 WHERE pid = 3"),
    "commented update": lambda m, P, t: m.con.execute("/* fix */ UPDATE person SET age = -1 -- note\n WHERE pid = 3"),
    "cte insert": lambda m, P, t: m.con.execute(
        "WITH z AS (SELECT 9 AS pid) INSERT INTO person (pid, name, age) SELECT pid, 'Zed', -1 FROM z"),
    "copy": _copy,
    "loader": _loader,
    "define write-back": lambda m, P, t: m.define(P.new(pid=9, name="Zed", age=-1)),
    "rule write-back": _rule,
    "executemany": lambda m, P, t: m.con.executemany(
        "INSERT INTO person (pid, name, age) VALUES (?, ?, ?)", [(9, "Zed", -1)]),
    "sql": lambda m, P, t: m.con.sql("UPDATE person SET age = -1 WHERE pid = 3"),
    "append": lambda m, P, t: m.con.append(
        "person", pd.DataFrame({"pid": [9], "name": ["Zed"], "age": [-1]}), by_name=True),
    "cursor": _cursor,
    "table insert": _table_insert,
    "several statements": lambda m, P, t: m.con.execute("SELECT 1; UPDATE person SET age = -1 WHERE pid = 3"),
    "prepared": lambda m, P, t: (m.con.execute("PREPARE older AS UPDATE person SET age = -1 WHERE pid = 3"),
                                 m.con.execute("EXECUTE older")),
    "insert or replace": lambda m, P, t: m.con.execute(
        "INSERT OR REPLACE INTO person (pid, name, age) VALUES (3, 'Cy', -1)"),
    "merge": lambda m, P, t: m.con.execute(
        "MERGE INTO person USING (SELECT 3 AS pid) AS s ON person.pid = s.pid WHEN MATCHED THEN UPDATE SET age = -1"),
    "raw connection": lambda m, P, t: m.con._con.execute("UPDATE person SET age = -1 WHERE pid = 3"),
    "another connection": lambda m, P, t: m.con._con.cursor().execute("UPDATE person SET age = -1 WHERE pid = 3"),
}


@pytest.mark.parametrize("road", list(ROADS))
def test_unchanged_reads_skip_the_checks_and_a_write_brings_them_back(shop, road, tmp_path):
    m, P, O = shop
    read = read_people(m, P)
    assert checks(m, read) == 1  # the requirement; the key of Person is upheld by its PRIMARY KEY
    assert checks(m, read) == 0
    m.con.execute("INSERT INTO ord (oid, amount) VALUES (11, 1)")  # a table the requirement does not read
    assert checks(m, read) == 0
    ROADS[road](m, P, tmp_path)
    with pytest.raises(ValueError, match=r"^Requirement 'non_negative' violated$"):
        read()
    with pytest.raises(ValueError, match=r"^Requirement 'non_negative' violated$"):
        read()  # a failed check is never recorded as passed
    if road == "rule write-back":
        return  # the rule keeps writing the violation
    m.con.execute("UPDATE person SET age = 0 WHERE age < 0")
    assert checks(m, read) == 1
    assert checks(m, read) == 0


def test_delete_and_a_forced_check(shop):
    m, P, O = shop
    read = read_people(m, P)
    checks(m, read)
    m.con.execute("DELETE FROM person WHERE pid = 3")
    assert checks(m, read) == 1
    assert checks(m, m._check_before_read) == 0
    assert checks(m, m.check_requirements) == 1  # forced: for writes the model cannot see
    assert checks(m, read) == 0


def test_a_table_without_a_key_constraint_is_checked_for_duplicated_identities(shop):
    m, P, O = shop
    read = read_people(m, P)
    m.con.execute("CREATE OR REPLACE TABLE person AS SELECT * FROM person")  # drops the PRIMARY KEY
    assert checks(m, read) == 2
    assert checks(m, read) == 0
    m.con.execute("INSERT INTO person (pid, name, age) VALUES (1, 'Ann', 40)")
    with pytest.raises(ValueError, match=r"^Identity uniqueness violation for concept 'Person'$"):
        read()
    m.con.execute("DELETE FROM person WHERE rowid = (SELECT max(rowid) FROM person)")
    assert checks(m, read) == 2
    # UNIQUE over a column that may hold NULL lets two NULL keys in: the check still runs.
    m.con.execute("CREATE OR REPLACE TABLE person (pid INTEGER UNIQUE, name VARCHAR, age INTEGER)")
    m.con.execute("INSERT INTO person VALUES (NULL, 'A', 1), (NULL, 'B', 2)")
    with pytest.raises(ValueError, match=r"^Identity uniqueness violation for concept 'Person'$"):
        read()


def test_rollback_undoes_what_the_checks_saw(shop):
    m, P, O = shop
    read = read_people(m, P)
    m.con.execute("UPDATE person SET age = -1 WHERE pid = 3")
    m.con.execute("BEGIN")
    m.con.execute("UPDATE person SET age = 5 WHERE pid = 3")
    assert checks(m, read) == 1
    m.con.execute("ROLLBACK")
    with pytest.raises(ValueError, match="'non_negative' violated"):
        read()
    m.con.execute("UPDATE person SET age = 5 WHERE pid = 3")
    read()
    m.con.begin()
    m.con.execute("UPDATE person SET age = -2 WHERE pid = 3")
    with pytest.raises(ValueError, match="'non_negative' violated"):
        read()
    m.con.rollback()
    assert checks(m, read) == 1


def test_a_filter_added_to_a_requirement_runs_it_again(shop):
    m, P, O = shop
    read = read_people(m, P)
    handle = m.require(P.age >= 5, "grown")
    assert checks(m, read) == 2
    handle.where(P.pid != 3)
    assert checks(m, read) == 1


@pytest.mark.parametrize("text, tables", [
    ("SELECT * FROM person", set()),
    ("  select 1;", set()),
    ("BEGIN TRANSACTION", set()),
    ("INSERT OR REPLACE INTO \"Person\" SELECT * FROM x", {"person"}),
    ("UPDATE person p SET age = 1 FROM ord WHERE p.pid = ord.oid", {"person"}),
    ("DELETE FROM person WHERE name = 'x; DROP TABLE ord'", {"person"}),
    ("COPY person TO 'out.csv'", set()),
    ("COPY person FROM 'in.csv'", {"person"}),
    ("CREATE OR REPLACE TABLE person AS SELECT 1", {"person"}),
    ("CREATE OR REPLACE VIEW person_v AS SELECT 1", None),
    ("DROP TABLE IF EXISTS person", {"person"}),
    ("SELECT lumo_compile_ast('x')", set()),
    ("SELECT * FROM \"lumo_query_[9,,,]\"", set()),
    ("UPDATE main.person SET age = 1", None),
    ("DROP TABLE person CASCADE", None),
    ("ALTER TABLE person RENAME TO other", None),
    ("SELECT lumo_evaluate_datalog_rules()", None),
    ("INSERT INTO person SELECT * FROM lumo_solve_prescriptive('p')", None),
    ("WITH x AS (SELECT 1) DELETE FROM person", None),
    ("SELECT 1; DELETE FROM ord", None),  # without DuckDB's parser at hand
    ("COMMIT", None),
    ("ROLLBACK", None),
    ("MERGE INTO person USING x ON true WHEN MATCHED THEN DELETE", None),
    ("SELECT $$a$$", None),
    ("", set()),
])
def test_what_a_statement_may_write(text, tables):
    assert written_tables(text) == tables


@pytest.mark.parametrize("text, redefined", [
    ("INSERT INTO person VALUES (1)", set()),
    ("CREATE OR REPLACE TABLE person AS SELECT 1", {"person"}),
    ("/* load */ CREATE TEMP TABLE person (pid INTEGER)", {"person"}),
    ("DROP TABLE IF EXISTS person", {"person"}),
    ("UPDATE ord SET amount = 1; DROP TABLE person", None),  # without DuckDB's parser: every table
])
def test_which_tables_a_statement_may_redefine(text, redefined):
    found = set()
    tables = written_tables(text, redefined=found)
    assert (None if tables is None else found) == redefined


def test_what_a_text_of_several_statements_may_write():
    split = lambda text: [s.query for s in duckdb.connect().extract_statements(text)]  # noqa: E731
    assert written_tables("SELECT 1; DELETE FROM ord;", split) == {"ord"}
    assert written_tables("SELECT 'a;b'; UPDATE person SET age = 1", split) == {"person"}
    assert written_tables("SELECT * FROM (SELECT 1;) sub", split) == set()  # refused by the parser: nothing runs
    assert written_tables("SELECT 1; CALL anything()", split) is None


def test_a_requirement_over_a_view_reads_the_view_s_tables(shop):
    m, P, O = shop
    m.con.execute("CREATE VIEW grown AS SELECT * FROM person WHERE age >= 18")
    m._requirements.append(("no_grown_children", None, None))
    m.constraints["no_grown_children"] = "SELECT 1 FROM grown WHERE age < 18"
    read = read_people(m, P)
    assert checks(m, read) == 2
    m.con.execute("INSERT INTO ord (oid, amount) VALUES (11, 1)")
    assert checks(m, read) == 0
    m.con.execute("CREATE OR REPLACE TABLE person AS SELECT * FROM person")  # read only through the view
    assert checks(m, read) == 3  # the identity check too: the table lost its key
    m.con.execute("CREATE OR REPLACE VIEW grown AS SELECT * FROM person")
    with pytest.raises(ValueError, match="'no_grown_children' violated"):
        read()


def test_a_requirement_that_calls_an_extension_reads_every_table(shop):
    m, P, O = shop
    m._requirements.append(("walk", None, None))
    m.constraints["walk"] = "SELECT 1 FROM person WHERE age < 0 AND NOT lumo_last_compile_was_contradiction()"
    read = read_people(m, P)
    assert checks(m, read) == 2
    m.con.execute("INSERT INTO ord (oid, amount) VALUES (11, 1)")
    assert checks(m, read) == 1


def test_random_writes_and_reads_agree_with_a_forced_check(shop):
    """Random writes through random roads: a read's verdict always equals that of running every check anew."""
    import random

    m, P, O = shop
    m.con.execute("CREATE OR REPLACE TABLE ord AS SELECT * FROM ord")  # no key: its identity is checked
    rng = random.Random(33)
    read = read_people(m, P)
    in_transaction = False

    def verdict(run):
        try:
            run()
        except ValueError as error:
            return str(error)
        return None

    def write():
        nonlocal in_transaction
        pid, age, oid = rng.randint(1, 6), rng.choice([-1, 0, 5, 50]), rng.randint(10, 13)
        road = rng.randrange(9)
        if road == 0:
            m.con.execute("INSERT OR REPLACE INTO person (pid, name, age) VALUES (?, 'x', ?)", [pid, age])
        elif road == 1:
            m.con.execute("UPDATE person SET age = ? WHERE pid = ?", [age, pid])
        elif road == 2:
            m.con.execute("DELETE FROM person WHERE pid = ?", [pid])
        elif road == 3:
            m.con.execute("INSERT INTO ord (oid, amount) VALUES (?, 1)", [oid])
        elif road == 4:
            m.con.execute("DELETE FROM ord WHERE oid = ?", [oid])
        elif road == 5 and not in_transaction:  # a cursor is a connection of its own
            cursor = m.con.cursor()
            cursor.execute("UPDATE person SET age = ? WHERE pid = ?", [age, pid])
            cursor.close()
            del cursor
        elif road in (5, 6):
            m.con.executemany("UPDATE person SET age = ? WHERE pid = ?", [[age, pid]])
        elif not in_transaction:
            m.con.execute("BEGIN")
            in_transaction = True
        else:
            m.con.execute(rng.choice(["COMMIT", "ROLLBACK"]))
            in_transaction = False

    verdicts = set()
    for _ in range(100):
        for _ in range(rng.randint(0, 2)):
            write()
        seen = verdict(read)
        assert seen == verdict(m.check_requirements)
        assert seen == verdict(read)
        verdicts.add(seen)
    assert None in verdicts and len(verdicts) == 3  # passing reads, a violated requirement, a duplicated identity
    if in_transaction:
        m.con.execute("ROLLBACK")


def test_key_constraints_are_read_again_only_after_the_catalog_may_have_changed(shop, monkeypatch):
    from dovra_duckdb import model_requirements

    m, P, O = shop
    read = read_people(m, P)
    reads = []
    of = model_requirements._ConstraintsRead.of
    monkeypatch.setattr(model_requirements._ConstraintsRead, "of", lambda self, t: reads.append(t) or of(self, t))
    read()
    m.con.execute("INSERT INTO person (pid, name, age) VALUES (4, 'Di', 9)")  # rows only: the keys stand
    m.con._con.execute("INSERT INTO ord (oid, amount) VALUES (12, 1)")
    reads.clear()
    read()
    assert reads == []
    # A definition changed on another connection, where no statement of the model's shows it.
    other = m.con._con.cursor()
    other.execute("CREATE OR REPLACE TABLE person AS SELECT * FROM person")  # drops the PRIMARY KEY
    other.execute("INSERT INTO person (pid, name, age) VALUES (1, 'Ann', 40)")
    other.close()
    with pytest.raises(ValueError, match=r"^Identity uniqueness violation for concept 'Person'$"):
        read()
    assert "person" in reads


def test_a_duplicated_identity_written_on_the_raw_connection_is_found(shop):
    m, P, O = shop
    read = read_people(m, P)
    m.con.execute("CREATE OR REPLACE TABLE person AS SELECT * FROM person")  # drops the PRIMARY KEY
    read()
    m.con._con.execute("INSERT INTO person (pid, name, age) VALUES (1, 'Ann', 40)")
    with pytest.raises(ValueError, match=r"^Identity uniqueness violation for concept 'Person'$"):
        read()
    m.con._con.execute("DELETE FROM person WHERE rowid = (SELECT max(rowid) FROM person)")
    read()
    # Inside a transaction the raw connection's write is read too, and a rollback takes it away.
    m.con.execute("BEGIN")
    m.con._con.execute("UPDATE person SET age = -1 WHERE pid = 3")
    with pytest.raises(ValueError, match="'non_negative' violated"):
        read()
    m.con.execute("ROLLBACK")
    read()


def test_a_concept_over_a_temporary_table_is_checked_after_a_raw_write():
    # A temporary table's writes move no commit count, so the count cannot vouch that a passed check still holds.
    m = Model()
    m.con.execute("CREATE TEMP TABLE people (code INTEGER, name VARCHAR)")
    P = m.Concept("Person", identify_by={"code": Integer}, table_name="people")
    P.name = m.Property(f"{P} has {String:name}")
    m.con.execute("INSERT INTO people VALUES (1, 'a'), (2, 'b')")
    p = P.ref("p")
    assert len(m.select(p.code, p.name).to_df()) == 2
    m.con._con.execute("INSERT INTO people VALUES (1, 'dup')")
    with pytest.raises(ValueError, match=r"^Identity uniqueness violation for concept 'Person'$"):
        m.select(p.code, p.name).to_df()


def test_a_write_on_the_raw_connection_to_a_table_no_check_reads_runs_no_check(shop):
    m, P, O = shop
    read = read_people(m, P)
    read()
    m.con._con.execute("INSERT INTO ord (oid, amount) VALUES (12, 1)")
    assert checks(m, read) == 0


def _random_checks(seed, steps):
    """Random writes on every road to a table whose identity no constraint upholds; each read must fail exactly when
    a plain-Python oracle finds a duplicated identity or a negative age."""
    import random

    rng = random.Random(seed)
    m = Model()
    P = m.Concept("Person", identify_by={"pid": Integer})
    P.age = m.Property(f"{P} has age {Integer}")
    m.con.execute("CREATE OR REPLACE TABLE person AS SELECT * FROM person")  # drops the PRIMARY KEY
    m.require(P.age >= 0, name="non_negative")
    rows = []
    in_tx, saved = False, None
    for step in range(steps):
        if not in_tx and rng.random() < 0.1:
            m.con.execute("BEGIN")
            in_tx, saved = True, list(rows)
        kind = rng.choice(["add", "del", "del", "set", "set"])
        roads = ["execute", "comment", "sql", "raw", "prepared", "several"] + ([] if in_tx else ["cursor"])
        road = rng.choice(roads)
        if kind == "add":
            row = (rng.randrange(12), rng.choice([1, 2, 3, 4, 5, 6, -1]))
            sql = f"INSERT INTO person (pid, age) VALUES {row}"
            rows.append(row)
        elif kind == "del":
            pid = rng.choice([p for p, _ in rows] or [0])
            sql = f"DELETE FROM person WHERE pid = {pid}"
            rows = [r for r in rows if r[0] != pid]
        else:
            pid, age = rng.choice([p for p, _ in rows] or [0]), rng.choice([1, 2, -1])
            sql = f"UPDATE person SET age = {age} WHERE pid = {pid}"  # keeps the row count
            rows = [(p, age if p == pid else a) for p, a in rows]
        if road == "comment":
            m.con.execute("/* step */ " + sql)
        elif road == "sql":
            m.con.sql(sql)
        elif road == "raw":
            m.con._con.execute(sql)
        elif road == "prepared":
            m.con.execute("PREPARE w AS " + sql)
            m.con.execute("EXECUTE w")
            m.con.execute("DEALLOCATE w")
        elif road == "several":
            m.con.execute("SELECT 1; " + sql)
        elif road == "cursor":
            m.con.cursor().execute(sql)
        else:
            m.con.execute(sql)
        if in_tx and rng.random() < 0.3:
            if rng.random() < 0.5:
                m.con.execute("COMMIT")
            else:
                m.con.execute("ROLLBACK")
                rows = saved
            in_tx = False
        pids = [p for p, _ in rows]
        bad = len(pids) != len(set(pids)) or any(a < 0 for _, a in rows)
        try:
            m.select(P.pid).to_df()
            failed = False
        except ValueError:
            failed = True
        assert failed == bad, (seed, step, kind, road)


CHECK_RUNS = int(__import__("os").environ.get("DOVRA_FRESH_CHECK_RUNS", "3"))


def test_random_writes_on_every_road_keep_the_checks_right():
    for seed in range(CHECK_RUNS):
        _random_checks(seed, 40)


@pytest.mark.parametrize("make", ["temp table", "frame", "temp view"])
def test_the_write_count_stops_vouching_once_a_temporary_object_is_made_on_any_road(shop, make):
    # The connection's temporary objects are listed again only when lumo's catalog change count moved: making one on
    # the raw connection moves it, so once a write moves the change count the write count no longer vouches.
    from dovra_duckdb.model_requirements import _write_count

    m, P, O = shop
    raw = m.con._con
    assert isinstance(_write_count(m), int)
    raw.execute("INSERT INTO ord (oid, amount) VALUES (11, 1)")
    assert isinstance(_write_count(m), int)
    if make == "temp table":
        raw.execute("CREATE TEMP TABLE scratch (a INTEGER)")
    elif make == "temp view":
        raw.execute("CREATE TEMP VIEW scratch AS SELECT 1 AS a")
    else:
        raw.register("scratch", pd.DataFrame({"a": [1]}))
    raw.execute("INSERT INTO ord (oid, amount) VALUES (12, 1)")
    assert _write_count(m) is None


def test_a_raw_write_beside_keys_duckdb_upholds_asks_for_no_write_count():
    m = Model()
    P = m.Concept("Person", identify_by={"pid": Integer})
    P.name = m.Property(f"{P} has name {String}")
    m.con.execute("INSERT INTO person (pid, name) VALUES (1, 'Ann')")
    read = read_people(m, P)
    read()
    kept = m.__dict__.get("_write_count_kept")
    m.con._con.execute("INSERT INTO person (pid, name) VALUES (2, 'Bob')")
    assert sorted(read()["name"]) == ["Ann", "Bob"]
    assert m.__dict__.get("_write_count_kept") == kept
    # Once the key is no longer upheld, the same write road is checked again.
    m.con.execute("CREATE OR REPLACE TABLE person AS SELECT * FROM person")
    read()
    m.con._con.execute("INSERT INTO person (pid, name) VALUES (2, 'Bo')")
    with pytest.raises(ValueError, match=r"^Identity uniqueness violation for concept 'Person'$"):
        read()
