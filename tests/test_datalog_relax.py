"""Min/max value relations whose recursive rule reads the relation once, as one operand of +, *, least or greatest,
run their later rounds in lumo's own relaxation (lumo_datalog_relax); the same rules reading it inside an operand
keep to the recursive CTE. Over random graphs (integer and text keys, NULL weights, ties, self-loops,
edges to keys that are no node, seeds that change) and random writes (appends, deletes, updates,
commits and rollbacks), both roads give exactly what a plain-Python fixpoint gives."""
import random

import pytest

import dovra_duckdb as dd
from dovra_duckdb import Float, Integer, Model

from datalog_support import STRANGER, add_nodes, node_model
from lumo_support import connect_with_lumo, logged_statements


def below(x, y):
    return x < y


def above(x, y):
    return x > y


SHAPES = {
    # name: (aggregate, the rule's value from a's value and w, the oracle's better, its combine (None: no candidate),
    #        the weights drawn)
    "shortest": (dd.min, lambda v, w: v + w, below, lambda d, w: None if w is None else d + w,
                 [0.0, 1.0, 2.5, 3.0, 7.0, None]),
    "widest": (dd.max, lambda v, w: dd.least(v, w), above, lambda d, w: d if w is None else min(d, w),
               [1.0, 2.0, 4.5, 8.0, 20.0, None]),
    "viterbi": (dd.max, lambda v, w: v * w, above, lambda d, w: None if w is None else d * w,
                [0.1, 0.25, 0.5, 0.9, 1.0, None]),
}


def fixpoint(edges, nodes, seeds, better, combine):
    """Bellman-Ford over nodes only, from every seed's value."""
    best = dict(seeds)
    for _ in range(len(edges) + 2):
        changed = False
        for a, b, w in edges:
            if a in best and a in nodes and b in nodes:
                value = combine(best[a], w)
                if value is not None and (b not in best or better(value, best[b])):
                    best[b] = value
                    changed = True
        if not changed:
            return best
    raise AssertionError("the oracle did not converge")


def model(key_kind, shape):
    m, Node = node_model(key_kind)
    Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Float:w}")
    Node.base = m.Property(f"{Node} starts at {Float:base}")
    Node.dist = m.Property(f"{Node} has {Float:dist}")
    Node.twin = m.Property(f"{Node} has twin {Float:twin}")
    aggregate, value = SHAPES[shape][:2]
    a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
    m.where(a.base > -1000.0).define(a.dist(a.base))
    m.where(Node.edge(a, b, w)).define(b.dist(aggregate(value(a.dist, w))))
    # The same rules with the relation read inside an operand (a.twin + 0.0 is a.twin, no value here being -0.0):
    # they keep to the recursive CTE.
    m.where(a.base > -1000.0).define(a.twin(a.base))
    m.where(Node.edge(a, b, w)).define(b.twin(aggregate(value(a.twin + 0.0, w))))
    return m, add_nodes(m, key_kind, 8)


def relax_statements(raw):
    return logged_statements(raw, "lumo_datalog_relax(")


