"""Regular path queries and path traversals end to end through lumo's walker, with networkx as the oracle."""
import datetime as dt
import itertools

import networkx as nx
import numpy as np
import pandas as pd
import pytest

from dovra_duckdb import Date, Float, Integer, JoinTable, Model
from dovra_duckdb import rpq

CYCLIC = [(1, 2), (2, 3), (3, 1), (3, 4), (4, 5), (2, 5), (5, 2), (5, 5)]
ACYCLIC = [(1, 2), (1, 3), (2, 4), (3, 4), (4, 5), (2, 5)]
SELECTORS = ["ANY", "ANY_SHORTEST", "ALL_SHORTEST", ("ANY_K", 3), ("SHORTEST_K", 3), ("SHORTEST_K_GROUPS", 2),
             "REACHABLE"]
RESTRICTORS = ["WALK", "TRAIL", "SIMPLE", "ACYCLIC"]


def _model(edges):
    m = Model()
    node = m.Concept("N", identify_by={"id": Integer})
    node.follows = m.Relationship(f"{node} follows {node}")
    node.knows = m.Relationship(f"{node} knows {node}")
    ids = sorted({x for e in edges for x in e} | {6})
    m.con.execute("INSERT INTO n (id) VALUES " + ", ".join(f"({i})" for i in ids))
    m.con.execute("INSERT INTO rel_n_follows_n VALUES " + ", ".join(f"({a}, {b})" for a, b in edges))
    return m, node


@pytest.fixture(scope="module", params=["cyclic", "acyclic"])
def graph(request):
    edges = CYCLIC if request.param == "cyclic" else ACYCLIC
    m, node = _model(edges)
    g = nx.DiGraph()
    g.add_nodes_from(range(1, 7))
    g.add_edges_from(edges)
    return m, node, g


def _rows(m, result):
    df = m.select(result.src, result.dst, result.length, result.nodes, result.group, result.rank).to_df()
    return [(int(r.src), int(r.dst), int(r.length), tuple(int(x) for x in r.nodes), int(r.group), int(r.rank))
            for r in df.itertuples(index=False)]


def _walk_counts(g, max_len):
    """counts[l][s, t]: the number of walks of exactly l edges from s to t (powers of the adjacency matrix)."""
    a = nx.to_numpy_array(g, nodelist=range(1, 7), dtype=np.int64)
    counts = [np.eye(6, dtype=np.int64)]
    for _ in range(max_len):
        counts.append(counts[-1] @ a)
    return counts


def _restricted_paths(g, source, restrictor):
    """Every non-empty path from `source` under TRAIL, SIMPLE or ACYCLIC, by depth-first search."""
    out = []

    def extend(path, used):
        if len(path) > 1:
            out.append(tuple(path))
        last = path[-1]
        if restrictor == "SIMPLE" and len(path) > 1 and last == source:
            return
        for nxt in g.successors(last):
            edge = (last, nxt)
            if restrictor == "TRAIL":
                if edge in used:
                    continue
            elif nxt in path and not (restrictor == "SIMPLE" and nxt == source):
                continue
            extend(path + [nxt], used | {edge})

    extend([source], frozenset())
    return out


