"""Incremental views stay equal to their query over the tables whatever road a write takes: statements the proxy
follows row by row, and roads it never sees (a cursor, the raw connection, a relation's insert, an append, TRUNCATE,
a second connection to the same file), inside and outside transactions. Each view (a Boolean join, a natural join
that counts, a recursive reachability) is held to a plain-Python oracle over the rows the tables hold after every
write."""
import os
import random
import warnings
from collections import Counter

import duckdb
import pandas as pd
import pytest

from dovra_duckdb import Model
from dovra_duckdb.fivm import fivm_bulk_load

from test_fivm_write_roads import add_rows

JOIN_SQL = "SELECT p.id, c.name FROM person AS p JOIN city AS c ON p.city = c.cid"
COUNT_SQL = "SELECT c.name FROM person AS p JOIN city AS c ON p.city = c.cid WHERE p.id < 4"
REACH = "reach"


def make_model(path=None):
    m = Model(db_path=path) if path else Model()
    m.con.execute("CREATE TABLE person (id INTEGER, city INTEGER)")
    m.con.execute("CREATE TABLE city (cid INTEGER, name VARCHAR)")
    m.con.execute("CREATE TABLE link (a INTEGER, b INTEGER)")
    m.con.execute("SELECT lumo_create_incremental_view('lives', ?, 'boolean')", [JOIN_SQL])
    m.con.execute("SELECT lumo_create_incremental_view('per_name', ?, 'natural')", [COUNT_SQL])
    m.con.execute("SELECT lumo_create_incremental_view_recursive(?, '\"a\" INTEGER, \"b\" INTEGER', ?, 'boolean')",
                  [REACH, 'SELECT r.a, l.b FROM "reach" AS r JOIN link AS l ON r.b = l.a'])
    m.con.execute("SELECT lumo_add_incremental_view_rule(?, 'SELECT a, b FROM link')", [REACH])
    return m


def raw(m):
    return m.con._con


def view(m, name):
    return {tuple(r[:-1]) for r in m.con.execute(f"SELECT * FROM lumo_fivm_view('{name}')").fetchall()}


def counts(m, name):
    return {r[0]: r[1] for r in m.con.execute(f"SELECT * FROM lumo_fivm_view('{name}')").fetchall()}


def oracle(people, cities, links):
    """The join, the counts per city name of the join's rows (each distinct base row once), and the closure."""
    lives = {(p, n) for p, c in people for cid, n in cities if c == cid}
    per_name = Counter(n for (p, c) in people for (cid, n) in cities if c == cid and p < 4)
    reach = set(links)
    while True:
        more = {(a, d) for a, b in reach for c, d in links if b == c} - reach
        if not more:
            return lives, dict(per_name), reach
        reach |= more


def check(m, people, cities, links, where):
    lives, per_name, reach = oracle(people, cities, links)
    assert view(m, "lives") == lives, where
    assert counts(m, "per_name") == per_name, where
    assert view(m, REACH) == reach, where


# -- each fault with real rows ---------------------------------------------------------------------------------------


def test_a_cursor_write_after_a_followed_one_reaches_the_join_view():
    m = make_model()
    m.con.execute("INSERT INTO city VALUES (1, 'Oslo')")
    m.con.cursor().execute("INSERT INTO person VALUES (10, 1)")
    assert view(m, "lives") == {(10, "Oslo")}


@pytest.mark.parametrize("road", ["raw", "cursor", "truncate"])
def test_the_natural_view_counts_rows_written_on_roads_the_proxy_does_not_see(road):
    m = make_model()
    m.con.execute("INSERT INTO city VALUES (1, 'Oslo'), (2, 'Rome')")
    m.con.execute("INSERT INTO person VALUES (1, 1), (2, 1)")
    assert counts(m, "per_name") == {"Oslo": 2}
    if road == "truncate":
        m.con.execute("TRUNCATE person")
        want = {}
    else:
        (raw(m).execute if road == "raw" else m.con.cursor().execute)("INSERT INTO person VALUES (3, 1), (1, 2)")
        want = {"Oslo": 3, "Rome": 1}
    assert counts(m, "per_name") == want
    assert not getattr(m, "fivm_propagation_failures", None)


def test_truncate_empties_the_recursive_view():
    m = make_model()
    m.con.execute("INSERT INTO link VALUES (1, 2)")
    assert view(m, REACH) == {(1, 2)}
    m.con.execute("TRUNCATE link")
    assert view(m, REACH) == set()


