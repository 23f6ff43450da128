"""Incremental views kept by the connection proxy beyond the plain Boolean road: writes read off their text
(passthroughs, comments, the caller's own RETURNING), weighted views fed by an edge table, and base-rule seeds
of a concept table. Each is checked against a full evaluation of what the tables hold."""
import random
import warnings

import pytest

from dovra_duckdb import Model
from dovra_duckdb import proxy_lexer as px

REACH = "__fivm__reach"
DIST = "__fivm__node__dist"
PATHS = "__fivm__node__paths"


# -- reading statement text ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("text, tuples", [
    ("(1, 'a,b'), (2, 'it''s');", [["1", " 'a,b'"], ["2", " 'it''s'"]]),
    ("(1, (2 + 3)) , ( 4,5 )", [["1", " (2 + 3)"], [" 4", "5 "]]),
    ("(1, 2) ON CONFLICT DO NOTHING", None),
    ("(1, 2); INSERT INTO t VALUES (3, 4)", None),
    ("(1, 'open)", None),
])
def test_values_lists_are_read_whole_or_not_at_all(text, tuples):
    assert px._split_sql_tuples(text) == tuples


@pytest.mark.parametrize("text, cleaned", [
    ("INSERT INTO t VALUES (1, '--x') -- note", "INSERT INTO t VALUES (1, '--x')"),
    ("DELETE FROM t /* why */ WHERE a = 1 RETURNING a", "DELETE FROM t   WHERE a = 1"),
    ("INSERT INTO t VALUES ('returning')", "INSERT INTO t VALUES ('returning')"),
    ("INSERT INTO t VALUES (1) -- it's", None),  # the quote in the comment leaves the text unreadable
])
def test_comments_and_returning_clause_are_set_aside(text, cleaned):
    assert px._without_comments_and_returning(text) == cleaned


@pytest.mark.parametrize("token, params, expected", [
    ("'it''s'", (), (True, "it's", 0)),
    ("-2.5e3", (), (True, "-2.5e3", 0)),
    ("null", (), (True, None, 0)),
    ("TRUE", (), (True, "true", 0)),
    ("?", (None,), (True, None, 1)),
    ("?", (), (False, None, 0)),
    ("1 + 1", (), (False, None, 0)),
    ('"col"', (), (False, None, 0)),
    ("now()", (), (False, None, 0)),
])
def test_only_plain_values_are_read(token, params, expected):
    assert px._read_literal(token, params, 0) == expected


# -- Boolean views by the text road --------------------------------------------------------------------------------

@pytest.fixture
def graph():
    m = Model()
    m.con.execute("CREATE TABLE link (src INTEGER, dst INTEGER)")
    m.con.execute("CREATE TABLE staging (a INTEGER, b INTEGER)")
    m.con.execute("INSERT INTO staging VALUES (7, 8), (8, 9)")
    m.con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'boolean')",
                  [REACH, '"src" INTEGER, "dst" INTEGER',
                   f'SELECT p1.src, e.dst FROM "{REACH}" AS p1 JOIN link AS e ON e.src = p1.dst'])
    m.con.execute("SELECT lumo_add_incremental_view_rule(?, 'SELECT src, dst FROM link')", [REACH])
    return m


def reach_rows(m):
    return set(m.con.execute(f"SELECT * EXCLUDE (payload) FROM lumo_fivm_view('{REACH}')").fetchall())


def reach_evaluated(m):
    return set(m.con.execute(
        "WITH RECURSIVE r(a, b) AS (SELECT src, dst FROM link UNION SELECT r.a, l.dst FROM r JOIN link l "
        "ON l.src = r.b) SELECT * FROM r").fetchall())


def failures(m):
    return [f["error"] for f in getattr(m, "fivm_propagation_failures", None) or []]


