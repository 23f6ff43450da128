"""An interrupt is the user's request to stop: the library neither swallows it nor retries the statement it stopped,
and every engine stops soon after a single interrupt, leaving the connection usable.

Stop times are bounded generously here (a shared two-core machine may be slow); DOVRA_INTERRUPT_MOMENTS (seconds,
comma-separated, e.g. "0.2,0.5,1,2,4") with DOVRA_INTERRUPT_STRICT=1 gives the long run and the one-second bound
(`make interrupt-times`).
"""
import ast
import contextlib
import importlib
import io
import json
import os
import pathlib
import shutil
import tempfile
import threading
import time

import duckdb
import pytest

import dovra_duckdb as dd
from dovra_duckdb import Float, Integer, JoinTable, Model, String, catalog_batch
from dovra_duckdb.reasoners.graph import Graph
from lumo_support import connect_with_lumo

SRC = pathlib.Path(__file__).resolve().parents[1] / "src" / "dovra_duckdb"


class InterruptedOnce:
    """A real connection whose next registration batch meets a real interrupt: a long query is interrupted instead."""

    def __init__(self, con):
        self.con, self.statements, self.armed = con, [], True

    def execute(self, sql, params=None):
        self.statements.append(sql)
        if self.armed and "FROM (VALUES" in sql:
            self.armed = False
            timer = threading.Timer(0.3, self.con.interrupt)
            timer.start()
            try:
                return self.con.execute("SELECT count(*) FROM range(10000000000) a")
            finally:
                timer.join()
        return self.con.execute(sql, params or [])


def test_a_registration_batch_stopped_by_an_interrupt_is_neither_retried_nor_swallowed():
    con = InterruptedOnce(connect_with_lumo())
    batch = catalog_batch.CatalogBatch()
    for i in range(3):
        batch.add("lumo_register_concept", (f"C{i}", f"c{i}", "id", ""))
    with pytest.raises(duckdb.InterruptException):
        batch.flush(con)
    assert len(con.statements) == 1  # no row-by-row retry, no probe
    assert len(batch) == 3  # nothing was issued: everything stays queued
    assert batch.flush(con) == [] and len(batch) == 0
    assert con.con.execute("SELECT 42").fetchone() == (42,)


def _broad_handlers():
    for path in sorted(SRC.rglob("*.py")):
        tree = ast.parse(path.read_text())
        for node in ast.walk(tree):
            if not isinstance(node, ast.ExceptHandler):
                continue
            names = [node.type] if not isinstance(node.type, ast.Tuple) else node.type.elts
            if node.type is not None and not any(getattr(n, "id", None) in ("Exception", "BaseException")
                                                 for n in names):
                continue
            yield path, node


def _lets_interrupts_through(handler):
    """A handler that ends by raising what it caught, hands an interrupt back before it could swallow it, or tests
    for one."""
    last = handler.body[-1]
    if isinstance(last, ast.Raise) and last.exc is None:
        return True
    for statement in handler.body:
        if isinstance(statement, ast.Expr) and getattr(getattr(statement.value, "func", None), "id",
                                                       "") == "reraise_interrupt":
            return True
        if isinstance(statement, (ast.Return, ast.Raise, ast.Continue, ast.Break, ast.Try, ast.If)):
            break
    return any(isinstance(n, ast.Name) and n.id == "is_interrupt" for n in ast.walk(handler))


def test_every_broad_except_lets_an_interrupt_through():
    swallowing = [f"{path.relative_to(SRC)}:{handler.lineno}" for path, handler in _broad_handlers()
                  if not _lets_interrupts_through(handler)]
    assert swallowing == []


# --- each engine stops soon after one interrupt -------------------------------------------------------------------

MOMENTS = [float(x) for x in os.environ.get("DOVRA_INTERRUPT_MOMENTS", "0.5").split(",")]
STRICT = os.environ.get("DOVRA_INTERRUPT_STRICT") == "1"
BOUND = 1.0 if STRICT else 15.0  # seconds from the interrupt to the end of the call
# The work outlasts the latest moment: the default run's moment needs a tenth of the long run's graphs.
LARGE = max(MOMENTS) > 1


