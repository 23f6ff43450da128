"""lumo's incremental views: Boolean and weighted recursive views kept by propagation, checked against plain Python
after random changes; every refusal of lumo_fivm_propagate; base tables are never written."""
import heapq
import random

import duckdb
import pytest

from lumo_support import connect_with_lumo

REACH = '__fivm__reach'
REACH_BODY = ('SELECT p1.src, e.dst FROM "__fivm__reach" AS p1 JOIN edge AS e ON e.src = p1.dst')
DIST = '__fivm__node__dist'
DIST_BODY = 'SELECT e."dst" FROM "__fivm__node__dist" AS p1 JOIN "wedge" AS e ON e."src" = p1."id"'


@pytest.fixture
def con():
    c = connect_with_lumo()
    c.execute("CREATE TABLE edge (src INTEGER, dst INTEGER, note VARCHAR)")
    c.execute("CREATE TABLE wedge (src INTEGER, dst INTEGER, w DOUBLE)")
    return c


def reach_view(con):
    con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'boolean')",
                [REACH, '"src" INTEGER, "dst" INTEGER', REACH_BODY])
    con.execute("SELECT lumo_add_incremental_view_rule(?, 'SELECT src, dst FROM edge')", [REACH])


def closure(edges):
    reach = set(edges)
    while True:
        more = {(a, d) for a, b in reach for c, d in reach if b == c} - reach
        if not more:
            return reach
        reach |= more


def propagate(con, view, table, mult, row, payload="true"):
    con.execute("SELECT lumo_fivm_propagate(?, ?, ?, ?, ?, false)",
                [view, table, mult, [None if v is None else str(v) for v in row], payload])


def test_boolean_view_follows_random_changes_inside_and_outside_transactions(con):
    reach_view(con)
    rnd = random.Random(7)
    edges = set()
    for step in range(300):
        in_tx = step % 50 < 10
        if in_tx and step % 50 == 0:
            con.execute("BEGIN")
        a, b = rnd.randrange(15), rnd.randrange(15)
        if (a, b) in edges and rnd.random() < 0.5:
            con.execute("DELETE FROM edge WHERE src = ? AND dst = ?", [a, b])
            propagate(con, REACH, "edge", -1, [a, b, "x"])
            edges.discard((a, b))
        elif (a, b) not in edges:
            con.execute("INSERT INTO edge VALUES (?, ?, 'x')", [a, b])
            propagate(con, REACH, "edge", 1, [a, b, "x"])
            propagate(con, REACH, "edge", 1, [a, b, "x"])  # a repeated +1 changes nothing
            edges.add((a, b))
        if step % 50 == 9:
            con.execute("COMMIT")
        if step % 25 == 5:
            got = set(con.execute(f"SELECT * EXCLUDE (payload) FROM lumo_fivm_view('{REACH}')").fetchall())
            assert got == closure(edges), step
    got = set(con.execute(f"SELECT * EXCLUDE (payload) FROM lumo_fivm_view('{REACH}')").fetchall())
    assert got == closure(edges)
    assert set(con.execute("SELECT src, dst FROM edge").fetchall()) == edges  # only the writes made it there


def dijkstra_derived(edges, seeds):
    best = dict(seeds)
    heap = [(d, k) for k, d in seeds.items()]
    heapq.heapify(heap)
    while heap:
        d, k = heapq.heappop(heap)
        if d > best.get(k, float("inf")):
            continue
        for (a, b), w in edges.items():
            if a == k and d + w < best.get(b, float("inf")):
                best[b] = d + w
                heapq.heappush(heap, (d + w, b))
    derived = {}
    for (a, b), w in edges.items():
        if a in best:
            derived[b] = min(derived.get(b, float("inf")), best[a] + w)
    return derived


def test_tropical_view_follows_random_changes(con):
    con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'tropical')",
                [DIST, '"id" INTEGER', DIST_BODY])
    con.execute("SELECT lumo_fivm_propagate(?, ?, 1, ['0'], '0.0')", [DIST, DIST])
    rnd = random.Random(11)
    edges = {}
    for step in range(300):
        a, b = rnd.randrange(20), rnd.randrange(20)
        if (a, b) in edges and rnd.random() < 0.4:
            propagate(con, DIST, "wedge", -1, [a, b, edges.pop((a, b))], None)
        elif (a, b) not in edges:
            w = float(rnd.randrange(1, 9))
            edges[(a, b)] = w
            propagate(con, DIST, "wedge", 1, [a, b, w], str(w))
        if step % 30 == 0 or step == 299:
            got = dict(con.execute(f"SELECT * FROM lumo_fivm_view('{DIST}') AS fivm(pk_val, payload)").fetchall())
            assert got == dijkstra_derived(edges, {0: 0.0}), step
    assert con.execute("SELECT count(*) FROM wedge").fetchone()[0] == 0  # never written


def test_real_view_counts_the_seed_once(con):
    con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'real')", [DIST, '"id" INTEGER', DIST_BODY])
    propagate(con, DIST, DIST, 1, [0], "1.0")
    for a, b, w in [(0, 1, 0.5), (1, 2, 0.5), (0, 2, 2.0)]:
        propagate(con, DIST, "wedge", 1, [a, b, w], str(w))
    got = dict(con.execute(f"SELECT * FROM lumo_fivm_view('{DIST}')").fetchall())
    assert got == {1: 0.5, 2: 2.25}


