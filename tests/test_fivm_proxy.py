"""Boolean incremental views kept by the connection proxy: every INSERT, DELETE and UPDATE through the model's
connection reaches the views over its table, inside and outside transactions."""
import random
import warnings

import pytest

from dovra_duckdb import Integer, Model

VIEW = "__fivm__reach"


@pytest.fixture
def graph():
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.con.execute("CREATE TABLE link (src INTEGER, dst INTEGER)")
    m.con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'boolean')",
                  [VIEW, '"src" INTEGER, "dst" INTEGER',
                   'SELECT p1.src, e.dst FROM "__fivm__reach" AS p1 JOIN link AS e ON e.src = p1.dst'])
    m.con.execute("SELECT lumo_add_incremental_view_rule(?, 'SELECT src, dst FROM link')", [VIEW])
    return m, Node


def view_rows(m):
    return set(m.con.execute(f"SELECT * EXCLUDE (payload) FROM lumo_fivm_view('{VIEW}')").fetchall())


def full_evaluation(m):
    return set(m.con.execute(
        "WITH RECURSIVE r(a, b) AS (SELECT src, dst FROM link UNION SELECT r.a, l.dst FROM r JOIN link l "
        "ON l.src = r.b) SELECT * FROM r").fetchall())


def test_random_writes_through_the_proxy_keep_the_view(graph):
    m, _ = graph
    rnd = random.Random(5)
    for step in range(300):
        if step % 60 == 0:
            m.con.execute("BEGIN")
        a, b = rnd.randrange(12), rnd.randrange(12)
        roll = rnd.random()
        if roll < 0.55:
            m.con.execute("INSERT INTO link VALUES (?, ?)", [a, b])
        elif roll < 0.85:
            m.con.execute("DELETE FROM link WHERE src = ? AND dst = ?", [a, b])
        else:
            m.con.execute("UPDATE link SET dst = ? WHERE src = ?", [b, a])
        if step % 60 == 20:
            m.con.execute("COMMIT")
        if step % 30 == 10:
            assert view_rows(m) == full_evaluation(m), step
    assert view_rows(m) == full_evaluation(m)


def test_a_failed_propagation_is_recorded_and_warned_once(graph):
    m, _ = graph
    m.con.execute("CREATE TABLE other (x INTEGER)")
    m.con._fivm_views_memo = {"other": [VIEW]}  # a view list that names a view which does not read the table
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m.con.execute("INSERT INTO other VALUES (1), (2)")
    assert [str(w.message).startswith("lumo: F-IVM view '__fivm__reach' was not maintained") for w in caught] == [True]
    assert len(m.fivm_propagation_failures) == 2 and "not a base table" in m.fivm_propagation_failures[0]["error"]
    assert m.con.execute("SELECT count(*) FROM other").fetchone()[0] == 2


@pytest.mark.parametrize("write", [
    "/* a note */ UPDATE link SET dst = dst + 1 WHERE src = 1",
    "INSERT INTO link VALUES (2, 2 + 1) -- the text cannot tell the rows",
])
@pytest.mark.parametrize("in_transaction", [False, True])
def test_a_view_that_follows_its_tables_says_its_read_catches_up(graph, write, in_transaction):
    # A write the text road cannot read reaches a Boolean view that knows where its tables stood at its next read
    # (inside a transaction too): the warning says so instead of calling the view out of step, and the read answers
    # as a full evaluation does.
    m, _ = graph
    m.con.execute("INSERT INTO link VALUES (1, 2)")
    assert view_rows(m) == full_evaluation(m)
    if in_transaction:
        m.con.execute("BEGIN")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m.con.sql(write)
    messages = [str(w.message) for w in caught if "F-IVM" in str(w.message)]
    assert len(messages) == 1 and "brought to its rows in full at its next read" in messages[0], messages
    assert "could not determine which rows" in m.fivm_propagation_failures[0]["error"]
    assert view_rows(m) == full_evaluation(m)
    if in_transaction:
        m.con.execute("ROLLBACK")
        assert view_rows(m) == full_evaluation(m) == {(1, 2)}


def test_writes_left_unmaintained_are_recorded(graph):
    m, _ = graph
    m.con.execute("CREATE TABLE wlink (src INTEGER, dst INTEGER, w DOUBLE)")
    m.con.execute("SELECT lumo_create_incremental_view_recursive('__fivm__node__d', '\"id\" INTEGER', "
                  "'SELECT e.\"dst\" FROM \"__fivm__node__d\" AS p1 JOIN \"wlink\" AS e ON e.\"src\" = p1.\"id\"', "
                  "'tropical')")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m.con.execute("INSERT INTO link VALUES (1, 1 + 1) -- neither DuckDB nor the text can tell the rows")
        m.con.execute("INSERT INTO wlink VALUES (1, 2, 0.5)")
        m.con.execute("INSERT INTO wlink VALUES (2, 3, 0.5)")
    errors = [(f["view"], f["table"], f["error"].split(":")[0]) for f in m.fivm_propagation_failures]
    assert errors == [(VIEW, "link", "RuntimeError"), ("__fivm__node__d", "wlink", "RuntimeError"),
                      ("__fivm__node__d", "wlink", "RuntimeError")]
    assert "could not determine which rows" in m.fivm_propagation_failures[0]["error"]
    assert "non-Boolean semiring" in m.fivm_propagation_failures[1]["error"]
    assert len(caught) == 2  # once per view, table and error type


