"""A linear closure, reach(a, c) :- reach(a, b), edge(b, c), over integer node keys is walked in memory; keys of any
other kind keep the recursive CTE. On random writes (edges inserted, deleted and updated, with NULL ends and ends that
are no node; nodes deleted; transactions committed and rolled back) both roads agree with a plain-Python fixpoint,
evaluated on lumo's own connection and inside the caller's transaction."""
import random
import types

import pytest

from dovra_duckdb.compiler.datalog_compiler import _evaluate_in_transaction

from lumo_support import closure, connect_with_lumo, logged_statements

BODY = "[9,,,[10,,,][11,,,{f}][12,,,][13,,,{c}][15,,,]]"


def rule(name, head, filters, concepts):
    return f"[22,{name},,{head}{BODY.format(f=filters, c=concepts)}]"


BASE = rule("base", "[14,reach,a,[5,,b]]", "[14,edge,a,[5,,b]]", "[0,a,Node][0,b,Node]")
STEP = rule("step", "[14,reach,a,[5,,c]]", "[14,reach,a,[5,,b]][14,edge,b,[5,,c]]", "[0,a,Node][0,b,Node][0,c,Node]")
# The same closure with the body's reads in the other order, and a shape the walk does not take (c must differ from a).
SWAPPED = rule("step", "[14,reach,a,[5,,c]]", "[14,edge,b,[5,,c]][14,reach,a,[5,,b]]",
               "[0,c,Node][0,a,Node][0,b,Node]")
NOT_SELF = rule("step", "[14,reach,a,[5,,c]]",
                "[14,reach,a,[5,,b]][14,edge,b,[5,,c]][2,%21%3D,,[1,id,a][1,id,c]]",
                "[0,a,Node][0,b,Node][0,c,Node]")

# (node key type, edge column type, the walk answers, keys)
KINDS = {
    "bigint": ("BIGINT", "BIGINT", True, list(range(9))),
    "mixed integers": ("INTEGER", "SMALLINT", True, list(range(-4, 5))),
    "unsigned": ("UINTEGER", "UINTEGER", True, [0, 1, 2, 4294967295, 7, 8]),
    "aliases": ("INT8", "INT4", True, list(range(7))),
    "text": ("VARCHAR", "VARCHAR", False, ["n0", "NULL", "None", "", "a b", "'q'", "n6"]),
}


class Recording:
    """The connection, keeping the statements an evaluation inside a transaction hands back."""

    def __init__(self, con):
        self.con, self.statements = con, []

    def execute(self, sql, params=None):
        self.statements.append(sql)
        return self.con.execute(sql, params) if params is not None else self.con.execute(sql)

    def cursor(self):
        return self.con.cursor()


def setup(kind, step):
    node_type, edge_type, _, keys = KINDS[kind]
    con = connect_with_lumo()
    con.execute(f"CREATE TABLE node (id {node_type} PRIMARY KEY)")
    con.execute(f"CREATE TABLE edge (source_id {edge_type}, target_id {edge_type}, w DOUBLE)")
    con.execute(f"CREATE TABLE reach (source_id {node_type}, target_id {node_type})")
    con.executemany("INSERT INTO node VALUES (?)", [[k] for k in keys[:-1]])  # the last key is no node
    con.execute("INSERT INTO edge VALUES (NULL, NULL, 1.0)")
    con.execute("SELECT lumo_register_concept('Node', 'node', 'id', '')").fetchall()
    con.execute("SELECT lumo_register_relationship('Node', 'edge', 'Node', 'JT:edge:source_id:target_id#w')")
    con.execute("SELECT lumo_register_relationship('Node', 'reach', 'Node', 'JT:reach:source_id:target_id')")
    for name, text in (("base", BASE), ("step", step)):
        con.execute("SELECT lumo_register_datalog_rule(?, ?)", [name, text]).fetchall()
    return con, keys


def oracle(con, step):
    nodes = {r[0] for r in con.execute("SELECT id FROM node").fetchall()}
    edges = {(a, b) for a, b in con.execute("SELECT source_id, target_id FROM edge").fetchall()
             if a in nodes and b in nodes}
    want = closure(edges)
    # Without pairs (a, a) past the first round, a shortest path still reaches every other node.
    return edges | {(a, c) for a, c in want if a != c} if step is NOT_SELF else want


