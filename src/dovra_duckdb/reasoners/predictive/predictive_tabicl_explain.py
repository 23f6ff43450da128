"""TabICLExplainer: which features drive TabICL predictions (perturbation or Shapley values) and which training
rows drive them (leave-one-out context attribution). Every answer is a table with a companion concept."""
import numpy as np
import pandas as pd

from ...loader_helpers import quote_identifier, sql_string_literal
from .predictive_data import get_df
from ...loader import _transaction
from .predictive_tabicl import TabICL, _labelled_rows, create_train_view, default_train_view_name, fill_key_columns
from .predictive_tabicl_quantiles import (
    _SUPPORTED_HANDLE_MISSING, _check_features_are_numeric, _compute_train_fill_stats, _extract_xy, _fill_missing,
)

_NUMERIC_SQL_TYPE_NAMES = {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
                           "UINTEGER", "UBIGINT", "FLOAT", "DOUBLE", "DECIMAL"}


def _build_domain_view(model, tabicl, data_view, domain_view, pk_col, target_col, domain, sample_size):
    q = quote_identifier
    con = model.con
    if domain is None:
        con.execute("CREATE OR REPLACE VIEW " + q(domain_view) + " AS SELECT * EXCLUDE (" + q(target_col) + ") FROM "
                    + q(data_view) + " WHERE \"__tabicl_rowid\" <= " + str(int(sample_size)) + ";")
    else:
        keys = get_df(tabicl, domain).iloc[:, 0]
        ids = pd.DataFrame({"id": [str(k) for k in keys]})
        ids_table = domain_view + "_ids"
        reg = ids_table + "_reg"
        con.register(reg, ids)
        try:
            con.execute("CREATE OR REPLACE TABLE " + q(ids_table) + " AS SELECT * FROM " + q(reg) + ";")
        finally:
            con.unregister(reg)
        con.execute("CREATE OR REPLACE VIEW " + q(domain_view) + " AS SELECT * EXCLUDE (" + q(target_col) + ") FROM "
                    + q(data_view) + " AS d WHERE CAST(d." + q(pk_col) + " AS VARCHAR) IN (SELECT id FROM "
                    + q(ids_table) + ");")
    return con.execute("SELECT COUNT(*) FROM " + q(domain_view) + ";").fetchone()[0]


def _importance_delta(baseline_df, perturbed_df, pk_col, task_type):
    base = baseline_df.assign(**{pk_col: baseline_df[pk_col].astype(str)})
    pert = perturbed_df.assign(**{pk_col: perturbed_df[pk_col].astype(str)})
    merged = base.merge(pert, on=pk_col, how="inner", suffixes=("_base", "_pert"))

    def _row_importance(row):
        proba_pert = row.get("proba_pert")
        baseline_class = row["yhat_base"]
        if isinstance(proba_pert, dict):
            by_text = {str(k): v for k, v in proba_pert.items()}
            prob = float(by_text.get(str(baseline_class), 0.0))
            return max(0.0, float(row["yhat_score_base"]) - prob)
        return 1.0 if str(row["yhat_base"]) != str(row["yhat_pert"]) else 0.0

    if task_type == "classification":
        importance = [_row_importance(row) for row in merged.to_dict("records")]
    else:
        importance = [abs(float(p) - float(b)) for b, p in zip(merged["yhat_base"], merged["yhat_pert"])]
    return pd.DataFrame({pk_col: merged[pk_col], "importance": importance})


def _materialize_explain_table(model, tbl_name, out_df, concept_name):
    from ...concept import Concept

    q = quote_identifier
    reg = tbl_name + "_reg"
    model.con.register(reg, out_df)
    try:
        model.con.execute("CREATE OR REPLACE TABLE " + q(tbl_name) + " AS SELECT * FROM " + q(reg) + ";")
    finally:
        model.con.unregister(reg)
    from ...concept_helpers import mark_system_output

    return mark_system_output(Concept(model, concept_name, table_name=tbl_name))