@pytest.mark.parametrize("rows,warns", [(2, True), (0, False)])
def test_creating_a_view_over_populated_tables_warns_how_to_seed_it(rows, warns):
    m = Model()
    m.con.execute('CREATE TABLE "we""ird" (src INTEGER, dst INTEGER)')
    m.con.execute("CREATE TABLE hop (src INTEGER, dst INTEGER)")
    for t in ('"we""ird"', "hop"):
        for i in range(rows):
            m.con.execute(f"INSERT INTO {t} VALUES ({i}, {i + 1})")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m.con.execute("SELECT lumo_create_incremental_view_recursive('Perm', '\"src\" INTEGER, \"dst\" INTEGER', "
                      "'SELECT p1.src, e.dst FROM \"Perm\" AS p1 JOIN \"we\"\"ird\" AS e ON e.src = p1.dst', "
                      "'boolean')")
        m.con.execute("SELECT lumo_add_incremental_view_rule('Perm', 'SELECT src, dst FROM hop')")
        # A view named by a parameter is not read off the text.
        m.con.execute("SELECT lumo_create_incremental_view_recursive(?, '\"src\" INTEGER, \"dst\" INTEGER', "
                      "'SELECT src, dst FROM hop', 'boolean')", ["other"])
    texts = [str(w.message) for w in caught if "already hold rows" in str(w.message)]
    if not warns:
        assert texts == []
        return
    # The rule added afterwards names hop, which the view did not read when it was created.
    assert texts == [
        "lumo: F-IVM view(s) ['perm'] were created over base tables that already hold rows -- we\"ird (2 rows). "
        "F-IVM is incremental, so those rows were never propagated and the view starts EMPTY rather than matching "
        "its own query. Seed it with dovra_duckdb.fivm.fivm_bulk_load, once per base table: "
        "fivm_bulk_load(con, 'perm', 'we\"ird') (pass payload_column= for a non-Boolean semiring). This warning is "
        "what distinguishes a view that was never seeded from one that has diverged."]


def _define_by_execute(m, sql, params):
    m.con.execute(sql, params)


def _define_by_sql(m, sql, params):
    # The relation API's road: the text carries its values, as ``sql`` takes none.
    m.con.sql(sql.replace("?", "{}").format(*("'" + p.replace("'", "''") + "'" for p in params))).fetchall()


def _define_after_a_rolled_back_one(m, sql, params):
    # A view defined and rolled back first: the text is quiet again in between, then a view comes for good.
    m.con.execute("BEGIN")
    m.con.execute(sql, params)
    m.con.execute("ROLLBACK")
    m.con.execute("INSERT INTO hop VALUES (5, 6)")
    m.con.execute("DELETE FROM hop")
    m.con.execute(sql, params)


def _write_by_execute(m, sql, params):
    m.con.execute(sql, params)


def _write_by_sql(m, sql, params):
    m.con.sql(sql.replace("?", "{}").format(*params))


def _write_by_query(m, sql, params):
    m.con.query(sql.replace("?", "{}").format(*params))