@pytest.mark.parametrize("writes", [
    # (how, statement, parameters); "sql" is the connection's own sql(), "many" its executemany()
    [("sql", "INSERT INTO link VALUES (1, 2), (2, 3), (3, NULL)", None)],
    [("execute", "INSERT INTO link VALUES (?, ?), (?, ?) -- two rows", [1, 2, 2, None])],
    [("execute", "INSERT INTO link (dst, src) VALUES (2, 1), (3, 2) /* swapped */", None)],
    [("many", "INSERT INTO link VALUES (?, ?) -- one row per set", [[1, 2], [2, 3], [3, 4]])],
    [("many", "INSERT INTO link VALUES (?, ?)", [[1, 2], [2, 3]])],
    [("sql", "INSERT INTO link VALUES (1, 2), (2, 3), (3, 4)", None),
     ("sql", "DELETE FROM link WHERE src = 2 AND dst = 3", None)],
    [("sql", "INSERT INTO link VALUES (1, 2), (2, 3), (3, 4)", None),
     ("sql", "UPDATE link SET dst = 4 WHERE src = 1 AND dst = 2", None)],
    [("sql", "INSERT INTO link VALUES (1, 2)", None),
     ("sql", "UPDATE link SET dst = 5 WHERE src = 9 AND dst = 9", None)],  # matches nothing: nothing enters
    [("sql", "INSERT INTO link SELECT a, b FROM staging", None)],
    [("execute", "INSERT INTO link (src, dst) SELECT b, a FROM staging WHERE a > ? -- reversed", [7])],
    [("sql", "INSERT INTO link (src) VALUES (4), ('5')", None)],  # dst has no default: it holds NULL
    [("sql-params", "INSERT INTO link VALUES (?, ?), (2, 3)", [1, 2])],
], ids=["values-nulls", "params-comment", "column-list", "many-text", "many-returning", "delete-pinned",
        "update-pinned", "update-no-row", "insert-select", "insert-select-params", "column-left-out", "sql-params"])
def test_text_road_writes_keep_the_view(graph, writes):
    m = graph
    for how, sql, params in writes:
        if how == "sql":
            m.con.sql(sql)
        elif how == "sql-params":
            m.con.sql(sql, params=params)
        elif how == "many":
            m.con.executemany(sql, params)
        elif params is not None:
            m.con.execute(sql, params)
        else:
            m.con.execute(sql)
    assert reach_rows(m) == reach_evaluated(m)
    assert failures(m) == []


def test_random_text_road_writes_inside_and_outside_transactions(graph):
    m = graph
    rnd = random.Random(29)
    for step in range(240):
        if step % 40 == 0:
            m.con.execute("BEGIN")
        a, b, c = rnd.randrange(8), rnd.randrange(8), rnd.randrange(8)
        roll = rnd.random()
        if roll < 0.4:
            m.con.sql(f"INSERT INTO link VALUES ({a}, {b}), ({b}, {c})")
        elif roll < 0.5:
            m.con.execute("INSERT INTO link (dst, src) VALUES (?, ?) -- reversed", [b, a])
        elif roll < 0.8:
            m.con.sql(f"DELETE FROM link WHERE src = {a} AND dst = {b}")
        else:
            m.con.sql(f"UPDATE link SET dst = {c} WHERE src = {a} AND dst = {b}")
        if step % 40 == 30:
            m.con.execute("COMMIT")
        if step % 20 == 19:
            assert reach_rows(m) == reach_evaluated(m), step
    assert failures(m) == []


def test_caller_returning_clause_keeps_its_rows_and_the_view(graph):
    m = graph
    assert m.con.execute("INSERT INTO link VALUES (1, 2), (2, 3) RETURNING src").fetchall() == [(1,), (2,)]
    assert m.con.execute("DELETE FROM link WHERE src = 1 AND dst = 2 RETURNING dst").fetchall() == [(2,)]
    assert reach_rows(m) == reach_evaluated(m) == {(2, 3)}


@pytest.mark.parametrize("sql", [
    "UPDATE link SET dst = 4 WHERE src = 1",  # the old row is not pinned
    "INSERT INTO link SELECT dst, src FROM link",  # reads the table it writes
    "INSERT INTO link VALUES (1 + 4, 2)",  # an expression
    "DELETE FROM link WHERE src = 1",
])
def test_text_road_declines_what_it_cannot_read_and_records_it(graph, sql):
    m = graph
    m.con.execute("INSERT INTO link VALUES (1, 2), (2, 3)")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m.con.sql(sql)
    assert len(failures(m)) == 1 and "could not determine which rows" in failures(m)[0]
    assert len(caught) == 1


def test_a_column_left_out_with_a_default_is_not_guessed(graph):
    m = graph
    m.con.execute("CREATE TABLE marked (a INTEGER, b INTEGER DEFAULT 7)")
    m.con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'boolean')",
                  ["__fivm__marked", '"a" INTEGER, "b" INTEGER',
                   'SELECT p1.a, e.b FROM "__fivm__marked" AS p1 JOIN marked AS e ON e.a = p1.b'])
    m.con.execute("SELECT lumo_add_incremental_view_rule('__fivm__marked', 'SELECT a, b FROM marked')")
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        m.con.sql("INSERT INTO marked (a) VALUES (1)")
    assert ["could not determine which rows" in e for e in failures(m)] == [True]
    m.con.execute("INSERT INTO marked (a) VALUES (7)")  # DuckDB reports the default it wrote
    assert set(m.con.execute("SELECT * EXCLUDE (payload) FROM lumo_fivm_view('__fivm__marked')").fetchall()) == \
        {(1, 7), (7, 7)}