def _materialize_explain_feature(model, explain_name, root_concept, pk_col, long_df):
    from ...property import ForeignKey, Property

    table = "lumo_tabicl_explainfeat_" + explain_name
    out_df = pd.DataFrame({"id": long_df[pk_col].astype(str), "feature": long_df["feature"].astype(str),
                           "importance": long_df["importance"].astype(float)})
    # One transaction: a crash leaves no table without the key column its links read, nor that column unfilled.
    with _transaction(model):
        concept = _materialize_explain_table(model, table, out_df, "TabICLExplainFeature_" + explain_name)
        c, r = "{Concept:" + concept._concept_name + "}", "{Concept:" + root_concept._concept_name + "}"
        concept.feature = Property(model, c + " has {Primitive:String:feature}")
        concept.importance = Property(model, c + " has {Primitive:Float:importance}")
        row = Property(model, c + " has " + r, column_name="id", mapped_to=ForeignKey(pk_col), short_name="row")
        row.is_concept_to_concept = True
        concept.properties["row"] = row
        concept.row = row
        fill_key_columns(model.con, table, [(pk_col, "id")])
    return concept


def _materialize_explain_context(model, explain_name, root_concept, long_df):
    from ...property import ForeignKey, Property

    table = "lumo_tabicl_explainctx_" + explain_name
    out_df = pd.DataFrame({"query_id": long_df["query_id"].astype(str),
                           "context_id": long_df["context_id"].astype(str),
                           "weight": long_df["weight"].astype(float)})
    # One transaction, as for the features' table.
    with _transaction(model):
        concept = _materialize_explain_table(model, table, out_df, "TabICLExplainContext_" + explain_name)
        c, r = "{Concept:" + concept._concept_name + "}", "{Concept:" + root_concept._concept_name + "}"
        concept.weight = Property(model, c + " has {Primitive:Float:weight}")
        for name, column, fk in (("query_row", "query_id", "query_row_fk"), ("context_row", "context_id",
                                                                             "context_row_fk")):
            prop = Property(model, c + " has " + r, column_name=column, mapped_to=ForeignKey(fk), short_name=name)
            prop.is_concept_to_concept = True
            concept.properties[name] = prop
            setattr(concept, name, prop)
        fill_key_columns(model.con, table, [("query_row_fk", "query_id"), ("context_row_fk", "context_id")])
    return concept


