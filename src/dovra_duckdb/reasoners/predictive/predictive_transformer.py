"""The per-property feature encoder of the predictive reasoner, and the nearest-neighbour fallback model.

`PropertyTransformer` turns declared properties of a concept into one numeric feature matrix. Its JSON form is read
back by lumo's in-database inference, which rebuilds the same encoding, so the word hash and the column order here
are a wire contract: columns are sorted by feature key, and the hash is a fixed function of the word's UTF-8 bytes.
"""
import datetime as _dt
import json

import numpy as np
import pandas as pd

try:
    import pyarrow as pa
    import pyarrow.compute as pc
except ImportError:
    pa = None
    pc = None

try:
    from sentence_transformers import SentenceTransformer

    HAS_SENTENCE_TRANSFORMERS = True
except ImportError:
    HAS_SENTENCE_TRANSFORMERS = False

_TEXT_ENCODINGS = {"hash", "sentence_transformer"}

_HASH_VOCAB = 16
_TEXT_MODEL_NAME = "all-MiniLM-L6-v2"
_HASH_MARKER = "hash_fallback"
_MISSING_CATEGORY = "missing"


def get_concept_name(concept_ref):
    """The name of the concept behind a concept or a concept reference, or None."""
    if hasattr(concept_ref, "concept"):
        return concept_ref.concept._concept_name
    name = getattr(concept_ref, "_concept_name", None)
    if name is not None:
        return name
    return getattr(concept_ref, "name", None)


def _djb2_hash_word(word):
    """djb2 over the word's UTF-8 bytes, bytes read as signed, wrapped to 32 bits and read back as signed."""
    h = 5381
    for b in word.encode("utf-8", errors="replace"):
        c = b - 256 if b >= 128 else b
        h = (h * 33 + c) & 0xFFFFFFFF
    return h - 4294967296 if h >= 2147483648 else h


def _text_hash_bucket(word, vocab_size):
    return _djb2_hash_word(word) % vocab_size


def _is_arrow(df):
    return pa is not None and isinstance(df, pa.Table)


def _columns(df):
    return df.column_names if _is_arrow(df) else df.columns


def _row_count(df):
    return df.num_rows if _is_arrow(df) else len(df)