def test_a_value_the_text_cannot_spell_is_declined_without_dooming_the_transaction(graph):
    m = graph
    m.con.execute("BEGIN")
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        m.con.sql("INSERT INTO link VALUES (?, 2)", params=[True])  # DuckDB stores 1; the text reads "True"
    m.con.execute("INSERT INTO link VALUES (2, 3)")
    m.con.execute("COMMIT")
    assert m.con.execute("SELECT count(*) FROM link").fetchone()[0] == 2
    assert ["could not determine which rows" in e for e in failures(m)] == [True]


def test_a_refused_row_is_recorded_and_the_transaction_commits(graph):
    m = graph
    m.con.execute("CREATE TABLE other (x INTEGER)")
    m.con._fivm_views_memo = {"other": [REACH]}  # a view list naming a view that does not read the table
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        m.con.execute("BEGIN")
        m.con.execute("INSERT INTO other VALUES (1)")
        m.con.sql("INSERT INTO other VALUES (2)")
        m.con.execute("INSERT INTO link VALUES (1, 2)")
        m.con.execute("COMMIT")
    assert m.con.execute("SELECT count(*) FROM other").fetchone()[0] == 2
    assert len(failures(m)) == 2 and all("not a base table" in e for e in failures(m))
    assert reach_rows(m) == {(1, 2)}


# -- weighted views ---------------------------------------------------------------------------------------------

def weighted_body(view):
    return f'SELECT e."dst" FROM "{view}" AS p1 JOIN "wedge" AS e ON e."src" = p1."id"'


@pytest.fixture
def weighted():
    m = Model()
    m.con.execute("CREATE TABLE wedge (src INTEGER, dst INTEGER, w DOUBLE, PRIMARY KEY (src, dst))")
    m.con.execute("CREATE TABLE node (id INTEGER PRIMARY KEY, name VARCHAR)")
    for view, semiring in ((DIST, "tropical"), (PATHS, "real")):
        m.con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, ?)",
                      [view, '"id" INTEGER', weighted_body(view), semiring])
    # As the bridge records them; a second registration of one view repeats its entries.
    m._fivm_weighted_bridge_meta = {"wedge": [{"fivm_name": DIST, "weight_col": "w"},
                                              {"fivm_name": PATHS, "weight_col": "W"},
                                              {"fivm_name": DIST, "weight_col": "w"}]}
    m._fivm_base_rule_reseed_meta = {"node": [
        {"fivm_name": DIST, "pk_col": "id", "filter_literal": 0, "payload": 0.0},
        {"fivm_name": PATHS, "pk_col": "ID", "filter_literal": 0, "payload": 1.0},
        {"fivm_name": DIST, "pk_col": "id", "filter_literal": 0, "payload": 0.0}]}
    return m


def view_values(m, view):
    return dict(m.con.execute(f"SELECT * FROM lumo_fivm_view('{view}') AS fivm(pk_val, payload)").fetchall())


def expected_values(m):
    """The two views evaluated from the tables: shortest distances and path-weight sums from the seeded nodes."""
    edges = m.con.execute("SELECT src, dst, w FROM wedge WHERE w IS NOT NULL").fetchall()  # NULL + w is NULL
    seeded = {r[0] for r in m.con.execute("SELECT id FROM node WHERE id = 0").fetchall()}
    best = {k: 0.0 for k in seeded}
    for _ in range(len(edges) + 1):  # Bellman-Ford: weights are not negative
        for a, b, w in edges:
            if a in best and best[a] + w < best.get(b, float("inf")):
                best[b] = best[a] + w
    dist = {}
    for a, b, w in edges:
        if a in best:
            dist[b] = min(dist.get(b, float("inf")), best[a] + w)
    paths = {}
    for _ in range(len(edges) + 2):  # edges run from lower to higher ids, so this reaches the fixpoint
        nxt = {}
        for a, b, w in edges:
            if a in seeded or a in paths:
                nxt[b] = nxt.get(b, 0.0) + ((1.0 if a in seeded else 0.0) + paths.get(a, 0.0)) * w
        paths = nxt
    return dist, paths


def assert_views_match(m, step=None):
    dist, paths = expected_values(m)
    assert view_values(m, DIST) == pytest.approx(dist), step
    assert view_values(m, PATHS) == pytest.approx(paths), step


