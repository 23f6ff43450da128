"""lumo's rule engine through SQL: recursion against plain-Python fixpoints, semirings, strata, refusals, staging."""
import random
import re
import urllib.parse

import duckdb
import pytest

from lumo_support import closure, connect_with_lumo, logged_statements


def enc(text):
    return urllib.parse.quote(text, safe="_.-~/")


def rule(name, heads, body, semiring=None):
    return f"[22,{enc(name)},,{''.join(heads)}{body}{semiring or ''}]"


def body(filters, concepts):
    return f"[9,,,[10,,,][11,,,{''.join(filters)}][12,,,][13,,,{''.join(concepts)}][15,,,]]"


def semiring(name, add, mult, zero, p_stable="1", absorptive="0"):
    return f"[24,{name},{add},[6,{enc(mult)},weight][5,zero_literal,{enc(zero)}][5,p_stable,{p_stable}][5,absorptive,{absorptive}]]"


TROPICAL = semiring("tropical", "MIN", "+", "'Infinity'::DOUBLE")
WIDEST = semiring("spanning", "MAX", "LEAST", "'-Infinity'::DOUBLE", absorptive="1")
COUNTING = semiring("counting", "SUM", "*", "0", p_stable="")
BOOLEAN = semiring("boolean", "OR", "AND", "FALSE", p_stable="0", absorptive="1")
VITERBI = semiring("viterbi", "MAX", "*", "0.0")

NODES = [0, 1, 2, 3, 4, 5]
EDGES = [(0, 1, 2.0), (1, 2, 3.0), (0, 2, 7.0), (2, 3, 1.0), (3, 1, 1.0), (3, 4, 5.0), (5, 4, 1.0)]


@pytest.fixture
def graph():
    con = connect_with_lumo()
    con.execute("CREATE TABLE node (id BIGINT PRIMARY KEY, dist DOUBLE, wide DOUBLE, paths BIGINT, flag BOOLEAN, "
                "prob DOUBLE, isolated BOOLEAN)")
    con.execute("CREATE TABLE edge (source_id BIGINT, target_id BIGINT, w DOUBLE)")
    con.execute("CREATE TABLE reach (source_id BIGINT, target_id BIGINT)")
    con.executemany("INSERT INTO node (id) VALUES (?)", [[n] for n in NODES])
    con.executemany("INSERT INTO edge VALUES (?, ?, ?)", [list(e) for e in EDGES])
    for sql in [
        "SELECT lumo_register_concept('Node', 'node', 'id', '')",
        "SELECT lumo_register_relationship('Node', 'edge', 'Node', 'JT:edge:source_id:target_id#w')",
        "SELECT lumo_register_relationship('Node', 'reach', 'Node', 'JT:reach:source_id:target_id')",
    ] + [f"SELECT lumo_register_property('Node', '{p}', '{p}')"
         for p in ("dist", "wide", "paths", "flag", "prob", "isolated")]:
        con.execute(sql).fetchall()
    yield con
    con.close()


def register(con, name, text):
    con.execute("SELECT lumo_register_datalog_rule(?, ?)", [name, text]).fetchall()


def evaluate(con):
    con.execute("SELECT lumo_evaluate_datalog_rules()").fetchall()


def relax(source, edges, start, combine, extend):
    best = {source: start}
    changed = True
    while changed:
        changed = False
        for a, b, w in edges:
            if a in best:
                cand = extend(best[a], w)
                if b not in best or combine(best[b], cand) != best[b]:
                    best[b] = combine(best.get(b, cand), cand)
                    changed = True
    return best


EDGE = "[14,edge,a,[5,,b]]"
AB = "[0,a,Node][0,b,Node]"


def transitive_closure_rules(con):
    register(con, "base", rule("base", ["[14,reach,a,[5,,b]]"], body([EDGE], AB)))
    register(con, "step", rule("step", ["[14,reach,a,[5,,c]]"],
                               body(["[14,reach,a,[5,,b]]", "[14,edge,b,[5,,c]]"], "[0,a,Node][0,b,Node][0,c,Node]")))


def test_transitive_closure_matches_python(graph):
    transitive_closure_rules(graph)
    evaluate(graph)
    assert set(graph.execute("SELECT source_id, target_id FROM reach").fetchall()) == closure(EDGES)
    evaluate(graph)  # idempotent
    assert graph.execute("SELECT COUNT(*) FROM reach").fetchone()[0] == len(closure(EDGES))


