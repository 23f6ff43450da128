"""A process that changes a file-backed model's schema in a loop, one road of schema changes per run, until killed.

Run as ``python durability_child.py PATH ROAD``. Each step k adds objects named after k, writes rows before and after
its schema changes, and ends by recording k in the table "done" in the same transaction as its last rows. It prints
"ready" once the first step ran, so a kill lands in the loop, not in the start-up.
"""
import contextlib
import io
import os
import sys

from dovra_duckdb import Float, Integer, Model, String
from dovra_duckdb import sum as dsum

ROWS = 5


def open_model(path):
    with contextlib.redirect_stdout(io.StringIO()):
        m = Model(db_path=path)
    m.con.execute("CREATE TABLE IF NOT EXISTS done (k INTEGER, road VARCHAR)")
    m.con.execute("CREATE TABLE IF NOT EXISTS started (k INTEGER)")
    return m


def next_step(m):
    """A step number no earlier step took, finished or not (a killed step leaves its objects behind)."""
    k = m.con.execute("SELECT coalesce(max(k), 0) + 1 FROM started").fetchone()[0]
    m.con.execute("INSERT INTO started VALUES (?)", [k])
    return k


def finish(m, k, road):
    m.con.execute("INSERT INTO done VALUES (?, ?)", [k, road])


def concept_without_identity(m, k):
    C = m.Concept(f"Plain{k}")
    C.name = m.Property(f"{C} has {String:name}")
    m.con.execute(f"INSERT INTO plain{k} (name) SELECT 'n' || i FROM range({ROWS}) t(i)")
    C.size = m.Property(f"{C} has {Integer:size}")
    C.weight = m.Property(f"{C} has {Float:weight}")
    m.con.execute(f"UPDATE plain{k} SET size = 1, weight = 2.0")


def concept_with_identity(m, k):
    C = m.Concept(f"Keyed{k}", identify_by={"code": Integer})
    m.con.execute(f"INSERT INTO keyed{k} (code) SELECT i FROM range({ROWS}) t(i)")
    C.label = m.Property(f"{C} has {String:label}")
    m.con.execute(f"UPDATE keyed{k} SET label = 'x'")
    D = m.Concept(f"Pair{k}", identify_by={"a": Integer, "b": Integer})
    m.con.execute(f"INSERT INTO pair{k} (a, b) SELECT i, i FROM range({ROWS}) t(i)")
    D.note = m.Property(f"{D} has {String:note}")
    m.con.execute(f"UPDATE pair{k} SET note = 'y'")


def relationships(m, k):
    A = m.Concept(f"Src{k}")
    B = m.Concept(f"Dst{k}", identify_by={"code": Integer})
    m.con.execute(f"INSERT INTO src{k} (id) SELECT 's' || i FROM range({ROWS}) t(i)")
    m.con.execute(f"INSERT INTO dst{k} (code) SELECT i FROM range({ROWS}) t(i)")
    A.link = m.Relationship(f"{A} links to {B} with {Float:w}")
    A.owner = m.Property(f"{A} owned by {B}")
    rel_table = m.con.execute(
        f"SELECT table_name FROM duckdb_tables() WHERE table_name LIKE 'rel_src{k}_link%'").fetchone()[0]
    m.con.execute(f'INSERT INTO "{rel_table}" SELECT \'s\' || i, i, 1.0 FROM range({ROWS}) t(i)')


def rules(m, k):
    C = m.Concept(f"Ruled{k}", identify_by={"code": Integer})
    C.v = m.Property(f"{C} has {Float:v}")
    m.con.execute(f"INSERT INTO ruled{k} (code, v) SELECT i, i FROM range({ROWS}) t(i)")
    C.double = m.Property(f"{C} has {Float:double}")
    a = C.ref("a")
    m.where(a.v >= 0).define(a.double(a.v * 2))
    assert m.con.execute(f"SELECT count(double) FROM ruled{k}").fetchone()[0] == ROWS