@pytest.mark.parametrize("road", ["cursor", "table_insert", "append", "raw"])
def test_unwatched_roads_reach_both_views(road):
    m = make_model()
    rows = [(1, 2), (2, 3)]
    if road == "raw":
        for r in rows:
            raw(m).execute("INSERT INTO link VALUES (?, ?)", list(r))
        raw(m).execute("INSERT INTO city VALUES (2, 'Rome')")
        raw(m).execute("INSERT INTO person VALUES (7, 2)")
    else:
        add_rows(m, "link", rows, road)
        add_rows(m, "city", [(2, "Rome")], road)
        add_rows(m, "person", [(7, 2)], road)
    check(m, {(7, 2)}, {(2, "Rome")}, set(rows), road)
    assert not getattr(m, "fivm_propagation_failures", None)


def test_an_unwatched_write_inside_a_transaction_is_read_inside_it_and_undone_by_rollback():
    m = make_model()
    m.con.execute("INSERT INTO link VALUES (1, 2)")
    m.con.execute("BEGIN")
    raw(m).execute("INSERT INTO link VALUES (2, 3)")
    m.con.execute("INSERT INTO link VALUES (3, 4)")
    check(m, set(), set(), {(1, 2), (2, 3), (3, 4)}, "inside")
    m.con.execute("ROLLBACK")
    check(m, set(), set(), {(1, 2)}, "after rollback")


@pytest.mark.parametrize("undo", ["DELETE FROM link WHERE a = 2", "DELETE FROM link WHERE a > 1; SELECT 1",
                                  "TRUNCATE link"])
def test_a_transaction_undoing_a_commit_the_recursive_view_never_took_in_reads_its_own_rows(undo):
    # The views are not read after they are made: a row committed where the proxy cannot see it waits for their
    # first read. A transaction that takes it out again leaves the tables as the views followed them, though their
    # committed rows are not.
    m = make_model()
    raw(m).execute("INSERT INTO link VALUES (2, 3)")
    raw(m).execute("BEGIN")
    raw(m).execute(undo)
    check(m, set(), set(), set(), "inside")
    raw(m).execute("ROLLBACK")
    check(m, set(), set(), {(2, 3)}, "after rollback")


SHADOWS = {
    "temporary table": lambda m, name, rows: m.con.execute(
        f"CREATE TEMP TABLE {name} AS SELECT * FROM (VALUES {', '.join(map(str, rows))}) AS t(a, b)"),
    "frame": lambda m, name, rows: m.con.register(name, pd.DataFrame(rows, columns=["a", "b"])),
    "frame of the raw connection": lambda m, name, rows: raw(m).register(name, pd.DataFrame(rows, columns=["a", "b"])),
}


@pytest.mark.parametrize("shadow", list(SHADOWS))
@pytest.mark.parametrize("name, table", [("lives", "person"), ("per_name", "person"), (REACH, "link")])
def test_a_view_whose_table_a_temporary_object_shadows_refuses_to_answer(shadow, name, table):
    # The reader's statements read the temporary table or frame of that name, the view the stored table: it says so
    # rather than answer for rows the reader does not see, and answers again once the shadow is gone.
    m = make_model()
    m.con.execute("INSERT INTO city VALUES (1, 'Oslo'), (2, 'Rome')")
    m.con.execute("INSERT INTO person VALUES (1, 1)")
    m.con.execute("INSERT INTO link VALUES (1, 2)")
    SHADOWS[shadow](m, table, [(2, 2), (3, 3)])
    with pytest.raises(duckdb.Error, match=f"lumo: incremental view '{name}' reads '{table}', which is a temporary"):
        m.con.execute(f"SELECT * FROM lumo_fivm_view('{name}')").fetchall()
    if shadow == "temporary table":
        m.con.execute(f"DROP TABLE temp.{table}")
    else:
        (m.con if shadow == "frame" else raw(m)).unregister(table)
    check(m, {(1, 1)}, {(1, "Oslo"), (2, "Rome")}, {(1, 2)}, "after the shadow is gone")


