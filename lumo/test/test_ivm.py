"""lumo's incremental views: Boolean and weighted recursive views kept by propagation, checked against plain Python
after random changes; every refusal of lumo_fivm_propagate; base tables are never written."""
import heapq
import random

import duckdb
import pytest

from lumo_support import closure, connect_with_lumo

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
    out = {}
    for (a, b), w in edges.items():
        out.setdefault(a, []).append((b, w))
    best = dict(seeds)
    heap = [(d, k) for k, d in seeds.items()]
    heapq.heapify(heap)
    while heap:
        d, k = heapq.heappop(heap)
        if d > best.get(k, float("inf")):
            continue
        for b, w in out.get(k, ()):
            if d + w < best.get(b, float("inf")):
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


def test_reads_after_a_few_edges_into_many_distances_show_each_distance_as_it_now_stands(con):
    # A read after an edge or two brings the distances kept since the last read up to date: lower ones, keys new to
    # the view, and after a removal the whole view evaluated again; whatever columns it takes, over many reads.
    con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'tropical')",
                [DIST, '"id" INTEGER', DIST_BODY])
    con.execute("SELECT lumo_fivm_propagate(?, ?, 1, ['0'], '0.0')", [DIST, DIST])
    rnd = random.Random(3)
    edges = {}
    while len(edges) < 4000:
        edges[(rnd.randrange(1500), rnd.randrange(1500))] = float(rnd.randrange(1, 50))
    con.execute("SELECT lumo_fivm_propagate(?, 'wedge', 1, [CAST(a AS VARCHAR), CAST(b AS VARCHAR), CAST(w AS VARCHAR)],"
                " CAST(w AS VARCHAR)) FROM (SELECT unnest(?) AS a, unnest(?) AS b, unnest(?) AS w)",
                [DIST, [a for a, _ in edges], [b for _, b in edges], list(edges.values())]).fetchall()
    reads = [("SELECT * FROM lumo_fivm_view(?)", None), ("SELECT payload, id FROM lumo_fivm_view(?)", (1, 0)),
             ("SELECT payload FROM lumo_fivm_view(?)", (1,)), ("SELECT count(*) FROM lumo_fivm_view(?)", "n"),
             ("SELECT id, payload FROM lumo_fivm_view(?) WHERE id < 300", "<300")]
    for step in range(100):
        if step % 20 == 19:
            a, b = rnd.choice(sorted(edges))
            propagate(con, DIST, "wedge", -1, [a, b, edges.pop((a, b))], None)
        for _ in range(rnd.randrange(1, 3)):
            a, b = rnd.randrange(1500), rnd.randrange(1700)  # beyond 1500 a node new to the view
            if (a, b) not in edges:
                edges[(a, b)] = float(rnd.randrange(1, 50))
                propagate(con, DIST, "wedge", 1, [a, b, edges[(a, b)]], str(edges[(a, b)]))
        want = sorted(dijkstra_derived(edges, {0: 0.0}).items())
        read, take = reads[step % len(reads)]
        got = con.execute(read, [DIST]).fetchall()
        if take == "n":
            assert got == [(len(want),)], step
        elif take == "<300":
            assert sorted(got) == [r for r in want if r[0] < 300], step
        else:
            assert sorted(got) == sorted(r if take is None else tuple(r[i] for i in take) for r in want), step


@pytest.mark.parametrize("key_type, names", [
    ("INTEGER", [0, 1, 2, 3, 4, 5, 6, 7]),  # a narrow span of integers
    ("BIGINT", [0, -7, 10**12, -(10**15), 2**62, 5, 6, 7]),  # integers far apart
    ("VARCHAR", ["0", "00", "-0", "1", "01", "+1", " 1", "x"]),  # texts that read as the same number are other keys
])
def test_a_tropical_view_evaluated_afresh_keeps_every_key_apart(con, key_type, names):
    # A removed edge has the next read evaluate the distances in full; whatever its keys, each is its own node.
    con.execute(f"CREATE TABLE kedge (src {key_type}, dst {key_type}, w DOUBLE)")
    con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'tropical')",
                [DIST, f'"id" {key_type}', 'SELECT e."dst" FROM "__fivm__node__dist" AS p1 JOIN "kedge" AS e '
                 'ON e."src" = p1."id"'])
    con.execute("SELECT lumo_fivm_propagate(?, ?, 1, [?], '0.0')", [DIST, DIST, str(names[0])])
    rnd = random.Random(5)
    edges = {}
    while len(edges) < 24:
        a, b = rnd.sample(names, 2)
        edges[(a, b)] = float(rnd.randrange(1, 9))
    for (a, b), w in edges.items():
        propagate(con, DIST, "kedge", 1, [a, b, w], str(w))
    for step in range(4):
        a, b = sorted(edges, key=str)[step]
        propagate(con, DIST, "kedge", -1, [a, b, edges.pop((a, b))], None)
        got = dict(con.execute("SELECT * FROM lumo_fivm_view(?)", [DIST]).fetchall())
        assert got == dijkstra_derived(edges, {names[0]: 0.0}), step