def solver(m, k):
    from dovra_duckdb.reasoners.prescriptive import Problem

    Item = m.Concept(f"Item{k}", identify_by={"code": Integer})
    Item.category = m.Property(f"{Item} has {String:category}")
    Item.value = m.Property(f"{Item} has {Float:value}")
    Item.qty = m.Property(f"{Item} has {Float:qty}")
    m.con.execute(f"INSERT INTO item{k} (code, category, value) SELECT i, 'c' || (i % 2), i FROM range({ROWS}) t(i)")
    p = Problem(m)
    p.solve_for(Item.qty, lower=0, upper=10)
    p.satisfy(dsum(Item.qty).per(Item.category) <= 6, keyed_by={"category": String})
    p.satisfy(dsum(Item.qty) <= 9)
    p.maximize(dsum(Item.value * Item.qty))
    with contextlib.redirect_stdout(io.StringIO()):
        p.solve()


def predictions(m, k):
    """The columns a prediction run adds to the concept it predicts for, on a concept without identity."""
    from dovra_duckdb.reasoners.predictive.predictive import _register_concept_predictions_properties

    C = m.Concept(f"Scored{k}")
    C.x = m.Property(f"{C} has {Float:x}")
    m.con.execute(f"INSERT INTO scored{k} (x) SELECT i FROM range({ROWS}) t(i)")
    _register_concept_predictions_properties(m, C)
    for column, sql_type in (("predictions_probs", "DOUBLE"), ("predictions_predicted_labels", "INTEGER")):
        m.con.execute(f"ALTER TABLE scored{k} ADD COLUMN IF NOT EXISTS {column} {sql_type}")
    m.con.execute(f"UPDATE scored{k} SET predictions_probs = 0.5, predictions_predicted_labels = 1")


def declared_in_a_transaction(m, k):
    """A concept without identity and its properties declared inside the user's transaction, between its rows."""
    m.con.execute("BEGIN")
    C = m.Concept(f"Batch{k}")
    C.name = m.Property(f"{C} has {String:name}")
    m.con.execute(f"INSERT INTO batch{k} (name) SELECT 'n' || i FROM range({ROWS}) t(i)")
    C.size = m.Property(f"{C} has {Integer:size}")
    m.con.execute(f"UPDATE batch{k} SET size = 1")
    m.con.execute("COMMIT")


def members(m, k):
    """Members that change tables already made: a scalar, a member retyped wider, a unary relationship, a required
    member."""
    m.Relationship(f"{Integer:budget{k}}")
    m.con.execute(f"UPDATE lumo_scalar SET budget{k} = {k}")
    C = m.Concept(f"Member{k}")
    C.size = m.Property(f"{C} has {Integer:size}")
    m.con.execute(f"INSERT INTO member{k} (size) SELECT i FROM range({ROWS}) t(i)")
    C.size = m.Property(f"{C} has {Float:size}")
    C.active = m.Relationship(f"{C} is active")
    K = m.Concept(f"Required{k}", identify_by={"code": Integer})
    K.label = m.Property(f"{K} has {String:label}", required=True)
    m.con.execute(f"INSERT INTO required{k} SELECT i, 'l' FROM range({ROWS}) t(i)")


# What each road's step k leaves, as (table, columns that must hold a value in every row).
def written(road, k):
    return {
        "concept_without_identity": [(f"plain{k}", ["id", "name", "size", "weight"])],
        "concept_with_identity": [(f"keyed{k}", ["code", "label"]), (f"pair{k}", ["a", "b", "id", "note"])],
        "relationships": [(f"src{k}", ["id"]), (f"dst{k}", ["code"])],
        "rules": [(f"ruled{k}", ["code", "v", "double"])],
        "solver": [(f"item{k}", ["code", "category", "value", "qty"])],
        "predictions": [(f"scored{k}", ["id", "x", "predictions_probs", "predictions_predicted_labels"])],
        "declared_in_a_transaction": [(f"batch{k}", ["id", "name", "size"])],
        "members": [(f"member{k}", ["id", "size"]), (f"required{k}", ["code", "label"])],
    }[road]


