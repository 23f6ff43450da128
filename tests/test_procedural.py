"""The procedural loop language: scopes, loops until their break conditions hold, the DML they compile to, and
their refusals."""
import re
import threading

import networkx as nx
import pytest

import dovra_duckdb.procedural as procedural
from dovra_duckdb import Float, Integer, JoinTable, Model
from dovra_duckdb.compiler import procedural_dml

EDGES = [(1, 2), (2, 3), (3, 1), (3, 4), (5, 6)]


@pytest.fixture
def graph():
    m = Model()
    node = m.Concept("N", identify_by={"id": Integer})
    node.links = m.Relationship(f"{node} links {node}")
    node.reached = m.Relationship(f"{node} is reached")
    node.dist = m.Property(f"{node} has {Integer:dist}")
    m.con.execute("INSERT INTO n (id) VALUES (1), (2), (3), (4), (5), (6)")
    m.con.execute("INSERT INTO rel_n_links_n VALUES " + ", ".join(f"({a}, {b})" for a, b in EDGES))
    return m, node


def _reached(m):
    return {r[0] for r in m.con.execute("SELECT id FROM n WHERE reached").fetchall()}


def test_loop_runs_until_its_break_condition_holds(graph):
    m, node = graph
    n = node.ref()
    with m.procedure(node.reached) as p:
        p.assign(node.reached(n, True), n.id == 1)
        with p.loop():
            a, b = node.ref(), node.ref()
            p.with_arity(1).upsert(node.reached(b, True), node.reached(a), a.links(b))
            p.break_if(node.reached(a), a.links(b), ~node.reached(b), empty=True)
    g = nx.DiGraph(EDGES)
    assert _reached(m) == nx.descendants(g, 1) | {1}
    assert m.datalog_dirty


def test_anchored_counter_reads_its_old_value_each_round():
    m = Model()
    with m.procedure() as p:
        it = m.Property(f"has iteration {Integer:iter}")
        p.assign(it(0))
        with p.loop():
            p.assign(it(it + 1))
            p.break_if(it >= 5)
        again = m.Property(f"has other {Integer:other}")
    assert m.con.execute('SELECT id, "iter" FROM "_procsingleton"').fetchall() == [(0, 5)]
    assert again.concept_ref is m._proc_singleton
    with m.procedure() as p:
        m.Property(f"has third {Integer:third}")
    assert m.con.execute('SELECT count(*) FROM "_procsingleton"').fetchone() == (1,)


def test_do_while_runs_once_and_break_placement_does_not_matter(graph):
    m, node = graph
    n = node.ref()
    with m.procedure(node.dist) as p:
        with p.loop():
            p.break_if(n.id == 1)
            p.assign(n.dist(7), n.id == 2)
    assert m.con.execute("SELECT id FROM n WHERE dist = 7").fetchall() == [(2,)]


def test_refusals_of_relations_not_given(graph):
    m, node = graph
    with m.procedure() as p:
        local = m.Relationship(f"{node} is local")
        p.empty(local)
        with pytest.raises(ValueError, match=re.escape(
                "Relation 'dist' is neither a procedure output (pass it as a model.procedure(...) argument) nor "
                "declared inside the procedure body")):
            p.assign(node.dist(1))
        with pytest.raises(ValueError, match="neither a procedure output"):
            p.empty(node.links)
    assert m.con.execute("SELECT count(*) FROM rel_n_links_n").fetchone() == (5,)
    with m.procedure(node.ref().dist) as p:
        p.assign(node.dist(3))  # another reference to the same property
    with m.procedure() as p:
        with pytest.raises(ValueError, match="neither a procedure output"):
            p.empty(local)  # declared in an earlier scope only


@pytest.mark.parametrize("body, error, message", [
    (lambda p, n: p.break_if(n.id == 1), ValueError, "p.break_if(...) may only be called inside a `with p.loop():`"),
    (lambda p, n: p.loop().__enter__() and p.loop().__enter__(), ValueError, "Nested `with p.loop():` blocks"),
], ids=["break outside a loop", "nested loops"])
def test_loop_misuse(graph, body, error, message):
    m, node = graph
    with m.procedure() as p:
        with pytest.raises(error, match=re.escape(message)):
            body(p, node.ref())


def test_loop_without_break_and_loop_that_never_converges(graph, monkeypatch):
    m, node = graph
    n = node.ref()
    with m.procedure(node.dist) as p:
        with pytest.raises(ValueError, match="recorded no p.break_if"):
            with p.loop():
                p.assign(n.dist(1), n.id == 1)
        assert m.con.execute("SELECT count(dist) FROM n").fetchone() == (0,)
        monkeypatch.setattr(procedural, "MAX_LOOP_ITERATIONS", 3)
        with pytest.raises(RuntimeError, match="Loop did not converge within 3 iterations"):
            with p.loop():
                p.raw_sql("UPDATE n SET dist = coalesce(dist, 0) + 1 WHERE id = 1")
                p.break_if(n.id == 99)
    assert m.con.execute("SELECT dist FROM n WHERE id = 1").fetchone() == (3,)