def test_random_closure_matches_python():
    rnd = random.Random(7)
    edges = {(rnd.randrange(30), rnd.randrange(30)) for _ in range(60)}
    con = connect_with_lumo()
    con.execute("CREATE TABLE node (id BIGINT)")
    con.execute("CREATE TABLE edge (source_id BIGINT, target_id BIGINT)")
    con.execute("CREATE TABLE reach (source_id BIGINT, target_id BIGINT)")
    con.executemany("INSERT INTO node VALUES (?)", [[i] for i in range(30)])
    con.executemany("INSERT INTO edge VALUES (?, ?)", [list(e) for e in edges])
    con.execute("SELECT lumo_register_concept('Node', 'node', 'id', '')").fetchall()
    con.execute("SELECT lumo_register_relationship('Node', 'edge', 'Node', 'JT:edge:source_id:target_id')").fetchall()
    con.execute("SELECT lumo_register_relationship('Node', 'reach', 'Node', 'JT:reach:source_id:target_id')").fetchall()
    # Non-linear: reach(a, c) :- reach(a, b), reach(b, c).
    register(con, "base", rule("base", ["[14,reach,a,[5,,b]]"], body([EDGE], AB)))
    register(con, "join", rule("join", ["[14,reach,a,[5,,c]]"],
                               body(["[14,reach,a,[5,,b]]", "[14,reach,b,[5,,c]]"], "[0,a,Node][0,b,Node][0,c,Node]")))
    evaluate(con)
    assert set(con.execute("SELECT source_id, target_id FROM reach").fetchall()) == closure(edges)


SOURCE_FILTER = "[2,%3D,,[1,id,a][5,,0]]"


@pytest.mark.parametrize("column,ring,start,value,combine,extend", [
    ("dist", TROPICAL, "0.0", "[2,%2B,,[1,dist,a][1,w,b]]", min, lambda d, w: d + w),
    ("wide", WIDEST, "1e9", "[6,least,,[1,wide,a][1,w,b]]", max, min),
    ("prob", VITERBI, "1.0", "[2,*,,[1,prob,a][2,/,,[5,,1.0][1,w,b]]]", max, lambda p, w: p / w),
])
def test_path_semirings_match_python(graph, column, ring, start, value, combine, extend):
    # The weight is the edge's value column, read through a value variable w bound by the value membership.
    seed = rule("seed", [f"[2,%3D,,[1,{column},a][5,,{enc(start)}]]"], body([SOURCE_FILTER], "[0,a,Node]"), ring)
    graph.execute("SELECT 1").fetchall()
    register(graph, "seed", seed)
    step_value = value.replace("[1,w,b]", "[0,w,Primitive]")
    step = rule("step", [f"[2,%3D,,[1,{column},b]{step_value}]"],
                body(["[27,edge,a,[5,,b][0,w,Primitive]]"], AB), ring)
    register(graph, "step", step)
    evaluate(graph)
    got = dict(graph.execute(f"SELECT id, {column} FROM node WHERE {column} IS NOT NULL").fetchall())
    start_value = {"dist": 0.0, "wide": 1e9, "prob": 1.0}[column]
    expected = relax(0, EDGES, start_value, combine, extend)
    assert got.keys() == expected.keys()
    for k in got:
        assert got[k] == pytest.approx(expected[k])


def test_counting_paths_on_a_dag():
    con = connect_with_lumo()
    dag = [(0, 1), (0, 2), (1, 3), (2, 3), (3, 4), (1, 4), (0, 4)]
    con.execute("CREATE TABLE node (id BIGINT, paths BIGINT)")
    con.execute("CREATE TABLE edge (source_id BIGINT, target_id BIGINT)")
    con.executemany("INSERT INTO node (id) VALUES (?)", [[i] for i in range(5)])
    con.executemany("INSERT INTO edge VALUES (?, ?)", [list(e) for e in dag])
    con.execute("SELECT lumo_register_concept('Node', 'node', 'id', '')").fetchall()
    con.execute("SELECT lumo_register_relationship('Node', 'edge', 'Node', 'JT:edge:source_id:target_id')").fetchall()
    con.execute("SELECT lumo_register_property('Node', 'paths', 'paths')").fetchall()
    register(con, "seed", rule("seed", ["[2,%3D,,[1,paths,a][5,,1]]"], body([SOURCE_FILTER], "[0,a,Node]"), COUNTING))
    register(con, "step", rule("step", ["[2,%3D,,[1,paths,b][6,sum,,[1,paths,a]]]"], body([EDGE], AB), COUNTING))
    evaluate(con)
    counts = {0: 1}
    for n in range(1, 5):
        counts[n] = sum(counts[a] for a, b in dag if b == n)
    assert dict(con.execute("SELECT id, paths FROM node").fetchall()) == counts


