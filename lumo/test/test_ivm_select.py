"""lumo's non-recursive incremental views (lumo_create_incremental_view): after random propagated changes, inside and
outside transactions, every view equals its SELECT run directly over the tables (with counts for 'natural'); the
refusals leave the views as they were; base tables are never written."""
import random

import duckdb
import pytest

from lumo_support import connect_with_lumo

SCHEMA = [
    "CREATE TABLE a (id INTEGER PRIMARY KEY, g INTEGER, x VARCHAR)",
    "CREATE TABLE b (id INTEGER PRIMARY KEY, a_id INTEGER, y INTEGER)",
    'CREATE TABLE "c t" (id INTEGER PRIMARY KEY, b_id INTEGER, "z""q" DOUBLE, flag BOOLEAN)',
]

# (semiring, query): linear queries are kept by deltas, the others re-evaluated at the next read after a change.
VIEWS = [
    ("natural", 'SELECT a.g, c."z""q" FROM a JOIN b ON b.a_id = a.id JOIN "c t" AS c ON c.b_id = b.id WHERE b.y > 2'),
    ("boolean", "SELECT DISTINCT a.g, b.y FROM a, b WHERE a.id = b.a_id"),
    ("natural", "SELECT DISTINCT a.g % 3 AS k FROM a JOIN b ON a.id = b.a_id"),
    ("natural", "SELECT * FROM a JOIN b ON a.id = b.a_id"),
    ("natural", "SELECT id, a.g + b.y AS s FROM a JOIN b USING (id)"),
    ("natural", "SELECT g, x FROM a WHERE x IS NULL OR x LIKE 'x1%'"),
    ("boolean", 'SELECT b.id, c.flag FROM b CROSS JOIN "c t" c WHERE c.b_id = b.id AND c.flag'),
    ("natural", "SELECT a.g, count(b.id) AS n FROM a LEFT JOIN b ON b.a_id = a.id GROUP BY a.g"),
    ("boolean", "SELECT a.x FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.a_id = a.id AND b.y > 5)"),
    ("natural", "SELECT a_id FROM b UNION ALL SELECT id FROM a"),
]


@pytest.fixture
def con():
    c = connect_with_lumo()
    for sql in SCHEMA:
        c.execute(sql)
    return c


def columns(con, table):
    return [r[1] for r in con.execute("PRAGMA table_info(?)", [table]).fetchall()]


def text(value):
    return None if value is None else str(value)


def propagate(con, view, table, mult, row, payload="true"):
    """A row handed to the view directly (the five-argument form): the proxy's form would tell the view that the
    table was written, which these tables are not."""
    return con.execute("SELECT lumo_fivm_propagate(?, ?, ?, ?, ?)",
                       [view, table, mult, [text(v) for v in row], payload]).fetchall()


def propagate_many(con, view, table, mult, rows):
    """Several rows in one statement (the proxy's reporting form): the view takes them together."""
    return con.execute("SELECT lumo_fivm_propagate(?, ?, ?, r, 'true', false) FROM (SELECT unnest(?) AS r)",
                       [view, table, mult, [[text(v) for v in row] for row in rows]]).fetchall()


def view_rows(con, view, natural):
    rows = con.execute(f"SELECT * FROM lumo_fivm_view('{view}')").fetchall()
    if natural:
        return sorted(rows, key=repr)
    assert all(r[-1] is True for r in rows)
    return sorted((r[:-1] for r in rows), key=repr)


def direct_rows(con, sql, natural):
    rows = con.execute(f"SELECT *, count(*) FROM ({sql}) GROUP BY ALL").fetchall()
    if natural:
        return sorted(rows, key=repr)
    return sorted((r[:-1] for r in rows), key=repr)


def create_views(con):
    for i, (semiring, sql) in enumerate(VIEWS):
        con.execute("SELECT lumo_create_incremental_view(?, ?, ?)", [f"v{i}", sql, semiring])