@pytest.mark.parametrize("shadow", list(SHADOWS))
@pytest.mark.parametrize("reader", ["model", "raw"])
def test_a_refused_read_leaves_the_reader_s_transaction_usable(shadow, reader):
    # The refusal comes before anything runs: the transaction goes on with its writes, and commits them.
    m = make_model()
    con = m.con if reader == "model" else raw(m)
    m.con.execute("INSERT INTO link VALUES (1, 2)")
    con.execute("BEGIN")
    con.execute("INSERT INTO link VALUES (2, 3)")
    SHADOWS[shadow](m, "link", [(5, 6)])
    with pytest.raises(duckdb.Error, match=f"lumo: incremental view '{REACH}' reads 'link', which is a temporary"):
        con.execute(f"SELECT * FROM lumo_fivm_view('{REACH}')").fetchall()
    if shadow == "temporary table":
        con.execute("DROP TABLE temp.link")
    else:
        (m.con if shadow == "frame" else raw(m)).unregister("link")
    con.execute("INSERT INTO link VALUES (3, 4)")
    check(m, set(), set(), {(1, 2), (2, 3), (3, 4)}, "inside, after the refusal")
    con.execute("COMMIT")
    check(m, set(), set(), {(1, 2), (2, 3), (3, 4)}, "after commit")


@pytest.mark.parametrize("table", ["person", "city"])
@pytest.mark.parametrize("alter_on", ["model", "raw", "cursor"])
def test_a_column_added_to_a_base_table_leaves_the_views_reading_their_query(table, alter_on):
    # The views keep their tables' rows in the columns they had when the views were made; rows read after a column
    # was added are taken by those columns.
    m = make_model()
    m.con.execute("INSERT INTO city VALUES (1, 'Oslo'), (2, 'Rome')")
    m.con.execute("INSERT INTO person VALUES (1, 1), (2, 2)")
    check(m, {(1, 1), (2, 2)}, {(1, "Oslo"), (2, "Rome")}, set(), "before")
    {"model": m.con, "raw": raw(m), "cursor": m.con.cursor()}[alter_on].execute(
        f"ALTER TABLE {table} ADD COLUMN extra INTEGER")
    check(m, {(1, 1), (2, 2)}, {(1, "Oslo"), (2, "Rome")}, set(), "after the column was added")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a row of the new shape is not followed: the read takes it
        m.con.execute("INSERT INTO person (id, city) VALUES (3, 1)")
        raw(m).execute("INSERT INTO city (cid, name) VALUES (3, 'Lima')")
        m.con.execute("UPDATE person SET city = 3 WHERE id = 2")
    check(m, {(1, 1), (2, 3), (3, 1)}, {(1, "Oslo"), (2, "Rome"), (3, "Lima")}, set(), "after writes")


@pytest.mark.parametrize("table", ["person", "city", "link"])
@pytest.mark.parametrize("alter_on", ["model", "raw", "cursor"])
def test_a_column_the_views_never_read_dropped_after_they_were_made_leaves_them_answering(table, alter_on):
    # The views were made while the table held a column their queries never name; it goes, and they read on.
    m = Model()
    for ddl in ("CREATE TABLE person (id INTEGER, city INTEGER)", "CREATE TABLE city (cid INTEGER, name VARCHAR)",
                "CREATE TABLE link (a INTEGER, b INTEGER)", f"ALTER TABLE {table} ADD COLUMN extra INTEGER"):
        m.con.execute(ddl)
    widths = {"person": 2, "city": 2, "link": 2, table: 3}
    for t, rows in (("city", [(1, "Oslo"), (2, "Rome")]), ("person", [(1, 1), (2, 2)]), ("link", [(1, 2)])):
        m.con.execute(f"INSERT INTO {t} VALUES " + ", ".join(str(r + (7,) * (widths[t] - 2)) for r in rows))
    m.con.execute("SELECT lumo_create_incremental_view('lives', ?, 'boolean')", [JOIN_SQL])
    m.con.execute("SELECT lumo_create_incremental_view('per_name', ?, 'natural')", [COUNT_SQL])
    if table == "city":
        m.con.execute("SELECT lumo_create_incremental_view('city_extra', ?, 'boolean')",
                      ["SELECT c.name, c.extra FROM city AS c"])
    m.con.execute("SELECT lumo_create_incremental_view_recursive(?, '\"a\" INTEGER, \"b\" INTEGER', ?, 'boolean')",
                  [REACH, 'SELECT r.a, l.b FROM "reach" AS r JOIN link AS l ON r.b = l.a'])
    m.con.execute("SELECT lumo_add_incremental_view_rule(?, 'SELECT a, b FROM link')", [REACH])
    for name in ("lives", "per_name"):
        for t in ("person", "city"):
            fivm_bulk_load(m.con, name, t)
    cities, people, links = {(1, "Oslo"), (2, "Rome")}, {(1, 1), (2, 2)}, {(1, 2)}
    check(m, people, cities, links, "before")
    {"model": m.con, "raw": raw(m), "cursor": m.con.cursor()}[alter_on].execute(
        f"ALTER TABLE {table} DROP COLUMN extra")
    check(m, people, cities, links, "after the column was dropped")
    m.con.execute("INSERT INTO person VALUES (3, 1)")
    raw(m).execute("INSERT INTO city VALUES (3, 'Lima')")
    m.con.cursor().execute("UPDATE person SET city = 3 WHERE id = 2")
    m.con.execute("INSERT INTO link VALUES (2, 3)")
    m.con.execute("DELETE FROM city WHERE cid = 1")
    check(m, {(1, 1), (2, 3), (3, 1)}, {(2, "Rome"), (3, "Lima")}, {(1, 2), (2, 3)}, "after writes")
    if table == "city":
        with pytest.raises(duckdb.InvalidInputException, match='reads column "extra".*create the view again'):
            view(m, "city_extra")