def _quiet_model():
    with contextlib.redirect_stdout(io.StringIO()):
        return Model()


def closure_walk():
    """A linear closure over a chain: millions of pairs from one in-memory walk."""
    m = _quiet_model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    m.con.execute("CREATE TABLE edges (src BIGINT, dst BIGINT)")
    Node.edge = m.Relationship(f"{Node} links to {Node:dst}", mapped_to=JoinTable("edges", "src", "dst"))
    Node.reach = m.Relationship(f"{Node} reaches {Node:target}")
    a, b, c = Node.ref("a"), Node.ref("b"), Node.ref("c")
    m.where(a.edge(b)).define(a.reach(b))
    m.where(a.reach(b), b.edge(c)).define(a.reach(c))
    m.con.execute("INSERT INTO node SELECT range FROM range(6000)")
    m.con.execute("INSERT INTO edges SELECT range, range + 1 FROM range(5999)")
    return m, lambda: m.con.execute("SELECT count(*) FROM rel_node_reach_node").fetchall()


def relaxation():
    """Shortest distances over a large random graph: after the first round, relaxed in memory."""
    m = _quiet_model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Float:w}")
    Node.dist = m.Property(f"{Node} has {Float:dist}")
    n = 3000000 if LARGE else 600000  # at least a second and a half of rounds at the default moment
    m.con.execute(f"INSERT INTO node (id) SELECT range FROM range({n})")
    m.con.execute(f"INSERT OR IGNORE INTO rel_node_edge_node SELECT hash(i) % {n}, hash(-1 - i) % {n}, "
                  f"1.0 + i % 7 FROM range({n * 5}) t(i)")
    a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
    m.where(a.id < 100).define(a.dist(0.0))
    m.where(Node.edge(a, b, w)).define(b.dist(dd.min(a.dist + w)))
    return m, lambda: m.con.execute("SELECT max(dist) FROM node").fetchall()


def rule_rounds():
    """Shortest distances along a chain read inside an operand: one SQL round per node."""
    from test_datalog_interrupt import chain_model

    m, Node, _tables = chain_model()
    a = Node.ref("a")
    return m, lambda: m.where(a.dist >= 0).select(a.id, a.dist).to_df()


def graph_algorithm(name, params, nodes):
    """A community algorithm over a random graph, run on the model's own road: the nodes are a concept's rows, the
    edges an edge concept's (its table, made first, holds both ends), and the SQL the model compiles for the
    relation hands both to lumo."""
    def make():
        m = _quiet_model()
        m.con.execute(f"CREATE TABLE edge AS SELECT i AS id, CAST(hash(i) % {nodes} AS BIGINT) AS src_id, "
                      f"CAST(hash(-1 - i) % {nodes} AS BIGINT) AS dst_id FROM range({nodes * 5}) t(i)")
        Node = m.Concept("Node", identify_by={"id": Integer})
        Edge = m.Concept("Edge", identify_by={"id": Integer})
        Edge.src = m.Property(f"{Edge} from {Node:src}")
        Edge.dst = m.Property(f"{Edge} to {Node:dst}")
        g = Graph(m, directed=False, weighted=False, node_concept=Node, edge_concept=Edge,
                  edge_src_relationship=Edge.src, edge_dst_relationship=Edge.dst)
        m.con.execute(f"INSERT INTO node SELECT range FROM range({nodes})")
        a, label = Node.ref("a"), Integer.ref("label")
        sql = m.select(a.id, label).where(getattr(g, name)(**params)(a, label)).to_sql()
        return m, lambda: m.con.execute(f"SELECT count(*) FROM ({sql})").fetchall()
    make.__name__ = name
    return make