def check_views(con):
    for i, (semiring, sql) in enumerate(VIEWS):
        natural = semiring == "natural"
        assert view_rows(con, f"v{i}", natural) == direct_rows(con, sql, natural), sql


def random_row(rng, table, key):
    if table == "a":
        return [key, rng.randrange(6), rng.choice([None, f"x{rng.randrange(20)}", "y"])]
    if table == "b":
        return [key, rng.randrange(12), rng.randrange(9)]
    return [key, rng.randrange(12), rng.choice([0.5, 2.5, None]), rng.choice([True, False, None])]


def test_random_changes_match_the_query(con):
    """Writes go to the table and to every view over it, as the connection does; some inside transactions, some
    repeated (+1 for a present row, -1 for an absent one)."""
    create_views(con)
    rng = random.Random(18)
    rows = {"a": {}, "b": {}, "c t": {}}
    in_txn = False
    for step in range(320):
        if step % 40 == 0:
            con.execute("COMMIT" if in_txn else "BEGIN")
            in_txn = not in_txn
        table = rng.choice(list(rows))
        views = con.execute("SELECT lumo_fivm_views_for_table(?)", [table.upper()]).fetchone()[0]
        if rng.random() < 0.08:
            gone = [rows[table].pop(k) for k in rng.sample(sorted(rows[table]), min(3, len(rows[table])))]
            con.execute(f'DELETE FROM "{table}" WHERE id IN (SELECT unnest(?))', [[r[0] for r in gone]])
            new = [random_row(rng, table, k) for k in range(14) if k not in rows[table] and rng.random() < 0.3]
            for row in new:
                rows[table][row[0]] = row
                con.execute(f'INSERT INTO "{table}" VALUES ({", ".join("?" * len(row))})', row)
            for view in views:
                propagate_many(con, view, table, -1, gone)
                propagate_many(con, view, table, 1, new)
            continue
        key = rng.randrange(14)
        if key in rows[table] and rng.random() < 0.5:
            row = rows[table].pop(key)
            con.execute(f'DELETE FROM "{table}" WHERE id = ?', [key])
            mult = -1
        elif key not in rows[table]:
            row = rows[table][key] = random_row(rng, table, key)
            con.execute(f'INSERT INTO "{table}" VALUES ({", ".join("?" * len(row))})', row)
            mult = 1
        else:
            row, mult = rows[table][key], 1  # a repeated +1
        for view in views:
            propagate(con, view, table, mult, row)
        if rng.random() < 0.1:
            propagate(con, rng.choice(views), table, -1, random_row(rng, table, 99))  # absent: no change
        if step % 32 == 0:
            check_views(con)  # also inside an open transaction: the propagated rows are seen
    if in_txn:
        con.execute("COMMIT")
    check_views(con)


def test_bulk_chunks_and_counts(con):
    """More rows than one vector in one statement, mixed signs, and a natural row count from the payload."""
    con.execute("SELECT lumo_create_incremental_view('n', 'SELECT a.g, b.y FROM a JOIN b ON a.id = b.a_id', 'natural')")
    con.execute("INSERT INTO a SELECT i, i % 7, 'x' FROM range(5000) t(i)")
    con.execute("INSERT INTO b SELECT i, i % 5000, i % 3 FROM range(6000) t(i)")
    con.execute("""SELECT lumo_fivm_propagate('n', 'b', 1, [CAST(id AS VARCHAR), CAST(a_id AS VARCHAR),
                   CAST(y AS VARCHAR)], CAST(1 + id % 2 AS VARCHAR)) FROM b""")
    con.execute("""SELECT lumo_fivm_propagate('n', 'a', CASE WHEN id % 10 = 0 THEN -1 ELSE 1 END,
                   [CAST(id AS VARCHAR), CAST(g AS VARCHAR), x], 'true') FROM a""")
    got = dict(((g, y), n) for g, y, n in con.execute("SELECT * FROM lumo_fivm_view('n')").fetchall())
    want = dict(((g, y), n) for g, y, n in con.execute(
        "SELECT a.g, b.y, sum(1 + b.id % 2) FROM a JOIN b ON a.id = b.a_id WHERE a.id % 10 <> 0 "
        "GROUP BY ALL").fetchall())
    assert got == want


