"""The one metric catalogue that every predictive estimator shares: names, kinds, directions and computation."""
import numpy as np

# name -> (kind, higher is better)
_METRICS = {
    "accuracy": ("classification", True),
    "roc_auc": ("classification", True),
    "macro_f1": ("classification", True),
    "f1": ("classification", True),
    "precision": ("classification", True),
    "recall": ("classification", True),
    "rmse": ("regression", False),
    "mse": ("regression", False),
    "mae": ("regression", False),
    "r2": ("regression", True),
}

_CLASSIFICATION = ("accuracy", "macro_f1", "f1", "precision", "recall")
_REGRESSION = ("rmse", "mse", "mae", "r2")


def _task_kind(task_type):
    """Folds the estimators' task-type spellings into "classification" or "regression"."""
    if not task_type:
        return "classification"
    return "regression" if "regression" in str(task_type) else "classification"


def supported_metrics(task_type):
    kind = _task_kind(task_type)
    return sorted(name for name, (metric_kind, _) in _METRICS.items() if metric_kind == kind)


def validate_eval_metric(eval_metric, task_type):
    """The normalised metric name, or None when no metric was asked for; ValueError for a name that can't serve."""
    if eval_metric is None:
        return None
    name = str(eval_metric).strip().lower()
    supported = ", ".join(supported_metrics(task_type))
    if name not in _METRICS:
        raise ValueError(
            f"eval_metric={eval_metric!r} is not a supported metric. Supported for task_type={task_type!r}: "
            f"{supported}.")
    metric_kind = _METRICS[name][0]
    task_kind = _task_kind(task_type)
    if metric_kind != task_kind:
        raise ValueError(
            f"eval_metric={eval_metric!r} is a {metric_kind} metric, but task_type={task_type!r} is a {task_kind} "
            f"task. Supported here: {supported}.")
    return name


def higher_is_better(name):
    return _METRICS[name][1]


def format_metric(name, value):
    if value is None:
        return f"{name}: not computable on this validation split"
    return f"{name}: {value:.6f}"


def align_classification_labels(y_true, y_pred):
    """Brings true and predicted labels into one integer class domain: numeric labels compare as numbers, anything
    else by its string form, and a numeric side against a categorical one reads as indices into its sorted classes."""

    def _numeric(values):
        for v in values:
            try:
                float(v)
            except (TypeError, ValueError):
                return False
        return True

    def _to_class(v):
        return int(round(float(v)))

    true_numeric = _numeric(y_true)
    pred_numeric = _numeric(y_pred)
    if true_numeric and pred_numeric:
        return np.array([_to_class(v) for v in y_true]), np.array([_to_class(v) for v in y_pred])
    if true_numeric != pred_numeric:
        categorical = y_pred if true_numeric else y_true
        classes = sorted({str(v) for v in categorical})
        index = {c: i for i, c in enumerate(classes)}

        def encode(values, numeric):
            if numeric:
                return np.array([_to_class(v) for v in values])
            return np.array([index[str(v)] for v in values])

        return encode(y_true, true_numeric), encode(y_pred, pred_numeric)
    classes = sorted({str(v) for v in y_true} | {str(v) for v in y_pred})
    index = {c: i for i, c in enumerate(classes)}
    return np.array([index[str(v)] for v in y_true]), np.array([index[str(v)] for v in y_pred])


def _prf(y_true, y_pred, positive):
    pred_pos = y_pred == positive
    true_pos = y_true == positive
    tp = float(np.sum(pred_pos & true_pos))
    fp = float(np.sum(pred_pos & ~true_pos))
    fn = float(np.sum(~pred_pos & true_pos))
    precision = tp / (tp + fp) if tp + fp > 0 else 0.0
    recall = tp / (tp + fn) if tp + fn > 0 else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall > 0 else 0.0
    return precision, recall, f1


def _binary_roc_auc(y_true, scores):
    """Rank form of the Mann-Whitney U statistic, ties given their average rank (a constant score gives 0.5)."""
    y_true = np.asarray(y_true)
    scores = np.asarray(scores, dtype=np.float64)
    labels = np.unique(y_true)
    if len(labels) != 2:
        return None
    negative, positive = labels[0], labels[1]
    is_pos = y_true == positive
    n_pos = int(np.sum(is_pos))
    n_neg = int(np.sum(y_true == negative))
    if n_pos == 0 or n_neg == 0:
        return None
    order = np.argsort(scores, kind="mergesort")
    ranks = np.empty(len(scores), dtype=np.float64)
    ranks[order] = np.arange(1, len(scores) + 1, dtype=np.float64)
    sorted_scores = scores[order]
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and sorted_scores[j + 1] == sorted_scores[i]:
            j += 1
        if j > i:
            ranks[order[i:j + 1]] = (i + 1 + j + 1) / 2.0
        i = j + 1
    rank_sum_pos = float(np.sum(ranks[is_pos]))
    return float((rank_sum_pos - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))


def compute_metric(name, y_true, y_pred=None, y_score=None):
    """One catalogue metric as a float, or None when it has no value on these data."""
    y_true = np.asarray(y_true)
    if y_true.size == 0:
        return None
    if name == "roc_auc":
        if y_score is None or len(np.unique(y_true)) > 2:
            return None
        return _binary_roc_auc(y_true, y_score)
    if name in _CLASSIFICATION:
        if y_pred is None:
            return None
        y_pred = np.asarray(y_pred)
        if name == "accuracy":
            return float(np.mean(y_true == y_pred))
        classes = np.unique(np.concatenate([y_true, y_pred]))
        if name == "macro_f1":
            return float(np.mean([_prf(y_true, y_pred, c)[2] for c in classes]))
        precision, recall, f1 = _prf(y_true, y_pred, classes[-1])
        return float({"precision": precision, "recall": recall, "f1": f1}[name])
    if name in _REGRESSION:
        if y_pred is None:
            return None
        y_pred = np.asarray(y_pred, dtype=np.float64)
        truth = np.asarray(y_true, dtype=np.float64)
        err = truth - y_pred
        if name == "mse":
            return float(np.mean(err ** 2))
        if name == "rmse":
            return float(np.sqrt(np.mean(err ** 2)))
        if name == "mae":
            return float(np.mean(np.abs(err)))
        denom = float(np.sum((truth - truth.mean()) ** 2))
        if denom == 0.0:
            return None
        return float(1.0 - np.sum(err ** 2) / denom)
    return None
