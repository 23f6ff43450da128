"""A GNN's fit and predictions print only the reasoner's own lines (not the exporter's and quantiser's chatter), leave
the process's loggers as they were, and compute with DuckDB's thread count, handing torch its own count back."""
import logging

import pytest

from dovra_duckdb import Float, Integer, Model
from dovra_duckdb.reasoners.graph import Graph
from dovra_duckdb.reasoners.predictive import GNN, PropertyTransformer, predictive, predictive_nn

pytestmark = pytest.mark.skipif(not predictive_nn.HAS_TORCH_PYG, reason="torch with PyTorch Geometric not installed")


def test_fit_and_predictions_are_quiet_and_keep_to_duckdb_threads(capfd, monkeypatch):
    import torch

    m = Model()
    paper = m.Concept("Paper", identify_by={"pid": Integer})
    paper.f = m.Property(f"{paper} has {Float:f}")
    paper.label = m.Property(f"{paper} has {Integer:label}")
    cites = m.Concept("Cites")
    cites.src = m.Property(f"{cites} from {paper:src}")
    cites.dst = m.Property(f"{cites} to {paper:dst}")
    m.con.execute("INSERT INTO paper SELECT i, (i * 37 % 11) / 11.0, i % 2 FROM range(60) t(i)")
    m.con.execute("INSERT INTO cites SELECT 'e' || i, i % 60, (i * 7) % 60 FROM range(240) t(i)")
    m.con.execute("SET threads = 2")
    graph = Graph(m, directed=True, weighted=False, node_concept=paper, edge_concept=cites,
                  edge_src_relationship=cites.src, edge_dst_relationship=cites.dst)
    gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[paper.f]),
              train=m.select(paper.pid, paper.label), n_epochs=2)
    seen = []
    train = predictive.train_gnn_local

    def observed(*args, **kwargs):
        seen.append(torch.get_num_threads())
        return train(*args, **kwargs)

    monkeypatch.setattr(predictive, "train_gnn_local", observed)
    torch_threads, root_handlers = torch.get_num_threads(), list(logging.getLogger().handlers)
    torch.set_num_threads(3)
    try:
        capfd.readouterr()
        gnn.fit()
        gnn.predictions()
        out, err = capfd.readouterr()
        assert seen == [2] and torch.get_num_threads() == 3
    finally:
        torch.set_num_threads(torch_threads)
    lines = [line for line in (out + err).splitlines() if line.strip()]
    assert lines and all(line.startswith(("Lumo Dynamic Harmonization - Relation", "Successfully dynamically"))
                         for line in lines), lines
    assert logging.getLogger().handlers == root_handlers
    assert m.con.execute("SELECT count(*) FROM lumo_pred_" + gnn.gnn_name).fetchone()[0] == 60