def test_views_for_table_never_raise(con):
    reach_view(con)
    con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'tropical')",
                [DIST, '"id" INTEGER', DIST_BODY])
    assert con.execute("SELECT lumo_fivm_views_for_table('EDGE'), lumo_fivm_boolean_views_for_table('wedge'), "
                       "lumo_fivm_views_for_table('nope'), lumo_fivm_views_for_table(NULL)").fetchone() == \
        ([REACH], [], [], [])
    # Views survive a catalog clear.
    con.execute("SELECT lumo_clear_catalog()")
    assert con.execute("SELECT lumo_fivm_views_for_table('wedge')").fetchone()[0] == [DIST]


@pytest.mark.parametrize("call, message", [
    ("SELECT lumo_fivm_propagate('nope', 'edge', 1, ['1', '2', 'x'], 'true')", "no incremental view"),
    (f"SELECT lumo_fivm_propagate('{REACH}', 'wedge', 1, ['1', '2', '1'], 'true')", "not a base table"),
    (f"SELECT lumo_fivm_propagate('{REACH}', 'edge', 1, ['1', '2'], 'true')", "holds 2 values"),
    (f"SELECT lumo_fivm_propagate('{REACH}', 'edge', 2, ['1', '2', 'x'], 'true')", "must be 1 or -1"),
    (f"SELECT lumo_fivm_propagate('{REACH}', 'edge', 1, ['one', '2', 'x'], 'true')", 'column "src"'),
    (f"SELECT lumo_fivm_propagate('{REACH}', 'edge', 1, ['1', '2', 'x'], 'true', true)", "not supported"),
    (f"SELECT lumo_fivm_propagate('{REACH}', '{REACH}', 1, ['1'], 'true')", "takes no seeds"),
    (f"SELECT lumo_fivm_propagate('{DIST}', 'wedge', 1, ['1', '2', '1'], 'far')", "not a number"),
    (f"SELECT lumo_fivm_propagate('{DIST}', 'wedge', 1, ['1', '2', '-1'], '-1')", "must not be negative"),
    (f"SELECT lumo_fivm_propagate('{DIST}', '{DIST}', 1, ['1', '2'], '0')", "one key"),
    (f"SELECT lumo_fivm_propagate('{DIST}', 'wedge', 1, NULL, '1')", "must not be NULL"),
    ("SELECT lumo_create_incremental_view_recursive('v', '\"id\" INTEGER', 'SELECT 1', 'fuzzy')", "unknown semiring"),
    ("SELECT lumo_create_incremental_view_recursive('v', 'id INTEGER', 'SELECT 1', 'boolean')", "double-quoted"),
    ("SELECT lumo_create_incremental_view_recursive('v', '\"id\" NOTATYPE', 'SELECT 1', 'boolean')", "unknown type"),
    ("SELECT lumo_create_incremental_view_recursive('v', '\"id\" INTEGER', 'SELECT 1, 2', 'boolean')", "columns"),
    ("SELECT lumo_create_incremental_view_recursive('v', '\"id\" INTEGER', 'DROP TABLE edge', 'boolean')", "SELECT"),
    ("SELECT lumo_create_incremental_view_recursive('v', '\"id\" INTEGER', 'SELECT 1 FROM wedge', 'tropical')",
     "must read"),
    ("SELECT lumo_add_incremental_view_rule('nope', 'SELECT 1, 2')", "no incremental view"),
    ("SELECT * FROM lumo_fivm_view('nope')", "no incremental view"),
])
def test_refusals(con, call, message):
    reach_view(con)
    con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'tropical')",
                [DIST, '"id" INTEGER', DIST_BODY])
    with pytest.raises(duckdb.Error, match="lumo: ") as err:
        con.execute(call)
    assert message in str(err.value)
    assert con.execute("SELECT count(*) FROM edge").fetchone()[0] == 0
    assert con.execute("SELECT count(*) FROM lumo_fivm_view(?)", [REACH]).fetchone()[0] == 0


@pytest.mark.parametrize("view, table, mult, row, payload, message", [
    ("nope", "edge", 1, ["1", "2", "x"], "true", "no incremental view"),
    (REACH, "wedge", 1, ["1", "2", "1"], "true", "not a base table"),
    (REACH, "edge", 1, ["1", "2"], "true", "holds 2 values"),
    (REACH, "edge", 2, ["1", "2", "x"], "true", "must be 1 or -1"),
    (REACH, "edge", 1, ["one", "2", "x"], "true", 'column "src"'),
    (DIST, "wedge", 1, ["1", "2", "-1"], "-1", "must not be negative"),
])
def test_the_six_argument_form_reports_a_refusal_and_keeps_the_transaction(con, view, table, mult, row, payload,
                                                                            message):
    reach_view(con)
    con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'tropical')",
                [DIST, '"id" INTEGER', DIST_BODY])
    con.execute("BEGIN")
    con.execute("INSERT INTO edge VALUES (1, 2, 'x')")
    report = con.execute("SELECT lumo_fivm_propagate(?, ?, ?, ?, ?, false)",
                         [view, table, mult, row, payload]).fetchone()[0]
    assert report.startswith("lumo: ") and message in report
    con.execute("INSERT INTO edge VALUES (2, 3, 'x')")
    con.execute("COMMIT")
    assert con.execute("SELECT count(*) FROM edge").fetchone()[0] == 2
    taken = con.execute("SELECT lumo_fivm_propagate(?, 'edge', 1, ['1', '2', 'x'], 'true', false)", [REACH])
    assert taken.fetchall() == [(None,)]