def test_random_weighted_writes_keep_tropical_and_real_views(weighted):
    m = weighted
    m.con.execute("INSERT INTO node VALUES (0, 'start'), (1, 'one')")
    rnd = random.Random(18)
    in_tx = False
    for step in range(300):
        if step % 40 == 0:
            m.con.execute("BEGIN")
            in_tx = True
        a = rnd.randrange(9)
        b = rnd.randrange(a + 1, 10)
        w = float(rnd.randrange(1, 6)) / 2
        roll = rnd.random()
        if roll < 0.35:
            m.con.execute("INSERT OR IGNORE INTO wedge VALUES (?, ?, ?)", [a, b, w])
        elif roll < 0.45:
            m.con.execute(f"INSERT INTO wedge VALUES ({a}, {b}, {w}), ({a}, {b + 10}, {w}) ON CONFLICT DO NOTHING")
        elif roll < 0.65:
            m.con.execute("DELETE FROM wedge WHERE src = ? AND dst = ?", [a, b])
        elif roll < 0.7:
            m.con.execute("DELETE FROM wedge WHERE src = ?;", [a])
        elif roll < 0.9:
            m.con.execute("UPDATE wedge SET w = ? WHERE src = ? AND dst = ?", [w, a, b])
        else:
            m.con.execute("UPDATE wedge AS e SET w = e.w + 0.5 WHERE e.src = ?", [a])
        if in_tx and step % 40 == 25:
            m.con.execute("COMMIT")
            in_tx = False
        if step % 25 == 24:
            assert_views_match(m, step)
    if in_tx:
        m.con.execute("COMMIT")
    assert_views_match(m)
    assert failures(m) == []


def test_bridge_backfill_and_reseeding(weighted):
    m = weighted
    m.con.execute("INSERT INTO wedge VALUES (0, 1, 1.0), (1, 2, 2.0), (0, 2, 5.0)")
    # The back-fill of a new registration: every row deleted, then inserted again one by one.
    rows = m.con.execute("SELECT src, dst, w FROM wedge").fetchall()
    m.con.execute('DELETE FROM "wedge";')
    for row in rows:
        m.con.execute('INSERT INTO "wedge" ("src", "dst", "w") VALUES (?, ?, ?);', list(row))
    assert view_values(m, DIST) == {}  # no node holds the base rule's key yet
    m.con.execute("INSERT INTO node VALUES (5, 'x'), (0, 'start')")  # the second tuple is the seeded one
    assert_views_match(m)
    assert view_values(m, DIST) == {1: 1.0, 2: 3.0}
    m.con.execute("INSERT INTO wedge (src, dst) VALUES (2, 3)")  # no weight: on no path until it gets one
    assert_views_match(m)
    m.con.execute("UPDATE wedge SET w = 0.5 WHERE src = 2 AND dst = 3")
    m.con.execute("INSERT OR IGNORE INTO node VALUES (0, 'again')")  # writes nothing, seeds nothing
    m.con.execute("INSERT INTO node (name, id) VALUES ('y', ?)", [6])
    assert_views_match(m)
    assert view_values(m, PATHS) == pytest.approx({1: 1.0, 2: 7.0, 3: 3.5})
    assert failures(m) == []


def test_weighted_writes_are_reported_only_when_not_maintained(weighted):
    m = weighted
    m.con.execute("INSERT INTO node VALUES (0, 'start')")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m.con.execute("INSERT INTO wedge VALUES (0, 1, 1.0)")
        m.con.execute("UPDATE wedge SET w = 2.0 WHERE src = 0")
        assert caught == [] and failures(m) == []
        m.con.execute("INSERT OR REPLACE INTO wedge VALUES (0, 1, 4.0)")  # the replaced row is not known
        m.con.sql("INSERT INTO wedge VALUES (1, 2, 1.0)")  # a passthrough write
    assert {(f["view"], "non-Boolean" in f["error"]) for f in m.fivm_propagation_failures} == \
        {(DIST, True), (PATHS, True)}
    assert len(m.fivm_propagation_failures) == 4 and len(caught) == 2


def test_a_refused_weighted_row_is_recorded_inside_a_transaction(weighted):
    m = weighted
    m.con.execute("INSERT INTO node VALUES (0, 'start')")
    m.con.execute("BEGIN")
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        m.con.execute("INSERT INTO wedge VALUES (0, 1, -1.0)")  # a tropical view takes no negative weight
    m.con.execute("INSERT INTO wedge VALUES (0, 2, 1.0)")
    m.con.execute("COMMIT")
    assert m.con.execute("SELECT count(*) FROM wedge").fetchone()[0] == 2
    assert [(f["view"], "must not be negative" in f["error"]) for f in m.fivm_propagation_failures] == \
        [(DIST, True)]
    assert view_values(m, DIST) == {2: 1.0}