@pytest.mark.parametrize("payload, count", [("3", 3), ("0", 0), ("2.0", 2), (None, 1), ("None", 1)])
def test_natural_payload_is_the_row_count(con, payload, count):
    con.execute("SELECT lumo_create_incremental_view('n', 'SELECT g FROM a', 'natural')")
    propagate(con, "n", "a", 1, [1, 5, "x"], payload)
    propagate(con, "n", "a", 1, [1, 5, "x"], "7")  # present already: no change
    assert con.execute("SELECT * FROM lumo_fivm_view('n')").fetchall() == ([(5, count)] if count else [])
    propagate(con, "n", "a", -1, [1, 5, "x"], "ignored")
    assert con.execute("SELECT * FROM lumo_fivm_view('n')").fetchall() == []


CREATE_REFUSALS = [
    ("SELECT * FROM a JOIN a AS a2 ON a.id = a2.g", "boolean", 'names table "a" more than once'),
    ("SELECT * FROM a WHERE id IN (SELECT id FROM A)", "boolean", 'names table "A" more than once'),
    ("SELECT * FROM missing", "boolean", 'table "missing" does not exist'),
    ("SELECT * FROM a", "tropical", "unknown semiring 'tropical'"),
    ("SELECT 1", "boolean", "the query reads no table"),
    ("SELECT * FROM read_csv('/etc/passwd')", "boolean", "not table functions"),
    ("WITH q AS (SELECT 1) SELECT * FROM a", "boolean", "WITH is not supported"),
    ("SELECT * FROM a; SELECT * FROM b", "boolean", "exactly one SELECT"),
    ("DELETE FROM a", "boolean", "expected a SELECT"),
    ("SELECT * FROM a WHERE", "boolean", "does not parse"),
    ("SELECT nope FROM a", "boolean", "does not bind"),
    ("SELECT * FROM other.main.a", "boolean", "without a database or schema"),
    ("SELECT * FROM a_view", "boolean", "is not a table"),
    ("SELECT getenv('HOME') FROM a", "boolean", ""),
    (None, "boolean", "must not be NULL"),
]


@pytest.mark.parametrize("sql, semiring, message", CREATE_REFUSALS)
def test_create_refusals_leave_the_view_as_it_was(con, sql, semiring, message):
    con.execute("CREATE VIEW a_view AS SELECT * FROM a")
    con.execute("SELECT lumo_create_incremental_view('v', 'SELECT g FROM a', 'boolean')")
    propagate(con, "v", "a", 1, [1, 4, "x"])
    with pytest.raises(duckdb.Error, match="lumo: lumo_create_incremental_view: .*" + message):
        con.execute("SELECT lumo_create_incremental_view('v', ?, ?)", [sql, semiring])
    assert con.execute("SELECT * FROM lumo_fivm_view('v')").fetchall() == [(4, True)]
    assert con.execute("SELECT lumo_fivm_views_for_table('a'), lumo_fivm_views_for_table('missing')").fetchone() \
        == (["v"], [])


PROPAGATE_REFUSALS = [
    ("nope", "a", 1, ["1", "2", "x"], "true", 'no incremental view named "nope"'),
    ("v", "b", 1, ["1", "2", "3"], "true", 'table "b" is not a base table of view "v"'),
    ("v", "a", 1, ["1", "2"], "true", "the row holds 2 values, table \"a\" has 3 columns"),
    ("v", "a", 1, ["one", "2", "x"], "true", 'column "id"'),
    ("v", "a", 2, ["1", "2", "x"], "true", "the multiplicity must be 1 or -1"),
    ("n", "a", 1, ["1", "2", "x"], "-1", "a natural view's payload is the row's count"),
    ("n", "a", 1, ["1", "2", "x"], "2.5", "a natural view's payload is the row's count"),
    ("n", "a", 1, ["1", "2", "x"], "lots", "a natural view's payload is the row's count"),
]


