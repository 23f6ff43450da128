"""A model's operations that write several statements to a file, each killed (SIGKILL) right after one of them in a
child process: the file opens with plain DuckDB and with a fresh model, and what the operation writes is there whole
or not at all. A statement is named by the text it starts with and the count of its occurrences.
"""
import contextlib
import io
import os
import signal
import subprocess
import sys

import duckdb
import pytest

from dovra_duckdb import Float, Integer, Model, String

_CHILD = """
import contextlib, io, os, signal, sys
sys.path.insert(0, sys.argv[1])
from crash_engines_child import statements_counted
from test_declaration_kills import CASES
from dovra_duckdb import Model
path, case, statement, occurrence = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
with contextlib.redirect_stdout(io.StringIO()):
    m = Model(db_path=path)
CASES[case]["before"](m)
seen = [0]
def kill_at(n, text):
    seen[0] += text.startswith(statement)
    if seen[0] == occurrence:
        os.kill(os.getpid(), signal.SIGKILL)
statements_counted(kill_at)
CASES[case]["change"](m)
"""


def opened(path):
    with contextlib.redirect_stdout(io.StringIO()):
        return Model(db_path=path)


# -- a member's values taken into the bridge that holds it from now on -----------------------------------------------


def _tagged_person(m):
    Person = m.Concept("Person", identify_by={"id": Integer})
    Person.tag = m.Property(f"{Person} has {String:tag}")
    m.con.execute("INSERT INTO person VALUES (1, 'a'), (2, 'b')")


def _many_tags(m):
    Person = m.Concept("Person", identify_by={"id": Integer})
    Person.tag = m.Relationship(f"{Person} has {String:tag}")
    p, t = Person.ref("p"), String.ref("t")
    return sorted(map(tuple, m.where(p.tag(t)).select(p.id, t).to_df().values.tolist()))


def _person_with_boss(m):
    Person = m.Concept("Person", identify_by={"id": Integer})
    Person.boss = m.Property(f"{Person} has {Person:boss}")
    m.con.execute("INSERT INTO person (id, boss_id) VALUES (1, 2), (2, NULL), (3, 2)")


def _many_bosses(m):
    Person = m.Concept("Person", identify_by={"id": Integer})
    Person.boss = m.Relationship(f"{Person} has {Person:boss}")
    p, q = Person.ref("p"), Person.ref("q")
    return sorted(map(tuple, m.where(p.boss(q)).select(p.id, q.id.alias("b")).to_df().values.tolist()))


# -- a read that names one entity, whose rules derive what that entity needs only --------------------------------------


def _reachability(m):
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}")
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.edge(b), b.reach(c)).define(a.reach(c))
    if not m.con.execute("SELECT count(*) FROM node").fetchone()[0]:
        m.con.execute("INSERT INTO node (id) SELECT range FROM range(20)")
        m.con.execute("INSERT INTO rel_node_edge_node SELECT range, range + 1 FROM range(19) WHERE range <> 9")
    return Node


def _reached_from_five(m):
    Node = _reachability(m)
    n, t = Node.ref("n"), Node.ref("t")
    return sorted(m.where(n.id == 5, n.reach(t)).select(t.id).to_df().iloc[:, 0])


def _tables_left_and_reached(m):
    # The raw connection lists the tables as the file holds them, before a read of the model's makes any.
    left = m.con._con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name ILIKE 'magic%'").fetchall()
    return left, _reached_from_five(m)


# -- an enumeration's members ----------------------------------------------------------------------------------------


def _colours(m):
    class Colour(m.Enum):
        RED = 1
        GREEN = 2
        BLUE = 3


def _members_whole(con):
    tables = {t for (t,) in con.execute("SELECT table_name FROM duckdb_tables()").fetchall()}
    if "colour" in tables:
        assert con.execute("SELECT count(*) FROM colour").fetchone()[0] == 3
        assert con.execute("SELECT count(*) FROM colour WHERE name IS NULL").fetchone()[0] == 0


# -- several column changes of one table -----------------------------------------------------------------------------


def _gauge(m):
    m.con.execute("CREATE TABLE gauge (id INTEGER, x INTEGER)")
    m.con.execute("INSERT INTO gauge VALUES (1, 1), (2, 2)")


