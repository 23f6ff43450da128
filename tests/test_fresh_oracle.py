"""Fixed runs of the random interleaving tester of tests/fresh_oracle: random small models keeping derived answers,
writes by random roads and transactions held across steps, reads of random answers compared with a plain oracle over
the rows the model's connection reads. A longer run: `cd tests && ../.venv/bin/python -m fresh_oracle 3000 6841`."""
import warnings

import pytest

from dovra_duckdb.fivm import fivm_bulk_load
from fresh_oracle.oracle import Expected, base_rows
from fresh_oracle.run import run
from fresh_oracle.world import World, quiet_model, view_rows


@pytest.mark.parametrize("n, seed, features", [
    (240, 6841, ()),
    (160, 7, ("wdist",)),  # a weighted view read beside transactions that other connections' commits leave behind
    (160, 21, ("half",)),  # a computed member, read also by cursors beside the model's own transactions
    # Kept graphs: the links as a directed graph, and weighted edges kept in parts, each part written apart
    (160, 12, ("dgraph", "pgraph")),
    # Rules over the staff's boss column, derived again from appended rows: its closure, and a count per boss
    (120, 5, ("under", "reports")),
])
def test_random_interleavings_of_writes_and_reads_keep_every_answer_fresh(n, seed, features):
    done, bad = run(n, seed, per_model=80, verbose=False, features=features)
    assert done == n
    assert not bad, "\n".join(f"{where} {answer}@{road}: gave {got}, expected {want}\n  shape: {shape}\n  steps: "
                              f"{history}" for shape, (history, where, answer, road, got, want) in bad[:3])


# Rows of one transaction that leave the marks a view follows where they stood for the committed tables: a row
# written, then updated to the values it holds.
SAME_MARKS = {"link": ["INSERT INTO link VALUES (1, 2, 2)", "UPDATE link SET dst_id = 2 WHERE id = 1"],
              "person": ["INSERT INTO person VALUES (1, 1)", "UPDATE person SET city = 1 WHERE id = 1"]}


@pytest.mark.parametrize("view, table", [("hop", "link"), ("lives", "person"), ("per_name", "person")])
def test_a_view_reads_no_row_of_a_second_models_open_transaction(tmp_path, view, table):
    """A second model on the file propagates its transaction's rows into the views the database keeps: the first
    model's reads, beside that transaction and after its rollback, give the rows it sees, and the second model's
    reads inside it give its own."""
    world = World({"features": [view], "min_w": None, "heavy": 1.5, "recursive": True}, str(tmp_path / "f.duckdb"))
    con = world.m.con
    con.execute("INSERT INTO node VALUES (1, 1.0, NULL), (2, 1.0, NULL)")
    con.execute("INSERT INTO city VALUES (1, 'oslo')")
    other = quiet_model(str(tmp_path / "f.duckdb")).con

    def check(reader):
        assert view_rows(reader, view) == Expected(world.shape, base_rows(reader._con)).answer(view)
    try:
        other.execute("BEGIN")
        for write in SAME_MARKS[table]:
            other.execute(write)
            check(con)
            check(other)
            check(con)
        other.execute("ROLLBACK")
        check(con)
        check(other)
    finally:
        other.close()
        con.close()


# A row the model does not see written (on the raw connection under it), updated to its own values through the
# model's connection, and taken out again where the model does not see it.
UNSEEN_ROW = {"link": ["raw INSERT INTO link VALUES (1, 2, 2)", "model UPDATE link SET dst_id = 2 WHERE id = 1",
                       "raw DELETE FROM link"],
              "person": ["raw INSERT INTO person VALUES (1, 1)", "model UPDATE person SET city = 1 WHERE id = 1",
                         "raw DELETE FROM person"]}


@pytest.mark.parametrize("view, table", [("hop", "link"), ("lives", "person"), ("per_name", "person")])
def test_a_view_follows_a_row_written_and_taken_out_where_the_model_does_not_see(tmp_path, view, table):
    """The update moves the marks the view follows by nothing, but leaves the row to be evaluated: the read after the
    row is gone evaluates the view without it."""
    world = World({"features": [view], "min_w": None, "heavy": 1.5, "recursive": True}, str(tmp_path / "f.duckdb"))
    con = world.m.con
    con.execute("INSERT INTO node VALUES (1, 1.0, NULL), (2, 1.0, NULL)")
    con.execute("INSERT INTO city VALUES (1, 'oslo')")
    try:
        assert view_rows(con, view) == []
        for step in UNSEEN_ROW[table]:  # no read between them: nothing confirms the view meanwhile
            road, statement = step.split(" ", 1)
            (con if road == "model" else world.raw).execute(statement)
        assert view_rows(con, view) == Expected(world.shape, base_rows(world.raw)).answer(view) == []
    finally:
        con.close()