def test_scope_restores_entry_points_and_tracks_only_its_own_thread(graph):
    m, node = graph
    before = (m.Concept, m.Property, m.Relationship)
    other = {}
    with pytest.raises(KeyError):
        with m.procedure() as p:
            t = threading.Thread(target=lambda: other.update(rel=m.Relationship(f"{node} is elsewhere")))
            t.start()
            t.join()
            with pytest.raises(ValueError, match="neither a procedure output"):
                p.empty(other["rel"])
            raise KeyError("body failed")
    assert (m.Concept, m.Property, m.Relationship) == before
    assert "Concept" not in m.__dict__


def test_assign_on_a_bridge_removes_repeated_rows_and_keeps_data_on_failure(graph):
    m, node = graph
    a, b = node.ref(), node.ref()
    with m.procedure(node.links) as p:
        # Each (a, b) pair is produced twice (once per c), which must not hit the bridge's key.
        c = node.ref()
        p.assign(a.links(b), a.id == 1, b.id == 4, c.id <= 2)
        assert m.con.execute("SELECT * FROM rel_n_links_n").fetchall() == [(1, 4)]
        with pytest.raises(Exception):
            p.raw_sql(["DELETE FROM rel_n_links_n", "INSERT INTO no_such_table VALUES (1)"])
    assert m.con.execute("SELECT * FROM rel_n_links_n").fetchall() == [(1, 4)]


@pytest.mark.parametrize("end", ["COMMIT", "ROLLBACK"])
def test_a_procedure_inside_the_callers_transaction_writes_in_it(graph, end):
    m, node = graph
    m.con.execute("BEGIN")
    m.con.execute("INSERT INTO n (id) VALUES (7)")
    a, b = node.ref(), node.ref()
    with m.procedure(node.links) as p:
        p.assign(a.links(b), a.id == 7, b.id == 1)
        p.raw_sql(["INSERT INTO rel_n_links_n VALUES (7, 2)", "INSERT INTO rel_n_links_n VALUES (7, 3)"])
    # The transaction stays open and usable, holding its own row and the procedure's.
    assert m.con.execute("SELECT * FROM rel_n_links_n ORDER BY ALL").fetchall() == [(7, 1), (7, 2), (7, 3)]
    m.con.execute(end)
    expected = [(7, 1), (7, 2), (7, 3)] if end == "COMMIT" else sorted(EDGES)
    assert m.con.execute("SELECT * FROM rel_n_links_n ORDER BY ALL").fetchall() == expected
    assert m.con.execute("SELECT count(*) FROM n").fetchone()[0] == (7 if end == "COMMIT" else 6)


def test_weighted_upsert_and_its_key_checks():
    m = Model()
    node = m.Concept("N", identify_by={"id": Integer})
    m.con.execute("INSERT INTO n (id) VALUES (1), (2)")
    m.con.execute("CREATE TABLE w (s BIGINT, t BIGINT, v DOUBLE, PRIMARY KEY (s, t))")
    node.w = m.Property(f"{node} to {node} weighs {Float:v}", mapped_to=JoinTable("w", "s", "t"))
    a, b = node.ref(), node.ref()
    with m.procedure(node.w) as p:
        p.with_arity(2).upsert(node.w(a, b, 2.5), a.id == 1, b.id == 2)
        p.with_arity(2).upsert(node.w(a, b, 3.5), a.id == 1, b.id == 2)
        with pytest.raises(ValueError, match=re.escape("must use with_arity(2) (keyed on its (src, tgt) pair) -- "
                                                       "got arity 1.")):
            p.with_arity(1).upsert(node.w(a, b, 1.0), a.id == 1, b.id == 2)
    assert m.con.execute("SELECT * FROM w").fetchall() == [(1, 2, 3.5)]


def test_plain_bridge_upsert_checks_arity_and_key(graph):
    m, node = graph
    a, b = node.ref(), node.ref()
    with m.procedure(node.links) as p:
        with pytest.raises(NotImplementedError, match="Keyed \\(arity>0\\) upsert on a plain"):
            p.with_arity(1).upsert(a.links(b), a.id == 4, b.id == 5)
        p.with_arity(0).upsert(a.links(b), a.id == 4, b.id == 5)
        p.with_arity(0).upsert(a.links(b), a.id == 4, b.id == 5)
    assert m.con.execute("SELECT * FROM rel_n_links_n WHERE source_id = 4").fetchall() == [(4, 5)]
    with pytest.raises(ValueError, match=re.escape("upsert(with_arity=2) on 'nope' requires a UNIQUE/PRIMARY KEY")):
        procedural_dml._validate_conflict_key(m, "nope", ["source_id", "target_id"])