@pytest.mark.parametrize("cap, message", [
    (20, "did not converge within 20 iterations"),
    # Counts still changing after more rounds than keys held never settle: refused long before the cap.
    (10000, "did not converge: after 32 rounds the counts of Node.paths still grow.*rules seed, step"),
])
def test_counting_over_a_cycle_stops(graph, cap, message):
    register(graph, "seed", rule("seed", ["[2,%3D,,[1,paths,a][5,,1]]"], body([SOURCE_FILTER], "[0,a,Node]"), COUNTING))
    register(graph, "step", rule("step", ["[2,%3D,,[1,paths,b][6,sum,,[1,paths,a]]]"], body([EDGE], AB), COUNTING))
    graph.execute(f"SET lumo_datalog_max_iterations = {cap}")
    with pytest.raises(Exception, match=message):
        evaluate(graph)
    assert graph.execute("SELECT COUNT(paths) FROM node").fetchone()[0] == 0


def test_boolean_semiring_and_negation_across_strata(graph):
    transitive_closure_rules(graph)
    # flag: reachable from node 0 (boolean semiring); isolated: not flagged, a stratum above.
    register(graph, "flag", rule("flag", ["[2,%3D,,[1,flag,b][5,,True]]"],
                                 body(["[14,reach,a,[5,,b]]", SOURCE_FILTER], AB), BOOLEAN))
    register(graph, "iso", rule("iso", ["[2,%3D,,[1,isolated,a][5,,True]]"],
                                body(["[6,NOT,,[8,,,[1,flag,a]]]"], "[0,a,Node]")))
    evaluate(graph)
    flagged = {b for a, b in closure(EDGES) if a == 0}
    assert {r[0] for r in graph.execute("SELECT id FROM node WHERE flag").fetchall()} == flagged
    assert {r[0] for r in graph.execute("SELECT id FROM node WHERE isolated").fetchall()} == set(NODES) - flagged


def test_cycle_through_negation_is_refused(graph):
    register(graph, "p", rule("p", ["[2,%3D,,[1,flag,a][5,,True]]"], body(["[6,NOT,,[1,isolated,a]]"], "[0,a,Node]")))
    register(graph, "q", rule("q", ["[2,%3D,,[1,isolated,a][5,,True]]"], body(["[6,NOT,,[1,flag,a]]"], "[0,a,Node]")))
    with pytest.raises(Exception, match="rules cannot be stratified: rule (p|q) derives Node.(flag|isolated) from the "
                                        "negation of Node.(flag|isolated)"):
        evaluate(graph)


def test_entity_heads_follow_their_source(graph):
    graph.execute("CREATE TABLE twin (id BIGINT, origin BIGINT)")
    graph.execute("INSERT INTO twin VALUES (999, NULL)")  # a loaded fact, never removed by rules
    graph.execute("SELECT lumo_register_concept('Twin', 'twin', 'id', '')").fetchall()
    graph.execute("SELECT lumo_register_property('Twin', 'origin', 'origin')").fetchall()
    text = rule("twins", ["[25,Twin,,[7,id,,[2,%2B,,[1,id,a][5,,100]]][7,origin,,[1,id,a]]]"],
                body(["[2,%3E,,[1,id,a][5,,2]]"], "[0,a,Node]"))
    register(graph, "twins", text)
    evaluate(graph)
    assert graph.execute("SELECT id, origin FROM twin ORDER BY id").fetchall() == [
        (103, 3), (104, 4), (105, 5), (999, None)]
    graph.execute("DELETE FROM node WHERE id = 5")
    # The library clears and registers again before evaluating; provenance survives that.
    graph.execute("SELECT lumo_clear_catalog()").fetchall()
    graph.execute("SELECT lumo_register_concept('Node', 'node', 'id', '')").fetchall()
    graph.execute("SELECT lumo_register_concept('Twin', 'twin', 'id', '')").fetchall()
    graph.execute("SELECT lumo_register_property('Twin', 'origin', 'origin')").fetchall()
    register(graph, "twins", text)
    evaluate(graph)
    assert graph.execute("SELECT id FROM twin ORDER BY id").fetchall() == [(103,), (104,), (999,)]