@pytest.mark.parametrize("view, table, mult, row, payload, message", PROPAGATE_REFUSALS)
def test_propagate_refusals(con, view, table, mult, row, payload, message):
    con.execute("SELECT lumo_create_incremental_view('v', 'SELECT g FROM a', 'boolean')")
    con.execute("SELECT lumo_create_incremental_view('n', 'SELECT g FROM a', 'natural')")
    with pytest.raises(duckdb.Error, match="lumo: lumo_fivm_propagate: " + message):
        con.execute("SELECT lumo_fivm_propagate(?, ?, ?, ?, ?)", [view, table, mult, row, payload])
    assert con.execute("SELECT * FROM lumo_fivm_view('v')").fetchall() == []
    with pytest.raises(duckdb.Error, match="lumo: .*not supported"):
        con.execute("SELECT lumo_fivm_propagate('v', 'a', 1, ['1', '2', 'x'], 'true', true)")


def test_recreate_resets_and_names_match_without_case(con):
    con.execute("SELECT lumo_create_incremental_view('Perm', 'SELECT g FROM a', 'boolean')")
    propagate(con, "perm", "A", 1, [1, 4, "x"])
    assert con.execute("SELECT * FROM lumo_fivm_view('PERM')").fetchall() == [(4, True)]
    assert con.execute("SELECT lumo_fivm_boolean_views_for_table('a')").fetchone()[0] == ["Perm"]
    con.execute("SELECT lumo_create_incremental_view('perm', 'SELECT x FROM a', 'natural')")
    assert con.execute("SELECT * FROM lumo_fivm_view('Perm')").fetchall() == []
    assert con.execute("SELECT lumo_fivm_views_for_table('a'), lumo_fivm_boolean_views_for_table('a')").fetchone() \
        == (["perm"], [])
    with pytest.raises(duckdb.Error, match="takes no further rules"):
        con.execute("SELECT lumo_add_incremental_view_rule('perm', 'SELECT x FROM a')")
    # views survive a catalog clear
    con.execute("SELECT lumo_clear_catalog()")
    assert con.execute("SELECT lumo_fivm_views_for_table('a')").fetchone()[0] == ["perm"]


def test_view_columns_base_tables_untouched_and_transactions(con):
    con.execute("SELECT lumo_create_incremental_view('v', 'SELECT a.id, b.id, 1 AS payload FROM a JOIN b "
                "ON a.id = b.a_id', 'boolean')")
    names = [d[0] for d in con.execute("SELECT * FROM lumo_fivm_view('v')").description]
    assert names == ["id", "id_1", "payload_1", "payload"]
    con.execute("BEGIN")
    propagate(con, "v", "a", 1, [1, 2, None])
    propagate(con, "v", "b", 1, [7, 1, 3])
    assert con.execute("SELECT * EXCLUDE (payload) FROM lumo_fivm_view('v')").fetchall() == [(1, 7, 1)]
    con.execute("COMMIT")
    # the view starts from propagated rows only and never writes the tables
    assert con.execute("SELECT (SELECT count(*) FROM a) + (SELECT count(*) FROM b)").fetchone()[0] == 0
    assert con.execute("SELECT count(*) FROM lumo_fivm_view('v')").fetchone()[0] == 1


def propagate_or_raise(con, view, table, mult, rows):
    """Several rows in one statement of the five-argument form, which refuses a bad row with an error."""
    return con.execute("SELECT lumo_fivm_propagate(?, ?, ?, r, 'true') FROM (SELECT unnest(?) AS r)",
                       [view, table, mult, [[text(v) for v in row] for row in rows]]).fetchall()