def _oracle(g, source, selector, restrictor):
    """{target: sorted list of (length, nodes-or-None)} of the paths the selector keeps, for the pattern follows+."""
    name, k = selector if isinstance(selector, tuple) else (selector, 0)
    if restrictor == "WALK":
        counts = _walk_counts(g, 14)
        expected = {}
        for t in range(1, 7):
            lengths = [n for n in range(1, 15) for _ in range(int(counts[n][source - 1, t - 1]))]
            if not lengths:
                continue
            if name in ("ANY", "ANY_SHORTEST", "REACHABLE"):
                kept = lengths[:1]
            elif name == "ALL_SHORTEST":
                kept = [n for n in lengths if n == lengths[0]]
            elif name in ("ANY_K", "SHORTEST_K"):
                kept = lengths[:k]
            else:
                distinct = sorted(set(lengths))[:k]
                kept = [n for n in lengths if n in distinct]
            expected[t] = kept
        return expected
    by_target = {}
    for p in _restricted_paths(g, source, restrictor):
        by_target.setdefault(p[-1], []).append(len(p) - 1)
    expected = {}
    for t, lengths in by_target.items():
        lengths.sort()
        if name in ("ANY", "ANY_SHORTEST", "REACHABLE"):
            expected[t] = lengths[:1]
        elif name == "ALL_SHORTEST":
            expected[t] = [n for n in lengths if n == lengths[0]]
        elif name in ("ANY_K", "SHORTEST_K"):
            expected[t] = lengths[:k]
        else:
            distinct = sorted(set(lengths))[:k]
            expected[t] = [n for n in lengths if n in distinct]
    return expected


@pytest.mark.parametrize("restrictor", RESTRICTORS)
@pytest.mark.parametrize("selector", SELECTORS, ids=lambda s: s if isinstance(s, str) else s[0])
def test_selectors_and_restrictors_match_the_oracle(graph, selector, restrictor):
    m, node, g = graph
    result = m.rpq(1, node.follows.plus(), selector=selector, restrictor=restrictor).paths()
    rows = _rows(m, result)
    got = {}
    for src, dst, length, nodes, group, rank in rows:
        assert src == 1 and nodes[0] == 1 and nodes[-1] == dst and len(nodes) == length + 1
        assert all(g.has_edge(a, b) for a, b in zip(nodes, nodes[1:])), nodes
        got.setdefault(dst, []).append(length)
    assert {t: sorted(v) for t, v in got.items()} == _oracle(g, 1, selector, restrictor)
    # Paths are distinct within a pair, and ranks number them by length.
    by_pair = {}
    for src, dst, length, nodes, group, rank in rows:
        by_pair.setdefault(dst, []).append((rank, length, nodes))
    for paths in by_pair.values():
        assert len({p[2] for p in paths}) == len(paths)
        assert [p[0] for p in sorted(paths)] == list(range(1, len(paths) + 1))
        assert [p[1] for p in sorted(paths)] == sorted(p[1] for p in paths)


def test_all_shortest_paths_are_networkx_shortest_paths(graph):
    m, node, g = graph
    rows = _rows(m, m.rpq(1, node.follows.plus(), selector="ALL_SHORTEST").paths())
    for t in {r[1] for r in rows if r[1] != 1}:
        assert {r[3] for r in rows if r[1] == t} == {tuple(p) for p in nx.all_shortest_paths(g, 1, t)}


def test_reachable_from_a_whole_concept_matches_transitive_closure(graph):
    m, node, g = graph
    rows = _rows(m, m.rpq(node, node.follows.star(), selector="REACHABLE").paths())
    closure = {(s, t) for s in g for t in nx.descendants(g, s) | {s}}
    assert {(r[0], r[1]) for r in rows} == closure
    lengths = dict(nx.all_pairs_shortest_path_length(g))
    assert all(r[2] == lengths[r[0]][r[1]] for r in rows)


def test_shortest_k_groups_numbers_length_groups():
    m, node = _model(CYCLIC)
    rows = _rows(m, m.rpq(1, node.follows.plus(), selector=rpq.Selector.SHORTEST_GROUPS(2)).paths())
    for t in {r[1] for r in rows}:
        lengths = sorted({r[2] for r in rows if r[1] == t})
        assert {(r[2], r[4]) for r in rows if r[1] == t} == {(n, lengths.index(n) + 1) for n in lengths}