@pytest.mark.parametrize("shape", sorted(SHAPES))
@pytest.mark.parametrize("key_kind", ["integer", "text"])
def test_both_roads_agree_with_a_plain_fixpoint_through_random_writes(key_kind, shape):
    m, keys = model(key_kind, shape)
    raw = m.con.__dict__["_con"]
    raw.execute("CALL enable_logging('QueryLog')")
    _, _, better, combine, weights = SHAPES[shape]
    rnd = random.Random(f"relax/{key_kind}/{shape}")
    ends = keys + [STRANGER[key_kind]]

    def some_edges(count):
        # A pair of one key is a self-loop; the bridge holds a pair once.
        have = {tuple(r) for r in raw.execute("SELECT source_id, target_id FROM rel_node_edge_node").fetchall()}
        pairs = {(rnd.choice(ends), rnd.choice(ends)) for _ in range(count)} - have
        return [[a, b, rnd.choice(weights)] for a, b in pairs]

    def insert(edges):
        if edges:
            m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, ?)", edges)

    def want():
        edges = raw.execute("SELECT source_id, target_id, w FROM rel_node_edge_node").fetchall()
        seeds = dict(raw.execute("SELECT id, base FROM node WHERE base > -1000.0").fetchall())
        return fixpoint(edges, set(keys), seeds, better, combine)

    def check(expected):
        for column in ("dist", "twin"):
            got = dict(raw.execute(f"SELECT id, {column} FROM node WHERE {column} IS NOT NULL").fetchall())
            assert got == expected, column

    def write():
        action = rnd.choice(["append", "append", "delete", "update", "seeds"])
        if action == "append":  # from the change
            insert(some_edges(rnd.randint(1, 3)))
        elif action == "delete":
            m.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = ?", [rnd.choice(keys)])
        elif action == "update":
            m.con.execute("UPDATE rel_node_edge_node SET w = ? WHERE target_id = ?", [rnd.choice(weights), rnd.choice(keys)])
        else:
            m.con.execute("UPDATE node SET base = NULL")
            for k in rnd.sample(keys, rnd.randint(0, 2)):
                m.con.execute("UPDATE node SET base = ? WHERE id = ?", [rnd.choice([0.0, 1.0, 5.0, 10.0]), k])

    for step in range(14):
        if step % 7 == 0:  # a new graph and seeds: a full evaluation
            m.con.execute("DELETE FROM rel_node_edge_node")
            insert(some_edges(rnd.randint(4, 20)))
            m.con.execute("UPDATE node SET base = NULL")
            m.con.execute("UPDATE node SET base = ? WHERE id = ?", [rnd.choice([0.0, 10.0]), keys[0]])
        else:
            write()
        if step % 3 == 1:
            m.flush_and_evaluate()
            before = raw.execute("SELECT id, dist, twin FROM node ORDER BY id").fetchall()
            m.con.execute("BEGIN")
            write()
            m.flush_and_evaluate()  # on the caller's connection, inside its transaction
            check(want())
            if step % 2:
                m.con.execute("ROLLBACK")
                assert raw.execute("SELECT id, dist, twin FROM node ORDER BY id").fetchall() == before
            else:
                m.con.execute("COMMIT")
        m.flush_and_evaluate()
        check(want())
    # The evaluations inside the transactions ran their statements here: the relaxation served dist.
    assert relax_statements(raw) > 0


@pytest.mark.parametrize("in_transaction", [False, True])
def test_the_iteration_cap_stops_the_relaxation_as_it_stops_the_cte(in_transaction):
    # A chain of 10 nodes needs 11 rounds; the cap refuses at 10 on both roads, leaving the data as it was, and an
    # integer value column keeps to the CTE (its candidates are rounded as stored).
    for value_type in (Float, Integer):
        m = Model()
        Node = m.Concept("Node", identify_by={"id": Integer})
        Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Float:w}")
        Node.dist = m.Property(f"{Node} has {value_type:dist}")
        raw = m.con.__dict__["_con"]
        raw.execute("CALL enable_logging('QueryLog')")
        m.con.executemany("INSERT INTO node (id, dist) VALUES (?, 42)", [[k] for k in range(10)])
        m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, 1.0)", [[i, i + 1] for i in range(9)])
        raw.execute("SET lumo_datalog_max_iterations = 10")
        a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
        m.where(a.id == 0).define(a.dist(0.0))
        m.where(Node.edge(a, b, w)).define(b.dist(dd.min(a.dist + w)))
        if in_transaction:
            m.con.execute("BEGIN")
        with pytest.raises(Exception, match="did not converge within 10 iterations"):
            m.flush_and_evaluate()
        if in_transaction:
            raw.execute("ROLLBACK")
            assert (relax_statements(raw) > 0) == (value_type is Float)
        assert raw.execute("SELECT DISTINCT dist FROM node").fetchall() == [(42,)]
        raw.execute("SET lumo_datalog_max_iterations = 11")
        if in_transaction:
            raw.execute("BEGIN")
        m.flush_and_evaluate()
        assert dict(raw.execute("SELECT id, dist FROM node").fetchall()) == {i: i for i in range(10)}
        if in_transaction:
            raw.execute("COMMIT")


