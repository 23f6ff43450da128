"""predictions(domain) against predictions() of every node, with integer and text keys: the domain keeps exactly its
own rows with the same numbers, and the source concept's prediction columns mirror them. A domain's rows equal those
of a full run of the graph as DuckDB holds it, whatever was written since the last call and on whichever road; a
prediction table changed behind the model is made anew; the in-process road follows the model's weights."""
import contextlib
import io

import pytest

from dovra_duckdb import Float, Integer, Model, String
from dovra_duckdb.reasoners.predictive import GNN, PropertyTransformer, predictive_nn

pytestmark = pytest.mark.skipif(not predictive_nn.HAS_TORCH_PYG, reason="torch with PyTorch Geometric not installed")


class _Graph:
    def __init__(self, model, node, edge):
        self.model, self._node_concept, self._edge_concept = model, node, edge
        self._edge_src_relationship, self._edge_dst_relationship = edge.src, edge.dst
        self._edge_weight_relationship = None
        self.weighted, self.directed = False, True


def _rows(m, gnn):
    return {r[0]: r[1:] for r in m.con.execute(
        f"SELECT id, probs, predicted_labels, predicted_value FROM lumo_pred_{gnn.gnn_name}").fetchall()}


def _quiet(call):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return call()


def _cites_model(text=False, cited=120, citations=480):
    """120 papers, `citations` citations among the first `cited` of them (the others cite nothing and are never
    cited); a torch model fitted on them."""
    import torch

    torch.manual_seed(0)
    m = Model()
    Paper = m.Concept("Paper", identify_by={"pid": String if text else Integer})
    Paper.f = m.Property(f"{Paper} has {Float:f}")
    Paper.label = m.Property(f"{Paper} has {Integer:label}")
    Cites = m.Concept("Cites")
    Cites.src = m.Property(f"{Cites} from {Paper:src}")
    Cites.dst = m.Property(f"{Cites} to {Paper:dst}")
    key = "'k' || i" if text else "i"
    m.con.execute(f"INSERT INTO paper SELECT {key}, (i * 37 % 11) / 11.0, i % 2 FROM range(120) t(i)")
    m.con.execute(f"INSERT INTO cites SELECT 'e' || i, {key.replace('i', f'i % {cited}')}, "
                  f"{key.replace('i', f'(i * 7) % {cited}')} FROM range({citations}) t(i)")
    gnn = GNN(graph=_Graph(m, Paper, Cites), property_transformer=PropertyTransformer(continuous=[Paper.f]),
              train=m.select(Paper.pid, Paper.label), n_epochs=3)
    _quiet(gnn.fit)
    return m, Paper, gnn


@pytest.mark.parametrize("text", [False, True], ids=["integer-keys", "text-keys"])
def test_predictions_of_a_domain_equal_those_of_every_node(text):
    m, Paper, gnn = _cites_model(text)
    _quiet(gnn.predictions)
    every = _rows(m, gnn)
    assert len(every) == 120
    for cut in (7, 60, 0):  # 60: no paper, an empty domain
        p = Paper.ref("p")
        _quiet(lambda: gnn.predictions(m.select(p.pid).where(p.f * 11 >= cut)))
        wanted = {r[0] for r in m.con.execute(f"SELECT CAST(pid AS VARCHAR) FROM paper WHERE f * 11 >= {cut}")
                  .fetchall()}
        assert _rows(m, gnn) == {k: every[k] for k in wanted}
        assert len(wanted) == sum(1 for i in range(120) if i * 37 % 11 >= cut)
    mirrored = dict(m.con.execute("SELECT CAST(pid AS VARCHAR), predictions_probs FROM paper").fetchall())
    assert mirrored == {k: v[0] for k, v in every.items()}


def _full_run(m, gnn):
    """lumo's predictions of every paper from the exported file and the graph as it stands, nothing kept."""
    from dovra_duckdb.reasoners.predictive.predictive_data import get_edges_query

    rows = m.con._con.execute("SELECT * FROM lumo_gnn_infer(?, ?, ?, ?, ?)", [
        gnn.onnx_model_path, "Paper", get_edges_query(gnn.graph, undirected=False),
        gnn.property_transformer.to_json(), gnn.task_type]).fetchall()
    return {r[0]: r[1:] for r in rows}