def test_sequences_alternations_and_labels():
    m, node = _model([(1, 2), (2, 3)])
    m.con.execute("INSERT INTO n (id) VALUES (4), (5)")  # (an edge leads between entities)
    m.con.execute("INSERT INTO rel_n_knows_n VALUES (2, 4), (3, 5), (4, 6)")
    pattern = rpq.seq(node.follows.plus(), rpq.alt(node.knows, rpq.label(node.knows, "k2") >> node.knows))
    result = m.rpq(1, pattern, selector="ALL_SHORTEST", restrictor="ACYCLIC").paths()
    df = m.select(result.dst, result.labels, result.edges["label"].alias("again")).to_df()
    got = sorted((int(r.dst), tuple(r.labels)) for r in df.itertuples(index=False))
    assert got == [(4, ("follows", "knows")), (5, ("follows", "follows", "knows")),
                   (6, ("follows", "k2", "knows"))]
    assert all(tuple(a) == tuple(b) for a, b in zip(df["labels"], df["again"]))


def test_start_forms_end_concept_and_zero_length_paths():
    m, node = _model([(1, 2), (2, 3), (3, 4)])
    target = node.ref()
    result = m.rpq([1, 3], node.follows.star(), end=target).paths()
    df = m.where(target.id >= 3).select(result.src, result.dst, result.length).to_df()
    assert sorted(map(tuple, df.astype(int).values.tolist())) == [(1, 3, 2), (1, 4, 3), (3, 3, 0), (3, 4, 1)]
    where_result = m.rpq(node, node.follows.opt(), start_where=node.id > 2).paths()
    df = m.select(where_result.src, where_result.dst).to_df()
    assert sorted(map(tuple, df.astype(int).values.tolist())) == [(3, 3), (3, 4), (4, 4), (6, 6)]


def test_two_results_in_one_query_walk_independently():
    m, node = _model([(1, 2), (2, 3)])
    a = m.rpq(1, node.follows.plus()).paths()
    b = m.rpq(2, node.follows.plus()).paths()
    df = m.where(a.dst == b.src).select(a.src, b.dst).to_df()
    assert sorted(map(tuple, df.astype(int).values.tolist())) == [(1, 3)]


@pytest.mark.parametrize("pattern, message", [
    (lambda n: rpq.repeat(n.follows, 3, 2), "invalid repetition {3,2}"),
    (lambda n: rpq.repeat(n.follows, -1, 2), "invalid repetition {-1,2}"),
    (lambda n: rpq.seq(), "empty path pattern"),
], ids=["inverted", "negative", "empty"])
def test_bad_patterns_are_refused(pattern, message):
    m, node = _model([(1, 2)])
    result = m.rpq(1, pattern(node)).paths()
    with pytest.raises(Exception, match="lumo: " + message.replace("{", r"\{").replace("}", r"\}")):
        m.select(result.dst).to_df()


def test_caps_on_path_count_and_length_raise_their_own_errors():
    m, node = _model([(a, b) for a, b in itertools.permutations(range(1, 7), 2)])
    result = m.rpq(1, node.follows.plus(), selector="ALL_SHORTEST", restrictor="TRAIL").paths()
    m.con.execute("SET lumo_max_paths = 50")
    with pytest.raises(Exception, match="exceeded 50 paths.*lumo_max_paths"):
        m.select(result.dst).to_df()
    m.con.execute("RESET lumo_max_paths")
    chain, chain_node = _model([(i, i + 1) for i in range(1, 6)])
    chain.con.execute("SET lumo_max_path_length = 3")
    long = chain.rpq(1, chain_node.follows.star(), selector="REACHABLE").paths()
    with pytest.raises(Exception, match="longer than 3 edges.*lumo_max_path_length"):
        chain.select(long.dst).to_df()


@pytest.mark.parametrize("selector, lengths", [
    (("ANY_K", 3), None), (("SHORTEST_K", 3), [1, 2, 2]), ("ANY", None), ("ANY_SHORTEST", [1]), ("REACHABLE", [1])])
