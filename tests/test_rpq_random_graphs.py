"""Reachability and shortest paths on random graphs, integer and text keys, against a plain-Python breadth-first
search: every row of the walk, its length and its nodes, through to_df, to_dict and the SQL of to_sql."""
import random
from collections import deque

import pytest

from dovra_duckdb import Integer, Model, String
from dovra_duckdb import rpq


def _world(seed, text, spread=1):
    """A random graph of two labels; integer keys `spread` apart, from below zero when spread is not 1 (keys with
    gaps between them, in a range a few times their number)."""
    rng = random.Random(seed)
    count = rng.randrange(8, 60)
    # Text keys whose order differs from their numbers' ("10" < "9"), with quotes and non-ASCII among them.
    names = [f"{i * spread - (0 if spread == 1 else count)}" if not text else
             rng.choice(["", "n'", "é", 'q"']) + str(i) for i in range(count)]
    edges = {label: {(rng.choice(names), rng.choice(names)) for _ in range(rng.randrange(0, count * 3))}
             for label in ("follows", "knows")}
    m = Model()
    node = m.Concept("N", identify_by={"id": String if text else Integer})
    node.follows = m.Relationship(f"{node} follows {node}")
    node.knows = m.Relationship(f"{node} knows {node}")
    m.con.executemany("INSERT INTO n (id) VALUES (?)", [(k if text else int(k),) for k in names])
    for label, pairs in edges.items():
        if not pairs:
            continue
        m.con.executemany(f"INSERT INTO rel_n_{label}_n VALUES (?, ?)",
                          [(a, b) if text else (int(a), int(b)) for a, b in sorted(pairs)])
    key = str if text else int
    return m, node, {label: {(key(a), key(b)) for a, b in pairs} for label, pairs in edges.items()}, \
        [key(k) for k in names], rng


def _shortest(edges, labels, start, at_least_one):
    """{target: length} of the shortest walks from `start` over edges with the given labels."""
    succ = {}
    for label in labels:
        for a, b in edges[label]:
            succ.setdefault(a, set()).add(b)
    dist = {} if at_least_one else {start: 0}
    queue = deque([(start, 0)])
    while queue:
        u, d = queue.popleft()
        for v in succ.get(u, ()):
            if v not in dist:
                dist[v] = d + 1
                queue.append((v, d + 1))
    return dist


def _rows_by_road(m, result):
    query = m.select(result.src, result.dst, result.length, result.nodes, result.labels)
    df = query.to_df()
    by_df = [(r.src, r.dst, int(r.length), tuple(r.nodes), tuple(r.labels)) for r in df.itertuples(index=False)]
    by_dict = [(r["src"], r["dst"], int(r["length"]), tuple(r["nodes"]), tuple(r["labels"])) for r in query.to_dict()]
    raw = m.con.__dict__.get("_con", m.con)
    by_sql = [(a, b, int(n), tuple(p), tuple(q)) for a, b, n, p, q in raw.execute(query.to_sql()).fetchall()]
    assert sorted(by_df) == sorted(by_dict) == sorted(by_sql)
    return by_df


def _check_paths(rows, edges):
    for src, dst, length, nodes, labels in rows:
        assert nodes[0] == src and nodes[-1] == dst and len(nodes) == length + 1 == len(labels) + 1
        assert all((a, b) in edges[label] for a, b, label in zip(nodes, nodes[1:], labels)), (nodes, labels)


CASES = [
    ("follows*", "REACHABLE", ("follows",), False),
    ("follows+", "ANY_SHORTEST", ("follows",), True),
    ("(follows|knows)+", "ANY", ("follows", "knows"), True),
]


@pytest.mark.parametrize("text, spread", [(False, 1), (True, 1), (False, 3)],
                         ids=["integer", "text", "integer-with-gaps"])