@pytest.mark.parametrize("src, dst, w", [
    ("0", "7", "2.5"), ("-0", "-12", "1e2"), ("00", "+3", "1.50"), (" 0", "0012", "-0.0"), ("0", "2147483647", "3"),
    ("0", "-2147483648", ".5"), ("0", "2147483648", "1"), ("0", "1.0", "1"), ("0", "5", "1e400"), ("0", "5", "inf"),
    ("0", "9", "12345678901234567890.123"),
])
def test_a_row_text_reads_as_a_cast_reads_it(con, src, dst, w):
    # Each text of a row becomes the value a cast to its column's type makes of it, or the row is refused.
    con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'tropical')",
                [DIST, '"id" INTEGER', DIST_BODY])
    con.execute("SELECT lumo_fivm_propagate(?, ?, 1, ['0'], '0.0')", [DIST, DIST])
    a, b, weight = con.execute("SELECT TRY_CAST(? AS INTEGER), TRY_CAST(? AS INTEGER), TRY_CAST(? AS DOUBLE)",
                               [src, dst, w]).fetchone()
    if a is None or b is None or weight is None:
        with pytest.raises(duckdb.Error, match="lumo: .*column"):
            con.execute("SELECT lumo_fivm_propagate(?, 'wedge', 1, ?, '1')", [DIST, [src, dst, w]])
        return
    propagate(con, DIST, "wedge", 1, [src, dst, w], "1")
    propagate(con, DIST, "wedge", 1, [a, b, weight], "1")  # the same row written plainly changes nothing
    assert con.execute("SELECT * FROM lumo_fivm_view(?)", [DIST]).fetchall() == [(b, 1.0)]
    propagate(con, DIST, "wedge", -1, [a, b, weight], None)
    assert con.execute("SELECT * FROM lumo_fivm_view(?)", [DIST]).fetchall() == []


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


def end_transaction(con, rnd):
    """Ends the open transaction by COMMIT, by ROLLBACK, or by a failing statement that aborts it and then ROLLBACK or
    COMMIT (both roll back). Returns whether the transaction's writes were kept."""
    how = rnd.choice(["commit", "rollback", "fail"])
    if how == "commit":
        con.execute("COMMIT")
        return True
    if how == "fail":
        with pytest.raises(duckdb.Error):
            con.execute("SELECT CAST('not a number' AS INTEGER)")
        with pytest.raises(duckdb.Error, match="aborted"):
            con.execute("SELECT 1")
    try:
        con.execute(rnd.choice(["ROLLBACK", "COMMIT"]) if how == "fail" else "ROLLBACK")
    except duckdb.Error:
        pass  # a COMMIT of an aborted transaction is refused and rolls back
    return False


def reach_rows(con):
    return set(con.execute(f"SELECT * EXCLUDE (payload) FROM lumo_fivm_view('{REACH}')").fetchall())


def test_boolean_view_forgets_what_a_rolled_back_transaction_propagated(con):
    reach_view(con)
    rnd = random.Random(18)
    kept = 0
    for _ in range(24):
        con.execute("BEGIN")
        for _ in range(rnd.randrange(1, 7)):
            a, b = rnd.randrange(8), rnd.randrange(8)
            present = con.execute("SELECT count(*) FROM edge WHERE src = ? AND dst = ?", [a, b]).fetchone()[0]
            if present and rnd.random() < 0.5:
                con.execute("DELETE FROM edge WHERE src = ? AND dst = ?", [a, b])
                propagate(con, REACH, "edge", -1, [a, b, "x"])
            else:
                if not present:
                    con.execute("INSERT INTO edge VALUES (?, ?, 'x')", [a, b])
                propagate(con, REACH, "edge", 1, [a, b, "x"])  # a present row: a +1 that changes nothing
        # Inside the transaction the view shows its writes.
        assert reach_rows(con) == closure(set(con.execute("SELECT src, dst FROM edge").fetchall()))
        kept += end_transaction(con, rnd)
        assert reach_rows(con) == closure(set(con.execute("SELECT src, dst FROM edge").fetchall()))
    assert 2 < kept < 22