def test_selectors_that_keep_few_trails_stop_before_the_path_cap(selector, lengths):
    # From one node of a complete graph with loops there are far more trails than lumo_max_paths allows; a selector
    # that keeps a few per end must not list them all first.
    m, node = _model([(a, b) for a in range(1, 7) for b in range(1, 7)])
    result = m.rpq(1, node.follows.plus(), selector=selector, restrictor="TRAIL").paths()
    m.con.execute("SET lumo_max_paths = 10000")
    by_end = {}
    for src, dst, length, nodes, _, _ in _rows(m, result):
        assert src == 1 and nodes[0] == 1 and nodes[-1] == dst and len(nodes) == length + 1
        steps = list(zip(nodes, nodes[1:]))
        assert len(set(steps)) == len(steps), f"{nodes} repeats an edge"
        by_end.setdefault(dst, []).append(length)
    kept = 3 if isinstance(selector, tuple) else 1
    assert sorted(by_end) == list(range(1, 7))
    for got in by_end.values():
        assert len(got) == kept
        assert lengths is None or sorted(got) == lengths


def test_k_must_be_positive():
    m, node = _model([(1, 2)])
    result = m.rpq(1, node.follows.plus(), selector=("SHORTEST_K", 0)).paths()
    with pytest.raises(Exception, match="needs a positive k"):
        m.select(result.dst).to_df()


# --- path traversals -------------------------------------------------------------------------------------------

def test_path_traversal_enumerates_acyclic_paths_between_bound_ends(graph):
    m, node, g = graph
    u, b = node.ref(), node.ref()
    p = m.path(u, node.follows.repeat(1, 4), b).all_paths()
    df = m.where(u.id == 1).select(b.id.alias("end"), p.path_id, p.nodes["index"].alias("step"),
                                  p.nodes(0).alias("node"), p.length).to_df()
    paths = {}
    for r in df.itertuples(index=False):
        paths.setdefault((int(r.end), int(r.path_id)), {})[int(r.step)] = int(r.node)
    got = sorted(tuple(steps[i] for i in range(len(steps))) for steps in paths.values())
    expected = sorted(tuple(p) for t in g if t != 1 for p in nx.all_simple_paths(g, 1, t, cutoff=4))
    assert got == expected


@pytest.mark.parametrize("start, lo, hi", [(1, 1, 3), (1, 0, 2), (2, 2, 4), (6, 1, 2), (3, 1, 1)])
def test_path_traversal_from_a_pinned_start_reads_the_edges_it_reaches(graph, start, lo, hi):
    m, node, g = graph
    u, b = node.ref(), node.ref()
    p = m.path(u, node.follows.repeat(lo, hi), b).all_paths()
    query = m.where(u.id == start).select(b.id.alias("end"), p.path_id, p.nodes["index"].alias("step"),
                                          p.nodes(0).alias("node"))
    paths = {}
    for end, path_id, step, at in _answer(m, query):
        paths.setdefault((end, path_id), {})[step] = at
    got = sorted(tuple(steps[i] for i in range(len(steps))) for steps in paths.values())
    expected = sorted([(start,)] if lo == 0 else []) + sorted(
        tuple(q) for t in g if t != start for q in nx.all_simple_paths(g, start, t, cutoff=hi) if len(q) - 1 >= lo)
    assert got == sorted(expected)
    # The walk reads the edges leaving the nodes within hi - 1 steps of the start, not every edge.
    assert "lumo_walk_reached_" in query.to_sql()


def test_node_binding_and_repeat_of_exactly_n_hops():
    m, node = _model([(1, 2), (2, 3), (3, 4), (1, 3)])
    u, b = node.ref(), node.ref()
    p = m.path(u, node.follows.repeat(2), b).all_paths()
    on_path = node(p.nodes)
    df = m.where(u.id == 1).select(b.id.alias("end"), p.path_id, on_path.id.alias("via")).to_df()
    walks = {}
    for r in df.itertuples(index=False):
        walks.setdefault(int(r.path_id), []).append(int(r.via))
    assert sorted(sorted(v) for v in walks.values()) == [[1, 2, 3], [1, 3, 4]]
    with pytest.raises(NotImplementedError):
        m.path(u, node.follows.repeat(1, 2), b).where(u.id == 1)