# Ways a reader's connection comes to find a table of another schema or database under a base table's name: how the
# other one is made, where it stands, how names come to lead there, and on which connection.
ELSEWHERE = {
    "schema first on the search path": ("CREATE SCHEMA other", "other", "SET search_path = 'other,main'", "model"),
    "USE of a schema": ("CREATE SCHEMA other", "other", "USE other", "raw"),
    "USE of another database": ("ATTACH ':memory:' AS other", "other.main", "USE other", "model"),
}


@pytest.mark.parametrize("way", list(ELSEWHERE))
@pytest.mark.parametrize("name, table", [("lives", "city"), ("per_name", "person"), (REACH, "link")])
def test_a_view_whose_table_the_reader_finds_elsewhere_refuses_then_follows_its_own_again(way, name, table):
    # The view reads its tables in the database's main schema: while the reader's names lead to another table of
    # that name it says so rather than answer for either, and it never keeps the other table's rows once the names
    # lead back.
    m = make_model()
    m.con.execute("INSERT INTO city VALUES (1, 'Oslo'), (2, 'Rome')")
    m.con.execute("INSERT INTO person VALUES (1, 1)")
    m.con.execute("INSERT INTO link VALUES (1, 2)")
    check(m, {(1, 1)}, {(1, "Oslo"), (2, "Rome")}, {(1, 2)}, "before")
    make, where, use, connection = ELSEWHERE[way]
    con = m.con if connection == "model" else raw(m)
    database = con.execute("SELECT current_database()").fetchone()[0]
    con.execute(make)
    con.execute(f"CREATE TABLE {where}.{table} AS SELECT * FROM main.{table}")
    con.execute(f"INSERT INTO {where}.{table} SELECT * FROM main.{table} LIMIT 1")  # a row twice over there
    con.execute(use)
    with pytest.raises(duckdb.Error, match=f"lumo: incremental view '{name}' reads '{table}', which the reading "
                                           r"connection finds as \S*other\."):
        con.execute(f"SELECT * FROM lumo_fivm_view('{name}')").fetchall()
    con.execute("RESET search_path" if "search path" in way else f"USE {database}.main")
    check(m, {(1, 1)}, {(1, "Oslo"), (2, "Rome")}, {(1, 2)}, "with the names leading back")


STOP_SQL = 'SELECT r.a, l.b FROM "hop" AS r JOIN link AS l ON r.b = l.a JOIN stop AS s ON s.id = l.b'
STOP_ORACLE = ("WITH RECURSIVE r(a, b) AS (SELECT a, b FROM link UNION SELECT r.a, l.b FROM r JOIN link AS l "
               "ON r.b = l.a JOIN stop AS s ON s.id = l.b) SELECT * FROM r")