def test_a_refused_row_keeps_the_rows_before_it(con):
    con.execute("SELECT lumo_create_incremental_view('v', 'SELECT g FROM a', 'boolean')")
    with pytest.raises(duckdb.Error, match='column "id"'):
        propagate_or_raise(con, "v", "a", 1, [[1, 10, "x"], [2, 20, "y"], ["bad", 30, "z"], [4, 40, "w"]])
    assert sorted(con.execute("SELECT g FROM lumo_fivm_view('v')").fetchall()) == [(10,), (20,)]
    # The form the connection proxy uses (for rows it saw written) reports a refused row in its result instead, and
    # takes the others.
    con.execute("INSERT INTO a VALUES (5, 50, 'v'), (7, 70, 'u')")
    reports = con.execute("SELECT lumo_fivm_propagate('v', 'a', 1, r, 'true', false) FROM (SELECT unnest(?) AS r)",
                          [[["5", "50", "v"], ["bad", "60", "z"], ["7", "70", "u"]]]).fetchall()
    assert reports[0] == (None,) and reports[2] == (None,) and 'column "id"' in reports[1][0]
    assert sorted(con.execute("SELECT g FROM lumo_fivm_view('v')").fetchall()) == [(10,), (20,), (50,), (70,)]


def test_rolled_back_transactions_leave_no_rows_in_the_views(con):
    """Random transactions, each ended by COMMIT, by ROLLBACK or by a failing write (a duplicate key) that aborts it;
    after each, every view equals its SELECT over the committed tables."""
    create_views(con)
    rng = random.Random(22)
    rows = {"a": {}, "b": {}, "c t": {}}
    outcomes = set()
    for _ in range(18):
        con.execute("BEGIN")
        work = {table: dict(kept) for table, kept in rows.items()}
        for _ in range(rng.randrange(1, 9)):
            table = rng.choice(list(work))
            views = con.execute("SELECT lumo_fivm_views_for_table(?)", [table]).fetchone()[0]
            key = rng.randrange(10)
            if key in work[table] and rng.random() < 0.5:
                row, mult = work[table].pop(key), -1
                con.execute(f'DELETE FROM "{table}" WHERE id = ?', [key])
            elif key not in work[table]:
                row, mult = random_row(rng, table, key), 1
                work[table][key] = row
                con.execute(f'INSERT INTO "{table}" VALUES ({", ".join("?" * len(row))})', row)
            else:
                row, mult = work[table][key], 1  # present: a +1 that changes nothing
            for view in views:
                if rng.random() < 0.5:
                    propagate(con, view, table, mult, row)
                else:
                    propagate_many(con, view, table, mult, [row])
        check_views(con)
        how = rng.choice(["commit", "rollback", "fail"])
        outcomes.add(how)
        if how == "commit":
            con.execute("COMMIT")
            rows = work
        else:
            if how == "fail":
                table = rng.choice([t for t in work if work[t]] or ["a"])
                if not work[table]:
                    con.execute("INSERT INTO a VALUES (0, 0, 'x')")
                    propagate(con, "v5", "a", 1, [0, 0, "x"])
                    table = "a"
                row = next(iter(work[table].values()))
                with pytest.raises(duckdb.Error, match="[Dd]uplicate key"):
                    con.execute(f'INSERT INTO "{table}" VALUES ({", ".join("?" * len(row))})', row)
            con.execute("ROLLBACK")
        check_views(con)
    assert outcomes == {"commit", "rollback", "fail"}


def test_a_failed_propagate_inside_a_transaction_is_rolled_back_whole(con):
    con.execute("SELECT lumo_create_incremental_view('v', 'SELECT g FROM a', 'natural')")
    propagate(con, "v", "a", 1, [1, 10, "x"], "2")
    con.execute("BEGIN")
    propagate(con, "v", "a", -1, [1, 10, "x"])
    with pytest.raises(duckdb.Error, match='column "id"'):
        propagate_or_raise(con, "v", "a", 1, [[2, 20, "y"], [1, 10, "x"], ["bad", 30, "z"]])
    con.execute("ROLLBACK")
    assert con.execute("SELECT * FROM lumo_fivm_view('v')").fetchall() == [(10, 2)]