@pytest.mark.parametrize("define", [_define_by_execute, _define_by_sql, _define_after_a_rolled_back_one])
@pytest.mark.parametrize("sql, params", [
    pytest.param("INSERT INTO hop VALUES (?, ?)", ([1, 2], [2, 3]), id="insert"),
    pytest.param("INSERT INTO hop VALUES (7, 8)", ((), ()), id="literal-insert"),
])
@pytest.mark.parametrize("write", [_write_by_execute, _write_by_sql, _write_by_query])
def test_a_table_a_view_comes_to_read_is_kept_from_then_on(sql, params, define, write):
    # The statement's text is first run while nothing reads its table (the proxy then does nothing after it, and
    # keeps that verdict for the text); once a view reads the table, the same text must reach the view row by row,
    # not by a full evaluation at the read, whichever road defined the view; run by the relation API, it must reach
    # the view's next read.
    m = Model()
    m.con.execute("CREATE TABLE hop (src INTEGER, dst INTEGER)")
    for _ in range(3):
        write(m, sql, list(params[0]))
    m.con.execute("INSERT INTO hop VALUES (5, 6)")
    m.con.execute("DELETE FROM hop")
    define(m, "SELECT lumo_create_incremental_view_recursive('hops', ?, ?, 'boolean')",
           ['"src" INTEGER, "dst" INTEGER', 'SELECT p.src, h.dst FROM "hops" AS p JOIN hop AS h ON h.src = p.dst'])
    define(m, "SELECT lumo_add_incremental_view_rule('hops', ?)", ["SELECT src, dst FROM hop"])
    m.con.execute("INSERT INTO hop VALUES (0, 1)")
    assert m.con.execute("SELECT count(*) FROM lumo_fivm_view('hops')").fetchone() == (1,)
    evaluations = m.con.execute("SELECT lumo_fivm_evaluation_count('hops')").fetchone()[0]
    write(m, sql, list(params[1]) or list(params[0]))
    m.con.execute("INSERT INTO hop VALUES (5, 6)")
    want = set(m.con.execute(
        "WITH RECURSIVE r(a, b) AS (SELECT src, dst FROM hop UNION SELECT r.a, h.dst FROM r JOIN hop h "
        "ON h.src = r.b) SELECT * FROM r").fetchall())
    assert set(m.con.execute("SELECT src, dst FROM lumo_fivm_view('hops')").fetchall()) == want
    if write is not _write_by_execute:
        return  # the relation API's write reports no rows: the read brings the view to its tables
    assert m.con.execute("SELECT lumo_fivm_evaluation_count('hops')").fetchone()[0] == evaluations
    assert not getattr(m, "fivm_propagation_failures", None)


def test_texts_of_one_literal_shape_share_one_verdict_until_a_view_reads_their_table():
    # One-row INSERTs whose values are written into the text are kept by their shape: a later text of that shape
    # differs in its values only. Once a view reads the table, such a text reaches the view row by row.
    m = Model()
    m.con.execute("CREATE TABLE hop (src INTEGER, dst INTEGER)")
    for k in range(3):
        m.con.execute(f"INSERT INTO hop VALUES ({k}, {k + 1})")
    m.con.execute("INSERT INTO hop VALUES (-4, NULL)")
    assert set(m.con.__dict__["_quiet_writes_memo"]) == {"INSERT INTO hop VALUES (?, ?)"}
    assert m.con.execute("SELECT count(*) FROM hop").fetchone() == (4,)
    m.con.execute("DELETE FROM hop")
    m.con.execute("SELECT lumo_create_incremental_view_recursive('hops', ?, ?, 'boolean')",
                  ['"src" INTEGER, "dst" INTEGER', 'SELECT p.src, h.dst FROM "hops" AS p JOIN hop AS h ON h.src = p.dst'])
    m.con.execute("SELECT lumo_add_incremental_view_rule('hops', 'SELECT src, dst FROM hop')")
    m.con.execute("INSERT INTO hop VALUES (0, 1)")
    assert set(m.con.execute("SELECT src, dst FROM lumo_fivm_view('hops')").fetchall()) == {(0, 1)}
    evaluations = m.con.execute("SELECT lumo_fivm_evaluation_count('hops')").fetchone()[0]
    m.con.execute("INSERT INTO hop VALUES (1, 2)")
    assert set(m.con.execute("SELECT src, dst FROM lumo_fivm_view('hops')").fetchall()) == {(0, 1), (1, 2), (0, 2)}
    assert m.con.execute("SELECT lumo_fivm_evaluation_count('hops')").fetchone()[0] == evaluations
    assert not getattr(m, "fivm_propagation_failures", None)


def test_a_text_with_parameters_found_by_its_shape_is_kept_as_itself():
    # A parameterised text comes again as it stands: found once by the shape a text of literals left, it is then
    # found as itself, without drawing its shape at each run.
    m = Model()
    m.con.execute("CREATE TABLE hop (src INTEGER, dst INTEGER)")
    m.con.execute("INSERT INTO hop VALUES (1, 2)")
    for k in range(2):
        m.con.execute("INSERT INTO hop VALUES (?, 3)", [k])
    assert set(m.con.__dict__["_quiet_writes_memo"]) == {"INSERT INTO hop VALUES (?, ?)", "INSERT INTO hop VALUES (?, 3)"}
    assert m.con.execute("SELECT count(*) FROM hop").fetchone() == (3,)


