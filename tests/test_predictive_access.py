"""The predictive functions inside transactions and under DuckDB's access settings: the extraction reads what the
caller's connection reads, uncommitted writes included; the functions that read on a connection of their own refuse
inside a transaction; no model file or library is touched once external access is off; oversized model files and
non-integer ids get plain errors."""
import os
import types

import pytest

from dovra_duckdb import Float, Integer, Model
from dovra_duckdb.reasoners.predictive import PropertyTransformer
from dovra_duckdb.reasoners.predictive.predictive_data import prepare_gnn_data
from lumo_support import ONNX_MODEL_STUB
from test_gnn_numpy import node_edge_shape
from test_tabicl import _customers


def _graph_world():
    m = Model()
    Paper = m.Concept("Paper", identify_by={"pid": Integer})
    Paper.f = m.Property(f"{Paper} has {Float:f}")
    graph = node_edge_shape(m, directed=True)
    m.con.execute("INSERT INTO paper VALUES (1, 1.0), (2, 2.0), (3, 3.0)")
    m.con.execute("INSERT INTO node VALUES (1), (2), (3)")
    m.con.execute("INSERT INTO edge VALUES ('a', 1, 2)")
    return m, Paper, graph


def _extract(m, Paper, graph):
    data = types.SimpleNamespace(model=m, graph=graph, property_transformer=PropertyTransformer(continuous=[Paper.f]),
                                 train_rel=None, val_rel=None, node_to_idx={}, idx_to_node={}, id_to_concept={},
                                 features_dict={}, edge_index_dict={})
    prepare_gnn_data(data)
    keys = sorted(data.idx_to_node["Paper"].values())
    pairs = sorted((data.idx_to_node["Paper"][s], data.idx_to_node["Paper"][d])
                   for s, d in data.edge_index_dict.get(("Paper", "to", "Paper"), []))
    return keys, pairs


def _oracle(m):
    keys = [r[0] for r in m.con.execute("SELECT pid FROM paper ORDER BY pid").fetchall()]
    pairs = m.con.execute("SELECT src_id, dst_id FROM edge ORDER BY ALL").fetchall()
    return keys, [tuple(p) for p in pairs]


@pytest.mark.parametrize("end", ["COMMIT", "ROLLBACK"])
def test_extraction_reads_the_callers_transaction(end):
    m, Paper, graph = _graph_world()
    before = _extract(m, Paper, graph)
    assert before == _oracle(m) == ([1, 2, 3], [(1, 2)])
    m.con.execute("BEGIN")
    m.con.execute("INSERT INTO paper VALUES (4, 4.0)")
    m.con.execute("INSERT INTO node VALUES (4)")
    m.con.execute("DELETE FROM edge WHERE src_id = 1")
    m.con.execute("INSERT INTO edge VALUES ('b', 3, 4), ('c', 4, 1)")
    m.con.execute("UPDATE edge SET dst_id = 2 WHERE src_id = 4")
    inside = _extract(m, Paper, graph)
    assert inside == _oracle(m) == ([1, 2, 3, 4], [(3, 4), (4, 2)])
    m.con.execute(end)
    assert _extract(m, Paper, graph) == _oracle(m) == (inside if end == "COMMIT" else before)


def test_functions_reading_on_their_own_connection_refuse_inside_a_transaction(tmp_path):
    from dovra_duckdb.reasoners.predictive.predictive_tabicl import TabICL
    from dovra_duckdb.reasoners.predictive.predictive_tabicl_quantiles import TabICLQuantiles

    model_file = tmp_path / "q.onnx"
    model_file.write_bytes(ONNX_MODEL_STUB)
    m, C, _ = _customers(n=30, labelled=20, target="value")
    x = "SELECT cid AS id, spend FROM customer ORDER BY cid"
    y = "SELECT value FROM customer WHERE value IS NOT NULL ORDER BY cid"
    call = f"SELECT count(*) FROM lumo_onnx_quantile_regress('{model_file}', '{x}', '{y}')"
    assert m.con.execute(call).fetchone() == (10,)
    est = TabICL(m, task_type="regression", train=m.select(C.cid, C.value))
    est.predict()
    m.con.execute("BEGIN")
    m.con.execute("UPDATE customer SET value = 0")
    with pytest.raises(ValueError, match=r"^TabICL \(tabfm_regress\) cannot run inside an open transaction"):
        est.predict()
    with pytest.raises(ValueError, match=r"^TabICLQuantiles \(lumo_onnx_quantile_regress\) cannot run inside"):
        TabICLQuantiles(m, train=m.select(C.cid, C.value), onnx_model_path=str(model_file)).predict()
    # Refused before any statement ran: the transaction is still usable and holds its write.
    assert m.con.execute("SELECT max(value) FROM customer").fetchone() == (0.0,)
    with pytest.raises(Exception, match="lumo: lumo_onnx_quantile_regress cannot run inside an open transaction"):
        m.con.execute(call).fetchall()
    m.con.execute("ROLLBACK")
    assert m.con.execute(call).fetchone() == (10,)