def _change_gauge(m):
    from dovra_duckdb.durable_schema import change_columns

    change_columns(m, "gauge", [("a", "INTEGER", "7"), ("b", "VARCHAR", None)], {"x": "DOUBLE"})


def _gauge_shape(m):
    return m.con.execute("SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = 'gauge' "
                         "ORDER BY column_index").fetchall(), m.con.execute("SELECT count(*) FROM gauge").fetchone()[0]


def _keyed_required(m):
    Keyed = m.Concept("Keyed", identify_by={"k": Integer})
    Keyed.label = m.Property(f"{Keyed} has {String:label}", required=True)
    return m.con.execute("SELECT is_nullable FROM information_schema.columns WHERE table_name = 'keyed' "
                         "AND column_name = 'label'").fetchall()


def _required_whole(con):
    assert con.execute("SELECT is_nullable FROM information_schema.columns WHERE table_name = 'keyed' "
                       "AND column_name = 'label'").fetchall() in ([], [("NO",)])


def _budget(m):
    budget = m.Relationship(f"{Integer:budget}")
    return m.con.execute("SELECT count(*), count(budget) FROM lumo_scalar").fetchone(), len(m.select(budget).to_df())


def _scalar_row_whole(con):
    tables = {t for (t,) in con.execute("SELECT table_name FROM duckdb_tables()").fetchall()}
    if "lumo_scalar" in tables:
        assert con.execute("SELECT count(*) FROM lumo_scalar").fetchone()[0] == 1


# -- a forecast's working table, filled a step at a time -----------------------------------------------------------


def _series(m):
    m.con.execute("CREATE TABLE series AS SELECT DATE '2024-01-01' + INTERVAL (i) DAY AS day, 10.0 + i % 7 AS v "
                  "FROM range(30) t(i)")


def _forecast(m):
    from dovra_duckdb.reasoners.predictive.predictive_forecast import TabICLForecaster

    out = TabICLForecaster(m, "series", "v", "day", lags=[1, 2], rolling_windows=[3]).forecast(3)
    return [round(v, 9) for v in out["predicted_value"]]


def _forecast_as_in_memory(m):
    fresh = opened(":memory:")
    _series(fresh)
    return _forecast(m) == _forecast(fresh), m.con.execute("SELECT count(*) FROM series").fetchone()[0]


# -- a relationship made under its reading's name, then set as a member of another name ----------------------------


def _friends_read_as_made(m):
    from dovra_duckdb.loader import load_facts

    Person = m.Concept("Person", identify_by={"pid": Integer})
    friends = m.Relationship(f"{Person} is friends with {Person}")
    load_facts(m, [Person.new(pid=1), Person.new(pid=2), friends(Person.lookup(pid=1), Person.lookup(pid=2))])
    m.__dict__["_friends"] = (Person, friends)


def _friends_renamed(m):
    Person, friends = m.__dict__.get("_friends") or (m.Concept("Person", identify_by={"pid": Integer}), None)
    Person.friends = friends or m.Relationship(f"{Person} is friends with {Person}")
    f = Person.ref("f")
    rows = sorted(map(tuple, m.where(Person.friends(f)).select(Person.pid, f.pid.alias("g")).to_df().values.tolist()))
    return rows, sorted(t for (t,) in m.con.execute("SELECT table_name FROM duckdb_tables()").fetchall())


_RENAMED = ([(1, 2)], ["person", "rel_person_friends_person"])


def _friends_somewhere(con):
    tables = {t for (t,) in con.execute("SELECT table_name FROM duckdb_tables()").fetchall()}
    held = "rel_person_is_friends_with_person" if "rel_person_is_friends_with_person" in tables \
        else "rel_person_friends_person"
    assert con.execute(f"SELECT * FROM {held}").fetchall() == [(1, 2)]