def test_a_rule_that_brings_a_table_under_a_view_has_its_writes_kept():
    # Writes to "extra" first reach no view; a rule added later reads it, and the same statement text must then reach
    # the view row by row (no full evaluation at the read).
    m = Model()
    m.con.execute("CREATE TABLE hop (src INTEGER, dst INTEGER)")
    m.con.execute("CREATE TABLE extra (src INTEGER, dst INTEGER)")
    m.con.execute("SELECT lumo_create_incremental_view_recursive('hops', ?, ?, 'boolean')",
                  ['"src" INTEGER, "dst" INTEGER',
                   'SELECT p.src, h.dst FROM "hops" AS p JOIN hop AS h ON h.src = p.dst'])
    m.con.execute("SELECT lumo_add_incremental_view_rule('hops', 'SELECT src, dst FROM hop')")
    m.con.execute("INSERT INTO hop VALUES (1, 2)")
    m.con.execute("INSERT INTO extra VALUES (?, ?)", [5, 6])
    m.con.execute("DELETE FROM extra")
    m.con.execute("SELECT lumo_add_incremental_view_rule('hops', 'SELECT src, dst FROM extra')")
    raw = m.con._con  # the probes go around the proxy: nothing it sees but the rule tells it of the new table
    assert set(raw.execute("SELECT src, dst FROM lumo_fivm_view('hops')").fetchall()) == {(1, 2)}
    evaluations = raw.execute("SELECT lumo_fivm_evaluation_count('hops')").fetchone()[0]
    m.con.execute("INSERT INTO extra VALUES (?, ?)", [0, 1])
    assert set(raw.execute("SELECT src, dst FROM lumo_fivm_view('hops')").fetchall()) == {(0, 1), (1, 2), (0, 2)}
    assert raw.execute("SELECT lumo_fivm_evaluation_count('hops')").fetchone()[0] == evaluations
    assert not getattr(m, "fivm_propagation_failures", None)


JOINED_SQL = "SELECT l.src, l.dst FROM link AS l JOIN hub AS h ON h.id = l.dst WHERE h.w > 1"


@pytest.mark.parametrize("then", ["delete", "update", "insert_or_replace", "begin_commit", "begin_rollback",
                                  "begin_method", "executemany", "read_only"])
def test_appends_the_views_take_in_at_their_read_meet_every_later_statement(graph, then):
    # A plain INSERT outside a transaction into a table whose views all follow their tables propagates nothing: the
    # views take the rows in at their next read, and before any later statement that may write or open a transaction.
    m, _ = graph
    m.con.execute("CREATE TABLE hub (id INTEGER PRIMARY KEY, w INTEGER)")
    m.con.execute("SELECT lumo_create_incremental_view('joined', ?, 'boolean')", [JOINED_SQL])
    m.con.execute("INSERT INTO hub SELECT i, i % 4 FROM range(12) t(i)")

    def check(step):
        assert view_rows(m) == full_evaluation(m), step
        joined = set(m.con.execute("SELECT * EXCLUDE (payload) FROM lumo_fivm_view('joined')").fetchall())
        assert joined == set(m.con.execute(JOINED_SQL).fetchall()), step

    m.con.execute("INSERT INTO link VALUES (1, 2), (2, 3)")
    check("first")
    evaluations = m.con.execute(f"SELECT lumo_fivm_evaluation_count('{VIEW}')").fetchone()[0]
    for a, b in [(3, 5), (5, 7), (3, 5), (7, 1)]:
        m.con.execute("INSERT INTO link VALUES (?, ?)", [a, b])
    assert m.con.__dict__.get("_fivm_unreported_appends") == {"link"}
    check("appended")
    assert m.con.execute(f"SELECT lumo_fivm_evaluation_count('{VIEW}')").fetchone()[0] == evaluations
    m.con.execute("INSERT INTO link VALUES (9, 10)")
    if then == "delete":
        m.con.execute("DELETE FROM link WHERE src = 3")
    elif then == "update":
        m.con.execute("UPDATE link SET dst = 6 WHERE src = 5")
    elif then == "insert_or_replace":
        with pytest.warns(RuntimeWarning, match="not maintained"):  # its rows are not told: the read finds them
            m.con.execute("INSERT OR REPLACE INTO hub VALUES (10, 3)")
    elif then.startswith("begin"):
        (m.con.begin if then == "begin_method" else lambda: m.con.execute("BEGIN"))()
        m.con.execute("INSERT INTO link VALUES (10, 11)")
        # the text that took the appending road outside goes by the reporting road inside the transaction
        m.con.execute("INSERT INTO link VALUES (?, ?)", [11, 3])
        assert not m.con.__dict__.get("_fivm_unreported_appends")
        m.con.execute("DELETE FROM link WHERE src = 1")
        check("inside")
        m.con.execute("ROLLBACK" if then == "begin_rollback" else "COMMIT")
    elif then == "executemany":
        m.con.executemany("INSERT INTO link VALUES (?, ?)", [[11, 2], [2, 11]])
    else:
        m.con.execute("SELECT count(*) FROM link").fetchall()
    check(then)
    m.con.execute("INSERT INTO link VALUES (12, 3)")
    check("after")