@pytest.mark.parametrize("write, after", [
    ("INSERT INTO wedge VALUES (1, 2, 1.0)", {1: 1.0, 2: 2.0}),
    ("UPDATE wedge SET w = 3.0 WHERE src = 0", {1: 3.0}),
    ("DELETE FROM wedge WHERE src = 0", {}),
])
def test_a_weighted_view_is_refused_to_a_transaction_that_does_not_see_its_rows(weighted, write, after):
    m = weighted
    m.con.execute("INSERT INTO node VALUES (0, 'start'), (1, 'one'), (2, 'two')")
    m.con.execute("INSERT INTO wedge VALUES (0, 1, 1.0)")
    reader = m.con._con.cursor()
    read = f"SELECT * FROM lumo_fivm_view('{DIST}')"
    reader.execute("BEGIN")
    assert dict(reader.execute(read).fetchall()) == {1: 1.0}
    m.con.execute(write)  # another connection commits, and the view takes the write in
    with pytest.raises(Exception, match="this transaction does not see"):
        reader.execute(read)
    # Refused before anything ran: the transaction still reads its own snapshot, and ends as it would.
    assert reader.execute("SELECT * FROM wedge").fetchall() == [(0, 1, 1.0)]
    reader.execute("COMMIT")
    assert dict(reader.execute(read).fetchall()) == after == view_values(m, DIST)
    reader.execute("BEGIN")
    assert dict(reader.execute(read).fetchall()) == after  # a transaction begun after the commit sees what the view holds
    reader.execute("ROLLBACK")
    assert failures(m) == []


# -- rolled-back transactions -------------------------------------------------------------------------------------

def end_transaction(m, rnd, failing_write):
    """COMMIT, ROLLBACK, or a failing write that aborts the transaction and then ROLLBACK."""
    how = rnd.choice(["commit", "rollback", "fail"])
    if how == "commit":
        m.con.execute("COMMIT")
        return how
    if how == "fail":
        with pytest.raises(Exception):
            m.con.execute(*failing_write)
    m.con.execute("ROLLBACK")
    return how


def test_boolean_view_drops_the_writes_of_rolled_back_transactions(graph):
    m = graph
    rnd = random.Random(41)
    outcomes = set()
    for _ in range(24):
        m.con.execute("BEGIN")
        for _ in range(rnd.randrange(1, 5)):
            a, b, c = rnd.randrange(7), rnd.randrange(7), rnd.randrange(7)
            roll = rnd.random()
            if roll < 0.5:
                m.con.sql(f"INSERT INTO link VALUES ({a}, {b}), ({b}, {c})")
            elif roll < 0.8:
                m.con.sql(f"DELETE FROM link WHERE src = {a} AND dst = {b}")
            else:
                m.con.sql(f"UPDATE link SET dst = {c} WHERE src = {a} AND dst = {b}")
        assert reach_rows(m) == reach_evaluated(m)
        outcomes.add(end_transaction(m, rnd, ("INSERT INTO link VALUES (?, ?)", [1, "not a number"])))
        assert reach_rows(m) == reach_evaluated(m)
    assert outcomes == {"commit", "rollback", "fail"}
    assert failures(m) == []


def test_weighted_views_drop_the_writes_of_rolled_back_transactions(weighted):
    m = weighted
    m.con.execute("INSERT INTO node VALUES (0, 'start')")
    m.con.execute("INSERT INTO wedge VALUES (0, 1, 1.0)")
    rnd = random.Random(43)
    for _ in range(24):
        m.con.execute("BEGIN")
        for _ in range(rnd.randrange(1, 5)):
            a = rnd.randrange(6)
            b = rnd.randrange(a + 1, 7)
            w = float(rnd.randrange(1, 6)) / 2
            roll = rnd.random()
            if roll < 0.5:
                m.con.execute("INSERT OR IGNORE INTO wedge VALUES (?, ?, ?)", [a, b, w])
            elif roll < 0.75:
                m.con.execute("DELETE FROM wedge WHERE src = ? AND dst = ?", [a, b])
            else:
                m.con.execute("UPDATE wedge SET w = ? WHERE src = ? AND dst = ?", [w, a, b])
        assert_views_match(m)
        end_transaction(m, rnd, ("INSERT INTO wedge VALUES (?, ?, ?)", [0, 1, "not a number"]))
        assert_views_match(m)
    assert failures(m) == []