def test_connections_propagating_at_once_undo_only_their_own_rows(con):
    """Threads, each on its own connection and its own keys, write, propagate and commit or roll back at once."""
    import threading

    create_views(con)
    errors = []

    def worker(seed):
        rng = random.Random(seed)
        mine = con.cursor()
        rows = {"a": {}, "b": {}, "c t": {}}
        try:
            for _ in range(12):
                mine.execute("BEGIN")
                for _ in range(rng.randrange(1, 5)):
                    table = rng.choice(list(rows))
                    key = seed * 100 + rng.randrange(8)
                    views = mine.execute("SELECT lumo_fivm_views_for_table(?)", [table]).fetchone()[0]
                    if key in rows[table]:
                        row, mult = rows[table].pop(key), -1
                        mine.execute(f'DELETE FROM "{table}" WHERE id = ?', [key])
                    else:
                        row, mult = random_row(rng, table, key), 1
                        rows[table][key] = row
                        mine.execute(f'INSERT INTO "{table}" VALUES ({", ".join("?" * len(row))})', row)
                    for view in views:
                        propagate(mine, view, table, mult, row)
                if rng.random() < 0.5:
                    mine.execute("COMMIT")
                else:
                    mine.execute("ROLLBACK")
                    rows = {t: {r[0]: list(r) for r in mine.execute(
                        f'SELECT * FROM "{t}" WHERE id BETWEEN ? AND ?', [seed * 100, seed * 100 + 99]).fetchall()}
                        for t in rows}
        except Exception as ex:  # reported to the main thread
            errors.append(ex)
        finally:
            mine.close()

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(1, 5)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    check_views(con)


@pytest.mark.parametrize("semiring, sql", [
    ("natural", "SELECT pa.x, pb.y FROM pa JOIN pb ON pb.a_id = pa.id"),
    ("boolean", "SELECT pb.y FROM pb, pa WHERE pa.id = pb.a_id AND pa.g > 0"),
    ("natural", "SELECT pa.x, pb.y FROM pa JOIN pb ON CAST(pb.a_id AS BIGINT) = pa.id"),
])
def test_one_row_deltas_meet_the_rows_their_join_condition_names(con, semiring, sql):
    # A one-row change reads only the rows of the other table its join condition meets (an INTEGER key meets a
    # BIGINT one): none, one, a row that stands twice (a natural row's count), more than are taken one at a time; a
    # NULL key meets nothing.
    con.execute("CREATE TABLE pa (id BIGINT, g INTEGER, x VARCHAR)")
    con.execute("CREATE TABLE pb (id INTEGER, a_id INTEGER, y INTEGER)")
    con.execute("SELECT lumo_create_incremental_view('p', ?, ?)", [sql, semiring])
    natural = semiring == "natural"

    def change(table, mult, row, copies=1):
        if mult > 0:
            for _ in range(copies):
                con.execute(f"INSERT INTO {table} VALUES (?, ?, ?)", row)
        else:
            con.execute(f"DELETE FROM {table} WHERE id = ?", [row[0]])
        propagate(con, "p", table, mult, row, str(copies) if natural else "true")
        assert view_rows(con, "p", natural) == direct_rows(con, sql, natural), (table, mult, row)

    for i in range(12):
        change("pb", 1, [i, 1, i % 3])
    change("pb", 1, [20, 2, 7], copies=2 if natural else 1)
    change("pb", 1, [21, 2, 8])
    change("pb", 1, [22, None, 9])
    change("pa", 1, [1, 1, "x1"])  # meets twelve rows
    change("pa", 1, [2, 1, "x2"])  # meets two, one standing twice
    change("pa", 1, [3, 1, None])  # meets none
    change("pb", 1, [23, 2, 4])
    change("pb", 1, [24, 3, 5])
    change("pb", -1, [20, 2, 7])
    change("pa", -1, [2, 1, "x2"])
    change("pa", -1, [1, 1, "x1"])