class TabICLExplainer:
    def __init__(self, model, train=None, validation=None, task_type="classification", seed=42, multi_label=False,
                 handle_missing="error"):
        if handle_missing not in _SUPPORTED_HANDLE_MISSING:
            raise ValueError("TabICLExplainer: handle_missing must be one of " + str(sorted(_SUPPORTED_HANDLE_MISSING))
                             + ", got " + repr(handle_missing))
        self.model = model
        self._tabicl = TabICL(model, train=train, validation=validation, task_type=task_type, seed=seed,
                              multi_label=multi_label)
        self.handle_missing = handle_missing
        self._explain_call_count = 0

    def _next_explain_name(self):
        self._explain_call_count += 1
        return "tabiclexplain_" + str(id(self)) + "_" + str(self._explain_call_count)

    def explain_features(self, domain=None, sample_size=200, context_rows=None, method="perturbation"):
        if method == "perturbation":
            return self._explain_features_perturbation(domain=domain, sample_size=sample_size,
                                                       context_rows=context_rows)
        if method == "shap":
            return self._explain_features_shap(domain=domain, sample_size=sample_size)
        raise ValueError("TabICLExplainer.explain_features(): method must be 'perturbation' or 'shap', got "
                         + repr(method))

    def _explain_features_perturbation(self, domain=None, sample_size=200, context_rows=None):
        tabicl = self._tabicl
        explain_name = self._next_explain_name()
        q = quote_identifier
        root_concept, target_col, labeled_df = tabicl._resolve_predict_inputs()
        data_view = "lumo_tabicl_explaindata_" + explain_name
        pk_col, feature_cols = tabicl._build_data_view(root_concept, target_col, _labelled_rows(labeled_df),
                                                       data_view)
        if not feature_cols:
            raise ValueError("TabICLExplainer.explain_features(): the flatten view has no feature columns to explain.")
        domain_view = data_view + "_domain"
        n_domain = _build_domain_view(self.model, tabicl, data_view, domain_view, pk_col, target_col, domain,
                                      sample_size)
        if n_domain == 0:
            raise ValueError("TabICLExplainer.explain_features(): no rows matched `domain` to explain.")
        train_view = default_train_view_name(data_view)
        create_train_view(self.model.con, data_view, target_col, train_view)
        baseline_df = tabicl._run_tabfm(data_view, pk_col, target_col, feature_cols, context_rows=context_rows,
                                        test_view_name=domain_view, train_view_name=train_view)
        types_by_col = {row[0]: row[1] for row in self.model.con.execute("DESCRIBE " + q(domain_view) + ";").fetchall()}
        q_train = q(train_view)
        records = []
        for i, feature in enumerate(feature_cols):
            qf = q(feature)
            type_name = (types_by_col.get(feature, "") or "").split("(", 1)[0].strip().upper()
            if type_name in _NUMERIC_SQL_TYPE_NAMES:
                fill = "(SELECT AVG(" + qf + ") FROM " + q_train + ")"
            else:
                fill = ("(SELECT " + qf + " FROM " + q_train + " WHERE " + qf + " IS NOT NULL GROUP BY " + qf
                        + " ORDER BY COUNT(*) DESC, CAST(" + qf + " AS VARCHAR) ASC LIMIT 1)")
            pert_view = domain_view + "_pert_" + str(i)
            self.model.con.execute("CREATE OR REPLACE VIEW " + q(pert_view) + " AS SELECT * REPLACE (" + fill + " AS "
                                   + qf + ") FROM " + q(domain_view) + ";")
            perturbed_df = tabicl._run_tabfm(data_view, pk_col, target_col, feature_cols, context_rows=context_rows,
                                             test_view_name=pert_view, train_view_name=train_view)
            delta = _importance_delta(baseline_df, perturbed_df, pk_col, tabicl.task_type)
            for key, value in zip(delta[pk_col], delta["importance"]):
                records.append({pk_col: key, "feature": feature, "importance": float(value)})
        long_df = pd.DataFrame(records, columns=[pk_col, "feature", "importance"])
        return _materialize_explain_feature(self.model, explain_name, root_concept, pk_col, long_df)

    def _explain_features_shap(self, domain=None, sample_size=200):
        try:
            from tabicl import TabICLClassifier, TabICLRegressor
            from tabicl.shap import get_shap_values
        except ImportError as exc:
            raise RuntimeError(
                "TabICLExplainer.explain_features(method='shap'): the `tabicl` package with its `shap` extra is "
                "required (pip install 'tabicl[shap]'; BSD-3-Clause) -- base `tabicl` is already an optional "
                "dependency of TabICLFineTuner and of the quantile-model export tooling, but tabicl.shap needs the "
                "extra on top of that.") from exc
        tabicl = self._tabicl
        explain_name = self._next_explain_name()
        root_concept, target_col, train_df = tabicl._resolve_predict_inputs()
        train_df = _labelled_rows(train_df)
        data_view = "lumo_tabicl_explaindata_" + explain_name
        pk_col, feature_cols = tabicl._build_data_view(root_concept, target_col, train_df, data_view)
        if not feature_cols:
            raise ValueError("TabICLExplainer.explain_features(): the flatten view has no feature columns to explain.")
        con = self.model.con
        _check_features_are_numeric(con, data_view, feature_cols, "TabICLExplainer(method='shap')",
                                    mechanism="tabicl's own estimator")
        q = quote_identifier
        full = con.execute("SELECT " + q(pk_col) + ", \"__tabicl_rowid\", " + ", ".join(q(c) for c in feature_cols)
                           + " FROM " + q(data_view) + " ORDER BY \"__tabicl_rowid\";").df()
        full[pk_col] = full[pk_col].astype(str)
        full, features = _fill_missing(con, full, data_view, target_col, feature_cols, self.handle_missing)
        if domain is not None:
            wanted = set(get_df(tabicl, domain).iloc[:, 0].astype(str))
            query = full[full[pk_col].isin(wanted)]
        else:
            query = full.iloc[:int(sample_size)]
        query = query.reset_index(drop=True)
        if query.empty:
            raise ValueError("TabICLExplainer.explain_features(): no rows matched `domain` to explain.")
        x_train, y_train = _extract_xy(full, train_df, pk_col, features, caller_name="TabICLExplainer")
        estimator_class = TabICLClassifier if tabicl.task_type == "classification" else TabICLRegressor
        estimator = estimator_class(random_state=tabicl.seed)
        estimator.fit(x_train, y_train)
        x_query = query[features].to_numpy(dtype=np.float64)
        values = np.asarray(get_shap_values(estimator, x_query, attribute_names=features).values)
        if values.ndim == 3:
            classes = [str(c) for c in estimator.classes_]
            values = values[:, :, classes.index(sorted(classes)[-1])]
        rows = [{pk_col: key, "feature": name, "importance": float(values[i, j])}
                for i, key in enumerate(query[pk_col]) for j, name in enumerate(features)]
        long_df = pd.DataFrame(rows, columns=[pk_col, "feature", "importance"])
        return _materialize_explain_feature(self.model, explain_name, root_concept, pk_col, long_df)

    def explain_context(self, domain=None, sample_size=200, max_context_rows=30):
        tabicl = self._tabicl
        explain_name = self._next_explain_name()
        q = quote_identifier
        con = self.model.con
        root_concept, target_col, train_df = tabicl._resolve_predict_inputs()
        data_view = "lumo_tabicl_explaindata_" + explain_name
        pk_col, feature_cols = tabicl._build_data_view(root_concept, target_col, _labelled_rows(train_df), data_view)
        if not feature_cols:
            raise ValueError("TabICLExplainer.explain_context(): the flatten view has no feature columns.")
        domain_view = data_view + "_ctxdomain"
        if _build_domain_view(self.model, tabicl, data_view, domain_view, pk_col, target_col, domain,
                              sample_size) == 0:
            raise ValueError("TabICLExplainer.explain_context(): no rows matched `domain` to explain.")
        context_view = data_view + "_ctxcontext"
        con.execute("CREATE OR REPLACE VIEW " + q(context_view) + " AS\nSELECT * FROM " + q(data_view) + "\nWHERE "
                    + q(target_col) + " IS NOT NULL\nORDER BY \"__tabicl_rowid\"\nLIMIT "
                    + str(int(max_context_rows)) + ";")
        context_ids = [row[0] for row in con.execute("SELECT " + q(pk_col) + " FROM " + q(context_view)
                                                     + ";").fetchall()]
        if not context_ids:
            raise ValueError("TabICLExplainer.explain_context(): no labeled rows available to test as context.")
        if len(context_ids) < 2:
            raise ValueError(
                "TabICLExplainer.explain_context(): only 1 labeled row is available to test as context -- at least 2 "
                "are required (dropping the only one would leave nothing to train on). Label more rows, or raise "
                "max_context_rows if more labeled rows exist beyond the current cap.")
        baseline = tabicl._run_tabfm(data_view, pk_col, target_col, feature_cols, test_view_name=domain_view,
                                     train_view_name=context_view)
        rows = []
        for i, context_id in enumerate(context_ids):
            drop_view = context_view + "_drop_" + str(i)
            con.execute("CREATE OR REPLACE VIEW " + q(drop_view) + " AS SELECT * FROM " + q(context_view)
                        + " WHERE CAST(" + q(pk_col) + " AS VARCHAR) != " + sql_string_literal(context_id) + ";")
            result = tabicl._run_tabfm(data_view, pk_col, target_col, feature_cols, test_view_name=domain_view,
                                       train_view_name=drop_view)
            delta = _importance_delta(baseline, result, pk_col, tabicl.task_type)
            for key, value in zip(delta[pk_col], delta["importance"]):
                rows.append({"query_id": key, "context_id": str(context_id), "weight": float(value)})
        long_df = pd.DataFrame(rows, columns=["query_id", "context_id", "weight"])
        return _materialize_explain_context(self.model, explain_name, root_concept, long_df)