@pytest.mark.parametrize("text,fragment", [
    (rule("r", ["[2,%3D,,[1,nosuch,a][5,,1]]"], body([], "[0,a,Node]")), "head names no relation"),
    (rule("r", ["[2,%3D,,[1,dist,a][5,,null]]"], body([], "[0,a,Node]")), "cannot set dist to null"),
    (rule("r", ["[5,,hello]"], body([], "[0,a,Node]")), "is a constant, not a relation"),
    (rule("r", ["[2,%3D,,[1,dist,a][5,,1]]"], ""), "body query [9,...] is missing"),
    (rule("r", ["[2,%3D,,[1,dist,q][5,,1]]"], body([], "[0,a,Node]")), "is not a variable of the body"),
    (rule("r", ["[2,%3D,,[1,dist,a][5,,1]]"], body([], "[0,a,Node]"), semiring("x", "CONCAT", "+", "0")),
     "addition \"CONCAT\""),
    ("[9,,,]", "expected a rule node"),
    ("[22,r,,", "malformed AST"),
])
def test_registration_refusals(graph, text, fragment):
    with pytest.raises(Exception, match="lumo: ") as err:
        register(graph, "r", text)
    assert fragment in str(err.value)
    assert graph.execute("SELECT COUNT(*) FROM lumo_datalog_dependencies()").fetchone()[0] == 0


def test_failed_evaluation_leaves_every_table_unchanged(graph):
    graph.execute("INSERT INTO reach VALUES (4, 4)")
    graph.execute("UPDATE node SET dist = 42")
    transitive_closure_rules(graph)
    register(graph, "d", rule("d", ["[2,%3D,,[1,dist,a][1,id,b]]"], body([EDGE], AB)))  # two values for node 0
    before = (graph.execute("SELECT * FROM reach ORDER BY ALL").fetchall(),
              graph.execute("SELECT * FROM node ORDER BY ALL").fetchall())
    with pytest.raises(Exception, match="derive more than one value of Node.dist"):
        evaluate(graph)
    after = (graph.execute("SELECT * FROM reach ORDER BY ALL").fetchall(),
             graph.execute("SELECT * FROM node ORDER BY ALL").fetchall())
    assert before == after


def test_body_errors_name_the_rule_and_leave_data(graph):
    register(graph, "bad", rule("bad", ["[2,%3D,,[1,dist,a][2,%2B,,[1,nosuch,a][5,,1]]]"], body([], "[0,a,Node]")))
    with pytest.raises(Exception, match=r"datalog rule bad \(head Node.dist\).*no member \"nosuch\""):
        evaluate(graph)


def test_dependencies_and_clear(graph):
    transitive_closure_rules(graph)
    register(graph, "seed", rule("seed", ["[2,%3D,,[1,dist,a][5,,0]]"], body([], "[0,a,Node]")))
    rows = set(graph.execute("SELECT rule_name, writes, reads FROM lumo_datalog_dependencies()").fetchall())
    assert ("step", "Node.reach", "Node.reach") in rows
    assert ("step", "Node.reach", "Node.edge") in rows
    assert ("seed", "Node.dist", "Node") in rows
    # the same name replaces
    register(graph, "seed", rule("seed", ["[2,%3D,,[1,wide,a][5,,0]]"], body([], "[0,a,Node]")))
    assert {r[1] for r in graph.execute("SELECT * FROM lumo_datalog_dependencies() WHERE rule_name = 'seed'").fetchall()} == {"Node.wide"}
    graph.execute("SELECT lumo_clear_catalog()").fetchall()
    assert graph.execute("SELECT COUNT(*) FROM lumo_datalog_dependencies()").fetchone()[0] == 0


def test_only_rule_headed_relations_are_touched(graph):
    graph.execute("UPDATE node SET wide = 7")
    transitive_closure_rules(graph)
    evaluate(graph)
    assert graph.execute("SELECT COUNT(*) FROM node WHERE wide = 7").fetchone()[0] == len(NODES)
    assert graph.execute("SELECT COUNT(*) FROM edge").fetchone()[0] == len(EDGES)


def test_evaluation_does_not_touch_an_open_transaction(graph):
    transitive_closure_rules(graph)
    graph.execute("BEGIN")
    graph.execute("INSERT INTO node (id) VALUES (77)")
    evaluate(graph)
    graph.execute("ROLLBACK")
    assert graph.execute("SELECT COUNT(*) FROM node WHERE id = 77").fetchone()[0] == 0
    assert graph.execute("SELECT COUNT(*) FROM reach").fetchone()[0] == len(closure(EDGES))