def _numeric_values(df, col):
    """The column as floats; a missing value, NULL or NaN alike, reads as 0. So does an infinity: one of them would
    make the column's mean infinite and its std NaN, and with them every row's feature (and every prediction)."""
    if _is_arrow(df):
        arr = pc.cast(df[col], pa.float64(), safe=False)
        values = np.asarray(pc.fill_null(arr, 0.0).to_numpy(zero_copy_only=False), dtype=np.float64)
    else:
        values = pd.to_numeric(df[col], errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
    return np.where(np.isfinite(values), values, 0.0)


def _clock_text(value):
    text = value.strftime("%H:%M:%S")
    if value.microsecond:
        text += ("." + f"{value.microsecond:06d}").rstrip("0")
    return text


def category_text(value):
    """The text a value takes as a category: DuckDB's own text of it (a timestamp without trailing zeros, a time
    zone shown as UTC "+00", Booleans as true/false), a whole double without its ".0"; NULL and NaN are missing.
    lumo's in-database inference writes the same text for the same value."""
    if value is None or value is pd.NaT:
        return _MISSING_CATEGORY
    if isinstance(value, str):
        return value
    if isinstance(value, (bool, np.bool_)):
        return "true" if value else "false"
    if isinstance(value, (float, np.floating)):
        if np.isnan(value):
            return _MISSING_CATEGORY
        if float(value).is_integer() and abs(value) < 1e15:
            return str(int(value))
        return repr(float(value))
    if isinstance(value, _dt.datetime):
        suffix = ""
        if value.tzinfo is not None:
            value = value.astimezone(_dt.timezone.utc).replace(tzinfo=None)
            suffix = "+00"
        return value.strftime("%Y-%m-%d ") + _clock_text(value) + suffix
    if isinstance(value, _dt.time):
        return _clock_text(value)
    if isinstance(value, _dt.date):
        return value.isoformat()
    return str(value)


def _category_values(df, col):
    if _is_arrow(df):
        arr = df[col]
        if pa.types.is_string(arr.type) or pa.types.is_large_string(arr.type):
            return [_MISSING_CATEGORY if v is None else v for v in arr.to_pylist()]
        return [category_text(v) for v in arr.to_pylist()]
    return [category_text(None if missing else v) for v, missing in zip(df[col].tolist(), df[col].isna())]


def _text_values(df, col):
    if _is_arrow(df):
        return ["" if v is None else str(v) for v in df[col].to_pylist()]
    series = df[col]
    return ["" if missing else text for text, missing in zip(series.astype(str), series.isna())]


def lower_text(text):
    """Lower case character by character with the simple one-to-one mapping, as DuckDB's lower() does: no final
    sigma, and a dotted capital I becomes a plain i."""
    lowered = text.lower()
    if len(lowered) == len(text) and "\u03c2" not in lowered:
        return lowered
    return "".join(c.lower()[:1] for c in text)


def _datetime_features(df, col):
    series = df[col].to_pandas() if _is_arrow(df) else df[col]
    parsed = pd.to_datetime(pd.Series(series), errors="coerce")
    year = parsed.dt.year.fillna(2000).to_numpy(dtype=np.float64)
    month = parsed.dt.month.fillna(1).to_numpy(dtype=np.float64)
    day = parsed.dt.day.fillna(1).to_numpy(dtype=np.float64)
    weekday = parsed.dt.day_of_week.fillna(0).to_numpy(dtype=np.float64)
    return {
        col + "_year": (year - 2000) / 10.0,
        col + "_month": (month - 1) / 12.0,
        col + "_day": (day - 1) / 31.0,
        col + "_dayofweek": weekday / 7.0,
    }


def _hashed_counts(texts):
    counts = np.zeros((len(texts), _HASH_VOCAB), dtype=np.float64)
    for i, text in enumerate(texts):
        for word in lower_text(text).split():
            counts[i, _text_hash_bucket(word, _HASH_VOCAB)] += 1.0
    return counts


def _dims(features, col, matrix):
    for i in range(matrix.shape[1]):
        features[f"{col}_dim_{i}"] = matrix[:, i]


def _assemble(features, n):
    if not features:
        return np.zeros((n, 1), dtype=np.float64)
    return np.hstack([np.asarray(features[k]).reshape(-1, 1) if np.ndim(features[k]) == 1 else features[k]
                      for k in sorted(features)])


def _qualified(prop):
    """Concept.name of a declared entry; a plain string stands for itself."""
    concept_ref = getattr(prop, "concept_ref", None)
    concept = get_concept_name(concept_ref) if concept_ref is not None else None
    name = getattr(prop, "name", prop)
    return f"{concept}.{name}" if concept else name


class PropertyTransformer:
    """Encodes declared properties of a concept's rows into a numeric feature matrix."""

    def __init__(self, category=None, continuous=None, datetime=None, integer=None, text=None, drop=None,
                 time_col=None, text_encoding="hash"):
        self.category = category or []
        self.continuous = continuous or []
        self.datetime = datetime or []
        self.integer = integer or []
        self.text = text or []
        self.drop = drop or []
        if text_encoding not in _TEXT_ENCODINGS:
            raise ValueError(
                f"PropertyTransformer text_encoding must be one of {sorted(_TEXT_ENCODINGS)}, got {text_encoding!r}")
        if text_encoding == "sentence_transformer" and not HAS_SENTENCE_TRANSFORMERS:
            raise RuntimeError(
                "PropertyTransformer(text_encoding='sentence_transformer') requires the `sentence-transformers` "
                "package (pip install \"dovra-duckdb[gnn]\" or \"dovra-duckdb[nlq]\", or pip install "
                "sentence-transformers directly) -- fails here, at construction, rather than partway through "
                "fit_transform().")
        self.text_encoding = text_encoding
        self.time_col = time_col
        self.category_maps = {}
        self.continuous_stats = {}
        self.text_models = {}
        self.text_dims = {}

    def _entries(self, props, concept_name, df):
        """The (column name) of each declared entry of this concept whose column the input has."""
        columns = _columns(df)
        for prop in props:
            if get_concept_name(prop.concept_ref) != concept_name:
                continue
            if prop.name in columns:
                yield prop.name

    def fit_transform(self, concept_name, df):
        """Fits the encoders of this concept's declared properties on `df` and returns its feature matrix."""
        features = {}
        for col in self._entries(list(self.continuous) + list(self.integer), concept_name, df):
            values = _numeric_values(df, col)
            mean = np.float64(values.mean()) if len(values) else np.float64(np.nan)
            std = np.float64(values.std()) if len(values) else np.float64(np.nan)
            if std == 0:
                std = np.float64(1.0)
            self.continuous_stats[(concept_name, col)] = (float(mean), float(std))
            features[col] = (values - mean) / std
        for col in self._entries(self.category, concept_name, df):
            texts = _category_values(df, col)
            mapping = {text: i for i, text in enumerate(sorted(set(texts)))}
            self.category_maps[(concept_name, col)] = mapping
            features[col] = np.array([mapping[t] for t in texts], dtype=np.int64)
        for col in self._entries(self.datetime, concept_name, df):
            features.update(_datetime_features(df, col))
        for col in self._entries(self.text, concept_name, df):
            texts = _text_values(df, col)
            key = (concept_name, col)
            if self.text_encoding == "sentence_transformer":
                model = SentenceTransformer(_TEXT_MODEL_NAME)
                self.text_models[key] = model
                embeddings = np.asarray(model.encode(texts))
                self.text_dims[key] = embeddings.shape[1]
                _dims(features, col, embeddings)
            else:
                self.text_models[key] = _HASH_MARKER
                self.text_dims[key] = _HASH_VOCAB
                _dims(features, col, _hashed_counts(texts))
        return _assemble(features, _row_count(df))

    def transform(self, concept_name, df):
        """Encodes `df` with the fitted state; learns nothing."""
        features = {}
        for col in self._entries(list(self.continuous) + list(self.integer), concept_name, df):
            mean, std = self.continuous_stats.get((concept_name, col), (0.0, 1.0))
            features[col] = (_numeric_values(df, col) - mean) / std
        for col in self._entries(self.category, concept_name, df):
            mapping = self.category_maps.get((concept_name, col), {})
            features[col] = np.array([mapping.get(t, 0) for t in _category_values(df, col)], dtype=np.int64)
        for col in self._entries(self.datetime, concept_name, df):
            features.update(_datetime_features(df, col))
        for col in self._entries(self.text, concept_name, df):
            texts = _text_values(df, col)
            key = (concept_name, col)
            model = self.text_models.get(key)
            if HAS_SENTENCE_TRANSFORMERS and isinstance(model, SentenceTransformer):
                _dims(features, col, np.asarray(model.encode(texts)))
            elif model == _HASH_MARKER:
                _dims(features, col, _hashed_counts(texts))
            else:
                dims = self.text_dims.get(key)
                if dims:
                    _dims(features, col, np.zeros((len(texts), dims), dtype=np.float64))
        return _assemble(features, _row_count(df))

    def to_json(self):
        """The fitted encoder as the JSON text that in-database inference reads."""

        def _unique(props):
            kept = []
            for prop in props:
                name = getattr(prop, "name", prop)
                if name not in kept:
                    kept.append(name)
            return kept

        # The lists name properties; which concept encodes a name how is told by the state keyed "Concept.name",
        # so a name that is a category on one concept and continuous on another is listed under both.
        category = _unique(self.category)
        continuous = _unique(self.continuous)
        integer = _unique(self.integer)

        def _keyed(state, value=lambda v: v):
            return {f"{concept}.{col}": value(v) for (concept, col), v in state.items()}

        return json.dumps({
            "category": category,
            "continuous": continuous,
            "datetime": _unique(self.datetime),
            "integer": integer,
            "text": _unique(self.text),
            "category_maps": _keyed(self.category_maps, dict),
            "continuous_stats": _keyed(self.continuous_stats, list),
            "text_dims": _keyed(self.text_dims),
            # Date-times keep no fitted state, so without this the reader could not tell whose they are.
            "datetime_columns": _unique([_qualified(p) for p in self.datetime]),
        })


class FallbackModel:
    """One nearest neighbour over plain feature rows, used when no GNN back-end can train."""

    def __init__(self, task_type):
        self.task_type = task_type
        self.train_X = None
        self.train_y = None
        self.is_fit = False

    def fit(self, X, y):
        self.train_X = X
        self.train_y = y
        self.is_fit = True

    def _check_fit(self):
        if not self.is_fit:
            raise RuntimeError(
                "FallbackModel was never fit -- the training split was empty (or fit() was never called), so there "
                "is no data to predict from.")

    def predict(self, X):
        self._check_fit()
        out = []
        for row in X:
            distances = np.linalg.norm(self.train_X - row, axis=1)
            out.append(self.train_y[int(np.argmin(distances))])
        return np.array(out)

    def predict_proba(self, X):
        self._check_fit()
        out = []
        n_train = len(self.train_X)
        for row in X:
            similarity = np.exp(-np.linalg.norm(self.train_X - row, axis=1))
            total = similarity.sum()
            weights = similarity / total if total > 0 else np.full(n_train, 1.0 / n_train if n_train else 0.0)
            p1 = 0
            for weight, label in zip(weights, self.train_y):
                if int(label) == 1:
                    p1 += weight
            out.append([1.0 - p1, p1])
        return np.array(out)
