"""TabICLQuantiles: the predictive distribution of a numeric target through lumo_onnx_quantile_regress, and the
numeric-feature helpers that SHAP explanation and fine-tuning share with it."""
import os

import numpy as np
import pandas as pd

from ...loader_helpers import quote_identifier, sql_string_literal
from .predictive_data import get_df, refuse_inside_transaction
from .predictive_tabicl import TabICL, _labelled_rows

_DEFAULT_ONNX_MODEL_PATH = os.path.expanduser("~/.cache/lumo/tabicl_quantile_regress.onnx")
_RESERVED_PREDICT_OUTPUT_NAMES = {"predicted_value", "quantiles"}
_SUPPORTED_HANDLE_MISSING = {"error", "mean", "indicator"}
_NUMERIC_SQL_TYPE_NAMES = {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
                           "UINTEGER", "UBIGINT", "FLOAT", "DOUBLE", "DECIMAL", "BOOLEAN"}
_EXPORT_SCRIPT = "scripts/export_tabicl_quantile_onnx.py"


def _normalised_type(text):
    return (text or "").split("(", 1)[0].strip().upper()


def _check_features_are_numeric(con, data_view, feature_cols, caller_name, mechanism="this ONNX graph"):
    types = {row[0]: row[1] for row in con.execute("DESCRIBE " + quote_identifier(data_view) + ";").fetchall()}
    bad = [(c, types.get(c, "?")) for c in feature_cols if _normalised_type(types.get(c)) not in _NUMERIC_SQL_TYPE_NAMES]
    if bad:
        raise ValueError(
            caller_name + ": non-numeric feature column(s) " + str(bad) + " -- unlike TabICL.predict() (which routes "
            "categorical/text features through anofox-tabfm's own encoding), " + mechanism + " only accepts numeric "
            "features directly. Restrict the schema to numeric properties for this call.")


def _compute_train_fill_stats(con, data_view, target_col, feature_cols):
    q = quote_identifier
    target = q(target_col)
    items = []
    for col in feature_cols:
        items.append("AVG(" + q(col) + ") FILTER (WHERE " + target + " IS NOT NULL) AS " + q(col + "__mean"))
        items.append("COUNT(*) FILTER (WHERE " + q(col) + " IS NULL AND " + target + " IS NOT NULL) AS "
                     + q(col + "__nulls"))
    row = con.execute("SELECT " + ", ".join(items) + " FROM " + q(data_view) + ";").fetchone()
    means, with_nulls = {}, set()
    for i, col in enumerate(feature_cols):
        mean = row[2 * i]
        means[col] = float(mean) if mean is not None else 0.0
        if row[2 * i + 1]:
            with_nulls.add(col)
    return means, with_nulls


def _extract_xy(full_df, id_target_df, pk_col, feature_cols, caller_name="TabICLFineTuner"):
    pairs = id_target_df.copy()
    id_col, target_col = pairs.columns[0], pairs.columns[1]
    pairs[id_col] = pairs[id_col].astype(str)
    merged = pairs.merge(full_df, left_on=id_col, right_on=pk_col, how="left", indicator=True)
    if (merged["_merge"] == "left_only").any():
        raise ValueError(caller_name + ": some rows in `train`/`validation` had no matching feature row -- check "
                         "that every id selected there actually exists in the root concept's table.")
    with_null = [c for c in feature_cols if merged[c].isna().any()]
    if with_null:
        raise ValueError(caller_name + ": feature column(s) " + str(with_null) + " contain a NULL value on an "
                         "otherwise-matched row (every id was found -- this is not a missing-row problem) -- clean "
                         "the underlying data, or pass a handle_missing option if this class offers one.")
    return merged[feature_cols].to_numpy(dtype=np.float64), merged[target_col].to_numpy()


def _fill_missing(con, full_df, data_view, target_col, feature_cols, handle_missing):
    """Apply a handle_missing mode to a frame of feature rows; returns the (frame, feature list) to use."""
    if handle_missing == "error":
        return full_df, list(feature_cols)
    means, with_nulls = _compute_train_fill_stats(con, data_view, target_col, feature_cols)
    features = list(feature_cols)
    if handle_missing == "indicator":
        for col in sorted(with_nulls):
            full_df[col + "_was_null"] = full_df[col].isna().astype(int)
            features.append(col + "_was_null")
    for col, mean in means.items():
        full_df[col] = full_df[col].astype(float).fillna(mean)
    return full_df, features


def _dollar_tag(base, *texts):
    """A dollar-quote tag that occurs in none of the texts, so a text can never close its own literal."""
    tag = base
    while any("$" + tag + "$" in t for t in texts):
        tag += "_"
    return "$" + tag + "$"