def test_edges_to_missing_entities_derive_nothing(graph):
    # A dangling edge keeps the entity join (it is not covered), so it reaches no missing node.
    graph.execute("INSERT INTO edge VALUES (0, 99, 1.0)")
    transitive_closure_rules(graph)
    evaluate(graph)
    assert set(graph.execute("SELECT source_id, target_id FROM reach").fetchall()) == closure(EDGES)


@pytest.mark.parametrize("edges_from", ["edge", "edge_view"])
def test_evaluation_after_appends_and_deletes_matches_python(edges_from):
    """Appended edges are taken from the change (a view has no row ids to mark: it takes the full road); a
    delete or an update goes back to a full evaluation. Both agree with plain Python after every write."""
    rnd = random.Random(41)
    con = connect_with_lumo()
    con.execute("CREATE TABLE node (id BIGINT, dist DOUBLE)")
    con.execute("CREATE TABLE edge (source_id BIGINT, target_id BIGINT, w DOUBLE)")
    con.execute("CREATE VIEW edge_view AS SELECT * FROM edge")
    con.execute("CREATE TABLE reach (source_id BIGINT, target_id BIGINT)")
    con.executemany("INSERT INTO node (id) VALUES (?)", [[i] for i in range(12)])
    for sql in ["SELECT lumo_register_concept('Node', 'node', 'id', '')",
                "SELECT lumo_register_property('Node', 'dist', 'dist')",
                f"SELECT lumo_register_relationship('Node', 'edge', 'Node', 'JT:{edges_from}:source_id:target_id#w')",
                "SELECT lumo_register_relationship('Node', 'reach', 'Node', 'JT:reach:source_id:target_id')"]:
        con.execute(sql).fetchall()
    transitive_closure_rules(con)
    register(con, "seed", rule("seed", ["[2,%3D,,[1,dist,a][5,,0.0]]"], body([SOURCE_FILTER], "[0,a,Node]"),
                               TROPICAL))
    register(con, "relax", rule("relax", ["[2,%3D,,[1,dist,b][2,%2B,,[1,dist,a][0,w,Primitive]]]"],
                                body(["[27,edge,a,[5,,b][0,w,Primitive]]"], AB), TROPICAL))
    for step in range(14):
        if step % 5 == 4:
            con.execute("DELETE FROM edge WHERE rowid IN (SELECT min(rowid) FROM edge)")
        elif step % 5 == 2:
            con.execute("UPDATE edge SET w = w + 1 WHERE rowid IN (SELECT max(rowid) FROM edge)")
        else:
            con.executemany("INSERT INTO edge VALUES (?, ?, ?)",
                            [[rnd.randrange(12), rnd.randrange(12), float(rnd.randint(1, 5))] for _ in range(3)])
        evaluate(con)
        edges = con.execute("SELECT * FROM edge").fetchall()
        assert set(con.execute("SELECT * FROM reach").fetchall()) == closure(edges)
        assert con.execute("SELECT COUNT(*) FROM reach").fetchone()[0] == len(closure(edges))
        assert dict(con.execute("SELECT id, dist FROM node WHERE dist IS NOT NULL").fetchall()) == relax(
            0, edges, 0.0, min, lambda d, w: d + w)


# Changes to rows an evaluation saw. Each comes with an appended edge, which alone would be taken from the change:
# the next evaluation must see that the table differs from its record and take the full road.
CHANGES_BELOW_THE_RECORD = {
    "update one cell": ["UPDATE edge SET target_id = 0 WHERE source_id = 3 AND target_id = 4"],
    "update an unread cell": ["UPDATE edge SET w = 9.5 WHERE source_id = 1"],
    "swap two rows' values": ["UPDATE edge SET target_id = CASE target_id WHEN 2 THEN 4 ELSE 2 END "
                              "WHERE (source_id, target_id) IN ((1, 2), (3, 4))"],
    "NULL to a value": ["UPDATE edge SET target_id = 0 WHERE target_id IS NULL"],
    "value to NULL": ["UPDATE edge SET target_id = NULL WHERE source_id = 2"],
    "delete and append the same row": ["DELETE FROM edge WHERE source_id = 3 AND target_id = 1",
                                       "INSERT INTO edge VALUES (3, 1, 1.0)"],
}


