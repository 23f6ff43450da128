"""Benchmark: GNN predictions inside DuckDB (lumo_gnn_infer over an exported model) against in-process evaluation.

A citation graph of papers (edges between papers, so lumo reads the edges and feeds them to the model) with one
feature; a torch model trained for one epoch (the weights do not matter for the timing). Reports the export time, the
in-database inference time (rows read, features rebuilt, model run, prediction table written) and the in-process time
(forward pass and the prediction table from a DataFrame), and their ratio. Then predictions() for a domain of 100
papers against predictions() of every paper: the first call on a new graph state (one paper's feature changed
before it) and a repeated call; the domain's rows are checked against those of every paper. Every round changes
the graph first, so that the in-database run reads and runs the model anew. Needs torch, PyTorch Geometric and
onnxruntime.
Run: python bench/gnn_inference.py [papers]
"""
import statistics
import sys
import time

import numpy as np
import pandas as pd

from dovra_duckdb import Float, Integer, Model
from dovra_duckdb.reasoners.predictive import GNN, PropertyTransformer
from dovra_duckdb.reasoners.predictive.predictive_nn import evaluate_gnn_local
from dovra_duckdb.reasoners.predictive.predictive_onnx import export_onnx, run_onnx_inference


class GraphFields:
    def __init__(self, model, node, edge):
        self.model, self._node_concept, self._edge_concept = model, node, edge
        self._edge_src_relationship, self._edge_dst_relationship = edge.src, edge.dst
        self._edge_weight_relationship = None
        self.weighted, self.directed = False, True


def main(papers=50_000, rounds=5):
    import torch

    torch.set_num_threads(1)
    m = Model()
    Paper = m.Concept("Paper", identify_by={"pid": Integer})
    Paper.f = m.Property(f"{Paper} has {Float:f}")
    Paper.label = m.Property(f"{Paper} has {Integer:label}")
    Cites = m.Concept("Cites")
    Cites.src = m.Property(f"{Cites} from {Paper:src}")
    Cites.dst = m.Property(f"{Cites} to {Paper:dst}")
    m.con.execute(f"INSERT INTO paper SELECT i, random(), i % 2 FROM range({papers}) t(i)")
    m.con.execute(f"INSERT INTO cites SELECT 'e' || i, i % {papers}, (i * 7919) % {papers} "
                  f"FROM range({papers * 5}) t(i)")
    gnn = GNN(graph=GraphFields(m, Paper, Cites), property_transformer=PropertyTransformer(continuous=[Paper.f]),
              train=m.select(Paper.pid, Paper.label), n_epochs=1)
    gnn.fit()
    ids = list(range(papers))
    domain = m.select(Paper.pid).where(Paper.pid < 100)

    start = time.perf_counter()
    export_onnx(gnn)
    exported = time.perf_counter() - start
    gnn.predictions()  # the companion concept and the prediction columns are declared once
    runs = {name: [] for name in ("native", "local", "all, new state", "domain, new state", "domain, again",
                                  "all, again")}

    def timed(name, call):
        start = time.perf_counter()
        call()
        runs[name].append(time.perf_counter() - start)

    def new_state(r):
        m.con.execute(f"UPDATE paper SET f = f + 1 WHERE pid = {r}")

    def local():
        probs, labels, values = evaluate_gnn_local(gnn.torch_model, gnn.pyg_data, ids, gnn.node_to_idx, "Paper",
                                                   gnn.task_type)
        frame = pd.DataFrame({"id": [str(k) for k in ids], "probs": np.asarray(probs, dtype=float),
                              "predicted_labels": [int(v) for v in labels], "predicted_value": values})
        m.con.register("bench_frame", frame)
        m.con.execute("CREATE OR REPLACE TABLE bench_local AS SELECT * FROM bench_frame")
        m.con.unregister("bench_frame")

    # Alternating runs, medians: the machine's load shifts between runs, not within a round.
    for r in range(rounds):
        new_state(r)
        timed("native", lambda: run_onnx_inference(gnn, "bench_native", "Paper", None, ids,
                                                   use_cached_onnx_export=True))
        timed("local", local)
        new_state(r)
        timed("all, new state", gnn.predictions)
        new_state(r)
        timed("domain, new state", lambda: gnn.predictions(domain))
        timed("domain, again", lambda: gnn.predictions(domain))
        timed("all, again", gnn.predictions)
    # The answers: a domain's rows, on a new graph state and repeated, are those of every paper's run.
    def predicted(call):
        call()
        return {row[0]: row[1:] for row in m.con.execute(
            f"SELECT id, probs, predicted_labels, predicted_value FROM lumo_pred_{gnn.gnn_name}").fetchall()}

    new_state(rounds)
    some = [predicted(lambda: gnn.predictions(domain)) for _ in range(2)]
    every = predicted(gnn.predictions)
    assert some[0] == some[1] == {str(k): every[str(k)] for k in range(100)}, "a domain's predictions differ"
    medians = {name: statistics.median(values) for name, values in runs.items()}
    native, local_median = medians["native"], medians["local"]
    ratios = sorted(a / b for a, b in zip(runs["native"], runs["local"]))
    print(f"{papers} papers, {papers * 5} edges: export {exported:.2f} s, in DuckDB {native:.2f} s, "
          f"in process {local_median:.2f} s (in DuckDB x{native / local_median:.2f} of in process, medians of "
          f"{rounds}; pairwise {', '.join(f'{r:.2f}' for r in ratios)})")
    every = medians["all, new state"]
    print(f"predictions() of all {papers} papers on a new graph state {every:.3f} s, "
          f"again {medians['all, again']:.3f} s")
    for case in ("domain, new state", "domain, again"):
        print(f"predictions(domain) of 100 papers, {case.split(', ')[1]}: {medians[case]:.3f} s, "
              f"x{medians[case] / every:.3f} of all on a new graph state")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 50_000)
