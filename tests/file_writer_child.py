"""A process that writes one file again and again through a writer of the library, until killed.

Run as ``python file_writer_child.py PATH WRITER``: "bytes" writes version k of a large file (a header naming k, many
blocks of k's byte, a footer naming k) through the library's whole-file writer; "onnx" exports a GNN trained on the
numpy back-end to PATH. It prints "ready" once the first write ended, so a kill lands in a later one.
"""
import contextlib
import io
import os
import sys

from dovra_duckdb.atomic_files import write_bytes

BLOCK = 1 << 20
BLOCKS = 24


def version(k):
    """The chunks of version k, and the size of the whole file."""
    head, tail = f"version {k:08d}\n".encode(), f"\nend {k:08d}\n".encode()
    return [head] + [bytes([k % 251]) * BLOCK] * BLOCKS + [tail]


def whole_version(path):
    """The version number the file at `path` holds whole; fails on a file cut short or mixed."""
    with open(path, "rb") as f:
        data = f.read()
    k = int(data[8:16])
    assert data == b"".join(version(k)), ("a torn file", len(data))
    return k


def trained_gnn():
    from dovra_duckdb import Model
    from dovra_duckdb.reasoners.predictive import predictive, predictive_nn
    from test_gnn_numpy import _estimator, planted_rows

    # Trained on the numpy back-end (seconds), exported through its torch twin.
    had = predictive.HAS_TORCH_PYG, predictive_nn.HAS_TORCH_PYG
    predictive.HAS_TORCH_PYG = predictive_nn.HAS_TORCH_PYG = False
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            m = Model()
            gnn = _estimator(m, *planted_rows(m), n_epochs=2, eval_metric=None)
            gnn.fit()
    finally:
        predictive.HAS_TORCH_PYG, predictive_nn.HAS_TORCH_PYG = had
    return gnn


def run(path, writer):
    k = 0
    gnn = trained_gnn() if writer == "onnx" else None
    while True:
        k += 1
        if writer == "bytes":
            write_bytes(path, version(k))
        else:
            from dovra_duckdb.reasoners.predictive.predictive_onnx import export_onnx

            with contextlib.redirect_stdout(io.StringIO()):
                export_onnx(gnn, path)
        if k == 1:
            print("ready", flush=True)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    run(sys.argv[1], sys.argv[2])
