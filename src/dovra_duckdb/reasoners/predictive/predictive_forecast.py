"""TabICLForecaster: recursive multi-step forecasting of time series as tabular regression.

Every history row becomes a labelled row whose features are earlier targets (lags), earlier covariates, rolling means
and calendar parts; each series' next step becomes an unlabelled row with the same features. The inner regressor
predicts the next step, which is appended to the working table as history before the following step.
"""
import pandas as pd

from ...loader_helpers import quote_identifier
from .predictive_tabicl import TabICL, _tabicl_rowid_select, known_target_sql

_FREQ_INTERVALS = {"H": "1 hour", "D": "1 day", "W": "1 week", "M": "1 month", "Q": "3 month", "Y": "1 year"}
_SINGLE_SERIES_ITEM_ID = "__single_series__"
_RESERVED_COLUMN_NAMES = {"item_id", "time_col", "target_col", "__tabicl_rowid"}


class TabICLForecaster:
    def __init__(self, model, table, target_col, time_col, item_id_col=None, covariate_cols=None, freq="D",
                 lags=None, rolling_windows=None, seed=42, tabfm_model="tabicl-v2"):
        if freq not in _FREQ_INTERVALS:
            raise ValueError("freq must be one of " + str(sorted(_FREQ_INTERVALS)) + ", got " + repr(freq))
        self.model = model
        self.table_name = getattr(table, "table_name", table)
        self.target_col = target_col
        self.time_col = time_col
        self.item_id_col = item_id_col
        self.covariate_cols = list(covariate_cols) if covariate_cols else []
        reserved = _RESERVED_COLUMN_NAMES & set(self.covariate_cols)
        if reserved:
            raise ValueError("TabICLForecaster: covariate_cols cannot use reserved names " + str(sorted(reserved))
                             + ".")
        self.freq = freq
        self.lags = list(lags) if lags else [1, 2, 3, 7]
        self.rolling_windows = list(rolling_windows) if rolling_windows else [7, 28]
        self.seed = seed
        self.tabfm_model = tabfm_model
        self._name = "tabicl_forecast_" + str(id(self))
        self._tabicl = TabICL(model, task_type="regression", seed=seed, tabfm_model=tabfm_model)

    def _working_table(self):
        return "lumo_" + self._name + "_working"

    def _init_working_table(self):
        q = quote_identifier
        item = q(self.item_id_col) if self.item_id_col else "'" + _SINGLE_SERIES_ITEM_ID + "'"
        covariates = "".join(", " + q(c) + " AS " + q(c) for c in self.covariate_cols)
        # A NaN (or infinite) observation is missing, as NULL is: it is no label, and its lags and rolling means
        # read it as missing rather than turning every later step of its series into NaN.
        target = q(self.target_col)
        known = known_target_sql(self.model.con, self.table_name, self.target_col)
        self.model.con.execute(
            "CREATE OR REPLACE TABLE " + q(self._working_table()) + " AS SELECT " + item + " AS item_id, "
            + q(self.time_col) + " AS time_col, CASE WHEN " + known + " THEN " + target + " END AS target_col"
            + covariates + " FROM " + q(self.table_name) + ";")

    def _feature_columns(self):
        names = ["item_id", "time_col_year", "time_col_month", "time_col_dow"]
        for lag in self.lags:
            names.append("target_lag_" + str(lag))
            names.extend(c + "_lag_" + str(lag) for c in self.covariate_cols)
        names.extend("target_rollmean_" + str(n) for n in self.rolling_windows)
        return names

    def _historical_features_sql(self):
        q = quote_identifier
        items = ["item_id", "item_id || '_' || CAST(time_col AS VARCHAR) AS row_id", "target_col",
                 "EXTRACT(year FROM time_col) AS time_col_year", "EXTRACT(month FROM time_col) AS time_col_month",
                 "EXTRACT(dow FROM time_col) AS time_col_dow"]
        for lag in self.lags:
            lag = int(lag)
            items.append("LAG(target_col, " + str(lag) + ") OVER w AS " + q("target_lag_" + str(lag)))
            for c in self.covariate_cols:
                items.append("LAG(" + q(c) + ", " + str(lag) + ") OVER w AS " + q(c + "_lag_" + str(lag)))
        for n in self.rolling_windows:
            n = int(n)
            items.append("AVG(target_col) OVER (PARTITION BY item_id ORDER BY time_col ROWS BETWEEN " + str(n)
                         + " PRECEDING AND 1 PRECEDING) AS " + q("target_rollmean_" + str(n)))
        return ("SELECT " + ", ".join(items) + " FROM " + q(self._working_table())
                + " WINDOW w AS (PARTITION BY item_id ORDER BY time_col)")

    def _step_features_sql(self):
        q = quote_identifier
        agg = ["item_id", "MAX(time_col) FILTER (WHERE rn = 1) + INTERVAL '" + _FREQ_INTERVALS[self.freq]
               + "' AS time_col"]
        for lag in self.lags:
            lag = int(lag)
            agg.append("MAX(target_col) FILTER (WHERE rn = " + str(lag) + ") AS " + q("target_lag_" + str(lag)))
            for c in self.covariate_cols:
                agg.append("MAX(" + q(c) + ") FILTER (WHERE rn = " + str(lag) + ") AS " + q(c + "_lag_" + str(lag)))
        for n in self.rolling_windows:
            agg.append("AVG(target_col) FILTER (WHERE rn <= " + str(int(n)) + ") AS " + q("target_rollmean_" + str(n)))
        fixed = {"item_id", "time_col_year", "time_col_month", "time_col_dow"}
        outer = ["item_id", "time_col", "item_id || '_' || CAST(time_col AS VARCHAR) AS row_id",
                 "CAST(NULL AS DOUBLE) AS target_col", "EXTRACT(year FROM time_col) AS time_col_year",
                 "EXTRACT(month FROM time_col) AS time_col_month", "EXTRACT(dow FROM time_col) AS time_col_dow"]
        outer += [q(name) for name in self._feature_columns() if name not in fixed]
        return ("WITH ranked AS (SELECT *, ROW_NUMBER() OVER (PARTITION BY item_id ORDER BY time_col DESC) AS rn "
                "FROM " + q(self._working_table()) + "), agg AS (SELECT " + ", ".join(agg)
                + " FROM ranked GROUP BY item_id) SELECT " + ", ".join(outer) + " FROM agg")

    def _predict_one_step(self, context_rows):
        q = quote_identifier
        step_view = "lumo_" + self._name + "_step"
        combined = "(" + self._historical_features_sql() + ") UNION ALL BY NAME (" + self._step_features_sql() + ")"
        self.model.con.execute("CREATE OR REPLACE VIEW " + q(step_view) + " AS SELECT *, "
                               + _tabicl_rowid_select("row_id") + " FROM (" + combined + ");")
        result = self._tabicl._run_tabfm(step_view, "row_id", "target_col", self._feature_columns(),
                                         context_rows=context_rows)
        next_rows = self.model.con.execute(
            "SELECT item_id, time_col, item_id || '_' || CAST(time_col AS VARCHAR) AS row_id FROM ("
            + self._step_features_sql() + ");").df()
        merged = next_rows.merge(result[["row_id", "yhat"]], on="row_id", how="inner")
        return merged[["item_id", "time_col", "yhat"]].rename(columns={"yhat": "target_col"})

    def forecast(self, prediction_length, context_rows=None):
        if prediction_length < 1:
            raise ValueError("prediction_length must be >= 1, got " + str(prediction_length))
        q = quote_identifier
        self._tabicl._ensure_extension_loaded()
        self._init_working_table()
        frames = []
        registered = "lumo_" + self._name + "_step_insert"
        columns = ["item_id", "time_col", "target_col"] + self.covariate_cols
        column_list = ", ".join(q(c) for c in columns)
        for step in range(1, prediction_length + 1):
            frame = self._predict_one_step(context_rows).copy()
            frame["step"] = step
            frames.append(frame)
            insert = frame[["item_id", "time_col", "target_col"]].copy()
            for c in self.covariate_cols:
                insert[c] = None
            self.model.con.register(registered, insert)
            try:
                self.model.con.execute("INSERT INTO " + q(self._working_table()) + " (" + column_list + ") SELECT "
                                       + column_list + " FROM " + q(registered) + ";")
            finally:
                self.model.con.unregister(registered)
        out = pd.concat(frames, ignore_index=True)
        return out.rename(columns={"target_col": "predicted_value"})
