"""predictions(domain) against predictions() of every node, with integer and text keys: the domain keeps exactly its
own rows with the same numbers, and the source concept's prediction columns mirror them."""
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


@pytest.mark.parametrize("text", [False, True], ids=["integer-keys", "text-keys"])
def test_predictions_of_a_domain_equal_those_of_every_node(text):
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
    m.con.execute(f"INSERT INTO cites SELECT 'e' || i, {key.replace('i', 'i % 120')}, "
                  f"{key.replace('i', '(i * 7) % 120')} FROM range(480) t(i)")
    gnn = GNN(graph=_Graph(m, Paper, Cites), property_transformer=PropertyTransformer(continuous=[Paper.f]),
              train=m.select(Paper.pid, Paper.label), n_epochs=3)
    _quiet(gnn.fit)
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