def real_derived(edges, seeds):
    derived = {}
    while True:
        nxt = {}
        for (a, b), w in edges.items():
            if a in seeds or a in derived:
                nxt[b] = nxt.get(b, 0.0) + (seeds.get(a, 0.0) + derived.get(a, 0.0)) * w
        if nxt == derived:
            return derived
        derived = nxt


@pytest.mark.parametrize("semiring, expected", [("tropical", dijkstra_derived), ("real", real_derived)])
def test_weighted_view_forgets_what_a_rolled_back_transaction_propagated(con, semiring, expected):
    con.execute(f"SELECT lumo_create_incremental_view_recursive(?, ?, ?, '{semiring}')",
                [DIST, '"id" INTEGER', DIST_BODY])
    propagate(con, DIST, DIST, 1, [0], "1.0")
    rnd = random.Random(29)
    edges, seeds = {}, {0: 1.0}
    for _ in range(40):
        con.execute("BEGIN")
        work_edges, work_seeds = dict(edges), dict(seeds)
        for _ in range(rnd.randrange(1, 7)):
            a, b = sorted(rnd.sample(range(10), 2))  # forward edges only: the real view converges
            roll = rnd.random()
            if roll < 0.2:
                k = rnd.randrange(4)
                if k in work_seeds and rnd.random() < 0.5:
                    propagate(con, DIST, DIST, -1, [k], "0")
                    del work_seeds[k]
                else:
                    work_seeds[k] = float(rnd.randrange(0, 4))
                    propagate(con, DIST, DIST, 1, [k], str(work_seeds[k]))
            elif (a, b) in work_edges and roll < 0.5:
                w = work_edges.pop((a, b))
                con.execute("DELETE FROM wedge WHERE src = ? AND dst = ?", [a, b])
                propagate(con, DIST, "wedge", -1, [a, b, w], None)
            elif (a, b) in work_edges:
                w = work_edges[(a, b)]
                propagate(con, DIST, "wedge", 1, [a, b, w], str(w))  # present: changes nothing
            else:
                w = work_edges[(a, b)] = rnd.choice([0.5, 1.0, 2.0, 3.0])
                con.execute("INSERT INTO wedge VALUES (?, ?, ?)", [a, b, w])
                propagate(con, DIST, "wedge", 1, [a, b, w], str(w))
        got = dict(con.execute(f"SELECT * FROM lumo_fivm_view('{DIST}')").fetchall())
        assert got == pytest.approx(expected(work_edges, work_seeds))
        if end_transaction(con, rnd):
            edges, seeds = work_edges, work_seeds
        assert {(a, b): w for a, b, w in con.execute("SELECT * FROM wedge").fetchall()} == edges
        got = dict(con.execute(f"SELECT * FROM lumo_fivm_view('{DIST}')").fetchall())
        assert got == pytest.approx(expected(edges, seeds))


def test_connections_roll_back_their_own_propagations_only(con):
    reach_view(con)
    other, third = con.cursor(), con.cursor()
    con.execute("BEGIN")
    other.execute("BEGIN")
    third.execute("BEGIN")
    for c, (a, b) in [(con, (1, 2)), (other, (2, 3)), (third, (3, 4))]:
        c.execute("INSERT INTO edge VALUES (?, ?, 'x')", [a, b])
        propagate(c, REACH, "edge", 1, [a, b, "x"])
    con.execute("INSERT INTO edge VALUES (9, 9, 'x')")
    propagate(con, REACH, "edge", 1, [9, 9, "x"])
    con.execute("ROLLBACK")
    other.execute("COMMIT")
    third.close()  # a connection closed inside its transaction rolls it back
    assert reach_rows(con) == {(2, 3)}
    con.execute("INSERT INTO edge VALUES (3, 4, 'x')")
    propagate(con, REACH, "edge", 1, [3, 4, "x"])  # autocommit: committed at once
    con.execute("BEGIN")
    con.execute("DELETE FROM edge WHERE src = 3 AND dst = 4")
    propagate(con, REACH, "edge", -1, [3, 4, "x"])
    con.execute("ROLLBACK")
    assert reach_rows(con) == {(2, 3), (3, 4), (2, 4)}