@pytest.mark.parametrize("write, evaluates", [
    ("UPDATE stop SET label = label || '!'", False),  # a column no rule reads
    ("UPDATE stop SET id = 9 WHERE id = 3", True),
    ("DELETE FROM stop WHERE id = 3", True),
])
@pytest.mark.parametrize("in_transaction", [False, True])
def test_a_recursive_view_is_evaluated_again_only_for_a_write_to_a_column_it_reads(write, evaluates, in_transaction):
    m = Model()
    for sql in ("CREATE TABLE link (a INTEGER, b INTEGER)", "CREATE TABLE stop (id INTEGER, label VARCHAR)",
                "INSERT INTO link VALUES (1, 2), (2, 3), (3, 4)",
                "INSERT INTO stop SELECT i, 's' || i FROM range(5) t(i)"):
        raw(m).execute(sql)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # a recursive view evaluates from its tables
        m.con.execute("SELECT lumo_create_incremental_view_recursive('hop', '\"a\" INTEGER, \"b\" INTEGER', ?, "
                      "'boolean')", [STOP_SQL])
    m.con.execute("SELECT lumo_add_incremental_view_rule('hop', 'SELECT a, b FROM link')")
    evaluations = lambda: m.con.execute("SELECT lumo_fivm_evaluation_count('hop')").fetchone()[0]  # noqa: E731
    before = set(raw(m).execute(STOP_ORACLE).fetchall())
    assert view(m, "hop") == before
    counted = evaluations()
    if in_transaction:
        m.con.execute("BEGIN")
    raw(m).execute(write)  # a road the proxy does not see
    assert view(m, "hop") == set(raw(m).execute(STOP_ORACLE).fetchall())
    assert (evaluations() > counted) == evaluates
    if in_transaction:
        m.con.execute("ROLLBACK")
        assert view(m, "hop") == before