def test_quotes_in_labels_and_start_values_stay_data():
    m = Model()
    node = m.Concept("N")
    node.follows = m.Relationship(f"{node} follows {node}")
    m.con.execute("INSERT INTO n (id) VALUES ('a''b'), ('c\"d')")
    m.con.execute("INSERT INTO rel_n_follows_n VALUES ('a''b', 'c\"d')")
    result = m.rpq("a'b", rpq.plus(rpq.label(node.follows, "it's \"x\"")), selector="ALL_SHORTEST").paths()
    df = m.select(result.dst, result.labels).to_df()
    assert [(r.dst, tuple(r.labels)) for r in df.itertuples(index=False)] == [('c"d', ("it's \"x\"",))]


# --- walks that only an aggregate or an exists test reads -----------------------------------------------------------

def _none_last(row):
    return tuple((v is None, v or 0) for v in row)


def _answer(m, query):
    """The rows of every road (to_df, to_dict, the SQL of to_sql run as it stands), which must agree."""
    def norm(v):
        return None if v is None or v is pd.NA or (isinstance(v, float) and np.isnan(v)) else int(v)
    def rows(found):
        return sorted((tuple(norm(v) for v in row) for row in found), key=_none_last)
    by_df = rows(query.to_df().itertuples(index=False))
    by_dict = rows(row.values() for row in query.to_dict())
    raw = m.con.__dict__.get("_con", m.con)
    by_sql = rows(raw.execute(query.to_sql()).fetchall())
    assert by_df == by_dict == by_sql
    return by_df


def _simple_paths(g, hops):
    """{(u, b): [paths]}: the paths of 1 to `hops` edges repeating no node, as a path traversal walks them."""
    return {(u, b): [p for p in nx.all_simple_paths(g, u, b, cutoff=hops)] for u in g for b in g if u != b}


def _aggregated_walk_cases():
    from dovra_duckdb.std import aggregates as agg

    def per_both_ends(m, node, g):
        u, b = node.ref(), node.ref()
        p = m.path(u, node.follows.repeat(1, 3), b).all_paths()
        query = m.select(u.id.alias("u"), b.id.alias("b"), agg.max(p.length).per(u, b).alias("n"))
        paths = _simple_paths(g, 3)
        expected = [(s, t, max(len(q) - 1 for q in paths[s, t]) if paths.get((s, t)) else None)
                    for s in g for t in g]
        return query, expected

    def per_start_other_end_unread(m, node, g):
        u, b = node.ref(), node.ref()
        p = m.path(u, node.follows.repeat(1, 3), b).all_paths()
        # A traversal yields a row per node of each walk: the count is the walks' nodes.
        query = m.where(u.id <= 3).select(u.id.alias("u"), agg.count(p.path_id).per(u).alias("n"))
        paths = _simple_paths(g, 3)
        expected = [(s, sum(len(q) for t in g for q in paths.get((s, t), []))) for s in g if s <= 3]
        return query, expected

    def exists_between_ends(m, node, g):
        u, b = node.ref(), node.ref()
        p = m.path(u, node.follows.repeat(1, 2), b).all_paths()
        query = m.where(agg.exists(p.path_id)).select(u.id.alias("u"), b.id.alias("b"))
        paths = _simple_paths(g, 2)
        return query, [(s, t) for s in g for t in g if paths.get((s, t))]

    def not_exists_between_ends(m, node, g):
        u, b = node.ref(), node.ref()
        p = m.path(u, node.follows.repeat(1, 2), b).all_paths()
        query = m.where(agg.not_exists(p.path_id)).select(u.id.alias("u"), b.id.alias("b"))
        paths = _simple_paths(g, 2)
        return query, [(s, t) for s in g for t in g if not paths.get((s, t))]

    def exists_from_a_pinned_start(m, node, g):
        u, b = node.ref(), node.ref()
        p = m.path(u, node.follows.repeat(1, 3), b).all_paths()
        query = m.where(u.id == 2, agg.exists(p.path_id)).select(b.id.alias("b"))
        paths = _simple_paths(g, 3)
        return query, [(t,) for t in g if paths.get((2, t))]

    def exists_through_a_node(m, node, g):
        u, b = node.ref(), node.ref()
        p = m.path(u, node.follows.repeat(1, 3), b).all_paths()
        on_path = node(p.nodes)
        query = m.where(agg.exists(p.path_id).where(on_path.id == 4)).select(u.id.alias("u"), b.id.alias("b"))
        paths = _simple_paths(g, 3)
        return query, [(s, t) for (s, t), ps in paths.items() if any(4 in q for q in ps)]

    def rpq_end_per_target(m, node, g):
        target = node.ref()
        r = m.rpq(1, node.follows.plus(), end=target).paths()
        query = m.select(target.id.alias("t"), agg.max(r.length).per(target).alias("n"))
        lengths = {t: n for t, n in nx.single_source_shortest_path_length(g, 1).items() if n > 0}
        if any(g.has_edge(x, 1) for x in g):
            lengths[1] = 1 + min(nx.shortest_path_length(g, 1, x) for x in g if g.has_edge(x, 1)
                                 and nx.has_path(g, 1, x))
        return query, [(t, lengths.get(t)) for t in g]

    return [per_both_ends, per_start_other_end_unread, exists_between_ends, not_exists_between_ends,
            exists_from_a_pinned_start, exists_through_a_node, rpq_end_per_target]