# Each write goes around the model's connection proxy, so only DuckDB can tell that the graph changed.
_WRITES = [
    ("a feature", "UPDATE paper SET f = f + 0.5 WHERE pid IN (3, 50)"),
    ("an isolated paper's feature", "UPDATE paper SET f = 4.0 WHERE pid = 115"),
    ("a new citation", "INSERT INTO cites VALUES ('new', 115, 3)"),
    ("citations gone", "DELETE FROM cites WHERE dst_id = 3"),
    ("a new paper", "INSERT INTO paper (pid, f, label) VALUES (500, 0.25, 1)"),
    ("two features swapped", "UPDATE paper SET f = CASE pid WHEN 1 THEN 8 / 11 ELSE 4 / 11 END WHERE pid IN (1, 2)"),
]
# One paper with no citation, a paper with the papers it cites and those citing it (overlapping neighbourhoods),
# a spread of papers, a key no paper has.
_DOMAINS = [[115], [3, 21, 7, 49, 0, 110], list(range(0, 120, 9)), [999]]


@pytest.mark.skipif(not predictive_nn.HAS_TORCH_PYG, reason="torch with PyTorch Geometric not installed")
@pytest.mark.parametrize("label, write", _WRITES, ids=[w[0] for w in _WRITES])
def test_domains_answer_as_a_full_run_of_the_graph_as_it_stands(label, write):
    m, Paper, gnn = _cites_model(cited=110, citations=440)
    if not m.con.execute("SELECT lumo_has_onnxruntime()").fetchone()[0]:
        pytest.skip("ONNX Runtime is not installed")

    def check():
        full = _full_run(m, gnn)
        for keys in _DOMAINS:
            p = Paper.ref("p")
            _quiet(lambda: gnn.predictions(m.select(p.pid).where(p.pid.isin(keys))))
            assert _rows(m, gnn) == {str(k): full[str(k)] for k in keys if str(k) in full}
        return full

    _quiet(gnn.predictions)
    before = check()
    kept = gnn._kept_predictions
    assert kept is not None
    # What a call writes itself (the prediction columns of paper, the prediction table) keeps the kept rows good.
    check()
    assert gnn._kept_predictions is kept
    m.con._con.execute(write)
    after = check()
    assert gnn._kept_predictions is not kept and after != before


@pytest.mark.skipif(not predictive_nn.HAS_TORCH_PYG, reason="torch with PyTorch Geometric not installed")
@pytest.mark.parametrize("write", ["DROP TABLE lumo_pred_{name}", "ALTER TABLE lumo_pred_{name} DROP COLUMN pid",
                                   "ALTER TABLE paper DROP COLUMN predictions_probs", None])
def test_a_prediction_table_changed_behind_the_model_is_made_anew(write):
    m, Paper, gnn = _cites_model(cited=110, citations=440)
    _quiet(gnn.predictions)
    every = _rows(m, gnn)
    if write is not None:
        m.con._con.execute(write.format(name=gnn.gnn_name))
    p = Paper.ref("p")
    relation = _quiet(lambda: gnn.predictions(m.select(p.pid).where(p.pid.isin([3, 115]))))
    assert _rows(m, gnn) == {k: every[k] for k in ("3", "115")}
    assert m.con.execute(f"SELECT pid, id FROM lumo_pred_{gnn.gnn_name} ORDER BY pid").fetchall() == [
        (3, "3"), (115, "115")]
    mirrored = dict(m.con.execute("SELECT pid, predictions_probs FROM paper WHERE pid IN (3, 115)").fetchall())
    assert mirrored == {3: every["3"][0], 115: every["115"][0]}
    assert sorted(m.where(relation.probs >= 0).select(relation.probs).to_df().iloc[:, 0]) == sorted(
        (every["3"][0], every["115"][0]))