def test_the_relaxation_function_refuses_bad_input_clearly():
    con = connect_with_lumo()
    con.execute("CREATE TABLE fed (t INTEGER, a BIGINT, b BIGINT, x DOUBLE)")
    con.execute("INSERT INTO fed VALUES (0, 1, NULL, 0.0), (2, 1, 2, 1.5), (2, 2, 3, NULL), (2, NULL, 3, 1.0), "
                "(NULL, 1, 1, 1.0), (1, 3, NULL, NULL), (2, 3, 1, 'nan')")
    call = "SELECT lumo_datalog_relax({}, t, a, b, x) FROM fed"
    for args, message in [
        ("'median', '+', 10", "the extremum must be 'min' or 'max'"),
        ("'min', '-', 10", "unknown combine '-'"),
        ("'min', '+;', 10", "unknown combine ''"),
        ("'min', '+', 0", "the round cap must be at least 1"),
        ("'min', '+', NULL", "the round cap must not be NULL"),
        ("x::VARCHAR, '+', 10", "the extremum must be a constant"),
        ("'min', '+', a", "the round cap must be a constant"),
    ]:
        with pytest.raises(Exception, match="lumo: .*" + message.replace("(", r"\(")):
            con.execute(call.format(args)).fetchall()
    # A node's key (tag -1) counts only for a graph an evaluation keeps.
    for tags, tag in [("t + 1", 3), ("CASE WHEN t = 0 THEN -1 ELSE t END", -1)]:
        with pytest.raises(Exception, match=f"lumo: lumo_datalog_relax: tag {tag} is outside 0..2"):
            con.execute(f"SELECT lumo_datalog_relax('min', '+', 10, {tags}, a, b, x) FROM fed").fetchall()
    # NULLs: no row without a tag or a source, no value held without a value; an edge without an operand gives no
    # candidate to + (it passes v on through least); NaN sorts above every number.
    got = con.execute(call.format("'min', '+', 10")).fetchone()[0]
    assert sorted((r["k"], r["v"], r["r"]) for r in got) == [(1, 0.0, 1), (2, 1.5, 2)]
    got = con.execute(call.format("'max', 'least(v,w)', 10")).fetchone()[0]
    assert sorted((r["k"], r["v"], r["r"]) for r in got) == [(1, 0.0, 1), (2, 0.0, 2), (3, 0.0, 3)]
    got = con.execute("SELECT lumo_datalog_relax('max', '+', 10, t, a, b, x) FROM fed WHERE a <> 2").fetchone()[0]
    assert sorted((r["k"], r["v"], r["r"]) for r in got) == [(1, 0.0, 1), (2, 1.5, 2)]
    nan = "SELECT lumo_datalog_relax('{}', '+', 5, t, a, b, x) FROM (VALUES (0, 1, NULL, 0.0::DOUBLE), (2, 1, 2, 'nan'), (2, 1, 2, 5.0)) AS f(t, a, b, x)"
    assert [r["v"] for r in con.execute(nan.format("min")).fetchone()[0] if r["k"] == 2] == [5.0]
    assert [str(r["v"]) for r in con.execute(nan.format("max")).fetchone()[0] if r["k"] == 2] == ["nan"]
    # Integer keys far apart (numbered through a table) and close together (numbered by value), negative ones too.
    for lo, hi in [(-2**63, 2**63 - 1), (-3, -1)]:
        got = con.execute("SELECT lumo_datalog_relax('min', '+', 5, t, a, b, x) FROM (VALUES (0, ?, NULL, 0.0::DOUBLE), "
                          "(2, ?, ?, 1.0), (2, ?, 7, 2.0)) AS f(t, a, b, x)", [lo, lo, hi, hi]).fetchone()[0]
        assert sorted((r["k"], r["v"], r["r"]) for r in got) == sorted([(lo, 0.0, 1), (hi, 1.0, 2), (7, 3.0, 3)])
    # Text keys, and an empty input.
    got = con.execute("SELECT lumo_datalog_relax('min', '*', 5, t, a::VARCHAR, b::VARCHAR, x) FROM fed").fetchone()[0]
    assert sorted((r["k"], r["v"], r["r"]) for r in got) == [("1", 0.0, 1), ("2", 0.0, 2)]
    assert con.execute("SELECT lumo_datalog_relax('min', '+', 5, t, a, b, x) FROM fed WHERE false").fetchone()[0] == []
    # Values held (tag 1) start nothing themselves, but the edges read are relaxed from them in the first round, and
    # a first-round value counts only where it beats the value held: 2's 4.0 does not beat its 3.0; 3 takes 4.0 from
    # 2 and 4 takes 5.0 from 1, then 4 -> 3 gives nothing better.
    held = ("SELECT lumo_datalog_relax('min', '+', 5, t, a, b, x) FROM (VALUES (1, 1, NULL, 0.0::DOUBLE), "
            "(1, 2, NULL, 3.0), (0, 2, NULL, 4.0), (2, 1, 2, 5.0), (2, 2, 3, 1.0), (2, 1, 4, 5.0), (2, 4, 3, 0.5)) "
            "AS f(t, a, b, x)")
    assert sorted((r["k"], r["v"], r["r"]) for r in con.execute(held).fetchone()[0]) == [(3, 4.0, 1), (4, 5.0, 1)]