@pytest.mark.parametrize("semiring, sql", [
    ("boolean", "SELECT e.src, e.dst FROM pe AS e JOIN pn AS n ON n.id = e.dst WHERE n.w > 10"),
    ("natural", "SELECT src + w AS s, label FROM pe JOIN pn ON id = src WHERE w % 2 = 0 OR label IS NULL"),
    ("boolean", "SELECT pe.src, pn.id FROM pe, pn WHERE pn.id = pe.dst AND pn.label LIKE 'n%'"),
    ("natural", "SELECT pe.src, pn.w FROM pe JOIN pn ON pn.id = pe.dst AND pn.w > pe.src"),
    ("boolean", "SELECT DISTINCT n.label FROM pe AS e JOIN pn AS n ON n.id = e.src"),
    ("boolean", "SELECT CASE WHEN n.w > 5 THEN upper(n.label) ELSE coalesce(n.label, 'none') END AS k, e.src // 2 AS h "
                "FROM pe AS e JOIN pn AS n ON n.id = e.dst WHERE e.src < 2000 OR current_date > DATE '2000-01-01'"),
    ("boolean", "SELECT e.src, n.w FROM pe AS e JOIN pn AS n ON n.id = e.dst WHERE random() < 2"),
])
def test_rows_appended_unreported_join_the_view_at_the_next_read(con, semiring, sql):
    # Rows written by a road that reports none of them: the read finds the rows appended since the last one and
    # takes them in by the view's own deltas (the one-row ones included); other writes still bring it to the tables.
    con.execute("CREATE TABLE pe (src BIGINT, dst BIGINT)")
    con.execute("CREATE TABLE pn (id BIGINT, w INTEGER, label VARCHAR)")
    con.execute("INSERT INTO pe SELECT i, i % 7 FROM range(40) t(i)")
    con.execute("INSERT INTO pn SELECT i, i * 3, CASE WHEN i % 3 = 0 THEN NULL ELSE 'n' || i END FROM range(9) t(i)")
    con.execute("SELECT lumo_create_incremental_view('p', ?, ?)", [sql, semiring])
    natural = semiring == "natural"
    for table in ("pe", "pn"):
        for row in con.execute(f"SELECT * FROM {table}").fetchall():
            propagate(con, "p", table, 1, row)

    def check(step):
        assert view_rows(con, "p", natural) == direct_rows(con, sql, natural), step
        count = con.execute("SELECT count(*) FROM lumo_fivm_view('p')").fetchone()[0]
        assert count == len(con.execute("SELECT * FROM lumo_fivm_view('p')").fetchall()), step

    check("loaded")
    for step in ["INSERT INTO pe VALUES (100, 4)", "INSERT INTO pe VALUES (101, 40)",
                 "INSERT INTO pn VALUES (40, 12, 'n40')", "INSERT INTO pe VALUES (100, 4)",
                 "INSERT INTO pe VALUES (102, 5), (103, 5), (104, NULL)",
                 "INSERT INTO pn VALUES (5, 30, NULL), (41, 2, 'x')",
                 ("INSERT INTO pe VALUES (106, 4)", "INSERT INTO pe VALUES (107, 3)", "INSERT INTO pe VALUES (108, NULL)",
                  "INSERT INTO pe VALUES (109, 40)"),
                 "INSERT INTO pe SELECT i, i % 9 FROM range(50, 3000) t(i)", "DELETE FROM pe WHERE src = 100",
                 "INSERT INTO pe VALUES (100, 4)", "UPDATE pn SET w = w + 1 WHERE id = 4",
                 "INSERT INTO pe VALUES (105, 4)",
                 # rows meeting hundreds of the other table's and rows meeting none, appended apart, read together
                 ("INSERT INTO pn VALUES (4, 20, 'n4b')", "INSERT INTO pn VALUES (42, 50, 'y')",
                  "INSERT INTO pn VALUES (6, 1, NULL)", "INSERT INTO pe VALUES (110, 42)", "INSERT INTO pe VALUES (111, 42)")]:
        for statement in (step,) if isinstance(step, str) else step:
            con.execute(statement)
        check(step)
    for i in range(70):  # more reads after one row each than the view keeps apart before joining them
        con.execute("INSERT INTO pe VALUES (?, ?)", [5000 + i, i % 11])
        assert view_rows(con, "p", natural) == direct_rows(con, sql, natural), i
    for end in ("COMMIT", "ROLLBACK"):
        con.execute("BEGIN")
        con.execute("INSERT INTO pe VALUES (200, 2)")
        check("inside " + end)
        con.execute(end)
        check("after " + end)


