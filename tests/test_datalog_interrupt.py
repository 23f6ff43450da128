"""A long rule evaluation stops at con.interrupt() with DuckDB's own error, on both roads (its own connection
outside a transaction, statement by statement inside one), and leaves the catalog and data as they were."""
import threading

import duckdb
import pytest

import dovra_duckdb as dd
from dovra_duckdb import Float, Integer, Model

CHAIN = 5000  # nodes on one path: shortest distances along it take one round per node, each round a few rows


def chain_model():
    m = Model()
    Node = m.Concept("Node", identify_by={"id": Integer})
    Node.edge = m.Relationship(f"{Node} links to {Node:dst} with {Float:w}")
    Node.dist = m.Property(f"{Node} has {Float:dist}")
    m.con.execute(f"INSERT INTO node (id) SELECT range FROM range({CHAIN})")
    m.con.execute(f"INSERT INTO rel_node_edge_node SELECT range, range + 1, 1.0 FROM range({CHAIN - 1})")
    tables = m.con.execute("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall()
    a, b, w = Node.ref("a"), Node.ref("b"), Float.ref("w")
    m.where(a.id == 0).define(a.dist(0.0))
    # The distance is read inside an operand ((a.dist + w) + 0.0 is a.dist + w here), which keeps the rounds in
    # SQL: the in-memory relaxation would walk the whole chain before the first interrupt.
    m.where(Node.edge(a, b, w)).define(b.dist(dd.min((a.dist + w) + 0.0)))
    return m, Node, tables


def interrupted_read(m, Node):
    """Runs a read that evaluates the rules while another thread interrupts the connection every 0.2 s (an
    interrupt that lands between two statements of the library has nothing to stop)."""
    a = Node.ref("a")
    stop = threading.Event()

    def keep_interrupting():
        while not stop.wait(0.2):
            m.con.interrupt()

    thread = threading.Thread(target=keep_interrupting)
    thread.start()
    try:
        with pytest.raises(duckdb.InterruptException):
            m.where(a.dist >= 0).select(a.id, a.dist).to_df()
    finally:
        stop.set()
        thread.join()


@pytest.mark.parametrize("in_transaction", [False, True])
def test_interrupt_stops_rule_rounds_and_keeps_the_data(in_transaction):
    m, Node, tables = chain_model()
    if in_transaction:
        # BEGIN would settle the rules first: evaluation then starts inside the transaction, at the read.
        m.auto_evaluate_rules = False
        m.con.execute("BEGIN")
        m.con.execute(f"INSERT INTO rel_node_edge_node VALUES ({CHAIN - 1}, 0, 1.0)")
        m.auto_evaluate_rules = True
    interrupted_read(m, Node)
    # Reads below must not evaluate the rules again (every statement through the model's connection would).
    m.auto_evaluate_rules = False
    if in_transaction:
        m.con.execute("ROLLBACK")
    assert m.con.execute("SELECT COUNT(*) FROM node WHERE dist IS NOT NULL").fetchone()[0] == 0
    assert m.con.execute("SELECT COUNT(*) FROM rel_node_edge_node").fetchone()[0] == CHAIN - 1
    assert m.con.execute("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall() == tables
    assert m.datalog_dirty is True
    # The model still answers: on a short chain the rules evaluate in full.
    m.con.execute("DELETE FROM rel_node_edge_node WHERE source_id >= 6")
    m.auto_evaluate_rules = True
    a = Node.ref("a")
    got = m.where(a.dist >= 0).select(a.id.alias("n"), a.dist.alias("d")).to_df()
    assert sorted(map(tuple, got.itertuples(index=False))) == [(i, float(i)) for i in range(7)]