# The link table of a recursive view made again in another shape: with a generated column, or (inside the
# transaction) with a column more; then rows written where the model does not see them, in a transaction or not.
RESHAPED = {
    "generated column, raw writes": (
        ["DROP TABLE link", "CREATE TABLE link (id INTEGER PRIMARY KEY, src_id INTEGER, dst_id INTEGER, "
         "g AS (src_id * 1000 + dst_id))", "INSERT INTO link (id, src_id, dst_id) VALUES (1, 1, 2), (2, 2, 3)"],
        ["raw UPDATE link SET dst_id = 7 WHERE id = 1", "raw DELETE FROM link WHERE id = 2",
         "raw INSERT INTO link (id, src_id, dst_id) VALUES (3, 7, 8)"]),
    "generated column, raw writes in a transaction": (
        ["DROP TABLE link", "CREATE TABLE link (id INTEGER PRIMARY KEY, src_id INTEGER, dst_id INTEGER, "
         "g AS (src_id * 1000 + dst_id))", "INSERT INTO link (id, src_id, dst_id) VALUES (1, 1, 2), (2, 2, 3)",
         "BEGIN"],
        ["raw UPDATE link SET dst_id = 7 WHERE id = 1", "model INSERT INTO link (id, src_id, dst_id) VALUES (3, 7, 8)",
         "raw DELETE FROM link WHERE id = 2", "model ROLLBACK"]),
    "made again with a column more in a transaction": (
        ["INSERT INTO link VALUES (1, 1, 2), (2, 2, 3)", "BEGIN", "CREATE TEMP TABLE keep AS SELECT * FROM link",
         "DROP TABLE link", "CREATE TABLE link (id INTEGER PRIMARY KEY, src_id INTEGER, dst_id INTEGER, x INTEGER)",
         "INSERT INTO link (id, src_id, dst_id) SELECT * FROM keep"],
        ["raw UPDATE link SET dst_id = 7 WHERE id = 1", "model INSERT INTO link VALUES (3, 7, 8, 0)",
         "model COMMIT"]),
}


@pytest.mark.parametrize("case", list(RESHAPED))
def test_a_recursive_view_follows_rows_of_a_reshaped_table(tmp_path, case):
    """A recursive view over a table with a generated column, or over one made again with other columns inside the
    transaction that reads it, gives the rows its reader sees after each write, whatever road wrote them."""
    made, steps = RESHAPED[case]
    world = World({"features": ["hop"], "min_w": None, "heavy": 1.5, "recursive": True}, str(tmp_path / "f.duckdb"))
    con = world.m.con
    try:
        for statement in made:
            con.execute(statement)
        for step in [None] + steps:
            if step:
                road, statement = step.split(" ", 1)
                (con if road == "model" else world.raw).execute(statement)
            assert view_rows(con, "hop") == Expected(world.shape, base_rows(world.raw)).answer("hop"), step
    finally:
        con.close()


# Views over one SELECT that joins on a generated column, and writes of its table by the model and beside it.
GENERATED_READ = "SELECT p.id, c.name FROM person AS p JOIN city AS c ON p.home = c.cid"
GENERATED_WRITES = ["model INSERT INTO person (id, city) VALUES (2, 2)", "raw UPDATE person SET city = 2 WHERE id = 1",
                    "model BEGIN", "raw INSERT INTO person (id, city) VALUES (3, 1)",
                    "model UPDATE person SET city = 1 WHERE id = 2", "raw DELETE FROM person WHERE id = 1",
                    "model COMMIT", "raw UPDATE person SET city = 2"]


@pytest.mark.parametrize("semiring", ["boolean", "natural"])
def test_a_view_over_one_select_reads_a_generated_column_as_its_table_holds_it(tmp_path, semiring):
    """The view's copy of a table takes each generated column's value as DuckDB computes it, on every road a row
    comes by (the model's writes, the rows it finds changed, a transaction's own)."""
    m = quiet_model(str(tmp_path / "f.duckdb"))
    con, raw = m.con, m.con._con
    try:
        con.execute("CREATE TABLE person (id INTEGER, city INTEGER, home AS (city + 0))")
        con.execute("CREATE TABLE city (cid INTEGER, name VARCHAR)")
        con.execute("INSERT INTO person (id, city) VALUES (1, 1)")
        con.execute("INSERT INTO city VALUES (1, 'oslo'), (2, 'rome')")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            con.execute("SELECT lumo_create_incremental_view('v', ?, ?)", [GENERATED_READ, semiring])
        for table in ("person", "city"):
            fivm_bulk_load(con, "v", table)
        for step in [None] + GENERATED_WRITES:
            if step:
                road, statement = step.split(" ", 1)
                (con if road == "model" else raw).execute(statement)
            got = con.execute("SELECT * FROM lumo_fivm_view('v')").fetchall()
            want = raw.execute(GENERATED_READ).fetchall()
            if semiring == "boolean":
                assert sorted(r[:-1] for r in got) == sorted(set(want)), step
            else:
                assert sorted((r[0], r[1], int(r[2])) for r in got) == sorted(
                    (k, n, want.count((k, n))) for k, n in set(want)), step
    finally:
        con.close()