def gnn_inference():
    """A seven-layer network over every row of a concept, run inside DuckDB on the rows and edges lumo reads; the
    predictions fill a table, as the library's prediction road does."""
    onnx = pytest.importorskip("onnx")
    np = pytest.importorskip("numpy")
    from onnx import TensorProto, helper, numpy_helper

    m = _quiet_model()
    if not m.con.execute("SELECT lumo_has_onnxruntime()").fetchone()[0]:
        pytest.skip("ONNX Runtime is not available to lumo")
    rows = 1000000 if LARGE else 200000  # the run outlasts the latest moment several times over
    Person = m.Concept("Person", identify_by={"id": String})
    Person.score = m.Property(f"{Person} has {Float:score}")
    m.con.execute(f"INSERT INTO person SELECT 'p' || i, i % 97 FROM range({rows}) t(i)")
    m.con.execute(f"CREATE TABLE knows AS SELECT 'p' || (i % {rows}) AS src, 'Person' AS src_type, "
                  f"'p' || (hash(i) % {rows}) AS dst, 'Person' AS dst_type FROM range({rows * 2}) t(i)")
    rng = np.random.default_rng(0)
    nodes, weights, last, width = [], [], "x", 1
    for layer in range(7):
        out = 256 if layer < 6 else 1
        weights.append(numpy_helper.from_array((rng.normal(size=(width, out)) / np.sqrt(width)).astype(np.float32),
                                               f"w{layer}"))
        nodes.append(helper.make_node("MatMul", [last, f"w{layer}"], [f"h{layer}" if layer < 6 else "logits"]))
        if layer < 6:
            nodes.append(helper.make_node("Relu", [f"h{layer}"], [f"r{layer}"]))
            last = f"r{layer}"
        width = out
    graph = helper.make_graph(nodes, "mlp", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 1]),
                                             helper.make_tensor_value_info("edge_index", TensorProto.INT64, [2, "e"])],
                              [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", 1])], weights)
    proto = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    proto.ir_version = 8
    folder = tempfile.mkdtemp()
    onnx.save(proto, folder + "/mlp.onnx")
    encoder = json.dumps({"continuous": ["score"], "continuous_stats": {"Person.score": [48.0, 28.0]}})
    args = (folder + "/mlp.onnx", "Person", "SELECT * FROM knows", encoder, "regression")

    def run():
        try:
            m.con.execute("CREATE OR REPLACE TABLE predictions AS SELECT * FROM lumo_gnn_infer(?, ?, ?, ?, ?)", args)
        finally:
            shutil.rmtree(folder)
    return m, run


ENGINES = [closure_walk, relaxation, rule_rounds,
           graph_algorithm("leiden", dict(resolution=1.0, max_levels=100), 100000 if LARGE else 40000),
           graph_algorithm("infomap", dict(max_levels=3, max_sweeps=50, level_tolerance=0.0001,
                                           sweep_tolerance=0.000001, teleportation_rate=0.15,
                                           visit_rate_tolerance=1e-15), 300000),
           graph_algorithm("louvain", dict(max_levels=5, max_sweeps=50, level_tolerance=0.0001,
                                           sweep_tolerance=0.000001), 2000000 if LARGE else 300000),
           gnn_inference]


def stop_after(m, run, moment):
    """Runs ``run`` on a thread, sends exactly one interrupt ``moment`` seconds in; the seconds the call took to end
    after it and what it raised (None when it ended before the interrupt)."""
    outcome = {}

    def work():
        try:
            run()
            outcome["raised"] = None
        except BaseException as exc:  # noqa: B036 - reported to the test thread
            outcome["raised"] = exc
        outcome["end"] = time.monotonic()

    thread = threading.Thread(target=work)
    thread.start()
    thread.join(moment)
    sent = time.monotonic()
    m.con.interrupt()
    thread.join()
    if outcome["end"] < sent:
        assert outcome["raised"] is None, outcome["raised"]
        return None, None
    return outcome["end"] - sent, outcome["raised"]


@pytest.mark.parametrize("moment", MOMENTS)
@pytest.mark.parametrize("engine", ENGINES, ids=lambda e: e.__name__)
def test_an_engine_stops_soon_after_one_interrupt(engine, moment):
    m, run = engine()
    was_dirty = m.datalog_dirty
    took, raised = stop_after(m, run, moment)
    assert took is not None, f"{engine.__name__} ended before the interrupt at {moment} s: make its work larger"
    print(f"{engine.__name__} interrupted at {moment} s stopped in {took:.3f} s")
    assert isinstance(raised, duckdb.InterruptException), raised
    assert took < BOUND
    assert m.con.execute("SELECT 42").fetchone() == (42,)
    # An interrupted evaluation leaves the rules to evaluate again; a model without rules keeps its flag as it was.
    assert m.datalog_dirty is (bool(m.datalog_rules) or was_dirty)


def test_after_an_interrupted_evaluation_a_read_of_base_tables_does_not_wait_for_the_rules():
    from test_datalog_interrupt import chain_model

    m, Node, _tables = chain_model()
    a = Node.ref("a")
    took, raised = stop_after(m, lambda: m.where(a.dist >= 0).select(a.id, a.dist).to_df(), 0.5)
    assert isinstance(raised, duckdb.InterruptException), raised
    assert m.datalog_dirty is True
    # The edges and the node keys are no rule's output: reading them leaves the rules dirty, unevaluated.
    assert m.con.execute("SELECT count(*) FROM rel_node_edge_node").fetchone()[0] == 4999
    assert m.con.execute("SELECT count(*) FROM information_schema.tables").fetchone()[0] > 0
    assert m.datalog_dirty is True
    # A read of what the rules derive settles them first.
    m.con.execute("DELETE FROM rel_node_edge_node WHERE source_id >= 6")
    assert m.con.execute("SELECT count(dist) FROM node").fetchone()[0] == 7
    assert m.datalog_dirty is False


# --- an interrupt between two of the library's statements ---------------------------------------------------------


def _ranked_model():
    m = _quiet_model()
    Item = m.Concept("Item", identify_by={"id": Integer})
    Item.rank = m.Property(f"{Item} has {Integer:rank}")
    m.con.execute("INSERT INTO item (id) SELECT range FROM range(10)")
    a = Item.ref("a")
    m.where(a.id >= 0).define(a.rank(a.id * 2))
    return m, Item


def _read_rank_sum(m, Item):
    return m.con.execute("SELECT sum(rank) FROM item").fetchone()[0]


def _query_rank_sum(m, Item):
    a = Item.ref("a")
    return int(m.where(a.id >= 0).select(a.rank).to_df().iloc[:, 0].sum())


# (the Python step held up, the operation): a step of the rule evaluation between two of its statements, the
# proxy's step between settling the rules and the user's statement, a query's step between the rules and its read.
BETWEEN_STATEMENTS = [
    ("dovra_duckdb.compiler.datalog_compiler", "_narrow_to_affected_rules", _read_rank_sum),
    ("dovra_duckdb.proxy.ConnectionProxy", "_settle_rules", _read_rank_sum),
    ("dovra_duckdb.query.Query", "_check_requirements", _query_rank_sum),
]


def _resolve(dotted):
    module, _, attribute = dotted.rpartition(".")
    try:
        return importlib.import_module(dotted)
    except ImportError:
        return getattr(importlib.import_module(module), attribute)


@pytest.mark.parametrize("owner, step, operation", BETWEEN_STATEMENTS, ids=lambda x: getattr(x, "__name__", x))
def test_an_interrupt_between_two_statements_of_an_operation_stops_it(monkeypatch, owner, step, operation):
    m, Item = _ranked_model()
    owner = _resolve(owner)
    original = getattr(owner, step)
    reached, sent = threading.Event(), threading.Event()

    def held_up(*args, **kwargs):
        result = original(*args, **kwargs)
        if not reached.is_set():
            reached.set()
            assert sent.wait(10)
        return result

    monkeypatch.setattr(owner, step, held_up)
    outcome = {}

    def work():
        try:
            outcome["value"] = operation(m, Item)
        except BaseException as exc:  # noqa: B036 - reported to the test thread
            outcome["raised"] = exc

    thread = threading.Thread(target=work)
    thread.start()
    assert reached.wait(10)
    m.con.interrupt()  # no statement runs: DuckDB alone would forget it
    sent.set()
    thread.join()
    assert isinstance(outcome.get("raised"), duckdb.InterruptException), outcome
    # The interrupt was answered once: the connection and the model answer the next operation in full.
    assert m.con.execute("SELECT 42").fetchone() == (42,)
    assert operation(m, Item) == 90


def test_an_interrupt_while_no_operation_runs_stops_nothing():
    m, Item = _ranked_model()
    m.con.interrupt()
    assert _read_rank_sum(m, Item) == 90
    m.con.interrupt()
    assert _query_rank_sum(m, Item) == 90