def evaluate(con, inside):
    """Evaluates on lumo's own connection, or inside an open transaction (then the statements run)."""
    if not inside:
        con.execute("SELECT lumo_evaluate_datalog_rules()").fetchall()
        return None
    recording = Recording(con)
    _evaluate_in_transaction(types.SimpleNamespace(con=recording))
    return recording.statements


def random_write(con, keys, rnd):
    pick = lambda: rnd.choice(keys + [None]) if rnd.random() < 0.1 else rnd.choice(keys)  # noqa: E731
    op = rnd.choice(["insert", "insert", "insert", "delete", "update", "node"])
    if op == "insert":
        con.executemany("INSERT INTO edge VALUES (?, ?, 1.0)", [[pick(), pick()] for _ in range(rnd.randint(1, 4))])
    elif op == "delete":
        con.execute("DELETE FROM edge WHERE source_id = ?", [rnd.choice(keys)])
    elif op == "update":
        con.execute("UPDATE edge SET target_id = ? WHERE target_id = ?", [rnd.choice(keys), rnd.choice(keys)])
    else:
        con.execute("DELETE FROM node WHERE id = ?", [rnd.choice(keys)])
        con.execute("INSERT OR IGNORE INTO node VALUES (?)", [rnd.choice(keys)])


@pytest.mark.parametrize("step", [STEP, SWAPPED, NOT_SELF], ids=["linear", "swapped", "not self"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_closure_agrees_with_a_plain_fixpoint_on_random_writes(kind, step):
    con, keys = setup(kind, step)
    walked = KINDS[kind][2] and step is not NOT_SELF
    rnd = random.Random(f"{kind}/{step}")
    for i in range(14):
        random_write(con, keys, rnd)
        read = lambda: set(con.execute("SELECT source_id, target_id FROM reach").fetchall())  # noqa: E731
        if i % 3 == 0:
            evaluate(con, False)
            assert read() == oracle(con, step)
            continue
        before = read()
        con.execute("BEGIN")
        con.execute("UPDATE edge SET w = w + 1")  # an updated row: a full evaluation follows
        random_write(con, keys, rnd)
        statements = evaluate(con, True)
        assert read() == oracle(con, step)
        assert any("lumo_closure_collect" in s for s in statements) == walked
        if i % 3 == 1:
            con.execute("ROLLBACK")
            assert read() == before
        else:
            con.execute("COMMIT")
            assert read() == oracle(con, step)
            assert con.execute("SELECT COUNT(*) FROM reach").fetchone()[0] == len(read())


def test_a_closure_stops_when_interrupted():
    """A walk whose answer grows with the square of a long chain stops at the caller's interrupt."""
    from lumo_support import run_interrupted

    con, _ = setup("bigint", STEP)
    con.execute("INSERT INTO node SELECT range FROM range(9, 20000)")
    con.execute("INSERT INTO edge SELECT range, range + 1, 1.0 FROM range(20000 - 1)")
    error = run_interrupted(con, "SELECT lumo_evaluate_datalog_rules()")
    assert error is not None and "nterrupt" in str(error)
    assert con.execute("SELECT COUNT(*) FROM reach").fetchone()[0] == 0


@pytest.mark.parametrize("kind", ["bigint", "text"])
def test_appended_edges_after_a_walk_are_evaluated_from_the_change(kind):
    """The mark a full write-back leaves matches the table it wrote: appended edges then only append pairs, and the
    pairs written before keep their rows."""
    con, keys = setup(kind, STEP)
    rnd = random.Random(kind)
    con.executemany("INSERT INTO edge VALUES (?, ?, 1.0)", [[rnd.choice(keys), rnd.choice(keys)] for _ in range(6)])
    evaluate(con, False)
    for _ in range(4):
        before = con.execute("SELECT rowid, source_id, target_id FROM reach").fetchall()
        con.executemany("INSERT INTO edge VALUES (?, ?, 1.0)", [[rnd.choice(keys), rnd.choice(keys)] for _ in range(2)])
        evaluate(con, False)
        assert set(con.execute("SELECT source_id, target_id FROM reach").fetchall()) == oracle(con, STEP)
        kept = set(con.execute("SELECT rowid, source_id, target_id FROM reach").fetchall())
        assert kept >= set(before)


def test_a_walk_on_threads_agrees_with_a_recursive_cte():
    """Enough seeds that the walk runs in stretches on several threads: the pairs are those of a hand-written CTE."""
    con, _ = setup("bigint", STEP)
    con.execute("INSERT INTO node SELECT range FROM range(9, 120000)")
    con.execute("INSERT INTO edge SELECT DISTINCT (h % 120000), (h // 120000 % 200 + h % 120000 - 100 + 120000) "
                "% 120000, 1.0 FROM (SELECT CAST(hash(range) >> 2 AS BIGINT) AS h FROM range(90000))")
    evaluate(con, False)
    cte = ("WITH RECURSIVE r(a, b) AS (SELECT source_id, target_id FROM edge WHERE source_id IS NOT NULL AND "
           "target_id IN (SELECT id FROM node) AND source_id IN (SELECT id FROM node) UNION SELECT r.a, e.target_id "
           "FROM r JOIN edge e ON e.source_id = r.b WHERE e.target_id IN (SELECT id FROM node)) SELECT * FROM r")
    assert con.execute(f"SELECT COUNT(*) FROM (({cte}) EXCEPT ALL (SELECT * FROM reach))").fetchone()[0] == 0
    assert con.execute(f"SELECT COUNT(*) FROM ((SELECT * FROM reach) EXCEPT ALL ({cte}))").fetchone()[0] == 0
    assert con.execute("SELECT COUNT(*) FROM reach").fetchone()[0] > 90000



def test_writes_anywhere_in_tables_marked_by_several_workers_are_seen():
    """Tables of tens of thousands of rows are marked by several workers a vector at a time: an edge that leads into
    another component, a node whose edges go, or an edge added, anywhere in the table and by statements no model
    sees, is found by the next evaluation, whose pairs are those of a hand-written CTE."""
    rnd = random.Random(5)
    con, _ = setup("bigint", STEP)
    size, parts = 8, 6000  # components of eight nodes, as many edges as nodes
    con.execute(f"INSERT INTO node SELECT range FROM range(9, {size * parts})")
    con.execute(f"INSERT INTO edge SELECT DISTINCT (range // {size}) * {size} + hash(range) % {size}, "
                f"(range // {size}) * {size} + hash(range + 7) % {size}, 1.0 FROM range({size * parts})")
    cte = ("WITH RECURSIVE r(a, b) AS (SELECT source_id, target_id FROM edge WHERE source_id IS NOT NULL AND "
           "target_id IN (SELECT id FROM node) AND source_id IN (SELECT id FROM node) UNION SELECT r.a, e.target_id "
           "FROM r JOIN edge e ON e.source_id = r.b WHERE e.target_id IN (SELECT id FROM node)) SELECT * FROM r")
    for step in range(9):
        evaluate(con, False)
        assert con.execute(f"SELECT COUNT(*) FROM (({cte}) EXCEPT ALL (SELECT * FROM reach))").fetchone()[0] == 0
        assert con.execute(f"SELECT COUNT(*) FROM ((SELECT * FROM reach) EXCEPT ALL ({cte}))").fetchone()[0] == 0
        part = rnd.randrange(parts) * size
        s = part + rnd.randrange(size)
        t = (part + size * rnd.randrange(1, parts) + rnd.randrange(size)) % (size * parts)
        if step % 4 == 0:  # one row in the middle leads into another component
            con.execute("UPDATE edge SET target_id = ? WHERE rowid = (SELECT min(rowid) FROM edge WHERE source_id >= ?)",
                        [t, part])
        elif step % 4 == 1:
            con.execute("DELETE FROM edge WHERE source_id = (SELECT min(source_id) FROM edge WHERE source_id >= ?)",
                        [part])
        else:
            con.execute("INSERT INTO edge VALUES (?, ?, 1.0)", [s, t])

def test_a_model_loaded_after_its_rules_are_declared_walks_its_closure():
    """Rules declared before the facts are loaded are evaluated while their relations can derive nothing; the read
    after the load evaluates afresh (the walk) rather than from the change, since every pair is yet to come. A small
    append after that is evaluated from the change, keeping the pairs already written."""
    from dovra_duckdb import Integer
    from test_fivm_write_roads import reach_model, read_reach

    m, Node = reach_model(False, Integer)
    raw = m.con._con

    def read():
        return read_reach(m, Node)

    def walks():
        return logged_statements(raw, "lumo_closure_collect(")

    assert read() == set()
    raw.execute("CALL enable_logging('QueryLog')")
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(30)")
    assert read() == set()
    # Fewer edges than nodes were there: still every pair is yet to be derived.
    rnd = random.Random(5)
    edges = {(rnd.randrange(30), rnd.randrange(30)) for _ in range(25)}
    m.con.executemany("INSERT INTO edges VALUES (?, ?)", [list(e) for e in sorted(edges)])
    walked = walks()
    assert read() == closure(edges) and walks() == walked + 1
    table = next(t for (t,) in raw.execute("SELECT table_name FROM duckdb_tables() WHERE table_name LIKE '%reach%'")
                 .fetchall())
    before = set(raw.execute(f'SELECT rowid, source_id, target_id FROM "{table}"').fetchall())
    def full_reads():  # of every edge (a walk from the change reads the appended rows by row id)
        return raw.execute("SELECT count(*) FROM duckdb_logs WHERE contains(message, ?) AND NOT contains(message, ?)",
                           ['"edges" AS e', "e.rowid >="]).fetchone()[0]

    reads_before = full_reads()
    edges.add((29, 0))
    m.con.execute("INSERT INTO edges VALUES (29, 0)")
    # From the change: a walk from the first round's new pairs, over the graph the walk before kept, which kept
    # the pairs held too: no statement reads them.
    assert read() == closure(edges) and walks() == walked + 2
    assert raw.execute("SELECT count(*) FROM duckdb_logs WHERE contains(message, ?) AND contains(message, ?)",
                       ["lumo_closure_collect(", f'"{table}"']).fetchone()[0] == 0
    assert set(raw.execute(f'SELECT rowid, source_id, target_id FROM "{table}"').fetchall()) >= before
    # An edge that adds no pair, then one that does: the graph is carried through both, never read whole again.
    pairs = closure(edges)
    for edge in [next(p for p in sorted(pairs) if p not in edges), next(p for p in sorted(
            (a, b) for a in range(30) for b in range(30)) if p not in pairs)]:
        edges.add(edge)
        m.con.execute("INSERT INTO edges VALUES (?, ?)", list(edge))
        assert read() == closure(edges)
    assert full_reads() == reads_before


def test_a_walk_from_the_change_reads_the_graph_of_the_last_evaluation_that_succeeded():
    """The graph a walk keeps for the next evaluation is kept only once its evaluation has written its pairs: an
    evaluation that fails after walking an edge leaves no trace of it, so once that edge is gone a later walk cannot
    follow it."""
    from dovra_duckdb import Integer
    from test_fivm_write_roads import reach_model, read_reach

    m, Node = reach_model(False, Integer)
    raw = m.con._con
    m.con.execute("INSERT INTO node (id) SELECT range FROM range(8)")
    m.con.execute("INSERT INTO edges VALUES (0, 1), (2, 3)")
    assert read_reach(m, Node) == {(0, 1), (2, 3)}
    table = next(t for (t,) in raw.execute("SELECT table_name FROM duckdb_tables() WHERE table_name LIKE '%reach%'")
                 .fetchall())
    # One pair per source at most: the write-back of a second pair from a source fails.
    raw.execute(f'CREATE UNIQUE INDEX one_pair_per_source ON "{table}" (source_id)')
    raw.execute("CALL enable_logging('QueryLog')")
    m.con.execute("INSERT INTO edges VALUES (1, 4)")  # (1, 4) and (0, 4): two pairs from 0
    with pytest.raises(Exception, match="(?i)constraint|duplicate"):
        read_reach(m, Node)
    raw.execute("DELETE FROM edges WHERE src = 1 AND dst = 4")
    m.con.execute("INSERT INTO edges VALUES (6, 1)")  # (6, 1) only: the edge 1 -> 4 is gone
    assert read_reach(m, Node) == {(0, 1), (2, 3), (6, 1)}
    # Both evaluations walked from the change (into the pairs they add).
    assert raw.execute("SELECT count(*) FROM duckdb_logs WHERE contains(message, ?) AND contains(message, ?)",
                       ["lumo_closure_collect(", '"lumo_x_a']).fetchone()[0] == 2


@pytest.mark.parametrize("seeded", [False, True])
def test_pairs_kept_with_the_graph_agree_with_a_fixpoint_through_many_appends(seeded):
    """A walk from the change keeps the pairs it holds with its graph, and from them makes the recursive rule's first
    round (and, when a rule makes each edge a pair, that rule's) without reading the relation. Hundreds of appended
    edges fold the later pairs and edges into new cores; edges to keys that are no node, duplicate edges, and
    another base rule's appended rows come in between; an appended node sends the walks back to the statements."""
    from dovra_duckdb import Integer, JoinTable, Model
    from test_fivm_write_roads import read_reach

    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.con.execute("CREATE TABLE edges (src BIGINT, dst BIGINT)")
    m.con.execute("CREATE TABLE seeds (src BIGINT, dst BIGINT)")
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}", mapped_to=JoinTable("edges", "src", "dst"))
    Node.seed = m.Relationship(f"{Node} seeds {Node:dst}", mapped_to=JoinTable("seeds", "src", "dst"))
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where((a.seed if seeded else a.edge)(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    raw = m.con._con
    rnd = random.Random(3)
    keys = list(range(50)) + [2**40, -7]  # the last two are no node
    nodes = set(range(40)) | {2**40}
    m.con.executemany("INSERT INTO node (id) VALUES (?)", [[n] for n in sorted(nodes)])
    edges = [(rnd.choice(keys), rnd.choice(keys)) for _ in range(30)]
    seeds = [(rnd.choice(keys), rnd.choice(keys)) for _ in range(4)]
    m.con.executemany("INSERT INTO edges VALUES (?, ?)", [list(e) for e in edges])
    m.con.executemany("INSERT INTO seeds VALUES (?, ?)", [list(e) for e in seeds])

    def expected():
        live = {(s, t) for s, t in edges if s in nodes and t in nodes}
        reach = {(s, t) for s, t in seeds if s in nodes and t in nodes} if seeded else set(live)
        while True:
            more = {(s, u) for s, t in reach for v, u in live if t == v} - reach
            if not more:
                return reach
            reach |= more

    def walks_reading_pairs():
        return raw.execute("SELECT count(*) FROM duckdb_logs WHERE contains(message, ?) AND contains(message, ?)",
                           ["lumo_closure_collect(", '"rel_node_reach_node"']).fetchone()[0]

    assert read_reach(m, Node) == expected()
    raw.execute("CALL enable_logging('QueryLog')")
    for step in range(240):
        if step == 200:
            nodes.add(45)
            m.con.execute("INSERT INTO node (id) VALUES (45)")
        elif seeded and step % 10 == 5:
            seeds.append((rnd.choice(keys), rnd.choice(keys)))
            m.con.execute("INSERT INTO seeds VALUES (?, ?)", list(seeds[-1]))
        else:
            edge = rnd.choice(edges) if step % 7 == 3 else (rnd.choice(keys), rnd.choice(keys))
            edges.append(edge)
            m.con.execute("INSERT INTO edges VALUES (?, ?)", list(edge))
        assert read_reach(m, Node) == expected(), step
        if step == 199:
            assert walks_reading_pairs() == 0
    assert walks_reading_pairs() == 1  # the walk after the node reads them once, and keeps them again


def manager_model():
    """People reporting to a manager (a property of the person's own row), and "under" as its transitive closure."""
    from dovra_duckdb import Integer, Model

    m = Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    Person.manager = m.Property(f"{Person} reports to {Person:manager}")
    Person.under = m.Relationship(f"{Person} works under {Person:boss}")
    a, b, c = Person.ref("a"), Person.ref("b"), Person.ref("c")
    m.where(a.manager == b).define(a.under(b))
    m.where(a.under(b), b.manager == c).define(a.under(c))
    return m, Person


def write_people(raw, rnd, op, at, next_id, add, read, expected):
    """One step of random writes to the people's table, each person written by ``add(id, manager)``: people appended
    (a "dangling" one reporting to a person appended later in the same step), a manager updated, a person deleted,
    TRUNCATE and new people, or two people written inside a transaction, rolled back when ``at % 16 == 6`` (the
    answers checked inside it and after). Returns the next free id."""
    if op in ("append", "dangling"):
        ids = list(range(next_id, next_id + rnd.randint(1, 3)))
        next_id += len(ids)
        if op == "dangling":
            add(ids[0], next_id + 5)
            ids = ids[1:] + [next_id + 5]
        for i in ids:
            add(i, rnd.choice([None, rnd.randrange(next_id), next_id + 50]))
    elif op == "update":
        raw.execute("UPDATE person SET manager_id = ? WHERE id = ?", [rnd.randrange(next_id), rnd.randrange(next_id)])
    elif op == "delete":
        raw.execute("DELETE FROM person WHERE id = ?", [rnd.randrange(next_id)])
    elif op == "truncate":
        raw.execute("TRUNCATE person")
        for i in range(next_id, next_id + 12):
            add(i, None if i % 5 == 0 else i - 1)
        next_id += 12
    else:
        held = read()
        raw.execute("BEGIN")
        add(next_id, rnd.randrange(next_id))
        add(next_id + 1, next_id)
        next_id += 2
        assert read() == expected(), at
        if at % 16 == 6:
            raw.execute("ROLLBACK")
            assert read() == held == expected(), at
        else:
            raw.execute("COMMIT")
    return next_id


def test_a_closure_over_a_column_agrees_with_a_fixpoint_through_appends_and_other_writes():
    """`a.manager == b` as the edge: the walk takes the column of the nodes' own rows, and from the change reads
    only the appended people (new nodes, their edges, and the older rows that name them). Appends, managers that are
    no one yet (then appended), updates, deletes, TRUNCATE, and writes inside transactions committed or rolled back
    all give the pairs of a plain-Python fixpoint, through to_df and through the query's SQL run in DuckDB."""
    m, Person = manager_model()
    raw = m.con._con
    a, b = Person.ref("a"), Person.ref("b")
    question = m.where(a.under(b)).select(a.id.alias("s"), b.id.alias("t"))

    def expected():
        rows = raw.execute("SELECT id, manager_id FROM person").fetchall()
        nodes = {i for i, _ in rows}
        edges = {(i, j) for i, j in rows if j in nodes}
        return closure(edges)

    def read():
        got = {(s, t) for s, t in question.to_df().itertuples(index=False)}
        assert got == {tuple(r) for r in raw.execute(question.to_sql()).fetchall()}
        return got

    raw.execute("INSERT INTO person (id, manager_id) SELECT i, CASE WHEN i = 0 THEN NULL ELSE (i - 1) // 3 END "
                "FROM range(40) t(i)")
    assert read() == expected()
    raw.execute("CALL enable_logging('QueryLog')")
    table = next(t for (t,) in raw.execute("SELECT table_name FROM duckdb_tables() WHERE table_name LIKE '%under%'")
                 .fetchall())

    def pairs_read():  # walks that read the pairs held rather than the graph's own
        return raw.execute("SELECT count(*) FROM duckdb_logs WHERE contains(message, ?) AND contains(message, ?)",
                           ["lumo_closure_collect(", f'"{table}"']).fetchone()[0]

    rnd = random.Random(11)
    next_id = 40

    def add(i, manager):
        raw.execute("INSERT INTO person (id, manager_id) VALUES (?, ?)", [i, manager])

    for step in range(60):
        op = ["append", "append", "append", "dangling", "update", "delete", "transaction", "truncate"][step % 8]
        before, walked = pairs_read(), logged_statements(raw, "lumo_closure_collect(")
        next_id = write_people(raw, rnd, op, step, next_id, add, read, expected)
        if op in ("append", "dangling"):
            assert read() == expected(), step
            assert logged_statements(raw, "lumo_closure_collect(") > walked, step
            if step > 8:
                assert pairs_read() == before, step  # from the change, over the graph kept
        assert read() == expected(), step


# A closure whose step holds conditions on an edge's ends: (the base rule, the step, whether a person's row passes
# as the edge's start and as its end in the step, and as the base pair's start and end).
FILTERED = {
    "gold chain": (lambda m, a, b, c: (m.where(a.manager == b, b.tier == "gold"),
                                       m.where(a.under(b), b.manager == c, c.tier == "gold")),
                   lambda row: True, lambda row: row[1] == "gold", lambda row: True, lambda row: row[1] == "gold"),
    "from a gold node": (lambda m, a, b, c: (m.where(a.manager == b, a.tier == "gold"),
                                             m.where(a.under(b), b.manager == c, b.tier == "gold")),
                         lambda row: row[1] == "gold", lambda row: True, lambda row: row[1] == "gold",
                         lambda row: True),
    "both ends, a plain base": (lambda m, a, b, c: (m.where(a.manager == b),
                                                    m.where(a.under(b), b.manager == c, b.level >= 2,
                                                            c.tier != "silver")),
                                lambda row: row[2] is not None and row[2] >= 2,
                                lambda row: row[1] is not None and row[1] != "silver", lambda row: True,
                                lambda row: True),
}


@pytest.mark.parametrize("case", list(FILTERED))
def test_a_closure_with_conditions_on_its_steps_ends_agrees_with_a_fixpoint(case):
    """`under(a, c) :- under(a, b), b.manager == c` with conditions on b's or c's own row (a chain of gold managers):
    the walk takes the edges that meet them, and from the change reads only the appended people. Appends (of nodes
    that pass and that do not), managers that are no one yet, updates of a condition's column and of the edge,
    deletes, TRUNCATE, and transactions committed or rolled back all give the pairs of a plain-Python fixpoint."""
    from dovra_duckdb import Integer, Model, String

    rules, step_from, step_to, base_from, base_to = FILTERED[case]
    m = Model()
    Person = m.Concept("Person", identify_by={"id": Integer})
    Person.manager = m.Property(f"{Person} reports to {Person:manager}")
    Person.tier = m.Property(f"{Person} has tier {String:tier}")
    Person.level = m.Property(f"{Person} is at level {Integer:level}")
    Person.under = m.Relationship(f"{Person} works under {Person:boss}")
    a, b, c = Person.ref("a"), Person.ref("b"), Person.ref("c")
    base, step = rules(m, a, b, c)
    base.define(a.under(b))
    step.define(a.under(c))
    raw = m.con._con
    question = m.where(a.under(b)).select(a.id.alias("s"), b.id.alias("t"))

    def expected():
        rows = {r[0]: r for r in raw.execute("SELECT id, tier, level, manager_id FROM person").fetchall()}
        edges = [(i, r[3]) for i, r in rows.items() if r[3] in rows]
        pairs = {(i, j) for i, j in edges if base_from(rows[i]) and base_to(rows[j])}
        steps = [(i, j) for i, j in edges if step_from(rows[i]) and step_to(rows[j])]
        while True:
            more = {(s, j) for s, t in pairs for i, j in steps if i == t} - pairs
            if not more:
                return pairs
            pairs |= more

    def read():
        got = {(s, t) for s, t in question.to_df().itertuples(index=False)}
        assert got == {tuple(r) for r in raw.execute(question.to_sql()).fetchall()}
        return got

    rnd = random.Random(case)

    def add(i, manager):
        raw.execute("INSERT INTO person (id, tier, level, manager_id) VALUES (?, ?, ?, ?)",
                    [i, rnd.choice(["gold", "gold", "silver", None]), rnd.choice([None, 1, 2, 3]), manager])

    for i in range(40):
        add(i, None if i == 0 else (i - 1) // 3)
    assert read() == expected()
    raw.execute("CALL enable_logging('QueryLog')")
    next_id = 40
    for at in range(48):
        op = ["append", "append", "dangling", "tier", "update", "delete", "transaction", "truncate"][at % 8]
        walked = logged_statements(raw, "lumo_closure_collect(")
        if op == "tier":
            raw.execute("UPDATE person SET tier = ?, level = ? WHERE id = ?",
                        [rnd.choice(["gold", "silver", None]), rnd.choice([None, 1, 3]), rnd.randrange(next_id)])
        else:
            next_id = write_people(raw, rnd, op, at, next_id, add, read, expected)
        if op in ("append", "dangling"):
            assert read() == expected(), at
            assert logged_statements(raw, "lumo_closure_collect(") > walked, at
        assert read() == expected(), at