CASES = {
    # A scalar's hidden one-row table: made with its row and its column, never empty.
    "scalar's table": {"before": lambda m: None, "change": _budget,
                       "kill": ('CREATE TABLE IF NOT EXISTS "lumo_scalar"', 1), "plain": _scalar_row_whole,
                       "read": _budget, "want": ((1, 0), 1)},
    # A required member's column, added and made NOT NULL: never left there nullable.
    "required member's column": {"before": lambda m: None, "change": _keyed_required,
                                 "kill": ('ALTER TABLE "keyed" ADD COLUMN "label"', 1), "plain": _required_whole,
                                 "read": _keyed_required, "want": [("NO",)]},
    # Columns added and retyped together: a kill after the first change leaves the table as it was.
    "several column changes": {"before": _gauge, "change": _change_gauge,
                               "kill": ('ALTER TABLE "gauge" ADD COLUMN "a"', 1),
                               "read": _gauge_shape, "want": ([("id", "INTEGER"), ("x", "INTEGER")], 2)},
    # A member declared single-valued, then many-valued: its bridge is made and takes in the column's values.
    "values taken into a bridge": {"before": _tagged_person, "change": _many_tags,
                                   "kill": ('CREATE TABLE IF NOT EXISTS "rel_person_tag"', 1),
                                   "read": _many_tags, "want": [(1, "a"), (2, "b")]},
    # The same for a member whose values are entities: its bridge between two concepts.
    "entities taken into a bridge": {"before": _person_with_boss, "change": _many_bosses,
                                     "kill": ('CREATE TABLE IF NOT EXISTS "rel_person_boss_person"', 1),
                                     "read": _many_bosses, "want": [(1, 2), (3, 2)]},
    # The magic tables of a read that names one entity, killed while its rules run: the next model takes them away.
    "magic set of a read": {"before": lambda m: None, "change": _reached_from_five,
                            "kill": ("SELECT lumo_evaluate_datalog_rules_for", 1),
                            "read": _tables_left_and_reached, "want": ([], [6, 7, 8, 9])},
    "magic set just made": {"before": lambda m: None, "change": _reached_from_five,
                            "kill": ("COMMENT ON TABLE", 1),
                            "read": _tables_left_and_reached, "want": ([], [6, 7, 8, 9])},
    # An enumeration's table and its members' rows.
    # An enumeration's table, its names' column and its members' rows: the whole enumeration or none of it.
    "enumeration's table": {"before": lambda m: None, "change": _colours,
                            "kill": ('CREATE TABLE IF NOT EXISTS "colour"', 1), "plain": _members_whole,
                            "read": lambda m: (_colours(m), m.con.execute("SELECT * FROM colour ORDER BY id")
                                               .fetchall())[1],
                            "want": [(1, "RED"), (2, "GREEN"), (3, "BLUE")]},
    "enumeration's members": {"before": lambda m: None, "change": _colours,
                              "kill": ('INSERT OR IGNORE INTO "colour"', 1), "plain": _members_whole,
                              "read": lambda m: (_colours(m), m.con.execute("SELECT * FROM colour ORDER BY id")
                                                 .fetchall())[1],
                              "want": [(1, "RED"), (2, "GREEN"), (3, "BLUE")]},
    # A member's rows taken from the bridge of its reading's name, which is dropped: in one bridge or the other.
    "bridge left by a rename, killed after the copy": {
        "before": _friends_read_as_made, "change": _friends_renamed,
        "kill": ('INSERT OR IGNORE INTO "rel_person_friends_person"', 1), "plain": _friends_somewhere,
        "read": _friends_renamed,
        "want": _RENAMED},
    "bridge left by a rename, killed after the drop": {
        "before": _friends_read_as_made, "change": _friends_renamed,
        "kill": ('DROP TABLE "rel_person_is_friends_with_person"', 1), "plain": _friends_somewhere,
        "read": _friends_renamed,
        "want": _RENAMED},
    # A forecast killed between the steps it adds to its working table: the file opens and a later forecast answers
    # as one over a fresh database.
    "forecast's working table": {"before": _series, "change": _forecast,
                                 "kill": ('INSERT INTO "lumo_tabicl_forecast_', 2),
                                 "read": _forecast_as_in_memory, "want": (True, 30)},
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_an_operation_killed_between_its_statements_leaves_it_whole_or_absent(tmp_path, case):
    path = str(tmp_path / "killed.duckdb")
    statement, occurrence = CASES[case]["kill"]
    out = subprocess.run([sys.executable, "-c", _CHILD, os.path.dirname(__file__), path, case, statement,
                          str(occurrence)], capture_output=True, text=True, timeout=600)
    assert out.returncode == -signal.SIGKILL, out.stderr[-3000:]
    with duckdb.connect(path) as con:
        for (table,) in con.execute("SELECT table_name FROM duckdb_tables() WHERE NOT internal").fetchall():
            con.execute(f'SELECT count(*) FROM "{table}"').fetchall()
        CASES[case].get("plain", lambda con: None)(con)
    m = opened(path)
    try:
        assert CASES[case]["read"](m) == CASES[case]["want"]
    finally:
        m.con.close()


# -- a whole build of a model, killed after any of its statements ----------------------------------------------------


def _build(m):
    """Declarations of every kind that writes the file (a concept, its properties, a member single-valued then
    many-valued, an enumeration, links between concepts, recursive rules), facts written through a define, and reads
    that settle the rules (one naming an entity first). Returns what the reads answer."""
    import pandas as pd

    Person = m.Concept("Person", identify_by={"id": Integer})
    Person.name = m.Property(f"{Person} has {String:name}")
    Person.tag = m.Property(f"{Person} has {String:tag}")
    _colours(m)
    frame = m.data(pd.DataFrame({"id": range(6), "name": [f"n{i}" for i in range(6)],
                                 "tag": ["a", "b", "a", None, "c", "b"]}))
    m.define(Person.new(id=frame.id, name=frame.name, tag=frame.tag))
    Person.tag = m.Relationship(f"{Person} has {String:tag}")
    Person.knows = m.Relationship(f"{Person} knows {Person:other}")
    Person.reach = m.Relationship(f"{Person} reaches {Person:target}")
    m.con.execute("INSERT OR IGNORE INTO rel_person_knows_person SELECT range, range + 1 FROM range(5)")
    a, b, c, t = Person.ref("a"), Person.ref("b"), Person.ref("c"), String.ref("t")
    m.where(a.knows(b)).define(a.reach(b))
    m.where(a.knows(b), b.reach(c)).define(a.reach(c))
    bound = sorted(m.where(a.id == 2, a.reach(b)).select(b.id).to_df().iloc[:, 0])
    reach = len(m.where(a.reach(b)).select(a.id, b.id).to_df())
    tags = sorted(map(tuple, m.where(a.tag(t)).select(a.id, t).to_df().values.tolist()))
    return bound, reach, tags, m.con.execute("SELECT count(*) FROM colour").fetchone()[0]


def _members_build(m):
    """Declarations that change tables already made: a scalar, a member retyped wider, a required member, unary
    relationships, a relationship with a value and a link, on concepts with and without identity. Returns the
    columns they leave, with their types and whether they take NULL, and the rows kept."""
    m.Relationship(f"{Integer:budget}")
    Plain = m.Concept("Plain")
    Plain.size = m.Property(f"{Plain} has {Integer:size}")
    m.con.execute("INSERT INTO plain (size) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM plain)")
    Plain.size = m.Property(f"{Plain} has {Float:size}")
    Plain.active = m.Relationship(f"{Plain} is active")
    Keyed = m.Concept("Keyed", identify_by={"k": Integer})
    Keyed.label = m.Property(f"{Keyed} has {String:label}", required=True)
    Keyed.flag = m.Relationship(f"{Keyed} is flagged")
    Keyed.near = m.Relationship(f"{Keyed} near {Plain} with {Float:d}")
    Plain.owner = m.Property(f"{Plain} owned by {Keyed}")
    columns = m.con.execute("SELECT table_name, column_name, data_type, is_nullable FROM information_schema.columns "
                            "ORDER BY ALL").fetchall()
    return columns, m.con.execute("SELECT count(*), sum(size) FROM plain").fetchone(), \
        m.con.execute("SELECT count(*) FROM lumo_scalar").fetchone()[0]


def _members_plain(con):
    tables = {t for (t,) in con.execute("SELECT table_name FROM duckdb_tables()").fetchall()}
    if "lumo_scalar" in tables:
        _scalar_row_whole(con)
    if "keyed" in tables:
        _required_whole(con)


BUILDS = {"people": _build, "members": _members_build}
# Statements that begin an operation of several: a kill right after each is always among those the suite takes.
WATCHED = {"people": ('CREATE TABLE IF NOT EXISTS "rel_person_tag"', 'DELETE FROM "magic_'),
           "members": ('CREATE TABLE IF NOT EXISTS "lumo_scalar"', 'ALTER TABLE "plain" RENAME TO',
                       'ALTER TABLE "keyed" ADD COLUMN "label"', 'ALTER TABLE "keyed" ADD COLUMN "is_flagged"')}
_COUNT = """
import contextlib, io, sys
sys.path.insert(0, sys.argv[1])
from crash_engines_child import statements_counted
from test_declaration_kills import BUILDS, WATCHED
from dovra_duckdb import Model
with contextlib.redirect_stdout(io.StringIO()):
    m = Model(db_path=sys.argv[2])
watched = []
count = statements_counted(lambda n, text: text.startswith(WATCHED[sys.argv[-1]]) and watched.append(n))
BUILDS[sys.argv[-1]](m)
print(*watched, count[0])
"""
# Killed after the n-th statement ("n"), or after the j-th of the watched statements ("w<j>"): a watched statement is
# found by its text, as a build may run one catalog read fewer than the counting run (the column cache is kept only
# while no other thread moved the catalog), which moves the numbers after it.
_KILL_AFTER = """
import contextlib, io, os, sys
sys.path.insert(0, sys.argv[1])
from crash_engines_child import statements_counted
from test_declaration_kills import BUILDS, WATCHED
from dovra_duckdb import Model
with contextlib.redirect_stdout(io.StringIO()):
    m = Model(db_path=sys.argv[2])
watched = [0]
def kill_at(n, text):
    watched[0] += text.startswith(WATCHED[sys.argv[-1]])
    if sys.argv[3] in (str(n), f"w{watched[0]}" if text.startswith(WATCHED[sys.argv[-1]]) else None):
        os.kill(os.getpid(), 9)
count = statements_counted(kill_at)
BUILDS[sys.argv[-1]](m)
print(count[0])
"""
SWEEP = os.environ.get("DOVRA_CRASH_SWEEP") == "1"


@pytest.mark.parametrize("build", sorted(BUILDS))
def test_a_build_killed_after_any_statement_leaves_a_file_a_new_build_completes(tmp_path, build):
    """The model's build killed after its n-th statement (every n under `make crash-test`; here a few, and each that
    begins an operation of several statements): plain DuckDB
    opens the file, the same build in a fresh model answers as a build on an empty file, and leaves no table
    that an uninterrupted build does not leave."""
    import random

    here = os.path.dirname(__file__)
    clean = str(tmp_path / "clean.duckdb")
    out = subprocess.run([sys.executable, "-c", _COUNT, here, clean, build], capture_output=True, text=True,
                         timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    *watched, count = map(int, out.stdout.strip().splitlines()[-1].split())
    m = opened(clean)
    want = BUILDS[build](m)
    m.con.close()
    with duckdb.connect(clean) as con:
        tables = sorted(con.execute("SELECT table_name FROM duckdb_tables()").fetchall())
    numbered = range(1, count + 1) if SWEEP else sorted(random.Random(count).sample(range(1, count + 1), 4))
    points = [str(n) for n in numbered] + [f"w{j}" for j in range(1, len(watched) + 1)]
    for n in points:
        path = str(tmp_path / f"killed_{n}.duckdb")
        out = subprocess.run([sys.executable, "-c", _KILL_AFTER, here, path, n, build],
                             capture_output=True, text=True, timeout=600)
        if out.returncode == 0:
            # A build that ran one catalog read fewer than the counting run ends before its count: it finished, and
            # its file is checked as a kill right after its last statement.
            assert n.isdigit() and int(out.stdout.split()[-1]) < int(n), (n, out.stdout[-300:])
        else:
            assert out.returncode == -signal.SIGKILL, (n, out.stderr[-3000:])
        with duckdb.connect(path) as con:
            for (table,) in con.execute("SELECT table_name FROM duckdb_tables() WHERE NOT internal").fetchall():
                con.execute(f'SELECT count(*) FROM "{table}"').fetchall()
            if ("colour",) in con.execute("SELECT table_name FROM duckdb_tables()").fetchall():
                _members_whole(con)
            _members_plain(con)
        m = opened(path)
        try:
            assert BUILDS[build](m) == want, n
        finally:
            m.con.close()
        with duckdb.connect(path) as con:
            assert sorted(con.execute("SELECT table_name FROM duckdb_tables()").fetchall()) == tables, n
    print(f"a kill after each of statements {list(points)} of {count}")