def test_no_file_is_touched_once_external_access_is_off(tmp_path):
    m = Model()
    real = tmp_path / "q.onnx"
    real.write_bytes(ONNX_MODEL_STUB)
    # Settable while access is on, and only to a regular file.
    with pytest.raises(Exception, match="lumo: lumo_onnxruntime_override_path must name a regular file"):
        m.con.execute(f"SET lumo_onnxruntime_override_path = '{tmp_path}'")
    m.con.execute("SET enable_external_access = false")
    with pytest.raises(Exception, match="lumo: lumo_onnxruntime_override_path cannot be set while "
                                        "enable_external_access is false"):
        m.con.execute(f"SET lumo_onnxruntime_override_path = '{real}'")
    assert m.con.execute("SELECT lumo_has_onnxruntime()").fetchone() == (False,)
    answers = set()
    for path in ("/etc/passwd", str(real), "/no/such/file"):
        for sql in (f"SELECT * FROM lumo_gnn_infer('{path}', 'Paper', 'SELECT 1', '{{}}', 'regression')",
                    f"SELECT * FROM lumo_onnx_quantile_regress('{path}', 'SELECT 1 AS id', 'SELECT 1.0')"):
            with pytest.raises(Exception) as err:
                m.con.execute(sql).fetchall()
            message = str(err.value).split("\n")[0]  # below it DuckDB quotes the statement itself
            assert "not allowed while enable_external_access is false" in message and path not in message
            answers.add((sql.split("(")[1].split("'")[0] == "", message))
    assert len(answers) == 2  # one answer per function, whatever the path


def test_an_oversized_model_file_is_refused_unread(tmp_path):
    m = Model()
    big = tmp_path / "big.onnx"
    with open(big, "wb") as handle:  # sparse: nothing is written, nothing must be read
        handle.truncate((1 << 31) + 10)
    m.Concept("Paper", identify_by={"id": Integer})
    with pytest.raises(Exception, match="lumo: lumo_gnn_infer: the model file is larger than the 2 GiB limit"):
        m.con.execute(f"SELECT * FROM lumo_gnn_infer('{big}', 'Paper', 'SELECT 1', '{{}}', 'regression')").fetchall()
    os.remove(big)


@pytest.mark.parametrize("ids, shown", [("'a'", "'a' (VARCHAR)"), ("1.5", "'1.5' (DECIMAL")])
def test_non_integer_ids_get_plain_errors(tmp_path, ids, shown):
    model_file = tmp_path / "q.onnx"
    model_file.write_bytes(ONNX_MODEL_STUB)
    m = Model()
    x = f"SELECT 1 AS id, 1.0 AS f UNION ALL SELECT {ids}, 2.0"
    with pytest.raises(Exception) as err:
        m.con.execute(f"SELECT * FROM lumo_onnx_quantile_regress('{model_file}', $x${x}$x$, 'SELECT 1.0')").fetchall()
    assert ("lumo: lumo_onnx_quantile_regress: the X query's id column must hold integers, got " + shown
            in str(err.value)), str(err.value)
    other = tmp_path / "not_a_model"
    other.write_text("hello")
    with pytest.raises(Exception, match="lumo: lumo_onnx_quantile_regress: the file .* is not an ONNX model"):
        m.con.execute(f"SELECT * FROM lumo_onnx_quantile_regress('{other}', 'SELECT 1 AS id', 'SELECT 1.0')")


def test_flattened_features_read_the_callers_transaction():
    from dovra_duckdb.reasoners.predictive.predictive_flatten import create_flatten_view

    m = Model()
    Customer = m.Concept("Customer", identify_by={"id": Integer})
    Order = m.Concept("Order", identify_by={"id": Integer})
    Order.customer = m.Property(f"{Order} placed by {Customer:customer}")
    Order.amount = m.Property(f"{Order} has {Float:amount}")
    m.con.execute("INSERT INTO customer VALUES (1), (2)")
    m.con.execute('INSERT INTO "order" VALUES (10, 1, 5.0)')
    create_flatten_view(m, Customer, "flat")
    read = 'SELECT id, customer_count, customer_amount_sum FROM flat ORDER BY id'
    oracle = ('SELECT c.id, COUNT(o.id), SUM(o.amount) FROM customer c LEFT JOIN "order" o ON o.customer_id = c.id '
              'GROUP BY c.id ORDER BY c.id')
    before = m.con.execute(read).fetchall()
    assert before == m.con.execute(oracle).fetchall() == [(1, 1, 5.0), (2, 0, None)]
    for end in ("ROLLBACK", "COMMIT"):
        m.con.execute("BEGIN")
        m.con.execute('INSERT INTO "order" VALUES (11, 2, 1.5)')
        m.con.execute('UPDATE "order" SET amount = 7.0 WHERE id = 10')
        inside = m.con.execute(read).fetchall()
        assert inside == m.con.execute(oracle).fetchall() == [(1, 1, 7.0), (2, 1, 1.5)]
        m.con.execute(end)
        assert m.con.execute(read).fetchall() == (before if end == "ROLLBACK" else inside)


