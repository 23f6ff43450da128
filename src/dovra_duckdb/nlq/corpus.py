"""A corpus of worked examples, and the few most relevant to a new question."""
import json
import os
import re
import warnings
import weakref
from collections.abc import Callable

from ..interrupts import reraise_interrupt

_DEFAULT_EMBEDDING_MODEL = "all-MiniLM-L6-v2"
_MODEL_CACHE: dict = {}
_EMBEDDING_CACHE: dict = {}
_STRIP = ".,?()"


def load_corpus(path: str) -> dict:
    with open(path) as fh:
        return json.load(fh)


def _iter_entries(corpus):
    for suite, entries in corpus.items():
        if suite.startswith("_"):
            continue
        for entry in entries:
            yield suite, entry


def _words(text):
    return {piece.strip(_STRIP).lower() for piece in text.split() if len(piece) > 3}


def _score(question: str, candidate: str) -> int:
    return len(_words(question) & _words(candidate))


class _HashedSentenceEncoder:
    """A small local sentence encoder standing in for a downloaded model: unit-length vectors of hashed word and
    character-trigram counts. Deterministic, offline, and good enough to find paraphrases that share word stems."""

    _DIMS = 384

    def __init__(self, model_name):
        self.model_name = model_name

    def encode(self, texts, normalize_embeddings=True):
        import zlib

        import numpy as np

        out = np.zeros((len(texts), self._DIMS), dtype=np.float32)
        for row, text in enumerate(texts):
            for word in re.findall(r"\w+", text.lower()):
                out[row, zlib.crc32(word.encode()) % self._DIMS] += 1.0
                padded = f"#{word}#"
                for i in range(len(padded) - 2):
                    out[row, zlib.crc32(padded[i:i + 3].encode()) % self._DIMS] += 0.5
        if normalize_embeddings:
            norms = np.linalg.norm(out, axis=1, keepdims=True)
            out = out / np.where(norms == 0, 1.0, norms)
        return out


def _get_embedding_model(model_name: str):
    model = _MODEL_CACHE.get(model_name)
    if model is None:
        try:
            from sentence_transformers import SentenceTransformer
        except ImportError as exc:
            raise ImportError(
                "method='embeddings' requires the 'sentence-transformers' package. Install it with "
                "`pip install dovra-duckdb[nlq]` or `pip install sentence-transformers`.") from exc
        try:
            model = SentenceTransformer(model_name)
        except Exception as exc:  # noqa: BLE001 - whatever the hub or the model files raise
            # The package is here but the model cannot be had (no download, no local copy): the local encoder
            # keeps the embeddings road working, and says so.
            reraise_interrupt()
            warnings.warn(f"sentence-embedding model {model_name!r} could not be loaded ({exc}); few-shot retrieval "
                          "uses a local hashed word and trigram encoder instead", RuntimeWarning, stacklevel=3)
            model = _HashedSentenceEncoder(model_name)
        _MODEL_CACHE[model_name] = model
    return model


def _get_corpus_embeddings(corpus: dict, model_name: str):
    key = (id(corpus), model_name)
    cached = _EMBEDDING_CACHE.get(key)
    if cached is not None and cached[0]() is corpus:
        return cached[1]
    model = _get_embedding_model(model_name)
    entries = list(_iter_entries(corpus))
    vectors = model.encode([entry["question"] for _, entry in entries], normalize_embeddings=True)
    table = {(suite, entry["id"]): vectors[i] for i, (suite, entry) in enumerate(entries)}
    ref: Callable[[], object]
    try:
        ref = weakref.ref(corpus)
    except TypeError:
        # A plain dict cannot be weakly referenced: keep it alive with its entry instead.
        ref = (lambda obj: (lambda: obj))(corpus)
    _EMBEDDING_CACHE[key] = (ref, table)
    return table


def _references_any_concept(code: str, known_concepts) -> bool:
    return any(re.search(r"\b" + re.escape(name) + r"\b", code) for name in known_concepts)


def _resolve_file(base_dir, file):
    """The example's file, which must lie under the corpus's base directory."""
    base = os.path.realpath(base_dir or ".")
    path = os.path.realpath(os.path.join(base_dir or "", file))
    if os.path.commonpath([base, path]) != base:
        raise ValueError(f"corpus entry file {file!r} lies outside the corpus base directory")
    return path


def select_few_shot_examples(corpus, base_dir, question="", k=6, suites=None, method="lexical",
                             embedding_model=_DEFAULT_EMBEDDING_MODEL, known_concepts=None):
    """At most `k` examples, most relevant first, optionally only those naming one of `known_concepts`."""
    candidates = [(suite, entry) for suite, entry in _iter_entries(corpus) if suites is None or suite in suites]
    if method == "lexical":
        keyed = [(_score(question, entry["question"]), suite, entry) for suite, entry in candidates]
    elif method == "embeddings":
        import numpy as np

        model = _get_embedding_model(embedding_model)
        table = _get_corpus_embeddings(corpus, embedding_model)
        vector = model.encode([question], normalize_embeddings=True)[0]
        keyed = [(float(np.dot(vector, table[(suite, entry["id"])])), suite, entry) for suite, entry in candidates]
    else:
        raise ValueError(f"unknown method {method!r}; expected 'lexical' or 'embeddings'")
    keyed.sort(key=lambda item: item[0], reverse=True)
    names = set(known_concepts) if known_concepts is not None else None
    examples = []
    for _, suite, entry in keyed:
        if len(examples) >= k:
            break
        with open(_resolve_file(base_dir, entry["file"])) as fh:
            code = fh.read()
        if names is not None and not _references_any_concept(code, names):
            continue
        ident = entry["id"]
        examples.append({"suite": suite, "title": entry["title"] if "title" in entry else ident, "question": entry["question"], "code": code})
    return examples