@pytest.mark.parametrize("end, after", [("COMMIT", {(1, 2), (2, 3), (1, 3)}), ("ROLLBACK", {(1, 2)})])
@pytest.mark.parametrize("rule_first", [False, True])
def test_a_recursive_view_made_inside_a_transaction_reads_its_writes(end, after, rule_first):
    # The view is made (or given its rule) after the transaction wrote its table: it answers with the rows the
    # transaction sees, and after the transaction ends with the rows it left.
    m = Model()
    raw(m).execute("CREATE TABLE link (a INTEGER, b INTEGER)")
    raw(m).execute("INSERT INTO link VALUES (1, 2)")
    make = ["SELECT lumo_create_incremental_view_recursive('hop', '\"a\" INTEGER, \"b\" INTEGER', "
            "'SELECT r.a, l.b FROM \"hop\" AS r JOIN link AS l ON r.b = l.a', 'boolean')",
            "SELECT lumo_add_incremental_view_rule('hop', 'SELECT a, b FROM link')"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # a recursive view evaluates from its tables
        if rule_first:
            m.con.execute(make[0])
        m.con.execute("BEGIN")
        raw(m).execute("INSERT INTO link VALUES (2, 3)")
        for sql in make[1:] if rule_first else make:
            m.con.execute(sql)
    assert view(m, "hop") == {(1, 2), (2, 3), (1, 3)}
    m.con.execute(end)
    assert view(m, "hop") == after


def test_a_second_connection_to_the_same_file_is_seen(tmp_path):
    path = str(tmp_path / "views.db")
    m = make_model(path)
    m.con.execute("INSERT INTO city VALUES (1, 'Oslo')")
    assert view(m, "lives") == set()
    # A connection of its own to the same database instance (what a second connect in this process shares).
    other = raw(m).cursor()
    other.execute("INSERT INTO person VALUES (5, 1)")
    other.execute("INSERT INTO link VALUES (4, 5)")
    other.close()
    check(m, {(5, 1)}, {(1, "Oslo")}, {(4, 5)}, "second connection")


KEYED_SQL = "SELECT k, v FROM kv"


@pytest.mark.parametrize("writes", [
    pytest.param(["INSERT INTO kv VALUES (1, 'b') ON CONFLICT DO UPDATE SET v = excluded.v"], id="upsert"),
    pytest.param(["INSERT OR REPLACE INTO kv VALUES (2, 'x')"], id="insert_or_replace"),
    pytest.param(["INSERT OR IGNORE INTO kv VALUES (2, 'z'), (5, 'e')"], id="insert_or_ignore"),
    pytest.param(["UPDATE kv SET v = 'u' WHERE k = 3"], id="update"),
    pytest.param(["INSERT INTO kv SELECT k + 10, v FROM kv"], id="insert_select"),
    pytest.param(["DELETE FROM kv WHERE k < 3", "CHECKPOINT", "INSERT INTO kv VALUES (9, 'i')"],
                 id="delete_checkpoint_append"),
    pytest.param(["BEGIN", "DELETE FROM kv WHERE k = 4", "INSERT INTO kv VALUES (8, 'h')", "COMMIT"],
                 id="delete_and_append_in_one_commit"),
    pytest.param(["ALTER TABLE kv ADD COLUMN w INTEGER DEFAULT 1", "ALTER TABLE kv DROP COLUMN w",
                  "INSERT INTO kv VALUES (7, 'g')"], id="alter"),
])
def test_a_write_after_a_confirmed_read_reaches_the_view_whatever_it_changes(writes, tmp_path):
    # A read after a confirmed one marks only the rows a table gained where its commits did nothing but append: every
    # other change (rows replaced, updated, deleted, moved by a checkpoint, a table altered) must still be found.
    m = Model(db_path=str(tmp_path / "kv.db"))
    raw(m).execute("CREATE TABLE kv (k INTEGER PRIMARY KEY, v VARCHAR)")
    m.con.execute("SELECT lumo_create_incremental_view('kv_view', ?, 'boolean')", [KEYED_SQL])
    m.con.execute("INSERT INTO kv VALUES (1, 'a'), (2, 'b'), (3, 'c')")
    assert view(m, "kv_view") == {(1, "a"), (2, "b"), (3, "c")}
    raw(m).execute("INSERT INTO kv VALUES (4, 'd')")
    assert view(m, "kv_view") == {(1, "a"), (2, "b"), (3, "c"), (4, "d")}
    for sql in writes:
        raw(m).execute(sql)
    assert view(m, "kv_view") == set(raw(m).execute(KEYED_SQL).fetchall())
    raw(m).execute("INSERT INTO kv VALUES (20, 't')")
    assert view(m, "kv_view") == set(raw(m).execute(KEYED_SQL).fetchall())


@pytest.mark.parametrize("before, appended", [
    pytest.param(3, 1, id="one_row"),
    pytest.param(10, 64, id="as_many_as_are_fetched"),
    pytest.param(10, 65, id="one_more_than_are_fetched"),
    pytest.param(122_877, 6, id="across_a_row_group_boundary"),
])
def test_rows_appended_after_a_confirmed_read_are_taken_in_by_their_read(before, appended):
    # The rows a table gained past the confirmed ones are read where they lie: a few by their row ids, more by a scan,
    # wherever a row group ends among them; a row deleted in the commit that appends it is not among them.
    m = Model()
    raw(m).execute("CREATE TABLE kv (k INTEGER, v VARCHAR)")
    raw(m).execute("CREATE TABLE names (k INTEGER, name VARCHAR)")
    raw(m).execute("INSERT INTO kv SELECT i, 'r' || i FROM range(?) t(i)", [before])
    raw(m).execute("INSERT INTO names SELECT i, 'n' || i FROM range(?) t(i)", [before + appended + 2])
    m.con.execute("SELECT lumo_create_incremental_view('kv_view', ?, 'boolean')", [JOINED_KV_SQL])
    from dovra_duckdb import fivm_bulk_load
    for table in ("kv", "names"):
        fivm_bulk_load(m.con, "kv_view", table)

    def want():
        return set(raw(m).execute(JOINED_KV_SQL).fetchall())

    assert view(m, "kv_view") == want()
    # On the raw connection: the proxy would report these rows, and the read would not have to find them.
    raw(m).execute("BEGIN")
    raw(m).execute("INSERT INTO kv SELECT i, 'r' || i FROM range(?, ?) t(i)", [before, before + appended + 1])
    raw(m).execute("DELETE FROM kv WHERE k = ?", [before + appended])
    raw(m).execute("COMMIT")
    assert view(m, "kv_view") == want()
    raw(m).execute("INSERT INTO kv VALUES (?, 'x')", [before + appended + 1])
    raw(m).execute("INSERT INTO kv VALUES (?, 'y')", [before + appended + 1])
    assert view(m, "kv_view") == want()


JOINED_KV_SQL = "SELECT kv.k, kv.v, n.name FROM kv JOIN names AS n ON n.k = kv.k WHERE kv.k % 3 <> 1"


# -- the random run --------------------------------------------------------------------------------------------------

ROADS = ["execute", "comment", "several", "prepared", "executemany", "sql", "append", "cursor", "table_insert",
         "insert_select", "with_insert", "merge", "raw", "second"]
# Connections of their own: inside the model's transaction their writes would commit on their own.
OWN_CONNECTION = ("cursor", "second")


def second(m, sql):
    """Runs `sql` on another connection to the model's database, one the proxy never wraps."""
    other = raw(m).cursor()
    try:
        other.execute(sql)
    finally:
        other.close()


def write(m, rng, table, rows, in_tx):
    road = rng.choice([r for r in ROADS if not (in_tx and r in OWN_CONNECTION)])
    values = ", ".join("(" + ", ".join(repr(v) for v in r) + ")" for r in rows)
    if road == "comment":
        m.con.execute("/* a note */ -- and another\nINSERT INTO " + table + " VALUES " + values)
    elif road == "several":
        m.con.execute("SELECT 1; INSERT INTO " + table + " VALUES " + values)
    elif road == "prepared":
        m.con.execute("PREPARE put AS INSERT INTO " + table + " VALUES " + values)
        m.con.execute("EXECUTE put")
        m.con.execute("DEALLOCATE put")
    elif road == "raw":
        raw(m).execute("INSERT INTO " + table + " VALUES " + values)
    elif road == "second":
        second(m, "INSERT INTO " + table + " VALUES " + values)
    else:
        add_rows(m, table, rows, road)


def delete(m, rng, table, column, value, in_tx):
    road = rng.choice(["execute", "sql", "raw", "truncate", "raw_truncate"] + ([] if in_tx else list(OWN_CONNECTION)))
    if road in ("truncate", "raw_truncate"):
        (m.con if road == "truncate" else raw(m)).execute("TRUNCATE " + table)
        return None
    sql = "DELETE FROM " + table + " WHERE " + column + " = " + repr(value)
    {"execute": m.con.execute, "sql": m.con.sql, "cursor": lambda s: m.con.cursor().execute(s),
     "raw": lambda s: raw(m).execute(s), "second": lambda s: second(m, s)}[road](sql)
    return value


def run(seed, steps):
    rng = random.Random(seed)
    m = make_model()
    people, cities, links = [], [], []
    in_tx = False
    saved = None
    for step in range(steps):
        if not in_tx and rng.random() < 0.1:
            m.con.execute("BEGIN")
            in_tx, saved = True, (list(people), list(cities), list(links))
        kind = rng.choice(["person", "city", "link", "link", "del", "update"])
        if kind == "person":
            row = (rng.randrange(6), rng.randrange(4))
            write(m, rng, "person", [row], in_tx)
            people.append(row)
        elif kind == "city":
            row = (rng.randrange(4), rng.choice(["a", "b", "c"]))
            write(m, rng, "city", [row], in_tx)
            cities.append(row)
        elif kind == "link":
            row = (rng.randrange(6), rng.randrange(6))
            write(m, rng, "link", [row], in_tx)
            links.append(row)
        elif kind == "update" and cities:
            # the row count stays; only a value moves
            cid = rng.choice(cities)[0]
            name = rng.choice(["a", "b", "c"])
            sql = f"UPDATE city SET name = '{name}' WHERE cid = {cid}"
            (raw(m).execute if rng.random() < 0.5 else m.con.execute)(sql)
            cities = [(c, name if c == cid else n) for c, n in cities]
        elif kind == "del":
            table, column, rows = rng.choice([("person", "id", people), ("link", "a", links), ("city", "cid", cities)])
            if rows:
                value = delete(m, rng, table, column, rng.choice(rows)[0], in_tx)
                kept = [r for r in rows if value is not None and r[0] != value]
                rows[:] = kept
        if in_tx and rng.random() < 0.25:
            if rng.random() < 0.5:
                m.con.execute("COMMIT")
            else:
                m.con.execute("ROLLBACK")
                people, cities, links = saved
            in_tx = False
        check(m, set(people), set(cities), set(links), (seed, step, kind))


RUNS = int(os.environ.get("DOVRA_FRESH_VIEW_RUNS", "3"))


def test_random_writes_on_every_road_keep_the_views_equal_to_their_query():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for seed in range(RUNS):
            run(seed, 40)