@pytest.mark.parametrize("semiring, sql", [
    ("natural", "SELECT pn.label, pe.dst FROM pe JOIN pn ON pn.id = pe.src WHERE pe.dst > 10"),
    ("boolean", "SELECT pn.label, pe.dst FROM pe JOIN pn ON pn.id = pe.src WHERE pe.dst > 10"),
    ("natural", "SELECT DISTINCT pe.dst % 500 AS d, pn.id % 3 AS k FROM pe JOIN pn ON pn.id = pe.src"),
])
def test_reads_after_a_few_changes_to_many_rows_show_each_row_as_it_now_stands(con, semiring, sql):
    # A read after a few changes to a view of many rows brings the rows kept since the last read up to date: a
    # count changed, a row gone, a row new, a row gone and back; whatever columns it takes, and over many reads.
    con.execute("CREATE TABLE pe (id INTEGER, src INTEGER, dst INTEGER)")
    con.execute("CREATE TABLE pn (id INTEGER, label VARCHAR)")
    con.execute("INSERT INTO pn SELECT i, 'n' || (i % 40) FROM range(60) t(i)")
    con.execute("INSERT INTO pe SELECT i, i % 60, (i * 7) % 1500 FROM range(3000) t(i)")
    con.execute("SELECT lumo_create_incremental_view('p', ?, ?)", [sql, semiring])
    for table, names in (("pe", ["id", "src", "dst"]), ("pn", ["id", "label"])):
        row = ", ".join(f"CAST({name} AS VARCHAR)" for name in names)
        con.execute(f"SELECT lumo_fivm_propagate('p', '{table}', 1, [{row}], 'true') FROM {table}").fetchall()
    natural = semiring == "natural"
    names = [d[0] for d in con.execute(sql + " LIMIT 0").description]
    reads = [(f"SELECT * FROM lumo_fivm_view('p')", None), (f"SELECT payload FROM lumo_fivm_view('p')", -1),
             (f"SELECT {names[0]} FROM lumo_fivm_view('p')", 0), (f"SELECT count(*) FROM lumo_fivm_view('p')", "n")]
    rng = random.Random(5)
    edges = {r[0]: list(r) for r in con.execute("SELECT * FROM pe").fetchall()}
    ids = iter(range(3000, 4000))
    for step in range(120):
        for _ in range(rng.randrange(1, 4)):
            if rng.random() < 0.5:
                row = edges.pop(rng.choice(sorted(edges)))
                con.execute("DELETE FROM pe WHERE id = ?", [row[0]])
                propagate_many(con, "p", "pe", -1, [row])
            else:
                row = [next(ids), rng.randrange(70), rng.randrange(1500)]
                edges[row[0]] = row
                con.execute("INSERT INTO pe VALUES (?, ?, ?)", row)
                propagate_many(con, "p", "pe", 1, [row])
        read, take = reads[step % len(reads)]
        want = direct_rows(con, sql, True)
        if not natural or "DISTINCT" in sql:
            want = [r[:-1] + (True if not natural else 1,) for r in want]
        got = con.execute(read).fetchall()
        if take == "n":
            assert got == [(len(want),)], step
        else:
            assert sorted(got, key=repr) == sorted((r if take is None else (r[take],) for r in want), key=repr), step