@pytest.mark.skipif(not predictive_nn.HAS_TORCH_PYG, reason="torch with PyTorch Geometric not installed")
def test_the_in_process_road_answers_from_the_weights_as_they_are():
    import torch

    m, Paper, gnn = _cites_model(cited=110, citations=440)
    keys = [3, 21, 115]

    def in_process():
        probs, labels, values = predictive_nn.evaluate_gnn_local(gnn.torch_model, gnn.pyg_data, keys,
                                                                 gnn.node_to_idx, "Paper", gnn.task_type)
        return {str(k): (p, int(lab), v) for k, p, lab, v in zip(keys, probs, labels, values)}

    p = Paper.ref("p")
    # Inside a transaction lumo cannot read the graph: the model runs in process.
    m.con.execute("BEGIN")
    try:
        for _ in range(2):
            _quiet(lambda: gnn.predictions(m.select(p.pid).where(p.pid.isin(keys))))
            before = _rows(m, gnn)
            assert before == in_process()
        with torch.no_grad():
            next(gnn.torch_model.parameters()).add_(0.5)
        _quiet(lambda: gnn.predictions(m.select(p.pid).where(p.pid.isin(keys))))
        assert _rows(m, gnn) == in_process() != before
    finally:
        m.con.execute("ROLLBACK")


@pytest.mark.skipif(not predictive_nn.HAS_TORCH_PYG, reason="torch with PyTorch Geometric not installed")
@pytest.mark.parametrize("write", [None, "UPDATE lumo_pred_{name} SET probs = -1 WHERE pid = 3",
                                   "DELETE FROM lumo_pred_{name} WHERE pid = 115",
                                   "INSERT INTO lumo_pred_{name} VALUES ('7', 0.5, 1, 0.0, 7)",
                                   "UPDATE lumo_pred_{name} SET pid = 4 WHERE pid = 3",
                                   "UPDATE paper SET predictions_probs = NULL WHERE pid = 115",
                                   "UPDATE paper SET predictions_predicted_labels = 7 WHERE pid = 3"],
                         ids=["nothing", "a probability", "a row gone", "a row more", "a key column",
                              "a mirrored probability", "a mirrored label"])
def test_a_repeated_call_writes_only_what_is_not_in_place(write):
    m, Paper, gnn = _cites_model(cited=110, citations=440)
    _quiet(gnn.predictions)
    every = _rows(m, gnn)
    p = Paper.ref("p")

    def call():
        _quiet(lambda: gnn.predictions(m.select(p.pid).where(p.pid.isin([3, 115]))))
        return m.con.execute(f"SELECT rowid FROM lumo_pred_{gnn.gnn_name} ORDER BY rowid").fetchall()

    written = call()
    if write is not None:
        m.con._con.execute(write.format(name=gnn.gnn_name))
    # Rows already in place are left as they are (the same row ids); anything changed behind the model is written anew.
    assert (call() == written) == (write is None)
    assert _rows(m, gnn) == {k: every[k] for k in ("3", "115")}
    assert m.con.execute(f"SELECT pid, id FROM lumo_pred_{gnn.gnn_name} ORDER BY pid").fetchall() == [
        (3, "3"), (115, "115")]
    mirrored = m.con.execute("SELECT pid, predictions_probs, predictions_predicted_labels FROM paper "
                             "WHERE pid IN (3, 115) ORDER BY pid").fetchall()
    assert mirrored == [(3, every["3"][0], every["3"][1]), (115, every["115"][0], every["115"][1])]
    # Writing other prediction rows leaves what the model's queries compile to as it was.
    generation = m.con.compile_generation()
    _quiet(lambda: gnn.predictions(m.select(p.pid).where(p.pid.isin([3]))))
    assert m.con.compile_generation() == generation
    assert _rows(m, gnn) == {"3": every["3"]}