@pytest.mark.parametrize("change", sorted(CHANGES_BELOW_THE_RECORD))
def test_a_change_below_the_record_takes_the_full_road(graph, change):
    graph.execute("INSERT INTO edge VALUES (5, NULL, 2.0)")
    transitive_closure_rules(graph)
    graph.execute("CALL enable_logging('QueryLog')")

    def from_the_change():
        # Only an evaluation from the change reads the rows appended after its record.
        return logged_statements(graph, "rowid >= ")

    def check():
        edges = [e for e in graph.execute("SELECT * FROM edge").fetchall() if e[1] in NODES]
        assert set(graph.execute("SELECT * FROM reach").fetchall()) == closure(edges)
        assert graph.execute("SELECT COUNT(*) FROM reach").fetchone()[0] == len(closure(edges))

    evaluate(graph)
    for appended, sqls in [((4, 5), []), ((2, 5), CHANGES_BELOW_THE_RECORD[change])]:
        for sql in sqls:
            graph.execute(sql)
        graph.execute("INSERT INTO edge VALUES (?, ?, 1.0)", list(appended))
        before = from_the_change()
        evaluate(graph)
        check()
        assert (from_the_change() > before) == (not sqls)


def mark(con, end, where=""):
    return con.execute(f"SELECT m.* FROM (SELECT lumo_table_mark({end}, rowid, a, b, c, d, e) AS m FROM t {where})"
                       ).fetchone()


def test_table_mark_counts_and_sums_row_hashes():
    con = connect_with_lumo()
    con.execute("CREATE TABLE t (a INTEGER, b VARCHAR, c DOUBLE, d INTEGER[], e STRUCT(x INTEGER, y VARCHAR))")
    assert mark(con, 0) == (0, 0, 0, 0, 0, 0, 0)
    rnd = random.Random(5)
    rows = [[rnd.choice([None, rnd.randrange(-3, 3)]), rnd.choice([None, "", "x", "NULL"]),
             rnd.choice([None, 0.0, 1.5, float("nan")]), rnd.choice([None, [], [1], [None, 2]]),
             rnd.choice([None, {"x": 1, "y": None}, {"x": None, "y": "1"}])] for _ in range(3000)]
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", rows)
    con.execute("DELETE FROM t WHERE rowid % 7 = 3")
    for end in (0, 1, 1234, 2999, 3000, 10**12):
        c, s1, s2, ca, s1a, s2a, e = mark(con, end)
        # The first sum is of DuckDB's own row hash.
        assert (ca, s1a, e) == con.execute("SELECT count(*), sum(hash(a, b, c, d, e)::HUGEINT), max(rowid) + 1 "
                                           "FROM t").fetchone()
        assert (c, s1) == con.execute("SELECT count(*), coalesce(sum(hash(a, b, c, d, e)::HUGEINT), 0) FROM t "
                                      f"WHERE rowid < {end}").fetchone()
        # The rows from `end` on, marked alone, add up to the whole.
        appended = mark(con, 0, f"WHERE rowid >= {end}")
        assert (c + appended[3], s1 + appended[4], s2 + appended[5]) == (ca, s1a, s2a)
    # Rows a transaction appends lie above every committed row id: the committed rows keep their mark.
    committed = mark(con, 10**12)
    con.execute("BEGIN")
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", rows[:50])
    c, s1, s2, ca, s1a, s2a, e = mark(con, committed[6])
    assert (c, s1, s2) == committed[3:6] and ca == committed[3] + 50
    appended = mark(con, 0, f"WHERE rowid >= {committed[6]}")
    assert (c + appended[3], s1 + appended[4], s2 + appended[5]) == (ca, s1a, s2a)
    con.execute("ROLLBACK")
    # Grouped and as a window, each group's rows.
    for sql in ["SELECT a, lumo_table_mark(0, rowid, b).ca FROM t GROUP BY a",
                "SELECT DISTINCT a, lumo_table_mark(0, rowid, b) OVER (PARTITION BY a).ca FROM t"]:
        assert sorted(con.execute(sql).fetchall(), key=str) == sorted(
            con.execute("SELECT a, count(*) FROM t GROUP BY a").fetchall(), key=str)


@pytest.mark.parametrize("before,after", [
    ("(1, 'x'), (2, 'y')", "(1, 'y'), (2, 'x')"),  # values swapped between rows
    ("(1, NULL)", "(1, '')"),
    ("(NULL, 'x')", "(0, 'x')"),
    ("(1, 'x'), (1, 'x')", "(1, 'x')"),
])
def test_table_mark_tells_rows_apart(before, after):
    con = connect_with_lumo()
    marks = []
    for rows in (before, after):
        con.execute("CREATE OR REPLACE TABLE t (a INTEGER, b VARCHAR)")
        con.execute(f"INSERT INTO t VALUES {rows}")
        marks.append(con.execute("SELECT lumo_table_mark(0, rowid, a, b) FROM t").fetchone()[0])
    assert marks[0]["s1a"] != marks[1]["s1a"] and marks[0]["s2a"] != marks[1]["s2a"]


