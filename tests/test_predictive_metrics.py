"""The shared metric catalogue: validation messages, label alignment and every metric's value."""
import math

import numpy as np
import pytest

from dovra_duckdb.reasoners.predictive.predictive_metrics import (
    align_classification_labels, compute_metric, format_metric, higher_is_better, supported_metrics,
    validate_eval_metric,
)

CLASSIFICATION = "accuracy, f1, macro_f1, precision, recall, roc_auc"


@pytest.mark.parametrize("metric, task, expected", [
    (None, None, None),
    (None, "nonsense", None),
    ("  ROC_AUC ", "binary_classification", "roc_auc"),
    ("roc_auc", "multiclass_classification", "roc_auc"),
    ("mae", "quantile regression", "mae"),
])
def test_validate_accepts_and_normalises(metric, task, expected):
    assert validate_eval_metric(metric, task) == expected


@pytest.mark.parametrize("metric, task, message", [
    ("auc", "binary_classification",
     "eval_metric='auc' is not a supported metric. Supported for task_type='binary_classification': "
     f"{CLASSIFICATION}."),
    ("RMSE", "classification",
     "eval_metric='RMSE' is a regression metric, but task_type='classification' is a classification task. "
     f"Supported here: {CLASSIFICATION}."),
    ("r2", None,
     "eval_metric='r2' is a regression metric, but task_type=None is a classification task. "
     f"Supported here: {CLASSIFICATION}."),
    ("mae", "Regression",
     "eval_metric='mae' is a regression metric, but task_type='Regression' is a classification task. "
     f"Supported here: {CLASSIFICATION}."),
    (1, "regression",
     "eval_metric=1 is not a supported metric. Supported for task_type='regression': mae, mse, r2, rmse."),
])
def test_validate_refuses_with_the_supported_list(metric, task, message):
    with pytest.raises(ValueError) as err:
        validate_eval_metric(metric, task)
    assert str(err.value) == message


def test_directions_lists_and_formatting():
    assert supported_metrics("regression") == ["mae", "mse", "r2", "rmse"]
    assert higher_is_better("r2") and not higher_is_better("rmse")
    with pytest.raises(KeyError):
        higher_is_better("R2")
    assert format_metric("roc_auc", None) == "roc_auc: not computable on this validation split"
    assert format_metric("rmse", 0.1234567) == "rmse: 0.123457"
    assert format_metric("accuracy", 1) == "accuracy: 1.000000"


@pytest.mark.parametrize("y_true, y_pred, expected", [
    (["1", "0", "1"], [1, 0, 1], ([1, 0, 1], [1, 0, 1])),
    (["fraud", "legit", "fraud"], [0, 1, 1], ([0, 1, 0], [0, 1, 1])),
    ([1, 0], ["legit", "fraud"], ([1, 0], [1, 0])),
    (["b", "a"], ["a", "c"], ([1, 0], [0, 2])),
    ([True, False], [1, 0], ([1, 0], [1, 0])),
    (["2.5", "3.5"], [0, 0], ([2, 4], [0, 0])),
    ([1, None], [1.0, None], ([0, 2], [1, 2])),
    ([], ["x"], ([], [0])),
])
def test_label_alignment(y_true, y_pred, expected):
    t, p = align_classification_labels(y_true, y_pred)
    assert (t.tolist(), p.tolist()) == expected


def test_label_alignment_edges():
    t, p = align_classification_labels([], [])
    assert t.dtype == np.float64 and p.size == 0
    with pytest.raises(ValueError):
        align_classification_labels([1.0, float("nan")], [1, 0])


@pytest.mark.parametrize("name, y_true, kwargs, expected", [
    ("roc_auc", [0, 1, 0, 1], {"y_score": [0.5, 0.5, 0.2, 0.9]}, 0.875),
    ("roc_auc", [0, 0, 1, 1], {"y_score": [0.1, 0.4, 0.35, 0.8]}, 0.75),
    ("roc_auc", [0, 1, 0, 1], {"y_score": [0.3] * 4}, 0.5),
    ("roc_auc", [0, 1, 0, 1], {"y_score": [0.1, 0.9, 0.2, 0.8]}, 1.0),
    ("roc_auc", [0, 1, 0, 1], {"y_score": [0.9, 0.1, 0.8, 0.2]}, 0.0),
    ("roc_auc", ["no", "yes"], {"y_score": [0.2, 0.7]}, 1.0),
    ("roc_auc", [0, 1], {"y_score": [0.5, float("nan")]}, 1.0),
    ("roc_auc", [1, 1], {"y_score": [0.5, 0.6]}, None),
    ("roc_auc", [0, 1, 2], {"y_score": [0.5, 0.6, 0.7]}, None),
    ("roc_auc", [0, 1], {}, None),
    ("accuracy", [0, 1, 1, 0, 1], {"y_pred": [1, 1, 0, 0, 1]}, 0.6),
    ("precision", [0, 1, 1, 0, 1], {"y_pred": [1, 1, 0, 0, 1]}, 2 / 3),
    ("recall", [0, 1, 1, 0, 1], {"y_pred": [1, 1, 0, 0, 1]}, 2 / 3),
    ("f1", [0, 1, 1, 0, 1], {"y_pred": [1, 1, 0, 0, 1]}, 2 / 3),
    ("macro_f1", [0, 1, 1, 0, 1], {"y_pred": [1, 1, 0, 0, 1]}, (0.5 + 2 / 3) / 2),
    ("macro_f1", [0, 0, 1], {"y_pred": [0, 2, 1]}, 5 / 9),
    ("precision", [0, 0, 1], {"y_pred": [0, 2, 1]}, 0.0),
    ("recall", [0, 0, 0], {"y_pred": [1, 1, 1]}, 0.0),
    ("f1", [1, 0], {"y_pred": [0, 1]}, 0.0),
    ("accuracy", [0, 1], {}, None),
    ("mse", [1, 2, 3], {"y_pred": [1, 2, 5]}, 4 / 3),
    ("rmse", [1, 2, 3], {"y_pred": [1, 2, 5]}, math.sqrt(4 / 3)),
    ("mae", [1, 2, 3], {"y_pred": [1, 2, 5]}, 2 / 3),
    ("r2", [1, 2, 3], {"y_pred": [1, 2, 5]}, -1.0),
    ("r2", [2, 2, 2], {"y_pred": [2, 2, 2]}, None),
    ("mae", [2, 2, 2], {"y_pred": [2, 2, 2]}, 0.0),
    ("ROC_AUC", [0, 1], {"y_score": [0.1, 0.9]}, None),
    ("nonsense", [0, 1], {"y_pred": [0, 1]}, None),
    ("accuracy", [], {"y_pred": []}, None),
])
def test_compute_metric(name, y_true, kwargs, expected):
    value = compute_metric(name, y_true, **kwargs)
    if expected is None:
        assert value is None
    else:
        assert type(value) is float and value == pytest.approx(expected)


def test_regression_nan_is_nan_not_none():
    assert math.isnan(compute_metric("mse", [1.0, float("nan")], y_pred=[1.0, 2.0]))
