"""The files the library writes outside the database (an exported ONNX model, a copied extension) replace the old
file whole: a writer killed with SIGKILL at a random moment leaves the last file it finished, never one cut short,
and the temporary file it left is removed by the next write once its process has ended."""
import glob
import os
import random
import signal
import subprocess
import sys
import time

import pytest

import file_writer_child as child
from dovra_duckdb.atomic_files import replacing, write_bytes

RUNS = int(os.environ.get("DOVRA_CRASH_RUNS", "3"))
CHILD = os.path.join(os.path.dirname(__file__), "file_writer_child.py")


def kill_while_writing(path, writer, rng, longest):
    proc = subprocess.Popen([sys.executable, CHILD, path, writer], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        line = proc.stdout.readline().strip()
        if line == "ready":
            time.sleep(rng.uniform(0.0, longest))
        alive = proc.poll() is None
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        error = proc.stderr.read()
        proc.stdout.close()
        proc.stderr.close()
    assert line == "ready" and alive, error[-3000:]


def left_behind(path):
    stem, extension = os.path.splitext(os.path.basename(path))
    return glob.glob(os.path.join(os.path.dirname(path), "." + stem + ".*" + extension))


def test_a_file_written_whole_survives_a_kill_at_any_moment(tmp_path):
    rng = random.Random(7)
    path = str(tmp_path / "big.bin")
    for _ in range(RUNS):
        kill_while_writing(path, "bytes", rng, longest=0.5)
        child.whole_version(path)
        # The next write replaces it whole and takes away what the killed writer left.
        write_bytes(path, child.version(0))
        assert child.whole_version(path) == 0 and left_behind(path) == []


def test_an_onnx_export_killed_at_any_moment_leaves_a_model_that_loads(tmp_path):
    import onnxruntime

    path = str(tmp_path / "model.onnx")
    kill_while_writing(path, "onnx", random.Random(3), longest=4.0)
    session = onnxruntime.InferenceSession(path)
    assert [i.name for i in session.get_inputs()] == ["x", "edge_index"]


def test_a_failed_write_leaves_the_old_file_and_no_temporary_one(tmp_path):
    path = str(tmp_path / "kept.bin")
    write_bytes(path, [b"old"])
    with pytest.raises(RuntimeError):
        with replacing(path) as temporary:
            with open(temporary, "wb") as out:
                out.write(b"new, half")
            raise RuntimeError("the writer failed")
    with open(path, "rb") as f:
        assert f.read() == b"old"
    assert left_behind(path) == []
    # The permissions are those a plain open gives, not a private temporary file's.
    mask = os.umask(0)
    os.umask(mask)
    assert os.stat(path).st_mode & 0o777 == 0o666 & ~mask