def test_text_keys_under_a_collation_keep_to_the_cte():
    # Under NOCASE, SQL's joins match 'A' with 'a'; the relaxation compares bytes, so it steps aside.
    m, keys = model("text", "shortest")
    raw = m.con.__dict__["_con"]
    m.con.executemany("INSERT INTO node (id) VALUES (?)", [["A"], ["B"]])
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, ?)", [["n0", "a", 1.0], ["A", "b", 2.0]])
    m.con.execute("UPDATE node SET base = 0.0 WHERE id = 'n0'")
    m.flush_and_evaluate()
    plain = dict(raw.execute("SELECT id, dist FROM node WHERE dist IS NOT NULL").fetchall())
    assert plain == {"n0": 0.0}  # 'a' is no node
    raw.execute("CALL enable_logging('QueryLog')")
    raw.execute("SET default_collation = 'nocase'")
    m.con.execute("BEGIN")
    m.con.execute("UPDATE node SET base = NULL")
    m.con.execute("UPDATE node SET base = 0.0 WHERE id = 'n0'")
    m.flush_and_evaluate()  # inside the transaction: the statements run on this connection, under its collation
    both = raw.execute("SELECT id, dist, twin FROM node WHERE dist IS NOT NULL OR twin IS NOT NULL ORDER BY id").fetchall()
    assert both == [("A", 1.0, 1.0), ("B", 3.0, 3.0), ("n0", 0.0, 0.0)]
    assert relax_statements(raw) == 0
    m.con.execute("ROLLBACK")


@pytest.mark.parametrize("key_kind", ["integer", "text"])
def test_two_recursive_rules_over_two_edge_relations(key_kind):
    # dist follows links (a.dist + w) and roads (w2 + a.dist, the read on the right); twin reads itself inside an
    # operand and keeps to the CTE.
    m, Node = node_model(key_kind)
    Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Float:w}")
    Node.road = m.Relationship(f"{Node} roads to {Node:dst} with {Float:w}")
    Node.dist = m.Property(f"{Node} has {Float:dist}")
    Node.twin = m.Property(f"{Node} has twin {Float:twin}")
    a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
    keys = add_nodes(m, key_kind, 8)
    for column in ("dist", "twin"):
        m.where(a.id == keys[0]).define(getattr(a, column)(0.0))
    m.where(Node.edge(a, b, w)).define(b.dist(dd.min(a.dist + w)))
    m.where(Node.road(a, b, w)).define(b.dist(dd.min(w + a.dist)))
    m.where(Node.edge(a, b, w)).define(b.twin(dd.min((a.twin + 0.0) + w)))
    m.where(Node.road(a, b, w)).define(b.twin(dd.min(w + (a.twin + 0.0))))
    raw = m.con.__dict__["_con"]
    raw.execute("CALL enable_logging('QueryLog')")
    rnd = random.Random(f"two/{key_kind}")
    ends = keys + [STRANGER[key_kind]]
    for step in range(6):
        for table in ("rel_node_edge_node", "rel_node_road_node"):
            have = {tuple(r) for r in raw.execute(f"SELECT source_id, target_id FROM {table}").fetchall()}
            pairs = {(rnd.choice(ends), rnd.choice(ends)) for _ in range(rnd.randint(1, 6))} - have
            if pairs:
                m.con.executemany(f"INSERT INTO {table} VALUES (?, ?, ?)",
                                  [[s, t, rnd.choice([1.0, 2.0, 3.5, None])] for s, t in pairs])
        if step % 2:
            m.con.execute("BEGIN")
        m.flush_and_evaluate()
        edges = raw.execute("SELECT source_id, target_id, w FROM rel_node_edge_node UNION ALL "
                            "SELECT source_id, target_id, w FROM rel_node_road_node").fetchall()
        want = fixpoint(edges, set(keys), {keys[0]: 0.0}, below, SHAPES["shortest"][3])
        for column in ("dist", "twin"):
            assert dict(raw.execute(f"SELECT id, {column} FROM node WHERE {column} IS NOT NULL").fetchall()) == want
        if step % 2:
            m.con.execute("COMMIT")
    assert logged_statements(raw, "lumo_datalog_relax('min', '+;+'") > 0


