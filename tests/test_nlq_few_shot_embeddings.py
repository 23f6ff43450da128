"""Few-shot retrieval by sentence embeddings: the package's absence is an error; a model that cannot be loaded falls
back to the local encoder with a warning."""
import json
import sys
import types

import pytest

from dovra_duckdb.nlq import corpus as corpus_module
from dovra_duckdb.nlq.corpus import select_few_shot_examples

CORPUS = {"s1": [{"id": "a", "question": "Which persons (people) are older?", "file": "a.py"},
                 {"id": "b", "question": "Orders, orders", "file": "a.py"}],
          "s2": [{"id": "c", "question": "how many cities", "file": "a.py"}]}


@pytest.fixture()
def base(tmp_path, monkeypatch):
    (tmp_path / "a.py").write_text("result = 1\n")
    monkeypatch.setattr(corpus_module, "_MODEL_CACHE", {})
    monkeypatch.setattr(corpus_module, "_EMBEDDING_CACHE", {})
    return str(tmp_path)


def test_without_the_package_the_embeddings_road_raises(base, monkeypatch):
    monkeypatch.setitem(sys.modules, "sentence_transformers", None)  # an import of it fails
    with pytest.raises(ImportError, match=r"method='embeddings' requires the 'sentence-transformers' package") as info:
        select_few_shot_examples(json.loads(json.dumps(CORPUS)), base, question="how many city rows", k=1,
                                 method="embeddings")
    assert isinstance(info.value.__cause__, ImportError)
    assert corpus_module._MODEL_CACHE == {}


def test_a_model_that_cannot_be_loaded_falls_back_with_a_warning(base, monkeypatch):
    package = types.ModuleType("sentence_transformers")

    class SentenceTransformer:
        def __init__(self, name):
            raise OSError(f"We couldn't connect to the hub to load {name}")

    package.SentenceTransformer = SentenceTransformer
    monkeypatch.setitem(sys.modules, "sentence_transformers", package)
    with pytest.warns(RuntimeWarning, match="could not be loaded .*couldn't connect.*local hashed"):
        picked = select_few_shot_examples(CORPUS, base, question="how many city rows", k=1, method="embeddings")
    assert [e["title"] for e in picked] == ["c"]
    # the stand-in is cached under the model name: a second call neither warns nor loads again
    assert isinstance(corpus_module._MODEL_CACHE["all-MiniLM-L6-v2"], corpus_module._HashedSentenceEncoder)