@pytest.mark.parametrize("case", _aggregated_walk_cases(), ids=lambda c: c.__name__)
def test_a_walk_only_an_aggregate_or_exists_reads_joins_its_ends(graph, case):
    m, node, g = graph
    query, expected = case(m, node, g)
    assert _answer(m, query) == sorted(expected, key=_none_last)


@pytest.mark.parametrize("selector, restrictor", [("ALL_SHORTEST", "WALK"), (("ANY_K", 3), "WALK"),
                                                  (("SHORTEST_K", 3), "TRAIL"), ("ALL_SHORTEST", "ACYCLIC")],
                         ids=["all-shortest", "any-k", "shortest-k-trail", "acyclic"])
def test_one_label_over_members_with_and_without_a_value_is_one_edge(selector, restrictor):
    """An edge of a member that carries a value and one of a member that carries none, between the same nodes and
    under one label, are one edge of the walk: a path is its nodes and labels, as when neither carries a value."""
    m = Model()
    node = m.Concept("N", identify_by={"id": Integer})
    node.follows = m.Relationship(f"{node} follows {node}")
    node.rates = m.Relationship(f"{node} rates {node:dst} with {Float:score}")
    m.con.execute("INSERT INTO n (id) VALUES (1), (2), (3)")
    m.con.execute("INSERT INTO rel_n_follows_n VALUES (1, 2), (2, 3)")
    m.con.execute("INSERT INTO rel_n_rates_n (source_id, target_id, score) VALUES (1, 2, 0.5), (2, 3, 2.0)")
    either = rpq.plus(rpq.alt(rpq.label(node.follows, "x"), rpq.label(node.rates, "x")))
    r = m.rpq([1], either, selector=selector, restrictor=restrictor).paths()
    rows = m.select(r.dst, r.nodes, r.labels).to_df()
    assert sorted((d, tuple(n), tuple(lab)) for d, n, lab in rows.itertuples(index=False)) == \
        [(2, (1, 2), ("x",)), (3, (1, 2, 3), ("x", "x"))]


# --- bridge ends of another type than the node keys ------------------------------------------------------------------