def test_integer_weights_meet_a_double_value_as_sql_casts_them():
    # a.dist + w with w a BIGINT: SQL adds them as doubles, so does the relaxation; both roads and the oracle agree.
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Integer:w}")
    Node.dist = m.Property(f"{Node} has {Float:dist}")
    Node.twin = m.Property(f"{Node} has twin {Float:twin}")
    a, b, w = Node.ref("a"), Node.ref("b"), Integer.ref("w")
    m.where(a.id == 0).define(a.dist(0.5))
    m.where(a.id == 0).define(a.twin(0.5))
    m.where(Node.edge(a, b, w)).define(b.dist(dd.min(a.dist + w)))
    m.where(Node.edge(a, b, w)).define(b.twin(dd.min((a.twin + 0.0) + w)))
    raw = m.con.__dict__["_con"]
    raw.execute("CALL enable_logging('QueryLog')")
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(60)")
    rnd = random.Random("integer weights")
    pairs = {(rnd.randrange(62), rnd.randrange(62)) for _ in range(240)}
    edges = [[s, t, rnd.choice([0, 1, 2, 9, 2**53 + 1, None])] for s, t in pairs]
    m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, ?)", edges)
    m.flush_and_evaluate()
    want = fixpoint(edges, set(range(60)), {0: 0.5}, below, lambda d, w: None if w is None else d + float(w))
    for column in ("dist", "twin"):
        assert dict(raw.execute(f"SELECT id, {column} FROM node WHERE {column} IS NOT NULL").fetchall()) == want
    assert relax_statements(raw) > 0


def test_the_graph_kept_between_evaluations_follows_appends_and_forgets_a_failed_evaluation():
    m, keys = model("integer", "shortest")
    raw = m.con.__dict__["_con"]
    rnd = random.Random("relax/kept")
    edges = {}

    def insert(batch):
        if batch:
            m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, ?)",
                              [list(e) + [w] for e, w in batch.items()])
            edges.update(batch)

    def check():
        m.flush_and_evaluate()
        want = fixpoint([(a, b, w) for (a, b), w in edges.items()], set(keys), {0: 0.0}, below,
                        lambda d, w: None if w is None else d + w)
        assert dict(raw.execute("SELECT id, dist FROM node WHERE dist IS NOT NULL").fetchall()) == want

    # A chain 0 -> 1 -> ... -> 7: 100 for the first step, 10 for each after.
    insert({(i, i + 1): 100.0 if i == 0 else 10.0 for i in range(7)})
    m.con.execute("UPDATE node SET base = 0.0 WHERE id = 0")
    check()
    # An evaluation that fails (past the round cap) after reading a new edge 1 -> 4 leaves no trace of it: once the
    # edge is gone again, a later evaluation that improves 1 must not follow it.
    insert({(1, 4): 0.0})
    raw.execute("SET lumo_datalog_max_iterations = 2")
    with pytest.raises(Exception, match="did not converge"):
        m.flush_and_evaluate()
    raw.execute("RESET lumo_datalog_max_iterations")
    raw.execute("DELETE FROM rel_node_edge_node WHERE source_id = 1 AND target_id = 4")
    del edges[(1, 4)]
    raw.execute("CALL enable_logging('QueryLog')")
    insert({(0, 6): 1.0, (6, 1): 1.0})
    check()
    # Appends, each evaluated from the change.
    for _ in range(6):
        pairs = {(rnd.choice(keys + [99]), rnd.choice(keys)) for _ in range(2)} - set(edges)
        insert({p: rnd.choice([1.0, 4.0, 30.0, None]) for p in pairs})
        check()
    # Those evaluations read the graph the one before left, with the new rows' edges only (where they lie).
    relaxed = raw.execute("SELECT message FROM duckdb_logs WHERE contains(message, ?)", ["lumo_datalog_relax("]).fetchall()
    assert relaxed and not any('"rel_node_edge_node"' in r[0] and "e.rowid >= " not in r[0] for r in relaxed)