# Boolean views kept by deltas: a +1 outside a transaction while the view is current adds what it derives at the next
# read; anything the delta cannot keep exactly is evaluated in full. Each view: its body, its rules, and its contents
# in plain Python from the edges and the nodes that are "ok".
def gated_reach(edges, ok):
    reach = set(edges)
    while True:
        more = {(a, d) for a, b in reach for c, d in edges if b == c and d in ok} - reach
        if not more:
            return reach
        reach |= more


def two_hop_reach(edges, ok):
    reach = set(edges)
    while True:
        more = {(a, e) for a, b in reach for c, d in edges for d2, e in edges if b == c and d == d2} - reach
        if not more:
            return reach
        reach |= more


def unblocked_reach(edges, ok):
    reach = {(a, b) for a, b in edges if b not in ok}
    while True:
        more = {(a, d) for a, b in reach for c, d in edges if b == c} - reach
        if not more:
            return reach
        reach |= more


DELTA_VIEWS = {
    # the body joins the view, the edges and a second table; a rule reads the edges
    "gated": ('SELECT p1.src, e.dst FROM "__fivm__reach" AS p1 JOIN edge AS e ON e.src = p1.dst '
              'JOIN node AS n ON n.id = e.dst WHERE n.ok IS NOT NULL AND n.ok',
              ["SELECT src, dst FROM edge"], gated_reach),
    # the body names the edge table twice: each edge counts in two places
    "two_hop": ('SELECT p1.src, e2.dst FROM "__fivm__reach" AS p1 JOIN edge AS e ON e.src = p1.dst '
                'JOIN edge AS e2 ON e2.src = e.dst', ["SELECT src, dst FROM edge"], two_hop_reach),
    # a rule with negation: a new node takes rows away
    "unblocked": (REACH_BODY, ["SELECT src, dst FROM edge WHERE NOT EXISTS "
                               "(SELECT 1 FROM node AS n WHERE n.id = edge.dst AND n.ok)"], unblocked_reach),
    # the body joins the view with itself: each round must read every row, not the last round's alone
    "doubling": ('SELECT p1.src, p2.dst FROM "__fivm__reach" AS p1 JOIN "__fivm__reach" AS p2 ON p2.src = p1.dst',
                 ["SELECT src, dst FROM edge"], lambda edges, ok: closure(edges)),
    # the edges read through a view of the database, which the rules name instead of the table
    "through_view": (REACH_BODY.replace("edge", "edge_view"), ["SELECT src, dst FROM edge_view"],
                     lambda edges, ok: closure(edges)),
}


def delta_view(con, kind):
    body, rules, model = DELTA_VIEWS[kind]
    con.execute("CREATE TABLE node (id INTEGER, ok BOOLEAN)")
    con.execute("CREATE VIEW edge_view AS SELECT src, dst FROM edge")
    con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'boolean')",
                [REACH, '"src" INTEGER, "dst" INTEGER', body])
    for rule in rules:
        con.execute("SELECT lumo_add_incremental_view_rule(?, ?)", [REACH, rule])
    return model


def evaluations(con):
    return con.execute("SELECT lumo_fivm_evaluation_count(?)", [REACH]).fetchone()[0]


def model_rows(con, model):
    edges = set(con.execute("SELECT src, dst FROM edge").fetchall())
    ok = {i for (i,) in con.execute("SELECT id FROM node WHERE ok").fetchall()}
    return model(edges, ok)


@pytest.mark.parametrize("kind", sorted(DELTA_VIEWS))
def test_boolean_view_kept_by_deltas_follows_random_changes(con, kind):
    model = delta_view(con, kind)
    rnd = random.Random(kind)
    in_tx = False
    for step in range(120):
        if not in_tx and rnd.random() < 0.08:
            con.execute("BEGIN")
            in_tx = True
        table = "node" if rnd.random() < 0.3 else "edge"
        a, b = rnd.randrange(9), rnd.randrange(9)
        row = [a, rnd.random() < 0.7] if table == "node" else [a, b, "x"]
        where = "id = ? AND ok = ?" if table == "node" else "src = ? AND dst = ?"
        present = con.execute(f"SELECT count(*) FROM {table} WHERE {where}", row[:2]).fetchone()[0]
        if present and rnd.random() < 0.25:
            con.execute(f"DELETE FROM {table} WHERE {where}", row[:2])
            propagate(con, REACH, table, -1, row)
        else:
            if not present:
                con.execute(f"INSERT INTO {table} VALUES ({', '.join('?' * len(row))})", row)
            propagate(con, REACH, table, 1, row)
        if in_tx and rnd.random() < 0.2:
            end_transaction(con, rnd)
            in_tx = False
        if rnd.random() < 0.7:
            assert reach_rows(con) == model_rows(con, model), step
    if in_tx:
        end_transaction(con, rnd)
    assert reach_rows(con) == model_rows(con, model)