def test_physical_records(graph):
    m, node = graph
    record = procedural_dml.resolve_relation_physical
    assert record(node.reached.prop_obj, m) == dict(kind="flag_column", table="n", pk_col="id", value_col="reached",
                                                   is_boolean=True)
    assert record(node.links.prop_obj, m)["kind"] == "join_table"
    assert record(node.dist.prop_obj, m) == dict(kind="scalar_column", table="n", pk_col="id", value_col="dist")
    with pytest.raises(ValueError, match="Unsupported relation type for procedural DML: int"):
        record(3, m)
    with pytest.raises(ValueError, match="Unsupported arity 1 for relationship consequence"):
        procedural_dml.extract_consequence(node.links.prop_obj(node.ref()))
    assert procedural_dml.build_empty_sql(record(node.reached.prop_obj, m), m) == ['UPDATE "n" SET "reached" = FALSE;']


def test_assign_from_a_regular_path_query(graph):
    m, node = graph
    n = node.ref()
    r = m.rpq(5, node.links.star(), selector="REACHABLE").paths()
    with m.procedure(node.reached) as p:
        p.assign(node.reached(n, True), n.id == r.dst)
    assert _reached(m) == {5, 6}


@pytest.fixture
def scored():
    m = Model()
    node = m.Concept("N", identify_by={"id": Integer})
    node.links = m.Relationship(f"{node} links {node}")
    node.dist = m.Property(f"{node} has {Integer:dist}")
    node.bonus = m.Property(f"{node} has {Integer:bonus}")
    m.con.execute("INSERT INTO n (id, dist, bonus) VALUES (1, 10, 5), (2, 20, NULL), (3, 30, 7), (4, 40, 7)")
    m.con.execute("INSERT INTO rel_n_links_n VALUES (1, 2), (3, 2), (4, 3), (1, 3), (3, 3)")
    m.con.execute("CREATE TABLE expected AS SELECT * FROM n")
    return m, node


# Each statement writes n.dist; the oracle is the same change written by hand on a copy of the table.
@pytest.mark.parametrize("write, oracle", [
    (lambda p, n, a, b: p.with_arity(1).upsert(n.dist(a, a.bonus)),
     "UPDATE expected SET dist = bonus WHERE bonus IS NOT NULL"),
    (lambda p, n, a, b: p.assign(n.dist(a, a.bonus)), "UPDATE expected SET dist = bonus"),
    (lambda p, n, a, b: p.with_arity(1).upsert(n.dist(b, a.bonus), a.links(b), a.id == 4),
     "UPDATE expected SET dist = 7 WHERE id = 3"),
    (lambda p, n, a, b: p.with_arity(1).upsert(n.dist(b, a.bonus + 1), a.links(b), a.bonus == 7),
     "UPDATE expected SET dist = 8 WHERE id IN (2, 3)"),
    (lambda p, n, a, b: p.with_arity(1).upsert(n.dist(b, 0), a.links(b), a.id == 1),
     "UPDATE expected SET dist = 0 WHERE id IN (2, 3)"),
], ids=["upsert-skips-a-lacking-member", "assign-clears-what-it-does-not-name", "upsert-through-a-link",
        "two-sources-agreeing", "literal-value"])
def test_column_writes_keep_what_no_fact_names(scored, write, oracle):
    m, node = scored
    a, b = node.ref(), node.ref()
    with m.procedure(node.dist) as p:
        write(p, node, a, b)
    m.con.execute(oracle)
    got = m.con.execute("SELECT id, dist FROM n ORDER BY id").fetchall()
    assert got == m.con.execute("SELECT id, dist FROM expected ORDER BY id").fetchall()


@pytest.mark.parametrize("write", [
    lambda p, n, a, b: p.with_arity(1).upsert(n.dist(b, a.dist), a.links(b)),
    lambda p, n, a, b: p.assign(n.dist(b, a.id), a.links(b)),
], ids=["upsert", "assign"])
def test_two_values_for_one_key_stop_the_write(scored, write):
    m, node = scored
    a, b = node.ref(), node.ref()
    with m.procedure(node.dist) as p:
        with pytest.raises(Exception, match=re.escape("n.dist takes one value per key, but the rows to write give "
                                                      "the key ")):
            write(p, node, a, b)
    assert m.con.execute("SELECT id, dist FROM n ORDER BY id").fetchall() == [(1, 10), (2, 20), (3, 30), (4, 40)]


def test_a_weighted_pair_given_two_values_stops_the_upsert():
    m = Model()
    node = m.Concept("N", identify_by={"id": Integer})
    m.con.execute("INSERT INTO n (id) VALUES (1), (2), (3)")
    m.con.execute("CREATE TABLE w (s BIGINT, t BIGINT, v DOUBLE, PRIMARY KEY (s, t))")
    node.w = m.Property(f"{node} to {node} weighs {Float:v}", mapped_to=JoinTable("w", "s", "t"))
    a, b, c = node.ref(), node.ref(), node.ref()
    with m.procedure(node.w) as p:
        with pytest.raises(Exception, match="w.v takes one value per key"):
            p.with_arity(2).upsert(node.w(a, b, c.id), a.id == 1, b.id == 2, c.id >= 2)
        p.with_arity(2).upsert(node.w(a, b, c.id), a.id == 1, b.id == 2, c.id == 3)
    assert m.con.execute("SELECT * FROM w").fetchall() == [(1, 2, 3.0)]