def test_values_kept_with_the_graph_agree_with_a_fixpoint_through_many_appends():
    # From the change, the graph kept from the last evaluation holds the values the relation was left with, and the
    # relaxation starts from them instead of reading the column. Anything else that changes the column (a write of
    # the caller's own, an evaluation rolled back with its transaction, new seeds) must not leave them stale.
    m, keys = model("integer", "shortest")
    raw = m.con.__dict__["_con"]
    raw.execute("CALL enable_logging('QueryLog')")
    rnd = random.Random("relax/held values")
    keys = list(keys)
    m.con.execute("UPDATE node SET base = 0.0 WHERE id = 0")

    def edges_now():
        return raw.execute("SELECT source_id, target_id, w FROM rel_node_edge_node").fetchall()

    def append(count):
        have = {(a, b) for a, b, _ in edges_now()}
        ends = keys + [99, 99, 99]  # many edges end at no node: through one, a node must not be reached
        pairs = {(rnd.choice(ends), rnd.choice(ends)) for _ in range(count)} - have
        if pairs:
            m.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, ?)",
                              [[a, b, rnd.choice([0.5, 1.0, 4.0, 30.0, None])] for a, b in pairs])

    def check():
        m.flush_and_evaluate()
        seeds = dict(raw.execute("SELECT id, base FROM node WHERE base > -1000.0").fetchall())
        want = fixpoint(edges_now(), set(keys), seeds, below, lambda d, w: None if w is None else d + w)
        for column in ("dist", "twin"):
            got = dict(raw.execute(f"SELECT id, {column} FROM node WHERE {column} IS NOT NULL").fetchall())
            assert got == want, column

    append(12)
    check()
    for step in range(120):
        action = rnd.choice(["append"] * 9 + ["node", "own write", "rolled back", "seeds"])
        if action == "append":
            append(rnd.randint(1, 2))
        elif action == "node":  # a new node, which edges appended before may reach
            keys.append(max(keys) + 1 if max(keys) + 1 != 99 else 100)
            m.con.execute("INSERT INTO node (id) VALUES (?)", [keys[-1]])
            append(1)
        elif action == "own write":
            m.con.execute("UPDATE node SET dist = 0.25 WHERE id = ?", [rnd.choice(keys)])
        elif action == "seeds":
            m.con.execute("UPDATE node SET base = ? WHERE id = ?", [rnd.choice([None, 2.0]), rnd.choice(keys[1:])])
        else:
            m.con.execute("BEGIN")
            append(2)
            check()
            m.con.execute("ROLLBACK")
        check()
    # Most of those evaluations relaxed from the values the graph kept, reading none from the column.
    from_kept = raw.execute("SELECT count(*) FROM duckdb_logs WHERE contains(message, ?) AND NOT contains(message, ?)",
                            ["lumo_datalog_relax(", "SELECT 1 AS t"]).fetchone()[0]
    assert from_kept > 60