@pytest.mark.parametrize("seed", range(6))
def test_walks_on_random_graphs_match_breadth_first_search(seed, text, spread):
    m, node, edges, names, rng = _world(seed, text, spread)
    starts = rng.sample(names, rng.randrange(1, 4))
    for pattern, selector, labels, at_least_one in CASES:
        built = {"follows*": node.follows.star(), "follows+": node.follows.plus(),
                 "(follows|knows)+": rpq.plus(rpq.alt(node.follows, node.knows))}[pattern]
        rows = _rows_by_road(m, m.rpq(starts, built, selector=selector).paths())
        expected = {(s, t, n) for s in starts for t, n in _shortest(edges, labels, s, at_least_one).items()}
        assert {(a, b, n) for a, b, n, _, _ in rows} == expected, (pattern, starts)
        assert len(rows) == len(expected)
        _check_paths(rows, edges)
    # follows* then one knows: most states the search reaches do not end a path.
    rows = _rows_by_road(m, m.rpq(starts, rpq.seq(node.follows.star(), node.knows), selector="ANY_SHORTEST").paths())
    expected = set()
    for s in starts:
        for u, n in _shortest(edges, ("follows",), s, False).items():
            for a, b in edges["knows"]:
                if a == u:
                    expected.add((s, b, n + 1))
    shortest = {}
    for s, t, n in expected:
        shortest[s, t] = min(n, shortest.get((s, t), n))
    assert {(a, b, n) for a, b, n, _, _ in rows} == {(s, t, n) for (s, t), n in shortest.items()}
    _check_paths(rows, edges)
    assert all(labels[-1] == "knows" and set(labels[:-1]) <= {"follows"} for _, _, _, _, labels in rows)


@pytest.mark.parametrize("text", [False, True], ids=["integer", "text"])
def test_reachability_from_every_node_is_the_closure(text):
    m, node, edges, names, _ = _world(100 + text, text)
    rows = _rows_by_road(m, m.rpq(node, node.follows.star(), selector="REACHABLE").paths())
    expected = {(s, t, n) for s in names for t, n in _shortest(edges, ("follows",), s, False).items()}
    assert {(a, b, n) for a, b, n, _, _ in rows} == expected
    _check_paths([(a, b, n, p, ("follows",) * n) for a, b, n, p, _ in rows], edges)


@pytest.mark.parametrize("text", [False, True], ids=["integer", "text"])
def test_thousands_of_keys_match_breadth_first_search(text):
    """Enough distinct keys to grow the walk's key table several times; text keys longer than eight bytes that share
    their first eight, so that keys are told apart by their whole text."""
    count = 6000
    m = Model()
    node = m.Concept("N", identify_by={"id": String if text else Integer})
    node.follows = m.Relationship(f"{node} follows {node}")
    def key(number):
        if text:
            return f"'shared-prefix-' || CAST({number} AS VARCHAR)"
        return f"CAST({number} AS BIGINT) * 7919 - 20000"

    m.con.execute(f"INSERT INTO n (id) SELECT {key('i')} FROM range({count}) t(i)")
    m.con.execute(f"INSERT INTO rel_n_follows_n SELECT DISTINCT {key(f'hash(i * 3) % {count}')}, "
                  f"{key(f'hash(i * 5) % {count}')} FROM range({count * 2}) t(i)")
    raw = m.con.__dict__.get("_con", m.con)
    edges = {"follows": set(raw.execute("SELECT * FROM rel_n_follows_n").fetchall())}
    names = [r[0] for r in raw.execute("SELECT id FROM n ORDER BY id").fetchall()]
    starts = random.Random(5).sample(names, 3)
    for built, selector, at_least_one in ((node.follows.star(), "REACHABLE", False),
                                          (node.follows.plus(), "ANY_SHORTEST", True)):
        rows = _rows_by_road(m, m.rpq(starts, built, selector=selector).paths())
        expected = {(s, t, n) for s in starts for t, n in _shortest(edges, ("follows",), s, at_least_one).items()}
        assert {(a, b, n) for a, b, n, _, _ in rows} == expected
        assert len(rows) == len(expected)
        _check_paths(rows, edges)
