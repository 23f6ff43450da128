"""Benchmark: GNN predictions inside DuckDB (lumo_gnn_infer over an exported model) against in-process evaluation.

A citation graph of papers (edges between papers, so lumo reads the edges and feeds them to the model) with one
feature; a torch model trained for one epoch (the weights do not matter for the timing). Reports the export time, the
in-database inference time (rows read, features rebuilt, model run, prediction table written) and the in-process time
(forward pass and the prediction table from a DataFrame), and their ratio. Needs torch, PyTorch Geometric and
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

    start = time.perf_counter()
    export_onnx(gnn)
    exported = time.perf_counter() - start
    native_runs, local_runs = [], []
    # Alternating runs, medians: the machine's load shifts between runs, not within a pair.
    for _ in range(rounds):
        start = time.perf_counter()
        run_onnx_inference(gnn, "bench_native", "Paper", None, ids, use_cached_onnx_export=True)
        native_runs.append(time.perf_counter() - start)
        start = time.perf_counter()
        probs, labels, values = evaluate_gnn_local(gnn.torch_model, gnn.pyg_data, ids, gnn.node_to_idx, "Paper",
                                                   gnn.task_type)
        frame = pd.DataFrame({"id": [str(k) for k in ids], "probs": np.asarray(probs, dtype=float),
                              "predicted_labels": [int(v) for v in labels], "predicted_value": values})
        m.con.register("bench_frame", frame)
        m.con.execute("CREATE OR REPLACE TABLE bench_local AS SELECT * FROM bench_frame")
        m.con.unregister("bench_frame")
        local_runs.append(time.perf_counter() - start)
    native, local = statistics.median(native_runs), statistics.median(local_runs)
    ratios = sorted(a / b for a, b in zip(native_runs, local_runs))
    start = time.perf_counter()
    run_onnx_inference(gnn, "bench_domain", "Paper", Paper, ids[::-1], use_cached_onnx_export=True)
    domain = time.perf_counter() - start
    print(f"{papers} papers, {papers * 5} edges: export {exported:.2f} s, in DuckDB {native:.2f} s, "
          f"in process {local:.2f} s (in DuckDB x{native / local:.2f} of in process, medians of {rounds}; pairwise "
          f"{', '.join(f'{r:.2f}' for r in ratios)}); in DuckDB for a domain of "
          f"{len(ids)} ids {domain:.2f} s")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 50_000)
