"""TabICLFineTuner: fine-tune the tabular in-context model for one task with the tabicl package's estimators."""
import os

from ...loader_helpers import quote_identifier
from .predictive_data import get_df
from .predictive_tabicl import TabICL, _labelled_rows
from .predictive_tabicl_quantiles import (
    _SUPPORTED_HANDLE_MISSING, _check_features_are_numeric, _extract_xy, _fill_missing,
)


class TabICLFineTuner:
    def __init__(self, model, train=None, validation=None, task_type="regression", seed=42, handle_missing="error"):
        if handle_missing not in _SUPPORTED_HANDLE_MISSING:
            raise ValueError("TabICLFineTuner: handle_missing must be one of " + str(sorted(_SUPPORTED_HANDLE_MISSING))
                             + ", got " + repr(handle_missing) + ".")
        self.model = model
        self.task_type = task_type
        self.handle_missing = handle_missing
        self._tabicl = TabICL(model, train=train, validation=validation, task_type=task_type, seed=seed)

    def _extract_xy(self, full_df, id_target_df, pk_col, feature_cols):
        return _extract_xy(full_df, id_target_df, pk_col, feature_cols, caller_name="TabICLFineTuner")

    def finetune(self, output_dir, epochs=5, **finetune_kwargs):
        if not output_dir:
            raise ValueError("TabICLFineTuner.finetune(): output_dir is required -- a fine-tuning run can take real "
                             "wall-clock time, and without it the resulting weights are never written anywhere.")
        try:
            from tabicl import FinetunedTabICLClassifier, FinetunedTabICLRegressor
        except ImportError as exc:
            raise RuntimeError(
                "TabICLFineTuner: the `tabicl` package with its `finetune` extra is required (pip install "
                "'tabicl[finetune]'; BSD-3-Clause) -- confirmed empirically that base `tabicl` alone is not enough: "
                "tabicl._finetune imports `transformers` (a real, if undeclared-outside-the-extra, dependency of "
                "tabicl's own fine-tuning code, not something Lumo's own code needs otherwise).") from exc
        tabicl = self._tabicl
        con = self.model.con
        root_concept, target_col, train_df = tabicl._resolve_predict_inputs()
        train_df = _labelled_rows(train_df)
        data_view = "lumo_tabicl_ft_" + tabicl.tabicl_name
        pk_col, feature_cols = tabicl._build_data_view(root_concept, target_col, train_df, data_view)
        _check_features_are_numeric(con, data_view, feature_cols, "TabICLFineTuner",
                                    mechanism="tabicl's own estimator")
        q = quote_identifier
        full = con.execute("SELECT " + ", ".join([q(pk_col)] + [q(c) for c in feature_cols]) + " FROM "
                           + q(data_view) + ";").df()
        full[pk_col] = full[pk_col].astype(str)
        full, features = _fill_missing(con, full, data_view, target_col, feature_cols, self.handle_missing)
        x_train, y_train = self._extract_xy(full, train_df, pk_col, features)
        x_val = y_val = None
        if tabicl.val_rel is not None:
            val_df = _labelled_rows(get_df(tabicl, tabicl.val_rel))
            x_val, y_val = self._extract_xy(full, val_df, pk_col, features)
        estimator_class = FinetunedTabICLClassifier if self.task_type == "classification" else \
            FinetunedTabICLRegressor
        kwargs = dict(finetune_kwargs)
        kwargs.setdefault("epochs", epochs)
        kwargs.setdefault("device", "cpu")
        kwargs.setdefault("random_state", tabicl.seed)
        estimator = estimator_class(**kwargs)
        estimator.fit(x_train, y_train, X_val=x_val, y_val=y_val, output_dir=output_dir)
        estimator.checkpoint_path_ = os.path.join(str(output_dir), "best.ckpt")
        return estimator
