"""TabICLAutocomplete: fill the NULL cells of one column of a table with TabICL predictions from its own rows."""
import pandas as pd

from ...loader_helpers import quote_identifier
from .predictive_tabicl import TabICL, _tabicl_rowid_select, known_target_sql


class TabICLAutocomplete:
    def __init__(self, model, table, target_col, id_col, feature_cols=None, task_type="classification", seed=42,
                 tabfm_model="tabicl-v2"):
        self.model = model
        self.table_name = getattr(table, "table_name", table)
        self.target_col = target_col
        self.id_col = id_col
        self._explicit_feature_cols = list(feature_cols) if feature_cols is not None else None
        self._name = "tabicl_autocomplete_" + str(id(self))
        self._tabicl = TabICL(model, task_type=task_type, seed=seed, tabfm_model=tabfm_model)

    def _working_view(self):
        return "lumo_" + self._name + "_working"

    def _resolve_feature_cols(self):
        excluded = {self.id_col, self.target_col}
        if self._explicit_feature_cols is not None:
            overlap = excluded & set(self._explicit_feature_cols)
            if overlap:
                raise ValueError("TabICLAutocomplete: feature_cols cannot include id_col/target_col ("
                                 + str(sorted(overlap)) + ").")
            return self._explicit_feature_cols
        rows = self.model.con.execute("DESCRIBE " + quote_identifier(self.table_name) + ";").fetchall()
        return [row[0] for row in rows if row[0] not in excluded]

    def autocomplete(self, context_rows=None, write_back=True):
        self._tabicl._ensure_extension_loaded()
        features = self._resolve_feature_cols()
        q = quote_identifier
        table, id_col, target = q(self.table_name), q(self.id_col), q(self.target_col)
        view = q(self._working_view())
        select_list = ", ".join([id_col, target] + [q(c) for c in features])
        self.model.con.execute("CREATE OR REPLACE VIEW " + view + " AS SELECT " + select_list + ", "
                               + _tabicl_rowid_select(id_col) + " FROM " + table + ";")
        # A NaN (or infinite) cell of a floating-point column is as missing as NULL: filled, never used as context.
        missing = {row[0] for row in self.model.con.execute(
            "SELECT " + id_col + " FROM " + table + " WHERE NOT " + self._known(target) + ";").fetchall()}
        classify = self._tabicl.task_type == "classification"
        if not missing:
            columns = [self.id_col, "predicted_label", "confidence"] if classify else [self.id_col,
                                                                                        "predicted_value"]
            return _empty_result_df(columns)
        result = self._tabicl._run_tabfm(self._working_view(), self.id_col, self.target_col, features,
                                         context_rows=context_rows)
        result = result[result[self.id_col].isin(missing)].reset_index(drop=True)
        out = result[[self.id_col]].copy()
        if classify:
            out["predicted_label"] = result["yhat"].astype(str)
            out["confidence"] = result["yhat_score"].astype(float)
        else:
            out["predicted_value"] = result["yhat"].astype(float)
        if write_back and len(out):
            self._write_back(out)
        return out

    def _known(self, column_sql):
        return known_target_sql(self.model.con, self.table_name, self.target_col, column_sql)

    def _write_back(self, out_df):
        q = quote_identifier
        value_col = "predicted_label" if self._tabicl.task_type == "classification" else "predicted_value"
        scratch = "lumo_" + self._name + "_writeback"
        table, id_col, target = q(self.table_name), q(self.id_col), q(self.target_col)
        self.model.con.register(scratch, out_df[[self.id_col, value_col]])
        try:
            self.model.con.execute(
                # Both sides under aliases of their own: a user table named like the scratch's alias never
                # makes a reference ambiguous.
                "UPDATE " + table + " AS __lumo_row SET " + target + " = __lumo_new." + q(value_col) + " FROM "
                + q(scratch) + " AS __lumo_new WHERE __lumo_row." + id_col + " = __lumo_new." + id_col
                + " AND NOT " + self._known("__lumo_row." + target) + ";")
        finally:
            self.model.con.unregister(scratch)


def _empty_result_df(columns):
    return pd.DataFrame({c: [] for c in columns})
