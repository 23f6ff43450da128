"""The GNN's torch road: device resolution, parity of the numpy back-end with torch on shared weights, training on a
planted signal, explanation, pretraining with a warm start, and embeddings."""
import numpy as np
import pytest

from dovra_duckdb.reasoners.predictive import predictive_nn

pytestmark = pytest.mark.skipif(not predictive_nn.HAS_TORCH_PYG, reason="torch with PyTorch Geometric not installed")

if predictive_nn.HAS_TORCH_PYG:
    import torch

    torch.set_num_threads(1)    # the suite shares the machine; small graphs gain nothing from more
    from torch_geometric.data import HeteroData
    from torch_geometric.nn import to_hetero

from dovra_duckdb.reasoners.predictive.predictive_nn import (  # noqa: E402
    explain_gnn_local, get_hetero_conv_module, resolve_torch_device,
)
from dovra_duckdb.reasoners.predictive.predictive_numpy import NumpyHeteroSAGE  # noqa: E402
from test_gnn_numpy import _estimator, planted  # noqa: E402,F401


def test_device_resolution():
    assert resolve_torch_device(None) == torch.device("cpu")
    cpu = torch.device("cpu")
    assert resolve_torch_device(cpu) is cpu
    with pytest.raises(ValueError, match=r"^GNN\(device='nonsense'\) is not a device string PyTorch understands"):
        resolve_torch_device("nonsense")
    if not torch.cuda.is_available():
        with pytest.raises(ValueError, match=r"'cuda' is not available in this PyTorch install. Available: cpu"):
            resolve_torch_device("cuda:0")
    with pytest.raises(ValueError, match="'meta' is not available"):
        resolve_torch_device("meta")


@pytest.mark.parametrize("high_pass", [False, True])
def test_numpy_back_end_matches_torch_on_shared_weights(high_pass):
    rng = np.random.default_rng(3)
    feats = {"A": rng.normal(size=(5, 3)).astype(np.float32), "B": rng.normal(size=(4, 2)).astype(np.float32)}
    edges = {("A", "r", "B"): np.array([[0, 1, 4, 4], [0, 0, 3, 3]]), ("B", "s", "A"): np.array([[0, 2], [1, 1]]),
             ("A", "t", "A"): np.array([[2, 3], [3, 2]])}
    data = HeteroData()
    for t, x in feats.items():
        data[t].x = torch.tensor(x)
    for etype, e in edges.items():
        data[etype].edge_index = torch.tensor(e, dtype=torch.long)
    tmodel = to_hetero(predictive_nn.LocalHeteroSAGE(4, 2), data.metadata(), aggr="sum")
    with torch.no_grad():
        tmodel(data.x_dict, data.edge_index_dict)
    nmodel = NumpyHeteroSAGE({"A": 3, "B": 2}, list(edges), 4, 2, {e: high_pass for e in edges})
    for etype in edges:
        for layer in ("conv1", "conv2"):
            tconv = get_hetero_conv_module(getattr(tmodel, layer), etype)
            tconv.high_pass = high_pass
            nconv = getattr(nmodel, layer)[etype]
            for name in ("lin_src", "lin_dst", "lin_self"):
                nlin, tlin = getattr(nconv, name), getattr(tconv, name)
                nlin.W[...] = tlin.weight.detach().numpy()
                if nlin.b is not None:
                    nlin.b[...] = tlin.bias.detach().numpy()
    target = torch.tensor(rng.normal(size=(5, 2)).astype(np.float32))
    tout = tmodel(data.x_dict, data.edge_index_dict)["A"]
    (tout * target).sum().backward()
    nmodel.zero_grad()
    nout = nmodel.forward(feats, edges, {"A": 5, "B": 4})["A"]
    nmodel.backward({"A": target.numpy()})
    np.testing.assert_allclose(nout, tout.detach().numpy(), atol=1e-5)
    for etype in edges:
        for layer in ("conv1", "conv2"):
            tconv = get_hetero_conv_module(getattr(tmodel, layer), etype)
            for name in ("lin_src", "lin_dst", "lin_self"):
                tgrad = getattr(tconv, name).weight.grad
                ngrad = getattr(getattr(nmodel, layer)[etype], name).dW
                np.testing.assert_allclose(ngrad, np.zeros_like(ngrad) if tgrad is None else tgrad.numpy(), atol=1e-5)


def test_torch_fit_explain_pretrain_and_embeddings(planted, capsys):
    m, Paper, Author, graph = planted
    torch.manual_seed(0)
    gnn = _estimator(m, Paper, Author, graph)
    gnn.pretrain(epochs=3)
    assert gnn.pretrained_model is not None
    assert len(next(iter(gnn.get_embeddings("Paper").values()))) == 16
    gnn.fit()
    out = capsys.readouterr().out
    assert gnn.backend == "torch" and "Lumo Dynamic Harmonization - Relation ('Paper', 'to', 'Paper')" in out
    assert "Successfully loaded " in out and "Successfully loaded 0 " not in out
    assert gnn.eval_score > 0.8, out
    nodes, edges = explain_gnn_local(gnn.torch_model, gnn.pyg_data, 181, gnn.node_to_idx, gnn.idx_to_node, "Paper",
                                     gnn.task_type, 2)
    assert edges and all(0 < w < 1 for _, _, w in edges) and len(nodes) == 2 * len(edges)
    assert explain_gnn_local(gnn.torch_model, gnn.pyg_data, -1, gnn.node_to_idx, gnn.idx_to_node, "Paper",
                             gnn.task_type, 2) == ([], [])
    gnn.save_embeddings("Paper", "emb")
    widths = m.con.execute("SELECT DISTINCT len(emb) FROM paper").fetchall()
    assert widths == [(16,)]
    relation = gnn.predictions(Paper)
    assert len(m.where(relation.probs >= 0).select(relation.probs).to_df()) == 240