@pytest.mark.skipif(not predictive_nn.HAS_TORCH_PYG, reason="torch with PyTorch Geometric not installed")
def test_a_write_to_a_table_the_graph_does_not_read_keeps_the_kept_rows():
    """Neither the run's rows nor the exported file's confirmation are dropped for another concept's rows."""
    m, Paper, gnn = _cites_model(cited=110, citations=440)
    if not m.con.execute("SELECT lumo_has_onnxruntime()").fetchone()[0]:
        pytest.skip("ONNX Runtime is not installed")
    m.Concept("Venue", identify_by={"vid": Integer})
    m.con.execute("INSERT INTO venue VALUES (1)")
    p = Paper.ref("p")
    _quiet(lambda: gnn.predictions(m.select(p.pid).where(p.pid.isin([3, 115]))))
    kept, confirmed = gnn._kept_predictions, gnn._onnx_export_confirmed
    before = _rows(m, gnn)
    for write in ("INSERT INTO venue VALUES (2)", "UPDATE venue SET vid = 5 WHERE vid = 1"):
        m.con._con.execute(write)
        _quiet(lambda: gnn.predictions(m.select(p.pid).where(p.pid.isin([3, 21]))))
        assert gnn._kept_predictions is kept and gnn._onnx_export_confirmed[0] == confirmed[0]
    _quiet(lambda: gnn.predictions(m.select(p.pid).where(p.pid.isin([3, 115]))))
    assert _rows(m, gnn) == before
    assert gnn._kept_predictions is kept


def _cursor_write(sql):
    def write(m):
        cursor = m.con._con.cursor()
        cursor.execute(sql)
        cursor.close()
    return write


def _cursor_transaction(sql):
    def write(m):
        cursor = m.con._con.cursor()
        cursor.execute("BEGIN")
        cursor.execute(sql)
        cursor.execute("COMMIT")
        cursor.close()
    return write


@pytest.mark.skipif(not predictive_nn.HAS_TORCH_PYG, reason="torch with PyTorch Geometric not installed")
@pytest.mark.parametrize("write", [
    _cursor_write("UPDATE paper SET f = f + 0.5 WHERE pid = 3"),
    _cursor_transaction("INSERT INTO cites VALUES ('new', 50, 3)"),
    lambda m: m.con._con.execute("DELETE FROM cites WHERE dst_id = 3"),
    lambda m: m.con.execute("UPDATE paper SET f = 0 WHERE pid IN (3, 50)"),
], ids=["cursor", "cursor-transaction", "raw", "model"])
def test_a_kept_graph_mark_gives_way_to_a_write_on_any_road(write):
    m, Paper, gnn = _cites_model(cited=110, citations=440)
    if not m.con.execute("SELECT lumo_has_onnxruntime()").fetchone()[0]:
        pytest.skip("ONNX Runtime is not installed")
    p = Paper.ref("p")

    def domain():
        _quiet(lambda: gnn.predictions(m.select(p.pid).where(p.pid.isin([3, 50]))))
        return _rows(m, gnn)

    before = domain()
    assert domain() == before and gnn._graph_mark_kept is not None
    kept = gnn._kept_predictions
    write(m)
    after = domain()
    full = _full_run(m, gnn)
    assert gnn._kept_predictions is not kept
    assert after == {k: full[k] for k in ("3", "50")} != before


@pytest.mark.skipif(not predictive_nn.HAS_TORCH_PYG, reason="torch with PyTorch Geometric not installed")
@pytest.mark.parametrize("make", ["CREATE TEMP TABLE scratch (x INTEGER)", "frame"])
def test_no_graph_mark_is_kept_beside_temporary_objects(make):
    """Writes to a connection's temporary tables and registered frames are counted by no commit."""
    import pandas as pd

    m, Paper, gnn = _cites_model(cited=110, citations=440)
    if not m.con.execute("SELECT lumo_has_onnxruntime()").fetchone()[0]:
        pytest.skip("ONNX Runtime is not installed")
    p = Paper.ref("p")
    _quiet(lambda: gnn.predictions(m.select(p.pid).where(p.pid.isin([3, 50]))))
    assert gnn._graph_mark_kept is not None
    if make == "frame":
        m.con._con.register("scratch", pd.DataFrame({"x": [1]}))
    else:
        m.con._con.execute(make)
    _quiet(lambda: gnn.predictions(m.select(p.pid).where(p.pid.isin([3, 50]))))
    assert gnn._graph_mark_kept is None
