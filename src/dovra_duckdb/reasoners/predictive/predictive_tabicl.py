"""TabICL: tabular in-context learning over a flattened root concept, through the anofox_tabfm extension.

The estimator trains nothing. It flattens the root concept into one feature row per entity, joins the labelled rows
of the training relation onto that view, and asks tabfm_classify or tabfm_regress to predict every row with the
labelled rows as its context. The answers become a prediction table, a companion concept and a "predictions"
relation, in the shape the GNN estimator writes.
"""
import math

import numpy as np
import pandas as pd

from ...compiler.utils import get_pk_column
from ...loader import _transaction
from ...loader_helpers import quote_identifier, sql_string_literal
from .predictive import GNNPredictionRelation, _register_concept_predictions_properties, get_target_property_name
from .predictive_data import get_df, one_label_per_key, refuse_inside_transaction, resolve_concept_name
from .predictive_metrics import compute_metric, higher_is_better, validate_eval_metric

from .predictive_flatten import FlattenError, check_flatten_supported, create_flatten_view
from .predictive_label_history import label_history_join_clauses_and_columns
from ...interrupts import reraise_interrupt

_ALLOWED_TABFM_MODELS = {"tabicl-v2"}
_MAX_UNCAPPED_CONTEXT_ROWS = 50000
_MULTI_LABEL_SEPARATOR = "|"
_ROWID = "__tabicl_rowid"
_MIRRORED_PREDICTION_COLUMNS = ("predictions_probs", "predictions_predicted_labels", "predictions_predicted_value")
_LICENSE_NOTES = "the package's THIRD_PARTY_LICENSES notes"
_TABFM_BUILD_HINT = "`make install`"
_TABFM_BUILD_DIR = "the package directory (src/dovra_duckdb/anofox_tabfm.duckdb_extension)"


def _check_context_rows_guard(n_labeled_rows, context_rows):
    """Refuse an uncapped request over a training set larger than the in-context window is made for."""
    if context_rows is None and n_labeled_rows > _MAX_UNCAPPED_CONTEXT_ROWS:
        raise ValueError(
            "TabICL: " + str(n_labeled_rows) + " labeled training rows with context_rows unset -- tabicl-v2's "
            "in-context window is not designed for a set this large in one call. Pass context_rows=<N> to sample "
            "down to N rows, or use predict_ensemble() for chunked coverage across the full labeled set.")