@pytest.mark.parametrize("reported", [True, False], ids=["reported", "unreported"])
@pytest.mark.parametrize("kind, by_delta", [("gated", True), ("two_hop", False), ("unblocked", False),
                                            ("through_view", False)])
def test_inserts_outside_transactions_are_kept_by_deltas_where_exact(con, kind, by_delta, reported):
    # Unreported, the rows appended since the last read are found by the read itself, and kept by the same road.
    model = delta_view(con, kind)
    con.execute("INSERT INTO node SELECT i, i % 4 <> 0 FROM range(12) t(i)")
    for a, b in [(0, 1), (1, 2), (5, 6)]:
        con.execute("INSERT INTO edge VALUES (?, ?, 'x')", [a, b])
    assert reach_rows(con) == model_rows(con, model)  # the first read evaluates in full
    before = evaluations(con)
    for a, b in [(2, 3), (3, 5), (6, 7), (7, 0), (9, 10), (2, 3), (11, 1)]:
        if not con.execute("SELECT count(*) FROM edge WHERE src = ? AND dst = ?", [a, b]).fetchone()[0]:
            con.execute("INSERT INTO edge VALUES (?, ?, 'x')", [a, b])
            if reported:
                propagate(con, REACH, "edge", 1, [a, b, "x"])  # the proxy's form: a row that was written
        con.execute("INSERT INTO node VALUES (?, true)", [20 + a])
        if reported:
            propagate(con, REACH, "node", 1, [20 + a, True])
        assert reach_rows(con) == model_rows(con, model)
    assert (evaluations(con) == before) == by_delta
    # A delete, a +1 inside a transaction and a rolled-back one are evaluated in full, and exactly.
    con.execute("DELETE FROM edge WHERE src = 3 AND dst = 5")
    propagate(con, REACH, "edge", -1, [3, 5, "x"])
    assert reach_rows(con) == model_rows(con, model)
    assert evaluations(con) > before
    for end in ("COMMIT", "ROLLBACK"):
        settled = evaluations(con)
        con.execute("BEGIN")
        con.execute("INSERT INTO edge VALUES (5, 8, 'x')")
        propagate(con, REACH, "edge", 1, [5, 8, "x"])
        assert reach_rows(con) == model_rows(con, model)
        con.execute(end)
        assert reach_rows(con) == model_rows(con, model)
        assert evaluations(con) > settled


@pytest.mark.parametrize("key_type, nodes", [
    ("VARCHAR", ["a", "b", "", "NULL", None, "a b"]),
    ("DOUBLE", [0.0, -0.0, 1.5, None, 2.0, 1e300]),
    ("BIGINT", [0, -1, 2 ** 40, None, 7, 3]),
])
def test_deltas_tell_held_rows_apart_by_value_for_each_key_type(con, key_type, nodes):
    """A delta reads the kept contents in place and keeps out the rows they hold by value: NULLs match NULLs,
    signed zeros match, and the view stays equal to the closure without a full evaluation."""
    con.execute(f"CREATE TABLE kedge (src {key_type}, dst {key_type})")
    view = "__fivm__kreach"
    con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'boolean')",
                [view, f'"src" {key_type}, "dst" {key_type}',
                 f'SELECT p.src, e.dst FROM "{view}" AS p JOIN kedge AS e ON e.src = p.dst'])
    con.execute("SELECT lumo_add_incremental_view_rule(?, 'SELECT src, dst FROM kedge')", [view])

    def rows():
        return set(con.execute(f"SELECT * EXCLUDE (payload) FROM lumo_fivm_view('{view}')").fetchall())

    def closure_rows():
        return set(con.execute("WITH RECURSIVE r(a, b) AS (SELECT src, dst FROM kedge UNION SELECT r.a, e.dst "
                               "FROM r JOIN kedge AS e ON e.src = r.b) SELECT a, b FROM r").fetchall())

    def insert(a, b):
        con.execute("INSERT INTO kedge VALUES (?, ?)", [a, b])
        con.execute("SELECT lumo_fivm_propagate(?, 'kedge', 1, ?, 'true', false)",
                    [view, [None if v is None else str(v) for v in (a, b)]])

    insert(nodes[0], nodes[1])
    assert rows() == closure_rows()
    before = con.execute("SELECT lumo_fivm_evaluation_count(?)", [view]).fetchone()[0]
    rnd = random.Random(key_type)
    for _ in range(25):
        insert(rnd.choice(nodes), rnd.choice(nodes))
        assert rows() == closure_rows()
    assert con.execute("SELECT lumo_fivm_evaluation_count(?)", [view]).fetchone()[0] == before