@pytest.mark.parametrize("sql,fragment", [
    ("SELECT lumo_table_mark(0, rowid) FROM t", "takes the end, the row id and at least one column, got 2"),
    ("SELECT lumo_table_mark(NULL, rowid, a) FROM t", "the end must not be NULL"),
    ("SELECT lumo_table_mark(a, rowid, a) FROM t", "the end must be a constant"),
    ("SELECT lumo_table_mark(0, NULL, a) FROM t", "the row id must not be NULL"),
    ("SELECT lumo_table_mark(0, CASE WHEN a = 2 THEN NULL ELSE rowid END, a) FROM t", "the row id must not be NULL"),
    ("SELECT lumo_table_mark(0, 9223372036854775807, a) FROM t", "a row id is too large"),
    ("SELECT lumo_table_mark(0, rowid, a) OVER (ORDER BY CASE WHEN a = 2 THEN NULL ELSE rowid END) FROM t", None),
])
def test_table_mark_refuses_bad_input(sql, fragment):
    con = connect_with_lumo()
    con.execute("CREATE TABLE t AS SELECT range::INTEGER AS a FROM range(5)")
    if fragment is None:
        assert len(con.execute(sql).fetchall()) == 5
        return
    with pytest.raises(duckdb.Error, match=r"lumo: lumo_table_mark:? " + re.escape(fragment)):
        con.execute(sql).fetchall()


@pytest.mark.parametrize("key_type,value_type", [
    ("BIGINT", "DOUBLE"),
    ("INTEGER", "DECIMAL(12,2)"),
    ("VARCHAR COLLATE NOCASE", "DOUBLE"),
    ("VARCHAR COLLATE NOCASE", "DECIMAL(12,2)"),
])
def test_evaluation_from_the_change_reads_no_catalog_of_its_own_tables(key_type, value_type):
    """Reachability, shortest distances and a bound read from the distances (a later stratum), over keys and
    values of several declared types (text keys compare without case, as their collation says), evaluated again
    after each append: from the change, with no catalog read of a table the evaluation made and no empty round
    buffer made ahead; equal to plain Python every time."""
    rnd = random.Random(f"{key_type}/{value_type}")
    text = key_type.startswith("VARCHAR")
    keys = [f"n{i}" if text else i for i in range(12)]
    con = connect_with_lumo()
    con.execute(f"CREATE TABLE node (id {key_type}, dist {value_type}, bound {value_type})")
    con.execute(f"CREATE TABLE edge (source_id {key_type}, target_id {key_type}, w {value_type})")
    con.execute(f"CREATE TABLE reach (source_id {key_type}, target_id {key_type})")
    con.executemany("INSERT INTO node (id) VALUES (?)", [[k] for k in keys])
    for sql in ["SELECT lumo_register_concept('Node', 'node', 'id', '')",
                "SELECT lumo_register_property('Node', 'dist', 'dist')",
                "SELECT lumo_register_property('Node', 'bound', 'bound')",
                "SELECT lumo_register_relationship('Node', 'edge', 'Node', 'JT:edge:source_id:target_id#w')",
                "SELECT lumo_register_relationship('Node', 'reach', 'Node', 'JT:reach:source_id:target_id')"]:
        con.execute(sql).fetchall()
    transitive_closure_rules(con)
    register(con, "bound", rule("bound", ["[2,%3D,,[1,bound,a][2,*,,[1,dist,a][5,,2]]]"], body([], "[0,a,Node]"),
                                TROPICAL))
    source = enc(f"'{keys[0]}'") if text else "0"
    register(con, "seed", rule("seed", ["[2,%3D,,[1,dist,a][5,,0.0]]"],
                               body([f"[2,%3D,,[1,id,a][5,,{source}]]"], "[0,a,Node]"), TROPICAL))
    register(con, "relax", rule("relax", ["[2,%3D,,[1,dist,b][2,%2B,,[1,dist,a][0,w,Primitive]]]"],
                                body(["[27,edge,a,[5,,b][0,w,Primitive]]"], AB), TROPICAL))

    def end():
        key = rnd.choice(keys)
        return key.upper() if text and rnd.random() < 0.3 else key

    def add_edges(count):
        con.executemany("INSERT INTO edge VALUES (?, ?, ?)", [[end(), end(), rnd.randint(1, 9) / 4] for _ in range(count)])

    def own_catalog_reads():
        return con.execute("SELECT count(*) FROM duckdb_logs WHERE (contains(message, ?) OR contains(message, ?)) "
                           "AND contains(message, ?)", ["duckdb_tables()", "duckdb_columns()", "lumo_x_"]).fetchone()[0]

    add_edges(30)
    evaluate(con)
    for step in range(4):
        add_edges(1 + step % 2)
        con.execute("CALL enable_logging('QueryLog')")
        evaluate(con)
        con.execute("CALL disable_logging()")
        assert logged_statements(con, "rowid >= ") > 0  # from the change
        assert own_catalog_reads() == 0
        assert logged_statements(con, 'CREATE TEMP TABLE "lumo_x_delta') == 0
        con.execute("CALL truncate_duckdb_logs()")
        # Plain Python over the same edges: an edge end names the node whose key it equals without case.
        canon = {str(k).lower(): k for k in keys}
        edges = [(canon[str(s).lower()], canon[str(t).lower()], float(w))
                 for s, t, w in con.execute("SELECT * FROM edge").fetchall()]
        # Pairs are spelled as the edges spell them (and kept once per spelling).
        reach = con.execute("SELECT * FROM reach").fetchall()
        assert {(canon[str(s).lower()], canon[str(t).lower()]) for s, t in reach} == closure(edges)
        got = {k: float(d) for k, d in con.execute("SELECT id, dist FROM node WHERE dist IS NOT NULL").fetchall()}
        assert got == relax(keys[0], edges, 0.0, min, lambda d, w: d + w)
        bound = {k: float(b) for k, b in con.execute("SELECT id, bound FROM node WHERE bound IS NOT NULL").fetchall()}
        assert bound == {k: 2 * d for k, d in got.items()}


