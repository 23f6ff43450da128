"""TPC-H through the model at scale factor 0.01: every query gives the official answer (bench/tpch times them)."""
import importlib.util
import os
import shutil
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench", "tpch")
SCALE_FACTOR = 0.01


def _tpchgen_available():
    return bool(shutil.which("tpchgen-cli") or os.path.exists(os.path.join(os.path.dirname(sys.executable),
                                                                               "tpchgen-cli")))


pytestmark = pytest.mark.skipif(not _tpchgen_available(), reason="tpchgen-cli is not installed")


def _load(name):
    spec = importlib.util.spec_from_file_location("tpch_" + name, os.path.join(BENCH, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def tpch(tmp_path_factory):
    sys.path.insert(0, BENCH)
    try:
        run = _load("run")
        m, T = run.open_model(SCALE_FACTOR, str(tmp_path_factory.mktemp("tpch")))
    finally:
        sys.path.remove(BENCH)
    return run, m, T


@pytest.mark.parametrize("number", range(1, 23), ids=lambda n: f"Q{n}")
def test_official_answer(tpch, number):
    run, m, T = tpch
    assert run.check_answer(m, T, number, SCALE_FACTOR) is None