def _checked_int(name, value):
    """An option that is written into SQL: an integer, never text."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError("TabICL: " + name + " must be an integer, got " + repr(value))
    return int(value)


def _tabicl_rowid_select(id_sql_expr):
    return "ROW_NUMBER() OVER (ORDER BY hash(" + id_sql_expr + ")) AS " + quote_identifier(_ROWID)


def default_train_view_name(data_view):
    return data_view + "_train"


def known_target_sql(con, relation, target_col, column_sql=None):
    """The condition that a row of `relation` (a table or view) has a known target: not NULL, and for a
    floating-point target a finite number. A NaN or infinite label is no label: kept as context, it would make
    every prediction near it NaN. `column_sql` is the target as the statement names it (default: quoted)."""
    column = column_sql or quote_identifier(target_col)
    types = {row[0]: str(row[1]).upper() for row in con.execute("DESCRIBE " + quote_identifier(relation)).fetchall()}
    if types.get(target_col) in ("DOUBLE", "FLOAT", "REAL"):
        return "(" + column + " IS NOT NULL AND isfinite(" + column + "))"
    return column + " IS NOT NULL"


def create_train_view(con, data_view, target_col, train_view_name):
    con.execute("CREATE OR REPLACE VIEW " + quote_identifier(train_view_name) + " AS SELECT * FROM "
                + quote_identifier(data_view) + " WHERE " + known_target_sql(con, data_view, target_col) + ";")


def _is_missing(value):
    """NULL, NaN and the infinities are no label."""
    if value is None:
        return True
    if isinstance(value, (float, np.floating)) and not math.isfinite(value):
        return True
    return False


def _encode_labeled_powerset(labels):
    """One class text for a set of labels: the labels as text, sorted, joined by "|"; no labels is ""."""
    if _is_missing(labels):
        return ""
    if isinstance(labels, (str, bytes)):  # one label, not a collection of characters
        return str(labels)
    return _MULTI_LABEL_SEPARATOR.join(sorted(str(label) for label in labels))


def _decode_labeled_powerset(encoded):
    if not encoded:
        return []
    return encoded.split(_MULTI_LABEL_SEPARATOR)


def _labelled_rows(frame):
    """The rows of an (id, target) frame whose target is known."""
    return frame[~frame.iloc[:, 1].map(_is_missing)]


def _text_key_set(frame):
    return set(frame.iloc[:, 0].astype(str))


def _positive_class(task_type, train_df):
    if task_type != "classification":
        return None
    labels = train_df.iloc[:, 1].dropna().astype(str).unique()
    return sorted(labels)[-1] if len(labels) else None


def _binary_auroc(actual_bool, scores):
    """Mann-Whitney U over n_pos * n_neg, with tied scores sharing their average rank."""
    actual = np.asarray(actual_bool, dtype=bool)
    values = pd.Series(np.asarray(scores, dtype=float))
    n_pos = int(actual.sum())
    n_neg = len(actual) - n_pos
    if n_pos == 0 or n_neg == 0:
        return float("nan")
    ranks = values.rank(method="average").to_numpy()
    pos_ranks = ranks[actual]
    if np.isnan(pos_ranks).any():
        return float("nan")
    return float((pos_ranks.sum() - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))


def _combine_window_results(result_dfs, weights, pk_col, task_type):
    """Merge per-window result frames: weighted class-probability maps (or a weighted vote), or a weighted sum."""
    merged = None
    for i, frame in enumerate(result_dfs):
        suffixed = frame.rename(columns={c: c + "__" + str(i) for c in frame.columns if c != pk_col})
        merged = suffixed if merged is None else merged.merge(suffixed, on=pk_col, how="inner")
    keys = merged[pk_col].tolist()
    records = [dict(zip(merged.columns, row)) for row in merged.itertuples(index=False, name=None)]
    entries = []
    for key, row in zip(keys, records):
        entry = {pk_col: key}
        if task_type == "classification":
            combined = {}
            for i, w in enumerate(weights):
                proba = row.get("proba__" + str(i))
                if isinstance(proba, dict):
                    for label, p in proba.items():
                        combined[label] = combined.get(label, 0.0) + w * float(p)
            if combined:
                best, best_value = _argmax(combined)
                entry.update(yhat=best, yhat_score=best_value, proba=combined)
            else:
                votes = {}
                for i, w in enumerate(weights):
                    label = row.get("yhat__" + str(i))
                    votes[label] = votes.get(label, 0.0) + w
                best, best_value = _argmax(votes)
                entry.update(yhat=best, yhat_score=best_value, proba={})
        else:
            entry["yhat"] = sum(w * float(row.get("yhat__" + str(i))) for i, w in enumerate(weights))
            entry["yhat_score"] = None
        entries.append(entry)
    return pd.DataFrame(entries)


def _argmax(values):
    best, best_value = None, None
    for label, value in values.items():
        if best_value is None or value > best_value:
            best, best_value = label, value
    return best, best_value


class TabICL:
    """Tabular in-context prediction of one property of a root concept."""

    _COVERAGE_MODES = {"independent", "disjoint"}
    _COMBINERS = {"mean", "val_performance_weighting", "ensemble_selection"}

    def __init__(self, model, train=None, validation=None, task_type="classification", eval_metric=None, seed=42,
                 tabfm_model="tabicl-v2", multi_label=False, cutoff_col=None, child_time_cols=None, windows=None,
                 label_history=None, max_depth=1, max_columns=None, categorical_topk=None,
                 min_category_share=0.01):
        if task_type not in ("classification", "regression"):
            raise ValueError("TabICL task_type must be 'classification' or 'regression', got " + repr(task_type))
        if tabfm_model not in _ALLOWED_TABFM_MODELS:
            raise ValueError("tabfm_model must be one of " + str(sorted(_ALLOWED_TABFM_MODELS)) + ", got "
                             + repr(tabfm_model) + " -- see " + _LICENSE_NOTES
                             + " for why (e.g. tabfm-v1 is non-commercial and gated).")
        if multi_label and task_type != "classification":
            raise ValueError("TabICL multi_label=True requires task_type='classification'.")
        if label_history is not None and cutoff_col is None:
            raise ValueError("TabICL: label_history requires cutoff_col to also be set.")
        self.cutoff_col = cutoff_col
        self.child_time_cols = child_time_cols
        self.windows = windows
        self.max_depth = max_depth
        self.max_columns = max_columns
        self.categorical_topk = categorical_topk
        self.min_category_share = min_category_share
        self.label_history = label_history
        self.model = model
        self.train_rel = train
        self.val_rel = validation
        self.task_type = task_type
        self.eval_metric = validate_eval_metric(eval_metric, task_type)
        self.eval_score = None
        self.seed = _checked_int("seed", seed)
        self.tabfm_model = tabfm_model
        self.multi_label = multi_label
        self.tabicl_name = "tabicl_" + str(id(self))
        self._ext_loaded = False

    # -- extension and inputs ---------------------------------------------------------------------------------

    def _ensure_extension_loaded(self):
        if self._ext_loaded:
            return
        from ...model_connection import load_anofox_tabfm_extension

        if not load_anofox_tabfm_extension(self.model):
            raise RuntimeError(
                "anofox_tabfm extension could not be loaded -- run " + _TABFM_BUILD_HINT + " to build it, or check "
                "that " + _TABFM_BUILD_DIR + " exists.")
        self._ext_loaded = True

    def _resolve_root(self, rel):
        cname = resolve_concept_name(rel)
        if cname is None or cname not in self.model._concepts:
            raise ValueError("TabICL could not resolve a root concept from " + repr(rel)
                             + " -- pass e.g. Customer.select(Customer.id, Customer.churned).")
        return self.model._concepts[cname]

    def _resolve_predict_inputs(self):
        self._ensure_extension_loaded()
        root_concept = self._resolve_root(self.train_rel)
        target_col = get_target_property_name(self.train_rel)
        if not target_col:
            raise ValueError("TabICL: could not resolve a target property from `train` -- pass e.g. "
                             "Customer.select(Customer.id, Customer.churned).")
        self._check_flatten_supported(root_concept)
        train_df = get_df(self, self.train_rel)
        if train_df.shape[1] < 2:
            raise ValueError("TabICL: `train` must select (id, target) columns.")
        train_df = one_label_per_key(train_df, "TabICL: `train`", self.multi_label)
        if self.multi_label:
            train_df = self._encoded(train_df)
        return root_concept, target_col, train_df

    @staticmethod
    def _encoded(frame):
        """A copy whose target holds the powerset class texts; a missing target stays missing (unlabelled)."""
        frame = frame.copy()
        col = frame.columns[1]
        frame[col] = [None if _is_missing(v) else _encode_labeled_powerset(v) for v in frame[col]]
        return frame

    # -- data views -------------------------------------------------------------------------------------------

    def _flatten_view_name(self):
        return "lumo_tabicl_flat_" + self.tabicl_name

    def _check_flatten_supported(self, root_concept):
        reasons = check_flatten_supported(self.model, root_concept, max_depth=self.max_depth,
                                          cutoff_col=self.cutoff_col, child_time_cols=self.child_time_cols,
                                          windows=self.windows)
        if reasons:
            raise FlattenError(root_concept._concept_name + " can't be flattened for TabICL (" + "; ".join(reasons)
                               + "); use the GNN estimator for this schema instead.")

    def _build_flatten_view(self, root_concept):
        self._check_flatten_supported(root_concept)
        return create_flatten_view(self.model, root_concept, self._flatten_view_name(), max_depth=self.max_depth,
                                   max_columns=self.max_columns, categorical_topk=self.categorical_topk,
                                   min_category_share=self.min_category_share, cutoff_col=self.cutoff_col,
                                   child_time_cols=self.child_time_cols, windows=self.windows)

    def _build_data_view(self, root_concept, target_col, labeled_df, view_name):
        # The flattened view and the data view over it are replaced in one transaction: the data view names columns
        # of the flattened one, whose columns follow what the program declares, so a crash between the two would
        # leave a view in the file that no longer reads.
        with _transaction(self.model):
            return self._replace_data_view(root_concept, target_col, labeled_df, view_name)

    def _replace_data_view(self, root_concept, target_col, labeled_df, view_name):
        self._build_flatten_view(root_concept)
        con = self.model.con
        q = quote_identifier
        pk_col = get_pk_column(root_concept)
        flat = self._flatten_view_name()
        labels = "lumo_tabicl_labels_" + self.tabicl_name
        label_key, label_target = labeled_df.columns[0], labeled_df.columns[1]
        reg = labels + "_reg"
        con.register(reg, labeled_df)
        try:
            con.execute("CREATE OR REPLACE TABLE " + q(labels) + " AS SELECT * FROM " + q(reg) + ";")
        finally:
            con.unregister(reg)
        prop = root_concept.properties.get(target_col)
        physical = getattr(prop, "column_name", None) or target_col if prop is not None else target_col
        flat_cols = [row[0] for row in con.execute("DESCRIBE " + q(flat) + ";").fetchall()]
        # The target's stored column, and the predictions mirrored onto the root table by an earlier run: stored
        # predictions never become features (they echo the labels they were predicted from).
        excluded = [c for c in flat_cols if c == physical or c in _MIRRORED_PREDICTION_COLUMNS]
        exclusion = " EXCLUDE (" + ", ".join(q(c) for c in excluded) + ")" if excluded else ""
        extra_select = extra_join = ""
        if self.label_history is not None:
            joins, selects = label_history_join_clauses_and_columns(
                self.model, root_concept, self.label_history, target_col, self.cutoff_col, flat_alias="flat",
                prefix="label_history")
            extra_join = "\n" + "\n".join(joins)
            extra_select = ",\n" + ",\n".join(selects)
        con.execute(
            "CREATE OR REPLACE VIEW " + q(view_name) + " AS SELECT flat.*" + exclusion + ", "
            + _tabicl_rowid_select("flat." + q(pk_col)) + ", lbl." + q(label_target) + " AS " + q(target_col)
            + extra_select + "\nFROM " + q(flat) + " AS flat LEFT JOIN " + q(labels) + " AS lbl ON flat." + q(pk_col)
            + " = lbl." + q(label_key) + extra_join + ";")
        columns = [row[0] for row in con.execute("DESCRIBE " + q(view_name) + ";").fetchall()]
        feature_cols = [c for c in columns if c not in (pk_col, target_col, _ROWID)]
        return pk_col, feature_cols

    # -- the tabfm request ------------------------------------------------------------------------------------

    def _run_tabfm(self, data_view, pk_col, target_col, feature_cols, context_rows=None, test_view_name=None,
                   train_view_name=None):
        con = self.model.con
        q = quote_identifier
        classify = self.task_type == "classification"
        function = "tabfm_classify" if classify else "tabfm_regress"
        refuse_inside_transaction(self.model, "TabICL (" + function + ")")
        options = [("seed", str(_checked_int("seed", self.seed)))]
        if context_rows is not None:
            options.append(("context_rows", str(_checked_int("context_rows", context_rows))))
        opts = "MAP {" + ", ".join("'" + k + "': '" + v + "'" for k, v in options) + "}"
        features = "[" + ", ".join(_literal(name) for name in list(feature_cols) + [_ROWID]) + "]"
        if train_view_name is None:
            train_view_name = default_train_view_name(data_view)
            create_train_view(con, data_view, target_col, train_view_name)
        n_labeled = con.execute("SELECT COUNT(*) FROM " + q(train_view_name) + ";").fetchone()[0]
        if n_labeled == 0:
            raise ValueError("TabICL: '" + target_col + "' has no non-NULL (labeled) rows to train on -- label at "
                             "least one row before calling predict()/autocomplete()/etc.")
        if test_view_name is None:
            test_view_name = data_view + "_test"
            con.execute("CREATE OR REPLACE VIEW " + q(test_view_name) + " AS SELECT * EXCLUDE (" + q(target_col)
                        + ") FROM " + q(data_view) + ";")
        sql = ("SELECT \"__tabicl_rowid\", yhat, yhat_score" + (", proba" if classify else "") + " FROM "
               + function + "(" + _literal(train_view_name) + ", " + _literal(target_col) + ", test := "
               + _literal(test_view_name) + ", model := " + _literal(self.tabfm_model) + ", features := " + features
               + ", opts := " + opts + ")")
        answer = con.execute(sql).df()
        mapping = con.execute("SELECT DISTINCT \"__tabicl_rowid\", " + q(pk_col) + " FROM " + q(data_view)
                              + ";").df()
        result = answer.merge(mapping, on=_ROWID, how="left")
        return result.drop(columns=[_ROWID])

    # -- prediction -------------------------------------------------------------------------------------------

    def predict(self, domain=None, context_rows=None):
        return self._predict(domain, context_rows)

    def _predict(self, domain, context_rows, held_out=frozenset()):
        """Predicts every row from the labelled rows of `train`, less the rows whose key text is in `held_out`
        (those are predicted as unlabelled rows are, never from their own label)."""
        root_concept, target_col, train_df = self._resolve_predict_inputs()
        _check_context_rows_guard(len(train_df), context_rows)
        train_df = _labelled_rows(train_df)
        context_df = train_df[~train_df.iloc[:, 0].astype(str).isin(held_out)] if held_out else train_df
        data_view = "lumo_tabicl_data_" + self.tabicl_name
        pk_col, feature_cols = self._build_data_view(root_concept, target_col, context_df, data_view)
        result_df = self._run_tabfm(data_view, pk_col, target_col, feature_cols, context_rows=context_rows)
        if domain is not None:
            keys = _text_key_set(get_df(self, domain))
            result_df = result_df[result_df[pk_col].astype(str).isin(keys)]
        return self._materialize_predictions(root_concept, pk_col, result_df,
                                             _positive_class(self.task_type, train_df))

    def _materialize_predictions(self, root_concept, pk_col, result_df, positive_class):
        from ...concept import Concept
        from ...concept_helpers import mark_system_output
        from ...property import ForeignKey, Property

        con = self.model.con
        q = quote_identifier
        name = str(self.tabicl_name)
        table = "lumo_tabicl_pred_" + name
        frame = pd.DataFrame({"id": result_df[pk_col].astype(str)})
        if self.task_type == "classification":
            if positive_class is not None and "proba" in result_df.columns:
                frame["probs"] = [_probability_of(cell, positive_class) for cell in result_df["proba"]]
            else:
                frame["probs"] = pd.to_numeric(result_df["yhat_score"], errors="coerce").astype(float).fillna(0.0)
            frame["predicted_value"] = 0.0
            try:
                frame["predicted_labels"] = result_df["yhat"].astype("int64")
            except (ValueError, TypeError):
                frame["predicted_labels"] = 0
            frame["predicted_label"] = result_df["yhat"].astype(str)
        else:
            frame["probs"] = 1.0
            frame["predicted_value"] = result_df["yhat"].astype(float)
            frame["predicted_labels"] = 0
            frame["predicted_label"] = ""
        frame["predicted_labels"] = frame["predicted_labels"].astype("int64")
        # One transaction: a crash leaves the last call's table and the concept's columns as they were, or this
        # call's, never a table dropped or columns filled from other rows.
        with _transaction(self.model):
            con.execute("DROP TABLE IF EXISTS " + q(table) + ";")
            con.register("lumo_tabicl_predresult_tmp", frame)
            try:
                con.execute("CREATE TABLE " + q(table) + " AS SELECT * FROM lumo_tabicl_predresult_tmp;")
            finally:
                con.unregister("lumo_tabicl_predresult_tmp")
            companion_name = "TabICLPredictions_" + name
            companion = mark_system_output(Concept(self.model, companion_name, table_name=table))
            c = "{Concept:" + companion_name + "}"
            companion.probs = Property(self.model, c + " has {Primitive:Float:probs}")
            companion.predicted_labels = Property(self.model, c + " has {Primitive:Integer:predicted_labels}")
            companion.predicted_value = Property(self.model, c + " has {Primitive:Float:predicted_value}")
            companion.predicted_label = Property(self.model, c + " has {Primitive:String:predicted_label}")
            _register_concept_predictions_properties(self.model, root_concept)
            source = q(root_concept.table_name)
            for column, sql_type in (("predictions_probs", "DOUBLE"), ("predictions_predicted_labels", "INTEGER"),
                                     ("predictions_predicted_value", "DOUBLE")):
                try:
                    con.execute("ALTER TABLE " + source + " ADD COLUMN IF NOT EXISTS " + column + " " + sql_type + ";")
                except Exception:
                    reraise_interrupt()
                    pass
            # Both sides under aliases of their own, whatever the user's tables are called.
            con.execute("UPDATE " + source + " AS __lumo_row SET predictions_probs = __lumo_new.probs, "
                        "predictions_predicted_labels = __lumo_new.predicted_labels, predictions_predicted_value = "
                        "__lumo_new.predicted_value FROM " + q(table) + " AS __lumo_new WHERE CAST(__lumo_row."
                        + q(pk_col) + " AS VARCHAR) = __lumo_new.id;")
            source_name = root_concept._concept_name
            link = Property(self.model, c + " has {Concept:" + source_name + "}", column_name="id",
                            mapped_to=ForeignKey("id"))
            link.name = source_name.lower()
            link.is_concept_to_concept = True
            companion.properties[link.name] = link
            setattr(companion, link.name, link)
            reference = companion.ref("tabicl_preds_" + name)
            relation = GNNPredictionRelation(self.model, "{Concept:" + source_name + "} has " + c, reference,
                                             column_name="id", mapped_to=ForeignKey(pk_col))
            relation.name = "predictions"
            relation.is_concept_to_concept = True
            fill_key_columns(con, table, [(pk_col, "id")])
        return relation

    # -- coverage ensembles -----------------------------------------------------------------------------------

    def predict_ensemble(self, domain=None, context_rows=None, coverage_members=3, coverage_mode="independent",
                         combiner="mean"):
        if coverage_mode not in self._COVERAGE_MODES:
            raise ValueError("coverage_mode must be one of " + str(sorted(self._COVERAGE_MODES)) + ", got "
                             + repr(coverage_mode))
        if combiner not in self._COMBINERS:
            raise ValueError("combiner must be one of " + str(sorted(self._COMBINERS)) + ", got " + repr(combiner))
        if combiner != "mean" and self.val_rel is None:
            raise ValueError("predict_ensemble(combiner=" + repr(combiner)
                             + ") requires self.val_rel to score windows against.")
        if coverage_members < 1:
            raise ValueError("coverage_members must be >= 1, got " + str(coverage_members))
        if context_rows is not None:
            context_rows = _checked_int("context_rows", context_rows)
        root_concept, target_col, train_df = self._resolve_predict_inputs()
        train_df = _labelled_rows(train_df)
        n = len(train_df)
        if coverage_mode == "disjoint" and coverage_members > n:
            raise ValueError("coverage_members (" + str(coverage_members) + ") must be <= the number of labeled "
                             "training rows (" + str(n) + ") for coverage_mode='disjoint'.")
        windows = self._make_coverage_windows(train_df, coverage_members, coverage_mode, context_rows)
        results = []
        pk_col = None
        for i, window in enumerate(windows):
            view = "lumo_tabicl_data_" + self.tabicl_name + "_w" + str(i)
            pk_col, feature_cols = self._build_data_view(root_concept, target_col, window, view)
            results.append(self._run_tabfm(view, pk_col, target_col, feature_cols, context_rows=context_rows))
        val_df = None
        if combiner != "mean":
            val_df = one_label_per_key(get_df(self, self.val_rel), "TabICL: `validation`", self.multi_label)
            if self.multi_label:
                val_df = self._encoded(val_df)
        weights = self._determine_ensemble_weights(results, combiner, val_df, pk_col)
        combined = _combine_window_results(results, weights, pk_col, self.task_type)
        if domain is not None:
            keys = _text_key_set(get_df(self, domain))
            combined = combined[combined[pk_col].astype(str).isin(keys)]
        return self._materialize_predictions(root_concept, pk_col, combined,
                                             _positive_class(self.task_type, train_df))

    def _make_coverage_windows(self, train_df, coverage_members, coverage_mode, context_rows):
        n = len(train_df)
        m = coverage_members
        if n == 0:
            raise ValueError("predict_ensemble(): no labeled training rows to sample windows from.")
        if coverage_mode == "independent":
            size = min(context_rows, n) if context_rows is not None else max(1, n // m)
            return [train_df.sample(n=size, random_state=self.seed + i, replace=False) for i in range(m)]
        shuffled = train_df.sample(frac=1.0, random_state=self.seed).reset_index(drop=True)
        base, rem = divmod(n, m)
        windows, start = [], 0
        for i in range(m):
            size = base + 1 if i < rem else base
            chunk = shuffled.iloc[start:start + size]
            start += size
            if context_rows is not None and len(chunk) > context_rows:
                chunk = chunk.iloc[:context_rows]
            windows.append(chunk)
        return windows

    def _score_window_on_validation(self, result_df, val_df, pk_col):
        val = val_df.copy()
        val.columns = ["id", "actual"]
        val["id"] = val["id"].astype(str)
        window = result_df.copy()
        window[pk_col] = window[pk_col].astype(str)
        joined = val.merge(window, left_on="id", right_on=pk_col, how="inner")
        if joined.empty:
            return float("-inf")
        if self.task_type == "classification":
            return float((joined["actual"].astype(str) == joined["yhat"].astype(str)).mean())
        err = (joined["yhat"].astype(float) - joined["actual"].astype(float)) ** 2
        return -float(np.sqrt(err.mean()))

    def _determine_ensemble_weights(self, result_dfs, combiner, val_df, pk_col):
        m = len(result_dfs)
        if combiner == "mean":
            return [1.0 / m] * m
        scores = [self._score_window_on_validation(frame, val_df, pk_col) for frame in result_dfs]
        if any(not math.isfinite(s) for s in scores):
            raise ValueError("predict_ensemble(): a coverage window scored -inf against validation (no validation "
                             "rows overlapped its predictions) -- check that val_rel's ids match the root concept's "
                             "primary key.")
        if combiner == "val_performance_weighting":
            floor = min(scores)
            shifted = [s - floor + 1e-06 for s in scores]
            total = sum(shifted)
            return [s / total for s in shifted]
        return self._ensemble_selection_weights(result_dfs, val_df, pk_col)

    def _ensemble_selection_weights(self, result_dfs, val_df, pk_col):
        keys = _text_key_set(val_df)
        cut = [frame[frame[pk_col].astype(str).isin(keys)] for frame in result_dfs]
        m = len(cut)
        rounds = max(m, min(2 * m, 10))
        counts = [0] * m
        best_score, best_counts = float("-inf"), [1] * m
        for _ in range(rounds):
            candidate, candidate_score = None, float("-inf")
            for i in range(m):
                trial = list(counts)
                trial[i] += 1
                total = sum(trial)
                combined = _combine_window_results(cut, [t / total for t in trial], pk_col, self.task_type)
                if combined.empty:
                    continue
                score = self._score_window_on_validation(combined, val_df, pk_col)
                if score > candidate_score:
                    candidate, candidate_score = i, score
            if candidate is None:  # no trial scored: the ensemble stays as it is
                break
            counts[candidate] += 1
            if candidate_score > best_score:
                best_score, best_counts = candidate_score, list(counts)
        total = sum(best_counts)
        return [c / total for c in best_counts]

    # -- scoring and tuning -----------------------------------------------------------------------------------

    def score(self, validation=None, context_rows=None):
        """Metrics of the predictions for the validation rows against their labels. A validation row that `train`
        also labels is left out of the context for this call: it is predicted from the other labelled rows,
        never from its own label, so a model that learnt nothing cannot score well."""
        rel = validation if validation is not None else self.val_rel
        if rel is None:
            raise ValueError("TabICL.score(): no validation relation given and no self.val_rel set.")
        val_df = get_df(self, rel)
        if val_df.shape[1] < 2:
            raise ValueError("TabICL.score(): `validation` must select (id, target) columns.")
        val_df = one_label_per_key(val_df, "TabICL.score(): `validation`", self.multi_label)
        if self.multi_label:
            val_df = val_df.copy()
            val_df[val_df.columns[1]] = val_df[val_df.columns[1]].map(_encode_labeled_powerset)
        self._predict(None, context_rows, held_out=frozenset(_text_key_set(_labelled_rows(val_df))))
        preds = self.model.con.execute("SELECT * FROM " + quote_identifier("lumo_tabicl_pred_" + self.tabicl_name)
                                       + ";").df()
        val = val_df.copy()
        val.columns = ["id", "actual"]
        val["id"] = val["id"].astype(str)
        preds["id"] = preds["id"].astype(str)
        joined = val.merge(preds, on="id", how="inner")
        if self.task_type == "classification":
            actual_text = joined["actual"].astype(str)
            predicted_text = joined["predicted_label"].astype(str)
            accuracy = None
            try:
                # Label codes compare only when every predicted label really is a code.
                joined["predicted_label"].astype("int64")
                codes = joined["actual"].astype(joined["predicted_labels"].dtype)
                accuracy = float((codes.astype(str) == joined["predicted_labels"].astype(str)).mean())
            except Exception:
                reraise_interrupt()
                accuracy = None
            if accuracy is None:
                accuracy = float((actual_text == predicted_text).mean()) if len(joined) else float("nan")
            metrics = {"accuracy": accuracy, "n": int(len(joined))}
            classes = sorted(actual_text.unique())
            if len(classes) == 2:
                positive = classes[1]
                metrics["auroc"] = _binary_auroc(actual_text == positive, joined["probs"])
                y_true = (actual_text == positive).astype(int).to_numpy()
                y_pred = (predicted_text == positive).astype(int).to_numpy()
                y_score = joined["probs"].to_numpy() if "probs" in joined.columns else None
                self._record_eval_metric(metrics, y_true, y_pred, y_score)
            else:
                self._record_eval_metric(metrics, actual_text.to_numpy(), predicted_text.to_numpy(), None)
            return metrics
        actual = joined["actual"].astype(float)
        predicted = joined["predicted_value"].astype(float)
        error = predicted - actual
        rmse = float(np.sqrt((error ** 2).mean()))
        mae = float(error.abs().mean())
        ss_res = float((error ** 2).sum())
        ss_tot = float(((actual - actual.mean()) ** 2).sum())
        r2 = 1.0 - ss_res / ss_tot if ss_tot > 0 else float("nan")
        metrics = {"rmse": rmse, "mae": mae, "r2": r2, "n": int(len(joined))}
        self._record_eval_metric(metrics, actual.to_numpy(), predicted.to_numpy(), None)
        return metrics

    def _record_eval_metric(self, metrics, y_true, y_pred, y_score):
        if self.eval_metric is None:
            return
        self.eval_score = compute_metric(self.eval_metric, y_true, y_pred=y_pred, y_score=y_score)
        metrics["eval_metric"] = self.eval_metric
        metrics["eval_score"] = self.eval_score

    def tune(self, context_rows_candidates=None):
        if self.val_rel is None:
            raise ValueError("TabICL.tune(): self.val_rel must be set to score candidates against.")
        candidates = list(context_rows_candidates) if context_rows_candidates else [1000, 5000, 10000]
        if self.eval_metric is not None:
            key, higher = "eval_score", higher_is_better(self.eval_metric)
        elif self.task_type == "classification":
            key, higher = "auroc", True
        else:
            key, higher = "rmse", False
        results = {}
        for candidate in candidates:
            results[candidate] = self.score(context_rows=candidate)
        winner, winner_value = None, None
        for candidate in candidates:
            metrics = results[candidate]
            value = metrics[key] if key in metrics else metrics.get("accuracy")
            if value is None:
                continue
            if winner is None or (value > winner_value if higher else value < winner_value):
                winner, winner_value = candidate, value
        if winner is None:
            raise RuntimeError("TabICL.tune(): no candidate produced a usable score.")
        return {"best_context_rows": winner, "results": results}


def fill_key_columns(con, table, pairs):
    """Copy, in one UPDATE, each (column, source column) of ``pairs`` whose column ``table`` has: the key columns the
    companion concept's links add beside the text ids the rows were written with."""
    q = quote_identifier
    present = {row[0].lower() for row in con.execute("DESCRIBE " + q(table) + ";").fetchall()}
    sets = [q(column) + " = " + q(source) for column, source in pairs if column.lower() in present
            and column.lower() != source.lower()]
    if sets:
        con.execute("UPDATE " + q(table) + " SET " + ", ".join(sets) + ";")


_literal = sql_string_literal


def _probability_of(cell, positive_class):
    if not isinstance(cell, dict):
        return 0.0
    for label, p in cell.items():
        if str(label) == str(positive_class):
            return float(p)
    return 0.0