def test_a_read_of_some_columns_or_none_answers_as_the_whole_rows(con):
    """A read that takes some of the view's columns, or none (count(*)), gets what the whole rows give, over several
    kept parts (each delta keeps its new rows as one more)."""
    reach_view(con)
    con.execute("INSERT INTO edge SELECT i, i + 1, 'x' FROM range(3000) t(i) WHERE i % 10 <> 9")
    reach_rows(con)
    for a in range(5):
        con.execute("INSERT INTO edge VALUES (?, ?, 'x')", [a * 10 + 9, a * 10 + 10])
        propagate(con, REACH, "edge", 1, [a * 10 + 9, a * 10 + 10, "x"])
        whole = con.execute(f"SELECT src, dst, payload FROM lumo_fivm_view('{REACH}')").fetchall()
        for sql, want in [
            ("SELECT count(*) FROM lumo_fivm_view('{v}')", [(len(whole),)]),
            ("SELECT count(*) FROM lumo_fivm_view('{v}') WHERE dst > 2990", [(sum(d > 2990 for _, d, _ in whole),)]),
            ("SELECT dst, src FROM lumo_fivm_view('{v}') ORDER BY ALL", sorted((d, s) for s, d, _ in whole)),
            ("SELECT payload, count(*) FROM lumo_fivm_view('{v}') GROUP BY ALL", [(True, len(whole))]),
        ]:
            assert con.execute(sql.format(v=REACH)).fetchall() == want, sql


@pytest.mark.parametrize("kept", [3, 70])  # fewer and more rows kept by deltas than are settled at once
def test_rows_kept_by_deltas_then_taken_out_unseen_leave_the_view(con, kept):
    """Rows a delta kept and a write the view was not told of took out again (a DELETE, a TRUNCATE) leave it."""
    reach_view(con)
    con.execute("INSERT INTO edge VALUES (0, 1, 'x')")
    reach_rows(con)
    before = evaluations(con)
    for a in range(1, kept + 1):
        con.execute("INSERT INTO edge VALUES (?, ?, 'x')", [a, a + 1])
        propagate(con, REACH, "edge", 1, [a, a + 1, "x"])
        assert len(reach_rows(con)) == (a + 1) * (a + 2) // 2
    assert evaluations(con) == before
    con.execute("DELETE FROM edge WHERE src = 2")
    assert reach_rows(con) == closure(set(con.execute("SELECT src, dst FROM edge").fetchall()))
    con.execute("TRUNCATE edge")
    assert reach_rows(con) == set()


def test_evaluation_count_refuses_an_unknown_view(con):
    with pytest.raises(duckdb.Error, match="lumo: .*no incremental view"):
        con.execute("SELECT lumo_fivm_evaluation_count('missing')")


def test_only_sql_null_is_null_in_a_propagated_row(con):
    # The texts 'NULL' and 'None' are keys like any other; a real NULL joins nothing.
    con.execute("CREATE TABLE tedge (src VARCHAR, dst VARCHAR)")
    con.execute("SELECT lumo_create_incremental_view_recursive(?, ?, ?, 'boolean')",
                ["__fivm__treach", '"src" VARCHAR, "dst" VARCHAR',
                 'SELECT p1.src, e.dst FROM "__fivm__treach" AS p1 JOIN tedge AS e ON e.src = p1.dst'])
    con.execute("SELECT lumo_add_incremental_view_rule('__fivm__treach', 'SELECT src, dst FROM tedge')")
    con.execute("SELECT count(*) FROM lumo_fivm_view('__fivm__treach')").fetchall()
    rows = [("NULL", "None"), ("None", "x"), ("x", None), (None, "NULL")]
    for row in rows:
        con.execute("INSERT INTO tedge VALUES (?, ?)", list(row))
        propagate(con, "__fivm__treach", "tedge", 1, list(row))
    want = set(rows)
    while True:
        more = {(a, d) for a, b in want for c, d in rows if b is not None and b == c} - want
        if not more:
            break
        want |= more
    got = set(con.execute("SELECT * EXCLUDE (payload) FROM lumo_fivm_view('__fivm__treach')").fetchall())
    assert got == want
    assert ("NULL", "x") in got and ("x", "NULL") not in got