@pytest.mark.parametrize("key, end, nodes, rows", [
    (Integer, "VARCHAR", ["7", "8", "9", "10"], [("007", "8"), ("9", "10"), ("+9", " 8"), ("08", "9")]),
    (Date, "VARCHAR", ["'2024-01-05'", "'2024-01-06'", "'2024-01-07'"],
     [("2024-1-5", "2024-01-06"), ("2024-01-06 ", "2024-1-7")]),
], ids=["int-text", "date-text"])
def test_walks_meet_bridge_ends_of_another_type_as_the_join_does(key, end, nodes, rows):
    """A bridge end meets the node keys in the type the tables' join compares them in: the text '007' is the key 7."""
    m = Model()
    node = m.Concept("N", identify_by={"id": key})
    m.con.execute(f"CREATE TABLE e (s {end}, d {end})")
    m.con.execute("INSERT INTO e VALUES " + ", ".join(f"('{s}', '{d}')" for s, d in rows))
    node.f = m.Relationship(f"{node} f {node}", mapped_to=JoinTable("e", "s", "d", False, False))
    m.con.execute("INSERT INTO n VALUES " + ", ".join(f"({k})" for k in nodes))
    a, b = node.ref(), node.ref()
    g = nx.DiGraph(_answer_keys(m, m.where(node.f(a, b)).select(a.id, b.id)))
    assert g.number_of_edges() == len(rows)
    r = m.rpq(node, node.f.plus(), end=node.ref(), selector="ALL_SHORTEST").paths()
    assert _answer_keys(m, m.select(r.src, r.dst)) == sorted(nx.transitive_closure(g, reflexive=False).edges())
    u, v = node.ref(), node.ref()
    p = m.path(u, node.f.repeat(1, 2), v).all_paths()
    assert sorted(set(_answer_keys(m, m.select(u.id, v.id, p.path_id)))) == sorted(
        (s, t) for s in g for t in g if s != t and any(nx.all_simple_paths(g, s, t, cutoff=2)))
    # An end the cast refuses fails the walk as it fails the join.
    m.con.execute("INSERT INTO e VALUES ('x', 'x')")
    for query in (m.where(node.f(a, b)).select(a.id, b.id), m.select(r.src, r.dst)):
        with pytest.raises(Exception, match="Conversion Error"):
            query.to_df()


def _answer_keys(m, query):
    """The rows of every road, keys as text (a date key answers as its ISO text), which must agree."""
    def rows(found):
        return sorted(tuple(str(v)[:10] for v in tuple(row)[:2]) for row in found)
    by_df = rows(query.to_df().itertuples(index=False))
    by_dict = rows(row.values() for row in query.to_dict())
    raw = m.con.__dict__.get("_con", m.con)
    by_sql = rows(raw.execute(query.to_sql()).fetchall())
    assert by_df == by_dict == by_sql
    return by_df


@pytest.mark.parametrize("key, end, rows, paths", [
    (Date, "DATE", [("2024-01-05", "2024-01-06"), ("2024-01-06", "2024-01-07")],
     [(dt.date(2024, 1, 5), dt.date(2024, 1, 6)), (dt.date(2024, 1, 5), dt.date(2024, 1, 7)),
      (dt.date(2024, 1, 6), dt.date(2024, 1, 7))]),
    # 7.5 equals no integer key: its edges join no node, and the walk takes neither of them.
    (Integer, "DOUBLE", [("7", "8"), ("8", "7.5"), ("7.5", "9"), ("8.0", "9")], [(7, 8), (7, 9), (8, 9)]),
], ids=["date-date", "int-double"])
def test_walks_answer_keys_in_the_node_keys_type(key, end, rows, paths):
    """A walk's ends and nodes answer in the node keys' own type on every road, whatever type the bridge ends have."""
    m = Model()
    node = m.Concept("N", identify_by={"id": key})
    m.con.execute(f"CREATE TABLE e (s {end}, d {end})")
    m.con.execute("INSERT INTO e VALUES " + ", ".join(f"('{s}', '{d}')" for s, d in rows))
    node.f = m.Relationship(f"{node} f {node}", mapped_to=JoinTable("e", "s", "d", False, False))
    m.con.execute("INSERT INTO n SELECT DISTINCT * FROM (SELECT s FROM e UNION SELECT d FROM e) "
                  "WHERE TRY_CAST(s AS DOUBLE) IS NULL OR s::DOUBLE = round(s::DOUBLE)")
    r = m.rpq(node, node.f.plus(), end=node.ref(), selector="ALL_SHORTEST").paths()
    query = m.select(r.src, r.dst, r.nodes)
    raw = m.con.__dict__.get("_con", m.con)
    by_sql = raw.execute(query.to_sql()).fetchall()
    assert sorted((s, d) for s, d, _ in by_sql) == paths
    assert all(type(v) is type(paths[0][0]) for s, d, nodes in by_sql for v in (s, d, *nodes))
    assert sorted((s, d) for s, d in query.to_df()[["src", "dst"]].itertuples(index=False)) == \
        [tuple(pd.Timestamp(v) if key is Date else v for v in p) for p in paths]
    assert sorted((row["src"], row["dst"]) for row in query.to_dict()) == \
        sorted(tuple(pd.Timestamp(v) if key is Date else v for v in p) for p in paths)