def _tabfm_world(rows):
    """A model whose connection has the tabular extension and a table t(id, x, y); the context view holds the
    labelled rows, the probe view every row."""
    from dovra_duckdb.model_connection import load_anofox_tabfm_extension

    m = Model()
    assert load_anofox_tabfm_extension(m)
    m.con.execute("CREATE TABLE t (id BIGINT, x DOUBLE, y DOUBLE)")
    m.con.executemany("INSERT INTO t VALUES (?, ?, ?)", rows)
    m.con.execute('CREATE VIEW ctx AS SELECT x, id AS "__tabicl_rowid", y FROM t WHERE y IS NOT NULL')
    m.con.execute('CREATE VIEW probe AS SELECT x, id AS "__tabicl_rowid" FROM t')
    return m


_TABFM_CALLS = {
    "tabfm_classify": "SELECT \"__tabicl_rowid\", yhat, yhat_score FROM tabfm_classify('ctx', 'y', test := 'probe', "
                      "model := 'tabicl-v2', features := ['x', '__tabicl_rowid'], opts := MAP {'seed': '3'})",
    "tabfm_regress": "SELECT \"__tabicl_rowid\", yhat FROM tabfm_regress('ctx', 'y', test := 'probe', "
                     "model := 'tabicl-v2', features := ['x', '__tabicl_rowid'], opts := MAP {'seed': '3'})",
}


def _tabfm_answer(m, function):
    return sorted(m.con.execute(_TABFM_CALLS[function]).fetchall())


def _tabfm_oracle(m, function):
    """The same call in a fresh database holding exactly the rows the connection reads now."""
    rows = m.con.execute("SELECT id, x, y FROM t ORDER BY id").fetchall()
    return _tabfm_answer(_tabfm_world(rows), function)


@pytest.mark.parametrize("function", sorted(_TABFM_CALLS))
def test_raw_tabfm_calls_never_answer_from_other_rows_than_the_callers(function):
    # The tabular functions read their views on a connection of their own: outside a transaction that is what the
    # caller reads; inside one they refuse (rather than answer from committed rows) and the transaction goes on.
    rows = [(i, float(i % 7), float(i % 2) if i % 3 else None) for i in range(1, 31)]
    m = _tabfm_world(rows)
    before = _tabfm_answer(m, function)
    assert before == _tabfm_oracle(m, function) and len(before) == 30
    for end in ("ROLLBACK", "COMMIT"):
        m.con.execute("BEGIN")
        m.con.execute("INSERT INTO t VALUES (31, 2.0, 1.0), (32, 5.0, NULL)")
        m.con.execute("DELETE FROM t WHERE id IN (1, 2)")
        m.con.execute("UPDATE t SET y = 1 - y WHERE id % 5 = 0")
        seen = m.con.execute("SELECT count(*), sum(y) FROM t").fetchone()
        with pytest.raises(Exception, match=f"anofox_tabfm: {function}: cannot run inside an open transaction"):
            m.con.execute(_TABFM_CALLS[function]).fetchall()
        # Refused while binding: the transaction is still usable and still holds its writes.
        assert m.con.execute("SELECT count(*), sum(y) FROM t").fetchone() == seen
        m.con.execute("INSERT INTO t VALUES (33, 1.0, 0.0)")
        m.con.execute(end)
        after = _tabfm_answer(m, function)
        assert after == _tabfm_oracle(m, function)
        assert (after == before) == (end == "ROLLBACK")


def test_raw_lumo_model_calls_refuse_inside_a_transaction_and_leave_it_usable(tmp_path):
    model_file = tmp_path / "q.onnx"
    model_file.write_bytes(ONNX_MODEL_STUB)
    m = Model()
    m.Concept("Paper", identify_by={"id": Integer})
    m.con.execute("CREATE TABLE w (v INTEGER)")
    m.con.execute("BEGIN")
    m.con.execute("INSERT INTO w VALUES (1)")
    for name, sql in (
            ("lumo_gnn_infer", f"SELECT * FROM lumo_gnn_infer('{model_file}', 'Paper', 'SELECT 1', '{{}}', "
                               "'regression')"),
            ("lumo_onnx_quantile_regress", f"SELECT * FROM lumo_onnx_quantile_regress('{model_file}', "
                                           "'SELECT 1 AS id, 1.0 AS f', 'SELECT 1.0')")):
        with pytest.raises(Exception, match=f"lumo: {name} cannot run inside an open transaction"):
            m.con.execute(sql).fetchall()
        assert m.con.execute("SELECT count(*) FROM w").fetchone() == (1,)
    m.con.execute("COMMIT")
    assert m.con.execute("SELECT count(*) FROM w").fetchone() == (1,)