def test_the_commit_mark_moves_on_every_committed_change_and_on_none_else():
    con = connect_with_lumo()
    mark = lambda: tuple(con.execute("SELECT lumo_commit_mark()").fetchone()[0].values())  # noqa: E731
    con.execute("CREATE TABLE t (a INTEGER)")
    before = mark()
    con.execute("SELECT * FROM t").fetchall()
    con.execute("CREATE TEMP TABLE scratch AS SELECT 1")
    assert mark() == before  # reads and temporary tables leave it
    changes = [
        lambda: con.execute("INSERT INTO t VALUES (1)"),
        lambda: con.cursor().execute("UPDATE t SET a = 2"),  # a connection of its own
        lambda: con.table("t").insert([3]),
        lambda: con.execute("DELETE FROM t WHERE a = 3"),
    ]
    for change in changes:
        change()
        assert mark() != before
        before = mark()
    # Inside a transaction: each statement of its own that may write moves the mark (an update of a row it appended
    # too), and its end does; a rollback counts no commit.
    con.execute("BEGIN")
    opened = mark()
    con.execute("INSERT INTO t VALUES (4)")
    inserted = mark()
    con.execute("UPDATE t SET a = 5 WHERE a = 4")
    assert len({opened, inserted, mark()}) == 3
    con.execute("ROLLBACK")
    assert mark()[0] == before[0]
    before = mark()
    con.execute("BEGIN")
    con.execute("INSERT INTO t VALUES (6)")
    con.execute("COMMIT")
    assert mark() != before


@pytest.mark.parametrize("value, absent", [
    ("[6,coalesce,,[1,dist,a][5,,-1.0]]", -1.0),  # a default asked for by name is taken
    ("[6,greatest,,[1,dist,a][5,,0.5]]", None),   # an absent derived value is no fact: nothing derived from it
], ids=["coalesce", "greatest"])
def test_a_head_reading_a_derived_property_takes_a_default_only_by_coalesce(graph, value, absent):
    register(graph, "near", rule("near", ["[2,%3D,,[1,dist,a][5,,1.0]]"],
                                 body(["[2,%3C%3D,,[1,id,a][5,,2]]"], "[0,a,Node]")))
    register(graph, "p", rule("p", [f"[2,%3D,,[1,prob,a]{value}]"], body(["[2,%3E%3D,,[1,id,a][5,,0]]"], "[0,a,Node]")))
    evaluate(graph)
    assert graph.execute("SELECT id, prob FROM node ORDER BY id").fetchall() == [
        (n, 1.0 if n <= 2 else absent) for n in NODES]