# --- stored ends that name no entity ---------------------------------------------------------------------------------

@pytest.mark.parametrize("storage", ["bridge", "key column", "qualified bridge"])
def test_an_edge_to_a_key_no_entity_holds_leads_nowhere(storage):
    """An edge leads between entities: a stored end that names none (99, 77; a bridge row or a key column its entity
    left behind) is no node, so a walk neither passes through it nor ends there, as the tables' join finds no entity
    there."""
    m = Model()
    node = m.Concept("N", identify_by={"id": Integer})
    edges = [(1, 99), (99, 2), (2, 3), (3, 77), (3, 5)]
    if storage == "key column":
        node.f = m.Property(f"{node} f {node:f}")
        m.con.execute("INSERT INTO n (id, f_id) VALUES (1, 99), (2, 3), (3, 77), (4, 5)")
        m.con.execute("INSERT INTO n (id) VALUES (5)")
        edges = [(1, 99), (2, 3), (3, 77), (4, 5)]
    else:
        sub = m.Concept("S", extends=[node], identify_by={"id": Integer}) if storage == "qualified bridge" else None
        node.f = m.Relationship(f"{node} f {node}")
        m.con.execute("INSERT INTO n (id) VALUES (1), (2), (3), (5)")
        if sub is not None:
            m.con.execute("INSERT INTO s (id) VALUES (5)")
        stored = [(f"N:{a}", f"N:{b}") for a, b in edges] if sub is not None else edges
        m.con.executemany("INSERT INTO rel_n_f_n VALUES (?, ?)", stored)
    g = nx.DiGraph((str(s), str(t)) for s, t in edges if 99 not in (s, t) and 77 not in (s, t))
    a, b = node.ref(), node.ref()
    assert _answer_keys(m, m.where(node.f(a, b)).select(a.id, b.id)) == sorted(g.edges())
    closure = sorted(nx.transitive_closure(g, reflexive=False).edges())
    for end in (None, node.ref()):
        r = m.rpq(node, rpq.plus(node.f.label()), end=end, selector="ALL_SHORTEST").paths()
        assert _answer_keys(m, m.select(r.src, r.dst)) == closure
        r = m.rpq([1, 2, 3, 4, 99], rpq.plus(node.f.label()), end=end, selector="ANY_SHORTEST").paths()
        assert _answer_keys(m, m.select(r.src, r.dst)) == closure
    u, v = node.ref(), node.ref()
    p = m.path(u, node.f.repeat(1, 3), v).all_paths()
    assert sorted(set(_answer_keys(m, m.select(u.id, v.id, p.path_id)))) == closure
    pinned = m.where(u.id == 1).select(u.id, v.id, p.path_id, p.nodes(0).alias("node"))
    assert _answer_keys(m, pinned) == []