class TabICLQuantiles:
    def __init__(self, model, train=None, validation=None, seed=42, onnx_model_path=None, handle_missing="error"):
        if handle_missing not in _SUPPORTED_HANDLE_MISSING:
            raise ValueError("TabICLQuantiles: handle_missing must be one of " + str(sorted(_SUPPORTED_HANDLE_MISSING))
                             + ", got " + repr(handle_missing) + ".")
        self.model = model
        self.onnx_model_path = onnx_model_path if isinstance(onnx_model_path, str) and onnx_model_path else \
            _DEFAULT_ONNX_MODEL_PATH
        self.handle_missing = handle_missing
        self._tabicl = TabICL(model, train=train, validation=validation, task_type="regression", seed=seed)

    def predict(self, domain=None):
        if not os.path.exists(self.onnx_model_path):
            raise RuntimeError(
                "TabICLQuantiles: no ONNX model found at '" + self.onnx_model_path + "' -- run " + _EXPORT_SCRIPT
                + " first (requires `CALL tabfm_download('regression', ...)` via anofox_tabfm and `pip install "
                "tabicl`; see that script's own docstring for the full rationale and setup).")
        tabicl = self._tabicl
        con = self.model.con
        root_concept, target_col, train_df = tabicl._resolve_predict_inputs()
        view = "lumo_tabicl_qdata_" + tabicl.tabicl_name
        pk_col, feature_cols = tabicl._build_data_view(root_concept, target_col, _labelled_rows(train_df), view)
        if pk_col in _RESERVED_PREDICT_OUTPUT_NAMES:
            raise ValueError("TabICLQuantiles.predict(): the root concept's PK column is named " + repr(pk_col)
                             + ", which collides with this function's own output/internal column name(s) ("
                             + str(sorted(_RESERVED_PREDICT_OUTPUT_NAMES)) + ") -- rename the PK property to "
                             "something else.")
        _check_features_are_numeric(con, view, feature_cols, "TabICLQuantiles")
        q = quote_identifier
        q_view, q_target = q(view), q(target_col)
        if self.handle_missing == "error":
            select = ", ".join(q(c) for c in feature_cols)
        else:
            means, with_nulls = _compute_train_fill_stats(con, view, target_col, feature_cols)
            items = ["COALESCE(" + q(c) + ", " + repr(float(means[c])) + ") AS " + q(c) for c in feature_cols]
            if self.handle_missing == "indicator":
                items += ["(" + q(c) + " IS NULL)::INTEGER AS " + q(c + "_was_null") for c in sorted(with_nulls)]
            select = ", ".join(items)
        x_query = ("(SELECT \"__tabicl_rowid\" AS id, " + select + " FROM " + q_view + " WHERE " + q_target
                   + " IS NOT NULL ORDER BY \"__tabicl_rowid\") UNION ALL (SELECT \"__tabicl_rowid\" AS id, " + select
                   + " FROM " + q_view + " WHERE " + q_target + " IS NULL ORDER BY \"__tabicl_rowid\")")
        y_query = ("SELECT " + q_target + " FROM " + q_view + " WHERE " + q_target + " IS NOT NULL ORDER BY "
                   "\"__tabicl_rowid\"")
        x_tag, y_tag = _dollar_tag("x", x_query), _dollar_tag("y", y_query)
        path = sql_string_literal(self.onnx_model_path)
        refuse_inside_transaction(self.model, "TabICLQuantiles (lumo_onnx_quantile_regress)")
        answer = con.execute(
            "\n    SELECT id, quantiles FROM lumo_onnx_quantile_regress(" + path + ", " + x_tag + x_query + x_tag
            + ", " + y_tag + y_query + y_tag + ");").df()
        keys = con.execute("SELECT DISTINCT \"__tabicl_rowid\" AS \"__tabicl_predict_rowid\", " + q(pk_col)
                           + " AS \"__tabicl_predict_pk\" FROM " + q_view + ";").df()
        answer["id"] = answer["id"].astype(str)
        keys["__tabicl_predict_rowid"] = keys["__tabicl_predict_rowid"].astype(str)
        merged = answer.merge(keys, left_on="id", right_on="__tabicl_predict_rowid", how="left")
        merged = merged.drop(columns=["id", "__tabicl_predict_rowid"]).rename(columns={"__tabicl_predict_pk": pk_col})
        if domain is not None:
            wanted = set(get_df(tabicl, domain).iloc[:, 0].astype(str))
            merged = merged[merged[pk_col].astype(str).isin(wanted)]
        out = pd.DataFrame({pk_col: merged[pk_col]})
        out["predicted_value"] = [float(np.mean(v)) for v in merged["quantiles"]]
        out["quantiles"] = [list(v) for v in merged["quantiles"]]
        return out.reset_index(drop=True)