def check(con, road):
    """Every step the table "done" records left its rows whole; returns the number of steps checked."""
    steps = [k for (k,) in con.execute("SELECT k FROM done WHERE road = ? ORDER BY k", [road]).fetchall()]
    after = {k for (k,) in con.execute(f"SELECT k FROM after_{road}").fetchall()} if steps else set()
    assert set(steps) <= after, (road, steps, after)
    for k in steps:
        for table, columns in written(road, k):
            filled = " AND ".join(f'"{c}" IS NOT NULL' for c in columns)
            count = con.execute(f'SELECT count(*) FILTER (WHERE {filled}) FROM "{table}"').fetchone()[0]
            assert count == ROWS, (road, k, table, count)
        if road == "members":
            assert con.execute(f"SELECT count(*), sum(budget{k}) FROM lumo_scalar").fetchone() == (1, k)
            assert con.execute(f"SELECT data_type FROM duckdb_columns() WHERE table_name = 'member{k}' "
                               "AND column_name = 'size'").fetchone()[0] == "DOUBLE"
            assert con.execute(f"SELECT is_nullable FROM duckdb_columns() WHERE table_name = 'required{k}' "
                               "AND column_name = 'label'").fetchone()[0] is False
    if road == "members" and con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'lumo_scalar'"
                                         ).fetchone()[0]:
        assert con.execute("SELECT count(*) FROM lumo_scalar").fetchone()[0] == 1
    return len(steps)


ROADS = {f.__name__: f for f in (concept_without_identity, concept_with_identity, relationships, rules, solver,
                                 predictions, declared_in_a_transaction, members)}


# Column changes of the library on tables DuckDB could not replay an ALTER TABLE of (a function default, a generated
# column): (the table, the change on the model and the concept over it).
def _plain(m):
    C = m.Concept("Plain")
    C.size = m.Property(f"{C} has {Integer:size}")
    C.code = m.Property(f"{C} has {String:code}")
    return C


def _pair(m):
    return m.Concept("Pair", identify_by={"size": Integer, "code": String})


CHANGES = {
    "property": ("plain", lambda m, C: m.Property(f"{C} has {String:name}")),
    "property of a composite identity": ("pair", lambda m, C: m.Property(f"{C} has {String:name}")),
    "widened property": ("plain", lambda m, C: m.Property(f"{C} has {Float:size}")),
    "required property": ("plain", lambda m, C: m.Property(f"{C} has {String:code}", required=True)),
    "relationship column": ("plain", lambda m, C: m.Property(f"{C} owned by {_pair(m)}")),
    "unary relationship": ("plain", lambda m, C: m.Relationship(f"{C} is active")),
}


def declare_and_change(m, case):
    """The case's declarations and its column change on ``m``; the model's table."""
    table, change = CHANGES[case]
    C = _plain(m) if table == "plain" else _pair(m)
    change(m, C)
    return table


def change_while_no_checkpoint_runs(path, case):
    """Make one column change of ``CHANGES`` on a file whose rows a first model wrote and closed, while a cursor's open
    transaction holds a write (so no checkpoint folds the change into the file at its commit), write a row after it,
    and end the process without closing anything: the log holds the change as it was made."""
    table = CHANGES[case][0]
    m = open_model(path)
    _plain(m) if table == "plain" else _pair(m)
    m.con.execute(f"INSERT INTO {table} (size, code) VALUES (1, 'x')")
    m.con.close()
    m = open_model(path)
    other = vars(m.con)["_con"].cursor()
    other.execute("BEGIN")
    other.execute("INSERT INTO started VALUES (0)")
    declare_and_change(m, case)
    m.con.execute(f"INSERT INTO {table} (size, code) VALUES (3, 'y')")
    os._exit(0)


def main(path, road):
    m = open_model(path)
    step = ROADS[road]
    ready = False
    while True:
        k = next_step(m)
        step(m, k)
        m.con.execute(f"CREATE TABLE IF NOT EXISTS after_{road} (k INTEGER)")
        m.con.execute(f"INSERT INTO after_{road} VALUES ({k})")
        finish(m, k, road)
        if not ready:
            print("ready", flush=True)
            ready = True


if __name__ == "__main__":
    if sys.argv[2] in CHANGES:
        change_while_no_checkpoint_runs(sys.argv[1], sys.argv[2])
    main(sys.argv[1], sys.argv[2])
